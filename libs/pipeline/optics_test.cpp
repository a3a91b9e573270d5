/*
 * Checks the warp model against positions and gains worked out by hand, then against itself. Small
 * builders give a neutral warp and identity lens parts, and each test changes only the terms it is
 * about. Block coverage is compared with per-pixel coverage on randomly built warps, and
 * reoriented lenses with the mapping of the stored image. The remaining tests pin equality, the
 * GPU word layout and the channel check.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "pipeline/optics.hpp"

namespace {

using develop::settings::EmbeddedLens;
using develop::settings::EmbeddedVignette;
using develop::settings::EmbeddedWarp;
using develop::settings::EmbeddedWarpStage;
using geom::Affine;
using geom::Point;
using geom::homography::Homography;
using pipeline::optics::Warp;

// The default size has its centre at (2000, 1500) and a half-diagonal of exactly 2500, which keeps
// the expected numbers round.
Warp plain(double w = 4000, double h = 3000) {
  Warp wp;
  wp.w = w;
  wp.h = h;
  return wp;
}

// Only the constant term is 1, so positions are scaled by 1 about the image centre in all three
// planes.
EmbeddedWarp identity_warp() {
  EmbeddedWarp lw;
  for (auto& p : lw.planes) p = {1, 0, 0, 0, 0, 0};
  lw.center = {0.5, 0.5};
  lw.radius = 0.5;
  return lw;
}

// Entry 0 is the constant term, and entries 17 and 18 are the lower and upper radius bounds, set
// wide at 0 to 10. The reciprocal of a constant 1 is still 1, so both settings of the flag leave
// positions alone.
EmbeddedWarpStage identity_stage(bool reciprocal) {
  EmbeddedWarpStage st;
  for (auto& p : st.planes) {
    p.fill(0);
    p[0] = 1;
    p[17] = 0;
    p[18] = 10;
  }
  st.center = {0.5, 0.5};
  st.radius = 0.5;
  st.reciprocal = reciprocal;
  return st;
}

void expect_point(Point got, Point want, double tol, const char* what) {
  EXPECT_NEAR(got.x, want.x, tol) << what;
  EXPECT_NEAR(got.y, want.y, tol) << what;
}

// A tolerance of 0 demands exact equality, so neutral terms may not add even rounding error. The
// third point lies outside the image and shows that positions are not clamped.
TEST(Warp, NeutralWarpMapsEveryPositionToItself) {
  const Warp wp = plain();
  for (const Point p : {Point{0, 0}, Point{123.25, 2999.5}, Point{-40, 5000}}) {
    expect_point(wp.to_source(1, p), p, 0, "neutral");
    expect_point(wp.to_source(0, p), p, 0, "neutral red");
  }
  EXPECT_FALSE(wp.per_channel());
  EXPECT_FALSE(wp.needs_f64());
  EXPECT_EQ(wp.gain({10, 10}), 1.0f);
  EXPECT_FALSE(wp.gain_varies());
}

TEST(Warp, ManualDistortionCaAndVignetting) {
  Warp wp = plain();
  wp.k1 = 0.2;
  const double hd = 2500;  // hypot(4000, 3000) / 2
  // The offset (1500, 2000) is exactly one half-diagonal long, so the radius is 1 and the scale is
  // 1 + 0.2 = 1.2, giving an offset of (1800, 2400).
  const Point s = wp.to_source(1, {2000 + hd * 0.6, 1500 + hd * 0.8});
  expect_point(s, {2000 + 1.2 * hd * 0.6, 1500 + 1.2 * hd * 0.8}, 1e-9, "k1 at hd");

  Warp ca = plain();
  ca.ca[0] = 0.003;
  // Red sits 1000 px from the centre, and 1000 · 0.003 = 3 px.
  expect_point(ca.to_source(0, {3000, 1500}), {3003, 1500}, 1e-9, "red 3 px out");
  expect_point(ca.to_source(1, {3000, 1500}), {3000, 1500}, 0, "green stays");
  EXPECT_TRUE(ca.per_channel());

  Warp vig = plain();
  vig.vig_stops = -1;
  vig.vig_power = 2;
  EXPECT_NEAR(vig.gain({2000 + 2500, 1500}), std::exp2(-1.0), 1e-7);
  // The radius saturates at 1.5 half-diagonals.
  EXPECT_EQ(vig.gain({2000 + 1.5 * 2500, 1500}), vig.gain({2000 + 9 * 2500, 1500}));
  // Just below the limit the gain must still change, so the plateau cannot begin too early.
  EXPECT_NE(vig.gain({2000 + 1.4 * 2500, 1500}), vig.gain({2000 + 1.5 * 2500, 1500}));
  EXPECT_TRUE(vig.gain_varies());
}

TEST(Warp, LensCorrectionParts) {
  Warp wp = plain();
  EmbeddedLens lens;
  lens.warp = identity_warp();
  lens.stages[0] = identity_stage(false);
  lens.stages[2] = identity_stage(true);
  wp.lens = lens;
  wp.lens_dist = 1;
  const Point p{321.5, 2700.25};
  // All parts are active here, yet the result must be the input; the tolerance allows for rounding
  // in the extra arithmetic.
  expect_point(wp.to_source(1, p), p, 1e-9, "identity planes");
  EXPECT_TRUE(wp.needs_f64());
  // The planes are the same for each channel, so a lens alone does not force separate red and blue
  // positions.
  EXPECT_FALSE(wp.per_channel());

  // A warp that moves a position by 10 px moves it by 5 at lens_dist 0.5.
  Warp scaled = plain();
  EmbeddedLens grow;
  grow.warp = identity_warp();
  for (auto& pl : grow.warp->planes) pl[0] = 1.01;  // 1 % outward
  scaled.lens = grow;
  scaled.lens_dist = 1;
  expect_point(scaled.to_source(1, {3000, 1500}), {3010, 1500}, 1e-9, "full");
  scaled.lens_dist = 0.5;
  expect_point(scaled.to_source(1, {3000, 1500}), {3005, 1500}, 1e-9, "half");
  scaled.lens_dist = 0;
  // At strength 0 the lens must drop out exactly, hence the zero tolerance.
  expect_point(scaled.to_source(1, {3000, 1500}), {3000, 1500}, 0, "ignored");
  EXPECT_FALSE(scaled.needs_f64());

  // Stages chain from the last slot to the first, skipping empty slots.
  Warp chain = plain();
  EmbeddedLens two;
  two.stages[0] = identity_stage(false);
  // Only the green plane is doubled, which suffices because the check below maps channel 1.
  two.stages[0]->planes[1][0] = 2;  // doubles the offset from the centre
  two.stages[2] = identity_stage(false);
  for (auto& pl : two.stages[2]->planes) pl[0] = 0, pl[1] = 1;  // P(ρ) = ρ
  chain.lens = two;
  chain.lens_dist = 1;
  // At 0.5 m (1000 px) from the centre: slot 3 scales by ρ = 0.5, then slot
  // 1 doubles: back at 1000 px. The other order would give 2000 · 1 = 2000.
  expect_point(chain.to_source(1, {3000, 1500}), {3000, 1500}, 1e-9, "stage order");

  // A lens with only a vignette changes brightness and no position.
  Warp vig = plain();
  EmbeddedLens v;
  v.vignette = EmbeddedVignette{{0.5, 0, 0, 0, 0}, {0.5, 0.5}, 0.5};
  vig.lens = v;
  vig.lens_dist = 1;
  vig.lens_vig = 1;
  // The distortion strength is 1 here, so this shows that a lens without warp or stages moves
  // nothing even when switched on.
  expect_point(vig.to_source(1, {100, 200}), {100, 200}, 0, "vignette only");
  // The point is 1000 px from the centre and the radius is 0.5 · 4000 = 2000 px, so r² = 0.25 and
  // the gain is 1.125.
  EXPECT_NEAR(vig.gain({3000, 1500}), 1 + 0.5 * 0.25, 1e-7);
  vig.lens_vig = 0;
  EXPECT_EQ(vig.gain({3000, 1500}), 1.0f);
}

TEST(Warp, PerspectiveAndCoverage) {
  Warp wp = plain(1000, 1000);
  const Homography h{{1, 0, 0.1, 0, 1, 0, 0, 0, 1}};  // shift right by 0.1 · 500 px
  wp.persp = h;
  wp.persp_inv = *h.inverse();
  // The homography works in units of half the 1000 px side, so 0.1 is 50 px, and to_corrected must
  // undo it through persp_inv.
  expect_point(wp.to_corrected({550, 500}), {500, 500}, 1e-9, "inverse shift");
  const Affine id = Affine::identity();
  // Source exactly at −0.5 and at w + 0.5 is covered, a little beyond not.
  const Warp flat = plain(100, 100);
  const Affine left{{1, 0, 0, 1, -1.0, 0}};      // pixel 0 → centre at −0.5
  const Affine beyond{{1, 0, 0, 1, -1.001, 0}};  // a little further
  EXPECT_TRUE(flat.covers(left, 0, 10));
  EXPECT_FALSE(flat.covers(beyond, 0, 10));
  const Affine right{{1, 0, 0, 1, 1.0, 0}};  // pixel 99 → 100.5
  EXPECT_TRUE(flat.covers(right, 99, 10));
  EXPECT_FALSE(flat.covers(Affine{{1, 0, 0, 1, 1.001, 0}}, 99, 10));
  // A NaN position fails the range comparisons and has to come out as uncovered rather than as an
  // error.
  EXPECT_FALSE(flat.covers(Affine{{NAN, 0, 0, 1, 0, 0}}, 3, 3));
  // Column 100 has its centre at 100.5 and reads 50.5, inside the image; column 10 reads 10.5 - 50
  // = -39.5, outside.
  EXPECT_TRUE(wp.covers(id, 100, 10));
  EXPECT_FALSE(wp.covers(id, 10, 10));  // read 50 px left of the image
}

TEST(Warp, BlockCoverage) {
  const Warp flat = plain(100, 100);
  const Affine id = Affine::identity();
  // EXPECT_FALSE on the optional itself means "no answer". A settled "not covered" is an optional
  // holding false, which is why those cases compare with EXPECT_EQ instead.
  EXPECT_FALSE(flat.block_coverage(id, 5, 5, 0, 4));
  EXPECT_EQ(flat.block_coverage(id, 0, 32, 0, 16), true);
  EXPECT_EQ(flat.block_coverage(Affine{{1, 0, 0, 1, 200, 0}}, 0, 32, 0, 16), false);
  // The pixel centres run from 90.5 to 121.5 and so lie on both sides of the limit 100.5.
  EXPECT_FALSE(flat.block_coverage(Affine{{1, 0, 0, 1, 90, 0}}, 0, 32, 0, 16));  // straddles the edge
  // Entirely beyond the right edge, even though y is not a number.
  EXPECT_EQ(flat.block_coverage(Affine{{1, 0, 0, NAN, 200, 0}}, 0, 32, 0, 16), false);
  // A perspective denominator that may reach zero is undetermined.
  Warp wp = plain(100, 100);
  const Homography h{{1, 0, 0, 0, 1, 0, 1, 0, 1}};
  wp.persp = h;
  wp.persp_inv = h;
  // Columns map to -15.5 to 15.5, or about -1.31 to -0.69 in centred units of 50 px. The
  // denominator 1 + x then spans -0.31 to 0.31 and contains zero.
  EXPECT_FALSE(wp.block_coverage(Affine{{1, 0, 0, 1, -16, 0}}, 0, 32, 0, 16));
  // Reversed stage radius bounds make the bound undetermined.
  Warp st = plain(100, 100);
  EmbeddedLens lens;
  lens.stages[0] = identity_stage(false);
  for (auto& pl : lens.stages[0]->planes) pl[17] = 2, pl[18] = 1;
  st.lens = lens;
  st.lens_dist = 1;
  EXPECT_FALSE(st.block_coverage(id, 0, 32, 0, 16));
  // The same warp still gives a definite answer for a single pixel, so only the block bound gives
  // up.
  EXPECT_TRUE(st.covers(id, 5, 5));
}

// The interval bound is conservative: a block it settles agrees with every
// pixel tested one by one.
TEST(Warp, BlockCoverageAgreesWithPixels) {
  // The fixed seed repeats the same warps on every run, so a failing trial number can be
  // reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int trial = 0; trial < 12; ++trial) {
    Warp wp = plain(640, 480);
    wp.k1 = 0.2 * u(rng);
    wp.ca = {0.003 * u(rng), 0, 0.003 * u(rng)};
    const Homography h{{1 + 0.1 * u(rng), 0.1 * u(rng), 0.2 * u(rng), 0.1 * u(rng), 1 + 0.1 * u(rng), 0.2 * u(rng),
                        0.2 * u(rng), 0.2 * u(rng), 1}};
    wp.persp = h;
    wp.persp_inv = *h.inverse();
    EmbeddedLens lens;
    lens.warp = identity_warp();
    lens.warp->planes[1] = {1, 0.05 * u(rng), 0.02 * u(rng), 0, 0.001 * u(rng), 0.001 * u(rng)};
    wp.lens = lens;
    wp.lens_dist = 1;
    // Scaling by 1.1 with an offset of (-40, -30) pushes the output past the source on several
    // sides: without the other terms, columns 0 to 639 reach from about -39 to 663. Blocks inside,
    // outside and across the border all occur.
    const Affine map{{1.1, 0.05 * u(rng), 0.05 * u(rng), 1.1, -40, -30}};
    int settled = 0;
    for (std::uint64_t by = 0; by < 480; by += 16) {
      for (std::uint64_t bx = 0; bx < 640; bx += 32) {
        const auto c = wp.block_coverage(map, bx, bx + 32, by, by + 16);
        // An undetermined block makes no claim about its pixels, so there is nothing to compare.
        if (!c) continue;
        ++settled;
        for (std::uint64_t y = by; y < by + 16; ++y) {
          for (std::uint64_t x = bx; x < bx + 32; ++x) ASSERT_EQ(wp.covers(map, x, y), *c) << trial;
        }
      }
    }
    // The grid has 20 · 30 = 600 blocks. Without this floor, a block_coverage that never settled
    // anything would pass the comparison above.
    EXPECT_GT(settled, 100) << trial;
  }
}

TEST(Warp, ReorientLens) {
  EmbeddedLens lens;
  lens.warp = identity_warp();
  lens.warp->center = {0.25, 0.5};
  lens.warp->planes[0][4] = 0.01;  // kt0 = a
  lens.warp->planes[0][5] = 0.02;  // kt1 = b
  lens.vignette = EmbeddedVignette{{0.1, 0, 0, 0, 0}, {0.25, 0.5}, 0.6};
  lens.stages[1] = identity_stage(false);
  lens.stages[1]->center = {0.25, 0.5};
  EXPECT_EQ(pipeline::optics::reorient_lens(lens, geom::Orientation::Normal, 4000, 3000), lens);
  const EmbeddedLens r = pipeline::optics::reorient_lens(lens, geom::Orientation::Rotate90, 4000, 3000);
  // The centre is (1000, 1500) px. A quarter turn gives (3000 - 1500, 1000) = (1500, 1000) on a
  // 3000 × 4000 image, which is (0.5, 0.25) as fractions.
  expect_point(r.warp->center, {0.5, 0.25}, 1e-15, "warp centre");
  expect_point(r.vignette->center, {0.5, 0.25}, 1e-15, "vignette centre");
  expect_point(r.stages[1]->center, {0.5, 0.25}, 1e-15, "stage centre");
  // Empty slots must stay empty and filled ones keep their index, because the stage order depends
  // on it.
  EXPECT_FALSE(r.stages[0]);
  EXPECT_DOUBLE_EQ(r.warp->planes[0][4], 0.02);   // kt0 = b
  EXPECT_DOUBLE_EQ(r.warp->planes[0][5], -0.01);  // kt1 = −a
  EXPECT_EQ(r.warp->radius, 0.5);
  // The corrected image of a turned photo equals the turned corrected image:
  // a source position maps consistently for every orientation.
  Warp stored = plain(4000, 3000);
  EmbeddedLens bent;
  bent.warp = identity_warp();
  bent.warp->center = {0.4, 0.55};
  // The off-centre position and unequal tangential terms make a wrong sign or a swapped pair show
  // up, which a symmetric lens would hide.
  bent.warp->planes[1] = {1, 0.03, 0.01, 0, 0.002, -0.001};
  stored.lens = bent;
  stored.lens_dist = 1;
  const Point p{1234, 567};
  const Point s = stored.to_source(1, p);
  for (const geom::Orientation o : geom::kAllOrientations) {
    const bool swap = geom::orientation_swaps_dims(o);
    Warp turned = plain(swap ? 3000 : 4000, swap ? 4000 : 3000);
    // The size passed is the stored one for every orientation; only the turned warp itself uses
    // swapped dimensions.
    turned.lens = pipeline::optics::reorient_lens(bent, o, 4000, 3000);
    turned.lens_dist = 1;
    // Positions are turned by geom's own mapping of fractions, not by the steps inside
    // reorient_lens, so the two have to agree on what each orientation means.
    auto map = [&](Point q) {
      const Point n = geom::map_norm_point(o, {q.x / 4000, q.y / 3000});
      return Point{n.x * turned.w, n.y * turned.h};
    };
    expect_point(turned.to_source(1, map(p)), map(s), 1e-9, geom::orientation_name(o).data());
  }
}

TEST(Warp, EqualityIsFloatingPoint) {
  Warp a = plain();
  Warp b = a;
  EXPECT_EQ(a, b);
  b.k1 = -0.0;
  EXPECT_EQ(a, b);
  a.k1 = NAN;
  // c is an exact copy of a, so only floating-point comparison makes them unequal; comparing bytes
  // would also fail the 0 and -0 case above.
  const Warp c = a;
  EXPECT_FALSE(a == c);
}

TEST(Warp, GpuWords) {
  Warp wp = plain(640, 480);
  wp.k1 = 0.25;
  wp.ca = {0.001, 0, -0.002};
  wp.vig_stops = 0.5;
  EmbeddedLens lens;
  lens.vignette = EmbeddedVignette{{0.1, 0.2, 0.3, 0.4, 0.5}, {0.5, 0.25}, 0.6};
  wp.lens = lens;
  wp.lens_vig = 1;
  std::array<std::uint32_t, pipeline::optics::GPU_WORDS> words{};
  pipeline::optics::write_gpu_words(wp, words);
  auto f = [&](std::size_t i) { return std::bit_cast<float>(words[i]); };
  EXPECT_EQ(f(12), 640.0f);
  EXPECT_EQ(f(13), 480.0f);
  EXPECT_EQ(words[14], 0u);
  EXPECT_EQ(f(15), 1.0f);
  EXPECT_EQ(f(24), 0.25f);
  // Blue is the third scale, at word 25 + 2. Likewise word 59 below is 55 + 4, the last vignette
  // coefficient, so both checks catch a shifted block.
  EXPECT_EQ(f(27), -0.002f);
  EXPECT_EQ(words[29], 0u);
  EXPECT_EQ(f(30), 0.0f);
  EXPECT_EQ(f(51), 0.5f);
  // vig_power was never set here, so this is the default from Warp.
  EXPECT_EQ(f(52), 4.0f);
  EXPECT_EQ(words[54], 1u);
  EXPECT_EQ(f(59), 0.5f);
  EXPECT_EQ(f(61), 0.25f);
  EXPECT_EQ(f(62), 0.6f);
  // The lens has no warp or stages, so the flag comes from the unequal ca scales alone.
  EXPECT_EQ(words[63], 1u);
  EXPECT_EQ(words[64], 1u);
}

TEST(Warp, ChannelIndexBeyondTwoIsAProgrammingError) {
  // Index 3 is the first one past the valid range; the test relies on the panic surfacing as an
  // exception.
  EXPECT_ANY_THROW(plain().corrected_to_source_real(3, {0, 0}));
}

}  // namespace
