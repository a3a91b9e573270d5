/*
 * Exercises the optics functions on generated pictures with known answers. Ring patterns carry a
 * chosen red and blue magnification that the estimator must recover, and hand-made measurement
 * lists test the fit alone. The defringe tests place one coloured pixel on a lightness edge and
 * compare it in OkLab before and after. The estimate cache is shared by the whole process, so its
 * test relies on insertion order and on distinct pixel values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "color/perceptual.hpp"
#include "develop/settings.hpp"
#include "pipeline/optics.hpp"

namespace {

using pipeline::optics::CaEstimate;
using pipeline::optics::CaMeasure;
using raster::Image;
using raster::Rgb;

constexpr double kPi = 3.14159265358979323846;

// Concentric rings about the centre; red and blue magnified by their own
// scales against green.
Image<Rgb> rings(std::uint64_t size, double red, double blue) {
  const double c = size / 2.0;
  // The tanh steepens the sine into rings with a 40-pixel period between about 0.1 and 0.5, giving
  // strong edges that all face the centre.
  auto f = [](double r) { return static_cast<float>(0.3 + 0.2 * std::tanh(3 * std::sin(2 * kPi * r / 40))); };
  return Image<Rgb>::from_fn(size, size, [&](std::uint64_t x, std::uint64_t y) {
    const double r = std::hypot(x - c, y - c);
    // Dividing the radius by 1 + red moves each red ring outwards: with 0.004, the ring at radius
    // 250 lands one pixel further out.
    return Rgb{f(r / (1 + red)), f(r), f(r / (1 + blue))};
  });
}

TEST(LateralCa, MeasuresRedAndBlueMagnification) {
  const CaEstimate est = pipeline::optics::estimate_lateral_ca(rings(512, 0.004, -0.003));
  // One 1/20-pixel search step at radius 250 is a scale of 0.0002, so this tolerance is met
  // through the fit over many edges, not by a single measurement.
  EXPECT_NEAR(est.red, 0.004, 5e-5);
  EXPECT_NEAR(est.blue, -0.003, 5e-5);
  const CaEstimate none = pipeline::optics::estimate_lateral_ca(rings(512, 0, 0));
  EXPECT_NEAR(none.red, 0, 1e-4);
  EXPECT_NEAR(none.blue, 0, 1e-4);
}

TEST(LateralCa, SmallImagesAndTheCache) {
  // A width of 31 is below the estimator's minimum, so the result is zero without any measuring,
  // yet it is cached like any other.
  const auto tiny = Image<Rgb>::filled(31, 40, Rgb{0.1f, 0.2f, 0.3f});
  const auto key = pipeline::optics::ca_cache_key(tiny);
  EXPECT_EQ(pipeline::optics::estimate_lateral_ca(tiny), CaEstimate{});
  ASSERT_TRUE(pipeline::optics::cached_ca(key));
  // Sixteen more images push the first out.
  for (int i = 1; i <= 16; ++i) {
    // Each fill has its own blue value and so its own key. The lookup on the next line does not
    // refresh the first entry, which leaves with the sixteenth image.
    pipeline::optics::estimate_lateral_ca(Image<Rgb>::filled(31, 40, Rgb{0.1f, 0.2f, 0.3f + 0.01f * i}));
    EXPECT_EQ(pipeline::optics::cached_ca(key).has_value(), i < 16) << i;
  }
  // The key samples pixel values and the size.
  EXPECT_NE(pipeline::optics::ca_cache_key(Image<Rgb>::filled(40, 31, Rgb{0.1f, 0.2f, 0.3f})), key);
  EXPECT_EQ(pipeline::optics::ca_cache_key(Image<Rgb>{}), 0xcbf29ce484222325ull);
}

TEST(LateralCa, RobustFit) {
  std::vector<CaMeasure> list;
  // Eleven measurements lie exactly on shift = 0.002 · r, one short of the minimum, so the fit
  // returns 0. The twelfth, 0.6 at radius 300, is on the same line.
  for (int i = 0; i < 11; ++i) list.push_back({100.0 + 10 * i, (100.0 + 10 * i) * 0.002, 1});
  EXPECT_EQ(pipeline::optics::fit_ca_scale(list), 0.0);
  list.push_back({300, 0.6, 1});
  EXPECT_NEAR(pipeline::optics::fit_ca_scale(list), 0.002, 1e-15);
  // Outliers fall out after the first round.
  list.push_back({200, 3.0, 5});
  list.push_back({250, -2.5, 5});
  EXPECT_NEAR(pipeline::optics::fit_ca_scale(list), 0.002, 1e-12);
}

// A pixel of OkLab (0.5, chroma 0.1, hue) in the middle of a 9 × 9 picture
// whose left half is dark grey and right half light grey.
struct Fringe {
  Image<Rgb> image;
  // The colour placed at (4, 4), kept because defringe changes the image in place.
  Rgb target;
};

// OkLab to linear RGB: one matrix, a cube for each component, then the second matrix. to_lab below
// undoes it with cube roots.
Rgb from_lab(float L, float a, float b) {
  const auto& m = color::perceptual::mats();
  auto mul = [](const color::Mat3F& k, float x, float y, float z) {
    return std::array<float, 3>{k[0][0] * x + k[0][1] * y + k[0][2] * z, k[1][0] * x + k[1][1] * y + k[1][2] * z,
                                k[2][0] * x + k[2][1] * y + k[2][2] * z};
  };
  const auto l = mul(m.from_lab, L, a, b);
  return mul(m.from_lms, l[0] * l[0] * l[0], l[1] * l[1] * l[1], l[2] * l[2] * l[2]);
}

std::array<float, 3> to_lab(const Rgb& c) {
  const auto& m = color::perceptual::mats();
  auto mul = [](const color::Mat3F& k, float x, float y, float z) {
    return std::array<float, 3>{k[0][0] * x + k[0][1] * y + k[0][2] * z, k[1][0] * x + k[1][1] * y + k[1][2] * z,
                                k[2][0] * x + k[2][1] * y + k[2][2] * z};
  };
  const auto l = mul(m.to_lms, c[0], c[1], c[2]);
  return mul(m.to_lab, std::cbrt(l[0]), std::cbrt(l[1]), std::cbrt(l[2]));
}

Fringe fringe(double hue_deg) {
  const float a = static_cast<float>(0.1 * std::cos(hue_deg * kPi / 180));
  const float b = static_cast<float>(0.1 * std::sin(hue_deg * kPi / 180));
  const Rgb dark = from_lab(0.2f, 0, 0), light = from_lab(0.8f, 0, 0);
  // The coloured pixel at column 4 sits just on the light side of the step, so its neighbourhood
  // spans lightness 0.2 to 0.8.
  auto img = Image<Rgb>::from_fn(9, 9, [&](std::uint64_t x, std::uint64_t) { return x < 4 ? dark : light; });
  const Rgb t = from_lab(0.5f, a, b);
  img.get_mut(4, 4) = t;
  img.get_mut(8, 0) = Rgb{-0.001f, 0.8f, 0.8f};  // cyan with a negative component, no fringe hue
  return {img, t};
}

TEST(Defringe, PurpleWindow) {
  develop::settings::DevelopSettings s;
  s.optics.defringe_purple_amount = 8;
  struct Case {
    double hue;
    // The share of chroma expected to remain: 0 removes the colour, 1 leaves the pixel bit for
    // bit. 0.84375 is 3t² − 2t³ at t = 0.75, part-way along a smooth falloff.
    double factor;
  };
  for (const Case c : {Case{300, 0.0}, Case{330, 0.84375}, Case{332, 1.0}, Case{150, 1.0}}) {
    Fringe f = fringe(c.hue);
    const Image<Rgb> before = f.image;
    pipeline::optics::defringe(f.image, s, 1.0);
    const auto lab_before = to_lab(f.target);
    const auto lab_after = to_lab(f.image.get(4, 4));
    EXPECT_NEAR(lab_after[0], lab_before[0], 1e-4) << c.hue;
    // Both colour axes shrink by the same factor, so the hue is kept while the lightness check
    // above stays fixed.
    EXPECT_NEAR(lab_after[1], lab_before[1] * c.factor, 2e-4) << c.hue;
    EXPECT_NEAR(lab_after[2], lab_before[2] * c.factor, 2e-4) << c.hue;
    if (c.factor == 1.0) {
      EXPECT_EQ(f.image.get(4, 4), before.get(4, 4)) << c.hue;
    }
    // Everything else keeps its bits, the negative component included.
    for (std::uint64_t y = 0; y < 9; ++y) {
      for (std::uint64_t x = 0; x < 9; ++x) {
        if (x == 4 && y == 4) continue;
        EXPECT_EQ(f.image.get(x, y), before.get(x, y));
      }
    }
    for (float v : f.image.get(4, 4)) EXPECT_GE(v, 0.0f);
  }
}

TEST(Defringe, GreenWindowAndNothingToDo) {
  develop::settings::DevelopSettings s;
  s.optics.defringe_green_amount = 20;
  Fringe f = fringe(150);
  pipeline::optics::defringe(f.image, s, 1.0);
  EXPECT_NEAR(to_lab(f.image.get(4, 4))[1], 0, 1e-4);

  develop::settings::DevelopSettings off;
  Fringe g = fringe(300);
  const Image<Rgb> before = g.image;
  // Hue 300 loses its colour in the purple test, so an unchanged image here shows that zero
  // amounts, and below a disabled section, really switch the step off.
  pipeline::optics::defringe(g.image, off, 1.0);
  EXPECT_EQ(g.image, before);
  off.optics.defringe_purple_amount = 8;
  off.set_section_enabled("optics", false);
  pipeline::optics::defringe(g.image, off, 1.0);
  EXPECT_EQ(g.image, before);
  // A flat neighbourhood (range at most 0.08) leaves the fringe colour.
  develop::settings::DevelopSettings on;
  on.optics.defringe_purple_amount = 8;
  auto flat = Image<Rgb>::filled(9, 9, from_lab(0.5f, 0, 0));
  // The same chroma of 0.1 at hue 300, but with the lightness of its surroundings, so there is no
  // edge for a fringe to belong to.
  flat.get_mut(4, 4) = from_lab(0.5f, 0.05f, -0.0866f);
  const Image<Rgb> flat_before = flat;
  pipeline::optics::defringe(flat, on, 1.0);
  EXPECT_EQ(flat, flat_before);
}

TEST(MinFilter, SquareWindowsAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each value encodes its position, so an expected result names the pixel it came from: 11 is (1,
  // 1) and 33 is (3, 3).
  auto plane = Image<float>::from_fn(5, 4, [](std::uint64_t x, std::uint64_t y) { return float(x * 10 + y); });
  plane.get_mut(2, 2) = nan;
  const auto lo = pipeline::optics::min_filter(plane, 1, false);
  const auto hi = pipeline::optics::min_filter(plane, 1, true);
  // The window's own centre is NaN and must be ignored rather than returned; the last argument
  // selects minimum or maximum.
  EXPECT_EQ(lo.get(2, 2), 11.0f);
  EXPECT_EQ(hi.get(2, 2), 33.0f);
  EXPECT_EQ(lo.get(0, 0), 0.0f);
  EXPECT_EQ(hi.get(4, 3), 43.0f);
  // A radius larger than the picture is clipped at the borders, so each window covers everything.
  const auto all = pipeline::optics::min_filter(plane, 9, true);
  for (float v : all.pixels) EXPECT_EQ(v, 43.0f);
  // With no number in the window the result stays NaN.
  const auto only_nan = pipeline::optics::min_filter(Image<float>::filled(3, 3, nan), 1, false);
  for (float v : only_nan.pixels) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
