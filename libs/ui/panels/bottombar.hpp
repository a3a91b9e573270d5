// The bottom bar of the canvas: the view buttons and the sort menu (or a
// single "View" button when narrow) on the left; the rating and flag pill
// with copy/paste of edit settings in the middle; the view's own controls
// (thumbnail slider, or zoom, click zoom and toggles) on the right.
//
// The bar's arithmetic and texts are plain functions; `show` draws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/state/enums.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::bottombar {

// narrow: a bar this wide has no click-zoom dropdown.
bool narrow(float width);
// compact_left: a left side this wide shows the single "View" button.
bool compact_left(float width);

// Cluster: where the centre cluster goes between the two sides.
struct Cluster {
  bool pill = false;     // room for the rating and flag pill
  bool buttons = false;  // room for copy/paste and the gear as well
  float x = 0;           // the pill's left edge
  float width = 0;       // the whole cluster's width
  float button = 0;      // the copy/paste button's width
  bool operator==(const Cluster&) const = default;
};
// cluster: the cluster for a copy/paste text `text_width` wide, the left
// side ending at `left_end`, the right side starting at `right_start`, and
// the bar's midpoint `centre`.
Cluster cluster(float text_width, float left_end, float right_start, float centre);

// slider_size: the thumbnail size for a pointer at fraction f of the track.
float slider_size(float f);
// knob_x: the knob's x for `size` on a track from `left`, `width` wide.
float knob_x(float size, float left, float width);

// zoom_label: "Fit", "Fill" or the percent rounded ("67%"), untranslated.
std::string zoom_label(const state::Zoom& zoom);
// click_zoom_text: "Click 1:1" … in `locale`, with the integer ratio.
std::string click_zoom_text(i18n::Locale locale, std::uint32_t click_zoom);

// sort_menu: the sort controls in an open menu.
void sort_menu(OmbrevalisApp& app, gui::Ui& ui);
// click_zoom_menu: the click-zoom ratios in an open menu.
void click_zoom_menu(OmbrevalisApp& app, gui::Ui& ui);
// kMinSlider: the narrowest thumbnail slider the bar draws; with less room
// the slider is in the View menu.
inline constexpr float kMinSlider = 60;
// Overflow: the right side's controls that found no room in the bar, shown
// in the View menu instead.
struct Overflow {
  struct Toggle {
    std::string_view label;    // the button's tooltip, untranslated
    std::string_view command;  // what a click runs
    bool on = false;
  };
  std::vector<Toggle> toggles;
  bool zoom = false;
  bool slider = false;  // the thumbnail size
};
// right_side: the view's controls laid out from the right edge of `area`,
// never past its left edge (what has no room there is added to
// `overflow`); the left edge of what it drew (area's right edge when
// nothing).
float right_side(OmbrevalisApp& app, gui::Ui& ui, gui::Rect area, bool narrow_bar, Overflow& overflow);

// show: the bar along the bottom of `ui`, leaving the rest above it.
void show(OmbrevalisApp& app, gui::Ui& ui);

}  // namespace ui::panels::bottombar
