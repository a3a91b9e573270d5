// codecs::other: GIF (through giflib; the first frame composed on the
// logical screen, with an embedded ICC profile when present) and BMP (the
// program's own reader), finished through codecs::convert::finish.
#pragma once

#include "codecs/decoded.hpp"

namespace codecs::other {

// decode handles Gif and Bmp; any other format is Unsupported.
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, sniff::Format format, const DecodeOptions& options);

}  // namespace codecs::other
