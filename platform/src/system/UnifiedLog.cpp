#include "platform/UnifiedLog.h"

#include <syslog.h>

#include <cstdio>
#include <memory>
#include <string>

namespace platform {
namespace {

std::mutex sinkMutex;
std::shared_ptr<const UnifiedLog::Sink> installedSink;

std::shared_ptr<const UnifiedLog::Sink> currentSink() {
  std::lock_guard lock(sinkMutex);
  return installedSink;
}

int syslogPriority(LogType type) {
  switch (type) {
    case LogType::debug:
      return LOG_DEBUG;
    case LogType::info:
      return LOG_INFO;
    case LogType::defaultType:
      return LOG_NOTICE;
    case LogType::error:
      return LOG_ERR;
    case LogType::fault:
      return LOG_CRIT;
  }
  return LOG_NOTICE;
}

}  // namespace

std::string_view logTypeName(LogType type) {
  switch (type) {
    case LogType::debug:
      return "debug";
    case LogType::info:
      return "info";
    case LogType::defaultType:
      return "default";
    case LogType::error:
      return "error";
    case LogType::fault:
      return "fault";
  }
  return "default";
}

UnifiedLog::UnifiedLog(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void UnifiedLog::write(LogType type, std::string_view text) const {
  // The sink is copied out so that it runs without the lock and may itself be replaced meanwhile.
  if (auto sink = currentSink()) {
    (*sink)(LogRecord{subsystem_, category_, type, std::string(text)});
    return;
  }
  // The process's ident stays as it is (openlog is process-wide); subsystem and category lead the
  // message instead. The text goes through "%.*s" so it is never read as a format.
  syslog(syslogPriority(type), "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
         static_cast<int>(text.size()), text.data());
}

void UnifiedLog::setSink(Sink sink) {
  auto replacement = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(sinkMutex);
  installedSink = std::move(replacement);
}

void consoleLog(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  static const UnifiedLog console("", "");
  console.write(LogType::defaultType, text);
}

UnifiedLogCapture::UnifiedLogCapture() {
  UnifiedLog::setSink([this](const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  });
}

UnifiedLogCapture::~UnifiedLogCapture() {
  UnifiedLog::setSink(nullptr);
}

std::vector<LogRecord> UnifiedLogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void UnifiedLogCapture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace platform
