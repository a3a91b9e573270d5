/*
 * Works upward from single names and values to whole files. The first tests call name, value_text
 * and rational directly on literal input; the later ones build directories in memory with
 * IfdBuilder, serialise them through tiff_block and read them back with file_tag_rows, so the
 * writer and the reader take part too. Non-ASCII expectations are spelled as UTF-8 bytes: E2 80 94
 * is the dash for a value that cannot be computed, E2 80 A6 the ellipsis of a shortened list.
 */
#include "meta/tags.hpp"

#include <gtest/gtest.h>

#include "meta/testing.hpp"

namespace {

using namespace meta::testing;
using meta::tags::rational;
using meta::tags::value_text;
using tiff::Value;

// The same number can mean different things in different groups: 2 is a latitude under GPS but
// must stay unnamed under Interop. A GPS directory still finds the general name for 271, and an
// unknown 42080 falls back to its hex form, 0xA460.
TEST(Tags, Names) {
  EXPECT_EQ(meta::tags::name("TIFF", 271), "Make");
  EXPECT_EQ(meta::tags::name("GPS", 2), "GPS Latitude");
  EXPECT_EQ(meta::tags::name("Interop", 1), "Tag 0x0001");
  EXPECT_EQ(meta::tags::name("Interop", 2), "Tag 0x0002");
  EXPECT_EQ(meta::tags::name("EXIF", 42080), "Tag 0xA460");
  EXPECT_EQ(meta::tags::name("GPS", 271), "Make");
  EXPECT_EQ(meta::tags::name("EXIF", 41495), "Sensing Method");
}

// Each row pins one formatting choice. An exposure of 10/3200 reduces to 1/320 s, while 13/10 is
// written as the decimal 1.3 s. Enumeration words depend on group and value: 262 with value 2 is
// RGB under TIFF but plain 2 under GPS, and orientation 5 has no words, so its number is shown.
// Undefined bytes become text, numbers or just a size, depending on the tag.
TEST(Tags, Values) {
  struct Case {
    const char* group;
    std::uint16_t tag;
    Value value;
    std::string text;
  } cases[] = {
      {"EXIF", 33434, Value::rationals({{1, 250}}), "1/250 s"},
      {"EXIF", 33434, Value::rationals({{13, 10}}), "1.3 s"},
      {"EXIF", 33434, Value::rationals({{10, 3200}}), "1/320 s"},
      {"EXIF", 33434, Value::rationals({{0, 1}}), "0 s"},
      {"EXIF", 33434, Value::rationals({{2, 1}}), "2 s"},
      {"EXIF", 33434, Value::rationals({{0, 0}}), "\xE2\x80\x94"},
      {"EXIF", 33437, Value::rationals({{28, 10}}), "f/2.8"},
      {"EXIF", 37386, Value::rationals({{50, 1}}), "50 mm"},
      {"TIFF", 282, Value::rationals({{72, 1}}), "72"},
      {"EXIF", 37380, Value::srationals({{-2, 3}}), "-0.6667"},
      {"GPS", 2, Value::rationals({{51, 1}, {30, 1}, {1234, 100}}), "51, 30, 12.34"},
      {"GPS", 0, Value::byte({2, 3, 0, 0}), "2, 3, 0, 0"},
      {"GPS", 5, Value::byte({0}), ""},
      {"GPS", 5, Value::byte({1}), "1"},
      {"EXIF", 36864, Value::undefined({'0', '2', '3', '2'}), "0232"},
      {"EXIF", 37500, Value::undefined(std::vector<std::uint8_t>(4000, 7)), "(4000 bytes)"},
      {"EXIF", 37510, Value::undefined({1, 2, 3, 4, 5, 6, 7, 8, 9}), "(9 bytes)"},
      {"EXIF", 37121, Value::undefined({1, 2, 3, 0}), "1, 2, 3, 0"},
      {"TIFF", 274, Value::shorts({6}), "Rotated 90\xC2\xB0 CW"},
      {"TIFF", 274, Value::shorts({5}), "5"},
      {"EXIF", 37385, Value::shorts({16}), "Off, did not fire"},
      {"EXIF", 37385, Value::shorts({65}), "65"},
      {"GPS", 262, Value::shorts({2}), "2"},
      {"TIFF", 262, Value::shorts({2}), "RGB"},
      {"TIFF", 258, Value::shorts({8, 8, 8}), "8, 8, 8"},
      {"TIFF", 271, Value::ascii("  Canon  "), "Canon"},
      {"TIFF", 318, Value::doubles({0.3127, 0.329, 1.0}), "0.3127, 0.329, 1"},
      {"TIFF", 33421, Value::sshorts({-2, 2}), "-2, 2"},
      {"TIFF", 330, Value::ifd_offsets({1234}), "(IFD at 1234)"},
      {"EXIF", 37382, Value::rationals({{100001, 100000}}), "1"},
  };
  // The group and tag are streamed because a failing row would otherwise show only the two texts,
  // not which case it was.
  for (const auto& c : cases) EXPECT_EQ(value_text(c.group, c.tag, c.value), c.text) << c.group << " " << c.tag;
  // The values 0 to 99 equal their indexes, so the expected text proves that exactly the first 16
  // are kept, in order.
  std::vector<std::uint32_t> hundred(100);
  for (std::uint32_t k = 0; k < 100; ++k) hundred[k] = k;
  EXPECT_EQ(value_text("TIFF", 273, Value::longs(hundred)),
            "0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 \xE2\x80\xA6 (100 values)");
}

TEST(Tags, Rational) {
  EXPECT_EQ(rational(72, 1), "72");
  EXPECT_EQ(rational(-5, 5), "-1");
  EXPECT_EQ(rational(1, 3), "0.3333");
  EXPECT_EQ(rational(5, 2), "2.5");
  EXPECT_EQ(rational(-2, 3), "-0.6667");
  EXPECT_EQ(rational(1, 0), "\xE2\x80\x94");
  // Never a dangling decimal point.
  EXPECT_EQ(rational(100001, 100000), "1");
  // -0.00001 rounds to zero at four decimals, and the minus sign must go with the digits.
  EXPECT_EQ(rational(-1, 100000), "0");
  EXPECT_EQ(rational(2000001, 1000000), "2");
}

// One file holds all four groups, and the expected list fixes their order as well as their
// content. Tags 273 and 700 and the directory pointers must leave no rows.
TEST(Tags, Directories) {
  tiff::writer::IfdBuilder ifd0;
  ifd0.set(259, Value::shorts({1}));
  ifd0.set(271, Value::ascii("Test"));
  ifd0.set(273, Value::longs({8}));
  ifd0.set(700, Value::byte(bytes("<x/>")));
  tiff::writer::IfdBuilder raw;
  // This child directory marks itself as raw data, so its compression 7 replaces the 1 of IFD0 in
  // the single Compression row; it adds no rows of its own.
  raw.set(262, Value::shorts({32803}));
  raw.set(259, Value::shorts({7}));
  ifd0.sub_ifds.push_back(raw);
  tiff::writer::IfdBuilder exif;
  exif.set(33434, Value::rationals({{1, 250}}));
  tiff::writer::IfdBuilder interop;
  interop.set(1, Value::ascii("R98"));
  exif.set_child(40965, interop);
  ifd0.set_child(34665, exif);
  tiff::writer::IfdBuilder gps;
  gps.set(0, Value::byte({2, 3, 0, 0}));
  ifd0.set_child(34853, gps);
  const Buf file = tiff_block(ifd0);
  auto rows = meta::tags::file_tag_rows(file);
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(std::string(r.group) + " " + r.name + " = " + r.value);
  EXPECT_EQ(got, (std::vector<std::string>{"TIFF Compression = Lossless JPEG", "TIFF Make = Test",
                                           "EXIF Exposure Time = 1/250 s", "Interop Tag 0x0001 = R98",
                                           "GPS GPS Version = 2, 3, 0, 0"}));
  // The same block inside a JPEG is listed through the container scan.
  auto from_jpeg = meta::tags::file_tag_rows(jpeg({exif_app1(file)}));
  EXPECT_EQ(from_jpeg.size(), rows.size());
  // Two ways to have nothing to list: bytes of no known container, and a well-formed JPEG without
  // an EXIF segment.
  EXPECT_TRUE(meta::tags::file_tag_rows(bytes("nothing")).empty());
  EXPECT_TRUE(meta::tags::file_tag_rows(jpeg({})).empty());
}

// Builds a minimal maker note: an 18-byte header, whose length is passed explicitly because it
// contains NULs, then a directory with one entry. That entry is tag 147, type 3 (SHORT), count 1,
// its two-byte value padded to four, followed by a zero next-directory offset. The note is
// big-endian whatever the enclosing file uses.
Buf nikon_note(std::uint16_t compression) {
  Buf b = bytes(std::string_view("Nikon\0\2\0\0\0MM\0\x2a\0\0\0\x08", 18));
  be16(b, 1);
  be16(b, 147);
  be16(b, 3);
  be32(b, 1);
  be16(b, compression);
  be16(b, 0);
  be32(b, 0);
  return b;
}

// The note's compression counts only when the make is Nikon, in either letter case; with Canon the
// same note is ignored and the 1 of IFD0 is shown.
TEST(Tags, NikonMakerNoteCompression) {
  for (const auto& [make, compression, want] : std::vector<std::tuple<std::string, std::uint16_t, std::string>>{
           {"NIKON CORPORATION", 3, "Lossless"}, {"nikon", 4, "Lossy (type 2)"}, {"NIKON", 11, "Uncompressed"},
           {"Canon", 3, "Uncompressed"}}) {
    tiff::writer::IfdBuilder ifd0;
    ifd0.set(259, Value::shorts({1}));
    ifd0.set(271, Value::ascii(make));
    tiff::writer::IfdBuilder exif;
    exif.set(37500, Value::undefined(nikon_note(compression)));
    ifd0.set_child(34665, exif);
    // The little-endian pass proves that the note is read in its own byte order, not the file's.
    for (auto order : {tiff::ByteOrder::Little, tiff::ByteOrder::Big}) {
      auto rows = meta::tags::file_tag_rows(tiff_block(ifd0, order));
      // Stops the test here if there are no rows, since rows[0] below would be out of range.
      // Compression comes first because 259 sorts before 271.
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows[0].tag, 259);
      EXPECT_EQ(rows[0].value, want) << make << " " << compression;
    }
  }
}

}  // namespace
