// The widget kit: the per-frame widget registry that UI automation reads,
// Escape ownership, text fitting, the theme-styled buttons and rows, the
// develop slider with its value helpers, and the preview-only notice.
//
// Widgets never run commands: they return the toolkit's response or a
// small result, and the panel that draws them issues the commands. Every
// interactive widget registers "kind:name" with its rectangle.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/ui.hpp"
#include "ui/widgets/icons.hpp"

namespace develop::controls {
struct ControlSpec;
}

namespace ui::widgets {

// ---- registry, Escape ownership, text fitting

using Registry = std::vector<std::pair<std::string, gui::Rect>>;

// register_widget: appends (id, rect) to this frame's registry; nothing
// while an area is laid out unseen (gui::Context::drawing_unseen), as it
// is not where it will be drawn. (The word `register` is reserved in C++.)
void register_widget(gui::Context& ctx, std::string id, gui::Rect rect);
// register_widget: the same for a fixed name, or for the name `kind`
// followed by `id` ("icon:" and "sort"), written straight into the list.
void register_widget(gui::Context& ctx, const char* id, gui::Rect rect);
void register_widget(gui::Context& ctx, std::string_view kind, std::string_view id, gui::Rect rect);
// register_shown: register_widget for the part of a widget of `ui` the
// window shows, where a click at its middle lands on it; none when none
// shows (a row of a scrolling menu scrolled out of its level is not
// listed: a click at it would land elsewhere).
void register_shown(gui::Ui& ui, std::string id, gui::Rect rect);
// register_numbered: the name `kind` followed by the number ("thumb:" and 42).
void register_numbered(gui::Context& ctx, std::string_view kind, std::uint64_t n, gui::Rect rect);
// registered: how many entries this frame's list holds so far;
// forget_registered: drops every entry after the first `count` (what a
// window laid out unseen registered cannot be clicked).
std::size_t registered(gui::Context& ctx);
void forget_registered(gui::Context& ctx, std::size_t count);
// take_registry: this frame's list, leaving an empty one.
Registry take_registry(gui::Context& ctx);
// Labels: the texts that labelled widgets showed in a frame, by widget id.
// They are kept only while the toolkit collects accessibility nodes (a
// screen reader or UI automation reads them), so frames without a reader
// copy no texts.
using Labels = std::vector<std::pair<std::string, std::string>>;
// label_widget: the shown text of the widget registered last under `id`.
void label_widget(gui::Context& ctx, std::string_view id, std::string_view text);
// take_labels: this frame's labels, leaving none.
Labels take_labels(gui::Context& ctx);
// take_escape: a widget took the Escape key in this frame.
void take_escape(gui::Context& ctx);
// escape_taken: some widget took Escape in this frame.
bool escape_taken(gui::Context& ctx);

// one_line: the text laid out as one row at most max(width, 1) points wide,
// cut at any character with "…"; line breaks do not start a row.
std::shared_ptr<const gui::Galley> one_line(gui::Context& ctx, std::string_view text, const gui::FontId& font,
                                            gui::Color32 colour, float width);
// FittedText: what fitted_text drew: the rectangle its text takes, and
// whether the text was cut.
struct FittedText {
  gui::Rect rect;
  bool cut = false;
};
// fitted_text: `text` on one row inside `area`, placed there by `align`:
// cut at its end with "…" when it is wider, and then shown whole in a
// tooltip while `hover` is hovered. The one way a text too long for its
// place is drawn: never past its room, never cut without the mark.
// `tooltip`, when given, is shown on hover too (after the whole text of a
// cut one).
FittedText fitted_text(gui::Ui& ui, const gui::Response& hover, gui::Rect area, gui::Align2 align,
                       std::string_view text, const gui::FontId& font, gui::Color32 colour,
                       std::string_view tooltip = {});
// fitted_text: the same with a hover area of its own, the text's
// rectangle, registered as "text:" followed by `id` and labelled with what
// it shows ("…" and all).
FittedText fitted_text(gui::Ui& ui, std::string_view id, gui::Rect area, gui::Align2 align, std::string_view text,
                       const gui::FontId& font, gui::Color32 colour, std::string_view tooltip = {});
// fitted_label: fitted_text in the layout, as wide as the text but at most
// `max_width` and the available width, one row high.
FittedText fitted_label(gui::Ui& ui, std::string_view id, std::string_view text, const gui::FontId& font,
                        gui::Color32 colour, float max_width = std::numeric_limits<float>::infinity(),
                        std::string_view tooltip = {});
// fitted_rows: `text` wrapped in the layout to the available width (at most
// `max_width`) on at most `rows` rows, cut at the end of the last with "…"
// when it is longer, and then shown whole in a tooltip on hover;
// registered as "text:" followed by `id` and labelled with what it shows.
FittedText fitted_rows(gui::Ui& ui, std::string_view id, std::string_view text, const gui::FontId& font,
                       gui::Color32 colour, std::size_t rows,
                       float max_width = std::numeric_limits<float>::infinity());
// kept_text, kept_one_line: ctx.layout and one_line for a text drawn under
// the same `slot` frame after frame: the galley laid out last time is drawn
// again while the text, font, colour and width are the same and the font
// cache kept its entries (a probe text laid out once a frame comes back as
// the same galley; a new zoom or a full atlas drops them all).
std::shared_ptr<const gui::Galley> kept_text(gui::Context& ctx, gui::Id slot, std::string_view text,
                                             const gui::FontId& font, gui::Color32 colour);
std::shared_ptr<const gui::Galley> kept_one_line(gui::Context& ctx, gui::Id slot, std::string_view text,
                                                 const gui::FontId& font, gui::Color32 colour, float width);
// fonts_generation: a count that stays the same while the font cache keeps
// the layouts it made (the kept texts' probe, taken once a pass): a text
// measured under one count measures the same until it changes.
std::uint64_t fonts_generation(gui::Context& ctx);
// TextWidths: a text laid out once on one line, with the width of each of
// its leading parts that ends on a grapheme boundary. Eliding reads the
// width of every candidate from it (a binary search) instead of laying
// each one out, so a text of n characters costs one layout and O(log n)
// look-ups however much of it is cut.
struct TextWidths {
  std::vector<std::size_t> bytes;  // the boundaries, increasing: 0 first, the text's size last
  std::vector<float> x;            // x[i]: the width of the text's first bytes[i] bytes
  float ellipsis = 0;              // the width of "…"
  float width() const { return x.empty() ? 0.0f : x.back(); }
  // measure: one layout of `text` in `font` (newlines do not break it).
  static TextWidths measure(gui::Context& ctx, std::string_view text, const gui::FontId& font);
  // of: the widths a measure gives for each character (tests).
  static TextWidths of(std::string_view text, const std::function<float(std::string_view)>& character, float ellipsis);
  // index_at: the boundary index of `byte` (the first boundary at or after it).
  std::size_t index_at(std::size_t byte) const;
  // longest_from: the last boundary j ≥ i with x[j] − x[i] ≤ room (i when none).
  std::size_t longest_from(std::size_t i, float room) const;
};
// elide_end: `text` cut at its end to fit max_width ("name.ex…"), at last "…".
std::string elide_end(std::string_view text, const TextWidths& widths, float max_width);
// elide_head: a path-like text shortened from its start to fit max_width
// ("…/c/name.ext"), then cut at its end ("name.ex…"), at last "…";
// `widths` measure `text`.
std::string elide_head(std::string_view text, const TextWidths& widths, float max_width);
std::string elide_head(gui::Context& ctx, std::string_view text, const gui::FontId& font, float max_width);

// kNarrowPanel: a panel or row narrower than this (the narrowest window)
// keeps small margins, so that its texts keep room to be read.
inline constexpr float kNarrowPanel = 160;

// ---- buttons, choices and rows

// text_button: a button with a translated label, at most `max_width`
// wide and never wider than the room its place has (Ui::room_across): a
// longer label is cut with "…" and shown whole on hover, before
// `tooltip` (shown as given: translated by the caller) when there is one.
gui::Response text_button(gui::Ui& ui, std::string_view id, std::string_view label, bool selected,
                          float max_width = std::numeric_limits<float>::infinity(), std::string_view tooltip = {});
// name_button: the same button showing a name as it is (a saved label
// set's).
gui::Response name_button(gui::Ui& ui, std::string_view id, std::string_view text, bool selected,
                          float max_width = std::numeric_limits<float>::infinity(), std::string_view tooltip = {});
// text_button_width: how wide text_button draws `label` (translated).
float text_button_width(gui::Context& ctx, std::string_view label);
gui::Response icon_button(gui::Ui& ui, std::string_view id, icons::Icon icon, bool active, gui::Vec2 size,
                          bool enabled, std::string_view tooltip);
// dropdown: the text and a chevron; a text wider than `max_width` or the
// room its place has allows is cut with "…" and shown whole on hover.
gui::Response dropdown(gui::Ui& ui, std::string_view id, std::string_view text, const gui::FontId& font,
                       gui::Color32 colour, float max_width = std::numeric_limits<float>::infinity());
// ChoiceRow: what choice_row drew.
struct ChoiceRow {
  gui::Response dropdown;
  gui::Response icon;
};
// choice_row: a muted label ("text:" followed by `id` and "Label"), the
// dropdown `id` showing `value` after it and a 28-point icon button at the
// line's right end ("Profile  Color ⌄  [browse]"). Where the three do not
// fit on one line, the label shares its line with the icon and the
// dropdown takes the line below; a label or value too long even then is
// cut with "…" and shown whole on hover, never drawn under the icon.
ChoiceRow choice_row(gui::Ui& ui, std::string_view id, std::string_view label, std::string_view value,
                     const gui::FontId& value_font, std::string_view icon_id, icons::Icon icon, bool icon_on,
                     std::string_view icon_tip);
// segmented: the index clicked in this frame.
std::optional<std::size_t> segmented(gui::Ui& ui, std::string_view id,
                                     const std::vector<std::pair<std::string, std::string>>& items,
                                     std::optional<std::size_t> selected, std::size_t columns);
struct StarsOut {
  bool clicked = false;
  std::uint8_t rating = 0;
};
StarsOut stars(gui::Ui& ui, std::string_view id, std::uint8_t rating, float cell);
enum class Eye : std::uint8_t { On, Off };
struct SectionOut {
  gui::Response response;
  std::optional<Eye> eye;  // the eye's new state when it was clicked
};
SectionOut section_header(gui::Ui& ui, std::string_view id, std::string_view title, bool open,
                          std::optional<Eye> eye);
gui::Response flyout_row(gui::Ui& ui, std::string_view id, std::string_view title, icons::Icon icon, bool open);
void divider(gui::Ui& ui);
// hex: "#rrggbb" (leading "#"s dropped, the low 24 bits of a 32-bit hex
// number) as an opaque colour; #808080 for anything else.
gui::Color32 hex(std::string_view text);
// times: every channel (alpha too) × k, rounded half up, clamped.
gui::Color32 times(gui::Color32 c, float k);

// ---- develop slider

struct SliderOut {
  std::optional<double> value;
  bool began = false;
  bool ended = false;
  bool reset = false;
};

// slider: one develop control as a labelled slider row.
SliderOut slider(gui::Ui& ui, const develop::controls::ControlSpec& spec, bool enabled,
                 std::optional<std::string_view> label, double value);
// slider_has_focus: the focused widget is the last slider that took focus.
bool slider_has_focus(gui::Context& ctx);
// shown_value: the number as the slider shows it ("0" for a signed zero),
// in the language's decimal mark ("+1,25" in German).
std::string shown_value(const develop::controls::ControlSpec& spec, double value);
// typed_value: a typed number ("1,5", "5500 K", "12%") as a valid value.
std::optional<double> typed_value(const develop::controls::ControlSpec& spec, std::string_view text);
// nudged: the value moved by whole nudge units.
double nudged(const develop::controls::ControlSpec& spec, double value, double steps);
// track_stops: the colour stops of a coloured track (empty for plain ones).
std::vector<gui::Color32> track_stops(const develop::controls::ControlSpec& spec);
// track_colour: the stop list evaluated at t in 0..1.
gui::Color32 track_colour(const std::vector<gui::Color32>& stops, float t);

// ---- preview-only notices

// preview_only_variant: the reason's part before " (", trimmed.
std::string_view preview_only_variant(std::string_view reason);
// preview_only_explanation: the explanation shown under the title.
std::string preview_only_explanation(std::string_view reason);
// preview_only_hover: the hover text, naming the whole reason.
std::string preview_only_hover(std::string_view reason);
void preview_only_notice(gui::Ui& ui, std::string_view id, std::string_view reason);

}  // namespace ui::widgets
