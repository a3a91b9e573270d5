// The masks on the loupe while the masking panel is open: gradient handles
// and the radial ellipse of the selected mask, every mask's pin, the
// object clicks, and by the masking tool: handle drags, object clicks,
// colour samples or brush strokes, all sent as mask commands.
#pragma once

#include <optional>
#include <vector>

#include "develop/settings.hpp"
#include "gui/context.hpp"
#include "gui/ui.hpp"
#include "ui/panels/detail/canvas.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::detail {

// MaskHandle: one handle or pin drawn this frame (handle 0: the pin).
struct MaskHandle {
  std::uint64_t component = 0;
  std::uint32_t mask = 0;
  std::uint8_t handle = 0;
  gui::Pos2 at;
};

void mask_overlay(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map,
                  const std::vector<develop::settings::Mask>& masks);
void color_range_pick(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map);

// mask_hit: the handle under p: the first within 10 points, the selected
// mask's over another's, else the strictly nearer.
std::optional<MaskHandle> mask_hit(const std::vector<MaskHandle>& handles, gui::Pos2 p,
                                   std::optional<std::uint32_t> selected);

// dragged_shape: the shape after dragging `handle` from `origin` to `cur`
// (normalised), with the long-edge factors (gx, gy); `keep` holds the
// ellipse's proportions (Alt).
develop::settings::MaskShape dragged_shape(const develop::settings::MaskShape& start, std::uint8_t handle,
                                           geom::Point origin, geom::Point cur, double gx, double gy, bool keep);

// brush_alpha: the live stroke's opacity from the overlay settings.
float brush_alpha(bool overlay, float opacity);

}  // namespace ui::panels::detail
