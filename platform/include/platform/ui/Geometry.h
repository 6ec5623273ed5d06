// Points and rectangles in points, as the windowing classes use them.
#pragma once

namespace platform::ui {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // The same area with a non-negative width and height.
  Rect standardized() const {
    Rect r = *this;
    if (r.width < 0) r.x += r.width, r.width = -r.width;
    if (r.height < 0) r.y += r.height, r.height = -r.height;
    return r;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

}  // namespace platform::ui
