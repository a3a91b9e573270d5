// Chunk buffers are bounded by the part of a chunk inside the image and by
// the bytes it has: a tiny file claiming a huge tile decodes in a few
// kilobytes. Every allocation through operator new in this program is
// counted so the test can see the peak.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "base/counting_new.hpp"
#include "base/testing.hpp"
#include "raw/dng.hpp"
#include "raw/probe.hpp"
#include "tiff/writer.hpp"

namespace {

using tiff::Value;

std::vector<std::uint8_t> deflated(const std::vector<std::uint8_t>& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::vector<std::uint8_t> out(n);
  compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), 6);
  out.resize(n);
  return out;
}

// A 24 x 18 Bayer DNG with four 16 x 16 tiles whose TileWidth was changed
// to 33,554,448: each chunk claims half a billion samples. The first
// sample of each tile is 100 + its number.
std::vector<std::uint8_t> huge_tile_dng(std::uint32_t tile_width, std::uint16_t compression, std::uint16_t bits) {
  tiff::writer::IfdBuilder b;
  b.set(254, Value::longs({0})).set(256, Value::longs({24})).set(257, Value::longs({18}));
  b.set(258, Value::shorts({bits})).set(259, Value::shorts({compression})).set(262, Value::shorts({32803}));
  b.set(277, Value::shorts({1})).set(317, Value::shorts({2}));
  b.set(33421, Value::shorts({2, 2})).set(33422, Value::byte({0, 1, 1, 2}));
  b.set(50706, Value::byte({1, 4, 0, 0})).set(50717, Value::longs({4095}));
  std::vector<std::vector<std::uint8_t>> tiles;
  for (int t = 0; t < 4; ++t) {
    std::vector<std::uint8_t> raw(16 * 16 * bits / 8);
    if (bits == 16) {
      for (std::size_t i = 0; i < raw.size(); i += 2) raw[i] = static_cast<std::uint8_t>(i / 2 % 16 == 0 ? 100 + t : 1);
    } else {  // 12 bits, most significant first
      raw[0] = static_cast<std::uint8_t>((100 + t) >> 4);
      raw[1] = static_cast<std::uint8_t>(((100 + t) & 15) << 4);
    }
    tiles.push_back(compression == 8 ? deflated(raw) : raw);
  }
  b.set_image(tiff::writer::TileData{tile_width, 16, std::move(tiles)});
  return *tiff::writer::TiffWriter{tiff::ByteOrder::Little, false}.write({b});
}

TEST(ChunkBounds, AHugeTileInATinyFileStaysSmall) {
  const struct {
    std::uint16_t compression, bits;
  } cases[] = {{8, 16}, {1, 16}, {8, 12}, {1, 12}};
  for (const auto [compression, bits] : cases) {
    const auto bytes = huge_tile_dng(33554448, compression, bits);
    SCOPED_TRACE(testing::Message() << "compression " << compression << ", " << bits << " bits");
    if (compression == 8) {
      EXPECT_LT(bytes.size(), 1200u);
    }
    ASSERT_EQ(raw::probe(bytes), raw::RawFormat::Dng);
    std::expected<raw::RawImage, raw::RawError> img;
    EXPECT_LT(base::testing::peak_bytes_during([&] { img = raw::decode(bytes); }), std::size_t{4} << 20);
    // Decoded: the first row of each chunk inside the image is there.
    ASSERT_TRUE(img) << img.error().message();
    const auto& s = std::get<0>(img->data);
    ASSERT_EQ(s.size(), 24u * 18u);
    EXPECT_EQ(s[0], 100);
    EXPECT_EQ(s[16 * 24], 101);  // the second chunk starts at row 16
  }
}

// The committed fuzz inputs of the DNG reader stay within the fuzz runs'
// allocation limit (the one of scripts/fuzz_fixed.sh), whatever their
// outcome.
TEST(ChunkBounds, TheCommittedFuzzInputsStayWithinTheFuzzLimit) {
  const std::filesystem::path folder = base::testing::source_dir() / "testdata" / "fuzz" / "dng";
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_LT(base::testing::peak_bytes_during([&] { (void)raw::decode(bytes); }), std::size_t{64} << 20);
  }
}

}  // namespace
