// The brush block (Size, Feather and Flow of the brush, kept in the UI
// state) and the lookup of one local adjustment by its key.
#include <array>

#include "develop/controls.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/masking/masking.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::masking {
namespace brush_impl {

using develop::controls::ControlSpec;
using develop::controls::Section;
using develop::controls::Track;

// A double-click puts each back to the brush the program starts with
// (size 16 = 0.04 of the long edge, feather 50, flow 60).
constexpr ControlSpec kSize{"ui.brushSize", "Size", Section::Light, 1, 100, 16, 1, 0, Track{}};
constexpr ControlSpec kFeather{"ui.brushFeather", "Feather", Section::Light, 0, 100, 50, 1, 0, Track{}};
constexpr ControlSpec kFlow{"ui.brushFlow", "Flow", Section::Light, 1, 100, 60, 1, 0, Track{}};

}  // namespace brush_impl

double local_get(const develop::settings::LocalAdjustments& a, std::string_view key) {
  const std::array<std::pair<std::string_view, double>, 20> values = {{
      {"temp", a.temp},         {"tint", a.tint},       {"exposure", a.exposure},     {"contrast", a.contrast},
      {"highlights", a.highlights}, {"shadows", a.shadows}, {"whites", a.whites},       {"blacks", a.blacks},
      {"texture", a.texture},   {"clarity", a.clarity}, {"dehaze", a.dehaze},         {"hue", a.hue},
      {"saturation", a.saturation}, {"sharpness", a.sharpness}, {"noise", a.noise},   {"moire", a.moire},
      {"defringe", a.defringe}, {"color_hue", a.color_hue}, {"color_sat", a.color_sat}, {"amount", a.amount},
  }};
  for (const auto& [k, v] : values)
    if (k == key) return v;
  return 0.0;
}

void brush_block(OmbrevalisApp& app, gui::Ui& ui) {
  using namespace brush_impl;
  auto& st = app.state;
  if (auto v = widgets::slider(ui, kSize, true, std::nullopt, static_cast<double>(st.brushSize) * 400).value)
    st.brushSize = static_cast<float>(*v / 400);
  if (auto v = widgets::slider(ui, kFeather, true, std::nullopt, static_cast<double>(st.brushFeather)).value)
    st.brushFeather = static_cast<float>(*v);
  if (auto v = widgets::slider(ui, kFlow, true, std::nullopt, static_cast<double>(st.brushFlow)).value)
    st.brushFlow = static_cast<float>(*v);
}

}  // namespace ui::panels::masking
