/*
 * Applies the colour sliders to one pixel at a time in OkLab. Settings are first converted to
 * float constants by the make functions; ColorOps::apply then converts a pixel, runs mixer, point
 * colours, vibrance, saturation, local hue and the black-and-white mix in that order, and hands
 * the result to grade, which adds the tints and converts back. The order matters because each step
 * chooses its strength from the hue and chroma left by the one before. Calibration is separate and
 * works on linear RGB.
 */
#include "pipeline/colorops.hpp"

#include <cmath>
#include <numbers>

#include "color/perceptual.hpp"
#include "color/space.hpp"
#include "pipeline/internal/kernel.hpp"

namespace pipeline::colorops {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

float sstep(float e0, float e1, float x) { return internal::smoothstep(e0, e1, x); }

// pos: wrap(x) brought into [0, 2π).
float pos(float x) {
  float w = wrap(x);
  if (w < 0.0f) w += kTwoPi;
  // Adding 2π to a tiny negative angle can round to exactly 2π, which lies outside the range.
  if (w >= kTwoPi) w -= kTwoPi;
  return w;
}

float clamp100(double v) { return static_cast<float>(std::clamp(v, -100.0, 100.0) / 100.0); }

// Shares a hue between the two bands around it with a cosine crossfade, so the weights add up to
// 1: a hue on a band gives it 1, and one midway gives 0.5 to each. The hues must ascend around the
// circle.
std::array<float, 8> weights_from(const std::array<float, 8>& hues, float h) {
  std::array<float, 8> w{};
  for (std::size_t i = 0; i < 8; ++i) {
    const float span = pos(hues[(i + 1) % 8] - hues[i]);
    const float d = pos(h - hues[i]);
    if (d <= span) {
      const float s = 0.5f - 0.5f * std::cos(kPi * d / span);
      w[i] += 1.0f - s;
      w[(i + 1) % 8] += s;
      // A hue exactly on a band also matches the following interval; without the break that band
      // would be counted twice.
      break;
    }
  }
  return w;
}

// Weak colours change most, and the effect fades to nothing at chroma 0.22. With vibrance 0.3 and
// chroma 0.11 the factor is 1 + 0.3 · 0.25 · 1.2 = 1.09. Positive vibrance is cut to 40% at the
// skin hue, giving 1.036 there. The floor stops strong negative values from inverting the colour.
float vibrance_factor(float vibrance, float c, float h, float skin_hue) {
  const float low = 1.0f - std::clamp(c / 0.22f, 0.0f, 1.0f);
  float skin = 1.0f;
  if (vibrance > 0.0f) {
    const float q = wrap(h - skin_hue) / 0.35f;
    skin = 1.0f - 0.6f * std::exp(-q * q);
  }
  return std::max(1.0f + vibrance * low * low * skin * 1.2f, 0.0f);
}

}  // namespace

// Brings an angle into [−π, π), so that a difference of hues is the short way round: 3π/2 becomes
// −π/2. fmod keeps the sign of its input, hence the correction for negatives.
float wrap(float x) {
  float r = std::fmod(x + kPi, kTwoPi);
  if (r < 0.0f) r += kTwoPi;
  return r - kPi;
}

Rgb to_oklab(const Rgb& rgb) {
  const auto& m = color::perceptual::mats();
  const auto lms = internal::mul(m.to_lms, rgb[0], rgb[1], rgb[2]);
  // cbrt accepts the negative components that out-of-gamut colours produce, where pow would return
  // NaN.
  return internal::mul(m.to_lab, std::cbrt(lms[0]), std::cbrt(lms[1]), std::cbrt(lms[2]));
}

Rgb from_oklab(float L, float a, float b) {
  const auto& m = color::perceptual::mats();
  const auto l = internal::mul(m.from_lab, L, a, b);
  return internal::mul(m.from_lms, l[0] * l[0] * l[0], l[1] * l[1] * l[1], l[2] * l[2] * l[2]);
}

// Builds the fully saturated sRGB colour of this hue, decodes it to linear light, converts it to
// Rec. 2020 and reads its OkLab hue in radians. At 30° the sector is 0 and x is 0.5, giving the
// orange (1, 0.5, 0).
float oklch_hue_of_srgb_hue(double degrees) {
  double d = std::fmod(degrees, 360.0);
  if (d < 0.0) d += 360.0;
  const double h = d / 60.0;
  // A tiny negative input can round to 360 above, making h equal 6; the clamp puts it in the last
  // sector, where x = 0 yields red as it should.
  const int sector = std::clamp(static_cast<int>(std::floor(h)), 0, 5);
  const double x = 1.0 - std::abs(std::fmod(h, 2.0) - 1.0);
  color::Vec3 c;
  switch (sector) {
    case 0: c = {1, x, 0}; break;
    case 1: c = {x, 1, 0}; break;
    case 2: c = {0, 1, x}; break;
    case 3: c = {0, x, 1}; break;
    case 4: c = {x, 0, 1}; break;
    default: c = {1, 0, x}; break;
  }
  for (double& v : c) v = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
  static const color::Mat3 to2020 = color::RgbSpace::SRGB.to_space(color::RgbSpace::REC2020);
  const color::Vec3 r = to2020.apply(c);
  const Rgb lab = to_oklab({static_cast<float>(r[0]), static_cast<float>(r[1]), static_cast<float>(r[2])});
  return std::atan2(lab[2], lab[1]);
}

const std::array<float, 8>& band_hues() {
  static const std::array<float, 8> hues = [] {
    // The order fixes the band indices used throughout: red, orange, yellow, green, aqua, blue,
    // purple, magenta.
    const double deg[8] = {0, 30, 60, 120, 180, 225, 270, 315};
    std::array<float, 8> h{};
    for (std::size_t i = 0; i < 8; ++i) h[i] = oklch_hue_of_srgb_hue(deg[i]);
    return h;
  }();
  return hues;
}

std::array<float, 8> band_weights(float h) { return weights_from(band_hues(), h); }

PointK PointK::make(const develop::settings::PointColor& p) {
  PointK k;
  k.lum = static_cast<float>(p.lum);
  k.chroma = static_cast<float>(std::max(p.chroma, 0.0));
  k.hue = static_cast<float>(p.hue * std::numbers::pi / 180.0);
  k.hue_shift = static_cast<float>(std::clamp(p.hue_shift, -100.0, 100.0) / 100.0 * 0.5);
  k.sat_shift = clamp100(p.sat_shift);
  k.lum_shift = static_cast<float>(std::clamp(p.lum_shift, -100.0, 100.0) / 100.0 * 0.2);
  k.variance = static_cast<float>(std::clamp(p.variance, -100.0, 100.0) / 100.0 * 0.8);
  // Range 50 means a scale of 1, and 100 means 2. Together with the constants added below, the
  // floor of 0.05 keeps each width above zero, so the falloffs in weight never collapse. At range
  // 50 and hue range 50 the hue width is 0.4 radians.
  const double r = std::max(std::clamp(p.range, 0.0, 100.0) / 50.0, 0.05);
  k.hue_width = static_cast<float>(r * (0.6 * std::clamp(p.hue_range, 0.0, 100.0) / 100.0 + 0.1));
  k.chroma_width = static_cast<float>(r * (0.12 * std::clamp(p.sat_range, 0.0, 100.0) / 100.0 + 0.02));
  k.lum_width = static_cast<float>(r * (0.4 * std::clamp(p.lum_range, 0.0, 100.0) / 100.0 + 0.05));
  return k;
}

// The product of three falloffs, each full within half its width and zero from the full width on.
float PointK::weight(float L, float C, float h) const {
  float wh = 1.0f;
  // A picked colour that is nearly grey has no dependable hue, so hue is ignored for it. Otherwise
  // near-grey pixels are faded out, as their own hue is noise.
  if (!(chroma < 0.02f)) {
    wh = (1.0f - sstep(0.5f * hue_width, hue_width, std::abs(wrap(h - hue)))) * sstep(0.005f, 0.025f, C);
  }
  if (!(wh > 0.0f)) return 0.0f;
  const float wc = 1.0f - sstep(0.5f * chroma_width, chroma_width, std::abs(C - chroma));
  const float wl = 1.0f - sstep(0.5f * lum_width, lum_width, std::abs(L - lum));
  return wh * wc * wl;
}

void PointK::apply(float& L, float& C, float& h) const {
  const float w = weight(L, C, h);
  if (!(w > 0.0f)) return;
  const float h0 = h, c0 = C, l0 = L;
  // Variance scales the distance from the picked colour: at full weight −0.8 moves a hue 0.1
  // radians away to 0.02, while positive values spread colours apart.
  h = h0 + w * (variance * wrap(h0 - hue) + hue_shift);
  C = std::max((c0 + w * variance * (c0 - chroma)) * (1.0f + w * sat_shift), 0.0f);
  L = l0 + w * (variance * (l0 - lum) + lum_shift);
}

bool bw_mode(const develop::settings::DevelopSettings& s) {
  return s.treatment == develop::settings::Treatment::Bw || s.profile.id == "zv.mono" ||
         s.profile.id.starts_with("zv.bw.");
}

ColorOps ColorOps::make(const develop::settings::DevelopSettings& s) {
  ColorOps ops;
  ops.vibrance = static_cast<float>(s.color.vibrance / 100.0);
  ops.saturation = static_cast<float>(s.color.saturation / 100.0);
  for (std::size_t i = 0; i < 8; ++i) {
    const auto& b = s.mixer.band(i);
    ops.mix_hue[i] = static_cast<float>(b.hue / 100.0 * 0.5);
    ops.mix_sat[i] = static_cast<float>(b.sat / 100.0);
    ops.mix_lum[i] = static_cast<float>(b.lum / 100.0 * 0.18);
  }
  // Recorded so that apply can skip the hue weighting when each band is neutral.
  ops.mixer = !s.mixer.is_neutral();
  if (bw_mode(s)) {
    const auto& m = s.bw_mix;
    const double v[8] = {m.red, m.orange, m.yellow, m.green, m.aqua, m.blue, m.purple, m.magenta};
    std::array<float, 8> bw{};
    for (std::size_t i = 0; i < 8; ++i) bw[i] = static_cast<float>(v[i] / 100.0);
    // Set even when all eight values are 0, because its presence is what makes apply remove the
    // colour.
    ops.bw_mix = bw;
  } else {
    // The limit of eight counts before neutral points are skipped. Leaving those out keeps the
    // list empty when nothing changes, which the short paths in apply depend on.
    const std::size_t n = std::min<std::size_t>(s.point_colors.size(), 8);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& p = s.point_colors[i];
      if (p.hue_shift != 0.0 || p.sat_shift != 0.0 || p.lum_shift != 0.0 || p.variance != 0.0) {
        ops.points.push_back(PointK::make(p));
      }
    }
  }
  if (!s.grading.is_neutral()) {
    Grading g;
    const develop::settings::Wheel* w[4] = {&s.grading.shadows, &s.grading.midtones, &s.grading.highlights,
                                            &s.grading.global};
    for (std::size_t i = 0; i < 4; ++i) {
      const double th = oklch_hue_of_srgb_hue(w[i]->hue);
      // Each wheel becomes an offset in the OkLab colour plane, 0.09 long at saturation 100.
      g.wheels[i] = {static_cast<float>(std::cos(th) * w[i]->sat / 100.0 * 0.09),
                     static_cast<float>(std::sin(th) * w[i]->sat / 100.0 * 0.09),
                     static_cast<float>(w[i]->lum / 100.0 * 0.12)};
    }
    g.blending = static_cast<float>(s.grading.blending / 100.0);
    g.balance = static_cast<float>(s.grading.balance / 100.0);
    ops.grading = g;
  }
  ops.skin_hue = oklch_hue_of_srgb_hue(25.0);
  return ops;
}

bool ColorOps::identity() const {
  return vibrance == 0.0f && saturation == 0.0f && !mixer && points.empty() && !bw_mix && !grading;
}

Rgb ColorOps::apply(const Rgb& rgb, float local_sat, float local_hue) const {
  // Returning the input untouched keeps its exact bits, which a trip through OkLab would not.
  if (identity() && local_hue == 0.0f && local_sat == 0.0f) return rgb;
  Rgb lab = to_oklab(rgb);
  float L = lab[0], a = lab[1], b = lab[2];
  // Without a hue-dependent step the colour is scaled directly along a and b, which saves most of
  // the trigonometry; the hue is computed just for the skin protection of positive vibrance.
  if (!mixer && points.empty() && local_hue == 0.0f && !bw_mix) {
    const float c0 = std::sqrt(a * a + b * b);
    float c = c0;
    if (vibrance != 0.0f) {
      const float h = vibrance > 0.0f ? std::atan2(b, a) : 0.0f;
      c *= vibrance_factor(vibrance, c, h, skin_hue);
    }
    if (saturation != 0.0f || local_sat != 0.0f) c *= std::max(local_sat + saturation + 1.0f, 0.0f);
    // A pure grey has c0 = 0, and dividing by it would turn the pixel into NaN.
    if (a * a + b * b > 0.0f) {
      a *= c / c0;
      b *= c / c0;
    }
    return grade(L, a, b);
  }
  float c = std::hypot(a, b);
  float h = std::atan2(b, a);
  if (mixer) {
    const auto w = band_weights(h);
    float dh = 0.0f, ds = 0.0f, dl = 0.0f;
    for (std::size_t i = 0; i < 8; ++i) {
      dh += w[i] * mix_hue[i];
      ds += w[i] * mix_sat[i];
      dl += w[i] * mix_lum[i];
    }
    // Fades the hue and lightness shifts for weak chroma, where the hue is unreliable. The
    // saturation change needs no fade since it multiplies the chroma.
    const float cw = std::min(c / 0.12f, 1.0f);
    const float l0 = L;
    h = h + cw * dh;
    c = c * std::max(1.0f + ds, 0.0f);
    // The shift grows with the square root of lightness: at L = 0.64, a full shift of 0.1 adds
    // 0.08. The floor keeps some effect in the darkest tones.
    L = l0 + std::sqrt(std::max(l0, 0.05f)) * cw * dl;
  }
  // Each point sees the colour as the previous one left it, so their order affects the result.
  for (const PointK& k : points) k.apply(L, c, h);
  if (vibrance != 0.0f) c *= vibrance_factor(vibrance, c, h, skin_hue);
  if (saturation != 0.0f || local_sat != 0.0f) c *= std::max(local_sat + saturation + 1.0f, 0.0f);
  h += local_hue;
  if (bw_mix) {
    // Weighted anew because the hue may have moved since the mixer.
    const auto w = band_weights(h);
    float m = 0.0f;
    for (std::size_t i = 0; i < 8; ++i) m += w[i] * (*bw_mix)[i];
    // A mix of 60 raises a colour with chroma 0.2 or more by 0.6 · 0.25 = 0.15; greys stay put.
    L = std::max(L + std::min(c / 0.2f, 1.0f) * m * 0.25f, 0.0f);
    // Colour ends here, but grade can still add a tint to the grey.
    c = 0.0f;
  }
  return grade(L, c * std::cos(h), c * std::sin(h));
}

Rgb ColorOps::grade(float L, float a, float b) const {
  if (grading) {
    const Grading& g = *grading;
    const float width = 0.15f + 0.5f * g.blending;
    const float m = 0.5f - 0.25f * g.balance;
    // With blending 50 and balance 0 the width is 0.4 and m is 0.5, so highlights rise from 0.4 to
    // 0.9 and shadows fall from 0.1 to 0.6. At L = 0.5 each has 0.104, leaving 0.792 for the
    // midtones. A positive balance lowers m and extends the highlights.
    const float wh = sstep(m - 0.25f * width, m + width, L);
    const float ws = 1.0f - sstep(m - width, m + 0.25f * width, L);
    const float wm = std::max(1.0f - ws - wh, 0.0f);
    // The fourth wheel applies everywhere, independent of lightness.
    const float weights[4] = {ws, wm, wh, 1.0f};
    float da = 0.0f, db = 0.0f, dl = 0.0f;
    for (std::size_t i = 0; i < 4; ++i) {
      da += weights[i] * g.wheels[i].a;
      db += weights[i] * g.wheels[i].b;
      dl += weights[i] * g.wheels[i].L;
    }
    a += da;
    b += db;
    L += dl;
  }
  return from_oklab(L, a, b);
}

std::optional<color::Mat3F> calibration_matrix(const develop::settings::Calibration& c) {
  const double hue[3] = {c.red_hue, c.green_hue, c.blue_hue};
  const double sat[3] = {c.red_sat, c.green_sat, c.blue_sat};
  bool all_zero = true;
  for (int i = 0; i < 3; ++i) all_zero = all_zero && hue[i] == 0.0 && sat[i] == 0.0;
  // No matrix tells calibrate to skip the multiplication.
  if (all_zero) return std::nullopt;
  color::Mat3 m{};
  for (int i = 0; i < 3; ++i) {
    Rgb unit{0, 0, 0};
    unit[static_cast<std::size_t>(i)] = 1.0f;
    const Rgb lab = to_oklab(unit);
    const double C = std::hypot(lab[1], lab[2]) * (1.0 + 0.6 * std::clamp(sat[i], -100.0, 100.0) / 100.0);
    const double h = std::atan2(lab[2], lab[1]) + 0.5 * std::clamp(hue[i], -100.0, 100.0) / 100.0;
    const Rgb col = from_oklab(lab[0], static_cast<float>(C * std::cos(h)), static_cast<float>(C * std::sin(h)));
    // Each column is the colour that a pure red, green or blue input becomes after its hue and
    // chroma shift.
    for (int r = 0; r < 3; ++r) m[r][i] = col[static_cast<std::size_t>(r)];
  }
  if (!(std::abs(m.det()) >= 1e-300)) return std::nullopt;
  // Solves for the column scales that make the primaries add up to (1, 1, 1) again, so neutral
  // greys stay neutral whatever the sliders do.
  const color::Vec3 s = m.inverse().apply({1, 1, 1});
  const color::Mat3 scaled = m.mul(color::Mat3::diag(s));
  return scaled.to_f32();
}

Rgb calibrate(const std::optional<color::Mat3F>& m, float shadow_tint, const Rgb& in) {
  Rgb c = in;
  if (m) {
    const auto r = internal::mul(*m, c[0], c[1], c[2]);
    c = {internal::pos(r[0]), internal::pos(r[1]), internal::pos(r[2])};
  }
  if (shadow_tint != 0.0f) {
    const float y0 = 0.2627f * c[0] + 0.678f * c[1] + 0.0593f * c[2];
    // The tint acts fully from five stops below grey and ends half a stop below it. The floor
    // avoids the logarithm of zero.
    const float w = 1.0f - sstep(-5.0f, -0.5f, std::log2(std::max(y0, 1e-7f) / 0.18f));
    c[1] *= std::max(1.0f - 0.3f * shadow_tint * w, 0.0f);
    const float y1 = std::max(0.2627f * c[0] + 0.678f * c[1] + 0.0593f * c[2], 1e-9f);
    // Changing green alters the luminance, so all channels are rescaled to restore it. For a dark
    // grey with tint 0.5, green is multiplied by 0.85 and k is about 1.11.
    const float k = y0 / y1;
    c = {c[0] * k, c[1] * k, c[2] * k};
  }
  return c;
}

}  // namespace pipeline::colorops
