/*
 * Builds the live overlay of a brush stroke: pointer positions become dabs in a coverage plane,
 * and the plane becomes a tinted texture drawn over the image. On each call paint keeps or
 * restarts the stroke in the slot, stamps the points not seen yet and uploads the cells they
 * changed. Callers pass the whole stroke's points each time, because the stamped count says where
 * to go on.
 */
#include "ui/brush_live.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/masks.hpp"

namespace ui::brush_live {
namespace {

// Rounding up can land just above 4096 after the scale was cut, so the clamp holds the limit; a
// zero or non-finite side still gives one cell.
std::uint32_t cells(float v) {
  if (!std::isfinite(v)) return 1;
  return static_cast<std::uint32_t>(std::clamp(std::ceil(v), 1.0f, 4096.0f));
}

// The negated test also sends NaN to 0, and both bounds are checked before the cast, which is
// undefined for values out of range.
std::uint32_t clamp_cell(double v, std::uint32_t size) {
  if (!(v > 0)) return 0;
  return v >= size ? size : static_cast<std::uint32_t>(v);
}

}  // namespace

std::pair<std::array<std::uint32_t, 2>, float> plane_size(gui::Rect image, float scale) {
  float s = std::isfinite(scale) && scale > 0 ? scale : 1.0f;
  const float w = image.width(), h = image.height();
  const float m = std::max(w, h);
  // A 1000 × 800 image at scale 6 would need 6000 cells across, so the scale drops to 4.096 and
  // the plane to 4096 × 3277.
  if (std::isfinite(m) && s * m > 4096.0f) s = 4096.0f / m;
  return {{cells(w * s), cells(h * s)}, s};
}

bool LiveStroke::stamp(std::span<const gui::Pos2> points) {
  if (stamped >= points.size()) return false;
  const double r = static_cast<double>(radius) * scale;
  const double r0 = static_cast<double>(hard_radius) * scale;
  std::vector<geom::Point> dabs;
  for (std::size_t i = stamped; i < points.size(); ++i) {
    geom::Point p{(static_cast<double>(points[i].x) - origin.x) * scale,
                  (static_cast<double>(points[i].y) - origin.y) * scale};
    // last_dab moves only when push_dabs returns true, and it outlives the call so that later
    // points go on from it.
    if (pipeline::masks::push_dabs(dabs, last_dab, p, r)) last_dab = p;
  }
  stamped = points.size();
  for (const geom::Point& c : dabs) {
    if (!std::isfinite(c.x) || !std::isfinite(c.y)) continue;
    CellRect box{clamp_cell(std::floor(c.x - r), plane_width), clamp_cell(std::floor(c.y - r), plane_height),
                 clamp_cell(std::ceil(c.x + r), plane_width), clamp_cell(std::ceil(c.y + r), plane_height)};
    if (box.x0 >= box.x1 || box.y0 >= box.y1) continue;
    const double r2 = r * r;
    for (std::uint32_t j = box.y0; j < box.y1; ++j) {
      const double dy = j + 0.5 - c.y;
      float* row = plane.data() + std::size_t{j} * plane_width;
      for (std::uint32_t i = box.x0; i < box.x1; ++i) {
        const double dx = i + 0.5 - c.x;
        const double d2 = dx * dx + dy * dy;
        if (d2 > r2) continue;
        const double d = std::sqrt(d2);
        double s = flow;
        // Past the hard radius the flow fades by a smoothstep: with radii 3 and 4, d = 3.5 gives t
        // = 0.5 and half the flow. Here r0 < d ≤ r, so the divisor is above zero.
        if (d > r0) {
          const double t = std::clamp((d - r0) / (r - r0), 0.0, 1.0);
          s = flow * (1.0 - t * t * (3.0 - 2.0 * t));
        }
        float& cov = row[i];
        // A dab covers a share of what is still uncovered: flow 0.5 gives 0.5, then 0.75, until
        // density stops it.
        cov = std::min(static_cast<float>(cov + s * (1.0 - cov)), density);
      }
    }
    if (!dirty)
      dirty = box;
    else
      dirty = CellRect{std::min(dirty->x0, box.x0), std::min(dirty->y0, box.y0), std::max(dirty->x1, box.x1),
                       std::max(dirty->y1, box.y1)};
  }
  return true;
}

gui::ColorImage LiveStroke::region(CellRect r) const {
  const std::size_t w = r.x1 > r.x0 ? r.x1 - r.x0 : 0, h = r.y1 > r.y0 ? r.y1 - r.y0 : 0;
  gui::ColorImage out(w, h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t cx = r.x0 + x, cy = r.y0 + y;
      const float cov = cx < plane_width && cy < plane_height ? plane[cy * plane_width + cx] : 0.0f;
      const double a = std::clamp(std::round(static_cast<double>(cov) * opacity * 255.0), 0.0, 255.0);
      const unsigned alpha = static_cast<unsigned>(a);
      if (alpha == 0) continue;
      auto mul = [&](std::uint8_t c) {
        // Integer division by 255 with rounding: 200 at alpha 128 gives 100.
        const unsigned v = unsigned{c} * alpha + 128;
        return static_cast<std::uint8_t>((v + (v >> 8)) >> 8);
      };
      out.at(x, y) = alpha == 255
                         ? gui::Color32::from_rgba_premultiplied(overlay_color[0], overlay_color[1], overlay_color[2], 255)
                         : gui::Color32::from_rgba_premultiplied(mul(overlay_color[0]), mul(overlay_color[1]),
                                                                 mul(overlay_color[2]), static_cast<std::uint8_t>(alpha));
    }
  }
  return out;
}

void paint(std::optional<LiveStroke>& slot, gui::Context& ctx, const gui::Painter& painter, gui::Rect image,
           const Brush& brush, std::span<const gui::Pos2> points) {
  auto [size, scale] = plane_size(image, brush.scale);
  // The scale compared is the one plane_size returned, after any cut. A restart resets the stamped
  // count, so every point is stamped again into an empty plane.
  const bool same = slot && slot->origin == image.min && slot->far_corner == image.max && slot->scale == scale &&
                    slot->radius == brush.radius && slot->hard_radius == brush.hard_radius &&
                    slot->flow == brush.flow && slot->density == brush.density && slot->opacity == brush.opacity &&
                    slot->overlay_color == brush.color && points.size() >= slot->stamped;
  if (!same) {
    slot.emplace();
    LiveStroke& s = *slot;
    s.origin = image.min;
    s.far_corner = image.max;
    s.scale = scale;
    s.radius = brush.radius;
    s.hard_radius = brush.hard_radius;
    s.flow = brush.flow;
    s.density = brush.density;
    s.opacity = brush.opacity;
    s.overlay_color = brush.color;
    s.plane_width = size[0];
    s.plane_height = size[1];
    s.plane.assign(std::size_t{size[0]} * size[1], 0.0f);
  }
  LiveStroke& s = *slot;
  s.stamp(points);
  // Sized from the cells, not the image: plane_size rounds up, and stretching to the image would
  // shift the dabs.
  const gui::Rect overlay = gui::Rect::from_min_size(
      s.origin, gui::vec2(static_cast<float>(s.plane_width) / s.scale, static_cast<float>(s.plane_height) / s.scale));
  if (!s.texture) {
    s.texture = ctx.load_texture("brush-live-stroke", s.region({0, 0, s.plane_width, s.plane_height}),
                                 gui::TextureOptions::linear());
  } else if (s.dirty) {
    s.texture->set_partial({s.dirty->x0, s.dirty->y0}, s.region(*s.dirty), gui::TextureOptions::linear());
  }
  // Cleared after the first full upload too, which already holds these dabs.
  s.dirty.reset();
  painter.image(s.texture->id(), overlay, gui::Rect{gui::pos2(0, 0), gui::pos2(1, 1)}, gui::colors::WHITE);
}

}  // namespace ui::brush_live
