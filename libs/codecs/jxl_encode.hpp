// codecs::jxl_encode: JPEG XL writing through libjxl, losslessly or lossily,
// with a colour signalling code; float samples only as HDR Rec.2020 PQ.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "codecs/encode.hpp"

namespace codecs::jxl_encode {

enum class JxlEffort : std::uint8_t { Fast = 0, Normal = 1 };

// parse_effort: "fast" or "normal" in any ASCII letter case.
std::optional<JxlEffort> parse_effort(std::string_view text);

struct JxlOptions {
  bool lossless = false;
  JxlEffort effort = JxlEffort::Normal;
  bool progressive = false;
  // colour: 0 sRGB, 1 Display P3, 2 Rec.2020 (BT.709 curve), 3 Rec.2020 PQ.
  std::uint8_t colour = 0;
  std::uint8_t quality = 90;
};

// distance: the encoder's distance for a quality 1..100.
float distance(std::uint8_t quality);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_jxl(const encode::EncodeImage& image,
                                                                         const JxlOptions& options,
                                                                         const encode::EncodeMeta& meta);

}  // namespace codecs::jxl_encode
