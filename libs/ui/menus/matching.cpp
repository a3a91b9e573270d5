// Which shortcuts this frame's key presses trigger: the bindable commands,
// the extra bindings and the digit keys, collected without running anything.
#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "json/json.hpp"
#include "ui/menus/shortcuts.hpp"

namespace ui::shortcuts {

const std::array<ExtraBinding, 25> EXTRA_BINDINGS{{
    {"Cmd+D", "library.selectNone", "{}"},
    {"Shift+E", "dialog.export", "{}"},
    {"Cmd+E", "app.exportPrevious", "{}"},
    {"Space", "view.zoomToggle", "{}"},
    {"F6", "view.filmstrip", "{}"},
    {"F7", "view.leftPanel", "{}"},
    {"Shift+M", "version.create", "{}"},
    {"Shift+X", "photo.flag", R"({"flag": "reject", "advance": true})"},
    {"Shift+Z", "photo.flag", R"({"flag": "pick", "advance": true})"},
    {"Shift+U", "photo.flag", R"({"flag": "none", "advance": true})"},
    {"Shift+6", "photo.label", R"({"label": "red", "advance": true})"},
    {"Shift+7", "photo.label", R"({"label": "yellow", "advance": true})"},
    {"Shift+8", "photo.label", R"({"label": "green", "advance": true})"},
    {"Shift+9", "photo.label", R"({"label": "blue", "advance": true})"},
    {"Shift+{", "brush.featherLess", "{}"},
    {"Shift+}", "brush.featherMore", "{}"},
    {"Alt+1", "keyword.toggleFromSet", R"({"index": 1})"},
    {"Alt+2", "keyword.toggleFromSet", R"({"index": 2})"},
    {"Alt+3", "keyword.toggleFromSet", R"({"index": 3})"},
    {"Alt+4", "keyword.toggleFromSet", R"({"index": 4})"},
    {"Alt+5", "keyword.toggleFromSet", R"({"index": 5})"},
    {"Alt+6", "keyword.toggleFromSet", R"({"index": 6})"},
    {"Alt+7", "keyword.toggleFromSet", R"({"index": 7})"},
    {"Alt+8", "keyword.toggleFromSet", R"({"index": 8})"},
    {"Alt+9", "keyword.toggleFromSet", R"({"index": 9})"},
}};

std::string_view key_of(gui::Key key) {
  using K = gui::Key;
  static constexpr std::array<std::string_view, 26> LETTERS{"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                                            "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                                            "S", "T", "U", "V", "W", "X", "Y", "Z"};
  static constexpr std::array<std::string_view, 10> DIGITS{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  static constexpr std::array<std::string_view, 24> FKEYS{"F1",  "F2",  "F3",  "F4",  "F5",  "F6",  "F7",  "F8",
                                                          "F9",  "F10", "F11", "F12", "F13", "F14", "F15", "F16",
                                                          "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
  const auto n = static_cast<std::size_t>(key);
  if (key >= K::A && key <= K::Z) return LETTERS[n - static_cast<std::size_t>(K::A)];
  if (key >= K::Num0 && key <= K::Num9) return DIGITS[n - static_cast<std::size_t>(K::Num0)];
  if (key >= K::F1 && key <= K::F24) return FKEYS[n - static_cast<std::size_t>(K::F1)];
  switch (key) {
    case K::ArrowDown: return "Down";
    case K::ArrowLeft: return "Left";
    case K::ArrowRight: return "Right";
    case K::ArrowUp: return "Up";
    case K::Escape: return "Escape";
    case K::Tab: return "Tab";
    case K::Backspace: return "Delete";
    case K::Delete: return "Delete";
    case K::Enter: return "Enter";
    case K::Space: return "Space";
    case K::Insert: return "Insert";
    case K::Home: return "Home";
    case K::End: return "End";
    case K::PageUp: return "PageUp";
    case K::PageDown: return "PageDown";
    case K::Copy: return "Copy";
    case K::Cut: return "Cut";
    case K::Paste: return "Paste";
    case K::Colon: return "Colon";
    case K::Comma: return ",";
    case K::Backslash: return "\\";
    case K::Slash: return "/";
    case K::Pipe: return "Pipe";
    case K::Questionmark: return "Questionmark";
    case K::OpenBracket: return "[";
    case K::CloseBracket: return "]";
    case K::Backtick: return "Backtick";
    case K::Minus: return "-";
    case K::Period: return "Period";
    case K::Plus: return "Plus";
    case K::Equals: return "=";
    case K::Semicolon: return "Semicolon";
    case K::Quote: return "'";
    default: return {};
  }
}

namespace {
Shortcut shortcut_with(gui::Modifiers m, std::string key) {
  Shortcut s;
  s.alt = m.alt;
  s.ctrl = m.ctrl;
  s.shift = m.shift;
  s.mac_command = m.mac_cmd;
  s.command = m.command;
  s.key = std::move(key);
  return s;
}
}  // namespace

std::optional<Shortcut> captured(gui::Key key, gui::Modifiers m) {
  const std::string_view name = key_of(key);
  if (name.empty()) return std::nullopt;
  return shortcut_with(m, std::string(name));
}

namespace {
char32_t shortcut_character(std::string_view key);
std::string character_key(char32_t c);
}  // namespace

std::optional<Shortcut> captured(const gui::Event::Key& press) {
  gui::Modifiers mods = press.modifiers;
  // A sign the layout reaches with Shift or a level key (AltGr) is the
  // shortcut, written as that sign: "/" is Shift+7 on a German layout,
  // "(" its Shift+8 and "@" its AltGr+Q.
  const char32_t c = press.typed;
  if (c != 0 && c != press.alone && u_isgraph(static_cast<UChar32>(c)) && !u_isalnum(static_cast<UChar32>(c))) {
    if (press.shift_typed()) mods.shift = false;
    return shortcut_with(mods, character_key(c));
  }
  if (press.shift_typed() && shortcut_character(key_of(press.key)) == press.typed) mods.shift = false;
  return captured(press.key, mods);
}

namespace {

bool is_digit(std::string_view k) { return k.size() == 1 && k[0] >= '0' && k[0] <= '9'; }

bool modifiers_match(const gui::Modifiers& e, const Shortcut& s) {
  if (e.alt != s.alt || e.shift != s.shift) return false;
  if (s.ctrl) return e.ctrl;
  if (e.command != s.command) return false;
  return !(e.ctrl && !e.command);
}

// brace_key: the key that types a brace with Shift. The window reports the
// unshifted key with the Shift modifier, so "Shift+{" is Shift with "[" (on
// a US layout) or with the key at the bracket's place on another layout.
std::string_view brace_key(std::string_view key) {
  if (key == "OpenCurlyBracket") return "[";
  if (key == "CloseCurlyBracket") return "]";
  return {};
}

// shortcut_character: the character a shortcut's key is written with ("/",
// "\\", "[", "Period"), or 0 for a letter, a digit or a named key.
char32_t shortcut_character(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, char32_t>, 18> CHARACTERS{{
      {"/", U'/'}, {"\\", U'\\'}, {"[", U'['}, {"]", U']'}, {",", U','}, {"Period", U'.'},
      {"-", U'-'}, {"=", U'='}, {"Plus", U'+'}, {"Semicolon", U';'}, {"Colon", U':'}, {"'", U'\''},
      {"Backtick", U'`'}, {"Questionmark", U'?'}, {"Pipe", U'|'}, {"OpenCurlyBracket", U'{'},
      {"CloseCurlyBracket", U'}'}, {"Exclamationmark", U'!'},
  }};
  for (const auto& [name, c] : CHARACTERS)
    if (name == key) return c;
  // Any other sign is written as itself ("@", "(", "€").
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.data());
  const auto length = static_cast<std::int32_t>(key.size());
  std::int32_t at = 0;
  UChar32 c = 0;
  if (length == 0) return 0;
  U8_NEXT(bytes, at, length, c);
  if (c < 0 || at != length || u_isalnum(c) || !u_isgraph(c)) return 0;
  return static_cast<char32_t>(c);
}

// character_key: how a shortcut names the key of a sign: its name where it
// has one ("Period", "Plus", "/"), else the sign itself.
std::string character_key(char32_t c) {
  for (std::string_view name : {"/", "\\", "[", "]", ",", "Period", "-", "=", "Plus", "Semicolon", "Colon", "'",
                                "Backtick", "Questionmark", "Pipe", "OpenCurlyBracket", "CloseCurlyBracket",
                                "Exclamationmark"})
    if (shortcut_character(name) == c) return std::string(name);
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  std::string out(bytes, static_cast<std::size_t>(length));
  return out;
}

bool on_digit_row(const gui::Event::Key& k) {
  return k.physical_key && *k.physical_key >= gui::Key::Num0 && *k.physical_key <= gui::Key::Num9;
}

// The digit row types digits whatever the layout types there (a French
// layout's "&" key is the 1), and a character reached on it with Shift or
// AltGr is that character when a shortcut is written with it (a German
// layout's Shift+7 is "/"). What the row's press stands for is settled
// against the shortcuts in force: digit_claimed and character_claimed.
bool digit_claimed(const gui::Event::Key& k, std::span<const std::optional<Shortcut>> in_force);
bool character_claimed(const gui::Event::Key& k, std::span<const std::optional<Shortcut>> in_force);

// by_character: a press that says what it typed matches a shortcut
// written with a character when it typed that character, whatever key
// and Shift the layout reaches it with; with Shift named, also the key
// that types it unshifted ("Shift+[" on a US layout types "{").
bool by_character(const gui::Event::Key& k, const Shortcut& s, char32_t c) {
  gui::Modifiers mods = k.modifiers;
  if (k.typed == c) {
    if (k.shift_typed()) mods.shift = s.shift;
    return modifiers_match(mods, s);
  }
  return s.shift && k.shift_typed() && k.unshifted == c && modifiers_match(mods, s);
}

bool plus_claimed(const gui::Event::Key& k, std::span<const std::optional<Shortcut>> in_force) {
  for (const auto& s : in_force)
    if (s && s->key == "Plus" && by_character(k, *s, U'+')) return true;
  return false;
}

bool event_matches(const gui::Event::Key& k, const Shortcut& s, std::span<const std::optional<Shortcut>> in_force) {
  const gui::Key key = k.key;
  const std::optional<gui::Key> physical = k.physical_key;
  if (is_digit(s.key)) {
    // Digits by their place on the digit row; the keypad's by their key.
    if (!on_digit_row(k)) return key_of(key) == s.key && modifiers_match(k.modifiers, s);
    return key_of(*physical) == s.key && modifiers_match(k.modifiers, s) && !character_claimed(k, in_force);
  }
  // "=" and "+" share a key on a US layout, and Zoom In is written with
  // "=": a press that types "+" (Shift with "=", or the "+" key of a
  // German layout) is "=" too, unless a shortcut in force is written with
  // "+".
  if (s.key == "=" && k.typed == U'+' && by_character(k, s, U'+') && !plus_claimed(k, in_force)) return true;
  // A "+" key that says nothing of what it types (the keypad's, or any
  // with Ctrl where the window system names no character) is the same
  // "=", as the keypad's "-" is Zoom Out's "-".
  if (s.key == "=" && key == gui::Key::Plus && k.typed == 0 && modifiers_match(k.modifiers, s) &&
      std::none_of(in_force.begin(), in_force.end(), [](const auto& f) { return f && f->key == "Plus"; }))
    return true;
  if (k.typed != 0) {
    if (const char32_t c = shortcut_character(s.key)) {
      if (by_character(k, s, c) && !(on_digit_row(k) && digit_claimed(k, in_force))) return true;
      if (brace_key(s.key).empty()) return false;
    }
  }
  // A letter's key that typed a sign with a level key (AltGr+Q is "@" on
  // a German layout) is that sign where a shortcut is written with it.
  if (s.key.size() == 1 && s.key[0] >= 'A' && s.key[0] <= 'Z' && character_claimed(k, in_force)) return false;
  bool key_ok = key_of(key) == s.key;
  if (!key_ok && s.shift) {
    if (const std::string_view bracket = brace_key(s.key); !bracket.empty())
      key_ok = key_of(key) == bracket || (physical && key_of(*physical) == bracket);
  }
  return key_ok && modifiers_match(k.modifiers, s);
}

// character_claimed: the row's press typed, with Shift or AltGr, a
// character a shortcut in force is written with.
bool character_claimed(const gui::Event::Key& k, std::span<const std::optional<Shortcut>> in_force) {
  if (k.typed == 0 || k.typed == k.alone) return false;
  for (const auto& s : in_force)
    if (s && !is_digit(s->key))
      if (const char32_t c = shortcut_character(s->key); c != 0 && by_character(k, *s, c)) return true;
  return false;
}

// digit_claimed: the row's press is its digit: a digit alone or with Shift
// always (ratings and labels), with Ctrl or Alt when a shortcut in force
// is written with the digit; a character the layout types there with
// those modifiers otherwise ("-" on a French layout's 6 key, Ctrl+- zooms
// out).
bool digit_claimed(const gui::Event::Key& k, std::span<const std::optional<Shortcut>> in_force) {
  if (!k.modifiers.alt && !k.modifiers.ctrl && !k.modifiers.command && !k.modifiers.mac_cmd)
    return k.typed == k.alone || !character_claimed(k, in_force);
  const std::string_view digit = key_of(*k.physical_key);
  for (const auto& s : in_force)
    if (s && s->key == digit && modifiers_match(k.modifiers, *s)) return true;
  return false;
}

bool matches_claimed(std::span<const gui::Event> events, gui::Modifiers current, const Shortcut& s,
                     std::span<const std::optional<Shortcut>> in_force) {
  for (const gui::Event& e : events) {
    if (const auto* k = e.get<gui::Event::Key>()) {
      if (k->pressed && event_matches(*k, s, in_force)) return true;
      continue;
    }
    std::optional<gui::Key> key;
    if (e.get<gui::Event::Copy>()) key = gui::Key::C;
    else if (e.get<gui::Event::Cut>()) key = gui::Key::X;
    else if (e.get<gui::Event::Paste>()) key = gui::Key::V;
    if (!key) continue;
    gui::Modifiers mods = current;
    if (!mods.command) mods = gui::Modifiers{false, false, false, false, true};
    if (event_matches(gui::Event::Key{*key, std::nullopt, true, false, mods}, s, in_force)) return true;
  }
  return false;
}

}  // namespace

bool matches(std::span<const gui::Event> events, gui::Modifiers current, const Shortcut& s) {
  return matches_claimed(events, current, s, {});
}

namespace {

// The shortcuts in force, parsed once per key map: every bindable's, the
// custom bindings' and the extra bindings'.
struct Parsed {
  KeyMap keymap;
  bool built = false;
  std::vector<std::optional<Shortcut>> bindable;  // by bindable index
  std::vector<std::string> bindable_text;
  std::vector<Shortcut> custom;
  std::array<std::optional<Shortcut>, 25> extra;
  // Every shortcut above, for what a typed character claims.
  std::vector<std::optional<Shortcut>> in_force;
};

const Parsed& parsed_for(const KeyMap& keymap) {
  static Parsed cache;
  if (cache.built && cache.keymap == keymap) return cache;
  cache.keymap = keymap;
  cache.built = true;
  const auto& list = bindables();
  cache.bindable.assign(list.size(), std::nullopt);
  cache.bindable_text.assign(list.size(), std::string());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (auto text = shortcut_of(keymap, list[i].id)) {
      cache.bindable[i] = parse(*text);
      cache.bindable_text[i] = *text;
    }
  }
  cache.custom.clear();
  for (const auto& [id, text] : keymap)
    if (!text.empty())
      if (auto v = parse(text)) cache.custom.push_back(*v);
  for (std::size_t i = 0; i < EXTRA_BINDINGS.size(); ++i) cache.extra[i] = parse(EXTRA_BINDINGS[i].shortcut);
  cache.in_force = cache.bindable;
  cache.in_force.insert(cache.in_force.end(), cache.extra.begin(), cache.extra.end());
  return cache;
}

bool any_press(std::span<const gui::Event> events) {
  for (const gui::Event& e : events) {
    if (const auto* k = e.get<gui::Event::Key>()) {
      if (k->pressed) return true;
    } else if (e.get<gui::Event::Copy>() || e.get<gui::Event::Cut>() || e.get<gui::Event::Paste>()) {
      return true;
    }
  }
  return false;
}

Shortcut plain(std::string_view key, bool shift = false) {
  Shortcut s;
  s.shift = shift;
  s.key = std::string(key);
  return s;
}

}  // namespace

std::optional<std::string> grid_bracket_command(const KeyMap& keymap, bool grid, std::string_view id,
                                                const Shortcut& shortcut) {
  if (!grid) return std::string(id);
  std::string_view replacement;
  if (id == "brush.larger" && shortcut == plain("]")) replacement = "photo.increaseRating";
  else if (id == "brush.smaller" && shortcut == plain("[")) replacement = "photo.decreaseRating";
  else return std::string(id);
  for (const auto& [other, text] : keymap) {
    if (other == id || text.empty() || !find_bindable(other)) continue;
    if (auto v = parse(text); v && *v == shortcut) return std::nullopt;
  }
  return std::string(replacement);
}

Pressed collect(std::span<const gui::Event> events, gui::Modifiers current, const KeyMap& keymap,
                const CollectOptions& options) {
  Pressed out;
  if (!any_press(events)) return out;
  const Parsed& p = parsed_for(keymap);
  auto native = [&](std::string_view text) {
    return options.native && options.native->contains(std::string(text));
  };
  auto custom_has = [&](const Shortcut& s) { return std::find(p.custom.begin(), p.custom.end(), s) != p.custom.end(); };
  static const std::optional<Shortcut> backslash = parse("\\");
  auto held = [&](const Shortcut& s) { return options.before_held && backslash && s == *backslash; };
  const auto& list = bindables();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& s = p.bindable[i];
    if (!s) continue;
    if (native(p.bindable_text[i])) continue;
    if (s->key == "Escape" && options.escape_blocked) continue;
    if (held(*s)) continue;
    if (!matches_claimed(events, current, *s, p.in_force)) continue;
    if (auto id = grid_bracket_command(keymap, options.grid, list[i].id, *s)) out.actions.push_back(std::move(*id));
  }
  for (std::size_t i = 0; i < EXTRA_BINDINGS.size(); ++i) {
    const auto& s = p.extra[i];
    if (!s) continue;
    if (native(EXTRA_BINDINGS[i].shortcut)) continue;
    if (s->key == "Escape" && options.escape_blocked) continue;
    if (held(*s)) continue;
    if (custom_has(*s)) continue;
    if (!matches_claimed(events, current, *s, p.in_force)) continue;
    // The same press already runs the command through its own shortcut
    // (Shift+[ is both the feather's shortcut and Shift+{): once is enough.
    if (EXTRA_BINDINGS[i].args == std::string_view("{}") &&
        std::find(out.actions.begin(), out.actions.end(), EXTRA_BINDINGS[i].id) != out.actions.end())
      continue;
    auto args = json::parse(EXTRA_BINDINGS[i].args);
    out.commands.emplace_back(std::string(EXTRA_BINDINGS[i].id), args ? std::move(*args) : json::Value());
  }
  static constexpr std::array<std::string_view, 10> DIGITS{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  for (int n = 0; n <= 5; ++n) {
    const Shortcut bare = plain(DIGITS[n]);
    if (matches_claimed(events, current, bare, p.in_force) && !native(DIGITS[n]) && !custom_has(bare))
      out.actions.push_back("rate:" + std::to_string(n) + ":0");
    const Shortcut shifted = plain(DIGITS[n], true);
    if (matches_claimed(events, current, shifted, p.in_force) && !custom_has(shifted))
      out.actions.push_back("rate:" + std::to_string(n) + ":1");
  }
  static constexpr std::array<std::string_view, 4> COLOURS{"red", "yellow", "green", "blue"};
  for (int n = 6; n <= 9; ++n) {
    const Shortcut bare = plain(DIGITS[n]);
    if (matches_claimed(events, current, bare, p.in_force) && !native(DIGITS[n]) && !custom_has(bare))
      out.actions.push_back("label:" + std::string(COLOURS[n - 6]));
  }
  return out;
}

}  // namespace ui::shortcuts
