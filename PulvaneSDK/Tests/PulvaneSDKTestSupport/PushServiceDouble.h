// A stand-in for the push service in tests: an HTTP/1.1 server on 127.0.0.1 at a free port, with
// REST endpoints that give scripted answers and a gateway WebSocket endpoint ("/ws") whose
// behaviour the test steers. It records what it receives, so that tests can look at the wire.
//
// The double runs on a thread of its own, as a remote server would; every method may be called
// from any thread. Commands to gateway connections are carried out on that thread shortly after
// the call; tests wait for their effect on the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pulvane::testing {

namespace detail {
struct PushServiceState;
}

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path and query, as sent
  std::string path;                                          // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first field of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// One answer of a REST endpoint.
struct ScriptedAnswer {
  int status = 200;
  std::string body;
  // Real seconds before the answer goes out.
  double delaySeconds = 0;
  // Closes the connection instead of answering.
  bool dropConnection = false;
  // Never answers: the connection stays open until the client closes it.
  bool held = false;

  static ScriptedAnswer json(int status, std::string body) {
    return ScriptedAnswer{status, std::move(body), 0, false, false};
  }
  static ScriptedAnswer dropped() { return ScriptedAnswer{0, {}, 0, true, false}; }
  static ScriptedAnswer heldOpen() { return ScriptedAnswer{0, {}, 0, false, true}; }
};

class PushServiceDouble {
 public:
  // The one application that a double started with credentials knows.
  struct Application {
    std::string id;
    std::string key;
  };

  struct Options {
    bool tls = false;  // serve HTTPS and WSS with the test certificate
    // With TLS: serve a certificate of an authority that nobody trusts instead.
    bool untrustedCertificate = false;
    // The port on 127.0.0.1; 0 takes a free one.
    std::uint16_t port = 0;
    // When set, REST requests whose "X-App-Key" is not this key, and gateway handshakes whose
    // "appid" or "appkey" differ, are answered with 401 (recorded as usual).
    std::optional<Application> application{};
    // Told one line for each REST request and each gateway event, on the double's thread.
    std::function<void(const std::string&)> onEvent{};
  };

  enum class Handshake {
    accept,  // switch protocols
    refuse,  // answer with the refusal status instead
    drop,    // close the connection without answering
  };

  PushServiceDouble();
  explicit PushServiceDouble(Options options);
  ~PushServiceDouble();
  PushServiceDouble(const PushServiceDouble&) = delete;
  PushServiceDouble& operator=(const PushServiceDouble&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" ("https" with TLS) followed by `path`.
  std::string baseURL(std::string_view path = "/api/v1") const;

  // REST. Answers for requests to `path` (without query), in order; the last one repeats.
  // Paths without answers get 404 with an empty body.
  void script(const std::string& path, std::vector<ScriptedAnswer> answers);
  // Every REST request received, in order of arrival.
  std::vector<RecordedRequest> requests() const;

  // Gateway. Applies to handshakes that arrive afterwards.
  void setHandshake(Handshake handshake, int refusalStatus = 401);
  // Whether connections accepted afterwards read from the client: while they do, they answer
  // pings and see the client's close frames; while they do not, pings go unanswered.
  void setAnswersPings(bool answers);
  // Every upgrade request received, accepted or not.
  std::vector<RecordedRequest> handshakes() const;
  std::size_t openGatewayConnections() const;
  std::size_t pingsReceived() const;
  // The codes of the close frames that clients sent.
  std::vector<std::uint16_t> clientCloseCodes() const;

  // Commands to the newest gateway connection that is still open.
  void sendText(std::string text);
  void sendBinary(std::string bytes);
  void close(std::uint16_t code, std::string reason = {});
  // Closes its socket without a close frame.
  void drop();

 private:
  std::unique_ptr<detail::PushServiceState> impl_;
};

}  // namespace pulvane::testing
