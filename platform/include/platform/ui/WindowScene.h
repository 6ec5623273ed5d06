// A window scene: one instance of the application's user interface on a screen, with its
// activation state and its windows. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/Screen.h"

namespace platform::ui {

class Window;
class WindowScene;

enum class SceneActivationState { unattached, foregroundActive, foregroundInactive, background };

// What the system hands over with a connecting scene. Nothing in it is read yet.
struct SceneConnectionOptions {};

class SceneDelegate {
 public:
  virtual ~SceneDelegate() = default;
  virtual void sceneWillConnect(const std::shared_ptr<WindowScene>& scene,
                                const SceneConnectionOptions& options) {
    (void)scene, (void)options;
  }
};

class WindowScene : public std::enable_shared_from_this<WindowScene> {
 public:
  static std::shared_ptr<WindowScene> make(std::shared_ptr<Screen> screen = Screen::main());

  SceneActivationState activationState() const;
  void setActivationState(SceneActivationState state);

  const std::shared_ptr<Screen>& screen() const;
  // The bounds of the scene's coordinate space: the whole screen unless set (a scene in a split
  // screen is narrower).
  Rect bounds() const;
  void setBounds(Rect bounds);

  // The scene's windows that still exist, in the order they were created.
  std::vector<std::shared_ptr<Window>> windows() const;
  std::shared_ptr<SceneDelegate> delegate() const;

  explicit WindowScene(std::shared_ptr<Screen> screen);

 private:
  friend class Window;
  friend class Application;

  std::shared_ptr<Screen> screen_;
  SceneActivationState activationState_ = SceneActivationState::unattached;
  std::optional<Rect> bounds_;
  std::vector<std::weak_ptr<Window>> windows_;
  std::shared_ptr<SceneDelegate> delegate_;
};

}  // namespace platform::ui
