#include "gui/containers.hpp"

#include <gtest/gtest.h>

#include <map>

#include "base/testing.hpp"
#include "gui/harness.hpp"
#include "gui/text_edit.hpp"

namespace gui {
namespace {

using testing::Harness;

// Which button the list popup of the width test is anchored to.
bool h_anchor_right = false;

bool tooltip_shown(Harness& h) {
  for (const auto& l : h.ctx().memory().areas.visible) {
    if (l.order == Order::Tooltip) return true;
  }
  return false;
}

TEST(Popups, OpenCloseAndContextMenus) {
  Response button, pad;
  std::optional<Response> popup, menu;
  int item_clicks = 0;
  Id popup_id("popup");
  Harness h({}, [&](Ui& ui) {
    button = ui.button("Open");
    if (button.is_clicked()) toggle_popup(ui.ctx(), popup_id);
    popup = popup_below(ui, popup_id, button, PopupClose::OnClickOutside, [&](Ui& p) { p.label("Inside the popup"); });
    pad = ui.interact(Rect(pos2(200, 200), pos2(400, 400)), Id("pad"), Sense::click());
    menu = context_menu(pad, [&](Ui& m) { item_clicks += m.button("Item").is_clicked(); });
  });
  h.run();
  EXPECT_FALSE(popup);
  h.click_at(button.rect.center());
  h.run();
  ASSERT_TRUE(popup);
  EXPECT_TRUE(is_popup_open(h.ctx(), popup_id));
  EXPECT_EQ(popup->rect.min, button.rect.left_bottom());
  // A click inside keeps it; a click outside closes it.
  h.click_at(popup->rect.center());
  h.run();
  EXPECT_TRUE(popup);
  h.click_at(pos2(700, 500));
  h.run();
  EXPECT_FALSE(popup);
  // A secondary click opens the context menu at the pointer; choosing an
  // item closes it.
  h.click_at(pos2(250, 260), PointerButton::Secondary);
  h.run();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->rect.min, pos2(250, 260));
  EXPECT_FALSE(popup);  // one popup at a time
  Pos2 item = menu->rect.center();
  h.click_at(item);
  h.run();
  EXPECT_EQ(item_clicks, 1);
  EXPECT_FALSE(menu);
}

TEST(Popups, TooltipsOnlyOnTheTopmostLayer) {
  Response below;
  bool disabled = false;
  Harness h({}, [&](Ui& ui) {
    ui.add_enabled_ui(!disabled, [&](Ui& inner) {
      below = inner.allocate_response(vec2(300, 100), Sense::click());
      on_hover_text(below, "Tip");
    });
    Area(Id("cover")).order(Order::Foreground).fixed_pos(pos2(0, 0)).show(ui.ctx(), [](Ui& a) {
      a.allocate_response(vec2(100, 100), Sense::click());
    });
  });
  // rest: the pointer stays still for a second.
  auto rest = [&] {
    for (int i = 0; i < 60; ++i) h.step();
  };
  h.run();
  h.move_to(pos2(50, 50));  // under the cover
  h.run();
  rest();
  EXPECT_FALSE(tooltip_shown(h));
  // The tooltip waits until the pointer has rested for the delay.
  h.move_to(pos2(200, 50));
  h.run();
  EXPECT_FALSE(tooltip_shown(h));
  EXPECT_NEAR(h.output().repaint_delay, h.ctx().style().interaction.tooltip_delay, 0.02);
  rest();
  EXPECT_TRUE(tooltip_shown(h));
  // It stays while the pointer moves over its widget.
  h.move_to(pos2(210, 60));
  h.run();
  EXPECT_TRUE(tooltip_shown(h));
  disabled = true;  // disabled widgets show theirs too
  h.run();
  EXPECT_TRUE(tooltip_shown(h));
  // Gone once the pointer leaves; back after a rest only.
  h.move_to(pos2(500, 300));
  rest();
  EXPECT_FALSE(tooltip_shown(h));
  h.move_to(pos2(220, 50));
  h.run();
  EXPECT_FALSE(tooltip_shown(h));
  rest();
  EXPECT_TRUE(tooltip_shown(h));
}

// Beside a modal window (a dialog) the widgets under it show no tooltip;
// the window's own do.
TEST(Popups, NoTooltipBesideAModalWindow) {
  bool open = false;
  Harness h({}, [&](Ui& ui) {
    const Response below = ui.allocate_response(vec2(300, 60), Sense::click());
    on_hover_text(below, "Tip below");
    if (open) modal(ui.ctx(), Id("the-modal"), [](Ui& m) {
      const Response own = m.allocate_response(vec2(120, 40), Sense::click());
      on_hover_text(own, "Tip inside");
    });
  });
  const auto rest = [&] {
    for (int i = 0; i < 60; ++i) h.step();
  };
  h.run();
  h.move_to(pos2(40, 30));
  rest();
  EXPECT_TRUE(tooltip_shown(h)) << "without the window";
  open = true;
  h.run();
  rest();
  EXPECT_FALSE(tooltip_shown(h)) << "beside the window";
  h.move_to(h.ctx().screen_rect().center());
  rest();
  EXPECT_TRUE(tooltip_shown(h)) << "the window's own";
}

TEST(Popups, NextTooltipShowsAtOnceAfterAnother) {
  Response a, b;
  Harness h({}, [&](Ui& ui) {
    ui.horizontal([&](Ui& row) {
      a = row.button("First");
      on_hover_text(a, "First tip");
      b = row.button("Second");
      on_hover_text(b, "Second tip");
    });
  });
  h.run();
  h.move_to(a.rect.center());
  for (int i = 0; i < 60; ++i) h.step();
  EXPECT_TRUE(tooltip_shown(h));
  // Straight on to the next button: its tooltip without waiting.
  h.move_to(b.rect.center());
  h.run();
  EXPECT_TRUE(tooltip_shown(h));
  EXPECT_TRUE(h.ctx().memory().areas.visible.contains(LayerId{Order::Tooltip, b.id.with("tooltip")}));
}

TEST(Popups, APopupIsAsWideAsItsContentAndStaysOnScreen) {
  // A popup holding a separator, a scroll area and rows (each takes the
  // whole width it is given, as a combo box's choices do), opened from the
  // left and from near the right edge of an 800-point screen.
  Response left, right;
  std::optional<Response> popup;
  std::optional<Rect> line, justified;
  const Id id("list-popup");
  Harness h({}, [&](Ui& ui) {
    ui.allocate_ui_at_rect(Rect(pos2(20, 20), pos2(200, 60)), [&](Ui& u) { left = u.button("Left"); });
    ui.allocate_ui_at_rect(Rect(pos2(740, 20), pos2(800, 60)), [&](Ui& u) { right = u.button("Right"); });
    if (left.is_clicked() || right.is_clicked()) {
      close_popup(ui.ctx());
      open_popup(ui.ctx(), id);
    }
    const Response& anchor = h_anchor_right ? right : left;
    popup = popup_below(ui, id, anchor, PopupClose::OnClickOutside, [&](Ui& p) {
      p.label("Choices");
      line = p.separator().rect;
      ScrollArea::vertical().max_height(80).show(p, [](Ui& list) {
        for (const char* text : {"Short", "A longer choice", "Third"}) list.selectable_label(false, text);
      });
      popup_rows(p, [&](Ui& rows) { justified = rows.selectable_label(false, "Row").rect; });
    });
  });
  h.run();
  for (const bool at_right : {false, true}) {
    h_anchor_right = at_right;
    h.click_at((at_right ? right : left).rect.center());
    h.run();
    ASSERT_TRUE(popup) << at_right;
    EXPECT_LT(popup->rect.width(), 220) << at_right;
    EXPECT_TRUE(Rect(pos2(0, 0), pos2(800, 600)).contains_rect(popup->rect)) << at_right;
    ASSERT_TRUE(line);
    EXPECT_LE(line->max.x, popup->rect.max.x) << "the separator spans the popup, no further";
    EXPECT_GT(line->width(), 60) << "and the popup's width";
    ASSERT_TRUE(justified);
    EXPECT_LE(justified->max.x, popup->rect.max.x) << "a row spans the popup, no further";
    EXPECT_GE(justified->width(), line->width()) << "and the popup's width";
  }
}

TEST(Popups, AContextMenuThatGrowsAfterItsFirstPassSettlesBeforeAClick) {
  // A menu whose content is wider than what its measuring pass saw (a
  // column of a fixed width, as the sidebar's menus draw) near the right
  // edge: it is placed again by its new size, so its items take clicks.
  Response pad;
  std::optional<Response> menu;
  std::optional<Rect> entry;
  int clicks = 0;
  Harness h({}, [&](Ui& ui) {
    pad = ui.interact(Rect(pos2(600, 200), pos2(800, 400)), Id("pad"), Sense::click());
    menu = context_menu(pad, [&](Ui& m) {
      Ui column = m.child_ui(Rect::from_min_size(m.cursor(), vec2(240, INFINITY)), Layout::top_down());
      const Response r = column.selectable_label(false, "Hide This Section");
      entry = r.rect;
      clicks += r.is_clicked();
      column.separator();
      m.advance_cursor_after_rect(column.min_rect());
    });
  });
  h.run();
  h.click_at(pos2(700, 260), PointerButton::Secondary);
  h.run();
  ASSERT_TRUE(menu && entry);
  EXPECT_TRUE(Rect(pos2(0, 0), pos2(800, 600)).contains_rect(menu->rect));
  h.click_at(entry->center());
  h.run();
  EXPECT_EQ(clicks, 1);
}

TEST(Popups, EachOpensInsideItsBoundsFlippedOrMoved) {
  // An 800 x 600 screen less the gap above and below.
  const Rect bounds(pos2(0, kPopupGap), pos2(800, 600 - kPopupGap));
  const auto at = [](Pos2 p) { return Rect(p, p); };
  struct Case {
    const char* what;
    Rect from;
    Vec2 size;
    bool beside;
    Pos2 placed;
  };
  const Case cases[] = {
      {"room below the pointer", at(pos2(100, 100)), vec2(200, 300), false, pos2(100, 100)},
      {"no room below: above the pointer", at(pos2(100, 500)), vec2(200, 300), false, pos2(100, 200)},
      {"no room right: left of the pointer", at(pos2(700, 100)), vec2(200, 300), false, pos2(500, 100)},
      {"room on neither side: moved up", at(pos2(100, 300)), vec2(200, 500), false, pos2(100, 94)},
      {"taller than the window: from its top", at(pos2(100, 300)), vec2(200, 700), false, pos2(100, kPopupGap)},
      {"a button at the right edge: its right edge", Rect(pos2(700, 20), pos2(760, 40)), vec2(200, 100), false,
       pos2(560, 40)},
      {"a submenu with no room below: up to its row's bottom", Rect(pos2(300, 500), pos2(500, 520)), vec2(200, 300),
       true, pos2(500, 220)},
      {"a submenu with no room right: left of its menu", Rect(pos2(650, 100), pos2(790, 120)), vec2(200, 100), true,
       pos2(450, 100)},
  };
  for (const Case& c : cases) EXPECT_EQ(popup_place(bounds, c.from, c.size, c.beside), c.placed) << c.what;
}

// press_window_keys: a shortcut's key, a typed letter, Select All and
// Delete, taken in one pass.
void press_window_keys(Harness& h) {
  h.key(Key::X);
  h.text("x");
  h.key(Key::A, Modifiers::COMMAND());
  h.key(Key::Delete);
  h.run();
}

TEST(Popups, AnOpenContextMenuTakesEveryKey) {
  // A widget drawn before the menu and one after it count the keys they
  // see; the menu has three rows and a submenu.
  Response pad;
  std::optional<Response> menu;
  std::size_t before = 0, after = 0;
  std::vector<std::string> chosen;
  const auto keys = [](Context& ctx) {
    std::size_t n = 0;
    for (const Event& e : ctx.input().events) n += e.get<Event::Key>() || e.get<Event::Text>() ? 1 : 0;
    return n;
  };
  Harness h({}, [&](Ui& ui) {
    before += keys(ui.ctx());
    pad = ui.interact(Rect(pos2(200, 200), pos2(400, 400)), Id("pad"), Sense::click());
    menu = context_menu(pad, [&](Ui& m) {
      for (const char* row : {"One", "Two"})
        if (m.button(row).is_clicked()) chosen.emplace_back(row);
      menu_button(m, "More", [&](Ui& sub) {
        for (const char* row : {"Deep", "Deeper"})
          if (sub.button(row).is_clicked()) chosen.emplace_back(row);
      });
    });
    after += keys(ui.ctx());
  });
  h.run();
  h.click_at(pos2(250, 260), PointerButton::Secondary);
  h.run();
  ASSERT_TRUE(menu);
  // The keys of the window's shortcuts and typing reach nothing behind it.
  press_window_keys(h);
  EXPECT_EQ(before + after, 0u);
  EXPECT_TRUE(menu);
  // Down goes to the first row, Down again to the second; Enter chooses it.
  h.key(Key::ArrowDown);
  h.key(Key::ArrowDown);
  h.run();
  h.key(Key::Enter);
  h.run();
  EXPECT_EQ(chosen, std::vector<std::string>{"Two"});
  EXPECT_FALSE(menu);
  // Up from no row goes to the last (the submenu's row); Right opens it
  // and goes to its first row, Left back, Right again and Down to its
  // second, chosen with Space.
  h.click_at(pos2(250, 260), PointerButton::Secondary);
  h.run();
  h.key(Key::ArrowUp);
  h.run();
  h.key(Key::ArrowRight);
  h.run();
  h.key(Key::ArrowLeft);
  h.run();
  h.key(Key::ArrowRight);
  h.run();
  h.key(Key::ArrowDown);
  h.run();
  h.key(Key::Space);
  h.run();
  EXPECT_EQ(chosen, (std::vector<std::string>{"Two", "Deeper"}));
  EXPECT_FALSE(menu);
  EXPECT_EQ(before + after, 0u);
  // Escape closes it choosing nothing; then the keys reach the window.
  h.click_at(pos2(250, 260), PointerButton::Secondary);
  h.run();
  h.key(Key::ArrowDown);
  h.key(Key::Escape);
  h.run();
  EXPECT_FALSE(menu);
  EXPECT_EQ(chosen.size(), 2u);
  EXPECT_EQ(before + after, 0u);
  h.key(Key::X);
  h.run();
  EXPECT_GT(before, 0u);
}

// Every kind of popup takes the keys as a right-click menu does: a popup
// below its button, a combo box and a menu button's menu. Nothing drawn
// before or after it sees a key; Down twice and Enter choose its second
// row and close it; Escape closes it; typing reaches a field of its own.
TEST(Popups, EveryOpenPopupTakesEveryKey) {
  enum class Kind { below, combo, menu, field };
  for (const Kind kind : {Kind::below, Kind::combo, Kind::menu, Kind::field}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::size_t before = 0, after = 0;
    std::vector<std::string> chosen;
    std::size_t selected = 0;
    std::string typed;
    Response opener;
    const auto keys = [](Context& ctx) {
      std::size_t n = 0;
      for (const Event& e : ctx.input().events) n += e.get<Event::Key>() || e.get<Event::Text>() ? 1 : 0;
      return n;
    };
    const Id id("the-popup");
    Harness h({}, [&](Ui& ui) {
      before += keys(ui.ctx());
      const auto rows = [&](Ui& p) {
        if (kind == Kind::field) TextEdit::singleline(typed).id(Id("popup-field")).desired_width(120).show(p);
        for (const char* row : {"One", "Two"})
          if (p.button(row).is_clicked()) chosen.emplace_back(row);
      };
      if (kind == Kind::combo) {
        (void)combo_box(ui, id, selected, {"One", "Two"}, 120);
      } else if (kind == Kind::menu) {
        opener = menu_button(ui, "Menu", rows);
      } else {
        opener = ui.button("Open");
        if (opener.is_clicked()) toggle_popup(ui.ctx(), id);
        popup_below(ui, id, opener, PopupClose::OnClick, rows);
      }
      after += keys(ui.ctx());
    });
    h.run();
    const auto open = [&] {
      h.click_at(kind == Kind::combo ? pos2(30, 15) : opener.rect.center());
      h.run();
      ASSERT_TRUE(any_popup_open(h.ctx()));
    };
    open();
    if (kind == Kind::field) {
      h.ctx().memory().request_focus(Id("popup-field"));
      h.run();
    }
    press_window_keys(h);
    EXPECT_EQ(before + after, 0u);
    EXPECT_TRUE(any_popup_open(h.ctx()));
    if (kind == Kind::field) {
      EXPECT_EQ(typed, "") << "typed, selected whole and deleted in its own field";
      h.text("ab");
      h.run();
      EXPECT_EQ(typed, "ab");
      EXPECT_EQ(before + after, 0u);
      continue;
    }
    h.key(Key::ArrowDown);
    h.key(Key::ArrowDown);
    h.run();
    h.key(Key::Enter);
    h.run();
    if (kind == Kind::combo) EXPECT_EQ(selected, 1u);
    else EXPECT_EQ(chosen, std::vector<std::string>{"Two"});
    EXPECT_FALSE(any_popup_open(h.ctx()));
    EXPECT_EQ(before + after, 0u);
    open();
    h.key(Key::Escape);
    h.run();
    EXPECT_FALSE(any_popup_open(h.ctx()));
    EXPECT_EQ(before + after, 0u);
    h.key(Key::X);
    h.run();
    EXPECT_GT(before, 0u) << "closed, it gives the keys back to the window";
  }
}

TEST(Popups, AMenuWithNoRoomBelowThePointerOpensAboveItWhole) {
  // Twelve rows (about 250 points) opened 100 points above the bottom of
  // a 600-point screen, in a body that scrolls its rows where they are
  // taller than the screen: it opens above the pointer, none scrolled
  // away.
  Response pad;
  std::optional<Response> menu;
  Harness h({}, [&](Ui& ui) {
    // As tall as its rows were last time, at most the screen's height.
    set_menu_body(ui.ctx(), [](Ui& m, Id level, int, std::optional<Rect>, const std::function<void(Ui&)>& rows) {
      const float tall = std::min(m.ctx().data().get<float>(level).value_or(INFINITY), 600 - 2 * kPopupGap);
      const auto out = ScrollArea::vertical().max_height(tall).min_scrolled_height(0).show(m, rows);
      m.ctx().data().insert<float>(level, out.content_size.y);
    });
    pad = ui.interact(Rect(pos2(0, 0), pos2(800, 600)), Id("pad"), Sense::click());
    menu = context_menu(pad, [&](Ui& m) {
      for (int i = 0; i < 12; ++i) m.button("Row " + std::to_string(i));
    });
  });
  h.run();
  h.click_at(pos2(300, 500), PointerButton::Secondary);
  for (int i = 0; i < 3; ++i) h.run();
  ASSERT_TRUE(menu);
  EXPECT_NEAR(menu->rect.max.y, 500, 0.5) << "above the pointer";
  EXPECT_GT(menu->rect.height(), 12 * 20) << "every row shown";
}

TEST(Popups, EachIsFirstDrawnWhereItStays) {
  // Popups whose size settles over passes, each placed by it: a menu whose
  // body is as tall as its rows were in the pass before (the first pass
  // knows none, and measures the screen's height), opened low in the
  // screen; a submenu of the same body opened beside its row at the right
  // edge; and a menu bar level whose place is worked out by its caller
  // from the height it had last. Each is drawn first where it stays: every
  // pass that draws a row draws it in the same place (the bar's level
  // also when it opens again with more rows).
  struct Seen {
    std::map<std::string, std::vector<Rect>> drawn;  // a row, each pass it was drawn in
    void row(Ui& ui, const std::string& name, const Response& r) {
      if (ui.is_visible()) drawn[name].push_back(r.rect);
    }
    // The rows drawn since the last check, each always in one place.
    void check(const std::string& what, const std::string& last_row) {
      EXPECT_TRUE(drawn.count(last_row)) << what;
      for (const auto& [name, rects] : drawn) {
        for (const Rect& r : rects)
          EXPECT_EQ(r, rects.back()) << what << ": " << name << " drawn at " << r.min.x << "," << r.min.y
                                     << ", then at " << rects.back().min.x << "," << rects.back().min.y;
      }
      drawn.clear();
    }
  } seen;
  Response pad, bar;
  bool bar_open = false;
  int bar_rows = 8;
  Harness h({}, [&](Ui& ui) {
    Context& ctx = ui.ctx();
    set_menu_body(ctx, [](Ui& m, Id level, int, std::optional<Rect>, const std::function<void(Ui&)>& rows) {
      const float tall = std::min(m.ctx().data().get<float>(level).value_or(INFINITY), 600 - 2 * kPopupGap);
      const auto out = ScrollArea::vertical().max_height(tall).min_scrolled_height(0).show(m, rows);
      m.ctx().data().insert<float>(level, out.content_size.y);
    });
    pad = ui.interact(Rect(pos2(0, 40), pos2(800, 600)), Id("pad"), Sense::click());
    bar = ui.interact(Rect(pos2(0, 0), pos2(80, 20)), Id("bar"), Sense::click());
    if (bar.is_clicked()) bar_open = !bar_open;
    context_menu(pad, [&](Ui& m) {
      for (int i = 0; i < 6; ++i) seen.row(m, "row " + std::to_string(i), m.button("Row " + std::to_string(i)));
      menu_button(m, "More", [&](Ui& sub) {
        for (int i = 0; i < 12; ++i)
          seen.row(sub, "sub " + std::to_string(i), sub.button("Deeper row " + std::to_string(i)));
      });
    });
    if (bar_open) {
      // Placed at 400, moved up where its last height does not fit.
      const Id level("level");
      const float height = ctx.data().get<float>(level).value_or(600);
      const Pos2 at = pos2(100, std::min(400.0f, 600 - height));
      Area(Id("bar-level")).order(Order::Foreground).fixed_pos(at).place_first(true).show(ctx, [&](Ui& a) {
        for (int i = 0; i < bar_rows; ++i)
          seen.row(a, "bar " + std::to_string(i), a.button("Bar row " + std::to_string(i)));
        ctx.data().insert<float>(level, a.min_rect().height());
      });
    }
  });
  h.run();
  h.click_at(pos2(700, 520), PointerButton::Secondary);
  h.run();
  seen.check("the menu", "row 5");
  // The pointer onto the submenu's row (the menu's last).
  const auto rows = h.ctx().clickable_in(LayerId{Order::Foreground, pad.id.with("context menu")});
  ASSERT_FALSE(rows.empty());
  h.move_to(h.ctx().widget_rect(rows.back()).value().center());
  h.run();
  seen.check("the submenu", "sub 11");
  h.key(Key::Escape);
  h.run();
  for (const int n : {8, 20}) {
    bar_rows = n;
    h.click_at(pos2(40, 10));
    h.run();
    seen.check("the bar's level of " + std::to_string(n) + " rows", "bar " + std::to_string(n - 1));
    h.click_at(pos2(40, 10));
    h.run();
    seen.drawn.clear();  // what it drew until it closed
  }
}

TEST(Popups, AnOpenMenuIsDrawnByAContextGivenTheWindowsMemory) {
  // An off-screen picture runs one pass in a context of its own with the
  // window's memory: the open menu, placed in the window, is in it. The
  // window's picture is asked for in the frame's logic, before the frame
  // draws anything: the memory then holds the menu's keys, not yet its
  // drawing (popups_as_last_drawn takes it as the last frame drew it).
  for (const bool part_way : {false, true}) {
    SCOPED_TRACE(part_way ? "part way through a frame" : "after a frame");
    Response pad;
    bool drawn = false;
    std::optional<Memory> early;
    bool keep = false;
    const auto app = [&](Ui& ui) {
      if (keep) early = ui.ctx().memory();
      pad = ui.interact(Rect(pos2(0, 0), pos2(800, 600)), Id("pad"), Sense::click());
      context_menu(pad, [&](Ui& m) {
        drawn = drawn || m.is_visible();
        m.button("One");
      });
    };
    Harness window({}, app);
    window.run();
    window.click_at(pos2(700, 500), PointerButton::Secondary);
    window.run();
    ASSERT_TRUE(drawn);
    if (part_way) {
      keep = true;
      window.step();
      keep = false;
      ASSERT_TRUE(early);
    }
    Harness picture({}, app);
    picture.step();
    picture.ctx().set_memory(part_way ? *early : window.ctx().memory());
    if (part_way) popups_as_last_drawn(picture.ctx());
    drawn = false;
    picture.step();
    EXPECT_TRUE(drawn);
    // The window's own next frame still has it open.
    drawn = false;
    window.step();
    EXPECT_TRUE(drawn);
  }
}

TEST(Popups, AContextMenuWhoseWidgetIsGoneCloses) {
  bool drawn = true;
  Response pad;
  std::size_t seen = 0;
  Harness h({}, [&](Ui& ui) {
    for (const Event& e : ui.ctx().input().events) seen += e.get<Event::Key>() ? 1 : 0;
    if (!drawn) return;
    pad = ui.interact(Rect(pos2(200, 200), pos2(400, 400)), Id("pad"), Sense::click());
    context_menu(pad, [&](Ui& m) { m.button("One"); });
  });
  h.run();
  h.click_at(pos2(250, 260), PointerButton::Secondary);
  h.run();
  EXPECT_TRUE(any_popup_open(h.ctx()));
  drawn = false;
  h.run();
  h.key(Key::X);
  h.run();
  EXPECT_FALSE(any_popup_open(h.ctx()));
  EXPECT_GT(seen, 0u) << "the keys reach the window again";
}

// What the window reports of its popups follows who takes the keys: a
// menu of the menu bar, open in a pass, is an open popup in that pass;
// a widget that takes no click (beneath a modal dialog, switched off)
// opens nothing and is not listed as an opener, nor is one no part of
// which shows in the window (past its edge, scrolled out of its panel);
// one partly shown is.
TEST(Popups, AnOpenMenuBarMenuIsOpenAndADisabledWidgetOpensNothing) {
  bool bar_open = false, beneath = false;
  std::vector<PopupOpener> openers;
  bool open_seen = false;
  Harness h({}, [&](Ui& ui) {
    if (bar_open) note_bar_menu_open(ui.ctx());
    ui.add_enabled_ui(!beneath, [&](Ui& u) {
      const Response b = u.button("Open");
      (void)toggle_on_click(b, Id("a-popup"));
      context_menu(u.interact(Rect(pos2(200, 200), pos2(300, 300)), Id("pad"), Sense::click()),
                   [&](Ui& m) { m.button("One"); });
      const auto opener_in = [&](const char* name, Rect max, Rect clip) {
        Ui panel(u.ctx(), u.layer_id(), Id(name), max, clip);
        panel.set_enabled(u.is_enabled());
        (void)toggle_on_click(panel.button(name), Id(name).with("popup"));
      };
      opener_in("past the edge", Rect(pos2(0, 700), pos2(200, 760)), Rect(pos2(0, 700), pos2(200, 760)));
      opener_in("scrolled out", Rect(pos2(0, 400), pos2(200, 460)), Rect(pos2(0, 300), pos2(200, 390)));
      opener_in("partly shown", Rect(pos2(300, 590), pos2(500, 650)), Rect(pos2(300, 590), pos2(500, 650)));
    });
    open_seen = any_popup_open(ui.ctx());
    openers = popup_openers(ui.ctx());
  });
  h.run();
  EXPECT_FALSE(open_seen);
  ASSERT_EQ(openers.size(), 3u);
  EXPECT_EQ(openers[2].popup, Id("partly shown").with("popup"));
  bar_open = true;
  h.step();
  EXPECT_TRUE(open_seen);
  bar_open = false;
  h.step();
  EXPECT_FALSE(open_seen) << "closed with the menu";
  beneath = true;
  h.step();
  EXPECT_TRUE(openers.empty());
}

TEST(Areas, ResizeGripsFollowThePointer) {
  // A window kept centred at (400, 300): its right edge dragged 30 to the
  // right asks for 60 more width; a free window's corner for the travel.
  Vec2 asked, free_asked;
  Harness h({}, [&](Ui& ui) {
    asked += resize_grips(ui, Id("centred"), Rect(pos2(300, 200), pos2(500, 400)), true);
    free_asked += resize_grips(ui, Id("free"), Rect(pos2(20, 450), pos2(120, 550)), false);
  });
  h.run();
  h.move_to(pos2(501, 300));
  h.run();
  EXPECT_EQ(h.output().platform_output.cursor_icon, CursorIcon::ResizeEast);
  h.drag(pos2(501, 300), pos2(531, 300), 6);
  h.run();
  EXPECT_NEAR(asked.x, 60, 0.01);
  EXPECT_NEAR(asked.y, 0, 0.01);
  h.drag(pos2(119, 549), pos2(99, 569), 6);
  h.run();
  EXPECT_NEAR(free_asked.x, -20, 0.01);
  EXPECT_NEAR(free_asked.y, 20, 0.01);
}

TEST(Areas, MoveToTopAndConstraint) {
  Response a, b;
  Rect constraint(pos2(0, 0), pos2(300, 300));
  Harness h({}, [&](Ui& ui) {
    a = Area(Id("a")).default_pos(pos2(10, 10)).movable(true).constrain_to(constraint).show(ui.ctx(), [](Ui& u) {
      u.allocate_space(vec2(100, 60));
    });
    b = Area(Id("b")).default_pos(pos2(60, 40)).movable(true).show(ui.ctx(), [](Ui& u) { u.allocate_space(vec2(100, 60)); });
  });
  h.run();
  auto order = h.ctx().layer_order();
  auto pos_of = [&](Id id) {
    return std::find_if(order.begin(), order.end(), [&](const LayerId& l) { return l.id == id; }) - order.begin();
  };
  EXPECT_LT(pos_of(Id("a")), pos_of(Id("b")));
  h.click_at(pos2(15, 15));  // only a is there
  h.run();
  order = h.ctx().layer_order();
  EXPECT_GT(pos_of(Id("a")), pos_of(Id("b")));
  // Dragged far away, a stays inside its constraint.
  h.drag(pos2(15, 15), pos2(700, 550), 8);
  h.run();
  EXPECT_TRUE(constraint.contains_rect(a.rect)) << a.rect.min.x << "," << a.rect.min.y;
  EXPECT_EQ(a.rect.max, constraint.max);
}

TEST(Areas, ACentredAreaStaysPutFromFrameToFrame) {
  // An area placed by its size (centred on the screen) measures its content
  // from where it was placed; the measure rounds by that place in a float's
  // last bits. Whatever the content's size, the area lands in one place and
  // stays there: the frames after the first paint the same meshes.
  for (int k = 0; k < 64; ++k) {
    const Vec2 content = vec2(300.3f + 0.37f * static_cast<float>(k), 211.1f + 1.13f * static_cast<float>(k));
    Rect placed;
    Harness h({}, [&](Ui& ui) {
      placed = Area(Id("centred"))
                   .fixed_pos(ui.ctx().screen_rect().center())
                   .pivot(Align2::center_center())
                   .show(ui.ctx(), [&](Ui& u) { u.allocate_space(content); })
                   .rect;
    });
    h.run();
    std::vector<Rect> seen;
    for (int pass = 0; pass < 4; ++pass) {
      h.step();
      seen.push_back(placed);
    }
    for (const Rect& r : seen) {
      EXPECT_EQ(r.min, seen[0].min) << "content " << content.x << " x " << content.y;
      EXPECT_EQ(r.max, seen[0].max) << "content " << content.x << " x " << content.y;
    }
    EXPECT_NEAR(placed.width(), content.x, 1e-3f);
    EXPECT_NEAR(placed.center().y, 300.0f, 1e-3f);
  }
}

TEST(Scroll, BuildsOnlyVisibleRowsAndScrolls) {
  std::size_t built = 0, first_seen = 0;
  ScrollArea::Output out;
  std::size_t rows = 10000;
  Harness h({}, [&](Ui& ui) {
    built = 0;
    out = ScrollArea::vertical().max_height(200).show_rows(ui, 20, rows, [&](Ui& content, std::size_t first, std::size_t end) {
      first_seen = first;
      for (std::size_t i = first; i < end; ++i) {
        content.allocate_space(vec2(100, 20));
        ++built;
      }
    });
  });
  h.run();
  float step = 20 + h.ctx().style().spacing.item_spacing.y;
  EXPECT_LE(built, static_cast<std::size_t>(200 / step) + 2);
  EXPECT_NEAR(out.content_size.y, rows * step - h.ctx().style().spacing.item_spacing.y, 0.01);
  // One wheel line is the option's points; points are points.
  h.move_to(pos2(50, 50));
  h.run();
  h.scroll(vec2(0, -1), {}, MouseWheelUnit::Line);
  h.step();
  // A wheel step eases in over a few passes and ends exactly on its line.
  float line = h.ctx().options().line_scroll_speed;
  std::vector<float> seen{out.offset.y};
  while (h.output().repaint_delay <= 0 && seen.size() < 30) {
    h.step();
    seen.push_back(out.offset.y);
  }
  EXPECT_GT(seen.front(), 0);
  EXPECT_LT(seen.front(), line * 0.7f);
  EXPECT_GE(seen.size(), 4u);
  EXPECT_LE(seen.size(), 15u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  h.run();
  EXPECT_EQ(out.offset.y, line);
  // Two steps in quick succession add up; the content's end stops them.
  h.scroll(vec2(0, -1), {}, MouseWheelUnit::Line);
  h.step();
  h.scroll(vec2(0, -1), {}, MouseWheelUnit::Line);
  h.run();
  EXPECT_EQ(out.offset.y, 3 * line);
  h.scroll(vec2(0, 3), {}, MouseWheelUnit::Line);
  h.run();
  EXPECT_EQ(out.offset.y, 0);
  h.scroll(vec2(0, -1), {}, MouseWheelUnit::Line);
  h.run();
  EXPECT_FLOAT_EQ(out.offset.y, h.ctx().options().line_scroll_speed);
  h.scroll(vec2(0, -25));
  h.run();
  EXPECT_FLOAT_EQ(out.offset.y, h.ctx().options().line_scroll_speed + 25);
  // An offset set by id; the rows follow.
  ScrollArea::set_offset(h.ctx(), out.id, vec2(0, step * 500));
  h.run();
  EXPECT_EQ(first_seen, 500u);
  // A shorter list never leaves space below its last row.
  rows = 20;
  h.run();
  h.run();
  EXPECT_FLOAT_EQ(out.offset.y, std::max(0.0f, out.content_size.y - out.inner_rect.height()));
}

TEST(Scroll, ScrollToARectangle) {
  struct Case {
    std::optional<Align> align;
    std::size_t row;
    float want_top;  // where the row's top ends up, from the view's top
  };
  // The view is 200 points high, rows 20 points apart (plus spacing).
  for (const Case& c : {Case{std::nullopt, 50, 200 - 20}, Case{Align::Min, 50, 0}, Case{Align::Center, 50, 90},
                        Case{Align::Max, 50, 180}, Case{std::nullopt, 2, -1}}) {
    std::optional<std::size_t> target;
    Rect row_rect;
    ScrollArea::Output out;
    Harness h({}, [&](Ui& ui) {
      out = ScrollArea::vertical().max_height(200).show(ui, [&](Ui& content) {
        for (std::size_t i = 0; i < 100; ++i) {
          Rect r = content.allocate_space(vec2(100, 20));
          if (target && i == *target) {
            row_rect = r;
            content.ctx().scroll_to_rect(r, c.align);
          }
        }
      });
    });
    h.run();
    target = c.row;
    h.step();
    target.reset();
    h.run();
    target = c.row;  // only to read where it is now
    h.step();
    float top = row_rect.min.y - out.inner_rect.min.y;
    if (c.want_top < 0) {
      EXPECT_EQ(out.offset.y, 0) << "a row in view does not scroll";
    } else {
      EXPECT_NEAR(top, c.want_top, 0.5) << c.row;
    }
  }
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

TEST(Menus, SubmenuOpensOnHoverAndStaysOpenOnTheWayThere) {
  Response file, more, other, deep;
  int deep_clicks = 0;
  Harness h({}, [&](Ui& ui) {
    menu_bar(ui, [&](Ui& bar) {
      file = menu_button(bar, "File", [&](Ui& m) {
        more = menu_button(m, "More", [&](Ui& sub) {
          deep = sub.button("Deep item");
          deep_clicks += deep.is_clicked();
        });
        other = m.button("Other item");
      });
    });
  });
  h.run();
  h.click_at(file.rect.center());
  h.run();
  ASSERT_TRUE(more.rect.is_positive());
  h.move_to(more.rect.center());
  h.run();
  ASSERT_TRUE(deep.rect.is_positive());
  EXPECT_GE(deep.rect.min.x, more.rect.max.x - 1);
  // The pointer crosses "Other item" on its way right and down.
  Pos2 via(other.rect.max.x - 4, other.rect.center().y);
  h.move_to(via);
  h.run();
  EXPECT_TRUE(deep.rect.is_positive());
  Rect deep_rect = deep.rect;
  deep = Response{};
  h.run();
  ASSERT_TRUE(deep.rect.is_positive()) << "the submenu closed on the way";
  h.click_at(deep_rect.center());
  h.run();
  EXPECT_EQ(deep_clicks, 1);
  EXPECT_FALSE(is_popup_open(h.ctx(), Id()));
  // The whole menu closed after the choice.
  more = Response{};
  h.run();
  EXPECT_FALSE(more.rect.is_positive());
}

TEST(Menus, ComboModalAndCollapsingHeader) {
  std::size_t choice = 0;
  bool changed = false;
  bool show_modal = false;
  int below_clicks = 0, modal_clicks = 0, body_frames = 0;
  Response below, modal_button, header;
  Harness h({}, [&](Ui& ui) {
    changed |= combo_box(ui, Id("combo"), choice, {"One", "Two", "Three"});
    below = ui.button("Beneath");
    below_clicks += below.is_clicked();
    header = collapsing_header(ui, "Details", false, [&](Ui&) { ++body_frames; });
    if (show_modal) {
      modal(ui.ctx(), Id("dialog"), [&](Ui& m) {
        modal_button = m.button("OK");
        modal_clicks += modal_button.is_clicked();
      });
    }
  });
  h.run();
  Response combo_button;
  // The combo's button is the first widget: open it and choose "Three".
  h.click_at(pos2(20, 10));
  h.run();
  auto three = h.node("Three");
  ASSERT_TRUE(three);
  h.click_at(three->rect.center());
  h.run();
  EXPECT_EQ(choice, 2u);
  EXPECT_TRUE(changed);
  for (const auto& n : h.output().platform_output.access_nodes) EXPECT_NE(n.role, Role::ListItem) << n.label;
  // The header opens its body.
  EXPECT_EQ(body_frames, 0);
  h.click_at(header.rect.center());
  h.run();
  EXPECT_GT(body_frames, 0);
  // A modal swallows clicks meant for widgets beneath it.
  show_modal = true;
  h.run();
  h.click_at(below.rect.center());
  h.run();
  EXPECT_EQ(below_clicks, 0);
  h.click_at(modal_button.rect.center());
  h.run();
  EXPECT_EQ(modal_clicks, 1);
  show_modal = false;
  h.run();
  h.click_at(below.rect.center());
  h.run();
  EXPECT_EQ(below_clicks, 1);
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

// The scene for the copy: an open popup and a scrolled list.
struct CopyScene {
  Response opener;
  std::string field;
  void operator()(Ui& ui) {
    TextEdit::singleline(field).id(Id("copy-field")).desired_width(200).show(ui);
    opener = ui.button("Menu");
    if (opener.is_clicked()) toggle_popup(ui.ctx(), Id("copy-popup"));
    popup_below(ui, Id("copy-popup"), opener, PopupClose::OnClickOutside, [](Ui& p) {
      p.label("First entry");
      p.label("Second entry");
    });
    ScrollArea::vertical().max_height(120).show_rows(ui, 18, 500, [](Ui& list, std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) list.label("Row " + std::to_string(i));
    });
  }
};

// A modal window holds every layer beneath it, whichever road drew what
// lies there: the root Ui, a Ui made afresh on its layer (a view's own
// canvas), a scrolled list, a floating window of the middle order, an
// area of the foreground drawn before it, a popup's opener, a right-click
// target, a popup opened beneath it by a command and a widget reading the
// pointer itself. Nothing there takes a click, a hover, a scroll, shows a
// tooltip or opens a popup, and none is listed as an opener; the window
// itself takes its clicks. Both ways of being the modal window: declared
// when drawn (modal) and declared before anything beneath is drawn (a
// dialog host's area).
TEST(Modal, HoldsEveryLayerBeneathItWhateverDrewIt) {
  enum class Road { Drawn, DeclaredFirst };
  for (const Road road : {Road::Drawn, Road::DeclaredFirst}) {
    SCOPED_TRACE(road == Road::Drawn ? "modal()" : "declared first");
    bool up = false;
    std::map<std::string, int> clicks;
    std::map<std::string, Rect> at;
    std::map<std::string, bool> hovered;
    bool raw_over = false;
    int ok_clicks = 0;
    Rect ok_rect;
    std::optional<Response> beneath_popup, beneath_menu;
    std::vector<PopupOpener> openers;
    const Id scroll_id = Id("list").with("beneath-list");
    Harness h({}, [&](Ui& ui) {
      Context& ctx = ui.ctx();
      const LayerId dialog{Order::Foreground, Id("dialog")};
      if (up && road == Road::DeclaredFirst) ctx.memory().top_modal_layer = dialog;
      const auto note = [&](const std::string& name, const Response& r) {
        clicks[name] += r.is_clicked() || r.secondary_clicked();
        at[name] = r.rect;
        hovered[name] = r.hovered;
        on_hover_text(r, "Tip of " + name);
      };
      const Response root = ui.button("Root");
      note("root", root);
      (void)toggle_on_click(root, Id("beneath-popup"));
      beneath_popup = popup_below(ui, Id("beneath-popup"), root, PopupClose::OnClick, [](Ui& p) { p.label("Below"); });
      const Response pad = ui.interact(Rect(pos2(0, 500), pos2(150, 600)), Id("pad"), Sense::click());
      note("pad", pad);
      beneath_menu = context_menu(pad, [](Ui& m) { m.button("Row"); });
      Ui canvas(ctx, ui.layer_id(), Id("canvas"), Rect(pos2(0, 100), pos2(200, 200)), Rect(pos2(0, 100), pos2(200, 200)));
      note("canvas", canvas.button("Canvas"));
      Ui list(ctx, ui.layer_id(), Id("list"), Rect(pos2(0, 250), pos2(200, 350)), Rect(pos2(0, 250), pos2(200, 350)));
      ScrollArea::vertical().id_salt("beneath-list").max_height(100).show(list, [](Ui& rows) {
        for (int i = 0; i < 30; ++i) rows.label("Row " + std::to_string(i));
      });
      raw_over = ui.rect_contains_pointer(Rect(pos2(600, 0), pos2(800, 80)));
      Area(Id("floating")).order(Order::Middle).fixed_pos(pos2(620, 420)).show(ctx, [&](Ui& a) {
        note("floating", a.button("Floating"));
      });
      Area(Id("editor")).order(Order::Foreground).fixed_pos(pos2(620, 250)).show(ctx, [&](Ui& a) {
        note("editor", a.button("Editor"));
      });
      if (up) {
        const auto body = [&](Ui& m) {
          const Response ok = m.button("OK");
          ok_rect = ok.rect;
          ok_clicks += ok.is_clicked();
        };
        if (road == Road::Drawn) {
          modal(ctx, Id("dialog"), body);
        } else {
          const Response r = Area(Id("dialog")).order(Order::Foreground).fixed_pos(pos2(380, 280)).show(ctx, body);
          ctx.move_to_top(r.layer);
        }
      }
      openers = popup_openers(ctx);
    });
    h.run();
    // Without the window every one of them takes its click.
    for (const auto& [name, r] : std::map<std::string, Rect>(at)) {
      h.click_at(r.center(), name == "pad" ? PointerButton::Secondary : PointerButton::Primary);
      h.run();
      EXPECT_EQ(clicks[name], 1) << name;
      close_popup(h.ctx());
      h.run();
    }
    EXPECT_EQ(openers.size(), 2u);
    h.move_to(pos2(100, 300));
    h.scroll(vec2(0, -60));
    h.run();
    const auto offset = [&] {
      const auto st = ScrollArea::state(h.ctx(), scroll_id);
      return st ? st->offset.y : -1.0f;
    };
    const float scrolled = offset();
    EXPECT_GT(scrolled, 0) << "the list scrolls without the window";
    h.move_to(pos2(700, 40));
    h.run();
    EXPECT_TRUE(raw_over);

    up = true;
    h.run();
    for (const auto& [name, r] : std::map<std::string, Rect>(at)) {
      h.move_to(r.center());
      for (int i = 0; i < 60; ++i) h.step();
      EXPECT_FALSE(hovered[name]) << name;
      EXPECT_FALSE(tooltip_shown(h)) << name;
      h.click_at(r.center(), name == "pad" ? PointerButton::Secondary : PointerButton::Primary);
      h.run();
      EXPECT_EQ(clicks[name], 1) << name << " took a click beneath the window";
      EXPECT_FALSE(any_popup_open(h.ctx())) << name;
    }
    h.move_to(pos2(100, 300));
    h.scroll(vec2(0, -60));
    h.run();
    EXPECT_EQ(offset(), scrolled) << "the list beneath scrolled";
    h.move_to(pos2(700, 40));
    h.run();
    EXPECT_FALSE(raw_over) << "a widget reading the pointer itself sees it beneath the window";
    // A command opening a popup beneath the window opens nothing.
    open_popup(h.ctx(), Id("beneath-popup"));
    h.run();
    EXPECT_FALSE(beneath_popup);
    EXPECT_FALSE(any_popup_open(h.ctx()));
    EXPECT_TRUE(openers.empty()) << openers.size() << " openers beneath the window";
    h.click_at(ok_rect.center());
    h.run();
    EXPECT_EQ(ok_clicks, 1) << "the window takes its own clicks";

    // Gone, it holds nothing.
    up = false;
    h.run();
    h.click_at(at["canvas"].center());
    h.run();
    EXPECT_EQ(clicks["canvas"], 2);
    EXPECT_FALSE(h.ctx().memory().top_modal_layer);
  }
}

TEST(Windowless, ACopyOfTheMemoryPaintsTheSameAndStaysApart) {
  for (float ppp : {1.0f, 2.0f}) {
    testing::HarnessOptions o;
    o.size = vec2(300, 260);
    o.pixels_per_point = ppp;
    o.golden_dir = base::testing::source_dir() / "libs/gui/testdata/golden";
    CopyScene live_scene, copy_scene;
    Harness live(o, [&](Ui& ui) { live_scene(ui); });
    live.run();
    // A half-typed field with the focus, a scrolled list, an open popup.
    live.ctx().memory().request_focus(Id("copy-field"));
    live.run();
    live.text("Half-ty");
    live.run();
    live.key(Key::ArrowLeft, Modifiers::SHIFT());
    live.key(Key::ArrowLeft, Modifiers::SHIFT());
    live.run();
    live.move_to(pos2(100, 150));
    live.scroll(vec2(0, -130));
    live.run();
    open_popup(live.ctx(), Id("copy-popup"));
    live.run();
    ASSERT_TRUE(is_popup_open(live.ctx(), Id("copy-popup")));
    ASSERT_EQ(live_scene.field, "Half-ty");
    ASSERT_TRUE(live.ctx().memory().has_focus(Id("copy-field")));
    auto live_state = TextEditState::load(live.ctx(), Id("copy-field"));
    ASSERT_TRUE(live_state && live_state->cursor_range());
    EXPECT_EQ(*live_state->cursor_range(), (CursorRange{5, 7}));
    // The copy: the same memory, the caller's own copy of the text.
    Harness copy(o, [&](Ui& ui) { copy_scene(ui); });
    copy_scene.field = live_scene.field;
    copy.ctx().set_memory(live.ctx().memory());
    copy.move_to(pos2(100, 150));
    copy.run();
    live.step();
    ColorImage a = live.image(), b = copy.image();
    ASSERT_EQ(a.width, b.width);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) differ += a.pixels[i] != b.pixels[i];
    EXPECT_EQ(differ, 0u) << "@" << ppp;
    auto err = copy.check_golden("windowless@" + std::to_string(static_cast<int>(ppp)) + "x");
    EXPECT_FALSE(err) << *err;
    // Typing, copying and undoing in the copy leave the live context, its
    // text and its clipboard as they were (its popup closed first: an open
    // popup takes the keys).
    close_popup(copy.ctx());
    copy.run();
    copy.text("ped");
    copy.run();
    copy.key(Key::A, Modifiers::COMMAND());
    copy.copy();
    copy.run();
    EXPECT_EQ(copy_scene.field, "Half-ped");
    EXPECT_EQ(copy.clipboard(), "Half-ped");
    live.run();
    EXPECT_EQ(live_scene.field, "Half-ty");
    EXPECT_EQ(live.clipboard(), "");
    EXPECT_TRUE(live.output().platform_output.copied_text.empty());
    EXPECT_EQ(*TextEditState::load(live.ctx(), Id("copy-field"))->cursor_range(), (CursorRange{5, 7}));
    copy.key(Key::Z, Modifiers::COMMAND());
    copy.run();
    EXPECT_EQ(copy_scene.field, "Half-ty");
    live.run();
    EXPECT_EQ(live_scene.field, "Half-ty");
    EXPECT_FALSE(TextEditState::load(live.ctx(), Id("copy-field"))->can_redo());
    // Clicking away in the copy closes its popup only.
    copy.click_at(pos2(280, 250));
    copy.run();
    EXPECT_FALSE(is_popup_open(copy.ctx(), Id("copy-popup")));
    EXPECT_TRUE(is_popup_open(live.ctx(), Id("copy-popup")));
    // Texture ids never clash between the two.
    EXPECT_NE(copy.ctx().fonts().texture_id(), live.ctx().fonts().texture_id());
  }
}

TEST(Windows, MoveCloseAndGrid) {
  bool open = true;
  std::optional<Response> win;
  Harness h({}, [&](Ui& ui) {
    win = window(ui.ctx(), "Tools", &open, [](Ui& w) {
      Grid(Id("grid")).striped(true).show(w, [](Grid::Rows& rows) {
        for (int r = 0; r < 3; ++r) {
          rows.cell([&](Ui& c) { c.label(r == 1 ? "A much longer name" : "Name"); });
          rows.cell([&](Ui& c) { c.label("Value " + std::to_string(r)); });
          rows.end_row();
        }
      });
    });
  });
  h.run();
  ASSERT_TRUE(win);
  EXPECT_EQ(win->rect.min, pos2(40, 40));
  // Grid columns line up: every "Value" starts at the same x.
  std::vector<float> xs;
  for (const auto& n : h.output().platform_output.access_nodes) {
    if (n.label.rfind("Value", 0) == 0) xs.push_back(n.rect.min.x);
  }
  ASSERT_EQ(xs.size(), 3u);
  EXPECT_EQ(xs[0], xs[1]);
  EXPECT_EQ(xs[1], xs[2]);
  // Dragging the title bar moves the window.
  Pos2 grab = win->rect.min + vec2(60, 3);
  h.drag(grab, grab + vec2(100, 50), 5);
  h.run();
  EXPECT_EQ(win->rect.min, pos2(140, 90));
  // The close button closes it.
  auto close = h.node("×");
  ASSERT_TRUE(close);
  h.click_at(close->rect.center());
  h.run();
  EXPECT_FALSE(open);
  EXPECT_FALSE(win);
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

TEST(Panels, TakeTheirStripsInOrder) {
  Rect top, left, right, bottom, central;
  Harness h({}, [&](Ui& ui) {
    Context& c = ui.ctx();
    top = top_panel(c, Id("top"), 40, [](Ui&) {}).rect;
    bottom = bottom_panel(c, Id("bottom"), 30, [](Ui&) {}).rect;
    left = side_panel(c, Id("left"), true, 200, [](Ui&) {}).rect;
    right = side_panel(c, Id("right"), false, 150, [](Ui&) {}).rect;
    central = central_panel(c, [](Ui&) {}).rect;
  });
  h.run();
  EXPECT_EQ(top, Rect(pos2(0, 0), pos2(800, 40)));
  EXPECT_EQ(bottom, Rect(pos2(0, 570), pos2(800, 600)));
  EXPECT_EQ(left, Rect(pos2(0, 40), pos2(200, 570)));
  EXPECT_EQ(right, Rect(pos2(650, 40), pos2(800, 570)));
  EXPECT_EQ(central, Rect(pos2(200, 40), pos2(650, 570)));
}

}  // namespace
}  // namespace gui
