#include "PulvaneSDKTestSupport/PushServiceDouble.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "PulvaneSDKTestSupport/TestCertificates.h"

namespace pulvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Header names compare case-insensitively, so "x-app-key" finds "X-App-Key". When a name repeats,
// the first match wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (beast::iequals(field, name)) return value;
  }
  return std::nullopt;
}

namespace detail {

// What the test can ask of an open gateway connection; used on the double's thread only.
class GatewayPeer {
 public:
  virtual ~GatewayPeer() = default;
  virtual bool isOpen() const = 0;
  virtual void send(std::string payload, bool text) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void drop() = 0;
};

}  // namespace detail

namespace {

template <typename Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

template <typename Stream>
void closeSocket(Stream& stream) {
  // The error_code overloads are used, so a socket the peer has already closed does not throw.
  error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream).socket().close(ignored);
}

// A handshake's target as the log shows it: the client's application key stays out of the log.
std::string withApplicationKeyHidden(std::string target) {
  // Covers the key as the first query parameter and as a later one; only the first occurrence of
  // each form is replaced. Example: /ws?appid=a&appkey=k&token=t becomes
  // /ws?appid=a&appkey=(hidden)&token=t.
  for (const char* parameter : {"?appkey=", "&appkey="}) {
    const auto start = target.find(parameter);
    if (start == std::string::npos) continue;
    const auto value = start + std::char_traits<char>::length(parameter);
    // find() gives npos when the key is the last parameter; min clamps that to the end of the
    // string.
    const auto end = std::min(target.find('&', value), target.size());
    target.replace(value, end - value, "(hidden)");
  }
  return target;
}

}  // namespace

namespace detail {

struct PushServiceState {
  using Options = PushServiceDouble::Options;
  using Handshake = PushServiceDouble::Handshake;

  // Binds and starts serving before it returns, so port() is usable at once. A port of 0 asks the
  // system for a free one, and the chosen port is read back.
  explicit PushServiceState(Options chosen) : options(chosen) {
    if (options.tls) {
      const auto& certificates =
          options.untrustedCertificate ? TestCertificates::untrusted() : TestCertificates::shared();
      tls.emplace(ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(certificates.serverCertificatePEM));
      tls->use_private_key(asio::buffer(certificates.serverKeyPEM), ssl::context::pem);
    }
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port));
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // The first accept is queued before the thread starts, so run() has work and does not return
    // at once.
    accept();
    thread = std::thread([this] { io.run(); });
  }

  void accept();

  // The double's thread only, and never under `mutex`: the listener may take its time.
  void note(const std::string& line) const {
    if (options.onEvent) options.onEvent(line);
  }

  bool knowsApplicationKey(const std::optional<std::string>& key) const {
    // With no application configured, every key is accepted. Otherwise a missing header fails.
    return !options.application || key == options.application->key;
  }

  // The gateway carries its credentials in the query.
  bool knowsGatewayCredentials(std::string_view target) const {
    if (!options.application) return true;
    // The target is in origin form, like /ws?appid=...; a target that does not parse is refused.
    const auto url = boost::urls::parse_origin_form(target);
    if (!url) return false;
    const auto params = url->params();
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      const auto found = params.find(name);
      // A parameter that has no value, such as a bare "appkey", counts as absent.
      if (found == params.end() || !(*found).has_value) return std::nullopt;
      return std::string((*found).value);
    };
    // appid and appkey must both match exactly; the token is not checked.
    return value("appid") == options.application->id && value("appkey") == options.application->key;
  }

  // Records a REST request and picks its answer.
  ScriptedAnswer answerFor(RecordedRequest request) {
    // The request is recorded even when its key is unknown or no answer is scripted.
    const bool knownKey = knowsApplicationKey(request.header("X-App-Key"));
    std::lock_guard lock(mutex);
    const auto found = answers.find(request.path);
    requests.push_back(std::move(request));
    if (!knownKey) {
      return ScriptedAnswer::json(401, R"({"code":401,"message":"unknown application key"})");
    }
    // No script, or an empty queue, for the path gives a 404 with an empty body.
    if (found == answers.end() || found->second.empty()) return ScriptedAnswer::json(404, "");
    ScriptedAnswer answer = found->second.front();
    // The last scripted answer is never popped, so it repeats. A script of [200, 500] gives 200,
    // then 500 for every later request.
    if (found->second.size() > 1) found->second.pop_front();
    return answer;
  }

  std::shared_ptr<GatewayPeer> newestOpenGateway() {
    // Searched newest first, so the connection opened most recently that is still open is chosen.
    // Closed connections stay in the list.
    for (auto it = gateways.rbegin(); it != gateways.rend(); ++it) {
      if ((*it)->isOpen()) return *it;
    }
    return nullptr;
  }

  // Runs `command` on the double's thread with the newest open gateway connection, if any.
  void withNewestGateway(std::function<void(GatewayPeer&)> command) {
    // Posted, so gateway state is touched only on the server thread. If no connection is open when
    // the command runs, it is dropped.
    asio::post(io, [this, command = std::move(command)] {
      if (const auto peer = newestOpenGateway()) command(*peer);
    });
  }

  const Options options;
  std::optional<ssl::context> tls;  // outlives the connections that the context below destroys
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  // Held for the double's life: a connection that does not read has no operation to keep it.
  std::vector<std::shared_ptr<GatewayPeer>> gateways;  // the double's thread only
  std::size_t gatewaysAccepted = 0;                    // the double's thread only

  mutable std::mutex mutex;
  std::map<std::string, std::deque<ScriptedAnswer>> answers;
  std::vector<RecordedRequest> requests;
  std::vector<RecordedRequest> handshakes;
  Handshake handshake = Handshake::accept;
  int refusalStatus = 401;
  bool answersPings = true;
  std::size_t openGateways = 0;
  std::size_t pings = 0;
  std::vector<std::uint16_t> clientCloses;
};

}  // namespace detail

namespace {

using Impl = detail::PushServiceState;

template <typename Stream>
class GatewayConnection final : public detail::GatewayPeer,
                                public std::enable_shared_from_this<GatewayConnection<Stream>> {
 public:
  GatewayConnection(Impl& impl, Stream stream) : impl_(impl), socket_(std::move(stream)) {}

  void accept(http::request<http::string_body> request) {
    // With no idle timeout and no keep-alive pings of its own, the server never ends a silent
    // client and sends nothing unprompted.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    socket_.set_option(timeouts);
    // Beast calls this for each control frame it reads, which happens only while a read is
    // pending. With answersPings off no read is started, so pings are neither counted nor
    // answered.
    socket_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      {
        std::lock_guard lock(impl_.mutex);
        ++impl_.pings;
      }
      impl_.note(name() + ": ping");
    });
    // The captured shared_ptr keeps the connection alive through the handshake. On success,
    // opened() stores it in impl_.gateways.
    socket_.async_accept(request, [self = this->shared_from_this()](const error_code& code) {
      if (!code) self->opened();
    });
  }

  bool isOpen() const override { return open_; }

  void send(std::string payload, bool text) override {
    outgoing_.push_back(
        Outgoing{text ? Outgoing::Kind::text : Outgoing::Kind::binary, std::move(payload), 0});
    pump();
  }

  void close(std::uint16_t code, std::string reason) override {
    outgoing_.push_back(Outgoing{Outgoing::Kind::close, std::move(reason), code});
    pump();
  }

  void drop() override {
    closeSocket(socket_.next_layer());
    ended("dropped by the service");
  }

 private:
  struct Outgoing {
    enum class Kind { text, binary, close };
    Kind kind;
    std::string payload;
    std::uint16_t code;
  };

  std::string name() const { return "gateway connection " + std::to_string(number_); }

  void opened() {
    open_ = true;
    // Numbers count up from 1 in the order handshakes complete, and name the connection in event
    // lines.
    number_ = ++impl_.gatewaysAccepted;
    bool reading = false;
    {
      std::lock_guard lock(impl_.mutex);
      ++impl_.openGateways;
      reading = impl_.answersPings;
    }
    impl_.gateways.push_back(this->shared_from_this());
    impl_.note(name() + " open");
    // Without a pending read Beast never answers the client's pings; this is how
    // setAnswersPings(false) withholds pongs.
    if (reading) read();
  }

  void read() {
    socket_.async_read(
        buffer_, [self = this->shared_from_this()](const error_code& code, std::size_t) {
          if (!code) {
            // Messages from the client are discarded.
            self->buffer_.consume(self->buffer_.size());
            return self->read();
          }
          // When the service started the close, pump() reports the ending, and the client's reply
          // is not counted as a client close.
          if (self->closing_) return;
          // Any error other than a clean close frame, such as end of stream, counts as a lost
          // connection.
          if (code != websocket::error::closed) return self->ended("lost: " + code.message());
          const auto closeCode = static_cast<std::uint16_t>(self->socket_.reason().code);
          {
            std::lock_guard lock(self->impl_.mutex);
            self->impl_.clientCloses.push_back(closeCode);
          }
          self->ended("closed by the client with code " + std::to_string(closeCode));
        });
  }

  void pump() {
    // Beast allows one outstanding write at a time, so later messages wait in outgoing_ until the
    // completion calls pump() again.
    if (writing_ || outgoing_.empty() || !open_) return;
    // Held by a shared_ptr, so the payload outlives the asynchronous write that points into it.
    auto next = std::make_shared<Outgoing>(std::move(outgoing_.front()));
    outgoing_.pop_front();
    writing_ = true;
    if (next->kind == Outgoing::Kind::close) {
      closing_ = true;
      websocket::close_reason reason(next->code);
      // A reason is capped at 123 bytes, the most a close frame holds after its 2-byte code.
      reason.reason.assign(next->payload.data(), std::min<std::size_t>(next->payload.size(), 123));
      socket_.async_close(reason,
                          [self = this->shared_from_this(), code = next->code](const error_code&) {
                            self->writing_ = false;
                            // The ending is reported whether or not the close handshake succeeded.
                            self->ended("closed by the service with code " + std::to_string(code));
                          });
      return;
    }
    socket_.text(next->kind == Outgoing::Kind::text);
    socket_.async_write(asio::buffer(next->payload),
                        [self = this->shared_from_this(), next](const error_code&, std::size_t) {
                          self->writing_ = false;
                          self->pump();
                        });
  }

  void ended(const std::string& how) {
    // Only the first ending counts, so openGateways drops once per connection however many paths
    // report the end.
    if (!open_) return;
    open_ = false;
    // Queued messages are discarded, and pump() sends nothing once open_ is false.
    outgoing_.clear();
    {
      std::lock_guard lock(impl_.mutex);
      --impl_.openGateways;
    }
    impl_.note(name() + " " + how);
  }

  Impl& impl_;
  websocket::stream<Stream> socket_;
  beast::flat_buffer buffer_;
  std::deque<Outgoing> outgoing_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  std::size_t number_ = 0;
};

// One accepted connection: reads one request and answers it.
template <typename Stream>
class HttpConnection final : public std::enable_shared_from_this<HttpConnection<Stream>> {
 public:
  HttpConnection(Impl& impl, Stream stream)
      : impl_(impl), stream_(std::move(stream)), delay_(impl.io) {}

  void start() {
    // A TLS stream completes its server handshake before the request is read.
    if constexpr (kIsTls<Stream>) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](const error_code& code) {
                                if (!code) self->read();
                              });
    } else {
      read();
    }
  }

 private:
  void read() {
    // Reads exactly one request. Every response sets keep-alive off, so the connection is never
    // reused.
    http::async_read(stream_, buffer_, request_,
                     [self = this->shared_from_this()](const error_code& code, std::size_t) {
                       if (!code) self->onRequest();
                     });
  }

  RecordedRequest record() const {
    RecordedRequest recorded;
    recorded.method = std::string(request_.method_string());
    recorded.target = std::string(request_.target());
    // The path is the target up to the first '?', and it is the key for scripts.
    recorded.path = recorded.target.substr(0, recorded.target.find('?'));
    for (const auto& field : request_) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    recorded.body = request_.body();
    return recorded;
  }

  void onRequest() {
    auto recorded = record();
    // Only an upgrade to exactly /ws becomes a gateway; an upgrade to any other path is treated as
    // a REST request.
    if (websocket::is_upgrade(request_) && recorded.path == "/ws")
      return gateway(std::move(recorded));
    const std::string line = recorded.method + " " + recorded.target + " -> ";
    const auto answer = impl_.answerFor(std::move(recorded));
    impl_.note(line + describe(answer));
    // A held answer never responds.
    if (answer.held) return waitForTheClientToClose();
    if (answer.delaySeconds <= 0) return respond(answer);
    // Fractional seconds are converted, e.g. 0.25 becomes 250 ms.
    delay_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(answer.delaySeconds)));
    delay_.async_wait([self = this->shared_from_this(), answer](const error_code& code) {
      if (!code) self->respond(answer);
    });
  }

  // The pending wait keeps this connection until the client closes it or the double stops.
  void waitForTheClientToClose() {
    // The wait ends when the client sends data or closes, and the socket is closed either way.
    beast::get_lowest_layer(stream_).socket().async_wait(
        tcp::socket::wait_read,
        [self = this->shared_from_this()](const error_code&) { closeSocket(self->stream_); });
  }

  static std::string describe(const ScriptedAnswer& answer) {
    std::string text = answer.held             ? "held open without an answer"
                       : answer.dropConnection ? "connection dropped"
                                               : std::to_string(answer.status);
    if (answer.delaySeconds > 0) {
      char delay[32];
      // %g prints 0.5 as "0.5" and 2.0 as "2".
      std::snprintf(delay, sizeof delay, " after %g s", answer.delaySeconds);
      text += delay;
    }
    return text;
  }

  void respond(const ScriptedAnswer& answer) {
    if (answer.dropConnection) return closeSocket(stream_);
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(answer.status), 11);
    response->set(http::field::content_type, "application/json");
    response->body() = answer.body;
    response->keep_alive(false);
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = this->shared_from_this(), response](const error_code&, std::size_t) {
                        closeSocket(self->stream_);
                      });
  }

  void gateway(RecordedRequest recorded) {
    Handshake handshake;
    int refusalStatus = 0;
    const std::string line =
        "gateway handshake " + withApplicationKeyHidden(recorded.target) + " -> ";
    const bool knownCredentials = impl_.knowsGatewayCredentials(recorded.target);
    {
      std::lock_guard lock(impl_.mutex);
      // Every handshake is recorded, refused and dropped ones included.
      impl_.handshakes.push_back(std::move(recorded));
      handshake = impl_.handshake;
      refusalStatus = impl_.refusalStatus;
    }
    // Wrong credentials override the scripted behaviour with a 401 refusal.
    if (!knownCredentials) {
      handshake = Handshake::refuse;
      refusalStatus = 401;
    }
    switch (handshake) {
      case Handshake::drop:
        impl_.note(line + "connection dropped");
        return closeSocket(stream_);
      case Handshake::refuse:
        impl_.note(line + std::to_string(refusalStatus));
        return respond(ScriptedAnswer::json(refusalStatus, ""));
      case Handshake::accept: {
        impl_.note(line + "accepted");
        // stream_ and request_ move into the new connection. This HttpConnection is freed once its
        // last handler lets go of it.
        auto peer = std::make_shared<GatewayConnection<Stream>>(impl_, std::move(stream_));
        peer->accept(std::move(request_));
        return;
      }
    }
  }

  using Handshake = PushServiceDouble::Handshake;

  Impl& impl_;
  Stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  asio::steady_timer delay_;
};

}  // namespace

void detail::PushServiceState::accept() {
  // A new accept is queued after each completion, so the server keeps accepting until the acceptor
  // is closed. operation_aborted signals that close and ends the loop.
  acceptor.async_accept(io, [this](const error_code& code, tcp::socket socket) {
    if (code == asio::error::operation_aborted) return;
    if (!code) {
      if (tls) {
        using Stream = beast::ssl_stream<beast::tcp_stream>;
        std::make_shared<HttpConnection<Stream>>(*this, Stream(std::move(socket), *tls))->start();
      } else {
        std::make_shared<HttpConnection<beast::tcp_stream>>(*this,
                                                            beast::tcp_stream(std::move(socket)))
            ->start();
      }
    }
    accept();
  });
}

PushServiceDouble::PushServiceDouble() : PushServiceDouble(Options{}) {}

PushServiceDouble::PushServiceDouble(Options options)
    : impl_(std::make_unique<detail::PushServiceState>(options)) {}

PushServiceDouble::~PushServiceDouble() {
  // Runs on the server thread, so gateway state is never touched from two threads. drop() reports
  // the end of each open connection, stop() makes run() return, and join() then waits for the
  // thread.
  asio::post(impl_->io, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& peer : impl->gateways) peer->drop();
    impl->io.stop();
  });
  impl_->thread.join();
}

std::uint16_t PushServiceDouble::port() const {
  return impl_->port;
}

std::string PushServiceDouble::baseURL(std::string_view path) const {
  return std::string(impl_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

void PushServiceDouble::script(const std::string& path, std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier script for the path, including the answers it had left.
  impl_->answers[path] = std::deque<ScriptedAnswer>(answers.begin(), answers.end());
}

std::vector<RecordedRequest> PushServiceDouble::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void PushServiceDouble::setHandshake(Handshake handshake, int refusalStatus) {
  std::lock_guard lock(impl_->mutex);
  impl_->handshake = handshake;
  // Read at each handshake, so it applies to later handshakes only; connections already open keep
  // going.
  impl_->refusalStatus = refusalStatus;
}

void PushServiceDouble::setAnswersPings(bool answers) {
  std::lock_guard lock(impl_->mutex);
  // Read when a gateway connection opens, so it applies only to connections opened afterwards.
  impl_->answersPings = answers;
}

std::vector<RecordedRequest> PushServiceDouble::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

std::size_t PushServiceDouble::openGatewayConnections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->openGateways;
}

std::size_t PushServiceDouble::pingsReceived() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

std::vector<std::uint16_t> PushServiceDouble::clientCloseCodes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->clientCloses;
}

void PushServiceDouble::sendText(std::string text) {
  // Goes to the newest open gateway connection only; nothing happens if none is open.
  impl_->withNewestGateway([text = std::move(text)](detail::GatewayPeer& peer) mutable {
    peer.send(std::move(text), true);
  });
}

void PushServiceDouble::sendBinary(std::string bytes) {
  impl_->withNewestGateway([bytes = std::move(bytes)](detail::GatewayPeer& peer) mutable {
    peer.send(std::move(bytes), false);
  });
}

void PushServiceDouble::close(std::uint16_t code, std::string reason) {
  impl_->withNewestGateway([code, reason = std::move(reason)](detail::GatewayPeer& peer) mutable {
    peer.close(code, std::move(reason));
  });
}

void PushServiceDouble::drop() {
  impl_->withNewestGateway([](detail::GatewayPeer& peer) { peer.drop(); });
}

}  // namespace pulvane::testing
