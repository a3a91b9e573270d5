/*
 * Checks partial-read planning on files built in memory: range arithmetic first, then plans for
 * TIFF, RAF and CR3 layouts. Some tests go through run_loader, which repeats plan, copy and insert
 * until the answer is no longer ReadMore or a limit is hit; buffer and read set must grow together
 * there. Others call preview_plan once with a chosen read set and compare the exact ranges or the
 * refusal text. File sizes lie on both sides of 256 KiB of raw data, under which no samples are
 * skipped.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "raw/preview.hpp"
#include "raw/sparse.hpp"
#include "raw/testing.hpp"
#include "tiff/testing.hpp"
#include "tiff/writer.hpp"

namespace {

using raw::sparse::Complete;
using raw::sparse::Plan;
using raw::sparse::Ranges;
using raw::sparse::ReadMore;
using raw::sparse::Refused;
using tiff::Value;
using tiff::writer::IfdBuilder;

// Builds the set through insert, so expected values come out sorted and merged just like the
// ranges they are compared with.
Ranges of(std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> v) {
  Ranges r;
  for (auto [a, b] : v) r.insert(a, b);
  return r;
}

TEST(SparseRanges, InsertMinusTotal) {
  Ranges r = of({{10, 20}, {30, 40}});
  r.insert(20, 25);  // touches: merges
  EXPECT_EQ(r.pairs(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{10, 25}, {30, 40}}));
  // An empty range leaves no trace, whereas [24, 31) overlaps both {10, 25} and {30, 40} and joins
  // them into {10, 40}. With {0, 3} that makes 3 + 30 = 33 bytes.
  r.insert(5, 5);
  r.insert(0, 3);
  r.insert(24, 31);
  EXPECT_EQ(r.pairs(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {10, 40}}));
  EXPECT_EQ(r.total(), 33u);
  EXPECT_EQ(of({{0, 100}}).minus(of({{10, 20}, {50, 200}})), of({{0, 10}, {20, 50}}));
  EXPECT_EQ(of({{0, 10}}).minus(of({{0, 10}})), Ranges{});
  EXPECT_TRUE(of({{0, 10}, {20, 30}}).covers(21, 30));
  EXPECT_FALSE(of({{0, 10}, {20, 30}}).covers(5, 25));
  EXPECT_EQ(of({{0, ~0ull}, {~0ull - 0, ~0ull}}).total(), ~0ull);

  Ranges have = of({{0, 16}, {100, 200}});
  raw::sparse::Want w;
  w.have = &have;
  w.file_len = 150;
  EXPECT_TRUE(w.want(120, 500));  // clamped to the file
  EXPECT_TRUE(w.want(60, 60));
  // [10, 110) starts in one read range and ends in the other, so only the gap between them, [16,
  // 100), is recorded as missing. The two calls before it add nothing.
  EXPECT_FALSE(w.want(10, 110));
  EXPECT_EQ(*w.into_plan(), of({{16, 100}}));
}

// run_loader reads a file the way the file loader does: the first 64 KiB,
// then up to eight plans, giving up past 60 % of the file.
struct Outcome {
  Plan last;
  // Plans asked for; it ends at 9 if the eighth still wants more, with `last` holding that
  // ReadMore.
  int calls = 0;
  std::vector<std::uint8_t> buffer;
  Ranges have;
  bool gave_up = false;
};

Outcome run_loader(const std::vector<std::uint8_t>& file) {
  Outcome o;
  // The buffer has the file's full length from the start, so offsets in the file and in the buffer
  // are the same and unread bytes are zero.
  o.buffer.assign(file.size(), 0);
  std::size_t first = std::min<std::size_t>(file.size(), 65536);
  std::copy(file.begin(), file.begin() + static_cast<long>(first), o.buffer.begin());
  o.have.insert(0, first);
  for (o.calls = 1; o.calls <= 8; ++o.calls) {
    o.last = raw::sparse::preview_plan(o.buffer, o.have);
    const auto* more = std::get_if<ReadMore>(&o.last);
    if (!more) break;
    // Tested before copying, so a plan that would pass the limit is not read at all. The two
    // totals can be added because a plan's ranges leave out what was already read.
    if (10 * (o.have.total() + more->ranges.total()) > 6 * file.size()) {
      o.gave_up = true;
      break;
    }
    for (auto [a, b] : more->ranges.pairs()) {
      EXPECT_LT(a, b);
      EXPECT_LE(b, file.size());
      // A range that is already read would mean the plan makes no progress and the loop would only
      // run out its eight calls.
      EXPECT_FALSE(o.have.covers(a, b));
      std::copy(file.begin() + static_cast<long>(a), file.begin() + static_cast<long>(b), o.buffer.begin() + static_cast<long>(a));
      o.have.insert(a, b);
    }
  }
  return o;
}

// A DNG-like file: IFD0 is a JPEG preview, the raw lies in a SubIFD in
// `strips` strips of `strip_bytes` each; our writer puts every IFD at the
// end, after the sample data.
std::vector<std::uint8_t> big_dng(std::size_t strips, std::size_t strip_bytes, std::string xmp = "<x/>") {
  // The default `xmp` of four bytes fits inside its IFD entry; a longer one is stored elsewhere
  // and reached through an offset, which the refusal test relies on.
  std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x10, 0x00, 0x20, 0x03,
                                    0x01, 0x11, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00, 0xFF, 0xD9};
  IfdBuilder ifd0;
  ifd0.set(254, Value::longs({1})).set(256, Value::longs({32})).set(257, Value::longs({16}));
  ifd0.set(259, Value::shorts({7})).set(262, Value::shorts({6})).set(50706, Value::byte({1, 4, 0, 0}));
  ifd0.set(700, Value::byte(std::vector<std::uint8_t>(xmp.begin(), xmp.end())));
  ifd0.set_image(tiff::writer::StripData{16, {jpeg}});
  raw::testing::Layout l;
  // One row per strip of 16-bit samples: 100000 bytes give a width of 50000.
  l.w = static_cast<std::uint32_t>(strip_bytes / 2);
  l.h = static_cast<std::uint32_t>(strips);
  l.rps = 1;
  // Strip i is filled with the byte i, so every strip but the first differs from the zeros of an
  // unread buffer.
  for (std::size_t i = 0; i < strips; ++i) l.chunks.push_back(std::vector<std::uint8_t>(strip_bytes, static_cast<std::uint8_t>(i)));
  ifd0.sub_ifds.push_back(l.builder());
  return *tiff::writer::TiffWriter{}.write({ifd0});
}

TEST(SparsePlan, ReadsStructureThenEverythingButTheSamples) {
  auto file = big_dng(8, 100000);
  auto t = tiff::Tiff::parse(file);
  const std::uint64_t ifd0 = t->ifds[0].offset;
  // The 800000 bytes of samples come before the IFDs. Were IFD0 inside the first read, the plan
  // could go past its entry count at once and the exact range below would not hold.
  ASSERT_GT(ifd0, 65536u);
  // The first plan names only IFD0's entry count.
  Ranges first_read = of({{0, 65536}});
  std::vector<std::uint8_t> partial(file.size(), 0);
  std::copy(file.begin(), file.begin() + 65536, partial.begin());
  auto p = raw::sparse::preview_plan(partial, first_read);
  ASSERT_TRUE(std::holds_alternative<ReadMore>(p));
  EXPECT_EQ(std::get<ReadMore>(p).ranges, of({{ifd0, ifd0 + 2}}));

  auto o = run_loader(file);
  ASSERT_TRUE(std::holds_alternative<Complete>(o.last)) << o.calls;
  EXPECT_FALSE(o.gave_up);
  // The file is a little over 800000 bytes, so this allows roughly 160000 to be read.
  EXPECT_LT(o.have.total(), file.size() / 5);
  EXPECT_EQ(raw::preview::embedded_preview(o.buffer), raw::preview::embedded_preview(file));
  // The first strip's first 64 KiB are read, the later strips are not.
  auto strips = t->ifds[0].sub_ifds[0].u64s(273);
  EXPECT_TRUE(o.have.covers((*strips)[0], (*strips)[0] + 65536));
  EXPECT_FALSE(o.have.covers((*strips)[2], (*strips)[2] + 1));
}

TEST(SparsePlan, SmallOrShortFirstStrips) {
  // Less than 256 KiB of raw data: nothing is skipped.
  auto small = big_dng(2, 100000);
  auto o = run_loader(small);
  // Both endings are valid: either the whole file was read, or asking for the rest of some 200000
  // bytes went past the loader's limit.
  if (std::holds_alternative<Complete>(o.last)) {
    EXPECT_EQ(o.have.total(), small.size());
  } else {
    EXPECT_TRUE(o.gave_up);  // reading all of it passes 60 %
  }
  // A first strip of at most 64 KiB is read whole; the others are skipped.
  auto file = big_dng(8, 60000);
  auto t = tiff::Tiff::parse(file);
  auto strips = t->ifds[0].sub_ifds[0].u64s(273);
  auto r = run_loader(file);
  ASSERT_TRUE(std::holds_alternative<Complete>(r.last));
  EXPECT_TRUE(r.have.covers((*strips)[0], (*strips)[0] + 60000));
  // The second strip starts about 60000 bytes in, within the initial 64 KiB, so the third is the
  // first one that can show skipping.
  EXPECT_FALSE(r.have.covers((*strips)[2], (*strips)[2] + 1));
}

TEST(SparsePlan, Refusals) {
  // Everything counts as read, so a plan has nothing left to ask for and any refusal comes from
  // the content alone.
  auto refused = [](const std::vector<std::uint8_t>& file) {
    Ranges all;
    all.insert(0, file.size());
    auto p = raw::sparse::preview_plan(file, all);
    auto* r = std::get_if<Refused>(&p);
    return r ? r->reason : std::string("not refused");
  };
  EXPECT_EQ(refused({}), "not a raw layout read in part");
  EXPECT_EQ(refused({'I', 'I', 'R', 'O', 8, 0, 0, 0}), "an ORF header probe reads samples");
  // Five bytes end inside the header's four-byte IFD offset.
  EXPECT_EQ(refused({'I', 'I', 42, 0, 8}), "not a raw layout read in part");
  std::vector<std::uint8_t> raf(200, 0);
  std::memcpy(raf.data(), "FUJIFILMCCD-RAW", 15);
  // Low bytes of two big-endian numbers, the container's offset at 100 and its length at 104: 160
  // + 40 is exactly the 200 bytes of the file. With length 100 the container would end at 260,
  // past the file.
  raf[103] = 160;
  raf[107] = 40;  // a container of 40 zero bytes
  EXPECT_EQ(refused(raf), "not a TIFF");
  raf[107] = 100;
  EXPECT_EQ(refused(raf), "RAF raw container");
  IfdBuilder nef = raw::testing::Layout{}.builder();
  nef.set(271, Value::ascii("NIKON CORPORATION"));
  EXPECT_EQ(refused(*tiff::writer::TiffWriter{}.write({nef})), "its header probe reads samples");
  IfdBuilder photo;
  photo.set(256, Value::longs({4}));
  EXPECT_EQ(refused(*tiff::writer::TiffWriter{}.write({photo})), "not a supported raw");

  // An out-of-line value inside the skipped sample data.
  auto file = big_dng(8, 100000, std::string(100, 'x'));
  auto t = tiff::Tiff::parse(file);
  const tiff::Entry* xmp = t->ifds[0].get(700);
  auto strips = t->ifds[0].sub_ifds[0].u64s(273);
  // Point the XMP entry's value offset at the third strip.
  std::size_t entry = 0;
  // An IFD is a two-byte count followed by 12-byte entries, and the value offset sits 8 bytes into
  // an entry. The comparison below confirms that these are the bytes being patched.
  for (std::size_t i = 0; i < t->ifds[0].entries.size(); ++i)
    if (t->ifds[0].entries[i].tag == 700) entry = t->ifds[0].offset + 2 + 12 * i;
  ASSERT_NE(entry, 0u);
  ASSERT_EQ(xmp->offset, std::uint64_t{file[entry + 8]} | (std::uint64_t{file[entry + 9]} << 8) |
                             (std::uint64_t{file[entry + 10]} << 16) | (std::uint64_t{file[entry + 11]} << 24));
  auto moved = file;
  std::uint32_t inside = static_cast<std::uint32_t>((*strips)[2] + 10);
  std::memcpy(&moved[entry + 8], &inside, 4);
  // Every byte is marked as read here, so the refusal depends on where the value lies and not on
  // whether it was read.
  EXPECT_EQ(refused(moved), "metadata inside sample data");
  std::uint32_t early = static_cast<std::uint32_t>((*strips)[0] + 10);  // inside the first 64 KiB: harmless
  std::memcpy(&moved[entry + 8], &early, 4);
  EXPECT_EQ(refused(moved), "not refused");
}

TEST(SparsePlan, LoopsAndPanasonic) {
  // IFD0 links to itself: walked once.
  tiff::testing::ByteBuilder b;
  b.header(8);
  b.ifd(8, {{50706, 1, 4, 0x00000401}}, 8);
  b.ensure(1000);
  Ranges all;
  all.insert(0, 1000);
  // The link leads back to offset 8, so a walk that did not remember visited IFDs would not end.
  EXPECT_TRUE(std::holds_alternative<Complete>(raw::sparse::preview_plan(b.bytes(), all)));

  // Panasonic: no IFD with CFA data, tag 280 in IFD0.
  tiff::testing::ByteBuilder p;
  p.header(8);
  // Puts 85 in bytes 2 and 3, where a plain TIFF has 42.
  p.u16(2, 85);
  p.ifd(8, {{280, 4, 1, 1000}, {271, 2, 4, 0x00616E50}}, 0);
  p.ensure(400000);
  Ranges first;
  first.insert(0, 65536);
  std::vector<std::uint8_t> partial = p.bytes();
  auto plan = raw::sparse::preview_plan(partial, first);
  ASSERT_TRUE(std::holds_alternative<ReadMore>(plan));
  // Tag 280 places the raw data at 1000; its first 64 KiB end at 1000 + 65536 = 66536, and the
  // bytes below 65536 are already read.
  EXPECT_EQ(std::get<ReadMore>(plan).ranges, of({{65536, 66536}}));
}

TEST(SparsePlan, Raf) {
  auto raf = [](std::uint32_t strip_bytes) {
    // Container: IFD0 with 0xF000 pointing at the raw IFD holding the strip; the raw IFD is little-endian.
    tiff::testing::ByteBuilder c(tiff::ByteOrder::Little);
    c.header(8);
    // An IFD with one entry takes 2 + 12 + 4 = 18 bytes, so the next one can start at 8 + 18 = 26.
    // Offsets inside the container count from its own start, 160 bytes into the file.
    c.ifd(8, {{0xF000, 4, 1, 26}}, 0);
    c.ifd(26, {{0xF007, 4, 1, 100}, {0xF008, 4, 1, strip_bytes}}, 0);
    c.ensure(100 + strip_bytes);
    std::vector<std::uint8_t> file(160 + c.bytes().size(), 0);
    std::memcpy(file.data(), "FUJIFILMCCD-RAW", 15);
    std::copy(c.bytes().begin(), c.bytes().end(), file.begin() + 160);
    // The RAF header's numbers are big-endian even though the container is little-endian.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put32(100, 160);
    put32(104, static_cast<std::uint32_t>(c.bytes().size()));
    return file;
  };
  auto big = raf(400000);
  auto o = run_loader(big);
  ASSERT_TRUE(std::holds_alternative<Complete>(o.last)) << o.calls;
  // The first byte after the strip's leading 64 KiB stays unread, since 400000 bytes are enough
  // for skipping.
  EXPECT_FALSE(o.have.covers(160 + 100 + 65536, 160 + 100 + 65537));
  auto small = raf(200000);
  Ranges all;
  all.insert(0, small.size());
  EXPECT_TRUE(std::holds_alternative<Complete>(raw::sparse::preview_plan(small, all)));
  Ranges part;
  part.insert(0, 65536);
  auto p = raw::sparse::preview_plan(small, part);
  ASSERT_TRUE(std::holds_alternative<ReadMore>(p));
  // With 200000 bytes of raw data nothing is skipped, so one plan asks for the whole rest of the
  // file.
  EXPECT_EQ(std::get<ReadMore>(p).ranges, of({{65536, small.size()}}));
}

TEST(SparsePlan, Cr3Boxes) {
  std::vector<std::uint8_t> file;
  // Appends a zero-filled box; `size` is big-endian and includes the eight bytes of size and type.
  // The four boxes start at 0, 24, 70024 and 370024, and the file ends at 370124.
  auto box = [&](const char* type, std::uint32_t size) {
    std::size_t at = file.size();
    file.resize(at + size, 0);
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    std::memcpy(&file[at + 4], type, 4);
  };
  box("ftyp", 24);
  std::memcpy(&file[8], "crx ", 4);
  box("moov", 70000);
  box("mdat", 300000);
  box("uuid", 100);
  Ranges first;
  first.insert(0, 65536);
  // The buffer already holds the whole file, so what is asked for follows from the read set passed
  // in.
  auto p = raw::sparse::preview_plan(file, first);
  ASSERT_TRUE(std::holds_alternative<ReadMore>(p));
  // The rest of moov and the head of mdat (for its size); never mdat itself.
  EXPECT_EQ(std::get<ReadMore>(p).ranges, of({{65536, 70024 + 32}}));
  Ranges more = first;
  more.insert(65536, 70024 + 32);
  auto p2 = raw::sparse::preview_plan(file, more);
  ASSERT_TRUE(std::holds_alternative<ReadMore>(p2));
  // The size in mdat's head leads to 70024 + 300000 = 370024, where the next box's 32-byte head is
  // wanted. Only then is its length known, and the following plan asks for the remaining 68 bytes.
  EXPECT_EQ(std::get<ReadMore>(p2).ranges, of({{370024, 370024 + 32}}));
  more.insert(370024, 370024 + 32);
  auto p3 = raw::sparse::preview_plan(file, more);
  ASSERT_TRUE(std::holds_alternative<ReadMore>(p3));
  EXPECT_EQ(std::get<ReadMore>(p3).ranges, of({{370024 + 32, 370124}}));
  more.insert(370024, 370124);
  // The CR3 box reader finds no track in this moov: nothing more to read.
  EXPECT_TRUE(std::holds_alternative<Complete>(raw::sparse::preview_plan(file, more)));
}

}  // namespace
