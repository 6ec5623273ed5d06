// Helpers for tests that talk to the web server over real sockets on 127.0.0.1: a blocking raw
// client with bounded waits, response parsing and promise probes. Free ports come from
// platform/testing/FreePorts.h.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LocalWebServer.h"
#include "platform/Value.h"
#include "platform/testing/FreePorts.h"

namespace tessary::testing {

// 127.0.0.1 by default; `host` (host byte order) names another address.
inline sockaddr_in loopback(std::uint16_t port, in_addr_t host = INADDR_LOOPBACK) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// A plain blocking TCP client; every wait is bounded in real time.
class RawClient {
 public:
  static constexpr int kWaitMilliseconds = 10000;

  explicit RawClient(std::uint16_t port, in_addr_t host = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = loopback(port, host);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }

  std::uint16_t localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Stops sending; the server sees the end of the request stream.
  void finishSending() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the server closes. Empty when it times out before the close.
  std::optional<std::string> readUntilClosed(int milliseconds = kWaitMilliseconds) {
    std::string received;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return std::nullopt;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got == 0) return received;
      if (got < 0) return errno == ECONNRESET ? std::optional(received) : std::nullopt;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }

  // True when the server has closed the connection within the wait (no bytes expected).
  bool closedWithoutResponse(int milliseconds = kWaitMilliseconds) {
    const auto received = readUntilClosed(milliseconds);
    return received && received->empty();
  }

  // Waits for and reads at least `count` bytes; false when they do not arrive in time or the
  // server closes first.
  bool readSome(std::size_t count, int milliseconds = kWaitMilliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::size_t got = 0;
    char buffer[4096];
    while (got < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      const auto read = ::recv(fd_, buffer, std::min(sizeof buffer, count - got), 0);
      if (read <= 0) return false;
      got += static_cast<std::size_t>(read);
    }
    return true;
  }

  // Makes the coming close a reset instead of an orderly end.
  void resetOnClose() {
    const linger option{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }

  // True when nothing arrives and the connection stays open for `milliseconds`.
  bool staysOpen(int milliseconds) {
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) == 0;
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

struct HTTPResponse {
  std::string statusLine;
  int status = 0;
  std::vector<std::string> headerLines;  // in the order received
  std::map<std::string, std::string> headers;
  std::string body;
};

inline std::optional<HTTPResponse> parseResponse(const std::string& raw) {
  const auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HTTPResponse response;
  std::size_t at = 0;
  bool first = true;
  while (at < headEnd) {
    auto lineEnd = raw.find("\r\n", at);
    const std::string line = raw.substr(at, lineEnd - at);
    at = lineEnd + 2;
    if (first) {
      response.statusLine = line;
      if (line.size() >= 12) response.status = std::stoi(line.substr(9, 3));
      first = false;
      continue;
    }
    response.headerLines.push_back(line);
    const auto colon = line.find(": ");
    if (colon != std::string::npos)
      response.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  response.body = raw.substr(headEnd + 4);
  return response;
}

// True when the kernel shows every byte sent on the IPv4 connection from `clientPort` to
// `serverPort` taken by the server: acknowledged at the client's end and read out of the
// server's socket. The moment the server has read what a client sent, which no byte on the
// connection tells.
inline bool serverHasReadEverything(std::uint16_t serverPort, std::uint16_t clientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  bool clientDone = false;
  bool serverDone = false;
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, state = 0;
    unsigned long sendQueue = 0, receiveQueue = 0;
    if (std::sscanf(line.c_str(), " %*u: %*8x:%4x %*8x:%4x %2x %8lx:%8lx", &local, &remote, &state,
                    &sendQueue, &receiveQueue) != 5) {
      continue;
    }
    if (local == clientPort && remote == serverPort) clientDone = sendQueue == 0;
    if (local == serverPort && remote == clientPort) serverDone = receiveQueue == 0;
  }
  return clientDone && serverDone;
}

// Sends one request on a new connection and reads the whole answer.
inline std::optional<HTTPResponse> roundTrip(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  if (!client.connected() || !client.send(request)) return std::nullopt;
  const auto raw = client.readUntilClosed();
  if (!raw) return std::nullopt;
  return parseResponse(*raw);
}

// Records how a promise was settled; waits are bounded in real time.
class PromiseProbe {
 public:
  struct Outcome {
    bool resolved = false;
    platform::Value value;
    std::string code;
    std::string message;
    int order = 0;  // position among the settlements that share the same `log`
  };

  // A shared counter that orders settlements across probes.
  struct Log {
    std::mutex mutex;
    int settled = 0;
  };

  explicit PromiseProbe(std::shared_ptr<Log> log = std::make_shared<Log>())
      : state_(std::make_shared<State>()), log_(std::move(log)) {}

  LocalWebServer::Promise promise() const {
    auto settle = [state = state_, log = log_](Outcome outcome) {
      {
        std::lock_guard logLock(log->mutex);
        outcome.order = ++log->settled;
      }
      std::lock_guard lock(state->mutex);
      state->settlements.push_back(std::move(outcome));
      state->changed.notify_all();
    };
    LocalWebServer::Promise promise;
    promise.resolve = [settle](platform::Value value) {
      settle(Outcome{true, std::move(value), {}, {}, 0});
    };
    promise.reject = [settle](std::string code, std::string message) {
      settle(Outcome{false, {}, std::move(code), std::move(message), 0});
    };
    promise.rejectWithError = [settle](platform::Error error) {
      settle(Outcome{false, {}, error.domain(), error.localizedDescription(), 0});
    };
    return promise;
  }

  // The first settlement, waiting up to `seconds` of real time for it.
  std::optional<Outcome> wait(double seconds = 10) const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return !state_->settlements.empty(); });
    if (state_->settlements.empty()) return std::nullopt;
    return state_->settlements.front();
  }

  std::size_t settlementCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->settlements.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Outcome> settlements;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<Log> log_;
};

// A start that failed because something else bound its port first: another process may take a
// free port before the server binds it.
inline bool portWasTaken(const PromiseProbe::Outcome& outcome) {
  return !outcome.resolved && outcome.message == "Address already in use";
}

inline platform::Value portResult(std::int64_t port) {
  return platform::Dictionary{{"port", platform::Value(port)}};
}

}  // namespace tessary::testing
