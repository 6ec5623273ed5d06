/*
 * Checks URLSession data and WebSocket tasks against real sockets on 127.0.0.1. ScriptedPeer
 * serves one connection on its own thread and hands the received request bytes back through a
 * promise. load runs one data task and records its completion, including whether it ran on the
 * session's delegate queue. SilentListener only tells whether a client ever connected.
 * Parameterised suites map peer behaviour to URL-loading error codes, drive time-outs from a
 * ManualClock, and check that header fields holding CR, LF or NUL end a task before it connects.
 * Every wait is capped at 10 s of real time, so a hang shows up as a failed assertion, not a stuck
 * run.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/URLSession.h"
#include "platform/testing/ManualClock.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A peer on 127.0.0.1 for one connection: it reads one request and then answers with the given
// bytes, closes without answering, or stays quiet until the client goes away. It runs on a
// thread of its own with blocking sockets, as a remote server would run apart from the client.
class ScriptedPeer {
 public:
  // answer sends answer_ once the whole request is read, closeWithoutAnswer closes straight after
  // reading, and stayQuiet keeps reading and discarding until the client closes or the peer is
  // destroyed.
  enum class Action { answer, closeWithoutAnswer, stayQuiet };

  // sin_port stays zero from the value-initialised address, so the kernel picks a free port and
  // getsockname reads it back. The thread starts last, so serve sees every field already set.
  explicit ScriptedPeer(Action action, std::string answer = {})
      : action_(action), answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 4);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::pipe2(stopPipe_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }

  // The stop byte must be written before join: otherwise a serve thread waiting for a client or in
  // stayQuiet would hold join for up to 10 s per poll. The descriptors are closed only after join,
  // so the thread never uses a closed one.
  ~ScriptedPeer() {
    const char stop = 1;
    ::write(stopPipe_[1], &stop, 1);
    thread_.join();
    ::close(listener_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  std::uint16_t port() const { return port_; }
  // pathAndQuery is appended as it stands, so it should begin with "/".
  std::string url(std::string_view pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
  }

  // The request as received; empty when none arrived within 10 s.
  std::string request() {
    // A promise yields its future only once; a second call to request() on the same peer throws
    // std::future_error.
    auto future = request_.get_future();
    if (future.wait_for(10s) != std::future_status::ready) return {};
    return future.get();
  }

 private:
  // Waits until `fd` is readable; false when the test is over first.
  bool waitReadable(int fd) {
    // The stop pipe is checked first, so shutdown wins even when fd is readable too. A hang-up
    // also sets revents, so a closed connection counts as readable and the following recv returns
    // 0.
    pollfd entries[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // A poll timeout of 10000 ms returns 0 and an error returns -1; both end the loop with false.
    while (::poll(entries, 2, 10000) > 0) {
      if (entries[1].revents) return false;
      if (entries[0].revents) return true;
    }
    return false;
  }

  void serve() {
    // With no client, an empty request is still published, so request() does not wait out its 10
    // s.
    if (!waitReadable(listener_)) return request_.set_value({});
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string received;
    // wanted stays npos until the head is complete. It then becomes the head, the blank line and
    // the body: a head ending at offset 100 with Content-Length 7 gives 100 + 4 + 7 = 111 bytes.
    std::size_t wanted = std::string::npos;
    char buffer[4096];
    while (received.size() < wanted && waitReadable(connection)) {
      const auto got = ::recv(connection, buffer, sizeof buffer, 0);
      // 0 means the client closed and a negative value is an error; either way, whatever arrived
      // is reported.
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
      const auto headEnd = received.find("\r\n\r\n");
      if (headEnd == std::string::npos) continue;
      std::size_t bodyLength = 0;
      // Only this exact spelling is matched, and only inside the head. stoul stops at the "\r"
      // after the digits.
      const auto field = received.find("Content-Length: ");
      if (field != std::string::npos && field < headEnd) {
        bodyLength = std::stoul(received.substr(field + 16));
      }
      wanted = headEnd + 4 + bodyLength;
    }
    // The request is published before any answer, so a test blocked in request() knows the full
    // request has been read. The cancellation case relies on this.
    request_.set_value(received);
    // The answer goes out in one send and is followed by close, which is what ends a body that has
    // no Content-Length. closeWithoutAnswer skips both branches and just closes.
    if (action_ == Action::answer) {
      ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    } else if (action_ == Action::stayQuiet) {
      // Ends on client EOF, on a recv error, on the stop byte, or after 10 s of silence.
      while (waitReadable(connection)) {
        if (::recv(connection, buffer, sizeof buffer, 0) <= 0) break;
      }
    }
    ::close(connection);
  }

  Action action_;
  std::string answer_;
  int listener_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::promise<std::string> request_;
  std::thread thread_;
};

struct Outcome {
  std::optional<Data> data;
  std::optional<HTTPURLResponse> response;
  std::optional<Error> error;
  // True when the completion handler ran on the session's delegate queue.
  bool onDelegateQueue = false;
};

std::string text(const std::optional<Data>& data) {
  return data ? std::string(data->begin(), data->end()) : std::string("<none>");
}

Data bytes(std::string_view text) {
  return Data(text.begin(), text.end());
}

// Runs one data task to its end; nothing when it did not end within 10 s.
std::optional<Outcome> load(const URLRequest& request, URLSessionConfiguration configuration = {},
                            const std::function<void(URLSessionDataTask&)>& afterResume = {}) {
  // afterResume runs after resume and before the wait, so it can act on a task that is already in
  // flight, for example to cancel it.
  const auto session = URLSession::make(configuration);
  std::promise<Outcome> promise;
  const auto task = session->dataTask(
      request, [&promise, queue = session->delegateQueue()](auto data, auto response, auto error) {
        promise.set_value(
            Outcome{std::move(data), std::move(response), std::move(error), queue.isCurrent()});
      });
  task->resume();
  if (afterResume) afterResume(*task);
  auto future = promise.get_future();
  if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST(URLSessionDataTaskTest, SendsTheRequestAndReadsTheResponse) {
  ScriptedPeer peer(ScriptedPeer::Action::answer,
                    "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Seen: a\r\n"
                    "X-Seen: b\r\nContent-Length: 11\r\n\r\n{\"ok\":true}");
  URLRequest request(*URL::fromString(peer.url("/api/v1/items?x=1")));
  request.httpMethod = "POST";
  request.setValue("application/json", "Content-Type");
  request.setValue("first", "User-Agent");
  // Header names match without regard to case: this replaces the value set two lines up and keeps
  // its position, which the expected request below shows.
  request.setValue("Tester/1", "user-agent");  // replaces the value, keeps the place
  request.setValue("key", "X-App-Key");
  request.httpBody = bytes(R"({"a":1})");

  const auto outcome = load(request);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->error);
  EXPECT_TRUE(outcome->onDelegateQueue);
  EXPECT_EQ(text(outcome->data), R"({"ok":true})");
  ASSERT_TRUE(outcome->response);
  EXPECT_EQ(outcome->response->statusCode, 201);
  EXPECT_EQ(outcome->response->headers.value("content-type"), "application/json");
  // Both repeated X-Seen fields come back joined with ", ", and the lookup above finds
  // Content-Type through a lower-case name.
  EXPECT_EQ(outcome->response->headers.value("X-Seen"), "a, b");

  // Host comes first, then the fields in the order they were first set, then Content-Length: 7,
  // the length of the body {"a":1}.
  const std::string expected =
      "POST /api/v1/items?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
      "\r\nContent-Type: application/json\r\nUser-Agent: Tester/1\r\n"
      "X-App-Key: key\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  EXPECT_EQ(peer.request(), expected);
}

TEST(URLSessionDataTaskTest, AResponseWithoutALengthEndsWithTheConnection) {
  // Without Content-Length, the body runs until the peer closes, which serve does right after
  // sending.
  ScriptedPeer peer(ScriptedPeer::Action::answer, "HTTP/1.1 200 OK\r\n\r\nuntil the end");
  const auto outcome = load(URLRequest(*URL::fromString(peer.url("/"))));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->error);
  EXPECT_EQ(text(outcome->data), "until the end");
}

// One failure scenario: the peer's behaviour, the URL to load, both time-outs in seconds, whether
// to cancel, and the error code expected.
struct FailureCase {
  std::string name;
  std::optional<ScriptedPeer::Action> peer;  // none: nothing listens
  std::string answer;
  std::string url;  // "<peer>" stands for the peer's URL
  double requestTimeout = 10;
  double resourceTimeout = 10;
  bool cancel = false;
  std::int64_t code;
};

class URLSessionFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(URLSessionFailureTest, EndsWithTheURLLoadingError) {
  const auto& c = GetParam();
  // The peer lives in an optional declared here, so it stays up until the outcome has arrived.
  std::optional<ScriptedPeer> peer;
  std::string url = c.url;
  if (c.peer) {
    peer.emplace(*c.peer, c.answer);
    if (url == "<peer>") url = peer->url("/");
  } else if (url == "<peer>") {
    // A port that was free a moment ago: nothing accepts there.
    ScriptedPeer gone(ScriptedPeer::Action::closeWithoutAnswer);
    // The URL keeps the port after gone is destroyed at the closing brace; its listener is then
    // closed, so connecting is refused.
    url = gone.url("/");
  }
  URLSessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = c.requestTimeout;
  configuration.timeoutIntervalForResource = c.resourceTimeout;
  URLRequest request(*URL::fromString(url));
  request.httpMethod = "POST";
  request.httpBody = bytes("{}");

  const auto outcome = load(request, configuration, [&](URLSessionDataTask& task) {
    // Cases that do not cancel leave the task alone.
    if (!c.cancel) return;
    if (peer) peer->request();  // cancel while the request waits for its answer
    task.cancel();
  });
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->error);
  // Every failure case must report the URL-loading domain, the failing URL in userInfo, no data,
  // and a completion on the delegate queue.
  EXPECT_EQ(outcome->error->domain(), kURLErrorDomain);
  EXPECT_EQ(outcome->error->code(), c.code) << outcome->error->localizedDescription();
  EXPECT_TRUE(outcome->error->userInfo().find(kURLErrorFailingURLStringKey));
  EXPECT_FALSE(outcome->data);
  EXPECT_TRUE(outcome->onDelegateQueue);
}

using Action = ScriptedPeer::Action;

// ClosedInTheBody promises 10 body bytes and sends 3. NotHTTP answers without an HTTP status line.
// NoProgress and TooLongInAll each set one time-out to 0.2 s against a quiet peer. NoHost has an
// empty authority.
INSTANTIATE_TEST_SUITE_P(
    Cases, URLSessionFailureTest,
    ::testing::Values(
        FailureCase{"NothingListens", std::nullopt, "", "<peer>", 10, 10, false,
                    kURLErrorCannotConnectToHost},
        FailureCase{"ClosedWithoutAnswer", Action::closeWithoutAnswer, "", "<peer>", 10, 10, false,
                    kURLErrorNetworkConnectionLost},
        FailureCase{"ClosedInTheBody", Action::answer,
                    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "<peer>", 10, 10, false,
                    kURLErrorNetworkConnectionLost},
        FailureCase{"NotHTTP", Action::answer, "SMTP ready\r\n\r\n", "<peer>", 10, 10, false,
                    kURLErrorCannotParseResponse},
        FailureCase{"NoProgress", Action::stayQuiet, "", "<peer>", 0.2, 10, false,
                    kURLErrorTimedOut},
        FailureCase{"TooLongInAll", Action::stayQuiet, "", "<peer>", 10, 0.2, false,
                    kURLErrorTimedOut},
        FailureCase{"Cancelled", Action::stayQuiet, "", "<peer>", 10, 10, true, kURLErrorCancelled},
        FailureCase{"OtherScheme", std::nullopt, "", "ftp://127.0.0.1/", 10, 10, false,
                    kURLErrorUnsupportedURL},
        FailureCase{"NoHost", std::nullopt, "", "http:///path", 10, 10, false, kURLErrorBadURL}),
    [](const auto& test) { return test.param.name; });

// A data task's time-outs run on the platform clock: under a manual clock they wait for it, and
// nothing else.
struct ClockTimeoutCase {
  std::string name;
  double requestTimeout;
  double resourceTimeout;
};

class URLSessionClockTimeoutTest : public ::testing::TestWithParam<ClockTimeoutCase> {};

TEST_P(URLSessionClockTimeoutTest, TimeOutsWaitForThePlatformClock) {
  const auto& c = GetParam();
  // The clock's lifetime covers the whole task, up to its end.
  platform::testing::ManualClock clock;
  ScriptedPeer peer(ScriptedPeer::Action::stayQuiet);
  URLSessionConfiguration configuration;
  configuration.timeoutIntervalForRequest = c.requestTimeout;
  configuration.timeoutIntervalForResource = c.resourceTimeout;
  URLRequest request(*URL::fromString(peer.url("/")));
  request.timeoutInterval = 0;  // the session's
  const auto session = URLSession::make(configuration);
  auto ended = std::make_shared<std::promise<std::optional<Error>>>();
  auto endedFuture = ended->get_future();
  const auto task =
      session->dataTask(request, [ended](auto, auto, auto error) { ended->set_value(error); });
  task->resume();
  // This blocks until the peer has read the whole request, so the task is connected and waiting
  // before the clock moves. An empty result means nothing arrived within 10 s.
  ASSERT_FALSE(peer.request().empty());

  // For NoProgress, min(30, 1000) = 30. The clock goes to 29.75, the task must not end within 50
  // ms of real time, and then the clock moves to exactly 30.
  const double due = std::min(c.requestTimeout, c.resourceTimeout);
  clock.advance(due - 0.25);
  EXPECT_EQ(endedFuture.wait_for(50ms), std::future_status::timeout) << "not before " << due;
  clock.advance(0.25);
  // The task arms its request time-out again when it starts to read, which may come just after
  // the peer has read the request; a second period covers that.
  if (endedFuture.wait_for(1s) != std::future_status::ready) clock.advance(due);
  // This wait is real time, and only confirms that the time-out fired once the clock passed due.
  ASSERT_EQ(endedFuture.wait_for(10s), std::future_status::ready);
  const auto error = endedFuture.get();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kURLErrorTimedOut);
}

// In each case the other time-out is far beyond due, so only the one named can fire.
INSTANTIATE_TEST_SUITE_P(Cases, URLSessionClockTimeoutTest,
                         ::testing::Values(ClockTimeoutCase{"NoProgress", 30, 1000},
                                           ClockTimeoutCase{"TooLongInAll", 1000, 60}),
                         [](const auto& test) { return test.param.name; });

// Records a session delegate's calls in order.
class RecordingDelegate : public URLSessionDelegate {
 public:
  void didBecomeInvalidWithError(const std::optional<Error>&) override { record("invalid"); }
  void didCompleteWithError(const std::shared_ptr<URLSessionTask>& task,
                            const std::optional<Error>& error) override {
    // The status is read from the task itself; "none" means the task ended without any response.
    const auto response = task->response();
    record("complete error=" + (error ? std::to_string(error->code()) : std::string("none")) +
           " status=" + (response ? std::to_string(response->statusCode) : std::string("none")));
  }
  void didOpenWithProtocol(const std::shared_ptr<URLSessionWebSocketTask>&,
                           const std::optional<std::string>&) override {
    record("open");
  }
  void didCloseWithCode(const std::shared_ptr<URLSessionWebSocketTask>&, std::int64_t code,
                        const std::optional<Data>&) override {
    record("close " + std::to_string(code));
  }

  // Notifying under the lock means a waitFor sleeping on changed_ sees each event as it is pushed.
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  // The events once there are `count` of them; what there is after 10 s otherwise.
  std::vector<std::string> waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

TEST(URLSessionWebSocketTaskTest, ARefusedHandshakeEndsWithoutAnErrorBeforeReceivesFail) {
  ScriptedPeer peer(ScriptedPeer::Action::answer,
                    "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
  const auto delegate = std::make_shared<RecordingDelegate>();
  const auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
  URLRequest request(
      *URL::fromString("ws://127.0.0.1:" + std::to_string(peer.port()) + "/ws?appid=1"));
  request.networkServiceType = NetworkServiceType::callSignaling;
  // receive is queued right after resume, before the handshake has been answered.
  const auto task = session->webSocketTask(request);
  task->resume();
  task->receive([delegate](auto message, auto error) {
    delegate->record("receive message=" + std::string(message ? "yes" : "no") +
                     " error=" + (error ? std::to_string(error->code()) : std::string("none")));
  });

  // The refused handshake completes the task with no error but with the 401 response. Only after
  // that is the pending receive failed with code -1011 and no message.
  const std::vector<std::string> expected = {"complete error=none status=401",
                                             "receive message=no error=-1011"};
  EXPECT_EQ(delegate->waitFor(2), expected);
  EXPECT_EQ(task->state(), URLSessionTask::State::completed);
  const auto head = peer.request();
  // rfind from position 0 returning 0 means the request begins with this line.
  EXPECT_EQ(head.rfind("GET /ws?appid=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Upgrade: websocket"), std::string::npos) << head;
}

// A listening socket that nobody serves: it tells whether a client came to it.
class SilentListener {
 public:
  SilentListener() {
    // SOCK_NONBLOCK makes accept4 in wasConnected return at once. The kernel queues finished
    // handshakes in the backlog without any accept, so a client that connected is seen even though
    // nobody served it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_; }
  bool wasConnected() const {
    // This consumes one queued connection, so a second call reports only a later client.
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    ::close(connection);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct HeaderCase {
  std::string name;
  std::string field;
  std::string value;
};

class UnsendableHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// A line break or NUL in a header field would add header lines or split the request: both kinds
// of task end with a URL-loading error before they connect.
TEST_P(UnsendableHeaderTest, EndsTheTaskWithoutConnecting) {
  const auto& c = GetParam();
  SilentListener listener;
  const std::string address = "127.0.0.1:" + std::to_string(listener.port());

  URLRequest post(*URL::fromString("http://" + address + "/api/v1/apps/1/devices"));
  post.httpMethod = "POST";
  post.setValue("application/json", "Content-Type");
  post.setValue(c.value, c.field);
  const auto outcome = load(post);
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain(), kURLErrorDomain);
  // The data task reports kURLErrorUnknown, with a description naming the three forbidden
  // characters.
  EXPECT_EQ(outcome->error->code(), kURLErrorUnknown);
  EXPECT_EQ(outcome->error->localizedDescription(),
            "A header field of the request holds CR, LF or NUL.");
  EXPECT_TRUE(outcome->onDelegateQueue);

  const auto delegate = std::make_shared<RecordingDelegate>();
  const auto session = URLSession::make(URLSessionConfiguration::ephemeral(), delegate);
  URLRequest upgrade(*URL::fromString("ws://" + address + "/ws"));
  upgrade.setValue(c.value, c.field);
  const auto task = session->webSocketTask(upgrade);
  task->resume();
  // The WebSocket task completes with code -1 and no response; nothing is reported to the open or
  // close callbacks.
  EXPECT_EQ(delegate->waitFor(1), std::vector<std::string>{"complete error=-1 status=none"});
  EXPECT_EQ(task->state(), URLSessionTask::State::completed);

  // This is checked after both tasks have ended, so either one connecting would show here.
  EXPECT_FALSE(listener.wasConnected());
}

// Each value carries CR, LF or NUL alone or combined, and LineBreakInName puts the break in the
// field name instead.
INSTANTIATE_TEST_SUITE_P(
    Fields, UnsendableHeaderTest,
    ::testing::Values(HeaderCase{"AddedLine", "X-App-Key", "k\r\nX-Injected: yes"},
                      HeaderCase{"SplitRequest", "X-App-Key", "k\r\n\r\nGET /other HTTP/1.1"},
                      HeaderCase{"LineFeedOnly", "X-App-Key", "k\nX-Injected: yes"},
                      HeaderCase{"CarriageReturnOnly", "X-App-Key", "k\rX"},
                      HeaderCase{"Nul", "X-App-Key", std::string("k\0x", 3)},
                      HeaderCase{"LineBreakInName", "X-Injected: yes\r\nX-App-Key", "k"}),
    [](const auto& test) { return test.param.name; });

// finishTasksAndInvalidate with no tasks reports "invalid" right away. After that the session must
// drop its delegate and refuse to make new tasks.
TEST(URLSessionTest, AnInvalidatedSessionMakesNoTasksAndLetsGoOfItsDelegate) {
  auto delegate = std::make_shared<RecordingDelegate>();
  const std::weak_ptr<RecordingDelegate> watched = delegate;
  const auto session = URLSession::make({}, delegate);

  session->finishTasksAndInvalidate();
  EXPECT_EQ(delegate->waitFor(1), std::vector<std::string>{"invalid"});
  delegate.reset();
  // The test's own reference is dropped first. The empty sync then waits for the queued block that
  // made the "invalid" call, which may still hold the delegate, so expiry afterwards can only come
  // from the session letting go.
  session->delegateQueue().sync([] {});  // the block that made the last call has finished
  EXPECT_TRUE(watched.expired());
  EXPECT_FALSE(session->delegate());
  EXPECT_FALSE(session->dataTask(URLRequest(*URL::fromString("http://127.0.0.1/")), nullptr));
  EXPECT_FALSE(session->webSocketTask(URLRequest(*URL::fromString("ws://127.0.0.1/"))));
}

TEST(URLSessionTest, InvalidationWaitsForRunningTasks) {
  ScriptedPeer peer(ScriptedPeer::Action::stayQuiet);
  const auto delegate = std::make_shared<RecordingDelegate>();
  const auto session = URLSession::make({}, delegate);
  const auto task = session->dataTask(URLRequest(*URL::fromString(peer.url("/"))), nullptr);
  task->resume();
  // Waiting for the request ensures the task is in flight when invalidation is asked for.
  peer.request();
  session->finishTasksAndInvalidate();
  task->cancel();
  // "invalid" must come only after the running task has completed with -999 from the cancel.
  const std::vector<std::string> expected = {"complete error=-999 status=none", "invalid"};
  EXPECT_EQ(delegate->waitFor(2), expected);
}

}  // namespace
}  // namespace platform
