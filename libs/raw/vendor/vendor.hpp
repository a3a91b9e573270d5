// Vendor raw decoders (Sony, Panasonic, Olympus, Fujifilm; Canon, Nikon,
// Pentax, Samsung, Kodak) and the small vendor facts the front end needs.
//
// Each decode takes the file bytes and the info-only flag and returns a raw
// image that has passed RawImage::check, or an error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "raw/raw.hpp"
#include "tiff/tiff.hpp"

namespace raw::vendor {

using Bytes = std::span<const std::uint8_t>;

// ByteRange is a range of the file: offset and length.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

namespace cr2 { [[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only); }
namespace cr3 { [[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only); }
namespace nef { [[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only); }
namespace arw { [[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only); }
namespace orf {
[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only);
// preview: the JPEG range of the Olympus maker note's sub-IFD 0x2020.
std::optional<ByteRange> preview(Bytes bytes);
}  // namespace orf
namespace rw2 { [[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only); }
namespace pef { [[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only); }
namespace srw { [[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only); }

namespace raf {
[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only);

// Record is one record of the CFA header: a tag and its data.
struct Record {
  std::uint16_t tag = 0;
  Bytes data;
};

struct Header {
  std::vector<Record> records;
  std::optional<ByteRange> jpeg;
  std::optional<ByteRange> raw_data;
};
// header reads the RAF header ("FUJIFILMCCD-RAW", at least 108 bytes) and
// its sections; none when the bytes are not a RAF.
std::optional<Header> header(Bytes bytes);
// raw_ifd: the IFD that tag 0xF000 of the raw data section's first IFD
// points to, read little-endian.
[[nodiscard]] std::expected<tiff::Ifd, RawError> raw_ifd(Bytes raw_data);
}  // namespace raf

namespace kodak {
// raw_ifd finds the Kodak DCS raw IFD (Make starting KODAK, CFA,
// lossless JPEG of 2 components and 12 bits, one chunk in the file).
const tiff::Ifd* raw_ifd(const tiff::Tiff& tiff, Bytes bytes);
// kodak_ifd reads the private IFD that IFD0's tag 33424 points to.
std::optional<tiff::Ifd> kodak_ifd(Bytes bytes, tiff::ByteOrder order, const tiff::Ifd& ifd0);
// measured_black measures a 2x2 black pattern from the samples.
BlackLevel measured_black(std::span<const std::uint16_t> samples, std::size_t width);
[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, bool info_only);
}  // namespace kodak


}  // namespace raw::vendor
