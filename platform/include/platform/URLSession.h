// URL loading in the shape of the platform's URL sessions: data tasks (one HTTP/1.1 request and
// its response) and web-socket tasks, over plain TCP or TLS. TLS verifies the server's certificate
// against the system's trust store and the name or address in the URL.
//
// All socket I/O runs on the platform's networking thread. Every completion, handler and delegate
// call of a session runs on the session's delegate queue, one at a time in the order the events
// happened. A data task's time-outs run on the platform clock, so that a test's manual clock
// drives them (real time otherwise); a web-socket task's time-outs run on real time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Dispatch.h"
#include "platform/Error.h"
#include "platform/URL.h"
#include "platform/Value.h"

namespace platform {

// Codes of kURLErrorDomain.
inline constexpr std::int64_t kURLErrorUnknown = -1;
inline constexpr std::int64_t kURLErrorCancelled = -999;
inline constexpr std::int64_t kURLErrorBadURL = -1000;
inline constexpr std::int64_t kURLErrorTimedOut = -1001;
inline constexpr std::int64_t kURLErrorUnsupportedURL = -1002;
inline constexpr std::int64_t kURLErrorCannotFindHost = -1003;
inline constexpr std::int64_t kURLErrorCannotConnectToHost = -1004;
inline constexpr std::int64_t kURLErrorNetworkConnectionLost = -1005;
inline constexpr std::int64_t kURLErrorBadServerResponse = -1011;
inline constexpr std::int64_t kURLErrorCannotParseResponse = -1017;
inline constexpr std::int64_t kURLErrorSecureConnectionFailed = -1200;
inline constexpr std::int64_t kURLErrorServerCertificateUntrusted = -1202;

// User-info key of the URL that a URL-loading error concerns.
inline constexpr std::string_view kURLErrorFailingURLStringKey = "NSErrorFailingURLStringKey";

// A kURLErrorDomain error with the platform's description of the code and, when given, the URL.
Error urlError(std::int64_t code, std::optional<std::string> failingURL = std::nullopt);

// Header fields in the order they were set. Names compare without regard to case.
class HTTPHeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  // Replaces the value of a field of the same name in place, else appends.
  void set(std::string_view name, std::string_view value);
  std::optional<std::string> value(std::string_view name) const;
  const std::vector<Field>& fields() const { return fields_; }
  // False when a name or value holds CR, LF or NUL: such a field would add header lines of its
  // own or split the request, so tasks refuse to send it.
  bool areSendable() const;

 private:
  std::vector<Field> fields_;
};

enum class NetworkServiceType : int {
  defaultType = 0,
  callSignaling = 11,
};

struct URLRequest {
  explicit URLRequest(URL requestURL) : url(std::move(requestURL)) {}

  void setValue(std::string_view value, std::string_view field) { headers.set(field, value); }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const {
    return headers.value(field);
  }

  URL url;
  std::string httpMethod = "GET";
  HTTPHeaderFields headers;
  std::optional<Data> httpBody;
  // Seconds without progress before the request times out.
  double timeoutInterval = 60;
  // Accepted for the platform's sake; it changes nothing here.
  NetworkServiceType networkServiceType = NetworkServiceType::defaultType;
};

struct HTTPURLResponse {
  URL url;
  std::int64_t statusCode = 0;
  HTTPHeaderFields headers;
};

struct URLSessionConfiguration {
  static URLSessionConfiguration defaultConfiguration() { return {}; }
  // Nothing is stored here either way, so it matches the default configuration.
  static URLSessionConfiguration ephemeral() { return {}; }

  // Seconds without progress before a request times out; a request's own time-out interval
  // counts when it is shorter. For a web-socket task it bounds connecting and the handshake.
  double timeoutIntervalForRequest = 60;
  // Seconds a data task may take in all.
  double timeoutIntervalForResource = 604800;
  // Accepted for the platform's sake: there is no notion of a missing network path here, so a
  // connection that cannot be made fails at once either way.
  bool waitsForConnectivity = false;
  bool shouldUseExtendedBackgroundIdleMode = false;
};

class URLSession;
class URLSessionTask;
class URLSessionWebSocketTask;

namespace detail {
struct SessionCore;
}
namespace net {
class HTTPExchange;
class WebSocketExchange;
struct WebSocketEnding;
}  // namespace net

// Receives a session's task events on the session's delegate queue. A session holds its delegate
// until the session has been invalidated and has said so in didBecomeInvalidWithError().
class URLSessionDelegate {
 public:
  virtual ~URLSessionDelegate() = default;

  // The session was invalidated and all its tasks have ended; it lets go of its delegate now.
  virtual void didBecomeInvalidWithError(const std::optional<Error>& /*error*/) {}
  // A task without a completion handler ended: with an error, or without one once its exchange
  // is over (a web-socket handshake that the server refused also ends without an error; the
  // task's response says why).
  virtual void didCompleteWithError(const std::shared_ptr<URLSessionTask>& /*task*/,
                                    const std::optional<Error>& /*error*/) {}
  // The web-socket handshake succeeded.
  virtual void didOpenWithProtocol(const std::shared_ptr<URLSessionWebSocketTask>& /*task*/,
                                   const std::optional<std::string>& /*protocol*/) {}
  // The task's close handshake ended: the peer closed with this code and reason, or the task
  // was cancelled with them.
  virtual void didCloseWithCode(const std::shared_ptr<URLSessionWebSocketTask>& /*task*/,
                                std::int64_t /*closeCode*/, const std::optional<Data>& /*reason*/) {
  }
};

class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
 public:
  enum class State { running, suspended, canceling, completed };

  virtual ~URLSessionTask();
  URLSessionTask(const URLSessionTask&) = delete;
  URLSessionTask& operator=(const URLSessionTask&) = delete;

  std::uint64_t taskIdentifier() const { return identifier_; }
  const URLRequest& originalRequest() const { return request_; }
  State state() const;
  // The response once it has arrived (for a web-socket task: the handshake's).
  std::optional<HTTPURLResponse> response() const;
  // Why the task ended, once it has ended with an error.
  std::optional<Error> error() const;

  // Starts a new task; later calls do nothing.
  virtual void resume() = 0;
  // Stops the task; it ends with kURLErrorCancelled unless it has ended already.
  virtual void cancel() = 0;

 protected:
  URLSessionTask(std::shared_ptr<detail::SessionCore> session, std::uint64_t identifier,
                 URLRequest request);

  const std::shared_ptr<detail::SessionCore> session_;
  const std::uint64_t identifier_;
  const URLRequest request_;

  // Guards the task's own state in derived classes too.
  mutable std::mutex mutex_;
  State state_ = State::suspended;
  std::optional<HTTPURLResponse> response_;
  std::optional<Error> error_;
};

class URLSessionDataTask final : public URLSessionTask {
 public:
  // (body, response, error): the body and the response on success (an empty body is present);
  // the error, and the response when one had arrived, on failure.
  using Completion =
      std::function<void(std::optional<Data> data, std::optional<HTTPURLResponse> response,
                         std::optional<Error> error)>;

  URLSessionDataTask(std::shared_ptr<detail::SessionCore> session, std::uint64_t identifier,
                     URLRequest request, Completion completion);
  ~URLSessionDataTask() override;

  void resume() override;
  void cancel() override;

 private:
  void finish(std::optional<Data> data, std::optional<HTTPURLResponse> response,
              std::optional<Error> error);

  Completion completion_;
  std::shared_ptr<net::HTTPExchange> exchange_;
};

class URLSessionWebSocketTask final : public URLSessionTask {
 public:
  struct Message {
    enum class Kind { string, data };
    Kind kind = Kind::string;
    std::string string;  // for Kind::string
    Data data;           // for Kind::data
    static Message text(std::string text) { return {Kind::string, std::move(text), {}}; }
    static Message binary(Data bytes) { return {Kind::data, {}, std::move(bytes)}; }
    friend bool operator==(const Message&, const Message&) = default;
  };
  using ReceiveCompletion =
      std::function<void(std::optional<Message> message, std::optional<Error> error)>;
  using PongReceiveHandler = std::function<void(std::optional<Error> error)>;

  // The close code of a task that has not been closed.
  static constexpr std::int64_t kCloseCodeInvalid = 0;
  static constexpr std::int64_t kCloseCodeNormalClosure = 1000;
  static constexpr std::int64_t kCloseCodeGoingAway = 1001;

  URLSessionWebSocketTask(std::shared_ptr<detail::SessionCore> session, std::uint64_t identifier,
                          URLRequest request);
  ~URLSessionWebSocketTask() override;

  void resume() override;
  // Ends the task at once, without a close handshake.
  void cancel() override;
  // Sends a close frame with this code and reason and ends the task when the peer has answered
  // (or the close handshake timed out).
  void cancel(std::int64_t closeCode, std::optional<Data> reason);

  // The next message, in arrival order. Messages that arrive before anyone asks wait for the
  // next call. Once the task has ended and no message waits, the completion gets an error.
  void receive(ReceiveCompletion completion);
  // Sends a ping; the handler runs when its pong arrives, or with an error when the task ends
  // first. There is no pong time-out.
  void sendPing(PongReceiveHandler pongReceiveHandler);

  // The code and reason of the close handshake, once there was one.
  std::int64_t closeCode() const;
  std::optional<Data> closeReason() const;

 private:
  void opened(HTTPURLResponse response, std::optional<std::string> protocol);
  void received(Message message);
  void pongArrived();
  void ended(net::WebSocketEnding ending);

  std::int64_t closeCode_ = kCloseCodeInvalid;
  std::optional<Data> closeReason_;
  std::deque<Message> inbox_;
  std::deque<ReceiveCompletion> receivers_;
  std::deque<PongReceiveHandler> pongHandlers_;
  int pingsBeforeStart_ = 0;
  // What receives and pings fail with once the task has ended.
  std::optional<Error> endedError_;
  std::shared_ptr<net::WebSocketExchange> exchange_;
};

class URLSession {
 public:
  // The session holds `delegate` until it has been invalidated. Without a delegate queue the
  // session makes a serial queue of its own.
  static std::shared_ptr<URLSession> make(
      URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate = nullptr,
      std::optional<dispatch::Queue> delegateQueue = std::nullopt);

  explicit URLSession(std::shared_ptr<detail::SessionCore> core);
  ~URLSession();
  URLSession(const URLSession&) = delete;
  URLSession& operator=(const URLSession&) = delete;

  const URLSessionConfiguration& configuration() const;
  dispatch::Queue delegateQueue() const;
  // Empty once the session has let go of it.
  std::shared_ptr<URLSessionDelegate> delegate() const;

  // New suspended tasks; nothing once the session has been invalidated.
  std::shared_ptr<URLSessionDataTask> dataTask(URLRequest request,
                                               URLSessionDataTask::Completion completion);
  std::shared_ptr<URLSessionWebSocketTask> webSocketTask(URLRequest request);

  // No new tasks; tasks already made run to their end, then the delegate hears
  // didBecomeInvalidWithError() and is let go.
  void finishTasksAndInvalidate();
  // The same, cancelling the running tasks first.
  void invalidateAndCancel();

 private:
  std::shared_ptr<detail::SessionCore> core_;
};

namespace testing {
// While an instance exists, TLS connections made by URL sessions also trust this certificate
// (PEM text) as a root, besides the system's trust store: tests serve TLS with a certificate of
// their own.
class AdditionalTrustedCertificate {
 public:
  explicit AdditionalTrustedCertificate(std::string pem);
  ~AdditionalTrustedCertificate();
  AdditionalTrustedCertificate(const AdditionalTrustedCertificate&) = delete;
  AdditionalTrustedCertificate& operator=(const AdditionalTrustedCertificate&) = delete;

 private:
  std::uint64_t id_;
};
}  // namespace testing

}  // namespace platform
