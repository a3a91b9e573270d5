// The in-window menu bar: the six menus drawn in the top bar's row, with
// cascading levels; a chosen item runs before show_in_window returns.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gui/ui.hpp"
#include "json/value.hpp"
#include "ui/menus/menubar.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::menubar {

// Chosen: the item clicked in this frame.
struct Chosen {
  std::string id;
  json::Value params;
};

struct BarOptions {
  bool mac_symbols = false;  // shortcuts as macOS symbols
};

// bar_width: what the six translated titles need at 13 points, 24 more each.
float bar_width(gui::Ui& row);
// compact_width: what the compact "Menu" button needs (the bar at its
// narrowest).
float compact_width(gui::Ui& row);
// show_in_window: the bar (or the compact "Menu" button when `available`
// is less than bar_width) in `row`; the width it took.
float show_in_window(OmbrevalisApp& app, gui::Ui& row, float available, const BarOptions& options = {});
// nodes_ui: the nodes of one level; a clicked item lands in `chosen`.
void nodes_ui(gui::Ui& level, const std::vector<MenuNode>& nodes, bool mac, std::optional<Chosen>& chosen, int depth,
              std::optional<float> top_limit);

}  // namespace ui::menubar
