/*
 * Exercises PulvaneWebSocketConnection against an in-process gateway double, driven by a manual
 * clock. The first tests check the static gateway URL builder. It keeps the base URL's scheme,
 * host and port, uses /ws as the path, and puts the escaped app id, key and token into the query.
 * GatewayTest opens a connection to PushServiceDouble, records listener callbacks as strings, and
 * advances ManualClock to fire pings and scheduled reconnects. runMainUntil pumps the main thread
 * until the double or the listener reaches the expected state.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PulvaneSDK/PulvaneWebSocketConnection.h"
#include "PulvaneSDKTestSupport/PushServiceDouble.h"
#include "platform/Dispatch.h"
#include "platform/testing/ManualClock.h"

namespace pulvane {
namespace {

using platform::testing::ManualClock;
using platform::testing::runMainUntil;
using testing::PushServiceDouble;
using Handshake = PushServiceDouble::Handshake;

// MARK: - Gateway URL

struct URLCase {
  std::string baseUrl;
  // None means gatewayURL must refuse the base URL; otherwise this is the full absoluteString
  // expected.
  std::optional<std::string> gateway;
};

TEST(GatewayURLTest, KeepsOnlySchemeHostAndPortOfTheBaseURL) {
  // The query for the arguments used below. The space in 'app 7' becomes %20, and '&', '=' and '+'
  // in the key become %26, %3D and %2B, so the key cannot split into extra parameters.
  const std::string query = "?appid=app%207&appkey=k%26y%3D%2B&token=abc";
  // Traced cases: https becomes wss and keeps port 8443, while http, ftp or no scheme become ws.
  // User info, path, query and fragment are dropped. A base with no host ('api/v1' or empty) still
  // yields ws:/ws, but a space in the host yields no URL.
  const std::vector<URLCase> cases = {
      {"https://api.example.com:8443/api/v1", "wss://api.example.com:8443/ws" + query},
      {"HTTPS://api.example.com/api/v1?x=1#f", "wss://api.example.com/ws" + query},
      {"http://user:pw@127.0.0.1:8080/api", "ws://127.0.0.1:8080/ws" + query},
      {"ftp://files.example.com", "ws://files.example.com/ws" + query},
      {"//api.example.com/api", "ws://api.example.com/ws" + query},
      {"http://[::1]:9000", "ws://[::1]:9000/ws" + query},
      {"api/v1", "ws:/ws" + query},
      {"http://bad host/api", std::nullopt},
      {"", "ws:/ws" + query},
  };
  for (const auto& c : cases) {
    const auto url = PulvaneWebSocketConnection::gatewayURL(c.baseUrl, "app 7", "k&y=+", "abc");
    // Comparing optionals checks refused and built URLs with one line; the streamed base URL names
    // the failing case.
    EXPECT_EQ(url ? std::optional(url->absoluteString()) : std::nullopt, c.gateway) << c.baseUrl;
  }
}

// The key travels only in the query, escaped: line breaks in it cannot reach the request's head.
TEST(GatewayURLTest, EscapesLineBreaksAndNulInTheQuery) {
  const auto url = PulvaneWebSocketConnection::gatewayURL(
      "https://h.example", "a\r\nb", "k\r\n\r\nGET /x", std::string("t\0u", 3));
  ASSERT_TRUE(url);
  // CR, LF and NUL are percent-encoded, while the '/' in the key's tail stays as it is.
  EXPECT_EQ(url->absoluteString(),
            "wss://h.example/ws?appid=a%0D%0Ab&appkey=k%0D%0A%0D%0AGET%20/x&token=t%00u");
}

// MARK: - The connection against the gateway double

// Records the listener's calls; they all arrive on the main thread.
class RecordingListener : public PulvaneWebSocketConnection::Listener {
 public:
  void gatewayDidOpen() override { record("open"); }
  void gatewayDidClose(std::int64_t code, const std::optional<std::string>& reason) override {
    record("close " + std::to_string(code) + " " + reason.value_or("<none>"));
  }
  void gatewayDidFail(const platform::Error& error) override {
    record("fail " + error.domain() + " " + std::to_string(error.code()) + " " +
           error.localizedDescription());
  }

  // Public so tests can read and clear it directly; each entry is one callback rendered as text.
  std::vector<std::string> events;

 private:
  void record(std::string event) {
    // A callback delivered off the main thread fails the test at the point of delivery.
    EXPECT_TRUE(platform::dispatch::isMainThread());
    events.push_back(std::move(event));
  }
};

// Expected renderings of the two transport failures seen here: a dropped socket, and a refused
// handshake such as the 503 in the back-off test.
const std::string kLost = "fail NSURLErrorDomain -1005 The network connection was lost.";
const std::string kBadResponse =
    "fail NSURLErrorDomain -1011 There was a bad response from the server.";

class GatewayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Stops the connection before the clock and service double members are destroyed.
    if (connection_) connection_->disconnect();
  }

  void connect(const std::optional<std::string>& baseUrl = std::nullopt) {
    // Defaults to the double's own base URL under /api/v1; a test can pass its own base URL to get
    // one with no gateway URL.
    connection_ = PulvaneWebSocketConnection::make(baseUrl.value_or(service_.baseURL("/api/v1")),
                                                   "app-7", "key 9", "tok");
    connection_->setListener(listener_);
    connection_->connect();
  }

  bool waitForEvents(std::size_t count) {
    return runMainUntil([&] { return listener_->events.size() >= count; });
  }
  // The client heard of the open, and the gateway counts the connection as open: only then do
  // the gateway's commands reach it.
  bool waitForOpen(std::size_t events = 1) {
    return waitForEvents(events) &&
           runMainUntil([&] { return service_.openGatewayConnections() == 1; });
  }
  bool waitForHandshakes(std::size_t count) {
    return runMainUntil([&] { return service_.handshakes().size() >= count; });
  }
  // Lets the connection finish what it has been told so far and delivers its reports: what has
  // not been reported then will not be, until the gateway or the clock does something.
  void settle() { EXPECT_TRUE(clock_.runUntilIdle()); }

  std::optional<double> scheduledWait() {
    const auto scheduled = connection_->scheduledReconnect();
    return scheduled ? std::optional(scheduled->wait) : std::nullopt;
  }

  // Checks that a reconnect waits `wait` seconds, then runs the clock to it and waits for the
  // handshake it makes.
  void expectReconnectAfter(double wait) {
    const auto before = service_.handshakes().size();
    const auto scheduled = connection_->scheduledReconnect();
    ASSERT_TRUE(scheduled) << "a reconnect after " << wait << " s";
    EXPECT_EQ(scheduled->wait, wait);
    // The deadline is the clock's uptime plus the wait, compared within 1e-9 because both are
    // doubles.
    EXPECT_NEAR(scheduled->deadline.uptime - clock_.uptime(), wait, 1e-9);
    // Stops 0.01 s short, where the reconnect must still be pending with no new handshake; the
    // last 0.01 s fires it. For a wait of 4, the clock moves 3.99 s and then 0.01 s.
    clock_.advance(wait - 0.01);
    EXPECT_TRUE(connection_->isReconnectScheduled()) << "not before " << wait << " s";
    EXPECT_EQ(service_.handshakes().size(), before);
    clock_.advance(0.01);
    EXPECT_TRUE(waitForHandshakes(before + 1)) << "a reconnect after " << wait << " s";
  }

  ManualClock clock_;
  PushServiceDouble service_;
  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  std::shared_ptr<PulvaneWebSocketConnection> connection_;
};

TEST_F(GatewayTest, OpensOneTaskWithTheKeyOnlyInTheQuery) {
  connect();
  connection_->connect();
  ASSERT_TRUE(waitForEvents(1));
  settle();
  EXPECT_EQ(listener_->events, std::vector<std::string>{"open"});
  EXPECT_TRUE(connection_->isActive());
  EXPECT_FALSE(connection_->isReconnectScheduled());
  ASSERT_EQ(service_.handshakes().size(), 1u) << "a second connect() opens nothing";
  const auto handshake = service_.handshakes().at(0);
  // Only the query carries the key, with its space escaped as %20, and no X-App-Key header is
  // sent.
  EXPECT_EQ(handshake.target, "/ws?appid=app-7&appkey=key%209&token=tok");
  EXPECT_FALSE(handshake.header("X-App-Key"));
}

TEST_F(GatewayTest, PingsEveryThirtySecondsAndIgnoresMessages) {
  connect();
  ASSERT_TRUE(waitForOpen());
  service_.sendText("hello");
  service_.sendBinary(std::string("\x00\x01", 2));
  // Just short of 30 s there is no ping yet. The loop then reaches 30, 60 and 90 s with one ping
  // at each, and the text and binary messages add no listener event.
  clock_.advance(29.99);
  EXPECT_EQ(service_.pingsReceived(), 0u);
  for (std::size_t pings = 1; pings <= 3; ++pings) {
    clock_.advance(pings == 1 ? 0.01 : 30);
    EXPECT_TRUE(runMainUntil([&] { return service_.pingsReceived() == pings; }));
  }
  settle();
  EXPECT_EQ(listener_->events, std::vector<std::string>{"open"});
}

TEST_F(GatewayTest, UnansweredPingsChangeNothingUntilTheConnectionDrops) {
  service_.setAnswersPings(false);
  connect();
  ASSERT_TRUE(waitForOpen());
  clock_.advance(95);  // three pings, none answered
  settle();
  EXPECT_EQ(listener_->events, std::vector<std::string>{"open"});

  // The drop yields one failure report and the first back-off of 1 s.
  service_.drop();
  ASSERT_TRUE(waitForEvents(2));
  settle();
  EXPECT_EQ(listener_->events, (std::vector<std::string>{"open", kLost}))
      << "the failing pings of the same task report nothing more";
  expectReconnectAfter(1);
}

TEST_F(GatewayTest, SuccessiveFailuresBackOffUpToFifteenSeconds) {
  service_.setHandshake(Handshake::refuse, 503);
  connect();
  ASSERT_TRUE(waitForEvents(1));
  // Each failed handshake doubles the wait: 1, 2, 4, 8, then 16 is capped at 15 and stays there.
  for (const double wait : {1.0, 2.0, 4.0, 8.0, 15.0, 15.0}) {
    const auto failures = listener_->events.size();
    settle();
    expectReconnectAfter(wait);
    ASSERT_TRUE(waitForEvents(failures + 1));
  }
  for (const auto& event : listener_->events) EXPECT_EQ(event, kBadResponse);
}

TEST_F(GatewayTest, ARefusedHandshakeIsReportedOnceAndWaitsForReconnectIfNeeded) {
  // A 401 is reported under the PulvaneWS domain with the HTTP status as its code, unlike the
  // transport error for 503.
  service_.setHandshake(Handshake::refuse, 401);
  connect();
  ASSERT_TRUE(waitForEvents(1));
  settle();
  EXPECT_EQ(listener_->events,
            std::vector<std::string>{"fail PulvaneWS 401 auth failed: HTTP 401"});
  EXPECT_FALSE(connection_->isReconnectScheduled()) << "a refusal is not retried";
  // Two minutes pass with no new handshake, yet the connection stays active.
  clock_.advance(120);
  EXPECT_EQ(service_.handshakes().size(), 1u);
  EXPECT_TRUE(connection_->isActive());

  // Each request after a refusal schedules a reconnect at 1 s; the second request below also waits
  // 1 s instead of continuing at 2 s.
  connection_->reconnectIfNeeded();
  expectReconnectAfter(1);
  ASSERT_TRUE(waitForEvents(2));
  settle();
  EXPECT_FALSE(connection_->isReconnectScheduled());
  connection_->reconnectIfNeeded();
  expectReconnectAfter(1);
}

// Without a gateway URL the connection stays active without a task, and every reconnect that
// reconnectIfNeeded() asks for ends the same way.
TEST_F(GatewayTest, ABaseURLWithoutAGatewayURLOpensNothing) {
  connect("http://bad host/api");
  EXPECT_TRUE(connection_->isActive());
  EXPECT_FALSE(connection_->isReconnectScheduled());
  connection_->reconnectIfNeeded();
  EXPECT_EQ(scheduledWait(), 1.0);
  clock_.advance(1);
  // The reconnect fired but, with no URL, made no handshake and reported nothing.
  EXPECT_FALSE(connection_->isReconnectScheduled());
  connection_->reconnectIfNeeded();
  EXPECT_EQ(scheduledWait(), 1.0) << "each request starts the back-off again";
  clock_.advance(1);
  settle();
  EXPECT_TRUE(listener_->events.empty());
  EXPECT_TRUE(service_.handshakes().empty());
}

struct CloseCase {
  std::string name;
  std::uint16_t code;
  std::string reason;  // the bytes the gateway sends
  // Seconds the connection stays open before the gateway closes it; for code 1011 this decides the
  // wait.
  double openSeconds;
  std::optional<double> reconnectAfter;  // none: no reconnect
  std::string reported = "<same>";       // the reason the listener hears, when not the same

  // Names the parameter in gtest output by its case name instead of its bytes.
  friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class GatewayCloseTest : public GatewayTest, public ::testing::WithParamInterface<CloseCase> {};

// Every case starts after one failed attempt, so the back-off stands at 2 seconds.
TEST_P(GatewayCloseTest, ReportsTheCloseAndReconnectsUnlessItWasMeant) {
  const auto& c = GetParam();
  // The first handshake is dropped and reported as kLost; the 1 s reconnect after it is accepted.
  service_.setHandshake(Handshake::drop);
  connect();
  ASSERT_TRUE(waitForEvents(1));
  service_.setHandshake(Handshake::accept);
  settle();
  expectReconnectAfter(1);
  ASSERT_TRUE(waitForOpen(2));

  clock_.advance(c.openSeconds);
  service_.close(c.code, c.reason);
  ASSERT_TRUE(waitForEvents(3));
  settle();
  const std::string reported = c.reported != "<same>" ? c.reported
                               : c.reason.empty()     ? "<none>"
                                                      : c.reason;
  const std::vector<std::string> expected = {kLost, "open",
                                             "close " + std::to_string(c.code) + " " + reported};
  EXPECT_EQ(listener_->events, expected);
  EXPECT_TRUE(connection_->isActive());
  if (c.reconnectAfter) {
    expectReconnectAfter(*c.reconnectAfter);
  } else {
    EXPECT_FALSE(connection_->isReconnectScheduled());
    // A minute later only the two handshakes made so far exist.
    clock_.advance(60);
    EXPECT_EQ(service_.handshakes().size(), 2u);
  }
}

// Codes 1000, 1001 and 4001 are not retried. After 10 s open, 1011 reconnects at 2 s, continuing
// the back-off; after 45 s open it reconnects at 1 s. Reasons that are not valid UTF-8 reach the
// listener as none.
INSTANTIATE_TEST_SUITE_P(
    Codes, GatewayCloseTest,
    ::testing::Values(CloseCase{"Normal", 1000, "bye", 10, std::nullopt},
                      CloseCase{"GoingAway", 1001, "", 10, std::nullopt},
                      CloseCase{"Kicked", 4001, "replaced by another device", 10, std::nullopt},
                      CloseCase{"KickedWithAReasonThatIsNotUTF8", 4001, "\xff\xfe\xc0\x80", 10,
                                std::nullopt, "<none>"},
                      CloseCase{"ServerErrorWithAReasonThatIsNotUTF8", 1011, "\xe9t\xe9", 10, 2.0,
                                "<none>"},
                      CloseCase{"ServerErrorSoonAfterOpening", 1011, "oops", 10, 2.0},
                      CloseCase{"ServerErrorAfterALongOpen", 1011, "重启", 45, 1.0}),
    [](const auto& test) { return test.param.name; });

TEST_F(GatewayTest, DisconnectClosesWithGoingAwayAndReportsNothingMore) {
  connect();
  ASSERT_TRUE(waitForEvents(1));
  connection_->disconnect();
  EXPECT_FALSE(connection_->isActive());
  // The client's close frame reaches the double asynchronously, so the main thread is pumped until
  // it arrives.
  ASSERT_TRUE(runMainUntil([&] { return !service_.clientCloseCodes().empty(); }));
  EXPECT_EQ(service_.clientCloseCodes(), std::vector<std::uint16_t>{1001});
  settle();
  EXPECT_FALSE(connection_->isReconnectScheduled());
  clock_.advance(60);
  EXPECT_EQ(listener_->events, std::vector<std::string>{"open"});
  EXPECT_EQ(service_.handshakes().size(), 1u);
}

TEST_F(GatewayTest, APendingReconnectFindsTheConnectionInactive) {
  service_.setHandshake(Handshake::drop);
  connect();
  ASSERT_TRUE(waitForEvents(1));
  settle();
  connection_->disconnect();
  EXPECT_EQ(scheduledWait(), 1.0) << "disconnect() leaves the reconnect scheduled";
  clock_.advance(1);
  EXPECT_FALSE(connection_->isReconnectScheduled()) << "it fired";
  connection_->reconnectIfNeeded();
  EXPECT_FALSE(connection_->isReconnectScheduled()) << "an inactive connection stays idle";
  clock_.advance(60);
  // The fired reconnect made no handshake because disconnect() had made the connection inactive.
  EXPECT_EQ(service_.handshakes().size(), 1u);
  EXPECT_EQ(listener_->events, std::vector<std::string>{kLost});
}

// A dropped connection must not stay alive with its session.
TEST_F(GatewayTest, DisconnectedConnectionsAreFreed) {
  // Covers both an open connection and one waiting for a reconnect after a dropped handshake.
  for (const auto handshake : {Handshake::accept, Handshake::drop}) {
    service_.setHandshake(handshake);
    listener_->events.clear();
    connect();
    ASSERT_TRUE(waitForEvents(1));
    // A weak_ptr observes the object's lifetime without keeping it alive.
    const std::weak_ptr<PulvaneWebSocketConnection> watched = connection_;
    connection_->disconnect();
    // With the fixture's reference gone, expiry shows that no other owner keeps the connection
    // alive.
    connection_.reset();
    EXPECT_TRUE(runMainUntil([&] { return watched.expired(); }))
        << (handshake == Handshake::accept ? "open" : "waiting for a reconnect");
  }
}

// The session's calls belong on the state queue; one that arrives elsewhere is a programming
// error, caught at once.
TEST(GatewayQueueTest, ASessionCallOffTheStateQueueAborts) {
  const auto connection =
      PulvaneWebSocketConnection::make("https://gateway.example", "app-7", "key", "tok");
  // Calls the session delegate directly from the test thread, off the state queue; each call must
  // abort with a message containing the queue label.
  platform::URLSessionDelegate& delegate = *connection;
  EXPECT_DEATH(delegate.didOpenWithProtocol(nullptr, std::nullopt),
               PulvaneWebSocketConnection::kStateQueueLabel.data());
  EXPECT_DEATH(delegate.didCompleteWithError(nullptr, std::nullopt),
               PulvaneWebSocketConnection::kStateQueueLabel.data());
  connection->disconnect();
}

}  // namespace
}  // namespace pulvane
