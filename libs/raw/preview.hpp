// Embedded previews: the JPEG (or JPEG XL) renderings cameras store inside
// raw files, found in TIFF IFDs, maker notes, vendor headers and boxes; the
// colour space the camera wrote them in, and whether a Sony camera's
// dynamic-range optimiser brightened them.
//
// Nothing here fails: every operation answers a value or none. Candidates
// are ranges of the caller's buffer; only the chosen one is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tiff/tiff.hpp"

namespace raw::preview {

using Bytes = std::span<const std::uint8_t>;

enum class PreviewColorSpace : std::uint8_t { Srgb, AdobeRgb };

struct JpegFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t components = 0;
  bool operator==(const JpegFrame&) const = default;
};

// A candidate: start and length in the buffer.
struct Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// embedded_preview: the largest usable preview.
std::optional<std::vector<std::uint8_t>> embedded_preview(Bytes bytes);
// embedded_preview_covering: the smallest preview of the largest one's
// shape whose long side reaches min_size, else the largest.
std::optional<std::vector<std::uint8_t>> embedded_preview_covering(Bytes bytes, std::uint32_t min_size);
std::optional<std::vector<std::uint8_t>> preview_covering(Bytes bytes, bool cover, std::uint32_t min_size);

// bounded_preview: for a Fujifilm RAF, the JPEG preview's (offset, length)
// within the given first bytes of the file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> bounded_preview(Bytes first_bytes);
// embedded_preview_from_range: the JPEG read from the preview's offset.
std::optional<std::vector<std::uint8_t>> embedded_preview_from_range(Bytes bytes, std::uint64_t offset,
                                                                     std::uint64_t length);

std::optional<PreviewColorSpace> embedded_preview_color_space(Bytes bytes);
std::optional<bool> embedded_preview_dynamic_range_optimized(Bytes bytes);

// jpeg_frame: (width, height, components) of a JPEG's baseline, extended or
// progressive frame.
std::optional<JpegFrame> jpeg_frame(Bytes jpeg);

// candidates appends an IFD's preview candidates.
void candidates(Bytes bytes, const tiff::Ifd& ifd, std::uint64_t base, std::vector<Range>& out);

// scan_for_jpeg finds the longest complete three-component JPEG anywhere.
std::optional<std::vector<std::uint8_t>> scan_for_jpeg(Bytes bytes);

}  // namespace raw::preview
