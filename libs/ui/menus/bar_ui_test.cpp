#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/testing.hpp"
#include "gui/containers.hpp"
#include "gui/harness.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/menus/level.hpp"
#include "ui/menus/bar_ui.hpp"
#include "ui/menus/shortcuts.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::menu_bar_ui_test {
namespace {

json::Value j(std::string_view text) { return json::parse(text).value(); }

// Bar: the in-window bar of a demo library in a headless window, with the
// widget registry of the last pass.
struct Bar {
  OmbrevalisApp app;
  widgets::Registry registry;
  std::optional<float> available;  // none: the whole width
  bool keys = false;               // the shortcut handler runs after the bar
  gui::testing::Harness h;

  explicit Bar(gui::Vec2 size = {900, 600})
      : h(gui::testing::HarnessOptions{size, 1, std::nullopt, true, gui::Color32::from_rgb(12, 12, 12),
                                       base::testing::source_dir().string() + "/libs/ui/testdata"},
          [this](gui::Ui& root) {
          widgets::take_registry(root.ctx());
          root.horizontal([&](gui::Ui& row) {
            menubar::show_in_window(app, row, available.value_or(row.available_width()));
          });
          if (keys) shortcuts::handle(app, root.ctx());
          registry = widgets::take_registry(root.ctx());
        }) {
    app.session = engine::Session::with_demo();
    auto first = app.session.visible_cloned().front();
    EXPECT_TRUE(app.session.execute("library.select", j("{\"ids\":[" + std::to_string(first.value) + "]}")));
    h.step();
  }
  std::optional<gui::Rect> rect(std::string_view name) const {
    for (const auto& [id, r] : registry)
      if (id == name) return r;
    return std::nullopt;
  }
  bool shows(std::string_view name) const { return rect(name).has_value(); }
  void click(std::string_view name) {
    auto r = rect(name);
    ASSERT_TRUE(r) << name;
    h.click_at(r->center());
    h.run();
  }
  void hover(std::string_view name) {
    auto r = rect(name);
    ASSERT_TRUE(r) << name;
    h.move_to(r->center());
    h.run();
  }
};

TEST(MenuBarUi, ClickOpensHoverSwitchesClickKeeps) {
  Bar b;
  ASSERT_TRUE(b.shows("menu:File"));
  EXPECT_FALSE(b.shows("menu-level:1"));
  b.hover("menu:Edit");
  EXPECT_FALSE(b.shows("menu-level:1")) << "hovering opens nothing while no menu is open";
  b.click("menu:File");
  ASSERT_TRUE(b.shows("menu-level:1"));
  EXPECT_TRUE(b.shows("menusub:Import from Device"));
  b.hover("menu:Edit");
  ASSERT_TRUE(b.shows("menu-level:1"));
  EXPECT_TRUE(b.shows("menusub:Language")) << "the Edit menu took over";
  b.click("menu:Edit");
  EXPECT_TRUE(b.shows("menusub:Language")) << "clicking the hover-opened title keeps it";
  b.click("menu:Edit");
  EXPECT_FALSE(b.shows("menu-level:1")) << "a second click closes it";
}

// An open menu takes the keyboard: its rows by the arrows and by their
// first letters, Enter to choose, Right and Left between the titles and
// into submenus; a key press reaches nothing behind it.
TEST(MenuBarUi, AnOpenMenuTakesTheKeyboard) {
  i18n::set_language(i18n::Locale::En);
  Bar b;
  b.keys = true;
  const auto active = *b.app.session.active();
  const auto rating = [&] { return b.app.session.catalog.photo(active)->rating; };
  const auto press = [&](gui::Key k, std::string text = {}) {
    b.h.key(k);
    if (!text.empty()) b.h.text(text);
    b.h.run();
  };
  b.click("menu:View");
  ASSERT_TRUE(b.shows("menu-level:1"));
  press(gui::Key::Num3, "3");
  EXPECT_EQ(rating(), 0) << "the rating key went to the menu";
  EXPECT_TRUE(b.shows("menu-level:1")) << "the menu stays open";
  // Down, Down: Square Grid; Enter chooses it and the menu closes.
  press(gui::Key::ArrowDown);
  press(gui::Key::ArrowDown);
  press(gui::Key::Enter);
  EXPECT_EQ(b.app.state.view, state::ViewMode::squareGrid);
  EXPECT_FALSE(b.shows("menu-level:1"));
  // A letter goes to the next row that begins with it.
  b.click("menu:View");
  press(gui::Key::P, "p");
  press(gui::Key::Enter);
  EXPECT_EQ(b.app.state.view, state::ViewMode::photoGrid);
  // Right: the next title (nothing chosen in View); Right on a submenu
  // row opens it, Left closes it, Left again goes back a title.
  b.click("menu:View");
  press(gui::Key::ArrowRight);
  EXPECT_TRUE(b.shows("menusub:Set Rating")) << "the Photo menu";
  press(gui::Key::S, "s");
  press(gui::Key::ArrowRight);
  EXPECT_TRUE(b.shows("menu-level:2"));
  press(gui::Key::ArrowLeft);
  EXPECT_FALSE(b.shows("menu-level:2"));
  EXPECT_TRUE(b.shows("menusub:Set Rating"));
  press(gui::Key::ArrowLeft);
  EXPECT_TRUE(b.shows("menusub:Grid Info")) << "back in View";
  // Escape closes it, and the key rates again.
  press(gui::Key::Escape);
  EXPECT_FALSE(b.shows("menu-level:1"));
  press(gui::Key::Num3, "3");
  EXPECT_EQ(rating(), 3);
}

TEST(MenuBarUi, AnOpenMenuTakesTheWindowsShortcutsToo) {
  // Each chord acts with the menus closed; with a menu open it is the
  // menu's: nothing changes and the menu stays open.
  i18n::set_language(i18n::Locale::En);
  const gui::Modifiers ctrl = gui::Modifiers::COMMAND();
  const gui::Modifiers ctrl_shift = ctrl | gui::Modifiers::SHIFT();
  struct Case {
    const char* what;
    gui::Key key;
    gui::Modifiers mods;
    std::function<void(OmbrevalisApp&)> before;  // a change for the chord to act on
    std::function<std::string(const OmbrevalisApp&)> state;
  };
  const auto active_photo = [](const OmbrevalisApp& app) { return app.session.catalog.photo(*app.session.active()); };
  const Case cases[] = {
      {"Ctrl+Z", gui::Key::Z, ctrl, [](OmbrevalisApp& app) { ASSERT_TRUE(app.run_typed("photo.rate", j(R"({"rating":4})"))); },
       [&](const OmbrevalisApp& app) { return std::to_string(active_photo(app)->rating); }},
      {"Ctrl+Shift+R", gui::Key::R, ctrl_shift,
       [](OmbrevalisApp& app) {
         ASSERT_TRUE(app.run_typed("develop.set", j(R"({"control":"light.exposure","value":1.5})")));
       },
       [&](const OmbrevalisApp& app) { return std::to_string(active_photo(app)->develop->light.exposure); }},
      {"Ctrl+[", gui::Key::OpenBracket, ctrl, [](OmbrevalisApp&) {},
       [&](const OmbrevalisApp& app) { return std::to_string(static_cast<int>(active_photo(app)->develop->orientation)); }},
      {"Ctrl+A", gui::Key::A, ctrl, [](OmbrevalisApp&) {},
       [](const OmbrevalisApp& app) { return std::to_string(app.session.selection.ids.size()); }},
      {"Ctrl+,", gui::Key::Comma, ctrl, [](OmbrevalisApp&) {},
       [](const OmbrevalisApp& app) { return std::string(app.state.dialog ? "a dialog" : "no dialog"); }},
  };
  for (const Case& c : cases) {
    for (const bool open : {true, false}) {
      Bar b;
      b.keys = true;
      c.before(b.app);
      b.h.run();
      const std::string was = c.state(b.app);
      if (open) {
        b.click("menu:Edit");
        ASSERT_TRUE(b.shows("menu-level:1")) << c.what;
      }
      b.h.key(c.key, c.mods);
      b.h.run();
      if (open) {
        EXPECT_EQ(c.state(b.app), was) << c.what << " acted behind the open menu";
        EXPECT_TRUE(b.shows("menu-level:1")) << c.what << ": the menu stays open";
      } else {
        EXPECT_NE(c.state(b.app), was) << c.what << " does nothing with the menus closed: the case shows nothing";
      }
    }
  }
}

TEST(MenuBarUi, NarrowWindowGetsOneMenuButton) {
  Bar b;
  b.available = 120;
  b.h.step();
  EXPECT_FALSE(b.shows("menu:File"));
  ASSERT_TRUE(b.shows("menu:all"));
  b.click("menu:all");
  for (std::string_view t : {"menusub:File", "menusub:Edit", "menusub:View", "menusub:Photo", "menusub:Window",
                             "menusub:Help"})
    EXPECT_TRUE(b.shows(t)) << t;
  b.hover("menusub:Photo");
  EXPECT_TRUE(b.shows("menu-level:2"));
  EXPECT_TRUE(b.shows("menusub:Set Rating"));
}

TEST(MenuBarUi, ALevelWiderThanTheWindowOpensInsideItOverItsParent) {
  // 340 points, in German: the View menu's rows need more than the window
  // has. The level opens over the menu it came from, inside the window,
  // every row inside it, its long labels cut with "…".
  i18n::set_language(i18n::Locale::De);
  Bar b({340, 560});
  b.available = 120;
  b.h.step();
  b.click("menu:all");
  b.hover("menusub:View");
  b.h.run();
  const auto level = b.rect("menu-level:2");
  ASSERT_TRUE(level);
  EXPECT_GE(level->min.x, -0.5f);
  EXPECT_LE(level->max.x, 340.5f);
  for (const auto& [id, r] : b.registry) {
    if (id.starts_with("menuitem:") || id.starts_with("menusub:")) {
      EXPECT_LE(r.max.x, 340.5f) << id;
    }
  }
  const gui::Rect parent = *b.rect("menu-level:1");
  EXPECT_TRUE(level->intersects(parent)) << "no room beside its parent: it opens over it";
  i18n::set_language(i18n::Locale::En);
}

TEST(MenuBarUi, TitlesCloseUpBeforeTheyReachPastTheirRoom) {
  // German titles are long: with room for them only 12 points apart, they
  // close up and end within 12 points past the room; with ample room they
  // stand 24 apart as always.
  i18n::set_language(i18n::Locale::De);
  Bar b;
  const float start = b.rect("menu:File")->min.x;
  const float full = b.rect("menu:Help")->max.x - start;
  EXPECT_NEAR(b.rect("menu:Edit")->min.x - b.rect("menu:File")->max.x, 24, 0.5);
  b.available = full - 40;
  b.h.step();
  ASSERT_TRUE(b.shows("menu:Help")) << "the titles still fit, closer together";
  EXPECT_LE(b.rect("menu:Help")->max.x - start, *b.available + 12.5f);
  EXPECT_LT(b.rect("menu:Edit")->min.x - b.rect("menu:File")->max.x, 24);
  b.available = 120;
  b.h.step();
  EXPECT_FALSE(b.shows("menu:Help"));
  EXPECT_TRUE(b.shows("menu:all"));
  i18n::set_language(i18n::Locale::En);
}

TEST(MenuBarUi, TallLevelScrollsAtItsSpeed) {
  Bar b({900, 300});
  b.click("menu:View");
  b.h.run();
  auto level = b.rect("menu-level:1");
  ASSERT_TRUE(level);
  EXPECT_LE(level->max.y, 300 - menu_level::EDGE_GAP + 0.5f) << "the level stays on the screen";
  // Resting on the lower arrow strip scrolls 600 points a second: 10 per
  // pass of the harness's 1/60 s clock.
  const gui::Pos2 down = gui::pos2(level->center().x, level->max.y - menu_level::ARROW_STRIP / 2);
  b.h.move_to(down);
  b.h.step();
  b.h.step();
  const auto before = b.rect("menusub:Grid Info");
  for (int i = 0; i < 6; ++i) b.h.step();
  const auto after = b.rect("menusub:Grid Info");
  ASSERT_TRUE(before && after);
  EXPECT_NEAR(before->min.y - after->min.y, 60.0f, 0.6f) << "six passes at 600 points per second";
}

TEST(MenuBarUi, ATallLevelsArrowStripsAreNamedInTheLanguage) {
  i18n::set_language(i18n::Locale::De);
  Bar b({900, 300});
  b.click("menu:View");
  b.h.run();
  ASSERT_TRUE(b.shows("menu-level:1"));
  EXPECT_TRUE(b.h.node("Menü nach oben scrollen"));
  EXPECT_TRUE(b.h.node("Menü nach unten scrollen"));
  EXPECT_FALSE(b.h.node("Scroll menu down"));
  i18n::set_language(i18n::Locale::En);
}

TEST(MenuBarUi, SubmenuOfALowRowOpensAbove) {
  Bar b({900, 420});
  b.click("menu:Edit");
  b.hover("menusub:Language");
  b.h.run();
  auto row = b.rect("menusub:Language");
  auto level = b.rect("menu-level:2");
  ASSERT_TRUE(row && level);
  EXPECT_LT(level->min.y, row->min.y) << "not enough room below the row: the level moved up";
  EXPECT_LE(level->max.y, 420 - menu_level::EDGE_GAP + 0.5f);
}

TEST(MenuBarUi, ChosenItemRunsOnce) {
  Bar b;
  const bool before = b.app.state.histogram;
  b.click("menu:View");
  // Items are buttons inside the level; find the Histogram row by its label.
  auto node = b.h.node("      " + std::string(i18n::tr("Histogram")));
  ASSERT_TRUE(node);
  b.h.click_at(node->rect.center());
  b.h.run();
  EXPECT_EQ(b.app.state.histogram, !before) << "toggled exactly once";
  EXPECT_FALSE(b.shows("menu-level:1")) << "the menu closed";
}

TEST(MenuBarUi, AChosenItemThatFailsSaysSoInAnErrorToast) {
  Bar b;
  // Nothing selected and a filter that shows nothing: no pair to compare.
  b.app.session.selection = {};
  ASSERT_TRUE(b.app.session.execute("library.filter", j(R"({"text": "no photo is named like this"})")));
  b.click("menu:View");
  auto node = b.h.node("      " + std::string(i18n::tr("Compare")));
  ASSERT_TRUE(node);
  b.h.click_at(node->rect.center());
  b.h.run();
  ASSERT_TRUE(b.app.state.toast);
  EXPECT_EQ(b.app.state.toast->text, "Compare needs at least two photos");
  EXPECT_EQ(b.app.state.toast->kind, state::ToastKind::error);
}

TEST(MenuBarUi, OpenMenuWithCascadeMatchesGolden) {
  Bar b({640, 480});
  b.h.run();
  b.click("menu:Photo");
  b.hover("menusub:Set Rating");
  b.h.run();
  auto err = b.h.check_golden("menu_bar_cascade");
  EXPECT_FALSE(err) << *err;
}

}  // namespace
}  // namespace ui::menu_bar_ui_test
