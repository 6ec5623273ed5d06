// The base class of the scene delegate: when a window scene connects it creates the window,
// stores it in the application delegate (which must implement ScriptRuntimeFactoryProvider),
// starts the script runtime in it with the application delegate's factory and entry module name,
// and shows the window; then it hands what the connection carries (URLs to open, user activities,
// a shortcut item) to the application delegate, as it does with those that arrive later.
// Problems are logged and leave the scene without a runtime.
#pragma once

#include "platform/ui/WindowScene.h"

namespace platform::script {

class SceneDelegateBase : public ui::SceneDelegate {
 public:
  void sceneWillConnect(const std::shared_ptr<ui::WindowScene>& scene,
                        const ui::SceneConnectionOptions& options) override;
  void sceneOpenURLContexts(const std::shared_ptr<ui::WindowScene>& scene,
                            const std::vector<ui::OpenURLContext>& contexts) override;
  void sceneContinueUserActivity(const std::shared_ptr<ui::WindowScene>& scene,
                                 const ui::UserActivity& activity) override;
  void windowScenePerformActionForShortcutItem(const std::shared_ptr<ui::WindowScene>& scene,
                                               const ui::ShortcutItem& item,
                                               std::function<void(bool)> completion) override;
};

}  // namespace platform::script
