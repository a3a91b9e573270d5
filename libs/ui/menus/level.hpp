// One level of a cascading menu: its content in a scroll area no taller
// than the screen allows, with scroll arrows when it overflows, and the
// anchors that tell a submenu where the row that opened it sits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "gui/ui.hpp"

namespace ui::menu_level {

inline constexpr float EDGE_GAP = 6;          // kept from the screen's top and bottom
inline constexpr float MIN_INNER_HEIGHT = 64;
inline constexpr float ARROW_STRIP = 16;
inline constexpr float SCROLL_SPEED = 600;    // points per second

// Plan: where a level may reach (screen y of its top and bottom bounds),
// its inner height limit, whether its content overflows it, and the
// height it will take (from the content height of the last pass).
struct Plan {
  float top = 0, bottom = 0, inner_max = 0, height = 0;
  bool overflow = false;
};
Plan plan(gui::Context& ctx, gui::Id id, int depth, std::optional<float> top_limit);

// level_id: the id of the level of `depth` shown in the area `area`.
gui::Id level_id(gui::Id area, int depth);

// level: shows `content` as the level `id` of `depth` (1 under a title)
// inside `parent`; `top_limit` is a screen y the level must stay below.
gui::Response level(gui::Ui& parent, gui::Id id, int depth, std::optional<float> top_limit,
                    const std::function<void(gui::Ui&)>& content);

// popup_body: the toolkit's menus (right-click menus, menu buttons' menus
// and their submenus) as levels: no taller than the window, scrolling
// when their rows are (gui::set_menu_body). `area`: the menu's own id;
// `opened_from`: a submenu's row, kept as its level's anchor.
void popup_body(gui::Ui& menu, gui::Id area, int depth, std::optional<gui::Rect> opened_from,
                const std::function<void(gui::Ui&)>& rows);

// anchor / set_anchor: the rectangle of the submenu row that opened the
// level of `depth`, with the pass it was stored in.
std::optional<std::pair<gui::Rect, std::uint64_t>> anchor(gui::Context& ctx, int depth);
void set_anchor(gui::Context& ctx, int depth, gui::Rect rect);

}  // namespace ui::menu_level
