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

bool isRefusal(const platform::URLSessionTask& task) {
  const auto response = task.response();
  return response && response->statusCode >= 400 && response->statusCode <= 499;
}

// Closes that mean the gateway or the client ended the connection on purpose.
bool isFinalClose(std::int64_t code) {
  return code == 1000 || code == 1001 || code == 4001;
}

double now() {
  return platform::currentDate().secondsSince1970;
}

}  // namespace

std::shared_ptr<PulvaneWebSocketConnection> PulvaneWebSocketConnection::make(std::string baseUrl,
                                                                             std::string appId,
                                                                             std::string appKey,
                                                                             std::string token) {
  std::shared_ptr<PulvaneWebSocketConnection> connection(new PulvaneWebSocketConnection(
      std::move(baseUrl), std::move(appId), std::move(appKey), std::move(token)));
  auto configuration = platform::URLSessionConfiguration::ephemeral();
  configuration.waitsForConnectivity = true;
  configuration.shouldUseExtendedBackgroundIdleMode = true;
  configuration.timeoutIntervalForRequest = kSessionRequestTimeout;
  // The session holds the connection as its delegate until disconnect() invalidates it.
  connection->session_ = platform::URLSession::make(configuration, connection);
  return connection;
}

PulvaneWebSocketConnection::PulvaneWebSocketConnection(std::string baseUrl, std::string appId,
                                                       std::string appKey, std::string token)
    : baseUrl_(std::move(baseUrl)),
      appId_(std::move(appId)),
      appKey_(std::move(appKey)),
      token_(std::move(token)),
      stateQueue_(Queue::serial(std::string(kStateQueueLabel))) {}

PulvaneWebSocketConnection::~PulvaneWebSocketConnection() = default;

std::optional<platform::URL> PulvaneWebSocketConnection::gatewayURL(std::string_view baseUrl,
                                                                    std::string_view appId,
                                                                    std::string_view appKey,
                                                                    std::string_view token) {
  const auto base = platform::URLComponents::fromString(baseUrl);
  if (!base) return std::nullopt;
  std::string scheme = base->scheme.value_or("");
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  platform::URLComponents gateway;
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
  std::lock_guard lock(listenerMutex_);
  return listener_.lock();
}

void PulvaneWebSocketConnection::setListener(std::weak_ptr<Listener> listener) {
  std::lock_guard lock(listenerMutex_);
  listener_ = std::move(listener);
}

// MARK: - Manager's calls

void PulvaneWebSocketConnection::connect() {
  bool start = false;
  stateQueue_.sync([&] {
    if (!active_) {
      active_ = true;
      start = true;
    }
  });
  if (start) openTask();
}

void PulvaneWebSocketConnection::disconnect() {
  std::shared_ptr<Task> task;
  stateQueue_.sync([&] {
    active_ = false;
    if (pingTimer_) {
      pingTimer_->cancel();
      pingTimer_.reset();
    }
    task = std::move(task_);
    task_.reset();
  });
  if (task) task->cancel(platform::URLSessionWebSocketTask::kCloseCodeGoingAway, std::nullopt);
  // Once the cancelled task has closed, the session lets go of this connection: without this
  // every dropped connection would stay alive with its session.
  session_->finishTasksAndInvalidate();
}

bool PulvaneWebSocketConnection::isActive() const {
  return readActive();
}

void PulvaneWebSocketConnection::reconnectIfNeeded() {
  bool schedule = false;
  stateQueue_.sync([&] {
    if (active_ && !task_ && !reconnectPending_) {
      reconnectDelay_ = kInitialReconnectDelay;
      schedule = true;
    }
  });
  if (schedule) scheduleReconnect();
}

// MARK: - Tasks

void PulvaneWebSocketConnection::openTask() {
  const auto url = gatewayURL(baseUrl_, appId_, appKey_, token_);
  if (!url) return;
  platform::URLRequest request(*url);
  request.timeoutInterval = kRequestTimeout;
  request.networkServiceType = platform::NetworkServiceType::callSignaling;
  // An invalidated session (after disconnect()) makes no more tasks.
  const auto task = session_->webSocketTask(std::move(request));
  if (!task) return;
  bool installed = false;
  stateQueue_.sync([&] {
    // A reconnect that raced with disconnect() must not start a task that nobody would close.
    if (!task_ && active_) {
      task_ = task;
      installed = true;
    }
  });
  if (!installed) return;
  task->resume();
  receiveLoop(task);
  startPing(task);
}

void PulvaneWebSocketConnection::receiveLoop(const std::shared_ptr<Task>& task) {
  task->receive([weak = weak_from_this(), task](auto message, auto error) {
    const auto self = weak.lock();
    if (!self) return;
    bool current = false;
    self->stateQueue_.sync([&] { current = self->task_ && self->task_ == task; });
    if (!current) return;
    if (error) return self->handleFailure(*error, task);
    // Messages from the gateway carry nothing for the SDK.
    (void)message;
    self->receiveLoop(task);
  });
}

void PulvaneWebSocketConnection::startPing(const std::shared_ptr<Task>& task) {
  auto timer = TimerSource::make(Queue::global());
  timer->setEventHandler([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->sendPing();
  });
  timer->schedule(Time::after(kPingInterval), kPingInterval);
  stateQueue_.sync([&] {
    // A task that failed before its pinging started needs no timer.
    if (task_ != task) return;
    if (pingTimer_) pingTimer_->cancel();
    pingTimer_ = timer;
    timer->resume();
  });
}

void PulvaneWebSocketConnection::stopPinging() {
  stateQueue_.sync([&] {
    if (pingTimer_) {
      pingTimer_->cancel();
      pingTimer_.reset();
    }
  });
}

void PulvaneWebSocketConnection::sendPing() {
  std::shared_ptr<Task> task;
  stateQueue_.sync([&] { task = task_; });
  if (!task) return;
  task->sendPing([weak = weak_from_this(), task](auto error) {
    if (!error) return;
    if (const auto self = weak.lock()) self->handleFailure(*error, task);
  });
}

bool PulvaneWebSocketConnection::clearIfCurrent(const std::shared_ptr<Task>& task) {
  bool current = false;
  stateQueue_.sync([&] {
    if (task_ && task_ == task) {
      task_.reset();
      current = true;
    }
  });
  return current;
}

bool PulvaneWebSocketConnection::readActive() const {
  bool active = false;
  stateQueue_.sync([&] { active = active_; });
  return active;
}

void PulvaneWebSocketConnection::handleFailure(const platform::Error& error,
                                               const std::shared_ptr<Task>& task) {
  if (!clearIfCurrent(task)) return;
  stopPinging();
  if (!readActive()) return;
  tellListener([error](Listener& listener) { listener.gatewayDidFail(error); });
  if (isRefusal(*task)) return;
  scheduleReconnect();
}

void PulvaneWebSocketConnection::scheduleReconnect() {
  bool schedule = false;
  double wait = 0;
  stateQueue_.sync([&] {
    if (reconnectPending_) return;
    reconnectPending_ = true;
    wait = reconnectDelay_;
    reconnectDelay_ = std::min(wait * 2, kMaxReconnectDelay);
    schedule = true;
  });
  if (!schedule) return;
  Queue::global(platform::dispatch::QualityOfService::standard)
      .asyncAfter(Time::after(wait), [weak = weak_from_this()] {
        const auto self = weak.lock();
        if (!self) return;
        bool active = false;
        self->stateQueue_.sync([&] {
          self->reconnectPending_ = false;
          active = self->active_;
        });
        if (active) self->openTask();
      });
}

void PulvaneWebSocketConnection::tellListener(std::function<void(Listener&)> call) {
  Queue::main().async([weak = weak_from_this(), call = std::move(call)] {
    const auto self = weak.lock();
    if (!self) return;
    if (const auto listener = self->listener()) call(*listener);
  });
}

// MARK: - Session callbacks

void PulvaneWebSocketConnection::didOpenWithProtocol(const std::shared_ptr<Task>&,
                                                     const std::optional<std::string>&) {
  stateQueue_.sync([&] { openSinceMs_ = now(); });
  tellListener([](Listener& listener) { listener.gatewayDidOpen(); });
}

void PulvaneWebSocketConnection::didCloseWithCode(const std::shared_ptr<Task>& task,
                                                  std::int64_t closeCode,
                                                  const std::optional<platform::Data>& reason) {
  if (!clearIfCurrent(task)) return;
  stopPinging();
  std::optional<std::string> reasonText;
  if (reason && !reason->empty()) {
    std::string text(reason->begin(), reason->end());
    if (platform::text::isValidUTF8(text)) reasonText = std::move(text);
  }
  stateQueue_.sync([&] {
    if (openSinceMs_ > 0 && now() - openSinceMs_ >= kBackoffResetAfter) {
      reconnectDelay_ = kInitialReconnectDelay;
    }
    openSinceMs_ = 0;
  });
  const bool active = readActive();
  tellListener([closeCode, reasonText](Listener& listener) {
    listener.gatewayDidClose(closeCode, reasonText);
  });
  if (active && !isFinalClose(closeCode)) scheduleReconnect();
}

void PulvaneWebSocketConnection::didCompleteWithError(
    const std::shared_ptr<platform::URLSessionTask>& task,
    const std::optional<platform::Error>& error) {
  const auto webSocketTask = std::dynamic_pointer_cast<Task>(task);
  if (!webSocketTask) return;
  if (isRefusal(*webSocketTask)) {
    // The gateway refused the handshake: reported whether or not active, never retried.
    if (!clearIfCurrent(webSocketTask)) return;
    stopPinging();
    const std::int64_t status = webSocketTask->response()->statusCode;
    const platform::Error failure =
        error ? *error
              : platform::Error::withDescription(std::string(kErrorDomain), status,
                                                 "auth failed: HTTP " + std::to_string(status));
    tellListener([failure](Listener& listener) { listener.gatewayDidFail(failure); });
    return;
  }
  if (error) handleFailure(*error, webSocketTask);
}

}  // namespace pulvane
