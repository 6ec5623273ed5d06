/*
 * Tests PulvaneLogger, whose four settings are static and shared: level, console switch,
 * unified-log switch and handler. LoggerTest resets them around each test and captures standard
 * output to read console lines. It records unified-log entries through UnifiedLogCapture and can
 * install a handler that stores each line under a mutex. A line passes the level filter first and
 * then goes to each enabled output. Console lines carry a timestamp that consoleLines checks and
 * strips, while unified records and the handler get the line without it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "PulvaneSDK/PulvaneLogger.h"
#include "platform/Clock.h"
#include "platform/testing/FreshProcess.h"

namespace pulvane {
namespace {

// What the handler got for one line: level, bare message and "file:line" location. Defaulted
// equality lets whole vectors be compared.
struct HandledLine {
  LogLevel level;
  std::string message;
  std::string location;
  friend bool operator==(const HandledLine&, const HandledLine&) = default;
};

// Lets gtest print HandledLine values in failure messages.
std::ostream& operator<<(std::ostream& out, const HandledLine& line) {
  return out << logLevelName(line.level) << " '" << line.message << "' " << line.location;
}

// Puts the four settings back to their launch values around every test, and records what the
// unified log and the handler receive.
class LoggerTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps a test that fails midway from passing its settings to the next
  // one.
  void SetUp() override { resetSettings(); }
  void TearDown() override { resetSettings(); }

  // These are the launch values confirmed by FreshProcessStartsWithInfoOnTheConsoleOnly. Clearing
  // the handler also drops the one capturing this fixture before the fixture is destroyed.
  static void resetSettings() {
    PulvaneLogger::setLogLevel(LogLevel::info);
    PulvaneLogger::setIsConsoleEnabled(true);
    PulvaneLogger::setIsSystemLogEnabled(false);
    PulvaneLogger::setLogHandler(nullptr);
  }

  // The handler captures this fixture, so it must be cleared before the fixture dies, which
  // TearDown does. It appends under mutex_ because lines may arrive from several threads.
  void recordHandledLines() {
    PulvaneLogger::setLogHandler(
        [this](LogLevel level, const std::string& message, const std::string& location) {
          std::lock_guard lock(mutex_);
          handled_.push_back({level, message, location});
        });
  }

  // Returns a copy taken under the lock, so it can be read while other threads are still logging.
  std::vector<HandledLine> handled() {
    std::lock_guard lock(mutex_);
    return handled_;
  }

  // Keeps only each record's text, for comparisons that ignore type, subsystem and category.
  std::vector<std::string> unifiedTexts() const {
    std::vector<std::string> texts;
    for (const auto& record : unifiedLog_.records()) texts.push_back(record.text);
    return texts;
  }

  // Runs `body` and returns what it wrote to standard output.
  static std::string consoleOutputOf(const std::function<void()>& body) {
    ::testing::internal::CaptureStdout();
    body();
    return ::testing::internal::GetCapturedStdout();
  }

  // Collects unified-log records for the fixture's lifetime. Tests that log several batches clear
  // it between them.
  platform::UnifiedLogCapture unifiedLog_;

 private:
  // Guards handled_, which the handler may append to from any thread.
  std::mutex mutex_;
  std::vector<HandledLine> handled_;
};

// Matches the "yyyy-MM-dd HH:mm:ss.SSS " prefix, trailing space included, anchored at the start of
// a line.
const std::regex kTimestamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");

// Splits console output into lines, each checked to start with a timestamp, which is removed.
std::vector<std::string> consoleLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  // A line without a timestamp is reported as a failure but still kept, with nothing removed from
  // it.
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, kTimestamp)) << line;
    lines.push_back(std::regex_replace(line, kTimestamp, ""));
  }
  return lines;
}

// Expected console text for one level, with the location already shortened, plus the unified-log
// type that level maps to.
struct FormatCase {
  LogLevel level;
  const char* expectedLine;
  platform::LogType unifiedType;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FormatCase& c, std::ostream* out) {
  *out << logLevelName(c.level);
}

class LogLineFormatTest : public LoggerTest, public ::testing::WithParamInterface<FormatCase> {};

// The threshold is set to the line's own level so it always passes. One call must then give
// exactly one console line and one unified record with identical text.
TEST_P(LogLineFormatTest, ConsoleAndUnifiedLog) {
  const FormatCase& c = GetParam();
  // NONE is only a threshold, but a NONE line passes the filter when the level is NONE.
  PulvaneLogger::setLogLevel(c.level);
  PulvaneLogger::setIsSystemLogEnabled(true);

  const std::string output = consoleOutputOf(
      [&] { PulvaneLogger::shared().log(c.level, "设备注册成功", "/src/Sdk/Manager.swift", 42); });

  // Checked separately, because getline in consoleLines would also accept output missing its final
  // newline.
  ASSERT_TRUE(output.ends_with("\n"));
  EXPECT_EQ(consoleLines(output), std::vector<std::string>{c.expectedLine});
  const std::vector<platform::LogRecord> expectedRecords = {
      {"com.pulvane.sdk", "PulvaneSDK", c.unifiedType, c.expectedLine}};
  EXPECT_EQ(unifiedLog_.records(), expectedRecords);
}

// Levels map to unified types: VERBOSE and DEBUG to debug, INFO to info, WARNING to default, ERROR
// to error and NONE to fault. NONE has no symbol, which leaves two spaces before [NONE].
INSTANTIATE_TEST_SUITE_P(
    Levels, LogLineFormatTest,
    ::testing::Values(
        FormatCase{LogLevel::verbose, "[PulvaneSDK] 💬 [VERBOSE] 设备注册成功 [Manager.swift:42]",
                   platform::LogType::debug},
        FormatCase{LogLevel::debug, "[PulvaneSDK] 🔍 [DEBUG] 设备注册成功 [Manager.swift:42]",
                   platform::LogType::debug},
        FormatCase{LogLevel::info,
                   "[PulvaneSDK] \u2139\uFE0F [INFO] 设备注册成功 [Manager.swift:42]",
                   platform::LogType::info},
        FormatCase{LogLevel::warning,
                   "[PulvaneSDK] \u26A0\uFE0F [WARNING] 设备注册成功 [Manager.swift:42]",
                   platform::LogType::defaultType},
        FormatCase{LogLevel::error, "[PulvaneSDK] ❌ [ERROR] 设备注册成功 [Manager.swift:42]",
                   platform::LogType::error},
        FormatCase{LogLevel::none, "[PulvaneSDK]  [NONE] 设备注册成功 [Manager.swift:42]",
                   platform::LogType::fault}),
    [](const ::testing::TestParamInfo<FormatCase>& param) {
      return std::string(logLevelName(param.param.level));
    });

TEST_F(LoggerTest, LocationIsLastPathComponentColonLine) {
  recordHandledLines();
  PulvaneLogger::setIsConsoleEnabled(false);
  struct Case {
    const char* file;
    int line;
    const char* location;
  };
  const std::vector<Case> cases = {
      {"/home/dev/PulvaneSDK/Sources/PulvaneSDK/PulvaneManager.cpp", 120, "PulvaneManager.cpp:120"},
      {"PulvaneStorage.cpp", 7, "PulvaneStorage.cpp:7"},
      {"relative/dir/File.swift", 0, "File.swift:0"},
      {"/trailing/slash//", 3, "slash:3"},
      {"/", 4, "/:4"},
      {"", 9, ":9"},
  };
  for (const Case& c : cases) PulvaneLogger::shared().log(LogLevel::error, "m", c.file, c.line);
  const auto lines = handled();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i].location, cases[i].location);
}

// The macro passes the caller's file and line, so the location must name this file and the line of
// the call.
TEST_F(LoggerTest, MacroReportsTheCallersLocation) {
  recordHandledLines();
  PulvaneLogger::setIsConsoleEnabled(false);
  // Must stay directly above the macro call; a line inserted between them shifts the expected
  // location.
  const int line = __LINE__ + 1;
  PULVANE_LOG_WARNING("令牌已过期");
  const std::vector<HandledLine> expected = {
      {LogLevel::warning, "令牌已过期", "PulvaneLoggerTests.cpp:" + std::to_string(line)}};
  EXPECT_EQ(handled(), expected);
}

// For each case one line is logged under a threshold, and console, unified log and handler must
// all agree on whether it passed. A NONE threshold drops even an ERROR line.
TEST_F(LoggerTest, FilterDropsLinesBelowTheLevel) {
  recordHandledLines();
  PulvaneLogger::setIsSystemLogEnabled(true);
  struct Case {
    LogLevel threshold;
    LogLevel line;
    bool emitted;
  };
  const std::vector<Case> cases = {
      {LogLevel::info, LogLevel::debug, false},     {LogLevel::info, LogLevel::verbose, false},
      {LogLevel::info, LogLevel::info, true},       {LogLevel::info, LogLevel::error, true},
      {LogLevel::verbose, LogLevel::verbose, true}, {LogLevel::warning, LogLevel::info, false},
      {LogLevel::warning, LogLevel::warning, true}, {LogLevel::none, LogLevel::error, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(logLevelName(c.threshold)) + " / " +
                 std::string(logLevelName(c.line)));
    // The unified capture is cleared per case, but handled_ never is, so before is taken and only
    // the difference is compared.
    PulvaneLogger::setLogHandler(nullptr);
    unifiedLog_.clear();
    recordHandledLines();
    const std::size_t before = handled().size();
    PulvaneLogger::setLogLevel(c.threshold);
    const std::string output =
        consoleOutputOf([&] { PulvaneLogger::shared().log(c.line, "x", "F.cpp", 1); });
    // Any output counts as emitted, since exactly one line is logged.
    EXPECT_EQ(!output.empty(), c.emitted);
    EXPECT_EQ(unifiedLog_.records().size(), c.emitted ? 1u : 0u);
    EXPECT_EQ(handled().size() - before, c.emitted ? 1u : 0u);
  }
}

// The settings as a launch leaves them, read in a process that no test set-up touched: INFO and
// above on the console only, nothing in the unified log, no handler.
TEST(LoggerLaunchTest, FreshProcessStartsWithInfoOnTheConsoleOnly) {
  // Runs in a separate process so the static settings are read before any test changed them.
  // Standard error is captured too, to show nothing is written there.
  platform::testing::inFreshProcess([] {
    EXPECT_EQ(PulvaneLogger::logLevel(), LogLevel::info);
    EXPECT_TRUE(PulvaneLogger::isConsoleEnabled());
    EXPECT_FALSE(PulvaneLogger::isSystemLogEnabled());
    EXPECT_FALSE(PulvaneLogger::logHandler());

    platform::UnifiedLogCapture unifiedLog;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Under launch settings this DEBUG line is filtered out, so only the INFO line below reaches
    // the console.
    PulvaneLogger::shared().log(LogLevel::debug, "调试信息", "/src/Debug.cpp", 1);
    PulvaneLogger::shared().log(LogLevel::info, "设备Token: abc123", "/src/Info.cpp", 2);
    const std::string output = ::testing::internal::GetCapturedStdout();
    const std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(consoleLines(output),
              std::vector<std::string>{
                  "[PulvaneSDK] \u2139\uFE0F [INFO] 设备Token: abc123 [Info.cpp:2]"});
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(unifiedLog.records().empty());
  });
}

// With the fixture's defaults the macro's DEBUG line is below INFO, so console, unified log and
// handler all stay empty.
TEST_F(LoggerTest, DebugLineWithDefaultSettingsGoesNowhere) {
  recordHandledLines();
  const std::string output = consoleOutputOf([] { PULVANE_LOG_DEBUG("调试信息"); });
  EXPECT_EQ(output, "");
  EXPECT_TRUE(unifiedLog_.records().empty());
  EXPECT_TRUE(handled().empty());
}

// The handler is called even with both outputs off, but only for lines that pass the filter, so
// the DEBUG line is absent.
TEST_F(LoggerTest, HandlerAloneReceivesBareMessageAndLocation) {
  PulvaneLogger::setIsConsoleEnabled(false);
  PulvaneLogger::setIsSystemLogEnabled(false);
  recordHandledLines();
  const std::string output = consoleOutputOf([] {
    PulvaneLogger::shared().log(LogLevel::info, "第一行", "/a/One.cpp", 1);
    PulvaneLogger::shared().log(LogLevel::debug, "被过滤", "/a/Two.cpp", 2);
    PulvaneLogger::shared().log(LogLevel::error, "第三行", "/a/Three.cpp", 3);
  });
  EXPECT_EQ(output, "");
  EXPECT_TRUE(unifiedLog_.records().empty());
  const std::vector<HandledLine> expected = {{LogLevel::info, "第一行", "One.cpp:1"},
                                             {LogLevel::error, "第三行", "Three.cpp:3"}};
  EXPECT_EQ(handled(), expected);
}

// setLogHandler keeps its own copy, so clearing the local leaves the logger still calling it.
// calls reaches 2: once from a logged line and once called directly through the getter. After the
// handler is cleared, a further line adds nothing.
TEST_F(LoggerTest, HandlerIsCopiedAndCanBeReadBackAndCleared) {
  int calls = 0;
  PulvaneLogger::LogHandler handler = [&calls](LogLevel, const std::string&, const std::string&) {
    ++calls;
  };
  PulvaneLogger::setLogHandler(handler);
  handler = nullptr;  // the logger kept its own copy
  PulvaneLogger::setIsConsoleEnabled(false);
  PULVANE_LOG_INFO("一");
  ASSERT_TRUE(PulvaneLogger::logHandler());
  PulvaneLogger::logHandler()(LogLevel::info, "", "");
  EXPECT_EQ(calls, 2);
  PulvaneLogger::setLogHandler(nullptr);
  EXPECT_FALSE(PulvaneLogger::logHandler());
  PULVANE_LOG_INFO("二");
  EXPECT_EQ(calls, 2);
}

// Finishing at all shows the logger can be re-entered from its own handler, both to replace the
// handler and to log. nested stays at 1 because the inner line finds the handler already cleared.
TEST_F(LoggerTest, HandlerMayLogAndReplaceItselfWithoutDeadlock) {
  int nested = 0;
  PulvaneLogger::setIsConsoleEnabled(false);
  PulvaneLogger::setLogHandler([&nested](LogLevel, const std::string&, const std::string&) {
    ++nested;
    PulvaneLogger::setLogHandler(nullptr);
    PULVANE_LOG_INFO("来自处理器");
  });
  PULVANE_LOG_INFO("触发");
  EXPECT_EQ(nested, 1);
}

// The switches report their own source location, which this test does not pin down.
std::string withoutLocation(std::string line) {
  // Replaces a trailing " [PulvaneLogger.cpp:N]" with " [*]", whatever N is.
  return std::regex_replace(line, std::regex(R"( \[PulvaneLogger\.cpp:\d+\]$)"), " [*]");
}

std::vector<std::string> withoutLocations(std::vector<std::string> lines) {
  for (auto& line : lines) line = withoutLocation(line);
  return lines;
}

// Expected outcome of one mode switch: the settings it leaves, the lines it wrote itself, and how
// a later WARNING and ERROR line are routed.
struct ModeCase {
  const char* name;
  void (*apply)();
  LogLevel level;
  bool console;
  bool systemLog;
  std::vector<std::string> consoleMessages;  // lines the switch itself printed
  std::vector<std::string> unifiedMessages;  // lines the switch itself sent to the unified log
  std::vector<std::string> consoleAfter;     // of a WARNING and an ERROR line logged afterwards
  // Type and text of each unified record produced by those two later lines.
  std::vector<std::pair<platform::LogType, std::string>> unifiedAfter;
};

void PrintTo(const ModeCase& c, std::ostream* out) {
  *out << c.name;
}

class LogModeTest : public LoggerTest, public ::testing::WithParamInterface<ModeCase> {};

// The switch's own lines are compared first. The outputs are then reset and two lines are logged
// under the settings the switch left.
TEST_P(LogModeTest, SwitchesSettingsAndLogsUnderTheSettingsAsTheyStood) {
  const ModeCase& c = GetParam();
  const std::string during = consoleOutputOf(c.apply);
  EXPECT_EQ(PulvaneLogger::logLevel(), c.level);
  EXPECT_EQ(PulvaneLogger::isConsoleEnabled(), c.console);
  EXPECT_EQ(PulvaneLogger::isSystemLogEnabled(), c.systemLog);
  EXPECT_EQ(withoutLocations(consoleLines(during)), c.consoleMessages);
  EXPECT_EQ(withoutLocations(unifiedTexts()), c.unifiedMessages);

  // Clearing here separates the switch's own unified records from those of the later lines.
  unifiedLog_.clear();
  recordHandledLines();
  const std::string after = consoleOutputOf([] {
    PulvaneLogger::shared().log(LogLevel::warning, "警告", "W.cpp", 1);
    PulvaneLogger::shared().log(LogLevel::error, "错误", "E.cpp", 2);
  });
  EXPECT_EQ(consoleLines(after), c.consoleAfter);
  std::vector<std::pair<platform::LogType, std::string>> unifiedAfter;
  for (const auto& record : unifiedLog_.records())
    unifiedAfter.emplace_back(record.type, record.text);
  EXPECT_EQ(unifiedAfter, c.unifiedAfter);
  // The handler sees exactly what passes the filter, whatever the outputs.
  EXPECT_EQ(handled().size(), c.level == LogLevel::none ? 0u : 2u);
}

// The two later lines as they appear after the timestamp is stripped. Both pass the VERBOSE and
// WARNING thresholds.
const std::string kWarnLine = "[PulvaneSDK] \u26A0\uFE0F [WARNING] 警告 [W.cpp:1]";
const std::string kErrorLine = "[PulvaneSDK] ❌ [ERROR] 错误 [E.cpp:2]";

// Development logs its level change before it turns on the unified log, so only its second INFO
// line is recorded there. Production turns the console off and writes no lines of its own.
// DisableAll turns both outputs off and sets NONE, so the handler gets nothing either.
INSTANTIATE_TEST_SUITE_P(
    Modes, LogModeTest,
    ::testing::Values(ModeCase{"Development",
                               PulvaneLogger::enableDevelopmentMode,
                               LogLevel::verbose,
                               true,
                               true,
                               // The level line goes out before the unified log is switched on.
                               {"[PulvaneSDK] \u2139\uFE0F [INFO] 日志级别已设置为: VERBOSE [*]",
                                "[PulvaneSDK] \u2139\uFE0F [INFO] 开发模式日志已启用 [*]"},
                               {"[PulvaneSDK] \u2139\uFE0F [INFO] 开发模式日志已启用 [*]"},
                               {kWarnLine, kErrorLine},
                               {{platform::LogType::defaultType, kWarnLine},
                                {platform::LogType::error, kErrorLine}}},
                      ModeCase{"Production",
                               PulvaneLogger::enableProductionMode,
                               LogLevel::warning,
                               false,
                               true,
                               {},
                               {},
                               {},
                               {{platform::LogType::defaultType, kWarnLine},
                                {platform::LogType::error, kErrorLine}}},
                      ModeCase{"DisableAll",
                               PulvaneLogger::disableAllLogs,
                               LogLevel::none,
                               false,
                               false,
                               {},
                               {},
                               {},
                               {}}),
    [](const ::testing::TestParamInfo<ModeCase>& param) { return param.param.name; });

// With a message, the error helper joins message and description with ": ", even when the message
// is empty; without one it uses the description alone. A platform::Error contributes its own
// description. The location holds the file's last component and the line; the function name is not
// part of it.
TEST_F(LoggerTest, ErrorLineWithAndWithoutMessage) {
  recordHandledLines();
  PulvaneLogger::setIsConsoleEnabled(false);
  struct Case {
    AnyError error;
    std::optional<std::string_view> message;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {PulvaneError::timeout, std::nullopt, "操作超时"},
      {PulvaneError::timeout, "注册失败", "注册失败: 操作超时"},
      {platform::Error::withDescription("NSURLErrorDomain", -1009, "似乎已断开与互联网的连接。"),
       "请求失败", "请求失败: 似乎已断开与互联网的连接。"},
      {toBoundaryError(PulvaneError::registrationInProgress), std::nullopt,
       "另一个注册流程正在进行，请稍后重试"},
      // An empty message is still a message.
      {PulvaneError::noData, "", ": 服务器未返回数据"},
  };
  for (const Case& c : cases) {
    PulvaneLogger::error(c.error, c.message, "/x/Caller.cpp", "call()", 5);
  }
  const auto lines = handled();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], (HandledLine{LogLevel::error, cases[i].expected, "Caller.cpp:5"}));
  }
}

// Each plain helper logs at its own level with the given file and line. The function argument does
// not appear in the location.
TEST_F(LoggerTest, PlainOperationsLogAtTheirLevels) {
  PulvaneLogger::setLogLevel(LogLevel::verbose);
  PulvaneLogger::setIsConsoleEnabled(false);
  recordHandledLines();
  PulvaneLogger::verbose("v", "/p/A.cpp", "f", 1);
  PulvaneLogger::debug("d", "/p/A.cpp", "f", 2);
  PulvaneLogger::info("i", "/p/A.cpp", "f", 3);
  PulvaneLogger::warning("w", "/p/A.cpp", "f", 4);
  PulvaneLogger::error("e", "/p/A.cpp", "f", 5);
  const std::vector<HandledLine> expected = {
      {LogLevel::verbose, "v", "A.cpp:1"}, {LogLevel::debug, "d", "A.cpp:2"},
      {LogLevel::info, "i", "A.cpp:3"},    {LogLevel::warning, "w", "A.cpp:4"},
      {LogLevel::error, "e", "A.cpp:5"},
  };
  EXPECT_EQ(handled(), expected);
}

// configureLogLevel sets the level and then logs an INFO line naming it. After the switch to
// ERROR, that line is filtered out, so only the DEBUG announcement remains.
TEST_F(LoggerTest, ConfigureLogLevelSetsThenLogsTheName) {
  PulvaneLogger::setIsConsoleEnabled(false);
  recordHandledLines();
  PulvaneLogger::configureLogLevel(LogLevel::debug);
  PulvaneLogger::configureLogLevel(LogLevel::error);  // its INFO line is below the new level
  EXPECT_EQ(PulvaneLogger::logLevel(), LogLevel::error);
  const auto lines = handled();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::info);
  EXPECT_EQ(lines[0].message, "日志级别已设置为: DEBUG");
  EXPECT_TRUE(lines[0].location.starts_with("PulvaneLogger.cpp:")) << lines[0].location;
}

// Unlike configureLogLevel, these setters change settings silently; both spellings of the switch
// setters are covered.
TEST_F(LoggerTest, SettersDoNotLog) {
  recordHandledLines();
  const std::string output = consoleOutputOf([] {
    PulvaneLogger::setLogLevel(LogLevel::verbose);
    PulvaneLogger::setConsoleEnabled(true);
    PulvaneLogger::setSystemLogEnabled(false);
    PulvaneLogger::setIsSystemLogEnabled(false);
  });
  EXPECT_EQ(output, "");
  EXPECT_TRUE(handled().empty());
}

// Each pair of setters with different names writes the same setting.
TEST_F(LoggerTest, EquivalentSettersAgree) {
  PulvaneLogger::setConsoleEnabled(false);
  EXPECT_FALSE(PulvaneLogger::isConsoleEnabled());
  PulvaneLogger::setIsConsoleEnabled(true);
  EXPECT_TRUE(PulvaneLogger::isConsoleEnabled());
  PulvaneLogger::setSystemLogEnabled(true);
  EXPECT_TRUE(PulvaneLogger::isSystemLogEnabled());
  PulvaneLogger::setIsSystemLogEnabled(false);
  EXPECT_FALSE(PulvaneLogger::isSystemLogEnabled());
}

// Numbers at or below 0 clamp to VERBOSE, 3 gives WARNING, and 5 and above give NONE. setLogLevel
// and configureLogLevel both take a number and clamp the same way. Resetting to INFO between the
// two calls shows the second one takes effect on its own.
TEST_F(LoggerTest, LevelNumbersOutsideTheRangeAreClamped) {
  struct Case {
    std::int64_t number;
    LogLevel level;
  };
  const std::vector<Case> cases = {{-7, LogLevel::verbose}, {0, LogLevel::verbose},
                                   {3, LogLevel::warning},  {5, LogLevel::none},
                                   {6, LogLevel::none},     {INT64_MAX, LogLevel::none}};
  PulvaneLogger::setIsConsoleEnabled(false);
  for (const Case& c : cases) {
    EXPECT_EQ(logLevelFromNumber(c.number), c.level) << c.number;
    PulvaneLogger::setLogLevel(c.number);
    EXPECT_EQ(PulvaneLogger::logLevel(), c.level) << c.number;
    PulvaneLogger::setLogLevel(LogLevel::info);
    PulvaneLogger::configureLogLevel(c.number);
    EXPECT_EQ(PulvaneLogger::logLevel(), c.level) << c.number;
  }
}

// Each tagged helper puts a symbol and a bracketed tag before the message. It logs at a fixed
// level: INFO for SDK_INIT and PUSH, DEBUG for the rest. The location points into the logger's own
// source, not the caller's.
TEST_F(LoggerTest, TaggedOperationsPrefixAndReportTheirOwnLocation) {
  PulvaneLogger::setLogLevel(LogLevel::verbose);
  PulvaneLogger::setIsConsoleEnabled(false);
  recordHandledLines();
  struct Case {
    void (*operation)(std::string_view);
    LogLevel level;
    const char* message;
  };
  const std::vector<Case> cases = {
      {PulvaneLogger::logSDKInit, LogLevel::info, "🚀 [SDK_INIT] 开始"},
      {PulvaneLogger::logConfig, LogLevel::debug, "⚙️ [CONFIG] 开始"},
      {PulvaneLogger::logNetwork, LogLevel::debug, "🌐 [NETWORK] 开始"},
      {PulvaneLogger::logDevice, LogLevel::debug, "📱 [DEVICE] 开始"},
      {PulvaneLogger::logPush, LogLevel::info, "🔔 [PUSH] 开始"},
      {PulvaneLogger::logStorage, LogLevel::debug, "💾 [STORAGE] 开始"},
  };
  for (const Case& c : cases) c.operation("开始");
  const auto lines = handled();
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i].level, cases[i].level);
    EXPECT_EQ(lines[i].message, cases[i].message);
    EXPECT_TRUE(lines[i].location.starts_with("PulvaneLogger.cpp:")) << lines[i].location;
  }
}

TEST_F(LoggerTest, PerformanceLinesMeasureOnTheAbsoluteClock) {
  PulvaneLogger::setLogLevel(LogLevel::verbose);
  PulvaneLogger::setIsConsoleEnabled(false);
  recordHandledLines();
  // The current date in seconds, shifted by the constant that the logger's performance clock is
  // expected to subtract.
  const double expectedNow = platform::currentDate().secondsSince1970 - 978307200.0;
  // startPerformance returns a value on that clock, and it must fall within 5 s of the shifted
  // current date.
  const double start = PulvaneLogger::startPerformance("注册");
  EXPECT_NEAR(start, expectedNow, 5.0);
  // A start 1.5 s in the past: the elapsed time is at least 1500 ms, printed with two decimals.
  PulvaneLogger::endPerformance("注册", start - 1.5);

  const auto lines = handled();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, LogLevel::verbose);
  EXPECT_EQ(lines[0].message, "⏱️ [PERFORMANCE] 注册 开始");
  EXPECT_EQ(lines[1].level, LogLevel::verbose);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[1].message, match,
                               std::regex("^⏱️ \\[PERFORMANCE\\] 注册 完成，耗时: "
                                          "(\\d+\\.\\d{2})ms$")))
      << lines[1].message;
  // At least the 1500 ms built into the start value, and under 60000 ms so a wrong clock or unit
  // fails.
  EXPECT_GE(std::stod(match[1]), 1500.0);
  EXPECT_LT(std::stod(match[1]), 60000.0);
}

// shared() returns the same instance each time. It holds the timestamp pattern and a single
// unified-log handle, with the subsystem and category that the records carry.
TEST_F(LoggerTest, SharedInstanceHasTheLogPatternAndOneUnifiedLogHandle) {
  auto& logger = PulvaneLogger::shared();
  EXPECT_EQ(&logger, &PulvaneLogger::shared());
  EXPECT_EQ(logger.dateFormatter().pattern(), "yyyy-MM-dd HH:mm:ss.SSS");
  EXPECT_EQ(logger.osLog().subsystem(), "com.pulvane.sdk");
  EXPECT_EQ(logger.osLog().category(), "PulvaneSDK");
  EXPECT_EQ(&logger.osLog(), &PulvaneLogger::shared().osLog());
}

// Lines from several threads while others flip every setting: each console line arrives whole,
// and the sanitizers see no race on the settings or the handler.
TEST_F(LoggerTest, ConcurrentLinesAndSettingChanges) {
  constexpr int kWriters = 4;
  std::atomic<int> handlerCalls{0};
  // Only a line written in one piece matches: timestamp, tag, symbol, level, text and this file's
  // location. Two interleaved writes would fail it.
  const std::regex wholeLine(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \[PulvaneSDK\] \S+ \[(INFO|WARNING|ERROR)\] 线程 \d+ 第 \d+ 行 \[PulvaneLoggerTests\.cpp:\d+\]$)");
  const std::string output = consoleOutputOf([&] {
    // Every writer's first line goes out before the changer touches a setting, and the rest
    // only once it has begun, so some lines are certain and the others overlap the changes.
    std::latch firstLinesWritten(kWriters);
    std::atomic<bool> changing{false};
    std::atomic<bool> done{false};
    // The changer waits until every writer has logged its first line, then cycles level, both
    // outputs and the handler until the writers finish.
    std::thread changer([&] {
      firstLinesWritten.wait();
      for (int i = 0; !done.load(); ++i) {
        // The periods differ: the level alternates every pass, the unified log is on every third
        // pass, the console is off every fifth, and the handler is set every fourth pass and
        // cleared two passes later.
        PulvaneLogger::setLogLevel(i % 2 ? LogLevel::info : LogLevel::warning);
        PulvaneLogger::setIsSystemLogEnabled(i % 3 == 0);
        PulvaneLogger::setIsConsoleEnabled(i % 5 != 0);
        if (i % 4 == 0) {
          PulvaneLogger::setLogHandler(
              [&handlerCalls](LogLevel, const std::string&, const std::string&) {
                handlerCalls.fetch_add(1);
              });
        } else if (i % 4 == 2) {
          PulvaneLogger::setLogHandler(nullptr);
        }
        (void)PulvaneLogger::logHandler();
        // Set after each pass; writers waiting on it continue only once changes have begun.
        changing.store(true);
      }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      // Each writer logs 200 lines through the macro, every third one at ERROR, so the location is
      // this file.
      writers.emplace_back([t, &firstLinesWritten, &changing] {
        for (int i = 0; i < 200; ++i) {
          const std::string text = "线程 " + std::to_string(t) + " 第 " + std::to_string(i) + " 行";
          PULVANE_LOG(i % 3 == 0 ? LogLevel::error : LogLevel::info, text);
          // After its first line a writer counts down the latch and spins until the changer has
          // made a pass, so that first line used the launch settings.
          if (i == 0) {
            firstLinesWritten.count_down();
            while (!changing.load()) std::this_thread::yield();
          }
        }
      });
    }
    // done is set only after all writers have joined, so settings keep changing while any writer
    // is still logging.
    for (auto& writer : writers) writer.join();
    done.store(true);
    changer.join();
  });
  std::istringstream in(output);
  int lines = 0;
  // Every console line, from any thread, must match wholeLine exactly.
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_TRUE(std::regex_match(line, wholeLine)) << line;
  }
  // Each writer's first line went out under the launch settings; the others may or may not.
  EXPECT_GE(lines, kWriters);
  // Unified records carry no timestamp, so each must begin directly with the tag.
  for (const auto& record : unifiedLog_.records()) {
    EXPECT_TRUE(record.text.starts_with("[PulvaneSDK] ")) << record.text;
  }
}

}  // namespace
}  // namespace pulvane
