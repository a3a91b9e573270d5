// Keyword paths, typed keywords, the keyword tree, suggestions and keyword
// edits as operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "catalog/catalog.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/keyword_list.hpp"
#include "catalog/query_json.hpp"
#include "catalog/testing.hpp"

namespace catalog {
namespace {

using keywords::KeywordInfo;
using keywords::KeywordNode;
using model::PhotoId;
using testing::must;
using Texts = std::vector<std::string>;

// Starts from the default attributes, so a test names only those that differ.
KeywordInfo info_with(std::function<void(KeywordInfo&)> change) {
  KeywordInfo i;
  change(i);
  return i;
}

// A catalog with photos carrying the given keyword lists (ids from 1).
Catalog with_photos(const std::vector<Texts>& lists) {
  Catalog c;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    model::Photo p = testing::photo(i + 1);
    p.meta.keywords = lists[i];
    must(c, ops::AddPhoto{p});
  }
  return c;
}

// Without info the keyword is listed with the default attributes.
void list(Catalog& c, const std::string& path, KeywordInfo info = {}) { must(c, ops::SetKeyword{path, info}); }

// op_texts: the compact JSON of each op of a batch.
Texts op_texts(const Op& op) {
  // The op must hold a Batch, since the pointer is used unchecked. An empty batch gives an empty
  // list, which the tests below use for "nothing to do".
  Texts out;
  for (const auto& o : op.get_if<ops::Batch>()->ops) out.push_back(op_text(o));
  return out;
}

// Takes the photo's present metadata and swaps the keywords, so a match also proves that the edit
// left the other fields alone. The photo must exist in c.
std::string meta_op(std::uint64_t id, const Catalog& c, Texts keywords) {
  model::Meta m = c.photo(PhotoId{id})->meta;
  m.keywords = std::move(keywords);
  return op_text(ops::SetMeta{PhotoId{id}, m});
}
std::string store(const std::string& path, const KeywordInfo& info = {}) { return op_text(ops::SetKeyword{path, info}); }
// A SetKeyword without attributes takes the entry off the list.
std::string removal(const std::string& path) { return op_text(ops::SetKeyword{path, std::nullopt}); }

// ---- text rules

TEST(KeywordPaths, TextRules) {
  EXPECT_EQ(keywords::clean(" a || b |"), "a|b");
  EXPECT_EQ(keywords::clean(" | "), "");
  EXPECT_EQ(keywords::clean("  Animals |  | Dogs "), "Animals|Dogs");
  EXPECT_EQ(keywords::key("Ärger|Straße"), "ärger|straße");
  // Lower case is not case folding: "STRASSE" becomes "strasse", while the ß of "Straße" stays.
  EXPECT_FALSE(keywords::same("STRASSE", "Straße"));
  EXPECT_TRUE(keywords::same("Dogs", "dogs"));
  EXPECT_FALSE(keywords::same("Dogs ", "Dogs"));
  EXPECT_TRUE(keywords::is_under("Animals", "Animals"));
  EXPECT_TRUE(keywords::is_under("Animals|Dogs", "animals"));
  EXPECT_FALSE(keywords::is_under("Animals", "Animals|Dogs"));
  EXPECT_FALSE(keywords::is_under("Animal|Dogs", "Animals"));
  // The shared beginning must end at a bar or at the end of the path. Here an "x" follows it.
  EXPECT_FALSE(keywords::is_under("Animalsx|Dogs", "Animals"));
  // An empty ancestor holds the empty path but not "a", whose first byte is no bar.
  EXPECT_TRUE(keywords::is_under("", ""));
  EXPECT_FALSE(keywords::is_under("a", ""));
  // One letter outside ASCII in either text is enough to take the way through lowered copies.
  EXPECT_TRUE(keywords::is_under("ÄRGER|Wut", "ärger"));
  EXPECT_TRUE(keywords::is_under("Animals|Ärger", "ANIMALS"));
  EXPECT_FALSE(keywords::is_under("Straße|Nacht", "STRASSE"));
  EXPECT_EQ(keywords::reparent("Animals|Dogs|Puppies", "Animals", "Pets"), "Pets|Dogs|Puppies");
  EXPECT_EQ(keywords::reparent("Animals|Dogs|Puppies", "Animals", ""), "Dogs|Puppies");
  EXPECT_EQ(keywords::reparent("Animals|Dogs|Puppies", "Animals|Dogs", "Pets|Hounds"), "Pets|Hounds|Puppies");
  EXPECT_EQ(keywords::reparent("A|B|C", "A|B", ""), "C");
  EXPECT_EQ(keywords::reparent("A|B", "A", "X|Y"), "X|Y|B");
  // " A " counts as one level, so one piece goes. The blank piece is dropped, and "B " keeps its
  // space because reparent does not trim what it keeps.
  EXPECT_EQ(keywords::reparent("A| |B ", " A ", "X"), "X|B ");
  const Texts candidates{"A", "A|B", "a|b"};
  // "A|B" and "a|b" both fit with two levels, and the later one wins.
  EXPECT_EQ(keywords::closest("A|B|C", candidates), &candidates[2]);
  EXPECT_EQ(keywords::closest("A|X", candidates), &candidates[0]);
  EXPECT_EQ(keywords::closest("A|B", Texts{"A|B|C"}), nullptr);
  // The first spelling of each lower-case form stays and the empty text goes. "Dog " survives
  // because dedupe does not trim.
  Texts d{"Dog", "", "dog", "Cat", "DOG", "Dog ", "Dog"};
  keywords::dedupe(d);
  EXPECT_EQ(d, (Texts{"Dog", "Cat", "Dog "}));
  EXPECT_EQ(keywords::level_count("a|b|c"), 3u);
}

TEST(KeywordPaths, ResolvingTypedKeywords) {
  Catalog c = with_photos({{"Nature|Sky"}, {"trips|Paris"}, {"Secret|x"}, {"Hidden|y"}});
  // Photos 3 and 4 keep their keywords but stop making them known.
  must(c, ops::SetDeleted{PhotoId{3}, true});
  must(c, ops::SetLocal{PhotoId{4}, true});
  list(c, "Animals|Dogs");
  // Animals itself is not listed. It is known as the first level of Animals|Dogs and takes its
  // spelling from there.
  EXPECT_EQ(c.keyword_path("animals"), "Animals");
  EXPECT_TRUE(c.has_keyword("ANIMALS"));
  EXPECT_EQ(c.keyword_path(" animals | DOGS "), "Animals|Dogs");
  // A path is matched from its top level, so the name of a lower level alone finds nothing.
  EXPECT_EQ(c.keyword_path("dogs"), std::nullopt);
  EXPECT_EQ(c.keyword_path("TRIPS"), "trips");
  EXPECT_EQ(c.keyword_path("trips|paris"), "trips|Paris");
  EXPECT_EQ(c.keyword_path("secret"), std::nullopt);  // only on a photo in Recently Deleted
  EXPECT_EQ(c.keyword_path("hidden"), std::nullopt);  // only on a local photo
  EXPECT_EQ(c.keyword_path(" | "), std::nullopt);
  EXPECT_FALSE(c.has_keyword(""));

  EXPECT_EQ(c.default_keyword_parent(), std::nullopt);
  EXPECT_EQ(c.typed_keyword("  Sky | "), "Sky");  // no default parent: only cleaned
  list(c, "Inbox", info_with([](KeywordInfo& i) { i.new_keywords_inside = true; }));
  // Two keywords carry the flag now, and the first in the list must win.
  list(c, "Zed", info_with([](KeywordInfo& i) { i.new_keywords_inside = true; }));
  EXPECT_EQ(c.default_keyword_parent(), "Inbox");
  // Sunset is known nowhere, so it goes below the default parent.
  EXPECT_EQ(c.typed_keyword(" Sunset "), "Inbox|Sunset");
  EXPECT_EQ(c.typed_keyword("Nature|Sky"), "Nature|Sky");
  EXPECT_EQ(c.typed_keyword("nature"), "nature");  // known: returned as typed
  EXPECT_EQ(c.typed_keyword(" "), "");
}

// ---- tree, counts and suggestions

TEST(KeywordTree, CountsAndNames) {
  EXPECT_TRUE(Catalog{}.keywords().empty());
  EXPECT_TRUE(Catalog{}.keyword_tree().empty());
  EXPECT_TRUE(Catalog{}.keyword_suggestions({}, "", 12).empty());

  Catalog listed_only;
  list(listed_only, "Animals|Dogs");
  // The level above a listed keyword gets a node of its own, with no photos.
  EXPECT_EQ(listed_only.keyword_tree(),
            (std::vector<KeywordNode>{{"Animals", "Animals", 0, {{"Dogs", "Animals|Dogs", 0, {}}}}}));

  // Photo 3 repeats a keyword, photo 5 gets deleted below, and photo 6 holds two spellings of one
  // keyword. Each case must neither add to a node twice nor count a photo that is out of use.
  Catalog c = with_photos({{"Animals|Dogs"}, {"animals|cats"}, {"Animals", "Animals|Dogs", "Animals|Dogs"},
                           {"zebra", " Ärger "}, {"Gone"}, {"Dogs", "dogs"}});
  must(c, ops::SetDeleted{PhotoId{5}, true});
  list(c, "Gone");
  const auto tree = c.keyword_tree();
  ASSERT_EQ(tree.size(), 5u);
  // Photos 1, 2 and 3 carry Animals or something below it, and photo 3 counts once despite its
  // three texts. The path of cats keeps the spelling of its own text, although the node above it
  // is named Animals.
  EXPECT_EQ(tree[0], (KeywordNode{"Animals", "Animals", 3, {{"cats", "animals|cats", 1, {}}, {"Dogs", "Animals|Dogs", 2, {}}}}));
  EXPECT_EQ(tree[1], (KeywordNode{"Dogs", "Dogs", 1, {}}));
  // Its only photo is deleted, so the node comes from the list alone.
  EXPECT_EQ(tree[2], (KeywordNode{"Gone", "Gone", 0, {}}));
  EXPECT_EQ(tree[3].name, "zebra");
  EXPECT_EQ(tree[4], (KeywordNode{"Ärger", "Ärger", 1, {}}));  // after z in byte order
  EXPECT_EQ(json::to_text(tree[1]), R"({"name":"Dogs","path":"Dogs","count":1,"children":[]})");
  using P = std::vector<std::pair<std::string, std::uint64_t>>;
  // These are counts of exact texts, not of photos: Animals|Dogs comes once from photo 1 and twice
  // from photo 3. Spellings stay apart, and " Ärger " sorts first by its leading space.
  EXPECT_EQ(c.keywords(), (P{{" Ärger ", 1}, {"Animals", 1}, {"Animals|Dogs", 3}, {"Dogs", 1}, {"animals|cats", 1},
                             {"dogs", 1}, {"zebra", 1}}));

  // A virtual copy counts like any photo; a local photo does not.
  Catalog copies = with_photos({{"Sky"}, {"Sky"}, {"Sky"}});
  model::Photo copy = testing::photo(4);
  copy.copy_of = PhotoId{1};
  copy.meta.keywords = {"Sky"};
  must(copies, ops::AddPhoto{copy});
  must(copies, ops::SetLocal{PhotoId{2}, true});
  EXPECT_EQ(copies.keyword_tree()[0].count, 3u);
}

// Keyword paths nest 128 levels in the tree at most; deeper levels of a
// stored text count towards the deepest node, and nothing recurses deeper.
// ---- the keyword counts kept with the records

// The counts worked out from the records themselves.
std::vector<Catalog::KeywordCount> plain_counts(const Catalog& c, const std::vector<PhotoId>& ids) {
  // Ordered by key, so the result comes out in key order, which the comparison with keyword_counts
  // relies on.
  std::map<std::string, Catalog::KeywordCount> by_key;
  std::set<std::uint64_t> seen;
  for (const PhotoId id : ids) {
    const auto* p = c.photo(id);
    // Ids without a photo and ids given again are passed over.
    if (!p || !seen.insert(id.value).second) continue;
    std::set<std::string> mine;
    for (const auto& k : p->meta.keywords) {
      const std::string clean = keywords::clean(k);
      // Within one photo, spellings with the same key count once. A text that cleans to nothing is
      // not counted.
      if (clean.empty() || !mine.insert(keywords::key(clean)).second) continue;
      // try_emplace leaves an entry that is there already alone, so the first spelling met stays.
      auto& e = by_key.try_emplace(keywords::key(clean), Catalog::KeywordCount{clean, 0}).first->second;
      ++e.count;
    }
  }
  std::vector<Catalog::KeywordCount> out;
  for (auto& [key, e] : by_key) {
    // The listed spelling, if there is one, replaces the one met on a photo.
    if (auto listed = c.listed_path(e.keyword)) e.keyword = *listed;
    out.push_back(e);
  }
  return out;
}
std::size_t plain_photo_count(const Catalog& c, std::string_view keyword) {
  std::size_t n = 0;
  // Each photo adds 0 or 1, however many of its texts match. Deleted and local photos are counted
  // as well, unlike in the keyword tree.
  for (const auto& [id, p] : c.photos())
    n += std::any_of(p->meta.keywords.begin(), p->meta.keywords.end(),
                     [&](const std::string& k) { return keywords::is_under(k, keyword); });
  return n;
}

void expect_counts_agree(const Catalog& c) {
  // Photo 3 is named twice and 99999 is no photo, so repeated and unknown ids are tried each time.
  // The loop then adds the ids of all photos, which makes the expected photo count the full one.
  std::vector<PhotoId> ids{PhotoId{3}, PhotoId{1}, PhotoId{3}, PhotoId{99999}};
  for (const auto& [id, p] : c.photos()) ids.push_back(id);
  std::size_t photos = 0;
  EXPECT_EQ(c.keyword_counts(ids, photos), plain_counts(c, ids));
  EXPECT_EQ(photos, c.photos().size());
  // Mixed letter case, texts outside ASCII, a bare lower level, an unknown word and the empty text
  // are all held against the plain count.
  for (const char* k : {"birds", "Birds|Owl", "BIRDS|owl|barn", "sea", "été", "ÉTÉ|Plage", "owl", "nothing", ""})
    EXPECT_EQ(c.keyword_photo_count(k), plain_photo_count(c, k)) << k;
  // Each photo's numbers name its distinct texts, in order.
  KeywordTexts::View texts(c.keyword_numbers().texts());
  for (const auto& [id, p] : c.photos()) {
    // Distinct means by exact text here: "Birds|Owl" and " birds | owl " have one key but need a
    // number each.
    Texts distinct;
    for (const auto& k : p->meta.keywords)
      if (std::find(distinct.begin(), distinct.end(), k) == distinct.end()) distinct.push_back(k);
    Texts named;
    std::span<const std::uint32_t> numbers;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(c.keyword_numbers().of(id, numbers));
    for (const std::uint32_t n : numbers) named.emplace_back(texts.text(n));
    EXPECT_EQ(named, distinct) << id.value;
  }
  EXPECT_EQ(c.keyword_numbers().photos(), c.photos().size());
}

TEST(KeywordCounts, KeptNumbersFollowEveryChange) {
  // Photo 1 repeats one keyword in two spellings, photo 3 has a text that cleans to nothing, and
  // photo 4 has no keywords at all.
  Catalog c = with_photos({{"Birds|Owl", " birds | owl ", "Birds|Owl"}, {"birds"}, {"Sea", "|", "été|plage"}, {}});
  expect_counts_agree(c);
  // Reads the photo from c when called, so the op carries the metadata of that moment and not of
  // the start of the test.
  const auto with_keywords = [&](std::uint64_t id, Texts ks) {
    model::Meta m = c.photo(PhotoId{id})->meta;
    m.keywords = std::move(ks);
    return Op(ops::SetMeta{PhotoId{id}, m});
  };
  const auto added = [](std::uint64_t id, Texts ks) {
    model::Photo p = testing::photo(id);
    p.meta.keywords = std::move(ks);
    return Op(ops::AddPhoto{p});
  };
  // An import of many photos, its undo leaving many numbers unused.
  std::vector<Op> import;
  // Adds 690 photos. The remainder by 7 gives seven Barn texts shared by many photos, while each
  // trip text is on one photo only.
  for (std::uint64_t id = 10; id < 700; ++id)
    import.push_back(added(id, {"Birds|Owl|Barn " + std::to_string(id % 7), "Sea", "Été", "trip " + std::to_string(id)}));
  struct Step {
    const char* what;
    std::function<Op()> op;
  };
  // The steps are functions because each op must be made from the catalog the steps before it
  // left. The rename, for one, has to find the imported photos. Their order matters too: photo 3
  // must get its title before it is removed.
  const std::vector<Step> steps{
      {"keywords changed", [&] { return with_keywords(2, {"Birds|Owl|Barn", "BIRDS"}); }},
      {"keywords cleared", [&] { return with_keywords(1, {}); }},
      {"other metadata only", [&] {
         // Only the title changes, so the numbers kept for the keywords have to stay right without
         // a change of keywords.
         model::Meta m = c.photo(PhotoId{3})->meta;
         m.title = "Shore";
         return Op(ops::SetMeta{PhotoId{3}, m});
       }},
      {"deleted", [&] { return Op(ops::SetDeleted{PhotoId{2}, true}); }},
      {"removed", [&] { return Op(ops::RemovePhoto{PhotoId{3}}); }},
      {"far id", [&] { return added(5000000, {"sea", "Owl"}); }},
      {"import", [&] { return Op(ops::Batch{import}); }},
      {"listed spelling", [&] { return Op(ops::SetKeyword{"BIRDS", KeywordInfo{}}); }},
      {"renamed", [&] { return *c.rename_keyword_ops("Birds", "Fowl"); }},
  };
  std::vector<Op> undo;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto inverse = c.apply(step.op());
    ASSERT_TRUE(inverse) << inverse.error().message();
    // The inverses are kept in the order of the steps and used from the back.
    undo.push_back(std::move(*inverse));
    expect_counts_agree(c);
  }
  // A copy keeps its counts while the catalog changes.
  const Catalog copy = c;
  // Taken before the undo steps and compared after them, when c has gone back to its start.
  const auto copy_counts = copy.keyword_photo_count("sea");
  // A batch refused part way leaves everything as it was.
  EXPECT_FALSE(c.apply(Op(ops::Batch{{with_keywords(2, {"sea"}), Op(ops::RemovePhoto{PhotoId{424242}})}})));
  // The first op of the batch fits and only the second, on a photo that is not there, is refused.
  // A trace left by the first would show here.
  expect_counts_agree(c);
  // Reloaded from its stored form.
  Catalog reloaded(c.data());
  (void)reloaded.repair();
  expect_counts_agree(reloaded);
  // The last inverse goes first, since each one fits the state that its own step left behind. The
  // counts are compared after each undo as well.
  while (!undo.empty()) {
    SCOPED_TRACE(undo.size());
    ASSERT_TRUE(c.apply(std::move(undo.back())));
    undo.pop_back();
    expect_counts_agree(c);
  }
  EXPECT_EQ(copy.keyword_photo_count("sea"), copy_counts);
  expect_counts_agree(copy);
}

TEST(KeywordTree, DeepPathsAreCut) {
  // Builds k0|k1|...|k4999, far deeper than the tree follows.
  std::string deep = "k0";
  for (int i = 1; i < 5000; ++i) deep += "|k" + std::to_string(i);
  Catalog c = with_photos({{deep}});
  const auto tree = c.keyword_tree();
  const KeywordNode* n = &tree.at(0);
  // Starts at 1 because the top level counts as a level.
  std::size_t depth = 1;
  while (!n->children.empty()) {
    n = &n->children[0];
    ++depth;
  }
  EXPECT_EQ(depth, keywords::kMaxLevels);
  // The photo still counts at the cut, though its own last level has no node.
  EXPECT_EQ(n->count, 1u);
  EXPECT_FALSE(json::to_text(tree).empty());
  // A photo may hold such a path, but creating one as a keyword or renaming into one is refused.
  EXPECT_EQ(c.create_keyword_ops(deep, {}, {}).error().message(), "invalid: keywords nest 128 levels deep at most");
  EXPECT_EQ(c.rename_keyword_ops("k0", "x|" + deep).error().message(), "invalid: keywords nest 128 levels deep at most");
  // Deleting must still work, or a keyword this deep could not be removed.
  EXPECT_TRUE(c.delete_keyword_ops("k0"));
}

TEST(KeywordSuggestions, ScoresAndExclusions) {
  Catalog c = with_photos({{"Beach", "Sand"}, {"beach", "Sun"}, {"Sun"}, {"Sun", "Sand"}, {"City"}, {"City"}, {"City"},
                           {"Animals|Dogs", "Doors", "Shadow", "Cats"}});
  list(c, "Zoo");
  list(c, "sun");  // same as a used text: not a candidate of its own
  // Without prefix or context the photo count decides, then the lower-case text. City and Sun both
  // have 3. Beach and beach are equal in lower case and follow the order of their exact texts. Zoo
  // is only listed, has count 0 and comes last.
  EXPECT_EQ(c.keyword_suggestions({}, "", 20),
            (Texts{"City", "Sun", "Sand", "Animals|Dogs", "Beach", "beach", "Cats", "Doors", "Shadow", "Zoo"}));
  // Photos 1 and 2 match the context in either letter case. Sand and Sun each appear once beside
  // it, which adds 1000000 and lifts them above City: Sun 1000003, Sand 1000002, City 3.
  EXPECT_EQ(c.keyword_suggestions({"BEACH"}, "", 3), (Texts{"Sun", "Sand", "City"}));
  EXPECT_EQ(c.keyword_suggestions({"Beach", "beach"}, "", 0), Texts{});
  // The prefix is trimmed and lowered to "do". Dogs starts with it as a last level and Doors as a
  // whole text, so both score 2000001. Shadow merely contains it and scores 1000001.
  EXPECT_EQ(c.keyword_suggestions({}, " DO ", 12), (Texts{"Animals|Dogs", "Doors", "Shadow"}));
  EXPECT_EQ(c.keyword_suggestions({"doors"}, "do", 12), (Texts{"Animals|Dogs", "Shadow"}));
  // Animals in the context does not shut out Animals|Dogs.
  EXPECT_EQ(c.keyword_suggestions({"Animals"}, "dogs", 12), (Texts{"Animals|Dogs"}));  // whole texts only
}

// With enough texts starting with the prefix (or with a level that does),
// the first ones are the same as when every text is weighed: one text
// counted once, equal scores in lower-case order, the written forms of one
// lower case in their own order, and the texts merely containing the
// prefix only when too few start with it.
TEST(KeywordSuggestions, FirstOfManyStartingWithThePrefix) {
  Catalog c = with_photos({{"Sea|Sand"}, {"Sun"}, {"Sun"}, {"Moss"}, {"Moss"}, {"Moss"}, {"Soil"}, {"beach"}, {"Beach"}});
  // For "s", Sun scores 2000002, and Sea|Sand and Soil 2000001 each. Moss has the highest count
  // but merely contains the letter, so it scores 1000003 and shows up only at limit 4, when the
  // three starting texts are too few.
  const struct {
    std::string_view prefix;
    std::size_t limit;
    Texts expected;
  } cases[] = {
      {"s", 1, {"Sun"}},
      {"s", 3, {"Sun", "Sea|Sand", "Soil"}},
      {"s", 4, {"Sun", "Sea|Sand", "Soil", "Moss"}},
      {"sa", 1, {"Sea|Sand"}},
      {"b", 1, {"Beach"}},
      {"B", 2, {"Beach", "beach"}},
  };
  for (const auto& k : cases) EXPECT_EQ(c.keyword_suggestions({}, k.prefix, k.limit), k.expected) << k.prefix << k.limit;
  // Without Sun exactly two starting texts are left, just enough for the limit, so Moss is not
  // looked at.
  EXPECT_EQ(c.keyword_suggestions({"sun"}, "s", 2), (Texts{"Sea|Sand", "Soil"}));
}

// Suggestions are kept while the catalog stays as it is: each change, and
// each of two catalogs that went apart from one copy, gets its own.
TEST(KeywordSuggestions, FollowChangesAndCopies) {
  Catalog c = with_photos({{"Sun"}, {"Sun"}, {"Sand"}});
  EXPECT_EQ(c.keyword_suggestions({}, "s", 12), (Texts{"Sun", "Sand"}));
  const Catalog before = c;
  auto meta = c.photo(PhotoId{3})->meta;
  meta.keywords = {"Sand", "Snow"};
  must(c, ops::SetMeta{PhotoId{3}, meta});
  must(c, ops::SetDeleted{PhotoId{1}, true});
  // Photo 1 is deleted, which leaves Sun with one photo like the others, so the order is now
  // alphabetical.
  EXPECT_EQ(c.keyword_suggestions({}, "s", 12), (Texts{"Sand", "Snow", "Sun"}));
  // The index made last belongs to c. The copy has another state and must not be served from it.
  EXPECT_EQ(before.keyword_suggestions({}, "s", 12), (Texts{"Sun", "Sand"}));
  EXPECT_EQ(c.keywords(), (std::vector<std::pair<std::string, std::uint64_t>>{{"Sand", 1}, {"Snow", 1}, {"Sun", 1}}));
  list(c, "Sea");
  // Listing a keyword changes no photo, yet it must lead to a new index.
  EXPECT_EQ(c.keyword_suggestions({}, "se", 12), (Texts{"Sea"}));
  EXPECT_EQ(before.keyword_suggestions({}, "se", 12), Texts{});
}

// ---- edits

TEST(KeywordEdits, DeleteRemovesEverywhereAndTouchesOnlyChangedPhotos) {
  // The photos cover the keyword itself, another letter case, a name that only begins alike, a
  // lower level, and untidy lists that the edit must not touch.
  Catalog c = with_photos({{"Animals", "Cat"}, {"animals", "Animalsx"}, {"ANIMALS|Dogs"}, {"Dog", "dog", "", "Cat"},
                           {"Cat"}, {"Animals|Dogs", "Animals|dogs "}});
  must(c, ops::SetDeleted{PhotoId{2}, true});
  must(c, ops::SetLocal{PhotoId{3}, true});
  list(c, "Animals");
  list(c, "Animals|Dogs");
  list(c, "Animalsx");
  const auto op = c.delete_keyword_ops("Animals");
  ASSERT_TRUE(op);
  // Photo ops come first, then the removals from the list. Deleted photo 2 and local photo 3 are
  // edited too, and Animalsx stays because it is not below Animals.
  EXPECT_EQ(op_texts(*op), (Texts{meta_op(1, c, {"Cat"}), meta_op(2, c, {"Animalsx"}), meta_op(3, c, {}),
                                  meta_op(6, c, {}), removal("Animals"), removal("Animals|Dogs")}));
  Catalog applied = c;
  must(applied, *op);
  EXPECT_EQ(applied.photo(PhotoId{4})->meta.keywords, (Texts{"Dog", "dog", "", "Cat"}));  // untouched
  EXPECT_EQ(applied.keyword_list().size(), 1u);

  // An unknown keyword is no error and gives an empty batch; a blank one is refused.
  EXPECT_EQ(op_texts(*c.delete_keyword_ops("Nowhere")), Texts{});
  EXPECT_EQ(c.delete_keyword_ops(" | ").error().message(), "invalid: empty keyword");
}

TEST(KeywordEdits, RenameMovesEntriesAndMergesIntoExisting) {
  Catalog c = with_photos({{"A", "B"}, {"A|x", "c"}, {"Dog", "dog"}});
  list(c, "A", info_with([](KeywordInfo& i) {
         i.synonyms = {"Hound", "pup"};
         i.new_keywords_inside = true;
         i.person = true;
       }));
  list(c, "A|x");
  list(c, "B", info_with([](KeywordInfo& i) {
         i.synonyms = {"hound"};
         i.export_containing = false;
       }));
  auto op = c.rename_keyword_ops("A", "B");
  ASSERT_TRUE(op);
  KeywordInfo merged;
  // B's spelling "hound" stays, "Hound" is dropped as its twin, and "pup" is added. B keeps its
  // own person and export_containing values, while the flag for new keywords comes over from A.
  merged.synonyms = {"hound", "pup"};
  merged.export_containing = false;
  merged.new_keywords_inside = true;
  // Photo 1 ends with a single B, as A turns into the B it already had. Photo 3 has no part in the
  // rename, so its Dog and dog stay and it gets no op.
  EXPECT_EQ(op_texts(*op), (Texts{meta_op(1, c, {"B"}), meta_op(2, c, {"B|x", "c"}), removal("A"), removal("A|x"),
                                  store("B", merged), store("B|x")}));
  Catalog applied = c;
  must(applied, *op);
  EXPECT_EQ(applied.keyword_list().at("b").info, merged);
  EXPECT_EQ(applied.keyword_list().at("b").path, "B");

  // Letter case only: the keys stay, one store each, no removal.
  op = c.rename_keyword_ops("A", "a");
  ASSERT_TRUE(op);
  // A removal here would hit the entry just stored, since "A" and "a" share one key.
  EXPECT_EQ(op_texts(*op), (Texts{meta_op(1, c, {"a", "B"}), meta_op(2, c, {"a|x", "c"}),
                                  store("a", c.keyword_list().at("a").info), store("a|x")}));
  EXPECT_EQ(c.rename_keyword_ops("A", "A|B").error().message(), "invalid: can't move a keyword below itself");
  EXPECT_EQ(c.rename_keyword_ops("", "B").error().message(), "invalid: keyword names can't be empty");
  EXPECT_EQ(c.rename_keyword_ops("A", " | ").error().message(), "invalid: keyword names can't be empty");
  EXPECT_EQ(op_texts(*c.rename_keyword_ops("Nowhere", "Else")), Texts{});
}

TEST(KeywordEdits, MoveEditCreateAndDefaultParent) {
  Catalog c = with_photos({{"Animals|Dogs|Puppies"}, {"Pets|Dogs"}, {"Sky"}});
  list(c, "Animals|Dogs");
  list(c, "Places|France");
  // Move to the top level.
  auto moved = c.move_keyword_ops("animals|dogs", std::nullopt, false);
  ASSERT_TRUE(moved);
  // Moving to the top level is a rename to the last level's name, in the listed spelling and not
  // the typed one.
  EXPECT_EQ(*moved, *c.rename_keyword_ops("Animals|Dogs", "Dogs"));
  // The keyword is below that parent already, so nothing is to be done.
  EXPECT_EQ(op_texts(*c.move_keyword_ops("Animals|Dogs", "animals", false)), Texts{});
  EXPECT_EQ(c.move_keyword_ops("Animals|Dogs", "Animals|Dogs|Puppies", false).error().message(),
            "invalid: can't move a keyword inside itself");
  // Pets|Dogs is known from photo 2 only, which is enough for a clash. With true as the last
  // argument the move goes ahead and merges, as the next check shows.
  EXPECT_EQ(c.move_keyword_ops("Animals|Dogs", "Pets", false).error().message(), "there is a keyword “Pets|Dogs” already");
  EXPECT_EQ(*c.move_keyword_ops("Animals|Dogs", "Pets", true), *c.rename_keyword_ops("Animals|Dogs", "Pets|Dogs"));
  // The new parent is trimmed and need not exist. Puppies moves along with the level above it.
  EXPECT_EQ(op_texts(*c.move_keyword_ops("Animals|Dogs", " Zoo ", false)),
            (Texts{meta_op(1, c, {"Zoo|Dogs|Puppies"}), removal("Animals|Dogs"), store("Zoo|Dogs")}));
  EXPECT_EQ(c.move_keyword_ops("Nothing", std::nullopt, false).error().message(), "invalid: no keyword “Nothing”");

  // Edit: the name of the last level and the attributes.
  for (const char* bad : {"", "   ", "a|b"})
    EXPECT_EQ(c.edit_keyword_ops("Animals|Dogs", bad, {}).error().message(),
              "invalid: a keyword's name is one level, without “|”")
        << bad;
  EXPECT_EQ(c.edit_keyword_ops("cats", "x", {}).error().message(), "invalid: no keyword “cats”");
  // Same name and same attributes give an empty batch.
  EXPECT_EQ(op_texts(*c.edit_keyword_ops("Animals|Dogs", "Dogs", {})), Texts{});
  const KeywordInfo person = info_with([](KeywordInfo& i) { i.person = true; });
  EXPECT_EQ(op_texts(*c.edit_keyword_ops("Animals|Dogs", "Dogs", person)), (Texts{store("Animals|Dogs", person)}));
  EXPECT_EQ(op_texts(*c.edit_keyword_ops("sky", "Sky", {})), Texts{});  // known from a photo only
  // Attributes need an entry to hold them, so the keyword gets listed, in the photo's spelling Sky
  // and not as typed.
  EXPECT_EQ(op_texts(*c.edit_keyword_ops("sky", "Sky", person)), (Texts{store("Sky", person)}));
  auto edited = c.edit_keyword_ops("Animals|Dogs", " Hounds ", person);
  ASSERT_TRUE(edited);
  // An edit of both name and attributes is the rename followed by a store. The store has to come
  // last so that its attributes are the ones that stay.
  Texts want = op_texts(*c.rename_keyword_ops("Animals|Dogs", "Animals|Hounds"));
  want.push_back(store("Animals|Hounds", person));
  EXPECT_EQ(op_texts(*edited), want);
  EXPECT_EQ(c.edit_keyword_ops("Pets", "Animals", {}).error().message(), "there is a keyword “Animals” already");
  // The name found is the keyword itself, so this is no clash.
  EXPECT_TRUE(c.edit_keyword_ops("Pets", "PETS", {}));  // letter case only

  // Create: existing ancestors keep their spelling.
  EXPECT_EQ(op_texts(*c.create_keyword_ops("places|italy|Rome", person, {})), (Texts{store("Places|italy|Rome", person)}));
  // Known as the first level of Places|France, though not listed itself.
  EXPECT_EQ(c.create_keyword_ops("places", {}, {}).error().message(), "there is a keyword “places” already");
  EXPECT_EQ(c.create_keyword_ops(" | ", {}, {}).error().message(), "invalid: keyword names can't be empty");
  EXPECT_EQ(c.create_keyword_ops("New", {}, {PhotoId{3}, PhotoId{99}}).error().message(), "no such photo PhotoId(99)");
  // An id given twice gives the same op twice. Each holds the full keyword list, so applying the
  // second changes nothing more.
  EXPECT_EQ(op_texts(*c.create_keyword_ops("new", {}, {PhotoId{3}, PhotoId{3}})),
            (Texts{store("new"), meta_op(3, c, {"Sky", "new"}), meta_op(3, c, {"Sky", "new"})}));

  // The default parent: at most one keyword carries the flag.
  const KeywordInfo inside = info_with([](KeywordInfo& i) { i.new_keywords_inside = true; });
  // Sky is on a photo but not listed, so the flag brings it onto the list.
  EXPECT_EQ(op_texts(*c.set_default_parent_ops("Sky")), (Texts{store("Sky", inside)}));
  // SetKeyword does not clear the flag elsewhere, so two keywords can carry it at once. The batch
  // has to clean that up.
  list(c, "Animals|Dogs", inside);
  list(c, "Places|France", inside);
  EXPECT_EQ(op_texts(*c.set_default_parent_ops(std::nullopt)), (Texts{store("Animals|Dogs"), store("Places|France")}));
  // Places|France has the flag already and needs no op; only the other one is cleared.
  EXPECT_EQ(op_texts(*c.set_default_parent_ops("places|france")), (Texts{store("Animals|Dogs")}));
  EXPECT_EQ(c.set_default_parent_ops("Nope").error().message(), "invalid: no keyword “Nope”");
  // Listing again with default attributes takes the flag off, which leaves Places|France as the
  // only one.
  list(c, "Animals|Dogs");
  EXPECT_EQ(op_texts(*c.set_default_parent_ops("Places|France")), Texts{});
  EXPECT_EQ(op_texts(*Catalog{}.set_default_parent_ops(std::nullopt)), Texts{});
}

TEST(KeywordEdits, MergeAndPurge) {
  Catalog c = with_photos({{"A|B|C", "A|X", "T"}, {"Dog", "Dogs|Puppies"}, {"Animals|Dogs|Puppies"}});
  // A source equal to the target is no source, so nothing is left to merge.
  EXPECT_EQ(c.merge_keywords_ops({"Dog"}, "Dog").error().message(), "invalid: merge needs keywords and a target");
  EXPECT_EQ(c.merge_keywords_ops({"A"}, " ").error().message(), "invalid: merge needs keywords and a target");
  EXPECT_EQ(c.merge_keywords_ops({"Animals"}, "Animals|Dogs").error().message(),
            "invalid: can't merge a keyword into one below it");
  // A|B|C lies under both sources and the deeper one decides: A|B gives T|C, where A would have
  // given T|B|C.
  EXPECT_EQ(op_texts(*c.merge_keywords_ops({"A", "A|B"}, "T")), (Texts{meta_op(1, c, {"T|C", "T|X", "T"})}));
  // Dog equals the target but for letter case and stays as written. Dogs|Puppies moves below the
  // target in the target's spelling.
  EXPECT_EQ(op_texts(*c.merge_keywords_ops({"Dog", "dog ", "Dogs"}, "dog")), (Texts{meta_op(2, c, {"Dog", "dog|Puppies"})}));
  list(c, "Animals|Dogs|Puppies");
  // Merging into the parent takes one level out of the path, on the photo and in the list alike.
  EXPECT_EQ(op_texts(*c.merge_keywords_ops({"Animals|Dogs"}, "Animals")),
            (Texts{meta_op(3, c, {"Animals|Puppies"}), removal("Animals|Dogs|Puppies"), store("Animals|Puppies")}));

  Catalog p = with_photos({{"Animals|Dogs"}, {"Secret"}, {"Hidden"}});
  must(p, ops::SetDeleted{PhotoId{2}, true});
  must(p, ops::SetLocal{PhotoId{3}, true});
  for (const char* k : {"Animals", "Animals|Dogs", "Animals|Cats", "Secret", "Hidden", "ANIMALS|dogs|x"}) list(p, k);
  // Animals stays because photo 1 uses a keyword below it. Secret and Hidden go, as use on a
  // deleted or local photo does not count. The removals come in order of their lower-case keys.
  EXPECT_EQ(op_texts(p.purge_unused_keywords_ops()),
            (Texts{removal("Animals|Cats"), removal("ANIMALS|dogs|x"), removal("Hidden"), removal("Secret")}));
  Catalog empty;
  list(empty, "Inbox", info_with([](KeywordInfo& i) { i.new_keywords_inside = true; }));
  // Being the default parent does not save an unused keyword.
  EXPECT_EQ(op_texts(empty.purge_unused_keywords_ops()), (Texts{removal("Inbox")}));
}

// The decision for unrelated edits: a photo whose list already holds an
// empty text or a case-only twin is left alone unless the edit changes it.
TEST(KeywordEdits, UnrelatedEditsLeaveUntidyListsAlone) {
  // Photo 1 holds a case-only twin and photo 3 an empty text, so tidying where none is due would
  // show up as an extra op.
  Catalog c = with_photos({{"Dog", "dog", "Cat"}, {"Cat"}, {"", "Bird", "Owl"}});
  EXPECT_EQ(op_texts(*c.rename_keyword_ops("Fish", "Trout")), Texts{});
  EXPECT_EQ(op_texts(*c.merge_keywords_ops({"Fish"}, "Trout")), Texts{});
  EXPECT_EQ(op_texts(*c.delete_keyword_ops("Fish")), Texts{});
  // An edit that touches the photo tidies its whole list.
  EXPECT_EQ(op_texts(*c.rename_keyword_ops("Owl", "Bird")), (Texts{meta_op(3, c, {"Bird"})}));
  // Photo 1 is touched because of Cat, so its twin dog goes as well.
  EXPECT_EQ(op_texts(*c.delete_keyword_ops("cat")), (Texts{meta_op(1, c, {"Dog"}), meta_op(2, c, {})}));
}

TEST(KeywordEdits, BatchesApplyAndUndo) {
  Catalog c = with_photos({{"Animals|Dogs", "Sky"}, {"animals|cats"}});
  list(c, "Animals");
  list(c, "Animals|Dogs", info_with([](KeywordInfo& i) { i.synonyms = {"Canines"}; }));
  // The whole stored form is compared, so a difference outside the keywords would be noticed too.
  const std::string before = c.to_snapshot();
  for (auto op : {c.rename_keyword_ops("Animals", "Pets"), c.delete_keyword_ops("animals"),
                  c.merge_keywords_ops({"Sky", "Animals|Dogs"}, "Things"), c.create_keyword_ops("New|One", {}, {PhotoId{1}}),
                  c.set_default_parent_ops("animals|cats")}) {
    ASSERT_TRUE(op);
    // Each op was made from c and is applied to a fresh copy, so none sees the effect of another.
    Catalog work = c;
    const Op inverse = must(work, *op);
    // An op that changed nothing would pass the undo check for free.
    EXPECT_NE(work.to_snapshot(), before);
    must(work, inverse);
    EXPECT_EQ(work.to_snapshot(), before);
  }
}

}  // namespace
}  // namespace catalog
