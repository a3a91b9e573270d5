// Split geometry: how a rectangle is divided between the two sides of a
// split, and how a split's stored size changes when its divider moves.
#pragma once

#include <cstdint>
#include <optional>

#include "gui/types.hpp"

namespace quolm_ui::layout::geometry {

// SplitAxis: Horizontal puts the first side left, Vertical on top.
enum class SplitAxis : std::uint8_t { Horizontal, Vertical };

// SplitSize: the first side's share of the span (Ratio, 0…1), or the first
// or second side's length in points (FixedFirst, FixedSecond, 0…1,000,000).
struct SplitSize {
  enum class Kind : std::uint8_t { Ratio, FixedFirst, FixedSecond };
  Kind kind = Kind::Ratio;
  float value = 0.5f;
  static SplitSize ratio(float v) { return {Kind::Ratio, v}; }
  static SplitSize fixed_first(float v) { return {Kind::FixedFirst, v}; }
  static SplitSize fixed_second(float v) { return {Kind::FixedSecond, v}; }
  bool operator==(const SplitSize&) const = default;
};

// valid_size: finite, not negative, at most 1 for Ratio and 1,000,000 for
// the fixed kinds.
bool valid_size(SplitSize size);

struct SplitLayout {
  gui::Rect first_rect;
  gui::Rect divider;
  gui::Rect second_rect;
  float first_size = 0;
  float available = 0;

  // resized: the stored size of the same kind after the divider moved by
  // `delta`; none for unusable input.
  std::optional<SplitSize> resized(SplitSize size, float delta, float min_side) const;
};

// split_rect: the rectangle divided along `axis` with `gap` between the
// sides, each side at least min(min_side, half of what is available).
std::optional<SplitLayout> split_rect(gui::Rect rect, SplitAxis axis, SplitSize size, float gap, float min_side);

// valid_rect: finite corners, 0 < width, height ≤ 1,000,000.
bool valid_rect(gui::Rect r);

}  // namespace quolm_ui::layout::geometry
