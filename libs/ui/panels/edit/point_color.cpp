// Point colour: the eyedropper, the swatches of the sampled colours and the
// shift and range sliders of the selected one.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "color/perceptual.hpp"
#include "color/space.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"

namespace ui::panels::edit {
namespace {

// Row r of the result is the dot product of row r of m with v, so v is treated as a column vector
// and chained transforms are applied one call at a time, innermost first.
std::array<float, 3> times(const color::Mat3F& m, const std::array<float, 3>& v) {
  std::array<float, 3> out{};
  for (std::size_t r = 0; r < 3; ++r) out[r] = (m[r][0] * v[0] + m[r][1] * v[1]) + m[r][2] * v[2];
  return out;
}

}  // namespace

// Takes the hue in degrees and turns chroma and hue into two rectangular axes, then goes through
// cone-like values and linear Rec. 2020 to encoded sRGB bytes. With chroma 0 both axes are 0, so
// the hue has no effect and lum alone decides the colour.
gui::Color32 swatch_colour(double lum, double chroma, double hue) {
  const float L = static_cast<float>(lum), C = static_cast<float>(chroma);
  const float h = static_cast<float>(hue) * std::numbers::pi_v<float> / 180.0f;
  const auto& m = color::perceptual::mats();
  std::array<float, 3> lms = times(m.from_lab, {L, C * std::cos(h), C * std::sin(h)});
  // The cube is non-linear and works per channel, so it has to stay between the two matrix steps;
  // they can't be folded into one matrix.
  for (float& v : lms) v = v * v * v;
  const std::array<float, 3> rec2020 = times(m.from_lms, lms);
  // Built on the first call and kept, since this function runs once per visible swatch on each
  // pass.
  static const color::Mat3 to_srgb = color::RgbSpace::REC2020.to_space(color::RgbSpace::SRGB);
  const std::array<float, 3> srgb = to_srgb.apply_f32(rec2020);
  std::array<std::uint8_t, 3> bytes{};
  for (std::size_t i = 0; i < 3; ++i) {
    // Rec. 2020 holds colours that sRGB can't show, which arrive here below 0 or above 1. Cutting
    // each channel on its own keeps the byte in range, though a very saturated sample may look
    // shifted.
    const float x = std::clamp(srgb[i], 0.0f, 1.0f);
    // The sRGB transfer curve, with its straight piece near black. For example x = 0.5 gives e of
    // about 0.735, and times 255 that rounds to 188.
    const float e = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
    bytes[i] = static_cast<std::uint8_t>(std::clamp(std::round(e * 255.0f), 0.0f, 255.0f));
  }
  return gui::Color32::from_rgb(bytes[0], bytes[1], bytes[2]);
}

void point_color(OmbrevalisApp& app, gui::Ui& ui, const Frame& frame) {
  const theme::Tokens& t = frame.tokens;
  const auto& samples = frame.settings->point_colors;
  const std::size_t n = samples.size();
  // The selection outlives the list, which can shrink. With 3 samples and a stored index of 5 it
  // becomes 2. The n >= 1 test must come first: n is unsigned, and n - 1 would wrap round for an
  // empty list.
  if (n >= 1 && app.state.pointColor > n - 1) app.state.pointColor = n - 1;
  // A copy for this whole pass: a click on another swatch below changes app.state, while the
  // outline, sliders and delete button here keep using s.
  const std::size_t s = app.state.pointColor;
  row_frame(ui, gui::Margin{24, 22, 8, 4}, [&](gui::Ui& outer) {
    outer.horizontal([&](gui::Ui& row) {
      row.style_mut().spacing.item_spacing.x = 5;
      const bool on = app.state.tool == "pointColor";
      if (widgets::icon_button(row, "pointColorPicker", static_cast<icons::Icon>(59), on, gui::vec2(26, 26), n < 8,
                               "Sample a colour on the photo")
              .is_clicked())
        app.state.tool = on ? "" : "pointColor";
      for (std::size_t i = 0; i < n; ++i) {
        // Space, registration and the click are handled whether or not the row is visible; just
        // the painting is skipped, so the layout stays the same.
        auto [rect, r] = row.allocate_exact_size(gui::vec2(22, 22), gui::Sense::click());
        widgets::register_widget(row.ctx(), "pointColor:" + std::to_string(i), rect);
        if (row.is_visible()) {
          const auto& c = samples[i];
          // Shrinking by 2 on each side leaves an 18-point fill in the 22-point cell, room for the
          // selection outline drawn on the full rect.
          row.painter().rect_filled(rect.shrink(2), gui::CornerRadius::same(3), swatch_colour(c.lum, c.chroma, c.hue));
          if (i == s) row.painter().rect_stroke(rect, gui::CornerRadius::same(4), gui::Stroke{1.5f, t.text_strong});
        }
        if (r.is_clicked()) app.state.pointColor = i;
      }
    });
  });
  // Without samples the index s addresses nothing, so the function leaves before any control id is
  // built from it.
  if (n == 0) {
    row_frame(ui, gui::Margin{24, 22, 2, 8}, [&](gui::Ui& row) {
      gui::widgets::LabelOptions o;
      o.color = t.text_muted;
      o.font = gui::FontId::proportional(12);
      o.wrap = true;
      gui::widgets::label(row, std::string(i18n::tr("Pick a colour on the photo with the eyedropper.")), o);
    });
    return;
  }
  // The zero-based index is part of the control id: the second sample's first slider is
  // "pointColor.1.hueShift".
  const std::string prefix = "pointColor." + std::to_string(s) + ".";
  for (std::string_view field : {"hueShift", "satShift", "lumShift", "variance"})
    control(app, ui, *frame.settings, prefix + std::string(field), true);
  sub_title(ui, "Range");
  for (std::string_view field : {"range", "hueRange", "satRange", "lumRange"})
    control(app, ui, *frame.settings, prefix + std::string(field), true);
  row_frame(ui, gui::Margin{24, 22, 4, 8}, [&](gui::Ui& outer) {
    outer.horizontal([&](gui::Ui& row) {
      bool visualize = app.state.pointColorVisualize;
      if (gui::widgets::checkbox(row, visualize, std::string(i18n::tr("Visualize range"))).changed)
        app.state.pointColorVisualize = visualize;
      row.with_layout(gui::Layout::right_to_left(), [&](gui::Ui& right) {
        if (widgets::text_button(right, "pointColorDelete", "Delete", false).is_clicked())
          send(app, "pointColor.delete", json::Object{{"index", static_cast<std::uint64_t>(s)}});
      });
    });
  });
}

}  // namespace ui::panels::edit
