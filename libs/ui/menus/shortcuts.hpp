// Shortcut texts ("Cmd+Shift+D"): reading them into a value and finding the
// binding in force for a command (the user's key map over the default).
//
//   auto s = ui::shortcuts::parse("Cmd+Shift+D");      // command, shift, key "D"
//   auto text = ui::shortcuts::shortcut_of(keymap, "view.detail");  // "D" unless rebound
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace ui::shortcuts {

// Shortcut: the modifiers and the key, the key by its canonical name
// ("D", "Escape", "Delete", "F2", "[").
struct Shortcut {
  bool alt = false;
  bool ctrl = false;
  bool shift = false;
  bool mac_command = false;  // never set by parse
  bool command = false;      // Cmd: Command on macOS, Control elsewhere
  std::string key;
  bool operator==(const Shortcut&) const = default;
};

// parse: tokens joined by "+" without spaces: the modifier words "Cmd",
// "Ctrl", "Alt", "Shift" and key names; the last key token wins; none for
// an unknown or empty token or a text without a key.
std::optional<Shortcut> parse(std::string_view text);

// format: the canonical text (modifiers in the order Cmd, Ctrl, Alt, Shift).
std::string format(const Shortcut& shortcut);

// Bindable: a command that can carry a shortcut.
struct Bindable {
  std::string id;
  std::string label;
  std::optional<std::string> default_shortcut;
};

// bindables: the UI command table, then the engine's commands; an id that
// occurs twice keeps its first entry. Built once.
const std::vector<Bindable>& bindables();
const Bindable* find_bindable(std::string_view id);

using KeyMap = std::map<std::string, std::string>;

// shortcut_of: the binding in force: none for an id that is not bindable
// or bound to the empty text; the key map's text when it parses; else the
// default.
std::optional<std::string> shortcut_of(const KeyMap& keymap, std::string_view id);

// set: stores one binding (none: unbound); an entry equal to the default
// is removed instead.
void set(KeyMap& keymap, std::string_view id, std::optional<std::string_view> text);
// assign: binds `text` (trimmed; none or empty: unbound), taking it away
// from every other command that has it; the ids that lost it.
std::expected<std::vector<std::string>, std::string> assign(KeyMap& keymap, std::string_view id,
                                                            std::optional<std::string_view> text);
// reset: assign with the command's default.
std::expected<std::vector<std::string>, std::string> reset(KeyMap& keymap, std::string_view id);
// set_shortcut: app.setShortcut {id, shortcut?, reset?} → {"id",
// "removedFrom", "shortcut"}.
std::expected<json::Value, std::string> set_shortcut(KeyMap& keymap, const json::Value& args);

}  // namespace ui::shortcuts
