// One JavaScriptCore context with the runtime's host facilities: console, timers on the calling
// thread's run loop, AppRegistry and the tracking of uncaught exceptions and unhandled
// rejections. JavaScript thread only: create, use and destroy it there.
#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "JSUtilities.h"
#include "platform/script/ScriptRuntime.h"

namespace platform {
class Timer;
}

namespace platform::script::detail {

class ScriptEngine {
 public:
  using IssueReporter = std::function<void(const ScriptIssue&)>;

  explicit ScriptEngine(IssueReporter reporter);
  // Cancels the timers and releases the context.
  ~ScriptEngine();
  ScriptEngine(const ScriptEngine&) = delete;
  ScriptEngine& operator=(const ScriptEngine&) = delete;

  JSGlobalContextRef context() const { return context_; }

  // Evaluates without reporting: the exception, if any, is in the result.
  EvaluationResult evaluate(std::string_view source, std::string_view sourceURL);
  // Reads and runs the bundle, then its entry (see ScriptRuntime.h); every problem is reported.
  void runBundle(const std::optional<std::filesystem::path>& sourceURL,
                 const std::string& moduleName, const Dictionary& initialProperties);

  // Calls `function`; an exception is reported as uncaught and the result is then null.
  JSValueRef callReporting(JSObjectRef function, JSObjectRef thisObject, size_t argumentCount,
                           const JSValueRef arguments[]);

  ScriptIssue issueFrom(JSValueRef exception, ScriptIssue::Kind kind) const;
  // Writes the issue to stderr and hands it to the reporter.
  void report(const ScriptIssue& issue) const;

 private:
  struct TimerRecord;

  void installGlobals();
  void installConsole(JSObjectRef global);
  void installTimers(JSObjectRef global);
  JSValueRef schedule(bool repeats, size_t argumentCount, const JSValueRef arguments[],
                      JSValueRef* exception);
  void clear(size_t argumentCount, const JSValueRef arguments[]);
  void fire(std::int64_t id);
  void releaseTimer(TimerRecord& record);

  JSGlobalContextRef context_ = nullptr;
  IssueReporter reporter_;
  ProtectedObject registryLookup_;  // name -> registered provider
  std::map<std::int64_t, std::unique_ptr<TimerRecord>> timers_;
  std::int64_t nextTimerId_ = 1;
};

}  // namespace platform::script::detail
