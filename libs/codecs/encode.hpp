// codecs::encode: the encoder front and the export encoders.
//
// Every encoder takes an EncodeImage, which borrows interleaved 8-bit,
// 16-bit or float samples (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA), and
// an EncodeMeta with the ICC profile, EXIF block, XMP packet and resolution
// to embed; it validates the image first and returns the whole file's
// bytes or an Encode error. One unit per format: encode.cpp (this front and
// JPEG), png_encode.cpp, tiff_encode.cpp, webp_encode.cpp, avif_encode.cpp;
// JPEG XL in jxl_encode.hpp, PSD in psd.hpp, HDR JPEG in gainmap.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "codecs/error.hpp"
#include "codecs/jpeg_par.hpp"
#include "raster/image.hpp"

namespace codecs::encode {

// Samples: a borrowed sequence of samples of one kind.
using Samples = std::variant<std::span<const std::uint8_t>, std::span<const std::uint16_t>, std::span<const float>>;

struct EncodeImage {
  Samples samples;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t channels = 0;

  // rgba8 borrows an 8-bit RGBA image.
  static EncodeImage rgba8(const raster::Image<raster::Rgba8>& image);
  // validate: channels 1..4, both sides non-zero, enough samples.
  [[nodiscard]] std::expected<void, Error> validate() const;
  // length: the number of samples in the sequence.
  std::size_t length() const;
};

struct EncodeMeta {
  std::optional<std::span<const std::uint8_t>> icc;
  std::optional<std::span<const std::uint8_t>> exif;  // TIFF structure, without the "Exif" header
  std::optional<std::span<const std::uint8_t>> xmp;
  std::optional<std::uint16_t> ppi;                   // 0 counts as absent
};

// encode_jpeg writes 8-bit samples as JPEG: chroma 0 gives 4:4:4 and 2 (or
// anything but 1) 4:2:0 through the program's own parallel encoder, 1 gives
// 4:2:2 through libjpeg-turbo. Quality 0 reads as 1, above 100 as 100.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_jpeg(const EncodeImage& image,
                                                                          std::uint8_t quality, std::uint8_t chroma,
                                                                          const EncodeMeta& meta);

// jpeg_app_segments: APP0 (JFIF with the resolution), APP1 EXIF, APP1 XMP,
// APP2 ICC chunks, in that order.
[[nodiscard]] std::expected<std::vector<jpeg_par::Segment>, Error> jpeg_app_segments(const EncodeMeta& meta);

// xmp_segments: the APP1 payloads of an XMP packet: the standard packet,
// then, for a packet larger than one segment, its extended XMP in chunks
// (XMP Specification Part 3); an error for a packet that cannot be split.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, Error> xmp_segments(std::span<const std::uint8_t> xmp);
// xmp_segment: the APP1 payload of an XMP packet.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> xmp_segment(std::span<const std::uint8_t> xmp);

// ---- lossless formats

enum class TiffCompression : std::uint8_t { None, Lzw, Deflate, PackBits };
// tiff_compression_name / parse: "None", "Lzw", "Deflate", "PackBits".
std::string_view tiff_compression_name(TiffCompression c);
std::optional<TiffCompression> parse_tiff_compression(std::string_view name);

[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_png(const EncodeImage& image,
                                                                         const EncodeMeta& meta);
// encode_png_pq writes linear Rec.2020 RGB (1.0 = 203 cd/m²) as a 16-bit
// PQ PNG labelled with cICP and cLLI, and with an ICC profile of the PQ
// curve (light held at diffuse white) for readers that do not know cICP.
// The caller's profile is not written.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_png_pq(std::uint32_t width, std::uint32_t height,
                                                                            std::span<const float> samples,
                                                                            const EncodeMeta& meta);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_tiff(const EncodeImage& image,
                                                                          TiffCompression compression,
                                                                          const EncodeMeta& meta);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_psd(const EncodeImage& image,
                                                                         const EncodeMeta& meta);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_webp_lossless(const EncodeImage& image,
                                                                                   const EncodeMeta& meta);

// pq: the ST 2084 inverse EOTF of a luminance in cd/m² (clamped to 10000),
// 0..1, in 32-bit floats.
float pq(float nits);
// pq_nits: the ST 2084 EOTF, a PQ code 0..1 as cd/m².
float pq_nits(float code);
// pq_fallback_profile: the ICC profile a PQ PNG carries beside its cICP:
// Rec. 2020 primaries, the PQ curve with diffuse white (203 cd/m²) at 1.0.
std::vector<std::uint8_t> pq_fallback_profile();

// LightLevels: MaxCLL and MaxFALL of linear samples (1.0 = 203 cd/m²).
struct LightLevels {
  std::uint32_t max_cll = 1;
  std::uint32_t max_fall = 1;
};
LightLevels light_levels(std::span<const float> rgb, std::size_t pixels);

// ---- AVIF

[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_avif(const EncodeImage& image,
                                                                          std::uint8_t quality, std::uint8_t speed,
                                                                          const EncodeMeta& meta);
// encode_avif_hdr writes linear Rec.2020 RGB (1.0 = 203 cd/m²) as a 10-bit
// HDR AVIF with the PQ (transfer 0) or HLG (transfer 1) curve.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> encode_avif_hdr(
    std::uint32_t width, std::uint32_t height, std::span<const float> samples, std::uint8_t quality,
    std::uint8_t speed, const EncodeMeta& meta, std::uint8_t transfer);

// add_content_light_level adds a "clli" property (MaxCLL, MaxFALL) to the
// primary item of an AVIF file written by the encoder.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Error> add_content_light_level(std::vector<std::uint8_t> file,
                                                                                      std::uint16_t max_cll,
                                                                                      std::uint16_t max_fall);

// avif_quantizer: the AV1 quantizer (0..255) of a quality 1..100.
std::uint8_t avif_quantizer(std::uint8_t quality);
// Planes10: 10-bit full-range Y', Cb, Cr triplets and the optional alpha.
struct Planes10 {
  std::vector<std::array<std::uint16_t, 3>> ycbcr;
  std::optional<std::vector<std::uint16_t>> alpha;
};
// avif_10bit converts 16-bit samples to BT.601 10-bit planes.
Planes10 avif_10bit(std::span<const std::uint16_t> samples, std::size_t pixels, std::uint8_t channels);
// hlg_signal: the HLG signal of three linear components times a gain.
std::array<float, 3> hlg_signal(const std::array<float, 3>& rgb, float gain);

}  // namespace codecs::encode
