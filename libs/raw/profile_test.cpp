/*
 * Checks the profile tables from tag reading through lookup, blending and colour conversion to the
 * tone curve and the JSON form. Most cases use tables with the same entry everywhere, so
 * interpolation cannot alter the result and the colour arithmetic can be worked out by hand.
 * Lookup has its own tables whose entries hold their own index, so a result tells which cells were
 * mixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "raw/profile.hpp"
#include "raw/profile_json.hpp"

namespace raw::profile {
namespace {

// A table of the given divisions whose every entry is e.
HsvTable uniform(std::uint32_t h, std::uint32_t s, std::uint32_t v, std::array<float, 3> e, bool srgb = false) {
  // Positional initialisation follows the field order of the struct, so reordering the fields
  // would change what these arguments mean.
  HsvTable t{h, s, v, {}, srgb};
  // Zero value divisions still fill one plane, which is how lookup treats such a table.
  for (std::uint64_t i = 0; i < std::uint64_t{h} * s * std::max<std::uint32_t>(v, 1); ++i)
    t.data.insert(t.data.end(), e.begin(), e.end());
  return t;
}

TEST(HsvTable, FromTagsLimits) {
  const std::vector<std::uint64_t> bad{90, 1, 1};
  // The 270 values match 90 x 1 x 1 entries, so the single saturation division is the sole reason
  // for refusal.
  EXPECT_FALSE(HsvTable::from_tags(bad, std::vector<double>(270, 1.0), 0));
  const std::vector<std::uint64_t> good{90, 30, 1};
  // 90 x 30 x 1 divisions make 2700 entries of 3 values, 8100 in all; one value fewer is refused
  // below.
  std::vector<double> data(8100, 1.0);
  data[1] = -0.5;  // a negative scale is raised to 0
  data[0] = -12.0;  // hue shifts stay
  const auto t = HsvTable::from_tags(good, data, 1);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->srgb_value);  // one value division
  EXPECT_EQ(t->data[0], -12.0f);
  EXPECT_EQ(t->data[1], 0.0f);
  EXPECT_FALSE(HsvTable::from_tags(good, std::vector<double>(8099, 1.0), 0));
  data[5] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(HsvTable::from_tags(good, data, 0));
  const std::vector<std::uint64_t> big{4097, 2, 1};
  // The data size again matches the divisions, so the refusal comes from 4097 exceeding the limit
  // of 4096.
  EXPECT_FALSE(HsvTable::from_tags(big, std::vector<double>(4097 * 6, 1.0), 0));
  const std::vector<std::uint64_t> three_d{4, 2, 3};
  // 4 x 2 x 3 entries take 72 values, and with more than one value division the encoding 1 is
  // kept.
  EXPECT_TRUE(HsvTable::from_tags(three_d, std::vector<double>(72, 1.0), 1)->srgb_value);
}

TEST(HsvTable, NeutralTableLeavesColoursAlone) {
  std::mt19937 rng(4);
  // The range runs past 1 so that the separate branches for highlights are covered too.
  std::uniform_real_distribution<float> d(0.0f, 1.5f);
  for (bool srgb : {false, true}) {
    const HsvTable t = uniform(36, 8, 4, {0, 1, 1}, srgb);
    for (int i = 0; i < 500; ++i) {
      const std::array<float, 3> c{d(rng), d(rng), d(rng)};
      const auto out = t.apply(c);
      // The tolerance grows with the component above 1, since the float error is relative there.
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c[k], 2e-6f * std::max(1.0f, c[k]));
    }
  }
  // This table would visibly change an ordinary colour, so equality shows that the lookup was
  // skipped for maxima that are not positive and finite.
  const HsvTable t = uniform(4, 2, 1, {30, 2, 2});
  for (std::array<float, 3> c : {std::array<float, 3>{-1, -0.5f, -0.2f}, std::array<float, 3>{0, 0, 0},
                                 std::array<float, 3>{std::numeric_limits<float>::infinity(), 0, 0}})
    EXPECT_EQ(t.apply(c), c);
}

TEST(HsvTable, HueShiftsScalesAndGreys) {
  // Red is at hue 0, and a shift of 120 degrees turns it into pure green.
  const HsvTable shift = uniform(6, 2, 1, {120, 1, 1});
  const auto g = shift.apply({1, 0, 0});
  EXPECT_NEAR(g[0], 0.0f, 1e-6);
  EXPECT_NEAR(g[1], 1.0f, 1e-6);
  EXPECT_NEAR(g[2], 0.0f, 1e-6);
  // A grey has hue 0 and saturation 0: only the value scale moves it.
  const HsvTable scales = uniform(6, 2, 1, {90, 3, 0.5f});
  EXPECT_EQ(scales.apply({0.4f, 0.4f, 0.4f}), (std::array<float, 3>{0.2f, 0.2f, 0.2f}));
  // Saturation scaled (0.5 x 3) and capped at 1, value halved, hue 0 + 90.
  const auto sat = scales.apply({0.8f, 0.4f, 0.4f});
  // Value 0.8 x 0.5 is 0.4. Hue 90 is 1.5 sixths, so sector 1 with f = 0.5: red is 0.4 x (1 - 0.5)
  // = 0.2, green the full 0.4, blue 0.
  EXPECT_FLOAT_EQ(sat[0], 0.2f);
  EXPECT_FLOAT_EQ(sat[1], 0.4f);
  EXPECT_FLOAT_EQ(sat[2], 0.0f);
  // Above 1 the value only falls.
  EXPECT_FLOAT_EQ(uniform(6, 2, 1, {0, 1, 2}).apply({2.0f, 2.0f, 2.0f})[0], 2.0f);
  // Above 1 a scale of 2 is cut to 1 and leaves 2.0 as it is, while 0.5 still halves it.
  EXPECT_FLOAT_EQ(uniform(6, 2, 1, {0, 1, 0.5f}).apply({2.0f, 2.0f, 2.0f})[0], 1.0f);
  // sRGB value axis: the scale works on the encoded value.
  const auto e = uniform(6, 2, 2, {0, 1, 0.5f}, true).apply({0.2f, 0.2f, 0.2f});
  // The expected value is worked out independently: encode 0.2, halve it, decode. Halving the
  // linear value would give 0.1 instead.
  const float enc = 1.055f * std::pow(0.2f, 1.0f / 2.4f) - 0.055f;
  EXPECT_FLOAT_EQ(e[0], std::pow((enc * 0.5f + 0.055f) / 1.055f, 2.4f));
}

TEST(HsvTable, LookupInterpolation) {
  // 90 hue columns whose hue shift is the column number.
  HsvTable t{90, 2, 1, {}, false};
  for (int h = 0; h < 90; ++h)
    for (int s = 0; s < 2; ++s) t.data.insert(t.data.end(), {static_cast<float>(h), 1.0f, 1.0f});
  // Hue 359.9 is column 89.975, so 0.975 of the way from column 89 back to column 0. The result is
  // 89 - 89 x 0.975, about 2.2.
  const float hf = 359.9f / 360.0f * 90.0f;
  EXPECT_FLOAT_EQ(t.lookup(359.9f, 0.3f, 0.5f)[0], 89.0f + (0.0f - 89.0f) * (hf - 89.0f));
  EXPECT_FLOAT_EQ(t.lookup(-0.1f + 360.0f, 0.3f, 0.5f)[0], t.lookup(-0.1f, 0.3f, 0.5f)[0]);
  // More than one full turn: 726 is reduced to 6 by the fmod path.
  EXPECT_FLOAT_EQ(t.lookup(726.0f, 0.3f, 0.5f)[0], t.lookup(6.0f, 0.3f, 0.5f)[0]);
  EXPECT_FLOAT_EQ(t.lookup(12.0f, 0.3f, 0.5f)[0], 3.0f);
  // Saturation and value planes.
  HsvTable sv{1, 3, 2, {}, false};
  for (int v = 0; v < 2; ++v)
    for (int s = 0; s < 3; ++s) sv.data.insert(sv.data.end(), {0.0f, static_cast<float>(s), static_cast<float>(v)});
  // Saturation 0.75 over three divisions is position 1.5, between entries 1 and 2. Value 0.25 over
  // two planes is a quarter of the way.
  EXPECT_FLOAT_EQ(sv.lookup(0, 0.75f, 0.25f)[1], 1.5f);
  EXPECT_FLOAT_EQ(sv.lookup(0, 0.75f, 0.25f)[2], 0.25f);
  // Saturation 7 is clamped to 1 and reaches the last entry exactly.
  EXPECT_FLOAT_EQ(sv.lookup(0, 7.0f, -1.0f)[1], 2.0f);
  // Reads beyond the data give the neutral entry.
  HsvTable short_table{4, 2, 1, {5, 5, 5}, false};
  // Hue 200 falls between columns 2 and 3, and the data holds the first entry alone, so all four
  // cells read are neutral.
  EXPECT_EQ(short_table.lookup(200, 0.5f, 0.5f), (std::array<float, 3>{0, 1, 1}));
}

TEST(HsvTable, BlendAndIlluminantChoice) {
  const HsvTable a = uniform(4, 2, 1, {10, 1, 1});
  const HsvTable b = uniform(4, 2, 1, {-10, 3, 2});
  // Weights outside 0 to 1 are clamped, giving one of the inputs exactly.
  EXPECT_EQ(HsvTable::blend(a, b, 1.7)->data, a.data);
  EXPECT_EQ(HsvTable::blend(a, b, -2)->data, b.data);
  const auto half = HsvTable::blend(a, b, 0.25);
  EXPECT_EQ(half->data[0], 10.0f * 0.25f + -10.0f * 0.75f);
  // 1 x 0.25 + 3 x 0.75 = 2.5, which confirms that the weight belongs to the first table.
  EXPECT_EQ(half->data[1], 2.5f);
  EXPECT_FALSE(HsvTable::blend(a, uniform(5, 2, 1, {0, 1, 1}), 0.5));

  ProfileLook look;
  EXPECT_FALSE(look.hue_sat_for(0.5));
  // With the second map alone, it is used as it is and the weight has no effect.
  look.hue_sat_maps[1] = b;
  EXPECT_EQ(look.hue_sat_for(0.5), b);
  look.hue_sat_maps[0] = a;
  EXPECT_EQ(look.hue_sat_for(0.25)->data, half->data);
  look.hue_sat_maps[1] = uniform(5, 2, 1, {0, 1, 1});
  EXPECT_EQ(look.hue_sat_for(0.25), a);  // different sizes: the first map
}

TEST(ProfileTables, MatricesAndChoice) {
  ProfileLook look;
  // A look with no table at all has nothing to apply, so no matrices are made.
  EXPECT_FALSE(ProfileTables::make(look, 0.5));
  look.look_table = uniform(4, 2, 1, {0, 1, 1});
  const auto t = ProfileTables::make(look, 0.5);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->hue_sat_map);
  EXPECT_EQ(t->look_table, look.look_table);
  // White stays white; the two matrices are inverse.
  for (int r = 0; r < 3; ++r) {
    // Each row summing to 1 means that (1, 1, 1) maps to itself, which fails if the white point
    // adaptation is left out or reversed.
    EXPECT_NEAR(t->to_prophoto[r][0] + t->to_prophoto[r][1] + t->to_prophoto[r][2], 1.0f, 1e-5);
    for (int c = 0; c < 3; ++c) {
      float v = 0;
      for (int k = 0; k < 3; ++k) v += t->to_prophoto[r][k] * t->from_prophoto[k][c];
      EXPECT_NEAR(v, r == c ? 1.0f : 0.0f, 1e-5);
    }
  }
}

TEST(ToneCurve, ReadingAndEvaluation) {
  EXPECT_FALSE(ToneCurve::from_tag(std::vector<double>{0, 0}));
  EXPECT_FALSE(ToneCurve::from_tag(std::vector<double>{0, 0, 1}));
  EXPECT_FALSE(ToneCurve::from_tag(std::vector<double>{0, 0, 1.5, 1}));
  EXPECT_FALSE(ToneCurve::from_tag(std::vector<double>{0.5, 0, 0.5, 1}));
  // Inputs distinct as doubles but equal as floats do not rise.
  EXPECT_FALSE(ToneCurve::from_tag(std::vector<double>{0, 0, 0.5, 0.5, 0.5 + 1e-12, 0.6, 1, 1}));
  // Negative zero compares equal to 0 and so passes the range check.
  EXPECT_TRUE(ToneCurve::from_tag(std::vector<double>{-0.0, 0, 1, 1}));

  const auto id = *ToneCurve::from_tag(std::vector<double>{0, 0, 1, 1});
  // With two points both tangents equal the one slope, so the cubic becomes the straight line.
  for (float x : {0.0f, 0.1f, 0.5f, 0.93f, 1.0f}) EXPECT_FLOAT_EQ(id.eval(x), x);
  EXPECT_EQ(id.eval(-3.0f), 0.0f);
  EXPECT_EQ(id.eval(7.0f), 1.0f);

  const auto s = *ToneCurve::from_tag(std::vector<double>{0.1, 0.05, 0.3, 0.2, 0.6, 0.8, 0.9, 0.95});
  EXPECT_EQ(s.eval(0.1f), 0.05f);
  EXPECT_EQ(s.eval(0.9f), 0.95f);
  EXPECT_EQ(s.eval(0.3f), 0.2f);
  EXPECT_EQ(s.eval(0.0f), 0.05f);  // clamped to the first point
  float last = 0.0f;
  for (int i = 0; i <= 1000; ++i) {
    // The samples cover the curve's own range, 0.1 to 0.9, where no clamping of the input hides a
    // dip.
    const float y = s.eval(0.1f + 0.8f * static_cast<float>(i) / 1000.0f);
    EXPECT_GE(y, last);  // monotone between monotone points
    last = y;
  }
  // A flat middle point has a zero tangent: no overshoot.
  const auto flat = *ToneCurve::from_tag(std::vector<double>{0, 0, 0.5, 0.5, 0.6, 0.5, 1, 1});
  // Between the two points at height 0.5 both tangents are 0, so the curve stays flat even though
  // it rises on either side.
  for (int i = 0; i <= 100; ++i) EXPECT_LE(flat.eval(0.5f + 0.1f * static_cast<float>(i) / 100.0f), 0.5f);
}

TEST(HsvTableJson, ObjectAndArrayForms) {
  // These values have exact float forms, so the expected text holds short decimals.
  HsvTable t = uniform(2, 2, 1, {1.5f, 0.5f, 1.25f});
  t.data[0] = -20.0f;
  const std::string text = json::to_text(t);
  EXPECT_EQ(text,
            "{\"hue_divisions\":2,\"sat_divisions\":2,\"val_divisions\":1,\"data\":[[-20.0,0.5,1.25],[1.5,0.5,1.25],"
            "[1.5,0.5,1.25],[1.5,0.5,1.25]],\"srgb_value\":false}");
  EXPECT_EQ(json::from_text<HsvTable>(text).value(), t);
  // 1 x 2 x 2 divisions need four entries. Two value divisions also let the sRGB flag stand under
  // the tag rules.
  const auto arr = json::from_text<HsvTable>("[1, 2, 2, [[0, 1, 1], [0, 1, 1], [0, 1, 1], [0, 1, 1]], true]");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->val_divisions, 2u);
  EXPECT_TRUE(arr->srgb_value);
  // A table from outside passes the DNG checks: no zero divisions, entries
  // matching the divisions, scales raised to 0.
  for (const char* bad : {"[0, 2, 1, [], false]", "[2, 1, 1, [[0, 1, 1], [0, 1, 1]], false]",
                          "[1, 2, 1, [[0, 1, 1]], false]", "[5000, 2, 1, [], false]"}) {
    // In turn: no hue division, one saturation division, one entry where two are needed, and more
    // than 4096 hue divisions.
    const auto r = json::from_text<HsvTable>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("struct HsvTable"), std::string::npos) << r.error().message();
  }
  // Negative scales are raised to 0 on reading instead of failing the table.
  EXPECT_EQ(json::from_text<HsvTable>("[1, 2, 1, [[0, -1, 1], [0, 1, -3]], false]")->data,
            (std::vector<float>{0, 0, 1, 0, 1, 0}));
  // An object that lacks fields is refused, not filled up with defaults.
  EXPECT_FALSE(json::from_text<HsvTable>("{\"hue_divisions\":1}"));
}

}  // namespace
}  // namespace raw::profile
