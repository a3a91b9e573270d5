/*
 * Works out where the photo stands in the view and turns wheel, drag and click into a new zoom and
 * pan. A pan is the point of the image, as a fraction of its width and height, that lies at the
 * centre of the view. fit_rect goes from zoom and pan to a screen rectangle; wheel_navigation and
 * drag_pan go from such a rectangle back to a pan, and share bounded_pan with it so that both
 * directions obey the same limits. CanvasMap links the rectangle to the photo's normalised
 * coordinates. The functions keep no state between calls.
 */
#include "ui/panels/detail/canvas.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

namespace ui::panels::detail {
namespace {

// Keeps the image's edges from coming inside the view. A view of 400 on an image of 1000 gives
// half = 0.2, so c stays within 0.2 to 0.8. An image no larger than the view is centred.
float bound_axis(float c, float view, float extent) {
  if (!std::isfinite(c)) c = 0.5f;
  const float v = std::max(view, 0.0f);
  if (extent > v) {
    const float half = v / extent * 0.5f;
    return std::clamp(c, half, 1.0f - half);
  }
  return 0.5f;
}

}  // namespace

Pan bounded_pan(gui::Rect view, float w, float h, float cx, float cy) {
  return {bound_axis(cx, view.width(), w), bound_axis(cy, view.height(), h)};
}

gui::Vec2 fit_size(gui::Rect view, float a) {
  const float vw = view.width(), vh = view.height();
  // a is width over height. For a 900 by 600 view and a = 1, this gives 600 by 600 and fill_size
  // 900 by 900.
  if (vw / vh > a) return {a * vh, vh};
  return {vw, vw / a};
}

gui::Vec2 fill_size(gui::Rect view, float a) {
  const float vw = view.width(), vh = view.height();
  if (vw / vh > a) return {vw, vw / a};
  return {a * vh, vh};
}

gui::Rect fit_rect(gui::Rect view, const state::Zoom& zoom, float out_w, float a, float ppp, Pan pan) {
  gui::Vec2 size = fit_size(view, a);
  if (std::holds_alternative<state::Zoom::Fill>(zoom.v)) {
    size = fill_size(view, a);
  } else if (const auto* p = std::get_if<state::Zoom::Percent>(&zoom.v);
             p && std::isfinite(p->value) && p->value > 0) {
    // At 100 percent one output pixel covers one physical pixel: 50 percent of 4000 pixels at ppp
    // 2 is 1000 points. A percent that is not finite and positive keeps the fitted size.
    const float w = p->value * out_w / 100.0f / ppp;
    size = {w, w / a};
  }
  const auto [px, py] = bounded_pan(view, size.x, size.y, pan.first, pan.second);
  const gui::Pos2 c = view.center();
  const gui::Pos2 min(c.x - size.x * px, c.y - size.y * py);
  return gui::Rect(min, min + size);
}

float shown_percent_of(gui::Rect view, const state::Zoom& zoom, float out_w, float a, float ppp, Pan pan) {
  return fit_rect(view, zoom, out_w, a, ppp, pan).width() * ppp * 100.0f / std::max(out_w, 1.0f);
}

bool overflows(gui::Rect image, gui::Rect view) {
  return image.width() > view.width() + 1 || image.height() > view.height() + 1;
}

CanvasMap CanvasMap::make(const pipeline::geometry::Frame& frame, gui::Rect rect) {
  const auto side = [](float v) {
    // Sizes are taken in eighths of a point, so 100.3 becomes 802 and keeps most of its fraction.
    // The factor must equal m.scale below, which to_screen and to_norm use.
    const double r = std::round(8.0 * static_cast<double>(v));
    return r >= 1 && std::isfinite(r) ? r : 1.0;
  };
  CanvasMap m;
  m.rect = rect;
  m.out_to_norm = frame.out_to_norm(side(rect.width()), side(rect.height()));
  m.norm_to_out = m.out_to_norm.inverse().value_or(geom::Affine::identity());
  m.scale = 8;
  return m;
}

gui::Pos2 CanvasMap::to_screen(geom::Point n) const {
  const geom::Point o = norm_to_out.apply(n.x, n.y);
  const gui::Vec2 v(static_cast<float>(o.x) / scale, static_cast<float>(o.y) / scale);
  return rect.min + v;
}

geom::Point CanvasMap::to_norm(gui::Pos2 p) const {
  const gui::Vec2 d = (p - rect.min) * scale;
  return out_to_norm.apply(static_cast<double>(d.x), static_cast<double>(d.y));
}

std::optional<Navigation> wheel_navigation(gui::Rect view, gui::Rect image, float out_w, float ppp,
                                           const state::Zoom& zoom, const WheelInput& in) {
  if (!std::isfinite(in.z) || !(in.z > 0) || !in.t.is_finite() || !in.q) return std::nullopt;
  if (in.z == 1 && in.t == gui::Vec2{}) return std::nullopt;
  const gui::Pos2 q = *in.q;
  if (!view.contains(q)) return std::nullopt;
  const float A = image.width(), B = image.height();
  const float a = A / std::max(B, 1.0f);
  const gui::Vec2 fit = fit_size(view, a);
  const float W = std::max(out_w, 1.0f);
  state::Zoom next = zoom;
  gui::Vec2 size(A, B);
  if (in.z != 1) {
    const float F = fit.x * ppp * 100.0f / W;
    const float C = A * ppp * 100.0f / W;
    // The inner min keeps the lower bound from passing 800, as clamp requires. With F = 20 and C =
    // 100, z = 2 gives 200, while z = 0.1 is raised to 20 and becomes Fit.
    const float P = std::clamp(in.z * C, std::min(F, 800.0f), 800.0f);
    if (F < P) {
      next = state::Zoom::percent(P);
      const float w = P * W / 100.0f / ppp;
      size = {w, w / a};
    } else {
      next = state::Zoom::fit();
      size = fit;
    }
  }
  const gui::Vec2 u((q.x - image.min.x) / A, (q.y - image.min.y) / B);
  // Keeps the image point under the pointer in place. Centre 500, pointer 700, u.x 0.5 and width
  // 2000 give 0.4: the image starts at -300 and its middle is still at 700.
  const gui::Vec2 shift = view.center() - q - in.t;
  const float nx = u.x + shift.x / std::max(size.x, 1.0f);
  const float ny = u.y + shift.y / std::max(size.y, 1.0f);
  return Navigation{next, bounded_pan(view, size.x, size.y, nx, ny)};
}

Pan drag_pan(gui::Rect view, gui::Rect image, float dx, float dy) {
  const float A = image.width(), B = image.height();
  // The drag is subtracted: moving the image right brings a point further left to the centre.
  const gui::Vec2 c = view.center() - image.min - gui::Vec2(dx, dy);
  return bounded_pan(view, A, B, c.x / std::max(A, 1.0f), c.y / std::max(B, 1.0f));
}

Navigation toggle_at(gui::Rect image, const state::Zoom& zoom, Pan pan, std::optional<gui::Pos2> q,
                     float click_zoom) {
  Navigation out{zoom, pan};
  if (q) {
    // An image without width or height gives a non-finite quotient, which becomes the middle. The
    // tighter limits follow when fit_rect places the new zoom.
    const auto axis = [](float v) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.5f; };
    out.pan = {axis((q->x - image.min.x) / image.width()), axis((q->y - image.min.y) / image.height())};
  }
  out.zoom = std::holds_alternative<state::Zoom::Fit>(zoom.v) ? state::Zoom::percent(click_zoom) : state::Zoom::fit();
  return out;
}

float click_zoom_percent(std::uint32_t stored) { return static_cast<float>(std::clamp<std::uint32_t>(stored, 1, 800)); }

}  // namespace ui::panels::detail
