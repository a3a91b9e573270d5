// heif::orient: the clean aperture, rotation and mirror of a HEIF item,
// applied to converted 16-bit samples in the order the item lists them.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "heif/bmff.hpp"
#include "heif/samples.hpp"

namespace heif::orient {

struct Rect {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool operator==(const Rect&) const = default;
};

// crop_rect: the rectangle a clean aperture selects in a w x h image.
[[nodiscard]] std::expected<Rect, Error> crop_rect(std::uint64_t w, std::uint64_t h, const Clap& clap);

// odd_crop: some clean aperture (checked against the size at its place in
// the list) starts at an odd column or row.
[[nodiscard]] std::expected<bool, Error> odd_crop(std::uint64_t w, std::uint64_t h,
                                                  const std::vector<Transform>& transforms);

// displayed_size: the size after the transforms.
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::uint64_t>, Error> displayed_size(
    std::uint64_t w, std::uint64_t h, const std::vector<Transform>& transforms);

struct Image {
  Samples samples;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint32_t channels = 3;
};

// apply runs the transforms over the image.
[[nodiscard]] std::expected<Image, Error> apply(Image image, const std::vector<Transform>& transforms);

}  // namespace heif::orient
