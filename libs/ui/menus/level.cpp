/*
 * Sizes and draws one level of a popup menu so that it fits the screen, with hover-driven arrow
 * strips when its rows do not. The work is spread over passes: a level stores its content height
 * and, for a submenu, the row it was opened from, and the next pass reads both to choose the
 * height and whether to scroll. That state lives in the context's memory, heights under the
 * level's id and rows under the depth alone.
 */
#include "ui/menus/level.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::menu_level {
namespace {

// The pass number tells a row stored in the last pass from one left behind by a menu that has
// since closed.
struct Anchor {
  gui::Rect rect;
  std::uint64_t pass = 0;
};

// Depends on the depth only, so menus share one slot per depth and the latest row stored replaces
// the one before.
gui::Id anchor_id(int depth) { return gui::Id("zv-menu-anchor").with(static_cast<std::uint64_t>(depth)); }

// Colour of an arrow whose direction has nothing left to scroll.
constexpr gui::Color32 DIM = gui::Color32::from_rgb(92, 92, 92);

}  // namespace

std::optional<std::pair<gui::Rect, std::uint64_t>> anchor(gui::Context& ctx, int depth) {
  auto a = ctx.memory().data.get<Anchor>(anchor_id(depth));
  if (!a) return std::nullopt;
  return std::pair{a->rect, a->pass};
}

void set_anchor(gui::Context& ctx, int depth, gui::Rect rect) {
  ctx.memory().data.insert(anchor_id(depth), Anchor{rect, ctx.cumulative_pass_nr()});
}

// Only reads memory. The id must be the one level stores the content height under, otherwise the
// height stays unknown and no overflow is found.
Plan plan(gui::Context& ctx, gui::Id id, int depth, std::optional<float> top_limit) {
  const gui::Rect screen = ctx.screen_rect();
  float top = screen.min.y;
  // The limit can only lower the top edge; one above the screen is ignored.
  if (top_limit && *top_limit > top) top = *top_limit;
  top += EDGE_GAP;
  const float bottom = screen.max.y - EDGE_GAP;
  float available = bottom - top;
  const gui::Margin margin = ctx.style().spacing.menu_margin;
  const float m = margin.top + margin.bottom;
  const std::optional<float> remembered = ctx.memory().data.get<float>(id);
  if (depth >= 2) {
    // A row counts only if stored in the pass just before: one from pass 41 is used in pass 42 and
    // ignored in 43 unless stored again.
    if (auto a = anchor(ctx, depth); a && a->second + 1 == ctx.cumulative_pass_nr()) {
      const float below = bottom - a->first.min.y;
      const float above = a->first.max.y - top;
      const float h = remembered.value_or(std::numeric_limits<float>::infinity());
      float limit = below;
      // The room above is taken only if the level is too tall for below, above is larger, and the
      // popup would cross the screen's bottom. With room from 10 to 590 on a screen 600 high and a
      // row from 400 to 424, below is 190 and above 414; a content height of 300 takes 414. An
      // unmeasured level counts as infinitely tall.
      if (h > below && above > below && a->first.min.y - m / 2 + std::min(h, above) + m + 2 > screen.max.y) limit = above;
      available = std::min(available, limit);
    }
  }
  Plan p;
  p.top = top;
  p.bottom = bottom;
  p.inner_max = available - (m + 2);
  // Keeps a tiny or non-finite room from giving a useless height, at the price that the level may
  // exceed that room.
  if (!std::isfinite(p.inner_max) || p.inner_max < MIN_INNER_HEIGHT) p.inner_max = MIN_INNER_HEIGHT;
  // The half unit absorbs rounding, so 300.3 in a room of 300 still counts as fitting. Before the
  // first measurement there is no overflow.
  p.overflow = remembered && *remembered > p.inner_max + 0.5f;
  p.height = (remembered ? std::min(*remembered, p.inner_max) : p.inner_max) + m;
  return p;
}

// Includes the popup's area, so two popups at the same depth keep separate content heights.
gui::Id level_id(gui::Id area, int depth) { return area.with("zv-menu-level").with(static_cast<std::uint64_t>(depth)); }

gui::Response level(gui::Ui& parent, gui::Id id, int depth, std::optional<float> top_limit,
                    const std::function<void(gui::Ui&)>& content) {
  gui::Context& ctx = parent.ctx();
  const Plan p = plan(ctx, id, depth, top_limit);
  const bool overflow = p.overflow;
  const float inner_max = p.inner_max;
  // A level that fits is as tall as its content; one that does not keeps
  // its full height, less the two arrow strips.
  const std::optional<float> content_height = ctx.memory().data.get<float>(id);
  // Taking both strips off here keeps strips and rows together within inner_max.
  const float scroll_height = overflow ? inner_max - 2 * ARROW_STRIP
                              : content_height ? std::min(*content_height, inner_max)
                                               : inner_max;

  const gui::Color32 text = theme::Tokens::get(ctx) ? theme::Tokens::get(ctx)->text_strong : gui::Color32::from_rgb(226, 226, 226);
  gui::Response out = parent.vertical([&](gui::Ui& ui) {
    // The arrow strips span the rows; while a popup sized to its rows is
    // measured (unseen) they take no width of their own, or the level
    // would come out as wide as the room beside it.
    const float across = !ui.is_visible() && gui::fits_content(ui) ? 0.0f : ui.available_width();
    std::optional<gui::Rect> top_strip, bottom_strip;
    if (overflow) top_strip = ui.allocate_space(gui::vec2(across, ARROW_STRIP));
    auto sa = gui::ScrollArea::vertical()
                  .id_salt("menu-level" + std::to_string(depth))
                  .max_height(scroll_height)
                  .min_scrolled_height(overflow ? scroll_height : 0.0f)
                  .show(ui, content);
    if (overflow) bottom_strip = ui.allocate_space(gui::vec2(across, ARROW_STRIP));
    // Stores the full content height, not the visible part, so the next pass can tell whether the
    // rows fit. The plan of this pass was made from the older value.
    ctx.memory().data.insert(id, sa.content_size.y);
    widgets::register_widget(ctx, "menu-level:" + std::to_string(depth), ui.min_rect());
    if (!overflow) return;
    auto state = gui::ScrollArea::state(ctx, sa.id);
    float offset = state ? state->offset.y : sa.offset.y;
    const float visible = sa.inner_rect.height();
    const float max_offset = std::max(0.0f, sa.content_size.y - visible);
    // Bounds the step after a stall: a frame of 0.5 s scrolls as if it took 0.1 s.
    const float dt = std::clamp(ctx.input().unstable_dt, 1.0f / 120.0f, 0.1f);
    const float before = offset;
    for (int dir : {-1, 1}) {
      const gui::Rect strip = dir < 0 ? *top_strip : *bottom_strip;
      // An arrow goes dim within half a unit of its end; with a largest offset of 120 the lower
      // one is active below 119.5.
      const bool active = dir < 0 ? offset > 0.5f : offset < max_offset - 0.5f;
      const gui::Pos2 c = strip.center();
      const float hw = 6, hh = 2.25f;
      std::vector<gui::Pos2> tri = dir < 0
                                       ? std::vector<gui::Pos2>{gui::pos2(c.x - hw, c.y + hh), gui::pos2(c.x + hw, c.y + hh), gui::pos2(c.x, c.y - hh)}
                                       : std::vector<gui::Pos2>{gui::pos2(c.x - hw, c.y - hh), gui::pos2(c.x + hw, c.y - hh), gui::pos2(c.x, c.y + hh)};
      ui.painter().add(gui::Shape::convex_polygon(std::move(tri), active ? text : DIM, gui::Stroke{}));
      gui::Response r = ui.interact(strip, id.with(dir < 0 ? "up" : "down"), gui::Sense::hover());
      r.widget_info(gui::Role::Button, std::string(dir < 0 ? i18n::tr("Scroll menu up") : i18n::tr("Scroll menu down")));
      auto pointer = ctx.pointer_hover_pos();
      // The layer test stops scrolling when another popup, such as a submenu, covers the strip
      // under the pointer.
      const bool over = pointer && strip.contains(*pointer) && ctx.layer_id_at(*pointer) == ui.layer_id();
      if (over && active) {
        offset = std::clamp(offset + static_cast<float>(dir) * SCROLL_SPEED * dt, 0.0f, max_offset);
        // Asks for another pass, so scrolling goes on while the pointer rests.
        ctx.request_repaint();
      }
      // The strips lie outside the scroll area, so the wheel is handled here as well; a delta of
      // 30 at offset 20 stops at 0.
      if (over && ctx.input().raw_scroll_delta.y != 0)
        offset = std::clamp(offset - ctx.input().raw_scroll_delta.y, 0.0f, max_offset);
    }
    // The area has already been drawn, so the new offset shows in the next pass.
    if (offset != before) gui::ScrollArea::set_offset(ctx, sa.id, gui::vec2(0, offset));
  });
  return out;
}

// Storing the row before calling level would stamp it with the current pass, and plan would then
// ignore it.
void popup_body(gui::Ui& menu, gui::Id area, int depth, std::optional<gui::Rect> opened_from,
                const std::function<void(gui::Ui&)>& rows) {
  level(menu, level_id(area, depth), depth, std::nullopt, rows);
  // Stored after the level is shown: the next pass places it by this row.
  if (opened_from) set_anchor(menu.ctx(), depth, *opened_from);
}

}  // namespace ui::menu_level
