// Metadata presets and photo.setMeta through Session::execute, and the
// preset stamp the import uses.
#include "engine/cmd/metadata/metadata.hpp"

#include <gtest/gtest.h>

#include "engine/cmd/metadata/photo_meta.hpp"
#include "engine/sidecars/testing.hpp"
#include "engine/session/testing.hpp"

namespace engine {
namespace {

using engine::testing::j;
using engine::testing::P;

// Gives each test a session of three photos and an in-memory library whose preference writes can
// be counted or made to fail.
class MetadataPresets : public ::testing::Test {
 protected:
  void SetUp() override {
    s = engine::testing::session_with(3);
    auto l = std::make_unique<library::MemoryLibrary>();
    // The raw pointer is taken before the move, since `l` is null afterwards. The session owns the
    // library; `disk` is valid only as long as `s.library` holds it.
    disk = l.get();
    s.library = std::move(l);
  }
  std::string list() { return json::to_text(*s.execute("metadata.presets", j("{}"))); }
  std::string error(std::string_view id, std::string_view params) {
    auto r = s.execute(id, j(params));
    // A command that unexpectedly succeeds yields a text no error has here, so the comparison
    // fails with a readable message.
    return r ? "(succeeded)" : r.error().message();
  }

  Session s;
  library::MemoryLibrary* disk = nullptr;
};

// Follows one list through adding, replacing, refused saves and a failed write, with the write
// counter showing which of them reached the library.
TEST_F(MetadataPresets, SaveListAndReplaceInPlace) {
  EXPECT_EQ(list(), "[]");
  ASSERT_TRUE(s.execute("metadata.savePreset", j(R"({"name":"  Studio  ","fields":{"creator":" Ann "}})")));
  ASSERT_TRUE(s.execute("metadata.savePreset", j(R"({"name":"Other","fields":{"copyrightStatus":"Public Domain"}})")));
  // "STUDIO" matches the stored "  Studio  " because names are compared without outer spaces or
  // case. The entry keeps its first place but takes the new spelling, and its fields are replaced
  // whole: `creator` is gone, not merged with `city`.
  auto r = s.execute("metadata.savePreset", j(R"({"name":"STUDIO","fields":{"city":"Lyon"}})"));
  ASSERT_TRUE(r);
  // Object keys are written in ascending order, hence `fields` before `name`. A status given in
  // `fields` keeps its spelling, "Public Domain", in the preset.
  EXPECT_EQ(json::to_text(*r), R"([{"fields":{"city":"Lyon"},"name":"STUDIO"},)"
                               R"({"fields":{"copyrightStatus":"Public Domain"},"name":"Other"}])");
  EXPECT_EQ(disk->prefs_writes(), 3u);

  const std::string fields_help =
      "(title, caption, copyright, copyrightStatus, usageTerms, copyrightUrl, creator, location, city, state, "
      "country, keywords)";
  EXPECT_EQ(error("metadata.savePreset", R"({"name":"X","fields":{"city":"a","gps":"1,2"}})"),
            "invalid parameters for `metadata.savePreset`: unknown field `gps` " + fields_help);
  // Fields are checked in ascending key order, so `alpha` is reported although `zeta` comes first
  // in the request.
  EXPECT_EQ(error("metadata.savePreset", R"({"name":"X","fields":{"zeta":1,"alpha":2}})"),
            "invalid parameters for `metadata.savePreset`: unknown field `alpha` " + fields_help);
  EXPECT_EQ(error("metadata.savePreset", R"({"name":"X","fields":{"copyrightStatus":3}})"),
            "invalid parameters for `metadata.savePreset`: copyrightStatus 3: unknown, copyrighted or publicDomain");
  // A null `fields` is a given value of the wrong type, so the message is about its type and not
  // about the missing active photo.
  EXPECT_EQ(error("metadata.savePreset", R"({"name":"X","fields":null})"),
            "invalid parameters for `metadata.savePreset`: `fields` must be an object");
  EXPECT_EQ(error("metadata.savePreset", R"({"name":"  "})"),
            "invalid parameters for `metadata.savePreset`: missing `name`");
  EXPECT_EQ(error("metadata.savePreset", R"({"name":"X"})"),
            "invalid parameters for `metadata.savePreset`: no `fields` and no active photo");
  // Still the three writes of the successful saves: none of the refusals above wrote preferences.
  EXPECT_EQ(disk->prefs_writes(), 3u);

  // A failed write is returned; the change stays in memory.
  disk->fail_prefs = "read-only";
  // An empty `fields` object is accepted, so this request gets as far as the write. The library's
  // error comes back without the "invalid parameters" prefix.
  EXPECT_EQ(error("metadata.savePreset", R"({"name":"New","fields":{}})"), "prefs: read-only");
  EXPECT_EQ(s.metadata_presets.size(), 3u);
}

// Covers capture with the default names and with `only`, including blank, empty, repeated and
// unknown names.
TEST_F(MetadataPresets, SaveCapturesTheActivePhoto) {
  auto meta = s.catalog.photo(P(2))->meta;
  meta.copyright = "(c) Ann";
  meta.creator = "   ";
  meta.city = " Lyon ";
  meta.title = "Kept out";
  ASSERT_TRUE(s.commit("Edit Info", catalog::ops::SetMeta{P(2), meta}));
  s.selection = view::Selection::single(P(2));
  ASSERT_TRUE(s.execute("metadata.savePreset", j(R"({"name":"Mine"})")));
  // The blank creator is dropped, the city keeps its spaces, and the title is missing because it
  // is not among the default names.
  EXPECT_EQ(json::to_text(s.metadata_presets.back().fields), R"({"city":" Lyon ","copyright":"(c) Ann"})");
  // One entry that is not a string refuses the whole request, although `capture` itself would skip
  // it.
  ASSERT_FALSE(s.execute("metadata.savePreset", j(R"({"name":"Words","only":["keywords","title",5]})")));
  // Of the four names only one field results: the photo has no keywords yet, "title" twice is one
  // key, and "nope" matches nothing.
  ASSERT_TRUE(s.execute("metadata.savePreset", j(R"({"name":"Words","only":["keywords","title","title","nope"]})")));
  EXPECT_EQ(json::to_text(s.metadata_presets.back().fields), R"({"title":"Kept out"})");
  meta.keywords = {"a|b"};
  meta.copyright_status = catalog::model::CopyrightStatus::Copyrighted;
  ASSERT_TRUE(s.commit("Edit Info", catalog::ops::SetMeta{P(2), meta}));
  // Saves "Words" again, which replaces the last entry in place, so `back()` is still the preset
  // to look at.
  ASSERT_TRUE(s.execute("metadata.savePreset", j(R"({"name":"Words","only":["keywords","copyrightStatus"]})")));
  EXPECT_EQ(json::to_text(s.metadata_presets.back().fields), R"({"copyrightStatus":"copyrighted","keywords":["a|b"]})");
}

// Uses three spellings, "Studio" saved, "studio" as import default and "STUDIO" to delete, so both
// the lookup and the clearing of the default must ignore case.
TEST_F(MetadataPresets, DeleteClearsTheImportDefault) {
  ASSERT_TRUE(s.execute("metadata.savePreset", j(R"({"name":"Studio","fields":{}})")));
  s.import_defaults.metadata_preset = "studio";
  const auto writes = disk->prefs_writes();
  EXPECT_EQ(error("metadata.deletePreset", R"({"name":"Nope"})"),
            "invalid parameters for `metadata.deletePreset`: no metadata preset `Nope`");
  // Deleting a name that is not there is refused before anything is stored or written.
  EXPECT_EQ(disk->prefs_writes(), writes);
  EXPECT_EQ(error("metadata.deletePreset", "{}"), "invalid parameters for `metadata.deletePreset`: missing `name`");
  auto r = s.execute("metadata.deletePreset", j(R"({"name":"STUDIO"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_text(*r), "[]");
  EXPECT_FALSE(s.import_defaults.metadata_preset);
  // The removed preset and the cleared default go out in one write, not two.
  EXPECT_EQ(disk->prefs_writes(), writes + 1);
}

// Applying to several photos must count as one user action: one undo step and one journal entry,
// though a second command runs inside.
TEST_F(MetadataPresets, ApplyIsOneEditInfoStep) {
  ASSERT_TRUE(s.execute("metadata.savePreset",
                        j(R"({"name":"Studio","fields":{"title":"A","keywords":["x"],"copyrightStatus":"copyrighted"}})")));
  auto meta = s.catalog.photo(P(2))->meta;
  // Photo 2 holds "X" already, so the preset's "x" must not be added to it; photo 1 has no
  // keywords and gets "x".
  meta.keywords = {"X"};
  ASSERT_TRUE(s.commit("Edit Info", catalog::ops::SetMeta{P(2), meta}));
  const auto steps = s.undo.size();

  // Explicit `ids` do not help while nothing is selected: the nested command is unavailable, and
  // its own message comes through.
  EXPECT_EQ(error("metadata.applyPreset", R"({"name":"Studio","ids":[1,2]})"),
            "command `photo.setMeta` is not available right now: no photos selected");
  // Photo 3 is selected only to make the command available. The `ids` in the request decide the
  // targets, which is why its title is still empty below.
  s.selection = view::Selection::single(P(3));
  EXPECT_EQ(error("metadata.applyPreset", R"({"name":"Nope"})"),
            "invalid parameters for `metadata.applyPreset`: no metadata preset `Nope`");
  auto r = s.execute("metadata.applyPreset", j(R"({"name":"studio","ids":[1,2]})"));
  ASSERT_TRUE(r) << r.error().message();
  // Photo 2 counts as changed even though its keywords stay, because its title and status are new.
  EXPECT_EQ(json::to_text(*r), R"({"changed":2})");
  for (auto id : {1, 2}) {
    EXPECT_EQ(s.catalog.photo(P(id))->meta.title, "A");
    EXPECT_EQ(s.catalog.photo(P(id))->meta.copyright_status, catalog::model::CopyrightStatus::Copyrighted);
  }
  EXPECT_EQ(s.catalog.photo(P(1))->meta.keywords, (std::vector<std::string>{"x"}));
  EXPECT_EQ(s.catalog.photo(P(2))->meta.keywords, (std::vector<std::string>{"X"}));
  EXPECT_EQ(s.catalog.photo(P(3))->meta.title, "");
  // Both photos share one step, so the single `edit.undo` at the end takes the title off both.
  ASSERT_EQ(s.undo.size(), steps + 1);
  EXPECT_EQ(s.undo.back().label, "Edit Info");
  // The direct `commit` and the two refused applies leave no entry either.
  ASSERT_EQ(s.journal.size(), 2u);  // the save and the apply, not the nested setMeta
  EXPECT_EQ(s.journal.back().id, "metadata.applyPreset");
  EXPECT_EQ(s.recent_keywords, (std::vector<std::string>{"x"}));
  ASSERT_TRUE(s.execute("edit.undo", j("{}")));
  EXPECT_EQ(s.catalog.photo(P(1))->meta.title, "");
  EXPECT_EQ(s.catalog.photo(P(2))->meta.title, "");
}

// Calls the import stamp directly on a bare record, without a session, to show what it skips
// rather than refuses.
TEST(MetadataPresetStamp, ApplyToAndTextFields) {
  catalog::model::Meta m;
  m.title = "Old";
  m.keywords = {"Dog"};
  // Copied before the stamp, so its status is still Unknown for the two calls further down that
  // must change nothing.
  catalog::model::Meta before = m;
  engine::cmd::metadata::apply_to(m, j(R"({"title":"","city":5,"keywords":["dog","cat",3,"CAT"],)"
                                       R"("copyrightStatus":"public-domain","creator":"Ann","gps":"1,2"})"));
  // An empty text is a value and clears "Old", whereas the number given for `city` is skipped.
  EXPECT_EQ(m.title, "");
  EXPECT_EQ(m.city, "");
  EXPECT_EQ(m.creator, "Ann");
  // "dog" matches "Dog", 3 is no text, and "CAT" matches the "cat" added just before it.
  EXPECT_EQ(m.keywords, (std::vector<std::string>{"Dog", "cat"}));
  EXPECT_EQ(m.copyright_status, catalog::model::CopyrightStatus::PublicDomain);
  engine::cmd::metadata::apply_to(before, j(R"({"copyrightStatus":"maybe"})"));
  // Fields that are not an object make the call return at once.
  engine::cmd::metadata::apply_to(before, j("[1]"));
  EXPECT_EQ(before.copyright_status, catalog::model::CopyrightStatus::Unknown);
  // Compares addresses: the result points at the record's own member, not at a copy.
  EXPECT_EQ(engine::cmd::metadata::text_field(m, "creator"), &m.creator);
  EXPECT_EQ(engine::cmd::metadata::text_field(m, "copyrightStatus"), nullptr);
  EXPECT_EQ(engine::cmd::metadata::text_field(m, "keywords"), nullptr);
}

// Takes `photo.setMeta` through each kind of field, then through requests that must be refused
// without leaving a trace.
TEST(SetMeta, TextsKeywordsStatusAndPosition) {
  auto s = engine::testing::session_with(2);
  s.selection = view::Selection::single(P(1));
  auto run = [&](std::string_view params) { return s.execute("photo.setMeta", j(params)); };
  // A field of another type refuses the whole request.
  ASSERT_FALSE(run(R"({"title":"  spaced","caption":5})"));
  // The title was valid, but the bad caption is found before anything is changed, so not even the
  // title is set.
  EXPECT_EQ(s.catalog.photo(P(1))->meta.title, "");
  ASSERT_TRUE(run(R"({"title":"  spaced","keywords":["a | b","A|B"," ","c"],"copyrightStatus":"Public-Domain"})"));
  const auto& m = s.catalog.photo(P(1))->meta;
  EXPECT_EQ(m.title, "  spaced");
  // Spaces around the "|" are removed, which makes "a | b" equal to "A|B"; the first spelling is
  // kept and the blank keyword dropped. Titles, in contrast, keep their leading spaces.
  EXPECT_EQ(m.keywords, (std::vector<std::string>{"a|b", "c"}));
  EXPECT_EQ(m.copyright_status, catalog::model::CopyrightStatus::PublicDomain);
  ASSERT_TRUE(run(R"({"addKeywords":["c"]})"));
  EXPECT_EQ(s.catalog.photo(P(1))->meta.keywords.size(), 2u);
  // Removal ignores case as well, so "C" takes out "c". An empty title clears the text.
  ASSERT_TRUE(run(R"({"removeKeywords":["C"],"title":""})"));
  EXPECT_EQ(s.catalog.photo(P(1))->meta.keywords, (std::vector<std::string>{"a|b"}));
  EXPECT_EQ(s.catalog.photo(P(1))->meta.title, "");

  struct Gps {
    const char* params;
    std::optional<std::pair<double, double>> want;
  };
  // South and west give negative values: "74.0060 W" becomes -74.006. "-51.5S" stays -51.5, so the
  // letter does not turn the sign a second time. The limits 90 and -180 are still accepted. The
  // blank text comes right after a real position, so its empty result shows that the old one was
  // cleared.
  const Gps good[] = {
      {R"({"gps":"51.5072, -0.1276"})", std::pair{51.5072, -0.1276}},
      {R"({"gps":"40.7128 N 74.0060 W"})", std::pair{40.7128, -74.006}},
      {R"({"gps":"-33.86 151.21"})", std::pair{-33.86, 151.21}},
      {R"({"gps":"33.86S, 151.21E"})", std::pair{-33.86, 151.21}},
      {R"({"gps":"-51.5S, 0"})", std::pair{-51.5, 0.0}},
      {R"({"gps":[90,-180]})", std::pair{90.0, -180.0}},
      {R"({"gps":"   "})", std::nullopt},
      {R"({"gps":null})", std::nullopt},
  };
  for (const auto& c : good) {
    ASSERT_TRUE(run(c.params)) << c.params;
    EXPECT_EQ(s.catalog.photo(P(1))->meta.gps, c.want) << c.params;
  }
  auto dms = engine::cmd::library::parse_coordinates("51°30′26″N 0°7′39″W");
  ASSERT_TRUE(dms);
  // Degrees, minutes and seconds add up as 51 + 30/60 + 26/3600 = 51.507222; the longitude is 7/60
  // + 39/3600 = 0.1275, negative for west.
  EXPECT_NEAR(dms->first, 51.507222, 1e-6);
  EXPECT_NEAR(dms->second, -0.1275, 1e-9);
  // Three numbers separated by spaces read as degrees, minutes and seconds without any signs; the
  // comma then starts the longitude.
  auto spaced = engine::cmd::library::parse_coordinates("51 30 26, 0");
  ASSERT_TRUE(spaced);
  EXPECT_NEAR(spaced->first, 51.507222, 1e-6);

  const std::string prefix = "invalid parameters for `photo.setMeta`: ";
  struct Bad {
    const char* params;
    std::string message;
  };
  // Text and array forms fail with different messages: text that can't be read or is out of range
  // is quoted back, a pair of the wrong type or range gets the degrees message, and any other
  // shape gets the list of accepted forms.
  const Bad bad[] = {
      {R"({"gps":"51.5"})", "can't read `51.5` as coordinates (e.g. 51.5072, -0.1276)"},
      {R"({"gps":"91, 0"})", "can't read `91, 0` as coordinates (e.g. 51.5072, -0.1276)"},
      {R"({"gps":"1.2.3, 4"})", "can't read `1.2.3, 4` as coordinates (e.g. 51.5072, -0.1276)"},
      {R"({"gps":[0,181]})", "gps is [latitude, longitude] in degrees"},
      {R"({"gps":[0,"1"]})", "gps is [latitude, longitude] in degrees"},
      {R"({"gps":[1,2,3]})", R"(gps is "lat, lon", [lat, lon] or null)"},
      {R"({"gps":true})", R"(gps is "lat, lon", [lat, lon] or null)"},
      {R"({"title":"T","copyrightStatus":"maybe"})", "copyrightStatus `maybe`: unknown, copyrighted or publicDomain"},
      // A request without a field changes nothing, and says so.
      {R"({})", "nothing to change: no field given (such as `title`, `caption` or `addKeywords`)"},
      {R"({"ids":[1]})", "nothing to change: no field given (such as `title`, `caption` or `addKeywords`)"},
  };
  const auto steps = s.undo.size();
  for (const auto& c : bad) {
    auto r = run(c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().message(), prefix + c.message);
  }
  // The count was taken before the loop, so no refused request added an undo step. The title check
  // matters for the case that paired a valid "T" with a bad status.
  EXPECT_EQ(s.undo.size(), steps);
  EXPECT_EQ(s.catalog.photo(P(1))->meta.title, "");

  // A photo the library does not hold is refused, as every command that
  // changes photos refuses it: nothing changes, and no step is made.
  for (const char* params : {R"({"ids":[99],"title":"x"})", R"({"ids":[1,99],"title":"x"})"}) {
    auto none = run(params);
    ASSERT_FALSE(none) << params;
    EXPECT_EQ(none.error().message(), prefix + "no such photo 99");
  }
  EXPECT_EQ(s.undo.size(), steps);
  EXPECT_EQ(s.catalog.photo(P(1))->meta.title, "");
}

// One change's caption on many photos is one stored text: every photo, the
// journal's queued operation and the catalog's records share it, and the
// undo step holds the one that was there before.
TEST(SetMeta, ALongTextIsStoredOncePerChange) {
  auto s = engine::testing::session_with(3);
  s.selection = view::Selection::single(P(1));
  const std::string caption(65536, 'c');
  json::Value p = json::Value::object();
  p["ids"] = json::Value(json::Array{json::Value(1), json::Value(2), json::Value(3)});
  p["caption"] = caption;
  auto r = s.execute("photo.setMeta", p);
  ASSERT_TRUE(r) << r.error().message();
  // Held by value, so it keeps referring to the first caption after the photos have moved on to
  // "short" and can be compared with what the undo step holds.
  const catalog::model::SharedText first = s.catalog.photo(P(1))->meta.caption;
  EXPECT_EQ(first, caption);
  EXPECT_TRUE(first.shares(s.catalog.photo(P(2))->meta.caption));
  EXPECT_TRUE(first.shares(s.catalog.photo(P(3))->meta.caption));
  // Three photos make one Batch with an operation for each; the last one is examined to show that
  // the text was not copied along the way.
  const auto* queued = s.queued_ops.back().get_if<catalog::ops::Batch>();
  ASSERT_TRUE(queued && queued->ops.size() == 3u);
  EXPECT_TRUE(first.shares(queued->ops[2].get_if<catalog::ops::SetMeta>()->meta.caption));
  p["caption"] = "short";
  ASSERT_TRUE(s.execute("photo.setMeta", p));
  const auto* undone = s.undo.back().op.get_if<catalog::ops::Batch>();
  ASSERT_TRUE(undone && undone->ops.size() == 3u);
  // The undo step of the second change carries the caption it replaced, and that is the very same
  // stored text, not an equal copy.
  EXPECT_TRUE(first.shares(undone->ops[0].get_if<catalog::ops::SetMeta>()->meta.caption));
  ASSERT_TRUE(s.undo_step());
  EXPECT_EQ(s.catalog.photo(P(2))->meta.caption, caption);
}

// Covers the order of the recent list, its folding of case and its length.
TEST(SetMeta, RecentKeywords) {
  auto s = engine::testing::session_with(1);
  s.selection = view::Selection::single(P(1));
  ASSERT_TRUE(s.execute("photo.setMeta", j(R"({"keywords":["k1","k2"],"addKeywords":[" a | b "]})")));
  // Words from `addKeywords` come ahead of those from `keywords`, in their cleaned form "a|b".
  EXPECT_EQ(s.recent_keywords, (std::vector<std::string>{"a|b", "k1", "k2"}));
  ASSERT_TRUE(s.execute("photo.setMeta",
                        j(R"({"addKeywords":["K2","n1","n2","n3","n4","n5","n6","n7"]})")));
  // The eight words given now lead. "K2" takes over from the older "k2" even though the photo
  // already held it, "a|b" fills the ninth place, and "k1" falls off the end.
  EXPECT_EQ(s.recent_keywords,
            (std::vector<std::string>{"K2", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "a|b"}));
}

// Thousands of keywords in one request: each added once whatever its case
// or spacing, after those the photo had, in the order given; the recent
// list takes the first ones given.
TEST(SetMeta, ManyKeywordsInOneRequest) {
  auto s = engine::testing::session_with(24);
  s.selection = view::Selection::single(P(1));
  ASSERT_TRUE(s.execute("photo.setMeta", j(R"({"ids":[1,2],"keywords":["Old","k 7"]})")));
  json::Array given;
  // Makes "k 0" to "k 19989". The three added after the loop repeat earlier words by case, by
  // spacing or exactly; " old " is new only to photos that lack "Old".
  for (int k = 0; k < 19990; ++k) given.emplace_back("k " + std::to_string(k));
  given.emplace_back("K 7");
  given.emplace_back(" old ");
  given.emplace_back("k 19989");
  json::Array ids;
  for (int i = 1; i <= 24; ++i) ids.emplace_back(i);
  auto r = s.execute("photo.setMeta", json::Value(json::Object{{"ids", json::Value(std::move(ids))},
                                                               {"addKeywords", json::Value(std::move(given))}}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::to_text(*r), R"({"changed":24})");
  const auto& first = s.catalog.photo(P(1))->meta.keywords;
  // Photo 1 had "Old" and "k 7"; of the 19,990 numbered words all but "k 7" are new, so 2 + 19,989
  // = 19,991.
  ASSERT_EQ(first.size(), 19991u);
  EXPECT_EQ(first[0], "Old");
  EXPECT_EQ(first[1], "k 7");
  EXPECT_EQ(first[2], "k 0");
  EXPECT_EQ(first.back(), "k 19989");
  EXPECT_EQ(s.catalog.photo(P(24))->meta.keywords.size(), 19991u);  // and "old"
  EXPECT_EQ(s.recent_keywords, (std::vector<std::string>{"k 0", "k 1", "k 2", "k 3", "k 4", "k 5", "k 6", "k 7", "k 8"}));
  ASSERT_TRUE(s.execute("photo.setMeta", j(R"({"ids":[1],"removeKeywords":["K 0","OLD"," K 1 "]})")));
  // Three words are removed despite their case and spacing, 19,991 - 3 = 19,988, which leaves "k
  // 7" in front.
  EXPECT_EQ(s.catalog.photo(P(1))->meta.keywords.size(), 19988u);
  EXPECT_EQ(s.catalog.photo(P(1))->meta.keywords[0], "k 7");
  // A photo's list holds at most 20,000: a request that would take it past
  // is refused by the parameter that does, and nothing changes.
  ASSERT_TRUE(s.execute("photo.setMeta", j(R"({"ids":[2],"addKeywords":["a","b","c","d","e","f","g","h","i"]})")));
  ASSERT_EQ(s.catalog.photo(P(2))->meta.keywords.size(), 20000u);
  struct Case {
    std::string_view command, params, refusal;  // refusal empty: done
  };
  // The order matters: the refusals run while photo 2 is full, and the last case replaces its
  // list. Photos 1 and 3 have room, so they show that one full photo stops the change for the
  // others too.
  const Case cases[] = {
      {"photo.setMeta", R"({"ids":[1,2],"addKeywords":["j"]})",
       "invalid parameters for `photo.setMeta`: `addKeywords` would give photo 2 more than 20,000 keywords"},
      {"keyword.create", R"({"name":"fresh","ids":[3,2],"addToSelected":true})",
       "invalid parameters for `keyword.create`: `addToSelected` would give photo 2 more than 20,000 keywords"},
      // Adding what the photo holds takes it nowhere.
      {"photo.setMeta", R"({"ids":[2],"addKeywords":[" K 7 "]})", ""},
      // A list replaced takes the photo below the bound again.
      {"photo.setMeta", R"({"ids":[2],"keywords":["Old"],"addKeywords":["j"]})", ""},
  };
  for (const auto& c : cases) {
    auto over = s.execute(c.command, j(c.params));
    if (c.refusal.empty()) {
      EXPECT_TRUE(over) << over.error().message();
      // The size checks below hold only after a refusal; the last case shrinks photo 2 on purpose.
      continue;
    }
    ASSERT_FALSE(over) << c.command;
    EXPECT_EQ(over.error().message(), c.refusal);
    EXPECT_EQ(s.catalog.photo(P(1))->meta.keywords.size(), 19988u) << c.command;
    EXPECT_EQ(s.catalog.photo(P(2))->meta.keywords.size(), 20000u) << c.command;
    EXPECT_EQ(s.catalog.photo(P(3))->meta.keywords.size(), 19991u) << c.command;
    // The refused `keyword.create` must not leave its new keyword behind in the catalog either.
    EXPECT_FALSE(s.catalog.keyword_path("fresh")) << c.command;
  }
  // `keywords` replaces the list before `addKeywords` is added, so the bound is measured on the
  // result of two words, not on the 20,000 held before.
  EXPECT_EQ(s.catalog.photo(P(2))->meta.keywords, (std::vector<std::string>{"Old", "j"}));
}

}  // namespace
}  // namespace engine
