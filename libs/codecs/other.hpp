// codecs::other: GIF (through giflib; the first frame where it lies on the
// logical screen, the rest of the screen left out, with an embedded ICC
// profile when present) and BMP (the program's own reader), finished
// through codecs::convert::finish.
#pragma once

#include "codecs/decoded.hpp"

namespace codecs::other {

// decode handles Gif and Bmp; any other format is Unsupported.
[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, sniff::Format format, const DecodeOptions& options);

// gif_header: the size of the picture a GIF decodes to (its first frame on
// the screen) without composing it; refuses what a decode at 64 x 64
// would, the frame's data read through.
[[nodiscard]] std::expected<Dims, Error> gif_header(Bytes data);

}  // namespace codecs::other
