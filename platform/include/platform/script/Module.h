// Native modules: C++ classes that scripts call by name.
//
// A module derives from `Module` and returns its definition, written in this order: the script
// name, the events it may send, the creation hook, the destruction hook, then its functions:
//
//   ModuleDefinition definition() override {
//     return ModuleDefinition("Greeter")
//         .events({"onGreeting"})
//         .onCreate([this] { ... })
//         .onDestroy([this] { ... })
//         .syncFunction("greet", {Argument::string()},
//                       [](const Array& args) -> Value { return "hi " + *args[0].asString(); })
//         .asyncFunction("fetch", {}, [this](const Array&, Promise promise) { ... })
//         .asyncValueFunction("count", {}, [](const Array&) -> Value { return 3; })
//         .runOnMainQueue();
//   }
//
// Scripts reach it as `NativeModules.Greeter` or `requireNativeModule("Greeter")`.
//
// Where things run:
// - synchronous functions and both hooks run on the JavaScript thread; a synchronous function
//   answers the script directly;
// - asynchronous functions return a promise to the script and run on a serial queue of the
//   module's own, or on the main queue when marked with `runOnMainQueue()`;
// - `Promise` and `Module::sendEvent` may be used from any thread.
// The destruction hooks run while the thread that destroys the runtime waits for them. Destroyed
// from the main thread, the runtime keeps serving the main queue meanwhile, so hooks and
// synchronous functions may wait for it (`Queue::main().sync`); destroyed from another thread,
// they must not wait for the destroying thread.
//
// Failures: a body may throw `platform::Error`; the script then sees an Error whose `message` is
// the error's localized description, with `domain` (string) and `code` (integer) properties. A
// synchronous function's error is thrown into the calling script; an asynchronous one's rejects
// the promise. Other C++ exceptions become an Error with the module's script name as domain and
// code 0. `Promise::reject(code, message)` gives an Error whose `code` is the string code.
//
// Arguments are checked before the body runs: the count must lie between the number of required
// arguments and the number declared, and each must match its declared kind, else the script gets
// a TypeError (thrown by synchronous functions, a rejected promise from asynchronous ones).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Error.h"
#include "platform/Value.h"

namespace platform::script {

namespace detail {
class PromiseState;
struct ModuleBinding;
class ModuleHost;
}  // namespace detail

// The declared kind of one argument. An optional argument may be missing, null or undefined (the
// body then sees null).
struct Argument {
  enum class Kind { any, boolean, integer, number, string, dictionary, array };
  Kind kind = Kind::any;
  bool optional = false;

  static Argument any() { return {Kind::any, false}; }
  static Argument boolean() { return {Kind::boolean, false}; }
  // A safe integer: integral and within ±(2^53 - 1), where every script number is exact.
  static Argument integer() { return {Kind::integer, false}; }
  static Argument number() { return {Kind::number, false}; }
  static Argument string() { return {Kind::string, false}; }
  static Argument dictionary() { return {Kind::dictionary, false}; }
  static Argument array() { return {Kind::array, false}; }
  Argument orNull() const { return {kind, true}; }
};

// The script's side of an asynchronous call. Copies share one promise; it settles once, from any
// thread: later calls are ignored, and settling after the runtime is gone does nothing.
class Promise {
 public:
  explicit Promise(std::shared_ptr<detail::PromiseState> state);

  void resolve(Value value = Value()) const;
  // The script sees an Error with `message` and the string `code`.
  void reject(std::string code, std::string message) const;
  // The script sees an Error with the description as `message`, `domain` and the integer `code`.
  void reject(const Error& error) const;
  bool isSettled() const;

 private:
  std::shared_ptr<detail::PromiseState> state_;
};

using SyncBody = std::function<Value(const Array& arguments)>;
using PromiseBody = std::function<void(const Array& arguments, Promise promise)>;
using ValueBody = std::function<Value(const Array& arguments)>;

struct FunctionDefinition {
  enum class Kind {
    synchronous,   // returns its result to the script
    asyncPromise,  // settles the promise it is given, now or later
    asyncValue,    // returns a value that resolves the promise
  };
  std::string name;
  Kind kind = Kind::synchronous;
  std::vector<Argument> arguments;
  bool runsOnMainQueue = false;
  SyncBody syncBody;        // synchronous and asyncValue
  PromiseBody promiseBody;  // asyncPromise
};

class ModuleDefinition {
 public:
  explicit ModuleDefinition(std::string scriptName);

  ModuleDefinition& events(std::vector<std::string> names);
  ModuleDefinition& onCreate(std::function<void()> hook);
  ModuleDefinition& onDestroy(std::function<void()> hook);
  ModuleDefinition& syncFunction(std::string name, std::vector<Argument> arguments, SyncBody body);
  ModuleDefinition& asyncFunction(std::string name, std::vector<Argument> arguments,
                                  PromiseBody body);
  ModuleDefinition& asyncValueFunction(std::string name, std::vector<Argument> arguments,
                                       ValueBody body);
  // Runs the asynchronous function defined last on the main queue. Synchronous functions always
  // run on the JavaScript thread: marking one aborts.
  ModuleDefinition& runOnMainQueue();

  const std::string& scriptName() const { return scriptName_; }
  const std::vector<std::string>& eventNames() const { return events_; }
  const std::function<void()>& creationHook() const { return onCreate_; }
  const std::function<void()>& destructionHook() const { return onDestroy_; }
  const std::vector<FunctionDefinition>& functions() const { return functions_; }

 private:
  std::string scriptName_;
  std::vector<std::string> events_;
  std::function<void()> onCreate_;
  std::function<void()> onDestroy_;
  std::vector<FunctionDefinition> functions_;
};

class Module {
 public:
  Module() = default;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  virtual ~Module();

  // Called once, on the JavaScript thread, when the runtime creates the module.
  virtual ModuleDefinition definition() = 0;

  // Delivers `payload` to every script listener of `eventName` on the JavaScript thread. Any
  // thread. A name the definition does not declare is logged and dropped; so is every event
  // while the module is not part of a running runtime.
  void sendEvent(std::string_view eventName, Dictionary payload) const;

 private:
  friend class detail::ModuleHost;
  void bind(std::shared_ptr<detail::ModuleBinding> binding);

  mutable std::mutex bindingMutex_;
  std::shared_ptr<detail::ModuleBinding> binding_;
};

// A module class the runtime can create: its class name and a creator.
struct ModuleClass {
  std::string name;
  std::function<std::shared_ptr<Module>()> create;

  template <typename T>
  static ModuleClass of(std::string className) {
    return {std::move(className), [] { return std::make_shared<T>(); }};
  }
};

}  // namespace platform::script
