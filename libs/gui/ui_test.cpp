/*
 * Drives a gui Context pass by pass with made-up input and checks what comes back: responses,
 * memory, layout positions, painted shapes, textures and pixels. Most tests hand a Harness a
 * closure that builds the widgets anew in each pass and writes the Response into a local of the
 * test, so a local holds the latest pass only, and what happens in a single pass has to be summed
 * up. A pass usually runs before the input, since click positions and ids are read from it. Tests
 * that must choose the time of a pass or look at its FullOutput call Context::run themselves.
 */
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "gui/containers.hpp"
#include "gui/harness.hpp"
#include "gui/widgets.hpp"

namespace gui {
namespace {

using testing::Harness;
using testing::HarnessOptions;

// Sums up responses over many passes. The flags are bools added as 0 or 1, so a click reported in
// one pass still shows after later passes have replaced `r`. drag_frames counts the passes with a
// drag going on, while drag_starts and drag_stops count its two ends.
struct Seen {
  Response r;
  int clicks = 0, secondary = 0, doubles = 0, drag_starts = 0, drag_frames = 0, drag_stops = 0;
  void record(const Response& x) {
    r = x;
    clicks += x.is_clicked();
    secondary += x.secondary_clicked();
    doubles += x.is_double_clicked();
    drag_starts += x.drag_started;
    drag_frames += x.dragged;
    drag_stops += x.drag_stopped;
  }
};

// One widget sensing clicks and drags at a fixed place.
struct Pad {
  Seen seen;
  Sense sense = Sense::click_and_drag();
  // Makes show() break off a drag in the first pass that reports one.
  bool stop_when_dragged = false;
  // Interacts over x 100 to 200, y 100 to 150 under a fixed id, so the pad is the same widget in
  // every pass. The response is taken before stop_dragging, so the pass that breaks off the drag
  // is still recorded as dragged.
  void show(Ui& ui) {
    Response r = ui.interact(Rect(pos2(100, 100), pos2(200, 150)), Id("pad"), sense);
    if (stop_when_dragged && r.dragged) ui.ctx().stop_dragging();
    seen.record(r);
  }
};

// Each row feeds one gesture to a fresh pad and compares the sums. A double click counts as two
// clicks and one double. The short drag goes from (150, 120) to (155, 122), about 5.4 points, and
// stays a click; the long one to (180, 140), about 36 points, is a drag with a start and a stop
// and gives no click.
TEST(Interaction, ClicksAndDragsTable) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> input;
    int clicks, secondary, doubles, drag_starts, drag_stops;
  };
  const Case cases[] = {
      {"click", [](Harness& h) { h.click_at(pos2(150, 120)); }, 1, 0, 0, 0, 0},
      {"secondary click", [](Harness& h) { h.click_at(pos2(150, 120), PointerButton::Secondary); }, 0, 1, 0, 0, 0},
      {"double click", [](Harness& h) { h.click_at(pos2(150, 120), PointerButton::Primary, {}, 2); }, 2, 0, 1, 0, 0},
      {"drag below the threshold is a click", [](Harness& h) { h.drag(pos2(150, 120), pos2(155, 122), 3); }, 1, 0, 0, 0, 0},
      {"drag past the threshold", [](Harness& h) { h.drag(pos2(150, 120), pos2(180, 140), 5); }, 0, 0, 0, 1, 1},
      {"click outside", [](Harness& h) { h.click_at(pos2(20, 20)); }, 0, 0, 0, 0, 0},
      {"quick clicks at two places are two single clicks", [](Harness& h) {
         // The first click misses the pad, so the pad counts one click; the second follows quickly
         // but at another place, so it is no double.
         h.click_at(pos2(20, 20));
         h.click_at(pos2(150, 120));
       }, 1, 0, 0, 0, 0},
      {"press and release in one pass", [](Harness& h) {
         // The move comes first so that the pointer is over the pad when the press arrives; all
         // three events are queued without a pass between them.
         h.push_now(Event::PointerMoved{pos2(150, 120)});
         h.push_now(Event::PointerButton{pos2(150, 120), PointerButton::Primary, true, {}});
         h.push_now(Event::PointerButton{pos2(150, 120), PointerButton::Primary, false, {}});
       }, 1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A new pad and a new harness for each row: neither counts nor the time of an earlier click
    // carry over into the next one.
    Pad pad;
    Harness h({}, [&](Ui& ui) { pad.show(ui); });
    // The pad has been shown once before any input comes.
    h.step();
    c.input(h);
    h.run();
    EXPECT_EQ(pad.seen.clicks, c.clicks) << c.name;
    EXPECT_EQ(pad.seen.secondary, c.secondary) << c.name;
    EXPECT_EQ(pad.seen.doubles, c.doubles) << c.name;
    EXPECT_EQ(pad.seen.drag_starts, c.drag_starts) << c.name;
    EXPECT_EQ(pad.seen.drag_stops, c.drag_stops) << c.name;
  }
}

// Reads the latest response instead of a sum, so the click has to be reported by the very pass
// that got both events. A further pass before the check would overwrite the response.
TEST(Interaction, PressAndReleaseInOnePassClickInThatPass) {
  Pad pad;
  Harness h({}, [&](Ui& ui) { pad.show(ui); });
  h.step();
  h.push_now(Event::PointerButton{pos2(150, 120), PointerButton::Primary, true, {}});
  h.push_now(Event::PointerButton{pos2(150, 120), PointerButton::Primary, false, {}});
  h.step();
  EXPECT_TRUE(pad.seen.r.is_clicked());
}

// The control channel feeds a click's press and release in frames of their
// own; on a busy machine a frame can take longer than a click may be held,
// and the injected click is still a click (the user's long press is not).
TEST(Interaction, InjectedClicksDoNotDependOnHowLongTheirFramesTook) {
  struct Case {
    const char* name;
    // Each event gets a pass of its own at the given input time, so the gap between two entries is
    // how long the button was held or left alone.
    std::vector<std::pair<double, Event>> passes;  // input time, event
    int clicks, doubles;
  };
  const Pos2 at = pos2(150, 120);
  const auto press = [&] { return Event(Event::PointerButton{at, PointerButton::Primary, true, {}}); };
  // click_of is 0 for the user's release; an injected one says which click of a series it ends, 1
  // for the first and 2 for the second of a double click.
  const auto release = [&](std::uint8_t click_of) {
    return Event(Event::PointerButton{at, PointerButton::Primary, false, {}, click_of});
  };
  // The same hold from 0.1 to 2.1, two seconds, is no click for the user but is one when the
  // release carries click_of 1. The injected double click has its releases at 1.1 and 3.1, and
  // click_of 2 makes it a double all the same; the user's releases at 0.2 and 1.3 are too far
  // apart for that.
  const Case cases[] = {
      {"the user's press held two seconds", {{0.1, press()}, {2.1, release(0)}}, 0, 0},
      {"the user's quick click", {{0.1, press()}, {0.2, release(0)}}, 1, 0},
      {"an injected click over two-second frames", {{0.1, press()}, {2.1, release(1)}}, 1, 0},
      {"an injected double click over one-second frames",
       {{0.1, press()}, {1.1, release(1)}, {2.1, press()}, {3.1, release(2)}}, 2, 1},
      {"two user clicks a second apart", {{0.1, press()}, {0.2, release(0)}, {1.2, press()}, {1.3, release(0)}}, 2, 0},
  };
  for (const auto& c : cases) {
    Pad pad;
    Context ctx;
    // Calls the context directly, because here the input time of each pass must be set by hand.
    // Pad and context outlive the passes, so a press in one pass can meet its release in a later
    // one.
    const auto pass = [&](double t, std::vector<Event> events) {
      RawInput raw;
      raw.screen_rect = Rect(pos2(0, 0), pos2(400, 300));
      raw.time = t;
      raw.events = std::move(events);
      ctx.run(std::move(raw), [&](Context& cx) {
        Ui ui = Ui::root(cx);
        pad.show(ui);
      });
    };
    pass(0, {Event::PointerMoved{at}});
    for (const auto& [t, e] : c.passes) pass(t, {e});
    // One more pass without events, 0.01 s after the last: a click reported again there would
    // spoil the sums.
    pass(c.passes.back().first + 0.01, {});
    EXPECT_EQ(pad.seen.clicks, c.clicks) << c.name;
    EXPECT_EQ(pad.seen.doubles, c.doubles) << c.name;
  }
}

// A drag that the widget breaks off itself ends silently. The button is still down for the rest of
// the movement and is released over the pad, yet neither a drag stop nor a click may come of it,
// and no second drag may start.
TEST(Interaction, StopDraggingEndsTheDragWithoutAClick) {
  Pad pad;
  pad.stop_when_dragged = true;
  Harness h({}, [&](Ui& ui) { pad.show(ui); });
  h.step();
  h.drag(pos2(150, 120), pos2(190, 140), 6);
  h.run();
  EXPECT_EQ(pad.seen.drag_starts, 1);
  EXPECT_EQ(pad.seen.drag_frames, 1);  // dragged only in the pass that stopped it
  EXPECT_EQ(pad.seen.drag_stops, 0);
  EXPECT_EQ(pad.seen.clicks, 0);
  // No widget holds the drag any more, so another one could begin.
  EXPECT_TRUE(h.ctx().dragged_id().is_null());
}

// The lower widget covers 0 to 200 both ways, the upper 50 to 150 on a layer in front. At (100,
// 100) the two overlap and only the upper is hovered; at (20, 20) only the lower one is there.
TEST(Interaction, HoverOnlyOnTheTopmostLayer) {
  Response below, above;
  Harness h({}, [&](Ui& ui) {
    below = ui.interact(Rect(pos2(0, 0), pos2(200, 200)), Id("below"), Sense::click());
    Context& ctx = ui.ctx();
    // Built straight from the context and not as a child, since a child would share the layer of
    // its parent. The clip is the whole screen, so it cuts nothing off the widget.
    Ui top(ctx, LayerId::new_layer(Order::Foreground, Id("popup")), Id("popup"), Rect(pos2(50, 50), pos2(150, 150)),
           ctx.screen_rect());
    above = top.interact(Rect(pos2(50, 50), pos2(150, 150)), Id("above"), Sense::click());
  });
  h.step();
  h.move_to(pos2(100, 100));
  h.run();
  EXPECT_TRUE(above.hovered);
  EXPECT_FALSE(below.hovered);
  EXPECT_FALSE(below.contains_pointer);
  h.move_to(pos2(20, 20));
  h.run();
  EXPECT_TRUE(below.hovered);
  EXPECT_FALSE(above.hovered);
  // A click on the overlap reaches only the top layer.
  h.click_at(pos2(100, 100));
  int below_clicks = 0, above_clicks = 0;
  // The responses are replaced in each pass, so clicks are added up over several passes; looking
  // at the last one alone could miss the click.
  for (int i = 0; i < 6; ++i) {
    h.step();
    below_clicks += below.is_clicked();
    above_clicks += above.is_clicked();
  }
  EXPECT_EQ(below_clicks, 0);
  EXPECT_EQ(above_clicks, 1);
}

// Disabling takes away clicks but not hovering: the pointer rests on the button after the click,
// and the response says hovered and not enabled.
TEST(Interaction, DisabledRegionHoversButNeverClicks) {
  Response r;
  Harness h({}, [&](Ui& ui) { ui.add_enabled_ui(false, [&](Ui& inner) { r = inner.button("Off"); }); });
  h.step();
  // The button's place is known only from the pass before.
  Pos2 c = r.rect.center();
  h.click_at(c);
  int clicks = 0;
  for (int i = 0; i < 5; ++i) {
    h.step();
    clicks += r.is_clicked();
  }
  EXPECT_EQ(clicks, 0);
  EXPECT_TRUE(r.hovered);
  EXPECT_FALSE(r.enabled);
}

// A modifier asked for must be held. Shift held but not asked for is let through, while Alt held
// but not asked for prevents the match.
TEST(Interaction, ConsumeKeyTakesOneMatchingPress) {
  struct Case {
    Modifiers pressed, asked;
    bool consumed;
  };
  const Case cases[] = {
      {Modifiers::COMMAND(), Modifiers::COMMAND(), true},
      {Modifiers::none(), Modifiers::COMMAND(), false},
      {Modifiers::COMMAND() | Modifiers::SHIFT(), Modifiers::COMMAND(), true},  // Shift not named: ignored
      {Modifiers::COMMAND(), Modifiers::COMMAND() | Modifiers::SHIFT(), false},
      {Modifiers::ALT(), Modifiers::none(), false},
  };
  for (const auto& c : cases) {
    int consumed = 0, still_pressed = 0, second = 0;
    Harness h({}, [&](Ui& ui) {
      // Consuming takes the press out of the pass's input. The second call in the same pass
      // therefore finds nothing, and key_pressed afterwards is false; when the modifiers don't
      // match, the press stays there for others to see.
      if (ui.ctx().consume_key(c.asked, Key::S)) {
        ++consumed;
        second += ui.ctx().consume_key(c.asked, Key::S);
      }
      still_pressed += ui.ctx().input().key_pressed(Key::S);
    });
    h.key(Key::S, c.pressed);
    h.run();
    EXPECT_EQ(consumed, c.consumed ? 1 : 0);
    EXPECT_EQ(still_pressed, c.consumed ? 0 : 1);
    EXPECT_EQ(second, 0);
  }
}

// With no focus yet, the first Tab goes to A, the next to B. The order is that in which the
// buttons are shown, and Shift+Tab goes back along it.
TEST(Interaction, TabOrderAndFocusLock) {
  Response a, b, c;
  bool lock_tab = false;
  Harness h({}, [&](Ui& ui) {
    a = ui.button("A");
    b = ui.button("B");
    c = ui.button("C");
    // Set again in each pass while lock_tab is true, after the buttons, because B's id comes from
    // its response.
    if (lock_tab) ui.ctx().memory().set_focus_lock_filter(b.id, EventFilter{true, true, false, false});
  });
  h.step();
  h.key(Key::Tab);
  h.run();
  EXPECT_TRUE(a.has_focus);
  h.key(Key::Tab);
  h.run();
  EXPECT_TRUE(b.has_focus);
  EXPECT_FALSE(a.has_focus);
  // Locked: Tab stays with B (the widget gets it), arrows too.
  lock_tab = true;
  // A pass with the lock in force before the Tab arrives; without it the key could be handled
  // while B is not locked yet.
  h.step();
  h.key(Key::Tab);
  h.run();
  EXPECT_TRUE(b.has_focus);
  EXPECT_EQ(h.ctx().memory().focus_lock_filter().tab, true);
  lock_tab = false;
  // Clearing lock_tab only ends the renewing; the empty filter replaces the lock itself, so that
  // Shift+Tab can move from B to A.
  h.ctx().memory().set_focus_lock_filter(b.id, {});
  h.key(Key::Tab, Modifiers::SHIFT());
  h.run();
  EXPECT_TRUE(a.has_focus);
  // Enter on the focused button clicks it; Escape drops the focus.
  int clicks = 0;
  h.key(Key::Enter);
  // Three passes are summed so that one Enter gives exactly one click, not one per pass.
  for (int i = 0; i < 3; ++i) {
    h.step();
    clicks += a.is_clicked();
  }
  EXPECT_EQ(clicks, 1);
  h.key(Key::Escape);
  h.run();
  EXPECT_FALSE(a.has_focus);
  EXPECT_FALSE(h.ctx().wants_keyboard_input());
}

// Values are kept by id and type together: an int, a string and a vector live under one id without
// replacing each other, and asking for a float there finds nothing.
TEST(Memory, DeepCopiesAndKeysByType) {
  Memory m;
  Id id("x");
  m.data.insert<int>(id, 7);
  m.data.insert<std::string>(id, "seven");
  m.data.insert<std::vector<int>>(id, {1, 2, 3});
  Memory copy = m;
  // Both changes are made after the copy: the original's vector grows to 4 elements and its int
  // becomes 8, while the copy keeps 3 elements and 7. A copy that shared the stored values would
  // fail here.
  m.data.get_or_default<std::vector<int>>(id).push_back(4);
  *m.data.get_ptr<int>(id) = 8;
  EXPECT_EQ(copy.data.get<int>(id), 7);
  EXPECT_EQ(copy.data.get<std::string>(id), "seven");
  EXPECT_EQ(copy.data.get<std::vector<int>>(id)->size(), 3u);
  EXPECT_EQ(m.data.get<int>(id), 8);
  EXPECT_FALSE(copy.data.get<float>(id));
  // A second context takes a copy and carries on alone.
  Context live, other;
  live.memory().data.insert<int>(id, 1);
  // Copies the live memory into the other context; the insert that follows must not reach back.
  other.set_memory(live.memory());
  other.memory().data.insert<int>(id, 2);
  EXPECT_EQ(live.memory().data.get<int>(id), 1);
}

TEST(Memory, ManyEntriesSurviveRemovalsAndGrowth) {
  // Thousands of entries (several table sizes), every third removed: the
  // others are still found, with their values where they were.
  IdTypeMap map;
  // The reference is held through all the growth and removals below. The map must therefore keep a
  // stored value at its address, even when its table gets larger.
  int& first = map.get_or_default<int>(Id::from_value(1));
  first = -1;
  // 4999 entries whose numbers are multiples of 64, alike in their low six bits: keys that would
  // crowd together if a table picked slots by those bits alone.
  for (std::uint64_t i = 2; i <= 5000; ++i) map.insert<int>(Id::from_value(i * 64), static_cast<int>(i));
  // Removes i = 2, 5, 8 and so on to 5000, which is 4998 / 3 + 1 = 1667 entries.
  for (std::uint64_t i = 2; i <= 5000; i += 3) map.remove<int>(Id::from_value(i * 64));
  map.remove<int>(Id::from_value(7));  // never there
  std::size_t found = 0;
  for (std::uint64_t i = 2; i <= 5000; ++i) {
    const auto v = map.get<int>(Id::from_value(i * 64));
    // True for just the removed ones: i = 5 gives 3 % 3 == 0, while i = 3 gives 1 and must still
    // be found with its value.
    if ((i - 2) % 3 == 0) {
      EXPECT_FALSE(v) << i;
    } else if (v == static_cast<int>(i)) {
      ++found;
    }
  }
  // 4999 - 1667 = 3332 are left; the size below is one more, for the entry under 1, and the
  // removal of a key that was never there changes nothing.
  EXPECT_EQ(found, 4999u - 1667u);
  EXPECT_EQ(map.size(), 1u + 4999u - 1667u);
  // Same address as before, so get_or_default found the old entry and made no new one.
  EXPECT_EQ(&map.get_or_default<int>(Id::from_value(1)), &first);
  EXPECT_EQ(first, -1);
  // Moving hands over all entries and leaves the source empty but usable: it reports size 0 and
  // finds nothing.
  IdTypeMap moved = std::move(map);
  EXPECT_EQ(moved.get<int>(Id::from_value(3 * 64)), 3);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_FALSE(map.get<int>(Id::from_value(3 * 64)));
}

// Equal parts give equal ids, and a salt is not simply appended to the text: "a" with "b" differs
// from "ab".
TEST(Ids, StableAndDistinct) {
  EXPECT_EQ(Id("a").with(1), Id("a").with(1));
  EXPECT_NE(Id("a").with(1), Id("a").with(2));
  EXPECT_NE(Id("a").with("b"), Id("ab"));
  EXPECT_NE(Id("a").with(std::string_view("")), Id("a"));
  EXPECT_FALSE(Id("").is_null());
  // The same structure gives the same widget ids in every pass.
  std::vector<Id> first, now;
  Harness h({}, [&](Ui& ui) {
    // Cleared at the start of each pass, or the ids of the second pass would be added to those of
    // the first and the comparison would fail.
    now.clear();
    now.push_back(ui.button("one").id);
    // This button sits in a child Ui, so the ids of child regions have to be repeatable as well,
    // not only those of widgets placed directly.
    ui.horizontal([&](Ui& row) { now.push_back(row.button("two").id); });
    now.push_back(ui.button("three").id);
  });
  h.step();
  first = now;
  h.step();
  EXPECT_EQ(first, now);
  EXPECT_NE(now[0], now[1]);
  EXPECT_NE(now[1], now[2]);
}

TEST(Layout, PlacesWidgetsPerDirection) {
  // Down, each box follows at 10 + 3 = 13; Max puts it at 100 - 30 = 70, Center at 35. In a row
  // the step is 30 + 8 = 38, and a box 10 high is centred in the 18 at (18 - 10) / 2 = 4. The
  // third box would end at 76 + 30 = 106: without wrapping it runs past the region, as -6 does
  // from the right; with wrapping it starts a row at 18 + 3 = 21, so its top is 21 + 4 = 25.
  struct Case {
    Layout layout;
    std::vector<Pos2> mins;
  };
  // Three 30 × 10 boxes in a 100 × 100 region at (0, 0), spacing 8 × 3,
  // rows at least 18 high.
  const Case cases[] = {
      {Layout::top_down(), {pos2(0, 0), pos2(0, 13), pos2(0, 26)}},
      {Layout::top_down(Align::Max), {pos2(70, 0), pos2(70, 13), pos2(70, 26)}},
      {Layout::top_down(Align::Center), {pos2(35, 0), pos2(35, 13), pos2(35, 26)}},
      {Layout::bottom_up(), {pos2(0, 90), pos2(0, 77), pos2(0, 64)}},
      {Layout::left_to_right(), {pos2(0, 4), pos2(38, 4), pos2(76, 4)}},
      {Layout::right_to_left(), {pos2(70, 4), pos2(32, 4), pos2(-6, 4)}},
      {Layout::left_to_right().with_main_wrap(true), {pos2(0, 4), pos2(38, 4), pos2(0, 25)}},
  };
  for (const auto& c : cases) {
    std::vector<Pos2> got;
    Harness h({}, [&](Ui& root) {
      // The child gets an exact rectangle, so the expected positions don't depend on where the
      // root Ui would place things.
      Ui ui = root.child_ui(Rect(pos2(0, 0), pos2(100, 100)), c.layout);
      for (int i = 0; i < 3; ++i) got.push_back(ui.allocate_space(vec2(30, 10)).min);
    });
    // Exactly one pass: `got` is not cleared, so another pass would add three more positions.
    h.step();
    // Has to stop the test on a mismatch, as the loop below indexes `got`.
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_FLOAT_EQ(got[i].x, c.mins[i].x) << static_cast<int>(c.layout.main_dir) << " #" << i;
      EXPECT_FLOAT_EQ(got[i].y, c.mins[i].y) << static_cast<int>(c.layout.main_dir) << " #" << i;
    }
  }
}

// Each widget writes through a reference to a local of the test, so the values survive from pass
// to pass although the widgets are built anew.
TEST(Widgets, ChangeTheirValues) {
  bool checked = false;
  int choice = 0;
  double value = 0;
  double dragged = 10;
  Response cb, rb, sl, dv;
  Harness h({}, [&](Ui& ui) {
    cb = ui.checkbox(checked, "Check");
    rb = ui.radio_value(choice, 2, "Two");
    sl = widgets::slider(ui, value, 0, 100, {});
    dv = widgets::drag_value(ui, dragged, {});
  });
  h.step();
  h.click_at(cb.rect.center());
  h.click_at(rb.rect.center());
  // 91 points right of the slider's left edge, which sets the top of its range, 100.
  h.click_at(pos2(sl.rect.min.x + 100 - 9, sl.rect.center().y));
  // 25 points to the right raise the value from 10 to 35, one for each point.
  h.drag(dv.rect.center(), dv.rect.center() + vec2(25, 0), 5);
  h.run();
  EXPECT_TRUE(checked);
  EXPECT_EQ(choice, 2);
  EXPECT_DOUBLE_EQ(value, 100);
  EXPECT_DOUBLE_EQ(dragged, 35);
  // The accessibility node is found by the checkbox's text; its selected state stands for the
  // tick.
  auto node = h.node("Check");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->role, Role::CheckBox);
  EXPECT_EQ(node->selected, true);
  // Accessibility actions reach widgets by id.
  h.push_now(Event::Access{sl.id, AccessAction::SetValue, 25});
  // The box was ticked by the pointer above, so this click unticks it. Both actions name their
  // widget by id and need no pointer position.
  h.push_now(Event::Access{cb.id, AccessAction::Click, 0});
  h.step();
  EXPECT_DOUBLE_EQ(value, 25);
  EXPECT_FALSE(checked);
}

TEST(Widgets, ADisabledButtonWrapsInItsRowAndTakesNoClick) {
  // Disabled by its option, a button stays a widget of the wrapping row
  // (no child Ui of its own): one too wide for what is left of the row
  // goes whole on to the next row, and a click on it does nothing.
  Response first, off;
  HarnessOptions size;
  // Narrow enough that the two buttons don't fit side by side in one row.
  size.size = vec2(200, 200);
  Harness h(size, [&](Ui& ui) {
    ui.horizontal_wrapped([&](Ui& row) {
      first = widgets::button(row, "A button of some width");
      widgets::ButtonOptions o;
      o.enabled = false;
      off = widgets::button(row, "Another, disabled", o);
    });
  });
  h.run();
  EXPECT_GT(off.rect.min.y, first.rect.min.y) << "on the next row";
  // Half a point of tolerance at the window's right edge, 200.
  EXPECT_LE(off.rect.max.x, 200.5f);
  EXPECT_FALSE(off.enabled);
  h.click_at(off.rect.center());
  h.step();
  EXPECT_FALSE(off.is_clicked());
}

TEST(Widgets, NumbersShowTheirDecimalMark) {
  struct Case {
    double value;
    int decimals;
    std::string_view mark, shown;
  };
  // -0.001 at two decimals rounds to zero and loses its minus sign. 0.25 at one decimal is an
  // exact tie and goes to the even digit, 0.2. With no decimals the mark is left out, and infinity
  // is a sign of its own without digits or mark. The mark is a string because it may take more
  // than one byte.
  for (const Case& c : {Case{-1.5, 2, ".", "-1.50"}, Case{-1.5, 2, ",", "-1,50"}, Case{12, 0, ",", "12"},
                        Case{-0.001, 2, ",", "0,00"}, Case{0.25, 1, "\u066B", "0\u066B2"},
                        Case{std::numeric_limits<double>::infinity(), 2, ",", "\u221E"}})
    EXPECT_EQ(widgets::format_number(c.value, c.decimals, c.mark), c.shown) << c.value << " " << c.mark;
}

TEST(Widgets, AProgressBarKeepsToItsPlaceAndCutsItsTextShowingItWholeOnHover) {
  struct Case {
    float width, place;  // asked of the bar; the room its place has
    std::string text;
    bool cut;
  };
  // Each text appears with room enough and with too little. In the last two rows 380 is asked for:
  // a place of 130 narrows the bar to 130 and cuts the text, a place of 300 narrows it to 300 and
  // the text still fits.
  const Case cases[] = {
      {400, 600, "Exportiere 3 von 40 Fotos", false}, {120, 600, "Exportiere 3 von 40 Fotos", true},
      {60, 600, "Exportiere 3 von 40 Fotos", true},   {400, 600, "Экспорт 3 из 40 фотографий", false},
      {140, 600, "Экспорт 3 из 40 фотографий", true}, {30, 600, "Экспорт 3 из 40 фотографий", true},
      // Asked wider than its place: as wide as the place.
      {380, 130, "Exportiere 3 von 40 Fotos", true},  {380, 300, "Экспорт 3 из 40 фотографий", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.width) + " in " + std::to_string(c.place));
    Response bar;
    std::optional<std::string> tip;
    Harness h({}, [&](Ui& ui) {
      ui.allocate_ui_at_rect(Rect::from_min_size(pos2(10, 10), vec2(c.place, 40)), [&](Ui& in) {
        widgets::ProgressOptions o;
        o.desired_width = c.width;
        o.text = c.text;
        bar = widgets::progress_bar(in, 0.4f, o);
      });
      // Kept once seen, so a later pass without a tooltip doesn't erase it.
      if (auto t = shown_tooltip(ui.ctx())) tip = t;
    });
    // Must come before the passes: the context lists drawn texts only while they are wanted.
    h.ctx().set_texts_wanted(true);
    h.run();
    h.step();
    EXPECT_FLOAT_EQ(bar.rect.width(), std::min(c.width, c.place));
    const auto& texts = h.ctx().drawn_texts();
    // Searched by the full text: a cut entry keeps it and only has `elided` set.
    const auto drawn =
        std::find_if(texts.begin(), texts.end(), [&](const Context::DrawnText& t) { return t.text == c.text; });
    ASSERT_NE(drawn, texts.end());
    EXPECT_EQ(drawn->elided, c.cut);
    EXPECT_GE(drawn->rect.min.x, bar.rect.min.x);
    EXPECT_LE(drawn->rect.max.x, bar.rect.max.x + 0.5f);
    // Painted in the bar's clip: a check of the window sees a text too wide.
    EXPECT_TRUE(bar.rect.contains_rect(drawn->clip));
    // A cut text shows whole once the pointer rests on the bar.
    h.move_to(bar.rect.center());
    // The tooltip may need some time at rest to appear, so up to 60 passes run and the loop ends
    // at the first that shows it. For a text that fits, all 60 pass and there must still be none.
    for (int i = 0; i < 60 && !tip; ++i) h.step();
    EXPECT_EQ(tip.value_or(""), c.cut ? c.text : "");
  }
}

TEST(Context, ListsTheDrawnTextsOnlyWhileAsked) {
  // A text that fits, one cut with the mark, and one cut by a narrower clip.
  Harness h({}, [&](Ui& ui) {
    widgets::label(ui, "Whole");
    ui.allocate_ui_at_rect(Rect::from_min_size(pos2(0, 50), vec2(40, 20)),
                           [&](Ui& ui) {
      widgets::LabelOptions cut;
      // Cuts the label to one row with a mark at its end, where it would otherwise have to take
      // more room than the 40 points.
      cut.truncate = true;
      widgets::label(ui, "A long text cut at its end", cut);
    });
    ui.painter().with_clip_rect(Rect::from_min_size(pos2(0, 100), vec2(20, 20))).text(
        pos2(0, 100), Align2::left_top(), "Past the clip", FontId::proportional(14), colors::WHITE);
  });
  h.step();
  // Nothing is listed unless asked for, although all three texts were painted in this pass.
  EXPECT_TRUE(h.ctx().drawn_texts().empty());
  h.ctx().set_texts_wanted(true);
  h.step();
  h.step();
  const auto& texts = h.ctx().drawn_texts();
  const auto find = [&](std::string_view text) {
    return std::find_if(texts.begin(), texts.end(), [&](const Context::DrawnText& t) { return t.text == text; });
  };
  ASSERT_NE(find("Whole"), texts.end());
  EXPECT_FALSE(find("Whole")->elided);
  const auto cut = find("A long text cut at its end");
  ASSERT_NE(cut, texts.end());
  EXPECT_TRUE(cut->elided);
  EXPECT_LE(cut->rect.width(), 40.5f);
  EXPECT_EQ(cut->rows, 1u);
  const auto past = find("Past the clip");
  ASSERT_NE(past, texts.end());
  // A clip is not an elision: the text was laid out whole and its rectangle reaches past the
  // clip's right edge at 20. Whoever looks for cut texts has to compare the rectangle with the
  // clip as well as read `elided`.
  EXPECT_FALSE(past->elided);
  EXPECT_GT(past->rect.max.x, past->clip.max.x);
  EXPECT_FLOAT_EQ(past->clip.max.x, 20);
  // Switching off takes effect with the next pass, which leaves the list empty.
  h.ctx().set_texts_wanted(false);
  h.step();
  EXPECT_TRUE(h.ctx().drawn_texts().empty());
}

TEST(Context, RepaintsAnimationsAndViewportCommands) {
  Context ctx;
  // Atomic because the callback may run on the thread that asks for the repaint, as it does below.
  std::atomic<int> calls{0};
  ctx.set_request_repaint_callback([&](RepaintInfo) { ++calls; });
  RawInput raw;
  raw.screen_rect = Rect(pos2(0, 0), pos2(100, 100));
  raw.time = 0;
  auto out = ctx.run(raw, [](Context&) {});
  // Nobody asked for another frame, so the delay is infinite.
  EXPECT_TRUE(std::isinf(out.repaint_delay));
  // Asked outside a pass and from another thread, which is what the callback is for. The join
  // makes sure the call is over before the count is read.
  std::thread([&] { ctx.request_repaint_after(0.5); }).join();
  EXPECT_EQ(calls.load(), 1);
  raw.time = 0.1;
  out = ctx.run(raw, [](Context& c) {
    // Of several delays asked for in one pass the shortest counts: of 2 and 0.25 the output
    // carries 0.25.
    c.request_repaint_after(2);
    c.request_repaint_after(0.25);
    c.send_viewport_cmd(ViewportCommand::Screenshot{7});
    c.copy_text("copied");
  });
  EXPECT_DOUBLE_EQ(out.repaint_delay, 0.25);
  ASSERT_EQ(out.viewport_commands.size(), 1u);
  EXPECT_EQ(out.viewport_commands[0].get<ViewportCommand::Screenshot>()->user_data, 7u);
  EXPECT_EQ(out.platform_output.copied_text, "copied");
  // animate_value moves over its duration and asks for frames meanwhile.
  float v = 0;
  raw.time = 1;
  // The first call for an id only records its value; there is nothing to move from yet.
  ctx.run(raw, [&](Context& c) { v = c.animate_value(Id("a"), 0, 1); });
  raw.time = 1.5;
  // The target changes to 10 at time 1.5 and the value sets out from 0. At 2, half of the
  // one-second duration is over: 0 + 10 * 0.5 = 5, with a delay of 0 to get the next frame at
  // once. At 3 the duration is past and the value stops at 10 without overshooting.
  out = ctx.run(raw, [&](Context& c) { v = c.animate_value(Id("a"), 10, 1); });
  EXPECT_FLOAT_EQ(v, 0);
  raw.time = 2;
  out = ctx.run(raw, [&](Context& c) { v = c.animate_value(Id("a"), 10, 1); });
  EXPECT_FLOAT_EQ(v, 5);
  EXPECT_EQ(out.repaint_delay, 0);
  raw.time = 3;
  out = ctx.run(raw, [&](Context& c) { v = c.animate_value(Id("a"), 10, 1); });
  EXPECT_FLOAT_EQ(v, 10);
}

// The output lists the layers back to front whatever order they painted
// in; a placeholder set later paints in its place and one never set is
// left out. The frames run one after another on one context, so the
// layers' lists kept and handed over between frames are used too.
TEST(Context, OutputListsLayersBackToFrontWithTheirPlaceholders) {
  // None adds no placeholder, Unset adds one and leaves it so, Set fills it after the next shape
  // has been painted.
  enum class Slot { None, Unset, Set };
  struct Case {
    bool front_first, back, front;
    Slot slot;
    std::vector<float> want;  // the left edges of the rectangles, in order
  };
  // In the third row the front square 10 is painted first, then 0, a placeholder, 1, and last 5
  // into the placeholder. The output is 0, 5, 1, 10: the layer order decides before the painting
  // order, and the late 5 keeps its early place.
  const Case cases[] = {
      {false, true, false, Slot::None, {0, 1}},  {false, true, false, Slot::Set, {0, 5, 1}},
      {true, true, true, Slot::Set, {0, 5, 1, 10}}, {true, true, true, Slot::Unset, {0, 1, 10}},
      {false, true, true, Slot::None, {0, 1, 10}}, {false, false, true, Slot::None, {10}},
      {false, true, false, Slot::Unset, {0, 1}}, {true, true, true, Slot::None, {0, 1, 10}},
  };
  Context ctx;
  const LayerId front{Order::Foreground, Id("front")};
  const auto square = [](float x) { return Rect(pos2(x, 0), pos2(x + 1, 1)); };
  RawInput raw;
  raw.screen_rect = Rect(pos2(0, 0), pos2(100, 100));
  for (const Case& c : cases) {
    const FullOutput out = ctx.run(raw, [&](Context& cx) {
      const Painter back_painter = cx.layer_painter(LayerId::background()), front_painter = cx.layer_painter(front);
      if (c.front && c.front_first) front_painter.rect_filled(square(10), {}, colors::WHITE);
      if (c.back) {
        back_painter.rect_filled(square(0), {}, colors::WHITE);
        // The 0 for None is a filler; `at` is read only for Set, where a placeholder has been
        // added.
        const std::size_t at = c.slot == Slot::None ? 0 : back_painter.add_placeholder();
        back_painter.rect_filled(square(1), {}, colors::WHITE);
        if (c.slot == Slot::Set) back_painter.set(at, Shape::rect_filled(square(5), {}, colors::WHITE));
      }
      if (c.front && !c.front_first) front_painter.rect_filled(square(10), {}, colors::WHITE);
    });
    std::vector<float> got;
    // Each shape must be a rectangle here, or std::get throws; a placeholder left in the output
    // would not go unnoticed.
    for (const ClippedShape& s : out.shapes) got.push_back(std::get<RectShape>(s.shape.v).rect.min.x);
    EXPECT_EQ(got, c.want) << "front first " << c.front_first << ", slot " << static_cast<int>(c.slot);
  }
}

// Paths whose points go to the frame's point store are the same shapes as
// paths with lists of their own, are culled alike, and stay as they were
// while the next frame runs.
TEST(Context, PathsInTheFramesStoreAreThePathsOfOwnLists) {
  struct Case {
    std::vector<Pos2> points;
    // Moves the points as they are painted. The path from x = 120 lies beside the 100-point screen
    // and gets onto it only by its offset of -100, so culling has to go by the moved points.
    std::optional<Vec2> offset;
    bool closed;
    Color32 fill;
    Stroke stroke;
  };
  std::vector<Pos2> long_line;  // more than one block of the store
  // x runs from 0 to 49.99 and y jumps between 50.5 and 49.5, so the whole line is on the screen
  // and none of it is culled.
  for (int i = 0; i < 5000; ++i) long_line.push_back(pos2(static_cast<float>(i) * 0.01f, 50 + (i % 2 == 0 ? 0.5f : -0.5f)));
  const Case cases[] = {
      {{pos2(1, 1), pos2(5.5f, 9), pos2(9, 2.25f)}, std::nullopt, false, {}, Stroke{1.5f, colors::WHITE}},
      {{pos2(1, 1), pos2(5.5f, 9), pos2(9, 2.25f)}, vec2(10.25f, -0.5f), true, {}, Stroke{1, colors::RED}},
      {{pos2(20, 20), pos2(30, 22), pos2(24, 31)}, vec2(3, 4), true, colors::GREEN, Stroke{}},
      {{pos2(-300, -300), pos2(-290, -300), pos2(-295, -290)}, vec2(1, 1), true, colors::GREEN, Stroke{}},  // culled
      {{pos2(120, 20), pos2(130, 22)}, vec2(-100, 0), false, {}, Stroke{2, colors::BLUE}},
      {long_line, std::nullopt, false, {}, Stroke{1, colors::WHITE}},
      {{}, std::nullopt, false, {}, Stroke{1, colors::WHITE}},
  };
  Context ctx;
  RawInput raw;
  raw.screen_rect = Rect(pos2(0, 0), pos2(100, 100));
  // Paints the same cases either into the frame's store or as lists owned by the shapes; one raw
  // input serves all runs, so only the storage differs.
  const auto paint = [&](bool store) {
    return ctx.run(raw, [&](Context& cx) {
      const Painter p = cx.layer_painter(LayerId::background());
      for (const Case& c : cases) {
        if (store && c.offset) {
          p.add_path(c.points, *c.offset, c.closed, c.fill, c.stroke);
        } else if (store) {
          p.add_path(c.points, c.closed, c.fill, c.stroke);
        } else {
          // The offset is added by hand in float, for the points are compared for exact equality
          // later.
          std::vector<Pos2> own = c.points;
          if (c.offset)
            for (Pos2& q : own) q = pos2(c.offset->x + q.x, c.offset->y + q.y);
          p.add(PathShape{std::move(own), c.closed, c.fill, c.stroke});
        }
      }
    });
  };
  // ASSERT_EQ in a lambda leaves only the lambda, which is enough to keep the loop from indexing
  // past the shorter list. An empty path counts as borrowed either way, since it has no points to
  // own.
  const auto same = [](const FullOutput& a, const FullOutput& b, bool borrowed) {
    ASSERT_EQ(a.shapes.size(), b.shapes.size());
    for (std::size_t i = 0; i < a.shapes.size(); ++i) {
      const auto& x = std::get<PathShape>(a.shapes[i].shape.v);
      const auto& y = std::get<PathShape>(b.shapes[i].shape.v);
      EXPECT_EQ(x.points.to_vector(), y.points.to_vector()) << i;
      EXPECT_EQ(x.closed, y.closed) << i;
      EXPECT_EQ(x.fill, y.fill) << i;
      EXPECT_EQ(x.stroke, y.stroke) << i;
      EXPECT_EQ(a.shapes[i].clip_rect, b.shapes[i].clip_rect) << i;
      EXPECT_EQ(x.points.is_borrowed(), borrowed || x.points.empty()) << i;
    }
  };
  const FullOutput own = paint(false);
  // Seven cases less two make five shapes.
  EXPECT_EQ(own.shapes.size(), std::size(cases) - 2);  // the one beside the screen and the empty one left out
  const FullOutput stored = paint(true);
  same(stored, own, true);
  EXPECT_EQ(ctx.tessellate(stored.shapes, 2).size(), ctx.tessellate(own.shapes, 2).size());
  // The next frame, with other paths of its own, leaves these as they were.
  const FullOutput next = paint(true);
  // `stored` is compared again after another frame has run on the same context: the output has to
  // keep its points valid and unchanged for as long as it is held.
  same(stored, own, true);
  same(next, own, true);
}

// Shapes copy, move and drop as their kinds do, paths with borrowed points
// and with lists of their own alike.
TEST(Context, ShapesCopyMoveAndDropTheirParts) {
  // The handle here is one owner and the text shape in the table the second, which is what the
  // count at the end is measured against.
  const auto galley = std::make_shared<const Galley>();
  // The borrowed path in the table only points into this list, so the list has to outlive all the
  // shapes made from it.
  const std::vector<Pos2> pts = {pos2(1, 2), pos2(3, 4), pos2(5, 7)};
  const Shape kinds[] = {
      Shape(),
      Shape::rect_filled(Rect(pos2(1, 2), pos2(3, 4)), CornerRadius::same(2), colors::WHITE),
      Shape::circle_stroke(pos2(5, 5), 3, Stroke{1, colors::RED}),
      Shape::line(pts, Stroke{1, colors::WHITE}),
      PathShape{PathPoints::borrowed(pts), true, colors::GREEN, Stroke{}},
      Shape::line_segment(pos2(0, 0), pos2(9, 9), Stroke{2, colors::BLUE}),
      TextShape{pos2(4, 4), galley, {}, 1},
      Shape::dashed_line(pts, Stroke{1, colors::WHITE}, 1, 1),
  };
  // Boils a shape down to numbers that can be compared: its kind, a path's points, the length of a
  // shape list and the bounds. Two shapes of one kind with different points give different
  // digests.
  const auto digest = [](const Shape& s) {
    std::vector<float> d{static_cast<float>(s.v.index())};
    if (const auto* p = std::get_if<PathShape>(&s.v))
      for (Pos2 q : p->points) d.insert(d.end(), {q.x, q.y});
    if (const auto* l = std::get_if<ShapeList>(&s.v)) d.push_back(static_cast<float>(l->shapes.size()));
    const Rect r = s.visual_bounds();
    d.insert(d.end(), {r.min.x, r.min.y, r.max.x, r.max.y});
    return d;
  };
  for (const Shape& k : kinds) {
    const auto want = digest(k);
    {
      // Everything made from here on lives in this inner block, so all copies are gone before the
      // galley's owners are counted.
      Shape copy = k;
      EXPECT_EQ(digest(copy), want);
      if (const auto* p = std::get_if<PathShape>(&copy.v)) {
        const auto& from = std::get<PathShape>(k.v).points;
        // An own list is copied; borrowed points are shared.
        EXPECT_EQ(p->points.data() == from.data(), from.is_borrowed());
      }
      Shape moved = std::move(copy);
      EXPECT_EQ(digest(moved), want);
      std::vector<ClippedShape> list;
      for (int i = 0; i < 40; ++i) list.push_back({Rect::everything(), i % 2 == 0 ? Shape(moved) : Shape()});
      list.erase(list.begin(), list.begin() + 7);  // moves by assignment
      // Before the erase the even places held the shape. Seven entries went, so place i was i + 7
      // and now the odd ones hold it: list[1] was entry 8.
      for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(digest(list[i].shape), i % 2 == 1 ? want : digest(Shape()));
      Shape assigned = Shape::rect_filled(Rect(pos2(0, 0), pos2(1, 1)), {}, colors::WHITE);
      assigned = list[1].shape;
      EXPECT_EQ(digest(assigned), want);
      // Goes through a path with a list of its own before the last assignment, so assigning also
      // has to drop what was held before, of whatever kind.
      assigned = Shape::line(pts, Stroke{});
      assigned = std::move(moved);
      EXPECT_EQ(digest(assigned), want);
    }
  }
  EXPECT_EQ(galley.use_count(), 2);  // the table's text and this handle: no copy kept, none dropped twice
}

TEST(Context, KeyboardZoomCanBeSwitchedOff) {
  for (bool on : {true, false}) {
    Harness h({}, [](Ui&) {});
    h.ctx().options().zoom_with_keyboard = on;
    // Command and Equals zoom in by one step, to 1.1. The screen then measures fewer points, 800 /
    // 1.1 or about 727, because each point is drawn larger.
    h.key(Key::Equals, Modifiers::COMMAND());
    h.run();
    if (on) {
      EXPECT_NEAR(h.ctx().zoom_factor(), 1.1f, 1e-6);
      EXPECT_NEAR(h.ctx().screen_rect().width(), 800 / 1.1f, 1e-3);
    } else {
      EXPECT_EQ(h.ctx().zoom_factor(), 1.0f);
    }
  }
}

TEST(Context, ZoomStaysWithinHalfToThree) {
  Harness h({}, [](Ui&) {});
  h.run();
  // The setter clamps at once: 10 reads back as 3 without a pass, and 0.1 further down as 0.5.
  h.ctx().set_zoom_factor(10);
  EXPECT_EQ(h.ctx().zoom_factor(), 3.0f);
  // A zoom step at the upper limit changes nothing; the screen stays 800 / 3, about 267 points
  // wide.
  h.key(Key::Equals, Modifiers::COMMAND());
  h.run();
  EXPECT_EQ(h.ctx().zoom_factor(), 3.0f);
  EXPECT_NEAR(h.ctx().screen_rect().width(), 800 / 3.0f, 1e-3);
  h.ctx().set_zoom_factor(0.1f);
  EXPECT_EQ(h.ctx().zoom_factor(), 0.5f);
  // Written straight into the options (or a copied memory): clamped at
  // the next pass.
  h.ctx().options().zoom_factor = 7;
  h.run();
  EXPECT_EQ(h.ctx().zoom_factor(), 3.0f);
  // NaN compares with neither bound, so it falls back to 1 instead of the nearest limit.
  h.ctx().options().zoom_factor = std::numeric_limits<float>::quiet_NaN();
  h.run();
  EXPECT_EQ(h.ctx().zoom_factor(), 1.0f);
}

TEST(Textures, FreedWithTheLastHandle) {
  Context ctx;
  RawInput raw;
  // The output of the first pass is dropped, so whatever a new context uploads for itself is not
  // counted below.
  ctx.run(raw, [](Context&) {});
  TextureId id;
  {
    TextureHandle a = ctx.load_texture("t", ColorImage(2, 2, colors::RED));
    // A second handle to the same texture, not a second texture: the partial update through b
    // shows up under a's id.
    TextureHandle b = a;
    id = a.id();
    b.set_partial({1, 1}, ColorImage(1, 1, colors::GREEN));
    auto out = ctx.run(raw, [](Context&) {});
    // Both updates come in the order they were made, the whole image before the part at (1, 1)
    // that is laid over it.
    ASSERT_EQ(out.textures_delta.set.size(), 2u);
    EXPECT_EQ(out.textures_delta.set[0].first, id);
    EXPECT_TRUE(out.textures_delta.set[0].second.is_whole());
    EXPECT_TRUE(out.textures_delta.set[1].second.pos.has_value());
  }
  auto out = ctx.run(raw, [](Context&) {});
  // Both handles went at the end of the block, and the next output frees the texture once, not
  // once for each handle.
  ASSERT_EQ(out.textures_delta.free.size(), 1u);
  EXPECT_EQ(out.textures_delta.free[0], id);
  // Ids are never reused, even across contexts.
  Context other;
  TextureHandle c = other.load_texture("t", ColorImage(1, 1));
  EXPECT_NE(c.id(), id);
  // The font texture counts among the ids too, so a loaded texture must not get the same one.
  EXPECT_NE(c.id(), other.fonts().texture_id());
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

TEST(Text, SectionBackgroundsSpanTheirTextOnEveryRow) {
  const Color32 marked = Color32::from_rgb(200, 30, 40);
  std::shared_ptr<const Galley> g;
  HarnessOptions o;
  // The wrap width of 150 set below, with the galley at x = 10, keeps the rows inside the 200-wide
  // window, so each pixel looked at exists.
  o.size = vec2(200, 120);
  o.background = colors::BLACK;
  Harness h(o, [&](Ui& ui) {
    LayoutJob job;
    job.wrap.max_width = 150;
    TextFormat plain = TextFormat::simple(FontId::proportional(14), colors::WHITE);
    TextFormat bg = plain;
    bg.background = marked;
    job.append("Plain start ", 0, plain);
    job.append("marked words that wrap onto the next row", 0, bg);
    job.append(" end", 0, plain);
    // The galley that is painted is also kept, so the pixels are looked up by the very rows and
    // positions that were drawn. It is painted at (10, 10), hence the 10 added to each of its
    // coordinates.
    g = ui.ctx().layout_job(job);
    ui.painter().galley(pos2(10, 10), g);
  });
  h.run();
  ColorImage img = h.image();
  ASSERT_GE(g->rows.size(), 2u);
  // Takes one point as one pixel, cutting off the fraction, and asks for the exact colour; text or
  // a blended edge at that pixel would not match.
  auto is_marked = [&](float x, float y) { return img.at(static_cast<std::size_t>(x), static_cast<std::size_t>(y)) == marked; };
  // "Plain start " has 12 characters, so the marked section begins at cursor 12.
  std::size_t begin = std::string("Plain start ").size();
  // First row: from the section's first character to the row's end, not
  // before; the row below is marked from its start.
  const Row& r0 = g->rows[0];
  float y0 = 10 + r0.rect.min.y + 1, x_begin = 10 + g->pos_from_cursor(begin).min.x;
  // Looks 3 pixels left of the section's start and then 1 inside it, which keeps clear of the edge
  // itself.
  EXPECT_FALSE(is_marked(x_begin - 3, y0));
  EXPECT_TRUE(is_marked(x_begin + 1, y0));
  const Row& r1 = g->rows[1];
  EXPECT_TRUE(is_marked(10 + r1.rect.min.x + 1, 10 + r1.rect.min.y + 1));
  // Nothing right of the end of the text on the last row.
  const Row& last = g->rows.back();
  EXPECT_FALSE(is_marked(10 + last.rect.max.x + 3, 10 + last.rect.center().y));
  // Below the text, nothing.
  EXPECT_FALSE(is_marked(20, 10 + g->rect.max.y + 2));
}

}  // namespace
}  // namespace gui
