// The shell's classes in this process: what launch creates, which bundle the runtime gets, the
// entry module name, the windowing style, the provider's lists and the selector forms.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "SceneDelegate.h"
#include "ScriptModulesProvider.h"
#include "ScriptRuntimeDelegate.h"
#include "platform/Dispatch.h"
#include "platform/script/AppDelegateSubscriber.h"
#include "platform/testing/TemporaryApplicationFolders.h"
#include "platform/ui/Application.h"

namespace tessary::app {
namespace {

namespace objc = platform::objc;
namespace script = platform::script;
namespace ui = platform::ui;
using platform::testing::TemporaryApplicationFolders;

// The registry of subscribers and the Application are shared across the whole process. They are
// cleared before and after each test so that subscribers or windows from one test do not reach the
// next. `folders_` gives each test its own bundle and data folders.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script::AppDelegateSubscriberRegistry::shared().removeAll();
    ui::Application::shared().reset();
  }
  void TearDown() override {
    script::AppDelegateSubscriberRegistry::shared().removeAll();
    ui::Application::shared().reset();
  }
  TemporaryApplicationFolders folders_;
};

// Creating the class by its runtime name must give a real AppDelegate with no window, runtime
// delegate or factory yet. The "window" selector then answers nil.
TEST_F(ShellTest, TheDelegateClassIsCreatedByItsRuntimeNameWithEmptyFields) {
  const auto object = objc::Runtime::create(AppDelegate::kRuntimeClassName);
  const auto delegate = std::dynamic_pointer_cast<AppDelegate>(object);
  ASSERT_NE(delegate, nullptr);
  EXPECT_EQ(delegate->className(), "Tessary.AppDelegate");
  EXPECT_EQ(delegate->window(), nullptr);
  EXPECT_EQ(delegate->scriptRuntimeDelegate(), nullptr);
  EXPECT_EQ(delegate->scriptRuntimeFactory(), nullptr);
  EXPECT_TRUE(objc::Runtime::send(object, "window").isNil());
}

// Launching with no options must succeed and wire the runtime delegate into the factory. The
// factory holds no runtime yet, no window is made, and the runtime delegate's dependency provider
// is a ScriptModulesProvider.
TEST_F(ShellTest, LaunchCreatesDelegateFactoryAndProviderButNoWindow) {
  auto delegate = std::make_shared<AppDelegate>();
  EXPECT_TRUE(delegate->didFinishLaunching(ui::Application::shared(), std::nullopt));

  const auto runtimeDelegate =
      std::dynamic_pointer_cast<ScriptRuntimeDelegate>(delegate->scriptRuntimeDelegate());
  ASSERT_NE(runtimeDelegate, nullptr);
  ASSERT_NE(delegate->scriptRuntimeFactory(), nullptr);
  EXPECT_EQ(delegate->scriptRuntimeFactory()->delegate(), delegate->scriptRuntimeDelegate());
  EXPECT_EQ(delegate->window(), nullptr);
  EXPECT_EQ(delegate->scriptRuntimeFactory()->runtime(), nullptr);
  const auto provider =
      std::dynamic_pointer_cast<ScriptModulesProvider>(runtimeDelegate->dependencyProvider());
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(ui::Application::shared().windows().empty());
}

// Answers the launch with a fixed answer and notes the options it saw.
class LaunchSubscriber : public script::AppDelegateSubscriber {
 public:
  explicit LaunchSubscriber(bool answer) : answer_(answer) {}
  // Records the options of every call in `seen` and returns the fixed answer.
  bool didFinishLaunching(ui::Application&,
                          const std::optional<platform::Dictionary>& options) override {
    seen.push_back(options);
    return answer_;
  }
  std::vector<std::optional<platform::Dictionary>> seen;

 private:
  bool answer_;
};

// A nil `options` stands for a launch with no options dictionary.
struct LaunchCase {
  std::string name;
  bool subscriberAnswer;
  objc::Any options;
};

// Test output names the case instead of dumping its bytes.
void PrintTo(const LaunchCase& value, std::ostream* out) {
  *out << value.name;
}

// Uses the ShellTest fixture, so the registry is cleared before this test registers its
// subscriber.
class LaunchAnswerTest : public ShellTest, public ::testing::WithParamInterface<LaunchCase> {};

// The selector is sent with a nil application. Its boolean answer must equal the subscriber's,
// which must be called exactly once. Nil options must arrive as nullopt, and a dictionary must
// arrive equal to the one sent.
TEST_P(LaunchAnswerTest, TheSelectorFormAnswersExactlyWhatTheSubscribersAnswer) {
  auto subscriber = std::make_shared<LaunchSubscriber>(GetParam().subscriberAnswer);
  script::AppDelegateSubscriberRegistry::shared().add("launch", subscriber);
  const auto delegate = objc::Runtime::create(AppDelegate::kRuntimeClassName);
  const auto answer = objc::Runtime::send(
      delegate, "application:didFinishLaunchingWithOptions:", {objc::Any(), GetParam().options});
  EXPECT_EQ(answer.boolean(), GetParam().subscriberAnswer);
  ASSERT_EQ(subscriber->seen.size(), 1u);
  if (GetParam().options.isNil()) {
    EXPECT_EQ(subscriber->seen[0], std::nullopt);
  } else {
    EXPECT_EQ(subscriber->seen[0], GetParam().options.dictionary());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Launch, LaunchAnswerTest,
    ::testing::Values(LaunchCase{"NoOptionsAccepted", true, objc::Any()},
                      LaunchCase{"NoOptionsRefused", false, objc::Any()},
                      LaunchCase{"UrlOptionsAccepted", true,
                                 objc::Any(platform::Dictionary{
                                     {"UIApplicationLaunchOptionsURLKey", "tessary://task/1"}})}),
    [](const ::testing::TestParamInfo<LaunchCase>& param) { return param.param.name; });

// "window" returns the field, and setWindow: with nil clears it. Passing the earlier answer back
// restores the same window object. An argument that is not a window throws platform::Error.
TEST_F(ShellTest, WindowSelectorsReadAndWriteTheField) {
  const auto object = objc::Runtime::create(AppDelegate::kRuntimeClassName);
  auto& delegate = dynamic_cast<AppDelegate&>(*object);
  auto window = ui::Window::make(ui::WindowScene::make());
  delegate.setWindow(window);
  const auto answer = objc::Runtime::send(object, "window");
  ASSERT_FALSE(answer.isNil());
  objc::Runtime::send(object, "setWindow:", {objc::Any()});
  EXPECT_EQ(delegate.window(), nullptr);
  objc::Runtime::send(object, "setWindow:", {answer});
  EXPECT_EQ(delegate.window(), window);
  EXPECT_THROW(objc::Runtime::send(object, "setWindow:", {objc::Any("not a window")}),
               platform::Error);
}

// Repeated calls show the name does not change from call to call.
TEST_F(ShellTest, ModuleNameIsMainOnEveryCall) {
  AppDelegate delegate;
  for (int call = 0; call < 3; ++call) EXPECT_EQ(delegate.moduleName(), "main");
}

// A runtime whose own bundle URL may be set, as the bridge object.
std::shared_ptr<script::ScriptRuntime> bridgeWith(std::optional<std::filesystem::path> url) {
  script::ScriptRuntime::Options options;
  options.bundleURL = std::move(url);
  return script::ScriptRuntime::make(std::move(options));
}

// With no main.jsbundle every form answers none. After the file is written and the shared objects
// are forgotten, every form answers that file's path.
TEST_F(ShellTest, BundleUrlIsTheMainBundlesJsBundleOrNone) {
  ScriptRuntimeDelegate delegate;
  const auto bridge = bridgeWith(std::nullopt);
  EXPECT_EQ(delegate.bundleURL(), std::nullopt);
  EXPECT_EQ(delegate.sourceURL(*bridge), std::nullopt);
  EXPECT_TRUE(objc::Runtime::send(delegate, "sourceURLForBridge:", {objc::Any()}).isNil());

  const auto bundle = folders_.writeBundleFile("main.jsbundle", "// script");
  // Called after the write, so the next lookup of the main bundle happens again and finds the new
  // file.
  TemporaryApplicationFolders::forgetSharedObjects();
  EXPECT_EQ(delegate.bundleURL(), bundle);
  EXPECT_EQ(delegate.sourceURL(*bridge), bundle);
  EXPECT_EQ(objc::Runtime::send(delegate, "bundleURL").string(), bundle.string());
}

// A subclass registered with the object runtime that overrides "bundleURL" and counts calls.
int overrideCalls = 0;
constexpr std::string_view kSubclass = "Tessary.TestBundleDelegate";

// Registers a class named kSubclass whose superclass is ScriptRuntimeDelegate's runtime class. Its
// "bundleURL" method returns a fixed path and increments overrideCalls.
void registerSubclass() {
  objc::ClassBuilder(std::string(kSubclass), std::string(ScriptRuntimeDelegate::kRuntimeClassName))
      .method("bundleURL",
              [](objc::Object&, const objc::Arguments&) -> objc::Any {
                ++overrideCalls;
                return objc::Any("/elsewhere/override.jsbundle");
              })
      .registerClass();
}

// A real main.jsbundle exists, yet sourceURL must return the subclass's answer. This shows it asks
// "bundleURL" through the selector, not the base method; each form adds one call.
TEST_F(ShellTest, SourceUrlAsksBundleUrlBySelectorSoASubclassOverrideWins) {
  registerSubclass();
  overrideCalls = 0;
  folders_.writeBundleFile("main.jsbundle", "// script");
  TemporaryApplicationFolders::forgetSharedObjects();
  // Built with the subclass's name, so selector calls on this delegate go through the subclass's
  // methods.
  ScriptRuntimeDelegate delegate{std::string(kSubclass)};
  EXPECT_EQ(delegate.sourceURL(*bridgeWith(std::nullopt)),
            std::filesystem::path("/elsewhere/override.jsbundle"));
  EXPECT_EQ(overrideCalls, 1);
  // The selector form asks the same way.
  EXPECT_EQ(objc::Runtime::send(delegate, "sourceURLForBridge:", {objc::Any()}).string(),
            "/elsewhere/override.jsbundle");
  EXPECT_EQ(overrideCalls, 2);
}

// When the bridge has its own bundle URL, both the method and the selector form return it, and the
// subclass's bundleURL is not called.
TEST_F(ShellTest, TheBridgesOwnBundleUrlWinsWithoutConsultingBundleUrl) {
  registerSubclass();
  overrideCalls = 0;
  ScriptRuntimeDelegate delegate{std::string(kSubclass)};
  const std::filesystem::path own = "/served/by/bridge.jsbundle";
  EXPECT_EQ(delegate.sourceURL(*bridgeWith(own)), own);
  EXPECT_EQ(
      objc::Runtime::send(delegate, "sourceURLForBridge:", {objc::Any(own.string())}).string(),
      own.string());
  EXPECT_EQ(overrideCalls, 0);
}

// A null scene and a new scene both get the minimal style; the selector form returns the enum's
// integer value.
TEST_F(ShellTest, EverySceneGetsTheMinimalWindowingStyle) {
  const auto object = objc::Runtime::create(SceneDelegate::kRuntimeClassName);
  const auto delegate = std::dynamic_pointer_cast<SceneDelegate>(object);
  ASSERT_NE(delegate, nullptr);
  for (const auto& scene : {std::shared_ptr<ui::WindowScene>(), ui::WindowScene::make()}) {
    EXPECT_EQ(delegate->preferredWindowingControlStyle(scene), ui::WindowingControlStyle::minimal);
  }
  EXPECT_EQ(objc::Runtime::send(object, "preferredWindowingControlStyleForScene:", {objc::Any()})
                .integer(),
            static_cast<std::int64_t>(ui::WindowingControlStyle::minimal));
}

// The module classes must appear in exactly this order, the first subscriber class is checked by
// name, the entitlements name a single application group, and no runtime delegate handler classes
// are listed.
TEST_F(ShellTest, ProviderListsTheSystemsModulesInOrderAndTheApplicationGroup) {
  ScriptModulesProvider provider;
  std::vector<std::string> modules;
  for (const auto& moduleClass : provider.moduleClasses()) modules.push_back(moduleClass.name);
  const std::vector<std::string> expected{"PulvaneScriptSDKModule", "TessaryLegacyStoreModule",
                                          "TessaryShareModule", "TessaryWebServerModule"};
  EXPECT_EQ(modules, expected);
  const auto subscribers = provider.appDelegateSubscriberClasses();
  ASSERT_FALSE(subscribers.empty());
  EXPECT_EQ(subscribers.front().name, "PulvaneAppDelegateSubscriber");
  EXPECT_EQ(provider.entitlements(), R"({"appGroups":["group.com.tessary.app"]})");
  EXPECT_TRUE(provider.runtimeDelegateHandlerClasses().empty());
}

}  // namespace
}  // namespace tessary::app
