// The row painter and the landscapes of kinds 1 to 3.
#include "scenes/paint.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "color/space.hpp"
#include "scenes/internal/common.hpp"
#include "scenes/noise.hpp"
#include "scenes/scene.hpp"

namespace scenes::paint {

using internal::clampf;
using internal::rnd;
using noise::fbm;
using noise::hash01;

namespace {

struct Dune {
  float f;  // frequency of the crest line
  float a;  // crest height span
  float b;  // crest offset
};

// Nearest first, as dunes relies on when it stops at the first ridge that covers the point.
// dune_ridge indexes this table unchecked, so i must be 0 to 4.
constexpr Dune kDunes[5] = {
    {1.3f, 0.16f, 0.05f}, {1.9f, 0.14f, 0.135f}, {2.5f, 0.12f, 0.22f}, {3.1f, 0.099999994f, 0.305f},
    {3.7f, 0.08f, 0.39000002f},
};

// dune_ridge is the crest line of dune ridge i (0 nearest) at x.
float dune_ridge(std::uint32_t s, int i, float x) {
  const Dune& d = kDunes[i];
  const float fi = static_cast<float>(i);
  const float f = fbm(s + static_cast<std::uint32_t>(i), 0.8f * x, fi, 3);
  const float phase = 6.0f * rnd(s, 10 + i, 7);
  // Where the sine crosses zero, crest drops to 0 in a sharp cusp, and since it enters as 1 -
  // crest those cusps are the dune tops. Ridge 0 thus runs between y = 0.77 at its tops and 0.93
  // in its hollows.
  const float crest = std::pow(std::fabs(std::sin(f * 1.4f * 0.4f + d.f * x + phase)), 0.6f);
  return 0.98f - 0.08f * fi - (d.b + d.a * (1.0f - crest));
}

constexpr float kSeaHorizon = 0.56f;

SkyParams sea_sky(std::uint32_t s, float a) {
  SkyParams k;
  k.sun_x = (0.3f * rnd(s, 1, 7) + 0.35f) * a;
  // Stays above kSeaHorizon, so the glitter test in sea_sunset passes for this sky.
  k.sun_y = 0.5f - 0.05f * rnd(s, 2, 7);
  k.zenith = {0.043735027f, 0.049706563f, 0.18782076f};
  k.horizon_colour = {1.0f, 0.33245158f, 0.090841733f};
  k.horizon_y = kSeaHorizon;
  k.sun_colour = {1.0f, 0.3515327f, 0.080219828f};
  k.disk = 30.0f;
  k.glow = 1.6f;
  k.clouds = 0.45f;
  k.cloud_colour = {0.10224175f, 0.068478182f, 0.14412849f};
  k.stars = 0.0f;
  return k;
}

// sea_land is the headland or the sky at (x, y), for points above the sea
// and for mirrored points alike.
Colour sea_land(std::uint32_t s, float a, const SkyParams& k, float x, float y) {
  // A ripple can push a mirrored point slightly below the horizon; it then skips the headland and
  // gets the horizon colour from sky.
  if (y <= kSeaHorizon) {
    // One hash per scene picks the side. e is the distance from the left or right edge, so the
    // headland is highest there and runs out after 35% of the width.
    const float e = rnd(s, 5, 7) > 0.5f ? x : a - x;
    const float ke = clampf(e / (0.35f * a), 0.0f, 1.0f);
    // Where the headland has run out (ke = 1) its top is the horizon itself.
    if (ke < 1.0f) {
      const float top =
          kSeaHorizon - 0.18f * (1.0f - smoothstep(ke)) * (fbm(s, 4.0f * x, 0.0f, 4) * 1.4f * 0.4f + 0.8f);
      if (top < y) {
        // Lightens the headland with height: 0 at the horizon, 0.2 at 0.1 above it.
        const float q = 2.0f * (kSeaHorizon - y);
        return {0.011612245f + 0.030699167f * q, 0.0069954102f + 0.0090008825f * q, 0.014443844f + 0.01511299f * q};
      }
    }
  }
  return sky(s, k, x, y);
}

}  // namespace

// Walks the ridges from near to far and returns at the first one at or above the point, so nearer
// dunes hide farther ones. Only points above all five crest lines reach the sky.
Colour dunes(std::uint32_t s, float a, float x, float y) {
  for (int i = 0; i < 5; ++i) {
    const float ridge = dune_ridge(s, i, x);
    if (y < ridge) continue;
    // Brightest at the crest, falling to the floor of 0.2 at about 0.27 below it.
    const float l = clampf(1.0f - 3.0f * (y - ridge), 0.2f, 1.0f);
    const Colour sand = Colour{0.43151212f, 0.28320324f, 0.08386975f} * l + Colour{0.45641106f, 0.093058981f, 0.023153365f};
    const Colour shadow = sand * 0.28f + (Colour{0.11193243f, 0.042311411f, 0.04231141f} - sand * 0.28f) * 0.45f;
    // Fine sine stripes bent by noise; they scale the lit sand by 1.05 to 1.13 and leave the
    // shadow colour alone.
    const float ripples =
        (std::sin(fbm(s, 3.0f * x, 3.0f * y, 3) * 1.4f * 8.0f + 90.0f * y + 260.0f * x) * 0.5f + 0.5f) * 0.08f + 1.05f;
    // The slope of the crest line from points 0.001 to each side. The negative divisor turns
    // downward y into height, so w exceeds 0.5 where the crest climbs to the right, the flank
    // facing left, where this scene keeps its sun.
    const float w = clampf(
        (dune_ridge(s, i, x + 0.001f) - dune_ridge(s, i, x - 0.001f)) / -0.002f * 1.2f + 0.5f, 0.0f, 1.0f);
    // Light and shadow blend for w between 0.35 and 0.65; a level crest, w = 0.5, gets half of
    // each.
    const float lit = smoothstep((w - 0.35f) / 0.29999998f);
    Colour c = (shadow + (sand * ripples - shadow) * lit) * 0.9f;
    // Haze by ridge index: none on the nearest dune, 0.8 * 0.45 = 0.36 on the farthest.
    c += (Colour{0.80695236f, 0.57758051f, 0.4341537f} - c) * (static_cast<float>(i) / 5.0f * 0.45f);
    return c;
  }
  SkyParams k;
  k.sun_x = (0.25f * rnd(s, 1, 7) + 0.1f) * a;
  k.sun_y = 0.12f;
  k.zenith = {0.023153365f, 0.1274377f, 0.47932023f};
  k.horizon_colour = {0.62396044f, 0.69387192f, 0.79129803f};
  k.horizon_y = 0.42f;
  k.sun_colour = {1.0f, 0.64447975f, 0.32314324f};
  k.disk = 0.0f;
  k.glow = 0.5f;
  k.clouds = 0.0f;
  k.cloud_colour = {1.0f, 1.0f, 1.0f};
  k.stars = 0.0f;
  return sky(s, k, x, y);
}

// The water is the mirrored sea_land, dimmed and tinted, with glitter added last so that
// reflectance does not dim it. The sky parameters are shared by both halves, which keeps the sun
// and its reflection aligned.
Colour sea_sunset(std::uint32_t s, float a, float x, float y) {
  const SkyParams k = sea_sky(s, a);
  if (y <= kSeaHorizon) return sea_land(s, a, k, x, y);

  const float d = y - kSeaHorizon;
  const float ripple = fbm(s ^ 0xaau, 9.0f * x, 60.0f * d / (d + 0.05f), 4) * 1.4f * 0.65f;
  const float mx = x + ripple * 0.02f * (6.0f * d + 0.1f);
  // The clamp matters here: at the bottom edge the mirrored y is only 0.12, and a strong ripple
  // could carry it above the top of the picture.
  const float my = std::max(0.0f, (kSeaHorizon - d) + (10.0f * d + 0.2f) * ripple * 0.048999995f);
  const float q = (1.0f - std::min(3.0f * d, 1.0f)) * 0.4f + 0.55f;
  Colour c = sea_land(s, a, k, mx, my) * q + Colour{0.0025824558f, 0.0036109609f, 0.012817367f};

  const float g = std::exp(-std::max(14.0f - 8.0f * d, 3.0f) * std::fabs(x - k.sun_x));
  if (k.sun_y < kSeaHorizon && g > 0.02f) {
    const float h = hash01(s ^ 0x61u, noise::lattice(700.0f * x), noise::lattice(1400.0f * y));
    if (h > 0.93f - 0.1f * g) {
      // h = 0.9 in the middle of the column, g = 1, gives v = 0.1 * 6 * 0.79, about 0.47.
      const float v = (h - 0.8f) * g * 6.0f * 0.78999996f;
      c += Colour{v, 0.3515327f * v, 0.08021983f * v};
    }
  }
  return c;
}

Colour aurora_lake(std::uint32_t s, float x, float y) {
  const AuroraContext ctx = aurora_context(s);
  constexpr float kWater = 0.69f;
  if (y <= kWater) return aurora(ctx, x, y);
  const float d = y - kWater;
  // Much weaker than the sea's ripple factor of 0.65, so the reflected curtain stays recognisable.
  const float ripple = fbm(s ^ 0xaau, 9.0f * x, 60.0f * d / (d + 0.05f), 4) * 1.4f * 0.100000024f;
  const float mx = x + ripple * 0.02f * (6.0f * d + 0.1f);
  const float my = std::max(0.0f, (10.0f * d + 0.2f) * ripple * 0.016f + (kWater - d));
  const float q = (1.0f - std::min(3.0f * d, 1.0f)) * 0.4f + 0.55f;
  return aurora(ctx, mx, my) * q + Colour{0.0001517635f, 0.00030352699f, 0.00060705398f};
}

// The switch has no default, so a kind outside SceneKind falls through to the value-initialised
// colour at the end. The two alpine kinds share one painter and differ only in the flag.
Colour paint_sample(std::uint8_t kind, std::uint32_t seed, float aspect, float x, float y) {
  switch (static_cast<SceneKind>(kind)) {
    case SceneKind::AlpineLake:
      return alpine(seed, aspect, false, x, y);
    case SceneKind::Dunes:
      return dunes(seed, aspect, x, y);
    case SceneKind::SeaSunset:
      return sea_sunset(seed, aspect, x, y);
    case SceneKind::Aurora:
      return aurora_lake(seed, x, y);
    case SceneKind::FogForest:
      return fog_forest(seed, aspect, x, y);
    case SceneKind::Lavender:
      return lavender(seed, aspect, x, y);
    case SceneKind::FlowerMacro:
      return flower_macro(seed, aspect, x, y);
    case SceneKind::Canyon:
      return canyon(seed, aspect, x, y);
    case SceneKind::Lagoon:
      return lagoon(seed, aspect, x, y);
    case SceneKind::BlueHourPeaks:
      return alpine(seed, aspect, true, x, y);
  }
  return {};
}

// Small images get 2 by 2 samples per pixel, larger ones a single sample: 600 by 500 is exactly
// 300000 and still gets four. A product that overflows 64 bits counts as large.
unsigned samples_per_side(std::uint64_t width, std::uint64_t height) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(width, height, &n)) return 1;
  return n <= 300000 ? 2 : 1;
}

// Gathers what is the same for all rows, including the colour matrix, so that it is worked out
// once per image. height must not be zero; render_rows returns before calling this for an empty
// image.
RowContext row_context(std::uint8_t kind, std::uint32_t seed, std::uint64_t width, std::uint64_t height) {
  RowContext ctx;
  ctx.width = width;
  ctx.height = height;
  ctx.samples = samples_per_side(width, height);
  ctx.kind = kind;
  ctx.seed = seed;
  ctx.aspect = static_cast<float>(width) / static_cast<float>(height);
  ctx.to_output = color::RgbSpace::SRGB.to_space(color::RgbSpace::REC2020).to_f32();
  return ctx;
}

// Paints one row from ctx and the row number alone, so rows can be painted in any order or at the
// same time.
void paint_row(const RowContext& ctx, std::uint64_t row, std::span<raster::Rgb> pixels) {
  if (pixels.size() != ctx.width) {
    base::panic("paint_row: row of " + std::to_string(pixels.size()) + " pixels for an image " +
                std::to_string(ctx.width) + " wide");
  }
  const unsigned ss = ctx.samples;
  const float fss = static_cast<float>(ss);
  const float inv = 1.0f / static_cast<float>(ss * ss);
  const float fw = static_cast<float>(ctx.width);
  const float fh = static_cast<float>(ctx.height);
  const float py = static_cast<float>(row);
  const color::Mat3F& m = ctx.to_output;
  for (std::size_t px = 0; px < pixels.size(); ++px) {
    const float fpx = static_cast<float>(px);
    Colour sum;
    for (unsigned i = 0; i < ss; ++i) {
      // Samples sit at the centres of equal subcells: with ss = 2 the offsets are 0.25 and 0.75 of
      // a pixel, with ss = 1 the pixel centre.
      const float y = ((static_cast<float>(i) + 0.5f) / fss + py) / fh;
      for (unsigned j = 0; j < ss; ++j) {
        // Multiplying by the aspect gives x the same unit as y, the image height, so circles such
        // as the sun stay round.
        const float x = ((static_cast<float>(j) + 0.5f) / fss + fpx) / fw * ctx.aspect;
        sum += paint_sample(ctx.kind, ctx.seed, ctx.aspect, x, y);
      }
    }
    const Colour c = sum * inv;
    raster::Rgb& out = pixels[px];
    for (int k = 0; k < 3; ++k) {
      const float v = m[k][0] * c.r + m[k][1] * c.g + m[k][2] * c.b;
      // The argument order matters: std::max returns its first argument when the comparison is
      // false, so with v first a NaN would pass through.
      out[k] = std::max(0.0f, v);  // also turns NaN into 0
    }
  }
}

RowOrder row_order(std::uint64_t height) {
  RowOrder order{height, 1};
  // Heights 0 and 1 would also give the clamp below an invalid or wrapped upper bound.
  if (height <= 2) return order;
  // Steps of about 0.618 of the height scatter successive rows over the image. The step must share
  // no factor with height, or its multiples modulo height would miss rows: for 10 rows it starts
  // at 6, shares the factor 2, and moves on to 7. The search ends because it wraps to 1, which is
  // coprime to any height.
  std::uint64_t step = static_cast<std::uint64_t>(std::llround(static_cast<double>(height) * 0.6180339887498949));
  step = std::clamp<std::uint64_t>(step, 1, height - 1);
  while (std::gcd(step, height) != 1) step = step + 1 < height ? step + 1 : 1;
  order.step = step;
  return order;
}

raster::Image<raster::Rgb> render_rows(std::uint8_t kind, std::uint32_t seed, std::uint64_t width,
                                       std::uint64_t height, bool parallel) {
  // Must come first: a zero height would spoil the aspect ratio and a zero width would divide by
  // zero in the grain.
  if (width == 0 || height == 0) return raster::Image<raster::Rgb>{{}, width, height};
  // The pixels start without values, so each row has to be painted before the image is returned.
  auto image = raster::Image<raster::Rgb>::uninitialized(width, height);
  const RowContext ctx = row_context(kind, seed, width, height);
  if (parallel) {
    const RowOrder order = row_order(height);
    const std::span<raster::Rgb> all(image.pixels);
    // Wide images would make the quotient 0; the lower bound keeps at least one row per chunk.
    const std::uint64_t grain = std::max<std::uint64_t>(1, raster::kRowGrain / width);
    base::parallel_for(height, grain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const std::uint64_t y = order.row(i);
        // Each row is its own slice of the buffer and ctx is only read, so chunks need no lock as
        // long as no row comes up twice.
        paint_row(ctx, y, all.subspan(y * width, width));
      }
    });
  } else {
    std::span<raster::Rgb> all(image.pixels);
    // Gives the same pixels as the parallel branch, since a row does not depend on the ones
    // painted before it.
    for (std::uint64_t y = 0; y < height; ++y) paint_row(ctx, y, all.subspan(y * width, width));
  }
  return image;
}

}  // namespace scenes::paint
