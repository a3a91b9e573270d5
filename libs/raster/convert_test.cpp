/*
 * Checks the conversions between sRGB codes and linear light, and luminance, through Image's
 * member functions. Fixed codes anchor the encoder at its clamps and at known values; whole rows
 * are then compared with the one-value encoder, and all 256 codes go to linear and back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "color/transfer.hpp"
#include "raster/image.hpp"

namespace {

using raster::Image;
using raster::Rgb;
using raster::Rgba8;

// A 1x1 picture is too narrow for groups of four pixels, so this reaches the one-pixel path.
std::uint8_t encode(float v) { return Image<Rgb>{{Rgb{v, 0, 0}}, 1, 1}.to_srgb8().pixels[0][0]; }

TEST(Convert, Srgb8Codes) {
  const float inf = std::numeric_limits<float>::infinity();
  // 0.0031308 is on the straight part of the curve: times 12.92 and 255 it is about 10.3, code 10.
  // NaN encodes as 0.
  const std::pair<float, int> cases[] = {
      {0.0f, 0},   {-0.5f, 0},  {-inf, 0},    {std::nanf(""), 0}, {1.0f, 255},      {1.5f, 255},
      {inf, 255},  {0.5f, 188}, {0.18f, 118}, {0.0031308f, 10},   {0.21586f, 128},
  };
  for (auto [v, code] : cases) EXPECT_EQ(int(encode(v)), code) << v;
  auto px = Image<Rgb>{{Rgb{0.5f, 0.18f, 2.0f}}, 1, 1}.to_srgb8();
  EXPECT_EQ(px.pixels[0], (Rgba8{188, 118, 255, 255}));
}

// Rows are encoded several pixels at a time: every pixel of every row, at
// any width and thread count, gets the code of the one-value encoder.
TEST(Convert, Srgb8RowsMatchTheTableEncoder) {
  const float inf = std::numeric_limits<float>::infinity();
  const float specials[] = {0.0f, -0.0f, -1.0f, -inf, inf, std::nanf(""), 1.0f, 1.0000001f, 0.99999994f,
                            1e-9f, 1e-45f, 0.5f, 0.0031308f, 2.0f};
  // Widths 1 and 3 have no full group of four, 4 has no leftover, and 5, 7 and 333 have both.
  for (std::uint64_t width : {1u, 3u, 4u, 5u, 7u, 333u}) {
    auto img = Image<Rgb>::from_fn(width, 131, [&](std::uint64_t x, std::uint64_t y) {
      const std::uint64_t i = y * width + x;
      auto v = [&](std::uint64_t k) {
        // Every fifth channel value is a special one; as 5 shares no factor with 3, they reach
        // red, green and blue alike. The others run from 0 to about 1.11, so some need clamping.
        return k % 5 == 0 ? specials[k / 5 % std::size(specials)] : static_cast<float>((k * 2654435761u) % 100003) / 90000.0f;
      };
      return Rgb{v(3 * i), v(3 * i + 1), v(3 * i + 2)};
    });
    for (std::size_t threads : {1u, 4u}) {
      base::ThreadLimit limit(threads);
      const auto out = img.to_srgb8();
      ASSERT_EQ(out.pixels.size(), img.pixels.size());
      for (std::size_t i = 0; i < out.pixels.size(); ++i) {
        const Rgb& p = img.pixels[i];
        const Rgba8 want{color::transfer::encode(p[0]), color::transfer::encode(p[1]), color::transfer::encode(p[2]), 255};
        ASSERT_EQ(out.pixels[i], want) << width << " " << i << ": " << p[0] << " " << p[1] << " " << p[2];
      }
    }
  }
}

TEST(Convert, EveryCodeRoundTripsAndAlphaBecomesOpaque) {
  auto img = Image<Rgba8>::from_fn(16, 16, [](auto x, auto y) {
    // Pixel i holds code i, so get(10, 0) is code 10 and get(0, 8) code 128. Alpha runs the other
    // way, down to 0, and must still come back as 255.
    const auto c = std::uint8_t(y * 16 + x);
    return Rgba8{c, c, c, std::uint8_t(255 - c)};
  });
  auto linear = img.to_linear();
  ASSERT_EQ(linear.width, 16u);
  EXPECT_EQ(linear.get(10, 0)[0], 10.0f / 255.0f / 12.92f);
  EXPECT_EQ(linear.get(15, 15)[1], 1.0f);
  EXPECT_NEAR(linear.get(0, 8)[2], 0.21586f, 1e-5f);
  auto back = linear.to_srgb8();
  for (std::uint64_t i = 0; i < 256; ++i) {
    const auto c = std::uint8_t(i);
    EXPECT_EQ(back.pixels[i], (Rgba8{c, c, c, 255}));
  }
}

TEST(Convert, LuminanceIsNotClamped) {
  const Image<Rgb> img{{{1, 1, 1}, {1, 0, 0}, {0, 0, 1}, {-1, 0, 0}}, 4, 1};
  const auto y = img.luminance();
  // White gives one float step below 1 because the weights are rounded; the comparison is exact,
  // so changing how the products are summed can fail it. Negative red stays negative, where
  // to_srgb8 would clamp it.
  EXPECT_EQ(y.pixels, (raster::Pixels<float>{0.99999994f, 0.2627f, 0.0593f, -0.2627f}));
}

TEST(Convert, EmptyImagesKeepTheirSize) {
  // No pixels can mean zero width or zero height; the other dimension has to survive the
  // conversion.
  const Image<Rgba8> none{{}, 0, 3};
  EXPECT_EQ(none.to_linear(), (Image<Rgb>{{}, 0, 3}));
  const Image<Rgb> flat{{}, 7, 0};
  EXPECT_EQ(flat.to_srgb8(), (Image<Rgba8>{{}, 7, 0}));
  EXPECT_EQ(flat.luminance(), (Image<float>{{}, 7, 0}));
}

}  // namespace
