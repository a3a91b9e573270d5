// Album creation and smart-album rule commands through Session::execute.
#include <gtest/gtest.h>

#include "catalog/json_forms.hpp"
#include "catalog/testing.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace albums_test {

using catalog::model::AlbumId;
using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;

// Turns success and refusal alike into text, so a test can compare either a JSON reply or an
// "error: ..." message with one string.
std::string run(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

// Photos 1..5 (4 and 5 Local), album 1 (photos 1, 2), folder 2, smart
// album 3 (rating at least 3, library folder /Photos).
Session albums() {
  auto s = engine::testing::session_with(5);
  for (auto id : {4, 5}) {
    // A copy, because the catalog's own photo is removed two lines down before the changed one is
    // added under the same id.
    auto p = *s.catalog.photo(P(id));
    p.local = true;
    catalog::testing::must(s.catalog, ops::RemovePhoto{P(id)});
    catalog::testing::must(s.catalog, ops::AddPhoto{p});
  }
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(1, "Trip", {}, false, {1, 2})});
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(2, "Folder", {}, true)});
  auto smart = catalog::testing::album(3, "Good");
  // Holding a Filter, even an empty one, is what makes the album smart. It has to be set before
  // the fields below are written through it.
  smart.smart = catalog::query::Filter{};
  smart.smart->rating = 3;
  smart.smart->library_folder = "/Photos";
  catalog::testing::must(s.catalog, ops::AddAlbum{smart});
  // Later counts rest on this rating: photo 1 passes a minimum of 2 or 4 and fails a minimum of 5.
  catalog::testing::must(s.catalog, ops::SetRating{P(1), 4});
  return s;
}

TEST(AlbumCreate, NamesFoldersAndTheSelection) {
  auto s = albums();
  // Without its name, no album is made.
  for (const char* nameless : {"{}", R"({"addSelected":true})"}) {
    EXPECT_EQ(run(s, "album.create", nameless), "error: invalid parameters for `album.create`: missing `name`") << nameless;
  }
  // The handler itself would answer "missing `name`" to a null, so this wording shows that
  // parameter types are checked before the handler runs.
  EXPECT_EQ(run(s, "album.create", R"({"name":null})"), "error: invalid parameters for `album.create`: `name` must be text");
  EXPECT_EQ(s.catalog.album(AlbumId{4}), nullptr);
  // The fixture uses ids 1 to 3, so getting 4 here shows that the refused requests above took no
  // id.
  EXPECT_EQ(run(s, "album.create", R"({"name":"Untitled"})"), R"({"id":4,"skipped":0})");
  EXPECT_EQ(s.catalog.album(AlbumId{4})->name, "Untitled");
  EXPECT_EQ(s.undo.back().label, "New Album");
  EXPECT_EQ(run(s, "album.create", R"({"name":"   "})"), "error: invalid parameters for `album.create`: empty name");

  // A mix on purpose: 4 and 5 are Local, 9 is unknown, and only 2 and 3 can enter an album, in
  // that order.
  s.selection.ids = {P(4), P(2), P(9), P(5), P(3)};
  s.selection.active = P(2);
  // `skipped` is 0 although two Local photos are selected, because a folder never looks at the
  // selection. The name arrives with spaces and is stored trimmed.
  EXPECT_EQ(run(s, "album.create", R"({"name":" Box ","folder":true,"addSelected":true})"), R"({"id":5,"skipped":0})");
  EXPECT_TRUE(s.catalog.album(AlbumId{5})->folder);
  EXPECT_TRUE(s.catalog.album(AlbumId{5})->photos.empty());
  EXPECT_EQ(s.undo.back().label, "New Folder");
  // `ids` does not replace the selection here: photo 1 is not added. The 2 skipped are photos 4
  // and 5, with 9 left out of the count.
  EXPECT_EQ(run(s, "album.create", R"({"name":"Picks","parent":5,"addSelected":true,"ids":[1]})"),
            R"({"id":6,"skipped":2})");
  const auto* made = s.catalog.album(AlbumId{6});
  EXPECT_EQ(made->name, "Picks");
  EXPECT_EQ(made->parent, AlbumId{5});
  EXPECT_EQ(made->photos, (std::vector<PhotoId>{P(2), P(3)}));  // 9 names no photo: left out
  EXPECT_EQ(made->cover, P(2));
  s.selection.ids = {P(4), P(5)};
  // A selection of nothing but Local photos still makes the album, empty, and reports both as
  // skipped.
  EXPECT_EQ(run(s, "album.create", R"({"name":"Locals","addSelected":true})"), R"({"id":7,"skipped":2})");
  EXPECT_TRUE(s.catalog.album(AlbumId{7})->photos.empty());
  EXPECT_TRUE(run(s, "album.create", R"({"parent":1})").starts_with("error: "));  // not a folder
  EXPECT_EQ(s.catalog.album(AlbumId{8}), nullptr);
}

TEST(AlbumCreateSmart, FromRulesAndFromTheView) {
  auto s = albums();
  // No `name` is sent, so the fallback "Smart Album" is used. Photo 1, rated 4, is the one match
  // for a rating of at least 4.
  EXPECT_EQ(run(s, "album.createSmart",
                R"({"rules":{"ruleSet":{"match":"all","rules":[{"field":"rating","op":"gte","value":4}]}}})"),
            R"({"count":1,"id":4})");
  const auto* smart = s.catalog.album(AlbumId{4});
  EXPECT_EQ(smart->name, "Smart Album");
  ASSERT_TRUE(smart->smart && smart->smart->rule_set);
  // The rating condition lives in the rule set and is not copied to the filter's own `rating`
  // field.
  EXPECT_EQ(smart->smart->rating, 0);
  const auto albums_before = s.catalog.albums().size();
  // A null `rules` is still a given key, so it is refused instead of falling back to the view.
  EXPECT_TRUE(run(s, "album.createSmart", R"({"rules":null})").starts_with("error: invalid parameters for `album.createSmart`: "));
  EXPECT_EQ(s.catalog.albums().size(), albums_before);

  // The view shows album 1, which holds photos 1 and 2, with a minimum rating of 2. Photo 1 passes
  // with its 4, giving the count of 1 below.
  s.source = view::LibrarySource::album_of(AlbumId{1});
  s.filter.rating = 2;
  EXPECT_EQ(run(s, "album.createSmart", R"({"name":"View"})"), R"({"count":1,"id":5})");
  EXPECT_EQ(*s.catalog.album(AlbumId{5})->smart, s.view_rules());
  // The album being viewed becomes part of the stored rules, not just the filter settings.
  EXPECT_EQ(s.catalog.album(AlbumId{5})->smart->album, AlbumId{1});
}

TEST(AlbumRuleFields, TheVocabulary) {
  auto s = albums();
  auto r = s.execute("album.ruleFields", j("{}"));
  ASSERT_TRUE(r);
  const auto& list = r->as_array();
  // An assertion rather than an expectation, since the checks below index up to entry 46. Adding a
  // field to the vocabulary changes this number.
  ASSERT_EQ(list.size(), 47u);
  // Pins the shape of an entry without choices: a null `group`, and neither `choices` nor
  // `choiceLabels`.
  EXPECT_EQ(json::to_text(list[0]),
            R"({"field":"rating","group":null,"kind":"number","label":"Rating","ops":[{"label":"is","op":"is"},)"
            R"({"label":"isn't","op":"isNot"},{"label":"is ≥","op":"gte"},{"label":"is ≤","op":"lte"},)"
            R"({"label":"is >","op":"gt"},{"label":"is <","op":"lt"},{"label":"is between","op":"between"}]})");
  // `choiceLabels` prints sorted by key (none, pick, reject), while `choices` keeps the table's
  // order (pick, reject, none).
  EXPECT_EQ(json::to_text(list[1]),
            R"({"choiceLabels":{"none":"Unflagged","pick":"Picked","reject":"Rejected"},"choices":["pick","reject","none"],)"
            R"("field":"flag","group":null,"kind":"choice","label":"Pick Flag","ops":[{"label":"is","op":"is"},)"
            R"({"label":"isn't","op":"isNot"}]})");
  EXPECT_EQ(list[4].find("field")->as_string(), "album");
  EXPECT_EQ(list[4].find("group")->as_string(), "Source");
  EXPECT_EQ(list[46].find("field")->as_string(), "bestOfGroup");
  int choices = 0;
  // Only fields of the choice kind carry the `choices` key, so this counts those fields.
  for (const auto& f : list) choices += f.find("choices") ? 1 : 0;
  EXPECT_EQ(choices, 6);
}

TEST(AlbumSetRules, MergeReplaceRenameAndTheView) {
  auto s = albums();
  const std::string e = "error: invalid parameters for `album.setRules`: ";
  EXPECT_EQ(run(s, "album.setRules", R"({"rules":{}})"), e + "missing album `id`");
  // An ordinary album, a folder and an unknown id, which share one refusal.
  for (auto id : {1, 2, 9}) {
    EXPECT_EQ(run(s, "album.setRules", R"({"id":)" + std::to_string(id) + R"(,"rules":{}})"), e + "not a smart album");
  }
  // A merge: rating 0 lifts the minimum of 3 and the flag is added, while the library folder,
  // which is not mentioned, stays.
  EXPECT_EQ(run(s, "album.setRules", R"({"id":3,"rules":{"rating":0,"flag":"pick"}})"), R"({"count":0})");
  auto rules = *s.catalog.album(AlbumId{3})->smart;
  EXPECT_EQ(rules.rating, 0);
  EXPECT_EQ(rules.library_folder, "/Photos");
  EXPECT_EQ(run(s, "album.setRules", R"({"id":3,"replace":true,"rules":{"kind":"raw"}})"), R"({"count":0})");
  // Copied again after the replace. This value, with kind raw and no flag, is the baseline that
  // the undo and rename checks below compare against.
  rules = *s.catalog.album(AlbumId{3})->smart;
  EXPECT_EQ(rules.flag, std::nullopt);
  EXPECT_EQ(rules.library_folder, "/Photos");  // replacing keeps the library-folder restriction

  const auto steps = s.undo.size();
  // A null `kind` clears that condition, and with a minimum rating of 4 photo 1 matches, so the
  // count rises from 0 to 1.
  EXPECT_EQ(run(s, "album.setRules", R"({"id":3,"name":"  Best  ","rules":{"kind":null,"rating":4}})"), R"({"count":1})");
  EXPECT_EQ(s.catalog.album(AlbumId{3})->name, "Best");
  // Name and rules changed together, yet only one undo step was added.
  EXPECT_EQ(s.undo.size(), steps + 1);
  ASSERT_TRUE(s.undo_step());
  EXPECT_EQ(s.catalog.album(AlbumId{3})->name, "Good");
  // The single undo brought back the rules along with the name.
  EXPECT_EQ(s.catalog.album(AlbumId{3})->smart->kind, rules.kind);
  // A name alone renames and keeps the rules; the same name adds no rename.
  EXPECT_EQ(run(s, "album.setRules", R"({"id":3,"name":"Keepers"})"), R"({"count":0})");
  EXPECT_EQ(s.catalog.album(AlbumId{3})->name, "Keepers");
  EXPECT_EQ(*s.catalog.album(AlbumId{3})->smart, rules);

  // From the view: only the album including itself stops it.
  auto view = json::from_value<catalog::query::Filter>(
      j(R"({"ruleSet":{"match":"all","rules":[{"field":"album","op":"is","value":3}]}})"));
  // Asserted because the value is dereferenced on the next line. The rule says "in album 3" and is
  // about to be given to album 3 itself.
  ASSERT_TRUE(view) << view.error().message();
  s.filter = *view;
  auto r = run(s, "album.setRules", R"({"id":3,"fromView":true})");
  EXPECT_TRUE(r.starts_with(e)) << r;
  // Drops the self-referring rule, so that the next request is not stopped by it.
  s.filter = {};
  s.filter.rating = 5;
  // Both sources are given and the view wins: rating 5 is stored, not 1. Photo 1 has only 4, hence
  // the count of 0.
  EXPECT_EQ(run(s, "album.setRules", R"({"id":3,"fromView":true,"rules":{"rating":1}})"), R"({"count":0})");
  EXPECT_EQ(s.catalog.album(AlbumId{3})->smart->rating, 5);
}

}  // namespace
}  // namespace engine

namespace engine {
namespace albums_test {

// Top level: folder F (10) holding folder G (11) holding albums X (12) and
// Y (13); albums A (20), B (21), C (22); photos 1..5, 5 Local.
Session tree() {
  auto s = engine::testing::session_with(5);
  auto p = *s.catalog.photo(P(5));
  p.local = true;
  catalog::testing::must(s.catalog, ops::RemovePhoto{P(5)});
  catalog::testing::must(s.catalog, ops::AddPhoto{p});
  using catalog::testing::album;
  // Parents are listed before their children, so each parent already exists when an album naming
  // it is added. The highest id is 22, which makes 23 the next one handed out.
  for (const auto& a : {album(10, "F", {}, true), album(11, "G", 10, true), album(12, "X", 11, false, {1}),
                        album(13, "Y", 11), album(20, "A"), album(21, "B"), album(22, "C")}) {
    catalog::testing::must(s.catalog, ops::AddAlbum{a});
  }
  return s;
}

std::vector<std::string> order_at_top(const Session& s) {
  std::vector<std::string> out;
  for (const auto* a : s.catalog.album_children(std::nullopt)) {
    // The name followed by the stored position, or "-" when there is none: "A2" sits at position
    // 2, and "A-" has never been placed or has been sorted since.
    out.push_back(a->name + (a->order ? std::to_string(*a->order) : "-"));
  }
  return out;
}

TEST(AlbumOrganize, ReorderAndSort) {
  auto s = tree();
  EXPECT_EQ(order_at_top(s), (std::vector<std::string>{"F-", "A-", "B-", "C-"}));
  // None of the four siblings has a position yet, so placing C before A numbers them all, which
  // gives 4 changes.
  EXPECT_EQ(run(s, "album.reorder", R"({"id":22,"before":20})"), R"({"changed":4})");
  EXPECT_EQ(order_at_top(s), (std::vector<std::string>{"F0", "C1", "A2", "B3"}));
  EXPECT_EQ(s.undo.back().label, "Reorder Album");
  // C already stands right before A, so repeating the request changes nothing.
  EXPECT_EQ(run(s, "album.reorder", R"({"id":22,"before":20})"), R"({"changed":0})");
  // Naming the album itself as `before` changes nothing, even with another `parent` in the
  // request.
  EXPECT_EQ(run(s, "album.reorder", R"({"id":22,"before":22,"parent":10})"), R"({"changed":0})");
  // Without `before` the album goes last. F keeps position 0 while A, B and C get new ones, so 3
  // change.
  EXPECT_EQ(run(s, "album.reorder", R"({"id":22})"), R"({"changed":3})");
  EXPECT_EQ(order_at_top(s), (std::vector<std::string>{"F0", "A1", "B2", "C3"}));

  const std::string e = "error: invalid parameters for `album.reorder`: ";
  // Album 21 exists but sits at the top level, not in folder 11.
  EXPECT_EQ(run(s, "album.reorder", R"({"id":20,"parent":11,"before":21})"), e + "`before` is not inside that folder");
  // 20 is an album and 10 a folder, and the two kinds are not placed among each other.
  EXPECT_EQ(run(s, "album.reorder", R"({"id":20,"before":10})"),
            e + "folders are placed among folders and albums among albums");
  EXPECT_EQ(run(s, "album.reorder", R"({"id":20,"before":"x"})"), e + "`before` must be a whole number \u2265 0 or null");
  EXPECT_EQ(run(s, "album.reorder", R"({"id":20,"parent":"x"})"), e + "`parent` must be a whole number \u2265 0 or null");
  EXPECT_EQ(run(s, "album.reorder", R"({"id":99})"), e + "no such album");
  EXPECT_EQ(run(s, "album.reorder", R"({})"), e + "missing album `id`");
  // Into another folder: moved, then placed (a folder after the folders).
  EXPECT_EQ(run(s, "album.reorder", R"({"id":21,"parent":11,"before":12})"), R"({"changed":4})");
  EXPECT_EQ(s.catalog.album(AlbumId{21})->parent, AlbumId{11});

  // Sorting removes the stored positions. With B moved away, F, A and C are the three that had
  // one, and a second run finds nothing left to clear.
  EXPECT_EQ(run(s, "album.sort", "{}"), R"({"changed":3})");
  EXPECT_EQ(order_at_top(s), (std::vector<std::string>{"F-", "A-", "C-"}));
  EXPECT_EQ(run(s, "album.sort", "{}"), R"({"changed":0})");
  // Folder 11 now holds X, Y and B, each numbered when B was placed there, so 3 change.
  EXPECT_EQ(run(s, "album.sort", R"({"parent":11})"), R"({"changed":3})");
}

TEST(AlbumOrganize, RenameMoveAndDelete) {
  auto s = tree();
  // A rename stores the name untrimmed and accepts a single space, where album.create would refuse
  // it.
  EXPECT_EQ(run(s, "album.rename", R"({"id":20,"name":" "})"), "null");
  EXPECT_EQ(s.catalog.album(AlbumId{20})->name, " ");
  EXPECT_EQ(run(s, "album.rename", R"({"id":20})"), "error: invalid parameters for `album.rename`: missing name");
  EXPECT_TRUE(run(s, "album.rename", R"({"id":99,"name":"x"})").starts_with("error: "));
  // Leaving out `parent` moves the album to the top level.
  EXPECT_EQ(run(s, "album.move", R"({"id":12})"), "null");
  EXPECT_EQ(s.catalog.album(AlbumId{12})->parent, std::nullopt);
  // F contains G, so moving F into G would make a folder its own ancestor.
  EXPECT_TRUE(run(s, "album.move", R"({"id":10,"parent":11})").starts_with("error: "));

  // X goes back under G so that the delete below has three levels to take away.
  ASSERT_EQ(run(s, "album.move", R"({"id":12,"parent":11})"), "null");
  // The view shows an album that is about to go with its folder, which sets up the check on the
  // source after the delete.
  s.source = view::LibrarySource::album_of(AlbumId{12});
  const auto photos = s.catalog.photos().size();
  EXPECT_EQ(run(s, "album.delete", R"({"id":10})"), "null");
  EXPECT_EQ(s.undo.back().label, "Delete Folder");
  for (auto id : {10, 11, 12, 13}) EXPECT_EQ(s.catalog.album(AlbumId{static_cast<std::uint64_t>(id)}), nullptr);
  // Deleting albums leaves the photos in the catalog.
  EXPECT_EQ(s.catalog.photos().size(), photos);
  // With the viewed album gone, the source falls back to the default.
  EXPECT_EQ(s.source, view::LibrarySource{});
  // One undo restores the whole tree, with the photos and parents of the albums inside it.
  ASSERT_TRUE(s.undo_step());
  EXPECT_EQ(s.catalog.album(AlbumId{12})->photos, (std::vector<PhotoId>{P(1)}));
  EXPECT_EQ(s.catalog.album(AlbumId{13})->parent, AlbumId{11});
  EXPECT_EQ(run(s, "album.delete", R"({"id":99})"), "error: invalid parameters for `album.delete`: no such album");
}

TEST(AlbumOrganize, PhotosCoversTargetsAndTheQuickCollection) {
  auto s = tree();
  // Photo 1 is selected to show that explicit `ids` take its place: it does not turn up in the
  // album below.
  s.selection = view::Selection::single(P(1));
  const std::string e = "error: invalid parameters for `album.addPhotos`: ";
  // Photos 2 and 3 are added and 5 is skipped as Local. The repeated 2 and the unknown 77 appear
  // in neither number.
  EXPECT_EQ(run(s, "album.addPhotos", R"({"id":20,"ids":[2,5,3,2,77]})"), R"({"added":2,"skipped":1})");
  EXPECT_EQ(s.catalog.album(AlbumId{20})->photos, (std::vector<PhotoId>{P(2), P(3)}));
  // The album had no cover, so it took the first photo added.
  EXPECT_EQ(s.catalog.album(AlbumId{20})->cover, P(2));
  const auto steps = s.undo.size();
  EXPECT_EQ(run(s, "album.addPhotos", R"({"id":20,"ids":[3]})"), R"({"added":0,"skipped":0})");
  // Adding a photo that is already there adds nothing, yet still leaves an undo step.
  EXPECT_EQ(s.undo.size(), steps + 1);
  // When Local photos are all that was given, the request is refused instead of reporting them as
  // skipped.
  EXPECT_EQ(run(s, "album.addPhotos", R"({"id":20,"ids":[5]})"),
            e + "only Local photos: albums hold library photos (Add to My Photos first)");
  EXPECT_EQ(run(s, "album.addPhotos", R"({"id":10,"ids":[1]})"), e + "smart albums and folders can't hold photos");

  EXPECT_EQ(run(s, "album.removePhotos", R"({"id":20,"ids":[2]})"), "null");
  EXPECT_EQ(s.catalog.album(AlbumId{20})->photos, (std::vector<PhotoId>{P(3)}));
  EXPECT_EQ(s.catalog.album(AlbumId{20})->cover, P(2));  // the cover stays
  s.selection = view::Selection::single(P(4));
  // Without `photo` the selected photo is used. Photo 4 is not in the album, so a cover need not
  // be one of its photos.
  EXPECT_EQ(run(s, "album.setCover", R"({"id":20})"), "null");
  EXPECT_EQ(s.catalog.album(AlbumId{20})->cover, P(4));
  const auto cover_steps = s.undo.size();
  EXPECT_EQ(run(s, "album.setCover", R"({"id":20,"photo":88})"),
            "error: invalid parameters for `album.setCover`: no such photo 88");
  EXPECT_EQ(s.catalog.album(AlbumId{20})->cover, P(4));
  EXPECT_EQ(s.undo.size(), cover_steps);

  // The target: the Quick Collection, made on first use as its own step.
  EXPECT_EQ(run(s, "album.clearQuick", "{}"), "null");
  s.selection.ids = {P(1), P(2)};
  const auto before = s.undo.size();
  // Album 23 is the next free id after the fixture's 22.
  EXPECT_EQ(run(s, "album.toggleTarget", "{}"),
            R"({"added":true,"album":23,"count":2,"name":"Quick Collection","skipped":0})");
  EXPECT_EQ(s.undo.size(), before + 2);
  // Index `before` is the first of the two new steps: the album's creation comes first, then the
  // adding.
  EXPECT_EQ(s.undo[before].label, "New Quick Collection");
  EXPECT_EQ(s.undo.back().label, "Add to Target Album");
  // Photo 1 is already in the album, so the toggle takes it out and leaves one photo. The Local
  // photo 5 only counts as skipped.
  EXPECT_EQ(run(s, "album.toggleTarget", R"({"ids":[1,5]})"),
            R"({"added":false,"album":23,"count":1,"name":"Quick Collection","skipped":1})");
  // The cover is now the remaining photo, whereas album.removePhotos above left the removed photo
  // as cover.
  EXPECT_EQ(s.catalog.album(AlbumId{23})->cover, P(2));
  EXPECT_EQ(run(s, "album.clearQuick", "{}"), "null");
  // Clearing empties the album but keeps it under the same id.
  EXPECT_TRUE(s.catalog.album(AlbumId{23})->photos.empty());
  EXPECT_EQ(s.undo.back().label, "Clear Quick Collection");

  EXPECT_EQ(run(s, "album.setTarget", R"({"id":10})"),
            "error: invalid parameters for `album.setTarget`: smart albums and folders can't hold photos");
  EXPECT_EQ(run(s, "album.setTarget", R"({"id":21})"), R"({"target":21})");
  // The toggle now goes to B instead of the Quick Collection, because the target was set just
  // before.
  EXPECT_EQ(run(s, "album.toggleTarget", R"({"ids":[4]})"),
            R"({"added":true,"album":21,"count":1,"name":"B","skipped":0})");
  // A null `id` unsets the target, where a folder's id is refused.
  EXPECT_EQ(run(s, "album.setTarget", R"({"id":null})"), R"({"target":null})");
}

}  // namespace
}  // namespace engine
