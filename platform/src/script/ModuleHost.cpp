/*
 * Exposes native modules to scripts and runs every script-facing operation on the runtime's script
 * thread. install() builds one record per module: a script object whose functions convert and
 * check arguments before calling the native body, and which is published through NativeModules and
 * requireNativeModule. Synchronous functions return or throw directly. Asynchronous ones return a
 * promise whose resolve and reject functions wait in pending_ under a numeric id until a posted
 * settle() or forget() removes them. Listeners are kept per record and per event name and are
 * called by deliver(). teardown() runs the destruction hooks in reverse order, then detaches
 * modules and drops all script references.
 */
#include "ModuleHost.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>

#include "JSUtilities.h"
#include "ScriptEngine.h"
#include "ValueConversion.h"
#include "platform/Thread.h"

namespace platform::script::detail {

namespace {

void logHostProblem(const std::string& message) {
  // Flushed straight away so the line is not lost in a buffer if the process then stops.
  const std::string line = "[ScriptRuntime] " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

const char* kindName(Argument::Kind kind) {
  switch (kind) {
    case Argument::Kind::any:
      return "any value";
    case Argument::Kind::boolean:
      return "a boolean";
    case Argument::Kind::integer:
      return "an integer";
    case Argument::Kind::number:
      return "a number";
    case Argument::Kind::string:
      return "a string";
    case Argument::Kind::dictionary:
      return "an object";
    case Argument::Kind::array:
      return "an array";
  }
  return "a value";
}

bool matches(const Argument& argument, const Value& value) {
  // An optional argument accepts null whatever its kind.
  if (argument.optional && value.isNull()) return true;
  switch (argument.kind) {
    case Argument::Kind::any:
      return true;
    case Argument::Kind::boolean:
      return value.isBool();
    case Argument::Kind::integer: {
      // Only safe integers: from 2^53 on, a script's number no longer names one integer.
      constexpr std::int64_t kMaxSafeInteger = (std::int64_t{1} << 53) - 1;
      const std::int64_t* integer = value.asInt64();
      return integer && *integer >= -kMaxSafeInteger && *integer <= kMaxSafeInteger;
    }
    case Argument::Kind::number:
      return value.isNumber();
    case Argument::Kind::string:
      return value.isString();
    case Argument::Kind::dictionary:
      return value.isDictionary();
    case Argument::Kind::array:
      return value.isArray();
  }
  return false;
}

std::string countText(std::size_t count) {
  // For example, 1 gives "1 argument" and 2 gives "2 arguments".
  return std::to_string(count) + (count == 1 ? " argument" : " arguments");
}

// The error a script is given for the native exception being handled; call it inside a catch
// block. A platform error stays as it is; anything else gets the module's name as its domain.
Error caughtNativeError(const std::string& domain) {
  try {
    // Rethrows the exception being handled so it can be classified. Calling this outside a catch
    // block has no exception to rethrow and terminates the process.
    throw;
  } catch (const Error& error) {
    return error;
  } catch (const std::exception& error) {
    return Error::withDescription(domain, 0, error.what());
  } catch (...) {
    return Error::withDescription(domain, 0, "unknown native error");
  }
}

}  // namespace

ModuleHost::ModuleHost(ScriptEngine& engine, std::weak_ptr<RuntimeCore> core, const Thread& thread)
    : engine_(engine), context_(engine.context()), thread_(thread), core_(std::move(core)) {}

ModuleHost::~ModuleHost() {
  teardown();
}

// A module is skipped with a log line if its factory throws or returns null, or if its script name
// is empty or already taken. Creation hooks run only after every module is bound and published, in
// registration order, and a throwing hook is logged without stopping the others.
void ModuleHost::install(const std::vector<ModuleClass>& classes) {
  thread_.assertCurrent();
  JSObjectRef nativeModules = JSObjectMake(context_, nullptr, nullptr);
  for (const ModuleClass& moduleClass : classes) {
    std::shared_ptr<Module> instance;
    std::shared_ptr<const ModuleDefinition> definition;
    try {
      instance = moduleClass.create ? moduleClass.create() : nullptr;
      if (instance) definition = std::make_shared<const ModuleDefinition>(instance->definition());
    } catch (...) {
      logHostProblem("module class " + moduleClass.name + " failed to load: " +
                     caughtNativeError(moduleClass.name).localizedDescription());
      continue;
    }
    if (!instance || !definition) {
      logHostProblem("module class " + moduleClass.name + " created no module; skipped");
      continue;
    }
    const std::string& name = definition->scriptName();
    if (name.empty() || indexByName_.contains(name)) {
      logHostProblem("module class " + moduleClass.name + ": script name \"" + name +
                     "\" is empty or already taken; skipped");
      continue;
    }
    // The index is the record's position in records_. Bindings and deliver() use it to find the
    // record.
    const std::size_t index = records_.size();
    // Each Record sits behind a unique_ptr, so its address stays fixed while records_ grows. The
    // function lambdas capture it by reference.
    records_.push_back(std::make_unique<Record>(
        Record{instance,
               definition,
               dispatch::Queue::serial("com.tessary.script.module." + name),
               {},
               {}}));
    indexByName_.emplace(name, index);
    instance->bind(std::make_shared<ModuleBinding>(
        ModuleBinding{core_, name, definition->eventNames(), index}));
    Record& record = *records_.back();
    // Protected so the collector keeps the module object alive while the host holds it.
    // requireModule returns this same object.
    record.object = ProtectedObject(context_, makeModuleObject(record));
    setProperty(context_, nativeModules, name.c_str(), record.object.get());
  }

  JSObjectRef global = JSContextGetGlobalObject(context_);
  // Non-enumerable, like requireNativeModule below, so neither shows up when the global object is
  // enumerated.
  setProperty(context_, global, "NativeModules", nativeModules, kJSPropertyAttributeDontEnum);
  setProperty(
      context_, global, "requireNativeModule",
      makeFunction(context_, "requireNativeModule",
                   [this](JSContextRef, JSObjectRef, std::size_t count, const JSValueRef args[],
                          JSValueRef* exception) { return requireModule(count, args, exception); }),
      kJSPropertyAttributeDontEnum);

  for (const auto& record : records_) {
    const auto& hook = record->definition->creationHook();
    if (!hook) continue;
    // A throwing hook is logged, and the remaining hooks still run.
    try {
      hook();
    } catch (...) {
      const auto& name = record->definition->scriptName();
      logHostProblem(name +
                     " creation hook failed: " + caughtNativeError(name).localizedDescription());
    }
  }
}

void ModuleHost::teardown() {
  thread_.assertCurrent();
  // tornDown_ makes a second call, such as the one from the destructor, do nothing.
  if (tornDown_) return;
  tornDown_ = true;
  // Destruction hooks run in the reverse of registration order.
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
    const auto& hook = (*it)->definition->destructionHook();
    if (!hook) continue;
    try {
      hook();
    } catch (...) {
      const auto& name = (*it)->definition->scriptName();
      logHostProblem(name +
                     " destruction hook failed: " + caughtNativeError(name).localizedDescription());
    }
  }
  for (auto& record : records_) {
    // Unbinding first makes later sendEvent calls from native code return without posting.
    record->instance->bind(nullptr);
    // A subscription's remove() may outlive the host in the script: it finds the listener gone.
    for (auto& [name, listeners] : record->listeners) {
      for (auto& listener : listeners) {
        listener->active = false;
        listener->function.reset();
      }
    }
    record->listeners.clear();
    record->object.reset();
  }
  // Dropping the pending promises unprotects their resolve and reject functions. A later settle()
  // or forget() finds no entry and returns.
  pending_.clear();
  records_.clear();
  indexByName_.clear();
}

std::map<std::string, std::shared_ptr<Module>, std::less<>> ModuleHost::modules() const {
  thread_.assertCurrent();
  std::map<std::string, std::shared_ptr<Module>, std::less<>> result;
  for (const auto& record : records_) {
    result.emplace(record->definition->scriptName(), record->instance);
  }
  return result;
}

JSObjectRef ModuleHost::makeModuleObject(Record& record) {
  // Declared functions are enumerable properties. addListener is added non-enumerable, so
  // enumerating the module shows only the declared functions.
  JSObjectRef object = JSObjectMake(context_, nullptr, nullptr);
  const auto& functions = record.definition->functions();
  for (std::size_t i = 0; i < functions.size(); ++i) {
    setProperty(context_, object, functions[i].name.c_str(),
                makeFunction(context_, functions[i].name.c_str(),
                             [this, &record, i](JSContextRef, JSObjectRef, std::size_t count,
                                                const JSValueRef args[], JSValueRef* exception) {
                               return invoke(record, i, count, args, exception);
                             }));
  }
  setProperty(context_, object, "addListener",
              makeFunction(context_, "addListener",
                           [this, &record](JSContextRef, JSObjectRef, std::size_t count,
                                           const JSValueRef args[], JSValueRef* exception) {
                             return addListener(record, count, args, exception);
                           }),
              kJSPropertyAttributeDontEnum);
  return object;
}

JSValueRef ModuleHost::invoke(Record& record, std::size_t functionIndex, std::size_t argumentCount,
                              const JSValueRef arguments[], JSValueRef* exception) {
  thread_.assertCurrent();
  const FunctionDefinition& function = record.definition->functions()[functionIndex];
  // Only messages need the qualified name; calls that pass do not pay for it.
  const auto qualified = [&] {
    return record.definition->scriptName() + "." + function.name + "()";
  };

  // Check and convert the arguments; a problem becomes a TypeError (or the conversion's error).
  JSValueRef argumentError = nullptr;
  Array values;
  const auto& declared = function.arguments;
  values.reserve(declared.size());
  // required is one past the last non-optional argument. For example, for (string, integer?,
  // boolean, any?) the last required argument is at index 2, so required is 3 and either 3 or 4
  // arguments are accepted.
  const std::size_t required =
      static_cast<std::size_t>(std::find_if(declared.rbegin(), declared.rend(),
                                            [](const Argument& a) { return !a.optional; })
                                   .base() -
                               declared.begin());
  if (argumentCount < required || argumentCount > declared.size()) {
    // For example, "expects 1 argument, got 2" when all arguments are required, otherwise "expects
    // 3 to 4 arguments, got 1".
    const std::string expected =
        required == declared.size()
            ? countText(declared.size())
            : std::to_string(required) + " to " + std::to_string(declared.size()) + " arguments";
    argumentError =
        makeError(context_, "TypeError",
                  qualified() + " expects " + expected + ", got " + std::to_string(argumentCount));
  }
  for (std::size_t i = 0; !argumentError && i < declared.size(); ++i) {
    // Missing trailing optional arguments are filled with a default Value, so the body always
    // receives one value per declared argument.
    if (i >= argumentCount) {
      values.emplace_back();
      continue;
    }
    JSValueRef conversionError = nullptr;
    auto value = toValue(context_, arguments[i], &conversionError);
    // When conversion fails, toValue returns nothing and its error is passed on in place of a
    // TypeError.
    if (!value) {
      argumentError = conversionError;
      break;
    }
    if (!matches(declared[i], *value)) {
      argumentError =
          makeError(context_, "TypeError",
                    qualified() + ": argument " + std::to_string(i + 1) + " must be " +
                        kindName(declared[i].kind) + (declared[i].optional ? " or null" : "") +
                        ", got " + jsTypeName(context_, arguments[i]));
      break;
    }
    values.push_back(std::move(*value));
  }

  // Asynchronous functions receive any argument error too: they report it as a rejected promise
  // instead of throwing.
  if (function.kind != FunctionDefinition::Kind::synchronous) {
    return invokeAsync(record, functionIndex, std::move(values), argumentError, exception);
  }
  if (argumentError) {
    *exception = argumentError;
    return JSValueMakeUndefined(context_);
  }
  try {
    // A native exception from the body becomes a script Error carrying the domain and code.
    return toJS(context_, function.syncBody(values));
  } catch (...) {
    *exception = errorObject(caughtNativeError(record.definition->scriptName()));
  }
  return JSValueMakeUndefined(context_);
}

JSValueRef ModuleHost::invokeAsync(Record& record, std::size_t functionIndex, Array arguments,
                                   JSValueRef argumentError, JSValueRef* exception) {
  JSObjectRef resolve = nullptr;
  JSObjectRef reject = nullptr;
  JSObjectRef promise = JSObjectMakeDeferredPromise(context_, &resolve, &reject, exception);
  // When the promise cannot be created, the exception is already set and undefined is returned.
  if (!promise) return JSValueMakeUndefined(context_);
  if (argumentError) {
    // The promise is rejected at once, with no pending entry and no queued work.
    JSObjectCallAsFunction(context_, reject, nullptr, 1, &argumentError, nullptr);
    return promise;
  }
  auto core = core_.lock();
  // With the runtime gone, no entry is recorded and the returned promise stays pending.
  if (!core) return promise;

  // Ids grow per host. The entry keeps resolve and reject protected until settle() or forget()
  // removes it.
  const std::uint64_t id = nextPromiseId_++;
  pending_.emplace(
      id, PendingPromise{ProtectedObject(context_, resolve), ProtectedObject(context_, reject)});

  const FunctionDefinition& function = record.definition->functions()[functionIndex];
  // The main queue is used only when runOnMainQueue() was set. Otherwise the work goes to the
  // module's own queue.
  const dispatch::Queue queue = function.runsOnMainQueue ? dispatch::Queue::main() : record.queue;
  // The block keeps the module and its definition alive even if the runtime goes away first.
  queue.async([module = record.instance, definition = record.definition, functionIndex,
               arguments = std::move(arguments),
               handle = Promise(std::make_shared<PromiseState>(core_, id))] {
    const FunctionDefinition& body = definition->functions()[functionIndex];
    try {
      if (body.kind == FunctionDefinition::Kind::asyncPromise) {
        // A promise body settles through the handle. If it drops the handle unsettled, the
        // PromiseState destructor posts forget().
        body.promiseBody(arguments, handle);
      } else {
        handle.resolve(body.syncBody(arguments));
      }
    } catch (...) {
      // The first settlement wins, so a rejection after the body has already settled the handle is
      // ignored.
      handle.reject(caughtNativeError(definition->scriptName()));
    }
  });
  return promise;
}

void ModuleHost::settle(std::uint64_t promiseId, const Settlement& settlement) {
  thread_.assertCurrent();
  auto it = pending_.find(promiseId);
  // An unknown id, whether already settled, forgotten or cleared by teardown, is ignored.
  if (it == pending_.end()) return;
  // Kept protected until the call below has returned.
  const PendingPromise promise = std::move(it->second);
  pending_.erase(it);

  JSObjectRef target = promise.resolve.get();
  JSValueRef value = nullptr;
  if (const auto* result = std::get_if<Value>(&settlement)) {
    value = toJS(context_, *result);
  } else if (const auto* rejection = std::get_if<CodeRejection>(&settlement)) {
    // A code rejection becomes an Error whose code property is the string code, unlike
    // errorObject, which gives a numeric code.
    JSObjectRef error = makeError(context_, "Error", rejection->message);
    setProperty(context_, error, "code", makeString(context_, rejection->code));
    value = error;
    target = promise.reject.get();
  } else {
    value = errorObject(std::get<Error>(settlement));
    target = promise.reject.get();
  }
  // Any exception thrown by resolve or reject is discarded.
  JSObjectCallAsFunction(context_, target, nullptr, 1, &value, nullptr);
}

void ModuleHost::forget(std::uint64_t promiseId) {
  thread_.assertCurrent();
  pending_.erase(promiseId);
}

JSObjectRef ModuleHost::errorObject(const Error& error) const {
  JSObjectRef object = makeError(context_, "Error", error.localizedDescription());
  setProperty(context_, object, "domain", makeString(context_, error.domain()));
  setProperty(context_, object, "code",
              JSValueMakeNumber(context_, static_cast<double>(error.code())));
  return object;
}

JSValueRef ModuleHost::addListener(Record& record, std::size_t argumentCount,
                                   const JSValueRef arguments[], JSValueRef* exception) {
  thread_.assertCurrent();
  const std::string& moduleName = record.definition->scriptName();
  // Needs a string event name and a callable object. Extra arguments are ignored.
  if (argumentCount < 2 || !JSValueIsString(context_, arguments[0]) ||
      !JSValueIsObject(context_, arguments[1]) ||
      !JSObjectIsFunction(context_, const_cast<JSObjectRef>(arguments[1]))) {
    *exception = makeError(context_, "TypeError",
                           moduleName + ".addListener() expects an event name and a function");
    return JSValueMakeUndefined(context_);
  }
  const std::string eventName = describe(context_, arguments[0]);
  const auto& declared = record.definition->eventNames();
  if (std::find(declared.begin(), declared.end(), eventName) == declared.end()) {
    std::string known;
    for (const auto& name : declared) known += (known.empty() ? "" : ", ") + name;
    *exception = makeError(context_, "TypeError",
                           moduleName + " has no event \"" + eventName +
                               "\" (events: " + (known.empty() ? "none" : known) + ")");
    return JSValueMakeUndefined(context_);
  }
  auto listener = std::make_shared<Listener>();
  listener->function = ProtectedObject(context_, const_cast<JSObjectRef>(arguments[1]));
  // Listeners are kept in registration order. Adding the same function twice adds it twice, and it
  // is then called twice per event.
  record.listeners[eventName].push_back(listener);

  JSObjectRef subscription = JSObjectMake(context_, nullptr, nullptr);
  setProperty(context_, subscription, "remove",
              makeFunction(
                  context_, "remove",
                  [this, &record, eventName, weak = std::weak_ptr<Listener>(listener)](
                      JSContextRef ctx, JSObjectRef, std::size_t, const JSValueRef[], JSValueRef*) {
                    if (auto alive = weak.lock()) removeListener(record, eventName, alive);
                    return JSValueMakeUndefined(ctx);
                  }));
  return subscription;
}

void ModuleHost::removeListener(Record& record, const std::string& eventName,
                                const std::shared_ptr<Listener>& listener) {
  thread_.assertCurrent();
  // A second remove() for the same listener finds it inactive and returns.
  if (!listener->active) return;
  listener->active = false;
  listener->function.reset();
  auto& listeners = record.listeners[eventName];
  std::erase(listeners, listener);
}

void ModuleHost::deliver(std::size_t moduleIndex, const std::string& eventName,
                         const Dictionary& payload) {
  thread_.assertCurrent();
  // After teardown records_ is empty, so events still queued for delivery are dropped here.
  if (moduleIndex >= records_.size()) return;
  Record& record = *records_[moduleIndex];
  auto it = record.listeners.find(eventName);
  if (it == record.listeners.end() || it->second.empty()) return;
  // Listeners may add or remove listeners while the event is delivered: walk a snapshot and skip
  // the removed ones.
  const std::vector<std::shared_ptr<Listener>> snapshot = it->second;
  // The payload is converted once, and every listener receives the same script value.
  JSValueRef value = toJS(context_, Value(payload));
  for (const auto& listener : snapshot) {
    // Listeners removed during this delivery are inactive and are skipped.
    if (listener->active) engine_.callReporting(listener->function.get(), nullptr, 1, &value);
  }
}

JSValueRef ModuleHost::requireModule(std::size_t argumentCount, const JSValueRef arguments[],
                                     JSValueRef* exception) {
  thread_.assertCurrent();
  // A missing or non-string name becomes the empty string, which install() never registers, so it
  // reports not found.
  const std::string name = argumentCount > 0 && JSValueIsString(context_, arguments[0])
                               ? describe(context_, arguments[0])
                               : std::string();
  auto it = indexByName_.find(name);
  if (it == indexByName_.end()) {
    *exception = makeError(context_, "Error", "Cannot find native module '" + name + "'");
    return JSValueMakeUndefined(context_);
  }
  return records_[it->second]->object.get();
}

}  // namespace platform::script::detail
