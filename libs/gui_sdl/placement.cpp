/*
 * Picks a display for a window, then fits the size and position to it. The first display with an
 * area is the default. A stored position changes that choice if enough of the window's top shows
 * somewhere, and is dropped otherwise, which centres the window.
 */
#include "gui_sdl/placement.hpp"

#include <algorithm>
#include <cmath>

namespace gui_sdl {
namespace {

// The top strip of a window that must be on a display for a stored position
// to count as visible: enough to grab it by its top bar.
constexpr float kGripHeight = 40;
constexpr float kGripWidth = 100;

float overlap(gui::Rect a, gui::Rect b) {
  const gui::Rect i = a.intersect(b);
  return i.width() > 0 && i.height() > 0 ? i.area() : 0.0f;
}

}  // namespace

std::optional<Placement> place_window(gui::Vec2 size, std::optional<gui::Pos2> position,
                                      std::span<const gui::Rect> usable) {
  const auto valid = [](const gui::Rect& r) { return r.width() > 0 && r.height() > 0; };
  if (std::none_of(usable.begin(), usable.end(), valid)) return std::nullopt;
  const gui::Rect* display = nullptr;
  for (const gui::Rect& r : usable)
    if (valid(r)) {
      display = &r;
      break;
    }
  if (position) {
    const gui::Rect grip = gui::Rect::from_min_size(*position, gui::vec2(size.x, std::min(size.y, kGripHeight)));
    float best = 0;
    for (const gui::Rect& r : usable) {
      if (!valid(r)) continue;
      const gui::Rect seen = grip.intersect(r);
      // A window narrower than 100 needs its full width visible. At x 1800 on a 1920 wide display
      // 120 is left, which is enough.
      if (seen.width() < std::min(kGripWidth, size.x) || seen.height() <= 0) continue;
      const float a = overlap(gui::Rect::from_min_size(*position, size), r);
      // On a tie the earlier display wins.
      if (a > best) {
        best = a;
        display = &r;
      }
    }
    if (best == 0) position.reset();
  }
  Placement out;
  out.size = gui::vec2(std::floor(std::clamp(size.x, 1.0f, display->width())),
                       std::floor(std::clamp(size.y, 1.0f, display->height())));
  gui::Pos2 p = position.value_or(gui::pos2(display->min.x + (display->width() - out.size.x) / 2,
                                            display->min.y + (display->height() - out.size.y) / 2));
  // The size is already cut to the display, so the upper bound is not below the lower one, as
  // std::clamp requires.
  p.x = std::clamp(p.x, display->min.x, display->max.x - out.size.x);
  p.y = std::clamp(p.y, display->min.y, display->max.y - out.size.y);
  out.position = gui::pos2(std::floor(p.x), std::floor(p.y));
  return out;
}

}  // namespace gui_sdl
