// The library family's view, selection and marks commands end to end
// through Session::execute on catalogs built here.
#include <gtest/gtest.h>

#include "catalog/testing.hpp"
#include "engine/cmd/library/library.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace library_view_test {

using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;

std::string text(const Result& r) { return engine::testing::result_text(r); }
// Success and refusal both come back as one string, so a single EXPECT_EQ covers either: JSON text
// for an answer, `null` for a command with nothing to say, `error: ...` for a refusal.
std::string run(Session& s, std::string_view id, std::string_view params) { return text(s.execute(id, j(params))); }

// Keeps the order of the list, so the comparisons below check the order of a selection as well as
// its members.
std::vector<std::uint64_t> ids_of(const std::vector<PhotoId>& list) {
  std::vector<std::uint64_t> out;
  for (auto p : list) out.push_back(p.value);
  return out;
}

// A session of photos 1..6 sorted by capture date ascending (1 first),
// album 1 ("Trip": photos 1, 2), folder 2, smart album 3 (rated 4 or more).
Session six() {
  auto s = engine::testing::session_with(6);
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(1, "Trip", {}, false, {1, 2})});
  catalog::testing::must(s.catalog, ops::AddAlbum{catalog::testing::album(2, "Folder", {}, true)});
  auto smart = catalog::testing::album(3, "Good");
  // The album becomes smart by holding a filter, which has to be there before its rating can be
  // set through it. No photo reaches rating 4 in a fresh session, so album 3 starts empty.
  smart.smart = catalog::query::Filter{};
  smart.smart->rating = 4;
  catalog::testing::must(s.catalog, ops::AddAlbum{smart});
  s.sort.key = catalog::query::SortKey::FileName;
  s.sort.ascending = true;
  return s;
}

TEST(LibrarySource, KindsRefusalsAndTheSelection) {
  auto s = six();
  const std::string e = "error: invalid parameters for `library.source`: ";
  // The rows are refusals only. Kinds are matched with their case, so `All` is unknown, and folder
  // 2 gets the same answer as album 9, which does not exist. A path of three spaces counts as no
  // path at all.
  for (const auto& [params, answer] : std::vector<std::pair<std::string, std::string>>{
           {R"({"kind":"folder"})", e + "unknown source `folder`"},
           {R"({"kind":"All"})", e + "unknown source `All`"},
           {R"({"kind":"album"})", e + "missing album `id`"},
           {R"({"kind":"album","id":2})", e + "no such album"},
           {R"({"kind":"album","id":9})", e + "no such album"},
           {R"({"kind":"libraryFolder","path":"   "})", e + "libraryFolder needs the `path` of a folder from library.folders"},
           {R"({"kind":"libraryFolder","path":"/"})", e + "the startup disk's path covers every disk: choose a folder in it"},
           {R"({"kind":"libraryFolder","path":"/Elsewhere"})", e + "/Elsewhere: no photo in the library was imported from it"},
       }) {
    EXPECT_EQ(run(s, "library.source", params), answer) << params;
  }
  EXPECT_EQ(s.source, view::LibrarySource{});  // refusals change nothing

  // Photos 1 and 2 are both in album 1, so switching to that album leaves the whole selection
  // standing. The next switch, to album 3, is the one that has to move it.
  s.selection.ids = {P(1), P(2)};
  s.selection.active = P(2);
  EXPECT_EQ(run(s, "library.source", R"({"kind":"album","id":1})"), R"({"count":2})");
  EXPECT_EQ(ids_of(s.selection.ids), (std::vector<std::uint64_t>{1, 2}));  // the active photo is still shown
  // Rating photo 5 with 4 makes it the sole member of smart album 3. Active photo 2 is then out of
  // view, so the selection and the active photo both move to 5.
  catalog::testing::must(s.catalog, ops::SetRating{P(5), 4});
  EXPECT_EQ(run(s, "library.source", R"({"kind":"album","id":3})"), R"({"count":1})");  // smart albums are shown
  EXPECT_EQ(ids_of(s.selection.ids), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(s.selection.active, P(5));
  // Empty parameters are a request, not a refusal: they show the whole library again, all six
  // photos.
  EXPECT_EQ(run(s, "library.source", "{}"), R"({"count":6})");
  EXPECT_EQ(s.source.kind, view::LibrarySource::Kind::All);

  // A folder can be a filter or the source, not both. Choosing `/Photos/2024` as the source
  // therefore clears the `/Photos` filter set here, and the filter command further down is refused
  // while that source is shown.
  s.filter.library_folder = "/Photos";
  EXPECT_EQ(run(s, "library.source", R"({"kind":"libraryFolder","path":"/Photos/2024"})"), R"({"count":6})");
  EXPECT_EQ(s.library_folder, "/Photos/2024");
  EXPECT_EQ(s.filter.library_folder, std::nullopt);
  EXPECT_EQ(run(s, "library.filter", R"({"libraryFolder":"/Photos"})"),
            "error: invalid parameters for `library.filter`: a folder is already shown (library.source): show another "
            "source first");
  // A blank folder means no folder, so it passes although a folder source is shown. The rating in
  // the same call still applies, and photo 5, rated 4, is the one photo with 2 or more.
  EXPECT_EQ(run(s, "library.filter", R"({"libraryFolder":"  ","rating":2})"), R"({"count":1})");
  EXPECT_EQ(s.filter.library_folder, std::nullopt);
  // Filter calls merge into the filter already set, so leaving `rating` out would keep the 2 from
  // the call above; 0 has to be given to bring back all six.
  EXPECT_EQ(run(s, "library.filter", R"({"rating":0})"), R"({"count":6})");
}

TEST(LibrarySort, KeysGroupsSeedsAndShuffles) {
  auto s = six();
  const auto before = s.sort;
  const std::string e = "error: invalid parameters for `library.sort`: ";
  const std::string seed = "seed must be an integer from 0 to 2^53 - 1";
  // 9007199254740992 is 2^53, one past the largest seed allowed. The other rows are a negative
  // number, a fraction and a number written as text. Sort and shuffle share the rule and its
  // wording, and differ just in the command named.
  for (auto params : {R"({"seed":9007199254740992})", R"({"seed":-1})", R"({"seed":1.5})", R"({"seed":"1"})"}) {
    EXPECT_EQ(run(s, "library.sort", params), e + seed) << params;
    EXPECT_EQ(run(s, "library.shuffle", params), "error: invalid parameters for `library.shuffle`: " + seed);
  }
  // The valid `ascending` beside the bad group must not be applied either; the comparison of the
  // whole sort with `before` would show it.
  EXPECT_EQ(run(s, "library.sort", R"({"group":"week","ascending":false})"), e + "group must be auto|none|day|month|year");
  EXPECT_TRUE(run(s, "library.sort", R"({"key":"size"})").starts_with(e));
  EXPECT_TRUE(run(s, "library.sort", R"({"key":null})").starts_with(e));
  EXPECT_EQ(s.sort, before);  // refusals change nothing

  // 9007199254740991 is 2^53 - 1, the top of the range, and must be stored to the last digit.
  // `OFF`, in capitals, is accepted as no grouping.
  EXPECT_EQ(run(s, "library.sort", R"({"seed":9007199254740991,"group":"OFF","ascending":true})"), "null");
  EXPECT_EQ(s.sort.seed, 9007199254740991u);
  EXPECT_EQ(s.sort.group, catalog::dates::GroupBy::None);
  EXPECT_TRUE(s.sort.ascending);
  // A null seed counts as not given: the old seed stays, and so does the group, which this call
  // leaves out.
  EXPECT_EQ(run(s, "library.sort", R"({"seed":null,"ascending":false})"), "null");
  EXPECT_EQ(s.sort.group, catalog::dates::GroupBy::None);
  EXPECT_EQ(s.sort.seed, 9007199254740991u);
  // Values of the wrong kind are refused before anything changes.
  const auto sorted = s.sort;
  EXPECT_EQ(run(s, "library.sort", R"({"ascending":1})"), e + "`ascending` must be true or false");
  EXPECT_EQ(run(s, "library.sort", R"({"group":3})"), e + "`group` must be text");
  EXPECT_EQ(s.sort, sorted);

  // A new seed is mixed from the clock's text and the old seed (checked
  // against a SplitMix64 reference); random twice keeps the order.
  s.sort.seed = 0;
  ASSERT_EQ(run(s, "library.sort", R"({"key":"random"})"), "null");
  // The exact number can be expected because the test session's clock gives a fixed text and the
  // old seed was set to 0. A change to the mixing, or to how the clock is written, changes this
  // value and the one after the shuffle.
  EXPECT_EQ(s.sort.seed, 2907099217686768u);
  const auto order = s.visible_cloned();
  // The key is already random, so this call draws no new seed, and the photos stay where the user
  // last saw them.
  ASSERT_EQ(run(s, "library.sort", R"({"key":"random"})"), "null");
  EXPECT_EQ(s.sort.seed, 2907099217686768u);
  EXPECT_EQ(s.visible_cloned(), order);
  // Shuffle draws a new seed each time. The clock has not moved here, so the old seed in the mix
  // is what makes the result differ.
  ASSERT_EQ(run(s, "library.shuffle", "{}"), "null");
  EXPECT_EQ(s.sort.seed, 6422922911952461u);  // same second, another seed
  // A seed that is given is stored as it is, without mixing, so a known order can be asked for
  // again.
  ASSERT_EQ(run(s, "library.shuffle", R"({"seed":7})"), "null");
  EXPECT_EQ(s.sort.seed, 7u);

  EXPECT_EQ(run(s, "library.groups", R"({"by":"week"})"),
            "error: invalid parameters for `library.groups`: by must be auto|none|day|month|year");
  // The key was left on random above. By capture date all six photos fall in February 2024, which
  // makes one group of 6 that starts at row 0.
  s.sort.key = catalog::query::SortKey::CaptureDate;
  auto groups = s.execute("library.groups", j(R"({"by":"month"})"));
  ASSERT_TRUE(groups);
  EXPECT_EQ(json::to_text(*groups), R"([{"count":6,"key":"2024-02","label":"February 2024","start":0}])");
}

TEST(LibrarySelect, ModesRefusalsAndSteps) {
  auto s = six();
  const std::string e = "error: invalid parameters for `library.select`: ";
  // Replace stores the ids as given: a photo named twice is held twice, and the answer is the
  // length of that list.
  EXPECT_EQ(run(s, "library.select", R"({"ids":[3,3]})"), R"({"selected":2})");
  // One unknown id refuses the whole call: photo 5 is not selected on its own, since every id is
  // looked up before the selection changes.
  EXPECT_EQ(run(s, "library.select", R"({"ids":[5,7]})"), e + "no such photo 7");
  EXPECT_EQ(run(s, "library.select", R"({"ids":[5,4]})"), R"({"selected":2})");
  EXPECT_EQ(run(s, "library.select", R"({"ids":[4],"mode":"Replace"})"), e + "unknown mode `Replace`");
  // With no ids the list is emptied, yet `active` is still honoured, so photo 4 is active without
  // being selected. It is the anchor for the range below.
  EXPECT_EQ(run(s, "library.select", R"({"ids":[],"active":4})"), R"({"selected":0})");
  EXPECT_EQ(s.selection.active, P(4));
  // Range from an anchor the filter hides selects the clicked photo alone.
  s.filter.rating = 1;
  // With the filter at 1 star or more, rating photos 2 and 5 makes the view 2, 5. Anchor 4 is not
  // in it, so there is no stretch to select between 4 and 5.
  catalog::testing::must(s.catalog, ops::SetRating{P(2), 1});
  catalog::testing::must(s.catalog, ops::SetRating{P(5), 1});
  EXPECT_EQ(run(s, "library.select", R"({"ids":[5],"mode":"range"})"), R"({"selected":1})");
  EXPECT_EQ(ids_of(s.selection.ids), (std::vector<std::uint64_t>{5}));
  s.filter = {};

  // Steps clamp without wrapping; rows 0 is one place, 5,000,000 the end.
  EXPECT_EQ(run(s, "library.select", R"({"ids":[6]})"), R"({"selected":1})");
  // Photo 6 was just selected, which made it active. It is the last in the view, so next stays on
  // it and does not go round to 1.
  EXPECT_EQ(run(s, "library.next", "{}"), R"({"active":6})");
  // From here each step starts where the one before ended: 6 goes to 5, then 1, stays at 1, then
  // goes two places to 3.
  EXPECT_EQ(run(s, "library.up", R"({"rows":0})"), R"({"active":5})");
  EXPECT_EQ(run(s, "library.up", R"({"rows":5000000})"), R"({"active":1})");
  EXPECT_EQ(run(s, "library.previous", "{}"), R"({"active":1})");
  EXPECT_EQ(run(s, "library.down", R"({"rows":2})"), R"({"active":3})");
  // The refused call must not move anything: the active photo is still 3, as the next step of one
  // place to 4 shows.
  EXPECT_EQ(run(s, "library.down", R"({"rows":"9"})"), "error: invalid parameters for `library.down`: `rows` must be a number");
  EXPECT_EQ(run(s, "library.down", R"({"rows":1})"), R"({"active":4})");
  s.selection = {};
  EXPECT_EQ(run(s, "library.previous", "{}"), R"({"active":1})");  // no active photo: the first
  // No photo has 5 stars, so there is nothing to step to. The answer is null, not an object with
  // an empty `active`.
  s.filter.rating = 5;
  EXPECT_EQ(run(s, "library.next", "{}"), "null");  // an empty view
}

TEST(LibrarySelectBy, ConditionsAndRefusals) {
  auto s = six();
  // Ratings after this loop: photo 1 has 5, 2 has 3, 3 has 4, 4 has 2, and 5 and 6 have 0. The
  // counts in the table below all come from these.
  for (auto [id, r] : std::vector<std::pair<std::uint64_t, std::uint8_t>>{{1, 5}, {2, 3}, {3, 4}, {4, 2}}) {
    catalog::testing::must(s.catalog, ops::SetRating{P(id), r});
  }
  catalog::testing::must(s.catalog, ops::SetLabel{P(2), catalog::model::ColorLabel::Red});
  catalog::testing::must(s.catalog, ops::SetFlag{P(3), catalog::model::Flag::Pick});
  const std::string e = "error: invalid parameters for `library.selectBy`: ";
  // Rating 9 is held to 5 and finds photo 1. `lte` 3 finds photos 2, 4, 5 and 6, as unrated photos
  // count as 0. Conditions combine, so pick with 4 stars leaves photo 3. Labels are read in any
  // case, flags in lower case alone. A rating written as text counts as not given, which leaves no
  // condition and is refused.
  for (const auto& [params, answer] : std::vector<std::pair<std::string, std::string>>{
           {R"({"rating":9})", R"({"selected":1})"},
           {R"({"rating":3})", R"({"selected":3})"},
           {R"({"rating":3,"ratingOp":"lte"})", R"({"selected":4})"},
           {R"({"rating":3,"ratingOp":"eq"})", R"({"selected":1})"},
           {R"({"rating":3,"ratingOp":"lt"})", e + "ratingOp must be gte|eq|lte"},
           {R"({"flag":null})", e + "flag is pick, reject or none"},
           {R"({"flag":"Pick"})", e + "flag is pick, reject or none"},
           {R"({"flag":"pick","rating":4})", R"({"selected":1})"},
           {R"({"label":"Purple"})", R"({"selected":0})"},
           {R"({"label":"mauve"})", e + "unknown label `mauve`"},
           {R"({"rating":"3"})", e + "give flag, rating and/or label"},
           {R"({"label":"red"})", R"({"selected":1})"},
       }) {
    EXPECT_EQ(run(s, "library.selectBy", params), answer) << params;
  }
  // This rests on the order of the table: its last row selects by the red label, which photo 2
  // alone has.
  EXPECT_EQ(ids_of(s.selection.ids), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(s.selection.active, P(2));
  // Just the list is replaced; photo 2 stays active for now. Photos 1, 3, 4, 5 and 6 have no
  // label, and with `add` the new ones go behind 4 in view order without repeating it. Photo 2 is
  // not among them, so 4, first in the list, becomes active.
  s.selection.ids = {P(4)};
  EXPECT_EQ(run(s, "library.selectBy", R"({"label":"none","add":true})"), R"({"selected":5})");
  EXPECT_EQ(ids_of(s.selection.ids), (std::vector<std::uint64_t>{4, 1, 3, 5, 6}));
  EXPECT_EQ(s.selection.active, P(4));
}

TEST(PhotoMarks, ValuesStepsAndAdvance) {
  auto s = six();
  s.selection = view::Selection::single(P(6));
  const std::string e = "error: invalid parameters for `photo.rate`: ";
  // Whole numbers of stars 0..5 (also written 2.0); anything else is
  // refused, the rating left alone.
  for (const auto& [given, rating] : {std::pair{"2", 2}, std::pair{"5.0", 5}, std::pair{"0", 0}, std::pair{"5", 5}}) {
    // The last value given is 5, and the refusals below count on photo 6 still having it.
    EXPECT_EQ(run(s, "photo.rate", std::string(R"({"rating":)") + given + "}"), R"({"changed":1})") << given;
    EXPECT_EQ(s.catalog.photo(P(6))->rating, rating) << given;
  }
  for (const char* given : {"6", "-1", "6.0", "1e300"})
    EXPECT_EQ(run(s, "photo.rate", std::string(R"({"rating":)") + given + "}"), e + "rating must be 0..5") << given;
  // (Nor does a number read as a whole number it is not.)
  for (const char* given : {"4.99", "2.7", "-0.5", "0.1", "1e-400", "4.9999999999999999999", "1e-300"}) {
    // As doubles, 4.9999999999999999999 rounds to 5 and 1e-400 to 0, so these rows cover numbers
    // whose fraction is lost once they are converted.
    EXPECT_EQ(run(s, "photo.rate", std::string(R"({"rating":)") + given + "}"), e + "rating must be a whole number 0..5")
        << given;
    EXPECT_EQ(s.catalog.photo(P(6))->rating, 5) << given;
  }
  EXPECT_EQ(run(s, "photo.rate", R"({"rating":"3"})"), e + "missing number `rating`");
  // Photo 6 already has 5 stars, so raising it changes nothing, and a command that changes nothing
  // must not leave an undo step.
  const auto steps = s.undo.size();
  EXPECT_EQ(run(s, "photo.increaseRating", "{}"), R"({"changed":0})");
  EXPECT_EQ(s.undo.size(), steps);
  // Photo 6 goes from 5 to 4, while photo 5 is already at 0 and cannot go lower. Two ids are given
  // but one change is counted.
  EXPECT_EQ(run(s, "photo.decreaseRating", R"({"ids":[6,5]})"), R"({"changed":1})");
  EXPECT_EQ(s.undo.back().label, "Decrease Rating");
  // Photo 99 does not exist, so photo 1, named before it, must keep its 0: the ids are checked
  // before any rating is written.
  EXPECT_EQ(run(s, "photo.increaseRating", R"({"ids":[1,99]})"),
            "error: invalid parameters for `photo.increaseRating`: no such photo 99");
  EXPECT_EQ(s.catalog.photo(P(1))->rating, 0);

  // advance only for the JSON value true; at the last photo it stays.
  EXPECT_EQ(run(s, "photo.rate", R"({"rating":3,"advance":true})"), R"({"changed":1})");
  EXPECT_EQ(s.selection.active, P(6));
  s.selection = view::Selection::single(P(2));
  EXPECT_EQ(run(s, "photo.flag", R"({"flag":"reject","advance":false})"), R"({"changed":1})");
  EXPECT_EQ(s.selection.active, P(2));
  EXPECT_EQ(s.catalog.photo(P(2))->flag, catalog::model::Flag::Reject);
  // This time advance is true and moves the active photo from 2 to 3, which is the photo the label
  // checks below work on.
  EXPECT_EQ(run(s, "photo.flag", R"({"flag":"","advance":true})"), R"({"changed":1})");
  EXPECT_EQ(s.selection.active, P(3));
  EXPECT_EQ(run(s, "photo.flag", R"({"flag":"maybe"})"), "error: invalid parameters for `photo.flag`: flag must be pick|reject|none");

  // Labels: a malformed call never clears the selection's labels.
  const std::string l = "error: invalid parameters for `photo.label`: ";
  EXPECT_EQ(run(s, "photo.label", R"({"label":"purple"})"), R"({"changed":1})");
  EXPECT_EQ(run(s, "photo.label", "{}"), l + "missing `label` (red|yellow|green|blue|purple|none)");
  EXPECT_EQ(run(s, "photo.label", R"({"label":3})"), l + "missing `label` (red|yellow|green|blue|purple|none)");
  EXPECT_EQ(run(s, "photo.label", R"({"label":"None"})"), l + "unknown label");
  EXPECT_EQ(s.catalog.photo(P(3))->label, catalog::model::ColorLabel::Purple);
  // Null is an explicit request to remove the label, unlike the missing key and the number refused
  // above.
  EXPECT_EQ(run(s, "photo.label", R"({"label":null})"), R"({"changed":1})");
  EXPECT_EQ(s.catalog.photo(P(3))->label, std::nullopt);
}

TEST(PhotoMarks, RotationCyclesAndFlips) {
  auto s = six();
  s.selection = view::Selection::single(P(1));
  using O = geom::Orientation;
  // Looks the photo up anew at each call, so it shows the state after the latest command and not a
  // copy taken earlier.
  auto orientation = [&] { return s.catalog.photo(P(1))->develop->orientation; };
  std::vector<O> seen;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(run(s, "photo.rotateRight", "{}"), R"({"changed":1})");
    seen.push_back(orientation());
  }
  // Four quarter turns come back to the start. The single left turn after them goes from Normal to
  // Rotate270, and makes the fifth undo step.
  EXPECT_EQ(seen, (std::vector<O>{O::Rotate90, O::Rotate180, O::Rotate270, O::Normal}));
  EXPECT_EQ(run(s, "photo.rotateLeft", "{}"), R"({"changed":1})");
  EXPECT_EQ(orientation(), O::Rotate270);
  EXPECT_EQ(s.undo.back().label, "Rotate Left");
  EXPECT_EQ(s.undo.size(), 5u);

  // Settings are changed on a copy and stored as a new object. This goes straight to the catalog
  // because the rotate commands alone cannot bring a photo from Normal to a mirrored orientation.
  auto d = *s.catalog.photo(P(2))->develop;
  d.orientation = O::FlipH;
  catalog::testing::must(s.catalog, ops::SetDevelop{P(2), catalog::model::make_settings(d), "", std::nullopt});
  seen.clear();
  for (int i = 0; i < 4; ++i) {
    // Given ids win over the selection: photo 1 is still the selected photo, and photo 2 is
    // turned.
    ASSERT_EQ(run(s, "photo.rotateRight", R"({"ids":[2]})"), R"({"changed":1})");
    seen.push_back(s.catalog.photo(P(2))->develop->orientation);
  }
  // A mirrored photo stays mirrored in all four turns. Turning left from FlipH must give the value
  // just before it in this cycle, Transpose.
  EXPECT_EQ(seen, (std::vector<O>{O::Transverse, O::FlipV, O::Transpose, O::FlipH}));
  EXPECT_EQ(run(s, "photo.rotateLeft", R"({"ids":[2]})"), R"({"changed":1})");
  EXPECT_EQ(s.catalog.photo(P(2))->develop->orientation, O::Transpose);

  // A rotation that finds no photo still records its (empty) step.
  const auto steps = s.undo.size();
  // Raising a rating refuses an unknown id, but rotation answers 0 and still adds a step, so code
  // that counts undo steps has to allow for it.
  EXPECT_EQ(run(s, "photo.rotateLeft", R"({"ids":[99]})"), R"({"changed":0})");
  EXPECT_EQ(s.undo.size(), steps + 1);

  // Flips toggle a field of the crop and leave the orientation alone, so a second call undoes the
  // first. The last check finds photo 1 still at Rotate270 from the left turn above.
  EXPECT_EQ(run(s, "photo.flipHorizontal", "{}"), R"({"changed":1})");
  EXPECT_TRUE(s.catalog.photo(P(1))->develop->crop.flip_h);
  EXPECT_EQ(s.undo.back().label, "Flip");
  EXPECT_EQ(run(s, "photo.flipHorizontal", "{}"), R"({"changed":1})");
  EXPECT_FALSE(s.catalog.photo(P(1))->develop->crop.flip_h);
  EXPECT_EQ(run(s, "photo.flipVertical", "{}"), R"({"changed":1})");
  EXPECT_TRUE(s.catalog.photo(P(1))->develop->crop.flip_v);
  EXPECT_EQ(orientation(), O::Rotate270);
}

TEST(ViewRules, SmartAlbumsAndRecentlyDeleted) {
  auto s = six();
  s.source = view::LibrarySource::album_of(catalog::model::AlbumId{3});
  // The session's own filter is empty here, so the rules in force are exactly the album's.
  EXPECT_EQ(s.view_rules(), *s.catalog.album(catalog::model::AlbumId{3})->smart);
  // With a filter set as well, both apply: the 4 stars come from the album and the pick flag from
  // the session.
  s.filter.flag = catalog::model::Flag::Pick;
  auto rules = s.view_rules();
  EXPECT_EQ(rules.rating, 4);
  EXPECT_EQ(rules.flag, catalog::model::Flag::Pick);
  s.source = view::LibrarySource::of(view::LibrarySource::Kind::RecentlyDeleted);
  // Showing Recently Deleted is a matter of the source; the rules do not carry it in `deleted`.
  EXPECT_FALSE(s.view_rules().deleted);
  EXPECT_FALSE(cmd::library::covers_other_disks(s, "/", {}));
}

}  // namespace
}  // namespace engine
