// The size block of the Export dialog: Full size, the resize mode and its
// sliders, Don't enlarge, and the resolution written into the files.
#include <algorithm>
#include <cmath>
#include <limits>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/export.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs {

namespace ex = engine::exports;

namespace {

// Labels are the English texts that i18n::tr looks up when export_size draws the list.
struct ModeRow {
  ex::ResizeMode mode;
  const char* label;
};
// The order here is the order of the combo, and a picked index is used straight on this array, so
// the entries built from it must stay in step.
constexpr ModeRow kModes[] = {
    {ex::ResizeMode::LongEdge, "Long Edge"},        {ex::ResizeMode::ShortEdge, "Short Edge"},
    {ex::ResizeMode::Width, "Width"},               {ex::ResizeMode::Height, "Height"},
    {ex::ResizeMode::Dimensions, "Width × Height"}, {ex::ResizeMode::Megapixels, "Megapixels"},
    {ex::ResizeMode::Percent, "Percentage"},
};

const char* value_control(ex::ResizeMode mode) {
  switch (mode) {
    case ex::ResizeMode::Dimensions: return "export.sizeW";
    case ex::ResizeMode::Megapixels: return "export.sizeMp";
    case ex::ResizeMode::Percent: return "export.sizePercent";
    default: return "export.sizePx";
  }
}

}  // namespace

// The meaning of resize.value depends on the mode, so a change of unit replaces it while the pixel
// modes share it: LongEdge 3000 to Width stays 3000, Megapixels 12 to Width becomes 2048. Picking
// the current mode again leaves the value alone.
void switch_mode(ex::Resize& resize, ex::ResizeMode mode) {
  if (mode == resize.mode) return;
  const auto pixels = [](ex::ResizeMode m) { return m != ex::ResizeMode::Megapixels && m != ex::ResizeMode::Percent; };
  if (mode == ex::ResizeMode::Megapixels) resize.value = 12;
  else if (mode == ex::ResizeMode::Percent) resize.value = 50;
  else if (!pixels(resize.mode)) resize.value = 2048;
  // Runs once the value is settled: Percent 50 to Dimensions gives 2048 by 2048, not a height of
  // 50. A height of 0 counts as not set, while one of 800 is kept.
  if (mode == ex::ResizeMode::Dimensions && resize.height == 0) resize.height = clamp_u32(resize.value);
  resize.mode = mode;
}

void export_size(gui::Ui& ui, bool& full_size, ex::Resize& resize, std::uint16_t& ppi) {
  check(ui, "check:exportFullSize", full_size, std::string(i18n::tr("Full size")));
  if (!full_size) {
    field(ui, "Resize to", [&](gui::Ui& row) {
      const auto current = std::find_if(std::begin(kModes), std::end(kModes),
                                        [&](const ModeRow& m) { return m.mode == resize.mode; });
      std::vector<std::string> entries;
      for (const ModeRow& m : kModes) entries.emplace_back(i18n::tr(m.label));
      const std::size_t chosen = current == std::end(kModes) ? 0 : static_cast<std::size_t>(current - std::begin(kModes));
      if (auto picked = export_combo(row, "exportResizeMode", entries[chosen], 150, entries, chosen))
        switch_mode(resize, kModes[*picked].mode);
    });
    // Drawn after the combo, so a mode picked in this pass already decides which slider appears.
    if (auto v = widgets::slider(ui, export_control(value_control(resize.mode)), true, std::nullopt, resize.value).value)
      resize.value = static_cast<float>(*v);
    if (resize.mode == ex::ResizeMode::Dimensions) {
      if (auto v = widgets::slider(ui, export_control("export.sizeH"), true, std::nullopt, resize.height).value)
        resize.height = clamp_u32(*v);
    }
    check(ui, "check:exportDontEnlarge", resize.dont_enlarge, std::string(i18n::tr("Don't enlarge")));
  }
  // Stands outside the full-size branch, so the resolution can be set at full size too. Rounding
  // and clamping come before the cast to keep it in 16 bits: 70000 becomes 65535.
  if (auto v = widgets::slider(ui, export_control("export.ppi"), true, std::nullopt, ppi).value)
    ppi = static_cast<std::uint16_t>(std::clamp(std::round(*v), 0.0, 65535.0));
}

}  // namespace ui::dialogs
