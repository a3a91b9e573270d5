// Sky, terrain, alpine and aurora layers.
#include <algorithm>
#include <array>
#include <cmath>

#include "scenes/internal/common.hpp"
#include "scenes/noise.hpp"
#include "scenes/paint.hpp"

namespace scenes::paint {

using internal::clampf;
using internal::rnd;
using internal::unit;
using noise::fbm;
using noise::hash01;

// The clamp makes any input usable: callers pass (value - start) / span without checking the
// range, and a negative span reverses the ramp. 0.25 gives 0.0625 * 2.5 = 0.15625.
float smoothstep(float v) {
  const float t = clampf(v, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Layers go on in a fixed order: gradient, glow, sun disk, clouds, stars. Each later one blends
// over or adds to what c already holds, so moving a block changes the picture. p.horizon_y must
// not be zero, because t divides by it.
Colour sky(std::uint32_t seed, const SkyParams& p, float x, float y) {
  // y grows downward, so t is 1 at the top edge and 0 at the horizon; the clamp holds it at 0 for
  // points below the horizon, which also puts out clouds and stars there.
  const float t = clampf((p.horizon_y - y) / p.horizon_y, 0.0f, 1.0f);
  // An exponent below 1 leaves the horizon colour quickly: t = 0.25 is already about 47% of the
  // way to the zenith.
  Colour c = p.horizon_colour + (p.zenith - p.horizon_colour) * std::pow(t, 0.55f);

  const float dx = x - p.sun_x;
  const float dy = y - p.sun_y;
  const float d = std::sqrt(dx * dx + dy * dy);
  // A wide faint halo plus a tight bright one. They sum to 1.25 at the sun's centre; at d = 0.5
  // the wide term still gives about 0.095 and the tight one only 0.01.
  c += p.sun_colour * p.glow * (0.35f * std::exp(-2.6f * d) + 0.9f * std::exp(-9.0f * d));

  if (p.disk > 0.0f) {
    // The divisor is negative, so m falls as d grows: 1 up to d = 0.0224, 0 from d = 0.028, with a
    // soft rim between.
    const float m = smoothstep((d - 0.028f) / -0.0056f);
    c += (p.sun_colour * p.disk - c) * m;
  }

  if (p.clouds > 0.0f) {
    // y is scaled more than x, which stretches the clouds sideways. The xor gives this field its
    // own seed, apart from the terrain and stars.
    const float f = unit(fbm(seed ^ 0xc10du, 1.7f * x + 3.0f, 5.5f * y, 6));
    const float lo = 1.0f - p.clouds;
    const float hi = 1.25f - p.clouds;
    // The threshold window is 0.25 wide and slides down as p.clouds rises: 0.45 puts it at 0.55 to
    // 0.80. The first factor fades clouds out toward the horizon and reaches 1 at t = 0.12.
    const float cover = smoothstep(t / 0.12f) * smoothstep((f - lo) / (hi - lo));
    if (cover > 0.0f) {
      const float s = unit(fbm(seed ^ 0xed9eu, 6.0f * x, 14.0f * y, 3));
      const float lit = std::min(p.glow, 1.2f) * (0.35f * s + 2.5f * std::exp(-2.2f * d)) * 0.5f;
      const Colour cloud = p.cloud_colour * (0.3f * s + 0.55f) + p.sun_colour * lit;
      // Even at full cover 8% of the sky behind remains, so a bright sun disk still shows through.
      c += (cloud - c) * cover * 0.92f;
    }
  }

  if (p.stars > 0.0f) {
    // Stars live in square cells 1/900 of the image height wide. The hash depends on the cell
    // alone, so all samples within a cell agree on its star.
    const std::int32_t i = noise::lattice(900.0f * x);
    const std::int32_t j = noise::lattice(900.0f * y);
    const float r = hash01(seed ^ 0x5a5au, i, j);
    if (r > 0.9965f) {
      // About 0.35% of the cells pass the test. k rescales that sliver to 0..1, and squaring it
      // below keeps most stars faint: k = 0.5 gives a quarter of the peak.
      const float k = (r - 0.9965f) / 0.0035f;
      const float cc = hash01(99, i, j);  // a fixed seed: star colours are the same in every scene
      const float b = std::sqrt(t) * p.stars * (k * k) * 1.6f;
      c += Colour{0.8f + 0.19999999f * cc, 0.85f + 0.049999952f * cc, 1.0f - 0.25f * cc} * b;
    }
  }
  return c;
}

namespace {

// Folding the noise with fabs turns its zero crossings into sharp crests of height 1. Since |1.4 *
// a| stays just under 1, v and the weighted mean stay within 0..1; 1.875 is the sum of the four
// amplitudes. The seeds, frequencies and rows of the first two octaves are repeated in
// slope_height, so change them together.
float ridged_part(std::uint32_t s, float X) {
  constexpr float kFreq[4] = {1.0f, 2.1f, 4.41f, 9.261f};
  constexpr float kHeight[4] = {0.37f, 0.777f, 1.6317f, 3.4265695f};
  float sum = 0.0f;
  float amp = 1.0f;
  for (std::uint32_t k = 0; k < 4; ++k) {
    const float a = noise::noise(s + 131u * k, X * kFreq[k], kHeight[k]);
    const float v = 1.0f - std::fabs(1.4f * a);
    sum += amp * (v * v);
    amp *= 0.5f;
  }
  return sum / 1.875f;
}

// Three octaves laid out as in fbm, at half the ridge frequency. Dividing by 1.75, the amplitude
// sum, and scaling by 0.7 keeps the result inside 0..1 without a clamp.
float ridged_swell(std::uint32_t s, float X) {
  const float n = noise::noise(s, 0.5f * X, 1.7f) + 0.5f * noise::noise(s + 101u, 1.015f * X, 3.451f) +
                  0.25f * noise::noise(s + 202u, 2.0604f * X, 7.00553f);
  return n / 1.75f * 1.4f * 0.5f + 0.5f;
}

// slope_height is the ridge height at x from the first two octaves of each
// part of the profile: cheap, and smooth enough to light the slopes.
float slope_height(const Range& r, float x) {
  const float X = r.frequency * x;
  const std::uint32_t s = r.seed;
  float p = 0.0f;
  if (r.ridged) {
    // Same seeds, frequencies and rows as octaves 0 and 1 of ridged_part. If they drifted apart,
    // the shading would no longer follow the visible ridge line.
    const float a0 = 1.0f - std::fabs(1.4f * noise::noise(s, X, 0.37f));
    const float a1 = 1.0f - std::fabs(1.4f * noise::noise(s + 131u, 2.1f * X, 0.777f));
    const float swell = (noise::noise(s, 0.5f * X, 1.7f) + 0.5f * noise::noise(s + 101u, 1.015f * X, 3.451f)) /
                            1.5f * 0.7f +
                        0.5f;
    p = 0.75f * (a0 * a0 + 0.5f * (a1 * a1)) / 1.5f + 0.25f * swell;
  } else {
    p = fbm(s, X, 0.37f, 2) * 0.7f + 0.5f;
  }
  // This height is measured upward from the horizon, the opposite direction to the y that ridge_y
  // returns.
  return r.base + r.amplitude * p;
}

}  // namespace

float ridge_profile(const Range& range, float x) {
  const float X = range.frequency * x;
  if (!range.ridged) return unit(fbm(range.seed, X, 0.37f, 5));
  return 0.75f * ridged_part(range.seed, X) + 0.25f * ridged_swell(range.seed, X);
}

// Subtracts because y grows downward. With horizon 0.62, base 0.1, amplitude 0.2 and a profile of
// 0.5, the ridge sits at 0.62 - 0.2 = 0.42.
float ridge_y(const Range& range, float horizon, float x) {
  return horizon - (ridge_profile(range, x) * range.amplitude + range.base);
}

// ridge_line must be this range's ridge_y at the same x, since snow and shading are placed by the
// distance below it. The steps run slope, body colour, snow, haze.
Colour terrain(const Range& range, Colour light, Colour haze, float x, float y, float ridge_line, float sun_x) {
  const std::uint32_t s = range.seed;
  const float depth = std::max(y - ridge_line, 0.0f);
  // The slope is read at a shifted x: noise roughens the shading bands, and the last term moves
  // the reading toward the sun by 0.15 of the depth, so the bands slant instead of hanging
  // straight down.
  const float hx =
      x + fbm(s ^ 0x1fu, 7.0f * x, 7.0f * y, 2) * 1.4f * 0.03f + internal::signf(sun_x - x) * 0.15f * depth;
  const float h_minus = slope_height(range, hx - 0.035f);
  const float h_plus = slope_height(range, hx + 0.035f);
  // A central difference over 0.07. tanh carries the side the sun is on and passes smoothly
  // through 0 at sun_x, so no vertical seam appears under the sun.
  const float slope = clampf((h_plus - h_minus) / 0.07f * std::tanh(10.0f * (sun_x - x)) * 1.6f, -1.0f, 1.0f);

  const float k = std::min(depth / 0.6f, 1.0f);
  // Relief weakens downhill, to half at a depth of 0.6, and with haze: a haze of 0.4 leaves 1 -
  // 0.64 = 0.36 of it. The floor of 0.15 keeps very hazy ranges from going flat.
  const float shade = (1.0f - 0.5f * smoothstep(k)) * slope * std::max(1.0f - 1.6f * range.haze, 0.15f);
  const float lit = std::max(shade, 0.0f) * 0.35f;

  const float tex = fbm(s ^ 0x4du, 38.0f * x, 38.0f * y, 4);
  float b = 0.38f * shade + 0.62f + tex * 1.4f * 0.12f;
  b = (1.0f - std::min(2.5f * depth, 0.45f)) * std::max(b, 0.05f);

  Colour c = lit * (range.colour * light) + b * range.colour;

  if (range.snow > 0.0f) {
    const float f = unit(fbm(s ^ 5u, 9.0f * x, 4.0f * y, 3));
    // Snow depth below the ridge. With range.snow = 1 and f = 0.5 it is 0.85 * 0.18 = 0.153 at the
    // crest; the noise in f makes the lower boundary ragged.
    const float line = (1.0f - 0.3f * smoothstep(depth / 0.18f)) * range.snow * (0.5f * f + 0.6f) * 0.18f;
    if (depth < line) {
      const float u = clampf(0.45f * shade + 0.55f, 0.0f, 1.0f);
      const Colour snow = Colour{0.55f, 0.6f, 0.72f} * (1.0f - u) + (light + Colour{0.35f, 0.35f, 0.4f}) * u;
      c += (snow - c) * 0.95f;
    }
  }
  // Haze comes last so that it veils snow and rock alike.
  c += (haze - c) * range.haze;
  return c;
}

namespace {

struct Alpine {
  SkyParams sky;
  Colour light;
  Colour haze;
  Colour water_tint;
  // The order matters: alpine_land stops at the first range that covers the point, so a nearer
  // range has to come first to hide those behind it.
  std::array<Range, 3> ranges;  // near, middle, far
  bool blue_hour = false;
};

constexpr float kAlpineHorizon = 0.62f;
// The shoreline lies below the horizon; alpine mirrors the scene about this line, while ridge
// heights are measured from kAlpineHorizon.
constexpr float kAlpineWater = 0.655f;

Alpine alpine_params(std::uint32_t s, float a, bool blue_hour) {
  Alpine p;
  p.blue_hour = blue_hour;
  SkyParams& k = p.sky;
  // x runs from 0 to the aspect ratio, hence the factor a: rnd = 0.5 with a = 1.5 puts the sun at
  // 0.75, mid-picture.
  k.sun_x = (rnd(s, 1, 7) * 0.6f + 0.2f) * a;
  // Has to equal kAlpineHorizon, or the sky gradient would end at a different height from the base
  // of the ranges.
  k.horizon_y = 0.62f;
  Colour middle;
  Colour far;
  if (!blue_hour) {
    k.sun_y = rnd(s, 2, 7) * 0.1f + 0.28f;
    k.zenith = {0.028426038f, 0.10702311f, 0.34191445f};
    k.horizon_colour = {0.88792318f, 0.52711523f, 0.27049786f};
    k.sun_colour = {1.0f, 0.53947961f, 0.19461781f};
    k.disk = 22.0f;
    k.glow = 1.1f;
    k.clouds = rnd(s, 3, 7) * 0.2f + 0.35f;
    k.cloud_colour = {0.32314324f, 0.37123778f, 0.51491779f};
    k.stars = 0.0f;
    p.light = {1.0f, 0.53947961f, 0.19461781f};
    p.haze = {0.57758051f, 0.47932023f, 0.43415371f};
    middle = {0.10946172f, 0.10224175f, 0.097587362f};
    far = {0.1980693f, 0.19461781f, 0.23839766f};
    p.water_tint = {0.0036109609f, 0.0073892083f, 0.010577853f};
  } else {
    // Below the waterline: only the glow reaches the sky, and the sun_y test in alpine skips the
    // glitter.
    k.sun_y = 0.75f;
    k.zenith = {0.0033465356f, 0.010329823f, 0.045186203f};
    k.horizon_colour = {0.14412849f, 0.15896086f, 0.39157256f};
    k.sun_colour = {1.0f, 0.32314324f, 0.25415218f};
    k.disk = 0.0f;
    k.glow = 0.25f;
    k.clouds = 0.0f;
    k.cloud_colour = {0.029556833f, 0.042311411f, 0.11697067f};
    k.stars = 0.5f;
    p.light = {1.0f, 0.45641106f, 0.3515327f};
    p.haze = {0.10946172f, 0.13286833f, 0.27467737f};
    middle = {0.042311411f, 0.057805434f, 0.13286833f};
    far = {0.074213579f, 0.10224175f, 0.2462014f};
    p.water_tint = {0.0025824558f, 0.0044104881f, 0.012817367f};
  }
  p.ranges[0] = {0.02f, 0.05f, 3.0f, {0.017641952f, 0.033104762f, 0.013702081f}, 0.1f, 0.0f, s + 4u, false};
  p.ranges[1] = {0.08f, 0.16f, 1.6f, middle, 0.18f, 0.7f, s + 3u, true};
  p.ranges[2] = {0.16f, 0.28f, 1.0f, far, 0.42f, 1.0f, s + 2u, true};
  return p;
}

// alpine_land is everything above the lake: shore trees, ranges, sky.
Colour alpine_land(const Alpine& p, std::uint32_t s, float x, float y) {
  // Trees stand in slots 0.035 wide. The index is widened to 64 bits because floor_index can
  // saturate, and n0 - 1 or n0 + 1 would then overflow 32 bits.
  const std::int64_t n0 = noise::floor_index(x / 0.035f);
  float best = 2.0f;
  // A tree's axis may lie anywhere in its slot, so branches can reach into the next one; hence
  // both neighbours are tested too.
  for (std::int64_t nn = n0 - 1; nn <= n0 + 1; ++nn) {
    const auto n = static_cast<std::int32_t>(nn);
    if (hash01(s ^ 0x7eeu, n, 1) > 0.55f) continue;
    const float foot = kAlpineWater + rnd(s, n, 4) * 0.01f;
    const float height = (rnd(s, n, 3) * 0.8f + 0.45f) * 0.16f;
    const float axis = (rnd(s, n, 2) + static_cast<float>(n)) * 0.035f;
    const float tip = foot - height;
    // Strict bounds keep w between 0 and 1 for the width function.
    if (!(tip < y && y < foot)) continue;
    const float w = (y - tip) / height;
    const float half = internal::conifer_half_width(w, height, n);
    const float dist = std::fabs(x - axis);
    // best is the relative distance from the nearest axis, 0 at the trunk and just under 1 at the
    // outline. The initial 2 means no tree was hit.
    if (dist < half) best = std::min(best, dist / half);
  }
  if (best < 2.0f) {
    float rim = 0.0f;
    if (!p.blue_hour) {
      const float e2 = best * best;
      // The sixth power confines the light to the outline: best = 0.9 gives about 0.027, best =
      // 0.5 under 0.001.
      rim = 0.05f * (e2 * e2 * e2);
    }
    return Colour{0.003676507f, 0.00699541f, 0.004024717f} + p.light * rim;
  }
  for (const Range& r : p.ranges) {
    const float ry = ridge_y(r, kAlpineHorizon, x);
    if (y >= ry) return terrain(r, p.light, p.haze, x, y, ry, p.sky.sun_x);
  }
  return sky(s, p.sky, x, y);
}

}  // namespace

Colour alpine(std::uint32_t seed, float aspect, bool blue_hour, float x, float y) {
  const Alpine p = alpine_params(seed, aspect, blue_hour);
  if (y <= kAlpineWater) return alpine_land(p, seed, x, y);

  const float d = y - kAlpineWater;
  // d / (d + 0.05) packs the ripples tightly at the far shore and stretches them toward the
  // viewer: the noise row is 30 at d = 0.05 but only about 52 at the bottom edge.
  const float k = fbm(seed ^ 0xaau, 9.0f * x, 60.0f * d / (d + 0.05f), 4) * 1.4f * 0.25f;
  const float mx = x + k * 0.02f * (6.0f * d + 0.1f);
  // Mirrors about the shoreline: y = 0.755 gives d = 0.1 and looks up y = 0.555, plus a ripple
  // offset that grows with d.
  const float my = std::max(0.0f, (kAlpineWater - d) + (10.0f * d + 0.2f) * 0.025f * k);
  // Reflectance falls from 0.95 at the shore to 0.55 from d = 1/3 on.
  const float q = (1.0f - std::min(3.0f * d, 1.0f)) * 0.4f + 0.55f;
  Colour c = alpine_land(p, seed, mx, my) * q + p.water_tint;

  // The glitter column widens toward the viewer, because the decay rate drops as d grows.
  const float g = std::exp(-std::max(14.0f - 8.0f * d, 3.0f) * std::fabs(x - p.sky.sun_x));
  if (g > 0.02f && p.sky.sun_y < kAlpineWater) {
    const float h = hash01(seed ^ 0x61u, noise::lattice(700.0f * x), noise::lattice(1400.0f * y));
    // Near the column's centre about 17% of the cells sparkle, toward its edges about 7%. h is
    // above 0.83 here, so h - 0.8 below stays positive.
    if (h > 0.93f - 0.1f * g) {
      const float v = (h - 0.8f) * g * 6.0f * 0.54999995f;
      c += Colour{1.0f, p.light.g, p.light.b} * v;
    }
  }
  return c;
}

AuroraContext aurora_context(std::uint32_t s) {
  AuroraContext ctx;
  ctx.horizon = 0.64f;
  ctx.seed = s;
  SkyParams& k = ctx.sky;
  // With a black sun colour and no glow or disk, the sun's position has no effect on this sky.
  k.sun_x = -5.0f;
  k.sun_y = 5.0f;
  k.zenith = {0.00091058097f, 0.0018211619f, 0.0047769533f};
  k.horizon_colour = {0.004024717f, 0.015996292f, 0.029556833f};
  k.horizon_y = 0.64f;
  k.sun_colour = {0.0f, 0.0f, 0.0f};
  k.disk = 0.0f;
  k.glow = 0.0f;
  k.clouds = 0.0f;
  k.cloud_colour = {0.0f, 0.0f, 0.0f};
  k.stars = 1.2f;
  ctx.near = {0.03f, 0.05f, 2.2f, {0.0030352699f, 0.0043914421f, 0.0060488326f}, 0.0f, 0.0f, s + 3u, false};
  ctx.far = {0.07f, 0.2f, 1.2f, {0.010329823f, 0.017641952f, 0.029556833f}, 0.1f, 0.9f, s + 2u, true};
  return ctx;
}

Colour aurora(const AuroraContext& ctx, float x, float y) {
  const std::uint32_t s = ctx.seed;
  constexpr Colour kLight{0.025186857f, 0.25415218f, 0.11697067f};  // the aurora's green
  constexpr Colour kHaze{0.0030352699f, 0.0069954102f, 0.009134057f};
  for (const Range* r : {&ctx.near, &ctx.far}) {
    const float ry = ridge_y(*r, ctx.horizon, x);
    // Placing the light at x + 1 keeps the tanh in terrain close to 1 everywhere, so the slopes
    // are lit from one side with no turning point.
    if (y >= ry) return terrain(*r, kLight, kHaze, x, y, ry, x + 1.0f) * 0.35f;
  }

  const float edge = fbm(s ^ 0xa0u, 0.9f * x, 1.0f, 4) * 1.4f * 0.12f + 0.4f;
  const std::uint32_t qs = s ^ 0xc2u;
  // The row coordinates are constants, so body varies along x only and brightens or dims whole
  // columns of the curtain.
  const float body = (noise::noise(qs, 3.0f * x, 0.3f) + 0.5f * noise::noise(qs + 101u, 6.09f * x, 0.609f) +
                      0.25f * noise::noise(qs + 202u, 12.36269f * x, 1.23627f)) /
                     1.75f;
  // High frequency in x and low in y draws tall thin rays; the 0.55 keeps the gaps between them
  // lit.
  const float rays = std::fabs(noise::noise(s ^ 0xb1u, 38.0f * x, 1.5f * y)) * 0.45f * 1.6f + 0.55f;
  const float h = edge - y;
  float f = 0.0f;
  // Above the edge the light fades slowly, by a factor e per 0.16; below it a narrow Gaussian cuts
  // it off. Both branches give 1 at h = 0, so the edge has no step.
  if (h > 0.0f) {
    f = std::exp(-h / 0.16f);
  } else {
    const float e = h / 0.018f;
    f = std::exp(-(e * e));
  }
  const float green = rays * f * (body * 1.4f * 0.4f + 0.6f) * 2.2f;
  // The fringe starts 0.06 above the edge and reaches full weight at 0.30, where f has already
  // dropped to about 0.15.
  const float fringe = smoothstep((h - 0.06f) / 0.24f) * f * 1.4f;
  return sky(s, ctx.sky, x, y) + Colour{0.025186857f, 1.0f, 0.25415218f} * green +
         Colour{0.3515327f, 0.051269468f, 1.0f} * fringe;
}

}  // namespace scenes::paint
