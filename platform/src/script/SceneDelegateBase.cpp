#include "platform/script/SceneDelegateBase.h"

#include <cstdio>

#include "platform/Dispatch.h"
#include "platform/script/ScriptRuntimeFactory.h"
#include "platform/ui/Application.h"

namespace platform::script {

namespace {

void logProblem(const char* message) {
  std::fprintf(stderr, "[ScriptRuntime] %s\n", message);
}

}  // namespace

void SceneDelegateBase::sceneWillConnect(const std::shared_ptr<ui::WindowScene>& scene,
                                         const ui::SceneConnectionOptions& options) {
  dispatch::Queue::main().assertCurrent();
  auto provider =
      std::dynamic_pointer_cast<ScriptRuntimeFactoryProvider>(ui::Application::shared().delegate());
  if (!provider) {
    logProblem("the application delegate provides no script runtime factory; no window created");
    return;
  }
  auto window = ui::Window::make(scene);
  provider->setWindow(window);
  if (auto factory = provider->scriptRuntimeFactory()) {
    factory->startScriptRuntime(window, provider->moduleName(), options);
  } else {
    logProblem("the application delegate has no script runtime factory yet; nothing started");
  }
  window->makeKeyAndVisible();
}

}  // namespace platform::script
