#include "platform/Network.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <mutex>

#include "dispatch/InlineDelivery.h"
#include "net/IoThread.h"
#include "platform/PosixError.h"

namespace platform::network {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using dispatch::detail::InlineDrainScope;

namespace {

std::atomic<int> listenersStayingWaiting{0};

Error errorFrom(const error_code& code) {
  if (code == asio::error::operation_aborted) return posixError(ECANCELED);
  if (code.category() == boost::system::system_category()) return posixError(code.value());
  return Error::withDescription(std::string(kPOSIXErrorDomain), EIO, code.message());
}

// Accept failures that say the process is short of descriptors or memory: they pass, so the
// listener pauses briefly instead of failing or spinning.
bool isResourceShortage(const error_code& code) {
  return code == asio::error::no_descriptors || code.value() == ENFILE ||
         code == asio::error::no_buffer_space || code == asio::error::no_memory;
}

// Accept failures that concern only the one connection being accepted.
bool concernsOneConnection(const error_code& code) {
  return code == asio::error::connection_aborted || code.value() == EPROTO ||
         code.value() == EPERM || code == asio::error::interrupted ||
         code == asio::error::would_block || code == asio::error::try_again;
}

constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

// sendfile(2), unlike a socket send, cannot be told not to raise SIGPIPE when the peer has gone,
// and by default that signal ends the process. Like most servers, the process ignores it from the
// first file sent on: a write to a closed peer then fails with EPIPE, which is reported. A handler
// that the application installed itself is left in place.
void ignoreBrokenPipeSignal() {
  static const bool once = [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
        current.sa_handler == SIG_DFL) {
      std::signal(SIGPIPE, SIG_IGN);
    }
    return true;
  }();
  (void)once;
}

// Moves up to `count` bytes of `file` from `offset` to the socket, without blocking; 0 when the
// file has nothing at `offset`.
std::size_t sendFileOnce(int socket, const fs::FileHandle& file, std::uint64_t offset,
                         std::size_t count, error_code& code) {
  auto position = static_cast<off_t>(offset);
  const auto sent = ::sendfile(socket, file.descriptor(), &position, count);
  code = sent < 0 ? error_code(errno, boost::system::system_category()) : error_code();
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

}  // namespace

namespace detail {

// A connection's state is guarded by its mutex, and so is every use of its socket. Reads and
// writes are first tried at once, without blocking, on the thread that asks for them (normally
// the connection's own queue); only when the socket is not ready does the networking thread wait
// for it and carry on. Handing every byte to the networking thread would cost two thread
// wake-ups per operation, which dominates the cost of small responses. Completions and state
// reports always reach the queue through `Queue::async`, in the order they happen. Handlers are
// looked up when a report reaches the queue, so a handler removed on the queue never sees a
// report that was already on its way.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  ConnectionCore(tcp::socket acceptedSocket, bool onNetworkThread)
      : deliverOnNetworkThread(onNetworkThread), socket(std::move(acceptedSocket)) {}

  struct PendingReceive {
    std::size_t minimumLength;
    std::size_t maximumLength;
    Connection::ReceiveCompletion completion;
  };
  struct PendingSend {
    Data data;
    std::size_t offset = 0;
    // Bytes of a file that follow `data` in the same message.
    std::shared_ptr<const fs::FileHandle> file;
    std::uint64_t fileOffset = 0;
    std::size_t fileRemaining = 0;
    Connection::SendCompletion completion;
  };

  const bool deliverOnNetworkThread;
  std::mutex mutex;
  std::optional<dispatch::Queue> queue;
  Connection::StateUpdateHandler stateHandler;
  tcp::socket socket;
  ConnectionState::Kind state = ConnectionState::Kind::setup;
  std::optional<Error> endError;  // why the connection can no longer be used
  bool peerFinished = false;
  std::deque<PendingReceive> receives;
  bool waitingToRead = false;  // the networking thread waits for the socket to become readable
  Data receiveBuffer;
  std::size_t received = 0;  // bytes of `receiveBuffer` filled for the first receive
  std::deque<PendingSend> sends;
  bool waitingToWrite = false;
  bool cancelledReportDue = false;

  // All of the following run with `mutex` held.

  void deliverLocked(dispatch::Block block) {
    if (!queue) return;
    if (deliverOnNetworkThread) {
      dispatch::detail::deliver(*queue, std::move(block));
    } else {
      queue->async(std::move(block));
    }
  }

  void reportLocked(ConnectionState update) {
    state = update.kind;
    deliverLocked([self = shared_from_this(), update = std::move(update)] {
      Connection::StateUpdateHandler handler;
      {
        std::lock_guard lock(self->mutex);
        handler = self->stateHandler;
      }
      if (handler) handler(update);
    });
  }

  bool isOver() const {
    return state == ConnectionState::Kind::cancelled || state == ConnectionState::Kind::failed;
  }

  void startLocked(dispatch::Queue target) {
    if (queue) return;
    queue = std::move(target);
    if (state == ConnectionState::Kind::setup) {
      reportLocked({ConnectionState::Kind::ready, std::nullopt});
    }
    pumpLocked();
  }

  void failLocked(const Error& error) {
    if (isOver()) return;
    endError = error;
    error_code ignored;
    socket.close(ignored);
    reportLocked({ConnectionState::Kind::failed, error});
  }

  void cancelLocked() {
    if (state == ConnectionState::Kind::cancelled) return;
    state = ConnectionState::Kind::cancelled;
    if (!endError) endError = posixError(ECANCELED);
    error_code ignored;
    socket.close(ignored);
    // Outstanding operations complete first; waits still on the networking thread finish with
    // an abort, and the report follows the last of them.
    cancelledReportDue = queue.has_value();
    pumpLocked();
  }

  void pumpLocked() {
    pumpReceivesLocked();
    pumpSendsLocked();
    if (cancelledReportDue && !waitingToRead && !waitingToWrite) {
      cancelledReportDue = false;
      // Nobody to tell: the owner removed its handler before cancelling, as it usually does.
      if (stateHandler) reportLocked({ConnectionState::Kind::cancelled, std::nullopt});
    }
  }

  void completeReceiveLocked(std::optional<Data> data, bool isComplete,
                             std::optional<Error> error) {
    auto receive = std::move(receives.front());
    receives.pop_front();
    deliverLocked([completion = std::move(receive.completion), data = std::move(data), isComplete,
                   error = std::move(error)]() mutable {
      completion(std::move(data), isComplete, std::move(error));
    });
  }

  std::optional<Data> takeReceived() {
    if (received == 0) return std::nullopt;
    receiveBuffer.resize(received);
    Data data = std::move(receiveBuffer);
    receiveBuffer = Data();
    received = 0;
    return data;
  }

  void pumpReceivesLocked() {
    while (!waitingToRead && !receives.empty()) {
      if (state == ConnectionState::Kind::setup) return;
      const auto& receive = receives.front();
      if (isOver()) {
        completeReceiveLocked(takeReceived(), false, endError);
        continue;
      }
      if (peerFinished || receive.maximumLength == 0) {
        completeReceiveLocked(takeReceived(), peerFinished, std::nullopt);
        continue;
      }
      receiveBuffer.resize(receive.maximumLength);
      error_code code;
      const auto count = socket.read_some(
          asio::buffer(receiveBuffer.data() + received, receiveBuffer.size() - received), code);
      received += count;
      if (!code) {
        if (received >= receive.minimumLength) completeReceiveLocked(takeReceived(), false, {});
      } else if (code == asio::error::would_block || code == asio::error::try_again) {
        waitingToRead = true;
        socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const error_code&) {
          const InlineDrainScope inlineDrain;
          std::lock_guard lock(self->mutex);
          self->waitingToRead = false;
          self->pumpLocked();
        });
      } else if (code == asio::error::eof) {
        peerFinished = true;
        completeReceiveLocked(takeReceived(), true, std::nullopt);
      } else if (code != asio::error::interrupted) {
        const Error error = errorFrom(code);
        completeReceiveLocked(takeReceived(), false, error);
        failLocked(error);
      }
    }
  }

  void pumpSendsLocked() {
    while (!waitingToWrite && !sends.empty()) {
      if (state == ConnectionState::Kind::setup) return;
      auto& send = sends.front();
      std::optional<Error> error;
      bool fileEnded = false;
      if (isOver()) {
        error = endError;
      } else {
        error_code code;
        if (send.offset < send.data.size()) {
          // When file bytes follow, the system holds back a partly filled segment for them.
          const auto flags = send.fileRemaining > 0 ? MSG_MORE : 0;
          send.offset += socket.send(
              asio::buffer(send.data.data() + send.offset, send.data.size() - send.offset), flags,
              code);
        } else if (send.fileRemaining > 0) {
          const auto count = sendFileOnce(socket.native_handle(), *send.file, send.fileOffset,
                                          send.fileRemaining, code);
          send.fileOffset += count;
          send.fileRemaining -= count;
          fileEnded = !code && count == 0;
        }
        if (code == asio::error::would_block || code == asio::error::try_again) {
          waitingToWrite = true;
          socket.async_wait(tcp::socket::wait_write,
                            [self = shared_from_this()](const error_code&) {
                              const InlineDrainScope inlineDrain;
                              std::lock_guard lock(self->mutex);
                              self->waitingToWrite = false;
                              self->pumpLocked();
                            });
          return;
        }
        if (code == asio::error::interrupted) continue;
        if (code) {
          error = errorFrom(code);
        } else if (fileEnded) {
          error = posixError(ENODATA);
        } else if (send.offset < send.data.size() || send.fileRemaining > 0) {
          continue;
        }
      }
      auto finished = std::move(sends.front());
      sends.pop_front();
      deliverLocked([completion = std::move(finished.completion), error] { completion(error); });
      if (error && !fileEnded && !isOver()) failLocked(*error);
    }
  }
};

struct ListenerCore : std::enable_shared_from_this<ListenerCore> {
  ListenerCore(tcp::endpoint where, const Parameters& parameters)
      : endpoint(where),
        reuseAddress(parameters.allowLocalEndpointReuse),
        deliverOnNetworkThread(parameters.deliverOnNetworkThread),
        acceptor(net::ioContext()),
        retryTimer(net::ioContext()) {}

  const tcp::endpoint endpoint;
  const bool reuseAddress;
  const bool deliverOnNetworkThread;  // also for the connections it accepts

  std::mutex mutex;
  std::optional<dispatch::Queue> queue;
  Listener::StateUpdateHandler stateHandler;
  Listener::NewConnectionHandler connectionHandler;

  tcp::acceptor acceptor;
  asio::steady_timer retryTimer;
  ListenerState::Kind state = ListenerState::Kind::setup;

  void onQueue(dispatch::Block block) {
    std::optional<dispatch::Queue> target;
    {
      std::lock_guard lock(mutex);
      target = queue;
    }
    if (!target) return;
    if (deliverOnNetworkThread) {
      dispatch::detail::deliver(*target, std::move(block));
    } else {
      target->async(std::move(block));
    }
  }

  void report(ListenerState update) {
    state = update.kind;
    onQueue([self = shared_from_this(), update = std::move(update)] {
      Listener::StateUpdateHandler handler;
      {
        std::lock_guard lock(self->mutex);
        handler = self->stateHandler;
      }
      if (handler) handler(update);
    });
  }

  void fail(const error_code& code) {
    error_code ignored;
    acceptor.close(ignored);
    report({ListenerState::Kind::failed, errorFrom(code)});
  }

  void startOnNetwork(bool staysWaiting) {
    if (state != ListenerState::Kind::setup) return;
    if (staysWaiting) {
      report({ListenerState::Kind::waiting, posixError(ENETDOWN)});
      return;
    }
    error_code code;
    acceptor.open(endpoint.protocol(), code);
    if (!code && reuseAddress) acceptor.set_option(tcp::acceptor::reuse_address(true), code);
    if (!code) acceptor.bind(endpoint, code);
    if (!code) acceptor.listen(asio::socket_base::max_listen_connections, code);
    if (code) {
      fail(code);
      return;
    }
    report({ListenerState::Kind::ready, std::nullopt});
    acceptNext();
  }

  void cancelOnNetwork() {
    if (state == ListenerState::Kind::cancelled) return;
    error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    report({ListenerState::Kind::cancelled, std::nullopt});
  }

  void acceptNext() {
    acceptor.async_accept([self = shared_from_this()](const error_code& code, tcp::socket socket) {
      const InlineDrainScope inlineDrain;
      if (self->state != ListenerState::Kind::ready) return;
      if (!code) {
        self->deliver(std::move(socket));
      } else if (isResourceShortage(code)) {
        self->retryTimer.expires_after(kAcceptRetryDelay);
        self->retryTimer.async_wait([self](const error_code& waited) {
          if (!waited && self->state == ListenerState::Kind::ready) self->acceptNext();
        });
        return;
      } else if (!concernsOneConnection(code)) {
        self->fail(code);
        return;
      }
      self->acceptNext();
    });
  }

  void deliver(tcp::socket socket) {
    // Every response is one message sent as soon as it is ready; waiting to coalesce small
    // writes would only add latency.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Reads and writes are tried without blocking wherever they are asked for.
    socket.non_blocking(true, ignored);
    auto core = std::make_shared<ConnectionCore>(std::move(socket), deliverOnNetworkThread);
    onQueue([self = shared_from_this(), core] {
      Listener::NewConnectionHandler handler;
      {
        std::lock_guard lock(self->mutex);
        handler = self->connectionHandler;
      }
      // Without a handler the connection is released here, which cancels it.
      auto connection = std::make_shared<Connection>(core);
      if (handler) handler(std::move(connection));
    });
  }
};

}  // namespace detail

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

Connection::~Connection() {
  cancel();
}

void Connection::setStateUpdateHandler(StateUpdateHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->stateHandler = std::move(handler);
}

void Connection::start(dispatch::Queue queue) {
  std::lock_guard lock(core_->mutex);
  core_->startLocked(std::move(queue));
}

void Connection::receive(std::size_t minimumLength, std::size_t maximumLength,
                         ReceiveCompletion completion) {
  std::lock_guard lock(core_->mutex);
  core_->receives.push_back(
      {std::min(minimumLength, maximumLength), maximumLength, std::move(completion)});
  core_->pumpLocked();
}

void Connection::send(Data data, SendCompletion completion) {
  std::lock_guard lock(core_->mutex);
  core_->sends.push_back({std::move(data), 0, nullptr, 0, 0, std::move(completion)});
  core_->pumpLocked();
}

void Connection::sendFile(Data prefix, std::shared_ptr<const fs::FileHandle> file,
                          std::uint64_t offset, std::size_t length, SendCompletion completion) {
  ignoreBrokenPipeSignal();
  std::lock_guard lock(core_->mutex);
  core_->sends.push_back(
      {std::move(prefix), 0, std::move(file), offset, length, std::move(completion)});
  core_->pumpLocked();
}

void Connection::cancel() {
  std::lock_guard lock(core_->mutex);
  core_->cancelLocked();
}

std::shared_ptr<Listener> Listener::make(const Parameters& parameters, std::uint16_t port,
                                         Error* error) {
  tcp::endpoint endpoint(tcp::v4(), port);
  if (parameters.requiredLocalEndpoint) {
    error_code code;
    const auto address = asio::ip::make_address(parameters.requiredLocalEndpoint->host, code);
    if (code) {
      if (error) *error = posixError(EINVAL);
      return nullptr;
    }
    endpoint = tcp::endpoint(address, parameters.requiredLocalEndpoint->port);
  }
  return std::make_shared<Listener>(std::make_shared<detail::ListenerCore>(endpoint, parameters));
}

Listener::Listener(std::shared_ptr<detail::ListenerCore> core) : core_(std::move(core)) {}

Listener::~Listener() {
  cancel();
}

void Listener::setStateUpdateHandler(StateUpdateHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->stateHandler = std::move(handler);
}

void Listener::setNewConnectionHandler(NewConnectionHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->connectionHandler = std::move(handler);
}

void Listener::start(dispatch::Queue queue) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->queue) return;
    core_->queue = std::move(queue);
  }
  // Read when the caller starts, not when the networking thread gets to it, so that a test's
  // scope decides for every listener it starts.
  const bool staysWaiting = listenersStayingWaiting.load() > 0;
  net::post([core = core_, staysWaiting] {
    const InlineDrainScope inlineDrain;
    core->startOnNetwork(staysWaiting);
  });
}

void Listener::cancel() {
  // On the networking thread (a queue that it runs) the port is closed before this returns.
  net::dispatch([core = core_] {
    const InlineDrainScope inlineDrain;
    core->cancelOnNetwork();
  });
}

namespace testing {
ScopedListenersStayWaiting::ScopedListenersStayWaiting() {
  ++listenersStayingWaiting;
}
ScopedListenersStayWaiting::~ScopedListenersStayWaiting() {
  --listenersStayingWaiting;
}
}  // namespace testing

}  // namespace platform::network
