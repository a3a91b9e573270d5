#include <gtest/gtest.h>

#include "base/parallel.hpp"
#include "raw/dev_testing.hpp"
#include "raw/raw.hpp"

namespace raw {
namespace {

// An RGGB mosaic with white 16383 and black 1024 (span 15359: mid 8704,
// band 153) whose reds and blues spread over the range and whose greens are
// given by `green(i)` for the i-th green sample.
template <class F>
RawImage clipped_green(std::size_t w, std::size_t h, F&& green) {
  std::vector<std::uint16_t> s(w * h);
  std::size_t gi = 0, other = 0;
  const Cfa cfa = Cfa::bayer_static("RGGB");
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      s[y * w + x] = cfa.color_at(x, y) == 1 ? green(gi++) : static_cast<std::uint16_t>(1100 + (other++ * 7) % 8000);
  RawImage img = testing::mosaic16(w, h, cfa, s);
  img.white_level = {16383.0f};
  img.black_level = BlackLevel::uniform(1024.0f);
  return img;
}

TEST(Saturation, GreenClipPointIsLiftedToWhite) {
  // 500,000 greens: most at 15800, some in the band above it, a few spread
  // far below, ten at white.
  RawImage img = clipped_green(1000, 1000, [](std::size_t i) -> std::uint16_t {
    if (i < 498990) return 15800;
    if (i < 499490) return 15850;
    if (i < 499990) return static_cast<std::uint16_t>(2000 + i % 7000);
    return 16383;
  });
  const auto points = img.saturation_points();
  EXPECT_FALSE(points[0]);
  EXPECT_EQ(points[1], std::optional<std::uint16_t>(15800));
  EXPECT_FALSE(points[2]);
  EXPECT_EQ(img.lift_clipped_samples(), 498990u + 500u);
  const auto& s = std::get<raw::Samples<std::uint16_t>>(img.data);
  EXPECT_EQ(s[1], 16383);
  EXPECT_EQ(img.saturation_points()[1], std::nullopt);  // lifted: the peak is at white now
}

TEST(Saturation, PeaksThatDoNotCount) {
  // A peak at 16000 lies above 16383 - 0.03 * 15359.
  EXPECT_FALSE(clipped_green(100, 100, [](std::size_t) -> std::uint16_t { return 16000; }).saturation_points()[1]);
  // 99 samples never count.
  auto few = clipped_green(20, 10, [](std::size_t i) -> std::uint16_t { return i < 99 ? 15800 : 3000; });
  EXPECT_FALSE(few.saturation_points()[1]);
  auto enough = clipped_green(20, 10, [](std::size_t i) -> std::uint16_t { return i < 100 ? 15800 : 3000; });
  EXPECT_TRUE(enough.saturation_points()[1]);
  // At most 2 % of the peak's count above its band.
  auto above = [](std::size_t n_above) {
    return clipped_green(100, 104, [n_above](std::size_t i) -> std::uint16_t {
      if (i < 5000) return 15800;
      return i < 5000 + n_above ? 15954 : 3000;
    });
  };
  EXPECT_TRUE(above(100).saturation_points()[1]);
  EXPECT_FALSE(above(101).saturation_points()[1]);
  // Samples within the band above the peak do not count against it.
  auto in_band = clipped_green(100, 104, [](std::size_t i) -> std::uint16_t { return i < 5000 ? 15800 : 15953; });
  EXPECT_TRUE(in_band.saturation_points()[1]);
  // A smooth rise (no sharp peak) is no clip point.
  auto smooth = clipped_green(200, 200, [](std::size_t i) -> std::uint16_t {
    return static_cast<std::uint16_t>(15700 + i % 64);
  });
  EXPECT_FALSE(smooth.saturation_points()[1]);
}

TEST(Saturation, SameClipPointsAndLiftingAtAnyThreadCount) {
  // Several bands of rows, an active area off the corner with an odd
  // origin (the pattern's phase moves), a pattern whose fourth entry counts
  // as blue.
  RawImage img = clipped_green(517, 389, [](std::size_t i) -> std::uint16_t {
    return i % 7 == 0 ? static_cast<std::uint16_t>(3000 + i % 9000) : 15800;
  });
  img.cfa = Cfa{{0, 1, 1, 3}, 2, 2};
  img.active_area = Rect{3, 1, 511, 385};
  const RawImage before = img;
  std::optional<RawImage> first;
  for (std::size_t threads : {1u, 4u, 8u}) {
    base::ThreadLimit limit(threads);
    RawImage lifted = before;
    EXPECT_EQ(lifted.saturation_points()[1], std::optional<std::uint16_t>(15800)) << threads;
    EXPECT_GT(lifted.lift_clipped_samples(), 80000u) << threads;
    if (!first) first = lifted;
    else EXPECT_EQ(lifted.data, first->data) << threads;
  }
}

// Every colour has a clip point of its own; each must be found from its
// own samples whatever the pattern, the active area's origin and width (rows
// scanned eight samples at a time, and a tail) or the thread count.
TEST(Saturation, EachColourFindsItsOwnClipPoint) {
  struct Case {
    const char* name;
    Cfa cfa;
    Rect active;
  };
  const Case cases[] = {
      {"Bayer, whole image", Cfa::bayer_static("GRBG"), Rect{0, 0, 203, 150}},
      {"Bayer, odd origin and tail", Cfa::bayer_static("RGGB"), Rect{3, 1, 195, 140}},
      {"X-Trans, whole image", Cfa::xtrans(), Rect{0, 0, 203, 150}},
      {"X-Trans, origin off the pattern", Cfa::xtrans(), Rect{5, 2, 189, 131}},
  };
  const std::uint16_t clip[3] = {15700, 15800, 15600};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t w = 203, h = 150;
    std::vector<std::uint16_t> s(w * h);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t i = y * w + x;
        s[i] = i % 10 == 0 ? static_cast<std::uint16_t>(2000 + i % 5000) : clip[c.cfa.color_at(x, y)];
      }
    RawImage img = testing::mosaic16(w, h, c.cfa, s);
    img.white_level = {16383.0f};
    img.black_level = BlackLevel::uniform(1024.0f);
    img.active_area = c.active;
    for (std::size_t threads : {1u, 4u}) {
      base::ThreadLimit limit(threads);
      const auto points = img.saturation_points();
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(points[k], std::optional<std::uint16_t>(clip[k])) << k << " " << threads;
    }
  }
}

TEST(Saturation, ImagesLeftAlone) {
  auto base = clipped_green(100, 100, [](std::size_t) -> std::uint16_t { return 15800; });
  ASSERT_TRUE(base.saturation_points()[1]);
  // Too narrow a range: white 1000, black 900.
  RawImage narrow = base;
  narrow.white_level = {1000.0f};
  narrow.black_level = BlackLevel::uniform(900.0f);
  EXPECT_EQ(narrow.lift_clipped_samples(), 0u);
  // Float data, linear data, no CFA.
  RawImage f = base;
  f.data = raw::Samples<float>(10000, 15800.0f);
  EXPECT_EQ(f.lift_clipped_samples(), 0u);
  RawImage lin = base;
  lin.samples_per_pixel = 3;
  lin.width = 100;
  lin.height = 33;
  EXPECT_EQ(lin.lift_clipped_samples(), 0u);
  RawImage none = base;
  none.cfa.reset();
  EXPECT_EQ(none.lift_clipped_samples(), 0u);
  // A peak at the truncated white level lies outside the searched bins.
  RawImage white = base;
  white.white_level = {15800.4f};
  EXPECT_FALSE(white.saturation_points()[1]);
}

}  // namespace
}  // namespace raw
