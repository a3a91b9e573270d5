/*
 * Checks that each maker note wrapper leads to the right layout, byte order, offset base and
 * directory position. Most notes are synthetic: a prefix at position 100 and a directory with one
 * entry, so a correct read shows up as the value 7 under tag 1. Further cases cover refusals and
 * the plain fallback, and the last test runs camera JPEGs through the same path as a real file,
 * from Exif block to maker note.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "tiff/makernote.hpp"
#include "tiff/testing.hpp"
#include "tiff/tiff.hpp"

namespace {

using tiff::ByteOrder;
using tiff::makernote::MakerNoteLayout;
using tiff::makernote::parse_makernote;
using tiff::testing::ByteBuilder;

// A maker note of `prefix` at position 100 followed by IFD bytes written at
// `ifd_at` (one SHORT entry, tag 1 = 7) in the given order.
std::vector<std::uint8_t> note(const std::string& prefix, std::size_t ifd_at, ByteOrder ifd_order) {
  ByteBuilder b(ifd_order);
  b.text(100, prefix);
  // The entry's fields are tag 1, type 3 (SHORT), count 1 and value 7.
  b.ifd(ifd_at, {{1, 3, 1, 7}}, 0);
  return b.bytes();
}

TEST(MakerNote, Layouts) {
  struct Case {
    std::string prefix;
    std::size_t ifd_at;
    ByteOrder ifd_order;
    ByteOrder parent;
    MakerNoteLayout layout;
    std::uint64_t base;
  };
  using std::string;
  // The strings carry explicit lengths because a plain literal would end at its first NUL. Several
  // cases give the parent the opposite byte order, so they pass only if the order comes from the
  // wrapper. Base 0 means offsets count from the file start and 100 from the note; the Nikon case
  // with its own header has 100 + 10 = 110.
  const Case cases[] = {
      {string("Nikon\0\1\0", 8), 108, ByteOrder::Little, ByteOrder::Little, MakerNoteLayout::NikonV1, 0},
      {string("Nikon\0\2\0\0\0MM\0\x2a\0\0\0\x08", 18), 118, ByteOrder::Big, ByteOrder::Little,
       MakerNoteLayout::NikonTiff, 110},
      {string("FUJIFILM\x0c\0\0\0", 12), 112, ByteOrder::Little, ByteOrder::Big, MakerNoteLayout::Fujifilm, 100},
      {string("OLYMPUS\0MM\0\3", 12), 112, ByteOrder::Big, ByteOrder::Little, MakerNoteLayout::Olympus, 100},
      {string("OM SYSTEM\0\0\0II\3\0", 16), 116, ByteOrder::Little, ByteOrder::Big, MakerNoteLayout::Olympus, 100},
      {string("OLYMP\0\1\0", 8), 108, ByteOrder::Big, ByteOrder::Big, MakerNoteLayout::OlympusOld, 0},
      {string("SANYO\0\1\0", 8), 108, ByteOrder::Little, ByteOrder::Little, MakerNoteLayout::OlympusOld, 0},
      {string("Panasonic\0\0\0", 12), 112, ByteOrder::Little, ByteOrder::Little, MakerNoteLayout::Panasonic, 0},
      {string("AOC\0MM", 6), 106, ByteOrder::Big, ByteOrder::Little, MakerNoteLayout::PentaxAoc, 0},
      {string("PENTAX \0II", 10), 110, ByteOrder::Little, ByteOrder::Big, MakerNoteLayout::Pentax, 100},
      {string("SONY DSC \0\0\0", 12), 112, ByteOrder::Little, ByteOrder::Little, MakerNoteLayout::Sony, 0},
      {string("VHAB     \0\0\0", 12), 112, ByteOrder::Big, ByteOrder::Big, MakerNoteLayout::Sony, 0},
      {"", 100, ByteOrder::Big, ByteOrder::Big, MakerNoteLayout::Plain, 0},
  };
  for (const Case& c : cases) {
    auto bytes = note(c.prefix, c.ifd_at, c.ifd_order);
    auto m = parse_makernote(bytes, 100, bytes.size() - 100, c.parent);
    ASSERT_TRUE(m) << c.prefix;
    EXPECT_EQ(m->layout, c.layout) << c.prefix;
    EXPECT_EQ(m->order, c.ifd_order) << c.prefix;
    EXPECT_EQ(m->base, c.base) << c.prefix;
    // The position proves that the wrapper was skipped by the right number of bytes.
    EXPECT_EQ(m->ifd.offset, c.ifd_at) << c.prefix;
    EXPECT_EQ(m->ifd.u16(1), 7) << c.prefix;
  }
}

TEST(MakerNote, RefusalsAndFallbacks) {
  // Nikon with a bad embedded byte-order mark.
  auto mi = note(std::string("Nikon\0\2\0\0\0MI\0\x2a\0\0\0\x08", 18), 118, ByteOrder::Big);
  // "MI" is neither mark, and this wrapper does not fall back to the parent's order.
  EXPECT_FALSE(parse_makernote(mi, 100, mi.size() - 100, ByteOrder::Big));
  // "Nikon" NUL and nothing else.
  auto six = note(std::string("Nikon\0", 6), 106, ByteOrder::Big);
  // The length of 6 ends the note before the version byte, although the file goes on.
  EXPECT_FALSE(parse_makernote(six, 100, 6, ByteOrder::Big));
  // A Fujifilm wrapper shorter than 12 bytes.
  auto fuji = note("FUJIFILM", 112, ByteOrder::Little);
  // The signature fits in 10 bytes, but the offset at bytes 8 to 11 does not.
  EXPECT_FALSE(parse_makernote(fuji, 100, 10, ByteOrder::Little));
  // SONY followed by an empty IFD at +12: read again as a plain IFD at its
  // first byte, whose first entry ("NY", SHORT, 1, 5) is readable.
  ByteBuilder sony(ByteOrder::Little);
  // Read as a directory, "SO" is the entry count, 0x4F53 or 20307 in little-endian order, and "NY"
  // is the first tag, 0x594E. The fields written below complete that entry: type at 104, count at
  // 106, value at 110.
  sony.text(100, "SONY");
  sony.u16(104, 3);
  sony.u32(106, 1);
  sony.u16(110, 5);
  sony.ensure(400);
  auto m = parse_makernote(sony.bytes(), 100, 300, ByteOrder::Little);
  ASSERT_TRUE(m);
  // Plain, not Sony, shows that the second attempt gave the result.
  EXPECT_EQ(m->layout, MakerNoteLayout::Plain);
  EXPECT_EQ(m->ifd.u16(0x594E), 5);
  // A 3-byte note is read as a plain IFD at its position.
  auto short_note = note("", 100, ByteOrder::Little);
  auto s = parse_makernote(short_note, 100, 3, ByteOrder::Little);
  // The directory is longer than 3 bytes, yet it is read: the note's length limits only the
  // signature checks, not the reader.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->layout, MakerNoteLayout::Plain);
  // Position at the end of the file, or a length that overflows.
  EXPECT_FALSE(parse_makernote(short_note, short_note.size(), 0, ByteOrder::Little));
  // The sum of position and length would overflow, so the note is refused before anything is read.
  EXPECT_FALSE(parse_makernote(short_note, 100, ~0ull, ByteOrder::Little));
}

// A file that cannot be opened gives an empty vector, which the caller's check on the Exif block
// then reports.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// exif_block returns the TIFF bytes of a JPEG's APP1 Exif segment.
std::vector<std::uint8_t> exif_block(const std::vector<std::uint8_t>& jpeg) {
  // Skips the two-byte start-of-image marker.
  std::size_t p = 2;
  while (p + 4 <= jpeg.size() && jpeg[p] == 0xFF) {
    std::uint8_t marker = jpeg[p + 1];
    // The length is big-endian and includes its own two bytes but not the marker, so the next
    // segment starts at p + 2 + len.
    std::size_t len = (jpeg[p + 2] << 8) | jpeg[p + 3];
    // 8 is the length field plus the six bytes of the Exif signature. The bounds are tested before
    // memcmp, and the TIFF data starts after the signature at p + 10.
    if (marker == 0xE1 && len >= 8 && p + 2 + len <= jpeg.size() && std::memcmp(&jpeg[p + 4], "Exif\0\0", 6) == 0)
      return std::vector<std::uint8_t>(jpeg.begin() + p + 10, jpeg.begin() + p + 2 + len);
    // Compressed scan data follows this marker, so segments can no longer be stepped over by
    // length.
    if (marker == 0xDA) break;
    p += 2 + len;
  }
  return {};
}

// Maker notes of real cameras (exiftool's sample JPEGs).
TEST(MakerNote, CorpusCameras) {
  auto dir = base::testing::corpus_dir() / "jpeg" / "exiftool";
  OV_SKIP_WITHOUT_CORPUS(dir);
  // Files from one maker may differ in layout: one Nikon sample has no recognised wrapper and
  // reads as Plain, the other embeds its own TIFF header.
  const std::pair<const char*, MakerNoteLayout> cases[] = {
      {"Nikon.jpg", MakerNoteLayout::Plain},       {"NikonD70.jpg", MakerNoteLayout::NikonTiff},
      {"FujiFilm.jpg", MakerNoteLayout::Fujifilm}, {"Olympus.jpg", MakerNoteLayout::OlympusOld},
      {"Panasonic.jpg", MakerNoteLayout::Panasonic}, {"Pentax.jpg", MakerNoteLayout::PentaxAoc},
      {"Sony.jpg", MakerNoteLayout::Sony},         {"Canon.jpg", MakerNoteLayout::Plain},
      {"Sanyo.jpg", MakerNoteLayout::OlympusOld},
  };
  for (const auto& [name, layout] : cases) {
    auto tiff_bytes = exif_block(read_bytes(dir / name));
    ASSERT_FALSE(tiff_bytes.empty()) << name;
    auto t = tiff::Tiff::parse(tiff_bytes);
    ASSERT_TRUE(t) << name;
    ASSERT_NE(t->exif(), nullptr) << name;
    const tiff::Entry* e = t->exif()->get(37500);
    ASSERT_NE(e, nullptr) << name;
    // The entry's offset and count are the note's position and length within the Exif block, not
    // within the JPEG.
    auto m = parse_makernote(tiff_bytes, e->offset, e->count(), t->order);
    ASSERT_TRUE(m) << name;
    // Compared as int so that a mismatch prints readable numbers.
    EXPECT_EQ(static_cast<int>(m->layout), static_cast<int>(layout)) << name;
    // The layout alone follows from the signature; several entries suggest that the directory was
    // found at the right place too.
    EXPECT_GT(m->ifd.entries.size(), 3u) << name;
  }
}

}  // namespace
