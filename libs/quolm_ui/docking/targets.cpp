/*
 * Checks rectangles and turns a pointer position into a drop zone, and a zone into the half it
 * would fill; bad input gives nullopt.
 */
#include "quolm_ui/docking/targets.hpp"

#include <algorithm>
#include <compare>

namespace quolm_ui::docking::targets {

bool valid(gui::Rect r) {
  auto finite = [](gui::Pos2 p) { return std::isfinite(p.x) && std::isfinite(p.y); };
  // Also turns away hidden_rect(), whose corners are infinite.
  return finite(r.min) && finite(r.max) && r.width() > 0 && r.height() > 0 && r.width() <= 1'000'000.0f &&
         r.height() <= 1'000'000.0f;
}

std::optional<Zone> drop_zone(gui::Rect rect, float band, gui::Pos2 p) {
  if (!valid(rect) || !std::isfinite(p.x) || !std::isfinite(p.y) || !rect.contains(p)) return std::nullopt;
  if (std::isnan(band) || std::isinf(band) || band < 0) return std::nullopt;
  if (p.y < rect.min.y + std::min(band, rect.height())) return Zone::Center;
  // valid() has ruled out a zero width or height, so both divisions are sound.
  float u = (p.x - rect.min.x) / rect.width(), v = (p.y - rect.min.y) / rect.height();
  const std::pair<Zone, float> candidates[] = {{Zone::Left, u}, {Zone::Right, 1 - u}, {Zone::Top, v}, {Zone::Bottom, 1 - v}};
  const auto* best = &candidates[0];
  for (const auto& c : candidates)
    if (std::strong_order(c.second, best->second) < 0) best = &c;
  // In a 400 by 200 rectangle at the origin with band 0, (380, 100) gives 1 - u = 0.05, so Right.
  // Exactly 0.25 still counts as the edge.
  return best->second > 0.25f ? Zone::Center : best->first;
}

std::optional<gui::Rect> zone_rect(gui::Rect r, Zone zone) {
  if (!valid(r)) return std::nullopt;
  float cx = r.min.x + 0.5f * r.width(), cy = r.min.y + 0.5f * r.height();
  switch (zone) {
    case Zone::Center: break;
    case Zone::Left: r.max.x = cx; break;
    case Zone::Right: r.min.x = cx; break;
    case Zone::Top: r.max.y = cy; break;
    case Zone::Bottom: r.min.y = cy; break;
  }
  return r;
}

}  // namespace quolm_ui::docking::targets
