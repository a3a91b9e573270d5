// The network's blocks against outputs that python3-torch 1.13 computed
// for the same weights and inputs (testdata/make_torch_fixtures.py, a
// developer's tool: torch is not needed to run these tests). The weights
// and inputs are written by this file's own writer (the disabled test
// below), the outputs by the script.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/testing.hpp"
#include "segment/neck/neck.hpp"
#include "segment/nn/nn.hpp"
#include "segment/testing.hpp"
#include "segment/tracker/tracker.hpp"
#include "segment/vit/vit.hpp"
#include "segment/weights/weights.hpp"

namespace {

using segment::tensor::Shape;
using segment::tensor::Tensor;
using segment::weights::Source;

// The fixture's model: a 16-pixel input of 4 × 4 patches, width 16, two
// heads, windows of 2 (layer 0) and one global layer (1); necks and a click
// decoder of width 16 with 4 heads. make_torch_fixtures.py holds the same.
segment::Sizes fixture_sizes() {
  // Values not set here come from tiny_sizes(), among them the two layers, the window of 2 and the
  // global layer 1. A change in either place that alters a weight's shape calls for new fixture
  // files.
  segment::Sizes s = segment::testing::tiny_sizes();
  s.image_side = 16;
  s.patch = 4;
  s.width = 16;
  s.heads = 2;
  s.mlp_hidden = 24;
  s.neck_width = 16;
  s.decoder_heads = 4;
  s.decoder_mlp = 24;
  return s;
}

// Weights are stored under this prefix by the writer and looked up under it by the tests, so both
// must use the same one.
constexpr const char* kBackbone = "detector_model.vision_encoder.backbone";
// Queries and keys differ in number, 9 against 11, so swapping the two axes can't go unnoticed by
// the shape checks.
constexpr std::size_t kSdpaHeads = 16, kSdpaNq = 9, kSdpaNk = 11, kSdpaD = 4;
constexpr std::size_t kAttnWidth = 32;

// The click sets of the end-to-end cases, and whether they ask for one of
// several masks.
struct ClickCase {
  // Part of the names of the expected tensors: "one" is looked up as "decoder.one.logits",
  // "decoder.one.iou" and "decoder.one.object".
  const char* name;
  std::vector<segment::tracker::Click> clicks;
  bool multimask;
};
const std::vector<ClickCase>& click_cases() {
  static const std::vector<ClickCase> cases = {
      {"one", {{0.3f, 0.6f, 1}}, true},
      {"three", {{0.3f, 0.6f, 1}, {0.8f, 0.2f, 0}, {0.5f, 0.5f, 1}}, false},
  };
  return cases;
}

// Lies in the source tree, so the disabled writer below replaces the fixture file there.
std::filesystem::path testdata() { return base::testing::source_dir() / "libs/segment/testdata"; }

// The same seed and shape give the same values, uniform between -scale and scale. Each input below
// has its own seed, so no two share a sequence.
Tensor input(std::uint64_t seed, Shape shape, float scale = 1.0f) {
  std::size_t n = segment::tensor::element_count(shape).value();
  return Tensor(shape, segment::testing::random_values(seed, n, scale));
}

// Writes testdata/torch_inputs.safetensors: the random weights of every
// block under test and their inputs ("input.…"). Run it by hand with
// --gtest_also_run_disabled_tests before make_torch_fixtures.py.
TEST(TorchFixtures, DISABLED_WriteInputs) {
  auto sizes = fixture_sizes();
  // The provider makes a weight when a block asks for it, so the loads below are run for what they
  // leave in p->made; the loaded blocks themselves are dropped. Its seeds go through std::hash,
  // which may differ between standard libraries, so the stored file, not the seed, fixes the
  // values the tests use.
  auto p = std::make_shared<segment::testing::RandomProvider>(78);
  Source src(p);
  ASSERT_TRUE(segment::vit::Vit::load(src.pp(kBackbone), sizes));
  ASSERT_TRUE(segment::neck::Neck::load(src.pp("tracker_neck"), sizes));
  ASSERT_TRUE(segment::tracker::Tracker::load(src.pp("tracker_model"), sizes));
  ASSERT_TRUE(segment::nn::Attention::named(src.pp("attention"), kAttnWidth, kAttnWidth, kSdpaHeads, "o_proj"));
  // Inputs join the weights in the same map and end up in one file; the "input." prefix keeps the
  // names apart.
  auto& t = p->made;
  t["input.sdpa.q"] = input(1, {1, kSdpaHeads, kSdpaNq, kSdpaD});
  t["input.sdpa.k"] = input(2, {1, kSdpaHeads, kSdpaNk, kSdpaD});
  t["input.sdpa.v"] = input(3, {1, kSdpaHeads, kSdpaNk, kSdpaD});
  t["input.sdpa.bias_heads"] = input(4, {1, kSdpaHeads, kSdpaNq, kSdpaNk});
  // One bias per key, broadcast over all heads and queries, where bias_heads has a value for each
  // head, query and key.
  t["input.sdpa.bias_shared"] = input(5, {1, 1, 1, kSdpaNk});
  t["input.attention.q"] = input(6, {1, 5, kAttnWidth});
  t["input.attention.kv"] = input(7, {1, 7, kAttnWidth});
  // Nine positions of 16 values, to match the tables RotaryPositions builds for a grid of side 3.
  t["input.rope.x"] = input(8, {1, 2, 9, 16});
  // 4 × 6 tokens, not square, so that mixing up rows and columns of windows would show.
  t["input.window.x"] = input(9, {1, 4, 6, sizes.width});
  t["input.pixels"] = input(10, {1, 3, sizes.image_side, sizes.image_side});
  segment::testing::write_file(testdata() / "torch_inputs.safetensors", segment::testing::safetensors_bytes(t));
}

// The two files side by side: in() reads the inputs and out() what torch made of them. Neither
// states a shape; expect_torch compares shapes afterwards.
struct Fixtures {
  std::shared_ptr<segment::weights::Backend> inputs, outputs;
  Tensor in(const std::string& name) const { return Source(inputs).get_unchecked(name).value(); }
  Tensor out(const std::string& name) const { return Source(outputs).get_unchecked(name).value(); }
};

Fixtures open_fixtures() {
  auto open = [](const char* name) {
    auto w = segment::weights::Weights::open(testdata() / name);
    // Throws because gtest's ASSERT macros need a function returning void; gtest reports the
    // exception as a failure of the calling test.
    if (!w) throw std::runtime_error(w.error().display());
    return std::make_shared<segment::weights::Backend>(*w);
  };
  return {open("torch_inputs.safetensors"), open("torch_outputs.safetensors")};
}

// Within `rel` of torch, relative to the largest magnitude of its output.
void expect_torch(const Tensor& got, const Tensor& want, const std::string& what, double rel = 1e-4) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  // The start value of peak avoids dividing zero by zero when torch's output is all zeros; a
  // visible difference then still fails. With a peak of 2 and the default rel, every element may
  // be off by 0.0002, even those near zero.
  double worst = 0, peak = 1e-30;
  for (std::size_t i = 0; i < got.numel(); ++i) {
    worst = std::max(worst, std::fabs(double(got.at(i)) - want.at(i)));
    peak = std::max(peak, std::fabs(double(want.at(i))));
  }
  EXPECT_LE(worst / peak, rel) << what << ": off by " << worst << " of " << peak;
}

TEST(TorchFixtures, AttentionInOneStepOrEight) {
  auto f = open_fixtures();
  Tensor q = f.in("input.sdpa.q"), k = f.in("input.sdpa.k"), v = f.in("input.sdpa.v");
  Tensor heads = f.in("input.sdpa.bias_heads"), shared = f.in("input.sdpa.bias_shared");
  // A bound of two heads' scores makes eight steps of two heads.
  const std::uint64_t eight = 2 * kSdpaNq * kSdpaNk;
  ASSERT_EQ(segment::nn::group_count(1, kSdpaNq, kSdpaNk, kSdpaHeads), kSdpaHeads);
  ASSERT_EQ(segment::nn::group_count(1, kSdpaNq, kSdpaNk, kSdpaHeads, eight), 2u);
  struct Case {
    const char* name;
    const Tensor* bias;
  };
  for (auto c : {Case{"plain", nullptr}, Case{"bias_heads", &heads}, Case{"bias_shared", &shared}}) {
    Tensor want = f.out(std::string("sdpa.") + c.name);
    // The scale 0.5 is 1 / √4, for the 4 values per head in kSdpaD.
    Tensor one = segment::nn::sdpa(q, k, v, c.bias, 0.5);
    Tensor steps = segment::nn::sdpa(q, k, v, c.bias, 0.5, eight);
    expect_torch(one, want, std::string(c.name) + ", one step");
    expect_torch(steps, want, std::string(c.name) + ", eight steps");
    // Exact equality, not a tolerance: splitting the heads into steps must not change a single
    // float.
    EXPECT_EQ(one.to_vec(), steps.to_vec()) << c.name;
  }
  // The widths, head count and output name must equal those in DISABLED_WriteInputs, which decided
  // the shapes and names of the stored weights.
  auto att = segment::nn::Attention::named(Source(f.inputs, "attention"), kAttnWidth, kAttnWidth, kSdpaHeads, "o_proj");
  ASSERT_TRUE(att) << att.error().display();
  Tensor kv = f.in("input.attention.kv");
  expect_torch(att->forward(f.in("input.attention.q"), kv, kv, nullptr), f.out("attention"), "attention block");
}

TEST(TorchFixtures, RotaryPositions) {
  auto f = open_fixtures();
  auto tables = segment::vit::rope_tables(3, 0.5, 16);
  // The tables are held to a tighter bound than the rotation, and come first so that a wrong table
  // shows up before the result that depends on it.
  expect_torch(tables.cos, f.out("rope.cos"), "cos table", 1e-6);
  expect_torch(tables.sin, f.out("rope.sin"), "sin table", 1e-6);
  auto rotated = segment::vit::apply_rope(f.in("input.rope.x"), tables.cos, tables.sin);
  ASSERT_TRUE(rotated);
  expect_torch(*rotated, f.out("rope.x"), "rotated");
}

TEST(TorchFixtures, WindowedLayerHasNoSeams) {
  auto f = open_fixtures();
  auto vit = segment::vit::Vit::load(Source(f.inputs, kBackbone), fixture_sizes());
  ASSERT_TRUE(vit) << vit.error().display();
  // Makes sure layer 0 really is windowed, or the comparison below would not exercise the cutting
  // and joining.
  ASSERT_EQ(vit->layers[0].window, 2u);
  // 2 × 3 windows of 2 × 2 tokens, cut and joined again; the global layer
  // over the first 4 × 4 tokens.
  Tensor wide = f.in("input.window.x"), part = wide.narrow(2, 0, 4);
  // Rebuilds the narrowed part as a tensor of its own. The global layer gets 4 × 4 tokens because
  // that is the fixture's patch grid, 16 / 4 on each side.
  Tensor square(part.shape(), part.to_vec());
  expect_torch(vit->layers[0].forward(wide, vit->window_rope), f.out("window"), "windowed layer");
  expect_torch(vit->layers[1].forward(square, vit->global_rope), f.out("global"),
               "global layer");
}

TEST(TorchFixtures, TinyModelEndToEndAndRepeatable) {
  auto f = open_fixtures();
  auto sizes = fixture_sizes();
  auto vit = segment::vit::Vit::load(Source(f.inputs, kBackbone), sizes);
  ASSERT_TRUE(vit) << vit.error().display();
  auto neck = segment::neck::Neck::load(Source(f.inputs, "tracker_neck"), sizes);
  ASSERT_TRUE(neck) << neck.error().display();
  auto tracker = segment::tracker::Tracker::load(Source(f.inputs, "tracker_model"), sizes);
  ASSERT_TRUE(tracker) << tracker.error().display();

  Tensor pixels = f.in("input.pixels");
  auto encoding = vit->forward(pixels);
  ASSERT_TRUE(encoding) << encoding.error().display();
  // Each stage is fed this code's own result of the stage before, not torch's, so small
  // differences add up along the way. When several checks fail, the first one is the place to
  // start looking.
  expect_torch(*encoding, f.out("backbone"), "backbone");
  auto levels = neck->forward(*encoding, 3);
  ASSERT_EQ(levels.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j)
    expect_torch(levels[j], f.out("neck." + std::to_string(j)), "neck level " + std::to_string(j));
  auto features = tracker->features(levels);
  ASSERT_TRUE(features);
  expect_torch(features->s0, f.out("features.s0"), "skip s0");
  expect_torch(features->s1, f.out("features.s1"), "skip s1");
  for (const auto& c : click_cases()) {
    auto p = tracker->predict(*features, c.clicks, c.multimask);
    ASSERT_TRUE(p) << p.error().display();
    const std::string at = std::string("decoder.") + c.name;
    Tensor want = f.out(at + ".logits");
    // The logits come as a plain list of floats and borrow the expected shape for the comparison;
    // the two single scores are wrapped as tensors of one element.
    expect_torch(Tensor(want.shape(), p->logits), want, at + " logits");
    expect_torch(Tensor({1}, {p->iou}), f.out(at + ".iou"), at + " iou");
    expect_torch(Tensor({1}, {p->object_score}), f.out(at + ".object"), at + " object score");
  }

  // The same input twice gives the same floats, every step of the way.
  auto again = vit->forward(pixels).value();
  EXPECT_EQ(again.to_vec(), encoding->to_vec());
  auto levels2 = neck->forward(again, 3);
  for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(levels2[j].to_vec(), levels[j].to_vec()) << j;
  auto features2 = tracker->features(levels2).value();
  for (const auto& c : click_cases()) {
    // One prediction reuses the features already used above, the other takes freshly computed
    // ones. Equal results show both that the stages repeat exactly and that earlier predictions
    // left no trace in the features.
    auto a = tracker->predict(*features, c.clicks, c.multimask).value();
    auto b = tracker->predict(features2, c.clicks, c.multimask).value();
    EXPECT_EQ(a.logits, b.logits) << c.name;
    EXPECT_EQ(a.iou, b.iou) << c.name;
    EXPECT_EQ(a.object_score, b.object_score) << c.name;
  }
}

}  // namespace
