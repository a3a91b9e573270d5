// Merge frames: one source photo of an HDR or panorama merge, loaded as an
// oriented, working-size, scene-linear RGB image with its exposure, colour
// description, metadata and the lens corrections held back from its pixels.
// MergeError is the error of the whole merge core and of its callers.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "meta/metadata.hpp"
#include "raster/image.hpp"
#include "raw/opcodes.hpp"
#include "raw/raw.hpp"

namespace merge {

// FrameFault: why an HDR merge could not take a photo: its exposure could
// not be tied to the others' (`unmeasured`), or the photo alone shows
// nothing to measure it by: it is black, white, or has no pixel that is
// neither in its shadows nor clipped.
enum class FrameFault : std::uint8_t { unmeasured, black, white, no_pixels };

// fault_part: the photos `names` (joined already, `count` of them) with
// their fault: "IMG_2.jpg is black", "IMG_1.jpg, IMG_3.jpg are white",
// "IMG_4.jpg could not be measured".
std::string fault_part(std::string_view names, std::size_t count, FrameFault fault);

// faults_text: the reason of a merge refused for the photos named, each
// `names[k]` with `faults[k]`: the photos whose exposure could not be
// measured alone as kUnmeasured says; else "too few photos left to merge: "
// and each fault's part, black, white, no usable pixels and unmeasured in
// turn, joined by "; ".
std::string faults_text(const std::vector<std::string>& names, const std::vector<FrameFault>& faults);

// MergeError: the six failures of a merge, each with its display text.
class MergeError {
 public:
  enum class Kind : std::uint8_t { TooFew, Incompatible, Read, Unsupported, Cancelled, Write };

  static MergeError too_few(std::uint64_t selected, std::uint64_t needed) {
    MergeError e(Kind::TooFew, {});
    e.selected_ = selected;
    e.needed_ = needed;
    return e;
  }
  static MergeError incompatible(std::string text) { return MergeError(Kind::Incompatible, std::move(text)); }
  static MergeError read(std::string text) { return MergeError(Kind::Read, std::move(text)); }
  static MergeError unsupported(std::string text) { return MergeError(Kind::Unsupported, std::move(text)); }
  static MergeError cancelled() { return MergeError(Kind::Cancelled, {}); }
  static MergeError write(std::string text) { return MergeError(Kind::Write, std::move(text)); }
  // unmeasured: an HDR bracket whose photos (by index) the pixels could not
  // tie to the others' exposures; Incompatible, its text naming them by
  // number ("photo 3").
  static MergeError unmeasured(std::vector<std::size_t> frames);
  // unusable: the same for photos with their faults (one per photo), its
  // text faults_text's of "photo 3" ….
  static MergeError unusable(std::vector<std::size_t> frames, std::vector<FrameFault> faults);

  Kind kind() const { return kind_; }
  // text is the variant's message (empty for TooFew and Cancelled).
  const std::string& text() const { return text_; }
  std::uint64_t selected() const { return selected_; }
  std::uint64_t needed() const { return needed_; }
  // frames: the photos an unmeasured or unusable error names, by index
  // (ascending), and the fault of each.
  const std::vector<std::size_t>& frames() const { return frames_; }
  const std::vector<FrameFault>& faults() const { return faults_; }
  // renamed: the same error of photos named by `index[k]` for photo k
  // (out of range: left as it is), with `more` photos and their faults
  // besides.
  MergeError renamed(const std::vector<std::size_t>& index,
                     const std::vector<std::pair<std::size_t, FrameFault>>& more = {}) const;
  // message is the display text.
  std::string message() const;

  bool operator==(const MergeError&) const = default;

 private:
  MergeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint64_t selected_ = 0;
  std::uint64_t needed_ = 0;
  std::vector<std::size_t> frames_;
  std::vector<FrameFault> faults_;
};

// kUnmeasured: the start of an unmeasured error's text, before the photos.
inline constexpr std::string_view kUnmeasured = "the exposures of these photos could not be measured: ";

namespace frame {

using Mat3 = raw::Mat3;

// FrameColor: how a frame's RGB relates to colour: a developed raw's colour
// data (camera RGB), or a matrix from the image's linear RGB to XYZ (D50).
class FrameColor {
 public:
  static FrameColor from_raw(raw::ColorData data) {
    FrameColor c;
    c.value_ = std::make_unique<raw::ColorData>(std::move(data));
    return c;
  }
  static FrameColor from_rgb(const Mat3& to_xyz_d50) {
    FrameColor c;
    c.value_ = to_xyz_d50;
    return c;
  }

  FrameColor() : value_(Mat3::IDENTITY) {}
  FrameColor(FrameColor&&) noexcept = default;
  FrameColor& operator=(FrameColor&&) noexcept = default;

  // clone is a deep copy (a Raw record is copied into a new allocation).
  FrameColor clone() const;

  // raw is the colour data of a Raw frame colour, else null.
  const raw::ColorData* raw() const {
    const auto* p = std::get_if<std::unique_ptr<raw::ColorData>>(&value_);
    return p ? p->get() : nullptr;
  }
  // rgb is the matrix of an Rgb frame colour, else null.
  const Mat3* rgb() const { return std::get_if<Mat3>(&value_); }

 private:
  std::variant<Mat3, std::unique_ptr<raw::ColorData>> value_;
};

struct Frame {
  std::optional<double> exposure;  // stops: log2(t × ISO ÷ N²)
  FrameColor frame_color;
  meta::Metadata metadata;
  raster::Image<raster::Rgb> image;
  std::vector<raw::opcodes::Opcode> lens_ops;
  double baseline_exposure = 0.0;
  float clip_level = 1.0f;
  bool from_raw = false;
  // fine: its samples are finer than 8 bits (a raw, a 16-bit or a
  // floating-point picture), so that its shadows measure as a raw's do.
  bool fine = false;
  std::uint8_t orientation = 0;  // EXIF orientation minus one; 0 upright
  // full_width, full_height: the photo's size before a preview reduced its
  // image (0: the image's own size); turned with the image.
  std::uint64_t full_width = 0;
  std::uint64_t full_height = 0;

  // full_size: the photo's size before any reduction, as (width, height).
  std::pair<std::uint64_t, std::uint64_t> full_size() const;
  // orient turns the image upright when its orientation is not 0, and then
  // drops the lens corrections (they describe the unturned image).
  void orient();
};

// ColourHook may replace a raw's colour data before development; it is
// called from several loads at once.
using ColourHook = std::function<std::optional<raw::ColorData>(raw::RawImage&, std::span<const std::uint8_t>)>;

// exposure_of is log2(t × ISO ÷ N²) from a metadata record, or none without
// a usable exposure time.
std::optional<double> exposure_of(const meta::Metadata& m);

// clip_estimate is the level at which the image's pixels count as clipped.
float clip_estimate(const raster::Image<raster::Rgb>& image);

// load_frame_with loads one source from the bytes of its file: a camera raw
// is decoded and developed, any other file decoded as an ordinary image;
// `max_size` bounds both sides of the loaded image. Fails only with Read.
[[nodiscard]] std::expected<Frame, MergeError> load_frame_with(std::span<const std::uint8_t> bytes,
                                                               std::optional<std::uint64_t> max_size, bool orient,
                                                               const ColourHook& colour_hook);

// picture_key: a picture in 64 bits (FNV-1a over its size and its
// values' bits), to order frames by what they show.
template <class Pixel>
std::uint64_t picture_key(const raster::Image<Pixel>& image) {
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](std::uint64_t v) {
    for (int b = 0; b < 8; ++b) {
      h ^= (v >> (8 * b)) & 0xFF;
      h *= 1099511628211ull;
    }
  };
  mix(image.width);
  mix(image.height);
  for (const Pixel& p : image.pixels) {
    if constexpr (std::is_same_v<Pixel, float>) {
      mix(std::bit_cast<std::uint32_t>(p));
    } else {
      for (const float v : p) mix(std::bit_cast<std::uint32_t>(v));
    }
  }
  return h;
}

}  // namespace frame
}  // namespace merge
