/*
 * Tests the user-notification center and the application object against the simulated system that
 * SystemControl scripts. Each test resets SystemControl, the application and the center's
 * delegate, so no test sees another's answers, badge or delegate. Authorization, settings and
 * badge requests complete on a system thread, and the tests wait by running the main queue until a
 * callback has fired. Delegates are simulated objects built from a registered class; the class
 * with methods records what it received and answers the completion, and the one without methods
 * leaves the system to complete on its own. Instructions given as dictionaries to perform() drive
 * registration, lifecycle and settings, and bad ones throw.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemControl.h"
#include "platform/UserNotifications.h"
#include "platform/testing/ManualClock.h"
#include "platform/ui/Application.h"

namespace platform::notifications {
namespace {

using objc::Any;
using objc::Arguments;
using objc::ObjectRef;
using testing::runMainUntil;

// A notification-center delegate that answers with fixed options and records what it saw.
class RecordingDelegate : public objc::Object {
 public:
  // The class name picks which registered methods the object has; "TestSilentDelegate" gives one
  // with none.
  explicit RecordingDelegate(std::string className = "TestCenterDelegate")
      : Object(std::move(className)) {}
  // One entry per delegate call, such as "present p1", in the order they arrived.
  std::vector<std::string> calls;
};

// Registers the two simulated delegate classes and the methods the system looks up by selector.
void registerDelegateClasses() {
  objc::ClassBuilder("TestCenterDelegate")
      .method(
          std::string(kWillPresentSelector),
          [](objc::Object& self, const Arguments& a) -> Any {
            auto& delegate = static_cast<RecordingDelegate&>(self);
            // The notification's userInfo must hold a "push_id" string; the delegate names the
            // notification by it.
            const UserNotification* notification = userNotificationFrom(a[1]);
            delegate.calls.push_back(
                "present " + *notification->userInfo.find(std::string_view("push_id"))->asString());
            // Completes the presentation with the sound option, which the presentation test
            // expects back.
            a[2].requiredBlock()({Any(kPresentationSound)});
            return Any();
          })
      .method(
          std::string(kDidReceiveResponseSelector),
          [](objc::Object& self, const Arguments& a) -> Any {
            auto& delegate = static_cast<RecordingDelegate&>(self);
            delegate.calls.push_back("respond " + notificationResponseFrom(a[1])->actionIdentifier);
            // A response is completed with no arguments.
            a[2].requiredBlock()({});
            return Any();
          })
      .registerClass();
  objc::ClassBuilder("TestSilentDelegate").registerClass();  // implements neither method
}

class UserNotificationsTest : public ::testing::Test {
 protected:
  // Starting from a reset system and no delegate keeps scripted answers and delegates from one
  // test out of the next.
  void SetUp() override {
    registerDelegateClasses();
    SystemControl::shared().reset();
    center_->setDelegate(nullptr);
  }
  void TearDown() override {
    center_->setDelegate(nullptr);
    SystemControl::shared().reset();
    ui::Application::shared().reset();
  }

  // The center is taken once per test from current() and shared by the test's calls.
  std::shared_ptr<UserNotificationCenter> center_ = UserNotificationCenter::current();
};

// A scripted system answer and what the request's completion and the status afterwards should be.
struct AuthorizationCase {
  std::string name;
  friend void PrintTo(const AuthorizationCase& c, std::ostream* out) { *out << c.name; }
  AuthorizationAnswer answer;
  bool granted;
  bool hasError;
  AuthorizationStatus statusAfter;
};

class AuthorizationTest : public UserNotificationsTest,
                          public ::testing::WithParamInterface<AuthorizationCase> {};

TEST_P(AuthorizationTest, AnswersOnceWithTheScriptedAnswer) {
  const AuthorizationCase& c = GetParam();
  // FreshPhone scripts nothing, so the system's own default answer is used.
  if (c.name != "FreshPhone") SystemControl::shared().setAuthorizationAnswer(c.answer);
  EXPECT_EQ(SystemControl::shared().authorizationStatus(), AuthorizationStatus::notDetermined);

  std::atomic<int> calls{0};
  std::atomic<bool> granted{false}, hasError{false}, onMain{true};
  center_->requestAuthorization(kAuthorizationAlert | kAuthorizationSound | kAuthorizationBadge,
                                [&](bool g, std::optional<Error> error) {
                                  granted = g;
                                  hasError = error.has_value();
                                  onMain = dispatch::isMainThread();
                                  ++calls;
                                });
  // The main queue is run until the completion has fired exactly once.
  ASSERT_TRUE(runMainUntil([&] { return calls.load() == 1; }));
  EXPECT_EQ(granted.load(), c.granted);
  EXPECT_EQ(hasError.load(), c.hasError);
  EXPECT_FALSE(onMain.load());  // the system answers on a thread of its own
  EXPECT_EQ(SystemControl::shared().authorizationStatus(), c.statusAfter);
  // Exactly one request is recorded, with the three options combined, which the test spells as 7.
  EXPECT_EQ(SystemControl::shared().authorizationRequests(),
            (std::vector<AuthorizationOptions>{7}));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AuthorizationTest,
    ::testing::Values(
        AuthorizationCase{"FreshPhone", {}, true, false, AuthorizationStatus::authorized},
        AuthorizationCase{"Refused", AuthorizationAnswer::refuse(), false, false,
                          AuthorizationStatus::denied},
        AuthorizationCase{"Failing", AuthorizationAnswer::fail(Error("UNErrorDomain", 1)), false,
                          true, AuthorizationStatus::notDetermined}),
    [](const ::testing::TestParamInfo<AuthorizationCase>& param) { return param.param.name; });

// Each status from 0 to 4 set on the system is reported back unchanged through the settings
// callback.
TEST_F(UserNotificationsTest, SettingsReportEachOfTheFiveStatuses) {
  for (std::int64_t status = 0; status <= 4; ++status) {
    SystemControl::shared().setAuthorizationStatus(static_cast<AuthorizationStatus>(status));
    std::atomic<std::int64_t> reported{-1};
    center_->getNotificationSettings([&](NotificationSettings settings) {
      reported = static_cast<std::int64_t>(settings.authorizationStatus);
    });
    ASSERT_TRUE(runMainUntil([&] { return reported.load() != -1; }));
    EXPECT_EQ(reported.load(), status);
  }
}

// The center's badge count and the application's icon badge number are the one number on the icon.
TEST_F(UserNotificationsTest, BadgeCountCompletesWithTheScriptedOutcomeOnTheOneIconNumber) {
  auto& application = ui::Application::shared();
  std::atomic<int> outcome{-1};
  // A badge count of 5 succeeds, and both the system and the application report the new number.
  center_->setBadgeCount(5, [&](std::optional<Error> error) { outcome = error ? 1 : 0; });
  ASSERT_TRUE(runMainUntil([&] { return outcome.load() != -1; }));
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_EQ(SystemControl::shared().badgeNumber(), 5);
  EXPECT_EQ(application.applicationIconBadgeNumber(), 5);

  // With a scripted error the completion reports failure and the icon keeps 5.
  SystemControl::shared().setBadgeCountError(Error("UNErrorDomain", 3));
  outcome = -1;
  center_->setBadgeCount(7, [&](std::optional<Error> error) { outcome = error ? 1 : 0; });
  ASSERT_TRUE(runMainUntil([&] { return outcome.load() != -1; }));
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_EQ(application.applicationIconBadgeNumber(), 5);

  // Setting the application's number updates the system's too, showing they are one value.
  application.setApplicationIconBadgeNumber(3);
  EXPECT_EQ(SystemControl::shared().badgeNumber(), 3);
}

// The center does not keep the delegate alive: once the only owner is gone, delegate() reads null.
TEST_F(UserNotificationsTest, DelegateIsHeldWeakly) {
  auto delegate = std::make_shared<RecordingDelegate>();
  center_->setDelegate(delegate);
  EXPECT_EQ(center_->delegate(), delegate);
  delegate.reset();
  EXPECT_EQ(center_->delegate(), nullptr);
}

TEST_F(UserNotificationsTest, EverySetRunsTheObserverOnTheSettingThreadWithTheNewValue) {
  std::vector<ObjectRef> seen;
  std::thread::id observerThread;
  auto observation = center_->observeDelegate([&](const ObjectRef& value) {
    seen.push_back(value);
    observerThread = std::this_thread::get_id();
    EXPECT_EQ(center_->delegate(), value);  // already in place
  });
  auto first = std::make_shared<RecordingDelegate>();
  // The observer runs on the thread that set the delegate, here a thread other than the test's.
  std::thread([&] { center_->setDelegate(first); }).join();
  EXPECT_NE(observerThread, std::this_thread::get_id());
  center_->setDelegate(first);  // a set of the same value is a set too
  center_->setDelegate(nullptr);
  // Three sets give three calls, including the repeated set of the same delegate and the set to
  // null.
  EXPECT_EQ(seen, (std::vector<ObjectRef>{first, first, nullptr}));

  observation->invalidate();
  center_->setDelegate(first);
  // After invalidate() a further set reaches no observer.
  EXPECT_EQ(seen.size(), 3u);
}

// An observer may set the delegate from inside its own call; that set runs the observer again.
TEST_F(UserNotificationsTest, AnObserverMaySetTheDelegateAgain) {
  auto keeper = std::make_shared<RecordingDelegate>();
  int runs = 0;
  auto observation = center_->observeDelegate([&](const ObjectRef& value) {
    ++runs;
    if (value != keeper) center_->setDelegate(keeper);
  });
  center_->setDelegate(std::make_shared<RecordingDelegate>());
  EXPECT_EQ(center_->delegate(), keeper);
  // Two runs: the first sees the new delegate and replaces it with keeper, the second sees keeper
  // and stops.
  EXPECT_EQ(runs, 2);
}

TEST_F(UserNotificationsTest, PresentationAndResponsesReachADelegateThatResponds) {
  auto delegate = std::make_shared<RecordingDelegate>();
  center_->setDelegate(delegate);
  std::optional<PresentationOptions> presented;
  bool responded = false;
  // Both calls go through the delegate and their completions are waited for together below.
  SystemControl::shared().presentNotification({{"push_id", "p1"}},
                                              [&](PresentationOptions o) { presented = o; });
  SystemControl::shared().respondToNotification({{"push_id", "p1"}},
                                                std::string(UNNotificationDefaultActionIdentifier),
                                                [&] { responded = true; });
  ASSERT_TRUE(runMainUntil([&] { return presented && responded; }));
  EXPECT_EQ(*presented, kPresentationSound);
  EXPECT_EQ(delegate->calls,
            (std::vector<std::string>{
                "present p1", "respond " + std::string(UNNotificationDefaultActionIdentifier)}));
}

// With no delegate, or one lacking both methods, the system completes presentation with no options
// and completes the response itself.
TEST_F(UserNotificationsTest, WithoutARespondingDelegateTheSystemCompletesItself) {
  auto silent = std::make_shared<RecordingDelegate>("TestSilentDelegate");
  for (const ObjectRef& delegate : {ObjectRef(), ObjectRef(silent)}) {
    center_->setDelegate(delegate);
    std::optional<PresentationOptions> presented;
    bool responded = false;
    SystemControl::shared().presentNotification({}, [&](PresentationOptions o) { presented = o; });
    SystemControl::shared().respondToNotification({}, "custom", [&] { responded = true; });
    ASSERT_TRUE(runMainUntil([&] { return presented && responded; }));
    EXPECT_EQ(*presented, 0u);
  }
}

// Records the application callbacks, with the thread they ran on.
class RecordingApplicationDelegate : public ui::ApplicationDelegate {
 public:
  // Records whether the callback ran on the main thread along with the token or error.
  void didRegisterForRemoteNotifications(ui::Application&, const Data& deviceToken) override {
    onMain = dispatch::isMainThread();
    token = deviceToken;
  }
  void didFailToRegisterForRemoteNotifications(ui::Application&, const Error& e) override {
    onMain = dispatch::isMainThread();
    error = e;
  }
  void didBecomeActive(ui::Application&) override { events.push_back("active"); }
  void willResignActive(ui::Application&) override { events.push_back("resign"); }
  void didEnterBackground(ui::Application&) override { events.push_back("background"); }
  void willTerminate(ui::Application&) override { events.push_back("terminate"); }

  std::optional<Data> token;
  std::optional<Error> error;
  bool onMain = false;
  std::vector<std::string> events;
};

TEST_F(UserNotificationsTest, RemoteRegistrationAnswersLaterOnTheMainThread) {
  auto appDelegate = std::make_shared<RecordingApplicationDelegate>();
  auto& application = ui::Application::shared();
  application.setDelegate(appDelegate);

  application.registerForRemoteNotifications();
  // The token arrives only once the main queue runs, never inside the registration call.
  EXPECT_FALSE(appDelegate->token);  // not before the main queue runs
  ASSERT_TRUE(runMainUntil([&] { return appDelegate->token.has_value(); }));
  EXPECT_EQ(*appDelegate->token, SystemControl::defaultDeviceToken());
  EXPECT_EQ(appDelegate->token->size(), 32u);
  EXPECT_TRUE(appDelegate->onMain);

  // A scripted token given in hex, "0aff", arrives as the two bytes 0x0A and 0xFF.
  SystemControl::shared().perform({{"do", "registration"}, {"token", "0aff"}});
  application.registerForRemoteNotifications();
  ASSERT_TRUE(runMainUntil([&] { return appDelegate->token->size() == 2; }));
  EXPECT_EQ(*appDelegate->token, (Data{0x0A, 0xFF}));

  // A scripted error arrives instead of a token, carrying the scripted code.
  SystemControl::shared().perform(
      {{"do", "registration"}, {"domain", "NSCocoaErrorDomain"}, {"code", 3010}});
  application.registerForRemoteNotifications();
  ASSERT_TRUE(runMainUntil([&] { return appDelegate->error.has_value(); }));
  EXPECT_EQ(appDelegate->error->code(), 3010);
  // All three registrations reached the system.
  EXPECT_EQ(SystemControl::shared().remoteRegistrationCount(), 3);
}

TEST_F(UserNotificationsTest, LifecycleTransitionsReachTheDelegateAndTheDefaultCenterOnMain) {
  auto appDelegate = std::make_shared<RecordingApplicationDelegate>();
  auto& application = ui::Application::shared();
  application.setDelegate(appDelegate);
  std::vector<std::string> posted;
  int observer = 0;
  // One observer per lifecycle notification, all keyed by the address of observer so one call
  // removes them.
  for (auto name :
       {UIApplicationDidBecomeActiveNotification, UIApplicationWillResignActiveNotification,
        UIApplicationDidEnterBackgroundNotification, UIApplicationWillTerminateNotification}) {
    NotificationCenter::defaultCenter().addObserver(&observer, name, [&](const Notification& n) {
      EXPECT_TRUE(dispatch::isMainThread());
      posted.push_back(n.name);
    });
  }
  for (auto event : {"active", "resign", "background", "terminate"}) {
    SystemControl::shared().perform({{"do", "lifecycle"}, {"event", event}});
  }
  ASSERT_TRUE(runMainUntil([&] { return posted.size() == 4; }));
  NotificationCenter::defaultCenter().removeObserver(&observer);
  EXPECT_EQ(appDelegate->events,
            (std::vector<std::string>{"active", "resign", "background", "terminate"}));
  EXPECT_EQ(posted[0], UIApplicationDidBecomeActiveNotification);
  EXPECT_EQ(posted[3], UIApplicationWillTerminateNotification);
  // After the last event, terminate, the application reports itself in the background.
  EXPECT_EQ(application.applicationState(), ui::ApplicationState::background);
}

TEST_F(UserNotificationsTest, IconBadgeNumberIsKeptOnTheApplication) {
  auto& application = ui::Application::shared();
  EXPECT_EQ(application.applicationIconBadgeNumber(), 0);
  application.setApplicationIconBadgeNumber(3);
  EXPECT_EQ(application.applicationIconBadgeNumber(), 3);
  // The system keeps it; a fresh phone has none.
  SystemControl::shared().reset();
  EXPECT_EQ(application.applicationIconBadgeNumber(), 0);
}

TEST_F(UserNotificationsTest, InstructionsAsDataDriveTheSystemAndBadOnesAreErrors) {
  auto& control = SystemControl::shared();
  // A settings instruction sets the status by its number; 3 reads back as provisional.
  control.perform({{"do", "settings"}, {"status", 3}});
  EXPECT_EQ(control.authorizationStatus(), AuthorizationStatus::provisional);
  control.perform({{"do", "authorization"}, {"answer", "refuse"}});
  std::atomic<bool> answered{false};
  center_->requestAuthorization(7, [&](bool granted, std::optional<Error>) {
    EXPECT_FALSE(granted);
    answered = true;
  });
  ASSERT_TRUE(runMainUntil([&] { return answered.load(); }));
  // After the refused request the state dictionary reports status 1.
  const Dictionary state = control.perform({{"do", "state"}});
  EXPECT_EQ(*state.find(std::string_view("authorizationStatus")), Value(1));
  // An unknown action, a status outside 0 to 4, a token that is not hex and a missing action all
  // throw.
  EXPECT_THROW(control.perform({{"do", "fly"}}), Error);
  EXPECT_THROW(control.perform({{"do", "settings"}, {"status", 9}}), Error);
  EXPECT_THROW(control.perform({{"do", "registration"}, {"token", "zz"}}), Error);
  EXPECT_THROW(control.perform({}), Error);
}

}  // namespace
}  // namespace platform::notifications
