// The host's base classes for the application shell and the windowing stand-in: subscribers hear
// every callback in order, launch and fetch answers combine, and a connecting scene gets a window
// with the script runtime running in it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <ostream>

#include "ScriptTestSupport.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/script/AppDelegateBase.h"
#include "platform/script/AppDelegateSubscriber.h"
#include "platform/script/SceneDelegateBase.h"
#include "platform/script/ScriptRuntimeFactory.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"

namespace platform::script {
namespace {

using testing::TemporaryBundle;
using testing::TestRecorder;
using testing::waitUntil;
using ui::BackgroundFetchResult;

// Writes each callback it hears to a shared journal.
class JournalSubscriber : public AppDelegateSubscriber {
 public:
  // A fetchAnswer of nullopt makes didReceiveRemoteNotification park its completion in pending
  // instead of answering, so a test can answer later from another thread.
  JournalSubscriber(
      std::string name, std::vector<std::string>* journal, bool launchAnswer = true,
      std::optional<BackgroundFetchResult> fetchAnswer = BackgroundFetchResult::noData)
      : name_(std::move(name)),
        journal_(journal),
        launchAnswer_(launchAnswer),
        fetchAnswer_(fetchAnswer) {}

  bool didFinishLaunching(ui::Application&, const std::optional<Dictionary>& options) override {
    // Records only the first key of the options, or "none" when no options were passed.
    note(std::string("launch ") + (options ? options->begin()->first.asString()->c_str() : "none"));
    return launchAnswer_;
  }
  void didRegisterForRemoteNotifications(ui::Application&, const Data& token) override {
    note("token " + std::to_string(token.size()));
  }
  void didFailToRegisterForRemoteNotifications(ui::Application&, const Error& error) override {
    note("failed " + error.domain());
  }
  void didReceiveRemoteNotification(ui::Application&, const Dictionary& userInfo,
                                    ui::FetchCompletion completion) override {
    // Expects userInfo to hold a string under "id", and writes that value into the journal line.
    note("notification " + *userInfo.find(std::string_view("id"))->asString());
    // With a preset answer the subscriber replies synchronously, before the base has handed the
    // notification to later subscribers.
    if (fetchAnswer_) {
      completion(*fetchAnswer_);
      completion(BackgroundFetchResult::failed);  // a second answer is ignored
    } else {
      pending = std::move(completion);
    }
  }
  void didBecomeActive(ui::Application&) override { note("active"); }
  void willResignActive(ui::Application&) override { note("resign"); }
  void didEnterBackground(ui::Application&) override { note("background"); }
  void willTerminate(ui::Application&) override { note("terminate"); }
  // The URL, activity and shortcut callbacks all answer with the public handles flag, which tests
  // flip to check whether unhandled items get logged.
  bool openURL(ui::Application&, const ui::OpenURLContext& context) override {
    note("url " + context.url);
    return handles;
  }
  bool continueUserActivity(ui::Application&, const ui::UserActivity& activity) override {
    note("activity " + activity.activityType);
    return handles;
  }
  void performActionForShortcutItem(ui::Application&, const ui::ShortcutItem& item,
                                    std::function<void(bool)> completion) override {
    note("shortcut " + item.type);
    completion(handles);
  }

  // False by default, so the shell treats every URL, activity and shortcut as unhandled.
  bool handles = false;

  // Holds the completion when no fetch answer was preset; FetchAnswerTest copies it into a queued
  // task.
  ui::FetchCompletion pending;

 private:
  // Prefixes the subscriber's name so the shared journal shows who heard each callback and in what
  // order.
  void note(const std::string& what) { journal_->push_back(name_ + ": " + what); }
  std::string name_;
  std::vector<std::string>* journal_;
  bool launchAnswer_;
  std::optional<BackgroundFetchResult> fetchAnswer_;
};

class AppShellTest : public ::testing::Test {
 protected:
  // The registry and the application are process-wide singletons. Clearing them both before and
  // after each test keeps one test's subscribers, delegate and scenes out of the next.
  void SetUp() override {
    AppDelegateSubscriberRegistry::shared().removeAll();
    ui::Application::shared().reset();
  }
  void TearDown() override {
    AppDelegateSubscriberRegistry::shared().removeAll();
    ui::Application::shared().reset();
  }
  std::vector<std::string> journal_;
};

TEST_F(AppShellTest, BaseHandsEveryCallbackToSubscribersInRegisteredOrder) {
  auto& registry = AppDelegateSubscriberRegistry::shared();
  // Registration takes name and factory pairs; each factory captures this fixture's journal.
  registry.registerClasses({
      {"First", [&] { return std::make_shared<JournalSubscriber>("first", &journal_); }},
      {"Second", [&] { return std::make_shared<JournalSubscriber>("second", &journal_); }},
  });
  // This second registration under an existing name has no effect, because no "duplicate" line
  // appears in the expected journal; the first registration wins.
  registry.registerClasses(
      {{"First", [&] { return std::make_shared<JournalSubscriber>("duplicate", &journal_); }}});

  // A bare AppDelegateBase hands each callback to every registered subscriber in registration
  // order before the next callback starts.
  AppDelegateBase base;
  auto& application = ui::Application::shared();
  EXPECT_TRUE(base.didFinishLaunching(application, Dictionary{{"remote", true}}));
  EXPECT_TRUE(base.didFinishLaunching(application, std::nullopt));
  base.didRegisterForRemoteNotifications(application, Data{1, 2, 3});
  base.didFailToRegisterForRemoteNotifications(application, Error("NSCocoaErrorDomain", 3010));
  std::optional<BackgroundFetchResult> answer;
  // Both subscribers answer noData at once, so the combined answer is already set when this call
  // returns.
  base.didReceiveRemoteNotification(application, Dictionary{{"id", "n1"}},
                                    [&](BackgroundFetchResult result) { answer = result; });
  base.didBecomeActive(application);
  base.willResignActive(application);
  base.didEnterBackground(application);
  base.willTerminate(application);

  const std::vector<std::string> expected{"first: launch remote",
                                          "second: launch remote",
                                          "first: launch none",
                                          "second: launch none",
                                          "first: token 3",
                                          "second: token 3",
                                          "first: failed NSCocoaErrorDomain",
                                          "second: failed NSCocoaErrorDomain",
                                          "first: notification n1",
                                          "second: notification n1",
                                          "first: active",
                                          "second: active",
                                          "first: resign",
                                          "second: resign",
                                          "first: background",
                                          "second: background",
                                          "first: terminate",
                                          "second: terminate"};
  EXPECT_EQ(journal_, expected);
  // noData plus noData combines to noData, and each subscriber's second, failed answer does not
  // count.
  EXPECT_EQ(answer, BackgroundFetchResult::noData);
}

// answers holds one launch answer per subscriber, in registration order; expected is the combined
// result.
struct LaunchCase {
  std::vector<bool> answers;
  bool expected;
};

class LaunchAnswerTest : public AppShellTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchAnswerTest, TrueOnlyWhenEverySubscriberAgrees) {
  int index = 0;
  for (const bool answer : GetParam().answers) {
    const std::string name = "s" + std::to_string(index++);
    // add registers a ready instance under a name, whereas registerClasses takes factories.
    AppDelegateSubscriberRegistry::shared().add(
        name, std::make_shared<JournalSubscriber>(name, &journal_, answer));
  }
  AppDelegateBase base;
  // The launch result is true only if every subscriber answers true, and it is true when there are
  // none.
  EXPECT_EQ(base.didFinishLaunching(ui::Application::shared(), std::nullopt), GetParam().expected);
  // A refusal does not keep later subscribers from hearing the launch.
  EXPECT_EQ(journal_.size(), GetParam().answers.size());
}

// The cases cover no subscribers, a lone yes or no, and a refusal first, last or in the middle.
INSTANTIATE_TEST_SUITE_P(Answers, LaunchAnswerTest,
                         ::testing::Values(LaunchCase{{}, true}, LaunchCase{{true}, true},
                                           LaunchCase{{false}, false},
                                           LaunchCase{{true, true, true}, true},
                                           LaunchCase{{false, true}, false},
                                           LaunchCase{{true, false, true}, false}),
                         [](const auto& param) {
                           std::string name = "Answers";
                           for (const bool answer : param.param.answers)
                             name += answer ? "Yes" : "No";
                           // An empty list would yield just "Answers", so it gets its own name;
                           // otherwise the name spells out the answers, so {true, false} becomes
                           // AnswersYesNo.
                           return param.param.answers.empty() ? "NoSubscribers" : name;
                         });

struct FetchCase {
  std::vector<BackgroundFetchResult> answers;
  BackgroundFetchResult expected;
};

class FetchAnswerTest : public AppShellTest, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(FetchAnswerTest, CombinesOnceEverySubscriberAnswered) {
  std::vector<std::shared_ptr<JournalSubscriber>> subscribers;
  for (std::size_t i = 0; i < GetParam().answers.size(); ++i) {
    // Each answers later, from another thread.
    subscribers.push_back(std::make_shared<JournalSubscriber>("s" + std::to_string(i), &journal_,
                                                              true, std::nullopt));
    AppDelegateSubscriberRegistry::shared().add("s" + std::to_string(i), subscribers.back());
  }
  // Both counters are atomic because the combined completion runs on a global-queue thread.
  std::atomic<int> calls{0};
  std::atomic<BackgroundFetchResult> combined{BackgroundFetchResult::failed};
  AppDelegateBase base;
  base.didReceiveRemoteNotification(ui::Application::shared(), Dictionary{{"id", "n"}},
                                    [&](BackgroundFetchResult result) {
                                      combined = result;
                                      ++calls;
                                    });
  // No subscriber has answered yet, so the base must still be holding the combined answer back.
  ASSERT_EQ(calls.load(), 0);
  std::atomic<std::size_t> answered{0};
  for (std::size_t i = 0; i < subscribers.size(); ++i) {
    dispatch::Queue::global().async(
        [completion = subscribers[i]->pending, result = GetParam().answers[i], &answered] {
          completion(result);
          completion(result);
          ++answered;
        });
  }
  // The assertion stops the test if waitUntil returns false before every queued task has finished.
  ASSERT_TRUE(waitUntil([&] { return answered == subscribers.size(); }));
  // Exactly one combined call arrives, after the last subscriber answers, even though each
  // subscriber answered twice.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(combined.load(), GetParam().expected);
}

// The cases show the combining rule: newData beats anything, failed beats noData, and all noData
// stays noData. For example, {failed, newData} yields newData.
INSTANTIATE_TEST_SUITE_P(
    Answers, FetchAnswerTest,
    ::testing::Values(FetchCase{{BackgroundFetchResult::noData}, BackgroundFetchResult::noData},
                      FetchCase{{BackgroundFetchResult::newData, BackgroundFetchResult::noData},
                                BackgroundFetchResult::newData},
                      FetchCase{{BackgroundFetchResult::failed, BackgroundFetchResult::noData},
                                BackgroundFetchResult::failed},
                      FetchCase{{BackgroundFetchResult::failed, BackgroundFetchResult::newData},
                                BackgroundFetchResult::newData},
                      FetchCase{{BackgroundFetchResult::noData, BackgroundFetchResult::noData,
                                 BackgroundFetchResult::noData},
                                BackgroundFetchResult::noData}),
    [](const auto& param) {
      std::string name = "Answers";
      for (const auto answer : param.param.answers) {
        name += answer == BackgroundFetchResult::newData  ? "NewData"
                : answer == BackgroundFetchResult::noData ? "NoData"
                                                          : "Failed";
      }
      return name;
    });

// With no subscribers nobody will ever answer, so the base replies noData itself before returning.
TEST_F(AppShellTest, NoSubscribersAnswersNoDataAtOnce) {
  std::optional<BackgroundFetchResult> answer;
  AppDelegateBase().didReceiveRemoteNotification(
      ui::Application::shared(), {}, [&](BackgroundFetchResult result) { answer = result; });
  EXPECT_EQ(answer, BackgroundFetchResult::noData);
}

// A shell put together the way the application does it.
class TestFactoryDelegate : public ScriptRuntimeFactoryDelegate {
 public:
  // bundle is the fallback source path, returned only when the runtime has no bundle URL of its
  // own.
  explicit TestFactoryDelegate(std::optional<std::filesystem::path> bundle)
      : bundle_(std::move(bundle)) {}
  // Sets asked so tests can check that the factory waits for a connecting scene before it asks for
  // the source.
  std::optional<std::filesystem::path> sourceURL(const ScriptRuntime& runtime) override {
    asked = true;
    return runtime.bundleURL() ? runtime.bundleURL() : bundle_;
  }
  bool asked = false;

 private:
  std::optional<std::filesystem::path> bundle_;
};

// Acts as the application delegate and also supplies the runtime factory and the module name. The
// scene delegate stores the window it creates through setWindow.
class TestAppDelegate : public AppDelegateBase, public ScriptRuntimeFactoryProvider {
 public:
  std::shared_ptr<ui::Window> window() const override { return window_; }
  void setWindow(std::shared_ptr<ui::Window> window) override { window_ = std::move(window); }
  std::shared_ptr<ScriptRuntimeFactory> scriptRuntimeFactory() const override { return factory; }
  std::string moduleName() const override { return "main"; }

  std::shared_ptr<ScriptRuntimeFactory> factory;

 private:
  std::shared_ptr<ui::Window> window_;
};

// Counts starts in static fields because the factory builds the handler from its registered class,
// so the test never holds the instance.
class RecordingHandler : public RuntimeDelegateHandler {
 public:
  void scriptRuntimeWillStart(ScriptRuntime&, const std::shared_ptr<ui::Window>& window) override {
    ++starts;
    // Records whether the runtime started with a window already attached.
    sawWindow = window != nullptr;
  }
  static inline int starts = 0;
  static inline bool sawWindow = false;
};

TEST_F(AppShellTest, ConnectingSceneGetsAWindowWithTheRuntimeRunningInIt) {
  // The bundle registers component main, whose render sends its rootTag to the native recorder
  // module.
  TemporaryBundle bundle(R"JS(
    AppRegistry.registerComponent('main', () => (props) =>
        NativeModules.TestRecorder.record({ step: 'entry', rootTag: props.rootTag }));
  )JS");
  auto recorder = std::make_shared<TestRecorder>();
  auto subscriber = std::make_shared<JournalSubscriber>("push", &journal_);
  // The static counter carries over from earlier tests, so it is reset here.
  RecordingHandler::starts = 0;

  // Launch: delegate, factory, provider (its subscribers join the registry), then the launch.
  auto appDelegate = std::make_shared<TestAppDelegate>();
  ui::Application::shared().setDelegate(appDelegate);
  auto factoryDelegate = std::make_shared<TestFactoryDelegate>(bundle.path());
  appDelegate->factory = std::make_shared<ScriptRuntimeFactory>(factoryDelegate);
  // The four lists hold the recorder module, the push subscriber, the handler class and a JSON
  // settings string.
  factoryDelegate->setDependencyProvider(
      std::make_shared<ListDependencyProvider>(ListDependencyProvider::Lists{
          {{"TestRecorderModule", [&] { return recorder; }}},
          {{"PushSubscriber", [&] { return subscriber; }}},
          {RuntimeDelegateHandlerClass::of<RecordingHandler>("RecordingHandler")},
          R"({"appGroups":["group.test"]})"}));
  // At launch the provider's subscriber joins the registry and hears the launch. No window is made
  // yet, and the source is not asked for until a scene connects.
  EXPECT_TRUE(appDelegate->didFinishLaunching(ui::Application::shared(), std::nullopt));
  EXPECT_EQ(journal_, std::vector<std::string>{"push: launch none"});
  EXPECT_EQ(appDelegate->window(), nullptr);
  EXPECT_FALSE(factoryDelegate->asked);

  auto scene = ui::WindowScene::make();
  // Connecting with SceneDelegateBase creates the window, sizes it to the main screen, makes it
  // key and visible, and starts the runtime in it.
  ui::Application::shared().connectScene(scene, std::make_shared<SceneDelegateBase>());

  const auto window = appDelegate->window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowScene(), scene);
  EXPECT_EQ(scene->windows(), std::vector<std::shared_ptr<ui::Window>>{window});
  EXPECT_TRUE(window->isKeyWindow());
  EXPECT_FALSE(window->isHidden());
  EXPECT_EQ(window->bounds(), ui::Screen::main()->bounds());
  EXPECT_TRUE(factoryDelegate->asked);
  // The handler ran exactly once, and it already had the window.
  EXPECT_EQ(RecordingHandler::starts, 1);
  EXPECT_TRUE(RecordingHandler::sawWindow);
  EXPECT_EQ(appDelegate->factory->window(), window);
  // The script runs asynchronously, so the test waits for its entry step; the first root view gets
  // tag 1.
  ASSERT_TRUE(waitUntil([&] { return recorder->step("entry").has_value(); }));
  EXPECT_EQ(*(*recorder->step("entry"))["rootTag"], Value(1));
}

TEST_F(AppShellTest, ConnectionHandsOnUrlsActivitiesAndShortcutAfterStartingTheRuntime) {
  TemporaryBundle bundle("AppRegistry.registerComponent('main', () => () => {});");
  auto subscriber = std::make_shared<JournalSubscriber>("linking", &journal_);
  AppDelegateSubscriberRegistry::shared().add("linking", subscriber);
  auto appDelegate = std::make_shared<TestAppDelegate>();
  ui::Application::shared().setDelegate(appDelegate);
  appDelegate->factory =
      std::make_shared<ScriptRuntimeFactory>(std::make_shared<TestFactoryDelegate>(bundle.path()));

  ui::SceneConnectionOptions options;
  // Two URL contexts, one with a source application and one without, plus an activity and a
  // shortcut, all arrive with the connection.
  options.urlContexts = {{"tessary://task/1", "com.example.mail"}, {"tessary://task/2", {}}};
  options.userActivities = {{"NSUserActivityTypeBrowsingWeb", "https://tessary.example/t/3", {}}};
  options.shortcutItem = ui::ShortcutItem{"new-task", "New task", {}};
  auto scene = ui::WindowScene::make();
  ::testing::internal::CaptureStderr();
  // stderr is captured around the connection so the unhandled-item messages can be checked.
  ui::Application::shared().connectScene(scene, std::make_shared<SceneDelegateBase>(), options);
  const std::string log = ::testing::internal::GetCapturedStderr();

  ASSERT_NE(appDelegate->window(), nullptr);
  const std::vector<std::string> expected{
      "linking: url tessary://task/1", "linking: url tessary://task/2",
      "linking: activity NSUserActivityTypeBrowsingWeb", "linking: shortcut new-task"};
  // The items reach the subscriber after the runtime starts: URLs first, then activities, then the
  // shortcut.
  EXPECT_EQ(journal_, expected);
  // Nobody handled them: each is named in the log.
  EXPECT_NE(log.find("no handler opened the URL tessary://task/2"), std::string::npos) << log;
  EXPECT_NE(log.find("no handler performed the shortcut new-task"), std::string::npos) << log;

  // Later ones reach the same handlers; a handled one is not logged.
  journal_.clear();
  // From here on the subscriber claims every item, so nothing should be logged.
  subscriber->handles = true;
  // The scene keeps the delegate it was connected with, and later items go through that delegate
  // directly.
  const auto delegate = scene->delegate();
  ::testing::internal::CaptureStderr();
  delegate->sceneOpenURLContexts(scene, {{"tessary://task/4", {}}});
  delegate->sceneContinueUserActivity(scene, {"com.tessary.view-task", {}, {{"id", 4}}});
  std::optional<bool> handled;
  delegate->windowScenePerformActionForShortcutItem(scene, {"search", "Search", {}},
                                                    [&](bool answer) { handled = answer; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(journal_, (std::vector<std::string>{"linking: url tessary://task/4",
                                                "linking: activity com.tessary.view-task",
                                                "linking: shortcut search"}));
  // The shortcut completion receives the subscriber's answer, now true.
  EXPECT_EQ(handled, true);
}

struct LifecycleCase {
  std::string name;
  std::vector<ui::ApplicationState> moves;
  std::vector<std::string> expected;  // delegate calls and notifications, in order
  // This is the scene state expected after the moves, and after terminating when the case name
  // ends in Terminate.
  ui::SceneActivationState sceneState;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const LifecycleCase& value, std::ostream* out) {
  *out << value.name;
}

class LifecycleTest : public AppShellTest, public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(LifecycleTest, StepsThroughInactiveTellingTheDelegateThenTheObservers) {
  auto& application = ui::Application::shared();
  auto& registry = AppDelegateSubscriberRegistry::shared();
  registry.add("journal", std::make_shared<JournalSubscriber>("delegate", &journal_));
  application.setDelegate(std::make_shared<AppDelegateBase>());
  auto scene = ui::WindowScene::make();
  // Connecting without a scene delegate still attaches the scene, so its activation state follows
  // the application.
  application.connectScene(scene, nullptr);
  int observer = 0;
  // Observing all five notifications interleaves them with the delegate lines in one journal,
  // which makes their relative order checkable.
  for (const auto name :
       {UIApplicationDidBecomeActiveNotification, UIApplicationWillResignActiveNotification,
        UIApplicationDidEnterBackgroundNotification, UIApplicationWillEnterForegroundNotification,
        UIApplicationWillTerminateNotification}) {
    NotificationCenter::defaultCenter().addObserver(
        &observer, name, [this](const Notification& n) { journal_.push_back(n.name); });
  }
  // moveTo passes through inactive between active and background, and each step calls the delegate
  // before posting its notification.
  for (const auto state : GetParam().moves) application.moveTo(state);
  // Terminating from active first resigns and enters the background; the second call must add
  // nothing to the journal.
  if (GetParam().name.ends_with("Terminate")) {
    application.terminate();
    application.terminate();  // only once
    EXPECT_TRUE(application.isTerminated());
  }
  NotificationCenter::defaultCenter().removeObserver(&observer);
  EXPECT_EQ(journal_, GetParam().expected);
  EXPECT_EQ(scene->activationState(), GetParam().sceneState);
}

using ui::ApplicationState;
// The application starts inactive, so moving to inactive emits nothing. Leaving the background
// posts willEnterForeground before the delegate hears active.
INSTANTIATE_TEST_SUITE_P(
    Moves, LifecycleTest,
    ::testing::Values(
        LifecycleCase{"Activate",
                      {ApplicationState::active},
                      {"delegate: active", "UIApplicationDidBecomeActiveNotification"},
                      ui::SceneActivationState::foregroundActive},
        LifecycleCase{"ActiveToBackgroundResignsFirst",
                      {ApplicationState::active, ApplicationState::background},
                      {"delegate: active", "UIApplicationDidBecomeActiveNotification",
                       "delegate: resign", "UIApplicationWillResignActiveNotification",
                       "delegate: background", "UIApplicationDidEnterBackgroundNotification"},
                      ui::SceneActivationState::background},
        LifecycleCase{"BackgroundToActiveEntersForegroundFirst",
                      {ApplicationState::background, ApplicationState::active},
                      {"delegate: background", "UIApplicationDidEnterBackgroundNotification",
                       "UIApplicationWillEnterForegroundNotification", "delegate: active",
                       "UIApplicationDidBecomeActiveNotification"},
                      ui::SceneActivationState::foregroundActive},
        LifecycleCase{"SameStateDoesNothing",
                      {ApplicationState::inactive},
                      {},
                      ui::SceneActivationState::foregroundInactive},
        LifecycleCase{"ActiveTerminate",
                      {ApplicationState::active},
                      {"delegate: active", "UIApplicationDidBecomeActiveNotification",
                       "delegate: resign", "UIApplicationWillResignActiveNotification",
                       "delegate: background", "UIApplicationDidEnterBackgroundNotification",
                       "delegate: terminate", "UIApplicationWillTerminateNotification"},
                      ui::SceneActivationState::background},
        LifecycleCase{"BackgroundTerminate",
                      {ApplicationState::background},
                      {"delegate: background", "UIApplicationDidEnterBackgroundNotification",
                       "delegate: terminate", "UIApplicationWillTerminateNotification"},
                      ui::SceneActivationState::background}),
    [](const ::testing::TestParamInfo<LifecycleCase>& param) { return param.param.name; });

// AppDelegateBase provides no runtime factory, so the scene delegate logs that and creates no
// window.
TEST_F(AppShellTest, SceneWithoutAFactoryProviderGetsNoWindow) {
  ui::Application::shared().setDelegate(std::make_shared<AppDelegateBase>());
  auto scene = ui::WindowScene::make();
  ::testing::internal::CaptureStderr();
  ui::Application::shared().connectScene(scene, std::make_shared<SceneDelegateBase>());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(scene->windows().empty());
  EXPECT_NE(log.find("provides no script runtime factory"), std::string::npos) << log;
}

TEST_F(AppShellTest, WindowingStandInTracksScenesWindowsAndTheKeyWindow) {
  // This sets a 430x932 screen at scale 2. The profile is cleared at the end because Screen::main
  // is shared.
  ui::Screen::setMainProfile({{0, 0, 430, 932}, 2});
  auto& application = ui::Application::shared();
  auto scene = ui::WindowScene::make();
  EXPECT_EQ(scene->activationState(), ui::SceneActivationState::unattached);
  application.connectScene(scene, nullptr);
  EXPECT_EQ(application.connectedScenes(), std::vector<std::shared_ptr<ui::WindowScene>>{scene});
  scene->setActivationState(ui::SceneActivationState::foregroundActive);
  EXPECT_EQ(scene->activationState(), ui::SceneActivationState::foregroundActive);

  EXPECT_EQ(scene->bounds(), (ui::Rect{0, 0, 430, 932}));
  scene->setBounds({0, 0, 215, 932});
  // A window made for a scene takes the scene's current bounds. A window made from a rect keeps
  // that rect as its frame, while its bounds start at the origin.
  auto first = ui::Window::make(scene);
  auto loose = ui::Window::make(ui::Rect{10, 20, 100, 50});
  EXPECT_EQ(first->bounds(), (ui::Rect{0, 0, 215, 932}));
  EXPECT_EQ(loose->bounds(), (ui::Rect{0, 0, 100, 50}));
  EXPECT_EQ(loose->frame(), (ui::Rect{10, 20, 100, 50}));
  EXPECT_EQ(loose->windowScene(), nullptr);
  EXPECT_EQ(loose->screen(), ui::Screen::main());
  EXPECT_EQ(ui::Screen::main()->scale(), 2);
  // New windows start hidden, and no window is key until makeKeyAndVisible is called.
  EXPECT_TRUE(first->isHidden());
  EXPECT_EQ(application.keyWindow(), nullptr);

  first->makeKeyAndVisible();
  EXPECT_TRUE(first->isKeyWindow());
  // Only one window is key at a time, so making loose key takes the role from first.
  loose->makeKeyAndVisible();
  EXPECT_FALSE(first->isKeyWindow());
  EXPECT_EQ(application.keyWindow(), loose);
  EXPECT_EQ(application.windows(), (std::vector<std::shared_ptr<ui::Window>>{first, loose}));

  // The application does not keep windows alive: dropping the last reference removes loose from
  // windows and clears the key window.
  loose.reset();
  EXPECT_EQ(application.windows(), std::vector<std::shared_ptr<ui::Window>>{first});
  EXPECT_EQ(application.keyWindow(), nullptr);
  // standardized makes width and height positive by shifting the origin: x becomes 10-5=5 and y
  // becomes 10-4=6.
  EXPECT_EQ((ui::Rect{10, 10, -5, -4}).standardized(), (ui::Rect{5, 6, 5, 4}));
  // No state change happened here, so the application is still in its starting inactive state.
  EXPECT_EQ(application.applicationState(), ui::ApplicationState::inactive);
  application.setApplicationState(ui::ApplicationState::active);
  EXPECT_EQ(application.applicationState(), ui::ApplicationState::active);
  ui::Screen::setMainProfile({});
}

TEST(WindowingThreadTest, UserInterfaceObjectsAreMainThreadOnly) {
  // Touching the shared application off the main thread must end the process. The wait keeps the
  // death-test child alive until the worker trips the check, and the empty pattern accepts any
  // message.
  EXPECT_DEATH(
      {
        std::promise<void> never;
        dispatch::Queue::global().async([] { ui::Application::shared().connectedScenes(); });
        never.get_future().wait_for(std::chrono::seconds(10));
      },
      "");
}

}  // namespace
}  // namespace platform::script
