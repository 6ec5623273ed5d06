/*
 * Keeps the state of one scene on a screen: its activation state, an optional bounds override, a
 * delegate and a list of windows held by weak reference. Each accessor and setter first asserts
 * that it runs on the main queue. The plain fields therefore have no lock, and any code that
 * touches them must run as main-queue work.
 */
#include "platform/ui/WindowScene.h"

#include "platform/Dispatch.h"
#include "platform/ui/Window.h"

namespace platform::ui {

std::shared_ptr<WindowScene> WindowScene::make(std::shared_ptr<Screen> screen) {
  dispatch::Queue::main().assertCurrent();
  return std::make_shared<WindowScene>(std::move(screen));
}

WindowScene::WindowScene(std::shared_ptr<Screen> screen) : screen_(std::move(screen)) {}

SceneActivationState WindowScene::activationState() const {
  dispatch::Queue::main().assertCurrent();
  return activationState_;
}

void WindowScene::setActivationState(SceneActivationState state) {
  dispatch::Queue::main().assertCurrent();
  activationState_ = state;
}

const std::shared_ptr<Screen>& WindowScene::screen() const {
  dispatch::Queue::main().assertCurrent();
  return screen_;
}

Rect WindowScene::bounds() const {
  dispatch::Queue::main().assertCurrent();
  // Until setBounds is called, the scene reports the screen's bounds as they are at each call.
  // Once a rect has been stored, it wins and later changes to the screen no longer show.
  return bounds_ ? *bounds_ : screen_->bounds();
}

void WindowScene::setBounds(Rect bounds) {
  dispatch::Queue::main().assertCurrent();
  bounds_ = bounds;
}

std::vector<std::shared_ptr<Window>> WindowScene::windows() const {
  dispatch::Queue::main().assertCurrent();
  std::vector<std::shared_ptr<Window>> result;
  // Windows are held weakly, so windows already destroyed are skipped. The returned vector holds
  // strong references and can be shorter than windows_.
  for (const auto& weak : windows_) {
    if (auto window = weak.lock()) result.push_back(std::move(window));
  }
  return result;
}

std::shared_ptr<SceneDelegate> WindowScene::delegate() const {
  dispatch::Queue::main().assertCurrent();
  return delegate_;
}

}  // namespace platform::ui
