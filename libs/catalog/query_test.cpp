// Filters (criteria, search words, words for the filter, JSON form), file
// name order, the catalog query with its sort orders, people and the
// capture-date tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/parallel.hpp"
#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/paths.hpp"
#include "catalog/query.hpp"
#include "catalog/query_json.hpp"
#include "catalog/rule_eval.hpp"
#include "catalog/testing.hpp"

namespace catalog {
namespace {

using model::AlbumId;
using model::PhotoId;
using testing::must;
using V = std::vector<std::uint64_t>;

// Unwraps ids to plain numbers so that answers compare with literals such as V{1, 3, 2}. Order and
// duplicates are kept, so a comparison checks the sort order as well as the set of photos.
std::vector<std::uint64_t> values(const std::vector<PhotoId>& ids) {
  std::vector<std::uint64_t> out;
  for (auto id : ids) out.push_back(id.value);
  return out;
}

// Eight photos, each with something for the criteria to find.
class Criteria : public ::testing::Test {
 protected:
  // The photos differ from testing::photo(id) only in what their lambda sets, so an id expected in
  // a row below got there by a value set here or by the helper's defaults. Changing one photo can
  // shift many rows, since the tables name photos by id.
  void SetUp() override {
    auto add = [&](std::uint64_t id, auto&& change) {
      model::Photo p = testing::photo(id);
      change(p);
      must(c, ops::AddPhoto{p});
    };
    // Photo 1 is captured in the last second of June and photo 2 in the first second of July. The
    // pair pins the month limit: date_to "2021-06" passes 1 and stops 2, while date_to
    // "2021-07-01" passes both.
    add(1, [](model::Photo& p) {
      p.rating = 0;
      p.meta.caption = "Evening in Paris";
      p.meta.keywords = {"Travel|Europe"};
      p.meta.lens = "RF 24-70MM F2.8";
      p.meta.camera = "Canon EOS R5";
      p.captured = "2021-06-30T23:59:59";
      p.imported = "2021-07-02T08:00:00";
    });
    // The region name carries spaces on both sides and is still found by " ann" and by who:ann, so
    // names are trimmed and compared without case. The -HDR ending of the file name is what the
    // merged criterion reads.
    add(2, [](model::Photo& p) {
      p.rating = 3;
      p.flag = model::Flag::Pick;
      p.label = model::ColorLabel::Red;
      p.file_name = "Sunset-HDR.dng";
      p.kind = model::MediaKind::Raw;
      p.captured = "2021-07-01T00:00:00";
      p.meta.regions = {meta::Region{{0, 0, 1, 1}, meta::RegionKind{meta::region::Face{}}, " Ann ", {}}};
    });
    // A local photo is absent from the default answer {1, 2, 4, 7} but present when its folder is
    // asked for. Photo 8 has the same path but for the small p, which keeps the two folders apart.
    add(3, [](model::Photo& p) {
      p.local = true;
      p.source = model::FileSource{"/Photos/a.jpg"};
      p.file_name = "a.jpg";
    });
    // With no capture time this photo fails every date criterion in the table, even an open-ended
    // date_from. Its exposure of 1.0 makes it the one photo that counts as edited, and its folder
    // lies one level below /Photos.
    add(4, [](model::Photo& p) {
      p.rating = 5;
      p.source = model::FileSource{"/Photos/2021/a.jpg"};
      p.label = model::ColorLabel::Blue;
      p.captured.reset();
      develop::settings::DevelopSettings s;
      s.light.exposure = 1.0;
      p.develop = model::make_settings(s);
    });
    add(5, [](model::Photo& p) {
      p.deleted = true;
      p.rating = 4;
    });
    // Deleted and local at once: the deleted filter still lists it beside photo 5, so being local
    // hides a photo from the default view but not from the deleted one.
    add(6, [](model::Photo& p) {
      p.deleted = true;
      p.local = true;
    });
    // A demo source has no file path, so photo 7 drops out of both folder criteria while it stays
    // in the default answer.
    add(7, [](model::Photo& p) { p.source = model::DemoSource{3}; });
    add(8, [](model::Photo& p) {
      p.local = true;
      p.source = model::FileSource{"/photos/a.jpg"};
    });
    // The album lists the deleted photo 5, yet the expected answer is {2, 7}: membership alone
    // does not bring a deleted photo back.
    must(c, ops::AddAlbum{testing::album(1, "Plain", {}, false, {2, 5, 7})});
    query::Filter good;
    good.rating = 3;
    // Rating 3 or more holds for photos 2, 4 and 5. Photo 5 is deleted, which leaves {2, 4}, and
    // asking for the deleted photos of this album gives nothing at all.
    must(c, ops::AddAlbum{testing::smart_album(2, "Good", good)});
  }

  // Asks Filter::matches photo by photo instead of running a catalog query, so a failure here
  // points at the criteria and not at sorting or kept answers. The photos come in ascending id
  // order, which is why the expected lists ascend.
  V passing(const query::Filter& f) const {
    V out;
    for (const auto& [id, p] : c.photos())
      if (f.matches(*p, c)) out.push_back(id.value);
    return out;
  }

  Catalog c;
};

// Checks the criteria one at a time, and in a few rows two together. Rating 0 switches the rating
// criterion off whatever the operator, a trailing slash on a folder is ignored, and a library
// folder is not trimmed unless it is blank, when it tests nothing. A library folder also shuts out
// local photos, which is why asking for /Photos as both folder and library folder leaves nothing.
TEST_F(Criteria, EachCriterionInOrder) {
  using F = query::Filter;
  const struct {
    const char* name;
    std::function<void(F&)> set;
    V want;
  } cases[] = {
      {"default", [](F&) {}, {1, 2, 4, 7}},
      {"1 deleted", [](F& f) { f.deleted = true; }, {5, 6}},
      {"2 folder", [](F& f) { f.folder = "/Photos/"; }, {3}},
      {"2 folder, subfolders", [](F& f) { f.folder = "/Photos"; f.subfolders = true; }, {1, 2, 3, 4}},
      {"2 folder, deleted local", [](F& f) { f.folder = "/Photos/2024"; f.deleted = true; }, {5, 6}},
      {"3 rating 0 exactly tests nothing", [](F& f) { f.rating_op = query::RatingOp::Exactly; }, {1, 2, 4, 7}},
      {"3 rating at most 3", [](F& f) { f.rating = 3; f.rating_op = query::RatingOp::AtMost; }, {1, 2, 7}},
      {"3 rating exactly 3", [](F& f) { f.rating = 3; f.rating_op = query::RatingOp::Exactly; }, {2}},
      {"3 rating at least 4", [](F& f) { f.rating = 4; }, {4}},
      {"4 flag none", [](F& f) { f.flag = model::Flag::None; }, {1, 4, 7}},
      {"5 label", [](F& f) { f.label = model::ColorLabel::Red; }, {2}},
      {"6 kind", [](F& f) { f.kind = model::MediaKind::Raw; }, {2}},
      {"7 edited", [](F& f) { f.edited = true; }, {4}},
      {"7 unedited", [](F& f) { f.edited = false; }, {1, 2, 7}},
      {"8 rule set",
       [](F& f) { f.rule_set = *json::from_text<rules::RuleSet>(R"({"rules":[{"field":"rating","op":"gte","value":3}]})"); },
       {2, 4}},
      {"9 labels", [](F& f) { f.labels = {model::ColorLabel::Blue, model::ColorLabel::Red}; }, {2, 4}},
      {"10 only", [](F& f) { f.only = {PhotoId{7}, PhotoId{5}, PhotoId{1}}; }, {1, 7}},
      {"11 merged any", [](F& f) { f.merged = "any"; }, {2}},
      {"11 merged hdr", [](F& f) { f.merged = "hdr"; }, {2}},
      {"11 merged HDR", [](F& f) { f.merged = "HDR"; }, {}},
      {"12 album", [](F& f) { f.album = AlbumId{1}; }, {2, 7}},
      {"12 smart album", [](F& f) { f.album = AlbumId{2}; }, {2, 4}},
      {"12 smart album never holds a deleted photo", [](F& f) { f.album = AlbumId{2}; f.deleted = true; }, {}},
      {"12 no such album", [](F& f) { f.album = AlbumId{9}; }, {}},
      {"13 date from a month", [](F& f) { f.date_from = "2021-06"; }, {1, 2, 7}},
      {"13 date from a second", [](F& f) { f.date_from = "2021-06-30T23:59:59"; }, {1, 2, 7}},
      {"14 date to a month", [](F& f) { f.date_to = "2021-06"; }, {1}},
      {"14 date to a day", [](F& f) { f.date_to = "2021-07-01"; }, {1, 2}},
      {"15 lens", [](F& f) { f.lens = "24-70mm"; }, {1}},
      {"16 date", [](F& f) { f.date = "2021-0"; }, {1, 2}},
      {"17 library folder", [](F& f) { f.library_folder = "/Photos"; }, {1, 2, 4}},
      {"17 blank library folder", [](F& f) { f.library_folder = "   "; }, {1, 2, 4, 7}},
      {"17 library folder with a leading space", [](F& f) { f.library_folder = " /Photos"; }, {}},
      {"17 library folder of a local photo", [](F& f) { f.library_folder = "/Photos"; f.folder = "/Photos"; }, {}},
      {"18 imported", [](F& f) { f.imported = "2021-07"; }, {1}},
      {"19 imported from", [](F& f) { f.imported_from = "2024-02-05T10:00:00"; }, {2, 4, 7}},
      {"20 keyword", [](F& f) { f.keyword = "TRAVEL"; }, {1}},
      {"20 keyword below", [](F& f) { f.keyword = "Europe"; }, {}},
      {"21 person", [](F& f) { f.person = " ann"; }, {2}},
      {"21 person is a whole name", [](F& f) { f.person = "an"; }, {}},
      {"22 camera ignores ASCII case", [](F& f) { f.camera = "canon eos r5"; }, {1}},
      {"22 camera length counts", [](F& f) { f.camera = "Canon EOS R5 "; }, {}},
      {"23 text", [](F& f) { f.text = "paris kw:travel"; }, {1}},
      {"23 white space only", [](F& f) { f.text = " \t "; }, {1, 2, 4, 7}},
  };
  for (const auto& k : cases) {
    // A new filter for each row, so a setting of one row cannot leak into the next.
    query::Filter f;
    k.set(f);
    EXPECT_EQ(passing(f), k.want) << k.name;
  }
  // folder keeps letter case and needs a file.
  query::Filter f;
  f.folder = "/photos";
  EXPECT_EQ(passing(f), V{8});
  // This is the full path of photo 3, but the criterion compares the folder that holds the file,
  // and no photo lies in a folder of that name.
  f.folder = "/Photos/a.jpg";
  EXPECT_EQ(passing(f), V{});
}

// Runs the search text through the whole filter. A keyword word matches from the start of the
// path, so kw:travel finds Travel|Europe and kw:europe does not. An unknown field, as in 12:30 or
// tag:x, matches nothing instead of being ignored, while an unclear yes or no such as copy:maybe
// counts as no. The empty flag: finds the photos without a flag.
TEST_F(Criteria, SearchWords) {
  const struct {
    const char* text;
    V want;
  } cases[] = {
      {"EVENING", {1}},
      {"sunset", {2}},
      {"jpg", {1, 2, 4, 7}},  // the file format of 2
      {"raw", {}},
      {"kind:RAW", {2}},
      {"type:image", {1, 4, 7}},
      {"kw:travel", {1}},
      {"keyword:travel|europe", {1}},
      {"kw:europe", {}},
      {"who:ann", {2}},
      {"person:Ann", {2}},
      {"flag:pick", {2}},
      {"flag:", {1, 4, 7}},
      {"flag:maybe", {}},
      {"label:RED", {2}},
      {"color:blue", {4}},
      {"name:sunset", {2}},
      {"file:img_", {1, 4, 7}},
      {"camera:eos", {1}},
      {"lens:rf", {1}},
      {"date:2021-06", {1}},
      {"date:2021-06-30t23", {}},
      {"edited:yes", {4}},
      {"edited:true", {4}},
      {"edited:no", {1, 2, 7}},
      {"copy:maybe", {1, 2, 4, 7}},
      {"virtual:yes", {}},
      {"rating:>3", {4}},
      {"rating:<3", {1, 7}},
      {"rating:=3", {2}},
      {"stars:3", {2}},
      {"rating:<=3", {}},
      {"rating:", {}},
      {"rating:3x", {}},
      {"rating:1e0", {}},
      {"rating:5e0", {4}},
      {"12:30", {}},
      {"tag:x", {}},
      {":x", {}},
      {"toolongfield:x", {}},
  };
  for (const auto& k : cases) {
    // Only the text is set, so the default criteria still apply: photo 5 has four stars, but
    // rating:>3 gives {4} because photo 5 is deleted.
    query::Filter f;
    f.text = k.text;
    EXPECT_EQ(passing(f), k.want) << k.text;
  }
}

// Number comparisons of the search words; apertures and focal lengths are
// compared at the 32-bit precision they are stored in.
TEST(SearchWords, Numbers) {
  // The float nearest to 2.8 is not the double 2.8, so f:2.8 can be equal, and aperture:<2.8
  // false, only when the typed number is rounded to a float too. For the rating, equality forgives
  // a difference of 1e-10 but not one of 1e-5.
  model::Photo p = testing::photo(1);
  p.meta.aperture = 2.8f;
  p.meta.focal_mm = 23.7f;
  p.meta.iso = 800;
  p.rating = 2;
  // The number after the operator must be readable as a whole. Signs, exponents and a bare leading
  // or trailing point are accepted; inf, a lone minus and 1e999, which is too large for a double,
  // are refused and match nothing. The operators are <, > and = alone: in iso:>=800 the rest
  // "=800" is no number.
  const struct {
    const char* token;
    bool want;
  } cases[] = {
      {"f:2.8", true},      {"aperture:=2.8", true}, {"aperture:<3", true}, {"aperture:<2.8", false},
      {"aperture:>2.79", true}, {"f:4", false},      {"focal:23.7", true},  {"focal:>23.69", true},
      {"iso:800", true},    {"iso:=800", true},      {"iso:>=800", false},  {"iso:>799.5", true},
      {"iso:8e2", true},    {"iso:.8e3", true},      {"iso:800.", true},    {"iso:", false},
      {"iso:+800", true},   {"rating:2", true},      {"rating:2.0000000001", true}, {"rating:2.00001", false},
      {"rating:-", false},  {"rating:inf", false},   {"iso:<1e999", false},
  };
  for (const auto& k : cases) EXPECT_EQ(query::token_matches(k.token, p), k.want) << k.token;
  // A missing aperture fails even "less than 100", so absence is not read as zero.
  p.meta.aperture.reset();
  EXPECT_FALSE(query::token_matches("aperture:<100", p));
  EXPECT_FALSE(query::token_matches("f:2.8", p));
}

// The kind is read from the end of the name, after the extension and a trailing number are set
// aside: Beach-Pano-2.tif becomes Beach-Pano and gives panorama. The last mark decides, so
// x-pano-hdr is hdr, while the pair -HDR-Pano is a kind of its own. The dash is required, and in
// x.y-HDR the mark belongs to the extension and does not count.
TEST(SearchWords, MergedKinds) {
  const struct {
    const char* name;
    std::optional<std::string> kind;
  } cases[] = {
      {"IMG_0001-HDR.dng", "hdr"},        {"Beach-Pano-2.tif", "panorama"}, {"Alps-HDR-Pano 3.dng", "hdrPanorama"},
      {"x-pano-hdr.dng", "hdr"},          {"hdr.dng", std::nullopt},        {"Trip-HDRs.dng", std::nullopt},
      {"a-hdr-001", "hdr"},               {"-hdr.jpg", "hdr"},              {"-hdr-pano.jpg", "hdrPanorama"},
      {"x.y-HDR", std::nullopt},          {".dng", std::nullopt},           {"123.dng", std::nullopt},
      {"Sunset.dng", std::nullopt},       {"Sunset-HDR", "hdr"},
  };
  for (const auto& k : cases) EXPECT_EQ(query::merged_kind(k.name), k.kind) << k.name;
}

TEST(Filters, Words) {
  Catalog c;
  must(c, ops::AddAlbum{testing::album(4, "Holidays")});
  query::Filter f;
  EXPECT_EQ(f.describe_in(&c), "all photos");
  // All the criteria set up to the next check add no words: the album, the id list, the folder and
  // the others here restrict the photos, but the text still reads "all photos". An empty rule set
  // and a blank search text are silent as well.
  f.album = AlbumId{4};
  f.only = {PhotoId{1}};
  f.deleted = true;
  f.merged = "any";
  f.folder = "/x";
  f.subfolders = true;
  f.imported_from = "2020";
  f.rule_set = rules::RuleSet{};
  f.text = "   ";
  EXPECT_EQ(f.describe_in(&c), "all photos");
  f = {};
  f.rating = 4;
  f.flag = model::Flag::Pick;
  // The search text is trimmed before it is quoted, unlike the library folder further down, whose
  // leading space survives and shows as two spaces after "folder".
  f.text = "  dog ";
  EXPECT_EQ(f.describe_in(&c), "rating ≥ 4, flag pick, “dog”");
  f = {};
  f.rating = 2;
  f.rating_op = query::RatingOp::AtMost;
  f.label = model::ColorLabel::Red;
  f.labels = {model::ColorLabel::Red, model::ColorLabel::Blue};
  f.kind = model::MediaKind::Video;
  f.edited = false;
  f.keyword = "Animals|Dogs";
  f.person = "Ann";
  f.camera = "X100";
  f.lens = "35";
  f.date = "2021";
  f.library_folder = " /Photos/";
  f.imported = "2022-01";
  f.date_from = "2020";
  f.date_to = "2021-06";
  // The rule stores the album's id. The catalog passed to describe_in turns 4 into the name
  // Holidays, so this wording depends on the album added at the top.
  f.rule_set = *json::from_text<rules::RuleSet>(R"({"rules":[{"field":"album","op":"is","value":4}]})");
  EXPECT_EQ(f.describe_in(&c),
            "rating ≤ 2, label red, label red or blue, kind video, unedited, keyword Animals|Dogs, person Ann, "
            "camera X100, lens 35, date 2021, folder  /Photos/, imported 2022-01, captured 2020 – 2021-06, "
            "album is “Holidays”");
  // With null there is nothing to look album names up in, and the two entry points must then word
  // the filter alike.
  EXPECT_EQ(f.describe_with(nullptr), f.describe_in(nullptr));
  f = {};
  f.rating = 1;
  f.rating_op = query::RatingOp::Exactly;
  // One open end is worded "from" or "until"; only when both ends are set, as above, do they join
  // into a single range with a dash.
  f.date_from = "2020";
  EXPECT_EQ(f.describe_in(nullptr), "rating = 1, captured from 2020");
  f.date_from.reset();
  f.date_to = "2021";
  f.edited = true;
  EXPECT_EQ(f.describe_in(nullptr), "rating = 1, edited, captured until 2021");
}

// ---- JSON form

template <class T>
std::string query_read_error(std::string_view text) {
  // Turns success into the text "ok", so a refusal that is wrongly accepted shows up as a plain
  // text difference and never reads an error that is not there.
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

// Pins the stored form of a filter. Unset optional fields are written as null, but the two lists
// and the rule set are left out when empty or unset: 25 fields less these three make the 22 keys
// counted here. Reading is lenient about missing and unknown keys and strict about types, ranges
// and repeated keys.
TEST(FilterJson, DefaultsKeysAndRefusals) {
  const query::Filter def;
  const json::Value v = json::to_value(def);
  EXPECT_EQ(v.as_object().size(), 22u);
  for (const char* absent : {"only", "labels", "ruleSet"}) EXPECT_FALSE(v.as_object().contains(absent)) << absent;
  EXPECT_EQ(json::from_text<query::Filter>("{}"), def);
  EXPECT_EQ(json::from_value<query::Filter>(v), def);
  EXPECT_EQ(json::to_pretty(def).substr(0, 30), "{\n  \"text\": \"\",\n  \"rating\": 0,");

  // The snake_case keys are not aliases but unknown keys, skipped like the nested x. That is why
  // the operator stays at exactly although rating_op says atMost, and why library_folder leaves
  // the field unset.
  auto f = json::from_text<query::Filter>(
      R"({"only":[],"labels":[],"flag":null,"rating":0,"ratingOp":"exactly","rating_op":"atMost","x":{"a":[1,{}]},)"
      R"("library_folder":"/x","dateFrom":"2021"})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->only.empty());
  EXPECT_EQ(f->flag, std::nullopt);
  EXPECT_EQ(f->rating_op, query::RatingOp::Exactly);
  EXPECT_EQ(f->library_folder, std::nullopt);
  EXPECT_EQ(f->date_from, "2021");
  EXPECT_EQ(json::to_value(*f).as_object().size(), 22u);
  // "none" and null differ: the first asks for photos without a flag, the second removes the flag
  // criterion.
  EXPECT_EQ(json::from_text<query::Filter>(R"({"flag":"none"})")->flag, model::Flag::None);
  // An enum value may also come as an object with the variant as its only key and null as its
  // content.
  EXPECT_EQ(json::from_text<query::Filter>(R"({"ratingOp":{"atMost":null}})")->rating_op, query::RatingOp::AtMost);
  EXPECT_EQ(json::from_text<query::Filter>(R"({"text":""})"), def);

  // The column is where the reader stood when it refused. In {"rating":256} the number ends at
  // column 13, and a repeated key is refused at the end of the second key, column 18, before its
  // value is read. The messages are compared word for word, so rewording one breaks a row.
  const struct {
    const char* text;
    const char* error;
  } refusals[] = {
      {R"({"rating":256})", "invalid value: integer `256`, expected u8 at line 1 column 13"},
      {R"({"rating":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 12"},
      {R"({"rating":2.5})", "invalid type: floating point `2.5`, expected u8 at line 1 column 13"},
      {R"({"text":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":"a","text":"a"})", "duplicate field `text` at line 1 column 18"},
      {R"({"ratingOp":"AtLeast"})", "unknown variant `AtLeast`, expected one of `atLeast`, `exactly`, `atMost` at line 1 column 21"},
      {R"({"deleted":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"only":[1,-2]})", "invalid value: integer `-2`, expected u64 at line 1 column 13"},
      {R"({"labels":["Red"]})", "unknown variant `Red`, expected one of `red`, `yellow`, `green`, `blue`, `purple` at line 1 column 16"},
      {"null", "invalid type: null, expected struct Filter at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Filter at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Filter at line 1 column 3"},
  };
  for (const auto& r : refusals) EXPECT_EQ(query_read_error<query::Filter>(r.text), r.error) << r.text;

  // Positional form: fields by their position, at most 25.
  auto arr = json::from_text<query::Filter>(R"(["dog",3,"atMost",null,"red"])");
  // The items fill text, rating, operator, flag and label in declaration order. An array shorter
  // than the record is accepted.
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_EQ(arr->text, "dog");
  EXPECT_EQ(arr->rating, 3);
  EXPECT_EQ(arr->label, model::ColorLabel::Red);
  EXPECT_EQ(arr->rating_op, query::RatingOp::AtMost);
  std::string too_long = "[\"\"";
  for (int i = 0; i < 25; ++i) too_long += ",null";
  EXPECT_FALSE(json::from_text<query::Filter>(too_long + "]"));
}

// Every one of the 25 fields gets a value other than its default, so a field lost in writing or in
// reading makes the result unequal. A field added to Filter needs a line here to be covered.
TEST(FilterJson, RoundTripsEveryField) {
  query::Filter f;
  f.text = "dog \"x\"";
  f.rating = 255;
  f.rating_op = query::RatingOp::AtMost;
  f.flag = model::Flag::Reject;
  f.label = model::ColorLabel::Purple;
  // The second id is the largest 64-bit value. A double cannot hold it exactly, so this fails if
  // ids pass through floating point on the way.
  f.only = {PhotoId{3}, PhotoId{18446744073709551615ull}};
  f.labels = {model::ColorLabel::Yellow};
  f.kind = model::MediaKind::Video;
  f.edited = false;
  f.album = AlbumId{7};
  f.deleted = true;
  f.date = "2021";
  // The backslash has to be escaped on writing and restored on reading, as do the quotes in the
  // text above.
  f.library_folder = "C:\\Photos";
  f.keyword = "A|B";
  f.person = "Ann";
  f.camera = "X";
  f.lens = "Y";
  f.date_from = "2020";
  f.date_to = "2022";
  f.imported = "2023";
  f.imported_from = "2023-01";
  f.merged = "hdrPanorama";
  f.folder = "/p";
  f.subfolders = true;
  f.rule_set = *json::from_text<rules::RuleSet>(R"({"match":"none","rules":[{"field":"iso","op":"gt","value":1.5}]})");
  // The same filter goes through compact text, indented text, a Value tree and parsed content.
  // These are separate ways into the reader, and all must end in an equal record.
  const std::string text = json::to_text(f);
  EXPECT_EQ(json::from_text<query::Filter>(text), f);
  EXPECT_EQ(json::from_text<query::Filter>(json::to_pretty(f)), f);
  EXPECT_EQ(json::from_value<query::Filter>(json::to_value(f)), f);
  EXPECT_EQ(json::from_content<query::Filter>(*json::parse_content(text)), f);
  EXPECT_TRUE(text.ends_with(R"("subfolders":true,"ruleSet":{"match":"none","rules":[{"field":"iso","op":"gt","value":1.5}]}})"))
      << text;
  query::Filter g = f;
  EXPECT_EQ(g, f);
  // Emptying the rules of the copy must leave f as it was and must make the two unequal, so a
  // copied filter owns its rules and comparison looks inside the rule set.
  g.rule_set->rules.clear();
  EXPECT_NE(g, f);
  // The diagnostic text names all fields, unset ones as None, and uses the C++ member names and
  // variant names instead of the JSON keys.
  EXPECT_EQ(query::to_string(query::Filter{}),
            "Filter { text: \"\", rating: 0, rating_op: AtLeast, flag: None, label: None, only: [], labels: [], "
            "kind: None, edited: None, album: None, deleted: false, date: None, library_folder: None, keyword: None, "
            "person: None, camera: None, lens: None, date_from: None, date_to: None, imported: None, "
            "imported_from: None, merged: None, folder: None, subfolders: false, rule_set: None }");
  const std::string diag = query::to_string(f);
  EXPECT_NE(diag.find("rating_op: AtMost, flag: Some(Reject), label: Some(Purple), only: [PhotoId(3), "), std::string::npos);
  // Here "match: None" is the rule set's match mode read from "none", not an unset field; the rule
  // set itself is present and stands inside Some.
  EXPECT_NE(diag.find("rule_set: Some(RuleSet { match: None, rules: [Field { field: \"iso\", op: \"gt\", value: 1.5 }] })"),
            std::string::npos);
}

// A Sort follows the reading rules of the filter: missing keys take their defaults, unknown keys
// are skipped, and wrong types and repeated keys are refused. The default is capture date with the
// newest first.
TEST(SortJson, DefaultsAndRefusals) {
  const query::Sort def;
  EXPECT_EQ(json::to_text(def), R"({"key":"captureDate","ascending":false,"group":"auto","seed":0})");
  EXPECT_EQ(json::from_text<query::Sort>("{}"), def);
  EXPECT_EQ(query::to_string(def), "Sort { key: CaptureDate, ascending: false, group: Auto, seed: 0 }");
  query::Sort s{query::SortKey::Random, true, dates::GroupBy::Month, 18446744073709551615ull};
  EXPECT_EQ(json::from_text<query::Sort>(json::to_pretty(s)), s);
  EXPECT_EQ(json::from_value<query::Sort>(json::to_value(s)), s);
  EXPECT_EQ(json::from_text<query::Sort>(R"({"key":{"fileSize":null},"extra":[1]})")->key, query::SortKey::FileSize);
  EXPECT_EQ(query_read_error<query::Sort>(R"({"seed":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 10");
  EXPECT_EQ(query_read_error<query::Sort>(R"({"key":"Rating"})"),
            "unknown variant `Rating`, expected one of `captureDate`, `importDate`, `editDate`, `fileName`, `rating`, "
            "`fileSize`, `random` at line 1 column 15");
  EXPECT_EQ(query_read_error<query::Sort>(R"({"ascending":null})"), "invalid type: null, expected a boolean at line 1 column 17");
  EXPECT_EQ(query_read_error<query::Sort>(R"({"seed":1,"seed":1})"), "duplicate field `seed` at line 1 column 16");
  EXPECT_EQ(query_read_error<query::Sort>("[]"), "ok");
  // Five items are one more than the record's four fields; the empty array just above is accepted.
  EXPECT_NE(query_read_error<query::Sort>(R"(["rating",true,"day",1,2])"), "ok");
  EXPECT_EQ(query::to_string(query::SortKey::FileName), "FileName");
  EXPECT_EQ(query::to_string(query::RatingOp::Exactly), "Exactly");
}

// ---- names and sort orders

TEST(Names, CharacterByCharacterLowerCase) {
  using std::strong_ordering;
  // Compared as raw bytes the capital B would come before the small a, so this order shows that
  // both sides are lower-cased first.
  EXPECT_EQ(query::cmp_name("apple.jpg", "Banana.jpg"), strong_ordering::less);
  EXPECT_EQ(query::cmp_name("IMG_1.JPG", "img_1.jpg"), strong_ordering::equal);
  // Digits are compared as characters: 1 comes before 2, so img_10 stands before img_2. The sort
  // tests below rely on this order.
  EXPECT_EQ(query::cmp_name("img_10", "img_2"), strong_ordering::less);
  EXPECT_EQ(query::cmp_name("a", "ab"), strong_ordering::less);
  EXPECT_EQ(query::cmp_name("", ""), strong_ordering::equal);
  EXPECT_EQ(query::cmp_name("Éclair", "éclair"), strong_ordering::equal);
  EXPECT_EQ(query::cmp_name("éclair", "zebra"), strong_ordering::greater);  // é comes after z
  // Each character on its own: a final capital sigma becomes σ, as in the
  // middle of a word.
  EXPECT_EQ(query::cmp_name("ΟΔΟΣ", "οδοσ"), strong_ordering::equal);
  // İ lower-cases to two characters, i and a combining dot.
  EXPECT_EQ(query::cmp_name("İ", "i\xCC\x87"), strong_ordering::equal);
  // After lower-casing, "i" is a prefix of the two characters that İ becomes, and a shorter name
  // comes before a longer one it begins.
  EXPECT_EQ(query::cmp_name("İ", "i"), strong_ordering::greater);
  // Bytes that are not UTF-8 sort after every character, by their value.
  EXPECT_EQ(query::cmp_name("\xFF", "\xF4\x8F\xBF\xBF"), strong_ordering::greater);
  EXPECT_EQ(query::cmp_name("a\xFE", "a\xFF"), strong_ordering::less);
}

// Gives all photos the same capture time, import time and file name, so that only the differences
// a test sets, and the tie chain after them, decide the order.
class Sorting : public ::testing::Test {
 protected:
  // The change runs after the common values are set and can therefore override any of them before
  // the photo enters the catalog.
  void add(std::uint64_t id, std::function<void(model::Photo&)> change) {
    model::Photo p = testing::photo(id);
    p.captured = "2021-01-01T00:00:00";
    p.imported = "2021-02-01T00:00:00";
    p.file_name = "same.jpg";
    change(p);
    must(c, ops::AddPhoto{p});
  }
  // Runs the real catalog query with the default filter. The seed matters only for Random, so the
  // other tests leave it at 0.
  V run(query::SortKey key, bool ascending, std::uint64_t seed = 0) const {
    return values(c.query(query::Filter{}, query::Sort{key, ascending, dates::GroupBy::Auto, seed}));
  }
  Catalog c;
};

// Photo 5 has no capture date and comes first, then 6 with the earlier date. Photo 4 ties on the
// capture time and leads by its earlier import. Photos 2 and 3 have equal names without case and
// go by id, and 1 has the later name. Descending reverses the whole chain, ids included.
TEST_F(Sorting, TieChainAndReversal) {
  add(1, [](model::Photo& p) { p.file_name = "b.jpg"; });
  add(2, [](model::Photo& p) { p.file_name = "A.jpg"; });
  add(3, [](model::Photo& p) { p.file_name = "a.jpg"; });
  add(4, [](model::Photo& p) { p.imported = "2021-01-15T00:00:00"; });
  add(5, [](model::Photo& p) { p.captured.reset(); });
  add(6, [](model::Photo& p) { p.captured = "2020-12-31T23:59:59"; });
  EXPECT_EQ(run(query::SortKey::CaptureDate, true), (V{5, 6, 4, 2, 3, 1}));
  EXPECT_EQ(run(query::SortKey::CaptureDate, false), (V{1, 3, 2, 4, 6, 5}));
}

// Ties again show the chain. Photos 1 and 2 both have five stars, and with the order descending
// img_2 stands ahead of img_10. Photo 2 was not edited and so leads the ascending edit order. By
// import date photo 2 is earliest, and 3 precedes 1 by file name.
TEST_F(Sorting, EveryKey) {
  add(1, [](model::Photo& p) {
    p.file_name = "img_2.jpg";
    p.rating = 5;
    p.file_size = 10;
    p.edited = "2021-03-01T00:00:00";
  });
  add(2, [](model::Photo& p) {
    p.file_name = "img_10.jpg";
    p.rating = 5;
    p.file_size = 30;
    p.imported = "2021-01-01T00:00:00";
  });
  add(3, [](model::Photo& p) {
    p.file_name = "IMG_10.JPG";
    p.rating = 1;
    p.file_size = 20;
    p.edited = "2021-02-01T00:00:00";
  });
  EXPECT_EQ(run(query::SortKey::FileName, true), (V{2, 3, 1}));
  EXPECT_EQ(run(query::SortKey::FileName, false), (V{1, 3, 2}));
  EXPECT_EQ(run(query::SortKey::Rating, false), (V{1, 2, 3}));  // 5 stars first, names descending
  EXPECT_EQ(run(query::SortKey::FileSize, true), (V{1, 3, 2}));
  EXPECT_EQ(run(query::SortKey::EditDate, true), (V{2, 3, 1}));
  EXPECT_EQ(run(query::SortKey::ImportDate, true), (V{2, 3, 1}));
  query::Filter none;
  none.rating = 5;
  none.rating_op = query::RatingOp::Exactly;
  // Two photos have five stars but none is a video, so the criteria together leave an empty list,
  // not an error.
  none.kind = model::MediaKind::Video;
  EXPECT_TRUE(c.query(none, query::Sort{}).empty());
  EXPECT_TRUE(Catalog{}.query(query::Filter{}, query::Sort{}).empty());
}

// The orders are written out as literals, so a change to the hash in shuffle_key fails here. Users
// would otherwise see a known seed give a different order.
TEST_F(Sorting, RandomOrderDependsOnSeedAndIdOnly) {
  for (std::uint64_t i = 1; i <= 6; ++i) add(i, [](model::Photo&) {});
  EXPECT_EQ(run(query::SortKey::Random, true, 0), (V{1, 4, 5, 6, 3, 2}));
  EXPECT_EQ(run(query::SortKey::Random, true, 1), (V{6, 3, 5, 2, 4, 1}));
  EXPECT_EQ(run(query::SortKey::Random, false, 1), (V{1, 4, 2, 5, 3, 6}));
  EXPECT_EQ(run(query::SortKey::Random, true, 0), run(query::SortKey::Random, true, 0));
  // Removing photo 5 leaves the others in the same relative order, because a photo's key depends
  // on the seed and its own id and not on its neighbours.
  must(c, ops::RemovePhoto{PhotoId{5}});
  EXPECT_EQ(run(query::SortKey::Random, true, 0), (V{1, 4, 6, 3, 2}));
}

TEST(People, MergedByLowerCaseWithLargestFaceAsCover) {
  Catalog c;
  // Builds a face with its corner at 0.1, 0.1, so a width of 0.5 gives x1 = 0.6, the value checked
  // below. A null name gives a region without a name.
  auto face = [](const char* name, double w, double h) {
    return meta::Region{{0.1, 0.1, 0.1 + w, 0.1 + h}, meta::RegionKind{meta::region::Face{}}, name ? std::optional<std::string>(name) : std::nullopt, {}};
  };
  auto add = [&](std::uint64_t id, std::vector<meta::Region> regions, std::function<void(model::Photo&)> change = {}) {
    model::Photo p = testing::photo(id);
    p.meta.regions = std::move(regions);
    if (change) change(p);
    must(c, ops::AddPhoto{p});
  };
  // Ann has two faces in this photo. The photo counts once for her, and the larger face, 0.5 by
  // 0.5, is the one offered for the cover.
  add(3, {face("Ann", 0.2, 0.2), face("Bob", 0.1, 0.1), face("Ann", 0.5, 0.5)});
  // The blank and the missing name belong to nobody, although their faces are the largest in the
  // photo.
  add(5, {face("Bob", 0.5, 0.5), face(" ", 0.9, 0.9), face(nullptr, 0.9, 0.9)});
  // "ann " is the same person as Ann once trimmed and lower-cased, and the shown spelling stays
  // that of photo 3, met first. Rex is a pet region and is not listed among people.
  add(7, {face("ann ", 0.2, 0.2), meta::Region{{0, 0, 1, 1}, meta::RegionKind{meta::region::Pet{}}, "Rex", {}}});
  add(8, {face("Bob", 0.5, 0.5)});
  add(9, {face("Cy", 0.9, 0.9)}, [](model::Photo& p) { p.deleted = true; });
  add(10, {face("Dee", 0.9, 0.9)}, [](model::Photo& p) { p.local = true; });
  add(11, {face("Ann", 0.2, 0.2)}, [](model::Photo& p) {
    p.width = 100;
    p.rating = 5;
  });
  // Ann is in photos 3, 7 and 11 and Bob in 3, 5 and 8, so both count 3 and the name decides their
  // order. Cy and Dee are missing because their photos are deleted and local.
  const auto people = c.people();
  ASSERT_EQ(people.size(), 2u);
  EXPECT_EQ(people[0].name, "Ann");
  EXPECT_EQ(people[0].count, 3u);
  EXPECT_EQ(people[0].cover, PhotoId{3});
  EXPECT_DOUBLE_EQ(people[0].face.x1, 0.6);
  EXPECT_EQ(people[1].name, "Bob");
  EXPECT_EQ(people[1].count, 3u);
  EXPECT_EQ(people[1].cover, PhotoId{5});  // equal largest faces: the smaller id
  // Equal counts order by lower-case name; a person filter is left out.
  query::Filter f;
  // Bob is set as the person and must be ignored: rating 5 leaves photo 11 alone, which shows Ann.
  // Were the person criterion applied, the list would be empty.
  f.person = "Bob";
  f.rating = 5;
  const auto some = c.people_in(f);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].name, "Ann");
  EXPECT_EQ(some[0].cover, PhotoId{11});
  EXPECT_EQ(some[0].count, 1u);
  EXPECT_TRUE(Catalog{}.people().empty());
}

TEST(DateGroups, YearsMonthsDaysNewestFirst) {
  Catalog c;
  // The photo at index i gets id i + 1. "2022-03-01" is a full day without a time and is counted.
  // "2021" has no month or day and is left out altogether: five texts begin with 2021, but the
  // year counts 4, three in December and one in January.
  const char* times[] = {"2021-12-31T10:00:00", "2021-12-01T10:00:00", "2021-01-05T10:00:00", "2022-03-01",
                         "2021", "2021-12-31T23:00:00", "2023-05-05T00:00:00", "2020-01-01T00:00:00"};
  for (std::uint64_t i = 0; i < std::size(times); ++i) {
    model::Photo p = testing::photo(i + 1);
    p.captured = times[i];
    if (i == 6) p.deleted = true;
    if (i == 7) p.local = true;
    must(c, ops::AddPhoto{p});
  }
  model::Photo none = testing::photo(20);
  none.captured.reset();
  must(c, ops::AddPhoto{none});
  const auto groups = c.date_groups();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].year, "2022");
  EXPECT_EQ(groups[0].count, 1u);
  EXPECT_EQ(groups[1].year, "2021");
  EXPECT_EQ(groups[1].count, 4u);
  using P = std::vector<std::pair<std::string, std::uint64_t>>;
  EXPECT_EQ(groups[1].months, (P{{"2021-12", 3}, {"2021-01", 1}}));
  EXPECT_EQ(groups[1].days, (P{{"2021-12-31", 2}, {"2021-12-01", 1}, {"2021-01-05", 1}}));
  // The pairs of text and count are written as two-item arrays, and the keys follow the order in
  // which the record lists its fields.
  EXPECT_EQ(json::to_text(groups[0]),
            R"({"year":"2022","count":1,"months":[["2022-03",1]],"days":[["2022-03-01",1]]})");
  EXPECT_EQ(json::to_value(groups[0]).as_object().size(), 4u);
}

}  // namespace
}  // namespace catalog

namespace catalog {
namespace {

// The query sorts by a short key prefix and compares the photos in full
// only when the prefixes agree; the order must be the full comparison's.
TEST(SortKeys, PrefixesAgreeWithTheFullComparison) {
  // The names are chosen to collide at the start: equal without case, equal after İ becomes two
  // characters, or alike for 34 characters before they differ. A short prefix cannot settle such
  // pairs, so the full comparison has to.
  const char* names[] = {"a.jpg", "A.JPG", "b.jpg", "İ.jpg", "i\xCC\x87.jpg", "\xFF.jpg", "Ω.jpg", "ω.jpg",
                         "img_0000000000000000000000000000001.jpg", "IMG_0000000000000000000000000000002.jpg",
                         "a_b", "", "Zebra.JPG", "ΟΔΟΣ", "οδος"};
  const char* dates[] = {"2021-01-01T00:00:00", "2021-01-01T00:00:00", "2021-01-01T00:00:00.123456789+02:00",
                         "2021-01-01T00:00:00.123456789+01:00", "2021", "2020-12-31T23:59:59", "", nullptr};
  // With long date texts the keys hold dates only; with short ones they
  // hold the start of the file name too.
  for (bool long_texts : {true, false}) {
    // Built as stored data: the catalog takes no text that is not UTF-8
    // through apply, but the sort must still order any bytes.
    CatalogData data;
    // A fixed start value makes the same 300 photos on every run, so a failure can be repeated.
    std::uint64_t state = 1;
    const char* short_dates[] = {"2021-01-01T00:00:00", "2021", "2020-12-31T23:59:59", ""};
    for (std::uint64_t id = 1; id <= 300; ++id) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The low bits of such a generator repeat after short cycles, so they are dropped before the
      // remainders are taken.
      const std::uint64_t r = state >> 16;
      model::Photo p = testing::photo(id);
      p.file_name = names[r % std::size(names)];
      // Adds a zero byte and an x to some names. A key that pads with zeros or stops at a zero
      // byte would take such a name for its shorter form. The byte is built as a one-character
      // string because a literal would end at it.
      if (r % 29 == 0) p.file_name += std::string(1, '\0') + "x";
      const char* captured = dates[(r >> 5) % std::size(dates)];
      if (captured)
        p.captured = captured;
      else
        p.captured.reset();
      // The remainders keep clear of the null entry at the end of dates: 6 stops before the empty
      // text, 7 before the null. Building a string from a null pointer is undefined, so adding an
      // entry to dates means checking these numbers.
      p.imported = long_texts ? dates[(r >> 9) % 6] : short_dates[(r >> 9) % 4];
      if ((r >> 13) % 3 == 0) p.edited = long_texts ? dates[(r >> 15) % 7] : short_dates[(r >> 15) % 4];
      // Three ratings and four sizes for 300 photos give long runs of equal keys, where the order
      // rests on the tie chain.
      p.rating = static_cast<std::uint8_t>((r >> 18) % 3);
      p.file_size = (r >> 20) % 4;
      // Puts the photo straight into the map, past the checks of apply, which is how names with
      // invalid UTF-8 get in.
      data.photos.emplace(p.id, std::make_shared<model::Photo>(std::move(p)));
    }
    const Catalog c(std::move(data));
    // Walks the enum by number and so relies on Random being its last value; a key declared after
    // it would not be covered.
    for (int k = 0; k <= static_cast<int>(query::SortKey::Random); ++k) {
      for (bool ascending : {true, false}) {
        const auto key = static_cast<query::SortKey>(k);
        const query::Sort sort{key, ascending, dates::GroupBy::Auto, 3};
        std::vector<const model::Photo*> all;
        for (const auto& [id, p] : c.photos()) all.push_back(p.get());
        // Seed 3 must be the same as in the sort above, or the Random orders would differ for no
        // fault of the query.
        std::stable_sort(all.begin(), all.end(), [&](const model::Photo* a, const model::Photo* b) {
          const auto o = query::compare_photos(*a, *b, key, 3);
          return ascending ? o < 0 : o > 0;
        });
        std::vector<PhotoId> want;
        for (const auto* p : all) want.push_back(p->id);
        EXPECT_EQ(c.query(query::Filter{}, sort), want) << query::to_string(sort) << long_texts;
      }
    }
  }
}

}  // namespace
}  // namespace catalog

namespace catalog {
namespace {

// A view's query result brought up to date from the photos changed since
// must be what a fresh query gives, after any sequence of changes and
// their undoing; changes it cannot follow give no answer.
TEST(Requery, FollowsChangesAsAFreshQueryWould) {
  // Fixed start value again: the whole run of changes and looks is the same each time, and the
  // counts checked at the end depend on it.
  std::uint64_t state = 7;
  const auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 17;
  };
  const char* names[] = {"a.jpg", "B.jpg", "b.jpg", "img_2.jpg", "IMG_10.jpg", "ω.jpg"};
  const char* dates[] = {"2021-01-01T00:00:00", "2021-01-01T00:00:01", "2020-12-31T23:59:59", "2021"};
  Catalog c;
  for (std::uint64_t id = 1; id <= 120; ++id) {
    model::Photo p = testing::photo(id, "/P/" + std::to_string(id % 3) + "/" + names[next() % 6]);
    p.captured = dates[next() % 4];
    p.rating = static_cast<std::uint8_t>(next() % 6);
    must(c, ops::AddPhoto{std::move(p)});
  }
  query::Filter rated;
  rated.rating = 3;
  query::Filter folder;
  folder.folder = "/P/1";
  query::Filter flagged;
  flagged.flag = model::Flag::Pick;
  std::vector<std::uint64_t> listed;
  for (std::uint64_t id = 1; id <= 120; id += 2) listed.push_back(id);
  must(c, ops::AddAlbum{testing::album(1, "Odd", {}, false, listed)});
  query::Filter in_album;  // albums may test stacks: stack changes are not followed
  in_album.album = AlbumId{1};
  // The views differ in which changes touch them: a rating moves photos in and out of the second
  // and reorders the third, while a flag matters to the fourth alone.
  const std::vector<std::pair<query::Filter, query::Sort>> views = {
      {query::Filter{}, query::Sort{}},
      {rated, query::Sort{query::SortKey::FileName, true, dates::GroupBy::Auto, 0}},
      {folder, query::Sort{query::SortKey::Rating, false, dates::GroupBy::Auto, 0}},
      {flagged, query::Sort{query::SortKey::Random, true, dates::GroupBy::Auto, 5}},
      {in_album, query::Sort{query::SortKey::CaptureDate, true, dates::GroupBy::Auto, 0}},
  };
  // A view's last answer with the catalog state it was true for. The two belong together: requery
  // takes the ids as right for that state and works forward from it.
  struct Seen {
    std::vector<PhotoId> ids;
    std::uint64_t state = 0;
  };
  std::vector<Seen> seen;
  for (const auto& [f, s] : views) seen.push_back(Seen{c.query(f, s), c.state()});
  std::vector<Op> undo, redo;
  std::size_t followed = 0, refused = 0;
  for (int step = 0; step < 400; ++step) {
    const PhotoId p{1 + next() % 120};
    Op op;
    const auto kind = next() % 10;
    switch (kind) {
      case 0: op = ops::SetRating{p, static_cast<std::uint8_t>(next() % 6)}; break;
      case 1: op = ops::SetFlag{p, next() % 2 ? model::Flag::Pick : model::Flag::None}; break;
      case 2: op = ops::SetDeleted{p, next() % 3 == 0}; break;
      case 3: op = ops::SetCaptured{p, std::string(dates[next() % 4])}; break;
      case 4: {
        // Five ratings in one operation, with photos drawn at random, so the same photo may be
        // changed twice within one batch.
        ops::Batch b;
        for (int i = 0; i < 5; ++i) b.ops.emplace_back(ops::SetRating{PhotoId{1 + next() % 120}, 5});
        op = std::move(b);
        break;
      }
      // The second member is the next id, with 120 wrapping round to 1, so the two photos of the
      // stack are never the same.
      case 5: op = ops::AddStack{model::Stack{c.alloc_stack_id(), {p, PhotoId{1 + (p.value % 120)}}, false}}; break;
      case 6: op = ops::SetFile{p, names[next() % 6], model::FileSource{"/P/1/x.jpg"}}; break;
      // Changes no photo, yet the catalog moves on; the views must still agree with a fresh query
      // afterwards.
      case 7: op = ops::SetLabelName{model::ColorLabel::Red, std::to_string(step)}; break;
      case 8:  // redo
        if (redo.empty()) continue;
        op = std::move(redo.back());
        redo.pop_back();
        break;
      default:  // undo
        if (undo.empty()) continue;
        op = std::move(undo.back());
        undo.pop_back();
        break;
    }
    // apply returns the operation that undoes this one. A refused operation has no inverse, and
    // the step ends without touching the lists.
    auto inverse = c.apply(op);
    if (!inverse) continue;
    // An undone step can be redone; a new change ends the redo list.
    if (kind == 9) {
      redo.push_back(std::move(*inverse));
    } else {
      if (kind != 8) redo.clear();
      // About one new change in four is not remembered, so a later undo may be applied on top of
      // changes made after it. That gives orders of events a tidy undo list would not produce.
      if (kind == 8 || next() % 4 != 0) undo.push_back(std::move(*inverse));
    }
    // Each view looks at the catalog every few changes only.
    for (std::size_t v = 0; v < views.size(); ++v) {
      // Each view looks after about one change in three, so requery often has several changes to
      // catch up with at once.
      if (next() % 3 != 0) continue;
      const auto& [f, s] = views[v];
      // A copy keeps no answers: its query sorts in full.
      const auto fresh = Catalog(c).query(f, s);
      // The catalog's own query brings its kept answer up to date.
      EXPECT_EQ(values(c.query(f, s)), values(fresh)) << "step " << step << ", view " << v;
      // No value means the changes could not be followed and the caller has to query afresh; that
      // is allowed, a wrong list is not.
      if (auto kept = c.requery(seen[v].ids, seen[v].state, f, s)) {
        EXPECT_EQ(values(*kept), values(fresh)) << "step " << step << ", view " << v;
        ++followed;
      } else {
        ++refused;
      }
      // Starts again from the fresh answer, also after a refusal, so one refusal does not spoil
      // the following looks.
      seen[v] = Seen{fresh, c.state()};
    }
  }
  // A requery that always refused would pass every comparison above. These limits make sure that
  // both outcomes really occurred.
  EXPECT_GT(followed, 100u);
  EXPECT_GT(refused, 10u);

  // A copy that changes on its own has states the original never passed.
  Catalog copy = c;
  // Taken after the copy and before either side changes, so it is the last state the two have in
  // common.
  const std::uint64_t shared = c.state();
  ASSERT_TRUE(copy.apply(ops::SetRating{PhotoId{1}, 2}));
  ASSERT_TRUE(c.apply(ops::SetRating{PhotoId{2}, 2}));
  EXPECT_EQ(c.changed_since(shared), (std::vector<PhotoId>{PhotoId{2}}));
  EXPECT_EQ(copy.changed_since(shared), (std::vector<PhotoId>{PhotoId{1}}));
  // The copy's state is unknown to the original, and the answer is no value. The next line asks
  // about the current state and gets an empty list: nothing changed, which is something else.
  EXPECT_EQ(c.changed_since(copy.state()), std::nullopt);
  EXPECT_EQ(c.changed_since(c.state()), std::vector<PhotoId>{});
}

}  // namespace
}  // namespace catalog

namespace catalog {
namespace {

// A filter with a date relative to the clock, in itself or in a smart album
// it tests (through another one), answers anew as the clock moves; the
// catalog does not keep such answers.
TEST(KeptQueries, RelativeDatesFollowTheClock) {
  Catalog c;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    model::Photo p = testing::photo(id);
    // Ids 1 to 3 give the days 03, 06 and 09; one more photo would give a two-digit day behind the
    // fixed zero.
    p.captured = "2026-08-0" + std::to_string(id * 3) + "T12:00:00";  // the 3rd, 6th and 9th
    must(c, ops::AddPhoto{std::move(p)});
  }
  query::Filter recent;
  recent.rule_set = *json::from_text<rules::RuleSet>(
      R"({"match":"all","rules":[{"field":"captureDate","op":"inLast","value":{"n":4,"unit":"days"}}]})");
  must(c, ops::AddAlbum{testing::smart_album(1, "Recent", recent)});
  query::Filter through;
  through.rule_set = *json::from_text<rules::RuleSet>(R"({"match":"all","rules":[{"field":"album","op":"is","value":1}]})");
  must(c, ops::AddAlbum{testing::smart_album(2, "Recent too", through)});
  query::Filter in_recent;
  in_recent.album = AlbumId{1};
  query::Filter in_through;
  in_through.album = AlbumId{2};
  const query::Sort by_date{query::SortKey::CaptureDate, true, dates::GroupBy::Auto, 0};
  for (const query::Filter& f : {recent, in_recent, in_through}) {
    // Four days before the 10th is the 6th at midnight, which admits photos 2 and 3. Two days
    // later the limit is the 8th and only photo 3 is left. The catalog does not change in between,
    // so an answer kept from the first query would show here as {2, 3}.
    rules::set_now("2026-08-10T00:00:00");
    EXPECT_EQ(values(c.query(f, by_date)), (V{2, 3})) << query::to_string(f);
    rules::set_now("2026-08-12T00:00:00");
    EXPECT_EQ(values(c.query(f, by_date)), (V{3})) << query::to_string(f);
  }
  // The pinned time is not part of this catalog and outlasts it, so it is released for the tests
  // that follow.
  rules::set_now(std::nullopt);
}

// Kept answers are the catalog's own: a copy answers from its own photos,
// and a catalog assigned another's answers from the new photos.
TEST(KeptQueries, CopiesAndAssignmentsAnswerFromTheirOwnPhotos) {
  Catalog c;
  for (std::uint64_t id = 1; id <= 4; ++id) must(c, ops::AddPhoto{testing::photo(id)});
  query::Filter rated;
  rated.rating = 2;
  const query::Sort by_name{query::SortKey::FileName, true, dates::GroupBy::Auto, 0};
  // This first query is there to make the catalog keep an answer before it is copied; without it
  // the copy would have nothing stale to inherit.
  EXPECT_EQ(values(c.query(rated, by_name)), V{});
  Catalog copy = c;
  must(copy, ops::SetRating{PhotoId{3}, 4});
  EXPECT_EQ(values(copy.query(rated, by_name)), V{3});
  EXPECT_EQ(values(c.query(rated, by_name)), V{});
  must(c, ops::SetRating{PhotoId{1}, 2});
  EXPECT_EQ(values(c.query(rated, by_name)), V{1});
  // By now c has answered {1} for this very question. After the assignment that answer belongs to
  // photos it no longer holds, and {3} must come from the new ones.
  c = copy;
  EXPECT_EQ(values(c.query(rated, by_name)), V{3});
  // The moved-to catalog takes over photo 3's rating from the copy and must go on following
  // changes, here the one to photo 4.
  Catalog moved = std::move(copy);
  must(moved, ops::SetRating{PhotoId{4}, 5});
  EXPECT_EQ(values(moved.query(rated, by_name)), (V{3, 4}));
}

// A library large enough to be scanned in parts on the pool answers every
// question exactly as the scan on one thread does: the same photos in the
// same order, a pinned clock included; its ids handed out in turn, or with
// a wide gap between the first half and the second.
TEST(LargeQueries, PartsOnThePoolAnswerAsOneThread) {
  const char* const words[] = {"Travel|Europe", "Travel|Asia", "Dogs", "Beach", "Family"};
  auto build = [&](std::uint64_t gap) {
    Catalog c;
    std::uint64_t r = 7;
    for (std::uint64_t n = 1; n <= 10000; ++n) {
      // The gap shifts only the upper 5000 ids. With the wide gap, dividing the id range evenly
      // would put the photos into very few parts.
      const std::uint64_t id = n <= 5000 ? n : n + gap;
      r = r * 6364136223846793005ull + 1442695040888963407ull;
      model::Photo p = testing::photo(id, "/Photos/" + std::to_string(r % 5) + "/IMG_" + std::to_string(r % 977) + ".JPG");
      p.rating = static_cast<std::uint8_t>((r >> 20) % 6);
      p.captured = "2026-08-" + std::string((r >> 24) % 3 == 0 ? "0" : "1") + std::to_string((r >> 26) % 10) + "T12:00:00";
      p.meta.keywords = {words[(r >> 30) % 5], words[(r >> 34) % 5]};
      p.meta.caption = (r >> 38) % 4 == 0 ? "evening walk" : "";
      p.deleted = (r >> 40) % 50 == 0;
      must(c, ops::AddPhoto{std::move(p)});
    }
    query::Filter recent;
    recent.rule_set = *json::from_text<rules::RuleSet>(
        R"({"match":"all","rules":[{"field":"captureDate","op":"inLast","value":{"n":4,"unit":"days"}}]})");
    must(c, ops::AddAlbum{testing::smart_album(1, "Recent", recent)});
    return c;
  };
  query::Filter rated_travel;
  rated_travel.rating = 3;
  rated_travel.keyword = "travel";
  query::Filter words_filter;
  words_filter.text = "evening kw:dogs";
  query::Filter in_recent;
  in_recent.album = AlbumId{1};
  query::Filter in_bin;
  in_bin.deleted = true;
  const std::vector<std::pair<std::string, query::Filter>> filters = {
      {"rating and keyword", rated_travel}, {"search words", words_filter}, {"relative dates", in_recent},
      {"deleted", in_bin},                  {"everything", query::Filter{}}};
  const std::vector<query::Sort> sorts = {{query::SortKey::CaptureDate, false, dates::GroupBy::Auto, 0},
                                          {query::SortKey::FileName, true, dates::GroupBy::Auto, 0},
                                          {query::SortKey::Random, true, dates::GroupBy::Auto, 5}};
  // Both libraries are asked at different moments, so the clock is pinned; otherwise the relative
  // dates could differ between the two answers.
  rules::set_now("2026-08-15T00:00:00");
  for (const std::uint64_t gap : {std::uint64_t{0}, std::uint64_t{1'000'000'000'000}}) {
    // Two equal libraries instead of one asked twice: a catalog keeps answers, and the second
    // query could be served from the first without any scan.
    const Catalog one_thread_library = build(gap), pool_library = build(gap);
    for (const auto& [what, filter] : filters) {
      for (const auto& sort : sorts) {
        std::vector<PhotoId> alone;
        {
          // The limit holds for this block only, so the query after it may use the pool again.
          base::ThreadLimit one(1);
          alone = one_thread_library.query(filter, sort);
        }
        const std::vector<PhotoId> parts = pool_library.query(filter, sort);
        EXPECT_EQ(values(parts), values(alone)) << what << ", " << query::to_string(sort.key) << ", gap " << gap;
        // And the photos are those the filter passes one by one.
        std::size_t passing = 0;
        for (const auto& [id, photo] : pool_library.photos()) passing += filter.matches(*photo, pool_library) ? 1 : 0;
        EXPECT_EQ(parts.size(), passing) << what;
        // Guards against a comparison of two empty lists, which would agree whatever the scan
        // does.
        EXPECT_GT(passing, 0u) << what;
      }
    }
  }
  rules::set_now(std::nullopt);
}

}  // namespace
}  // namespace catalog

namespace catalog {
namespace {

// wanted: what a query must give: the photos the filter passes one by one,
// in a stable sort of the full comparison over ascending ids.
std::vector<PhotoId> wanted(const Catalog& c, const query::Filter& filter, const query::Sort& sort) {
  std::vector<const model::Photo*> passing;
  for (const auto& [id, p] : c.photos())
    if (filter.matches(*p, c)) passing.push_back(p.get());
  std::stable_sort(passing.begin(), passing.end(), [&](const model::Photo* a, const model::Photo* b) {
    // Takes key and seed from the same Sort as the query under test, so the expected order also
    // fits a Random sort.
    const auto o = query::compare_photos(*a, *b, sort.key, sort.seed);
    return sort.ascending ? o < 0 : o > 0;
  });
  std::vector<PhotoId> out;
  for (const auto* p : passing) out.push_back(p->id);
  return out;
}

// The views a user opens with one click (all photos, a plain album, a
// smart album, a folder, a rating), newest and oldest first, read off the
// capture-date order the catalog keeps: the same photos in the same order
// as a fresh sort, on a library large enough for the pool, with capture
// dates of the usual form or (second round) of any form, and after every
// kind of change: one the order survives, ones that move photos in it or
// add and remove photos, and in a copy that goes its own way.
TEST(DateOrder, OneClickViewsAnswerAsAFreshSort) {
  const char* const odd_dates[] = {"2021", "", "2021-01-01T00:00:00.5+02:00", "2021-01-01 10:00", "unknown",
                                   "2020-12-31T23:59:59Z"};
  for (const bool odd : {false, true}) {
    SCOPED_TRACE(odd ? "dates of any form" : "dates of the usual form");
    Catalog c;
    std::uint64_t r = 11;
    const auto next = [&] {
      r = r * 6364136223846793005ull + 1442695040888963407ull;
      return r >> 17;
    };
    std::vector<std::uint64_t> listed;
    for (std::uint64_t id = 1; id <= 10000; ++id) {
      const std::uint64_t v = next();
      model::Photo p = testing::photo(id, "/Photos/" + std::to_string(v % 4) + "/IMG_" + std::to_string(v % 300) + ".JPG");
      // Few distinct seconds: many photos share one and go by file name and id.
      p.captured = "2019-0" + std::to_string(1 + (v >> 9) % 9) + "-1" + std::to_string((v >> 13) % 3) + "T10:0" +
                   std::to_string((v >> 15) % 4) + ":00";
      if ((v >> 20) % 17 == 0) p.captured.reset();
      if (odd && (v >> 24) % 23 == 0) p.captured = odd_dates[(v >> 28) % std::size(odd_dates)];
      p.imported = "2024-05-0" + std::to_string(1 + (v >> 30) % 3) + "T08:00:00";
      p.rating = static_cast<std::uint8_t>((v >> 33) % 6);
      p.deleted = (v >> 36) % 40 == 0;
      // Picks about one photo in forty, some 250 of them: few enough for the album to be sorted by
      // itself, as check expects below.
      if ((v >> 38) % 40 == 0) listed.push_back(id);
      must(c, ops::AddPhoto{std::move(p)});
    }
    // A plain album lists a photo twice and one the catalog does not hold.
    listed.push_back(listed.front());
    listed.push_back(99999999);
    must(c, ops::AddAlbum{testing::album(1, "Trip", {}, false, listed)});
    query::Filter good;
    good.rating = 4;
    must(c, ops::AddAlbum{testing::smart_album(2, "Good", good)});
    query::Filter all, plain, smart, folder, rated;
    plain.album = AlbumId{1};
    smart.album = AlbumId{2};
    folder.folder = "/Photos/2";
    rated.rating = 3;
    const std::vector<std::pair<const char*, query::Filter>> views = {
        {"all photos", all}, {"plain album", plain}, {"smart album", smart}, {"folder", folder}, {"rating", rated}};
    // Compares every view of the given catalog with an order worked out here, and names the
    // preceding change in a failure. Its queries also leave the date order made in that catalog,
    // which the has_date_order checks further down build on.
    const auto check = [&](const Catalog& cat, const char* after) {
      // Every photo in the full comparison's order, oldest first, once;
      // each view's answer is its passing photos in that order or reversed.
      const query::Sort oldest{query::SortKey::CaptureDate, true, dates::GroupBy::Auto, 0};
      std::vector<const model::Photo*> sorted;
      for (const auto& [id, p] : cat.photos()) sorted.push_back(p.get());
      // A plain sort is enough, since the ids at the end of the chain leave no two photos equal.
      // That also makes the newest-first list the exact reverse of this one.
      std::sort(sorted.begin(), sorted.end(), [](const model::Photo* a, const model::Photo* b) {
        return query::compare_photos(*a, *b, query::SortKey::CaptureDate, 0) < 0;
      });
      for (const auto& [what, filter] : views) {
        std::vector<PhotoId> want;
        for (const auto* p : sorted)
          if (filter.matches(*p, cat)) want.push_back(p->id);
        EXPECT_FALSE(want.empty()) << what;
        EXPECT_EQ(values(cat.query(filter, oldest)), values(want)) << what << ", oldest first, after " << after;
        std::reverse(want.begin(), want.end());
        const query::Sort newest{query::SortKey::CaptureDate, false, dates::GroupBy::Auto, 0};
        EXPECT_EQ(values(cat.query(filter, newest)), values(want)) << what << ", newest first, after " << after;
        // And as the query that sorts afresh gives them (a copy keeps no answers).
        const bool was = Catalog::use_date_order(false);
        const auto sorted = Catalog(cat).query(filter, newest);
        // The switch is static and so shared by all catalogs; it is put back at once, or the later
        // checks would no longer read the kept order.
        Catalog::use_date_order(was);
        EXPECT_EQ(values(sorted), values(want)) << what << ", sorted afresh, after " << after;
      }
      // A catalog as an open leaves it, without the order: the plain
      // album's few photos are sorted by themselves, the same list, and the
      // order is made only by a view of many.
      {
        Catalog opened{CatalogData(cat.data())};
        const query::Sort newest{query::SortKey::CaptureDate, false, dates::GroupBy::Auto, 0};
        // The small album has to be asked first. The rating view after it passes about half the
        // library and makes the order, after which the check for its absence would fail.
        EXPECT_EQ(values(opened.query(plain, newest)), values(wanted(cat, plain, newest))) << after;
        EXPECT_FALSE(opened.has_date_order()) << after;
        EXPECT_EQ(values(opened.query(rated, newest)), values(wanted(cat, rated, newest))) << after;
        EXPECT_TRUE(opened.has_date_order()) << after;
      }
      // The other sorts take the plain album's photos alone as well.
      const query::Sort by_name{query::SortKey::FileName, true, dates::GroupBy::Auto, 0};
      EXPECT_EQ(values(cat.query(plain, by_name)), values(wanted(cat, plain, by_name))) << after;
    };
    check(c, "the import");
    // Neither a rating nor a deletion takes part in the capture-date comparison, so the order can
    // stay while the views' contents change.
    must(c, ops::SetRating{PhotoId{7}, 5});
    must(c, ops::SetDeleted{PhotoId{8}, true});
    check(c, "a rating and a deletion");
    // Photo 9 moves to the newest end, and photo 10, now without a date, to the oldest.
    must(c, ops::SetCaptured{PhotoId{9}, std::string("2030-01-01T00:00:00")});
    must(c, ops::SetCaptured{PhotoId{10}, std::nullopt});
    check(c, "capture dates");
    model::Photo moved = *c.photo(PhotoId{11});
    // Only the name changes, which counts just among photos with equal capture and import times; a
    // kept order that watched dates alone would go wrong here.
    must(c, ops::SetFile{PhotoId{11}, "AAA.JPG", moved.source});
    check(c, "a file name");
    Catalog copy = c;
    must(copy, ops::RemovePhoto{PhotoId{12}});
    model::Photo added = testing::photo(30000, "/Photos/2/IMG_0.JPG");
    // One of the 108 times used above, so the new photo has to be placed inside a run of equal
    // times and not simply at an end.
    added.captured = "2019-05-10T10:01:00";
    must(copy, ops::AddPhoto{added});
    // Changes the original after the copy has gone its own way. Both are then checked, so an order
    // shared between them would be caught from either side.
    must(c, ops::SetCaptured{PhotoId{13}, std::string("2001-01-01T00:00:00")});
    check(copy, "a photo removed and one added, in a copy");
    check(c, "the copy went its own way");
    must(c, ops::Batch{{Op(ops::SetRating{PhotoId{14}, 1}),
                        Op(ops::SetCaptured{PhotoId{14}, std::string("2019-01-10T10:00:00")})}});
    check(c, "a batch");
    // Photos added a batch at a time (an import filing its photos) take
    // their places in the order kept: it is not made afresh for each batch.
    for (std::uint64_t from : {40000, 41000}) {
      // Seven hundred photos from 40000 and again from 41000: the ranges do not meet, and they lie
      // clear of the ids already in use.
      ops::Batch adds;
      for (std::uint64_t id = from; id < from + 700; ++id) {
        const std::uint64_t v = next();
        model::Photo p = testing::photo(id, "/Photos/2/IMG_" + std::to_string(v % 300) + ".JPG");
        p.captured = "2019-0" + std::to_string(1 + (v >> 9) % 9) + "-1" + std::to_string((v >> 13) % 3) + "T10:0" +
                     std::to_string((v >> 15) % 4) + ":00";
        if ((v >> 20) % 17 == 0) p.captured.reset();
        if (odd && (v >> 24) % 23 == 0) p.captured = odd_dates[(v >> 28) % std::size(odd_dates)];
        p.imported = "2024-05-0" + std::to_string(1 + (v >> 30) % 3) + "T08:00:00";
        adds.ops.emplace_back(ops::AddPhoto{std::move(p)});
      }
      // A rating in the same batch must not cost the kept order, since it moves no photo.
      adds.ops.emplace_back(ops::SetRating{PhotoId{15}, 2});
      must(c, std::move(adds));
      // Has to stand before check, whose queries would make the order again and hide that it had
      // been lost.
      EXPECT_TRUE(c.has_date_order()) << "carried over the adds from " << from;
      check(c, "photos added in a batch");
    }
    // A batch that also moves a photo in the order has it made afresh.
    must(c, ops::Batch{{Op(ops::AddPhoto{testing::photo(42000, "/Photos/1/IMG_1.JPG")}),
                        Op(ops::SetCaptured{PhotoId{16}, std::string("2018-01-01T00:00:00")})}});
    // Also asked before check, for the same reason: the order is gone after the batch and comes
    // back with the next view of many photos.
    EXPECT_FALSE(c.has_date_order());
    check(c, "an add and a capture date");
  }
}

}  // namespace
}  // namespace catalog
