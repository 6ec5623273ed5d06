/*
 * Runs TessaryLegacyStoreModule inside a ScriptRuntime and checks what scripts get from
 * readCaches, isFullscreen, setShakeToEditEnabled and moveTaskToBack. SetUp registers a
 * TestRecorder module beside the module under test. It then defines a global script function
 * call(), which records each settled promise as one object tagged with its step. The fixture's
 * call() runs an invocation, and recordedField reads fields from the object it returns. The shared
 * Application is reset before and after each test, because connected scenes and the shake-to-edit
 * setting live in it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TessaryLegacyStoreModule.h"
#include "platform/testing/FreshProcess.h"
#include "platform/testing/TemporaryApplicationFolders.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowScene.h"
#include "script/ScriptTestSupport.h"

namespace tessary {
namespace {

using platform::Dictionary;
using platform::Value;
using platform::script::ScriptRuntime;
using platform::script::testing::evaluate;
using platform::script::testing::recordedField;
using platform::script::testing::TestRecorder;
using platform::script::testing::waitUntil;
using platform::ui::Application;

// Scripts drive the module; what they see is recorded as {step, ok, value | domain, code, message}.
class TessaryLegacyStoreModuleTest : public ::testing::Test {
 protected:
  // Resetting first keeps scenes or shake-to-edit state left by an earlier test from changing the
  // answers of isFullscreen.
  void SetUp() override {
    Application::shared().reset();
    // The lambda hands the runtime the fixture's own shared recorder, so what scripts record is
    // what the fixture reads.
    runtime_ = ScriptRuntime::make({std::nullopt,
                                    {{"TestRecorder", [this] { return recorder_; }},
                                     platform::script::ModuleClass::of<TessaryLegacyStoreModule>(
                                         "TessaryLegacyStoreModule")}});
    runtime_->start();
    // The rest parameter forwards everything after the name as arguments, so
    // "'setShakeToEditEnabled', false" calls that function with false. A rejection is recorded
    // with its domain, code and message, so tests can compare each of them.
    const auto defined = evaluate(*runtime_, R"JS(
      globalThis.call = (step, name, ...args) =>
        requireNativeModule('TessaryLegacyStore')[name](...args).then(
          (value) => NativeModules.TestRecorder.record({ step, ok: true, value }),
          (e) => NativeModules.TestRecorder.record(
              { step, ok: false, domain: e.domain, code: e.code, message: e.message }));
    )JS");
    // Without call() no step could ever record, so the test stops here.
    ASSERT_FALSE(defined.exception);
  }

  void TearDown() override {
    // TearDown also runs when SetUp stopped early, so the runtime is checked before it is
    // invalidated.
    if (runtime_) runtime_->invalidate();
    Application::shared().reset();
  }

  // The step becomes the first argument of the script's call(), which copies it into the record.
  Value call(const std::string& step, const std::string& invocation) {
    return platform::script::testing::callAndWaitForStep(*runtime_, *recorder_, step, invocation);
  }

  platform::testing::TemporaryApplicationFolders folders_;
  std::shared_ptr<TestRecorder> recorder_ = std::make_shared<TestRecorder>();
  std::shared_ptr<ScriptRuntime> runtime_;
};

// An empty store answers "{}". A stored map comes back as compact JSON in the given key order,
// with numbers unquoted and "二" unescaped. The module reads the standard defaults.
TEST_F(TessaryLegacyStoreModuleTest, ScriptsReadTheCachesAsJsonText) {
  EXPECT_EQ(recordedField(call("none", "'readCaches'"), "value"), Value("{}"));

  ASSERT_TRUE(platform::UserDefaults::standard()->set(
      kLegacyCachesKey, Dictionary{{"token", "abc"}, {"list", platform::Array{1, "二"}}}));
  const auto read = call("read", "'readCaches'");
  EXPECT_EQ(recordedField(read, "ok"), Value(true));
  EXPECT_EQ(recordedField(read, "value"), Value(R"({"token":"abc","list":[1,"二"]})"));
}

// A Date cannot go into JSON, so the promise rejects with the same domain, code 1 and path message
// as the direct call.
TEST_F(TessaryLegacyStoreModuleTest, CachesJsonCannotCarryRejectThePromise) {
  ASSERT_TRUE(platform::UserDefaults::standard()->set(
      kLegacyCachesKey, Dictionary{{"saved", platform::Date{1700000000}}}));
  const auto rejected = call("date", "'readCaches'");
  EXPECT_EQ(recordedField(rejected, "ok"), Value(false));
  EXPECT_EQ(recordedField(rejected, "domain"), Value("TessaryLegacyStore"));
  EXPECT_EQ(recordedField(rejected, "code"), Value(1));
  EXPECT_EQ(recordedField(rejected, "message"),
            Value("旧缓存无法转换为 JSON：storage_caches.saved 的值是日期"));
}

TEST_F(TessaryLegacyStoreModuleTest, ScriptsAskForFullscreenAndSwitchShakeToEdit) {
  // With no scene connected, isFullscreen answers true.
  EXPECT_EQ(recordedField(call("empty", "'isFullscreen'"), "value"), Value(true));

  auto scene = platform::ui::WindowScene::make();
  scene->setBounds({0, 0, 196.5, 852});
  Application::shared().connectScene(scene, nullptr);
  scene->setActivationState(platform::ui::SceneActivationState::foregroundActive);
  const auto window = platform::ui::Window::make(scene);
  window->makeKeyAndVisible();
  // Once a foreground-active scene with these bounds has a key window, isFullscreen answers false.
  EXPECT_EQ(recordedField(call("split", "'isFullscreen'"), "value"), Value(false));

  EXPECT_TRUE(Application::shared().applicationSupportsShakeToEdit());
  // Switching shake-to-edit resolves with no value. Its effect is read back from the shared
  // Application.
  const auto switched = call("shake", "'setShakeToEditEnabled', false");
  EXPECT_EQ(recordedField(switched, "ok"), Value(true));
  EXPECT_EQ(recordedField(switched, "value"), Value());
  EXPECT_FALSE(Application::shared().applicationSupportsShakeToEdit());

  // A string where a boolean belongs rejects the promise and leaves the setting off.
  const auto wrongType = call("shakeType", "'setShakeToEditEnabled', 'no'");
  EXPECT_EQ(recordedField(wrongType, "ok"), Value(false));
  EXPECT_FALSE(Application::shared().applicationSupportsShakeToEdit());

  EXPECT_EQ(recordedField(call("shakeOn", "'setShakeToEditEnabled', true"), "ok"), Value(true));
  EXPECT_TRUE(Application::shared().applicationSupportsShakeToEdit());
}

// moveTaskToBack resolves with no value. Its scene stays foreground-active and remains the only
// connected scene.
TEST_F(TessaryLegacyStoreModuleTest, MoveTaskToBackResolvesAndChangesNothing) {
  auto scene = platform::ui::WindowScene::make();
  Application::shared().connectScene(scene, nullptr);
  scene->setActivationState(platform::ui::SceneActivationState::foregroundActive);
  const auto moved = call("back", "'moveTaskToBack'");
  EXPECT_EQ(recordedField(moved, "ok"), Value(true));
  EXPECT_EQ(recordedField(moved, "value"), Value());
  EXPECT_EQ(scene->activationState(), platform::ui::SceneActivationState::foregroundActive);
  EXPECT_EQ(Application::shared().connectedScenes().size(), 1u);
}

// No set-up resets the application here: a new process has it as the system starts it.
TEST(ShakeToEditStartTest, IsOnInANewProcessUntilAScriptSwitchesIt) {
  platform::testing::inFreshProcess(
      [] { EXPECT_TRUE(Application::shared().applicationSupportsShakeToEdit()); });
}

}  // namespace
}  // namespace tessary
