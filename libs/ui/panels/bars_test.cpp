#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <fstream>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/testing.hpp"
#include "catalog/journal.hpp"
#include "catalog/testing.hpp"

#include "gui/harness.hpp"
#include "ui/app/app.hpp"
#include "ui/app/command_error.hpp"
#include "ui/control/control.hpp"
#include "engine/lightroom/job.hpp"
#include "engine/session/chips.hpp"
#include "engine/store/library_folder.hpp"
#include "engine/store/store.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/activity.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/bottombar.hpp"
#include "ui/panels/library_problem.hpp"
#include "ui/panels/notices.hpp"
#include "ui/panels/second_window.hpp"
#include "ui/panels/settings/library.hpp"
#include "ui/panels/chips.hpp"
#include "ui/panels/toast.hpp"
#include "ui/panels/toolstrip.hpp"
#include "ui/panels/topbar.hpp"
#include "ui/state/workspace.hpp"
#include "ui/widgets/text_field.hpp"

namespace ui::panels {
namespace {

using i18n::Locale;

TEST(TopBar, SearchFieldWidthFollowsTheBarAndStaysCentred) {
  struct Case {
    float width;
    std::optional<float> menu;
    float field;
  };
  const Case cases[] = {
      {600, std::nullopt, 200},  {740, std::nullopt, 200}, {900, std::nullopt, 360},
      {1180, std::nullopt, 640}, {2000, std::nullopt, 640},
      // A wide in-window menu narrows the field, down to 200 at the least.
      {2000, 300, 640}, {2000, 700, 2 * (1000 - (140 + 700 + 24))}, {1000, 600, 200},
  };
  for (const Case& c : cases) {
    const topbar::Field f = topbar::search_field(0, c.width, c.menu);
    EXPECT_FLOAT_EQ(f.right - f.left, c.field) << c.width;
    EXPECT_FLOAT_EQ(f.centre, c.width / 2) << c.width;
    EXPECT_FLOAT_EQ((f.left + f.right) / 2, c.width / 2) << c.width;
  }
}

TEST(TopBar, FilterAndUnsavedTooltipsCountInEachLanguage) {
  EXPECT_EQ(topbar::filter_tooltip(Locale::En, 0), "Filter bar");
  EXPECT_EQ(topbar::filter_tooltip(Locale::En, 1), "Filter bar — 1 active filter");
  EXPECT_EQ(topbar::filter_tooltip(Locale::En, 3), "Filter bar — 3 active filters");
  EXPECT_EQ(topbar::filter_tooltip(Locale::PtBr, 2), "Barra de filtros — 2 filtros ativos");
  EXPECT_EQ(topbar::filter_tooltip(Locale::Ja, 2), "フィルターバー：2件適用中");

  EXPECT_EQ(topbar::unsaved_tooltip(Locale::En, 1, "disk full"),
            "1 change saved in memory but not written to disk: disk full\n"
            "Kessimbra Veloro retries automatically; quitting now would lose it.");
  EXPECT_TRUE(topbar::unsaved_tooltip(Locale::En, 4, "disk full").starts_with("4 changes saved"));
  EXPECT_TRUE(topbar::unsaved_tooltip(Locale::En, 4, "disk full").ends_with("would lose them."));
  EXPECT_EQ(topbar::unsaved_tooltip(Locale::Ja, 2, "x"),
            "2件の変更をディスクに保存できません：x\n自動で再試行します。終了すると変更が失われます");
  EXPECT_TRUE(topbar::unsaved_tooltip(Locale::Fr, 2, "x").starts_with("2 modifications enregistrées"));
}

TEST(TopBar, TheDragHandleMovesOnlyFromEmptyBarSpace) {
  int drags = 0;
  std::vector<bool> maximised;
  bool is_max = false;
  topbar::WindowOps ops;
  ops.start_drag = [&] { ++drags; };
  ops.set_maximised = [&](bool on) { maximised.push_back(on); };
  ops.maximised = [&] { return is_max; };
  const gui::Rect button = gui::Rect::from_center_size(gui::pos2(300, 20), gui::vec2(28, 28));
  ops.on_widget = [&](gui::Pos2 p) { return button.contains(p); };
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(800, 200);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    topbar::window_handle(ui, gui::Rect(gui::pos2(0, 0), gui::pos2(800, 42)), ops);
  });
  h.step();
  h.drag(gui::pos2(100, 20), gui::pos2(200, 30));
  h.run();
  EXPECT_EQ(drags, 1);
  h.drag(button.center(), gui::pos2(400, 30));  // began on a button
  h.run();
  EXPECT_EQ(drags, 1);
  h.run();
  h.click_at(gui::pos2(100, 20), gui::PointerButton::Primary, {}, 2);
  h.run();
  EXPECT_EQ(maximised, std::vector<bool>{true});
  ops.fullscreen = true;
  h.drag(gui::pos2(100, 20), gui::pos2(200, 30));
  h.run();
  EXPECT_EQ(drags, 1);
}

bool has(const OmbrevalisApp& app, std::string_view id) {
  return std::any_of(app.widget_registry.begin(), app.widget_registry.end(),
                     [&](const auto& w) { return w.first == id; });
}
gui::Rect where(const OmbrevalisApp& app, std::string_view id) {
  for (const auto& [name, rect] : app.widget_registry)
    if (name == id) return rect;
  return {};
}

// The bar's controls, as one frame registered them (the menu titles, the
// field's box by its filter button's neighbour, the squares).
std::vector<std::pair<std::string, gui::Rect>> bar_controls(const OmbrevalisApp& app) {
  std::vector<std::pair<std::string, gui::Rect>> out;
  for (const auto& [name, rect] : app.widget_registry) {
    if (name.starts_with("icon:") || name.starts_with("menu:") || name == "field:search") out.emplace_back(name, rect);
  }
  return out;
}

TEST(TopBar, NothingOverlapsAtAnyWidth) {
  struct Case {
    float width;
    bool native_menu, integrated;
    std::string_view shown;  // the bar's controls left to right, then the buttons from the right edge
  };
  constexpr std::string_view kAll = "sidebar back forward field filter discord cloud help share bell appearance";
  const Case cases[] = {
      {340, false, false, "sidebar back forward cloud bell appearance"},
      {340, true, true, "sidebar back forward cloud bell appearance"},
      {340, true, false, "sidebar back forward cloud help share bell appearance"},
      {480, false, false, "sidebar back forward field filter cloud bell"},
      {640, false, true, "sidebar back forward field filter cloud share bell appearance"},
      {800, false, false, kAll},
      {1280, false, false, kAll},
      {1280, true, true, kAll},
  };
  for (const Locale language : {Locale::En, Locale::De}) {
    i18n::set_language(language);
    for (const Case& c : cases) {
      OmbrevalisApp app;
      app.native_menu = c.native_menu;
      app.integrated_title_bar = c.integrated;
      gui::testing::HarnessOptions o;
      o.size = gui::vec2(c.width, 300);
      gui::testing::Harness h(o, [&](gui::Ui& ui) {
        topbar::show(app, ui);
        app.widget_registry = widgets::take_registry(ui.ctx());
      });
      h.run();
      const std::string at = std::string(i18n::tag(language)) + " at " + std::to_string(static_cast<int>(c.width)) +
                             (c.native_menu ? ", native menu" : "") + (c.integrated ? ", integrated" : "");
      const auto controls = bar_controls(app);
      std::string shown;
      for (const auto& [name, rect] : controls) {
        if (name.starts_with("menu:")) continue;
        shown += (shown.empty() ? "" : " ") + (name == "field:search" ? std::string("field") : name.substr(5));
      }
      EXPECT_EQ(shown, c.shown) << at;
      EXPECT_EQ(has(app, "menu:all") || has(app, "menu:File"), !c.native_menu) << at;
      for (std::size_t i = 0; i < controls.size(); ++i) {
        const gui::Rect& a = controls[i].second;
        EXPECT_TRUE(a.min.x >= 0 && a.max.x <= c.width && a.max.y <= 42) << controls[i].first << ", " << at;
        for (std::size_t k = i + 1; k < controls.size(); ++k) {
          const gui::Rect& b = controls[k].second;
          const bool overlap = a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y;
          EXPECT_FALSE(overlap) << controls[i].first << " and " << controls[k].first << ", " << at;
        }
      }
    }
  }
  i18n::set_language(Locale::En);
}

TEST(TopBar, TheAppearanceMenuListsTheFavouriteThemes) {
  OmbrevalisApp app;
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1200, 500);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    topbar::show(app, ui);
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  h.run();
  const gui::Rect button = where(app, "icon:appearance");
  h.click_at(button.center(), gui::PointerButton::Secondary);
  h.run();
  EXPECT_TRUE(has(app, "menu:appearanceSettings"));
  EXPECT_FALSE(has(app, "menu:themeFavorite-paper"));
  h.key(gui::Key::Escape);
  h.click_at(gui::pos2(600, 400));
  h.run();
  app.state.settings.favoriteThemes = {"paper", "charcoal"};
  h.click_at(button.center(), gui::PointerButton::Secondary);
  h.run();
  ASSERT_TRUE(has(app, "menu:themeFavorite-paper"));
  EXPECT_TRUE(has(app, "menu:themeFavorite-charcoal"));
  EXPECT_FALSE(has(app, "menu:themeFavorite-silver"));
  // Paper first: the light group comes before the dark one.
  EXPECT_LT(where(app, "menu:themeFavorite-paper").min.y, where(app, "menu:themeFavorite-charcoal").min.y);
  h.click_at(where(app, "menu:themeFavorite-paper").center());
  h.run();
  EXPECT_EQ(app.state.settings.lightTheme, state::LightTheme::paper);
  EXPECT_EQ(app.state.settings.appearanceMode, state::AppearanceMode::light);
}

TEST(TopBar, TypingInTheSearchFieldFiltersTheLibrary) {
  OmbrevalisApp app;
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1200, 300);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    topbar::show(app, ui);
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  h.step();
  for (std::string_view id : {"icon:sidebar", "icon:back", "icon:forward", "icon:filter", "icon:discord",
                              "icon:cloud", "icon:help", "icon:share", "icon:bell", "icon:appearance"})
    EXPECT_TRUE(has(app, id)) << id;
  EXPECT_FALSE(has(app, "indicator:unsaved"));
  EXPECT_FALSE(has(app, "region:titlebar"));  // no integrated title bar here
  const gui::Rect search = where(app, "icon:filter");
  h.click_at(gui::pos2(600, search.center().y));
  h.run();
  h.text("Alpen");
  h.run();
  EXPECT_EQ(app.state.search, "Alpen");
  EXPECT_EQ(app.session.filter.text, "Alpen");
  // Cleared: the empty text is sent too.
  for (int i = 0; i < 5; ++i) h.key(gui::Key::Backspace);
  h.run();
  EXPECT_EQ(app.session.filter.text, "");
  // view.focusSearch: the field takes the focus when the bar is next drawn.
  h.click_at(gui::pos2(100, 200));
  h.run();
  app.state.focusSearch = true;
  h.step();
  EXPECT_FALSE(app.state.focusSearch);
  EXPECT_TRUE(h.ctx().memory().has_focus(text_field::field_id("field:search")));
}

TEST(BottomBar, ControlsFollowTheViewAndTheWidth) {
  OmbrevalisApp app;
  catalog::testing::must(app.session.catalog, catalog::ops::AddPhoto{catalog::testing::photo(1, "/a/one.jpg")});
  app.session.selection = engine::view::Selection::single(catalog::model::PhotoId{1});
  app.state.view = state::ViewMode::detail;
  app.state.zoom = state::Zoom::percent(67);
  app.state.clickZoom = 150;
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1200, 300);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    bottombar::show(app, ui);
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  h.run();
  EXPECT_TRUE(h.node("67%"));
  EXPECT_TRUE(h.node("Click 1:1"));
  for (const char* id : {"icon:beforeAfter", "icon:faceBoxes", "icon:filmstrip", "dropdown:zoom", "dropdown:clickZoom",
                         "flag:pick", "button:copySettings", "icon:copyGear", "icon:sort"})
    EXPECT_TRUE(has(app, id)) << id;
  EXPECT_FALSE(has(app, "slider:thumbSize"));
  // The pill's fourth star and the pick flag.
  h.click_at(where(app, "star:bottom:4").center());
  h.run();
  // The stars say what they did, as the rating keys do.
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "Rated \u2605\u2605\u2605\u2605");
  h.click_at(where(app, "flag:pick").center());
  h.run();
  EXPECT_EQ(app.session.catalog.photo(catalog::model::PhotoId{1})->rating, 4);
  EXPECT_EQ(app.session.catalog.photo(catalog::model::PhotoId{1})->flag, catalog::model::Flag::Pick);
  // Random sort: Reshuffle, and no direction chosen.
  ASSERT_TRUE(app.run("library.sort", *json::parse(R"({"key": "random"})")));
  h.click_at(where(app, "icon:sort").center());
  h.run();
  EXPECT_TRUE(h.node("Reshuffle"));
  EXPECT_FALSE(h.node("Descending")->selected.value_or(false));
  h.key(gui::Key::Escape);
  h.click_at(gui::pos2(600, 20));
  h.run();
  // A narrow bar: the View button, no click zoom, no pill.
  h.set_size(gui::vec2(340, 300));
  h.run();
  EXPECT_TRUE(has(app, "icon:viewOptions"));
  EXPECT_FALSE(has(app, "dropdown:clickZoom"));
  EXPECT_FALSE(has(app, "flag:pick"));
  // Grid views: the slider.
  app.state.view = state::ViewMode::photoGrid;
  h.set_size(gui::vec2(1200, 300));
  h.run();
  EXPECT_TRUE(has(app, "slider:thumbSize"));
  EXPECT_FALSE(has(app, "dropdown:zoom"));
}

// bar_apart: the controls one frame registered in `bar` lie across inside
// it, and no two of them over each other (one drawn whole inside another
// is part of it).
void bar_apart(const OmbrevalisApp& app, const gui::Rect& bar) {
  std::vector<std::pair<std::string, gui::Rect>> controls;
  for (const auto& [id, rect] : app.widget_registry)
    if (bar.contains(rect.center()) && !id.starts_with("panel:")) controls.emplace_back(id, rect);
  EXPECT_FALSE(controls.empty());
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const auto& [a, ra] = controls[i];
    EXPECT_GE(ra.min.x, bar.min.x - 0.5f) << a;
    EXPECT_LE(ra.max.x, bar.max.x + 0.5f) << a;
    for (std::size_t j = i + 1; j < controls.size(); ++j) {
      const auto& [b, rb] = controls[j];
      const gui::Rect both = ra.intersect(rb);
      if (ra.contains_rect(rb) || rb.contains_rect(ra)) continue;
      EXPECT_FALSE(both.width() > 0.5f && both.height() > 0.5f)
          << a << " from " << ra.min.x << " to " << ra.max.x << " and " << b << " from " << rb.min.x << " to "
          << rb.max.x;
    }
  }
}

constexpr state::ViewMode kBarViews[] = {state::ViewMode::photoGrid, state::ViewMode::squareGrid,
                                         state::ViewMode::detail,    state::ViewMode::compare,
                                         state::ViewMode::survey,    state::ViewMode::people};

TEST(BottomBar, NoTwoControlsOverlapAtAnyWidthViewOrSidePanels) {
  OmbrevalisApp app;
  catalog::testing::must(app.session.catalog, catalog::ops::AddPhoto{catalog::testing::photo(1, "/a/one.jpg")});
  app.session.selection = engine::view::Selection::single(catalog::model::PhotoId{1});
  // The bar alone in each view, every width from 96 points up (two points
  // apart where it is narrow).
  {
    gui::testing::HarnessOptions o;
    o.size = gui::vec2(96, 200);
    gui::testing::Harness h(o, [&](gui::Ui& ui) {
      bottombar::show(app, ui);
      app.widget_registry = widgets::take_registry(ui.ctx());
    });
    for (float width = 96; width <= 1200; width += width < 480 ? 2 : 24)
      for (const state::ViewMode view : kBarViews) {
        app.state.view = view;
        h.set_size(gui::vec2(width, 200));
        h.run();
        SCOPED_TRACE("bar " + std::to_string(width) + " view " + std::to_string(static_cast<int>(view)));
        bar_apart(app, gui::Rect(gui::pos2(0, 152), gui::pos2(width, 200)));
      }
  }
  // In the window, the sidebar and the Tools panel shown and hidden.
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(340, 720);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    app.gui = &ui.ctx();
    docking::show(app, ui);
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  for (const float width : {340.0f, 420.0f, 560.0f, 760.0f, 1100.0f})
    for (const bool sidebar : {true, false})
      for (const state::RightPanel right : {state::RightPanel::edit, state::RightPanel::none})
        for (const state::ViewMode view : kBarViews) {
          app.state.leftPanel = sidebar;
          app.state.right = right;
          app.state.view = view;
          app.state.docking.reset();
          h.set_size(gui::vec2(width, 720));
          h.run();
          SCOPED_TRACE(std::to_string(width) + (sidebar ? " sidebar" : "") +
                       (right == state::RightPanel::edit ? " panel" : "") + " view " +
                       std::to_string(static_cast<int>(view)));
          // The bar: the strip under the view, as wide as it.
          ASSERT_TRUE(app.main_view_rect);
          const gui::Rect above = *app.main_view_rect;
          bar_apart(app, gui::Rect(gui::pos2(above.min.x, above.max.y), gui::pos2(above.max.x, above.max.y + 48)));
        }
}

TEST(BottomBar, ASliderWithNoRoomInTheBarIsInTheViewMenu) {
  OmbrevalisApp app;
  app.state.view = state::ViewMode::photoGrid;
  app.state.thumbSize = 220;
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(110, 400);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    bottombar::show(app, ui);
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  h.run();
  ASSERT_TRUE(has(app, "icon:viewOptions"));
  EXPECT_FALSE(has(app, "slider:thumbSize"));
  h.click_at(where(app, "icon:viewOptions").center());
  h.run();
  // In the menu, under its label; dragged to either end, the size follows.
  const auto label = h.node("Thumbnail Size");
  ASSERT_TRUE(label);
  ASSERT_TRUE(has(app, "slider:thumbSize"));
  const gui::Rect slider = where(app, "slider:thumbSize");
  EXPECT_GE(slider.min.y, label->rect.max.y - 0.5f);
  EXPECT_LT(slider.min.y, label->rect.max.y + 20);
  EXPECT_GE(slider.width(), bottombar::kMinSlider);
  h.drag(slider.center(), gui::pos2(slider.min.x - 20, slider.center().y));
  h.run();
  EXPECT_FLOAT_EQ(app.state.thumbSize, 90);
  h.drag(slider.center(), gui::pos2(slider.max.x + 20, slider.center().y));
  h.run();
  EXPECT_FLOAT_EQ(app.state.thumbSize, 480);
  EXPECT_TRUE(h.node("Thumbnail Size")) << "the menu stays open while the slider is dragged";
  h.key(gui::Key::Escape);
  h.run();
  EXPECT_FALSE(h.node("Thumbnail Size"));
  // With room for it, the slider is in the bar, right of the View button,
  // and not in the menu.
  h.set_size(gui::vec2(200, 400));
  h.run();
  ASSERT_TRUE(has(app, "slider:thumbSize"));
  const gui::Rect in_bar = where(app, "slider:thumbSize");
  EXPECT_TRUE(gui::Rect(gui::pos2(0, 352), gui::pos2(200, 400)).contains_rect(in_bar));
  EXPECT_GE(in_bar.min.x, where(app, "icon:viewOptions").max.x);
  h.click_at(where(app, "icon:viewOptions").center());
  h.run();
  EXPECT_TRUE(h.node("Sort"));
  EXPECT_FALSE(h.node("Thumbnail Size"));
  EXPECT_EQ(std::ranges::count(app.widget_registry | std::views::keys, "slider:thumbSize"), 1);
}

TEST(BottomBar, TheClusterFitsBetweenTheSides) {
  // Whole cluster: 208 + 10 + max(text + 24, 136) + 4 + 30, at least 388.
  EXPECT_FLOAT_EQ(bottombar::cluster(50, 0, 2000, 1000).width, 388);
  EXPECT_FLOAT_EQ(bottombar::cluster(130, 0, 2000, 1000).width, 208 + 10 + 154 + 4 + 30);
  struct Case {
    float left_end, right_start, centre;
    bool pill, buttons;
    float x;
  };
  const Case cases[] = {
      {100, 1900, 1000, true, true, 836},   // 164 left of the middle
      {900, 1900, 1000, true, true, 912},   // 12 after the left side
      {100, 1050, 1000, true, true, 650},   // ends 12 before the right side
      {100, 500, 300, true, false, 136},    // the pill alone
      {100, 332, 210, true, false, 112},    // 208 exactly
      {100, 327, 210, false, false, 0},     // free space under 208
  };
  for (const Case& c : cases) {
    const bottombar::Cluster got = bottombar::cluster(60, c.left_end, c.right_start, c.centre);
    EXPECT_EQ(got.pill, c.pill) << c.left_end << " " << c.right_start;
    EXPECT_EQ(got.buttons, c.buttons) << c.left_end << " " << c.right_start;
    if (c.pill) {
      EXPECT_FLOAT_EQ(got.x, c.x) << c.left_end << " " << c.right_start;
    }
  }
  // A long language's copy text is cut to the room before the buttons give
  // way, down to a 90-point button.
  const bottombar::Cluster cut = bottombar::cluster(300, 100, 650, 400);
  EXPECT_TRUE(cut.buttons);
  EXPECT_FLOAT_EQ(cut.button, 526 - 252);
  EXPECT_FLOAT_EQ(cut.width, 526);
  EXPECT_TRUE(bottombar::cluster(300, 100, 480, 300).buttons);   // 356 points: a 104-point button
  EXPECT_FALSE(bottombar::cluster(300, 100, 450, 300).buttons);  // 326 points: the pill alone
  EXPECT_TRUE(bottombar::narrow(359));
  EXPECT_FALSE(bottombar::narrow(360));
  EXPECT_TRUE(bottombar::compact_left(269));
  EXPECT_FALSE(bottombar::compact_left(270));
}

TEST(BottomBar, SliderZoomAndClickZoomTexts) {
  EXPECT_FLOAT_EQ(bottombar::slider_size(0), 90);
  EXPECT_FLOAT_EQ(bottombar::slider_size(1), 480);
  EXPECT_FLOAT_EQ(bottombar::slider_size(0.5f), 285);
  EXPECT_FLOAT_EQ(bottombar::slider_size(-2), 90);
  EXPECT_FLOAT_EQ(bottombar::slider_size(3), 480);
  EXPECT_FLOAT_EQ(bottombar::knob_x(480, 10, 110), 120);
  EXPECT_EQ(bottombar::zoom_label(state::Zoom::percent(67)), "67%");
  EXPECT_EQ(bottombar::zoom_label(state::Zoom::percent(66.6f)), "67%");
  EXPECT_EQ(bottombar::zoom_label(state::Zoom::fit()), "Fit");
  EXPECT_EQ(bottombar::zoom_label(state::Zoom::fill()), "Fill");
  EXPECT_EQ(bottombar::click_zoom_text(Locale::En, 150), "Click 1:1");
  EXPECT_EQ(bottombar::click_zoom_text(Locale::En, 800), "Click 8:1");
  EXPECT_EQ(bottombar::click_zoom_text(Locale::Ja, 200), "クリック時 2:1");
  EXPECT_EQ(bottombar::click_zoom_text(Locale::De, 100), "Klick 1:1");
}

TEST(Toast, FadesOverItsLastQuarterSecondAndWrapsToTheView) {
  // A toast of 2 seconds set at 0.
  EXPECT_FLOAT_EQ(toast_fade(2.0, 1.0), 1);
  EXPECT_FLOAT_EQ(toast_fade(2.0, 1.75), 1);
  EXPECT_FLOAT_EQ(toast_fade(2.0, 1.875), 0.5f);
  EXPECT_FLOAT_EQ(toast_fade(2.0, 2.0), 0);
  EXPECT_EQ(toast_faded(gui::Color32::from_rgb(226, 209, 242), 0.5f),
            gui::Color32::from_rgba_premultiplied(113, 105, 121, 128));
  EXPECT_FLOAT_EQ(toast_wrap(1000), 720);
  EXPECT_FLOAT_EQ(toast_wrap(250), 200);
  EXPECT_FLOAT_EQ(toast_wrap(500), 420);
  EXPECT_EQ(toast_box(gui::vec2(100, 10)), gui::vec2(140, 40));
  EXPECT_EQ(toast_box(gui::vec2(100, 34)), gui::vec2(140, 56));
  // Centred over the view; in a window of 340 points whose view is 175
  // wide, a box of 240 stays inside the window.
  const gui::Rect wide_screen = gui::Rect::from_two_pos(gui::pos2(0, 0), gui::pos2(1280, 800));
  const gui::Rect wide_view = gui::Rect::from_two_pos(gui::pos2(40, 40), gui::pos2(1000, 700));
  EXPECT_EQ(toast_place(wide_view, wide_screen, gui::vec2(240, 40)).center(), gui::pos2(520, 640));
  const gui::Rect narrow_screen = gui::Rect::from_two_pos(gui::pos2(0, 0), gui::pos2(340, 700));
  const gui::Rect narrow_view = gui::Rect::from_two_pos(gui::pos2(0, 40), gui::pos2(175, 650));
  const gui::Rect placed = toast_place(narrow_view, narrow_screen, gui::vec2(240, 120));
  EXPECT_FLOAT_EQ(placed.min.x, 8);
  EXPECT_FLOAT_EQ(placed.max.x, 248);
  EXPECT_FLOAT_EQ(placed.center().y, 590);
  // Wider than the window: centred on it.
  EXPECT_FLOAT_EQ(toast_place(narrow_view, narrow_screen, gui::vec2(400, 40)).center().x, 170);
  // Beside an open dialog the box stands clear of it where the window has
  // room (below, else above, else beside it: right, else left, at its own
  // height), else at the window's top over the dialog's title; always
  // inside the window. A NaN stands for where toast_place puts the box.
  struct Clear {
    gui::Rect screen, view, dialog;
    gui::Vec2 size;
    float left, top;
    bool clear;
  };
  constexpr float kOwn = std::numeric_limits<float>::quiet_NaN();
  const gui::Rect tall_screen = gui::Rect::from_two_pos(gui::pos2(0, 0), gui::pos2(1600, 1000));
  const gui::Rect tall_view = gui::Rect::from_two_pos(gui::pos2(0, 60), gui::pos2(1600, 940));
  const gui::Rect least_screen = gui::Rect::from_two_pos(gui::pos2(0, 0), gui::pos2(340, 560));
  const gui::Rect least_view = gui::Rect::from_two_pos(gui::pos2(0, 40), gui::pos2(340, 520));
  const gui::Rect low_screen = gui::Rect::from_two_pos(gui::pos2(0, 0), gui::pos2(1920, 600));
  const gui::Rect low_view = gui::Rect::from_two_pos(gui::pos2(0, 40), gui::pos2(1920, 560));
  const gui::Rect mid_screen = gui::Rect::from_two_pos(gui::pos2(0, 0), gui::pos2(1366, 560));
  const gui::Rect mid_view = gui::Rect::from_two_pos(gui::pos2(0, 40), gui::pos2(1366, 520));
  const gui::Vec2 small = gui::vec2(240, 40), warning = gui::vec2(738, 56);
  for (const Clear& c : std::vector<Clear>{
           {tall_screen, tall_view, gui::Rect::from_two_pos(gui::pos2(400, 89), gui::pos2(1200, 911)), small, kOwn, 919,
            true},
           {tall_screen, tall_view, gui::Rect::from_two_pos(gui::pos2(400, 89), gui::pos2(1200, 960)), small, kOwn, 41,
            true},
           {tall_screen, tall_view, gui::Rect::from_two_pos(gui::pos2(400, 300), gui::pos2(1200, 700)), small, kOwn,
            860, true},
           {tall_screen, tall_view, gui::Rect::from_two_pos(gui::pos2(400, 20), gui::pos2(1200, 980)), small, 1208,
            kOwn, true},
           {least_screen, least_view, gui::Rect::from_two_pos(gui::pos2(12, 12), gui::pos2(328, 548)), small, kOwn, 8,
            false},
           // 1920 x 600: a dialog 412 points wide leaves 754 on each side.
           {low_screen, low_view, gui::Rect::from_two_pos(gui::pos2(754, 30), gui::pos2(1166, 570)), warning, 1174,
            kOwn, true},
           {low_screen, low_view, gui::Rect::from_two_pos(gui::pos2(1000, 30), gui::pos2(1700, 570)), warning, 254,
            kOwn, true},
           {low_screen, low_view, gui::Rect::from_two_pos(gui::pos2(746, 30), gui::pos2(1174, 570)), warning, kOwn, 8,
            false},
           {mid_screen, mid_view, gui::Rect::from_two_pos(gui::pos2(477, 20), gui::pos2(889, 540)), warning, kOwn, 8,
            false},
       }) {
    const gui::Rect own = toast_place(c.view, c.screen, c.size);
    const gui::Rect box = toast_place_clear(c.view, c.screen, c.size, c.dialog);
    EXPECT_FLOAT_EQ(box.min.x, std::isnan(c.left) ? own.min.x : c.left) << c.dialog.min.x << " " << c.dialog.min.y;
    EXPECT_FLOAT_EQ(box.min.y, std::isnan(c.top) ? own.min.y : c.top) << c.dialog.min.x << " " << c.dialog.min.y;
    EXPECT_EQ(box.size(), c.size);
    EXPECT_TRUE(c.screen.shrink(8).contains_rect(box));
    EXPECT_EQ(box.intersects(c.dialog), !c.clear) << c.dialog.min.x << " " << c.dialog.min.y;
  }
  EXPECT_EQ(toast_place_clear(wide_view, wide_screen, gui::vec2(240, 40), std::nullopt),
            toast_place(wide_view, wide_screen, gui::vec2(240, 40)));
  const ToastLook purple = toast_look(4, gui::Color32::from_rgb(1, 2, 3));
  EXPECT_EQ(purple.fill, gui::Color32::from_rgb(226, 209, 242));
  EXPECT_EQ(purple.text, gui::Color32::from_rgb(36, 24, 24));
  EXPECT_EQ(toast_look(0, {}).fill, gui::Color32::from_rgb(245, 200, 200));
  const ToastLook plain = toast_look(std::nullopt, gui::Color32::from_rgb(226, 226, 226));
  EXPECT_EQ(plain.fill, gui::Color32::from_rgba_premultiplied(0, 0, 0, 200));
  EXPECT_EQ(plain.text, gui::Color32::from_rgb(226, 226, 226));
}

TEST(Toast, KeptUntilAViewHasDrawnAndRemovedOnceExpired) {
  OmbrevalisApp app;
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(400, 300);
  gui::testing::Harness h(o, [&](gui::Ui& ui) { toast(app, ui.ctx()); });
  h.step();
  app.toast_for(&h.ctx(), "Saved", 100.0);
  h.step();
  ASSERT_TRUE(app.state.toast);
  EXPECT_TRUE(h.output().shapes.empty());  // no view yet
  app.main_view_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(400, 300));
  h.step();
  EXPECT_FALSE(h.output().shapes.empty());
  app.toast_for(&h.ctx(), "Replaced", 100.0);
  EXPECT_EQ(app.state.toast->text, "Replaced");
  app.state.toast->until = 0;
  h.step();
  EXPECT_FALSE(app.state.toast);
}

// A toast set at the end of a long frame (an install that took seconds
// after the frame began) is shown for its whole time from the first frame
// that draws it, and the state report lists it meanwhile.
TEST(Toast, ItsTimeRunsFromTheFirstFrameThatDrawsIt) {
  OmbrevalisApp app;
  app.main_view_rect = gui::Rect(gui::pos2(0, 0), gui::pos2(400, 300));
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(400, 300);
  gui::testing::Harness h(o, [&](gui::Ui& ui) { toast(app, ui.ctx()); });
  h.step();
  app.toast_for(&h.ctx(), "Installed", 1.4);
  // The frame that set it took 5 s more than its start says.
  app.state.toast->since -= 5;
  app.state.toast->until -= 5;
  EXPECT_EQ(ui::control::inspect(app, h.ctx()).find("toasts")->as_array().size(), 1u) << "listed before it is drawn";
  int frames = 0;
  for (; app.state.toast && frames < 600; ++frames) {
    h.step();
    if (frames == 0) {
      EXPECT_FALSE(h.output().shapes.empty()) << "drawn in the next frame";
    }
  }
  // 1.4 s of frames of 1/60 s, give or take one.
  EXPECT_NEAR(frames, 84, 2);
}

TEST(Chips, FittingKeepsRoomForTheMoreButtonAndClearAll) {
  // A row from 0 to 1000: chips from 20, up to 984; each text + 34, 6 apart.
  struct Case {
    std::vector<float> widths;
    std::size_t drawn;
  };
  const Case cases[] = {
      {{}, 0},
      {{2000}, 1},                  // the first chip always
      {{100, 100, 100}, 3},         // 20 + 3 × 140: room enough
      {{400, 400}, 2},              // the last needs 90 more: 454 + 434 ≤ 964 − 90
      {{400, 480}, 1},              // 514 > 964 − 454 − 90
      {{400, 350, 10}, 1},          // not the last: 170 kept back
      {{300, 300, 100}, 3},
      {{300, 300, 200}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(chips::fitted(c.widths, 0, 1000), c.drawn) << c.widths.size();
  EXPECT_EQ(chips::more_label(Locale::En, 3), "+3 more");
  EXPECT_EQ(chips::more_label(Locale::Ja, 2), "ほか2件");
  EXPECT_EQ(chips::more_label(Locale::De, 1), "+1 weitere");
}

TEST(Chips, RemovingTheSearchChipEmptiesTheSearchFieldClearAllEverything) {
  OmbrevalisApp app;
  app.state.search = "Alpen";
  ASSERT_TRUE(app.run("library.filter", *json::parse(R"({"text": "Alpen", "flag": "pick"})")));
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1000, 200);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    chips::row(app, ui, engine::view::filter_chips(app.session.filter, app.session.catalog));
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  h.step();
  ASSERT_TRUE(has(app, "chip:1"));
  EXPECT_TRUE(has(app, "filterchips"));
  EXPECT_TRUE(has(app, "button:chipsClearAll"));
  EXPECT_FALSE(has(app, "button:chipsMore"));
  // The flag chip: the search stays.
  const auto chips_now = engine::view::filter_chips(app.session.filter, app.session.catalog);
  const std::size_t flag = chips_now[0].patch.find("text") ? 1 : 0;
  h.click_at(where(app, "chip:" + std::to_string(flag)).center());
  h.run();
  EXPECT_EQ(app.session.filter.flag, std::nullopt);
  EXPECT_EQ(app.state.search, "Alpen");
  h.click_at(where(app, "chip:0").center());
  h.run();
  EXPECT_EQ(app.session.filter.text, "");
  EXPECT_EQ(app.state.search, "");
  EXPECT_FALSE(has(app, "filterchips"));  // no chips: nothing drawn

  ASSERT_TRUE(app.run("library.filter", *json::parse(R"({"rating": 2})")));
  app.state.search = "x";
  h.step();
  h.click_at(where(app, "button:chipsClearAll").center());
  h.run();
  EXPECT_EQ(app.session.filter, catalog::query::Filter{});
  EXPECT_EQ(app.state.search, "");
}

engine::activity::TaskInfo job(std::uint64_t id, std::uint64_t age_ms) {
  engine::activity::TaskInfo t;
  t.id = id;
  t.label = "Job";
  t.age_ms = age_ms;
  return t;
}

TEST(Activity, YoungJobsWaitAndTheCardFoldsAfterThree) {
  using activity::shown;
  EXPECT_TRUE(shown({job(1, 499)}, false).rows.empty());
  EXPECT_EQ(shown({job(1, 600)}, false).rows.size(), 1u);
  const std::vector<engine::activity::TaskInfo> four = {job(1, 900), job(2, 800), job(3, 700), job(4, 600)};
  const auto folded = shown(four, false);
  EXPECT_EQ(folded.rows.size(), 3u);
  EXPECT_EQ(folded.hidden, 1u);
  EXPECT_EQ(activity::link_text(Locale::En, folded.hidden, false, folded.listed), "+1 more");
  EXPECT_EQ(activity::link_text(Locale::Ru, 2, false, 5), "ещё 2");
  EXPECT_EQ(activity::link_text(Locale::Fr, 1, false, 4), "+1 autre");
  EXPECT_EQ(activity::link_text(Locale::Fr, 2, false, 5), "+2 autres");
  const auto open = shown(four, true);
  EXPECT_EQ(open.rows.size(), 4u);
  EXPECT_EQ(activity::link_text(Locale::En, open.hidden, true, open.listed), "Show less");
  const auto three = shown({job(1, 900), job(2, 800), job(3, 700)}, true);
  EXPECT_EQ(activity::link_text(Locale::En, three.hidden, true, three.listed), "");
}

// Every job the window starts names itself in the card in the window's
// language.
TEST(Activity, TheJobsLabelsAreTranslated) {
  for (std::string_view label : {"Importing", "Reading folder", "Scanning folder", "Merging", "Merging photos",
                                 "Exporting", "Exporting contact sheet", "Synchronizing folder", "Converting to DNG",
                                 "Building smart previews", "Making edit copies", "Save Metadata to File"}) {
    for (const Locale language : {Locale::De, Locale::Ja, Locale::Ru}) {
      EXPECT_NE(i18n::tr(language, label), label) << label << " in " << i18n::tag(language);
    }
  }
}

TEST(Activity, CountsAndDetailLinesInEachLanguage) {
  using engine::activity::Unit;
  struct Case {
    Locale locale;
    Unit unit;
    std::uint64_t done, total;
    std::string text;
  };
  const Case cases[] = {
      {Locale::En, Unit::count, 3, 10, "3 of 10"},
      {Locale::Ja, Unit::count, 3, 10, "10件中3件"},
      {Locale::ZhHans, Unit::count, 3, 10, "3／10"},
      {Locale::En, Unit::bytes, 5242880, 125829120, "5.2 MB of 126 MB"},
      {Locale::Fr, Unit::bytes, 5242880, 125829120, "5,2 Mo sur 126 Mo"},
      {Locale::En, Unit::bytes, 9961472, 125829120, "10.0 MB of 126 MB"},
      {Locale::Ru, Unit::bytes, 10485760, 125829120, "10 МБ из 126 МБ"},
      {Locale::De, Unit::bytes, 459'000, 4'100'000, "459 KB von 4,1 MB"},
      {Locale::De, Unit::percent, 1, 3, "33 %"},
      {Locale::Ja, Unit::percent, 1, 3, "33%"},
      {Locale::PtBr, Unit::percent, 1, 3, "33%"},
      {Locale::Uk, Unit::count, 12, 32, "12 з 32"},
      {Locale::En, Unit::count, 12, 10, "12 of 10"},
      {Locale::En, Unit::count, 3, 0, ""},
  };
  for (const Case& c : cases) {
    engine::activity::TaskInfo t = job(1, 600);
    t.unit = c.unit;
    t.done = c.done;
    t.total = c.total;
    EXPECT_EQ(activity::count_text(c.locale, t), c.text) << c.text;
  }
  engine::activity::TaskInfo t = job(1, 600);
  t.done = 2;
  t.total = 4;
  EXPECT_EQ(activity::detail_line(Locale::En, t), "2 of 4");
  t.detail = "IMG_1.JPG";
  EXPECT_EQ(activity::detail_line(Locale::En, t), "2 of 4 · IMG_1.JPG");
  t.total = 0;
  EXPECT_EQ(activity::detail_line(Locale::En, t), "IMG_1.JPG");
  t.detail.clear();
  EXPECT_EQ(activity::detail_line(Locale::En, t), "");
  t.detail = "IMG_1.JPG";
  t.cancelling = true;
  EXPECT_EQ(activity::detail_line(Locale::En, t), "Stopping…");
  // The face scan says why it cannot go on in the language.
  t.cancelling = false;
  t.kind = "faces";
  t.total = 4;
  t.detail = "the installed YuNet file has changed since it was installed: install it again";
  EXPECT_EQ(activity::detail_line(Locale::De, t),
            "2 von 4 · die installierte YuNet-Datei hat sich seit der Installation verändert: Installiere sie erneut");
  // The sweep: one pass every 1 / 0.7 s, starting 30 % before the bar.
  EXPECT_FLOAT_EQ(activity::sweep(10, 100, 0), -20);
  EXPECT_NEAR(activity::sweep(10, 100, 0.5 / 0.7), 45, 1e-3);
  EXPECT_NEAR(activity::sweep(10, 100, 1.0 / 0.7 + 0.25 / 0.7), 12.5, 1e-3);
}

TEST(Activity, TheCardListsJobsWithACancelOnlyForCancellableOnes) {
  OmbrevalisApp app;
  auto stoppable = app.session.activity.start("scan", "Scanning", engine::activity::CancelMode::new_flag());
  auto fixed = app.session.activity.start("scan", "Counting", engine::activity::CancelMode::none());
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(800, 600);
  // The registry's listing with the jobs' ages given.
  std::uint64_t age = 0;
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    auto jobs = app.session.activity.list();
    for (auto& j : jobs) j.age_ms = age;
    activity::show_jobs(app, ui, jobs);
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  age = 499;
  h.step();
  EXPECT_FALSE(has(app, "activity:row:1"));  // younger than half a second
  age = 600;
  h.step();
  ASSERT_TRUE(has(app, "activity:row:1"));
  EXPECT_TRUE(has(app, "activity:row:2"));
  ASSERT_TRUE(has(app, "activity:cancel:1"));
  EXPECT_FALSE(has(app, "activity:cancel:2"));
  h.click_at(where(app, "activity:cancel:1").center());
  h.run();
  EXPECT_TRUE(stoppable.is_cancelled());
  EXPECT_FALSE(has(app, "activity:cancel:1"));  // stopping now
}

// notices_harness: a 1000 × 700 window drawing the notices and prompts.
std::unique_ptr<gui::testing::Harness> notices_harness(OmbrevalisApp& app) {
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1000, 700);
  return std::make_unique<gui::testing::Harness>(o, [&app](gui::Ui& ui) {
    notices::show(app, ui.ctx());
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
}

// work_taken_in: frames drawn, and the notices' logic run, as the window
// does, until Save Library As It Is Now or Open the Kept Copy (done on the
// engine's thread) is taken in.
void work_taken_in(OmbrevalisApp& app, gui::testing::Harness& h) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (app.library_work && std::chrono::steady_clock::now() < until) {
    notices::logic(app);
    h.run();
  }
  EXPECT_FALSE(app.library_work) << "the library's work never ended";
}

TEST(Notices, QuitMessagesInEachLanguage) {
  EXPECT_EQ(notices::tasks_text(Locale::En, {"A", "B"}), "2 tasks are still running: A, B. Quitting stops them.");
  EXPECT_EQ(notices::tasks_text(Locale::En, {"Import"}), "1 task is still running: Import. Quitting stops it.");
  EXPECT_EQ(notices::tasks_text(Locale::Ja, {"X"}), "1件のタスクが実行中です：X。終了すると停止します。");
  EXPECT_EQ(notices::tasks_text(Locale::Ru, {"A", "B"}), "Ещё выполняются 2 задачи: A, B. Выход прервёт их.");
  EXPECT_EQ(notices::tasks_text(Locale::Ru, {"A", "B", "C", "D", "E"}), "Ещё выполняются 5 задач: A, B, C, D, E. Выход прервёт их.");
  EXPECT_EQ(notices::tasks_text(Locale::De, {"A"}), "1 Aufgabe läuft noch: A. Beenden bricht sie ab.");
  EXPECT_EQ(notices::unsaved_text(Locale::En, 1, "disk full"),
            "1 change couldn't be written to disk: disk full\nIf you quit now, it is lost.");
  EXPECT_EQ(notices::unsaved_text(Locale::En, 3, "disk full"),
            "3 changes couldn't be written to disk: disk full\nIf you quit now, they are lost.");
  EXPECT_EQ(notices::unsaved_text(Locale::De, 3, "x"),
            "Nicht auf den Datenträger geschriebene Änderungen: 3 (x)\nWenn du jetzt beendest, gehen diese Änderungen "
            "verloren.");
}

TEST(Notices, AFullDiskIsAskedAboutInTheLanguage) {
  // The prompt that decides whether changes are lost: where they could not
  // be written, why, and every button, in German.
  const std::string why = "catalog storage: " + std::generic_category().message(ENOSPC);
  EXPECT_EQ(notices::unsaved_text(Locale::De, 71, why),
            "Nicht auf den Datenträger geschriebene Änderungen: 71 (Speicher der Bibliothek: Auf dem Gerät ist kein "
            "Speicherplatz mehr verfügbar)\nWenn du jetzt beendest, gehen diese Änderungen verloren.");
  // A count and the reason are not strung together with colons.
  EXPECT_EQ(notices::unsaved_text(Locale::Es, 2, why),
            "Cambios que no se pudieron escribir en el disco: 2 (almacenamiento de la biblioteca: No queda espacio en "
            "el dispositivo)\nSi se sale ahora, se perderán.");
  EXPECT_EQ(notices::unsaved_text(Locale::Ja, 2, why),
            "2件の変更をディスクに書き込めませんでした：ライブラリの保存先：デバイスに空き領域がありません\n"
            "今終了すると、これらの変更は失われます");
  OmbrevalisApp app;
  i18n::set_language(Locale::De);
  app.quit_prompt = QuitPrompt{notices::unsaved_text(Locale::De, 71, why), QuitPrompt::Kind::Unsaved};
  auto harness = notices_harness(app);
  gui::testing::Harness& h = *harness;
  h.run();
  for (const char* shown : {"Mit nicht gesicherten Änderungen beenden?", "Erneut sichern", "Trotzdem beenden", "Abbrechen"})
    EXPECT_TRUE(h.node(shown)) << shown;
  EXPECT_TRUE(has(app, "button:quitRetry"));
  EXPECT_FALSE(h.node("Try Saving Again"));
  // The toast of the same failure while the program runs.
  EXPECT_EQ(unsaved_toast(Locale::De, 2, why),
            "Änderungen nur im Arbeitsspeicher gespeichert: 2 (Speicher der Bibliothek: Auf dem Gerät ist kein "
            "Speicherplatz mehr verfügbar) — Kessimbra Veloro versucht es erneut");
  i18n::set_language(Locale::En);
}

TEST(Notices, RunningJobsAskFirstAndQuitAnywayStopsThem) {
  OmbrevalisApp app;
  auto a = app.session.activity.start("import", "A", engine::activity::CancelMode::new_flag());
  auto b = app.session.activity.start("export", "B", engine::activity::CancelMode::new_flag());
  auto fixed = app.session.activity.start("scan", "C", engine::activity::CancelMode::none());
  EXPECT_FALSE(app.may_close());
  ASSERT_TRUE(app.quit_prompt);
  EXPECT_EQ(app.quit_prompt->kind, QuitPrompt::Kind::Tasks);
  EXPECT_EQ(app.quit_prompt->text, "2 tasks are still running: A, B. Quitting stops them.");
  auto harness = notices_harness(app);
  gui::testing::Harness& h = *harness;
  h.run();
  EXPECT_TRUE(has(app, "button:quitCancel"));
  h.click_at(where(app, "button:quitAnyway").center());
  h.run();
  EXPECT_FALSE(app.quit_prompt);
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(app.state.quitRequested);  // the window closes next
  EXPECT_TRUE(app.may_close());          // jobs that are stopping don't count
}

// unsaved_shown: the top bar, drawn once, shows its saving indicator's
// warning.
bool unsaved_shown(OmbrevalisApp& app) {
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1200, 200);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    topbar::show(app, ui);
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  h.run();
  return has(app, "indicator:unsaved");
}

TEST(Notices, ChangesThatCannotBeWrittenAskFirst) {
  base::testing::TempDir dir("ov-notices");
  const std::filesystem::path folder = dir.path() / "L";
  OmbrevalisApp app;
  ASSERT_TRUE(app.session.open_library(folder, true));
  std::filesystem::remove(folder / "catalog.log");
  std::filesystem::create_directories(folder / "catalog.log");  // writes fail now
  (void)app.run("album.create", *json::parse(R"({"name": "Sea"})"));
  (void)app.session.persist();
  ASSERT_TRUE(app.session.unsaved());
  // The top bar's saving indicator warns, its tooltip names the risk.
  EXPECT_TRUE(unsaved_shown(app));
  const auto [n, error] = *app.session.unsaved();
  EXPECT_TRUE(topbar::unsaved_tooltip(Locale::En, n, error).ends_with("would lose it."));
  EXPECT_FALSE(app.may_close());
  ASSERT_TRUE(app.quit_prompt);
  EXPECT_EQ(app.quit_prompt->kind, QuitPrompt::Kind::Unsaved);
  EXPECT_TRUE(app.quit_prompt->text.starts_with("1 change couldn't be written to disk: ")) << app.quit_prompt->text;
  EXPECT_TRUE(app.quit_prompt->text.ends_with("\nIf you quit now, it is lost."));
  // Quit Anyway gives the changes up.
  auto harness = notices_harness(app);
  gui::testing::Harness& h = *harness;
  h.run();
  EXPECT_TRUE(has(app, "button:quitRetry"));
  h.click_at(where(app, "button:quitAnyway").center());
  h.run();
  EXPECT_TRUE(app.quit_confirmed);
  EXPECT_TRUE(app.state.quitRequested);
  EXPECT_TRUE(app.may_close());
}

// The face boxes removed from a photo, which a virtual copy made of it
// keeps too, while their file cannot be written: the window says that the
// change is not written (the top bar, and quitting asks first, in the
// language); once it can be, Try Saving Again writes it and lets the window
// go. A face box removed meanwhile is refused, saying why: a removal is
// never kept without its box.
TEST(Notices, AFaceBoxThatCannotBeWrittenAsksFirst) {
  base::testing::TempDir dir("ov-notices");
  const std::filesystem::path folder = dir.path() / "L";
  OmbrevalisApp app;
  ASSERT_TRUE(app.session.open_library(folder, true));
  const auto id = app.session.catalog.photos().begin()->first;
  auto meta = app.session.catalog.photo(id)->meta;
  for (const double at : {0.2, 0.6})
    meta.regions.push_back({geom::Rect{at, 0.2, at + 0.2, 0.4}, meta::region::Face{}, std::nullopt,
                            std::string("Detected by YuNet 2023mar")});
  ASSERT_TRUE(app.session.apply_system(catalog::Op(catalog::ops::SetMeta{id, meta})));
  ASSERT_TRUE(app.run("photo.removeRegion", json::Value(json::Object{{"id", id.value}, {"index", 0}})));
  // The file is written whole through its "part" sibling once it is gone:
  // a folder there, and writing it fails.
  std::filesystem::remove(folder / "face-removed.bin");
  std::filesystem::create_directories(folder / "face-removed.part");
  const std::string why = std::generic_category().message(EISDIR);
  const auto refused = app.run("photo.removeRegion", json::Value(json::Object{{"id", id.value}, {"index", 0}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not save the removed face box: " + why);
  EXPECT_EQ(app.session.catalog.photo(id)->meta.regions.size(), 1u);
  EXPECT_FALSE(app.session.unsaved());
  app.session.selection = engine::view::Selection::single(id);
  ASSERT_TRUE(app.run("photo.virtualCopy", json::Value(json::Object{{"ids", json::Value(json::Array{json::Value(id.value)})}})));
  const auto unsaved = app.session.unsaved();
  ASSERT_TRUE(unsaved);
  EXPECT_EQ(*unsaved, std::make_pair(std::size_t{1}, "removed faces: " + why));
  EXPECT_EQ(notices::unsaved_text(Locale::De, 1, unsaved->second),
            "Nicht auf den Datenträger geschriebene Änderungen: 1 (entfernte Gesichter: Ist ein Verzeichnis)\nWenn du "
            "jetzt beendest, gehen diese Änderungen verloren.");
  EXPECT_TRUE(unsaved_shown(app));
  EXPECT_FALSE(app.may_close());
  ASSERT_TRUE(app.quit_prompt);
  EXPECT_EQ(app.quit_prompt->kind, QuitPrompt::Kind::Unsaved);
  EXPECT_EQ(app.quit_prompt->text,
            "1 change couldn't be written to disk: removed faces: " + why + "\nIf you quit now, it is lost.");
  auto harness = notices_harness(app);
  gui::testing::Harness& h = *harness;
  h.run();
  std::filesystem::remove(folder / "face-removed.part");
  h.click_at(where(app, "button:quitRetry").center());
  h.run();
  EXPECT_FALSE(app.quit_prompt);
  EXPECT_TRUE(app.state.quitRequested);
  EXPECT_FALSE(app.session.unsaved());
  EXPECT_TRUE(std::filesystem::exists(folder / "face-removed.bin"));
}

// Quitting when only the closing snapshot fails (the log past the
// compaction's threshold, held while it grew, is folded into one at the
// close): asked first in the window, saying that the log holds every
// change (nothing is lost), with Try Saving Again and Quit Anyway; a retry
// that works lets the window go.
TEST(Notices, AClosingSnapshotThatFailsIsAskedAboutFirst) {
  base::testing::TempDir dir("ov-notices");
  const std::filesystem::path folder = dir.path() / "L";
  OmbrevalisApp app;
  ASSERT_TRUE(app.session.open_library(folder, true));
  ASSERT_TRUE(app.run("album.create", *json::parse(R"({"name": "Sea"})")));
  app.session.compaction_held = true;
  json::Value long_texts = json::Value::object();
  json::Array ids;
  for (const auto& [id, photo] : app.session.catalog.photos()) ids.emplace_back(id.value);
  long_texts["ids"] = json::Value(std::move(ids));
  for (int k = 0; k < 24; ++k) {  // 24 photos' captions of 32 KiB, 24 times over: past 16 MiB
    long_texts["caption"] = std::string(32768, static_cast<char>('a' + k));
    ASSERT_TRUE(app.run("photo.setMeta", long_texts));
  }
  std::filesystem::create_directories(folder / "catalog.snap.tmp" / "x");  // snapshots fail now
  EXPECT_FALSE(app.session.unsaved());  // the log took the change
  app.session.filter.rating = 3;
  EXPECT_FALSE(app.may_close());
  EXPECT_EQ(app.session.filter.rating, 3);  // the library goes on as it was, should the user stay
  ASSERT_TRUE(app.quit_prompt);
  EXPECT_EQ(app.quit_prompt->kind, QuitPrompt::Kind::Closing);
  EXPECT_TRUE(app.quit_prompt->text.starts_with("Kessimbra Veloro couldn't write the library's closing snapshot: "))
      << app.quit_prompt->text;
  EXPECT_TRUE(app.quit_prompt->text.ends_with(
      "\nNothing is lost: every change is in the library's change log (catalog.log), and the library opens with all "
      "of them next time."));
  auto harness = notices_harness(app);
  gui::testing::Harness& h = *harness;
  h.run();
  EXPECT_TRUE(has(app, "button:quitAnyway"));
  std::filesystem::remove_all(folder / "catalog.snap.tmp");
  h.click_at(where(app, "button:quitRetry").center());
  h.run();
  EXPECT_FALSE(app.quit_prompt);
  EXPECT_TRUE(app.state.quitRequested);
  EXPECT_FALSE(app.quit_confirmed);
}

// log_replaced: the library `folder` (in `dir`) opened in `app` with the
// demo photos, an album made, then an older copy of its log moved over it
// (the same bytes put back would be no replacement): the next album is
// refused, kept in memory only.
void log_replaced(OmbrevalisApp& app, const std::filesystem::path& dir, const std::filesystem::path& folder) {
  ASSERT_TRUE(app.session.open_library(folder, true));
  std::filesystem::copy_file(folder / "catalog.log", dir / "other.log");
  ASSERT_TRUE(app.run("album.create", *json::parse(R"({"name": "Sea"})")));
  std::filesystem::rename(dir / "other.log", folder / "catalog.log");
  auto refused = app.run("album.create", *json::parse(R"({"name": "Hills"})"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("saved in memory only: catalog.log was replaced by another file")) << refused.error();
}

// The library's log replaced underneath: the window offers to save the
// library as it is now or to quit; saving writes it, keeps the other file
// and lets the edits through again.
TEST(Notices, AReplacedLogOffersToSaveTheLibraryAsItIsNow) {
  base::testing::TempDir dir("ov-notices");
  const std::filesystem::path folder = dir.path() / "L";
  OmbrevalisApp app;
  ASSERT_NO_FATAL_FAILURE(log_replaced(app, dir.path(), folder));
  EXPECT_TRUE(notices::replaced_text("catalog.log was replaced by another file")
                  .starts_with("Another program replaced the library's catalog.log while the library was open here"));
  // Once the session's copy is on disk, the dialog names it, in every
  // language, and no longer says that changes are in memory only.
  const auto* kept = engine::library::folder_library(app.session);
  ASSERT_TRUE(kept && kept->session_copy);
  for (const Locale locale : i18n::ALL_LOCALES) {
    SCOPED_TRACE(i18n::tag(locale));
    i18n::set_language(locale);
    for (const char* what : {"catalog.log was replaced by another file", "catalog.log was removed"}) {
      const std::string shown = notices::replaced_text(what, kept->session_copy);
      EXPECT_NE(shown.find(*kept->session_copy), std::string::npos) << shown;
      EXPECT_NE(shown, notices::replaced_text(what)) << shown;
    }
  }
  i18n::set_language(Locale::En);
  EXPECT_EQ(notices::replaced_text("catalog.log was replaced by another file", kept->session_copy)
                .find("kept in memory only"),
            std::string::npos);
  auto harness = notices_harness(app);
  gui::testing::Harness& h = *harness;
  h.run();
  ASSERT_TRUE(has(app, "button:librarySaveAsIs"));
  EXPECT_TRUE(has(app, "button:libraryQuitUnsaved"));
  h.click_at(where(app, "button:librarySaveAsIs").center());
  h.run();
  work_taken_in(app, h);
  EXPECT_FALSE(app.session.library_replaced());
  EXPECT_FALSE(has(app, "button:librarySaveAsIs"));
  EXPECT_TRUE(std::filesystem::exists(folder / "catalog.log.replaced-1"));
  ASSERT_TRUE(app.run("album.create", *json::parse(R"({"name": "Lakes"})")));
  EXPECT_EQ(app.session.catalog.albums().size(), 7u + 3u);  // the demo albums and the three
}

// The quit prompt after another program replaced the library's log, its
// Quit Anyway clicked or answered over the control channel
// (ui.dialog.confirm): either way the window quits and the session's copy
// that holds the changes stays beside the library, to be offered next.
TEST(Notices, AQuitPromptAnswersAlikeClickedOrOverTheChannel) {
  for (const bool by_channel : {false, true}) {
    SCOPED_TRACE(by_channel ? "ui.dialog.confirm" : "Quit Anyway clicked");
    base::testing::TempDir dir("ov-notices");
    const std::filesystem::path folder = dir.path() / "L";
    OmbrevalisApp app;
    ASSERT_NO_FATAL_FAILURE(log_replaced(app, dir.path(), folder));
    const auto* lib = engine::library::folder_library(app.session);
    ASSERT_TRUE(lib && lib->session_copy);
    const std::string copy = *lib->session_copy;
    EXPECT_FALSE(app.may_close());
    ASSERT_TRUE(app.quit_prompt);
    EXPECT_EQ(app.quit_prompt->kind, QuitPrompt::Kind::Replaced);
    auto harness = notices_harness(app);
    gui::testing::Harness& h = *harness;
    h.run();
    ASSERT_TRUE(has(app, "button:quitAnyway"));
    if (by_channel) {
      (void)ui::control::handle(app, h.ctx(), "ui.dialog.confirm", json::Value::object());
    } else {
      h.click_at(where(app, "button:quitAnyway").center());
      h.run();
    }
    EXPECT_FALSE(app.quit_prompt);
    EXPECT_TRUE(app.quit_confirmed);
    EXPECT_TRUE(std::filesystem::exists(folder / copy)) << "the copy that holds the changes stays";
    EXPECT_TRUE(app.session.library_replaced()) << "the changes are not given up";
  }
}

// The catalog a session kept beside replaced files, its user never having
// answered, is offered when the library opens next: taken, the library is
// as that session left it; declined, the copy goes.
TEST(Notices, AKeptCopyIsOfferedWhenTheLibraryOpensNext) {
  for (const std::string button : {"button:keptCopyOpen", "button:keptCopyDiscard"}) {
    SCOPED_TRACE(button);
    base::testing::TempDir dir("ov-notices");
    const std::filesystem::path folder = dir.path() / "L";
    std::size_t albums = 0;
    {
      OmbrevalisApp app;
      ASSERT_TRUE(app.session.open_library(folder, true));
      albums = app.session.catalog.albums().size();
      ASSERT_TRUE(app.run("album.create", *json::parse(R"({"name": "Sea"})")));
      // Cut inside its header by another program: the next opening finds
      // the log damaged.
      std::filesystem::resize_file(folder / "catalog.log", 20);
      ASSERT_FALSE(app.run("album.create", *json::parse(R"({"name": "Hills"})")));
      ASSERT_TRUE(app.session.library_replaced());
    }
    OmbrevalisApp app;
    ASSERT_TRUE(app.session.open_library(folder, false));
    const auto kept = app.session.kept_session_copy();
    ASSERT_TRUE(kept);
    // Its date in the language's own form of a date and a time, in every
    // language (and in the offer made from the library's own log).
    for (const auto& [locale, date] : {std::pair{Locale::En, "Dec 31, 2026, 5:40 AM"},
                                       {Locale::De, "31.12.2026, 05:40"},
                                       {Locale::Fr, "31 déc. 2026, 05:40"},
                                       {Locale::Es, "31 dic 2026, 5:40"},
                                       {Locale::PtBr, "31 de dez. de 2026, 05:40"},
                                       {Locale::Ja, "2026/12/31 5:40"},
                                       {Locale::Ru, "31 дек. 2026\u202fг., 05:40"},
                                       {Locale::Uk, "31 груд. 2026\u202fр., 05:40"},
                                       {Locale::ZhHans, "2026年12月31日 05:40"},
                                       {Locale::ZhHant, "2026年12月31日 清晨5:40"}}) {
      SCOPED_TRACE(i18n::tag(locale));
      i18n::set_language(locale);
      EXPECT_EQ(notices::offer_time("2026-12-31 05:40", locale), date);
      for (const bool own_log : {false, true}) {
        const std::string text = notices::kept_copy_text(*kept, "2026-12-31 05:40", own_log);
        EXPECT_NE(text.find(date), std::string::npos) << text;
        EXPECT_EQ(text.find("2026-12-31"), std::string::npos) << text;
      }
      // Made from a record of the program's own that stopped at change 7:
      // it says so, in the language.
      const std::string part = notices::kept_copy_text(*kept, "2026-12-31 05:40", true, 7);
      EXPECT_NE(part.find(date), std::string::npos) << part;
      EXPECT_NE(part.find('7'), std::string::npos) << part;
      EXPECT_NE(part.find(*kept), std::string::npos) << part;
      if (locale != Locale::En) {
        EXPECT_EQ(part.find("that record stopped"), std::string::npos) << part;
      }
    }
    i18n::set_language(Locale::En);
    EXPECT_NE(notices::kept_copy_text(*kept, "2026-12-31 05:40").find(*kept + " in the library folder on Dec 31, 2026"),
              std::string::npos);
    // After it is taken: the changes made here since the offer and those
    // the library got after the copy, each counted in the user's language.
    const struct {
      Locale locale;
      std::size_t since, later;
      const char* text;
    } opened[] = {
        {Locale::En, 0, 0, "Library opened as it was in the last session"},
        {Locale::En, 1, 0, "Library opened as it was in the last session, with 1 change made here since it opened"},
        {Locale::En, 0, 1,
         "Library opened as it was in the last session\n1 change made to the library after the copy was kept over the "
         "copy's value"},
        {Locale::En, 2, 5,
         "Library opened as it was in the last session, with 2 changes made here since it opened\n5 changes made to the "
         "library after the copy were kept over the copy's values"},
        {Locale::De, 1, 3,
         "Bibliothek wie in der letzten Sitzung geöffnet, mit 1 Änderung, die du seit dem Öffnen hier gemacht hast\n3 "
         "Änderungen, die nach der Kopie an der Bibliothek gemacht wurden, wurden statt der Werte der Kopie behalten"},
        {Locale::Ru, 0, 2,
         "Библиотека открыта в том виде, в каком была в прошлом сеансе\n2 изменения, сделанные в библиотеке после "
         "копии, сохранены вместо значений копии"},
    };
    for (const auto& o : opened) EXPECT_EQ(notices::kept_copy_opened_text(o.locale, o.since, o.later), o.text);
    EXPECT_EQ(app.session.catalog.albums().size(), albums);
    notices::logic(app);  // as the first frame does: the damaged log's notice
    auto harness = notices_harness(app);
    gui::testing::Harness& h = *harness;
    h.run();
    ASSERT_TRUE(has(app, "button:keptCopyOpen"));
    ASSERT_TRUE(has(app, "button:keptCopyDiscard"));
    // Changed while the offer shows (a key, the channel): kept whichever
    // the answer.
    ASSERT_TRUE(app.run("photo.rate", *json::parse(R"({"id": 3, "rating": 1})")));
    h.click_at(where(app, button).center());
    h.run();
    work_taken_in(app, h);
    EXPECT_FALSE(has(app, "button:keptCopyOpen"));
    EXPECT_FALSE(app.session.kept_session_copy());
    EXPECT_FALSE(std::filesystem::exists(folder / *kept));
    EXPECT_EQ(app.session.catalog.albums().size(), button == "button:keptCopyOpen" ? albums + 2 : albums);
    EXPECT_EQ(app.session.catalog.photo(catalog::model::PhotoId{3})->rating, 1);
    // Taken, the toast counts what was kept over the copy: the change made
    // while the offer showed (nothing the library logged after the copy).
    if (button == "button:keptCopyOpen") {
      ASSERT_TRUE(app.state.toast);
      EXPECT_EQ(app.state.toast->text, notices::kept_copy_opened_text(Locale::En, 1, 0));
    }
    // The notices of the files as they were (the damaged log) go with
    // them when the copy is taken.
    std::size_t damaged = 0;
    for (std::size_t i = app.notices_shown; i < app.notices.size(); ++i)
      damaged += app.notices[i].text.find("is damaged") != std::string::npos && app.notices[i].from_library;
    EXPECT_EQ(damaged, button == "button:keptCopyOpen" ? 0u : 1u);
  }
}

// Another program writing one photo's sidecar over and over while the
// program writes it too: each photo is named once per kind of notice while
// that notice waits to be read; a photo named for the first time gets a
// notice of its own, and once read, a later change is told again.
TEST(Notices, ASidecarBurstNamesEachPhotoOnce) {
  OmbrevalisApp app;
  for (std::uint64_t id : {1, 2}) catalog::testing::must(app.session.catalog, catalog::ops::AddPhoto{catalog::testing::photo(id)});
  const engine::PhotoId one{1}, two{2};
  auto count = [&](std::string_view title) {
    std::size_t n = 0;
    for (std::size_t i = app.notices_shown; i < app.notices.size(); ++i) n += app.notices[i].title == title;
    return n;
  };
  for (int round = 0; round < 50; ++round) {
    app.session.outside_sidecar_changes.push_back(one);
    app.session.outside_sidecar_losses.push_back(one);
    app.session.unrecorded_sidecars.push_back(one);
    notices::logic(app);
  }
  EXPECT_EQ(count("Sidecar changed elsewhere"), 1u);
  EXPECT_EQ(count("Sidecar values replaced"), 1u);
  EXPECT_EQ(count("Sidecar compared with the library"), 1u);
  app.session.outside_sidecar_changes = {one, two};
  notices::logic(app);
  ASSERT_EQ(count("Sidecar changed elsewhere"), 2u);
  EXPECT_EQ(app.notices.back().text, notices::outside_changes_text({"IMG_2.JPG"}));
  app.notices_shown = app.notices.size();  // read
  app.session.outside_sidecar_changes = {one};
  notices::logic(app);
  EXPECT_EQ(count("Sidecar changed elsewhere"), 1u);
  EXPECT_EQ(app.notices.back().text, notices::outside_changes_text({"IMG_1.JPG"}));
}

TEST(Notices, TheGpuNoticeComesOnceAndOnlyForAMissingAdapter) {
  struct Case {
    bool applied, setting, finished, available;
    std::optional<std::string> reason;
    bool notice;
  };
  const Case cases[] = {
      {true, true, true, false, "no GPU adapter among vulkan", true},
      {true, true, true, false, "the device was lost", false},
      {true, true, true, false, std::nullopt, false},
      {true, false, true, false, "no GPU adapter among vulkan", false},
      {true, true, true, true, std::nullopt, false},
  };
  for (const Case& c : cases) {
    OmbrevalisApp app;
    app.applied_gpu = c.applied;
    app.state.settings.gpu = c.setting;
    app.gpu_check = [&] { return notices::GpuCheck{c.finished, c.available, c.reason}; };
    notices::logic(app);
    notices::logic(app);
    EXPECT_FALSE(app.gpu_notice_pending);
    EXPECT_EQ(app.notices.size(), c.notice ? 1u : 0u) << c.reason.value_or("");
  }
  // Not finished yet, or the GPU not in use: the check waits.
  OmbrevalisApp app;
  app.applied_gpu = true;
  app.state.settings.gpu = true;
  bool finished = false;
  app.gpu_check = [&] { return notices::GpuCheck{finished, false, "no GPU adapter"}; };
  notices::logic(app);
  EXPECT_TRUE(app.gpu_notice_pending);
  finished = true;
  notices::logic(app);
  EXPECT_EQ(app.notices.size(), 1u);
  EXPECT_EQ(app.notices[0].text, notices::gpu_notice());
}

TEST(LibraryProblem, RecordAndItsJsonForm) {
  auto p = library_problem::LibraryProblem::make("/photos/L", "Permission denied");
  EXPECT_TRUE(p.pending_import.empty());
  EXPECT_FALSE(p.temporary_session);
  p.pending_import = {"/a.jpg", "/b.jpg"};
  EXPECT_EQ(json::to_text(p.to_json()),
            R"({"error":"Permission denied","path":"/photos/L","pendingImport":2,"temporarySession":false})");
}

TEST(LibraryProblem, ContinuingWithoutSavingImportsTheWaitingFilesAndTheBannerBringsTheWindowBack) {
  base::testing::TempDir dir("ov-problem");
  std::vector<std::string> files;
  for (const char* name : {"a.jpg", "b.jpg"}) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << "not really a photo";
    files.push_back(path.string());
  }
  OmbrevalisApp app;
  // A library folder under a file: opening it fails for real.
  auto problem = library_problem::LibraryProblem::make((dir.path() / "a.jpg" / "L").string(), "Permission denied");
  problem.pending_import = files;
  app.set_library_problem(problem);
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1200, 800);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    library_problem::banner(app, ui);
    library_problem::show(app, ui.ctx());
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  h.run();
  ASSERT_TRUE(has(app, "button:libraryTemporary"));
  EXPECT_FALSE(has(app, "indicator:temporarySession"));
  // Try Again: the command's error becomes the reason; the window stays.
  h.click_at(where(app, "button:libraryRetry").center());
  h.run();
  ASSERT_TRUE(app.library_problem);
  EXPECT_NE(app.library_problem->error, "Permission denied");
  EXPECT_EQ(app.library_problem->pending_import.size(), 2u);
  EXPECT_TRUE(has(app, "button:libraryRetry"));
  // Continue Without Saving: the files go to the import at once.
  h.click_at(where(app, "button:libraryTemporary").center());
  h.run();
  ASSERT_TRUE(app.library_problem);
  EXPECT_TRUE(app.library_problem->temporary_session);
  EXPECT_TRUE(app.library_problem->pending_import.empty());
  EXPECT_TRUE(has(app, "indicator:temporarySession"));
  EXPECT_FALSE(has(app, "button:libraryRetry"));
  h.click_at(where(app, "button:libraryReopen").center());
  h.run();
  EXPECT_FALSE(app.library_problem->temporary_session);
  EXPECT_TRUE(has(app, "button:libraryRetry"));
  // Quit: the window is asked to close.
  h.click_at(where(app, "button:libraryQuit").center());
  h.run();
  EXPECT_TRUE(app.state.quitRequested);
}

TEST(LibraryProblem, NoPlaceForALibraryCannotBeTriedAgain) {
  OmbrevalisApp app;
  app.set_library_problem(library_problem::LibraryProblem::make(
      "", "There is no home folder to keep the library in. Choose a folder for it."));
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(1200, 800);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    library_problem::show(app, ui.ctx());
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  h.run();
  EXPECT_TRUE(h.node("Kessimbra Veloro couldn't find where to keep your library."));
  h.click_at(where(app, "button:libraryRetry").center());  // disabled
  h.run();
  EXPECT_EQ(app.library_problem->error, "There is no home folder to keep the library in. Choose a folder for it.");
}

TEST(LibraryProblem, AtTheLeastSizeEveryWayOutLiesInsideTheWindowAndIsClicked) {
  // 340 points: the four buttons wrap into rows inside the window, and
  // after Continue Without Saving the banner's Open Library… lies inside
  // it too, its sentence cut with "…".
  for (const i18n::Locale language : {i18n::Locale::En, i18n::Locale::De}) {
    i18n::set_language(language);
    OmbrevalisApp app;
    app.set_library_problem(library_problem::LibraryProblem::make("/photos/library", "Permission denied"));
    gui::testing::HarnessOptions o;
    o.size = gui::vec2(340, 560);
    gui::testing::Harness h(o, [&](gui::Ui& ui) {
      library_problem::banner(app, ui);
      library_problem::show(app, ui.ctx());
      app.widget_registry = widgets::take_registry(ui.ctx());
    });
    h.run();
    const gui::Rect screen(gui::pos2(0, 0), gui::pos2(340, 560));
    ASSERT_TRUE(has(app, "popup:library-problem"));
    EXPECT_TRUE(screen.contains_rect(where(app, "popup:library-problem")));
    for (const char* id : {"button:libraryRetry", "button:libraryChoose", "button:libraryTemporary", "button:libraryQuit"})
      EXPECT_TRUE(where(app, "popup:library-problem").contains_rect(where(app, id))) << id << " " << i18n::tag(language);
    h.click_at(where(app, "button:libraryTemporary").center());
    h.run();
    ASSERT_TRUE(app.library_problem && app.library_problem->temporary_session);
    EXPECT_TRUE(screen.contains_rect(where(app, "button:libraryReopen")));
    EXPECT_LE(where(app, "indicator:temporarySession").max.x, where(app, "button:libraryReopen").min.x);
    h.click_at(where(app, "button:libraryReopen").center());
    h.run();
    EXPECT_FALSE(app.library_problem->temporary_session);
  }
  i18n::set_language(i18n::Locale::En);
}

// A session that saves nothing (its library couldn't be opened) with
// changes made in it: every door to a library (Try Again, Open Library…,
// New Library…) asks first, as Quit does; Cancel stays with the changes,
// the question answered opens the library; without changes the door opens
// at once.
TEST(LibraryProblem, EveryDoorOutOfASessionWithChangesAsksFirst) {
  enum class Door { retry, open, create };
  for (const Door door : {Door::retry, Door::open, Door::create}) {
    for (const bool changed : {false, true}) {
      SCOPED_TRACE(std::string(door == Door::retry ? "Try Again" : door == Door::open ? "Open Library" : "New Library") +
                   (changed ? ", changes made" : ", nothing changed"));
      base::testing::TempDir dir("ov-problem");
      const std::filesystem::path folder = dir.path() / "L";
      OmbrevalisApp app;
      app.set_library_problem(library_problem::LibraryProblem::make(folder.string(), "it is locked elsewhere"));
      app.library_problem->temporary_session = true;
      if (changed) {
        ASSERT_TRUE(app.run("album.create", *json::parse(R"({"name": "Trip"})")));
      }
      const std::size_t albums = app.session.catalog.albums().size();
      auto go = [&] {
        if (door == Door::retry) {
          library_problem::choose(app, library_problem::Choice::Retry);
        } else if (door == Door::open) {
          (void)app.run_typed("app.openLibrary", json::Value(json::Object{{"path", json::Value(folder.string())}}));
        } else {
          (void)app.run_typed("app.newLibrary", json::Value(json::Object{{"path", json::Value(dir.path().string())},
                                                                        {"name", json::Value("L")}}));
        }
      };
      go();
      if (!changed) {
        EXPECT_TRUE(app.session.library);
        continue;
      }
      EXPECT_FALSE(app.session.library) << "opened without asking";
      ASSERT_TRUE(app.quit_prompt);
      EXPECT_EQ(app.quit_prompt->kind, QuitPrompt::Kind::Switch);
      EXPECT_EQ(app.quit_prompt->text, notices::not_saved_switch_text(folder.string()));
      EXPECT_EQ(app.session.catalog.albums().size(), albums);
      EXPECT_TRUE(app.library_problem);
      EXPECT_FALSE(std::filesystem::exists(folder)) << "nothing made before the answer";
      notices::answer_quit_prompt(app, "quitCancel");
      EXPECT_FALSE(app.quit_prompt);
      EXPECT_FALSE(app.session.library);
      EXPECT_EQ(app.session.catalog.albums().size(), albums);
      go();
      ASSERT_TRUE(app.quit_prompt);
      notices::answer_quit_prompt(app, "quitAnyway");
      EXPECT_FALSE(app.quit_prompt);
      EXPECT_TRUE(app.session.library) << "the library opens once the question is answered";
      EXPECT_FALSE(app.quit_confirmed);
    }
  }
}

// Open Library… on a folder that holds what is left of a library (its
// previews) but not its catalog: the window asks before it makes a new
// library there and says what it found; Cancel leaves the library open as
// it was, the answer makes the new library.
TEST(LibraryProblem, ANewLibraryWhereOneWasIsMadeOnlyWhenAskedFor) {
  base::testing::TempDir dir("ov-remains");
  const std::filesystem::path open = dir.path() / "A", folder = dir.path() / "L";
  std::filesystem::create_directories(folder / "thumbs" / "ab");
  std::ofstream(folder / "thumbs" / "ab" / "preview") << "a preview";
  OmbrevalisApp app;
  ASSERT_TRUE(app.session.open_library(open, true));
  auto ask = [&] {
    auto r = app.run_typed("app.openLibrary", json::Value(json::Object{{"path", json::Value(folder.string())}}));
    ASSERT_TRUE(r);
    const json::Value* prompt = r->find("switchPrompt");
    ASSERT_TRUE(prompt && prompt->is_string()) << json::to_text(*r);
    EXPECT_TRUE(prompt->as_string().starts_with(folder.string() + " holds what is left of a Kessimbra Veloro library "
                                                                  "(thumbs), but not its catalog"))
        << prompt->as_string();
    EXPECT_TRUE(prompt->as_string().ends_with("\n\nMake a new, empty library in this folder?")) << prompt->as_string();
    ASSERT_TRUE(app.quit_prompt);
    EXPECT_EQ(app.quit_prompt->kind, QuitPrompt::Kind::Anew);
    EXPECT_FALSE(engine::library::is_library(folder)) << "nothing made before the answer";
    EXPECT_EQ(engine::library::folder_library(app.session)->folder(), open);
  };
  ask();
  notices::answer_quit_prompt(app, "quitCancel");
  EXPECT_FALSE(engine::library::is_library(folder));
  EXPECT_EQ(engine::library::folder_library(app.session)->folder(), open);
  ask();
  notices::answer_quit_prompt(app, "quitAnyway");
  ASSERT_TRUE(engine::library::folder_library(app.session));
  EXPECT_EQ(engine::library::folder_library(app.session)->folder(), folder);
  EXPECT_TRUE(engine::library::is_library(folder));
  EXPECT_TRUE(app.session.catalog.photos().empty());
}

// In the window a switch to another library reads it beside the window:
// the command answers at once, the window says the library is opening and
// refuses what needs it, and the next frames take the library in (or, when
// it can't be read, open the previous one again and say why).
TEST(LibraryProblem, ASwitchReadsTheLibraryBesideTheWindow) {
  for (const bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "a library that opens" : "one whose snapshot is not a catalog");
    base::testing::TempDir dir("ov-switch");
    const std::filesystem::path a = dir.path() / "A", b = dir.path() / "B";
    {
      engine::Session other;
      ASSERT_TRUE(other.open_library(b, true));
      ASSERT_TRUE(other.close_library());
    }
    if (!readable) std::ofstream(b / "catalog.snap", std::ios::trunc) << "{\"format\":\"someone-else\"}\n";
    OmbrevalisApp app;
    app.switch_in_background = true;
    ASSERT_TRUE(app.session.open_library(a, false));
    auto r = app.run_typed("app.openLibrary", json::Value(json::Object{{"path", json::Value(b.string())}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_text(*r), json::to_text(json::Value(json::Object{{"opening", json::Value(b.string())}})));
    EXPECT_TRUE(app.library_opening);
    EXPECT_TRUE(app.started_job);
    auto refused = app.run_typed("album.create", *json::parse(R"({"name": "Sea"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, OmbrevalisApp::kLibraryOpening);
    for (int i = 0; i < 500 && app.library_switch; ++i) {
      panels::settings::poll_switch(app);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(app.library_switch);
    EXPECT_FALSE(app.library_opening);
    const auto* open = engine::library::folder_library(app.session);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->folder(), readable ? b : a);
    EXPECT_EQ(app.state.settings.libraryPath, readable ? b.string() : "");
    if (readable) {
      EXPECT_EQ(app.session.catalog.photos().size(), 24u);
    } else {
      ASSERT_TRUE(app.state.toast);
      EXPECT_NE(app.state.toast->text.find(b.string() + ": corrupt catalog data: catalog.snap"), std::string::npos)
          << app.state.toast->text;
    }
  }
}

TEST(LibraryProblem, TheQuitPromptOfASessionThatSavesNothingIsInTheLanguage) {
  i18n::set_language(i18n::Locale::De);
  const std::string at = notices::not_saved_quit_text("/photos/library");
  const std::string none = notices::not_saved_quit_text("");
  i18n::set_language(i18n::Locale::En);
  EXPECT_NE(at.find("Die Bibliothek unter /photos/library konnte nicht geöffnet werden"), std::string::npos) << at;
  EXPECT_EQ(at.find("couldn't"), std::string::npos) << at;
  EXPECT_EQ(none.find("library"), std::string::npos) << none;
  EXPECT_EQ(notices::not_saved_quit_text("/L"),
            "The changes made since Kessimbra Veloro started are not saved: the library at /L couldn't be opened. Quit "
            "and lose them?");
}

// The window of a library that a newer version wrote (its snapshot, or a
// record of its log), and the line that says the changes are not saved, in
// every language: the reason in the language's words, whole, with no
// English left; an error that names the library's path again has it named
// once.
TEST(LibraryProblem, ANewerLibraryAndAFolderThatIsNoneAreSaidInEveryLanguage) {
  // The refusals as the catalog's reader words them.
  const std::string newer[] = {catalog::journal::newer("catalog.snap is catalog format v999").message(),
                               catalog::journal::newer("catalog.log record 7 holds a change this version doesn't know")
                                   .message()};
  const std::string path = "/photos/Library";
  for (std::size_t l = 0; l < 10; ++l) {
    const auto locale = static_cast<i18n::Locale>(l);
    SCOPED_TRACE(std::string(i18n::tag(locale)));
    i18n::set_language(locale);
    OmbrevalisApp app;
    for (const std::string& refusal : newer) {
      app.set_library_problem(library_problem::LibraryProblem::make(path, refusal));
      const std::string said = command_error::sentence(app.library_problem->reason());
      const std::string line = *app.not_saved_text();
      if (locale == i18n::Locale::En) {
        EXPECT_EQ(said, "T" + refusal.substr(1));
        continue;
      }
      for (const std::string& text : {said, line}) {
        for (const char* english : {"newer version", "catalog format", "holds a change", "(in English)"})
          EXPECT_EQ(text.find(english), std::string::npos) << text;
        EXPECT_NE(text.find(refusal.find("v999") != std::string::npos ? "v999" : "catalog.log"), std::string::npos) << text;
      }
    }
    app.set_library_problem(
        library_problem::LibraryProblem::make(path, "can't open library " + path + ": Not a directory"));
    EXPECT_EQ(app.library_problem->reason(), "Not a directory");
    const std::string once = *app.not_saved_text();
    EXPECT_EQ(once.find(path), once.rfind(path)) << once;
    EXPECT_EQ(once.find("can't open"), std::string::npos) << once;
  }
  i18n::set_language(i18n::Locale::En);
}

// every_opening_wording: each warning an opening can give, walked over
// what the opening found (the journal's report, the program that left it
// open, a kept copy, what is known of the changes lacking, an older
// snapshot, the program's own record) and each snapshot put back.
std::set<std::string> every_opening_wording() {
  using engine::library::Missing;
  using Touch = engine::library::SnapshotPutBack::Touch;
  std::set<std::string> out;
  catalog::lock::LockOwner gone_owner;
  catalog::lock::LockOwner owner;
  owner.pid = 42;
  owner.program = "ombrevalis";
  const std::optional<catalog::lock::LockOwner> owners[] = {std::nullopt, gone_owner, owner};
  for (unsigned bits = 0; bits < (1u << 13); ++bits) {
    catalog::journal::LoadReport r;
    const auto on = [&](unsigned b) { return (bits >> b & 1u) != 0; };
    r.log_missing = on(0);
    r.log_expected = on(1);
    r.log_unusable = on(2);
    r.foreign_log = on(3);
    r.damaged_middle = on(4);
    if (on(5)) r.damaged_log = "catalog.log.damaged-15";
    if (on(6)) r.log_cut_from = 9;
    r.log_end = 7;
    r.torn_bytes = on(7) ? 32 : 0;
    r.partial_records = on(8) ? 2 : 0;
    r.failed = on(9) ? 3 : 0;
    r.snapshot_seq = on(10) ? 5 : 0;
    if (on(11)) r.repairs = {"a photo's missing file record was removed"};
    if (on(12)) r.damaged_snapshot = "catalog.snap.empty-15";
    for (const auto& left_open : owners)
      for (bool copy : {false, true})
        for (Missing missing : {Missing::unknown, Missing::nothing, Missing::offered, Missing::partial})
          for (bool older : {false, true})
            for (bool elsewhere : {false, true})
              for (const auto& w : engine::library::damage_warnings(r, left_open, copy, missing, older, 4, elsewhere))
                out.insert(w.tmpl);
  }
  for (Touch touch : {Touch::removed, Touch::emptied, Touch::cut, Touch::damaged, Touch::replaced, Touch::gone})
    for (bool copy : {false, true})
      for (Missing missing : {Missing::unknown, Missing::nothing, Missing::offered, Missing::partial}) {
        engine::library::SnapshotPutBack put_back;
        put_back.touch = touch;
        out.insert(engine::library::put_back_notice(put_back, copy, missing).tmpl);
      }
  for (std::string_view constant : {engine::library::kUnlockedWarning, engine::library::kReadableFolderWarning,
                                    engine::library::kFolderRefusesWrites, engine::library::kOwnRecordFails,
                                    engine::lightroom_job::kUnfinishedImport, engine::library::kSettingsUnreadable,
                                    engine::library::kSettingsNotSetAside, engine::library::kSettingsKeptAside})
    out.insert(std::string(constant));
  return out;
}

TEST(LibraryProblem, EveryWarningOfAnOpeningIsInEveryLanguageUnderItsTitle) {
  // A warning is shown as its template's translation filled in: a text
  // built with its numbers in it, or one no catalog holds, reaches the
  // window in English.
  const std::set<std::string> wordings = every_opening_wording();
  EXPECT_GT(wordings.size(), 30u);
  std::set<std::string> titles;
  for (const std::string& tmpl : wordings) titles.insert(std::string(notices::library_warning_title(tmpl)));
  EXPECT_EQ(titles.size(), 4u);
  for (std::size_t l = 1; l < 10; ++l) {
    const auto locale = static_cast<i18n::Locale>(l);
    const i18n::Catalog& c = i18n::catalog(locale);
    for (const std::set<std::string>& texts : {std::cref(wordings), std::cref(titles)})
      for (const std::string& english : texts) {
        const auto it = c.find(english);
        EXPECT_TRUE(it != c.end()) << i18n::tag(locale) << ": " << english;
        if (it != c.end()) {
          EXPECT_EQ(std::ranges::count(std::string_view(it->second), '{'), std::ranges::count(english, '{'))
              << i18n::tag(locale) << ": " << english;
        }
      }
  }
  // The title is told by the template, whatever its translation starts
  // with: a damaged log's under "Library file problem" in Japanese too.
  engine::library::Wording damaged{"The library's change log was damaged. Kessimbra Veloro kept a copy of it as {} in "
                                   "the library folder and recovered every change up to the damage; changes after it "
                                   "may be missing.",
                                   {"catalog.log.damaged-15"}};
  ASSERT_TRUE(wordings.contains(damaged.tmpl));
  EXPECT_EQ(notices::library_warning_title(damaged.tmpl), "Library file problem");
  EXPECT_EQ(notices::library_warning_title(engine::lightroom_job::kUnfinishedImport), "Lightroom import not finished");
}

TEST(SecondWindow, RenderBoxFollowsTheWindowWithinTheTextureLimits) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(second::render_box(960, 640, 2, 16384), P(1920, 1280));
  EXPECT_EQ(second::render_box(8000, 640, 2, 16384), P(4096, 1280));
  EXPECT_EQ(second::render_box(960, 640, 2, 1024), P(1024, 1024));
  EXPECT_EQ(second::render_box(20, 20, 1, 16384), P(64, 64));
  EXPECT_EQ(second::render_box(100, 100, 1, 16), P(64, 64));
}

TEST(SecondWindow, TheBestTextureOfTheActivePhotoIsShown) {
  render::Renderer r = render::Renderer::with_worker_threads(1);
  const render::PhotoId photo{7}, other{8};
  auto tex = [](render::PhotoId p) {
    render::Tex t;
    t.photo = p;
    t.width = 40;
    t.height = 30;
    return t;
  };
  EXPECT_EQ(second::shown_slot(r, photo), std::nullopt);
  r.textures[render::Slot::thumb_quick(photo)] = tex(photo);
  EXPECT_EQ(second::shown_slot(r, photo), render::Slot::thumb_quick(photo));
  r.textures[render::Slot::thumb(photo)] = tex(photo);
  EXPECT_EQ(second::shown_slot(r, photo), render::Slot::thumb(photo));
  r.textures[render::Slot::main()] = tex(other);  // the loupe shows another photo
  EXPECT_EQ(second::shown_slot(r, photo), render::Slot::thumb(photo));
  r.textures[render::Slot::main()] = tex(photo);
  EXPECT_EQ(second::shown_slot(r, photo), render::Slot::main());
  r.textures[render::Slot::second()] = tex(photo);
  EXPECT_EQ(second::shown_slot(r, photo), render::Slot::second());
}

// SecondWindowAlone: the second window drawn alone in a headless window,
// no photo active.
struct SecondWindowAlone {
  OmbrevalisApp app;
  gui::testing::Harness h;
  SecondWindowAlone()
      : h(
            [] {
              gui::testing::HarnessOptions o;
              o.size = gui::vec2(1200, 800);
              return o;
            }(),
            [this](gui::Ui& ui) {
              second::show(app, ui.ctx());
              app.widget_registry = widgets::take_registry(ui.ctx());
            }) {
    app.session.selection = {};
  }
};

TEST(SecondWindow, WithoutAnActivePhotoNothingRendersAndClosingTurnsItOff) {
  SecondWindowAlone w;
  OmbrevalisApp& app = w.app;
  gui::testing::Harness& h = w.h;
  h.run();
  EXPECT_FALSE(has(app, "view:secondWindow"));
  ASSERT_TRUE(app.run("view.secondWindow", json::Value::object()));
  EXPECT_TRUE(app.state.secondWindow);
  h.run();
  ASSERT_TRUE(has(app, "view:secondWindow"));
  EXPECT_TRUE(app.renderer.pending.empty());  // nothing to render
  // Its close button turns the flag off.
  const auto close = h.node("\u00D7");
  ASSERT_TRUE(close);
  h.click_at(close->rect.center());
  h.run();
  EXPECT_FALSE(app.state.secondWindow);
  EXPECT_FALSE(has(app, "view:secondWindow"));
}

TEST(SecondWindow, AWindowOfItsOwnWhereThePlatformOpensOne) {
  SecondWindowAlone w;
  OmbrevalisApp& app = w.app;
  gui::testing::Harness& h = w.h;
  // A platform that opens extra windows: each pass draws the window's own
  // context at the size asked for; `close` is its close button.
  std::vector<gui::ViewportBuilder> opened;
  bool close = false;
  h.ctx().set_immediate_viewport_renderer([&](gui::ImmediateViewport& vp) {
    opened.push_back(vp.builder);
    gui::RawInput raw;
    raw.screen_rect = gui::Rect::from_min_size(gui::pos2(0, 0), vp.builder.inner_size);
    raw.viewport.close_requested = std::exchange(close, false);
    (void)vp.context->run(std::move(raw), *vp.ui);
    return true;
  });
  ASSERT_TRUE(app.run("view.secondWindow", json::Object{{"show", true}}));
  h.run();
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened.back().title, "Kessimbra Veloro \u2014 Second Window");
  EXPECT_EQ(opened.back().inner_size, gui::vec2(960, 640));
  // Its content fills it, and nothing of it is drawn in the main window.
  EXPECT_EQ(where(app, "view:secondWindow"), gui::Rect(gui::pos2(0, 0), gui::pos2(960, 640)));
  EXPECT_FALSE(h.node("\u00D7"));
  close = true;
  h.run();
  EXPECT_FALSE(app.state.secondWindow);
  const std::size_t shown = opened.size();
  h.run();
  EXPECT_EQ(opened.size(), shown) << "a closed window is not drawn again";
}

TEST(ToolStrip, PhotoToolsNeedAnActivePhotoAndMoreOpensAbout) {
  OmbrevalisApp app;
  app.session.selection = {};
  app.state.right = state::RightPanel::profiles;
  app.state.dialog = state::Dialog{state::dialogs::WhatsNew{}};
  gui::testing::HarnessOptions o;
  o.size = gui::vec2(800, 800);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    strip::show(app, ui);
    app.widget_registry = widgets::take_registry(ui.ctx());
  });
  h.run();
  for (const char* id : {"icon:presets", "icon:edit", "icon:crop", "icon:remove", "icon:masking", "icon:redeye",
                         "icon:versions", "icon:activity", "icon:more", "icon:keywords", "icon:info"})
    EXPECT_TRUE(has(app, id)) << id;
  EXPECT_TRUE(h.node("Edit (E)")->selected.value_or(false));  // the profile browser counts as editing
  h.click_at(where(app, "icon:crop").center());
  h.run();
  EXPECT_EQ(app.state.right, state::RightPanel::profiles);  // disabled without a photo
  h.click_at(where(app, "icon:more").center());
  h.run();
  ASSERT_TRUE(app.state.dialog);
  EXPECT_TRUE(app.state.dialog->get<state::dialogs::About>());
  EXPECT_EQ(strip::activity_tooltip(), "History & Activity");  // the activity panel has no key
  EXPECT_TRUE(h.node("History & Activity"));
  // The bottom group sits in the lowest 96 points.
  EXPECT_GE(where(app, "icon:keywords").min.y, 800 - 8 - 96 - 0.5f);
}

TEST(EmptyMessage, ALongHintStaysInItsPlace) {
  // A narrow, short view (People beside the sidebar at the least size):
  // the hint, wrapped onto many rows, moves up with its title rather than
  // run under the bar below the view; one longer still is cut with "…".
  // A title of many rows (the grid's column under a tall filter bar, beside
  // the Tools panel) moves down below the bar rather than up over it; one
  // taller than the whole place is cut too.
  OmbrevalisApp app;
  const char* const people = "No people yet";
  const char* const people_hint =
      "Face names written to XMP by Lightroom and other apps show up here, and faces found in your photos can be "
      "named.";
  const char* const filters = "No photos match the active filters, whatever they are, in this library and this view";
  const char* const filters_hint = "Hidden photos in All Photos: 24 (by the filters above)";
  const struct {
    const char* title;
    const char* hint;
    float width, height;
  } cases[] = {{people, people_hint, 104, 300}, {people, people_hint, 104, 150}, {filters, filters_hint, 104, 218},
               {filters, filters_hint, 104, 150}, {filters, filters_hint, 104, 60}, {filters, people_hint, 80, 218}};
  for (const auto& c : cases) {
    const gui::Rect place(gui::pos2(10, 297), gui::pos2(10 + c.width, 297 + c.height));
    gui::testing::HarnessOptions o;
    o.size = gui::vec2(340, 560);
    gui::testing::Harness h(o, [&](gui::Ui& ui) {
      empty_message(ui, place, c.title, c.hint);
      app.widget_registry = widgets::take_registry(ui.ctx());
    });
    h.run();
    EXPECT_TRUE(place.contains_rect(where(app, "grid:empty")))
        << c.title << " " << c.width << " x " << c.height << ": " << where(app, "grid:empty").min.x << ","
        << where(app, "grid:empty").min.y << " " << where(app, "grid:empty").max.x << "," << where(app, "grid:empty").max.y;
  }
}

TEST(ToolStrip, AShortStripFoldsItsLastToolsIntoMore) {
  // The window's least height less the top bar, and less a job's card
  // besides: the top group's last tools before More fold into More's menu
  // rather than lie over the bottom group; each still runs from there.
  for (const float height : {518.0f, 460.0f}) {
    OmbrevalisApp app;
    gui::testing::HarnessOptions o;
    o.size = gui::vec2(340, height);
    gui::testing::Harness h(o, [&](gui::Ui& ui) {
      strip::show(app, ui);
      app.widget_registry = widgets::take_registry(ui.ctx());
    });
    h.run();
    std::vector<std::pair<std::string, gui::Rect>> icons;
    for (const auto& [id, rect] : app.widget_registry)
      if (id.starts_with("icon:")) icons.emplace_back(id, rect);
    for (std::size_t i = 0; i < icons.size(); ++i)
      for (std::size_t k = i + 1; k < icons.size(); ++k)
        EXPECT_FALSE(icons[i].second.intersects(icons[k].second.shrink(0.5f)))
            << icons[i].first << " and " << icons[k].first << " at " << height;
    EXPECT_FALSE(has(app, "icon:activity")) << height;
    EXPECT_TRUE(has(app, "icon:keywords") && has(app, "icon:info") && has(app, "icon:more"));
    h.click_at(where(app, "icon:more").center());
    h.run();
    EXPECT_FALSE(app.state.dialog) << "More opens its menu, not About";
    ASSERT_TRUE(has(app, "stripMore:activity") && has(app, "stripMore:about")) << height;
    for (const char* tool : {"presets", "edit", "crop", "remove", "masking", "redeye", "versions"})
      EXPECT_NE(has(app, std::string("icon:") + tool), has(app, std::string("stripMore:") + tool)) << tool;
    h.click_at(where(app, "stripMore:activity").center());
    h.run();
    EXPECT_EQ(app.state.right, state::RightPanel::activity);
    EXPECT_FALSE(has(app, "stripMore:about")) << "the menu closed";
    h.click_at(where(app, "icon:more").center());
    h.run();
    h.click_at(where(app, "stripMore:about").center());
    h.run();
    ASSERT_TRUE(app.state.dialog);
    EXPECT_TRUE(app.state.dialog->get<state::dialogs::About>());
  }
}

}  // namespace
}  // namespace ui::panels
