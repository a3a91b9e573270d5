// Curve presets and commands, point colour and targeted adjustment, LUT
// profile import and lens lookup through Session::execute.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "engine/cmd/develop/color.hpp"
#include "engine/cmd/develop/curves.hpp"
#include "engine/presets/lens_profiles.hpp"
#include "engine/store/prefs.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"
#include "pipeline/lut.hpp"

namespace engine {
namespace curves_test {

using engine::testing::j;
using engine::testing::P;
namespace curves = engine::cmd::curves;
namespace fs = std::filesystem;

// Success and failure both come back as one string, so a case table can check either with a single
// comparison: the result as JSON text ("null" when there is nothing to return), or the message
// after "error: ".
std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

// Both dereferences are unchecked, so the photo must exist and have settings. The result is a
// reference into the catalog: copy it before editing, and call again after a command to read the
// new state.
const develop::settings::DevelopSettings& dev(const Session& s, std::uint64_t id) {
  return *s.catalog.photo(P(id))->develop;
}

// Two photos are in the catalog but only photo 1 is selected. The develop commands below take no
// photo id and work on the selection, which is why the checks read photo 1.
Session one_photo() {
  auto s = engine::testing::session_with(2);
  s.selection = view::Selection::single(P(1));
  return s;
}

void write(const fs::path& p, std::string_view text) {
  // Parents are made first because an ofstream does not create folders. The stream is a temporary,
  // closed at the end of its statement, so the file is complete before a command reads it.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Binary mode keeps the bytes exact for comparison. A file that can't be opened reads as an empty
// string, not as a failure.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- presets and files

TEST(CurvePresets, NormalisingAndMatching) {
  using V = std::vector<curves::XY>;
  struct Case {
    V in;
    V out;
  };
  // Points 0.5 and 0.5000004 are 4e-7 apart, so one is dropped and the single point left gives an
  // empty list. (1.3, 2) clamps to (1, 1) and sorts after (0, 0.1). Non-finite points go before
  // clamping: INFINITY would otherwise become a point at x = 1. The line from 0.2 to 0.7 counts as
  // identity although it doesn't span the whole range.
  const Case cases[] = {
      {{{0.3, 0.6}}, {}},
      {{{0, 0}, {1, 1}}, {}},
      {{{0.2, 0.2}, {0.7, 0.7}}, {}},
      {{{0.5, 0.5}, {0.5000004, 0.9}}, {}},
      {{{1.3, 2}, {-0.2, 0.1}}, {{0, 0.1}, {1, 1}}},
      {{{NAN, 0.3}, {0, 0}, {0.5, 0.8}, {INFINITY, 1}}, {{0, 0}, {0.5, 0.8}}},
  };
  for (const auto& c : cases) EXPECT_EQ(curves::normalize(c.in), c.out);

  auto s = one_photo();
  develop::settings::ToneCurve tc;
  // The points are in descending order with the middle one twice, so this matches only if the
  // photo's curve is normalised before the comparison.
  tc.master = {{1, 1}, {0.75, 0.8}, {0.5, 0.5}, {0.5, 0.5}, {0.25, 0.2}, {0, 0}};
  EXPECT_EQ(curves::matching_preset(s, tc)->name, "Medium Contrast");
  // The master still equals the preset's. One shaped colour channel is enough to stop the match,
  // as all four channels are compared.
  tc.red = {{0, 0}, {0.5, 0.7}, {1, 1}};
  EXPECT_FALSE(curves::matching_preset(s, tc));
  // "Flat" has four empty channels and so fits a default curve just as "Linear" does. The built-in
  // wins because the built-ins come first in the search order.
  s.curve_presets.push_back(curves::CurvePreset{"Flat", {}, {}, {}, {}, false});
  EXPECT_EQ(curves::matching_preset(s, develop::settings::ToneCurve{})->name, "Linear");
  EXPECT_FALSE(curves::is_builtin_name("Linear "));
  EXPECT_TRUE(curves::is_builtin_name("strong contrast"));
}

TEST(CurvePresets, FileBytesAndEveryReaderShape) {
  // The exact bytes matter here: keys in alphabetical order, two-space indents, whole numbers
  // written as 0.0 and 1.0, empty channels kept as [], and no newline at the end.
  const std::string golden =
      "{\n  \"format\": \"ombrevalis.curvePresets\",\n  \"presets\": [\n    {\n      \"blue\": [],\n"
      "      \"green\": [],\n      \"master\": [\n        [\n          0.0,\n          0.0\n        ],\n"
      "        [\n          0.5,\n          0.6\n        ],\n        [\n          1.0,\n          1.0\n        ]\n"
      "      ],\n      \"name\": \"A\",\n      \"red\": []\n    }\n  ],\n  \"version\": 1\n}";
  // Marked built in on purpose: the flag must not reach the file. It is cleared below before the
  // comparison because a parsed preset comes back with it unset.
  curves::CurvePreset a{"A", {{0, 0}, {0.5, 0.6}, {1, 1}}, {}, {}, {}, true};
  EXPECT_EQ(curves::to_file({a}), golden);
  a.builtin = false;
  EXPECT_EQ(curves::parse_file(golden), std::vector<curves::CurvePreset>{a});

  struct Case {
    const char* text;
    const char* result;  // names joined by "|", or the error
  };
  // A preset with a blank name is skipped, while one malformed point fails the whole file, even
  // with good presets on both sides. The format and version values are not enforced when a presets
  // list is there. An object with neither presets nor a name is an empty file, not a wrong one.
  const Case cases[] = {
      {R"({"name": "A", "master": [[0, 0], [0.5, 0.6], [1, 1]]})", "A"},
      {R"([{"name":"A"},{"name":"  "},{"name":"B","builtin":true}])", "A|B"},
      {R"({"format":"other","version":2,"presets":[{"name":"C"}]})", "C"},
      {R"({"format": "ombrevalis.curvePresets", "version": 1})", "no curve presets in the file"},
      {"42", "not a curve preset file"},
      {R"([{"name":"A"},{"name":"B","master":[[0.5]]},{"name":"C"}])", "not a curve preset file: *"},
      {R"({"presets": {}})", "not a curve preset file: *"},
      {"{nope", "not a curve preset file: *"},
  };
  for (const auto& c : cases) {
    auto r = curves::parse_file(c.text);
    std::string got;
    if (r) {
      for (const auto& p : *r) got += (got.empty() ? "" : "|") + p.name;
    } else {
      got = r.error();
    }
    std::string want = c.result;
    // A trailing * means "starts with this, then some detail". The size check compares against the
    // text with its *, so at least two characters must follow the prefix.
    if (want.ends_with("*")) {
      EXPECT_EQ(got.rfind(want.substr(0, want.size() - 1), 0), 0u) << c.text << " → " << got;
      EXPECT_GT(got.size(), want.size()) << c.text;
    } else {
      EXPECT_EQ(got, want) << c.text;
    }
  }
}

// One session runs through the whole test and each block starts from the state the last one left,
// so moving or removing a step changes what later checks see.
TEST(CurveCommands, ResetApplySaveDeleteAndSetPoints) {
  auto s = one_photo();
  auto d = dev(s, 1);
  // A value other than the default of 100, to tell the resets apart: resetting single parts must
  // leave 60, and only the reset of everything brings back 100.
  d.curve.refine_saturation = 60;
  d.curve.master = {{0, 0}, {0.5, 0.7}, {1, 1}};
  d.curve.red = {{0, 0}, {0.5, 0.3}, {1, 1}};
  d.curve.darks = 20;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(d), "x", {}});

  // An empty label means the undo entry is not checked, as for the rows that fail.
  struct Case {
    const char* id;
    const char* params;
    const char* result;
    const char* label;
  };
  // Channel names are case sensitive, so "Red" is refused. "luma" is accepted by curve.reset,
  // though its error text doesn't list it, but not by develop.curve. Preset names ignore case,
  // which is why "medium contrast" collides with a built-in.
  const Case cases[] = {
      {"curve.reset", R"({"channel":"Red"})",
       "error: invalid parameters for `curve.reset`: unknown channel `Red` (one of all, point, parametric, master, red, "
       "green, blue)",
       ""},
      {"curve.reset", R"({"channel":"luma"})", R"({"channel":"luma"})", "Reset Tone Curve (luma)"},
      {"curve.reset", R"({"channel":"parametric"})", R"({"channel":"parametric"})", "Reset Tone Curve (parametric)"},
      {"curve.savePreset", R"({"name":"medium contrast"})",
       "error: invalid parameters for `curve.savePreset`: `medium contrast` is a built-in preset: choose another name", ""},
      {"curve.savePreset", R"({"name":"   "})", "error: invalid parameters for `curve.savePreset`: missing `name`", ""},
      {"curve.deletePreset", R"({"name":"Strong Contrast"})",
       "error: invalid parameters for `curve.deletePreset`: built-in presets can't be deleted", ""},
      {"curve.deletePreset", R"({"name":"Mine"})", "error: invalid parameters for `curve.deletePreset`: no curve preset `Mine`", ""},
      {"curve.applyPreset", R"({"name":"nope"})", "error: invalid parameters for `curve.applyPreset`: no curve preset `nope`", ""},
      {"develop.curve", R"({"channel":"luma","points":[]})", "error: invalid parameters for `develop.curve`: unknown channel `luma`", ""},
      {"develop.curve", R"({"channel":"blue"})", "error: invalid parameters for `develop.curve`: missing points", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(s, c.id, c.params), c.result) << c.params;
    if (*c.label) {
      EXPECT_EQ(s.undo.back().label, c.label);
    }
  }
  // The luma and parametric resets together cleared the master points and the darks slider. The
  // red points and the refine saturation belong to neither and must survive.
  EXPECT_TRUE(dev(s, 1).curve.master.empty());
  EXPECT_EQ(dev(s, 1).curve.red.size(), 3u);
  EXPECT_EQ(dev(s, 1).curve.darks, 0);
  EXPECT_EQ(dev(s, 1).curve.refine_saturation, 60);

  // The master is empty by now, but red still has its three points, so the curve is not linear and
  // can be saved.
  ASSERT_EQ(run(s, "curve.savePreset", R"({"name":"My Curve"})").rfind("{\"current\":\"My Curve\"", 0), 0u);
  // Saving under a name that differs only in case replaces the preset and takes the new spelling,
  // so the count stays at one.
  ASSERT_EQ(run(s, "curve.savePreset", R"({"name":"MY CURVE"})").substr(0, 5), "{\"cur");
  ASSERT_EQ(s.curve_presets.size(), 1u);
  EXPECT_EQ(s.curve_presets[0].name, "MY CURVE");

  // The name is trimmed and matched without case, and the reply gives the preset's own spelling.
  // Applying replaces every channel, so the red points go too.
  EXPECT_EQ(run(s, "curve.applyPreset", R"({"name":"  linear "})"), R"({"name":"Linear"})");
  EXPECT_EQ(s.undo.back().label, "Point Curve: Linear");
  EXPECT_TRUE(dev(s, 1).curve.red.empty());
  EXPECT_EQ(run(s, "curve.savePreset", R"({"name":"Flat"})"),
            "error: invalid parameters for `curve.savePreset`: the point curve is linear: shape it first");
  auto list = s.execute("curve.presets", j("{}"));
  EXPECT_EQ(*list->find("current"), json::Value("Linear"));
  // Three built-ins and the one saved preset.
  EXPECT_EQ(list->find("presets")->as_array().size(), 4u);
  ASSERT_EQ(run(s, "curve.reset", "{}"), R"({"channel":"all"})");
  EXPECT_EQ(dev(s, 1).curve.refine_saturation, 100);
  ASSERT_EQ(run(s, "curve.deletePreset", R"({"name":"my curve"})").substr(0, 5), "{\"cur");
  EXPECT_TRUE(s.curve_presets.empty());

  // Entries that aren't a pair of numbers are skipped and a third number is ignored. [-1, 2]
  // clamps to (0, 1) and the rest is sorted by x, which leaves three points.
  ASSERT_EQ(run(s, "develop.curve", R"({"points":[[0.5,0.6,7],["a",1],[1,1],3,[-1,2]]})"), "null");
  EXPECT_EQ(dev(s, 1).curve.master, (std::vector<geom::Point>{{0, 1}, {0.5, 0.6}, {1, 1}}));
  EXPECT_EQ(s.undo.back().label, "Tone Curve");
  // Unlike the normalisation used for presets, this command keeps two points with the same x.
  ASSERT_EQ(run(s, "develop.curve", R"({"channel":"red","points":[[0.5,0.2],[0.5,0.9]]})"), "null");
  EXPECT_EQ(dev(s, 1).curve.red, (std::vector<geom::Point>{{0.5, 0.2}, {0.5, 0.9}}));

  s.selection = {};
  // With no photo selected there is no curve to match, so current is null, but the command still
  // succeeds. Position 1 is just after the opening brace.
  EXPECT_EQ(run(s, "curve.presets", "{}").find("\"current\":null"), 1u);
}

TEST(CurveCommands, ImportAndExportFiles) {
  base::testing::TempDir dir;
  const fs::path root = dir.path();
  // The first preset has a built-in's name but another shape, so it must be renamed on import. The
  // second shows that names are trimmed.
  write(root / "a.zvcurve", R"({"presets":[{"name":"Linear","master":[[0,0],[0.4,0.6],[1,1]]},{"name":" S "}]})");
  write(root / "bad.zvcurve", R"([{"name":"X","master":[[0.5]]}])");
  auto s = one_photo();
  const std::string a = (root / "a.zvcurve").string(), bad = (root / "bad.zvcurve").string(),
                    missing = (root / "none.zvcurve").string();
  // The list and the single path are read together, list first, and the number 5 is skipped. A bad
  // or missing file lands in failed without stopping the good one.
  auto r = s.execute("curve.importPresets", j(R"({"paths":[")" + a + R"(", 5, ")" + bad + R"("],"path":")" + missing + R"("})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r->find("imported")), R"~(["Linear (imported)","S"])~");
  ASSERT_EQ(r->find("failed")->as_array().size(), 2u);
  EXPECT_EQ(r->find("failed")->as_array()[0].as_array()[0], json::Value(bad));
  // Importing the same file again adds no second copies: there are still two presets.
  ASSERT_TRUE(s.execute("curve.importPresets", j(R"({"path":")" + a + R"("})")));
  EXPECT_EQ(s.curve_presets.size(), 2u);
  EXPECT_EQ(run(s, "curve.importPresets", "{}"), "error: invalid parameters for `curve.importPresets`: missing `path` / `paths`");

  const std::string out = (root / "new" / "x").string();
  // Neither the folder nor the extension exists: the folder is created and .zvcurve is added.
  // Without names only the session's own presets are written, hence 2 and not 5.
  EXPECT_EQ(run(s, "curve.exportPresets", R"({"path":")" + out + R"("})"),
            R"({"count":2,"path":")" + out + R"(.zvcurve"})");
  auto back = curves::parse_file(read(out + ".zvcurve"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 2u);
  // An extension already given is kept. A built-in can be exported when it is named, and the name
  // ignores case.
  EXPECT_EQ(run(s, "curve.exportPresets", R"({"path":")" + (root / "one.json").string() + R"(","names":["linear"]})"),
            R"({"count":1,"path":")" + (root / "one.json").string() + R"("})");
  EXPECT_EQ(read(root / "one.json").find("builtin"), std::string::npos);
  EXPECT_EQ(run(s, "curve.exportPresets", R"({"path":"  "})"), "error: invalid parameters for `curve.exportPresets`: missing `path`");
  s.curve_presets.clear();
  EXPECT_EQ(run(s, "curve.exportPresets", R"({"path":")" + out + R"("})"),
            "error: invalid parameters for `curve.exportPresets`: no curve presets to export (save one first, or pass names)");
  // Never over a photo's original.
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{catalog::testing::photo(9, (root / "IMG.JPG").string())});
  write(root / "IMG.JPG", "jpeg");
  // The session's presets were cleared above, so "linear" is named to give the export something to
  // write. The refusal must leave the photo's bytes as they were.
  EXPECT_EQ(run(s, "curve.exportPresets", R"({"path":")" + (root / "IMG.JPG").string() + R"(","names":["linear"]})").substr(0, 6), "error:");
  EXPECT_EQ(read(root / "IMG.JPG"), "jpeg");
}

// ---- point colour and targeted adjustment

TEST(PointColour, OkLchOfKnownColours) {
  // Hue is in degrees. A negative h means it is not checked, because a grey has no meaningful hue.
  struct Case {
    std::array<float, 3> rgb;
    double l, c, h;
  };
  // Reference: Python with the standard OkLab matrices from linear sRGB.
  const Case cases[] = {
      {{1, 0, 0}, 0.627955, 0.257683, 29.233885},
      {{0.2f, 0.4f, 0.8f}, 0.532483, 0.167866, 262.293047},
      {{0, 1, 0}, 0.866440, 0.294827, 142.495339},
      {{0.5f, 0.5f, 0.5f}, 0.598181, 0.0, -1},
  };
  for (const auto& c : cases) {
    auto lch = cmd::color::encoded_to_oklch(c.rgb);
    EXPECT_NEAR(lch[0], c.l, 1e-3);
    EXPECT_NEAR(lch[1], c.c, 1e-3);
    if (c.h >= 0) {
      // The function returns radians and the angle may be negative. Adding a full turn before the
      // remainder maps, for example, -97.7 to 262.3.
      double deg = std::fmod(lch[2] * 57.29577951308232 + 360.0, 360.0);
      EXPECT_NEAR(deg, c.h, 0.1);
    }
  }
}

// Every path loads as the same 60 by 40 image of one colour, so no file is needed and the sampled
// colour doesn't depend on where the point falls. The fill is captured by value because the loader
// outlives this call.
void install_loader(Session& s, raster::Rgb fill) {
  s.media.file_loader = std::make_shared<const media::FileLoader>(
      [=](const std::string&, std::uint64_t) -> std::expected<media::LoadedFile, std::string> {
        return media::LoadedFile{
            std::make_shared<const raster::Image<raster::Rgb>>(raster::Image<raster::Rgb>::filled(60, 40, fill)), {}};
      });
}

TEST(PointColour, PickDeleteAndTargeted) {
  auto s = one_photo();
  install_loader(s, {0.18f, 0.18f, 0.18f});
  // Both coordinates lie outside 0..1, and the pick must still succeed.
  auto picked = s.execute("pointColor.pick", j(R"({"x":2,"y":-1})"));
  ASSERT_TRUE(picked) << picked.error().message();
  EXPECT_EQ(*picked->find("index"), json::Value(std::uint64_t{0}));
  EXPECT_LT(*picked->find("chroma")->number(), 0.01);
  // Even a grey, whose chroma is near zero, must report a hue within 0 to 360, with 360 itself
  // excluded.
  const double hue = *picked->find("hue")->number();
  EXPECT_GE(hue, 0);
  EXPECT_LT(hue, 360);
  EXPECT_EQ(s.undo.back().label, "Point Color");
  const auto& pc = dev(s, 1).point_colors.at(0);
  EXPECT_EQ(pc.range, 50);
  EXPECT_EQ(pc.hue_shift, 0);

  auto d = dev(s, 1);
  // Fills the list to its limit of eight, so the next pick is refused.
  d.point_colors.resize(8);
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(d), "x", {}});
  EXPECT_EQ(run(s, "pointColor.pick", R"({"x":0.5,"y":0.5})"),
            "error: invalid parameters for `pointColor.pick`: at most 8 point colours");
  struct Case {
    const char* params;
    const char* result;
    std::size_t left;
  };
  // The rows run in order on one list: removing index 2 leaves 7, index 6 is then the last and
  // leaves 6, and the same index again is out of range. A fraction such as 2.9 is refused, not
  // rounded.
  const Case deletes[] = {
      {R"({"index":2.9})", "error: invalid parameters for `pointColor.delete`: `index` must be a whole number \u2265 0", 8},
      {R"({"index":-1})", "error: invalid parameters for `pointColor.delete`: `index` must be a whole number \u2265 0", 8},
      {R"({"index":2})", "null", 7},
      {R"({"index":6})", "null", 6},
      {R"({"index":6})", "error: invalid parameters for `pointColor.delete`: no such sample", 6},
      {R"({})", "error: invalid parameters for `pointColor.delete`: missing number `index`", 6},
  };
  for (const auto& c : deletes) {
    EXPECT_EQ(run(s, "pointColor.delete", c.params), c.result) << c.params;
    EXPECT_EQ(dev(s, 1).point_colors.size(), c.left);
  }
  d = dev(s, 1);
  d.point_colors.resize(7);
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(d), "x", {}});
  // With seven samples present the new one takes the last free place, index 7.
  EXPECT_EQ(json::to_text(*s.execute("pointColor.pick", j(R"({"x":0.5,"y":0.5})"))->find("index")), "7");

  // Targeted: the parametric region under the point, then a point curve.
  auto t = s.execute("develop.targeted", j(R"({"x":0.5,"y":0.5,"delta":10})"));
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->as_object().size(), 1u);
  // The reply is an object from changed setting to new value, so its only key names the region
  // that was moved.
  const std::string region = t->as_object().begin()->key;
  EXPECT_TRUE(region == "curve.darks" || region == "curve.lights") << region;
  EXPECT_EQ(s.undo.back().label, "Tone Curve");
  auto red = s.execute("develop.targeted", j(R"({"x":0.5,"y":0.5,"delta":255,"channel":"red"})"));
  ASSERT_TRUE(red);
  const auto& pts = red->find("curve.red")->as_array();
  // Red had no points before, so the drag produces three, with the moved one in the middle.
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[1].as_array()[1], json::Value(1.0));  // clamped to 1
  auto other = s.execute("develop.targeted", j(R"({"x":0.5,"y":0.5,"delta":1,"channel":"weird"})"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->find("curve.weird"));
  // An unknown channel is echoed in the reply's key, while the edit itself lands in the master
  // curve.
  EXPECT_EQ(dev(s, 1).curve.master.size(), 3u);
  EXPECT_EQ(run(s, "develop.targeted", R"({"x":0.5,"y":0.5,"delta":1,"target":"Hue"})"),
            "error: invalid parameters for `develop.targeted`: target must be curve, hue, sat or lum");
  EXPECT_EQ(run(s, "develop.targeted", R"({"x":0.5,"y":0.5})"),
            "error: invalid parameters for `develop.targeted`: missing number `delta`");
}

TEST(PointColour, ColourTargetsFollowTheBandWeights) {
  auto s = one_photo();
  install_loader(s, {0.6f, 0.25f, 0.05f});
  auto r = s.execute("develop.targeted", j(R"({"x":0.5,"y":0.5,"delta":100,"target":"sat"})"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s.undo.back().label, "Color Mixer");
  double largest = 0;
  // One drag can move several neighbouring bands, each with its own key, so only the largest value
  // is compared with the delta.
  for (const auto& m : r->as_object()) {
    EXPECT_TRUE(m.key.starts_with("mixer.") && m.key.ends_with(".sat")) << m.key;
    largest = std::max(largest, *m.value.number());
  }
  EXPECT_EQ(largest, 100);  // the strongest band moves by the whole delta (clamped at 100)
  // In black and white the same gesture writes the B&W mix, even when the target asked for is hue.
  ASSERT_EQ(run(s, "develop.treatment", R"({"bw":true})"), "null");
  auto bw = s.execute("develop.targeted", j(R"({"x":0.5,"y":0.5,"delta":10,"target":"hue"})"));
  ASSERT_TRUE(bw);
  for (const auto& m : bw->as_object()) EXPECT_TRUE(m.key.starts_with("bw.")) << m.key;
  EXPECT_EQ(s.undo.back().label, "B&W Mix");
}

// ---- LUT profiles

TEST(LutProfiles, ImportFoldersFilesAndZips) {
  base::testing::TempDir dir;
  const fs::path root = dir.path();
  // The smallest identity table: two steps per axis need 2 x 2 x 2 = 8 rows, with red changing
  // fastest.
  const std::string cube = "LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n";
  write(root / "Film" / "Kodak.cube", cube);
  write(root / "Film" / "notes.txt", "x");
  write(root / "Teal.cube", cube);
  write(root / "Named.cube", "TITLE \"Warm Fade\"\n" + cube);
  write(root / "Blank.cube", "TITLE \"   \"\n" + cube);
  // The byte E9 alone is not valid UTF-8, so this file must end up among the failures.
  write(root / "Latin.cube", "TITLE \"caf\xe9\"\n" + cube);
  auto s = one_photo();
  ASSERT_TRUE(s.open_library(root / "Library", false));
  // Entries that aren't strings are dropped first, so this list counts as empty and gives the same
  // error as the next one.
  EXPECT_EQ(run(s, "profile.import", R"({"paths":[1,2]})"), "error: invalid parameters for `profile.import`: no paths");
  EXPECT_EQ(run(s, "profile.import", R"({"paths":[]})"), "error: invalid parameters for `profile.import`: no paths");
  // A folder no scan starts from reads nothing, and says why.
  EXPECT_EQ(run(s, "profile.import", R"({"paths":["/"]})"),
            R"({"failed":[["/","not read: it is a whole drive"]],"imported":[]})");

  // Builds the parameters as JSON values, not text, so a path needs no escaping.
  auto paths = [&](std::vector<fs::path> list) {
    json::Array a;
    for (const auto& p : list) a.emplace_back(p.string());
    json::Object o;
    o.insert_or_assign("paths", json::Value(std::move(a)));
    return json::Value(std::move(o));
  };
  auto r = s.execute("profile.import", paths({root / "Film", root / "Teal.cube", root / "Named.cube", root / "Blank.cube",
                                             root / "Latin.cube",
                                             base::testing::source_dir() / "libs/engine/testdata/luts/Cinema.zip"}));
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> got;
  for (const auto& e : r->find("imported")->as_array())
    got.push_back(e.find("id")->as_string() + "|" + e.find("name")->as_string() + "|" + e.find("group")->as_string());
  // Results keep the order of the paths given. The group is the containing folder or archive, or
  // "Imported" for a file passed directly, and the id joins group and name in lower case. A title
  // wins over the file name unless it is blank. The text file in Film shows up in neither list.
  EXPECT_EQ(got, (std::vector<std::string>{"lut:film-kodak|Kodak|Film", "lut:imported-teal|Teal|Imported",
                                           "lut:imported-warm-fade|Warm Fade|Imported", "lut:imported-blank|Blank|Imported",
                                           "lut:cinema-a|A|Cinema", "lut:sub-warm-fade|Warm Fade|Sub", "lut:er-c|C|Er"}));
  // Read failures of the paths first, then the tables that don't parse.
  const auto& failed = r->find("failed")->as_array();
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].as_array()[0], json::Value("Latin"));
  EXPECT_EQ(failed[1].as_array()[0], json::Value("Broken"));
  EXPECT_TRUE(fs::exists(root / "Library" / "Profiles" / "film-kodak.cube"));
  EXPECT_TRUE(pipeline::lut::get("lut:film-kodak"));
  ASSERT_TRUE(s.execute("profile.import", paths({root / "Film"})));
  ASSERT_TRUE(s.execute("profile.import", paths({root / "Film"})));
  // A repeated import adds a new profile instead of replacing the old one. The third one gets the
  // suffix -3.
  EXPECT_EQ(s.lut_profiles.back().id, "lut:film-kodak-3");

  // The profile is known to the profile commands, then deleted with its copy.
  ASSERT_EQ(run(s, "profile.favorite", R"({"id":"lut:film-kodak"})"), R"({"favorite":true})");
  EXPECT_EQ(run(s, "profile.deleteImported", R"({"id":"lut:film-kodak"})"), R"({"deleted":"lut:film-kodak"})");
  EXPECT_FALSE(fs::exists(root / "Library" / "Profiles" / "film-kodak.cube"));
  EXPECT_FALSE(pipeline::lut::get("lut:film-kodak"));
  EXPECT_EQ(run(s, "profile.deleteImported", R"({"id":"lut:film-kodak"})"),
            "error: invalid parameters for `profile.deleteImported`: no imported profile `lut:film-kodak`");
  EXPECT_EQ(run(s, "profile.deleteImported", "{}"), "error: invalid parameters for `profile.deleteImported`: missing id");
  // A recorded file outside the profile folder is never deleted.
  s.lut_profiles.push_back({"lut:outside", "O", "G", (root / "Profiles" / ".." / "Teal.cube").string()});
  ASSERT_EQ(run(s, "profile.deleteImported", R"({"id":"lut:outside"})"), R"({"deleted":"lut:outside"})");
  // The recorded path passes through a folder called Profiles, but its ".." leads back out to
  // Teal.cube. The record goes and the file stays.
  EXPECT_TRUE(fs::exists(root / "Teal.cube"));
  // A missing copy at reopening: listed, not registered.
  fs::remove(root / "Library" / "Profiles" / "imported-teal.cube");
  ASSERT_TRUE(s.close_library());
  // The table registry is not part of the session, so entries could outlive the closed library.
  // Removing both by hand proves that what is found afterwards was registered by the reopening.
  pipeline::lut::unregister("lut:imported-teal");
  pipeline::lut::unregister("lut:cinema-a");
  ASSERT_TRUE(s.open_library(root / "Library", false));
  EXPECT_TRUE(std::any_of(s.lut_profiles.begin(), s.lut_profiles.end(), [](const auto& p) { return p.id == "lut:imported-teal"; }));
  EXPECT_FALSE(pipeline::lut::get("lut:imported-teal"));
  EXPECT_TRUE(pipeline::lut::get("lut:cinema-a"));
}

TEST(LutProfiles, WithoutALibraryCopiesGoToAPrivateFolder) {
  const auto corpus = base::testing::corpus_dir() / "lut";
  OV_SKIP_WITHOUT_CORPUS(corpus);
  // Declared outside the inner block so that it can still be checked once the session is destroyed
  // there, which is what removes the folder.
  fs::path folder;
  {
    auto s = one_photo();
    auto r = s.execute("profile.import", j(R"({"paths":[")" + corpus.string() + R"("]})"));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_FALSE(s.lut_profiles.empty());
    for (const auto& p : s.lut_profiles) {
      EXPECT_EQ(p.group, "lut");
      EXPECT_TRUE(fs::exists(p.file)) << p.file;
    }
    folder = fs::path(s.lut_profiles.front().file).parent_path();
    // Only the owner may read, write or enter the folder; group and others get no permission bits.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_EQ(run(s, "profile.deleteImported", R"({"id":")" + s.lut_profiles.front().id + R"("})").substr(0, 5), "{\"del");
  }
  EXPECT_FALSE(fs::exists(folder));
}

// ---- lens lookup

TEST(LensProfiles, CropFactorRules) {
  lensdb::Camera full{"Nikon", "D850", "F", 1.0};
  struct Case {
    const lensdb::Camera* camera;
    std::optional<double> focal35;
    std::optional<double> want;
  };
  // The focal length is 50, so 75 gives 75 / 50 = 1.5, which overrides the camera's 1.0. 52.5
  // gives 1.05, close enough for the database value to be used. Without a camera the ratio stands
  // alone: 1.6 is accepted, 1500 / 50 = 30 is rejected.
  const Case cases[] = {
      {&full, 75, 1.5}, {&full, 52.5, 1.0}, {&full, std::nullopt, 1.0},
      {nullptr, 80, 1.6}, {nullptr, 1500, std::nullopt}, {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    meta::Metadata m;
    m.focal_mm = 50;
    m.focal_35mm = c.focal35;
    auto got = lens_profiles::crop_factor(c.camera, m);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-12);
    }
  }
}

TEST(LensProfiles, LookupInTheDatabase) {
  const auto folder = base::testing::corpus_dir() / "lensfun" / "version_1";
  OV_SKIP_WITHOUT_CORPUS(folder);
  auto db = lens_profiles::load(folder);
  ASSERT_TRUE(db);
  ASSERT_FALSE(db->profiles.empty());
  // A lens of the database, named as its first model says.
  const auto& lens = db->profiles.front();
  meta::Metadata m;
  m.lens_make = lens.maker;
  m.lens_model = lens.models.front();
  // Takes a focal length the lens has distortion data for, so the lookup has something to work
  // with. A lens without such data is excused in the check below.
  m.focal_mm = lens.distortion.empty() ? 50.0 : lens.distortion.front().first;
  EXPECT_TRUE(lens_profiles::lookup(*db, m, geom::Orientation::Normal, 6000, 4000).has_value() ||
              lens.distortion.empty());
  // Each copy drops one field from metadata that otherwise matches, so a failed lookup can only
  // come from that field.
  auto no_focal = m;
  no_focal.focal_mm.reset();
  EXPECT_FALSE(lens_profiles::lookup(*db, no_focal, geom::Orientation::Normal, 6000, 4000));
  auto no_lens = m;
  no_lens.lens_model.reset();
  EXPECT_FALSE(lens_profiles::lookup(*db, no_lens, geom::Orientation::Normal, 6000, 4000));

  // Cameras without lenses count as no database.
  base::testing::TempDir dir;
  // The file is well formed and holds a camera, so only the lack of lenses can make loading return
  // nothing.
  write(dir.path() / "bodies.xml",
        "<lensdatabase><camera><maker>Nikon</maker><model>D1</model><mount>F</mount><cropfactor>1.5</cropfactor></camera></lensdatabase>");
  EXPECT_FALSE(lens_profiles::load(dir.path()));
}

}  // namespace curves_test
}  // namespace engine
