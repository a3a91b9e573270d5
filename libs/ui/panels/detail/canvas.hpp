// Where the loupe's photo lies on screen: the image rectangle for a zoom
// (fit, fill or a percentage of output pixels per screen pixel) and a pan,
// the pan clamp, the mapping between screen points and the photo's
// normalised coordinates, and the arithmetic of wheel, pinch, click and
// drag navigation. Pure functions; the loupe calls them every frame.
//
//   const gui::Rect image = fit_rect(view, state.zoom, W, aspect, ppp, state.pan);
//   const CanvasMap map = CanvasMap::make(frame, image);
//   const geom::Point n = map.to_norm(pointer);
#pragma once

#include <optional>
#include <utility>

#include "geom/geom.hpp"
#include "gui/types.hpp"
#include "pipeline/geometry.hpp"
#include "ui/state/enums.hpp"

namespace ui::panels::detail {

using Pan = std::pair<float, float>;

// bounded_pan: per axis, a non-finite coordinate becomes 0.5; an image
// larger than the view keeps the view inside it, one that fits is centred.
Pan bounded_pan(gui::Rect view, float w, float h, float cx, float cy);

// fit_size: the largest size of aspect `a` inside the view.
gui::Vec2 fit_size(gui::Rect view, float a);
// fill_size: the smallest size of aspect `a` covering the view.
gui::Vec2 fill_size(gui::Rect view, float a);

// fit_rect: the image rect of an output `out_w` pixels wide with aspect
// `a` in the view at the zoom and pan (the pan's point at the view centre).
gui::Rect fit_rect(gui::Rect view, const state::Zoom& zoom, float out_w, float a, float ppp, Pan pan);

// shown_percent_of: the percent of output pixels per screen pixel at which
// the zoom `zoom` (Fit, Fill) shows a photo `out_w` pixels wide of aspect
// `a` in the view: what Zoom In and Zoom Out step on from.
float shown_percent_of(gui::Rect view, const state::Zoom& zoom, float out_w, float a, float ppp, Pan pan);

// overflows: the image is larger than the view by more than a point.
bool overflows(gui::Rect image, gui::Rect view);

// CanvasMap: screen points ↔ normalised image coordinates of a photo
// drawn in `rect`, through a virtual output raster 8 times the rect.
struct CanvasMap {
  gui::Rect rect;
  geom::Affine out_to_norm;
  geom::Affine norm_to_out;
  float scale = 8;

  static CanvasMap make(const pipeline::geometry::Frame& frame, gui::Rect rect);
  gui::Pos2 to_screen(geom::Point n) const;
  geom::Point to_norm(gui::Pos2 p) const;
};

// Navigation: a new zoom and pan.
struct Navigation {
  state::Zoom zoom;
  Pan pan;
  bool operator==(const Navigation&) const = default;
};

// WheelInput: one frame's zoom factor z, translation t (points) and
// pointer position q.
struct WheelInput {
  float z = 1;
  gui::Vec2 t;
  std::optional<gui::Pos2> q;
};

// wheel_navigation: the zoom and pan after a wheel, pinch or trackpad
// frame over `view` showing `image` (output width `out_w`); none when the
// input does nothing there. The point under q stays under it.
std::optional<Navigation> wheel_navigation(gui::Rect view, gui::Rect image, float out_w, float ppp,
                                           const state::Zoom& zoom, const WheelInput& in);

// drag_pan: the pan after dragging the image by (dx, dy) points.
Pan drag_pan(gui::Rect view, gui::Rect image, float dx, float dy);

// toggle_at: a click's zoom toggle: the clicked point (when known) becomes
// the pan, and fit becomes `click_zoom` percent, anything else fit.
Navigation toggle_at(gui::Rect image, const state::Zoom& zoom, Pan pan, std::optional<gui::Pos2> q,
                     float click_zoom);

// click_zoom_percent: the stored click zoom as the loupe uses it (1 … 800).
float click_zoom_percent(std::uint32_t stored);

}  // namespace ui::panels::detail
