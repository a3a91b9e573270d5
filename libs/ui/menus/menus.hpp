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

#include <expected>

#include "json/value.hpp"
#include "ui/state/state.hpp"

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
inline constexpr std::string_view MERGE_TASK = "Merge";
inline constexpr std::string_view LIGHTROOM_TASK = "Lightroom Import";
inline constexpr std::string_view IMPORT_TASK = "Import";

// can_switch_library: none when the library may be switched now, else why not.
std::optional<std::string> can_switch_library(const OmbrevalisApp& app);

// ---- running the user interface's commands

// UiOutcome: none when the id is not a UI command (it then goes to the
// engine unchanged); else the result or the failure text.
using UiOutcome = std::optional<std::expected<json::Value, std::string>>;

// run_ui_command: carries out a command of the user interface. Exact ids
// are tried before the `section.` and `tool.` prefixes.
UiOutcome run_ui_command(OmbrevalisApp& app, std::string_view id, const json::Value& args);

// is_ui_command: whether run_ui_command answers `id` (`library.browse` goes
// to the engine, refused here only while a Lightroom import runs).
bool is_ui_command(std::string_view id, const json::Value& args);

// handled_ids: every id run_ui_command answers by its name (the `section.`
// and `tool.` prefixes and the engine ids it intercepts aside).
std::vector<std::string_view> handled_ids();

// panel: the right-hand panel toggle: closes `which` when it is open and
// shown, else opens it; toasts "{title} On" / "{title} Off" in the UI
// language; disarms the tool (except the white-balance picker, and not for
// masking); ends the develop interaction.
void panel(OmbrevalisApp& app, state::RightPanel which, std::string_view title);

// adjust_brush: the retouch spot (in the remove panel) or the painting
// brush: size × factor and feather + delta, within their limits;
// {"feather", "size"}.
json::Value adjust_brush(OmbrevalisApp& app, float factor, float delta);

// parse_rgb: "#rrggbb" / "rrggbb" (either case) or [r, g, b] (clamped to
// 0 … 255, rounded); none for anything else.
std::optional<std::array<std::uint8_t, 3>> parse_rgb(const json::Value& value);

// appearance_json: {"darkTheme", "lightTheme", "mode"}.
json::Value appearance_json(const state::AppSettings& settings);

// language_from_command: the language of an `app.language.*` id.
std::optional<i18n::Locale> language_from_command(std::string_view id);

// sidebar_section_param: the `section` argument of a sidebar command.
std::expected<sidebar::SidebarSection, std::string> sidebar_section_param(std::string_view id, const json::Value& args);

// confirm_delete: with "ask before deleting" on and photos to delete,
// opens the confirmation (true: the dialog will delete); else false.
// Photos all in Recently Deleted are asked about as Delete Permanently
// asks, whatever the setting.
bool confirm_delete(OmbrevalisApp& app);
// confirm_permanent: with targets in Recently Deleted, opens the question
// before Delete Permanently takes those out of the library (true: the
// dialog will delete them), however "ask before deleting" is set.
bool confirm_permanent(OmbrevalisApp& app);
// confirm_empty: with photos in Recently Deleted, opens the question
// before Empty Recently Deleted takes them out of the library (true: the
// dialog will empty it), however "ask before deleting" is set.
bool confirm_empty(OmbrevalisApp& app);
// undo_label: Edit ▸ Undo's (or Redo's) label with the step it takes back,
// in the UI language ("Rückgängig: Vorgabe: Goldene Stunde"); "Undo" or
// "Redo" alone (in English, translated where drawn) when there is none.
std::string undo_label(const OmbrevalisApp& app, bool undo);

// fill: a message template with "{}" (the next argument), "{N}" (the N-th
// argument, from 0) and "{name}" (a named argument) placeholders; "{{" and
// "}}" stand for braces. A placeholder without an argument stays as it is.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> named = {});

}  // namespace ui::menus
