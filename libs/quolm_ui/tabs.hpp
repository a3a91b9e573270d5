// Tabs of a dock header: how they share the strip's width (fit, squeeze)
// and the tab widget itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/ui.hpp"

namespace quolm_ui::tabs {

struct TabFit {
  std::vector<std::pair<std::size_t, float>> visible;  // (tab, width) in strip order
  std::vector<std::size_t> overflow;                   // hidden in the overflow menu
  float overflow_width = 0;                            // 0 when nothing overflows
  bool operator==(const TabFit&) const = default;
};

// fit: the tabs of `desired` widths in `available` points; when even their
// minimums do not fit, the active tab and as many others as fit stay and
// the rest go to an overflow button of `overflow_button` points.
TabFit fit(const std::vector<float>& desired, std::size_t active, float available, float min_width,
           float overflow_button);
// squeeze: the tabs `indexes` shortened to one common cap so they fill at
// most `available` points, none below min(desired, min_width) until the
// room runs out.
std::vector<std::pair<std::size_t, float>> squeeze(const std::vector<float>& desired,
                                                   const std::vector<std::size_t>& indexes, float available,
                                                   float min_width);

// Tab: one tab of a header.
struct Tab {
  gui::Id id;
  std::string label;
  std::optional<gui::Stroke> focus_stroke;  // the selection stroke when absent
  bool selected = false;
  gui::Sense sense = gui::Sense::click();
  gui::Color32 active_fill;
  gui::Color32 header_fill;

  // show_at: the tab in `rect` (reset to zero when unusable); `paint`
  // draws the label in the tab's clip, after the background.
  gui::Response show_at(gui::Ui& ui, gui::Rect& rect,
                        const std::function<void(const gui::Painter&, gui::Rect)>& paint) const;
};

}  // namespace quolm_ui::tabs
