/*
 * Supplies the non-template helpers behind the dock surface: style colours, split ranges, stable
 * ids and rectangle clamping. The renderer calls them while drawing, and most are pure
 * calculations that keep nothing between calls. The one state touched is the list of owned
 * controls in the context's data, which is read and dropped when a drag is stopped.
 */
#include "quolm_ui/docking/surface.hpp"

namespace quolm_ui::docking::surface {
namespace {

bool sane(float v) { return std::isfinite(v) && v >= 0 && v <= 4096; }

}  // namespace

namespace detail {
gui::Id owned_key(gui::Id area) { return area.with("owned-interactions"); }
}  // namespace detail

DockStyle DockStyle::from_ui(const gui::Ui& ui) {
  const gui::Visuals& v = ui.visuals();
  DockStyle s;
  s.separator = v.widgets.noninteractive.bg_stroke;
  s.panel_fill = v.panel_fill;
  s.header_fill = v.extreme_bg_color;
  s.active_fill = v.widgets.active.bg_fill;
  s.text_color = v.text_color();
  s.weak_text_color = v.weak_text_color();
  s.accent = v.selection.stroke.color;
  return s;
}

bool DockStyle::valid() const {
  return sane(tab_height) && sane(gap) && sane(min_panel_size) && sane(separator.width) && sane(font.size) &&
         tab_height > 0 && font.size > 0;
}

// Minimums that do not fit are scaled down together: t 100 with a0 60 and b0 80 gives a 42.9 and b
// 57.1. Maximums that cannot fill t are dropped, so t 300 with minimums 40 and maximums 100
// returns 40 to 260. The low end stays at or below the high end, as std::clamp in the callers
// requires.
std::pair<float, float> side_range(float t, float a0, float b0, float a_max, float b_max) {
  float s = a0 + b0 > t ? t / std::max(a0 + b0, 1.0f) : 1.0f;
  float a = std::min(a0 * s, t), b = b0 * s;
  float upper0 = std::min(std::max(t - b, a), t);
  float lower0 = std::max(a, t - b_max);
  float upper1 = std::min(upper0, a_max);
  if (lower0 <= upper1) return {lower0, upper1};
  return {a, upper0};
}

gui::Id path_id(gui::Id area, const std::vector<bool>& path) {
  std::string bits;
  bits.reserve(path.size());
  for (bool b : path) bits += b ? '1' : '0';
  return area.with("split").with(bits);
}

gui::Rect clamp_float(gui::Rect rect, gui::Rect bounds) {
  if (!detail::valid_rect(bounds)) return rect;
  // The room is applied last, so it wins over the floor of 1.
  auto side = [](float v, float room) { return std::min(std::isnan(v) ? 1.0f : std::max(v, 1.0f), room); };
  gui::Vec2 size(side(rect.width(), bounds.width()), side(rect.height(), bounds.height()));
  gui::Pos2 tl(std::min(std::max(rect.min.x, bounds.min.x), bounds.max.x - size.x),
               std::min(std::max(rect.min.y, bounds.min.y), bounds.max.y - size.y));
  return gui::Rect(tl, tl + size);
}

model::FloatRect clamp_float(const model::FloatRect& r, gui::Rect bounds) {
  gui::Rect c = clamp_float(gui::Rect(gui::pos2(r[0], r[1]), gui::pos2(r[0] + r[2], r[1] + r[3])), bounds);
  if (!detail::valid_rect(bounds)) return r;
  return {c.min.x, c.min.y, c.width(), c.height()};
}

void stop_owned_drag(gui::Context& ctx, gui::Id area) {
  auto owned = ctx.data().get<std::vector<gui::Id>>(detail::owned_key(area));
  ctx.data().remove<std::vector<gui::Id>>(detail::owned_key(area));
  if (!owned) return;
  gui::Id dragged = ctx.dragged_id();
  if (!dragged.is_null() && std::find(owned->begin(), owned->end(), dragged) != owned->end()) ctx.stop_dragging();
}

}  // namespace quolm_ui::docking::surface
