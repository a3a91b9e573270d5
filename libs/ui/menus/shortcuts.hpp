// Shortcut texts ("Cmd+Shift+D"): reading them into a value and finding the
// binding in force for a command (the user's key map over the default).
//
//   auto s = ui::shortcuts::parse("Cmd+Shift+D");      // command, shift, key "D"
//   auto text = ui::shortcuts::shortcut_of(keymap, "view.detail");  // "D" unless rebound
#pragma once

#include <array>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/input.hpp"
#include "json/value.hpp"

namespace gui {
class Context;
}
namespace ui {
class OmbrevalisApp;
}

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

// key_of: a toolkit key's name in shortcut texts ("Delete" for Backspace
// and forward Delete, "[" for the open bracket, "7" for the digit).
std::string_view key_of(gui::Key key);
// captured: the shortcut value of a key press (none for a key no text
// names).
std::optional<Shortcut> captured(gui::Key key, gui::Modifiers modifiers);
// captured: the shortcut value of a press, which is the character it typed
// without the Shift the layout needed for it ("/", not "Shift+/", for
// Shift+7 on a German layout).
std::optional<Shortcut> captured(const gui::Event::Key& press);

// matches: whether one of this frame's key presses (auto-repeats count,
// releases do not) or Copy, Cut or Paste events (C, X, V with the current
// modifiers) triggers the shortcut. A press that says what it typed matches
// a shortcut written with a character ("/", "\\") by that character,
// whatever Shift or AltGr the layout needs for it; digits match by their
// place on the digit row, whatever the layout types there.
bool matches(std::span<const gui::Event> events, gui::Modifiers current, const Shortcut& shortcut);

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
// conflicts: the other bindable commands whose shortcut in force is this
// one, in list order (photo.reject and crop.rotateAspect never conflict).
std::vector<std::string> conflicts(const KeyMap& keymap, std::string_view id, const Shortcut& shortcut);

// reset: assign with the command's default.
std::expected<std::vector<std::string>, std::string> reset(KeyMap& keymap, std::string_view id);
// set_shortcut: app.setShortcut {id, shortcut?, reset?} → {"id",
// "removedFrom", "shortcut"}.
std::expected<json::Value, std::string> set_shortcut(KeyMap& keymap, const json::Value& args);

// ExtraBinding: a fixed key that runs a command with fixed arguments (JSON
// text); not bindable, but taken away by a custom binding of its keys.
struct ExtraBinding {
  std::string_view shortcut;
  std::string_view id;
  std::string_view args;
};
extern const std::array<ExtraBinding, 25> EXTRA_BINDINGS;

// grid_bracket_command: in the photo grids "]" and "[" rate instead of
// resizing the brush, unless another command is bound to that key; none
// when nothing is to run for this entry.
std::optional<std::string> grid_bracket_command(const KeyMap& keymap, bool grid, std::string_view id,
                                                const Shortcut& shortcut);

// Pressed: what this frame's keys triggered: command ids and the fixed
// keys' "rate:N:A" and "label:colour" texts, and the extra bindings with
// their arguments.
struct Pressed {
  std::vector<std::string> actions;
  std::vector<std::pair<std::string, json::Value>> commands;
  bool empty() const { return actions.empty() && commands.empty(); }
};
// CollectOptions: the native menu's own shortcut texts; Escape blocked (a
// popup open, or a widget held the keyboard last frame); a photo grid shown.
struct CollectOptions {
  const std::set<std::string>* native = nullptr;
  bool escape_blocked = false;
  bool grid = false;
  // before_held: the loupe shows the before image while Backslash is held
  // down, so a plain Backslash press runs no command.
  bool before_held = false;
};
// collect: matches every bindable command, extra binding and digit key
// against the frame's events; runs nothing.
Pressed collect(std::span<const gui::Event> events, gui::Modifiers current, const KeyMap& keymap,
                const CollectOptions& options);

// handle: once per frame: unless a dialog, a text field, a focused slider
// or the dock's tabs own the keyboard, runs what the keys triggered, with
// the view's and tool's meanings and the culling toasts.
void handle(OmbrevalisApp& app, gui::Context& ctx);

// rating_toast: "Rated ★★★" in the interface language; "Rating cleared"
// for 0; with the number of photos rated when more than one ("Rated ★★★ ·
// 12 photos"), in the count's form.
std::string rating_toast(unsigned stars, std::size_t photos = 1);

// rate: rates what the rating keys rate (the shown selection, or the
// active photo in Compare and Survey) and shows their toast; false, with
// the error's toast, when the command failed.
bool rate(OmbrevalisApp& app, unsigned stars);

}  // namespace ui::shortcuts
