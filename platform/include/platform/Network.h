// TCP listeners and connections in the shape of the platform's network framework. Listening,
// accepting and every wait for a socket happen on one process-wide networking thread; reads and
// writes that can proceed at once are done, without blocking, by the thread that asks for them.
// Every handler and completion runs on the dispatch queue that the object was started on, handed
// to it like any other block, unless the parameters ask for delivery on the networking thread
// (see `Parameters`). Failures are POSIX-domain errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/FileSystem.h"
#include "platform/Value.h"

namespace platform::network {

struct Endpoint {
  std::string host;  // a numeric IPv4 or IPv6 address, "127.0.0.1"
  std::uint16_t port = 0;
};

// TCP parameters.
struct Parameters {
  // Where a listener must listen; its port wins over the listener's own port.
  std::optional<Endpoint> requiredLocalEndpoint;
  // Lets a listener take its port while old connections of an earlier one linger (SO_REUSEADDR).
  bool allowLocalEndpointReuse = false;
  // When the queue that a listener (or a connection it accepted) was started on is a serial
  // queue with nothing else to do, the networking thread runs it itself instead of waking a
  // worker for each event. The queue stays serial and in order, but its blocks then hold up every
  // socket of the process while they run: ask for it only where they are short and never wait.
  bool deliverOnNetworkThread = false;
};

struct ListenerState {
  enum class Kind { setup, waiting, ready, failed, cancelled };
  Kind kind = Kind::setup;
  std::optional<Error> error;  // set for waiting and failed
};

struct ConnectionState {
  enum class Kind { setup, preparing, ready, waiting, failed, cancelled };
  Kind kind = Kind::setup;
  std::optional<Error> error;  // set for waiting and failed
};

class Connection;
class Listener;

namespace detail {
struct ListenerCore;
struct ConnectionCore;
}  // namespace detail

// One accepted TCP connection. Methods may be called from any thread. Releasing the last
// reference cancels it.
class Connection {
 public:
  using StateUpdateHandler = std::function<void(const ConnectionState&)>;
  // `data` is empty when nothing arrived; `isComplete` says the peer has finished sending.
  using ReceiveCompletion =
      std::function<void(std::optional<Data> data, bool isComplete, std::optional<Error> error)>;
  using SendCompletion = std::function<void(std::optional<Error> error)>;

  explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // An empty handler removes the current one: no state report reaches it after that call, also
  // none already on its way to the queue. A state change that happens while no handler is
  // installed is not reported later.
  void setStateUpdateHandler(StateUpdateHandler handler);
  // Starts delivering handlers and completions on `queue`. Call before receive and send.
  void start(dispatch::Queue queue);
  // Reads at least `minimumLength` (unless the peer finishes first) and at most `maximumLength`
  // bytes. Receives run one after another in call order.
  void receive(std::size_t minimumLength, std::size_t maximumLength, ReceiveCompletion completion);
  // Sends `data` as one complete message of the default context; the completion runs once the
  // bytes have been handed to the system. Sends run one after another in call order.
  void send(Data data, SendCompletion completion);
  // Sends `prefix` and then `length` bytes of `file` from `offset` as one complete message, like
  // `send`; the system moves the file's bytes to the socket without a copy through the process.
  // The file's own position is neither used nor changed, and the connection keeps the file open
  // until the completion runs. A file that ends before `length` bytes completes the send with
  // ENODATA, after the bytes it had; the connection itself stays as it was.
  void sendFile(Data prefix, std::shared_ptr<const fs::FileHandle> file, std::uint64_t offset,
                std::size_t length, SendCompletion completion);
  // Closes the socket. Outstanding receives and sends complete with ECANCELED, and the state
  // handler (if still installed) sees `cancelled`.
  void cancel();

 private:
  std::shared_ptr<detail::ConnectionCore> core_;
};

// A TCP listener. Methods may be called from any thread. Releasing the last reference cancels
// it.
class Listener {
 public:
  using StateUpdateHandler = std::function<void(const ListenerState&)>;
  using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

  static constexpr std::uint16_t kAnyPort = 0;

  // Fails (empty result, reason in `error`) when the parameters cannot describe a listening
  // socket, e.g. a required host that is not a numeric address. Binding happens at start; its
  // failure is reported as the `failed` state.
  static std::shared_ptr<Listener> make(const Parameters& parameters, std::uint16_t port = kAnyPort,
                                        Error* error = nullptr);

  explicit Listener(std::shared_ptr<detail::ListenerCore> core);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Empty handlers remove the current ones; nothing reaches a removed handler afterwards. A
  // connection that arrives without a connection handler is cancelled.
  void setStateUpdateHandler(StateUpdateHandler handler);
  void setNewConnectionHandler(NewConnectionHandler handler);
  // Binds and listens; reports `ready`, or `failed` with the system's error.
  void start(dispatch::Queue queue);
  // Stops listening and reports `cancelled`.
  void cancel();

 private:
  std::shared_ptr<detail::ListenerCore> core_;
};

namespace testing {
// Listeners started while an instance exists report `waiting` (network down) and never bind, as
// a listener does while its network path is unavailable; the scope may end before they report.
class ScopedListenersStayWaiting {
 public:
  ScopedListenersStayWaiting();
  ~ScopedListenersStayWaiting();
  ScopedListenersStayWaiting(const ScopedListenersStayWaiting&) = delete;
  ScopedListenersStayWaiting& operator=(const ScopedListenersStayWaiting&) = delete;
};
}  // namespace testing

}  // namespace platform::network
