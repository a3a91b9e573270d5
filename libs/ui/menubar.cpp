/*
 * Turns a shortcut's notation into menu text in one left-to-right pass, either swapping Cmd in
 * place or gathering modifier symbols ahead of the key.
 */
#include "ui/menubar.hpp"

#include <vector>

namespace ui::menubar {

std::string shortcut_text(std::string_view shortcut, bool mac_symbols) {
  if (!mac_symbols) {
    std::string out;
    for (std::size_t i = 0; i < shortcut.size();) {
      // Near the end substr just returns fewer characters, since i stays below size().
      if (shortcut.substr(i, 3) == "Cmd") {
        out += "Ctrl";
        i += 3;
      } else {
        out += shortcut[i++];
      }
    }
    return out;
  }
  std::string mods;
  std::string_view key;
  for (std::size_t start = 0;;) {
    std::size_t plus = shortcut.find('+', start);
    std::string_view part = shortcut.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (part == "Alt") mods += "⌥";
    else if (part == "Cmd") mods += "⌘";
    else if (part == "Ctrl") mods += "⌃";
    else if (part == "Shift") mods += "⇧";
    else key = part;
    // Tested after the part is handled, because the last part, the D of "Cmd+Shift+D", has no plus
    // behind it.
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (key == "Left") return mods + "←";
  if (key == "Right") return mods + "→";
  if (key == "Delete") return mods + "⌫";
  if (key == "Escape") return mods + "⎋";
  return mods + std::string(key);
}

}  // namespace ui::menubar
