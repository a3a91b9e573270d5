#include "faces/yunet/detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "faces/testing/onnx_writer.hpp"
#include "faces/testing/yunet_net.hpp"

namespace detector_test {
namespace {

using namespace faces::testing;
using faces::yunet::Detector;
using faces::yunet::DetectOptions;
using faces::yunet::Face;

Detector detector(const NetSpec& spec) {
  auto d = Detector::create(yunet_net(spec));
  EXPECT_TRUE(d) << d.error().display();
  return std::move(*d);
}

// Picture: RGB bytes, black but for the pixels set.
struct Picture {
  std::size_t width, height;
  std::vector<std::uint8_t> rgb;
  Picture(std::size_t w, std::size_t h) : width(w), height(h), rgb(w * h * 3, 0) {}
  void red(std::size_t x, std::size_t y, std::uint8_t v = 255) { rgb[3 * (y * width + x)] = v; }
};

std::vector<Face> found(const Detector& d, const Picture& p, DetectOptions o = {}) {
  auto f = d.detect(p.rgb, p.width, p.height, o);
  EXPECT_TRUE(f) << f.error().display();
  return f ? *f : std::vector<Face>{};
}

TEST(YunetDetector, DecodesTheLetterboxedExample) {
  // 1,280 × 720 at N = 640: scale 0.5. A red 2 × 2 block at source (288, 224)
  // becomes input pixel (144, 112), the stride-8 anchor row 14 column 18,
  // whose box is centred on (150, 115), 100 × 130 input pixels.
  NetSpec spec;
  spec.side = 640;
  spec.heads[0].cls_w = {0, 0, 1};
  spec.heads[0].box = {0.75f, 0.375f, std::log(12.5f), std::log(16.25f)};
  spec.heads[0].kps = {0.5f, 0.25f, 1, 1, 0, 0, -1, -1, 2, 0};
  const Detector d = detector(spec);
  EXPECT_EQ(d.side(), 640u);
  Picture p(1280, 720);
  for (std::size_t y : {224, 225})
    for (std::size_t x : {288, 289}) p.red(x, y);
  const auto faces = found(d, p);
  ASSERT_EQ(faces.size(), 1u);
  const Face& f = faces[0];
  EXPECT_FLOAT_EQ(f.score, 1.0f);
  const float expected[4] = {0.15625f, 50.0f / 0.5f / 720.0f, 0.3125f, 0.5f};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(f.rect[k], expected[k], 2e-6f) << k;
  EXPECT_NEAR(f.landmarks[0].x, (0.5f + 18) * 8 / 0.5f / 1280, 1e-6f);
  EXPECT_NEAR(f.landmarks[0].y, (0.25f + 14) * 8 / 0.5f / 720, 1e-6f);
  EXPECT_NEAR(f.landmarks[4].x, (2.0f + 18) * 8 / 0.5f / 1280, 1e-6f);
}

TEST(YunetDetector, LetterboxShrinksByAreaAndEnlargesBilinearly) {
  Picture wide(1280, 720);
  for (std::size_t i = 0; i < wide.rgb.size(); ++i) wide.rgb[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const auto a = faces::yunet::letterbox(wide.rgb, 1280, 720, 640);
  EXPECT_EQ(a.scale, 0.5f);
  EXPECT_EQ(a.width, 640u);
  EXPECT_EQ(a.height, 360u);
  const std::size_t plane = 640 * 640;
  for (std::size_t y = 360; y < 640; ++y)
    for (std::size_t x = 0; x < 640; ++x)
      for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(a.values[c * plane + y * 640 + x], 0.0f) << y;
  // Input (x, y) averages source pixels 2x, 2x + 1 and rows 2y, 2y + 1;
  // plane 0 is blue.
  const auto src = [&](std::size_t x, std::size_t y, std::size_t c) { return float(wide.rgb[3 * (y * 1280 + x) + c]); };
  for (const auto& [x, y] : {std::pair<std::size_t, std::size_t>{0, 0}, {17, 200}, {639, 359}}) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float avg = (src(2 * x, 2 * y, c) + src(2 * x + 1, 2 * y, c) + src(2 * x, 2 * y + 1, c) +
                         src(2 * x + 1, 2 * y + 1, c)) / 4;
      EXPECT_NEAR(a.values[(2 - c) * plane + y * 640 + x], avg, 1e-3f) << x << " " << y << " " << c;
    }
  }
  Picture small(100, 50);
  for (std::size_t i = 0; i < small.rgb.size(); ++i) small.rgb[i] = static_cast<std::uint8_t>(i * 13 % 256);
  const auto b = faces::yunet::letterbox(small.rgb, 100, 50, 640);
  EXPECT_FLOAT_EQ(b.scale, 6.4f);
  EXPECT_EQ(b.width, 640u);
  EXPECT_EQ(b.height, 320u);
  // Bilinear with half-pixel centres: input column 100 reads u = 100.5 /
  // 6.4 − 0.5 = 15.203125 between source columns 15 and 16.
  const auto s2 = [&](std::size_t x, std::size_t y) { return float(small.rgb[3 * (y * 100 + x)]); };
  const float u = 100.5f / 6.4f - 0.5f, fu = u - 15;
  const float v = 3.5f / 6.4f - 0.5f, fv = v;  // row 3 reads source rows 0 and 1
  const float want = (s2(15, 0) * (1 - fu) + s2(16, 0) * fu) * (1 - fv) + (s2(15, 1) * (1 - fu) + s2(16, 1) * fu) * fv;
  EXPECT_NEAR(b.values[2 * plane + 3 * 640 + 100], want, 1e-3f);
  EXPECT_EQ(b.values[2 * plane + 320 * 640 + 100], 0.0f);
  // The last column is the last source column alone.
  EXPECT_NEAR(b.values[2 * plane + 0 * 640 + 639], s2(99, 0), 1e-3f);
}

TEST(YunetDetector, ThresholdsLimitsAndSuppression) {
  // Red pixel (16, 16) fires stride-8 anchor (2, 2) and stride-16 anchor
  // (1, 1); both boxes are centred on (16, 16), 8 and 16 pixels wide, so
  // their overlap is 64 / 256 = 0.25 exactly. Red pixel (40, 16) fires
  // stride-8 anchor (2, 5) alone, with a lower score.
  NetSpec spec;
  spec.heads[0].cls_w = {0, 0, 1.0f / 255.0f * 0.81f};
  spec.heads[1].cls_w = {0, 0, 1.0f / 255.0f * 0.64f};
  spec.heads[0].box = {0, 0, 0, 0};
  spec.heads[1].box = {0, 0, 0, 0};
  const Detector d = detector(spec);
  Picture p(64, 64);
  p.red(16, 16);
  p.red(40, 16, 128);
  struct Case {
    DetectOptions o;
    std::size_t count;
  };
  const Case cases[] = {
      {{10, 0.5f, 0.25f}, 3},     // an overlap equal to the threshold does not suppress
      {{10, 0.5f, 0.2f}, 2},      // above it the higher score survives
      {{10, NAN, 0.25f}, 3},      // NaN score threshold: 0.6
      {{10, 0.85f, 0.25f}, 1},
      {{10, 1.5f, 0.25f}, 0},     // 1.0: only exact ones pass
      {{0, 0.5f, 0.25f}, 0},
      {{2, 0.5f, 0.25f}, 2},
      {{50'000, 0.5f, NAN}, 3},   // NaN overlap threshold: 0.3
  };
  for (const Case& c : cases) EXPECT_EQ(found(d, p, c.o).size(), c.count) << c.o.score << " " << c.o.nms_iou;
  const auto faces = found(d, p, {10, 0.5f, 0.25f});
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_NEAR(faces[0].score, 0.9f, 1e-6f);
  EXPECT_NEAR(faces[1].score, 0.8f, 1e-6f);
  EXPECT_EQ(faces[1].rect, (std::array<float, 4>{0.125f, 0.125f, 0.375f, 0.375f}));
  EXPECT_EQ(faces[0].rect, (std::array<float, 4>{0.1875f, 0.1875f, 0.3125f, 0.3125f}));
}

// The suppression compares a candidate with several kept boxes at once: it
// keeps the very faces that comparing with one kept box at a time keeps,
// with many kept boxes, overlaps at the threshold, boxes out of the
// picture and boxes that are not numbers.
TEST(YunetDetector, SuppressionKeepsWhatOneAtATimeKeeps) {
  const auto one_at_a_time = [](const std::vector<Face>& sorted, std::size_t limit, float U) {
    std::vector<Face> kept;
    const auto area = [](const std::array<float, 4>& r) { return (r[2] - r[0]) * (r[3] - r[1]); };
    for (Face f : sorted) {
      if (kept.size() >= limit) break;
      for (float& v : f.rect) v = std::clamp(v, 0.0f, 1.0f);
      if (f.rect[2] - f.rect[0] <= 0.0001f || f.rect[3] - f.rect[1] <= 0.0001f) continue;
      bool drop = false;
      for (const Face& k : kept) {
        const float iw = std::max(0.0f, std::min(f.rect[2], k.rect[2]) - std::max(f.rect[0], k.rect[0]));
        const float ih = std::max(0.0f, std::min(f.rect[3], k.rect[3]) - std::max(f.rect[1], k.rect[1]));
        const float inter = iw * ih, uni = area(f.rect) + area(k.rect) - inter;
        drop = drop || (uni > 0.0f ? inter / uni : 0.0f) > U;
      }
      if (!drop) kept.push_back(f);
    }
    return kept;
  };
  std::uint32_t seed = 7;
  const auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  };
  std::vector<Face> faces;
  for (int i = 0; i < 3000; ++i) {
    Face f;
    // On a grid of 1/8, so that many overlaps fall exactly on simple
    // fractions; some boxes reach out of the picture.
    const float x = std::floor(next() * 10 - 1) / 8, y = std::floor(next() * 10 - 1) / 8;
    const float w = std::floor(next() * 4 + 1) / 8, h = std::floor(next() * 4 + 1) / 8;
    f.rect = {x, y, x + w, y + h};
    if (i % 97 == 0) f.rect[i % 4] = NAN;
    if (i % 89 == 0) f.rect[2] = f.rect[0];
    f.score = 1.0f - static_cast<float>(i) / 3000.0f;
    faces.push_back(f);
  }
  struct Case {
    std::size_t limit;
    float overlap;
  };
  for (const Case& c : {Case{10'000, 0.3f}, Case{10'000, 0.0f}, Case{10'000, 0.25f}, Case{10'000, 0.5f},
                        Case{10'000, 1.0f}, Case{10'000, -1.0f}, Case{5, 0.3f}, Case{37, 0.9f}}) {
    const auto got = faces::yunet::suppress(faces, c.limit, c.overlap);
    const auto want = one_at_a_time(faces, c.limit, c.overlap);
    ASSERT_EQ(got.size(), want.size()) << c.limit << " " << c.overlap;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].score, want[i].score) << i;
      EXPECT_EQ(std::memcmp(got[i].rect.data(), want[i].rect.data(), sizeof got[i].rect), 0) << i;
    }
  }
}

TEST(YunetDetector, EqualScoresKeepTheFirstFoundAndOutsideBoxesDrop) {
  NetSpec spec;
  spec.heads[0].cls_w = {0, 0, 1};
  spec.heads[1].cls_w = {0, 0, 1};
  spec.heads[2].cls_b = 1;  // every stride-32 anchor, boxes left of the picture
  spec.heads[2].box = {-5, 0, 0, 0};
  const Detector d = detector(spec);
  Picture p(64, 64);
  p.red(16, 16);
  const auto faces = found(d, p, {10, 0.5f, 0.2f});
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].rect[2] - faces[0].rect[0], 0.125f);  // the stride-8 box
}

TEST(YunetDetector, KeepsAtMost4000Candidates) {
  NetSpec spec;
  spec.side = 640;
  for (auto& h : spec.heads) h.cls_b = 1;
  spec.heads[0].box = {0.5f, 0.5f, 0, 0};  // 8 × 8 boxes tiling the input
  const Detector d = detector(spec);
  Picture p(640, 640);
  const auto faces = found(d, p, {50'000, 0.5f, 0.3f});
  ASSERT_EQ(faces.size(), 4000u);
  EXPECT_EQ(faces[0].rect, (std::array<float, 4>{0, 0, 0.0125f, 0.0125f}));
  // The 4,000th is stride-8 anchor 3,999: row 49, column 79.
  EXPECT_NEAR(faces[3999].rect[0], 79 * 8 / 640.0f, 1e-6f);
  EXPECT_NEAR(faces[3999].rect[1], 49 * 8 / 640.0f, 1e-6f);
}

TEST(YunetDetector, RefusedPicturesAndModels) {
  const Detector d = detector(NetSpec{});
  struct Pic {
    std::size_t w, h, bytes;
    std::string error;
  };
  const Pic pics[] = {
      {0, 10, 0, "a 0 × 10 picture cannot be searched"},
      {70'000, 10, 3, "a 70000 × 10 picture cannot be searched"},
      {10, 10, 299, "the pixel data does not match the picture's size"},
  };
  for (const Pic& p : pics) {
    const std::vector<std::uint8_t> bytes(p.bytes);
    const auto r = d.detect(bytes, p.w, p.h, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, faces::yunet::DetectError::Kind::Picture);
    EXPECT_EQ(r.error().display(), p.error);
  }
  const std::string square = "the detector model is not usable: the model's input is not a fixed square image [1, 3, N, N] "
                             "with N a multiple of 32";
  struct Model {
    NetSpec spec;
    std::string error;
  };
  NetSpec wide;
  wide.input = {1, 3, 640, 480};
  NetSpec odd;
  odd.side = 640;
  odd.input = {1, 3, 630, 630};
  NetSpec tiny;
  tiny.side = 32;
  NetSpec named;
  named.input = {1, 3, "n", "n"};
  NetSpec huge;
  huge.input = {1, 3, 70'016, 70'016};
  NetSpec loc;
  loc.box_name = "loc";
  const Model models[] = {
      {wide, square},
      {odd, square},
      {tiny, square},
      {named, square},
      {huge, square},
      {loc, "the detector model is not usable: the model has no output `bbox_8`"},
  };
  for (const Model& m : models) {
    const auto r = Detector::create(yunet_net(m.spec));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), m.error);
  }
  const auto junk = Detector::create("not a model");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().display().starts_with("the detector model is not usable: not an ONNX model: "))
      << junk.error().display();
  // A head of the wrong size: stride-8 class scores of a 32-pixel grid.
  Proto g;
  g.msg(1, node("Relu", {"x"}, {"y"}));
  g.msg(11, value_info("x", 1, {1, 3, 64, 64}));
  g.msg(12, value_info("y", 1, {}));
  const auto relu = Detector::create(model(g));
  ASSERT_FALSE(relu);
  EXPECT_EQ(relu.error().display(), "the detector model is not usable: the model has no output `cls_8`");
  const auto unsupported = faces::yunet::model_error({faces::net::NetError::Kind::Unsupported, "the operator `Foo`"});
  EXPECT_EQ(unsupported.display(),
            "the detector model is not usable: this model uses something the built-in runtime does not support: the "
            "operator `Foo`");
}

}  // namespace
}  // namespace detector_test
