/*
 * Checks the preparation kernels of pipeline::local on small synthetic images, from the per-pixel
 * gain and noise rows up to the keyed plane slots. Expected values come from hand calculation,
 * from a slower reference built in the test (the sorted windows of the median) or from a second
 * route through the same kernels. Bit patterns are compared where NaN or the sign of zero matters,
 * and shared_ptr addresses where reuse of a plane is the point. The last test compares one-thread
 * results with those at the default thread count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "base/parallel.hpp"
#include "pipeline/internal/order.hpp"
#include "pipeline/local.hpp"
#include "raster/blur.hpp"

namespace {

using pipeline::Plane;
using pipeline::Rgb;
using raster::Image;
namespace loc = pipeline::local;

TEST(Local, WhiteBalanceGain) {
  Image<Rgb> img = Image<Rgb>::filled(1, 1, Rgb{-0.1f, NAN, 0.5f});
  loc::wb_gain(img, std::nullopt, 2.0f);
  EXPECT_EQ(img.pixels[0], (Rgb{0, 0, 1}));
  Image<Rgb> ok = Image<Rgb>::filled(2, 1, Rgb{0.2f, 0.3f, 0.4f});
  const Image<Rgb> before = ok;
  loc::wb_gain(ok, loc::Mat3F{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 1.0f);
  EXPECT_EQ(ok, before);
  // The rows of this matrix pick green, blue and red in turn, so (0.2, 0.3, 0.4) becomes (0.3,
  // 0.4, 0.2) and the gain of 2 gives (0.6, 0.8, 0.4). A transposed multiplication would give
  // another order.
  loc::wb_gain(ok, loc::Mat3F{{{0, 1, 0}, {0, 0, 1}, {1, 0, 0}}}, 2.0f);
  EXPECT_EQ(ok.pixels[0], (Rgb{0.6f, 0.8f, 0.4f}));
  // No matrix at gain 1 clamps only, bit for bit as the gain of 1 would.
  const float inf = std::numeric_limits<float>::infinity();
  const Image<Rgb> odd = Image<Rgb>::from_fn(7, 3, [&](std::uint64_t x, std::uint64_t y) {
    // In the first channel x + y runs from 0 to 8 over the 7 × 3 image, so that channel alone
    // meets all nine values.
    const float v[] = {-0.0f, 0.0f, -1e-30f, 1e-40f, NAN, inf, -inf, 0.7f, -2.0f};
    return Rgb{v[(x + y) % 9], v[(2 * x + y + 1) % 9], v[(x + 3 * y + 2) % 9]};
  });
  Image<Rgb> clamped = odd;
  loc::wb_gain(clamped, std::nullopt, 1.0f);
  for (std::size_t i = 0; i < odd.pixels.size(); ++i) {
    for (int k = 0; k < 3; ++k) {
      // The comparison is false for NaN, negative values and both zeros, so they all end as +0.
      // The bit comparison below is needed because == cannot tell -0 from +0.
      const float want = odd.pixels[i][k] * 1.0f > 0.0f ? odd.pixels[i][k] * 1.0f : 0.0f;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(clamped.pixels[i][k]), std::bit_cast<std::uint32_t>(want)) << i << " " << k;
    }
  }
}

TEST(Local, NoiseReductionRows) {
  Image<Rgb> img = Image<Rgb>::from_fn(3, 1, [](std::uint64_t x, std::uint64_t) {
    return x == 0 ? Rgb{0.3f, 0.2f, 0.1f} : (x == 1 ? Rgb{0, 0, 0} : Rgb{-0.1f, 0.5f, 0.2f});
  });
  const Image<Rgb> C = img.map(pipeline::masks::chromaticity);
  // A blurred chromaticity of (1, 1, 1) is neutral grey: at t = 1 each channel of the first pixel
  // must land on its luminance, 0.0788 + 0.1356 + 0.0059 = 0.2203.
  const Image<Rgb> Cb = Image<Rgb>::filled(3, 1, Rgb{1, 1, 1});
  Image<Rgb> t0 = img;
  loc::color_nr_row(t0.pixels, C.pixels, Cb.pixels, 0.0f);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(t0.pixels[0][k], img.pixels[0][k], 1e-6f);
  EXPECT_EQ(t0.pixels[1], (Rgb{0, 0, 0}));
  Image<Rgb> t1 = img;
  loc::color_nr_row(t1.pixels, C.pixels, Cb.pixels, 1.0f);
  const float y = 0.2627f * 0.3f + 0.678f * 0.2f + 0.0593f * 0.1f;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(t1.pixels[0][k], y, 1e-7f);
  // The luminance row with F = L leaves pixels, a negative channel keeps
  // its sign.
  Image<Rgb> lum = img;
  const Plane L = loc::log_lum_plane(img);
  loc::luminance_nr_row(lum.pixels, L.pixels, L.pixels, 1.0f);
  EXPECT_EQ(lum, img);
  Plane F = L;
  for (float& v : F.pixels) v += 1.0f;
  // F − L is 1 everywhere and k is 0.5, so the factor is 2^0.5 and 0.3 becomes about 0.424. The
  // factor is positive, which is why the negative red of the third pixel stays negative.
  loc::luminance_nr_row(lum.pixels, L.pixels, F.pixels, 0.5f);
  EXPECT_LT(lum.pixels[2][0], 0.0f);
  EXPECT_NEAR(lum.pixels[0][0], 0.3f * std::sqrt(2.0f), 1e-6f);
}

// Uniform noise in −3 … 1 with a step of 2 right of the middle, so the filters meet both grain and
// an edge. The fixed seed makes repeated calls give the same plane.
Plane noisy(std::uint64_t w, std::uint64_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-3, 1);
  return Plane::from_fn(w, h, [&](std::uint64_t x, std::uint64_t) { return u(rng) + (x > w / 2 ? 2.0f : 0.0f); });
}

TEST(Local, GuidedFilter) {
  const Plane flat = Plane::filled(40, 30, -1.25f);
  for (float v : loc::guided(flat, 4, 0.35f).pixels) EXPECT_NEAR(v, -1.25f, 1e-5f);
  for (float v : loc::guided_fast(flat, 20, 0.35f).pixels) EXPECT_NEAR(v, -1.25f, 1e-5f);
  // 5.9 / 3 floors to 1 and 6 / 3 is exactly 2; 48 is the smallest radius that reaches the cap of
  // 16.
  EXPECT_EQ(loc::guided_fast_step(5.9f), 1u);
  EXPECT_EQ(loc::guided_fast_step(6.0f), 2u);
  EXPECT_EQ(loc::guided_fast_step(48.0f), 16u);
  EXPECT_EQ(loc::guided_fast_step(NAN), 1u);
  const Plane p = noisy(64, 40, 3);
  // Radius 5 gives step 1, where nothing is reduced, so the fast form must equal the full filter
  // exactly and not just nearly.
  EXPECT_EQ(loc::guided_fast(p, 5, 0.35f), loc::guided(p, 5, 0.35f));
  // A huge eps leaves only the double smoothing of the mean.
  const Plane big = loc::guided(p, 3, 1e9f);
  const Plane twice = raster::blur::gaussian(raster::blur::gaussian(p, 3), 3);
  for (std::size_t i = 0; i < big.pixels.size(); ++i) EXPECT_NEAR(big.pixels[i], twice.pixels[i], 1e-4f);
  // Radius 30 gives step 10, far larger than the 1 × 1 plane; the reduced plane must still keep a
  // pixel to work on.
  const Plane one = loc::guided_fast(Plane::filled(1, 1, 2.0f), 30, 0.35f);
  ASSERT_EQ(one.pixels.size(), 1u);
  EXPECT_NEAR(one.pixels[0], 2.0f, 1e-6f);
}

// The running median against a plain sort of every clamped window.
TEST(Local, MedianRowIsExact) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> pick(0, 9);
  const float specials[] = {NAN, -NAN, -0.0f, 0.0f, INFINITY, -INFINITY};
  for (int trial = 0; trial < 60; ++trial) {
    // Rows of 1 to 40 values meet radii of 0 to 13, so some windows are wider than the whole row
    // and repeat both edges.
    const std::size_t n = 1 + rng() % 40;
    std::vector<float> row(n);
    for (float& v : row) v = pick(rng) < 2 ? specials[rng() % 6] : static_cast<float>(pick(rng));
    const std::uint32_t r = rng() % 14;
    std::vector<float> got(n);
    loc::median_row(row, got, r);
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<float> win;
      // The index is signed because i − r falls below 0 near the start; the clamp then repeats the
      // edge value.
      for (std::int64_t k = static_cast<std::int64_t>(i) - r; k <= static_cast<std::int64_t>(i) + r; ++k) {
        win.push_back(row[static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, n - 1))]);
      }
      // Plain < is no valid ordering for std::sort once NaN is present, hence the total order.
      std::sort(win.begin(), win.end(), [](float a, float b) { return pipeline::internal::total_less(a, b); });
      // The window holds 2r + 1 values, so win[r] is its middle. Bits are compared because NaN
      // never equals itself.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(win[r])) << trial << " " << i;
    }
  }
  std::vector<float> two{1, 5}, out(2);
  // With the edges repeated the windows are {1, 1, 5} and {1, 5, 5}, whose medians are 1 and 5.
  loc::median_row(two, out, 1);
  EXPECT_EQ(out, two);
}

TEST(Local, TransposeAndSeparableMedian) {
  const Plane col = Plane::from_fn(1, 4, [](std::uint64_t, std::uint64_t y) { return float(y); });
  const Plane t = loc::transpose(col);
  EXPECT_EQ(t.width, 4u);
  EXPECT_EQ(t.height, 1u);
  EXPECT_EQ(t.pixels, col.pixels);
  Plane spot = Plane::filled(9, 9, 0.0f);
  // A lone spike is one of three values in its row window, so the row pass already removes it.
  spot.get_mut(4, 4) = 100.0f;
  EXPECT_EQ(loc::median_hv(spot, 1), Plane::filled(9, 9, 0.0f));
  EXPECT_EQ(loc::median_hv(spot, 0), spot);
}

TEST(Local, Airlight) {
  EXPECT_EQ(loc::airlight_of({0.2f}), 0.2f);
  EXPECT_EQ(loc::airlight_of({0, 0, 0}), 0.05f);
  EXPECT_EQ(loc::airlight_of({}), 1.0f);
  EXPECT_EQ(loc::airlight_of({NAN}), 0.05f);
  std::vector<float> thousand;
  // The values are pushed in descending order, so the input order cannot give the answer by
  // itself. With n = 1000 the rank is min(999, 995), which holds 0.995.
  for (int i = 999; i >= 0; --i) thousand.push_back(i / 1000.0f);
  EXPECT_EQ(loc::airlight_of(thousand), 0.995f);
  EXPECT_EQ(loc::airlight_samples(Plane::filled(7, 1, 1.0f)).size(), 1u);
  const Plane eight = Plane::from_fn(8, 1, [](std::uint64_t x, std::uint64_t) { return float(x); });
  EXPECT_EQ(loc::airlight_samples(eight), (std::vector<float>{0, 7}));
}

TEST(Local, PlanesAreKeptByKey) {
  const Image<Rgb> img = Image<Rgb>::from_fn(48, 32, [](std::uint64_t x, std::uint64_t y) {
    return Rgb{0.01f * x, 0.02f * y, 0.1f};
  });
  auto log_l = std::make_shared<const Plane>(loc::log_lum_plane(img));
  loc::Planes planes;
  loc::PlaneRequests req{2.0f, 1.5f, 0.6f, 2.0f, 1};
  const auto a = loc::join_planes(req, planes, log_l, img, develop::settings::Process::Current);
  ASSERT_TRUE(a.base && a.clar && a.tex && a.dark);
  const auto b = loc::join_planes(req, planes, log_l, img, develop::settings::Process::Current);
  // Comparing shared_ptr compares addresses: equality proves that the slot's plane was reused, not
  // recomputed with the same content.
  EXPECT_EQ(a.base, b.base);
  EXPECT_EQ(a.clar, b.clar);
  EXPECT_EQ(a.tex, b.tex);
  EXPECT_EQ(a.dark->first, b.dark->first);
  EXPECT_EQ(a.dark->second, b.dark->second);
  // Another process or radius makes a new plane; unrequested planes leave
  // their slots alone.
  const auto c = loc::join_planes({2.0f, std::nullopt, std::nullopt, 3.0f, 1}, planes, log_l, img,
                                  develop::settings::Process::Earlier);
  // Radius and median are as before, so the process alone changes the base key, while the dark
  // plane changes through its radius of 3. `a` still owns the old planes, so a new plane cannot
  // reappear at an old address.
  EXPECT_NE(c.base, a.base);
  EXPECT_FALSE(c.clar);
  EXPECT_NE(c.dark->first, a.dark->first);
  EXPECT_EQ(planes.clar.plane, a.clar);
  const loc::Planes other = planes.for_other_nr();
  EXPECT_FALSE(other.tex.plane);
  EXPECT_EQ(other.clar.plane, a.clar);
  EXPECT_EQ(other.nr_key, 0u);
  // The tone base: median then the fast guided filter.
  EXPECT_EQ(*a.base, loc::tone_base(*log_l, 1, 2.0f));
}

TEST(Local, SameResultOnAnyNumberOfThreads) {
  const Plane p = noisy(300, 200, 5);
  std::optional<Plane> one, med;
  {
    // The limit is scoped to this block, so the reference results are stored outside it and the
    // comparisons below run without it.
    base::ThreadLimit limit(1);
    one = loc::guided_fast(p, 12, 0.35f);
    med = loc::median_hv(p, 3);
  }
  EXPECT_EQ(loc::guided_fast(p, 12, 0.35f), *one);
  EXPECT_EQ(loc::median_hv(p, 3), *med);
}

}  // namespace
