// The module's definition, its events as the manager's delegate, and the application-delegate
// subscriber. Tests that touch the process-wide manager run in a fresh process each.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PulvaneAppDelegateSubscriber.h"
#include "PulvaneSDK/PulvaneManager.h"
#include "PulvaneScriptSDKModule.h"
#include "PulvaneScriptSDKTestSystem.h"
#include "platform/Dispatch.h"
#include "platform/ObjectRuntime.h"
#include "platform/testing/FreshProcess.h"
#include "platform/ui/Application.h"
#include "script/ScriptTestSupport.h"

namespace pulvane {
namespace {

using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::Value;
using platform::objc::Any;
using platform::objc::Runtime;
using platform::script::FunctionDefinition;
using platform::script::testing::evaluate;
using platform::script::testing::moduleOf;
using platform::script::testing::waitUntil;
using platform::testing::inFreshProcess;
using testing::PulvaneScriptSDKTestSystem;
using testing::ScriptedAnswer;

// Fixes the module's public surface: the script name, the eight events in declaration order, a
// creation hook with no destruction hook, and twenty functions in a fixed order with their kinds.
// Adding, renaming, reordering or changing the kind of any function fails this test.
TEST(PulvaneScriptSDKModuleTest, DefinitionListsNameEventsAndTwentyFunctionsInOrder) {
  PulvaneScriptSDKModule module;
  const auto definition = module.definition();
  EXPECT_EQ(definition.scriptName(), "PulvaneScriptSDK");
  EXPECT_EQ(definition.eventNames(),
            (std::vector<std::string>{"onRegister", "onRegisterError", "onMessage",
                                      "onNotificationClick", "onNotificationOpen", "onGatewayOpen",
                                      "onGatewayClosed", "onGatewayError"}));
  EXPECT_TRUE(definition.creationHook());
  EXPECT_FALSE(definition.destructionHook());

  using Kind = FunctionDefinition::Kind;
  // Comparing name and kind pairs as one vector catches a moved function as well as a changed
  // kind.
  const std::vector<std::pair<std::string, Kind>> expected = {
      {"configure", Kind::synchronous},
      {"configureLocal", Kind::synchronous},
      {"register", Kind::asyncPromise},
      {"acquireToken", Kind::asyncPromise},
      {"registerWithToken", Kind::asyncPromise},
      {"getDeviceToken", Kind::asyncValue},
      {"getDeviceId", Kind::asyncValue},
      {"getDeviceInfo", Kind::asyncValue},
      {"updateDeviceInfo", Kind::asyncPromise},
      {"reportStatistics", Kind::asyncPromise},
      {"checkPermissionStatus", Kind::asyncPromise},
      {"setBadge", Kind::asyncPromise},
      {"clearBadge", Kind::asyncPromise},
      {"getBadge", Kind::asyncValue},
      {"setNotificationManagementMode", Kind::synchronous},
      {"setHostNotificationRelayEnabled", Kind::synchronous},
      {"setNotificationDisplayEnabled", Kind::synchronous},
      {"setAutoClearBadgeEnabled", Kind::synchronous},
      {"connectGateway", Kind::asyncPromise},
      {"disconnectGateway", Kind::asyncPromise},
  };
  std::vector<std::pair<std::string, Kind>> actual;
  for (const auto& function : definition.functions()) {
    // No function runs on the main queue, and the streamed name tells which one failed.
    EXPECT_FALSE(function.runsOnMainQueue) << function.name;
    actual.emplace_back(function.name, function.kind);
  }
  EXPECT_EQ(actual, expected);
}

// Eight delegate selectors must be answered and the two optional ones must not be, so a manager
// that checks respondsToSelector skips the device-update and permission-change reports.
TEST(PulvaneScriptSDKModuleTest, DelegateMethodsAnswerTheirSelectors) {
  const auto module = std::make_shared<PulvaneScriptSDKModule>();
  for (const auto selector :
       {PulvaneDelegate::didRegisterWithToken, PulvaneDelegate::didReceiveNotification,
        PulvaneDelegate::didFailWithError, PulvaneDelegate::didClickNotification,
        PulvaneDelegate::didOpenNotification, PulvaneDelegate::gatewayDidOpen,
        PulvaneDelegate::gatewayDidClose, PulvaneDelegate::gatewayDidFail}) {
    EXPECT_TRUE(module->respondsToSelector(selector)) << selector;
  }
  EXPECT_FALSE(module->respondsToSelector(PulvaneDelegate::didUpdateDeviceInfo));
  EXPECT_FALSE(module->respondsToSelector(PulvaneDelegate::didChangePermissionStatus));
  // Not part of a runtime: the event is dropped, and a wrong argument is the runtime's error.
  EXPECT_NO_THROW(Runtime::send(*module, PulvaneDelegate::gatewayDidOpen, {Any()}));
  // Argument 1 of didFailWithError must be an error; passing text makes Runtime::send throw
  // platform::Error, even though the event itself would be dropped.
  EXPECT_THROW(Runtime::send(*module, PulvaneDelegate::didFailWithError, {Any(), Any("text")}),
               platform::Error);
}

// Collects the events that scripts receive.
class EventLog {
 public:
  // Subscribes to four of the eight events and records each payload as an object with step
  // "event", the event name and the payload, the shape that eventsOf filters and event() rebuilds.
  static constexpr const char* kListen = R"JS(
    for (const name of ['onMessage', 'onGatewayOpen', 'onGatewayClosed', 'onRegisterError']) {
      requireNativeModule('PulvaneScriptSDK').addListener(name, (payload) =>
          NativeModules.TestRecorder.record({ step: 'event', name, payload }));
    }
  )JS";
};

// Keeps only recorded values whose "step" is the text "event"; values with no step or a step that
// is not text are skipped.
std::vector<Value> eventsOf(const platform::script::testing::TestRecorder& recorder) {
  std::vector<Value> events;
  for (const auto& value : recorder.values()) {
    const Value* step = value["step"];
    if (step && step->asString() && *step->asString() == "event") events.push_back(value);
  }
  return events;
}

// Builds the same record the listener script makes, so recorded events can be compared with
// EXPECT_EQ.
Value event(std::string name, Dictionary payload) {
  return Dictionary{{"step", "event"}, {"name", std::move(name)}, {"payload", std::move(payload)}};
}

// Events are not queued for later listeners: the "early" notification and the gateway open are
// sent before kListen runs and are lost, while the "late" notification sent afterwards is
// delivered.
TEST(PulvaneScriptSDKModuleTest, EventsWithoutListenersAreDroppedAndLaterOnesArrive) {
  inFreshProcess([&] {
    PulvaneScriptSDKTestSystem system;
    auto runtime = system.startRuntime();
    // The runtime creates its modules asynchronously, so the test waits for the module before
    // checking that its creation hook made it the manager's delegate.
    ASSERT_TRUE(waitUntil([&] { return runtime->module("PulvaneScriptSDK") != nullptr; }));
    auto module = moduleOf<PulvaneScriptSDKModule>(*runtime, "PulvaneScriptSDK");
    auto manager = PulvaneManager::shared();
    ASSERT_EQ(manager->delegate(), std::static_pointer_cast<platform::objc::Object>(module));

    manager->handleNotification(Dictionary{{"early", "1"}});
    manager->gatewayDidOpen();
    ASSERT_FALSE(evaluate(*runtime, EventLog::kListen).exception);
    manager->handleNotification(Dictionary{{"late", "2"}});
    // Waiting for one event and then running a trivial script lets one more turn of the JavaScript
    // thread pass, so a stray event would also be recorded before the exact comparison below.
    ASSERT_TRUE(waitUntil([&] { return eventsOf(system.recorder()).size() == 1; }));
    ASSERT_FALSE(evaluate(*runtime, "0").exception);  // a turn of the JavaScript thread

    // With no aps and no id keys, title, body and the three ids are null, vendor is "apns", and
    // data holds only the one text entry.
    const Dictionary expected{{"vendor", "apns"},
                              {"title", nullptr},
                              {"body", nullptr},
                              {"messageId", nullptr},
                              {"pushLogId", nullptr},
                              {"dedupKey", nullptr},
                              {"data", Dictionary{{"late", "2"}}}};
    EXPECT_EQ(eventsOf(system.recorder()), std::vector<Value>{event("onMessage", expected)});
    EXPECT_TRUE(system.issues().empty());
    runtime->invalidate();
  });
}

// Two closes sent back to back from a global queue arrive in the order they were sent. The first
// has no reason, so its payload holds only "code" 4000. The second adds "reason" with its
// non-ASCII text unchanged.
TEST(PulvaneScriptSDKModuleTest, EventsFromOtherThreadsArriveInOrder) {
  inFreshProcess([&] {
    PulvaneScriptSDKTestSystem system;
    auto runtime = system.startRuntime();
    ASSERT_FALSE(evaluate(*runtime, EventLog::kListen).exception);
    auto manager = PulvaneManager::shared();
    platform::dispatch::Queue::global().async([manager] {
      manager->gatewayDidClose(4000, std::nullopt);
      manager->gatewayDidClose(4001, "原因");
    });
    ASSERT_TRUE(waitUntil([&] { return eventsOf(system.recorder()).size() == 2; }));
    EXPECT_EQ(eventsOf(system.recorder()),
              (std::vector<Value>{
                  event("onGatewayClosed", Dictionary{{"code", 4000}}),
                  event("onGatewayClosed", Dictionary{{"code", 4001}, {"reason", "原因"}})}));
    runtime->invalidate();
  });
}

// Once the runtime is invalidated, a module still held by the test stays the delegate, but its
// events go nowhere. After the last reference is released the manager's delegate reads null, which
// shows that the manager does not keep the module alive.
TEST(PulvaneScriptSDKModuleTest, EventsAfterTheRuntimeIsGoneDoNothing) {
  inFreshProcess([&] {
    PulvaneScriptSDKTestSystem system;
    auto runtime = system.startRuntime();
    ASSERT_FALSE(evaluate(*runtime, EventLog::kListen).exception);
    auto module = moduleOf<PulvaneScriptSDKModule>(*runtime, "PulvaneScriptSDK");
    ASSERT_TRUE(module);
    auto manager = PulvaneManager::shared();
    runtime->invalidate();
    runtime.reset();

    // Still the delegate while something holds the module: its events go nowhere.
    EXPECT_TRUE(manager->handleNotification(Dictionary{{"k", "v"}}));
    module->gatewayDidOpen();
    module->didFailWithError(platform::Error("Test", 1));
    // Released: the manager's weak reference is empty and its calls are skipped.
    module.reset();
    EXPECT_EQ(manager->delegate(), nullptr);
    EXPECT_TRUE(manager->handleNotification(Dictionary{{"k", "v"}}));
    manager->gatewayDidOpen();
    EXPECT_TRUE(eventsOf(system.recorder()).empty());
  });
}

// A delegate of the manager that records the notifications and failures it is told of.
class RecordingDelegate : public platform::objc::Object {
 public:
  // Builds a runtime class with three delegate selectors. call_once registers it only once,
  // although every test that needs the delegate constructs another instance. Each handler casts
  // self back to RecordingDelegate and appends one line.
  RecordingDelegate() : Object("PulvaneScriptSDKTestsRecordingDelegate") {
    static std::once_flag once;
    std::call_once(once, [] {
      platform::objc::ClassBuilder("PulvaneScriptSDKTestsRecordingDelegate")
          .method(std::string(PulvaneDelegate::didRegisterWithToken),
                  [](Object& self, const platform::objc::Arguments& a) -> Any {
                    // Argument 0 is the manager and argument 1 the token.
                    static_cast<RecordingDelegate&>(self).add("token " + a[1].string());
                    return {};
                  })
          .method(std::string(PulvaneDelegate::didReceiveNotification),
                  [](Object& self, const platform::objc::Arguments& a) -> Any {
                    static_cast<RecordingDelegate&>(self).add(
                        "notification " + Value(a[1].dictionary()).debugDescription());
                    return {};
                  })
          .method(std::string(PulvaneDelegate::didFailWithError),
                  [](Object& self, const platform::objc::Arguments& a) -> Any {
                    static_cast<RecordingDelegate&>(self).add("failure " +
                                                              a[1].error()->localizedDescription());
                    return {};
                  })
          .registerClass();
    });
  }
  // Guarded by the mutex because handlers can run on a thread other than the test's, while the
  // test reads lines().
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Shared between the test thread and the token completion; every field is read and written only
// under mutex.
struct TokenOutcome {
  std::mutex mutex;
  int calls = 0;
  std::optional<std::string> token;
  std::optional<std::string> error;
  bool onMainThread = false;
};

// The completion counts its calls, keeps the token and the error's description, and records
// whether it ran on the main queue. Capturing the shared_ptr keeps the outcome alive for a
// completion that comes late.
PulvaneManager::TokenCompletion recordInto(const std::shared_ptr<TokenOutcome>& outcome) {
  return [outcome](std::optional<std::string> token, std::optional<AnyError> error) {
    std::lock_guard lock(outcome->mutex);
    ++outcome->calls;
    outcome->token = token;
    if (error) outcome->error = localizedDescription(*error);
    outcome->onMainThread = platform::dispatch::Queue::main().isCurrent();
  };
}

// The bytes 00 AB 7F FF must become "00ab7fff": two lowercase hex digits per byte, with the
// leading zero kept. That token completes the pending registration on the main thread. It is
// posted once to the scripted devices path, whose record id 9 becomes device id "9", and the
// delegate is told it exactly once.
TEST(PulvaneAppDelegateSubscriberTest, TokenBytesFromTheSystemFinishRegistrationUnchanged) {
  inFreshProcess([&] {
    PulvaneScriptSDKTestSystem system;
    system.service().script("/api/v1/apps/app/devices",
                            {ScriptedAnswer::json(200, testing::deviceRecordBody(9))});
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = PulvaneManager::shared();
    manager->setDelegate(delegate);
    manager->configure("app", "key", system.service().baseURL());
    system.appDelegate().setHolding(true);  // the system's own token stays back

    auto outcome = std::make_shared<TokenOutcome>();
    manager->registerForPushNotifications(recordInto(outcome));
    // A held count of 1 means the registration is pending and waiting for a token, so the bytes
    // below answer it and not the system's own token.
    ASSERT_TRUE(waitUntil([&] { return system.appDelegate().heldCount() == 1; }));
    auto& application = platform::ui::Application::shared();
    // Sent through the registry rather than to a subscriber directly, so this also checks that the
    // subscriber is registered there.
    platform::script::AppDelegateSubscriberRegistry::shared().didRegisterForRemoteNotifications(
        application, Data{0x00, 0xAB, 0x7F, 0xFF});

    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(outcome->mutex);
      return outcome->calls == 1;
    }));
    {
      std::lock_guard lock(outcome->mutex);
      EXPECT_EQ(outcome->token, "00ab7fff");
      EXPECT_EQ(outcome->error, std::nullopt);
      EXPECT_TRUE(outcome->onMainThread);
    }
    // Exactly one request reaches the service, and its JSON body carries the token in hex form.
    const auto requests = system.service().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find(R"("token":"00ab7fff")"), std::string::npos)
        << requests[0].body;
    EXPECT_EQ(manager->getDeviceId(), "9");
    EXPECT_EQ(delegate->lines(), std::vector<std::string>{"token 00ab7fff"});
  });
}

// A system refusal ends the pending acquisition once. The completion gets the error's description,
// and the delegate is told of the failure once. Only the description "not here" is checked.
TEST(PulvaneAppDelegateSubscriberTest, RegistrationFailureEndsThePendingRequestOnce) {
  inFreshProcess([&] {
    PulvaneScriptSDKTestSystem system;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = PulvaneManager::shared();
    manager->setDelegate(delegate);
    manager->configureForTokenAcquisition();
    system.appDelegate().setHolding(true);

    auto outcome = std::make_shared<TokenOutcome>();
    manager->acquirePushToken(recordInto(outcome));
    ASSERT_TRUE(waitUntil([&] { return system.appDelegate().heldCount() == 1; }));
    platform::script::AppDelegateSubscriberRegistry::shared()
        .didFailToRegisterForRemoteNotifications(
            platform::ui::Application::shared(),
            platform::Error::withDescription("NSCocoaErrorDomain", 3010, "not here"));

    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(outcome->mutex);
      return outcome->calls == 1;
    }));
    std::lock_guard lock(outcome->mutex);
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_EQ(outcome->error, "not here");
    EXPECT_EQ(delegate->lines(), std::vector<std::string>{"failure not here"});
  });
}

// Runs the same notification test with the manager unconfigured, fully configured, or set up only
// for token acquisition.
struct FetchCase {
  std::string name;
  enum class Setup { unconfigured, configured, tokenOnly } setup;
};

void PrintTo(const FetchCase& c, std::ostream* out) {
  *out << c.name;
}

class PulvaneAppDelegateSubscriberFetchTest : public ::testing::TestWithParam<FetchCase> {};

// A background notification is delivered three ways: to a subscriber directly, through the
// registry, and by selector. Each way answers newData exactly once. The delegate counts of 1, 2
// and 3 recorded with the answers show that the manager hears of each notification before the
// system gets its answer, whatever the setup.
TEST_P(PulvaneAppDelegateSubscriberFetchTest, NotificationReachesManagerAndAnswersNewDataOnce) {
  inFreshProcess([&] {
    PulvaneScriptSDKTestSystem system;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto manager = PulvaneManager::shared();
    manager->setDelegate(delegate);
    if (GetParam().setup == FetchCase::Setup::configured) {
      manager->configure("app", "key", system.service().baseURL());
    } else if (GetParam().setup == FetchCase::Setup::tokenOnly) {
      manager->configureForTokenAcquisition();
    }
    // The key 7 is not text. The delegate's lines below still match the full dictionary's
    // description, so the manager's delegate gets the dictionary with that key in it.
    const Dictionary userInfo{{"aps", Dictionary{{"content-available", 1}}}, {7, "seven"}};

    // Straight to the subscriber, through the registry, and by selector. Each answer is kept
    // with the number of notifications the delegate had been told of when it came: the manager
    // hears of a notification before the system gets its answer.
    std::vector<std::pair<int, std::size_t>> answers;
    // Each answer is paired with the number of lines the delegate had when that answer came.
    const auto answer = [&](int result) { answers.emplace_back(result, delegate->lines().size()); };
    PulvaneAppDelegateSubscriber subscriber;
    auto& application = platform::ui::Application::shared();
    subscriber.didReceiveRemoteNotification(
        application, userInfo,
        [&](platform::ui::BackgroundFetchResult result) { answer(int(result)); });
    platform::script::AppDelegateSubscriberRegistry::shared().didReceiveRemoteNotification(
        application, userInfo,
        [&](platform::ui::BackgroundFetchResult result) { answer(int(result)); });
    // Created by class name, which shows that the subscriber is a runtime class answering the
    // application selectors. Argument 0, the application, is left empty.
    auto object = Runtime::create("PulvaneAppDelegateSubscriber");
    Runtime::send(object, "application:didReceiveRemoteNotification:fetchCompletionHandler:",
                  {Any(), Any(userInfo), platform::objc::Block::make([&](const auto& arguments) {
                     answer(int(arguments.at(0).integer()));
                   })});

    const int newData = int(platform::ui::BackgroundFetchResult::newData);
    EXPECT_EQ(answers,
              (std::vector<std::pair<int, std::size_t>>{{newData, 1}, {newData, 2}, {newData, 3}}));
    // Answers are compared as raw integers, so this also pins newData to 0.
    EXPECT_EQ(newData, 0);
    const std::string told = "notification " + Value(userInfo).debugDescription();
    EXPECT_EQ(delegate->lines(), (std::vector<std::string>{told, told, told}));
  });
}

// Each case's name becomes its test name suffix.
INSTANTIATE_TEST_SUITE_P(Setups, PulvaneAppDelegateSubscriberFetchTest,
                         ::testing::Values(FetchCase{"Unconfigured",
                                                     FetchCase::Setup::unconfigured},
                                           FetchCase{"Configured", FetchCase::Setup::configured},
                                           FetchCase{"TokenOnly", FetchCase::Setup::tokenOnly}),
                         [](const auto& param) { return param.param.name; });

// Both selector forms act on a pending acquisition. No wait follows either send, so the completion
// and the stored token are expected to be in place once Runtime::send returns. The bytes 0F A0
// become "0fa0".
TEST(PulvaneAppDelegateSubscriberTest, SelectorFormsReachTheManager) {
  inFreshProcess([&] {
    PulvaneScriptSDKTestSystem system;
    auto manager = PulvaneManager::shared();
    manager->configureForTokenAcquisition();
    system.appDelegate().setHolding(true);
    auto outcome = std::make_shared<TokenOutcome>();
    manager->acquirePushToken(recordInto(outcome));
    ASSERT_TRUE(waitUntil([&] { return system.appDelegate().heldCount() == 1; }));

    auto object = Runtime::create("PulvaneAppDelegateSubscriber");
    Runtime::send(object, "application:didRegisterForRemoteNotificationsWithDeviceToken:",
                  {Any(), Any(Data{0x0F, 0xA0})});
    {
      std::lock_guard lock(outcome->mutex);
      EXPECT_EQ(outcome->calls, 1);
      EXPECT_EQ(outcome->token, "0fa0");
      EXPECT_EQ(manager->getDeviceToken(), "0fa0");
    }

    // A second acquisition is held as well; a held count of 2 shows it is pending before the
    // failure is sent.
    auto refused = std::make_shared<TokenOutcome>();
    manager->acquirePushToken(recordInto(refused));
    ASSERT_TRUE(waitUntil([&] { return system.appDelegate().heldCount() == 2; }));
    Runtime::send(
        object, "application:didFailToRegisterForRemoteNotificationsWithError:",
        {Any(), Any(platform::Error::withDescription("NSCocoaErrorDomain", 3010, "not here"))});
    std::lock_guard lock(refused->mutex);
    EXPECT_EQ(refused->calls, 1);
    EXPECT_EQ(refused->error, "not here");
  });
}

}  // namespace
}  // namespace pulvane
