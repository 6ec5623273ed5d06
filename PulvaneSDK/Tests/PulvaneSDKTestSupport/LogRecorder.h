// Records the SDK's log lines instead of printing them, for as long as the recorder lives, and
// puts the logger's default settings back afterwards. Lines may arrive from any thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "PulvaneSDK/PulvaneLogger.h"

namespace pulvane::testing {

struct LogLine {
  LogLevel level;
  std::string message;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << logLevelName(line.level) << " '" << line.message << "'";
}

class LogRecorder {
 public:
  explicit LogRecorder(LogLevel threshold = LogLevel::debug) {
    PulvaneLogger::setLogLevel(threshold);
    PulvaneLogger::setIsConsoleEnabled(false);
    PulvaneLogger::setLogHandler(
        [this](LogLevel level, const std::string& message, const std::string&) {
          std::lock_guard lock(mutex_);
          lines_.push_back({level, message});
        });
  }
  ~LogRecorder() {
    PulvaneLogger::setLogHandler(nullptr);
    PulvaneLogger::setLogLevel(LogLevel::info);
    PulvaneLogger::setIsConsoleEnabled(true);
  }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<LogLine> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines so far; the recorder starts over.
  std::vector<LogLine> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // The messages logged at `level`, in order.
  std::vector<std::string> messages(LogLevel level) const {
    std::vector<std::string> result;
    for (const auto& line : lines()) {
      if (line.level == level) result.push_back(line.message);
    }
    return result;
  }
  bool logged(LogLevel level, const std::string& message) const {
    const auto all = messages(level);
    return std::find(all.begin(), all.end(), message) != all.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LogLine> lines_;
};

}  // namespace pulvane::testing
