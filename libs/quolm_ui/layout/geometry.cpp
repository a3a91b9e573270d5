/*
 * Divides a rectangle into first side, divider and second side, and converts a divider movement
 * back into a size of the caller's kind. split_rect records the clamped first length and the
 * available span in its result, and resized works from those two numbers. Arithmetic runs in
 * double and is narrowed to float at the end.
 */
#include "quolm_ui/layout/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace quolm_ui::layout::geometry {

// split_rect does not call this: it takes any finite size and clamps the outcome, so a ratio of
// 1.5 is invalid here yet still lays out.
bool valid_size(SplitSize size) {
  float v = size.value;
  if (!std::isfinite(v) || v < 0) return false;
  return size.kind == SplitSize::Kind::Ratio ? v <= 1.0f : v <= 1'000'000.0f;
}

bool valid_rect(gui::Rect r) {
  if (!r.is_finite()) return false;
  float w = r.width(), h = r.height();
  return w > 0 && h > 0 && w <= 1'000'000.0f && h <= 1'000'000.0f;
}

std::optional<SplitLayout> split_rect(gui::Rect rect, SplitAxis axis, SplitSize size, float gap, float min_side) {
  // Finite corners can lie so far apart that their difference overflows to infinity, hence the
  // separate width and height checks.
  if (!rect.is_finite() || !std::isfinite(rect.width()) || !std::isfinite(rect.height())) return std::nullopt;
  if (rect.max.x < rect.min.x || rect.max.y < rect.min.y) return std::nullopt;
  if (!std::isfinite(gap) || gap < 0 || !std::isfinite(min_side) || min_side < 0 || !std::isfinite(size.value))
    return std::nullopt;
  bool h = axis == SplitAxis::Horizontal;
  double span = h ? rect.width() : rect.height();
  // A gap wider than the span is cut to it, which keeps available at zero or more.
  double g = std::min<double>(gap, span);
  double available = span - g;
  double first = 0;
  switch (size.kind) {
    case SplitSize::Kind::Ratio: first = static_cast<double>(size.value) * available; break;
    case SplitSize::Kind::FixedFirst: first = size.value; break;
    case SplitSize::Kind::FixedSecond: first = available - static_cast<double>(size.value); break;
  }
  // Half of what is available is the ceiling for the minimum, so the clamp's bounds never cross.
  // With 96 available and min_side 60, m is 48 and both sides get 48.
  double m = std::min<double>(min_side, 0.5 * available);
  first = std::clamp(first, m, available - m);
  float f = static_cast<float>(first), gf = static_cast<float>(g);
  SplitLayout out;
  if (h) {
    // Float rounding could push an edge past the rectangle; the two min calls hold a and b inside
    // it, and sharing them leaves no crack between the three parts.
    float a = std::min(rect.min.x + f, rect.max.x), b = std::min(a + gf, rect.max.x);
    out.first_rect = gui::Rect(rect.min, gui::pos2(a, rect.max.y));
    out.divider = gui::Rect(gui::pos2(a, rect.min.y), gui::pos2(b, rect.max.y));
    out.second_rect = gui::Rect(gui::pos2(b, rect.min.y), rect.max);
  } else {
    float a = std::min(rect.min.y + f, rect.max.y), b = std::min(a + gf, rect.max.y);
    out.first_rect = gui::Rect(rect.min, gui::pos2(rect.max.x, a));
    out.divider = gui::Rect(gui::pos2(rect.min.x, a), gui::pos2(rect.max.x, b));
    out.second_rect = gui::Rect(gui::pos2(rect.min.x, b), rect.max);
  }
  out.first_size = f;
  out.available = static_cast<float>(available);
  return out;
}

std::optional<SplitSize> SplitLayout::resized(SplitSize size, float delta, float min_side) const {
  if (!std::isfinite(size.value) || !std::isfinite(delta) || !std::isfinite(min_side) || min_side < 0 ||
      !(available > 0))
    return std::nullopt;
  double avail = available;
  double m = std::min<double>(min_side, 0.5 * avail);
  // Movement starts from the length actually laid out, not from size.value, of which only the kind
  // matters here. With 96 available, 48 moved by 20 gives 68, stored as 28 for FixedSecond.
  double first = std::clamp(static_cast<double>(first_size) + delta, m, avail - m);
  switch (size.kind) {
    case SplitSize::Kind::Ratio: return SplitSize::ratio(static_cast<float>(first / avail));
    case SplitSize::Kind::FixedFirst: return SplitSize::fixed_first(static_cast<float>(first));
    case SplitSize::Kind::FixedSecond: return SplitSize::fixed_second(static_cast<float>(avail - first));
  }
  return std::nullopt;
}

}  // namespace quolm_ui::layout::geometry
