// codecs::webp: WebP files (lossy, lossless, extended with alpha and
// metadata chunks, animations: the first frame as composed on the canvas)
// through libwebp, finished through codecs::convert::finish.
#pragma once

#include "codecs/decoded.hpp"

namespace codecs::webp {

[[nodiscard]] std::expected<Dims, Error> header(Bytes data);
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options);

}  // namespace codecs::webp
