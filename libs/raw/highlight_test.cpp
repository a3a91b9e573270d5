#include "raw/highlight.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "base/buffers.hpp"
#include "base/parallel.hpp"

namespace raw::highlight {
namespace {

const std::array<float, 3> kOnes{1.0f, 1.0f, 1.0f};

// A smooth scene of one colour (1.0, 0.6, 0.4) whose brightness peaks at
// 2.0 in the middle; the sensor clips every channel at 1.0.
Image<Rgb> clipped_scene(std::size_t w, std::size_t h, Image<Rgb>* truth = nullptr) {
  auto scene = Image<Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    const float dx = (static_cast<float>(x) + 0.5f) / static_cast<float>(w) - 0.5f;
    const float dy = (static_cast<float>(y) + 0.5f) / static_cast<float>(h) - 0.5f;
    const float L = 0.3f + 1.7f * std::exp(-(dx * dx + dy * dy) * 12.0f);
    return Rgb{L * 1.0f, L * 0.6f, L * 0.4f};
  });
  if (truth) *truth = scene;
  for (auto& p : scene.pixels)
    for (float& c : p) c = std::min(c, 1.0f);
  return scene;
}

TEST(HighlightPyramid, PullSampleAndPush) {
  // A 3 x 1 level pulls to 2 x 1 (the last sample averages one parent),
  // then to 1 x 1.
  Level<3> l0{{{2, 4, 1}, {4, 8, 1}, {6, 0, 2}}, 3, 1};
  const auto levels = pyramid(l0);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[1].width, 2u);
  EXPECT_EQ(levels[1].samples[0], (std::array<float, 3>{3, 6, 1}));
  EXPECT_EQ(levels[1].samples[1], (std::array<float, 3>{6, 0, 2}));
  EXPECT_EQ(levels[2].samples[0], (std::array<float, 3>{4.5f, 3, 1.5f}));
  // A 1 x 1 level is a whole pyramid.
  EXPECT_EQ(pyramid(Level<3>{{{1, 1, 1}}, 1, 1}).size(), 1u);
  // Sampling clamps at the borders.
  EXPECT_EQ(sample(levels[1], 0, 0, 2.0f), levels[1].samples[0]);
  EXPECT_EQ(sample(levels[1], 3, 0, 2.0f), levels[1].samples[1]);
  EXPECT_EQ(sample(levels[1], 1, 0, 2.0f), (std::array<float, 3>{3.75f, 4.5f, 1.25f}));
  EXPECT_EQ(sample(levels[1], 9, 9, 4.0f), levels[1].samples[1]);

  // Push: the coarsest sample divided by its weight, finer ones blended at
  // weight 0.01; weights stay.
  auto p = levels;
  push<3>(p, {7, 7, 0}, nullptr);
  EXPECT_EQ(p[2].samples[0], (std::array<float, 3>{3, 2, 1.5f}));
  EXPECT_FLOAT_EQ(p[1].samples[0][0], (3 + 0.01f * 3) / (1 + 0.01f));
  EXPECT_EQ(p[1].samples[0][2], 1.0f);
  // Without weight the default spreads everywhere.
  std::vector<Level<3>> empty = pyramid(Level<3>{std::vector<std::array<float, 3>>(6, {0, 0, 0}), 3, 2});
  push<3>(empty, {0.25f, 0.5f, 0}, nullptr);
  for (const auto& level : empty)
    for (const auto& s : level.samples) EXPECT_EQ(s, (std::array<float, 3>{0.25f, 0.5f, 0}));
  // A filtered push leaves level-0 samples outside the filter alone.
  auto f = levels;
  const std::function<bool(std::size_t, std::size_t)> only = [](std::size_t x, std::size_t) { return x == 1; };
  push<3>(f, {0, 0, 0}, &only);
  EXPECT_EQ(f[0].samples[0], l0.samples[0]);
  EXPECT_EQ(f[0].samples[2], l0.samples[2]);
  EXPECT_NE(f[0].samples[1], l0.samples[1]);
}

TEST(HighlightPyramid, LevelList) {
  // 6000 x 4000: level 0 3000 x 2000, 13 levels; levels 1..10 listed.
  Level<3> l0{std::vector<std::array<float, 3>>(3000 * 2000), 3000, 2000};
  EXPECT_EQ(pyramid(std::move(l0)).size(), 13u);
  const auto list = level_list(6000, 4000, 13);
  ASSERT_EQ(list.size(), 10u);
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(list[k].first, k + 1);
    EXPECT_EQ(list[k].second, std::ldexp(1.0f, static_cast<int>(k + 1)));
  }
  EXPECT_TRUE(level_list(8, 8, 3).empty());
  EXPECT_TRUE(level_list(8, 5, 3).empty());
  EXPECT_EQ(level_list(9, 4, 4).size(), 1u);
  EXPECT_EQ(level_list(100000, 4, 3).size(), 2u);  // limited by the pyramid
  EXPECT_TRUE(level_list(100, 100, 0).empty());
}

TEST(HighlightEstimators, RebuildNeverLowersAClippedChannel) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(0.0f, 2.0f);
  for (int i = 0; i < 2000; ++i) {
    const Rgb p{d(rng), d(rng), d(rng)};
    const Flags f{p[0] >= 0.99f, p[1] >= 0.99f, p[2] >= 0.99f};
    Rgb k{d(rng), d(rng), d(rng)};
    const float s = k[0] + k[1] + k[2];
    for (float& v : k) v /= s;
    const Rgb q{1.5f * p[0], p[1], 2.0f * p[2]};
    const auto r = rebuild(p, q, f, k, 0.99f, 1.98f);
    if (f[0] && f[1] && f[2]) {
      EXPECT_FALSE(r);
      continue;
    }
    if (!r) continue;
    for (std::size_t c = 0; c < 3; ++c) {
      if (f[c]) {
        EXPECT_GE((*r)[c], q[c]);
      } else {
        EXPECT_EQ((*r)[c], q[c]);
      }
    }
  }
  // Every unclipped channel's chromaticity at or below 0.001: none.
  EXPECT_FALSE(rebuild({1.0f, 0.5f, 0.5f}, {1.0f, 0.5f, 0.5f}, {true, false, false}, {1.0f, 0.0005f, 0.0f}, 0.99f, 0.99f));
  // A neutral k raises red to the mean implied total of the others.
  const auto r = rebuild({0.995f, 0.5f, 0.5f}, {0.995f, 0.5f, 0.5f}, {true, false, false}, {0.5f, 0.25f, 0.25f},
                         0.99f, 0.99f);
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ((*r)[0], 1.0f);
}

TEST(HighlightEstimators, Contradiction) {
  const Rgb third{1 / 3.0f, 1 / 3.0f, 1 / 3.0f};
  // Dark unclipped channels one stop apart in implied total.
  EXPECT_FLOAT_EQ(contradiction({0.2f, 0.1f, 0.1f}, {0.2f, 0.1f, 0.1f}, {false, false, false}, third, 0.99f), 1.0f);
  // Unclipped channels all at the clip level give no finite bound.
  EXPECT_EQ(contradiction({1.2f, 0.99f, 0.995f}, {1.2f, 0.99f, 0.995f}, {true, false, false}, third, 0.99f), 0.0f);
  EXPECT_EQ(contradiction({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {false, false, false}, third, 0.99f), 0.0f);
  EXPECT_EQ(smoothstep(0.5f), 0.5f);
  EXPECT_EQ(smoothstep(-1.0f), 0.0f);
  EXPECT_EQ(smoothstep(3.0f), 1.0f);
  EXPECT_EQ(smoothstep(std::nanf("")), 0.0f);
}

TEST(Highlights, ImageWithoutClippedPixelsIsUntouched) {
  auto img = Image<Rgb>::from_fn(17, 9, [](std::uint64_t x, std::uint64_t y) {
    return Rgb{0.05f * static_cast<float>(x), 0.98999f, y == 3 ? std::nanf("") : 0.1f};
  });
  for (auto& p : img.pixels) p[0] = std::min(p[0], 0.98f);
  const auto before = img;
  EXPECT_EQ(reconstruct_with(img, {2.0f, 1.0f, 1.5f}, kOnes, 0.99f), 0u);
  ASSERT_EQ(img.pixels.size(), before.pixels.size());
  EXPECT_EQ(std::memcmp(img.pixels.data(), before.pixels.data(), img.pixels.size() * sizeof(Rgb)), 0);
  Image<Rgb> empty{{}, 0, 5};
  EXPECT_EQ(reconstruct_with(empty, kOnes, kOnes, 0.99f), 0u);
}

TEST(Highlights, SmallImages) {
  // One clipped pixel alone: no confidence, no rim, rebuilt from the
  // neutral chromaticity.
  Image<Rgb> one{{{0.995f, 0.5f, 0.5f}}, 1, 1};
  EXPECT_EQ(reconstruct_with(one, kOnes, {2.0f, 1.0f, 1.0f}, 0.99f), 1u);
  EXPECT_FLOAT_EQ(one.pixels[0][0], 1.0f);
  EXPECT_FLOAT_EQ(one.pixels[0][1], 0.5f);
  EXPECT_FLOAT_EQ(one.pixels[0][2], 0.5f);
  // All channels clipped: neutral at least at the ceiling.
  Image<Rgb> all{{{1.2f, 1.1f, 1.0f}}, 1, 1};
  EXPECT_EQ(reconstruct_with(all, {2.0f, 1.0f, 1.5f}, kOnes, 0.99f), 1u);
  EXPECT_FLOAT_EQ(all.pixels[0][0], 1.2f);
  EXPECT_FLOAT_EQ(all.pixels[0][1], 2.4f);
  EXPECT_FLOAT_EQ(all.pixels[0][2], 1.6f);
}

TEST(Highlights, NeutralOutsideItsRangeCountsAsGrey) {
  const auto scene = clipped_scene(40, 30);
  auto reference = scene;
  reconstruct_with(reference, kOnes, kOnes, 0.99f);
  for (const std::array<float, 3>& n :
       {std::array<float, 3>{0.05f, 1, 1}, std::array<float, 3>{1, 20, 1}, std::array<float, 3>{1, std::nanf(""), 1}}) {
    auto img = scene;
    reconstruct_with(img, kOnes, n, 0.99f);
    EXPECT_EQ(img, reference);
  }
}

TEST(Highlights, ClippedHighlightsComeBackTowardsTheScene) {
  Image<Rgb> truth;
  const auto clipped = clipped_scene(96, 80, &truth);
  auto img = clipped;
  const std::size_t n = reconstruct_with(img, kOnes, kOnes, 0.99f);
  EXPECT_GT(n, 500u);
  double before = 0, after = 0;
  std::size_t red_only = 0;
  for (std::size_t i = 0; i < img.pixels.size(); ++i) {
    const Rgb& c = clipped.pixels[i];
    const bool any = c[0] >= 0.99f || c[1] >= 0.99f || c[2] >= 0.99f;
    if (!any) {
      EXPECT_EQ(img.pixels[i], c);  // unclipped pixels are untouched
      continue;
    }
    for (int k = 0; k < 3; ++k)
      if (c[k] >= 0.99f) {
        EXPECT_GE(img.pixels[i][k], c[k]) << i;  // never lowered here
      }
    if (c[0] >= 0.99f && c[1] < 0.99f) {
      ++red_only;
      before += std::fabs(c[0] - truth.pixels[i][0]);
      after += std::fabs(img.pixels[i][0] - truth.pixels[i][0]);
    }
  }
  ASSERT_GT(red_only, 100u);
  // The rebuilt red is far closer to the scene than the clipped one.
  EXPECT_LT(after, 0.25 * before);
}

TEST(Highlights, MaskedReconstruction) {
  const auto scene = clipped_scene(40, 30);
  auto plain = scene;
  reconstruct_with(plain, kOnes, kOnes, 0.99f);
  for (std::size_t len : {std::size_t{0}, std::size_t{40 * 30 - 1}, std::size_t{40 * 30 + 1}}) {
    auto img = scene;
    std::vector<std::uint8_t> mask(len, 7);
    reconstruct_masked(img, kOnes, kOnes, mask, 0.99f);
    EXPECT_EQ(img, plain) << len;
  }
  // A green bit on a pixel below the clip level counts and rebuilds it.
  Image<Rgb> img = Image<Rgb>::filled(8, 8, Rgb{0.5f, 0.3f, 0.4f});
  std::vector<std::uint8_t> mask(64, 0);
  mask[3 * 8 + 3] = 2;
  EXPECT_EQ(reconstruct_masked(img, kOnes, kOnes, mask, 0.99f), 1u);
  EXPECT_GE(img.get(3, 3)[1], 0.3f);
  EXPECT_EQ(img.get(0, 0), (Rgb{0.5f, 0.3f, 0.4f}));
  auto unmasked = Image<Rgb>::filled(8, 8, Rgb{0.5f, 0.3f, 0.4f});
  EXPECT_EQ(reconstruct_with(unmasked, kOnes, kOnes, 0.99f), 0u);
}

TEST(Highlights, ResultsDoNotDependOnTheThreadCount) {
  const auto scene = clipped_scene(150, 110);
  auto many = scene;
  reconstruct_with(many, {1.8f, 1.0f, 1.4f}, {1.1f, 1.0f, 0.9f}, 0.99f);
  base::ThreadLimit one(1);
  auto single = scene;
  reconstruct_with(single, {1.8f, 1.0f, 1.4f}, {1.1f, 1.0f, 0.9f}, 0.99f);
  EXPECT_EQ(single, many);
}

TEST(Highlights, ImagesOfSeveralTasksPerGridGiveTheSameResultOnAnyThreadCount) {
  // Large enough that every grid (full, half and quarter resolution) is
  // cut into several tasks.
  const auto scene = clipped_scene(1200, 1000);
  Image<Rgb> single;
  for (std::size_t threads : {1u, 3u, 8u}) {
    base::ThreadLimit limit(threads);
    auto img = scene;
    EXPECT_GT(reconstruct_with(img, {1.8f, 1.0f, 1.4f}, {1.1f, 1.0f, 0.9f}, 0.99f), 0u);
    if (threads == 1) {
      single = std::move(img);
      EXPECT_NE(single, scene);
    } else {
      EXPECT_EQ(img, single) << threads;
    }
  }
}

// fnv: FNV-1a of an image's float bytes.
std::uint64_t fnv(const Image<Rgb>& img) {
  std::uint64_t h = 1469598103934665603ull;
  for (const Rgb& p : img.pixels)
    for (float c : p) {
      std::uint32_t u;
      std::memcpy(&u, &c, 4);
      for (int k = 0; k < 4; ++k) h = (h ^ ((u >> (8 * k)) & 0xffu)) * 1099511628211ull;
    }
  return h;
}

// A scene with several clipped discs of different colours, a bright ring
// below the clip level, dark noise and a few lone clipped pixels; awkward
// adds non-finite, negative and signed-zero channels here and there.
Image<Rgb> busy_scene(std::size_t w, std::size_t h, bool awkward = false) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(0.0f, 0.05f);
  auto img = Image<Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    const float fx = static_cast<float>(x) / static_cast<float>(w), fy = static_cast<float>(y) / static_cast<float>(h);
    Rgb p{0.1f + noise(rng), 0.12f + noise(rng), 0.08f + noise(rng)};
    const std::array<std::array<float, 5>, 3> discs{{{0.3f, 0.4f, 0.15f, 1.0f, 0.6f},
                                                     {0.7f, 0.6f, 0.2f, 0.5f, 1.0f},
                                                     {0.55f, 0.15f, 0.08f, 0.9f, 0.9f}}};
    for (const auto& d : discs) {
      const float r = std::hypot(fx - d[0], fy - d[1]) / d[2];
      const float L = 2.4f * std::exp(-r * r * 2.0f);
      p = {p[0] + L * d[3], p[1] + L * d[4], p[2] + L * 0.5f};
    }
    if ((x * 7 + y * 13) % 997 == 0) p[1] = 1.0f;
    for (float& c : p) c = std::min(c, 1.0f);
    if (awkward) {
      // Values a camera pipeline can hand over: negative, zero of either
      // sign, not a number, infinite.
      const std::size_t k = (x * 31 + y * 17) % 101;
      if (k == 0) p[0] = std::numeric_limits<float>::quiet_NaN();
      if (k == 1) p[2] = -0.2f;
      if (k == 2) p = {-0.0f, 0.0f, -0.0f};
      if (k == 3) p[1] = std::numeric_limits<float>::infinity();
      if (k == 4) p[0] = -std::numeric_limits<float>::infinity();
    }
    return p;
  });
  return img;
}

TEST(Highlights, ResultsArePinned) {
  // The rebuilt pixels of a few scenes, bit for bit, so that faster forms
  // of the passes are held to the same floats.
  struct Case {
    std::size_t w, h;
    bool masked;
    bool awkward;
    std::uint64_t count, hash;
  };
  const Case cases[] = {
      {1, 1, false, false, 1, 0x311738264707d0f7ull},
      {7, 5, false, false, 5, 0xfb41e00092338b39ull},
      {33, 19, false, false, 72, 0xc69ca7be833f862eull},
      {301, 203, false, false, 6842, 0xbf31a33b9da3a20eull},
      {640, 481, true, false, 35811, 0x2a3b5627abae8764ull},
      {1203, 997, false, false, 134406, 0xfa936a3019625522ull},
      {517, 333, false, true, 20552, 0x17f3063fbee7dce0ull},
      {517, 333, true, true, 21270, 0x44ec7f4f8e00fc9full},
  };
  for (const Case& c : cases) {
    auto img = busy_scene(c.w, c.h, c.awkward);
    std::size_t n;
    if (c.masked) {
      std::vector<std::uint8_t> mask(img.pixels.size(), 0);
      for (std::size_t i = 0; i < mask.size(); i += 211) mask[i] = static_cast<std::uint8_t>(1u << (i % 3));
      n = reconstruct_masked(img, {1.9f, 1.0f, 1.5f}, {1.05f, 1.0f, 0.92f}, mask, 0.99f);
    } else {
      n = reconstruct_with(img, {1.9f, 1.0f, 1.5f}, {1.05f, 1.0f, 0.92f}, 0.99f);
    }
    EXPECT_EQ(n, c.count) << c.w << "x" << c.h;
    EXPECT_EQ(fnv(img), c.hash) << c.w << "x" << c.h;
  }
}

TEST(Highlights, BuffersKeptFromAnEarlierRunChangeNothing) {
  // The passes leave most samples of their finest levels unwritten; those
  // must never be read. Over the buffers of a run that wrote them all
  // (clipped pixels every eight among bright ones), a scene gives the same
  // floats as over fresh ones.
  constexpr std::size_t w = 1600, h = 1200;  // every level-1 plane above a megabyte
  const std::array<float, 3> wb{1.9f, 1.0f, 1.5f}, neutral{1.05f, 1.0f, 0.92f};
  const auto scene = busy_scene(w, h);
  auto fresh = scene;
  const std::size_t count = reconstruct_with(fresh, wb, neutral, 0.99f);
  ASSERT_GT(count, 0u);
  base::buffers::set_limit(std::uint64_t{1} << 30);
  for (int round = 0; round < 2; ++round) {
    auto dirt = Image<Rgb>::from_fn(w, h, [](std::uint64_t x, std::uint64_t y) {
      return x % 8 == 0 && y % 8 == 0 ? Rgb{1.0f, 1.0f, 1.0f} : Rgb{0.8f, 0.7f, 0.6f};
    });
    EXPECT_GT(reconstruct_with(dirt, wb, neutral, 0.99f), 0u);
    auto again = scene;
    EXPECT_EQ(reconstruct_with(again, wb, neutral, 0.99f), count);
    EXPECT_EQ(fnv(again), fnv(fresh)) << round;
  }
  EXPECT_GT(base::buffers::stats().reused, 0u);
  base::buffers::set_limit(0);
  base::buffers::release();
}

}  // namespace
}  // namespace raw::highlight
