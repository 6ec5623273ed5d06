/*
 * Serves TCP connections on top of Boost.Asio, keeping every socket operation on one networking
 * thread. Listener and Connection are thin handles: each call posts work with net::post to a
 * shared core, which owns the socket and queues and only runs on that thread. Results, state
 * updates and new connections reach the caller on the dispatch queue passed to start; nothing is
 * delivered before start sets that queue. Receives and sends wait in order with at most one read
 * and one write in flight, and destroying a handle cancels its core.
 */
#include "platform/Network.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>

#include "net/IoThread.h"
#include "platform/PosixError.h"

namespace platform::network {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Raised and lowered by ScopedListenersStayWaiting; while it is above zero, a starting listener
// reports `waiting` with ENETDOWN instead of opening a socket.
std::atomic<int> listenersStayingWaiting{0};

// Aborted operations become ECANCELED so cancellation looks the same everywhere; system-category
// codes pass their errno value through, and any other category becomes EIO carrying Asio's
// message.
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

// How long a listener pauses after a resource-shortage accept failure before it tries to accept
// again.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

}  // namespace

namespace detail {

// Handlers and the delivery queue are shared between callers' threads and the networking thread;
// everything else belongs to the networking thread. Handlers are looked up when a report reaches
// the queue, so a handler removed on the queue never sees a report that was already on its way.
struct ConnectionCore : std::enable_shared_from_this<ConnectionCore> {
  // The core starts in `setup` and touches the socket only once start has run on the networking
  // thread.
  explicit ConnectionCore(tcp::socket acceptedSocket) : socket(std::move(acceptedSocket)) {}

  std::mutex mutex;
  // Empty until Connection::start; while it is empty, onQueue drops whatever it is given.
  std::optional<dispatch::Queue> queue;
  Connection::StateUpdateHandler stateHandler;

  struct PendingReceive {
    std::size_t minimumLength;
    std::size_t maximumLength;
    Connection::ReceiveCompletion completion;
  };
  struct PendingSend {
    Data data;
    Connection::SendCompletion completion;
  };

  tcp::socket socket;
  // Set at once on the networking thread, while the matching handler call arrives later on the
  // queue.
  ConnectionState::Kind state = ConnectionState::Kind::setup;
  std::optional<Error> endError;  // why the connection can no longer be used
  // Set at end of stream; from then on, every queued receive completes at once with isComplete
  // true and no data.
  bool peerFinished = false;
  std::deque<PendingReceive> receives;
  // `receiving` and `sending` keep to one read and one write in flight; the pumps do nothing while
  // they are set.
  bool receiving = false;
  Data receiveBuffer;
  std::deque<PendingSend> sends;
  bool sending = false;

  // Copies the queue under the lock and enqueues outside it, so a slow enqueue never holds the
  // mutex that handler setters also take.
  void onQueue(dispatch::Block block) {
    std::optional<dispatch::Queue> target;
    {
      std::lock_guard lock(mutex);
      target = queue;
    }
    if (target) target->async(std::move(block));
  }

  // Records the new state at once, so later networking-thread code sees it, and defers the handler
  // lookup to the queue.
  void report(ConnectionState update) {
    state = update.kind;
    onQueue([self = shared_from_this(), update = std::move(update)] {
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

  // A second start, or a start after cancel, finds the state no longer `setup` and does nothing.
  // Otherwise, receives and sends queued before start now begin.
  void startOnNetwork() {
    if (state != ConnectionState::Kind::setup) return;
    report({ConnectionState::Kind::ready, std::nullopt});
    pumpReceives();
    pumpSends();
  }

  // Once over, later failures are ignored, so the first error stays the one that queued operations
  // complete with. Closing the socket aborts any read or write in flight.
  void fail(const Error& error) {
    if (isOver()) return;
    endError = error;
    error_code ignored;
    socket.close(ignored);
    report({ConnectionState::Kind::failed, error});
  }

  // Keeps an earlier failure's error, so queued operations complete with it rather than ECANCELED.
  // The state is set directly, without report, so every queued receive and send is completed with
  // endError before the `cancelled` report is posted.
  void cancelOnNetwork() {
    if (state == ConnectionState::Kind::cancelled) return;
    if (!endError) endError = posixError(ECANCELED);
    state = ConnectionState::Kind::cancelled;
    error_code ignored;
    socket.close(ignored);
    pumpReceives();
    pumpSends();
    // Closing queued the aborted reads and writes on the networking thread; reporting after them
    // lets every outstanding completion arrive before the `cancelled` state.
    net::post([self = shared_from_this()] {
      self->report({ConnectionState::Kind::cancelled, std::nullopt});
    });
  }

  // Moves the completion out of the entry, so the entry can be discarded before the completion
  // runs on the queue.
  void completeReceive(PendingReceive& receive, std::optional<Data> data, bool isComplete,
                       std::optional<Error> error) {
    onQueue([completion = std::move(receive.completion), data = std::move(data), isComplete,
             error = std::move(error)]() mutable {
      completion(std::move(data), isComplete, std::move(error));
    });
  }

  // An entry completes without reading when the connection is over, the peer has finished, or its
  // maximum is zero. For example, a receive of at most 0 bytes before end of stream completes with
  // no data, isComplete false and no error.
  void pumpReceives() {
    while (!receiving && !receives.empty()) {
      if (state == ConnectionState::Kind::setup) return;
      if (isOver() || peerFinished || receives.front().maximumLength == 0) {
        auto receive = std::move(receives.front());
        receives.pop_front();
        if (isOver()) {
          completeReceive(receive, std::nullopt, false, endError);
        } else {
          completeReceive(receive, std::nullopt, peerFinished, std::nullopt);
        }
        continue;
      }
      receiving = true;
      // Sizing the buffer to the maximum means no read can return more than the caller asked for.
      receiveBuffer.resize(receives.front().maximumLength);
      readSome(0);
    }
  }

  // Reads into the part of the buffer past `filled`; the handler's shared pointer keeps the core
  // alive until the read finishes.
  void readSome(std::size_t filled) {
    socket.async_read_some(
        asio::buffer(receiveBuffer.data() + filled, receiveBuffer.size() - filled),
        [self = shared_from_this(), filled](const error_code& code, std::size_t count) {
          self->finishRead(code, filled + count);
        });
  }

  // Keeps reading until the minimum is reached. With minimum 4 and maximum 10, a first read of 3
  // bytes leads to a second read at offset 3 with room for 7. An error before the minimum still
  // delivers the bytes already read.
  void finishRead(const error_code& code, std::size_t filled) {
    if (!code && filled < receives.front().minimumLength) {
      readSome(filled);
      return;
    }
    receiving = false;
    auto receive = std::move(receives.front());
    receives.pop_front();
    receiveBuffer.resize(filled);
    std::optional<Data> data;
    // A receive that got zero bytes passes no data at all, never an empty buffer.
    if (filled > 0) data = std::move(receiveBuffer);
    // Gives the moved-from buffer a defined empty state before the next receive resizes it.
    receiveBuffer = Data();

    if (!code) {
      completeReceive(receive, std::move(data), false, std::nullopt);
    } else if (code == asio::error::eof) {
      peerFinished = true;
      completeReceive(receive, std::move(data), true, std::nullopt);
    } else if (isOver()) {
      completeReceive(receive, std::move(data), false, endError);
    } else {
      const Error error = errorFrom(code);
      completeReceive(receive, std::move(data), false, error);
      // The receive's completion is enqueued before the `failed` report, so the caller sees it
      // first.
      fail(error);
    }
    pumpReceives();
  }

  // async_write writes the whole buffer. The buffer is the front entry's data, which stays in the
  // deque until finishSend pops it; push_back on a deque does not move existing elements, so the
  // buffer stays valid while later sends queue up.
  void pumpSends() {
    while (!sending && !sends.empty()) {
      if (state == ConnectionState::Kind::setup) return;
      if (isOver()) {
        auto send = std::move(sends.front());
        sends.pop_front();
        onQueue([completion = std::move(send.completion), error = endError] { completion(error); });
        continue;
      }
      sending = true;
      asio::async_write(socket, asio::buffer(sends.front().data),
                        [self = shared_from_this()](const error_code& code, std::size_t) {
                          self->finishSend(code);
                        });
    }
  }

  void finishSend(const error_code& code) {
    sending = false;
    auto send = std::move(sends.front());
    sends.pop_front();
    std::optional<Error> error;
    if (code) {
      // A write that failed after cancel or fail takes the connection's end error; any other write
      // error fails the connection, after which pumpSends completes the remaining sends with that
      // error.
      error = isOver() ? endError : errorFrom(code);
      if (!isOver()) fail(*error);
    }
    onQueue(
        [completion = std::move(send.completion), error = std::move(error)] { completion(error); });
    pumpSends();
  }
};

// Like ConnectionCore, the handlers and queue are guarded by the mutex, and the acceptor, timer
// and state belong to the networking thread.
struct ListenerCore : std::enable_shared_from_this<ListenerCore> {
  explicit ListenerCore(tcp::endpoint where, bool reuse)
      : endpoint(where),
        reuseAddress(reuse),
        acceptor(net::ioContext()),
        retryTimer(net::ioContext()) {}

  const tcp::endpoint endpoint;
  const bool reuseAddress;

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
    if (target) target->async(std::move(block));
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

  // Closing the acceptor makes a pending accept complete with an error, and the accept handler
  // drops it because the state is no longer `ready`.
  void fail(const error_code& code) {
    error_code ignored;
    acceptor.close(ignored);
    report({ListenerState::Kind::failed, errorFrom(code)});
  }

  // Opens, sets the reuse option, binds and listens in that order, since the option has to be set
  // before bind to affect it; the first error skips the remaining steps and fails the listener.
  void startOnNetwork() {
    if (state != ListenerState::Kind::setup) return;
    if (listenersStayingWaiting.load() > 0) {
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

  // Closing the acceptor and cancelling the timer end any pending accept or retry, and both
  // handlers stop on the `cancelled` state.
  void cancelOnNetwork() {
    if (state == ListenerState::Kind::cancelled) return;
    error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    report({ListenerState::Kind::cancelled, std::nullopt});
  }

  // Keeps exactly one accept outstanding. A socket that arrives after the listener left `ready` is
  // destroyed unused. A resource shortage waits kAcceptRetryDelay, an error that concerns only one
  // connection is skipped with an immediate new accept, and any other error fails the listener.
  void acceptNext() {
    acceptor.async_accept([self = shared_from_this()](const error_code& code, tcp::socket socket) {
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
    // The core is built on the networking thread, and the Connection handle is built on the queue
    // when the block runs.
    auto core = std::make_shared<ConnectionCore>(std::move(socket));
    onQueue([self = shared_from_this(), core] {
      Listener::NewConnectionHandler handler;
      {
        std::lock_guard lock(self->mutex);
        handler = self->connectionHandler;
      }
      // Without a handler the connection is released here, which cancels it.
      auto connection = std::make_shared<Connection>(core);
      // The handler receives the connection in `setup`; nothing is read or written until it calls
      // start on it.
      if (handler) handler(std::move(connection));
    });
  }
};

}  // namespace detail

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

// Cancel only posts, and the posted block holds the core, so the socket closes after the handle is
// gone.
Connection::~Connection() {
  cancel();
}

void Connection::setStateUpdateHandler(StateUpdateHandler handler) {
  std::lock_guard lock(core_->mutex);
  core_->stateHandler = std::move(handler);
}

// Only the first call takes effect; a later start cannot change the queue or start the connection
// twice.
void Connection::start(dispatch::Queue queue) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->queue) return;
    core_->queue = std::move(queue);
  }
  net::post([core = core_] { core->startOnNetwork(); });
}

// A minimum above the maximum is lowered to it: receive(10, 4) waits for 4 bytes.
void Connection::receive(std::size_t minimumLength, std::size_t maximumLength,
                         ReceiveCompletion completion) {
  net::post(
      [core = core_, minimumLength, maximumLength, completion = std::move(completion)]() mutable {
        core->receives.push_back(
            {std::min(minimumLength, maximumLength), maximumLength, std::move(completion)});
        core->pumpReceives();
      });
}

void Connection::send(Data data, SendCompletion completion) {
  net::post([core = core_, data = std::move(data), completion = std::move(completion)]() mutable {
    core->sends.push_back({std::move(data), std::move(completion)});
    core->pumpSends();
  });
}

// Returns at once; the socket closes later on the networking thread.
void Connection::cancel() {
  net::post([core = core_] { core->cancelOnNetwork(); });
}

// Without a required local endpoint, it listens on every IPv4 address at `port`. A required
// endpoint replaces both address and port, so `port` is ignored; a host string that is not a
// numeric address yields EINVAL and no listener.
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
  return std::make_shared<Listener>(
      std::make_shared<detail::ListenerCore>(endpoint, parameters.allowLocalEndpointReuse));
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
  net::post([core = core_] { core->startOnNetwork(); });
}

void Listener::cancel() {
  net::post([core = core_] { core->cancelOnNetwork(); });
}

namespace testing {
// Scopes nest: listeners keep waiting until every scope has ended.
ScopedListenersStayWaiting::ScopedListenersStayWaiting() {
  ++listenersStayingWaiting;
}
ScopedListenersStayWaiting::~ScopedListenersStayWaiting() {
  --listenersStayingWaiting;
}
}  // namespace testing

}  // namespace platform::network
