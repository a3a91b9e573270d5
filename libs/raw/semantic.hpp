// DNG semantic masks: single-channel images in IFDs of their own, named
// (sky, skin, hair ...), read from a file and resampled onto the crop of the
// developed image as 8-bit mattes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "raster/image.hpp"
#include "raw/raw.hpp"
#include "tiff/tiff.hpp"

namespace raw::semantic {

// MaskArea places a mask at (left, top) of a frame spanning the image.
struct MaskArea {
  std::uint32_t top = 0;
  std::uint32_t left = 0;
  std::uint32_t frame_width = 0;
  std::uint32_t frame_height = 0;
  bool operator==(const MaskArea&) const = default;
};

struct SemanticMask {
  std::string name;                        // SemanticName, never empty
  std::optional<std::string> instance_id;  // SemanticInstanceID
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint16_t> values;  // 0 outside .. 65535 fully inside
  std::optional<MaskArea> mask_area;  // MaskSubArea

  // value_at samples the mask bilinearly at (x, y) in frame pixels (pixel
  // centres at +0.5), 0 outside; 0..1.
  float value_at(double x, double y) const;

  // developed resamples the mask onto the crop (sensor pixels) of a
  // full_width x full_height image; none for an empty crop or mask, or an
  // output above 33,554,432 pixels.
  std::optional<raster::Image<std::uint8_t>> developed(std::size_t full_width, std::size_t full_height,
                                                       const Rect& crop) const;

  bool operator==(const SemanticMask&) const = default;
};

// kMaxMaskPixels bounds a mask and a developed mask (2^25).
inline constexpr std::uint64_t kMaxMaskPixels = std::uint64_t{1} << 25;

// read_mask reads one mask IFD of a file; none when it is no usable mask.
std::optional<SemanticMask> read_mask(std::span<const std::uint8_t> file, const tiff::Ifd& ifd, tiff::ByteOrder order);

// semantic_masks lists the masks of a file in IFD order: IFDs whose
// PhotometricInterpretation is 52527 or NewSubfileType 65540, at most the
// first 16 of them; an empty list for bytes that are not a readable TIFF.
std::vector<SemanticMask> semantic_masks(std::span<const std::uint8_t> bytes);

// float_to_mask converts a float sample: NaN and infinities to 0, others
// clamped to 0..1, times 65535, rounded half away from zero.
std::uint16_t float_to_mask(float v);

}  // namespace raw::semantic
