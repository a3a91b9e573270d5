// The JSON form of the develop records: golden bytes, round trips in every
// input kind and in positional form, omissions, and error texts.
#include "develop/settings_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "develop/testing.hpp"
#include "json/json.hpp"

namespace develop::settings {
namespace {

// Pins the exact text, hashes and error messages that the develop records produce and accept, so
// that a change in the format shows up as a failing test. Records come from default construction
// or testing::rich_settings, are written with json::to_text, and go back in through read_as, which
// sends one text down one of three reading paths. The larger tests are tables: a row holds an edit
// or an input with its expected outcome, and a loop at the end runs the rows. The tests share no
// mutable state and can run in any order, but several rely on what the rich records hold at given
// indices.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The compact text of a default record, group by group.
const char kDefaultText[] =
    R"({"version":1,"process":2,"profile":{"id":"zv.color","amount":100.0},"treatment":"color",)"
    R"("wb":{"mode":"asShot","temp":6500.0,"tint":0.0},)"
    R"("light":{"exposure":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,"whites":0.0,"blacks":0.0},)"
    R"("curve":{"highlights":0.0,"lights":0.0,"darks":0.0,"shadows":0.0,"split_shadows":25.0,"split_mid":50.0,)"
    R"("split_highlights":75.0,"master":[],"red":[],"green":[],"blue":[],"refine_saturation":100.0},)"
    R"("color":{"vibrance":0.0,"saturation":0.0},)"
    R"("mixer":{"red":{"hue":0.0,"sat":0.0,"lum":0.0},"orange":{"hue":0.0,"sat":0.0,"lum":0.0},)"
    R"("yellow":{"hue":0.0,"sat":0.0,"lum":0.0},"green":{"hue":0.0,"sat":0.0,"lum":0.0},)"
    R"("aqua":{"hue":0.0,"sat":0.0,"lum":0.0},"blue":{"hue":0.0,"sat":0.0,"lum":0.0},)"
    R"("purple":{"hue":0.0,"sat":0.0,"lum":0.0},"magenta":{"hue":0.0,"sat":0.0,"lum":0.0}},)"
    R"("point_colors":[],)"
    R"("bw_mix":{"red":0.0,"orange":0.0,"yellow":0.0,"green":0.0,"aqua":0.0,"blue":0.0,"purple":0.0,"magenta":0.0},)"
    R"("grading":{"shadows":{"hue":0.0,"sat":0.0,"lum":0.0},"midtones":{"hue":0.0,"sat":0.0,"lum":0.0},)"
    R"("highlights":{"hue":0.0,"sat":0.0,"lum":0.0},"global":{"hue":0.0,"sat":0.0,"lum":0.0},)"
    R"("blending":50.0,"balance":0.0},)"
    R"("effects":{"texture":0.0,"clarity":0.0,"dehaze":0.0},)"
    R"("vignette":{"amount":0.0,"midpoint":50.0,"roundness":0.0,"feather":50.0,"highlights":0.0,)"
    R"("style":"highlightPriority"},)"
    R"("grain":{"amount":0.0,"size":25.0,"roughness":50.0,"seed":0},)"
    R"("detail":{"sharpen_amount":0.0,"sharpen_radius":1.0,"sharpen_detail":25.0,"sharpen_masking":0.0,)"
    R"("nr_luminance":0.0,"nr_detail":50.0,"nr_contrast":0.0,"nr_color":0.0,"nr_color_detail":50.0,)"
    R"("nr_color_smoothness":50.0},)"
    R"("optics":{"remove_ca":false,"lens_profile":false,"profile_distortion":100.0,"profile_vignetting":100.0,)"
    R"("defringe_purple_amount":0.0,"defringe_purple_hue_lo":30.0,"defringe_purple_hue_hi":70.0,)"
    R"("defringe_green_amount":0.0,"defringe_green_hue_lo":40.0,"defringe_green_hue_hi":60.0,"distortion":0.0,)"
    R"("vignetting":0.0,"vignetting_midpoint":50.0,"ca_red":0.0,"ca_blue":0.0},)"
    R"("geometry":{"upright":"off","guides":[],"upright_transform":null,"vertical":0.0,"horizontal":0.0,)"
    R"("rotate":0.0,"aspect":0.0,"scale":100.0,"offset_x":0.0,"offset_y":0.0,"constrain_crop":false},)"
    R"("crop":{"geometry":{"rect":{"x0":0.0,"y0":0.0,"x1":1.0,"y1":1.0},"angle":0.0},"aspect":null,)"
    R"("flip_h":false,"flip_v":false},)"
    R"("orientation":"Normal","masks":[],"spots":[],"red_eye":[],)"
    R"("lens_blur":{"enabled":false,"amount":0.0,"focal_distance":0.0,"focal_range":0.0},)"
    R"("enhance":{"denoise":0.0,"raw_details":false,"super_resolution":false},)"
    R"("calibration":{"shadows_tint":0.0,"red_hue":0.0,"red_sat":0.0,"green_hue":0.0,"green_sat":0.0,)"
    R"("blue_hue":0.0,"blue_sat":0.0},)"
    R"("disabled_sections":[]})";

// Reading through each input kind.
enum class Input { text, value, content };

// Gives the three ways in one signature, so a table row can be run through them in a loop. A
// failure to parse comes back as the same json::Error that a failed read gives, so callers have
// one place to look for the message.
std::expected<DevelopSettings, json::Error> read_as(Input kind, std::string_view text) {
  switch (kind) {
    // Reads straight from the characters, which is why errors on this path end in a line and
    // column.
    case Input::text:
      return json::from_text<DevelopSettings>(text);
    // Builds a value tree first. A tree holds one entry per key and sorts its keys, so the order
    // and the repeats of the source text are gone before the record is read.
    case Input::value: {
      auto v = json::parse(text);
      if (!v) return std::unexpected(v.error());
      return DevelopSettings::from_json(*v);
    }
    // Buffers the document as content, which keeps entries in source order and keeps repeated
    // keys. A duplicate field can therefore still be reported here, though without a position.
    case Input::content: {
      auto c = json::parse_content(text);
      if (!c) return std::unexpected(c.error());
      return json::from_content<DevelopSettings>(*c);
    }
  }
  // Each enumerator returns inside the switch; this line covers a kind outside the enumeration, so
  // that control cannot run off the end of the function.
  return std::unexpected(json::Error("unreachable"));
}

// positional turns every object into the array of its values, in order.
json::Content positional(const json::Content& c) {
  // Keys are dropped and the order of the entries is kept, at each level:
  // {"a":{"x":1,"y":2},"b":3} becomes [[1,2],3]. A tagged shape such as {"kind":"sky"} becomes
  // ["sky"], which works because the writer puts the kind first.
  if (const auto* entries = c.if_entries()) {
    json::Content::Items items;
    for (const json::Entry& e : *entries) items.push_back(positional(e.value));
    return json::Content(std::move(items));
  }
  // An array keeps its length and order, but its elements still have to be visited, since objects
  // may sit inside it, as in a list of masks.
  if (const auto* items = c.if_items()) {
    json::Content::Items out;
    for (const json::Content& e : *items) out.push_back(positional(e));
    return json::Content(std::move(out));
  }
  // Numbers, strings, booleans and null have nothing to unwrap and end the recursion. Null has to
  // stay in place as an element, or the values after it would move up one field.
  return c;
}

// Both the bytes and the hash are fixed here. A new key, a changed default, a different key order
// or another number format breaks the comparison with kDefaultText and, since the hash is taken
// over the same text, the hash literal too. The two have to be updated together.
TEST(SettingsJsonTest, DefaultRecordGoldenBytesAndHash) {
  DevelopSettings s;
  std::string text = json::to_text(s);
  EXPECT_EQ(text, kDefaultText);
  EXPECT_EQ(s.hash64(), 0xf5936c03a6df1a41ull);
  // Ties the record's hash to the text: the literal above shows the value has not moved, this line
  // shows where it comes from.
  EXPECT_EQ(s.hash64(), json::fnv1a64(text));

  // Short inputs with fixed results check the byte hash apart from the record writer. If these
  // hold while the record's hash fails, the cause lies in the text or in how it is fed to the
  // hash, not in fnv1a64.
  EXPECT_EQ(json::fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(json::fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(json::fnv1a64("abc"), 0xe71fa2190541574bull);
  EXPECT_EQ(json::fnv1a64("foobar"), 0x85944171f73967e8ull);
  // A point hashes over the 17 bytes of its text.
  EXPECT_EQ(json::hash64(geom::Point{1, 2}), json::fnv1a64(R"({"x":1.0,"y":2.0})"));
}

// Hashing a record has to give the same number as writing it out and hashing the string. The list
// is chosen to cover places where the two could drift apart: filled lists, a left-out key, and
// values that have no JSON number.
TEST(SettingsJsonTest, StreamedHashEqualsHashOfCompactText) {
  std::vector<DevelopSettings> records = {DevelopSettings{}, testing::rich_settings(0), testing::rich_settings(3),
                                          DevelopSettings::for_raw(5000, 10)};
  DevelopSettings p1;
  // Process 1 is the value whose key is left out of the text, so this record checks that the hash
  // skips the key as well.
  p1.process.value = 1;
  records.push_back(p1);
  DevelopSettings nan;
  // NaN and infinity are written as null, so the hash has to run over those four letters and not
  // over the bits of the double.
  nan.light.exposure = kNaN;
  // The mask must exist before its adjustment is set below; a default record has an empty mask
  // list.
  nan.masks.emplace_back();
  nan.masks[0].adjust.amount = std::numeric_limits<double>::infinity();
  records.push_back(nan);
  for (const DevelopSettings& s : records) {
    // Three results are compared for a record: the member hash64, the free json::hash64, and the
    // hash of the finished string.
    std::string text = json::to_text(s);
    EXPECT_EQ(s.hash64(), json::fnv1a64(text));
    EXPECT_EQ(json::hash64(s), json::fnv1a64(text));
  }
  // Any change that reaches the text changes the hash.
  DevelopSettings a, b;
  // The same two names in a different order. The list is written in the order it is held, so the
  // texts differ, and with them the hashes.
  a.disabled_sections = {"light", "color"};
  b.disabled_sections = {"color", "light"};
  EXPECT_NE(a.hash64(), b.hash64());
  // The default record writes "process":2 while p1 writes no such key, and that difference alone
  // has to change the hash.
  EXPECT_NE(p1.hash64(), DevelopSettings{}.hash64());
  // A value tree sorts its keys, so its text hashes differently.
  EXPECT_NE(json::fnv1a64(json::to_text(DevelopSettings{}.to_json())), DevelopSettings{}.hash64());
}

// Equality is tested on the records themselves, not on their text. That needs records free of NaN:
// one would be written as null, come back as a default, and would not equal itself in any case.
TEST(SettingsJsonTest, RoundTripsInEveryInputKind) {
  for (int seed : {0, 1, 5}) {
    DevelopSettings s = testing::rich_settings(seed);
    std::string text = json::to_text(s);
    for (Input kind : {Input::text, Input::value, Input::content}) {
      auto back = read_as(kind, text);
      ASSERT_TRUE(back.has_value()) << back.error().message();
      // The number printed on failure is the position in Input: 0 for text, 1 for value, 2 for
      // content.
      EXPECT_EQ(*back, s) << static_cast<int>(kind);
    }
    // Comparing the std::expected with a plain record is true only if it holds a value and that
    // value is equal, so a failed read is caught here without a separate check.
    EXPECT_EQ(DevelopSettings::from_json(s.to_json()), s);
    // The indented form differs from the compact one in white space alone and has to read back to
    // the same record.
    auto pretty = json::from_text<DevelopSettings>(json::to_pretty(s));
    ASSERT_TRUE(pretty.has_value());
    EXPECT_EQ(*pretty, s);
  }
  DevelopSettings defaults;
  EXPECT_EQ(json::from_text<DevelopSettings>(json::to_text(defaults)), defaults);
}

// A record may be given as an array whose elements fill the fields in order. One missing element
// would shift the rest: without "process", the profile object would land in the process slot.
// Hence the need for a record that leaves nothing out, and for a writer whose key order matches
// the field order.
TEST(SettingsJsonTest, RoundTripsInPositionalForm) {
  DevelopSettings s = testing::rich_settings(2);
  // The rich record leaves no key out, so its values line up with the fields.
  auto content = json::parse_content(json::to_text(s));
  ASSERT_TRUE(content.has_value());
  // The conversion works on buffered content because that keeps the order of the keys. Taken from
  // a value tree, the same step would list the values in alphabetical order of their keys, and
  // they would no longer match the fields.
  json::Content arrays = positional(*content);
  auto from_content = json::from_content<DevelopSettings>(arrays);
  ASSERT_TRUE(from_content.has_value()) << from_content.error().message();
  EXPECT_EQ(*from_content, s);
  // Turning content into a value tree is harmless to the order at this point: the objects are
  // already arrays, so there are no keys left to sort.
  json::Value tree = arrays.to_value();
  auto from_value = DevelopSettings::from_json(tree);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().message();
  EXPECT_EQ(*from_value, s);
  // The third path starts from the text of the array form, so that the direct text reader meets
  // records without keys too.
  auto from_text = json::from_text<DevelopSettings>(json::to_text(tree));
  ASSERT_TRUE(from_text.has_value()) << from_text.error().message();
  EXPECT_EQ(*from_text, s);
  // Written back, every record is an object again.
  EXPECT_EQ(json::to_text(*from_text), json::to_text(s));
}

// JSON has no NaN or infinity, so they are written as null, and a null in the place of a number is
// read as the default of that particular field. The record stays readable, but what comes back
// differs from what was written, so the fields are compared one by one with their defaults.
TEST(SettingsJsonTest, NonFiniteValuesReadBackAsDefaults) {
  DevelopSettings s = testing::rich_settings(0);
  s.light.exposure = kNaN;
  s.wb.temp = std::numeric_limits<double>::infinity();
  // The edits depend on how testing::rich_settings(0) is laid out: at least two master points, a
  // Radial first in masks[2], an Object with a seg and rect first in masks[9], a spot with a
  // source offset, and a set upright transform. std::get throws when the shape is of another kind,
  // so rearranging the rich record means adjusting these indices.
  s.curve.master[1].y = kNaN;
  s.masks[2].adjust.amount = kNaN;
  s.masks[0].refine = kNaN;
  std::get<shape::Radial>(s.masks[2].components[0].shape.kind).rx = kNaN;
  s.geometry.upright_transform->m[0] = kNaN;
  s.geometry.upright_transform->m[1] = kNaN;
  // Negative infinity goes the same way as NaN and positive infinity.
  s.spots[0].source_offset->x = -std::numeric_limits<double>::infinity();
  s.crop.geometry.angle = kNaN;
  std::get<shape::Object>(s.masks[9].components[0].shape.kind).seg->rect->at(2) = kNaN;
  std::string text = json::to_text(s);
  // The text is checked first, so that a wrong result further down can be laid to the reader and
  // not to the writer.
  EXPECT_NE(text.find(R"("exposure":null)"), std::string::npos);
  // Refine is left out when it is zero. NaN does not compare equal to zero, so the key stays and
  // carries the null.
  EXPECT_NE(text.find(R"("refine":null)"), std::string::npos);
  for (Input kind : {Input::text, Input::value, Input::content}) {
    auto back = read_as(kind, text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->light.exposure, 0.0);
    // The default is the field's own and not a general zero: 6500 for the temperature here and 100
    // for a mask's amount below.
    EXPECT_EQ(back->wb.temp, 6500.0);
    EXPECT_EQ(back->curve.master[1].y, 0.0);
    EXPECT_EQ(back->masks[2].adjust.amount, 100.0);
    EXPECT_EQ(back->masks[0].refine, 0.0);
    EXPECT_EQ(std::get<shape::Radial>(back->masks[2].components[0].shape.kind).rx, 0.0);
    // Inside the matrix the replacement depends on the position, following the identity matrix
    // 1,0,0,0,1,0,0,0,1: m[0] becomes 1 and its neighbour m[1] becomes 0.
    EXPECT_EQ(back->geometry.upright_transform->m[0], 1.0);
    EXPECT_EQ(back->geometry.upright_transform->m[1], 0.0);
    // One null coordinate does not undo the optional around it: the offset is still present, with
    // x set to 0. The rect of the segmentation below behaves the same way.
    EXPECT_EQ(back->spots[0].source_offset->x, 0.0);
    EXPECT_EQ(back->crop.geometry.angle, 0.0);
    EXPECT_EQ(std::get<shape::Object>(back->masks[9].components[0].shape.kind).seg->rect->at(2), 0.0);
  }
}

// finite_copy does in memory what a trip through JSON does to non-finite numbers: it puts the
// field's default in their place and leaves the finite ones alone.
TEST(SettingsJsonTest, FiniteCopyReplacesNonFiniteValues) {
  DevelopSettings s = testing::rich_settings(1);
  // With finite input the copy has to equal the source, which shows that nothing else is
  // normalised along the way.
  EXPECT_EQ(finite_copy(s), s);
  s.light.shadows = kNaN;
  s.point_colors[0].lum = std::numeric_limits<double>::infinity();
  s.masks[3].adjust.exposure = kNaN;
  DevelopSettings fixed = finite_copy(s);
  EXPECT_EQ(fixed.light.shadows, 0.0);
  // The default lum of a point color is 0.5, so a replacement by plain zero would be caught here.
  EXPECT_EQ(fixed.point_colors[0].lum, 0.5);
  EXPECT_EQ(fixed.masks[3].adjust.exposure, 0.0);
  // The neighbour of a replaced field keeps its value; the group is not reset as a whole.
  EXPECT_EQ(fixed.light.highlights, s.light.highlights);

  EmbeddedLens lens;
  // One NaN in each part: the first coefficient, the x of the center, and the radius. The other
  // numbers differ from zero so that a reset of the whole part would show.
  lens.vignette = EmbeddedVignette{{kNaN, 1, 2, 3, 4}, {kNaN, 0.5}, kNaN};
  EmbeddedLens clean = finite_copy(lens);
  // The parentheses around the expected value are needed: the preprocessor does not treat braces
  // as grouping, so the commas inside them would split the macro's arguments.
  EXPECT_EQ(clean.vignette, (EmbeddedVignette{{0, 1, 2, 3, 4}, {0, 0.5}, 0}));
}

// Nesting is limited for value trees as it is for text, since a tree can be built in code without
// passing through the text parser. Reading must stop with an error instead of recursing ever
// deeper.
TEST(SettingsJsonTest, ValueTreesHaveTheTextDepthLimit) {
  json::Value deep;
  // Each turn puts the previous value inside a new array, starting from null, so the loop ends
  // with 200 nested arrays. The moves avoid copying the growing tree; deep is given a new value
  // right after it has been moved from.
  for (int i = 0; i < 200; ++i) {
    json::Value wrap = json::Value::array();
    wrap.push_back(std::move(deep));
    deep = std::move(wrap);
  }
  json::Value doc = json::Value::object();
  // The key belongs to no field. The limit therefore holds for values that are skipped as well as
  // for those that are read. deep is not moved here because the preset below needs it again.
  doc["unknown"] = deep;
  EXPECT_EQ(DevelopSettings::from_json(doc).error().message(), "recursion limit exceeded");
  // A preset goes in through json::from_value and not through DevelopSettings::from_json, and
  // holds the settings one level down. The limit has to hold on that route too.
  json::Value preset = *json::parse(R"({"id":"a","name":"A","group":"g"})");
  preset["settings"] = deep;
  EXPECT_EQ(json::from_value<presets::Preset>(preset).error().message(), "recursion limit exceeded");
  // The brackets are never closed, so the text is also incomplete. The expected message shows that
  // the depth check strikes first, before the reader gets to the end of the input. reason() is the
  // message without its position.
  std::string text(200, '[');
  EXPECT_EQ(json::from_text<DevelopSettings>(R"({"x":)" + text).error().reason(), "recursion limit exceeded");
}

// ---- what the writer leaves out and where null stands

struct WriteCase {
  // Names the row in failure messages. The loop also compares it with "hdr NaN" to pick out one
  // special row, so that name cannot be changed in one place alone.
  const char* what;
  // Applied to a fresh default record, so the text differs from kDefaultText only by what this
  // edit causes.
  std::function<void(DevelopSettings&)> change;
  // Pieces that must occur in the text. Many include the neighbouring keys, which fixes the place
  // of a key as well as its presence.
  std::vector<std::string> present;
  // Pieces that must not occur anywhere in the text, mostly names of keys that are left out.
  std::vector<std::string> absent;
};

TEST(SettingsJsonTest, OmissionsAndNullPlacements) {
  // Builds an edit that replaces the masks with a single mask of one component. The inner lambda
  // captures by copy because it is stored in the table and runs long after the parameters of this
  // call are gone; captured references would dangle.
  auto with_mask = [](MaskShape shape, double refine, std::optional<std::string> name) {
    return [=](DevelopSettings& s) {
      Mask m;
      m.refine = refine;
      m.components.push_back(MaskComponent{name, MaskOp::Add, false, shape});
      s.masks = {m};
    };
  };
  // Only the hint is set, so the row for it shows that exclude, seg, detail and edge are left out
  // while they are empty or zero.
  shape::Object bare_object;
  bare_object.hint = {{0.5, 0.25}};
  shape::Object full_object = bare_object;
  full_object.exclude = {{0.1, 0.1}};
  // The two grids differ in one respect: this one has no rect and is written without that key,
  // while the one in detail has a rect and is written with it.
  full_object.seg = segmask::SegMask{288, "AwA=", std::nullopt};
  full_object.detail = {segmask::SegMask{2, "AwA=", std::array<double, 4>{0, 0, 0.5, 0.5}}};
  full_object.edge = -0.5;
  shape::Object minus_zero_edge = bare_object;
  // Minus zero compares equal to zero, so the edge must be left out as for plain zero. A test on
  // the sign bit or on the printed text would let it through.
  minus_zero_edge.edge = -0.0;

  // Two rules for leaving keys out meet here. Groups and fields such as hdr, scale,
  // camera_local_tone and refine are left out at their default; once one hdr field differs, the
  // whole group is written. The process is the exception: the default 2 is written and 1 is left
  // out, because a missing key is read as 1. Process 0 is written like 2. Optional values such as
  // catchlight and source_offset stay in the text as null.
  std::vector<WriteCase> cases = {
      {"process 1", [](DevelopSettings& s) { s.process.value = 1; }, {}, {R"("process")"}},
      {"process 0", [](DevelopSettings& s) { s.process.value = 0; }, {R"({"version":1,"process":0,"profile")"}, {}},
      {"hdr default", [](DevelopSettings& s) { s.hdr.sdr_whites = -0.0; }, {}, {R"("hdr")"}},
      {"hdr on",
       [](DevelopSettings& s) { s.hdr.enabled = true; },
       {R"("blacks":0.0},"hdr":{"enabled":true,"max_ev":3.0,"sdr_brightness":0.0,"sdr_contrast":0.0,)"
        R"("sdr_highlights":0.0,"sdr_shadows":0.0,"sdr_whites":0.0,"sdr_clarity":0.0},"curve":)"},
       {}},
      {"hdr max_ev", [](DevelopSettings& s) { s.hdr.max_ev = 3.5; }, {R"("hdr":{"enabled":false,"max_ev":3.5,)"}, {}},
      {"hdr NaN", [](DevelopSettings& s) { s.hdr.sdr_clarity = kNaN; }, {R"("sdr_clarity":null},"curve")"}, {}},
      {"kelvin", [](DevelopSettings& s) { s.wb.scale = WbScale::Kelvin; }, {R"("tint":0.0,"scale":"kelvin"})"}, {}},
      {"camera tone",
       [](DevelopSettings& s) { s.profile.camera_local_tone = true; },
       {R"("profile":{"id":"zv.color","amount":100.0,"camera_local_tone":true})"},
       {}},
      {"denoise off",
       [](DevelopSettings& s) { s.enhance.denoise_on = false; },
       {R"("enhance":{"denoise":0.0,"denoise_on":false,"raw_details":false)"},
       {}},
      {"aspect", [](DevelopSettings& s) { s.crop.aspect = std::pair<std::uint32_t, std::uint32_t>{3, 2}; },
       {R"("aspect":[3,2],"flip_h")"}, {}},
      {"transform",
       [](DevelopSettings& s) { s.geometry.upright_transform = geom::homography::Homography{}; },
       {R"("upright_transform":[1.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0],)"},
       {}},
      {"guides",
       [](DevelopSettings& s) { s.geometry.guides = {{Point{0.1, 0.2}, Point{0.3, 0.4}}}; },
       {R"("guides":[[{"x":0.1,"y":0.2},{"x":0.3,"y":0.4}]],)"},
       {}},
      {"mask defaults",
       with_mask(shape::Sky{}, 0.0, std::nullopt),
       {R"("masks":[{"id":0,"name":"Mask 1","visible":true,"invert":false,"components":[{"op":"add","invert":false,)"
        R"("shape":{"kind":"sky"}}],"adjust":{"temp":0.0,"tint":0.0,"exposure":0.0,)",
        R"("color_sat":0.0,"amount":100.0}}],"spots")"},
       {R"("refine")", R"("name":null)"}},
      {"mask refine -0", with_mask(shape::Sky{}, -0.0, std::nullopt), {}, {R"("refine")"}},
      {"mask refine", with_mask(shape::Sky{}, 12.5, std::string("c")),
       {R"([{"name":"c","op":"add")", R"("amount":100.0},"refine":12.5}])"}, {}},
      {"object bare", with_mask(bare_object, 0, std::nullopt),
       {R"("shape":{"kind":"object","hint":[{"x":0.5,"y":0.25}]}})"}, {}},
      {"object -0 edge", with_mask(minus_zero_edge, 0, std::nullopt), {}, {R"("edge")"}},
      {"object full", with_mask(full_object, 0, std::nullopt),
       {R"({"kind":"object","hint":[{"x":0.5,"y":0.25}],"exclude":[{"x":0.1,"y":0.1}],)"
        R"("seg":{"side":288,"data":"AwA="},"detail":[{"side":2,"data":"AwA=","rect":[0.0,0.0,0.5,0.5]}],)"
        R"("edge":-0.5})"},
       {}},
      {"prompt", with_mask(shape::Prompt{"", std::nullopt, {}, 0}, 0, std::nullopt),
       {R"({"kind":"prompt","text":""})"}, {}},
      {"radial order", with_mask(shape::Radial{{0.5, 0.5}, 0.2, 0.1, 15, 50, true}, 0, std::nullopt),
       {R"({"kind":"radial","center":{"x":0.5,"y":0.5},"rx":0.2,"ry":0.1,"angle":15.0,"feather":50.0,"invert":true})"},
       {}},
      {"spot", [](DevelopSettings& s) { s.spots = {Spot{}}; },
       {R"("spots":[{"mode":"remove","points":[],"size":0.02,"feather":50.0,"opacity":100.0,"source_offset":null}])"},
       {}},
      {"red eye", [](DevelopSettings& s) { s.red_eye = {RedEye{}}; },
       {R"("pupil_size":50.0,"darken":50.0,"pet":false,"catchlight":null}])"}, {}},
  };
  for (const WriteCase& c : cases) {
    DevelopSettings s;
    c.change(s);
    std::string text = json::to_text(s);
    // find returns npos when the piece is missing, so "not npos" means present here and "npos"
    // means absent in the next line.
    for (const std::string& p : c.present) EXPECT_NE(text.find(p), std::string::npos) << c.what << ": " << p;
    for (const std::string& a : c.absent) EXPECT_EQ(text.find(a), std::string::npos) << c.what << ": " << a;
    auto back = json::from_text<DevelopSettings>(text);
    ASSERT_TRUE(back.has_value()) << c.what << ": " << back.error().message();
    // What was written reads back and writes the same text again (a NaN,
    // written as null, reads back as the default instead).
    if (std::string_view(c.what) == "hdr NaN")
      EXPECT_TRUE(back->hdr.is_default());
    else
      EXPECT_EQ(json::to_text(*back), text) << c.what;
  }
}

// Two orders exist side by side: a record written directly follows its field order, while one
// turned into a value tree first comes out alphabetically. Text from the two routes is therefore
// not comparable byte by byte, nor by hash.
TEST(SettingsJsonTest, ValueTreeHasSortedKeys) {
  DevelopSettings s;
  s.masks.push_back(Mask{});
  // A default Radial gives a nested object with several keys, including a kind that is written
  // first in the direct form.
  s.masks[0].components.push_back(MaskComponent{std::nullopt, MaskOp::Add, false, shape::Radial{}});
  std::string sorted = json::to_text(s.to_json());
  EXPECT_LT(sorted.find(R"("bw_mix")"), sorted.find(R"("calibration")"));
  EXPECT_LT(sorted.find(R"("calibration")"), sorted.find(R"("color")"));
  // Sorting reaches nested objects: kind stands after invert here, although the direct form begins
  // with it. A reader of shapes thus cannot count on meeting the kind first.
  EXPECT_NE(sorted.find(R"({"angle":0.0,"center":{"x":0.0,"y":0.0},"feather":0.0,"invert":false,"kind":"radial",)"
                        R"("rx":0.0,"ry":0.0})"),
            std::string::npos);
  EXPECT_NE(sorted.find(R"("adjust":{"amount":100.0,"blacks":0.0)"), std::string::npos);
  std::string compact = json::to_text(s);
  // The same three groups in field order: color, then bw_mix, then calibration, whereas sorting
  // puts color last.
  EXPECT_LT(compact.find(R"("color")"), compact.find(R"("bw_mix")"));
  EXPECT_LT(compact.find(R"("bw_mix")"), compact.find(R"("calibration")"));
}

// ---- reading

struct ReadCase {
  // Given to read_as in the three input kinds, so it has to be a document that a value tree can
  // hold, without repeated keys.
  const char* json;
  // A predicate instead of an expected record, so that a row can look at the one or two fields it
  // is about.
  std::function<bool(const DevelopSettings&)> check;
};

TEST(SettingsJsonTest, ReadsDefaultsAndLenientForms) {
  // What an empty document gives. It is not a default record: a missing process reads as 1, while
  // a newly made DevelopSettings has 2. The remaining fields match.
  auto defaults_but_process = [](const DevelopSettings& s) {
    DevelopSettings d;
    d.process.value = 1;
    return s == d;
  };
  // Returns a check for one process number. v is captured by value because it is a parameter that
  // ends with the call.
  auto process_is = [](std::uint32_t v) { return [v](const DevelopSettings& s) { return s.process.value == v; }; };
  // The process rows show an unusual leniency: whole numbers from 0 to 4294967295 are taken, 2.0
  // and -0.0 included, and whatever else turns up (-1, 2.5, 4294967296, a string, null, a list)
  // reads as 1 without an error. Elsewhere wrong types are errors, and leniency means other
  // things: unknown keys are skipped, missing fields take their defaults, a short array fills the
  // leading fields, and an enum may be written as {"name":null}. Numbers are stored as given, so
  // an exposure of 12 stays 12.
  std::vector<ReadCase> cases = {
      {"{}", defaults_but_process},
      {"[]", defaults_but_process},
      {R"({"foo":{"bar":[1,2]},"light":{"foo":1,"exposure":1}})", [](const DevelopSettings& s) { return s.light.exposure == 1; }},
      {R"({"process":2.0})", process_is(2)},
      {R"({"process":-0.0})", process_is(0)},
      {R"({"process":4294967295})", process_is(4294967295u)},
      {R"({"process":-1})", process_is(1)},
      {R"({"process":2.5})", process_is(1)},
      {R"({"process":4294967296})", process_is(1)},
      {R"({"process":"2"})", process_is(1)},
      {R"({"process":true})", process_is(1)},
      {R"({"process":null})", process_is(1)},
      {R"({"process":[]})", process_is(1)},
      {R"({"process":{}})", process_is(1)},
      {R"([1, 2, {"id":"zv.x"}])", [](const DevelopSettings& s) { return s.process.value == 2 && s.profile.id == "zv.x" && s.wb.temp == 6500; }},
      {R"({"treatment":{"bw":null}})", [](const DevelopSettings& s) { return s.treatment == Treatment::Bw; }},
      {R"({"profile":{"id":"zv.mono"}})",
       [](const DevelopSettings& s) { return s.profile == Profile{"zv.mono", 100, false}; }},
      {R"({"profile":{"amount":50}})", [](const DevelopSettings& s) { return s.profile.amount == 50; }},
      {R"({"masks":[]})", [](const DevelopSettings& s) { return s.masks.empty(); }},
      {R"({"wb":{}})", [](const DevelopSettings& s) { return s.wb == WhiteBalance{}; }},
      {R"({"wb":{"scale":"kelvin","temperature":1}})", [](const DevelopSettings& s) { return s.wb.scale == WbScale::Kelvin && s.wb.temp == 6500; }},
      {R"({"wb":{"scale":{"kelvin":null}}})", [](const DevelopSettings& s) { return s.wb.scale == WbScale::Kelvin; }},
      {R"({"wb":["daylight",5500]})",
       [](const DevelopSettings& s) { return s.wb == WhiteBalance{WbMode::Daylight, 5500, 0, WbScale::Legacy}; }},
      {R"({"light":[0.5]})", [](const DevelopSettings& s) { return s.light == Light{0.5, 0, 0, 0, 0, 0}; }},
      {R"({"hdr":[]})", [](const DevelopSettings& s) { return s.hdr == Hdr{}; }},
      {R"({"hdr":{"enabled":false,"max_ev":3}})", [](const DevelopSettings& s) { return s.hdr.is_default(); }},
      {R"({"light":{"exposure":12},"wb":{"temp":100000}})",
       [](const DevelopSettings& s) { return s.light.exposure == 12 && s.wb.temp == 100000; }},
      {R"({"curve":[10,20]})",
       [](const DevelopSettings& s) { return s.curve.highlights == 10 && s.curve.lights == 20 && s.curve.split_mid == 50; }},
      {R"({"curve":{"splitMid":40,"master":[{"x":0.5,"y":0.6},[0.1,0.1]]}})",
       [](const DevelopSettings& s) {
         // The field is named split_mid, so splitMid is an unknown key and its 40 is dropped,
         // leaving the default 50. The two master points come in different forms, one with keys
         // and one by position, and both are read.
         return s.curve.split_mid == 50 && s.curve.master == std::vector<Point>{{0.5, 0.6}, {0.1, 0.1}};
       }},
      {R"({"point_colors":[{},{"sat":20}]})",
       [](const DevelopSettings& s) { return s.point_colors == std::vector<PointColor>{PointColor{}, PointColor{}} && s.point_colors[0].lum == 0.5 && s.point_colors[0].chroma == 0.1 && s.point_colors[0].lum_range == 50; }},
      {R"({"mixer":{"red":{"hue":10}}})",
       [](const DevelopSettings& s) { Mixer m; m.red.hue = 10; return s.mixer == m; }},
      {R"({"grading":{"shadows":[30,50]}})",
       [](const DevelopSettings& s) { return s.grading.shadows == Wheel{30, 50, 0} && s.grading.blending == 50; }},
      {R"({"grain":[10]})", [](const DevelopSettings& s) { return s.grain == Grain{10, 25, 50, 0}; }},
      {R"({"grain":{"seed":4294967295}})", [](const DevelopSettings& s) { return s.grain.seed == 4294967295u; }},
      {R"({"detail":{"sharpenAmount":40}})", [](const DevelopSettings& s) { return s.detail == Detail{}; }},
      {R"({"enhance":{"denoise":30,"denoise_on":null}})",
       [](const DevelopSettings& s) { return s.enhance.denoise == 30 && !s.enhance.denoise_on; }},
      {R"({"vignette":{"style":{"paintOverlay":null}}})",
       [](const DevelopSettings& s) { return s.vignette.style == VignetteStyle::PaintOverlay; }},
      {R"({"optics":{"embedded_lens":{}}})", [](const DevelopSettings& s) { return s.optics == Optics{}; }},
      {R"({"optics":[true]})", [](const DevelopSettings& s) { Optics o; o.remove_ca = true; return s.optics == o; }},
      {R"({"geometry":{"upright":{"auto":null},"guides":[[[0.1,0.2],[0.3,0.4]],[{"x":0.1,"y":0.2},{"x":0.3,"y":0.4}]]}})",
       [](const DevelopSettings& s) {
         // The same guide is given twice, as pairs of numbers and as objects with x and y, so
         // comparing the two entries shows that the forms mean the same.
         return s.geometry.upright == Upright::Auto && s.geometry.guides.size() == 2 &&
                s.geometry.guides[0] == s.geometry.guides[1] && s.geometry.guides[0][1] == Point{0.3, 0.4};
       }},
      {R"({"geometry":{"upright_transform":[1,0,0,0,1,0,0,0,1]}})",
       [](const DevelopSettings& s) { return s.geometry.upright_transform == geom::homography::Homography{}; }},
      {R"({"crop":[]})", [](const DevelopSettings& s) { return s.crop == Crop{}; }},
      {R"({"crop":{"aspect":[3,2]}})",
       [](const DevelopSettings& s) { return s.crop.aspect == std::pair<std::uint32_t, std::uint32_t>{3, 2}; }},
      {R"({"crop":{"geometry":[[0.1,0.2,0.9,0.8],5]}})",
       [](const DevelopSettings& s) { return s.crop.geometry == geom::crop::CropGeometry{{0.1, 0.2, 0.9, 0.8}, 5}; }},
      {R"({"spots":[{"points":[[0.1,0.2]],"mode":{"fill":null}}]})",
       [](const DevelopSettings& s) { return s.spots[0].points == std::vector<Point>{{0.1, 0.2}} && s.spots[0].mode == SpotMode::Fill && s.spots[0].size == 0.02; }},
      {R"({"red_eye":[[[0.5,0.5],0.1,0.1,40,60,true]]})",
       [](const DevelopSettings& s) { return s.red_eye[0].pet && !s.red_eye[0].catchlight && s.red_eye[0].darken == 60; }},
      {R"({"masks":[{}]})", [](const DevelopSettings& s) { return s.masks == std::vector<Mask>{Mask{}}; }},
      {R"({"masks":[[7,"Sky"]]})",
       [](const DevelopSettings& s) { return s.masks[0].id == 7 && s.masks[0].name == "Sky" && s.masks[0].adjust.amount == 100; }},
      {R"({"masks":[{"id":4294967295,"refine":250,"opacity":5}]})",
       [](const DevelopSettings& s) { return s.masks[0].id == 4294967295u && s.masks[0].refine == 250; }},
      {R"({"masks":[{"components":[{"name":null,"op":{"subtract":null},"shape":{"strokes":1,"kind":"sky"}}]}]})",
       [](const DevelopSettings& s) {
         // A null name is the same as none. The strokes key comes before the kind and does not
         // belong to a sky shape, so its 1 is skipped and not checked as a list of strokes.
         const MaskComponent& c = s.masks[0].components[0];
         return !c.name && c.op == MaskOp::Subtract && c.shape.get_if<shape::Sky>();
       }},
      {R"({"masks":[{"adjust":[0.5]}]})",
       [](const DevelopSettings& s) { return s.masks[0].adjust.temp == 0.5 && s.masks[0].adjust.amount == 100; }},
      {R"({"masks":[{"components":[{"shape":["radial",[0.5,0.5],0.2,0.1,30,50,true]}]}]})",
       [](const DevelopSettings& s) {
         // By position the kind comes first and the fields follow in order: center, rx, ry, angle,
         // feather, invert.
         return s.masks[0].components[0].shape == MaskShape(shape::Radial{{0.5, 0.5}, 0.2, 0.1, 30, 50, true});
       }},
      {R"({"masks":[{"components":[{"shape":{"rx":0.2,"ry":0.1,"angle":30,"feather":50,"invert":true,"center":[0.5,0.5],"kind":"radial"}}]}]})",
       [](const DevelopSettings& s) {
         // The kind stands last here. Reading works because the shape is buffered whole and its
         // kind is looked up before the fields are interpreted.
         return s.masks[0].components[0].shape == MaskShape(shape::Radial{{0.5, 0.5}, 0.2, 0.1, 30, 50, true});
       }},
      {R"({"masks":[{"components":[{"shape":["object",[[0.5,0.5]]]}]}]})",
       [](const DevelopSettings& s) {
         // The array ends after the hint, and the four fields behind it take their defaults. A
         // radial shape is stricter: its six fields are required, as the error tests show.
         const auto* o = s.masks[0].components[0].shape.get_if<shape::Object>();
         return o && o->hint.size() == 1 && o->exclude.empty() && !o->seg && o->detail.empty() && o->edge == 0;
       }},
      {R"({"masks":[{"components":[{"shape":{"kind":"object","hint":[],"seg":null}}]}]})",
       [](const DevelopSettings& s) { return !s.masks[0].components[0].shape.get_if<shape::Object>()->seg; }},
      {R"({"masks":[{"components":[{"shape":{"kind":"prompt","text":"dog","detail":[[1,"a"],[2,"b"],[3,"c"],[4,"d"],7,{}]}}]}]})",
       [](const DevelopSettings& s) {
         // The list has six entries and four are kept. The last two, 7 and {}, are not grids at
         // all, yet cause no error, because entries past the fourth are skipped without being
         // interpreted.
         const auto* p = s.masks[0].components[0].shape.get_if<shape::Prompt>();
         return p && p->detail.size() == 4 && p->detail[3].side == 4 && p->detail[3].data == "d";
       }},
      {R"({"masks":[{"components":[{"shape":{"kind":"people","person":0,"parts":[]}}]}]})",
       [](const DevelopSettings& s) { return s.masks[0].components[0].shape == MaskShape(shape::People{0, {}}); }},
      {R"({"masks":[{"components":[{"shape":["sky"]}]}]})",
       [](const DevelopSettings& s) { return s.masks[0].components[0].shape.get_if<shape::Sky>() != nullptr; }},
      {R"({"masks":[{"components":[{"shape":{"kind":"colorRange","samples":[],"refine":1}}]}]})",
       [](const DevelopSettings& s) { return s.masks[0].components[0].shape == MaskShape(shape::ColorRange{{}, 1}); }},
      {R"({"masks":[{"components":[{"shape":{"kind":"brush","strokes":[{},[[[0.1,0.2]],0.05]]}}]}]})",
       [](const DevelopSettings& s) {
         // The first stroke is empty and equals a default one. The second is positional, with the
         // points first and the size after them, and takes defaults for the rest.
         const auto* b = s.masks[0].components[0].shape.get_if<shape::Brush>();
         BrushStroke second;
         second.points = {{0.1, 0.2}};
         second.size = 0.05;
         return b && b->strokes == std::vector<BrushStroke>{BrushStroke{}, second};
       }},
      {R"({"masks":[{"components":[{"shape":{"kind":"object","hint":[],"seg":[288,""]}}]}]})",
       [](const DevelopSettings& s) {
         // Two elements are enough for a grid, side and data; the rect at the end may be left off
         // and then stays unset.
         const auto& seg = s.masks[0].components[0].shape.get_if<shape::Object>()->seg;
         return seg && seg->side == 288 && seg->data.empty() && !seg->rect;
       }},
  };
  for (const ReadCase& c : cases) {
    for (Input kind : {Input::text, Input::value, Input::content}) {
      auto s = read_as(kind, c.json);
      ASSERT_TRUE(s.has_value()) << c.json << " (" << static_cast<int>(kind) << "): " << s.error().message();
      // Prints the document itself, since the rows have no names.
      EXPECT_TRUE(c.check(*s)) << c.json << " (" << static_cast<int>(kind) << ")";
    }
  }
}

// Error texts: the message from JSON text (with its position), from a
// value tree and from buffered content. An empty expectation means the
// input cannot be given in that kind (repeated keys in a value tree).
struct ErrorCase {
  // One document with one thing wrong, so that the message does not depend on which of several
  // errors is found first.
  const char* json;
  // The column is the last character the reader had taken in. In {"version":1.0} the number fills
  // columns 12 to 14, giving column 14; for a repeated key it is the closing quote of the second
  // one.
  const char* text;
  // A null pointer marks a document that this kind cannot express, and the loop passes over it.
  const char* value;
  // Mostly the same words as for the value tree. They part where an array is too long: the tree
  // reader says "expected fewer elements in array", this one names the number it wanted.
  const char* content;
};

// The messages are compared whole, so their wording and positions count as part of the interface.
TEST(SettingsJsonTest, ErrorTextsPerInputKind) {
  // Some mistakes are worded differently in text because the reader stops at the first character
  // that does not fit. For seven numbers in "light", which has six fields, it stops at the 7 in
  // column 23 and reports trailing characters, while the other kinds know the full length and
  // report 7. The rows also show which records insist on their fields: a Point needs y, the crop
  // geometry its angle, a RedEye its center and a mask component its shape, unlike groups such as
  // light.
  std::vector<ErrorCase> cases = {
      {"5", "invalid type: integer `5`, expected struct DevelopSettings at line 1 column 1",
       "invalid type: integer `5`, expected struct DevelopSettings",
       "invalid type: integer `5`, expected struct DevelopSettings"},
      {R"({"light":{},"light":{}})", "duplicate field `light` at line 1 column 19", nullptr,
       "duplicate field `light`"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14",
       "invalid type: floating point `1.0`, expected u32", "invalid type: floating point `1.0`, expected u32"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13",
       "invalid value: integer `-1`, expected u32", "invalid value: integer `-1`, expected u32"},
      {R"({"treatment":"sepia"})", "unknown variant `sepia`, expected `color` or `bw` at line 1 column 20",
       "unknown variant `sepia`, expected `color` or `bw`", "unknown variant `sepia`, expected `color` or `bw`"},
      {R"({"treatment":{"bw":null,"color":null}})", "expected value at line 1 column 23",
       "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
      {R"({"treatment":1})", "expected value at line 1 column 14", "invalid type: integer `1`, expected string or map",
       "invalid type: integer `1`, expected string or map"},
      {R"({"orientation":"rotate90"})",
       "unknown variant `rotate90`, expected one of `Normal`, `FlipH`, `Rotate180`, `FlipV`, `Transpose`, "
       "`Rotate90`, `Transverse`, `Rotate270` at line 1 column 25",
       "unknown variant `rotate90`, expected one of `Normal`, `FlipH`, `Rotate180`, `FlipV`, `Transpose`, "
       "`Rotate90`, `Transverse`, `Rotate270`",
       "unknown variant `rotate90`, expected one of `Normal`, `FlipH`, `Rotate180`, `FlipV`, `Transpose`, "
       "`Rotate90`, `Transverse`, `Rotate270`"},
      {R"({"profile":{"camera_local_tone":null}})",
       "invalid type: null, expected a boolean at line 1 column 36", "invalid type: null, expected a boolean",
       "invalid type: null, expected a boolean"},
      {R"({"masks":null})", "invalid type: null, expected a sequence at line 1 column 13",
       "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
      {R"([1,2,{},"color",{},{},{},{},{},{},[],{},{},{},{},{},{},{},{},{},"Normal",[],[],[],{},{},{},[],0])",
       "trailing characters at line 1 column 95", "invalid length 29, expected fewer elements in array",
       "invalid length 29, expected 28 elements in sequence"},
      {R"({"wb":null})", "invalid type: null, expected struct WhiteBalance at line 1 column 10",
       "invalid type: null, expected struct WhiteBalance", "invalid type: null, expected struct WhiteBalance"},
      {R"({"wb":{"mode":"AsShot"}})",
       "unknown variant `AsShot`, expected one of `asShot`, `auto`, `daylight`, `cloudy`, `shade`, `tungsten`, "
       "`fluorescent`, `flash`, `custom` at line 1 column 22",
       "unknown variant `AsShot`, expected one of `asShot`, `auto`, `daylight`, `cloudy`, `shade`, `tungsten`, "
       "`fluorescent`, `flash`, `custom`",
       "unknown variant `AsShot`, expected one of `asShot`, `auto`, `daylight`, `cloudy`, `shade`, `tungsten`, "
       "`fluorescent`, `flash`, `custom`"},
      {R"({"wb":{"temp":"5000"}})", "invalid type: string \"5000\", expected f64 at line 1 column 20",
       "invalid type: string \"5000\", expected f64", "invalid type: string \"5000\", expected f64"},
      {R"({"hdr":{"enabled":1}})", "invalid type: integer `1`, expected a boolean at line 1 column 19",
       "invalid type: integer `1`, expected a boolean", "invalid type: integer `1`, expected a boolean"},
      {R"({"light":[1,2,3,4,5,6,7]})", "trailing characters at line 1 column 23",
       "invalid length 7, expected fewer elements in array", "invalid length 7, expected 6 elements in sequence"},
      {R"({"grading":{"global":5}})", "invalid type: integer `5`, expected struct Wheel at line 1 column 22",
       "invalid type: integer `5`, expected struct Wheel", "invalid type: integer `5`, expected struct Wheel"},
      {R"({"curve":{"master":[{"x":0.5}]}})", "missing field `y` at line 1 column 29", "missing field `y`",
       "missing field `y`"},
      {R"({"grain":{"seed":2.5}})", "invalid type: floating point `2.5`, expected u32 at line 1 column 20",
       "invalid type: floating point `2.5`, expected u32", "invalid type: floating point `2.5`, expected u32"},
      {R"({"grain":{"seed":4294967296}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 27",
       "invalid value: integer `4294967296`, expected u32", "invalid value: integer `4294967296`, expected u32"},
      {R"({"geometry":{"upright_transform":[1,0,0,0,1,0,0,0]}})",
       "invalid length 8, expected an array of length 9 at line 1 column 50",
       "invalid length 8, expected an array of length 9", "invalid length 8, expected an array of length 9"},
      {R"({"geometry":{"guides":[[[0,0]]]}})", "invalid length 1, expected a tuple of size 2 at line 1 column 30",
       "invalid length 1, expected a tuple of size 2", "invalid length 1, expected a tuple of size 2"},
      {R"({"crop":{"aspect":[1.5,1]}})", "invalid type: floating point `1.5`, expected u32 at line 1 column 22",
       "invalid type: floating point `1.5`, expected u32", "invalid type: floating point `1.5`, expected u32"},
      {R"({"crop":{"geometry":{"rect":{"x0":0,"y0":0,"x1":1,"y1":1}}}})", "missing field `angle` at line 1 column 58",
       "missing field `angle`", "missing field `angle`"},
      {R"({"red_eye":[{}]})", "missing field `center` at line 1 column 14", "missing field `center`",
       "missing field `center`"},
      {R"({"red_eye":[[[0,0],1,1,1,1]]})", "invalid length 5, expected struct RedEye with 7 elements at line 1 column 27",
       "invalid length 5, expected struct RedEye with 7 elements",
       "invalid length 5, expected struct RedEye with 7 elements"},
      {R"({"masks":[{"name":null}]})", "invalid type: null, expected a string at line 1 column 22",
       "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {R"({"masks":[{"id":1.5}]})", "invalid type: floating point `1.5`, expected u32 at line 1 column 19",
       "invalid type: floating point `1.5`, expected u32", "invalid type: floating point `1.5`, expected u32"},
      {R"({"masks":[5]})", "invalid type: integer `5`, expected struct Mask at line 1 column 11",
       "invalid type: integer `5`, expected struct Mask", "invalid type: integer `5`, expected struct Mask"},
      {R"({"masks":[{"components":[{}]}]})", "missing field `shape` at line 1 column 27", "missing field `shape`",
       "missing field `shape`"},
      {R"({"masks":[{"components":[[null,"add",false]]}]})",
       "invalid length 3, expected struct MaskComponent with 4 elements at line 1 column 43",
       "invalid length 3, expected struct MaskComponent with 4 elements",
       "invalid length 3, expected struct MaskComponent with 4 elements"},
      {R"({"masks":[{"components":[{"op":"union","shape":{"kind":"sky"}}]}]})",
       "unknown variant `union`, expected one of `add`, `subtract`, `intersect` at line 1 column 38",
       "unknown variant `union`, expected one of `add`, `subtract`, `intersect`",
       "unknown variant `union`, expected one of `add`, `subtract`, `intersect`"},
  };
  for (const ErrorCase& c : cases) {
    // The order has to match the enumerators of Input, as the kind is used as an index in the next
    // lines.
    const char* want[] = {c.text, c.value, c.content};
    for (Input kind : {Input::text, Input::value, Input::content}) {
      const char* expected = want[static_cast<int>(kind)];
      if (!expected) continue;
      auto s = read_as(kind, c.json);
      // Asserted and not just expected, because error() may be called only when the read has
      // failed.
      ASSERT_FALSE(s.has_value()) << c.json << " (" << static_cast<int>(kind) << ")";
      EXPECT_EQ(s.error().message(), expected) << c.json << " (" << static_cast<int>(kind) << ")";
    }
  }
}

TEST(SettingsJsonTest, MaskShapeErrorTexts) {
  // Shapes are read through buffered content whatever the input kind, so
  // their own errors are worded as for buffered content; from JSON text the
  // position is where the reader stood after the enclosing component.
  struct ShapeCase {
    // Put into a document as the shape of one component. 34 characters come before it, so the
    // shape begins at column 35.
    const char* shape;
    const char* reason;  // the message without the position
    int column;          // from JSON text
  };
  // The names in index order, starting at 0: brush is 0, linear 1, radial 2, and landscape, the
  // thirteenth, 12. The checks of numeric kinds at the end rely on this order.
  const char* kinds = "one of `brush`, `linear`, `radial`, `colorRange`, `luminanceRange`, `depthRange`, `subject`, "
                      "`sky`, `background`, `object`, `prompt`, `people`, `landscape`";
  // The columns fall into two groups. Errors about the kind itself are found when the shape has
  // just been taken in: [] ends at 34 + 2 = 36. Errors in the fields come up one character later,
  // at the closing brace of the component: {"kind":"brush"} is 16 long, so 34 + 16 + 1 = 51. When
  // the prefix or a shape in a row changes, its column has to be worked out again.
  std::vector<ShapeCase> cases = {
      {R"({"center":[0,0]})", "missing field `kind`", 50},
      {R"([])", "missing field `kind`", 36},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum MaskShape", 35},
      {R"({"kind":"radial","center":[0,0],"rx":1,"ry":1,"angle":1,"feather":1})", "missing field `invert`", 103},
      {R"({"kind":"radial","ry":1})", "missing field `center`", 59},
      {R"(["radial",[0,0]])", "invalid length 1, expected struct variant MaskShape::Radial with 6 elements", 51},
      {R"(["radial",[0,0],1,1,1,1,true,7])", "invalid length 7, expected 6 elements in sequence", 66},
      {R"(["sky",1])", "invalid length 1, expected 0 elements in sequence", 44},
      {R"({"kind":"brush"})", "missing field `strokes`", 51},
      {R"({"kind":"prompt","text":"","detail":null})", "invalid type: null, expected a list of segmentations", 76},
      {R"({"kind":"object","hint":[],"exclude":null})", "invalid type: null, expected a sequence", 77},
      {R"({"kind":"object","hint":[],"seg":[]})", "invalid length 0, expected struct SegMask with 3 elements", 71},
      {R"({"kind":"object","hint":[],"seg":{"data":""}})", "missing field `side`", 80},
      {R"({"kind":"object","hint":[],"seg":{"side":-1,"data":""}})", "invalid value: integer `-1`, expected u32", 90},
      {R"({"kind":"object","hint":[],"seg":{"side":1,"data":"","rect":[0,0,1]}})",
       "invalid length 3, expected an array of length 4", 104},
      {R"({"kind":"object","hint":[],"detail":[[1,"a"],{"data":""}]})", "missing field `side`", 93},
      {R"({"kind":"people","person":1.0,"parts":[]})", "invalid type: floating point `1.0`, expected u32", 76},
      {R"({"kind":"colorRange","samples":[[1,2]],"refine":0})", "invalid length 2, expected an array of length 3",
       85},
  };
  for (const ShapeCase& c : cases) {
    // The closing characters end the component, its list, the mask, the list of masks and the
    // document, in that order.
    std::string doc = std::string(R"({"masks":[{"components":[{"shape":)") + c.shape + "}]}]}";
    for (Input kind : {Input::text, Input::value, Input::content}) {
      auto r = read_as(kind, doc);
      ASSERT_FALSE(r.has_value()) << c.shape;
      std::string want = c.reason;
      // Only the text path knows positions, so the reason alone is the full message for the other
      // two.
      if (kind == Input::text) want += " at line 1 column " + std::to_string(c.column);
      EXPECT_EQ(r.error().message(), want) << c.shape << " (" << static_cast<int>(kind) << ")";
    }
  }
  // Kind names are matched with their exact case, so "Radial" is unknown although "radial" is a
  // kind.
  std::string unknown = R"({"masks":[{"components":[{"shape":{"kind":"Radial"}}]}]})";
  EXPECT_EQ(read_as(Input::value, unknown).error().message(),
            std::string("unknown variant `Radial`, expected ") + kinds);

  // The kind by position is read only from buffered content.
  std::string by_index = R"({"masks":[{"components":[{"shape":{"kind":2,"center":[0,0],"rx":1,"ry":1,"angle":0,)"
                         R"("feather":0,"invert":false}}]}]})";
  // The wrong type of the kind is noticed as soon as it is read, so the column is that of the 2
  // itself, 43, and not the end of the shape.
  EXPECT_EQ(read_as(Input::text, by_index).error().message(),
            "invalid type: integer `2`, expected variant identifier at line 1 column 43");
  EXPECT_EQ(read_as(Input::value, by_index).error().message(), "invalid type: integer `2`, expected variant identifier");
  // Index 2 is radial, and the same document that the two other kinds refuse is read here.
  auto radial = read_as(Input::content, by_index);
  ASSERT_TRUE(radial.has_value());
  EXPECT_TRUE(radial->masks[0].components[0].shape.get_if<shape::Radial>());
  // 13 is the first index past the last kind. It is refused as a value out of range, not as a
  // wrong type.
  EXPECT_EQ(read_as(Input::content, R"({"masks":[{"components":[{"shape":{"kind":13}}]}]})").error().message(),
            "invalid value: integer `13`, expected variant index 0 <= i < 13");
  // A second kind is refused even though both say the same. Column 54 is the closing quote of the
  // repeated key.
  EXPECT_EQ(read_as(Input::text, R"({"masks":[{"components":[{"shape":{"kind":"sky","kind":"sky"}}]}]})")
                .error()
                .message(),
            "duplicate field `kind` at line 1 column 54");
}

TEST(SettingsJsonTest, SegMaskAndDetailLists) {
  using segmask::SegMask;
  // The extra key is skipped, and the data is taken as a plain string without being decoded.
  auto grid = json::from_text<SegMask>(R"({"side":288,"data":"xyz","extra":1})");
  ASSERT_TRUE(grid.has_value());
  EXPECT_EQ(*grid, (SegMask{288, "xyz", std::nullopt}));
  EXPECT_EQ(json::to_text(*grid), R"({"side":288,"data":"xyz"})");
  // A rect of null reads the same as a missing one; the writer then leaves the key out.
  EXPECT_EQ(json::from_text<SegMask>(R"({"side":2,"data":"","rect":null})")->rect, std::nullopt);
  auto with_rect = json::from_text<SegMask>(R"({"side":2,"data":"","rect":[0.25,0.25,0.75,0.75]})");
  EXPECT_EQ(json::to_text(*with_rect), R"({"side":2,"data":"","rect":[0.25,0.25,0.75,0.75]})");
  // Unusable grids are read and written unchanged; only their use fails.
  auto odd = json::from_text<SegMask>(R"({"side":2000,"data":"!","rect":[0.5,0,0.5,1]})");
  ASSERT_TRUE(odd.has_value());
  // The checks on side, data and rect sit in these two calls, so a stored record with such a grid
  // still loads and can be saved again.
  EXPECT_FALSE(odd->logits().has_value());
  EXPECT_FALSE(odd->bounds().has_value());
  // Side and data are required and reported in that order: with neither given, side is the one
  // named. The column is that of the closing brace, where the reader knows that nothing more will
  // come.
  EXPECT_EQ(json::from_text<SegMask>(R"({})").error().message(), "missing field `side` at line 1 column 2");
  EXPECT_EQ(json::from_text<SegMask>(R"({"side":1})").error().message(), "missing field `data` at line 1 column 10");
  // By position a grid needs at least side and data, so one element is too few, although the
  // message speaks of the full three.
  EXPECT_EQ(json::from_text<SegMask>("[288]").error().message(),
            "invalid length 1, expected struct SegMask with 3 elements at line 1 column 5");
  EXPECT_EQ(json::from_text<SegMask>("2.5").error().message(),
            "invalid type: floating point `2.5`, expected struct SegMask at line 1 column 3");

  // The detail reader keeps the first four grids and skips the rest unread.
  std::vector<SegMask> list;
  // The sixth entry is an object without side or data and would fail if it were read as a grid.
  // Success therefore proves that entries past the fourth are left alone.
  json::Value six_grids = *json::parse(R"([[1,"a"],[2,"b"],[3,"c"],[4,"d"],[5,"e"],{"no":"grid"}])");
  json::ValueReader six(six_grids);
  ASSERT_TRUE(segmask::de_detail::Capped::read(six, list));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3], (SegMask{4, "d", std::nullopt}));
  // A broken entry among the first four is still an error; being lenient applies to the surplus
  // and not to the content.
  json::Value bad = *json::parse(R"([[1,"a"],{"data":"b"}])");
  json::ValueReader second_bad(bad);
  EXPECT_EQ(segmask::de_detail::Capped::read(second_bad, list).error().message(), "missing field `side`");
  // A value made without arguments is null. The list reader refuses it with its own wording, "a
  // list of segmentations", where other lists say "a sequence".
  json::Value null;
  json::ValueReader not_a_list(null);
  EXPECT_EQ(segmask::de_detail::Capped::read(not_a_list, list).error().message(),
            "invalid type: null, expected a list of segmentations");

  // Written whole: the cap applies to reading only.
  shape::Prompt p{"x", std::nullopt, std::vector<SegMask>(6, SegMask{1, "AA==", std::nullopt}), 0};
  MaskShape sh = p;
  std::string text = json::to_text(sh);
  auto back = json::from_text<MaskShape>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->get_if<shape::Prompt>()->detail.size(), 4u);
}

// These records follow stricter rules than the settings: unset parts are written as null and not
// left out, and the arrays inside have fixed lengths.
TEST(SettingsJsonTest, EmbeddedLens) {
  EmbeddedLens empty;
  // The list of stages has exactly three places, so an empty lens still writes three nulls, and
  // the position of a stage carries meaning.
  EXPECT_EQ(json::to_text(empty), R"({"warp":null,"vignette":null,"stages":[null,null,null]})");
  EXPECT_EQ(json::from_text<EmbeddedLens>("{}"), empty);
  EXPECT_EQ(json::from_text<EmbeddedLens>("[]"), empty);

  EmbeddedLens lens;
  EmbeddedWarp warp;
  // A warp has three planes of six coefficients. Values of very different size, down to 1e-5, are
  // used because the comparison below is exact and depends on doubles being written without loss.
  warp.planes[1] = {1, 0.01, -0.002, 0.0003, 1e-5, -1e-5};
  warp.center = {0.5, 0.48};
  warp.radius = 0.71;
  lens.warp = warp;
  lens.vignette = EmbeddedVignette{{0.1, -0.2, 0.3, -0.4, 0.5}, {0.5, 0.5}, 0.8};
  EmbeddedWarpStage stage;
  // A stage has 19 numbers per plane. Index 18 in plane 2 is the very last one, so a list cut
  // short in writing or reading would lose this value.
  stage.planes[2][18] = 2.5;
  stage.reciprocal = true;
  // The middle place is filled, so that a stage which slipped forward or back would be noticed.
  lens.stages[1] = stage;
  std::string text = json::to_text(lens);
  // Shows the null before the stage and that planes is its first key.
  EXPECT_NE(text.find(R"("stages":[null,{"planes":[[0.0,)"), std::string::npos);
  EXPECT_NE(text.find(R"("k":[0.1,-0.2,0.3,-0.4,0.5],"center":{"x":0.5,"y":0.5},"radius":0.8})"), std::string::npos);
  EXPECT_EQ(json::from_text<EmbeddedLens>(text), lens);
  EXPECT_EQ(json::hash64(lens), json::fnv1a64(text));

  // These rows run from text alone, so the messages include the column.
  struct Case {
    const char* json;
    const char* message;
  } errors[] = {
      {R"({"stages":[null,null]})", "invalid length 2, expected an array of length 3 at line 1 column 21"},
      {R"({"stages":[null,null,null,null]})", "trailing characters at line 1 column 27"},
      {R"({"stages":[null,{"planes":[],"center":[0,0],"radius":1},null]})", "invalid length 0, expected an array of length 3 at line 1 column 28"},
      {R"({"stages":[null,{"center":[0,0],"radius":1,"planes":[[],[],[]]},null]})", "invalid length 0, expected an array of length 19 at line 1 column 55"},
      {R"({"warp":{"radius":1}})", "missing field `planes` at line 1 column 20"},
      {R"({"vignette":{"k":[1,2,3,4],"center":[0,0],"radius":1}})", "invalid length 4, expected an array of length 5 at line 1 column 26"},
      {R"({"warp":[[[1,2,3,4,5,6],[1,2,3,4,5,6],[1,2,3,4,5,6]],[0.5,0.5]]})", "invalid length 2, expected struct EmbeddedWarp with 3 elements at line 1 column 63"},
      {R"(7)", "invalid type: integer `7`, expected struct EmbeddedLens at line 1 column 1"},
  };
  // Lengths have to match exactly: two stages are too few, and a fourth already counts as trailing
  // characters. A wrong inner length is reported at the bracket that closes that inner array, so
  // for a stage with empty planes it is the first plane that is named, with 19 as the expected
  // length.
  for (const Case& c : errors) {
    auto r = json::from_text<EmbeddedLens>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
  // The empty planes are enough to make this fail, and the missing reciprocal plays no part in it;
  // hence only the failure is checked and not the message.
  auto stage_missing = json::from_text<EmbeddedWarpStage>(R"({"planes":[[],[],[]],"center":[0,0],"radius":1})");
  EXPECT_FALSE(stage_missing.has_value());
  // The positional form of a warp: planes, center, radius. All three are needed, as the row with
  // two elements shows.
  auto warp_array = json::from_text<EmbeddedWarp>(R"([[[1,2,3,4,5,6],[1,2,3,4,5,6],[1,2,3,4,5,6]],[0.5,0.5],2])");
  ASSERT_TRUE(warp_array.has_value());
  EXPECT_EQ(warp_array->center, (Point{0.5, 0.5}));
  // Here the planes have their full 19 numbers and the unknown name is skipped, so the one thing
  // left to object to is the missing reciprocal. It is noticed when the object ends; reason()
  // leaves out the column, which is of no interest in a text this long.
  EXPECT_EQ(json::from_text<EmbeddedWarpStage>(R"({"center":[0,0],"radius":1,"planes":[)"
                                                R"([0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                                                R"([0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
                                                R"([0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]],"name":"x"})")
                .error()
                .reason(),
            "missing field `reciprocal`");
}

}  // namespace
}  // namespace develop::settings
