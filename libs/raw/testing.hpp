// Test helper: writes an image IFD with our TIFF writer from chunk payloads
// made by the test, and reads its layout back.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tiff/image.hpp"
#include "tiff/tiff.hpp"
#include "tiff/writer.hpp"

namespace raw::testing {

struct Layout {
  std::uint32_t w = 1, h = 1;
  std::uint16_t spp = 1, bits = 16, fmt = 1, compression = 1, predictor = 1, planar = 1;
  std::uint16_t photometric = 32803;
  bool tiles = false;
  std::uint32_t tw = 0, th = 0, rps = 0;  // rps 0: one strip
  tiff::ByteOrder order = tiff::ByteOrder::Little;
  std::vector<std::vector<std::uint8_t>> chunks;

  tiff::writer::IfdBuilder builder() const {
    using tiff::Value;
    tiff::writer::IfdBuilder b;
    b.set(256, Value::longs({w}))
        .set(257, Value::longs({h}))
        .set(258, Value::shorts(std::vector<std::uint16_t>(spp, bits)))
        .set(259, Value::shorts({compression}))
        .set(262, Value::shorts({photometric}))
        .set(277, Value::shorts({spp}))
        .set(284, Value::shorts({planar}))
        .set(317, Value::shorts({predictor}))
        .set(339, Value::shorts(std::vector<std::uint16_t>(spp, fmt)));
    if (tiles) {
      b.set_image(tiff::writer::TileData{tw, th, chunks});
    } else {
      b.set_image(tiff::writer::StripData{rps == 0 ? h : rps, chunks});
    }
    return b;
  }
};

// build returns the file bytes and the layout read back from them.
inline std::pair<std::vector<std::uint8_t>, tiff::image::ImageInfo> build(const Layout& l) {
  auto bytes = tiff::writer::TiffWriter{l.order, false}.write({l.builder()});
  auto t = tiff::Tiff::parse(*bytes);
  return {*bytes, *t->ifds[0].image()};
}

// moved_first_chunk: the little-endian file with IFD0's first strip or tile
// offset (an inline LONG) set to `offset`: near the end of the file, the
// chunk runs past it as in a file cut short.
inline std::vector<std::uint8_t> moved_first_chunk(std::vector<std::uint8_t> bytes, std::uint32_t offset) {
  auto u16 = [&](std::size_t at) { return static_cast<std::uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8); };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::size_t ifd = u32(4);
  for (std::size_t i = 0, n = u16(ifd); i < n; ++i) {
    const std::size_t entry = ifd + 2 + 12 * i;
    if ((u16(entry) == 273 || u16(entry) == 324) && u16(entry + 2) == 4 && u32(entry + 4) == 1) {
      for (std::size_t k = 0; k < 4; ++k) bytes.at(entry + 8 + k) = static_cast<std::uint8_t>(offset >> (8 * k));
    }
  }
  return bytes;
}

}  // namespace raw::testing
