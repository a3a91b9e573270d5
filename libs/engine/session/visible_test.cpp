/*
 * Checks which photos Session::visible() lists, in what order, and when it makes the list anew.
 * The tests set the session's public members or run catalog operations and then ask again; nothing
 * announces a change, as visible() itself compares the catalog revision and its inputs with those
 * of the last list. The generation number shows whether a list was reused, so it is read after a
 * call to visible(). For Recently Added, whose order is carried from one call to the next, a new
 * session over the same catalog data gives the expected result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "catalog/json_forms.hpp"
#include "engine/session/session.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace {

using namespace engine;
using engine::testing::P;
namespace ops = catalog::ops;
using Kind = view::LibrarySource::Kind;

// Keeps the given order, so comparing with visible() checks the sequence and not just the members.
std::vector<PhotoId> ids(std::initializer_list<std::uint64_t> l) {
  std::vector<PhotoId> v;
  for (auto i : l) v.push_back(P(i));
  return v;
}

// A catalog with import times, names and kinds chosen per test.
catalog::model::Photo photo(std::uint64_t id, std::string name, std::string imported, std::string captured) {
  // Every file is placed below /Photos/2024, which is why the library folder "/Photos" holds these
  // photos in the tests below.
  auto p = catalog::testing::photo(id, "/Photos/2024/" + name);
  p.imported = std::move(imported);
  p.captured = std::move(captured);
  return p;
}

TEST(Visible, CachedUntilTheCatalogOrTheViewChanges) {
  auto s = engine::testing::session_with(3);
  // The list is made on demand: before the first request the generation is still 0.
  EXPECT_EQ(s.visible_generation(), 0u);
  auto first = s.visible_shared();
  EXPECT_EQ(*first.second, ids({3, 2, 1}));  // capture date, newest first
  auto again = s.visible_shared();
  EXPECT_EQ(again.first, first.first);
  // The two handles are compared as pointers, so this holds only if the list was reused and not
  // rebuilt with equal contents.
  EXPECT_EQ(again.second, first.second);

  // The rating does not affect this list, but the operation moves the catalog revision, which is
  // part of the cache key. So a new list with a new generation appears, holding the same ids.
  catalog::testing::must(s.catalog, ops::SetRating{P(1), 2});
  auto after_rating = s.visible_shared();
  EXPECT_NE(after_rating.first, first.first);
  EXPECT_EQ(*after_rating.second, *first.second);
  EXPECT_EQ(*first.second, ids({3, 2, 1}));  // the old handle stays as it was

  s.filter.rating = 2;
  auto g1 = s.visible_shared().first;
  EXPECT_EQ(s.visible(), ids({1}));
  // Only the latest list is kept, so going back to an earlier filter makes it again under a new
  // number.
  s.filter.rating = 0;
  auto g2 = s.visible_shared().first;
  EXPECT_NE(g1, g2);
  EXPECT_EQ(s.visible().size(), 3u);

  // Generations come from one counter for the whole process, so lists of two sessions never share
  // a number by chance.
  Session other;
  EXPECT_NE(other.visible_shared().first, g2);
}

TEST(Visible, EveryInputOfTheViewIsNoticedAndRewritingItKeepsTheList) {
  struct Case {
    const char* what;
    std::function<void(Session&)> change;
  };
  const Case cases[] = {
      {"sort order", [](Session& s) { s.sort.ascending = true; }},
      {"sort key", [](Session& s) { s.sort.key = catalog::query::SortKey::FileName; }},
      {"search text", [](Session& s) { s.filter.text = "IMG_2"; }},
      {"labels", [](Session& s) { s.filter.labels.push_back(catalog::model::ColorLabel::Red); }},
      {"source", [](Session& s) { s.source = view::LibrarySource::of(Kind::Picks); }},
      {"browsed folder", [](Session& s) {
         s.source = view::LibrarySource::of(Kind::Folder);
         s.browse = view::Browse{"/Photos/2024", false};
       }},
      {"browsed subfolders", [](Session& s) {
         s.source = view::LibrarySource::of(Kind::Folder);
         s.browse = view::Browse{"/Photos", false};
         (void)s.visible();
         s.browse->subfolders = true;
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from its own session, so that one change cannot hide behind another.
    auto s = engine::testing::session_with(3);
    (void)s.visible();
    // Taken after visible(), so that it belongs to a list already made; otherwise the first making
    // of it would pass for a noticed change.
    const auto before = s.visible_generation();
    c.change(s);
    (void)s.visible();
    const auto after = s.visible_generation();
    EXPECT_NE(after, before) << c.what;
    // The same view written again (equal, not changed) keeps the list.
    const auto filter = s.filter;
    const auto sort = s.sort;
    // The inputs are compared by value, so assigning an equal filter or sort does not count as a
    // change.
    s.filter = filter;
    s.sort = sort;
    (void)s.visible();
    EXPECT_EQ(s.visible_generation(), after) << c.what;
  }
}

TEST(Visible, EightSources) {
  Session s;
  // Photo 1 has the latest import that counts. The window therefore starts at 2024-05-01T10:00:00
  // and leaves out photo 2, imported in April.
  catalog::testing::must(s.catalog, ops::AddPhoto{photo(1, "a.jpg", "2024-05-31T10:00:00", "2024-01-01T00:00:00")});
  catalog::testing::must(s.catalog, ops::AddPhoto{photo(2, "b.jpg", "2024-04-01T10:00:00", "2024-01-02T00:00:00")});
  catalog::testing::must(s.catalog, ops::AddPhoto{photo(3, "c.jpg", "2024-05-20T10:00:00", "2024-01-03T00:00:00")});
  catalog::testing::must(s.catalog, ops::AddPhoto{photo(4, "d.jpg", "2024-05-21T10:00:00", "2024-01-04T00:00:00")});
  catalog::testing::must(s.catalog, ops::SetDeleted{P(4), true});
  catalog::testing::must(s.catalog, ops::SetFlag{P(2), catalog::model::Flag::Pick});
  // A local photo belongs to a browsed folder, not to the library. Its import on June 1 is the
  // latest of all, yet it must not move the Recently Added window.
  auto local = photo(5, "e.jpg", "2024-06-01T10:00:00", "2024-01-05T00:00:00");
  local.source = catalog::model::FileSource{"/Browse/e.jpg"};
  local.local = true;
  catalog::testing::must(s.catalog, ops::AddPhoto{local});
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(1, "Trip", {}, false, {1, 3})});

  EXPECT_EQ(s.visible(), ids({3, 2, 1}));
  s.source = view::LibrarySource::of(Kind::RecentlyAdded);  // from 2024-05-01T10:00:00
  // By import time 1 comes before 3, the reverse of their order by capture date above.
  EXPECT_EQ(s.visible(), ids({1, 3}));
  s.source = view::LibrarySource::album_of(catalog::model::AlbumId{1});
  // The album lists 1, 3; the default sort descends, which turns the album's own order around.
  EXPECT_EQ(s.visible(), ids({3, 1}));
  s.source = view::LibrarySource::of(Kind::RecentlyDeleted);
  EXPECT_EQ(s.visible(), ids({4}));
  s.source = view::LibrarySource::of(Kind::Picks);
  EXPECT_EQ(s.visible(), ids({2}));
  s.source = view::LibrarySource::of(Kind::Folder);
  s.browse = view::Browse{"/Browse", false};
  EXPECT_EQ(s.visible(), ids({5}));
  s.source = view::LibrarySource::of(Kind::Missing);
  EXPECT_TRUE(s.visible().empty());  // nothing checked
  // Missing has no total: its list depends on the checker's answers, which a catalog query alone
  // cannot count.
  EXPECT_EQ(s.source_total(), std::nullopt);
  s.source = view::LibrarySource::of(Kind::LibraryFolder);
  s.library_folder = "/Photos";
  EXPECT_EQ(s.visible(), ids({3, 2, 1}));
  EXPECT_EQ(s.source_total(), 3u);
}

TEST(Visible, RecentlyAddedOrdersByImportThenNameThenId) {
  Session s;
  // Recently Added has an order of its own, so this sort key must have no effect.
  s.sort.key = catalog::query::SortKey::FileSize;
  catalog::testing::must(s.catalog, ops::AddPhoto{photo(1, "b.jpg", "2024-05-31T10:00:00", "x")});
  catalog::testing::must(s.catalog, ops::AddPhoto{photo(2, "A.jpg", "2024-05-31T10:00:00", "x")});
  catalog::testing::must(s.catalog, ops::AddPhoto{photo(3, "a.jpg", "2024-05-31T10:00:00", "x")});
  catalog::testing::must(s.catalog, ops::AddPhoto{photo(4, "z.jpg", "2024-06-01T10:00:00", "x")});
  s.source = view::LibrarySource::of(Kind::RecentlyAdded);
  // Photo 4 has the newest import. The others share one time, so names decide without regard to
  // case: 2 and 3 tie on "a.jpg" and fall back to their ids, and "b.jpg" comes last.
  EXPECT_EQ(s.visible(), ids({4, 2, 3, 1}));
}

TEST(Visible, RecentlyAddedKeptAcrossBatchesOrdersAsOneMadeAfresh) {
  Session s;
  s.source = view::LibrarySource::of(Kind::RecentlyAdded);
  // The new session has no order kept from earlier calls and sorts the whole list at once, while s
  // merges new photos into its kept order. Both ways must agree.
  const auto afresh = [&] {
    Session other;
    other.catalog = catalog::Catalog(s.catalog.data());  // nothing kept: the newest import found afresh
    other.source = view::LibrarySource::of(Kind::RecentlyAdded);
    return other.visible();
  };
  // Names alike in their first bytes, in either case, and equal ones.
  const std::vector<std::string> names = {"IMG_0001.jpg", "img_0001.jpg", "b.jpg", "A.jpg",
                                          "a_very_long_name_of_a_photo_2.jpg", "A_VERY_LONG_NAME_OF_A_PHOTO_1.jpg",
                                          "Z.jpg", "b.jpg"};
  // Runs on across all batches, so ids never repeat. Since 5 and 8 have no common factor, any
  // eight ids in a row use each of the eight names once, out of order: ids 1, 2, 3 take names 5,
  // 2, 7.
  std::uint64_t next = 1;
  const auto file = [&](const std::string& imported, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++next)
      catalog::testing::must(s.catalog,
                             ops::AddPhoto{photo(next, names[(next * 5) % names.size()], imported, "x")});
    // The call to visible() is also what makes s keep its order, so each batch is merged into the
    // one left by the batch before.
    EXPECT_EQ(s.visible(), afresh()) << "after photo " << next - 1;
  };
  file("2024-05-01T10:00:00", 9);
  file("2024-05-01T10:00:00", 7);  // the same import time as the batch before
  file("2024-05-02T09:00:00", 12);
  file("2024-04-30T08:00:00", 5);  // older than what is shown
  // A photo renamed and one deleted between batches.
  catalog::testing::must(s.catalog, ops::SetFile{P(3), "0_first.jpg", s.catalog.photo(P(3))->source});
  // The renamed photo has a new record, so its old place is dropped and it is sorted in again; the
  // deleted one no longer passes the query and just falls out.
  catalog::testing::must(s.catalog, ops::SetDeleted{P(20), true});
  EXPECT_EQ(s.visible(), afresh());
  file("2024-05-02T09:00:00", 6);
  // A batch a month later leaves the oldest out of the view.
  file("2024-06-15T12:00:00", 4);
  // The window now starts at 2024-05-16T12:00:00, after all earlier batches, so only the four new
  // photos remain.
  EXPECT_EQ(s.visible().size(), 4u);
  file("2024-06-15T12:00:01", 3);
  ASSERT_EQ(s.visible().size(), 7u);
  // The last three ids share the newest import time, and the first of them has the name that sorts
  // first, "a_very_long_name_of_a_photo_2.jpg".
  EXPECT_EQ(s.visible().front(), P(next - 3));

  // The newest photos deleted, one after another: the window goes back to
  // the batches before them.
  catalog::testing::must(s.catalog, ops::SetDeleted{P(next - 1), true});
  EXPECT_EQ(s.visible(), afresh());
  catalog::testing::must(s.catalog, ops::SetDeleted{P(next - 2), true});
  catalog::testing::must(s.catalog, ops::SetDeleted{P(next - 3), true});
  EXPECT_EQ(s.visible(), afresh());
  EXPECT_EQ(s.visible().size(), 4u);
  // These are the four photos of the first June batch. With them gone the latest import is on May
  // 2, and the window reaches back over all the earlier batches.
  for (std::uint64_t k = 4; k <= 7; ++k) catalog::testing::must(s.catalog, ops::SetDeleted{P(next - k), true});
  EXPECT_EQ(s.visible(), afresh());
  const std::size_t may = s.visible().size();
  EXPECT_GT(may, 4u);
  // A batch filed and undone, and the newest photo removed for good.
  std::vector<catalog::Op> batch;
  for (std::size_t i = 0; i < 3; ++i, ++next)
    batch.push_back(ops::AddPhoto{photo(next, names[next % names.size()], "2024-08-01T00:00:00", "x")});
  // The operation returns its inverse, which is applied below to take the three photos out again.
  auto undo = catalog::testing::must(s.catalog, ops::Batch{batch});
  EXPECT_EQ(s.visible(), afresh());
  ASSERT_EQ(s.visible().size(), 3u);
  // The kept order now names only photos the catalog no longer holds. They must be dropped, and
  // the May photos, which were out of view, sorted in as new ones.
  catalog::testing::must(s.catalog, std::move(undo));
  EXPECT_EQ(s.visible(), afresh());
  EXPECT_EQ(s.visible().size(), may);
  // Unlike SetDeleted, this takes the record itself out of the catalog.
  catalog::testing::must(s.catalog, ops::RemovePhoto{s.visible().front()});
  EXPECT_EQ(s.visible(), afresh());
  // Every photo deleted: the window lets every photo through, of which none
  // is shown.
  std::vector<catalog::model::PhotoId> shown;
  for (const auto& [id, p] : s.catalog.photos())
    if (!p->deleted) shown.push_back(id);
  // The ids were gathered first, so the walk over photos() has ended before the catalog changes.
  for (auto id : shown) catalog::testing::must(s.catalog, ops::SetDeleted{id, true});
  EXPECT_EQ(s.visible(), afresh());
  EXPECT_TRUE(s.visible().empty());
  // Older than the deleted photos, but those do not count for the window, so these two set it and
  // are shown.
  file("2024-01-01T00:00:00", 2);
  EXPECT_EQ(s.visible().size(), 2u);
}

TEST(Visible, AlbumsKeepTheirOwnOrderOnlyUnderTheDefaultView) {
  auto s = engine::testing::session_with(4);
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(1, "Mine", {}, false, {3, 1, 4})});
  s.source = view::LibrarySource::album_of(catalog::model::AlbumId{1});
  EXPECT_EQ(s.visible(), ids({4, 1, 3}));  // descending: the album's list reversed
  s.sort.ascending = true;
  EXPECT_EQ(s.visible(), ids({3, 1, 4}));
  s.filter.rating_op = catalog::query::RatingOp::AtMost;  // any filter: catalog order
  EXPECT_EQ(s.visible(), ids({1, 3, 4}));
  s.filter = {};
  // The filter is at its default again, so it is the sort key alone that now sets the album's
  // order aside.
  s.sort.key = catalog::query::SortKey::FileName;
  EXPECT_EQ(s.visible(), ids({1, 3, 4}));
  EXPECT_EQ(s.source_total(), 3u);
  catalog::testing::must(s.catalog, ops::SetDeleted{P(3), true});
  // The deletion moves the catalog revision, so the cached total of 3 is not reused.
  EXPECT_EQ(s.source_total(), 2u);
}

TEST(Visible, AnAlbumShownByItsDatesOnTheUsersWord) {
  auto s = engine::testing::session_with(4);
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(1, "Mine", {}, false, {3, 1, 4})});
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(2, "Other", {}, false, {4, 2})});
  ASSERT_TRUE(s.execute("library.source", json::parse(R"({"kind":"album","id":1})").value()));
  s.sort.ascending = true;
  EXPECT_EQ(s.visible(), ids({3, 1, 4}));
  // Capture Date chosen inside the album: the dates' order.
  ASSERT_TRUE(s.execute("library.sort", json::parse(R"({"key":"captureDate","albumOrder":false})").value()));
  // The session now notes album 1 as shown by its dates, which switches its own order off although
  // sort key and filter are the defaults.
  EXPECT_EQ(s.visible(), ids({1, 3, 4}));
  // A plain capture-date sort keeps it; another album shows its own order.
  ASSERT_TRUE(s.execute("library.sort", json::parse(R"({"key":"captureDate","ascending":true})").value()));
  EXPECT_EQ(s.visible(), ids({1, 3, 4}));
  ASSERT_TRUE(s.execute("library.source", json::parse(R"({"kind":"album","id":2})").value()));
  EXPECT_EQ(s.visible(), ids({4, 2}));
  ASSERT_TRUE(s.execute("library.source", json::parse(R"({"kind":"album","id":1})").value()));
  // Going to another album and back has ended the choice made for album 1.
  EXPECT_EQ(s.visible(), ids({3, 1, 4}));
  // Asked for, the album's order again.
  ASSERT_TRUE(s.execute("library.sort", json::parse(R"({"albumOrder":false})").value()));
  EXPECT_EQ(s.visible(), ids({1, 3, 4}));
  ASSERT_TRUE(s.execute("library.sort", json::parse(R"({"albumOrder":true})").value()));
  EXPECT_EQ(s.visible(), ids({3, 1, 4}));
}

TEST(Visible, LibraryFolderFallsBackOnlyWhenTheFolderHoldsNothing) {
  auto s = engine::testing::session_with(2);
  s.source = view::LibrarySource::of(Kind::LibraryFolder);
  s.library_folder = "/Photos/2024";
  s.filter.rating = 5;
  // The rating filter hides both photos, but a second query by folder alone finds them, so the
  // source stays.
  EXPECT_TRUE(s.visible().empty());
  EXPECT_EQ(s.source.kind, Kind::LibraryFolder);
  s.library_folder = "/Elsewhere";
  // This folder holds nothing even without the filter. The session's source and folder are reset,
  // and the list is made again for All, where the rating still matches no photo.
  EXPECT_EQ(s.visible(), ids({}));  // the library filter still hides everything
  EXPECT_EQ(s.source.kind, Kind::All);
  EXPECT_FALSE(s.library_folder.has_value());
}

TEST(Visible, CollapsedStacksShowTheirFirstMemberExceptInRecentlyDeleted) {
  auto s = engine::testing::session_with(4);
  catalog::testing::must(s.catalog, ops::AddStack{catalog::model::Stack{catalog::model::StackId{1}, {P(2), P(4)}, true}});
  s.sort.ascending = true;
  // Photo 2 is the first member and stands for the collapsed stack; 4 is hidden.
  EXPECT_EQ(s.visible(), ids({1, 2, 3}));
  catalog::testing::must(s.catalog, ops::SetStack{catalog::model::StackId{1}, {P(4), P(2)}, false});
  // Opened, the stack shows its members side by side in its own order, so 4 comes before 2 despite
  // the dates.
  EXPECT_EQ(s.visible(), ids({1, 4, 2, 3}));
  catalog::testing::must(s.catalog, ops::SetStack{catalog::model::StackId{1}, {P(2), P(4)}, true});
  catalog::testing::must(s.catalog, ops::SetDeleted{P(2), true});
  catalog::testing::must(s.catalog, ops::SetDeleted{P(4), true});
  s.source = view::LibrarySource::of(Kind::RecentlyDeleted);
  // Stacks are not arranged for this source, so both members show although the stack is collapsed.
  EXPECT_EQ(s.visible(), ids({2, 4}));
}

// A checker whose answers the test sets by hand. A path not in the map gives no answer, which is
// different from a file known to be gone. The counter does not follow the map: a test that changes
// known has to raise it too.
struct FakeAvailability final : availability::Checker {
  std::map<std::string, bool> known;
  std::uint64_t counter = 0;
  std::optional<bool> exists(const std::string& path) override {
    auto it = known.find(path);
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
  std::uint64_t changes() const override { return counter; }
};

TEST(Visible, MissingPhotosAppearOnceTheCheckerAnswers) {
  auto s = engine::testing::session_with(2);
  auto checker = std::make_shared<FakeAvailability>();
  s.availability = checker;
  s.source = view::LibrarySource::of(Kind::Missing);
  EXPECT_TRUE(s.visible().empty());
  checker->known["/Photos/2024/IMG_2.JPG"] = false;
  checker->known["/Photos/2024/IMG_1.JPG"] = true;
  // The catalog has not changed, so the counter is the only sign of the new answers; without this
  // step the empty list would be returned again.
  ++checker->counter;
  EXPECT_EQ(s.visible(), ids({2}));
}

TEST(Visible, SmartAlbumsWithRelativeDatesFollowTheClock) {
  auto s = engine::testing::session_with(2);
  catalog::query::Filter rules;
  rules.rule_set = json::from_text<catalog::rules::RuleSet>(
                       R"({"match":"all","rules":[{"field":"captureDate","op":"inLast","value":{"n":2,"unit":"weeks"}}]})")
                       .value();
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::smart_album(1, "Recent", rules)});
  s.source = view::LibrarySource::album_of(catalog::model::AlbumId{1});
  std::string now = "2026-09-30T12:00:00";
  // The clock reads the local variable by reference, so assigning to now moves the session's time.
  s.clock = [&] { return now; };
  (void)s.visible();
  auto g = s.visible_generation();
  now = "2026-09-30T12:00:30";  // same minute: cached
  (void)s.visible();
  // The cache key takes the first 16 characters of the clock, "2026-09-30T12:00", which both times
  // share.
  EXPECT_EQ(s.visible_generation(), g);
  now = "2026-09-30T12:01:00";
  (void)s.visible();
  // The minute is now 12:01, so the list is made again whether or not its photos differ.
  EXPECT_NE(s.visible_generation(), g);
}

}  // namespace
