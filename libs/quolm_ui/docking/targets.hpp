// Drop targets of panel drags: the places the surface registers while it
// draws, the zone a pointer position means on a target, and the docking
// action a drop there would be.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "gui/types.hpp"
#include "quolm_ui/docking/model.hpp"

namespace quolm_ui::docking::targets {

using model::Zone;

template <class P>
struct DropTarget {
  std::vector<std::pair<P, gui::Rect>> tabs;  // hidden tabs carry hidden_rect()
  gui::Rect rect;
  std::optional<gui::Rect> strip;
  bool accepts_splits = false;
  bool accepts_tabs = false;
  P panel;
};

// hidden_rect: the empty rectangle of a tab without a place on screen.
inline gui::Rect hidden_rect() {
  const float inf = std::numeric_limits<float>::infinity();
  return gui::Rect(gui::pos2(inf, inf), gui::pos2(-inf, -inf));
}

// valid: finite, width and height in (0, 1,000,000].
bool valid(gui::Rect r);
// drop_zone: where on a target a pointer lies: the outer quarter of each
// side is that edge, the rest (and a top band of `band`) the centre.
std::optional<Zone> drop_zone(gui::Rect rect, float band, gui::Pos2 pointer);
// zone_rect: the half of the rectangle a zone fills (all of it for Center).
std::optional<gui::Rect> zone_rect(gui::Rect rect, Zone zone);

template <class P>
struct DropChoice {
  model::ActionMove<P> action;
  std::optional<gui::Rect> zone;    // preview of a split or centre drop
  std::optional<gui::Rect> marker;  // preview of a tab-strip drop
};

// resolve_drop: the move a drop at `pointer` would be; none for no target.
template <class P>
std::optional<DropChoice<P>> resolve_drop(const std::vector<DropTarget<P>>& targets, const P& panel,
                                          gui::Pos2 pointer) {
  if (targets.empty() || targets.size() > 4096) return std::nullopt;
  const DropTarget<P>* hit = nullptr;
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    if (valid(it->rect) && it->rect.contains(pointer)) {
      hit = &*it;
      break;
    }
  }
  if (!hit || hit->tabs.size() > 4096) return std::nullopt;
  std::optional<P> anchor;
  if (!(hit->panel == panel)) {
    anchor = hit->panel;
  } else {
    for (const auto& [p, r] : hit->tabs) {
      if (!(p == panel)) {
        anchor = p;
        break;
      }
    }
  }
  if (!anchor) return std::nullopt;
  if (hit->strip && valid(*hit->strip) && hit->strip->contains(pointer)) {
    if (!hit->accepts_tabs) return std::nullopt;
    std::optional<P> before;
    float x = 0;
    bool found = false;
    float right = -std::numeric_limits<float>::infinity();
    for (const auto& [p, r] : hit->tabs) {
      if (!valid(r)) continue;
      right = std::max(right, r.max.x);
      if (!found && 0.5f * (r.min.x + r.max.x) > pointer.x) {
        before = p;
        x = r.min.x;
        found = true;
      }
    }
    const gui::Rect& s = *hit->strip;
    if (!found) x = std::min(std::max(s.min.x, right), s.max.x);
    gui::Rect marker(gui::pos2(std::max(x - 1, s.min.x), s.min.y), gui::pos2(std::min(x + 1, s.max.x), s.max.y));
    return DropChoice<P>{{panel, *anchor, model::Placement<P>::tab(before)}, std::nullopt, marker};
  }
  std::optional<Zone> zone = Zone::Center;
  if (hit->accepts_splits) zone = drop_zone(hit->rect, 0, pointer);
  if (!zone) return std::nullopt;
  if (*zone == Zone::Center) {
    if (!hit->accepts_tabs) return std::nullopt;
    for (const auto& [p, r] : hit->tabs)
      if (p == panel) return std::nullopt;
  }
  auto preview = zone_rect(hit->rect, *zone);
  if (!preview) return std::nullopt;
  return DropChoice<P>{{panel, *anchor, model::Placement<P>::split(*zone)}, preview, std::nullopt};
}

}  // namespace quolm_ui::docking::targets
