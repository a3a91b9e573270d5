/*
 * Multiplies each pixel of a scene-linear image by a gain read from a camera's table, chosen by
 * where the pixel lies in the stored source and by its weighted brightness. apply checks the
 * table, composes the output-to-source transform and fills one RowInputs, which the parallel rows
 * share read-only. row maps each pixel through that transform or the warp, undoes the orientation
 * and asks gain_at for the gain. gain_at interpolates along the table and then between four grid
 * cells. Unusable input leaves pixels as they are.
 */
#include "pipeline/local_tone.hpp"

#include <algorithm>
#include <cmath>

#include "color/space.hpp"
#include "pipeline/internal/kernel.hpp"

namespace pipeline::local_tone {

namespace {

// Two neighbouring grid points and the weight of the second; all zeros means the first point
// alone.
struct Index {
  std::size_t lo = 0;
  std::size_t hi = 0;
  float f = 0.0f;
};

Index index_on(const Axis& a, double position) {
  if (a.last == 0 || a.inv == 0.0) return {};
  double p = (position - a.origin) * a.inv;
  // NaN must go before the clamp, whose comparisons are false for NaN and would let it through to
  // the index conversion.
  if (std::isnan(p)) p = 0.0;
  p = std::clamp(p, 0.0, static_cast<double>(a.last));
  const std::size_t lo = internal::index_of(p, a.last);
  // At the last point hi stays on lo, so the blend never reads past the axis.
  const std::size_t hi = std::min<std::size_t>(lo + 1, a.last);
  return {lo, hi, static_cast<float>(p - static_cast<double>(lo))};
}

// Carries a position of the oriented image into the stored image.
std::pair<double, double> unorient(geom::Orientation o, double u, double v) {
  // u and v are fractions of the image size, so a mirror is 1 − u. For example, Rotate90 takes
  // (0.25, 0.1) to (0.1, 0.75).
  switch (o) {
    case geom::Orientation::Normal:
      return {u, v};
    case geom::Orientation::FlipH:
      return {1.0 - u, v};
    case geom::Orientation::Rotate180:
      return {1.0 - u, 1.0 - v};
    case geom::Orientation::FlipV:
      return {u, 1.0 - v};
    case geom::Orientation::Transpose:
      return {v, u};
    case geom::Orientation::Rotate90:
      return {v, 1.0 - u};
    case geom::Orientation::Transverse:
      return {1.0 - v, 1.0 - u};
    case geom::Orientation::Rotate270:
      return {1.0 - v, u};
  }
  return {u, v};
}

// std::min with a NaN depends on the argument order; here the result is NaN only when both
// operands are.
float min_skip_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}
float max_skip_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

}  // namespace

// An axis with 11 points at spacing 0.1 gets last 10 and inv 10. An inv of 0 makes index_on stay
// on the first point, and the test for points >= 1 keeps the unsigned subtraction from wrapping.
Grid Grid::of(const raw::gaintable::GainTableMap& m) {
  auto axis = [](std::uint32_t points, double origin, double spacing) {
    Axis a;
    a.last = points >= 1 ? points - 1 : 0;
    a.origin = origin;
    a.inv = (std::isfinite(spacing) && spacing > 0.0 && points > 1) ? 1.0 / spacing : 0.0;
    return a;
  };
  return {axis(m.points_v, m.origin_v, m.spacing_v), axis(m.points_h, m.origin_h, m.spacing_h)};
}

color::Mat3F prophoto_matrix() {
  const color::Mat3 to_xyz = color::RgbSpace::REC2020.to_xyz();
  const color::Mat3 adapt = color::bradford({0.3127, 0.329}, {0.3457, 0.3585});
  const color::RgbSpace prophoto{"ProPhoto RGB", {0.734699, 0.265301}, {0.159597, 0.840403}, {0.036598, 0.000105},
                                 {0.3457, 0.3585}};
  // The rightmost factor acts first: Rec.2020 to XYZ, then the white adaptation, then XYZ to
  // ProPhoto.
  return prophoto.from_xyz().mul(adapt).mul(to_xyz).to_f32();
}

float gain_at(const RowInputs& in, double u, double v, const Rgb& c) {
  const auto& map = in.tone->map;
  const auto [gh, gv] = in.tone->placement.active(u, v);
  const Index iv = index_on(in.grid.v, gv);
  const Index ih = index_on(in.grid.h, gh);
  const auto& P = in.prophoto;
  const float r = (P[0][0] * c[0] + P[0][1] * c[1]) + P[0][2] * c[2];
  const float g = (P[1][0] * c[0] + P[1][1] * c[1]) + P[1][2] * c[2];
  const float b = (P[2][0] * c[0] + P[2][1] * c[1]) + P[2][2] * c[2];
  const float mn = min_skip_nan(min_skip_nan(r, g), b);
  const float mx = max_skip_nan(max_skip_nan(r, g), b);
  const auto& w = map.input_weights;
  float t = w[4] * mx + (w[3] * mn + (w[2] * b + (w[1] * g + w[0] * r)));
  // A NaN channel makes the weighted sum NaN even at weight 0, although the minimum and maximum
  // skip it; such a pixel reads the first table point. Clamping before the power also keeps its
  // base from being negative.
  t = std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
  if (map.gamma != 1.0f) t = std::pow(t, map.gamma);
  const std::size_t n = std::max<std::uint32_t>(map.points_n, 1);
  const float N = static_cast<float>(n);
  // The scale is N, not N − 1. With four points t = 0.125 gives q = 0.5, halfway between the first
  // two, and from t = 0.75 on the last point is read.
  const float q = std::min(t * N, N - 1.0f);
  const std::size_t k = internal::index_of(q, n - 1);
  const std::size_t k1 = std::min(k + 1, n - 1);
  const float ft = q - static_cast<float>(k);
  auto cell = [&](std::size_t row, std::size_t col) {
    // The table points of one cell lie together, and cells follow row by row. Entries beyond the
    // list count as a gain of 1.
    const std::size_t base = (row * map.points_h + col) * map.points_n;
    const float e = base + k < map.gains.size() ? map.gains[base + k] : 1.0f;
    const float e1 = base + k1 < map.gains.size() ? map.gains[base + k1] : 1.0f;
    return e + (e1 - e) * ft;
  };
  // Blends along the horizontal axis in both rows, then between the rows: gains 1, 2 over 3, 4
  // give 1.5 and 3.5 at the centre, hence 2.5.
  const float top = cell(iv.lo, ih.lo) + (cell(iv.lo, ih.hi) - cell(iv.lo, ih.lo)) * ih.f;
  const float bottom = cell(iv.hi, ih.lo) + (cell(iv.hi, ih.hi) - cell(iv.hi, ih.lo)) * ih.f;
  return top + (bottom - top) * iv.f;
}

void row(std::uint64_t y, std::span<Rgb> pixels, const RowInputs& in) {
  const double ow = std::max(in.ow, 1e-9), oh = std::max(in.oh, 1e-9);
  const optics::Warp* warp = in.frame && in.frame->warp ? &*in.frame->warp : nullptr;
  for (std::uint64_t x = 0; x < pixels.size(); ++x) {
    geom::Point s;
    if (warp) {
      const auto hit = warp->frame(in.affine, x, y);
      // A pixel for which the warp gives no source position keeps its value.
      if (!hit) continue;
      s = hit->second;
    } else {
      // The half offset takes the pixel's centre; the sum is then in source pixels until it is
      // divided by ow and oh.
      s = in.affine.apply(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
    }
    const auto [u, v] = unorient(in.orient, s.x / ow, s.y / oh);
    Rgb& c = pixels[x];
    float g = gain_at(in, u, v, c);
    // An infinite or NaN gain becomes 1 and a negative one 0. One gain scales all three channels,
    // so their ratios hold.
    g = std::isfinite(g) ? std::max(g, 0.0f) : 1.0f;
    c = {c[0] * g, c[1] * g, c[2] * g};
  }
}

}  // namespace pipeline::local_tone

#include "pipeline/source.hpp"

namespace pipeline::local_tone {

void apply(raster::Image<Rgb>& image, const SourceInfo& info, const develop::settings::DevelopSettings& settings,
           const geometry::Frame& frame) {
  if (!info.local_tone || !info.local_tone_usable || !info.raw || !settings.profile.camera_local_tone) return;
  const auto& map = info.local_tone->map;
  // The three dimensions must multiply, without overflow, to exactly the number of gains (2 × 2 ×
  // 3 needs 12); otherwise the image stays untouched.
  std::uint64_t cells = 0, total = 0;
  if (map.points_n == 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(map.points_v), map.points_h, &cells) ||
      cells == 0 || __builtin_mul_overflow(cells, static_cast<std::uint64_t>(map.points_n), &total) ||
      total != map.gains.size()) {
    return;
  }
  const double out_w = static_cast<double>(image.width), out_h = static_cast<double>(image.height);
  // A flip sends x to out_w − x: at width 100 the centre 0.5 becomes 99.5.
  geom::Affine flip{{frame.flip_h ? -1.0 : 1.0, 0.0, 0.0, frame.flip_v ? -1.0 : 1.0, frame.flip_h ? out_w : 0.0,
                     frame.flip_v ? out_h : 0.0}};
  const geom::Affine crop = frame.crop.output_to_source(frame.ow, frame.oh, out_w, out_h);
  const auto& a = crop.c;
  const auto& b = flip.c;
  RowInputs in;
  in.frame = &frame;
  // The product crop · flip, so the flip acts first, in output pixels, and the crop then carries
  // the result into the source. Swapping the factors would mirror about the wrong axis for an
  // off-centre crop.
  in.affine = geom::Affine{{a[0] * b[0] + a[2] * b[1], a[1] * b[0] + a[3] * b[1], a[0] * b[2] + a[2] * b[3],
                            a[1] * b[2] + a[3] * b[3], a[0] * b[4] + a[2] * b[5] + a[4],
                            a[1] * b[4] + a[3] * b[5] + a[5]}};
  in.orient = frame.orient;
  in.ow = std::max(frame.ow, 1e-9);
  in.oh = std::max(frame.oh, 1e-9);
  in.tone = info.local_tone.get();
  in.prophoto = prophoto_matrix();
  in.grid = Grid::of(map);
  // `in` holds plain pointers to the frame and the table, so both must live until the rows are
  // done. Each call writes its own row alone.
  raster::par_rows(image.pixels, image.width, [&](std::uint64_t y, std::span<Rgb> px) { row(y, px, in); });
}

}  // namespace pipeline::local_tone
