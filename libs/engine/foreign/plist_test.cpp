// XML property lists: values and entities, the first-entry rule, every
// refusal with its position, and the nesting limit.
#include "engine/foreign/plist.hpp"

#include <gtest/gtest.h>

#include "engine/foreign/internal/text_read.hpp"

namespace engine::preset_luminar {
namespace {

// Renders a value as compact text, so a whole tree can be compared as one string. The kinds are
// tried in turn, and a value that is none of the first five prints as data. Strings are quoted and
// numbers are not, which keeps the text 42 apart from the number 42. Dict entries appear in stored
// order with duplicates included, so the table also checks that order.
std::string show(const Plist& v) {
  if (const auto* d = v.dict()) {
    std::string out = "{";
    for (std::size_t i = 0; i < d->size(); ++i) out += (i ? ", " : "") + (*d)[i].first + "=" + show((*d)[i].second);
    return out + "}";
  }
  if (const auto* a = v.array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i) out += (i ? ", " : "") + show((*a)[i]);
    return out + "]";
  }
  if (const auto* s = v.string()) return "\"" + *s + "\"";
  if (auto n = v.num()) return crs::shortest(*n);
  if (const bool* b = v.boolean()) return *b ? "true" : "false";
  return "data";
}

// Folds both outcomes of parse_plist into one string; the "error: " prefix lets a single table
// hold values and refusals.
std::string read(std::string_view text) {
  auto v = parse_plist(text);
  return v ? show(*v) : "error: " + v.error();
}

// Positions count from after a leading byte-order mark: the marked <x> is refused at byte 3, the
// end of its own three characters. An unknown element is reported just after its tag, an
// unterminated tag at its start.
TEST(Plist, Values) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(<?xml version="1.0"?><!DOCTYPE plist><!-- c --><plist version="1.0"><dict/></plist>)", "{}"},
      {"<plist/>", "{}"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF<array/>", "[]"},
      {"<dict><key>a</key><integer> 42 </integer><key>a</key><string>x</string><key/><true/></dict>",
       "{a=42, a=\"x\", =true}"},
      {"<string>&amp;&lt;&gt;&quot;&apos;&#65;&#x42;&#X43;&#+65;</string>", "\"&<>\"'ABCA\""},
      {"<string>&foo; &#xD800; &#x110000; &#; a & b</string>", "\"&foo; &#xD800; &#x110000; &#; a & b\""},
      {"<string>a & b</string>", "\"a & b\""},
      {"<string><b>x</b></string>", "\"<b>x</b>\""},
      {"<array><real>1e3</real><date>2024</date><data>AAAA</data><true>x</true><false/><string/></array>",
       "[1000, \"2024\", data, true, false, \"\"]"},
      {"<array><real>-0.5</real></array> <junk", "[-0.5]"},
      {"<?>  <!-->  <array/>", "[]"},
      // refusals
      {"", "error: property list: expected a tag at byte 0"},
      {"  <!-- only -->", "error: property list: expected a tag at byte 15"},
      {"bplist00", "error: binary property lists are not supported"},
      {"<array", "error: property list: unterminated tag at byte 0"},
      {"</dict>", "error: property list: unexpected </dict> at byte 7"},
      {"<foo>", "error: property list: unknown element <foo> at byte 5"},
      {"<dict><string>x</string></dict>", "error: property list: expected <key> at byte 14"},
      {"<dict><key>a</key></dict>", "error: property list: unexpected </dict> at byte 25"},
      {"<dict></ dict>", "error: property list: expected <key> at byte 14"},
      {"<true>", "error: property list: missing </true> at byte 6"},
      {"<real>1,5</real>", "error: property list: bad number \"1,5\""},
      {"<integer/>", "error: property list: bad number \"\""},
      {"\xEF\xBB\xBF<x>", "error: property list: unknown element <x> at byte 3"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << text;

  // With two entries under one key, get must return the first. Were it the last, num() would give
  // 1 and not nullopt.
  auto dup = parse_plist("<dict><key>a</key><string>s</string><key>a</key><real>1</real></dict>");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->get("a")->num(), std::nullopt);  // the first entry, a string
  // Keys compare with case, so "A" does not find "a".
  EXPECT_EQ(dup->get("A"), nullptr);
}

// The outer plist element counts towards the limit: with 63 arrays 64 levels are open, which
// passes, and one more value inside is refused. Both opening tags are 7 bytes long, so that value
// starts at byte 7 + 63 * 7 = 448.
TEST(Plist, NestingLimit) {
  auto nested = [](int arrays, std::string_view inner) {
    std::string s = "<plist>";
    for (int i = 0; i < arrays; ++i) s += "<array>";
    s += inner;
    for (int i = 0; i < arrays; ++i) s += "</array>";
    return s + "</plist>";
  };
  EXPECT_TRUE(parse_plist(nested(63, "")));
  EXPECT_EQ(read(nested(63, "<true/>")), "error: property list: nested too deeply at byte " + std::to_string(7 + 63 * 7));
  EXPECT_FALSE(parse_plist(nested(64, "")));
  EXPECT_FALSE(parse_plist(nested(100000, "")));
}

}  // namespace
}  // namespace engine::preset_luminar
