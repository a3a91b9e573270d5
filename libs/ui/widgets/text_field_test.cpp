/*
 * Drives a text field through a simulated user interface and checks how an edit ends, what stays
 * selected and how the context menu works with the edit. Each Form holds a harness whose callback
 * redraws the field and a button, and records what show() reports. The tests queue input, run the
 * harness, then compare the recorded outcomes, text and cursor. The last test only checks how
 * shortcut names are turned into text.
 */
#include "ui/widgets/text_field.hpp"

#include <gtest/gtest.h>

#include "gui/text_edit.hpp"
#include "ui/menus/menubar.hpp"
#include "ui/control/testing.hpp"

namespace ui::text_field {
namespace {

using gui::Key;
using gui::pos2;

// A form with one field and a button elsewhere to click on; records the
// outcomes and changes the field reports.
struct Form {
  std::string text = "hello world";
  bool multiline = false;
  bool select_on_focus = false;
  bool shown = true;
  std::vector<Outcome> outcomes;
  int changes = 0;
  bool engaged = false;
  // Declared last, so the members its callback reads are initialised before the constructor's
  // first run. The callback holds `this`, so a Form must stay where it was built.
  testing::Harness h;
  Form()
      : h({}, [this](gui::Ui& ui) {
          if (shown) {
            TextField f("f", text);
            f.multiline = multiline;
            f.select_on_focus = select_on_focus;
            f.width = 200;
            auto r = f.label("Name").show(ui);
            // Outcomes pile up, so comparing the whole vector also catches an outcome reported
            // twice or in a later frame.
            if (r.outcome) outcomes.push_back(*r.outcome);
            if (r.response.changed) ++changes;
            engaged = r.engaged;
          }
          ui.add_space(40);
          widgets::register_widget(ui.ctx(), "elsewhere", ui.button("Elsewhere").rect);
        }) {
    // Draws once, so the widgets' rects are registered before a test looks them up.
    h.run();
  }
  gui::CursorRange cursor() {
    auto st = gui::TextEditState::load(h.ctx(), field_id("f"));
    return st && st->cursor_range() ? *st->cursor_range() : gui::CursorRange{};
  }
  // focus: a click into the field, at its start.
  void focus() {
    h.gui().click_at(h.rect("f").left_center() + gui::vec2(6, 0));
    h.run();
  }
  void type(const std::string& t) {
    h.gui().text(t);
    h.run();
  }
};

TEST(TextField, EscapeRestoresTheTextAndCancels) {
  Form f;
  f.focus();
  ASSERT_TRUE(f.engaged);
  f.type("!");
  EXPECT_NE(f.text, "hello world");
  // Typing has already raised the count, so the change made by Escape is measured from here.
  int changes = f.changes;
  f.h.gui().key(Key::Escape);
  f.h.run();
  EXPECT_EQ(f.text, "hello world");
  EXPECT_EQ(f.outcomes, std::vector<Outcome>{Outcome::Cancelled});
  EXPECT_GT(f.changes, changes) << "putting the text back is a change";
  EXPECT_FALSE(f.engaged);
}

TEST(TextField, EnterSubmitsASingleLineAndIsInputInAMultiLineField) {
  Form one;
  one.focus();
  one.type("x");
  one.h.gui().key(Key::Enter);
  one.h.run();
  EXPECT_EQ(one.outcomes, std::vector<Outcome>{Outcome::Submitted});

  Form multi;
  multi.multiline = true;
  // The constructor drew a single-line field; this run draws it as multi-line before the click.
  multi.h.run();
  multi.focus();
  multi.h.gui().key(Key::Enter);
  multi.h.run();
  EXPECT_TRUE(multi.outcomes.empty());
  EXPECT_NE(multi.text.find('\n'), std::string::npos);
  // show() submits on Enter only for a single line, so leaving the field is what ends this edit.
  multi.h.click("elsewhere");
  multi.h.run();
  EXPECT_EQ(multi.outcomes, std::vector<Outcome>{Outcome::FocusLost});
}

TEST(TextField, SelectOnFocusWaitsForTheRelease) {
  Form click;
  click.select_on_focus = true;
  click.focus();
  // The press only sets press_pending; at the release the cursor range is empty, so show() selects
  // everything.
  EXPECT_EQ(click.cursor(), gui::CursorRange::select_all(click.text)) << "a plain click selects all";

  Form drag;
  drag.select_on_focus = true;
  gui::Rect r = drag.h.rect("f");
  // Covers 25 units of a field 200 wide, so only part of the text is selected and the range is not
  // empty at the release.
  drag.h.gui().drag(r.left_center() + gui::vec2(5, 0), r.left_center() + gui::vec2(30, 0), 4);
  drag.h.run();
  gui::CursorRange c = drag.cursor();
  EXPECT_FALSE(c.is_empty());
  EXPECT_NE(c, gui::CursorRange::select_all(drag.text)) << "the dragged selection stays";
}

TEST(TextField, ContextMenuCopiesTheSelectionAndKeepsTheEdit) {
  Form f;
  f.focus();
  f.h.gui().key(Key::A, gui::Modifiers::COMMAND());
  f.h.run();
  f.h.click("f", gui::PointerButton::Secondary);
  f.h.run();
  for (const char* entry : {"f:cut", "f:copy", "f:paste", "f:selectAll"}) EXPECT_TRUE(f.h.has(entry)) << entry;
  // show() puts back the cursor range read before the toolkit handled the right-click.
  EXPECT_EQ(f.cursor(), gui::CursorRange::select_all(f.text)) << "the right-click kept the selection";
  EXPECT_TRUE(f.engaged);
  // The click only stores a pending Copy; the next pass refocuses the field and then queues the
  // copy event.
  f.h.click("f:copy");
  f.h.run();
  EXPECT_EQ(f.h.gui().clipboard(), "hello world");
  EXPECT_TRUE(f.outcomes.empty()) << "the menu click did not end the edit";
  EXPECT_TRUE(f.engaged);
  EXPECT_EQ(f.h.ctx().memory().focused(), field_id("f")) << "the focus came back";
  // Escape with the menu open closes the menu only.
  f.h.click("f", gui::PointerButton::Secondary);
  f.h.run();
  ASSERT_TRUE(f.h.has("f:copy"));
  f.type("changed");
  f.h.gui().key(Key::Escape);
  f.h.run();
  // show() answers this Escape with a pending Refocus instead of restoring the saved text, so the
  // edit goes on.
  EXPECT_FALSE(f.h.has("f:copy"));
  EXPECT_TRUE(f.outcomes.empty());
  EXPECT_EQ(f.h.ctx().memory().focused(), field_id("f"));
  // Paste asks the window for the clipboard.
  f.h.click("f", gui::PointerButton::Secondary);
  f.h.run();
  f.h.click("f:paste");
  f.h.run();
  EXPECT_NE(f.text.find("hello world"), std::string::npos);
}

TEST(TextField, MenuEntriesFollowTheSelectionAndText) {
  Form f;
  f.text.clear();
  f.focus();
  f.h.click("f", gui::PointerButton::Secondary);
  f.h.run();
  auto enabled = [&](const char* label) {
    auto n = f.h.gui().node(label);
    EXPECT_TRUE(n) << label;
    // A missing node counts as disabled, so it is never dereferenced.
    return n && n->enabled;
  };
  EXPECT_FALSE(enabled("Cut"));
  EXPECT_FALSE(enabled("Copy"));
  EXPECT_TRUE(enabled("Paste"));
  EXPECT_FALSE(enabled("Select All")) << "nothing to select";
}

TEST(TextField, AFieldShownAgainStartsClean) {
  Form f;
  f.focus();
  f.type("abc");
  EXPECT_TRUE(was_editing(f.h.ctx(), "f", f.h.ctx().cumulative_pass_nr()));
  f.shown = false;
  // The hidden frame leaves a gap in the pass numbers: last shown in pass 7 and next in pass 9, 7
  // + 1 is not 9, so show() resets the memo.
  f.h.step();
  f.shown = true;
  f.h.step();
  f.h.step();
  EXPECT_TRUE(f.outcomes.empty());
  EXPECT_FALSE(was_editing(f.h.ctx(), "f", f.h.ctx().cumulative_pass_nr()));
}

TEST(TextField, ShortcutTexts) {
  struct Case {
    const char* in;
    bool mac;
    const char* out;
  };
  // Off the Mac, Cmd reads as Ctrl and the plus signs stay; on the Mac, symbols are joined without
  // them, and Ctrl keeps a symbol of its own.
  for (Case c : {Case{"Cmd+X", false, "Ctrl+X"}, Case{"Cmd+Shift+D", false, "Ctrl+Shift+D"},
                 Case{"Cmd+Shift+D", true, "⌘⇧D"}, Case{"Alt+Left", true, "⌥←"}, Case{"Ctrl+Delete", true, "⌃⌫"},
                 Case{"Escape", true, "⎋"}, Case{"Shift+E", false, "Shift+E"}}) {
    EXPECT_EQ(menubar::shortcut_text(c.in, c.mac), c.out) << c.in;
  }
}

}  // namespace
}  // namespace ui::text_field
