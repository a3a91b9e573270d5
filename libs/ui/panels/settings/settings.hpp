// The Settings window's body: the tab bar and the tabs, and the small
// layout pieces every tab uses (a labelled row, headings, hints, checks and
// rows of choice buttons).
//
//   ui::panels::settings::body(app, ui, tab);   // once per frame, inside the dialog
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/ui.hpp"
#include "json/value.hpp"
#include "ui/state/enums.hpp"
#include "ui/widgets/theme.hpp"

namespace ui {
class OmbrevalisApp;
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

}  // namespace ui::panels::settings
