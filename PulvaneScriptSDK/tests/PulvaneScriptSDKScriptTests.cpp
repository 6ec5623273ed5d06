// The script scenarios under tests/scripts, each run by the real script runtime against the
// push-service double and the system-side control object. Each scenario runs in a fresh process
// (a re-run of this binary), so that the process-wide manager, defaults and system start new.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PulvaneScriptSDKTestSystem.h"
#include "platform/testing/FreshProcess.h"
#include "script/ScriptTestSupport.h"

namespace pulvane {
namespace {

using platform::Value;
using platform::script::testing::TestRecorder;

std::string readScript(const std::string& name) {
  std::ifstream file(std::filesystem::path(PULVANE_SCRIPT_TESTS_DIR) / name, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string textOf(const Value& recorded, std::string_view key) {
  const Value* member = recorded[key];
  return member && member->asString() ? *member->asString() : std::string();
}

// Runs one scenario file to its end and reports every failed check.
void runScenario(const std::string& file) {
  testing::PulvaneScriptSDKTestSystem system;
  auto runtime = system.startRuntime();
  const auto evaluated = platform::script::testing::evaluate(
      *runtime, readScript("harness.js") + "\n" + readScript(file));
  ASSERT_FALSE(evaluated.exception) << evaluated.exception->message;

  const auto& recorder = system.recorder();
  const bool ended = platform::script::testing::waitUntil(
      [&] { return recorder.step("done") || recorder.step("failed"); });
  int checks = 0;
  for (const auto& value : recorder.values()) {
    if (textOf(value, "step") != "check") continue;
    ++checks;
    const Value* pass = value["pass"];
    EXPECT_TRUE(pass && pass->asBool() && *pass->asBool())
        << textOf(value, "label") << "\n  actual:   " << textOf(value, "actual")
        << "\n  expected: " << textOf(value, "expected");
  }
  if (!ended) {
    const auto events = platform::script::testing::evaluate(*runtime, "show(received)");
    ADD_FAILURE() << "the scenario did not end; " << checks
                  << " checks ran; events so far: " << events.value.debugDescription();
  }
  if (const auto failed = recorder.step("failed")) {
    ADD_FAILURE() << "the scenario threw " << textOf(*failed, "message") << "\n"
                  << textOf(*failed, "stack");
  }
  EXPECT_TRUE(system.issues().empty()) << system.issues().front().message;
  EXPECT_GT(checks, 0);
  runtime->invalidate();
}

class PulvaneScriptScenarioTest : public ::testing::TestWithParam<std::string> {};

TEST_P(PulvaneScriptScenarioTest, PassesEveryCheck) {
  platform::testing::inFreshProcess([&] { runScenario(GetParam() + ".js"); });
}

INSTANTIATE_TEST_SUITE_P(Scripts, PulvaneScriptScenarioTest,
                         ::testing::Values("configure", "registration", "tokenOnly", "badge",
                                           "gateway", "notifications", "hostile"),
                         [](const auto& param) { return param.param; });

}  // namespace
}  // namespace pulvane
