/*
 * Wires the application's dependency provider into the runtime and starts runtimes for windows on
 * the main thread. Setting a provider registers its app-delegate subscriber classes and its
 * entitlements. Each start replaces the previous runtime and hands the new one its window to the
 * delegate handlers. It then runs the bundle with a rootTag one higher than the previous start.
 */
#include "platform/script/ScriptRuntimeFactory.h"

#include <cstdio>

#include "platform/Dispatch.h"
#include "platform/Entitlements.h"
#include "platform/script/AppDelegateSubscriber.h"

namespace platform::script {
namespace {

// Unreadable entitlements grant nothing: the application then runs without its groups.
void registerEntitlements(const std::string& json) {
  Error error;
  auto entitlements = Entitlements::fromJson(json, &error);
  if (!entitlements) {
    std::fprintf(stderr, "[ScriptRuntime] ignoring the entitlements: %s\n",
                 error.localizedDescription().c_str());
  }
  // On failure an empty Entitlements replaces any that were current before.
  Entitlements::setCurrent(entitlements.value_or(Entitlements()));
}

}  // namespace

void ScriptRuntimeFactoryDelegate::setDependencyProvider(
    std::shared_ptr<DependencyProvider> provider) {
  dependencyProvider_ = std::move(provider);
  if (dependencyProvider_) {
    AppDelegateSubscriberRegistry::shared().registerClasses(
        dependencyProvider_->appDelegateSubscriberClasses());
    registerEntitlements(dependencyProvider_->entitlements());
  }
}

ScriptRuntimeFactory::ScriptRuntimeFactory(std::shared_ptr<ScriptRuntimeFactoryDelegate> delegate)
    : delegate_(std::move(delegate)) {}

void ScriptRuntimeFactory::setIssueHandler(ScriptRuntime::IssueHandler handler) {
  dispatch::Queue::main().assertCurrent();
  issueHandler_ = std::move(handler);
}

std::shared_ptr<ScriptRuntime> ScriptRuntimeFactory::startScriptRuntime(
    std::shared_ptr<ui::Window> window, std::string moduleName, const ui::SceneConnectionOptions&) {
  dispatch::Queue::main().assertCurrent();
  const auto provider = delegate_ ? delegate_->dependencyProvider() : nullptr;
  // Handlers are created once, on the first start that has a provider; later starts reuse them.
  if (provider && !handlersCreated_) {
    handlersCreated_ = true;
    for (const auto& handlerClass : provider->runtimeDelegateHandlerClasses()) {
      // Classes without a create function, or whose create returns null, are skipped.
      if (auto handler = handlerClass.create ? handlerClass.create() : nullptr) {
        handlers_.push_back(std::move(handler));
      }
    }
  }

  // The previous runtime stops before the next one starts: one JavaScript world at a time.
  runtime_.reset();
  ScriptRuntime::Options options;
  if (provider) options.modules = provider->moduleClasses();
  runtime_ = ScriptRuntime::make(std::move(options));
  window_ = std::move(window);
  // Set before the bundle is posted, so its first issues reach the handler.
  if (issueHandler_) runtime_->setIssueHandler(issueHandler_);
  for (const auto& handler : handlers_) handler->scriptRuntimeWillStart(*runtime_, window_);

  auto sourceURL = delegate_ ? delegate_->sourceURL(*runtime_) : std::nullopt;
  runtime_->runBundle(std::move(sourceURL), std::move(moduleName),
                      Dictionary{{"rootTag", nextRootTag_++}});
  return runtime_;
}

}  // namespace platform::script
