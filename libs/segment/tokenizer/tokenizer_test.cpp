/*
 * Checks the tokenizer stage by stage: cutting text, encoding to ids and mask, ranking merges, and
 * loading files. Most cases run on a small in-memory vocabulary and merge list, whose ids and
 * ranks the expected values spell out; the last test goes through load with files in a temporary
 * folder.
 */
#include "segment/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace {

using segment::tokenizer::kEnd;
using segment::tokenizer::kStart;
using segment::tokenizer::Tokenizer;

// Five lines are pairs, ranked 0 to 4 in order. The version line, the blank lines and "nospace"
// take no rank, and "do g</w>" must lose its carriage return to match.
const char* kMerges =
    "#version: 0.2\n"
    "d o\n"
    "\n"
    "   \n"
    "do g</w>\r\n"
    "nospace\n"
    "o g</w>\n"
    "c a\n"
    "ca t</w>";

Tokenizer small_tokenizer(bool later_duplicate) {
  std::unordered_map<std::string, std::uint32_t> vocab = {
      {"a</w>", 1}, {"d", 2}, {"o", 3}, {"g</w>", 4}, {"do", 5}, {"dog</w>", 6}, {"og</w>", 7}, {"cat</w>", 8},
      {"!!</w>", 9}};
  // The list has no final newline, so the added text starts with one to end the "ca t</w>" line
  // first.
  return Tokenizer(vocab, std::string(kMerges) + (later_duplicate ? "\nd o\n" : ""));
}

// Unknown symbols are written as kEnd in content; they look like the fill and differ from it only
// in the mask.
std::vector<std::uint32_t> ids_of(std::initializer_list<std::uint32_t> content) {
  std::vector<std::uint32_t> ids = {kStart};
  ids.insert(ids.end(), content);
  ids.push_back(kEnd);
  while (ids.size() < 32) ids.push_back(kEnd);
  return ids;
}

TEST(Tokenizer, CutsPromptsIntoPieces) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  // "!'s" shows that a punctuation run swallows an apostrophe, leaving "s" alone. In the Greek
  // case the sigma ending a word lower-cases differently from the one starting the next. U+0130
  // becomes "i" plus a combining dot, which isn't a letter and so forms its own piece.
  const std::vector<Case> cases = {
      {"don't", {"don", "'t"}},
      {"it'll", {"it", "'ll"}},
      {"we're they've i'm he'd", {"we", "'re", "they", "'ve", "i", "'m", "he", "'d"}},
      {"o'x", {"o", "'", "x"}},
      {"dog!!", {"dog", "!!"}},
      {"!'s", {"!'", "s"}},
      {"3d", {"3", "d"}},
      {"2024", {"2", "0", "2", "4"}},
      {"\u216b\u00bd", {"\u217b", "\u00bd"}},
      {"\u00c9COLE", {"\u00e9cole"}},
      {"\u039f\u0394\u039f\u03a3 \u03a3\u039f", {"\u03bf\u03b4\u03bf\u03c2", "\u03c3\u03bf"}},
      {"  A  Dog\tRunning\u3000", {"a", "dog", "running"}},
      {"\u0130", {"i", "\u0307"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokenizer::pieces(c.text), c.pieces) << c.text;
}

TEST(Tokenizer, EncodesToThirtyTwoIds) {
  Tokenizer t = small_tokenizer(false);
  std::string forty, thirty;
  for (int i = 0; i < 40; ++i) forty += "a ";
  for (int i = 0; i < 30; ++i) thirty += "a ";
  // Thirty content ids of 1 between start and end: thirty words fit exactly, and forty are cut to
  // the same ids.
  std::vector<std::uint32_t> many(32, 1);
  many[0] = kStart;
  many[31] = kEnd;
  struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
    std::size_t mask_true;
  };
  // "dog!!" ends in two unknown ids although "!!</w>" is in the vocabulary, because no merge joins
  // the two marks. "don't" gives "do", "n</w>", "'" and "t</w>", of which only the first is known.
  const std::vector<Case> cases = {
      {"", ids_of({}), 2},
      {" \t\n ", ids_of({}), 2},
      {"dog", ids_of({6}), 3},
      {"A  Dog\tRunning", t.encode("a dog running").ids, 2 + t.bpe("running").size() + 2},
      {"a cat", ids_of({1, 8}), 4},
      {"dog!!", ids_of({6, kEnd, kEnd}), 5},
      {"don't", ids_of({5, kEnd, kEnd, kEnd}), 6},
      {"zz", ids_of({kEnd, kEnd}), 4},
      {forty, many, 32},
      {thirty, many, 32},
  };
  for (const auto& c : cases) {
    auto e = t.encode(c.text);
    EXPECT_EQ(e.ids, c.ids) << c.text;
    ASSERT_EQ(e.mask.size(), 32u);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(e.mask[i], i < c.mask_true) << c.text << " at " << i;
  }
}

TEST(Tokenizer, MergeFileRanksOnlyItsPairs) {
  Tokenizer t = small_tokenizer(false);
  EXPECT_EQ(t.merge_count(), 5u);
  EXPECT_EQ(t.rank("d", "o"), 0);
  EXPECT_EQ(t.rank("do", "g</w>"), 1);
  EXPECT_EQ(t.rank("o", "g</w>"), 2);
  EXPECT_EQ(t.rank("ca", "t</w>"), 4);
  EXPECT_EQ(t.bpe("dog"), (std::vector<std::string>{"dog</w>"}));
  // A later duplicate takes the later rank: (o, g) now merges first.
  Tokenizer later = small_tokenizer(true);
  // The repeat is the sixth accepted pair, so its rank is 5 and "o g</w>" at 2 wins; no merge then
  // joins "d" with "og</w>".
  EXPECT_EQ(later.rank("d", "o"), 5);
  EXPECT_EQ(later.bpe("dog"), (std::vector<std::string>{"d", "og</w>"}));
  EXPECT_EQ(later.encode("dog").ids, ids_of({2, 7}));
  // Bytes outside the printable ranges go through the byte table.
  EXPECT_EQ(t.bpe("\u00e9"), (std::vector<std::string>{"\u00c3", "\u00a9</w>"}));
  EXPECT_EQ(t.bpe(std::string("\x01", 1)), (std::vector<std::string>{"\u0101</w>"}));
}

TEST(Tokenizer, LoadsItsFilesAndRefusesBadOnes) {
  base::testing::TempDir dir("segment-tok");
  auto d = dir.path();
  // Each step below changes one file and loads again, so the expected message moves on to the next
  // check in load's order.
  auto load_text = [&] {
    auto t = Tokenizer::load(d);
    return t ? std::string("ok") : t.error().display();
  };
  EXPECT_EQ(load_text(), "SAM 3 model: vocab.json: No such file or directory");
  base::testing::write_file(d / "vocab.json", "[1]");
  EXPECT_EQ(load_text(), "SAM 3 model: vocab.json: invalid type: array, expected a map");
  base::testing::write_file(d / "vocab.json", R"({"a": -1})");
  EXPECT_EQ(load_text(), "SAM 3 model: vocab.json: the id of `a` is not a 32-bit unsigned integer");
  // 4294967296 is one more than the largest 32-bit id.
  base::testing::write_file(d / "vocab.json", R"({"a": 4294967296})");
  EXPECT_EQ(load_text(), "SAM 3 model: vocab.json: the id of `a` is not a 32-bit unsigned integer");
  base::testing::write_file(d / "vocab.json", "{\"a\xff\": 1}");
  EXPECT_EQ(load_text(), "SAM 3 model: vocab.json: stream did not contain valid UTF-8");
  // Only the prefix is checked, so the test doesn't depend on how the parser words its answer to
  // deep nesting.
  base::testing::write_file(d / "vocab.json", std::string(1000, '[') + std::string(1000, ']'));
  EXPECT_TRUE(load_text().starts_with("SAM 3 model: vocab.json: ")) << load_text();
  base::testing::write_file(d / "vocab.json", R"({"dog</w>": 6})");
  EXPECT_EQ(load_text(), "SAM 3 model: merges.txt: No such file or directory");
  base::testing::write_file(d / "merges.txt", "");
  // Sets the length to one byte over the limit without writing the content.
  std::filesystem::resize_file(d / "merges.txt", segment::tokenizer::kMaxFile + 1);
  EXPECT_EQ(load_text(), "SAM 3 model: merges.txt: the file is larger than 16777216 bytes");
  base::testing::write_file(d / "merges.txt", "d o\ndo g</w>\n");
  auto t = Tokenizer::load(d);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->encode("Dog").ids, ids_of({6}));
}

}  // namespace
