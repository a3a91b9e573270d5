/*
 * Checks the stored grid form through its public functions: rounding to bytes, the round trip
 * through text, and the inputs that decoding must refuse. Many tests store a valid grid first and
 * then alter its side or text, so that a single rule decides the outcome. Expected values are
 * multiples of 0.125, the step of the stored bytes.
 */
#include "develop/segmask.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace develop::segmask {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// 0.3125 × 8 is 2.5 and must give 3; rounding halves to even would give 2.
TEST(SegMaskTest, QuantisesHalvesAwayFromZeroAndClamps) {
  struct Case {
    float logit;
    int byte;
  } cases[] = {{0.0625f, 1}, {-0.0625f, -1}, {100.0f, 127}, {-3.2f, -26}, {-100.0f, -127},
               {0.3125f, 3}, {kNaN, 0},      {kInf, 127},    {-kInf, -127}, {0.0f, 0}};
  for (const Case& c : cases) EXPECT_EQ(quantize_logit(c.logit), c.byte) << c.logit;
}

TEST(SegMaskTest, EncodesRawDeflateAsPaddedBase64AndDecodes) {
  // Raw deflate of no bytes is the two-byte final empty block 03 00.
  EXPECT_EQ(SegMask::from_logits(0, {}).data, "AwA=");

  std::vector<float> logits = {0.0625f, -0.0625f, 100.0f, -3.2f};
  SegMask m = SegMask::from_logits(2, logits);
  EXPECT_EQ(m.side, 2u);
  EXPECT_FALSE(m.rect.has_value());
  EXPECT_EQ(m.data.size() % 4, 0u);
  auto back = m.logits();
  ASSERT_TRUE(back.has_value());
  // Values come back at the stored step: 100 was clamped to 127 and returns as 15.875, and -3.2
  // returns as -3.25.
  EXPECT_EQ(*back, (std::vector<float>{0.125f, -0.125f, 15.875f, -3.25f}));

  std::vector<float> with_nan = {0.0625f, -0.0625f, 20.0f, kNaN};
  EXPECT_EQ(*SegMask::from_logits(2, with_nan).logits(), (std::vector<float>{0.125f, -0.125f, 15.875f, 0.0f}));
}

TEST(SegMaskTest, UsesOnlySideSquaredLogitsAndRefusesShortGrids) {
  std::vector<float> ten(10, 1.0f);
  auto nine = SegMask::from_logits(3, ten).logits();
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(nine->size(), 9u);

  std::vector<float> four(4, 1.0f);
  // The four stored bytes inflate without error, but a side of 3 needs nine.
  EXPECT_FALSE(SegMask::from_logits(3, four).logits().has_value());
}

TEST(SegMaskTest, RefusesStreamsOfTheWrongLength) {
  // Lowering the side to 3 sets the limit at 9 bytes: the stream of 10 fails while inflating, the
  // stream of 8 at the length check after it.
  std::vector<float> ten(10, -2.0f), eight(8, -2.0f);
  SegMask longer = SegMask::from_logits(4, ten);  // stores 10 bytes
  longer.side = 3;
  EXPECT_FALSE(longer.logits().has_value());
  SegMask shorter = SegMask::from_logits(4, eight);  // stores 8 bytes
  shorter.side = 3;
  EXPECT_FALSE(shorter.logits().has_value());
}

TEST(SegMaskTest, SideLimits) {
  std::vector<float> one(1, 1.0f);
  SegMask m = SegMask::from_logits(1, one);
  m.side = 0;
  EXPECT_FALSE(m.logits().has_value());
  m.side = 1025;
  EXPECT_FALSE(m.logits().has_value());

  std::vector<float> big(1024 * 1024);
  // The pattern runs through all stored values from -127 to 127, each an exact eighth, so nothing
  // is lost to rounding. Cell 1000 holds (235 − 127) / 8 = 13.5.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<float>(static_cast<int>(i % 255) - 127) / 8.0f;
  auto decoded = SegMask::from_logits(1024, big).logits();
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), big.size());
  EXPECT_EQ((*decoded)[1000], big[1000]);
}

TEST(SegMaskTest, LenientBase64) {
  std::vector<float> logits = {1.0f, -1.0f, 2.0f, -2.0f};
  SegMask m = SegMask::from_logits(2, logits);
  auto expected = m.logits();
  ASSERT_TRUE(expected.has_value());

  SegMask spaced = m;
  spaced.data.clear();
  // Between them, the three separators use each white-space character the decoder skips.
  for (std::size_t i = 0; i < m.data.size(); ++i) {
    spaced.data += m.data[i];
    spaced.data += (i % 3 == 0) ? "\n" : (i % 3 == 1 ? " \t" : "\r\f");
  }
  EXPECT_EQ(spaced.logits(), expected);

  SegMask unpadded = m;
  while (!unpadded.data.empty() && unpadded.data.back() == '=') unpadded.data.pop_back();
  EXPECT_EQ(unpadded.logits(), expected);

  SegMask after_pad = m;
  // Decoding stops at the first '=', so the characters after it, invalid ones included, are not
  // looked at.
  after_pad.data += "=!!garbage";
  EXPECT_EQ(after_pad.logits(), expected);

  // '-' and '_' belong to the URL form of base64, which is not accepted here.
  for (char bad : {'-', '_', '!'}) {
    SegMask broken = m;
    broken.data.insert(broken.data.begin() + 2, bad);
    EXPECT_FALSE(broken.logits().has_value()) << bad;
  }
  SegMask garbage = m;
  // Valid base64 for three zero bytes, which do not form a complete deflate stream.
  garbage.data = "AAAA";
  EXPECT_FALSE(garbage.logits().has_value());
}

TEST(SegMaskTest, Bounds) {
  SegMask m;
  EXPECT_EQ(m.bounds(), (std::array<double, 4>{0, 0, 1, 1}));
  m.rect = std::array<double, 4>{0.25, 0.25, 0.75, 0.75};
  EXPECT_EQ(m.bounds(), m.rect);
  // In turn: no width, top below bottom, an infinite edge and a NaN edge.
  for (auto r : {std::array<double, 4>{0.5, 0, 0.5, 1}, std::array<double, 4>{0, 0.6, 1, 0.5},
                 std::array<double, 4>{0, 0, std::numeric_limits<double>::infinity(), 1},
                 std::array<double, 4>{std::nan(""), 0, 1, 1}}) {
    m.rect = r;
    EXPECT_FALSE(m.bounds().has_value());
  }
}

TEST(SegMaskTest, Equality) {
  std::vector<float> logits = {1.0f, 2.0f, 3.0f, 4.0f};
  SegMask a = SegMask::from_logits(2, logits);
  SegMask b = SegMask::from_logits(2, logits);
  EXPECT_EQ(a, b);
  SegMask c = SegMask::from_logits_in(2, logits, {0, 0, 1, 1});
  // An absent rect differs from one that spells out the whole image, although bounds() gives the
  // same region for both.
  EXPECT_NE(a, c);
  EXPECT_EQ(c.rect, (std::array<double, 4>{0, 0, 1, 1}));
  SegMask d = c;
  // Comparison follows floating-point rules: -0.0 equals 0, while a mask with a NaN in its rect is
  // not even equal to itself.
  d.rect = std::array<double, 4>{-0.0, 0, 1, 1};
  EXPECT_EQ(c, d);
  d.rect = std::array<double, 4>{std::nan(""), 0, 1, 1};
  EXPECT_NE(d, d);
}

}  // namespace
}  // namespace develop::segmask
