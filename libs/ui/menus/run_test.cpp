/*
 * Runs UI commands by id against an app object held in memory, and compares both the answer and
 * the state left behind. Most checks go through one helper that turns an outcome into short text,
 * so a table of id, arguments and expected text can cover many cases. Others call the window's or
 * the engine's entry point directly, or put fake services in place of the platform's dialogs and
 * editors. Cases in a table often share one app, so their order matters where one leaves state for
 * the next. The interface language and the working folder belong to the whole process, so tests
 * that change them put them back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include "base/testing.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/tasks.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/menus.hpp"
#include "ui/menus/shortcuts.hpp"

namespace ui::menus_run_test {
namespace {

// Meant for literals known to be well formed: the value is taken without looking at a parse error
// first.
json::Value j(std::string_view text) { return json::parse(text).value(); }

// The selection is made with the engine's own command, so the app reaches the state a real
// selection would give. Pass false when a test must start with no selection made here, or makes
// its own.
OmbrevalisApp demo(bool select = true) {
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  if (select) {
    // Reads the first entry with no check for an empty catalog, so the demo scene must hold at
    // least one photo. An id of 1 would send {"ids":[1]}.
    auto first = app.session.catalog.photos().begin()->first;
    EXPECT_TRUE(app.session.execute("library.select", j(R"({"ids":[)" + std::to_string(first.value) + "]}")));
  }
  return app;
}

// run: the command's outcome as text: "ui:" + compact result, "err:" +
// message, or "engine" when it is not a UI command.
std::string run(OmbrevalisApp& app, std::string_view id, std::string_view args = "{}") {
  // The result has two layers: the outer one is empty when the id is not a UI command, the inner
  // one holds either a value or an error. The outer layer has to be tested first, because *r may
  // be read only when it is filled.
  auto r = menus::run_ui_command(app, id, j(args));
  if (!r) return "engine";
  if (!*r) return "err:" + r->error();
  return "ui:" + json::to_text(**r);
}

// No toast reads as an empty string, so a comparison fails with a message instead of reading an
// empty optional.
std::string toast(const OmbrevalisApp& app) { return app.state.toast ? app.state.toast->text : ""; }

// One app serves the whole table, so a row sees what earlier rows left. The language rows end on
// English, and the sidebar move that really changes the order comes after the rows that expect the
// default order.
TEST(UiDispatch, IdsAndPrefixes) {
  OmbrevalisApp app = demo();
  struct Case {
    std::string_view id, args, outcome;
  };
  // An id alone does not settle who answers: library.browse without a path is left to the engine,
  // with a path the window handles it. Numbers out of range are clamped where the outcome shows
  // it: color [300,-5,127.5] becomes 255, 0 and 128, so "#ff0080", and opacity 250 becomes 100.
  // Moving the first section up, or the last one to the end, succeeds with "moved":false.
  const Case cases[] = {
      {"library.select", "{}", "engine"},
      {"View.Detail", "{}", "engine"},
      {"modelSetup.cancel", "{}", "engine"},
      {"library.browse", "{}", "engine"},
      {"library.browse", R"({"path":"/nonexistent-ombrevalis-folder"})", "err:/nonexistent-ombrevalis-folder: not a folder"},
      // The window lists no whole drive and no system folder.
      {"library.browse", R"({"path":"/","subfolders":true})", "err:/ is not browsed: it is a whole drive"},
      {"library.browse", R"({"path":"/sys"})", "err:/sys is not browsed: it is a system folder"},
      {"tool.foo", "{}", "err:unknown tool `foo`"},
      {"tool.", "{}", "err:unknown tool ``"},
      {"section.", "{}", "ui:null"},
      {"tool.keywordPainter", R"({"keyword":"  "})", R"(ui:{"keyword":null})"},
      {"app.language.french", "{}", R"(ui:"fr")"},
      {"app.language.spanish", "{}", R"(ui:"es")"},
      {"app.language.english", "{}", R"(ui:"en")"},
      {"view.person", "{}", "err:view.person: missing `name`"},
      {"view.person", R"({"name":" Ana "})", R"(ui:{"person":"Ana"})"},
      {"compare.set", "{}", "err:compare.set needs `id`"},
      {"view.lightsOut", R"({"mode":"dim"})", R"(ui:{"lightsOut":"dim"})"},
      {"view.lightsOut", R"({"mode":"grey"})", "err:unknown lights-out mode: grey (on|dim|off)"},
      {"view.gridInfo", R"({"info":"iso"})", "err:view.gridInfo: unknown `iso` (filename|exposure|date)"},
      {"view.theme", "{}", "err:view.theme: `theme` is required (charcoal|midnight|silver|paper)"},
      {"view.theme", R"({"theme":"neon"})", "err:view.theme: unknown theme `neon` (charcoal|midnight|silver|paper)"},
      {"view.theme", R"({"theme":"paper"})", R"(ui:{"darkTheme":"charcoal","lightTheme":"paper","mode":"light"})"},
      {"view.appearance", R"({"mode":"Dark"})", R"(err:view.appearance: unknown mode "Dark" (auto|light|dark))"},
      {"view.appearance", R"({"mode":3})", "err:view.appearance: unknown mode 3 (auto|light|dark)"},
      {"app.settings", R"({"tab":"nope"})",
       "err:unknown settings tab `nope` (general|import|performance|display|interface|faces|denoise)"},
      {"view.infoOverlay", R"({"mode":"full"})", "err:unknown info overlay `full` (off|basic|exposure)"},
      {"view.maskOverlayMode", R"({"mode":"red"})",
       "err:view.maskOverlayMode: unknown mode `red` (color|colorOnBw|imageOnBlack|imageOnWhite|whiteOnBlack)"},
      {"view.maskOverlayColor", R"({"color":"#abc"})", R"(err:view.maskOverlayColor: `color` is "#rrggbb" or [r, g, b])"},
      {"view.maskOverlayColor", R"({"color":[300,-5,127.5]})", R"(ui:{"color":"#ff0080","opacity":50.0})"},
      {"view.maskOverlayColor", R"({"color":"ABCDEF","opacity":250})", R"(ui:{"color":"#abcdef","opacity":100.0})"},
      {"view.maskPins", R"({"show":"true"})", R"(ui:{"maskPins":false})"},
      {"view.sidebarSection", R"({"section":"people"})",
       "err:view.sidebarSection: unknown section `people` (albums|local|byDate|folders|keywords)"},
      {"view.sidebarSection", R"({"section":"albums","show":"yes"})",
       R"(err:view.sidebarSection: `show` must be true or false, not "yes")"},
      {"view.sidebarMoveSection", R"({"section":"albums","direction":"up","before":null})",
       "err:view.sidebarMoveSection: give either `direction` (up|down) or `before` (a section, or null for last)"},
      {"view.sidebarMoveSection", R"({"section":"albums","direction":1})",
       R"(err:view.sidebarMoveSection: `direction` must be "up" or "down", not 1)"},
      {"view.sidebarMoveSection", R"({"section":"keywords","before":null})",
       R"(ui:{"moved":false,"order":["albums","local","byDate","folders","keywords"],"section":"keywords"})"},
      {"view.sidebarMoveSection", R"({"section":"albums","direction":"up"})",
       R"(ui:{"moved":false,"order":["albums","local","byDate","folders","keywords"],"section":"albums"})"},
      {"view.sidebarMoveSection", R"({"section":"local","before":"albums"})",
       R"(ui:{"moved":true,"order":["local","albums","byDate","folders","keywords"],"section":"local"})"},
      {"local.hide", R"({"path":3})", "err:local.hide needs a path"},
      {"local.addRoot", "{}", "err:local.addRoot needs a path"},
      {"app.exportPrevious", "{}", "err:nothing exported yet — use Export…"},
      {"library.selectOnlyActive", "{}", R"(ui:{"selected":1})"},
      {"photo.setReference", R"({"id":7})", R"(ui:{"reference":7})"},
      {"app.help", "{}", "err:can't open links here"},
      {"app.showInFinder", "{}", "err:this photo has no file (demo scene)"},
      {"app.openLogFolder", "{}", "err:this session keeps no log file"},
      {"file.backupLibrary", "{}",
       "err:not available here: on the desktop the library is a folder; back it up with your other files"},
      {"dialog.mergeHdr", "{}", "err:select at least 2 photos to merge"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the id and arguments printed with it
  // tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(run(app, c.id, c.args), c.outcome) << c.id << " " << c.args;
}

// A relative path names nothing the program can know: every command given
// a folder or file to read refuses it alike on every road (the window's,
// which the channel's ui.menu.invoke takes and which lists a folder or
// reads a Lightroom catalog itself, and the engine's), even when the
// working folder holds a folder or catalog of that name; nothing starts.
TEST(UiDispatch, RelativePathsAreRefusedByEveryCommandOnEveryRoad) {
  base::testing::TempDir t;
  std::filesystem::create_directories(t / "reldir" / "sub");
  // The names exist on disk, so a refusal can't be put down to a missing file or folder.
  base::testing::write_file(t / "reldir" / "a.jpg", std::string("not read"));
  base::testing::write_file(t / "rel.lrcat", std::string("not read"));
  // The destructor puts the working folder back even when an ASSERT leaves the test early. It is
  // declared after the temporary folder and so destroyed before it, which means the process has
  // left that folder by the time it goes.
  struct Cwd {
    std::filesystem::path was = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(was); }
  } restore;
  // Must come after `restore` is built, since that is when the old working folder is noted.
  std::filesystem::current_path(t.path());
  const std::string reason = "it is a relative path, and the working folder is unknown";
  // `args` builds the request around a path, and `refusal` gives the opening of the sentence this
  // command answers with; the shared reason is added to it later.
  struct Command {
    std::string_view id;
    std::function<json::Value(const std::string&)> args;
    std::function<std::string(const std::string&)> refusal;
  };
  // With the key "path" and the path "reldir" this builds {"path":"reldir"}. The key is kept as a
  // view, which is fine for the string literals given here because they outlive the lambda.
  auto path_arg = [](std::string_view key) {
    return [key](const std::string& p) { return json::Value(json::Object{{std::string(key), json::Value(p)}}); };
  };
  // Wraps the path in a command's own wording: "`" and "` is not watched: " around "reldir" give
  // "`reldir` is not watched: ".
  auto sentence = [](std::string_view open, std::string_view close) {
    return [=](const std::string& p) { return std::string(open) + p + std::string(close); };
  };
  const Command commands[] = {
      {"library.browse", path_arg("path"), sentence("", " is not browsed: ")},
      {"library.import",
       [](const std::string& p) { return json::Value(json::Object{{"paths", json::Value(json::Array{json::Value(p)})}}); },
       sentence("", " was not imported: ")},
      {"library.autoImport", path_arg("folder"), sentence("`", "` is not watched: ")},
      {"library.importLightroom", path_arg("path"), sentence("", " was not imported: ")},
      {"library.inspectLightroom", path_arg("path"), sentence("", " was not imported: ")},
  };
  // Different spellings of things that exist: a trailing slash, a leading dot, the working folder
  // itself, a step down and up again, and the working folder reached by leaving it and coming back
  // through its name.
  const std::vector<std::string> paths = {"reldir",        "reldir/", "./reldir", ".", "reldir/sub/..",
                                          "../" + t.path().filename().string(), "rel.lrcat", "./rel.lrcat"};
  for (const Command& c : commands) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(std::string(c.id) + " " + path);
      // The refusal quotes the path as it was given, not a cleaned form: "./reldir is not browsed:
      // it is a relative path, and the working folder is unknown".
      const std::string why = c.refusal(path) + reason;
      // A new app for each pair of command and path, so that a listing or an import left by an
      // earlier pair can't be taken for this one's.
      OmbrevalisApp window = demo(false);
      const std::size_t photos = window.session.catalog.photos().size();
      auto w = window.run(c.id, c.args(path));
      ASSERT_FALSE(w);
      // Looks for the sentence inside the error, so a road may put words of its own around it.
      EXPECT_NE(w.error().find(why), std::string::npos) << w.error();
      // A refusal has to come before any work: no folder listing, no import scan, no Lightroom
      // import, and the same number of photos as before the call.
      EXPECT_FALSE(window.session.browse);
      EXPECT_FALSE(window.import_scan);
      EXPECT_FALSE(window.lightroom);
      EXPECT_EQ(window.session.catalog.photos().size(), photos);
      // The second road calls the session directly and skips the window's handling, so the engine
      // has to refuse by itself. Its error is an object with a message, where the window's is
      // plain text.
      OmbrevalisApp engine = demo(false);
      auto e = engine.session.execute(c.id, c.args(path));
      ASSERT_FALSE(e);
      EXPECT_NE(e.error().message().find(why), std::string::npos) << e.error().message();
    }
  }
}

// A folder reached through another user's link in a folder others can
// write (at its own name or a folder above it) is neither listed nor kept
// as a Local place, on the window's road, the engine's and the Local
// panel's, with the one refusal Open Library gives; the owner's own link
// is followed.
TEST(UiDispatch, AFolderReachedThroughAnotherUsersLinkIsNotBrowsedNorAdded) {
  namespace fs = std::filesystem;
  base::testing::TempDir t;
  const fs::path team = t / "team", home = t / "home";
  fs::create_directories(home / "Photos" / "Trip");
  // The modes are set with chmod after the folders are made, because the mode given at creation is
  // cut down by the process's umask. The team folder must be writable by others for the rule under
  // test to apply.
  fs::create_directories(team);
  ::chmod(team.c_str(), 0777);
  ::chmod(home.c_str(), 0700);
  base::testing::write_file(home / "Photos" / "Trip" / "a.jpg", std::string("private"));
  // In the first case the folder asked for is itself the link. In the second the link stands
  // higher up: above/Photos/Trip passes through `above` to reach home/Photos/Trip, so checking the
  // last name alone would not notice it.
  const struct {
    const char* link;
    fs::path to;
    const char* named;  // below team/
  } cases[] = {{"shared", home / "Photos", "shared"}, {"above", home, "above/Photos/Trip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const fs::path link = team / c.link;
    fs::create_directory_symlink(c.to, link);
    // lchown changes the owner of the link, where chown would follow it and change the target.
    // Giving a file to another user takes privileges; without them the skip ends the whole test,
    // including the check of the owner's own link below.
    if (::lchown(link.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "links of another user need root";
    const std::string named = (team / c.named).string();
    // The refusal names the link and where it leads, not the path asked for: in the second case it
    // says team/above, though team/above/Photos/Trip was requested.
    const std::string refusal = link.string() + " is another user's link (to " + c.to.string() +
                                ") in a folder others can write; Kessimbra Veloro reads nothing through it";
    const json::Value browse(json::Object{{"path", json::Value(named)}});
    OmbrevalisApp window = demo(false);
    auto w = window.run("library.browse", browse);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), refusal);
    EXPECT_FALSE(window.session.browse);
    EXPECT_FALSE(window.import_scan);
    // The same app is used for the engine's road, and `browse` is checked again afterwards, since
    // this call could have set it even though the window's did not.
    auto e = window.session.execute("library.browse", browse);
    ASSERT_FALSE(e);
    EXPECT_NE(e.error().message().find(refusal), std::string::npos) << e.error().message();
    EXPECT_FALSE(window.session.browse);
    // Counted beforehand because the app may start with roots of its own; what matters is that the
    // refused call adds none.
    const std::size_t roots = window.state.localRoots.size();
    EXPECT_EQ(run(window, "local.addRoot", json::to_text(browse)), "err:" + refusal);
    EXPECT_EQ(window.state.localRoots.size(), roots);
  }
  // Same target folder and same shared parent as the first case, but this link keeps the owner
  // that created it. Only the ownership differs, so success here shows the refusal is not aimed at
  // links as such.
  fs::create_directory_symlink(home / "Photos", team / "mine");
  OmbrevalisApp window = demo(false);
  EXPECT_TRUE(window.run("local.addRoot", json::Value(json::Object{{"path", json::Value((team / "mine").string())}})));
  EXPECT_TRUE(window.run("library.browse", json::Value(json::Object{{"path", json::Value((team / "mine").string())}})));
}

TEST(UiDispatch, PanelToggleToastsInTenLanguages) {
  // A page is shown, not switched on.
  const std::pair<i18n::Locale, std::string_view> langs[] = {
      {i18n::Locale::En, " On"},   {i18n::Locale::ZhHans, "已显示"}, {i18n::Locale::ZhHant, "已顯示"},
      {i18n::Locale::Ja, "を表示"}, {i18n::Locale::PtBr, ": exibido"}, {i18n::Locale::Es, ": visible"},
      {i18n::Locale::De, " eingeblendet"},  {i18n::Locale::Ru, ": показано"},     {i18n::Locale::Fr, " : affiché"},
      {i18n::Locale::Uk, ": показано"}};
  for (const auto& [lang, piece] : langs) {
    OmbrevalisApp app = demo();
    i18n::set_language(lang);
    // Starts from a closed panel in the grid, so the first run has to open the panel and also move
    // to the detail view, where the change of view can be seen.
    app.state.right = state::RightPanel::none;
    app.state.view = state::ViewMode::photoGrid;
    EXPECT_EQ(run(app, "panel.masking"), "ui:null");
    EXPECT_EQ(app.state.right, state::RightPanel::masking);
    EXPECT_EQ(app.state.view, state::ViewMode::detail);
    // Looked up after the language is set, so the title is in the same language as the toast it is
    // searched for in.
    const std::string title(i18n::tr("Masking"));
    EXPECT_NE(toast(app).find(piece), std::string::npos) << toast(app);
    EXPECT_NE(toast(app).find(title), std::string::npos) << toast(app);
    // The same command again closes the panel: it toggles, it does not just open.
    EXPECT_EQ(run(app, "panel.masking"), "ui:null");
    EXPECT_EQ(app.state.right, state::RightPanel::none);
  }
  // The language outlives the test and others compare English text, so it has to go back. The loop
  // above uses EXPECT alone, so a mismatch there does not keep this line from running.
  i18n::set_language(i18n::Locale::En);
  EXPECT_EQ(i18n::language(), i18n::Locale::En);

  OmbrevalisApp app = demo();
  app.state.tool = "brush";
  run(app, "panel.remove");
  EXPECT_EQ(app.state.tool, "remove") << "the toggle disarms the brush, then the remove tool is armed";
  // Not every tool is dropped when a panel opens: wbPicker stays in hand through panel.edit,
  // unlike the brush above.
  app.state.tool = "wbPicker";
  run(app, "panel.edit");
  EXPECT_EQ(app.state.tool, "wbPicker");
  // Closing clears both the right panel and the presets flag.
  run(app, "panel.close");
  EXPECT_EQ(app.state.right, state::RightPanel::none);
  EXPECT_FALSE(app.state.presets);
  EXPECT_EQ(run(app, "section.light"), "ui:null");
  EXPECT_EQ(app.state.right, state::RightPanel::edit);
  // Whether the section is open at this point is measured, not assumed, so the check holds for
  // either default: the next run only has to flip it. Comparing the count with 1 means a name
  // listed twice does not pass for open.
  const bool light_open = std::ranges::count(app.state.openSections, std::string("light")) == 1;
  run(app, "section.light");
  EXPECT_NE(std::ranges::count(app.state.openSections, std::string("light")) == 1, light_open);
}

TEST(UiDispatch, ZoomAndNavigation) {
  OmbrevalisApp app = demo();
  // Compares the zoom in its JSON form, where a percentage is an object and Fit is the plain
  // string "fit".
  auto zoom = [&] { return json::to_text(json::to_value(app.state.zoom)); };
  std::vector<std::string> seen;
  // Six steps for five levels: the sixth stays at 800, the top of the ladder.
  for (int i = 0; i < 6; ++i) {
    run(app, "view.zoomIn");
    seen.push_back(zoom());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"percent":50.0})", R"({"percent":100.0})", R"({"percent":200.0})",
                                            R"({"percent":400.0})", R"({"percent":800.0})", R"({"percent":800.0})"}));
  seen.clear();
  // Going down from 800 gives 400, 200, 100, 50, 25 and then Fit. The fifth entry, seen[4], is
  // therefore 25 and the last is "fit".
  for (int i = 0; i < 6; ++i) {
    run(app, "view.zoomOut");
    seen.push_back(zoom());
  }
  EXPECT_EQ(seen.back(), R"("fit")");
  EXPECT_EQ(seen[4], R"({"percent":25.0})");

  struct Case {
    std::string_view args, outcome;
  };
  // The rows build on each other. 2.004 is near enough to count as 2, while 2.5 is refused. The
  // ratio 8 is accepted and kept, so the last row, which gives none, reports 8 again.
  const Case click[] = {
      {R"({"ratio":2.004})", R"(ui:{"ratio":2})"},
      {R"({"ratio":2.5})", "err:view.clickZoom: ratio 2.5 (1, 2, 3, 4 or 8)"},
      {R"({"ratio":1e300})", "err:view.clickZoom: ratio 1e+300 (1, 2, 3, 4 or 8)"},
      {R"({"ratio":-3})", "err:view.clickZoom: ratio -3 (1, 2, 3, 4 or 8)"},
      {R"({"ratio":8})", R"(ui:{"ratio":8})"},
      {"{}", R"(ui:{"ratio":8})"},
  };
  for (const Case& c : click) EXPECT_EQ(run(app, "view.clickZoom", c.args), c.outcome) << c.args;
  // The toggle uses the click ratio left by the table above: from Fit, a ratio of 8 goes to 800
  // percent. It also asks for an animated change, which the navigation below has to clear.
  app.state.zoom = state::Zoom::fit();
  run(app, "view.zoomToggle");
  EXPECT_EQ(zoom(), R"({"percent":800.0})");
  EXPECT_TRUE(app.state.zoomAnimate);

  // Probes just past the limits: percent 0 and 801, pan 1.01. The last row is valid, with a pan on
  // the very edge, and leaves the zoom at 30 percent for the checks that follow.
  const Case nav[] = {
      {R"({"zoom":{"percent":0}})", "err:view.navigate: zoom percent must be greater than 0 and at most 800"},
      {R"({"zoom":{"percent":801}})", "err:view.navigate: zoom percent must be greater than 0 and at most 800"},
      {R"({"pan":[1.01,0]})", "err:view.navigate: pan must be [x, y] with finite coordinates from 0 to 1"},
      {R"({"pan":0.5})", "err:view.navigate: pan must be [x, y] with finite coordinates from 0 to 1"},
      {R"({"zoom":{"percent":30},"pan":[1,0]})", R"(ui:{"pan":[1.0,0.0],"zoom":{"percent":30.0}})"},
  };
  for (const Case& c : nav) EXPECT_EQ(run(app, "view.navigate", c.args), c.outcome) << c.args;
  EXPECT_FALSE(app.state.zoomAnimate);
  EXPECT_TRUE(run(app, "view.navigate", R"({"zoom":"sideways"})").starts_with("err:view.navigate: "));
  // The refused "sideways" left the zoom at 30, which is not a step of the ladder; zooming in goes
  // to the next step above it, 50.
  run(app, "view.zoomIn");
  EXPECT_EQ(zoom(), R"({"percent":50.0})");
}

// Zoom In and Zoom Out step from the scale the photo is shown at: a Fit
// above 50 % zooms in to 100 % (not back to 50 %) and out to 50 %.
TEST(UiDispatch, ZoomStepsFromTheScaleThePhotoIsShownAt) {
  // `fit` and `fill` are what Fit and Fill amount to in percent for the photo on screen, so a zoom
  // with no number of its own can be placed on the ladder.
  struct Case {
    state::Zoom start;
    float fit, fill;        // the percent the loupe measured (0: another photo's)
    std::string_view id, want;
  };
  // The steps are 25, 50, 100, 200, 400 and 800. Fill at 135 goes in to 200 and out to 100, the
  // nearest steps on either side. From 25 percent, zooming out reaches Fit only if Fit is smaller:
  // at 10 it does, at 90 the zoom stays where it is.
  const Case cases[] = {
      {state::Zoom::fit(), 90, 135, "view.zoomIn", R"({"percent":100.0})"},  // 1200 px wide in 1080 pt
      {state::Zoom::fit(), 90, 135, "view.zoomOut", R"({"percent":50.0})"},
      {state::Zoom::fit(), 30, 45, "view.zoomIn", R"({"percent":50.0})"},
      {state::Zoom::fit(), 30, 45, "view.zoomOut", R"({"percent":25.0})"},
      {state::Zoom::fit(), 20, 30, "view.zoomOut", R"("fit")"},          // nothing smaller
      {state::Zoom::fit(), 1000, 1500, "view.zoomIn", R"("fit")"},       // a small photo past 800 %
      {state::Zoom::fill(), 90, 135, "view.zoomIn", R"({"percent":200.0})"},
      {state::Zoom::fill(), 90, 135, "view.zoomOut", R"({"percent":100.0})"},
      {state::Zoom::percent(25), 90, 135, "view.zoomOut", R"({"percent":25.0})"},  // Fit would be larger
      {state::Zoom::percent(25), 10, 15, "view.zoomOut", R"("fit")"},
      {state::Zoom::percent(100), 90, 135, "view.zoomIn", R"({"percent":200.0})"},
      {state::Zoom::percent(100), 90, 135, "view.zoomOut", R"({"percent":50.0})"},
      {state::Zoom::fit(), 0, 0, "view.zoomIn", R"({"percent":50.0})"},  // unmeasured: as 25 %
      {state::Zoom::fit(), 0, 0, "view.zoomOut", R"("fit")"},
  };
  for (const Case& c : cases) {
    OmbrevalisApp app = demo();
    ASSERT_TRUE(app.session.active());
    // An id other than the active photo's, so that the measurement belongs to a photo not on
    // screen and must be ignored. This is how the rows with a fit of 0 stand for "not measured
    // yet".
    const catalog::model::PhotoId other{app.session.active()->value + 1000};
    app.loupe_scale = OmbrevalisApp::LoupeScale{c.fit > 0 ? *app.session.active() : other, c.fit, c.fill};
    app.state.zoom = c.start;
    run(app, c.id);
    EXPECT_EQ(json::to_text(json::to_value(app.state.zoom)), c.want)
        << c.id << " from " << json::to_text(json::to_value(c.start)) << " with Fit at " << c.fit << " %";
  }
}

TEST(UiDispatch, SoftProofOrderAndBrushLimits) {
  OmbrevalisApp app = demo();
  app.state.view = state::ViewMode::photoGrid;
  // The keys are not applied as one unit: the space is taken before the profile is refused, and
  // there is no rollback. Soft proofing itself stays off after the refusal.
  EXPECT_EQ(run(app, "view.softProof", R"({"space":"adobeRgb","profile":42})"),
            "err:view.softProof: profile must be an ICC file path or null");
  EXPECT_EQ(app.state.proof.space, pipeline::output::OutputSpace::AdobeRgb) << "earlier keys stay applied";
  EXPECT_FALSE(app.state.softProof);
  EXPECT_EQ(run(app, "view.softProof", R"({"space":"cmyk"})"),
            R"(err:view.softProof: unknown space "cmyk" (srgb|displayP3|adobeRgb|proPhoto|rec2020))");
  EXPECT_EQ(run(app, "view.softProof", R"({"intent":"saturation"})"),
            "err:view.softProof: intent must be perceptual or relative");
  // Without arguments the command turns proofing on and reports the full set of options. The space
  // is still adobeRgb, kept from the first refused call and untouched by the two after it. Turning
  // it on also leaves the grid for the detail view.
  EXPECT_EQ(run(app, "view.softProof"),
            R"(ui:{"destWarning":false,"displayWarning":false,"intent":"relative","on":true,"paperInk":false,"profile":null,"space":"adobeRgb"})");
  EXPECT_EQ(app.state.view, state::ViewMode::detail);
  EXPECT_TRUE(run(app, "view.softProof", R"({"profile":"/no/such.icc"})").starts_with("err:view.softProof: "));

  struct Case {
    state::RightPanel right;
    std::string_view id;
    float size, feather;
    std::string_view outcome;
  };
  // The starting values sit close to a limit, so one step meets it: feather stays within 0 and
  // 100, size within 0.001 and 0.5. Feather 95 ends at 100 and 5 at 0, size 0.45 at 0.5 and 0.0011
  // at 0.001.
  const Case cases[] = {
      {state::RightPanel::masking, "brush.featherMore", 0.04f, 95, R"(ui:{"feather":100.0,"size":0.04})"},
      {state::RightPanel::masking, "brush.larger", 0.45f, 50, R"(ui:{"feather":50.0,"size":0.5})"},
      {state::RightPanel::masking, "brush.featherLess", 0.04f, 5, R"(ui:{"feather":0.0,"size":0.04})"},
      {state::RightPanel::remove, "brush.smaller", 0.0011f, 50, R"(ui:{"feather":50.0,"size":0.001})"},
  };
  for (const Case& c : cases) {
    app.state.right = c.right;
    // The brush and the remove tool keep separate sizes and feathers. Both pairs get the same
    // start here, so the expected text fits whichever pair the open panel makes the command use.
    app.state.brushSize = app.state.removeSize = c.size;
    app.state.brushFeather = app.state.removeFeather = c.feather;
    EXPECT_EQ(run(app, c.id), c.outcome) << c.id;
  }
}

TEST(UiDispatch, ViewBackAndSlideshow) {
  OmbrevalisApp app = demo();
  app.state.dialog = state::Dialog{state::dialogs::About{}};
  app.state.tool = "brush";
  // Each call undoes one layer, the topmost first: the dialog closes while the brush stays armed,
  // and the next call puts the brush down.
  run(app, "view.back");
  EXPECT_FALSE(app.state.dialog);
  EXPECT_EQ(app.state.tool, "brush");
  run(app, "view.back");
  EXPECT_EQ(app.state.tool, "");
  app.state.right = state::RightPanel::edit;
  app.state.view = state::ViewMode::detail;
  // With no dialog and no tool left, going back leaves the detail view even though the edit panel
  // is open. A further call in the grid still succeeds and answers null.
  run(app, "view.back");
  EXPECT_EQ(app.state.view, state::ViewMode::photoGrid);
  EXPECT_EQ(run(app, "view.back"), "ui:null");

  // Numbers are held between 0.5 and 120 seconds, so 0.1 becomes 0.5 and 600 becomes 120.
  // Something that is not a number is not an error: it gives 4 seconds.
  const std::pair<std::string_view, std::string_view> intervals[] = {
      {R"({"interval":0.1})", R"(ui:{"interval":0.5})"},
      {R"({"interval":600})", R"(ui:{"interval":120.0})"},
      {R"({"interval":"x"})", R"(ui:{"interval":4.0})"},
  };
  for (const auto& [args, outcome] : intervals) EXPECT_EQ(run(app, "view.slideshow", args), outcome);
  EXPECT_TRUE(app.state.fullscreen);
  // An app without photos is refused before it goes full screen, so nobody is left looking at an
  // empty show.
  OmbrevalisApp empty;
  EXPECT_EQ(run(empty, "view.slideshow"), "err:no photos to show");
  EXPECT_FALSE(empty.state.fullscreen);
}

TEST(UiDispatch, LocalRoots) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs at the same time from sharing, and deleting, one
  // folder.
  const fs::path dir = fs::temp_directory_path() / ("ov_menus_roots_" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  OmbrevalisApp app;
  // The folder starts out hidden, because adding it as a root must also take it off the hidden
  // list.
  app.state.hiddenLocations = {(dir / "sub").string()};
  const std::string with_sep = (dir / "sub").string() + "/";
  EXPECT_EQ(run(app, "local.addRoot", R"({"path":")" + with_sep + R"("})"),
            R"(ui:{"roots":[")" + (dir / "sub").string() + R"("]})");
  EXPECT_TRUE(app.state.hiddenLocations.empty());
  // The trailing slash was dropped when the root was stored, so the same folder without one is
  // recognised and not added twice.
  run(app, "local.addRoot", R"({"path":")" + (dir / "sub").string() + R"("})");
  EXPECT_EQ(app.state.localRoots.size(), 1u);
  const std::string file = (dir / "file.txt").string();
  EXPECT_EQ(run(app, "local.addRoot", R"({"path":")" + file + R"("})"), "err:" + file + ": not a folder");
  ASSERT_TRUE(app.state.toast) << "the refusal is shown";
  EXPECT_EQ(app.state.toast->text, file + ": not a folder");
  EXPECT_EQ(app.state.toast->kind, state::ToastKind::error);
  // Hiding the same path again adds no second entry. Restoring it below with a trailing slash
  // still matches, so hidden paths are compared without regard to that slash.
  run(app, "local.hide", R"({"path":"/a/b"})");
  run(app, "local.hide", R"({"path":"/a/b"})");
  EXPECT_EQ(app.state.hiddenLocations.size(), 1u);
  EXPECT_EQ(run(app, "local.restoreHidden", R"({"path":"/a/b/"})"), R"(ui:{"hidden":[]})");
  fs::remove_all(dir);
}

TEST(UiDispatch, FileCommandsWithFakeDialogs) {
  OmbrevalisApp app = demo();
  // No dialog service at all.
  EXPECT_EQ(run(app, "file.exportKeywords"), "err:no file dialog on this platform");
  EXPECT_EQ(run(app, "file.importLightroom"), "ui:null");
  EXPECT_EQ(run(app, "photo.tagFromTracklog"), "ui:null");
  // An empty list of paths counts as given: the command has its answer, asks for no dialog, and
  // finds nothing to do.
  EXPECT_EQ(run(app, "file.importCurvePresets", R"({"paths":[]})"), "ui:null");
  EXPECT_EQ(run(app, "file.addPhotos", R"({"paths":[]})"), "ui:null");
  EXPECT_EQ(run(app, "file.addFromDevice"), "err:no camera or memory card found");
  EXPECT_EQ(run(app, "app.contactSheet"), "err:no save dialog on this platform; supply path");
  // A synchronous keyword-list dialog answers at once; the engine command
  // runs with the chosen file.
  std::string offered;
  // The fake dialog notes the name it was offered and returns nothing, which is how a cancelled
  // dialog looks to the command.
  app.services.save_keyword_list = [&](const std::string& suggested) -> std::optional<std::string> {
    offered = suggested;
    return std::nullopt;
  };
  EXPECT_EQ(run(app, "file.exportKeywords"), "ui:null") << "a cancelled dialog runs nothing";
  EXPECT_EQ(offered, "Keywords.txt");
  // The tracklog prompt asks for the time zone before tagging.
  EXPECT_EQ(run(app, "photo.tagFromTracklog", R"({"path":"/tmp/t.gpx"})"), "ui:null");
  ASSERT_TRUE(app.state.dialog);
  // `get` gives a null pointer when the open dialog is of another kind, so it is checked before it
  // is read.
  const auto* p = app.state.dialog->get<state::dialogs::Prompt>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, "offset");
  // The prompt carries the chosen file in its arguments, so the path is still there while the time
  // offset is being asked for.
  EXPECT_EQ(json::to_text(p->args), R"({"path":"/tmp/t.gpx"})");
  // Relinking names the photo it was asked for.
  EXPECT_EQ(run(app, "photo.locate", R"({"id":999999,"path":"/no/such.jpg"})").substr(0, 4), "err:");
  // With no photos there is no selection to fall back on when the id is left out.
  OmbrevalisApp none;
  EXPECT_EQ(run(none, "photo.locate"), "err:no photo selected");
}

TEST(UiDispatch, DialogsNotDrawnYetAreNotAvailable) {
  OmbrevalisApp app = demo();
  // The merge dialogs need two photos; with them they open their kind
  // for their command.
  for (std::string_view id : {"dialog.mergeHdr", "dialog.mergePanorama", "dialog.mergeHdrPanorama"}) {
    // The demo app has one photo selected, one too few. The refusal must also leave no half-opened
    // dialog behind.
    EXPECT_EQ(run(app, id), "err:select at least 2 photos to merge");
    EXPECT_FALSE(app.state.dialog) << id;
  }
  {
    // Starts unselected and picks photos 1 and 2 itself, so the demo scene must contain both ids.
    OmbrevalisApp two = demo(false);
    EXPECT_TRUE(two.session.execute("library.select", j(R"({"ids":[1,2]})")));
    EXPECT_EQ(run(two, "dialog.mergePanorama"), R"(ui:{"photos":2})");
    ASSERT_TRUE(two.state.dialog);
    EXPECT_EQ(two.state.dialog->get<state::dialogs::Merge>()->form.command, "merge.panorama");
    EXPECT_EQ(two.state.dialog->title(), "Panorama Merge Preview");
  }
  // The dialogs the window draws open their kind.
  const std::pair<std::string_view, std::size_t> opened[] = {
      {"dialog.newAlbum", 1},     {"dialog.newFolder", 1},  {"app.about", 34},         {"dialog.createPreset", 23},
      {"dialog.rename", 7},       {"dialog.captureTime", 4}, {"dialog.allMetadata", 21}, {"dialog.cull", 17},
      {"dialog.autoStack", 14},   {"dialog.contactSheet", 0}, {"dialog.newSmartAlbum", 15},
      {"dialog.smartAlbum", 22},  {"dialog.export", 26},
  };
  for (const auto& [id, kind] : opened) {
    // Cleared before each command; otherwise one that opened nothing could pass on the dialog left
    // by the row before. The expected numbers are positions among the dialog kinds and have to
    // follow if the kinds are reordered.
    app.state.dialog.reset();
    EXPECT_EQ(run(app, id), "ui:null") << id;
    ASSERT_TRUE(app.state.dialog) << id;
    EXPECT_EQ(app.state.dialog->index(), kind) << id;
  }
  app.state.dialog.reset();
  EXPECT_TRUE(app.run("album.create", j(R"({"name":"Trip"})")));
  EXPECT_TRUE(app.run("photo.allMetadata", json::Value::object()));
  // The settings window and the shortcuts editor are drawn.
  EXPECT_EQ(run(app, "app.settings"), "ui:null");
  ASSERT_TRUE(app.state.dialog);
  EXPECT_EQ(app.state.dialog->get<state::dialogs::Settings>()->page, "general");
  // Tab names are matched exactly, so "Interface" is refused where `interface` is listed. The
  // settings dialog already open stays open through the refusal.
  EXPECT_EQ(run(app, "app.settings", R"({"tab":"Interface"})"),
            "err:unknown settings tab `Interface` (general|import|performance|display|interface|faces|denoise)");
  EXPECT_TRUE(app.state.dialog->get<state::dialogs::Settings>());
  EXPECT_EQ(run(app, "app.shortcuts"), "ui:null");
  EXPECT_TRUE(app.state.dialog->get<state::dialogs::KeyboardShortcuts>());
  app.state.dialog.reset();
  // A dialog the channel can still answer opens as before.
  EXPECT_EQ(run(app, "dialog.copySettings"), "ui:null");
  ASSERT_TRUE(app.state.dialog);
  EXPECT_TRUE(app.state.dialog->get<state::dialogs::CopySettings>());
}

TEST(UiDispatch, CommandsNeedingAFileDialogFailAtOnceWithoutOne) {
  OmbrevalisApp app = demo();
  bool asked = false;
  // This fake exists to show whether it was called. Its own error is never expected in an outcome,
  // since the commands should stop before reaching it.
  app.services.pick = [&](const pick::PickRequest&) -> std::expected<Receiver<Paths>, std::string> {
    asked = true;
    return std::unexpected(std::string("unused"));
  };
  // A filled optional means no dialog can be shown, and its text becomes the command's error word
  // for word. It has to be consulted before `pick`, so that no request is started or left among
  // the pending ones.
  app.services.no_file_dialog = [] {
    return std::optional<std::string>("No file dialog is available: install zenity or a desktop portal");
  };
  for (std::string_view id : {"file.addPhotos", "file.addFolder", "file.importPresets", "file.exportKeywords"}) {
    EXPECT_EQ(run(app, id), "err:No file dialog is available: install zenity or a desktop portal") << id;
  }
  EXPECT_FALSE(asked);
  EXPECT_TRUE(app.pending_picks.empty());
  // Given their paths, they need no dialog.
  EXPECT_EQ(run(app, "file.addPhotos", R"({"paths":[]})"), "ui:null");
}

// File ▸ Import Presets and Import Point Curve Presets: what was read is
// counted, and each file not read is named in the toast with its reason,
// in the language (a language whose template has no place for the plural
// endings shows the counts).
TEST(UiDispatch, PresetAndCurveImportToastsNameTheFilesNotRead) {
  base::testing::TempDir dir;
  const auto good = dir.path() / "mine.zvpreset", bad = dir.path() / "broken.xmp", pipe = dir.path() / "curves.json";
  // One preset is the least that makes the count in the toast differ from zero and shows the
  // singular form in English.
  std::ofstream(good) << R"({"format":"ombrevalis.preset","version":1,"presets":[{"id":"m","name":"Mine","group":"G","settings":{}}]})";
  std::ofstream(bad) << "not a preset";
  // Opening a named pipe to read normally blocks until someone writes to it, and nobody does here.
  // The import therefore has to recognise the pipe by its type and refuse it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto paths = [](std::initializer_list<std::filesystem::path> files) {
    json::Array list;
    for (const auto& f : files) list.emplace_back(f.string());
    return json::to_text(json::Value(json::Object{{"paths", json::Value(std::move(list))}}));
  };
  // `toast` is compared with the beginning of the message, while `named` lists pieces to be found
  // somewhere in it, since the file paths change from run to run.
  struct Case {
    i18n::Locale language;
    std::string_view command;
    std::string args;
    std::string toast;  // its start, then the files named
    std::vector<std::string> named;
  };
  const std::string pipe_reason_de = pipe.string() + ": keine gewöhnliche Datei: eine benannte Pipe";
  const Case cases[] = {
      {i18n::Locale::En, "file.importPresets", paths({good, bad}), "Imported 1 preset · 1 failed: ",
       {bad.string() + ": no develop settings in this XMP file"}},
      {i18n::Locale::De, "file.importPresets", paths({good, bad}), "Importierte Vorgaben: 1 · 1 fehlgeschlagen: ",
       {bad.string() + ": keine Entwicklungseinstellungen in dieser XMP-Datei"}},
      {i18n::Locale::Ja, "file.importPresets", paths({good, bad}), "1件のプリセットを読み込みました・1件失敗：",
       {bad.string() + "：このXMPファイルには現像設定がありません"}},
      {i18n::Locale::PtBr, "file.importPresets", paths({bad}), "Falha na importação: ", {bad.string() + ": "}},
      {i18n::Locale::De, "file.importPresets", paths({pipe}), "Import fehlgeschlagen: ", {pipe_reason_de}},
      {i18n::Locale::En, "file.importCurvePresets", paths({bad, pipe}), "Imported 0 point curve presets · 2 failed: ",
       {bad.string() + ": ", pipe.string() + ": not a regular file: a named pipe"}},
      {i18n::Locale::De, "file.importCurvePresets", paths({pipe}), "Importierte Punktkurvenvorgaben: 0 · 1 fehlgeschlagen: ",
       {pipe_reason_de}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(i18n::tag(c.language)) + " " + std::string(c.command) + " " + c.args);
    OmbrevalisApp app = demo();
    // Set before the command runs, because the toast's wording and the reasons for unread files
    // are expected in this language.
    i18n::set_language(c.language);
    // The files are read on a job's thread; the answer and the toast come
    // at its end.
    EXPECT_TRUE(run(app, c.command, c.args).starts_with(R"(ui:{"background":true)"));
    ASSERT_TRUE(app.started_job);
    // The first answer says only that work goes on in the background. The real result comes
    // through this channel, which has to be registered under the job's number before waiting for
    // the job to end.
    auto [tx, rx] = channel<json::Value>();
    app.job_replies.emplace_back(*app.started_job, tx);
    gui::Context ctx;
    // The job is looked up by its English name whatever the language, so the rows in German or
    // Japanese use the same two names.
    const char* job = c.command == "file.importPresets" ? "Import Presets" : "Import Point Curve Presets";
    ASSERT_TRUE(tasks::wait_for(app, ctx, job, std::chrono::seconds(60)));
    json::Value reply;
    // This receive does not wait: the reply has to be there already once the job is over.
    ASSERT_EQ(rx.recv_now(reply), Recv::value);
    const std::string result = json::to_text(reply);
    // Failures come as a list of lists, so "[[" means at least one file is reported, which is true
    // of every row in the table.
    EXPECT_NE(result.find(R"("failed":[[)"), std::string::npos) << result;
    ASSERT_TRUE(app.state.toast);
    const std::string& shown = app.state.toast->text;
    EXPECT_TRUE(shown.starts_with(c.toast)) << shown;
    for (const auto& n : c.named) {
      EXPECT_NE(shown.find(n), std::string::npos) << shown;
      // Searches for the piece repeated straight after itself, which is how a path and reason
      // written twice in a row would look.
      EXPECT_EQ(shown.find(n + n), std::string::npos) << "named once: " << shown;
    }
    // One failed file is enough to make the toast an error, even when another preset in the same
    // import was read.
    EXPECT_EQ(app.state.toast->kind, state::ToastKind::error);
  }
  i18n::set_language(i18n::Locale::En);
}

TEST(UiDispatch, FindMissingChecks) {
  OmbrevalisApp app = demo();
  struct Case {
    std::string_view args, outcome;
  };
  // The arguments are checked before a search starts: an empty or non-text folder, and a timeout
  // that is negative, not a number, or too large to hold. With no arguments and no dialog service
  // the command ends quietly.
  const Case cases[] = {
      {R"({"within":""})", "err:file.findMissing: `within` must not be empty"},
      {R"({"within":5})", "err:file.findMissing: `within` must be a folder path, not 5"},
      {R"({"folder":"/tmp","timeout":-1})", "err:file.findMissing: `timeout` must be a non-negative number of seconds"},
      {R"({"folder":"/tmp","timeout":"10"})", R"(err:file.findMissing: `timeout` must be a number of seconds, not "10")"},
      {R"({"folder":"/tmp","timeout":1e300})", "err:file.findMissing: `timeout` is too large"},
      {"{}", "ui:null"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(app, "file.findMissing", c.args), c.outcome) << c.args;
  // The demo photos have no files to look for: the search finds nothing.
  auto waited = run(app, "file.findMissing", R"({"folder":"/nonexistent-folder","wait":true,"timeout":20})");
  EXPECT_EQ(waited, "err:/nonexistent-folder: not a folder") << "the search's failure reaches the waiting caller";
  EXPECT_EQ(toast(app), "/nonexistent-folder: not a folder");
  EXPECT_FALSE(app.tasks.is_running("Find Missing Photos"));
  const auto folder = std::filesystem::temp_directory_path() / ("ov_menus_find_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The same search in a folder that exists but is empty succeeds; a demo photo has no original
  // file, so none counts as missing.
  waited = run(app, "file.findMissing", R"({"folder":")" + folder.string() + R"(","wait":true,"timeout":20})");
  EXPECT_TRUE(waited.starts_with("ui:{")) << waited;
  EXPECT_EQ(toast(app), "Found 0 missing photos; 0 still missing");
  std::filesystem::remove_all(folder);
}

TEST(UiDispatch, EditorsWithFakeServices) {
  OmbrevalisApp app = demo();
  std::vector<std::pair<std::string, std::string>> opened;
  // Only the name "Broken" is turned away; other editors count as installed.
  app.services.check_editor = [](const std::string& a) -> Outcome {
    if (a == "Broken") return std::unexpected(std::string("Broken is not installed"));
    return {};
  };
  // Records what would have been opened, so a test can tell that nothing was launched.
  app.services.open_with = [&](const std::string& f, const std::string& a) -> Outcome {
    opened.emplace_back(f, a);
    return {};
  };
  EXPECT_EQ(run(app, "photo.editInExternal", R"({"app":"Broken"})"), "err:Broken is not installed");
  EXPECT_EQ(toast(app), "Broken is not installed");
  EXPECT_TRUE(opened.empty());

  json::Value many = json::Value::array();
  // Ids 1 to 51, one over the limit of 50. The number is checked before the files are: the answer
  // is about the count, although no demo photo has a file to open.
  for (std::uint64_t i = 1; i <= 51; ++i) many.push_back(json::Value(i));
  EXPECT_EQ(run(app, "photo.openOriginalInExternal", "{\"ids\":" + json::to_text(many) + "}"),
            "err:51 photos selected: open at most 50 originals at a time");
  EXPECT_EQ(run(app, "photo.openOriginalInExternal"), "err:nothing to open: a demo photo has no original file");
  // Two ids get the plural wording. The unknown id 999999 raises no error of its own and is
  // counted among the photos without a file.
  auto first = app.session.catalog.photos().begin()->first.value;
  EXPECT_EQ(run(app, "photo.openOriginalInExternal", R"({"ids":[)" + std::to_string(first) + ",999999]}"),
            "err:nothing to open: none of these photos has its original file (a demo photo has no original file)");
}

TEST(UiDispatch, ShortcutCommands) {
  // Shortcuts are settings, not photo work, so an app without a session full of photos is enough.
  OmbrevalisApp app;
  EXPECT_EQ(run(app, "app.setShortcut", R"({"id":"view.detail","shortcut":"Shift+N"})"),
            R"(ui:{"id":"view.detail","removedFrom":[],"shortcut":"Shift+N"})");
  // N belonged to view.survey by default. A shortcut serves one command at a time, so it is taken
  // away there, and the answer names the command that lost it.
  EXPECT_EQ(run(app, "app.setShortcut", R"({"id":"view.compare","shortcut":"N"})"),
            R"(ui:{"id":"view.compare","removedFrom":["view.survey"],"shortcut":"N"})");
  // The loser is stored with an empty string, not erased: the entry says "no shortcut" and keeps
  // the default N from coming back.
  EXPECT_EQ(app.state.settings.keymap.at("view.survey"), "");
  EXPECT_EQ(run(app, "app.setShortcut", R"({"id":"view.compare","shortcut":"Cmd+Comma"})"),
            "err:Ctrl+, is reserved for the app menu");
  // Leaving the shortcut out is an error, while an explicit null is the way to remove one; the two
  // are kept apart so that a forgotten argument deletes nothing.
  EXPECT_EQ(run(app, "app.setShortcut", R"({"id":"view.compare"})"), "err:missing shortcut (null removes it)");
  EXPECT_EQ(run(app, "app.setShortcut", R"({"id":"nope","shortcut":"X"})"), "err:unknown command: nope");
  EXPECT_EQ(run(app, "app.setShortcut", R"({"id":"view.compare","shortcut":" Cmd+Y "})"),
            R"(ui:{"id":"view.compare","removedFrom":[],"shortcut":"Cmd+Y"})");
  EXPECT_EQ(run(app, "app.resetShortcuts"), "ui:null");
  // An empty map means the defaults apply, so resetting clears it instead of writing the defaults
  // in.
  EXPECT_TRUE(app.state.settings.keymap.empty());
}

TEST(UiDispatch, Formatter) {
  // Empty braces take the arguments in turn, and a number picks one by position from zero. Here
  // the first {} gives "2", the second "s", and {1} gives "s" again, so one plural ending serves
  // two words.
  EXPECT_EQ(menus::fill("{} ajuste{} importado{1}", {"2", "s"}), "2 ajustes importados");
  // The third argument is not used by the template and is simply passed over; {3} reaches the
  // fourth.
  EXPECT_EQ(menus::fill("{} archivo{} ilegible{3}", {"1", "", "4", "s"}), "1 archivo ilegibles");
  // Named places are filled from the separate list and do not use up a positional argument, so the
  // final {} still gets "a". Doubled braces come out as single ones.
  EXPECT_EQ(menus::fill("{name} and {{x}} and {}", {"a"}, {{"name", "N"}}), "N and {x} and a");
  // A place with nothing to fill it stays in the text as written, so a template that asks for more
  // than it is given still produces a message.
  EXPECT_EQ(menus::fill("{} {} {9} {missing}", {"a"}), "a {} {9} {missing}");
}

}  // namespace
}  // namespace ui::menus_run_test
