// The socket side of URL sessions: one HTTP exchange or one web-socket exchange per task, each on
// a connection of its own, all on the networking thread. The session side (URLSession.cpp) turns
// their events into completions and delegate calls. Private to platform/src; no Beast here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/URLSession.h"

namespace platform::net {

// Where a request goes.
struct Destination {
  bool secure = false;
  std::string host;  // a name or a numeric address, without brackets
  std::uint16_t port = 0;
  std::string target;     // path and query, "/ws?appid=1"
  std::string hostField;  // the Host header, "[::1]:8080"
  std::string url;        // for errors
};

// The destination of a request URL with the schemes of its kind ("http" and "https"; for web
// sockets also "ws" and "wss"), or the URL-loading error that the URL earns.
std::variant<Destination, Error> destinationOf(const URL& url, bool webSocket);

struct HTTPOutcome {
  std::optional<Data> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;
};

class HTTPExchange {
 public:
  using Done = std::function<void(HTTPOutcome)>;
  virtual ~HTTPExchange() = default;

  // Sends the request and reads the response; `done` runs once, on the networking thread.
  // `idleTimeout` bounds every wait for progress, `totalTimeout` the whole exchange.
  static std::shared_ptr<HTTPExchange> start(const URLRequest& request, Destination destination,
                                             double idleTimeout, double totalTimeout, Done done);
  // Any thread: ends the exchange with kURLErrorCancelled unless it is over.
  virtual void cancel() = 0;
};

// How a web-socket exchange ended. At most one of `error`, `refusal` and `closeFrame` is set
// unless the close was ours, when `closeFrame` holds our code and reason.
struct WebSocketEnding {
  // A failure of the transport, a time-out or a cancellation.
  std::optional<Error> error;
  // The server answered the handshake without switching protocols.
  std::optional<HTTPURLResponse> refusal;
  // The close handshake ended with this code and reason.
  std::optional<std::pair<std::int64_t, Data>> closeFrame;
  bool closedByUs = false;

  static WebSocketEnding failure(Error error) {
    WebSocketEnding ending;
    ending.error = std::move(error);
    return ending;
  }
  static WebSocketEnding refused(HTTPURLResponse response) {
    WebSocketEnding ending;
    ending.refusal = std::move(response);
    return ending;
  }
  static WebSocketEnding closed(std::int64_t code, Data reason, bool byUs) {
    WebSocketEnding ending;
    ending.closeFrame = std::make_pair(code, std::move(reason));
    ending.closedByUs = byUs;
    return ending;
  }
};

class WebSocketExchange {
 public:
  // Called on the networking thread in the order of events; `ended` last and once.
  struct Events {
    std::function<void(HTTPURLResponse response, std::optional<std::string> protocol)> opened;
    std::function<void(URLSessionWebSocketTask::Message message)> message;
    std::function<void()> pong;
    std::function<void(WebSocketEnding ending)> ended;
  };
  virtual ~WebSocketExchange() = default;

  // `handshakeTimeout` bounds connecting and the opening handshake, and the close handshake.
  static std::shared_ptr<WebSocketExchange> start(const URLRequest& request,
                                                  Destination destination, double handshakeTimeout,
                                                  Events events);
  // Any thread. Pings asked for before the handshake go out once it has succeeded.
  virtual void ping() = 0;
  // Any thread: starts the close handshake (before the opening handshake has finished: ends the
  // exchange as cancelled).
  virtual void close(std::int64_t code, Data reason) = 0;
  // Any thread: ends the exchange at once with `error`.
  virtual void abort(Error error) = 0;
};

// The extra roots trusted by TLS connections, for tests.
std::uint64_t addTrustedCertificate(std::string pem);
void removeTrustedCertificate(std::uint64_t id);

}  // namespace platform::net
