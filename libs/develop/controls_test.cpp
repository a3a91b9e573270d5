/*
 * Checks the develop control tables and the functions that use them. A text id goes through
 * split_indexed and find to a row of CONTROLS or INDEXED; get and set then read or write the
 * matching field of a DevelopSettings record, while the row itself converts slider positions,
 * formats values and writes JSON. Several tests address rows by position or compare row addresses,
 * so reordering a table breaks them even when each row stays correct. Each test builds its own
 * records, so the tests can run in any order.
 */
#include "develop/controls.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "develop/settings.hpp"
#include "develop/settings_json.hpp"
#include "json/json.hpp"

namespace develop::controls {
namespace {

using settings::DevelopSettings;

// NaN never equals itself, so it serves here as an input, and a NaN result has to be checked with
// std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ControlsTest, TablesAreWellFormed) {
  // ASSERT leaves the test at once on a wrong size, which keeps the fixed positions below, such as
  // CONTROLS[121] and INDEXED[9], within bounds.
  ASSERT_EQ(CONTROLS.size(), 122u);
  ASSERT_EQ(INDEXED.size(), 10u);
  std::set<std::string_view> ids;
  DevelopSettings defaults;
  for (std::size_t i = 0; i < CONTROLS.size(); ++i) {
    const ControlSpec& row = CONTROLS[i];
    // insert reports false for an id already present, so two rows sharing an id fail here.
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    EXPECT_LE(row.min, row.default_value) << row.id;
    EXPECT_LE(row.default_value, row.max) << row.id;
    EXPECT_GT(row.step, 0.0) << row.id;
    EXPECT_NE(row.section, Section::PointColor);
    EXPECT_NE(row.section, Section::RedEye);
    // Every row's default is the default record's value of its field.
    EXPECT_EQ(get(defaults, row.id), row.default_value) << row.id;
    // Comparing addresses proves that find returns the table's own row, not an equal row
    // elsewhere.
    EXPECT_EQ(find(row.id), &row);
  }
  for (const ControlSpec& row : INDEXED)
    EXPECT_TRUE(row.section == Section::PointColor || row.section == Section::RedEye) << row.id;

  // Spot checks of whole rows, first, middle and last.
  EXPECT_EQ(CONTROLS[0].id, "profile.amount");
  const ControlSpec& exposure = CONTROLS[3];
  EXPECT_EQ(exposure.id, "light.exposure");
  EXPECT_EQ(exposure.label, "Exposure");
  EXPECT_EQ(exposure.section, Section::Light);
  EXPECT_EQ(exposure.min, -5.0);
  EXPECT_EQ(exposure.max, 5.0);
  EXPECT_EQ(exposure.step, 0.01);
  EXPECT_EQ(exposure.decimals, 2);
  EXPECT_EQ(exposure.track.kind, TrackKind::Centered);
  const ControlSpec& orange_hue = CONTROLS[29];
  EXPECT_EQ(orange_hue.id, "mixer.orange.hue");
  // The Track parts are kind, band, from and to: a hue track carries a band number, a gradient
  // carries its two end colours.
  EXPECT_EQ(orange_hue.track, (Track{TrackKind::Hue, 1, {}, {}}));
  const ControlSpec* refine = find("curve.refineSaturation");
  ASSERT_NE(refine, nullptr);
  EXPECT_EQ(refine->track, (Track{TrackKind::Gradient, 0, "#7a7a7a", "#d85a3a"}));
  EXPECT_EQ(CONTROLS[121].id, "crop.angle");
  EXPECT_EQ(CONTROLS[121].section, Section::Geometry);
  EXPECT_EQ(find("wb.temp")->section, Section::Color);
  EXPECT_EQ(find("enhance.denoise")->section, Section::Detail);
  EXPECT_EQ(INDEXED[9].id, "redEye.darken");
  EXPECT_EQ(INDEXED[9].track, (Track{TrackKind::Gradient, 0, "#d0d0d0", "#101010"}));

  // Rows per section, as the section reset relies on them.
  std::map<Section, int> per_section;
  // operator[] starts a new section at zero. The ten counts below add up to 110, so the other 12
  // of the 122 rows belong to sections not counted here.
  for (const ControlSpec& row : CONTROLS) ++per_section[row.section];
  EXPECT_EQ(per_section[Section::Light], 13);
  EXPECT_EQ(per_section[Section::Curve], 8);
  EXPECT_EQ(per_section[Section::Color], 4);
  EXPECT_EQ(per_section[Section::Mixer], 24);
  EXPECT_EQ(per_section[Section::BwMix], 8);
  EXPECT_EQ(per_section[Section::Grading], 14);
  EXPECT_EQ(per_section[Section::Detail], 11);
  EXPECT_EQ(per_section[Section::Optics], 13);
  EXPECT_EQ(per_section[Section::Geometry], 8);
  EXPECT_EQ(per_section[Section::Calibration], 7);
}

// The first dot ends the list name, the second ends the index, and the rest is the field, even
// when it is empty or holds more dots. The index may have one plus sign and leading zeros, and
// must fit 64 bits: 18446744073709551615 passes and one more fails. Splitting does not check that
// the names exist, so "a.1.b.c" is accepted.
TEST(ControlsTest, SplitIndexed) {
  struct Case {
    std::string_view id;
    std::optional<IndexedId> want;
  } cases[] = {
      {"pointColor.2.hueShift", IndexedId{"pointColor", 2, "hueShift"}},
      {"pointColor.+3.range", IndexedId{"pointColor", 3, "range"}},
      {"pointColor.007.range", IndexedId{"pointColor", 7, "range"}},
      {"redEye.0.", IndexedId{"redEye", 0, ""}},
      {"a.1.b.c", IndexedId{"a", 1, "b.c"}},
      {"x.18446744073709551615.f", IndexedId{"x", 18446744073709551615ull, "f"}},
      {"x.18446744073709551616.f", std::nullopt},
      {"pointColor.-1.range", std::nullopt},
      {"pointColor..range", std::nullopt},
      {"pointColor.+.range", std::nullopt},
      {"pointColor.++1.range", std::nullopt},
      {"pointColor.x.range", std::nullopt},
      {"pointColor.hueShift", std::nullopt},
      {"pointColor", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(split_indexed(c.id), c.want) << c.id;
}

// Ids match exactly, including case and spaces. An indexed id finds the same row for any valid
// index, because the row describes the field and not the element; without an index it finds
// nothing.
TEST(ControlsTest, Find) {
  EXPECT_EQ(find("light.exposure"), &CONTROLS[3]);
  EXPECT_EQ(find("Light.Exposure"), nullptr);
  EXPECT_EQ(find("light.exposure "), nullptr);
  EXPECT_EQ(find("pointColor.hueShift"), nullptr);
  EXPECT_EQ(find("pointColor.7.hueShift"), &INDEXED[0]);
  EXPECT_EQ(find("pointColor.+3.range"), &INDEXED[4]);
  EXPECT_EQ(find("pointColor.007.range"), &INDEXED[4]);
  EXPECT_EQ(find("redEye.0.darken"), &INDEXED[9]);
  // These fail either in the index or in the field: "pointColor.0.1.hueShift" splits into the
  // field "1.hueShift", and hueShift is no field of redEye. A fixed row such as the mixer's takes
  // no index.
  for (auto id : {"pointColor.-1.range", "pointColor..range", "pointColor.x.range", "pointColor.0.1.hueShift",
                  "mixer.0.hue", "redEye.0.hueShift"})
    EXPECT_EQ(find(id), nullptr) << id;
}

// set returns true when the id leads to a field, even if the value had to be changed to fit.
TEST(ControlsTest, SetClampsAndReplacesNonFinite) {
  DevelopSettings s;
  EXPECT_TRUE(set(s, "light.exposure", 7));
  EXPECT_EQ(s.light.exposure, 5.0);
  EXPECT_TRUE(set(s, "light.exposure", -7));
  EXPECT_EQ(s.light.exposure, -5.0);
  EXPECT_TRUE(set(s, "light.exposure", kNaN));
  EXPECT_EQ(s.light.exposure, 0.0);
  // Infinity is not finite, so it is replaced as NaN is, not clamped as a large finite number
  // would be.
  EXPECT_TRUE(set(s, "hdr.maxEv", std::numeric_limits<double>::infinity()));
  EXPECT_EQ(s.hdr.max_ev, 3.0);

  // Writing the temperature must leave the white balance mode and scale alone; only the number is
  // clamped, from 1000 up to 2000.
  s.wb.mode = settings::WbMode::Custom;
  s.wb.scale = settings::WbScale::Kelvin;
  EXPECT_TRUE(set(s, "wb.temp", 1000));
  EXPECT_EQ(s.wb.temp, 2000.0);
  EXPECT_EQ(s.wb.mode, settings::WbMode::Custom);
  EXPECT_EQ(s.wb.scale, settings::WbScale::Kelvin);

  EXPECT_TRUE(set(s, "crop.angle", 12.5));
  EXPECT_EQ(s.crop.geometry.angle, 12.5);

  // The first id is unknown; the second is valid but names an element of an empty list. Both must
  // fail without changing anything in the record.
  DevelopSettings before = s;
  EXPECT_FALSE(set(s, "light.nothing", 1));
  EXPECT_FALSE(set(s, "pointColor.0.hueShift", 150));
  EXPECT_EQ(s, before);

  // Once element 0 exists the same id works, so set never creates list elements itself.
  s.point_colors.emplace_back();
  EXPECT_TRUE(set(s, "pointColor.0.hueShift", 150));
  EXPECT_EQ(s.point_colors[0].hue_shift, 100.0);
  EXPECT_TRUE(set(s, "pointColor.0.lumRange", kNaN));
  EXPECT_EQ(s.point_colors[0].lum_range, 50.0);
}

TEST(ControlsTest, GetReturnsStoredValuesUnclamped) {
  DevelopSettings s;
  s.light.contrast = 300;
  EXPECT_EQ(get(s, "light.contrast"), 300.0);
  // Reading and writing back is not neutral for an out-of-range value: get gives 300 and set
  // stores 100.
  ASSERT_TRUE(set(s, "light.contrast", *get(s, "light.contrast")));
  EXPECT_EQ(s.light.contrast, 100.0);

  s.red_eye.emplace_back();
  s.red_eye[0].darken = 70;
  EXPECT_EQ(get(s, "redEye.0.darken"), 70.0);
  // A missing list element gives the same empty result as an unknown id.
  EXPECT_EQ(get(s, "redEye.1.darken"), std::nullopt);
  EXPECT_EQ(get(s, "redEye.0.pupilSize"), 50.0);
  EXPECT_EQ(get(s, "nothing"), std::nullopt);
  s.light.exposure = kNaN;
  EXPECT_TRUE(std::isnan(*get(s, "light.exposure")));
}

TEST(ControlsTest, IndexedInstances) {
  DevelopSettings s;
  EXPECT_TRUE(indexed_instances(s).empty());
  s.point_colors.resize(2);
  s.red_eye.resize(1);
  auto all = indexed_instances(s);
  // Eight point colour rows times two elements plus two red-eye rows times one element make 18.
  // The order is row by row, then by element, so both hueShift entries come before the first
  // satShift.
  ASSERT_EQ(all.size(), 18u);
  EXPECT_EQ(all[0].first, "pointColor.0.hueShift");
  EXPECT_EQ(all[1].first, "pointColor.1.hueShift");
  EXPECT_EQ(all[2].first, "pointColor.0.satShift");
  EXPECT_EQ(all[15].first, "pointColor.1.lumRange");
  EXPECT_EQ(all[16].first, "redEye.0.pupilSize");
  EXPECT_EQ(all[17].first, "redEye.0.darken");
  EXPECT_EQ(all[17].second, &INDEXED[9]);
}

// The lower half of the slider is linear from 2000 to 7000, so 4500 sits at 2500 / 5000 / 2 =
// 0.25. The upper half is logarithmic up to 50000: the value is 7000 + 1000 * (44^u - 1), with u
// running from 0 to 1, and 10000 sits at 0.5 + 0.5 * ln 4 / ln 44 = 0.68317.
TEST(ControlsTest, TemperatureSliderUsesSplitScale) {
  const ControlSpec& temp = *find("wb.temp");
  EXPECT_DOUBLE_EQ(temp.position(2000), 0.0);
  EXPECT_DOUBLE_EQ(temp.position(4500), 0.25);
  EXPECT_DOUBLE_EQ(temp.position(6500), 0.45);
  EXPECT_DOUBLE_EQ(temp.position(7000), 0.5);
  EXPECT_NEAR(temp.position(10000), 0.68317, 1e-5);
  EXPECT_DOUBLE_EQ(temp.position(50000), 1.0);
  // The two directions treat NaN differently: position gives the place of 6500, while value_at
  // gives the low end, 2000.
  EXPECT_DOUBLE_EQ(temp.position(kNaN), 0.45);
  EXPECT_DOUBLE_EQ(temp.position(100), 0.0);
  EXPECT_DOUBLE_EQ(temp.value_at(0.25), 4500);
  EXPECT_DOUBLE_EQ(temp.value_at(0.5), 7000);
  EXPECT_NEAR(temp.value_at(0.75), 7000 + 1000 * (std::sqrt(44.0) - 1), 1e-6);
  EXPECT_NEAR(temp.value_at(0.75), 12633, 1);
  EXPECT_DOUBLE_EQ(temp.value_at(1), 50000);
  EXPECT_DOUBLE_EQ(temp.value_at(1.5), 50000);
  EXPECT_DOUBLE_EQ(temp.value_at(kNaN), 2000);
  // The values lie on both sides of the join at 7000, so both halves must invert each other.
  for (double v : {2500.0, 6900.0, 7100.0, 20000.0, 45000.0}) EXPECT_NEAR(temp.value_at(temp.position(v)), v, 1e-6);

  // An ordinary row is linear over its range: 0.25 gives -5 + 0.25 * 10 = -2.5, and 9 is clamped
  // to 5 first.
  const ControlSpec& exposure = *find("light.exposure");
  EXPECT_DOUBLE_EQ(exposure.position(0), 0.5);
  EXPECT_DOUBLE_EQ(exposure.position(9), 1.0);
  EXPECT_DOUBLE_EQ(exposure.value_at(0.25), -2.5);
  // The same split-scale shape does not apply to rows other than wb.temp.
  EXPECT_DOUBLE_EQ(find("wb.tint")->position(0), 0.5);
}

// The sign comes from the value before rounding, so 0.001 prints "+0.00" but 0 prints "0.00".
// Exact ties go to the even digit: 0.125 gives 0.12 and 0.375 gives 0.38. Rows such as wb.temp and
// grain.amount show no plus.
TEST(ControlsTest, Format) {
  struct Case {
    std::string_view id;
    double value;
    std::string_view text;
  } cases[] = {
      {"light.exposure", 0.5, "+0.50"},   {"light.exposure", -0.5, "-0.50"}, {"light.exposure", 0, "0.00"},
      {"light.exposure", 0.001, "+0.00"}, {"light.exposure", -0.001, "-0.00"}, {"wb.tint", 10, "+10"},
      {"wb.temp", 6500, "6500"},          {"grain.amount", 25, "25"},         {"detail.sharpenRadius", 1, "1.0"},
      {"crop.angle", -1.5, "-1.50"},      {"crop.angle", 0.125, "+0.12"},     {"crop.angle", 0.375, "+0.38"},
      {"wb.tint", 2.5, "+2"},             {"wb.tint", 3.5, "+4"},             {"profile.amount", 100, "100"},
  };
  for (const Case& c : cases) EXPECT_EQ(find(c.id)->format(c.value), c.text) << c.id << " " << c.value;
}

TEST(ControlsTest, JsonForms) {
  // The value form prints its keys in alphabetical order, and the track holds only the keys its
  // kind uses.
  EXPECT_EQ(json::to_text(control_to_value(*find("mixer.orange.hue"))),
            R"({"decimals":0,"default":0.0,"id":"mixer.orange.hue","label":"Orange Hue","max":100.0,"min":-100.0,)"
            R"("section":"mixer","step":1.0,"track":{"band":1,"kind":"hue"}})");
  EXPECT_EQ(json::to_text(control_to_value(*find("curve.refineSaturation"))["track"]),
            R"({"from":"#7a7a7a","kind":"gradient","to":"#d85a3a"})");
  // Written straight as text, the keys keep their declared order.
  std::string text;
  json::StringSink sink(text);
  {
    // The block destroys the writer before the text is compared.
    json::TextWriter w(sink);
    write_control(w, *find("light.exposure"));
  }
  EXPECT_EQ(text, R"({"id":"light.exposure","label":"Exposure","section":"light","min":-5.0,"max":5.0,)"
                  R"("default":0.0,"step":0.01,"decimals":2,"track":{"kind":"centered"}})");

  EXPECT_EQ(json::from_value<Section>(json::Value("pointColor")), Section::PointColor);
  EXPECT_EQ(json::from_value<Section>(json::Value("bwMix")), Section::BwMix);
  // The settings key point_colors is not a section name; sections read only the camel-case names
  // listed in the error.
  EXPECT_EQ(json::from_value<Section>(json::Value("point_colors")).error().message(),
            "unknown variant `point_colors`, expected one of `light`, `curve`, `color`, `mixer`, `bwMix`, `grading`, "
            "`effects`, `vignette`, `grain`, `detail`, `optics`, `geometry`, `profile`, `calibration`, "
            "`pointColor`, `redEye`");
  EXPECT_EQ(json::to_value(Section::RedEye), json::Value("redEye"));
}

}  // namespace
}  // namespace develop::controls
