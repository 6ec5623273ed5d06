/*
 * Checks UnifiedLog: log type names, the records a live UnifiedLogCapture collects with their
 * subsystem and category, consoleLog writing to stderr as well as producing a record, the syslog
 * path when nothing captures, and concurrent writers.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/UnifiedLog.h"

namespace platform {
namespace {

TEST(UnifiedLogTest, TypeNames) {
  const std::vector<std::pair<LogType, std::string_view>> cases = {
      {LogType::debug, "debug"}, {LogType::info, "info"},   {LogType::defaultType, "default"},
      {LogType::error, "error"}, {LogType::fault, "fault"},
  };
  for (const auto& [type, name] : cases) EXPECT_EQ(logTypeName(type), name);
}

TEST(UnifiedLogTest, CaptureReceivesEntriesWithSubsystemAndCategory) {
  UnifiedLogCapture capture;
  const UnifiedLog log("com.example.app", "Network");
  // The message is not treated as a format string: %@ and %s reach the record as written.
  log.write(LogType::error, "连接失败 %@ %s");  // format characters stay text
  log.write(LogType::debug, "");

  const std::vector<LogRecord> expected = {
      {"com.example.app", "Network", LogType::error, "连接失败 %@ %s"},
      {"com.example.app", "Network", LogType::debug, ""},
  };
  EXPECT_EQ(capture.records(), expected);
}

TEST(UnifiedLogTest, ConsoleLinesAreDefaultEntriesWithoutSubsystem) {
  UnifiedLogCapture capture;
  ::testing::internal::CaptureStderr();
  // stderr gets the line with a newline added. The record holds the text without it, with an empty
  // subsystem and category and the default type.
  consoleLog("[Module] 你好 %s");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Module] 你好 %s\n");
  const std::vector<LogRecord> expected = {{"", "", LogType::defaultType, "[Module] 你好 %s"}};
  EXPECT_EQ(capture.records(), expected);
}

TEST(UnifiedLogTest, WithoutCaptureEntriesGoToSyslog) {
  // Nothing to observe beyond not failing: syslog accepts the entry or drops it.
  const UnifiedLog log("com.example.app", "Test");
  // Format specifiers, %n included, must pass through as plain text.
  log.write(LogType::fault, "%s%n%x");
  SUCCEED();
}

TEST(UnifiedLogTest, ConcurrentWritersAllArrive) {
  UnifiedLogCapture capture;
  const UnifiedLog log("com.example.app", "Concurrent");
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log] {
      for (int i = 0; i < 100; ++i) log.write(LogType::info, "line");
    });
  }
  for (auto& writer : writers) writer.join();
  // All 4 × 100 writes arrive; their order is not checked.
  EXPECT_EQ(capture.records().size(), 400u);
}

}  // namespace
}  // namespace platform
