/*
 * Copies five state colours into the matching widget visuals through one shared setter, which also
 * gives every state the same corner radius and foreground stroke.
 */
#include "quolm_ui/theme.hpp"

namespace quolm_ui::theme {

void WidgetPalette::apply_to(gui::Widgets& widgets, gui::CornerRadius radius, gui::Stroke fg_stroke) const {
  auto set = [&](gui::WidgetVisuals& v, gui::Color32 c) {
    v.bg_fill = c;
    v.weak_bg_fill = c;
    v.corner_radius = radius;
    v.fg_stroke = fg_stroke;
  };
  set(widgets.noninteractive, non_interactive);
  set(widgets.inactive, inactive);
  set(widgets.hovered, hovered);
  set(widgets.active, active);
  set(widgets.open, open);
}

}  // namespace quolm_ui::theme
