/*
 * Checks Frame from settings to pixels: which warp and crop with_lens builds, which plan is
 * chosen, what sample and sample_from return, and how the coordinate maps invert one another. Most
 * tests build a frame with with_lens, and some then replace its warp or crop by hand to reach
 * cases that settings do not give directly. Synthetic images with known pixel values let results
 * be compared exactly where no blending should happen.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/parallel.hpp"
#include "pipeline/geometry.hpp"
#include "pipeline/source.hpp"

namespace {

using develop::settings::DevelopSettings;
using develop::settings::EmbeddedLens;
using geom::Point;
using pipeline::geometry::Frame;
using pipeline::geometry::SampleMode;
using raster::Image;
using raster::Rgb;

// Red grows with x and green with y, so every pixel is distinct and a shift, turn or mirror shows
// up as a wrong value. Blue stays constant at 0.25, which resizing should preserve.
Image<Rgb> ramp(std::uint64_t w, std::uint64_t h) {
  return Image<Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    return Rgb{static_cast<float>(x) / w, static_cast<float>(y) / h, 0.25f};
  });
}

// Only the warp part is filled in, with equal coefficients on each plane.
EmbeddedLens barrel() {
  EmbeddedLens lens;
  develop::settings::EmbeddedWarp w;
  for (auto& p : w.planes) p = {1, -0.05, 0, 0, 0, 0};
  w.center = {0.5, 0.5};
  w.radius = 0.6;
  lens.warp = w;
  return lens;
}

TEST(Frame, BuildingFromSettings) {
  DevelopSettings s;
  s.orientation = geom::Orientation::Rotate90;
  Frame f = Frame::with_lens(4000, 3000, s, true, std::nullopt);
  EXPECT_EQ(f.ow, 3000);
  EXPECT_EQ(f.oh, 4000);
  EXPECT_FALSE(f.warp);

  // Without the crop the flips stay and nothing is constrained.
  DevelopSettings c;
  c.crop.geometry = {{0.2, 0.2, 0.8, 0.8}, 5};
  c.crop.flip_h = true;
  // The distortion below moves pixels, so apply_crop = false is what keeps the crop from being
  // shrunk.
  c.geometry.constrain_crop = true;
  c.optics.distortion = 50;
  f = Frame::with_lens(400, 300, c, false, std::nullopt);
  EXPECT_EQ(f.crop, geom::crop::CropGeometry{});
  EXPECT_TRUE(f.flip_h);
  ASSERT_TRUE(f.warp);
  // 50 × -0.2 / 100 = -0.1.
  EXPECT_DOUBLE_EQ(f.warp->k1, -0.1);

  // With the optics section off no lens is used and the power is 4.
  DevelopSettings o;
  o.optics.lens_profile = true;
  o.optics.vignetting = 40;
  // A midpoint of 0 gives a power of 1 + 6 × 0 = 1, which can be told apart from the warp's
  // default of 4 checked further down.
  o.optics.vignetting_midpoint = 0;
  f = Frame::with_lens(400, 300, o, true, barrel());
  ASSERT_TRUE(f.warp);
  EXPECT_EQ(f.warp->vig_power, 1);
  EXPECT_TRUE(f.warp->lens);
  o.set_section_enabled("optics", false);
  f = Frame::with_lens(400, 300, o, true, barrel());
  EXPECT_FALSE(f.warp);
  // A perspective setting belongs to a different section, so it brings a warp back while the
  // optics values stay at their defaults.
  o.geometry.vertical = 10;
  f = Frame::with_lens(400, 300, o, true, barrel());
  ASSERT_TRUE(f.warp);
  EXPECT_EQ(f.warp->vig_power, 4);
  EXPECT_FALSE(f.warp->lens);

  // Vignetting alone attaches a warp but never shrinks the crop.
  DevelopSettings v;
  v.optics.vignetting = -30;
  v.geometry.constrain_crop = true;
  f = Frame::with_lens(400, 300, v, true, std::nullopt);
  ASSERT_TRUE(f.warp);
  EXPECT_EQ(f.crop, geom::crop::CropGeometry{});

  // A singular perspective product gives the identity perspective.
  DevelopSettings sing;
  sing.geometry.scale = 100;
  sing.geometry.upright = develop::settings::Upright::Auto;
  // The zero matrix makes the product zero as well: it differs from the identity, so the inverse
  // is tried and fails.
  sing.geometry.upright_transform = geom::homography::Homography{{0, 0, 0, 0, 0, 0, 0, 0, 0}};
  // The distortion keeps a warp attached; without it there would be no persp to look at.
  sing.optics.distortion = 10;
  f = Frame::with_lens(400, 300, sing, true, std::nullopt);
  ASSERT_TRUE(f.warp);
  EXPECT_EQ(f.warp->persp, geom::homography::Homography::identity());
  EXPECT_EQ(f.warp->persp_inv, geom::homography::Homography::identity());
}

TEST(Frame, ConstrainingTheCrop) {
  DevelopSettings s;
  s.geometry.constrain_crop = true;
  // This gives k1 = 0.16.
  s.optics.distortion = -80;  // pincushion correction reads outside the corners
  const Frame f = Frame::with_lens(400, 300, s, true, std::nullopt);
  EXPECT_LT(f.crop.rect.x0, 0.2);
  EXPECT_GT(f.crop.rect.x0, 0.0);
  // Shrinking about the centre of a full crop keeps x0 and x1 symmetric around 0.5.
  EXPECT_NEAR(f.crop.rect.x0 + f.crop.rect.x1, 1, 1e-12);
  // The shrunken crop's border lies inside the source.
  const geom::Affine a = f.crop.output_to_source(f.ow, f.oh, 1, 1);
  for (const Point corner : {Point{0, 0}, Point{1, 0}, Point{1, 1}, Point{0, 1}}) {
    const Point t = a.apply(corner.x, corner.y);
    const Point p = f.warp->to_source(1, t);
    // The allowed overshoot is a millionth of the width: 400 × 0.000001 = 0.0004.
    EXPECT_GE(p.x, -0.0004);
    EXPECT_LE(p.x, 400.0004);
  }
  // A warp that fits no crop leaves the crop at 2 % of its size.
  Frame g = Frame::with_lens(400, 300, DevelopSettings{}, true, std::nullopt);
  g.warp = pipeline::optics::Warp::only_ca(400, 300, 0, 0);
  // The shift is in units of half the longer side, so 5 means 5 × 200 = 1000 px. That is more than
  // the 400 px width, so not even the centre maps inside.
  g.warp->persp = geom::homography::Homography{{1, 0, 5, 0, 1, 0, 0, 0, 1}};
  // A perspective set by hand needs its inverse set too, because the constraint check runs
  // backwards through it.
  g.warp->persp_inv = *g.warp->persp.inverse();
  g.constrain_to_image();
  // The floor of 0.02 around the centre 0.5 gives a rectangle from 0.49 to 0.51.
  EXPECT_NEAR(g.crop.rect.x1 - g.crop.rect.x0, 0.02, 1e-12);
  EXPECT_NEAR(g.crop.rect.x0, 0.49, 1e-12);
}

TEST(Frame, SamplePlans) {
  const DevelopSettings s;
  const Frame f = Frame::with_lens(4000, 3000, s, true, std::nullopt);
  struct Case {
    std::uint64_t out_w, out_h;
    bool reduce;
    std::uint64_t work_w, work_h;
    SampleMode mode;
  };
  // Around the threshold, 4000 / 3199 is about 1.2504 and so reduces, and 3000 / 1.2504 rounds to
  // 2399, matching the output and making the mode Identity. For 1 × 1 the height 3000 / 4000 =
  // 0.75 rounds to 1.
  const Case cases[] = {
      {2000, 1500, true, 2000, 1500, SampleMode::Identity},
      {4000, 3000, false, 4000, 3000, SampleMode::Identity},
      {3200, 2400, false, 4000, 3000, SampleMode::Bilinear},  // exactly 1.25
      {3199, 2399, true, 3199, 2399, SampleMode::Identity},
      {1, 1, true, 1, 1, SampleMode::Identity},
  };
  for (const auto& c : cases) {
    const auto p = f.sample_plan(4000, 3000, c.out_w, c.out_h);
    EXPECT_EQ(p.reduce, c.reduce) << c.out_w;
    EXPECT_EQ(p.work_w, c.work_w) << c.out_w;
    EXPECT_EQ(p.work_h, c.work_h) << c.out_w;
    EXPECT_EQ(p.mode, c.mode) << c.out_w;
  }
}

TEST(Frame, SamplingModes) {
  const Image<Rgb> src = ramp(400, 300);
  const DevelopSettings s;
  const Frame f = Frame::with_lens(400, 300, s, true, std::nullopt);
  EXPECT_EQ(f.sample(src, 400, 300).value(), src);
  const auto one = f.sample(src, 1, 1).value();
  EXPECT_EQ(one.width, 1u);
  EXPECT_NEAR(one.pixels[0][2], 0.25f, 1e-6);

  // Rotate90 and a half crop through one bilinear pass.
  DevelopSettings r;
  r.orientation = geom::Orientation::Rotate90;
  // The turned image is 300 × 400, so the left half is 150 px wide and maps one to one onto the
  // output. Pixel centres meet pixel centres, and the bilinear read returns exact values.
  r.crop.geometry.rect = {0, 0, 0.5, 1};
  const Frame fr = Frame::with_lens(400, 300, r, true, std::nullopt);
  const auto out = fr.sample(src, 150, 400).value();
  const Image<Rgb> turned = src.oriented(geom::Orientation::Rotate90);
  EXPECT_EQ(out.get(10, 20), turned.get(10, 20));

  // Warped: a pixel read 0.4 px left of the image repeats the edge, 0.6 px
  // left is blank.
  Frame w = f;
  // Zero lateral shifts make a warp that changes nothing by itself, yet its presence selects the
  // Warped mode.
  w.warp = pipeline::optics::Warp::only_ca(400, 300, 0, 0);
  // Half the longer side is 200 px, so 0.9 / 200 moves the picture 0.9 px to the right and output
  // pixels read 0.9 px further left.
  w.warp->persp = geom::homography::Homography{{1, 0, 0.9 / 200, 0, 1, 0, 0, 0, 1}};
  w.warp->persp_inv = *w.warp->persp.inverse();
  auto at = w.sample(src, 400, 300).value();
  EXPECT_EQ(at.get(0, 5), src.get(0, 5));  // pixel centre 0.5 − 0.9 = −0.4
  w.warp->persp = geom::homography::Homography{{1, 0, 1.1 / 200, 0, 1, 0, 0, 0, 1}};
  w.warp->persp_inv = *w.warp->persp.inverse();
  at = w.sample(src, 400, 300).value();
  EXPECT_EQ(at.get(0, 5), pipeline::geometry::BLANK);
  // The next pixel's centre reads at 1.5 - 1.1 = 0.4, back inside the image.
  EXPECT_NE(at.get(1, 5), pipeline::geometry::BLANK);
}

// sample_from gives what sample gives; only the identity takes the
// source's pixels (the source is then empty), every other plan leaves it.
TEST(Frame, SamplingFromAnOwnedSource) {
  const Image<Rgb> src = ramp(400, 300);
  DevelopSettings turned;
  turned.orientation = geom::Orientation::Rotate90;
  DevelopSettings cropped;
  cropped.crop.geometry.rect = {0, 0, 0.5, 1};
  const struct {
    const char* name;
    DevelopSettings settings;
    std::uint64_t out_w, out_h;
    // Whether the call is expected to empty the source. In the turned case the plan is an
    // unreduced identity, so only the orientation check keeps the pixels from being taken.
    bool taken;
  } cases[] = {{"identity", DevelopSettings{}, 400, 300, true},
               {"smaller", DevelopSettings{}, 200, 150, false},
               {"reduced", DevelopSettings{}, 100, 75, false},
               {"turned", turned, 300, 400, false},
               {"cropped", cropped, 200, 300, false}};
  for (const auto& c : cases) {
    const Frame f = Frame::with_lens(400, 300, c.settings, true, std::nullopt);
    // Each case gets its own copy, as the identity case consumes it.
    Image<Rgb> owned = src;
    const auto from = f.sample_from(std::move(owned), c.out_w, c.out_h);
    ASSERT_TRUE(from.has_value()) << c.name;
    EXPECT_EQ(*from, f.sample(src, c.out_w, c.out_h).value()) << c.name;
    // Reading `owned` after std::move is intended: the move only offers the image, and the call
    // decides whether to take its pixels.
    EXPECT_EQ(owned.pixels.empty(), c.taken) << c.name;
    if (!c.taken) {
      EXPECT_EQ(owned, src) << c.name;
    }
  }
}

TEST(Frame, WarpedSamplingIsTheSameOnAnyNumberOfThreads) {
  DevelopSettings s;
  // Together these settings exercise the separate red and blue reads, the gain, the perspective
  // and a turned crop. The crop is 512 px wide for 300 output pixels, a ratio of about 1.7, so the
  // reduction runs too.
  s.optics.distortion = 30;
  s.optics.ca_red = 40;
  s.optics.vignetting = -50;
  s.geometry.vertical = 15;
  s.crop.geometry = {{0.1, 0.05, 0.9, 0.95}, 4};
  const Image<Rgb> src = ramp(640, 480);
  const Frame f = Frame::with_lens(640, 480, s, true, std::nullopt);
  std::optional<Image<Rgb>> one;
  {
    // The limit lasts for this block only, so the second render below runs without it. The results
    // must match exactly, not just closely.
    base::ThreadLimit limit(1);
    one = f.sample(src, 300, 220).value();
  }
  EXPECT_EQ(f.sample(src, 300, 220).value(), *one);
}

TEST(Frame, RefusesOutputsBeyondTheLimits) {
  const Frame f = Frame::with_lens(40, 30, DevelopSettings{}, true, std::nullopt);
  const Image<Rgb> src = ramp(40, 30);
  // 2^20 × 2^20 is 2^40 pixels, refused before any output is allocated.
  const auto huge = f.sample(src, 1u << 20, 1u << 20);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(), "image too large");
  const std::uint64_t before = pipeline::work_budget();
  pipeline::set_work_budget(1 << 20);
  // The source is neither turned nor reduced, so only the output counts: 1000 × 1000 × 12 bytes is
  // about 11.4 MiB, reported as 12.
  const auto big = f.sample(src, 1000, 1000);
  // The budget outlives this test, so it is restored before the assertions, which could leave the
  // function early.
  pipeline::set_work_budget(before);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "render needs 12 MiB, more than the work budget of 1 MiB");
}

TEST(Frame, CoordinateMaps) {
  DevelopSettings s;
  s.crop.geometry = {{0.1, 0.2, 0.7, 0.9}, 7};
  s.crop.flip_v = true;
  s.optics.distortion = 20;
  s.geometry.horizontal = 12;
  const Frame f = Frame::with_lens(4000, 3000, s, true, std::nullopt);
  const geom::Affine to_norm = f.out_to_norm(600, 700);
  const geom::Affine back = f.norm_to_out(600, 700);
  for (const Point p : {Point{0, 0}, Point{599, 13}, Point{300.5, 700}}) {
    const Point n = to_norm.apply(p.x, p.y);
    const Point q = back.apply(n.x, n.y);
    EXPECT_NEAR(q.x, p.x, 1e-9);
    EXPECT_NEAR(q.y, p.y, 1e-9);
  }
  // The crop quad's corners: the output corners in normalised coordinates.
  const auto quad = f.crop_quad_norm();
  // crop_quad_norm ignores the flips, so it is compared with a frame that has none; with flip_v
  // set, the output's top-left would be the crop's bottom-left.
  Frame unflipped = f;
  unflipped.flip_v = false;
  const geom::Affine plain = unflipped.out_to_norm(1, 1);
  const Point tl = plain.apply(0, 0);
  EXPECT_NEAR(quad[0].x, tl.x, 1e-12);
  EXPECT_NEAR(quad[0].y, tl.y, 1e-12);
  // Corrected and transformed normalised points round-trip.
  const Point c{0.3, 0.6};
  const Point t = f.corrected_to_transformed(c);
  // Makes sure the perspective really moves the point; otherwise the round trip would pass without
  // testing anything.
  EXPECT_GT(std::abs(t.x - c.x), 1e-4);
  const Point c2 = f.transformed_to_corrected(t);
  EXPECT_NEAR(c2.x, c.x, 1e-12);
  EXPECT_NEAR(c2.y, c.y, 1e-12);
  // A singular crop map falls back to the identity.
  Frame flat = f;
  // A rectangle with no area sends the whole output to one point, so its map has no inverse.
  flat.crop.rect = {0.5, 0.5, 0.5, 0.5};
  EXPECT_EQ(flat.norm_to_out(10, 10), geom::Affine::identity());
  EXPECT_EQ(f.output_long(600, 700), 700u);
  Frame view = f;
  view.view = pipeline::geometry::ViewWindow{10, 20, 1600.7, 900};
  // The view's full width of 1600.7 is truncated to 1600, and the 600 × 700 output size is
  // ignored.
  EXPECT_EQ(view.output_long(600, 700), 1600u);
  // With one side NaN the other is used, even though it was the shorter one.
  view.view->full_w = NAN;
  EXPECT_EQ(view.output_long(600, 700), 900u);
}

TEST(Frame, DebugTextNamesEveryField) {
  DevelopSettings s;
  s.optics.ca_blue = 10;
  const Frame f = Frame::with_lens(4, 3, s, true, std::nullopt);
  const std::string text = pipeline::geometry::to_string(f);
  // rfind with position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(text.rfind("Frame { src_w: 4, src_h: 3, orient: Normal, ow: 4.0, oh: 3.0, crop: CropGeometry {", 0), 0u);
  // 10 × 0.003 / 100 = 0.0003, printed in exponent form.
  EXPECT_NE(text.find("ca: [0.0, 0.0, 3e-04]"), std::string::npos);
  EXPECT_NE(text.find("view: None }"), std::string::npos);
  Frame g = f;
  // A change of 0.00001 must still show in the text, so the number format may not round it away.
  g.warp->ca[2] = 0.00031;
  EXPECT_NE(pipeline::geometry::to_string(g), text);
}

TEST(FrameFor, AddsTheLateralCaEstimateOnlyWhenNonZero) {
  DevelopSettings s;
  s.optics.remove_ca = true;
  // A uniform image has no edges from which a colour shift could be measured, so the estimate
  // should be zero and no warp attached.
  const Image<Rgb> flat = Image<Rgb>::filled(64, 48, Rgb{0.3f, 0.3f, 0.3f});
  const Frame f = pipeline::frame_for(flat, pipeline::SourceInfo{}, s, true);
  EXPECT_FALSE(f.warp);
}

}  // namespace
