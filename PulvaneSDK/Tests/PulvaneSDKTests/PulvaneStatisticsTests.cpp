/*
 * Exercises the statistics component, which queues click and open events from notifications, keeps
 * the queue in standard user defaults and reports it to a scripted push-service double. The
 * fixture stores a device token, configures a networking client and creates the component on the
 * main thread. This puts its timer and report completions on the main run loop, which tests drive
 * with runMainUntil and a manual clock. Tests cover the ten-event threshold, de-duplication, the
 * effect of each response status on the queue, persistence across a restart, timer and lifecycle
 * notifications, selector access and concurrent clicks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "PulvaneSDK/PulvaneLogger.h"
#include "PulvaneSDK/PulvaneNetworking.h"
#include "PulvaneSDK/PulvaneRuntimeClasses.h"
#include "PulvaneSDK/PulvaneStatistics.h"
#include "PulvaneSDK/PulvaneStorage.h"
#include "PulvaneSDKTestSupport/LogRecorder.h"
#include "PulvaneSDKTestSupport/PushServiceDouble.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/ObjectRuntime.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/UserDefaults.h"
#include "platform/testing/ManualClock.h"
#include "platform/testing/StoredPropertyList.h"
#include "platform/testing/TemporaryApplicationFolders.h"

namespace pulvane {
namespace {

using platform::testing::ManualClock;
using platform::testing::runMainUntil;
using platform::testing::TemporaryApplicationFolders;
using testing::PushServiceDouble;
using testing::ScriptedAnswer;

// The report path the double is scripted for and that reports() filters on. Its app segment
// matches the app ID given to every configuration here.
constexpr std::string_view kReportPath = "/api/v1/apps/app-7/push/statistics/report";
constexpr std::string_view kKey = PulvaneStatistics::kPendingStatisticsKey;
// The manual clock's default date in whole seconds. Events recorded before the clock is advanced
// carry this timestamp.
constexpr auto kNowInWholeSeconds =
    static_cast<std::int64_t>(ManualClock::kDefaultDate.secondsSince1970);

// A clicked or opened notification with these identifiers.
PulvaneNotificationData notification(std::optional<std::string> dedupKey,
                                     std::optional<std::uint64_t> pushLogID = std::nullopt) {
  // Only the identifiers given are set. A push log ID is stored as a number, so parsing reads it
  // back unchanged.
  platform::Dictionary userInfo;
  if (dedupKey) userInfo.set("dedup_key", *dedupKey);
  if (pushLogID) userInfo.set("push_log_id", platform::Value(*pushLogID));
  return PulvaneNotificationData(userInfo);
}

std::string keyOf(int index) {
  // For example, keyOf(7) gives "key-7".
  return "key-" + std::to_string(index);
}

// Fresh application folders (so a fresh standard defaults file), the manual clock, the
// push-service double answering reports, a device token stored, and the SDK's lines recorded.
class StatisticsTest : public ::testing::Test {
 protected:
  StatisticsTest() {
    // The token is stored before any component exists, so every report can name it.
    defaults()->set(PulvaneStorage::kDeviceTokenKey, "tok");
    networking_->updateConfig(PulvaneConfig("app-7", "key-9", service_.baseURL()));
  }

  ~StatisticsTest() override {
    // Reports still in flight end before the double goes away.
    if (statistics_) {
      EXPECT_TRUE(runMainUntil([&] { return !statistics_->isReporting(); }));
    }
  }

  static std::shared_ptr<platform::UserDefaults> defaults() {
    return platform::UserDefaults::standard();
  }

  // A configured component, created on the main thread (so its timer is on the main run loop).
  PulvaneStatistics& makeStatistics() {
    // The component is created and configured in two steps. Some tests call configure again later
    // to swap the networking client.
    statistics_ = PulvaneStatistics::make();
    statistics_->configure(PulvaneConfig("app-7", "key-9", service_.baseURL()), networking_);
    return *statistics_;
  }

  void answerReports(std::vector<ScriptedAnswer> answers) {
    // Answers are used one per request to the report path, in order, so a failing answer can be
    // followed by a successful one.
    service_.script(std::string(kReportPath), std::move(answers));
  }

  // The index serves both as the dedup key and as the push log ID, so click(3) records "key-3"
  // with log ID 3.
  void click(int index) { statistics_->recordNotificationClick(notification(keyOf(index), index)); }

  // Waits for the report in flight to complete on the main queue.
  void finishReport() {
    // ASSERT inside a void helper only leaves the helper, so the calling test goes on after a
    // timeout.
    ASSERT_TRUE(runMainUntil([&] { return !statistics_->isReporting(); }));
  }

  // The "statistics" entries of every report the service received, in order. Whatever started
  // it, each report names the stored device token.
  std::vector<nlohmann::json> reports() const {
    std::vector<nlohmann::json> result;
    for (const auto& request : service_.requests()) {
      if (request.path == kReportPath) {
        // A body without device_token or statistics makes at() throw, which fails the test.
        const auto body = nlohmann::json::parse(request.body);
        EXPECT_EQ(body.at("device_token"), "tok");
        result.push_back(body.at("statistics"));
      }
    }
    return result;
  }

  static std::vector<std::string> dedupKeys(const std::vector<StatisticsEvent>& events) {
    std::vector<std::string> keys;
    for (const auto& event : events) keys.push_back(event.dedupKey.value_or("<none>"));
    return keys;
  }
  static std::vector<std::string> dedupKeys(const nlohmann::json& entries) {
    std::vector<std::string> keys;
    for (const auto& entry : entries) keys.push_back(entry.value("dedup_key", "<none>"));
    return keys;
  }
  static std::vector<std::string> keysOf(int first, int last) {
    std::vector<std::string> keys;
    // Both ends are included: keysOf(11, 11) gives only "key-11".
    for (int index = first; index <= last; ++index) keys.push_back(keyOf(index));
    return keys;
  }

  // The queue as the standard defaults hold it (in memory), as JSON.
  static std::optional<nlohmann::json> storedQueue() {
    const auto bytes = defaults()->data(kKey);
    // nullopt means nothing was ever stored under the key, which is different from a stored empty
    // array.
    if (!bytes) return std::nullopt;
    return nlohmann::json::parse(bytes->begin(), bytes->end());
  }

  // Reports that got as far as sending: each logs one line when it starts.
  std::size_t reportsStarted() const { return linesStartingWith(LogLevel::info, "开始上报 "); }

  std::vector<std::string> lines(LogLevel level) const { return log_.messages(level); }
  std::size_t linesStartingWith(LogLevel level, std::string_view prefix) const {
    std::size_t count = 0;
    // Each match adds 1 to the count. An empty prefix counts every line at that level.
    for (const auto& message : lines(level)) count += message.starts_with(prefix);
    return count;
  }

  // Members are built in this order, so the folders exist before the constructor body writes the
  // token. The destructor body runs before any member is destroyed, so waits for reports in flight
  // happen while the double is still alive.
  TemporaryApplicationFolders folders_;
  testing::LogRecorder log_;
  ManualClock clock_;
  PushServiceDouble service_;
  std::shared_ptr<PulvaneNetworking> networking_ = PulvaneNetworking::make();
  // Stays empty until makeStatistics is called. The destructor skips its wait in that case.
  std::shared_ptr<PulvaneStatistics> statistics_;
};

// MARK: - The threshold of ten

TEST_F(StatisticsTest, TheTenthEventStartsOneReportOfTenAndAnEleventhDuringItIsOnlyQueued) {
  // Only one answer is scripted, because only one report is expected.
  answerReports({ScriptedAnswer::json(200, "")});
  makeStatistics();
  for (int index = 1; index <= 9; ++index) click(index);
  EXPECT_FALSE(statistics_->isReporting()) << "nine events start nothing";

  // Reaching ten queued events starts the report at once, within this call.
  click(10);
  EXPECT_TRUE(statistics_->isReporting());
  // The completion runs on the main queue, which has not run yet: the report is still in flight.
  click(11);
  // The batch in flight stays queued until the report succeeds, so the eleventh event makes
  // eleven.
  EXPECT_EQ(statistics_->pendingEvents().size(), 11u);
  EXPECT_EQ(linesStartingWith(LogLevel::info, "开始上报 "), 1u);

  finishReport();
  const auto sent = reports();
  ASSERT_EQ(sent.size(), 1u);
  // The batch holds the first ten events in the order they were recorded. An entry carries only
  // log ID, key, event and timestamp, with no id field.
  EXPECT_EQ(dedupKeys(sent[0]), keysOf(1, 10));
  EXPECT_EQ(sent[0][0], (nlohmann::json{{"push_log_id", 1},
                                        {"dedup_key", "key-1"},
                                        {"event", "click"},
                                        {"timestamp", kNowInWholeSeconds}}));
  // Success removes exactly the ten reported events, both in memory and in storage.
  EXPECT_EQ(dedupKeys(statistics_->pendingEvents()), keysOf(11, 11));
  EXPECT_EQ(dedupKeys(*storedQueue()), keysOf(11, 11));
  EXPECT_EQ(lines(LogLevel::info).back(), "统计数据上报成功，移除 10 个事件");
}

TEST_F(StatisticsTest, AReportThatFailsAtOnceRunsAfterTheQueueLockIsReleased) {
  // A client without configuration completes with 1000 on the calling thread, and the result
  // handling takes the queue lock again: had the report started under it, this would deadlock.
  makeStatistics();
  // The networking client passed here was never given a configuration.
  statistics_->configure(PulvaneConfig("app-7", "key-9", service_.baseURL()),
                         PulvaneNetworking::make());
  for (int index = 1; index <= 10; ++index) click(index);
  EXPECT_FALSE(statistics_->isReporting());
  // The failure is logged exactly once, with code 1000.
  EXPECT_EQ(lines(LogLevel::error),
            std::vector<std::string>{"统计数据上报失败: PulvaneError(1000)"});
  // A failed report keeps every event.
  EXPECT_EQ(statistics_->pendingEvents().size(), 10u);
}

// MARK: - De-duplication

struct DuplicateCase {
  const char* name;
  StatisticsEventType firstType;
  std::optional<std::string> firstKey;
  StatisticsEventType secondType;
  std::optional<std::string> secondKey;
  // True when the second event must be kept, false when it must be dropped as a duplicate.
  bool secondQueued;
};

class StatisticsDuplicates : public StatisticsTest,
                             public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(StatisticsDuplicates, DropsOnlyTheSameTypeWithTheSameOrNoKeyWithoutSaving) {
  const auto& c = GetParam();
  makeStatistics();
  const auto record = [&](StatisticsEventType type, const std::optional<std::string>& key) {
    if (type == StatisticsEventType::click) {
      statistics_->recordNotificationClick(notification(key));
    } else {
      statistics_->recordNotificationOpen(notification(key));
    }
  };
  record(c.firstType, c.firstKey);
  const auto storedBefore = storedQueue();
  // Clears the lines logged so far, so the counts below see only the second event.
  log_.take();

  record(c.secondType, c.secondKey);
  EXPECT_EQ(statistics_->pendingEvents().size(), c.secondQueued ? 2u : 1u);
  EXPECT_EQ(linesStartingWith(LogLevel::debug, "重复统计事件，跳过: StatisticsEvent("),
            c.secondQueued ? 0u : 1u);
  // A kept event is saved, and the save logs one debug line. A dropped one logs a skip line
  // instead.
  EXPECT_EQ(linesStartingWith(LogLevel::debug, "已保存 "), c.secondQueued ? 1u : 0u);
  if (!c.secondQueued) {
    // A dropped duplicate leaves the stored bytes exactly as they were.
    EXPECT_EQ(storedQueue(), storedBefore);
  }
}

const StatisticsEventType kClick = StatisticsEventType::click;
const StatisticsEventType kOpen = StatisticsEventType::open;

// An event is a duplicate only if it has the same type and an equal optional key. Two absent keys
// count as equal, but an empty key differs from an absent one. A click and an open with the same
// key are both kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatisticsDuplicates,
    ::testing::Values(DuplicateCase{"TwoClicksWithOneKey", kClick, "a", kClick, "a", false},
                      DuplicateCase{"TwoOpensWithOneKey", kOpen, "a", kOpen, "a", false},
                      DuplicateCase{"AClickAndAnOpenWithOneKey", kClick, "a", kOpen, "a", true},
                      DuplicateCase{"TwoClicksWithoutKeys", kClick, std::nullopt, kClick,
                                    std::nullopt, false},
                      DuplicateCase{"AKeyAndNoKey", kClick, "a", kClick, std::nullopt, true},
                      DuplicateCase{"NoKeyAndAKey", kClick, std::nullopt, kClick, "a", true},
                      DuplicateCase{"TwoKeys", kClick, "a", kClick, "b", true},
                      DuplicateCase{"AnEmptyKeyAndNoKey", kClick, "", kClick, std::nullopt, true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(StatisticsTest, ADroppedDuplicateDoesNotCountTowardsTen) {
  makeStatistics();
  for (int index = 1; index <= 9; ++index) click(index);
  // Key 9 is already queued, so this click is dropped and the queue stays at nine, below the
  // threshold.
  click(9);
  EXPECT_FALSE(statistics_->isReporting());
  EXPECT_EQ(statistics_->pendingEvents().size(), 9u);
}

TEST_F(StatisticsTest, AKeylessClickIsQueuedAgainOnceTheFirstWasReported) {
  answerReports({ScriptedAnswer::json(200, "")});
  makeStatistics();
  statistics_->recordNotificationClick(notification(std::nullopt));
  // A second keyless click matches the queued keyless one and is dropped.
  statistics_->recordNotificationClick(notification(std::nullopt));
  EXPECT_EQ(statistics_->pendingEvents().size(), 1u);

  // Starts a report by hand, below the threshold.
  statistics_->reportPendingEvents();
  finishReport();
  ASSERT_EQ(reports().size(), 1u);
  // Absent identifiers are left out of the entry rather than sent as null.
  EXPECT_EQ(reports()[0][0],
            (nlohmann::json{{"event", "click"}, {"timestamp", kNowInWholeSeconds}}));
  EXPECT_TRUE(statistics_->pendingEvents().empty());

  // Duplicates are checked only against the pending queue, so once the first keyless click has
  // been reported, a new one is accepted.
  statistics_->recordNotificationClick(notification(std::nullopt));
  EXPECT_EQ(statistics_->pendingEvents().size(), 1u);
}

// A key that is not UTF-8 could be neither stored nor sent: it is queued with every malformed
// sequence replaced, and the queue around it is still stored and reported whole.
TEST_F(StatisticsTest, ADedupKeyThatIsNotUTF8IsRepairedAndTheQueueIsStoredAndReported) {
  answerReports({ScriptedAnswer::json(200, "")});
  makeStatistics();
  click(1);
  // Two invalid byte sequences, one in the middle and one cut off at the end.
  statistics_->recordNotificationClick(notification(std::string("a\xFF"
                                                                "b\xC3"),
                                                    2));
  click(3);
  // Each invalid sequence is replaced by the same three-byte sequence. The events around it are
  // left untouched.
  const std::vector<std::string> expected = {keyOf(1),
                                             "a\xEF\xBF\xBD"
                                             "b\xEF\xBF\xBD",
                                             keyOf(3)};
  EXPECT_EQ(dedupKeys(statistics_->pendingEvents()), expected);
  const auto stored = storedQueue();
  ASSERT_TRUE(stored);
  EXPECT_EQ(dedupKeys(*stored), expected);

  statistics_->reportPendingEvents();
  finishReport();
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(dedupKeys(reports()[0]), expected);
  EXPECT_TRUE(statistics_->pendingEvents().empty());
  // No error lines means both saving and reporting went through.
  EXPECT_EQ(lines(LogLevel::error), std::vector<std::string>{});
}

// MARK: - Outcomes of a report

struct OutcomeCase {
  const char* name;
  ScriptedAnswer answer;
  // True only when the answer makes the component remove the ten reported events.
  bool batchRemoved;
  // The lines expected after network chatter is filtered out, not counting the save line added for
  // removals.
  std::vector<testing::LogLine> resultLines;
};

class StatisticsOutcome : public StatisticsTest,
                          public ::testing::WithParamInterface<OutcomeCase> {};

// Ten events start the report; an eleventh arrives while it is in flight. Events kept after a
// failure go out again, all eleven in one report.
TEST_P(StatisticsOutcome, RemovesExactlyTheReportedEventsOnSuccessAndMalformedOnly) {
  const auto& c = GetParam();
  // The second answer serves the resend made after a failure.
  answerReports({c.answer, ScriptedAnswer::json(200, "")});
  makeStatistics();
  for (int index = 1; index <= 10; ++index) click(index);
  click(11);
  // Drops the lines from recording and starting the report, so only the result handling is
  // compared.
  log_.take();
  finishReport();

  const auto expected = c.batchRemoved ? keysOf(11, 11) : keysOf(1, 11);
  EXPECT_EQ(dedupKeys(statistics_->pendingEvents()), expected);
  EXPECT_EQ(dedupKeys(*storedQueue()), expected);
  auto logged = log_.take();
  // Lines from the networking layer are removed, since their wording is not under test here.
  std::erase_if(logged, [](const auto& line) {
    return line.message.starts_with("API") || line.message.starts_with("响应体") ||
           line.message.starts_with("网络请求失败: ");
  });
  auto expectedLines = c.resultLines;
  // Removing the batch saves the queue left holding one event, which logs one debug line after the
  // result lines.
  if (c.batchRemoved) expectedLines.push_back({LogLevel::debug, "已保存 1 个待上报统计事件"});
  EXPECT_EQ(logged, expectedLines);

  // Kept events go out again, all eleven together in a single report.
  if (!c.batchRemoved) {
    statistics_->reportPendingEvents();
    finishReport();
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(dedupKeys(reports()[1]), keysOf(1, 11));
    EXPECT_TRUE(statistics_->pendingEvents().empty());
  }
}

// Only 200 and 400 remove the batch. 400 is logged as error 1400 and then warned about as a
// malformed batch. 401, 500, 404 (logged as 1999) and a dropped connection (1200) keep it for the
// next report.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatisticsOutcome,
    ::testing::Values(OutcomeCase{"Accepted",
                                  ScriptedAnswer::json(200, ""),
                                  true,
                                  {{LogLevel::info, "统计数据上报成功，移除 10 个事件"}}},
                      OutcomeCase{"Malformed",
                                  ScriptedAnswer::json(400, ""),
                                  true,
                                  {{LogLevel::error, "统计数据上报失败: PulvaneError(1400)"},
                                   {LogLevel::warning, "统计数据格式错误，丢弃这批事件"}}},
                      OutcomeCase{"Unauthorized",
                                  ScriptedAnswer::json(401, ""),
                                  false,
                                  {{LogLevel::error, "统计数据上报失败: PulvaneError(1401)"}}},
                      OutcomeCase{"ServerError",
                                  ScriptedAnswer::json(500, ""),
                                  false,
                                  {{LogLevel::error, "统计数据上报失败: PulvaneError(1500)"}}},
                      OutcomeCase{"NotFound",
                                  ScriptedAnswer::json(404, ""),
                                  false,
                                  {{LogLevel::error, "统计数据上报失败: PulvaneError(1999)"}}},
                      OutcomeCase{"ConnectionLost",
                                  ScriptedAnswer::dropped(),
                                  false,
                                  {{LogLevel::error, "统计数据上报失败: PulvaneError(1200)"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(StatisticsTest, AfterAServerErrorTheNextTimerFiringResendsTheQueueWithNewerEvents) {
  answerReports({ScriptedAnswer::json(500, ""), ScriptedAnswer::json(200, "")});
  makeStatistics();
  for (int index = 1; index <= 3; ++index) click(index);

  // Advancing the clock by one interval fires the timer on the main run loop. finishReport then
  // waits for the completion.
  clock_.advance(PulvaneStatistics::kReportInterval);
  finishReport();
  EXPECT_EQ(dedupKeys(statistics_->pendingEvents()), keysOf(1, 3));

  click(4);
  // A failed report does not schedule a retry. Only the next timer firing sends the queue again.
  EXPECT_FALSE(statistics_->isReporting()) << "no retry of its own";
  clock_.advance(PulvaneStatistics::kReportInterval);
  finishReport();

  const auto sent = reports();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(dedupKeys(sent[0]), keysOf(1, 3));
  EXPECT_EQ(dedupKeys(sent[1]), keysOf(1, 4));
  ASSERT_EQ(sent[0].size(), 3u);
  ASSERT_EQ(sent[1].size(), 4u);
  // The resent events are identical, timestamps included, so a failure does not rebuild them.
  for (std::size_t index = 0; index < 3; ++index) EXPECT_EQ(sent[1][index], sent[0][index]);
  EXPECT_TRUE(statistics_->pendingEvents().empty());
}

TEST_F(StatisticsTest, ReportsThatCannotStartSendNothingAndKeepTheQueue) {
  makeStatistics();
  // A null networking client leaves the component unable to report at all.
  statistics_->configure(PulvaneConfig("app-7", "key-9", service_.baseURL()), nullptr);
  log_.take();
  clock_.advance(PulvaneStatistics::kReportInterval);
  clock_.advance(PulvaneStatistics::kReportInterval);
  // Each timer firing logs the missing configuration, even when the queue is empty.
  EXPECT_EQ(lines(LogLevel::debug), std::vector<std::string>(2, "配置缺失，无法上报统计数据"))
      << "one line per timer firing, also with an empty queue";

  // Replaces the component with a newly configured one for the device-token checks.
  makeStatistics();
  defaults()->remove(PulvaneStorage::kDeviceTokenKey);
  statistics_->reportPendingEvents();
  // An empty prefix counts every warning line. With nothing queued, the report returns before it
  // checks the token.
  EXPECT_EQ(linesStartingWith(LogLevel::warning, ""), 0u) << "an empty queue ends silently";
  click(1);
  statistics_->reportPendingEvents();
  // With one event queued, a missing token logs one warning, and the queue and the double are left
  // untouched.
  EXPECT_EQ(lines(LogLevel::warning), std::vector<std::string>{"设备token缺失，无法上报统计数据"});
  EXPECT_FALSE(statistics_->isReporting());
  EXPECT_EQ(statistics_->pendingEvents().size(), 1u);
  EXPECT_TRUE(service_.requests().empty());
}

// MARK: - Persistence

TEST_F(StatisticsTest, TheQueueSurvivesARestartThroughTheDefaultsFile) {
  makeStatistics();
  click(1);
  statistics_->recordNotificationOpen(notification(std::nullopt));
  click(3);
  const auto queued = statistics_->pendingEvents();
  // The component is released before the shared objects are forgotten, so the defaults file holds
  // the final queue.
  statistics_.reset();

  // The next process: nothing but the file remains.
  TemporaryApplicationFolders::forgetSharedObjects();
  const auto file = defaults()->filePath();
  std::ifstream stream(file, std::ios::binary);
  std::string head(8, '\0');
  stream.read(head.data(), 8);
  // The file must begin with the binary property list header.
  EXPECT_EQ(head, "bplist00");
  // As another program reads the file: the queue as data under its own key, a JSON array of the
  // events with snake-case keys and integer numbers.
  const auto stored =
      platform::testing::readStoredPropertyList(file)["dict"]["PulvanePendingStatistics"];
  ASSERT_TRUE(stored.contains("data")) << stored;
  const auto bytes = stored["data"].get<std::vector<std::uint8_t>>();
  nlohmann::json expected = nlohmann::json::array();
  for (const auto& event : queued) {
    // Stored entries carry their id, leave out absent identifiers, name the event as text and keep
    // the timestamp as an integer.
    nlohmann::json entry{{"id", event.id}};
    if (event.pushLogID) entry["push_log_id"] = *event.pushLogID;
    if (event.dedupKey) entry["dedup_key"] = *event.dedupKey;
    entry["event"] = event.event == StatisticsEventType::open ? "open" : "click";
    entry["timestamp"] = kNowInWholeSeconds;
    expected.push_back(std::move(entry));
  }
  EXPECT_EQ(nlohmann::json::parse(bytes.begin(), bytes.end()), expected);
  log_.take();

  makeStatistics();
  // Loading gives back events equal to the saved ones, in the same order.
  EXPECT_EQ(statistics_->pendingEvents(), queued);
  EXPECT_TRUE(log_.logged(LogLevel::info, "加载了 3 个本地缓存的统计事件"));
}

TEST_F(StatisticsTest, NothingStoredLoadsAnEmptyQueue) {
  makeStatistics();
  EXPECT_TRUE(statistics_->pendingEvents().empty());
  // An empty store logs only this single debug line.
  EXPECT_EQ(lines(LogLevel::debug), std::vector<std::string>{"没有本地缓存的统计事件"});
}

struct StoredQueueCase {
  const char* name;
  std::string bytes;
  std::optional<std::size_t> loaded;  // events; nothing when loading fails
};

class StatisticsStoredQueue : public StatisticsTest,
                              public ::testing::WithParamInterface<StoredQueueCase> {};

TEST_P(StatisticsStoredQueue, LoadsAWholeArrayOfValidEventsOrNothing) {
  const auto& c = GetParam();
  // The stored bytes are written as data under the queue's key before the component loads.
  const platform::Data stored(c.bytes.begin(), c.bytes.end());
  defaults()->set(kKey, platform::Value(stored));
  makeStatistics();
  EXPECT_EQ(statistics_->pendingEvents().size(), c.loaded.value_or(0));
  if (!c.loaded) {
    EXPECT_EQ(linesStartingWith(LogLevel::error, "加载本地统计事件失败: "), 1u);
    // A failed load logs one error and leaves the stored bytes alone.
    EXPECT_EQ(defaults()->data(kKey), stored) << "kept until the next save";
  } else {
    EXPECT_EQ(lines(LogLevel::error).size(), 0u);
    EXPECT_TRUE(log_.logged(LogLevel::info,
                            "加载了 " + std::to_string(*c.loaded) + " 个本地缓存的统计事件"));
  }
}

// A minimal valid event: id, event type and an integer timestamp. Both optional identifiers are
// left out.
constexpr const char* kValidEvent =
    R"({"id":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","event":"open","timestamp":5})";

// Loading is all or nothing. One entry with an unknown event type, no id or a text timestamp
// rejects the whole array, as do a top-level object and broken JSON. Optional fields may be null
// or missing, and any text works as an id, such as "B".
INSTANTIATE_TEST_SUITE_P(
    Cases, StatisticsStoredQueue,
    ::testing::Values(
        StoredQueueCase{"TwoEventsWithNullAndMissingOptionals",
                        std::string("[") + kValidEvent +
                            R"(,{"id":"B","push_log_id":null,"dedup_key":null,"event":"click",)"
                            R"("timestamp":6}])",
                        2},
        StoredQueueCase{"AnEmptyArray", "[]", 0},
        StoredQueueCase{
            "AnUnknownEventType",
            std::string("[") + kValidEvent + R"(,{"id":"B","event":"share","timestamp":6}])",
            std::nullopt},
        StoredQueueCase{"AMissingId", R"([{"event":"open","timestamp":6}])", std::nullopt},
        StoredQueueCase{"ATimestampAsText", R"([{"id":"B","event":"open","timestamp":"6"}])",
                        std::nullopt},
        StoredQueueCase{"AnObject", kValidEvent, std::nullopt},
        StoredQueueCase{"NotJSON", "[{", std::nullopt}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// MARK: - Timer and lifecycle

struct LifecycleCase {
  const char* name;
  // The lifecycle notification posted, paired with the info line its handler must log.
  std::string_view notification;
  const char* line;
};

class StatisticsLeavingForeground : public StatisticsTest,
                                    public ::testing::WithParamInterface<LifecycleCase> {};

TEST_P(StatisticsLeavingForeground, ReportsAndStopsTheTimer) {
  const auto& c = GetParam();
  answerReports({ScriptedAnswer::json(200, "")});
  makeStatistics();
  for (int index = 1; index <= 3; ++index) click(index);
  ASSERT_NE(statistics_->reportTimer(), nullptr);

  // The post is handled within this call, so the line and the cleared timer can be checked right
  // after it.
  platform::NotificationCenter::defaultCenter().post(c.notification);
  EXPECT_TRUE(log_.logged(LogLevel::info, c.line));
  EXPECT_EQ(statistics_->reportTimer(), nullptr);
  finishReport();
  click(4);
  // Three intervals pass with no timer, so the fourth event stays queued.
  clock_.advance(PulvaneStatistics::kReportInterval * 3);
  finishReport();

  ASSERT_EQ(reports().size(), 1u) << "no timer fires any more";
  EXPECT_EQ(dedupKeys(reports()[0]), keysOf(1, 3));
  EXPECT_EQ(dedupKeys(statistics_->pendingEvents()), keysOf(4, 4));
}

INSTANTIATE_TEST_SUITE_P(
    Notifications, StatisticsLeavingForeground,
    ::testing::Values(LifecycleCase{"Background",
                                    platform::UIApplicationDidEnterBackgroundNotification,
                                    "应用进入后台，上报统计数据"},
                      LifecycleCase{"Termination", platform::UIApplicationWillTerminateNotification,
                                    "应用即将终止，上报统计数据"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(StatisticsTest, BecomingActiveKeepsAHeldTimer) {
  makeStatistics();
  const auto timer = statistics_->reportTimer();
  platform::NotificationCenter::defaultCenter().post(
      platform::UIApplicationDidBecomeActiveNotification);
  EXPECT_TRUE(log_.logged(LogLevel::info, "应用变为活跃，恢复统计上报"));
  // Becoming active while a timer is held keeps that same timer rather than making a new one.
  EXPECT_EQ(statistics_->reportTimer(), timer);
}

TEST_F(StatisticsTest, TheFirstTimerRunsOnTheCreatingThreadAndLaterOnesOnTheMainRunLoop) {
  // Only one answer is scripted, for the single report that the background notification starts.
  answerReports({ScriptedAnswer::json(200, "")});
  {
    // Created on a thread that stops running its loop soon after.
    platform::Thread creator("statistics-creator");
    // The component is created on this thread, so its first timer belongs to the thread's run
    // loop.
    creator.start();
    std::atomic<bool> created = false;
    creator.perform([&] {
      makeStatistics();
      created = true;
    });
    // Waits on the main loop until the creator thread has made the component.
    ASSERT_TRUE(runMainUntil([&] { return created.load(); }));
  }
  click(1);
  clock_.advance(PulvaneStatistics::kReportInterval * 2);
  EXPECT_EQ(reportsStarted(), 0u) << "the creator's loop no longer runs: nothing fires";

  auto& center = platform::NotificationCenter::defaultCenter();
  center.post(platform::UIApplicationDidBecomeActiveNotification);
  clock_.advance(PulvaneStatistics::kReportInterval);
  // Becoming active does not replace a timer that is still held, even one that can no longer fire.
  EXPECT_EQ(reportsStarted(), 0u) << "the creator's timer is still held";

  center.post(platform::UIApplicationDidEnterBackgroundNotification);
  // Entering the background reports at once and drops the stuck timer.
  EXPECT_EQ(reportsStarted(), 1u);
  finishReport();
  click(2);
  center.post(platform::UIApplicationDidBecomeActiveNotification);
  // With no timer held, becoming active creates a new one, this time on the main run loop.
  ASSERT_NE(statistics_->reportTimer(), nullptr);
  EXPECT_DOUBLE_EQ(statistics_->reportTimer()->interval(), 30.0);
  // The interval is 30 seconds: after 29 nothing fires, and one more second fires the new timer.
  clock_.advance(29);
  EXPECT_EQ(reportsStarted(), 1u);
  clock_.advance(1);
  EXPECT_EQ(reportsStarted(), 2u) << "the new timer fires on the main run loop";
  finishReport();
  ASSERT_EQ(reports().size(), 2u);
  // The second report carries only the event added after the first.
  EXPECT_EQ(dedupKeys(reports()[1]), keysOf(2, 2));
}

TEST_F(StatisticsTest, TheLifecycleHandlersAnswerBySelector) {
  using platform::objc::Runtime;
  registerPulvaneRuntimeClasses();
  answerReports({ScriptedAnswer::json(200, "")});
  makeStatistics();
  click(1);
  // Wraps the existing component in a runtime object, so the selectors act on the same queue and
  // timer.
  const auto object = makeStatisticsObject(statistics_);

  Runtime::send(*object, "applicationDidEnterBackground");
  EXPECT_EQ(statistics_->reportTimer(), nullptr);
  EXPECT_EQ(reportsStarted(), 1u);
  finishReport();
  Runtime::send(*object, "applicationDidBecomeActive");
  EXPECT_NE(statistics_->reportTimer(), nullptr);
  Runtime::send(*object, "applicationWillTerminate");
  EXPECT_EQ(statistics_->reportTimer(), nullptr);

  const std::vector<std::string> handlerLines = {
      "应用进入后台，上报统计数据", "应用变为活跃，恢复统计上报", "应用即将终止，上报统计数据"};
  auto logged = lines(LogLevel::info);
  // Keeps only the handler lines, which must appear once each in the order the selectors were
  // sent.
  std::erase_if(logged, [&](const std::string& line) {
    return std::find(handlerLines.begin(), handlerLines.end(), line) == handlerLines.end();
  });
  EXPECT_EQ(logged, handlerLines);
  // The class must also answer the "shared" selector.
  EXPECT_TRUE(Runtime::classRespondsToSelector("PulvaneStatistics", "shared"));
}

// MARK: - Threads

TEST_F(StatisticsTest, ClicksFromSeveralThreadsAreEachReportedOnce) {
  answerReports({ScriptedAnswer::json(200, "")});
  makeStatistics();
  constexpr int kThreads = 4;
  // Keys are thread * 1000 + index, so no two clicks collide: thread 2, click 5 gives "key-2005".
  constexpr int kClicksPerThread = 25;
  std::atomic<int> finished = 0;
  std::vector<platform::dispatch::Queue> queues;
  for (int thread = 0; thread < kThreads; ++thread) {
    queues.push_back(platform::dispatch::Queue::serial("clicks-" + std::to_string(thread)));
    // The thread number is copied into each block, while the counter and the fixture are shared by
    // reference.
    queues.back().async([&, thread] {
      for (int index = 0; index < kClicksPerThread; ++index) click(thread * 1000 + index);
      ++finished;
    });
  }
  // Reports complete on the main queue while the clicks go on.
  ASSERT_TRUE(runMainUntil([&] {
    // Waits until every thread has finished and no report is in flight.
    if (finished < kThreads || statistics_->isReporting()) return false;
    if (statistics_->pendingEvents().empty()) return true;
    // Leftover events below the threshold are sent by hand. The loop ends only once the queue is
    // empty.
    statistics_->reportPendingEvents();
    return false;
  }));

  std::multiset<std::string> reported;
  for (const auto& entries : reports()) {
    for (const auto& key : dedupKeys(entries)) reported.insert(key);
  }
  std::multiset<std::string> recorded;
  for (int thread = 0; thread < kThreads; ++thread) {
    for (int index = 0; index < kClicksPerThread; ++index)
      recorded.insert(keyOf(thread * 1000 + index));
  }
  // Every recorded key must be reported exactly once, neither lost nor sent twice.
  EXPECT_EQ(reported, recorded);
  // After the last removal the stored queue is an empty array, not a missing entry.
  EXPECT_EQ(storedQueue(), nlohmann::json::array());
}

}  // namespace
}  // namespace pulvane
