// The application's docking workspace: its four panels arranged with the
// docking library, plus the panels the user hid with the place each
// returns to. Kept in the UI state (saved in ui.json under "docking").
//
//   auto ws = ui::docking::Workspace::default_workspace();
//   ws.set_visible(ui::docking::Panel::Tools, false);   // remembered in hidden
//   ws.reveal(ui::docking::Panel::Tools);               // back where it was
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "quolm_ui/docking/model.hpp"

namespace ui::docking {

enum class Panel : std::uint8_t { Canvas, Library, Tools, Presets };

// panel_name: the JSON name ("canvas", "library", "tools", "presets").
std::string_view panel_name(Panel p);
// parse_panel: the panel of a JSON name, or "Unknown panel: {text}".
std::expected<Panel, std::string> parse_panel(std::string_view text);
json::Status json_read(json::Reader& in, Panel& out);
void json_write(json::Writer& w, Panel p);

using Layout = quolm_ui::docking::model::Layout<Panel>;
using Location = quolm_ui::docking::model::Location<Panel>;
using Action = quolm_ui::docking::model::Action<Panel>;
using Node = quolm_ui::docking::model::Node<Panel>;

// permissions: everything for the library, tools and presets; nothing for
// the canvas (it never moves, floats, closes or shares its group).
quolm_ui::docking::model::Permissions permissions(const Panel& panel);
// split: a horizontal split of the given size kind and amount.
Node split(quolm_ui::layout::geometry::SplitSize::Kind kind, Node first, Node second, float amount);

using Status = std::expected<void, std::string>;

struct Workspace {
  Layout layout;
  std::vector<std::pair<Panel, Location>> hidden;

  // default_workspace: library 268 | canvas | presets 300 | tools 270.
  static Workspace default_workspace();
  Status validate() const;
  Status apply(const Action& action);
  Status set_visible(Panel panel, bool visible);
  Status reveal(Panel panel);
  // exposed: the panel's content is on screen (the active tab of its
  // group or window, or an open stack entry).
  bool exposed(Panel panel) const;

  bool operator==(const Workspace&) const = default;
};

// The JSON form: {"layout": …, "hidden": [[panel, location], …]}; missing
// keys (or trailing array elements) take the default workspace's values.
const json::Record<Workspace>& json_describe(json::tag<Workspace>);

}  // namespace ui::docking
