// The page frame: the title, the Create New Mask tiles, the mask list, the
// selected mask's components, the brush block and the local adjustment
// sliders.
#include "ui/panels/masking/masking.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "develop/controls.hpp"
#include "develop/settings.hpp"
#include "gui/containers.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"
#include "ui/menus/platform_words.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::masking {
namespace {

using develop::controls::ControlSpec;
using develop::controls::Section;
using develop::controls::Track;
using develop::controls::TrackKind;

// The single slot for the observer: observe_commands assigns through this reference and send_typed
// reads it, so there is one observer for the whole process, and setting another replaces it.
std::function<void(std::string_view, const json::Value&)>& observer() {
  static std::function<void(std::string_view, const json::Value&)> fn;
  return fn;
}

// `kind` goes out as it is in mask.add and also ends the tile's widget names, while `label` is the
// English text handed to i18n::tr at drawing time. Changing `kind` therefore changes the command,
// the branches of click_tile and the names tests look up.
struct Kind {
  std::string_view kind;
  std::string_view label;
  icons::Icon icon;
};
// The array order is the order on screen, filled row by row from the left.
constexpr std::array<Kind, 10> kKinds = {{
    {"object", "Object", icons::Icon::Subject},
    {"prompt", "Describe", icons::Icon::Subject},
    {"subject", "Subject", icons::Icon::Subject},
    {"sky", "Sky", icons::Icon::Sky},
    {"background", "Background", icons::Icon::Subject},
    {"brush", "Brush", icons::Icon::Brush},
    {"linear", "Linear", icons::Icon::LinearGradient},
    {"radial", "Radial", icons::Icon::RadialGradient},
    {"luminanceRange", "Luminance", icons::Icon::HalfDisc},
    {"colorRange", "Color", icons::Icon::Eyedropper},
}};

// The defaults suit the common row: -100 to 100 in steps of 1 with no decimals. The two empty
// values in the track are its colour ends, which local_rows fills in for the one Gradient row.
constexpr ControlSpec spec(std::string_view id, std::string_view label, TrackKind track, double min = -100,
                           double max = 100, double step = 1, std::uint8_t decimals = 0) {
  return ControlSpec{id, label, Section::Light, min, max, 0, step, decimals, Track{track, 0, {}, {}}};
}

// Built once, on the first call. An id here is also the key that show passes to local_get and
// sends in mask.adjust, so the three must agree: local_get answers 0 for a key it does not know,
// and the slider would then sit at 0.
const std::array<ControlSpec, 17>& local_rows() {
  static const std::array<ControlSpec, 17> rows = [] {
    std::array<ControlSpec, 17> r = {{
        spec("temp", "Temp", TrackKind::Temp),
        spec("tint", "Tint", TrackKind::Tint),
        spec("exposure", "Exposure", TrackKind::Centered, -4, 4, 0.01, 2),
        spec("contrast", "Contrast", TrackKind::Centered),
        spec("highlights", "Highlights", TrackKind::Centered),
        spec("shadows", "Shadows", TrackKind::Centered),
        spec("whites", "Whites", TrackKind::Centered),
        spec("blacks", "Blacks", TrackKind::Centered),
        spec("texture", "Texture", TrackKind::Centered),
        spec("clarity", "Clarity", TrackKind::Centered),
        spec("dehaze", "Dehaze", TrackKind::Centered),
        spec("hue", "Hue", TrackKind::Rainbow),
        spec("saturation", "Saturation", TrackKind::Gradient),
        spec("sharpness", "Sharpness", TrackKind::Centered),
        spec("noise", "Noise", TrackKind::Centered),
        spec("moire", "Moiré", TrackKind::Centered),
        spec("defringe", "Defringe", TrackKind::Centered),
    }};
    // Index 12, counted from 0, is the saturation row. A row inserted or removed above it must
    // move this index too, or the colours land on another slider.
    r[12].track.from = "#7a7a7a";
    r[12].track.to = "#e04a3a";
    return r;
  }();
  return rows;
}

// Amount and Refine Edges stay out of local_rows because show reads them from named fields, and
// refine has a command of its own. Amount runs from 0 to 200 around a neutral 100, unlike the rows
// centred on 0.
constexpr ControlSpec kAmount{"amount", "Amount", Section::Light, 0, 200, 100, 1, 0, Track{}};
constexpr ControlSpec kRefine{"refine", "Refine Edges", Section::Light, 0, 100, 0, 1, 0, Track{}};

// slider_protocol: begin (not on a reset), the value's command, end.
void slider_protocol(OmbrevalisApp& app, const ControlSpec& spec, const widgets::SliderOut& out,
                     const std::function<std::pair<std::string, json::Value>(double)>& command) {
  // began, value and ended may arrive in the same frame, so the three checks run in this order to
  // keep the value inside its interaction. The label is sent untranslated: "Exposure" in any
  // interface language.
  if (out.began && !out.reset) {
    send(app, "develop.beginInteraction", json::Object{{"label", std::string(spec.label)}});
    app.state.draggingControl = std::string(spec.id);
  }
  if (out.value) {
    auto [id, params] = command(*out.value);
    send(app, id, std::move(params));
  }
  // A reset also ends here although it sent no begin: a double-click on Exposure sends mask.adjust
  // with 0.0, then develop.endInteraction.
  if (out.ended || out.reset) {
    send(app, "develop.endInteraction", json::Value::object());
    app.state.draggingControl.reset();
  }
}

void frame(gui::Ui& ui, gui::Margin margin, const std::function<void(gui::Ui&)>& fn) {
  gui::Frame f;
  f.inner_margin = margin;
  f.show(ui, fn);
}

void title(gui::Ui& ui, const theme::Tokens& t) {
  // The space is taken before the visibility check, so the layout below does not shift when the
  // title is not painted. The std::max keeps the text rectangle at least 1 px wide in a very
  // narrow panel.
  const gui::Rect row = ui.allocate_space(gui::vec2(ui.available_width(), 36));
  if (ui.is_visible())
    widgets::fitted_text(ui, "maskingTitle",
                         gui::Rect(gui::pos2(row.min.x + 24, row.min.y), gui::pos2(std::max(row.max.x - 8, row.min.x + 25), row.max.y)),
                         gui::Align2::left_center(), i18n::tr("Masking"), theme::Tokens::semibold(14), t.text_strong);
}

void click_tile(OmbrevalisApp& app, gui::Context& ctx, std::string_view kind) {
  const std::string k(kind);
  if (kind == "object") return start_object(app, ctx, "new");
  if (kind == "prompt") return start_describe(app, ctx, "new");
  if (kind == "brush") {
    send(app, "tool.brush", json::Object{{"new", true}});
    return;
  }
  // The tool takes the kind's own name, so the radial tile leaves the tool at "radial". For
  // subject, sky, background and luminanceRange this function does not touch the tool.
  if (kind == "linear" || kind == "radial") app.state.tool = k;
  send(app, "mask.add", json::Object{{"kind", k}});
  if (kind == "colorRange") {
    app.state.tool = "colorRange";
    app.toast_for(&ctx,
                  i18n::fill(i18n::tr("Click the photo to pick a colour · {}-click adds more"), {menus::platform_keys("Shift")}),
                  1.4);
  }
}

void create_section(OmbrevalisApp& app, gui::Ui& ui, const theme::Tokens& t) {
  gui::Context& ctx = ui.ctx();
  const gui::Rect cap = ui.allocate_space(gui::vec2(ui.available_width(), 18));
  if (ui.is_visible())
    widgets::fitted_text(ui, "maskCreateCaption", cap, gui::Align2::left_center(), i18n::tr("Create New Mask"),
                         gui::FontId::proportional(12), t.text_muted);
  ui.add_space(6);
  // Measures the translated labels, so the grid follows the interface language. The infinite wrap
  // width keeps a label on one line; a wrapped one would report too small a width.
  const auto widest = [&](float size) {
    float w = 0;
    for (const Kind& k : kKinds)
      w = std::max(w, ctx.layout(std::string(i18n::tr(k.label)), gui::FontId::proportional(size), t.text_muted,
                                 std::numeric_limits<float>::infinity())
                          ->size()
                          .x);
    return w;
  };
  const TileLayout lay = tile_layout(ui.available_width(), widest);
  // Division rounded up: 10 tiles in 4 columns give (10 + 3) / 4 = 3 rows, the last one holding 2
  // tiles.
  const std::size_t rows = (kKinds.size() + lay.columns - 1) / lay.columns;
  // Tiles are 52 px high with 6 px between rows, so 3 rows take 156 + 12 = 168 px. The 58 in the
  // tile's y below is the same 52 + 6 and must change with it.
  const float h = static_cast<float>(rows) * 52 + static_cast<float>(rows - 1) * 6;
  const gui::Rect area = ui.allocate_space(gui::vec2(ui.available_width(), h));
  const gui::Id grid = gui::Id("mask-tiles");
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    const Kind& k = kKinds[i];
    const float x = area.min.x + static_cast<float>(i % lay.columns) * (lay.width + 6);
    const float y = area.min.y + static_cast<float>(i / lay.columns) * 58;
    const gui::Rect tile(gui::pos2(x, y), gui::pos2(x + lay.width, y + 52));
    // The id comes from the kind and not from the position, so a tile keeps its identity when the
    // column count changes.
    gui::Response r = ui.interact(tile, grid.with(k.kind), gui::Sense::click());
    widgets::register_widget(ctx, "maskNew:" + std::string(k.kind), tile);
    const std::string label(i18n::tr(k.label));
    r.widget_info(gui::Role::Button, label, std::nullopt, false);
    if (ui.is_visible()) {
      gui::Painter p = ui.painter();
      p.rect_filled(tile, gui::CornerRadius::same(4), r.hovered ? t.control_hover : t.raised);
      const gui::Pos2 c = tile.center();
      icons::paint_with(p, gui::Rect::from_center_size(gui::pos2(c.x, c.y - 7), gui::vec2(20, 20)), k.icon, t.text);
      // The 6 px taken off here are the 6 px tile_layout adds to the widest label; keep the two
      // equal or labels that were measured to fit no longer do.
      auto g = widgets::one_line(ctx, label, gui::FontId::proportional(lay.text_size), t.text_muted, lay.width - 6);
      const gui::Pos2 at(c.x - g->size().x / 2, tile.max.y - 9 - g->size().y / 2);
      widgets::register_widget(ctx, "maskNewLabel:" + std::string(k.kind),
                               gui::Rect::from_min_size(at, g->size()));
      p.galley(at, g, t.text_muted);
    }
    if (r.is_clicked()) click_tile(app, ctx, k.kind);
  }
  describe_field(app, ui, true);
  // The AI status line: the service of this version never works in the
  // background, so there is nothing running to report.
  const auto& seg = app.session.segmenter;
  // The first match wins, so analyzing hides a selection or a refinement going on at the same
  // time.
  std::optional<std::string_view> status;
  if (seg.analyzing()) status = "Analyzing the photo for AI masks…";
  else if (seg.busy()) status = "Selecting…";
  else if (seg.detail_busy()) status = "Refining the mask's detail…";
  if (status) {
    ui.add_space(4);
    ui.label(std::string(i18n::tr(*status)));
    // Asks for another frame while a status is shown, so the line is updated or removed even when
    // no input arrives.
    ctx.request_repaint_after(0.25);
  }
}

}  // namespace

std::optional<command_error::CommandError> send_typed(OmbrevalisApp& app, std::string_view id, json::Value params) {
  // The observer runs before the command and before `params` is moved away, so it sees the full
  // parameters, and also sees commands that are then refused.
  if (observer()) observer()(id, params);
  auto r = app.run_typed(id, std::move(params));
  if (!r) return std::move(r.error());
  return std::nullopt;
}

// nullopt means the command succeeded; otherwise only the error's message is kept, and callers
// that need its kind use send_typed.
std::optional<std::string> send(OmbrevalisApp& app, std::string_view id, json::Value params) {
  if (auto e = send_typed(app, id, std::move(params))) return std::move(e->message);
  return std::nullopt;
}

void observe_commands(std::function<void(std::string_view, const json::Value&)> fn) { observer() = std::move(fn); }

// Column count matters more than text size: both sizes are tried before a column is given up.
// Width 200 skips 4 columns (45 px) and gets 62 px cells for 3. Labels of 60 px need 66 at size
// 10.5, but 54 px at size 9.5 need 60, so the result is 3 columns of 60 px.
TileLayout tile_layout(float width, const std::function<float(float)>& widest) {
  for (std::size_t m : {4u, 3u, 2u, 1u}) {
    const float c = std::floor((width - static_cast<float>(m - 1) * 6) / static_cast<float>(m));
    if (m == 4 && c < 48) continue;
    for (float size : {10.5f, 9.5f}) {
      const float t = std::ceil(widest(size) + 6);
      // A tile is as wide as its label needs, at least 52 px, but not wider than its cell. At
      // width 400 the cells are 95 px, yet 30 px labels give 52 px tiles.
      if (c >= t) return TileLayout{m, std::min(c, std::max(t, 52.0f)), size};
    }
  }
  // Reached when even one column cannot hold the widest label at the smaller size: at width 70 a
  // label needing 86 px gets a 70 px tile. The floor of 24 px keeps the width positive for a zero
  // or negative panel width.
  return TileLayout{1, std::max(std::floor(width), 24.0f), 9.5f};
}

void show(OmbrevalisApp& app, gui::Ui& ui, catalog::model::PhotoId photo) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const auto shared = app.session.develop_of(photo);
  static const develop::settings::DevelopSettings kNone;
  // A photo with no develop settings is drawn with the empty static ones, which outlive the
  // reference.
  const develop::settings::DevelopSettings& settings = shared ? *shared : kNone;
  title(ui, t);
  frame(ui, gui::Margin{24, 22, 0, 10}, [&](gui::Ui& in) { create_section(app, in, t); });
  widgets::divider(ui);
  frame(ui, gui::Margin{16, 16, 8, 8}, [&](gui::Ui& in) { mask_list(app, in, settings); });
  const develop::settings::Mask* selected = nullptr;
  if (app.session.selected_mask)
    for (const auto& m : settings.masks)
      if (m.id == *app.session.selected_mask) {
        selected = &m;
        break;
      }
  // With no selection, or a selected id that no mask of this photo has, the page ends after the
  // mask list.
  if (!selected) return;
  // `selected` points into the settings' mask list. The blocks below send commands while they
  // draw, so they work on a copy and show one consistent set of values for the whole frame.
  const develop::settings::Mask mask = *selected;
  widgets::divider(ui);
  frame(ui, gui::Margin{24, 22, 8, 8}, [&](gui::Ui& in) { components(app, in, mask); });
  if (app.state.tool == "brush") {
    widgets::divider(ui);
    frame(ui, gui::Margin{24, 22, 6, 0}, [&](gui::Ui& in) { brush_block(app, in); });
  }
  widgets::divider(ui);
  for (const ControlSpec& row : local_rows()) {
    const auto out = widgets::slider(ui, row, true, std::nullopt, local_get(mask.adjust, row.id));
    const std::string key(row.id);
    slider_protocol(app, row, out, [&](double v) {
      // Only the moved slider's key is sent, such as {"values":{"exposure":1.5}}, not the whole
      // set of adjustments.
      return std::pair<std::string, json::Value>{"mask.adjust", json::Object{{"values", json::Object{{key, v}}}}};
    });
  }
  const auto amount = widgets::slider(ui, kAmount, true, std::nullopt, mask.adjust.amount);
  slider_protocol(app, kAmount, amount, [](double v) {
    return std::pair<std::string, json::Value>{"mask.adjust", json::Object{{"values", json::Object{{"amount", v}}}}};
  });
  const auto refine = widgets::slider(ui, kRefine, true, std::nullopt, mask.refine);
  // Refine is a field of the mask itself, not of its adjustments, hence mask.refine with a bare
  // "value" in place of a "values" object.
  slider_protocol(app, kRefine, refine, [](double v) {
    return std::pair<std::string, json::Value>{"mask.refine", json::Object{{"value", v}}};
  });
  ui.add_space(30);
}

}  // namespace ui::panels::masking
