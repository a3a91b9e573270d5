// The histogram behind the sensor clip points (raw/saturation.cpp): per
// colour, the active area's samples from 64 below the half-way level up.
// It can be filled piece by piece from several threads at once, so that a
// decoder counts each chunk as soon as the chunk is in place, while its
// samples are still in the cache, instead of in a pass over the whole
// mosaic afterwards. Counts are sums, so the result does not depend on the
// order of the pieces or on the thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "raw/raw.hpp"

namespace raw::internal {

class ClipHistogram {
 public:
  using Points = std::array<std::optional<std::uint16_t>, 3>;

  // of: the histogram of an image of this shape, pattern and levels (its
  // samples are not looked at), or none when the analysis finds no clip
  // point in such an image whatever its samples.
  static std::unique_ptr<ClipHistogram> of(const RawImage& image);

  // add counts the samples of rows [r0, r1) and columns [c0, c1) (the
  // part inside the active area) of the 16-bit mosaic `samples`, whose
  // rows are the image's width apart. Each sample must be counted once.
  void add(const std::uint16_t* samples, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1);

  // points: each colour's clip point from what was counted.
  Points points();

  ClipHistogram(const ClipHistogram&) = delete;
  ClipHistogram& operator=(const ClipHistogram&) = delete;

 private:
  ClipHistogram() = default;
  std::unique_ptr<std::uint32_t[]> take();
  void give(std::unique_ptr<std::uint32_t[]> h);

  std::vector<std::uint8_t> colour_;  // the pattern's colour codes (0, 1, 2)
  std::size_t cw_ = 1, ch_ = 1, width_ = 0;
  Rect area_;
  float white_ = 0, span_ = 0;
  std::int64_t mid_ = 0, top_ = 0, band_ = 1;
  std::size_t lo_ = 0, bins_ = 0;
  // Partial histograms (3 × bins each): every piece counts into one that
  // no other piece is using, so at most as many exist as pieces ran at once.
  std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint32_t[]>> free_;
};

// lift is RawImage::lift_clipped_samples at the given points, telling
// `lifted` of every sample it lifts (its image row and column; from
// several threads at once, rows apart).
std::size_t lift(RawImage& image, const ClipHistogram::Points& points,
                 const std::function<void(std::size_t row, std::size_t column)>* lifted);

}  // namespace raw::internal
