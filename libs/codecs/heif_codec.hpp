// codecs::heif: HEIF still images through the program's HEIF front end
// (libs/heif), handed to codecs::convert::finish. Pictures whose colour
// signalling is PQ or HLG arrive as scene-linear light (1.0 = 203 cd/m^2)
// in their primaries, so HDR camera files keep their highlights above 1.
#pragma once

#include "codecs/decoded.hpp"

namespace codecs::heif {

// header: the displayed size of the primary image, orientation 1.
[[nodiscard]] std::expected<Dims, Error> header(Bytes data);
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options);

}  // namespace codecs::heif
