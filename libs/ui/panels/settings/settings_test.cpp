/*
 * Checks the Settings helpers, the library commands and the window itself. The pure helpers
 * (widths, texts, list edits) are compared with literal values, while the window tests wrap body()
 * in a Harness, click widgets by id, run a frame and then read the app's state or session. A click
 * takes effect in the frame after it, so each one is followed by run() before anything is checked.
 * The language is shared by the tests on a thread, so tests that change it put English back, and
 * those that compare English text set it first. Tests that need a library on disk build it in a
 * TempDir.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include "base/testing.hpp"
#include "catalog/catalog.hpp"
#include "ui/control/testing.hpp"
#include "ui/i18n/i18n.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/command_error.hpp"
#include "ui/app/pick_flow.hpp"
#include "ui/panels/settings/library.hpp"
#include "ui/panels/settings/settings.hpp"

namespace ui::panels::settings {
namespace {

namespace fs = std::filesystem;

// Unwraps the parse at once with no error path, so pass it only text that is known to be valid
// JSON.
json::Value j(std::string_view text) { return json::parse(text).value(); }

// Takes each clamp at both ends and once in between: 300 - 64 = 236 is raised to 240, 2000 - 64 =
// 1936 is cut to 560, and 500 - 64 = 436 passes unchanged.
TEST(SettingsLayout, WidthsCardsAndMiniatures) {
  EXPECT_EQ(content_width(300), 240);
  EXPECT_EQ(content_width(2000), 560);
  EXPECT_EQ(content_width(500), 436);
  struct Case {
    float available, card, body, height;
  };
  // At 560 two cards of 274 leave 12 points between them, and the body 274 - 18 = 256 is cut to
  // 240. At 240 the cards are stacked, so the card keeps the whole width and its body is 240 - 18
  // = 222. The first miniature reaches the height cap of 130; the second stays below it at 124.
  for (const Case c : {Case{560, 274, 240, 130}, Case{240, 240, 222, 124}}) {
    EXPECT_EQ(card_width(c.available), c.card) << c.available;
    EXPECT_EQ(card_body_width(c.card), c.body) << c.available;
    EXPECT_EQ(theme_preview_size(c.body).first, c.height) << c.available;
  }
  EXPECT_EQ(theme_preview_size(120), std::make_pair(67.0f, 76.0f));
  EXPECT_EQ(theme_preview_size(180), std::make_pair(101.0f, 119.0f));
}

TEST(SettingsWindow, TabsLanguageAndLocation) {
  i18n::set_language(i18n::Locale::En);
  OmbrevalisApp app;
  std::string tab = "general";
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1400, 900);
  // Declared after app and tab because its lambda holds both by reference; it is destroyed before
  // them.
  ui::testing::Harness h(o, [&](gui::Ui& ui) { body(app, ui, tab); });
  h.run();
  // The button ids are built from TABS, so a tab added there without a button fails here.
  for (std::string_view id : TABS) EXPECT_TRUE(h.has("button:settingsTab-" + std::string(id))) << id;
  EXPECT_TRUE(h.gui().node("In memory — nothing is saved"));
  EXPECT_TRUE(h.has("button:settingsNewLibrary"));
  EXPECT_TRUE(h.gui().node("not available here"));  // no folder dialog here
  // Deutsch: the rest of the same frame is German already, and the state
  // says "de".
  h.click("button:settingsLanguage-6");
  h.run();
  EXPECT_EQ(app.state.language, i18n::Locale::De);
  EXPECT_NE(app.state.pretty().value().find(R"("language": "de")"), std::string::npos);
  // tr() is called after the frame, so it looks the word up in the language that the click left on
  // this thread.
  EXPECT_TRUE(h.gui().node(std::string(i18n::tr("Library"))));
  i18n::set_language(i18n::Locale::En);
  h.click("button:settingsTab-interface");
  h.run();
  // The click reaches the caller's own string: body() takes tab by reference and replaces it.
  EXPECT_EQ(tab, "interface");
  EXPECT_TRUE(h.has("radio:theme-charcoal"));
  h.click("radio:theme-midnight");
  h.run();
  // The theme's radio button writes the choice into the app's settings, where it is read back
  // here.
  EXPECT_EQ(app.state.settings.darkTheme, state::DarkTheme::midnight);
  // Each frame sets the thread's language from the state: the tests after
  // this one run in English again.
  i18n::set_language(i18n::Locale::En);
}

TEST(SettingsWindow, EveryLanguageIsOnScreenAndClickableAtEveryWidth) {
  // From the narrowest settings window to a wide one, the ten buttons lie
  // inside the content column and on screen, and each chooses its language.
  for (const float screen : {304.0f, 420.0f, 900.0f, 1400.0f}) {
    i18n::set_language(i18n::Locale::En);
    OmbrevalisApp app;
    std::string tab = "general";
    gui::testing::HarnessOptions o;
    o.size = gui::vec2(screen, 700);
    ui::testing::Harness h(o, [&](gui::Ui& ui) { body(app, ui, tab); });
    h.run();
    // The narrowest case sits exactly on the lower clamp: 304 - 64 = 240. At 420 the column is
    // 356, and at 900 and 1400 it is the full 560.
    const float column = content_width(screen);
    for (std::size_t i = 0; i < 10; ++i) {
      const std::string id = "button:settingsLanguage-" + std::to_string(i);
      // Stops the test if the button is missing, since the rectangle read next would mean nothing.
      ASSERT_TRUE(h.has(id)) << id << " at " << screen;
      const gui::Rect r = h.rect(id);
      EXPECT_GE(r.min.x, 0) << id << " at " << screen;
      // The half point allows for rounding in the layout; the limit is measured from the screen's
      // left edge.
      EXPECT_LE(r.max.x, column + 0.5f) << id << " at " << screen;
      EXPECT_LE(r.max.y, 700) << id << " at " << screen;
    }
    // Index 0 comes last, after 7, so that its click has to change the language instead of finding
    // it already chosen.
    for (const std::size_t i : {5u, 9u, 7u, 0u}) {
      h.click("button:settingsLanguage-" + std::to_string(i));
      h.run();
      // Button i stands for the locale whose enum value is i, so the buttons' order and the enum's
      // order must stay the same.
      EXPECT_EQ(static_cast<std::size_t>(app.state.language), i) << screen;
    }
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(SettingsLayout, PrimariesLine) {
  EXPECT_EQ(primaries_line(j(R"({"primaries": {"red": [0.64, 0.33], "green": [0.3, 0.6], "blue": [0.15, 0.06]}})")),
            "R 0.640, 0.330   G 0.300, 0.600   B 0.150, 0.060");
  // Three kinds of damage in one description: red lacks its second number, green is absent and
  // blue is a string. Each missing number becomes 0.000 and the good one is still shown.
  EXPECT_EQ(primaries_line(j(R"({"primaries": {"red": [0.64], "blue": "x"}})")),
            "R 0.640, 0.000   G 0.000, 0.000   B 0.000, 0.000");
}

TEST(SettingsLayout, AFavouriteListedTwiceGoesWithOneClick) {
  std::vector<std::string> favs{"midnight", "paper", "midnight"};
  // The list may hold duplicates; removing just the first copy would leave the theme a favourite
  // after the click.
  toggle_favorite(favs, "midnight");
  EXPECT_EQ(favs, std::vector<std::string>{"paper"});
  // An id that isn't in the list goes to the end, so the existing order is kept.
  toggle_favorite(favs, "silver");
  EXPECT_EQ(favs, (std::vector<std::string>{"paper", "silver"}));
}

TEST(LibrarySwitching, NamesAndFreeNames) {
  base::testing::TempDir dir;
  fs::create_directory(dir.path() / "Kessimbra Veloro Library");
  fs::create_directory(dir.path() / "Kessimbra Veloro Library 2");
  // The plain name and the one ending in 2 are both taken, so the search moves on to 3.
  EXPECT_EQ(free_name(dir.path()), dir.path() / "Kessimbra Veloro Library 3");
  const std::string tail =
      " can't be a library name (a folder name without < > : \" / \\ | ? * and not ending in a dot or space)";
  EXPECT_EQ(name_problem("Trip."), "app.newLibrary: \"Trip.\"" + tail);
  EXPECT_EQ(name_problem("a/b"), "app.newLibrary: \"a/b\"" + tail);
  // The expected text holds a backslash and a t, not a real tab: control characters are refused
  // and shown escaped in the message.
  EXPECT_EQ(name_problem("tab\there"), "app.newLibrary: \"tab\\there\"" + tail);
  EXPECT_EQ(name_problem(".."), "app.newLibrary: \"..\"" + tail);
  // The ends are trimmed before the name is judged, so the trailing spaces don't count as a name
  // ending in a space.
  EXPECT_EQ(name_problem("  Trip  "), std::nullopt);
  std::vector<std::string> recent;
  // Nine libraries go in, newest first, and the list keeps eight: /l0 drops out. Remembering /l5
  // again then moves it to the front without a second entry, so nothing more is lost.
  for (int i = 0; i < 9; ++i) remember_library(recent, "/l" + std::to_string(i));
  remember_library(recent, "/l5");
  EXPECT_EQ(recent, (std::vector<std::string>{"/l5", "/l8", "/l7", "/l6", "/l4", "/l3", "/l2", "/l1"}));
}

TEST(LibrarySwitching, NewOpenAndBack) {
  base::testing::TempDir dir;
  OmbrevalisApp app;
  const std::string parent = dir.path().string();
  EXPECT_EQ(new_library(app, j(R"({"path": "rel", "name": "Trip"})")).error(),
            "app.newLibrary: path must be an absolute folder path");
  // The path is missing here as well, but the wrong type of name is what gets reported.
  EXPECT_EQ(new_library(app, j(R"({"name": 3})")).error(), "app.newLibrary: name must be a string");

  // A name with spaces around it: the trimmed folder.
  json::Value a = json::Value::object();
  a["path"] = json::Value(parent);
  a["name"] = json::Value("  Trip ");
  auto trip = new_library(app, a);
  ASSERT_TRUE(trip) << trip.error();
  const std::string trip_path = (dir.path() / "Trip").string();
  EXPECT_EQ((*trip)["path"].as_string(), trip_path);
  EXPECT_EQ((*trip)["name"].as_string(), "Trip");
  EXPECT_EQ(app.state.settings.libraryPath, trip_path);

  // An empty folder is used; a folder with something in it is refused.
  fs::create_directory(dir.path() / "Empty");
  fs::create_directory(dir.path() / "Full");
  std::ofstream(dir.path() / "Full" / "x.txt") << "x";
  a["name"] = json::Value("Full");
  EXPECT_EQ(new_library(app, a).error(),
            (dir.path() / "Full").string() + ": the folder isn't empty; choose an empty folder or a new name");
  a["name"] = json::Value("Trip");
  // The folder isn't empty either, yet the message is the more helpful one, that a library exists
  // and can be opened. That test therefore has to come before the test for an empty folder.
  EXPECT_EQ(new_library(app, a).error(),
            trip_path + ": there is a library here already; open it with File ▸ Open Library…");
  a["name"] = json::Value("Empty");
  ASSERT_TRUE(new_library(app, a));
  const std::string empty_path = (dir.path() / "Empty").string();
  // Newest first, and the two refused attempts in between have left no entry.
  EXPECT_EQ(app.state.settings.recentLibraries, (std::vector<std::string>{empty_path, trip_path}));

  // Back to Trip: first again, no duplicate.
  json::Value o = json::Value::object();
  o["path"] = json::Value(trip_path);
  ASSERT_TRUE(open_library(app, o));
  EXPECT_EQ(app.state.settings.recentLibraries, (std::vector<std::string>{trip_path, empty_path}));
  const json::Value list = recent_libraries(app, false);
  // Compares the exact text, so the keys must come out in this order. The path is pasted in as it
  // is, which works while it holds no character that JSON escapes.
  EXPECT_EQ(json::to_text(list[0]), R"({"exists":true,"name":"Trip","open":true,"path":")" + trip_path + R"("})");
  EXPECT_FALSE(list[1].find("open")->as_bool());

  // A file is no library: nothing changes.
  std::ofstream(dir.path() / "file.txt") << "x";
  o["path"] = json::Value((dir.path() / "file.txt").string());
  EXPECT_FALSE(open_library(app, o));
  // A failed open leaves the current library in use, as well as the recent list checked next.
  EXPECT_EQ(library_folder(app), trip_path);
  EXPECT_EQ(app.state.settings.recentLibraries, (std::vector<std::string>{trip_path, empty_path}));

  // A vanished recent library leaves the list.
  fs::remove_all(dir.path() / "Empty");
  o["path"] = json::Value(empty_path);
  EXPECT_EQ(open_library(app, o).error(),
            empty_path + ": the library is no longer there (moved, renamed or on a disconnected drive); removed from "
                         "Open Recent Library");
  EXPECT_EQ(app.state.settings.recentLibraries, std::vector<std::string>{trip_path});
  // Trip is still stored but is the open library; passing true leaves the open one out, where
  // false listed it with its open mark.
  EXPECT_TRUE(recent_libraries(app, true).as_array().empty());
}

TEST(LibrarySwitching, OneFolderDialogAtATimeAndItsAnswerOpensTheLibrary) {
  base::testing::TempDir dir;
  OmbrevalisApp app;
  int opened = 0;
  std::vector<Sender<Paths>> dialogs;
  // Stands in for the system's folder dialog. It counts the calls and hands back a receiver on
  // which no answer has arrived, as if the user still had the dialog on screen.
  app.services.pick = [&](const pick::PickRequest& r) -> std::expected<Receiver<Paths>, std::string> {
    EXPECT_EQ(r.title, "Open Library");
    ++opened;
    auto [tx, rx] = channel<Paths>();
    // The sender is stored so that the channel stays open after the lambda returns and the pick
    // remains pending.
    dialogs.push_back(std::move(tx));
    // Names from a structured binding are not moved implicitly on return, so the move has to be
    // written out.
    return std::move(rx);
  };
  // The command returns null at once and doesn't wait for the dialog. The second call finds the
  // first pick pending and succeeds too, without opening another dialog.
  EXPECT_TRUE(open_library(app, json::Value::object())->is_null());
  EXPECT_TRUE(open_library(app, json::Value::object())->is_null());
  EXPECT_EQ(opened, 1);
  ASSERT_EQ(app.pending_picks.size(), 1u);
  EXPECT_EQ(app.pending_picks[0].command, "app.openLibrary");
  // Without any folder dialog the command says so.
  OmbrevalisApp bare;
  EXPECT_EQ(open_library(bare, json::Value::object()).error(), "no folder dialog on this platform");
}

TEST(DisplayProfile, FileScreenAndNone) {
  OmbrevalisApp app;
  EXPECT_EQ(json::to_text(*display_profile(app, j(R"({"path": null})"))),
            R"x({"description":"sRGB (no display profile)","path":null})x");
  // A path of spaces is trimmed to nothing and means the same as null: no profile.
  EXPECT_EQ(json::to_text(*display_profile(app, j(R"({"path": "   "})"))),
            R"x({"description":"sRGB (no display profile)","path":null})x");
  EXPECT_EQ(display_profile(app, j(R"({"path": 3})")).error(),
            "invalid parameters for `app.displayProfile`: path must be a string or null");
  EXPECT_EQ(display_profile(app, j(R"({"path": "/no/such.icc"})")).error(), "/no/such.icc: No such file or directory");
  // The refused file has not been stored: the setting is still empty.
  EXPECT_EQ(app.state.settings.displayProfile, "");
  {
    // A refused profile is shown by its name and reason in every language,
    // never behind the command's name.
    base::testing::TempDir dir;
    const fs::path pipe = dir / "screen.icc", junk = dir / "junk.icc";
    // Opening a pipe for reading normally blocks until someone writes to it, so display_profile
    // has to refuse it without waiting, or this test would hang.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    base::testing::write_file(junk, std::string("not a profile"));
    for (i18n::Locale l : i18n::ALL_LOCALES) {
      i18n::set_language(l);
      for (const fs::path& p : {pipe, junk, fs::path("/no/such.icc")}) {
        auto refused = display_profile(app, json::Value(json::Object{{"path", json::Value(p.string())}}));
        ASSERT_FALSE(refused);
        const std::string shown = command_error::sentence(refused.error());
        SCOPED_TRACE(std::string(i18n::tag(l)) + ": " + shown);
        // The first letter is left out so that the search finds the command's name with either a
        // small or a capital d.
        EXPECT_EQ(shown.find("isplayProfile"), std::string::npos);
        EXPECT_NE(shown.find(p.string()), std::string::npos);
        // The check below looks for the phrase that introduces an untranslated English reason,
        // which matters only in the other languages.
        if (l == i18n::Locale::En) continue;
        // Takes the translated phrase up to its {} placeholder and requires that it is absent, so
        // the reason itself must have been translated.
        EXPECT_EQ(shown.find(std::string(i18n::tr(l, "The program reported (in English): {}")).substr(0, std::string(i18n::tr(l, "The program reported (in English): {}")).find("{}"))), std::string::npos);
      }
    }
    i18n::set_language(i18n::Locale::En);
  }

  const fs::path icc = base::testing::corpus_dir() / "icc" / "libvips-sRGB.icm";
  // Skips only what follows, which needs a real profile; the checks above have already run.
  if (!fs::exists(icc)) GTEST_SKIP() << "no corpus ICC profiles";
  json::Value args = json::Value::object();
  // The spaces around the path are trimmed before the file is opened, and the trimmed path is what
  // gets stored.
  args["path"] = json::Value(" " + icc.string() + " ");
  auto chosen = display_profile(app, args);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->find("path")->as_string(), icc.string());
  EXPECT_EQ(app.state.settings.displayProfile, icc.string());
  EXPECT_EQ(display_profile(app, j(R"({"path": "/no/such.icc"})")).error(), "/no/such.icc: No such file or directory");
  EXPECT_TRUE(app.renderer.display);  // the previous profile stays in use
  EXPECT_EQ(app.state.settings.displayProfile, icc.string());

  // The screen's own profile, read from the bytes the system reports.
  std::ifstream in(icc, std::ios::binary);
  // The extra parentheses around the first iterator keep the line from being read as a function
  // declaration.
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  app.services.display_profile = [bytes] { return std::optional<std::vector<std::uint8_t>>(bytes); };
  // Leaving path out is different from giving null: null means no profile, while an absent path
  // asks the system for the screen's own. The answer then has a null path and screenProfile set.
  auto screen = display_profile(app, j("{}"));
  ASSERT_TRUE(screen) << screen.error();
  EXPECT_TRUE(screen->find("path")->is_null());
  EXPECT_TRUE(screen->find("screenProfile")->as_bool());
}

// The kind is the caller's choice, so this also makes photos that are not raw. The file name
// follows from the id: id 3 gives "p3".
catalog::model::Photo raw_photo(std::uint64_t id, std::string camera, catalog::model::MediaKind kind) {
  catalog::model::Photo p;
  p.id = catalog::model::PhotoId{id};
  p.file_name = "p" + std::to_string(id);
  p.kind = kind;
  p.meta.camera = std::move(camera);
  return p;
}

TEST(SettingsImport, CameraListOneNamePerCameraWhateverItsCase) {
  using K = catalog::model::MediaKind;
  // The second and third photos differ only in case, and the spelling of the lower id is the one
  // kept. The fourth is not raw and the fifth has no camera name, so neither adds a row.
  catalog::CatalogData data;
  int n = 0;
  for (auto [camera, kind] : std::vector<std::pair<std::string, K>>{{"Nikon Z 6", K::Raw},
                                                                    {"Canon EOS R5", K::Raw},
                                                                    {"CANON EOS R5", K::Raw},
                                                                    {"Fuji X-T5", K::Image},
                                                                    {"", K::Raw}}) {
    auto p = raw_photo(++n, camera, kind);
    data.photos.emplace(p.id, std::make_shared<catalog::model::Photo>(std::move(p)));
  }
  catalog::Catalog cat(std::move(data));
  using engine::import::CameraDefault;
  // A lower-case entry joins its camera's row; an entry whose photos are
  // gone still shows; the JPEG-only camera and the unnamed one do not.
  EXPECT_EQ(cameras(cat, {CameraDefault{"canon eos r5", {}}, CameraDefault{"Leica Q3", "p1"}}),
            (std::vector<std::string>{"Canon EOS R5", "Leica Q3", "Nikon Z 6"}));
  // The photos' part is kept until the catalog changes.
  const auto builds = camera_list_builds();
  (void)cameras(cat, {});
  (void)cameras(cat, {CameraDefault{"Sony A7", {}}});
  // Neither call rebuilt the photos' part, although the second brought a new entry: the entries
  // are merged in afresh on each call.
  EXPECT_EQ(camera_list_builds(), builds);
  // The photos are the same; raising the revision alone is what marks the kept list as out of
  // date.
  cat.set_revision(cat.revision() + 1);
  EXPECT_EQ(cameras(cat, {}), (std::vector<std::string>{"Canon EOS R5", "Nikon Z 6"}));
  EXPECT_EQ(camera_list_builds(), builds + 1);
  // A different catalog gets its own empty list, not the one kept for the catalog above.
  EXPECT_TRUE(cameras(catalog::Catalog(), {}).empty());
}

TEST(SettingsImport, TheTabReadsAndChangesTheLibrarysDefaults) {
  i18n::set_language(i18n::Locale::En);
  OmbrevalisApp app;
  auto& d = app.session.import_defaults;
  // An id that names no preset in the session, so the combo has to show it as missing instead of
  // falling back silently.
  d.raw_preset = "gone";
  std::string tab = "import";
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1400, 1400);
  ui::testing::Harness h(o, [&](gui::Ui& ui) { body(app, ui, tab); });
  h.run();
  EXPECT_TRUE(h.has("combo:settingsRawPreset"));
  EXPECT_TRUE(h.gui().node("gone (missing)"));
  i18n::set_language(i18n::Locale::ZhHans);
  h.run();
  EXPECT_TRUE(h.gui().node("gone（缺失）"));
  i18n::set_language(i18n::Locale::En);
  h.run();
  EXPECT_FALSE(h.has("combo:settingsMetaPreset"));
  EXPECT_TRUE(h.gui().node("In-memory session: these settings last until Kessimbra Veloro quits."));

  // Camera-specific defaults: the list follows in the same frame.
  EXPECT_FALSE(h.has("combo:settingsCamera-0"));
  // Set while the per-camera check is still off, so the row can appear only through the click that
  // follows.
  d.cameras = {{"Leica Q3", std::nullopt}};
  h.click("check:settings.perCamera");
  h.run();
  EXPECT_TRUE(d.per_camera);
  EXPECT_TRUE(h.has("combo:settingsCamera-0"));
  EXPECT_TRUE(h.gui().node("Kessimbra Veloro Default"));

  // Creator: sent trimmed when the focus leaves.
  h.click("field:settings.creator");
  h.run();
  h.gui().text("  Ann Lee  ");
  h.run();
  EXPECT_EQ(d.creator, "");  // nothing sent while typing
  // This naming button is selected already, so the click serves just to take the focus away from
  // Creator.
  h.click("button:settingsXmpNaming-0");
  h.run();
  EXPECT_EQ(d.creator, "Ann Lee");
  // Sidecar names: the selected button sends nothing, the other one sends.
  h.click("button:settingsXmpNaming-1");
  h.run();
  EXPECT_EQ(app.session.xmp_prefs().naming, engine::sidecar::SidecarNaming::Full);
}

TEST(SettingsImport, CreatorOnlyWhenChangedAlbumAlwaysAndNotIntoTheNextLibrary) {
  base::testing::TempDir dir;
  OmbrevalisApp app;
  ASSERT_TRUE(new_library(app, j(R"({"path": ")" + dir.path().string() + R"(", "name": "A"})")));
  // Searches the whole temporary folder, so the test doesn't depend on where a library keeps its
  // preferences; an empty path means not found.
  const auto prefs = [&] {
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.path().filename() == "prefs.json") return e.path();
    return fs::path();
  };
  ASSERT_TRUE(app.run("library.preferences", j(R"({"import": {"creator": "Ann"}})")));
  ASSERT_FALSE(prefs().empty());
  const fs::path file = prefs();
  // With the file deleted, its return shows that preferences were sent and saved again, which the
  // unchanged values alone couldn't show.
  fs::remove(file);
  std::string tab = "import";
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1400, 1400);
  ui::testing::Harness h(o, [&](gui::Ui& ui) { body(app, ui, tab); });
  h.run();
  // In and out of Creator without a change: nothing is sent.
  h.click("field:settings.creator");
  h.run();
  h.click("button:settingsXmpNaming-0");
  h.run();
  EXPECT_FALSE(fs::exists(file));

  // The album field sends its text whenever it is left, changed or not.
  app.session.import_defaults.auto_folder = dir.path().string();
  app.session.import_defaults.auto_album = "Inbox";
  h.run();
  ASSERT_TRUE(h.has("field:settings.autoAlbum"));
  h.click("field:settings.autoAlbum");
  h.run();
  h.click("button:settingsXmpNaming-0");
  h.run();
  EXPECT_TRUE(fs::exists(file));
  // Typed but not left, then another library: its field starts from its own
  // stored album, not from the text typed for the last one.
  h.click("field:settings.autoAlbum");
  h.run();
  h.gui().text("Typed");
  h.run();
  // The library changes while the album field still has the focus and holds unsent text. The later
  // click on the naming button makes the field lose focus, the moment when old text could be sent
  // to the new library.
  ASSERT_TRUE(new_library(app, j(R"({"path": ")" + dir.path().string() + R"(", "name": "B"})")));
  app.session.import_defaults.auto_folder = dir.path().string();
  app.session.import_defaults.auto_album = "Other";
  h.run();
  h.click("button:settingsXmpNaming-0");
  h.run();
  EXPECT_EQ(app.session.import_defaults.auto_album, "Other");
}

TEST(SettingsPerformance, ShownValuesAndMessages) {
  i18n::set_language(i18n::Locale::En);
  for (auto [stored, shown] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 2048}, {3000, 2048}, {512, 512}, {8192, 8192}})
    EXPECT_EQ(cache_shown(stored), shown) << stored;
  EXPECT_EQ(smart_count_text(1, 943718), "1 smart preview · 0.9 MB");
  // Settles the unit: 10905190 / 1048576 is 10.4, while dividing by a million would give 10.9. The
  // case above gives 0.9 either way.
  EXPECT_EQ(smart_count_text(12, 10905190), "12 smart previews · 10.4 MB");
  // The failures are counted from the length of the array. Without one the brackets are dropped,
  // and with nothing handled the message names no number.
  EXPECT_EQ(smart_change_message(j(R"({"handled": 12, "failed": ["a", "b"]})"), "move"),
            "Smart previews folder changed; moved 12 (2 failed)");
  EXPECT_EQ(smart_change_message(j(R"({"handled": 3})"), "discard"), "Smart previews folder changed; deleted 3");
  EXPECT_EQ(smart_change_message(j(R"({"handled": 0})"), "move"), "Smart previews folder changed");
  // With "leave" no files were moved or deleted, so the count is not mentioned even when the
  // answer has one.
  EXPECT_EQ(smart_change_message(j(R"({"handled": 4})"), "leave"), "Smart previews folder changed");
  // A choice off the list moves, and so does any choice with nothing to move.
  struct Mode {
    std::uint32_t choice;
    std::uint64_t count;
    std::string_view mode;
  };
  for (const Mode m : {Mode{0, 5, "move"}, Mode{1, 5, "leave"}, Mode{2, 5, "discard"}, Mode{7, 5, "move"},
                       Mode{2, 0, "move"}, Mode{1, 0, "move"}})
    EXPECT_EQ(existing_mode(m.choice, m.count), m.mode) << m.choice << " " << m.count;
  EXPECT_EQ(memory_auto_label(8192), "Automatic (8192 MB)");
  // Available but with no adapter reported yet counts as still starting, not as a failure.
  EXPECT_EQ(gpu_status(true, std::nullopt, std::nullopt), "GPU: starting…");
  EXPECT_EQ(gpu_status(false, std::nullopt, "switched off"), "Rendering on the CPU: switched off");
  EXPECT_EQ(gpu_status(false, std::nullopt, std::nullopt), "No usable GPU found: rendering on the CPU");
  i18n::set_language(i18n::Locale::Fr);
  EXPECT_EQ(memory_auto_label(512), "Automatique (512 Mo)");
  EXPECT_EQ(smart_count_text(2, 0), "2 aperçus dynamiques · 0,0 Mo");
  // The failures counted in the language's forms.
  const struct {
    i18n::Locale locale;
    std::string_view answer, shown;
  } failures[] = {
      {i18n::Locale::Fr, R"({"failed": ["a"]})", "Dossier des aperçus dynamiques changé (1 échec)"},
      {i18n::Locale::Ru, R"({"failed": ["a"]})", "Папка смарт-превью изменена (1 ошибка)"},
      {i18n::Locale::Ru, R"({"failed": ["a", "b"]})", "Папка смарт-превью изменена (2 ошибки)"},
      {i18n::Locale::Es, R"({"failed": ["a", "b"]})", "Carpeta de vistas previas inteligentes cambiada (2 con errores)"},
  };
  for (const auto& c : failures) {
    i18n::set_language(c.locale);
    // These answers have no "handled" and the mode is "leave", so only the failure count is added.
    // The two Russian cases need different plural forms for 1 and 2.
    EXPECT_EQ(smart_change_message(j(c.answer), "leave"), c.shown) << i18n::tag(c.locale) << " " << c.answer;
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(SettingsPerformance, SizeLimitSendsOnlyARealChange) {
  i18n::set_language(i18n::Locale::En);
  OmbrevalisApp app;
  std::string tab = "performance";
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1400, 1400);
  ui::testing::Harness h(o, [&](gui::Ui& ui) { body(app, ui, tab); });
  // Both values are off the list and shown as 2048, so the 2 GB button already looks chosen.
  // Clicking it must not replace the stored value with the shown one.
  for (std::uint32_t stored : {0u, 3000u}) {
    app.session.cache_mb = stored;
    h.run();
    h.click("button:settingsCache-2");  // "2 GB", shown already
    h.run();
    EXPECT_EQ(app.session.cache_mb, stored);
  }
  h.click("button:settingsCache-0");
  h.run();
  EXPECT_EQ(app.session.cache_mb, 512u);
  EXPECT_TRUE(h.has("check:settings.gpu"));
  EXPECT_TRUE(h.has("button:settingsClearCache"));
  h.click("button:settingsForgetLocal-3");
  h.run();
  EXPECT_EQ(app.session.forget_local_days, 90u);
  h.click("button:settingsPreview-1");
  h.run();
  // The preview limit goes to the app's settings, unlike the cache size and the days above, which
  // belong to the session.
  EXPECT_EQ(app.state.settings.previewLimit, 1600u);
}

TEST(SettingsPerformance, SmartPreviewsOfALibraryOnDisk) {
  i18n::set_language(i18n::Locale::En);
  base::testing::TempDir dir;
  OmbrevalisApp app;
  std::string tab = "performance";
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1400, 1400);
  ui::testing::Harness h(o, [&](gui::Ui& ui) { body(app, ui, tab); });
  h.run();
  // In memory there is no smart-preview folder: no section.
  EXPECT_FALSE(h.gui().node("Smart previews"));
  ASSERT_TRUE(new_library(app, j(R"({"path": ")" + dir.path().string() + R"(", "name": "A"})")));
  // Clearing the interface's memory drops what it kept from the frame without a library; otherwise
  // the section could stay hidden.
  h.ctx().set_memory(gui::Memory());  // the location is asked again
  h.run();
  EXPECT_TRUE(h.gui().node("Smart previews"));
  // Zero takes the plural form in English and still shows a size.
  EXPECT_TRUE(h.gui().node("0 smart previews · 0.0 MB"));
  EXPECT_FALSE(h.has("button:settingsSmartExisting-0"));  // nothing to move
  EXPECT_TRUE(h.has("button:settingsSmartReset"));
}

}  // namespace
}  // namespace ui::panels::settings
