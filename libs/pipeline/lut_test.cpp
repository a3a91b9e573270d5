/*
 * Tests the .cube reader, the lookup, the registry and the number splitter of pipeline::lut. Small
 * tables are built as text by cube() and most go through parse_cube, while error_of turns the
 * outcome into one string to compare. The last test runs sample files through both apply and
 * ffmpeg and compares the pixels; it is skipped when the folder or the tool is absent. The
 * registry is shared by the whole process, so entries made in one test outlast it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "pipeline/lut.hpp"

namespace {

using pipeline::lut::Lut3d;

// Writes the head and then rows that count through the corners of the colour cube, with bit 0 of i
// as red. Eight rows make a full identity table of size 2; after that the corners repeat.
std::string cube(int lines, const std::string& head = "LUT_3D_SIZE 2\n") {
  std::string s = head;
  for (int i = 0; i < lines; ++i) {
    const int r = i & 1, g = (i >> 1) & 1, b = (i >> 2) & 1;
    s += std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
  }
  return s;
}

// Success becomes "ok", so good and bad inputs fit in the same table of cases.
std::string error_of(const std::string& text) {
  const auto r = Lut3d::parse_cube(text);
  return r ? std::string("ok") : r.error();
}

// The messages are compared word for word. The reader stops at the first problem it meets, so the
// DOMAIN cases fail on their own line although LUT_3D_SIZE is missing too. "+33" gets as far as
// the row count, 33 cubed = 35937, which proves that the plus was accepted.
TEST(CubeLut, ReaderErrors) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {cube(8), "ok"},
      {cube(7), "expected 8 entries, found 7"},
      {"LUT_3D_SIZE 257\n", "LUT_3D_SIZE 257 out of range"},
      {"LUT_3D_SIZE -4\n", "bad LUT_3D_SIZE `-4`"},
      {"LUT_3D_SIZE two\n", "bad LUT_3D_SIZE `two`"},
      {"LUT_3D_SIZE +33\n", "expected 35937 entries, found 0"},
      {"LUT_1D_SIZE 1024\n", "1D LUTs are not supported (only 3D .cube files)"},
      {"DOMAIN_MIN 0 0\n", "bad DOMAIN_MIN"},
      {"DOMAIN_MAX 1 1 1 1\n", "bad DOMAIN_MAX"},
      {cube(8) + "0.1 0.2\n", "bad line `0.1 0.2`"},
      {"0 0 0\n", "not a 3D .cube LUT (no LUT_3D_SIZE)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.want) << c.text;
}

TEST(CubeLut, ReaderAccepts) {
  // Covers CRLF line ends, a comment line, a quoted title and two keywords the reader skips. In "0
  // 0 0 # x" the last two pieces are not numbers, so three values remain and the row is valid.
  std::string text = "# comment\r\nTITLE \"Warm\"\r\nLUT_3D_INPUT_RANGE 0 1\r\nword\r\n0 0 0 # x\r\n";
  text += cube(7, "LUT_3D_SIZE 2\r\n").substr(0);
  // cube(7) starts again at (0, 0, 0); the first data line above makes 8.
  const auto lut = Lut3d::parse_cube(text);
  ASSERT_TRUE(lut) << lut.error();
  EXPECT_EQ(lut->title, "Warm");
  EXPECT_EQ(lut->size, 2u);
  EXPECT_EQ(lut->data.size(), 8u);
}

TEST(CubeLut, TrilinearLookup) {
  // The identity table of size 3 with red fastest.
  Lut3d lut;
  lut.size = 3;
  for (int b = 0; b < 3; ++b)
    for (int g = 0; g < 3; ++g)
      for (int r = 0; r < 3; ++r) lut.data.push_back({r / 2.0f, g / 2.0f, b / 2.0f});
  // Red 0.3 lies at 0.6 of the first cell, between 0 and 0.5, which gives 0.3. Blue 1.0 checks the
  // top edge, where no further entry exists.
  const auto o = lut.apply({0.3f, 0.75f, 1.0f});
  EXPECT_NEAR(o[0], 0.3f, 1e-6);
  EXPECT_NEAR(o[1], 0.75f, 1e-6);
  EXPECT_NEAR(o[2], 1.0f, 1e-6);
  // Values outside the domain go to its nearest end, and NaN comes out as 0.
  EXPECT_EQ(lut.apply({-1, 2, NAN}), (std::array<float, 3>{0, 1, 0}));
  // With the domain widened to 0..2, an input of 1 is the middle of the table and reads the entry
  // 0.5.
  lut.domain_max = {2, 2, 2};
  const auto mid = lut.apply({1, 1, 1});
  EXPECT_NEAR(mid[0], 0.5f, 1e-6);
  EXPECT_NEAR(mid[2], 0.5f, 1e-6);
}

TEST(CubeLut, Registry) {
  // The bare prefix passes as a profile id, yet get("lut:") below finds nothing, as no table has
  // that id. The match is case-sensitive.
  EXPECT_TRUE(pipeline::lut::is_lut_profile("lut:"));
  EXPECT_FALSE(pipeline::lut::is_lut_profile("lut"));
  EXPECT_FALSE(pipeline::lut::is_lut_profile("LUT:x"));
  auto t = std::make_shared<const Lut3d>(*Lut3d::parse_cube(cube(8)));
  pipeline::lut::register_lut("lut:a", t);
  EXPECT_EQ(pipeline::lut::get("lut:a"), t);
  EXPECT_FALSE(pipeline::lut::get("lut:"));
  // Sixteen new ids fill the registry to MAX_REGISTERED, which leaves no room for "lut:a". The
  // oldest of the sixteen, "lut:n0", must still be there.
  for (int i = 0; i < 16; ++i) pipeline::lut::register_lut("lut:n" + std::to_string(i), t);
  EXPECT_FALSE(pipeline::lut::get("lut:a"));  // least recently used, dropped
  EXPECT_TRUE(pipeline::lut::get("lut:n0"));
  pipeline::lut::unregister("lut:n0");
  EXPECT_FALSE(pipeline::lut::get("lut:n0"));
}

TEST(CubeLut, LineNumbers) {
  using pipeline::lut::lut_line_numbers;
  EXPECT_EQ(lut_line_numbers("0.1 0.2 0.3"), (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(lut_line_numbers("1 word 2"), (std::vector<float>{1, 2}));
  EXPECT_TRUE(lut_line_numbers("").empty());
  // C2 A0 is U+00A0 and E3 80 80 is U+3000, both white space. The literal is split after \xA0
  // because a hex escape would otherwise take in the 2 that follows.
  EXPECT_EQ(lut_line_numbers("\t1\xC2\xA0" "2\xE3\x80\x80+3 "), (std::vector<float>{1, 2, 3}));
  // from_chars reads infinities and NaN in either letter case, so these pieces count as numbers.
  const auto special = lut_line_numbers("INF -Infinity nan 1e-3");
  ASSERT_EQ(special.size(), 4u);
  EXPECT_TRUE(std::isinf(special[0]));
  EXPECT_TRUE(std::isnan(special[2]));
  EXPECT_EQ(special[3], 1e-3f);
}

// The .cube files in the sample folder, looked up against ffmpeg's lut3d
// filter with trilinear interpolation. Colours go through 16-bit packed RGB
// on both sides, so the only differences are ffmpeg's quantisation of its
// float result and float rounding: within 2 / 65535 per channel.
TEST(CubeLut, AgreesWithFfmpegLut3d) {
  const auto dir = base::testing::corpus_dir() / "lut";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no sample folder " << dir;
  if (!base::testing::has_tool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // A 17-step grid of every channel plus off-grid values: 17^3 + 3 × 64 colours.
  std::vector<std::array<std::uint16_t, 3>> colours;
  for (int b = 0; b < 17; ++b)
    for (int g = 0; g < 17; ++g)
      for (int r = 0; r < 17; ++r) {
        // The seventeenth step would be 65536, one more than 16 bits hold, so it is capped at full
        // scale.
        auto v = [](int i) { return static_cast<std::uint16_t>(std::min(65535, i * 4096)); };
        colours.push_back({v(r), v(g), v(b)});
      }
  // A fixed seed gives the same colours on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // The upper half is used because the low bits of such a generator repeat after short periods.
    return static_cast<std::uint16_t>(state >> 16);
  };
  while (colours.size() % 64 != 0 || colours.size() < 17 * 17 * 17 + 192) colours.push_back({next(), next(), next()});
  // The loop above stops at the first multiple of 64 that is at least 4913 + 192 = 5105. That is
  // 5120, a full frame of 64 by 80.
  const std::size_t width = 64, height = colours.size() / 64;
  std::string raw;
  for (const auto& c : colours)
    for (const std::uint16_t v : c) {
      // Low byte first, as the rgb48le format in the ffmpeg command expects.
      raw.push_back(static_cast<char>(v & 0xFF));
      raw.push_back(static_cast<char>(v >> 8));
    }
  base::testing::TempDir tmp("ov-lut");
  base::testing::write_file(tmp / "in.raw", raw);
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".cube") continue;
    const std::string text = base::testing::read_file(entry.path());
    const auto lut = Lut3d::parse_cube(text);
    if (!lut) {
      // The one 1D table of the folder.
      EXPECT_EQ(lut.error(), "1D LUTs are not supported (only 3D .cube files)") << entry.path();
      continue;
    }
    // ffmpeg reads the table by its extension; the copy keeps the name simple to quote.
    std::filesystem::copy_file(entry.path(), tmp / "t.cube", std::filesystem::copy_options::overwrite_existing);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    // Without this, a failed run could leave the previous table's output to be compared.
    std::filesystem::remove(tmp / "out.raw");
    base::testing::run("cd '" + tmp.path().string() + "' && ffmpeg -v error -y -f rawvideo -pix_fmt rgb48le -s " +
                       size + " -i in.raw -vf lut3d=file=t.cube:interp=trilinear -f rawvideo -pix_fmt rgb48le out.raw");
    const std::string out = base::testing::read_file(tmp / "out.raw");
    // The loop below indexes out by the input's layout, so a short file has to end the test here.
    ASSERT_EQ(out.size(), raw.size()) << "ffmpeg gave no output for " << entry.path();
    double worst = 0;
    for (std::size_t i = 0; i < colours.size(); ++i) {
      const auto& c = colours[i];
      const auto ours = lut->apply({c[0] / 65535.0f, c[1] / 65535.0f, c[2] / 65535.0f});
      for (std::size_t k = 0; k < 3; ++k) {
        // A pixel takes six bytes, two for each channel.
        const std::size_t at = 6 * i + 2 * k;
        const double theirs = (static_cast<std::uint8_t>(out[at]) | static_cast<std::uint8_t>(out[at + 1]) << 8) / 65535.0;
        // A table may hold values outside 0..1 that 16-bit output can't show, so our result is
        // clamped before the comparison.
        const double expect = std::clamp(static_cast<double>(ours[k]), 0.0, 1.0);
        worst = std::max(worst, std::abs(expect - theirs));
      }
    }
    EXPECT_LE(worst, 2.0 / 65535.0) << entry.path();
    ++checked;
  }
  // Keeps the test from passing on an empty folder. The number must follow the 3-D tables in the
  // folder when samples are added or removed.
  EXPECT_EQ(checked, 5);
}

}  // namespace
