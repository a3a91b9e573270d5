// Widgets: label, button, selectable, check box, radio, progress bar,
// spinner, separator, slider, drag value, image and links.
//
// Each is a function of a Ui: it takes its space from the Ui's layout,
// interacts, paints and returns the Response.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/ui.hpp"

namespace gui::widgets {

struct LabelOptions {
  std::optional<bool> wrap;          // none: the style's choice
  bool truncate = false;             // one row with "…"
  std::optional<Color32> color;
  std::optional<TextStyle> text_style;
  std::optional<FontId> font;
  Sense sense = Sense::hover();
};
// label, heading and button read their text during the call only.
Response label(Ui& ui, std::string_view text, const LabelOptions& options = {});
Response heading(Ui& ui, std::string_view text);

struct ButtonOptions {
  // Arrow: a small triangle drawn at the right end (a submenu's, a
  // drop-down's), as a shape: no face of the font need have one.
  enum class Arrow : std::uint8_t { none, right, down };
  bool small = false;
  bool frame = true;
  bool selected = false;
  std::optional<Color32> fill;
  std::optional<Stroke> stroke;
  Vec2 min_size;
  std::string shortcut_text;
  Arrow arrow = Arrow::none;  // in place of a shortcut text
  std::optional<TextureId> image;  // an icon before the text
  Vec2 image_size{14, 14};
  Sense sense = Sense::click();
};
Response button(Ui& ui, std::string_view text, const ButtonOptions& options = {});
Response selectable_label(Ui& ui, bool selected, std::string text);
Response checkbox(Ui& ui, bool& checked, std::string text);
Response radio(Ui& ui, bool selected, std::string text);

struct ProgressOptions {
  std::optional<float> desired_width;
  std::string text;
  bool show_percentage = false;
  bool animate = false;
};
Response progress_bar(Ui& ui, float progress, const ProgressOptions& options = {});
Response spinner(Ui& ui, float size = -1);
Response separator(Ui& ui);

struct SliderOptions {
  std::string text;
  double step = 0;            // 0: continuous
  int decimals = -1;          // -1: chosen from the range
  bool show_value = true;
  bool clamp_to_range = true;
  std::string suffix;
  std::optional<float> width;
  // decimal_mark: drawn for the point of the shown value ("," in German).
  std::string decimal_mark = ".";
};
Response slider(Ui& ui, double& value, double min, double max, const SliderOptions& options = {});
Response slider(Ui& ui, float& value, float min, float max, const SliderOptions& options = {});

struct DragOptions {
  double speed = 1;
  double min = -std::numeric_limits<double>::infinity();
  double max = std::numeric_limits<double>::infinity();
  int decimals = -1;
  std::string prefix, suffix;
  // decimal_mark: drawn for the point of the shown number ("," in German);
  // a typed comma is read as the point whatever the mark.
  std::string decimal_mark = ".";
  // parse: the value of a typed text (none: refused); by default a decimal
  // number, a comma for the point, the prefix and suffix allowed.
  std::function<std::optional<double>(std::string_view)> parse;
};
// drag_value: drag sideways to change; a click opens a field over the box
// that keeps the keyboard while it is typed into: Enter or a click elsewhere
// sets the typed value (clamped), Escape keeps the old one.
Response drag_value(Ui& ui, double& value, const DragOptions& options = {});
Response drag_value(Ui& ui, float& value, const DragOptions& options = {});

struct ImageOptions {
  Rect uv = Rect(pos2(0, 0), pos2(1, 1));
  Color32 tint = colors::WHITE;
  Sense sense = Sense::hover();
  CornerRadius radius;
};
Response image(Ui& ui, TextureId texture, Vec2 size, const ImageOptions& options = {});

Response link(Ui& ui, std::string text);
// hyperlink: a link that asks the platform to open `url` when clicked.
Response hyperlink(Ui& ui, std::string text, std::string url);

// format_number: the text a slider or drag value shows.
std::string format_number(double value, int decimals);
// format_number (with a mark): the same with `mark` for the point.
std::string format_number(double value, int decimals, std::string_view mark);

}  // namespace gui::widgets
