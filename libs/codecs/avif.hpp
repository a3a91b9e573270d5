// codecs::avif: AVIF still images (and the first frame of an image
// sequence) through libavif, which decodes AV1 with dav1d or libaom. The
// clean aperture, rotation and mirror are applied as the HEIF reader
// applies them, the EXIF and XMP items are read by the program's own
// container reader, and the colour signalling is treated as HEIF's: PQ and
// HLG pictures arrive as scene-linear light (1.0 = 203 cd/m^2), others
// through their ICC profile or their CICP space.
#pragma once

#include "codecs/decoded.hpp"
#include "codecs/internal/signal.hpp"

namespace codecs::avif {

// header: the displayed size of the primary image, orientation 1, read
// without decoding any picture.
[[nodiscard]] std::expected<Dims, Error> header(Bytes data);

// signal: the primary picture as 16-bit samples (grey for 4:0:0 pictures),
// transforms applied, with its colour signalling and metadata.
[[nodiscard]] std::expected<internal::Signal, Error> signal(Bytes data, const DecodeOptions& options);

[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options);

}  // namespace codecs::avif
