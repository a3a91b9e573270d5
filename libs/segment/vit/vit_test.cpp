/*
 * Runs the vision backbone and the neck behind it on a tiny model with random weights, and checks
 * the rotary tables separately at grid sizes 24 and 72. The random provider keeps the tensors it
 * hands out in its `made` map. The file tests therefore load the parts from it first, write that
 * map to a safetensors file and load again through Weights, Backend and Source. Shapes, exact
 * repeatability, window isolation and the texts of load errors are compared on the results.
 */
#include "segment/vit/vit.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "segment/neck/neck.hpp"
#include "segment/testing.hpp"

namespace {

using segment::tensor::Tensor;

// A shape whose element count cannot be formed makes value() throw, so the test fails here and no
// tensor of a wrong size is built.
Tensor random_input(segment::tensor::Shape shape, std::uint64_t seed) {
  std::size_t n = segment::tensor::element_count(shape).value();
  return Tensor(shape, segment::testing::random_values(seed, n, 1.0f));
}

TEST(Rope, TablesAndRotation) {
  // The tables hold one row per grid cell: 24 · 24 = 576 and 72 · 72 = 5184.
  auto window = segment::vit::rope_tables(24, 1.0, 64);
  auto global = segment::vit::rope_tables(72, 1.0 / 3.0, 64);
  ASSERT_EQ(window.cos.shape(), (segment::tensor::Shape{576, 64}));
  ASSERT_EQ(global.cos.shape(), (segment::tensor::Shape{5184, 64}));
  // Row 0 is the cell at position zero, where every angle is 0, hence cosine 1 and sine 0. With
  // scale 1/3 the global cell 3 sits at position 3 · 1/3 = 1, the same place as window cell 1, so
  // the two rows must agree exactly.
  for (std::size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(window.cos.at(i), 1.0f);
    EXPECT_EQ(window.sin.at(i), 0.0f);
    EXPECT_EQ(global.cos.at(3 * 64 + i), window.cos.at(64 + i));
    EXPECT_EQ(global.sin.at(3 * 64 + i), window.sin.at(64 + i));
  }
  // 0.6 and 0.8 are the cosine and sine of one angle (0.36 + 0.64 = 1). The pair (1, 2) turns into
  // (0.6 - 1.6, 1.2 + 0.8) = (-1, 2), which keeps its length.
  Tensor c({1, 2}, {0.6f, 0.6f}), s({1, 2}, {0.8f, 0.8f});
  auto r = segment::vit::apply_rope(Tensor({1, 2}, {1.0f, 2.0f}), c, s).value().to_vec();
  EXPECT_FLOAT_EQ(r[0], 1.0f * 0.6f - 2.0f * 0.8f);
  EXPECT_FLOAT_EQ(r[1], 2.0f * 0.6f + 1.0f * 0.8f);
  // A scalar has no last dimension to split into pairs, so the call has to return an error value.
  auto scalar = segment::vit::apply_rope(Tensor({}, {1.0f}), c, s);
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().display(), "SAM 3 model: rope on a scalar");
}

// Provider and sizes belong together: the loaders ask for shapes derived from `sizes`, and the
// provider's `made` map fills up as they do. A test that writes `made` to a file must load the
// parts first.
struct TinyModel {
  std::shared_ptr<segment::testing::RandomProvider> provider = std::make_shared<segment::testing::RandomProvider>(5);
  segment::Sizes sizes = segment::testing::tiny_sizes();
};

TEST(Backbone, WindowsAttendOnlyWithinThemselves) {
  TinyModel m;
  auto vit = segment::vit::Vit::load(segment::weights::Source(m.provider), m.sizes).value();
  const auto& layer = vit.layers[0];
  // The rest of the test depends on layer 0 being windowed with side 2; a global layer would mix
  // all 16 cells and the comparisons below would not hold.
  ASSERT_EQ(layer.window, 2u);
  EXPECT_EQ(vit.layers[1].window, 0u);
  Tensor x = random_input({1, 4, 4, 32}, 3);
  Tensor y = layer.forward(x, vit.window_rope);
  // Each 2 × 2 window on its own gives the same values as the whole map.
  for (std::size_t wy = 0; wy < 2; ++wy)
    for (std::size_t wx = 0; wx < 2; ++wx) {
      Tensor win = x.narrow(1, wy * 2, 2).narrow(2, wx * 2, 2);
      // A 2 × 2 input is exactly one window, so the layer sees the same four tokens as it does
      // inside the 4 × 4 map. The tolerance allows for rounding and grows with the value: 4e-5 for
      // a value of 3.
      Tensor alone = layer.forward(win, vit.window_rope);
      Tensor part = y.narrow(1, wy * 2, 2).narrow(2, wx * 2, 2);
      auto a = alone.to_vec(), b = part.to_vec();
      for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-5 * (1 + std::fabs(a[i])));
    }
  // A change inside one window leaves the other windows unchanged.
  auto values = x.to_vec();
  // Element 0 is row 0, column 0, channel 0, which lies in the top left window. The lower two
  // windows (rows 2 and 3) are then compared exactly, as both runs use inputs of the same shape.
  values[0] += 1.0f;
  Tensor y2 = layer.forward(Tensor(x.shape(), values), vit.window_rope);
  EXPECT_NE(y2.narrow(1, 0, 2).narrow(2, 0, 2).to_vec(), y.narrow(1, 0, 2).narrow(2, 0, 2).to_vec());
  EXPECT_EQ(y2.narrow(1, 2, 2).to_vec(), y.narrow(1, 2, 2).to_vec());
}

TEST(Backbone, TinyModelFromItsFileEncodesAndRepeatsExactly) {
  TinyModel m;
  auto built = segment::vit::Vit::load(segment::weights::Source(m.provider, "b"), m.sizes);
  ASSERT_TRUE(built) << built.error().display();
  auto neck_built = segment::neck::Neck::load(segment::weights::Source(m.provider, "n"), m.sizes);
  ASSERT_TRUE(neck_built) << neck_built.error().display();
  base::testing::TempDir dir("segment-vit");
  auto path = dir.path() / "model.safetensors";
  // `made` is complete only after both loads above; written earlier, the file would lack tensors
  // that the second load asks for.
  segment::testing::write_file(path, segment::testing::safetensors_bytes(m.provider->made));
  auto weights = segment::weights::Weights::open(path).value();
  auto backend = std::make_shared<segment::weights::Backend>(weights);
  auto vit = segment::vit::Vit::load(segment::weights::Source(backend, "b"), m.sizes).value();
  // 56 pixels a side give a 4 × 4 grid, so a patch covers 14 pixels; the 42 pixel input below
  // would give 3 × 3 and is refused.
  Tensor px = random_input({1, 3, 56, 56}, 8);
  auto a = vit.forward(px).value(), b = vit.forward(px).value();
  EXPECT_EQ(a.shape(), (segment::tensor::Shape{1, 32, 4, 4}));
  EXPECT_EQ(a.to_vec(), b.to_vec());
  EXPECT_EQ(a.to_vec(), built->forward(px).value().to_vec());
  auto wrong = vit.forward(random_input({1, 3, 42, 42}, 9));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, segment::Error::Kind::Tensor);

  auto neck = segment::neck::Neck::load(segment::weights::Source(backend, "n"), m.sizes).value();
  struct Case {
    std::size_t count;
    std::vector<std::size_t> sides;
  };
  // The neck is given a 4 × 4 encoding and its levels have 4, 2, 1 and 1/2 times that side. The
  // count takes levels from the largest down, and a count of 0 gives an empty list.
  for (const auto& c : {Case{3, {16, 8, 4}}, Case{4, {16, 8, 4, 2}}, Case{0, {}}}) {
    auto maps = neck.forward(a, c.count);
    ASSERT_EQ(maps.size(), c.sides.size());
    for (std::size_t j = 0; j < maps.size(); ++j)
      EXPECT_EQ(maps[j].shape(), (segment::tensor::Shape{1, 16, c.sides[j], c.sides[j]}));
  }
  auto again = neck.forward(a, 3);
  EXPECT_EQ(again[0].to_vec(), neck.forward(a, 3)[0].to_vec());
}

TEST(Backbone, RefusesMisshapedWeights) {
  TinyModel m;
  ASSERT_TRUE(segment::neck::Neck::load(segment::weights::Source(m.provider, "tracker_neck"), m.sizes));
  ASSERT_TRUE(segment::vit::Vit::load(segment::weights::Source(m.provider, "b"), m.sizes));
  // A copy is damaged, after the two loads have filled the map: one neck weight has its channel
  // sizes swapped, the position table has 5 entries where 4 are expected, and a weight of a later
  // neck level is gone.
  auto tensors = m.provider->made;
  tensors["tracker_neck.fpn_layers.0.scale_layers.2.weight"] = Tensor::zeros({8, 16, 2, 2});
  tensors["b.embeddings.position_embeddings"] = Tensor::zeros({1, 5, 32});
  tensors.erase("tracker_neck.fpn_layers.3.proj2.weight");
  base::testing::TempDir dir("segment-vit");
  auto path = dir.path() / "model.safetensors";
  segment::testing::write_file(path, segment::testing::safetensors_bytes(tensors));
  auto backend = std::make_shared<segment::weights::Backend>(segment::weights::Weights::open(path).value());
  auto neck = segment::neck::Neck::load(segment::weights::Source(backend, "tracker_neck"), m.sizes);
  ASSERT_FALSE(neck);
  EXPECT_EQ(neck.error().text,
            "shape mismatch for tracker_neck.fpn_layers.0.scale_layers.2.weight: expected [16, 8, 2, 2], got [8, 16, 2, 2]");
  auto vit = segment::vit::Vit::load(segment::weights::Source(backend, "b"), m.sizes);
  ASSERT_FALSE(vit);
  EXPECT_EQ(vit.error().text, "shape mismatch for b.embeddings.position_embeddings: expected [1, 4, 32], got [1, 5, 32]");
  // With the shape mended, loading gets as far as the erased tensor, so the missing name is now
  // the error reported. The file must be opened again because Weights indexes the header once, at
  // open.
  tensors["tracker_neck.fpn_layers.0.scale_layers.2.weight"] = Tensor::zeros({16, 8, 2, 2});
  segment::testing::write_file(path, segment::testing::safetensors_bytes(tensors));
  backend = std::make_shared<segment::weights::Backend>(segment::weights::Weights::open(path).value());
  neck = segment::neck::Neck::load(segment::weights::Source(backend, "tracker_neck"), m.sizes);
  ASSERT_FALSE(neck);
  EXPECT_EQ(neck.error().display(), "SAM 3 model: missing tensor `tracker_neck.fpn_layers.3.proj2.weight`");
}

}  // namespace
