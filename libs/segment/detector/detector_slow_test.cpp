// The detector at the published model's widths (one layer of each kind, so
// that it fits a test's memory): the 72 × 72 grid, 200 queries and 288 × 288
// mask planes, with the attention over 5,184 image tokens in head groups.
#include <gtest/gtest.h>

#include <cmath>

#include "segment/detector/detector.hpp"
#include "segment/testing.hpp"

namespace {

TEST(DetectorProductionWidths, PredictsTwoHundredMasksOfTheFinestLevel) {
  segment::Sizes sizes;
  sizes.detector_encoder_layers = 1;
  sizes.detector_decoder_layers = 1;
  sizes.text_layers = 1;
  auto p = std::make_shared<segment::testing::RandomProvider>(21);
  auto d = segment::detector::Detector::load(segment::weights::Source(p, "detector_model"), sizes);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(p->made.at("detector_model.text_encoder.text_model.embeddings.token_embedding.weight").shape(),
            (segment::tensor::Shape{49408, 1024}));
  segment::tensor::Tensor backbone({1, 1024, 72, 72}, segment::testing::random_values(4, 1024 * 72 * 72, 1.0f));
  auto f = d->features(backbone);
  ASSERT_TRUE(f) << f.error().display();
  EXPECT_EQ(f->side, 72u);
  EXPECT_EQ(f->tokens.shape(), (segment::tensor::Shape{1, 5184, 256}));
  EXPECT_EQ(f->levels[0].shape(), (segment::tensor::Shape{1, 256, 288, 288}));
  std::vector<std::uint32_t> ids(32, 49407);
  ids[0] = 49406;
  ids[1] = 1929;
  std::vector<bool> mask(32, false);
  mask[0] = mask[1] = mask[2] = true;
  auto out = d->predict(*f, ids, mask);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(out->scores.size(), 200u);
  EXPECT_EQ(out->masks.shape(), (segment::tensor::Shape{200, 288, 288}));
  for (float v : out->masks.values()) ASSERT_TRUE(std::isfinite(v));
  auto merged = segment::detector::merge(*out, -1.0f);
  ASSERT_TRUE(merged && *merged);
  EXPECT_EQ((*merged)->logits.size(), 82944u);
}

}  // namespace
