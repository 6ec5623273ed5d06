#include "platform/Network.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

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
constexpr int kAcceptsPerRound = 8;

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

error_code lastError() {
  return error_code(errno, boost::system::system_category());
}

bool wouldBlock(const error_code& code) {
  return code == asio::error::would_block || code == asio::error::try_again;
}

// Moves up to `count` bytes of `file` from `offset` to the socket, without blocking; 0 when the
// file has nothing at `offset`.
std::size_t sendFileOnce(int socket, const fs::FileHandle& file, std::uint64_t offset,
                         std::size_t count, error_code& code) {
  auto position = static_cast<off_t>(offset);
  const auto sent = ::sendfile(socket, file.descriptor(), &position, count);
  code = sent < 0 ? lastError() : error_code();
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

// Reads or sends on a non-blocking socket; a peer that finished sending reads as `eof`.
std::size_t receiveOnce(int socket, std::uint8_t* bytes, std::size_t count, error_code& code) {
  const auto got = ::recv(socket, bytes, count, 0);
  code = got < 0 ? lastError() : got == 0 && count > 0 ? asio::error::eof : error_code();
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::size_t sendOnce(int socket, const std::uint8_t* bytes, std::size_t count, int flags,
                     error_code& code) {
  const auto sent = ::send(socket, bytes, count, flags | MSG_NOSIGNAL);
  code = sent < 0 ? lastError() : error_code();
  return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

}  // namespace

namespace detail {

// A connection's state is guarded by its mutex, and so is every use of its socket. Reads and
// writes are first tried at once, without blocking, on the thread that asks for them (normally
// the connection's own queue); only when the socket is not ready does the networking thread wait
// for it and carry on. Handing every byte to the networking thread would cost two thread
// wake-ups per operation, which dominates the cost of small responses. The socket joins the
// networking thread's poller only when it first has to wait: a request that has arrived by the
// time it is accepted, answered by a response that fits the send buffer, never costs a
// registration. Completions and state
// reports always reach the queue through `Queue::async`, in the order they happen. Handlers are
// looked up when a report reaches the queue, so a handler removed on the queue never sees a
// report that was already on its way.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  // Takes over `acceptedSocket`, a non-blocking descriptor.
  ConnectionCore(int acceptedSocket, tcp family, bool onNetworkThread)
      : deliverOnNetworkThread(onNetworkThread), protocol(family), socket(acceptedSocket) {}
  ~ConnectionCore() { closeSocketLocked(); }
  ConnectionCore(const ConnectionCore&) = delete;
  ConnectionCore& operator=(const ConnectionCore&) = delete;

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
  const tcp protocol;
  std::mutex mutex;
  std::optional<dispatch::Queue> queue;
  Connection::StateUpdateHandler stateHandler;
  int socket;  // -1 once closed
  // The same descriptor known to the networking thread's poller, made on the first wait; from
  // then on it owns the descriptor.
  std::optional<tcp::socket> waiter;
  ConnectionState::Kind state = ConnectionState::Kind::setup;
  std::optional<Error> endError;  // why the connection can no longer be used
  bool peerFinished = false;
  std::deque<PendingReceive> receives;
  bool waitingToRead = false;  // the networking thread waits for the socket to become readable
  Data receiveBuffer;          // what has arrived for the first receive
  std::deque<PendingSend> sends;
  bool waitingToWrite = false;
  bool cancelledReportDue = false;

  // All of the following run with `mutex` held.

  void closeSocketLocked() {
    if (waiter) {
      // Also ends the waits still on the networking thread, with an abort.
      error_code ignored;
      waiter->close(ignored);
    } else if (socket >= 0) {
      ::close(socket);
    }
    socket = -1;
  }

  // Sets `waiting` until the socket is ready for `what` (or closed), then pumps again on the
  // networking thread. False, with the connection failed, when the socket cannot be waited on.
  bool waitLocked(tcp::socket::wait_type what, bool ConnectionCore::*waiting) {
    if (!waiter) {
      error_code code;
      waiter.emplace(net::ioContext());
      waiter->assign(protocol, socket, code);
      if (code) {
        waiter.reset();
        failLocked(errorFrom(code));
        return false;
      }
    }
    waiter->async_wait(what, [self = shared_from_this(), waiting](const error_code&) {
      const InlineDrainScope inlineDrain;
      std::lock_guard lock(self->mutex);
      (*self).*waiting = false;
      self->pumpLocked();
    });
    this->*waiting = true;
    return true;
  }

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
    closeSocketLocked();
    reportLocked({ConnectionState::Kind::failed, error});
  }

  void cancelLocked() {
    if (state == ConnectionState::Kind::cancelled) return;
    state = ConnectionState::Kind::cancelled;
    if (!endError) endError = posixError(ECANCELED);
    closeSocketLocked();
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

  // Appends what one read of up to `room` bytes brings to `receiveBuffer`. A read of the usual
  // size goes through a scratch buffer of the thread's, so that the received data is allocated
  // at its own size and no buffer of the maximum size is zeroed for every read.
  void receiveInto(std::size_t room, error_code& code) {
    constexpr std::size_t kScratchLimit = 65536;
    if (room > kScratchLimit) {
      const auto received = receiveBuffer.size();
      receiveBuffer.resize(received + room);
      const auto count = receiveOnce(socket, receiveBuffer.data() + received, room, code);
      receiveBuffer.resize(received + count);
      return;
    }
    thread_local std::vector<std::uint8_t> scratch;
    if (scratch.size() < room) scratch.resize(room);
    const auto count = receiveOnce(socket, scratch.data(), room, code);
    receiveBuffer.insert(receiveBuffer.end(), scratch.begin(),
                         scratch.begin() + static_cast<std::ptrdiff_t>(count));
  }

  std::optional<Data> takeReceived() {
    if (receiveBuffer.empty()) return std::nullopt;
    Data data = std::move(receiveBuffer);
    receiveBuffer = Data();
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
      error_code code;
      receiveInto(receive.maximumLength - receiveBuffer.size(), code);
      if (!code) {
        if (receiveBuffer.size() >= receive.minimumLength) {
          completeReceiveLocked(takeReceived(), false, {});
        }
      } else if (wouldBlock(code)) {
        waitLocked(tcp::socket::wait_read, &ConnectionCore::waitingToRead);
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
          send.offset += sendOnce(socket, send.data.data() + send.offset,
                                  send.data.size() - send.offset, flags, code);
        } else if (send.fileRemaining > 0) {
          const auto count =
              sendFileOnce(socket, *send.file, send.fileOffset, send.fileRemaining, code);
          send.fileOffset += count;
          send.fileRemaining -= count;
          fileEnded = !code && count == 0;
        }
        if (wouldBlock(code)) {
          // A failed wait failed the connection: the loop completes the send with its error.
          if (waitLocked(tcp::socket::wait_write, &ConnectionCore::waitingToWrite)) return;
          continue;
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
    // Every response is one message sent as soon as it is ready; waiting to coalesce small
    // writes would only add latency. Accepted sockets inherit the option from the listening one.
    if (!code) acceptor.set_option(tcp::no_delay(true), code);
    // Connections are accepted until none is left each time the socket becomes readable.
    if (!code) acceptor.non_blocking(true, code);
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
    acceptor.async_wait(tcp::acceptor::wait_read,
                        [self = shared_from_this()](const error_code&) { self->acceptWaiting(); });
  }

  // Accepts the connections that are waiting, a few at a time: between two rounds the
  // networking thread serves the sockets that became ready meanwhile, which a steady stream of
  // new connections would otherwise hold up.
  void acceptWaiting() {
    for (int accepted = 0;; ++accepted) {
      // Each connection's first steps run (on this thread, where asked for) before the next one
      // is accepted, as they would with one wake-up per connection: a whole backlog delivered at
      // once would overflow the queue's batch and hand it to a worker thread.
      const InlineDrainScope inlineDrain;
      if (state != ListenerState::Kind::ready) return;
      if (accepted == kAcceptsPerRound) {
        acceptNext();
        return;
      }
      // Non-blocking from the start, for reads and writes tried wherever they are asked for.
      const int socket =
          ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (socket >= 0) {
        deliver(socket);
        continue;
      }
      const error_code code = lastError();
      if (wouldBlock(code)) {
        acceptNext();
        return;
      }
      if (isResourceShortage(code)) {
        retryTimer.expires_after(kAcceptRetryDelay);
        retryTimer.async_wait([self = shared_from_this()](const error_code& waited) {
          if (!waited && self->state == ListenerState::Kind::ready) self->acceptNext();
        });
        return;
      }
      if (!concernsOneConnection(code)) {
        fail(code);
        return;
      }
    }
  }

  void deliver(int socket) {
    auto core =
        std::make_shared<ConnectionCore>(socket, endpoint.protocol(), deliverOnNetworkThread);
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
