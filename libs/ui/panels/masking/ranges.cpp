// The controls under a colour-range, luminance-range or AI component: the
// samples and the Pick button with Refine, the luminance range bar with
// Smoothness and the luminance map, and the Edge of an AI selection. Each
// change is mask.update with the component's whole new shape.
#include <algorithm>
#include <array>
#include <cmath>

#include "develop/controls.hpp"
#include "develop/settings_json.hpp"
#include "gui/containers.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/masking/masking.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::masking {
namespace ranges_impl {

namespace sh = develop::settings::shape;
using develop::controls::ControlSpec;
using develop::controls::Section;
using develop::controls::Track;
using develop::controls::TrackKind;

constexpr ControlSpec kRefine{"refine", "Refine", Section::Color, 0, 100, 50, 1, 0, Track{}};
// The slider's 0 to 100 covers both feathers of the range together, so 20 stands for a feather of
// 0.1 on either side (20 / 100 * 0.5).
constexpr ControlSpec kSmooth{"smoothness", "Smoothness", Section::Light, 0, 100, 20, 1, 0, Track{}};
constexpr ControlSpec kEdge{"edge", "Edge", Section::Light, -100, 100, 0, 1, 0, Track{TrackKind::Centered, 0, {}, {}}};

// The overlay state kept while the luminance map is on (this run only).
struct LumRestore {
  bool overlay = false;
  std::string mode;
};
// Key of the LumRestore in the context's data. The value stored under it is an optional, so an
// emptied entry and one never written both read as nothing to restore.
const gui::Id kRestore = gui::Id("masking-lum-map-restore");

// The shape goes out whole, so a caller that changes one value has to carry the others over from
// the component it was given.
void update(OmbrevalisApp& app, std::size_t index, const develop::settings::MaskShape& shape) {
  send(app, "mask.update",
       json::Object{{"component", static_cast<std::uint64_t>(index)}, {"shape", json::to_value(shape)}});
}

// Turns what a slider reports in one frame into commands. The begin goes out before the value and
// the end after it, so that the first and last values of a drag fall inside the interaction. A
// reset sends no begin here, but its value is followed by the end. `shape` builds the new
// component from the slider's number.
void protocol(OmbrevalisApp& app, const ControlSpec& spec, const widgets::SliderOut& out,
              const std::function<develop::settings::MaskShape(double)>& shape, std::size_t index) {
  if (out.began && !out.reset) {
    send(app, "develop.beginInteraction", json::Object{{"label", std::string(spec.label)}});
    app.state.draggingControl = std::string(spec.id);
  }
  if (out.value) update(app, index, shape(*out.value));
  if (out.ended || out.reset) {
    send(app, "develop.endInteraction", json::Value::object());
    app.state.draggingControl.reset();
  }
}

// The row is allocated even when it isn't visible, so that the layout below it stays the same
// whether or not the text is painted.
void muted(gui::Ui& ui, const std::string& text, float size, const theme::Tokens& t) {
  const gui::Rect row = ui.allocate_space(gui::vec2(ui.available_width(), size + 8));
  if (ui.is_visible())
    ui.painter().text(gui::pos2(row.min.x, row.center().y), gui::Align2::left_center(), text,
                      gui::FontId::proportional(size), t.text_muted);
}

void colour_range(OmbrevalisApp& app, gui::Ui& ui, std::size_t index, const sh::ColorRange& range,
                  const theme::Tokens& t) {
  ui.horizontal([&](gui::Ui& row) {
    row.label(sample_count_text(range.samples.size()));
    const bool armed = app.state.tool == "colorRange";
    const auto pick = widgets::text_button(row, "colorPick" + std::to_string(index), i18n::tr("Pick"), armed);
    gui::on_hover_text(pick, i18n::fill(i18n::tr("Click the photo to pick a colour; {}-click adds more (up to 5)"),
                                        {menus::platform_keys("Shift")}));
    if (pick.is_clicked()) app.state.tool = armed ? std::string() : std::string("colorRange");
  });
  (void)t;
  const auto out = widgets::slider(ui, kRefine, true, std::nullopt, range.refine);
  // The samples are passed along as they are: a shape built without them would replace the
  // component's picked colours with none.
  protocol(app, kRefine, out, [&](double v) {
    return develop::settings::MaskShape(sh::ColorRange{range.samples, v});
  }, index);
}

void luminance_range(OmbrevalisApp& app, gui::Ui& ui, std::size_t index, const sh::LuminanceRange& lum,
                     const theme::Tokens& t) {
  gui::Context& ctx = ui.ctx();
  muted(ui, std::string(i18n::tr("Select Luminance Range")), 11.5f, t);
  const float w = std::min(ui.available_width(), 240.0f);
  auto [rect, r] = ui.allocate_exact_size(gui::vec2(w, 18), gui::Sense::click_and_drag());
  widgets::register_widget(ctx, "lumRange:" + std::to_string(index), rect);
  if (ui.is_visible()) {
    gui::Painter p = ui.painter();
    // 24 grey steps from black: step 12 is 12 / 24 * 255 = 127, and the last comes to 244. Each
    // step reaches half a point into the next so that no seam shows between them.
    for (int i = 0; i < 24; ++i) {
      const float x0 = rect.min.x + w * static_cast<float>(i) / 24;
      const float x1 = rect.min.x + w * (static_cast<float>(i) / 24 + 1.0f / 24) + 0.5f;
      const auto g = static_cast<std::uint8_t>(std::clamp(static_cast<float>(i) / 24 * 255, 0.0f, 255.0f));
      p.rect_filled(gui::Rect(gui::pos2(x0, rect.min.y + 4), gui::pos2(x1, rect.max.y - 4)), gui::CornerRadius::same(0),
                    gui::Color32::from_rgb(g, g, g));
    }
    // The clamp is for the drawing alone: it keeps the frame and its handles on the bar, and the
    // component's own bounds stay as they are.
    const float lo = rect.min.x + w * static_cast<float>(std::clamp(lum.lo, 0.0, 1.0));
    const float hi = rect.min.x + w * static_cast<float>(std::clamp(lum.hi, 0.0, 1.0));
    p.rect_stroke(gui::Rect(gui::pos2(lo, rect.min.y + 2), gui::pos2(hi, rect.max.y - 2)), gui::CornerRadius::same(2),
                  gui::Stroke{1.5f, t.accent});
    for (float x : {lo, hi}) {
      p.circle_filled(gui::pos2(x, rect.center().y), 5, gui::Color32::from_rgb(255, 255, 255));
      p.circle_stroke(gui::pos2(x, rect.center().y), 5, gui::Stroke{1, gui::Color32::from_rgb(40, 40, 40)});
    }
  }
  if (r.drag_started) send(app, "develop.beginInteraction", json::Object{{"label", "Luminance Range"}});
  // A plain click moves a bound too, not only a drag. The position is an optional and is tested
  // before it is read.
  if ((r.dragged || r.is_clicked()) && ctx.input().pointer.latest_pos) {
    const double t01 = std::clamp(static_cast<double>((ctx.input().pointer.latest_pos->x - rect.min.x) / w), 0.0, 1.0);
    const auto [lo, hi] = nearer_bound(lum.lo, lum.hi, t01);
    // Both feathers are handed back unchanged, so moving a bound leaves Smoothness where it was.
    update(app, index, develop::settings::MaskShape(sh::LuminanceRange{lo, hi, lum.lo_feather, lum.hi_feather}));
  }
  if (r.drag_stopped) send(app, "develop.endInteraction", json::Value::object());
  // The two feathers are added: 0.1 and 0.1 show as 20, and so do 0.05 and 0.15. Once the slider
  // is moved, both sides get the same feather.
  const double smooth = std::clamp((lum.lo_feather + lum.hi_feather) * 100, 0.0, 100.0);
  const auto out = widgets::slider(ui, kSmooth, true, std::nullopt, smooth);
  protocol(app, kSmooth, out, [&](double v) {
    return develop::settings::MaskShape(sh::LuminanceRange{lum.lo, lum.hi, v / 100 * 0.5, v / 100 * 0.5});
  }, index);
  auto& st = app.state;
  // The checkbox has no state of its own; it is worked out from the overlay's state, so it follows
  // a mode changed elsewhere.
  bool on = st.maskOverlay && st.maskOverlayMode == "colorOnBw";
  const gui::Response box = ui.checkbox(on, std::string(i18n::tr("Show Luminance Map")));
  widgets::register_widget(ctx, "check:lumMap" + std::to_string(index), box.rect);
  if (box.changed) {
    if (on) {
      // The state is saved before the two lines below overwrite it; the other way round, switching
      // the map off would bring the map back.
      ctx.data().insert(kRestore, std::optional<LumRestore>(LumRestore{st.maskOverlay, st.maskOverlayMode}));
      st.maskOverlay = true;
      st.maskOverlayMode = "colorOnBw";
    } else {
      const auto saved = ctx.data().get<std::optional<LumRestore>>(kRestore).value_or(std::nullopt);
      ctx.data().insert(kRestore, std::optional<LumRestore>());
      st.maskOverlay = saved ? saved->overlay : false;
      // A saved mode may itself be "colorOnBw", when the overlay was off in that mode. It is not
      // brought back: "color" takes its place, as it does when nothing was saved.
      st.maskOverlayMode = saved && saved->mode != "colorOnBw" ? saved->mode : std::string("color");
    }
  }
}

// Serves each AI shape that has an `edge` member. The shape is copied and only its edge replaced,
// so whatever else it holds goes back with the update.
template <class Ai>
void edge(OmbrevalisApp& app, gui::Ui& ui, std::size_t index, const Ai& shape, const theme::Tokens& t) {
  const auto out = widgets::slider(ui, kEdge, true, std::nullopt, shape.edge);
  protocol(app, kEdge, out, [&](double v) {
    Ai copy = shape;
    copy.edge = std::clamp(v, -100.0, 100.0);
    return develop::settings::MaskShape(std::move(copy));
  }, index);
  muted(ui, std::string(i18n::tr("− harder border · + softer border")), 11, t);
}

}  // namespace ranges_impl

std::pair<double, double> nearer_bound(double lo, double hi, double t) {
  if (std::abs(t - hi) >= std::abs(t - lo)) return {std::min(t, hi - 0.01), hi};
  return {lo, std::max(t, lo + 0.01)};
}

std::string sample_count_text(std::size_t count) {
  return i18n::fill(i18n::tr_count(count, "{} sample", "{} samples"), {std::to_string(count)});
}

// Picks the controls by the shape the component holds; a shape of another type draws nothing here.
void range_controls(OmbrevalisApp& app, gui::Ui& ui, std::size_t index, const develop::settings::MaskComponent& c) {
  using namespace ranges_impl;
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  if (const auto* cr = c.shape.get_if<sh::ColorRange>()) colour_range(app, ui, index, *cr, t);
  else if (const auto* lr = c.shape.get_if<sh::LuminanceRange>()) luminance_range(app, ui, index, *lr, t);
  else if (const auto* o = c.shape.get_if<sh::Object>()) edge(app, ui, index, *o, t);
  else if (const auto* pr = c.shape.get_if<sh::Prompt>()) edge(app, ui, index, *pr, t);
}

}  // namespace ui::panels::masking
