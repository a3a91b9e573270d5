#include "raw/warp.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace raw::opcodes {
namespace {

using raster::Image;
using raster::Rgb;

Image<Rgb> gradient(std::size_t w, std::size_t h) {
  return Image<Rgb>::from_fn(w, h, [](std::uint64_t x, std::uint64_t y) {
    return Rgb{static_cast<float>(x), static_cast<float>(y), static_cast<float>(x + 2 * y)};
  });
}

std::array<double, 19> wr2_plane(std::initializer_list<std::pair<int, double>> k, double rmin, double rmax) {
  std::array<double, 19> p{};
  for (auto [i, v] : k) p[static_cast<std::size_t>(i)] = v;
  p[17] = rmin;
  p[18] = rmax;
  return p;
}

TEST(Warps, IdentityPlaneReproducesTheImage) {
  const auto img = gradient(9, 7);
  const std::array<double, 6> id{1, 0, 0, 0, 0, 0};
  const auto out = warp_rectilinear(img, std::span(&id, 1), 0.5, 0.5);
  ASSERT_EQ(out.width, 9u);
  for (std::size_t i = 0; i < img.pixels.size(); ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.pixels[i][c], img.pixels[i][c], 1e-4);
  // No planes: unchanged; a 1 x 1 image maps onto itself.
  EXPECT_EQ(warp_rectilinear(img, {}, 0.5, 0.5), img);
  const Image<Rgb> one{{Rgb{1, 2, 3}}, 1, 1};
  EXPECT_EQ(warp_rectilinear(one, std::span(&id, 1), 0.5, 0.5), one);
}

TEST(Warps, PlanesPerChannel) {
  const auto img = gradient(21, 21);
  const std::array<double, 6> zoom{0.5, 0, 0, 0, 0, 0};
  const auto one = warp_rectilinear(img, std::span(&zoom, 1), 0.5, 0.5);
  // Pixel (20, 10) samples source column 15 (half way to the centre).
  EXPECT_NEAR(one.get(20, 10)[0], 15.0f, 1e-4);
  EXPECT_NEAR(one.get(20, 10)[1], 10.0f, 1e-4);
  EXPECT_NEAR(one.get(20, 10)[2], 35.0f, 1e-4);
  const std::array<double, 6> three[3] = {{1, 0, 0, 0, 0, 0}, {0.5, 0, 0, 0, 0, 0}, {0.75, 0, 0, 0, 0, 0}};
  const auto lateral = warp_rectilinear(img, three, 0.5, 0.5);
  EXPECT_NEAR(lateral.get(20, 10)[0], 20.0f, 1e-4);   // red: own position
  EXPECT_NEAR(lateral.get(20, 10)[1], 10.0f, 1e-4);   // green: y = 10 either way
  EXPECT_NEAR(lateral.get(20, 10)[2], 17.5f + 20.0f, 1e-4);  // blue: x = 17.5
  // Two planes: green and blue share the second.
  const auto two = warp_rectilinear(img, std::span(three, 2), 0.5, 0.5);
  EXPECT_NEAR(two.get(20, 10)[2], 35.0f, 1e-4);
}

TEST(Warps, SourcesOutsideRepeatTheEdge) {
  const auto img = gradient(11, 11);
  const std::array<double, 6> grow{3, 0, 0, 0, 0, 0};
  const auto out = warp_rectilinear(img, std::span(&grow, 1), 0.5, 0.5);
  EXPECT_FLOAT_EQ(out.get(0, 5)[0], 0.0f);
  EXPECT_FLOAT_EQ(out.get(10, 5)[0], 10.0f);
  EXPECT_FLOAT_EQ(out.get(10, 10)[1], 10.0f);
}

TEST(Warps, Rectilinear2Factor) {
  const auto p = wr2_plane({{1, 1.0}}, 0.0, 0.5);
  EXPECT_DOUBLE_EQ(*wr2_factor(p, false, 0.8), 0.5);
  EXPECT_DOUBLE_EQ(*wr2_factor(p, false, 0.3), 0.3);
  EXPECT_FALSE(wr2_factor(wr2_plane({}, 0.0, 1.0), true, 0.5));  // 1 / 0
  const auto all = wr2_plane({{0, 1}, {1, 1}, {2, 1}, {14, 1}}, 0.0, 1.0);
  EXPECT_DOUBLE_EQ(*wr2_factor(all, false, 0.5), 1 + 0.5 + 0.25 + std::pow(0.5, 14));
  // Swapped radius bounds are taken in order.
  EXPECT_DOUBLE_EQ(*wr2_factor(wr2_plane({{1, 1.0}}, 0.6, 0.2), false, 0.1), 0.2);

  // A pixel at normalised radius 0.8 takes its value from radius 0.4, one at
  // 0.3 from 0.09. On the diagonal of a 101 x 101 image (centre 50, corner
  // radius 50 * sqrt 2) the pixel 50 + 40 lies at radius 0.8.
  const auto img = gradient(101, 101);
  const auto out = warp_rectilinear2(img, std::span(&p, 1), 0.5, 0.5, false);
  EXPECT_NEAR(out.get(90, 90)[0], 70.0f, 1e-3);  // 50 + 40 * 0.5
  EXPECT_NEAR(out.get(65, 65)[0], 54.5f, 1e-3);  // 50 + 15 * 0.3
}

TEST(Warps, Rectilinear2WithoutFactorLeavesPixelsInPlace) {
  const auto img = gradient(9, 9);
  const auto p = wr2_plane({}, 0.0, 1.0);
  EXPECT_EQ(warp_rectilinear2(img, std::span(&p, 1), 0.5, 0.5, true), img);
  EXPECT_EQ(warp_rectilinear2(img, {}, 0.5, 0.5, false), img);
}

TEST(Warps, List3) {
  const auto img = gradient(15, 11);
  WarpRectilinear2 w2;
  w2.planes = {wr2_plane({{0, 0.9}}, 0.0, 1.0)};
  w2.optional = true;
  const WarpRectilinear w1{{{0.8, 0, 0, 0, 0, 0}}, 0.5, 0.5};
  const auto once = warp_rectilinear2(img, w2.planes, 0.5, 0.5, false);
  const auto twice = warp_rectilinear(once, w1.planes, 0.5, 0.5);

  auto a = img;
  apply_list3({w2, w1}, a);
  EXPECT_EQ(a, once);
  w2.optional = false;
  auto b = img;
  apply_list3({w2, w1}, b);
  EXPECT_EQ(b, twice);

  auto c = img;
  apply_list3({TrimBounds{1, 1, 2, 2}, WarpFisheye{{{2, 0, 0, 0}}, 0.5, 0.5}, Unparsed{99, 0, {}}}, c);
  EXPECT_EQ(c, img);

  // The sample-by-sample opcodes work on the interleaved R, G, B samples.
  auto d = img;
  apply_list3({ScalePerRow{{0, 0, 100, 100, 1, 2, 1, 1}, std::vector<float>(11, 2.0f)},
               FixBadPixelsConstant{0, 0}},
              d);
  for (std::size_t i = 0; i < img.pixels.size(); ++i)
    EXPECT_EQ(d.pixels[i], (Rgb{img.pixels[i][0], 2 * img.pixels[i][1], 2 * img.pixels[i][2]}));
  // FixBadPixelsList uses neighbours one pixel away.
  auto e = img;
  apply_list3({FixBadPixelsList{0, {{5, 5}}, {}}}, e);
  EXPECT_FLOAT_EQ(e.get(5, 5)[0], 5.0f);
  EXPECT_FLOAT_EQ(e.get(5, 5)[1], 5.0f);
}

}  // namespace
}  // namespace raw::opcodes
