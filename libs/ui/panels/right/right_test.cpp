/*
 * Checks the right dock on two levels. The text tests call the formatters and parsers directly
 * with fixed values, mostly passing the language as an argument. The dock tests draw the whole
 * panel through a harness: a test sets the session or the chosen page, runs a frame, and then
 * looks up control names in the widget registry or text in the drawn nodes. State changes show up
 * only after the next run, so each change is followed by one before anything is expected of the
 * drawing.
 */
#include "ui/panels/right/right.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "catalog/catalog.hpp"
#include "catalog/path_text.hpp"
#include "catalog/testing.hpp"
#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::right {
namespace {

using L = i18n::Locale;

TEST(RightText, CameraCardValues) {
  struct Size {
    std::uint64_t bytes;
    const char* text;
  };
  // Kilobytes are cut, not rounded: 1536 bytes are 1.5 KB and read "1 KB", and one byte short of a
  // megabyte still reads "1023 KB". Megabytes keep one decimal, as 25165824 / 1048576 = 24.0.
  for (const Size& c : {Size{1023, "1023 B"}, Size{1536, "1 KB"}, Size{1048575, "1023 KB"}, Size{25165824, "24.0 MB"}})
    EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(pixel_line(6000, 4000, 25165824), "6000 × 4000  ·  24.0 MB");
  EXPECT_EQ(focal_text(50.0f), "50 mm");
  EXPECT_EQ(focal_text(24.5f), "24.5 mm");
  // Rounded to one decimal first, giving 24.0, after which the empty fraction is dropped.
  EXPECT_EQ(focal_text(23.96f), "24 mm");
  EXPECT_EQ(focal_text(std::nullopt), std::nullopt);
  EXPECT_EQ(aperture_text(4.0f), "f / 4");
  EXPECT_EQ(aperture_text(2.8f), "f / 2.8");
  EXPECT_EQ(aperture_text(11.0f), "f / 11");
  EXPECT_EQ(shutter_text("1/250", L::En), "1/250 sec");
  EXPECT_EQ(shutter_text("1/250", L::De), "1/250 s");
  EXPECT_EQ(shutter_text("1/250", L::Ja), "1/250秒");
  EXPECT_EQ(shutter_text("", L::En), std::nullopt);
  // Fractions in the language's decimal mark.
  EXPECT_EQ(shutter_text("0.5", L::De), "0,5 s");
  EXPECT_EQ(shutter_text("0.5", L::Ja), "0.5秒");
  // These formatters take no locale and follow the global language, so it is switched here. It
  // must be set back at the end, or later tests would see French text.
  i18n::set_language(L::Fr);
  EXPECT_EQ(focal_text(24.5f), "24,5 mm");
  EXPECT_EQ(aperture_text(2.8f), "f / 2,8");
  EXPECT_EQ(aperture_text(11.0f), "f / 11");
  EXPECT_EQ(size_text(25165824), "24,0 MB");
  i18n::set_language(L::En);
}

// The plain text keeps the sign and six decimals. The label drops the sign for a hemisphere letter
// and keeps five, so -0.12 becomes "0.12000° W". Latitude comes first in both.
TEST(RightText, PositionAndMap) {
  const std::pair<double, double> sydney{-33.8688, 151.2093};
  EXPECT_EQ(gps_text(sydney), "-33.868800, 151.209300");
  EXPECT_EQ(gps_label(sydney), "33.86880° S, 151.20930° E");
  EXPECT_EQ(gps_label({51.5, -0.12}), "51.50000° N, 0.12000° W");
  EXPECT_EQ(map_url("https://www.openstreetmap.org/", sydney),
            "https://www.openstreetmap.org/?mlat=-33.868800&mlon=151.209300#map=15/-33.868800/151.209300");
}

TEST(RightText, CullingAndCopyNotes) {
  EXPECT_EQ(shortest(3.0f), "3");
  EXPECT_EQ(shortest(0.25f), "0.25");
  catalog::model::Analysis a;
  a.sharpness = 3.0f;
  a.clipped = 0.02f;
  EXPECT_EQ(culling_note(a, L::En), "Focus 3") << "exactly 0.02 adds nothing";
  // Above the 0.02 limit the share is shown as a percentage: 0.05 reads "5% clipped".
  a.clipped = 0.05f;
  EXPECT_EQ(culling_note(a, L::En), "Focus 3 · 5% clipped");
  // The burst remark is expected once the photo has a group and is marked best in it.
  a.group = 4;
  a.best = true;
  EXPECT_EQ(culling_note(a, L::En), "Focus 3 · 5% clipped · best of its burst");
  EXPECT_EQ(copy_note("B&W", "IMG_1.jpg", L::En), "Virtual copy “B&W” of IMG_1.jpg");
  EXPECT_EQ(copy_note("B&W", "IMG_1.jpg", L::Ja), "IMG_1.jpgの仮想コピー「B&W」");
  EXPECT_EQ(culling_note(a, L::Ja), "ピント 3・5%が白とび／黒つぶれ・連写中のベスト") << "joined without spaces";
}

TEST(RightText, OfflineNotes) {
  struct Case {
    bool offline, folder, present;
    std::optional<std::string> text;
    bool accent;
  };
  // An offline original always yields an accented note, and the smart preview only changes its
  // wording. With the original at hand there is a note only if the library has a folder and the
  // preview exists, and it is not accented.
  for (const Case& c : {Case{true, false, false, "Original offline · no smart preview", true},
                        Case{false, false, true, std::nullopt, false},
                        Case{true, true, true, "Original offline · editing the smart preview", true},
                        Case{true, true, false, "Original offline · no smart preview", true},
                        Case{false, true, true, "Smart preview available", false},
                        Case{false, true, false, std::nullopt, false}}) {
    const auto note = offline_note(c.offline, c.folder, c.present);
    // Stops the test on a mismatch, so the text is never read from an empty optional below.
    ASSERT_EQ(note.has_value(), c.text.has_value());
    if (note) {
      EXPECT_EQ(note->text, *c.text);
      EXPECT_EQ(note->accent, c.accent);
    }
  }
}

TEST(RightText, VersionsTimesAndTabs) {
  EXPECT_EQ(shorten_time("March 3, 2024 at 2:05:09 PM"), "Mar 3, 2024, 2:05 PM");
  EXPECT_EQ(shorten_time("February 5, 2024"), "Feb 5, 2024");
  // Text that does not look like a date comes back unchanged, not empty.
  EXPECT_EQ(shorten_time("garbage"), "garbage");
  EXPECT_EQ(version_time("2024-03-03T14:05:09", L::En), "Mar 3, 2024, 2:05 PM");
  EXPECT_EQ(tab_label(false, 3, L::En), "Named (3)");
  EXPECT_EQ(tab_label(true, 0, L::Ja), "自動（0）");
  EXPECT_EQ(tab_label(false, 0, L::Ja), "名前付き（0）");
  EXPECT_EQ(version_hover("V1", L::Fr), "Version : V1");
  // Versions 1 and 3 are the automatic ones. The expected numbers are positions in the full list,
  // not 0 and 1 within the filtered one, since an index has to name the same version whichever tab
  // shows it. The result holds pointers into `v`, which must therefore outlive it.
  std::vector<catalog::model::Version> v(4);
  v[1].auto_saved = v[3].auto_saved = true;
  const auto autos = versions_of_kind(v, true);
  ASSERT_EQ(autos.size(), 2u);
  EXPECT_EQ(autos[0].first, 1u);
  EXPECT_EQ(autos[1].first, 3u);
  EXPECT_EQ(versions_of_kind(v, false).size(), 2u);
}

TEST(RightText, CropAspectAngleAndCustom) {
  // The photo's own aspect, 3:2; a crop of 300 by 200 or 200 by 300 counts as "Original" against
  // it.
  const double p = 1.5;
  struct Case {
    std::optional<std::pair<double, double>> aspect;
    const char* label;
  };
  // Orientation is ignored: 3 by 4 reads "4 × 3", and 100 by 200 reads "2.00 : 1" with the longer
  // side first. A side of zero counts as no aspect. 10 by 8 is 1.25, the same ratio as 5 by 4, so
  // it gets the shared label, and a ratio without a name is written with two decimals.
  for (const Case& c : {Case{std::nullopt, "Free"}, Case{std::pair{0.0, 2.0}, "Free"}, Case{std::pair{300.0, 200.0}, "Original"},
                        Case{std::pair{200.0, 300.0}, "Original"}, Case{std::pair{3.0, 4.0}, "4 × 3"},
                        Case{std::pair{10.0, 8.0}, "4 × 5 / 8 × 10"}, Case{std::pair{185.0, 100.0}, "1.85 : 1"},
                        Case{std::pair{100.0, 200.0}, "2.00 : 1"}, Case{std::pair{9.0, 16.0}, "16 × 9"}})
    EXPECT_EQ(aspect_label(c.aspect, p), c.label);
  // Rounding goes to the nearest hundredth, so 12.346 rises to 12.35 and -12.344 goes to -12.34;
  // 60 is held at the upper end, 45.
  EXPECT_EQ(straighten_value(12.346, -45, 45), 12.35);
  EXPECT_EQ(straighten_value(60, -45, 45), 45);
  EXPECT_EQ(straighten_value(-12.344, -45, 45), -12.34);
  struct Custom {
    const char *w, *h;
    std::optional<std::array<double, 2>> sent;
  };
  // Both ends of the ratio range are allowed: 1 by 20 is 0.05 and 1000 by 50 is 20, while 1 by 25
  // (0.04) and 21 by 1 are refused. 1001 by 100 has an acceptable ratio, so it is the side itself
  // that is too large. A comma works as the decimal mark and outer blanks are ignored; "inf" and
  // "nan" are refused like any other non-number.
  for (const Custom& c : {Custom{"16,5", "9", std::array{16.5, 9.0}}, Custom{" 1,5 ", "1", std::array{1.5, 1.0}},
                          Custom{"0", "9", std::nullopt}, Custom{"1001", "100", std::nullopt},
                          Custom{"1", "25", std::nullopt}, Custom{"1", "20", std::array{1.0, 20.0}},
                          Custom{"1000", "50", std::array{1000.0, 50.0}}, Custom{"21", "1", std::nullopt},
                          Custom{"inf", "1", std::nullopt}, Custom{"nan", "1", std::nullopt}, Custom{"x", "1", std::nullopt}})
    EXPECT_EQ(custom_pair(c.w, c.h), c.sent) << c.w << " × " << c.h;
  EXPECT_EQ(read_aspect_side("abc"), (std::pair<bool, double>{false, 0.0}));
  EXPECT_EQ(guides_hint(0, L::En), "0 of 4 guides — drag along lines that should be vertical or horizontal.");
}

TEST(RightText, RetouchTemplates) {
  EXPECT_EQ(remove_subtitle("Heal", 2, 5, L::En), "Heal spot 2 of 5");
  EXPECT_EQ(remove_subtitle("修復", 2, 5, L::Ja), "修復：5か所中2か所") << "count before the number";
  EXPECT_EQ(remove_subtitle("Soigner", 2, 5, L::Fr), "Tache Soigner 2 sur 5");
  EXPECT_EQ(remove_subtitle("修复", 2, 5, L::ZhHans), "修复：第 2 个污点，共 5 个");
  EXPECT_EQ(eye_subtitle("Red Eye", 3, 3, L::En), "Red Eye 3 of 3");
  // The count takes the form of its number in each language.
  const struct {
    // The rows pick counts where plural rules differ. French treats 0 as singular. Russian uses
    // one form for 21, another for 22 and a third for 25. Ukrainian 111 takes the "many" form
    // although it ends in 1, and Japanese has a single form.
    L locale;
    std::size_t n;
    std::string_view line;
  } spots[] = {{L::En, 0, "0 spots on this photo"},     {L::En, 1, "1 spot on this photo"},
               {L::De, 1, "1 Retuschierstelle auf diesem Foto"}, {L::De, 2, "2 Retuschierstellen auf diesem Foto"},
               {L::Fr, 0, "0 tache sur cette photo"},   {L::Ru, 21, "21 пятно на этом фото"},
               {L::Ru, 22, "22 пятна на этом фото"},    {L::Ru, 25, "25 пятен на этом фото"},
               {L::Uk, 111, "111 ділянок на цьому фото"}, {L::Ja, 3, "この写真に3か所のスポット"}};
  for (const auto& c : spots) EXPECT_EQ(spots_line(c.n, c.locale), c.line) << i18n::tag(c.locale) << " " << c.n;
  EXPECT_EQ(dust_message(1, L::En), "Healed 1 dust spot");
  EXPECT_EQ(dust_message(3, L::En), "Healed 3 dust spots");
  EXPECT_EQ(dust_message(0, L::En), "No dust spots found");
  EXPECT_EQ(dust_message(2, L::Es), "2 manchas de polvo corregidas");
  EXPECT_EQ(spot_mode_label(develop::settings::SpotMode::Fill), "Content-Aware");
}

TEST(RightText, TypedKeywordsAndHeldByAll) {
  catalog::Catalog c;
  // Blanks around a keyword are trimmed and empty pieces between commas are dropped, so four
  // pieces give two keywords.
  EXPECT_EQ(typed_keywords(c, "Paris, London,, ,"), (std::vector<std::string>{"Paris", "London"}));
  EXPECT_TRUE(typed_keywords(c, ", ,").empty());
  // "sea" is on one of the two targets and is left out; "sky" is on both and stays.
  const std::vector<ChipCount> chips{{"sea", 1, 2}, {"sky", 2, 2}};
  EXPECT_EQ(held_by_all(chips, 2), (std::vector<std::string>{"sky"}));
}

// Dock: the dock drawn alone on the demo library, recording the commands.
struct Dock {
  // The harness is declared last because its drawing callback uses `app` and `registry`. Members
  // are built in this order and destroyed in reverse, so both exist for as long as the harness
  // does.
  OmbrevalisApp app;
  widgets::Registry registry;
  gui::testing::Harness h;

  Dock()
      : h(gui::testing::HarnessOptions{{300, 3000}, 1, std::nullopt, true, gui::Color32::from_rgb(12, 12, 12),
                                       base::testing::source_dir().string() + "/libs/ui/testdata"},
          [this](gui::Ui& root) {
            // Taking the registry before drawing throws away leftover entries, so the one kept
            // afterwards names only the controls of this frame.
            widgets::take_registry(root.ctx());
            show(app, root);
            registry = widgets::take_registry(root.ctx());
          }) {
    app.session = engine::Session::with_demo();
  }
  bool has(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return true;
    return false;
  }
  // Gives the place of the first control with this exact name, for tests that click on it.
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
};

TEST(RightDock, PagesRegisterTheirControls) {
  // One dock serves all the pages, so switching between them without a restart is covered too.
  Dock d;
  using state::RightPanel;
  struct Page {
    RightPanel right;
    std::vector<const char*> ids;
  };
  for (const Page& p : {Page{RightPanel::info, {"field:title", "field:extendedDescription", "field:gps", "label:red",
                                                 "button:allMetadata", "field:copyrightStatus"}},
                        Page{RightPanel::versions, {"button:versionCreate", "button:versionsTab-named", "button:versionsTab-auto"}},
                        Page{RightPanel::crop, {"button:cropLock", "button:cropRotateLeft", "cropAngleField", "button:cropOverlay-thirds",
                                                 "button:upright-off", "slider:geometry.vertical"}},
                        Page{RightPanel::remove, {"button:removeMode-heal", "button:findDust", "slider:ui.removeSize",
                                                   "slider:ui.spotsThreshold"}},
                        Page{RightPanel::redEye, {"button:eyeMode-red", "button:eyeMode-pet"}},
                        Page{RightPanel::keywords, {"field:keyword", "keywordView:keywords", "keywordList:topLevel",
                                                     "field:keywordFilter", "button:keywordPaint"}}}) {
    d.app.state.right = p.right;
    d.h.run();
    for (const char* id : p.ids) EXPECT_TRUE(d.has(id)) << static_cast<int>(p.right) << " " << id;
  }
  d.app.state.right = RightPanel::masking;
  d.h.run();
  // A field of the info page must be gone after the switch, which also shows that the registry
  // does not pile up over frames.
  EXPECT_FALSE(d.has("field:title"));
  d.app.state.right = RightPanel::none;
  d.h.run();
  EXPECT_FALSE(d.has("grid:empty")) << "none draws an empty dock even with a photo";
}

// A file name that is not UTF-8 shows its odd bytes as replacement marks
// in the File Path row, as in the file name above it.
TEST(RightDock, AFilePathThatIsNotUtf8) {
  Dock d;
  // The demo library is replaced by an empty session, so the photo added next is the only one and
  // its id can be selected directly.
  d.app.session = engine::Session();
  // The bytes 0xE9 and 0xFF are not valid UTF-8 where they stand. Each hex escape ends at the "-"
  // or "." after it, as neither is a hex digit.
  catalog::testing::must(d.app.session.catalog,
                         catalog::ops::AddPhoto{catalog::testing::photo(1, catalog::path_text("/photos/caf\xe9-\xff.jpg"))});
  d.app.session.selection = engine::view::Selection::single(catalog::model::PhotoId{1});
  d.app.state.right = state::RightPanel::info;
  d.h.run();
  EXPECT_TRUE(d.h.node("/photos/caf\uFFFD-\uFFFD.jpg")) << "the row's text";
  // The form in which `path_text` stores the bytes must not reach the screen.
  EXPECT_FALSE(d.h.node(catalog::path_text("/photos/caf\xe9-\xff.jpg")));
}

// A megabyte pasted into the title: the field takes it up to 1,000
// characters, says under it that it is at its limit, and saves that.
TEST(RightDock, AFieldTakesTextUpToItsLimitAndSaysSo) {
  Dock d;
  const auto active = d.app.session.active();
  ASSERT_TRUE(active);
  d.app.state.right = state::RightPanel::info;
  d.h.run();
  const std::string note = "At its limit: a text can have at most 1,000 characters.";
  // Checked before the paste as well, so that the note found later is known to come from the
  // limit.
  EXPECT_FALSE(d.h.node(note));
  // Held as a copy, because saving the field changes the title in the catalog.
  const std::string had = d.app.session.catalog.photo(*active)->meta.title;
  // Needed for the sum at the end: `1000 - had.size()` is unsigned and would wrap for a longer
  // title.
  ASSERT_LT(had.size(), 1000u);
  const auto field = d.rect("field:title");
  ASSERT_TRUE(field);
  d.h.click_at(field->center());
  d.h.run();
  // 1 << 20 is 1,048,576 characters, far past the limit, and they arrive in one step.
  d.h.paste(std::string(std::size_t{1} << 20, 'p'));
  d.h.run();
  EXPECT_TRUE(d.h.node(note));
  // Enter ends the editing, which is what makes the field send its text to the catalog.
  d.h.key(gui::Key::Enter);
  d.h.run();
  // (pasted at the end of what it had)
  EXPECT_EQ(d.app.session.catalog.photo(*active)->meta.title, had + std::string(1000 - had.size(), 'p'));
  EXPECT_TRUE(d.h.node(note)) << "the saved title is at its limit";
}

TEST(RightDock, WithoutAPhoto) {
  Dock d;
  // An empty selection leaves no active photo, which sends `show` to its other two branches.
  d.app.session.selection = {};
  ASSERT_FALSE(d.app.session.active());
  d.app.state.right = state::RightPanel::info;
  d.h.run();
  EXPECT_TRUE(d.has("grid:empty"));
  d.app.state.right = state::RightPanel::keywords;
  d.h.run();
  // The keywords page still offers its list here, but not the entry field, since there is no photo
  // to give a keyword to.
  EXPECT_FALSE(d.has("grid:empty"));
  EXPECT_TRUE(d.has("keywordList:topLevel"));
  EXPECT_FALSE(d.has("field:keyword"));
}

TEST(RightDock, HistoryRowsAndCreateVersionFromStep) {
  Dock d;
  const PhotoId photo = *d.app.session.active();
  // Two edits make sure the history has at least two steps, so `steps - 2` below cannot wrap and
  // names a step before the current one.
  ASSERT_TRUE(d.app.run_typed("develop.set", json::Object{{"control", "light.exposure"}, {"value", 0.5}}));
  ASSERT_TRUE(d.app.run_typed("develop.set", json::Object{{"control", "light.contrast"}, {"value", 20}}));
  d.app.state.right = state::RightPanel::activity;
  d.h.run();
  const std::size_t steps = d.app.session.catalog.photo(photo)->history.size();
  ASSERT_GE(steps, 2u);
  EXPECT_TRUE(d.has("history:" + std::to_string(steps - 1)));
  create_version_from_step(d.app, nullptr, steps - 2, "Exposure");
  // Looked up afresh, since the commands just run may have changed the record. The new version
  // carries the label, and the history now stands at the restored step: with two steps that is
  // index 0.
  const auto* p = d.app.session.catalog.photo(photo);
  ASSERT_FALSE(p->versions.empty());
  EXPECT_EQ(p->versions.back().name, "Exposure");
  EXPECT_EQ(p->history_index(), steps - 2);
  const std::size_t versions = p->versions.size();
  // No step has index 999, so the restore fails and the version must not be created from whatever
  // state is current.
  create_version_from_step(d.app, nullptr, 999, "Nope");
  EXPECT_EQ(d.app.session.catalog.photo(photo)->versions.size(), versions) << "no version after a failed restore";
}

TEST(RightDock, DeleteAllStopsAtTheFirstFailure) {
  Dock d;
  // No spots: the first deletion fails, nothing else is tried.
  delete_all(d.app, nullptr, "spot.delete", 3);
  // The first index tried is 2, and the message of that failed command is what fills the toast.
  ASSERT_TRUE(d.app.state.toast);
}

}  // namespace
}  // namespace ui::panels::right

namespace ui::panels::right {
namespace {

TEST(RightKeywordSets, ColumnsLabelsAndEditDialog) {
  // (278 − 8) / 3 is exactly 90. For 60 the same sum gives 17 after cutting, which the lower limit
  // raises to 40.
  EXPECT_EQ(set_column_width(278), 90.0f);
  EXPECT_EQ(set_column_width(60), 40.0f) << "never narrower than 40";
  EXPECT_EQ(delete_set_label("Birds", i18n::Locale::En), "Delete “Birds”");
  EXPECT_EQ(delete_set_label("Birds", i18n::Locale::De), "„Birds“ löschen");
  const state::Dialog recent = edit_set_dialog("Recent Keywords", {"a", "b"});
  const auto* r = recent.get<state::dialogs::KeywordSet>();
  ASSERT_TRUE(r);
  // The two given keywords are padded with empty texts to the nine slots of the dialog.
  EXPECT_EQ(r->keywords, (std::vector<std::string>{"a", "b", "", "", "", "", "", "", ""}));
  EXPECT_EQ(r->name, "");
  // Without an edited set, saving makes a new one, and so the name starts empty as well. A named
  // set such as "Birds" is carried along below and is saved over.
  EXPECT_EQ(r->editedSet, std::nullopt);
  const state::Dialog saved = edit_set_dialog("Birds", {"owl"});
  EXPECT_EQ(saved.get<state::dialogs::KeywordSet>()->editedSet, "Birds");
}

TEST(RightDock, KeywordSetSlots) {
  Dock d;
  d.app.state.right = state::RightPanel::keywords;
  // Sent before the first frame, so that when the grid is drawn the keyword is both a recent one
  // and held by the active photo.
  ASSERT_TRUE(d.app.run_typed("photo.setMeta", json::Object{{"addKeywords", json::Array{json::Value("owl")}}}));
  d.h.run();
  EXPECT_TRUE(d.has("keywordSetCombo"));
  EXPECT_TRUE(d.has("kwSet:1"));
  EXPECT_TRUE(d.has("kwSetOn:1")) << "the active photo holds the recent keyword";
}

}  // namespace
}  // namespace ui::panels::right
