// The unified log: a handle names its subsystem and category, and each entry carries one of the
// five log types. Entries go to syslog with a matching priority; tests install a capturing sink
// in place of syslog to read what was written.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The five entry types, from least to most severe. `defaultType` is the log's "default" type.
enum class LogType { debug, info, defaultType, error, fault };

// "debug", "info", "default", "error" or "fault".
std::string_view logTypeName(LogType type);

struct LogRecord {
  std::string subsystem;
  std::string category;
  LogType type = LogType::defaultType;
  std::string text;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class UnifiedLog {
 public:
  using Sink = std::function<void(const LogRecord&)>;

  UnifiedLog(std::string subsystem, std::string category);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  // Writes one entry, unredacted. Safe from any thread.
  void write(LogType type, std::string_view text) const;

  // Routes every entry of every handle to `sink` instead of syslog; an empty sink restores
  // syslog. Meant for tests.
  static void setSink(Sink sink);

 private:
  std::string subsystem_;
  std::string category_;
};

// The system console log, for lines an application writes without a log handle of its own: the
// text goes to standard error as one line and to the unified log as a default entry with an
// empty subsystem and category. Safe from any thread.
void consoleLog(std::string_view text);

// Captures every entry written while it lives (tests). Only one capture may be active at a time.
class UnifiedLogCapture {
 public:
  UnifiedLogCapture();
  ~UnifiedLogCapture();
  UnifiedLogCapture(const UnifiedLogCapture&) = delete;
  UnifiedLogCapture& operator=(const UnifiedLogCapture&) = delete;

  std::vector<LogRecord> records() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace platform
