#include "geometry.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace talvi_computer {

double scale_for(double width) {
  if (width <= 1) return 1;
  return std::min(kMaxWidth / width, 1.0);
}

PixelSize shot_size(const Rect& bounds) {
  double scale = scale_for(bounds.w);
  return {static_cast<int>(std::lround(bounds.w * scale)), static_cast<int>(std::lround(bounds.h * scale))};
}

Point to_screen(Point pixel, const Rect& bounds) {
  double scale = scale_for(bounds.w);
  return {bounds.x + pixel.x / scale, bounds.y + pixel.y / scale};
}

Point to_shot(Point screen, const Rect& bounds) {
  double scale = scale_for(bounds.w);
  return {(screen.x - bounds.x) * scale, (screen.y - bounds.y) * scale};
}

std::optional<std::string> observed_bounds_error(const Rect& observed, const Rect& current) {
  bool moved = std::abs(observed.x - current.x) > 2 || std::abs(observed.y - current.y) > 2 ||
               std::abs(observed.w - current.w) > 2 || std::abs(observed.h - current.h) > 2;
  if (!moved) return std::nullopt;
  return "窗口在观测后移动或改变了大小，请先重新截图";
}

}  // namespace talvi_computer
