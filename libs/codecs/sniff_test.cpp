/*
 * Checks the sniffer on small files built in memory and then on a folder of real samples. The
 * fixed signatures are covered by a table, box brands by the ftyp helper, and TIFF directories by
 * a writer that produces complete files. Many cases sit on a boundary, such as one byte too few or
 * one sub-IFD too many, so a changed limit in the sniffer shows up here.
 */
#include "codecs/sniff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/testing.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::sniff::Format;
using codecs::sniff::sniff;
using codecs::testing::bytes;

std::optional<Format> of(const std::string& s) { return sniff(bytes(s)); }

// Builds a file-type box followed by 16 zero bytes that its size does not count. With size 0 the
// true length is written: major mif1 and one compatible brand give 8 + 12 = 20. Any other size is
// written as it stands, which lets a test claim a wrong length.
std::string ftyp(std::string major, std::vector<std::string> compatible, std::uint32_t size = 0) {
  std::string body = major + std::string("\0\0\0\0", 4);
  for (auto& c : compatible) body += c;
  const std::uint32_t n = size ? size : static_cast<std::uint32_t>(8 + body.size());
  std::string out;
  // The size goes out with its highest byte first, as be32 reads it.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  return out + "ftyp" + body + std::string(16, '\0');
}

// Rows containing zero bytes pass an explicit length, since a plain literal would be cut at the
// first zero. The row ending in "CR" is raw by those two letters alone, before its directory is
// looked at.
TEST(Sniff, MagicsInOrder) {
  struct Case {
    std::string bytes;
    std::optional<Format> want;
  } cases[] = {
      {"\xFF\xD8\xFF", std::nullopt},
      {"\xFF\xD8\xFF\xE0", Format::Jpeg},
      {std::string("\x89PNG\r\n\x1a\n", 8), Format::Png},
      {"GIF89a", Format::Gif},
      {"GIF87a", Format::Gif},
      {"GIF88a", std::nullopt},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), Format::WebP},
      {std::string("RIFF\0\0\0\0WAVEfmt ", 16), std::nullopt},
      {std::string("\xFF\x0A\x00\x00", 4), Format::Jxl},
      {std::string("\0\0\0\x0cJXL \r\n\x87\n", 12), Format::Jxl},
      {std::string("8BPS\0\x01", 6), Format::Psd},
      {std::string("8BPS\0\x02", 6), Format::Psd},
      {std::string("8BPS\0\x03", 6), std::nullopt},
      {"FUJIFILMCCD-RAW 0201", Format::RawOther},
      {std::string("\0MRM\0\0", 6), Format::RawOther},
      {"FOVb", Format::RawOther},
      {std::string("II\x1a\0\0\0HEAPCCDR", 14), Format::RawOther},
      {"IIRO\x08\0\0\0", Format::RawTiffLike},
      {std::string("IIU\0\x08\0\0\0", 8), Format::RawTiffLike},
      {std::string("II+\0\x08\0\0\0", 8), Format::Tiff},
      {std::string("MM\0+\0\x08\0\0", 8), Format::Tiff},
      {std::string("II*\0\x08\0\0\0CR", 10), Format::RawTiffLike},
      {"ABCD", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(of(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(Sniff, BmpHeaderSizes) {
  // The last value, 20, is not a listed header size and must be refused. The file is 26 bytes
  // long, the shortest accepted, and all sizes fit in the low byte at offset 14.
  for (std::uint32_t size : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u, 20u}) {
    std::string b = "BM" + std::string(24, '\0');
    b[14] = static_cast<char>(size);
    EXPECT_EQ(of(b), size == 20 ? std::nullopt : std::optional(Format::Bmp)) << size;
  }
  EXPECT_EQ(of("BM" + std::string(23, '\0')), std::nullopt);  // 25 bytes
}

TEST(Sniff, BaseMediaBrands) {
  EXPECT_EQ(of(ftyp("mif1", {"avif"})), Format::Avif);
  EXPECT_EQ(of(ftyp("mif1", {})), Format::Heif);
  EXPECT_EQ(of(ftyp("heic", {"mif1"})), Format::Heif);
  // The raw brand wins both as the major brand and as a compatible one, so neither position may
  // hide it.
  EXPECT_EQ(of(ftyp("crx ", {"heic"})), Format::RawOther);
  EXPECT_EQ(of(ftyp("heic", {"crx "})), Format::RawOther);
  EXPECT_EQ(of(ftyp("mif1", {"jxl "})), Format::Jxl);
  EXPECT_EQ(of(ftyp("msf1", {"avis"})), Format::Avif);
  EXPECT_EQ(of(ftyp("isom", {"mp41"})), std::nullopt);
  // A box that claims 8 bytes is examined as 12: only its major brand counts.
  EXPECT_EQ(of(ftyp("isom", {"avif"}, 8)), std::nullopt);
  EXPECT_EQ(of(ftyp("avif", {"isom"}, 8)), Format::Avif);
  // An unknown brand list is final: a TIFF-looking tail is not tried.
  EXPECT_EQ(of(ftyp("qt  ", {}) + "II*\0"), std::nullopt);
}

TEST(Sniff, TiffRawSigns) {
  using tiff::Value;
  // Writes a TIFF with one directory in which every tag holds a single 16-bit value, in either
  // byte order.
  auto file = [](bool little, std::vector<std::pair<std::uint16_t, std::uint16_t>> tags) {
    tiff::writer::IfdBuilder ifd;
    for (auto [tag, v] : tags) ifd.set(tag, Value::shorts({v}));
    return codecs::testing::tiff_file({ifd}, little);
  };
  EXPECT_EQ(sniff(file(true, {{262, 32803}})), Format::RawTiffLike);
  EXPECT_EQ(sniff(file(false, {{262, 34892}})), Format::RawTiffLike);
  // 32768 lies between two listed compressions, 32767 and 32769, which shows that the list is not
  // a range.
  EXPECT_EQ(sniff(file(true, {{259, 32768}})), Format::Tiff);
  EXPECT_EQ(sniff(file(true, {{259, 34713}})), Format::RawTiffLike);
  // The presence of this tag is enough; its value is not read.
  EXPECT_EQ(sniff(file(true, {{50706, 1}})), Format::RawTiffLike);
  EXPECT_EQ(sniff(file(true, {{262, 2}, {259, 1}})), Format::Tiff);
}

TEST(Sniff, SubIfdsAreSearchedUpToEight) {
  // Index 7 is the eighth and last offset followed, index 8 the first one ignored. IFD0 and eight
  // sub-IFDs make nine directories, so the limit of 16 plays no part.
  for (std::size_t at : {7u, 8u}) {
    tiff::writer::IfdBuilder ifd0;
    ifd0.set(256, tiff::Value::shorts({1}));
    for (std::size_t i = 0; i < 10; ++i) {
      tiff::writer::IfdBuilder sub;
      sub.set(262, tiff::Value::shorts({static_cast<std::uint16_t>(i == at ? 32803 : 2)}));
      ifd0.sub_ifds.push_back(sub);
    }
    EXPECT_EQ(sniff(codecs::testing::tiff_file({ifd0}, true)), at < 8 ? Format::RawTiffLike : Format::Tiff) << at;
  }
}

TEST(Sniff, SonyLosslessLayout) {
  // The maker is matched by its first four letters in either case, so the first two pass. The
  // third carries the same layout tags and must stay a plain TIFF.
  for (std::string make : {"SONY", "sony x", "Nikon"}) {
    tiff::writer::IfdBuilder ifd;
    ifd.set(271, tiff::Value::ascii(make));
    ifd.set(33422, tiff::Value::byte({0, 1, 1, 2}));
    ifd.set(259, tiff::Value::shorts({7}));
    ifd.set(262, tiff::Value::shorts({6}));
    ifd.set(277, tiff::Value::shorts({3}));
    EXPECT_EQ(sniff(codecs::testing::tiff_file({ifd}, true)), make == "Nikon" ? Format::Tiff : Format::RawTiffLike)
        << make;
  }
}

TEST(Sniff, CorpusFolders) {
  const auto root = base::testing::corpus_dir();
  // Without the sample folder the test is skipped, not failed, so the suite also runs on machines
  // that lack it.
  if (!std::filesystem::exists(root / "jpeg")) GTEST_SKIP() << "no corpus at " << root;
  const std::map<std::string, std::vector<Format>> expected{
      {"jpeg", {Format::Jpeg}}, {"gainmap", {Format::Jpeg}}, {"png", {Format::Png}},
      {"tiff", {Format::Tiff}}, {"webp", {Format::WebP}},    {"psd", {Format::Psd}},
      {"heif", {Format::Heif}}, {"avif", {Format::Avif}},    {"jxl", {Format::Jxl}},
  };
  std::size_t files = 0;
  for (const auto& [folder, kinds] : expected) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      const auto data = codecs::testing::read(entry.path(), 64 * 1024);
      auto got = sniff(data);
      ++files;
      // Files in this folder that do not start with the JPEG marker must give none, and they skip
      // the checks below.
      if (folder == "jpeg" && !(data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF)) {
        // A few sample files are damaged before their first marker.
        EXPECT_EQ(got, std::nullopt) << entry.path();
        continue;
      }
      // ASSERT leaves the test here when there is no value, so the dereference below is valid.
      ASSERT_TRUE(got.has_value()) << entry.path();
      EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), *got) != kinds.end())
          << entry.path() << " sniffed as " << codecs::sniff::name(*got);
    }
  }
  // Guards against a nearly empty corpus, for which the loop would pass without proving much.
  EXPECT_GT(files, 400u);
}

}  // namespace
