// Free loopback ports for tests that bind a port of their choosing later, as a listener with a
// required local endpoint does. Another process may bind the port between the probe and the
// test's own bind; `onFreePort` then tries again with another one.
//
//   const auto port = onFreePort([&](std::uint16_t candidate) {
//     state = startListening(candidate);
//     return state.error == EADDRINUSE ? PortAttempt::taken : PortAttempt::done;
//   });
//   // check `state`, then use `port`
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace platform::testing {

// A loopback TCP port, the system's pick, held by a socket bound to it: no other process can
// take it while the object lives. Connections to it are refused until `listen()`.
class HeldLoopbackPort {
 public:
  // Throws when the system has no port to give.
  HeldLoopbackPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (fd_ >= 0) ::close(fd_);
      throw std::runtime_error("no free loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~HeldLoopbackPort() { ::close(fd_); }
  HeldLoopbackPort(const HeldLoopbackPort&) = delete;
  HeldLoopbackPort& operator=(const HeldLoopbackPort&) = delete;

  std::uint16_t port() const { return port_; }
  // Listens on the port, as another server there would; false when the system refuses.
  bool listen() { return ::listen(fd_, 1) == 0; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// A loopback TCP port that nothing is bound to at this moment. Throws when the system has none
// to give.
inline std::uint16_t freeLoopbackPort() {
  return HeldLoopbackPort().port();
}

// What one attempt on a free port came to: `taken` when the port was no longer free by the time
// the attempt bound it, `done` for any other end (success or a failure the test checks).
enum class PortAttempt { done, taken };

// Calls `attempt` with free loopback ports until it answers `done`, at most `attempts` times,
// and returns the port of the last call. The test checks what that last call left behind, so
// a port that stays taken on every try still fails it.
template <typename Attempt>
std::uint16_t onFreePort(Attempt&& attempt, int attempts = 10) {
  std::uint16_t port = 0;
  for (int tried = 0; tried < attempts; ++tried) {
    port = freeLoopbackPort();
    if (attempt(port) == PortAttempt::done) break;
  }
  return port;
}

}  // namespace platform::testing
