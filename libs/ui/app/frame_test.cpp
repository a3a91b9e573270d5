/*
 * Runs the app's frame without a real window and checks what it leaves behind: viewport commands,
 * shapes, registered widgets, toasts, dialogs and the catalog. Tests that draw or click run logic
 * and ui together in a Harness, mostly through Window; tests of logic alone use logic_pass with
 * input they build themselves. The fonts are not ready in the first frame and nothing is drawn
 * until they are, so the drawing tests take a step before they look. Results of jobs on other
 * threads are taken in by later passes, so tests wait with tasks::wait_for or keep passing frames
 * until the work is gone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/testing.hpp"
#include "catalog/testing.hpp"
#include "gui/harness.hpp"
#include "engine/cmd/command.hpp"
#include "engine/cmd/develop/curves.hpp"
#include "engine/cmd/reads.hpp"
#include "engine/files/regular.hpp"
#include "engine/session/services.hpp"
#include "faces/testing/yunet_net.hpp"
#include "engine/store/testing_files.hpp"
#include "gui/input.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/app/channel.hpp"
#include "ui/dialogs/host.hpp"
#include "ui/app/tasks.hpp"
#include "ui/panels/notices.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/state/workspace.hpp"

namespace ui {
namespace {

namespace fs = std::filesystem;

// Collects the titles sent in one pass and skips other viewport commands. An empty list means that
// this pass did not set the title, not that the window has none.
std::vector<std::string> titles(const gui::FullOutput& out) {
  std::vector<std::string> t;
  for (const auto& c : out.viewport_commands) {
    if (const auto* title = c.get<gui::ViewportCommand::Title>()) t.push_back(title->title);
  }
  return t;
}

// A headless window running both halves of the frame each pass.
struct Window {
  // The app stands before the harness whose callback uses it: members are built in this order and
  // destroyed in reverse, so the callback does not outlive the app.
  OmbrevalisApp app;
  bool drawn = false;
  gui::testing::Harness h;
  // The callback given to the harness holds this object's address, so a Window has to stay where
  // it was built and must not be copied or moved.
  Window()
      : h(
            [] {
              gui::testing::HarnessOptions o;
              o.size = gui::vec2(1400, 800);
              return o;
            }(),
            [this](gui::Ui& ui) {
              // Logic runs before drawing within the same pass, so the panels are drawn from the
              // state logic has just brought up to date.
              app.logic(ui.ctx());
              app.ui(ui);
              drawn = app.fonts_ready;
            }) {
    app.state.docking = docking::Workspace::default_workspace();
    // Whether this machine has a graphics processor is none of these tests' business.
    app.gpu_check = [] { return panels::notices::GpuCheck{true, true, std::nullopt}; };
  }
};

TEST(Frame, FirstFrameWaitsForFontsThenDrawsTheWorkspaceWithTheTitle) {
  Window w;
  w.h.step();
  EXPECT_TRUE(w.app.started);
  EXPECT_FALSE(w.app.fonts_ready);
  EXPECT_TRUE(titles(w.h.output()).empty());
  EXPECT_TRUE(w.h.output().shapes.empty());
  EXPECT_EQ(w.h.output().repaint_delay, 0.0);  // a second frame at once
  // The theme is already set in this first frame, although nothing is drawn with it yet.
  EXPECT_EQ(theme::current(w.h.ctx()), theme::ThemeKind::Charcoal);

  w.h.step();
  EXPECT_TRUE(w.app.fonts_ready);
  EXPECT_EQ(titles(w.h.output()), std::vector<std::string>{"Kessimbra Veloro"});  // in-memory session
  EXPECT_FALSE(w.h.output().shapes.empty());  // the docked panels
  // The peak takes in the frame just measured, so it cannot lie below it.
  EXPECT_GE(w.app.peak_frame_ms, w.app.frame_ms);
  w.h.step();
  EXPECT_TRUE(titles(w.h.output()).empty());  // sent once per library

  // A language change rebuilds the fonts; drawing goes on in that frame.
  w.app.state.language = i18n::Locale::Ja;
  w.h.step();
  EXPECT_TRUE(w.app.fonts_ready);
  EXPECT_EQ(w.app.font_language, i18n::Locale::Ja);
}

TEST(Frame, TheActivePhotosRawWarningIsInTheStrip) {
  Window w;
  // Both photos are in the catalog but only this one has a warning, so the count has to follow the
  // selection.
  auto cut = catalog::testing::photo(1, "/a/cut.dng");
  cut.raw_warning = "raw data cut short: 10 of 20 bytes";
  catalog::testing::must(w.app.session.catalog, catalog::ops::AddPhoto{cut});
  catalog::testing::must(w.app.session.catalog, catalog::ops::AddPhoto{catalog::testing::photo(2, "/a/whole.dng")});
  auto notices = [&](std::uint64_t active) {
    // The registry is filled by drawing: the new selection shows in it only after a step.
    w.app.session.selection = engine::view::Selection::single(catalog::model::PhotoId{active});
    w.h.step();
    std::size_t n = 0;
    // Each match adds 1, so a notice drawn twice would count as 2 and fail the test.
    for (const auto& [id, rect] : w.app.widget_registry) n += id == "notice:rawWarning";
    return n;
  };
  w.h.step();  // the fonts
  EXPECT_EQ(notices(1), 1u);
  EXPECT_EQ(notices(2), 0u);
}

TEST(Frame, LanguageChosenBeforeFontsReadyDelaysThemByAFrame) {
  Window w;
  w.h.step();
  // The language changes between the first frame and the second, while the fonts are still on
  // their way. The second frame then has none to draw with, and they are ready in the third. A
  // change made once fonts are in place costs no such frame, as the first test shows.
  w.app.state.language = i18n::Locale::De;
  w.h.step();
  EXPECT_FALSE(w.app.fonts_ready);
  w.h.step();
  EXPECT_TRUE(w.app.fonts_ready);
}

TEST(Frame, AppearanceFollowsTheSettingsAndTheSystem) {
  Window w;
  using M = state::AppearanceMode;
  struct Case {
    M mode;
    std::optional<SystemTheme> system;
    theme::ThemeKind want;
  };
  // In automatic mode the system decides, and the dark theme is used when it gives no answer. The
  // light and dark modes go their own way whatever the system says: light on a dark system is
  // still Paper.
  for (const Case& c : {Case{M::automatic, std::nullopt, theme::ThemeKind::Midnight},
                        Case{M::automatic, SystemTheme::light, theme::ThemeKind::Paper},
                        Case{M::automatic, SystemTheme::dark, theme::ThemeKind::Midnight},
                        Case{M::light, SystemTheme::dark, theme::ThemeKind::Paper},
                        Case{M::dark, SystemTheme::light, theme::ThemeKind::Midnight}}) {
    // The mode picks light or dark; which theme that means comes from the two settings below,
    // Midnight and Paper here.
    w.app.state.settings.appearanceMode = c.mode;
    w.app.state.settings.darkTheme = state::DarkTheme::midnight;
    w.app.state.settings.lightTheme = state::LightTheme::paper;
    // The callback stays in the app after this row is done, so it captures a copy of the value and
    // not a reference into the row.
    auto sys = c.system;
    w.app.services.system_theme = [sys] { return sys; };
    w.h.step();
    EXPECT_EQ(theme::current(w.h.ctx()), c.want);
  }
}

TEST(Frame, WindowTitleNamesTheLibraryFolder) {
  base::testing::TempDir dir;
  OmbrevalisApp app;
  EXPECT_EQ(app.window_title(), "Kessimbra Veloro");
  ASSERT_TRUE(app.session.open_library(dir.path() / "Family Photos", false));
  // The title carries the folder's own name, not the path to it.
  EXPECT_EQ(app.window_title(), "Kessimbra Veloro — Family Photos");
}

TEST(Frame, UnsavedToastsInEveryLanguage) {
  // English has two forms, "1 change" and "3 changes", so both are checked.
  EXPECT_EQ(unsaved_toast(i18n::Locale::En, 1, "disk full"),
            "1 change saved in memory but not written to disk: disk full — Kessimbra Veloro will retry");
  EXPECT_EQ(unsaved_toast(i18n::Locale::En, 3, "disk full"),
            "3 changes saved in memory but not written to disk: disk full — Kessimbra Veloro will retry");
  // German puts the count after a colon and the reason in brackets, while the English text has
  // them in the sentence itself.
  EXPECT_EQ(unsaved_toast(i18n::Locale::De, 3, "x"),
            "Änderungen nur im Arbeitsspeicher gespeichert: 3 (x) — Kessimbra Veloro versucht es erneut");
  EXPECT_EQ(unsaved_toast(i18n::Locale::ZhHans, 2, "x"),
            "2 项更改已保存在内存中，但未写入磁盘：x — Kessimbra Veloro 会重试");
  // The other languages are not spelled out, but the count and the reason have to appear in each:
  // a translation without one of the placeholders would lose it silently.
  for (auto l : i18n::ALL_LOCALES) {
    std::string t = unsaved_toast(l, 5, "REASON");
    EXPECT_NE(t.find('5'), std::string::npos) << i18n::tag(l);
    EXPECT_NE(t.find("REASON"), std::string::npos) << i18n::tag(l);
  }
}

TEST(Frame, RenderWorkersForTheCoreCount) {
  struct Case {
    std::optional<std::size_t> cores;
    std::size_t want;
  };
  // The count has a floor of 2, reached with 1 core and with 0, and grows more slowly than the
  // cores: 4 give 3 and 16 give 6. A core count that is not known gives 4, which is not the same
  // as 0 cores.
  for (const Case& c : {Case{1, 2}, Case{4, 3}, Case{16, 6}, Case{std::nullopt, 4}, Case{0, 2}}) {
    // 999 appears only in a failure's message, for the row whose core count is unknown.
    EXPECT_EQ(OmbrevalisApp::render_workers(c.cores), c.want) << c.cores.value_or(999);
  }
}

TEST(Frame, ANewToastReplacesTheOneShowing) {
  Window w;
  w.h.step();
  // There is room for one toast, and the later one wins even over an error shown in the same
  // frame.
  w.app.toast_error(&w.h.ctx(), "broken");
  w.app.toast_for(&w.h.ctx(), "done", 1.4);
  ASSERT_TRUE(w.app.state.toast);
  EXPECT_EQ(w.app.state.toast->text, "done");
  // The end is counted from the context's input time, not from a wall clock.
  EXPECT_DOUBLE_EQ(w.app.state.toast->until, w.h.ctx().input().time + 1.4);
}

// Tells whether the last drawn frame had a widget of this id. After a change of state a step or
// run is needed before asking, or the answer is that of the frame before.
bool registered(const OmbrevalisApp& app, std::string_view id) {
  return std::any_of(app.widget_registry.begin(), app.widget_registry.end(),
                     [&](const auto& e) { return e.first == id; });
}

// Notices show in their own dialog, one at a time and oldest first, each
// until acknowledged; none while a quit prompt is up.
TEST(Frame, NoticesShowOneAtATimeOldestFirstNoneUnderAQuitPrompt) {
  Window w;
  // Both notices are waiting before the first frame. The warning was added first and so shows
  // first, although the other is an error.
  w.app.notify("The app settings were damaged", state::ToastKind::warning, "Settings file problem");
  w.app.notify("The library couldn't be opened", state::ToastKind::error, "Library file problem");
  w.h.step();
  w.h.run();
  ASSERT_TRUE(registered(w.app, "button:noticeOk"));
  EXPECT_TRUE(w.h.node("The app settings were damaged"));
  EXPECT_TRUE(w.h.node("Settings file problem"));
  // The button is looked up anew for each click, because its place can change with the notice's
  // text. When it is not registered the result is a default rectangle, so a click there would not
  // acknowledge anything.
  auto ok = [&] {
    gui::Rect r;
    for (const auto& [id, rect] : w.app.widget_registry)
      if (id == "button:noticeOk") r = rect;
    return r;
  };
  w.h.click_at(ok().center());
  w.h.run();
  // This counts the acknowledged notices and so is also the index of the next one to show. The
  // list keeps its entries: it still holds 2 at the end, when the count is 2 and nothing is left
  // to show.
  EXPECT_EQ(w.app.notices_shown, 1u);
  EXPECT_TRUE(w.h.node("The library couldn't be opened"));
  EXPECT_TRUE(w.h.node("Library file problem")) << "each notice under its own title";
  EXPECT_FALSE(w.h.node("Settings file problem"));
  // A quit prompt comes first.
  w.app.quit_prompt = QuitPrompt{"1 task is still running: Import. Quitting stops it.", QuitPrompt::Kind::Tasks};
  // The second notice is held back, not used up: the count stays at 1 while the prompt is open,
  // and the notice returns once the prompt is reset.
  w.h.run();
  EXPECT_FALSE(registered(w.app, "button:noticeOk"));
  EXPECT_TRUE(registered(w.app, "button:quitAnyway"));
  w.app.quit_prompt.reset();
  w.h.run();
  w.h.click_at(ok().center());
  w.h.run();
  EXPECT_EQ(w.app.notices_shown, 2u);
  EXPECT_FALSE(registered(w.app, "button:noticeOk"));
  EXPECT_EQ(w.app.notices.size(), 2u);
}

TEST(Frame, ALibraryProblemShowsItsWindowThenTheBannerAndQuitAsks) {
  Window w;
  w.app.set_library_problem(ui::panels::library_problem::LibraryProblem::make("/photos/library", "Permission denied"));
  w.h.step();
  w.h.step();
  // The title comes with the second frame, the first that draws, and says from the start that
  // changes are not saved.
  EXPECT_EQ(titles(w.h.output()),
            std::vector<std::string>{"Kessimbra Veloro — Changes are not saved (the library couldn't be opened)"});
  w.h.run();
  for (const char* id : {"button:libraryRetry", "button:libraryChoose", "button:libraryTemporary", "button:libraryQuit"})
    EXPECT_TRUE(registered(w.app, id)) << id;
  EXPECT_FALSE(registered(w.app, "indicator:temporarySession"));
  gui::Rect go_on;
  for (const auto& [id, r] : w.app.widget_registry)
    if (id == "button:libraryTemporary") go_on = r;
  // Goes on without the library, the one choice of the four that leaves the problem standing.
  w.h.click_at(go_on.center());
  w.h.run();
  ASSERT_TRUE(w.app.library_problem);
  // Going on does not clear the problem, it marks it: with temporary_session set, the window with
  // its buttons gives way to the indicator.
  EXPECT_TRUE(w.app.library_problem->temporary_session);
  EXPECT_TRUE(registered(w.app, "indicator:temporarySession"));
  EXPECT_FALSE(registered(w.app, "button:libraryRetry"));

  // The album lives only in the temporary session, so there is something to lose: may_close()
  // refuses and puts up the quit prompt, which the next frames draw.
  ASSERT_TRUE(w.app.run("album.create", *json::parse(R"({"name": "Trip"})")));
  EXPECT_FALSE(w.app.may_close());
  w.h.step();
  w.h.step();
  ASSERT_TRUE(registered(w.app, "quitPrompt:quit"));
  gui::Rect quit;
  for (const auto& [id, r] : w.app.widget_registry)
    if (id == "quitPrompt:quit") quit = r;
  w.h.click_at(quit.center());
  w.h.run();
  // The answer leaves two marks: the prompt is gone and quit_confirmed is set.
  EXPECT_FALSE(w.app.quit_prompt);
  EXPECT_TRUE(w.app.quit_confirmed);
}

TEST(Frame, DisplayProfileFileAndScreen) {
  Window w;
  // Counts how often the screen is asked. The answer is always that it has no profile, which is no
  // error and brings no toast.
  int screen_asked = 0;
  w.app.services.display_profile = [&]() -> std::optional<std::vector<std::uint8_t>> {
    ++screen_asked;
    return std::nullopt;
  };
  w.h.step();
  EXPECT_EQ(screen_asked, 1) << "no profile file: the screen's is followed";
  EXPECT_FALSE(w.app.state.toast);

  // This file does not exist, so reading it fails. The failure is kept in display_profile_error as
  // well as shown, and the renderer goes without a profile.
  w.app.state.settings.displayProfile = "/nonexistent/monitor.icc";
  w.h.step();
  ASSERT_TRUE(w.app.state.toast);
  // rfind with position 0 can only match at the start, so a result of 0 means that the text begins
  // with these words.
  EXPECT_EQ(w.app.state.toast->text.rfind("Display profile not used: ", 0), 0u) << w.app.state.toast->text;
  EXPECT_DOUBLE_EQ(w.app.state.toast->until, w.h.ctx().input().time + 6.0);
  ASSERT_TRUE(w.app.display_profile_error);
  EXPECT_EQ(w.app.state.toast->text, "Display profile not used: " + *w.app.display_profile_error);
  EXPECT_FALSE(w.app.renderer.display);
  // Not tried again until the setting changes; the screen is not asked
  // while a file is chosen.
  w.app.state.toast.reset();
  w.h.step();
  EXPECT_FALSE(w.app.state.toast);
  EXPECT_EQ(screen_asked, 1);
  // Cleared: the screen's profile again.
  w.app.state.settings.displayProfile.clear();
  // Clearing the setting also clears the kept error, and the count goes from 1 to 2: the screen
  // was left alone for the two frames with a file chosen.
  w.h.step();
  EXPECT_FALSE(w.app.state.toast);
  EXPECT_FALSE(w.app.display_profile_error);
  EXPECT_EQ(screen_asked, 2);
}

TEST(Frame, TheSecondFrameDrawsTheWorkspace) {
  // Window fixes its own options, so this test builds its harness itself, with another size and
  // the folder of reference pictures. The layout and the graphics check are set by hand because
  // the picture has to come out the same on every machine.
  OmbrevalisApp app;
  app.state.docking = docking::Workspace::default_workspace();
  app.gpu_check = [] { return panels::notices::GpuCheck{true, true, std::nullopt}; };
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1000, 640);
  o.golden_dir = base::testing::source_dir() / "libs/ui/testdata/golden";
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    app.logic(ui.ctx());
    app.ui(ui);
  });
  h.step();
  EXPECT_TRUE(h.output().shapes.empty()) << "nothing before the fonts are in place";
  h.step();
  ASSERT_TRUE(app.fonts_ready);
  // The result is empty when the picture matches and otherwise describes the difference. The
  // message after the check is put together only when the check fails, so reading the empty value
  // does not happen.
  auto diff = h.check_golden("workspace");
  EXPECT_FALSE(diff) << *diff;
}

// One logic pass on a bare context with the given input.
void logic_pass(OmbrevalisApp& app, gui::Context& ctx, gui::RawInput raw) {
  // The caller decides time, focus and dropped files; the size is the same for each pass. Only
  // logic runs here, so these tests need no fonts and find nothing in the widget registry.
  raw.screen_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(800, 600));
  (void)ctx.run(std::move(raw), [&](gui::Context& c) { app.logic(c); });
}

// Everything but the time keeps its default, and by default the window counts as focused.
gui::RawInput at_time(double t) {
  gui::RawInput raw;
  raw.time = t;
  return raw;
}

TEST(Frame, PreviewBuildToastsInEveryLanguage) {
  using L = i18n::Locale;
  // After the locale come what was built (empty for ordinary previews), how many were made, how
  // many could not be rendered, and an error if there was one. A count of 0 failures leaves its
  // part out.
  EXPECT_EQ(preview_toast(L::En, "", 1, 0, std::nullopt), "Previews ready for 1 photo");
  EXPECT_EQ(preview_toast(L::En, "", 1, 2, std::nullopt), "Previews ready for 1 photo · 2 couldn't be rendered");
  EXPECT_EQ(preview_toast(L::En, "smart previews", 3, 0, std::nullopt), "Done (smart previews): 3 photos");
  // With an error the number made is not mentioned: 5 made and 1 not rendered becomes the reason
  // followed by the 1. The empty name is replaced by "previews".
  EXPECT_EQ(preview_toast(L::En, "", 5, 1, std::string("disk full")), "previews: disk full · 1 couldn't be rendered");
  EXPECT_EQ(preview_toast(L::Ja, "", 4, 0, std::nullopt), "4枚のプレビューが完成しました");
  EXPECT_EQ(preview_toast(L::Ru, "", 4, 2, std::nullopt), "Просмотры готовы, фото: 4 · не удалось отрисовать фото: 2");
  EXPECT_EQ(preview_toast(L::De, "", 4, 1, std::nullopt), "Vorschauen für 4 Fotos fertig · 1 Foto nicht gerendert");
  // Japanese joins the two parts with its own dot and no spaces, so the separator is translated
  // along with the words.
  EXPECT_EQ(preview_toast(L::Ja, "", 4, 1, std::nullopt), "4枚のプレビューが完成しました・1枚は描画できませんでした");
  EXPECT_EQ(preview_toast(L::De, "", 2, 0, std::nullopt), "Vorschauen für 2 Fotos fertig");
  // 7 and 3 are two different digits, so a language that dropped or repeated one of the counts
  // would fail here.
  for (auto l : i18n::ALL_LOCALES) {
    const std::string t = preview_toast(l, "", 7, 3, std::nullopt);
    EXPECT_NE(t.find('7'), std::string::npos) << i18n::tag(l);
    EXPECT_NE(t.find('3'), std::string::npos) << i18n::tag(l);
    EXPECT_EQ(t.find('{'), std::string::npos) << i18n::tag(l);
  }
}

TEST(Frame, PreviewBuildReportedOnce) {
  OmbrevalisApp app;
  gui::Context ctx;
  // The app and the test share this record, and the test changes it as a running build would.
  auto build = std::make_shared<engine::cmd::previews::PreviewBuild>();
  build->done = 2;
  app.session.preview_build = build;
  // Two previews are done, but it is the finished mark that brings the toast, not the count.
  logic_pass(app, ctx, at_time(1));
  EXPECT_FALSE(app.state.toast) << "still running";
  build->finished = true;
  logic_pass(app, ctx, at_time(2));
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "Previews ready for 2 photos");
  // The toast is removed by hand so that a second one would show. The build still says finished at
  // 3, yet it is not reported again.
  app.state.toast.reset();
  logic_pass(app, ctx, at_time(3));
  EXPECT_FALSE(app.state.toast);
}

TEST(Frame, SlideshowAdvancesAndStopsWithFullScreen) {
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  gui::Context ctx;
  const auto visible = app.session.visible_cloned();
  // Wrapping to the first photo and then going on to visible[1] needs at least two photos.
  ASSERT_GE(visible.size(), 2u);
  // Starts on the last photo, so that the very first advance is the one that has to wrap.
  ASSERT_TRUE(app.run_typed("library.select", json::Value(json::Object{{"ids", json::Value(json::Array{
                                                                                   json::Value(visible.back().value)})}})));
  app.state.fullscreen = true;
  // 3 seconds for each photo, with the next change due at 1.0.
  app.state.slideshow = state::Slideshow{3, 1, false};
  logic_pass(app, ctx, at_time(0.5));
  EXPECT_EQ(app.session.active(), visible.back()) << "not yet";
  // A change is due as soon as its time is reached: 1.0 is enough, it need not be passed.
  logic_pass(app, ctx, at_time(1.0));
  EXPECT_EQ(app.session.active(), visible.front()) << "the last photo wraps to the first";
  // The next one is due 3 s later, 1.0 + 3 = 4.0, which the pass at 4.2 then finds over.
  EXPECT_DOUBLE_EQ(app.state.slideshow->next, 4.0);
  logic_pass(app, ctx, at_time(4.2));
  EXPECT_EQ(app.session.active(), visible[1]);
  // Leaving full screen is enough to end the show: the next pass clears it.
  app.state.fullscreen = false;
  logic_pass(app, ctx, at_time(8));
  EXPECT_FALSE(app.state.slideshow);
}

TEST(Frame, ReturningFocusReloadsExternalEdits) {
  OmbrevalisApp app;
  app.session = engine::Session::with_demo();
  gui::Context ctx;
  app.state.externalEdits = {app.session.visible_cloned().front()};
  gui::RawInput away = at_time(1);
  // Focus has to be lost first, since what counts is its return: hadFocus must be false in one
  // pass for the next to see a change.
  away.focused = false;
  logic_pass(app, ctx, std::move(away));
  EXPECT_FALSE(app.state.hadFocus);
  logic_pass(app, ctx, at_time(2));
  EXPECT_TRUE(app.state.hadFocus);
  // A demo photo has no file to reload: no toast, and the list is kept.
  EXPECT_FALSE(app.state.toast);
  EXPECT_EQ(app.state.externalEdits.size(), 1u);
}

TEST(Frame, DroppedFilesAreRouted) {
  base::testing::TempDir dir;
  const auto photo = dir.path() / "IMG_1.JPG";
  base::testing::write_file(photo, "not really a jpeg");
  OmbrevalisApp app;
  gui::Context ctx;
  gui::RawInput raw = at_time(1);
  // The two model files differ in the case of their ending, which must not matter. The last name
  // holds the byte 0xFF, which cannot occur in UTF-8.
  for (const auto& p : {dir.path() / "a.ONNX", dir.path() / "b.onnx", photo, dir.path() / std::string("bad\xff.jpg")}) {
    raw.dropped_files.push_back(gui::DroppedFile{p, p.filename().string()});
  }
  logic_pass(app, ctx, std::move(raw));
  // The first model file is inspected on a job's thread (the second
  // ignored): it cannot be read, and the toast says so; the name that is
  // not UTF-8 was skipped; the JPEG is being added in place, without the
  // import window.
  ASSERT_TRUE(app.import_task);
  ASSERT_TRUE(tasks::wait_for(app, ctx, "Inspect Face Model File", std::chrono::seconds(60)));
  ASSERT_TRUE(app.state.toast);
  // a.ONNX was never written, so opening it fails; the system's reason goes into the toast,
  // finished with a full stop.
  EXPECT_EQ(app.state.toast->text, "Cannot read `" + (dir.path() / "a.ONNX").string() + "`: No such file or directory.");
  ASSERT_TRUE(app.import_task);
  EXPECT_FALSE(app.state.dialog);
  // This is a limit for a hanging import, not a fixed wait: the loop ends as soon as the task is
  // gone.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The task is taken off by a logic pass, so sleeping alone would not end it. Input time moves
  // 0.02 s a pass, while the short real sleep leaves the worker time to get on.
  for (double t = 2; app.import_task && std::chrono::steady_clock::now() < until; t += 0.02) {
    logic_pass(app, ctx, at_time(t));
    if (app.import_task) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Of the four files one became a photo: the model files and the skipped name left nothing in the
  // catalog. Its content is no real JPEG, and it is added all the same.
  ASSERT_EQ(app.session.catalog.photos().size(), 1u);
  EXPECT_EQ(app.session.catalog.photos().begin()->second->file_name, "IMG_1.JPG");

  // A new app on the same context, so the toast and the catalog start empty.
  OmbrevalisApp only_bad;
  gui::RawInput bad = at_time(1);
  bad.dropped_files.push_back(gui::DroppedFile{dir.path() / std::string("x\xfe.jpg"), "x"});
  logic_pass(only_bad, ctx, std::move(bad));
  ASSERT_TRUE(only_bad.state.toast);
  EXPECT_EQ(only_bad.state.toast->text, "Skipped files whose names are not valid UTF-8: 1");

  // A readable model file opens its licence dialog.
  OmbrevalisApp models;
  // The file can be read but holds no network, and the dialog opens for it nevertheless. The
  // second model file does not exist; since it is ignored, no toast complains about it.
  base::testing::write_file(dir.path() / "face.ONNX", "not a network");
  gui::RawInput m = at_time(1);
  m.dropped_files.push_back(gui::DroppedFile{dir.path() / "face.ONNX", "face.ONNX"});
  m.dropped_files.push_back(gui::DroppedFile{dir.path() / "other.onnx", "other.onnx"});
  logic_pass(models, ctx, std::move(m));
  EXPECT_FALSE(models.state.dialog) << "it opens once the file is inspected";
  ASSERT_TRUE(tasks::wait_for(models, ctx, "Inspect Face Model File", std::chrono::seconds(60)));
  EXPECT_FALSE(models.state.toast);
  ASSERT_TRUE(models.state.dialog);
  const auto* face = models.state.dialog->get<state::dialogs::FaceModel>();
  ASSERT_TRUE(face);
  // The dialog belongs to the first file dropped, and the licence starts out not accepted.
  EXPECT_EQ(face->path, (dir.path() / "face.ONNX").string());
  EXPECT_FALSE(face->accepted);
}

// A pipe, a link to a device and another user's link (to a private photo)
// dropped on the window are left out by name, with their reasons, and the
// photo dropped with them is added.
TEST(Frame, DroppedPipesDevicesAndOthersLinksAreNamedAndLeftOut) {
  base::testing::TempDir dir;
  const fs::path shared = dir.path() / "team", mine = dir.path() / "home/private.jpg";
  // Two folders: one open to everybody, which holds what is dropped, and one closed to others,
  // which holds the photo the link leads to.
  fs::create_directories(shared);
  fs::create_directories(mine.parent_path());
  ::chmod(shared.c_str(), 0777);
  ::chmod(mine.parent_path().c_str(), 0700);
  ASSERT_TRUE(engine::testing::write_jpeg_with_bits(mine, 0644));
  ASSERT_TRUE(engine::testing::write_jpeg_with_bits(shared / "IMG_1.jpg", 0644));
  // Opening a pipe for reading waits until somebody writes to it, so it has to be recognised
  // before it is opened or the app would hang.
  ASSERT_EQ(::mkfifo((shared / "pipe.jpg").c_str(), 0666), 0);
  // Reading this device never comes to an end, so a link to it must not be followed as if it led
  // to a photo.
  fs::create_symlink("/dev/zero", shared / "zero.jpg");
  fs::create_symlink(mine, shared / "theirs.jpg");
  // lchown changes the owner of the link itself, not of the photo behind it. Ordinary users may
  // not give files away; when the call fails the link stays the test's own and is not among the
  // refused files, which changes the text expected below.
  const bool others = ::lchown((shared / "theirs.jpg").c_str(), 65534, 65534) == 0;
  OmbrevalisApp app;
  gui::Context ctx;
  gui::RawInput raw = at_time(1);
  for (const char* name : {"pipe.jpg", "zero.jpg", "theirs.jpg", "IMG_1.jpg"})
    raw.dropped_files.push_back(gui::DroppedFile{shared / name, name});
  logic_pass(app, ctx, std::move(raw));
  ASSERT_TRUE(app.state.toast);
  // The first refused file is named with its reason and the rest are counted: the pipe and the
  // device make "1 other", and another user's link makes it 2.
  EXPECT_EQ(app.state.toast->text, "Not added: " + (shared / "pipe.jpg").string() + ": not a regular file: a named pipe" +
                                       (others ? " (and 2 other dropped files)" : " (and 1 other dropped file)"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (double t = 2; app.import_task && std::chrono::steady_clock::now() < until; t += 0.02) {
    logic_pass(app, ctx, at_time(t));
    if (app.import_task) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> added;
  for (const auto& [id, p] : app.session.catalog.photos()) added.push_back(p->file_name);
  EXPECT_EQ(added, std::vector<std::string>{"IMG_1.jpg"});
  // In German, the reason too.
  OmbrevalisApp german;
  german.state.language = i18n::Locale::De;
  gui::RawInput one = at_time(1);
  one.dropped_files.push_back(gui::DroppedFile{shared / "zero.jpg", "zero.jpg"});
  logic_pass(german, ctx, std::move(one));
  // The pass switched the language of the whole process to German. It is set back before the
  // checks because an ASSERT that fails leaves the test at once, and later tests would then run in
  // German; the toast's text is already made and does not change.
  i18n::set_language(i18n::Locale::En);
  ASSERT_TRUE(german.state.toast);
  EXPECT_EQ(german.state.toast->text,
            "Nicht hinzugefügt: " + (shared / "zero.jpg").string() + ": keine gewöhnliche Datei: ein Gerät");
}

// A command waiting for its file dialog runs again, with the answer, in the
// frame after the dialog answered.
TEST(Frame, FileDialogAnswersRunTheirCommand) {
  base::testing::TempDir dir;
  base::testing::write_file(dir.path() / "face.onnx", "not a network");
  OmbrevalisApp app;
  gui::Context ctx;
  // This file dialog answers at once: the path is already in the channel when the receiver is
  // handed back. The sender ends with the call, and the value waits until a frame takes it.
  app.services.pick = [&](const pick::PickRequest&) -> std::expected<Receiver<Paths>, std::string> {
    auto [tx, rx] = channel<Paths>();
    tx.send({(dir.path() / "face.onnx").string()});
    // A name from a structured binding is not moved by a plain return, so the move is written out.
    return std::move(rx);
  };
  // The command succeeds although no file is known yet; it is kept among pending_picks until the
  // answer comes.
  ASSERT_TRUE(app.run_typed("dialog.faceModel", json::Value::object()));
  EXPECT_FALSE(app.state.dialog);
  logic_pass(app, ctx, at_time(1));
  // This pass took the answer and ran the command again. That only started the inspection, so the
  // dialog is not there until the job has ended.
  EXPECT_TRUE(app.pending_picks.empty());
  ASSERT_TRUE(tasks::wait_for(app, ctx, "Inspect Face Model File", std::chrono::seconds(60)));
  ASSERT_TRUE(app.state.dialog);
  EXPECT_EQ(app.state.dialog->kind_name(), "faceModel");
}


// Gives the path as JSON text, with its quotes and escapes, so that it can be put into the
// hand-written parameters below whatever characters it holds.
std::string quoted(const std::string& p) { return json::to_text(json::Value(p)); }

// Watched: the named files opened on this thread (the window's) below
// `folder`, while it lives.
struct Watched {
  std::mutex mutex;
  std::vector<std::string> opened;
  explicit Watched(const fs::path& folder) {
    // The hook is not tied to one thread, so calls from a job's thread can reach it as well. The
    // thread to look for is noted here, which means that a Watched has to be built on the thread
    // the app's passes run on.
    engine::regular::watch_named_opens([this, self = std::this_thread::get_id(), under = folder.string()](const std::string& p) {
      // Opens by jobs are what the test wants to see happen, and files outside the folder do not
      // concern it, so both are passed over.
      if (std::this_thread::get_id() != self || !p.starts_with(under)) return;
      std::lock_guard lock(mutex);
      opened.push_back(p);
    });
  }
  // The hook refers to this object, so it is removed before the list and the mutex are gone.
  ~Watched() { engine::regular::watch_named_opens(nullptr); }
};

// ReadRoads: the files the roads read, and an app for each road: three
// photos captured within the track, a folder for face models.
struct ReadRoads {
  // Stands before files, whose path is made from it: members are set up in the order they are
  // written.
  base::testing::TempDir t{"ov-frame-reads"};
  fs::path files = t / "files";
  ReadRoads() {
    fs::create_directories(files);
    // A table of size 2 needs 2 × 2 × 2 = 8 lines of colours, which is what follows the first
    // line.
    base::testing::write_file(files / "warm.cube",
                              std::string_view("LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n"));
    base::testing::write_file(files / "mine.zvpreset",
                              std::string_view(R"({"format":"ombrevalis.preset","version":1,"presets":[)"
                                               R"({"id":"m","name":"Mine","group":"G","settings":{}}]})"));
    base::testing::write_file(files / "s.zvcurve", engine::cmd::curves::to_file({{"S Curve", {{0, 0}, {0.3, 0.2}, {1, 1}}, {}, {}, {}, false}}));
    // The tab puts Paris under Places. Both lines are keywords, so the import later reports 2.
    base::testing::write_file(files / "words.txt", std::string_view("Places\n\tParis\n"));
    // The track runs from 10:00:00 to 10:01:00. prepare() dates its three photos 10:00:30, halfway
    // between the two points, so all three can be tagged.
    base::testing::write_file(files / "track.gpx",
                              std::string_view(R"(<gpx><trk><trkseg><trkpt lat="10" lon="20"><time>2024-05-01T10:00:00Z</time></trkpt>)"
                                               R"(<trkpt lat="11" lon="21"><time>2024-05-01T10:01:00Z</time></trkpt></trkseg></trk></gpx>)"));
    // Unlike the plain text used in the drop tests, this is a detector that can be installed,
    // which the last steps of the dialog's road need.
    base::testing::write_file(files / "my_yunet.onnx", faces::testing::red_dot_detector());
    EXPECT_TRUE(engine::testing::write_jpeg_with_bits(files / "p.jpg", 0644));
    EXPECT_TRUE(engine::testing::write_jpeg_with_bits(files / "moved.jpg", 0644));
    // The photo's sidecar, written by another program.
    base::testing::write_file(files / "p.xmp", std::string_view(R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF )"
                                                                 R"(xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">)"
                                                                 R"(<rdf:Description xmlns:xmp="http://ns.adobe.com/xap/1.0/" )"
                                                                 R"(xmp:Rating="3"/></rdf:RDF></x:xmpmeta>)"));
  }
  std::string at(std::string_view name) const { return (files / std::string(name)).string(); }
  // Brings an app to the same starting state each time, so that the answers of two apps can be
  // compared. The files are shared by all of them, while the catalog and the models folder belong
  // to one app.
  void prepare(OmbrevalisApp& app, std::string_view name) const {
    for (std::uint64_t i = 1; i <= 3; ++i) {
      catalog::testing::must(app.session.catalog, catalog::ops::AddPhoto{catalog::testing::photo(i)});
      catalog::testing::must(app.session.catalog, catalog::ops::SetCaptured{catalog::model::PhotoId{i}, "2024-05-01T10:00:30Z"});
    }
    // A photo whose file is read whole (its metadata).
    catalog::testing::must(app.session.catalog, catalog::ops::AddPhoto{catalog::testing::photo(4, at("p.jpg"))});
    // The selection leaves out photo 4, the one with a real file behind it; commands about that
    // file name it by its id.
    app.session.selection.ids = {catalog::model::PhotoId{1}, catalog::model::PhotoId{2}, catalog::model::PhotoId{3}};
    // The folder carries the road's name, so a model installed by one app is not found by the
    // next.
    const fs::path models = t / std::string(name) / "models";
    fs::create_directories(models);
    app.session.face_model_dir = models.string();
  }
};

// Every command that reads files the user names, run in the window by
// command, and every road of the window to them (the menus' imports, the
// face-model dialog and its install, files dropped on the window), reads
// them on a job's thread: none is opened on the window's, the job is
// listed while it runs, and its answer is the engine's.
TEST(Frame, FilesTheUserNamesAreReadOffTheWindowsThread) {
  const ReadRoads roads;
  // One row for each command the engine lists as reading files. Photo 4 is the one with a file on
  // disk, so the photo commands use its id.
  const std::map<std::string_view, std::string> engine_params = {
      {"curve.importPresets", R"({"paths":[)" + quoted(roads.at("s.zvcurve")) + "]}"},
      {"keyword.import", R"({"path":)" + quoted(roads.at("words.txt")) + "}"},
      {"photo.autoTagTracklog", R"({"path":)" + quoted(roads.at("track.gpx")) + "}"},
      {"profile.import", R"({"paths":[)" + quoted(roads.at("warm.cube")) + "]}"},
      {"preset.import", R"({"paths":[)" + quoted(roads.at("mine.zvpreset")) + "]}"},
      {"faces.models.inspect", R"({"path":)" + quoted(roads.at("my_yunet.onnx")) + "}"},
      {"faces.models.install", R"({"acknowledged":true,"path":)" + quoted(roads.at("my_yunet.onnx")) + "}"},
      {"photo.allMetadata", R"({"id":4})"},
      {"photo.reload", R"({"ids":[4]})"},
      {"photo.duplicate", R"({"ids":[4]})"},
      {"photo.relink", R"({"id":4,"path":)" + quoted(roads.at("moved.jpg")) + "}"},
      {"photo.saveMetadataToFile", R"({"ids":[4]})"},
      {"photo.readMetadataFromFile", R"({"ids":[4]})"},
  };
  // The job a road starts, run to its end: its answer (null for a road
  // nothing waits on) and what this thread opened meanwhile.
  const auto ended = [](OmbrevalisApp& app, gui::Context& ctx, std::string_view label, bool answered) {
    std::optional<Receiver<json::Value>> reply;
    // A road that a request waits on leaves its job's id in started_job. A channel is tied to that
    // id before the job is run to its end, because that is when the answer is sent.
    if (answered) {
      EXPECT_TRUE(app.started_job) << label;
      // The check above has already failed the test; returning here avoids reading an id that is
      // not there.
      if (!app.started_job) return json::Value();
      auto [tx, rx] = channel<json::Value>();
      app.job_replies.emplace_back(*app.started_job, tx);
      reply = std::move(rx);
    }
    // Looked at before waiting: the job has to be listed while it runs, and the road must not have
    // started a second one.
    EXPECT_EQ(app.session.activity.list().size(), 1u) << label;
    EXPECT_TRUE(tasks::wait_for(app, ctx, label, std::chrono::seconds(60))) << label;
    json::Value got;
    // recv_now does not wait, so the answer has to be there by the time wait_for returns.
    if (reply) {
      EXPECT_EQ(reply->recv_now(got), Recv::value) << label;
    }
    // A job that succeeded has its answer under "result". Anything else is given back whole, so
    // that a caller can look for "error" in it.
    const json::Value* result = got.find("result");
    return result ? *result : got;
  };
  // The list comes from the engine and not from the table, so a command added there fails here
  // until it gets a row.
  for (const std::string_view id : engine::cmd::reads::ids()) {
    ASSERT_TRUE(engine_params.contains(id)) << id << " reads files: give it a row";
    const json::Value params = *json::parse(engine_params.at(id));
    // Runs the command straight in the engine, on this thread, to learn the answer to expect. It
    // has an app of its own because several of the commands change the catalog, and the second run
    // must start from the same state.
    OmbrevalisApp whole;
    roads.prepare(whole, std::string(id) + "-whole");
    auto expected = whole.session.execute(id, params);
    ASSERT_TRUE(expected) << id << ": " << expected.error().message();
    OmbrevalisApp app;
    gui::Context ctx;
    roads.prepare(app, id);
    // Watching begins after the direct run, which opens the same files on this thread and would
    // fill the list.
    Watched watched(roads.files);
    auto started = app.run_typed(id, params);
    ASSERT_TRUE(started) << id << ": " << started.error().message;
    // The command answers at once, with "background" in place of its result; the result itself
    // comes through ended().
    EXPECT_TRUE(started->find("background")) << id << ": " << json::to_text(*started);
    EXPECT_EQ(json::to_text(ended(app, ctx, engine::cmd::find_command(id)->label, true)), json::to_text(*expected)) << id;
    // The name is read from the list only when the check fails, and then the list has an entry.
    EXPECT_TRUE(watched.opened.empty()) << id << " opened " << watched.opened.front();
  }

  // One way from the window to a job that reads files: how it is started, the label under which
  // the job is waited for, and what it must leave behind. check also gets the job's answer, which
  // is null for a road with answered set to false.
  struct Road {
    std::string_view name, label;
    std::function<void(OmbrevalisApp&, gui::Context&)> start;
    std::function<void(const OmbrevalisApp&, const json::Value&)> check;
    bool answered = true;  // a control request waits for its answer
  };
  const auto run = [](std::string_view id, std::string params) {
    // The function is called after run() has returned, so it keeps copies. id is a view and copies
    // no characters; it has to name text that stays, as the literals in the table do.
    return [id, params](OmbrevalisApp& app, gui::Context&) {
      auto r = app.run_typed(id, *json::parse(params));
      EXPECT_TRUE(r && r->find("background")) << id << ": " << (r ? json::to_text(*r) : r.error().message);
    };
  };
  const auto dropped = [](std::vector<std::string> paths) {
    // Each path becomes one dropped file and all arrive in a single pass, as when several files
    // are let go together.
    return [paths](OmbrevalisApp& app, gui::Context& ctx) {
      gui::RawInput raw = at_time(1);
      for (const auto& p : paths) raw.dropped_files.push_back(gui::DroppedFile{p, fs::path(p).filename().string()});
      logic_pass(app, ctx, std::move(raw));
    };
  };
  // Builds the check for roads whose only visible result is a toast; the answer is not looked at.
  // The text is a view here too, so it has to be a literal.
  const auto toast = [](std::string_view text) {
    return [text](const OmbrevalisApp& app, const json::Value&) {
      ASSERT_TRUE(app.state.toast) << text;
      EXPECT_EQ(app.state.toast->text, text);
    };
  };
  // Shared by the menu's road and the dropped file's: both have to end in the same dialog, for the
  // same path.
  const auto model_dialog = [&](const OmbrevalisApp& app, const json::Value&) {
    ASSERT_TRUE(app.state.dialog);
    const auto* d = app.state.dialog->get<state::dialogs::FaceModel>();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->path, roads.at("my_yunet.onnx"));
    EXPECT_EQ(json::to_text(*d->offer.find("kind")), R"("draft")");
  };
  const Road ui_roads[] = {
      {"file.importPresets", "Import Presets",
       run("file.importPresets", R"({"paths":[)" + quoted(roads.at("warm.cube")) + "," + quoted(roads.at("mine.zvpreset")) + "]}"),
       [](const OmbrevalisApp& app, const json::Value& answer) {
         ASSERT_TRUE(app.state.toast);
         // One command takes both kinds of file and sorts them itself: the .cube file counts as a
         // profile, the other as a preset, and the two reports are joined in one toast.
         EXPECT_EQ(app.state.toast->text, "Imported 1 profile (Profile browser ▸ their groups) · Imported 1 preset");
         EXPECT_EQ(answer.find("profiles")->find("imported")->as_array().size(), 1u) << json::to_text(answer);
       }},
      {"file.importKeywords", "Import Keywords", run("file.importKeywords", R"({"path":)" + quoted(roads.at("words.txt")) + "}"),
       toast("Added 2 keywords")},
      {"file.importCurvePresets", "Import Point Curve Presets",
       run("file.importCurvePresets", R"({"paths":[)" + quoted(roads.at("s.zvcurve")) + "]}"),
       toast("Imported 1 point curve preset")},
      {"photo.tagFromTracklog", "Auto-Tag Photos from Tracklog",
       run("photo.tagFromTracklog", R"({"offset":"","path":)" + quoted(roads.at("track.gpx")) + "}"),
       toast("Tagged 3 photos from the tracklog")},
      {"dialog.faceModel", "Inspect Face Model File",
       run("dialog.faceModel", R"({"path":)" + quoted(roads.at("my_yunet.onnx")) + "}"), model_dialog},
      {"a dropped model", "Inspect Face Model File", dropped({roads.at("my_yunet.onnx")}), model_dialog, false},
      {"dialog.allMetadata", "All Metadata", run("dialog.allMetadata", R"({"id":4})"),
       [](const OmbrevalisApp& app, const json::Value&) {
         ASSERT_TRUE(app.state.dialog);
         const auto* d = app.state.dialog->get<state::dialogs::AllMetadata>();
         // The dialog opens with its metadata already in it, because the job has been run to its
         // end before this check.
         ASSERT_TRUE(d && d->metadata);
         EXPECT_EQ(d->title, "p.jpg");
         EXPECT_TRUE(d->metadata->find("exif") && d->metadata->find("xmp")) << json::to_text(*d->metadata);
       }},
      {"a dropped preset", "Import Presets", dropped({roads.at("mine.zvpreset")}), toast("Imported 1 preset"), false},
  };
  for (const Road& road : ui_roads) {
    OmbrevalisApp app;
    gui::Context ctx;
    roads.prepare(app, road.name);
    // Watching starts before the road does, so a read made directly by the command or by the pass
    // that takes the drop is caught as well.
    Watched watched(roads.files);
    road.start(app, ctx);
    const json::Value answer = ended(app, ctx, road.label, road.answered);
    road.check(app, answer);
    EXPECT_TRUE(watched.opened.empty()) << road.name << " opened " << watched.opened.front();
    // Only the dialog has a second job, its install; the other roads are done here.
    if (road.name != "dialog.faceModel") continue;
    // The dialog's install: copied and tested on a job's thread, then the
    // Faces tab.
    app.state.dialog->get<state::dialogs::FaceModel>()->accepted = true;
    // The licence has to be accepted first. Confirming then starts the install's job and does not
    // wait for it.
    ASSERT_TRUE(dialogs::confirm_open(app, &ctx));
    (void)ended(app, ctx, "Install Face Model", false);
    // The same watcher is still in place, so its list covers the inspection and the install
    // together.
    EXPECT_TRUE(watched.opened.empty()) << "the install opened " << watched.opened.front();
    ASSERT_TRUE(app.state.dialog);
    // The model dialog has been replaced by the settings, and the toast names the installed model.
    EXPECT_EQ(app.state.dialog->kind_name(), "settings");
    ASSERT_TRUE(app.state.toast);
    EXPECT_TRUE(app.state.toast->text.find("my_yunet") != std::string::npos) << app.state.toast->text;
  }

  // A track log refused once it is read (gone meanwhile) says why in an
  // error toast, as the menu says a refusal that comes at once.
  OmbrevalisApp app;
  gui::Context ctx;
  roads.prepare(app, "gone track");
  // This file was never written. The command still starts well, because the file is missed only
  // when the job tries to read it.
  const std::string gone = roads.at("gone.gpx");
  run("photo.tagFromTracklog", R"({"offset":"","path":)" + quoted(gone) + "}")(app, ctx);
  // There is no "result" in this answer, so ended() gives it back whole and the error can be found
  // in it.
  const json::Value answer = ended(app, ctx, "Auto-Tag Photos from Tracklog", true);
  EXPECT_TRUE(answer.find("error")) << json::to_text(answer);
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->kind, state::ToastKind::error);
  // The toast has to name the file, since by the time the job fails the user may be busy with
  // something else.
  EXPECT_NE(app.state.toast->text.find(gone), std::string::npos) << app.state.toast->text;
}

}  // namespace
}  // namespace ui
