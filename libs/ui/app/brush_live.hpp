// The mask brush stroke shown while it is being drawn: a coverage plane
// stamped dab by dab on the GUI thread, with the mask renderer's dab
// spacing, drawn as a translucent overlay until the stroke is committed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "geom/geom.hpp"
#include "gui/context.hpp"
#include "gui/image.hpp"
#include "gui/texture.hpp"

namespace ui::brush_live {

// A rectangle of cells, x0 ≤ x < x1, y0 ≤ y < y1.
struct CellRect {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const CellRect&) const = default;
};

struct LiveStroke {
  gui::Pos2 origin;
  gui::Pos2 far_corner;
  float scale = 1;        // cells per point
  float radius = 0;       // points
  float hard_radius = 0;  // points
  float flow = 1;
  float density = 1;
  float opacity = 1;
  std::array<std::uint8_t, 3> overlay_color{};
  std::vector<float> plane;
  std::uint32_t plane_width = 1, plane_height = 1;
  std::size_t stamped = 0;
  std::optional<geom::Point> last_dab;
  std::optional<CellRect> dirty;
  std::optional<gui::TextureHandle> texture;

  // stamp: the points not stamped yet (screen points); true when any were.
  bool stamp(std::span<const gui::Pos2> points);
  // region: the overlay's premultiplied pixels of a cell rectangle.
  gui::ColorImage region(CellRect r) const;
  float coverage(std::uint32_t x, std::uint32_t y) const { return plane[std::size_t{y} * plane_width + x]; }
};

struct Brush {
  float scale = 1;
  float radius = 0;
  float hard_radius = 0;
  float flow = 1;
  float density = 1;
  float opacity = 1;
  std::array<std::uint8_t, 3> color{};
};

// plane_size: the cell plane of an image rectangle at `scale` (the scale
// cut so that the long side has at most 4096 cells); also the scale used.
std::pair<std::array<std::uint32_t, 2>, float> plane_size(gui::Rect image, float scale);

// paint: keeps `slot` in step with the stroke (a new one when the view, the
// brush or the stroke changed), stamps the new points and draws the overlay
// over the image rectangle.
void paint(std::optional<LiveStroke>& slot, gui::Context& ctx, const gui::Painter& painter, gui::Rect image,
           const Brush& brush, std::span<const gui::Pos2> points);

}  // namespace ui::brush_live
