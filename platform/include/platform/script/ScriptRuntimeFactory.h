// The factory that starts the script runtime in a window, its delegate (which supplies the
// bundle and carries the dependency provider), and the interface through which the scene-delegate
// base reaches the application delegate. Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/script/DependencyProvider.h"
#include "platform/script/ScriptRuntime.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowScene.h"

namespace platform::script {

class ScriptRuntimeFactoryDelegate {
 public:
  virtual ~ScriptRuntimeFactoryDelegate() = default;

  // The bundle the runtime should run; none leaves it with nothing to run (it reports that).
  virtual std::optional<std::filesystem::path> sourceURL(const ScriptRuntime& runtime) = 0;

  std::shared_ptr<DependencyProvider> dependencyProvider() const { return dependencyProvider_; }
  // Also registers the provider's application-delegate subscribers with the shared registry, so
  // that they hear the launch that follows, and makes its entitlements the application's.
  void setDependencyProvider(std::shared_ptr<DependencyProvider> provider);

 private:
  std::shared_ptr<DependencyProvider> dependencyProvider_;
};

class ScriptRuntimeFactory {
 public:
  explicit ScriptRuntimeFactory(std::shared_ptr<ScriptRuntimeFactoryDelegate> delegate);

  const std::shared_ptr<ScriptRuntimeFactoryDelegate>& delegate() const { return delegate_; }

  // Every runtime this factory starts reports its issues here too (set it before starting).
  void setIssueHandler(ScriptRuntime::IssueHandler handler);

  // Makes a runtime with the provider's modules, asks the delegate for the bundle and runs it
  // with `moduleName` as the entry for `window`. A runtime started earlier is stopped first.
  std::shared_ptr<ScriptRuntime> startScriptRuntime(std::shared_ptr<ui::Window> window,
                                                    std::string moduleName,
                                                    const ui::SceneConnectionOptions& options = {});
  std::shared_ptr<ScriptRuntime> runtime() const { return runtime_; }
  std::shared_ptr<ui::Window> window() const { return window_; }

 private:
  std::shared_ptr<ScriptRuntimeFactoryDelegate> delegate_;
  ScriptRuntime::IssueHandler issueHandler_;
  std::vector<std::shared_ptr<RuntimeDelegateHandler>> handlers_;
  bool handlersCreated_ = false;
  std::shared_ptr<ScriptRuntime> runtime_;
  std::shared_ptr<ui::Window> window_;
  std::int64_t nextRootTag_ = 1;
};

// What the scene-delegate base needs from the application delegate.
class ScriptRuntimeFactoryProvider {
 public:
  virtual ~ScriptRuntimeFactoryProvider() = default;
  virtual std::shared_ptr<ui::Window> window() const = 0;
  virtual void setWindow(std::shared_ptr<ui::Window> window) = 0;
  virtual std::shared_ptr<ScriptRuntimeFactory> scriptRuntimeFactory() const = 0;
  // The entry module name of the script bundle.
  virtual std::string moduleName() const = 0;
};

}  // namespace platform::script
