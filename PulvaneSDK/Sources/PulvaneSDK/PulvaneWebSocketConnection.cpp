/*
 * Keeps one gateway WebSocket open for the SDK: each public call posts a member step onto the
 * serial state queue, where start() opens a task, receiveLoop() re-arms itself after every message
 * and a repeating timer sends pings. Every close or failure goes through clearIfCurrent(), so only
 * the task still held in task_ can stop pinging, reach the listener or schedule a reconnect, and
 * reports about replaced tasks are dropped. scheduleReconnect() doubles reconnectDelay_ up to its
 * cap, and the one-shot timeout calls reconnectTimeUp(), which reopens only while active. Listener
 * calls hop to the main queue and arrive only if both the connection and the listener still exist.
 */
#include "PulvaneSDK/PulvaneWebSocketConnection.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "PulvaneSDK/PulvaneNetworkingRecords.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace pulvane {

using platform::dispatch::Queue;
using platform::dispatch::Time;
using platform::dispatch::TimerSource;

namespace {

// Any 4xx answer to the handshake counts as a refusal, e.g. 401 or 404. A task with no response
// yet, or with a 5xx, does not, so those failures are retried.
bool isRefusal(const platform::URLSessionTask& task) {
  const auto response = task.response();
  return response && response->statusCode >= 400 && response->statusCode <= 499;
}

// Closes that mean the gateway or the client ended the connection on purpose.
bool isFinalClose(std::int64_t code) {
  // 1000 and 1001 are the standard normal and going-away closes. Any code outside these three
  // leads to a reconnect while active.
  return code == 1000 || code == 1001 || code == 4001;
}

double now() {
  // Wall-clock seconds with a fraction. didCloseWithCode() subtracts two of these to measure how
  // long a task stayed open.
  return platform::currentDate().secondsSince1970;
}

}  // namespace

std::shared_ptr<PulvaneWebSocketConnection> PulvaneWebSocketConnection::make(std::string baseUrl,
                                                                             std::string appId,
                                                                             std::string appKey,
                                                                             std::string token) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr must exist before
  // the session and the timeout are built, because both refer back to it.
  std::shared_ptr<PulvaneWebSocketConnection> connection(new PulvaneWebSocketConnection(
      std::move(baseUrl), std::move(appId), std::move(appKey), std::move(token)));
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.waitsForConnectivity = true;
  configuration.shouldUseExtendedBackgroundIdleMode = true;
  configuration.timeoutIntervalForRequest = kSessionRequestTimeout;
  // The session holds the connection as its delegate until disconnect() invalidates it, and
  // calls it on the state queue, so that its calls need no hand-over.
  connection->session_ =
      platform::URLSession::make(configuration, connection, connection->stateQueue_);
  // The callback holds the connection weakly, so a pending reconnect neither keeps it alive nor
  // runs on a freed one.
  connection->reconnectTimeout_ = std::make_unique<platform::dispatch::Timeout>(
      connection->stateQueue_, [weak = std::weak_ptr(connection)] {
        if (const auto self = weak.lock()) self->reconnectTimeUp();
      });
  return connection;
}

PulvaneWebSocketConnection::PulvaneWebSocketConnection(std::string baseUrl, std::string appId,
                                                       std::string appKey, std::string token)
    : baseUrl_(std::move(baseUrl)),
      appId_(std::move(appId)),
      appKey_(std::move(appKey)),
      token_(std::move(token)),
      stateQueue_(Queue::serial(std::string(kStateQueueLabel))) {}

PulvaneWebSocketConnection::~PulvaneWebSocketConnection() {
  // Stops further ping firings. The timer's handler holds only a weak reference, so a firing would
  // do nothing anyway.
  if (pingTimer_) pingTimer_->cancel();
}

std::optional<platform::URL> PulvaneWebSocketConnection::gatewayURL(std::string_view baseUrl,
                                                                    std::string_view appId,
                                                                    std::string_view appKey,
                                                                    std::string_view token) {
  const auto base = platform::URLComponents::fromString(baseUrl);
  if (!base) return std::nullopt;
  // A missing scheme becomes empty and falls through to "ws".
  std::string scheme = base->scheme.value_or("");
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  platform::URLComponents gateway;
  // Example: "HTTPS" is lowercased to "https" and gives "wss". "http", any other scheme or none
  // gives "ws".
  gateway.scheme = scheme == "https" ? "wss" : "ws";
  gateway.host = base->host;
  gateway.port = base->port;
  gateway.path = "/ws";
  gateway.queryItems = std::vector<platform::URLQueryItem>{{"appid", std::string(appId)},
                                                           {"appkey", std::string(appKey)},
                                                           {"token", std::string(token)}};
  return gateway.url();
}

std::shared_ptr<PulvaneWebSocketConnection::Listener> PulvaneWebSocketConnection::listener() const {
  // Guarded by a mutex rather than the state queue, because setListener() and the main-queue
  // delivery in tellListener() run off the state queue.
  std::lock_guard lock(listenerMutex_);
  return listener_.lock();
}

void PulvaneWebSocketConnection::setListener(std::weak_ptr<Listener> listener) {
  std::lock_guard lock(listenerMutex_);
  listener_ = std::move(listener);
}

// MARK: - Manager's calls

void PulvaneWebSocketConnection::post(void (PulvaneWebSocketConnection::*step)()) {
  // Capturing shared_from_this() keeps the connection alive until the step has run, so a
  // disconnect() still runs stop() even if the caller drops its last reference right after. This
  // needs the connection to be owned by a shared_ptr, which make() ensures.
  stateQueue_.async([self = shared_from_this(), step] { ((*self).*step)(); });
}

void PulvaneWebSocketConnection::connect() {
  post(&PulvaneWebSocketConnection::start);
}

void PulvaneWebSocketConnection::disconnect() {
  post(&PulvaneWebSocketConnection::stop);
}

void PulvaneWebSocketConnection::reconnectIfNeeded() {
  post(&PulvaneWebSocketConnection::reviveIfStalled);
}

bool PulvaneWebSocketConnection::isActive() const {
  bool active = false;
  // Blocks the caller until the queue reaches this block, so every step posted earlier has already
  // run.
  stateQueue_.sync([&] { active = active_; });
  return active;
}

std::optional<PulvaneWebSocketConnection::ScheduledReconnect>
PulvaneWebSocketConnection::scheduledReconnect() const {
  std::optional<ScheduledReconnect> scheduled;
  stateQueue_.sync([&] {
    // pendingReconnect_ keeps its last value after the reconnect fires; only the flag tells
    // whether one is still pending.
    if (reconnectPending_) scheduled = pendingReconnect_;
  });
  return scheduled;
}

// MARK: - Steps on the state queue

void PulvaneWebSocketConnection::start() {
  stateQueue_.assertCurrent();
  // A second connect() while active returns here, so no second task is opened.
  if (active_) return;
  active_ = true;
  openTask();
}

void PulvaneWebSocketConnection::stop() {
  stateQueue_.assertCurrent();
  active_ = false;
  stopPinging();
  // Moved out before cancelling, so task_ is already empty when the session reports the close.
  // didCloseWithCode() and didCompleteWithError() then find the task not current and do nothing.
  const auto task = std::move(task_);
  task_.reset();
  if (task) task->cancel(platform::URLSessionWebSocketTask::kCloseCodeGoingAway, std::nullopt);
  // Once the cancelled task has closed, the session lets go of this connection: without this
  // every dropped connection would stay alive with its session.
  session_->finishTasksAndInvalidate();
}

void PulvaneWebSocketConnection::reviveIfStalled() {
  stateQueue_.assertCurrent();
  // Only a connection that is active, has no task and has nothing pending gets revived. The delay
  // restarts at 1 second, so the first attempt comes quickly even after a long back-off.
  if (!active_ || task_ || reconnectPending_) return;
  reconnectDelay_ = kInitialReconnectDelay;
  scheduleReconnect();
}

void PulvaneWebSocketConnection::openTask() {
  stateQueue_.assertCurrent();
  // A reconnect that finds a task current (or the connection inactive) opens nothing.
  if (task_ || !active_) return;
  // Rebuilt on every attempt from the stored strings. A base URL that does not parse leaves the
  // connection active with no task and no reconnect pending; reconnectIfNeeded() would then
  // schedule another try.
  const auto url = gatewayURL(baseUrl_, appId_, appKey_, token_);
  if (!url) return;
  platform::URLRequest request(*url);
  request.timeoutInterval = kRequestTimeout;
  request.networkServiceType = platform::NetworkServiceType::callSignaling;
  // An invalidated session (after disconnect()) makes no more tasks.
  const auto task = session_->webSocketTask(std::move(request));
  if (!task) return;
  // Set before resume(), so any callback for this task finds it current.
  task_ = task;
  task->resume();
  // Each new task gets its own receive chain and a fresh ping timer; startPing() first stops the
  // previous timer.
  receiveLoop(task);
  startPing();
}

void PulvaneWebSocketConnection::receiveLoop(const std::shared_ptr<Task>& task) {
  stateQueue_.assertCurrent();
  // The callback holds the task strongly and the connection weakly. Once the task is replaced or
  // cleared by stop(), the chain ends without touching state.
  task->receive([weak = weak_from_this(), task](auto message, auto error) {
    const auto self = weak.lock();
    if (!self) return;
    self->stateQueue_.assertCurrent();
    if (self->task_ != task) return;
    // A receive error goes the same way as every other failure: the current task is cleared and,
    // while active and not refused, a reconnect is scheduled.
    if (error) return self->handleFailure(*error, task);
    // Messages from the gateway carry nothing for the SDK.
    (void)message;
    // Re-arms for the next message, since each receive() delivers one.
    self->receiveLoop(task);
  });
}

void PulvaneWebSocketConnection::startPing() {
  stateQueue_.assertCurrent();
  stopPinging();
  pingTimer_ = TimerSource::make(stateQueue_);
  pingTimer_->setEventHandler([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->sendPing();
  });
  // First ping after 30 seconds, then one every 30 seconds.
  pingTimer_->schedule(Time::after(kPingInterval), kPingInterval);
  pingTimer_->resume();
}

void PulvaneWebSocketConnection::stopPinging() {
  stateQueue_.assertCurrent();
  if (!pingTimer_) return;
  pingTimer_->cancel();
  pingTimer_.reset();
}

void PulvaneWebSocketConnection::sendPing() {
  stateQueue_.assertCurrent();
  // The timer can fire after the task has been cleared; with no task, nothing is sent.
  if (!task_) return;
  // Captures the task that is current at send time, so a failed pong for an old task cannot clear
  // a newer one.
  task_->sendPing([weak = weak_from_this(), task = task_](auto error) {
    if (!error) return;
    if (const auto self = weak.lock()) self->handleFailure(*error, task);
  });
}

bool PulvaneWebSocketConnection::clearIfCurrent(const std::shared_ptr<Task>& task) {
  stateQueue_.assertCurrent();
  // The receive error, the ping error and the completion callback may all report the same task.
  // Only the first of them gets past this check.
  if (!task_ || task_ != task) return false;
  task_.reset();
  return true;
}

void PulvaneWebSocketConnection::handleFailure(const platform::Error& error,
                                               const std::shared_ptr<Task>& task) {
  stateQueue_.assertCurrent();
  // Stale or repeated reports stop here.
  if (!clearIfCurrent(task)) return;
  stopPinging();
  // After disconnect(), a failure is neither reported nor retried.
  if (!active_) return;
  tellListener([error](Listener& listener) { listener.gatewayDidFail(error); });
  // A refused handshake is reported but never retried.
  if (isRefusal(*task)) return;
  scheduleReconnect();
}

void PulvaneWebSocketConnection::scheduleReconnect() {
  stateQueue_.assertCurrent();
  // At most one reconnect is pending. A second request keeps the earlier deadline and does not
  // advance the back-off.
  if (reconnectPending_) return;
  const double wait = reconnectDelay_;
  // Starting from 1, the waits are 1, 2, 4 and 8. The next doubling, 16, is capped to 15, and
  // every wait after that stays 15. The next delay is stored before this wait begins.
  reconnectDelay_ = std::min(wait * 2, kMaxReconnectDelay);
  reconnectPending_ = true;
  reconnectTimeout_->restart(wait);
  // Records the wait and the deadline for scheduledReconnect(). If the timeout reports no
  // deadline, an empty Time is stored.
  pendingReconnect_ = ScheduledReconnect{wait, reconnectTimeout_->deadline().value_or(Time{})};
}

void PulvaneWebSocketConnection::reconnectTimeUp() {
  stateQueue_.assertCurrent();
  // Cleared before openTask(), so a later failure of the new task can schedule the next attempt.
  reconnectPending_ = false;
  if (active_) openTask();
}

void PulvaneWebSocketConnection::tellListener(std::function<void(Listener&)> call) {
  stateQueue_.assertCurrent();
  // The serial queue posts to the main queue in order, so the listener sees events in the order
  // they happened. The weak capture drops the delivery if the connection has been freed.
  Queue::main().async([weak = weak_from_this(), call = std::move(call)] {
    const auto self = weak.lock();
    if (!self) return;
    if (const auto listener = self->listener()) call(*listener);
  });
}

// MARK: - Session callbacks

void PulvaneWebSocketConnection::didOpenWithProtocol(const std::shared_ptr<Task>&,
                                                     const std::optional<std::string>&) {
  stateQueue_.assertCurrent();
  // The open time feeds the back-off reset in didCloseWithCode().
  openSinceMs_ = now();
  tellListener([](Listener& listener) { listener.gatewayDidOpen(); });
}

void PulvaneWebSocketConnection::didCloseWithCode(const std::shared_ptr<Task>& task,
                                                  std::int64_t closeCode,
                                                  const std::optional<platform::Data>& reason) {
  stateQueue_.assertCurrent();
  if (!clearIfCurrent(task)) return;
  stopPinging();
  std::optional<std::string> reasonText;
  // An empty reason, or one that is not valid UTF-8, reaches the listener as nothing.
  if (reason && !reason->empty()) {
    std::string text(reason->begin(), reason->end());
    if (platform::text::isValidUTF8(text)) reasonText = std::move(text);
  }
  // Example: opened at 100.0 and closed at 135.0 gives 35 ≥ 30, so the next reconnect waits 1
  // second again. A close at 120.0 keeps the grown delay. A value of 0 means no open was recorded.
  if (openSinceMs_ > 0 && now() - openSinceMs_ >= kBackoffResetAfter) {
    reconnectDelay_ = kInitialReconnectDelay;
  }
  openSinceMs_ = 0;
  tellListener([closeCode, reasonText](Listener& listener) {
    listener.gatewayDidClose(closeCode, reasonText);
  });
  // The listener hears every close of the current task, even after disconnect(). Only a non-final
  // close while active leads to a reconnect.
  if (active_ && !isFinalClose(closeCode)) scheduleReconnect();
}

void PulvaneWebSocketConnection::didCompleteWithError(
    const std::shared_ptr<platform::URLSessionTask>& task,
    const std::optional<platform::Error>& error) {
  stateQueue_.assertCurrent();
  // Only WebSocket tasks are handled; the session's other task kinds are ignored.
  const auto webSocketTask = std::dynamic_pointer_cast<Task>(task);
  if (!webSocketTask) return;
  // Checked before the error, because a refused handshake may complete with or without an error of
  // its own.
  if (isRefusal(*webSocketTask)) {
    // The gateway refused the handshake: reported whether or not active, never retried.
    if (!clearIfCurrent(webSocketTask)) return;
    stopPinging();
    // Not null here, since isRefusal() has just found a response.
    const std::int64_t status = webSocketTask->response()->statusCode;
    // The session's own error is passed on when there is one. Otherwise a kErrorDomain error
    // carries the HTTP status as its code, e.g. 403 gives "auth failed: HTTP 403".
    const platform::Error failure =
        error ? *error
              : platform::Error::withDescription(std::string(kErrorDomain), status,
                                                 "auth failed: HTTP " + std::to_string(status));
    tellListener([failure](Listener& listener) { listener.gatewayDidFail(failure); });
    return;
  }
  // A completion without an error and without a refusal does nothing here.
  if (error) handleFailure(*error, webSocketTask);
}

}  // namespace pulvane
