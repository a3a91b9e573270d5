/*
 * Checks image resizing against tap tables worked out by hand, against sums rebuilt from those
 * tables, and against second routes to the same pixels, such as one thread, single-channel planes
 * or rows fed one at a time. weights gives the first source index and the tap weights of each
 * output position, and resize must equal applying the horizontal table and then the vertical one.
 * Many comparisons are exact, so the reference loops have to add in that order too, from the first
 * tap up. Size limits, bounded fitting and halving are covered as well.
 */
#include "raster/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace {

using raster::Image;
using raster::Rgb;
using raster::Rgba;
using raster::resample::Kernel;

// Box and Triangle have no negative weights while Mitchell and Lanczos3 do, so loops over this
// array exercise both kinds.
constexpr Kernel ALL[] = {Kernel::Box, Kernel::Triangle, Kernel::Mitchell, Kernel::Lanczos3};

TEST(Resample, TapsOfTheFixedCases) {
  struct Case {
    std::uint64_t src, dst;
    Kernel kernel;
    std::size_t entry;
    std::uint64_t first;
    std::vector<float> weights;
  };
  // Taps of weight 0 stay in the list, so the first index and the tap count are fixed here too: 8
  // to 8 with Lanczos3 lists seven taps around a single 1. In 5 to 2 with Box, sample 2 has its
  // centre on the boundary at 2.5 and counts in both outputs.
  const Case cases[] = {
      {8, 8, Kernel::Triangle, 3, 2, {0, 1, 0}},
      {8, 8, Kernel::Mitchell, 3, 1, {0, 1.0f / 18, 16.0f / 18, 1.0f / 18, 0}},
      {8, 8, Kernel::Mitchell, 0, 0, {16.0f / 17, 1.0f / 17, 0}},
      {8, 4, Kernel::Box, 1, 2, {0.5f, 0.5f}},
      {5, 2, Kernel::Box, 0, 0, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
      {5, 2, Kernel::Box, 1, 2, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
      {8, 4, Kernel::Triangle, 1, 1, {0.125f, 0.375f, 0.375f, 0.125f}},
      {8, 4, Kernel::Triangle, 0, 0, {3.0f / 7, 3.0f / 7, 1.0f / 7}},
      {4, 8, Kernel::Triangle, 0, 0, {1, 0}},
      {4, 8, Kernel::Triangle, 1, 0, {0.75f, 0.25f}},
      {4, 8, Kernel::Box, 1, 0, {1, 0}},
      {8, 8, Kernel::Lanczos3, 3, 0, {0, 0, 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto table = raster::resample::weights(c.src, c.dst, c.kernel);
    // The size checks in this loop are fatal because the lines after them index by the expected
    // sizes.
    ASSERT_EQ(table.size(), c.dst);
    const auto& taps = table[c.entry];
    SCOPED_TRACE(testing::Message() << c.src << "->" << c.dst << " kernel " << int(c.kernel) << " entry "
                                    << c.entry);
    EXPECT_EQ(taps.first, c.first);
    ASSERT_EQ(taps.weights.size(), c.weights.size());
    for (std::size_t k = 0; k < c.weights.size(); ++k) EXPECT_NEAR(taps.weights[k], c.weights[k], 5e-7f) << k;
  }
  // The Mitchell centre tap at scale 1 is 16/18 to the float.
  EXPECT_FLOAT_EQ(raster::resample::weights(8, 8, Kernel::Mitchell)[3].weights[2], 0.8888887f);
  EXPECT_TRUE(raster::resample::weights(8, 0, Kernel::Box).empty());
}

TEST(Resample, EveryTapTableStaysInsideTheSourceAndSumsToOne) {
  for (Kernel k : ALL) {
    // In 1 to 5 there is a single source sample, which has to end up with the whole weight
    // whatever the kernel gives it.
    for (auto [src, dst] : {std::pair<std::uint64_t, std::uint64_t>{7, 3}, {3, 7}, {100, 33}, {1, 5}, {5, 1}}) {
      for (const auto& taps : raster::resample::weights(src, dst, k)) {
        // The reference loops in later tests read first + i without clamping, which relies on this
        // bound.
        EXPECT_LE(taps.first + taps.weights.size(), src);
        float sum = 0;
        for (float w : taps.weights) sum += w;
        EXPECT_NEAR(sum, 1.0f, 1e-5f);
      }
    }
  }
}

TEST(Resample, OwnSizeIsAnUnfilteredCopyAndConstantsStayConstant) {
  auto img = Image<Rgb>::from_fn(9, 7, [](auto x, auto y) { return Rgb{float(x * y % 5), float(x), -float(y)}; });
  const auto flat = Image<float>::filled(13, 11, 0.25f);
  for (Kernel k : ALL) {
    // Mitchell at scale 1 has a centre weight of 16/18, so filtering would blur this image; exact
    // equality needs an unchanged size to bypass the filter.
    auto same = raster::resample::resize(img, 9, 7, k);
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(*same, img);
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{5, 4}, {30, 2}, {13, 20}, {1, 1}}) {
      auto out = raster::resample::resize(flat, w, h, k);
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(out->width, w);
      ASSERT_EQ(out->height, h);
      // A constant comes out as 0.25 times the weight sums of both axes, so this tolerance depends
      // on the tables summing to 1.
      for (float v : out->pixels) EXPECT_NEAR(v, 0.25f, 1e-6f) << int(k);
    }
  }
  // A requested side of 0 is raised to 1, not refused.
  auto zero = raster::resample::resize(flat, 0, 0, Kernel::Box);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ((std::pair{zero->width, zero->height}), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  // An empty source gives a zero-filled image of the requested size.
  auto from_empty = raster::resample::resize(Image<float>{{}, 0, 3}, 2, 2, Kernel::Mitchell);
  ASSERT_TRUE(from_empty.has_value());
  EXPECT_EQ(*from_empty, (Image<float>{{0, 0, 0, 0}, 2, 2}));
}

TEST(Resample, NegativeLobesAreNotClamped) {
  // The edge between columns 7 and 8 brings out the negative weights: outputs beside it drop below
  // 0 on one side and rise above 1 on the other. Box and Triangle are left out because a mean
  // without negative weights cannot leave the range 0 to 1.
  auto step = Image<float>::from_fn(16, 4, [](auto x, auto) { return x < 8 ? 0.0f : 1.0f; });
  for (Kernel k : {Kernel::Mitchell, Kernel::Lanczos3}) {
    auto out = raster::resample::resize(step, 11, 4, k);
    ASSERT_TRUE(out.has_value());
    EXPECT_LT(*std::min_element(out->pixels.begin(), out->pixels.end()), 0.0f);
    EXPECT_GT(*std::max_element(out->pixels.begin(), out->pixels.end()), 1.0f);
  }
}

TEST(Resample, ResizeMatchesTheTapsOnBothAxes) {
  // A resize that changes only the width still filters the height at scale 1.
  auto img = Image<float>::from_fn(8, 8, [](auto x, auto y) { return float((x * 7 + y * 3) % 11); });
  // Skipping the vertical pass because the height stays 8 would lose the 1/18 that an inner row
  // takes from each neighbour.
  auto out = raster::resample::resize(img, 4, 8, Kernel::Mitchell);
  ASSERT_TRUE(out.has_value());
  const auto h = raster::resample::weights(8, 4, Kernel::Mitchell);
  const auto v = raster::resample::weights(8, 8, Kernel::Mitchell);
  for (std::uint64_t y = 0; y < 8; ++y) {
    for (std::uint64_t x = 0; x < 4; ++x) {
      float acc = 0;
      for (std::size_t j = 0; j < v[y].weights.size(); ++j) {
        // The row sum is complete before the vertical weight is applied; another grouping could
        // change the last bit and fail the exact comparison below.
        float row = 0;
        for (std::size_t i = 0; i < h[x].weights.size(); ++i) {
          row = row + img.get(h[x].first + i, v[y].first + j) * h[x].weights[i];
        }
        acc = acc + row * v[y].weights[j];
      }
      EXPECT_EQ(out->get(x, y), acc) << x << "," << y;
    }
  }
}

TEST(Resample, ResultsDoNotDependOnTheThreadCount) {
  auto value = [](std::uint64_t x, std::uint64_t y) {
    return Rgba{std::sin(float(x) * 0.3f), std::cos(float(y) * 0.2f), float(x ^ y), 1.0f};
  };
  auto rgba = Image<Rgba>::from_fn(203, 117, value);
  auto rgb = Image<Rgb>::from_fn(203, 117, [&](auto x, auto y) {
    const Rgba p = value(x, y);
    return Rgb{p[0], p[1], p[2]};
  });
  auto check = [](const auto& img) {
    for (Kernel k : ALL) {
      // The first size shrinks the width and enlarges the height, the second does the reverse.
      for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{77, 301}, {1500, 40}}) {
        // img is a const reference here, so decay is needed to get an image type that can be
        // assigned in the block below.
        std::decay_t<decltype(img)> one;
        {
          // The limit must end with this block, before the second resize, or both runs would use
          // one thread and the comparison would prove nothing.
          base::ThreadLimit limit(1);
          one = *raster::resample::resize(img, w, h, k);
        }
        EXPECT_EQ(*raster::resample::resize(img, w, h, k), one) << int(k) << " " << w;
      }
    }
  };
  check(rgba);
  check(rgb);
}

// Output rows are made in bands, each filtering the source rows it reads
// across first: every band, at any thread count, gives the plain two passes.
TEST(Resample, BandsOfRowsGiveThePlainTwoPasses) {
  auto img = Image<float>::from_fn(1000, 1900, [](auto x, auto y) { return std::sin(float(x * 13 + y * 7) * 0.01f); });
  for (Kernel k : {Kernel::Triangle, Kernel::Lanczos3}) {
    // From 1900 source rows, 600 shrinks and 2500 enlarges, so the number of taps per output row
    // differs widely between the two.
    for (std::uint64_t height : {600u, 2500u}) {
      const std::uint64_t width = 256;
      const auto h = raster::resample::weights(img.width, width, k);
      const auto v = raster::resample::weights(img.height, height, k);
      // The pixel vector starts empty although width and height are set; the loops must push in
      // row order, and get is usable on it once they have finished.
      Image<float> across{{}, width, img.height};
      for (std::uint64_t y = 0; y < img.height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) {
          float acc = 0.0f;
          for (std::size_t i = 0; i < h[x].weights.size(); ++i) acc = acc + img.get(h[x].first + i, y) * h[x].weights[i];
          across.pixels.push_back(acc);
        }
      Image<float> expected{{}, width, height};
      for (std::uint64_t y = 0; y < height; ++y)
        for (std::uint64_t x = 0; x < width; ++x) {
          float acc = 0.0f;
          for (std::size_t j = 0; j < v[y].weights.size(); ++j) acc = acc + across.get(x, v[y].first + j) * v[y].weights[j];
          expected.pixels.push_back(acc);
        }
      for (std::size_t threads : {1u, 4u}) {
        base::ThreadLimit limit(threads);
        auto out = raster::resample::resize(img, width, height, k);
        ASSERT_TRUE(out.has_value());
        // A mismatch reports the kernel, height and thread count, not the hundreds of thousands of
        // pixels that EXPECT_EQ would try to print.
        EXPECT_TRUE(*out == expected) << static_cast<int>(k) << " " << height << " " << threads;
      }
    }
  }
}

// A colour pixel's channels are filtered together; each must come out as
// the same resize of that channel alone.
TEST(Resample, ColourChannelsAsPlanes) {
  // Phase and amplitude both depend on c, so a channel that is swapped or mixed with another gives
  // different values.
  auto value = [](std::uint64_t x, std::uint64_t y, int c) { return std::cos(float(x * 3 + y * 5 + 17 * c) * 0.02f) * (c + 1); };
  auto rgb = Image<Rgb>::from_fn(301, 203, [&](auto x, auto y) { return Rgb{value(x, y, 0), value(x, y, 1), value(x, y, 2)}; });
  auto rgba = Image<Rgba>::from_fn(301, 203, [&](auto x, auto y) {
    return Rgba{value(x, y, 0), value(x, y, 1), value(x, y, 2), value(x, y, 3)};
  });
  for (Kernel k : ALL) {
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{97, 61}, {640, 480}}) {
      const auto out3 = raster::resample::resize(rgb, w, h, k);
      const auto out4 = raster::resample::resize(rgba, w, h, k);
      ASSERT_TRUE(out3 && out4);
      for (int c = 0; c < 4; ++c) {
        auto plane = Image<float>::from_fn(301, 203, [&](auto x, auto y) { return value(x, y, c); });
        const auto want = raster::resample::resize(plane, w, h, k);
        ASSERT_TRUE(want);
        for (std::size_t i = 0; i < want->pixels.size(); ++i) {
          // The fourth plane has no counterpart in the RGB output and is checked against RGBA
          // alone.
          if (c < 3) {
            ASSERT_EQ(out3->pixels[i][static_cast<std::size_t>(c)], want->pixels[i]) << int(k) << " " << c << " " << i;
          }
          ASSERT_EQ(out4->pixels[i][static_cast<std::size_t>(c)], want->pixels[i]) << int(k) << " " << c << " " << i;
        }
      }
    }
  }
}

// Colour pixels are loaded four floats at a time, the fourth from the next
// pixel: infinities and NaN in one channel must reach only that channel's
// own taps, bit for bit as a plane of that channel alone gives.
TEST(Resample, NonFiniteSamplesStayInTheirChannel) {
  const float inf = std::numeric_limits<float>::infinity();
  // Red gets scattered NaN, blue whole columns of minus infinity at x = 28, 57 and so on, green
  // one infinity on the left edge. Since 0 times infinity is NaN, colour and plane results agree
  // only if they treat zero-weight taps alike.
  auto value = [&](std::uint64_t x, std::uint64_t y, int c) {
    if (c == 0 && x % 37 == 5 && y % 11 == 3) return std::nanf("");
    if (c == 2 && x % 29 == 28) return -inf;
    if (c == 1 && x == 0 && y == 7) return inf;
    return std::sin(float(x * 7 + y * 3 + 11 * c) * 0.05f);
  };
  auto rgb = Image<Rgb>::from_fn(211, 67, [&](auto x, auto y) { return Rgb{value(x, y, 0), value(x, y, 1), value(x, y, 2)}; });
  // NaN is unequal to itself, so comparing floats would fail even on matching results; the bits
  // also tell +0 from -0.
  auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
  for (Kernel k : ALL) {
    // The second size keeps the height and the third keeps the width, so one axis runs at scale 1
    // while the other is resized.
    for (auto [w, h] : {std::pair<std::uint64_t, std::uint64_t>{64, 30}, {400, 67}, {211, 90}}) {
      const auto out = raster::resample::resize(rgb, w, h, k);
      ASSERT_TRUE(out);
      for (int c = 0; c < 3; ++c) {
        const auto want = raster::resample::resize(Image<float>::from_fn(211, 67, [&](auto x, auto y) { return value(x, y, c); }), w, h, k);
        ASSERT_TRUE(want);
        for (std::size_t i = 0; i < want->pixels.size(); ++i)
          ASSERT_EQ(bits(out->pixels[i][static_cast<std::size_t>(c)]), bits(want->pixels[i])) << int(k) << " " << w << " " << c << " " << i;
      }
    }
  }
}

TEST(Resample, RefusesTooLargeOutputs) {
  const Image<float> small{{1, 2, 3, 4}, 2, 2};
  // This asks for 2^30 pixels from a source of four: the limit applies to the output, not just to
  // the input.
  auto big = raster::resample::resize(small, 1 << 15, 1 << 15, Kernel::Box);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "image too large");
  // The limit is inclusive: exactly MAX_PIXELS is accepted.
  EXPECT_TRUE(raster::check_size(raster::MAX_PIXELS, 1).has_value());
  EXPECT_FALSE(raster::check_size(1 << 15, 1 << 15).has_value());
  // The product is 2^64, which wraps to 0 in 64 bits, so a check that merely multiplied the sides
  // would accept it.
  EXPECT_FALSE(raster::check_size(std::uint64_t{1} << 32, std::uint64_t{1} << 32).has_value());
  // The intermediate (new width x source height) counts too.
  const auto tall = Image<float>::filled(1, std::uint64_t{1} << 20, 1.0f);
  // The output has just 2048 pixels, but filtering across first needs 2048 x 2^20 = 2^31.
  auto wide = raster::resample::resize(tall, 2048, 1, Kernel::Box);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(), "image too large");
}

TEST(Resample, FitSizes) {
  struct Case {
    std::uint64_t w, h, max_w, max_h, out_w, out_h;
  };
  // Both sides share one scale, are rounded to the nearest pixel and stay at 1 or more. 10 x 5
  // into 3 x 10 scales by 0.3 to 3 and 1.5, which becomes 2; 3 x 1 into 1 x 1 gives 1 and 0.33,
  // raised to 1. A source that already fits is not enlarged, and a zero side or limit gives 1.
  const Case cases[] = {
      {4000, 3000, 1000, 1000, 1000, 750}, {10, 5, 3, 10, 3, 2},    {3, 1, 1, 1, 1, 1},
      {800, 600, 1000, 1000, 800, 600},    {640, 480, 0, 100, 1, 1}, {0, 5, 10, 10, 1, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raster::resample::fit_size(c.w, c.h, c.max_w, c.max_h),
              (raster::resample::Size{c.out_w, c.out_h}))
        << c.w << "x" << c.h << " into " << c.max_w << "x" << c.max_h;
  }
  auto img = Image<Rgb>::from_fn(800, 600, [](auto x, auto y) { return Rgb{float(x), float(y), 0}; });
  // The source is within the bounds, so it must come back as a plain copy; a Mitchell pass at
  // scale 1 would alter the pixels along the borders.
  auto fitted = raster::resample::fit(img, 1000, 1000, Kernel::Mitchell);
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(*fitted, img);
}

TEST(Resample, HalfAveragesTwoByTwoBlocks) {
  auto img = Image<float>::from_fn(5, 3, [](auto x, auto y) { return float(x + 10 * y); });
  // Odd sides round up, 5 x 3 to 3 x 2, and the last column or row stands in for its missing
  // partner. Output (2, 0) averages 4, 4, 14 and 14 to 9, and the corner (2, 1) takes the value 24
  // four times.
  auto h = raster::resample::half(img);
  EXPECT_EQ(h.width, 3u);
  EXPECT_EQ(h.height, 2u);
  EXPECT_EQ(h.get(0, 0), (0 + 1 + 10 + 11) * 0.25f);
  EXPECT_EQ(h.get(2, 0), 0.25f * 4 + 0.25f * 4 + 0.25f * 14 + 0.25f * 14);
  EXPECT_EQ(h.get(2, 1), 24.0f);
  const Image<float> one{{7.5f}, 1, 1};
  EXPECT_EQ(raster::resample::half(one), one);
  EXPECT_TRUE(raster::resample::half(Image<float>{{}, 0, 4}).pixels.empty());
}

// Rows handed over one at a time give the very pixels of fitting the whole
// image, whatever the kernel and the direction of each side; a plane of
// single values as well.
TEST(Resample, FittingRowsEqualsFittingTheImage) {
  const Image<Rgb> img = Image<Rgb>::from_fn(301, 203, [](std::uint64_t x, std::uint64_t y) {
    return Rgb{std::sin(0.37f * x) * 0.5f + 0.5f, 0.001f * x * y, (x ^ y) % 7 == 0 ? 2.5f : 0.1f};
  });
  const Image<float> plane = Image<float>::from_fn(
      301, 203, [](std::uint64_t x, std::uint64_t y) { return (x * 7 + y * 3) % 11 == 0 ? 1.0f : 0.01f * (x % 97); });
  struct Case {
    std::uint64_t w, h;
    Kernel k;
  };
  // The sizes are bounds, not output sizes: 64 x 300 gives 64 x 43 because the width is the
  // tighter side, and 500 x 500 leaves the 301 x 203 source at its own size.
  for (const Case c : {Case{200, 200, Kernel::Mitchell}, Case{64, 300, Kernel::Box}, Case{301, 100, Kernel::Lanczos3},
                       Case{500, 500, Kernel::Mitchell}, Case{17, 9, Kernel::Triangle}}) {
    auto rows = raster::resample::fit_rows(img.width, img.height,
                         [&](std::uint64_t y, std::span<Rgb> out) {
                           // A fatal assertion returns from this lambda alone, which compiles
                           // because the lambda returns void; the rest of the test still runs.
                           ASSERT_EQ(out.size(), img.width);
                           std::copy(img.row(y).begin(), img.row(y).end(), out.begin());
                         },
                         c.w, c.h, c.k);
    auto whole = raster::resample::fit(img, c.w, c.h, c.k);
    ASSERT_TRUE(rows && whole);
    EXPECT_EQ(*rows, *whole) << c.w << " x " << c.h;
    auto plane_rows = raster::resample::fit_plane_rows(plane.width, plane.height,
                                                       [&](std::uint64_t y, std::span<float> out) {
                                                         ASSERT_EQ(out.size(), plane.width);
                                                         std::copy(plane.row(y).begin(), plane.row(y).end(), out.begin());
                                                       },
                                                       c.w, c.h, c.k);
    auto plane_whole = raster::resample::fit(plane, c.w, c.h, c.k);
    ASSERT_TRUE(plane_rows && plane_whole);
    EXPECT_EQ(*plane_rows, *plane_whole) << c.w << " x " << c.h;
  }
}

}  // namespace
