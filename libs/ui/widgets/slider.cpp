// The develop slider: one control of the develop table as a labelled row
// with a number, a coloured or plain track and a knob.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "develop/controls.hpp"
#include "gui/containers.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/internal/slider_typing.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::widgets {
namespace {

using develop::controls::ControlSpec;
using develop::controls::TrackKind;
using gui::Color32;
using gui::pos2;
using gui::Rect;

// Key in the context's data for the id of the slider that last took the focus. slider() writes it
// and does not clear it, so a reader must compare it with the focus of the moment, as
// slider_has_focus does.
const gui::Id kFocusedSlider("ombrevalis-focused-slider");

// Base colours of the eight colour bands as 0xRRGGBB, in order around the hue circle. track_stops
// wraps its index, so the last entry is the neighbour of the first.
constexpr std::array<std::uint32_t, 8> kBands = {0xaa0000, 0xbb6600, 0xaaaa00, 0x009900,
                                                 0x00aaaa, 0x0044cc, 0x7722aa, 0xaa0077};

// Each cast keeps the low eight bits: for 0xbb6600, h >> 8 is 0xbb66, and the cast leaves 0x66 for
// green.
Color32 rgb(std::uint32_t h) {
  return Color32::from_rgb(static_cast<std::uint8_t>(h >> 16), static_cast<std::uint8_t>(h >> 8),
                           static_cast<std::uint8_t>(h));
}

// round half away from zero, as the stops and snapping use it.
double round_away(double v) { return std::round(v); }

// The clamp comes before the cast, because converting a double outside 0 to 255 to a byte is
// undefined.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(round_away(v), 0.0, 255.0)); }

// ×k on red, green and blue, rounding half up.
Color32 mul(Color32 c, double k) {
  // 0x66 is 102; 102 × 0.7 = 71.4, plus 0.5 and floored gives 71.
  auto ch = [&](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(std::floor(v * k + 0.5), 0.0, 255.0)); };
  return Color32::from_rgb(ch(c.r), ch(c.g), ch(c.b));
}

// Blends each channel in a straight line: k = 0 gives a, k = 1 gives b. From 69 to 170 at 0.6 it
// is 69 + 60.6 = 129.6, stored as 130.
Color32 mix(Color32 a, Color32 b, double k) {
  auto ch = [&](std::uint8_t x, std::uint8_t y) { return channel(x + (static_cast<double>(y) - x) * k); };
  return Color32::from_rgb(ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b));
}

// Steps are counted from zero, not from spec.min. With a step of 0.05, 0.12 is 2.4 steps, rounds
// to 2 and gives 0.10. The clamp comes last, so the ends of the range can be reached even if they
// are no multiple of the step. The floor of 1e-9 keeps a zero step out of the division.
double snap(const ControlSpec& spec, double v) {
  double step = std::max(spec.step, 1e-9);
  v = round_away(v / step) * step;
  return std::clamp(v, spec.min, spec.max);
}

// TrackMesh: a coloured track's slices as drawn last time.
struct TrackMesh {
  // The rectangle and the track description are the key of this cache, and a null mesh means
  // nothing was built yet. The mesh is const and shared, so a shape handed to the painter can go
  // on using it after the entry is replaced.
  Rect rect;
  develop::controls::Track track;
  std::shared_ptr<const gui::Mesh> mesh;
};

// Snapping leaves tiny rounding errors; without this tolerance they would be reported as changes
// of the value.
bool differs(double a, double b) { return std::abs(a - b) > 1e-12; }

// Screen rectangles of one row. `pointer` is the area that takes clicks and drags, larger than the
// visible track; `mid` is the height at which the line and the knob are drawn.
struct Layout {
  Rect row, label, number, track, pointer;
  float mid = 0;
};

// The label and the number share the upper line, with the number's box lying over the label's
// right end. Below it, the pointer area reaches 8 points past both ends of the track, so a knob of
// radius 7 standing at an end can be grabbed anywhere.
Layout layout_of(Rect row) {
  Layout l;
  l.row = row;
  float x = row.min.x, y = row.min.y;
  const bool narrow = row.width() < kNarrowPanel;
  const float left = narrow ? 6 : 24, right = narrow ? 6 : 22;
  float r = x + row.width() - right;
  l.label = Rect(pos2(x + left, y + 4), pos2(r, y + 22));
  // The number gets 64 points, or less on a row too narrow for that, so that its box does not
  // start left of the track.
  l.number = Rect(pos2(std::max(r - 64, x + left), y + 4), pos2(r, y + 22));
  l.track = Rect(pos2(x + left, y + 22), pos2(row.max.x - right, y + 40));
  l.pointer = Rect(pos2(l.track.min.x - 8, y + 20), pos2(l.track.max.x + 8, y + 42));
  l.mid = l.track.center().y;
  return l;
}

}  // namespace

// Gives evenly spaced colours for track_colour to blend. An empty result has a meaning of its own:
// slider() then draws a plain line.
std::vector<Color32> track_stops(const ControlSpec& spec) {
  const auto& t = spec.track;
  // In C++ the remainder keeps the sign, so -1 % 8 is -1; adding 8 and taking the remainder again
  // gives 7, the band left of band 0.
  auto band = [](int b) { return rgb(kBands[static_cast<std::size_t>((b % 8 + 8) % 8)]); };
  int b = t.band;
  switch (t.kind) {
    case TrackKind::Plain:
    case TrackKind::Centered: return {};
    case TrackKind::Temp:
      return {rgb(0x193961), rgb(0x47566a), rgb(0x60666d), rgb(0x70705b), rgb(0x737339), rgb(0x75742a)};
    case TrackKind::Tint:
      return {rgb(0x246123), rgb(0x2c552c), rgb(0x394739), rgb(0x4a3d4c), rgb(0x6b336b), rgb(0x872c87)};
    case TrackKind::Gradient: return {hex(t.from), hex(t.to)};
    case TrackKind::Hue: {
      // Shows where a hue shift leads: the two neighbours at the ends, the band itself in the
      // middle and half-way blends between them, all darkened to 0.7. Band 0 runs from band 7 to
      // band 1.
      Color32 l = band(b - 1), c = band(b), r = band(b + 1);
      return {mul(l, 0.7), mul(mix(l, c, 0.5), 0.7), mul(c, 0.7), mul(mix(c, r, 0.5), 0.7), mul(r, 0.7)};
    }
    case TrackKind::Sat: {
      Color32 grey = rgb(0x454343);
      return {grey, mix(grey, band(b), 0.6), band(b)};
    }
    case TrackKind::Lum: {
      Color32 c = band(b), white = rgb(0xffffff);
      return {mul(c, 0.2), mul(c, 0.55), mix(c, white, 0.35), mix(c, white, 0.6)};
    }
    case TrackKind::Rainbow:
      // Begins and ends with the same red, as the hue circle closes on itself.
      return {rgb(0xaa0000), rgb(0xaaaa00), rgb(0x009900), rgb(0x00aaaa), rgb(0x0044cc), rgb(0xaa0077), rgb(0xaa0000)};
  }
  // Reached when `kind` holds none of the listed values. With no default case, a compiler can warn
  // when a new TrackKind is not handled.
  return {};
}

// Maps t from 0 to 1 onto the gaps between the stops. With five stops, t = 0.6 gives s = 2.4: stop
// 2 blended 0.4 of the way to stop 3. Values of t outside the range end up at the first or last
// stop.
Color32 track_colour(const std::vector<Color32>& stops, float t) {
  // Also keeps n - 1 below from wrapping round for an empty list.
  if (stops.empty()) return Color32();
  std::size_t n = stops.size();
  double s = static_cast<double>(t) * static_cast<double>(n - 1);
  // The lower limit is applied before the cast, since a negative double cannot be converted to an
  // unsigned type. At t = 1, k is the last stop and f is 0, and the min on the next index stays
  // inside the list.
  std::size_t k = std::min(static_cast<std::size_t>(std::max(std::floor(s), 0.0)), n - 1);
  double f = std::clamp(s - static_cast<double>(k), 0.0, 1.0);
  const Color32 a = stops[k], b = stops[std::min(k + 1, n - 1)];
  auto ch = [&](std::uint8_t x, std::uint8_t y) { return channel(x + (static_cast<double>(y) - x) * f); };
  return Color32::from_rgb(ch(a.r, b.r), ch(a.g, b.g), ch(a.b, b.b));
}

std::string shown_value(const ControlSpec& spec, double value) {
  if (spec.id == "wb.temp") {
    char buf[32];
    // A value that is not finite would print as "inf" or "nan"; the default stands in for it.
    double v = std::isfinite(value) ? value : spec.default_value;
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    std::string out(buf, ec == std::errc() ? p : buf);
    // A small negative value such as -0.3 rounds to "-0" here.
    return out == "-0" ? "0" : out;
  }
  std::string out = spec.format(value);
  // A signed zero shows as "0" ("+0", "-0.00"); every other text stays.
  bool zero = !out.empty() && (out[0] == '+' || out[0] == '-');
  // Every character after the sign must be a zero or the point: "-0.00" passes and becomes "0",
  // "+0.01" does not. An unsigned "0.00" fails the sign test and keeps its decimals. This runs
  // before local_number, while the decimal mark is still a point.
  for (std::size_t i = 1; zero && i < out.size(); ++i) zero = out[i] == '0' || out[i] == '.';
  if (zero && out.size() > 1) return "0";
  return i18n::local_number(out);
}

// Turns what the user typed into a value in range, or nothing if it is not one whole number. It
// also reads back what shown_value prints, with a decimal comma or a plus sign.
std::optional<double> typed_value(const ControlSpec& spec, std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  std::string s(text);
  // from_chars reads a point whatever the language, so a comma becomes one. A comma is thus never
  // a thousands mark: "1,500" is 1.5.
  std::replace(s.begin(), s.end(), ',', '.');
  while (!s.empty() && (ws(s.back()) || s.back() == '%' || s.back() == 'K' || s.back() == 'k')) s.pop_back();
  std::string_view v(s);
  // from_chars does not accept a leading plus, which shown_value does print.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  // All characters must be used up, so "12abc" is refused. The last test is for "inf" and "nan",
  // which from_chars reads without an error.
  if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
  // A typed value is taken as typed, to the digits the number shows: the
  // step is for dragging and nudging (3000 typed into a box that drags in
  // steps of 16 is 3000, not 3008).
  const double unit = std::pow(10.0, -static_cast<double>(spec.decimals));
  // With two decimals the unit is 0.01, so 0.333 becomes 0.33. Clamping afterwards turns 500 into
  // 100 on a range that ends there.
  return std::clamp(round_away(d / unit) * unit, spec.min, spec.max);
}

// One nudge is about 1/200 of the range, rounded to whole steps and at least one step. A range of
// 10 with a step of 0.01 gives 0.05 / 0.01 = 5 steps, so 0.05. Temperature has a fixed unit of 50.
// The result is snapped and thereby kept in range.
double nudged(const ControlSpec& spec, double value, double steps) {
  double step = std::max(spec.step, 1e-9);
  double unit = spec.id == "wb.temp" ? 50.0 : std::max(round_away((spec.max - spec.min) / 200.0 / step), 1.0) * step;
  return snap(spec, value + steps * unit);
}

bool slider_has_focus(gui::Context& ctx) {
  auto id = ctx.data().get<gui::Id>(kFocusedSlider);
  // The stored id outlives the focus, so it counts only while that very widget still has it; a
  // null id never does.
  return id && ctx.memory().focused() == *id && !id->is_null();
}

// Handles and draws one slider for one frame. It does not change `value`: the caller must take
// over out.value before the next frame, or the knob falls back. Number typing, reset, drag or
// click, arrow keys and wheel are tried in that order, and the later ones step aside once
// out.value is set. `began` and `ended` bracket a gesture: a drag spreads them over its frames,
// while a click, a nudge or a wheel notch sets both at once.
SliderOut slider(gui::Ui& ui, const ControlSpec& spec, bool enabled, std::optional<std::string_view> label,
                 double value) {
  gui::Context& ctx = ui.ctx();
  theme::Tokens tk = theme::Tokens::get_or_charcoal(ctx);
  Rect row = ui.allocate_space(gui::vec2(ui.available_width(), tk.row_height));
  Layout lay = layout_of(row);
  // Drag position, wheel remainder and mesh are all stored under ids made from this one, so the
  // same control shown twice in one parent would share them.
  gui::Id id = ui.id().with(spec.id);
  // Settled before any interaction, because a disabled parent must take the clicks away from the
  // track and the number too.
  enabled = enabled && ui.is_enabled();

  // 1. The track.
  gui::Response track = ui.interact(lay.pointer, id, enabled ? gui::Sense::click_and_drag() : gui::Sense::hover());
  if (enabled) {
    if (track.gained_focus) ctx.data().insert(kFocusedSlider, id);
    if (track.is_clicked() || track.drag_started) {
      ctx.memory().request_focus(id);
      ctx.data().insert(kFocusedSlider, id);
    }
  }
  // 2. Label and accessibility.
  std::string text(i18n::tr(label.value_or(spec.label)));
  {
    // A label reaching into the number's box (a long one, a narrow row)
    // leaves the box only the number's own width, at least 24 points; the
    // label is cut before the box.
    const gui::FontId font = gui::FontId::proportional(12.5f);
    if (ctx.fonts().layout_no_wrap(text, font, tk.text)->size().x + 8 > lay.number.min.x - lay.track.min.x) {
      const float shown = ctx.fonts().layout_no_wrap(shown_value(spec, value), font, tk.text)->size().x;
      // Just the left edge moves, since the number is drawn against the right one. This has to
      // happen before the box is used for clicks and for the typing field.
      lay.number.min.x = std::max(lay.number.max.x - std::max(shown, 24.0f), lay.track.min.x);
    }
  }
  track.numeric_info(gui::Role::Slider, text, value, spec.min, spec.max, spec.step);
  // 3. Label row, always clickable (double-click resets even when disabled).
  gui::Response label_r = ctx.interact(ui.clip_rect(), ui.layer_id(), id.with("label"), lay.label, gui::Sense::click(),
                                       true);
  widgets::register_widget(ctx, "slider:" + std::string(spec.id), lay.track);
  if (ctx.accessibility_wanted()) widgets::label_widget(ctx, "slider:" + std::string(spec.id), text);
  // 4. The number.
  gui::Response number = ui.interact(lay.number, id.with("value"), enabled ? gui::Sense::click() : gui::Sense::hover());
  widgets::register_widget(ctx, "sliderValue:" + std::string(spec.id), lay.number);
  if (enabled) gui::on_hover_text(number, std::string(i18n::tr("Click to type a value")));

  SliderOut out;
  const auto& in = ctx.input();
  // 5.–7. Typing in the number.
  bool typing = internal::slider_typing(ui, spec, enabled, id, lay.number, number, value, out);
  if (!typing) {
    // 8. Reset by a double-click on the track or the label.
    if ((track.is_clicked() || label_r.is_clicked()) && (track.is_double_clicked() || label_r.is_double_clicked())) {
      // A reset sets neither `began` nor `ended`, and it is reported even if the value is the
      // default already.
      out.value = spec.default_value;
      out.reset = true;
    } else {
      std::optional<gui::Pos2> pos = ctx.pointer_interact_pos();
      // Keeps the divisions below away from zero on a row with no room for a track.
      float width = std::max(lay.track.width(), 1e-3f);
      // 9. Drag.
      if ((track.drag_started || track.dragged) && pos) {
        // Reported even if the value has not moved yet, so that the `ended` at the drag's end has
        // its partner.
        if (track.drag_started) out.began = true;
        double v;
        gui::Id fine_id = id.with("fine-pos");
        if (in.modifiers.shift) {
          // The fine position is kept unsnapped between frames; otherwise moves smaller than a
          // step would be rounded away each time.
          std::optional<double> p = ctx.data().get<double>(fine_id);
          // A stored position more than half a step off the current value is a leftover, from
          // before a plain drag for instance. It is dropped, and the fine drag starts from the
          // value itself.
          if (p && std::abs(snap(spec, spec.value_at(*p)) - value) > std::max(spec.step, 1e-9) / 2) p.reset();
          double pp = p.value_or(spec.position(value));
          // Movement counts a tenth: 40 points on a track 200 wide are 0.2 of it and move the
          // position by 0.02.
          pp = std::clamp(pp + static_cast<double>(in.pointer.delta.x / width) * 0.1, 0.0, 1.0);
          ctx.data().insert(fine_id, pp);
          v = spec.value_at(pp);
        } else {
          // A plain drag follows the pointer's place and not its movement, so letting go of Shift
          // makes the knob jump back under the pointer.
          v = spec.value_at(static_cast<double>((pos->x - lay.track.min.x) / width));
        }
        v = snap(spec, v);
        if (differs(v, value)) out.value = v;
      } else if (track.is_clicked() && pos) {
        // 10. Click: jump to the pointer.
        out.value = snap(spec, spec.value_at(static_cast<double>((pos->x - lay.track.min.x) / width)));
        // Unlike a drag, a click reports its value even when it is the old one, and the whole
        // gesture fits in one frame.
        out.began = out.ended = true;
      }
      // 11.
      if (track.drag_stopped) out.ended = true;
      bool over_row = ui.rect_contains_pointer(row);
      auto access = ctx.access_action(id);
      bool inc = access && access->action == gui::AccessAction::Increment;
      bool dec = access && access->action == gui::AccessAction::Decrement;
      // 12. Arrow keys and accessibility steps.
      if (enabled && !out.value && (over_row || track.has_focus || inc || dec)) {
        gui::Modifiers mods;
        mods.shift = in.modifiers.shift;
        // Both keys are consumed before a direction is chosen, also at the end of the range, where
        // the nudge then changes nothing. If both are down, Up wins.
        bool up = ctx.consume_key(mods, gui::Key::ArrowUp);
        bool down = ctx.consume_key(mods, gui::Key::ArrowDown);
        double dir = (up || inc) ? 1 : (down || dec) ? -1 : 0;
        if (dir != 0) {
          if (in.modifiers.shift) dir *= 5;
          double v = nudged(spec, value, dir);
          if (differs(v, value)) {
            out.value = v;
            out.began = out.ended = true;
          }
        }
      }
      // 13. The wheel, while the track has the focus.
      gui::Id rem_id = id.with("wheel-rem");
      if (track.has_focus) {
        if (enabled && !out.value && over_row) {
          float dy = ctx.input().smooth_scroll_delta.y;
          // Taken out of the input, so that code running later in the frame finds no scrolling
          // left to act on.
          ctx.input_mut().smooth_scroll_delta.y = 0;
          if (dy != 0) {
            // 100 points make a notch and the rest is kept: 60 gives none, another 60 makes 120,
            // so one notch with 20 left over. The clamp limits a burst to 10 notches in a frame.
            // trunc rounds towards zero, so both directions behave alike.
            float sum = std::clamp(dy + ctx.data().get<float>(rem_id).value_or(0.0f), -1000.0f, 1000.0f);
            float notches = std::trunc(sum / 100.0f);
            ctx.data().insert(rem_id, sum - 100.0f * notches);
            if (notches != 0) {
              double v = nudged(spec, value, notches);
              if (differs(v, value)) {
                out.value = v;
                out.began = out.ended = true;
              }
            }
          }
        }
      } else {
        // Without the focus the remainder is dropped, so that an old part of a notch does not
        // count towards a later turn of the wheel.
        ctx.data().remove<float>(rem_id);
      }
    }
  }

  // 14. Paint.
  if (ui.is_visible()) {
    // Draws the new value at once instead of a frame late.
    double shown = out.value.value_or(value);
    const gui::Painter& p = ui.painter();
    Color32 tc = enabled ? tk.text : tk.text_disabled;
    gui::FontId font = gui::FontId::proportional(12.5f);
    // The label keeps clear of the number: on a narrow panel it ends in
    // "…", and its whole text shows on hover.
    float number_left = lay.number.min.x;
    const std::string number_text = typing ? std::string() : shown_value(spec, shown);
    if (!typing) {
      const auto shown_text = kept_text(ctx, id.with("number-text"), number_text, font, tc);
      number_left = lay.number.max.x - shown_text->size().x;
      p.galley(pos2(number_left, lay.label.center().y - shown_text->size().y / 2), shown_text, tc);
      if (enabled && number.hovered) ctx.set_cursor_icon(gui::CursorIcon::Text);
    }
    // A number wider than its box sticks out to the left, so the label ends 8 points before
    // whichever starts first.
    const float room = std::min(number_left, lay.number.min.x) - 8 - lay.track.min.x;
    const auto label_text = kept_one_line(ctx, id.with("label-text"), text, font, tc, room);
    const gui::Pos2 label_at = pos2(lay.track.min.x, lay.label.center().y - label_text->size().y / 2);
    p.galley(label_at, label_text, tc);
    if (label_text->elided) gui::on_hover_text(label_r, text);
    widgets::register_widget(ctx, "sliderLabel:", spec.id, Rect::from_min_size(label_at, label_text->size()));
    if (!typing) {
      widgets::register_widget(ctx, "sliderShown:", spec.id,
                               Rect(pos2(number_left, lay.label.min.y), pos2(lay.number.max.x, lay.label.max.y)));
      widgets::label_widget(ctx, "sliderShown:" + std::string(spec.id), number_text);
    }
    auto stops = track_stops(spec);
    if (stops.empty()) {
      p.rect_filled(Rect(pos2(lay.track.min.x, lay.mid - 1), pos2(lay.track.max.x, lay.mid + 1)),
                    gui::CornerRadius::same(1), tk.track);
    } else {
      // 48 opaque slices, overlapping by half a point, as one mesh; kept
      // while the track neither moves nor changes its colours.
      gui::Id mesh_id = id.with("track-mesh");
      TrackMesh cached = ctx.data().get<TrackMesh>(mesh_id).value_or(TrackMesh{});
      // The vertices are screen positions, so moving the row calls for a new mesh just as new
      // colours do.
      if (!cached.mesh || cached.rect != lay.track || !(cached.track == spec.track)) {
        auto mesh = std::make_shared<gui::Mesh>();
        mesh->vertices.reserve(48 * 4);
        mesh->indices.reserve(48 * 6);
        float w = lay.track.width();
        for (int i = 0; i < 48; ++i) {
          float x0 = lay.track.min.x + static_cast<float>(i) / 48.0f * w;
          // The half point of overlap hides the seams between slices; the last slice runs that
          // much past the track.
          float x1 = lay.track.min.x + static_cast<float>(i + 1) / 48.0f * w + 0.5f;
          mesh->add_colored_rect(Rect(pos2(x0, lay.mid - 1.5f), pos2(x1, lay.mid + 1.5f)),
                                 track_colour(stops, static_cast<float>(i) / 48.0f), pos2(0, 0));
        }
        cached = TrackMesh{lay.track, spec.track, std::move(mesh)};
        ctx.data().insert(mesh_id, cached);
      }
      p.add(gui::MeshShape{cached.mesh});
    }
    // Order matters from here on: first a patch of the panel's surface colour clears the track
    // around the knob, then the disc and its ring go on top.
    float kx = lay.track.min.x + static_cast<float>(spec.position(shown)) * lay.track.width();
    p.rect_filled(Rect(pos2(kx - 9, lay.mid - 3), pos2(kx + 9, lay.mid + 3)), gui::CornerRadius(), tk.surface);
    p.circle_filled(pos2(kx, lay.mid), 7, tk.surface);
    bool hot = track.hovered || track.dragged;
    Color32 ring = !enabled ? tk.text_disabled : hot ? tk.knob_active : tk.knob;
    p.circle_stroke(pos2(kx, lay.mid), 7, gui::Stroke{2, ring});
    if (hot && enabled) ctx.set_cursor_icon(gui::CursorIcon::ResizeHorizontal);
  }
  return out;
}

}  // namespace ui::widgets
