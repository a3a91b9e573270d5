#include "raw/demosaic/demosaic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/parallel.hpp"
#include "raw/dev_testing.hpp"

namespace raw::demosaic {
namespace {

using raw::testing::normalized_mosaic;
using raw::testing::samples_of;

Cfa pattern(std::vector<std::uint8_t> cells, std::size_t w, std::size_t h) { return Cfa{std::move(cells), w, h}; }

Mosaic view(const Normalized& n) { return Mosaic{n.data, n.cfa ? &*n.cfa : nullptr, n.width, n.height}; }

std::vector<float> random_samples(std::size_t n, unsigned seed, float lo = 0.0f, float hi = 1.2f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

TEST(Demosaic, ReflectionRule) {
  EXPECT_EQ(reflect(-1, 5), 1);
  EXPECT_EQ(reflect(-2, 5), 2);
  EXPECT_EQ(reflect(5, 5), 3);
  EXPECT_EQ(reflect(6, 5), 2);
  EXPECT_EQ(reflect(-7, 5), 1);
  EXPECT_EQ(reflect(-3, 1), 0);
  EXPECT_EQ(reflect(3, 2), 1);
  EXPECT_EQ(reflect(-1, 2), 1);
}

TEST(Demosaic, DispatchByQualityAndPattern) {
  const Cfa rggb = Cfa::bayer_static("RGGB");
  const Cfa bggr = Cfa::bayer_static("BGGR");
  const Cfa xt = Cfa::xtrans();
  const Cfa two_red = pattern({1, 0, 0, 1}, 2, 2);
  auto n = [](std::size_t w, std::size_t h, std::optional<Cfa> cfa, std::size_t channels = 1) {
    Normalized m = normalized_mosaic(w, h, std::move(cfa), std::vector<float>(w * h * channels, 0.5f));
    m.channels = channels;
    return m;
  };
  struct Case {
    Normalized n;
    std::uint8_t q;
    Algorithm want;
  };
  const Case cases[] = {
      {n(3, 3, rggb), 2, Algorithm::Bilinear}, {n(8, 3, rggb), 2, Algorithm::Bilinear},
      {n(8, 8, rggb), 0, Algorithm::Bilinear}, {n(8, 8, rggb), 1, Algorithm::Ppg},
      {n(8, 8, bggr), 2, Algorithm::Ahd},      {n(8, 8, rggb), 7, Algorithm::Ahd},
      {n(4, 4, rggb), 2, Algorithm::Ahd},      {n(12, 12, xt), 0, Algorithm::Bilinear},
      {n(12, 12, xt), 1, Algorithm::XTrans},   {n(12, 12, xt), 2, Algorithm::XTrans},
      {n(3, 3, xt), 2, Algorithm::XTrans},     {n(8, 8, two_red), 1, Algorithm::XTrans},
      {n(8, 8, two_red), 0, Algorithm::Bilinear}, {n(5, 5, std::nullopt), 2, Algorithm::Grey},
      {n(5, 5, std::nullopt, 3), 2, Algorithm::Copy}, {n(5, 5, std::nullopt, 4), 0, Algorithm::Copy},
      {n(0, 5, rggb), 2, Algorithm::Empty},
  };
  for (const Case& c : cases)
    EXPECT_EQ(algorithm_for(c.n, c.q), c.want) << c.n.width << "x" << c.n.height << " q" << int(c.q);

  // demosaic gives what the chosen algorithm gives.
  const Normalized m = normalized_mosaic(10, 8, rggb, random_samples(80, 1));
  EXPECT_EQ(demosaic(m, 0), bilinear::bilinear(view(m)));
  EXPECT_EQ(demosaic(m, 1), ppg::ppg(view(m)));
  EXPECT_EQ(demosaic(m, 2), ahd::ahd(view(m)));
  const Normalized x = normalized_mosaic(12, 12, xt, random_samples(144, 2));
  const auto offsets = xtrans::Offsets::make(xt);
  EXPECT_EQ(demosaic(x, 3), xtrans::directional(view(x), offsets, xtrans::green(view(x), offsets)));
}

TEST(Demosaic, LinearAndGreyData) {
  Normalized grey = normalized_mosaic(2, 1, std::nullopt, {0.25f, 1.5f});
  const auto g = demosaic(grey, 2);
  EXPECT_EQ(g.pixels, (raster::Pixels<Rgb>{{0.25f, 0.25f, 0.25f}, {1.5f, 1.5f, 1.5f}}));
  Normalized four = normalized_mosaic(2, 1, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8});
  four.channels = 4;
  EXPECT_EQ(demosaic(four, 0).pixels, (raster::Pixels<Rgb>{{1, 2, 3}, {5, 6, 7}}));
  Normalized three = normalized_mosaic(1, 2, std::nullopt, {1, 2, 3, 4, 5, 6});
  three.channels = 3;
  EXPECT_EQ(demosaic(three, 1).pixels, (raster::Pixels<Rgb>{{1, 2, 3}, {4, 5, 6}}));
  const auto empty = demosaic(normalized_mosaic(0, 3, Cfa::bayer_static("RGGB"), {}), 2);
  EXPECT_EQ(empty.width, 0u);
  EXPECT_EQ(empty.height, 3u);
  EXPECT_TRUE(empty.pixels.empty());
}

TEST(Demosaic, ConstantMosaicStaysConstantEverywhere) {
  std::vector<Cfa> patterns;
  for (const char* p : {"RGGB", "GRBG", "GBRG", "BGGR"}) patterns.push_back(Cfa::bayer_static(p));
  patterns.push_back(Cfa::xtrans());
  patterns.push_back(pattern({1, 0, 0, 1}, 2, 2));
  patterns.push_back(pattern({0, 1, 2, 2, 2, 2, 2, 1, 2}, 3, 3));
  const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {1, 7}, {6, 1}, {3, 3}, {4, 4}, {7, 5}, {37, 29}};
  // 0.375 keeps every mean exact; 1.7 lies above white and must not clip.
  for (float v : {0.375f, 1.7f}) {
    for (const Cfa& cfa : patterns) {
      for (auto [w, h] : sizes) {
        const Normalized n = normalized_mosaic(w, h, cfa, std::vector<float>(w * h, v));
        for (std::uint8_t q = 0; q <= 2; ++q) {
          const auto out = demosaic(n, q);
          ASSERT_EQ(out.pixels.size(), w * h);
          for (const Rgb& p : out.pixels)
            for (float c : p) ASSERT_NEAR(c, v, v * 2e-7f) << cfa.name() << " " << w << "x" << h << " q" << int(q);
        }
      }
    }
  }
}

TEST(Demosaic, ResultsDoNotDependOnTheThreadCount) {
  const Normalized bayer = normalized_mosaic(300, 257, Cfa::bayer_static("GBRG"), random_samples(300 * 257, 3));
  const Normalized xt = normalized_mosaic(70, 61, Cfa::xtrans().shifted(2, 1), random_samples(70 * 61, 4));
  std::vector<Image<Rgb>> many;
  for (std::uint8_t q = 0; q <= 2; ++q) many.push_back(demosaic(bayer, q));
  many.push_back(demosaic(xt, 2));
  base::ThreadLimit one(1);
  for (std::uint8_t q = 0; q <= 2; ++q) EXPECT_EQ(demosaic(bayer, q), many[q]) << int(q);
  EXPECT_EQ(demosaic(xt, 2), many[3]);
}

// S(x, y) = x * x + 10 y: distinct, non-linear, exact in f32.
float S(std::size_t x, std::size_t y) { return static_cast<float>(x * x + 10 * y); }

TEST(Bilinear, HandComputedRggb) {
  const Normalized n = normalized_mosaic(6, 6, Cfa::bayer_static("RGGB"), samples_of(6, 6, S));
  const auto out = bilinear::bilinear(view(n));
  // Top-left red site: reflected neighbours count twice.
  EXPECT_FLOAT_EQ(out.get(0, 0)[0], S(0, 0));
  EXPECT_FLOAT_EQ(out.get(0, 0)[1], (S(0, 1) + S(1, 0) + S(1, 0) + S(0, 1)) / 4);
  EXPECT_FLOAT_EQ(out.get(0, 0)[2], S(1, 1));
  // Green site in the top row: red from left and right, blue from below
  // (and its reflection above).
  EXPECT_EQ(out.get(1, 0), (Rgb{(S(0, 0) + S(2, 0)) / 2, S(1, 0), S(1, 1)}));
  // Interior red site: four orthogonal greens, four diagonal blues.
  EXPECT_EQ(out.get(2, 2), (Rgb{S(2, 2), (S(2, 1) + S(1, 2) + S(3, 2) + S(2, 3)) / 4,
                               (S(1, 1) + S(3, 1) + S(1, 3) + S(3, 3)) / 4}));
  // Interior green site on a red row, and an interior blue site.
  EXPECT_EQ(out.get(3, 2), (Rgb{(S(2, 2) + S(4, 2)) / 2, S(3, 2), (S(3, 1) + S(3, 3)) / 2}));
  EXPECT_EQ(out.get(3, 3), (Rgb{(S(2, 2) + S(4, 2) + S(2, 4) + S(4, 4)) / 4,
                               (S(3, 2) + S(2, 3) + S(4, 3) + S(3, 4)) / 4, S(3, 3)}));
  // Bottom-right blue site: reflection at the far edges.
  EXPECT_EQ(out.get(5, 5), (Rgb{S(4, 4), (S(5, 4) + S(4, 5) + S(4, 5) + S(5, 4)) / 4, S(5, 5)}));
}

TEST(Bilinear, ThinImagesAndMissingColours) {
  // One pixel wide: every reflected column is 0.
  const Normalized col = normalized_mosaic(1, 4, Cfa::bayer_static("RGGB"), {1, 2, 3, 4});
  const auto c = bilinear::bilinear(view(col));
  EXPECT_EQ(c.get(0, 0), (Rgb{1, 2, 1}));  // no blue in column 0: own sample
  EXPECT_EQ(c.get(0, 1), (Rgb{(1.0f + 3.0f) / 2, 2, 2}));
  // A pattern without blue: blue is the own sample.
  const Normalized rg = normalized_mosaic(6, 6, pattern({0, 1, 1, 0}, 2, 2), samples_of(6, 6, S));
  const auto out = bilinear::bilinear(view(rg));
  for (std::size_t y = 0; y < 6; ++y)
    for (std::size_t x = 0; x < 6; ++x) EXPECT_EQ(out.get(x, y)[2], S(x, y));
}

// A 6 x 6 RGGB mosaic of 0.5 with a few samples set around the red site (2, 2).
Normalized ppg_case(std::initializer_list<std::tuple<std::size_t, std::size_t, float>> set) {
  Normalized n = normalized_mosaic(6, 6, Cfa::bayer_static("RGGB"), std::vector<float>(36, 0.5f));
  for (auto [x, y, v] : set) n.data[y * 6 + x] = v;
  return n;
}

TEST(Ppg, GreenPlaneHandComputed) {
  // All four gradients equal: the north estimate wins.
  const auto tie = ppg::green_plane(view(ppg_case({{2, 1, 0.6f}, {2, 3, 0.4f}, {1, 2, 0.6f}, {3, 2, 0.4f}})));
  EXPECT_FLOAT_EQ(tie[2 * 6 + 2], (3.0f * 0.6f + 0.4f + 0.5f - 0.5f) * 0.25f);
  // East has the smallest gradient.
  const auto east = ppg::green_plane(view(ppg_case(
      {{2, 1, 0.6f}, {2, 3, 0.4f}, {1, 2, 0.6f}, {3, 2, 0.4f}, {2, 0, 0.9f}, {2, 4, 0.9f}, {0, 2, 0.9f}})));
  EXPECT_FLOAT_EQ(east[2 * 6 + 2], (3.0f * 0.4f + 0.6f + 0.5f - 0.5f) * 0.25f);
  // The estimate is clamped between the near and the opposite sample.
  const auto clamp = ppg::green_plane(view(ppg_case({{2, 1, 0.6f}, {2, 3, 0.4f}, {1, 2, 0.6f}, {3, 2, 0.4f}, {2, 2, 1.0f}})));
  EXPECT_FLOAT_EQ(clamp[2 * 6 + 2], 0.6f);
  // At the corner the reflected samples enter: west and east tie at 0.
  Normalized corner = ppg_case({{1, 0, 0.7f}, {0, 1, 0.3f}, {0, 2, 0.9f}});
  const auto c = ppg::green_plane(view(corner));
  EXPECT_FLOAT_EQ(c[0], 0.7f);
  // Green sites keep their sample.
  EXPECT_FLOAT_EQ(c[1], 0.7f);
}

TEST(Ppg, ColourPassHandComputed) {
  // Greens all 0.5 give a flat green plane; only red and blue vary.
  Normalized n = ppg_case({{1, 1, 0.2f}, {3, 3, 0.2f}, {3, 1, 0.9f}, {1, 3, 0.9f}, {2, 2, 1.3f}});
  const auto out = ppg::ppg(view(n));
  // Red site (2, 2): d1 = |S(3,1) - S(1,3)| = 0 = d2: mean of the four
  // diagonal differences. Red passes unclipped.
  EXPECT_FLOAT_EQ(out.get(2, 2)[0], 1.3f);
  EXPECT_FLOAT_EQ(out.get(2, 2)[1], 0.5f);
  EXPECT_FLOAT_EQ(out.get(2, 2)[2], 0.5f + ((0.2f - 0.5f) + (0.9f - 0.5f) + (0.9f - 0.5f) + (0.2f - 0.5f)) * 0.25f);
  // Break the tie: the rising diagonal is smoother.
  n.data[3 * 6 + 3] = 0.8f;
  const auto rising = ppg::ppg(view(n));
  EXPECT_FLOAT_EQ(rising.get(2, 2)[2], 0.5f + ((0.9f - 0.5f) + (0.9f - 0.5f)) * 0.5f);
  // Green site (3, 2) on a red row: red from the row, blue from the column.
  EXPECT_FLOAT_EQ(rising.get(3, 2)[0], 0.5f + ((0.5f - 0.5f) + (1.3f - 0.5f)) * 0.5f);
  EXPECT_FLOAT_EQ(rising.get(3, 2)[2], 0.5f + ((0.9f - 0.5f) + (0.8f - 0.5f)) * 0.5f);
}

TEST(Ahd, TiledEqualsOneTile) {
  const Normalized n = normalized_mosaic(129, 129, Cfa::bayer_static("GRBG"), random_samples(129 * 129, 7));
  const auto tiled = ahd::ahd(view(n));
  const auto whole = ahd::ahd_tiled(view(n), 256);
  EXPECT_EQ(tiled, whole);
  // The four tiles of 129 x 129.
  const auto corner = ahd::tile(view(n), 128, 128, 1, 1);
  EXPECT_EQ(corner.pixels[0], whole.get(128, 128));
  const auto strip = ahd::tile(view(n), 128, 0, 1, 128);
  EXPECT_EQ(strip.pixels[127], whole.get(128, 127));
  // Odd tile sides give the same result as well.
  EXPECT_EQ(ahd::ahd_tiled(view(n), 37), whole);
}

TEST(Ahd, GreenSamplesAndHighlightsPassThrough) {
  const Cfa cfa = Cfa::bayer_static("BGGR");
  Normalized n = normalized_mosaic(4, 4, cfa, random_samples(16, 9, 0.0f, 2.0f));
  const auto out = ahd::ahd(view(n));
  for (std::size_t y = 0; y < 4; ++y) {
    for (std::size_t x = 0; x < 4; ++x) {
      const std::uint8_t k = cfa.color_at(x, y);
      EXPECT_EQ(out.get(x, y)[k], n.data[y * 4 + x]);  // own sample, green included, never clipped
    }
  }
}

// fnv: FNV-1a of an image's float bytes, every NaN counted as one (which
// of two NaN operands an operation passes on is the processor's choice).
std::uint64_t fnv(const Image<Rgb>& img) {
  std::uint64_t h = 1469598103934665603ull;
  for (const Rgb& p : img.pixels)
    for (float c : p) {
      std::uint32_t u = 0x7fc00000u;
      if (!std::isnan(c)) std::memcpy(&u, &c, 4);
      for (int k = 0; k < 4; ++k) h = (h ^ ((u >> (8 * k)) & 0xffu)) * 1099511628211ull;
    }
  return h;
}

TEST(Ahd, ResultsArePinned) {
  // AHD's pixels bit for bit, so that faster forms of its passes are held
  // to the same floats: sizes below, at and across a tile, the four Bayer
  // layouts, highlights, and samples that are negative, zero of either
  // sign, not a number or infinite.
  struct Case {
    std::size_t w, h;
    const char* layout;
    float hi;
    bool awkward;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {4, 4, "RGGB", 1.2f, false, 0x339af52fee7e31c3ull},
      {13, 7, "BGGR", 1.2f, false, 0x74e1426fa5897197ull},
      {128, 128, "GRBG", 1.2f, false, 0x79b5da5e39b40353ull},
      {301, 203, "GBRG", 4.0f, false, 0x54fdfa9c90794c4eull},
      {517, 333, "RGGB", 2.0f, true, 0xa1097f2bd1ec27d4ull},
  };
  for (const Case& c : cases) {
    auto samples = random_samples(c.w * c.h, static_cast<unsigned>(c.w * 31 + c.h), -0.05f, c.hi);
    if (c.awkward) {
      for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::size_t k = i % 89;
        if (k == 0) samples[i] = std::numeric_limits<float>::quiet_NaN();
        if (k == 1) samples[i] = std::numeric_limits<float>::infinity();
        if (k == 2) samples[i] = -std::numeric_limits<float>::infinity();
        if (k == 3) samples[i] = -0.0f;
        if (k == 4) samples[i] = 3.0e38f;
        if (k == 5) samples[i] = 1.0e-40f;
      }
    }
    const Normalized n = normalized_mosaic(c.w, c.h, Cfa::bayer_static(c.layout), std::move(samples));
    EXPECT_EQ(fnv(ahd::ahd(view(n))), c.hash) << c.w << "x" << c.h << " " << c.layout;
  }
}

TEST(XTrans, OffsetsOfRggb) {
  const auto o = xtrans::Offsets::make(Cfa::bayer_static("RGGB"));
  using V = std::vector<xtrans::Offset>;
  EXPECT_EQ(o.green[0][0], (V{{0, -1}, {-1, 0}, {1, 0}, {0, 1}}));
  EXPECT_EQ(o.red_blue[0][1], (V{{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}));
  EXPECT_EQ(o.red_blue[0][0].size(), 9u);
  EXPECT_EQ(o.red_blue[0][0].front(), (xtrans::Offset{-2, -2}));
  EXPECT_EQ(o.green[1][0], (V{{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}));  // a green cell's diagonal greens
}

TEST(XTrans, GreenWeightsAroundTheMedian) {
  // Cell (0, 0) of this pattern is red with exactly two greens within
  // radius 1: (1, -1) and (1, 0).
  const Cfa two = pattern({0, 1, 2, 2, 2, 2, 2, 1, 2}, 3, 3);
  Normalized n = normalized_mosaic(9, 9, two, std::vector<float>(81, 0.5f));
  n.data[2 * 9 + 4] = 0.2f;  // (4, 2)
  n.data[3 * 9 + 4] = 0.6f;  // (4, 3)
  const auto g = xtrans::green(view(n), xtrans::Offsets::make(two));
  const float a = 0.2f, b = 0.6f;
  const float wa = 1.0f / (std::fabs(a - b) + 0.001f);
  const float wb = 1.0f / (0.0f + 0.001f);
  EXPECT_FLOAT_EQ(g[3 * 9 + 3], (a * wa + b * wb) / (wa + wb));
  EXPECT_GT(g[3 * 9 + 3], 0.599f);

  // One candidate: its value exactly.
  const Cfa one = pattern({0, 1, 2, 2, 2, 2, 2, 2, 2}, 3, 3);
  Normalized m = normalized_mosaic(9, 9, one, random_samples(81, 5));
  const auto g1 = xtrans::green(view(m), xtrans::Offsets::make(one));
  EXPECT_EQ(g1[3 * 9 + 3], m.data[3 * 9 + 4]);
  // No green within radius 2 keeps the own sample.
  const Cfa red = pattern({0}, 1, 1);
  Normalized r = normalized_mosaic(5, 5, red, random_samples(25, 6));
  EXPECT_EQ(xtrans::green(view(r), xtrans::Offsets::make(red)), testing::floats(r.data));
}

TEST(XTrans, DirectionalWeights) {
  // A flat green plane of 0.5 leaves weights 1 / d^2 (times 1000).
  const Cfa xt = Cfa::xtrans();
  Normalized n = normalized_mosaic(12, 12, xt, std::vector<float>(144, 0.5f));
  for (std::size_t y = 0; y < 12; ++y)
    for (std::size_t x = 0; x < 12; ++x)
      if (xt.color_at(x, y) == 0) n.data[y * 12 + x] = 0.5f + 0.01f * static_cast<float>(x + y);
  const auto offsets = xtrans::Offsets::make(xt);
  const std::vector<float> flat(144, 0.5f);
  const auto out = xtrans::directional(view(n), offsets, flat);
  // Pixel (6, 6) is green (cell (0, 0)); its red candidates in the 5 x 5 window.
  float num = 0, den = 0;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const std::size_t x = static_cast<std::size_t>(6 + dx), y = static_cast<std::size_t>(6 + dy);
      if (xt.color_at(x, y) != 0) continue;
      const float w = 1.0f / (static_cast<float>(dx * dx + dy * dy) * (0.0f + 0.001f));
      num += (n.data[y * 12 + x] - 0.5f) * w;
      den += w;
    }
  EXPECT_FLOAT_EQ(out.get(6, 6)[0], 0.5f + num / den);
  EXPECT_FLOAT_EQ(out.get(6, 6)[1], 0.5f);
  EXPECT_FLOAT_EQ(out.get(6, 6)[2], 0.5f);  // blue samples all 0.5

  // Without blue cells blue is the green value.
  const Cfa rg = pattern({0, 1, 1, 0}, 2, 2);
  Normalized m = normalized_mosaic(3, 3, rg, random_samples(9, 8));
  const auto o2 = xtrans::Offsets::make(rg);
  const auto g = xtrans::green(view(m), o2);
  const auto img = xtrans::directional(view(m), o2, g);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(img.pixels[i][2], g[i]);
}

TEST(XTrans, BandsEqualTheWholePlanesAtAnyThreadCount) {
  // Several bands and a short last one; X-Trans shifted off its origin and
  // a 3 x 3 pattern whose reds have one green neighbour or none.
  const std::pair<Cfa, std::size_t> cases[] = {{Cfa::xtrans().shifted(1, 4), 203},
                                               {pattern({0, 1, 2, 2, 2, 2, 2, 1, 2}, 3, 3), 2 * xtrans::kBand + 1}};
  for (const auto& [cfa, h] : cases) {
    const std::size_t w = 75;
    const Normalized n = normalized_mosaic(w, h, cfa, random_samples(w * h, 9));
    const auto offsets = xtrans::Offsets::make(cfa);
    const auto whole = xtrans::directional(view(n), offsets, xtrans::green(view(n), offsets));
    for (std::size_t threads : {1u, 3u, 8u}) {
      base::ThreadLimit limit(threads);
      EXPECT_EQ(xtrans::xtrans(view(n)), whole) << cfa.name() << " on " << threads;
    }
  }
}

}  // namespace
}  // namespace raw::demosaic
