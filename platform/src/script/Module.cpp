/*
 * Holds the native side of script modules. PromiseState carries an asynchronous result from any
 * thread back to the script thread: it settles at most once and posts the result through the
 * RuntimeCore. If it is destroyed unsettled, it instead posts forget() so the host drops its
 * pending entry. ModuleDefinition is a chained builder of events, hooks and functions, in which
 * runOnMainQueue() changes the function added most recently, so call order matters.
 * Module::sendEvent reads its binding under a mutex, drops undeclared events and posts the rest to
 * the script thread for delivery.
 */
#include "platform/script/Module.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "ModuleHost.h"
#include "RuntimeCore.h"

namespace platform::script {

namespace detail {

PromiseState::~PromiseState() {
  // A settled state has already posted its result, and ModuleHost::settle removes the pending
  // entry, so there is nothing to forget.
  if (settled_.load(std::memory_order_acquire)) return;
  // A lock that fails means the runtime is gone, and with it any pending entry.
  if (auto core = core_.lock()) {
    core->post([id = id_](ScriptContext& context) { context.host.forget(id); });
  }
}

void PromiseState::settle(Settlement settlement) {
  // exchange returns the previous flag, so only the first settlement is posted. For example,
  // resolve followed by reject posts only the resolve. The flag is set even when the core has
  // expired.
  if (settled_.exchange(true, std::memory_order_acq_rel)) return;
  if (auto core = core_.lock()) {
    core->post([id = id_, settlement = std::move(settlement)](ScriptContext& context) {
      context.host.settle(id, settlement);
    });
  }
}

}  // namespace detail

Promise::Promise(std::shared_ptr<detail::PromiseState> state) : state_(std::move(state)) {}

void Promise::resolve(Value value) const {
  state_->settle(std::move(value));
}

void Promise::reject(std::string code, std::string message) const {
  state_->settle(detail::CodeRejection{std::move(code), std::move(message)});
}

void Promise::reject(const Error& error) const {
  state_->settle(error);
}

bool Promise::isSettled() const {
  return state_->isSettled();
}

ModuleDefinition::ModuleDefinition(std::string scriptName) : scriptName_(std::move(scriptName)) {}

ModuleDefinition& ModuleDefinition::events(std::vector<std::string> names) {
  events_ = std::move(names);
  return *this;
}

ModuleDefinition& ModuleDefinition::onCreate(std::function<void()> hook) {
  onCreate_ = std::move(hook);
  return *this;
}

ModuleDefinition& ModuleDefinition::onDestroy(std::function<void()> hook) {
  onDestroy_ = std::move(hook);
  return *this;
}

ModuleDefinition& ModuleDefinition::syncFunction(std::string name, std::vector<Argument> arguments,
                                                 SyncBody body) {
  FunctionDefinition function;
  function.name = std::move(name);
  function.kind = FunctionDefinition::Kind::synchronous;
  function.arguments = std::move(arguments);
  function.syncBody = std::move(body);
  functions_.push_back(std::move(function));
  return *this;
}

ModuleDefinition& ModuleDefinition::asyncFunction(std::string name, std::vector<Argument> arguments,
                                                  PromiseBody body) {
  FunctionDefinition function;
  function.name = std::move(name);
  function.kind = FunctionDefinition::Kind::asyncPromise;
  function.arguments = std::move(arguments);
  function.promiseBody = std::move(body);
  functions_.push_back(std::move(function));
  return *this;
}

ModuleDefinition& ModuleDefinition::asyncValueFunction(std::string name,
                                                       std::vector<Argument> arguments,
                                                       ValueBody body) {
  FunctionDefinition function;
  function.name = std::move(name);
  function.kind = FunctionDefinition::Kind::asyncValue;
  function.arguments = std::move(arguments);
  // Value functions reuse the syncBody slot. The asyncValue kind tells invokeAsync to resolve the
  // promise with the returned value.
  function.syncBody = std::move(body);
  functions_.push_back(std::move(function));
  return *this;
}

ModuleDefinition& ModuleDefinition::runOnMainQueue() {
  // Aborts when no function has been added yet or the last one is synchronous. For example,
  // asyncFunction(...).runOnMainQueue() is accepted, while syncFunction(...).runOnMainQueue()
  // aborts.
  if (functions_.empty() || functions_.back().kind == FunctionDefinition::Kind::synchronous) {
    std::fprintf(stderr,
                 "%s: runOnMainQueue() must follow an asynchronous function; synchronous "
                 "functions run on the JavaScript thread\n",
                 scriptName_.c_str());
    std::abort();
  }
  functions_.back().runsOnMainQueue = true;
  return *this;
}

Module::~Module() = default;

// A null binding detaches the module, and teardown binds null. After that, sendEvent returns
// without posting.
void Module::bind(std::shared_ptr<detail::ModuleBinding> binding) {
  std::lock_guard lock(bindingMutex_);
  binding_ = std::move(binding);
}

void Module::sendEvent(std::string_view eventName, Dictionary payload) const {
  // The binding is copied under the lock so that it stays alive for the rest of this call even if
  // bind() replaces it concurrently.
  std::shared_ptr<detail::ModuleBinding> binding;
  {
    std::lock_guard lock(bindingMutex_);
    binding = binding_;
  }
  if (!binding) return;
  // Events not declared in the definition are logged and dropped, never posted.
  if (std::find(binding->events.begin(), binding->events.end(), eventName) ==
      binding->events.end()) {
    const std::string line = "[ScriptRuntime] " + binding->scriptName + " cannot send \"" +
                             std::string(eventName) + "\": not one of its declared events\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return;
  }
  // An expired core means the runtime is gone and the event is dropped.
  auto core = binding->core.lock();
  if (!core) return;
  // The task carries the module's index, not a pointer. deliver() checks that index against the
  // host's records on the script thread.
  core->post([index = binding->index, name = std::string(eventName), payload = std::move(payload)](
                 detail::ScriptContext& context) { context.host.deliver(index, name, payload); });
}

}  // namespace platform::script
