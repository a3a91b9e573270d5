// Purple and green fringe removal, and the square minimum/maximum filter.
#include <algorithm>
#include <cmath>

#include "color/perceptual.hpp"
#include "pipeline/internal/kernel.hpp"
#include "pipeline/optics.hpp"

namespace pipeline::optics {

namespace {

using internal::clamp01;
using internal::pos;
using internal::smooth;
using raster::Image;
using raster::Rgb;

// extreme of two values skipping NaN (NaN only when both are).
float pick(float a, float b, bool maximum) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return maximum ? std::max(a, b) : std::min(a, b);
}

// A hue range in degrees, kept as its centre and half width, with the weight that applies inside
// it.
struct Window {
  float mid;
  float half;
  float strength;
};

Window window_of(double lo_pct, double hi_pct, double base, float strength) {
  // The percentages run along a 120° span that starts at base: with base 240, 25 and 75 give 270°
  // to 330°, so mid is 300 and half is 30. Limits given in reverse are swapped, which keeps half
  // from going negative.
  double a = base + 120.0 * lo_pct / 100.0;
  double b = base + 120.0 * hi_pct / 100.0;
  if (b < a) std::swap(a, b);
  return {static_cast<float>((a + b) / 2.0), static_cast<float>((b - a) / 2.0), strength};
}

float window_weight(const Window& w, float hue) {
  float d = std::fmod(std::abs(hue - w.mid), 360.0f);
  // The distance is measured the short way round the circle: hue 10 against a centre of 350 gives
  // 340, which becomes 20.
  if (d > 180.0f) d = 360.0f - d;
  // t is 0 up to the window's edge and reaches 1 eight degrees outside it; with half = 30, a
  // distance of 34 gives 0.5.
  const float t = clamp01((d - w.half) / 8.0f);
  return (1.0f - smooth(t)) * w.strength;
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

}  // namespace

// The extreme over a square equals the extreme of its row extremes, so a horizontal pass followed
// by a vertical one does the work of the full square with far fewer reads. The window is cut off
// at the image edges, and radius 0 acts as 1.
Image<float> min_filter(const Image<float>& plane, std::uint32_t radius, bool maximum) {
  const std::uint64_t W = plane.width;
  const std::uint64_t H = plane.height;
  const std::uint64_t r = std::max<std::uint32_t>(radius, 1);
  auto pass1 = Image<float>::uninitialized(W, H);
  raster::par_rows(pass1.pixels, W, [&](std::uint64_t y, std::span<float> out) {
    const std::span<const float> in = plane.row(y);
    for (std::uint64_t x = 0; x < W; ++x) {
      // The comparison comes before the subtraction because these are unsigned and x − r would
      // wrap round near the left edge.
      const std::uint64_t a = x > r ? x - r : 0;
      const std::uint64_t b = std::min(x + r, W - 1);
      float v = in[a];
      for (std::uint64_t i = a + 1; i <= b; ++i) v = pick(v, in[i], maximum);
      out[x] = v;
    }
  });
  auto out = Image<float>::uninitialized(W, H);
  raster::par_rows(out.pixels, W, [&](std::uint64_t y, std::span<float> row) {
    const std::uint64_t a = y > r ? y - r : 0;
    const std::uint64_t b = std::min(y + r, H - 1);
    // The first row of the window is the starting value and the others are folded in row by row.
    // This reads pass1 above and below y, so the first pass must have finished completely.
    std::copy(pass1.pixels.begin() + static_cast<std::ptrdiff_t>(a * W),
              pass1.pixels.begin() + static_cast<std::ptrdiff_t>((a + 1) * W), row.begin());
    for (std::uint64_t j = a + 1; j <= b; ++j) {
      const std::span<const float> src = pass1.row(j);
      for (std::uint64_t x = 0; x < W; ++x) row[x] = pick(row[x], src[x], maximum);
    }
  });
  return out;
}

// Weakens the colour of pixels that lie near a strong lightness edge, have enough chroma and fall
// into the purple or green hue window. Each of the three conditions gives a factor, and their
// product decides how much chroma is removed.
void defringe(Image<Rgb>& image, const develop::settings::DevelopSettings& settings, double scale) {
  if (!settings.section_enabled("optics")) return;
  const auto& o = settings.optics;
  const double purple = finite_or_zero(o.defringe_purple_amount);
  const double green = finite_or_zero(o.defringe_green_amount);
  if (purple <= 0.0 && green <= 0.0) return;
  const std::uint64_t W = image.width;
  const std::uint64_t H = image.height;
  if (W == 0 || H == 0) return;

  // Stronger settings search further for an edge: at scale 1 an amount of 10 gives radius 4, and
  // from 20 upwards it stays at 7. A scale that is not finite ends up as radius 1.
  double rho = std::round(scale * (1.0 + 0.3 * std::min(std::max(purple, green), 20.0)));
  const double long_side = static_cast<double>(std::max<std::uint64_t>({W, H, 1}));
  rho = std::isfinite(rho) ? std::clamp(rho, 1.0, long_side) : 1.0;
  const auto radius = static_cast<std::uint32_t>(std::min(rho, 4294967295.0));

  const auto& m = color::perceptual::mats();
  // The OkLab copy is complete before any pixel is written, so edge detection sees only the
  // original colours although the image is changed in place.
  const Image<Rgb> lab = image.map([&](const Rgb& p) {
    const auto lms = internal::mul(m.to_lms, pos(p[0]), pos(p[1]), pos(p[2]));
    return internal::mul(m.to_lab, std::cbrt(lms[0]), std::cbrt(lms[1]), std::cbrt(lms[2]));
  });
  const Image<float> L = lab.map([](const Rgb& p) { return p[0]; });
  const Image<float> lo = min_filter(L, radius, false);
  const Image<float> hi = min_filter(L, radius, true);

  // Strength reaches its maximum of 1 at an amount of 8; an amount of 4 gives 0.5.
  const Window pw = window_of(o.defringe_purple_hue_lo, o.defringe_purple_hue_hi, 240.0,
                              static_cast<float>(std::min(0.125 * purple, 1.0)));
  const Window gw = window_of(o.defringe_green_hue_lo, o.defringe_green_hue_hi, 90.0,
                              static_cast<float>(std::min(0.125 * green, 1.0)));
  raster::par_rows(image.pixels, W, [&](std::uint64_t y, std::span<Rgb> row) {
    for (std::uint64_t x = 0; x < W; ++x) {
      const std::uint64_t i = y * W + x;
      // The lightness range within the square counts from 0.08 and has full effect from 0.25.
      const float e = smooth(clamp01((hi.pixels[i] - lo.pixels[i] - 0.08f) / 0.17f));
      // Written as a negated comparison so that NaN is skipped too, as in the two tests like it
      // below.
      if (!(e > 0.0f)) continue;
      const Rgb& c = lab.pixels[i];
      const float chroma = std::hypot(c[1], c[2]);
      // Near-grey pixels have no reliable hue, so the effect fades in between chroma 0.015 and
      // 0.05.
      const float q = smooth(clamp01((chroma - 0.015f) / 0.035f));
      if (!(q > 0.0f)) continue;
      float hue = std::atan2(c[2], c[1]) * 57.29577951308232f;
      if (hue < 0.0f) hue += 360.0f;
      // A tiny negative angle plus 360 can round to exactly 360 in float, which this brings back
      // to 0.
      if (hue >= 360.0f) hue -= 360.0f;
      // Taking the larger weight rather than the sum keeps overlapping windows from adding up.
      const float amount = e * std::max(window_weight(gw, hue), window_weight(pw, hue)) * q;
      if (!(amount > 0.0f)) continue;
      const float f = 1.0f - std::min(amount, 1.0f);
      // Scaling a and b by the same factor lowers chroma but leaves hue and L alone; an amount of
      // 0.25 keeps 75% of the chroma.
      const auto lp = internal::mul(m.from_lab, c[0], c[1] * f, c[2] * f);
      // Cubing undoes the cube roots taken on the way into OkLab.
      const auto rgb = internal::mul(m.from_lms, lp[0] * lp[0] * lp[0], lp[1] * lp[1] * lp[1], lp[2] * lp[2] * lp[2]);
      row[x] = {pos(rgb[0]), pos(rgb[1]), pos(rgb[2])};
    }
  });
}

}  // namespace pipeline::optics
