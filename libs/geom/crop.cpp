/*
 * Tests, fits and moves crops held as normalised rectangles plus an angle, doing the trigonometry
 * in pixels so that non-square images turn correctly. is_within_image is the test the other
 * operations rely on: constrained and with_angle keep a candidate rectangle only when it passes.
 * crop_fit_angle is their common fallback and builds a centred result directly, without running
 * that test. Nothing is stored between calls, so the caller passes the same W and H throughout.
 */
#include "geom/crop.hpp"

#include <cmath>

namespace geom::crop {

namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Two NaNs still give NaN, which crop_fit_angle turns into a scale of 1.
double min_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

bool finite_rect(const Rect& r) {
  return std::isfinite(r.x0) && std::isfinite(r.y0) && std::isfinite(r.x1) && std::isfinite(r.y1);
}

bool usable_size(double W, double H) { return std::isfinite(W) && std::isfinite(H) && W > 0.0 && H > 0.0; }

// A centred rectangle with pixel half sizes (hw, hh), normalised.
Rect centred(double W, double H, double hw, double hh) {
  return Rect{(W / 2.0 - hw) / W, (H / 2.0 - hh) / H, (W / 2.0 + hw) / W, (H / 2.0 + hh) / H};
}

}  // namespace

bool CropGeometry::is_within_image(double W, double H) const {
  const double t = angle * kDegToRad;
  const double c = std::cos(t);
  const double s = std::sin(t);
  const double cx = W / 2.0;
  const double cy = H / 2.0;
  const double xs[4] = {rect.x0, rect.x1, rect.x1, rect.x0};
  const double ys[4] = {rect.y0, rect.y0, rect.y1, rect.y1};
  for (int i = 0; i < 4; ++i) {
    const double dx = xs[i] * W - cx;
    const double dy = ys[i] * H - cy;
    const double sx = c * dx + s * dy + cx;
    const double sy = -s * dx + c * dy + cy;
    // Written as a negated conjunction because comparisons with NaN are false; testing for
    // "outside" instead would let a NaN corner pass.
    if (!(sx >= -1e-6 * W && sx <= 1.000001 * W && sy >= -1e-6 * H && sy <= 1.000001 * H)) return false;
  }
  return true;
}

Affine CropGeometry::output_to_source(double W, double H, double out_w, double out_h) const {
  const double t = angle * kDegToRad;
  const double c = std::cos(t);
  const double s = std::sin(t);
  const double ox = rect.x0 * W;
  const double oy = rect.y0 * H;
  const double sx = (rect.x1 - rect.x0) * W / out_w;
  const double sy = (rect.y1 - rect.y0) * H / out_h;
  const double cx = W / 2.0;
  const double cy = H / 2.0;
  // The linear part turns the per-axis scales sx and sy; the last two entries are where the crop's
  // top-left corner (ox, oy) lands after turning about the centre, so output (0, 0) maps there.
  return Affine{{sx * c, -sx * s, sy * s, sy * c, c * (ox - cx) + s * (oy - cy) + cx,
                 -s * (ox - cx) + c * (oy - cy) + cy}};
}

CropGeometry crop_fit_angle(double W, double H, double angle, std::optional<double> ratio) {
  if (!std::isfinite(angle)) angle = 0.0;
  if (!usable_size(W, H)) return CropGeometry{Rect{0.0, 0.0, 1.0, 1.0}, angle};
  const double f = ratio ? *ratio : W / H;
  double hw = W / 2.0;
  double hh = H / 2.0;
  if (f > 0.0 && std::isfinite(f)) {
    // The larger upright rectangle of ratio f touches two opposite sides. For 4000 × 3000 and f =
    // 1 the height limits, so hw = hh = 1500. An unusable ratio keeps the image's own half sizes.
    if (W / H > f) {
      hw = H * f / 2.0;
    } else {
      hh = W / f / 2.0;
    }
  }
  const double t = angle * kDegToRad;
  const double s = std::sin(std::abs(t));
  const double c = std::cos(t);
  // Up to a quarter turn, the turned rectangle reaches c·hw + s·hh sideways and c·hh + s·hw
  // vertically from the centre. With hw = hh = 1500 at 10 degrees both are about 1738, so the
  // height gives k ≈ 0.863.
  const double kx = (W / 2.0) / (c * hw + s * hh);
  const double ky = (H / 2.0) / (c * hh + s * hw);
  double k = min_ignoring_nan(kx, ky);
  k = std::isnan(k) ? 1.0 : std::min(k, 1.0);
  return CropGeometry{centred(W, H, k * hw, k * hh), angle};
}

CropGeometry CropGeometry::constrained(double W, double H) const {
  if (!finite_rect(rect) || !std::isfinite(angle) || !usable_size(W, H)) {
    return crop_fit_angle(W, H, angle, std::nullopt);
  }
  if (is_within_image(W, H)) return *this;
  const double mx = (rect.x0 + rect.x1) / 2.0 * W;
  const double my = (rect.y0 + rect.y1) / 2.0 * H;
  const double tx = (rect.x1 - rect.x0) * W / 2.0;
  const double ty = (rect.y1 - rect.y0) * H / 2.0;
  const double cx = W / 2.0;
  const double cy = H / 2.0;
  for (int i = 1; i <= 32; ++i) {
    // The last step, f = 1, is exactly centred, so scaling starts only after every slide has
    // failed. Size is kept while sliding.
    const double f = i / 32.0;
    const double px = mx + f * (cx - mx);
    const double py = my + f * (cy - my);
    const CropGeometry moved{Rect{(px - tx) / W, (py - ty) / H, (px + tx) / W, (py + ty) / H}, angle};
    if (moved.is_within_image(W, H)) return moved;
  }
  const double t = angle * kDegToRad;
  const double c = std::cos(t);
  const double s = std::sin(std::abs(t));
  const double k1 = (W / 2.0) / (c * tx + s * ty);
  const double k2 = (H / 2.0) / (c * ty + s * tx);
  // A NaN k1 passes through std::min into the rectangle, where the finite_rect check below catches
  // it.
  const double k = std::isnan(k2) ? k1 : std::min(k1, k2);
  const CropGeometry scaled{centred(W, H, k * tx, k * ty), angle};
  if (!finite_rect(scaled.rect)) return crop_fit_angle(W, H, angle, std::nullopt);
  return scaled;
}

CropGeometry CropGeometry::with_angle(double new_angle, double W, double H) const {
  if (!std::isfinite(new_angle)) return *this;
  double m = (W * rect.x1 - W * rect.x0) / (H * rect.y1 - H * rect.y0);
  if (!std::isfinite(m) || !(m > 0.0)) m = W / H;
  const CropGeometry old_fit = crop_fit_angle(W, H, angle, m);
  // A crop equal to the fit at its old angle is refitted rather than kept, so it grows back when
  // the angle returns to 0. The negated comparisons count NaN edges as different.
  const bool differs = !(std::abs(rect.x0 - old_fit.rect.x0) < 1e-9) || !(std::abs(rect.y0 - old_fit.rect.y0) < 1e-9) ||
                       !(std::abs(rect.x1 - old_fit.rect.x1) < 1e-9) || !(std::abs(rect.y1 - old_fit.rect.y1) < 1e-9);
  if (differs && finite_rect(rect)) {
    const CropGeometry kept{rect, new_angle};
    if (kept.is_within_image(W, H)) return kept;
  }
  return crop_fit_angle(W, H, new_angle, m);
}

}  // namespace geom::crop
