#include "segment/mask/preprocess.hpp"

#include <gtest/gtest.h>

namespace {

using segment::mask::Taps;

TEST(Preprocess, ResamplingWeightsWidenWhenShrinking) {
  struct Case {
    std::size_t in, out;
    std::vector<Taps> taps;
  };
  const std::vector<Case> cases = {
      {2, 4, {{0, {1.0f}}, {0, {0.75f, 0.25f}}, {0, {0.25f, 0.75f}}, {1, {1.0f}}}},
      {4, 2, {{0, {3.0f / 7, 3.0f / 7, 1.0f / 7}}, {1, {1.0f / 7, 3.0f / 7, 3.0f / 7}}}},
      {3, 3, {{0, {1.0f, 0.0f}}, {1, {1.0f, 0.0f}}, {2, {1.0f}}}},
  };
  for (const auto& c : cases) {
    auto got = segment::mask::weights(c.in, c.out);
    ASSERT_EQ(got.size(), c.taps.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, c.taps[i].first) << c.in << "→" << c.out << " output " << i;
      ASSERT_EQ(got[i].weights.size(), c.taps[i].weights.size()) << c.in << "→" << c.out << " output " << i;
      for (std::size_t k = 0; k < got[i].weights.size(); ++k)
        EXPECT_NEAR(got[i].weights[k], c.taps[i].weights[k], 1e-7) << c.in << "→" << c.out << " output " << i;
    }
  }
}

TEST(Preprocess, ConstantPhotosNormaliseToTheirValue) {
  for (std::uint8_t v : {255, 0, 128}) {
    std::vector<std::uint8_t> px(7 * 5 * 3, v);
    auto out = segment::mask::preprocess(px, 7, 5, 4).value();
    ASSERT_EQ(out.size(), 3u * 16);
    for (float f : out) EXPECT_FLOAT_EQ(f, (v / 255.0f - 0.5f) * 2.0f) << int(v);
  }
  EXPECT_NEAR((128 / 255.0f - 0.5f) * 2.0f, 0.00392157f, 1e-7);
}

TEST(Preprocess, PlanarChannelsAndSeparableStretch) {
  // A 2 × 1 photo, red then blue, stretched to 4 × 4: columns blend by the
  // 2 → 4 weights, rows repeat, planes R, G, B.
  std::vector<std::uint8_t> px = {255, 0, 0, 0, 0, 255};
  auto out = segment::mask::preprocess(px, 2, 1, 4).value();
  auto byte = [](float f) { return std::lround((f / 2 + 0.5f) * 255); };
  const long red[4] = {255, 191, 64, 0};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(byte(out[static_cast<std::size_t>(y * 4 + x)]), red[x]);
      EXPECT_EQ(byte(out[static_cast<std::size_t>(16 + y * 4 + x)]), 0);
      EXPECT_EQ(byte(out[static_cast<std::size_t>(32 + y * 4 + x)]), 255 - red[x]);
    }
}

TEST(Preprocess, RefusesBadBuffers) {
  std::vector<std::uint8_t> px(2 * 2 * 3 - 1);
  struct Case {
    std::size_t w, h;
    std::string text;
  };
  for (const auto& c : {Case{2, 2, "image buffer of 11 bytes for 2 \u00d7 2"}, Case{0, 2, "image buffer of 11 bytes for 0 \u00d7 2"},
                        Case{1ull << 40, 1ull << 40, "image too large"}}) {
    auto r = segment::mask::preprocess(px, c.w, c.h, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "SAM 3 model: " + c.text);
  }
}

}  // namespace
