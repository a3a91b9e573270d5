/*
 * Checks the reader against streams from two sources: TiffWriter output for well-formed values,
 * and ByteBuilder layouts for loops, false counts and cut-off data. Most tests parse such bytes
 * and inspect the resulting IFDs, while parse_error turns a parse into text for comparing
 * refusals. Positions in the hand-made streams follow from the classic layout, in which an IFD
 * takes 2 bytes of count, 12 per entry and 4 of link, so changing an entry list moves what
 * follows. The last test runs over a directory of real files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "tiff/image.hpp"
#include "tiff/reader.hpp"
#include "tiff/testing.hpp"
#include "tiff/tiff.hpp"
#include "tiff/writer.hpp"

namespace {

using tiff::ByteOrder;
using tiff::Tiff;
using tiff::TiffError;
using tiff::Value;
using tiff::testing::ByteBuilder;

// Takes ints so that letters and numbers can be mixed in one list without narrowing errors.
std::vector<std::uint8_t> bytes_of(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Gives "ok" for success, so a stream that parses unexpectedly shows up as a plain string
// mismatch.
std::string parse_error(const std::vector<std::uint8_t>& b, const tiff::Limits& limits = {}) {
  auto r = Tiff::parse_with(b, limits);
  return r ? "ok" : r.error().message();
}

TEST(TiffHeader, RefusalsAndTruncations) {
  tiff::Limits strict;
  strict.lenient_magic = false;
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool lenient;
    std::string error;
  };
  // Each stream stops or goes wrong at one point of the header check. The last two pass it with
  // lenient magic and fail at the first IFD: one has no bytes at offset 8, the other has a count
  // of 0 there.
  const Case cases[] = {
      {bytes_of({'I'}), true, "not a TIFF stream (bad header)"},
      {bytes_of({'I', 'M', 42, 0, 8, 0, 0, 0}), true, "not a TIFF stream (bad header)"},
      {bytes_of({'I', 'I', 42}), true, "not a TIFF stream (bad header)"},
      {bytes_of({'I', 'I', 42, 0, 8}), true, "data truncated at offset 4"},
      {bytes_of({'I', 'I', 42, 0, 0, 0, 0, 0}), true, "invalid TIFF structure: no IFDs"},
      {bytes_of({'I', 'I', 41, 0, 8, 0, 0, 0}), true, "not a TIFF stream (bad header)"},
      {bytes_of({'M', 'M', 0, 43, 0}), true, "data truncated at offset 4"},
      {bytes_of({'M', 'M', 0, 43, 0, 8}), true, "data truncated at offset 6"},
      {bytes_of({'M', 'M', 0, 43, 0, 4, 0, 0}), true, "not a TIFF stream (bad header)"},
      {bytes_of({'M', 'M', 0, 43, 0, 8, 0, 1}), true, "not a TIFF stream (bad header)"},
      {bytes_of({'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0}), true, "data truncated at offset 8"},
      {bytes_of({'I', 'I', 'R', 'O', 8, 0, 0, 0}), false, "not a TIFF stream (bad header)"},
      {bytes_of({'I', 'I', 'R', 'O', 8, 0, 0, 0}), true, "data truncated at offset 8"},
      {bytes_of({'I', 'I', 'U', 0, 8, 0, 0, 0, 0, 0}), true, "invalid TIFF structure: empty IFD at 8"},
  };
  for (const Case& c : cases) {
    tiff::Limits limits;
    limits.lenient_magic = c.lenient;
    EXPECT_EQ(parse_error(c.bytes, limits), c.error) << testing::PrintToString(c.bytes);
  }
  EXPECT_FALSE(Tiff::sniff(bytes_of({'I', 'I', 42})));
  // Sniffing looks at the header only: the first IFD offset, 16, is already the end of these 16
  // bytes, yet the form is recognised.
  auto s = Tiff::sniff(bytes_of({'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->order, ByteOrder::Big);
  EXPECT_TRUE(s->bigtiff);
}

// Every value kind survives our writer and reader in both byte orders and
// both stream forms, inline and out of line.
TEST(TiffReader, TypedValuesRoundTripInEveryForm) {
  // Sizes are mixed so that values change place between the forms: the two LONGs of tag 303 take 8
  // bytes, which is out of line in classic TIFF but inline in BigTIFF.
  tiff::writer::IfdBuilder b;
  b.set(256, Value::longs({7}))
      .set(257, Value::shorts({5}))
      .set(300, Value::byte({1, 2, 255}))
      .set(301, Value::ascii("hello camera"))
      .set(302, Value::shorts({1, 65535, 3}))
      .set(303, Value::longs({0xFFFFFFFFu, 4}))
      .set(304, Value::rationals({{1, 3}, {0xFFFFFFFFu, 7}}))
      .set(305, Value::sbytes({-128, 127}))
      .set(306, Value::undefined({0, 1, 2, 3, 4, 5, 6, 7, 8}))
      .set(307, Value::sshorts({-32768, 5}))
      .set(308, Value::slongs({-7, 2147483647}))
      .set(309, Value::srationals({{-1, 3}}))
      .set(310, Value::floats({1.5f, -0.25f}))
      .set(311, Value::doubles({3.141592653589793}))
      .set(312, Value::ifd_offsets({99}))
      .set(313, Value::long8s({0xFFFFFFFFFFFFFFFFull}))
      .set(314, Value::slong8s({-5}))
      .set(315, Value::ifd_offset8s({1, 2}));
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    for (bool bigtiff : {false, true}) {
      tiff::writer::TiffWriter w{order, bigtiff};
      auto bytes = w.write({b});
      ASSERT_TRUE(bytes);
      auto t = Tiff::parse(*bytes);
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(t->order, order);
      EXPECT_EQ(t->bigtiff, bigtiff);
      ASSERT_EQ(t->ifds.size(), 1u);
      const tiff::Ifd& ifd = t->ifds[0];
      ASSERT_EQ(ifd.entries.size(), b.entries.size());
      for (const auto& [tag, value] : b.entries) {
        const tiff::Entry* e = ifd.get(tag);
        ASSERT_NE(e, nullptr) << tag;
        EXPECT_EQ(e->value, value) << tag;
        // The entry offset reaches the stored bytes.
        auto stored = tiff::writer::encode(order, value);
        // Has to stop the test on failure, because the comparison below would otherwise read past
        // the buffer.
        ASSERT_LE(e->offset + stored.size(), bytes->size());
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), bytes->begin() + static_cast<long>(e->offset)));
      }
      // Twelve characters of text plus the terminating NUL.
      EXPECT_EQ(ifd.get(301)->count(), 13u);
    }
  }
}

TEST(TiffReader, ChainLoopEndsTheChain) {
  ByteBuilder b;
  b.header(8);
  // One entry makes 2 + 12 + 4 = 18 bytes, so the second IFD starts at 26. Its link leads back to
  // 8, which is already visited; that error ends the chain and both IFDs stay.
  b.ifd(8, {{256, 3, 1, 10}}, 26);
  b.ifd(26, {{256, 3, 1, 20}}, 8);
  auto t = Tiff::parse(b.bytes());
  ASSERT_TRUE(t);
  ASSERT_EQ(t->ifds.size(), 2u);
  EXPECT_EQ(t->ifds[1].u16(256), 20);
}

TEST(TiffReader, CountPastTheBufferReadsWhatFitsAndEndsTheChain) {
  ByteBuilder b;
  b.header(8);
  // The count field claims 500 entries where three are written.
  b.ifd(8, {{256, 3, 1, 1}, {257, 3, 1, 2}, {258, 3, 1, 3}}, 0, 500);
  // Leaves 48 bytes, of which (48 - 10) / 12 = 3 entries fit. As 3 differs from 500, the link is
  // not looked at.
  b.bytes().resize(8 + 2 + 3 * 12 + 2);  // part of the link only
  auto t = Tiff::parse(b.bytes());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ifds[0].entries.size(), 3u);
}

TEST(TiffReader, MalformedEntriesAreDroppedAndTheFirstOfATagWins) {
  ByteBuilder b;
  b.header(8);
  // Inline text is given as a little-endian number: 0x00434241 is stored as 41 42 43 00. For tag
  // 275 the size is 0x40000001 * 4 = 0x100000004; in 32 bits it would wrap to 4 and pass for an
  // inline value.
  b.ifd(8,
        {{271, 2, 4, 0x00434241},  // "ABC"
         {271, 2, 4, 0x00464544},  // second Make: ignored
         {272, 14, 1, 0},          // unsupported type
         {273, 4, 100, 400},       // value past the end
         {274, 0, 1, 0},           // type 0
         {275, 4, 0x40000001, 8}}, // size overflows 32 bits but not 64: past the end
        0);
  auto t = Tiff::parse(b.bytes());
  ASSERT_TRUE(t);
  ASSERT_EQ(t->ifds[0].entries.size(), 1u);
  EXPECT_EQ(t->ifds[0].string(271), "ABC");

  // An IFD whose entries are all dropped is still a valid IFD; only a stored count of 0 is an
  // error.
  ByteBuilder all_bad;
  all_bad.header(8);
  all_bad.ifd(8, {{272, 14, 1, 0}}, 0);
  auto t2 = Tiff::parse(all_bad.bytes());
  ASSERT_TRUE(t2);
  EXPECT_TRUE(t2->ifds[0].entries.empty());
}

TEST(TiffReader, Accessors) {
  tiff::writer::IfdBuilder b;
  b.set(270, Value::ascii(std::string("word\0\0\0", 7)))
      .set(271, Value::ascii("   "))
      .set(272, Value::longs({70000}))
      .set(273, Value::sshorts({5, -1, 7}))
      .set(274, Value::rationals({{1, 0}}))
      .set(275, Value::rationals({{1, 2}, {1, 0}}))
      .set(276, Value::undefined({'a', 'b', ' ', 0, 'z'}))
      .set(277, Value::sshorts({-3}))
      .set(278, Value::long8s({0x8000000000000000ull}))
      .set(279, Value::byte({0xC3, 0x28, 'x'}));
  auto bytes = tiff::writer::TiffWriter{}.write({b});
  ASSERT_TRUE(bytes);
  auto t = Tiff::parse(*bytes);
  ASSERT_TRUE(t);
  const tiff::Ifd& ifd = t->ifds[0];
  EXPECT_EQ(ifd.string(270), "word");
  EXPECT_EQ(ifd.string(271), std::nullopt);
  // Larger values are clamped to the type's maximum, not cut to their low bits.
  EXPECT_EQ(ifd.u16(272), 65535);
  EXPECT_EQ(ifd.u32(272), 70000u);
  // The list ends at the first negative element, so the 7 after it is lost too.
  EXPECT_EQ(ifd.u64s(273), (std::vector<std::uint64_t>{5}));
  // A zero denominator gives no single value, but in a list it becomes 0.0 so that the other
  // elements keep their index.
  EXPECT_EQ(ifd.f64(274), std::nullopt);
  EXPECT_EQ(ifd.f64s(275), (std::vector<double>{0.5, 0.0}));
  EXPECT_EQ(ifd.string(276), "ab");
  EXPECT_EQ(ifd.i64(277), -3);
  EXPECT_EQ(ifd.u64(277), std::nullopt);
  // The stored value is 2^63, one more than a signed 64-bit integer can hold.
  EXPECT_EQ(ifd.i64(278), std::nullopt);
  // 0xC3 opens a two-byte UTF-8 sequence that 0x28 cannot continue, so it becomes U+FFFD and the
  // parenthesis is kept. The raw bytes below stay as stored.
  EXPECT_EQ(ifd.string(279), "\xEF\xBF\xBD(x");
  EXPECT_EQ(ifd.bytes(279)->size(), 3u);
  EXPECT_EQ(ifd.u64s(999), std::nullopt);
}

TEST(TiffReader, ChildLoopsAreLeftOutAndParentsStay) {
  ByteBuilder b;
  b.header(8);
  // Two entries make 2 + 24 + 4 = 30 bytes, which puts the EXIF IFD at 38.
  b.ifd(8, {{256, 3, 1, 1}, {34665, 4, 1, 38}}, 0);
  b.ifd(38, {{36864, 7, 4, 0x31323230}, {34665, 4, 1, 38}}, 0);  // EXIF points at itself
  auto t = Tiff::parse(b.bytes());
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->ifds[0].exif);
  EXPECT_FALSE(t->ifds[0].exif->exif);
  EXPECT_EQ(t->exif(), t->ifds[0].exif.get());
  EXPECT_NE(t->find(36864), nullptr);
  EXPECT_EQ(t->all_ifds().size(), 2u);
}

TEST(TiffReader, ValueBudgetDropsEntriesBeyondIt) {
  // One IFD of 100 entries that all point at the same 524,288 bytes.
  ByteBuilder b;
  b.header(8);
  std::vector<tiff::testing::RawEntry> entries;
  for (std::uint16_t i = 0; i < 100; ++i) entries.push_back({static_cast<std::uint16_t>(1000 + i), 7, 524288, 4096});
  b.ifd(8, entries, 0);
  // The default budget is 8 * 1048576 + 1048576 = 9437184 bytes, and each entry costs 524288, so
  // exactly 18 of them fit.
  b.ensure(1048576);
  auto t = Tiff::parse(b.bytes());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->ifds[0].entries.size(), 18u);
}

TEST(TiffReader, DepthAndCountLimits) {
  // SubIFDs nested so that IFDs exist at levels 0 to 11.
  ByteBuilder b;
  b.header(8);
  std::size_t at = 8;
  for (int level = 0; level <= 11; ++level) {
    // Room for two entries, the size of each IFD that has a child; the last one has a single entry
    // and nothing after it.
    std::size_t next = at + 2 + 2 * 12 + 4;
    std::vector<tiff::testing::RawEntry> e = {{256, 3, 1, static_cast<std::uint32_t>(level)}};
    if (level < 11) e.push_back({330, 4, 1, static_cast<std::uint32_t>(next)});
    b.ifd(at, e, 0);
    at = next;
  }
  auto depth = [](const tiff::Ifd& ifd) {
    int d = 0;
    for (const tiff::Ifd* p = &ifd; !p->sub_ifds.empty(); p = &p->sub_ifds[0]) ++d;
    return d;
  };
  auto t = Tiff::parse(b.bytes());
  ASSERT_TRUE(t);
  // Twelve levels are laid out, but the default depth limit refuses level 11, so ten steps lead
  // down from the top.
  EXPECT_EQ(depth(t->ifds[0]), 10);

  tiff::Limits few;
  few.max_ifds = 4;
  auto t2 = Tiff::parse_with(b.bytes(), few);
  ASSERT_TRUE(t2);
  // The fifth IFD is refused as a child, which leaves its four ancestors in place.
  EXPECT_EQ(t2->all_ifds().size(), 4u);

  tiff::Limits no_children;
  no_children.follow_children = false;
  EXPECT_EQ(Tiff::parse_with(b.bytes(), no_children)->all_ifds().size(), 1u);

  tiff::Limits zero;
  zero.max_depth = 0;
  zero.max_ifds = 0;
  // Level 0 does not exceed a max_depth of 0, so the IFD count is the limit that gets reported.
  EXPECT_EQ(parse_error(b.bytes(), zero), "resource limit exceeded: IFD count");
}

TEST(TiffReader, EntryLimitCutsTheIfdAndItsLink) {
  ByteBuilder b;
  b.header(8);
  // Three entries end at 8 + 2 + 36 + 4 = 50, where the next IFD begins.
  b.ifd(8, {{256, 3, 1, 1}, {257, 3, 1, 2}, {258, 3, 1, 3}}, 50);
  b.ifd(50, {{256, 3, 1, 9}}, 0);
  tiff::Limits limits;
  limits.max_entries = 2;
  auto t = Tiff::parse_with(b.bytes(), limits);
  ASSERT_TRUE(t);
  // With two of three entries read, the link is not followed; the default limits below reach the
  // second IFD.
  EXPECT_EQ(t->ifds.size(), 1u);
  EXPECT_EQ(t->ifds[0].entries.size(), 2u);
  EXPECT_EQ(Tiff::parse(b.bytes())->ifds.size(), 2u);
}

TEST(TiffReader, ParseIfdAtUsesItsBaseAndReportsTheNextIfd) {
  ByteBuilder b(ByteOrder::Big);
  // A private IFD at 100 whose offsets count from 90.
  b.ifd(100, {{1, 2, 8, 30}}, 40);
  // The stored offset 30 plus base 90 gives 120, and the link 40 gives 130. The count of 8 covers
  // the seven letters and the zero byte after them.
  b.text(120, "private");
  b.ifd(130, {{2, 3, 1, 5}}, 0);
  auto r = tiff::reader::parse_ifd_at(b.bytes(), 100, ByteOrder::Big, 90, false, tiff::Limits{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.string(1), "private");
  EXPECT_EQ(r->first.get(1)->offset, 120u);
  EXPECT_EQ(r->second, 130u);
  auto bad = tiff::reader::parse_ifd_at(b.bytes(), 5000, ByteOrder::Big, 0, false, tiff::Limits{});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "data truncated at offset 5000");
}

// A file that cannot be opened yields an empty vector.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Real files from other programs: every one parses and its first IFD has a
// readable image layout whose chunks lie in the file.
TEST(TiffReader, CorpusFilesParse) {
  auto dir = base::testing::corpus_dir() / "tiff";
  OV_SKIP_WITHOUT_CORPUS(dir);
  int seen = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    auto bytes = read_file(f.path());
    auto t = Tiff::parse(bytes);
    ASSERT_TRUE(t) << f.path() << ": " << t.error().message();
    auto info = t->ifds[0].image();
    ASSERT_TRUE(info) << f.path() << ": " << info.error().message();
    auto chunks = info->chunks(bytes.size());
    // An empty list would let the loop below pass without checking anything.
    EXPECT_FALSE(chunks.empty()) << f.path();
    for (const auto& c : chunks) EXPECT_TRUE(tiff::image::chunk_bytes(bytes, c)) << f.path();
    if (f.path().extension() == ".btf") {
      EXPECT_TRUE(t->bigtiff);
    }
    ++seen;
  }
  // Keeps an empty directory from counting as a pass.
  EXPECT_GT(seen, 0);
}

}  // namespace
