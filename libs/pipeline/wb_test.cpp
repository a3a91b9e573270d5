/*
 * Checks which white a render uses and which matrix follows from it, with hand-built inputs
 * instead of decoded images. Two builders make the source and settings, while legacy_white is
 * given bare numbers. A default SourceInfo serves as the ordinary source. The pair 6500 / 0 recurs
 * because it is the neutral point of the legacy scale, where the as-shot white must come back
 * unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "color/cct.hpp"
#include "pipeline/wb.hpp"

namespace {

using develop::settings::DevelopSettings;
using develop::settings::WbMode;
using develop::settings::WbScale;
using pipeline::SourceInfo;
namespace loc = pipeline::local;

// With relative set, t and n are ignored and the as-shot white is 6500 / 0.
SourceInfo raw_source(bool relative, bool fitted, double t = 5000, double n = 3) {
  SourceInfo s;
  s.raw = true;
  s.relative_wb = relative;
  s.fitted_look = fitted;
  s.as_shot_temp = relative ? 6500 : t;
  s.as_shot_tint = relative ? 0 : n;
  return s;
}

DevelopSettings wb(WbMode mode, double t, double n, WbScale scale) {
  DevelopSettings d;
  d.wb.mode = mode;
  d.wb.temp = t;
  d.wb.tint = n;
  d.wb.scale = scale;
  return d;
}

TEST(WhiteBalance, EffectiveRules) {
  struct Case {
    const char* what;
    SourceInfo src;
    DevelopSettings d;
    double t, n;
  };
  const SourceInfo ordinary;
  // The preset rows for raws store numbers that must not show up in the result: tungsten holds
  // 9000 / 50, so the expected 2850 / 0 can come only from the preset.
  const Case cases[] = {
      {"ordinary daylight uses settings", ordinary, wb(WbMode::Daylight, 4000, 7, WbScale::Kelvin), 4000, 7},
      {"as shot", raw_source(false, false), wb(WbMode::AsShot, 4000, 7, WbScale::Kelvin), 5000, 3},
      {"raw tungsten preset", raw_source(false, false), wb(WbMode::Tungsten, 9000, 50, WbScale::Kelvin), 2850, 0},
      {"raw fluorescent preset", raw_source(false, false), wb(WbMode::Fluorescent, 1, 1, WbScale::Kelvin), 3800,
       21},
      {"raw shade preset", raw_source(false, false), wb(WbMode::Shade, 1, 1, WbScale::Legacy), 7500, 10},
      {"raw custom", raw_source(false, false), wb(WbMode::Custom, 4100, -5, WbScale::Kelvin), 4100, -5},
      {"relative raw daylight", raw_source(true, false), wb(WbMode::Daylight, 4100, -5, WbScale::Kelvin), 4100, -5},
      {"fitted legacy neutral", raw_source(false, true), wb(WbMode::Custom, 6500, 0, WbScale::Legacy), 5000, 3},
      {"fitted legacy preset mode still legacy", raw_source(false, true), wb(WbMode::Daylight, 6500, 0,
                                                                                  WbScale::Legacy),
       5000, 3},
  };
  for (const Case& c : cases) {
    const auto [t, n] = loc::effective_wb(c.src, c.d);
    EXPECT_DOUBLE_EQ(t, c.t) << c.what;
    EXPECT_DOUBLE_EQ(n, c.n) << c.what;
  }
  // A legacy value moves the as-shot white: warmer settings give a warmer
  // (lower) temperature than as shot.
  const auto [t, n] = loc::effective_wb(raw_source(false, true), wb(WbMode::Custom, 5500, 0, WbScale::Legacy));
  EXPECT_LT(t, 5000);
  EXPECT_TRUE(std::isfinite(n));
}

TEST(WhiteBalance, LegacyWhite) {
  const auto same = loc::legacy_white(6500, 0, 4000, 5);
  ASSERT_TRUE(same.has_value());
  const color::Xy shot = color::cct::temp_tint_to_xy(4000, 5);
  EXPECT_NEAR(same->x, shot.x, 1e-9);
  EXPECT_NEAR(same->y, shot.y, 1e-9);
  // A non-finite number on either side, settings or as-shot, has to give no result.
  EXPECT_FALSE(loc::legacy_white(NAN, 0, 4000, 5).has_value());
  EXPECT_FALSE(loc::legacy_white(6500, 0, INFINITY, 5).has_value());
}

TEST(WhiteBalance, Matrix) {
  // As shot, or a fitted-look raw at the legacy neutral: no matrix.
  EXPECT_FALSE(loc::wb_matrix_for(raw_source(false, true), wb(WbMode::Custom, 6500, 0, WbScale::Legacy)));
  EXPECT_FALSE(loc::wb_matrix_for(SourceInfo{}, wb(WbMode::Custom, 6500, 0, WbScale::Legacy)));
  EXPECT_FALSE(loc::wb_matrix_for(SourceInfo{}, wb(WbMode::AsShot, 3000, 0, WbScale::Legacy)));
  // A warmer target than the as-shot white: the matrix keeps the luminance
  // of white and raises red over blue.
  const auto m = loc::wb_matrix_for(SourceInfo{}, wb(WbMode::Custom, 3000, 0, WbScale::Kelvin));
  ASSERT_TRUE(m.has_value());
  float r = 0, g = 0, b = 0;
  // Each row sum is one output channel for the input (1, 1, 1), so r, g and b are what the matrix
  // makes of white.
  for (int k = 0; k < 3; ++k) {
    r += (*m)[0][k];
    g += (*m)[1][k];
    b += (*m)[2][k];
  }
  // These are the Rec. 2020 luminance weights. They add up to 1, so white must keep a luminance of
  // 1.
  EXPECT_NEAR(0.2627f * r + 0.678f * g + 0.0593f * b, 1.0f, 1e-5f);
  EXPECT_LT(r, b);  // the 6500 K image seen under a 3000 K target turns blue
}

TEST(WhiteBalance, Normalize) {
  DevelopSettings rel = wb(WbMode::Daylight, 4000, 3, WbScale::Kelvin);
  // Comparing the whole wb, not just the scale, also pins mode, temperature and tint to their old
  // values.
  DevelopSettings want = rel;
  want.wb.scale = WbScale::Legacy;
  loc::normalize_wb(rel, raw_source(true, false));
  EXPECT_EQ(rel.wb, want.wb);

  // The stored 6500 / 0 is neutral, so it becomes the source's own 4800 / 2. The mode has to
  // become Custom for these absolute numbers to be the ones used.
  DevelopSettings fitted = wb(WbMode::Daylight, 6500, 0, WbScale::Legacy);
  loc::normalize_wb(fitted, raw_source(false, true, 4800, 2));
  EXPECT_EQ(fitted.wb.scale, WbScale::Kelvin);
  EXPECT_EQ(fitted.wb.mode, WbMode::Custom);
  EXPECT_DOUBLE_EQ(fitted.wb.temp, 4800);
  EXPECT_DOUBLE_EQ(fitted.wb.tint, 2);

  // As shot takes its white from the source, so the stored 6100 / 1 stays and just the scale
  // changes.
  DevelopSettings shot = wb(WbMode::AsShot, 6100, 1, WbScale::Legacy);
  loc::normalize_wb(shot, raw_source(false, true));
  EXPECT_EQ(shot.wb.mode, WbMode::AsShot);
  EXPECT_DOUBLE_EQ(shot.wb.temp, 6100);
  EXPECT_EQ(shot.wb.scale, WbScale::Kelvin);

  // The value is relabelled, not converted: 6100 stays 6100 while the scale goes from kelvin to
  // legacy.
  DevelopSettings plain = wb(WbMode::Custom, 6100, 1, WbScale::Kelvin);
  loc::normalize_wb(plain, SourceInfo{});
  EXPECT_EQ(plain.wb.scale, WbScale::Legacy);
  EXPECT_DOUBLE_EQ(plain.wb.temp, 6100);
}

}  // namespace
