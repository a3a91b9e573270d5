/*
 * Checks the list's logic on plain values, with no app or gui context: the rows built from a tree,
 * tick states, drop plans, the count of photos gaining a keyword, and what follows a move. Two
 * fixtures feed the tests: a hand-built node tree for the rows, and a small catalog filled through
 * AddPhoto operations for the ticks and photo counts. The drop plans build a catalog of their own,
 * because they need clashing leaf names.
 */
#include "ui/panels/keyword_list/keyword_list.hpp"

#include <gtest/gtest.h>

#include "catalog/testing.hpp"

namespace ui::panels::keyword_list {
namespace {

using catalog::keywords::KeywordNode;

// Built from the leaves up: owl has to be inside birds before birds is put into animals, as a
// later change to a child would not reach its parent.
std::vector<KeywordNode> tree() {
  KeywordNode owl{"owl", "animals|birds|owl", 1, {}};
  KeywordNode birds{"birds", "animals|birds", 2, {owl}};
  KeywordNode cats{"cats", "animals|cats", 1, {}};
  KeywordNode animals{"animals", "animals", 0, {birds, cats}};
  KeywordNode sky{"sky", "sky", 3, {}};
  return {animals, sky};
}

std::vector<std::string> paths(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.path + (r.open ? "+" : ""));
  return out;
}

TEST(KeywordListRows, FilterAndOpenRows) {
  std::vector<Row> rows;
  // Only birds matches. Its parent animals is listed, and open, because a child holds the filter,
  // although the open list is empty; owl gets no row.
  add_rows(tree(), 0, "bird", {}, rows);
  EXPECT_EQ(paths(rows), (std::vector<std::string>{"animals+", "animals|birds"})) << "a match is shown closed";
  EXPECT_TRUE(rows[1].has_children);
  EXPECT_EQ(rows[1].depth, 1u);
  rows.clear();
  // With no filter the open list decides, compared without regard to case. Birds is not in it, so
  // owl stays hidden.
  add_rows(tree(), 0, "", {"ANIMALS"}, rows);
  EXPECT_EQ(paths(rows), (std::vector<std::string>{"animals+", "animals|birds", "animals|cats", "sky"}));
  rows.clear();
  add_rows(tree(), 0, "zebra", {}, rows);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(in_tree(tree(), "Animals|Birds|Owl"));
  EXPECT_FALSE(in_tree(tree(), "animals|dogs"));
}

catalog::Catalog library() {
  catalog::Catalog c;
  const std::vector<std::vector<std::string>> kws{{"Bird", "bird"}, {"bird", "sky"}};
  for (std::size_t i = 0; i < kws.size(); ++i) {
    auto p = catalog::testing::photo(i + 1, "/p/" + std::to_string(i) + ".jpg");
    p.meta.keywords = kws[i];
    catalog::testing::must(c, catalog::ops::AddPhoto{p});
  }
  return c;
}

TEST(KeywordListRows, Ticks) {
  const catalog::Catalog c = library();
  // Photo 2 is named twice and 99 does not exist, so four ids give a total of 2.
  const Ticks t = Ticks::of(c, {PhotoId{1}, PhotoId{2}, PhotoId{2}, PhotoId{99}});
  EXPECT_EQ(t.total, 2u);
  EXPECT_EQ(t.counts.at("bird"), 2u) << "Bird and bird count once per photo";
  EXPECT_EQ(tick_of(t, "BIRD"), Tick::all);
  EXPECT_EQ(tick_of(t, "sky"), Tick::some);
  EXPECT_EQ(tick_of(t, "sea"), Tick::none);
}

TEST(KeywordListDrop, PhotosGainingAKeyword) {
  const catalog::Catalog c = library();
  // Photo 1 holds Bird, photo 2 bird and sky; 3 is unknown; 2 is dragged twice.
  EXPECT_EQ(photos_gaining(c, {PhotoId{1}, PhotoId{2}, PhotoId{2}, PhotoId{3}}, "sky"), 1u);
  EXPECT_EQ(photos_gaining(c, {PhotoId{1}, PhotoId{2}}, " BIRD "), 0u);
  EXPECT_EQ(added_text("Places|Paris", 1), "Added “Places › Paris” to 1 photo");
  EXPECT_EQ(added_text("sky", 3), "Added “sky” to 3 photos");
}

TEST(KeywordListFollow, OpenRowsAndSelection) {
  // The moved path and those below it swap the prefix a|b for x|y|b; then the new ancestors x and
  // x|y are appended, so the moved row is in view.
  const auto open = follow_open({"a|b", "a|b|c", "other", "gone"}, "a|b", "x|y|b");
  EXPECT_EQ(open, (std::vector<std::string>{"x|y|b", "x|y|b|c", "other", "gone", "x", "x|y"}));
  EXPECT_EQ(follow_selected(std::string("a|b|c"), "a|b", "x|y|b"), "x|y|b|c");
  EXPECT_EQ(follow_selected(std::string("q"), "a|b", "x|y|b"), "q");
  EXPECT_EQ(follow_selected(std::nullopt, "a|b", "x|y|b"), std::nullopt);
}

TEST(KeywordListDrop, Plans) {
  catalog::Catalog c;
  auto p = catalog::testing::photo(1, "/p/1.jpg");
  p.meta.keywords = {"x|tree", "y|tree", "z", "a|b|c"};
  catalog::testing::must(c, catalog::ops::AddPhoto{p});
  using K = Drop::Kind;
  EXPECT_EQ(plan_drop(c, "a|b", "a|b").kind, K::nothing) << "onto itself";
  EXPECT_EQ(plan_drop(c, "a|b", "a|b|c").kind, K::nothing) << "onto a descendant";
  EXPECT_EQ(plan_drop(c, "a|b", "a").kind, K::nothing) << "its own place";
  EXPECT_EQ(plan_drop(c, "z", std::nullopt).kind, K::nothing) << "a top-level keyword onto the header";
  const Drop free = plan_drop(c, "a|b", "z");
  EXPECT_EQ(free.kind, K::move);
  EXPECT_EQ(free.new_path, "z|b");
  EXPECT_EQ(free.parent, "z");
  // y|tree already exists, so the same leaf arriving from x is offered, not moved.
  const Drop taken = plan_drop(c, "x|tree", "y");
  EXPECT_EQ(taken.kind, K::offer);
  EXPECT_EQ(taken.parent, "y");
  const Drop top = plan_drop(c, "a|b|c", std::nullopt);
  EXPECT_EQ(top.kind, K::move);
  EXPECT_EQ(top.parent, std::nullopt);
}

}  // namespace
}  // namespace ui::panels::keyword_list
