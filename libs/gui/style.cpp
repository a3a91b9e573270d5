/*
 * Builds the dark and light colour themes, sets the default font of each text style, and answers
 * the lookups widgets make while drawing. A theme is a plain value: it is filled in once and
 * returned, and later edits to its fields show up in the lookups. The lookups are const and choose
 * among stored values by widget state or text style, with a fallback where an entry or override is
 * absent.
 */
#include "gui/style.hpp"

namespace gui {
namespace {

constexpr Color32 gray(std::uint8_t l) { return Color32::from_gray(l); }

}  // namespace

// Fields not assigned here keep the defaults of Visuals, so a field set in one theme usually needs
// its counterpart in the other.
Visuals Visuals::dark() {
  Visuals v;
  v.dark_mode = true;
  CornerRadius r = CornerRadius::same(2);
  v.widgets.noninteractive = {gray(27), gray(27), Stroke{1, gray(60)}, r, Stroke{1, gray(140)}, 0};
  v.widgets.inactive = {gray(60), gray(60), Stroke{0, {}}, r, Stroke{1, gray(180)}, 0};
  v.widgets.hovered = {gray(70), gray(70), Stroke{1, gray(150)}, CornerRadius::same(3), Stroke{1.5f, gray(240)}, 1};
  v.widgets.active = {gray(55), gray(55), Stroke{1, colors::WHITE}, r, Stroke{2, colors::WHITE}, 1};
  // The only dark state whose first two grays differ: 27 is also the panel and window fill, 45 is
  // lighter.
  v.widgets.open = {gray(45), gray(27), Stroke{1, gray(60)}, r, Stroke{1, gray(210)}, 0};
  v.selection = {Color32::from_rgb(0, 92, 128), Stroke{1, Color32::from_rgb(192, 222, 255)}, std::nullopt};
  v.hyperlink_color = Color32::from_rgb(90, 170, 255);
  v.faint_bg_color = Color32::from_white_alpha(5);
  v.extreme_bg_color = gray(10);
  v.code_bg_color = gray(64);
  v.warn_fg_color = Color32::from_rgb(255, 143, 0);
  v.error_fg_color = Color32::from_rgb(255, 0, 0);
  v.window_corner_radius = CornerRadius::same(6);
  v.window_shadow = {vec2(10, 20), 15, 0, Color32::from_black_alpha(96)};
  v.window_fill = gray(27);
  v.window_stroke = Stroke{1, gray(60)};
  v.menu_corner_radius = CornerRadius::same(6);
  v.panel_fill = gray(27);
  v.popup_shadow = {vec2(6, 10), 8, 0, Color32::from_black_alpha(96)};
  return v;
}

// Interaction darkens the fills here, from 230 at rest to 220 hovered and 165 active, whereas the
// dark theme lightens on hover, from 60 to 70.
Visuals Visuals::light() {
  Visuals v;
  v.dark_mode = false;
  CornerRadius r = CornerRadius::same(2);
  v.widgets.noninteractive = {gray(248), gray(248), Stroke{1, gray(190)}, r, Stroke{1, gray(80)}, 0};
  v.widgets.inactive = {gray(230), gray(230), Stroke{0, {}}, r, Stroke{1, gray(60)}, 0};
  v.widgets.hovered = {gray(220), gray(220), Stroke{1, gray(105)}, CornerRadius::same(3), Stroke{1.5f, colors::BLACK}, 1};
  v.widgets.active = {gray(165), gray(165), Stroke{1, colors::BLACK}, r, Stroke{2, colors::BLACK}, 1};
  v.widgets.open = {gray(220), gray(220), Stroke{1, gray(160)}, r, Stroke{1, colors::BLACK}, 0};
  v.selection = {Color32::from_rgb(144, 209, 255), Stroke{1, Color32::from_rgb(0, 83, 125)}, std::nullopt};
  v.hyperlink_color = Color32::from_rgb(0, 155, 255);
  v.faint_bg_color = Color32::from_black_alpha(5);
  v.extreme_bg_color = gray(255);
  v.code_bg_color = gray(230);
  v.warn_fg_color = Color32::from_rgb(255, 100, 0);
  v.error_fg_color = Color32::from_rgb(255, 0, 0);
  v.window_corner_radius = CornerRadius::same(6);
  v.window_shadow = {vec2(10, 20), 15, 0, Color32::from_black_alpha(25)};
  v.window_fill = gray(248);
  v.window_stroke = Stroke{1, gray(190)};
  v.menu_corner_radius = CornerRadius::same(6);
  v.panel_fill = gray(248);
  v.popup_shadow = {vec2(6, 10), 8, 0, Color32::from_black_alpha(25)};
  return v;
}

// An override wins outright. Otherwise the text colour moves 0.4 of the way towards window_fill,
// so weak text fades into the background in either theme.
Color32 Visuals::weak_text_color() const {
  return override_weak_text_color.value_or(text_color().lerp_to_gamma(window_fill, 0.4f));
}

Style::Style() {
  text_styles[TextStyle::Small] = FontId::proportional(9);
  text_styles[TextStyle::Body] = FontId::proportional(12.5f);
  text_styles[TextStyle::Button] = FontId::proportional(12.5f);
  text_styles[TextStyle::Heading] = FontId::proportional(18);
  text_styles[TextStyle::Monospace] = FontId::monospace(12);
}

// The fallback is static so that the returned reference outlives the call when the style has no
// entry.
const FontId& Style::font(TextStyle s) const {
  static const FontId fallback;
  auto it = text_styles.find(s);
  return it == text_styles.end() ? fallback : it->second;
}

// The order of the tests is the priority: a disabled widget ignores the other flags, and one both
// hovered and active looks active. The reference points into this Style and must not outlive it.
const WidgetVisuals& Style::widget_visuals(bool enabled, bool hovered, bool active, bool open) const {
  if (!enabled) return visuals.widgets.noninteractive;
  if (active) return visuals.widgets.active;
  if (open) return visuals.widgets.open;
  if (hovered) return visuals.widgets.hovered;
  return visuals.widgets.inactive;
}

}  // namespace gui
