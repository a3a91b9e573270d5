// The menu bar's texts that other widgets share.
#pragma once

#include <string>
#include <string_view>

namespace ui::menubar {

// shortcut_text: a shortcut in the program's notation ("Cmd+Shift+D") as
// menus show it: "Cmd" becomes "Ctrl", or with mac_symbols the modifier
// symbols followed by the key ("⌘⇧D"; Left, Right, Delete and Escape as
// arrows and symbols).
std::string shortcut_text(std::string_view shortcut, bool mac_symbols);

}  // namespace ui::menubar
