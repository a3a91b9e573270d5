// The Settings window's body: the tab bar and the tabs, and the small
// layout pieces every tab uses (a labelled row, headings, hints, checks and
// rows of choice buttons).
//
//   ui::panels::settings::body(app, ui, tab);   // once per frame, inside the dialog
#pragma once

#include <cstdint>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/ui.hpp"
#include "engine/importing/defaults.hpp"
#include "json/value.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/state/enums.hpp"
#include "ui/widgets/theme.hpp"

namespace ui {
class OmbrevalisApp;
}
namespace catalog {
class Catalog;
}

namespace ui::panels::settings {

// library_name: the library folder's last component, or the whole path
// when it has none ("/", "C:\").
std::string library_name(std::string_view path);

// TABS: the tab ids in their order.
inline constexpr std::array<std::string_view, 7> TABS{"general", "import",    "performance", "display",
                                                      "interface", "faces", "denoise"};

// content_width: the tabs' width for a window whose content is `screen`
// points wide: 64 less, within 240 … 560.
float content_width(float screen);

// body: one frame of the window; a tab button replaces `tab`.
void body(OmbrevalisApp& app, gui::Ui& ui, std::string& tab);

// row: a 150-point label cell (translated; empty keeps the cell) and the
// row's controls beside it.
void row(gui::Ui& ui, std::string_view label, const std::function<void(gui::Ui&)>& controls);
void heading(gui::Ui& ui, const theme::Tokens& t, std::string_view text);
void hint(gui::Ui& ui, const theme::Tokens& t, std::string_view text);
// check: a checkbox bound to `value`, registered as "check:{id}"; true
// when it changed this frame.
bool check(gui::Ui& ui, std::string_view id, bool& value, std::string_view label);
// choices: one text button per option, ids "{prefix}-{index}"; true when a
// click stored a different value.
template <class T>
bool choices(gui::Ui& ui, std::string_view prefix, const std::vector<std::pair<T, std::string_view>>& options,
             T& value);

// theme_preview_size: the miniature's height for a width (at most 130),
// and the left edge of its right-hand panel.
std::pair<float, float> theme_preview_size(float width);
// card_width: each card's width for the available width (stacked below
// 440 points: the whole width).
float card_width(float available);
// card_body_width: the inside of a card: 18 less, within 120 … 240.
float card_body_width(float card);
// theme_preview: paints the window in miniature in a theme's colours.
void theme_preview(gui::Ui& ui, theme::ThemeKind kind, float width);
// toggle_favorite: adds the theme id, or removes every copy of it.
void toggle_favorite(std::vector<std::string>& favorites, std::string_view id);

void general_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t);
void interface_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t);
void appearance(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t);
void display_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t);
// primaries_line: "R 0.640, 0.330   G 0.300, 0.600   B 0.150, 0.060" from a
// profile's description (0.000 for a missing value).
std::string primaries_line(const json::Value& description);

// ---- Import tab
void import_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t);
// PresetChoice: what preset_combo's popup chose this frame (changed false:
// nothing, or the current value again); preset none: the no-preset choice.
struct PresetChoice {
  bool changed = false;
  std::optional<std::string> preset;
};
// preset_combo: a 240-point combo of the session's presets under
// "combo:{id}", with `none_label` first; a stored id naming no preset shows
// marked missing ("{id} (missing)", "{id}（缺失）").
PresetChoice preset_combo(OmbrevalisApp& app, gui::Ui& ui, std::string_view id, const std::optional<std::string>& current,
                          std::string_view none_label);
// cameras: the raw photos' camera names and the per-camera entries' names,
// sorted by their lower-case form, one of each name whatever its ASCII case
// (the first in catalog order). The photos' part is kept until the catalog
// changes; camera_list_builds counts its rebuilds on this thread.
std::vector<std::string> cameras(OmbrevalisApp& app, const std::vector<engine::import::CameraDefault>& entries);
std::vector<std::string> cameras(const catalog::Catalog& catalog, const std::vector<engine::import::CameraDefault>& entries);
std::uint64_t camera_list_builds();

// ---- Performance tab
void performance_tab(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t);
void smart_previews(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t);
// cache_shown: the Size limit option shown for a stored cacheMb (2048 for
// 0 and anything off the list).
std::uint32_t cache_shown(std::uint32_t cache_mb);
// existing_mode: "move", "leave" or "discard" for the stored choice; "move"
// for a choice off the list and whenever there are no smart previews.
std::string_view existing_mode(std::uint32_t choice, std::uint64_t count);
// memory_auto_label: "Automatic (8192 MB)" in the current language.
std::string memory_auto_label(std::uint64_t mb);
// gpu_status: the GPU line under "Use the GPU for rendering".
std::string gpu_status(bool available, const std::optional<std::string>& adapter, const std::optional<std::string>& reason);
// smart_count_text: "1 smart preview · 0.9 MB" in the current language.
std::string smart_count_text(std::uint64_t count, std::uint64_t bytes);
// smart_change_message: the toast after the smart-preview folder changed.
std::string smart_change_message(const json::Value& answer, std::string_view mode);

}  // namespace ui::panels::settings
