/*
 * Checks the resampling weights against hand-worked fractions, then the whole conversion on
 * constant, two-pixel and malformed input, and last against Pillow's own resize. Where bytes are
 * compared, the normalisation is undone with (f / 2 + 0.5) · 255. The Pillow test needs a Python
 * interpreter that has the library, and is skipped or failed without one.
 */
#include "segment/mask/preprocess.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/testing.hpp"
#include "segment/testing.hpp"

namespace {

using segment::mask::Taps;

TEST(Preprocess, ResamplingWeightsWidenWhenShrinking) {
  struct Case {
    std::size_t in, out;
    std::vector<Taps> taps;
  };
  // In the 3 → 3 case c + f + 0.5 lands on a whole number, so outputs 0 and 1 keep a second tap of
  // weight zero, while the last one is cut at the input's end. List sizes are compared too, so
  // those zeros belong in the table.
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
    // Both axes shrink, 7 → 4 and 5 → 4, yet weights that sum to one must leave a flat colour
    // alone.
    std::vector<std::uint8_t> px(7 * 5 * 3, v);
    auto out = segment::mask::preprocess(px, 7, 5, 4).value();
    ASSERT_EQ(out.size(), 3u * 16);
    for (float f : out) EXPECT_FLOAT_EQ(f, (v / 255.0f - 0.5f) * 2.0f) << int(v);
  }
  // 128 lies just above the middle of the byte range, so it gives 1/255 and not zero.
  EXPECT_NEAR((128 / 255.0f - 0.5f) * 2.0f, 0.00392157f, 1e-7);
}

TEST(Preprocess, PlanarChannelsAndSeparableStretch) {
  // A 2 × 1 photo, red then blue, stretched to 4 × 4: columns blend by the
  // 2 → 4 weights, rows repeat, planes R, G, B.
  std::vector<std::uint8_t> px = {255, 0, 0, 0, 0, 255};
  auto out = segment::mask::preprocess(px, 2, 1, 4).value();
  auto byte = [](float f) { return std::lround((f / 2 + 0.5f) * 255); };
  // Red blends as 255 · 0.75 = 191.25 → 191 and 255 · 0.25 = 63.75 → 64; blue mirrors it.
  const long red[4] = {255, 191, 64, 0};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(byte(out[static_cast<std::size_t>(y * 4 + x)]), red[x]);
      EXPECT_EQ(byte(out[static_cast<std::size_t>(16 + y * 4 + x)]), 0);
      EXPECT_EQ(byte(out[static_cast<std::size_t>(32 + y * 4 + x)]), 255 - red[x]);
    }
}

TEST(Preprocess, RefusesBadBuffers) {
  // 11 bytes, one short of a 2 × 2 photo.
  std::vector<std::uint8_t> px(2 * 2 * 3 - 1);
  struct Case {
    std::size_t w, h;
    std::string text;
  };
  // Width 0 passes by the overflow test, which must not divide by it, and is refused by the buffer
  // test. 2^40 × 2^40 · 3 would wrap to zero in 64 bits and look small enough, had the division
  // not caught it first.
  for (const auto& c : {Case{2, 2, "image buffer of 11 bytes for 2 \u00d7 2"}, Case{0, 2, "image buffer of 11 bytes for 0 \u00d7 2"},
                        Case{1ull << 40, 1ull << 40, "image too large"}}) {
    auto r = segment::mask::preprocess(px, c.w, c.h, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "SAM 3 model: " + c.text);
  }
}

// pillow_python: a Python interpreter that imports Pillow, or nothing.
std::string pillow_python() {
  // The exit status of a bare import tells whether Pillow is there; its output is discarded.
  for (const char* py : {"python3", "/usr/bin/python3"})
    if (std::system((std::string(py) + " -c 'import PIL.Image' >/dev/null 2>&1").c_str()) == 0) return py;
  return {};
}

// The referee: Pillow's bilinear resize of packed RGB files to squares, one
// "input output width height side" line each.
constexpr const char* kPillowResize = R"py(
import sys
from PIL import Image
bilinear = getattr(Image, "Resampling", Image).BILINEAR
for line in open(sys.argv[1]):
    src, dst, w, h, t = line.split()
    img = Image.frombytes("RGB", (int(w), int(h)), open(src, "rb").read())
    open(dst, "wb").write(img.resize((int(t), int(t)), bilinear).tobytes())
)py";

TEST(Preprocess, AgreesWithPillowBilinearWithinOne) {
  const std::string py = pillow_python();
  if (py.empty()) {
    // A run that requires its corpus must not pass by skipping this comparison.
    if (base::testing::corpus_required()) FAIL() << "Pillow not installed (python3-pil)";
    GTEST_SKIP() << "Pillow not installed (python3-pil)";
  }
  base::testing::TempDir dir("segment-pillow");
  base::testing::write_file(dir / "resize.py", std::string_view(kPillowResize));
  struct Case {
    std::size_t w, h, t;
  };
  // Enlarging, shrinking, one axis of each, and a shrink by more than four.
  const std::vector<Case> cases = {{7, 5, 16}, {37, 23, 16}, {40, 9, 16}, {101, 67, 24}, {9, 130, 20}};
  std::vector<std::vector<std::uint8_t>> pictures;
  std::string list;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    // A smooth gradient with noise on it, so both flat and sharp parts count.
    auto noise = segment::testing::random_values(c.w * 31 + c.h, c.w * c.h * 3, 60.0f);
    std::vector<std::uint8_t> px(c.w * c.h * 3);
    for (std::size_t i = 0; i < px.size(); ++i) {
      std::size_t x = (i / 3) % c.w, y = (i / 3) / c.w;
      double v = 255.0 * (double(x) / c.w + double(y) / c.h) / 2 + noise[i];
      // Noise can push the gradient outside 0 to 255; the clamp keeps the narrowing cast from
      // wrapping.
      px[i] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l));
    }
    const auto in = dir / ("in" + std::to_string(k) + ".rgb"), out = dir / ("out" + std::to_string(k) + ".rgb");
    base::testing::write_file(in, px);
    list += in.string() + " " + out.string() + " " + std::to_string(c.w) + " " + std::to_string(c.h) + " " +
            std::to_string(c.t) + "\n";
    pictures.push_back(std::move(px));
  }
  // One list for the whole set means one Python start for the five cases.
  base::testing::write_file(dir / "cases.txt", list);
  const std::string cmd = py + " " + (dir / "resize.py").string() + " " + (dir / "cases.txt").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    std::ifstream in(dir / ("out" + std::to_string(k) + ".rgb"), std::ios::binary);
    std::vector<std::uint8_t> want{std::istreambuf_iterator<char>(in), {}};
    // A short or missing output file stops the test here, before want is indexed below.
    ASSERT_EQ(want.size(), c.t * c.t * 3);
    auto got = segment::mask::preprocess(pictures[k], c.w, c.h, c.t).value();
    long worst = 0;
    for (std::size_t ch = 0; ch < 3; ++ch)
      for (std::size_t i = 0; i < c.t * c.t; ++i) {
        long byte = std::lround((got[ch * c.t * c.t + i] / 2 + 0.5f) * 255);
        // got is planar and want is interleaved, hence the two index forms for the same channel
        // and pixel.
        worst = std::max(worst, std::labs(byte - long(want[i * 3 + ch])));
      }
    EXPECT_LE(worst, 1) << c.w << " × " << c.h << " → " << c.t;
  }
}

}  // namespace
