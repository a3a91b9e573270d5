// codecs::avif: AVIF still images (and the first frame of an image
// sequence) through libavif, which decodes AV1 with dav1d or libaom. The
// clean aperture, rotation and mirror are applied as the HEIF reader
// applies them, the EXIF and XMP items are read by the program's own
// container reader, and the colour signalling is treated as HEIF's: PQ and
// HLG pictures arrive as scene-linear light (1.0 = 203 cd/m^2), others
// through their ICC profile or their CICP space.
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/internal/signal.hpp"
#include "heif/samples.hpp"

struct avifImage;

namespace codecs::avif {

// header: the displayed size of the primary image, orientation 1, read
// without decoding any picture.
[[nodiscard]] std::expected<Dims, Error> header(Bytes data);

// signal: the primary picture as 16-bit samples (grey for 4:0:0 pictures),
// transforms applied, with its colour signalling and metadata.
[[nodiscard]] std::expected<internal::Signal, Error> signal(Bytes data, const DecodeOptions& options);

[[nodiscard]] std::expected<Decoded, Error> decode(Bytes data, const DecodeOptions& options);

// ycgco_r_rgb: the 16-bit RGB (RGBA with an alpha plane) samples of a
// decoded picture coded in reversible YCgCo (matrix coefficients 16,
// YCgCo-Re, or 17, YCgCo-Ro; full range 4:4:4 only), and the depth of the
// RGB it codes (two or one bits fewer than the picture's).
[[nodiscard]] std::expected<::heif::Samples, Error> ycgco_r_rgb(const avifImage& im, std::uint8_t& rgb_depth);

}  // namespace codecs::avif
