// Colour grading: the three wheels small side by side or one large, their
// drags (hue by angle, saturation by distance, Shift/Cmd/Alt), the reset and
// the eye that hides a wheel's effect on the loupe.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "gui/containers.hpp"
#include "gui/mesh.hpp"
#include "gui/shape.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::edit {
namespace {

using gui::Color32;
using gui::Pos2;

// The panel reads the view from app.state.gradingMode and lays out grading_wheel calls to suit. A
// wheel turns pointer input into a WheelGrab through wheel_mods and start_grab, keeps it in the
// gui context between frames, and has wheel_values convert the pointer offset into hue and
// saturation. Those leave as develop.set messages, while the marker is painted from the settings
// passed in. Which wheels are hidden is kept apart from the settings, in app.state.gradingPeek,
// tied to one photo.
constexpr double kDeg = 180.0 / std::numbers::pi;

struct View {
  std::string_view key;
  std::string_view tooltip;
  int icon;
};
// The last three keys must match entries of kWheelKeys, because grading finds the large wheel's
// index by comparing them; an unmatched key would leave the index at 0, the shadows.
constexpr std::array<View, 4> kViews = {
    {{"3way", "3-Way", 71}, {"shadows", "Shadows", 72}, {"midtones", "Midtones", 73}, {"highlights", "Highlights", 74}}};
// The position here is the wheel index shared by kWheelLabels, wheel_of, the hidden flags and the
// literal 0, 1, 2 in grading, so reorder them together. The strings also form the setting names,
// such as "grading.shadows.hue".
constexpr std::array<std::string_view, 3> kWheelKeys = {"shadows", "midtones", "highlights"};
constexpr std::array<std::string_view, 3> kWheelLabels = {"Shadows", "Midtones", "Highlights"};

const develop::settings::Wheel& wheel_of(const DevelopSettings& s, std::size_t index) {
  return index == 0 ? s.grading.shadows : index == 1 ? s.grading.midtones : s.grading.highlights;
}

// Halves move away from zero, so 52.5 gives 53. The values sent and the compact readout both use
// it.
long round_away(double v) { return static_cast<long>(std::round(v)); }

// A peek that belongs to another photo counts as nothing hidden.
bool hidden(const OmbrevalisApp& app, PhotoId photo, std::size_t index) {
  const auto& peek = app.state.gradingPeek;
  return peek && peek->photo == photo && peek->hidden[index];
}

}  // namespace

std::string grading_label(std::string_view wheel) {
  return i18n::fill(i18n::tr("{} Grading"), {i18n::tr(wheel)});
}

// Converts rim step k, 7.5 degrees each, to a colour by the usual six-sector hue formula. k = 48
// wraps to 0 degrees, so the closing rim vertex has the same colour as the first. For k = 4, theta
// is 30, q is 0.5 and c is 0.3, which gives (0.6, 0.3, 0) and finally the bytes 204, 127, 51.
gui::Color32 wheel_rim_colour(int k) {
  const float theta = 360.0f * static_cast<float>(k) / 48.0f;
  const float q = std::fmod(theta, 360.0f) / 60.0f;
  const float c = 0.6f * (1.0f - std::abs(std::fmod(q, 2.0f) - 1.0f));
  std::array<float, 3> rgb;
  switch (static_cast<int>(std::floor(q))) {
    case 0: rgb = {0.6f, c, 0}; break;
    case 1: rgb = {c, 0.6f, 0}; break;
    case 2: rgb = {0, 0.6f, c}; break;
    case 3: rgb = {0, c, 0.6f}; break;
    case 4: rgb = {c, 0, 0.6f}; break;
    default: rgb = {0.6f, 0, c}; break;
  }
  // The 0.2 lift keeps the lowest channel at 51 and the highest at 204, giving a softened rim.
  auto byte = [](float v) {
    return static_cast<std::uint8_t>(std::floor(std::clamp((v + 0.2f) * 255.0f, 0.0f, 255.0f)));
  };
  return Color32::from_rgb(byte(rgb[0]), byte(rgb[1]), byte(rgb[2]));
}

// Shift wins over the command key, so keep_hue and keep_sat are never both set; Alt is independent
// and combines with either.
WheelMods wheel_mods(const gui::Modifiers& m) { return {m.shift, m.command && !m.shift, m.alt}; }

// Records the starting point that wheel_values measures from. Non-finite input is replaced here,
// so the grab's hue is finite and its saturation lies within 0 to 100.
WheelGrab start_grab(double hue, double sat, gui::Vec2 offset, WheelMods mods) {
  WheelGrab g;
  const double s0 = std::isfinite(sat) ? std::clamp(sat, 0.0, 100.0) : 0.0;
  double h0;
  // Below a saturation of 1 the stored hue says little, so the pointer's direction is used
  // instead. Screen y grows downwards, hence the negation: an offset of (0, -10), straight up,
  // gives 90 degrees.
  if (std::isfinite(hue) && s0 >= 1) {
    h0 = std::fmod(hue, 360.0);
    if (h0 < 0) h0 += 360;
  } else if (std::isfinite(offset.x) && std::isfinite(offset.y)) {
    h0 = std::fmod(std::atan2(-static_cast<double>(offset.y), static_cast<double>(offset.x)) * kDeg + 360.0, 360.0);
  } else {
    h0 = 0;
  }
  g.hue = static_cast<float>(h0);
  g.sat = static_cast<float>(s0);
  g.offset = offset;
  g.mods = mods;
  return g;
}

// Takes the pointer's offset from the centre and returns whole numbers, hue from 0 to 360 and
// saturation from 0 to 100. The radius is held to at least 1 to avoid dividing by zero.
std::pair<double, double> wheel_values(gui::Vec2 d, const WheelGrab& g, float radius) {
  const double R = std::max(static_cast<double>(radius), 1.0);
  const double h0 = g.hue * std::numbers::pi / 180.0, s0 = g.sat;
  double dx = d.x, dy = d.y;
  // Fine mode adds a tenth of the movement since the grab to the grab's own marker position. With
  // R = 40, hue 0 and saturation 50, moving 20 to the right gives 2 + 20 = 22, a saturation of 55.
  if (g.mods.fine) {
    dx = (dx - g.offset.x) * 0.1 + s0 / 100 * R * std::cos(h0);
    dy = (dy - g.offset.y) * 0.1 - s0 / 100 * R * std::sin(h0);
  }
  if (!std::isfinite(dx) || !std::isfinite(dy)) dx = dy = 0;
  double hue, sat;
  if (g.mods.keep_hue) {
    hue = std::isfinite(g.hue) ? g.hue : 0.0;
    // Projects the pointer onto the ray of the kept hue; a pointer on the far side of the centre
    // projects negative and is clamped to 0.
    sat = std::clamp((dx * std::cos(h0) - dy * std::sin(h0)) / R * 100, 0.0, 100.0);
  } else {
    hue = std::fmod(std::atan2(-dy, dx) * kDeg + 360.0, 360.0);
    sat = g.mods.keep_sat ? (std::isfinite(s0) ? std::clamp(s0, 0.0, 100.0) : 0.0)
                          : std::min(std::hypot(dx, dy) / R * 100, 100.0);
  }
  double h = static_cast<double>(round_away(hue));
  // The top of the range stays 360 and does not wrap to 0: 359.7 becomes 360.
  if (hue >= 359.5) h = 360;
  return {h, static_cast<double>(round_away(sat))};
}

void grading_wheel(OmbrevalisApp& app, gui::Ui& ui, const DevelopSettings& settings, PhotoId photo,
                   std::size_t index, bool compact, float cx, float cy, float r) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const std::string key(kWheelKeys[index]);
  const gui::Rect square(gui::pos2(cx - r, cy - r), gui::pos2(cx + r, cy + r));
  const bool near = ui.rect_contains_pointer(square.expand(10));
  gui::Response resp = ui.interact(square, gui::Id("wheel").with(key), gui::Sense::click_and_drag());
  gui::on_hover_text(resp, i18n::fill(i18n::tr("Drag to set hue and saturation. Hold Shift to keep the hue, {} to keep "
                                                "the saturation, {} to fine-adjust. Double-click to reset."),
                                       {menus::platform_keys("Cmd"), menus::platform_keys("Alt")}));
  widgets::register_widget(ctx, "wheel:" + key, square);
  const bool is_hidden = hidden(app, photo, index);
  const auto& w = wheel_of(settings, index);

  // The drag state and the commands.
  const gui::Id grab_id = gui::Id("wheelGrab").with(key);
  const Pos2 centre(cx, cy);
  std::optional<WheelGrab> grab;
  const auto pos = resp.interact_pointer_pos ? resp.interact_pointer_pos : ctx.pointer_interact_pos();
  if (pos && (resp.dragged || resp.is_clicked())) {
    const WheelMods mods = wheel_mods(ctx.input().modifiers);
    grab = ctx.data().get<WheelGrab>(grab_id);
    // The grab is renewed when the modifiers change mid-drag, so fine movement and kept values
    // start from the current settings and pointer, not from those at the press.
    if (!grab || !(grab->mods == mods) || resp.drag_started) {
      Pos2 at = *pos;
      // The pointer may have travelled before the drag is reported, so the offset is measured from
      // where the button went down.
      if (resp.drag_started && ctx.input().pointer.press_origin) at = *ctx.input().pointer.press_origin;
      grab = start_grab(w.hue, w.sat, at - centre, mods);
    }
    ctx.data().insert(grab_id, *grab);
  } else {
    ctx.data().remove<WheelGrab>(grab_id);
  }
  // Must precede the drag's first develop.set, just as endInteraction below must follow the last
  // one.
  if (resp.drag_started) send(app, "develop.beginInteraction", json::Object{{"label", grading_label(kWheelLabels[index])}});
  if (grab && pos && (resp.dragged || resp.is_clicked())) {
    const auto [hue, sat] = wheel_values(*pos - centre, *grab, r);
    send(app, "develop.set",
         json::Object{{"values", json::Object{{"grading." + key + ".hue", hue}, {"grading." + key + ".sat", sat}}}});
  }
  if (resp.drag_stopped || resp.is_clicked()) send(app, "develop.endInteraction", json::Value::object());
  // Placed after the set above so that, when a click is reported in the same frame, the zeros are
  // sent last.
  if (resp.is_double_clicked())
    send(app, "develop.set",
         json::Object{{"values", json::Object{{"grading." + key + ".hue", 0}, {"grading." + key + ".sat", 0}}}});

  if (ui.is_visible()) {
    gui::Painter p = ui.painter();
    auto mesh = std::make_shared<gui::Mesh>();
    // Vertex 0 is the grey centre of a triangle fan, and rim step k becomes vertex k + 1.
    mesh->vertices.push_back({centre, gui::pos2(0, 0), Color32::from_rgb(128, 128, 128)});
    for (int k = 0; k <= 48; ++k) {
      const double th = 2 * std::numbers::pi * k / 48;
      mesh->vertices.push_back({gui::pos2(cx + r * static_cast<float>(std::cos(th)), cy - r * static_cast<float>(std::sin(th))),
                                gui::pos2(0, 0), wheel_rim_colour(k)});
      // Joins the centre to the previous and the new rim vertex; step 0 has no previous one. Steps
      // 1 to 48 give 48 triangles, the last closing the disc.
      if (k >= 1) mesh->add_triangle(0, static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k + 1));
    }
    p.add(gui::MeshShape{std::move(mesh)});
    p.circle_stroke(centre, r, gui::Stroke{1.0f, Color32::from_rgb(40, 40, 40)});
    if (is_hidden) p.circle_filled(centre, r, Color32::from_black_alpha(150));
    if (!compact)
      for (float f : {0.25f, 0.5f, 0.75f}) {
        const float rho = f * r;
        // About one segment per two units of circumference, with at least 8: a ring of radius 20
        // gets 62.
        const int n = static_cast<int>(std::max(std::numbers::pi_v<float> * rho, 8.0f));
        std::vector<Pos2> ring;
        for (int i = 0; i <= n; ++i) {
          const float a = 2 * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n);
          ring.push_back(centre + gui::vec2(rho * std::cos(a), rho * std::sin(a)));
        }
        p.add(gui::Shape::dashed_line(ring, gui::Stroke{0.8f, Color32::from_white_alpha(45)}, 4, 3.5f));
      }
    if (grab) {
      const float h0 = grab->hue * std::numbers::pi_v<float> / 180;
      const gui::Stroke guide{1.5f, Color32::from_white_alpha(170)};
      if (grab->mods.keep_hue)
        p.line_segment(centre, gui::pos2(cx + r * std::cos(h0), cy - r * std::sin(h0)), guide);
      else if (grab->mods.keep_sat)
        p.circle_stroke(centre, r * grab->sat / 100, guide);
    }
    p.circle_filled(centre, 2, Color32::from_rgb(255, 255, 255));
    const double h = std::isfinite(w.hue) ? w.hue * std::numbers::pi / 180 : 0.0;
    const double s = std::isfinite(w.sat) ? w.sat / 100 : 0.0;
    const Pos2 marker(cx + r * static_cast<float>(s * std::cos(h)), cy - r * static_cast<float>(s * std::sin(h)));
    p.circle_filled(marker, 5, is_hidden ? Color32::from_rgb(150, 150, 150) : Color32::from_rgb(255, 255, 255));
    p.circle_stroke(marker, 5, gui::Stroke{1.0f, Color32::from_rgb(0, 0, 0)});
    p.text(gui::pos2(cx, cy + r + 12), gui::Align2::center_center(), std::string(i18n::tr(kWheelLabels[index])),
           gui::FontId::proportional(12), t.text);
    if (compact && (near || resp.dragged))
      p.text(gui::pos2(cx, cy - r - 13), gui::Align2::center_center(),
             "H " + std::to_string(round_away(w.hue)) + "°  S " + std::to_string(round_away(w.sat)),
             gui::FontId::proportional(11), t.text);
  }

  // The eye.
  if (near || is_hidden) {
    // The eye reaches 6 units outside the wheel's square, within the 10-unit margin of near, so it
    // stays shown while the pointer is on it.
    const gui::Rect eye = gui::Rect::from_center_size(gui::pos2(cx - r + 2, cy + r - 2), gui::Vec2::splat(16));
    gui::Response e = ui.interact(eye, gui::Id("wheelEye").with(key), gui::Sense::click());
    widgets::register_widget(ctx, "wheelEye:" + key, eye);
    if (ui.is_visible())
      icons::paint_with(ui.painter(), eye, static_cast<icons::Icon>(is_hidden ? 14 : 13),
                        is_hidden ? t.text_disabled : t.icon);
    gui::on_hover_text(e, std::string(i18n::tr(is_hidden ? "Show this wheel's effect" : "Hide this wheel's effect")));
    if (e.is_clicked()) {
      std::array<bool, 3> flags{};
      // Flags carry over only from a peek of the same photo; otherwise all start false and the new
      // peek replaces the old.
      if (app.state.gradingPeek && app.state.gradingPeek->photo == photo) flags = app.state.gradingPeek->hidden;
      flags[index] = !flags[index];
      // No peek is stored when nothing is hidden, so with only shadows hidden, clicking its eye
      // clears the whole state.
      if (flags == std::array<bool, 3>{})
        app.state.gradingPeek.reset();
      else
        app.state.gradingPeek = state::GradingPeek{photo, flags};
    }
  }
}

void grading(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const DevelopSettings& s = *frame.settings;
  // An unknown mode falls back to the three-wheel view. The view points at the constant keys, not
  // at gradingMode, so it stays valid when a button below assigns that string; the new mode shows
  // on the next pass.
  std::string_view view = "3way";
  for (const View& v : kViews)
    if (v.key == app.state.gradingMode) view = v.key;
  row_frame(ui, gui::Margin{24, 22, 6, 2}, [&](gui::Ui& outer) {
    outer.horizontal([&](gui::Ui& row) {
      row.style_mut().spacing.item_spacing.x = 4;
      for (const View& v : kViews)
        if (widgets::icon_button(row, "grading-" + std::string(v.key), static_cast<icons::Icon>(v.icon), v.key == view,
                                 gui::vec2(28, 28), true, v.tooltip)
                .is_clicked())
          app.state.gradingMode = std::string(v.key);
    });
  });
  const float W = ui.available_width();
  if (view == "3way") {
    // Midtones sit top centre with the other two below. The lower labels are centred at 196 + 40 +
    // 12 = 248, inside the 276 reserved.
    const gui::Rect area = ui.allocate_space(gui::vec2(W, 276));
    const float x0 = area.min.x, y0 = area.min.y;
    grading_wheel(app, ui, s, frame.photo, 0, true, x0 + 0.28f * W, y0 + 196, 40);
    grading_wheel(app, ui, s, frame.photo, 1, true, area.center().x, y0 + 70, 40);
    grading_wheel(app, ui, s, frame.photo, 2, true, x0 + 0.72f * W, y0 + 196, 40);
    for (std::string_view key : kWheelKeys) control(app, ui, s, "grading." + std::string(key) + ".lum", true);
  } else {
    // A width of 200 gives a radius of 60 and a height of 160; the extra 40 leaves 10 above the
    // wheel and 30 below for its label.
    const float r = std::clamp(0.3f * W, 40.0f, 80.0f);
    const gui::Rect area = ui.allocate_space(gui::vec2(W, 2 * r + 40));
    std::size_t index = 0;
    for (std::size_t i = 0; i < kWheelKeys.size(); ++i)
      if (kWheelKeys[i] == view) index = i;
    grading_wheel(app, ui, s, frame.photo, index, false, area.center().x, area.min.y + r + 10, r);
    for (std::string_view part : {".hue", ".sat", ".lum"})
      control(app, ui, s, "grading." + std::string(view) + std::string(part), true);
  }
  control(app, ui, s, "grading.blending", true);
  control(app, ui, s, "grading.balance", true);
}

}  // namespace ui::panels::edit
