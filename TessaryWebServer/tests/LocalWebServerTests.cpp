/*
 * Tests LocalWebServer's start, stop and isRunning calls, which settle promises, and what a
 * connecting client sees after each. Every call is awaited through a PromiseProbe that shares
 * `log_`, so each Outcome carries an `order` that lets a test check which promises settled first.
 * Before each test, the fixture writes web/index.html into a temporary bundle folder and creates a
 * fresh server; TearDown stops it again. Ports come from onFreePort, whose callback returns
 * PortAttempt::taken to move on when another process already holds the chosen port.
 * StartupTimeoutTest drives the start-up time-out with a manual clock.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <limits>
#include <mutex>

#include "LocalWebServer.h"
#include "WebServerTestSupport.h"
#include "platform/Network.h"
#include "platform/testing/FreePorts.h"
#include "platform/testing/ManualClock.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace tessary {
namespace {

using platform::testing::freeLoopbackPort;
using platform::testing::onFreePort;
using platform::testing::PortAttempt;
using testing::portResult;
using testing::portWasTaken;
using testing::PromiseProbe;
using testing::RawClient;
using testing::roundTrip;
using Outcome = PromiseProbe::Outcome;

// Rejection message the tests expect when a pending start is cut short by stop, by a start on
// another port or by releasing the server.
constexpr const char* kStopped = "本地 Web 服务已停止";
// Rejection message the tests expect when a listener stays waiting until the start-up time-out.
constexpr const char* kTimedOut = "本地 Web 服务启动超时";

class LocalWebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start refuses with ERR_WEB_ASSETS while this file is missing, as
    // MissingAssetsRefuseTheStartAndStopARunningServer shows.
    folders_.writeBundleFile("web/index.html", "index");
    server_ = LocalWebServer::make();
  }

  void TearDown() override {
    // Guarded because a test may leave `server_` null after resetting it, as
    // ReleasingTheServerClosesItsSocketsAndSettlesPendingStarts does.
    if (server_) settle([&](auto promise) { server_->stop(promise); });
  }

  // Runs `call` with a fresh promise and waits for its settlement.
  template <typename Call>
  Outcome settle(Call call) {
    // The probe writes to the shared `log_`, so its `order` can be compared with the outcomes of
    // every other probe in the test.
    PromiseProbe probe(log_);
    call(probe.promise());
    const auto outcome = probe.wait();
    EXPECT_TRUE(outcome) << "the promise was never settled";
    // A promise that never settled yields a default Outcome, so the test fails through the
    // expectation above instead of dereferencing an empty optional.
    return outcome.value_or(Outcome{});
  }

  Outcome start(std::int64_t port) {
    return settle([&](auto promise) { server_->start(port, promise); });
  }
  struct Started {
    std::uint16_t port = 0;
    Outcome outcome;
  };
  // Starts the server on a free port and checks that it resolved with it; tries another port
  // when a different process took the chosen one first. `pendingPort` is a port that a pending
  // start waits for: starting there would join that start instead of replacing it.
  Started startOnFreePort(std::optional<std::uint16_t> pendingPort = std::nullopt) {
    Started started;
    started.port = onFreePort([&](std::uint16_t candidate) {
      // With no `pendingPort` the optional is empty, so this comparison is false and every
      // candidate gets tried.
      if (candidate == pendingPort) return PortAttempt::taken;
      started.outcome = start(candidate);
      // If the start was rejected because the port was already in use, onFreePort moves on to
      // another candidate.
      return portWasTaken(started.outcome) ? PortAttempt::taken : PortAttempt::done;
    });
    expectResolvedWithPort(started.outcome, started.port);
    return started;
  }
  bool isRunning() {
    const auto outcome = settle([&](auto promise) { server_->isRunning(promise); });
    return outcome.value == platform::Value(true);
  }
  // A client that the server has admitted.
  std::unique_ptr<RawClient> admittedClient(std::uint16_t port, std::size_t expectedCount = 1) {
    auto client = std::make_unique<RawClient>(port);
    EXPECT_TRUE(client->connected());
    // Waits until the server has counted this connection; the second of two clients passes 2.
    EXPECT_TRUE(platform::testing::runMainUntil(
        [&] { return server_->clientCountForTesting() == expectedCount; }));
    return client;
  }

  // The listening socket closes on the networking thread, shortly after the queue let it go.
  static bool stopsListening(std::uint16_t port) {
    // Opens a new connection on each poll and succeeds once a connection is refused.
    return platform::testing::runMainUntil([&] { return !RawClient(port).connected(); });
  }

  static void expectResolvedWithPort(const Outcome& outcome, std::int64_t port) {
    EXPECT_TRUE(outcome.resolved) << outcome.code << ": " << outcome.message;
    // portResult(port) is the value a successful start resolves with.
    EXPECT_EQ(outcome.value, portResult(port));
  }
  static void expectRejected(const Outcome& outcome, std::string_view code,
                             std::string_view message) {
    EXPECT_FALSE(outcome.resolved);
    EXPECT_EQ(outcome.code, code);
    EXPECT_EQ(outcome.message, message);
  }

  platform::testing::TemporaryApplicationFolders folders_;
  std::shared_ptr<PromiseProbe::Log> log_ = std::make_shared<PromiseProbe::Log>();
  std::shared_ptr<LocalWebServer> server_;
};

TEST_F(LocalWebServerTest, StartServesAndStopCancelsEveryClient) {
  const auto port = startOnFreePort().port;
  EXPECT_TRUE(isRunning());
  // A full request and response must succeed before the clients below are opened.
  ASSERT_TRUE(roundTrip(port, "GET / HTTP/1.1\r\n\r\n"));

  auto first = admittedClient(port, 1);
  auto second = admittedClient(port, 2);
  // Both clients are still open when stop is called, so the stop itself has to close them.
  const auto stopped = settle([&](auto promise) { server_->stop(promise); });
  EXPECT_TRUE(stopped.resolved);
  EXPECT_TRUE(stopped.value.isNull());
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(server_->clientCountForTesting(), 0u);
  EXPECT_TRUE(first->closedWithoutResponse());
  EXPECT_TRUE(second->closedWithoutResponse());
  EXPECT_TRUE(stopsListening(port));
}

TEST_F(LocalWebServerTest, ListensOnlyOn127001) {
  const auto port = startOnFreePort().port;
  ASSERT_TRUE(RawClient(port).connected());
  // Another address of this machine: 127.0.0.2 reaches a socket bound to every address.
  EXPECT_FALSE(RawClient(port, INADDR_LOOPBACK + 1).connected());
}

TEST_F(LocalWebServerTest, StopWithNothingRunningResolvesNull) {
  // A server that nothing has started yet.
  EXPECT_FALSE(isRunning());
  const auto stopped = settle([&](auto promise) { server_->stop(promise); });
  EXPECT_TRUE(stopped.resolved);
  EXPECT_TRUE(stopped.value.isNull());
  EXPECT_FALSE(isRunning());
}

TEST_F(LocalWebServerTest, InvalidPortIsRefusedAndARunningServerKeepsItsClients) {
  const auto port = startOnFreePort().port;
  auto client = admittedClient(port);

  // Out of range on both sides, plus the 64-bit extremes: truncated to 16 bits, int64 max becomes
  // 65535, a valid port, so its refusal shows the range is checked on the full value.
  for (const std::int64_t invalid :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{65536},
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    expectRejected(start(invalid), "ERR_WEB_PORT", "端口必须在 1 到 65535 之间");
  }
  EXPECT_TRUE(isRunning());
  EXPECT_EQ(server_->clientCountForTesting(), 1u);
  // The client admitted before the refused starts still gets a complete 200 response.
  client->send("GET / HTTP/1.1\r\n\r\n");
  const auto raw = client->readUntilClosed();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST_F(LocalWebServerTest, StartOnTheRunningPortResolvesAtOnceAndKeepsClients) {
  const auto port = startOnFreePort().port;
  auto client = admittedClient(port);

  // A start on the port already being served resolves with that port and does not restart the
  // listener.
  expectResolvedWithPort(start(port), port);
  EXPECT_EQ(server_->clientCountForTesting(), 1u);
  EXPECT_TRUE(client->staysOpen(0));
}

TEST_F(LocalWebServerTest, StartsForOnePortBeforeReadyAreResolvedTogetherInOrder) {
  std::optional<Outcome> firstOutcome;
  std::optional<Outcome> secondOutcome;
  const auto port = onFreePort([&](std::uint16_t candidate) {
    // Hold the queue so that both starts are queued before the listener can report.
    std::mutex hold;
    std::unique_lock held(hold);
    // This task blocks on `hold` until `held` is released below, so both start calls are queued
    // behind it.
    server_->queue().async([&] { std::lock_guard wait(hold); });
    PromiseProbe first(log_), second(log_);
    server_->start(candidate, first.promise());
    server_->start(candidate, second.promise());
    held.unlock();
    firstOutcome = first.wait();
    secondOutcome = second.wait();
    // Only the first outcome decides a retry, because the second start joins the first one on the
    // same port.
    return firstOutcome && portWasTaken(*firstOutcome) ? PortAttempt::taken : PortAttempt::done;
  });
  ASSERT_TRUE(firstOutcome && secondOutcome);
  expectResolvedWithPort(*firstOutcome, port);
  expectResolvedWithPort(*secondOutcome, port);
  EXPECT_LT(firstOutcome->order, secondOutcome->order);
}

TEST_F(LocalWebServerTest, StopWhileStartingRejectsEveryPendingStartThenResolves) {
  const auto port = freeLoopbackPort();
  // While `waiting` lives the tests expect listeners not to become ready, so both starts stay
  // pending.
  platform::network::testing::ScopedListenersStayWaiting waiting;
  PromiseProbe first(log_), second(log_);
  server_->start(port, first.promise());
  server_->start(port, second.promise());
  EXPECT_FALSE(isRunning());

  const auto stopped = settle([&](auto promise) { server_->stop(promise); });
  ASSERT_TRUE(first.wait() && second.wait());
  expectRejected(*first.wait(), "ERR_WEB_SERVER", kStopped);
  expectRejected(*second.wait(), "ERR_WEB_SERVER", kStopped);
  EXPECT_LT(first.wait()->order, second.wait()->order);
  EXPECT_TRUE(stopped.resolved);
  // Pending starts are rejected before the stop's own promise resolves.
  EXPECT_LT(second.wait()->order, stopped.order);
}

TEST_F(LocalWebServerTest, StartOnAnotherPortStopsTheFirstAndClosesItsClients) {
  const auto first = startOnFreePort().port;
  auto client = admittedClient(first);

  const auto second = startOnFreePort().port;
  // Moving to a new port closes the first port's client and its listener.
  EXPECT_TRUE(client->closedWithoutResponse());
  EXPECT_TRUE(stopsListening(first));
  EXPECT_TRUE(isRunning());
  ASSERT_TRUE(roundTrip(second, "GET / HTTP/1.1\r\n\r\n"));
}

TEST_F(LocalWebServerTest, StartOnAnotherPortRejectsThePendingStart) {
  const auto first = freeLoopbackPort();
  PromiseProbe pending(log_);
  {
    platform::network::testing::ScopedListenersStayWaiting waiting;
    server_->start(first, pending.promise());
    EXPECT_FALSE(isRunning());
  }
  // Passing `first` keeps the new start off the pending start's port, so it replaces that start
  // rather than joining it.
  const auto started = startOnFreePort(first);
  ASSERT_TRUE(pending.wait());
  expectRejected(*pending.wait(), "ERR_WEB_SERVER", kStopped);
  EXPECT_LT(pending.wait()->order, started.outcome.order);
}

TEST_F(LocalWebServerTest, MissingAssetsRefuseTheStartAndStopARunningServer) {
  const auto port = startOnFreePort().port;

  // Removing the asset after a successful start makes the next start fail, and the failed start
  // also stops the running server.
  std::filesystem::remove(folders_.bundleFolder() / "web/index.html");
  expectRejected(start(freeLoopbackPort()), "ERR_WEB_ASSETS",
                 "Bundle 中缺少 web/index.html，请检查资源插件");
  EXPECT_FALSE(isRunning());
  EXPECT_TRUE(stopsListening(port));
}

TEST_F(LocalWebServerTest, NoResourceFolderRefusesTheStart) {
  // The resource-folder callback yields no folder, which is refused with the same message as a
  // missing index file.
  server_ = LocalWebServer::make([] { return std::optional<std::filesystem::path>(); });
  expectRejected(start(freeLoopbackPort()), "ERR_WEB_ASSETS",
                 "Bundle 中缺少 web/index.html，请检查资源插件");
  EXPECT_FALSE(isRunning());
}

TEST_F(LocalWebServerTest, ListenerFailureRejectsWithTheSystemsDescription) {
  Outcome refused;
  bool runningAfterRefusal = true;
  Outcome restarted;
  const auto port = onFreePort([&](std::uint16_t candidate) {
    // Something else already listens there.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = testing::loopback(candidate);
    if (::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(other, 1) != 0) {
      ::close(other);
      return PortAttempt::taken;
    }
    refused = start(candidate);
    runningAfterRefusal = isRunning();
    ::close(other);

    // The failed start left the server stopped; the port works once it is free.
    restarted = start(candidate);
    return portWasTaken(restarted) ? PortAttempt::taken : PortAttempt::done;
  });
  // The rejection carries the system's text for the failed bind instead of a fixed message.
  expectRejected(refused, "ERR_WEB_SERVER", "Address already in use");
  EXPECT_FALSE(runningAfterRefusal);
  expectResolvedWithPort(restarted, port);
}

TEST_F(LocalWebServerTest, RestartAfterStopOnTheSamePort) {
  Outcome restarted;
  const auto port = onFreePort([&](std::uint16_t candidate) {
    const auto started = start(candidate);
    if (portWasTaken(started)) return PortAttempt::taken;
    expectResolvedWithPort(started, candidate);
    // Leave a connection in TIME_WAIT on the server's side.
    EXPECT_TRUE(roundTrip(candidate, "GET / HTTP/1.1\r\n\r\n"));
    settle([&](auto promise) { server_->stop(promise); });
    // The second start on the same port must succeed even though the connection above left that
    // port in TIME_WAIT.
    restarted = start(candidate);
    return portWasTaken(restarted) ? PortAttempt::taken : PortAttempt::done;
  });
  expectResolvedWithPort(restarted, port);
  EXPECT_TRUE(isRunning());
  ASSERT_TRUE(roundTrip(port, "GET / HTTP/1.1\r\n\r\n"));
}

TEST_F(LocalWebServerTest, StopWithoutPromiseShutsDown) {
  const auto port = startOnFreePort().port;
  auto client = admittedClient(port);
  // The overload without a promise still shuts the server down before the isRunning query below
  // settles.
  server_->stop();
  EXPECT_FALSE(isRunning());
  EXPECT_TRUE(client->closedWithoutResponse());
}

TEST_F(LocalWebServerTest, ReleasingTheServerClosesItsSocketsAndSettlesPendingStarts) {
  const auto port = startOnFreePort().port;
  auto client = admittedClient(port);
  // Dropping the last reference has the same effect on sockets as an explicit stop.
  server_.reset();
  EXPECT_TRUE(client->closedWithoutResponse());
  EXPECT_TRUE(stopsListening(port));

  // A start still waiting for its listener is rejected, not dropped.
  server_ = LocalWebServer::make();
  PromiseProbe pending(log_);
  {
    platform::network::testing::ScopedListenersStayWaiting waiting;
    server_->start(freeLoopbackPort(), pending.promise());
    EXPECT_FALSE(isRunning());
  }
  // Releasing the server while a start is pending settles that start with a rejection.
  server_.reset();
  ASSERT_TRUE(pending.wait());
  expectRejected(*pending.wait(), "ERR_WEB_SERVER", kStopped);
}

// The start-up time-out runs on the manual clock.
class StartupTimeoutTest : public LocalWebServerTest {
 protected:
  // Constructed before the base SetUp runs, so the clock is already in place when the server is
  // created.
  platform::testing::ManualClock clock_;
};

TEST_F(StartupTimeoutTest, ListenerThatStaysWaitingIsGivenUpAfterFiveSeconds) {
  platform::network::testing::ScopedListenersStayWaiting waiting;
  PromiseProbe started(log_);
  server_->start(freeLoopbackPort(), started.promise());
  EXPECT_FALSE(isRunning());

  // At 4.9 seconds the start is still unsettled; the next 0.1 seconds reaches the five-second
  // limit.
  clock_.advance(4.9);
  EXPECT_FALSE(isRunning());
  EXPECT_EQ(started.settlementCount(), 0u);

  clock_.advance(0.1);
  const auto outcome = started.wait();
  ASSERT_TRUE(outcome);
  expectRejected(*outcome, "ERR_WEB_SERVER", kTimedOut);
  EXPECT_FALSE(isRunning());

  // Settled exactly once, also after the stop in TearDown.
  settle([&](auto promise) { server_->stop(promise); });
  EXPECT_EQ(started.settlementCount(), 1u);
}

TEST_F(StartupTimeoutTest, ReadyListenerIsNotTimedOut) {
  startOnFreePort();
  // Ten seconds past a successful start does not stop the server.
  clock_.advance(10);
  EXPECT_TRUE(isRunning());
}

TEST_F(StartupTimeoutTest, TimeOutOfAReplacedListenerDoesNothing) {
  PromiseProbe first(log_);
  const auto firstPort = freeLoopbackPort();
  {
    platform::network::testing::ScopedListenersStayWaiting waiting;
    server_->start(firstPort, first.promise());
    EXPECT_FALSE(isRunning());
  }
  clock_.advance(3);
  startOnFreePort(firstPort);
  expectRejected(*first.wait(), "ERR_WEB_SERVER", kStopped);
  // This reaches 6 seconds after the first start, past its five-second limit, yet the replaced
  // listener's time-out neither stops the running server nor settles `first` again.
  clock_.advance(3);
  EXPECT_TRUE(isRunning());
  EXPECT_EQ(first.settlementCount(), 1u);
}

}  // namespace
}  // namespace tessary
