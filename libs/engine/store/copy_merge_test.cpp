// Opening a kept copy: every kind of value a photo, an album, a stack and
// the library's lists carry, changed in the copy, in the later session or
// in both, comes out of the merge with nothing of either side lost.
#include "engine/store/copy_merge.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "catalog/testing.hpp"

namespace copy_merge_test {
namespace {

using catalog::Catalog;
using catalog::testing::must;
using catalog::model::AlbumId;
using catalog::model::ColorLabel;
using catalog::model::Flag;
using catalog::model::PhotoId;
using catalog::model::StackId;
namespace ops = catalog::ops;
using Settings = develop::settings::DevelopSettings;

// Throws for an unknown number instead of handing back null, so the row checks can chain straight
// into the result. Where a merge drops a photo, NoValueOfEitherSideIsLost catches the exception
// and turns it into a failure under the kind's trace.
const catalog::model::Photo& photo(const Catalog& c, std::uint64_t id) {
  const auto* p = c.photo(PhotoId{id});
  if (!p) throw std::runtime_error("no photo " + std::to_string(id));
  return *p;
}

// Searches by name because a merge may give the copy's album another number, so a test can't rely
// on the one it had before. Returns null when no album has the name; when two share it, the first
// in the map's order is returned.
const catalog::model::Album* album_named(const Catalog& c, std::string_view name) {
  for (const auto& [id, a] : c.albums()) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::vector<PhotoId> ids(std::initializer_list<std::uint64_t> list) {
  std::vector<PhotoId> out;
  for (auto i : list) out.push_back(PhotoId{i});
  return out;
}

// at() throws std::out_of_range when the album itself is gone, which keeps a lost album apart from
// an album that merely lacks the photo.
bool in_album(const Catalog& c, std::uint64_t album, std::uint64_t id) {
  const auto& in = c.albums().at(AlbumId{album}).photos;
  return std::find(in.begin(), in.end(), PhotoId{id}) != in.end();
}

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Copies the photo's whole meta, changes the copy and sets it back in one operation. The operation
// therefore carries unchanged fields too; which field a side really changed shows only by
// comparison with the base. Since the current meta is read first, repeated calls on one photo add
// up.
void set_meta(Catalog& c, std::uint64_t id, const std::function<void(catalog::model::Meta&)>& change) {
  auto m = photo(c, id).meta;
  change(m);
  must(c, ops::SetMeta{PhotoId{id}, std::move(m)});
}

// develop: a develop change as the develop commands make it: the
// settings and a step of the edit history.
void develop(Catalog& c, std::uint64_t id, std::string label, const std::function<void(Settings&)>& change) {
  // The photo must already have develop settings, as the pointer is dereferenced unchecked. The
  // change is made on a local copy, so settings shared with other catalogs stay untouched.
  Settings s = *photo(c, id).develop;
  change(s);
  auto shared = catalog::model::make_settings(s);
  // The label is copied here and moved only into the history step below, so these two operations
  // can't trade places as written. Both get the same shared settings, which keeps the newest step
  // equal to the photo's current settings.
  must(c, ops::SetDevelop{PhotoId{id}, shared, label, "2025-01-02T03:04:05"});
  must(c, ops::PushHistory{PhotoId{id}, catalog::model::HistoryStep{std::move(label), shared}});
}

void new_album(Catalog& c, std::string name, std::vector<PhotoId> photos, std::optional<AlbumId> parent = {},
               bool folder = false) {
  catalog::model::Album a;
  // The number comes from the catalog's own counter. Two catalogs copied from one base therefore
  // give their first new album the same number, and that is the clash the rows about records made
  // apart depend on.
  a.id = AlbumId{c.data().next_album};
  a.name = std::move(name);
  a.parent = parent;
  a.folder = folder;
  a.photos = std::move(photos);
  must(c, ops::AddAlbum{std::move(a)});
}

// Takes its number from the counter as new_album does, so a photo added to the copy and one added
// to the later session get the same number. Callers find the new photo afterwards as next_photo -
// 1.
void new_photo(Catalog& c, const std::string& path) {
  must(c, ops::AddPhoto{catalog::testing::photo(c.data().next_photo, path)});
}

// Kind: a value changed by the copy, by the later session, and what the
// merge of each must hold. `same` marks a case where both change one value:
// the later session's wins.
struct Kind {
  const char* what;
  // Each is applied to its own copy of the base, so neither change may count on the other having
  // run.
  std::function<void(Catalog&)> in_copy, later;
  // Checks run on the merged catalog. Each must hold both when its side alone changed something
  // and when both sides did, so it may test its own side's value but not assume that the other
  // side left things alone.
  std::function<void(const Catalog&)> copy_kept, later_kept;
  // When set, copy_kept is skipped for the run with both sides, and over_copy must then be above
  // zero. For a row without it, over_copy must stay zero in every run.
  bool same = false;
};

// Rows are filled by position: text, change in the copy, change later, check for the copy, check
// for the later side, then the optional same. Swapping two lambdas of one type still compiles but
// tests the wrong side. The texts matter too, since EveryKindAtOnce picks rows by words in them.
std::vector<Kind> kinds() {
  return {
      {"metadata fields: title in the copy, caption later",
       [](Catalog& c) { set_meta(c, 1, [](auto& m) { m.title = "copy title"; }); },
       [](Catalog& c) { set_meta(c, 1, [](auto& m) { m.caption = "later caption"; }); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 1).meta.title, "copy title"); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 1).meta.caption.str(), "later caption"); }},
      {"place and position",
       [](Catalog& c) { set_meta(c, 2, [](auto& m) { m.gps = std::pair{48.5, 2.25}; }); },
       [](Catalog& c) { set_meta(c, 2, [](auto& m) { m.city = "Lyon"; }); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 2).meta.gps, (std::pair{48.5, 2.25})); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 2).meta.city, "Lyon"); }},
      {"keywords added on both sides",
       [](Catalog& c) { set_meta(c, 1, [](auto& m) { m.keywords.push_back("S1KW"); }); },
       [](Catalog& c) { set_meta(c, 1, [](auto& m) { m.keywords.push_back("later"); }); },
       [](const Catalog& c) { EXPECT_TRUE(has(photo(c, 1).meta.keywords, "S1KW")); },
       [](const Catalog& c) { EXPECT_TRUE(has(photo(c, 1).meta.keywords, "later")); }},
      {"a keyword removed later, another added in the copy",
       [](Catalog& c) { set_meta(c, 3, [](auto& m) { m.keywords.push_back("copy"); }); },
       [](Catalog& c) { set_meta(c, 3, [](auto& m) { m.keywords.erase(m.keywords.begin()); }); },
       [](const Catalog& c) { EXPECT_TRUE(has(photo(c, 3).meta.keywords, "copy")); },
       [](const Catalog& c) {
         // base_catalog gives photo 3 the list old, kept, so erasing the first entry removes
         // "old". The copy still holds "old" when both sides ran, so its absence shows that the
         // removal was carried over as a change of its own.
         EXPECT_FALSE(has(photo(c, 3).meta.keywords, "old"));
         // An untouched keyword has to survive as well: with both sides run, the list should hold
         // "kept" and "copy".
         EXPECT_TRUE(has(photo(c, 3).meta.keywords, "kept"));
       }},
      {"a keyword removed in the copy, a title later",
       [](Catalog& c) { set_meta(c, 3, [](auto& m) { m.keywords.erase(m.keywords.begin()); }); },
       [](Catalog& c) { set_meta(c, 3, [](auto& m) { m.title = "later"; }); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 3).meta.keywords, std::vector<std::string>{"kept"}); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 3).meta.title, "later"); }},
      {"develop controls: exposure in the copy, contrast later",
       [](Catalog& c) { develop(c, 6, "Exposure", [](Settings& s) { s.light.exposure = 1.25; }); },
       [](Catalog& c) { develop(c, 6, "Contrast", [](Settings& s) { s.light.contrast = 30; }); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 6).develop->light.exposure, 1.25); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 6).develop->light.contrast, 30); }},
      {"Black & White later over the copy's exposure, with both history steps",
       [](Catalog& c) { develop(c, 6, "Exposure", [](Settings& s) { s.light.exposure = 1.25; }); },
       [](Catalog& c) { develop(c, 6, "Treatment", [](Settings& s) { s.treatment = develop::settings::Treatment::Bw; }); },
       [](const Catalog& c) {
         const auto& p = photo(c, 6);
         EXPECT_EQ(p.develop->light.exposure, 1.25);
         ASSERT_FALSE(p.history.empty());
         // The copy's step has to stay in front. With both sides run the history reads Exposure,
         // Treatment; with the copy alone it is just Exposure.
         EXPECT_EQ(p.history.front().label, "Exposure");
       },
       [](const Catalog& c) {
         const auto& p = photo(c, 6);
         EXPECT_EQ(p.develop->treatment, develop::settings::Treatment::Bw);
         ASSERT_FALSE(p.history.empty());
         // The later step comes last, after the copy's own step if there is one.
         EXPECT_EQ(p.history.back().label, "Treatment");
         // The last step is the photo's settings, the copy's exposure in it.
         EXPECT_TRUE(catalog::model::same_settings(p.history.back().settings, p.develop));
         // The current step must be the newest one: with the two steps Exposure and Treatment,
         // index 1. An index still pointing at the copy's step would be 0 and fail here.
         EXPECT_EQ(p.history_index(), p.history.size() - 1);
       }},
      {"rating in the copy, flag later", [](Catalog& c) { must(c, ops::SetRating{PhotoId{2}, 5}); },
       [](Catalog& c) { must(c, ops::SetFlag{PhotoId{2}, Flag::Pick}); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 2).rating, 5); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 2).flag, Flag::Pick); }},
      {"label in the copy, deleted later", [](Catalog& c) { must(c, ops::SetLabel{PhotoId{4}, ColorLabel::Blue}); },
       [](Catalog& c) { must(c, ops::SetDeleted{PhotoId{4}, true}); },
       [](const Catalog& c) { EXPECT_EQ(photo(c, 4).label, ColorLabel::Blue); },
       [](const Catalog& c) { EXPECT_TRUE(photo(c, 4).deleted); }},
      {"one rating on both sides: the later one", [](Catalog& c) { must(c, ops::SetRating{PhotoId{1}, 2}); },
       [](Catalog& c) { must(c, ops::SetRating{PhotoId{1}, 3}); }, [](const Catalog&) {},
       [](const Catalog& c) { EXPECT_EQ(photo(c, 1).rating, 3); }, true},
      {"versions saved on both sides",
       [](Catalog& c) {
         // Each side sets a list with one version, alike in settings but different in name and
         // time. Pairing the two lists by position and keeping one entry would lose a name, so the
         // checks look for each name anywhere in the list.
         must(c, ops::SetVersions{PhotoId{5}, {{"copy", "2025-01-01T00:00:00", photo(c, 5).develop, false}}});
       },
       [](Catalog& c) {
         must(c, ops::SetVersions{PhotoId{5}, {{"later", "2025-01-02T00:00:00", photo(c, 5).develop, false}}});
       },
       [](const Catalog& c) {
         const auto& v = photo(c, 5).versions;
         EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](const auto& x) { return x.name == "copy"; }));
       },
       [](const Catalog& c) {
         const auto& v = photo(c, 5).versions;
         EXPECT_TRUE(std::any_of(v.begin(), v.end(), [](const auto& x) { return x.name == "later"; }));
       }},
      {"album members added on both sides, one taken out later",
       [](Catalog& c) { must(c, ops::SetAlbumPhotos{AlbumId{1}, ids({1, 2, 3})}); },
       [](Catalog& c) { must(c, ops::SetAlbumPhotos{AlbumId{1}, ids({1, 4})}); },
       [](const Catalog& c) { EXPECT_TRUE(in_album(c, 1, 3)); },
       [](const Catalog& c) {
         EXPECT_TRUE(in_album(c, 1, 4));
         // The copy's list 1, 2, 3 still holds photo 2, so it can be missing only if the later
         // removal was applied. With both sides run, the members left are 1, 3 and 4.
         EXPECT_FALSE(in_album(c, 1, 2));
       }},
      {"album renamed in the copy, its cover later",
       [](Catalog& c) { must(c, ops::RenameAlbum{AlbumId{1}, "Copy name"}); },
       [](Catalog& c) { must(c, ops::SetAlbumCover{AlbumId{1}, PhotoId{2}}); },
       [](const Catalog& c) { EXPECT_EQ(c.albums().at(AlbumId{1}).name, "Copy name"); },
       [](const Catalog& c) { EXPECT_EQ(c.albums().at(AlbumId{1}).cover, PhotoId{2}); }},
      {"new albums made apart are two albums, with their members and children",
       [](Catalog& c) {
         new_album(c, "S1 folder", {}, {}, true);
         // The folder must be added first: next_album - 1 is then its number, which becomes the
         // parent. The later side's album takes that same number in its own catalog, so the parent
         // link has to follow when the folder is renumbered.
         new_album(c, "S1 album", ids({1}), AlbumId{c.data().next_album - 1});
       },
       [](Catalog& c) { new_album(c, "S2 album", ids({2})); },
       [](const Catalog& c) {
         const auto* a = album_named(c, "S1 album");
         const auto* f = album_named(c, "S1 folder");
         ASSERT_TRUE(a && f);
         EXPECT_EQ(a->photos, ids({1}));
         // Compares with the folder's number after the merge, not the one it was made with. A
         // parent left at the old number would point to "S2 album" when both sides ran.
         EXPECT_EQ(a->parent, f->id);
       },
       [](const Catalog& c) {
         const auto* a = album_named(c, "S2 album");
         ASSERT_TRUE(a);
         EXPECT_EQ(a->photos, ids({2}));
         EXPECT_EQ(a->parent, std::nullopt);
       }},
      {"smart album rules in the copy, its name later",
       [](Catalog& c) {
         catalog::query::Filter f;
         f.rating = 5;
         must(c, ops::SetAlbumRules{AlbumId{4}, f});
       },
       [](Catalog& c) { must(c, ops::RenameAlbum{AlbumId{4}, "Best"}); },
       [](const Catalog& c) { EXPECT_EQ(c.albums().at(AlbumId{4}).smart->rating, 5); },
       [](const Catalog& c) { EXPECT_EQ(c.albums().at(AlbumId{4}).name, "Best"); }},
      {"stack members in the copy, collapsed later",
       [](Catalog& c) { must(c, ops::SetStack{StackId{1}, ids({3, 4, 5}), false}); },
       [](Catalog& c) { must(c, ops::SetStack{StackId{1}, ids({3, 4}), true}); },
       [](const Catalog& c) { EXPECT_EQ(c.stacks().at(StackId{1}).photos, ids({3, 4, 5})); },
       [](const Catalog& c) { EXPECT_TRUE(c.stacks().at(StackId{1}).collapsed); }},
      {"new stacks made apart are two stacks",
       [](Catalog& c) { must(c, ops::AddStack{catalog::model::Stack{StackId{c.data().next_stack}, ids({1, 2}), false}}); },
       [](Catalog& c) { must(c, ops::AddStack{catalog::model::Stack{StackId{c.data().next_stack}, ids({5, 6}), false}}); },
       [](const Catalog& c) { EXPECT_EQ(c.stack_of(PhotoId{1}) ? c.stack_of(PhotoId{1})->photos : ids({}), ids({1, 2})); },
       [](const Catalog& c) { EXPECT_EQ(c.stack_of(PhotoId{5}) ? c.stack_of(PhotoId{5})->photos : ids({}), ids({5, 6})); }},
      {"photos imported apart are two photos, with the albums that hold them",
       [](Catalog& c) {
         new_photo(c, "/Photos/copy.jpg");
         // Has to follow new_photo, since next_photo - 1 names the photo just added. With both
         // sides run, that number means copy.jpg in the copy and later.jpg in the later session.
         new_album(c, "Copy import", {PhotoId{c.data().next_photo - 1}});
       },
       [](Catalog& c) {
         new_photo(c, "/Photos/later.jpg");
         must(c, ops::SetAlbumPhotos{AlbumId{1}, {PhotoId{1}, PhotoId{2}, PhotoId{c.data().next_photo - 1}}});
       },
       [](const Catalog& c) {
         const auto* a = album_named(c, "Copy import");
         ASSERT_TRUE(a);
         ASSERT_EQ(a->photos.size(), 1u);
         // The file name tells which photo the album really reaches. A member left at its old
         // number would still find a photo, but it would be later.jpg.
         EXPECT_EQ(photo(c, a->photos.front().value).file_name, "copy.jpg");
       },
       [](const Catalog& c) {
         const auto& in = c.albums().at(AlbumId{1}).photos;
         ASSERT_EQ(in.size(), 3u);
         // The later session put its photo after 1 and 2, so the last member must be that one and
         // not the copy's import, which had the same number.
         EXPECT_EQ(photo(c, in.back().value).file_name, "later.jpg");
       }},
      {"label names", [](Catalog& c) { must(c, ops::SetLabelName{ColorLabel::Red, "Copy red"}); },
       [](Catalog& c) { must(c, ops::SetLabelName{ColorLabel::Blue, "Later blue"}); },
       [](const Catalog& c) { EXPECT_EQ(c.label_names().at(ColorLabel::Red), "Copy red"); },
       [](const Catalog& c) { EXPECT_EQ(c.label_names().at(ColorLabel::Blue), "Later blue"); }},
      {"the keyword list: a keyword added in the copy, another marked a person later",
       [](Catalog& c) { must(c, ops::SetKeyword{"Places|Paris", catalog::keywords::KeywordInfo{}}); },
       [](Catalog& c) {
         catalog::keywords::KeywordInfo info;
         info.person = true;
         must(c, ops::SetKeyword{"People|Ann", info});
       },
       [](const Catalog& c) { EXPECT_TRUE(c.keyword_list().contains(catalog::keywords::key("Places|Paris"))); },
       [](const Catalog& c) { EXPECT_TRUE(c.keyword_list().at(catalog::keywords::key("People|Ann")).info.person); }},
      {"folder records and browsed folders",
       [](Catalog& c) { must(c, ops::SetFolderRecord{"/Photos/2025", catalog::folders::FolderRecord{ColorLabel::Blue}}); },
       [](Catalog& c) { must(c, ops::SetBrowsed{"/Photos/2024/", "2025-03-01T00:00:00"}); },
       [](const Catalog& c) { EXPECT_TRUE(c.folder_records().contains("/Photos/2025")); },
       [](const Catalog& c) {
         // Compares only the time, so the check does not depend on the form in which the folder's
         // path is kept.
         EXPECT_TRUE(std::any_of(c.browsed().begin(), c.browsed().end(),
                                 [](const auto& b) { return b.second == "2025-03-01T00:00:00"; }));
       }},
  };
}

Catalog base_catalog() {
  Catalog c = catalog::testing::sample();
  // The order matters: the rows that erase the first keyword expect it to be "old". Setting the
  // list in the base also keeps it from counting as a change by either side.
  set_meta(c, 3, [](auto& m) { m.keywords = {"old", "kept"}; });
  return c;
}

// Runs every kind three times, with the change in the copy alone, in the later session alone and
// in both. The one-sided runs show that a value passes through unharmed when the other side did
// nothing; the third shows that the two get along.
TEST(CopyMerge, NoValueOfEitherSideIsLost) {
  enum class Side { copy, later, both };
  for (const Kind& k : kinds()) {
    for (Side side : {Side::copy, Side::later, Side::both}) {
      SCOPED_TRACE(std::string(k.what) + (side == Side::copy ? " (copy only)" : side == Side::later ? " (later only)" : " (both)"));
      const Catalog base = base_catalog();
      // Built afresh for each run, so no kind sees what another one did and the base stays as it
      // was before either change.
      Catalog copy = base, later = base;
      if (side != Side::later) k.in_copy(copy);
      if (side != Side::copy) k.later(later);
      auto m = engine::library::merge_kept(base, later, copy.data());
      // Moves only the catalog data out of the result; the counts in m stay readable for the
      // checks below.
      Catalog merged(std::move(m.data));
      // Run before the row's checks, so a merge that leaves something for repair() to report fails
      // even when the row's own values came through.
      EXPECT_TRUE(merged.repair().empty());
      // The helpers and at() throw when a record is gone. Catching that here records a failure and
      // lets the remaining sides and kinds still run.
      try {
        // Skips the copy's check only when both sides changed one value. For the rating row, the
        // copy alone must give 2, while with both sides only the later 3 is checked.
        if (side != Side::later && (side == Side::copy || !k.same)) k.copy_kept(merged);
        if (side != Side::copy) k.later_kept(merged);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      // Nothing counted without a change made later; a change made later
      // is counted, and over the copy's own value only where both changed
      // one value.
      EXPECT_EQ(m.since > 0, side != Side::copy);
      EXPECT_EQ(m.over_copy > 0, side == Side::both && k.same);
      // Numbers handed out later go on past every record's.
      for (const auto& [id, p] : merged.photos()) EXPECT_LT(id.value, merged.data().next_photo);
      for (const auto& [id, a] : merged.albums()) EXPECT_LT(id.value, merged.data().next_album);
      for (const auto& [id, s] : merged.stacks()) EXPECT_LT(id.value, merged.data().next_stack);
    }
  }
}

// All the kinds at once, on one catalog: the copy's and the later
// session's changes all come through together, and the later session's
// count is the values it changed.
TEST(CopyMerge, EveryKindAtOnce) {
  const Catalog base = base_catalog();
  Catalog copy = base, later = base;
  std::vector<Kind> all;
  for (Kind& k : kinds()) {
    // A row where both sides change one value would break the final expectation that over_copy is
    // zero, so such rows are left out.
    if (!k.same) all.push_back(std::move(k));
  }
  // Kinds that touch the same record in a different way each are run on
  // catalogs of their own above; here the ones that go together.
  std::vector<const Kind*> together;
  std::set<std::string> seen;
  for (const Kind& k : all) {
    const std::string w = k.what;
    // Matches words of the row texts, so rewording a row can bring it in or drop it. As an example
    // of why some can't join: "removed in the copy" expects photo 3 to hold exactly "kept", but
    // another row adds "copy" to it. Likewise "imported apart" sets album 1 to three photos,
    // replacing the members an earlier row gave it.
    if (w.find("Black & White") != std::string::npos || w.find("removed in the copy") != std::string::npos ||
        w.find("renamed in the copy") != std::string::npos || w.find("new albums") != std::string::npos ||
        w.find("new stacks") != std::string::npos || w.find("imported apart") != std::string::npos)
      continue;
    // The pointers refer to elements of all, which must not grow or move from here on.
    together.push_back(&k);
  }
  // All changes of a side are made in row order before the single merge, so rows on one record
  // build on each other: photo 1 gets both a title and the keyword "S1KW" in the copy.
  for (const Kind* k : together) k->in_copy(copy);
  for (const Kind* k : together) k->later(later);
  auto m = engine::library::merge_kept(base, later, copy.data());
  Catalog merged(std::move(m.data));
  for (const Kind* k : together) {
    SCOPED_TRACE(k->what);
    k->copy_kept(merged);
    k->later_kept(merged);
  }
  // The sides often touch the same record here, yet not the same value: on photo 1 the copy sets
  // the title and the later session the caption. Counting by record instead of by value would fail
  // this.
  EXPECT_EQ(m.over_copy, 0u);
}

// The count of values changed later: one a field, one a keyword added or
// removed, one a develop control, one a new album; not the history or the
// time of the edit that follow them.
TEST(CopyMerge, TheCountIsTheValuesChanged) {
  const Catalog base = base_catalog();
  Catalog copy = base, later = base;
  set_meta(copy, 5, [](auto& m) { m.keywords.push_back("S1KW"); });
  develop(copy, 6, "Exposure", [](Settings& s) { s.light.exposure = 1.25; });
  new_album(copy, "S1 album", {});
  set_meta(later, 5, [](auto& m) { m.title = "S2 title"; });
  develop(later, 6, "Contrast", [](Settings& s) { s.light.contrast = 30; });
  new_album(later, "S2 album", {});
  auto m = engine::library::merge_kept(base, later, copy.data());
  // The three are photo 5's title, photo 6's contrast and the album "S2 album". The copy's
  // keyword, exposure and album add nothing to this count.
  EXPECT_EQ(m.since, 3u);
  EXPECT_EQ(m.over_copy, 0u);
  // Both new albums took the base's next_album, so one has to move, and it is the copy's. No photo
  // or stack was added, so nothing else clashes.
  EXPECT_EQ(m.renumbered, 1u);
  // Counts photos 5 and 6. The copy's new album is not a photo and is left out.
  EXPECT_EQ(m.from_copy, 2u);
  Catalog merged(std::move(m.data));
  EXPECT_TRUE(has(photo(merged, 5).meta.keywords, "S1KW"));
  EXPECT_EQ(photo(merged, 5).meta.title, "S2 title");
  EXPECT_EQ(photo(merged, 6).develop->light.exposure, 1.25);
  EXPECT_EQ(photo(merged, 6).develop->light.contrast, 30);
  EXPECT_TRUE(album_named(merged, "S1 album"));
  EXPECT_TRUE(album_named(merged, "S2 album"));
  // The later session's album keeps its number (the window may name it).
  EXPECT_EQ(album_named(merged, "S2 album")->id, album_named(later, "S2 album")->id);
}

}  // namespace
}  // namespace copy_merge_test
