// The on-image tools of the loupe besides the crop: the white-balance and
// point-colour pickers, targeted adjustment, the retouch spots, red eye
// and the face boxes.
#pragma once

#include <optional>
#include <vector>

#include "gui/context.hpp"
#include "gui/ui.hpp"
#include "ui/panels/detail/canvas.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::detail {

// tools: the tool of the right-hand panel (or the develop panel's picker)
// for this frame.
void tools(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map, gui::Rect area,
           gui::Rect main_view);

// tat_steps: the whole steps of a targeted-adjustment drag after moving dy
// points (up is negative), and what is left for later.
std::pair<int, float> tat_steps(float acc, float dy);

// SpotHandle: a retouch spot's pin or source on screen.
struct SpotHandle {
  std::uint32_t index = 0;
  gui::Pos2 centre;
  bool source = false;
  float radius = 0;
};
// spot_hit: the handle under p: the nearest within max(radius, 8); the
// selected spot's handle over another one.
std::optional<SpotHandle> spot_hit(const std::vector<SpotHandle>& handles, gui::Pos2 p,
                                   std::optional<std::uint32_t> selected);

// red_eye_radii: a red-eye drag's radii in normalised units; none when
// either is 0.002 or less.
std::optional<std::pair<double, double>> red_eye_radii(gui::Vec2 drag, float k);

// face_handle_drag: a face box after handle `handle` (0 top-left, then
// clockwise to 7 left middle) was dragged to `to`: the edges the handle
// touches follow, keeping the box at least 12 points wide and high.
gui::Rect face_handle_drag(gui::Rect box, int handle, gui::Pos2 to);

// stored_orientation_of: the orientation that takes a displayed rectangle
// back to the stored one (the inverse of `o`).
geom::Orientation stored_orientation_of(geom::Orientation o);

// tool_cursor: the cursor of a develop-panel tool; none for the pan cursors.
std::optional<gui::CursorIcon> tool_cursor(std::string_view tool);

}  // namespace ui::panels::detail
