// The application delegate: at launch it creates the script runtime's factory with its delegate
// and dependency provider, and hands the launch to the subscribers; the scene delegate's base
// reaches it for the factory, the window and the entry module name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ScriptRuntimeDelegate.h"
#include "platform/ObjectRuntime.h"
#include "platform/script/AppDelegateBase.h"
#include "platform/script/ScriptRuntimeFactory.h"

namespace tessary::app {

class AppDelegate : public platform::objc::Object,
                    public platform::script::AppDelegateBase,
                    public platform::script::ScriptRuntimeFactoryProvider {
 public:
  // The class's name in the object runtime (module-qualified, as the platform names it).
  static constexpr std::string_view kRuntimeClassName = "Tessary.AppDelegate";

  // All three fields start empty.
  AppDelegate();

  std::shared_ptr<platform::ui::Window> window() const override { return window_; }
  void setWindow(std::shared_ptr<platform::ui::Window> window) override;
  std::shared_ptr<platform::script::ScriptRuntimeFactoryDelegate> scriptRuntimeDelegate() const {
    return scriptRuntimeDelegate_;
  }
  void setScriptRuntimeDelegate(
      std::shared_ptr<platform::script::ScriptRuntimeFactoryDelegate> delegate);
  std::shared_ptr<platform::script::ScriptRuntimeFactory> scriptRuntimeFactory() const override {
    return scriptRuntimeFactory_;
  }
  void setScriptRuntimeFactory(std::shared_ptr<platform::script::ScriptRuntimeFactory> factory);
  // The entry module of the script bundle.
  std::string moduleName() const override { return "main"; }

  // Creates the factory's delegate, the factory and the dependency provider, keeps delegate and
  // factory, and answers what the subscribers answer. No window, no runtime yet.
  bool didFinishLaunching(platform::ui::Application& application,
                          const std::optional<platform::Dictionary>& launchOptions) override;

  static void registerRuntimeClass();

 private:
  std::shared_ptr<platform::ui::Window> window_;
  std::shared_ptr<platform::script::ScriptRuntimeFactoryDelegate> scriptRuntimeDelegate_;
  std::shared_ptr<platform::script::ScriptRuntimeFactory> scriptRuntimeFactory_;
};

}  // namespace tessary::app
