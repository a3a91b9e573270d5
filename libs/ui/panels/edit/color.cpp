// The Color section: the white-balance row, temperature and tint (kelvin for
// raws with absolute white balance, relative steps in mireds otherwise),
// vibrance and saturation, and the colour or B&W mixer.
#include <algorithm>
#include <array>

#include "develop/controls.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"

namespace ui::panels::edit {
namespace {

using develop::controls::ControlSpec;
using develop::controls::Section;
using develop::controls::Track;
using develop::controls::TrackKind;
using develop::settings::WbMode;

// 1e6 / 6500, the mired value of 6500 K. It is the zero point of the relative temperature scale,
// so both conversions below must use the same number.
constexpr double kD65Mired = 153.84615384615384;

struct Mode {
  std::string_view shown;
  std::string_view json;
};
// Indexed by the numeric value of WbMode, so the order here must follow that enum. Custom has to
// stay last: the menu leaves out the final entry, and out-of-range modes fall back to it.
constexpr std::array<Mode, 9> kModes = {{{"As Shot", "asShot"},
                                          {"Auto", "auto"},
                                          {"Daylight", "daylight"},
                                          {"Cloudy", "cloudy"},
                                          {"Shade", "shade"},
                                          {"Tungsten", "tungsten"},
                                          {"Fluorescent", "fluorescent"},
                                          {"Flash", "flash"},
                                          {"Custom", "custom"}}};

struct Band {
  std::string_view name;
  std::string_view swatch;
};
// The names do more than label the swatches: they are stored in mixerMode and built into widget
// and control ids such as "mixer.red.hue", so renaming one changes which control is addressed.
constexpr std::array<Band, 8> kBands = {{{"red", "#aa0000"},
                                          {"orange", "#bb6600"},
                                          {"yellow", "#aaaa00"},
                                          {"green", "#009900"},
                                          {"aqua", "#00aaaa"},
                                          {"blue", "#0044cc"},
                                          {"purple", "#7722aa"},
                                          {"magenta", "#aa0077"}}};

// Built once and returned by reference on each call. The -100 to 100 range matches the clamp in
// temp_to_rel, and the id belongs to the slider alone: edits are sent to "wb.temp".
const ControlSpec& temp_rel() {
  static const ControlSpec spec{"wb.tempRel", "Temp", Section::Color, -100, 100, 0, 1, 0, Track{TrackKind::Temp, 0, "", ""}};
  return spec;
}
const ControlSpec& tint_rel() {
  static const ControlSpec spec{"wb.tintRel", "Tint", Section::Color, -100, 100, 0, 1, 0, Track{TrackKind::Tint, 0, "", ""}};
  return spec;
}

void wb_row(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const auto mode = static_cast<std::size_t>(frame.settings->wb.mode);
  const std::string face(i18n::tr(kModes[std::min(mode, kModes.size() - 1)].shown));
  const bool on = app.state.tool == "wbPicker";
  const widgets::ChoiceRow row =
      widgets::choice_row(ui, "wbMode", i18n::tr("White Balance"), face, gui::FontId::proportional(14), "wbPicker",
                          static_cast<icons::Icon>(59), on, "White Balance Selector (W)");
  const gui::Id menu = ui.id().with("wb-menu");
  gui::toggle_on_click(row.dropdown, menu);
  gui::popup_below(ui, menu, row.dropdown, gui::PopupClose::OnClick, [&](gui::Ui& m) {
    // Stops one short of the end, so Custom can appear as the current mode but can't be picked
    // from the menu.
    for (std::size_t i = 0; i + 1 < kModes.size(); ++i)
      if (gui::widgets::selectable_label(m, i == mode, std::string(i18n::tr(kModes[i].shown))).is_clicked())
        send(app, "develop.wb", json::Object{{"mode", std::string(kModes[i].json)}});
  });
  // The icon works as a toggle. Switching off just clears the tool name, while switching on goes
  // through a command that can fail, in which case its message is shown as a toast.
  if (row.icon.is_clicked()) {
    if (on) {
      app.state.tool.clear();
    } else if (auto r = app.run_typed("tool.wbPicker", json::Value::object()); !r) {
      app.toast_for(&ui.ctx(), r.error().message, 1.4);
    }
  }
}

// Draws a slider on the relative scale but sends the edit to the real setting. `shown` must
// already be on that scale; `temp` selects both the target control and the conversion back to
// kelvin. A temperature slider at 50 sends about 8784 K, whereas tint goes out unchanged.
void relative_slider(OmbrevalisApp& app, gui::Ui& ui, const ControlSpec& spec, double shown, bool temp) {
  const widgets::SliderOut out = widgets::slider(ui, spec, true, std::nullopt, shown);
  apply_slider_out(app, spec, out, [&](double v) {
    const double value = temp ? rel_to_temp(v) : v;
    return std::pair<std::string, json::Value>{
        "develop.set", json::Object{{"control", temp ? "wb.temp" : "wb.tint"}, {"value", value}}};
  });
}

}  // namespace

double temp_to_rel(double kelvin) { return std::clamp((kD65Mired - 1e6 / kelvin) / 0.8, -100.0, 100.0); }
// Expects a value in the slider's range. At 100 the divisor is still about 73.8, but it reaches
// zero near 192, so a wider range would need a guard.
double rel_to_temp(double value) { return 1e6 / (kD65Mired - 0.8 * value); }

void mixer(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const theme::Tokens& t = frame.tokens;
  // Red is the fallback when mixerMode matches no band.
  std::size_t band = 0;
  for (std::size_t i = 0; i < kBands.size(); ++i)
    if (kBands[i].name == app.state.mixerMode) band = i;
  row_frame(ui, gui::Margin{24, 22, 8, 4}, [&](gui::Ui& row_outer) {
    row_outer.horizontal([&](gui::Ui& row) {
      row.style_mut().spacing.item_spacing.x = 5;
      for (std::size_t i = 0; i < kBands.size(); ++i) {
        auto [rect, r] = row.allocate_exact_size(gui::vec2(22, 22), gui::Sense::click());
        widgets::register_widget(row.ctx(), "mixerBand:" + std::string(kBands[i].name), rect);
        // Visibility skips the painting alone; space, registration and click handling stay outside
        // the check, so the layout is the same either way.
        if (row.is_visible()) {
          gui::Painter p = row.painter();
          p.circle_filled(rect.center(), 9, widgets::hex(kBands[i].swatch));
          if (i == band) {
            p.circle_stroke(rect.center(), 10.5f, gui::Stroke{1.5f, t.text_strong});
            p.circle_filled(rect.center(), 2, gui::Color32::from_rgb(255, 255, 255));
          }
        }
        // `band` was fixed at the top, so the ring and the sliders below follow a click on the
        // next pass.
        if (r.is_clicked()) app.state.mixerMode = std::string(kBands[i].name);
      }
    });
  });
  const bool bw = is_bw(*frame.settings);
  row_frame(ui, gui::Margin{24, 22, 2, 2}, [&](gui::Ui& row_outer) {
    row_outer.horizontal([&](gui::Ui& row) {
      row.style_mut().spacing.item_spacing.x = 6;
      const gui::Rect icon = row.allocate_space(gui::vec2(20, 20));
      if (row.is_visible()) icons::paint_with(row.painter(), icon, static_cast<icons::Icon>(68), t.icon);
      auto button = [&](std::string_view key, std::string_view text) {
        // Targeted adjustment shares app.state.tool with the white-balance picker, so one replaces
        // the other. The key becomes the suffix, giving "tat:hue" for Hue.
        const std::string tool = "tat:" + std::string(key);
        const bool on = app.state.tool == tool;
        gui::Response r = widgets::text_button(row, "tatMixer-" + std::string(key), text, on);
        gui::on_hover_text(r, std::string(i18n::tr("Targeted adjustment: drag up/down on the photo to adjust the colours there")));
        if (r.is_clicked()) set_tat(app, row.ctx(), tool, on);
      };
      // B&W keeps the "lum" key under another label, so its button lights up for the same tool as
      // Luminance does in colour.
      if (bw) {
        button("lum", "B&W Mix");
      } else {
        button("hue", "Hue");
        button("sat", "Saturation");
        button("lum", "Luminance");
      }
    });
  });
  const std::string name(kBands[band].name);
  if (bw) {
    ui.horizontal([&](gui::Ui& row) {
      row.add_space(24);
      gui::Response r = widgets::text_button(row, "bwAuto", "Auto", false);
      gui::on_hover_text(r, std::string(i18n::tr("Set the mix from the photo's colours")));
      if (r.is_clicked()) send(app, "develop.autoBwMix", json::Value::object());
    });
    control(app, ui, *frame.settings, "bw." + name, true);
  } else {
    // Three sliders for the chosen band, for example "mixer.red.hue", "mixer.red.sat" and
    // "mixer.red.lum"; B&W has a single "bw.red" instead.
    for (std::string_view part : {".hue", ".sat", ".lum"})
      control(app, ui, *frame.settings, "mixer." + name + std::string(part), true);
  }
}

void color(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const DevelopSettings& s = *frame.settings;
  row_frame(ui, gui::Margin{24, 22, 2, 2}, [&](gui::Ui& row) { wb_row(app, row, frame); });
  // Both branches edit the same stored temperature and tint; they differ in the scale shown.
  if (frame.absolute_wb) {
    control(app, ui, s, "wb.temp", true);
    control(app, ui, s, "wb.tint", true);
  } else {
    relative_slider(app, ui, temp_rel(), temp_to_rel(s.wb.temp), true);
    // The clamp affects the displayed position; a stored tint beyond 100 stays as it is until the
    // slider is moved.
    relative_slider(app, ui, tint_rel(), std::clamp(s.wb.tint, -100.0, 100.0), false);
  }
  control(app, ui, s, "color.vibrance", true);
  control(app, ui, s, "color.saturation", true);
  ui.add_space(6);
  const bool bw = is_bw(s);
  flyout(app, ui, "mixer", bw ? "B&W Mixer" : "Color Mixer", 56);
  if (app.state.flyout_open("mixer")) mixer(app, ui, frame);
  // In B&W the point colour header and body are both skipped, even if that flyout was left open,
  // and its open state is untouched here.
  if (!bw) {
    flyout(app, ui, "pointColor", "Point Color", 59);
    if (app.state.flyout_open("pointColor")) point_color(app, ui, frame);
  }
  flyout(app, ui, "grading", "Color Grading", 15);
  if (app.state.flyout_open("grading")) grading(app, ui, frame);
  ui.add_space(8);
}

}  // namespace ui::panels::edit
