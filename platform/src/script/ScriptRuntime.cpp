/*
 * Runs scripts on a dedicated thread behind a ScriptRuntime handle that forwards to a shared
 * RuntimeCore; the core holds the thread, the engine and the module host. start queues setUp
 * (engine, then host, then publishing the module map) before the thread runs. post wraps each task
 * with a ScriptContext over that engine and host. shutdown queues tearDown behind the pending
 * tasks, waits for it and then stops the thread. The state only moves idle to running to stopped,
 * so a stopped runtime never restarts and every later post returns false.
 */
#include "platform/script/ScriptRuntime.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>

#include "ModuleHost.h"
#include "RuntimeCore.h"
#include "ScriptEngine.h"
#include "dispatch/RunLoopState.h"
#include "platform/Dispatch.h"
#include "platform/Thread.h"

namespace platform::script {

namespace detail {

RuntimeCore::RuntimeCore(ScriptRuntime::Options options) : options_(std::move(options)) {}

RuntimeCore::~RuntimeCore() = default;

void RuntimeCore::start() {
  std::lock_guard lock(mutex_);
  // Starting twice does nothing, and a stopped runtime stays stopped because the state never
  // returns to idle.
  if (state_ != State::idle) return;
  state_ = State::running;
  thread_ = std::make_shared<Thread>("com.tessary.javascript");
  // The thread outlives the host it hands over: shutdown keeps it until it has stopped.
  thread_->perform([this, &thread = *thread_] { setUp(thread); });
  // setUp is queued while the lock is held, so any task that post queues comes after it.
  thread_->start();
}

bool RuntimeCore::post(ScriptTask task) {
  std::shared_ptr<Thread> thread;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::running) return false;
    thread = thread_;
  }
  // Outside the lock: a dropped task may release promises, whose destructors post again.
  thread->perform([this, task = std::move(task)] {
    // Engine and host are null once tearDown has run; a task that arrives later is dropped without
    // running.
    if (!engine_ || !host_) return;
    ScriptContext context{*engine_, *host_};
    task(context);
  });
  return true;
}

void RuntimeCore::shutdown() {
  std::shared_ptr<Thread> thread;
  {
    std::lock_guard lock(mutex_);
    const bool wasRunning = state_ == State::running;
    state_ = State::stopped;
    // An idle or already stopped runtime only records the stop, so invalidate followed by the
    // destructor is harmless.
    if (!wasRunning) return;
    thread = std::move(thread_);
  }
  // Waiting on `done` here would block the very thread that must run tearDown.
  if (thread->isCurrent()) {
    std::fputs("[ScriptRuntime] a runtime cannot be stopped from its own JavaScript thread\n",
               stderr);
    std::abort();
  }
  // A module function on the JavaScript thread may be waiting for the main queue
  // (`Queue::main().sync`). Stopped from the main thread, the runtime keeps serving the main
  // run loop until the JavaScript thread is done, or each would wait for the other forever.
  const bool servesMainQueue = dispatch::isMainThread();
  auto finished = std::make_shared<std::promise<void>>();
  const std::future<void> done = finished->get_future();
  // Queued after every task posted so far, so those tasks run before teardown.
  thread->perform([this, finished, servesMainQueue] {
    tearDown();
    finished->set_value();
    if (servesMainQueue) platform::detail::RunLoopAccess::state(RunLoop::main())->wake();
  });
  if (servesMainQueue) {
    const auto& mainLoop = platform::detail::RunLoopAccess::state(RunLoop::main());
    while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Bounded only as a safeguard: the wake above ends the wait as soon as the thread is done.
      mainLoop->waitAndProcess(platform::detail::RunLoopState::Steady::now() +
                               std::chrono::seconds(1));
    }
  }
  // Off the main thread this is a plain blocking wait; on it, the loop above has already seen the
  // result.
  done.wait();
  // The thread is stopped only after tearDown has finished on it.
  thread->stop();
}

void RuntimeCore::setIssueHandler(ScriptRuntime::IssueHandler handler) {
  std::lock_guard lock(mutex_);
  issueHandler_ = std::move(handler);
}

std::shared_ptr<Module> RuntimeCore::module(std::string_view scriptName) const {
  std::lock_guard lock(mutex_);
  auto it = modules_.find(scriptName);
  return it == modules_.end() ? nullptr : it->second;
}

// Runs on the JavaScript thread. The reporter goes through reportIssue, so the issue handler can
// be replaced at any time.
void RuntimeCore::setUp(const Thread& thread) {
  engine_ =
      std::make_unique<ScriptEngine>([this](const ScriptIssue& issue) { reportIssue(issue); });
  host_ = std::make_unique<ModuleHost>(*engine_, weak_from_this(), thread);
  host_->install(options_.modules);
  auto modules = host_->modules();
  std::lock_guard lock(mutex_);
  modules_ = std::move(modules);
}

void RuntimeCore::tearDown() {
  // The host is torn down and released before the engine, because it was built on a reference to
  // that engine.
  if (host_) host_->teardown();
  {
    std::lock_guard lock(mutex_);
    modules_.clear();
  }
  host_.reset();
  engine_.reset();
}

void RuntimeCore::reportIssue(const ScriptIssue& issue) {
  // The handler is copied under the lock and called outside it, so a handler that calls
  // setIssueHandler does not deadlock.
  ScriptRuntime::IssueHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = issueHandler_;
  }
  if (handler) handler(issue);
}

}  // namespace detail

ScriptRuntime::ScriptRuntime(Options options)
    : core_(std::make_shared<detail::RuntimeCore>(std::move(options))) {}

std::shared_ptr<ScriptRuntime> ScriptRuntime::make(Options options) {
  return std::shared_ptr<ScriptRuntime>(new ScriptRuntime(std::move(options)));
}

// Blocks until tearDown has finished on the JavaScript thread.
ScriptRuntime::~ScriptRuntime() {
  core_->shutdown();
}

const std::optional<std::filesystem::path>& ScriptRuntime::bundleURL() const {
  return core_->options().bundleURL;
}

void ScriptRuntime::setIssueHandler(IssueHandler handler) {
  core_->setIssueHandler(std::move(handler));
}

void ScriptRuntime::start() {
  core_->start();
}

void ScriptRuntime::runBundle(std::optional<std::filesystem::path> sourceURL,
                              std::string moduleName, Dictionary initialProperties) {
  // runBundle starts the runtime if needed; after a stop the post is silently refused.
  core_->start();
  core_->post([sourceURL = std::move(sourceURL), moduleName = std::move(moduleName),
               initialProperties = std::move(initialProperties)](detail::ScriptContext& context) {
    context.engine.runBundle(sourceURL, moduleName, initialProperties);
  });
}

void ScriptRuntime::evaluate(std::string source, std::string sourceURL,
                             std::function<void(EvaluationResult)> completion) {
  core_->start();
  const bool queued = core_->post([source = std::move(source), sourceURL = std::move(sourceURL),
                                   completion](detail::ScriptContext& context) {
    completion(context.engine.evaluate(source, sourceURL));
  });
  // A stopped runtime answers at once, on the caller's thread, with an uncaught-exception issue.
  if (!queued) {
    EvaluationResult result;
    result.exception =
        ScriptIssue{ScriptIssue::Kind::uncaughtException, "The script runtime has stopped", {}};
    completion(std::move(result));
  }
}

std::shared_ptr<Module> ScriptRuntime::module(std::string_view scriptName) const {
  return core_->module(scriptName);
}

void ScriptRuntime::invalidate() {
  core_->shutdown();
}

}  // namespace platform::script
