// codecs::convert: the common last step of every decoder.
//
// A decoder hands its samples (Buf) and what else it found (Meta) to
// finish, which decides what the numbers mean (a linear space the decoder
// chose, CMYK handling, the embedded ICC profile, a colour space the file
// signals, the EXIF hint, in that order), removes the source transfer curve,
// separates and un-premultiplies alpha, settles the orientation and reduces
// the picture to the caller's size box.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "codecs/decoded.hpp"
#include "codecs/limits.hpp"

namespace codecs::convert {

// Raw: interleaved samples, per pixel the colour samples then alpha.
using Raw = std::variant<raster::Pixels<std::uint8_t>, raster::Pixels<std::uint16_t>, raster::Pixels<float>>;

enum class ColorModel : std::uint8_t { Gray, Rgb, Cmyk };

struct Buf {
  Raw samples;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint8_t alpha = 0;  // 0 or 1 alpha sample after the colour samples
  bool premultiplied = false;
  ColorModel model = ColorModel::Rgb;
  std::uint8_t bit_depth = 8;
  // partial: the data ended, or broke off, before the whole picture was
  // read; the rest is what the decoder filled in.
  bool partial = false;
};

// spp is the number of samples per pixel of a Buf.
std::uint64_t spp(const Buf& buf);

struct Meta {
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::vector<std::uint8_t>> xmp;
  std::optional<space::SourceSpace> declared_space;
  std::optional<space::SourceSpace> linear_space;
  std::optional<std::uint16_t> orientation;
};

// Origin codes of the space placed in a Decoded.
enum Origin : std::uint8_t {
  kAssumedSrgb = 0,  // nothing in the file said anything
  kSignalled = 1,    // CICP, EXIF Adobe RGB, a declared named space
  kIccCurves = 2,    // the profile's curves and matrix
  kIccManaged = 3,   // converted through the profile; linear Rec.2020
  kIccUnusable = 4,  // a profile that cannot be used; sRGB assumed
  kSimpleCmyk = 5,   // CMYK without a profile, simple formula
};

// finish builds the Decoded (see the header comment). `source_width` and
// `source_height` are the size stored in the file.
[[nodiscard]] std::expected<Decoded, Error> finish(sniff::Format format, Buf buf, Meta meta,
                                                   std::uint32_t source_width, std::uint32_t source_height,
                                                   const DecodeOptions& options);
// finish with the decode's reservation, handed on in the Decoded.
[[nodiscard]] std::expected<Decoded, Error> finish(sniff::Format format, Buf buf, Meta meta,
                                                   std::uint32_t source_width, std::uint32_t source_height,
                                                   const DecodeOptions& options, limits::SharedHold hold);

// Picture: a decoder's picture already in linear light in a space it
// names (Meta::linear_space), with its alpha plane, made straight from the
// decoder's output rows without a buffer of samples beside it.
struct Picture {
  raster::Image<raster::Rgb> pixels;
  std::optional<raster::Image<float>> alpha;
  ColorModel model = ColorModel::Rgb;
  std::uint8_t bit_depth = 8;
  bool partial = false;
};

// finish_linear is finish for such a picture: its orientation, the
// reduction to the size box and the record (the samples are floats).
[[nodiscard]] std::expected<Decoded, Error> finish_linear(sniff::Format format, Picture picture, Meta meta,
                                                          std::uint32_t source_width, std::uint32_t source_height,
                                                          const DecodeOptions& options, limits::SharedHold hold);

// Plan: what a decoder will hand to finish, as the file's header tells it
// before any sample is read.
struct Plan {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  ColorModel model = ColorModel::Rgb;
  std::uint8_t alpha = 0;
  bool premultiplied = false;      // the colour samples are multiplied by alpha
  std::uint64_t sample_bytes = 1;  // 1, 2, or 4 for float samples
  bool linear_space = false;       // Meta::linear_space will name the space
  // icc: the profile finish will be given (it decides whether the colour
  // goes through the colour-management library).
  std::optional<std::span<const std::uint8_t>> icc;

  std::uint64_t pixels() const;
  // samples: the bytes of the samples handed over.
  std::uint64_t samples() const;
};

// peak: the most finish holds at once for such samples, the samples
// themselves included (its float picture, the alpha plane, the reduction
// to the size box, its tables and rings).
std::uint64_t peak(const Plan& plan, const DecodeOptions& options);

// reserve: the reservation of a decode whose own stages hold at most
// `decoder` bytes at once before finish, which then takes peak(plan); the
// larger of the two and a slack for the libraries' small state. Refused as
// too large with the file's size (limits::reserve).
[[nodiscard]] std::expected<limits::SharedHold, Error> reserve(const Plan& plan, const DecodeOptions& options,
                                                              std::uint64_t decoder, std::uint64_t source_width,
                                                              std::uint64_t source_height);

// Rows: a picture a decoder reads one row at a time from the top: 8- or
// 16-bit grey or RGB samples without alpha.
struct Rows {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  ColorModel model = ColorModel::Rgb;
  std::uint8_t bit_depth = 8;  // as stored
  bool sixteen = false;        // 16-bit samples, else 8-bit
  // read8, read16: the next row's samples (width × channels) into `out`.
  std::function<std::expected<void, Error>(std::span<std::uint8_t> out)> read8;
  std::function<std::expected<void, Error>(std::span<std::uint16_t> out)> read16;
};

// reads_in_rows: whether finish_rows takes a picture of this kind: reduced
// to the size box, its colour a curve per channel (no CMYK, no profile the
// colour engine converts through, no linear space of the decoder's).
// Nothing is read.
bool reads_in_rows(const Meta& meta, ColorModel model, std::uint64_t width, std::uint64_t height,
                   const DecodeOptions& options);

// finish_rows is finish of a picture read row by row as its reduction to
// the size box takes the rows (reads_in_rows must hold): the same Decoded,
// the whole picture never held. A row the decoder cannot give is its
// error.
[[nodiscard]] std::expected<Decoded, Error> finish_rows(sniff::Format format, Rows rows, Meta meta,
                                                        std::uint32_t source_width, std::uint32_t source_height,
                                                        const DecodeOptions& options);

// check_size: a zero side is "zero dimension"; more than max_pixels pixels
// (an overflowing product included) is TooLarge.
[[nodiscard]] std::expected<void, Error> check_size(sniff::Format format, std::uint64_t width,
                                                    std::uint64_t height, const DecodeOptions& options);

// linearize turns samples into linear RGB through three curves (grey
// samples through the second), by tables for 8- and 16-bit samples.
raster::Image<raster::Rgb> linearize(const Buf& buf, std::uint64_t spp, const std::array<space::Trc, 3>& curves);

// times_row: dst[i] = m src[i] for a row of n pixels (src may be dst),
// each output m[r][0] p[0] + m[r][1] p[1] + m[r][2] p[2] in that order.
void times_row(const color::Mat3F& m, const raster::Rgb* src, raster::Rgb* dst, std::size_t n);

// linearize_times is linearize followed by times_row by m, in one pass
// (the same floats), for 8-bit RGB samples; none for other samples.
std::optional<raster::Image<raster::Rgb>> linearize_times(const Buf& buf, std::uint64_t spp,
                                                          const std::array<space::Trc, 3>& curves,
                                                          const color::Mat3F& m);

// device_samples: the first n samples of every pixel, normalised and
// clamped to 0..1.
std::vector<float> device_samples(const Buf& buf, std::uint64_t spp, std::uint64_t n);

// cmyk converts device CMYK (0 = no ink) to linear sRGB by the simple
// formula.
raster::Pixels<raster::Rgb> cmyk(const std::vector<float>& device);

// to_rgb_passthrough: normalised samples as RGB, no curve, no clamping.
raster::Image<raster::Rgb> to_rgb_passthrough(const Buf& buf, std::uint64_t spp);

}  // namespace codecs::convert
