/*
 * Holds the one main screen, created with a default profile on its first call from the main
 * thread; setMainProfile replaces that screen's profile. Every accessor asserts that it runs on
 * the main queue.
 */
#include "platform/ui/Screen.h"

#include "platform/Dispatch.h"

namespace platform::ui {

std::shared_ptr<Screen> Screen::main() {
  dispatch::Queue::main().assertCurrent();
  static const auto screen = std::make_shared<Screen>(ScreenProfile{});
  return screen;
}

void Screen::setMainProfile(ScreenProfile profile) {
  main()->profile_ = profile;
}

Rect Screen::bounds() const {
  dispatch::Queue::main().assertCurrent();
  return profile_.bounds;
}

double Screen::scale() const {
  dispatch::Queue::main().assertCurrent();
  return profile_.scale;
}

}  // namespace platform::ui
