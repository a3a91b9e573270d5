// The inks of the tone curve and the histogram: chosen from the background
// they are drawn on, so that a curve or a channel line reads (at least 3:1)
// on the dark themes' canvases and on the light themes' alike.
#pragma once

#include <string_view>

#include "gui/types.hpp"

namespace ui::panels::edit {

struct PlotInk {
  gui::Color32 neutral;  // the point and parametric curves, a grey histogram
  gui::Color32 red, green, blue;
  gui::Color32 grid, diagonal;
};

// plot_ink: the inks for a canvas of this (opaque) colour.
PlotInk plot_ink(gui::Color32 background);
// channel_ink: the ink of a curve channel ("red", "green", "blue"; any other
// id: the neutral ink).
gui::Color32 channel_ink(const PlotInk& ink, std::string_view channel);

}  // namespace ui::panels::edit
