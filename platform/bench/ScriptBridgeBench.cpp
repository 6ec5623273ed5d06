// The cost of crossing between scripts and native code on the JavaScriptCore runtime: a
// synchronous native call and a promise round trip (script -> module queue -> settlement ->
// script), beside a plain script function call as the reference. Each benchmark iteration runs a
// batch inside the engine so that the hop onto the JavaScript thread does not dominate;
// `per_call` is the wall-clock time of one call.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/Dispatch.h"
#include "platform/script/Module.h"
#include "platform/script/ScriptRuntime.h"

namespace {

using namespace platform;
using namespace platform::script;

class BenchModule : public Module {
 public:
  ModuleDefinition definition() override {
    return ModuleDefinition("Bench")
        .syncFunction("echo", {Argument::integer()}, [](const Array& args) { return args[0]; })
        .asyncFunction("echoAsync", {Argument::integer()},
                       [](const Array& args, Promise promise) { promise.resolve(args[0]); })
        .syncFunction("done", {}, [this](const Array&) {
          {
            std::lock_guard lock(mutex_);
            ++finished_;
          }
          changed_.notify_all();
          return Value();
        });
  }

  // Waits until `done()` has been called `count` times in total.
  void waitForDone(long count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long finished_ = 0;
};

constexpr const char* kSetup = R"JS(
  const Bench = NativeModules.Bench;
  function pure(i) { return i; }
  globalThis.runPure = (n) => { let sum = 0; for (let i = 0; i < n; ++i) sum += pure(i); return sum; };
  globalThis.runSync = (n) => { let sum = 0; for (let i = 0; i < n; ++i) sum += Bench.echo(i); return sum; };
  globalThis.runRoundTrips = async (n) => {
    for (let i = 0; i < n; ++i) await Bench.echoAsync(i);
    Bench.done();
  };
  globalThis.runConcurrentRoundTrips = (n) => {
    const all = [];
    for (let i = 0; i < n; ++i) all.push(Bench.echoAsync(i));
    Promise.all(all).then(() => Bench.done());
  };
)JS";

struct Fixture {
  Fixture() {
    runtime = ScriptRuntime::make({std::nullopt, {{"BenchModule", [this] { return module; }}}});
    evaluate(kSetup);
  }

  Value evaluate(const std::string& source) {
    std::promise<EvaluationResult> result;
    runtime->evaluate(source, "bench.js",
                      [&](EvaluationResult r) { result.set_value(std::move(r)); });
    return result.get_future().get().value;
  }

  std::shared_ptr<BenchModule> module = std::make_shared<BenchModule>();
  std::shared_ptr<ScriptRuntime> runtime;
  long rounds = 0;
};

Fixture& fixture() {
  static Fixture shared;
  return shared;
}

void runBatches(benchmark::State& state, const char* function, bool waitsForDone) {
  auto& f = fixture();
  const long batch = state.range(0);
  const std::string call = std::string(function) + "(" + std::to_string(batch) + ")";
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.evaluate(call));
    if (waitsForDone) f.module->waitForDone(++f.rounds);
  }
  // The work happens on the JavaScript thread: rates are per call, on the wall clock.
  state.counters["per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations() * batch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void ScriptFunctionCall(benchmark::State& state) {
  runBatches(state, "runPure", false);
}
void SyncNativeCall(benchmark::State& state) {
  runBatches(state, "runSync", false);
}
void PromiseRoundTrip(benchmark::State& state) {
  runBatches(state, "runRoundTrips", true);
}
void ConcurrentPromiseRoundTrip(benchmark::State& state) {
  runBatches(state, "runConcurrentRoundTrips", true);
}

BENCHMARK(ScriptFunctionCall)->Arg(100000)->UseRealTime();
BENCHMARK(SyncNativeCall)->Arg(100000)->UseRealTime();
BENCHMARK(PromiseRoundTrip)->Arg(1000)->UseRealTime();
BENCHMARK(ConcurrentPromiseRoundTrip)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
