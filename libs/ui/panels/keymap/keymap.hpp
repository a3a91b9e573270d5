// The Keyboard Shortcuts editor: every bindable command with its shortcut,
// searched, rebound by pressing the new keys, cleared or restored, and the
// fixed keys below them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "gui/containers.hpp"
#include "gui/ui.hpp"
#include "json/value.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/widgets/theme.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::keymap {

// body: one frame of the editor, with the capture of a pending shortcut.
void body(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t);
// row: one command's row: label, shortcut button, clear and restore.
void row(OmbrevalisApp& app, gui::Grid::Rows& rows, const theme::Tokens& t, const shortcuts::Bindable& command,
         const std::optional<std::string>& shortcut);
// apply: app.setShortcut with `params`; "Removed from …" or the error as
// a toast.
void apply(OmbrevalisApp& app, const json::Value& params);
// fixed_keys: the keys no command row shows (the extra bindings and the
// digits), as (shortcut text, English description).
std::vector<std::pair<std::string, std::string>> fixed_keys();
// matching_rows: the commands listed for a search text, sorted by label.
std::vector<const shortcuts::Bindable*> matching_rows(const shortcuts::KeyMap& keymap, std::string_view search,
                                                      bool show_all, const std::optional<std::string>& capturing);
// removed_toast: "Removed from {}" in the interface language.
std::string removed_toast(const std::string& labels);

}  // namespace ui::panels::keymap
