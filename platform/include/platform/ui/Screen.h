// The device's screen. Its bounds and scale come from a profile that tests (and the process
// entry) may set; the default is a phone held upright.
#pragma once

#include <memory>

#include "platform/ui/Geometry.h"

namespace platform::ui {

struct ScreenProfile {
  Rect bounds{0, 0, 393, 852};
  double scale = 3;
};

// Main thread only, like every user-interface object.
class Screen {
 public:
  static std::shared_ptr<Screen> main();
  // Changes the main screen in place: windows and scenes on it see the new bounds.
  static void setMainProfile(ScreenProfile profile);

  explicit Screen(ScreenProfile profile) : profile_(profile) {}

  // The bounds of the screen's coordinate space, in points.
  Rect bounds() const;
  double scale() const;

 private:
  ScreenProfile profile_;
};

}  // namespace platform::ui
