/*
 * Owns one JavaScriptCore global context and fills it with the globals scripts expect: console
 * levels writing to stdout or stderr, timer functions backed by platform Timers, an
 * unhandled-rejection hook, and an AppRegistry whose lookup function is kept protected. runBundle
 * reads a file, evaluates it, asks the registry for the provider registered under the module name,
 * calls that provider for an entry function, and calls the entry with the initial properties
 * converted to JavaScript. Failures become ScriptIssues that report writes to stderr and passes to
 * the reporter given at construction. Timers live in timers_ by numeric id, and only clear, fire
 * and the destructor release them.
 */
#include "ScriptEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "JSUtilities.h"
#include "ValueConversion.h"
#include "platform/RunLoop.h"

// Exported by JavaScriptCore but missing from its public headers: the only hook that reports
// promise rejections nobody handled.
extern "C" void JSGlobalContextSetUnhandledRejectionCallback(JSGlobalContextRef ctx,
                                                             JSObjectRef function,
                                                             JSValueRef* exception);

namespace platform::script::detail {

namespace {

// Registers entry points and hands the host a lookup of them.
constexpr std::string_view kAppRegistrySource = R"JS((function (global) {
  'use strict';
  global.global = global;
  var providers = Object.create(null);
  global.AppRegistry = {
    registerComponent: function (name, provider) {
      if (typeof name !== 'string') {
        throw new TypeError('AppRegistry.registerComponent: the name must be a string');
      }
      if (typeof provider !== 'function') {
        throw new TypeError('AppRegistry.registerComponent: the provider must be a function');
      }
      providers[name] = provider;
      return name;
    }
  };
  return function (name) { return providers[name]; };
})(globalThis))JS";

// Intervals shorter than this would spin the JavaScript thread (and a manual clock forever).
constexpr double kMinimumIntervalSeconds = 0.001;

// Picks a form by type: strings and other primitives go through describe, functions become
// [Function name], objects with a string stack become their description plus the stack, and other
// objects become compact JSON (indent 0), falling back to describe when JSON conversion throws or
// yields nothing.
std::string formatForConsole(JSContextRef ctx, JSValueRef value) {
  if (JSValueIsString(ctx, value)) return describe(ctx, value);
  if (!JSValueIsObject(ctx, value)) return describe(ctx, value);
  auto* object = const_cast<JSObjectRef>(value);
  if (JSObjectIsFunction(ctx, object)) {
    return "[Function " + describe(ctx, property(ctx, object, "name")) + "]";
  }
  JSValueRef stack = property(ctx, object, "stack");
  if (JSValueIsString(ctx, stack)) return describe(ctx, value) + "\n" + describe(ctx, stack);
  JSValueRef exception = nullptr;
  JSStringRef json = JSValueCreateJSONString(ctx, value, 0, &exception);
  // The JSON string is adopted only on success; if an exception came back along with a string, it
  // is released here instead, so neither path leaks it.
  if (json && !exception) return JSString::adopt(json).utf8();
  if (json) JSStringRelease(json);
  return describe(ctx, value);
}

// Joins the text and newline into one buffer for a single write, then flushes, so each console
// line shows at once even on buffered stdout.
void writeLine(std::FILE* stream, const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Reads the whole file in binary so the bundle text arrives byte for byte; on failure it returns
// nullopt and puts the reason in error, telling an open failure from a read failure.
std::optional<std::string> readFile(const std::filesystem::path& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path.string();
    return std::nullopt;
  }
  std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    error = "cannot read " + path.string();
    return std::nullopt;
  }
  return contents;
}

}  // namespace

// Keeps the callback and the extra arguments protected from collection while the timer is pending;
// repeats decides whether fire drops the record after one call.
struct ScriptEngine::TimerRecord {
  std::shared_ptr<Timer> timer;
  ProtectedObject function;
  std::vector<Protected<JSValueRef>> arguments;
  bool repeats = false;
};

// Globals are installed as soon as the context exists, so any script evaluated later already sees
// console, the timers and AppRegistry.
ScriptEngine::ScriptEngine(IssueReporter reporter) : reporter_(std::move(reporter)) {
  context_ = JSGlobalContextCreate(nullptr);
  JSString name("Tessary");
  JSGlobalContextSetName(context_, name.get());
  installGlobals();
}

ScriptEngine::~ScriptEngine() {
  // Timers are invalidated and their script references dropped before the context is released, so
  // no timer fires into a released context and no protected value outlives it.
  for (auto& [id, record] : timers_) releaseTimer(*record);
  timers_.clear();
  registryLookup_.reset();
  JSGlobalContextRelease(context_);
}

void ScriptEngine::installGlobals() {
  JSObjectRef global = JSContextGetGlobalObject(context_);
  installConsole(global);
  installTimers(global);

  // Treats the callback's second argument as the rejection reason; with fewer than two arguments
  // it reports undefined.
  JSObjectRef onRejection = makeFunction(
      context_, "onUnhandledRejection",
      [this](JSContextRef ctx, JSObjectRef, size_t count, const JSValueRef args[], JSValueRef*) {
        report(issueFrom(count > 1 ? args[1] : JSValueMakeUndefined(ctx),
                         ScriptIssue::Kind::unhandledRejection));
        return JSValueMakeUndefined(ctx);
      });
  JSGlobalContextSetUnhandledRejectionCallback(context_, onRejection, nullptr);

  JSString source(kAppRegistrySource);
  JSString url("tessary:app-registry");
  JSValueRef exception = nullptr;
  // The registry script evaluates to its lookup function; if evaluation throws or yields a
  // non-object, registryLookup_ stays empty and runBundle then reports every module name as
  // unregistered.
  JSValueRef lookup = JSEvaluateScript(context_, source.get(), nullptr, url.get(), 1, &exception);
  if (lookup && JSValueIsObject(context_, lookup)) {
    registryLookup_ = ProtectedObject(context_, const_cast<JSObjectRef>(lookup));
  }
}

void ScriptEngine::installConsole(JSObjectRef global) {
  JSObjectRef console = JSObjectMake(context_, nullptr, nullptr);
  struct Level {
    const char* name;
    std::FILE* stream;
    const char* prefix;
  };
  // log, info and debug go to stdout unprefixed, while warn and error go to stderr with a prefix;
  // for example console.warn('a', {b:1}) writes [script] warn: a {"b":1} to stderr. Each function
  // captures its Level by value.
  for (const Level level :
       {Level{"log", stdout, ""}, Level{"info", stdout, ""}, Level{"debug", stdout, ""},
        Level{"warn", stderr, "warn: "}, Level{"error", stderr, "error: "}}) {
    setProperty(context_, console, level.name,
                makeFunction(context_, level.name,
                             [level](JSContextRef ctx, JSObjectRef, size_t count,
                                     const JSValueRef args[], JSValueRef*) {
                               std::string line = std::string("[script] ") + level.prefix;
                               for (size_t i = 0; i < count; ++i) {
                                 if (i > 0) line += ' ';
                                 line += formatForConsole(ctx, args[i]);
                               }
                               writeLine(level.stream, line);
                               return JSValueMakeUndefined(ctx);
                             }),
                kJSPropertyAttributeDontEnum);
  }
  // console and the timer functions are non-enumerable, so they stay out of enumerations of the
  // global object.
  setProperty(context_, global, "console", console, kJSPropertyAttributeDontEnum);
}

void ScriptEngine::installTimers(JSObjectRef global) {
  // setTimeout and setInterval share schedule and differ only in repeats; both clear functions
  // share clear, so either one cancels a timer of either kind by id.
  for (const bool repeats : {false, true}) {
    const char* name = repeats ? "setInterval" : "setTimeout";
    setProperty(context_, global, name,
                makeFunction(context_, name,
                             [this, repeats](JSContextRef, JSObjectRef, size_t count,
                                             const JSValueRef args[], JSValueRef* exception) {
                               return schedule(repeats, count, args, exception);
                             }),
                kJSPropertyAttributeDontEnum);
  }
  for (const char* name : {"clearTimeout", "clearInterval"}) {
    setProperty(context_, global, name,
                makeFunction(context_, name,
                             [this](JSContextRef ctx, JSObjectRef, size_t count,
                                    const JSValueRef args[], JSValueRef*) {
                               clear(count, args);
                               return JSValueMakeUndefined(ctx);
                             }),
                kJSPropertyAttributeDontEnum);
  }
}

JSValueRef ScriptEngine::schedule(bool repeats, size_t argumentCount, const JSValueRef arguments[],
                                  JSValueRef* exception) {
  const char* name = repeats ? "setInterval" : "setTimeout";
  // A first argument that is not a function throws a TypeError in the caller and schedules
  // nothing; string bodies are never evaluated.
  if (argumentCount < 1 || !JSValueIsObject(context_, arguments[0]) ||
      !JSObjectIsFunction(context_, const_cast<JSObjectRef>(arguments[0]))) {
    *exception = makeError(context_, "TypeError",
                           std::string(name) + ": the first argument must be a function");
    return JSValueMakeUndefined(context_);
  }
  // A missing, NaN, infinite or negative delay becomes 0, and a conversion that throws yields NaN
  // and so 0. Milliseconds then become seconds, and intervals are raised to the minimum:
  // setInterval(f, 0) repeats every 0.001 s, while setTimeout(f, 0) is scheduled at 0 s.
  double milliseconds = argumentCount > 1 ? JSValueToNumber(context_, arguments[1], nullptr) : 0;
  if (!std::isfinite(milliseconds) || milliseconds < 0) milliseconds = 0;
  double seconds = milliseconds / 1000.0;
  if (repeats) seconds = std::max(seconds, kMinimumIntervalSeconds);

  auto record = std::make_unique<TimerRecord>();
  record->function = ProtectedObject(context_, const_cast<JSObjectRef>(arguments[0]));
  record->repeats = repeats;
  // Arguments after the delay are kept protected and passed on every call, so setTimeout(f, 10, a,
  // b) calls f(a, b).
  for (size_t i = 2; i < argumentCount; ++i) record->arguments.emplace_back(context_, arguments[i]);
  // Ids only increase, so none is reused, and clear can reject any number at or beyond
  // nextTimerId_ before the lookup.
  const std::int64_t id = nextTimerId_++;
  // The Timer callback captures only the id, not the record, so a timer that was cleared or has
  // finished turns fire into a lookup miss.
  record->timer = Timer::scheduled(seconds, repeats, [this, id](Timer&) { fire(id); });
  timers_.emplace(id, std::move(record));
  return JSValueMakeNumber(context_, static_cast<double>(id));
}

void ScriptEngine::clear(size_t argumentCount, const JSValueRef arguments[]) {
  // Non-numbers, fractions, values below 1 and ids never issued are ignored without error, as is
  // an id already finished or cleared; clearTimeout(2.5) and clearTimeout('3') both do nothing.
  if (argumentCount < 1 || !JSValueIsNumber(context_, arguments[0])) return;
  const double id = JSValueToNumber(context_, arguments[0], nullptr);
  if (!(id >= 1 && id < static_cast<double>(nextTimerId_)) || std::trunc(id) != id) return;
  auto it = timers_.find(static_cast<std::int64_t>(id));
  if (it == timers_.end()) return;
  // The record is moved out and erased before it is released, so timers_ never holds an
  // invalidated entry.
  std::unique_ptr<TimerRecord> record = std::move(it->second);
  timers_.erase(it);
  releaseTimer(*record);
}

void ScriptEngine::fire(std::int64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // The callback may clear its own timer: work from copies. The callee and the arguments stay
  // alive on the engine's stack for the duration of the call.
  JSObjectRef function = it->second->function.get();
  std::vector<JSValueRef> arguments;
  for (const auto& argument : it->second->arguments) arguments.push_back(argument.get());
  std::unique_ptr<TimerRecord> finished;
  // A one-shot timer leaves the map before its call, so clearing its id from its own callback
  // finds nothing; its record is released only after the call returns.
  if (!it->second->repeats) {
    finished = std::move(it->second);
    timers_.erase(it);
  }
  // A throw from the callback is reported as uncaught, and a repeating timer stays in timers_ and
  // keeps firing.
  callReporting(function, nullptr, arguments.size(), arguments.data());
  if (finished) releaseTimer(*finished);
}

void ScriptEngine::releaseTimer(TimerRecord& record) {
  // Invalidating stops further firing; dropping the protected objects lets the collector reclaim
  // the callback and its arguments.
  if (record.timer) record.timer->invalidate();
  record.function.reset();
  record.arguments.clear();
}

// Unlike runBundle, evaluate reports nothing itself: a thrown exception is returned in the outcome
// for the caller to handle.
EvaluationResult ScriptEngine::evaluate(std::string_view source, std::string_view sourceURL) {
  JSString script(source);
  JSString url(sourceURL);
  JSValueRef exception = nullptr;
  JSValueRef result = JSEvaluateScript(context_, script.get(), nullptr, url.get(), 1, &exception);
  EvaluationResult outcome;
  if (exception) {
    outcome.exception = issueFrom(exception, ScriptIssue::Kind::uncaughtException);
    return outcome;
  }
  JSValueRef conversionError = nullptr;
  if (auto value = toValue(context_, result, &conversionError)) outcome.value = std::move(*value);
  return outcome;
}

void ScriptEngine::runBundle(const std::optional<std::filesystem::path>& sourceURL,
                             const std::string& moduleName, const Dictionary& initialProperties) {
  // Each step stops at its first failure: a missing URL or an unreadable file is reported as
  // bundleNotFound, and a throw during evaluation as uncaughtException.
  if (!sourceURL) {
    report({ScriptIssue::Kind::bundleNotFound,
            "No script bundle: the runtime has nothing to run",
            {}});
    return;
  }
  std::string error;
  const auto source = readFile(*sourceURL, error);
  if (!source) {
    report({ScriptIssue::Kind::bundleNotFound, "Cannot load the script bundle: " + error, {}});
    return;
  }
  JSString script(*source);
  JSString url(sourceURL->string());
  JSValueRef exception = nullptr;
  JSEvaluateScript(context_, script.get(), nullptr, url.get(), 1, &exception);
  if (exception) {
    report(issueFrom(exception, ScriptIssue::Kind::uncaughtException));
    return;
  }

  // The lookup runs through callReporting, so a throw inside it is reported and yields null, which
  // then also reports entryNotRegistered.
  JSValueRef name = makeString(context_, moduleName);
  JSValueRef provider =
      registryLookup_ ? callReporting(registryLookup_.get(), nullptr, 1, &name) : nullptr;
  if (!provider || !JSValueIsObject(context_, provider) ||
      !JSObjectIsFunction(context_, const_cast<JSObjectRef>(provider))) {
    report({ScriptIssue::Kind::entryNotRegistered,
            "\"" + moduleName +
                "\" has not been registered: the bundle must call "
                "AppRegistry.registerComponent(\"" +
                moduleName + "\", provider)",
            {}});
    return;
  }
  exception = nullptr;
  // The provider is called directly rather than through callReporting, so its throw is reported
  // once and the run stops before the entry check.
  JSValueRef entry = JSObjectCallAsFunction(context_, const_cast<JSObjectRef>(provider), nullptr, 0,
                                            nullptr, &exception);
  if (exception) {
    report(issueFrom(exception, ScriptIssue::Kind::uncaughtException));
    return;
  }
  if (!entry || !JSValueIsObject(context_, entry) ||
      !JSObjectIsFunction(context_, const_cast<JSObjectRef>(entry))) {
    report({ScriptIssue::Kind::entryNotRegistered,
            "The provider registered for \"" + moduleName + "\" did not return a function",
            {}});
    return;
  }
  // The initial properties reach the entry as its single argument; a throw from the entry is
  // reported by callReporting, and nothing else follows.
  JSValueRef properties = toJS(context_, Value(initialProperties));
  callReporting(const_cast<JSObjectRef>(entry), nullptr, 1, &properties);
}

// Turns a throw into a reported uncaughtException with a null result, and a missing result into
// undefined, so callers always get a non-null JSValueRef.
JSValueRef ScriptEngine::callReporting(JSObjectRef function, JSObjectRef thisObject,
                                       size_t argumentCount, const JSValueRef arguments[]) {
  JSValueRef exception = nullptr;
  JSValueRef result =
      JSObjectCallAsFunction(context_, function, thisObject, argumentCount, arguments, &exception);
  if (exception) {
    report(issueFrom(exception, ScriptIssue::Kind::uncaughtException));
    return JSValueMakeNull(context_);
  }
  return result ? result : JSValueMakeUndefined(context_);
}

// The message is the exception's description; a stack is taken only from an object whose stack
// property is a string, so thrown primitives carry none.
ScriptIssue ScriptEngine::issueFrom(JSValueRef exception, ScriptIssue::Kind kind) const {
  ScriptIssue issue;
  issue.kind = kind;
  issue.message = describe(context_, exception);
  if (JSValueIsObject(context_, exception)) {
    JSValueRef stack = property(context_, const_cast<JSObjectRef>(exception), "stack");
    if (JSValueIsString(context_, stack)) issue.stack = describe(context_, stack);
  }
  return issue;
}

// Writes one stderr line, prefixed for the two script-raised kinds and followed by any stack,
// before calling the reporter, so issues are logged even when no reporter is set; an uncaught
// exception starts with [ScriptRuntime] Uncaught followed by its message.
void ScriptEngine::report(const ScriptIssue& issue) const {
  std::string line = "[ScriptRuntime] ";
  switch (issue.kind) {
    case ScriptIssue::Kind::uncaughtException:
      line += "Uncaught ";
      break;
    case ScriptIssue::Kind::unhandledRejection:
      line += "Unhandled promise rejection: ";
      break;
    case ScriptIssue::Kind::bundleNotFound:
    case ScriptIssue::Kind::entryNotRegistered:
      break;
  }
  line += issue.message;
  if (!issue.stack.empty()) line += "\n" + issue.stack;
  writeLine(stderr, line);
  if (reporter_) reporter_(issue);
}

}  // namespace platform::script::detail
