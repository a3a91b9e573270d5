/*
 * Checks the writer against hand-laid bytes, against Tiff::parse and against libtiff's command
 * line tools. Small streams are compared by bytes or size, larger trees are written and parsed
 * back, and the nesting limit is probed on both sides of its edge. The last test searches the text
 * that tiffdump and tiffinfo print, and skips itself where tiffdump is not found. Expected offsets
 * rest on the writer's output order and even-position padding, so a layout change there shows up
 * here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include "tiff/image.hpp"
#include "tiff/tiff.hpp"
#include "tiff/writer.hpp"

namespace {

using tiff::ByteOrder;
using tiff::Tiff;
using tiff::Value;
using tiff::writer::IfdBuilder;
using tiff::writer::TiffWriter;

// Spaces may stand between hex pairs but not inside one, as each step takes two characters.
std::vector<std::uint8_t> hex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(TiffWriter, SmallStreamsByteForByte) {
  IfdBuilder b;
  // "abc" plus NUL fills the 4-byte value field exactly, so nothing is stored outside the IFD and
  // it starts right after the 8-byte header.
  b.set(256, Value::longs({100})).set(270, Value::ascii("abc"));
  auto out = TiffWriter{}.write({b});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, hex("49492A00 08000000 0200 0001 0400 01000000 64000000 0E01 0200 04000000 61626300 00000000"));

  IfdBuilder four;
  four.set(256, Value::longs({100})).set(270, Value::ascii("abcd"));
  auto out4 = TiffWriter{}.write({four});
  ASSERT_TRUE(out4);
  EXPECT_EQ(out4->size(), 14u + 2 + 24 + 4);
  EXPECT_EQ((*out4)[4], 14);  // IFD at 14 after the value at 8 and one pad byte
  EXPECT_EQ(std::string(out4->begin() + 8, out4->begin() + 13), std::string("abcd\0", 5));

  auto big = TiffWriter{ByteOrder::Little, true}.write({b});
  ASSERT_TRUE(big);
  EXPECT_EQ(std::vector<std::uint8_t>(big->begin(), big->begin() + 16), hex("49492B00 08000000 10000000 00000000"));
  // BigTIFF widens the header to 16 bytes, the count and next link to 8 and each entry to 20, so
  // the total is 72.
  EXPECT_EQ(big->size(), 16u + 8 + 2 * 20 + 8);
}

TEST(TiffWriter, StripsArePaddedAndTheirTagsSet) {
  IfdBuilder b;
  b.set(278, Value::longs({99}));  // replaced by the image data's value
  b.set_image(tiff::writer::StripData{1, {{1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11, 12}}});
  auto out = TiffWriter{}.write({b});
  ASSERT_TRUE(out);
  // The strips end at 21, one pad byte leads to 22, and the 12-byte lists for tags 273 and 279
  // fill 22 to 45, so the IFD starts at 46.
  EXPECT_EQ((*out)[4], 46);
  auto t = Tiff::parse(*out);
  ASSERT_TRUE(t);
  const auto& ifd = t->ifds[0];
  EXPECT_EQ(ifd.u64s(273), (std::vector<std::uint64_t>{8, 12, 16}));
  EXPECT_EQ(ifd.u64s(279), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_EQ(ifd.get(273)->offset, 22u);
  EXPECT_EQ(ifd.get(279)->offset, 34u);
  EXPECT_EQ(ifd.u32(278), 1u);
}

TEST(TiffWriter, ChainsChildrenAndSubIfds) {
  IfdBuilder exif;
  exif.set(36867, Value::ascii("2024:01:02 03:04:05"));
  IfdBuilder sub;
  sub.set(254, Value::longs({1}));
  IfdBuilder ifd0;
  ifd0.set(271, Value::ascii("Maker")).set_child(34665, exif);
  ifd0.sub_ifds.push_back(sub);
  IfdBuilder ifd1;
  ifd1.set(256, Value::shorts({3}));
  for (bool bigtiff : {false, true}) {
    auto out = TiffWriter{ByteOrder::Big, bigtiff}.write({ifd0, ifd1});
    ASSERT_TRUE(out);
    auto t = Tiff::parse(*out);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->ifds.size(), 2u);
    ASSERT_TRUE(t->ifds[0].exif);
    // Children are written before their parent, so the EXIF IFD must lie at the lower offset.
    EXPECT_LT(t->ifds[0].exif->offset, t->ifds[0].offset);
    EXPECT_EQ(t->ifds[0].get(34665)->value.kind(), bigtiff ? Value::Kind::Long8 : Value::Kind::Long);
    EXPECT_EQ(t->exif()->string(36867), "2024:01:02 03:04:05");
    ASSERT_EQ(t->ifds[0].sub_ifds.size(), 1u);
    EXPECT_EQ(t->ifds[0].sub_ifds[0].u32(254), 1u);
    EXPECT_EQ(t->ifds[1].u16(256), 3);
  }
}

TEST(TiffWriter, Errors) {
  EXPECT_EQ(TiffWriter{}.write({}).error().message(), "invalid TIFF structure: no IFDs to write");
  // An empty builder writes an empty IFD, which the reader refuses.
  auto empty = TiffWriter{}.write({IfdBuilder{}});
  ASSERT_TRUE(empty);
  // Header 8, entry count 2 and next link 4: an IFD without entries still has both of its fixed
  // fields.
  EXPECT_EQ(empty->size(), 8u + 2 + 4);
  EXPECT_EQ(Tiff::parse(*empty).error().message(), "invalid TIFF structure: empty IFD at 8");
  // Nesting: level 16 is accepted, level 17 refused.
  auto nest = [](int depth) {
    // Built from the inside out: b begins as the leaf and each pass wraps it in a parent, so
    // nest(16) puts the leaf at level 16.
    IfdBuilder b;
    b.set(1, Value::shorts({1}));
    for (int i = 0; i < depth; ++i) {
      IfdBuilder parent;
      parent.set(1, Value::shorts({1}));
      parent.set_child(34665, b);
      b = parent;
    }
    return b;
  };
  EXPECT_TRUE(TiffWriter{}.write({nest(16)}));
  EXPECT_EQ(TiffWriter{}.write({nest(17)}).error().message(), "resource limit exceeded: IFD nesting depth");
  IfdBuilder many;
  // Tags 0 to 65535 are distinct, giving 65536 entries, one more than a classic count can hold;
  // BigTIFF accepts the same builder.
  for (int tag = 0; tag < 65536; ++tag) many.set(static_cast<std::uint16_t>(tag), Value::byte({1}));
  EXPECT_EQ(TiffWriter{}.write({many}).error().message(), "resource limit exceeded: more than 65535 entries");
  EXPECT_TRUE((TiffWriter{ByteOrder::Little, true}.write({many})));
}

TEST(TiffWriter, Rationals) {
  struct U {
    double x;
    std::uint32_t n, d;
  };
  // 1e-7 rounds to zero millionths, 5e9 saturates, and 429496729.6 would overflow at a denominator
  // of 10, so it is rounded to a whole number.
  const U u[] = {{0.1, 1, 10},          {1e-7, 0, 1000000}, {5e9, 4294967295u, 1},
                 {429496729.6, 429496730, 1}, {2.2, 22, 10}, {0.5, 5, 10},
                 {0.25, 25, 100},       {1.0 / 3, 333333, 1000000}, {2.0, 2, 1},
                 {0.0, 0, 1},           {-3.0, 0, 1},       {std::nan(""), 0, 1}};
  for (const U& c : u) EXPECT_EQ(tiff::writer::rational(c.x), std::make_pair(c.n, c.d)) << c.x;
  struct S {
    double x;
    std::int32_t n, d;
  };
  // Infinity gives 0/1, while the finite 3e9 and -3e9 saturate at the ends of the signed 32-bit
  // range.
  const S s[] = {{-1.25, -125, 100}, {3e9, 2147483647, 1}, {-3e9, -2147483647 - 1, 1}, {0.0, 0, 1},
                 {-0.5, -5, 10},     {INFINITY, 0, 1},     {1.5, 15, 10}};
  for (const S& c : s) EXPECT_EQ(tiff::writer::srational(c.x), std::make_pair(c.n, c.d)) << c.x;
}

// Returns what the command prints to standard output, or an empty string if popen fails. The exit
// status is dropped, so callers judge by the text alone.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

// libtiff's own tools read our output with the entries we wrote.
TEST(TiffWriter, LibtiffToolsReadOurFiles) {
  if (run("command -v tiffdump").empty()) GTEST_SKIP() << "tiffdump not installed (libtiff-tools)";
  IfdBuilder exif;
  exif.set(33434, Value::rationals({{1, 250}}));
  IfdBuilder b;
  // The 4 by 3 image has 8-bit samples and 2 rows per strip, so the strips hold 8 and 4 bytes;
  // tags 273, 278 and 279 are left to the image data.
  b.set(254, Value::longs({0}))
      .set(256, Value::longs({4}))
      .set(257, Value::longs({3}))
      .set(258, Value::shorts({8}))
      .set(259, Value::shorts({1}))
      .set(262, Value::shorts({1}))
      .set(271, Value::ascii("Kessimbra"))
      .set(277, Value::shorts({1}))
      .set(284, Value::shorts({1}))
      .set(282, Value::rationals({{300, 1}}))
      .set(283, Value::rationals({{300, 1}}))
      .set(296, Value::shorts({2}))
      .set_child(34665, exif)
      .set_image(tiff::writer::StripData{2, {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12}}});
  // The process id in the name keeps parallel runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("ov_tiffwriter_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (ByteOrder order : {ByteOrder::Little, ByteOrder::Big}) {
    for (bool bigtiff : {false, true}) {
      auto out = TiffWriter{order, bigtiff}.write({b});
      ASSERT_TRUE(out);
      auto path = dir / "t.tif";
      // The stream is a temporary, closed at the end of this statement, so the file is complete
      // before tiffdump opens it.
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out->data()), out->size());
      std::string dump = run("tiffdump '" + path.string() + "' 2>&1");
      EXPECT_NE(dump.find(bigtiff ? "<BigTIFF>" : "<ClassicTIFF>"), std::string::npos) << dump;
      EXPECT_NE(dump.find(order == ByteOrder::Big ? "big-endian" : "little-endian"), std::string::npos);
      // The ASCII count of 10 is nine letters plus NUL. StripByteCounts is matched in two parts,
      // since its type is LONG in classic files and LONG8 in BigTIFF.
      for (const char* line : {"ImageWidth (256) LONG (4) 1<4>", "ImageLength (257) LONG (4) 1<3>",
                               "Make (271) ASCII (2) 10<Kessimbra\\0>", "RowsPerStrip (278) LONG (4) 1<2>",
                               "StripByteCounts (279) LONG", "2<8 4>", "ResolutionUnit (296) SHORT (3) 1<2>"}) {
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
      }
      std::string info = run("tiffinfo -D '" + path.string() + "' 2>&1");
      EXPECT_NE(info.find("Image Width: 4 Image Length: 3"), std::string::npos) << info;
      EXPECT_EQ(info.find("Error"), std::string::npos) << info;
      EXPECT_EQ(info.find("Warning"), std::string::npos) << info;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
