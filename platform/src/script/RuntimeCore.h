// The shared state behind a ScriptRuntime. Promises and modules refer to it weakly and reach the
// JavaScript thread only through `post`, which does nothing once the runtime has stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/Error.h"
#include "platform/script/ScriptRuntime.h"

namespace platform {
class Thread;
}

namespace platform::script::detail {

class ScriptEngine;
class ModuleHost;

// What a task on the JavaScript thread works with.
struct ScriptContext {
  ScriptEngine& engine;
  ModuleHost& host;
};
using ScriptTask = std::function<void(ScriptContext&)>;

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(ScriptRuntime::Options options);
  ~RuntimeCore();

  const ScriptRuntime::Options& options() const { return options_; }

  void start();
  // Queues `task` for the JavaScript thread; false (and the task dropped) unless running.
  bool post(ScriptTask task);
  // Destruction hooks, context release and thread stop; waits for them, serving the main run
  // loop meanwhile when called on the main thread. Idempotent.
  void shutdown();

  void setIssueHandler(ScriptRuntime::IssueHandler handler);
  std::shared_ptr<Module> module(std::string_view scriptName) const;

 private:
  enum class State { idle, running, stopped };

  void setUp(const Thread& thread);
  void tearDown();
  void reportIssue(const ScriptIssue& issue);

  const ScriptRuntime::Options options_;

  mutable std::mutex mutex_;
  State state_ = State::idle;
  std::shared_ptr<Thread> thread_;
  ScriptRuntime::IssueHandler issueHandler_;
  std::map<std::string, std::shared_ptr<Module>, std::less<>> modules_;

  // JavaScript thread only.
  std::unique_ptr<ScriptEngine> engine_;
  std::unique_ptr<ModuleHost> host_;
};

// How a promise ends.
struct CodeRejection {
  std::string code;
  std::string message;
};
using Settlement = std::variant<Value, CodeRejection, Error>;

class PromiseState {
 public:
  PromiseState(std::weak_ptr<RuntimeCore> core, std::uint64_t id)
      : core_(std::move(core)), id_(id) {}
  // A promise dropped unsettled lets the host forget it.
  ~PromiseState();
  PromiseState(const PromiseState&) = delete;
  PromiseState& operator=(const PromiseState&) = delete;

  void settle(Settlement settlement);
  bool isSettled() const { return settled_.load(std::memory_order_acquire); }

 private:
  std::weak_ptr<RuntimeCore> core_;
  const std::uint64_t id_;
  std::atomic<bool> settled_{false};
};

struct ModuleBinding {
  std::weak_ptr<RuntimeCore> core;
  std::string scriptName;
  std::vector<std::string> events;
  std::size_t index = 0;
};

}  // namespace platform::script::detail
