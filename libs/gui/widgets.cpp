/*
 * Lays out, senses and paints the basic controls of an immediate-mode interface. A control
 * typically measures its text as a galley, reserves a rectangle in the Ui, reads the interaction
 * there, paints when visible and returns a Response that also carries its role and state. Controls
 * that edit a value take it by reference and update it before painting, so the same pass already
 * shows the new value. The slider is a rail and its label joined into one Response. Little
 * outlives a call: a drag value being typed into keeps its text in the context's data, beside the
 * focus and cursor state it sets up there.
 */
#include "gui/widgets.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "gui/containers.hpp"
#include "gui/internal/popups.hpp"
#include "gui/text_edit.hpp"

namespace gui::widgets {
namespace {

// As a wrap width this means no limit, so the text stays as wide as it needs to be.
constexpr float kInf = std::numeric_limits<float>::infinity();

// An override set in the visuals wins over the color of the widget's current state.
Color32 text_color(const Ui& ui, const WidgetVisuals& v) {
  if (ui.visuals().override_text_color) return *ui.visuals().override_text_color;
  return v.fg_stroke.color;
}

// selection_text: text on the selection's fill.
Color32 selection_text(const Visuals& v) { return v.selection.text.value_or(v.selection.stroke.color); }

// The galley of a widget's text.
std::shared_ptr<const Galley> widget_galley(Ui& ui, std::string_view text, TextStyle style, float wrap_width, bool truncate,
                                            const std::optional<FontId>& font = std::nullopt) {
  // An explicit font replaces the style's font outright; `style` is then not consulted.
  const FontId& f = font ? *font : ui.style().font(style);
  // The color given to the layout is a default one, since the callers pass the real color when
  // they paint the galley. Truncation is a limit of one row; otherwise the row count is unbounded.
  return ui.ctx().fonts().layout_simple(text, f, Color32{}, wrap_width,
                                        truncate ? 1 : std::numeric_limits<std::size_t>::max());
}

// cut_to_room: `g` (the one-row galley of `text`) when its width fits in
// `room` points, else `text` cut there with "…" (and `cut` set): a widget
// never runs past the room its place has; its caller shows the whole text
// on hover.
std::shared_ptr<const Galley> cut_to_room(Ui& ui, std::shared_ptr<const Galley> g, std::string_view text,
                                          TextStyle style, float room, bool& cut,
                                          const std::optional<FontId>& font = std::nullopt) {
  // Three cases are left whole: a room of zero or less, which counts as no limit, a text already
  // wrapped to several rows, and an overshoot of up to half a point, which absorbs rounding. With
  // a room of 100, a width of 100.4 stays and 100.6 is cut. Callers that subtract padding first
  // therefore often keep the result at 1 or more, so that a tiny room does not turn into no limit.
  cut = room > 0 && g->rows.size() <= 1 && g->size().x > room + 0.5f;
  if (!cut) return g;
  // Cut at any character, not after the first word that fits.
  LayoutJob job = LayoutJob::single_line(std::string(text), font ? *font : ui.style().font(style), Color32{});
  // A positive width even for a tiny room, and one row only, so the result is the start of the
  // text with its ellipsis.
  job.wrap.max_width = std::max(room, 1.0f);
  job.wrap.max_rows = 1;
  job.wrap.break_anywhere = true;
  job.break_on_newline = false;
  return ui.ctx().fonts().layout_job(std::move(job));
}

// Picks the digits shown for a slider from the span of its range: 0 to 250 gives 0 decimals, 0 to
// 20 gives 1, 0 to 1 gives 2 and 0 to 0.5 gives 3. The order of the two ends does not matter.
int decimals_for(double min, double max) {
  double span = std::fabs(max - min);
  // The negated comparison also catches NaN, which fails every ordering test. An empty or endless
  // range thus falls back to 2.
  if (!(span > 0) || !std::isfinite(span)) return 2;
  if (span >= 100) return 0;
  if (span >= 10) return 1;
  if (span >= 1) return 2;
  return 3;
}

}  // namespace

std::string format_number(double value, int decimals) {
  // Only NaN differs from itself. These texts are returned before any digits are formatted, so
  // `decimals` has no effect on them.
  if (!std::isfinite(value)) return value != value ? "NaN" : (value > 0 ? "∞" : "-∞");
  decimals = std::clamp(decimals, 0, 12);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string s = buf;
  // Rounding can leave a minus sign on a zero: -0.001 with 2 decimals prints as "-0.00", which
  // becomes "0.00". The search for any character other than minus, zero and point keeps the sign
  // on real values such as "-0.01".
  if (s == "-0" || (s.rfind("-0.", 0) == 0 && s.find_first_not_of("-0.") == std::string::npos)) s.erase(0, 1);
  return s;
}

// Formats with a point first and then swaps that one point for `mark`, so 1.5 with a mark of ","
// gives "1,5". Whole numbers, NaN and infinities hold no point and pass through unchanged. The
// mark may be longer than one character.
std::string format_number(double value, int decimals, std::string_view mark) {
  std::string s = format_number(value, decimals);
  if (mark == ".") return s;
  if (const auto at = s.find('.'); at != std::string::npos) s.replace(at, 1, mark);
  return s;
}

// Three ways to fit the text: wrapped to the room in a vertical layout, truncated by the layout
// itself when asked, or laid out at full width and then cut by cut_to_room. Wrapping is ignored in
// a horizontal layout, even when the options ask for it.
Response label(Ui& ui, std::string_view text, const LabelOptions& o) {
  bool wrap = o.wrap.value_or(ui.style().wrap) && ui.layout().is_vertical();
  const float room = ui.room_across();
  float width = (wrap || o.truncate) ? std::max(room, 1.0f) : kInf;
  auto g = widget_galley(ui, text, o.text_style.value_or(TextStyle::Body), width, o.truncate, o.font);
  // A text on one row wider than the room it has is cut with "…" there,
  // and shown whole on hover.
  bool cut = false;
  if (!wrap && !o.truncate) g = cut_to_room(ui, g, text, o.text_style.value_or(TextStyle::Body), room, cut, o.font);
  // allocate_exact_size's two steps, so that the response is built in
  // place of the one returned.
  const Rect rect = ui.allocate_space(g->size());
  // A cut label also needs to sense hovering, or a label whose own sense is empty could not bring
  // up the whole text.
  Response r = ui.interact(rect, ui.take_auto_id(), cut ? o.sense | Sense::hover() : o.sense);
  // This reads the galley, so it has to stay ahead of the painting below, which moves `g` away.
  r.widget_info(Role::Label, g->job.text);
  if (cut) on_hover_text(r, std::string(text));
  if (ui.is_rect_visible(rect)) {
    // The explicit color replaces the theme's, but a disabled Ui still grays out whichever was
    // chosen.
    Color32 c = o.color.value_or(ui.visuals().text_color());
    if (!ui.is_enabled()) c = ui.visuals().gray_out(c);
    ui.painter().galley(rect.min, std::move(g), c);  // its last use: no second count
  }
  return r;
}

Response heading(Ui& ui, std::string_view text) {
  LabelOptions o;
  o.text_style = TextStyle::Heading;
  o.color = ui.visuals().widgets.active.fg_stroke.color;
  return label(ui, text, o);
}

// The width is built from the left: padding, image, label, then a gap and the shortcut text or
// arrow, then padding. The label alone gives way when room is short. A small button drops its
// vertical padding and may be lower than the usual interaction height.
Response button(Ui& ui, std::string_view text, const ButtonOptions& o) {
  Vec2 pad = o.small ? vec2(ui.spacing().button_padding.x, 0) : ui.spacing().button_padding;
  float icon_w = o.image ? o.image_size.x + ui.spacing().icon_spacing : 0;
  std::shared_ptr<const Galley> g;
  if (!text.empty()) g = widget_galley(ui, text, o.small ? TextStyle::Body : TextStyle::Button, kInf, false);
  std::shared_ptr<const Galley> sc;
  // The right end holds one thing only: with an arrow set, the shortcut text is not laid out.
  if (!o.shortcut_text.empty() && o.arrow == ButtonOptions::Arrow::none)
    sc = widget_galley(ui, o.shortcut_text, TextStyle::Body, kInf, false);
  constexpr float kArrow = 8;  // the arrow's box
  const float right_w = sc ? sc->size().x : o.arrow != ButtonOptions::Arrow::none ? kArrow : 0;
  const bool has_right = sc || o.arrow != ButtonOptions::Arrow::none;
  // The gap before the right part is two item spacings. With a spacing of 8 and an arrow of 8, the
  // label gives up 24 points.
  const float right_room = has_right ? ui.spacing().item_spacing.x * 2 + right_w : 0;
  // A label wider than the room the button has is cut with "…" there, and
  // shown whole on hover.
  const float room = ui.room_across();
  bool cut = false;
  // The label gets what the other parts leave: with a room of 120, an image part of 20, a right
  // part of 24 and a padding of 4 on each side, that is 68. The floor of 1 matters because
  // cut_to_room takes zero or less as no limit.
  if (g && room > 0)
    g = cut_to_room(ui, g, text, o.small ? TextStyle::Body : TextStyle::Button,
                    std::max(room - icon_w - right_room - pad.x * 2, 1.0f), cut);
  Vec2 content(icon_w + (g ? g->size().x : 0) + right_room,
               std::max(g ? g->size().y : 0.0f, o.image ? o.image_size.y : 0.0f));
  Vec2 size = content + pad * 2;
  if (!o.small) size.y = std::max(size.y, ui.spacing().interact_size.y);
  // The minimum size comes last and can only enlarge the button, whatever its content or style
  // asked for.
  size = size.max(o.min_size);
  const Rect rect = ui.allocate_space(size);
  // Both branches take one automatic id, so switching a button between enabled and disabled does
  // not shift the ids of the widgets after it. The disabled branch goes to the context directly,
  // as that call accepts the enabled flag.
  Response r = o.enabled ? ui.interact(rect, ui.take_auto_id(), o.sense)
                         : ui.ctx().interact(ui.clip_rect(), ui.layer_id(), ui.take_auto_id(), rect, o.sense, false);
  if (ui.is_rect_visible(rect)) {
    const WidgetVisuals& v = ui.style().widget_visuals(r.enabled, r.hovered, r.is_pointer_button_down_on || r.dragged);
    Rect bg = rect.expand(v.expansion);
    // Selection comes first and ignores the fill, stroke and frame options. A frameless button
    // gets a background only while it is enabled and hovered, pressed or focused.
    if (o.selected) {
      ui.painter().rect(bg, v.corner_radius, ui.visuals().selection.bg_fill, ui.visuals().selection.stroke);
    } else if (o.frame) {
      ui.painter().rect(bg, v.corner_radius, o.fill.value_or(v.weak_bg_fill), o.stroke.value_or(v.bg_stroke));
    } else if (r.enabled && (r.hovered || r.is_pointer_button_down_on || r.has_focus)) {
      // A row the keys went to is lit as one under the pointer.
      ui.painter().rect(bg, v.corner_radius, v.weak_bg_fill, v.bg_stroke);
    }
    Color32 tc = o.selected ? selection_text(ui.visuals()) : r.enabled ? text_color(ui, v) : ui.visuals().disabled_text_color();
    float x = rect.min.x + pad.x;
    if (o.image) {
      Rect ir = Rect::from_min_size(pos2(x, rect.center().y - o.image_size.y * 0.5f), o.image_size);
      ui.painter().image(*o.image, ir, Rect(pos2(0, 0), pos2(1, 1)), r.enabled ? colors::WHITE : ui.visuals().gray_out(colors::WHITE));
      x += icon_w;
    }
    if (g) {
      // With a right part the label starts at the left, as in a menu row. Otherwise it is
      // centered, shifted by half the image's part: for an image part of 20 and a text of 40 it
      // starts 10 left of the center, which is where it falls when the pair of 60 is centered.
      float cx = has_right ? x : rect.center().x - (content.x - icon_w) * 0.5f + (o.image ? icon_w * 0.5f : 0);
      if (!has_right && !o.image) cx = rect.center().x - g->size().x * 0.5f;
      // The position is worked out in its own statement because it reads `g`; inside the call
      // below it could be evaluated after the move had emptied the pointer.
      const Pos2 at = pos2(cx, rect.center().y - g->size().y * 0.5f);
      ui.painter().galley(at, std::move(g), tc);
    }
    const Color32 weak = r.enabled ? ui.visuals().weak_text_color() : ui.visuals().disabled_text_color();
    if (sc) {
      const Pos2 at = pos2(rect.max.x - pad.x - sc->size().x, rect.center().y - sc->size().y * 0.5f);
      ui.painter().galley(at, std::move(sc), weak);
    } else if (o.arrow != ButtonOptions::Arrow::none) {
      const Pos2 c = pos2(rect.max.x - pad.x - kArrow * 0.5f, rect.center().y);
      std::vector<Pos2> points;
      if (o.arrow == ButtonOptions::Arrow::right)
        points = {pos2(c.x - 2.5f, c.y - 4), pos2(c.x + 2.5f, c.y), pos2(c.x - 2.5f, c.y + 4)};
      else
        points = {pos2(c.x - 4, c.y - 2.5f), pos2(c.x + 4, c.y - 2.5f), pos2(c.x, c.y + 2.5f)};
      ui.painter().add(Shape::convex_polygon(std::move(points), o.selected ? tc : weak, Stroke{}));
    }
  }
  r.on_hover_cursor(CursorIcon::Default);
  // The full text is reported even when the painted label is cut. An unselected button passes no
  // state at all instead of false, so a plain button does not present itself as something that can
  // be selected.
  r.widget_info(Role::Button, text, std::nullopt, o.selected ? std::optional<bool>(true) : std::nullopt);
  if (cut) on_hover_text(r, std::string(text));
  return r;
}

// A list row that shows its selection but does not change it: the caller passes `selected` in and
// acts on the click. The text wraps in a vertical layout if the style allows it, and otherwise is
// one row cut to the room inside the padding.
Response selectable_label(Ui& ui, bool selected, std::string text) {
  Vec2 pad = ui.spacing().button_padding;
  float width = ui.layout().is_vertical() && ui.style().wrap ? std::max(ui.available_width() - pad.x * 2, 1.0f) : kInf;
  auto g = widget_galley(ui, text, TextStyle::Button, width, false);
  bool cut = false;
  g = cut_to_room(ui, g, text, TextStyle::Button, ui.room_across() - pad.x * 2, cut);
  Vec2 size = g->size() + pad * 2;
  size.y = std::max(size.y, ui.spacing().interact_size.y);
  auto [rect, r] = ui.allocate_exact_size(size, Sense::click());
  if (cut) on_hover_text(r, text);
  if (ui.is_rect_visible(rect)) {
    const WidgetVisuals& v = ui.style().widget_visuals(r.enabled, r.hovered, r.is_pointer_button_down_on, selected);
    // At rest an unselected row has no background. A selected row keeps its fill even when
    // disabled, and is drawn without a border.
    if (selected || (r.enabled && (r.hovered || r.highlighted || r.has_focus))) {
      Rect bg = rect.expand(v.expansion);
      Color32 fill = selected ? ui.visuals().selection.bg_fill : v.weak_bg_fill;
      ui.painter().rect(bg, v.corner_radius, fill, selected ? Stroke{} : v.bg_stroke);
    }
    Color32 tc = selected ? selection_text(ui.visuals()) : r.enabled ? text_color(ui, v) : ui.visuals().disabled_text_color();
    ui.painter().galley(pos2(rect.min.x + pad.x, rect.center().y - g->size().y * 0.5f), g, tc);
  }
  r.widget_info(Role::ListItem, text, std::nullopt, selected);
  // Noted under this row's id, so the popup code can tell which row is the current one.
  if (selected) internal::note_current_row(ui, r.id);
  return r;
}

namespace {
// The width a check box's or radio button's text may take before it wraps:
// the rest of a top-down column, so that a long label stays inside it.
float choice_text_width(Ui& ui) {
  // In a row there is no column to wrap to, so the text is laid out whole here and choice_galley
  // cuts it afterwards.
  if (ui.layout().is_horizontal()) return kInf;
  const Spacing& sp = ui.spacing();
  return std::max(ui.available_width() - sp.icon_width - sp.icon_spacing, 1.0f);
}
// choice_galley: a check box's or radio button's text, wrapped in a
// column, cut with "…" to the room its place has in a row.
std::shared_ptr<const Galley> choice_galley(Ui& ui, std::string_view text, bool& cut) {
  const Spacing& sp = ui.spacing();
  auto g = widget_galley(ui, text, TextStyle::Button, choice_text_width(ui), false);
  return cut_to_room(ui, g, text, TextStyle::Button, ui.room_across() - sp.icon_width - sp.icon_spacing, cut);
}
}  // namespace

Response checkbox(Ui& ui, bool& checked, std::string text) {
  const Spacing& sp = ui.spacing();
  std::shared_ptr<const Galley> g;
  bool cut = false;
  if (!text.empty()) g = choice_galley(ui, text, cut);
  // Without a text the widget is just its icon, with no gap after it. The height is at least the
  // interaction height and grows with wrapped text; the icon and text are both centered on it.
  Vec2 size(sp.icon_width + (g ? sp.icon_spacing + g->size().x : 0), std::max(sp.interact_size.y, g ? g->size().y : 0.0f));
  auto [rect, r] = ui.allocate_exact_size(size, Sense::click());
  if (cut) on_hover_text(r, text);
  // The flip comes before the painting and before the state is reported, so both already show the
  // new value in the pass of the click.
  if (r.is_clicked()) {
    checked = !checked;
    r.mark_changed();
  }
  if (ui.is_visible()) {
    const WidgetVisuals& v = ui.style().widget_visuals(r.enabled, r.hovered, r.is_pointer_button_down_on);
    Rect big = Rect::from_min_size(pos2(rect.min.x, rect.center().y - sp.icon_width * 0.5f), Vec2::splat(sp.icon_width));
    ui.painter().rect(big.expand(v.expansion), v.corner_radius, v.bg_fill, v.bg_stroke);
    if (checked) {
      // Shrinks by half the difference on each side: an icon of 14 with an inner width of 8 loses
      // 3 per side and leaves 8 for the mark.
      Rect small = big.shrink((sp.icon_width - sp.icon_width_inner) * 0.5f);
      // The mark is one line of three points: middle of the left edge, middle of the bottom edge,
      // top right corner.
      ui.painter().add(Shape::line({pos2(small.min.x, small.center().y), pos2(small.center().x, small.max.y), small.right_top()},
                                   v.fg_stroke));
    }
    if (g) {
      ui.painter().galley(pos2(big.max.x + sp.icon_spacing, rect.center().y - g->size().y * 0.5f), g, text_color(ui, v));
    }
  }
  r.widget_info(Role::CheckBox, text, std::nullopt, checked);
  return r;
}

// Unlike checkbox, this does not change any state: `selected` comes in by value, and the caller
// picks the new choice when the response is clicked.
Response radio(Ui& ui, bool selected, std::string text) {
  const Spacing& sp = ui.spacing();
  std::shared_ptr<const Galley> g;
  bool cut = false;
  if (!text.empty()) g = choice_galley(ui, text, cut);
  Vec2 size(sp.icon_width + (g ? sp.icon_spacing + g->size().x : 0), std::max(sp.interact_size.y, g ? g->size().y : 0.0f));
  auto [rect, r] = ui.allocate_exact_size(size, Sense::click());
  if (cut) on_hover_text(r, text);
  if (ui.is_visible()) {
    const WidgetVisuals& v = ui.style().widget_visuals(r.enabled, r.hovered, r.is_pointer_button_down_on);
    Pos2 c(rect.min.x + sp.icon_width * 0.5f, rect.center().y);
    ui.painter().add(CircleShape{c, sp.icon_width * 0.5f + v.expansion, v.bg_fill, v.bg_stroke});
    if (selected) ui.painter().circle_filled(c, sp.icon_width_inner * 0.5f, v.fg_stroke.color);
    if (g) {
      ui.painter().galley(pos2(rect.min.x + sp.icon_width + sp.icon_spacing, rect.center().y - g->size().y * 0.5f), g,
                          text_color(ui, v));
    }
  }
  r.widget_info(Role::RadioButton, text, std::nullopt, selected);
  return r;
}

Response progress_bar(Ui& ui, float progress, const ProgressOptions& o) {
  // NaN and infinities count as no progress, since a clamp would let NaN through into the fill's
  // width.
  float p = std::isfinite(progress) ? std::clamp(progress, 0.0f, 1.0f) : 0.0f;
  // A bar asked wider than its place is as wide as the place.
  float w = o.desired_width ? std::max(std::min(*o.desired_width, ui.room_across()), 1.0f)
                            : std::max(ui.available_width(), 96.0f);
  float h = ui.spacing().interact_size.y;
  auto [rect, r] = ui.allocate_exact_size(vec2(w, h), Sense::hover());
  if (ui.is_visible()) {
    const Visuals& vis = ui.visuals();
    auto radius = static_cast<std::uint8_t>(std::min(255.0f, h * 0.5f));
    ui.painter().rect_filled(rect, CornerRadius::same(radius), vis.extreme_bg_color);
    // The fill is at least as wide as the bar is high, which leaves room for its rounded ends. In
    // a bar of 200 by 18, a progress of 0.05 gives 10 points and is drawn as 18. Zero progress is
    // left out below, as it would otherwise show that minimum.
    Rect fill = Rect(rect.min, pos2(rect.min.x + std::max(h, rect.width() * p), rect.max.y));
    if (p > 0) ui.painter().rect_filled(fill, CornerRadius::same(radius), vis.selection.bg_fill);
    std::string t = o.text;
    // The caller's own text takes precedence over the percentage. 0.456 is rounded to 46 first and
    // then printed without decimals.
    if (t.empty() && o.show_percentage) t = format_number(std::round(p * 100), 0) + "%";
    if (!t.empty()) {
      // Cut with "…" to the bar as a label is, the whole text on hover;
      // painted in the bar's clip, so that nothing runs past its ends.
      const float pad = ui.spacing().item_spacing.x;
      bool cut = false;
      // The room is kept at 1 or more, because cut_to_room would leave the text whole for zero or
      // less.
      auto g = cut_to_room(ui, widget_galley(ui, t, TextStyle::Body, kInf, false), t, TextStyle::Body,
                           std::max(rect.width() - pad * 2, 1.0f), cut);
      if (cut) on_hover_text(r, t);
      ui.painter()
          .with_clip_rect(rect)
          .galley(pos2(rect.min.x + pad, rect.center().y - g->size().y * 0.5f), g, vis.text_color());
    }
    if (o.animate) ui.ctx().request_repaint();
  }
  r.numeric_info(Role::ProgressIndicator, o.text, p, 0, 1, 0);
  return r;
}

Response spinner(Ui& ui, float size) {
  if (size <= 0) size = ui.spacing().interact_size.y;
  auto [rect, r] = ui.allocate_exact_size(Vec2::splat(size), Sense::hover());
  if (ui.is_visible()) {
    // The arc depends on the input's time alone, so it moves only if another pass follows. Asking
    // for one just while visible lets a hidden spinner cause no repaints.
    ui.ctx().request_repaint();
    double t = ui.ctx().input().time;
    float radius = rect.height() * 0.5f - 2;
    float start = static_cast<float>(std::fmod(t * 3.0, 2 * std::numbers::pi));
    // The sine term swings between 0.2 and 1, so the arc's length breathes between 48 and 240
    // degrees while its start keeps turning.
    float end = start + 240.0f / 360.0f * 2 * std::numbers::pi_v<float> * static_cast<float>((std::sin(t * 1.5) + 1) * 0.4 + 0.2);
    std::vector<Pos2> pts;
    // 24 straight segments need 25 points, hence the inclusive bound.
    for (int i = 0; i <= 24; ++i) {
      float a = start + (end - start) * float(i) / 24.0f;
      pts.push_back(rect.center() + vec2(std::cos(a), std::sin(a)) * radius);
    }
    ui.painter().add(Shape::line(std::move(pts), Stroke{3, ui.visuals().widgets.active.fg_stroke.color}));
  }
  r.widget_info(Role::ProgressIndicator, "");
  return r;
}

Response separator(Ui& ui) {
  float spacing = 6;
  // The line runs across the layout's direction: horizontal in a column, vertical in a row.
  bool horizontal_line = ui.layout().is_vertical();
  // While an area sized to its content is measured, the line takes no width
  // of its own: it spans what the rest of the content needs.
  const float across = !ui.is_visible() && fits_content(ui) ? 0.0f : ui.available_width();
  Vec2 size = horizontal_line ? vec2(across, spacing) : vec2(spacing, ui.spacing().interact_size.y);
  auto [rect, r] = ui.allocate_exact_size(size, Sense::hover());
  if (ui.is_visible()) {
    Stroke s = ui.visuals().widgets.noninteractive.bg_stroke;
    if (horizontal_line) {
      // Centers the line on a half point: 10.3 becomes 10.5, so a stroke one point wide covers
      // exactly 10 to 11 instead of straddling two rows.
      float y = std::round(rect.center().y) + 0.5f;
      ui.painter().hline(rect.min.x, rect.max.x, y, s);
    } else {
      float x = std::round(rect.center().x) + 0.5f;
      ui.painter().vline(x, rect.min.y, rect.max.y, s);
    }
  }
  r.widget_info(Role::Separator, "");
  return r;
}

// Declared ahead because slider, just below, calls it from inside the row it opens.
Response slider_in_row(Ui& ui, Id id, double& value, double min, double max, const SliderOptions& o);

Response slider(Ui& outer, double& value, double min, double max, const SliderOptions& o) {
  // The id is taken from the outer Ui before the row exists, so it belongs to the outer sequence
  // and not to the row's. The lambda fills `out` by reference and has to run before this function
  // returns.
  Id id = outer.take_auto_id();
  Response out;
  outer.horizontal([&](Ui& ui) { out = slider_in_row(ui, id, value, min, max, o); });
  return out;
}

Response slider_in_row(Ui& ui, Id id, double& value, double min, double max, const SliderOptions& o) {
  const Spacing& sp = ui.spacing();
  int decimals = o.decimals >= 0 ? o.decimals : decimals_for(min, max);
  float width = o.width.value_or(sp.slider_width);
  float h = sp.interact_size.y;
  Rect rect = ui.allocate_space(vec2(width, h));
  Response r = ui.interact(rect, id, Sense::click_and_drag());
  // `min` may be larger than `max`, which reverses the rail: with 10 to 0 the left end means 10.
  // Positions use the pair as given, while clamping needs it in order.
  double lo = std::min(min, max), hi = std::max(min, max);
  auto to_value = [&](float x) {
    // The knob's center travels from half a height inside one end to half a height inside the
    // other. With a width of 100 and a height of 18, a pointer 50 points in gives (50 - 9) / 82 =
    // 0.5. A rail no wider than its height has no travel, and the test avoids dividing by zero.
    float t = rect.width() > h ? (x - rect.min.x - h * 0.5f) / (rect.width() - h) : 0;
    t = std::clamp(t, 0.0f, 1.0f);
    double v = min + (max - min) * t;
    // Steps are counted from `min`, not from zero: a range from 1 with a step of 5 lands on 1, 6
    // and 11. The clamp after it is needed because rounding up can pass the end of the range.
    if (o.step > 0) v = std::round((v - min) / o.step) * o.step + min;
    return std::clamp(v, lo, hi);
  };
  double old = value;
  // A press moves the knob at once, without waiting for a drag or for the release.
  if (r.enabled && (r.dragged || r.is_clicked() || (r.is_pointer_button_down_on && r.interact_pointer_pos))) {
    if (auto p = r.interact_pointer_pos) value = to_value(p->x);
  }
  if (r.has_focus && r.enabled) {
    // The slider keeps the arrow keys that change its value.
    ui.ctx().memory().set_focus_lock_filter(id, EventFilter{false, true, true, false});
    // Without a step of its own the slider moves by a hundredth of the range. Each press event
    // counts, so two within one pass move it twice.
    double step = o.step > 0 ? o.step : (max - min) / 100.0;
    for (const auto* e : ui.ctx().input().events_of<Event::Key>()) {
      if (!e->pressed) continue;
      if (e->key == Key::ArrowRight || e->key == Key::ArrowUp) value = std::clamp(value + step, lo, hi);
      if (e->key == Key::ArrowLeft || e->key == Key::ArrowDown) value = std::clamp(value - step, lo, hi);
    }
  }
  if (auto a = ui.ctx().access_action(id); a && r.enabled) {
    double step = o.step > 0 ? o.step : (max - min) / 100.0;
    if (a->action == AccessAction::SetValue) value = std::clamp(a->value, lo, hi);
    if (a->action == AccessAction::Increment) value = std::clamp(value + step, lo, hi);
    if (a->action == AccessAction::Decrement) value = std::clamp(value - step, lo, hi);
  }
  // This also acts without any input: a value of 120 handed in for a range of 0 to 100 comes back
  // as 100 and is marked as changed.
  if (o.clamp_to_range && std::isfinite(value)) value = std::clamp(value, lo, hi);
  if (value != old) r.mark_changed();
  if (ui.is_visible()) {
    const WidgetVisuals& v = ui.style().widget_visuals(r.enabled, r.hovered, r.dragged || r.is_pointer_button_down_on);
    float rail_h = std::round(h / 4);
    Rect rail = Rect(pos2(rect.min.x, rect.center().y - rail_h * 0.5f), pos2(rect.max.x, rect.center().y + rail_h * 0.5f));
    ui.painter().rect_filled(rail, CornerRadius::same(static_cast<std::uint8_t>(rail_h * 0.5f)),
                             ui.visuals().widgets.inactive.bg_fill);
    // The inverse of to_value. A range of zero length or a value that is not finite puts the knob
    // at the start of the rail.
    double t = max != min ? (value - min) / (max - min) : 0;
    if (!std::isfinite(t)) t = 0;
    float x = rect.min.x + h * 0.5f + static_cast<float>(std::clamp(t, 0.0, 1.0)) * (rect.width() - h);
    ui.painter().add(CircleShape{pos2(x, rect.center().y), h / 2.5f + v.expansion, v.bg_fill, v.fg_stroke});
  }
  Response out = r;
  std::string label = o.text;
  // With both parts set, the value comes first: 0.5 with the suffix " ms" and the text "Delay"
  // reads "0.50 ms  Delay" on a range of 0 to 1.
  if (o.show_value || !o.text.empty()) {
    std::string t = o.show_value ? format_number(value, decimals, o.decimal_mark) + o.suffix : "";
    if (!o.text.empty()) t = t.empty() ? o.text : t + "  " + o.text;
    LabelOptions lo_;
    lo_.wrap = false;
    Response lr = widgets::label(ui, t, lo_);
    out = out.union_with(lr);
    // The union also covers the label, so the id is set again to keep the response tied to the
    // rail that takes the drags and keys.
    out.id = id;
  }
  r.numeric_info(Role::Slider, label, value, min, max, o.step);
  return out;
}

// Every float fits a double exactly, so a value the slider leaves alone comes back unchanged from
// the round trip.
Response slider(Ui& ui, float& value, float min, float max, const SliderOptions& o) {
  double v = value;
  Response r = slider(ui, v, min, max, o);
  value = static_cast<float>(v);
  return r;
}

namespace {

// DragTyping: the text being typed into a drag value.
struct DragTyping {
  std::string text;
};

// Reads what the user typed, with or without the prefix and suffix the value is shown with. The
// whole rest must be one finite number, or nothing is returned and the caller keeps its old value.
std::optional<double> typed_number(std::string_view text, const DragOptions& o) {
  auto trim = [](std::string_view& s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  };
  trim(text);
  if (!o.prefix.empty() && text.starts_with(o.prefix)) text.remove_prefix(o.prefix.size());
  if (!o.suffix.empty() && text.ends_with(o.suffix)) text.remove_suffix(o.suffix.size());
  // Trimmed again, since removing the prefix or suffix can expose spaces, as in "12 px" with the
  // suffix "px".
  trim(text);
  std::string s(text);
  // A comma counts as the decimal mark, so "1,5" is 1.5. Thousands separators are not understood:
  // "1,234.5" turns into "1.234.5" and is refused because characters remain after the number.
  std::replace(s.begin(), s.end(), ',', '.');
  std::string_view v(s);
  // std::from_chars accepts a leading minus but not a plus, so the plus is dropped here.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  // std::from_chars also reads words such as "inf" and "nan", hence the last test. A number too
  // large for a double is refused through the error code.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// drag_typing: the field of a drag value being typed into, over `rect`
// (the layout does not move); true while the field stays open.
bool drag_typing(Ui& ui, Rect rect, Id id, double& value, const DragOptions& o, bool open) {
  Context& ctx = ui.ctx();
  std::optional<DragTyping> typing = ctx.data().get<DragTyping>(id);
  // Typing starts only when the caller passes `open`; after that the stored text keeps the field
  // going without it.
  if (!typing && !open) return false;
  const bool opening = !typing;
  if (opening) {
    std::string shown = format_number(value, o.decimals, o.decimal_mark);
    typing = DragTyping{std::move(shown)};
    // The field takes the keyboard in this pass, all its text selected.
    FocusState& f = ctx.memory().focus;
    f.requested.reset();
    // The widget that had the focus is recorded as having lost it, but only if it is a different
    // one.
    if (!f.focused.is_null() && f.focused != id) f.lost = f.focused;
    f.focused = id;
    f.gained = id;
    f.filter = {};
    TextEditState st = TextEditState::load(ctx, id).value_or(TextEditState{});
    // The selection must be stored before the field is shown below, so that the first key typed
    // replaces the old number.
    st.set_cursor_range(CursorRange::select_all(typing->text));
    st.store(ctx, id);
  }
  const bool escape = ctx.input().key_pressed(Key::Escape);
  Ui child = ui.child_ui(rect, ui.layout());
  TextEditOutput out =
      TextEdit::singleline(typing->text).id(id).desired_width(rect.width()).horizontal_align(Align::Center).show(child);
  // The field closes once it has lost the focus. The opening pass is exempt, so that it cannot end
  // before it has begun.
  const bool done = !out.response.has_focus && !opening;
  if (!done) {
    // TextEdit edits the local copy, so it is written back on each pass the field stays open.
    // `value` itself is untouched until the field closes.
    ctx.data().insert(id, *typing);
    return true;
  }
  ctx.data().remove<DragTyping>(id);
  // Closing in a pass with Escape pressed drops the text. Otherwise a text that parses is clamped
  // and taken, and one that does not leaves the value as it was. A parser from the options
  // replaces typed_number entirely, prefix and suffix handling included.
  if (!escape) {
    const std::optional<double> typed = o.parse ? o.parse(typing->text) : typed_number(typing->text, o);
    if (typed) value = std::clamp(*typed, o.min, o.max);
  }
  return false;
}

}  // namespace

Response drag_value(Ui& ui, double& value, const DragOptions& options) {
  DragOptions o = options;
  // A negative count means the digits follow the speed: 1 or more gives 0, 0.25 gives 1, 0.05
  // gives 2 and 0.001 gives 3.
  o.decimals = o.decimals >= 0 ? o.decimals : (o.speed >= 1 ? 0 : o.speed >= 0.1 ? 1 : o.speed >= 0.01 ? 2 : 3);
  const int decimals = o.decimals;
  std::string text = o.prefix + format_number(value, decimals, o.decimal_mark) + o.suffix;
  auto g = widget_galley(ui, text, TextStyle::Button, kInf, false);
  Vec2 pad = ui.spacing().button_padding;
  Vec2 size = (g->size() + pad * 2).max(vec2(ui.spacing().interact_size.x, ui.spacing().interact_size.y));
  auto [rect, r] = ui.allocate_exact_size(size, Sense::click_and_drag());
  double old = value;
  // The typing field has an id of its own, derived from the box's, so the two keep separate state.
  // While it is open the box is neither painted nor dragged, but its space is still reserved
  // above.
  if (drag_typing(ui, rect, r.id.with("typing"), value, o, r.is_clicked() && r.enabled)) {
    r.numeric_info(Role::SpinButton, "", value, o.min, o.max, o.speed);
    return r;
  }
  if (value != old) {
    // A number just typed takes precedence over a drag in the same pass.
    r.mark_changed();
  } else if (r.dragged && r.enabled) {
    float dx = r.drag_delta().x;
    double nv = value + static_cast<double>(dx) * o.speed;
    double step = std::pow(10.0, -decimals);
    // Rounds to the digits shown: a value of 1.0 dragged 3 points at a speed of 0.1 gives 1.3,
    // free of binary leftovers that the text would hide.
    nv = std::round(nv / step) * step;
    value = std::clamp(nv, o.min, o.max);
  }
  if (auto a = ui.ctx().access_action(r.id); a && r.enabled) {
    if (a->action == AccessAction::SetValue) value = std::clamp(a->value, o.min, o.max);
    if (a->action == AccessAction::Increment) value = std::clamp(value + o.speed, o.min, o.max);
    if (a->action == AccessAction::Decrement) value = std::clamp(value - o.speed, o.min, o.max);
  }
  if (value != old) r.mark_changed();
  r.on_hover_cursor(CursorIcon::ResizeHorizontal);
  if (ui.is_visible()) {
    const WidgetVisuals& v = ui.style().widget_visuals(r.enabled, r.hovered, r.dragged);
    ui.painter().rect(rect.expand(v.expansion), v.corner_radius, v.weak_bg_fill, v.bg_stroke);
    // The galley was made from the old value to size the box, so a change needs a new one. The box
    // keeps its size in this pass and the new text is centered in it.
    if (value != old)
      g = widget_galley(ui, o.prefix + format_number(value, decimals, o.decimal_mark) + o.suffix, TextStyle::Button, kInf,
                        false);
    ui.painter().galley(pos2(rect.center().x - g->size().x * 0.5f, rect.center().y - g->size().y * 0.5f), g,
                        text_color(ui, v));
  }
  r.numeric_info(Role::SpinButton, "", value, o.min, o.max, o.speed);
  return r;
}

Response drag_value(Ui& ui, float& value, const DragOptions& o) {
  double v = value;
  Response r = drag_value(ui, v, o);
  value = static_cast<float>(v);
  return r;
}

// The size is taken as given, without fitting it to the room or to the texture's proportions.
Response image(Ui& ui, TextureId texture, Vec2 size, const ImageOptions& o) {
  auto [rect, r] = ui.allocate_exact_size(size, o.sense);
  if (ui.is_visible()) {
    Color32 tint = ui.is_enabled() ? o.tint : ui.visuals().gray_out(o.tint);
    ui.painter().image(texture, rect, o.uv, tint);
  }
  r.widget_info(Role::Image, "");
  return r;
}

Response link(Ui& ui, std::string text) {
  bool cut = false;
  auto g = cut_to_room(ui, widget_galley(ui, text, TextStyle::Body, kInf, false), text, TextStyle::Body,
                       ui.room_across(), cut);
  // The clickable area is the text as painted, so a cut link takes clicks only on what remains of
  // it.
  auto [rect, r] = ui.allocate_exact_size(g->size(), Sense::click());
  r.on_hover_cursor(CursorIcon::PointingHand);
  if (cut) on_hover_text(r, text);
  if (ui.is_visible()) {
    Color32 c = ui.visuals().hyperlink_color;
    if (!ui.is_enabled()) c = ui.visuals().gray_out(c);
    ui.painter().galley(rect.min, g, c);
    if (r.hovered || r.has_focus) {
      // Keeps the underline inside the link's rectangle: with a bottom edge at 20 it is drawn at
      // 19.5 and covers 19 to 20.
      float y = std::round(rect.max.y) - 0.5f;
      ui.painter().hline(rect.min.x, rect.max.x, y, Stroke{1, c});
    }
  }
  r.widget_info(Role::Link, text);
  return r;
}

// The address is handed to the context only in the pass of the click, and the plain link's
// response is returned so the caller can react too.
Response hyperlink(Ui& ui, std::string text, std::string url) {
  Response r = link(ui, std::move(text));
  if (r.is_clicked()) ui.ctx().open_url(std::move(url));
  return r;
}

}  // namespace gui::widgets
