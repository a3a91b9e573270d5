/*
 * Checks the widget kit at two levels: value helpers such as the eliding, colour and notice
 * functions are called with fixed inputs, and the drawing functions run in real toolkit frames.
 * Registry, Escape, measuring and kept-layout tests drive a bare gui::Context and assert inside
 * the frame callback. Widget tests give a harness a drawing callback, point at or click widgets by
 * their registered ids, run further frames and then look at captured variables. Those variables
 * matter because a response tells only of its own frame, while the callback runs again in the next
 * one. Tests that depend on translated text set the interface language first.
 */
#include "ui/widgets/widgets.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "gui/containers.hpp"
#include "gui/harness.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/control/testing.hpp"
#include "ui/widgets/theme.hpp"

namespace ui::widgets {
namespace {

using gui::pos2;
using gui::Rect;
using gui::vec2;
using ui::testing::Harness;

// The registry is a plain list, not a map: the second "button:a" neither replaces the first nor is
// dropped, so r[1] holds the second rectangle. Taking the list empties it, which is why a second
// take in the same frame finds nothing.
TEST(Registry, DuplicatesKeptInOrderAndTakenPerFrame) {
  gui::Context ctx;
  ctx.run({}, [&](gui::Context& c) {
    register_widget(c, "button:a", Rect(pos2(0, 0), pos2(1, 1)));
    register_widget(c, "button:a", Rect(pos2(2, 2), pos2(3, 3)));
    register_widget(c, "icon:b", Rect(pos2(4, 4), pos2(5, 5)));
    Registry r = take_registry(c);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].first, "button:a");
    EXPECT_EQ(r[1].second, Rect(pos2(2, 2), pos2(3, 3)));
    EXPECT_TRUE(take_registry(c).empty());
  });
  ctx.run({}, [&](gui::Context& c) { EXPECT_TRUE(take_registry(c).empty()); });
}

// The mark starts unset, is visible to later code in the same frame once set, and has to be gone
// in the next frame, or one key press would keep blocking other users of Escape.
TEST(Escape, TakenOnlyInItsFrame) {
  gui::Context ctx;
  ctx.run({}, [&](gui::Context& c) {
    EXPECT_FALSE(escape_taken(c));
    take_escape(c);
    EXPECT_TRUE(escape_taken(c));
  });
  ctx.run({}, [&](gui::Context& c) { EXPECT_FALSE(escape_taken(c)); });
}

TEST(TextFitting, ElideHeadAndEnd) {
  // One point a character, the ellipsis too: easy to reason about.
  auto one = [](std::string_view text) { return TextWidths::of(text, [](std::string_view) { return 1.0f; }, 1); };
  // `head` is the text expected from elide_head and `end` the one from elide_end, both for the
  // same room.
  struct Case {
    std::string_view text;
    float room;
    std::string_view head, end;
  };
  // With one point a character the 14-character path fits in 14. At 13, "…/b/c/name.ext" would
  // still take 14, so the head goes down to "…/c/name.ext" at 12, while the end keeps 12
  // characters and the mark. At 9 the bare "name.ext" would fit in 8, yet "name.ex…" is expected,
  // so the loss of the path stays visible. Room below one point still gives "…", but an empty text
  // stays empty. The last row has characters of several bytes, which must count once and never be
  // split.
  const Case cases[] = {
      {"a/b/c/name.ext", 14, "a/b/c/name.ext", "a/b/c/name.ext"},
      {"a/b/c/name.ext", 13, "…/c/name.ext", "a/b/c/name.e…"},
      {"a/b/c/name.ext", 11, "…/name.ext", "a/b/c/name…"},
      // "…/name.ext" is too wide: the last part is cut, without the path.
      {"a/b/c/name.ext", 7, "name.e…", "a/b/c/…"},
      {"a/b/c/name.ext", 9, "name.ex…", "a/b/c/na…"},
      {"nameonly", 6, "nameo…", "nameo…"},
      {"nameonly", 0.5f, "…", "…"},
      {"nameonly", 0, "…", "…"},
      {"", 0, "", ""},
      {"////", 2, "…/", "/…"},
      {"Grüße/Straße", 6, "Straß…", "Grüße…"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(elide_head(c.text, one(c.text), c.room), c.head) << c.text << " in " << c.room;
    EXPECT_EQ(elide_end(c.text, one(c.text), c.room), c.end) << c.text << " in " << c.room;
  }
}

TEST(TextFitting, WidthsOfOneLayout) {
  // The widths read from one layout match the layouts of the leading parts,
  // and the elided texts fit.
  gui::Context ctx;
  ctx.run({}, [&](gui::Context& c) {
    const gui::FontId font = gui::FontId::proportional(13);
    const std::string text = "Réserve naturelle/Île d’Ouessant/phare du Créac’h — 2024.jpg";
    // The text mixes accented letters, typographic apostrophes and a dash, so byte offsets and
    // character counts differ and each boundary has to be a valid place to cut.
    const TextWidths w = TextWidths::measure(c, text, font);
    ASSERT_EQ(w.bytes.front(), 0u);
    ASSERT_EQ(w.bytes.back(), text.size());
    EXPECT_NEAR(w.width(), c.fonts().layout_no_wrap(text, font, {})->size().x, 0.5f);
    EXPECT_NEAR(w.ellipsis, c.fonts().layout_no_wrap("…", font, {})->size().x, 0.01f);
    // Starts at 1 because each width is compared with the one before it. Widths must not decrease,
    // since longest_from finds its cut by binary search over them.
    for (std::size_t i = 1; i < w.bytes.size(); ++i) {
      ASSERT_GE(w.x[i], w.x[i - 1]);
      // A laid-out text's width leaves out its trailing blanks; a part
      // followed by "…" has them.
      if (text[w.bytes[i] - 1] == ' ') continue;
      const float alone = c.fonts().layout_no_wrap(text.substr(0, w.bytes[i]), font, {})->size().x;
      EXPECT_NEAR(w.x[i], alone, 1.0f) << text.substr(0, w.bytes[i]);
    }
    // Each room is narrower than the text, so both ways of eliding must leave a mark, at the start
    // or at the end. The one-point allowance covers the difference between summed widths and a
    // fresh layout of the shortened text.
    for (float room : {40.0f, 120.0f, 250.0f}) {
      for (const std::string& shown : {elide_head(c, text, font, room), elide_end(text, w, room)}) {
        EXPECT_LE(c.fonts().layout_no_wrap(shown, font, {})->size().x, room + 1.0f) << shown;
        EXPECT_TRUE(shown.ends_with("…") || shown.starts_with("…")) << shown;
      }
    }
    // A name with a new line in it stays on one line.
    const TextWidths two = TextWidths::measure(c, "first\nsecond", font);
    EXPECT_EQ(two.bytes.back(), 12u);
    // In this ASCII text the boundary index equals the byte offset: x[5] is the width of "first"
    // and x[7] that of "first", the line break and "s". The second is larger only if the row runs
    // on past the break.
    EXPECT_GT(two.x[7], two.x[5]);
  });
}

TEST(TextFitting, OneLineCutsAndNeverWraps) {
  gui::Context ctx;
  ctx.run({}, [&](gui::Context& c) {
    auto font = gui::FontId::proportional(13);
    // The room is ample here, so the line break is the only thing that could start a second row.
    auto wide = one_line(c, "first line\nsecond line", font, gui::colors::WHITE, 1000);
    EXPECT_EQ(wide->rows.size(), 1u);
    auto narrow = one_line(c, "a rather long text", font, gui::colors::WHITE, 40);
    EXPECT_EQ(narrow->rows.size(), 1u);
    EXPECT_TRUE(narrow->elided);
    // Zero and negative widths are both raised to one point before they reach the layout job, and
    // the text still gets its single row.
    auto zero = one_line(c, "abc", font, gui::colors::WHITE, 0);
    auto neg = one_line(c, "abc", font, gui::colors::WHITE, -5);
    EXPECT_EQ(zero->job.wrap.max_width, 1.0f);
    EXPECT_EQ(neg->job.wrap.max_width, 1.0f);
    EXPECT_EQ(zero->rows.size(), 1u);
  });
}

TEST(TextFitting, KeptTextsFollowTheirSlots) {
  // More slots than the table first holds, drawn frame after frame: each
  // slot gives back its own layout while nothing changed, a new one when
  // its text, colour or width did.
  gui::Context ctx;
  // Two tables of 5000 slots each, whole texts and one-line texts, are drawn in the same frame, so
  // 10000 slots have to keep their layouts side by side.
  const auto font = gui::FontId::proportional(12);
  std::vector<std::shared_ptr<const gui::Galley>> first(5000), cut(5000);
  for (int frame = 0; frame < 3; ++frame) {
    ctx.run({}, [&](gui::Context& c) {
      for (std::size_t i = 0; i < first.size(); ++i) {
        const std::string text = "t" + std::to_string(i);
        auto g = kept_text(c, gui::Id("kept").with(i), text, font, gui::colors::WHITE);
        auto h = kept_one_line(c, gui::Id("cut").with(i), text, font, gui::colors::WHITE, 40);
        ASSERT_EQ(g->job.text, text);
        // The first frame only records the layouts. Later frames compare the shared pointers, not
        // the texts, so a layout made anew with equal content would fail.
        if (frame == 0) {
          first[i] = g, cut[i] = h;
        } else {
          EXPECT_EQ(g, first[i]) << i;
          EXPECT_EQ(h, cut[i]) << i;
        }
      }
      // Slot 7 is changed only after the loop has compared every slot. The red request has the
      // text of first[7] but not its colour, and the cut one differs from cut[7] only in width, so
      // giving back either old layout would be wrong.
      const gui::Id seven = gui::Id("kept").with(std::size_t{7});
      EXPECT_EQ(kept_text(c, seven, "other", font, gui::colors::WHITE)->job.text, "other");
      EXPECT_NE(kept_text(c, seven, "t7", font, gui::colors::RED), first[7]);
      EXPECT_NE(kept_one_line(c, gui::Id("cut").with(std::size_t{7}), "t7", font, gui::colors::WHITE, 30), cut[7]);
      // Back as they were for the next frame.
      first[7] = kept_text(c, seven, "t7", font, gui::colors::WHITE);
      // The returned pointers are stored again because the changed slots may now hold new layouts,
      // and the next frame's loop compares against these two entries.
      cut[7] = kept_one_line(c, gui::Id("cut").with(std::size_t{7}), "t7", font, gui::colors::WHITE, 40);
    });
  }
}

TEST(Buttons, SizesClicksAndRegistration) {
  int clicks = 0;
  std::optional<std::size_t> seg;
  StarsOut star;
  // The clicked index and the star result are copied out only when there is one; otherwise the
  // next frame without a click would overwrite them.
  Harness h({}, [&](gui::Ui& ui) {
    if (text_button(ui, "x", "X", false).is_clicked()) ++clicks;
    text_button(ui, "labelSet-Mine", "Sunday", false);
    std::vector<std::pair<std::string, std::string>> items = {{"One", "one"}, {"Two", "two"}};
    ui.scope([&](gui::Ui& s) {
      if (auto c = segmented(s, "seg", items, 0, 0)) seg = c;
    });
    // Five columns for two items and no selected cell, next to the zero-column case above.
    ui.scope([&](gui::Ui& s) { segmented(s, "wide", items, std::nullopt, 5); });
    auto o = stars(ui, "r", 3, 20);
    if (o.clicked) star = o;
  });
  h.run();
  EXPECT_EQ(h.rect("button:x").width(), 37) << "a one-letter button keeps its minimum width";
  EXPECT_EQ(h.rect("button:x").height(), 24);
  // Columns 0 behaves as one: the cells stack.
  EXPECT_EQ(h.rect("button:seg-one").width(), h.rect("button:seg-two").width());
  EXPECT_GT(h.rect("button:seg-two").min.y, h.rect("button:seg-one").min.y);
  // More columns than items: one row, narrower than the region.
  EXPECT_EQ(h.rect("button:wide-one").min.y, h.rect("button:wide-two").min.y);
  EXPECT_LT(h.rect("button:wide-two").max.x, 700);
  h.click("button:x");
  h.click("button:seg-two");
  h.run();
  EXPECT_EQ(clicks, 1);
  // The index counts from zero, so the second cell, "Two", reports 1.
  EXPECT_EQ(seg, 1u);
  struct Case {
    int star;
    std::uint8_t want;
  };
  // The row is drawn with a rating of 3 in every frame. Clicking star 3 therefore clears the
  // rating to 0, while stars 5 and 1 set their own number.
  for (Case c : {Case{3, 0}, Case{5, 5}, Case{1, 1}}) {
    // Cleared before each click, so that a result left by the previous star cannot satisfy the
    // checks.
    star = {};
    h.click("star:r:" + std::to_string(c.star));
    h.run();
    EXPECT_TRUE(star.clicked);
    EXPECT_EQ(star.rating, c.want) << "star " << c.star;
  }
}

TEST(Buttons, SectionEyeShowsOnHoverUnlessOff) {
  std::optional<Eye> toggled;
  bool clicked = false;
  Harness h({}, [&](gui::Ui& ui) {
    auto on = section_header(ui, "light", "Light", true, Eye::On);
    if (on.eye) toggled = on.eye;
    if (on.response.is_clicked()) clicked = true;
    section_header(ui, "detail", "Detail", false, Eye::Off);
  });
  // Parks the pointer away from both headers, so the first check sees them without hover.
  h.gui().move_to(pos2(700, 580));
  h.run();
  EXPECT_FALSE(h.has("sectionEye:light")) << "invisible until the pointer enters";
  EXPECT_TRUE(h.has("sectionEye:detail")) << "an off eye is always shown";
  h.hover("section:light");
  h.run();
  ASSERT_TRUE(h.has("sectionEye:light"));
  h.click("sectionEye:light");
  h.run();
  // The result is the state asked for, not a stored one: the callback goes on passing Eye::On, and
  // a click on that eye reports Off.
  EXPECT_EQ(toggled, Eye::Off);
  EXPECT_FALSE(clicked) << "the eye takes the click, not the header";
}

TEST(Buttons, DisabledIconButtonHasNoTooltip) {
  Harness h({}, [&](gui::Ui& ui) {
    icon_button(ui, "on", icons::Icon::Gear, false, vec2(28, 28), true, "Settings");
    icon_button(ui, "off", icons::Icon::Trash, false, vec2(28, 28), false, "Delete");
  });
  h.run();
  // Hovers the widget and draws 60 frames, giving a delayed tooltip time to open, then looks for
  // any visible layer of tooltip order. It does not tell whose tooltip that is.
  auto tooltip_over = [&](const std::string& id) {
    h.hover(id);
    for (int i = 0; i < 60; ++i) h.step();
    for (const auto& layer : h.ctx().memory().areas.visible)
      if (layer.order == gui::Order::Tooltip) return true;
    return false;
  };
  EXPECT_FALSE(tooltip_over("icon:off"));
  EXPECT_TRUE(tooltip_over("icon:on"));
  // Asked again after the enabled button has shown its tooltip: moving on to the disabled one must
  // close it and open none.
  EXPECT_FALSE(tooltip_over("icon:off"));
}

// A text, button or dropdown given less room than its text needs stays in
// that room, says "…" where it is cut, and shows the whole text (and its
// own tooltip after it) on hover; one with room is shown whole, no tooltip.
TEST(TextFitting, CutTextsStayInTheirRoomAndShowWholeOnHover) {
  i18n::set_language(i18n::Locale::En);
  const std::string long_text = "A rather long text that cannot fit";
  struct Case {
    std::string id;  // the registered widget
    float room;
    bool cut;
    std::string tip;  // what hovering shows ("" for none)
  };
  const std::vector<Case> cases = {
      {"text:wide", 400, false, ""},
      {"text:narrow", 60, true, long_text},
      {"button:roomy", 400, false, "Its own tip"},
      {"button:tight", 60, true, long_text + " \u2014 Its own tip"},
      {"dropdown:tight", 60, true, long_text},
      // Wrapped on three rows at most.
      {"text:rowsRoomy", 400, false, ""},
      {"text:rowsNarrow", 60, true, long_text},
  };
  std::optional<std::string> shown;  // the tooltip of the frame drawn last
  Harness h({}, [&](gui::Ui& ui) {
    // Labels are collected only while accessibility is wanted; without this the label checks below
    // would find empty texts.
    ui.ctx().set_accessibility_wanted(true);
    for (const Case& c : cases) {
      // The widgets put the kind in front themselves, so "text:narrow" is drawn under the name
      // "narrow".
      const std::string name = c.id.substr(c.id.find(':') + 1);
      // This test has to come before the one for "text:", which the ids of the wrapped texts begin
      // with as well.
      if (c.id.starts_with("text:rows")) {
        (void)fitted_rows(ui, name, long_text, gui::FontId::proportional(13), gui::Color32::from_rgb(0, 0, 0), 3, c.room);
      } else if (c.id.starts_with("text:")) {
        (void)fitted_label(ui, name, long_text, gui::FontId::proportional(13), gui::Color32::from_rgb(0, 0, 0), c.room);
      } else if (c.id.starts_with("button:")) {
        (void)name_button(ui, name, long_text, false, c.room, "Its own tip");
      } else {
        (void)dropdown(ui, name, long_text, gui::FontId::proportional(13), gui::Color32::from_rgb(0, 0, 0), c.room);
      }
    }
    // Read after all widgets are drawn, so a tooltip requested by any of them in this frame is
    // seen.
    shown = gui::shown_tooltip(ui.ctx());
  });
  h.run();
  // The first take throws away what earlier frames left; the step then fills the list with the
  // labels of exactly one frame.
  const auto labels = [&] {
    (void)take_labels(h.ctx());
    h.step();
    return take_labels(h.ctx());
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(h.has(c.id));
    EXPECT_LE(h.rect(c.id).width(), c.room + 0.5f);
    if (c.id.starts_with("text:")) {
      const float row = h.ctx().fonts().row_height(gui::FontId::proportional(13));
      EXPECT_LE(h.rect(c.id).height(), (c.id.starts_with("text:rows") ? 3 : 1) * row + 0.5f);
    }
    std::string label;
    for (const auto& [id, text] : labels)
      if (id == c.id) label = text;
    if (c.cut) {
      EXPECT_TRUE(label.ends_with("\u2026")) << label;
      // "…" takes three bytes in UTF-8. What remains without them must be an unchanged leading
      // part of the text.
      EXPECT_TRUE(long_text.starts_with(label.substr(0, label.size() - 3))) << label;
    } else {
      EXPECT_EQ(label, long_text);
    }
    h.hover(c.id);
    // Frames are drawn until a tooltip appears, 60 at most. Where none is expected all 60 pass,
    // and the empty optional then compares equal to the empty `tip`.
    shown.reset();
    for (int i = 0; i < 60 && !shown; ++i) h.step();
    EXPECT_EQ(shown.value_or(""), c.tip);
  }
}

// shapes_digest: FNV-1a over every field of a frame's icon shapes, in order.
std::uint64_t shapes_digest(const std::vector<gui::ClippedShape>& shapes) {
  std::uint64_t h = 1469598103934665603ull;
  auto byte = [&](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  auto word = [&](std::uint32_t w) {
    // Bytes go in from the lowest up by shifting, so the digest does not depend on the byte order
    // of the machine.
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(w >> (8 * i)));
  };
  // Hashes the bit pattern rather than the value, so even 0.0 and -0.0 count as different.
  auto num = [&](float f) { word(std::bit_cast<std::uint32_t>(f)); };
  auto pos = [&](gui::Pos2 p) { num(p.x), num(p.y); };
  auto colour = [&](gui::Color32 c) { byte(c.r), byte(c.g), byte(c.b), byte(c.a); };
  auto stroke = [&](gui::Stroke s) { num(s.width), colour(s.color); };
  for (const gui::ClippedShape& c : shapes) {
    pos(c.clip_rect.min), pos(c.clip_rect.max);
    // The kind goes in before the fields, so shapes of different kinds with the same numbers do
    // not hash alike by construction.
    byte(static_cast<std::uint8_t>(c.shape.v.index()));
    if (const auto* r = std::get_if<gui::RectShape>(&c.shape.v)) {
      pos(r->rect.min), pos(r->rect.max), colour(r->fill), stroke(r->stroke), num(r->blur_width);
      byte(r->radius.nw), byte(r->radius.ne), byte(r->radius.sw), byte(r->radius.se);
      byte(static_cast<std::uint8_t>(r->stroke_kind));
    } else if (const auto* e = std::get_if<gui::CircleShape>(&c.shape.v)) {
      pos(e->center), num(e->radius), colour(e->fill), stroke(e->stroke);
    } else if (const auto* p = std::get_if<gui::PathShape>(&c.shape.v)) {
      // The point count marks where one path's points end, so moving a point from one path to the
      // next changes the digest.
      word(static_cast<std::uint32_t>(p->points.size()));
      for (gui::Pos2 q : p->points) pos(q);
      byte(p->closed), colour(p->fill), stroke(p->stroke);
    } else if (const auto* l = std::get_if<gui::LineSegmentShape>(&c.shape.v)) {
      pos(l->a), pos(l->b), stroke(l->stroke);
    } else {
      // A kind without a branch here would be hashed without its fields, so it fails the test
      // instead of passing unnoticed.
      ADD_FAILURE() << "an icon painted a shape of kind " << c.shape.v.index();
    }
  }
  return h;
}

TEST(Icons, ShapesArePinnedFrameAfterFrame) {
  // Every icon at odd sizes and places, in colours that hide or show its
  // strokes, twice a frame, and rotated: the same shapes, to the bit, as
  // the icons were first pinned with, in the first frame and in later ones.
  const float sizes[] = {5.0f, 13.6f, 16.0f, 22.0f, 31.3f};
  const gui::Color32 colours[] = {gui::Color32::from_gray(220), gui::Color32::from_rgba_premultiplied(40, 90, 7, 200),
                                  gui::Color32::from_rgba_premultiplied(0, 0, 0, 0)};
  gui::testing::HarnessOptions o;
  o.size = vec2(1200, 900);
  gui::testing::Harness h(o, [&](gui::Ui& ui) {
    const gui::Painter p = ui.painter();
    for (std::size_t i = 0; i < icons::ICON_COUNT; ++i) {
      const auto icon = static_cast<icons::Icon>(i);
      for (std::size_t s = 0; s < std::size(sizes); ++s) {
        for (const gui::Color32 c : colours) {
          for (const float dx : {0.0f, 417.29f}) {
            // Columns repeat every seven icons while rows keep going down: icon 8 at dx 0 lands at
            // x 3.37 + 11.1 = 14.47 and y 1.9 + 85.6 = 87.5. The fractions keep the icons off
            // whole points.
            const gui::Pos2 at(3.37f + dx + 11.1f * static_cast<float>(i % 7), 1.9f + 10.7f * static_cast<float>(i));
            // The height grows by the size's index, so only the first size is square; the last is
            // 31.3 by 35.3.
            icons::paint_with(p, Rect::from_min_size(at, vec2(sizes[s], sizes[s] + static_cast<float>(s))), icon, c);
          }
        }
      }
      // The rotation is given as the cosine and sine of 0.7 radians. The NaN height makes the
      // rectangle unusable as a vertical measure, and what is painted for it is part of the
      // digest.
      icons::paint_with(p, Rect::from_min_size(pos2(900.4f, 5.3f * static_cast<float>(i)), vec2(24, NAN)), icon,
                        colours[0], std::pair{std::cos(0.7f), std::sin(0.7f)});
    }
  });
  std::vector<std::uint64_t> digests;
  for (int frame = 0; frame < 3; ++frame) {
    h.step();
    digests.push_back(shapes_digest(h.output().shapes));
  }
  // The number covers clip rectangles, paint order, geometry and colours of all icons together, so
  // adding an icon or altering one changes it, and a mismatch does not say which icon differs.
  EXPECT_EQ(digests[0], 7170989598237100299u) << "pinned from the icons as first drawn";
  EXPECT_EQ(digests[1], digests[0]);
  EXPECT_EQ(digests[2], digests[0]);
}

TEST(Buttons, HexTable) {
  const gui::Color32 orange = gui::Color32::from_rgb(0xff, 0x80, 0x00);
  const gui::Color32 grey = gui::Color32::from_rgb(0x80, 0x80, 0x80);
  struct Case {
    const char* text;
    gui::Color32 want;
  };
  // "#ff800080" is a valid 32-bit number whose low 24 bits are 800080, so its first two digits are
  // lost. "#1ffffffff" needs 33 bits and falls back to grey. A plus sign before digits is
  // accepted, but a minus sign or a plus alone is not.
  const Case cases[] = {{"#ff8000", orange},
                        {"##ff8000", orange},
                        {"ff8000", orange},
                        {"#+ff8000", orange},
                        {"#ff800080", gui::Color32::from_rgb(0x80, 0, 0x80)},
                        {"#zz", grey},
                        {"", grey},
                        {"#", grey},
                        {"+", grey},
                        {"-ff", grey},
                        {"#1ffffffff", grey}};
  for (const auto& c : cases) EXPECT_EQ(hex(c.text), c.want) << c.text;
}

TEST(Notices, VariantExplanationAndHover) {
  const std::string reason =
      "Nikon High Efficiency NEF (HE / HE★, a JPEG XS-based codec with no public specification; shoot RAW "
      "Lossless compressed to edit the raw data)";
  EXPECT_EQ(preview_only_variant(reason), "Nikon High Efficiency NEF");
  // Without " (" the whole reason is the variant, with the blanks around it trimmed.
  EXPECT_EQ(preview_only_variant("  Sony ARQ  "), "Sony ARQ");
  i18n::set_language(i18n::Locale::De);
  // This variant has an explanation of its own that keeps the short names in brackets but not the
  // rest of the reason. The next check takes the general text, which names only the variant, while
  // the hover text keeps the whole reason.
  EXPECT_TRUE(preview_only_explanation(reason).starts_with("Nikon High Efficiency NEF (HE / HE★) verwendet"));
  EXPECT_EQ(preview_only_explanation("Panasonic X (details)"),
            "Kessimbra Veloro kann diese RAW-Variante noch nicht dekodieren (Panasonic X). Du bearbeitest die "
            "eingebettete JPEG-Vorschau der Kamera. Sie enthält bereits deren Bildstil (z. B. Monochrom) und "
            "Weißabgleich.");
  EXPECT_EQ(preview_only_hover("Panasonic X (details)"), "Decoder: Panasonic X (details)");
  i18n::set_language(i18n::Locale::Fr);
  EXPECT_EQ(preview_only_hover("V (d)"), "Décodeur : V (d)");
  // Back to English, because the notice is looked up below by its English title.
  i18n::set_language(i18n::Locale::En);
  Harness h({}, [&](gui::Ui& ui) { preview_only_notice(ui, "edit", "Panasonic X (details)"); });
  h.run();
  Rect r = h.rect("notice:previewOnly:edit");
  EXPECT_EQ(r.width(), 800) << "spans the width";
  // Finds the title through the accessibility node, so it checks the text a screen reader gets as
  // well as that the notice was drawn.
  EXPECT_TRUE(h.gui().node("Preview only: editing the camera's embedded JPEG"));
}

}  // namespace
}  // namespace ui::widgets
