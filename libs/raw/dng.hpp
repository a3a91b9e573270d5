// DNG and CFA-TIFF decoding: choosing the raw IFD, decoding its samples,
// undoing interleaving and linearisation, and reading the levels, areas,
// CFA, colour, profile and opcode tags with their defaults and checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "raw/raw.hpp"
#include "tiff/tiff.hpp"

namespace raw::dng {

using Bytes = std::span<const std::uint8_t>;

// decode_as reads a DNG (kind Dng) or a CFA-TIFF (kind CfaTiff); with
// info_only the samples are not decoded. With `lift`, the decoded samples
// at a sensor clip point are lifted to white (as
// RawImage::lift_clipped_samples does), the clip points being counted
// chunk by chunk as the samples are decoded where that gives the same
// counts. Given `normalized` as well, where nothing but the lifting changes
// the samples after decoding, the active area is normalised chunk by chunk
// too and left there (as the image's normalized() would make it); it is
// left alone otherwise.
[[nodiscard]] std::expected<RawImage, RawError> decode_as(Bytes bytes, bool info_only, RawFormat kind,
                                                          bool lift = false,
                                                          std::optional<Normalized>* normalized = nullptr);

// kVc5Unsupported: why a GoPro VC-5 DNG's samples are not read.
inline constexpr std::string_view kVc5Unsupported = "DNG compression 9 (GoPro VC-5) is not decoded yet";

// DataCheck: what the raw IFD's stored data allows, found without decoding
// it. `refusal`: why the samples cannot be developed (a coding not decoded
// here, compressed data cut short, uncompressed data of which the file
// holds too little to be a picture); `cut_short`: uncompressed data that
// ends early (the rows past the end develop black). Both read "raw data cut
// short: {held} of {needed} bytes" for data cut short.
struct DataCheck {
  std::optional<std::string> refusal;
  std::optional<std::string> cut_short;
};
// check_data: the check of a DNG or CFA-TIFF (nothing to say for other files).
DataCheck check_data(Bytes bytes);

// raw_ifd picks the IFD that holds the raw image: the largest full-size
// CFA or LinearRaw IFD (the later one of equal areas).
const tiff::Ifd* raw_ifd(const tiff::Tiff& tiff);

// is_plain_cfa_tiff tells whether a TIFF that is not a DNG reads as a CFA-TIFF.
bool is_plain_cfa_tiff(const tiff::Tiff& tiff, Bytes bytes);

// mat3 takes exactly nine finite values with |determinant| above 1e-12.
std::optional<Mat3> mat3(const std::optional<std::vector<double>>& values);

// field_map maps stored rows (or columns) to image rows for an interleave factor.
std::vector<std::size_t> field_map(std::size_t count, std::size_t factor);

}  // namespace raw::dng
