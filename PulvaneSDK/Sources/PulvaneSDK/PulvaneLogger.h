// The push SDK's one logging sink. Every line passes the level filter and is written as
// "[PulvaneSDK] <marker> [<LEVEL>] <message> [<file>:<line>]" to standard output (behind a
// timestamp), to the unified log and to an optional handler, as the settings say.
//
// The settings are process-wide and may be read or changed from any thread at any time. The
// static operations are named after their selectors so that they can be registered with the
// object runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "PulvaneSDK/PulvaneError.h"
#include "platform/DateFormatter.h"
#include "platform/UnifiedLog.h"

namespace pulvane {

enum class LogLevel : int {
  verbose = 0,
  debug = 1,
  info = 2,
  warning = 3,
  error = 4,
  none = 5,  // a threshold only: nothing is logged at it
};

// "VERBOSE", "DEBUG", "INFO", "WARNING", "ERROR", "NONE".
std::string_view logLevelName(LogLevel level);
// The emoji that leads the level's lines; empty for NONE.
std::string_view logLevelMarker(LogLevel level);
platform::LogType unifiedLogType(LogLevel level);
// A level number from a selector caller; numbers outside 0...5 are clamped to the nearest level.
LogLevel logLevelFromNumber(std::int64_t number);

// The unified-log subsystem and category of the SDK's lines.
inline constexpr std::string_view kPulvaneLogSubsystem = "com.pulvane.sdk";
inline constexpr std::string_view kPulvaneLogCategory = "PulvaneSDK";

class PulvaneLogger {
 public:
  // (level, message as passed to the sink, location "<file name>:<line>").
  using LogHandler =
      std::function<void(LogLevel level, const std::string& message, const std::string& location)>;

  static PulvaneLogger& shared();

  // The sink. `file` is a source path; only its last component is printed.
  void log(LogLevel level, std::string_view message, std::string_view file, int line);

  // The unified-log handle, created on the first line that goes to the unified log.
  const platform::UnifiedLog& osLog();
  const platform::DateFormatter& dateFormatter() const { return dateFormatter_; }

  // Plain lines at one level. `function` is accepted and not printed.
  static void verbose(std::string_view message, std::string_view file, std::string_view function,
                      int line);
  static void debug(std::string_view message, std::string_view file, std::string_view function,
                    int line);
  static void info(std::string_view message, std::string_view file, std::string_view function,
                   int line);
  static void warning(std::string_view message, std::string_view file, std::string_view function,
                      int line);
  static void error(std::string_view message, std::string_view file, std::string_view function,
                    int line);
  // An ERROR line: "<message>: <description>" with a message, else the description alone.
  static void error(const AnyError& error, std::optional<std::string_view> message,
                    std::string_view file, std::string_view function, int line);

  // Settings. None of the setters logs.
  static LogLevel logLevel();
  static void setLogLevel(LogLevel level);
  static void setLogLevel(std::int64_t levelNumber);  // clamped to 0...5
  static bool isConsoleEnabled();
  static void setIsConsoleEnabled(bool enabled);
  static void setConsoleEnabled(bool enabled);
  static bool isSystemLogEnabled();
  static void setIsSystemLogEnabled(bool enabled);
  static void setSystemLogEnabled(bool enabled);
  // The handler; an empty function when none is set. The logger keeps its own copy.
  static LogHandler logHandler();
  static void setLogHandler(LogHandler handler);

  // Sets the level, then logs at INFO "日志级别已设置为: <LEVEL>".
  static void configureLogLevel(LogLevel level);
  static void configureLogLevel(std::int64_t levelNumber);  // clamped to 0...5

  // VERBOSE with console and unified log on.
  static void enableDevelopmentMode();
  // WARNING with the console off and the unified log on.
  static void enableProductionMode();
  // NONE with console and unified log off.
  static void disableAllLogs();

  // Tagged lines; they report their own source location.
  static void logSDKInit(std::string_view message);
  static void logConfig(std::string_view message);
  static void logNetwork(std::string_view message);
  static void logDevice(std::string_view message);
  static void logPush(std::string_view message);
  static void logStorage(std::string_view message);
  // Logs "<name> 开始" and returns the current absolute time (seconds since 2001-01-01 UTC).
  static double startPerformance(std::string_view name);
  // Logs "<name> 完成，耗时: <ms>ms", the time since `startTime` on the same clock.
  static void endPerformance(std::string_view name, double startTime);

 private:
  PulvaneLogger();

  platform::DateFormatter dateFormatter_;
  std::once_flag osLogOnce_;
  std::optional<platform::UnifiedLog> osLog_;
};

}  // namespace pulvane

// Call-site helpers: every component logs through these so that the line shows its own location.
#define PULVANE_LOG(level, message) \
  ::pulvane::PulvaneLogger::shared().log((level), (message), __FILE__, __LINE__)
#define PULVANE_LOG_VERBOSE(message) PULVANE_LOG(::pulvane::LogLevel::verbose, message)
#define PULVANE_LOG_DEBUG(message) PULVANE_LOG(::pulvane::LogLevel::debug, message)
#define PULVANE_LOG_INFO(message) PULVANE_LOG(::pulvane::LogLevel::info, message)
#define PULVANE_LOG_WARNING(message) PULVANE_LOG(::pulvane::LogLevel::warning, message)
#define PULVANE_LOG_ERROR(message) PULVANE_LOG(::pulvane::LogLevel::error, message)
