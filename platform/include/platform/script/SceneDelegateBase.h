// The base class of the scene delegate: when a window scene connects it creates the window,
// stores it in the application delegate (which must implement ScriptRuntimeFactoryProvider),
// starts the script runtime in it with the application delegate's factory and entry module name,
// and shows the window. Problems are logged and leave the scene without a runtime.
#pragma once

#include "platform/ui/WindowScene.h"

namespace platform::script {

class SceneDelegateBase : public ui::SceneDelegate {
 public:
  void sceneWillConnect(const std::shared_ptr<ui::WindowScene>& scene,
                        const ui::SceneConnectionOptions& options) override;
};

}  // namespace platform::script
