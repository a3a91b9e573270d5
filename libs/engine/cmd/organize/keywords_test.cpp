// The keyword family through Session::execute: resolving typed keywords,
// editing the list with its undo steps and the view filter following,
// suggestions, keyword-list files, keyword sets and recent keywords.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "engine/cmd/organize/keywords.hpp"
#include "engine/session/testing.hpp"
#include "json/json.hpp"

namespace engine {
namespace keywords_test {

using engine::testing::j;
using engine::testing::P;
namespace ops = catalog::ops;
namespace fs = std::filesystem;

// tagged: photos 1..n with the given keyword lists.
Session tagged(const std::vector<std::vector<std::string>>& lists) {
  // Photo ids count from 1, so the list at index 0 goes to photo 1. A photo that should have no
  // keywords still needs an empty list here, as in the toggle test.
  auto s = engine::testing::session_with(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    // The whole metadata is copied and only its keywords are replaced, because SetMeta carries a
    // complete meta. Starting from a blank one would hand over blank values for the other fields
    // too.
    auto meta = s.catalog.photo(P(i + 1))->meta;
    meta.keywords = lists[i];
    catalog::testing::must(s.catalog, ops::SetMeta{P(i + 1), meta});
  }
  return s;
}

// Applied straight to the catalog, not through keyword.create, so a test can list exactly this
// path with exactly these attributes, and the default parent plays no part.
void list_entry(Session& s, std::string path, catalog::keywords::KeywordInfo info = {}) {
  catalog::testing::must(s.catalog, ops::SetKeyword{std::move(path), std::move(info)});
}

// Turns success and failure alike into one string, so a table can hold both in one column: the
// JSON text of the answer, or "error: " and the message.
std::string run_text(Session& s, std::string_view id, std::string_view params) {
  auto r = s.execute(id, j(params));
  return engine::testing::result_text(r);
}

// The typed path is trimmed level by level and matched without regard to case, and the answer
// takes the library's spelling. " places | FRANCE " thus comes back as "Places|France".
TEST(Keywords, TypedKeywordsResolveToTheLibrarySpelling) {
  auto s = tagged({{"Beach"}, {"Gone"}});
  list_entry(s, "Places|France");
  // Photo 2 is the only holder of "Gone" and no list entry names it, so deleting the photo must
  // make the keyword unresolvable.
  catalog::testing::must(s.catalog, ops::SetDeleted{P(2), true});
  struct Case {
    const char* params;
    const char* result;
  };
  const Case cases[] = {
      {R"({"keyword":" places | FRANCE "})", "Places|France"},
      {R"({"keyword":"places"})", "Places"},  // a parent level without an entry
      {R"({"keyword":"beach"})", "Beach"},     // only on a photo
      {R"({"keyword":" || "})", "error: invalid parameters for `keyword.info`: no keyword “”"},
      {R"({"keyword":3})", "error: invalid parameters for `keyword.info`: missing `keyword`"},
      {R"({"keyword":"Gone"})", "error: invalid parameters for `keyword.info`: no keyword “Gone”"},  // deleted photos only
  };
  for (const auto& c : cases) {
    auto r = s.execute("keyword.info", j(c.params));
    // The path or the error text goes into one string, so the cases that resolve and those that
    // fail share one comparison.
    const std::string got = r ? r->find("path")->as_string() : "error: " + r.error().message();
    EXPECT_EQ(got, c.result) << c.params;
  }
}

// Counts are of photos, not of keyword entries, and include the levels below. Photo 1 carries both
// Places|France and a keyword under it, yet counts once for Places and once for France.
TEST(Keywords, InfoAndTree) {
  auto s = tagged({{"places|france|Paris", "Places|France"}, {"Beach"}, {"Places"}});
  list_entry(s, "Places|France");
  catalog::keywords::KeywordInfo inside;
  // The answer has a newKeywordsInside member for Beach, where the flag is set, and none for
  // Places, where it is not.
  inside.new_keywords_inside = true;
  inside.synonyms = {"Seaside"};
  list_entry(s, "Beach", inside);
  // Photo 3 carries Places directly. Were deleted photos counted, Places would show 2 instead of 1
  // here and in the tree.
  catalog::testing::must(s.catalog, ops::SetDeleted{P(3), true});
  // Places exists only as the level above a listed keyword, so it resolves but reports listed as
  // false, along with the default attributes.
  EXPECT_EQ(run_text(s, "keyword.info", R"({"keyword":"places"})"),
            R"({"count":1,"exportContaining":true,"exportSynonyms":true,"includeOnExport":true,"listed":false,)"
            R"("path":"Places","person":false,"synonyms":[]})");
  EXPECT_EQ(run_text(s, "keyword.info", R"({"keyword":"beach"})"),
            R"({"count":1,"exportContaining":true,"exportSynonyms":true,"includeOnExport":true,"listed":true,)"
            R"("newKeywordsInside":true,"path":"Beach","person":false,"synonyms":["Seaside"]})");
  // Levels that differ only in case join into one node. France shows the listed spelling, while
  // the path of Paris stays as photo 1 spells it, "places|france|Paris", so a child's path need
  // not begin with its parent's exact text.
  EXPECT_EQ(run_text(s, "keyword.list", "{}"),
            R"([{"children":[],"count":1,"name":"Beach","path":"Beach"},{"children":[{"children":[{"children":[],)"
            R"("count":1,"name":"Paris","path":"places|france|Paris"}],"count":1,"name":"France","path":"Places|France"}],)"
            R"("count":1,"name":"Places","path":"Places"}])");
  auto empty = tagged({});
  EXPECT_EQ(run_text(empty, "keyword.list", "{}"), "[]");
}

// The cases run in order on one session and build on each other. Moving b below a|x gives photo 1
// a|x and a|x|b, and the later delete of a clears both, along with the plain a on photo 3. That is
// why it reports two changed photos and one list entry. Inserting or reordering cases shifts these
// numbers.
TEST(Keywords, EditsCommitOneStepOrNone) {
  auto s = tagged({{"a|x", "b"}, {"xy"}, {"a"}});
  list_entry(s, "a");
  struct Case {
    const char* id;
    const char* params;
    const char* result;
    // False covers refusals as well as commands that succeed but change nothing, such as deleting
    // an unknown keyword or moving a top-level keyword to the top level.
    bool step;  // a new undo step
  };
  const Case cases[] = {
      {"keyword.delete", R"({"keyword":"nothing"})", R"({"changed":0,"listed":0})", false},
      {"keyword.edit", R"({"keyword":"a"})", R"({"changed":0,"listed":0})", false},
      {"keyword.edit", R"({"keyword":"b","name":"  "})",
       "error: invalid parameters for `keyword.edit`: invalid: a keyword's name is one level, without “|”", false},
      {"keyword.edit", R"({"keyword":"b","name":"A"})",
       "error: invalid parameters for `keyword.edit`: there is a keyword “A” already (to merge them, use keyword.merge)", false},
      {"keyword.move", R"({"keyword":"a"})",
       "error: invalid parameters for `keyword.move`: `parent` is a keyword, or null for the top level", false},
      {"keyword.move", R"({"keyword":"a","parent":3})", "error: invalid parameters for `keyword.move`: `parent` must be text or null",
       false},
      {"keyword.move", R"({"keyword":"a","parent":"a|x"})",
       "error: invalid parameters for `keyword.move`: invalid: can't move a keyword inside itself", false},
      {"keyword.move", R"({"keyword":"a","parent":null})", R"({"changed":0,"listed":0})", false},
      {"keyword.move", R"({"keyword":"b","parent":"a|x"})", R"({"changed":1,"listed":0})", true},
      {"keyword.rename", R"({"from":"a","to":"a|b"})",
       "error: invalid parameters for `keyword.rename`: invalid: can't move a keyword below itself", false},
      {"keyword.rename", R"({"to":"b"})", "error: invalid parameters for `keyword.rename`: missing `from`", false},
      {"keyword.merge", R"({"from":"x","into":"X"})", "error: invalid parameters for `keyword.merge`: `from` must be a list",
       false},
      {"keyword.merge", R"({"from":["x"]})", "error: invalid parameters for `keyword.merge`: missing `into`", false},
      {"keyword.create", R"({"name":" | "})", "error: invalid parameters for `keyword.create`: missing `name`", false},
      {"keyword.create", R"({"name":"a"})", "error: invalid parameters for `keyword.create`: there is a keyword “a” already", false},
      {"keyword.create", R"({"name":"Europe|France","synonyms":["fr",3,"  ","FR"]})", R"({"keyword":"Europe|France"})", true},
      {"keyword.delete", R"({"keyword":"a"})", R"({"changed":2,"listed":1})", true},
      {"keyword.setDefaultParent", R"({"keyword":"europe"})", R"({"keyword":"Europe"})", true},
      {"keyword.setDefaultParent", R"({"keyword":null})", R"({"keyword":null})", true},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, since the stack grows along the table. The exact difference is
    // compared, so a command that recorded two steps for one edit would fail as well.
    const std::size_t before = s.undo.size();
    EXPECT_EQ(run_text(s, c.id, c.params), c.result) << c.id << " " << c.params;
    EXPECT_EQ(s.undo.size(), before + (c.step ? 1 : 0)) << c.id << " " << c.params;
  }
  EXPECT_EQ(s.catalog.photo(P(2))->meta.keywords, (std::vector<std::string>{"xy"}));  // x's neighbour untouched
  // Of the four synonyms given, the number and the blank one are dropped. "fr" and "FR" both stay,
  // so synonyms that differ only in case are not merged, unlike keywords.
  EXPECT_EQ(s.catalog.keyword_info("Europe|France")->synonyms, (std::vector<std::string>{"fr", "FR"}));
  // The last step in the table is the one that clears the default parent with null, so clearing is
  // recorded under the same label as setting.
  EXPECT_EQ(s.undo.back().label, "Put New Keywords Inside");
  // Europe and Europe|France are on no photo.
  EXPECT_EQ(run_text(s, "keyword.purgeUnused", "{}"), R"({"purged":2})");
  EXPECT_EQ(run_text(s, "keyword.purgeUnused", "{}"), R"({"purged":0})");
  EXPECT_EQ(s.undo.back().label, "Purge Unused Keywords");
}

// Without a `parent` a new keyword goes below the keyword marked new_keywords_inside, so Rome
// becomes Travel|Rome. An explicit null is different from a missing parent: it puts Oslo at the
// top level although Travel is still marked.
TEST(Keywords, CreateUsesTheDefaultParentAndNotesRecentKeywords) {
  auto s = tagged({{}, {}});
  catalog::keywords::KeywordInfo inside;
  inside.new_keywords_inside = true;
  list_entry(s, "Travel", inside);
  EXPECT_EQ(run_text(s, "keyword.create", R"({"name":"Rome"})"), R"({"keyword":"Travel|Rome"})");
  EXPECT_TRUE(s.recent_keywords.empty());  // no photo got it
  EXPECT_EQ(run_text(s, "keyword.create", R"({"name":"Oslo","parent":null,"addToSelected":true,"ids":[1,2]})"),
            R"({"keyword":"Oslo"})");
  // Oslo went onto two photos but is noted once. Rome is still absent, since creating a keyword
  // without adding it to photos does not make it recent.
  EXPECT_EQ(s.recent_keywords, (std::vector<std::string>{"Oslo"}));
  EXPECT_EQ(s.catalog.photo(P(2))->meta.keywords, (std::vector<std::string>{"Oslo"}));
  EXPECT_EQ(run_text(s, "keyword.create", R"({"name":"x","addToSelected":true,"ids":[9]})"),
            "error: invalid parameters for `keyword.create`: no such photo PhotoId(9)");
}

// A filter or recent keyword must follow when the edit hits the keyword itself or a level above
// it. Renaming A to B turns "a|x" into "B|x": the changed level is replaced and what lies below is
// kept. In the merge, `from` also names z, which does not exist, and that does not stop m from
// being merged.
TEST(Keywords, TheViewFilterAndRecentKeywordsFollowRenamesMovesMergesAndDeletes) {
  auto s = tagged({{"a|x", "Places|Paris|Louvre", "m|n"}});
  struct Case {
    const char* filter;
    const char* id;
    const char* params;
    // nullopt means that the filter is cleared, which happens when the keyword it shows, or a
    // level above it, is deleted. Deleting an unrelated keyword leaves the filter as it was.
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {"a|x", "keyword.rename", R"({"from":"A","to":"B"})", "B|x"},
      {"Places|Paris|Louvre", "keyword.move", R"({"keyword":"places|paris","parent":"Places|France"})",
       "Places|France|Paris|Louvre"},
      {"Places|France|Paris", "keyword.edit", R"({"keyword":"Places|France|Paris","name":" Lutetia "})",
       "Places|France|Lutetia"},
      {"m|n", "keyword.merge", R"({"from":["z","m"],"into":"q"})", "q|n"},
      {"q|n", "keyword.delete", R"({"keyword":"q"})", std::nullopt},
      {"other", "keyword.delete", R"({"keyword":"B"})", "other"},
  };
  for (const auto& c : cases) {
    // The filter and the recent keywords are set afresh for each case, while the catalog carries
    // over. The third case therefore relies on Places|France|Paris, which the second one made.
    s.filter.keyword = c.filter;
    s.recent_keywords = {c.filter, "kept"};
    ASSERT_TRUE(s.execute(c.id, j(c.params))) << c.id;
    EXPECT_EQ(s.filter.keyword, c.after) << c.id << " " << c.params;
    // A deleted keyword stays among the recent ones until it leaves them.
    EXPECT_EQ(s.recent_keywords, (std::vector<std::string>{c.after.value_or(c.filter), "kept"})) << c.id;
  }
  // A keyword merged into one already recent is there once, where it came first.
  auto m = tagged({{"B|x"}, {"Q"}});
  // Merging b into Q turns "B" into a second Q, which is dropped in favour of the one in front,
  // and "b|x" into "Q|x". Three entries become two.
  m.recent_keywords = {"Q", "B", "b|x"};
  ASSERT_TRUE(m.execute("keyword.merge", j(R"({"from":["b"],"into":"Q"})")));
  EXPECT_EQ(m.recent_keywords, (std::vector<std::string>{"Q", "Q|x"}));
}

// Beach and Sea are on three photos each and Sun on two, so a limit of 2 without ids gives Beach
// and Sea, the tie going by name. The prefix is trimmed and matched without regard to case, and is
// found inside a name too: "par" brings up Sports|Compare.
TEST(Keywords, SuggestionsRankCoOccurrenceUsageAndPrefixes) {
  auto s = tagged({{"Beach", "Sun"}, {"Beach", "Sun", "Sea"}, {"Beach", "Sea"}, {"Sea"}, {"Paris"}, {"Places|Paris"},
                   {"Sports|Compare"}, {"apple"}, {"Banana"}});
  // On no photo at all, so it can be suggested only if candidates come from the keyword list as
  // well as from the photos.
  list_entry(s, "Unused");
  struct Case {
    const char* params;
    const char* result;
  };
  const Case cases[] = {
      {R"({"prefix":" PAR ","ids":[]})", R"(["Paris","Places|Paris","Sports|Compare"])"},
      {R"({"limit":0})", "[]"},
      {R"({"limit":2})", R"(["Beach","Sea"])"},
  };
  // Photo 1 has Beach and Sun: Sea shares two photos with them; then usage
  // (every other keyword once) in lower-cased order, the list-only last.
  EXPECT_EQ(run_text(s, "keyword.suggest", R"({"ids":[1]})"),
            R"(["Sea","apple","Banana","Paris","Places|Paris","Sports|Compare","Unused"])");
  for (const auto& c : cases) {
    EXPECT_EQ(run_text(s, "keyword.suggest", c.params), c.result) << c.params;
  }
  // A negative or fractional limit is a number, so it is not refused but has no effect. Nine is
  // every keyword here: eight used on photos and the one that is only listed. The bare parents
  // Places and Sports are not suggested.
  for (const char* odd : {R"({"limit":-3})", R"({"limit":2.5})"}) {
    EXPECT_EQ(s.execute("keyword.suggest", j(odd))->as_array().size(), 9u) << odd;
  }
  // Text is refused even when it spells a number, unlike the odd numbers above, which are let
  // through.
  EXPECT_EQ(run_text(s, "keyword.suggest", R"({"limit":"2"})"),
            "error: invalid parameters for `keyword.suggest`: `limit` must be a number");
}

TEST(Keywords, ExportAndImportKeywordLists) {
  base::testing::TempDir dir;
  auto s = tagged({{"Work|<old>", "People|Smith, John"}});
  catalog::keywords::KeywordInfo hidden;
  // A keyword that is not to be included on export is still written to the list, but in square
  // brackets, which is what the search for "[Private]" checks.
  hidden.include_on_export = false;
  list_entry(s, "Private", hidden);
  auto exported = s.execute("keyword.export", j("{}"));
  ASSERT_TRUE(exported);
  // The answer names single levels, not whole paths, and follows the order of the tree: People
  // comes before Work although the photo has them the other way round.
  EXPECT_EQ(json::to_text(*exported->find("captureOneRefuses")), R"(["Smith, John","<old>"])");
  const std::string text = exported->find("text")->as_string();
  EXPECT_NE(text.find("[Private]"), std::string::npos);
  // Reading back what was written adds and updates nothing, and records no step.
  const std::size_t steps = s.undo.size();
  // Built as an object instead of a JSON literal, since the exported text holds line breaks that
  // would have to be escaped.
  json::Object again;
  again.insert_or_assign("text", text);
  EXPECT_EQ(json::to_text(*s.execute("keyword.import", json::Value(again))), R"({"added":0,"updated":0})");
  EXPECT_EQ(s.undo.size(), steps);

  const fs::path file = dir.path() / "keywords.txt";
  json::Object to_file;
  // The blanks around the path must be trimmed before the file is opened, and the answer gives the
  // trimmed path.
  to_file.insert_or_assign("path", "  " + file.string() + " ");
  auto written = s.execute("keyword.export", json::Value(to_file));
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->find("path")->as_string(), file.string());

  // Binary mode keeps the bytes exactly as given, which the size and encoding cases depend on. The
  // temporary stream closes at the end of its statement, so the file is complete before its path
  // is returned.
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(dir.path() / name, std::ios::binary) << bytes;
    return (dir.path() / name).string();
  };
  // One byte short of the limit, so "A" in front makes exactly 16777216 bytes, which is still
  // read, and "AB" makes one more, which is refused. The line breaks are blank lines and add no
  // keywords, hence the count of 1.
  const std::string big(cmd::keywords::kMaxListBytes - 1, '\n');
  struct Case {
    std::string path;
    std::string result;
  };
  const std::string p16 = write("16mb.txt", "A" + big);
  const std::string p16plus = write("over.txt", "AB" + big);
  // The literal is split because a hex escape takes in every hex digit after it, and "A" is one.
  // The byte FF cannot occur in UTF-8 either, so the check for UTF-16 has to come before the one
  // for UTF-8, or the user would get the less helpful message.
  const std::string utf16 = write("utf16.txt", "\xFF\xFE" "A\0");
  // A UTF-8 byte order mark is accepted. The braced line below New is not a keyword of its own, so
  // the import counts one addition, not two.
  const std::string bom = write("bom.txt", "\xEF\xBB\xBFNew\n\t{Fresh}\n");
  // E9 alone is é in Latin-1. In UTF-8 it opens a three-byte sequence, which the line break after
  // it cannot continue.
  const std::string latin1 = write("latin1.txt", "Caf\xE9\n");
  // Brackets with nothing between them mark a keyword that has no name. The file reads well as
  // text, so the refusal comes from parsing and gives the line.
  const std::string brackets = write("brackets.txt", "[]\n");
  const std::string head = "error: invalid parameters for `keyword.import`: ";
  // A file that cannot be read as a list is the file's failure, not the
  // parameters'; a list that reads but holds a wrong line is refused.
  const Case cases[] = {
      {p16, R"({"added":1,"updated":0})"},
      {p16plus, "error: " + p16plus + ": larger than 16 MB, not a keyword list"},
      {utf16, "error: " + utf16 + ": UTF-16 text — save it as UTF-8 and import it again"},
      {bom, R"({"added":1,"updated":0})"},
      {latin1, "error: " + latin1 + ": not UTF-8 text"},
      {brackets, head + "invalid: line 1: a keyword needs a name"},
      {dir.path().string(), "error: " + dir.path().string() + ": Is a directory"},
      {"/dev/null", "error: /dev/null: not a regular file: a device"},
  };
  for (const auto& c : cases) {
    json::Object p;
    p.insert_or_assign("path", c.path);
    // When both are given, the path wins. A failing file must not fall back to this text, which
    // would import as a keyword and turn the expected errors into successes.
    p.insert_or_assign("text", "ignored");
    auto r = s.execute("keyword.import", json::Value(p));
    EXPECT_EQ(engine::testing::result_text(r), c.result) << c.path;
  }
  // Nothing is added because People already exists as a level above a photo's keyword, and the
  // lower-case spelling still matches it.
  EXPECT_EQ(run_text(s, "keyword.import", R"({"path":"","text":"people\n"})"), R"({"added":0,"updated":0})");
  EXPECT_EQ(run_text(s, "keyword.import", "{}"), "error: invalid parameters for `keyword.import`: give `path` or `text`");
}

// Export must not write over a photo in the catalog, nor take the path where that photo's sidecar
// belongs. The sidecar case cannot be caught by looking for an existing file, since there is none
// yet.
TEST(Keywords, ExportRefusesToOverwriteAnOriginal) {
  base::testing::TempDir dir;
  const fs::path original = dir.path() / "IMG_1.JPG";
  std::ofstream(original) << "jpeg";
  auto s = engine::testing::session_with(0);
  // The catalog has to know the file as a photo's original. The refusal depends on that, not on
  // the kind of file.
  catalog::testing::must(s.catalog, ops::AddPhoto{catalog::testing::photo(1, original.string())});
  // The original, and the name its sidecar takes though none is there yet.
  for (const fs::path& target : {original, dir.path() / "IMG_1.xmp"}) {
    json::Object p;
    p.insert_or_assign("path", target.string());
    auto r = s.execute("keyword.export", json::Value(p));
    ASSERT_FALSE(r) << target;
  }
  // The refusal has to come before the target is opened, since opening it for writing would
  // already leave an empty file behind, or empty the original checked next.
  EXPECT_FALSE(fs::exists(dir.path() / "IMG_1.xmp"));
  std::ifstream in(original);
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "jpeg");
}

// ---- keyword sets and recent keywords

std::vector<std::string> texts(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& t : v.as_array()) out.push_back(t.as_string());
  return out;
}

// New keywords go to the front in the order given, trimmed, and a repeated one moves up instead of
// appearing twice. With six more the list would be 1 to 6, a, b, c, x, which is ten, so x falls
// off the end and c is last.
TEST(KeywordSets, RecentKeywords) {
  Session s;
  s.recent_keywords = {"x", "b"};
  cmd::keywords::note_recent(s, {"a", " b ", "c"});
  EXPECT_EQ(s.recent_keywords, (std::vector<std::string>{"a", "b", "c", "x"}));
  cmd::keywords::note_recent(s, {"1", "2", "3", "4", "5", "6"});
  EXPECT_EQ(s.recent_keywords.size(), 9u);
  EXPECT_EQ(s.recent_keywords.back(), "c");
}

// One session runs through the whole table, so order matters. Saving a set also puts it in force,
// which is how Now gets Trip's slots without naming any. Names are trimmed and compared without
// regard to case. Saving "trip" without `new` overwrites Trip in its place and takes the new
// spelling, while `replace` turns Now into Later.
TEST(KeywordSets, SavingUsingAndDeletingSets) {
  Session s;
  s.recent_keywords = {"r1", "r2"};
  struct Case {
    const char* id;
    const char* params;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {"keyword.saveSet", R"({"name":"Trip","keywords":["a","A","","b"]})", ""},
      {"keyword.saveSet", R"({"name":" recent keywords "})", "missing or reserved `name`"},
      {"keyword.saveSet", R"({"name":"TRIP","new":true})", "there is a keyword set “TRIP” already"},
      {"keyword.saveSet", R"({"name":"Now"})", ""},  // the slots in force: Trip's
      {"keyword.saveSet", R"({"name":"Empty","keywords":null})", ""},
      {"keyword.saveSet", R"({"name":"Gone","replace":"nope"})", "no keyword set `nope`"},
      {"keyword.saveSet", R"({"name":"Trip","replace":"Now"})", "there is a keyword set “Trip” already"},
      {"keyword.saveSet", R"({"name":"Later","replace":"Now"})", ""},
      {"keyword.saveSet", R"({"name":"trip","keywords":["a","b",""]})", ""},
      {"keyword.useSet", R"({"name":"  TRIP "})", ""},
      {"keyword.useSet", R"({"name":"nope"})", "no keyword set `nope`"},
      {"keyword.deleteSet", R"({"name":3})", "missing `name`"},
      {"keyword.deleteSet", R"({"name":"nope"})", "no keyword set `nope`"},
      {"keyword.deleteSet", R"({"name":"empty"})", ""},
  };
  for (const auto& c : cases) {
    auto r = s.execute(c.id, j(c.params));
    if (*c.error) {
      ASSERT_FALSE(r) << c.params;
      // The message is compared whole, prefix included, so it also shows which command the error
      // was reported for.
      EXPECT_EQ(r.error().message(), std::string("invalid parameters for `") + c.id + "`: " + c.error);
    } else {
      ASSERT_TRUE(r) << c.params << ": " << r.error().message();
    }
  }
  // Recent Keywords leads the sets although nobody saved it. Later still has Trip's first four
  // slots, since overwriting Trip afterwards does not reach a set that was saved from it.
  auto sets = s.execute("keyword.sets", j("{}"));
  EXPECT_EQ(json::to_text(*sets),
            R"({"current":"trip","keywords":["a","b"],"sets":[{"keywords":["r1","r2"],"name":"Recent Keywords"},)"
            R"({"keywords":["a","b"],"name":"trip"},{"keywords":["a","","","b"],"name":"Later"}]})");
  // "A" repeats "a" and leaves an empty slot instead of closing the gap, so b stays on the fourth
  // shortcut.
  EXPECT_EQ(cmd::keywords::slots({"a", "A", "", "b"}), (std::vector<std::string>{"a", "", "", "b"}));
  // Without a name no saved set is in force any more, and the shortcuts go back to the recent
  // keywords.
  ASSERT_TRUE(s.execute("keyword.useSet", j("{}")));
  EXPECT_EQ(texts(*s.execute("keyword.sets", j("{}"))->find("keywords")), (std::vector<std::string>{"r1", "r2"}));
  ASSERT_TRUE(s.execute("keyword.useSet", j(R"({"name":"Later"})")));
  // Deleting the set in force must not leave `current` pointing at a missing one, so it returns to
  // the recent keywords.
  ASSERT_TRUE(s.execute("keyword.deleteSet", j(R"({"name":" later"})")));
  EXPECT_EQ(s.execute("keyword.sets", j("{}"))->find("current")->as_string(), "Recent Keywords");
}

// The first case finds Sky on both photos and removes it from both. By the second case neither
// photo 1 nor photo 3 has it, so it is added to both. `index` counts from 1. An index of 5 is in
// range but beyond the three recent keywords, so it changes nothing and is no error, while 10 is
// refused, and so is 2.0, which is not written as an integer.
TEST(KeywordSets, ToggleAddsOrRemovesTheSlotKeyword) {
  auto s = tagged({{"Sky"}, {"Sky"}, {}});
  s.recent_keywords = {"x", "y", "Sky"};
  // Photo 3 is selected while the first case names photos 1 and 2. Were the selection used instead
  // of `ids`, Sky would be added to one photo, not removed from two.
  s.selection.ids = {P(3)};
  struct Case {
    const char* params;
    const char* result;
  };
  const Case cases[] = {
      {R"({"index":3,"ids":[1,2]})", R"({"added":false,"changed":2,"keyword":"Sky"})"},
      {R"({"index":3,"ids":[1,3]})", R"({"added":true,"changed":2,"keyword":"Sky"})"},
      {R"({"index":1,"ids":[9]})", "error: invalid parameters for `keyword.toggleFromSet`: no such photo 9"},
      {R"({"index":5,"ids":[1]})", R"({"changed":0})"},
      {R"({"index":10,"ids":[1]})", "error: invalid parameters for `keyword.toggleFromSet`: `index` must be 1..9"},
      {R"({"index":2.0,"ids":[1]})", "error: invalid parameters for `keyword.toggleFromSet`: `index` must be 1..9"},
  };
  for (const auto& c : cases) EXPECT_EQ(run_text(s, "keyword.toggleFromSet", c.params), c.result) << c.params;
  // The recent keywords are on the shortcuts: adding Sky does not move it.
  EXPECT_EQ(s.recent_keywords, (std::vector<std::string>{"x", "y", "Sky"}));
}

// The set keeps "Beach" as it was typed, but the library has "beach" on photo 1. The toggle
// resolves the slot first, so photo 2 does not get a second spelling of the same keyword.
TEST(KeywordSets, ASlotKeywordTakesTheLibrarysSpelling) {
  auto s = tagged({{"beach"}, {}});
  s.selection.ids = {P(2)};
  // Saving puts the set in force, so the toggle below can use its first slot without a
  // keyword.useSet.
  ASSERT_TRUE(s.execute("keyword.saveSet", j(R"({"name":"Trip","keywords":["Beach"]})")));
  EXPECT_EQ(run_text(s, "keyword.toggleFromSet", R"({"index":1,"ids":[2]})"),
            R"({"added":true,"changed":1,"keyword":"beach"})");
  EXPECT_EQ(s.catalog.photo(P(2))->meta.keywords, std::vector<std::string>{"beach"});
  // Both photos now have the keyword, so the same shortcut removes it, although the slot's own
  // spelling differs from theirs.
  EXPECT_EQ(run_text(s, "keyword.toggleFromSet", R"({"index":1,"ids":[1,2]})"),
            R"({"added":false,"changed":2,"keyword":"beach"})");
}

}  // namespace keywords_test
}  // namespace engine
