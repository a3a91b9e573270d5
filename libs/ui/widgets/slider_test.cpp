/*
 * Tests the slider through simulated input and its value helpers by direct calls. Panel plays the
 * owner of the value: it applies what slider() reports before the next frame and counts the
 * gesture flags, so a test can check both the value reached and how it was reported. Rig puts a
 * Panel into the harness and turns shares of the track into screen points. The expected numbers
 * rest on the control table, for instance -100 to 100 for contrast.
 */
#include <gtest/gtest.h>

#include "develop/controls.hpp"
#include "ui/control/testing.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::widgets {
namespace {

using develop::controls::ControlSpec;
using gui::Key;
using gui::pos2;

// The result of find() is dereferenced unchecked, so the id must be in the control table.
const ControlSpec& spec(std::string_view id) { return *develop::controls::find(id); }

// A panel with one slider: applies what the slider reports, records the
// gesture flags.
struct Panel {
  const ControlSpec* spec;
  double value;
  bool enabled = true;
  std::vector<SliderOut> outs;
  int began = 0, ended = 0, resets = 0;
  double largest_step = 0;
  // The step is measured before the value is overwritten. Frames in which nothing was reported are
  // left out of `outs`, so its size is the number of reports.
  void show(gui::Ui& ui) {
    SliderOut o = slider(ui, *spec, enabled, std::nullopt, value);
    if (o.value) largest_step = std::max(largest_step, std::abs(*o.value - value));
    if (o.value) value = *o.value;
    began += o.began;
    ended += o.ended;
    resets += o.reset;
    if (o.value || o.began || o.ended || o.reset) outs.push_back(o);
  }
};

struct Rig {
  Panel panel;
  testing::Harness h;
  // The braces fill Panel's fields by position, so a new field there must be matched here. `panel`
  // is declared before `h` because the lambda draws it, and the first run gives track() a
  // rectangle to find.
  explicit Rig(std::string_view id, double value)
      : panel{&spec(id), value, true, {}, 0, 0, 0, 0}, h({}, [this](gui::Ui& ui) { panel.show(ui); }) {
    h.run();
  }
  gui::Rect track() { return h.rect("slider:" + std::string(panel.spec->id)); }
  // t is a share of the track's width: on contrast, 0.5 is the value 0 and 0.75 is 50.
  gui::Pos2 at(double t) { return pos2(track().min.x + static_cast<float>(t) * track().width(), track().center().y); }
  // Sends one event and draws one frame, so a test can look at the value in the middle of a
  // gesture.
  void raw(gui::Event e) {
    h.gui().push_now(std::move(e));
    h.step();
  }
};

TEST(Slider, ClickAtTheSameValueStillReportsAGesture) {
  Rig r("light.contrast", 0);
  r.h.gui().click_at(r.at(0.5));
  r.h.run();
  ASSERT_EQ(r.panel.outs.size(), 1u);
  // Compares an optional with 0.0, so it also checks that a value was reported although it did not
  // change.
  EXPECT_EQ(r.panel.outs[0].value, 0.0);
  EXPECT_TRUE(r.panel.outs[0].began && r.panel.outs[0].ended);
  // Lets enough frames pass for the next click to count as a new one.
  for (int i = 0; i < 30; ++i) r.h.step();  // not a double click
  r.h.gui().click_at(r.at(0.75));
  r.h.run();
  EXPECT_EQ(r.panel.value, 50);
}

TEST(Slider, DragClampsAtTheEnds) {
  Rig r("light.contrast", 0);
  // Ends far to the right of the track, where the position maps beyond 100 and the clamp has to
  // hold it. One drag must also come out as one gesture, whatever the number of moves.
  r.h.gui().drag(r.at(0.5), pos2(2000, r.at(0).y), 6);
  r.h.run();
  EXPECT_EQ(r.panel.value, 100);
  EXPECT_EQ(r.panel.began, 1);
  EXPECT_EQ(r.panel.ended, 1);
  r.h.gui().drag(r.at(1), pos2(-50, r.at(0).y), 6);
  r.h.run();
  EXPECT_EQ(r.panel.value, -100);
}

// Steps through one drag by hand, since the moments when Shift goes down and up are what matters.
// The button stays down throughout.
TEST(Slider, ShiftDragIsFineAndReleasingShiftJumpsBack) {
  Rig r("light.contrast", 0);
  gui::Modifiers shift;
  shift.shift = true;
  float y = r.at(0.5).y;
  gui::Pos2 start = r.at(0.5);
  r.raw(gui::Event::PointerMoved{start});
  r.raw(gui::Event::PointerButton{start, gui::PointerButton::Primary, true, {}});
  // Plain drag a quarter of the track: the knob follows the pointer.
  gui::Pos2 quarter = r.at(0.75);
  r.raw(gui::Event::PointerMoved{quarter});
  r.raw(gui::Event::PointerMoved{quarter});
  EXPECT_EQ(r.panel.value, 50);
  // Shift held: the next 20 % of the track move the value by 2 % of it.
  r.raw(gui::Event::ModifiersChanged{shift});
  // From 0.75 to 0.95 is 0.2 of the track; a tenth of that is 0.02, and on a range of 200 that
  // makes 4, so 50 becomes 54.
  r.raw(gui::Event::PointerMoved{r.at(0.95)});
  EXPECT_NEAR(r.panel.value, 54, 1) << "no jump when Shift goes down mid-drag";
  // Shift released: the plain drag maps the pointer again.
  r.raw(gui::Event::ModifiersChanged{gui::Modifiers{}});
  r.raw(gui::Event::PointerMoved{pos2(r.at(0.95).x + 1, y)});
  // 0.95 × 200 - 100 = 90: the plain drag goes by the pointer's place, so the value leaps from 54.
  // The tolerance covers the extra point of movement.
  EXPECT_NEAR(r.panel.value, 90, 1);
  r.raw(gui::Event::PointerButton{r.at(0.95), gui::PointerButton::Primary, false, {}});
  // Pressing and releasing Shift does not split the drag into several gestures.
  EXPECT_EQ(r.panel.ended, 1);
}

TEST(Slider, ArrowKeysNudgeByUnits) {
  struct Case {
    const char* id;
    double start;
    bool shift;
    gui::Key key;
    double want;
  };
  // A nudge is 1 on contrast and 50 on temperature, and Shift makes it five: 6500 + 5 × 50 = 6750.
  // The last row starts at the maximum and has to stay there.
  const Case cases[] = {
      {"light.contrast", 0, false, gui::Key::ArrowUp, 1},
      {"light.contrast", 0, true, gui::Key::ArrowUp, 5},
      {"light.contrast", 0, true, gui::Key::ArrowDown, -5},
      {"wb.temp", 6500, true, gui::Key::ArrowUp, 6750},
      {"wb.temp", 6500, false, gui::Key::ArrowDown, 6450},
      {"light.exposure", 0, false, gui::Key::ArrowUp, 0.05},
      {"light.contrast", 100, false, gui::Key::ArrowUp, 100},
  };
  for (const auto& c : cases) {
    Rig r(c.id, c.start);
    // Arrow keys work with the pointer over the row, without a click or the focus.
    r.h.hover("slider:" + std::string(c.id));
    gui::Modifiers m;
    m.shift = c.shift;
    r.h.gui().key(c.key, m);
    r.h.run();
    EXPECT_NEAR(r.panel.value, c.want, 1e-9) << c.id;
    // At the maximum nothing changes, so there is no gesture to expect.
    if (c.want != c.start) {
      EXPECT_EQ(r.panel.began, 1) << c.id;
    }
  }
}

TEST(Slider, WheelWithFocusCollectsNotches) {
  Rig r("light.contrast", 0);
  // The wheel counts only with the focus and with the pointer over the row. Clicking the middle
  // gives the focus while the value stays at 0.
  r.h.gui().click_at(r.at(0.5));  // focus (and a same-value click)
  r.h.run();
  r.h.hover("slider:light.contrast");
  r.h.gui().scroll(gui::vec2(0, 60));
  r.h.run();
  EXPECT_EQ(r.panel.value, 0) << "60 points make no notch";
  r.h.gui().scroll(gui::vec2(0, 60));
  r.h.run();
  // 60 + 60 = 120 points: one notch of 1 unit, with 20 kept for later.
  EXPECT_EQ(r.panel.value, 1) << "the remainder carries over";
  r.h.gui().scroll(gui::vec2(0, 5000));
  r.h.run();
  EXPECT_GT(r.panel.value, 1);
  // Checks single frames and not the total, as the scrolling may be spread over several of them.
  EXPECT_LE(r.panel.largest_step, 10) << "a burst moves at most 10 units in a frame";
}

TEST(Slider, DoubleClickOnTheLabelResetsEvenWhenDisabled) {
  Rig r("light.contrast", 40);
  r.panel.enabled = false;
  r.h.gui().click_at(r.at(0.9));
  r.h.run();
  EXPECT_EQ(r.panel.value, 40) << "a disabled track ignores clicks";
  gui::Rect track = r.track();
  // 8 points above the track is inside the label's box and clear of the track's own pointer area,
  // which begins 2 points above the track. The last argument makes it a double click.
  r.h.gui().click_at(pos2(track.min.x + 5, track.min.y - 8), gui::PointerButton::Primary, {}, 2);
  r.h.run();
  EXPECT_EQ(r.panel.value, 0);
  EXPECT_EQ(r.panel.resets, 1);
  EXPECT_EQ(r.panel.began, 0) << "a reset is no gesture";
}

// Typing into the number: a click opens a field with the value selected,
// what is typed replaces it, and Enter, Escape or a click elsewhere ends it.
TEST(Slider, TypedValues) {
  struct Case {
    const char* id;
    double start;
    const char* typed;
    std::optional<Key> end;  // none: a click on the track's far left
    double want;
  };
  // Between them the rows cover a decimal comma, a unit, a percent sign, a value cut to the range,
  // text that is no number, and the ways to leave the field: Enter and a click elsewhere keep what
  // was typed, Escape throws it away.
  const Case cases[] = {
      {"light.exposure", 0, "1,5", Key::Enter, 1.5},
      {"wb.temp", 6500, "5500 K", Key::Enter, 5500},
      {"light.contrast", 0, "12%", Key::Enter, 12},
      {"light.contrast", 0, "500", Key::Enter, 100},
      {"light.contrast", 5, "abc", Key::Enter, 5},
      {"light.contrast", 5, "30", Key::Escape, 5},
      {"light.contrast", 5, "30", std::nullopt, 30},
  };
  for (const Case& c : cases) {
    Rig r(c.id, c.start);
    std::string field = "sliderField:" + std::string(c.id);
    r.h.click("sliderValue:" + std::string(c.id));
    r.h.run();
    ASSERT_TRUE(r.h.has(field)) << c.typed;
    // Goes in without clearing the field first: the old value is selected, so the text replaces
    // it.
    r.h.gui().text(c.typed);
    r.h.run();
    EXPECT_EQ(r.panel.value, c.start) << "nothing changes while typing";
    if (c.end) {
      r.h.gui().key(*c.end);
    } else {
      // The point is 30 points below the track, outside the slider's pointer area, so the click
      // closes the field without also moving the knob.
      r.h.gui().click_at(pos2(r.track().min.x + 1, r.track().max.y + 30));
    }
    r.h.run();
    EXPECT_FALSE(r.h.has(field)) << c.typed << ": the field closed";
    EXPECT_NEAR(r.panel.value, c.want, 1e-9) << c.typed;
    if (c.want != c.start) {
      ASSERT_FALSE(r.panel.outs.empty());
      // A value taken from the field counts as a whole gesture, reported in a single frame.
      EXPECT_TRUE(r.panel.outs.back().began && r.panel.outs.back().ended) << c.typed;
    }
  }
}

TEST(Slider, NumberOfADisabledSliderAndAPressDraggedOff) {
  Rig r("light.contrast", 5);
  r.panel.enabled = false;
  r.h.click("sliderValue:light.contrast");
  r.h.run();
  EXPECT_FALSE(r.h.has("sliderField:light.contrast"));
  r.panel.enabled = true;
  r.h.run();
  // Pressed on the number but released far away, so it is no click and must not open the field.
  r.h.drag("sliderValue:light.contrast", pos2(50, 300), 4);
  r.h.run();
  EXPECT_FALSE(r.h.has("sliderField:light.contrast")) << "a press released elsewhere leaves no field";
  EXPECT_EQ(r.panel.value, 5);
}

TEST(Slider, ValueHelpers) {
  EXPECT_EQ(shown_value(spec("light.exposure"), 0), "0.00") << "an unsigned zero keeps its decimals";
  EXPECT_EQ(shown_value(spec("light.exposure"), -0.001), "0");
  // 0.004 rounds to zero at two decimals, and the sign then goes along with the decimals; 0.005 is
  // the first of these to show a digit.
  EXPECT_EQ(shown_value(spec("light.exposure"), 0.004), "0");
  EXPECT_EQ(shown_value(spec("light.exposure"), 0.005), "+0.01");
  EXPECT_EQ(shown_value(spec("light.exposure"), 1.5), "+1.50");
  EXPECT_EQ(shown_value(spec("light.contrast"), -12), "-12");
  EXPECT_EQ(shown_value(spec("wb.temp"), 5512.4), "5512");
  // The number is drawn in the language's decimal mark, and read back.
  struct Shown {
    i18n::Locale locale;
    const char* id;
    double value;
    const char* text;
  };
  for (const Shown& c : {Shown{i18n::Locale::De, "light.exposure", 1.25, "+1,25"},
                         Shown{i18n::Locale::De, "crop.angle", -1.5, "-1,50"},
                         Shown{i18n::Locale::De, "light.exposure", -0.001, "0"},
                         Shown{i18n::Locale::De, "wb.temp", 5512, "5512"},
                         Shown{i18n::Locale::Fr, "detail.sharpenRadius", 1.5, "1,5"},
                         Shown{i18n::Locale::Ru, "light.exposure", 0, "0,00"},
                         Shown{i18n::Locale::Ja, "light.exposure", 1.25, "+1.25"},
                         Shown{i18n::Locale::ZhHans, "crop.angle", -1.5, "-1.50"}}) {
    // The language stays in force until it is set again, which is why English is put back after
    // the loop.
    i18n::set_language(c.locale);
    const std::string shown = shown_value(spec(c.id), c.value);
    EXPECT_EQ(shown, c.text) << i18n::tag(c.locale) << " " << c.id;
    const auto back = typed_value(spec(c.id), shown);
    ASSERT_TRUE(back) << shown;
    // What is shown has two decimals at most, so reading it back can be off by up to 0.005.
    EXPECT_NEAR(*back, c.value, 0.006) << shown;
  }
  i18n::set_language(i18n::Locale::En);
  struct Case {
    const char* id;
    const char* text;
    std::optional<double> want;
  };
  // Covers suffixes with and without a blank, a plus sign, an exponent, and "inf", which parses as
  // a number but must be refused. 5512.6 becomes 5513 because temperature shows no decimals.
  const Case cases[] = {
      {"light.exposure", "1,5", 1.5},    {"wb.temp", "5500 K", 5500},      {"wb.temp", "5500k", 5500},
      {"light.contrast", "12%", 12},     {"light.contrast", " +7 ", 7},    {"light.contrast", "abc", std::nullopt},
      {"light.contrast", "inf", std::nullopt}, {"light.contrast", "", std::nullopt}, {"light.contrast", "500", 100},
      {"light.exposure", "0.333", 0.33}, {"light.contrast", "1e1", 10},    {"wb.temp", "5510", 5510},
      // Typed values are taken as typed (to the digits shown), not to the
      // step the slider drags by.
      {"wb.temp", "5512.6", 5513},       {"light.exposure", "-9", -5},
  };
  for (const auto& c : cases) {
    auto got = typed_value(spec(c.id), c.text);
    // Both must agree on whether there is a value before the two numbers are compared.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.text;
    }
  }
  EXPECT_EQ(nudged(spec("light.contrast"), 0, -1), -1);
  // Two nudges of 50 each.
  EXPECT_EQ(nudged(spec("wb.temp"), 6500, 2), 6600);
}

TEST(Slider, TrackStops) {
  // Red is band 0, so its left neighbour is found by wrapping round to band 7.
  auto hue0 = track_stops(spec("mixer.red.hue"));
  ASSERT_EQ(hue0.size(), 5u);
  // Band 7 (#aa0077) ×0.7 on the left, band 1 (#bb6600) ×0.7 on the right.
  EXPECT_EQ(hue0.front(), gui::Color32::from_rgb(119, 0, 83));
  // 187 × 0.7 = 130.9 rounds up to 131, and 102 × 0.7 = 71.4 rounds down to 71.
  EXPECT_EQ(hue0.back(), gui::Color32::from_rgb(131, 71, 0));
  EXPECT_EQ(hue0[2], gui::Color32::from_rgb(119, 0, 0));
  EXPECT_TRUE(track_stops(spec("light.contrast")).empty());
  auto temp = track_stops(spec("wb.temp"));
  EXPECT_EQ(track_colour(temp, 0), gui::Color32::from_rgb(0x19, 0x39, 0x61));
  // At t = 1 the last stop must come out exactly, with no read past the end of the list.
  EXPECT_EQ(track_colour(temp, 1), gui::Color32::from_rgb(0x75, 0x74, 0x2a));
  // Half of 255 is 127.5, which rounds away from zero to 128.
  EXPECT_EQ(track_colour({gui::colors::BLACK, gui::colors::WHITE}, 0.5f), gui::Color32::from_rgb(128, 128, 128));
}

}  // namespace
}  // namespace ui::widgets
