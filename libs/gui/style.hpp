// Style: how widgets look: spacing, text styles and colours.
#pragma once

#include <map>
#include <string>

#include "gui/fonts.hpp"
#include "gui/types.hpp"

namespace gui {

enum class TextStyle : std::uint8_t { Small, Body, Monospace, Button, Heading };

// WidgetVisuals: the look of a widget in one state.
struct WidgetVisuals {
  Color32 bg_fill;       // background of filled widgets (check box, slider knob)
  Color32 weak_bg_fill;  // background of buttons
  Stroke bg_stroke;      // outline
  CornerRadius corner_radius;
  Stroke fg_stroke;      // text and marks
  float expansion = 0;   // how much the background grows in this state
  bool operator==(const WidgetVisuals&) const = default;
};

// Widgets: the five states a widget is drawn in.
struct Widgets {
  WidgetVisuals noninteractive;  // labels, separators, frames
  WidgetVisuals inactive;        // interactive, idle
  WidgetVisuals hovered;
  WidgetVisuals active;          // pressed or dragged
  WidgetVisuals open;            // a combo box or menu that is open
  bool operator==(const Widgets&) const = default;
};

struct Selection {
  Color32 bg_fill;
  Stroke stroke;
  // text: the colour of text on the fill (none: the stroke's colour).
  std::optional<Color32> text;
  bool operator==(const Selection&) const = default;
};

struct Visuals {
  bool dark_mode = true;
  std::optional<Color32> override_text_color;
  // override_weak_text_color: secondary text (none: the text colour faded
  // toward the window's fill).
  std::optional<Color32> override_weak_text_color;
  // override_disabled_text_color: the text of disabled buttons and items
  // (none: the text colour grayed out).
  std::optional<Color32> override_disabled_text_color;
  Widgets widgets;
  Selection selection;
  Color32 hyperlink_color;
  Color32 faint_bg_color;    // striped rows
  Color32 extreme_bg_color;  // text-entry backgrounds
  Color32 code_bg_color;
  Color32 warn_fg_color;
  Color32 error_fg_color;
  CornerRadius window_corner_radius;
  Shadow window_shadow;
  Color32 window_fill;
  Stroke window_stroke;
  CornerRadius menu_corner_radius;
  Color32 panel_fill;
  Shadow popup_shadow;
  float disabled_alpha = 0.5f;
  bool striped = false;
  bool operator==(const Visuals&) const = default;

  static Visuals dark();
  static Visuals light();
  Color32 text_color() const { return override_text_color.value_or(widgets.noninteractive.fg_stroke.color); }
  Color32 weak_text_color() const;
  Color32 gray_out(Color32 c) const { return c.gamma_multiply(disabled_alpha); }
  // disabled_text_color: the text of a disabled button or item.
  Color32 disabled_text_color() const { return override_disabled_text_color.value_or(gray_out(text_color())); }
};

struct Spacing {
  Vec2 item_spacing{8, 3};
  Margin window_margin = Margin::same(6);
  Vec2 button_padding{4, 1};
  Margin menu_margin = Margin::same(6);
  float indent = 18;
  Vec2 interact_size{40, 18};  // minimum size of an interactive widget
  float slider_width = 100;
  float text_edit_width = 280;
  float icon_width = 14;
  float icon_width_inner = 8;
  float icon_spacing = 4;
  float tooltip_width = 600;
  float combo_height = 200;
  float scroll_bar_width = 8;
  bool operator==(const Spacing&) const = default;
};

struct Interaction {
  float resize_grab_radius_side = 5;
  float resize_grab_radius_corner = 10;
  bool show_tooltips_only_when_still = true;
  float tooltip_delay = 0.5f;
  bool operator==(const Interaction&) const = default;
};

struct Style {
  std::map<TextStyle, FontId> text_styles;
  std::optional<TextStyle> override_text_style;
  Spacing spacing;
  Interaction interaction;
  Visuals visuals = Visuals::dark();
  float animation_time = 1.0f / 12.0f;
  bool wrap = true;  // labels wrap at the available width by default
  bool operator==(const Style&) const = default;

  Style();
  const FontId& font(TextStyle s) const;
  // interact_visuals: the visuals for a widget's state.
  const WidgetVisuals& widget_visuals(bool enabled, bool hovered, bool active, bool open = false) const;
};

}  // namespace gui
