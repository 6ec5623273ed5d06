// A window: in a window scene, or on its own on the main screen. Windows start hidden;
// `makeKeyAndVisible` shows one and makes it the application's key window. Main thread only.
#pragma once

#include <memory>

#include "platform/ui/Geometry.h"
#include "platform/ui/Screen.h"

namespace platform::ui {

class WindowScene;

class Window : public std::enable_shared_from_this<Window> {
 public:
  // A window covering the scene's bounds.
  static std::shared_ptr<Window> make(const std::shared_ptr<WindowScene>& scene);
  // A window of no scene, on the main screen.
  static std::shared_ptr<Window> make(Rect frame);

  std::shared_ptr<WindowScene> windowScene() const;
  std::shared_ptr<Screen> screen() const;
  // In the coordinates of the screen.
  Rect frame() const;
  void setFrame(Rect frame);
  // The window's own coordinate space: its frame's size at the origin.
  Rect bounds() const;
  // `rect`, given in the window's coordinate space, in the coordinate space of its screen.
  Rect convertToScreen(Rect rect) const;

  bool isHidden() const;
  void setHidden(bool hidden);
  bool isKeyWindow() const;
  void makeKeyAndVisible();

  Window(std::weak_ptr<WindowScene> scene, std::shared_ptr<Screen> screen, Rect frame);

 private:
  std::weak_ptr<WindowScene> scene_;
  std::shared_ptr<Screen> screen_;
  Rect frame_;
  bool hidden_ = true;
};

}  // namespace platform::ui
