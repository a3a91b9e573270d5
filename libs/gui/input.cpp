/*
 * Turns keys into names and back, compares held modifiers with a shortcut's pattern, and fills
 * images from raw bytes. The key functions share one table indexed by the enum's value; parsing
 * tries names, then symbols, lower-case letters and aliases. Logical modifier matching settles Alt
 * and Shift itself and leaves the rest to the exact match.
 */
#include "gui/input.hpp"

#include <array>
#include <cstring>

namespace gui {
namespace {

struct KeyNames {
  std::string_view name, symbol;
};

// Entry i belongs to the Key of value i, so the order must be the enum's. A surplus entry fails to
// compile, but a short list leaves empty names at the end and a swapped pair silently renames both
// keys.
constexpr std::array<KeyNames, KEY_COUNT> kNames = {{
    {"ArrowDown", "↓"}, {"ArrowLeft", "←"}, {"ArrowRight", "→"}, {"ArrowUp", "↑"},
    {"Escape", "Esc"}, {"Tab", "Tab"}, {"Backspace", "Backspace"}, {"Enter", "Enter"}, {"Space", "Space"},
    {"Insert", "Insert"}, {"Delete", "Delete"}, {"Home", "Home"}, {"End", "End"}, {"PageUp", "PgUp"},
    {"PageDown", "PgDn"}, {"Copy", "Copy"}, {"Cut", "Cut"}, {"Paste", "Paste"},
    {"Colon", ":"}, {"Comma", ","}, {"Backslash", "\\"}, {"Slash", "/"}, {"Pipe", "|"}, {"Questionmark", "?"},
    {"OpenBracket", "["}, {"CloseBracket", "]"}, {"Backtick", "`"},
    {"Minus", "-"}, {"Period", "."}, {"Plus", "+"}, {"Equals", "="}, {"Semicolon", ";"}, {"Quote", "'"},
    {"0", "0"}, {"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}, {"5", "5"}, {"6", "6"}, {"7", "7"}, {"8", "8"}, {"9", "9"},
    {"A", "A"}, {"B", "B"}, {"C", "C"}, {"D", "D"}, {"E", "E"}, {"F", "F"}, {"G", "G"}, {"H", "H"}, {"I", "I"},
    {"J", "J"}, {"K", "K"}, {"L", "L"}, {"M", "M"}, {"N", "N"}, {"O", "O"}, {"P", "P"}, {"Q", "Q"}, {"R", "R"},
    {"S", "S"}, {"T", "T"}, {"U", "U"}, {"V", "V"}, {"W", "W"}, {"X", "X"}, {"Y", "Y"}, {"Z", "Z"},
    {"F1", "F1"}, {"F2", "F2"}, {"F3", "F3"}, {"F4", "F4"}, {"F5", "F5"}, {"F6", "F6"}, {"F7", "F7"}, {"F8", "F8"},
    {"F9", "F9"}, {"F10", "F10"}, {"F11", "F11"}, {"F12", "F12"}, {"F13", "F13"}, {"F14", "F14"}, {"F15", "F15"},
    {"F16", "F16"}, {"F17", "F17"}, {"F18", "F18"}, {"F19", "F19"}, {"F20", "F20"}, {"F21", "F21"}, {"F22", "F22"},
    {"F23", "F23"}, {"F24", "F24"},
}};

struct Alias {
  std::string_view name;
  Key key;
};
// Tried last, so an alias cannot override a canonical name or a symbol.
constexpr Alias kAliases[] = {
    {"Down", Key::ArrowDown}, {"Left", Key::ArrowLeft}, {"Right", Key::ArrowRight}, {"Up", Key::ArrowUp},
    {"Esc", Key::Escape}, {"Return", Key::Enter}, {"Del", Key::Delete}, {"Ins", Key::Insert},
    {"PgUp", Key::PageUp}, {"PgDn", Key::PageDown}, {"Num0", Key::Num0}, {"Num1", Key::Num1}, {"Num2", Key::Num2},
    {"Num3", Key::Num3}, {"Num4", Key::Num4}, {"Num5", Key::Num5}, {"Num6", Key::Num6}, {"Num7", Key::Num7},
    {"Num8", Key::Num8}, {"Num9", Key::Num9}, {"Backquote", Key::Backtick}, {"Equal", Key::Equals},
    {"Question", Key::Questionmark},
};

}  // namespace

std::string_view key_name(Key key) {
  auto i = static_cast<std::size_t>(key);
  // Key::Count_ or a larger cast value gets "?" instead of a read past the table.
  return i < KEY_COUNT ? kNames[i].name : std::string_view("?");
}

std::string_view key_symbol(Key key) {
  auto i = static_cast<std::size_t>(key);
  return i < KEY_COUNT ? kNames[i].symbol : std::string_view("?");
}

std::optional<Key> key_from_name(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < KEY_COUNT; ++i) {
    if (kNames[i].name == name) return static_cast<Key>(i);
  }
  // Symbols of one character (",", "[", "+") and the arrows' symbols; a
  // lower-case letter is the letter key.
  for (std::size_t i = 0; i < KEY_COUNT; ++i) {
    const auto& sym = kNames[i].symbol;
    // Sizes are in bytes: "↑" takes three in UTF-8 and passes, as does "Esc", while "PgUp" has
    // four and is left to the aliases.
    if (sym == name && name.size() <= 3 && !(name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z')) return static_cast<Key>(i);
  }
  // Relies on A to Z being consecutive in Key: "c" gives A + 2, which is C.
  if (name.size() == 1 && name[0] >= 'a' && name[0] <= 'z') return static_cast<Key>(static_cast<int>(Key::A) + (name[0] - 'a'));
  for (const auto& a : kAliases) {
    if (a.name == name) return a.key;
  }
  return std::nullopt;
}

bool Modifiers::matches_logically(Modifiers pattern) const {
  // Alt must match; Shift named by the pattern must be down, and when the
  // pattern does not name it, it may be (Shift may be needed to type "+").
  if (pattern.alt != alt) return false;
  if (pattern.shift && !shift) return false;
  // The held Shift is copied into the pattern, so the exact match cannot fail on it: Ctrl+Shift
  // held matches a pattern of Ctrl alone.
  return matches_exact({alt, pattern.ctrl, shift, pattern.mac_cmd, pattern.command});
}

bool Modifiers::matches_exact(Modifiers pattern) const {
  if (alt != pattern.alt || shift != pattern.shift) return false;
  // On Linux command is ctrl: treat them as one key.
  bool cmd_here = command || ctrl || mac_cmd;
  // CTRL() and COMMAND() both reduce to true here, so either pattern matches a held Ctrl.
  bool cmd_there = pattern.command || pattern.ctrl || pattern.mac_cmd;
  return cmd_here == cmd_there;
}

ColorImage ColorImage::from_rgba_premultiplied(std::size_t w, std::size_t h, const std::uint8_t* bytes) {
  ColorImage img(w, h);
  // An empty image may come with null pointers, which memcpy must not be given. Rows are tightly
  // packed, 4 bytes a pixel.
  if (w * h != 0) std::memcpy(img.pixels.data(), bytes, w * h * 4);
  return img;
}

ColorImage ColorImage::from_rgba_unmultiplied(std::size_t w, std::size_t h, const std::uint8_t* bytes) {
  ColorImage img(w, h);
  for (std::size_t i = 0; i < w * h; ++i) {
    img.pixels[i] = Color32::from_rgba_unmultiplied(bytes[4 * i], bytes[4 * i + 1], bytes[4 * i + 2], bytes[4 * i + 3]);
  }
  return img;
}

}  // namespace gui
