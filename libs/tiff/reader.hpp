// Low-level entry points of the TIFF reader: the header check and the
// reading of one IFD at a known position (private IFDs of maker notes and
// vendor blocks, often with offsets counted from a base of their own).
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

#include "tiff/tiff.hpp"

namespace tiff::reader {

struct Header {
  ByteOrder order;
  bool bigtiff;
  std::uint64_t first_ifd;
};

// header_with checks a stream's header and returns its byte order, BigTIFF
// flag and first IFD offset.
[[nodiscard]] std::expected<Header, TiffError> header_with(Bytes bytes, bool lenient_magic);

// parse_ifd_at reads one IFD at an absolute offset (and its children) with a
// fresh visited set and budget; returns the IFD and the absolute offset of the
// next IFD (0 when there is none).
[[nodiscard]] std::expected<std::pair<Ifd, std::uint64_t>, TiffError> parse_ifd_at(
    Bytes bytes, std::uint64_t offset, ByteOrder order, std::uint64_t base, bool bigtiff,
    const Limits& limits);

}  // namespace tiff::reader
