// The gateway connection: one WebSocket to the push service's gateway, kept open while active,
// pinged every 30 seconds and reopened after failures with a back-off of 1, 2, 4, 8, 15, 15...
// seconds. It sends nothing but pings and discards whatever the gateway sends. Open, close and
// failure reach the listener on the main queue, in the order they happened.
//
// All state lives on one serial queue, which is also the session's delegate queue: the session's
// calls, the receive and pong results, the ping timer and the reconnect run there, and every
// public operation only posts its work there. Only the queries (isActive(),
// scheduledReconnect()) wait for the queue, so they see every operation called before them.
// Times are on the platform clock.
//
// A connection is used once: create it, set the listener, connect(); later disconnect() and drop
// it. disconnect() also lets the session go, so that a dropped connection is freed once its last
// task has closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/URL.h"
#include "platform/URLSession.h"

namespace pulvane {

class PulvaneWebSocketConnection : public platform::URLSessionDelegate,
                                   public std::enable_shared_from_this<PulvaneWebSocketConnection> {
 public:
  // Told on the main queue; nothing is delivered once the connection or the listener is gone.
  class Listener {
   public:
    virtual ~Listener() = default;
    // The handshake of a task completed.
    virtual void gatewayDidOpen() = 0;
    // The current task was closed with this code and, when it was UTF-8 text, this reason.
    virtual void gatewayDidClose(std::int64_t code, const std::optional<std::string>& reason) = 0;
    // The current task failed.
    virtual void gatewayDidFail(const platform::Error& error) = 0;
  };

  static constexpr std::string_view kStateQueueLabel = "com.pulvane.sdk.websocket.state";
  // Domain of the error that reports a refused handshake without an error of its own.
  static constexpr std::string_view kErrorDomain = "PulvaneWS";
  static constexpr double kPingInterval = 30;
  static constexpr double kInitialReconnectDelay = 1;
  static constexpr double kMaxReconnectDelay = 15;
  // A close after this long open starts the back-off again.
  static constexpr double kBackoffResetAfter = 30;
  static constexpr double kRequestTimeout = 60;
  static constexpr double kSessionRequestTimeout = 300;

  // Creates the connection and its session; opens nothing.
  static std::shared_ptr<PulvaneWebSocketConnection> make(std::string baseUrl, std::string appId,
                                                          std::string appKey, std::string token);
  ~PulvaneWebSocketConnection() override;

  // "wss" for a base URL of scheme "https" (any case), else "ws"; the base URL's host and port;
  // the path "/ws"; the query items "appid", "appkey" and "token". Nothing else of the base URL
  // is kept. Nothing when the base URL does not parse or no URL can be formed.
  static std::optional<platform::URL> gatewayURL(std::string_view baseUrl, std::string_view appId,
                                                 std::string_view appKey, std::string_view token);

  std::shared_ptr<Listener> listener() const;
  // Held weakly.
  void setListener(std::weak_ptr<Listener> listener);

  // Marks the connection active and opens a task, unless it is active already.
  void connect();
  // Marks it inactive, stops pinging, cancels the current task with code 1001 and lets the
  // session go. A pending reconnect still fires and opens nothing.
  void disconnect();
  // While active without a task or a pending reconnect: reconnects after 1 second.
  void reconnectIfNeeded();

  // Waits for the state queue; not to be called on it.
  bool isActive() const;

  // The reconnect that waits for its moment: how long it waits in all and when it fires.
  struct ScheduledReconnect {
    double wait = 0;
    platform::dispatch::Time deadline;
  };
  // Nothing when no reconnect is pending. Like isActive(), it waits for the state queue: tests
  // ask it rather than wait to see whether a task opens.
  std::optional<ScheduledReconnect> scheduledReconnect() const;
  bool isReconnectScheduled() const { return scheduledReconnect().has_value(); }

  // The session's calls, on the state queue.
  void didOpenWithProtocol(const std::shared_ptr<platform::URLSessionWebSocketTask>& task,
                           const std::optional<std::string>& protocol) override;
  void didCloseWithCode(const std::shared_ptr<platform::URLSessionWebSocketTask>& task,
                        std::int64_t closeCode,
                        const std::optional<platform::Data>& reason) override;
  void didCompleteWithError(const std::shared_ptr<platform::URLSessionTask>& task,
                            const std::optional<platform::Error>& error) override;

 private:
  using Task = platform::URLSessionWebSocketTask;

  PulvaneWebSocketConnection(std::string baseUrl, std::string appId, std::string appKey,
                             std::string token);

  // Runs `step` on the state queue; the connection stays alive until it has run.
  void post(void (PulvaneWebSocketConnection::*step)());

  // Each of these runs on the state queue.
  void start();
  void stop();
  void reviveIfStalled();
  void openTask();
  void receiveLoop(const std::shared_ptr<Task>& task);
  void startPing();
  void stopPinging();
  void sendPing();
  void handleFailure(const platform::Error& error, const std::shared_ptr<Task>& task);
  void scheduleReconnect();
  void reconnectTimeUp();
  // Clears the current task when it is `task`; false when `task` is not the current one.
  bool clearIfCurrent(const std::shared_ptr<Task>& task);
  void tellListener(std::function<void(Listener&)> call);

  const std::string baseUrl_;
  const std::string appId_;
  const std::string appKey_;
  const std::string token_;

  mutable std::mutex listenerMutex_;
  std::weak_ptr<Listener> listener_;

  // Set once by make(); its delegate queue is the state queue.
  std::shared_ptr<platform::URLSession> session_;
  // Only on the state queue, like everything below.
  std::shared_ptr<platform::dispatch::TimerSource> pingTimer_;
  const platform::dispatch::Queue stateQueue_;

  bool active_ = false;
  std::shared_ptr<Task> task_;
  double reconnectDelay_ = kInitialReconnectDelay;
  // A pending reconnect stays scheduled across disconnect() and then opens nothing.
  bool reconnectPending_ = false;
  ScheduledReconnect pendingReconnect_;
  // Set once by make(); fires reconnectTimeUp() on the state queue.
  std::unique_ptr<platform::dispatch::Timeout> reconnectTimeout_;
  // Seconds since 1970 of the last open; 0 when none is recorded.
  double openSinceMs_ = 0;
};

}  // namespace pulvane
