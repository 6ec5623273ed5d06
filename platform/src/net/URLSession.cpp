/*
 * Turns the socket-side exchanges into session behaviour: a URLSession makes data and web-socket
 * tasks that share one SessionCore, and resuming a task checks its header fields and URL before
 * starting a net::HTTPExchange or net::WebSocketExchange. The exchange's callbacks arrive on the
 * networking thread and end in finish() or ended(), which record the result under the task's mutex
 * and post completions, handlers and delegate calls to the session's delegate queue. The core
 * holds each resumed task until it reports its end through taskEnded(), and once the session is
 * invalidated and no task remains it sends didBecomeInvalidWithError and drops the delegate.
 * Errors are built here in kURLErrorDomain.
 */
#include "platform/URLSession.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <vector>

#include "net/URLLoading.h"
#include "platform/PosixError.h"

namespace platform {

// MARK: - Errors and header fields

Error urlError(std::int64_t code, std::optional<std::string> failingURL) {
  // Each known code gets a fixed description; any other code falls to the generic text with the
  // number spelled out, so code 42 reads "… (NSURLErrorDomain error 42.)".
  std::string description;
  switch (code) {
    case kURLErrorCancelled:
      description = "cancelled";
      break;
    case kURLErrorBadURL:
      description = "bad URL";
      break;
    case kURLErrorTimedOut:
      description = "The request timed out.";
      break;
    case kURLErrorUnsupportedURL:
      description = "unsupported URL";
      break;
    case kURLErrorCannotFindHost:
      description = "A server with the specified hostname could not be found.";
      break;
    case kURLErrorCannotConnectToHost:
      description = "Could not connect to the server.";
      break;
    case kURLErrorNetworkConnectionLost:
      description = "The network connection was lost.";
      break;
    case kURLErrorBadServerResponse:
      description = "There was a bad response from the server.";
      break;
    case kURLErrorCannotParseResponse:
      description = "cannot parse response";
      break;
    case kURLErrorSecureConnectionFailed:
      description =
          "An SSL error has occurred and a secure connection to the server cannot be made.";
      break;
    case kURLErrorServerCertificateUntrusted:
      description = "The certificate for this server is invalid.";
      break;
    default:
      description = "The operation couldn’t be completed. (NSURLErrorDomain error " +
                    std::to_string(code) + ".)";
  }
  // The description is always set; the failing URL string only when one was passed.
  Dictionary userInfo;
  userInfo.set(std::string(kLocalizedDescriptionKey), std::move(description));
  if (failingURL) userInfo.set(std::string(kURLErrorFailingURLStringKey), std::move(*failingURL));
  return Error(std::string(kURLErrorDomain), code, std::move(userInfo));
}

namespace {

// Compares byte by byte without regard to case, and the four-iterator std::equal returns false
// when the lengths differ: "Host" matches "host" but not "Hosts". The cast to unsigned char keeps
// bytes above 127 from reaching std::tolower as negative values, which it does not accept.
bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The request's time-out counts when it is shorter than the session's.
double requestTimeout(const URLSessionConfiguration& configuration, const URLRequest& request) {
  // Zero or less means the request set no time-out, so the session's applies; otherwise the
  // shorter wins, e.g. session 60 and request 10 give 10, session 60 and request 0 give 60.
  if (request.timeoutInterval <= 0) return configuration.timeoutIntervalForRequest;
  return std::min(configuration.timeoutIntervalForRequest, request.timeoutInterval);
}

// Why a request cannot be sent as it stands, found before anything goes out.
std::optional<Error> unsendable(const URLRequest& request) {
  // Checked before the URL is parsed, so a bad header field is reported even when the URL is bad
  // as well; it uses kURLErrorUnknown with its own description rather than urlError().
  if (request.headers.areSendable()) return std::nullopt;
  Dictionary userInfo;
  userInfo.set(std::string(kLocalizedDescriptionKey),
               std::string("A header field of the request holds CR, LF or NUL."));
  userInfo.set(std::string(kURLErrorFailingURLStringKey), request.url.absoluteString());
  return Error(std::string(kURLErrorDomain), kURLErrorUnknown, std::move(userInfo));
}

}  // namespace

// Overwrites the first field whose name matches without regard to case, keeping that field's
// spelling and position: setting "content-type" after "Content-Type" leaves the name
// "Content-Type". Only a new name is appended.
void HTTPHeaderFields::set(std::string_view name, std::string_view value) {
  for (auto& field : fields_) {
    if (sameName(field.first, name)) {
      field.second = std::string(value);
      return;
    }
  }
  fields_.emplace_back(std::string(name), std::string(value));
}

// Returns the first case-insensitive match, or nullopt when no field has the name.
std::optional<std::string> HTTPHeaderFields::value(std::string_view name) const {
  for (const auto& field : fields_) {
    if (sameName(field.first, name)) return field.second;
  }
  return std::nullopt;
}

bool HTTPHeaderFields::areSendable() const {
  const auto sendable = [](std::string_view text) {
    // The length 3 is needed to put NUL in the set; built from the literal alone the view would
    // stop at the NUL and hold only CR and LF.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
  };
  return std::all_of(fields_.begin(), fields_.end(), [&](const Field& field) {
    return sendable(field.first) && sendable(field.second);
  });
}

// MARK: - Session core

namespace detail {

// What a session's tasks share: its settings, its delegate and its queue. Running tasks are held
// here so that they run to their end whoever else lets go of them.
struct SessionCore : std::enable_shared_from_this<SessionCore> {
  SessionCore(URLSessionConfiguration sessionConfiguration,
              std::shared_ptr<URLSessionDelegate> sessionDelegate, dispatch::Queue delegateQueue)
      : configuration(std::move(sessionConfiguration)),
        queue(std::move(delegateQueue)),
        delegate(std::move(sessionDelegate)) {}

  // Every completion, receive and ping handler and delegate call of the session's tasks goes out
  // through this queue.
  void post(dispatch::Block block) { queue.async(std::move(block)); }

  // Runs `call` on the delegate queue with the delegate the session holds by then, if any.
  void toDelegate(std::function<void(URLSessionDelegate&)> call) {
    // The delegate is read when the block runs, not when it is posted, so blocks that run after
    // reportInvalidation's block has cleared it call nothing. Capturing self keeps the core alive
    // until then.
    post([self = shared_from_this(), call = std::move(call)] {
      std::shared_ptr<URLSessionDelegate> current;
      {
        std::lock_guard lock(self->mutex);
        current = self->delegate;
      }
      if (current) call(*current);
    });
  }

  bool isInvalidated() {
    std::lock_guard lock(mutex);
    return invalidated;
  }

  // From here until taskEnded the session holds a strong reference, so the task runs to its end
  // even if the caller drops theirs.
  void taskStarted(std::shared_ptr<URLSessionTask> task) {
    std::lock_guard lock(mutex);
    running.push_back(std::move(task));
  }

  // Called after the task has posted its last completion or delegate call.
  void taskEnded(const URLSessionTask* task) {
    // The reference is moved out under the lock but dies only when the function returns, after the
    // lock is released, in case it is the last one.
    std::shared_ptr<URLSessionTask> released;
    bool report = false;
    {
      std::lock_guard lock(mutex);
      const auto found = std::find_if(running.begin(), running.end(),
                                      [task](const auto& held) { return held.get() == task; });
      if (found != running.end()) {
        released = std::move(*found);
        running.erase(found);
      }
      // If invalidate() came earlier and this was the last running task, the invalidation report
      // is due now.
      report = takeInvalidationReportLocked();
    }
    if (report) reportInvalidation();
  }

  void invalidate(bool cancelRunning) {
    // The list is copied under the lock and cancelled outside it, because cancel() reaches
    // finish() or ended(), which call taskEnded() and lock this same non-recursive mutex.
    std::vector<std::shared_ptr<URLSessionTask>> toCancel;
    bool report = false;
    {
      std::lock_guard lock(mutex);
      invalidated = true;
      if (cancelRunning) toCancel = running;
      report = takeInvalidationReportLocked();
    }
    for (const auto& task : toCancel) task->cancel();
    if (report) reportInvalidation();
  }

  bool takeInvalidationReportLocked() {
    // Fires at most once, and only when invalidated with no task running: after invalidating with
    // two tasks running, the first taskEnded returns false and the second true.
    if (!invalidated || !running.empty() || invalidationReported) return false;
    invalidationReported = true;
    return true;
  }

  void reportInvalidation() {
    post([self = shared_from_this()] {
      std::shared_ptr<URLSessionDelegate> last;
      {
        std::lock_guard lock(self->mutex);
        // Moving the delegate out ends the session's hold on it; didBecomeInvalidWithError is made
        // to the delegate taken here.
        last = std::move(self->delegate);
      }
      if (last) last->didBecomeInvalidWithError(std::nullopt);
    });
  }

  const URLSessionConfiguration configuration;
  const dispatch::Queue queue;
  // Atomic so that tasks made on different threads get distinct identifiers, starting at 1.
  std::atomic<std::uint64_t> nextIdentifier{1};

  // Guards the delegate, the two invalidation flags and the running list.
  std::mutex mutex;
  std::shared_ptr<URLSessionDelegate> delegate;
  bool invalidated = false;
  bool invalidationReported = false;
  std::vector<std::shared_ptr<URLSessionTask>> running;
};

}  // namespace detail

// MARK: - Tasks

URLSessionTask::URLSessionTask(std::shared_ptr<detail::SessionCore> session,
                               std::uint64_t identifier, URLRequest request)
    : session_(std::move(session)), identifier_(identifier), request_(std::move(request)) {}

URLSessionTask::~URLSessionTask() = default;

URLSessionTask::State URLSessionTask::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<HTTPURLResponse> URLSessionTask::response() const {
  std::lock_guard lock(mutex_);
  return response_;
}

std::optional<Error> URLSessionTask::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

URLSessionDataTask::URLSessionDataTask(std::shared_ptr<detail::SessionCore> session,
                                       std::uint64_t identifier, URLRequest request,
                                       Completion completion)
    : URLSessionTask(std::move(session), identifier, std::move(request)),
      completion_(std::move(completion)) {}

URLSessionDataTask::~URLSessionDataTask() = default;

// Only a suspended task starts; a second resume() or one after cancel() does nothing. The task is
// registered before any early failure so that finish() finds it in taskEnded().
void URLSessionDataTask::resume() {
  auto self = std::static_pointer_cast<URLSessionDataTask>(shared_from_this());
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::suspended) return;
    state_ = State::running;
  }
  session_->taskStarted(self);
  // A failure found here finishes the task on the calling thread, but its completion is still
  // posted to the delegate queue.
  if (auto error = unsendable(request_)) {
    finish(std::nullopt, std::nullopt, std::move(*error));
    return;
  }
  auto destination = net::destinationOf(request_.url, /*webSocket=*/false);
  if (auto* error = std::get_if<Error>(&destination)) {
    finish(std::nullopt, std::nullopt, std::move(*error));
    return;
  }
  const auto& configuration = session_->configuration;
  // The callback captures self, so the exchange keeps the task alive until it reports.
  auto exchange = net::HTTPExchange::start(
      request_, std::get<net::Destination>(std::move(destination)),
      requestTimeout(configuration, request_), configuration.timeoutIntervalForResource,
      [self](net::HTTPOutcome outcome) {
        self->finish(std::move(outcome.data), std::move(outcome.response),
                     std::move(outcome.error));
      });
  // The exchange may already have reported on the networking thread before start() returned; then
  // finish() has completed the task and the exchange is not kept.
  std::lock_guard lock(mutex_);
  if (state_ != State::completed) exchange_ = std::move(exchange);
}

void URLSessionDataTask::cancel() {
  std::shared_ptr<net::HTTPExchange> exchange;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::completed) return;
    exchange = exchange_;
  }
  // The task finishes as cancelled before the exchange hears of it, so the outcome the exchange
  // reports later meets a completed state and is ignored.
  finish(std::nullopt, std::nullopt, urlError(kURLErrorCancelled, request_.url.absoluteString()));
  if (exchange) exchange->cancel();
}

// The first call wins; later calls from the exchange or from cancel() return at once.
void URLSessionDataTask::finish(std::optional<Data> data, std::optional<HTTPURLResponse> response,
                                std::optional<Error> error) {
  auto self = std::static_pointer_cast<URLSessionDataTask>(shared_from_this());
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::completed) return;
    state_ = State::completed;
    response_ = response;
    error_ = error;
    exchange_.reset();
    // Posted under the lock so that nothing of this task can overtake it.
    if (completion_) {
      session_->post([completion = std::move(completion_), data = std::move(data),
                      response = std::move(response), error = std::move(error)]() mutable {
        completion(std::move(data), std::move(response), std::move(error));
      });
      // A moved-from std::function is left in an unspecified state, so it is cleared explicitly.
      completion_ = nullptr;
    } else {
      // Without a completion handler the end is reported to the delegate instead, with the same
      // error.
      session_->toDelegate([self, error](URLSessionDelegate& delegate) {
        delegate.didCompleteWithError(self, error);
      });
    }
  }
  // Called after the lock is released, since it takes the core's mutex; any invalidation report it
  // posts comes after this task's completion.
  session_->taskEnded(this);
}

URLSessionWebSocketTask::URLSessionWebSocketTask(std::shared_ptr<detail::SessionCore> session,
                                                 std::uint64_t identifier, URLRequest request)
    : URLSessionTask(std::move(session), identifier, std::move(request)) {}

URLSessionWebSocketTask::~URLSessionWebSocketTask() = default;

void URLSessionWebSocketTask::resume() {
  auto self = std::static_pointer_cast<URLSessionWebSocketTask>(shared_from_this());
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::suspended) return;
    state_ = State::running;
  }
  session_->taskStarted(self);
  if (auto error = unsendable(request_)) {
    ended(net::WebSocketEnding::failure(std::move(*error)));
    return;
  }
  auto destination = net::destinationOf(request_.url, /*webSocket=*/true);
  if (auto* error = std::get_if<Error>(&destination)) {
    ended(net::WebSocketEnding::failure(std::move(*error)));
    return;
  }
  // Each event captures self, so the exchange keeps the task alive until it sends `ended`.
  net::WebSocketExchange::Events events;
  events.opened = [self](HTTPURLResponse response, std::optional<std::string> protocol) {
    self->opened(std::move(response), std::move(protocol));
  };
  events.message = [self](Message message) { self->received(std::move(message)); };
  events.pong = [self] { self->pongArrived(); };
  events.ended = [self](net::WebSocketEnding ending) { self->ended(std::move(ending)); };
  auto exchange = net::WebSocketExchange::start(
      request_, std::get<net::Destination>(std::move(destination)),
      requestTimeout(session_->configuration, request_), std::move(events));

  std::lock_guard lock(mutex_);
  // cancel() or an early end can run on another thread while start() is working; such a task is
  // completed, so the new exchange is aborted and not kept.
  if (state_ == State::completed) {
    // Ended or cancelled while the exchange was being made.
    exchange->abort(urlError(kURLErrorCancelled, request_.url.absoluteString()));
    return;
  }
  exchange_ = exchange;
  // Pings asked for while no exchange was stored are handed over now, one ping() per request.
  for (; pingsBeforeStart_ > 0; --pingsBeforeStart_) exchange->ping();
  // cancel(code, reason) called while running but before the exchange was stored left the state
  // canceling; the close it asked for is sent here.
  if (state_ == State::canceling) exchange->close(closeCode_, closeReason_.value_or(Data()));
}

void URLSessionWebSocketTask::cancel() {
  std::shared_ptr<net::WebSocketExchange> exchange;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::completed) return;
    exchange = exchange_;
  }
  const auto cancelled = urlError(kURLErrorCancelled, request_.url.absoluteString());
  // The task ends as cancelled before the exchange is aborted, so the `ended` event that abort may
  // produce is ignored.
  ended(net::WebSocketEnding::failure(cancelled));
  if (exchange) exchange->abort(cancelled);
}

// Once canceling or completed, further calls do nothing. The code and reason are recorded first,
// so closeCode() and closeReason() return them even when the task ends in another way.
void URLSessionWebSocketTask::cancel(std::int64_t closeCode, std::optional<Data> reason) {
  std::shared_ptr<net::WebSocketExchange> exchange;
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::completed || state_ == State::canceling) return;
    closeCode_ = closeCode;
    closeReason_ = reason;
    if (state_ == State::running) {
      state_ = State::canceling;
      exchange = exchange_;
    }
  }
  // With an exchange the close handshake starts and the end arrives later through ended(); a
  // suspended task ends at once as cancelled; a running task without an exchange yet is closed by
  // resume().
  if (exchange) {
    exchange->close(closeCode, reason.value_or(Data()));
  } else if (state() == State::suspended) {
    ended(
        net::WebSocketEnding::failure(urlError(kURLErrorCancelled, request_.url.absoluteString())));
  }
}

// Messages and receivers are matched first in, first out: a queued message is handed over at once,
// after the end the ending error is returned, otherwise the receiver waits for the next message.
void URLSessionWebSocketTask::receive(ReceiveCompletion completion) {
  std::lock_guard lock(mutex_);
  if (!inbox_.empty()) {
    session_->post([completion = std::move(completion), message = std::move(inbox_.front())] {
      completion(message, std::nullopt);
    });
    inbox_.pop_front();
  } else if (state_ == State::completed) {
    session_->post([completion = std::move(completion), error = endedError_] {
      completion(std::nullopt, error);
    });
  } else {
    receivers_.push_back(std::move(completion));
  }
}

// Pongs are matched to handlers in the order the handlers were queued; with no exchange stored yet
// the ping is only counted for resume().
void URLSessionWebSocketTask::sendPing(PongReceiveHandler pongReceiveHandler) {
  std::lock_guard lock(mutex_);
  if (state_ == State::completed) {
    session_->post(
        [handler = std::move(pongReceiveHandler), error = endedError_] { handler(error); });
    return;
  }
  pongHandlers_.push_back(std::move(pongReceiveHandler));
  if (exchange_) {
    exchange_->ping();
  } else {
    ++pingsBeforeStart_;
  }
}

std::int64_t URLSessionWebSocketTask::closeCode() const {
  std::lock_guard lock(mutex_);
  return closeCode_;
}

std::optional<Data> URLSessionWebSocketTask::closeReason() const {
  std::lock_guard lock(mutex_);
  return closeReason_;
}

// The handshake response is kept for response(); the chosen subprotocol goes only to the delegate.
// An open that arrives after the task has ended is ignored.
void URLSessionWebSocketTask::opened(HTTPURLResponse response,
                                     std::optional<std::string> protocol) {
  auto self = std::static_pointer_cast<URLSessionWebSocketTask>(shared_from_this());
  std::lock_guard lock(mutex_);
  if (state_ == State::completed) return;
  response_ = std::move(response);
  session_->toDelegate([self, protocol = std::move(protocol)](URLSessionDelegate& delegate) {
    delegate.didOpenWithProtocol(self, protocol);
  });
}

// Messages arriving after the end are dropped; otherwise one goes to the oldest waiting receiver,
// or is queued when none waits.
void URLSessionWebSocketTask::received(Message message) {
  std::lock_guard lock(mutex_);
  if (state_ == State::completed) return;
  if (receivers_.empty()) {
    inbox_.push_back(std::move(message));
    return;
  }
  session_->post([completion = std::move(receivers_.front()), message = std::move(message)] {
    completion(message, std::nullopt);
  });
  receivers_.pop_front();
}

// A pong with no handler waiting is ignored.
void URLSessionWebSocketTask::pongArrived() {
  std::lock_guard lock(mutex_);
  if (pongHandlers_.empty()) return;
  session_->post([handler = std::move(pongHandlers_.front())] { handler(std::nullopt); });
  pongHandlers_.pop_front();
}

// Runs at most once. For a close frame from the server with code 1000, closeCode() becomes 1000,
// error() stays empty, the delegate hears didCloseWithCode then didCompleteWithError, and waiting
// receives fail with ENOTCONN.
void URLSessionWebSocketTask::ended(net::WebSocketEnding ending) {
  auto self = std::static_pointer_cast<URLSessionWebSocketTask>(shared_from_this());
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::completed) return;
    state_ = State::completed;
    if (ending.refusal) response_ = std::move(ending.refusal);
    error_ = ending.error;
    if (ending.closeFrame) {
      closeCode_ = ending.closeFrame->first;
      closeReason_.reset();
      // An empty reason is kept as no reason, so closeReason() returns nullopt rather than empty
      // data; any code and reason recorded by cancel(code, reason) are replaced by those of the
      // frame.
      if (!ending.closeFrame->second.empty()) closeReason_ = ending.closeFrame->second;
    }
    // The error handed to waiting receives and pings: a transport error as it is, our own close as
    // cancelled, the server's close as ENOTCONN, anything else, such as a refused handshake, as a
    // bad server response.
    if (ending.error) {
      endedError_ = ending.error;
    } else if (ending.closedByUs) {
      endedError_ = urlError(kURLErrorCancelled, request_.url.absoluteString());
    } else if (ending.closeFrame) {
      endedError_ = posixError(ENOTCONN);
    } else {
      endedError_ = urlError(kURLErrorBadServerResponse, request_.url.absoluteString());
    }

    // The delegate hears of the end before the waiting receives and pings fail.
    if (ending.closeFrame) {
      session_->toDelegate([self, code = closeCode_, reason = closeReason_](URLSessionDelegate& d) {
        d.didCloseWithCode(self, code, reason);
      });
    }
    session_->toDelegate([self, error = error_](URLSessionDelegate& delegate) {
      delegate.didCompleteWithError(self, error);
    });
    for (auto& receiver : receivers_) {
      session_->post(
          [receiver = std::move(receiver), error = endedError_] { receiver(std::nullopt, error); });
    }
    receivers_.clear();
    for (auto& handler : pongHandlers_) {
      session_->post([handler = std::move(handler), error = endedError_] { handler(error); });
    }
    pongHandlers_.clear();
    pingsBeforeStart_ = 0;
    // Dropping the exchange here leaves it referenced only by whatever holds it outside the task.
    exchange_.reset();
  }
  session_->taskEnded(this);
}

// MARK: - Session

std::shared_ptr<URLSession> URLSession::make(URLSessionConfiguration configuration,
                                             std::shared_ptr<URLSessionDelegate> delegate,
                                             std::optional<dispatch::Queue> delegateQueue) {
  // Without a queue from the caller each session gets a new serial queue of its own.
  auto queue = delegateQueue ? *delegateQueue
                             : dispatch::Queue::serial("com.tessary.platform.URLSession.delegate");
  return std::make_shared<URLSession>(std::make_shared<detail::SessionCore>(
      std::move(configuration), std::move(delegate), std::move(queue)));
}

URLSession::URLSession(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}

URLSession::~URLSession() = default;

const URLSessionConfiguration& URLSession::configuration() const {
  return core_->configuration;
}

dispatch::Queue URLSession::delegateQueue() const {
  return core_->queue;
}

std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
  std::lock_guard lock(core_->mutex);
  return core_->delegate;
}

std::shared_ptr<URLSessionDataTask> URLSession::dataTask(
    URLRequest request, URLSessionDataTask::Completion completion) {
  // Once invalidated the session makes no more tasks and returns nullptr.
  if (core_->isInvalidated()) return nullptr;
  return std::make_shared<URLSessionDataTask>(core_, core_->nextIdentifier++, std::move(request),
                                              std::move(completion));
}

std::shared_ptr<URLSessionWebSocketTask> URLSession::webSocketTask(URLRequest request) {
  if (core_->isInvalidated()) return nullptr;
  return std::make_shared<URLSessionWebSocketTask>(core_, core_->nextIdentifier++,
                                                   std::move(request));
}

// Running tasks go on to their end; the delegate hears of the invalidation after the last one.
void URLSession::finishTasksAndInvalidate() {
  core_->invalidate(/*cancelRunning=*/false);
}

// Each running task is cancelled at once, outside the core's lock; the invalidation report follows
// the last end.
void URLSession::invalidateAndCancel() {
  core_->invalidate(/*cancelRunning=*/true);
}

// MARK: - Testing

namespace testing {

// The extra trusted root lasts exactly as long as this object: added on construction, removed by
// its id on destruction.
AdditionalTrustedCertificate::AdditionalTrustedCertificate(std::string pem)
    : id_(net::addTrustedCertificate(std::move(pem))) {}

AdditionalTrustedCertificate::~AdditionalTrustedCertificate() {
  net::removeTrustedCertificate(id_);
}

}  // namespace testing

}  // namespace platform
