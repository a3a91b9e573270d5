// Sensor clip points and the lifting of clipped samples to white.
//
// Many sensors clip below the declared white level, per colour at a slightly
// different level. A clear histogram peak just below white, with nothing
// above it, marks such a clip point; DNG and CFA-TIFF decoding raise every
// sample at or above it to the white level so that clipped highlights
// develop as white.
#include <cmath>
#include <limits>
#include <vector>

#include "raw/internal/levels.hpp"
#include "raw/raw.hpp"

namespace raw {

namespace {

// The colour of stored pixel (column, row): 0, 1, or 2 (entries above 2
// count as blue).
std::size_t colour_of(const Cfa& cfa, std::size_t column, std::size_t row) {
  return std::min<std::size_t>(cfa.pattern[(row % cfa.height) * cfa.width + (column % cfa.width)], 2);
}

}  // namespace

std::array<std::optional<std::uint16_t>, 3> RawImage::saturation_points() const {
  std::array<std::optional<std::uint16_t>, 3> points{};
  const auto* samples = std::get_if<std::vector<std::uint16_t>>(&data);
  if (!samples || !cfa) return points;
  if (cfa->width < 1 || cfa->width > 16 || cfa->height < 1 || cfa->height > 16 ||
      cfa->pattern.size() != cfa->width * cfa->height || samples_per_pixel != 1)
    return points;
  std::size_t pixels = 0;
  if (__builtin_mul_overflow(width, height, &pixels) || pixels != samples->size()) return points;

  const float white = white_level.empty() ? 65535.0f : white_level[0];
  const float black = internal::Levels::mean_black(black_level);
  if (!std::isfinite(white) || white > 65535.0f || !(white > black)) return points;
  if (!std::isfinite(black) || black < 0.0f) return points;
  const Rect& a = active_area;
  std::size_t right = 0, bottom = 0;
  if (__builtin_add_overflow(a.x, a.width, &right) || right > width || __builtin_add_overflow(a.y, a.height, &bottom) ||
      bottom > height)
    return points;

  const float span = white - black;
  const auto mid = static_cast<std::int64_t>(std::max(0.0f, std::ceil(black + 0.5f * span)));
  const auto top = static_cast<std::int64_t>(white);  // white is within 0 .. 65535 here
  const auto band = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(0.01f * span)), 1);
  if (!(mid + 64 < top)) return points;

  // Histogram of the active area: 65,536 bins x 3 colours.
  std::vector<std::uint32_t> hist(65536 * 3, 0);
  std::uint64_t totals[3] = {0, 0, 0};
  for (std::size_t r = a.y; r < bottom; ++r) {
    const std::uint16_t* row = samples->data() + r * width;
    for (std::size_t c = a.x; c < right; ++c) {
      const std::size_t k = colour_of(*cfa, c, r);
      ++totals[k];
      ++hist[std::size_t{row[c]} * 3 + k];
    }
  }
  auto count = [&](std::int64_t bin, std::size_t k) -> std::uint64_t { return hist[static_cast<std::size_t>(bin) * 3 + k]; };

  for (std::size_t k = 0; k < 3; ++k) {
    std::int64_t peak = mid;
    std::uint64_t n = 0;
    for (std::int64_t bin = mid; bin < top; ++bin) {
      if (count(bin, k) >= n) {
        n = count(bin, k);
        peak = bin;
      }
    }
    const double needed = std::max(0.0001 * static_cast<double>(totals[k]), 100.0);
    if (static_cast<double>(n) < needed) continue;
    if (!(static_cast<float>(peak) < white - 0.03f * span)) continue;
    std::uint64_t below = 0;
    for (std::int64_t bin = std::max<std::int64_t>(peak - 64, 0); bin < peak; ++bin) below += count(bin, k);
    const std::uint64_t floor = peak == 0 ? 16 : 16 * std::max<std::uint64_t>(below / 64, 1);
    if (n < floor) continue;
    std::uint64_t above = 0;
    for (std::int64_t bin = peak + band + 1; bin <= 65535; ++bin) above += count(bin, k);
    if (static_cast<double>(above) > 0.02 * static_cast<double>(n)) continue;
    points[k] = static_cast<std::uint16_t>(peak);
  }
  return points;
}

std::size_t RawImage::lift_clipped_samples() {
  const auto points = saturation_points();
  if (!points[0] && !points[1] && !points[2]) return 0;
  std::uint16_t target = 65535;
  if (!white_level.empty()) {
    const float w = std::round(white_level[0]);
    target = !(w > 0.0f) ? 0 : w >= 65535.0f ? 65535 : static_cast<std::uint16_t>(w);
  }
  auto* samples = std::get_if<std::vector<std::uint16_t>>(&data);
  if (!cfa || !samples) return 0;
  std::size_t changed = 0;
  const Rect& a = active_area;
  for (std::size_t r = a.y; r < a.y + a.height; ++r) {
    std::uint16_t* row = samples->data() + r * width;
    for (std::size_t c = a.x; c < a.x + a.width; ++c) {
      const auto& p = points[colour_of(*cfa, c, r)];
      if (p && row[c] >= *p && row[c] < target) {
        row[c] = target;
        ++changed;
      }
    }
  }
  return changed;
}

}  // namespace raw
