// Deleting and restoring photos through Session::execute: the selection
// after a deletion, Recently Deleted, and undoing a permanent deletion.
#include <gtest/gtest.h>

#include "catalog/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace library_delete_test {

using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;

// Turns success and failure alike into text, so one string comparison covers the JSON answer or
// the "error: ..." message.
std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

std::vector<std::uint64_t> ids_of(const std::vector<PhotoId>& list) {
  std::vector<std::uint64_t> out;
  for (auto p : list) out.push_back(p.value);
  return out;
}

// Photos a..e are 1..5, shown in that order.
Session five() {
  auto s = engine::testing::session_with(5);
  // A fixed order by file name is what makes "next" and "before" predictable in the cases below.
  s.sort.key = catalog::query::SortKey::FileName;
  s.sort.ascending = true;
  return s;
}

// Each row sets a selection, deletes, and checks where selection and active photo end up. In row
// a, 3 is at index 2, so the search starts at index 3 and finds 4.
TEST(DeletePhotos, TheSelectionAfterADeletion) {
  struct Case {
    std::vector<std::uint64_t> selected;
    std::uint64_t active;
    std::string ids;  // the targets ("" for the selection)
    std::vector<std::uint64_t> after;
    std::optional<std::uint64_t> active_after;
  };
  for (const auto& c : std::vector<Case>{
           {{3}, 3, "", {4}, 4},                          // a: the next one
           {{3, 4, 5}, 3, "", {2}, 2},                    // b: none after, the one before
           {{1, 2, 3, 4, 5}, 3, "", {}, std::nullopt},    // c: nothing left
           {{2, 4}, 4, R"("ids":[4])", {2}, 2},           // d: the first selected left
           {{2, 4}, 4, R"("ids":[])", {2, 4}, 4},         // e: nothing deleted, nothing changes
       }) {
    // A new session per row keeps one row's deletions out of the next.
    auto s = five();
    for (auto id : c.selected) s.selection.ids.push_back(P(id));
    s.selection.active = P(c.active);
    const auto steps = s.undo.size();
    // c.ids is the inside of the JSON object: "" gives {}, which targets the selection, while an
    // explicit empty list targets nothing and does not fall back on the selection.
    auto r = run(s, "photo.delete", "{" + c.ids + "}");
    EXPECT_EQ(ids_of(s.selection.ids), c.after) << c.ids << " " << r;
    EXPECT_EQ(s.selection.active, c.active_after ? std::optional(P(*c.active_after)) : std::nullopt);
    if (c.ids == R"("ids":[])") {
      EXPECT_EQ(r, R"({"changed":0})");
      EXPECT_EQ(s.undo.size(), steps);
    }
  }
}

// One session runs through the whole test, so each count depends on the marks left by the commands
// before it.
TEST(DeletePhotos, RecentlyDeletedRestoreAndEmpty) {
  auto s = five();
  s.selection = view::Selection::single(P(2));
  EXPECT_EQ(run(s, "photo.delete", R"({"ids":[2,2,3]})"), R"({"changed":3})");
  EXPECT_EQ(s.undo.back().label, "Delete");
  EXPECT_TRUE(s.catalog.photo(P(2))->deleted);
  // One unknown id fails the whole command, and the count of 2 that follows shows that just 2 and
  // 3 are marked.
  EXPECT_EQ(run(s, "photo.delete", R"({"ids":[2,9]})"), "error: no such photo PhotoId(9)");

  ASSERT_EQ(run(s, "library.source", R"({"kind":"recentlyDeleted"})"), R"({"count":2})");
  // The commands with {} below take their target from this selection.
  s.selection = view::Selection::single(P(2));
  EXPECT_EQ(run(s, "photo.delete", "{}"), R"({"changed":1})");  // deleted again, still shown and selected
  EXPECT_EQ(ids_of(s.selection.ids), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(run(s, "photo.restore", "{}"), R"({"changed":1})");
  EXPECT_EQ(s.undo.back().label, "Restore");
  EXPECT_EQ(ids_of(s.selection.ids), (std::vector<std::uint64_t>{2}));  // restored, no longer shown, still selected
  EXPECT_FALSE(s.catalog.photo(P(2))->deleted);

  const auto steps = s.undo.size();
  // Only 3 is still marked, since 2 has just been restored.
  EXPECT_EQ(run(s, "library.emptyRecentlyDeleted", "{}"), R"({"deleted":1})");
  EXPECT_EQ(s.catalog.photo(P(3)), nullptr);
  EXPECT_EQ(s.undo.back().label, "Empty Recently Deleted");
  EXPECT_TRUE(s.selection.ids.empty());
  EXPECT_EQ(s.selection.active, std::nullopt);
  // A fresh selection, to show that emptying with nothing marked does not clear it.
  s.selection = view::Selection::single(P(1));
  EXPECT_EQ(run(s, "library.emptyRecentlyDeleted", "{}"), R"({"deleted":0})");
  // Two runs but one new step: the second found nothing to delete.
  EXPECT_EQ(s.undo.size(), steps + 1);
  EXPECT_EQ(s.selection.active, P(1));
}

// Photo 3 is in both albums and in the stack, so undoing its deletion has to bring back the photo
// and its place in all three.
TEST(DeletePhotos, PermanentDeletionAndItsUndo) {
  auto s = five();
  // The albums and the stack go straight into the catalog, not through the session, so the single
  // undo_step below takes back the deletion and not this setup.
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(1, "One", {}, false, {2, 3})});
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(2, "Two", {}, false, {3})});
  catalog::testing::must(s.catalog, ops::AddStack{catalog::model::Stack{catalog::model::StackId{1}, {P(3), P(4)}, false}});
  const auto before = s.catalog;
  s.selection = view::Selection::single(P(3));
  EXPECT_EQ(run(s, "photo.deletePermanently", R"({"ids":[3,3]})"), R"({"deleted":1})");
  EXPECT_EQ(s.catalog.photo(P(3)), nullptr);
  // The active photo 3 is gone, and 4 came next in the old order.
  EXPECT_EQ(s.selection.active, P(4));
  EXPECT_EQ(s.catalog.album(catalog::model::AlbumId{1})->photos, (std::vector<PhotoId>{P(2)}));
  ASSERT_TRUE(s.undo_step());
  EXPECT_EQ(s.catalog.album(catalog::model::AlbumId{1})->photos, before.album(catalog::model::AlbumId{1})->photos);
  EXPECT_EQ(s.catalog.album(catalog::model::AlbumId{2})->photos, (std::vector<PhotoId>{P(3)}));
  // Stops the test on a null stack before the next line follows the pointer.
  ASSERT_NE(s.catalog.stack(catalog::model::StackId{1}), nullptr);
  EXPECT_EQ(s.catalog.stack(catalog::model::StackId{1})->photos, (std::vector<PhotoId>{P(3), P(4)}));
  ASSERT_NE(s.catalog.photo(P(3)), nullptr);
}

}  // namespace
}  // namespace engine
