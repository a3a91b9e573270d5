/*
 * Turns shortcut text such as "Cmd+Shift+A" into comparable values and back, and keeps a caller's
 * KeyMap of overrides on top of built-in defaults. A fixed command list, built on first use from
 * the interface and engine tables, supplies the ids and default shortcuts. A JSON request enters
 * through set_shortcut and goes to assign or reset, where the text is parsed, checked against
 * reserved combinations, taken away from other commands that hold it and then stored. Comparisons
 * run on parsed values, so two spellings of one key still collide.
 */
#include "ui/menus/shortcuts.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/cmd/command.hpp"
#include "ui/menus/menus.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::shortcuts {
namespace {

struct Alias {
  std::string_view name;
  std::string_view key;
};

// The names a key is also known by, mapped to its canonical name.
constexpr std::array<Alias, 44> ALIASES{{
    {"!", "Exclamationmark"}, {":", "Colon"},        {";", "Semicolon"},       {".", "Period"},
    {"?", "Questionmark"},    {"{", "OpenCurlyBracket"}, {"}", "CloseCurlyBracket"}, {"`", "Backtick"},
    {"|", "Pipe"},            {" ", "Space"},        {"ArrowUp", "Up"},        {"ArrowDown", "Down"},
    {"ArrowLeft", "Left"},    {"ArrowRight", "Right"}, {"Esc", "Escape"},     {"Return", "Enter"},
    {"NumpadEnter", "Enter"}, {"Help", "Insert"},    {"Backspace", "Delete"},  {"Comma", ","},
    {"Minus", "-"},           {"Slash", "/"},        {"Backslash", "\\"},      {"Quote", "'"},
    {"Equal", "="},           {"Equals", "="},       {"Grave", "Backtick"},    {"Backquote", "Backtick"},
    {"OpenBracket", "["},     {"BracketLeft", "["},  {"CloseBracket", "]"},    {"BracketRight", "]"},
    {"NumpadAdd", "Plus"},    {"NumpadSubtract", "-"}, {"NumpadDivide", "/"}, {"NumpadDecimal", "Period"},
    {"Delete", "Delete"},     {"Up", "Up"},          {"Down", "Down"},         {"Left", "Left"},
    {"Right", "Right"},       {"Escape", "Escape"},  {"Tab", "Tab"},           {"Enter", "Enter"},
}};

// Names that are already canonical and map to themselves. "Plus" is needed because '+' separates
// tokens and so cannot stand for a key.
constexpr std::array<std::string_view, 29> NAMED{
    "Space", "Insert", "Home", "End", "PageUp", "PageDown", "Copy", "Cut", "Paste", "BrowserBack",
    "IntlBackslash", ",", "/", "[", "]", "-", "=", "'", "\\", "Colon", "Pipe", "Questionmark",
    "Exclamationmark", "OpenCurlyBracket", "CloseCurlyBracket", "Backtick", "Period", "Plus", "Semicolon"};

// is_sign: one character that is neither a letter nor a digit nor a space
// ("@", "(", "€"): a sign a layout types, written as itself.
bool is_sign(std::string_view token) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(token.data());
  const auto length = static_cast<std::int32_t>(token.size());
  std::int32_t at = 0;
  UChar32 c = 0;
  if (length == 0 || token == "+") return false;
  U8_NEXT(bytes, at, length, c);
  // U8_NEXT gives a negative value for malformed UTF-8, and at == length demands that one code
  // point used up the whole token: "€" consumes all three bytes and passes, "@@" stops after one
  // of two and fails.
  return c >= 0 && at == length && u_isgraph(c) && !u_isalnum(c);
}

// Returns the canonical name of a key, or nullopt. The tables come before is_sign on purpose: "."
// must become "Period" here, or it would pass as a plain sign and no longer equal the spelled-out
// name.
std::optional<std::string> key_name(std::string_view token) {
  for (const Alias& a : ALIASES)
    if (a.name == token) return std::string(a.key);
  for (std::string_view n : NAMED)
    if (n == token) return std::string(n);
  if (token.size() == 1) {
    char c = token[0];
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(token);
  }
  if (is_sign(token)) return std::string(token);
  if (token.size() == 1) return std::nullopt;
  // Matches the prefix plus exactly one character in the range and returns only that character, so
  // "KeyA" gives "A", and "Numpad7" gives the same "7" as "Digit7".
  auto suffix = [&](std::string_view prefix, char lo, char hi) -> std::optional<std::string> {
    if (token.size() == prefix.size() + 1 && token.starts_with(prefix) && token.back() >= lo && token.back() <= hi)
      return std::string(1, token.back());
    return std::nullopt;
  };
  if (auto k = suffix("Key", 'A', 'Z')) return k;
  if (auto k = suffix("Digit", '0', '9')) return k;
  if (auto k = suffix("Numpad", '0', '9')) return k;
  if (token.size() >= 2 && token.size() <= 3 && token[0] == 'F') {
    int n = 0;
    for (char c : token.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    // F1 to F35 pass, without a leading zero: "F12" builds n as 1, then 12, and is accepted, while
    // "F05" and "F36" are not.
    if (token[1] != '0' && n >= 1 && n <= 35) return std::string(token);
  }
  return std::nullopt;
}

}  // namespace

// Modifier words are case-sensitive and may come in any order. An unknown or empty token fails the
// whole text, so "" and "Cmd++" give nullopt, and so does "Cmd+Shift", which names no key.
std::optional<Shortcut> parse(std::string_view text) {
  Shortcut out;
  bool has_key = false;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    std::string_view token = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (token == "Cmd") out.command = true;
    else if (token == "Ctrl") out.ctrl = true;
    else if (token == "Alt") out.alt = true;
    else if (token == "Shift") out.shift = true;
    else if (auto key = key_name(token)) {
      out.key = std::move(*key);
      has_key = true;
    } else {
      return std::nullopt;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!has_key) return std::nullopt;
  return out;
}

// Modifiers come out in a fixed order, so "Shift+Cmd+a", once parsed, is written as "Cmd+Shift+A".
std::string format(const Shortcut& s) {
  std::string out;
  if (s.mac_command || s.command) out += "Cmd+";
  // When command is set without mac_command, ctrl adds nothing to the text and the two flags share
  // the single "Cmd+".
  if (s.ctrl && !(s.command && !s.mac_command)) out += "Ctrl+";
  if (s.alt) out += "Alt+";
  if (s.shift) out += "Shift+";
  return out + s.key;
}

// Built once, on the first call, and not changed afterwards; find_bindable depends on that, since
// it keeps pointers into this vector.
const std::vector<Bindable>& bindables() {
  static const std::vector<Bindable> list = [] {
    std::vector<Bindable> out;
    std::unordered_set<std::string_view> seen;
    for (const menus::UiCommand& row : menus::UI_COMMANDS) {
      // The first row with an id wins. Interface rows are read before engine specs, so an engine
      // command that repeats an interface id is skipped.
      if (!seen.insert(row.id).second) continue;
      out.push_back({std::string(row.id), std::string(row.label),
                     row.shortcut ? std::optional<std::string>(std::string(*row.shortcut)) : std::nullopt});
    }
    // An engine default that a user-interface default already uses is
    // left out: the interface's command has that key.
    std::vector<Shortcut> ui_defaults;
    for (const Bindable& b : out)
      if (b.default_shortcut)
        if (auto v = parse(*b.default_shortcut)) ui_defaults.push_back(*v);
    for (const engine::cmd::CommandSpec& spec : engine::cmd::command_specs()) {
      if (!seen.insert(spec.id).second) continue;
      std::optional<std::string> def;
      if (spec.shortcut) {
        auto v = parse(*spec.shortcut);
        // A default that does not parse is dropped as well; the command itself stays in the list
        // without a shortcut.
        if (v && std::find(ui_defaults.begin(), ui_defaults.end(), *v) == ui_defaults.end())
          def = std::string(*spec.shortcut);
      }
      out.push_back({std::string(spec.id), std::string(spec.label), std::move(def)});
    }
    return out;
  }();
  return list;
}

const Bindable* find_bindable(std::string_view id) {
  static const std::unordered_map<std::string_view, const Bindable*> index = [] {
    std::unordered_map<std::string_view, const Bindable*> out;
    for (const Bindable& b : bindables()) out.emplace(b.id, &b);
    return out;
  }();
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// A missing entry means the default applies, an empty string means the shortcut was removed, and
// text that does not parse falls back to the default. Valid text is returned as stored, not
// reformatted.
std::optional<std::string> shortcut_of(const KeyMap& keymap, std::string_view id) {
  const Bindable* b = find_bindable(id);
  if (!b) return std::nullopt;
  if (auto it = keymap.find(std::string(id)); it != keymap.end()) {
    if (it->second.empty()) return std::nullopt;
    if (parse(it->second)) return it->second;
  }
  return b->default_shortcut;
}

void set(KeyMap& keymap, std::string_view id, std::optional<std::string_view> text) {
  const Bindable* b = find_bindable(id);
  // The conditional yields a temporary, and binding it to a const reference keeps it alive until
  // the function returns.
  const std::optional<std::string>& def = b ? b->default_shortcut : std::optional<std::string>();
  const std::string key(id);
  if (!text) {
    // Erasing the entry would bring the default back, so an empty string records the removal;
    // without a default, erasing is enough.
    if (def) keymap[key] = "";
    else keymap.erase(key);
    return;
  }
  if (!b || !def) {
    keymap[key] = std::string(*text);
    return;
  }
  auto mine = parse(*text);
  auto theirs = parse(*def);
  // Text equal in meaning to the default needs no entry: with a default of "Escape", setting "Esc"
  // erases the override.
  if (mine && theirs && *mine == *theirs) keymap.erase(key);
  else if (mine || theirs) keymap[key] = std::string(*text);
  else keymap.erase(key);
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// These two commands may hold the same shortcut at once; conflicts asks with the ids in either
// order, so both are tested.
bool same_pair(std::string_view a, std::string_view b) {
  return (a == "photo.reject" && b == "crop.rotateAspect") || (a == "crop.rotateAspect" && b == "photo.reject");
}

}  // namespace

// Gives a command a shortcut and returns the ids that lost it. Null or blank text removes the
// shortcut instead. Every error return comes before the first change, so a failed call leaves the
// map as it was.
std::expected<std::vector<std::string>, std::string> assign(KeyMap& keymap, std::string_view id,
                                                            std::optional<std::string_view> text) {
  if (!find_bindable(id)) return std::unexpected(i18n::fill("unknown command: {}", {id}));
  std::string_view t = text ? trim(*text) : std::string_view();
  if (t.empty()) {
    set(keymap, id, std::nullopt);
    return std::vector<std::string>{};
  }
  auto value = parse(t);
  if (!value) return std::unexpected(i18n::fill("not a shortcut: {}", {t}));
  std::string canonical = format(*value);
  // The canonical form is stored only if it reads back to the same key; otherwise the trimmed
  // input is kept.
  if (!parse(canonical) || parse(canonical)->key != value->key) canonical = std::string(t);
  // Parsed values are compared, so "Cmd+Comma" is refused just like "Cmd+,".
  if (*value == *parse("Cmd+,") || *value == *parse("Cmd+Q"))
    return std::unexpected(i18n::fill("{} is reserved for the app menu", {menus::platform_keys(canonical)}));
  std::vector<std::string> removed = conflicts(keymap, id, *value);
  // Passing nullopt also hides a default: a command that held the combination by default gets an
  // empty entry, not an erased one.
  for (const auto& r : removed) set(keymap, r, std::nullopt);
  set(keymap, id, canonical);
  return removed;
}

// Checks the shortcut in effect for each other command, default or override, and returns the ids
// in bindables() order.
std::vector<std::string> conflicts(const KeyMap& keymap, std::string_view id, const Shortcut& shortcut) {
  std::vector<std::string> out;
  for (const Bindable& b : bindables()) {
    if (b.id == id || same_pair(b.id, id)) continue;
    auto current = shortcut_of(keymap, b.id);
    if (!current) continue;
    auto parsed = parse(*current);
    if (parsed && *parsed == shortcut) out.push_back(b.id);
  }
  return out;
}

// Goes through assign so that the default is also taken back from a command that has claimed it
// since.
std::expected<std::vector<std::string>, std::string> reset(KeyMap& keymap, std::string_view id) {
  const Bindable* b = find_bindable(id);
  if (!b) return std::unexpected(i18n::fill("unknown command: {}", {id}));
  if (b->default_shortcut) return assign(keymap, id, std::string_view(*b->default_shortcut));
  return assign(keymap, id, std::nullopt);
}

std::expected<json::Value, std::string> set_shortcut(KeyMap& keymap, const json::Value& args) {
  const json::Value* id = args.find("id");
  if (!id || !id->is_string()) return std::unexpected("missing id");
  const std::string name = id->as_string();
  std::expected<std::vector<std::string>, std::string> outcome;
  const json::Value* r = args.find("reset");
  // A true "reset" takes precedence, and "shortcut" is then not read. Otherwise "shortcut" must be
  // present, because null is the explicit request to remove it.
  if (r && r->is_bool() && r->as_bool()) {
    outcome = reset(keymap, name);
  } else {
    const json::Value* s = args.find("shortcut");
    if (!s) return std::unexpected("missing shortcut (null removes it)");
    if (!s->is_string() && !s->is_null()) return std::unexpected("shortcut must be a string or null");
    outcome = assign(keymap, name, s->is_string() ? std::optional<std::string_view>(s->as_string()) : std::nullopt);
  }
  if (!outcome) return std::unexpected(outcome.error());
  json::Value removed = json::Value::array();
  for (const auto& x : *outcome) removed.push_back(json::Value(x));
  json::Value out = json::Value::object();
  out["id"] = name;
  // Read back from the map after the change, so the reply holds the shortcut now in effect, or
  // null if there is none.
  auto now = shortcut_of(keymap, name);
  out["shortcut"] = now ? json::Value(*now) : json::Value();
  out["removedFrom"] = std::move(removed);
  return out;
}

}  // namespace ui::shortcuts
