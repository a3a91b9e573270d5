// Keyword-list text files (reading, writing, importing) and the keywords of
// files' metadata (read from a file, written on export).
#include <gtest/gtest.h>

#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/keyword_list.hpp"
#include "catalog/testing.hpp"

namespace catalog {
namespace {

using keywords::KeywordInfo;
using keywords::ListedKeyword;
using testing::must;
using Texts = std::vector<std::string>;

Texts paths(const std::vector<ListedKeyword>& list) {
  Texts out;
  for (const auto& k : list) out.push_back(k.path);
  return out;
}

std::string parse_error(std::string_view text) {
  auto r = keywords::parse_keyword_list(text);
  return r ? std::string("ok") : r.error().message();
}

// Each call starts from a fresh default KeywordInfo, so a later SetKeyword built this way also
// puts the flags it leaves alone back to their defaults.
KeywordInfo file_info_with(std::function<void(KeywordInfo&)> change) {
  KeywordInfo i;
  change(i);
  return i;
}

TEST(KeywordFile, Reading) {
  const std::string plain = "Animals\n\tDogs\n\t\tPuppies\n\t\t\t{Pups}\n[Places]\n\tParis\n";
  auto list = keywords::parse_keyword_list(plain);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(paths(*list), (Texts{"Animals", "Animals|Dogs", "Animals|Dogs|Puppies", "Places", "Places|Paris"}));
  EXPECT_EQ((*list)[2].info.synonyms, Texts{"Pups"});
  // Square brackets mark only the keyword on their own line; "Paris" below "[Places]" is still
  // exported.
  EXPECT_FALSE((*list)[3].info.include_on_export);
  EXPECT_TRUE((*list)[4].info.include_on_export);
  // A leading UTF-8 byte-order mark must be dropped and "\r\n" taken as one line break, or the
  // result would differ from that of the plain text.
  std::string crlf = "\xEF\xBB\xBF";
  for (char ch : plain) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  EXPECT_EQ(keywords::parse_keyword_list(crlf), list);
  std::string cr = plain;
  std::replace(cr.begin(), cr.end(), '\n', '\r');
  EXPECT_EQ(keywords::parse_keyword_list(cr), list);
  // Empty and blank lines give an empty list and no error, even a line holding one space, although
  // spaces before a name are refused.
  EXPECT_EQ(keywords::parse_keyword_list(""), std::vector<ListedKeyword>{});
  EXPECT_EQ(keywords::parse_keyword_list("\n \n\t\n"), std::vector<ListedKeyword>{});

  // Synonyms: one tab under their keyword, no repeats ignoring case.
  list = keywords::parse_keyword_list("Animals\n\tDogs\n\t\t{Canines}\n\t\t{canines}\n\t\t{ }\n\t{Fauna}\n{\nDOGS\n\t{K9}\ndogs\n");
  ASSERT_TRUE(list) << list.error().message();
  // Keywords match by whole path, so top-level "DOGS" is apart from "Animals|Dogs", while the
  // closing "dogs" joins "DOGS". A lone "{" has no closing brace and is an ordinary name.
  EXPECT_EQ(paths(*list), (Texts{"Animals", "Animals|Dogs", "{", "DOGS"}));
  EXPECT_EQ((*list)[0].info.synonyms, Texts{"Fauna"});
  EXPECT_EQ((*list)[1].info.synonyms, Texts{"Canines"});
  EXPECT_EQ((*list)[3].info.synonyms, Texts{"K9"});
  // A keyword met again keeps its first spelling; its children hang there.
  list = keywords::parse_keyword_list("Dogs\nX\nDOGS\n\t{Hound}\n\tPuppy\n[dogs]\n  ");
  ASSERT_TRUE(list);
  EXPECT_EQ(paths(*list), (Texts{"Dogs", "X", "Dogs|Puppy"}));
  EXPECT_EQ((*list)[0].info.synonyms, Texts{"Hound"});
  // The later "[dogs]" adds no entry but turns export off on the first one.
  EXPECT_FALSE((*list)[0].info.include_on_export);
  EXPECT_EQ(keywords::parse_keyword_list("Trail   \n"), (std::vector<ListedKeyword>{{"Trail", {}}}));

  std::string deep;
  for (std::size_t i = 0; i < 64; ++i) deep += std::string(i, '\t') + "k" + std::to_string(i) + "\n";
  list = keywords::parse_keyword_list(deep);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(keywords::level_count(list->back().path), 64u);
  EXPECT_EQ(parse_error(deep + std::string(64, '\t') + "k64\n"), "invalid: line 65: keywords nest 64 levels deep at most");
}

TEST(KeywordFile, LineErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"\n\n  Dogs", "invalid: line 3: keywords are indented with tabs, one per level, not spaces"},
      {"A\n\t Dogs", "invalid: line 2: keywords are indented with tabs, one per level, not spaces"},
      {"Dogs\t", "invalid: line 1: a control character in a keyword"},
      {"Do\x01gs", "invalid: line 1: a control character in a keyword"},
      {"Do\xC2\x85gs", "invalid: line 1: a control character in a keyword"},
      {"{Canines}", "invalid: line 1: a synonym (in braces) goes one tab under its keyword"},
      {"A\n\t\t{x}", "invalid: line 2: a synonym (in braces) goes one tab under its keyword"},
      {"A\n\t{a|b}", "invalid: line 2: “|” separates a keyword's levels: a synonym can't hold one"},
      {"Animals\n\t\tPuppies", "invalid: line 2: indented more than one tab below the keyword above it"},
      {"\tAnimals", "invalid: line 1: indented more than one tab below the keyword above it"},
      {"[ ]", "invalid: line 1: a keyword needs a name"},
      {"A|B", "invalid: line 1: “|” separates a keyword's levels: a name can't hold one"},
      {"\r\n\rx\r[a|b]", "invalid: line 4: “|” separates a keyword's levels: a name can't hold one"},
  };
  for (const auto& k : cases) EXPECT_EQ(parse_error(k.text), k.error) << k.text;
  // Texts over 64 MiB are refused before they are read.
  EXPECT_EQ(parse_error(std::string(keywords::kMaxFileBytes + 1, 'a')), "invalid: a keyword list can hold 64 MiB at most");
  EXPECT_EQ(keywords::parse_keyword_list(std::string(keywords::kMaxFileBytes, '\n'))->size(), 0u);
}

TEST(KeywordFile, WritingAndReadingBack) {
  Catalog c;
  std::string deep = "L0";
  for (int i = 1; i < 66; ++i) deep += "|L" + std::to_string(i);
  for (const auto& list : {Texts{"Places|Paris"}, Texts{"Bad\tName|Child"}, Texts{deep}, Texts{"Animals|Cats"}}) {
    model::Photo p = testing::photo(c.photos().size() + 1);
    p.meta.keywords = list;
    must(c, ops::AddPhoto{p});
  }
  // Of these synonyms only "Fauna" and "Beasts" get written: " fauna " repeats the first once
  // trimmed, the empty one is dropped, and "a|b" is reported as unwritable.
  must(c, ops::SetKeyword{"Animals", file_info_with([](KeywordInfo& i) { i.synonyms = {"Fauna", " fauna ", "", "a|b", "Beasts"}; })});
  must(c, ops::SetKeyword{"Animals|Dogs", file_info_with([](KeywordInfo& i) {
                            i.include_on_export = false;
                            i.synonyms = {"Canines"};
                          })});
  must(c, ops::SetKeyword{"{x}|child", KeywordInfo{}});
  // The literal is split because a hex escape takes in all the hex digits after it: "\xBFBom"
  // would swallow the "B".
  must(c, ops::SetKeyword{"\xEF\xBB\xBF" "Bom", KeywordInfo{}});

  const auto file = c.keyword_list_text();
  std::string want = "Animals\n\t{Fauna}\n\t{Beasts}\n\tCats\n\t[Dogs]\n\t\t{Canines}\n";
  for (int i = 0; i < 64; ++i) want += std::string(static_cast<std::size_t>(i), '\t') + "L" + std::to_string(i) + "\n";
  want += "Places\n\tParis\n";
  EXPECT_EQ(file.text, want);
  std::string deep64 = "L0";
  for (int i = 1; i <= 64; ++i) deep64 += "|L" + std::to_string(i);
  // A branch that can't be written is reported once, at the first level that fails: "Bad\tName"
  // without its child, and a 65-level path for the 66-level keyword.
  EXPECT_EQ(file.unwritable, (Texts{"Animals {a|b}", "Bad\tName", deep64, "{x}", "\xEF\xBB\xBF" "Bom"}));
  ASSERT_EQ(file.written.size(), 3u + 64u + 2u);
  EXPECT_EQ(file.written[2], "Animals|Dogs");
  EXPECT_EQ(file.written.back(), "Places|Paris");

  // What the writer writes reads back: the same paths, synonyms and marks.
  auto back = keywords::parse_keyword_list(file.text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(paths(*back), file.written);
  for (const auto& k : *back) {
    const KeywordInfo info = c.keyword_info(k.path).value_or(KeywordInfo{});
    EXPECT_EQ(k.info.include_on_export, info.include_on_export) << k.path;
  }
  EXPECT_EQ((*back)[0].info.synonyms, (Texts{"Fauna", "Beasts"}));
  EXPECT_EQ((*back)[2].info.synonyms, Texts{"Canines"});
  EXPECT_EQ(Catalog{}.keyword_list_text().text, "");
}

TEST(KeywordFile, Import) {
  Catalog c;
  must(c, ops::SetKeyword{"animals", KeywordInfo{}});
  must(c, ops::SetKeyword{"animals|dogs", KeywordInfo{}});
  model::Photo p = testing::photo(1);
  p.meta.keywords = {"Sky"};
  must(c, ops::AddPhoto{p});
  // Dereferences the parse result unchecked, so the texts passed here must be valid. The result is
  // only operations; c stays as it is, and each import starts from the same state.
  auto import = [&](std::string_view text) { return c.import_keywords_ops(*keywords::parse_keyword_list(text)); };

  // "Sky" is known only through a photo, yet counts as present, so nothing is added and the batch
  // is empty.
  auto same = import("Animals\n\tDogs\nsky\n");
  EXPECT_EQ(same.added, 0u);
  EXPECT_EQ(same.updated, 0u);
  EXPECT_EQ(op_text(same.op), R"({"op":"batch","ops":[]})");

  // The brackets on "[Sky]" do not switch off export for a keyword the catalog already has: its
  // new record says includeOnExport true and takes only the synonym.
  auto synonyms = import("Animals\n\tDogs\n\t\t{Canines}\n[Sky]\n\t{Heavens}\n");
  EXPECT_EQ(synonyms.added, 0u);
  EXPECT_EQ(synonyms.updated, 2u);
  EXPECT_EQ(op_text(synonyms.op),
            R"({"op":"batch","ops":[{"op":"setKeyword","path":"animals|dogs","info":{"synonyms":["Canines"],)"
            R"("includeOnExport":true,"exportContaining":true,"exportSynonyms":true,"person":false}},)"
            R"({"op":"setKeyword","path":"Sky","info":{"synonyms":["Heavens"],"includeOnExport":true,)"
            R"("exportContaining":true,"exportSynonyms":true,"person":false}}]})");

  // "Zoo" and "[ZOO]" merge into one keyword with export off, so the three added are Cats, Zoo and
  // Lion.
  auto added = import("Animals\n\tCats\nZoo\n[ZOO]\n\tLion\n");
  EXPECT_EQ(added.added, 3u);
  EXPECT_EQ(added.updated, 0u);
  Catalog applied = c;
  must(applied, added.op);
  EXPECT_EQ(applied.listed_path("animals|cats"), "animals|Cats");
  EXPECT_EQ(applied.listed_path("zoo|lion"), "Zoo|Lion");
  EXPECT_FALSE(applied.keyword_info("Zoo")->include_on_export);

  KeywordInfo flags = file_info_with([](KeywordInfo& i) {
    i.person = true;
    i.export_synonyms = false;
    i.new_keywords_inside = true;
  });
  // These entries skip the parser, so the import itself cleans them: " New | One " becomes
  // "New|One", and " | ", which has no level, is left out. The new_keywords_inside flag is not
  // carried over.
  auto direct = c.import_keywords_ops({{" New | One ", flags}, {" | ", {}}});
  EXPECT_EQ(direct.added, 1u);
  flags.new_keywords_inside = false;
  EXPECT_EQ(op_text(direct.op), op_text(Op(ops::Batch{{Op(ops::SetKeyword{"New|One", flags})}})));
}

TEST(KeywordFile, MetadataKeywords) {
  // "Dogs" is dropped because it names a level of "Animals|Dogs"; "Sunset" names none and stays as
  // a path of its own. The match trims and ignores case, so " b " below falls to " A | B ".
  EXPECT_EQ(keywords::from_file({"Dogs", "Sunset"}, {"Animals|Dogs"}), (Texts{"Animals|Dogs", "Sunset"}));
  EXPECT_EQ(keywords::from_file({"dogs", "Dogs"}, {}), Texts{"dogs"});
  EXPECT_EQ(keywords::from_file({" b ", "", "c"}, {" A | B ", "a|b", "|"}), (Texts{"A|B", "c"}));

  Catalog c;
  const Texts two{"Animals|Dogs", "Animals|Cats"};
  // The flat list goes from each keyword up through its ancestors, and "Animals" appears once
  // although both paths share it; the hierarchical list keeps the full paths.
  EXPECT_EQ(c.export_keywords(two), (keywords::ExportKeywords{{"Dogs", "Animals", "Cats"}, two}));
  EXPECT_EQ(c.export_keywords({" | ", "Dogs", "dogs", " Animals | Dogs "}),
            (keywords::ExportKeywords{{"Dogs", "Animals"}, {"Dogs", "Animals|Dogs"}}));
  must(c, ops::SetKeyword{"Animals", file_info_with([](KeywordInfo& i) { i.include_on_export = false; })});
  // Leaving an ancestor out changes the flat list only; the hierarchical path still names
  // "Animals".
  EXPECT_EQ(c.export_keywords({"Animals|Dogs"}), (keywords::ExportKeywords{{"Dogs"}, {"Animals|Dogs"}}));
  EXPECT_EQ(c.export_keywords({"Animals"}), (keywords::ExportKeywords{}));
  must(c, ops::SetKeyword{"Animals", file_info_with([](KeywordInfo& i) { i.synonyms = {" Fauna "}; })});
  must(c, ops::SetKeyword{"Animals|Dogs", file_info_with([](KeywordInfo& i) {
                            i.export_containing = false;
                            i.synonyms = {" Canines ", "dogs"};
                          })});
  // With export_containing off the walk stops before "Animals". " Canines " is trimmed, and "dogs"
  // is dropped as a repeat of the keyword's own name.
  EXPECT_EQ(c.export_keywords({"Animals|Dogs"}), (keywords::ExportKeywords{{"Dogs", "Canines"}, {"Animals|Dogs"}}));
  EXPECT_EQ(c.export_keywords({"Animals|Cats"}), (keywords::ExportKeywords{{"Cats", "Animals", "Fauna"}, {"Animals|Cats"}}));
  must(c, ops::SetKeyword{"Animals|Dogs", file_info_with([](KeywordInfo& i) { i.include_on_export = false; })});
  // A keyword that is itself left out contributes nothing, neither its path nor its ancestors,
  // though the new record has export_containing back at its default.
  EXPECT_EQ(c.export_keywords({"Animals|Dogs"}), (keywords::ExportKeywords{}));
  // An ancestor left out of exports is skipped; the walk goes on above it.
  must(c, ops::SetKeyword{"A|B", file_info_with([](KeywordInfo& i) {
                            i.include_on_export = false;
                            i.synonyms = {"b2"};
                          })});
  EXPECT_EQ(c.export_keywords({"A|B|C"}), (keywords::ExportKeywords{{"C", "A"}, {"A|B|C"}}));
}

}  // namespace
}  // namespace catalog
