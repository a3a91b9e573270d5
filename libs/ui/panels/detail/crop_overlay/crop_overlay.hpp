// The crop frame over the loupe's uncropped photo: the darkening outside
// the crop, the outline, the guides and eight handles; resizing, moving
// and rotating the crop by dragging, straightening it by drawing a line
// with Ctrl held, and closing the tool with a double click inside it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "gui/context.hpp"
#include "gui/ui.hpp"
#include "pipeline/geometry.hpp"
#include "ui/panels/detail/canvas.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::panels::detail {

// crop_overlay: draws the frame and turns the pointer into crop commands.
void crop_overlay(OmbrevalisApp& app, gui::Ui& ui, const gui::Response& loupe, const CanvasMap& map,
                  const pipeline::geometry::Frame& frame, gui::Rect area);

// crop_angle_label: "+10.00°", "0.00°", "-3.50°".
std::string crop_angle_label(double degrees);

// handle_at: the first handle (index order) within 12 points of p.
std::optional<std::uint8_t> handle_at(const std::array<gui::Pos2, 8>& handles, gui::Pos2 p);

// handles_of: the corners in crop order and the edge midpoints.
std::array<gui::Pos2, 8> handles_of(const std::array<gui::Pos2, 4>& corners);

// rotate_angle: the crop angle of a rotate drag at direction θ (radians)
// that started at θ0 with `start` degrees; θ − θ0 is wrapped into
// (−π, π] so that crossing the left of the centre does not jump.
double rotate_angle(double start, float theta0, float theta);

// straighten_angle: the angle a line drawn by v levels; none for a line of
// 8 points or less.
std::optional<double> straighten_angle(gui::Vec2 v);

// outside_crop_mesh: the pieces of `image` outside the quad (screen
// order), each covering its part once; empty when the quad is degenerate.
std::vector<std::vector<gui::Pos2>> outside_crop_pieces(gui::Rect image, const std::array<gui::Pos2, 4>& quad);

// round2: half away from zero, two decimals.
double round2(double v);

}  // namespace ui::panels::detail
