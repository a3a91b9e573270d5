#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "raw/dev_testing.hpp"
#include "raw/develop.hpp"

namespace raw {
namespace {

using testing::mosaic16;

RawImage linear3(std::size_t w, std::size_t h, std::vector<std::uint16_t> samples) {
  RawImage img = mosaic16(w, h, Cfa{}, std::move(samples));
  img.cfa.reset();
  img.samples_per_pixel = 3;
  return img;
}

TEST(Normalize, UniformBlackOnLinearData) {
  RawImage img = linear3(2, 1, {1100, 2100, 3100, 100, 1100, 65535});
  img.black_level = BlackLevel::uniform(100.0f);
  img.white_level = {1100.0f, 2100.0f};  // the third sample uses the first
  const auto n = img.normalized();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->channels, 3u);
  EXPECT_FALSE(n->cfa);
  const float k0 = 1.0f / 1000.0f, k1 = 1.0f / 2000.0f;
  EXPECT_EQ(testing::floats(n->data), (std::vector<float>{1000 * k0, 2000 * k1, 3000 * k0, 0, 1000 * k1, 65435 * k0}));
}

TEST(Normalize, BlackPatternCountsFromTheActiveArea) {
  // 6 x 5 stored, active area from (1, 1): the 2 x 2 pattern starts there.
  std::vector<std::uint16_t> s(30, 1000);
  RawImage img = mosaic16(6, 5, Cfa::bayer_static("RGGB"), s);
  img.active_area = Rect{1, 1, 4, 3};
  img.black_level.pattern = {10, 20, 30, 40};
  img.black_level.repeat_height = img.black_level.repeat_width = 2;
  img.black_level.column_deltas = {1, 2};  // columns 2 and 3 have none
  img.black_level.row_deltas = {0.5f};     // rows 1 and 2 have none
  img.white_level = {1025.0f};             // mean black 25: range 1000
  const auto n = img.normalized();
  ASSERT_TRUE(n);
  ASSERT_EQ(n->width, 4u);
  ASSERT_EQ(n->height, 3u);
  auto expect = [&](std::size_t x, std::size_t y, float black) {
    EXPECT_FLOAT_EQ(n->data[y * 4 + x], (1000.0f - black) * (1.0f / 1000.0f)) << x << "," << y;
  };
  expect(0, 0, (10 + 1) + 0.5f);
  expect(1, 0, (20 + 2) + 0.5f);
  expect(2, 0, 10 + 0.5f);
  expect(3, 1, 40);
  expect(0, 2, 10 + 1);
  // The CFA is shifted to the active origin: RGGB seen from (1, 1) is BGGR.
  EXPECT_EQ(n->cfa, Cfa::bayer_static("BGGR"));
}

void expect_floats(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << i;
}

TEST(Normalize, LevelFallbacks) {
  RawImage img = mosaic16(2, 1, Cfa::bayer_static("RGGB"), {65535, 0});
  img.white_level.clear();
  expect_floats(testing::floats(img.normalized()->data), {1.0f, 0.0f});
  // White at the mean black: only black-subtracted.
  img.white_level = {500.0f};
  img.black_level = BlackLevel::uniform(500.0f);
  EXPECT_EQ(testing::floats(img.normalized()->data), (std::vector<float>{65035.0f, -500.0f}));
  // Below black stays negative.
  img.white_level = {1500.0f};
  expect_floats(testing::floats(img.normalized()->data), {65.035f, -0.5f});
  // An empty pattern is black 0.
  img.black_level.pattern.clear();
  expect_floats(testing::floats(img.normalized()->data), {65535.0f / 1500.0f, 0.0f});
}

TEST(Normalize, NonFiniteFloatSamplesBecomeZero) {
  RawImage img = mosaic16(4, 1, Cfa::bayer_static("RGGB"), {});
  img.data = raw::Samples<float>{0.5f, std::numeric_limits<float>::infinity(), std::nanf(""), -0.25f};
  img.white_level = {1.0f};
  EXPECT_EQ(testing::floats(img.normalized()->data), (std::vector<float>{0.5f, 0.0f, 0.0f, -0.25f}));
}

TEST(Normalize, OpcodeListsOneAndTwo) {
  // 5 x 5 stored, active from (1, 1); the margin (row 0, column 0) holds
  // 4000, the rest 2000, and stored (2, 2) is a bad zero.
  std::vector<std::uint16_t> s(25, 2000);
  for (std::size_t i = 0; i < 5; ++i) s[i] = s[i * 5] = 4000;
  s[2 * 5 + 2] = 0;
  RawImage img = mosaic16(5, 5, Cfa::bayer_static("RGGB"), s);
  img.active_area = Rect{1, 1, 4, 4};
  img.white_level = {4000.0f};
  // List 1 sees the whole stored image in raw units: five of the eight
  // neighbours two pixels away lie in the margin.
  img.opcodes.list1 = {opcodes::FixBadPixelsList{0, {{2, 2}}, {}},
                       opcodes::DeltaPerRow{{0, 0, 5, 5, 0, 1, 1, 1}, {0.0f, 0.0f, 1000.0f / 65535.0f}}};
  const auto n = img.normalized();
  ASSERT_TRUE(n);
  EXPECT_FLOAT_EQ(n->data[0], 0.5f);
  EXPECT_FLOAT_EQ(n->data[1 * 4 + 0], 3000.0f / 4000.0f);  // stored row 2 got +1000
  EXPECT_FLOAT_EQ(n->data[1 * 4 + 1], (3250.0f + 1000.0f) / 4000.0f);
  // List 2 works on normalised values with full scale 1 and the shifted CFA.
  img.opcodes.list1.clear();
  img.opcodes.list2 = {opcodes::MapPolynomial{{0, 0, 1, 1, 0, 1, 1, 1}, {0.125}}};
  EXPECT_FLOAT_EQ(img.normalized()->data[0], 0.125f);
  img.opcodes.list2 = {opcodes::FixBadPixelsConstant{0, 0}};
  // The zero at active (1, 1) is mended from (3, 1), (1, 3) and (3, 3).
  EXPECT_FLOAT_EQ(img.normalized()->data[1 * 4 + 1], 0.5f);
}

// Float raws take opcode list 1 at their own white: a DeltaPerRow of 0.01
// on 0.5 gives 0.51, not 0.5 + 655.35.
TEST(Normalize, OpcodeListOneOnFloatData) {
  const struct {
    std::vector<float> white;
    float want;
  } cases[] = {{{1.0f}, 0.51f}, {{2.0f}, (0.5f + 0.02f) / 2.0f}};
  for (const auto& c : cases) {
    RawImage img = mosaic16(2, 2, Cfa::bayer_static("RGGB"), std::vector<std::uint16_t>(4));
    img.data = raw::Samples<float>(4, 0.5f);
    img.white_level = c.white;
    img.opcodes.list1 = {opcodes::DeltaPerRow{{0, 0, 2, 2, 0, 1, 1, 1}, {0.01f, 0.01f}}};
    const auto n = img.normalized();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_NEAR(n->data[0], c.want, 1e-6f);
  }
}

TEST(Normalize, XTransShiftAndErrors) {
  RawImage img = mosaic16(12, 12, Cfa::xtrans(), std::vector<std::uint16_t>(144, 100));
  img.active_area = Rect{3, 1, 9, 11};
  EXPECT_EQ(img.normalized()->cfa, Cfa::xtrans().shifted(3, 1));
  img.data = raw::Samples<std::uint16_t>(143, 100);
  EXPECT_EQ(img.normalized().error(), RawError::corrupt("data length mismatch"));
  img.data = raw::Samples<std::uint16_t>(144, 100);
  img.active_area = Rect{3, 1, 10, 11};
  EXPECT_EQ(img.normalized().error().message(), "corrupt raw data: active area outside image");
}

}  // namespace
}  // namespace raw
