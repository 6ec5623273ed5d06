// Script timers run on the platform clock: the manual test clock drives them.
#include <gtest/gtest.h>

#include "ScriptTestSupport.h"
#include "platform/script/ScriptRuntime.h"
#include "platform/testing/ManualClock.h"

namespace platform::script {
namespace {

using testing::TestRecorder;
using testing::waitUntil;

// One relative advance of the manual clock, and the complete list of strings recorded by then. The
// list is cumulative, not just what fired during this step.
struct TimerStep {
  double advanceSeconds;
  std::vector<std::string> firedSoFar;
};

class ScriptTimerTest : public ::testing::Test {
 protected:
  // The factory hands out the fixture's own recorder_, so the scripts and the checks share one
  // object.
  void SetUp() override {
    runtime_ =
        ScriptRuntime::make({std::nullopt, {{"TestRecorder", [this] { return recorder_; }}}});
    runtime_->setIssueHandler(issues_.handler());
  }

  // Only top-level throws fail here; callbacks that throw later surface through issues_.
  void run(const std::string& source) {
    const auto result = testing::evaluate(*runtime_, source);
    ASSERT_FALSE(result.exception) << result.exception->message;
  }

  // Advances step by step and checks what has fired after each step.
  void expectSteps(const std::vector<TimerStep>& steps) {
    for (const auto& step : steps) {
      // Advances add up: 0.009 then 0.051 puts the clock at 0.060 s.
      clock_.advance(step.advanceSeconds);
      // The test first waits in real time for at least the expected count, since records arrive
      // from the JavaScript thread. An extra firing therefore shows up as a mismatch below rather
      // than as a timeout.
      ASSERT_TRUE(waitUntil([&] { return recorder_->count() >= step.firedSoFar.size(); }));
      clock_.runUntilIdle();
      EXPECT_EQ(recorder_->strings(), step.firedSoFar) << "after advancing to " << clock_.uptime();
    }
  }

  // Members are destroyed in reverse order, so runtime_ goes before the recorder and the clock it
  // runs on.
  platform::testing::ManualClock clock_;
  testing::IssueLog issues_;
  std::shared_ptr<TestRecorder> recorder_ = std::make_shared<TestRecorder>();
  std::shared_ptr<ScriptRuntime> runtime_;
};

// Trace: by 0.060 s the 30 ms interval has fired at 30 and 60, with t50 between them. By 0.100 s,
// tick3 at 90 clears the interval, then t100 fires. By 1.1 s, the extra arguments give "xy", and
// the promise job runs right after its timer. The 300 ms throw does not stop the 301 ms timer. A
// minute later nothing more fires.
TEST_F(ScriptTimerTest, TimeoutsAndIntervalsFireInDeadlineOrder) {
  run(R"JS(
    const record = (text) => NativeModules.TestRecorder.record(text);
    setTimeout(() => record('t100'), 100);
    setTimeout(() => record('t50'), 50);
    const cancelled = setTimeout(() => record('cancelled'), 10);
    clearTimeout(cancelled);
    clearTimeout(cancelled);
    clearTimeout('not a timer');
    let ticks = 0;
    const interval = setInterval(() => {
      record('tick' + (++ticks));
      if (ticks === 3) clearInterval(interval);
    }, 30);
    setTimeout((a, b) => record(a + b), 200, 'x', 'y');
    setTimeout(() => Promise.resolve().then(() => record('job after timer')), 250);
    setTimeout(() => { throw new Error('timer failed'); }, 300);
    setTimeout(() => record('after a failing timer'), 301);
  )JS");
  expectSteps({
      {0.009, {}},
      {0.051, {"tick1", "t50", "tick2"}},
      {0.040, {"tick1", "t50", "tick2", "tick3", "t100"}},
      {1.0,
       {"tick1", "t50", "tick2", "tick3", "t100", "xy", "job after timer",
        "after a failing timer"}},
      {60.0,
       {"tick1", "t50", "tick2", "tick3", "t100", "xy", "job after timer",
        "after a failing timer"}},
  });
  // The throwing callback is the only issue. Clearing twice, or clearing a string, reports
  // nothing.
  const auto issues = issues_.issues();
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].kind, ScriptIssue::Kind::uncaughtException);
  EXPECT_EQ(issues[0].message, "Error: timer failed");
}

// 29.999 s fires nothing; the total of 95 s then passes 30, 60 and 90. The next firing would be at
// 120.
TEST_F(ScriptTimerTest, ThirtySecondIntervalFiresOncePerElapsedInterval) {
  run(R"JS(
    let n = 0;
    setInterval(() => NativeModules.TestRecorder.record('fire ' + (++n)), 30000);
  )JS");
  expectSteps({{29.999, {}}, {65.001, {"fire 1", "fire 2", "fire 3"}}});
}

// A missing or negative delay fires after the same turn's records. Non-function first arguments,
// including a code string, throw TypeError synchronously.
TEST_F(ScriptTimerTest, ZeroDelayRunsAfterTheCurrentTurnAndBadArgumentsThrow) {
  run(R"JS(
    const record = (text) => NativeModules.TestRecorder.record(text);
    setTimeout(() => record('zero'));
    setTimeout(() => record('negative'), -5);
    record('same turn');
    for (const bad of [undefined, 'code string', 42]) {
      try { setTimeout(bad, 1); } catch (e) { record(e.name + ': ' + e.message); }
    }
  )JS");
  // A zero delay still waits for the loop's shortest timer interval.
  expectSteps(
      {{0.001,
        {"same turn", "TypeError: setTimeout: the first argument must be a function",
         "TypeError: setTimeout: the first argument must be a function",
         "TypeError: setTimeout: the first argument must be a function", "zero", "negative"}}});
}

// After reset, advancing the clock past the deadline fires nothing, so the pending timer did not
// outlive the runtime.
TEST_F(ScriptTimerTest, PendingTimersDieWithTheRuntime) {
  run("setTimeout(() => NativeModules.TestRecorder.record('too late'), 1000);");
  runtime_.reset();
  clock_.advance(5);
  EXPECT_EQ(recorder_->count(), 0u);
}

}  // namespace
}  // namespace platform::script
