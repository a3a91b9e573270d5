/*
 * Checks binning on small mosaics whose block means can be worked out by hand, then against means
 * taken from the normalised samples. valued builds a mosaic from values between 0 and 1, so
 * expectations read directly as output values. Results are an expected holding an optional: one
 * dereference gives the optional, which is empty when binning does not apply, and the second gives
 * the image.
 */
#include "raw/binned.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "raw/dev_testing.hpp"
#include "raw/develop.hpp"

namespace raw {
namespace {

using testing::mosaic16;

// A mosaic of normalised values v (white 1000, black 0).
RawImage valued(std::size_t w, std::size_t h, const Cfa& cfa, const std::vector<float>& v) {
  // Rounding matters because a float such as 0.3f times 1000 may land just off 300, and a plain
  // cast would cut it down. Values should be multiples of 0.001 to survive the round trip.
  std::vector<std::uint16_t> s(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) s[i] = static_cast<std::uint16_t>(std::lround(v[i] * 1000.0f));
  RawImage img = mosaic16(w, h, cfa, s);
  img.white_level = {1000.0f};
  return img;
}

// Factor 4 is allowed although the image is two rows high: can_bin looks at the pattern and not at
// the image size, which bin tests itself.
TEST(Binned, BayerBlocksAndAllowedFactors) {
  const Cfa rggb = Cfa::bayer_static("RGGB");
  // The rows read R 0.1, G 0.2, R 0.5, G 0.6 and G 0.3, B 0.4, G 0.7, B 0.8, so the first block
  // has greens 0.2 and 0.3 and the second 0.6 and 0.7.
  RawImage img = valued(4, 2, rggb, {0.1f, 0.2f, 0.5f, 0.6f, 0.3f, 0.4f, 0.7f, 0.8f});
  EXPECT_TRUE(img.can_bin(2));
  EXPECT_TRUE(img.can_bin(4));
  EXPECT_FALSE(img.can_bin(3));
  EXPECT_FALSE(img.can_bin(1));
  const auto out = img.develop_binned(2, 0.99f);
  ASSERT_TRUE(out && *out);
  const auto& rgb = **out;
  ASSERT_EQ(rgb.width, 2u);
  ASSERT_EQ(rgb.height, 1u);
  EXPECT_FLOAT_EQ(rgb.get(0, 0)[0], 0.1f);
  EXPECT_FLOAT_EQ(rgb.get(0, 0)[1], (0.2f + 0.3f) * 0.5f);
  EXPECT_FLOAT_EQ(rgb.get(0, 0)[2], 0.4f);
  EXPECT_FLOAT_EQ(rgb.get(1, 0)[1], (0.6f + 0.7f) * 0.5f);
  // An unusable factor is not an error: the expected has a value, and the optional inside it is
  // empty.
  EXPECT_FALSE(*img.develop_binned(3, 0.99f));
  // Another phase: the block layout follows the pattern at the block corner.
  RawImage shifted = img;
  // Starting at column 1 makes the block G 0.2, R 0.5 over B 0.4, G 0.7, so red comes from what
  // was the second block. The crop stays at 0, 0 because it is relative to the active area.
  shifted.active_area = Rect{1, 0, 2, 2};
  shifted.default_crop = Rect{0, 0, 2, 2};
  const auto s = shifted.develop_binned(2, 0.99f);
  EXPECT_FLOAT_EQ((**s).get(0, 0)[0], 0.5f);
  EXPECT_FLOAT_EQ((**s).get(0, 0)[1], (0.2f + 0.7f) * 0.5f);
  EXPECT_FLOAT_EQ((**s).get(0, 0)[2], 0.4f);
}

TEST(Binned, XTransBlocks) {
  RawImage img = mosaic16(12, 12, Cfa::xtrans(), std::vector<std::uint16_t>(144, 100));
  // Some 2 x 2 blocks of this pattern lack a colour, and one such offset is enough to refuse the
  // factor.
  EXPECT_FALSE(img.can_bin(2));
  for (std::size_t f = 3; f <= 8; ++f) EXPECT_TRUE(img.can_bin(f)) << f;
  const auto layouts = binned::block_layout(Cfa::xtrans(), 3);
  ASSERT_EQ(layouts.size(), 36u);
  // Each 3 x 3 block has 5 greens, while the other 4 samples split between red and blue as 1 to 3,
  // 2 to 2 or 3 to 1 depending on the offset. That is why the weights are kept per offset.
  for (const auto& l : layouts) {
    EXPECT_EQ(l.counts[1], 5u);
    EXPECT_GE(l.counts[0], 1u);
    EXPECT_LE(l.counts[0], 3u);
    EXPECT_EQ(l.counts[0] + l.counts[2], 4u);
    EXPECT_FLOAT_EQ(l.weights[0], 1.0f / static_cast<float>(l.counts[0]));
  }
  // Every 3 x 3 block of an image whose red samples are 0.3, greens 0.5 and
  // blues 0.7 gives exactly that colour.
  std::vector<float> v(144);
  // Colour indices 0, 1 and 2 give 0.3, 0.5 and 0.7. A sample counted under the wrong colour or a
  // wrong weight would pull a mean away from these.
  for (std::size_t y = 0; y < 12; ++y)
    for (std::size_t x = 0; x < 12; ++x) v[y * 12 + x] = 0.3f + 0.2f * static_cast<float>(Cfa::xtrans().color_at(x, y));
  const auto out = valued(12, 12, Cfa::xtrans(), v).develop_binned(3, 0.99f);
  ASSERT_TRUE(out && *out);
  for (const auto& p : (**out).pixels) {
    EXPECT_NEAR(p[0], 0.3f, 1e-6);
    EXPECT_NEAR(p[1], 0.5f, 1e-6);
    EXPECT_NEAR(p[2], 0.7f, 1e-6);
  }
  // Large factors count through whole pattern periods.
  const auto big = binned::block_layout(Cfa::xtrans(), 13);
  // 13 covers two periods of 6 plus one more index, and the three counts must still add up to 13 x
  // 13 = 169.
  EXPECT_EQ(big[0].counts[0] + big[0].counts[1] + big[0].counts[2], 169u);
}

TEST(Binned, Region) {
  RawImage img = mosaic16(1003, 670, Cfa::bayer_static("RGGB"), std::vector<std::uint16_t>(1003 * 670, 7));
  img.active_area = Rect{1, 2, 1002, 668};
  // The crop of 1001 x 667 gives 250 x 166 blocks, leaving 1 column and 3 rows unused.
  img.default_crop = Rect{1, 1, 1001, 667};
  auto out = img.develop_binned(4, 0.99f);
  EXPECT_EQ((**out).width, 250u);
  EXPECT_EQ((**out).height, 166u);
  // A crop narrower than the factor bins the whole active area instead.
  img.default_crop = Rect{0, 0, 3, 600};
  out = img.develop_binned(4, 0.99f);
  EXPECT_EQ((**out).width, 250u);
  // The height rises from 166 to 167 because the active area has 668 rows, which shows that the
  // narrow crop was replaced as a whole and its 600 rows were not used.
  EXPECT_EQ((**out).height, 167u);
  // A factor larger than the active area: no image.
  EXPECT_FALSE(*img.develop_binned(1000, 0.99f));
}

TEST(Binned, ClippedChannelsAndMask) {
  // 4 x 4 RGGB block: reds 0.5, 0.6, 0.7, 0.995; greens 1.0 and 0.5.
  std::vector<float> v(16, 0.2f);
  const float reds[4] = {0.5f, 0.6f, 0.7f, 0.995f};
  v[0] = reds[0];
  v[2] = reds[1];
  v[8] = reds[2];
  v[10] = reds[3];
  RawImage img = valued(4, 4, Cfa::bayer_static("RGGB"), v);
  img.white_level = {1000.0f};
  const auto kept = img.develop_binned(4, 0.99f);
  // One red of four reaches 0.99, and the output holds that sample in place of the mean.
  EXPECT_FLOAT_EQ((**kept).get(0, 0)[0], 0.995f);
  const auto masked = img.develop_binned_masked(4, 0.99f);
  ASSERT_TRUE(masked && *masked);
  // The mean of the same reds is 2.795 / 4 = 0.69875, and the mask value 1 is the red bit.
  EXPECT_NEAR((**masked).image.get(0, 0)[0], 0.69875f, 1e-6);
  EXPECT_EQ((**masked).mask, std::vector<std::uint8_t>{1});

  // Green 1.0 and 0.5 in a 2 x 2 block.
  RawImage g = valued(2, 2, Cfa::bayer_static("RGGB"), {0.1f, 1.0f, 0.5f, 0.2f});
  EXPECT_FLOAT_EQ((**g.develop_binned(2, 0.99f)).get(0, 0)[1], 1.0f);
  const auto gm = g.develop_binned_masked(2, 0.99f);
  EXPECT_FLOAT_EQ((**gm).image.get(0, 0)[1], 0.75f);
  // Green is channel 1, so its bit has the value 2.
  EXPECT_EQ((**gm).mask, std::vector<std::uint8_t>{2});
}

TEST(Binned, RefusalsAndErrors) {
  RawImage img = mosaic16(8, 8, Cfa::bayer_static("RGGB"), std::vector<std::uint16_t>(64, 100));
  RawImage linear = img;
  linear.cfa.reset();
  linear.samples_per_pixel = 3;
  // 8 x 8 pixels with 3 samples each make 192, so the data length agrees with the layout and the
  // refusal comes from the missing mosaic.
  linear.data = raw::Samples<std::uint16_t>(192, 100);
  EXPECT_FALSE(linear.can_bin(2));
  EXPECT_FALSE(*linear.develop_binned(2, 0.99f));
  RawImage list3 = img;
  // Any entry in opcode list 3 makes bin decline, whatever the opcode does.
  list3.opcodes.list3 = {opcodes::TrimBounds{}};
  EXPECT_FALSE(*list3.develop_binned(2, 0.99f));
  RawImage broken = img;
  // One sample short of 64: this is an error, unlike the cases above, where the optional is empty.
  broken.data = raw::Samples<std::uint16_t>(63, 100);
  EXPECT_EQ(broken.develop_binned(2, 0.99f).error(), RawError::corrupt("data length mismatch"));
}

TEST(Binned, LevelsAsInNormalisation) {
  // A varying black level with deltas shorter than the image, and float
  // samples through the general path; the binned means equal the means of
  // the normalised samples.
  RawImage img = mosaic16(8, 6, Cfa::bayer_static("BGGR"), {});
  std::vector<std::uint16_t> s(48);
  // Values run from 300 to 911, above the black levels and below white.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(300 + i * 13);
  img.data = s;
  img.black_level.pattern = {10, 20, 30, 40};
  img.black_level.repeat_height = img.black_level.repeat_width = 2;
  img.black_level.column_deltas = {1, 2, 3};
  img.black_level.row_deltas = {4};
  img.white_level = {1000.0f};
  auto check_against_normalised = [](const RawImage& r) {
    const auto n = r.normalized();
    // The masked variant is used because it returns means even for clipped channels, where
    // develop_binned would return the largest sample.
    const auto b = r.develop_binned_masked(2, 0.99f);
    ASSERT_TRUE(n && b && *b);
    const auto& out = (**b).image;
    for (std::size_t j = 0; j < out.height; ++j)
      for (std::size_t i = 0; i < out.width; ++i) {
        float sum[3] = {0, 0, 0};
        for (std::size_t dy = 0; dy < 2; ++dy)
          for (std::size_t dx = 0; dx < 2; ++dx) {
            const std::size_t x = 2 * i + dx, y = 2 * j + dy;
            sum[n->cfa->color_at(x, y)] += n->data[y * n->width + x];
          }
        // A 2 x 2 Bayer block has one red, one blue and two greens, so green alone is halved.
        EXPECT_FLOAT_EQ(out.get(i, j)[0], sum[0]);
        EXPECT_FLOAT_EQ(out.get(i, j)[1], sum[1] * 0.5f);
        EXPECT_FLOAT_EQ(out.get(i, j)[2], sum[2]);
      }
  };
  check_against_normalised(img);
  // The same numbers as floats, so the result must not depend on the sample type.
  std::vector<float> f(s.begin(), s.end());
  img.data = f;
  check_against_normalised(img);
  // Opcode list 1 forces the normalised copy (non-finite samples become 0).
  img.opcodes.list1 = {opcodes::MapPolynomial{{0, 0, 1, 1, 0, 1, 1, 1}, {1e300}}};
  // With list 1 set, bin copies rows from the normalised mosaic and no longer normalises them one
  // by one.
  check_against_normalised(img);

  // White 0 and black 0: scale 1, raw values pass unscaled.
  RawImage raw = mosaic16(2, 2, Cfa::bayer_static("RGGB"), {5, 6, 7, 8});
  raw.white_level = {0.0f};
  // The clip level of 1e9 keeps every channel unclipped; at 0.99 green would be 7, its largest
  // sample, and not the mean 6.5.
  EXPECT_EQ((**raw.develop_binned(2, 1e9f)).get(0, 0), (raster::Rgb{5.0f, 6.5f, 8.0f}));
}

}  // namespace
}  // namespace raw
