/*
 * Runs the application's per-frame code without a real window and checks what each frame leaves
 * behind: output commands, shapes, fonts, theme, toasts and display profile. Most tests build a
 * Window, change the app's state or services directly, then call step() and read the result, so
 * the number of steps is part of what is being tested. Fonts are not ready after the first step,
 * which is why tests of drawing need at least two. The title, toast wording and worker count tests
 * call the app's functions without running a frame.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing.hpp"
#include "gui/harness.hpp"
#include "ui/app.hpp"
#include "ui/theme.hpp"
#include "ui/workspace.hpp"

namespace ui {
namespace {

// Keeps the title commands of one frame's output, in order, and passes over other viewport
// commands. An empty result means that frame sent no title.
std::vector<std::string> titles(const gui::FullOutput& out) {
  std::vector<std::string> t;
  for (const auto& c : out.viewport_commands) {
    if (const auto* title = c.get<gui::ViewportCommand::Title>()) t.push_back(title->title);
  }
  return t;
}

// A headless window running both halves of the frame each pass.
struct Window {
  OmbrevalisApp app;
  bool drawn = false;
  // Declared after app because its callback uses app through `this`; members are destroyed in
  // reverse order, so the harness goes first.
  gui::testing::Harness h;
  Window()
      : h(
            [] {
              gui::testing::HarnessOptions o;
              o.size = gui::vec2(1400, 800);
              return o;
            }(),
            [this](gui::Ui& ui) {
              // logic() runs before ui() within a pass, so state a test changed before step() is
              // taken up by logic() first.
              app.logic(ui.ctx());
              app.ui(ui);
              drawn = app.fonts_ready;
            }) {
    app.state.docking = docking::Workspace::default_workspace();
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
  EXPECT_EQ(theme::current(w.h.ctx()), theme::ThemeKind::Charcoal);

  w.h.step();
  EXPECT_TRUE(w.app.fonts_ready);
  EXPECT_EQ(titles(w.h.output()), std::vector<std::string>{"Kessimbra Veloro"});  // in-memory session
  EXPECT_FALSE(w.h.output().shapes.empty());  // the docked panels
  EXPECT_GE(w.app.peak_frame_ms, w.app.frame_ms);
  w.h.step();
  EXPECT_TRUE(titles(w.h.output()).empty());  // sent once per library

  // A language change rebuilds the fonts; drawing goes on in that frame.
  w.app.state.language = i18n::Locale::Ja;
  // Unlike a change made before the fonts were first ready, this one does not drop fonts_ready:
  // the new language's fonts are in place within the same step.
  w.h.step();
  EXPECT_TRUE(w.app.fonts_ready);
  EXPECT_EQ(w.app.font_language, i18n::Locale::Ja);
}

// The language changes between the first and second steps, so the second, which would otherwise
// have the fonts ready, ends without them and a third is needed.
TEST(Frame, LanguageChosenBeforeFontsReadyDelaysThemByAFrame) {
  Window w;
  w.h.step();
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
  // One window serves all the cases, so each also checks a switch from the theme before it.
  // Automatic with no system answer falls to the dark choice, and an explicit light or dark mode
  // wins over an opposite system theme.
  for (const Case& c : {Case{M::automatic, std::nullopt, theme::ThemeKind::Midnight},
                        Case{M::automatic, SystemTheme::light, theme::ThemeKind::Paper},
                        Case{M::automatic, SystemTheme::dark, theme::ThemeKind::Midnight},
                        Case{M::light, SystemTheme::dark, theme::ThemeKind::Paper},
                        Case{M::dark, SystemTheme::light, theme::ThemeKind::Midnight}}) {
    w.app.state.settings.appearanceMode = c.mode;
    w.app.state.settings.darkTheme = state::DarkTheme::midnight;
    w.app.state.settings.lightTheme = state::LightTheme::paper;
    // The callback stays in the app's services after this iteration, so it captures its own copy
    // of the value.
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
  EXPECT_EQ(app.window_title(), "Kessimbra Veloro — Family Photos");
}

TEST(Frame, UnsavedToastsInEveryLanguage) {
  EXPECT_EQ(unsaved_toast(i18n::Locale::En, 1, "disk full"),
            "1 change saved in memory but not written to disk: disk full — Kessimbra Veloro will retry");
  EXPECT_EQ(unsaved_toast(i18n::Locale::En, 3, "disk full"),
            "3 changes saved in memory but not written to disk: disk full — Kessimbra Veloro will retry");
  EXPECT_EQ(unsaved_toast(i18n::Locale::De, 3, "x"),
            "Änderungen nur im Arbeitsspeicher gespeichert: 3: x — Kessimbra Veloro versucht es erneut");
  EXPECT_EQ(unsaved_toast(i18n::Locale::ZhHans, 2, "x"),
            "2 项更改已保存在内存中，但未写入磁盘：x — Kessimbra Veloro 会重试");
  // Whatever a language's word order, the count and the reason must both survive into its text.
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
  // Zero cores and an unknown count differ: 0 gives the 2 workers that 1 core gets, while nullopt
  // gives 4. More cores do not scale evenly: 4 give 3 and 16 give 6.
  for (const Case& c : {Case{1, 2}, Case{4, 3}, Case{16, 6}, Case{std::nullopt, 4}, Case{0, 2}}) {
    // 999 only labels the unknown count in a failure message.
    EXPECT_EQ(OmbrevalisApp::render_workers(c.cores), c.want) << c.cores.value_or(999);
  }
}

TEST(Frame, ANewToastReplacesTheOneShowing) {
  Window w;
  w.h.step();
  w.app.toast_error(&w.h.ctx(), "broken");
  w.app.toast_for(&w.h.ctx(), "done", 1.4);
  ASSERT_TRUE(w.app.state.toast);
  EXPECT_EQ(w.app.state.toast->text, "done");
  // No step runs between the toast and this check, so the input time is still the one the expiry
  // was computed from.
  EXPECT_DOUBLE_EQ(w.app.state.toast->until, w.h.ctx().input().time + 1.4);
}

TEST(Frame, DisplayProfileFileAndScreen) {
  Window w;
  int screen_asked = 0;
  w.app.services.display_profile = [&]() -> std::optional<std::vector<std::uint8_t>> {
    ++screen_asked;
    return std::nullopt;
  };
  w.h.step();
  EXPECT_EQ(screen_asked, 1) << "no profile file: the screen's is followed";
  EXPECT_FALSE(w.app.state.toast);

  w.app.state.settings.displayProfile = "/nonexistent/monitor.icc";
  w.h.step();
  ASSERT_TRUE(w.app.state.toast);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(w.app.state.toast->text.rfind("Display profile not used: ", 0), 0u) << w.app.state.toast->text;
  EXPECT_DOUBLE_EQ(w.app.state.toast->until, w.h.ctx().input().time + 6.0);
  ASSERT_TRUE(w.app.display_profile_error);
  EXPECT_EQ(w.app.state.toast->text, "Display profile not used: " + *w.app.display_profile_error);
  EXPECT_FALSE(w.app.renderer.display);
  // Not tried again until the setting changes; the screen is not asked
  // while a file is chosen.
  w.app.state.toast.reset();
  // The toast was cleared first, so a second attempt at the same unreadable file would show up as
  // a new one.
  w.h.step();
  EXPECT_FALSE(w.app.state.toast);
  EXPECT_EQ(screen_asked, 1);
  // Cleared: the screen's profile again.
  w.app.state.settings.displayProfile.clear();
  w.h.step();
  EXPECT_FALSE(w.app.state.toast);
  EXPECT_FALSE(w.app.display_profile_error);
  EXPECT_EQ(screen_asked, 2);
}

TEST(Frame, TheSecondFrameDrawsTheWorkspace) {
  OmbrevalisApp app;
  app.state.docking = docking::Workspace::default_workspace();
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
  // Stops here if the fonts are missing, since the image comparison would then be of an empty
  // frame.
  ASSERT_TRUE(app.fonts_ready);
  // An empty result means the frame matches the stored image; otherwise it holds the description
  // printed on failure.
  auto diff = h.check_golden("workspace");
  EXPECT_FALSE(diff) << *diff;
}

}  // namespace
}  // namespace ui
