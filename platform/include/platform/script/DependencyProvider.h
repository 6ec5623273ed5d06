// The list from which the host builds the application's script environment: the native-module
// classes, the application-delegate subscriber classes, the runtime-delegate handlers and the
// code-signing entitlements. The application supplies one (a plain list in code).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/script/Module.h"

namespace platform::ui {
class Window;
}

namespace platform::script {

class AppDelegateSubscriber;
class ScriptRuntime;

// Hooks into the runtimes that the factory starts; each has a do-nothing default.
class RuntimeDelegateHandler {
 public:
  virtual ~RuntimeDelegateHandler() = default;
  // On the main thread, after the runtime is made and before its bundle runs in `window`.
  virtual void scriptRuntimeWillStart(ScriptRuntime& runtime,
                                      const std::shared_ptr<ui::Window>& window) {
    (void)runtime, (void)window;
  }
};

// A class the host can instantiate: its class name and a creator.
template <typename Base>
struct HostClass {
  std::string name;
  std::function<std::shared_ptr<Base>()> create;

  template <typename T>
  static HostClass of(std::string className) {
    return {std::move(className), [] { return std::make_shared<T>(); }};
  }
};
using SubscriberClass = HostClass<AppDelegateSubscriber>;
using RuntimeDelegateHandlerClass = HostClass<RuntimeDelegateHandler>;

class DependencyProvider {
 public:
  virtual ~DependencyProvider() = default;

  // Registered in this order; each module under the script name its definition declares.
  virtual std::vector<ModuleClass> moduleClasses() const = 0;
  // Called in this order for every application callback.
  virtual std::vector<SubscriberClass> appDelegateSubscriberClasses() const = 0;
  virtual std::vector<RuntimeDelegateHandlerClass> runtimeDelegateHandlerClasses() const = 0;
  // The code-signing entitlements as JSON text, e.g. {"appGroups":["group.example"]}.
  virtual std::string entitlements() const = 0;
};

// A provider that answers from lists given in code.
class ListDependencyProvider : public DependencyProvider {
 public:
  struct Lists {
    std::vector<ModuleClass> modules;
    std::vector<SubscriberClass> subscribers;
    std::vector<RuntimeDelegateHandlerClass> handlers;
    std::string entitlements = "{}";
  };
  explicit ListDependencyProvider(Lists lists) : lists_(std::move(lists)) {}

  std::vector<ModuleClass> moduleClasses() const override { return lists_.modules; }
  std::vector<SubscriberClass> appDelegateSubscriberClasses() const override {
    return lists_.subscribers;
  }
  std::vector<RuntimeDelegateHandlerClass> runtimeDelegateHandlerClasses() const override {
    return lists_.handlers;
  }
  std::string entitlements() const override { return lists_.entitlements; }

 private:
  Lists lists_;
};

}  // namespace platform::script
