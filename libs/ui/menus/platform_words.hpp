// Words that differ between the desktops: the name of the system's file
// manager, shortcuts as the platform writes them, and whether the companion
// editor is installed here.
#pragma once

#include <string>
#include <string_view>

namespace ui {
class OmbrevalisApp;
}

namespace ui::menus {

// reveal_text: the English text of the item that shows a file in the
// system's file manager ("Show in Finder" on macOS, "Show in File Manager"
// elsewhere); translated where it is drawn.
std::string_view reveal_text();

// shown_shortcut: the key of `id` in force, as the menus write it on this
// platform ("⇧⌘E" on macOS, "Ctrl+Shift+E" elsewhere); empty when unbound.
std::string shown_shortcut(const OmbrevalisApp& app, std::string_view id);

// platform_keys: a fixed key or modifier in the program's notation as this
// platform writes it ("Alt+1" and "Alt" here, "⌥1" and "⌥" on macOS; "Cmd"
// is "Ctrl" here).
std::string platform_keys(std::string_view keys);

// companion_installed: whether Kessimbra Pictal can be started here (at its
// set location, or found on this system).
bool companion_installed(const OmbrevalisApp& app);

}  // namespace ui::menus
