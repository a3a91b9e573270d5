// The develop command family through Session::execute: values, white
// balance, resets, profiles, copy/paste/sync, quick develop, presets,
// versions and history, crop, HDR and upright.
#include <gtest/gtest.h>

#include <cmath>

#include "catalog/testing.hpp"
#include "engine/presets/profiles.hpp"
#include "engine/media/render_job.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"
#include "pipeline/automatic.hpp"

namespace engine {
namespace develop_test {

using catalog::model::PhotoId;
using engine::testing::j;
using engine::testing::P;
using develop::settings::DevelopSettings;
using develop::settings::WbMode;
using develop::settings::WbScale;

// Runs one command through Session::execute, as a caller would, and flattens the outcome to text:
// "null" or the JSON for a result, "error: …" for a refusal. Tests compare this text in full, so
// the exact wording of each message is part of what they pin.
std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

// Dereferences the record and its settings unchecked, so the id must be in the catalog. The
// reference points into the record as it stands now: read it again after a command, or copy it
// with `auto` before changing fields.
const DevelopSettings& dev(const Session& s, std::uint64_t id) { return *s.catalog.photo(P(id))->develop; }

// Writes the selection fields directly instead of running library.select, so `previous_photo` is
// left alone. `active` is not added to `ids`, which lets a test have an active photo with nothing
// selected.
void select(Session& s, std::vector<std::uint64_t> ids, std::uint64_t active) {
  s.selection.ids.clear();
  for (auto i : ids) s.selection.ids.push_back(P(i));
  s.selection.active = P(active);
}

// Photos 1..3 (6000 × 4000 JPEGs), 4: a DNG raw shot at 4321 K / 5 with
// absolute white balance, 5: a raw whose white balance is relative.
Session fixture() {
  // Photos 1 to 3 come from the session helper. The rest are added straight to the catalog, not
  // through a command, so a fresh fixture has an empty undo list; several tests assert that after
  // refusals.
  auto s = engine::testing::session_with(3);
  auto raw = catalog::testing::photo(4, "/p/RAW_4.DNG");
  raw.kind = catalog::model::MediaKind::Raw;
  raw.format = "DNG";
  // The as-shot pair is what makes this photo's white balance absolute (Kelvin). Photo 5 is also
  // raw but is given no pair, and so gets the relative scale.
  raw.as_shot_wb = std::pair{4321.0, 5.0};
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{raw});
  auto rel = catalog::testing::photo(5, "/p/RAW_5.ARW");
  rel.kind = catalog::model::MediaKind::Raw;
  rel.format = "ARW";
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{rel});
  // Most tests rely on photo 1 being both the whole selection and the active photo without saying
  // so.
  select(s, {1}, 1);
  return s;
}

// A loader whose pictures are `fill` everywhere but the bottom-right 2 × 2
// corner, which is `corner`.
void install_loader(Session& s, raster::Rgb fill, raster::Rgb corner) {
  // The lambda captures by value because the session keeps the loader after this function's
  // parameters are gone.
  s.media.file_loader = std::make_shared<const media::FileLoader>(
      [=](const std::string& path, std::uint64_t) -> std::expected<media::LoadedFile, std::string> {
        // A path holding "offline" stands for a disconnected disk, so a test picks the failure
        // simply by the photo's path.
        if (path.find("offline") != std::string::npos) return std::unexpected("the disk is not connected");
        auto img = raster::Image<raster::Rgb>::filled(8, 6, fill);
        // On the 8 × 6 picture the corner patch is x 6 to 7, y 4 to 5.
        for (std::uint64_t y = 4; y < 6; ++y)
          for (std::uint64_t x = 6; x < 8; ++x) img.get_mut(x, y) = corner;
        media::SourceInfo info;
        // Only a .DNG path is reported as raw here. Its 4321 / 5 repeats the as-shot pair in photo
        // 4's record, so the loaded source and the record agree on the starting white balance.
        info.raw = path.ends_with(".DNG");
        info.wb_temperature = info.raw ? 4321 : 6500;
        info.wb_tint = info.raw ? 5 : 0;
        return media::LoadedFile{std::make_shared<const raster::Image<raster::Rgb>>(std::move(img)), info};
      });
}

// Gives an empty string when nothing has been recorded, since back() on an empty list is
// undefined.
std::string last_undo(const Session& s) { return s.undo.empty() ? "" : s.undo.back().label; }

// Every row runs on its own fixture, so rows can't affect each other and a refused row must leave
// exposure at the default 0.
TEST(DevelopValues, SetAdjustMergeAndResetControl) {
  struct Case {
    const char* id;
    const char* params;
    const char* result;
    double exposure;
    const char* label;
  };
  // Exposure is held to −5…5: 9 is stored as 5, a delta of −7 from 0 as −5, and a merged 12 as 5.
  // One control takes its own name as label, while a `values` map is labelled "Edit". When both
  // forms name the same control, `values` wins (2, not 1). A map with one bad entry refuses as a
  // whole, so the good exposure beside `light.nope` is not applied either.
  const Case cases[] = {
      {"develop.set", R"({"control":"light.exposure","value":9})", "null", 5, "Exposure"},
      {"develop.set", R"({"control":"light.exposure","value":3.0})", "null", 3, "Exposure"},
      {"develop.set", R"({"values":{"light.contrast":10,"light.exposure":1}})", "null", 1, "Edit"},
      {"develop.set", R"({"control":"light.exposure","value":1,"values":{"light.exposure":2}})", "null", 2, "Edit"},
      {"develop.set", R"({"control":"light.exposure"})",
       "error: invalid parameters for `develop.set`: give `control`+`value` or `values`", 0, ""},
      {"develop.set", R"({"values":{"light.exposure":"1"}})",
       "error: invalid parameters for `develop.set`: `light.exposure` must be a number", 0, ""},
      {"develop.set", R"({"values":{"light.exposure":1,"light.nope":2}})",
       "error: invalid parameters for `develop.set`: unknown control `light.nope`", 0, ""},
      {"develop.adjust", R"({"control":"light.exposure","delta":-7})", "null", -5, "Exposure"},
      {"develop.adjust", R"({"control":"light.exposure"})",
       "error: invalid parameters for `develop.adjust`: missing number `delta`", 0, ""},
      {"develop.adjust", R"({"control":5,"delta":1})", "error: invalid parameters for `develop.adjust`: missing control",
       0, ""},
      {"develop.adjust", R"({"control":"x.y","delta":1})", "error: invalid parameters for `develop.adjust`: unknown control",
       0, ""},
      {"develop.merge", R"({"settings":{"light":{"exposure":1.5}}})", "null", 1.5, "Edit"},
      {"develop.merge", R"({"settings":{"light":{"exposure":12}},"label":"Script"})", "null", 5, "Script"},
      {"develop.merge", R"({"label":"x"})", "error: invalid parameters for `develop.merge`: missing settings", 0, ""},
      {"develop.resetControl", R"({"control":"light.exposure"})", "null", 0, "Exposure"},
      // A point colour or red-eye fix the photo does not have.
      {"develop.set", R"({"control":"pointColor.99.hueShift","value":10})",
       "error: invalid parameters for `develop.set`: no point colour 99", 0, ""},
      {"develop.set", R"({"values":{"light.exposure":1,"redEye.0.pupilSize":60},"ids":[1]})",
       "error: invalid parameters for `develop.set`: no red-eye fix 0", 0, ""},
      {"develop.adjust", R"({"control":"pointColor.0.satShift","delta":5})",
       "error: invalid parameters for `develop.adjust`: no point colour 0", 0, ""},
      {"develop.resetControl", R"({"control":"pointColor.3.range"})",
       "error: invalid parameters for `develop.resetControl`: no point colour 3", 0, ""},
  };
  for (const auto& c : cases) {
    auto s = fixture();
    // Taken before the command so that a refusal can be checked against the whole settings, not
    // just the exposure.
    const auto before = s.catalog.photo(P(1))->develop;
    const auto undo = s.undo.size();
    EXPECT_EQ(run(s, c.id, c.params), c.result) << c.id << " " << c.params;
    EXPECT_DOUBLE_EQ(dev(s, 1).light.exposure, c.exposure) << c.params;
    if (std::string(c.result) == "null") {
      // An accepted edit adds exactly one undo step, and the photo's own history ends with the
      // same label as that step.
      EXPECT_EQ(s.undo.size(), undo + 1);
      EXPECT_EQ(last_undo(s), c.label) << c.params;
      EXPECT_EQ(s.catalog.photo(P(1))->history.back().label, c.label);
    } else {
      // A refusal changes nothing.
      EXPECT_EQ(s.catalog.photo(P(1))->develop, before);
      EXPECT_EQ(s.undo.size(), undo);
    }
  }
  // Two edits on one session: 4.8 + 0.5 = 5.3 is clamped to 5, so an adjust starts from the stored
  // value and obeys the same limit as a set.
  auto s = fixture();
  ASSERT_EQ(run(s, "develop.set", R"({"control":"light.exposure","value":4.8})"), "null");
  ASSERT_EQ(run(s, "develop.adjust", R"({"control":"light.exposure","delta":0.5})"), "null");
  EXPECT_DOUBLE_EQ(dev(s, 1).light.exposure, 5);
}

TEST(DevelopValues, WhiteBalanceEditsStartFromAsShotAndStraightenRefitsTheCrop) {
  auto s = fixture();
  select(s, {4}, 4);
  // Only the tint is given. The photo is still on its as-shot white balance, so the edit must
  // first fill in the source's values: temperature becomes 4321 and only then is the tint replaced
  // by 10. Without that step the temperature would be some default unrelated to the picture.
  ASSERT_EQ(run(s, "develop.set", R"({"control":"wb.tint","value":10})"), "null");
  EXPECT_EQ(dev(s, 4).wb.mode, WbMode::Custom);
  EXPECT_DOUBLE_EQ(dev(s, 4).wb.temp, 4321);
  EXPECT_DOUBLE_EQ(dev(s, 4).wb.tint, 10);
  EXPECT_EQ(dev(s, 4).wb.scale, WbScale::Kelvin);

  // Setting the angle through the general command takes the straighten path too, which shows in
  // the label and in the refitted rectangle.
  ASSERT_EQ(run(s, "develop.set", R"({"control":"crop.angle","value":20})"), "null");
  EXPECT_EQ(last_undo(s), "Straighten");
  const auto& g = dev(s, 4).crop.geometry;
  EXPECT_DOUBLE_EQ(g.angle, 20);
  // A full-frame rectangle turned by 20° would reach past the picture's edges, so the refit has to
  // shrink it.
  EXPECT_LT(g.rect.x1 - g.rect.x0, 1.0);
  // The rectangle is stored as fractions of the frame, so its sides are multiplied by 6000 and
  // 4000 before taking the ratio. The shrink must keep the 3:2 shape.
  EXPECT_NEAR((g.rect.x1 - g.rect.x0) * 6000 / ((g.rect.y1 - g.rect.y0) * 4000), 1.5, 1e-6);
  EXPECT_TRUE(g.is_within_image(6000, 4000));
  ASSERT_EQ(run(s, "develop.resetControl", R"({"control":"crop.angle"})"), "null");
  EXPECT_EQ(dev(s, 4).crop.geometry.angle, 0);
  EXPECT_TRUE(dev(s, 4).crop.geometry.is_within_image(6000, 4000));

  // Named photos: one undo step, a history step each; one the library does
  // not hold refuses the edit.
  const auto undo = s.undo.size();
  // Ids 2 and 3 exist, but the unknown 99 refuses the whole edit before anything is recorded.
  ASSERT_EQ(run(s, "develop.set", R"({"control":"light.exposure","value":1,"ids":[2,3,99]})"),
            "error: invalid parameters for `develop.set`: no such photo 99");
  EXPECT_EQ(s.undo.size(), undo);
  ASSERT_EQ(run(s, "develop.set", R"({"control":"light.exposure","value":1,"ids":[2,3]})"), "null");
  EXPECT_EQ(s.undo.size(), undo + 1);
  EXPECT_EQ(dev(s, 2).light.exposure, 1);
  EXPECT_EQ(dev(s, 3).light.exposure, 1);
  // The photo had no history before, so the refused attempt left no entry and the accepted one
  // left one.
  EXPECT_EQ(s.catalog.photo(P(2))->history.size(), 1u);
}

// Each row selects one photo, runs develop.wb on it, and checks both the reply and the stored
// mode, numbers and scale.
TEST(DevelopWhiteBalance, PresetsScaleForRelativeSources) {
  struct Case {
    std::uint64_t photo;
    const char* params;
    WbMode mode;
    double temp, tint;
    WbScale scale;
    const char* result;
  };
  // On an absolute source daylight is 5500. Relative sources are scaled by 6500 / 5500, so
  // daylight lands on the neutral 6500 and tungsten's 2850 becomes about 3368.18; the tint is not
  // scaled. A temperature without a mode means custom and keeps the as-shot tint of 5, and 60000
  // is held to 50000. Going back to asShot stores the source's own 4321 / 5.
  const Case cases[] = {
      {4, R"({"mode":"daylight"})", WbMode::Daylight, 5500, 10, WbScale::Kelvin, R"({"temp":5500.0,"tint":10.0})"},
      {1, R"({"mode":"daylight"})", WbMode::Daylight, 6500, 10, WbScale::Legacy, R"({"temp":6500.0,"tint":10.0})"},
      {5, R"({"mode":"flash"})", WbMode::Flash, 6500, 0, WbScale::Legacy, R"({"temp":6500.0,"tint":0.0})"},
      {1, R"({"mode":"tungsten"})", WbMode::Tungsten, 6500.0 * 2850 / 5500, 0, WbScale::Legacy, nullptr},
      {4, R"({"temp":4000})", WbMode::Custom, 4000, 5, WbScale::Kelvin, R"({"temp":4000.0,"tint":5.0})"},
      {4, R"({"mode":"custom","temp":60000})", WbMode::Custom, 50000, 5, WbScale::Kelvin,
       R"({"temp":50000.0,"tint":5.0})"},
      {4, R"({"mode":"asShot"})", WbMode::AsShot, 4321, 5, WbScale::Kelvin, R"({"temp":4321.0,"tint":5.0})"},
  };
  for (const auto& c : cases) {
    auto s = fixture();
    select(s, {c.photo}, c.photo);
    auto r = run(s, "develop.wb", c.params);
    // The tungsten row has no reply text, as its temperature is a long fraction; its stored value
    // is compared below with a tolerance.
    if (c.result) {
      EXPECT_EQ(r, c.result) << c.params;
    }
    const auto& wb = dev(s, c.photo).wb;
    EXPECT_EQ(wb.mode, c.mode) << c.params;
    EXPECT_NEAR(wb.temp, c.temp, 1e-9) << c.params;
    EXPECT_EQ(wb.tint, c.tint) << c.params;
    EXPECT_EQ(wb.scale, c.scale) << c.params;
    EXPECT_EQ(last_undo(s), "White Balance");
  }
  auto s = fixture();
  // rfind(prefix, 0) == 0 means "starts with", so the rest of the message is free to change. An
  // explicit null mode is refused rather than read as absent.
  EXPECT_EQ(run(s, "develop.wb", R"({"mode":null})").rfind("error: invalid parameters for `develop.wb`: ", 0), 0u);
  EXPECT_EQ(run(s, "develop.wb", R"({"mode":"sunset"})").rfind("error: invalid parameters for `develop.wb`: ", 0), 0u);
  EXPECT_TRUE(s.undo.empty());
}

TEST(DevelopWhiteBalance, PickerSamplesAWindowAndFallsBackToAsShotOnBlack) {
  auto s = fixture();
  // The two colours differ clearly, so a sample that took in any of the fill would give a
  // different white balance from the corner alone.
  install_loader(s, {0.5f, 0.1f, 0.1f}, {0.3f, 0.35f, 0.4f});
  select(s, {4}, 4);
  EXPECT_EQ(run(s, "develop.wbPick", R"({"y":1})"), "error: invalid parameters for `develop.wbPick`: missing number `x`");
  // The point (1, 1) is the very edge of the frame, the case where a window around it would reach
  // outside the picture.
  ASSERT_NE(run(s, "develop.wbPick", R"({"x":1,"y":1})").substr(0, 5), "error");
  // The window at the corner repeats the last row and column: it only
  // sees the corner's colour.
  pipeline::SourceInfo facts = media::pipeline_info(s.source_info(P(4)));
  // The expected numbers are computed from a picture of just the corner's colour with the same
  // source facts, so the test follows auto_wb if its formula changes.
  auto [t, tint] = pipeline::automatic::auto_wb(raster::Image<raster::Rgb>::filled(4, 4, {0.3f, 0.35f, 0.4f}), facts);
  EXPECT_DOUBLE_EQ(dev(s, 4).wb.temp, t);
  EXPECT_DOUBLE_EQ(dev(s, 4).wb.tint, tint);
  EXPECT_EQ(dev(s, 4).wb.mode, WbMode::Custom);

  auto dark = fixture();
  // Black has no colour to balance on. The pick then stores the as-shot 4321 / 5, and still as
  // custom, because the user did make a choice.
  install_loader(dark, {0, 0, 0}, {0, 0, 0});
  select(dark, {4}, 4);
  EXPECT_EQ(run(dark, "develop.wbPick", R"({"x":0.5,"y":0.5})"), R"({"temp":4321.0,"tint":5.0})");
  EXPECT_EQ(dev(dark, 4).wb.mode, WbMode::Custom);

  // Offline files: the loader's words (the file's failure, not the
  // parameters'), nothing changed.
  auto off = fixture();
  install_loader(off, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f});
  // The folder name makes the loader refuse this file. These four commands need the pixels, so
  // each must pass the failure on without the "invalid parameters" prefix.
  catalog::testing::must(off.catalog, catalog::ops::AddPhoto{catalog::testing::photo(6, "/offline/IMG_6.JPG")});
  select(off, {6}, 6);
  for (const char* id : {"develop.auto", "develop.autoBwMix", "geometry.upright", "crop.autoStraighten"}) {
    EXPECT_EQ(run(off, id, "{}"), "error: the disk is not connected") << id;
  }
  // Four failed commands, and none may leave an undo step behind.
  EXPECT_TRUE(off.undo.empty());
}

TEST(DevelopAutomatic, AutoToneAndBlackAndWhiteMix) {
  auto s = fixture();
  install_loader(s, {0.05f, 0.2f, 0.4f}, {0.9f, 0.2f, 0.1f});
  auto tone = s.execute("develop.auto", j("{}"));
  ASSERT_TRUE(tone) << tone.error().message();
  // The reply lists the eight values that auto chose. The next check ties one of them to the
  // stored settings, so the reply is what was applied and not just a suggestion.
  EXPECT_EQ(tone->as_object().size(), 8u);
  EXPECT_DOUBLE_EQ(dev(s, 1).light.exposure, *tone->find("exposure")->number());
  EXPECT_EQ(last_undo(s), "Auto");
  auto mix = s.execute("develop.autoBwMix", j("{}"));
  ASSERT_TRUE(mix);
  EXPECT_EQ(mix->find("mix")->as_array().size(), 8u);
  // Asking for a mix on a colour photo also switches it to black and white; otherwise the new mix
  // would have no visible effect.
  EXPECT_EQ(dev(s, 1).treatment, develop::settings::Treatment::Bw);
  EXPECT_EQ(s.catalog.photo(P(1))->history.back().label, "Auto B&W Mix");
}

TEST(DevelopResets, ResetSectionsAndProcess) {
  auto s = fixture();
  // An import look is where a reset returns to, on the current process.
  auto look = DevelopSettings{};
  look.light.exposure = 0.7;
  // The look is deliberately on process 1, to show further down that a reset takes its values but
  // not its process version.
  look.process.value = 1;
  auto p = *s.catalog.photo(P(2));
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(2), catalog::model::make_settings(look), "x", {}});
  ASSERT_EQ(run(s, "develop.set", R"({"control":"light.contrast","value":30,"ids":[1,2]})"), "null");
  // (Set the import look through a fresh record.)
  p = *s.catalog.photo(P(2));
  p.import_look = catalog::model::make_settings(look);
  // The copied record, now with an import look, replaces the old one by removing and adding it
  // under the same id. The copy is taken after the contrast edit, so the reset has something to
  // undo.
  catalog::testing::must(s.catalog, catalog::ops::RemovePhoto{P(2)});
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  // One command with two outcomes: photo 2 goes back to its import look (exposure 0.7) and photo
  // 1, which has none, goes to the defaults (contrast 0).
  ASSERT_EQ(run(s, "develop.reset", R"({"ids":[1,2]})"), "null");
  EXPECT_EQ(last_undo(s), "Reset");
  EXPECT_EQ(dev(s, 2).light.exposure, 0.7);
  // The import look says process 1, yet the photo ends on 2.
  EXPECT_EQ(dev(s, 2).process.value, 2u);
  EXPECT_EQ(dev(s, 1).light.contrast, 0);
  EXPECT_EQ(s.catalog.photo(P(1))->history.back().label, "Reset");

  struct Case {
    const char* id;
    const char* params;
    const char* result;
    const char* label;
  };
  // These rows share one session and run in order. The check after the loop depends on the fourth
  // row having switched the light section off.
  const Case cases[] = {
      {"develop.resetSection", R"({"section":"bwMix"})", "null", "Reset B&W Mixer"},
      {"develop.resetSection", R"({"section":"curve"})", "null", "Reset Tone Curve"},
      {"develop.resetSection", R"({})", "error: invalid parameters for `develop.resetSection`: missing `section`", ""},
      {"develop.sectionEnabled", R"({"section":"light","enabled":false})", "null", "Toggle Section"},
      {"develop.sectionEnabled", R"({"enabled":false})", "error: invalid parameters for `develop.sectionEnabled`: missing section", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(s, c.id, c.params), c.result) << c.params;
    // An empty label marks a refusal, for which there is no new undo step to look at.
    if (*c.label) {
      EXPECT_EQ(last_undo(s), c.label);
    }
  }
  EXPECT_EQ(dev(s, 1).disabled_sections, std::vector<std::string>{"light"});
  // With `enabled` left out, the section that was off comes back on and its name leaves the list.
  ASSERT_EQ(run(s, "develop.sectionEnabled", R"({"section":"light"})"), "null");
  EXPECT_TRUE(dev(s, 1).disabled_sections.empty());
  EXPECT_EQ(run(s, "develop.resetSection", R"({"section":"nope"})").rfind("error: invalid parameters for `develop.resetSection`: ", 0), 0u);

  // Process version: named photos are checked by the command itself.
  auto old = dev(s, 3);
  // Photo 3 is put on process 1 behind the commands' back, so the table below has one photo that
  // can be updated.
  old.process.value = 1;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(3), catalog::model::make_settings(old), "x", {}});
  // An `ids` that is not a list, an empty list and an id that is not a number are each refused
  // with their own words. A photo already on version 2 makes the command unavailable, with `ids`
  // or with the selection. In the last row photo 1 is current and photo 3 is not, so `changed` is
  // 1. That row must stay last, since it uses up the one old photo.
  const Case process[] = {
      {"develop.updateProcess", R"({"ids":"7"})", "error: invalid parameters for `develop.updateProcess`: `ids` must be a list of photo ids", ""},
      {"develop.updateProcess", R"({"ids":5})", "error: invalid parameters for `develop.updateProcess`: `ids` must be a list of photo ids", ""},
      {"develop.updateProcess", R"({"ids":[]})", "error: invalid parameters for `develop.updateProcess`: `ids` names no photos", ""},
      {"develop.updateProcess", R"({"ids":["7"]})", R"(error: invalid parameters for `develop.updateProcess`: no such photo "7")", ""},
      {"develop.updateProcess", R"({"ids":[1]})", "error: command `develop.updateProcess` is not available right now: already on the current process (version 2)", ""},
      {"develop.updateProcess", R"({})", "error: command `develop.updateProcess` is not available right now: already on the current process (version 2)", ""},
      {"develop.updateProcess", R"({"ids":[1,3]})", R"({"changed":1,"process":2})", "Update to Current Process"},
  };
  for (const auto& c : process) {
    EXPECT_EQ(run(s, c.id, c.params), c.result) << c.params;
    if (*c.label) {
      EXPECT_EQ(last_undo(s), c.label);
    }
  }
  EXPECT_EQ(dev(s, 3).process.value, 2u);
}

TEST(DevelopProfiles, TreatmentProfilesAndFavourites) {
  auto s = fixture();
  // Without parameters the command flips the treatment: colour to black and white, and back on the
  // second call.
  ASSERT_EQ(run(s, "develop.treatment", "{}"), "null");
  EXPECT_EQ(dev(s, 1).treatment, develop::settings::Treatment::Bw);
  ASSERT_EQ(run(s, "develop.treatment", "{}"), "null");
  EXPECT_EQ(dev(s, 1).treatment, develop::settings::Treatment::Color);
  EXPECT_EQ(last_undo(s), "Treatment");

  ASSERT_EQ(run(s, "develop.profile", R"({"id":"zv.vivid","amount":60})"), "null");
  // Choosing the same profile again without an amount keeps the 60 set before, instead of
  // returning to a default.
  ASSERT_EQ(run(s, "develop.profile", R"({"id":"zv.vivid"})"), "null");
  EXPECT_EQ(dev(s, 1).profile.amount, 60);
  // The amount is held to 0…200, so 250 is stored as 200 and −5 as 0.
  ASSERT_EQ(run(s, "develop.profile", R"({"id":"zv.vivid","amount":250})"), "null");
  EXPECT_EQ(dev(s, 1).profile.amount, 200);
  ASSERT_EQ(run(s, "develop.profile", R"({"id":"zv.vivid","amount":-5})"), "null");
  EXPECT_EQ(dev(s, 1).profile.amount, 0);
  // Profile ids are matched with their case.
  EXPECT_EQ(run(s, "develop.profile", R"({"id":"zv.VIVID"})"),
            "error: invalid parameters for `develop.profile`: unknown profile `zv.VIVID`");
  EXPECT_EQ(run(s, "develop.profile", "{}"), "error: invalid parameters for `develop.profile`: missing id");
  // Five recent profiles, newest first.
  std::vector<std::string> ids;
  // Takes the first six built-in profiles, one more than the recent list holds, so the first one
  // used must fall off the end.
  for (std::size_t i = 0; i < 6; ++i) ids.emplace_back(engine::presets::profiles()[i].id);
  for (const auto& id : ids) ASSERT_EQ(run(s, "develop.profile", R"({"id":")" + id + R"("})"), "null");
  EXPECT_EQ(s.profile_recent, (std::vector<std::string>{ids[5], ids[4], ids[3], ids[2], ids[1]}));

  // Favourites belong to the session and not to a photo, so they work with nothing selected.
  s.selection = {};
  EXPECT_EQ(run(s, "profile.favorite", R"({"id":"zv.vivid"})"), R"({"favorite":true})");
  // Without `favorite` the command toggles, while an explicit true on a favourite changes nothing.
  // The list below must hold the id once, not twice.
  EXPECT_EQ(run(s, "profile.favorite", R"({"id":"zv.vivid","favorite":true})"), R"({"favorite":true})");
  EXPECT_EQ(s.profile_favorites, std::vector<std::string>{"zv.vivid"});
  EXPECT_EQ(run(s, "profile.favorite", R"({"id":"zv.vivid"})"), R"({"favorite":false})");
  EXPECT_TRUE(s.profile_favorites.empty());
}

TEST(DevelopCopyPaste, GroupsClipboardAndPrevious) {
  auto s = fixture();
  auto look = dev(s, 1);
  look.light.exposure = 1.25;
  look.crop.geometry.rect = {0.1, 0.1, 0.9, 0.9};
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(look), "x", {}});

  // Nothing is selected here, only active: copy reads the active photo.
  select(s, {}, 1);
  auto copied = s.execute("develop.copy", j("{}"));
  ASSERT_TRUE(copied);
  // The default copy takes 16 groups and leaves out crop and spots, which fit one picture rather
  // than many.
  EXPECT_EQ(copied->find("groups")->as_array().size(), 16u);
  EXPECT_FALSE(s.clipboard->find("crop"));
  EXPECT_FALSE(s.clipboard->find("spots"));
  EXPECT_TRUE(s.clipboard->find("light"));

  // The paste asks for crop, but the clipboard has none. Only groups present in both are written,
  // so `changed` counts both photos while their crops stay at the full frame.
  EXPECT_EQ(run(s, "develop.paste", R"({"ids":[2,3],"groups":["light","crop"]})"), R"({"changed":2})");
  EXPECT_EQ(last_undo(s), "Paste Settings");
  EXPECT_EQ(dev(s, 2).light.exposure, 1.25);
  EXPECT_EQ(dev(s, 2).crop.geometry.rect.x0, 0);  // crop was not copied
  // An empty `ids` list is a paste to no photos, not an error; develop.updateProcess, by contrast,
  // refuses one.
  EXPECT_EQ(run(s, "develop.paste", R"({"ids":[]})"), R"({"changed":0})");
  EXPECT_EQ(run(s, "develop.paste", R"({"groups":"light"})"), "error: invalid parameters for `develop.paste`: `groups` must be a list");

  ASSERT_EQ(run(s, "develop.copy", R"({"groups":["crop"]})"), R"({"groups":["crop"]})");
  // A copy without `groups` repeats the choice of the last copy, here crop alone, and not the
  // default 16.
  ASSERT_EQ(run(s, "develop.copy", "{}"), R"({"groups":["crop"]})");
  EXPECT_TRUE(s.clipboard->find("crop"));
  // The crop group carries the orientation along with it, because a crop rectangle is only
  // meaningful for the way the photo is turned.
  EXPECT_TRUE(s.clipboard->find("orientation"));
  EXPECT_FALSE(s.clipboard->find("light"));

  // Paste from previous: the photo active before this one.
  ASSERT_EQ(run(s, "library.select", R"({"ids":[3,1],"active":3})"), R"({"selected":2})");
  EXPECT_EQ(s.previous_photo, P(1));
  EXPECT_EQ(run(s, "develop.pastePrevious", R"({"groups":["light"]})"), R"({"changed":1,"from":1})");
  EXPECT_EQ(dev(s, 3).light.exposure, 1.25);
  EXPECT_EQ(last_undo(s), "Paste from Previous");

  // Sync: the default groups, to the selection without the active photo.
  select(s, {1, 2, 3}, 1);
  // The active photo 1 is the source and is not counted, so three selected photos give 2.
  EXPECT_EQ(run(s, "develop.sync", "{}"), R"({"changed":2})");
  // Photo 1's crop starts at 0.1. Sync leaves crop out even though the last copy chose only crop,
  // so the remembered copy choice does not apply here.
  EXPECT_EQ(dev(s, 3).crop.geometry.rect.x0, 0);
  select(s, {1}, 1);
  EXPECT_EQ(run(s, "develop.sync", "{}"), R"({"changed":0})");
  // With no active photo there is no source to sync from, even though a photo is selected.
  s.selection.active.reset();
  s.selection.ids = {P(2)};
  EXPECT_EQ(run(s, "develop.sync", "{}"), "error: invalid parameters for `develop.sync`: no active photo");

  EXPECT_EQ(run(s, "develop.autoSync", R"({"on":"yes"})"),
            "error: invalid parameters for `develop.autoSync`: `on` must be true or false");
  EXPECT_EQ(run(s, "develop.autoSync", R"({"on":true})"), R"({"on":true})");
  EXPECT_EQ(run(s, "develop.autoSync", R"({"on":false})"), R"({"on":false})");
  s.selection = {};
  EXPECT_EQ(run(s, "develop.paste", "{}"),
            "error: command `develop.paste` is not available right now: no photos selected");
}

TEST(DevelopCopyPaste, AutoSyncSendsAbsoluteValuesButNeverRestores) {
  auto s = fixture();
  select(s, {1, 2, 3}, 1);
  auto other = dev(s, 2);
  // Photo 2 gets values that differ from the active photo's, so the checks can tell a copied
  // control from an untouched one.
  other.light.exposure = 2;
  other.light.contrast = 40;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(2), catalog::model::make_settings(other), "x", {}});
  ASSERT_EQ(run(s, "develop.autoSync", R"({"on":true})"), R"({"on":true})");
  // The others receive the value itself, not the change: photo 2 goes from 2 to 0.5. Only the
  // edited control travels, so its contrast of 40 survives.
  ASSERT_EQ(run(s, "develop.set", R"({"control":"light.exposure","value":0.5})"), "null");
  EXPECT_EQ(dev(s, 2).light.exposure, 0.5);
  EXPECT_EQ(dev(s, 2).light.contrast, 40);
  EXPECT_EQ(dev(s, 3).light.exposure, 0.5);
  ASSERT_EQ(run(s, "version.create", R"({"name":"A"})"), "null");
  ASSERT_EQ(run(s, "develop.set", R"({"control":"light.exposure","value":1})"), "null");
  // The version was made at 0.5 and all three photos were then set to 1. Restoring brings the
  // active photo alone back to 0.5; sending it on would overwrite the other photos with a state
  // that was never theirs.
  ASSERT_EQ(run(s, "version.restore", R"({"index":0})"), "null");
  EXPECT_EQ(dev(s, 1).light.exposure, 0.5);
  EXPECT_EQ(dev(s, 2).light.exposure, 1);
  EXPECT_EQ(s.catalog.photo(P(1))->history.back().label, "Restore A");
  // Going back in the history follows the same rule, so photo 2 stays at 1.
  ASSERT_EQ(run(s, "history.restore", R"({"index":0})"), "null");
  EXPECT_EQ(dev(s, 2).light.exposure, 1);
}

TEST(DevelopQuick, QuickDevelopAndExposureMatching) {
  auto s = fixture();
  // Rebuilds a photo's record with the given exposure and camera data, then removes and adds it
  // under the same id, since the metadata is part of the record. The photo's other settings are
  // kept.
  auto at = [&](std::uint64_t id, double ev, const char* shutter, float f, std::optional<std::uint32_t> iso) {
    auto p = *s.catalog.photo(P(id));
    p.meta.shutter = shutter;
    p.meta.aperture = f;
    p.meta.iso = iso;
    auto d = *p.develop;
    d.light.exposure = ev;
    p.develop = catalog::model::make_settings(d);
    catalog::testing::must(s.catalog, catalog::ops::RemovePhoto{P(id)});
    catalog::testing::must(s.catalog, catalog::ops::AddPhoto{p});
  };
  at(1, 0, "1/100", 4, 200);
  at(2, -0.3, "1/200", 4, 200);
  at(3, 4.5, "1/25", 2, 3200);
  // The delta is added to each photo's own value: −0.3 + 1 = 0.7, while 4.5 + 1 = 5.5 is held to
  // 5.
  EXPECT_EQ(run(s, "develop.quickAdjust", R"({"control":"light.exposure","delta":1,"ids":[2,3]})"), R"({"changed":2})");
  EXPECT_DOUBLE_EQ(dev(s, 2).light.exposure, 0.7);
  EXPECT_DOUBLE_EQ(dev(s, 3).light.exposure, 5);
  EXPECT_EQ(last_undo(s), "Quick Develop: Exposure");
  const auto undo = s.undo.size();
  // Unknown ids are skipped here, where develop.set refuses them. With no photo left to change, no
  // undo step is recorded.
  EXPECT_EQ(run(s, "develop.quickAdjust", R"({"control":"light.exposure","delta":1,"ids":[42]})"), R"({"changed":0})");
  EXPECT_EQ(s.undo.size(), undo);
  EXPECT_EQ(run(s, "develop.quickAdjust", R"({"control":"nope","delta":1})"),
            "error: invalid parameters for `develop.quickAdjust`: unknown control `nope`");
  EXPECT_EQ(run(s, "develop.quickAdjust", R"({"control":"wb.temp","delta":500,"ids":[4]})"), R"({"changed":1})");
  // The delta is added to the as-shot temperature, 4321 + 500, and the mode turns custom, as with
  // a direct white balance edit.
  EXPECT_DOUBLE_EQ(dev(s, 4).wb.temp, 4821);
  EXPECT_EQ(dev(s, 4).wb.mode, WbMode::Custom);

  select(s, {1, 2, 3, 5}, 1);
  // The shutter text with a trailing " s" is not read as a time, so this photo can't be matched
  // and ends up under `skipped`.
  at(5, 0, "1/200 s", 4, 200);
  EXPECT_EQ(run(s, "develop.matchExposure", "{}"), R"({"changed":2,"skipped":[5]})");
  // Photo 2 was shot at half the active photo's exposure time with the same aperture and ISO, so
  // it needs +1 stop. The result replaces its earlier 0.7 instead of adding to it.
  EXPECT_DOUBLE_EQ(dev(s, 2).light.exposure, 1);
  // Four times the exposure time is 2 stops, f/2 against f/4 is 2 more, and ISO 3200 against 200
  // is 4, which makes 8 stops too bright.
  EXPECT_DOUBLE_EQ(dev(s, 3).light.exposure, -5);  // would need −8
  EXPECT_EQ(last_undo(s), "Match Total Exposures");
  select(s, {1}, 1);
  EXPECT_EQ(run(s, "develop.matchExposure", "{}"), R"({"changed":0,"skipped":[]})");
  // A target without camera data is only skipped, but the active photo is the reference, so the
  // command refuses when its shutter is empty.
  at(1, 0, "", 4, 200);
  EXPECT_EQ(run(s, "develop.matchExposure", "{}"),
            "error: invalid parameters for `develop.matchExposure`: the active photo has no shutter / aperture / ISO");
}

TEST(DevelopPresets, ApplyCreateAndMaintain) {
  auto s = fixture();
  auto photo = dev(s, 1);
  photo.light.exposure = 1;
  photo.wb.tint = 12;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(1), catalog::model::make_settings(photo), "x", {}});
  const auto n = s.presets.size();
  // The id is built from the number of presets before the new one and the name in lower case with
  // hyphens.
  EXPECT_EQ(run(s, "preset.create", R"({"name":"Warm Film"})"),
            R"({"id":"user.)" + std::to_string(n) + R"(.warm-film"})");
  const std::string id = "user." + std::to_string(n) + ".warm-film";
  EXPECT_EQ(s.presets.back().group, "User Presets");
  EXPECT_TRUE(s.presets.back().settings.find("light"));
  EXPECT_FALSE(s.presets.back().settings.find("crop"));
  // A taken id gets a number.
  ASSERT_EQ(run(s, "preset.delete", R"({"id":")" + s.presets.front().id + R"("})"),
            "error: invalid parameters for `preset.delete`: built-in presets can't be deleted");
  // Removing one preset by hand brings the count back to `n`, so the next preset of the same name
  // would get the very same id. That forces the clash, and the new id ends in "-2".
  s.presets.erase(s.presets.begin());
  EXPECT_EQ(run(s, "preset.create", R"({"name":"Warm Film"})"), R"({"id":")" + id + R"(-2"})");

  struct Case {
    double amount_param;
    double exposure;
  };
  // The preset holds exposure 1, scaled by the amount in percent: 50 gives 0.5, 300 is held to 200
  // and gives 2, and −10 is held to 0.
  for (auto [amount, exposure] : {Case{50, 0.5}, Case{300, 2.0}, Case{-10, 0}}) {
    ASSERT_EQ(run(s, "preset.apply", R"({"id":")" + id + R"(","ids":[2],"amount":)" + std::to_string(amount) + "}"), "null");
    EXPECT_DOUBLE_EQ(dev(s, 2).light.exposure, exposure) << amount;
    // Puts photo 2 back to the defaults, so each amount starts from exposure 0. It goes straight
    // to the catalog and adds no undo step, so the label checked below is still the preset's.
    catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(2), catalog::model::make_settings(DevelopSettings{}), "x", {}});
  }
  EXPECT_EQ(last_undo(s), "Preset: Warm Film");
  // An unknown photo id is passed over and the command still succeeds, unlike an unknown preset
  // id.
  EXPECT_EQ(run(s, "preset.apply", R"({"id":")" + id + R"(","ids":[77]})"), "null");

  const std::string builtin = s.presets.front().id;
  struct Msg {
    const char* id;
    std::string params;
    std::string result;
  };
  // The rows run in order on one session. Built-in presets refuse a new name but accept the
  // favourite mark, which doesn't touch their content. Names are trimmed, and a group of blanks
  // counts as missing.
  const Msg msgs[] = {
      {"preset.rename", R"({"id":")" + builtin + R"(","name":"X"})",
       "error: invalid parameters for `preset.rename`: built-in presets can't be changed"},
      {"preset.rename", R"({"id":"nope","name":"X"})", "error: invalid parameters for `preset.rename`: unknown preset `nope`"},
      {"preset.delete", R"({"id":"nope"})", "error: invalid parameters for `preset.delete`: unknown preset"},
      {"preset.move", R"({"id":")" + id + R"(","group":"   "})", "error: invalid parameters for `preset.move`: missing group"},
      {"preset.favorite", R"({"id":")" + builtin + R"("})", "null"},
      {"preset.rename", R"({"id":")" + id + R"(","name":"  Warm  "})", "null"},
      {"preset.move", R"({"id":")" + id + R"(","group":"Film"})", "null"},
      {"preset.apply", R"({})", "error: invalid parameters for `preset.apply`: missing id"},
  };
  for (const auto& m : msgs) EXPECT_EQ(run(s, m.id, m.params), m.result) << m.params;
  EXPECT_TRUE(s.presets.front().favorite);
  auto* mine = &*std::find_if(s.presets.begin(), s.presets.end(), [&](const auto& p) { return p.id == id; });
  EXPECT_EQ(mine->name, "Warm");
  EXPECT_EQ(mine->group, "Film");

  // Update without groups keeps the keys the preset has.
  mine->settings = j(R"({"wb":{"mode":"custom"}})");
  ASSERT_EQ(run(s, "preset.update", R"({"id":")" + id + R"("})"), "null");
  // Looked up again because the pointer leads into the session's list, which the command was free
  // to change.
  mine = &*std::find_if(s.presets.begin(), s.presets.end(), [&](const auto& p) { return p.id == id; });
  EXPECT_EQ(mine->settings.as_object().size(), 1u);
  // The 12 is the active photo's tint from the start of the test: the update took fresh values,
  // but for `wb` alone.
  EXPECT_EQ(*mine->settings.find("wb")->find("tint")->number(), 12);
  ASSERT_EQ(run(s, "preset.delete", R"({"id":")" + id + R"("})"), "null");
}

TEST(DevelopVersions, VersionsAndHistory) {
  auto s = fixture();
  ASSERT_EQ(run(s, "version.create", "{}"), "null");
  ASSERT_EQ(run(s, "version.create", "{}"), "null");
  // A missing name gets a number, while an empty one that was given is kept as it is.
  ASSERT_EQ(run(s, "version.create", R"({"name":""})"), "null");
  const auto& v = s.catalog.photo(P(1))->versions;
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].name, "Version 1");
  EXPECT_EQ(v[1].name, "Version 2");
  EXPECT_EQ(v[2].name, "");
  struct Case {
    const char* id;
    const char* params;
    const char* result;
  };
  // The order matters. Three versions exist, so index 3 is one past the end. Deleting index 1 and
  // then 0 leaves only the third, unnamed one, which moves to index 0. An index of 1.9 is refused
  // and not cut to 1, which would have deleted the wrong version.
  const Case cases[] = {
      {"version.rename", R"({"index":0,"name":"  "})", "error: invalid parameters for `version.rename`: missing name"},
      {"version.rename", R"({"index":0,"name":" A "})", "null"},
      {"version.delete", R"({"index":3})", "error: invalid parameters for `version.delete`: no such version"},
      {"version.delete", R"({"index":1.9})", "error: invalid parameters for `version.delete`: `index` must be a whole number \u2265 0"},
      {"version.delete", R"({"index":-3})", "error: invalid parameters for `version.delete`: `index` must be a whole number \u2265 0"},
      {"version.delete", R"({"index":1})", "null"},
      {"version.delete", R"({"index":0})", "null"},
      {"version.update", R"({})", "error: invalid parameters for `version.update`: missing number `index`"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(s, c.id, c.params), c.result) << c.params;
  ASSERT_EQ(s.catalog.photo(P(1))->versions.size(), 1u);
  EXPECT_EQ(s.catalog.photo(P(1))->versions[0].name, "");

  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(run(s, "develop.set", R"({"control":"light.exposure","value":)" + std::to_string(i) + "}"), "null");
  const auto* p = s.catalog.photo(P(1));
  // Exactly five entries: the version commands above added none to the history.
  ASSERT_EQ(p->history.size(), 5u);
  for (const char* params : {R"({"index":-1})", R"({"index":0.5})"}) {
    EXPECT_EQ(run(s, "history.restore", params),
              "error: invalid parameters for `history.restore`: `index` must be a whole number \u2265 0");
  }
  EXPECT_EQ(run(s, "history.restore", R"({"index":5})"), "error: invalid parameters for `history.restore`: no such step");
  ASSERT_EQ(run(s, "history.restore", R"({"index":0})"), "null");
  EXPECT_EQ(dev(s, 1).light.exposure, 1);
  // Going back keeps all five steps and only moves the cursor, so history.next can go forward
  // again.
  EXPECT_EQ(s.catalog.photo(P(1))->history_cursor, 0u);
  EXPECT_EQ(last_undo(s), "History: Exposure");
  EXPECT_EQ(run(s, "history.previous", "{}"),
            "error: command `history.previous` is not available right now: at the first History step");
  ASSERT_EQ(run(s, "history.next", "{}"), "null");
  EXPECT_EQ(dev(s, 1).light.exposure, 2);
  ASSERT_EQ(run(s, "history.restore", R"({"index":4})"), "null");
  // At the newest step the cursor is cleared instead of set to 4. No cursor means "at the latest",
  // and that is why history.next refuses next.
  EXPECT_FALSE(s.catalog.photo(P(1))->history_cursor);
  EXPECT_EQ(run(s, "history.next", "{}"),
            "error: command `history.next` is not available right now: at the latest History step");
  ASSERT_EQ(run(s, "history.restore", R"({"index":0})"), "null");
  ASSERT_EQ(run(s, "develop.set", R"({"control":"light.exposure","value":-1})"), "null");
  // An edit made while standing at step 0 drops the four steps after it, leaving step 0 and the
  // new edit.
  EXPECT_EQ(s.catalog.photo(P(1))->history.size(), 2u);
  EXPECT_FALSE(s.catalog.photo(P(1))->history_cursor);

  ASSERT_EQ(run(s, "history.clear", "{}"), "null");
  // Clearing leaves one entry to stand on instead of an empty history. It is an ordinary undo
  // step, so undoing it brings both entries back.
  ASSERT_EQ(s.catalog.photo(P(1))->history.size(), 1u);
  EXPECT_EQ(s.catalog.photo(P(1))->history[0].label, "Cleared History");
  ASSERT_EQ(run(s, "edit.undo", "{}"), R"({"undone":"Clear History"})");
  EXPECT_EQ(s.catalog.photo(P(1))->history.size(), 2u);

  // The values cycle through 0 to 4, so each edit differs from the one before. Together with the 2
  // existing steps that would be 252 entries, and the history keeps 200.
  for (int i = 0; i < 250; ++i)
    ASSERT_EQ(run(s, "develop.set", R"({"control":"light.exposure","value":)" + std::to_string(i % 5) + "}"), "null");
  EXPECT_EQ(s.catalog.photo(P(1))->history.size(), 200u);
}

TEST(DevelopInteraction, LabelsAndOneStepPerGesture) {
  auto s = fixture();
  // A label that is not a string is ignored, and the gesture falls back to "Edit".
  ASSERT_EQ(run(s, "develop.beginInteraction", R"({"label":7})"), "null");
  // Each of the three edits takes effect at once, but between begin and end they fold into one
  // undo step and one history entry.
  for (double v : {0.5, 1.0, 1.5}) ASSERT_EQ(run(s, "develop.set", R"({"control":"light.exposure","value":)" + std::to_string(v) + "}"), "null");
  ASSERT_EQ(run(s, "develop.endInteraction", "{}"), "null");
  ASSERT_EQ(s.undo.size(), 1u);
  EXPECT_EQ(last_undo(s), "Edit");
  EXPECT_EQ(s.catalog.photo(P(1))->history.size(), 1u);
  ASSERT_EQ(run(s, "develop.beginInteraction", R"({"label":"Crop"})"), "null");
  ASSERT_EQ(run(s, "crop.drag", R"({"handle":"right","from":[1,0.5],"to":[0.8,0.5]})"), "null");
  // A handle may also be given as a number. With `start`, the movement is measured from that
  // rectangle: 1 + (0.7 − 1) = 0.7, so the earlier drag to 0.8 doesn't add up with this one.
  ASSERT_EQ(run(s, "crop.drag", R"({"handle":5,"from":[1,0.5],"to":[0.7,0.5],"start":[0,0,1,1]})"), "null");
  ASSERT_EQ(run(s, "develop.endInteraction", "{}"), "null");
  EXPECT_EQ(s.undo.size(), 2u);
  EXPECT_NEAR(dev(s, 1).crop.geometry.rect.x1, 0.7, 1e-9);
}

TEST(DevelopCrop, SetDragStraightenAspectRotateReset) {
  auto s = fixture();
  struct Case {
    const char* id;
    const char* params;
    const char* result;
  };
  // On the 6000 × 4000 photo a width of 0.0001 is 0.6 pixels and a height of 0.0001 is 0.4, both
  // under one pixel. A handle of 2.0 is refused because it must be an integer in the JSON. The
  // separator is a small x. The pair 0.001 / 0.001 has a fine ratio, but times 100 each rounds to
  // 0.
  const Case refusals[] = {
      {"crop.set", R"({"rect":[0,0,1]})", "error: invalid parameters for `crop.set`: rect needs 4 numbers"},
      {"crop.set", R"({"rect":[0.5,0.5,0.5,0.5]})", "error: invalid parameters for `crop.set`: the crop is less than one pixel wide or high"},
      {"crop.set", R"({"rect":[0,0.2,0.0001,0.8]})", "error: invalid parameters for `crop.set`: the crop is less than one pixel wide or high"},
      {"crop.set", R"({"rect":[0.1,0.5,0.9,0.5001]})", "error: invalid parameters for `crop.set`: the crop is less than one pixel wide or high"},
      {"crop.drag", R"({"handle":9,"from":[0,0],"to":[1,1]})", "error: invalid parameters for `crop.drag`: unknown handle"},
      {"crop.drag", R"({"handle":-1,"from":[0,0],"to":[1,1]})", "error: invalid parameters for `crop.drag`: unknown handle"},
      {"crop.drag", R"({"handle":2.0,"from":[0,0],"to":[1,1]})", "error: invalid parameters for `crop.drag`: unknown handle"},
      {"crop.drag", R"({"handle":"move","from":[0],"to":[1,1]})", "error: invalid parameters for `crop.drag`: `from` needs [x, y]"},
      {"crop.drag", R"({"handle":"move","from":[0,0],"to":[1,"a"]})", "error: invalid parameters for `crop.drag`: `to` needs [x, y]"},
      {"crop.drag", R"({"handle":"move","from":[0,0],"to":[1,1],"start":[0,0,1]})", "error: invalid parameters for `crop.drag`: `start` needs 4 numbers"},
      {"crop.straighten", R"({})", "error: invalid parameters for `crop.straighten`: missing number `angle`"},
      {"crop.aspect", R"({"aspect":"16X9"})", "error: invalid parameters for `crop.aspect`: use WxH"},
      {"crop.aspect", R"({"aspect":"16xnine"})", "error: invalid parameters for `crop.aspect`: bad number"},
      {"crop.aspect", R"({"aspect":"1x30"})", "error: invalid parameters for `crop.aspect`: aspect needs two positive numbers with a ratio between 1:20 and 20:1"},
      {"crop.aspect", R"({"aspect":[0.001,0.001]})", "error: invalid parameters for `crop.aspect`: aspect numbers are out of range"},
      {"crop.aspect", R"({"aspect":[1]})", "error: invalid parameters for `crop.aspect`: use [w, h] with two numbers"},
      {"crop.aspect", R"({})", "error: invalid parameters for `crop.aspect`: missing aspect"},
  };
  for (const auto& c : refusals) EXPECT_EQ(run(s, c.id, c.params), c.result) << c.params;
  EXPECT_TRUE(s.undo.empty());

  // Entries that are not numbers are dropped before counting, so four remain, and the corners are
  // then put in order: 0.9, 0.8, 0.1, 0.2 becomes 0.1, 0.2, 0.9, 0.8.
  ASSERT_EQ(run(s, "crop.set", R"({"rect":[0.9,0.8,"a",0.1,0.2]})"), "null");
  EXPECT_EQ(dev(s, 1).crop.geometry.rect, (geom::Rect{0.1, 0.2, 0.9, 0.8}));
  EXPECT_EQ(last_undo(s), "Crop");
  // The angle is held to −45…45 here and in crop.straighten.
  ASSERT_EQ(run(s, "crop.set", R"({"angle":60})"), "null");
  EXPECT_EQ(dev(s, 1).crop.geometry.angle, 45);
  ASSERT_EQ(run(s, "crop.reset", "{}"), "null");
  ASSERT_EQ(run(s, "crop.straighten", R"({"angle":-90})"), "null");
  EXPECT_EQ(dev(s, 1).crop.geometry.angle, -45);
  ASSERT_EQ(run(s, "crop.straighten", R"({"angle":10})"), "null");
  // Back at angle 0 the crop must fill the frame again. If each turn started from the already
  // shrunken rectangle, passing through −45° and 10° would leave it smaller.
  ASSERT_EQ(run(s, "crop.straighten", R"({"angle":0})"), "null");
  for (double v : {dev(s, 1).crop.geometry.rect.x0, dev(s, 1).crop.geometry.rect.y0}) EXPECT_NEAR(v, 0, 1e-9);
  for (double v : {dev(s, 1).crop.geometry.rect.x1, dev(s, 1).crop.geometry.rect.y1}) EXPECT_NEAR(v, 1, 1e-9);

  // Gives the crop's shape in pixels. `w` and `h` are the frame as shown, needed because the
  // rectangle's sides are fractions of different lengths.
  auto ratio = [&](std::uint64_t id, double w, double h) {
    const auto& r = dev(s, id).crop.geometry.rect;
    return (r.x1 - r.x0) * w / ((r.y1 - r.y0) * h);
  };
  // The pair is stored times 100 as given, 400 and 500, but on a landscape photo it is laid on its
  // side, so the crop is 5:4.
  ASSERT_EQ(run(s, "crop.aspect", R"({"aspect":"4x5"})"), "null");
  EXPECT_EQ(dev(s, 1).crop.aspect, (std::pair<std::uint32_t, std::uint32_t>{400, 500}));
  EXPECT_NEAR(ratio(1, 6000, 4000), 5.0 / 4.0, 1e-9);
  EXPECT_EQ(last_undo(s), "Crop Aspect");
  // Swaps the stored pair and turns the crop upright, to 4:5, on the same landscape photo.
  ASSERT_EQ(run(s, "crop.rotateAspect", "{}"), "null");
  EXPECT_EQ(dev(s, 1).crop.aspect, (std::pair<std::uint32_t, std::uint32_t>{500, 400}));
  EXPECT_NEAR(ratio(1, 6000, 4000), 4.0 / 5.0, 1e-9);
  // The first toggle drops the locked pair and the second locks one again, with a label of its
  // own.
  ASSERT_EQ(run(s, "crop.aspect", R"({"aspect":"toggle"})"), "null");
  EXPECT_FALSE(dev(s, 1).crop.aspect);
  EXPECT_EQ(last_undo(s), "Crop Aspect");
  ASSERT_EQ(run(s, "crop.aspect", R"({"aspect":"toggle"})"), "null");
  EXPECT_EQ(last_undo(s), "Lock Crop Aspect");
  EXPECT_TRUE(dev(s, 1).crop.aspect);

  // A portrait photo gets the same pair upright; a turned one swaps W and H.
  auto tall = catalog::testing::photo(7);
  tall.width = 4000, tall.height = 6000;
  catalog::testing::must(s.catalog, catalog::ops::AddPhoto{tall});
  select(s, {7}, 7);
  ASSERT_EQ(run(s, "crop.aspect", R"({"aspect":"4x5"})"), "null");
  EXPECT_NEAR(ratio(7, 4000, 6000), 4.0 / 5.0, 1e-9);
  select(s, {2}, 2);
  auto turned = dev(s, 2);
  turned.orientation = geom::Orientation::Rotate90;
  catalog::testing::must(s.catalog, catalog::ops::SetDevelop{P(2), catalog::model::make_settings(turned), "x", {}});
  ASSERT_EQ(run(s, "crop.aspect", R"({"aspect":"original"})"), "null");
  // The stored 6000 × 4000 is seen as 4000 × 6000 after the quarter turn, and each side is stored
  // times 100.
  EXPECT_EQ(dev(s, 2).crop.aspect, (std::pair<std::uint32_t, std::uint32_t>{400000, 600000}));
  ASSERT_EQ(run(s, "crop.reset", "{}"), "null");
  // The reset clears the whole crop, including the locked pair, and not just the rectangle.
  EXPECT_EQ(dev(s, 2).crop, develop::settings::Crop{});
  EXPECT_EQ(last_undo(s), "Reset Crop");
}

TEST(DevelopGeometry, HdrUprightAndGuides) {
  auto s = fixture();
  // Without parameters HDR is switched on, with the default limit of 3.
  EXPECT_EQ(run(s, "develop.hdr", "{}"), R"({"enabled":true,"maxEv":3.0})");
  EXPECT_EQ(last_undo(s), "HDR On");
  // A number is not taken for true, and the refusal comes before `maxEv` is applied.
  EXPECT_EQ(run(s, "develop.hdr", R"({"enabled":1,"maxEv":9})"),
            "error: invalid parameters for `develop.hdr`: `enabled` must be true or false");
  // The limit is held to 0…5, so 9 becomes 5 and, below, −1 becomes 0.
  EXPECT_EQ(run(s, "develop.hdr", R"({"enabled":false,"maxEv":9})"), R"({"enabled":false,"maxEv":5.0})");
  EXPECT_EQ(last_undo(s), "HDR Off");
  EXPECT_EQ(run(s, "develop.hdr", R"({"maxEv":-1,"enabled":true})"), R"({"enabled":true,"maxEv":0.0})");
  // Leaving `maxEv` out is fine, but an explicit null is refused.
  EXPECT_EQ(run(s, "develop.hdr", R"({"maxEv":null})"), "error: invalid parameters for `develop.hdr`: `maxEv` must be a number");
  EXPECT_EQ(run(s, "develop.hdr", R"({"maxEv":"2"})"), "error: invalid parameters for `develop.hdr`: `maxEv` must be a number");

  // Six entries go in. The first loses its string and still has four numbers, while the second has
  // only three and is dropped. That leaves five guides, and only the last four are kept, so the
  // list starts with [0,0,1,1].
  ASSERT_EQ(run(s, "geometry.guides", R"({"guides":[[0.1,0.2,"a",0.3,0.4],[1,2,3],[0,0,1,1],[0,1,1,0],[0.5,0,0.5,1],[0.2,0,0.2,1]]})"), "null");
  auto g = dev(s, 1).geometry;
  ASSERT_EQ(g.guides.size(), 4u);
  EXPECT_EQ(g.guides[0][0].x, 0.0);  // the oldest of five dropped
  EXPECT_EQ(g.upright, develop::settings::Upright::Guided);
  // With `add` the guide is appended to the four already there, so the oldest one falls out and
  // the count stays at 4.
  ASSERT_EQ(run(s, "geometry.guides", R"({"guides":[[0.1,0.2,0.3,0.4]],"add":true})"), "null");
  EXPECT_EQ(dev(s, 1).geometry.guides.back()[1].y, 0.4);
  EXPECT_EQ(dev(s, 1).geometry.guides.size(), 4u);
  EXPECT_EQ(last_undo(s), "Guided Upright");
  // Guided mode works from the guides already set, so it keeps them. It needs no pixels, which is
  // why this passes before a loader is installed.
  EXPECT_EQ(run(s, "geometry.upright", R"({"mode":"guided"})"), R"({"mode":"guided","transform":null})");
  EXPECT_EQ(dev(s, 1).geometry.guides.size(), 4u);
  EXPECT_EQ(run(s, "geometry.upright", R"({"mode":"sideways"})").rfind("error: invalid parameters for `geometry.upright`: ", 0), 0u);
  // Without a list the guides are cleared.
  ASSERT_EQ(run(s, "geometry.guides", "{}"), "null");
  EXPECT_TRUE(dev(s, 1).geometry.guides.empty());

  // A flat grey picture has no edges to find. Upright still succeeds and is recorded as "auto",
  // while auto-straighten reports `changed` false with a reason instead of an error.
  install_loader(s, {0.4f, 0.4f, 0.4f}, {0.4f, 0.4f, 0.4f});
  auto r = s.execute("geometry.upright", j("{}"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r->find("mode"), json::Value("auto"));
  EXPECT_EQ(last_undo(s), "Upright");
  EXPECT_EQ(run(s, "crop.autoStraighten", "{}"), R"({"changed":false,"reason":"no dominant horizontal or vertical lines"})");
}

}  // namespace develop_test
}  // namespace engine
