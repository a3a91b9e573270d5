/*
 * Checks the date and album pickers at two levels. Table tests call the pure helpers directly:
 * parsing, the month grid, bounds, the album walk, search and tree. The other tests go through a
 * rig, whose harness draws the picker from the rig's own fields, so a pick shows up as a changed
 * `value` and a raised `changed` count. Input queued by a click, a key or text takes effect when
 * the harness runs, so those tests act, run, then look for widgets by their registered names.
 */
#include <gtest/gtest.h>

#include "ui/widgets/album_picker.hpp"
#include "ui/widgets/date_picker.hpp"
#include "ui/control/testing.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui {
namespace {

using date_picker::PickedDate;
using date_picker::Precision;

// Parsing takes the whole text or nothing: surrounding blanks are dropped, then the digits must
// fill fixed widths, four for the year and two for month and day.
TEST(DatePicker, ParseTable) {
  struct Case {
    const char* text;
    std::optional<PickedDate> want;
  };
  // The day is checked against the real calendar: 1900 divides by 100 but not by 400, so it has no
  // 29 February, while 2000 has one. A time after the day is checked for shape and then dropped,
  // which is why 99:99 passes and 8:30 does not.
  const Case cases[] = {
      {"  2024 ", PickedDate::of_year(2024)},
      {"2024-3", std::nullopt},
      {"2024-13", std::nullopt},
      {"2024-03", PickedDate::of_month(2024, 3)},
      {"2024-02-29", PickedDate::of_day(2024, 2, 29)},
      {"2023-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2000-02-29", PickedDate::of_day(2000, 2, 29)},
      {"2024-03-12T08", PickedDate::of_day(2024, 3, 12)},
      {"2024-03-12 08:30", PickedDate::of_day(2024, 3, 12)},
      {"2024-03-12T08:30:59", PickedDate::of_day(2024, 3, 12)},
      {"2024-03-12T99:99", PickedDate::of_day(2024, 3, 12)},
      {"2024-03-12T8:30", std::nullopt},
      {"2024-03-12T08-30", std::nullopt},
      {"2024/03/12", std::nullopt},
      {"2024-03-12Z", std::nullopt},
      {"0000", PickedDate::of_year(0)},
      {"20245", std::nullopt},
      {"", std::nullopt},
  };
  // The brackets in the message make leading and trailing blanks visible when a row fails.
  for (const auto& c : cases) EXPECT_EQ(PickedDate::parse(c.text), c.want) << "[" << c.text << "]";
  // The year is padded to four digits, the width that parse asks for.
  EXPECT_EQ(PickedDate::of_day(7, 3, 1).text(), "0007-03-01");
}

TEST(DatePicker, MonthGridAndBounds) {
  // Weeks start on Monday, so a month starting on a Sunday has six empty cells first. 6 + 28 days
  // = 34, filled up to 35 for five whole weeks; day n sits at index n + 5.
  auto feb = date_picker::month_grid(2026, 2);
  ASSERT_EQ(feb.size(), 35u);
  EXPECT_EQ(std::count(feb.begin(), feb.begin() + 6, std::nullopt), 6) << "1 February 2026 is a Sunday";
  EXPECT_EQ(feb[6], 1);
  EXPECT_EQ(feb[33], 28);
  EXPECT_FALSE(feb[34]);
  EXPECT_EQ(date_picker::month_grid(2024, 1)[0], 1) << "1 January 2024 is a Monday";
  // A bound may be coarser than the date it is held against. A maximum of March 2024 reaches to
  // the end of that month, so 31 March passes and 1 April fails. The year 2024 passes because part
  // of it lies before the bound, though it also runs past it.
  auto max = PickedDate::of_month(2024, 3);
  EXPECT_TRUE(date_picker::in_bounds(PickedDate::of_year(2024), std::nullopt, max));
  EXPECT_TRUE(date_picker::in_bounds(PickedDate::of_month(2024, 3), std::nullopt, max));
  EXPECT_TRUE(date_picker::in_bounds(PickedDate::of_day(2024, 3, 31), std::nullopt, max));
  EXPECT_FALSE(date_picker::in_bounds(PickedDate::of_day(2024, 4, 1), std::nullopt, max));
  EXPECT_FALSE(date_picker::in_bounds(PickedDate::of_year(2025), std::nullopt, max));
  // The same overlap rule from below: all of 2023 ends before 1 January 2024.
  EXPECT_FALSE(date_picker::in_bounds(PickedDate::of_year(2023), PickedDate::of_day(2024, 1, 1), std::nullopt));
}

// The lambda reads these fields on each draw, so a test can set value, max or precisions after
// building the rig and before its first run. It holds `this`, so a rig must stay where it was
// built.
struct DateRig {
  std::optional<PickedDate> value;
  std::optional<PickedDate> max;
  std::vector<Precision> precisions = {Precision::Year, Precision::Month, Precision::Day};
  int changed = 0;
  bool dialog_escape = false;
  // Declared last, so the fields that the lambda uses exist before the harness does.
  testing::Harness h;
  DateRig()
      : h({}, [this](gui::Ui& ui) {
          date_picker::DatePicker p{"d", std::nullopt, max, PickedDate::of_day(2024, 3, 12), value, precisions};
          if (p.show(ui).changed) ++changed;
          // Stands in for a dialog around the picker. It has to look after show(), because the
          // picker marks the Escape as taken while it is being drawn.
          if (ui.ctx().input().key_pressed(gui::Key::Escape) && !widgets::escape_taken(ui.ctx())) dialog_escape = true;
        }) {}
};

// With no value set, the popup falls back to the rig's fixed today, 12 March 2024. One step
// forward in day mode is one month, which brings up 30 April.
TEST(DatePicker, PopupPicksAndNavigates) {
  DateRig r;
  r.h.run();
  r.h.click("datePicker:d");
  r.h.run();
  ASSERT_TRUE(r.h.has("datePickerCell:2024-03-12:d")) << "opens on today in day mode";
  EXPECT_TRUE(r.h.has("datePickerPrecision:month:d"));
  r.h.click("datePickerNext:d");
  r.h.run();
  ASSERT_TRUE(r.h.has("datePickerCell:2024-04-30:d"));
  r.h.click("datePickerCell:2024-04-30:d");
  r.h.run();
  EXPECT_EQ(r.value, PickedDate::of_day(2024, 4, 30));
  // The count adds up over all frames drawn, so 1 also shows that the pick was not reported again
  // in a later frame.
  EXPECT_EQ(r.changed, 1);
  EXPECT_FALSE(r.h.has("datePickerCell:2024-04-30:d")) << "a pick closes the popup";
}

// 9998 puts the popup on the last page of years. Next must leave that page in place, since a year
// has four digits.
TEST(DatePicker, YearPagesStopAtTheRange) {
  DateRig r;
  r.value = PickedDate::of_year(9998);
  r.h.run();
  r.h.click("datePicker:d");
  r.h.run();
  EXPECT_TRUE(r.h.has("datePickerCell:9996:d"));
  EXPECT_TRUE(r.h.has("datePickerCell:9999:d"));
  r.h.click("datePickerNext:d");
  r.h.run();
  EXPECT_TRUE(r.h.has("datePickerCell:9999:d")) << "no page beyond 9999";
}

TEST(DatePicker, MonthOnlyOpensInMonthMode) {
  DateRig r;
  r.precisions = {Precision::Month};
  // The value is finer than the one precision on offer. The popup still opens on the year that
  // holds it, and merely opening must not cut the value down to a month.
  r.value = PickedDate::of_day(2024, 3, 12);
  r.max = PickedDate::of_month(2024, 3);
  r.h.run();
  r.h.click("datePicker:d");
  r.h.run();
  EXPECT_FALSE(r.h.has("datePickerPrecision:month:d")) << "no precision row for one precision";
  EXPECT_TRUE(r.h.has("datePickerCell:2024-03:d"));
  // The April cell is on the same page as March but past the maximum, so the click has to leave
  // the value alone.
  r.h.click("datePickerCell:2024-04:d");
  r.h.run();
  EXPECT_EQ(r.value, PickedDate::of_day(2024, 3, 12)) << "April is after the bound";
}

// One Escape must do one thing: close the popup. The dialog flag would be set if the picker had
// left the key unclaimed.
TEST(DatePicker, EscapeClosesWithoutClosingTheDialog) {
  DateRig r;
  r.h.run();
  r.h.click("datePicker:d");
  r.h.run();
  r.h.gui().key(gui::Key::Escape);
  r.h.run();
  EXPECT_FALSE(r.h.has("datePickerCell:2024-03-12:d"));
  EXPECT_FALSE(r.dialog_escape);
  EXPECT_FALSE(r.value);
}

// Albums: Trips (folder) › 2024 (folder) › Rome; Trips › Trip 2024 edits;
// Smart; Loop A ↔ Loop B (parents of each other).
struct Library {
  std::vector<catalog::model::Album> albums;
  // Ids run from 1 in the order of adding, so album n is at index n - 1. entries() relies on that
  // when it takes albums[3] for album 4.
  Library() {
    auto add = [&](std::uint64_t id, const char* name, std::optional<std::uint64_t> parent, bool folder) {
      catalog::model::Album a;
      a.id = catalog::model::AlbumId{id};
      a.name = name;
      if (parent) a.parent = catalog::model::AlbumId{*parent};
      a.folder = folder;
      albums.push_back(a);
    };
    add(1, "Trips", std::nullopt, true);
    add(2, "2024", 1, true);
    add(3, "Rome", 2, false);
    add(4, "Trip 2024 edits", 1, false);
    add(5, "Smart", std::nullopt, false);
    // back() is album 5 here; this has to come before the next add.
    albums.back().smart = catalog::query::Filter{};
    // Each names the other as its parent, so neither is filed under the empty parent where the
    // walk begins.
    add(6, "Loop A", 7, true);
    add(7, "Loop B", 6, true);
  }
  // The children map holds pointers into `albums`, so that vector must not grow while the walk
  // runs. The entries are built fresh on each call.
  std::vector<album_picker::AlbumEntry> entries(std::function<std::optional<std::string>(const catalog::model::Album&)> reason = {}) {
    album_picker::entries_from::ChildrenByParent children;
    for (const auto& a : albums) children[a.parent].push_back(&a);
    // Album 4 can now be reached through Trips and through 2024; the shared `seen` set is there to
    // let it out once.
    children[catalog::model::AlbumId{2}].push_back(&albums[3]);  // listed twice
    std::set<catalog::model::AlbumId> seen;
    std::vector<album_picker::AlbumEntry> out;
    album_picker::entries_from::walk(std::nullopt, children, reason, seen, out, 0);
    return out;
  }
};

// search() and visible_tree() give back positions in the entry list; this turns them into names,
// in the same order.
std::vector<std::string> names(const std::vector<album_picker::AlbumEntry>& e, const std::vector<std::size_t>& at) {
  std::vector<std::string> out;
  for (auto i : at) out.push_back(e[i].name);
  return out;
}

TEST(AlbumPicker, WalkSearchAndTree) {
  Library lib;
  auto e = lib.entries([](const catalog::model::Album& a) -> std::optional<std::string> {
    if (a.name == "Smart") return "a smart album cannot hold itself";
    return std::nullopt;
  });
  std::vector<std::string> all;
  for (const auto& x : e) all.push_back(x.name);
  EXPECT_EQ(all, (std::vector<std::string>{"Trips", "2024", "Rome", "Trip 2024 edits", "Smart"}))
      << "each album once, the loop never reaches the top";
  EXPECT_EQ(e[2].depth, 2u);
  EXPECT_TRUE(e[4].is_smart);
  EXPECT_TRUE(e[4].disabled_reason);
  EXPECT_FALSE(e[0].disabled_reason) << "folders carry no reason";
  // Maps ids to entries once, so the path and ancestor lookups can share it.
  auto idx = album_picker::index(e);
  EXPECT_EQ(album_picker::path_in(e, idx, catalog::model::AlbumId{3}), "Trips / 2024 / Rome");
  EXPECT_EQ(album_picker::path_in(e, idx, catalog::model::AlbumId{99}), "");
  // Ancestors come nearest first, the reverse of the order in the path.
  EXPECT_EQ(album_picker::ancestors_in(e, idx, catalog::model::AlbumId{3}),
            (std::vector<catalog::model::AlbumId>{catalog::model::AlbumId{2}, catalog::model::AlbumId{1}}));
  // The words are matched one by one against the whole path, without regard to case. Rome is a hit
  // through "Trips / 2024", but ranks below the album whose own name starts with the query,
  // although it comes earlier in the list.
  EXPECT_EQ(names(e, album_picker::search(e, "trip 2024")), (std::vector<std::string>{"Trip 2024 edits", "Rome"}));
  EXPECT_EQ(names(e, album_picker::search(e, "TRIPS")), (std::vector<std::string>{"Rome", "Trip 2024 edits"}))
      << "a folder's name lists what it holds, never itself";
  EXPECT_TRUE(album_picker::search(e, "   ").empty());
  // An empty set means all folders are closed, so just the top level is left. With album 1 open
  // its direct children appear, while Rome stays hidden behind the closed 2024.
  EXPECT_EQ(names(e, album_picker::visible_tree(e, {})), (std::vector<std::string>{"Trips", "Smart"}));
  EXPECT_EQ(names(e, album_picker::visible_tree(e, {catalog::model::AlbumId{1}})),
            (std::vector<std::string>{"Trips", "2024", "Trip 2024 edits", "Smart"}));
}

// A dialog with the picker: counts picks and Escapes that reach it.
struct AlbumRig {
  // Order matters here: `entries` is built from `lib`, and the harness lambda reads both `entries`
  // and `value`.
  Library lib;
  std::vector<album_picker::AlbumEntry> entries;
  std::optional<catalog::model::AlbumId> value;
  int changed = 0;
  bool dialog_escape = false;
  testing::Harness h;
  explicit AlbumRig(album_picker::entries_from::Reason reason = {})
      : entries(lib.entries(std::move(reason))), h({}, [this](gui::Ui& ui) {
          album_picker::AlbumPicker p{"a", value, entries, 200};
          if (p.show(ui).changed) ++changed;
          if (ui.ctx().input().key_pressed(gui::Key::Escape) && !widgets::escape_taken(ui.ctx())) dialog_escape = true;
        }) {
    // Draws the picker once, so that open() has a button to click.
    h.run();
  }
  void open() {
    h.click("albumPicker:a");
    h.run();
  }
  void key(gui::Key k) {
    h.gui().key(k);
    h.run();
  }
  // Finds the row by its accessibility name, which for a search hit is the full path. A row that
  // is not there also counts as not lit, so a false result alone does not prove that the row is
  // shown.
  bool lit(std::uint64_t id) {
    auto n = h.gui().node(entry_name(id));
    return n && n->selected.value_or(false);
  }
  std::string entry_name(std::uint64_t id) {
    auto idx = album_picker::index(entries);
    return album_picker::path_in(entries, idx, catalog::model::AlbumId{id});
  }
};

TEST(AlbumPicker, KeysMoveOverPickableHitsOnly) {
  // "r" matches Rome (its name starts with the query), then Trips / Trip
  // 2024 edits and Smart in list order; Rome cannot be picked here.
  AlbumRig r([](const catalog::model::Album& a) -> std::optional<std::string> {
    if (a.name == "Rome") return "already a rule of this album";
    return std::nullopt;
  });
  r.open();
  ASSERT_TRUE(r.h.has("albumPickerSearch:a"));
  EXPECT_EQ(r.h.ctx().memory().focused(), text_field::field_id("albumPickerSearch:a")) << "the search has the focus";
  r.h.gui().text("r");
  r.h.run();
  // A hit that cannot be picked stays in the list; just the highlight passes over it, from row 3
  // to row 4.
  ASSERT_TRUE(r.h.has("albumPickerItem:3:a"));
  EXPECT_TRUE(r.lit(4)) << "the highlight starts on the first pickable hit";
  r.key(gui::Key::ArrowDown);
  EXPECT_TRUE(r.lit(5));
  r.key(gui::Key::ArrowDown);
  EXPECT_TRUE(r.lit(5)) << "Down stops at the last hit";
  r.key(gui::Key::ArrowUp);
  EXPECT_TRUE(r.lit(4));
  EXPECT_FALSE(r.lit(5));
  // Enter takes the highlighted row, album 4, and not the first row in the list.
  r.key(gui::Key::Enter);
  EXPECT_EQ(r.value, catalog::model::AlbumId{4});
  EXPECT_EQ(r.changed, 1);
  EXPECT_FALSE(r.h.has("albumPickerSearch:a")) << "a pick closes the popup";
}

TEST(AlbumPicker, EnterWithoutAHitKeepsThePopupAndTheFocus) {
  AlbumRig r;
  r.open();
  r.h.gui().text("nothing like this");
  r.h.run();
  r.key(gui::Key::Enter);
  // key() has already run the harness once; this further run would bring out a close or a loss of
  // focus that comes a frame late.
  r.h.run();
  EXPECT_TRUE(r.h.has("albumPickerSearch:a"));
  EXPECT_EQ(r.h.ctx().memory().focused(), text_field::field_id("albumPickerSearch:a"));
  EXPECT_FALSE(r.value);
}

TEST(AlbumPicker, TreeOpensOnTheValueAndFoldersToggle) {
  AlbumRig r;
  // The value has to be in place before the popup opens, because the folders to unfold follow from
  // its ancestors, 2 and 1.
  r.value = catalog::model::AlbumId{3};
  r.h.run();
  r.open();
  EXPECT_TRUE(r.h.has("albumPickerItem:3:a")) << "both folders above the value are open";
  // In the tree a row is named by the album alone, unlike a search hit, so lit() would not find
  // it.
  EXPECT_TRUE(r.h.gui().node("Rome") && r.h.gui().node("Rome")->selected.value_or(false));
  r.h.click("albumPickerFolder:2:a");
  r.h.run();
  EXPECT_FALSE(r.h.has("albumPickerItem:3:a"));
  r.h.click("albumPickerFolder:2:a");
  r.h.run();
  EXPECT_TRUE(r.h.has("albumPickerItem:3:a")) << "a second click restores the tree";
  // Folder clicks must leave the focus in the search field, so that typing can go on after them.
  EXPECT_EQ(r.h.ctx().memory().focused(), text_field::field_id("albumPickerSearch:a"));
  r.key(gui::Key::Escape);
  EXPECT_FALSE(r.h.has("albumPickerSearch:a"));
  EXPECT_FALSE(r.dialog_escape) << "the picker took the Escape";
  EXPECT_EQ(r.value, catalog::model::AlbumId{3});
}

}  // namespace
}  // namespace ui
