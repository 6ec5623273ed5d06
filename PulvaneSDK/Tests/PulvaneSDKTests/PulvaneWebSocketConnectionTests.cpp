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
  std::optional<std::string> gateway;
};

TEST(GatewayURLTest, KeepsOnlySchemeHostAndPortOfTheBaseURL) {
  const std::string query = "?appid=app%207&appkey=k%26y%3D%2B&token=abc";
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
    EXPECT_EQ(url ? std::optional(url->absoluteString()) : std::nullopt, c.gateway) << c.baseUrl;
  }
}

// The key travels only in the query, escaped: line breaks in it cannot reach the request's head.
TEST(GatewayURLTest, EscapesLineBreaksAndNulInTheQuery) {
  const auto url = PulvaneWebSocketConnection::gatewayURL(
      "https://h.example", "a\r\nb", "k\r\n\r\nGET /x", std::string("t\0u", 3));
  ASSERT_TRUE(url);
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

  std::vector<std::string> events;

 private:
  void record(std::string event) {
    EXPECT_TRUE(platform::dispatch::isMainThread());
    events.push_back(std::move(event));
  }
};

const std::string kLost = "fail NSURLErrorDomain -1005 The network connection was lost.";
const std::string kBadResponse =
    "fail NSURLErrorDomain -1011 There was a bad response from the server.";

class GatewayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (connection_) connection_->disconnect();
  }

  void connect() {
    connection_ =
        PulvaneWebSocketConnection::make(service_.baseURL("/api/v1"), "app-7", "key 9", "tok");
    connection_->setListener(listener_);
    connection_->connect();
  }

  bool waitForEvents(std::size_t count) {
    return runMainUntil([&] { return listener_->events.size() >= count; });
  }
  bool waitForHandshakes(std::size_t count) {
    return runMainUntil([&] { return service_.handshakes().size() >= count; });
  }
  // The gateway saw no further handshake for a moment of real time.
  bool handshakesStay(std::size_t count) {
    return !runMainUntil([&] { return service_.handshakes().size() > count; }, 0.2);
  }
  // Runs `wait` seconds of the clock and checks that the next handshake comes exactly then.
  void expectReconnectAfter(double wait) {
    const auto before = service_.handshakes().size();
    clock_.advance(wait - 0.01);
    EXPECT_TRUE(handshakesStay(before)) << "no reconnect before " << wait << " s";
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
  EXPECT_EQ(listener_->events, std::vector<std::string>{"open"});
  EXPECT_TRUE(connection_->isActive());
  EXPECT_TRUE(handshakesStay(1)) << "a second connect() opens nothing";
  const auto handshake = service_.handshakes().at(0);
  EXPECT_EQ(handshake.target, "/ws?appid=app-7&appkey=key%209&token=tok");
  EXPECT_FALSE(handshake.header("X-App-Key"));
}

TEST_F(GatewayTest, PingsEveryThirtySecondsAndIgnoresMessages) {
  connect();
  ASSERT_TRUE(waitForEvents(1));
  service_.sendText("hello");
  service_.sendBinary(std::string("\x00\x01", 2));
  clock_.advance(29.99);
  EXPECT_EQ(service_.pingsReceived(), 0u);
  for (std::size_t pings = 1; pings <= 3; ++pings) {
    clock_.advance(pings == 1 ? 0.01 : 30);
    EXPECT_TRUE(runMainUntil([&] { return service_.pingsReceived() == pings; }));
  }
  EXPECT_EQ(listener_->events, std::vector<std::string>{"open"});
}

TEST_F(GatewayTest, UnansweredPingsChangeNothingUntilTheConnectionDrops) {
  service_.setAnswersPings(false);
  connect();
  ASSERT_TRUE(waitForEvents(1));
  clock_.advance(95);
  EXPECT_FALSE(runMainUntil([&] { return listener_->events.size() > 1; }, 0.2));

  service_.drop();
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_FALSE(runMainUntil([&] { return listener_->events.size() > 2; }, 0.2))
      << "the failing pings of the same task report nothing more";
  EXPECT_EQ(listener_->events, (std::vector<std::string>{"open", kLost}));
  expectReconnectAfter(1);
}

TEST_F(GatewayTest, SuccessiveFailuresBackOffUpToFifteenSeconds) {
  service_.setHandshake(Handshake::refuse, 503);
  connect();
  ASSERT_TRUE(waitForEvents(1));
  for (const double wait : {1.0, 2.0, 4.0, 8.0, 15.0, 15.0}) {
    const auto failures = listener_->events.size();
    expectReconnectAfter(wait);
    ASSERT_TRUE(waitForEvents(failures + 1));
  }
  for (const auto& event : listener_->events) EXPECT_EQ(event, kBadResponse);
}

TEST_F(GatewayTest, ARefusedHandshakeIsReportedOnceAndWaitsForReconnectIfNeeded) {
  service_.setHandshake(Handshake::refuse, 401);
  connect();
  ASSERT_TRUE(waitForEvents(1));
  EXPECT_FALSE(runMainUntil([&] { return listener_->events.size() > 1; }, 0.2));
  EXPECT_EQ(listener_->events,
            std::vector<std::string>{"fail PulvaneWS 401 auth failed: HTTP 401"});
  clock_.advance(120);
  EXPECT_TRUE(handshakesStay(1)) << "a refusal is not retried";
  EXPECT_TRUE(connection_->isActive());

  connection_->reconnectIfNeeded();
  expectReconnectAfter(1);
  ASSERT_TRUE(waitForEvents(2));
  connection_->reconnectIfNeeded();
  expectReconnectAfter(1);
}

struct CloseCase {
  std::string name;
  std::uint16_t code;
  std::string reason;  // the bytes the gateway sends
  double openSeconds;
  std::optional<double> reconnectAfter;  // none: no reconnect
  std::string reported = "<same>";       // the reason the listener hears, when not the same

  friend void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }
};

class GatewayCloseTest : public GatewayTest, public ::testing::WithParamInterface<CloseCase> {};

// Every case starts after one failed attempt, so the back-off stands at 2 seconds.
TEST_P(GatewayCloseTest, ReportsTheCloseAndReconnectsUnlessItWasMeant) {
  const auto& c = GetParam();
  service_.setHandshake(Handshake::drop);
  connect();
  ASSERT_TRUE(waitForEvents(1));
  service_.setHandshake(Handshake::accept);
  expectReconnectAfter(1);
  ASSERT_TRUE(waitForEvents(2));
  ASSERT_TRUE(runMainUntil([&] { return service_.openGatewayConnections() == 1; }));

  clock_.advance(c.openSeconds);
  service_.close(c.code, c.reason);
  ASSERT_TRUE(waitForEvents(3));
  const std::string reported = c.reported != "<same>" ? c.reported
                               : c.reason.empty()     ? "<none>"
                                                      : c.reason;
  const std::vector<std::string> expected = {kLost, "open",
                                             "close " + std::to_string(c.code) + " " + reported};
  EXPECT_EQ(listener_->events, expected);
  if (c.reconnectAfter) {
    expectReconnectAfter(*c.reconnectAfter);
  } else {
    clock_.advance(60);
    EXPECT_TRUE(handshakesStay(2));
    EXPECT_TRUE(connection_->isActive());
  }
}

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
  ASSERT_TRUE(runMainUntil([&] { return !service_.clientCloseCodes().empty(); }));
  EXPECT_EQ(service_.clientCloseCodes(), std::vector<std::uint16_t>{1001});
  clock_.advance(60);
  EXPECT_FALSE(runMainUntil([&] { return listener_->events.size() > 1; }, 0.2));
  EXPECT_TRUE(handshakesStay(1));
}

TEST_F(GatewayTest, APendingReconnectFindsTheConnectionInactive) {
  service_.setHandshake(Handshake::drop);
  connect();
  ASSERT_TRUE(waitForEvents(1));
  connection_->disconnect();
  clock_.advance(1);
  EXPECT_TRUE(handshakesStay(1));
  connection_->reconnectIfNeeded();
  clock_.advance(60);
  EXPECT_TRUE(handshakesStay(1));
}

// A dropped connection must not stay alive with its session.
TEST_F(GatewayTest, DisconnectedConnectionsAreFreed) {
  for (const auto handshake : {Handshake::accept, Handshake::drop}) {
    service_.setHandshake(handshake);
    listener_->events.clear();
    connect();
    ASSERT_TRUE(waitForEvents(1));
    const std::weak_ptr<PulvaneWebSocketConnection> watched = connection_;
    connection_->disconnect();
    connection_.reset();
    EXPECT_TRUE(runMainUntil([&] { return watched.expired(); }))
        << (handshake == Handshake::accept ? "open" : "waiting for a reconnect");
  }
}

}  // namespace
}  // namespace pulvane
