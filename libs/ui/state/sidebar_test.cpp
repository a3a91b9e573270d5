/*
 * Pins down how the sidebar's sections are read, written and reordered. JSON literals go through
 * the lenient and the strict reader, and the results are compared as section orders or as whole
 * layouts. The moving cases start from the default order with at most one section hidden, because
 * a hidden section keeps its place in the list but does not count as a step. Each test builds its
 * own layouts, so no state passes between tests.
 */
#include "ui/state/sidebar.hpp"

#include <gtest/gtest.h>

namespace ui::sidebar {
namespace {

using S = SidebarSection;

json::Value value_of(std::string_view text) { return json::parse(text).value(); }

std::vector<S> order(const SidebarLayout& l) {
  std::vector<S> out;
  for (const auto& e : l.sections) out.push_back(e.id);
  return out;
}

SidebarLayout with_hidden(S s) {
  auto l = SidebarLayout::default_layout();
  for (auto& e : l.sections)
    if (e.id == s) e.hidden = true;
  return l;
}

TEST(Sidebar, DefaultAndWrittenForm) {
  auto l = SidebarLayout::default_layout();
  EXPECT_EQ(order(l), (std::vector<S>{S::albums, S::local, S::byDate, S::folders, S::keywords}));
  // The first 50 characters are the opening bracket, the whole first section and its comma, which
  // fixes the key order and the compact form without spaces.
  EXPECT_EQ(json::to_text(l).substr(0, 50), R"([{"id":"albums","hidden":false,"collapsed":false},)");
  EXPECT_EQ(json::from_text<SidebarLayout>(json::to_text(l)).value(), l);
  EXPECT_EQ(ids(), "albums|local|byDate|folders|keywords");
  EXPECT_EQ(from_id("byDate"), S::byDate);
  EXPECT_EQ(from_id("ByDate"), std::nullopt);
}

TEST(Sidebar, LenientReading) {
  for (const char* text : {"{}", "\"albums\"", "null", "5", "[]"})
    EXPECT_EQ(SidebarLayout::from(value_of(text)), SidebarLayout::default_layout()) << text;
  // The unknown "photos" and the second "albums" are dropped, leaving keywords, albums, local. The
  // missing byDate and folders then follow in default order. The number 1 is no boolean, so
  // `hidden` of local stays false.
  auto l = SidebarLayout::from(
      value_of(R"([{"id": "keywords", "collapsed": true}, "albums", {"id": "photos"}, "albums", {"id": "local", "hidden": 1}])"));
  EXPECT_EQ(order(l), (std::vector<S>{S::keywords, S::albums, S::local, S::byDate, S::folders}));
  EXPECT_TRUE(l.sections[0].collapsed);
  for (const auto& e : l.sections) EXPECT_FALSE(e.hidden);
  EXPECT_EQ(l.sections[1].collapsed, false);
}

TEST(Sidebar, StrictReadingMessages) {
  struct Case {
    const char* input;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"id":"albums"})", "`sidebar` must be a list of sections (albums|local|byDate|folders|keywords), not {\"id\":\"albums\"}"},
      {R"([3])", "`sidebar`: 3 names no section (an id, or {id, hidden, collapsed})"},
      {R"([{"id":4}])", "`sidebar`: {\"id\":4} names no section (an id, or {id, hidden, collapsed})"},
      {R"(["Albums"])", "`sidebar`: unknown section `Albums` (albums|local|byDate|folders|keywords)"},
      {R"(["albums", {"id": "albums"}])", "`sidebar`: `albums` is listed twice"},
      {R"([{"id": "local", "hidden": 1}])", "`sidebar`: `hidden` of `local` must be true or false, not 1"},
      {R"([{"id": "local", "hidden": true, "collapsed": "no"}])",
       "`sidebar`: `collapsed` of `local` must be true or false, not \"no\""},
      {R"([{"id": "local", "hidden": null}])", ""},
      {R"([])", ""},
  };
  for (const auto& c : cases) {
    auto r = SidebarLayout::parse(value_of(c.input));
    if (*c.error) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << c.input << ": " << r.error();
      // Input that the strict reader accepts must give the same layout as the lenient one,
      // including the sections it leaves out.
      EXPECT_EQ(*r, SidebarLayout::from(value_of(c.input)));
    }
  }
}

TEST(Sidebar, Moving) {
  auto l = with_hidden(S::byDate);
  // The shown order is albums, local, folders, keywords, so one step down lands local before
  // keywords and passes the hidden byDate and folders together.
  EXPECT_TRUE(l.move_by(S::local, false));
  EXPECT_EQ(order(l), (std::vector<S>{S::albums, S::byDate, S::folders, S::local, S::keywords}));
  EXPECT_TRUE(l.sections[1].hidden);

  auto passing_hidden = with_hidden(S::folders);
  auto before = passing_hidden;
  // Only the hidden folders lies between byDate and keywords, so the shown order would not change
  // and the list must stay untouched.
  EXPECT_FALSE(passing_hidden.move_before(S::byDate, S::keywords));
  EXPECT_EQ(passing_hidden, before);

  auto d = SidebarLayout::default_layout();
  EXPECT_FALSE(d.move_by(S::albums, true));
  EXPECT_FALSE(d.move_by(S::keywords, false));
  EXPECT_FALSE(d.move_before(S::local, S::local));
  auto h = with_hidden(S::local);
  // A hidden section has no place among the shown ones to step from.
  EXPECT_FALSE(h.move_by(S::local, true));
  EXPECT_EQ(h, with_hidden(S::local));

  // Down from the second-to-last shown section goes to the very end.
  auto end = with_hidden(S::keywords);
  EXPECT_TRUE(end.move_by(S::byDate, false));
  EXPECT_EQ(order(end), (std::vector<S>{S::albums, S::local, S::folders, S::keywords, S::byDate}));
  // The earlier calls on `d` all returned false, so it still holds the default order here.
  EXPECT_TRUE(d.move_by(S::byDate, true));
  EXPECT_EQ(order(d), (std::vector<S>{S::albums, S::byDate, S::local, S::folders, S::keywords}));
}

TEST(Sidebar, AdoptCollapsed) {
  auto l = SidebarLayout::default_layout();
  // Names match exactly: "Folders" and the unknown "x" mark nothing.
  const std::vector<std::string> names{"folders", "Folders", "x"};
  l.adopt_collapsed(names);
  for (const auto& e : l.sections) EXPECT_EQ(e.collapsed, e.id == S::folders);
}

}  // namespace
}  // namespace ui::sidebar
