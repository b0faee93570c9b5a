// The coordinate system of screenshots: pixels of the scaled image, origin
// at the window's top-left corner. Windows up to kMaxWidth points wide are
// shown one pixel per point; wider ones are scaled down to kMaxWidth.
#pragma once

#include <optional>

#include "model.h"

namespace talvi_computer {

inline constexpr double kMaxWidth = 1440;

// min(kMaxWidth / width, 1); 1 for a width of at most 1 point.
double scale_for(double width);

struct PixelSize {
  int width = 0;
  int height = 0;
};

// The screenshot's size: each side times the scale, rounded.
PixelSize shot_size(const Rect& bounds);

struct Point {
  double x = 0;
  double y = 0;
};

// Screenshot pixel → screen point.
Point to_screen(Point pixel, const Rect& bounds);

// Screen point → screenshot pixel (not truncated).
Point to_shot(Point screen, const Rect& bounds);

// The observed window frame against the current one: nullopt when every
// side is within 2 points, else the failure text.
std::optional<std::string> observed_bounds_error(const Rect& observed, const Rect& current);

}  // namespace talvi_computer
