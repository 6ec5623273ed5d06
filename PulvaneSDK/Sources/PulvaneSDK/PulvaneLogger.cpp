/*
 * Filters, formats and delivers the SDK's log lines. Settings live in namespace-level atomics plus
 * a mutex-guarded handler pointer, so the static setters work without creating the singleton.
 * `log` drops lines below the threshold and builds one text. It then sends that text to standard
 * output, the lazily created unified log and the handler, each gated separately. The
 * configuration, mode, tagged and timing helpers all go through `logHere`, so their lines carry
 * this file's name.
 */
#include "PulvaneSDK/PulvaneLogger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

#include "platform/Clock.h"

namespace pulvane {
namespace {

// Seconds from 1970-01-01 to the absolute reference date 2001-01-01 (UTC).
constexpr double kAbsoluteReferenceOffset = 978307200.0;

// Each setting is one value that any thread may read or write at any time. All of them are
// constant-initialised, so a line logged during static initialisation already sees them.
std::atomic<LogLevel> currentLevel{LogLevel::info};
std::atomic<bool> consoleEnabled{true};
std::atomic<bool> systemLogEnabled{false};

// The handler is copied out under the lock and called without it, so a handler may log or
// replace itself. (The library's atomic shared pointer would do, but is not sanitizer-clean here.)
std::mutex handlerMutex;
std::shared_ptr<const PulvaneLogger::LogHandler> installedHandler;

// Returning the shared pointer by value keeps the handler alive while it runs, even if
// `setLogHandler` swaps it meanwhile; null means no handler.
std::shared_ptr<const PulvaneLogger::LogHandler> currentHandler() {
  std::lock_guard lock(handlerMutex);
  return installedHandler;
}

// As the platform's path functions read it: trailing slashes do not end a component, and the
// root is "/".
std::string_view lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Example: "/a/b//" trims to "/a/b" and yields "b"; "/" and "///" both return "/"; a path
  // without a slash, including an empty one, is returned whole.
  if (path == "/") return path;
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void writeConsoleLine(const std::string& line) {
  // One locked write of the whole line, flushed at once, so lines from concurrent callers never
  // interleave and none waits in a buffer.
  flockfile(stdout);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  funlockfile(stdout);
}

// A moment at Unix time 978307260 gives 60.0; only differences of two such values are used, by the
// performance pair.
double absoluteTimeNow() {
  return platform::currentDate().secondsSince1970 - kAbsoluteReferenceOffset;
}

// `__FILE__` here is this source file, so every helper line shows PulvaneLogger.cpp with the line
// number the helper passes.
void logHere(LogLevel level, std::string_view message, int line) {
  PulvaneLogger::shared().log(level, message, __FILE__, line);
}

std::string concat(std::string_view prefix, std::string_view message) {
  std::string text;
  text.reserve(prefix.size() + message.size());
  text += prefix;
  text += message;
  return text;
}

}  // namespace

std::string_view logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::verbose:
      return "VERBOSE";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
    case LogLevel::none:
      return "NONE";
  }
  // Reached only for a value outside the enumerators, such as one cast from an unchecked integer;
  // it is named like NONE.
  return "NONE";
}

std::string_view logLevelMarker(LogLevel level) {
  switch (level) {
    case LogLevel::verbose:
      return "💬";
    case LogLevel::debug:
      return "🔍";
    case LogLevel::info:
      return "ℹ\uFE0F";
    case LogLevel::warning:
      return "⚠\uFE0F";
    case LogLevel::error:
      return "❌";
    case LogLevel::none:
      return "";
  }
  return "";
}

// Six levels map onto five unified-log types: VERBOSE and DEBUG share debug, and WARNING uses the
// default type.
platform::LogType unifiedLogType(LogLevel level) {
  switch (level) {
    case LogLevel::verbose:
    case LogLevel::debug:
      return platform::LogType::debug;
    case LogLevel::info:
      return platform::LogType::info;
    case LogLevel::warning:
      return platform::LogType::defaultType;
    case LogLevel::error:
      return platform::LogType::error;
    case LogLevel::none:
      return platform::LogType::fault;
  }
  return platform::LogType::fault;
}

// Clamping before the cast keeps the result a valid enumerator: -3 becomes verbose (0) and 9
// becomes none (5).
LogLevel logLevelFromNumber(std::int64_t number) {
  return static_cast<LogLevel>(std::clamp<std::int64_t>(number, 0, 5));
}

PulvaneLogger::PulvaneLogger() : dateFormatter_("yyyy-MM-dd HH:mm:ss.SSS") {}

PulvaneLogger& PulvaneLogger::shared() {
  static PulvaneLogger instance;
  return instance;
}

// The first caller creates the handle while concurrent callers wait; later calls only dereference
// it.
const platform::UnifiedLog& PulvaneLogger::osLog() {
  std::call_once(osLogOnce_, [this] {
    osLog_.emplace(std::string(kPulvaneLogSubsystem), std::string(kPulvaneLogCategory));
  });
  return *osLog_;
}

void PulvaneLogger::log(LogLevel level, std::string_view message, std::string_view file, int line) {
  // With the threshold at WARNING (3), INFO (2) is dropped and ERROR (4) passes; at NONE (5),
  // verbose through error are all dropped.
  if (static_cast<int>(level) < static_cast<int>(logLevel())) return;

  const std::string location = std::string(lastPathComponent(file)) + ":" + std::to_string(line);
  const std::string_view marker = logLevelMarker(level);
  std::string text;
  // The 40 spare bytes cover the fixed prefix, brackets, marker and level name.
  text.reserve(message.size() + location.size() + 40);
  text += "[PulvaneSDK] ";
  text += marker;
  text += " [";
  text += logLevelName(level);
  text += "] ";
  text += message;
  text += " [";
  text += location;
  text += "]";

  if (isConsoleEnabled()) {
    // Only the console copy gets the timestamp and trailing newline; the unified log gets the bare
    // text.
    writeConsoleLine(dateFormatter_.stringFromDate(platform::currentDate()) + " " + text + "\n");
  }
  if (isSystemLogEnabled()) osLog().write(unifiedLogType(level), text);
  // The handler gets the caller's message without prefix, marker or level, plus the "file:line"
  // location.
  if (auto handler = currentHandler()) (*handler)(level, std::string(message), location);
}

void PulvaneLogger::verbose(std::string_view message, std::string_view file, std::string_view,
                            int line) {
  shared().log(LogLevel::verbose, message, file, line);
}

void PulvaneLogger::debug(std::string_view message, std::string_view file, std::string_view,
                          int line) {
  shared().log(LogLevel::debug, message, file, line);
}

void PulvaneLogger::info(std::string_view message, std::string_view file, std::string_view,
                         int line) {
  shared().log(LogLevel::info, message, file, line);
}

void PulvaneLogger::warning(std::string_view message, std::string_view file, std::string_view,
                            int line) {
  shared().log(LogLevel::warning, message, file, line);
}

void PulvaneLogger::error(std::string_view message, std::string_view file, std::string_view,
                          int line) {
  shared().log(LogLevel::error, message, file, line);
}

void PulvaneLogger::error(const AnyError& error, std::optional<std::string_view> message,
                          std::string_view file, std::string_view, int line) {
  // With message "Upload" and description "Timed out" the line is "Upload: Timed out"; no message
  // gives just the description.
  const std::string description = localizedDescription(error);
  const std::string text = message ? concat(*message, ": ") + description : description;
  shared().log(LogLevel::error, text, file, line);
}

LogLevel PulvaneLogger::logLevel() {
  return currentLevel.load();
}
void PulvaneLogger::setLogLevel(LogLevel level) {
  currentLevel.store(level);
}
void PulvaneLogger::setLogLevel(std::int64_t levelNumber) {
  setLogLevel(logLevelFromNumber(levelNumber));
}

bool PulvaneLogger::isConsoleEnabled() {
  return consoleEnabled.load();
}
void PulvaneLogger::setIsConsoleEnabled(bool enabled) {
  consoleEnabled.store(enabled);
}
void PulvaneLogger::setConsoleEnabled(bool enabled) {
  setIsConsoleEnabled(enabled);
}

bool PulvaneLogger::isSystemLogEnabled() {
  return systemLogEnabled.load();
}
void PulvaneLogger::setIsSystemLogEnabled(bool enabled) {
  systemLogEnabled.store(enabled);
}
void PulvaneLogger::setSystemLogEnabled(bool enabled) {
  setIsSystemLogEnabled(enabled);
}

PulvaneLogger::LogHandler PulvaneLogger::logHandler() {
  auto handler = currentHandler();
  return handler ? *handler : LogHandler{};
}

void PulvaneLogger::setLogHandler(LogHandler handler) {
  // An empty function is stored as null, so the sink's null check alone decides whether a handler
  // runs.
  auto replacement = handler ? std::make_shared<const LogHandler>(std::move(handler)) : nullptr;
  std::lock_guard lock(handlerMutex);
  installedHandler = std::move(replacement);
}

void PulvaneLogger::configureLogLevel(LogLevel level) {
  setLogLevel(level);
  // The confirmation is filtered by the new level: it appears from VERBOSE to INFO and is dropped
  // at WARNING and above.
  logHere(LogLevel::info, concat("日志级别已设置为: ", logLevelName(level)), __LINE__);
}

void PulvaneLogger::configureLogLevel(std::int64_t levelNumber) {
  configureLogLevel(logLevelFromNumber(levelNumber));
}

void PulvaneLogger::enableDevelopmentMode() {
  // The level is set first, so both INFO lines pass the new threshold; the outputs are switched on
  // only afterwards, so the confirmation reaches only those already enabled.
  configureLogLevel(LogLevel::verbose);
  setIsConsoleEnabled(true);
  setIsSystemLogEnabled(true);
  logHere(LogLevel::info, "开发模式日志已启用", __LINE__);
}

void PulvaneLogger::enableProductionMode() {
  // Both lines are INFO under the new WARNING threshold, so neither is emitted.
  configureLogLevel(LogLevel::warning);
  setIsConsoleEnabled(false);
  setIsSystemLogEnabled(true);
  logHere(LogLevel::info, "生产模式日志已启用", __LINE__);
}

void PulvaneLogger::disableAllLogs() {
  // NONE drops every level, including this call's own confirmation, before both outputs are turned
  // off.
  configureLogLevel(LogLevel::none);
  setIsConsoleEnabled(false);
  setIsSystemLogEnabled(false);
}

void PulvaneLogger::logSDKInit(std::string_view message) {
  logHere(LogLevel::info, concat("🚀 [SDK_INIT] ", message), __LINE__);
}

void PulvaneLogger::logConfig(std::string_view message) {
  // DEBUG-tagged lines vanish under the default INFO threshold, while the INFO-tagged SDK_INIT and
  // PUSH lines pass it.
  logHere(LogLevel::debug, concat("⚙️ [CONFIG] ", message), __LINE__);
}

void PulvaneLogger::logNetwork(std::string_view message) {
  logHere(LogLevel::debug, concat("🌐 [NETWORK] ", message), __LINE__);
}

void PulvaneLogger::logDevice(std::string_view message) {
  logHere(LogLevel::debug, concat("📱 [DEVICE] ", message), __LINE__);
}

void PulvaneLogger::logPush(std::string_view message) {
  logHere(LogLevel::info, concat("🔔 [PUSH] ", message), __LINE__);
}

void PulvaneLogger::logStorage(std::string_view message) {
  logHere(LogLevel::debug, concat("💾 [STORAGE] ", message), __LINE__);
}

double PulvaneLogger::startPerformance(std::string_view name) {
  // The time is returned even when the VERBOSE start line is filtered out.
  logHere(LogLevel::verbose, concat("⏱️ [PERFORMANCE] ", name) + " 开始", __LINE__);
  return absoluteTimeNow();
}

void PulvaneLogger::endPerformance(std::string_view name, double startTime) {
  // Example: start 100.0 and now 100.0125 give "12.50ms"; %.2f rounds to hundredths of a
  // millisecond.
  const double elapsedMilliseconds = (absoluteTimeNow() - startTime) * 1000.0;
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", elapsedMilliseconds);
  logHere(LogLevel::verbose,
          concat("⏱️ [PERFORMANCE] ", name) + " 完成，耗时: " + elapsed + "ms", __LINE__);
}

}  // namespace pulvane
