/*
 * Checks the two text helpers on literal input, then runs one Caches against demo sessions. Hits
 * and misses are told apart by comparing shared pointers, not contents, so the order of calls
 * matters: each check builds on the entry left by the one before.
 */
#include "ui/app/caches.hpp"

#include <gtest/gtest.h>

#include "engine/session/session.hpp"

namespace ui::caches_test {
namespace {

TEST(Caches, DistinctNamesAndTimeKeys) {
  using V = std::vector<std::string>;
  EXPECT_EQ(distinct_names({"canon", "Canon", " ", "Nikon", "Canon"}), (V{"canon", "Canon", "Nikon"}));
  // All three fold to the same rank, so the stable sort leaves them as given, and the two Canons
  // are not adjacent.
  EXPECT_EQ(distinct_names({"Canon", "canon", "Canon"}), (V{"Canon", "canon", "Canon"}));
  EXPECT_EQ(distinct_names({"", "\t"}), V{});
  EXPECT_EQ(time_key("2026-08-14T12:34:56"), "2026-08-14T12:34");
  EXPECT_EQ(time_key("2026-08-14T12:34"), "2026-08-14T12:34");
  // The two-byte character fills bytes 15 and 16, and 0xA9 & 0xC0 is 0x80, so nothing is cut.
  EXPECT_EQ(time_key("2026-08-14T12:3\xC3\xA9x"), "2026-08-14T12:3\xC3\xA9x") << "byte 16 inside a character";
}

TEST(Caches, SharedUntilTheCatalogChanges) {
  engine::Session s = engine::Session::with_demo();
  Caches caches;
  auto tree = caches.folder_tree(s.catalog);
  auto values = caches.filter_values(s.catalog);
  EXPECT_EQ(caches.folder_tree(s.catalog), tree) << "the same shared value";
  EXPECT_EQ(caches.filter_values(s.catalog), values);
  auto first = s.catalog.photos().begin()->first;
  json::Value p = json::Value::object();
  p["ids"] = json::Value(json::Array{json::Value(first.value)});
  p["rating"] = 3;
  ASSERT_TRUE(s.execute("photo.rate", p));
  auto rebuilt = caches.folder_tree(s.catalog);
  EXPECT_NE(rebuilt, tree) << "rebuilt after a change";
  // A rating doesn't alter the folders: the new tree has equal contents, and the old one is still
  // readable through its own pointer.
  EXPECT_EQ(*rebuilt, *tree);

  // Another library with the same number of changes never hits.
  engine::Session other = engine::Session::with_demo();
  EXPECT_NE(other.catalog.revision(), s.catalog.revision());
  EXPECT_NE(caches.folder_tree(other.catalog), rebuilt);

  // People: the chosen person plays no part in the key.
  catalog::query::Filter a, b;
  b.person = "Ada";
  auto people = caches.people(s.catalog, a);
  EXPECT_EQ(caches.people(s.catalog, b), people);

  auto counts = caches.album_counts(s.catalog, "2026-08-14T12:34:56");
  // The minute differs, 12:34 against 12:35, so this would miss if the clock were in the key.
  EXPECT_EQ(caches.album_counts(s.catalog, "2026-08-14T12:35:10"), counts)
      << "no relative-date smart album: the clock plays no part";
  EXPECT_EQ(counts->size(), s.catalog.albums().size());
  auto names = caches.person_names(s.catalog);
  EXPECT_EQ(names->size(), people->size());
  EXPECT_TRUE(caches.smart_album_problems(s.catalog)->empty());
}

}  // namespace
}  // namespace ui::caches_test
