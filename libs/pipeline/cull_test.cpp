/*
 * Runs the culling measures on small synthetic images whose results can be worked out by hand:
 * flat fills, a fine checkerboard and a smooth ramp. The ramp's signature is then reused, with its
 * negative and the flat image's zeros, to fix the two ends and the middle of the similarity scale.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "pipeline/cull.hpp"

namespace {

using raster::Image;
using raster::Rgb;
namespace cull = pipeline::cull;

TEST(Cull, LumaSize) {
  struct Case {
    std::uint64_t w, h, W, H;
  };
  // The cases cover enlarging to the minimum, plain halving and more, a long strip with its short
  // side raised to 8, a size kept as it is, and an empty image.
  for (const Case& c : {Case{4, 4, 8, 8}, Case{2048, 1024, 512, 256}, Case{5000, 10, 512, 8}, Case{300, 200, 300, 200},
                        Case{0, 0, 8, 8}}) {
    const Image<Rgb> img = Image<Rgb>::filled(c.w, c.h, Rgb{0.2f, 0.2f, 0.2f});
    const Image<float> L = cull::luma(img);
    EXPECT_EQ(L.width, c.W) << c.w << "x" << c.h;
    EXPECT_EQ(L.height, c.H);
  }
  const Image<Rgb> grey = Image<Rgb>::filled(3, 3, Rgb{0.0031308f, 0.0031308f, 0.0031308f});
  // This value sits at the end of the linear segment of the sRGB curve: 12.92 · 0.0031308 ≈
  // 0.04045.
  EXPECT_NEAR(cull::luma(grey).pixels[0], 0.04045f, 1e-5f);
  const Image<Rgb> hot = Image<Rgb>::filled(3, 3, Rgb{4, 4, 4});
  EXPECT_FLOAT_EQ(cull::luma(hot).pixels[5], 1.0f);
}

TEST(Cull, Clipped) {
  struct Case {
    Rgb px;
    double fraction;
  };
  // One channel at the upper limit is enough to count, whereas a single channel at 0.0021 keeps an
  // otherwise black pixel out.
  for (const Case& c : {Case{{0, 0, 0}, 1.0}, Case{{0.5f, 0.5f, 0.5f}, 0.0}, Case{{0.985f, 0.1f, 0.1f}, 1.0},
                        Case{{0.002f, 0.002f, 0.0021f}, 0.0}, Case{{0.002f, 0.002f, 0.002f}, 1.0}}) {
    EXPECT_DOUBLE_EQ(cull::clipped(Image<Rgb>::filled(5, 4, c.px)), c.fraction);
  }
  Image<Rgb> mixed = Image<Rgb>::filled(4, 1, Rgb{0.5f, 0.5f, 0.5f});
  mixed.pixels[1] = Rgb{1, 1, 1};
  EXPECT_DOUBLE_EQ(cull::clipped(mixed), 0.25);
  EXPECT_DOUBLE_EQ(cull::clipped(Image<Rgb>{}), 0.0);
}

TEST(Cull, SharpnessAndSignature) {
  const Image<Rgb> flat = Image<Rgb>::filled(64, 48, Rgb{0.3f, 0.3f, 0.3f});
  EXPECT_DOUBLE_EQ(cull::sharpness(flat), 0.0);
  const cull::Signature zero = cull::signature(flat);
  for (float v : zero) EXPECT_FLOAT_EQ(v, 0.0f);
  const Image<Rgb> checks = Image<Rgb>::from_fn(64, 48, [](std::uint64_t x, std::uint64_t y) {
    // The squares are 2 pixels wide and the image is below 512, so luma keeps its size and the
    // edges reach the Laplacian unaveraged.
    const float v = ((x / 2 + y / 2) % 2) ? 0.8f : 0.05f;
    return Rgb{v, v, v};
  });
  const Image<Rgb> soft = Image<Rgb>::from_fn(64, 48, [](std::uint64_t x, std::uint64_t) {
    const float v = 0.05f + 0.75f * static_cast<float>(x) / 63.0f;
    return Rgb{v, v, v};
  });
  EXPECT_GT(cull::sharpness(checks), 90.0);
  EXPECT_LT(cull::sharpness(soft), 5.0);
  // A 4 × 4 input is enlarged to 8 × 8, whose inner 6 × 6 pixels form a single partial block.
  EXPECT_GE(cull::sharpness(Image<Rgb>::filled(4, 4, Rgb{0.5f, 0.5f, 0.5f})), 0.0);
  const cull::Signature s = cull::signature(soft);
  double norm = 0.0, mean = 0.0;
  for (float v : s) {
    norm += double(v) * v;
    mean += v;
  }
  EXPECT_NEAR(norm, 1.0, 1e-5);
  EXPECT_NEAR(mean, 0.0, 1e-5);
  EXPECT_NEAR(cull::similarity(s, s), 1.0, 1e-5);
  EXPECT_DOUBLE_EQ(cull::similarity(s, zero), 0.0);
  cull::Signature neg = s;
  for (float& v : neg) v = -v;
  EXPECT_NEAR(cull::similarity(s, neg), -1.0, 1e-5);
}

}  // namespace
