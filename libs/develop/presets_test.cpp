/*
 * Checks partial settings from the bottom up: the JSON merge and the scaling first, then both ways
 * of applying a patch, then settings groups and presets. Inputs are mostly JSON text turned into
 * values by J, while results are compared as JSON values or as settings fields. Tables of cases
 * drive the merge, the scaling and the amounts, and print their inputs when a case fails. Presets
 * come last because applying one builds on the earlier steps and adds the appending of masks.
 */
#include "develop/presets.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "develop/settings_json.hpp"
#include "json/json.hpp"

namespace develop::presets {
namespace {

using settings::DevelopSettings;
using settings::Mask;

// Text that does not parse records a test failure and yields a null value, so the calling test
// carries on instead of dereferencing an empty result.
json::Value J(std::string_view text) {
  auto v = json::parse(text);
  if (!v) ADD_FAILURE() << text << ": " << v.error().message();
  return v ? *v : json::Value();
}

// A null in the patch is stored as a value and does not delete the key, and an empty patch object
// changes nothing. Where the two sides differ in kind, as with a list under a patch object, the
// patch's side takes over whole.
TEST(DeepMergeTest, MergesObjectsAndReplacesEverythingElse) {
  struct Case {
    const char* target;
    const char* patch;
    const char* want;
  } cases[] = {
      {R"({"a":{"b":1,"c":2},"d":[1,2]})", R"({"a":{"b":5},"d":[3]})", R"({"a":{"b":5,"c":2},"d":[3]})"},
      {R"({"a":{"b":1,"c":2},"d":[1,2]})", R"({"a":null})", R"({"a":null,"d":[1,2]})"},
      {"7", R"({"x":1})", R"({"x":1})"},
      {R"({"x":1})", "7", "7"},
      {R"({"x":1})", "null", "null"},
      {R"({"x":{"y":1}})", "{}", R"({"x":{"y":1}})"},
      {"{}", R"({"x":{"y":[1]},"z":"t"})", R"({"x":{"y":[1]},"z":"t"})"},
      {R"({"x":[1]})", R"({"x":{"y":2}})", R"({"x":{"y":2}})"},
  };
  for (const Case& c : cases) {
    json::Value target = J(c.target);
    deep_merge(target, J(c.patch));
    EXPECT_EQ(target, J(c.want)) << c.target << " <- " << c.patch;
  }
}

// One float is enough to blend: -4 and 2.0 at 0.5 give -4 + 0.5 × 6 = -1.0, while the integers 3
// and 7 switch. An amount of 2 goes past the target, 10 + 2 × 10 = 30. Keys found only in the base
// are dropped, and keys found only in the target count as null in the base until 0.5. In the last
// row the difference overflows to infinity, which JSON cannot hold, so the result is null.
TEST(ScalePatchTest, NumbersBlendOtherValuesSwitchAtHalf) {
  struct Case {
    const char* base;
    const char* target;
    double amount;
    const char* want;
  } cases[] = {
      {"10.0", "20.0", 0.25, "12.5"},
      {"10.0", "20.0", 1, "20.0"},
      {"10.0", "20.0", 2, "30.0"},
      {"10.0", "20", 0.5, "15.0"},
      {"-4", "2.0", 0.5, "-1.0"},
      {"3", "7", 0.49, "3"},
      {"3", "7", 0.5, "7"},
      {R"("a")", R"("b")", 0.49, R"("a")"},
      {R"("a")", R"("b")", 0.5, R"("b")"},
      {"[1]", "[2,3]", 0.3, "[1]"},
      {"true", "1.0", 0.3, "true"},
      {R"({"x":1.0,"only_base":5})", R"({"x":3.0,"new":"t"})", 0.25, R"({"x":1.5,"new":null})"},
      {R"({"x":1.0})", R"({"x":3.0,"new":"t"})", 0.75, R"({"x":2.5,"new":"t"})"},
      {"1e308", "-1e308", 2, "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(scale_patch(J(c.base), J(c.target), c.amount), J(c.want)) << c.base << " " << c.target;
}

TEST(PartialSettingsTest, MergedAppliesWhiteBalanceScaleRule) {
  DevelopSettings s;
  s.wb.scale = settings::WbScale::Kelvin;
  // A patch that sets temp without naming a scale puts the scale back to Legacy, even though the
  // settings held Kelvin. Naming the scale keeps it, and a patch with only the mode leaves it
  // alone.
  auto legacy = s.merged(J(R"({"wb":{"temp":5200}})"));
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->wb.temp, 5200.0);
  EXPECT_EQ(legacy->wb.scale, settings::WbScale::Legacy);
  EXPECT_EQ(s.merged(J(R"({"wb":{"temp":5200,"scale":"kelvin"}})"))->wb.scale, settings::WbScale::Kelvin);
  EXPECT_EQ(s.merged(J(R"({"wb":{"mode":"auto"}})"))->wb.scale, settings::WbScale::Kelvin);
  // The presence of the key decides, not its value: a null tint still resets the scale, and the
  // merge still succeeds.
  EXPECT_EQ(s.merged(J(R"({"wb":{"tint":null}})"))->wb.scale, settings::WbScale::Legacy);
  EXPECT_EQ(s.merged(J(R"({"wb":3})")).error().message(), "invalid type: integer `3`, expected struct WhiteBalance");
  // merged returns a new record, so the settings it was called on keep their scale through all the
  // calls above.
  EXPECT_EQ(s.wb.scale, settings::WbScale::Kelvin);

  // to_json / from_json.
  EXPECT_EQ(DevelopSettings::from_json(s.to_json()), s);
  EXPECT_EQ(DevelopSettings::from_json(J("5")).error().message(),
            "invalid type: integer `5`, expected struct DevelopSettings");
}

// The numbers move from the settings' own values or defaults: at 0.3, temp is 6500 − 0.3 × 1500 =
// 6050 and max_ev is 3 + 0.3 × 1 = 3.3. Contrast is written as the integer 50 but blends, because
// the settings' side is a float. Treatment, the HDR switch and the scale cannot blend and change
// over at exactly 0.5.
TEST(PartialSettingsTest, ApplyPartialAtAmounts) {
  DevelopSettings s;
  s.light.exposure = 1.0;
  json::Value patch =
      J(R"({"light":{"exposure":2.0,"contrast":50},"treatment":"bw","hdr":{"enabled":true,"max_ev":4.0},)"
        R"("wb":{"scale":"kelvin","temp":5000.0}})");
  struct Case {
    double amount;
    double exposure, contrast, max_ev, temp;
    settings::Treatment treatment;
    bool hdr_on;
    settings::WbScale scale;
  } cases[] = {
      {0.0, 1.0, 0.0, 3.0, 6500, settings::Treatment::Color, false, settings::WbScale::Legacy},
      {0.3, 1.3, 15.0, 3.3, 6050, settings::Treatment::Color, false, settings::WbScale::Legacy},
      {0.5, 1.5, 25.0, 3.5, 5750, settings::Treatment::Bw, true, settings::WbScale::Kelvin},
      {1.0, 2.0, 50.0, 4.0, 5000, settings::Treatment::Bw, true, settings::WbScale::Kelvin},
  };
  for (const Case& c : cases) {
    Applied a = apply_partial(s, patch, c.amount);
    ASSERT_FALSE(a.error.has_value()) << c.amount << ": " << a.error->message();
    const DevelopSettings& r = a.settings;
    EXPECT_DOUBLE_EQ(r.light.exposure, c.exposure) << c.amount;
    EXPECT_DOUBLE_EQ(r.light.contrast, c.contrast) << c.amount;
    EXPECT_DOUBLE_EQ(r.hdr.max_ev, c.max_ev) << c.amount;
    EXPECT_DOUBLE_EQ(r.wb.temp, c.temp) << c.amount;
    EXPECT_EQ(r.treatment, c.treatment) << c.amount;
    EXPECT_EQ(r.hdr.enabled, c.hdr_on) << c.amount;
    EXPECT_EQ(r.wb.scale, c.scale) << c.amount;
  }
  // At amount 0 the whole record must come back equal, not just the fields the patch names.
  EXPECT_EQ(apply_partial(s, patch, 0.0).settings, s);

  // Within 1e-9 of 1 the patch goes in unscaled.
  json::Value exposure = J(R"({"light":{"exposure":2.0}})");
  // The amount is off by 1e-10, inside the tolerance. Scaling would give about 2.0000000001, so
  // the exact comparison shows that no scaling took place.
  EXPECT_EQ(apply_partial(s, exposure, 1.0000000001).settings.light.exposure, 2.0);
  EXPECT_DOUBLE_EQ(apply_partial(s, exposure, 1.001).settings.light.exposure, 2.001);
}

TEST(PartialSettingsTest, ApplyPartialClampsAndReportsFailedMerges) {
  DevelopSettings s;
  s.light.contrast = 300;  // out of range, as read from a file
  // Clamping covers the whole record: the patch's exposure of 9 comes down to 5, and the contrast
  // of 300, which the patch never mentions, comes down to 100.
  Applied over = apply_partial(s, J(R"({"light":{"exposure":9.0}})"), 1.0);
  EXPECT_FALSE(over.error.has_value());
  EXPECT_EQ(over.settings.light.exposure, 5.0);
  EXPECT_EQ(over.settings.light.contrast, 100.0);

  // Merging null replaces the whole settings tree, so nothing is left to read back as settings.
  // The result is then the given record after clamping, with contrast at 100 and the error set.
  Applied null_patch = apply_partial(s, json::Value(), 1.0);
  ASSERT_TRUE(null_patch.error.has_value());
  EXPECT_EQ(null_patch.error->message(), "invalid type: null, expected struct DevelopSettings");
  DevelopSettings clamped = s;
  clamped.light.contrast = 100;
  EXPECT_EQ(null_patch.settings, clamped);

  // One field of the wrong type refuses the whole patch, and the result is the same clamped record
  // as for the null patch.
  Applied bad = apply_partial(s, J(R"({"light":{"exposure":"x"}})"), 1.0);
  ASSERT_TRUE(bad.error.has_value());
  EXPECT_EQ(bad.error->message(), "invalid type: string \"x\", expected f64");
  EXPECT_EQ(bad.settings, clamped);

  // A NaN in the record becomes the control's default.
  DevelopSettings nan;
  nan.light.exposure = std::nan("");
  EXPECT_EQ(apply_partial(nan, J("{}"), 1.0).settings.light.exposure, 0.0);
}

// Given the settings' own tree, the outcome is apply_partial's at 1:
// merged, clamped, refused alike.
TEST(PartialSettingsTest, ApplyWithTreeIsApplyPartialAtOne) {
  DevelopSettings s;
  s.light.contrast = 300;
  s.light.exposure = 1.0;
  // The tree is written from the same record that is passed beside it, before any clamping, so it
  // still holds the contrast of 300.
  const json::Value tree = s.to_json();
  // The patches cover a value to clamp, a temp without a scale, a switched choice, no change at
  // all, and two merges that fail.
  for (const char* patch : {R"({"light":{"exposure":9.0}})", R"({"wb":{"temp":5000.0}})", R"({"treatment":"bw"})",
                            "{}", "null", R"({"light":{"exposure":"x"}})"}) {
    const json::Value p = J(patch);
    const Applied want = apply_partial(s, p, 1.0), got = apply_partial_with_tree(s, tree, p);
    EXPECT_EQ(got.settings, want.settings) << patch;
    EXPECT_EQ(got.settings.wb.scale, want.settings.wb.scale) << patch;
    EXPECT_EQ(got.error.has_value(), want.error.has_value()) << patch;
    // The messages are read only when both sides hold an error, since dereferencing an empty
    // optional is undefined. A mismatch has already been reported by the check before.
    if (got.error && want.error) {
      EXPECT_EQ(got.error->message(), want.error->message()) << patch;
    }
  }
}

TEST(PartialSettingsTest, KeysTheWrittenSettingsLeaveOutScaleAgainstDefaults) {
  // HDR at its defaults and a legacy scale are left out of the written
  // settings; below 0.5 they must not become null and fail the merge.
  DevelopSettings s;
  json::Value patch = J(R"({"hdr":{"enabled":true,"max_ev":5.0},"wb":{"scale":"kelvin","temp":5500.0},)"
                        R"("profile":{"camera_local_tone":true,"amount":50.0}})");
  // With the defaults as base, max_ev is 3 + 0.3 × (5 − 3) = 3.6, temp is 6500 − 0.3 × 1000 = 6200
  // and the profile amount is 100 − 0.3 × 50 = 85. The switches and the scale stay at their
  // defaults because 0.3 is below the half.
  Applied a = apply_partial(s, patch, 0.3);
  ASSERT_FALSE(a.error.has_value()) << a.error->message();
  EXPECT_FALSE(a.settings.hdr.enabled);
  EXPECT_DOUBLE_EQ(a.settings.hdr.max_ev, 3.6);
  EXPECT_EQ(a.settings.wb.scale, settings::WbScale::Legacy);
  EXPECT_DOUBLE_EQ(a.settings.wb.temp, 6200.0);
  EXPECT_FALSE(a.settings.profile.camera_local_tone);
  EXPECT_DOUBLE_EQ(a.settings.profile.amount, 85.0);
}

TEST(SettingsGroupTest, NamesKeysAndDefaultCopy) {
  EXPECT_EQ(kSettingsGroupNames.size(), 20u);
  std::vector<SettingsGroup> def = default_copy();
  ASSERT_EQ(def.size(), 16u);
  EXPECT_EQ(def.front(), SettingsGroup::Profile);
  // Positions 13 and 14 pin the place where the default copy jumps from Geometry to LensBlur. The
  // error text below lists four names between these two: crop, masks, spots and redEye.
  EXPECT_EQ(def[13], SettingsGroup::Geometry);
  EXPECT_EQ(def[14], SettingsGroup::LensBlur);
  EXPECT_EQ(def[15], SettingsGroup::Calibration);
  EXPECT_EQ(group_label(SettingsGroup::Spots), "Remove");
  EXPECT_EQ(group_label(SettingsGroup::Masks), "Masking");
  // The two iterators come from separate calls, which works only as long as group_keys returns a
  // view of the same storage each time.
  EXPECT_EQ(std::vector<std::string_view>(group_keys(SettingsGroup::ColorMixer).begin(),
                                          group_keys(SettingsGroup::ColorMixer).end()),
            (std::vector<std::string_view>{"mixer", "bw_mix", "point_colors"}));
  // Every settings key but version, process and disabled_sections is in
  // exactly one group.
  std::map<std::string_view, int> seen;
  // Counting each key over all groups catches a key listed twice, and the number of distinct keys
  // catches one added or lost. A new settings key needs a group and a new total here.
  for (std::size_t g = 0; g < kSettingsGroupCount; ++g)
    for (std::string_view k : group_keys(static_cast<SettingsGroup>(g))) ++seen[k];
  EXPECT_EQ(seen.size(), 25u);
  for (auto [k, n] : seen) EXPECT_EQ(n, 1) << k;

  EXPECT_EQ(json::from_value<SettingsGroup>(J(R"("whiteBalance")")), SettingsGroup::WhiteBalance);
  // A group is also read from an object with the group's name as its single key and null as the
  // value.
  EXPECT_EQ(json::from_value<SettingsGroup>(J(R"({"lensBlur":null})")), SettingsGroup::LensBlur);
  // hdr is a key of the settings but not a group of its own; it travels with the Light group, as
  // the extraction test shows.
  EXPECT_EQ(json::from_value<SettingsGroup>(J(R"("hdr")")).error().message(),
            "unknown variant `hdr`, expected one of `profile`, `treatment`, `whiteBalance`, `light`, `toneCurve`, "
            "`color`, `colorMixer`, `colorGrading`, `effects`, `vignette`, `grain`, `detail`, `optics`, `geometry`, "
            "`crop`, `masks`, `spots`, `redEye`, `lensBlur`, `calibration`");
  EXPECT_EQ(json::to_value(SettingsGroup::RedEye), json::Value("redEye"));
}

TEST(SettingsGroupTest, ExtractGroups) {
  DevelopSettings s;
  s.light.exposure = 1;
  // No groups give an empty object rather than null. The difference matters when the result is
  // applied: an empty object changes nothing, while null makes the merge fail.
  EXPECT_EQ(extract_groups(s, {}), json::Value::object());
  std::vector<SettingsGroup> light = {SettingsGroup::Light};
  json::Value only_light = extract_groups(s, light);
  ASSERT_TRUE(only_light.is_object());
  EXPECT_EQ(only_light.as_object().size(), 1u);
  EXPECT_EQ(only_light["light"]["exposure"], json::Value(1.0));
  // Naming a group twice gives the same result as naming it once.
  std::vector<SettingsGroup> twice = {SettingsGroup::Light, SettingsGroup::Light};
  EXPECT_EQ(extract_groups(s, twice), only_light);
  // Light gave a single key above because HDR at its defaults is not written. Once HDR is switched
  // on, the same group carries both keys.
  s.hdr.enabled = true;
  EXPECT_TRUE(extract_groups(s, light).find("hdr"));

  Preset p = Preset::from_settings("u.1", "Mine", "User", s, default_copy());
  EXPECT_FALSE(p.favorite);
  EXPECT_FALSE(p.builtin);
  for (const char* key : {"version", "process", "disabled_sections", "crop", "masks"})
    EXPECT_FALSE(p.settings.find(key)) << key;
  EXPECT_TRUE(p.settings.find("lens_blur"));
  // Applying the extracted groups to default settings gives them back.
  Applied back = apply_partial(DevelopSettings{}, p.settings, 1.0);
  EXPECT_EQ(back.settings.light, s.light);
  EXPECT_EQ(back.settings.hdr, s.hdr);
}

// Builds a mask with one Sky component, so two masks made with the same name differ at most in id
// and amount.
Mask named(std::string name, std::uint32_t id, double amount = 100) {
  Mask m;
  m.name = std::move(name);
  m.id = id;
  m.adjust.amount = amount;
  m.components.push_back(settings::MaskComponent{std::nullopt, settings::MaskOp::Add, false, settings::shape::Sky{}});
  return m;
}

TEST(PresetTest, ApplyAppendsMasks) {
  Preset p;
  p.id = "zv.sky";
  p.settings = J(R"({"light":{"exposure":1.0}})");
  // The second Sky differs from the first only in id and amount, and that is not enough for it to
  // be appended as a separate mask.
  p.settings["masks"] = json::to_value(std::vector<Mask>{named("Sky", 40, 150), named("Sky", 41), named("Other", 0)});
  // An entry that does not read as a mask is passed over; it neither fails the preset nor holds
  // back the other masks.
  p.settings["masks"].push_back(J(R"({"id":"not a mask"})"));

  DevelopSettings s;
  s.masks = {named("A", 2), named("B", 7)};
  s.masks[1].components.clear();
  Applied once = p.apply(s, 1.0);
  ASSERT_FALSE(once.error.has_value());
  EXPECT_EQ(once.settings.light.exposure, 1.0);
  // The two masks already there come first, followed by one Sky and Other. New ids count up from
  // the highest existing one, 7, so they are 8 and 9 whatever ids the preset stored.
  ASSERT_EQ(once.settings.masks.size(), 4u);
  EXPECT_EQ(once.settings.masks[2].name, "Sky");
  EXPECT_EQ(once.settings.masks[2].id, 8u);
  EXPECT_EQ(once.settings.masks[2].adjust.amount, 150.0);
  EXPECT_EQ(once.settings.masks[3].name, "Other");
  EXPECT_EQ(once.settings.masks[3].id, 9u);
  // Applying it again adds nothing.
  EXPECT_EQ(p.apply(once.settings, 1.0).settings.masks.size(), 4u);

  EXPECT_EQ(p.apply(DevelopSettings{}, 1.0).settings.masks[0].id, 1u);
  // The mask's stored amount of 150 is scaled by the preset's: 150 × 0.5 = 75, while 150 × 2 = 300
  // is held at 200.
  EXPECT_EQ(p.apply(DevelopSettings{}, 0.5).settings.masks[0].adjust.amount, 75.0);
  EXPECT_EQ(p.apply(DevelopSettings{}, 2.0).settings.masks[0].adjust.amount, 200.0);
  // Even at amount 0 the masks are appended, with their own amount at 0, although the exposure
  // does not move.
  Applied zero = p.apply(DevelopSettings{}, 0.0);
  ASSERT_EQ(zero.settings.masks.size(), 2u);
  EXPECT_EQ(zero.settings.masks[0].adjust.amount, 0.0);
  EXPECT_EQ(zero.settings.light.exposure, 0.0);

  // Ids saturate.
  DevelopSettings full;
  // This is the largest 32-bit id. The appended masks stay at it, where adding one would wrap
  // round to 0.
  full.masks = {named("X", 4294967295u)};
  Applied sat = p.apply(full, 1.0);
  EXPECT_EQ(sat.settings.masks.back().id, 4294967295u);

  // An empty masks list merges like any list.
  Preset empty;
  empty.settings = J(R"({"masks":[]})");
  // At full amount the empty list replaces the two masks; at 0.3, below the half, the existing
  // list stays.
  EXPECT_TRUE(empty.apply(s, 1.0).settings.masks.empty());
  EXPECT_EQ(empty.apply(s, 0.3).settings.masks.size(), 2u);
}

TEST(PresetTest, JsonForm) {
  auto p = json::from_text<Preset>(R"({"id":"a","name":"A","group":"User","settings":{"wb":{},"light":{}}})");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->favorite);
  EXPECT_FALSE(p->builtin);
  // Keys inside settings come out sorted, light before wb, while the preset's own fields keep the
  // order of their declaration. Both flags are written even when the input left them out.
  EXPECT_EQ(json::to_text(*p),
            R"({"id":"a","name":"A","group":"User","settings":{"light":{},"wb":{}},"favorite":false,"builtin":false})");
  // Column 35 is the closing brace, where the reader knows that group is missing. reason() gives
  // the message without the position.
  EXPECT_EQ(json::from_text<Preset>(R"({"id":"a","name":"A","settings":{}})").error().message(),
            "missing field `group` at line 1 column 35");
  EXPECT_EQ(json::from_text<Preset>(R"({"group":"g","settings":{}})").error().reason(), "missing field `id`");
  // A null counts as a present value and is kept as null.
  EXPECT_EQ(json::from_text<Preset>(R"({"id":"a","name":"A","group":"g","settings":null})")->settings, json::Value());
  // A preset may also be a list in field order, here with the two flags left out. Two elements are
  // too few, as the next check shows.
  auto positional = json::from_value<Preset>(J(R"(["a","A","User",{}])"));
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->group, "User");
  EXPECT_EQ(json::from_value<Preset>(J(R"(["a","A"])")).error().message(),
            "invalid length 2, expected struct Preset with 6 elements");

  // The values follow the declaration order of Preset's fields, so reordering those fields would
  // change what this line sets.
  Preset one{"a", "A", "User", json::Value::object(), true, false};
  EXPECT_EQ(json::to_pretty(std::vector<Preset>{one}),
            "[\n  {\n    \"id\": \"a\",\n    \"name\": \"A\",\n    \"group\": \"User\",\n    \"settings\": {},\n"
            "    \"favorite\": true,\n    \"builtin\": false\n  }\n]");
  auto list = json::from_text<std::vector<Preset>>(json::to_pretty(std::vector<Preset>{one, one}));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1], one);
}

}  // namespace
}  // namespace develop::presets
