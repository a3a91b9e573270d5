// The raw image model: a decoded camera raw with its samples, levels,
// geometry, colour data and opcode lists, the raw kinds and the error of the
// whole raw library.
//
// Every decoder fills a `RawImage` field by field and ends with
// `RawImage::check`; normalisation, development, the DNG writer and the file
// loader read it. All types are plain owned values.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ledger.hpp"
#include "color/matrix.hpp"
#include "meta/metadata.hpp"
#include "raster/image.hpp"
#include "raw/gaintable.hpp"
#include "raw/kelvin_presets.hpp"
#include "raw/opcodes.hpp"
#include "raw/profile.hpp"
#include "tiff/tiff.hpp"

namespace raw {

namespace binned {
struct Binned;
}  // namespace binned

// The raw kinds, in the order of their numbers 0-16.
enum class RawFormat : std::uint8_t {
  Dng, Cr2, Cr3, Nef, Nrw, Arw, Raf, Orf, Rw2, Pef, Srw, Crw, Mrw, X3f, CfaTiff, KodakDcs, OtherTiff
};

// format_name is the kind's name ("Dng", "CfaTiff", ...).
const char* format_name(RawFormat format);

// RawError is the error of every fallible raw operation.
class RawError {
 public:
  // Cancelled: the decode's work was cancelled (its message "cancelled").
  enum class Kind : std::uint8_t { NotRaw, Unsupported, Corrupt, Limit, Tiff, Cancelled };

  static RawError not_raw() { return RawError(Kind::NotRaw, {}); }
  static RawError unsupported(std::string detail) { return RawError(Kind::Unsupported, std::move(detail)); }
  static RawError corrupt(std::string detail) { return RawError(Kind::Corrupt, std::move(detail)); }
  static RawError limit(std::string detail) { return RawError(Kind::Limit, std::move(detail)); }
  static RawError from_tiff(tiff::TiffError e) { return RawError(std::move(e)); }
  static RawError cancelled() { return RawError(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  // detail is the text after the family's prefix (empty for NotRaw and Tiff).
  const std::string& detail() const { return detail_; }
  const std::optional<tiff::TiffError>& tiff_error() const { return tiff_; }
  // message is the display text.
  std::string message() const;

  bool operator==(const RawError&) const = default;

 private:
  RawError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  explicit RawError(tiff::TiffError e) : kind_(Kind::Tiff), tiff_(std::move(e)) {}
  Kind kind_;
  std::string detail_;
  std::optional<tiff::TiffError> tiff_;
};

// Samples is the sample list of a raw image: a std::vector whose new
// elements are left unwritten and whose lists of a megabyte or more live in
// the reusable pixel buffers (raster::PixelAllocator). A decoder writes
// every sample it makes room for (or asks for zeros: Samples<T>(n, 0)), so
// a whole image is neither cleared by one thread nor faulted afresh at
// every decode. A std::vector converts by copy (tables, tests); one that is
// being given up does not, so that no decoder copies a whole image where it
// meant to hand its buffer over.
template <class T>
struct Samples : raster::Pixels<T> {
  using Base = raster::Pixels<T>;
  using Base::Base;
  Samples() = default;
  Samples(const std::vector<T>& v) : Base(v.begin(), v.end()) {}
  Samples(std::vector<T>&&) = delete;

  friend bool operator==(const Samples& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
};

// zeroed_samples returns n samples of 0, cleared on the pool in pieces: for
// the decoders that leave the samples of short or damaged data unwritten,
// without one thread clearing a whole image.
template <class T>
Samples<T> zeroed_samples(std::size_t n) {
  Samples<T> s(n);
  raster::par_rows(std::span<T>(s), std::uint64_t{1} << 16,
                   [](std::uint64_t, std::span<T> piece) { std::fill(piece.begin(), piece.end(), T{}); });
  return s;
}

// RawData: 16-bit samples (almost every decoder) or 32-bit floats.
using RawData = std::variant<Samples<std::uint16_t>, Samples<float>>;

std::size_t sample_count(const RawData& data);

// Cfa is a colour filter pattern: colours 0 red, 1 green, 2 blue, row-major.
struct Cfa {
  std::vector<std::uint8_t> pattern;
  std::size_t width = 0;
  std::size_t height = 0;

  // bayer reads exactly four letters R, G or B; none otherwise.
  static std::optional<Cfa> bayer(std::string_view text);
  // bayer_static is bayer, else RGGB.
  static Cfa bayer_static(std::string_view text);
  // xtrans is the 6x6 X-Trans pattern.
  static Cfa xtrans();

  // shifted is the pattern seen from an origin moved x right and y down.
  Cfa shifted(std::size_t x, std::size_t y) const;
  bool is_bayer() const;
  // name spells the pattern (R, G, B, "?" for other entries).
  std::string name() const;
  // color_at is the colour of stored pixel (column, row); needs a valid pattern.
  std::uint8_t color_at(std::size_t column, std::size_t row) const {
    return pattern[(row % height) * width + (column % width)];
  }

  bool operator==(const Cfa&) const = default;
};

// BlackLevel in stored-sample units (the DNG black level model).
struct BlackLevel {
  std::vector<float> pattern{0.0f};
  std::vector<float> column_deltas;
  std::vector<float> row_deltas;
  std::size_t repeat_height = 1;
  std::size_t repeat_width = 1;

  static BlackLevel uniform(float value) {
    BlackLevel b;
    b.pattern = {value};
    return b;
  }
  bool operator==(const BlackLevel&) const = default;
};

struct Rect {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;

  // clipped cuts the rectangle to a width x height image.
  Rect clipped(std::size_t image_width, std::size_t image_height) const;
  bool operator==(const Rect&) const = default;
};

// Mat3 is a 3x3 matrix of doubles, element [row][column].
using Mat3 = color::Mat3;

// ColorData is the camera colour data (mostly DNG tags); absent stays absent.
struct ColorData {
  std::optional<Mat3> color_matrix1;
  std::optional<Mat3> color_matrix2;
  std::optional<Mat3> forward_matrix1;
  std::optional<Mat3> forward_matrix2;
  std::optional<Mat3> camera_calibration1;
  std::optional<Mat3> camera_calibration2;
  std::optional<std::array<double, 3>> analog_balance;
  std::optional<std::array<double, 3>> as_shot_neutral;
  std::optional<std::array<double, 2>> as_shot_white_xy;
  std::optional<double> baseline_sharpness;
  profile::ProfileLook look;
  double baseline_exposure = 0.0;
  std::optional<kelvin_presets::KelvinPresets> kelvin_presets;
  std::uint16_t calibration_illuminant1 = 0;
  std::uint16_t calibration_illuminant2 = 0;

  bool operator==(const ColorData&) const = default;
};

// StoredData: of the bytes a raw's data layout needs, those the file holds.
struct StoredData {
  std::uint64_t held = 0;
  std::uint64_t needed = 0;
  bool operator==(const StoredData&) const = default;
  // too_little: the file holds less than a hundredth of the data, too
  // little of it to be a picture: the rows it holds are a sliver above a
  // black frame (a card's file cut off after its first few kilobytes).
  bool too_little() const { return held < needed / 100; }
};

// RawInfo is a RawImage without its samples and levels.
struct RawInfo {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t samples_per_pixel = 1;
  std::uint32_t bits_per_sample = 16;
  RawFormat format = RawFormat::Dng;
  std::optional<Cfa> cfa;
  Rect active_area;
  Rect default_crop;
  std::uint8_t orientation = 0;
  std::optional<std::array<float, 3>> as_shot_multipliers;
  ColorData color;
  opcodes::OpcodeLists opcodes;
  meta::Metadata metadata;
  // cut_short: uncompressed raw data that the file ends inside (the rows
  // past its end develop black); set by the decoders that know the size.
  std::optional<StoredData> cut_short;
};

// Normalized is a raw's active area as black-subtracted, white-scaled f32
// samples after opcode lists 1 and 2, with the CFA shifted to the active
// area's origin (raw/normalize.cpp).
struct Normalized {
  raster::Pixels<float> data;  // width x height x channels, interleaved
  std::optional<Cfa> cfa;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 1;
};

// DevelopedRgb is a developed image: three f32 per pixel in camera RGB with
// white at 1.0.
using DevelopedRgb = raster::Image<raster::Rgb>;

// RawImage is a decoded camera raw.
struct RawImage {
  RawData data;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t samples_per_pixel = 1;
  std::uint32_t bits_per_sample = 16;
  RawFormat format = RawFormat::Dng;
  std::optional<Cfa> cfa;
  BlackLevel black_level;
  std::vector<float> white_level;  // per sample of a pixel; empty means 65535
  Rect active_area;
  Rect default_crop;  // relative to the active area's top-left corner
  std::uint8_t orientation = 0;
  std::optional<std::array<float, 3>> as_shot_multipliers;
  bool linearized = false;
  ColorData color;
  opcodes::OpcodeLists opcodes;
  meta::Metadata metadata;
  std::optional<StoredData> cut_short;  // as RawInfo's
  // hold: the reservation of the decode in the process's memory ledger
  // (base/ledger.hpp): what the samples take; the development grows it
  // while it works and whoever develops the image may keep it until the
  // picture is the one it keeps. None for an image made otherwise.
  base::ledger::SharedHold hold;

  // check validates dimensions, sample count (with_data), CFA and active area.
  [[nodiscard]] std::expected<void, RawError> check(bool with_data) const;
  RawInfo info() const;
  RawInfo into_info() &&;

  // saturation_points finds each CFA colour's sensor clip point.
  std::array<std::optional<std::uint16_t>, 3> saturation_points() const;
  // lift_clipped_samples raises samples at a clip point to the white level;
  // returns the number of samples changed. Given the clip points (those
  // saturation_points finds), it lifts at those.
  std::size_t lift_clipped_samples();
  std::size_t lift_clipped_samples(const std::array<std::optional<std::uint16_t>, 3>& points);

  // Raw development (raw/normalize.cpp, raw/develop.cpp, raw/binned.cpp;
  // include "raw/binned.hpp" for the binned results).
  //
  // normalized: the active area black-subtracted and scaled to white 1.0,
  // with opcode lists 1 and 2 applied.
  [[nodiscard]] std::expected<Normalized, RawError> normalized() const;
  // develop: normalise, demosaic at `quality` (0 fastest, 1 medium, 2 and
  // above best), apply opcode list 3 and the default crop.
  [[nodiscard]] std::expected<DevelopedRgb, RawError> develop(std::uint8_t quality) const;
  // develop_releasing develops as develop does and, where the development
  // runs by rows, gives the stored samples' memory back to the system as
  // the demosaic passes their rows, so the mosaic and the result are not
  // held whole at once; the image's samples are empty afterwards, and its
  // hold (made when it had none) holds the developed picture.
  //
  // Every development reserves what it holds at once before it allocates
  // (the image's hold grown, or a reservation of its own for the call),
  // and is refused as too large when that cannot fit the memory budget.
  [[nodiscard]] std::expected<DevelopedRgb, RawError> develop_releasing(std::uint8_t quality);
  // finish_demosaiced applies opcode list 3 and the default crop to an
  // image of the active area's size.
  DevelopedRgb finish_demosaiced(DevelopedRgb image) const;
  // develop_crop is the crop finish_demosaiced applies to width x height.
  Rect develop_crop(std::size_t width, std::size_t height) const;
  // can_bin tells whether binned development allows `factor`.
  bool can_bin(std::size_t factor) const;
  // bin averages factor x factor CFA blocks into RGB pixels with a clip mask;
  // none when binning is not possible (full development needed instead).
  [[nodiscard]] std::expected<std::optional<binned::Binned>, RawError> bin(std::size_t factor, bool keep_max,
                                                                           float clip) const;
  // develop_binned keeps the block maximum of clipped channels.
  [[nodiscard]] std::expected<std::optional<DevelopedRgb>, RawError> develop_binned(std::size_t factor,
                                                                                   float clip) const;
  // develop_binned_masked gives plain means and the clip mask.
  [[nodiscard]] std::expected<std::optional<binned::Binned>, RawError> develop_binned_masked(std::size_t factor,
                                                                                            float clip) const;
};

// orientation_from_exif maps an EXIF orientation value to 0..7 (0 outside 1-8).
std::uint8_t orientation_from_exif(std::uint64_t value);

// kImageLimit is the largest pixel or sample count of an image (2^30).
inline constexpr std::uint64_t kImageLimit = std::uint64_t{1} << 30;

}  // namespace raw
