/*
 * Moves synthetic scenes by a known homography and checks that alignment recovers it, then holds
 * the measuring, choosing and resampling functions to their exact limits. The registration tests
 * take the path of work image, feature detection and align_pair, reference features first, since
 * the result maps reference pixels to frame pixels. It is therefore the inverse of the move given
 * to mt::moved. warp is checked pixel by pixel first, then serves as the measure for
 * warp_in_place.
 */
#include "merge/align.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/pool.hpp"
#include "merge/testing.hpp"

namespace {

using geom::homography::Homography;
namespace mt = merge::testing;

// One scale serves both frames because they have the same size. It turns the reference's size into
// work pixels for the plausibility limits and the fit back into full pixels.
merge::align::Alignment align_frames(const raster::Image<raster::Rgb>& ref, const raster::Image<raster::Rgb>& frame) {
  const auto wr = merge::align::work_image(ref, 1200, 1.0f);
  const auto wf = merge::align::work_image(frame, 1200, 1.0f);
  const auto fr = merge::features::detect(wr.image, 1500);
  const auto ff = merge::features::detect(wf.image, 1500);
  return merge::align::align_pair(fr, ff, ref.width, ref.height, 1, wf.scale);
}

// Pixel p of the moved frame shows the base at p + (37.25, -12.5), so a reference pixel is found
// in the frame at the negated offset. The shift is about 39 pixels long, inside the limit of 12 %
// of the 656 pixel diagonal.
TEST(MergeAlign, RecoversAKnownShift) {
  const auto base = mt::scene(520, 400);
  const auto moved = mt::moved(base, mt::shift(37.25, -12.5));
  const auto a = align_frames(base, moved);
  EXPECT_EQ(a.model, "translation");
  EXPECT_NEAR(a.homography.m[2], -37.25, 0.05);
  EXPECT_NEAR(a.homography.m[5], 12.5, 0.05);
  EXPECT_GT(a.inliers, 20u);
}

// At 0.8 degrees a point 107 pixels from the centre already moves 1.5 pixels, the inlier distance.
// A plain shift thus explains only part of a 520 × 400 frame and falls short of 0.97 of the
// similarity's inliers.
TEST(MergeAlign, RecoversAKnownRotation) {
  const auto base = mt::scene(520, 400, 11);
  const auto turned = mt::moved(base, mt::rotation(0.8, 260, 200));
  const auto a = align_frames(base, turned);
  EXPECT_EQ(a.model, "similarity");
  const double degrees = std::atan2(a.homography.m[3], a.homography.m[0]) * 180.0 / 3.14159265358979323846;
  EXPECT_NEAR(degrees, -0.8, 0.02);
}

TEST(MergeAlign, SameResultOnAnyNumberOfThreads) {
  const auto base = mt::scene(400, 300, 13);
  const auto moved = mt::moved(base, mt::rotation(0.5, 190, 160).mul(mt::shift(3.25, -1.5)));
  struct Run {
    merge::features::Features ref;
    merge::align::Alignment a;
  };
  auto run_on = [&](std::size_t threads) {
    auto pool = base::TaskPool::create(threads, "merge-test");
    return pool->run([&] {
      const auto wr = merge::align::work_image(base, 1200, 1.0f);
      Run r;
      r.ref = merge::features::detect(wr.image, 1500);
      const auto ff = merge::features::detect(merge::align::work_image(moved, 1200, 1.0f).image, 1500);
      r.a = merge::align::align_pair(r.ref, ff, base.width, base.height, 2, wr.scale);
      return r;
    });
  };
  const Run one = run_on(1);
  // Without this, runs that all failed to align would agree with each other and prove nothing
  // about the fit.
  ASSERT_NE(one.a.model, "identity");
  for (std::size_t threads : {2u, 8u}) {
    const Run other = run_on(threads);
    EXPECT_EQ(other.ref.keypoints, one.ref.keypoints) << threads;
    EXPECT_EQ(other.ref.descriptors, one.ref.descriptors) << threads;
    EXPECT_EQ(other.a.model, one.a.model);
    EXPECT_EQ(other.a.homography, one.a.homography);
    EXPECT_EQ(other.a.inliers, one.a.inliers);
  }
}

// Without matches no model gets a count, so choose returns nothing and align_pair hands back a
// default Alignment.
TEST(MergeAlign, TooFewMatchesGiveTheIdentity) {
  const auto a = merge::align::align_pair({}, {}, 100, 100, 1, 1.0);
  EXPECT_EQ(a.model, "identity");
  EXPECT_EQ(a.homography, Homography::identity());
  EXPECT_EQ(a.inliers, 0u);
  EXPECT_EQ(a.rms, 0.0);
}

TEST(MergeAlign, SimplestModelWithinThreePercent) {
  using Counts = std::array<std::optional<std::size_t>, 3>;
  // 0.97 × 102 is 98.94, so 100 inliers are enough for the simpler model. In the next two cases
  // the bar is 97, which 97 meets and 96 misses.
  EXPECT_EQ(merge::align::choose(Counts{100, std::nullopt, 102}), 0u);
  EXPECT_EQ(merge::align::choose(Counts{std::nullopt, 97, 100}), 1u);
  EXPECT_EQ(merge::align::choose(Counts{std::nullopt, 96, 100}), 2u);
  EXPECT_FALSE(merge::align::choose(Counts{}));
}

TEST(MergeAlign, Plausibility) {
  // Scaling both axes by the root of 0.8 gives an area ratio of 0.8, which is accepted, while 1.25
  // is excluded. The fraction of 1.0 lets corners move a whole diagonal, so that only the area
  // decides.
  const double s08 = std::sqrt(0.8);
  EXPECT_TRUE(merge::align::plausible(Homography{{s08, 0, 0, 0, s08, 0, 0, 0, 1}}, 1000, 1000, 1.0));
  const double s125 = std::sqrt(1.25);
  EXPECT_FALSE(merge::align::plausible(Homography{{s125, 0, 0, 0, s125, 0, 0, 0, 1}}, 1000, 1000, 1.0));
  // A shift of more than 12 % of the diagonal is too far.
  EXPECT_TRUE(merge::align::plausible(mt::shift(60, 0), 300, 400, 0.12));
  // The diagonal of 300 × 400 is 500, which puts the limit at 60 pixels, itself still allowed.
  EXPECT_FALSE(merge::align::plausible(mt::shift(60.01, 0), 300, 400, 0.12));
}

TEST(MergeAlign, Warp) {
  const auto img = mt::scene(40, 30);
  const auto same = merge::align::warp(img, Homography::identity());
  EXPECT_EQ(same.image, img);
  EXPECT_EQ(same.mask, std::vector<bool>(1200, true));

  // A whole-pixel shift samples exactly at pixel centres, so the values can be compared for
  // equality. Column 19 reads u = 39.5, and column 20 reads 40.5, beyond the width of 40.
  const auto half = merge::align::warp(img, mt::shift(20, 0));
  for (std::uint64_t y = 0; y < 30; ++y) {
    for (std::uint64_t x = 0; x < 40; ++x) {
      const std::size_t i = y * 40 + x;
      if (x < 20) {
        EXPECT_TRUE(half.mask[i]);
        EXPECT_EQ(half.image.pixels[i], img.pixels[i + 20]);
      } else {
        EXPECT_FALSE(half.mask[i]) << x;
        EXPECT_EQ(half.image.pixels[i], (raster::Rgb{0, 0, 0}));
      }
    }
  }
  // u = W exactly is inside and takes the edge pixel.
  const auto edge = merge::align::warp(img, mt::shift(0.5, 0));
  // Column 39 samples u = 39.5 + 0.5 = 40, halfway between columns 39 and 40. The latter is
  // clamped to 39, so both neighbours are the same pixel.
  EXPECT_TRUE(edge.mask[39]);
  EXPECT_EQ(edge.image.pixels[39], img.pixels[39]);
}

// Resampling over the frame's own pixels gives warp's pixels and mask
// exactly, whichever way the homography moves the rows: down, up (the rows
// a later band reads are kept aside), turned, scaled, in perspective and
// across the horizon, on frames taller than a band and shorter than one.
TEST(MergeAlign, WarpInPlaceMatchesWarp) {
  // The shift by -45.5 reaches back further than one band of 32 rows, so kept rows must outlive
  // the next band. The last homography's denominator, 0.001x + 0.02y - 1, changes sign within the
  // two taller frames.
  const std::vector<Homography> moves{
      mt::shift(3.25, 6.5),
      mt::shift(-4.5, -7.75),
      mt::shift(0, -45.5),
      mt::rotation(2.5, 60, 50),
      mt::rotation(-30, 20, 90),
      mt::rotation(90, 60, 50),
      mt::rotation(180, 60, 50),
      Homography{{1.1, 0.02, -3, -0.01, 0.95, 4, 0, 0, 1}},
      Homography{{1, 0.05, 2, 0.02, 1.02, -5, 0.0004, -0.0006, 1}},
      Homography{{1, 0, 0, 0, 1, 0, 0.001, 0.02, -1}},
  };
  // With bands of 32 rows these heights give three full bands and one of 4 rows, a single short
  // band, and five full bands and one of a single row.
  for (const auto& [w, h] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{120, 100}, {70, 20}, {33, 161}}) {
    const auto img = mt::scene(w, h, 3);
    for (std::size_t k = 0; k < moves.size(); ++k) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " move " << k);
      const auto expected = merge::align::warp(img, moves[k]);
      auto in_place = img;
      const std::vector<bool> mask = merge::align::warp_in_place(in_place, moves[k]);
      EXPECT_EQ(mask, expected.mask);
      EXPECT_EQ(in_place, expected.image);
    }
  }
  auto same = mt::scene(40, 30);
  const auto before = same;
  EXPECT_EQ(merge::align::warp_in_place(same, Homography::identity()), std::vector<bool>(1200, true));
  EXPECT_EQ(same, before);
}

TEST(MergeAlign, MedianLuma) {
  auto img = raster::Image<raster::Rgb>::filled(1000, 150, raster::Rgb{0.5f, 0.5f, 0.5f});
  img.pixels[0] = {0.1f, 0.1f, 0.1f};
  EXPECT_FLOAT_EQ(merge::align::median_luma(img, 1.0f), 0.5f);
  EXPECT_FLOAT_EQ(merge::align::median_luma(raster::Image<raster::Rgb>::filled(10, 10, {0, 0, 0}), 1.0f), 1e-6f);
  // 0.99 is not below 0.98 of the clip level, so every pixel is passed over and the clip level
  // itself is returned.
  EXPECT_FLOAT_EQ(merge::align::median_luma(raster::Image<raster::Rgb>::filled(10, 10, {0.99f, 0, 0}), 1.0f), 1.0f);
  auto two = raster::Image<raster::Rgb>::filled(2, 1, raster::Rgb{0.2f, 0.2f, 0.2f});
  two.pixels[1] = {0.4f, 0.4f, 0.4f};
  // With an even count the upper of the two middle values is taken, at index 2 / 2 = 1.
  EXPECT_FLOAT_EQ(merge::align::median_luma(two, 1.0f), 0.4f);
  // A pixel without a finite luminance is passed over.
  two.pixels[1] = {NAN, NAN, NAN};
  EXPECT_FLOAT_EQ(merge::align::median_luma(two, 1.0f), 0.2f);
  // 250,000 pixels: every second one is visited.
  auto big = raster::Image<raster::Rgb>::filled(500, 500, raster::Rgb{0.3f, 0.3f, 0.3f});
  // The bright pixels lie below the clipping limit and would count if visited. Over all 250,000
  // pixels the median, at index 125,000, would then be 0.9 instead of 0.3.
  for (std::size_t i = 1; i < big.pixels.size(); i += 2) big.pixels[i] = {0.9f, 0.9f, 0.9f};
  EXPECT_FLOAT_EQ(merge::align::median_luma(big, 1.0f), 0.3f);
}

TEST(MergeAlign, WorkImage) {
  auto img = raster::Image<raster::Rgb>::filled(100, 60, raster::Rgb{2.0f, 2.0f, 2.0f});
  img.pixels[1] = {-1, -1, -1};
  img.pixels[2] = {NAN, NAN, NAN};
  img.pixels[3] = {0.5f, 0.5f, 0.5f};
  const auto w = merge::align::work_image(img, 100, 1.0f);
  EXPECT_EQ(w.scale, 1.0);
  EXPECT_EQ(w.image.width, 100u);
  EXPECT_EQ(w.image.pixels[0], 1.0f);
  EXPECT_EQ(w.image.pixels[1], 0.0f);
  EXPECT_EQ(w.image.pixels[2], 0.0f);
  // The luminance weights add up to 1, so a grey of 0.5 keeps its value until the power curve.
  EXPECT_NEAR(w.image.pixels[3], std::pow(0.5f, 0.45454544f), 1e-6);
  const auto small = merge::align::work_image(img, 50, 1.0f);
  EXPECT_EQ(small.image.width, 50u);
  EXPECT_EQ(small.scale, 0.5);
}

}  // namespace
