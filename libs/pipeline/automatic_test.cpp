/*
 * Feeds small synthetic images, mostly flat fills, through the automatic measurements, so that the
 * expected slider values can be worked out by hand from the formulas. The cases concentrate on the
 * limits: clamped results, pixels that must be ignored and images that offer nothing to measure.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/automatic.hpp"

namespace {

using develop::settings::DevelopSettings;
using pipeline::SourceInfo;
using raster::Image;
using raster::Rgb;
namespace au = pipeline::automatic;

TEST(Automatic, ReducedSize) {
  struct Case {
    std::uint64_t w, h;
    double box;
    std::uint64_t rw, rh;
  };
  // 4000 × 1 would round to a height of 0 and is raised to 1. 1025 × 1024 scales to a height of
  // 511.5005, so 512 proves rounding rather than truncation.
  for (const Case& c : {Case{6000, 4000, 512, 512, 341}, Case{100, 50, 512, 100, 50}, Case{4000, 1, 256, 256, 1},
                        Case{0, 0, 512, 1, 1}, Case{1025, 1024, 512, 512, 512}}) {
    EXPECT_EQ(au::reduced_size(c.w, c.h, c.box), (std::pair<std::uint64_t, std::uint64_t>{c.rw, c.rh}))
        << c.w << "x" << c.h;
  }
}

TEST(Automatic, Tone) {
  struct Case {
    float value;  // grey level
    double exposure;
  };
  // Luminance 0.18 → m = 0 → −0.58; 0.18·2⁻¹⁰ → 3 (clamped); 0.18·2⁵ → −2.
  for (const Case& c : {Case{0.18f, -0.58}, Case{0.18f / 1024.0f, 3.0}, Case{0.18f * 32.0f, -2.0},
                        Case{0.36f, -0.99}}) {
    // A flat image makes each cell equal to the fill value, so the mean is simply log2(value /
    // 0.18); 0.36 gives 1 and therefore −0.99.
    const Image<Rgb> img = Image<Rgb>::filled(40, 30, Rgb{c.value, c.value, c.value});
    const auto t = au::auto_tone(img, SourceInfo{}, DevelopSettings{});
    EXPECT_DOUBLE_EQ(t.exposure, c.exposure) << c.value;
    EXPECT_DOUBLE_EQ(t.contrast, 68);
    EXPECT_DOUBLE_EQ(t.highlights, -66);
    EXPECT_DOUBLE_EQ(t.shadows, 52);
    EXPECT_DOUBLE_EQ(t.vibrance, 30);
    EXPECT_DOUBLE_EQ(t.saturation, 0);
  }
  const Image<Rgb> nan = Image<Rgb>::filled(8, 8, Rgb{NAN, 0, 0});
  EXPECT_FALSE(au::scene_log_mean(nan, SourceInfo{}, DevelopSettings{}).has_value());
  // With no finite pixel there is no mean, and exposure stays at its default of 0.
  EXPECT_DOUBLE_EQ(au::auto_tone(nan, SourceInfo{}, DevelopSettings{}).exposure, 0.0);
  // Invalid pixels do not darken their neighbours.
  Image<Rgb> half = Image<Rgb>::filled(64, 64, Rgb{0.18f, 0.18f, 0.18f});
  // The width is even, so this blanks every other column. Their zero coverage must remove them;
  // counted as black they would drag the mean far below 0.
  for (std::uint64_t i = 0; i < half.pixels.size(); i += 2) half.pixels[i] = Rgb{INFINITY, 0, 0};
  const auto m = au::scene_log_mean(half, SourceInfo{}, DevelopSettings{});
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(*m, 0.0, 1e-5);
}

TEST(Automatic, WhiteBalance) {
  SourceInfo warm;
  warm.as_shot_temp = 5000;
  warm.as_shot_tint = 3;
  // No pixel with weight (too dark, too bright): as shot.
  const Image<Rgb> dark = Image<Rgb>::filled(16, 16, Rgb{0.005f, 0.005f, 0.005f});
  EXPECT_EQ(au::auto_wb(dark, warm), (std::pair<double, double>{5000, 3}));
  const Image<Rgb> hot = Image<Rgb>::filled(16, 16, Rgb{3, 3, 3});
  EXPECT_EQ(au::auto_wb(hot, warm), (std::pair<double, double>{5000, 3}));
  // A neutral ordinary picture: as shot.
  const Image<Rgb> grey = Image<Rgb>::filled(16, 16, Rgb{0.1f, 0.1f, 0.1f});
  EXPECT_EQ(au::auto_wb(grey, SourceInfo{}), (std::pair<double, double>{6500, 0}));
  EXPECT_EQ(au::auto_wb(grey, warm), (std::pair<double, double>{5000, 3}));
  // A bluish cast asks for a higher temperature to correct it.
  const Image<Rgb> bluish = Image<Rgb>::filled(16, 16, Rgb{0.09f, 0.1f, 0.115f});
  // The other two channels are close to green, so the pixels keep a high neutrality weight and do
  // shape the result.
  EXPECT_GT(au::auto_wb(bluish, SourceInfo{}).first, 6500);
}

TEST(Automatic, BlackAndWhiteMix) {
  const Image<Rgb> grey = Image<Rgb>::from_fn(32, 32, [](std::uint64_t x, std::uint64_t) {
    const float v = 0.02f + 0.02f * static_cast<float>(x);
    return Rgb{v, v, v};
  });
  // A grey ramp has almost no chroma, so no pixel reaches the band sums and the whole mix stays at
  // its default.
  EXPECT_EQ(au::auto_bw_mix(grey, SourceInfo{}, DevelopSettings{}), develop::settings::BwMix{});
  // Bright reds on a dark rest: red proposed lighter, capped at 60.
  const Image<Rgb> img = Image<Rgb>::from_fn(32, 32, [](std::uint64_t x, std::uint64_t) {
    // A quarter of the picture is red. The dark rest pulls the mean lightness down, which pushes
    // the red band's difference past the cap.
    return x < 8 ? Rgb{0.9f, 0.05f, 0.05f} : Rgb{0.01f, 0.01f, 0.01f};
  });
  const auto mix = au::auto_bw_mix(img, SourceInfo{}, DevelopSettings{});
  EXPECT_DOUBLE_EQ(mix.red, 60);
  EXPECT_DOUBLE_EQ(mix.blue, 0);
  EXPECT_DOUBLE_EQ(mix.aqua, 0);
}

}  // namespace
