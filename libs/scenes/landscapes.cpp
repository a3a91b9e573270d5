// The landscapes of kinds 4 to 8: fog forest, lavender, flower macro,
// canyon and lagoon.
#include <algorithm>
#include <cmath>

#include "scenes/internal/common.hpp"
#include "scenes/noise.hpp"
#include "scenes/paint.hpp"

namespace scenes::paint {

using internal::clampf;
using internal::lerp;
using internal::rnd;
using internal::unit;
using noise::fbm;
using noise::hash01;

namespace {

// One of the six tree rows of fog_forest. y grows downwards, so a larger base puts the row lower
// in the picture and nearer the viewer. A smaller scale widens the trees: a cell of 0.035 in c
// spans 0.035 of x at scale 1 and about 0.058 at scale 0.6.
struct TreeRow {
  float base;    // ground and tree-foot height
  float scale;   // row coordinate c = scale x + shift
  float shift;
  float height;  // height factor of the trees
  Colour colour;
};

// Ordered from far to near. fog_forest paints the rows in this order and the last one that covers
// a point wins, so sorting them differently would put distant trees in front of near ones.
constexpr TreeRow kTreeRows[6] = {
    {0.5f, 1.0f, 0.0f, 0.22f, {0.51000416f, 0.59529686f, 0.55047864f}},
    {0.6f, 0.92f, 3.1f, 0.29f, {0.428497f, 0.50185794f, 0.46196145f}},
    {0.7f, 0.84f, 6.2f, 0.36f, {0.34222507f, 0.40253335f, 0.36839247f}},
    {0.8f, 0.76f, 9.3f, 0.43f, {0.24932788f, 0.29515189f, 0.26776215f}},
    {0.9f, 0.68f, 12.4f, 0.5f, {0.14558116f, 0.17480083f, 0.15550329f}},
    {1.0f, 0.6f, 15.5f, 0.57f, {0.003676507f, 0.011612245f, 0.005181517f}},
};

// in_conifer reports whether (c, y) lies inside a tree of a row, c being
// the row coordinate: cells of 0.035, 85 % of them with a tree.
bool in_conifer(std::uint32_t row_seed, const TreeRow& row, float c, float y) {
  const std::int64_t n0 = noise::floor_index(c / 0.035f);
  for (std::int64_t nn = n0 - 1; nn <= n0 + 1; ++nn) {
    const auto n = static_cast<std::int32_t>(nn);
    if (hash01(row_seed ^ 0x7eeu, n, 1) > 0.85f) continue;
    const float axis = (hash01(row_seed, n, 2) + static_cast<float>(n)) * 0.035f;
    // The foot is sunk a little below the row's ground line. fog_forest fills everything below
    // that line with the same colour, so no gap shows under a tree.
    const float foot = row.base + hash01(row_seed, n, 4) * 0.01f;
    const float height = (hash01(row_seed, n, 3) * 0.8f + 0.45f) * row.height;
    const float tip = foot - height;
    // The strict test also keeps w between 0 and 1, the range conifer_half_width is made for.
    if (!(tip < y && y < foot)) continue;
    const float w = (y - tip) / height;
    if (std::fabs(c - axis) < internal::conifer_half_width(w, height, n)) return true;
  }
  return false;
}

}  // namespace

// Layers the fog gradient, the six rows and the sunlight. y must not exceed 1, as a negative base
// to the power 1.5 gives NaN.
Colour fog_forest(std::uint32_t s, float a, float x, float y) {
  const float b = std::pow(1.0f - y, 1.5f);
  Colour c{0.90466136f - 0.42534113f * b, 0.8713672f - 0.31935573f * b, 0.74540436f - 0.21828914f * b};
  // There is no early exit, because a nearer row may still cover the point. At y = 0.75 the ground
  // of rows 0, 1 and 2 is hit in turn, and row 2's colour stays unless a tree of rows 3 to 5
  // covers it.
  for (std::uint32_t k = 0; k < 6; ++k) {
    const TreeRow& row = kTreeRows[k];
    if (y > row.base || in_conifer(s + 17u * k, row, row.scale * x + row.shift, y)) c = row.colour;
  }

  const float sun_x = a * (0.3f * rnd(s, 1, 7) + 0.55f);
  const float dx = x - sun_x;
  const float dy = y - 0.1f;
  const float d = std::sqrt(dx * dx + dy * dy);
  // The noise depends on the angle around the sun alone, so its value holds along a whole ray; the
  // cube below narrows the bright streaks.
  const float streak = unit(fbm(s ^ 0x9au, 9.0f * std::atan2(dy, dx), 0.0f, 4));
  const float rays = streak * streak * streak;
  // The rays fade slowly and the glow fast: at d = 0.5 the rays still weigh 0.37 and the glow only
  // 0.05. The sum is added after the trees, so light also falls over them, and it is not clamped
  // to 1.
  const float l = std::exp(-1.3f * d) * rays * 0.7f + 1.6f * std::exp(-7.0f * d);
  c += Colour{1.0f, 0.8713672f, 0.5775805f} * l;
  return c;
}

Colour lavender(std::uint32_t s, float a, float x, float y) {
  const float cx = (0.1f * rnd(s, 2, 7) + 0.22f) * a;

  // The canopy: an ellipse with a noisy edge. |fbm| stays below 0.72, so
  // points well outside the ellipse skip the noise.
  const float ex = (x - cx) / 0.09f;
  const float ey = (y - 0.34f) / 0.075f;
  // The cutoff follows from the noise bound: 0.35 * 1.4 * 0.72 is 0.353, so from 1.4 on e is at
  // least 1.047 and the point could not be canopy. A stronger edge noise needs a larger cutoff.
  if (ex * ex + ey * ey < 1.4f) {
    const float f = fbm(s, 30.0f * x, 30.0f * y, 3);
    const float e = 0.35f * 1.4f * f + ex * ex + ey * ey;
    if (e < 1.0f) {
      const float k = (1.0f - e) * 0.3f;
      return Colour{0.031981587f, 0.050836228f, 0.0055634123f} * k + Colour{0.010329823f, 0.017641952f, 0.0060488326f};
    }
  }
  if (0.39f < y && y < 0.454f && std::fabs(x - cx) < 0.006f) return {0.010329823f, 0.0069954102f, 0.005181517f};

  if (y > 0.45f) {
    const float d = y - 0.45f;
    // Perspective: lines of equal u meet at the middle of the horizon. The small offsets keep both
    // divisors away from zero at d = 0. One flower row is about 0.07 wide at d = 0.1 and 0.35 at d
    // = 0.5.
    const float u = (x - 0.5f * a) / (d + 0.004f);
    const float v = 0.06f / (d + 0.002f);
    const float n = fbm(s ^ 0x1au, 3.0f * u, 3.0f * v, 3) * 1.4f;
    const float t = clampf(0.5f * n + 0.5f, 0.0f, 1.0f);
    const float near = smoothstep(d / 0.08f);
    const float far = smoothstep(d / 0.2f);
    // Near the horizon the rows would become too fine to draw, so the sine gives way to a constant
    // there and p is about 0.7, nearly all flowers. From d = 0.2 on, p is sin(9u) + 0.4: full
    // flower where the sine is above 0.2, bare ground below -0.4.
    const float p = near * std::sin(9.0f * u) + 0.3f * (1.0f - near) + 0.4f * n * (1.0f - far) + 0.4f;
    const float rows = smoothstep(p / 0.6f);
    const Colour flower{0.10224175f + 0.22090149f * t, 0.042311411f + 0.11971799f * t, 0.32314324f + 0.3635422f * t};
    const Colour ground{0.042311411f, 0.042311411f, 0.012983031f};
    const float light = 0.6f * smoothstep(2.0f * d) + 0.55f;
    Colour c = lerp(ground, flower, rows) * light;
    const float g = 0.18f * std::exp(-8.0f * d);
    c += Colour{g, 0.4341537f * g, 0.1620294f * g};
    // The haze hides the seam between field and sky: 60 % at the horizon, about 5 % at d = 0.1.
    const float haze = 0.6f * std::exp(-25.0f * d);
    return lerp(c, Colour{0.80695236f, 0.47932023f, 0.3515327f}, haze);
  }

  SkyParams k;
  k.sun_x = (0.2f * rnd(s, 1, 7) + 0.6f) * a;
  k.sun_y = 0.37f;
  k.zenith = {0.068478182f, 0.15592647f, 0.39157256f};
  k.horizon_colour = {1.0f, 0.57758051f, 0.30498737f};
  // Must equal the 0.45 at which the field above begins.
  k.horizon_y = 0.45f;
  k.sun_colour = {1.0f, 0.43415371f, 0.1620294f};
  k.disk = 18.0f;
  k.glow = 1.2f;
  k.clouds = 0.3f;
  k.cloud_colour = {0.39157256f, 0.32314324f, 0.47932023f};
  k.stars = 0.0f;
  return sky(s, k, x, y);
}

Colour flower_macro(std::uint32_t s, float a, float x, float y) {
  const float cx = (0.1f * rnd(s, 1, 7) + 0.45f) * a;
  const float dx = x - cx;
  const float dy = y - 0.46f;
  if (y > 0.46f && std::fabs(dx - 0.15f * dy) < 0.008f) return {0.045815773f, 0.17819697f, 0.016741594f};

  const float r = std::sqrt(dx * dx + dy * dy) / 0.28f;
  const float theta = std::atan2(dy, dx) + 3.0f * rnd(s, 2, 7);
  // Eight petals, as |cos 4 theta| peaks eight times a turn. The whole factors here and in the
  // stripes (56, seven per petal) keep both patterns continuous where atan2 jumps by a full turn.
  const float petal = std::fabs(std::cos(4.0f * theta));
  // The outline runs from 0.35 between petals to 1 at their tips, before noise. The power below 1
  // makes petals broad: at petal = 0.5 it is already 0.83.
  const float shape = std::pow(petal, 0.45f) * 0.65f + 0.35f + 0.03f * noise::noise(s, 20.0f * theta, 0.0f);
  if (r < shape) {
    const float stripes = (std::sin(56.0f * theta) * 0.5f + 0.5f) * 0.12f;
    const float t = std::pow(clampf(r / shape, 0.0f, 1.0f), 1.5f);
    Colour c;
    if (r < 0.2f) {
      const float m = hash01(s, noise::lattice(900.0f * x), noise::lattice(900.0f * y)) * 0.4f + 0.8f;
      const float k = 1.0f - 5.0f * r;
      c = {m, (0.31125066f * k + 0.4341537f) * m, 0.11697067f * k * m};
    } else {
      const float m = 0.25f * (1.0f - petal) + stripes + 0.85f;
      // The seed's lowest bit picks the petal colours: violet for odd seeds, pink for even ones.
      if (s & 1u) {
        c = Colour{0.1397837f + 0.60562068f * t, 0.023271278f + (0.5271152f - 0.023271278f) * t,
                   0.34691647f + 0.65308356f * t} *
            m;
      } else {
        c = Colour{0.4099724f + 0.59002757f * t, 0.028198209f + (0.5271152f - 0.028198209f) * t,
                   0.1397837f + 0.60562068f * t} *
            m;
      }
    }
    c *= 1.2f - 0.4f * clampf(dx + dy + 0.2f, -1.0f, 1.0f);
    return c;
  }

  const float b = std::pow(1.0f - y, 1.2f);
  Colour c = Colour{0.044495314f, 0.12097512f, 0.005148306f} * b + Colour{0.003676507f, 0.023153365f, 0.005181517f};
  static constexpr Colour kPalette[5] = {
      {0.68668544f, 0.80695236f, 0.1620294f}, {0.21586053f, 0.52711523f, 0.051269468f},
      {1.0f, 0.87136722f, 0.43415371f},       {0.87136722f, 0.3515327f, 0.52711523f},
      {0.11697067f, 0.39157256f, 0.3515327f},
  };
  // Soft discs of light, added up where they overlap. The offsets of 100 keep each property's hash
  // inputs apart, which holds while there are at most 100 discs.
  for (std::int32_t k = 0; k < 36; ++k) {
    const float rho = hash01(s, k + 300, 7) * 0.09f + 0.03f;
    const float ddx = x - hash01(s, k + 100, 7) * a;
    const float ddy = y - hash01(s, k + 200, 7);
    const float dist = std::sqrt(ddx * ddx + ddy * ddy);
    if (!(dist < rho)) continue;
    // Both ramps are relative to the radius. For rho = 0.1 the disc fades out between 0.093 and
    // 0.1, while the brighter ring grows from 0.08 outwards.
    const float e_edge = clampf((dist - rho) / (0.93f * rho - rho), 0.0f, 1.0f);
    const float e_ring = clampf((dist - 0.8f * rho) / (rho - 0.8f * rho), 0.0f, 1.0f);
    const float weight =
        (1.0f + 0.4f * smoothstep(e_ring)) * (hash01(s, k + 400, 7) * 0.35f + 0.25f) * smoothstep(e_edge);
    const std::uint32_t h = noise::hash_mix(s, k, 1);
    c += kPalette[((h >> 15) ^ h) % 5] * weight;
  }
  return c;
}

Colour canyon(std::uint32_t s, float a, float x, float y) {
  const float cx = ((rnd(s, 1, 7) - 0.5f) * 0.1f + 0.5f) * a;
  // The rim of the walls: about 0.55 at cx and 0.45 higher up half a picture width away, which
  // leaves a V of sky.
  const float wall = 1.4f * fbm(s, 3.0f * x, 0.0f, 5) * 0.08f + 0.55f - 0.9f * std::fabs(x - cx) / a;
  if (y <= wall) {
    SkyParams k;
    k.sun_x = 0.8f * a;
    k.sun_y = -0.1f;
    k.zenith = {0.012983031f, 0.10224175f, 0.39157256f};
    k.horizon_colour = {0.32314324f, 0.55201149f, 0.80695236f};
    k.horizon_y = 0.5f;
    k.sun_colour = {1.0f, 0.74540436f, 0.43415371f};
    k.disk = 0.0f;
    k.glow = 0.3f;
    k.clouds = 0.2f;
    k.cloud_colour = {0.80695236f, 0.85499269f, 0.90466136f};
    k.stars = 0.0f;
    return sky(s, k, x, y);
  }

  const float depth = std::max(y - wall, 0.0f);
  const float g = fbm(s ^ 2u, 2.0f * x, 2.0f * y, 4);
  // Rock layers about 0.09 apart in y, bent by the noise in g. The sine is moved to 0..1 first, so
  // the power never sees a negative base.
  const float bands = std::pow(std::sin(g * 1.4f * 3.0f + 70.0f * y) * 0.5f + 0.5f, 1.5f);
  const float tex = fbm(s ^ 9u, 40.0f * x, 40.0f * y, 3);
  const bool left = x < cx;  // the left wall faces the sun
  // At depth 0.5 the left wall gets 0.7 and the right one 0.25.
  float l = left ? 1.0f - 0.6f * depth : 0.35f - 0.2f * depth;
  l = (tex * 1.4f * 0.2f + 0.9f) * std::max(l, 0.08f);
  const Colour base{0.39157256f + 0.41537979f * bands, 0.051269468f + 0.22762486f * bands,
                    0.011612245f + 0.06860758f * bands};
  const float pale = 0.5f * smoothstep((bands - 0.8f) / 0.19999999f);
  Colour c = lerp(base, Colour{0.80695236f, 0.57758051f, 0.3515327f}, pale) * l;
  if (!left) c += Colour{0.017295418f, 0.0082173813f, 0.01403648f};  // bounce light
  return c;
}

namespace {

// The radius of a frond at each of the 24 steps of frond_step; the table's length, the loop bound
// and the divisor of t must change together.
constexpr float kFrondWidth[24] = {
    0.015200001f, 0.019697115f, 0.021835323f, 0.0207726f,    0.016989488f,  0.012912044f,
    0.0161919f,   0.017431404f, 0.016155945f, 0.012929461f,  0.010379408f,  0.012483044f,
    0.01294734f,  0.011614944f, 0.009070003f, 0.0076027364f, 0.008585665f,  0.008406623f,
    0.0071719876f, 0.0054233926f, 0.004584817f, 0.004516476f, 0.0038331538f, 0.0028485367f,
};

// Used by lagoon for both the sky and its reflection, so the two match. horizon_y must stay equal
// to the 0.42 where lagoon's water begins.
SkyParams lagoon_sky(float a) {
  SkyParams k;
  k.sun_x = 0.8f * a;
  k.sun_y = -0.2f;
  k.zenith = {0.013702081f, 0.15896086f, 0.63075721f};
  k.horizon_colour = {0.47932023f, 0.74540436f, 0.93868589f};
  k.horizon_y = 0.42f;
  k.sun_colour = {1.0f, 1.0f, 1.0f};
  k.disk = 0.0f;
  k.glow = 0.25f;
  k.clouds = 0.4f;
  k.cloud_colour = {1.0f, 1.0f, 1.0f};
  k.stars = 0.0f;
  return k;
}

// frond_step is the step t = k / 24 of the first frond (in frond order) that
// covers (x, y), at its smallest covering step, or a negative value.
float frond_step(std::uint32_t s, float a, float x, float y) {
  // The top of lagoon's trunk: at y = 0.18 its curve gives 0.25 * 0.82 * 0.82 = 0.1681. Changing
  // the trunk's bend or the crown's height means recomputing this number.
  const float crown_x = 0.86f * a - 0.1681f;
  constexpr float crown_y = 0.18f;
  // No frond reaches further than 0.28 + 0.12 from the crown, plus its width.
  const float cdx = x - crown_x;
  const float cdy = y - crown_y;
  // The furthest reach is 0.40 plus a width of 0.022, within 0.45; longer fronds would be cut off
  // here.
  if (cdx * cdx + cdy * cdy > 0.45f * 0.45f) return -1.0f;
  for (std::int32_t j = 0; j < 9; ++j) {
    const float len = hash01(s, j + 60, 7) * 0.06f + 0.22f;
    const float phi = 0.7f * static_cast<float>(j) - 2.9f + hash01(s, j + 50, 7) * 0.2f;
    const float cs = std::cos(phi);
    const float sn = std::sin(phi);
    for (int k = 0; k < 24; ++k) {
      const float t = static_cast<float>(k) / 24.0f;
      const float px = crown_x + cs * len * t;
      // The squared term makes the frond droop towards its tip.
      const float py = crown_y + sn * len * t + 0.12f * (t * t);
      const float dx = x - px;
      const float dy = y - py;
      if (std::sqrt(dx * dx + dy * dy) < kFrondWidth[k]) return t;
    }
  }
  return -1.0f;
}

}  // namespace

// Tests the layers from front to back (trunk, fronds, sky, water, sand) and returns the first that
// covers the point, so the order of the tests is the order of depth.
Colour lagoon(std::uint32_t s, float a, float x, float y) {
  const float trunk_x = 0.86f * a - 0.25f * ((1.0f - y) * (1.0f - y));
  if (y > 0.18f && std::fabs(x - trunk_x) < (0.6f * y + 0.6f) * 0.012f) {
    return {0.023153365f, 0.014443844f, 0.009134057f};
  }
  const float t = frond_step(s, a, x, y);
  if (t >= 0.0f) {
    return Colour{0.005938381f, 0.02466946f, 0.00395254f} * t + Colour{0.004391442f, 0.017641952f, 0.005181517f};
  }
  const SkyParams k = lagoon_sky(a);
  if (y <= 0.42f) return sky(s, k, x, y);

  // The waterline stays between about 0.62 and 0.74, so the division by shore - 0.42 below is
  // never by zero.
  const float shore = fbm(s, 6.0f * x, 0.0f, 3) * 1.4f * 0.02f + std::sin(5.0f * rnd(s, 1, 7) + 3.0f * x) * 0.04f + 0.68f;
  if (y < shore) {
    const float q = (y - 0.42f) / (shore - 0.42f);
    const float depth = std::pow(q, 1.4f);
    const float ca = unit(fbm(s ^ 3u, 30.0f * x, 40.0f * y, 3));
    const float caustics = ca * ca * ca * q * 0.35f;
    const Colour water{0.004024717f + 0.025532115f * depth + 0.6f * caustics,
                       0.068478182f + 0.56227905f * depth + 0.9f * caustics,
                       0.25415218f + 0.32342833f * depth + 0.9f * caustics};
    const float surf = smoothstep((y - (shore - 0.012f)) / (shore - (shore - 0.012f))) *
                       (noise::noise(s, 60.0f * x, 0.0f) * 0.4f + 0.6f);
    Colour c = lerp(water, Colour{0.90466136f, 0.93868589f, 0.93868589f}, surf);
    // The reflection reads the sky mirrored at the horizon and slightly squeezed: y = 0.52 looks
    // up 0.34. It fades to nothing at the shore.
    c += sky(s, k, x, 0.42f - 0.8f * (y - 0.42f)) * (1.0f - q) * 0.25f;
    return c;
  }
  const float tex = fbm(s ^ 4u, 80.0f * x, 80.0f * y, 3) * 1.4f * 0.12f + 0.9f;
  const Colour sand = Colour{0.87136722f, 0.71569365f, 0.47932023f} * tex;
  // The divisor is negative, so the ramp runs backwards: 1 at the waterline, 0.5 at 0.02 below it,
  // 0 from 0.04 on.
  const float wet = smoothstep((y - (shore + 0.04f)) / (shore - (shore + 0.04f)));
  return lerp(sand, Colour{0.51982242f, 0.39073834f, 0.2510049f}, wet);
}

}  // namespace scenes::paint
