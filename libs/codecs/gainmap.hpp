// codecs::gainmap: HDR JPEG files with a gain map.
//
// compute measures the per-block log2 ratio between an HDR and an SDR
// rendition of the same picture and quantises it into an 8-bit map with
// its metadata; encode_jpeg writes the SDR picture as the primary JPEG and
// the map as a second JPEG in the same file, tied together by a
// Multi-Picture Format index, a container directory in the primary's XMP,
// and the ISO 21496-1 and hdrgm metadata of the map.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codecs/encode.hpp"

namespace codecs::gainmap {

struct GainMapOptions {
  std::size_t scale = 2;  // 1, 2 or 4
  float gamma = 1.0f;
  float offset = 0.015625f;
  bool multichannel = false;
};

struct GainMap {
  std::vector<std::uint8_t> data;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 1;
};

struct GainMapMeta {
  float hdr_capacity_min = 0.0f;
  float hdr_capacity_max = 0.0f;
  std::array<float, 3> gain_map_min{};
  std::array<float, 3> gain_map_max{};
  std::array<float, 3> gamma{1.0f, 1.0f, 1.0f};
  std::array<float, 3> offset_sdr{};
  std::array<float, 3> offset_hdr{};
  bool multichannel = false;
  bool use_base_colour_space = true;

  bool is_valid() const;
  // to_iso: the ISO 21496-1 APP2 payload (89 or 169 bytes).
  std::vector<std::uint8_t> to_iso() const;
  // to_gain_map_xmp: the gain-map image's XMP packet.
  std::string to_gain_map_xmp() const;
};

using Rgb = std::array<float, 3>;

// compute measures the gain map of an HDR rendition over an SDR one (both
// linear, width x height triples); `luma` weights R, G and B.
[[nodiscard]] std::expected<std::pair<GainMap, GainMapMeta>, Error> compute(std::span<const Rgb> sdr,
                                                                              std::span<const Rgb> hdr,
                                                                              std::size_t width, std::size_t height,
                                                                              const Rgb& luma,
                                                                              const GainMapOptions& options);

// num writes a number with at most six decimals and no trailing zeros.
std::string num(float value);

// Packet head and tail of the XMP packets written here.
std::string_view packet_head();
std::string_view packet_tail();

// mpf_placeholder: the 86-byte MPF APP2 payload with sizes and offsets 0.
std::vector<std::uint8_t> mpf_placeholder();

// merge_xmp inserts a description before the last "</rdf:RDF>" of an XMP
// packet, or wraps it in a packet of its own.
std::string merge_xmp(std::optional<std::string_view> existing, std::string_view description);

// encode_jpeg writes the HDR JPEG: base 8-bit RGB(A), the map, its metadata,
// quality, chroma (0 4:4:4, 1 or 2 4:2:0 for the primary) and the primary's
// metadata.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_jpeg(const encode::EncodeImage& base,
                                                                          const GainMap& map, const GainMapMeta& meta,
                                                                          std::uint8_t quality, std::uint8_t chroma,
                                                                          const encode::EncodeMeta& metadata);

}  // namespace codecs::gainmap
