/*
 * Runs HTTP requests and web-socket sessions with Boost.Beast on the networking thread, over plain
 * TCP or TLS. destinationOf turns a URL into the host, port, target and Host field to dial. The
 * start functions choose the transport type and give the TLS kinds the shared client context, then
 * post the exchange's first step. Both exchanges resolve, connect and shake hands through
 * openTransport. Each ends in one final step that marks it finished, cancels its timers and
 * resolver, closes the socket and reports once. The trust registry's generation counter makes
 * clientTlsContext rebuild its context after every change to the extra roots.
 */
#include "net/URLLoading.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <type_traits>
#include <vector>

#include "dispatch/Deadlines.h"
#include "dispatch/DelayedWork.h"
#include "net/IoThread.h"
#include "platform/Clock.h"

namespace platform::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using platform::detail::steadyDuration;

namespace {

// MARK: - Trust

struct TrustRegistry {
  // Guards every field here, and also the context cache in clientTlsContext, which takes the same
  // lock.
  std::mutex mutex;
  std::map<std::uint64_t, std::string> certificates;
  // Ids start at 1 and only grow, so 0 is never handed out and no id is reused.
  std::uint64_t nextId = 1;
  // Bumped on each change to the set; clientTlsContext compares it with the generation its cached
  // context was built at.
  std::uint64_t generation = 0;
};

TrustRegistry& trustRegistry() {
  // Allocated once and never deleted, so it is never torn down by static destruction.
  static TrustRegistry* const registry = new TrustRegistry;
  return *registry;
}

void addPemCertificates(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  // Adds every PEM certificate in the text in order; reading stops at the end or at the first
  // block that fails to read. The store takes its own reference, so freeing ours afterwards is
  // needed, and failures to add, such as duplicates, are ignored.
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, certificate);
    X509_free(certificate);
  }
  BIO_free(bio);
}

// The client context: the system's roots plus the extra ones, built again whenever the extra
// roots change, so that a connection trusts the roots of its start. Any thread.
std::shared_ptr<ssl::context> clientTlsContext() {
  struct Cache {
    std::shared_ptr<ssl::context> context;
    std::uint64_t generation = 0;
  };
  static Cache* const cache = new Cache;

  auto& registry = trustRegistry();
  std::lock_guard lock(registry.mutex);
  // A connection that already holds the old context keeps it through its shared_ptr after a
  // rebuild.
  if (cache->context && cache->generation == registry.generation) return cache->context;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Failures to load the default roots or set the mode are ignored; the context is still cached
  // and returned.
  error_code ignored;
  context->set_default_verify_paths(ignored);
  context->set_verify_mode(ssl::verify_peer, ignored);
  for (const auto& [id, pem] : registry.certificates) {
    addPemCertificates(SSL_CTX_get_cert_store(context->native_handle()), pem);
  }
  cache->context = context;
  cache->generation = registry.generation;
  return context;
}

// MARK: - Helpers

template <typename Transport>
inline constexpr bool kIsTls = !std::is_same_v<Transport, beast::tcp_stream>;

// The response's fields; a name that repeats gets its values joined with ", ".
template <typename Fields>
HTTPHeaderFields headerFieldsOf(const Fields& fields) {
  HTTPHeaderFields result;
  for (const auto& field : fields) {
    const std::string name(field.name_string());
    const std::string value(field.value());
    // A repeat is folded into the stored value: "Vary: A" then "Vary: B" gives "A, B".
    if (auto existing = result.value(name)) {
      result.set(name, *existing + ", " + value);
    } else {
      result.set(name, value);
    }
  }
  return result;
}

template <typename Body>
HTTPURLResponse responseOf(const http::response<Body>& response, const std::string& url) {
  // Dereferenced without a check: the destination's url is the text of a URL that destinationOf
  // read.
  return HTTPURLResponse{*URL::fromString(url), static_cast<std::int64_t>(response.result_int()),
                         headerFieldsOf(response.base())};
}

bool isEndOfStream(const error_code& code) {
  // The ways a peer's close shows up. partial_message is included so that onRead can finish a body
  // that runs to the end of the connection.
  return code == http::error::end_of_stream || code == asio::error::eof ||
         code == ssl::error::stream_truncated || code == http::error::partial_message;
}

bool isHttpParseError(const error_code& code) {
  // Any error in Beast's HTTP category counts as a parse failure, including a body over the
  // parser's limit.
  return code.category() == http::make_error_code(http::error::bad_version).category();
}

void closeSocket(tcp::socket& socket) {
  // Errors are ignored, since the socket may never have connected or may already be closed.
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// A time-out on the platform clock, so that a test's manual clock drives it; in production the
// platform clock is real time. The expiry is handed to the networking thread and runs there
// unless the time-out was armed again or cancelled meanwhile. Networking thread only.
class PlatformClockTimeout {
 public:
  PlatformClockTimeout() = default;
  PlatformClockTimeout(const PlatformClockTimeout&) = delete;
  PlatformClockTimeout& operator=(const PlatformClockTimeout&) = delete;
  ~PlatformClockTimeout() { cancel(); }

  void arm(double seconds, std::function<void()> expired) {
    // Arming again first drops the earlier arming, so only the latest expiry can run.
    cancel();
    armed_ = std::make_shared<int>(0);
    const double deadline = uptimeSeconds() + platform::detail::boundedSeconds(seconds);
    workId_ = platform::detail::DelayedWork::shared().add(
        deadline, [armed = std::weak_ptr<int>(armed_), expired = std::move(expired)] {
          post([armed, expired] {
            // The lock fails once cancel or a later arm has reset `armed_`, even when the delayed
            // work fired before that and only the posted task is left.
            if (armed.lock()) expired();
          });
        });
  }

  void cancel() {
    // A workId_ of 0 means nothing is scheduled.
    if (workId_ != 0) platform::detail::DelayedWork::shared().remove(workId_);
    workId_ = 0;
    armed_.reset();
  }

 private:
  std::uint64_t workId_ = 0;
  // Alive while this arming counts; an expiry already on its way finds it gone.
  std::shared_ptr<int> armed_;
};

// Resolves, connects and, for TLS, shakes hands with the certificate checked against the host.
// `done` gets 0 or the URL-loading code of the failure. Networking thread only; the caller keeps
// `transport` and `resolver` alive until `done` has run.
template <typename Transport>
void openTransport(Transport& transport, tcp::resolver& resolver, const Destination& destination,
                   std::function<void(std::int64_t)> done) {
  resolver.async_resolve(
      destination.host, std::to_string(destination.port),
      [&transport, host = destination.host, done = std::move(done)](
          const error_code& resolveError, const tcp::resolver::results_type& results) mutable {
        if (resolveError) {
          // A cancelled resolver, as from finish or end, reports operation_aborted, which maps to
          // cancelled and not to an unknown host.
          done(resolveError == asio::error::operation_aborted ? kURLErrorCancelled
                                                              : kURLErrorCannotFindHost);
          return;
        }
        beast::get_lowest_layer(transport).async_connect(
            results, [&transport, host = std::move(host), done = std::move(done)](
                         const error_code& connectError, const tcp::endpoint&) mutable {
              if (connectError) {
                done(connectError == asio::error::operation_aborted ? kURLErrorCancelled
                                                                    : kURLErrorCannotConnectToHost);
                return;
              }
              if constexpr (kIsTls<Transport>) {
                SSL* handle = transport.native_handle();
                X509_VERIFY_PARAM* parameters = SSL_get0_param(handle);
                error_code notAnAddress;
                // make_address succeeds only for an IP literal. An IP literal is checked as an
                // address and gets no server name indication. A name is checked against the
                // certificate's names and is also sent as the server name.
                asio::ip::make_address(host, notAnAddress);
                if (!notAnAddress) {
                  X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str());
                } else {
                  X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), host.size());
                  SSL_set_tlsext_host_name(handle, host.c_str());
                }
                transport.async_handshake(
                    ssl::stream_base::client,
                    [&transport, done = std::move(done)](const error_code& handshakeError) {
                      if (!handshakeError) {
                        done(0);
                      } else if (handshakeError == asio::error::operation_aborted) {
                        done(kURLErrorCancelled);
                      } else if (SSL_get_verify_result(transport.native_handle()) != X509_V_OK) {
                        done(kURLErrorServerCertificateUntrusted);
                      } else {
                        done(kURLErrorSecureConnectionFailed);
                      }
                    });
              } else {
                done(0);
              }
            });
      });
}

// MARK: - HTTP

template <typename Transport>
class HTTPExchangeImpl final : public HTTPExchange,
                               public std::enable_shared_from_this<HTTPExchangeImpl<Transport>> {
 public:
  HTTPExchangeImpl(std::shared_ptr<ssl::context> tls, const URLRequest& request,
                   Destination destination, double idleTimeout, double totalTimeout, Done done)
      : tls_(std::move(tls)),
        transport_(makeTransport()),
        resolver_(ioContext()),
        destination_(std::move(destination)),
        idleTimeout_(idleTimeout),
        totalTimeout_(totalTimeout),
        done_(std::move(done)) {
    request_.method_string(request.httpMethod);
    request_.target(destination_.target);
    // 11 is HTTP/1.1.
    request_.version(11);
    request_.set(http::field::host, destination_.hostField);
    for (const auto& [name, value] : request.headers.fields()) {
      // Host comes from the destination, and Content-Length comes from prepare_payload from the
      // body's size, so the caller's copies would clash.
      if (beast::iequals(name, "Host") || beast::iequals(name, "Content-Length")) continue;
      request_.insert(name, value);
    }
    if (request.httpBody) request_.body() = *request.httpBody;
    request_.prepare_payload();
    // A body past 64 MiB stops the parser with an HTTP-category error, which onRead reports as a
    // response that cannot be parsed.
    parser_.body_limit(kBodyLimit);
  }

  void begin() {
    // shared_from_this needs the exchange to be owned by a shared_ptr, as start does; every step
    // then runs on the networking thread.
    post([self = this->shared_from_this()] { self->run(); });
  }

  void cancel() override {
    // Posted, so it takes its turn after work already queued; fail ignores it once the exchange
    // has finished.
    post([self = this->shared_from_this()] { self->fail(kURLErrorCancelled); });
  }

 private:
  static constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;

  Transport makeTransport() {
    if constexpr (kIsTls<Transport>) {
      return Transport(ioContext(), *tls_);
    } else {
      return Transport(ioContext());
    }
  }

  void run() {
    if (finished_) return;
    // The total timer is armed once per exchange. The idle timer is armed again before each write
    // and read, so it measures the time since the last step began.
    totalTimer_.arm(totalTimeout_, timedOut());
    armIdleTimer();
    openTransport(transport_, resolver_, destination_,
                  [self = this->shared_from_this()](std::int64_t failure) {
                    if (self->finished_) return;
                    if (failure != 0) return self->fail(failure);
                    self->write();
                  });
  }

  void armIdleTimer() { idleTimer_.arm(idleTimeout_, timedOut()); }

  std::function<void()> timedOut() {
    // A weak reference, so an armed timer never keeps a finished or dropped exchange alive.
    return [weak = this->weak_from_this()] {
      if (const auto self = weak.lock()) self->fail(kURLErrorTimedOut);
    };
  }

  void write() {
    armIdleTimer();
    http::async_write(transport_, request_,
                      [self = this->shared_from_this()](const error_code& code, std::size_t) {
                        if (self->finished_) return;
                        if (code) return self->fail(kURLErrorNetworkConnectionLost);
                        self->readSome();
                      });
  }

  void readSome() {
    armIdleTimer();
    http::async_read_some(transport_, buffer_, parser_,
                          [self = this->shared_from_this()](const error_code& code, std::size_t) {
                            self->onRead(code);
                          });
  }

  void onRead(const error_code& code) {
    if (finished_) return;
    if (code && isEndOfStream(code)) {
      // A response without a length ends where the connection does.
      if (parser_.got_some() && !parser_.is_done() && parser_.is_header_done()) {
        error_code eofError;
        parser_.put_eof(eofError);
      }
      if (parser_.is_done()) return succeed();
      return fail(kURLErrorNetworkConnectionLost);
    }
    if (code) {
      return fail(isHttpParseError(code) ? kURLErrorCannotParseResponse
                                         : kURLErrorNetworkConnectionLost);
    }
    // Each further read arms the idle timer again, so a slow body keeps going while bytes keep
    // coming.
    if (parser_.is_done()) return succeed();
    readSome();
  }

  void succeed() {
    // release moves the response out of the parser, so this runs at most once per exchange.
    auto response = parser_.release();
    HTTPOutcome outcome;
    outcome.response = responseOf(response, destination_.url);
    outcome.data = std::move(response.body());
    finish(std::move(outcome));
  }

  void fail(std::int64_t code) {
    if (finished_) return;
    HTTPOutcome outcome;
    outcome.error = urlError(code, destination_.url);
    finish(std::move(outcome));
  }

  void finish(HTTPOutcome outcome) {
    // Set first so that callbacks of operations aborted below return without acting.
    finished_ = true;
    idleTimer_.cancel();
    totalTimer_.cancel();
    resolver_.cancel();
    // Closing the socket makes pending reads and writes complete with errors, which then find
    // `finished_` set.
    closeSocket(beast::get_lowest_layer(transport_).socket());
    // Moved to a local before the call, so the exchange keeps no copy of the completion while it
    // runs.
    auto done = std::move(done_);
    done(std::move(outcome));
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the transport
  Transport transport_;
  tcp::resolver resolver_;
  PlatformClockTimeout idleTimer_;
  PlatformClockTimeout totalTimer_;
  Destination destination_;
  double idleTimeout_;
  double totalTimeout_;
  Done done_;
  http::request<http::vector_body<std::uint8_t>> request_;
  beast::flat_buffer buffer_;
  http::response_parser<http::vector_body<std::uint8_t>> parser_;
  bool finished_ = false;
};

// MARK: - Web socket

// Follows the frames that a web-socket client reads after the handshake's response head, to
// keep the peer's first close frame. Beast refuses a close frame whose reason is not UTF-8 and
// keeps neither its code nor its reason; the platform's sessions hand both to the delegate,
// which decides what the reason means.
class CloseFrameWatch {
 public:
  void consume(const std::uint8_t* bytes, std::size_t size) {
    static constexpr std::string_view kHeadEnd = "\r\n\r\n";
    // Skips the response head until "\r\n\r\n" is matched, then reads each frame's header byte by
    // byte and then its payload. It stops for good after the first close frame it keeps.
    while (size > 0 && !closeFrame_) {
      if (headEndMatched_ < kHeadEnd.size()) {
        const auto byte = static_cast<char>(*bytes++);
        --size;
        // After "\r\n\r" a stray '\r' restarts the match at 1, since it can begin a new "\r\n";
        // any other mismatch restarts at 0.
        headEndMatched_ = byte == kHeadEnd[headEndMatched_] ? headEndMatched_ + 1
                          : byte == kHeadEnd[0]             ? 1
                                                            : 0;
        continue;
      }
      if (!inPayload_) {
        head_.push_back(*bytes++);
        --size;
        headComplete();
        continue;
      }
      // Only a close frame's payload is kept; other payload bytes are just counted off.
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size));
      if (opcode_ == kCloseOpcode) payload_.insert(payload_.end(), bytes, bytes + take);
      bytes += take;
      size -= take;
      remaining_ -= take;
      if (remaining_ == 0) frameComplete();
    }
  }

  // The code and reason bytes of the close frame once it has been read whole.
  const std::optional<std::pair<std::int64_t, Data>>& closeFrame() const { return closeFrame_; }

 private:
  static constexpr std::uint8_t kCloseOpcode = 0x8;
  // A close frame's payload is at most 125 bytes; a longer one is refused by Beast anyway.
  static constexpr std::uint64_t kMaximumClosePayload = 125;

  void headComplete() {
    // Runs after every header byte and returns until the header is whole: 2 bytes, plus 2 or 8
    // extended length bytes, plus 4 mask bytes when masked. Example: 0x88 0x02 is an unmasked
    // close frame with a 2-byte payload, complete after two bytes.
    if (head_.size() < 2) return;
    const std::uint8_t length7 = head_[1] & 0x7f;
    const bool masked = (head_[1] & 0x80) != 0;
    const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    if (head_.size() < 2 + extended + (masked ? 4 : 0)) return;
    opcode_ = head_[0] & 0x0f;
    remaining_ = length7;
    if (extended > 0) {
      remaining_ = 0;
      // The extended length is big-endian.
      for (std::size_t i = 0; i < extended; ++i) remaining_ = (remaining_ << 8) | head_[2 + i];
    }
    if (masked) std::copy_n(head_.begin() + 2 + extended, 4, mask_.begin());
    masked_ = masked;
    inPayload_ = true;
    payload_.clear();
    // An over-long close frame loses its close opcode, so its payload is skipped and not kept.
    if (opcode_ == kCloseOpcode && remaining_ > kMaximumClosePayload) opcode_ = 0;
    if (remaining_ == 0) frameComplete();
  }

  void frameComplete() {
    // A one-byte payload cannot hold a two-byte code, so such a frame is not kept and watching
    // goes on. An empty payload reads as 1005, no status received.
    if (opcode_ == kCloseOpcode && payload_.size() != 1) {
      if (masked_) {
        for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] ^= mask_[i % 4];
      }
      if (payload_.empty()) {
        closeFrame_.emplace(1005, Data());
      } else {
        // The code is big-endian: 0x03 0xE8 gives 1000; the rest of the payload is the reason.
        const std::int64_t code = (payload_[0] << 8) | payload_[1];
        closeFrame_.emplace(code, Data(payload_.begin() + 2, payload_.end()));
      }
    }
    // Ready for the next frame's header.
    head_.clear();
    inPayload_ = false;
  }

  // How much of the blank line that ends the response head has been read.
  std::size_t headEndMatched_ = 0;
  std::vector<std::uint8_t> head_;
  bool inPayload_ = false;
  std::uint8_t opcode_ = 0;
  bool masked_ = false;
  std::array<std::uint8_t, 4> mask_{};
  std::uint64_t remaining_ = 0;
  std::vector<std::uint8_t> payload_;
  std::optional<std::pair<std::int64_t, Data>> closeFrame_;
};

// A stream layer that shows the bytes read through it to a CloseFrameWatch.
template <typename Next>
class CloseWatchingStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <typename... Args>
  explicit CloseWatchingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  const CloseFrameWatch& watch() const { return watch_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    // The composed operation runs twice. The first call starts the next layer's read with itself
    // as the handler, and the second gets the result. Only the first `size` bytes are shown to the
    // watch, walking the buffer sequence: with buffers of 4 and 10 bytes and 6 bytes read, 4 come
    // from the first and 2 from the second.
    return asio::async_compose<Token, void(error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, error_code code = {},
                                         std::size_t size = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          std::size_t unseen = size;
          for (auto it = asio::buffer_sequence_begin(buffers);
               unseen > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::const_buffer buffer(*it);
            const std::size_t seen = std::min(unseen, buffer.size());
            watch_.consume(static_cast<const std::uint8_t*>(buffer.data()), seen);
            unseen -= seen;
          }
          self.complete(code, size);
        },
        token, next_);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    // Writes pass through unwatched.
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
  CloseFrameWatch watch_;
};

// Beast finds these overloads by argument-dependent lookup when it tears down a web-socket stream;
// they tear down the wrapped layer.
template <typename Next>
void teardown(beast::role_type role, CloseWatchingStream<Next>& stream, error_code& code) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), code);
}

template <typename Next, typename Handler>
void async_teardown(beast::role_type role, CloseWatchingStream<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <typename Transport>
class WebSocketExchangeImpl final
    : public WebSocketExchange,
      public std::enable_shared_from_this<WebSocketExchangeImpl<Transport>> {
 public:
  WebSocketExchangeImpl(std::shared_ptr<ssl::context> tls, const URLRequest& request,
                        Destination destination, double handshakeTimeout, Events events)
      : tls_(std::move(tls)),
        stream_(makeStream()),
        resolver_(ioContext()),
        handshakeTimer_(ioContext()),
        headers_(request.headers),
        destination_(std::move(destination)),
        handshakeTimeout_(handshakeTimeout),
        events_(std::move(events)) {}

  void begin() {
    post([self = this->shared_from_this()] { self->run(); });
  }

  void ping() override {
    post([self = this->shared_from_this()] {
      // Pings asked for before the handshake ends are counted and sent once the session opens;
      // pings while closing or ended are dropped.
      if (self->phase_ == Phase::connecting) {
        ++self->pingsWaitingForOpen_;
      } else if (self->phase_ == Phase::open) {
        self->outgoing_.push_back(Outgoing{Outgoing::Kind::ping});
        self->pump();
      }
    });
  }

  void close(std::int64_t code, Data reason) override {
    post([self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      if (self->phase_ == Phase::connecting) {
        // Closing before the session opens ends it as cancelled. A close while closing or ended is
        // ignored.
        self->end(WebSocketEnding::failure(urlError(kURLErrorCancelled, self->destination_.url)));
      } else if (self->phase_ == Phase::open) {
        // Closing first so that read errors during our closing handshake leave the ending to the
        // close's completion.
        self->phase_ = Phase::closing;
        self->ourClose_ = {code, std::move(reason)};
        self->outgoing_.push_back(Outgoing{Outgoing::Kind::close});
        self->pump();
      }
    });
  }

  void abort(Error error) override {
    post([self = this->shared_from_this(), error = std::move(error)]() mutable {
      self->end(WebSocketEnding::failure(std::move(error)));
    });
  }

 private:
  enum class Phase { connecting, open, closing, ended };
  struct Outgoing {
    enum class Kind { ping, close };
    Kind kind;
  };

  using Stream = websocket::stream<CloseWatchingStream<Transport>>;

  Stream makeStream() {
    if constexpr (kIsTls<Transport>) {
      return Stream(ioContext(), *tls_);
    } else {
      return Stream(ioContext());
    }
  }

  void run() {
    if (phase_ != Phase::connecting) return;
    // A steady_timer on real time, not the platform clock. Cancelling it completes the wait with
    // operation_aborted, which the check below ignores.
    handshakeTimer_.expires_after(steadyDuration(handshakeTimeout_));
    handshakeTimer_.async_wait([self = this->shared_from_this()](const error_code& code) {
      if (!code && self->phase_ == Phase::connecting) {
        self->end(WebSocketEnding::failure(urlError(kURLErrorTimedOut, self->destination_.url)));
      }
    });
    openTransport(
        stream_.next_layer().next_layer(), resolver_, destination_,
        [self = this->shared_from_this()](std::int64_t failure) {
          if (self->phase_ != Phase::connecting) return;
          if (failure != 0) {
            return self->end(WebSocketEnding::failure(urlError(failure, self->destination_.url)));
          }
          self->handshake();
        });
  }

  void handshake() {
    stream_.set_option(
        websocket::stream_base::decorator([headers = headers_](websocket::request_type& request) {
          // set replaces a field of the same name, so the caller's headers override Beast's own
          // values for them.
          for (const auto& [name, value] : headers.fields()) request.set(name, value);
        }));
    stream_.async_handshake(
        handshakeResponse_, destination_.hostField, destination_.target,
        [self = this->shared_from_this()](const error_code& code) { self->onHandshake(code); });
  }

  void onHandshake(const error_code& code) {
    if (phase_ != Phase::connecting) return;
    handshakeTimer_.cancel();
    if (code == websocket::error::upgrade_declined) {
      // The server answered without upgrading; its response is handed over as a refusal.
      return end(WebSocketEnding::refused(responseOf(handshakeResponse_, destination_.url)));
    }
    if (code) {
      // Any system-category error, as well as the end of the stream, counts as a lost connection;
      // the rest count as a bad server response.
      const bool lost =
          isEndOfStream(code) || code.category() == asio::error::get_system_category();
      return end(WebSocketEnding::failure(urlError(
          lost ? kURLErrorNetworkConnectionLost : kURLErrorBadServerResponse, destination_.url)));
    }
    phase_ = Phase::open;
    // Once open, the handshake time-out still limits the closing handshake, and idle time-outs and
    // keep-alive pings are off.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = steadyDuration(handshakeTimeout_);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    stream_.set_option(timeouts);
    // The raw `this` is enough because the stream and its callback are members of this object. The
    // phase check stops pongs after the session ends.
    stream_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && phase_ != Phase::ended) events_.pong();
    });
    std::optional<std::string> protocol;
    if (const auto found = handshakeResponse_.find(http::field::sec_websocket_protocol);
        found != handshakeResponse_.end()) {
      protocol = std::string(found->value());
    }
    events_.opened(responseOf(handshakeResponse_, destination_.url), std::move(protocol));
    for (; pingsWaitingForOpen_ > 0; --pingsWaitingForOpen_) {
      outgoing_.push_back(Outgoing{Outgoing::Kind::ping});
    }
    pump();
    read();
  }

  void read() {
    stream_.async_read(readBuffer_,
                       [self = this->shared_from_this()](const error_code& code, std::size_t) {
                         self->onRead(code);
                       });
  }

  void onRead(const error_code& code) {
    if (phase_ == Phase::ended) return;
    if (!code) {
      const auto bytes = readBuffer_.data();
      URLSessionWebSocketTask::Message message;
      if (stream_.got_text()) {
        message = URLSessionWebSocketTask::Message::text(beast::buffers_to_string(bytes));
      } else {
        const auto* begin = static_cast<const std::uint8_t*>(bytes.data());
        message = URLSessionWebSocketTask::Message::binary(Data(begin, begin + bytes.size()));
      }
      readBuffer_.consume(readBuffer_.size());
      events_.message(std::move(message));
      // The delegate may end the session while handling the message, so the next read starts only
      // if it did not.
      if (phase_ != Phase::ended) read();
      return;
    }
    if (phase_ == Phase::closing) {
      // Our close is under way; its completion ends the exchange.
      return;
    }
    if (code == websocket::error::closed) {
      const auto& reason = stream_.reason();
      // A close frame without a code reads as "no status received".
      const std::int64_t closeCode = reason.code == websocket::close_code::none
                                         ? 1005
                                         : static_cast<std::int64_t>(reason.code);
      Data reasonBytes(reason.reason.begin(), reason.reason.end());
      return end(WebSocketEnding::closed(closeCode, std::move(reasonBytes), false));
    }
    // If the watch holds no close frame, as for a one-byte payload, the session ends as a lost
    // connection.
    if (code == websocket::error::bad_close_payload) {
      // A reason that is not UTF-8: the close still carries its code and its bytes.
      if (const auto& frame = stream_.next_layer().watch().closeFrame()) {
        return end(WebSocketEnding::closed(frame->first, frame->second, false));
      }
    }
    end(WebSocketEnding::failure(urlError(kURLErrorNetworkConnectionLost, destination_.url)));
  }

  // Sends queued control frames one at a time, as the stream requires.
  void pump() {
    // At most one control frame is in flight; each completion clears `writing_` and sends the
    // next.
    if (writing_ || outgoing_.empty() || phase_ == Phase::ended) return;
    const Outgoing next = outgoing_.front();
    outgoing_.pop_front();
    writing_ = true;
    if (next.kind == Outgoing::Kind::ping) {
      stream_.async_ping({}, [self = this->shared_from_this()](const error_code&) {
        self->writing_ = false;
        self->pump();
      });
      return;
    }
    // Whatever the close's result, its completion ends the session with our code and reason,
    // marked as closed from our side.
    stream_.async_close(closeReason(), [self = this->shared_from_this()](const error_code&) {
      self->writing_ = false;
      self->end(WebSocketEnding::closed(self->ourClose_.first, self->ourClose_.second, true));
    });
  }

  websocket::close_reason closeReason() const {
    const auto code = ourClose_.first;
    // Codes that may not appear on the wire leave the close frame without a code.
    const bool sendable = (code >= 1000 && code <= 4999) && code != 1004 && code != 1005 &&
                          code != 1006 && code != 1015;
    if (!sendable) return websocket::close_reason{};
    websocket::close_reason reason(static_cast<std::uint16_t>(code));
    const std::size_t length = std::min<std::size_t>(ourClose_.second.size(), 123);
    reason.reason.assign(reinterpret_cast<const char*>(ourClose_.second.data()), length);
    return reason;
  }

  void end(WebSocketEnding ending) {
    if (phase_ == Phase::ended) return;
    // Set first so that later callbacks and posted calls return.
    phase_ = Phase::ended;
    handshakeTimer_.cancel();
    resolver_.cancel();
    outgoing_.clear();
    closeSocket(beast::get_lowest_layer(stream_).socket());
    // events_ is moved to a local and replaced with an empty Events, so `ended` runs once and no
    // event follows it.
    auto events = std::move(events_);
    events_ = Events{};
    events.ended(std::move(ending));
  }

  std::shared_ptr<ssl::context> tls_;  // outlives the stream
  Stream stream_;
  tcp::resolver resolver_;
  asio::steady_timer handshakeTimer_;
  HTTPHeaderFields headers_;
  Destination destination_;
  double handshakeTimeout_;
  Events events_;
  Phase phase_ = Phase::connecting;
  websocket::response_type handshakeResponse_;
  beast::flat_buffer readBuffer_;
  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  int pingsWaitingForOpen_ = 0;
  std::pair<std::int64_t, Data> ourClose_;
};

}  // namespace

// MARK: - Entry points

std::variant<Destination, Error> destinationOf(const URL& url, bool webSocket) {
  const std::string& text = url.absoluteString();
  const auto scheme = url.scheme();
  bool secure = false;
  // ws and wss are accepted only for web sockets. Any other scheme is unsupported, and a missing
  // or empty host is a bad URL.
  if (scheme == "https" || (webSocket && scheme == "wss")) {
    secure = true;
  } else if (scheme == "http" || (webSocket && scheme == "ws")) {
    secure = false;
  } else {
    return urlError(kURLErrorUnsupportedURL, text);
  }
  const auto host = url.host();
  if (!host || host->empty()) return urlError(kURLErrorBadURL, text);

  Destination destination;
  destination.secure = secure;
  destination.host = *host;
  destination.port = url.port().value_or(secure ? 443 : 80);
  destination.target = url.path().empty() ? "/" : url.path();
  if (const auto query = url.query()) destination.target += "?" + *query;
  // A colon can only appear in an IPv6 host, which the Host field needs in brackets.
  const bool ipv6 = host->find(':') != std::string::npos;
  destination.hostField = ipv6 ? "[" + *host + "]" : *host;
  if (url.port()) destination.hostField += ":" + std::to_string(*url.port());
  destination.url = text;
  return destination;
}

std::shared_ptr<HTTPExchange> HTTPExchange::start(const URLRequest& request,
                                                  Destination destination, double idleTimeout,
                                                  double totalTimeout, Done done) {
  // TLS exchanges share the cached client context; plain ones get null and never read it. begin
  // only posts the first step, so `done` never runs inside this call.
  if (destination.secure) {
    auto exchange = std::make_shared<HTTPExchangeImpl<beast::ssl_stream<beast::tcp_stream>>>(
        clientTlsContext(), request, std::move(destination), idleTimeout, totalTimeout,
        std::move(done));
    exchange->begin();
    return exchange;
  }
  auto exchange = std::make_shared<HTTPExchangeImpl<beast::tcp_stream>>(
      nullptr, request, std::move(destination), idleTimeout, totalTimeout, std::move(done));
  exchange->begin();
  return exchange;
}

std::shared_ptr<WebSocketExchange> WebSocketExchange::start(const URLRequest& request,
                                                            Destination destination,
                                                            double handshakeTimeout,
                                                            Events events) {
  if (destination.secure) {
    auto exchange = std::make_shared<WebSocketExchangeImpl<beast::ssl_stream<beast::tcp_stream>>>(
        clientTlsContext(), request, std::move(destination), handshakeTimeout, std::move(events));
    exchange->begin();
    return exchange;
  }
  auto exchange = std::make_shared<WebSocketExchangeImpl<beast::tcp_stream>>(
      nullptr, request, std::move(destination), handshakeTimeout, std::move(events));
  exchange->begin();
  return exchange;
}

std::uint64_t addTrustedCertificate(std::string pem) {
  auto& registry = trustRegistry();
  std::lock_guard lock(registry.mutex);
  // The id is what removeTrustedCertificate takes. The bumped generation makes the next
  // clientTlsContext call rebuild, and connections already under way keep their context.
  const std::uint64_t id = registry.nextId++;
  registry.certificates.emplace(id, std::move(pem));
  ++registry.generation;
  return id;
}

void removeTrustedCertificate(std::uint64_t id) {
  auto& registry = trustRegistry();
  std::lock_guard lock(registry.mutex);
  // An unknown or already removed id changes nothing and leaves the cached context in use.
  if (registry.certificates.erase(id) > 0) ++registry.generation;
}

}  // namespace platform::net
