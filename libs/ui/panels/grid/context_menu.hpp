// The photo context menu: what a secondary click on a grid cell offers (the
// single-photo and compare views show the same items after their own), and
// the colour-label block it shares with other menus.
//
//   gui::context_menu(cell_response, [&](gui::Ui& m) { grid::context_menu(app, m, id); });
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/labels.hpp"
#include "catalog/photo.hpp"
#include "gui/ui.hpp"
#include "json/value.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::grid {

// LabelChoice: what a label block's click chose in this frame: nothing
// (none), "no label" (an empty inner value) or one label.
using LabelChoice = std::optional<std::optional<catalog::model::ColorLabel>>;

// label_param: the label commands' text: "none", else "red" … "purple".
std::string label_param(std::optional<catalog::model::ColorLabel> label);

// label_items: one row per colour label (its dot and display name), then
// "None", a separator and "Edit Label Names…" (which opens that dialog).
// Rows register as "{prefix}:{label_param}"; `current` is shown selected.
LabelChoice label_items(OmbrevalisApp& app, gui::Ui& menu, std::optional<catalog::model::ColorLabel> current,
                        std::string_view prefix);

// label_menu: the photo menu's "Set Color Label" submenu: the block with
// the active photo's label marked; a choice labels the menu's targets and
// closes the menu (true when a label was chosen).
bool label_menu(OmbrevalisApp& app, gui::Ui& menu);


// The toasts of the items that read their results.
std::string similar_toast(i18n::Locale locale, std::size_t found);
std::string moved_toast(i18n::Locale locale, const json::Value& moved);
std::string exported_toast(i18n::Locale locale, std::size_t files);

// MenuConditions: which items are shown and which are enabled, read from
// the live state for the clicked photo once the menu acts on its targets
// (menu_conditions leaves move_to_folder to the menu).
struct MenuConditions {
  bool edit_in = false;         // the Edit In submenu is enabled
  bool add_to_album = false;    // the Add to Album submenu (else a disabled item)
  std::optional<catalog::model::AlbumId> album;  // Remove from Album, Set as Album Cover
  bool move_to_folder = false;  // a native folder dialog is offered (the menu asks once)
  bool paste = false;           // copied develop settings are held
  bool group = false;           // more than one photo is selected
  bool in_stack = false;        // the clicked photo belongs to a stack
  bool merge = false;           // more than one target
  bool locate = false;          // the clicked photo's file is offline
  bool show_in_finder = false;
  bool deleted = false;         // Restore and Delete Permanently, not Delete Photo

  bool operator==(const MenuConditions&) const = default;
};
MenuConditions menu_conditions(OmbrevalisApp& app, catalog::model::PhotoId photo);

// context_menu: the photo items for `photo`, drawn into an open menu once
// per frame. In its first frame an unselected photo becomes the selection
// (a failure closes the menu), and what is selected then is what the menu
// shows and acts on while it is open, whatever is selected meanwhile; it
// closes once another library is open or one of those photos left the
// library or went in or out of Recently Deleted.
void context_menu(OmbrevalisApp& app, gui::Ui& menu, catalog::model::PhotoId photo);

// photo_menu: the context menu of the cell `target` (opened by its
// secondary click) holding the photo items.
void photo_menu(OmbrevalisApp& app, const gui::Response& target, catalog::model::PhotoId photo);

}  // namespace ui::panels::grid
