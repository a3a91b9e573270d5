/*
 * Builds ColorOps records from settings in which a few values are changed, applies them to colours
 * of known OkLCh, and converts the results back to OkLab to measure what moved. The two helpers
 * carry this round trip: one makes a pixel from lightness, chroma and hue, the other reads the
 * chroma of a result. Checks that pass through the conversion use tolerances, while cut-offs and
 * untouched pixels are compared exactly.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "develop/settings.hpp"
#include "pipeline/colorops.hpp"

namespace {

using develop::settings::DevelopSettings;
using pipeline::colorops::ColorOps;
using pipeline::colorops::Rgb;
namespace co = pipeline::colorops;

constexpr float kPi = 3.14159265f;

Rgb lch(float L, float C, float h) { return co::from_oklab(L, C * std::cos(h), C * std::sin(h)); }
float chroma_of(const Rgb& c) {
  const Rgb lab = co::to_oklab(c);
  return std::hypot(lab[1], lab[2]);
}

TEST(ColorOps, NeutralRecordReturnsItsInputBitForBit) {
  const ColorOps ops = ColorOps::make(DevelopSettings{});
  EXPECT_TRUE(ops.identity());
  // Comparing bit patterns lets the NaN input match itself, which a float comparison never does,
  // and it would expose even a tiny change from a trip through OkLab.
  for (const Rgb c : {Rgb{0.2f, -0.5f, 1e30f}, Rgb{NAN, 1, 2}, Rgb{0, 0, 0}}) {
    const Rgb out = ops.apply(c, 0, 0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(std::bit_cast<std::uint32_t>(out[k]), std::bit_cast<std::uint32_t>(c[k]));
  }
}

TEST(ColorOps, BandHuesAndWeights) {
  const auto& h = co::band_hues();
  // The hues lie in [−π, π), so the bands do not ascend through the list: aqua is −2.88, the same
  // angle as about 3.40.
  const float want[8] = {0.51f, 0.92f, 1.92f, 2.49f, -2.88f, -1.68f, -1.16f, -0.28f};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(h[i], want[i], 0.02f) << i;
  EXPECT_NEAR(co::oklch_hue_of_srgb_hue(25), 0.78f, 0.02f);
  // −335 + 360 = 25, and the exact comparison demands that both spellings of the angle reach the
  // same float.
  EXPECT_EQ(co::oklch_hue_of_srgb_hue(-335), co::oklch_hue_of_srgb_hue(25));
  for (int i = 0; i < 8; ++i) {
    const auto w = co::band_weights(h[i]);
    EXPECT_NEAR(w[i], 1.0f, 1e-6) << i;
    float sum = 0;
    for (float v : w) sum += v;
    EXPECT_NEAR(sum, 1.0f, 1e-6);
  }
  // The inner wrap takes the short way between two centres, which matters where neighbours
  // straddle ±π: from 2.49 to −2.88 the raw difference −5.37 becomes about 0.91.
  const auto mid = co::band_weights(co::wrap(h[2] + co::wrap(h[3] - h[2]) / 2));
  EXPECT_NEAR(mid[2], 0.5f, 1e-5);
  EXPECT_NEAR(mid[3], 0.5f, 1e-5);
  for (float v : co::band_weights(NAN)) EXPECT_EQ(v, 0.0f);
}

TEST(ColorOps, SaturationAndVibrance) {
  DevelopSettings s;
  s.color.saturation = -100;
  const Rgb c = lch(0.6f, 0.1f, 1.0f);
  EXPECT_NEAR(chroma_of(ColorOps::make(s).apply(c, 0, 0)), 0.0f, 1e-6);
  // This record is an identity on its own, so apply has to consider the local terms before it may
  // return its input unchanged.
  EXPECT_NEAR(chroma_of(ColorOps::make(DevelopSettings{}).apply(c, -1, 0)), 0.0f, 1e-6);
  // Vibrance raises low chroma, skin least, and nothing at chroma 0.22.
  DevelopSettings v;
  v.color.vibrance = 100;
  const ColorOps vib = ColorOps::make(v);
  const float skin = co::oklch_hue_of_srgb_hue(25), blue = co::oklch_hue_of_srgb_hue(225);
  // Both samples share lightness 0.6 and chroma 0.03, so a difference in gain can come from hue
  // alone.
  const float skin_gain = chroma_of(vib.apply(lch(0.6f, 0.03f, skin), 0, 0)) / 0.03f;
  const float blue_gain = chroma_of(vib.apply(lch(0.6f, 0.03f, blue), 0, 0)) / 0.03f;
  EXPECT_GT(blue_gain, skin_gain);
  EXPECT_GT(skin_gain, 1.0f);
  EXPECT_NEAR(chroma_of(vib.apply(lch(0.6f, 0.23f, blue), 0, 0)), chroma_of(lch(0.6f, 0.23f, blue)), 1e-5);
  // A grey stays grey, up to the residual chroma of the conversion.
  const Rgb grey{0.3f, 0.3f, 0.3f};
  const Rgb out = vib.apply(grey, 0.5f, 0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], 0.3f, 2e-3);
}

TEST(ColorOps, MixerFadesInWithChroma) {
  DevelopSettings s;
  s.mixer.blue.lum = 100;
  const ColorOps ops = ColorOps::make(s);
  const float blue = co::band_hues()[5];
  const float l_full = co::to_oklab(ops.apply(lch(0.5f, 0.15f, blue), 0, 0))[0];
  const float l_half = co::to_oklab(ops.apply(lch(0.5f, 0.06f, blue), 0, 0))[0];
  // The full shift is √0.5 · 0.18 ≈ 0.127, taking L from 0.5 to about 0.627; at chroma 0.06 half
  // of it, about 0.064, is left.
  EXPECT_NEAR(l_full - 0.5f, std::sqrt(0.5f) * 0.18f, 2e-4);
  EXPECT_NEAR(l_half - 0.5f, std::sqrt(0.5f) * 0.18f * 0.5f, 2e-4);
}

TEST(ColorOps, PointColoursAndBlackAndWhite) {
  DevelopSettings s;
  s.point_colors.resize(9);
  for (auto& p : s.point_colors) p.hue_shift = 10;
  s.point_colors[0].hue_shift = 0;
  // Seven fits a limit of eight applied to the list first, with the unshifted sample dropped
  // afterwards; dropping it first would leave eight.
  EXPECT_EQ(ColorOps::make(s).points.size(), 7u);
  s.profile.id = "zv.bw.sepia";
  const ColorOps bw = ColorOps::make(s);
  EXPECT_TRUE(bw.points.empty());
  ASSERT_TRUE(bw.bw_mix);
  const Rgb g = co::to_oklab(bw.apply(lch(0.6f, 0.1f, 2.0f), 0, 0));
  EXPECT_NEAR(g[1], 0, 1e-5);
  EXPECT_NEAR(g[2], 0, 1e-5);
  // A near-grey sample selects by lightness and chroma only.
  develop::settings::PointColor p;
  p.chroma = 0.01;
  p.lum = 0.5;
  p.hue = 0;
  const auto k = co::PointK::make(p);
  EXPECT_GT(k.weight(0.5f, 0.01f, 2.5f), 0.99f);
  EXPECT_EQ(k.weight(0.9f, 0.01f, 2.5f), 0.0f);
}

TEST(ColorOps, GradingWeightsAtMidLightness) {
  DevelopSettings s;
  s.grading.shadows = {0, 100, 0};
  s.grading.blending = 0;
  s.grading.balance = 0;
  const ColorOps ops = ColorOps::make(s);
  const float full = ops.grading->wheels[0].a;
  const Rgb at_half = co::to_oklab(ops.grade(0.5f, 0, 0));
  // The input is grey, so the a measured after grading is the wheel's own offset times the shadows
  // weight at that lightness: all of it at 0.3, about a tenth at 0.5, none at 0.7.
  EXPECT_NEAR(at_half[1], 0.104f * full, 0.002f);
  const Rgb dark = co::to_oklab(ops.grade(0.3f, 0, 0));
  EXPECT_NEAR(dark[1], full, 1e-4);
  const Rgb light = co::to_oklab(ops.grade(0.7f, 0, 0));
  EXPECT_NEAR(light[1], 0, 1e-4);
}

TEST(ColorOps, Calibration) {
  develop::settings::Calibration c;
  EXPECT_FALSE(co::calibration_matrix(c));
  c.red_hue = 100;
  const auto m = co::calibration_matrix(c);
  ASSERT_TRUE(m);
  const Rgb white = co::calibrate(m, 0, {1, 1, 1});
  for (float v : white) EXPECT_NEAR(v, 1.0f, 1e-5);
  const Rgb red = co::calibrate(m, 0, {1, 0, 0});
  EXPECT_GT(std::abs(red[1] - 0.0f) + std::abs(red[2]), 0.01f);
  // The shadows tint keeps luminance and moves green in the shadows only.
  const Rgb dark = co::calibrate(std::nullopt, 1.0f, {0.001f, 0.001f, 0.001f});
  // The three weights add up to 1, so the grey input has luminance 0.001, and the fall in green
  // must be made up by the other channels.
  EXPECT_NEAR(0.2627f * dark[0] + 0.678f * dark[1] + 0.0593f * dark[2], 0.001f, 1e-7);
  EXPECT_LT(dark[1], 0.001f);
  const Rgb bright = co::calibrate(std::nullopt, 1.0f, {1, 1, 1});
  // Exact equality holds only if the tint has faded out completely at this brightness.
  EXPECT_EQ(bright, (Rgb{1, 1, 1}));
  (void)kPi;
}

}  // namespace
