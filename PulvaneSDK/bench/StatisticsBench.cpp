// The cost of recording one click with 1 000 and 10 000 events already queued. Every change stores
// the whole queue in the standard user defaults, so the cost grows with the queue; the goal is at
// most 2 ms at 10 000 events. Each iteration records one click on the real path (log line, event,
// duplicate scan, save) and then, untimed, takes it out again so that the queue keeps its size.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDK/PulvaneStatistics.h"
#include "platform/Dispatch.h"
#include "platform/UserDefaults.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace {

using namespace pulvane;

// A stored queue of `count` clicks with distinct dedup keys, as a restart would find it.
platform::Data storedQueue(std::int64_t count) {
  std::string json = "[";
  for (std::int64_t index = 0; index < count; ++index) {
    if (index > 0) json += ',';
    json += StatisticsEvent(static_cast<std::uint64_t>(index) + 1000000,
                            "seed-" + std::to_string(index), StatisticsEventType::click, 1767225600)
                .toJSON()
                .dump();
  }
  json += ']';
  return platform::Data(json.begin(), json.end());
}

void BM_RecordClick(benchmark::State& state) {
  const platform::testing::TemporaryApplicationFolders folders;
  PulvaneLogger::setLogLevel(LogLevel::warning);
  PulvaneLogger::setIsConsoleEnabled(false);
  PulvaneLogger::setIsSystemLogEnabled(false);
  platform::UserDefaults::standard()->set(PulvaneStatistics::kPendingStatisticsKey,
                                          platform::Value(storedQueue(state.range(0))));
  // Without configuration a report ends at once, so only the recording is measured.
  const auto statistics = PulvaneStatistics::make();
  std::int64_t clicks = 0;
  for (auto _ : state) {
    platform::Dictionary userInfo{{"dedup_key", "click-" + std::to_string(clicks++)},
                                  {"push_log_id", clicks}};
    statistics->recordNotificationClick(PulvaneNotificationData(userInfo));

    state.PauseTiming();
    const auto recorded = statistics->pendingEvents().back();
    statistics->handleReportResult(EmptyResult::success({}), {recorded});
    state.ResumeTiming();
  }
  platform::UserDefaults::standard()->synchronize();
  state.counters["queued"] = static_cast<double>(statistics->pendingEvents().size());
}

BENCHMARK(BM_RecordClick)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  platform::dispatch::adoptMainThread();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
