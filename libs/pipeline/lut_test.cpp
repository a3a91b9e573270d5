#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "pipeline/lut.hpp"

namespace {

using pipeline::lut::Lut3d;

std::string cube(int lines, const std::string& head = "LUT_3D_SIZE 2\n") {
  std::string s = head;
  for (int i = 0; i < lines; ++i) {
    const int r = i & 1, g = (i >> 1) & 1, b = (i >> 2) & 1;
    s += std::to_string(r) + " " + std::to_string(g) + " " + std::to_string(b) + "\n";
  }
  return s;
}

std::string error_of(const std::string& text) {
  const auto r = Lut3d::parse_cube(text);
  return r ? std::string("ok") : r.error();
}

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
  const auto o = lut.apply({0.3f, 0.75f, 1.0f});
  EXPECT_NEAR(o[0], 0.3f, 1e-6);
  EXPECT_NEAR(o[1], 0.75f, 1e-6);
  EXPECT_NEAR(o[2], 1.0f, 1e-6);
  EXPECT_EQ(lut.apply({-1, 2, NAN}), (std::array<float, 3>{0, 1, 0}));
  lut.domain_max = {2, 2, 2};
  const auto mid = lut.apply({1, 1, 1});
  EXPECT_NEAR(mid[0], 0.5f, 1e-6);
  EXPECT_NEAR(mid[2], 0.5f, 1e-6);
}

TEST(CubeLut, Registry) {
  EXPECT_TRUE(pipeline::lut::is_lut_profile("lut:"));
  EXPECT_FALSE(pipeline::lut::is_lut_profile("lut"));
  EXPECT_FALSE(pipeline::lut::is_lut_profile("LUT:x"));
  auto t = std::make_shared<const Lut3d>(*Lut3d::parse_cube(cube(8)));
  pipeline::lut::register_lut("lut:a", t);
  EXPECT_EQ(pipeline::lut::get("lut:a"), t);
  EXPECT_FALSE(pipeline::lut::get("lut:"));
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
  EXPECT_EQ(lut_line_numbers("\t1\xC2\xA0" "2\xE3\x80\x80+3 "), (std::vector<float>{1, 2, 3}));
  const auto special = lut_line_numbers("INF -Infinity nan 1e-3");
  ASSERT_EQ(special.size(), 4u);
  EXPECT_TRUE(std::isinf(special[0]));
  EXPECT_TRUE(std::isnan(special[2]));
  EXPECT_EQ(special[3], 1e-3f);
}

}  // namespace
