/*
 * Checks summarize on small blocks, most of them built by the TIFF writer and the rest written out
 * byte by byte where a duplicate tag or a false count is needed. Orientation is tried in both byte
 * orders.
 */
#include "codecs/exif.hpp"

#include <gtest/gtest.h>

#include "codecs/testing.hpp"

namespace {

using codecs::exif::summarize;
using codecs::exif::Summary;
using tiff::Value;
using tiff::writer::IfdBuilder;

std::vector<std::uint8_t> block(const IfdBuilder& ifd0, bool little = true) {
  return codecs::testing::tiff_file({ifd0}, little);
}

TEST(ExifSummary, Orientation) {
  struct Case {
    Value value;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {Value::shorts({6}), 6}, {Value::shorts({0}), std::nullopt}, {Value::shorts({9}), std::nullopt},
      {Value::longs({3}), 3},  {Value::byte({8}), 8},              {Value::ascii("6"), std::nullopt},
  };
  for (bool little : {true, false}) {
    for (const auto& c : cases) {
      IfdBuilder ifd;
      ifd.set(0x0112, c.value);
      EXPECT_EQ(summarize(block(ifd, little)).orientation, c.want) << little;
    }
  }
}

TEST(ExifSummary, LastOrientationEntryDecides) {
  // Two entries with the same tag: built by hand (the writer keeps one per tag).
  auto b = codecs::testing::bytes(std::string(
      "II*\0\x08\0\0\0"
      "\x02\0"
      "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"
      "\x12\x01\x03\0\x01\0\0\0\x09\0\0\0"
      "\0\0\0\0",
      8 + 2 + 24 + 4));
  EXPECT_EQ(summarize(b).orientation, std::nullopt);
  // Header 8, count 2, first entry 12 and 8 more reach the low byte of the second entry's value,
  // turning its 9 into 3.
  b[8 + 2 + 12 + 8] = 3;
  EXPECT_EQ(summarize(b).orientation, 3);
}

TEST(ExifSummary, BrokenBlocksGiveNothing) {
  // Anything under eight bytes is turned away before a header field is read.
  EXPECT_EQ(summarize(codecs::testing::bytes("II*\0\x08\0\0")), Summary{});
  EXPECT_EQ(summarize(codecs::testing::bytes("IM*\0\x08\0\0\0\0\0")), Summary{});
  // An IFD claiming 4,097 entries is unreadable.
  auto b = codecs::testing::bytes(std::string("II*\0\x08\0\0\0\x01\x10", 10));
  // The count bytes 01 10 are 4,097 in little-endian order. The block is grown to hold all those
  // entries, so only the cap can reject it.
  b.resize(8 + 2 + 4097 * 12 + 4, 0);
  EXPECT_EQ(summarize(b), Summary{});
}

TEST(ExifSummary, AdobeRgbMarking) {
  auto make = [](std::uint16_t color_space, Value index) {
    IfdBuilder interop;
    interop.set(0x0001, index);
    IfdBuilder exif;
    exif.set(0xA001, Value::shorts({color_space}));
    exif.set_child(0xA005, interop);
    IfdBuilder ifd0;
    ifd0.set(0x0112, Value::shorts({1}));
    ifd0.set_child(0x8769, exif);
    return summarize(block(ifd0)).adobe_rgb;
  };
  EXPECT_TRUE(make(0xFFFF, Value::ascii("R03")));  // count 4: read inline
  // Six bytes do not fit the value field, so this case takes the offset path, and the bytes after
  // R03 are ignored.
  EXPECT_TRUE(make(0xFFFF, Value::undefined({'R', '0', '3', '0', '1', '0'})));
  EXPECT_FALSE(make(1, Value::ascii("R03")));
  EXPECT_FALSE(make(0xFFFF, Value::ascii("R98")));
}

TEST(ExifSummary, ExifPointerPastTheEnd) {
  IfdBuilder ifd0;
  ifd0.set(0x0112, Value::shorts({6}));
  // The pointer leads outside the block, yet the orientation already read from IFD0 must survive.
  ifd0.set(0x8769, Value::longs({0x7FFFFFF0}));
  const Summary s = summarize(block(ifd0));
  EXPECT_EQ(s.orientation, 6);
  EXPECT_FALSE(s.adobe_rgb);
}

}  // namespace
