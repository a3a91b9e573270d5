// Camera raws whose uncompressed data the file ends inside: the header read
// tells how many of the bytes the layout needs are there, and the whole
// decode still gives the picture (the rows past the end black).
#include <gtest/gtest.h>

#include <algorithm>

#include "raw/probe.hpp"
#include "raw/vendor/testing/files.hpp"
#include "raw/vendor/testing/makers.hpp"

namespace cut_short_test {

namespace files = raw::vendor::testing;

// cut_in: the file with its strip of raw data `data` moved to its last
// `keep` bytes (the strip's offset, an inline LONG of a StripOffsets entry
// in either byte order, rewritten), as in a file cut short there.
std::vector<std::uint8_t> cut_in(std::vector<std::uint8_t> file, const std::vector<std::uint8_t>& data,
                                 std::size_t keep) {
  const auto at = std::search(file.begin(), file.end(), data.begin(), data.end());
  EXPECT_NE(at, file.end());
  const auto offset = static_cast<std::uint32_t>(at - file.begin());
  const auto moved = static_cast<std::uint32_t>(file.size() - keep);
  for (const auto order : {tiff::ByteOrder::Little, tiff::ByteOrder::Big}) {
    std::vector<std::uint8_t> entry, value;
    tiff::put_u16(order, entry, 273);
    tiff::put_u16(order, entry, 4);
    tiff::put_u32(order, entry, 1);
    tiff::put_u32(order, entry, offset);
    tiff::put_u32(order, value, moved);
    const auto e = std::search(file.begin(), file.end(), entry.begin(), entry.end());
    if (e == file.end()) continue;
    std::copy(value.begin(), value.end(), e + 8);
    return file;
  }
  ADD_FAILURE() << "no strip offset " << offset;
  return file;
}

std::vector<std::uint8_t> words(const files::Samples& s, tiff::ByteOrder order) {
  std::vector<std::uint8_t> b;
  for (std::uint16_t v : s) tiff::put_u16(order, b, v);
  return b;
}

TEST(RawCutShort, UncompressedDataThatTheFileEndsInside) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::vector<std::uint8_t> data;
    raw::RawFormat format;
  };
  std::vector<Case> cases;
  {
    files::nef::Options o;
    o.bits = 14;
    o.strip = words(files::pattern(24, 6, 14, 2), tiff::ByteOrder::Little);
    cases.push_back({"NEF in 16-bit words", files::nef::file(o), o.strip, raw::RawFormat::Nef});
  }
  {
    files::arw::Options o;
    o.bits = 12;
    o.chunks = {files::pack12_msb(files::pattern(32, 4, 12, 3))};
    cases.push_back({"ARW packed 12-bit", files::arw::file(o), o.chunks[0], raw::RawFormat::Arw});
  }
  {
    files::pef::Options o;
    o.compression = 1;
    o.bits = 16;
    o.strip = words(files::pattern(24, 6, 16, 4), tiff::ByteOrder::Big);
    cases.push_back({"PEF of 16-bit samples", files::pef::file(o), o.strip, raw::RawFormat::Pef});
  }
  for (const auto& c : cases) {
    ASSERT_FALSE(c.data.empty()) << c.name;
    auto whole = raw::probe_info(c.file);
    ASSERT_TRUE(whole) << c.name << ": " << whole.error().message();
    EXPECT_EQ(whole->format, c.format) << c.name;
    EXPECT_FALSE(whole->cut_short) << c.name;
    const auto cut = cut_in(c.file, c.data, 40);
    auto info = raw::probe_info(cut);
    EXPECT_TRUE(info) << c.name << ": " << info.error().message();
    if (!info) continue;
    EXPECT_EQ(info->cut_short, (raw::StoredData{40, c.data.size()})) << c.name;
    auto decoded = raw::decode_with(cut, false);
    EXPECT_TRUE(decoded) << c.name << ": " << (decoded ? "" : decoded.error().message());
  }
}

}  // namespace cut_short_test
