/*
 * Drives text fields with simulated keyboard, pointer, clipboard and input-method events, and
 * checks the edited string, the cursor offsets and the output of single passes. A test sets up a
 * text, stores a cursor under the field's id, requests the focus and runs the harness; then it
 * feeds events, runs again and compares. The harness calls the UI lambda in its passes, and the
 * lambda writes the field's result into a variable that the test reads afterwards. Checks on what
 * holds for one pass only follow a single step, checks on lasting state a full run.
 */
#include "gui/text_edit.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "gui/containers.hpp"
#include "gui/harness.hpp"

namespace gui {
namespace {

using testing::Harness;

// The three clusters an edit must never split: a character outside the
// basic plane (4 bytes), an emoji ZWJ sequence (18 bytes), and e with a
// combining acute accent (3 bytes).
const std::string kHan = "\xF0\xA0\xAE\xB7";
// Three 4-byte characters with two 3-byte joiners between them: 4+3+4+3+4 = 18. The expected
// offsets below build on this, so "x" + kFamily ends at 19.
const std::string kFamily = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
// One byte for the letter and two for the accent: two scalar values but one grapheme, so Backspace
// has to remove all three bytes.
const std::string kAccent = "e\xCC\x81";

const Modifiers kCmd = Modifiers::COMMAND();
const Modifiers kShift = Modifiers::SHIFT();
const Modifiers kCmdShift = Modifiers::COMMAND() | Modifiers::SHIFT();

// A field alone on the screen, focused, with a given text and cursor.
struct Field {
  // The members that the harness's lambda uses are declared before h, since members are
  // initialised in declaration order and destroyed in reverse. The lambda holds this, so a Field
  // has to stay where it was built: a copy's harness would still edit the first one's text.
  std::string text;
  bool multiline = false;
  Align align = Align::Min;
  TextEditOutput out;
  Harness h;
  Field(std::string initial, bool multi, std::optional<CursorRange> cursor, Align a = Align::Min)
      : text(std::move(initial)), multiline(multi), align(a), h({}, [this](Ui& ui) {
          TextEdit e = multiline ? TextEdit::multiline(text) : TextEdit::singleline(text);
          // The builder is made anew in each pass, so what lasts between passes is the string and
          // the state kept under this fixed id, which the tests also use to load it.
          out = e.id(Id("field")).horizontal_align(align).show(ui);
        }) {
    TextEditState st;
    // Reads the member text, as initial has been moved from. Without a given cursor the edit
    // starts behind the last byte.
    st.set_cursor_range(cursor.value_or(CursorRange::one(text.size())));
    // The state goes in before the run below, so that the focused field is shown with the wanted
    // cursor from that run on.
    st.store(h.ctx(), Id("field"));
    h.ctx().memory().request_focus(Id("field"));
    h.run();
  }
  // Relies on the state stored by the constructor. The result itself may still be empty, which is
  // what callers check.
  std::optional<CursorRange> range() { return TextEditState::load(h.ctx(), Id("field"))->cursor_range(); }
};

// One row of the table: input feeds the events, and want_cursor is compared at both ends, so
// direction counts. {12, 17} is a selection made leftwards, with the cursor at 12 and the anchor
// at 17.
struct EditCase {
  const char* name;
  bool multiline;
  std::string text;
  std::optional<CursorRange> cursor;  // none: at the end
  std::function<void(Harness&)> input;
  std::string want_text;
  CursorRange want_cursor;
};

TEST(TextEdit, EditingTable) {
  // Offsets are bytes. Arrows over "a" + kFamily + kAccent go 1 to 19 to 22 and back to 19. A
  // cursor set at 2 in "a" + kHan + "b" is inside the cluster at 1 to 5, so it moves to 5 and the
  // typed "c" leaves it at 6. The single-line paste turns each line break, "\r\n" included, into
  // one space, drops \x01 and replaces the invalid \xff by a 3-byte character: 5 + 3 = 8. Moving
  // down from column 3 passes the shorter line "x" and still reaches column 3 of the last line, 7
  // + 3 = 10.
  std::vector<EditCase> cases = {
      {"typing", false, "", {}, [](Harness& h) { h.text("h"); h.text("é"); h.text("llo"); }, "héllo", CursorRange::one(6)},
      {"backspace 4-byte", false, "a" + kHan, {}, [](Harness& h) { h.key(Key::Backspace); }, "a", CursorRange::one(1)},
      {"backspace emoji sequence", false, "x" + kFamily, {}, [](Harness& h) { h.key(Key::Backspace); }, "x",
       CursorRange::one(1)},
      {"backspace accent", false, "x" + kAccent, {}, [](Harness& h) { h.key(Key::Backspace); }, "x", CursorRange::one(1)},
      {"delete 4-byte", false, kHan + "b", CursorRange::one(0), [](Harness& h) { h.key(Key::Delete); }, "b",
       CursorRange::one(0)},
      {"delete emoji sequence", false, kFamily + "y", CursorRange::one(0), [](Harness& h) { h.key(Key::Delete); }, "y",
       CursorRange::one(0)},
      {"delete accent", false, kAccent + "y", CursorRange::one(0), [](Harness& h) { h.key(Key::Delete); }, "y",
       CursorRange::one(0)},
      {"arrows step over clusters", false, "a" + kFamily + kAccent, CursorRange::one(1),
       [](Harness& h) { h.key(Key::ArrowRight); h.key(Key::ArrowRight); h.key(Key::ArrowLeft); }, "a" + kFamily + kAccent,
       CursorRange::one(19)},
      {"a cursor set inside a cluster moves past it", false, "a" + kHan + "b", CursorRange::one(2),
       [](Harness& h) { h.text("c"); }, "a" + kHan + "cb", CursorRange::one(6)},
      {"word moves", false, "hello brave world", {},
       [](Harness& h) { h.key(Key::ArrowLeft, kCmd); h.key(Key::ArrowLeft, kCmd); }, "hello brave world",
       CursorRange::one(6)},
      {"word move right", false, "hello brave world", CursorRange::one(0),
       [](Harness& h) { h.key(Key::ArrowRight, kCmd); h.key(Key::ArrowRight, kCmd); }, "hello brave world",
       CursorRange::one(11)},
      {"word selection", false, "hello brave world", {}, [](Harness& h) { h.key(Key::ArrowLeft, kCmdShift); },
       "hello brave world", CursorRange{12, 17}},
      {"home and end", false, "abc def", CursorRange::one(3), [](Harness& h) { h.key(Key::Home); h.text("<"); h.key(Key::End); h.text(">"); },
       "<abc def>", CursorRange::one(9)},
      {"home and end by paragraph", true, "ab\ncd\nef", CursorRange::one(4),
       [](Harness& h) { h.key(Key::Home); h.text("["); h.key(Key::End); h.text("]"); }, "ab\n[cd]\nef", CursorRange::one(7)},
      {"ctrl+home", true, "ab\ncd", {}, [](Harness& h) { h.key(Key::Home, kCmd); }, "ab\ncd", CursorRange::one(0)},
      {"shift selection replaced by typing", false, "abcdef", CursorRange::one(0),
       [](Harness& h) { h.key(Key::ArrowRight, kShift); h.key(Key::ArrowRight, kShift); h.key(Key::ArrowRight, kShift); h.text("X"); },
       "Xdef", CursorRange::one(1)},
      {"shift+end then shift+left", false, "abcdef", CursorRange::one(2),
       [](Harness& h) { h.key(Key::End, kShift); h.key(Key::ArrowLeft, kShift); }, "abcdef", CursorRange{5, 2}},
      {"left collapses a selection", false, "abcdef", CursorRange{5, 2}, [](Harness& h) { h.key(Key::ArrowLeft); }, "abcdef",
       CursorRange::one(2)},
      {"select all and delete", false, "abc", CursorRange::one(1), [](Harness& h) { h.key(Key::A, kCmd); h.key(Key::Delete); },
       "", CursorRange::one(0)},
      {"cut", false, "hello world", CursorRange{11, 6}, [](Harness& h) { h.cut(); }, "hello ", CursorRange::one(6)},
      {"copy leaves the text", false, "hello world", CursorRange{0, 5}, [](Harness& h) { h.copy(); }, "hello world",
       CursorRange{0, 5}},
      {"paste over the selection", false, "hello world", CursorRange{11, 6}, [](Harness& h) { h.paste("there"); },
       "hello there", CursorRange::one(11)},
      {"paste into a single line", false, "", {}, [](Harness& h) { h.paste("a\r\nb\nc\x01\xff"); }, "a b c\xEF\xBF\xBD",
       CursorRange::one(8)},
      {"undo one word at a time", false, "", {},
       [](Harness& h) { for (const char* c : {"o", "n", "e", " ", "t", "w", "o"}) h.text(c); h.key(Key::Z, kCmd); },
       "one ", CursorRange::one(4)},
      {"undo twice, redo once", false, "", {},
       [](Harness& h) {
         // The letters come as seven separate events, yet undo goes by words, with the space
         // belonging to the word before it.
         for (const char* c : {"o", "n", "e", " ", "t", "w", "o"}) h.text(c);
         // The first undo leaves "one ", the second an empty text, and the redo brings back "one "
         // with the cursor at 4.
         h.key(Key::Z, kCmd);
         h.key(Key::Z, kCmd);
         h.key(Key::Z, kCmdShift);
       },
       "one ", CursorRange::one(4)},
      {"undo a paste over a selection in one step", false, "hello world", CursorRange{11, 6},
       [](Harness& h) { h.paste("there"); h.key(Key::Z, kCmd); }, "hello world", CursorRange::one(11)},
      {"undo a deleted cluster", false, "x" + kFamily, {}, [](Harness& h) { h.key(Key::Backspace); h.key(Key::Z, kCmd); },
       "x" + kFamily, CursorRange::one(19)},
      {"redo with ctrl+y", false, "ab", {}, [](Harness& h) { h.key(Key::Backspace); h.key(Key::Z, kCmd); h.key(Key::Y, kCmd); },
       "a", CursorRange::one(1)},
      {"enter in a single line", false, "ab", {}, [](Harness& h) { h.key(Key::Enter); }, "ab", CursorRange::one(2)},
      {"enter in a multi-line field", true, "ab", CursorRange::one(1), [](Harness& h) { h.key(Key::Enter); }, "a\nb",
       CursorRange::one(2)},
      {"down and up keep the column", true, "abcd\nx\nabcd", CursorRange::one(3),
       [](Harness& h) { h.key(Key::ArrowDown); h.key(Key::ArrowDown); }, "abcd\nx\nabcd", CursorRange::one(10)},
      {"japanese pre-edit committed", false, "", {},
       [](Harness& h) {
         // Each pre-edit replaces the one before it. If one of them entered the text, the result
         // would be longer than the two committed characters, 6 bytes.
         h.ime(Event::Ime::Kind::Preedit, "に");
         h.ime(Event::Ime::Kind::Preedit, "にほん");
         h.ime(Event::Ime::Kind::Preedit, "日本");
         h.text("日本");
         // The empty pre-edit after the commit must neither insert nor remove anything; the loop
         // below also expects no pre-edit to be left.
         h.ime(Event::Ime::Kind::Preedit, "");
       },
       "日本", CursorRange::one(6)},
      {"escape cancels only the pre-edit", false, "ab", {},
       [](Harness& h) {
         h.ime(Event::Ime::Kind::Preedit, "にほ");
         // This run puts the pre-edit in place before Escape arrives. The "c" typed afterwards
         // reaches the text only if the field still has the focus.
         h.run();
         h.key(Key::Escape);
         h.text("c");
       },
       "abc",
       CursorRange::one(3)},
  };
  for (const auto& c : cases) {
    // A new field for each row, so that no history, selection or focus carries over from the row
    // before.
    Field f(c.text, c.multiline, c.cursor);
    f.h.run();
    c.input(f.h);
    f.h.run();
    EXPECT_EQ(f.text, c.want_text) << c.name;
    auto r = f.range();
    // An assertion rather than an expectation, because r is dereferenced next. A failure here ends
    // the whole test, including the rows still to come.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want_cursor) << c.name << ": " << r->primary << "," << r->secondary;
    auto st = TextEditState::load(f.h.ctx(), Id("field"));
    EXPECT_TRUE(st->preedit().empty()) << c.name;
  }
}

TEST(TextEdit, ClipboardEnterAndPreeditOutput) {
  {
    // The cursor is at 11 and the anchor at 6, so the selection is bytes 6 to 11, "world".
    Field f("hello world", false, CursorRange{11, 6});
    f.h.copy();
    f.h.run();
    EXPECT_EQ(f.h.clipboard(), "world");
    f.h.cut();
    // One pass only: out is overwritten in each pass, and changed tells of the pass that handled
    // the cut.
    f.h.step();
    EXPECT_EQ(f.h.output().platform_output.copied_text, "world");
    EXPECT_TRUE(f.out.response.changed);
  }
  {
    // Enter ends a single-line edit: the focus goes, "submitted" says why.
    Field f("ab", false, {});
    // Checked first, so that the loss of focus below is known to come from Enter.
    EXPECT_TRUE(f.out.response.has_focus);
    f.h.key(Key::Enter);
    // submitted and lost_focus describe the pass in which Enter was handled, so they are read
    // after exactly one step; the lasting loss of focus is checked after the run.
    f.h.step();
    EXPECT_TRUE(f.out.submitted);
    EXPECT_TRUE(f.out.response.lost_focus);
    f.h.run();
    EXPECT_FALSE(f.h.ctx().memory().has_focus(Id("field")));
  }
  {
    // The pre-edit is shown but not part of the text; the input method is
    // told where the cursor is, after the composed text.
    Field f("ab", false, CursorRange::one(1));
    // The cursor's place between "a" and "b", taken before composing starts, to compare with
    // below.
    float before = f.h.output().platform_output.ime->cursor_rect.min.x;
    f.h.ime(Event::Ime::Kind::Preedit, "日本");
    f.h.run();
    EXPECT_EQ(f.text, "ab");
    EXPECT_EQ(TextEditState::load(f.h.ctx(), Id("field"))->preedit(), "日本");
    ASSERT_TRUE(f.h.output().platform_output.ime);
    // The two composed characters push the reported cursor to the right. The margin of 10 keeps a
    // mere rounding difference from passing.
    EXPECT_GT(f.h.output().platform_output.ime->cursor_rect.min.x, before + 10);
    // Escape while composing keeps the focus.
    f.h.key(Key::Escape);
    // The run between the two Escapes lets the first one remove the pre-edit. The second then
    // finds none and gives up the focus.
    f.h.run();
    EXPECT_TRUE(f.h.ctx().memory().has_focus(Id("field")));
    f.h.key(Key::Escape);
    f.h.run();
    EXPECT_FALSE(f.h.ctx().memory().has_focus(Id("field")));
  }
}

// A field with a limit takes text up to it and no further, typed or
// pasted, in place of a selection too, never splitting a character; the
// output says when text was left out.
TEST(TextEdit, ALimitLeavesOutWhatGoesBeyondIt) {
  // want and limited are what is expected right after the paste; typing at the limit is checked
  // separately at the end of the loop.
  struct Case {
    const char* name;
    std::size_t max;
    bool bytes;
    std::string text;
    std::optional<CursorRange> cursor;
    std::string pasted;
    std::string want;
    bool limited;
  };
  const std::string mega(1 << 20, 'p');
  // With 5 bytes, two 2-byte letters fit (4) and a third would need 6, so the text stops at 4
  // instead of splitting a letter. For the selection {5, 3}, "de" is removed first, which leaves 3
  // characters and room for two of "xyz".
  const Case cases[] = {
      {"a paste cut at the limit", 5, false, "ab", {}, "cdefgh", "abcde", true},
      {"characters, not bytes", 3, false, "", {}, "éééé", "ééé", true},
      {"bytes, on a whole character", 5, true, "", {}, "ééé", "éé", true},
      {"in place of the selection", 5, false, "abcde", CursorRange{5, 3}, "xyz", "abcxy", true},
      {"within the limit", 5, false, "ab", {}, "cd", "abcd", false},
      {"a megabyte into a name", 1000, false, "", {}, mega, std::string(1000, 'p'), true},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    TextEditOutput out;
    // The lambda refers to text, out and c, which are declared before the harness and so outlive
    // it.
    Harness h({}, [&](Ui& ui) { out = TextEdit::singleline(text).id(Id("field")).limit(c.max, c.bytes).show(ui); });
    TextEditState st;
    st.set_cursor_range(c.cursor.value_or(CursorRange::one(text.size())));
    st.store(h.ctx(), Id("field"));
    h.ctx().memory().request_focus(Id("field"));
    h.run();
    h.paste(c.pasted);
    // limited is reported for the pass that took the paste, hence a single step before it is read.
    h.step();
    EXPECT_EQ(text, c.want) << c.name;
    EXPECT_EQ(out.limited, c.limited) << c.name;
    // At the limit, typing adds nothing.
    h.text("q");
    h.step();
    // Only rows whose text fills the limit can show this: 3 and 1000 characters. The rows with a
    // limit of 5 are left out as a group, since among them "éé" takes 4 of its 5 bytes and "abcd"
    // 4 of its 5 characters, so a "q" would still fit.
    if (c.limited && c.max != 5) {
      EXPECT_EQ(text, c.want) << c.name;
      EXPECT_TRUE(out.limited) << c.name;
    }
  }
}

TEST(TextEdit, AlignmentPlacesTheCursor) {
  Field left("abc", false, {}, Align::Min);
  Field right("abc", false, {}, Align::Max);
  // The cursor rectangle reported for the input method serves as the cursor's position on the
  // screen.
  auto cursor_x = [](Field& f) { return f.h.output().platform_output.ime->cursor_rect.min.x; };
  // Both cursors are at the end of "abc". The text is much narrower than the field, so the end is
  // left of the centre here and at the right edge in the other field.
  EXPECT_LT(cursor_x(left), left.out.text_rect.center().x);
  EXPECT_NEAR(cursor_x(right), right.out.text_rect.max.x, 1.0);
  // Home in the right-aligned field goes to the text's left edge, not the
  // field's.
  right.h.key(Key::Home);
  right.h.run();
  EXPECT_GT(cursor_x(right), right.out.text_rect.center().x);
}

// Where a byte of a single-line field's text is on the screen.
Pos2 at_byte(Field& f, std::size_t byte) {
  // Lays the text out again without wrapping and left-aligned, so an offset in this layout can be
  // added to text_rect.min. That holds for a left-aligned field in the body font whose text starts
  // at that corner.
  auto g = f.h.ctx().fonts().layout_simple(f.text, f.h.ctx().style().font(TextStyle::Body), Color32{},
                                           std::numeric_limits<float>::infinity(), std::numeric_limits<std::size_t>::max(),
                                           Align::Min, false);
  Rect c = g->pos_from_cursor(byte);
  // Takes the middle of the cursor's height, so that a click lands inside the row and not on its
  // edge.
  return f.out.text_rect.min + vec2(c.min.x, c.center().y);
}

// idle: passes without input, so that the next click is not taken for a
// double click.
void idle(Harness& h) {
  for (int i = 0; i < 30; ++i) h.step();
}

TEST(TextEdit, PointerPlacesSelectsAndDrags) {
  // The steps below share this field, and each starts from the selection the one before it left.
  Field f("hello brave world", false, CursorRange::one(0));
  // A click places the cursor; Shift+click extends from there.
  f.h.click_at(at_byte(f, 6));
  f.h.run();
  EXPECT_EQ(f.range(), CursorRange::one(6));
  idle(f.h);
  f.h.click_at(at_byte(f, 11), PointerButton::Primary, kShift);
  f.h.run();
  // Shift+click moves the cursor to 11 and keeps the anchor at 6, where the plain click had put
  // it.
  EXPECT_EQ(f.range(), (CursorRange{11, 6}));
  idle(f.h);
  // A double click selects the word under the pointer.
  f.h.click_at(at_byte(f, 14) + vec2(2, 0), PointerButton::Primary, {}, 2);
  f.h.run();
  // Byte 14 is inside "world", bytes 12 to 17. The cursor goes to the word's end and the anchor to
  // its start.
  EXPECT_EQ(f.range(), (CursorRange{17, 12}));
  idle(f.h);
  // A drag selects what it crosses.
  f.h.drag(at_byte(f, 1), at_byte(f, 9), 6);
  f.h.run();
  // The cursor is where the drag ended, the anchor where it began.
  EXPECT_EQ(f.range(), (CursorRange{9, 1}));
  // A click on an unfocused field focuses it.
  f.h.key(Key::Escape);
  f.h.run();
  // Without this the click below would prove nothing about gaining the focus.
  ASSERT_FALSE(f.h.ctx().memory().has_focus(Id("field")));
  idle(f.h);
  f.h.click_at(at_byte(f, 3));
  f.h.run();
  EXPECT_TRUE(f.h.ctx().memory().has_focus(Id("field")));
  EXPECT_EQ(f.range(), CursorRange::one(3));
}

TEST(TextEdit, EachFieldHasItsOwnHistoryAndKeepsItsStateWithoutFocus) {
  std::string a, b;
  Harness h({}, [&](Ui& ui) {
    TextEdit::singleline(a).id(Id("a")).show(ui);
    TextEdit::singleline(b).id(Id("b")).show(ui);
    ui.button("Elsewhere");
  });
  h.ctx().memory().request_focus(Id("a"));
  h.run();
  h.text("first");
  // Leaves the cursor at 4 and the anchor at 5 in "first", a selection that can be recognised
  // again later.
  h.key(Key::ArrowLeft, kShift);
  h.run();
  h.ctx().memory().request_focus(Id("b"));
  h.run();
  h.text("second");
  // Undoes "second" as one step, since it came as one text event. With a shared history, further
  // checks on a would show the damage.
  h.key(Key::Z, kCmd);
  h.run();
  EXPECT_EQ(a, "first");
  EXPECT_EQ(b, "");
  // The first field's selection survived the passes without focus (as when
  // its context menu holds the focus), and its history too.
  auto st = TextEditState::load(h.ctx(), Id("a"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->cursor_range(), (CursorRange{4, 5}));
  EXPECT_TRUE(st->can_undo());
  // A text the caller replaces starts a new history.
  a = "replaced";
  h.ctx().memory().request_focus(Id("a"));
  // Shows the field with the replaced text before the undo key arrives. The old history described
  // "first", and applying it to another string would corrupt that string.
  h.run();
  h.key(Key::Z, kCmd);
  h.run();
  EXPECT_EQ(a, "replaced");
}

TEST(Focus, ArrowsMoveTheFocusUnlessTheWidgetKeepsThem) {
  Response a, b, below;
  bool lock = false;
  // Counts over the whole test, not per press.
  int arrows_seen_by_a = 0;
  std::string text = "abc";
  Harness h({}, [&](Ui& ui) {
    ui.horizontal([&](Ui& row) {
      a = row.button("A");
      b = row.button("B");
    });
    below = ui.button("Below");
    TextEdit::singleline(text).id(Id("text")).show(ui);
    // Set again in each pass while a has the focus, and after the button was shown, because the
    // lock needs its id.
    if (lock && a.has_focus) ui.ctx().memory().set_focus_lock_filter(a.id, EventFilter{false, true, true, false});
    if (a.has_focus) {
      // Only presses count, so a key's release does not add a second arrow.
      for (const auto* k : ui.ctx().input().events_of<Event::Key>()) arrows_seen_by_a += k->pressed && k->key == Key::ArrowRight;
    }
  });
  // The first run fills in the responses; a.id has no usable value for request_focus before it.
  h.run();
  h.ctx().memory().request_focus(a.id);
  h.run();
  h.key(Key::ArrowRight);
  h.run();
  EXPECT_TRUE(b.has_focus);
  h.key(Key::ArrowDown);
  h.run();
  EXPECT_TRUE(below.has_focus);
  // With a lock the arrows stay with the widget.
  lock = true;
  h.ctx().memory().request_focus(a.id);
  h.run();
  h.key(Key::ArrowRight);
  h.run();
  EXPECT_TRUE(a.has_focus);
  // ArrowRight was pressed twice from a. The first press moved the focus and must not have reached
  // a, so only the one under the lock counts.
  EXPECT_EQ(arrows_seen_by_a, 1);
  // A text field keeps its arrows: they move its cursor.
  h.ctx().memory().request_focus(Id("text"));
  h.run();
  h.key(Key::ArrowLeft);
  h.run();
  EXPECT_TRUE(h.ctx().memory().has_focus(Id("text")));
  // No cursor was stored for this field, so the focus put it at the end of "abc", 3, and the arrow
  // moved it to 2.
  EXPECT_EQ(TextEditState::load(h.ctx(), Id("text"))->cursor_range(), CursorRange::one(2));
}

}  // namespace
}  // namespace gui
