/*
 * Writes small ONNX graphs as bytes, saves them to a temporary directory and runs them through
 * Embedder's load, embed and self_test. One graph passes the picture straight through, so the face
 * vector shows how the pixels were prepared. The other multiplies channel means by chosen weights,
 * so a test can set the output's size, shape and values. The manifest passed to load has to agree
 * with the graph, and the failing cases break that agreement one point at a time.
 */
#include "faces/runtime/embedder.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/testing.hpp"
#include "faces/known.hpp"
#include "faces/testing/onnx_writer.hpp"

namespace embedder_test {
namespace {

using namespace faces::testing;
using faces::runtime::Embedder;

// With three channels this gives 3 * 16 * 16 = 768 values, the dimension used wherever the
// flattened picture is the face.
constexpr std::int64_t kSide = 16;

// Sets only the identity, input size and output dimension; colour, mean and std keep their
// defaults unless a test overrides them.
faces::manifest::ModelManifest manifest_for(std::uint32_t dim, std::uint32_t w = kSide, std::uint32_t h = kSide) {
  faces::manifest::ModelManifest m;
  m.id = "t";
  m.name = "T";
  m.version = "1";
  m.input.width = w;
  m.input.height = h;
  m.output.v = faces::manifest::Embedding{dim};
  return m;
}

// The picture itself as the face vector: [1, 3, 16, 16] flattened to 768.
std::string flatten_net(std::vector<D> input = {1, 3, kSide, kSide}) {
  Proto g;
  // The message numbers are ONNX's GraphProto fields: 1 node, 5 initializer, 11 input, 12 output.
  g.msg(1, node("Flatten", {"x"}, {"y"}));
  g.msg(11, value_info("x", 1, input));
  // No sizes are listed for the output, so a dimension mismatch has to be found from the graph
  // itself.
  g.msg(12, value_info("y", 1, {}));
  return model(g);
}

// The channel means times B plus C: [1, 3] · [3, D] + [D], then reshaped.
std::string gemm_net(std::int64_t D, std::vector<float> B, std::vector<float> C, std::vector<std::int64_t> shape = {}) {
  Proto g;
  g.msg(1, node("GlobalAveragePool", {"x"}, {"a"}));
  g.msg(1, node("Flatten", {"a"}, {"f"}));
  // The graph output is always y: Gemm writes it directly, or writes g when a Reshape follows to
  // produce y.
  g.msg(1, node("Gemm", {"f", "B", "C"}, {shape.empty() ? "y" : "g"}));
  // B needs 3 * D values and C needs D, so callers size both from the same D.
  g.msg(5, weight_f32("B", {3, D}, B)).msg(5, weight_f32("C", {D}, C));
  if (!shape.empty()) {
    g.msg(1, node("Reshape", {"g", "s"}, {"y"}));
    // Reshape takes its target as an int64 tensor with one entry per dimension: {1, 1, 512} is
    // stored with shape {3}.
    g.msg(5, weight_i64("s", {static_cast<std::int64_t>(shape.size())}, shape));
  }
  g.msg(11, value_info("x", 1, {1, 3, kSide, kSide}));
  g.msg(12, value_info("y", 1, {}));
  return model(g);
}

// Repeatable weights that vary by position: ramp(3) is about 0, 0.84, 0.91.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i));
  return v;
}

// Each name must be used once per instance, since the same name gives the same path.
struct Files {
  base::testing::TempDir dir{"faces-embedder"};
  std::filesystem::path put(const std::string& name, std::string_view bytes) {
    const auto p = dir / name;
    base::testing::write_file(p, bytes);
    return p;
  }
};

// Each row pairs a model with a manifest and gives the start of the expected error.
TEST(FaceEmbedder, LoadChecksTheModelAgainstItsManifest) {
  Files f;
  struct Case {
    const char* what;
    std::string bytes;
    faces::manifest::ModelManifest manifest;
    std::string error;  // empty: loads
  };
  const auto detector = faces::known::yunet();
  // Valid except for the empty name, so the error can only come from checking the manifest's own
  // fields.
  auto bad = manifest_for(768);
  bad.name = "";
  // The same 512 numbers load as [1, 512] and [1, 1, 512] but not as [512]: the output's shape
  // counts, not just its element count.
  const Case cases[] = {
      {"named batch", flatten_net({"N", 3, kSide, kSide}), manifest_for(768), ""},
      {"[1, 512]", gemm_net(512, ramp(3 * 512), ramp(512)), manifest_for(512), ""},
      {"[1, 1, 512]", gemm_net(512, ramp(3 * 512), ramp(512), {1, 1, 512}), manifest_for(512), ""},
      {"[512]", gemm_net(512, ramp(3 * 512), ramp(512), {512}), manifest_for(512),
       "the model could not be loaded: the graph output differs from the manifest's embedding dimension"},
      {"[1, 512] as 128", gemm_net(512, ramp(3 * 512), ramp(512)), manifest_for(128),
       "the model could not be loaded: the graph output differs from the manifest's embedding dimension"},
      {"narrower input", flatten_net({1, 3, kSide, 12}), manifest_for(768),
       "the model could not be loaded: the graph input differs from the manifest's [1,3,H,W]"},
      {"three dimensions", flatten_net({1, 3, kSide}), manifest_for(768),
       "the model could not be loaded: the graph input differs from the manifest's [1,3,H,W]"},
      {"empty file", "", manifest_for(768), "the model could not be loaded: the model file is empty or exceeds 512 MiB"},
      {"not a model", "junk", manifest_for(768), "the model could not be loaded: not an ONNX model: "},
      {"detector manifest", flatten_net(), detector, "the model could not be loaded: this is not a recognition model"},
      {"invalid manifest", flatten_net(), bad,
       "the model could not be loaded: `name` is not valid: must be 1 to 120 characters"},
  };
  int i = 0;
  for (const Case& c : cases) {
    const auto path = f.put("m" + std::to_string(i++) + ".onnx", c.bytes);
    const auto e = Embedder::load(path, c.manifest);
    if (c.error.empty()) {
      // The streamed message is evaluated only on failure, so error() is not called on a loaded
      // model.
      ASSERT_TRUE(e) << c.what << ": " << e.error().display();
      EXPECT_EQ(e->dim(), std::get<faces::manifest::Embedding>(c.manifest.output.v).dim);
      EXPECT_GE(e->load_ms(), 0.0);
      EXPECT_EQ(e->manifest(), c.manifest);
    } else {
      ASSERT_FALSE(e) << c.what;
      EXPECT_EQ(e.error().kind, faces::runtime::RuntimeError::Kind::Load);
      // Compared as a prefix because the "not an ONNX model: " row leaves the parser's detail
      // open.
      EXPECT_TRUE(e.error().display().starts_with(c.error)) << c.what << ": " << e.error().display();
    }
  }
  // The detector's manifest is refused before the file is looked at.
  const auto missing = Embedder::load(f.dir / "absent.onnx", detector);
  EXPECT_EQ(missing.error().display(), "the model could not be loaded: this is not a recognition model");
  // With a recognition manifest the same path gets as far as opening the file, which shows the
  // order of the two checks.
  const auto absent = Embedder::load(f.dir / "absent.onnx", manifest_for(768));
  EXPECT_EQ(absent.error().display(), "the model could not be loaded: No such file or directory");
}

TEST(FaceEmbedder, EmbedPreparesThePictureAndNormalises) {
  Files f;
  auto m = manifest_for(768);
  m.input.colour = faces::manifest::Colour::bgr;
  // mean and std go by plane after the colour reordering: under bgr the third std, 4, divides red.
  // Applied in RGB order it would divide blue, giving 50 instead of 200.
  m.input.mean = {0, 10, 0};
  m.input.std = {1, 2, 4};
  const auto e = Embedder::load(f.put("flat.onnx", flatten_net()), m);
  ASSERT_TRUE(e) << e.error().display();
  std::vector<std::uint8_t> pic(3 * kSide * kSide);
  for (std::size_t k = 0; k < pic.size() / 3; ++k) {
    pic[3 * k] = 8;        // red
    pic[3 * k + 1] = 14;   // green
    pic[3 * k + 2] = 200;  // blue
  }
  const auto v = e->embed(pic);
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_EQ(v->size(), 768u);
  // Planes before normalising: blue 200, (14 − 10) / 2 = 2, red 8 / 4 = 2.
  const double length = std::sqrt(256.0 * (200.0 * 200 + 4 + 4));
  // Planes follow one another, 256 values each: index 0 is the first blue, 256 the first green,
  // 767 the last red. The length is about 3200.3, so blue becomes about 0.0625.
  EXPECT_FLOAT_EQ((*v)[0], static_cast<float>(200 / length));
  EXPECT_FLOAT_EQ((*v)[256], static_cast<float>(2 / length));
  EXPECT_FLOAT_EQ((*v)[767], static_cast<float>(2 / length));
  double sum = 0;
  for (const float x : *v) sum += double(x) * x;
  EXPECT_NEAR(std::sqrt(sum), 1.0, 1e-6);
  // One byte short, 767 instead of 768, is refused as an Input error rather than a Run error.
  pic.pop_back();
  const auto short_pic = e->embed(pic);
  ASSERT_FALSE(short_pic);
  EXPECT_EQ(short_pic.error().display(), "the face picture is not the size the model wants");
  EXPECT_EQ(short_pic.error().kind, faces::runtime::RuntimeError::Kind::Input);
  // An all-zero picture at mean 0 gives an all-zero face.
  auto zero = manifest_for(768);
  zero.input.mean = {0, 0, 0};
  zero.input.std = {1, 1, 1};
  const auto z = Embedder::load(f.put("zero.onnx", flatten_net()), zero);
  ASSERT_TRUE(z);
  const auto none = z->embed(std::vector<std::uint8_t>(3 * kSide * kSide, 0));
  // A zero vector cannot be scaled to unit length, so embed returns an error instead of a face.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "the model failed while running: the model gave an all-zero face");
}

TEST(FaceEmbedder, SelfTest) {
  // Pins the first noise byte, so a change to the generator's start shows here.
  EXPECT_EQ(faces::runtime::noise_picture(3 * 112 * 112)[0], 182);
  Files f;
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t dim;
    // Compared whole, so the wording, order and number of the checks all matter.
    std::vector<std::pair<std::string, bool>> checks;
  };
  // Multiplying by 1e30 twice overflows: the model loads but cannot run.
  Proto overflow;
  overflow.msg(1, node("Mul", {"x", "k"}, {"a"}));
  overflow.msg(1, node("Mul", {"a", "k"}, {"b"}));
  overflow.msg(1, node("Flatten", {"b"}, {"y"}));
  // Float ends near 3.4e38: an input of 1 becomes 1e30, still finite, then 1e60, which is
  // infinite.
  overflow.msg(5, weight_f32("k", {1}, {1e30f}));
  overflow.msg(11, value_info("x", 1, {1, 3, kSide, kSide}));
  overflow.msg(12, value_info("y", 1, {}));
  // Zero B weights make the output equal C for every picture, so only the last check fails. With C
  // zero too, embed fails and a single "runs:" entry replaces the three checks.
  const Case cases[] = {
      {"the picture itself", flatten_net(), 768,
       {{"gives 768 finite numbers per face", true},
        {"gives the same face for the same picture", true},
        {"gives different faces for different pictures", true}}},
      {"a constant vector", gemm_net(8, std::vector<float>(24, 0.0f), ramp(8)), 8,
       {{"gives 8 finite numbers per face", true},
        {"gives the same face for the same picture", true},
        {"gives different faces for different pictures", false}}},
      {"all zeros", gemm_net(8, std::vector<float>(24, 0.0f), std::vector<float>(8, 0.0f)), 8,
       {{"runs: the model failed while running: the model gave an all-zero face", false}}},
      {"overflow", model(overflow), 768,
       {{"runs: the model failed while running: the model does not fit together: Mul produced non-finite values",
         false}}},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Every row must load, even those that cannot run, so that the failure is left to self_test.
    const auto e = Embedder::load(f.put("s" + std::to_string(i++) + ".onnx", c.bytes), manifest_for(c.dim));
    ASSERT_TRUE(e) << c.what << ": " << e.error().display();
    const auto t = e->self_test();
    EXPECT_EQ(t.checks, c.checks) << c.what;
    bool all = true;
    for (const auto& ch : c.checks) all = all && ch.second;
    EXPECT_EQ(t.ok, all) << c.what;
    // The dimension is reported even when the model fails to run.
    EXPECT_EQ(t.dimension, c.dim);
    EXPECT_GE(t.embed_ms, 0.0);
    const auto j = t.to_json();
    EXPECT_EQ(j.find("ok")->as_bool(), all);
    EXPECT_EQ(j.find("checks")->as_array().size(), c.checks.size());
    // Only presence is tested here, as timings vary between runs.
    EXPECT_TRUE(j.find("loadMs") && j.find("embedMs") && j.find("dimension"));
  }
}

}  // namespace
}  // namespace embedder_test
