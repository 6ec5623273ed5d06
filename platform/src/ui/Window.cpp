/*
 * Windows are created through the two make functions, which add a weak reference to the
 * application's window list and, for scene windows, to the scene's list. Both lists drop expired
 * entries on each addition. Frame, hidden state and key status are main-thread state, and the key
 * window is held by the application as a weak reference.
 */
#include "platform/ui/Window.h"

#include <algorithm>

#include "platform/Dispatch.h"
#include "platform/ui/Application.h"
#include "platform/ui/WindowScene.h"

namespace platform::ui {

namespace {

void forgetExpired(std::vector<std::weak_ptr<Window>>& windows) {
  // Pruning on each addition keeps the weak lists from filling with windows that have already been
  // destroyed.
  std::erase_if(windows, [](const std::weak_ptr<Window>& weak) { return weak.expired(); });
}

}  // namespace

std::shared_ptr<Window> Window::make(const std::shared_ptr<WindowScene>& scene) {
  dispatch::Queue::main().assertCurrent();
  // A scene window starts on the scene's screen with the scene's bounds as its frame.
  auto window = std::make_shared<Window>(scene, scene->screen(), scene->bounds());
  forgetExpired(scene->windows_);
  scene->windows_.push_back(window);
  auto& application = Application::shared();
  forgetExpired(application.windows_);
  application.windows_.push_back(window);
  return window;
}

std::shared_ptr<Window> Window::make(Rect frame) {
  dispatch::Queue::main().assertCurrent();
  // A window made from a frame alone has no scene and uses the main screen.
  auto window = std::make_shared<Window>(std::weak_ptr<WindowScene>(), Screen::main(), frame);
  auto& application = Application::shared();
  forgetExpired(application.windows_);
  application.windows_.push_back(window);
  return window;
}

Window::Window(std::weak_ptr<WindowScene> scene, std::shared_ptr<Screen> screen, Rect frame)
    : scene_(std::move(scene)), screen_(std::move(screen)), frame_(frame) {}

std::shared_ptr<WindowScene> Window::windowScene() const {
  dispatch::Queue::main().assertCurrent();
  return scene_.lock();
}

std::shared_ptr<Screen> Window::screen() const {
  dispatch::Queue::main().assertCurrent();
  return screen_;
}

Rect Window::frame() const {
  dispatch::Queue::main().assertCurrent();
  return frame_;
}

void Window::setFrame(Rect frame) {
  dispatch::Queue::main().assertCurrent();
  frame_ = frame;
}

Rect Window::bounds() const {
  dispatch::Queue::main().assertCurrent();
  // The bounds are the frame's size at the origin (0, 0).
  return Rect{0, 0, frame_.width, frame_.height};
}

Rect Window::convertToScreen(Rect rect) const {
  dispatch::Queue::main().assertCurrent();
  const Rect own = bounds();
  // Adds the frame origin to the rectangle's position: with a frame at (10, 20), the point (5, 5)
  // becomes (15, 25).
  return Rect{rect.x - own.x + frame_.x, rect.y - own.y + frame_.y, rect.width, rect.height};
}

bool Window::isHidden() const {
  dispatch::Queue::main().assertCurrent();
  return hidden_;
}

void Window::setHidden(bool hidden) {
  dispatch::Queue::main().assertCurrent();
  hidden_ = hidden;
}

bool Window::isKeyWindow() const {
  dispatch::Queue::main().assertCurrent();
  // Compares the application's weak key window with this window; once the key window is destroyed,
  // no window is key.
  return Application::shared().keyWindow_.lock().get() == this;
}

void Window::makeKeyAndVisible() {
  dispatch::Queue::main().assertCurrent();
  hidden_ = false;
  // weak_from_this requires that a shared_ptr owns this window, which both make functions provide.
  Application::shared().keyWindow_ = weak_from_this();
}

}  // namespace platform::ui
