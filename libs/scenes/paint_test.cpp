#include "scenes/paint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "color/space.hpp"
#include "scenes/noise.hpp"
#include "scenes/scene.hpp"

namespace {

using raster::Image;
using raster::Rgb;
using scenes::paint::Colour;

Rgb convert(const color::Mat3F& m, Colour c) {
  Rgb out;
  for (int k = 0; k < 3; ++k) out[k] = std::max(0.0f, m[k][0] * c.r + m[k][1] * c.g + m[k][2] * c.b);
  return out;
}

TEST(Painter, SupersamplingThreshold) {
  EXPECT_EQ(scenes::paint::samples_per_side(600, 400), 2u);  // 240000 pixels
  EXPECT_EQ(scenes::paint::samples_per_side(1024, 683), 1u);
  EXPECT_EQ(scenes::paint::samples_per_side(300000, 1), 2u);
  EXPECT_EQ(scenes::paint::samples_per_side(300001, 1), 1u);
  EXPECT_EQ(scenes::paint::samples_per_side(1, 1), 2u);
  EXPECT_EQ(scenes::paint::samples_per_side(1ull << 40, 1ull << 40), 1u);
}

TEST(Painter, OnePixelImageAveragesFourQuarterPointSamples) {
  const color::Mat3F m = color::RgbSpace::SRGB.to_space(color::RgbSpace::REC2020).to_f32();
  for (std::uint8_t kind = 0; kind < scenes::kSceneKindCount; ++kind) {
    SCOPED_TRACE(int(kind));
    const std::uint32_t seed = scenes::SCENE_DEFS[kind].seed;
    const Image<Rgb> img = scenes::paint::render_rows(kind, seed, 1, 1, false);
    ASSERT_EQ(img.pixels.size(), 1u);
    Colour sum;
    for (float y : {0.25f, 0.75f}) {
      for (float x : {0.25f, 0.75f}) sum += scenes::paint::paint_sample(kind, seed, 1.0f, x, y);
    }
    EXPECT_EQ(img.pixels[0], convert(m, sum * 0.25f));
  }
  EXPECT_EQ(scenes::paint::render_rows(0, 11, 0, 5, true).height, 5u);
  EXPECT_TRUE(scenes::paint::render_rows(0, 11, 7, 0, true).pixels.empty());
}

TEST(Painter, PixelCentresThatCoincideAtTwoSizesGetEqualValues) {
  // 1200 x 800 and 3600 x 2400 both take one sample per pixel; pixel (x, y)
  // of the small image has its centre where pixel (3x + 1, 3y + 1) of the
  // large one has, so the two must be equal, bit for bit.
  std::vector<Rgb> small_row(1200);
  std::vector<Rgb> large_row(3600);
  for (std::uint8_t kind = 0; kind < scenes::kSceneKindCount; ++kind) {
    SCOPED_TRACE(int(kind));
    const std::uint32_t seed = scenes::SCENE_DEFS[kind].seed;
    const auto small = scenes::paint::row_context(kind, seed, 1200, 800);
    const auto large = scenes::paint::row_context(kind, seed, 3600, 2400);
    ASSERT_EQ(small.samples, 1u);
    for (std::uint64_t y : {0u, 250u, 430u, 799u}) {
      scenes::paint::paint_row(small, y, small_row);
      scenes::paint::paint_row(large, 3 * y + 1, large_row);
      for (std::size_t x = 0; x < small_row.size(); ++x) ASSERT_EQ(small_row[x], large_row[3 * x + 1]) << x << "," << y;
    }
  }
}

TEST(Painter, ParallelAndSerialPaintingAgree) {
  for (std::uint32_t number : {4u, 7u, 9u}) {
    const scenes::Scene s = *scenes::demo_scene(number);
    EXPECT_EQ(s.render_fit(96), s.render_fit_serial(96)) << number;
  }
}

TEST(Painter, RowOrderVisitsEveryRowOnce) {
  for (std::uint64_t h : {0u, 1u, 2u, 3u, 4u, 10u, 1365u, 2048u, 4000u, 6000u}) {
    const scenes::paint::RowOrder order = scenes::paint::row_order(h);
    std::vector<int> seen(h, 0);
    for (std::uint64_t i = 0; i < h; ++i) ++seen[order.row(i)];
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; })) << h;
  }
}

TEST(Painter, ParallelRowsInSpreadOrderEqualTheSerialPainting) {
  // Large enough for several pieces of the loop on several threads.
  const auto serial = scenes::paint::render_rows(0, 11, 1000, 320, false);
  EXPECT_EQ(scenes::paint::render_rows(0, 11, 1000, 320, true), serial);
}

TEST(Layers, SkyGradientWithoutNoiseLayers) {
  scenes::paint::SkyParams p;
  p.sun_x = 50;  // far away: no glow reaches the points below
  p.sun_y = 50;
  p.zenith = {0.1f, 0.2f, 0.6f};
  p.horizon_colour = {0.9f, 0.6f, 0.3f};
  p.horizon_y = 0.5f;
  p.sun_colour = {1, 1, 1};
  p.glow = 0;
  EXPECT_EQ(scenes::paint::sky(3, p, 0.4f, 0.5f), p.horizon_colour);
  EXPECT_EQ(scenes::paint::sky(3, p, 0.4f, 0.9f), p.horizon_colour);  // below the horizon t stays 0
  const Colour top = scenes::paint::sky(3, p, 0.4f, 0.0f);  // horizon + (zenith - horizon) x 1
  EXPECT_FLOAT_EQ(top.r, p.zenith.r);
  EXPECT_FLOAT_EQ(top.g, p.zenith.g);
  EXPECT_FLOAT_EQ(top.b, p.zenith.b);
  // Without clouds and stars the seed plays no part.
  for (float y : {0.05f, 0.2f, 0.45f}) EXPECT_EQ(scenes::paint::sky(3, p, 0.7f, y), scenes::paint::sky(99, p, 0.7f, y));
  p.stars = 1.0f;
  int differ = 0;
  for (int i = 0; i < 2000; ++i) {
    const float x = static_cast<float>(i) / 900.0f;
    differ += scenes::paint::sky(3, p, x, 0.1f) == scenes::paint::sky(99, p, x, 0.1f) ? 0 : 1;
  }
  EXPECT_GT(differ, 0);  // 0.35 % of the star cells are lit
  EXPECT_LT(differ, 40);
}

// A few samples worked out here from the layer formulas alone (gradient,
// glow and stars of the sky; the mist and sun rays of the fog forest; the
// strata, light and bounce of the canyon walls), with only the noise
// primitives taken from the library, and one of them carried through the
// row painter to a finished pixel.
namespace formulas {

using scenes::noise::fbm;
using scenes::noise::hash01;

float smooth(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  return v * v * (3.0f - 2.0f * v);
}
Colour lerp(Colour p, Colour q, float t) { return {p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t}; }

// The sky without clouds and without a disk.
Colour clear_sky(std::uint32_t seed, float sun_x, float sun_y, Colour zenith, Colour horizon, float horizon_y,
                 Colour sun, float glow, float stars, float x, float y) {
  const float t = std::clamp((horizon_y - y) / horizon_y, 0.0f, 1.0f);
  Colour c = horizon + (zenith - horizon) * std::pow(t, 0.55f);
  const float d = std::sqrt((x - sun_x) * (x - sun_x) + (y - sun_y) * (y - sun_y));
  c += sun * glow * (0.35f * std::exp(-2.6f * d) + 0.9f * std::exp(-9.0f * d));
  if (stars > 0) {
    const auto i = static_cast<std::int32_t>(900.0f * x), j = static_cast<std::int32_t>(900.0f * y);
    const float r = hash01(seed ^ 0x5a5au, i, j);
    if (r > 0.9965f) {
      const float k = (r - 0.9965f) / 0.0035f;
      const float h = hash01(99, i, j);
      const float b = std::sqrt(t) * stars * k * k * 1.6f;
      c += Colour{0.8f + 0.19999999f * h, 0.85f + 0.049999952f * h, 1.0f - 0.25f * h} * b;
    }
  }
  return c;
}

// Kind 1 above every dune.
Colour dunes_sky(std::uint32_t s, float a, float x, float y) {
  const float sun_x = (0.25f * hash01(s, 1, 7) + 0.1f) * a;
  return clear_sky(s, sun_x, 0.12f, {0.023153365f, 0.1274377f, 0.47932023f}, {0.62396044f, 0.69387192f, 0.79129803f},
                   0.42f, {1.0f, 0.64447975f, 0.32314324f}, 0.5f, 0.0f, x, y);
}

// Kind 9 above every range: the blue-hour sky with its stars.
Colour blue_hour_sky(std::uint32_t s, float a, float x, float y) {
  const float sun_x = (hash01(s, 1, 7) * 0.6f + 0.2f) * a;
  return clear_sky(s, sun_x, 0.75f, {0.0033465356f, 0.010329823f, 0.045186203f},
                   {0.14412849f, 0.15896086f, 0.39157256f}, 0.62f, {1.0f, 0.32314324f, 0.25415218f}, 0.25f, 0.5f, x, y);
}

// Kind 4 above every tree row: the mist and the sun rays.
Colour fog_mist(std::uint32_t s, float a, float x, float y) {
  const float b = std::pow(1.0f - y, 1.5f);
  Colour c{0.90466136f - 0.42534113f * b, 0.8713672f - 0.31935573f * b, 0.74540436f - 0.21828914f * b};
  const float sun_x = a * (0.3f * hash01(s, 1, 7) + 0.55f);
  const float dx = x - sun_x, dy = y - 0.1f;
  const float d = std::sqrt(dx * dx + dy * dy);
  const float f = fbm(s ^ 0x9au, 9.0f * std::atan2(dy, dx), 0.0f, 4) * 1.4f * 0.5f + 0.5f;
  const float light = std::exp(-1.3f * d) * (f * f * f) * 0.7f + 1.6f * std::exp(-7.0f * d);
  return c + Colour{1.0f, 0.8713672f, 0.5775805f} * light;
}

// Kind 7 low in the gorge, on either wall.
Colour canyon_rock(std::uint32_t s, float a, float x, float y) {
  const float cx = ((hash01(s, 1, 7) - 0.5f) * 0.1f + 0.5f) * a;
  const float w = 1.4f * fbm(s, 3.0f * x, 0.0f, 5) * 0.08f + 0.55f - 0.9f * std::fabs(x - cx) / a;
  EXPECT_GT(y, w) << "not rock";
  const float depth = std::max(y - w, 0.0f);
  const float g = fbm(s ^ 2u, 2.0f * x, 2.0f * y, 4);
  const float q = std::pow(std::sin(g * 1.4f * 3.0f + 70.0f * y) * 0.5f + 0.5f, 1.5f);
  const float t = fbm(s ^ 9u, 40.0f * x, 40.0f * y, 3);
  float l = x < cx ? 1.0f - 0.6f * depth : 0.35f - 0.2f * depth;
  l = (t * 1.4f * 0.2f + 0.9f) * std::max(l, 0.08f);
  const Colour base{0.39157256f + 0.41537979f * q, 0.051269468f + 0.22762486f * q, 0.011612245f + 0.06860758f * q};
  const float h = 0.5f * smooth((q - 0.8f) / 0.19999999f);
  Colour c = lerp(base, {0.80695236f, 0.57758051f, 0.3515327f}, h) * l;
  if (x >= cx) c += Colour{0.017295418f, 0.0082173813f, 0.01403648f};
  return c;
}

::testing::AssertionResult Near(Colour want, Colour got) {
  auto close = [](float a, float b) { return std::fabs(a - b) <= 2e-5f * std::max(1.0f, std::fabs(a)); };
  if (close(want.r, got.r) && close(want.g, got.g) && close(want.b, got.b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "want (" << want.r << ", " << want.g << ", " << want.b << ") got (" << got.r
                                       << ", " << got.g << ", " << got.b << ")";
}

}  // namespace formulas

TEST(Layers, SamplesFromTheLayerFormulas) {
  using namespace formulas;
  const float a = 1.5f;
  int stars_met = 0;
  for (std::uint32_t s : {7u, 1234u, 0xdeadbeefu}) {
    SCOPED_TRACE(s);
    for (float x : {0.02f, 0.4f, 0.77f, 1.31f}) {
      for (float y : {0.01f, 0.08f, 0.15f}) {
        EXPECT_TRUE(Near(dunes_sky(s, a, x, y), scenes::paint::paint_sample(1, s, a, x, y))) << x << " " << y;
        EXPECT_TRUE(Near(fog_mist(s, a, x, y), scenes::paint::paint_sample(4, s, a, x, y))) << x << " " << y;
      }
    }
    for (float x : {0.03f, 0.2f, 1.2f, 1.45f})
      for (float y : {0.93f, 0.99f})
        EXPECT_TRUE(Near(canyon_rock(s, a, x, y), scenes::paint::paint_sample(7, s, a, x, y))) << x << " " << y;
    // A strip of star cells across the top of the blue-hour sky.
    for (int i = 0; i < 1200; ++i) {
      const float x = (static_cast<float>(i) + 0.5f) / 900.0f, y = 0.05f;
      const Colour want = blue_hour_sky(s, a, x, y);
      const Colour got = scenes::paint::paint_sample(9, s, a, x, y);
      EXPECT_TRUE(Near(want, got)) << x;
      stars_met += want.b > 0.3f ? 1 : 0;
    }
  }
  EXPECT_GT(stars_met, 0);

  // Through the row painter: one sample per pixel at its centre, the
  // conversion to Rec. 2020 and the clamp at 0.
  const auto ctx = scenes::paint::row_context(4, 1234, 800, 600);
  ASSERT_EQ(ctx.samples, 1u);
  std::vector<Rgb> row(800);
  scenes::paint::paint_row(ctx, 20, row);
  for (std::size_t px : {0u, 123u, 640u, 799u}) {
    const float x = (0.5f + static_cast<float>(px)) / 800.0f * ctx.aspect, y = 20.5f / 600.0f;
    const Rgb want = convert(ctx.to_output, fog_mist(1234, ctx.aspect, x, y));
    EXPECT_TRUE(Near({want[0], want[1], want[2]}, {row[px][0], row[px][1], row[px][2]})) << px;
  }
}

TEST(Layers, SnowOnlyJustBelowTheRidge) {
  scenes::paint::Range snowy{0.16f, 0.28f, 1.0f, {0.2f, 0.2f, 0.24f}, 0.42f, 1.0f, 13, true};
  scenes::paint::Range bare = snowy;
  bare.snow = 0;
  const Colour light{1, 0.54f, 0.19f};
  const Colour haze{0.58f, 0.48f, 0.43f};
  int snowed = 0;
  for (int i = 0; i < 200; ++i) {
    const float x = static_cast<float>(i) * 0.0075f;
    const float ridge = scenes::paint::ridge_y(snowy, 0.62f, x);
    for (float depth : {0.18f, 0.25f, 0.4f}) {
      ASSERT_EQ(scenes::paint::terrain(snowy, light, haze, x, ridge + depth, ridge, 0.8f),
                scenes::paint::terrain(bare, light, haze, x, ridge + depth, ridge, 0.8f));
    }
    snowed += scenes::paint::terrain(snowy, light, haze, x, ridge + 0.005f, ridge, 0.8f) ==
                      scenes::paint::terrain(bare, light, haze, x, ridge + 0.005f, ridge, 0.8f)
                  ? 0
                  : 1;
  }
  EXPECT_GT(snowed, 150);  // points just below a snowy ridge usually carry snow
}

TEST(Layers, SeaHeadlandSideFollowsTheSeed) {
  // The headland stands on the left when r(5, 7) > 0.5, else on the right;
  // just above the horizon near its edge the headland is dark and the open
  // side shows the bright horizon sky.
  std::optional<std::uint32_t> left;
  std::optional<std::uint32_t> right;
  for (std::uint32_t s = 1; s < 50 && (!left || !right); ++s) {
    (scenes::noise::hash01(s, 5, 7) > 0.5f ? left : right) = s;
  }
  ASSERT_TRUE(left && right);
  const float a = 1.5f;
  EXPECT_LT(scenes::paint::sea_sunset(*left, a, 0.01f, 0.55f).r, 0.05f);
  EXPECT_GT(scenes::paint::sea_sunset(*left, a, a - 0.01f, 0.55f).r, 0.5f);
  EXPECT_LT(scenes::paint::sea_sunset(*right, a, a - 0.01f, 0.55f).r, 0.05f);
  EXPECT_GT(scenes::paint::sea_sunset(*right, a, 0.01f, 0.55f).r, 0.5f);
}

TEST(Layers, FlowerStemIsNeverCoveredByDiscs) {
  for (std::uint32_t seed : {13u, 71u, 113u}) {
    const float a = 1.5f;
    const float cx = (0.1f * scenes::noise::hash01(seed, 1, 7) + 0.45f) * a;
    for (float dy : {0.1f, 0.3f, 0.5f}) {
      EXPECT_EQ(scenes::paint::flower_macro(seed, a, cx + 0.15f * dy, 0.46f + dy),
                (Colour{0.045815773f, 0.17819697f, 0.016741594f}));
    }
  }
}

// Golden thumbnails: one per scene kind (scenes 1 to 10 are kinds 0 to 9),
// painted with render_fit(32) (four samples per pixel) and kept as PFM files
// (little-endian float RGB, rows bottom to top) in libs/scenes/testdata/.
// They pin the look of every landscape. To rewrite them after an intended
// change, run the test with OMBREVALIS_UPDATE_SCENE_GOLDENS=1:
//   OMBREVALIS_UPDATE_SCENE_GOLDENS=1 build/tests_scenes --gtest_filter='Painter.Golden*'
// and look at the new files before committing them.
//
// Tolerance: a component matches when it lies within 1e-4 + 1e-3 x its
// golden value. Up to 1 % of the pixels may differ by more: decisions taken
// on a threshold (a star or glint cell, a tree edge, a disc rim) can flip
// when a maths library rounds sin, exp or pow differently in the last bit.
// The mean absolute difference must still stay below 1e-3.
std::filesystem::path golden_path(int kind) {
  return base::testing::source_dir() / "libs/scenes/testdata" / ("kind-" + std::to_string(kind) + ".pfm");
}

bool write_pfm(const std::filesystem::path& path, const Image<Rgb>& img) {
  std::ofstream f(path, std::ios::binary);
  f << "PF\n" << img.width << " " << img.height << "\n-1.0\n";
  for (std::uint64_t y = img.height; y-- > 0;) {
    for (const Rgb& p : img.row(y)) f.write(reinterpret_cast<const char*>(p.data()), 12);
  }
  return static_cast<bool>(f);
}

std::optional<Image<Rgb>> read_pfm(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  std::uint64_t w = 0;
  std::uint64_t h = 0;
  float scale = 0;
  if (!(f >> magic >> w >> h >> scale) || magic != "PF" || scale >= 0 || w > 4096 || h > 4096) return std::nullopt;
  f.get();  // the single white-space character before the data
  Image<Rgb> img = Image<Rgb>::filled(w, h, Rgb{});
  for (std::uint64_t y = h; y-- > 0;) {
    for (std::uint64_t x = 0; x < w; ++x) {
      if (!f.read(reinterpret_cast<char*>(img.get_mut(x, y).data()), 12)) return std::nullopt;
    }
  }
  return img;
}

TEST(Painter, GoldenThumbnailPerKind) {
  const bool update = std::getenv("OMBREVALIS_UPDATE_SCENE_GOLDENS") != nullptr;
  for (int kind = 0; kind < scenes::kSceneKindCount; ++kind) {
    SCOPED_TRACE(kind);
    const scenes::Scene scene = *scenes::demo_scene(static_cast<std::uint32_t>(kind + 1));
    ASSERT_EQ(scene.kind, kind);
    const Image<Rgb> img = scene.render_fit_serial(32);
    float top = 0;
    for (const Rgb& p : img.pixels) {
      for (float v : p) {
        ASSERT_TRUE(std::isfinite(v));
        ASSERT_GE(v, 0.0f);
        top = std::max(top, v);
      }
    }
    EXPECT_GT(top, 0.02f);  // not a black frame
    if (update) {
      ASSERT_TRUE(write_pfm(golden_path(kind), img));
      continue;
    }
    const std::optional<Image<Rgb>> golden = read_pfm(golden_path(kind));
    ASSERT_TRUE(golden.has_value()) << golden_path(kind);
    ASSERT_EQ(golden->width, img.width);
    ASSERT_EQ(golden->height, img.height);
    std::size_t off = 0;
    double total = 0;
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
      bool bad = false;
      for (int c = 0; c < 3; ++c) {
        const float want = golden->pixels[i][c];
        const float diff = std::fabs(img.pixels[i][c] - want);
        total += diff;
        bad = bad || diff > 1e-4f + 1e-3f * want;
      }
      off += bad ? 1 : 0;
    }
    EXPECT_LE(off, img.pixels.size() / 100) << "pixels beyond the tolerance";
    EXPECT_LT(total / static_cast<double>(img.pixels.size() * 3), 1e-3);
  }
}

TEST(Painter, BrightSunsStayAboveOne) {
  // No upper clamp: the sea sunset's sun disk and glints exceed 1.
  const Image<Rgb> img = scenes::demo_scene(3)->render_fit_serial(120);
  float top = 0;
  for (const Rgb& p : img.pixels) top = std::max({top, p[0], p[1], p[2]});
  EXPECT_GT(top, 1.0f);
}

}  // namespace
