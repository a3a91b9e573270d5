/*
 * The tests paint discs, lines and rings of known size and colour on flat pictures and check which
 * of them the two detectors report. Sizes and colours are chosen to fall just on one side of a
 * particular threshold, so a change of a constant in the detectors can call for new numbers here.
 * The face helper places landmarks at fixed fractions of a box, which decides where the skin mask
 * lets spots through.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/dust.hpp"

namespace {

using raster::Image;
using raster::Rgba8;
namespace dust = pipeline::dust;
namespace bl = pipeline::blemish;

Image<Rgba8> grey(std::uint64_t w, std::uint64_t h, std::uint8_t v) {
  return Image<Rgba8>::filled(w, h, Rgba8{v, v, v, 255});
}

// A pixel is painted when its centre lies strictly inside the radius, so cx = 300.5 centres the
// disc on pixel 300.
void disc(Image<Rgba8>& img, double cx, double cy, double r, Rgba8 c) {
  for (std::uint64_t y = 0; y < img.height; ++y) {
    for (std::uint64_t x = 0; x < img.width; ++x) {
      if (std::hypot(static_cast<double>(x) + 0.5 - cx, static_cast<double>(y) + 0.5 - cy) < r) {
        img.pixels[y * img.width + x] = c;
      }
    }
  }
}

TEST(Dust, TooSmallOrUniform) {
  // A width of 31 is one below the minimum, and the height of 1000 does not make up for it.
  EXPECT_TRUE(dust::detect(grey(31, 1000, 128), 50).empty());
  EXPECT_TRUE(dust::detect(grey(200, 200, 128), 100).empty());
}

TEST(Dust, FindsADarkDisc) {
  Image<Rgba8> img = grey(1000, 1000, 128);
  disc(img, 300.5, 600.5, 8, Rgba8{102, 102, 102, 255});  // 0.1 darker
  // One pixel has half a side of 0.5, under the 1.5 required at 1000 pixels.
  img.pixels[100 * 1000 + 800] = Rgba8{60, 60, 60, 255};    // a single dark pixel
  const auto spots = dust::detect(img, 50);
  ASSERT_EQ(spots.size(), 1u);
  EXPECT_NEAR(spots[0].x, 0.3005, 0.002);
  EXPECT_NEAR(spots[0].y, 0.6005, 0.002);
  // 1.6 · 8 / 1000 = 0.0128.
  EXPECT_NEAR(spots[0].size, 0.0128, 0.0015);
  EXPECT_GT(spots[0].strength, 0.05f);
}

TEST(Dust, RejectsLinesRingsAndDarkAreas) {
  Image<Rgba8> img = grey(600, 600, 128);
  // The line is 30 × 2 pixels, an aspect of 15 against the limit of 1.8.
  for (std::uint64_t x = 100; x < 130; ++x) {  // a thin line
    img.pixels[100 * 600 + x] = Rgba8{90, 90, 90, 255};
    img.pixels[101 * 600 + x] = Rgba8{90, 90, 90, 255};
  }
  for (std::uint64_t y = 0; y < 600; ++y) {  // a ring
    for (std::uint64_t x = 0; x < 600; ++x) {
      const double d = std::hypot(static_cast<double>(x) + 0.5 - 400, static_cast<double>(y) + 0.5 - 400);
      // The ring holds about 92 pixels in a box of 20 × 20, a fill near 0.23 where 0.45 is needed.
      if (d > 9 && d < 10.5) img.pixels[y * 600 + x] = Rgba8{90, 90, 90, 255};
    }
  }
  EXPECT_TRUE(dust::detect(img, 100).empty());
  // Grey 18 is a luma of about 0.071, below the floor of 0.08.
  Image<Rgba8> dark = grey(600, 600, 18);
  disc(dark, 300, 300, 5, Rgba8{2, 2, 2, 255});
  EXPECT_TRUE(dust::detect(dark, 100).empty());
}

TEST(Dust, AtMostSixtyStrongestFirst) {
  Image<Rgba8> img = grey(1000, 1000, 160);
  int n = 0;
  for (int j = 0; j < 9; ++j) {
    for (int i = 0; i < 9; ++i) {
      // The 81 discs take 20 levels, 130 down to 111, so equal strengths occur and the order check
      // below has to allow ties.
      const auto v = static_cast<std::uint8_t>(130 - n % 20);
      disc(img, 60.0 + 105.0 * i, 60.0 + 105.0 * j, 5, Rgba8{v, v, v, 255});
      ++n;
    }
  }
  const auto spots = dust::detect(img, 50);
  ASSERT_EQ(spots.size(), 60u);
  for (std::size_t i = 1; i < spots.size(); ++i) EXPECT_GE(spots[i - 1].strength, spots[i].strength);
}

TEST(Blemish, SkinColour) {
  EXPECT_TRUE(bl::is_skin(200, 120, 100));
  EXPECT_FALSE(bl::is_skin(128, 128, 128));
}

// A face of fw × fh pixels at (x0, y0) on a skin-coloured picture.
bl::FaceBox face(double x0, double y0, double fw, double fh, double W, double H) {
  bl::FaceBox f;
  // Turns fractions of the face box into positions normalised to the picture.
  const auto P = [&](double x, double y) { return geom::Point{(x0 + x * fw) / W, (y0 + y * fh) / H}; };
  f.landmarks = {P(0.3, 0.35), P(0.7, 0.35), P(0.5, 0.55), P(0.35, 0.75), P(0.65, 0.75)};
  f.min = P(0, 0);
  f.max = P(1, 1);
  return f;
}

const Rgba8 kSkin{200, 150, 120, 255};
// The spot colour must itself pass is_skin, because the mask is read from the same pixels: it has
// Cr ≈ 159.6 and Cb ≈ 107.9. It is about 0.15 darker than kSkin, above the threshold of 0.065 at
// sensitivity 50.
const Rgba8 kSpot{170, 110, 90, 255};

TEST(Blemish, FindsSpotsOnSkin) {
  const double W = 800, H = 800;
  EXPECT_TRUE(bl::detect(Image<Rgba8>::filled(800, 31, kSkin), {face(0, 0, 200, 20, W, 31)}, 50).empty());
  Image<Rgba8> img = Image<Rgba8>::filled(800, 800, kSkin);
  EXPECT_TRUE(bl::detect(img, {}, 50).empty());
  // Face 0: 400 wide at (100, 100); spots on the cheek and one in the brow
  // band (between the eye line and 0.32·fh above it).
  const double fw = 400, fh = 480;
  disc(img, 100 + 0.25 * fw, 100 + 0.62 * fh, 5, kSpot);
  disc(img, 100 + 0.78 * fw, 100 + 0.65 * fh, 4, kSpot);
  disc(img, 100 + 0.5 * fw, 100 + 0.25 * fh, 5, kSpot);  // brow band: never
  // Face 1 is too small (150 wide).
  const auto found = bl::detect(img, {face(100, 100, fw, fh, W, H), face(600, 600, 150, 150, W, H)}, 50);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& b : found) {
    EXPECT_EQ(b.face, 0u);
    // The lower bound is 0.012 · 400 / 800 = 0.006, less a margin for rounding.
    EXPECT_GE(b.size, 0.012 * fw / 800 - 1e-12);
    EXPECT_GT(b.y, (100 + 0.5 * fh) / 800);
  }
  EXPECT_GE(found[0].strength, found[1].strength);
}

TEST(Blemish, CountsPerFace) {
  Image<Rgba8> img = Image<Rgba8>::filled(1600, 800, kSkin);
  const double fw = 400, fh = 480;
  // Face 0: 8 spots (6 reported); face 1: 13 spots (none).
  // Cheek positions, clear of the eyes, nose and mouth.
  const double xs[4] = {0.12, 0.2, 0.8, 0.88}, ys[4] = {0.45, 0.53, 0.61, 0.69};
  const auto put = [&](double x0, int n) {
    for (int k = 0; k < n; ++k) {
      // Spots fill rows of four; the thirteenth, k = 12, opens the fourth row.
      const double x = x0 + xs[k % 4] * fw, y = 100 + ys[k / 4] * fh;
      // Red falls from 160 to 124 over 13 spots, which gives differing strengths while the colours
      // still pass is_skin.
      const auto v = static_cast<std::uint8_t>(160 - 3 * k);
      disc(img, x, y, 4, Rgba8{v, 100, 80, 255});
    }
  };
  put(100, 8);
  put(900, 13);
  const auto found =
      bl::detect(img, {face(100, 100, fw, fh, 1600, 800), face(900, 100, fw, fh, 1600, 800)}, 50);
  std::size_t f0 = 0, f1 = 0;
  for (const auto& b : found) (b.face == 0 ? f0 : f1)++;
  EXPECT_EQ(f0, 6u);
  EXPECT_EQ(f1, 0u);
}

}  // namespace
