// The top bar: the full-width strip along the window's top edge with the
// navigation row (My Photos, Back, Forward, the in-window menu bar), the
// photo search field with the filter button, and six buttons on the right
// (appearance, activity, export, shortcuts, the library-saving indicator,
// support).
//
// Its arithmetic and texts are plain functions, the drawing is `show`.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gui/ui.hpp"
#include "ui/i18n/i18n.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::topbar {

// Field: the search field's horizontal extent and centre, in points.
struct Field {
  float left = 0, right = 0, centre = 0;
  bool operator==(const Field&) const = default;
};

// search_field: the field for a content row from `left` to `right`:
// width − 540 held to 200…640 and centred; with an in-window menu bar of
// `menu_width` (none: a native menu bar) the field narrows so as not to
// reach over it, yet stays centred and at least 200 wide.
Field search_field(float left, float right, std::optional<float> menu_width);

// The right-hand buttons by their place from the right edge: the support
// link, the library-saving indicator, keyboard shortcuts, export,
// activity, appearance.
inline constexpr std::size_t kButtons = 6;

// Layout: the search field (none when it has no room) and the right-hand
// buttons shown, by their place from the right edge, packed against it in
// that order.
struct Layout {
  std::optional<Field> field;
  std::vector<std::size_t> buttons;
  bool operator==(const Layout&) const = default;
};

// layout: the bar's parts right of the navigation row in a content row
// from `left` to `right`, the navigation row (with the in-window menu bar
// at its narrowest) ending at `start`. Nothing overlaps: the field is
// placed by search_field, and narrowed, still centred, when it would reach
// a neighbour; when that leaves it narrower than 160 it is centred in the
// room it has. When it has no room even so, right-hand buttons give way one
// by one (support, shortcuts, export, appearance; beside the last two the
// field may narrow to 100), then the field with its filter button, then
// activity and the saving indicator.
Layout layout(float left, float right, float start, std::optional<float> menu_width);

// filter_tooltip: "Filter bar — 3 active filters" in `locale`; the plain
// translated "Filter bar" when `n` is 0.
std::string filter_tooltip(i18n::Locale locale, std::size_t n);
// unsaved_tooltip: what the library-saving indicator says while `n`
// changes are held in memory after a write failed with `error`.
std::string unsaved_tooltip(i18n::Locale locale, std::size_t n, const std::string& error);

// WindowOps: the windowing layer's part in the drag handle.
struct WindowOps {
  std::function<void()> start_drag;
  std::function<void(bool)> set_maximised;
  std::function<bool()> maximised;  // empty: not maximised
  bool fullscreen = false;
  // on_widget: whether another widget that takes clicks lies under a point
  // (empty: none does).
  std::function<bool(gui::Pos2)> on_widget;
};
// window_handle: the bar's drag step over `rect` (the whole bar): a press
// on empty bar space drags the window, a double-click toggles maximised;
// a press that began on another widget does neither.
void window_handle(gui::Ui& ui, gui::Rect rect, const WindowOps& ops);

// show: draws the bar at the top of `ui` and handles its input; the
// height it took.
float show(OmbrevalisApp& app, gui::Ui& ui);

}  // namespace ui::panels::topbar
