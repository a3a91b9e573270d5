// Raw kind detection and the decoding entry: `probe` names the raw kind of
// a byte buffer (magic numbers, then TIFF rules), `decode` and `probe_info`
// dispatch every kind to its decoder (Kodak DCS here) or refuse it with a
// reason.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "raw/raw.hpp"
#include "tiff/tiff.hpp"

namespace raw {

using Bytes = std::span<const std::uint8_t>;

// probe_limits are the TIFF limits of the probe and the refusal analysis.
tiff::Limits probe_limits();

// probe names the raw kind of a buffer; none when it is no camera raw.
std::optional<RawFormat> probe(Bytes bytes);

// decode decodes a raw file. Given `normalized`, it also leaves there, where
// the decoder can make it as it decodes (DNG and CFA-TIFF mosaics, chunk by
// chunk while each chunk's samples are in the cache), what the image's
// normalized() gives; it leaves it empty otherwise.
[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes);
[[nodiscard]] std::expected<RawImage, RawError> decode(Bytes bytes, std::optional<Normalized>* normalized);
// probe_info reads everything but the samples.
[[nodiscard]] std::expected<RawInfo, RawError> probe_info(Bytes bytes);
// decode_with decodes with or without the samples.
[[nodiscard]] std::expected<RawImage, RawError> decode_with(Bytes bytes, bool info_only);

bool has_raw_ifd(const tiff::Tiff& tiff);
bool is_leaf_mosaic(const tiff::Ifd& ifd);
bool is_preview_container(const tiff::Ifd& ifd);
bool has_pentax_maker_note(const tiff::Tiff& tiff, Bytes bytes);
// thumbnail_shell: (reduced width, height, full width, height) of a file
// whose first image is a reduced copy of an image kept in a private block.
std::optional<std::array<std::uint32_t, 4>> thumbnail_shell(const tiff::Tiff& tiff, std::uint64_t file_length);

}  // namespace raw
