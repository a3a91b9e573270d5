// The mathematics of the DNG camera-profile tables: trilinear lookup in a
// hue/saturation/value table and its application to a colour, blending of
// two illuminants' maps, the tables for one white balance, and the profile
// tone curve.
#include <algorithm>
#include <cmath>

#include "color/space.hpp"
#include "raw/profile.hpp"

namespace raw::profile {

namespace {

using Entry = std::array<float, 3>;

// Brings a hue into the circle, with a cheap path for one turn either way and fmod for the rest;
// 726 gives 6. A tiny negative hue can round to exactly 360 when 360 is added, so callers must
// cope with that upper end. NaN and infinity become 0.
float wrap_hue(float h) {
  if (!std::isfinite(h)) return 0.0f;
  if (h < 0.0f && h >= -360.0f) return h + 360.0f;
  if (h >= 360.0f && h < 720.0f) return h - 360.0f;
  if (h >= 0.0f && h < 360.0f) return h;
  float r = std::fmod(h, 360.0f);
  if (r < 0.0f) r += 360.0f;
  return r;
}

float clamp01(float v) {
  if (!(v > 0.0f)) return 0.0f;  // also NaN
  return v > 1.0f ? 1.0f : v;
}

Entry lerp(const Entry& a, const Entry& b, float t) {
  return {a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t};
}

float srgb_encode(float v) { return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f; }
float srgb_decode(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

}  // namespace

std::array<float, 3> HsvTable::lookup(float hue, float sat, float val) const {
  // An empty table acts as the neutral entry: no shift, both scales 1.
  if (hue_divisions == 0 || sat_divisions == 0) return {0.0f, 1.0f, 1.0f};
  const std::size_t H = hue_divisions, S = sat_divisions, V = val_divisions;
  auto entry = [&](std::size_t h, std::size_t s, std::size_t v) -> Entry {
    // Value is the outermost axis, then hue, with saturation running fastest. For H = 4, S = 2, V
    // = 3, entry h = 1, s = 1, v = 2 is at 2 * (1 + 4 * 2) + 1 = 19.
    const std::size_t i = V < 2 ? h * S + s : S * (h + H * v) + s;
    // A table shorter than its divisions promise reads as neutral there, not out of bounds.
    if (i * 3 + 2 >= data.size()) return {0.0f, 1.0f, 1.0f};
    return {data[i * 3], data[i * 3 + 1], data[i * 3 + 2]};
  };
  float hf = wrap_hue(hue) / 360.0f * static_cast<float>(H);
  hf = std::clamp(hf, 0.0f, static_cast<float>(H));
  // A hue rounded up to 360 gives hf = H, so the column is held at H - 1 and the fraction becomes
  // 1, which lands on column 0 as it should.
  const std::size_t h0 = std::min(static_cast<std::size_t>(hf), H - 1);
  // Hue is a circle: the last column blends into the first. With 90 columns, hue 358 is 89.5,
  // halfway between columns 89 and 0.
  const std::size_t h1 = (h0 + 1) % H;
  const float fh = clamp01(hf - static_cast<float>(h0));
  const float sf = clamp01(sat) * static_cast<float>(S - 1);
  // Stopping at S - 2 keeps a right-hand neighbour for saturation 1, which is then reached with a
  // fraction of 1. With a single division both indices are 0.
  const std::size_t s0 = std::min(static_cast<std::size_t>(sf), S >= 2 ? S - 2 : 0);
  const std::size_t s1 = std::min(s0 + 1, S - 1);
  const float fs = clamp01(sf - static_cast<float>(s0));
  auto plane = [&](std::size_t v) {
    const Entry a = lerp(entry(h0, s0, v), entry(h0, s1, v), fs);
    const Entry b = lerp(entry(h1, s0, v), entry(h1, s1, v), fs);
    return lerp(a, b, fh);
  };
  if (V < 2) return plane(0);
  const float vf = clamp01(val) * static_cast<float>(V - 1);
  // V is at least 2 here, so V - 2 cannot wrap below zero.
  const std::size_t vi = std::min(static_cast<std::size_t>(vf), V - 2);
  const float fv = clamp01(vf - static_cast<float>(vi));
  return lerp(plane(vi), plane(vi + 1), fv);
}

std::array<float, 3> HsvTable::apply(const std::array<float, 3>& rgb) const {
  const float r = rgb[0], g = rgb[1], b = rgb[2];
  const float M = std::max({r, g, b});
  // Black, negative, infinite and NaN maxima return unchanged, which also keeps the division by M
  // below sound.
  if (!(std::isfinite(M) && M > 0.0f)) return rgb;
  const float m = std::min({r, g, b});
  const float delta = M - m;
  // Hue is in sixths of the circle until it is scaled to degrees; a grey keeps hue 0.
  float h = 0.0f;
  if (delta > 0.0f) {
    if (r == M) {
      h = (g - b) / delta;
      if (h < 0.0f) h += 6.0f;
      if (h >= 6.0f) h -= 6.0f;
    } else if (g == M) {
      h = (b - r) / delta + 2.0f;
    } else {
      h = (r - g) / delta + 4.0f;
    }
    h *= 60.0f;
  }
  const float s = delta / M;
  const float v0 = srgb_value ? srgb_encode(std::min(M, 1.0f)) : M;
  const auto [shift, sscale, vscale] = lookup(h, s, v0);
  // A negative component makes the saturation exceed 1. Such a colour is never saturated further;
  // its scale is capped at 1 so it can only stay or fall.
  const float s2 = s <= 1.0f ? std::min(s * sscale, 1.0f) : s * std::min(sscale, 1.0f);
  float v;
  if (srgb_value) {
    if (M <= 1.0f) {
      // A scale of exactly 1 returns M itself, avoiding the rounding of an encode and decode round
      // trip.
      v = vscale != 1.0f ? srgb_decode(std::min(v0 * vscale, 1.0f)) : M;
    } else {
      // Above 1 the encoded axis ends, so the decoded scale multiplies M directly, and capping it
      // at 1 means highlights are never raised.
      v = M * srgb_decode(std::min(vscale, 1.0f));
    }
  } else {
    v = M <= 1.0f ? std::min(M * vscale, 1.0f) : M * std::min(vscale, 1.0f);
  }
  const float hue = wrap_hue(h + shift) / 60.0f;
  auto sector = static_cast<int>(hue);
  const float f = hue - static_cast<float>(sector);
  // A hue rounded up to 360 gives sector 6 with f = 0, which is the same colour as sector 0. The
  // order matters: f must be taken before the sector is reset.
  if (sector >= 6) sector = 0;
  const float p = v * (1.0f - s2);
  const float q = v * (1.0f - s2 * f);
  const float t = v * (1.0f - s2 * (1.0f - f));
  switch (sector) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
  }
}

// The weight is the share of the first table: 1 gives the first, 0 the second, and NaN counts as
// 0. Hue shifts mix as plain numbers, so 10 and -10 at weight 0.25 give -5. Tables with different
// divisions have no matching entries and give none.
std::optional<HsvTable> HsvTable::blend(const HsvTable& first, const HsvTable& second, double weight) {
  if (first.hue_divisions != second.hue_divisions || first.sat_divisions != second.sat_divisions ||
      first.val_divisions != second.val_divisions)
    return std::nullopt;
  float w = static_cast<float>(std::clamp(std::isnan(weight) ? 0.0 : weight, 0.0, 1.0));
  HsvTable out = first;
  // Cut to whole triples present in both tables.
  const std::size_t n = std::min(first.data.size(), second.data.size()) / 3 * 3;
  out.data.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.data[i] = first.data[i] * w + second.data[i] * (1.0f - w);
  return out;
}

std::optional<HsvTable> ProfileLook::hue_sat_for(double weight) const {
  const auto& a = hue_sat_maps[0];
  const auto& b = hue_sat_maps[1];
  if (a && b) {
    if (auto mixed = HsvTable::blend(*a, *b, weight)) return mixed;
    // Maps of different sizes cannot be mixed, so the first is used alone whatever the weight.
    return a;
  }
  return a ? a : b;
}

std::optional<ProfileTables> ProfileTables::make(const ProfileLook& look, double weight) {
  ProfileTables t;
  t.hue_sat_map = look.hue_sat_for(weight);
  t.look_table = look.look_table;
  // The tables need a map or a look table to work on; a profile with neither gives none.
  if (!t.hue_sat_map && !t.look_table) return std::nullopt;
  // Read right to left: Rec. 2020 to XYZ, adaptation from its white to the ProPhoto white, then
  // XYZ to ProPhoto. The adaptation keeps white at equal components.
  const ::color::Mat3 to = ::color::RgbSpace::PROPHOTO.from_xyz()
                               .mul(::color::bradford(::color::RgbSpace::REC2020.white, ::color::RgbSpace::PROPHOTO.white))
                               .mul(::color::RgbSpace::REC2020.to_xyz());
  if (!(std::fabs(to.det()) >= 1e-300)) return std::nullopt;
  t.to_prophoto = to.to_f32();
  t.from_prophoto = to.inverse().to_f32();
  return t;
}

float ToneCurve::eval(float x) const {
  const std::size_t n = points.size();
  // No points means the identity within 0 to 1, and a single point means a constant.
  if (n == 0) return clamp01(x);
  if (n == 1) return clamp01(points[0].second);
  const float lo = points.front().first, hi = points.back().first;
  if (!(x >= lo)) x = lo;  // also NaN
  if (x > hi) x = hi;
  std::size_t i = static_cast<std::size_t>(
      std::upper_bound(points.begin(), points.end(), x, [](float v, const auto& p) { return v < p.first; }) -
      points.begin());
  // At the last input upper_bound returns n, and the clamp brings it back so that i - 1 and i
  // always bound a real segment.
  i = std::clamp<std::size_t>(i, 1, n - 1);
  auto secant = [&](std::size_t k) {  // of segment [k, k + 1]
    return (points[k + 1].second - points[k].second) / (points[k + 1].first - points[k].first);
  };
  // The harmonic mean of the neighbouring slopes leans to the flatter one: slopes 1 and 3 give
  // 1.5, not 2. A flat side or a change of direction gives 0, which keeps the curve from
  // overshooting its points.
  auto tangent = [&](std::size_t k) {
    if (k == 0) return secant(0);
    if (k == n - 1) return secant(n - 2);
    const float d0 = secant(k - 1), d1 = secant(k);
    if (d0 * d1 <= 0.0f) return 0.0f;
    return 2.0f / (1.0f / d0 + 1.0f / d1);
  };
  const float x0 = points[i - 1].first, x1 = points[i].first;
  const float y0 = points[i - 1].second, y1 = points[i].second;
  const float w = x1 - x0;
  const float t = (x - x0) / w;
  const float t2 = t * t, t3 = t2 * t;
  // Cubic Hermite form. The tangents are slopes per unit of x, so they are multiplied by w to fit
  // t, which runs from 0 to 1.
  const float y = (2.0f * t3 - 3.0f * t2 + 1.0f) * y0 + (t3 - 2.0f * t2 + t) * w * tangent(i - 1) +
                  (3.0f * t2 - 2.0f * t3) * y1 + (t3 - t2) * w * tangent(i);
  return clamp01(y);
}

}  // namespace raw::profile
