/*
 * Checks the box-pass blur in two ways: against values worked out by hand, and by computing one
 * result along two routes. The routes are box_h then box_v against gaussian, one thread against
 * the pool, one channel against three, and strips against the whole picture. These comparisons
 * allow no tolerance, so reordering the float additions in one route alone can fail them even if
 * the pictures look alike.
 */
#include "raster/blur.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

namespace {

using raster::Image;
using raster::Rgb;
using Radii = std::array<std::uint32_t, 3>;

TEST(Blur, RadiiForSigma) {
  struct Case {
    std::uint64_t w, h;
    float sigma;
    // nullopt (no blur at all) is a different answer from Radii{0, 0, 0} (three boxes of one
    // sample): sigma 0.3 gives the first, 0.31 the second.
    std::optional<Radii> radii;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A box of radius r has variance r * (r + 1) / 3, and the variances of successive passes add up.
  // The expected radii bring that sum as near to sigma squared as neighbouring radii can: 1.5
  // wants 2.25 and {1, 1, 1} gives 2; 3.0 wants 9 and {2, 2, 3} gives 2 + 2 + 4 = 8.
  const Case cases[] = {
      {4000, 3000, 0.3f, std::nullopt},
      {4000, 3000, 0.0f, std::nullopt},
      {4000, 3000, -1.0f, std::nullopt},
      {4000, 3000, nan, std::nullopt},
      {0, 3000, 5.0f, std::nullopt},
      {4000, 0, 5.0f, std::nullopt},
      {4000, 3000, 0.31f, Radii{0, 0, 0}},
      {4000, 3000, 0.5f, Radii{0, 0, 0}},
      {4000, 3000, 0.577f, Radii{0, 0, 0}},
      {4000, 3000, 1.0f, Radii{0, 0, 1}},
      {4000, 3000, 1.2f, Radii{0, 1, 1}},
      {4000, 3000, 1.5f, Radii{1, 1, 1}},
      {4000, 3000, 2.0f, Radii{1, 1, 2}},
      {4000, 3000, 2.5f, Radii{2, 2, 2}},
      {4000, 3000, 3.0f, Radii{2, 2, 3}},
      {4000, 3000, 4.5f, Radii{4, 4, 4}},
      {4000, 3000, 10.0f, Radii{9, 9, 10}},
      {4000, 3000, 100.0f, Radii{99, 99, 100}},
      {1, 1, 100.0f, Radii{1, 1, 2}},                   // sigma clamped to 2
      {100000, 1, 1e9f, Radii{65535, 65536, 65536}},    // sigma clamped to 65536
      {100000, 1, std::numeric_limits<float>::infinity(), Radii{65535, 65536, 65536}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raster::blur::radii_for(c.w, c.h, c.sigma), c.radii) << c.w << "x" << c.h << " sigma " << c.sigma;
  }
}

TEST(Blur, WithoutRadiiTheImageComesBackUnchanged) {
  auto img = Image<float>::from_fn(7, 5, [](auto x, auto y) { return float(x * 3 + y); });
  // Sigma 0.5 does have radii, all 0; a box of one sample must also return each value exactly.
  for (float sigma : {0.3f, 0.0f, -1.0f, std::nanf(""), 0.5f}) {
    EXPECT_EQ(raster::blur::gaussian(img, sigma), img) << sigma;
  }
  const Image<Rgb> empty{{}, 0, 9};
  EXPECT_EQ(raster::blur::gaussian(empty, 4.0f), empty);
}

TEST(Blur, HorizontalPassRepeatsTheEdgeSample) {
  std::vector<float> row = {1, 0, 0, 0, 0};
  raster::blur::box_h(std::span<float>(row), 1);
  const float k = 1.0f / 3.0f;
  // The first window is 1, 1, 0 with the edge repeated, the second 1, 0, 0. Sums of such small
  // whole numbers are exact, so the running sum returns to exactly 0 after the impulse and plain
  // equality holds.
  EXPECT_EQ(row, (std::vector<float>{2 * k, 1 * k, 0, 0, 0}));
  // A window longer than the row counts the edge samples several times.
  std::vector<float> two = {3, 6};
  raster::blur::box_h(std::span<float>(two), 2);
  EXPECT_FLOAT_EQ(two[0], (3 + 3 + 3 + 6 + 6) / 5.0f);
  EXPECT_FLOAT_EQ(two[1], (3 + 3 + 6 + 6 + 6) / 5.0f);
}

// Sigma 1 has radii {0, 0, 1}, so one box of radius 1 in each direction is the whole blur. The
// reference must run horizontally first, as gaussian does, because the other order may round
// differently. The 40 rows cross the band boundary at row 32.
TEST(Blur, SigmaOneIsAThreeSampleBoxEachWay) {
  auto img = Image<float>::from_fn(6, 40, [](auto x, auto y) { return float((x * 5 + y * 7) % 9); });
  Image<float> want = img;
  for (std::uint64_t y = 0; y < want.height; ++y) {
    std::span<float> row(want.pixels.data() + y * want.width, want.width);
    raster::blur::box_h(row, 1);
  }
  auto vertical = Image<float>::uninitialized(want.width, want.height);
  raster::blur::box_v(want, vertical, 1);
  EXPECT_EQ(raster::blur::gaussian(img, 1.0f), vertical);
  // Row 0 counts twice, since the missing row above it is replaced by row 0 itself.
  EXPECT_FLOAT_EQ(vertical.get(2, 0), (2 * ((img.get(1, 0) + img.get(2, 0) + img.get(3, 0)) / 3) +
                                       (img.get(1, 1) + img.get(2, 1) + img.get(3, 1)) / 3) /
                                          3);
}

TEST(Blur, ConstantsAndTinyImagesKeepTheirValues) {
  const Image<float> one{{0.7f}, 1, 1};
  // Sigma is clamped to 2 here, and all the windows hold repeats of the single pixel.
  EXPECT_NEAR(raster::blur::gaussian(one, 100.0f).pixels[0], 0.7f, 1e-6f);
  const auto flat = Image<Rgb>::filled(50, 70, Rgb{0.2f, 1.5f, -3.0f});
  for (float sigma : {1.0f, 4.5f, 30.0f}) {
    for (const Rgb& p : raster::blur::gaussian(flat, sigma).pixels) {
      EXPECT_NEAR(p[0], 0.2f, 1e-5f);
      EXPECT_NEAR(p[1], 1.5f, 1e-5f);
      EXPECT_NEAR(p[2], -3.0f, 1e-5f);
    }
  }
  // One pixel wide: the horizontal passes change nothing, the vertical ones blur.
  auto column = Image<float>::from_fn(1, 9, [](auto, auto y) { return y == 4 ? 1.0f : 0.0f; });
  // The single box of radius 1 spreads row 4 over rows 3 to 5. The window of row 2 ends at row 3,
  // before the impulse, hence the exact 0 below.
  auto blurred = raster::blur::gaussian(column, 1.0f);
  EXPECT_FLOAT_EQ(blurred.pixels[3], 1.0f / 3);
  EXPECT_FLOAT_EQ(blurred.pixels[4], 1.0f / 3);
  EXPECT_FLOAT_EQ(blurred.pixels[5], 1.0f / 3);
  EXPECT_EQ(blurred.pixels[2], 0.0f);
}

TEST(Blur, AnImpulseSpreadsSymmetricallyAndKeepsItsMass) {
  // The impulse lies 30 columns and 37 rows from the nearest edges, well beyond the reach of the
  // three boxes at this sigma. No repeated edge sample therefore adds to the total, and the corner
  // stays exactly 0.
  auto img = Image<float>::from_fn(61, 75, [](auto x, auto y) { return x == 30 && y == 37 ? 1.0f : 0.0f; });
  auto out = raster::blur::gaussian(img, 4.0f);
  double sum = 0;
  for (float v : out.pixels) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-5);
  EXPECT_NEAR(out.get(30 - 5, 37), out.get(30 + 5, 37), 1e-7f);
  EXPECT_NEAR(out.get(30, 37 - 6), out.get(30, 37 + 6), 1e-7f);
  EXPECT_GT(out.get(30, 37), out.get(31, 37));
  EXPECT_EQ(out.get(0, 0), 0.0f);
}

TEST(Blur, NotANumberSpreadsToTheEndOfTheRow) {
  std::vector<float> row(20, 1.0f);
  row[10] = std::nanf("");
  raster::blur::box_h(std::span<float>(row), 2);
  // The window of x = 8 covers 6 to 10 and is the first to hold the NaN. Subtracting the NaN when
  // it leaves the window cannot clear the running sum, so x = 13, whose window starts at 11, is
  // NaN too.
  for (int x = 0; x < 20; ++x) EXPECT_EQ(std::isnan(row[x]), x >= 8) << x;
}

TEST(Blur, ResultsDoNotDependOnTheThreadCount) {
  auto img = Image<Rgb>::from_fn(203, 150, [](auto x, auto y) {
    return Rgb{std::sin(float(x) * 0.37f), float((x * y) % 17), std::cos(float(y))};
  });
  for (float sigma : {1.2f, 6.0f, 80.0f}) {
    Image<Rgb> one;
    {
      // The inner block ends the limit before the second blur, which would otherwise run on one
      // thread as well.
      base::ThreadLimit limit(1);
      one = raster::blur::gaussian(img, sigma);
    }
    EXPECT_EQ(raster::blur::gaussian(img, sigma), one) << sigma;
  }
}

// The single-channel blur runs eight rows or columns at a time; the plain
// passes (the three-channel blur's, one channel at a time) are its
// reference, to the bit.
TEST(Blur, FloatPassesMatchThePlainOnesBitForBit) {
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    // The top 24 bits of the seed fit a float exactly; the result lies in [-1, 3), so sums mix
    // signs.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / 16777216.0f * 4.0f - 1.0f;
  };
  // Widths and heights fall below, on and between multiples of eight, so full groups and leftovers
  // both occur: 13 is 8 + 5, 203 is 25 * 8 + 3.
  const std::pair<std::uint64_t, std::uint64_t> sizes[] = {{1, 1}, {5, 3}, {7, 9}, {8, 8}, {13, 17}, {203, 150}, {1000, 3}, {3, 70}};
  for (const auto& [w, h] : sizes) {
    auto img = Image<float>::from_fn(w, h, [&](auto, auto) { return next(); });
    // The two smallest pictures stay finite; the others also carry a NaN through both blurs.
    if (w * h > 40) img.pixels[w * h / 2] = std::nanf("");
    auto rgb = Image<Rgb>::from_fn(w, h, [&](auto x, auto y) {
      const float v = img.get(x, y);
      return Rgb{v, v, v};
    });
    for (const float sigma : {0.5f, 1.0f, 1.5f, 2.5f, 4.5f, 20.0f, 300.0f}) {
      const auto one = raster::blur::gaussian(img, sigma);
      const auto three = raster::blur::gaussian(rgb, sigma);
      ASSERT_EQ(one.pixels.size(), three.pixels.size());
      // Bits are compared because a NaN never equals itself, and because 0 and -0 would pass as
      // equal.
      for (std::size_t i = 0; i < one.pixels.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(one.pixels[i]), std::bit_cast<std::uint32_t>(three.pixels[i][0]))
            << w << "x" << h << " sigma " << sigma << " at " << i;
    }
  }
}

// A picture blurred by strips is the picture gaussian blurs whole, bit for
// bit, also when the strips' rows are written back in place as they come.
TEST(Blur, ByStripsEveryValueIsTheWholeBlurs) {
  struct Case {
    std::uint64_t w, h;
    float sigma;
  };
  // Sigma 80 reaches some 240 rows up and down in a picture of 333; 0.5 has radii of 0, and 0.2
  // has none, so its rows come through unblurred.
  const Case cases[] = {{37, 700, 1.0f}, {53, 1001, 3.0f}, {19, 2050, 10.0f}, {8, 333, 80.0f},
                        {5, 3, 2.0f},    {40, 900, 0.5f},  {31, 640, 0.2f}};
  for (std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
    std::optional<base::ThreadLimit> limit;
    // 0 stands for no limit; the optional keeps a limit alive through all the cases.
    if (threads != 0) limit.emplace(threads);
    for (const Case& c : cases) {
      auto img = Image<Rgb>::from_fn(c.w, c.h, [](auto x, auto y) {
        return Rgb{std::sin(float(x) * 0.37f + float(y)), float((x * y) % 17), std::cos(float(y) * 0.11f)};
      });
      const Image<Rgb> whole = raster::blur::gaussian(img, c.sigma);
      Image<Rgb> rows = img;
      // One int per row: rows run on the pool, and workers on different rows then write to
      // different objects.
      std::vector<int> read(c.h, 0), taken(c.h, 0);
      raster::blur::StripRows<Rgb> io;
      io.read = [&](std::uint64_t y, std::span<Rgb> row) {
        ++read[y];
        const auto in = rows.row(y);
        std::copy(in.begin(), in.end(), row.begin());
      };
      io.take = [&](std::uint64_t y, std::span<const Rgb> source, std::span<const Rgb> blurred) {
        ++taken[y];
        // img is never written, so this shows that source still holds the row as read, although
        // take has been overwriting rows.
        EXPECT_TRUE(std::equal(source.begin(), source.end(), img.row(y).begin())) << "row " << y;
        std::copy(blurred.begin(), blurred.end(), rows.pixels.begin() + static_cast<std::ptrdiff_t>(y * c.w));
      };
      raster::blur::gaussian_strips(c.w, c.h, c.sigma, io);
      EXPECT_EQ(rows, whole) << c.w << "x" << c.h << " sigma " << c.sigma << " threads " << threads;
      // Counting the entries equal to 1 catches a skipped row as well as one read twice.
      EXPECT_EQ(std::count(read.begin(), read.end(), 1), static_cast<std::ptrdiff_t>(c.h));
      EXPECT_EQ(std::count(taken.begin(), taken.end(), 1), static_cast<std::ptrdiff_t>(c.h));
    }
  }
}

}  // namespace
