/*
 * Turns a pointer drag into a new crop by working in pixels of the straightened frame and
 * converting back at the end. drag_crop first brings the starting crop inside the image, then
 * takes one of three routes: moving the whole rectangle, pulling free edges, or resizing at a
 * locked ratio. All three ask the same fits test whether a candidate is allowed, and use bisection
 * to stop at the border when the full drag is not. The angle is carried through unchanged.
 */
#include "geom/crop_drag.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace geom::crop_drag {

namespace {

// Indexed by the CropHandle code, so the order here must follow the enum.
constexpr std::array<std::string_view, 9> kNames = {"topLeft", "topRight", "bottomRight", "bottomLeft", "top",
                                                     "right",   "bottom",   "left",        "move"};

struct Edges {
  bool left = false;
  bool right = false;
  bool top = false;
  bool bottom = false;
};

Edges edges_of(CropHandle h) {
  switch (h) {
    case CropHandle::TopLeft:
      return {true, false, true, false};
    case CropHandle::TopRight:
      return {false, true, true, false};
    case CropHandle::BottomRight:
      return {false, true, false, true};
    case CropHandle::BottomLeft:
      return {true, false, false, true};
    case CropHandle::Top:
      return {false, false, true, false};
    case CropHandle::Right:
      return {false, true, false, false};
    case CropHandle::Bottom:
      return {false, false, false, true};
    case CropHandle::Left:
      return {true, false, false, false};
    case CropHandle::Move:
      break;
  }
  return {};
}

// Relies on the corners holding codes 0 to 3.
bool is_corner(CropHandle h) { return static_cast<int>(h) <= 3; }

// A rectangle in pixels of the straightened frame.
struct Px {
  double x0, y0, x1, y1;
};

Px lerp(const Px& a, const Px& b, double t) {
  return Px{a.x0 + t * (b.x0 - a.x0), a.y0 + t * (b.y0 - a.y0), a.x1 + t * (b.x1 - a.x1), a.y1 + t * (b.y1 - a.y1)};
}

}  // namespace

std::optional<CropHandle> handle_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<CropHandle>(i);
  }
  return std::nullopt;
}

// The remainder keeps a value cast from outside the enum within the table.
std::string_view handle_name(CropHandle h) { return kNames[static_cast<std::size_t>(h) % kNames.size()]; }

// fits(0) is assumed, not tested: when no midpoint fits, the result is 0, which the callers here
// use as "stay where you are". Any other result is a value that passed fits.
double bisect_range(const std::function<bool(double)>& fits) {
  if (fits(1.0)) return 1.0;
  double lo = 0.0;
  double hi = 1.0;
  for (int i = 0; i < 48; ++i) {
    const double mid = (lo + hi) * 0.5;
    if (fits(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

crop::CropGeometry drag_crop(const crop::CropGeometry& start, CropHandle handle, Point from, Point to, double W,
                             double H, std::optional<double> ratio) {
  const Rect& r0 = start.rect;
  const bool finite = std::isfinite(from.x) && std::isfinite(from.y) && std::isfinite(to.x) && std::isfinite(to.y) &&
                      std::isfinite(W) && std::isfinite(H) && std::isfinite(r0.x0) && std::isfinite(r0.y0) &&
                      std::isfinite(r0.x1) && std::isfinite(r0.y1) && std::isfinite(start.angle);
  // The negated comparisons also refuse empty and reversed rectangles.
  if (!finite || !(r0.x1 > r0.x0) || !(r0.y1 > r0.y0) || W <= 0.0 || H <= 0.0) return start;
  if (ratio && !(std::isfinite(*ratio) && *ratio > 0.0)) return start;

  crop::CropGeometry base = start.constrained(W, H);
  const double angle = base.angle;
  // constrained accepts edges up to 1e-6 outside, but fits below is strict at angle 0. Without
  // this clamp such a start would fail its own test.
  if (angle == 0.0) {
    base.rect.x0 = std::clamp(base.rect.x0, 0.0, 1.0);
    base.rect.y0 = std::clamp(base.rect.y0, 0.0, 1.0);
    base.rect.x1 = std::clamp(base.rect.x1, 0.0, 1.0);
    base.rect.y1 = std::clamp(base.rect.y1, 0.0, 1.0);
  }
  const Px q{base.rect.x0 * W, base.rect.y0 * H, base.rect.x1 * W, base.rect.y1 * H};
  // Pointer travel is normalised, so it is scaled to pixels here; two image sizes are enough to
  // cross the frame from any start.
  const double dx = std::clamp((to.x - from.x) * W, -2.0 * W, 2.0 * W);
  const double dy = std::clamp((to.y - from.y) * H, -2.0 * H, 2.0 * H);
  // Smallest side a resize aims for, in pixels: 60 on a 4000 × 3000 image, which is 0.015 of the
  // width and 0.02 of the height.
  const double p = std::min(W, H) * 0.02;

  auto fits = [&](const Px& r) {
    if (angle == 0.0) return r.x0 >= 0.0 && r.y0 >= 0.0 && r.x1 <= W && r.y1 <= H;
    return crop::CropGeometry{Rect{r.x0 / W, r.y0 / H, r.x1 / W, r.y1 / H}, angle}.is_within_image(W, H);
  };

  Px result = q;
  if (handle == CropHandle::Move) {
    auto moved = [](const Px& r, double tx, double ty) { return Px{r.x0 + tx, r.y0 + ty, r.x1 + tx, r.y1 + ty}; };
    // Each axis is searched on its own, horizontal first, so a move blocked on one axis can still
    // slide along the border on the other.
    const double th = bisect_range([&](double t) { return fits(moved(result, t * dx, 0.0)); });
    result = moved(result, th * dx, 0.0);
    const double tv = bisect_range([&](double t) { return fits(moved(result, 0.0, t * dy)); });
    result = moved(result, 0.0, tv * dy);
  } else if (!ratio) {
    const Edges e = edges_of(handle);
    // Moves the chosen edges by one axis of the drag, and goes only part of the way from cur to
    // target when the target does not fit.
    auto pass = [&](const Px& cur, double tx, double ty) {
      Px target = cur;
      // An edge stops p short of the opposite one, so dragging past it cannot turn the rectangle
      // inside out.
      if (e.left) target.x0 = std::min(cur.x0 + tx, cur.x1 - p);
      if (e.right) target.x1 = std::max(cur.x1 + tx, cur.x0 + p);
      if (e.top) target.y0 = std::min(cur.y0 + ty, cur.y1 - p);
      if (e.bottom) target.y1 = std::max(cur.y1 + ty, cur.y0 + p);
      if (fits(target)) return target;
      const double t = bisect_range([&](double f) { return fits(lerp(cur, target, f)); });
      return lerp(cur, target, t);
    };
    result = pass(result, dx, 0.0);
    result = pass(result, 0.0, dy);
  } else {
    const Edges e = edges_of(handle);
    const double S = std::clamp(*ratio, 0.05, 20.0);
    // Keeps both sides at least p: the height is width / S, so S = 2 needs a width of 2p, while S
    // = 0.5 needs only p.
    const double wmin = std::max(p, S * p);
    const bool corner = is_corner(handle);
    const bool vertical_edge = !corner && (e.left || e.right);
    // Anchor and moving edges with their directions.
    const double ax = e.left ? q.x1 : q.x0;
    const double mx = e.left ? q.x0 : q.x1;
    const double sx = e.left ? -1.0 : 1.0;
    const double ay = e.bottom ? q.y0 : q.y1;
    const double my = e.bottom ? q.y1 : q.y0;
    const double sy = e.bottom ? 1.0 : -1.0;
    const double cy = (q.y0 + q.y1) / 2.0;
    const double cx = (q.x0 + q.x1) / 2.0;

    // Builds the rectangle of width w and height w / S on the anchor. An edge handle leaves the
    // other axis free, and o shifts the rectangle along it from its old centre; corners ignore o.
    auto rect_for = [&](double w, double o) {
      double x0, x1, y0, y1;
      if (corner) {
        x0 = ax;
        x1 = ax + sx * w;
        y0 = ay;
        y1 = ay + sy * w / S;
      } else if (vertical_edge) {
        x0 = ax;
        x1 = ax + sx * w;
        y0 = cy + o - w / (2.0 * S);
        y1 = cy + o + w / (2.0 * S);
      } else {
        x0 = cx + o - w / 2.0;
        x1 = cx + o + w / 2.0;
        y0 = ay;
        y1 = ay + sy * w / S;
      }
      return Px{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
    };

    double wanted = 0.0;
    if (corner) {
      // Averages the widths asked for by the two axes. On 4000 × 3000, ratio 1.5 and a crop from
      // 0.1 to 0.9, a drag of (+200, -300) pixels asks for 3400 and 2100 · 1.5 = 3150, giving
      // 3275.
      wanted = ((my + dy - ay) * sy * S + (mx + dx - ax) * sx) / 2.0;
    } else if (vertical_edge) {
      wanted = (mx + dx - ax) * sx;
    } else {
      // The minimum is applied to the height here; hmin · S equals wmin, so this branch needs no
      // further clamp below.
      const double hmin = std::max(p / S, p);
      wanted = std::max((my + dy - ay) * sy, hmin) * S;
    }
    if (corner || vertical_edge) wanted = std::max(wanted, wmin);
    wanted = std::min(wanted, 2.0 * std::max(W, S * H));

    // Finds a place for width w: centred if possible, otherwise the smallest stepped shift that
    // fits, trying both directions at each distance. The 40 halvings then pull it back to the
    // border. A corner has a fixed anchor, so it has no second choice.
    auto search = [&](double w) -> std::optional<Px> {
      const Px centred = rect_for(w, 0.0);
      if (fits(centred)) return centred;
      if (corner) return std::nullopt;
      const double step = (vertical_edge ? H : W) / 128.0;
      for (int k = 1; k <= 128; ++k) {
        for (const double side : {1.0, -1.0}) {
          const double o = side * k * step;
          if (!fits(rect_for(w, o))) continue;
          double good = o;
          double bad = side * (k - 1) * step;
          for (int i = 0; i < 40; ++i) {
            const double mid = (good + bad) * 0.5;
            if (fits(rect_for(w, mid))) {
              good = mid;
            } else {
              bad = mid;
            }
          }
          return rect_for(w, good);
        }
      }
      return std::nullopt;
    };

    // If not even the smallest width fits, result stays at the starting rectangle q.
    if (search(wmin)) {
      const double w_try = std::max(wanted, wmin);
      if (auto found = search(w_try)) {
        result = *found;
      } else {
        double good = wmin;
        double bad = w_try;
        for (int i = 0; i < 48; ++i) {
          const double mid = (good + bad) * 0.5;
          if (search(mid)) {
            good = mid;
          } else {
            bad = mid;
          }
        }
        // good starts at wmin, which has passed, and changes only to widths that pass, so this
        // search has a value to dereference.
        result = *search(good);
      }
    }
  }

  const crop::CropGeometry out{Rect{result.x0 / W, result.y0 / H, result.x1 / W, result.y1 / H}, angle};
  if (!std::isfinite(out.rect.x0) || !std::isfinite(out.rect.y0) || !std::isfinite(out.rect.x1) ||
      !std::isfinite(out.rect.y1)) {
    return start;
  }
  return out;
}

}  // namespace geom::crop_drag
