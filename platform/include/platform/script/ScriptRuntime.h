// The script runtime: a JavaScriptCore context on a JavaScript thread of its own, which runs a
// platform run loop.
//
// Scripts get, beside the language itself:
// - `console.log/info/debug` (stdout) and `console.warn/error` (stderr);
// - `setTimeout`, `clearTimeout`, `setInterval`, `clearInterval` on the platform clock (delays in
//   milliseconds; a test's manual clock drives them); intervals are at least 1 ms;
// - `NativeModules.<Name>` and `requireNativeModule(name)` for the native modules (Module.h),
//   each with `addListener(eventName, listener)` returning a subscription with `remove()`;
// - `AppRegistry.registerComponent(name, provider)`; `global` is `globalThis`.
// Promise jobs run to completion after every entry into the engine (evaluation, timer, event,
// promise settlement), before the JavaScript thread does anything else.
//
// Entry convention: the bundle calls `AppRegistry.registerComponent(name, provider)`. After the
// bundle has run, the runtime calls `provider()` for the entry module name and calls the function
// it returns with the initial properties (by default `{ rootTag: 1 }`).
//
// Failures never end the process: an exception that escapes to the runtime (the bundle, a timer,
// a listener, the entry), an unhandled promise rejection, a missing bundle and a missing
// registration are written to stderr with the script's stack and handed to the issue handler.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"
#include "platform/script/Module.h"

namespace platform::script {

namespace detail {
class RuntimeCore;
}

struct ScriptIssue {
  enum class Kind {
    uncaughtException,
    unhandledRejection,
    bundleNotFound,      // no bundle URL, or the file cannot be read
    entryNotRegistered,  // the bundle did not register the entry module, or its provider is bad
  };
  Kind kind = Kind::uncaughtException;
  // "Error: boom", or a description of what is missing.
  std::string message;
  // The script's stack, one frame per line ("fn@file:line:column"); empty when unknown.
  std::string stack;
};

// What an evaluation ended with: its value, or the exception it threw.
struct EvaluationResult {
  Value value;
  std::optional<ScriptIssue> exception;
};

class ScriptRuntime {
 public:
  struct Options {
    // The runtime's own bundle location, when it already has one; factory delegates may prefer
    // it over their default.
    std::optional<std::filesystem::path> bundleURL;
    std::vector<ModuleClass> modules;
  };
  using IssueHandler = std::function<void(const ScriptIssue&)>;

  // A runtime that has not started: no thread, no context yet.
  static std::shared_ptr<ScriptRuntime> make(Options options);
  // Runs the modules' destruction hooks and stops the JavaScript thread; must not be called on
  // the JavaScript thread.
  ~ScriptRuntime();
  ScriptRuntime(const ScriptRuntime&) = delete;
  ScriptRuntime& operator=(const ScriptRuntime&) = delete;

  const std::optional<std::filesystem::path>& bundleURL() const;

  // Called on the JavaScript thread for every issue, after it has been written to stderr. Any
  // thread; set it before `start` to see everything.
  void setIssueHandler(IssueHandler handler);

  // Starts the JavaScript thread, the context and the modules (creation hooks run there). Does
  // nothing the second time.
  void start();
  // Starts if needed, then on the JavaScript thread reads and runs the bundle and its entry.
  void runBundle(std::optional<std::filesystem::path> sourceURL, std::string moduleName,
                 Dictionary initialProperties = {{"rootTag", 1}});
  // Starts if needed, then evaluates `source` on the JavaScript thread and hands the result to
  // `completion` there. Its exceptions go to the completion, not the issue handler. On a stopped
  // runtime the completion gets an exception at once, on the calling thread.
  void evaluate(std::string source, std::string sourceURL,
                std::function<void(EvaluationResult)> completion);

  // The created module with this script name; null before `start` has run on the JavaScript
  // thread or when there is none. Any thread.
  std::shared_ptr<Module> module(std::string_view scriptName) const;

  // Like the destructor: destruction hooks, then the thread stops. Later calls do nothing.
  void invalidate();

 private:
  explicit ScriptRuntime(Options options);
  std::shared_ptr<detail::RuntimeCore> core_;
};

}  // namespace platform::script
