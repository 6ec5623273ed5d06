// Scripts calling native modules on a real JavaScriptCore runtime: the three kinds of function,
// errors, events, promise settlement from any thread and after the runtime is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "ScriptTestSupport.h"
#include "platform/Dispatch.h"
#include "platform/script/Module.h"
#include "platform/script/ScriptRuntime.h"
#include "platform/testing/ManualClock.h"
#include "platform/testing/TestNames.h"

namespace platform::script {
namespace {

using testing::IssueLog;
using testing::TemporaryBundle;
using testing::TestRecorder;
using testing::waitUntil;

// A test module with one function of each kind, two declared events and lifecycle hooks. The
// created and destroyed fields record the hooks. The stash function keeps promises unsettled so a
// test can later settle them from any thread it picks.
class BridgeTestModule : public Module {
 public:
  // Bodies dereference asString and asInt64 without checking. This holds because arguments are
  // checked against the declaration before a body runs, as ScriptArgumentTest shows for wrong
  // types and counts.
  ModuleDefinition definition() override {
    return ModuleDefinition("BridgeTest")
        .events({"onPing", "onPong"})
        .onCreate([this] { created = true; })
        .onDestroy([this] { ++destroyed; })
        .syncFunction(
            "add", {Argument::integer(), Argument::integer()},
            [](const Array& args) -> Value { return *args[0].asInt64() + *args[1].asInt64(); })
        .syncFunction("greet", {Argument::string().orNull()},
                      [](const Array& args) -> Value {
                        // Null, undefined and a missing argument all reach this body as null. The
                        // cases T.greet(), T.greet(undefined) and T.greet(null) all expect "hello
                        // nobody".
                        return "hello " +
                               (args[0].isNull() ? std::string("nobody") : *args[0].asString());
                      })
        .syncFunction("fail", {},
                      [](const Array&) -> Value {
                        // A thrown Error keeps its domain and code. The script sees an Error whose
                        // code is -2 and whose domain is "BridgeTest".
                        throw Error::withDescription("BridgeTest", -2,
                                                     "mode must be 'active' or 'passive'");
                      })
        .asyncFunction("later", {Argument::string()},
                       [](const Array& args, Promise promise) {
                         // Settled from a global queue half a second later.
                         dispatch::Queue::global().asyncAfter(
                             dispatch::Time::after(0.5), [promise, text = *args[0].asString()] {
                               // The test records nothing for "later" until it advances its
                               // ManualClock by the same 0.5. The dictionary then reaches the
                               // script as {echo: 'ping', n: 42}.
                               promise.resolve(Dictionary{{"echo", text}, {"n", 42}});
                             });
                       })
        .asyncFunction("rejectWithCode", {},
                       [](const Array&, Promise promise) {
                         // A rejection given only a code and a message reaches the script with no
                         // domain. The bundle's describe helper turns that into 'none'.
                         promise.reject("E_BADGE", "badge count must be >= 0");
                       })
        .asyncValueFunction("throwsAsync", {},
                            [](const Array&) -> Value {
                              // Throwing from an asyncValueFunction body rejects the script's
                              // promise instead of throwing. The non-ASCII message must reach the
                              // script unchanged.
                              throw Error::withDescription("TessaryLegacyStore", 1,
                                                           "旧缓存无法转换为 UTF-8");
                            })
        .asyncValueFunction("value", {Argument::any()},
                            [](const Array& args) -> Value { return args[0]; })
        .asyncFunction("settleTwice", {},
                       [](const Array&, Promise promise) {
                         // Only this first settlement takes effect. SecondSettlementIsIgnored
                         // expects just "resolved first" and no logged issue for the later resolve
                         // and reject.
                         promise.resolve("first");
                         promise.resolve("second");
                         promise.reject("E_LATE", "too late");
                       })
        .asyncFunction("stash", {}, [this](const Array&, Promise promise) {
          // The lock is needed because stash bodies add to the vector while the test thread reads
          // it through stashedCount and takeStashed.
          std::lock_guard lock(mutex);
          stashed.push_back(promise);
        });
  }

  // Moves every stashed promise out under the lock and leaves the vector empty.
  std::vector<Promise> takeStashed() {
    std::lock_guard lock(mutex);
    return std::exchange(stashed, {});
  }
  // Polled by waitUntil until the script's stash calls have all reached the body.
  std::size_t stashedCount() {
    std::lock_guard lock(mutex);
    return stashed.size();
  }

  // Both are atomic because the runtime sets them while the test thread reads them. Each onDestroy
  // run increments destroyed, so tests can check that the hook ran exactly once.
  std::atomic<bool> created{false};
  std::atomic<int> destroyed{0};
  std::mutex mutex;
  std::vector<Promise> stashed;
};

// startWith writes the source to a temporary bundle and builds a runtime from two module classes.
// Their factories return the fixture's own recorder and module, so the test inspects the same
// instances the script calls.
class ScriptBridgeTest : public ::testing::Test {
 protected:
  void startWith(const std::string& source) {
    bundle_ = std::make_unique<TemporaryBundle>(source);
    // Each factory captures this, so runtime_ must not outlive the fixture. It is declared last,
    // and members are destroyed in reverse order, so it is released first.
    runtime_ = ScriptRuntime::make({std::nullopt,
                                    {{"TestRecorder", [this] { return recorder_; }},
                                     {"BridgeTestModule", [this] { return module_; }}}});
    // The issue handler is set before runBundle, so issues raised while the bundle runs are
    // counted too.
    runtime_->setIssueHandler(issues_.handler());
    // "main" must match the name the bundle passes to AppRegistry.registerComponent. The
    // registered component runs with props {rootTag: 1}, as the first test checks.
    runtime_->runBundle(bundle_->path(), "main");
  }

  // Tests advance this clock, or run it until idle, to make global-queue work due. "later" shows
  // that asyncAfter work waits for it.
  platform::testing::ManualClock clock_;
  IssueLog issues_;
  std::shared_ptr<TestRecorder> recorder_ = std::make_shared<TestRecorder>();
  std::shared_ptr<BridgeTestModule> module_ = std::make_shared<BridgeTestModule>();
  std::unique_ptr<TemporaryBundle> bundle_;
  std::shared_ptr<ScriptRuntime> runtime_;
};

// The script records a step for each kind of call, error and event. Synchronous steps are recorded
// as the bundle runs. The test waits for "thrownAsync" before reading the other steps.
TEST_F(ScriptBridgeTest, BundleSeesWhatNativeFunctionsAndEventsHandIt) {
  startWith(R"JS(
    const T = NativeModules.BridgeTest;
    const R = requireNativeModule('TestRecorder');
    const describe = (e) => ({ isError: e instanceof Error, message: e.message, code: e.code,
                               domain: e.domain === undefined ? 'none' : e.domain });
    R.record({ step: 'sync', value: T.add(2, 40), greeting: T.greet(null) });
    T.later('ping').then((v) => R.record({ step: 'later', value: v }));
    T.rejectWithCode().catch((e) => R.record({ step: 'rejected', error: describe(e) }));
    try { T.fail(); R.record({ step: 'thrown', error: 'nothing thrown' }); }
    catch (e) { R.record({ step: 'thrown', error: describe(e) }); }
    T.throwsAsync().catch((e) => R.record({ step: 'thrownAsync', error: describe(e) }));
    let pings = 0;
    T.addListener('onPing', (payload) => R.record({ step: 'ping' + (++pings), payload }));
    const removed = T.addListener('onPing', () => R.record({ step: 'removed listener ran' }));
    removed.remove();
    removed.remove();
    AppRegistry.registerComponent('main', () => (props) => R.record({ step: 'entry', props }));
  )JS");
  ASSERT_TRUE(waitUntil([&] { return recorder_->step("thrownAsync").has_value(); }));
  EXPECT_TRUE(module_->created);

  const auto sync = recorder_->step("sync");
  ASSERT_TRUE(sync);
  // add(2, 40) gives 42; greet(null) takes the null branch and returns "hello nobody".
  EXPECT_EQ(*(*sync)["value"], Value(42));
  EXPECT_EQ(*(*sync)["greeting"], Value("hello nobody"));

  const auto rejected = recorder_->step("rejected");
  ASSERT_TRUE(rejected);
  // A rejection made with only a code has an undefined domain, which describe reports as 'none'.
  EXPECT_EQ(*(*rejected)["error"], Value(Dictionary{{"isError", true},
                                                    {"message", "badge count must be >= 0"},
                                                    {"code", "E_BADGE"},
                                                    {"domain", "none"}}));
  const auto thrown = recorder_->step("thrown");
  ASSERT_TRUE(thrown);
  // A synchronous throw reaches the script as a catchable Error with the numeric code -2 and
  // domain "BridgeTest".
  EXPECT_EQ(*(*thrown)["error"], Value(Dictionary{{"isError", true},
                                                  {"message", "mode must be 'active' or 'passive'"},
                                                  {"code", -2},
                                                  {"domain", "BridgeTest"}}));
  const auto thrownAsync = recorder_->step("thrownAsync");
  ASSERT_TRUE(thrownAsync);
  EXPECT_EQ(*(*thrownAsync)["error"], Value(Dictionary{{"isError", true},
                                                       {"message", "旧缓存无法转换为 UTF-8"},
                                                       {"code", 1},
                                                       {"domain", "TessaryLegacyStore"}}));
  const auto entry = recorder_->step("entry");
  ASSERT_TRUE(entry);
  // The component registered as "main" receives props whose rootTag is 1.
  EXPECT_EQ(*(*entry)["props"], Value(Dictionary{{"rootTag", 1}}));

  // The asynchronous result arrives only when its global-queue work is due.
  EXPECT_FALSE(recorder_->step("later"));
  // Advancing by exactly the 0.5 that "later" waits makes its resolve due.
  clock_.advance(0.5);
  ASSERT_TRUE(waitUntil([&] { return recorder_->step("later").has_value(); }));
  EXPECT_EQ(*(*recorder_->step("later"))["value"], Value(Dictionary{{"echo", "ping"}, {"n", 42}}));

  // Events sent from a thread that is not the JavaScript thread reach the remaining listener.
  dispatch::Queue::global().async([module = module_] {
    module->sendEvent("onPing", Dictionary{{"n", 1}, {"nested", Dictionary{{"ok", true}}}});
    module->sendEvent("onPing", Dictionary{{"n", 2}});
  });
  ASSERT_TRUE(waitUntil([&] { return recorder_->step("ping2").has_value(); }));
  EXPECT_EQ(*(*recorder_->step("ping1"))["payload"],
            Value(Dictionary{{"n", 1}, {"nested", Dictionary{{"ok", true}}}}));
  EXPECT_EQ(*(*recorder_->step("ping2"))["payload"], Value(Dictionary{{"n", 2}}));
  EXPECT_FALSE(recorder_->step("removed listener ran"));
  EXPECT_EQ(issues_.count(), 0u);

  // Releasing runtime_ must run the module's destruction hook exactly once.
  runtime_.reset();
  EXPECT_EQ(module_->destroyed.load(), 1);
}

// The expected order shows that pending promise jobs run after each separate entry into the
// engine, before the next entry. These entries are the bundle, the entry component, a settlement
// and each event.
TEST_F(ScriptBridgeTest, PromiseJobsRunAfterEveryEntryIntoTheEngine) {
  startWith(R"JS(
    const T = NativeModules.BridgeTest;
    const R = NativeModules.TestRecorder;
    Promise.resolve().then(() => R.record('bundle job'));
    T.addListener('onPing', (p) => {
      R.record('event ' + p.n);
      Promise.resolve().then(() => R.record('job of event ' + p.n));
    });
    T.value('resolved').then((v) => {
      R.record('settled ' + v);
      Promise.resolve().then(() => R.record('job of settlement'));
    });
    R.record('bundle end');
    AppRegistry.registerComponent('main', () => () => {
      R.record('entry');
      Promise.resolve().then(() => R.record('entry job'));
    });
  )JS");
  // The six records before the events are: bundle end, bundle job, entry, entry job, settled
  // resolved and job of settlement.
  ASSERT_TRUE(waitUntil([&] { return recorder_->count() >= 6; }));
  // Both events are sent from the test thread. "job of event 1" must come before "event 2".
  module_->sendEvent("onPing", {{"n", 1}});
  module_->sendEvent("onPing", {{"n", 2}});
  ASSERT_TRUE(waitUntil([&] { return recorder_->count() >= 10; }));

  const std::vector<std::string> expected{
      "bundle end",        "bundle job", "entry",          "entry job", "settled resolved",
      "job of settlement", "event 1",    "job of event 1", "event 2",   "job of event 2"};
  EXPECT_EQ(recorder_->strings(), expected);
}

TEST_F(ScriptBridgeTest, SecondSettlementIsIgnored) {
  startWith(R"JS(
    const R = NativeModules.TestRecorder;
    NativeModules.BridgeTest.settleTwice().then(
        (v) => R.record('resolved ' + v), (e) => R.record('rejected ' + e.code));
    AppRegistry.registerComponent('main', () => () => {});
  )JS");
  ASSERT_TRUE(waitUntil([&] { return recorder_->count() >= 1; }));
  // Running the clock until idle gives any late second settlement time to arrive before the single
  // record is checked.
  clock_.runUntilIdle();
  EXPECT_EQ(recorder_->strings(), std::vector<std::string>{"resolved first"});
  EXPECT_EQ(issues_.count(), 0u);
}

// Three promises are stashed. One is resolved while the runtime lives, which gives one 'late'
// record. The other two are settled, and an event is sent, after the runtime is released. None of
// these may add a record.
TEST_F(ScriptBridgeTest, SettlingOrSendingAfterTheRuntimeIsGoneDoesNothing) {
  startWith(R"JS(
    const T = NativeModules.BridgeTest;
    for (let i = 0; i < 3; ++i) T.stash().then(() => NativeModules.TestRecorder.record('late'));
    T.addListener('onPing', () => NativeModules.TestRecorder.record('late event'));
    AppRegistry.registerComponent('main', () => () => {});
  )JS");
  ASSERT_TRUE(waitUntil([&] { return module_->stashedCount() == 3; }));
  auto promises = module_->takeStashed();
  promises[0].resolve("before the end");
  ASSERT_TRUE(waitUntil([&] { return recorder_->count() == 1; }));

  runtime_.reset();
  EXPECT_EQ(module_->destroyed.load(), 1);
  // From this thread and from a global queue; neither may touch the released context.
  promises[1].resolve("after the end");
  promises[1].reject("E_LATE", "after the end");
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The block holds its own copies of the promise, the module and the flag, so it does not depend
  // on the test's stack.
  dispatch::Queue::global().async([promise = promises[2], module = module_, done] {
    promise.reject(Error::withDescription("Late", 1, "after the end"));
    module->sendEvent("onPing", {});
    *done = true;
  });
  ASSERT_TRUE(waitUntil([&] { return done->load(); }));
  // Settling after the runtime is gone still marks the promise as settled, and only the first of
  // the two calls counts.
  EXPECT_TRUE(promises[1].isSettled());
  EXPECT_EQ(recorder_->count(), 1u);
}

// Four global-queue blocks settle the same 64 promises at once. Odd racers resolve and even racers
// reject. The script's shared count handles both outcomes, so every promise must settle once for
// the count to reach 64 and record.
TEST_F(ScriptBridgeTest, PromisesSettleFromManyThreadsAtOnceExactlyOnce) {
  constexpr int kCalls = 64;
  startWith(R"JS(
    const T = NativeModules.BridgeTest;
    let settled = 0;
    globalThis.startAll = (n) => {
      for (let i = 0; i < n; ++i) {
        const count = () => { settled += 1; if (settled === n) NativeModules.TestRecorder.record(settled); };
        T.stash().then(count, count);
      }
    };
    AppRegistry.registerComponent('main', () => () => {});
  )JS");
  // The calls are made after the bundle has run, through startAll, with n set to kCalls.
  testing::evaluate(*runtime_, "startAll(" + std::to_string(kCalls) + ")");
  ASSERT_TRUE(waitUntil([&] { return module_->stashedCount() == kCalls; }));
  // Four global-queue blocks race to settle every promise.
  const auto promises = module_->takeStashed();
  std::atomic<int> finished{0};
  for (int racer = 0; racer < 4; ++racer) {
    // promises and finished are captured by reference. The test waits below for finished to reach
    // 4.
    dispatch::Queue::global().async([&promises, &finished, racer] {
      for (const auto& promise : promises) {
        // Racers 1 and 3 resolve with their index, and racers 0 and 2 reject. Whichever racer
        // comes first for a promise decides its outcome.
        if (racer % 2) {
          promise.resolve(racer);
        } else {
          promise.reject("E_RACE", "lost");
        }
      }
      ++finished;
    });
  }
  ASSERT_TRUE(waitUntil([&] { return finished == 4 && recorder_->count() == 1; }))
      << "settled: " << recorder_->count();
  // If a promise were left unsettled, settled would stay below 64 and nothing would be recorded,
  // so the values would not equal {64}.
  clock_.runUntilIdle();
  EXPECT_EQ(recorder_->values(), std::vector<Value>{Value(kCalls)});
  EXPECT_EQ(issues_.count(), 0u);
}

// Where asynchronous bodies run: the module's own serial queue unless they ask for the main
// queue; never the JavaScript thread.
class PlacementModule : public Module {
 public:
  // serialBody also reports whether it ran on the main queue. The test expects module-queue bodies
  // never to be there.
  ModuleDefinition definition() override {
    // Bodies of the module queue note whether another one was running at the same time.
    auto serialBody = [this](const Array&) -> Value {
      // exchange returns the previous flag. true means another body was inside at the same moment.
      // yield widens that window.
      const bool overlapping = inside_.exchange(true);
      std::this_thread::yield();
      inside_ = false;
      if (overlapping) overlapped_ = true;
      return Dictionary{{"main", dispatch::Queue::main().isCurrent()}};
    };
    // The test expects onMainQueue's body to run on the main queue and syncOnMain not to, although
    // runOnMainQueue sits between them in the definition.
    return ModuleDefinition("Placement")
        .asyncValueFunction("onModuleQueue", {}, serialBody)
        .asyncValueFunction("onMainQueue", {},
                            [](const Array&) -> Value {
                              return Dictionary{{"main", dispatch::Queue::main().isCurrent()}};
                            })
        .runOnMainQueue()
        .syncFunction("syncOnMain", {},
                      [](const Array&) -> Value { return dispatch::Queue::main().isCurrent(); });
  }
  // Set by a body that finds another one running. It stays false only if module-queue bodies never
  // overlap.
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
};

// Fifty module-queue calls go out at once to give overlaps a chance. Three records are expected:
// sync, module and main.
TEST(ScriptModulePlacementTest, ModuleQueueIsSerialAndMainQueueOptionRunsOnMain) {
  auto recorder = std::make_shared<TestRecorder>();
  auto placement = std::make_shared<PlacementModule>();
  // This runtime has no bundle. The script below runs through testing::evaluate.
  auto runtime = ScriptRuntime::make({std::nullopt,
                                      {{"TestRecorder", [&] { return recorder; }},
                                       {"PlacementModule", [&] { return placement; }}}});
  testing::evaluate(*runtime, R"JS(
    const P = NativeModules.Placement;
    const R = NativeModules.TestRecorder;
    R.record({ step: 'sync', main: P.syncOnMain() });
    const calls = [];
    for (let i = 0; i < 50; ++i) calls.push(P.onModuleQueue());
    Promise.all(calls).then((all) => R.record({ step: 'module', anyMain: all.some((r) => r.main) }));
    P.onMainQueue().then((r) => R.record({ step: 'main', main: r.main }));
  )JS");
  ASSERT_TRUE(waitUntil([&] { return recorder->count() == 3; }));
  EXPECT_EQ(*(*recorder->step("sync"))["main"], Value(false));
  EXPECT_EQ(*(*recorder->step("module"))["anyMain"], Value(false));
  EXPECT_EQ(*(*recorder->step("main"))["main"], Value(true));
  EXPECT_FALSE(placement->overlapped_);
}

// Arguments are checked against the declaration before any body runs.
struct ArgumentCase {
  // The script text spliced in as the right-hand side of an assignment.
  std::string call;
  std::string expected;  // "ok: <value>" or "<ErrorName>: <message>"
};

class ScriptArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

// The script records exactly one string per case. It is the result of a synchronous return, a
// resolved promise, a thrown error or a rejection, whichever happens.
TEST_P(ScriptArgumentTest, ScriptsGetAClearTypeError) {
  auto recorder = std::make_shared<TestRecorder>();
  auto module = std::make_shared<BridgeTestModule>();
  auto runtime = ScriptRuntime::make(
      {std::nullopt,
       {{"TestRecorder", [&] { return recorder; }}, {"BridgeTestModule", [&] { return module; }}}});
  // The call is pasted between two raw string literals, so it must be a single JavaScript
  // expression.
  testing::evaluate(*runtime, R"JS(
    const R = NativeModules.TestRecorder;
    const T = NativeModules.BridgeTest;
    const report = (e) => R.record(e.name + ': ' + e.message);
    try {
      const result = )JS" + GetParam().call +
                                  R"JS(;
      if (result instanceof Promise) result.then((v) => R.record('ok: ' + JSON.stringify(v)), report);
      else R.record('ok: ' + JSON.stringify(result));
    } catch (e) { report(e); }
  )JS");
  ASSERT_TRUE(waitUntil([&] { return recorder->count() == 1; }));
  EXPECT_EQ(recorder->strings(), std::vector<std::string>{GetParam().expected});
}

// 2 ** 53 and 2 ** 53 + 2 are rejected as integers even though they are whole numbers. The
// boundary case -(2 ** 53) + 1 passes: -9007199254740991 + 1 = -9007199254740990. A cycle is
// reported like nesting deeper than 64 levels. An exception from a getter reaches the script
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Declarations, ScriptArgumentTest,
    ::testing::Values(
        ArgumentCase{"T.add(1, 2)", "ok: 3"},
        ArgumentCase{"T.add(1)", "TypeError: BridgeTest.add() expects 2 arguments, got 1"},
        ArgumentCase{"T.add(1, 2, 3)", "TypeError: BridgeTest.add() expects 2 arguments, got 3"},
        ArgumentCase{"T.add(1, '2')",
                     "TypeError: BridgeTest.add(): argument 2 must be an integer, got string"},
        ArgumentCase{"T.add(1.5, 2)",
                     "TypeError: BridgeTest.add(): argument 1 must be an integer, got number"},
        ArgumentCase{"T.add(2 ** 53 + 2, 2)",
                     "TypeError: BridgeTest.add(): argument 1 must be an integer, got number"},
        ArgumentCase{"T.add(2 ** 53, 2)",
                     "TypeError: BridgeTest.add(): argument 1 must be an integer, got number"},
        ArgumentCase{"T.add(-(2 ** 53) + 1, 1)", "ok: -9007199254740990"},
        ArgumentCase{"T.greet()", "ok: \"hello nobody\""},
        ArgumentCase{"T.greet(undefined)", "ok: \"hello nobody\""},
        ArgumentCase{"T.greet('you')", "ok: \"hello you\""},
        ArgumentCase{"T.greet({})",
                     "TypeError: BridgeTest.greet(): argument 1 must be a string or null, got "
                     "object"},
        ArgumentCase{"T.greet('a', 'b')",
                     "TypeError: BridgeTest.greet() expects 0 to 1 arguments, got 2"},
        ArgumentCase{"T.later(5)",
                     "TypeError: BridgeTest.later(): argument 1 must be a string, got number"},
        ArgumentCase{"T.later()", "TypeError: BridgeTest.later() expects 1 argument, got 0"},
        ArgumentCase{"(() => { const a = {}; a.self = a; return T.value(a); })()",
                     "TypeError: value is nested too deeply to cross to native code (more than 64 "
                     "levels, or a cycle)"},
        ArgumentCase{"T.value({ get boom() { throw new RangeError('getter'); } })",
                     "RangeError: getter"},
        ArgumentCase{"T.addListener('onNothing', () => {})",
                     "TypeError: BridgeTest has no event \"onNothing\" (events: onPing, onPong)"},
        ArgumentCase{"T.addListener('onPing')",
                     "TypeError: BridgeTest.addListener() expects an event name and a function"},
        ArgumentCase{"requireNativeModule('Missing')",
                     "Error: Cannot find native module 'Missing'"}),
    // Calls differing only in brackets spell alike, so the position keeps names apart.
    [](const auto& param) {
      // The index prefix keeps names unique even when two calls reduce to the same text.
      return std::to_string(param.index) + "_" + platform::testing::testNameFrom(param.param.call);
    });

// Sending an event the module did not declare writes a message to stderr and delivers nothing. A
// declared event sent afterwards still arrives.
TEST(ScriptEventTest, UndeclaredEventIsLoggedAndNotDelivered) {
  auto recorder = std::make_shared<TestRecorder>();
  auto module = std::make_shared<BridgeTestModule>();
  auto runtime = ScriptRuntime::make(
      {std::nullopt,
       {{"TestRecorder", [&] { return recorder; }}, {"BridgeTestModule", [&] { return module; }}}});
  testing::evaluate(*runtime, R"JS(
    NativeModules.BridgeTest.addListener('onPong', (p) => NativeModules.TestRecorder.record(p));
  )JS");
  ::testing::internal::CaptureStderr();
  // Only this send is captured. The test expects its message on stderr by the time sendEvent
  // returns.
  module->sendEvent("onUnknown", {{"n", 1}});
  const std::string log = ::testing::internal::GetCapturedStderr();
  module->sendEvent("onPong", {{"n", 2}});
  ASSERT_TRUE(waitUntil([&] { return recorder->count() == 1; }));
  // Only the onPong payload arrives; the undeclared event reached no listener.
  EXPECT_EQ(recorder->values(), std::vector<Value>{Value(Dictionary{{"n", 2}})});
  EXPECT_NE(log.find("BridgeTest cannot send \"onUnknown\""), std::string::npos) << log;
}

// Both hooks throw: creation with a platform Error, destruction with a standard exception. Each
// failure is logged, and the module still loads and answers calls.
class ThrowingHooksModule : public Module {
 public:
  ModuleDefinition definition() override {
    return ModuleDefinition("ThrowingHooks")
        .onCreate([] { throw Error::withDescription("ThrowingHooks", 1, "cannot start"); })
        .onDestroy([] { throw std::runtime_error("cannot stop"); })
        .syncFunction("alive", {}, [](const Array&) -> Value { return true; });
  }
};

class ThrowingDefinitionModule : public Module {
 public:
  // Throwing here keeps the module from loading; the failure is logged with this message.
  ModuleDefinition definition() override { throw std::runtime_error("no definition"); }
};

// Four broken entries go into one runtime. Only ThrowingHooks appears in NativeModules, and each
// failure is logged to stderr. The same class registered under a second key reuses the script name
// "ThrowingHooks" and is reported as a duplicate.
TEST(ScriptModuleLoadingTest, BrokenModulesAreLoggedAndTheRestWork) {
  ::testing::internal::CaptureStderr();
  auto runtime =
      ScriptRuntime::make({std::nullopt,
                           {ModuleClass::of<ThrowingDefinitionModule>("ThrowingDefinitionModule"),
                            {"NullModule", [] { return std::shared_ptr<Module>(); }},
                            ModuleClass::of<ThrowingHooksModule>("ThrowingHooksModule"),
                            ModuleClass::of<ThrowingHooksModule>("DuplicateNameModule")}});
  const auto seen = testing::evaluate(
      *runtime, "[Object.keys(NativeModules).join(), NativeModules.ThrowingHooks.alive()]");
  // The runtime is released before stderr is read, so the destruction hook's failure is in the
  // log.
  runtime.reset();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen.value, Value(Array{Value("ThrowingHooks"), Value(true)}));
  for (const char* expected :
       {"ThrowingDefinitionModule failed to load: no definition", "NullModule created no module",
        "DuplicateNameModule: script name \"ThrowingHooks\"",
        "ThrowingHooks creation hook failed: cannot start",
        "ThrowingHooks destruction hook failed: cannot stop"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
}

// Whatever a body throws reaches the script as an Error, thrown by a synchronous function and
// rejecting an asynchronous one's promise alike.
class ThrowingModule : public Module {
 public:
  ModuleDefinition definition() override {
    return ModuleDefinition("Thrower")
        .syncFunction("raise", {Argument::string()}, [](const Array& args) { return raise(args); })
        .asyncValueFunction("raiseLater", {Argument::string()},
                            [](const Array& args) { return raise(args); });
  }

 private:
  // Picks the kind of throw from its argument. An Error keeps its own domain and code. A standard
  // exception takes the module name as domain, code 0 and its what() text. Anything else gives
  // "unknown native error" with the same domain and code.
  static Value raise(const Array& args) {
    const std::string& kind = *args[0].asString();
    if (kind == "platform") throw Error::withDescription("ThrowerDomain", 7, "refused");
    if (kind == "standard") throw std::out_of_range("index 9 is past the end");
    throw 42;
  }
};

// One throwing call, and the line the script must record for it.
struct NativeFailureCase {
  const char* name;
  std::string call;
  std::string expected;  // "<name>: <message> [<domain>/<code>]"
};

class ScriptNativeFailureTest : public ::testing::TestWithParam<NativeFailureCase> {};

// Each kind of throw must reach the script in the same form, whether raise throws it or
// raiseLater's promise is rejected with it.
TEST_P(ScriptNativeFailureTest, ScriptsGetAnErrorWithDomainAndCode) {
  auto recorder = std::make_shared<TestRecorder>();
  auto runtime = ScriptRuntime::make(
      {std::nullopt,
       {{"TestRecorder", [&] { return recorder; }},
        {"ThrowingModule", [] { return std::make_shared<ThrowingModule>(); }}}});
  testing::evaluate(*runtime, R"JS(
    const R = NativeModules.TestRecorder;
    const T = NativeModules.Thrower;
    const report = (e) => R.record(`${e.name}: ${e.message} [${e.domain}/${e.code}]`);
    try {
      const result = )JS" + GetParam().call +
                                  R"JS(;
      if (result instanceof Promise) result.then(() => R.record('resolved'), report);
      else R.record('returned');
    } catch (e) { report(e); }
  )JS");
  ASSERT_TRUE(waitUntil([&] { return recorder->count() == 1; }));
  EXPECT_EQ(recorder->strings(), std::vector<std::string>{GetParam().expected});
}

INSTANTIATE_TEST_SUITE_P(
    Throws, ScriptNativeFailureTest,
    ::testing::Values(NativeFailureCase{"SyncPlatformError", "T.raise('platform')",
                                        "Error: refused [ThrowerDomain/7]"},
                      NativeFailureCase{"SyncStandardException", "T.raise('standard')",
                                        "Error: index 9 is past the end [Thrower/0]"},
                      NativeFailureCase{"SyncAnythingElse", "T.raise('other')",
                                        "Error: unknown native error [Thrower/0]"},
                      NativeFailureCase{"AsyncPlatformError", "T.raiseLater('platform')",
                                        "Error: refused [ThrowerDomain/7]"},
                      NativeFailureCase{"AsyncStandardException", "T.raiseLater('standard')",
                                        "Error: index 9 is past the end [Thrower/0]"},
                      NativeFailureCase{"AsyncAnythingElse", "T.raiseLater('other')",
                                        "Error: unknown native error [Thrower/0]"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace platform::script
