/*
 * Feeds hand-built IIM blocks to the reader and checks the resulting record. The cases cover
 * repeated and blank values, the choice between UTF-8 and Latin-1, damage at various points of a
 * block, and the joining of date and time. Most blocks are concatenated from single datasets,
 * while the extended-length ones are spelled out byte by byte.
 */
#include "meta/iptc.hpp"

#include <gtest/gtest.h>

#include "meta/testing.hpp"

namespace {

using namespace meta::testing;
using meta::iptc::parse_iptc;

// These are the three bytes 1B 25 47 that the reader compares a 1:90 value with.
const std::string kUtf8Marker("\x1B%G");

TEST(Iptc, Fields) {
  // The caption needs its explicit length of 11 (7 letters, 2 NULs, 2 spaces), because a plain
  // literal would end at the first NUL. Record 3 and dataset 2:99 must leave no trace.
  const Buf b = cat({dataset(2, 5, "A"), dataset(2, 5, "B"), dataset(2, 80, "Ann"), dataset(2, 116, "(c) Ann"),
                     dataset(2, 120, std::string_view("Caption\0\0  ", 11)), dataset(2, 25, "sea"), dataset(2, 25, "Sea"),
                     dataset(2, 25, "sea"), dataset(2, 25, ""), dataset(3, 5, "other record"), dataset(2, 99, "x"),
                     dataset(2, 92, "Old Town"), dataset(2, 90, "Lisbon "), dataset(2, 95, "Lisboa"),
                     dataset(2, 101, "Portugal")});
  auto m = parse_iptc(b);
  EXPECT_EQ(m.title, "B");
  EXPECT_EQ(m.creator, "Ann");
  EXPECT_EQ(m.copyright, "(c) Ann");
  EXPECT_EQ(m.caption, "Caption");
  // The second "sea" is a duplicate and the empty keyword is skipped, while "Sea" differs in case
  // and stays.
  EXPECT_EQ(m.keywords, (std::vector<std::string>{"sea", "Sea"}));
  EXPECT_EQ(m.location, "Old Town");
  EXPECT_EQ(m.city, "Lisbon");
  EXPECT_EQ(m.state, "Lisboa");
  EXPECT_EQ(m.country, "Portugal");
  EXPECT_FALSE(m.captured);
  // An empty or blank later value clears the field.
  EXPECT_FALSE(parse_iptc(cat({dataset(2, 5, "A"), dataset(2, 5, "   ")})).title);
}

TEST(Iptc, CharacterSets) {
  const std::string latin("\xE9t\xE9");
  EXPECT_EQ(parse_iptc(dataset(2, 5, latin)).title, "\xC3\xA9t\xC3\xA9");
  // With the flag set, each 0xE9 is a lead byte without its continuation bytes, so each becomes
  // one U+FFFD and the "t" between them survives.
  EXPECT_EQ(parse_iptc(cat({dataset(1, 90, kUtf8Marker), dataset(2, 5, latin)})).title,
            "\xEF\xBF\xBDt\xEF\xBF\xBD");
  // Another 1:90 value turns the flag off again.
  EXPECT_EQ(parse_iptc(cat({dataset(1, 90, kUtf8Marker), dataset(1, 90, "\x1B(B"), dataset(2, 5, latin)})).title,
            "\xC3\xA9t\xC3\xA9");
  // Valid UTF-8 is taken as it is, with or without the flag.
  EXPECT_EQ(parse_iptc(dataset(2, 5, "\xC3\xA9t\xC3\xA9")).title, "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(meta::iptc::decode(bytes(" a\0"), false), "a");
}

TEST(Iptc, Damage) {
  // Up to four marker bytes are still shorter than a five-byte header.
  for (std::size_t n = 0; n <= 4; ++n) EXPECT_TRUE(parse_iptc(Buf(n, 0x1C)).empty()) << n;
  EXPECT_TRUE(parse_iptc(cat({Buf{0}, dataset(2, 5, "A")})).empty());
  // A value past the end stops reading; what came before stays.
  Buf cut = cat({dataset(2, 5, "A"), dataset(2, 80, "Bob")});
  // The second dataset still declares three bytes but only two remain, so the creator is never
  // set.
  cut.pop_back();
  auto m = parse_iptc(cut);
  EXPECT_EQ(m.title, "A");
  EXPECT_FALSE(m.creator);
  // Extended lengths: 0 and 5 length bytes end reading; 4 bytes holding 3
  // read a three-byte value.
  for (std::uint8_t n : {0, 5}) {
    Buf b = cat({dataset(2, 5, "A"), Buf{0x1C, 2, 80, 0x80, n, 0, 0, 0, 0, 0, 'x', 'y', 'z'}});
    auto r = parse_iptc(b);
    EXPECT_EQ(r.title, "A");
    EXPECT_FALSE(r.creator);
  }
  Buf ext{0x1C, 2, 80, 0x80, 4, 0, 0, 0, 3, 'B', 'o', 'b'};
  EXPECT_EQ(parse_iptc(ext).creator, "Bob");
  // A trailing partial header is ignored.
  EXPECT_EQ(parse_iptc(cat({dataset(2, 5, "A"), Buf{0x1C, 2}})).title, "A");
}

// The time is used only when it starts with six digits: "1430" is ignored and the date stands
// alone at midnight. "143005Z0000" is long enough for an offset and becomes "T14:30:05Z00:00",
// which the date parser rejects, so even the date is lost. "00000000" passes the digit check and
// fails only in that parser.
TEST(Iptc, CaptureDate) {
  struct Case {
    std::string date, time;
    const char* out;
  } cases[] = {
      {"20240315", "143005+0100", "2024-03-15T14:30:05+01:00"},
      {"20240315", "143005", "2024-03-15T14:30:05"},
      {"20240315", "1430", "2024-03-15T00:00:00"},
      {"20240315", "", "2024-03-15T00:00:00"},
      {"20240315", "143005Z0000", "none"},
      {"2024031", "", "none"},
      {"2024-03-15", "", "none"},
      {"00000000", "", "none"},
      {"", "143005+0100", "none"},
  };
  for (const auto& c : cases) {
    Buf b;
    if (!c.date.empty()) b = cat({b, dataset(2, 55, c.date)});
    if (!c.time.empty()) b = cat({b, dataset(2, 60, c.time)});
    if (b.size() <= 4) b = cat({b, dataset(2, 0, "")});
    auto m = parse_iptc(b);
    EXPECT_EQ(m.captured ? m.captured->to_iso() : "none", c.out) << c.date << " " << c.time;
  }
}

}  // namespace
