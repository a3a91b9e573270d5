// The user interface's own commands: their table (id, English label,
// default shortcut, menu path), the merged list of menu entries that every
// menu and the control channel are built from, and the rules that say
// whether one of these commands can run now.
//
//   for (const auto& e : ui::menus::menu_entries(app)) ...   // UI rows, then the engine's
//   if (ui::menus::ui_enabled(app, "dialog.export")) ...
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::menus {

// UiCommand: one row of the table. `menu` is the path joined by ">",
// empty for a command outside the menus.
struct UiCommand {
  std::string_view id;
  std::string_view label;
  std::optional<std::string_view> shortcut;
  std::string_view menu;
};

inline constexpr std::size_t LANGUAGE_ROW_COUNT = 10;
inline constexpr std::size_t COMMAND_ROW_COUNT = 160;

// UI_COMMANDS: the ten language rows, then the 160 command rows.
extern const std::array<UiCommand, LANGUAGE_ROW_COUNT + COMMAND_ROW_COUNT> UI_COMMANDS;

// find_command: the row of `id`, or nullptr.
const UiCommand* find_command(std::string_view id);

// MenuEntry: one command with a menu place; `menu` is the path split at
// every ">".
struct MenuEntry {
  std::string id;
  std::string label;
  std::vector<std::string> menu;
  std::optional<std::string> shortcut;
  bool enabled = true;

  // to_json: {"enabled", "id", "label", "menu", "shortcut" (null when none)}.
  json::Value to_json() const;
  bool operator==(const MenuEntry&) const = default;
};

// menu_entries: the rows with a menu path, in table order, then the
// engine's commands with a menu path, in its table order; shortcuts as the
// user's key map binds them.
std::vector<MenuEntry> menu_entries(const OmbrevalisApp& app);

// ui_enabled: whether a command of the user interface can run now; any id
// no rule names (engine ids too) is enabled. Reads state only.
bool ui_enabled(const OmbrevalisApp& app, std::string_view id);

// The background tasks whose presence the rules read.
inline constexpr std::string_view EXPORT_TASK = "Export";
inline constexpr std::string_view CONTACT_SHEET_TASK = "Contact Sheet";
inline constexpr std::string_view MERGE_TASK = "Merge";
inline constexpr std::string_view LIGHTROOM_TASK = "Lightroom Import";
inline constexpr std::string_view IMPORT_TASK = "Import";

// can_switch_library: none when the library may be switched now, else why not.
std::optional<std::string> can_switch_library(const OmbrevalisApp& app);

}  // namespace ui::menus
