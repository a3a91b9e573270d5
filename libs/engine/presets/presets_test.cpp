// Built-in presets and profiles, the native preset file, presets joining a
// session and the profile menu.
#include "engine/presets/presets.hpp"

#include <gtest/gtest.h>

#include <set>

#include "develop/settings_json.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace presets_test {

using develop::presets::Preset;
using engine::testing::j;

// Linear search on the exact display name. A missing name throws, which fails the calling test at
// once. The returned reference points into `all`, so that vector must outlive every use of the
// result; passing a temporary would leave it dangling.
const Preset& builtin_named(const std::vector<Preset>& all, std::string_view name) {
  for (const auto& p : all) {
    if (p.name == name) return p;
  }
  throw std::runtime_error("no built-in preset " + std::string(name));
}

TEST(BuiltinPresets, IdsNamesGroupsAndOrder) {
  const auto all = presets::builtin();
  ASSERT_EQ(all.size(), 41u);
  EXPECT_EQ(all.front().id, "zv.warm-glow");
  EXPECT_EQ(all.back().id, "zv.bw-sepia");
  EXPECT_EQ(all.back().group, "B&W");
  std::set<std::string> ids;
  std::vector<std::string> groups;
  for (const auto& p : all) {
    // insert() reports false in `second` when the id is already in the set, so a duplicated id
    // fails here and is printed.
    EXPECT_TRUE(ids.insert(p.id).second) << p.id;
    EXPECT_TRUE(p.builtin);
    EXPECT_FALSE(p.favorite);
    // Groups are collected in order of first appearance, since presets of one group need not stand
    // together: the last preset is "B&W", yet that group comes third in the expected list.
    if (std::find(groups.begin(), groups.end(), p.group) == groups.end()) groups.push_back(p.group);
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"Color", "Film", "B&W", "Landscape", "Portrait", "Style", "Urban", "Food",
                                              "Seasons", "Vintage"}));
  struct Case {
    std::size_t at;
    std::string id, name, group;
  };
  // `at` is a zero-based position in the fixed order, so inserting a preset ahead of one of these
  // rows moves it and breaks the case.
  for (const auto& c : std::vector<Case>{{2, "zv.teal-orange", "Teal & Orange", "Color"},
                                         {13, "zv.blue-hour", "Blue Hour Boost", "Landscape"},
                                         {16, "zv.moody", "Moody", "Style"},
                                         {18, "zv.moody-portrait", "Moody Portrait", "Portrait"},
                                         {32, "zv.dark-moody-food", "Dark & Moody", "Food"},
                                         {37, "zv.instant-70s", "Instant \u2019" "70s", "Vintage"}}) {
    EXPECT_EQ(all[c.at].id, c.id);
    EXPECT_EQ(all[c.at].name, c.name);
    EXPECT_EQ(all[c.at].group, c.group);
  }
  // Whole numbers are floating-point numbers and are written with a point.
  EXPECT_EQ(json::to_text(all[0].settings),
            R"({"color":{"vibrance":18.0},"light":{"contrast":8.0,"shadows":12.0},)"
            R"("wb":{"mode":"custom","temp":7200.0,"tint":8.0}})");
  // Looked up by name, so only the values are pinned and not the position. The expected text has
  // its keys in alphabetical order at both levels, for example "saturation" before "vibrance".
  EXPECT_EQ(json::to_text(builtin_named(all, "Bright & Airy").settings),
            R"({"color":{"saturation":-8.0,"vibrance":8.0},)"
            R"("light":{"contrast":-15.0,"exposure":0.45,"highlights":-40.0,"shadows":40.0,"whites":15.0}})");
}

TEST(BuiltinPresets, ApplyingEachChangesOnlyItsValues) {
  const auto all = presets::builtin();
  develop::settings::DevelopSettings base;
  // Distinct non-zero starting values make it visible whether a preset overwrites a neighbouring
  // field or leaves it alone.
  base.mixer.orange.hue = 7;
  base.mixer.orange.lum = -4;
  base.grading.shadows.lum = 30;
  for (const auto& p : all) {
    auto applied = p.apply(base, 1.0);
    // The streamed operands are evaluated only when the expectation fails, so `applied.error` is
    // dereferenced only when it holds an error.
    EXPECT_FALSE(applied.error) << p.name << ": " << applied.error->message();
  }
  // This preset sets only the saturation of orange. Hue 7 and luminance -4 from `base` must
  // survive, which shows that values merge field by field and not one whole colour at a time.
  auto moody = builtin_named(all, "Moody Portrait").apply(base, 1.0).settings;
  EXPECT_EQ(moody.mixer.orange.sat, 6);
  EXPECT_EQ(moody.mixer.orange.hue, 7);
  EXPECT_EQ(moody.mixer.orange.lum, -4);
  EXPECT_DOUBLE_EQ(moody.light.exposure, -0.25);
  EXPECT_EQ(moody.vignette.midpoint, 40);
  // In contrast to the mixer, the shadow luminance of 30 in `base` is overwritten with 0 here.
  // Exposure, which the preset does not mention, is compared with the base value.
  auto teal = builtin_named(all, "Teal & Orange").apply(base, 1.0).settings;
  EXPECT_EQ(teal.grading.shadows.hue, 195);
  EXPECT_EQ(teal.grading.shadows.lum, 0);  // every wheel carries its luminance
  EXPECT_EQ(teal.grading.balance, 10);
  EXPECT_EQ(teal.light.contrast, 14);
  EXPECT_EQ(teal.light.exposure, base.light.exposure);
  auto sepia = builtin_named(all, "Sepia Tone").apply(base, 1.0).settings;
  EXPECT_EQ(json::to_value(sepia).find("treatment")->as_string(), "bw");
  auto warm = all[0].apply(base, 1.0).settings;
  EXPECT_EQ(json::to_value(warm).find("wb")->find("temp")->number(), 7200.0);
}

TEST(Profiles, TableLookupAndGroups) {
  const auto rows = presets::profiles();
  ASSERT_EQ(rows.size(), 22u);
  // An empty optional compares unequal to a row, so a failed lookup shows up as a failed
  // expectation on this line before the next one dereferences the result.
  EXPECT_EQ(presets::profile("zv.color"), rows[0]);
  EXPECT_EQ(presets::profile("zv.color")->group, "Basic");
  EXPECT_EQ(presets::profile("zv.bw.sepia"), rows[21]);
  EXPECT_EQ(presets::profile("zv.bw.sepia")->name, "Sepia Tone");
  EXPECT_EQ(presets::profile("zv.bw.red-filter")->name, "Mono Red Filter");
  // Lookup is exact: other case, a trailing space, a bare prefix such as "zv.film", the empty id
  // and an imported id each find nothing.
  for (auto id : {"ZV.COLOR", "zv.color ", "zv", "zv.film", "", "lut:film"}) EXPECT_EQ(presets::profile(id), std::nullopt) << id;
  const auto groups = presets::profile_groups();
  // std::span has no operator==, so both sides are turned into vectors, which compare element by
  // element and print on failure.
  EXPECT_EQ(std::vector<std::string_view>(groups.begin(), groups.end()),
            (std::vector<std::string_view>{"Basic", "Film", "Cinematic", "Muted", "B&W"}));
}

TEST(Slug, Cases) {
  // In the third case the accented letter and the space after it form one run of other characters
  // and give a single "-". In the fourth nothing usable is left, so the fallback word is returned.
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{"--Hello,  World!!", "hello-world"},
                                                                                {"R2-D2", "r2-d2"},
                                                                                {"Caf\u00e9 Noir", "caf-noir"},
                                                                                {"\u00e9\u00e8", "preset"},
                                                                                {"-", "preset"},
                                                                                {"", "preset"}}) {
    EXPECT_EQ(presets::slug(in), out) << in;
  }
}

// A preset that is neither a favourite nor built in; the two trailing flags stand in the order
// favorite, builtin. `settings` is JSON text, parsed by j().
Preset user(std::string id, std::string name, std::string group, std::string_view settings) {
  return Preset{std::move(id), std::move(name), std::move(group), j(settings), false, false};
}

TEST(PresetFile, BytesAndReadingBack) {
  auto a = user("user.a", "Warm", "Mine", R"({"light":{"exposure":0.5}})");
  // Both flags are raised on purpose, so that the false values in the expected bytes show that the
  // writer clears them.
  a.favorite = true;
  a.builtin = true;
  const auto bytes = presets::to_zvpreset({a});
  EXPECT_TRUE(a.favorite);  // the preset passed in is unchanged
  // Pins the exact bytes: member order, two-space indentation and no newline after the last brace.
  // A change in the JSON writer's layout breaks this comparison even when the content stays the
  // same.
  EXPECT_EQ(bytes, R"({
  "format": "ombrevalis.preset",
  "version": 1,
  "presets": [
    {
      "id": "user.a",
      "name": "Warm",
      "group": "Mine",
      "settings": {
        "light": {
          "exposure": 0.5
        }
      },
      "favorite": false,
      "builtin": false
    }
  ]
})");
  auto back = presets::parse_preset_file("x/Warm.zvpreset", bytes);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 1u);
  // What comes back equals the original except for the two flags, which the file does not carry
  // over.
  auto expected = a;
  expected.favorite = expected.builtin = false;
  EXPECT_EQ(back->front(), expected);

  auto empty = presets::parse_preset_file("e.zvpreset", presets::to_zvpreset({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // An empty list must still be written as a member, with both brackets on one line.
  EXPECT_NE(presets::to_zvpreset({}).find("\"presets\": []"), std::string::npos);
}

TEST(PresetFile, ShapesBlanksAndRefusals) {
  const std::string one = R"({"id":"u","name":"N","group":"G","settings":{}})";
  struct Case {
    std::string path, text;
    std::string outcome;  // "ok:{name}|{group}|..." or the error text (prefix match with "~")
  };
  const std::string bom = "\xEF\xBB\xBF";
  // A blank name falls back to the path's stem and, with an empty path, to "Preset"; a blank group
  // becomes the import group. Version 7 is accepted, but 4294967296 is one more than a 32-bit
  // unsigned number can hold and is refused. One bad preset refuses the whole list, even after a
  // good one.
  for (const auto& c : std::vector<Case>{
           {"a/Warm Tones.json", R"([{"id":"","name":" ","group":"","settings":{}}])", "ok:Warm Tones|Imported Presets|"},
           {"a/x.zvpreset", bom + bom + bom + one, "ok:N|G|"},
           {"a/x", one, "ok:N|G|"},
           {"", R"({"id":"","name":"","group":"","settings":{}})", "ok:Preset|Imported Presets|"},
           {"a/x.zvpreset", R"({"format":"ombrevalis.preset","version":7,"presets":[)" + one + "," + one + "]}",
            "ok:N|G|N|G|"},
           {"a/x.zvpreset", R"({"format":"Ombrevalis.preset","version":1,"presets":[]})",
            "unknown preset format `Ombrevalis.preset`"},
           {"a/x.zvpreset", R"({"version":1,"presets":[]})", "~missing field `format`"},
           {"a/x.zvpreset", "<x:xmpmeta/>", "~not a preset file: "},
           {"a/x.zvpreset", "{", "~not a preset file: "},
           {"a/x.zvpreset", "[" + one + R"(,{"id":"","name":"Bad","group":"","settings":[1]}])",
            "preset `Bad` has no settings object"},
           {"a/x.zvpreset", "[" + one + R"(,{"id":"","name":"Bad"}])", "~missing field `group`"},
           {"a/x.zvpreset", R"({"format":"ombrevalis.preset","version":4294967296,"presets":[]})", "~"},
           {"a/x.zvpreset", "3", "~struct Preset"},
           {"a/x.zvpreset", R"({"presets":3})", "~expected a sequence"},
           {"a/x.zvpreset", "[3]", "~struct Preset"},
       }) {
    auto r = presets::parse_preset_file(c.path, c.text);
    if (c.outcome.starts_with("ok:")) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      // Joining name and group of each preset into one string checks count, order and both
      // fallbacks in a single comparison.
      std::string got = "ok:";
      for (const auto& p : *r) {
        got += p.name + "|" + p.group + "|";
        EXPECT_FALSE(p.favorite || p.builtin);
      }
      EXPECT_EQ(got, c.outcome) << c.text;
    } else {
      // Must stop the test here if a value came back, because calling error() on an expected that
      // holds a value is undefined.
      ASSERT_FALSE(r) << c.text;
      if (c.outcome.starts_with("~")) {
        // The text after "~" may stand anywhere in the message. For a lone "~" it is empty, find()
        // returns 0, and whatever the error says passes.
        EXPECT_NE(r.error().find(c.outcome.substr(1)), std::string::npos) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.outcome);
      }
    }
  }
  // Text beginning with "<" is XMP unless the extension says otherwise: a
  // Camera Raw preset, named after the file when it names none.
  const std::string xmp =
      "\xEF\xBB\xBF<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
      "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" crs:Exposure2012=\"+0.5\"/></rdf:RDF></x:xmpmeta>";
  // The first path is recognised by its extension in upper case, the other two by their content.
  // The two leading spaces in the text below show that blanks before the "<" do not matter.
  for (auto path : {"a/p.XMP", "a/p", "a/p.txt"}) {
    auto r = presets::parse_preset_file(path, "  <x:xmpmeta/>");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no develop settings in this XMP file") << path;
    auto read = presets::parse_preset_file(path, xmp);
    ASSERT_TRUE(read) << path;
    ASSERT_EQ(read->size(), 1u);
    EXPECT_EQ(read->front().name, "p");
    // With no group and no identifier in the packet, the id is built from the default group and
    // the file's stem: "Imported Presets-p" becomes "imported-presets-p".
    EXPECT_EQ(read->front().id, "user.xmp.imported-presets-p");
    EXPECT_EQ(json::to_text(read->front().settings), R"({"light":{"exposure":0.5}})");
  }
  // Here the extension decides: valid preset JSON in a file named .xmp is still read as XMP and
  // yields no settings.
  EXPECT_EQ(presets::parse_preset_file("a/p.xmp", one).error(), "no develop settings in this XMP file");
}

TEST(AddPresets, DuplicatesIdsAndStamps) {
  Session s;
  const auto builtins = s.presets.size();
  const auto stamp = s.preset_generation;
  // Adding nothing must not draw a new stamp, so an unchanged list keeps its old one.
  EXPECT_TRUE(s.add_presets({}).empty());
  EXPECT_EQ(s.preset_generation, stamp);

  // Differs from a built-in preset only in id and flag, so it must be recognised as a duplicate by
  // the rest of its content.
  auto copy_of_builtin = s.presets[0];
  copy_of_builtin.id = "mine";
  copy_of_builtin.builtin = false;
  auto warm = user("", "Warm Look", "Imported Presets", R"({"light":{"exposure":1.0}})");
  auto warm2 = user("", "Warm Look", "Imported Presets", R"({"light":{"exposure":2.0}})");
  auto warm3 = user(" ", "Warm Look", "Imported Presets", R"({"light":{"exposure":1}})");  // 1 differs from 1.0
  auto named = user("keep.me ", "A", "B", "{}");
  auto zv = user("zv.nothing", "Z", "", "{}");
  auto blank = user("", "", "", "{}");
  // Eight go in and six ids come back: the built-in's copy and the second `warm` are dropped. The
  // three remaining warm looks share one slug and get "", "-2" and "-3" as endings. "keep.me " is
  // kept with its trailing space, while "zv.nothing" is replaced by an id made from the preset's
  // name.
  auto ids = s.add_presets({copy_of_builtin, warm, warm, warm2, warm3, named, zv, blank});
  EXPECT_EQ(ids, (std::vector<std::string>{"user.imported-presets-warm-look", "user.imported-presets-warm-look-2",
                                           "user.imported-presets-warm-look-3", "keep.me ", "user.z", "user.preset"}));
  EXPECT_EQ(s.presets.size(), builtins + 6);
  EXPECT_GT(s.preset_generation, stamp);
  EXPECT_FALSE(s.presets.back().builtin);
  // A kept id that is taken gets a fresh one; the same preset again is dropped.
  auto other = user("keep.me ", "A", "B", R"({"x":1})");
  // `other` has a taken id but different settings, so it is added under an id from group and name,
  // "B-A" giving "b-a". `named` is already in the list and returns no id.
  EXPECT_EQ(s.add_presets({other, named}), (std::vector<std::string>{"user.b-a"}));
}

TEST(ProfileMenu, GroupsFavoritesRecentAndImported) {
  Session s;
  auto menu = s.profile_menu();
  EXPECT_EQ(menu.find("groups")->as_array().size(), 5u);
  EXPECT_TRUE(menu.find("favorites")->as_array().empty());
  EXPECT_TRUE(menu.find("recent")->as_array().empty());
  // Index 4 is the last built-in group. Its rows have no "imported" member, unlike the rows of
  // imported profiles further down.
  EXPECT_EQ(json::to_text(menu.find("groups")->as_array()[4]),
            R"({"name":"B&W","profiles":[{"favorite":false,"group":"B&W","id":"zv.bw.mono-rich","name":"Mono Rich"},)"
            R"({"favorite":false,"group":"B&W","id":"zv.bw.red-filter","name":"Mono Red Filter"},)"
            R"({"favorite":false,"group":"B&W","id":"zv.bw.soft","name":"Mono Soft"},)"
            R"({"favorite":false,"group":"B&W","id":"zv.bw.sepia","name":"Sepia Tone"}]})");

  // The groups are deliberately out of order, one of them in lower case, and one shares its name
  // with the built-in "Film".
  s.lut_profiles = {{"lut:z", "Zed", "Zeta", "z.cube"}, {"lut:a", "Ay", "alpha", "a.cube"},
                    {"lut:b", "Bee", "Beta", "b.cube"}, {"lut:b2", "Bee 2", "Beta", "b2.cube"},
                    {"lut:film", "Film", "Film", "f.cube"}};
  // "lut:gone" matches no profile, and "ZV.COLOR" below matches none because of its case. Both
  // must be left out of the menu without disturbing the order of the others.
  s.profile_favorites = {"lut:gone", "zv.bw.sepia", "lut:b"};
  s.profile_recent = {"zv.vivid", "ZV.COLOR", "zv.bw.sepia"};
  menu = s.profile_menu();
  std::vector<std::string> names;
  for (const auto& g : menu.find("groups")->as_array()) names.push_back(g.find("name")->as_string());
  // Imported groups follow the five built-in ones and sort by byte value, so "alpha" comes after
  // "Zeta". The imported "Film" stays a group of its own and is not merged into the built-in one.
  EXPECT_EQ(names, (std::vector<std::string>{"Basic", "Film", "Cinematic", "Muted", "B&W", "Beta", "Film", "Zeta", "alpha"}));
  // Index 5 is the first imported group. Its two profiles keep the order in which they stand in
  // `lut_profiles`.
  EXPECT_EQ(json::to_text(menu.find("groups")->as_array()[5]),
            R"({"imported":true,"name":"Beta","profiles":[)"
            R"({"favorite":true,"group":"Beta","id":"lut:b","imported":true,"name":"Bee"},)"
            R"({"favorite":false,"group":"Beta","id":"lut:b2","imported":true,"name":"Bee 2"}]})");
  EXPECT_EQ(json::to_text(*menu.find("favorites")),
            R"([{"favorite":true,"group":"B&W","id":"zv.bw.sepia","name":"Sepia Tone"},)"
            R"({"favorite":true,"group":"Beta","id":"lut:b","imported":true,"name":"Bee"}])");
  EXPECT_EQ(json::to_text(*menu.find("recent")),
            R"([{"favorite":false,"group":"Basic","id":"zv.vivid","name":"Vivid"},)"
            R"({"favorite":true,"group":"B&W","id":"zv.bw.sepia","name":"Sepia Tone"}])");
  EXPECT_EQ(s.profile_favorites.size(), 3u);  // the stored list keeps the removed profile

  EXPECT_EQ(s.profile_info("zv.bw.sepia"), std::make_pair(std::string_view("Sepia Tone"), std::string_view("B&W")));
  EXPECT_EQ(s.profile_info("lut:b2"), std::make_pair(std::string_view("Bee 2"), std::string_view("Beta")));
  EXPECT_EQ(s.profile_info("ZV.BW.SEPIA"), std::nullopt);
}

TEST(ProfileRecent, NewestFirstAtMostFive) {
  Session s;
  // Six uses against room for five: "a", the oldest, falls off the end.
  for (auto id : {"a", "b", "c", "d", "e", "f"}) s.note_profile_used(id);
  EXPECT_EQ(s.profile_recent, (std::vector<std::string>{"f", "e", "d", "c", "b"}));
  // Using a listed id again moves it to the front and adds no second entry, so "f" and "e" shift
  // back by one while "c" and "b" stay put.
  s.note_profile_used("d");
  EXPECT_EQ(s.profile_recent, (std::vector<std::string>{"d", "f", "e", "c", "b"}));
}

TEST(SessionPresets, ANewSessionStartsWithTheBuiltins) {
  Session a;
  Session b;
  EXPECT_EQ(a.presets, presets::builtin());
  // The lists are equal but the stamps differ, because both sessions draw from one process-wide
  // counter. A stamp therefore also tells two sessions apart.
  EXPECT_NE(a.preset_generation, b.preset_generation);
}

}  // namespace
}  // namespace engine
