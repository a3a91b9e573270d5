#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>
#include <ranges>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/testing.hpp"
#include "catalog/catalog.hpp"
#include "codecs/encode.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/export_task.hpp"
#include "ui/control/testing.hpp"
#include "ui/dialogs/confirm.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/dialogs/merge/body.hpp"
#include "ui/dialogs/merge/dialog.hpp"
#include "ui/dialogs/merge/state.hpp"
#include "ui/dialogs/merge/testing.hpp"
#include "ui/dialogs/merge/texts.hpp"
#include "ui/dialogs/subject.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menus.hpp"
#include "ui/panels/activity.hpp"
#include "ui/app/command_error.hpp"

namespace ui::dialogs::merge {
namespace {

using namespace std::chrono_literals;
using catalog::model::PhotoId;
using i18n::Locale;

json::Value jv(std::string_view text) { return json::parse(text).value(); }

TEST(MergeDialogRecord, DefaultsJsonTitlesAndEquality) {
  const MergeDialog d;
  EXPECT_EQ(json::to_text(d.to_json()),
            R"({"align":true,"autoCrop":true,"autoSettings":true,"boundaryWarp":0.0,"bracket":0,)"
            R"("command":"merge.hdr","deghost":"none","fillEdges":false,"projection":"auto",)"
            R"("showOverlay":false,"stack":false})");
  EXPECT_TRUE(d.to_json().find("boundaryWarp")->if_f64());
  EXPECT_TRUE(d.to_json().find("bracket")->if_u64());
  const std::pair<std::string, std::string> titles[] = {
      {"merge.hdrPanorama", "HDR Panorama Merge Preview"},
      {"merge.panorama", "Panorama Merge Preview"},
      {"merge.hdr", "HDR Merge Preview"},
      {"", "HDR Merge Preview"},
      {"merge.panoramaX", "HDR Merge Preview"},
  };
  for (const auto& [command, title] : titles) EXPECT_EQ(MergeDialog::for_command(command).title(), title) << command;
  EXPECT_EQ(MergeDialog::for_command("merge.panorama").command, "merge.panorama");
  MergeDialog nan = d;
  nan.boundary_warp = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(nan == nan);
  MergeDialog other = d;
  other.bracket = 3;
  EXPECT_FALSE(other == d);
  // The engine reads the record's JSON as the command's parameters.
  EXPECT_TRUE(engine::merge::parse("merge.hdrPanorama", MergeDialog::for_command("merge.hdrPanorama").to_json()));
}

TEST(MergeTexts, InformationCountProgressAndToastLines) {
  struct Case {
    Locale locale;
    std::string command, info, want;
  };
  const Case lines[] = {
      {Locale::En, "merge.hdr", R"({"ev":[-2,0,2]})", "3 photos · exposures -2.0 / +0.0 / +2.0 EV"},
      {Locale::En, "merge.hdr", R"({"ev":[-1.25,"x",1]})", "2 photos · exposures -1.2 / +1.0 EV"},
      {Locale::En, "merge.hdr", R"({"ev":3})", "0 photos · exposures  EV"},
      {Locale::En, "merge.panorama", R"({"used":[1,2,3,4,5],"projection":"cylindrical","fov":[181.4,62.4]})",
       "5 photos · cylindrical · 181° × 62°"},
      {Locale::En, "merge.hdrPanorama", R"({"used":[1,2],"projection":"spherical"})", "2 photos · spherical · 0° × 0°"},
      {Locale::De, "merge.hdr", R"({"ev":[0,2]})", "2 Fotos · Belichtungen +0,0 / +2,0 EV"},
      {Locale::Ja, "merge.panorama", R"({})", "0枚・・0° × 0°"},
  };
  for (const auto& c : lines) EXPECT_EQ(info_line(c.locale, c.command, jv(c.info)), c.want) << c.info;

  EXPECT_EQ(count_line(Locale::En, 3), "3 photos");
  EXPECT_EQ(count_line(Locale::De, 3), "3 Fotos");
  EXPECT_EQ(count_line(Locale::Ru, 3), "3 фотографии");
  EXPECT_EQ(count_line(Locale::Ru, 21), "21 фотография");
  EXPECT_EQ(progress_line(Locale::En, "Starting", 0.0f), "Starting… 0%");
  EXPECT_EQ(progress_line(Locale::En, "Merging", 0.456f), "Merging… 46%");

  struct Toast {
    Locale locale;
    Outcome outcome;
    std::string command, error, want;
  };
  const Toast toasts[] = {
      {Locale::En, Outcome::added, "merge.hdr", "", "HDR merge added"},
      {Locale::En, Outcome::cancelled, "merge.hdr", "", "HDR merge cancelled"},
      {Locale::En, Outcome::failed, "merge.hdr", "a merge is already running",
       "HDR merge failed: a merge is already running"},
      {Locale::En, Outcome::added, "merge.panorama", "", "Panorama merge added"},
      {Locale::En, Outcome::added, "merge.hdrPanorama", "", "HDR panorama merge added"},
      {Locale::En, Outcome::added, "anything", "", "HDR merge added"},
      {Locale::Es, Outcome::failed, "merge.hdr", "x", "Error en la combinación HDR: x"},
      // A reason the catalogs know, in the language.
      {Locale::De, Outcome::failed, "merge.hdr", "the exposures of these photos could not be measured: IMG_3.png",
       "HDR-Zusammenfügung fehlgeschlagen: Die Belichtungen dieser Fotos konnten nicht gemessen werden: IMG_3.png"},
      {Locale::Ja, Outcome::failed, "merge.hdr", "the exposures of these photos could not be measured: IMG_1.tif, IMG_3.tif",
       "HDR合成に失敗：これらの写真の露出を測定できませんでした：IMG_1.tif, IMG_3.tif"},
      {Locale::En, Outcome::existing, "merge.panorama", "",
       "Panorama merge is the same as a photo already in the library; that photo is selected"},
      {Locale::De, Outcome::existing, "merge.hdr", "",
       "HDR-Zusammenfügung entspricht einem Foto, das bereits in der Bibliothek ist; dieses Foto ist ausgewählt"},
  };
  for (const auto& t : toasts) EXPECT_EQ(toast_text(t.locale, t.outcome, t.command, t.error), t.want) << t.want;

  // The photos a panorama left out, or an HDR merge, by their file names.
  const NameOf name_of = [](std::uint64_t id) { return "IMG_" + std::to_string(id) + ".jpg"; };
  const Case left[] = {
      {Locale::En, "", R"({"used":[1,2,3],"leftOut":[4]})", "3 of 4 photos: IMG_4.jpg does not overlap enough"},
      {Locale::En, "", R"({"used":[1,2],"leftOut":[3,4]})", "2 of 4 photos: IMG_3.jpg, IMG_4.jpg do not overlap enough"},
      {Locale::De, "", R"({"used":[1,2,3],"leftOut":[4]})", "3 von 4 Fotos: IMG_4.jpg überlappt nicht genug"},
      {Locale::Fr, "", R"({"used":[1,2],"leftOut":[3,4]})",
       "2 photos sur 4 : IMG_3.jpg, IMG_4.jpg ne chevauchent pas assez"},
      {Locale::En, "", R"({"used":[1,2,3],"leftOut":[]})", ""},
      {Locale::En, "merge.panorama", R"({"used":[1,2,3],"leftOut":[4],"featureless":[4]})",
       "3 of 4 photos: IMG_4.jpg has too few features to be placed"},
      {Locale::En, "merge.panorama", R"({"used":[2,3],"leftOut":[1,4],"featureless":[4]})",
       "2 of 4 photos: IMG_1.jpg does not overlap enough; IMG_4.jpg has too few features to be placed"},
      {Locale::De, "merge.panorama", R"({"used":[1,2],"leftOut":[3,4],"featureless":[3,4]})",
       "2 von 4 Fotos: IMG_3.jpg, IMG_4.jpg haben zu wenige Merkmale, um platziert zu werden"},
      {Locale::En, "", R"({"used":[1,2,3]})", ""},
      {Locale::En, "merge.hdrPanorama", R"({"used":[1,2,3],"leftOut":[4]})",
       "3 of 4 photos: IMG_4.jpg does not overlap enough"},
      {Locale::En, "merge.hdr", R"({"used":[1,3,4,5],"leftOut":[2]})",
       "4 of 5 photos: IMG_2.jpg does not match the others"},
      {Locale::En, "merge.hdr", R"({"used":[1,2,3],"leftOut":[4,5]})",
       "3 of 5 photos: IMG_4.jpg, IMG_5.jpg do not match the others"},
      {Locale::De, "merge.hdr", R"({"used":[1,3,4,5],"leftOut":[2]})",
       "4 von 5 Fotos: IMG_2.jpg passt nicht zu den anderen"},
      {Locale::Ja, "merge.hdr", R"({"used":[1,3,4,5],"leftOut":[2]})", "4/5枚：IMG_2.jpg は他の写真と一致しません"},
      {Locale::En, "merge.hdr", R"({"ev":[-2,0,2]})", ""},
      // Photos whose exposure could not be measured are named so, beside
      // those of another scene.
      {Locale::En, "merge.hdr", R"({"used":[2,3,4,5,6,7],"leftOut":[1],"unmeasured":[1]})",
       "6 of 7 photos: IMG_1.jpg could not be measured"},
      {Locale::En, "merge.hdr", R"({"used":[2,3,4,5],"leftOut":[1,6,7],"unmeasured":[1]})",
       "4 of 7 photos: IMG_6.jpg, IMG_7.jpg do not match the others; IMG_1.jpg could not be measured"},
      {Locale::De, "merge.hdr", R"({"used":[1,2],"leftOut":[3],"unmeasured":[3]})",
       "2 von 3 Fotos: IMG_3.jpg konnte nicht gemessen werden"},
      {Locale::Ru, "merge.hdr", R"({"used":[3,4,5],"leftOut":[1,2],"unmeasured":[1,2]})",
       "Фото: 3 из 5 · IMG_1.jpg, IMG_2.jpg не удалось измерить"},
      // Photos that alone show nothing to measure, named for what they are.
      {Locale::En, "merge.hdr", R"({"used":[1,3],"leftOut":[2],"black":[2]})", "2 of 3 photos: IMG_2.jpg is black"},
      {Locale::En, "merge.hdr", R"({"used":[1,4],"leftOut":[2,3,5],"black":[2,3],"white":[5]})",
       "2 of 5 photos: IMG_2.jpg, IMG_3.jpg are black; IMG_5.jpg is white"},
      {Locale::De, "merge.hdr", R"({"used":[1,3,4],"leftOut":[2,5],"noUsablePixels":[5]})",
       "3 von 5 Fotos: IMG_2.jpg passt nicht zu den anderen; IMG_5.jpg hat keine brauchbaren Pixel"},
      {Locale::Ja, "merge.hdr", R"({"used":[1,3],"leftOut":[2],"white":[2]})", "2/3枚：IMG_2.jpg は真っ白です"},
      // An HDR panorama names what its brackets' merges left out beside the
      // views it could not place.
      {Locale::En, "merge.hdrPanorama", R"({"used":[1,2,4,5],"leftOut":[3,6],"black":[3]})",
       "4 of 6 photos: IMG_3.jpg is black; IMG_6.jpg does not overlap enough"},
      {Locale::De, "merge.hdrPanorama", R"({"used":[1,3,4],"leftOut":[2,5],"unmatched":[2],"unmeasured":[5]})",
       "3 von 5 Fotos: IMG_2.jpg passt nicht zu den anderen; IMG_5.jpg konnte nicht gemessen werden"},
      // A view whose side is plain, named for the part it may share.
      {Locale::En, "merge.panorama", R"({"used":[1,2,3],"leftOut":[4],"fewSharedFeatures":[4]})",
       "3 of 4 photos: IMG_4.jpg has too few features in the part it shares"},
  };
  for (const auto& c : left) EXPECT_EQ(left_out_line(c.locale, c.command, jv(c.info), name_of), c.want) << c.info;
  // EXIF exposures the pixels set aside, by name, in the language.
  const struct {
    Locale locale;
    const char* info;
    std::string want;
  } aside[] = {
      {Locale::En, R"({"exifSetAside":[3]})", "The EXIF exposure of IMG_3.jpg was set aside: its pixels say otherwise"},
      {Locale::En, R"({"exifSetAside":[1,2]})",
       "The EXIF exposures of IMG_1.jpg, IMG_2.jpg were set aside: their pixels say otherwise"},
      {Locale::Fr, R"({"exifSetAside":[1,2]})",
       "Les expositions EXIF de IMG_1.jpg, IMG_2.jpg ont été écartées : leurs pixels en indiquent d’autres"},
      {Locale::En, R"({"ev":[-1,0,1]})", ""},
  };
  for (const auto& c : aside) EXPECT_EQ(exif_line(c.locale, jv(c.info), name_of), c.want) << c.info;
  // A merge's warning as the window words it, for the control channel's
  // answer in the window's language.
  EXPECT_EQ(warning_text(Locale::De, "merge.hdr", jv(R"({"used":[1,3],"leftOut":[2],"black":[2],"exifSetAside":[3]})"),
                         name_of),
            "2 von 3 Fotos: IMG_2.jpg ist schwarz; Die EXIF-Belichtung von IMG_3.jpg wurde nicht übernommen: die Pixel "
            "messen eine andere");
  EXPECT_EQ(warning_text(Locale::En, "merge.hdr", jv(R"({"ev":[0,1]})"), name_of), "");
  // Views placed on top of others (a repeating wall folds them).
  EXPECT_EQ(folded_line(Locale::En, jv(R"({"folded":[2,3]})"), name_of), "IMG_2.jpg, IMG_3.jpg lie on top of other photos");
  EXPECT_EQ(warning_text(Locale::De, "merge.panorama", jv(R"({"used":[1,2],"folded":[2]})"), name_of),
            "IMG_2.jpg liegt auf einem anderen Foto");
  // A refusal of parts, each part in the language.
  EXPECT_EQ(reason(Locale::De, "too few photos left to merge: IMG_1.jpg is black; IMG_2.jpg, IMG_3.jpg could not be measured"),
            "Zu wenige Fotos für die Zusammenfügung übrig: IMG_1.jpg ist schwarz; IMG_2.jpg, IMG_3.jpg konnten nicht "
            "gemessen werden");
  EXPECT_EQ(reason(Locale::Fr, "too few photos left to merge: IMG_1.jpg, IMG_2.jpg are white"),
            "il reste trop peu de photos à fusionner : IMG_1.jpg, IMG_2.jpg sont blanches");
  for (const Locale l : i18n::ALL_LOCALES) {
    const std::string both = left_out_line(l, "merge.hdr", jv(R"({"used":[2,3,4],"leftOut":[1,5],"unmeasured":[1]})"), name_of);
    const std::string unmeasured = left_out_line(l, "merge.hdr", jv(R"({"used":[2,3,4],"leftOut":[1],"unmeasured":[1]})"), name_of);
    const std::string exif = exif_line(l, jv(R"({"exifSetAside":[4]})"), name_of);
    for (const std::string& line : {both, unmeasured, exif}) EXPECT_EQ(line.find("{}"), std::string::npos) << line;
    EXPECT_NE(both.find("IMG_1.jpg"), std::string::npos) << both;
    EXPECT_NE(both.find("IMG_5.jpg"), std::string::npos) << both;
    EXPECT_NE(exif.find("IMG_4.jpg"), std::string::npos) << exif;
    if (l != Locale::En) {
      EXPECT_NE(exif, exif_line(Locale::En, jv(R"({"exifSetAside":[4]})"), name_of)) << exif;
    }
  }
  // In every language the HDR line names the photo and the counts, and
  // gives its own reason, not the panorama's.
  for (const Locale l : i18n::ALL_LOCALES) {
    for (const char* info : {R"({"used":[1,3,4,5],"leftOut":[2]})", R"({"used":[1,3,4],"leftOut":[2,5]})"}) {
      const std::string hdr = left_out_line(l, "merge.hdr", jv(info), name_of);
      const std::string pano = left_out_line(l, "merge.panorama", jv(info), name_of);
      EXPECT_NE(hdr.find("IMG_2.jpg"), std::string::npos) << hdr;
      EXPECT_NE(hdr.find('5'), std::string::npos) << hdr;
      EXPECT_NE(hdr, pano) << hdr;
    }
  }

  // A filed merge's toast: added, with what it left out and the filing
  // steps it could not apply (then it warns), in the language.
  const struct {
    Locale locale;
    const char* info;
    std::string want;
    bool warns;
  } filed[] = {
      {Locale::En, R"({"ev":[-2,0,2]})", "HDR merge added", false},
      {Locale::En, R"({"autoSettingsError":"limit exceeded: image too large: 8000\u00d78000"})",
       "HDR merge added \u00b7 Auto Settings were not applied: limit exceeded: image too large: 8000\u00d78000", true},
      {Locale::De, R"({"autoSettingsError":"the disk is not connected","existing":true})",
       "HDR-Zusammenfügung entspricht einem Foto, das bereits in der Bibliothek ist; dieses Foto ist ausgewählt \u00b7 "
       "Automatische Einstellungen wurden nicht angewendet: the disk is not connected",
       true},
      {Locale::En, R"({"used":[1,3,4,5],"leftOut":[2],"autoSettingsError":"x"})",
       "HDR merge added \u00b7 4 of 5 photos: IMG_2.jpg does not match the others \u00b7 Auto Settings were not applied: x",
       true},
  };
  for (const auto& c : filed) {
    const FiledToast t = filed_toast(c.locale, "merge.hdr", jv(c.info), name_of);
    EXPECT_EQ(t.text, c.want) << c.info;
    EXPECT_EQ(t.warns, c.warns) << c.info;
  }
  const std::string english = follow_up_line(Locale::En, jv(R"({"autoSettingsError":"x"})"));
  for (const Locale l : i18n::ALL_LOCALES) {
    const std::string line = follow_up_line(l, jv(R"({"autoSettingsError":"x"})"));
    EXPECT_TRUE(line.ends_with("x")) << line;
    if (l != Locale::En) {
      EXPECT_NE(line, english) << line;
    }
  }
  EXPECT_EQ(follow_up_line(Locale::En, jv(R"({"stackError":"x"})")), "");
}

TEST(MergeBody, ActivityCountsPreviewFitAndWholeValues) {
  const std::pair<float, std::uint64_t> counts[] = {
      {0.456f, 456}, {1.5f, 1000}, {std::numeric_limits<float>::quiet_NaN(), 0}, {-0.2f, 0}, {0.0f, 0}};
  for (const auto& [f, want] : counts) EXPECT_EQ(activity_done(f), want) << f;

  const gui::Rect frame = gui::Rect::from_min_size(gui::pos2(10, 20), gui::vec2(520, 360));
  const gui::Rect wide = fitted(frame, 1040, 360);
  EXPECT_EQ(wide.width(), 520);
  EXPECT_EQ(wide.height(), 180);
  EXPECT_EQ(wide.center(), frame.center());
  const gui::Rect square = fitted(frame, 100, 100);
  EXPECT_EQ(square.width(), 360);
  EXPECT_EQ(square.height(), 360);

  const std::pair<double, double> values[] = {{37.6, 38}, {12.5, 13}, {12.4, 12}, {0.5, 1}};
  for (const auto& [v, want] : values) EXPECT_EQ(whole(v), want) << v;
}

// One frame of the body for each command: which controls it registers.
TEST(MergeBody, ControlsFollowTheCommand) {
  OmbrevalisApp app;
  MergeDialog d;
  gui::testing::HarnessOptions size;
  size.size = gui::vec2(900, 700);
  testing::Harness h(size, [&](gui::Ui& ui) { body(app, ui, d); });
  struct Case {
    std::string command;
    bool projection, deghost, overlay, bracket;
  };
  const Case cases[] = {
      {"merge.hdr", false, true, true, false},
      {"merge.panorama", true, false, false, false},
      {"merge.hdrPanorama", true, true, false, true},
      {"other", true, true, false, false},
  };
  for (const auto& c : cases) {
    d = MergeDialog::for_command(c.command);
    h.run();
    EXPECT_TRUE(h.has("merge.preview")) << c.command;
    EXPECT_EQ(h.has("radio:mergeProjection-cylindrical"), c.projection) << c.command;
    EXPECT_EQ(h.has("slider:merge.boundaryWarp"), c.projection) << c.command;
    EXPECT_EQ(h.has("check:mergeAlign"), c.deghost) << c.command;
    EXPECT_EQ(h.has("button:mergeDeghost-3"), c.deghost) << c.command;
    EXPECT_EQ(h.has("check:mergeOverlay"), c.overlay) << c.command;
    EXPECT_EQ(h.has("slider:merge.bracket"), c.bracket) << c.command;
    EXPECT_TRUE(h.has("check:mergeStack")) << c.command;
  }
  EXPECT_EQ(h.rect("merge.preview").size(), gui::vec2(520, 360));
  // A preview that left a photo out says so under its line.
  EXPECT_FALSE(h.has("label:mergeLeftOut"));
  app.merge.preview = Preview{};
  app.merge.preview->width = 8;
  app.merge.preview->height = 4;
  app.merge.preview->info = jv(R"({"used":[1,2,3],"leftOut":[4],"projection":"cylindrical","fov":[124,46]})");
  h.run();
  EXPECT_TRUE(h.has("label:mergeLeftOut"));
  app.merge.preview.reset();

  // The overlay is greyed out (and keeps its value) while nothing is
  // deghosted; a deghost button and a projection store their values.
  d = MergeDialog::for_command("merge.hdr");
  h.run();
  h.click("check:mergeOverlay");
  h.run();
  EXPECT_FALSE(d.show_overlay);
  h.click("button:mergeDeghost-2");
  h.run();
  EXPECT_EQ(d.deghost, "medium");
  h.click("check:mergeOverlay");
  h.run();
  EXPECT_TRUE(d.show_overlay);
  d = MergeDialog::for_command("merge.panorama");
  h.run();
  h.click("radio:mergeProjection-perspective");
  h.run();
  EXPECT_EQ(d.projection, "perspective");
  // The boundary warp slider stores whole numbers only.
  const gui::Rect track = h.rect("slider:merge.boundaryWarp");
  h.drag("slider:merge.boundaryWarp", gui::pos2(track.min.x + track.width() * 0.377f, track.center().y));
  h.run();
  EXPECT_GT(d.boundary_warp, 0.0);
  EXPECT_EQ(d.boundary_warp, std::round(d.boundary_warp));
}

TEST(MergeBody, TheDeghostLevelsStayInsideABodyNarrowerThanBothColumns) {
  // The dialog's body in a wide window is a few points narrower than the
  // preview, the gap and the whole column: each level's button lies inside
  // it (on another row where the row is full), and so does every text of
  // the column (a long label wraps inside it), in every language.
  OmbrevalisApp app;
  MergeDialog d = MergeDialog::for_command("merge.hdr");
  for (const float width : {744.0f, 900.0f}) {
    gui::testing::HarnessOptions size;
    size.size = gui::vec2(width, 700);
    float edge = 0;
    testing::Harness h(size, [&](gui::Ui& ui) {
      edge = ui.max_rect().max.x;
      body(app, ui, d);
    });
    h.ctx().set_texts_wanted(true);
    for (const Locale l : i18n::ALL_LOCALES) {
      i18n::set_language(l);
      h.run();
      const std::string at = std::string(i18n::tag(l)) + " at " + std::to_string(width);
      // The column starts where Auto Align does and ends at the body's edge.
      const float left = h.rect("check:mergeAlign").min.x;
      for (int i = 0; i < 4; ++i) {
        const gui::Rect r = h.rect("button:mergeDeghost-" + std::to_string(i));
        EXPECT_LE(r.max.x, edge + 0.5f) << at << ", level " << i;
        EXPECT_GE(r.min.x, left - 0.5f) << at << ", level " << i;
      }
      for (const gui::Context::DrawnText& t : h.ctx().drawn_texts()) {
        if (t.rect.min.x >= left - 0.5f) {
          EXPECT_LE(t.rect.max.x, edge + 0.5f) << at << ": " << t.text;
        }
      }
    }
  }
  i18n::set_language(Locale::En);
}

// A worker that reports, then waits to be let go (or stopped) and answers
// what the test put in.
struct FakeRunner {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::mutex mutex;
  Message answer = std::unexpected(std::string("unset"));
  Runner saved = runner();

  FakeRunner() {
    runner() = [this](const engine::merge::MergeJob&, const engine::merge::Progress& progress) -> Message {
      ++started;
      if (!progress(0.456f, "Merging")) return std::unexpected(std::string("cancelled"));
      while (!release.load()) {
        if (!progress(0.456f, "Merging")) return std::unexpected(std::string("cancelled"));
        std::this_thread::sleep_for(1ms);
      }
      std::lock_guard lock(mutex);
      return answer;
    };
  }
  ~FakeRunner() {
    release = true;
    runner() = saved;
  }
  void answer_with(Message m) {
    std::lock_guard lock(mutex);
    answer = std::move(m);
  }
};

engine::merge::MergeOutput preview_output(std::uint64_t w, std::uint64_t h, std::string_view info) {
  engine::merge::MergeOutput out;
  out.preview = raster::Image<raster::Rgba8>::from_fn(w, h, [](std::uint64_t, std::uint64_t) {
    return raster::Rgba8{200, 100, 50, 255};
  });
  out.info = jv(info);
  return out;
}

// A library of photos whose files are painted PNGs of one scene at
// several exposures.
struct Library {
  base::testing::TempDir t{"ov-merge-ui"};
  OmbrevalisApp app;
  gui::Context ctx;
  std::vector<PhotoId> ids;

  explicit Library(std::initializer_list<float> gains) {
    app.session.with_fs();
    std::uint64_t n = 0;
    for (float gain : gains) {
      const std::filesystem::path path = t / ("IMG_" + std::to_string(++n) + ".png");
      painted::frame(path, gain);
      const PhotoId id = app.session.catalog.alloc_photo_id();
      auto p = catalog::model::Photo::create(id, catalog::model::FileSource{path.string()}, path.filename().string(),
                                             "PNG", 96, 64, "2025-01-01T00:00:00");
      if (!app.session.catalog.apply(catalog::ops::AddPhoto{p})) base::panic("AddPhoto failed");
      ids.push_back(id);
    }
  }
  void select(std::size_t n) {
    json::Array list;
    for (std::size_t i = 0; i < n; ++i) list.emplace_back(ids[i].value);
    ASSERT_TRUE(app.session.execute("library.select", json::Value(json::Object{{"ids", json::Value(list)}})));
  }
  MergeDialog* dialog() {
    auto* d = app.state.dialog ? app.state.dialog->get<state::dialogs::Merge>() : nullptr;
    return d ? &d->form : nullptr;
  }
  // until: polls (a frame each) until `done` holds; false after 60 s.
  template <class F>
  bool until(F done) {
    for (int i = 0; i < 12000; ++i) {
      poll(app, ctx);
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::string toast() const { return app.state.toast ? app.state.toast->text : ""; }
};

// The dialog's merge lands while the user culls on in the loupe: it adds
// its photo and leaves the active photo where the user went (Right pressed
// during the merge stays on the photo it went to); the same merge again
// says its photo is already in the library without taking the user to it.
TEST(MergeState, AMergeThatLandsWhileTheUserCullsLeavesTheActivePhoto) {
  Library lib({0.25f, 1.0f, 4.0f, 1.0f, 2.0f});
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "the same merge again" : "a new merge");
    lib.select(3);
    ASSERT_TRUE(open(lib.app, "merge.hdr"));
    const std::size_t photos = lib.app.session.catalog.photos().size();
    ASSERT_TRUE(confirm_open(lib.app, &lib.ctx));
    ASSERT_TRUE(lib.app.merge.task);
    const PhotoId culled = lib.ids[again ? 4 : 3];
    ASSERT_TRUE(lib.app.session.execute("library.select", json::Value(json::Object{{"ids", json::Value(json::Array{
                                                                                      json::Value(culled.value)})}})));
    ASSERT_TRUE(lib.until([&] { return !lib.app.merge.task; }));
    EXPECT_EQ(lib.app.session.catalog.photos().size(), photos + (again ? 0 : 1));
    EXPECT_EQ(lib.app.session.active(), culled);
    EXPECT_EQ(lib.app.session.selection.ids, std::vector<PhotoId>{culled});
    EXPECT_EQ(lib.toast(), again ? "HDR merge is the same as a photo already in the library" : "HDR merge added");
  }
}

// A dialog opened on the merge's photos while it runs (the question before
// deleting them, New Album with the selected photos, Export) acts on those
// photos when it is confirmed after the merge landed and selected what it
// made.
TEST(MergeState, ADialogOpenOnThePhotosWhenTheMergeLandsActsOnThem) {
  for (const std::string_view kind : {"delete", "newAlbum", "export"}) {
    SCOPED_TRACE(kind);
    Library lib({0.25f, 1.0f, 4.0f});
    lib.select(3);
    const std::vector<PhotoId> frames = lib.app.session.selection.ids;
    ASSERT_TRUE(open(lib.app, "merge.hdr"));
    ASSERT_TRUE(confirm_open(lib.app, &lib.ctx));
    ASSERT_TRUE(lib.app.merge.task);
    if (kind == "delete") {
      ASSERT_TRUE(menus::confirm_delete(lib.app));
    } else if (kind == "newAlbum") {
      ui::dialogs::open(lib.app, state::Dialog{state::dialogs::NewAlbum{std::nullopt, "Frames", false, true}});
    } else {
      lib.app.gui = &lib.ctx;
      lib.app.services.write_file_shared =
          std::make_shared<const WriteFile>([](const std::string& path, std::span<const std::uint8_t> bytes) -> Written {
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            base::testing::write_file(path, std::string(bytes.begin(), bytes.end()));
            return {};
          });
      lib.app.services.write_file = *lib.app.services.write_file_shared;
      ASSERT_TRUE(lib.app.run_typed("dialog.export", json::Value::object()));
      lib.app.state.dialog->get<state::dialogs::Export>()->dir = (lib.t / "out").string();
    }
    const state::Dialog asked = *lib.app.state.dialog;
    ASSERT_TRUE(lib.until([&] { return !lib.app.merge.task; }));
    ASSERT_EQ(lib.app.session.catalog.photos().size(), 4u) << "the merge landed";
    EXPECT_NE(lib.app.session.selection.ids, frames) << "the merge is selected";
    const auto done = run_confirm(lib.app, asked);
    ASSERT_TRUE(done) << done.error();
    if (kind == "delete") {
      for (const PhotoId id : lib.app.session.catalog.photos() | std::views::keys)
        EXPECT_EQ(lib.app.session.catalog.photo(id)->deleted, std::ranges::find(frames, id) != frames.end()) << id.value;
    } else if (kind == "newAlbum") {
      const json::Value* made = done->find("id");
      ASSERT_TRUE(made && made->if_u64()) << json::to_text(*done);
      EXPECT_EQ(lib.app.session.catalog.album_count(catalog::model::AlbumId(*made->if_u64())), 3u);
    } else {
      ASSERT_TRUE(lib.until([&] {
        export_task::poll(lib.app, lib.ctx);
        return !lib.app.exporting;
      }));
      std::size_t files = 0;
      for (const auto& f : std::filesystem::directory_iterator(lib.t / "out")) files += f.is_regular_file() ? 1 : 0;
      EXPECT_EQ(files, 3u);
    }
  }
}

// The merge's own words (its stages, why it cannot be made, the projection
// it chose) in the user's language, from the preview to the job's card.
TEST(MergeTexts, StagesRefusalsProjectionAndCardInTheLanguage) {
  EXPECT_EQ(progress_line(Locale::De, "Aligning", 0.45f), "Wird ausgerichtet… 45 %");
  EXPECT_EQ(progress_line(Locale::Ja, "Aligning", 0.45f), "位置合わせ中… 45%");
  EXPECT_EQ(progress_line(Locale::De, "Finding features", 0.0f), "Merkmale werden gesucht… 0 %");
  EXPECT_EQ(progress_line(Locale::Ja, "Writing DNG", 0.9f), "DNGを書き込み中… 90%");

  // Why a merge cannot be made: in the preview as a sentence, in the toast
  // after its kind.
  EXPECT_EQ(error_text(Locale::En, "the photos don't overlap enough to be stitched"),
            "The photos don't overlap enough to be stitched");
  EXPECT_EQ(error_text(Locale::De, "the photos don't overlap enough to be stitched"),
            "Die Fotos überlappen nicht genug, um zusammengefügt zu werden");
  EXPECT_EQ(error_text(Locale::Ja, "HDR merge needs photos of one scene"), "HDR合成には同じシーンの写真が必要です");
  EXPECT_EQ(toast_text(Locale::De, Outcome::failed, "merge.hdr", "HDR merge needs photos of one scene"),
            "HDR-Zusammenfügung fehlgeschlagen: Die HDR-Zusammenfügung braucht Fotos einer Szene");
  EXPECT_EQ(toast_text(Locale::Ja, Outcome::failed, "merge.panorama", "the photos don't overlap enough to be stitched"),
            "パノラマ合成に失敗：写真の重なりが足りず、つなげられません");
  // The least count of the merge's kind (4 for an HDR panorama) is filled
  // into the language's sentence.
  EXPECT_EQ(error_text(Locale::De, "select at least 4 photos to merge"), "Wähle mindestens 4 Fotos zum Zusammenfügen aus");
  EXPECT_EQ(error_text(Locale::Ru, "select at least 4 photos to merge"), "Выберите хотя бы 4 фото для слияния");
  EXPECT_EQ(error_text(Locale::De, "/p/IMG_1.jpg: could not read a photo: No such file or directory"),
            "/p/IMG_1.jpg: Ein Foto konnte nicht gelesen werden: Datei oder Verzeichnis nicht gefunden");

  // The projection of the panorama's line.
  const json::Value pano = jv(R"({"used":[1,2,3],"projection":"perspective","fov":[19.2,6.4]})");
  EXPECT_EQ(info_line(Locale::Ja, "merge.panorama", pano), "3枚・遠近法・19° × 6°");
  EXPECT_EQ(info_line(Locale::De, "merge.panorama", pano), "3 Fotos · perspektivisch · 19° × 6°");
  EXPECT_EQ(info_line(Locale::En, "merge.panorama", pano), "3 photos · perspective · 19° × 6°");

  // The job's card: its label and its stage.
  engine::activity::TaskInfo card;
  card.kind = "merge";
  card.label = "Merging photos";
  card.unit = engine::activity::Unit::percent;
  card.done = 100;
  card.total = 100;
  card.detail = "Done";
  EXPECT_EQ(i18n::tr(Locale::De, card.label), "Fotos werden zusammengefügt");
  EXPECT_EQ(panels::activity::detail_line(Locale::De, card), "100 % · Fertig");
  card.done = 45;
  card.detail = "Aligning";
  EXPECT_EQ(panels::activity::detail_line(Locale::Ja, card), "45%・位置合わせ中");
  EXPECT_EQ(panels::activity::detail_line(Locale::En, card), "45 % · Aligning");

  // Every stage a real merge reports, and why a real panorama of one scene
  // at three exposures cannot be stitched, are texts the window knows in
  // every language.
  const auto known = [](std::string_view text) {
    const auto texts = command_error::known_texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  Library lib({0.25f, 1.0f, 4.0f});
  std::set<std::string> stages = {"Starting"};
  std::vector<std::string> errors;
  for (const char* command : {"merge.hdr", "merge.panorama"}) {
    for (const bool preview : {true, false}) {
      auto options = engine::merge::parse(command, json::Value::object());
      ASSERT_TRUE(options) << command;
      auto job = engine::merge::plan_merge(lib.app.session, *options, lib.ids, preview);
      ASSERT_TRUE(job) << command;
      auto out = engine::merge::MergeJob::run(*job, [&](float, std::string_view stage) {
        stages.insert(std::string(stage));
        return true;
      });
      if (!out) errors.push_back(out.error());
    }
  }
  EXPECT_GE(stages.size(), 8u);
  for (const std::string& stage : stages) {
    EXPECT_TRUE(known(stage)) << stage;
    EXPECT_NE(stage_word(Locale::De, stage), stage) << stage;
    EXPECT_NE(stage_word(Locale::Ja, stage), stage) << stage;
  }
  for (const std::string& e : errors) EXPECT_TRUE(known(e)) << e;
}

// A reason of two sentences that the catalogs hold as one template ("{}
// is a demo photo; Photo Merge needs photo files") is shown whole in every
// language, as the catalog writes it, in the preview and in the toast: never
// cut at its "; " into parts some other template half fills.
TEST(MergeTexts, AReasonOfTwoSentencesInOneTemplateIsShownWhole) {
  std::size_t walked = 0;
  for (const auto& [key, translation] : i18n::catalog(Locale::De)) {
    if (key.find("; ") == std::string::npos || key.find('|') != std::string::npos || key.starts_with("plural ")) continue;
    std::string filled = key;
    for (std::size_t at = filled.find("{}"); at != std::string::npos; at = filled.find("{}", at)) filled.replace(at, 2, "ZV01347.JPG");
    ++walked;
    for (const Locale l : i18n::ALL_LOCALES) {
      SCOPED_TRACE(std::string(i18n::tag(l)) + ": " + filled);
      const std::string whole = i18n::tr_filled(l, filled);
      EXPECT_EQ(reason(l, filled), whole);
      EXPECT_EQ(error_text(l, filled), i18n::capitalised(whole));
    }
  }
  EXPECT_GE(walked, 1u);
  EXPECT_EQ(error_text(Locale::Ja, "ZV01347.JPG is a demo photo; Photo Merge needs photo files"),
            i18n::tr_filled(Locale::Ja, "ZV01347.JPG is a demo photo; Photo Merge needs photo files"));
  EXPECT_EQ(error_text(Locale::De, "ZV01347.JPG is a demo photo; Photo Merge needs photo files"),
            "ZV01347.JPG ist ein Demofoto; „Zusammenfügen“ braucht Fotodateien");
  // Parts each a reason of their own are still shown each in the language.
  EXPECT_EQ(reason(Locale::De, "too few photos left to merge: IMG_1.jpg is black; IMG_2.jpg is white"),
            i18n::tr_filled(Locale::De, "too few photos left to merge: IMG_1.jpg is black") + "; " +
                i18n::tr_filled(Locale::De, "IMG_2.jpg is white"));
}

TEST(MergeState, OpeningPreviewsAndSupersededPreviews) {
  FakeRunner fake;
  Library lib({0.25f, 1.0f, 4.0f});
  lib.select(1);
  EXPECT_EQ(open(lib.app, "merge.hdr").error(), "select at least 2 photos to merge");
  EXPECT_FALSE(lib.app.state.dialog);

  lib.select(3);
  EXPECT_EQ(json::to_text(open(lib.app, "merge.hdr").value()), R"({"photos":3})");
  ASSERT_TRUE(lib.dialog());
  EXPECT_EQ(*lib.dialog(), MergeDialog::for_command("merge.hdr"));
  EXPECT_FALSE(lib.app.merge.running());
  poll(lib.app, lib.ctx);
  ASSERT_TRUE(lib.app.merge.preview_task);
  const auto first = lib.app.merge.preview_task->cancel;

  // A change of options starts a new preview and stops the running one;
  // an unchanged frame starts nothing.
  lib.dialog()->deghost = "high";
  poll(lib.app, lib.ctx);
  ASSERT_TRUE(lib.app.merge.preview_task);
  EXPECT_TRUE(first->load());
  EXPECT_EQ(lib.app.merge.preview_task->dialog.deghost, "high");
  const auto second = lib.app.merge.preview_task->cancel;
  poll(lib.app, lib.ctx);
  EXPECT_EQ(lib.app.merge.preview_task->cancel, second);

  // Its result becomes the preview.
  fake.answer_with(preview_output(8, 4, R"({"ev":[-2,0,2]})"));
  fake.release = true;
  ASSERT_TRUE(lib.until([&] { return lib.app.merge.preview.has_value(); }));
  EXPECT_FALSE(lib.app.merge.preview_task);
  EXPECT_EQ(lib.app.merge.preview->width, 8u);
  EXPECT_EQ(lib.app.merge.preview->dialog.deghost, "high");
  ASSERT_TRUE(lib.app.merge.preview_image);
  EXPECT_EQ(lib.app.merge.preview_image->width, 8u);
  poll(lib.app, lib.ctx);
  EXPECT_FALSE(lib.app.merge.preview_task) << "the options shown start nothing";

  // A failure shows its text and is not tried again for the same options;
  // other options start again and clear the text.
  fake.answer_with(std::unexpected(std::string("the frames do not overlap")));
  lib.dialog()->align = false;
  ASSERT_TRUE(lib.until([&] { return lib.app.merge.error.has_value(); }));
  EXPECT_EQ(*lib.app.merge.error, "the frames do not overlap");
  EXPECT_TRUE(lib.app.merge.preview) << "the earlier preview stays under the error";
  poll(lib.app, lib.ctx);
  EXPECT_FALSE(lib.app.merge.preview_task);
  fake.release = false;
  lib.dialog()->stack = true;
  poll(lib.app, lib.ctx);
  EXPECT_TRUE(lib.app.merge.preview_task);
  EXPECT_FALSE(lib.app.merge.error);

  // Closing the dialog stops the running preview.
  const auto third = lib.app.merge.preview_task->cancel;
  lib.app.state.dialog.reset();
  poll(lib.app, lib.ctx);
  EXPECT_FALSE(lib.app.merge.preview_task);
  EXPECT_TRUE(third->load());

  // A planning error (a photo without a file) is the preview's error.
  OmbrevalisApp demo;
  demo.session = engine::Session::with_demo();
  ASSERT_TRUE(demo.session.execute("library.selectAll", json::Value::object()));
  ASSERT_TRUE(open(demo, "merge.panorama"));
  poll(demo, lib.ctx);
  ASSERT_TRUE(demo.merge.error);
  EXPECT_TRUE(demo.merge.error->ends_with(" is a demo photo; Photo Merge needs photo files")) << *demo.merge.error;
}

TEST(MergeState, FinalRunsTheirActivityRefusalsAndOutcomes) {
  FakeRunner fake;
  Library lib({0.25f, 1.0f, 4.0f});
  lib.select(3);
  ASSERT_TRUE(open(lib.app, "merge.hdr"));
  poll(lib.app, lib.ctx);
  ASSERT_TRUE(lib.app.merge.preview_task);
  MergeDialog d = *lib.dialog();
  d.deghost = "high";
  EXPECT_EQ(json::to_text(start_final(lib.app, d).value()), R"({"photos":3,"started":true})");
  EXPECT_FALSE(lib.app.merge.preview_task) << "the preview gives way to the final merge";
  lib.app.state.dialog.reset();
  auto tasks = lib.app.session.activity.list();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].kind, "merge");
  EXPECT_EQ(tasks[0].label, "Merging");
  EXPECT_EQ(tasks[0].unit, engine::activity::Unit::percent);
  EXPECT_EQ(tasks[0].total, 1000u);
  EXPECT_EQ(tasks[0].done, 0u);
  EXPECT_EQ(start_final(lib.app, d).error(), "a merge is already running");
  ASSERT_TRUE(lib.until([&] { return fake.started.load() >= 1 && lib.app.session.activity.list()[0].done == 456; }));

  // A job that answers "cancelled" without being asked to stop failed.
  fake.answer_with(std::unexpected(std::string("cancelled")));
  fake.release = true;
  ASSERT_TRUE(lib.until([&] { return !lib.app.merge.task; }));
  EXPECT_EQ(lib.toast(), "HDR merge failed: cancelled");
  EXPECT_TRUE(lib.app.session.activity.list().empty());

  // The last options are remembered per command; cancelling the activity
  // ends with the cancelled toast and files nothing.
  fake.release = false;
  const std::size_t photos = lib.app.session.catalog.photos().size();
  EXPECT_TRUE(start_last(lib.app, "merge.hdr"));
  ASSERT_TRUE(lib.app.merge.task);
  EXPECT_EQ(lib.app.merge.task->dialog.deghost, "high");
  ASSERT_TRUE(lib.app.session.activity.cancel(lib.app.session.activity.list()[0].id));
  ASSERT_TRUE(lib.until([&] { return !lib.app.merge.task; }));
  EXPECT_EQ(lib.toast(), "HDR merge cancelled");
  EXPECT_EQ(lib.app.session.catalog.photos().size(), photos);

  // A result arriving for another library is not filed.
  fake.release = false;
  EXPECT_TRUE(start_last(lib.app, "merge.hdr"));
  ++lib.app.session.library_gen;
  engine::merge::MergeOutput written;
  written.dng = {'D', 'N', 'G'};
  fake.answer_with(std::move(written));
  fake.release = true;
  ASSERT_TRUE(lib.until([&] { return !lib.app.merge.task; }));
  EXPECT_EQ(lib.toast(), "HDR merge failed: the library was switched during the merge");
  EXPECT_EQ(lib.app.session.catalog.photos().size(), photos);
  EXPECT_FALSE(std::filesystem::exists(lib.t / "IMG_1-HDR.dng")) << "the file its worker wrote is taken back";

  // A worker that throws still sends its one message.
  const Runner faked = runner();
  runner() = [](const engine::merge::MergeJob&, const engine::merge::Progress&) -> Message {
    throw std::runtime_error("out of paper");
  };
  EXPECT_TRUE(start_last(lib.app, "merge.panorama"));
  ASSERT_TRUE(lib.until([&] { return !lib.app.merge.task; }));
  EXPECT_EQ(lib.toast(), "Panorama merge failed: the merge stopped unexpectedly: out of paper");
  runner() = faked;
  fake.release = false;

  // Planning refuses an HDR panorama of three photos; nothing starts.
  EXPECT_EQ(start_last(lib.app, "merge.hdrPanorama").error(), "select at least 4 photos to merge");
  EXPECT_FALSE(lib.app.merge.task);

  // A command never run starts with its defaults.
  EXPECT_TRUE(start_last(lib.app, "merge.panorama"));
  EXPECT_EQ(lib.app.merge.task->dialog, MergeDialog::for_command("merge.panorama"));
  cancel(lib.app.merge.task);

  lib.select(1);
  EXPECT_EQ(start_last(lib.app, "merge.hdr").error(), "select at least 2 photos to merge");
}

TEST(MergeState, AFinalHdrMergeIsFiledAndAConfirmThatCannotStartSaysWhy) {
  Library lib({0.25f, 1.0f, 4.0f});
  lib.select(3);
  ASSERT_TRUE(open(lib.app, "merge.hdr"));
  lib.dialog()->stack = true;
  const std::size_t photos = lib.app.session.catalog.photos().size();
  ASSERT_TRUE(confirm_open(lib.app, &lib.ctx));
  EXPECT_FALSE(lib.app.state.dialog);
  ASSERT_TRUE(lib.until([&] { return !lib.app.merge.task; }));
  EXPECT_EQ(lib.toast(), "HDR merge added");
  ASSERT_TRUE(lib.app.merge.last_result);
  const json::Value* id = lib.app.merge.last_result->find("id");
  ASSERT_TRUE(id && id->if_u64());
  EXPECT_EQ(lib.app.session.catalog.photos().size(), photos + 1);
  EXPECT_TRUE(std::filesystem::exists(lib.t / "IMG_1-HDR.dng"));
  EXPECT_EQ(lib.app.session.active(), PhotoId{*id->if_u64()});

  // The same merge again makes the same file: it says so, adds nothing and
  // selects the photo made before.
  const PhotoId made{*id->if_u64()};
  lib.select(3);
  ASSERT_TRUE(open(lib.app, "merge.hdr"));
  lib.dialog()->stack = true;
  ASSERT_TRUE(confirm_open(lib.app, &lib.ctx));
  ASSERT_TRUE(lib.until([&] { return !lib.app.merge.task; }));
  EXPECT_EQ(lib.toast(), "HDR merge is the same as a photo already in the library; that photo is selected");
  EXPECT_EQ(lib.app.session.catalog.photos().size(), photos + 1);
  EXPECT_FALSE(std::filesystem::exists(lib.t / "IMG_1-HDR-2.dng"));
  EXPECT_EQ(lib.app.session.active(), made);

  // The merge dialog closes after its button whatever happened; a merge
  // that cannot start says why.
  lib.app.merge.sources.clear();
  lib.app.state.dialog = state::Dialog{state::dialogs::Merge{MergeDialog::for_command("merge.panorama")}};
  EXPECT_FALSE(confirm_open(lib.app, &lib.ctx));
  EXPECT_FALSE(lib.app.state.dialog);
  EXPECT_EQ(lib.toast(), "Panorama merge failed: select at least 2 photos to merge");
}

}  // namespace
}  // namespace ui::dialogs::merge
