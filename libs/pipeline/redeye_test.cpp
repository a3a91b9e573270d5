/*
 * Runs the red-eye code on small synthetic pictures whose pupil position is known. Most tests call
 * detect first, then resolve and apply, and compare pixels with the source. They cover the
 * fallback when nothing is found, red and pet eyes, catchlights, a rotated photo and the text
 * form.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/redeye.hpp"

namespace {

using develop::settings::DevelopSettings;
using develop::settings::RedEye;
using pipeline::geometry::Frame;
using raster::Image;
using raster::Rgb;
namespace re = pipeline::redeye;

// Pupil size 50 makes the repair radius equal to the detected one, and darken 0 leaves only the
// recolouring, so expected values stay simple.
RedEye eye_at(double x, double y, double r, bool pet = false) {
  RedEye e;
  e.center = {x, y};
  e.rx = r;
  e.ry = r;
  e.pupil_size = 50;
  e.darken = 0;
  e.pet = pet;
  return e;
}

// The background is slightly warm but far below the redness threshold, so only the disc gets
// weight.
Image<Rgb> red_disc(std::uint64_t n, double cx, double cy, double r) {
  return Image<Rgb>::from_fn(n, n, [=](std::uint64_t x, std::uint64_t y) {
    const double d = std::hypot(static_cast<double>(x) + 0.5 - cx, static_cast<double>(y) + 0.5 - cy);
    return d < r ? Rgb{1, 0, 0} : Rgb{0.5f, 0.45f, 0.4f};
  });
}

TEST(RedEye, GreyImageKeepsTheEllipse) {
  const Image<Rgb> grey = Image<Rgb>::filled(100, 100, Rgb{0.4f, 0.4f, 0.4f});
  RedEye e = eye_at(0.5, 0.5, 0.1);
  // Unequal radii show that the fallback takes half the smaller one: 0.5 * 0.06 = 0.03.
  e.ry = 0.06;
  const re::Pupil p = re::detect(grey, geom::Orientation::Normal, e, 100, 100);
  EXPECT_FALSE(p.found);
  EXPECT_DOUBLE_EQ(p.centre.x, 0.5);
  EXPECT_DOUBLE_EQ(p.radius, 0.03);
  const Frame f = Frame::with_lens(100, 100, DevelopSettings{}, true, std::nullopt);
  const auto eyes = re::resolve({e}, grey, geom::Orientation::Normal, f, f.norm_to_out(100, 100), 100.0);
  Image<Rgb> img = grey;
  re::apply(img, eyes);
  // resolve still makes a record for an eye that was not found, but grey has no excess red and so
  // stays exactly as it was.
  EXPECT_EQ(img, grey);
}

TEST(RedEye, RedDiscIsFoundAndNeutralised) {
  // The disc is off the item's centre but inside its 30 pixel radius, so the search has to move
  // the centre.
  const Image<Rgb> src = red_disc(200, 110, 95, 10);
  const RedEye e = eye_at(0.5, 0.5, 0.15);
  const re::Pupil p = re::detect(src, geom::Orientation::Normal, e, 200, 200);
  ASSERT_TRUE(p.found);
  EXPECT_NEAR(p.centre.x, 110.0 / 200.0, 0.01);
  EXPECT_NEAR(p.centre.y, 95.0 / 200.0, 0.01);
  const Frame f = Frame::with_lens(200, 200, DevelopSettings{}, true, std::nullopt);
  const auto eyes = re::resolve({e}, src, geom::Orientation::Normal, f, f.norm_to_out(200, 200), 200.0);
  ASSERT_EQ(eyes.size(), 1u);
  Image<Rgb> img = src;
  re::apply(img, eyes);
  const Rgb centre = img.pixels[95 * 200 + 110];
  // Green and blue are 0 in the disc, so the neutral colour that replaces the red is black.
  EXPECT_NEAR(centre[0], 0.0f, 1e-6f);
  EXPECT_NEAR(centre[1], 0.0f, 1e-6f);
  const re::EyeK& k = eyes[0];
  for (std::uint64_t y = 0; y < 200; ++y) {
    for (std::uint64_t x = 0; x < 200; ++x) {
      const float d = std::hypot(static_cast<float>(x) + 0.5f - k.cx, static_cast<float>(y) + 0.5f - k.cy);
      // The blend has faded to zero at 1.35 radii, so pixels from there on must be identical, not
      // just close.
      if (d >= 1.35f * k.r) {
        ASSERT_EQ(img.pixels[y * 200 + x], src.pixels[y * 200 + x]);
      }
    }
  }
}

TEST(RedEye, PetEye) {
  // Too little contrast: not detected, yet the repair darkens around the
  // item's centre.
  const Image<Rgb> dull = Image<Rgb>::filled(100, 100, Rgb{0.5f, 0.5f, 0.5f});
  RedEye e = eye_at(0.5, 0.5, 0.05, true);
  e.darken = 100;
  EXPECT_FALSE(re::detect(dull, geom::Orientation::Normal, e, 100, 100).found);
  const Frame f = Frame::with_lens(100, 100, DevelopSettings{}, true, std::nullopt);
  auto eyes = re::resolve({e}, dull, geom::Orientation::Normal, f, f.norm_to_out(100, 100), 100.0);
  Image<Rgb> img = dull;
  re::apply(img, eyes);
  // Brightness 0.5 is capped at 0.04, and full darken leaves 15 percent of that, 0.006.
  for (float v : img.pixels[50 * 100 + 50]) EXPECT_NEAR(v, 0.006f, 1e-6f);
  EXPECT_EQ(img.pixels[0], dull.pixels[0]);
  // A catchlight at (0.3, −0.3) of an eye of r 20.
  re::EyeK k{50, 50, 20, 1, true, std::nullopt};
  RedEye with = e;
  with.catchlight = geom::Point{0.3, -0.3};
  const auto withk = re::resolve({with}, dull, geom::Orientation::Normal, f, f.norm_to_out(100, 100), 100.0);
  ASSERT_TRUE(withk[0].catchlight.has_value());
  // The radius here is 2.5 pixels, above the half-pixel floor, so the stored radius can be used to
  // check the offset.
  EXPECT_NEAR(withk[0].catchlight->x, withk[0].cx + 0.3f * withk[0].r, 1e-4f);
  // The values follow from radius 20: 50 + 0.3 * 20 = 56, 50 - 0.3 * 20 = 44, and 0.22 * 20 = 4.4.
  k.catchlight = re::Catchlight{56, 44, 4.4f};
  // The sample lies exactly on the catchlight's centre, where the blend is full and the darkened
  // colour no longer shows.
  const Rgb lit = re::repair_pixel({0.5f, 0.5f, 0.5f}, 56, 44, {k});
  for (float v : lit) EXPECT_NEAR(v, 0.9f, 1e-6f);
  // On a red-eye item the catchlight is ignored.
  RedEye red = with;
  red.pet = false;
  EXPECT_FALSE(re::resolve({red}, dull, geom::Orientation::Normal, f, f.norm_to_out(100, 100), 100.0)[0]
                   .catchlight.has_value());
}

TEST(RedEye, PetEyeFound) {
  // A glowing pupil on a dark eye.
  const Image<Rgb> src = Image<Rgb>::from_fn(100, 100, [](std::uint64_t x, std::uint64_t y) {
    // The bright disc has a radius of 4 pixels inside a search radius of 10, so its peak is well
    // above 1.5 times the mean.
    const double d = std::hypot(static_cast<double>(x) + 0.5 - 52, static_cast<double>(y) + 0.5 - 48);
    return d < 4 ? Rgb{0.9f, 0.9f, 0.6f} : Rgb{0.05f, 0.05f, 0.05f};
  });
  const RedEye e = eye_at(0.5, 0.5, 0.1, true);
  const re::Pupil p = re::detect(src, geom::Orientation::Normal, e, 100, 100);
  ASSERT_TRUE(p.found);
  EXPECT_NEAR(p.centre.x, 0.52, 0.01);
  EXPECT_NEAR(p.centre.y, 0.48, 0.01);
}

TEST(RedEye, OrientationMapsToTheStoredPicture) {
  // A stored picture with one red pixel block at stored (0.5, 0.75): the
  // item at oriented (0.25, 0.5) of a Rotate90 photo samples it.
  const Image<Rgb> src = red_disc(80, 40, 60, 3);
  // Rotate90 turns (0.25, 0.5) into stored (0.5, 0.75), which is pixel position (40, 60), the
  // middle of the disc.
  const RedEye e = eye_at(0.25, 0.5, 0.06);
  const re::Pupil p = re::detect(src, geom::Orientation::Rotate90, e, 80, 80);
  ASSERT_TRUE(p.found);
  // The centre is reported in oriented coordinates, not in those of the stored picture.
  EXPECT_NEAR(p.centre.x, 0.25, 0.02);
  EXPECT_NEAR(p.centre.y, 0.5, 0.02);
  // Read without rotation, the same item looks around pixel (20, 40) with a radius of 4.8 and
  // misses the disc.
  EXPECT_FALSE(re::detect(src, geom::Orientation::Normal, e, 80, 80).found);
}

TEST(RedEye, Text) {
  const re::EyeK k{1, 2, 3, 0.5f, true, re::Catchlight{4, 5, 6}};
  // Whole numbers keep one decimal, so 1 prints as 1.0.
  EXPECT_EQ(re::to_string(k),
            "EyeK { cx: 1.0, cy: 2.0, r: 3.0, darken: 0.5, pet: true, catchlight: Some((4.0, 5.0, 6.0)) }");
  EXPECT_EQ(re::to_string(std::vector<re::EyeK>{}), "[]");
}

}  // namespace
