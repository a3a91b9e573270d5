// The docking library's widget palette: one colour per interaction state of
// the toolkit's widgets, applied to a style's widget visuals.
#pragma once

#include "gui/style.hpp"

namespace quolm_ui::theme {

struct WidgetPalette {
  gui::Color32 non_interactive;
  gui::Color32 inactive;
  gui::Color32 hovered;
  gui::Color32 active;
  gui::Color32 open;
  bool operator==(const WidgetPalette&) const = default;

  // apply_to sets, for each of the five states, the background fill and
  // the weak background fill to the state's colour, the corner radius and
  // the foreground stroke; outlines and expansion stay as they were.
  void apply_to(gui::Widgets& widgets, gui::CornerRadius radius, gui::Stroke fg_stroke) const;
};

}  // namespace quolm_ui::theme
