// Applying operations: every kind's change and exact inverse, the refusals
// in their check order, batches and their rollback, copy on write.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <latch>
#include <limits>
#include <set>
#include <thread>

#include "base/panic.hpp"
#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/path_text.hpp"
#include "catalog/storable.hpp"
#include "catalog/testing.hpp"

namespace catalog {
namespace {

using model::AlbumId;
using model::ColorLabel;
using model::PhotoId;
using model::StackId;
using testing::album;
using testing::must;
using testing::photo;
using testing::sample;
using testing::smart_album;

// The double pair goes into positions, white balance, exposure and region corners, the float pair
// into culling scores. Infinity is tried beside NaN because a check for NaN alone would let it
// through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kInfF = std::numeric_limits<float>::infinity();
constexpr float kNaNF = std::numeric_limits<float>::quiet_NaN();

// same_content: equal records, ignoring the id counters.
bool same_content(const Catalog& a, const Catalog& b) {
  // The id counters are left out because undoing an added record leaves its counter raised, so a
  // catalog can hold the old records again and still differ in its snapshot.
  const auto& x = a.data();
  const auto& y = b.data();
  // The size check has to come first: the loop below tests only the end of x, and j would run past
  // the end of a shorter y.
  if (x.photos.size() != y.photos.size()) return false;
  // Both maps are walked in step by id, and the records are compared by value through their
  // pointers, as two catalogs may hold equal photos at different addresses.
  for (auto i = x.photos.begin(), j = y.photos.begin(); i != x.photos.end(); ++i, ++j)
    if (i->first != j->first || !(*i->second == *j->second)) return false;
  return x.albums == y.albums && x.stacks == y.stacks && x.label_names == y.label_names && x.browsed == y.browsed &&
         x.keyword_list == y.keyword_list && x.folder_records == y.folder_records;
}

// Settings that differ from the defaults in exposure alone, so two calls with different ev values
// give records that can be told apart by one number.
model::Settings exposure(double ev) {
  develop::settings::DevelopSettings s;
  s.light.exposure = ev;
  return model::make_settings(s);
}

// SameText: equal texts, or where they part (long snapshots stay readable).
::testing::AssertionResult SameText(const std::string& a, const std::string& b) {
  if (a == b) return ::testing::AssertionSuccess();
  // When one text is a prefix of the other, the walk stops at the end of the shorter one and that
  // length is reported as the place they part.
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  // Up to 60 bytes before the difference are shown for context: a difference at byte 500 prints
  // from 440, one at byte 20 prints from 0. The start is never beyond i, so it lies within both
  // texts and substr cannot throw.
  const std::size_t from = i > 60 ? i - 60 : 0;
  return ::testing::AssertionFailure() << "texts part at byte " << i << ":\n  " << a.substr(from, 140) << "\n  "
                                       << b.substr(from, 140);
}

// Each op here has to be accepted by sample() and has to change it. The ids it adds (photos 10 and
// 11, albums 9, stack 2) must therefore be free there, and the ids it edits must exist. The tally
// and newest-import tests run the same list on altered samples, so an entry added here must hold
// for those too.
std::vector<Op> one_op_of_each_kind() {
  const PhotoId p1{1};
  model::Meta meta;
  meta.title = "Sunset";
  meta.gps = std::pair{48.85, 2.35};
  meta.keywords = {"Places|Paris"};
  // A plain album inside folder 2, already holding photo 5, so that its inverse has a parent and a
  // member to lose and bring back.
  model::Album fresh = album(9, "New", 2, false, {5});
  query::Filter five;
  five.rating = 5;
  keywords::KeywordInfo person;
  person.person = true;
  // A kind may appear more than once: SetContent comes twice to fill each of its last two fields
  // in turn. The last entry nests a batch in a batch, so inverses are also built through two
  // levels.
  return {
      ops::AddPhoto{photo(10)},
      ops::RemovePhoto{PhotoId{2}},
      ops::SetRating{p1, 3},
      ops::SetFlag{p1, model::Flag::Pick},
      ops::SetLabel{p1, ColorLabel::Blue},
      ops::SetDevelop{p1, exposure(1.0), "Exposure", "2024-03-01T00:00:00"},
      ops::SetMeta{p1, meta},
      ops::SetDeleted{p1, true},
      ops::SetLocal{p1, true},
      ops::SetVersions{p1, {model::Version{"Warm", "2024-03-01T00:00:00", exposure(0.5), false}}},
      ops::SetHistory{p1, {model::HistoryStep{"Exposure", exposure(0.5)}, model::HistoryStep{"More", exposure(1.5)}}},
      ops::PushHistory{p1, model::HistoryStep{"Exposure", exposure(2.0)}},
      ops::SetHistoryCursor{p1, 0},
      ops::AddAlbum{fresh},
      ops::RemoveAlbum{AlbumId{1}},
      ops::RenameAlbum{AlbumId{1}, "Renamed"},
      ops::MoveAlbum{AlbumId{3}, std::nullopt},
      ops::SetAlbumOrder{AlbumId{1}, 5},
      ops::SetAlbumPhotos{AlbumId{1}, {PhotoId{2}, PhotoId{5}}},
      ops::SetAlbumCover{AlbumId{1}, PhotoId{2}},
      ops::SetAlbumRules{AlbumId{4}, five},
      ops::AddStack{model::Stack{StackId{2}, {PhotoId{5}, PhotoId{6}}, true}},
      ops::RemoveStack{StackId{1}},
      ops::SetStack{StackId{1}, {PhotoId{4}, PhotoId{3}}, true},
      ops::SetCaptured{p1, "2023-05-06T07:08:09.120+02:00"},
      ops::SetAnalysis{p1, model::Analysis{50.5f, 0.1f, 3, true}},
      ops::SetFile{p1, "x.jpg", model::FileSource{"/Other/x.jpg"}},
      ops::Relink{p1, "y.CR3", model::FileSource{"/Other/y.CR3"}, "CR3"},
      ops::SetContent{p1, 10, 20, 300, "abc", "no decoder", std::nullopt},
      ops::SetContent{p1, 10, 20, 300, "abc", std::nullopt, "raw data cut short: 1 of 2 bytes"},
      ops::SetEmbeddedLens{p1, develop::settings::EmbeddedLens{}},
      ops::SetAsShotWb{p1, std::pair{5000.0, 3.0}},
      ops::SetLabelName{ColorLabel::Red, " Urgent "},
      ops::SetBrowsed{"/Other/", "2024-03-01T00:00:00"},
      ops::SetKeyword{"people | ann", person},
      ops::SetFolderRecord{"/Photos/2024/", std::nullopt},
      ops::Batch{{Op(ops::SetRating{PhotoId{2}, 1}), Op(ops::AddPhoto{photo(11)}),
                  Op(ops::Batch{{Op(ops::SetDeleted{PhotoId{6}, true})}})}},
  };
}

// For each op this goes forward, back and forward again. Applying an op returns its inverse, and
// applying that inverse returns the op that redoes the change, so three calls cover both
// directions.
TEST(Apply, EveryKindHasAnExactInverse) {
  const Catalog base = sample();
  // Distinct kinds are gathered in a set since the list holds some of them twice; its length would
  // not show whether one is absent.
  std::set<std::size_t> kinds;
  for (const Op& op : one_op_of_each_kind()) {
    SCOPED_TRACE(std::string(op.tag()));
    kinds.insert(op.kind());
    Catalog c = base;
    const auto rev = c.revision();
    auto inverse = c.apply(op);
    ASSERT_TRUE(inverse) << inverse.error().message();
    // An op that changed nothing would pass every check below with an inverse that does nothing,
    // so the change itself is checked first.
    EXPECT_FALSE(same_content(c, base));
    const std::string after = c.to_snapshot();
    auto redo = c.apply(*inverse);
    ASSERT_TRUE(redo) << redo.error().message();
    // Records only, not the whole snapshot: after AddPhoto 10 is undone, the photo counter stays
    // where the add put it.
    EXPECT_TRUE(same_content(c, base));
    auto undo = c.apply(*redo);
    ASSERT_TRUE(undo) << undo.error().message();
    // After the redo the whole snapshot must match, counters included, because the first
    // application had already raised them and the undo did not lower them.
    EXPECT_TRUE(SameText(c.to_snapshot(), after));
    // Each successful apply adds one to the revision, the undo and the redo as well, and a batch
    // counts once however many ops it holds.
    EXPECT_EQ(c.revision(), rev + 3);
  }
  // A new kind without an entry in one_op_of_each_kind fails here, which keeps the list complete
  // for the other tests that use it.
  EXPECT_EQ(kinds.size(), Op::kKinds);
}

// Many ops below are wrong in two ways at once, and the expected message tells which check comes
// first. SetRating on photo 99 with rating 6 reports the rating, and with rating 5 the absent
// photo: values are checked before existence.
TEST(Apply, RefusalsInCheckOrderChangeNothing) {
  model::Photo nan_wb = photo(20);
  nan_wb.as_shot_wb = std::pair{kNaN, 0.0};
  model::Photo inf_score = photo(20);
  inf_score.analysis = model::Analysis{kInfF, 0.0f, {}, false};
  model::Photo nan_gps = photo(20);
  nan_gps.meta.gps = std::pair{1.0, kNaN};
  model::Meta bad_gps;
  bad_gps.gps = std::pair{kInf, 0.0};
  query::Filter deleted;
  deleted.deleted = true;
  query::Filter names_smart;
  names_smart.album = AlbumId{4};
  // Breaks both smart-album rules, selecting deleted photos and naming smart album 4. The message
  // expected for it is the one about deleted photos, so that check must stay ahead of the other.
  query::Filter deleted_and_smart = deleted;
  deleted_and_smart.album = AlbumId{4};
  // Builds smart album 20 with an id that is free in the sample, so that a refusal can only come
  // from its rules, its folder mark or its photos.
  auto smart = [](query::Filter f, bool folder = false, std::vector<PhotoId> photos = {}) {
    model::Album a = smart_album(20, "S", std::move(f));
    a.folder = folder;
    a.photos = std::move(photos);
    return a;
  };
  // Album 1 exists but is no folder, and album 99 does not exist. Both are refused with the same
  // message as parents.
  model::Album under_plain = album(20, "A", 1);
  model::Album under_missing = album(20, "A", 99);
  const PhotoId missing{99};
  const struct {
    Op op;
    const char* message;
  } cases[] = {
      {ops::AddPhoto{photo(0)}, "invalid: PhotoId(0) is not a valid id"},
      {ops::AddPhoto{photo(1)}, "invalid: photo PhotoId(1) exists"},
      {ops::AddPhoto{nan_wb}, "invalid: as-shot white balance is not a number"},
      {ops::AddPhoto{inf_score}, "invalid: culling scores are not numbers"},
      {ops::AddPhoto{nan_gps}, "invalid: GPS position is not a number"},
      {ops::RemovePhoto{missing}, "no such photo PhotoId(99)"},
      {ops::SetRating{missing, 6}, "invalid: rating must be 0..=5"},
      {ops::SetRating{missing, 5}, "no such photo PhotoId(99)"},
      {ops::SetFlag{missing, model::Flag::Pick}, "no such photo PhotoId(99)"},
      {ops::SetMeta{missing, bad_gps}, "invalid: GPS position is not a number"},
      {ops::SetAnalysis{missing, model::Analysis{1.0f, kNaNF, {}, false}}, "invalid: culling scores are not numbers"},
      {ops::SetCaptured{missing, "2024-13-01"}, "invalid: not a date: 2024-13-01"},
      {ops::SetCaptured{PhotoId{1}, "2023-02-30"}, "invalid: not a date: 2023-02-30"},
      {ops::SetCaptured{PhotoId{1}, "2024-02-05T24:00:00"}, "invalid: not a date: 2024-02-05T24:00:00"},
      {ops::SetCaptured{missing, "2024-02-05"}, "no such photo PhotoId(99)"},
      {ops::SetFile{missing, "   ", model::FileSource{"/x"}}, "invalid: empty file name"},
      {ops::SetFile{missing, "a.jpg", model::FileSource{"/x"}}, "no such photo PhotoId(99)"},
      {ops::SetAsShotWb{missing, std::pair{5000.0, kInf}}, "invalid: as-shot white balance is not a number"},
      {ops::SetKeyword{" | | ", keywords::KeywordInfo{}}, "invalid: keyword names can't be empty"},
      {ops::SetFolderRecord{"relative/x", folders::FolderRecord{}}, "invalid: not a folder: relative/x"},
      {ops::AddAlbum{album(0, "Zero")}, "invalid: AlbumId(0) is not a valid id"},
      {ops::AddAlbum{album(1, "Again")}, "invalid: album AlbumId(1) exists"},
      {ops::AddAlbum{under_plain}, "invalid: parent must be an existing folder"},
      {ops::AddAlbum{under_missing}, "invalid: parent must be an existing folder"},
      {ops::AddAlbum{smart(query::Filter{}, false, {PhotoId{1}})}, "invalid: a smart album holds rules, not photos"},
      {ops::AddAlbum{smart(query::Filter{}, true)}, "invalid: a smart album holds rules, not photos"},
      {ops::AddAlbum{smart(deleted_and_smart)}, "invalid: smart album rules can't select deleted photos"},
      {ops::AddAlbum{smart(names_smart)}, "invalid: smart album rules can't reference another smart album"},
      {ops::RemoveAlbum{AlbumId{2}}, "invalid: folder is not empty"},
      {ops::RemoveAlbum{AlbumId{99}}, "no such album AlbumId(99)"},
      {ops::RenameAlbum{AlbumId{99}, "x"}, "no such album AlbumId(99)"},
      {ops::MoveAlbum{AlbumId{2}, AlbumId{2}}, "invalid: parent must be another folder"},
      {ops::MoveAlbum{AlbumId{3}, AlbumId{1}}, "invalid: parent must be another folder"},
      {ops::MoveAlbum{AlbumId{3}, AlbumId{99}}, "invalid: parent must be another folder"},
      {ops::MoveAlbum{AlbumId{99}, std::nullopt}, "no such album AlbumId(99)"},
      {ops::SetAlbumOrder{AlbumId{99}, 1}, "no such album AlbumId(99)"},
      {ops::SetAlbumPhotos{AlbumId{2}, {PhotoId{1}}}, "invalid: folders can't hold photos"},
      {ops::SetAlbumPhotos{AlbumId{4}, {PhotoId{1}}}, "invalid: smart albums update automatically"},
      {ops::SetAlbumCover{AlbumId{99}, PhotoId{1}}, "no such album AlbumId(99)"},
      {ops::SetAlbumRules{AlbumId{99}, deleted}, "invalid: smart album rules can't select deleted photos"},
      {ops::SetAlbumRules{AlbumId{99}, query::Filter{}}, "no such album AlbumId(99)"},
      {ops::SetAlbumRules{AlbumId{1}, query::Filter{}}, "invalid: not a smart album"},
      {ops::AddStack{model::Stack{StackId{0}, {PhotoId{5}, PhotoId{6}}}}, "invalid: StackId(0) is not a valid id"},
      {ops::AddStack{model::Stack{StackId{1}, {PhotoId{5}, PhotoId{6}}}}, "invalid: stack StackId(1) exists"},
      {ops::AddStack{model::Stack{StackId{2}, {PhotoId{5}}}}, "invalid: a stack needs at least two photos"},
      {ops::AddStack{model::Stack{StackId{2}, {PhotoId{5}, PhotoId{6}, PhotoId{5}}}},
       "invalid: photo PhotoId(5) twice in a stack"},
      {ops::AddStack{model::Stack{StackId{2}, {PhotoId{5}, missing}}}, "no such photo PhotoId(99)"},
      {ops::AddStack{model::Stack{StackId{2}, {PhotoId{5}, PhotoId{3}}}}, "invalid: a photo can be in only one stack"},
      {ops::RemoveStack{StackId{99}}, "no such stack StackId(99)"},
      {ops::SetStack{StackId{99}, {PhotoId{1}, PhotoId{2}}, false}, "no such stack StackId(99)"},
      {ops::SetStack{StackId{1}, {PhotoId{3}}, false}, "invalid: a stack needs at least two photos"},
      {ops::Relink{missing, "a", model::DemoSource{1}, {}}, "no such photo PhotoId(99)"},
      {ops::SetContent{missing, 1, 1, 1, {}, {}, {}}, "no such photo PhotoId(99)"},
  };
  // One catalog serves all the cases, which is sound only because a refusal leaves it untouched;
  // the snapshot check after each case would show the first one that leaked a change.
  Catalog c = sample();
  // A third level of folders for the into-itself case.
  must(c, ops::AddAlbum{album(5, "Sub", 2, true)});
  must(c, ops::AddAlbum{album(6, "SubSub", 5, true)});
  // Taken after the two extra folders are added, so those count as the starting state.
  const std::string before = c.to_snapshot();
  const auto rev = c.revision();
  for (const auto& k : cases) {
    auto r = c.apply(k.op);
    ASSERT_FALSE(r) << op_text(k.op);
    EXPECT_EQ(r.error().message(), k.message) << op_text(k.op);
    EXPECT_TRUE(SameText(c.to_snapshot(), before)) << op_text(k.op);
    // A refused op must not move the revision either, so a caller comparing revisions sees no
    // change where there was none.
    EXPECT_EQ(c.revision(), rev);
  }
  // Folder 6 lies in 5, and 5 lies in 2, so this move would make a ring cut off from the top
  // level. Looking only at the direct parent of 6 would find 5 and miss it; the whole chain
  // upwards has to be followed.
  auto into_grandchild = c.apply(ops::MoveAlbum{AlbumId{2}, AlbumId{6}});
  ASSERT_FALSE(into_grandchild);
  EXPECT_EQ(into_grandchild.error().message(), "invalid: cannot move a folder into itself");
}

// nested_groups: a rule set with `depth` groups inside one another, the
// innermost holding one field test.
rules::RuleSet nested_groups(std::size_t depth) {
  // Built from the inside out: depth 0 is the bare rating test, depth 2 is a group holding a group
  // holding that test.
  rules::RuleSet set;
  set.rules.push_back(rules::Rule{rules::FieldRule{"rating", "gte", json::Value(std::uint64_t{3})}});
  for (std::size_t i = 0; i < depth; ++i) {
    rules::RuleSet outer;
    outer.rules.push_back(rules::Rule{rules::GroupRule{std::move(set)}});
    // The set was moved from on the line above, so it is given its new value here before the next
    // turn or the return uses it.
    set = std::move(outer);
  }
  return set;
}

query::Filter with_rules(rules::RuleSet set) {
  query::Filter f;
  f.rule_set = std::move(set);
  return f;
}

// What the catalog's files could not read back is refused before anything
// changes: deep rule trees, numbers that are not finite anywhere in an op,
// text that is not UTF-8.
TEST(Apply, OnlyWhatReadsBackIsStored) {
  // A number inside 125 arrays, placed in a rule set without groups. The limit of 32 groups
  // therefore does not apply, and the refusal must come from the general limit of 120 levels.
  json::Value deep_value = json::Value(std::uint64_t{1});
  for (int i = 0; i < 125; ++i) deep_value = json::Value(json::Array{std::move(deep_value)});
  rules::RuleSet deep_rule;
  deep_rule.rules.push_back(rules::Rule{rules::FieldRule{"rating", "gte", deep_value}});
  // Sixty batches around one rating already pass the limit of 120 levels, because a batch takes up
  // more than one level in its stored form.
  Op nested = ops::SetRating{PhotoId{1}, 2};
  for (int i = 0; i < 60; ++i) nested = ops::Batch{{std::move(nested)}};

  develop::settings::DevelopSettings nan_exposure;
  nan_exposure.light.exposure = kNaN;
  // The first region is left as made and only the second is spoilt, so the message must name
  // regions[1] and cannot get by with a fixed index.
  model::Meta nan_region;
  nan_region.regions.push_back(meta::Region{});
  nan_region.regions.push_back(meta::Region{});
  nan_region.regions[1].rect.x1 = kInf;
  // The bad number sits in a history step rather than in the photo's own settings, which shows
  // that the search for numbers reaches into every nested settings record of an op.
  model::Photo nan_history = photo(20);
  nan_history.history.push_back(model::HistoryStep{"Exposure", model::make_settings(nan_exposure)});
  model::Meta bad_title;
  // The byte 0xe9 alone is not UTF-8. In the messages below such a byte b is shown as the
  // character U+10FE00 + b: 0xe9 becomes U+10FEE9, 0xff becomes U+10FEFF and 0xc3 becomes
  // U+10FEC3. The message is thus valid text itself.
  bad_title.title = "caf\xe9";
  model::Photo bad_name = photo(20);
  bad_name.file_name = "IMG_\xff.JPG";

  // The limit is tried from both sides: 33 groups are refused below, and 32 are accepted at the
  // end of the test.
  const std::string too_deep = "invalid: smart-album rules are too deeply nested: at most 32 groups inside one another";
  // Where the bad op sits in a batch, a good rating stands before it, so an unchanged snapshot
  // also shows that nothing of the batch remains.
  const struct {
    Op op;
    std::string message;
  } cases[] = {
      {ops::AddAlbum{smart_album(20, "Deep", with_rules(nested_groups(41)))}, too_deep},
      {ops::SetAlbumRules{AlbumId{4}, with_rules(nested_groups(33))}, too_deep},
      {ops::Batch{{Op(ops::SetRating{PhotoId{1}, 2}), Op(ops::SetAlbumRules{AlbumId{4}, with_rules(nested_groups(33))})}},
       too_deep},
      {ops::SetAlbumRules{AlbumId{4}, with_rules(deep_rule)}, "invalid: too deeply nested to be stored: at most 120 levels"},
      {nested, "invalid: too deeply nested to be stored: at most 120 levels"},
      {ops::SetDevelop{PhotoId{1}, model::make_settings(nan_exposure), "Exposure", {}},
       "invalid: settings.light.exposure is not a number"},
      {ops::SetMeta{PhotoId{1}, nan_region}, "invalid: meta.regions[1].rect.x1 is not a number"},
      {ops::AddPhoto{nan_history}, "invalid: photo.history[0].settings.light.exposure is not a number"},
      {ops::Batch{{Op(ops::SetRating{PhotoId{1}, 2}), Op(ops::SetAsShotWb{PhotoId{1}, std::pair{kNaN, 1.0}})}},
       "invalid: as-shot white balance is not a number"},
      {ops::SetMeta{PhotoId{1}, bad_title},
       "invalid: text that is not valid UTF-8 can't be stored in the catalog: \u201ccaf\U0010FEE9\u201d"},
      {ops::AddPhoto{bad_name},
       "invalid: text that is not valid UTF-8 can't be stored in the catalog: \u201cIMG_\U0010FEFF.JPG\u201d"},
      {ops::SetKeyword{"People|\xc3", keywords::KeywordInfo{}},
       "invalid: text that is not valid UTF-8 can't be stored in the catalog: \u201cPeople|\U0010FEC3\u201d"},
      {ops::SetBrowsed{"/Photos/\xff/", "2024-01-01T00:00:00"},
       "invalid: text that is not valid UTF-8 can't be stored in the catalog: \u201c/Photos/\U0010FEFF/\u201d"},
  };
  Catalog c = sample();
  const std::string before = c.to_snapshot();
  const auto rev = c.revision();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.message);
    auto r = c.apply(k.op);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_TRUE(SameText(c.to_snapshot(), before));
    EXPECT_EQ(c.revision(), rev);
  }

  // At the limits, and with paths kept through path_text, the ops are taken.
  must(c, ops::SetAlbumRules{AlbumId{4}, with_rules(nested_groups(32))});
  // A path with bytes that are not UTF-8 can be stored once path_text has turned them into valid
  // text. Unlike the raw file name refused above, it passes the same check.
  model::Photo odd_path = photo(21, catalog::path_text("/Photos/\xff\xfe/IMG_1.JPG"));
  odd_path.file_name = catalog::path_text("IMG_\xe9.JPG");
  must(c, ops::AddPhoto{odd_path});
  // native_path must give back the very bytes 0xff and 0xfe; otherwise the stored path would no
  // longer name the file on disk.
  EXPECT_EQ(catalog::native_path(std::get<model::FileSource>(c.photo(PhotoId{21})->source).path),
            "/Photos/\xff\xfe/IMG_1.JPG");
}

// Cases where an op accepts odd input or leaves something behind on purpose, which the round trip
// over all the kinds does not show.
TEST(Apply, PhotoKindsEdgeCases) {
  Catalog c = sample();
  // Relink stores a blank name as given.
  must(c, ops::Relink{PhotoId{1}, "   ", model::FileSource{"/a/   "}, std::nullopt});
  // SetFile refuses the same blank name. A check shared by the two kinds would break relinking to
  // a file that really has such a name.
  EXPECT_EQ(c.photo(PhotoId{1})->file_name, "   ");
  // The relink gave no format, and the photo still has one: an absent format does not clear the
  // field.
  EXPECT_EQ(c.photo(PhotoId{1})->format, "JPG");
  // An absent capture date clears it.
  must(c, ops::SetCaptured{PhotoId{1}, std::nullopt});
  EXPECT_FALSE(c.photo(PhotoId{1})->captured);
  // A value is set first so that the clearing that follows has something to remove, whatever the
  // sample held.
  must(c, ops::SetAsShotWb{PhotoId{1}, std::pair{5000.0, 2.0}});
  must(c, ops::SetAsShotWb{PhotoId{1}, std::nullopt});
  EXPECT_FALSE(c.photo(PhotoId{1})->as_shot_wb);

  // Explicit ids raise the counter, and undo leaves it there.
  Catalog d;
  // Four ids taken, 1 to 4, make 5 the next one. Adding photo 100 then moves the counter to 101,
  // past the explicit id.
  for (int i = 0; i < 4; ++i) d.alloc_photo_id();
  EXPECT_EQ(d.next_photo(), 5u);
  Op undo = must(d, ops::AddPhoto{photo(100)});
  EXPECT_EQ(d.next_photo(), 101u);
  must(d, std::move(undo));
  // The counter does not go back with the undo, so id 100 is not handed out again to a different
  // photo.
  EXPECT_EQ(d.next_photo(), 101u);
  // A refused add must leave the counter alone too; id 0 is refused because it stands for no valid
  // photo.
  EXPECT_FALSE(d.apply(ops::AddPhoto{photo(0)}));
  EXPECT_EQ(d.next_photo(), 101u);

  // A removed photo leaves albums and stacks naming it; its inverse restores
  // an equal record.
  const model::Photo three = *c.photo(PhotoId{3});
  // RemovePhoto takes out the record alone. Taking the id out of albums and stacks is left to
  // delete_photos_permanently_ops, which builds a batch for that.
  Op back = must(c, ops::RemovePhoto{PhotoId{3}});
  EXPECT_EQ(c.stack(StackId{1})->photos.size(), 2u);
  EXPECT_EQ(c.album(AlbumId{3})->photos, std::vector<PhotoId>{PhotoId{3}});
  must(c, std::move(back));
  EXPECT_EQ(*c.photo(PhotoId{3}), three);
}

// A push behaves like an edit after stepping back: what lies beyond the cursor is dropped, the new
// step goes last and the cursor is cleared. The list never grows past 200.
TEST(Apply, PushHistoryCutsAtTheCursorAndKeepsTwoHundred) {
  Catalog c = sample();
  std::vector<model::HistoryStep> five;
  for (int i = 0; i < 5; ++i) five.push_back(model::HistoryStep{"step " + std::to_string(i), exposure(i)});
  must(c, ops::SetHistory{PhotoId{1}, five});
  // The cursor is a zero-based index into steps 0 to 4. At 1, steps 0 and 1 are kept and 2, 3 and
  // 4 are cut, so the push leaves 2 + 1 = 3 steps.
  must(c, ops::SetHistoryCursor{PhotoId{1}, 1});
  Op inverse = must(c, ops::PushHistory{PhotoId{1}, model::HistoryStep{"new", exposure(9)}});
  // This reference is used only until the next change to the catalog. After the inverse is applied
  // the photo is looked up again, since a change may replace the record.
  const model::Photo& p = *c.photo(PhotoId{1});
  ASSERT_EQ(p.history.size(), 3u);
  EXPECT_EQ(p.history[1].label, "step 1");
  EXPECT_EQ(p.history[2].label, "new");
  EXPECT_FALSE(p.history_cursor);
  const auto* batch = inverse.get_if<ops::Batch>();
  ASSERT_TRUE(batch);
  // The push changed two fields, so its inverse needs two ops. The full history goes back first,
  // so that the cursor is then set against the list it belongs to.
  ASSERT_EQ(batch->ops.size(), 2u);
  EXPECT_EQ(batch->ops[0], Op(ops::SetHistory{PhotoId{1}, five}));
  EXPECT_EQ(batch->ops[1], Op(ops::SetHistoryCursor{PhotoId{1}, 1}));
  must(c, std::move(inverse));
  EXPECT_EQ(c.photo(PhotoId{1})->history, five);
  EXPECT_EQ(c.photo(PhotoId{1})->history_cursor, 1u);

  // With 200 steps already there, one more makes 201 and the oldest must go. Only the first step
  // is labelled "oldest", so finding "old" at the front proves that exactly that end was cut.
  std::vector<model::HistoryStep> full(200, model::HistoryStep{"old", exposure(0)});
  full[0].label = "oldest";
  must(c, ops::SetHistory{PhotoId{2}, full});
  inverse = must(c, ops::PushHistory{PhotoId{2}, model::HistoryStep{"newest", exposure(1)}});
  EXPECT_EQ(c.photo(PhotoId{2})->history.size(), 200u);
  EXPECT_EQ(c.photo(PhotoId{2})->history.front().label, "old");
  EXPECT_EQ(c.photo(PhotoId{2})->history.back().label, "newest");
  // No cursor was set on photo 2, so there is only the list to restore and the inverse is a single
  // op, not a batch.
  EXPECT_TRUE(inverse.get_if<ops::SetHistory>());
}

TEST(Apply, LibraryRecords) {
  Catalog c = sample();
  // A blank name counts as no name: the custom name is cleared rather than stored as spaces, and
  // the inverse carries the name that was there.
  Op inverse = must(c, ops::SetLabelName{ColorLabel::Green, "  "});
  EXPECT_FALSE(c.custom_label_name(ColorLabel::Green));
  EXPECT_EQ(inverse, Op(ops::SetLabelName{ColorLabel::Green, "Client"}));
  // Blue has no custom name, so clearing it changes nothing. The op is still accepted, and its
  // inverse is the same op.
  inverse = must(c, ops::SetLabelName{ColorLabel::Blue, std::nullopt});
  EXPECT_EQ(inverse, Op(ops::SetLabelName{ColorLabel::Blue, std::nullopt}));

  keywords::KeywordInfo info;
  info.synonyms = {"Annie"};
  // Keywords are matched without regard to case or to spaces around the bar, so this finds the
  // listed "People|Ann" and takes over the new spelling. The inverse therefore has to carry the
  // old spelling as well as the old info.
  inverse = must(c, ops::SetKeyword{"People|ann", info});
  EXPECT_EQ(c.listed_path("PEOPLE | ANN"), "People|ann");
  EXPECT_EQ(inverse, Op(ops::SetKeyword{"People|Ann", keywords::KeywordInfo{}}));

  // The path is brought to one form before the lookup: "/Photos//2024/./" becomes "/Photos/2024".
  // Without that the entry would not be found, and the inverse names the folder in that form too.
  inverse = must(c, ops::SetBrowsed{"/Photos//2024/./", std::nullopt});
  EXPECT_TRUE(c.browsed().empty());
  EXPECT_EQ(inverse, Op(ops::SetBrowsed{"/Photos/2024", "2024-02-06T09:00:00"}));

  inverse = must(c, ops::SetFolderRecord{"/Photos/2024/", std::nullopt});
  EXPECT_EQ(inverse, Op(ops::SetFolderRecord{"/Photos/2024", folders::FolderRecord{ColorLabel::Red}}));
}

TEST(Apply, AlbumAndStackKinds) {
  Catalog c = sample();
  // An album folder added with photos keeps them.
  must(c, ops::AddAlbum{album(7, "Folder with photos", {}, true, {1})});
  // SetAlbumPhotos refuses folders, but AddAlbum takes a folder with photos in it. Tightening the
  // add would also stop such a folder from coming back when its removal is undone.
  EXPECT_EQ(c.album(AlbumId{7})->photos.size(), 1u);
  // Moving an ordered album clears its order; the inverse restores both.
  Op inverse = must(c, ops::MoveAlbum{AlbumId{3}, AlbumId{7}});
  EXPECT_FALSE(c.album(AlbumId{3})->order);
  // The order of the two ops matters. Since a move to another parent clears the album's order,
  // setting the order first would lose it again in the move.
  EXPECT_EQ(inverse, Op(ops::Batch{{Op(ops::MoveAlbum{AlbumId{3}, AlbumId{2}}), Op(ops::SetAlbumOrder{AlbumId{3}, 2})}}));
  must(c, std::move(inverse));
  EXPECT_EQ(c.album(AlbumId{3})->order, 2u);
  // A move to the parent it already has keeps the order, so there is nothing to restore but the
  // parent and the inverse stays a single op.
  inverse = must(c, ops::MoveAlbum{AlbumId{3}, AlbumId{2}});
  EXPECT_EQ(inverse, Op(ops::MoveAlbum{AlbumId{3}, AlbumId{2}}));
  EXPECT_EQ(c.album(AlbumId{3})->order, 2u);
  // A folder empties, then goes; its inverse brings it back whole.
  must(c, ops::MoveAlbum{AlbumId{3}, std::nullopt});
  // Copied by value, because the record behind the pointer goes away with the folder. The folder
  // could not have been removed before album 3 was moved out of it.
  const model::Album folder = *c.album(AlbumId{2});
  inverse = must(c, ops::RemoveAlbum{AlbumId{2}});
  must(c, std::move(inverse));
  EXPECT_EQ(*c.album(AlbumId{2}), folder);
  // Smart albums take an empty list.
  must(c, ops::SetAlbumPhotos{AlbumId{4}, {}});
  // A stack may reverse or shrink its own members.
  must(c, ops::SetStack{StackId{1}, {PhotoId{4}, PhotoId{3}}, false});
  // Photos 3 and 4 are already in a stack, namely this one. The rule of one stack for each photo
  // must leave out the stack being set, or no stack could be reordered.
  EXPECT_EQ(c.stack(StackId{1})->photos, (std::vector<PhotoId>{PhotoId{4}, PhotoId{3}}));
  // Positions count from 0: in {4, 3} photo 3 is at 1. A photo outside the stack gives no position
  // rather than a number that could be taken for one.
  EXPECT_EQ(c.stack(StackId{1})->position(PhotoId{3}), 1u);
  EXPECT_EQ(c.stack(StackId{1})->position(PhotoId{9}), std::nullopt);
}

TEST(Apply, BatchesApplyWholeOrNotAtAll) {
  Catalog c = sample();
  const std::string before = c.to_snapshot();
  const auto rev = c.revision();
  const auto next = c.next_photo();
  // The failing rating of 7 comes last, after an add that raised the photo counter and after a
  // nested batch, so the rollback has all of these to take back.
  ops::Batch bad{{Op(ops::SetRating{PhotoId{1}, 3}), Op(ops::AddPhoto{photo(30)}),
                  Op(ops::Batch{{Op(ops::SetRating{PhotoId{2}, 4})}}), Op(ops::SetRating{PhotoId{3}, 7})}};
  auto r = c.apply(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid: rating must be 0..=5");
  EXPECT_TRUE(SameText(c.to_snapshot(), before));  // the counters too
  EXPECT_EQ(c.revision(), rev);
  EXPECT_EQ(c.next_photo(), next);

  ops::Batch good{{Op(ops::SetRating{PhotoId{1}, 3}), Op(ops::SetRating{PhotoId{2}, 4}), Op(ops::SetRating{PhotoId{3}, 5})}};
  auto inverse = c.apply(good);
  ASSERT_TRUE(inverse);
  // Three ops in one batch count as one change, so the revision moves by one and not by three.
  EXPECT_EQ(c.revision(), rev + 1);
  const auto& list = inverse->get_if<ops::Batch>()->ops;
  ASSERT_EQ(list.size(), 3u);
  // The inverse runs backwards: the last rating, photo 3, is undone first. Where two ops touch the
  // same photo, any other order would end on a value from the middle of the batch.
  EXPECT_EQ(list.front(), Op(ops::SetRating{PhotoId{3}, 0}));
  EXPECT_EQ(list.back(), Op(ops::SetRating{PhotoId{1}, 0}));

  // An empty batch is accepted and counts as a change like any other, so the revision rises
  // although no record differs.
  EXPECT_TRUE(c.apply(ops::Batch{}));
  EXPECT_EQ(c.revision(), rev + 2);
  // Taking an id raises a counter but not the revision, which counts applied ops only.
  c.alloc_album_id();
  EXPECT_EQ(c.revision(), rev + 2);
}

TEST(Apply, RollbackRestoresStoredDataThatNewOpsWouldRefuse) {
  // A catalog as read from a snapshot may hold values that ops refuse: a
  // rating of 9, a capture text that is no date, a stack naming a photo that
  // is gone, a smart album selecting deleted photos.
  CatalogData data;
  // The catalog is built from raw data here because the ops would refuse these values, and a test
  // going through apply could never reach this state.
  auto p = std::make_shared<model::Photo>(photo(1));
  p->rating = 9;
  p->captured = "sometime";
  data.photos.emplace(PhotoId{1}, p);
  data.photos.emplace(PhotoId{2}, std::make_shared<model::Photo>(photo(2)));
  data.stacks.emplace(StackId{1}, model::Stack{StackId{1}, {PhotoId{1}, PhotoId{2}, PhotoId{77}}});
  query::Filter deleted;
  deleted.deleted = true;
  data.albums.emplace(AlbumId{1}, smart_album(1, "Odd", deleted));
  data.label_names.emplace(ColorLabel::Red, "  padded  ");
  Catalog c(std::move(data));
  const std::string before = c.to_snapshot();
  // Each of the first six ops overwrites or removes one of the odd values, and the last one, a
  // rating of 6, is refused. Rolling back by applying ordinary inverses would fail as well:
  // SetRating would refuse to put back the 9. The rules of album 1 are changed before the album is
  // removed, so the undoing must also run newest first.
  ops::Batch batch{{Op(ops::SetRating{PhotoId{1}, 3}), Op(ops::SetCaptured{PhotoId{1}, "2024-01-01"}),
                    Op(ops::RemoveStack{StackId{1}}), Op(ops::SetAlbumRules{AlbumId{1}, query::Filter{}}),
                    Op(ops::SetLabelName{ColorLabel::Red, "x"}), Op(ops::RemoveAlbum{AlbumId{1}}),
                    Op(ops::SetRating{PhotoId{2}, 6})}};
  auto r = c.apply(batch);
  ASSERT_FALSE(r);
  EXPECT_TRUE(SameText(c.to_snapshot(), before));
}

TEST(Apply, CopiesShareRecordsAndKeepTheirView) {
  Catalog live = sample();
  const Catalog copy = live;
  must(live, ops::SetRating{PhotoId{1}, 5});
  EXPECT_EQ(copy.photo(PhotoId{1})->rating, 0);
  EXPECT_EQ(live.photo(PhotoId{1})->rating, 5);
  // Different addresses for photo 1 and equal ones for 2 to 6: a change copies the one record it
  // touches and leaves the rest shared by both catalogs.
  EXPECT_NE(copy.shared_photo(PhotoId{1}), live.shared_photo(PhotoId{1}));
  for (std::uint64_t i = 2; i <= 6; ++i) EXPECT_EQ(copy.shared_photo(PhotoId{i}), live.shared_photo(PhotoId{i}));
  // The changed photo's settings are still shared, not copied.
  EXPECT_EQ(copy.photo(PhotoId{1})->develop, live.photo(PhotoId{1})->develop);
  // A record nobody else holds is changed in place.
  const model::Photo* before = live.photo(PhotoId{1});
  // The first rating gave live its own record of photo 1, and the raw pointer kept above owns
  // nothing. With no second holder there is no view to protect, so no copy is made and the address
  // stays the same.
  must(live, ops::SetRating{PhotoId{1}, 4});
  EXPECT_EQ(live.photo(PhotoId{1}), before);
}

// A copy lent to another thread is the catalog as it was when lent, however
// the catalog changes on its own thread before or while that thread takes
// it: a change first makes the copy (it never waits for that thread), or
// waits while that thread makes it; then it takes effect. A catalog
// assigned over, moved from or gone keeps what it lent as it was too.
TEST(Apply, ACopyLentIsTheCatalogAsItWasWhateverChangesMeanwhile) {
  // `change` alters the catalog while a copy is lent, and `changed` then confirms that the
  // alteration really took effect, so keeping the lent copy intact is not achieved by dropping the
  // change.
  struct Case {
    std::string name;
    std::function<void(Catalog&)> change;
    std::function<bool(const Catalog&)> changed;
  };
  // The cases differ in what they touch: one record, the set of photos, an album, a counter alone
  // (from 7 to 8), or the whole catalog by assignment and move.
  const Case cases[] = {
      {"a rating", [](Catalog& c) { must(c, ops::SetRating{PhotoId{1}, 5}); },
       [](const Catalog& c) { return c.photo(PhotoId{1})->rating == 5; }},
      {"a photo removed", [](Catalog& c) { must(c, ops::RemovePhoto{PhotoId{6}}); },
       [](const Catalog& c) { return !c.photo(PhotoId{6}); }},
      {"an album", [](Catalog& c) { must(c, ops::AddAlbum{album(9, "New", {}, false, {2})}); },
       [](const Catalog& c) { return c.album(AlbumId{9}) != nullptr; }},
      {"an id taken", [](Catalog& c) { (void)c.alloc_photo_id(); },
       [](const Catalog& c) { return c.next_photo() == 8; }},
      {"another catalog assigned", [](Catalog& c) { c = Catalog(); },
       [](const Catalog& c) { return c.photos().empty(); }},
      {"moved from",
       [](Catalog& c) {
         // The lent copy must survive its catalog moving to another object, being changed there
         // and moving back.
         Catalog taken = std::move(c);
         must(taken, ops::SetRating{PhotoId{2}, 1});
         c = std::move(taken);
       },
       [](const Catalog& c) { return c.photo(PhotoId{2})->rating == 1; }},
  };
  for (const auto& c : cases) {
    for (const bool first : {true, false}) {
      SCOPED_TRACE(c.name + (first ? ", before the copy is taken" : ", while it is taken"));
      Catalog live = sample();
      // The expected text is made before lending, so it cannot be affected by anything the lent
      // copy or the change does.
      const std::string as_lent = live.to_snapshot();
      Catalog::Lent lent = live.lend();
      std::string taken;
      if (first) {
        // On this thread alone: a change that waited for the other would
        // never end.
        c.change(live);
        // Started only after the change has returned and joined at once, so the other thread finds
        // a catalog that has already moved on.
        std::thread([&] { taken = json::to_text(lent.take()); }).join();
      } else {
        // The latch holds the taker back until this thread is about to change the catalog, so that
        // the two overlap. Either may get there first, and the result must be the same.
        std::latch go(1);
        std::thread taker([&] {
          go.wait();
          taken = json::to_text(lent.take());
        });
        go.count_down();
        c.change(live);
        // `taken` is written by the other thread and has no lock; joining before it is read is
        // what makes that correct.
        taker.join();
      }
      EXPECT_EQ(taken, as_lent);
      EXPECT_TRUE(c.changed(live));
      // The content is handed over by the first take, so a second one yields an empty catalog
      // rather than the same data again.
      EXPECT_EQ(json::to_text(lent.take()), json::to_text(CatalogData{})) << "taken once";
    }
  }
  // Many photos (their records taken in runs on the pool), the copy made
  // by the catalog's thread or taken by the other.
  Catalog many;
  // Multiples of three are doubled: 3 becomes 6, 6 becomes 12. Doubled ids are multiples of 6 and
  // the others are no multiples of 3, so none repeats, while the ids have gaps and arrive out of
  // order.
  for (std::uint64_t i = 1; i <= 20'000; ++i) must(many, ops::AddPhoto{photo(i % 3 == 0 ? 2 * i : i)});
  for (const bool first : {true, false}) {
    // Taken anew on each pass, because the pass before changed the rating of photo 7.
    const std::string many_as_lent = many.to_snapshot();
    Catalog::Lent lent = many.lend();
    std::string taken;
    // Changing first makes the catalog's own thread produce the copy; on the second pass the
    // change comes after the join, so the other thread has produced it.
    if (first) must(many, ops::SetRating{PhotoId{7}, 3});
    std::thread([&] { taken = json::to_text(lent.take()); }).join();
    if (!first) must(many, ops::SetRating{PhotoId{7}, 4});
    // Compared as a plain truth value so that a failure prints one short line and not two texts of
    // 20,000 photos.
    EXPECT_TRUE(taken == many_as_lent) << (first ? "made by the catalog's thread" : "taken by the other");
  }
  // Taken after the catalog is gone.
  std::string as_lent;
  // Declared outside the block so that it outlives the catalog it was lent by, and must then hold
  // the content on its own.
  Catalog::Lent lent;
  {
    Catalog gone = sample();
    as_lent = gone.to_snapshot();
    lent = gone.lend();
  }
  EXPECT_EQ(json::to_text(lent.take()), as_lent);
  // Not taken: the catalog changes freely.
  Catalog live = sample();
  { Catalog::Lent dropped = live.lend(); }
  // A copy dropped without being taken must not leave the catalog waiting for anyone; this change
  // would hang if it did.
  must(live, ops::SetRating{PhotoId{3}, 2});
  EXPECT_EQ(live.photo(PhotoId{3})->rating, 2);
}

TEST(Apply, PhotoIdsAndPermanentDeletion) {
  std::vector<PhotoId> seen;
  Op batch = ops::Batch{{Op(ops::SetRating{PhotoId{7}, 1}), Op(ops::AddStack{model::Stack{StackId{1}, {PhotoId{7}, PhotoId{8}}}}),
                         Op(ops::RemoveAlbum{AlbumId{7}}), Op(ops::SetAlbumCover{AlbumId{1}, PhotoId{9}})}};
  // Ids are reported in the order of the ops and as often as they occur, so 7 comes twice.
  // RemoveAlbum 7 adds nothing, since that 7 is an album's id.
  batch.photo_ids([&](PhotoId id) { seen.push_back(id); });
  EXPECT_EQ(seen, (std::vector<PhotoId>{PhotoId{7}, PhotoId{7}, PhotoId{8}, PhotoId{9}}));

  Catalog c;
  for (std::uint64_t i : {3, 7, 8, 9}) must(c, ops::AddPhoto{photo(i)});
  must(c, ops::AddAlbum{album(1, "A", {}, false, {3, 7, 9})});
  must(c, ops::AddStack{model::Stack{StackId{4}, {PhotoId{7}, PhotoId{8}}}});
  const std::string before = c.to_snapshot();
  // This only builds the ops; the catalog changes when they are applied. The repeated 7 is handled
  // once and the unknown 42 is passed over instead of making the batch fail.
  Op del = c.delete_photos_permanently_ops({PhotoId{7}, PhotoId{7}, PhotoId{42}});
  // The album keeps {3, 9}. The stack {7, 8} would be left with one photo, below the two it needs,
  // so it goes whole. The photo is removed last, so that on undo it is back before the stack that
  // names it.
  EXPECT_EQ(del, Op(ops::Batch{{Op(ops::SetAlbumPhotos{AlbumId{1}, {PhotoId{3}, PhotoId{9}}}),
                                Op(ops::RemoveStack{StackId{4}}), Op(ops::RemovePhoto{PhotoId{7}})}}));
  Op inverse = must(c, std::move(del));
  EXPECT_FALSE(c.photo(PhotoId{7}));
  must(c, std::move(inverse));
  EXPECT_TRUE(SameText(c.to_snapshot(), before));
  EXPECT_EQ(c.delete_photos_permanently_ops({}), Op(ops::Batch{}));
}

TEST(Catalog, IdentitiesAndLookups) {
  Catalog c;
  EXPECT_EQ(c.alloc_photo_id(), PhotoId{1});
  EXPECT_EQ(c.alloc_photo_id(), PhotoId{2});
  EXPECT_EQ(c.alloc_photo_id(), PhotoId{3});
  EXPECT_EQ(c.alloc_album_id(), AlbumId{1});
  EXPECT_EQ(c.alloc_stack_id(), StackId{1});
  // A stored counter of 0 would hand out an id that is not valid, so it is raised to 1. At the
  // other end the counter stays at the largest value, since adding one would wrap round to 0.
  CatalogData zero;
  zero.next_photo = 0;
  zero.next_stack = std::numeric_limits<std::uint64_t>::max();
  Catalog z(zero);
  EXPECT_EQ(z.alloc_photo_id(), PhotoId{1});
  EXPECT_EQ(z.next_photo(), 2u);
  EXPECT_EQ(z.alloc_stack_id().value, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(z.next_stack(), std::numeric_limits<std::uint64_t>::max());
  // A catalog made from data starts at revision 0, and the ids taken from it above have not moved
  // it.
  EXPECT_EQ(z.revision(), 0u);

  Catalog s = sample();
  EXPECT_FALSE(s.photo(PhotoId{50}));
  EXPECT_EQ(s.keyword_info("people | ann"), keywords::KeywordInfo{});
  EXPECT_EQ(s.listed_path("people | ann"), "People|Ann");
  EXPECT_EQ(s.label_name(ColorLabel::Green), "Client");
  EXPECT_EQ(s.label_name(ColorLabel::Red), "Red");
  EXPECT_EQ(s.custom_label_name(ColorLabel::Red), std::nullopt);
  // Names are matched without outer spaces and without regard to case. The built-in name "green"
  // still finds the label although it has a custom name.
  EXPECT_EQ(s.label_from_name("  client "), ColorLabel::Green);
  EXPECT_EQ(s.label_from_name("CLIENT"), ColorLabel::Green);
  EXPECT_EQ(s.label_from_name("green"), ColorLabel::Green);
  must(s, ops::SetLabelName{ColorLabel::Red, "Blue"});
  // Custom names are searched before built-in ones: "blue" now means Red, which carries that name,
  // and not the label called Blue by default.
  EXPECT_EQ(s.label_from_name("blue"), ColorLabel::Red);
  must(s, ops::SetLabelName{ColorLabel::Purple, "client"});
  EXPECT_EQ(s.label_from_name("Client"), ColorLabel::Green);  // earlier label wins
  EXPECT_EQ(s.stack_of(PhotoId{4})->id, StackId{1});
}

}  // namespace
}  // namespace catalog

namespace catalog {
namespace {

// marks_batch: `n` ratings, flags and labels of photos 1..400 (photos
// repeat), in a shuffled order.
std::vector<Op> marks_batch(std::size_t n, std::uint64_t seed) {
  std::vector<Op> out;
  for (std::size_t i = 0; i < n; ++i) {
    // A linear congruential step; unsigned overflow wraps modulo 2^64 as intended. The low bits of
    // such a generator repeat after short periods, so the values below are cut from bit 20
    // upwards.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const PhotoId id{1 + (seed >> 33) % 400};
    switch ((seed >> 20) % 3) {
      // The remainder by 6 gives ratings 0 to 5, all of them valid. A batch made here can thus be
      // refused only because of an op that a test puts into it.
      case 0: out.emplace_back(ops::SetRating{id, static_cast<std::uint8_t>((seed >> 40) % 6)}); break;
      case 1: out.emplace_back(ops::SetFlag{id, static_cast<model::Flag>((seed >> 40) % 3)}); break;
      default: out.emplace_back(ops::SetLabel{id, static_cast<ColorLabel>((seed >> 40) % 5)}); break;
    }
  }
  return out;
}

// A large batch of marks finds its photos in one walk: the same catalog,
// inverse and refusals as the marks applied one at a time, and nothing
// left of a refused batch (a missing photo, a rating of 6, late in it).
TEST(Apply, LargeBatchesOfMarks) {
  Catalog base;
  for (std::uint64_t id = 1; id <= 400; ++id) must(base, ops::AddPhoto{photo(id)});
  const Catalog shared = base;  // every record shared: each is copied before it changes
  // With 1000 marks on 400 photos some photos must be marked repeatedly, so each inverse has to
  // record the value just before its own mark and not the value before the batch.
  const auto list = marks_batch(1000, 7);
  Catalog batched = base, single = base;
  const auto inverse = batched.apply(Op(ops::Batch{list}));
  ASSERT_TRUE(inverse) << inverse.error().message();
  std::vector<Op> inverses;
  for (const Op& op : list) inverses.push_back(must(single, op));
  EXPECT_TRUE(same_content(batched, single));
  // The inverses were collected first to last, while a batch's inverse undoes the last op first;
  // they are turned round before the two are compared.
  std::reverse(inverses.begin(), inverses.end());
  EXPECT_EQ(op_text(*inverse), op_text(Op(ops::Batch{inverses})));
  // Both catalogs share their records with the two that were changed, so a mark written in place
  // would show up here.
  EXPECT_TRUE(same_content(shared, base));
  must(batched, *inverse);
  EXPECT_TRUE(same_content(batched, base));

  struct Case {
    Op bad;
    std::string message;
  };
  const Case cases[] = {
      {ops::SetRating{PhotoId{999}, 1}, "no such photo PhotoId(999)"},
      {ops::SetFlag{PhotoId{0}, model::Flag::Pick}, "no such photo PhotoId(0)"},
      {ops::SetRating{PhotoId{3}, 6}, "invalid: rating must be 0..=5"},
  };
  for (const auto& c : cases) {
    auto refused_list = marks_batch(600, 11);
    // The bad op goes in at index 500 of 601, so 500 good marks come before it and have to leave
    // no trace.
    refused_list.insert(refused_list.begin() + 500, c.bad);
    Catalog refused = base;
    const auto r = refused.apply(Op(ops::Batch{refused_list}));
    ASSERT_FALSE(r);
    // The batch must report what the op alone would report, so that a caller cannot tell from the
    // message which of the two paths was taken.
    EXPECT_EQ(r.error().message(), single.apply(c.bad).error().message());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(same_content(refused, base));
  }
}

// The tally the catalog keeps: after every kind, its inverse, a large batch
// of marks, a refused batch and a repair, the same as counting the records.
PhotoTally counted(const Catalog& c) {
  PhotoTally t;
  for (const auto& [id, p] : c.photos()) {
    // Local photos count nowhere, not even as deleted. A deleted photo counts only as deleted, so
    // a deleted pick adds nothing to the picks.
    if (p->local) continue;
    if (p->deleted) {
      ++t.deleted;
    } else {
      ++t.shown;
      t.picks += p->flag == model::Flag::Pick ? 1 : 0;
    }
  }
  return t;
}

TEST(Apply, KeptTallyMatchesTheRecords) {
  Catalog base = sample();
  // A pick, a deleted photo and a Local one are set up first, so the ops that follow move photos
  // between these states and do not start from plain photos alone.
  must(base, ops::SetFlag{PhotoId{3}, model::Flag::Pick});
  must(base, ops::SetDeleted{PhotoId{4}, true});
  must(base, ops::SetLocal{PhotoId{5}, true});
  ASSERT_EQ(base.tally(), counted(base));
  // Building from the data counts afresh, while base got its tally step by step from ops; both
  // must reach the same numbers.
  EXPECT_EQ(Catalog(base.data()).tally(), counted(base));
  for (const Op& op : one_op_of_each_kind()) {
    SCOPED_TRACE(std::string(op.tag()));
    Catalog c = base;
    auto inverse = c.apply(op);
    ASSERT_TRUE(inverse) << inverse.error().message();
    EXPECT_EQ(c.tally(), counted(c));
    ASSERT_TRUE(c.apply(*inverse));
    EXPECT_EQ(c.tally(), counted(base));
  }

  Catalog many;
  for (std::uint64_t id = 1; id <= 400; ++id) must(many, ops::AddPhoto{photo(id)});
  const Catalog shared = many;
  auto list = marks_batch(1000, 7);
  auto inverse = many.apply(Op(ops::Batch{list}));
  ASSERT_TRUE(inverse);
  // Makes sure the marks produced picks at all; otherwise the next comparison could hold with both
  // sides at zero.
  EXPECT_GT(many.tally().picks, 0u);
  EXPECT_EQ(many.tally(), counted(many));
  EXPECT_EQ(shared.tally(), counted(shared));
  // The deletion comes before the op that is refused, so the tally has already changed when the
  // rollback begins and must be brought back with the records.
  list.push_back(ops::SetDeleted{PhotoId{9}, true});
  list.push_back(ops::SetRating{PhotoId{3}, 6});  // refused: the whole batch rolls back
  const PhotoTally before = many.tally();
  EXPECT_FALSE(many.apply(Op(ops::Batch{list})));
  EXPECT_EQ(many.tally(), before);
  (void)many.repair();
  EXPECT_EQ(many.tally(), counted(many));
}

// The newest import time the catalog keeps: the greatest of the photos
// neither deleted nor Local, as a walk of the records finds it, through
// imports, deletions and removals of the newest photos, their undoing, a
// refused batch and a load.
std::optional<std::string> walked_newest(const Catalog& c) {
  std::optional<std::string> newest;
  // Import times are compared as text, which gives their order in time because they share one form
  // with the largest unit first. A photo with an empty time still counts: the answer is then an
  // empty text and not nothing.
  for (const auto& [id, p] : c.photos())
    if (!p->deleted && !p->local && (!newest || p->imported > *newest)) newest = p->imported;
  return newest;
}

model::Photo imported_at(std::uint64_t id, std::string imported) {
  model::Photo p = photo(id);
  p.imported = std::move(imported);
  return p;
}

TEST(Apply, KeptNewestImportMatchesTheRecords) {
  Catalog c;
  // Checks the kept value twice: against a walk of the records, and in a catalog built anew from
  // the same data, which has to work it out on loading.
  const auto same = [&](const char* after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(c.newest_import(), walked_newest(c));
    EXPECT_EQ(Catalog(c.data()).newest_import(), walked_newest(c));
  };
  same("nothing");
  must(c, ops::AddPhoto{imported_at(1, "")});
  same("a photo without an import time");
  must(c, ops::AddPhoto{imported_at(2, "2024-05-01T10:00:00")});
  // Photos 2 and 3 share the newest time, so when 2 is deleted the value must stay, as 3 still
  // holds it.
  must(c, ops::AddPhoto{imported_at(3, "2024-05-01T10:00:00")});
  must(c, ops::AddPhoto{imported_at(4, "2024-04-01T10:00:00")});
  same("three more");
  must(c, ops::SetDeleted{PhotoId{2}, true});
  same("one of the two newest deleted");
  must(c, ops::SetFlag{PhotoId{3}, model::Flag::Pick});
  same("the newest flagged");
  // With 2 deleted and 3 now Local, the newest falls back to photo 4 and April. That value can
  // only come from looking at the remaining photos, not from the op itself.
  must(c, ops::SetLocal{PhotoId{3}, true});
  same("the newest made Local");
  must(c, ops::SetLocal{PhotoId{3}, false});
  same("and back");
  auto undo = c.apply(Op(ops::Batch{{Op(ops::AddPhoto{imported_at(5, "2024-06-01T10:00:00")}),
                                     Op(ops::AddPhoto{imported_at(6, "2024-06-01T10:00:00")})}}));
  ASSERT_TRUE(undo);
  same("a newer batch");
  ASSERT_TRUE(c.apply(*undo));
  same("that batch undone");
  must(c, ops::RemovePhoto{PhotoId{3}});
  same("the newest removed");
  // Before the rating of 6 is refused, the batch has deleted photo 4, the newest at this point,
  // and added one from 2025. Both effects on the kept time must be gone afterwards.
  const auto refused = c.apply(Op(ops::Batch{{Op(ops::SetDeleted{PhotoId{4}, true}),
                                              Op(ops::AddPhoto{imported_at(7, "2025-01-01T00:00:00")}),
                                              Op(ops::SetRating{PhotoId{4}, 6})}}));
  EXPECT_FALSE(refused);
  same("a refused batch");
  const Catalog copy = c;
  must(c, ops::SetDeleted{PhotoId{4}, true});
  same("the newest deleted once more");
  // The copy still has photo 4 undeleted, so its kept time must not follow the change made to c.
  EXPECT_EQ(copy.newest_import(), walked_newest(copy));
  must(c, ops::SetDeleted{PhotoId{1}, true});
  same("every photo deleted");
  EXPECT_EQ(c.newest_import(), std::nullopt);
  // January 2024 is older than times kept earlier. It must be taken all the same, since every
  // other photo is deleted and an old maximum must not linger.
  must(c, ops::AddPhoto{imported_at(8, "2024-01-01T00:00:00")});
  same("an older photo after");
  (void)c.repair();
  same("a repair");

  // Every kind, and its inverse, with the sample's photos holding the
  // newest time and with a newer one beside them.
  for (const bool newer : {false, true}) {
    for (const Op& op : one_op_of_each_kind()) {
      SCOPED_TRACE(std::string(op.tag()) + (newer ? " beside a newer photo" : ""));
      Catalog each = sample();
      if (newer) must(each, ops::AddPhoto{imported_at(20, "2030-01-01T00:00:00")});
      // A deleted photo is present from the start, so a kept time that counted deleted photos
      // would be exposed by the ops that follow.
      must(each, ops::SetDeleted{PhotoId{3}, true});
      auto inverse = each.apply(op);
      ASSERT_TRUE(inverse) << inverse.error().message();
      EXPECT_EQ(each.newest_import(), walked_newest(each));
      ASSERT_TRUE(each.apply(*inverse));
      EXPECT_EQ(each.newest_import(), walked_newest(each));
    }
  }
}

}  // namespace
}  // namespace catalog

namespace catalog {
namespace {

// A settings record held twice by one op (a develop change and its history
// step) is looked at once: the answers equal those for two equal records,
// whatever the depth allowed and whatever is wrong in it.
TEST(Apply, SharedSettingsAreCheckedOnceWithTheSameAnswers) {
  // `y` is a coordinate deep inside the record, in the second point of a brush stroke, and `name`
  // is a text near its top, so a fault can be placed at either depth.
  const auto settings_with = [](double y, std::string name) {
    develop::settings::DevelopSettings d;
    develop::settings::Mask m;
    m.id = 1;
    m.name = std::move(name);
    develop::settings::shape::Brush brush;
    develop::settings::BrushStroke stroke;
    stroke.points = {{0.1, 0.2}, {0.3, y}};
    brush.strokes.push_back(stroke);
    develop::settings::MaskComponent c;
    c.shape = develop::settings::MaskShape(std::move(brush));
    m.components.push_back(std::move(c));
    d.masks.push_back(std::move(m));
    return d;
  };
  const struct {
    const char* what;
    develop::settings::DevelopSettings settings;
  } cases[] = {
      {"fine", settings_with(0.4, "Sky")},
      {"a point not a number", settings_with(std::nan(""), "Sky")},
      {"a name not UTF-8", settings_with(0.4, "Sky\xff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto shared = model::make_settings(c.settings);
    const auto batch = [&](const model::Settings& history) {
      // The develop settings are the same record each time; only the one in the history step
      // varies, being either that same record or an equal one made separately.
      return Op(ops::Batch{{Op(ops::SetDevelop{PhotoId{1}, shared, "Brush", std::nullopt}),
                            Op(ops::PushHistory{PhotoId{1}, model::HistoryStep{"Brush", history}})}});
    };
    const Op once = batch(shared), twice = batch(model::make_settings(c.settings));
    // The second place, inside a history step, need not be as deep as the first. A record that
    // fits where it is first met may be too deep where it is met again, so an answer remembered
    // from the first place must still be measured against the limit at the second. Running through
    // the small limits one by one covers the point where this tips over.
    for (std::size_t depth = 1; depth <= 24; ++depth)
      EXPECT_EQ(unstorable(once, depth), unstorable(twice, depth)) << depth;
  }
}

}  // namespace
}  // namespace catalog
