// Stopping a runtime from the main thread while its JavaScript thread waits for the main queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ScriptTestSupport.h"
#include "platform/Dispatch.h"
#include "platform/script/Module.h"
#include "platform/script/ScriptRuntime.h"

namespace platform::script {
namespace {

// Reads main-thread state the way the SDK's modules do, by waiting for the main queue: in
// `MainState.read()` and in its destruction hook.
class MainStateModule : public Module {
 public:
  ModuleDefinition definition() override {
    return ModuleDefinition("MainState")
        .onDestroy([this] { dispatch::Queue::main().sync([this] { readAtDestruction = true; }); })
        .syncFunction("read", {}, [this](const Array&) {
          entered = true;
          int value = 0;
          dispatch::Queue::main().sync([&] { value = 42; });
          return Value(value);
        });
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> readAtDestruction{false};
};

// Spins, without serving the main queue, until `flag` is set; at most ten seconds.
bool spinUntil(const std::atomic<bool>& flag) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

enum class Moment {
  callUnderway,  // the function already waits for the main queue
  callQueued,    // the call is still queued behind nothing but the runtime's set-up
  noCall,        // only the destruction hook waits for the main queue
};

struct TeardownCase {
  const char* name;
  Moment moment;
};

class ScriptTeardownTest : public ::testing::TestWithParam<TeardownCase> {};

// Releasing the runtime makes the main thread wait for the JavaScript thread; whatever waits
// there for the main queue must still be served, and the call must get its answer.
TEST_P(ScriptTeardownTest, ReleasingFromTheMainThreadServesWhatWaitsForTheMainQueue) {
  auto module = std::make_shared<MainStateModule>();
  auto runtime = ScriptRuntime::make({std::nullopt, {{"MainStateModule", [&] { return module; }}}});
  runtime->start();
  std::atomic<bool> answered{false};
  Value answer;
  if (GetParam().moment != Moment::noCall) {
    runtime->evaluate("NativeModules.MainState.read()", "test.js", [&](EvaluationResult result) {
      answer = result.value;
      answered = true;
    });
  }
  if (GetParam().moment == Moment::callUnderway) {
    ASSERT_TRUE(spinUntil(module->entered));
  }

  runtime.reset();

  EXPECT_TRUE(module->readAtDestruction);
  if (GetParam().moment != Moment::noCall) {
    EXPECT_TRUE(answered);
    EXPECT_EQ(answer, Value(42));
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, ScriptTeardownTest,
                         ::testing::Values(TeardownCase{"CallUnderway", Moment::callUnderway},
                                           TeardownCase{"CallQueued", Moment::callQueued},
                                           TeardownCase{"OnlyTheDestructionHook", Moment::noCall}),
                         [](const auto& param) { return std::string(param.param.name); });

// Invalidating is the same teardown as releasing.
TEST(ScriptTeardownTest, InvalidatingFromTheMainThreadServesAFunctionWaitingForTheMainQueue) {
  auto module = std::make_shared<MainStateModule>();
  auto runtime = ScriptRuntime::make({std::nullopt, {{"MainStateModule", [&] { return module; }}}});
  std::atomic<bool> answered{false};
  runtime->evaluate("NativeModules.MainState.read()", "test.js",
                    [&](const EvaluationResult&) { answered = true; });
  ASSERT_TRUE(spinUntil(module->entered));
  runtime->invalidate();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(module->readAtDestruction);
}

}  // namespace
}  // namespace platform::script
