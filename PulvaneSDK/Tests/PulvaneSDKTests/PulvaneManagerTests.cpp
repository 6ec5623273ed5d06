/*
 * Tests for PulvaneManager: the shared and freshly made managers, components built once across
 * threads, the management mode, the weakly held delegate, and the three notification handlers run
 * over every mix of delegate completeness and token-only mode. The second half drives the
 * notification-center proxy through the system double: installing it, adopting and forwarding to
 * another component's delegate, completing calls itself, mapping response actions to delegate
 * calls, and staying consistent under threads, races and re-entrant switching. Most tests use
 * ManagerFixture's own manager. The proxy tests go through the shared manager, because tracking is
 * switched on there. The fixture's tear-down switches tracking off and resets the shared manager's
 * delegate and mode, so each test starts from the same state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "PulvaneManagerTestSupport.h"
#include "PulvaneSDK/PulvaneManager.h"
#include "PulvaneSDK/PulvaneNetworking.h"
#include "PulvaneSDK/PulvaneStatistics.h"
#include "platform/testing/FreshProcess.h"

namespace pulvane {
namespace {

using platform::Dictionary;
using platform::objc::Any;
using platform::objc::Arguments;
using platform::objc::ObjectRef;
using platform::objc::Runtime;
using platform::testing::runMainUntil;
using testing::RecordingPulvaneDelegate;

// A fixed payload. The proxy tests compare each delegate argument against it to show that the user
// information arrives unchanged.
const Dictionary kUserInfo = {{"push_id", "p-1"}, {"push_log_id", 77}, {"dedup_key", "d-1"}};

// A notification that the statistics' de-duplication has not seen yet.
Dictionary uniqueUserInfo() {
  // Static and atomic, so each call in any test or thread gets a new id. The first call gives
  // push_id "p-1000", push_log_id 1000 and dedup_key "d-1000"; the next gives 1001.
  static std::atomic<int> next{1000};
  const int id = next++;
  return {{"push_id", "p-" + std::to_string(id)},
          {"push_log_id", id},
          {"dedup_key", "d-" + std::to_string(id)}};
}

// Plain fixture alias so the class-level tests get fresh folders, a fresh manager and a recording
// delegate.
class ManagerClassTest : public testing::ManagerFixture {};

// shared() must give the same instance through both the C++ accessor and a class message sent
// through the runtime. Runtime::create builds a separate manager that starts active and has no
// configuration.
TEST_F(ManagerClassTest, SharedIsOneManagerWithTheSDKVersion) {
  EXPECT_EQ(PulvaneManager::shared(), PulvaneManager::shared());
  EXPECT_EQ(PulvaneManager::sdkVersion(), "1.4.0");
  EXPECT_EQ(Runtime::sendToClass("PulvaneManager", "shared").object(),
            std::static_pointer_cast<platform::objc::Object>(PulvaneManager::shared()));
  EXPECT_EQ(Runtime::sendToClass("PulvaneManager", "sdkVersion").string(), "1.4.0");
  auto fresh = Runtime::create("PulvaneManager");
  EXPECT_NE(fresh, std::static_pointer_cast<platform::objc::Object>(PulvaneManager::shared()));
  EXPECT_EQ(static_cast<PulvaneManager&>(*fresh).notificationManagementMode(),
            PulvaneNotificationManagementMode::active);
  EXPECT_FALSE(static_cast<PulvaneManager&>(*fresh).config());
}

// The shared manager as a launch finds it, in a process that no set-up touched: active, not
// token-only, and unconfigured even though an earlier launch stored a configuration, so a token
// from the system is only logged; once configured, a token that arrives before any request is
// registered with the service.
TEST(ManagerLaunchTest, SharedManagerStartsUnconfiguredAndRegistersTheFirstTokenOnceConfigured) {
  // Runs in a new process so that shared() creates the manager here, after a configuration was
  // saved. This shows the stored configuration is not loaded at launch. The fixture's tear-down
  // does not run here, so the lambda disconnects and stops the report timer itself at the end.
  platform::testing::inFreshProcess([] {
    platform::testing::TemporaryApplicationFolders folders;
    testing::LogRecorder log;
    testing::PushServiceDouble service;
    PulvaneStorage().saveConfig(PulvaneConfig("app-1", "key-1", service.baseURL()));

    const auto manager = PulvaneManager::shared();
    EXPECT_EQ(manager->notificationManagementMode(), PulvaneNotificationManagementMode::active);
    EXPECT_FALSE(manager->tokenAcquisitionOnly());
    EXPECT_FALSE(manager->config());

    // With no configuration the token is only logged. runMainUntil with a predicate that is always
    // false just pumps the main queue for 0.05 s, so any queued request would have been sent by
    // the check below.
    manager->didRegisterForRemoteNotifications({0x0A});
    runMainUntil([] { return false; }, 0.05);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(manager->getDeviceToken());

    manager->configure("app-1", "key-1", service.baseURL());
    // The answer is scripted before the token arrives, so the first devices request gets the
    // envelope with id 42. The single byte 0x0B is expected back as the hex token "0b".
    service.script("/api/v1/apps/app-1/devices",
                   {testing::ScriptedAnswer::json(200, testing::envelope(42))});
    manager->didRegisterForRemoteNotifications({0x0B});
    EXPECT_TRUE(runMainUntil([&] { return manager->getDeviceId() == "42"; }));
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].path, "/api/v1/apps/app-1/devices");
    EXPECT_EQ(manager->getDeviceToken(), "0b");
    // These two steps stand in for the fixture's tear-down inside the fresh process, so the shared
    // manager's socket and the statistics timer do not outlive the test.
    manager->disconnectWebSocket();
    PulvaneStatistics::shared()->stopReportTimer();
  });
}

// Four threads ask for every component at the same moment. Each records the four addresses, and
// equal vectors show that each component was built only once. The statistics component is checked
// to be the process-wide PulvaneStatistics singleton, not a per-manager copy.
TEST_F(ManagerClassTest, ComponentsAreCreatedOnceFromAnyThread) {
  auto manager = PulvaneManager::make();
  std::vector<const void*> seen[4];
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      seen[t] = {manager->networking().get(), manager->storage().get(),
                 manager->deviceManager().get(), &manager->statisticsManager()};
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 1; t < 4; ++t) EXPECT_EQ(seen[t], seen[0]);
  EXPECT_EQ(&manager->statisticsManager(), PulvaneStatistics::shared().get());
  for (const void* component : seen[0]) EXPECT_NE(component, nullptr);
}

TEST_F(ManagerClassTest, ModeIsStoredAndLoggedAndNumbersOutsideZeroAndOneAreNoMode) {
  manager_->setNotificationManagementMode(PulvaneNotificationManagementMode::passive);
  EXPECT_EQ(manager_->notificationManagementMode(), PulvaneNotificationManagementMode::passive);
  EXPECT_TRUE(log_.logged(LogLevel::info, "通知管理模式设置为: passive"));
  // Sent through the runtime as a number. 0 maps to active and is logged, while 2 has no mode and
  // surfaces as a platform::Error thrown from the send.
  Runtime::send(*manager_, "setNotificationManagementMode:", {0});
  EXPECT_TRUE(log_.logged(LogLevel::info, "通知管理模式设置为: active"));
  EXPECT_THROW(Runtime::send(*manager_, "setNotificationManagementMode:", {2}), platform::Error);
  // The free conversion is the same mapping: 1 gives passive, and a negative number gives no mode
  // at all.
  EXPECT_EQ(managementModeFromNumber(1), PulvaneNotificationManagementMode::passive);
  EXPECT_EQ(managementModeFromNumber(-1), std::nullopt);
}

TEST_F(ManagerClassTest, DelegateIsHeldWeakly) {
  auto delegate = std::make_shared<RecordingPulvaneDelegate>();
  manager_->setDelegate(delegate);
  EXPECT_EQ(Runtime::send(*manager_, "delegate").object(),
            std::static_pointer_cast<platform::objc::Object>(delegate));
  // After the only strong reference goes, delegate() reads null, and handling a notification still
  // returns true without a delegate.
  delegate.reset();
  EXPECT_EQ(manager_->delegate(), nullptr);
  EXPECT_TRUE(manager_->handleNotification(kUserInfo));  // skipped, nothing fails
}

// The three handlers: what reaches the delegate and the statistics, with and without the
// optional methods, in the normal and the token-only mode.
struct HandlerCase {
  // Readable case name. PrintTo makes gtest print only this name instead of dumping every field.
  std::string name;
  friend void PrintTo(const HandlerCase& c, std::ostream* out) { *out << c.name; }
  // Sent through the runtime, so the handlers are also reached by selector, as an Objective-C
  // caller would reach them.
  std::string selector;  // the manager's selector form
  std::string delegateSelector;
  // True for the delegate methods outside the three that TestRequiredPulvaneDelegate implements.
  bool optional;
  // Prefix of the handler's own info line. It is matched at the start of each line because the
  // payload follows it.
  std::string logText;
  // Prefix of the statistics component's info line. It appears only when the statistics are
  // recorded.
  std::string statisticsLine;  // the statistics component's line
};

const std::vector<HandlerCase> kHandlerCases = {
    {"Received", "handleNotification:", std::string(PulvaneDelegate::didReceiveNotification), false,
     "收到推送通知: ", "推送接收统计记录: "},
    {"Clicked", "handleNotificationClick:", std::string(PulvaneDelegate::didClickNotification),
     true, "处理推送通知点击: ", "推送点击统计记录: "},
    {"Opened", "handleNotificationOpen:", std::string(PulvaneDelegate::didOpenNotification), true,
     "处理推送导致的应用打开: ", "推送打开统计记录: "},
};

// The parameters are the handler case, whether the delegate implements every method, and whether
// the manager is in token-only mode.
class HandlerTest : public testing::ManagerFixture,
                    public ::testing::WithParamInterface<std::tuple<HandlerCase, bool, bool>> {
 protected:
  static bool startsWith(const std::string& text, const std::string& prefix) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test that
    // never scans the whole line.
    return text.rfind(prefix, 0) == 0;
  }
  // Counts this test's lines at the given level that begin with the prefix. The log recorder is
  // created fresh by the fixture for each test.
  std::size_t count(LogLevel level, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& line : log_.messages(level)) n += startsWith(line, prefix);
    return n;
  }
};

// Worked example: for Clicked with RequiredOnly and Configured, told is false (optional and not
// every method), so there are no delegate calls, one statistics line and one queued event. For
// Received with Configured there is one statistics line but nothing queued. Token-only mode gives
// neither.
TEST_P(HandlerTest, ReachesTheDelegateAndTheStatistics) {
  const auto& [c, everyMethod, tokenOnly] = GetParam();
  auto delegate = std::make_shared<RecordingPulvaneDelegate>(everyMethod);
  manager_->setDelegate(delegate);
  if (tokenOnly) manager_->configureForTokenAcquisition();
  // The statistics singleton keeps its queue across tests, so only the growth during this test is
  // measured.
  const std::size_t queuedBefore = PulvaneStatistics::shared()->pendingEvents().size();

  // A fresh payload each time, so the statistics' de-duplication cannot suppress the line or the
  // queued event that the test counts.
  const Dictionary userInfo = uniqueUserInfo();
  const Any answer = Runtime::send(*manager_, c.selector, {userInfo});
  EXPECT_TRUE(answer.boolean());

  EXPECT_EQ(count(LogLevel::info, c.logText), 1u);
  const bool told = everyMethod || !c.optional;
  ASSERT_EQ(delegate->calls().size(), told ? 1u : 0u);
  if (told) {
    EXPECT_EQ(delegate->calls()[0].selector, c.delegateSelector);
    EXPECT_EQ(delegate->calls()[0].arguments.at(0).dictionary(), userInfo);  // unchanged
  }
  // An optional method the delegate lacks is not sent at all.
  EXPECT_TRUE(log_.messages(LogLevel::error).empty());
  EXPECT_EQ(count(LogLevel::info, c.statisticsLine), tokenOnly ? 0u : 1u);
  const std::size_t queued = PulvaneStatistics::shared()->pendingEvents().size() - queuedBefore;
  EXPECT_EQ(queued, (tokenOnly || c.name == "Received") ? 0u : 1u);
}

// Combine gives 3 × 2 × 2 = 12 runs. The generator names them, for example
// "Opened_RequiredOnly_TokenOnly".
INSTANTIATE_TEST_SUITE_P(Handlers, HandlerTest,
                         ::testing::Combine(::testing::ValuesIn(kHandlerCases), ::testing::Bool(),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<HandlerTest::ParamType>& param) {
                           return std::get<0>(param.param).name +
                                  (std::get<1>(param.param) ? "_EveryMethod" : "_RequiredOnly") +
                                  (std::get<2>(param.param) ? "_TokenOnly" : "_Configured");
                         });

// Each method records whether the statistics line already existed when it ran. Received expects
// false, so the delegate is told before the statistics. Click expects true, so the statistics are
// recorded first.
TEST_F(ManagerClassTest, ReceivedTellsTheDelegateBeforeTheStatisticsAndClicksAfter) {
  // Whether the statistics component had written its line when the delegate was told.
  std::vector<bool> statisticsFirst;
  auto sawStatisticsLine = [&](const std::string& prefix) {
    for (const auto& line : log_.messages(LogLevel::info)) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  // Subclasses the recording class and overrides only the two methods under test. The rest still
  // resolve, so no unrecognized-selector error interferes.
  platform::objc::ClassBuilder("TestOrderDelegate", "TestPulvaneDelegate")
      .method(std::string(PulvaneDelegate::didReceiveNotification),
              [&](platform::objc::Object&, const Arguments&) -> Any {
                statisticsFirst.push_back(sawStatisticsLine("推送接收统计记录: "));
                return {};
              })
      .method(std::string(PulvaneDelegate::didClickNotification),
              [&](platform::objc::Object&, const Arguments&) -> Any {
                statisticsFirst.push_back(sawStatisticsLine("推送点击统计记录: "));
                return {};
              })
      .registerClass();
  // The class is a plain runtime object with no recorded calls of its own. The order is read only
  // from the captured vector.
  auto delegate = std::make_shared<platform::objc::Object>("TestOrderDelegate");
  manager_->setDelegate(delegate);
  manager_->handleNotification(uniqueUserInfo());
  manager_->handleNotificationClick(uniqueUserInfo());
  EXPECT_EQ(statisticsFirst, (std::vector<bool>{false, true}));
}

TEST_F(ManagerClassTest, ADelegateLackingARequiredMethodIsSkippedAndLaterCallsStillArrive) {
  std::vector<std::string> told;
  // This class implements only the click method, so it lacks the required did-receive method.
  platform::objc::ClassBuilder("TestClickOnlyDelegate")
      .method(std::string(PulvaneDelegate::didClickNotification),
              [&](platform::objc::Object&, const Arguments&) -> Any {
                told.push_back("click");
                return {};
              })
      .registerClass();
  auto delegate = std::make_shared<platform::objc::Object>("TestClickOnlyDelegate");
  manager_->setDelegate(delegate);

  // The handler still reports success. The missing method is caught and logged as one error line
  // with the runtime's message, instead of escaping to the caller.
  EXPECT_TRUE(manager_->handleNotification(uniqueUserInfo()));
  EXPECT_EQ(log_.messages(LogLevel::error),
            std::vector<std::string>{"delegate call failed: -[TestClickOnlyDelegate " +
                                     std::string(PulvaneDelegate::didReceiveNotification) +
                                     "]: unrecognized selector sent to instance"});
  // The failure does not drop the delegate: the next call still reaches it, and delegate() still
  // returns the same object.
  EXPECT_TRUE(manager_->handleNotificationClick(uniqueUserInfo()));
  EXPECT_EQ(told, std::vector<std::string>{"click"});
  EXPECT_EQ(manager_->delegate(), delegate);
}

TEST_F(ManagerClassTest, ReportStatisticsDoesNothingInTokenOnlyMode) {
  manager_->configureForTokenAcquisition();
  // take() clears the lines from configuring, so the empty check below covers only what
  // reportStatistics wrote.
  log_.take();
  Runtime::send(*manager_, "reportStatistics");
  EXPECT_TRUE(log_.lines().empty());
}

// MARK: - Notification-center proxy

// A component's own notification-center delegate that chooses its presentation options.
// "TestPresentingCenterDelegate" implements only the will-present call,
// "TestRespondingCenterDelegate" only the did-receive call.
class ComponentDelegate : public platform::objc::Object {
 public:
  // The class name selects which of the three registered classes the object behaves as. calls
  // records which notification methods reached it.
  explicit ComponentDelegate(std::string className = "TestComponentCenterDelegate")
      : Object(std::move(className)) {}
  std::vector<std::string> calls;

  static void registerClass() {
    // Argument 2 is the system's completion block. It is answered with 8, which the forwarding
    // tests later expect back as the component's chosen options.
    const platform::objc::Method presentListOnly = [](platform::objc::Object& self,
                                                      const Arguments& a) -> Any {
      static_cast<ComponentDelegate&>(self).calls.push_back("present");
      a[2].requiredBlock()({Any(8)});  // list only
      return {};
    };
    // Calls the completion with no arguments, as the did-receive call requires, so the system
    // double sees it answered once.
    const platform::objc::Method respond = [](platform::objc::Object& self,
                                              const Arguments& a) -> Any {
      static_cast<ComponentDelegate&>(self).calls.push_back("respond");
      a[2].requiredBlock()({});
      return {};
    };
    platform::objc::ClassBuilder("TestComponentCenterDelegate")
        .method(std::string(platform::notifications::kWillPresentSelector), presentListOnly)
        .method(std::string(platform::notifications::kDidReceiveResponseSelector), respond)
        .registerClass();
    // These two classes each lack one of the two methods. The proxy must then complete that call
    // itself instead of forwarding it.
    platform::objc::ClassBuilder("TestPresentingCenterDelegate")
        .method(std::string(platform::notifications::kWillPresentSelector), presentListOnly)
        .registerClass();
    platform::objc::ClassBuilder("TestRespondingCenterDelegate")
        .method(std::string(platform::notifications::kDidReceiveResponseSelector), respond)
        .registerClass();
  }
};

class ProxyTest : public testing::ManagerFixture {
 protected:
  // Tracking is switched on through the shared manager, so that manager gets the recording
  // delegate. The fixture's tear-down sets it back to null.
  void SetUp() override {
    ManagerFixture::SetUp();
    ComponentDelegate::registerClass();
    shared_->setDelegate(delegate_);
  }

  // Presents a notification and answers it through the system; returns the options and the
  // number of completions each.
  std::pair<std::optional<std::uint64_t>, int> present() {
    std::optional<std::uint64_t> options;
    int completions = 0;
    // Goes through the system double, so whatever delegate the center holds, whether proxy,
    // component or none, decides the options.
    platform::SystemControl::shared().presentNotification(kUserInfo, [&](std::uint64_t o) {
      options = o;
      ++completions;
    });
    EXPECT_TRUE(runMainUntil([&] { return completions > 0; }));
    runMainUntil([] { return false; }, 0.02);  // a second completion would show here
    return {options, completions};
  }
  int respond(std::string_view action) {
    int completions = 0;
    // Answers the notification with the given action identifier through the system double and
    // counts how many times the completion is called.
    platform::SystemControl::shared().respondToNotification(kUserInfo, std::string(action),
                                                            [&] { ++completions; });
    EXPECT_TRUE(runMainUntil([&] { return completions > 0; }));
    runMainUntil([] { return false; }, 0.02);
    return completions;
  }
  ObjectRef centerDelegate() { return center_->delegate(); }

  // Shared instances are taken once per test. Every proxy test acts on the same manager and center
  // that the tear-down resets.
  std::shared_ptr<PulvaneManager> shared_ = PulvaneManager::shared();
  std::shared_ptr<platform::notifications::UserNotificationCenter> center_ =
      platform::notifications::UserNotificationCenter::current();
};

// In passive mode, switching tracking on leaves the center's delegate untouched and only writes a
// debug line.
TEST_F(ProxyTest, PassiveModeLeavesTheDelegateAlone) {
  auto component = std::make_shared<ComponentDelegate>();
  center_->setDelegate(component);
  shared_->setNotificationManagementMode(PulvaneNotificationManagementMode::passive);
  Runtime::send(*shared_, "enableAutomaticNotificationTracking");
  EXPECT_EQ(centerDelegate(), component);
  EXPECT_TRUE(log_.logged(LogLevel::debug, "passive 模式下跳过自动通知事件采集"));
}

// The second enable finds a proxy already installed, keeps the same one and logs that it skipped.
TEST_F(ProxyTest, DoubleEnableInstallsOneProxy) {
  shared_->enableAutomaticNotificationTracking();
  auto first = PulvaneNotificationProxy::installedProxy();
  ASSERT_TRUE(first);
  EXPECT_EQ(centerDelegate(), first);
  shared_->enableAutomaticNotificationTracking();
  EXPECT_EQ(PulvaneNotificationProxy::installedProxy(), first);
  EXPECT_TRUE(log_.logged(LogLevel::debug, "自动通知事件采集已启用，跳过重复设置"));
  EXPECT_TRUE(log_.logged(LogLevel::info, "已启用自动通知事件采集，并代理原始通知回调"));
}

// Setting a delegate after tracking is on is noticed. The proxy puts itself back and keeps the
// component as its original. The options 8 then come from the component, not from the proxy's
// default.
TEST_F(ProxyTest, AnotherComponentsDelegateIsAdoptedAndForwardedTo) {
  shared_->enableAutomaticNotificationTracking();
  auto component = std::make_shared<ComponentDelegate>();
  center_->setDelegate(component);
  auto proxy = PulvaneNotificationProxy::installedProxy();
  EXPECT_EQ(centerDelegate(), proxy);
  EXPECT_EQ(proxy->original(), component);
  EXPECT_TRUE(log_.logged(LogLevel::info, "检测到通知 delegate 被替换，重新装回 Pulvane 代理"));

  const auto [options, completions] = present();
  EXPECT_EQ(options, 8u);  // the component chose
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(respond(platform::notifications::UNNotificationDefaultActionIdentifier), 1);
  EXPECT_EQ(component->calls, (std::vector<std::string>{"present", "respond"}));

  // Disabling puts the component's delegate back.
  shared_->disableAutomaticNotificationTracking();
  EXPECT_EQ(centerDelegate(), component);
}

// Clearing the delegate is treated like any other replacement. The proxy returns with a null
// original, falls back to kDefaultPresentation, and the earlier component is never called.
TEST_F(ProxyTest, ClearedDelegateIsForwardedToNothing) {
  auto component = std::make_shared<ComponentDelegate>();
  center_->setDelegate(component);
  shared_->enableAutomaticNotificationTracking();
  center_->setDelegate(nullptr);
  auto proxy = PulvaneNotificationProxy::installedProxy();
  EXPECT_EQ(centerDelegate(), proxy);
  EXPECT_EQ(proxy->original(), nullptr);
  EXPECT_EQ(present().first, PulvaneNotificationProxy::kDefaultPresentation);
  EXPECT_TRUE(component->calls.empty());
}

// Each call goes to the replaced delegate only when it implements that call and still exists;
// otherwise the proxy completes it itself, as without a replaced delegate.
struct ForwardingCase {
  // One way the replaced delegate can fall short: which class it is and whether it is released
  // before the calls.
  std::string name;
  friend void PrintTo(const ForwardingCase& c, std::ostream* out) { *out << c.name; }
  std::string className;
  bool releasedBeforeTheCalls = false;
  // The options the system should receive: 8 when the component answers will-present, otherwise
  // the proxy's default.
  std::uint64_t presentation;
  std::vector<std::string> forwarded;
};

class ProxyForwardingTest : public ProxyTest,
                            public ::testing::WithParamInterface<ForwardingCase> {};

TEST_P(ProxyForwardingTest, GoesToTheReplacedDelegateOnlyForTheCallsItHas) {
  auto original = std::make_shared<ComponentDelegate>(GetParam().className);
  center_->setDelegate(original);
  shared_->enableAutomaticNotificationTracking();
  // The weak copy shows whether anything else still holds the original. In the Released case it
  // must expire, so neither the proxy nor the center keeps it alive.
  std::weak_ptr<ComponentDelegate> watched = original;
  if (GetParam().releasedBeforeTheCalls) original.reset();

  const auto [options, presentCompletions] = present();
  EXPECT_EQ(options, GetParam().presentation);
  EXPECT_EQ(presentCompletions, 1);
  EXPECT_EQ(respond(platform::notifications::UNNotificationDefaultActionIdentifier), 1);
  if (auto alive = watched.lock()) {
    EXPECT_EQ(alive->calls, GetParam().forwarded);
  }
  EXPECT_EQ(watched.expired(), GetParam().releasedBeforeTheCalls);
  // Recorded either way: received when presented, then received, clicked and opened.
  EXPECT_EQ(delegate_->selectors().size(), 4u);
}

// RespondOnly lacks will-present and so gets the proxy's default options. Released gets the
// default too, and forwards nothing.
INSTANTIATE_TEST_SUITE_P(
    ReplacedDelegates, ProxyForwardingTest,
    ::testing::Values(
        ForwardingCase{"Both", "TestComponentCenterDelegate", false, 8, {"present", "respond"}},
        ForwardingCase{"PresentOnly", "TestPresentingCenterDelegate", false, 8, {"present"}},
        ForwardingCase{"RespondOnly",
                       "TestRespondingCenterDelegate",
                       false,
                       PulvaneNotificationProxy::kDefaultPresentation,
                       {"respond"}},
        ForwardingCase{"Released",
                       "TestComponentCenterDelegate",
                       true,
                       PulvaneNotificationProxy::kDefaultPresentation,
                       {}}),
    [](const ::testing::TestParamInfo<ForwardingCase>& param) { return param.param.name; });

// With no original at all, the proxy picks the options itself and completes both calls exactly
// once. A custom action counts too.
TEST_F(ProxyTest, WithoutADelegatePresentsWithBannerSoundAndBadgeAndCompletesItself) {
  shared_->enableAutomaticNotificationTracking();
  const auto [options, completions] = present();
  EXPECT_EQ(options, 19u);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(respond("custom"), 1);
  // Disabling with a null original leaves the center with no delegate at all.
  shared_->disableAutomaticNotificationTracking();
  EXPECT_EQ(centerDelegate(), nullptr);
}

// One response action and the delegate selectors expected from it, in order.
struct ResponseCase {
  std::string name;
  friend void PrintTo(const ResponseCase& c, std::ostream* out) { *out << c.name; }
  std::string action;
  std::vector<std::string> delegateCalls;
};

class ProxyResponseTest : public ProxyTest, public ::testing::WithParamInterface<ResponseCase> {};

// Only the default action adds the opened call. Dismiss and any custom identifier stop after
// received and clicked. Every call must arrive on the main thread, whichever thread the system
// double answered on.
TEST_P(ProxyResponseTest, IsRecordedAsReceivedClickedAndOpenedOnlyForTheDefaultAction) {
  shared_->enableAutomaticNotificationTracking();
  EXPECT_EQ(respond(GetParam().action), 1);
  EXPECT_EQ(delegate_->selectors(), GetParam().delegateCalls);
  for (const auto& call : delegate_->calls()) {
    EXPECT_TRUE(call.onMainThread);
    // Each call hands on the notification's user information unchanged.
    EXPECT_EQ(call.arguments.at(0).dictionary(), kUserInfo) << call.selector;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, ProxyResponseTest,
    ::testing::Values(
        ResponseCase{"Default",
                     std::string(platform::notifications::UNNotificationDefaultActionIdentifier),
                     {std::string(PulvaneDelegate::didReceiveNotification),
                      std::string(PulvaneDelegate::didClickNotification),
                      std::string(PulvaneDelegate::didOpenNotification)}},
        ResponseCase{"Dismiss",
                     std::string(platform::notifications::UNNotificationDismissActionIdentifier),
                     {std::string(PulvaneDelegate::didReceiveNotification),
                      std::string(PulvaneDelegate::didClickNotification)}},
        ResponseCase{"Custom",
                     "reply",
                     {std::string(PulvaneDelegate::didReceiveNotification),
                      std::string(PulvaneDelegate::didClickNotification)}}),
    [](const ::testing::TestParamInfo<ResponseCase>& param) { return param.param.name; });

// Presenting alone produces one received call, carrying the payload unchanged.
TEST_F(ProxyTest, PresentedNotificationIsRecordedAsReceived) {
  shared_->enableAutomaticNotificationTracking();
  present();
  EXPECT_EQ(delegate_->selectors(),
            (std::vector<std::string>{std::string(PulvaneDelegate::didReceiveNotification)}));
  EXPECT_EQ(delegate_->calls().at(0).arguments.at(0).dictionary(), kUserInfo);
}

// After the first disable restores the component, the proxy no longer watches the center. The
// second disable leaves the newly set delegate in place, and the last info line is still the first
// disable's.
TEST_F(ProxyTest, DisableTwiceLeavesTheRestoredDelegateInPlace) {
  auto component = std::make_shared<ComponentDelegate>();
  center_->setDelegate(component);
  shared_->enableAutomaticNotificationTracking();
  Runtime::send(*shared_, "disableAutomaticNotificationTracking");
  EXPECT_EQ(centerDelegate(), component);
  auto other = std::make_shared<ComponentDelegate>();
  center_->setDelegate(other);  // no longer watched
  shared_->disableAutomaticNotificationTracking();
  EXPECT_EQ(centerDelegate(), other);
  EXPECT_EQ(log_.messages(LogLevel::info).back(), "已关闭自动通知事件采集，并还原通知代理");

  // Enabling again wraps whatever is installed now.
  shared_->enableAutomaticNotificationTracking();
  EXPECT_EQ(PulvaneNotificationProxy::installedProxy()->original(), other);
}

// Switching to passive only stops future enables. A proxy already installed stays as the center's
// delegate.
TEST_F(ProxyTest, PassiveModeAloneLeavesTheProxyInstalled) {
  shared_->enableAutomaticNotificationTracking();
  shared_->setNotificationManagementMode(PulvaneNotificationManagementMode::passive);
  EXPECT_TRUE(dynamic_cast<PulvaneNotificationProxy*>(centerDelegate().get()));
}

// Each of the four threads repeats one action 100 times: set the delegate, enable, disable, or
// handle a click. This exercises concurrent access between the switches, the center's observer and
// the handlers.
TEST_F(ProxyTest, EnableAndDisableFromManyThreadsWhileOthersSetTheDelegate) {
  auto component = std::make_shared<ComponentDelegate>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        if (t == 0) center_->setDelegate(component);
        if (t == 1) shared_->enableAutomaticNotificationTracking();
        if (t == 2) shared_->disableAutomaticNotificationTracking();
        if (t == 3) shared_->handleNotificationClick(kUserInfo);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Whatever the interleaving, a final enable leaves exactly the installed proxy in place.
  shared_->enableAutomaticNotificationTracking();
  EXPECT_TRUE(dynamic_cast<PulvaneNotificationProxy*>(centerDelegate().get()));
  // The proxy left after the final enable must still complete a presentation exactly once.
  EXPECT_EQ(present().second, 1);
}

// Switching tracking off while another component sets its own delegate: the center may still run
// the proxy's observer after the switch has returned. Whichever comes first, the center ends with
// one of the two components' delegates, never with a released proxy (which reads as nothing).
TEST_F(ProxyTest, DisableRacingAnotherComponentsDelegateLeavesAComponentsDelegate) {
  // Many rounds, so that the narrow window between the disable and the other thread's setDelegate
  // is hit often.
  constexpr int kRounds = 20000;
  auto first = std::make_shared<ComponentDelegate>();
  auto second = std::make_shared<ComponentDelegate>();
  // Two barriers with two parties each. The first starts the disable and the other thread's
  // setDelegate together; the second waits until both finish before the center is read.
  std::barrier roundStart(2);
  std::barrier roundEnd(2);
  std::thread other([&] {
    for (int round = 0; round < kRounds; ++round) {
      roundStart.arrive_and_wait();
      center_->setDelegate(second);
      roundEnd.arrive_and_wait();
    }
  });
  int emptyRounds = 0;
  int firstEmptyRound = -1;
  for (int round = 0; round < kRounds; ++round) {
    center_->setDelegate(first);
    shared_->enableAutomaticNotificationTracking();
    roundStart.arrive_and_wait();
    shared_->disableAutomaticNotificationTracking();
    roundEnd.arrive_and_wait();
    const ObjectRef left = centerDelegate();
    // Anything other than the two components, such as null or a stale proxy, counts as an empty
    // round. The first such round is kept for the failure message.
    if (left != first && left != second) {
      if (emptyRounds++ == 0) firstEmptyRound = round;
    }
  }
  other.join();
  EXPECT_EQ(emptyRounds, 0) << "first in round " << firstEmptyRound;
  // After the last disable no proxy is registered, and a later delegate change is not overridden.
  EXPECT_FALSE(PulvaneNotificationProxy::installedProxy());

  // No observer of an earlier round is left to put a proxy back.
  auto third = std::make_shared<ComponentDelegate>();
  center_->setDelegate(third);
  EXPECT_EQ(centerDelegate(), third);
}

// A log handler or another component's delegate observer that switches tracking off from inside
// the switch on: the switch holds no lock while it calls out, so it returns, and tracking is off.
struct ReentrantCase {
  std::string name;
  friend void PrintTo(const ReentrantCase& c, std::ostream* out) { *out << c.name; }
  bool fromLogHandler;  // else from a delegate observer
};

class ProxyReentrantTest : public ProxyTest, public ::testing::WithParamInterface<ReentrantCase> {};

TEST_P(ProxyReentrantTest, SwitchingOffFromInsideTheSwitchOnReturnsWithTrackingOff) {
  auto component = std::make_shared<ComponentDelegate>();
  center_->setDelegate(component);
  std::atomic<int> disables{0};
  std::shared_ptr<platform::notifications::UserNotificationCenter::Observation> observation;
  // Either path calls disable from inside enable: the log handler on enable's info line, or a
  // center observer when it sees a proxy installed.
  if (GetParam().fromLogHandler) {
    PulvaneLogger::setLogHandler([&](LogLevel, const std::string& message, const std::string&) {
      if (message == "已启用自动通知事件采集，并代理原始通知回调") {
        ++disables;
        shared_->disableAutomaticNotificationTracking();
      }
    });
  } else {
    // The observer stays registered through the returned observation until it is invalidated after
    // the switch.
    observation = center_->observeDelegate([&](const ObjectRef& delegate) {
      if (dynamic_cast<PulvaneNotificationProxy*>(delegate.get())) {
        ++disables;
        shared_->disableAutomaticNotificationTracking();
      }
    });
  }

  // On a thread of its own, so that a deadlock fails the test instead of hanging it (the
  // deadlocked lock would also hang the fixture's tear-down, so the process ends at once).
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread switching([this, finished] {
    shared_->enableAutomaticNotificationTracking();
    finished->set_value();
  });
  // Waits up to 10 s. A blocked thread cannot be joined, and the tear-down would block on the same
  // lock, so _Exit ends the process after flushing the failure.
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "switching tracking on did not return";
    std::fflush(stdout);
    std::_Exit(1);
  }
  switching.join();
  // Both hooks capture this test's locals by reference, so they are removed before the locals go
  // out of scope.
  if (observation) observation->invalidate();
  PulvaneLogger::setLogHandler(nullptr);
  // Exactly one disable shows the inner disable did not start another round of callbacks. Tracking
  // ends off, with the component restored.
  EXPECT_EQ(disables.load(), 1);
  EXPECT_FALSE(PulvaneNotificationProxy::installedProxy());
  EXPECT_EQ(centerDelegate(), component);
}

// Two runs: one re-enters from the log handler, the other from a delegate observer.
INSTANTIATE_TEST_SUITE_P(Callers, ProxyReentrantTest,
                         ::testing::Values(ReentrantCase{"LogHandler", true},
                                           ReentrantCase{"DelegateObserver", false}),
                         [](const ::testing::TestParamInfo<ReentrantCase>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace pulvane
