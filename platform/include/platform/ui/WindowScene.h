// A window scene: one instance of the application's user interface on a screen, with its
// activation state and its windows. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Screen.h"

namespace platform::ui {

class Window;
class WindowScene;

enum class SceneActivationState { unattached, foregroundActive, foregroundInactive, background };

// A URL the application is asked to open, with what the system knows of who asked.
struct OpenURLContext {
  std::string url;
  std::optional<std::string> sourceApplication;
};

// Work the user began elsewhere (a web page handed over, a search result) to continue here.
struct UserActivity {
  std::string activityType;
  std::optional<std::string> webpageURL;
  Dictionary userInfo;
};

// A quick action chosen on the application's icon.
struct ShortcutItem {
  std::string type;
  std::string localizedTitle;
  Dictionary userInfo;
};

// What the system hands over with a connecting scene: the reasons the scene was opened.
struct SceneConnectionOptions {
  std::vector<OpenURLContext> urlContexts;
  std::vector<UserActivity> userActivities;
  std::optional<ShortcutItem> shortcutItem;
};

// How much window chrome the system draws around a scene's windows.
enum class WindowingControlStyle { automatic = 0, minimal = 1, unified = 2 };

// The scene's callbacks; each has a do-nothing default (a shortcut is answered "not handled").
class SceneDelegate {
 public:
  virtual ~SceneDelegate() = default;
  virtual void sceneWillConnect(const std::shared_ptr<WindowScene>& scene,
                                const SceneConnectionOptions& options) {
    (void)scene, (void)options;
  }
  virtual WindowingControlStyle preferredWindowingControlStyle(
      const std::shared_ptr<WindowScene>& scene) {
    (void)scene;
    return WindowingControlStyle::automatic;
  }
  // URLs to open while the scene is connected.
  virtual void sceneOpenURLContexts(const std::shared_ptr<WindowScene>& scene,
                                    const std::vector<OpenURLContext>& contexts) {
    (void)scene, (void)contexts;
  }
  virtual void sceneContinueUserActivity(const std::shared_ptr<WindowScene>& scene,
                                         const UserActivity& activity) {
    (void)scene, (void)activity;
  }
  // `completion` gets whether the action was handled; it must be called once.
  virtual void windowScenePerformActionForShortcutItem(const std::shared_ptr<WindowScene>& scene,
                                                       const ShortcutItem& item,
                                                       std::function<void(bool)> completion) {
    (void)scene, (void)item;
    if (completion) completion(false);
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
