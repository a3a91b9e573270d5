/*
 * Estimates levels and the Bayer layout from sample values or EXIF data, giving a fixed fall-back
 * or an empty result where the evidence is too thin. The functions share no state and call none of
 * each other. The white estimate works on a flat list of values, such as the thinned rows that the
 * row sampler returns, while the black estimate reads the full sample grid by stride.
 */
#include "raw/vendor/estimates.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace raw::vendor {

std::vector<std::uint16_t> active_rows(std::span<const std::uint16_t> samples, std::size_t stride,
                                       const Rect& area) {
  std::vector<std::uint16_t> out;
  // The | 1 keeps the step odd, so the rows taken alternate between both parities of a 2x2
  // pattern. Height 1024 gives 2 | 1 = 3, hence 342 rows.
  const std::size_t step = (area.height / 512) | 1;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (std::size_t k = 0; k < area.height; k += step) {
    // Each sum and product is tested before it is formed, so a huge area cannot wrap round to a
    // valid index.
    if (area.y > kMax - k) break;
    const std::size_t row = area.y + k;
    if (stride != 0 && row > kMax / stride) continue;
    const std::size_t start = row * stride;
    if (start > kMax - area.x) continue;
    const std::size_t begin = start + area.x;
    if (begin > kMax - area.width) continue;
    const std::size_t end = begin + area.width;
    if (end > samples.size()) continue;
    out.insert(out.end(), samples.begin() + static_cast<std::ptrdiff_t>(begin),
               samples.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

float white_from_data(std::span<const std::uint16_t> values, std::uint32_t bits) {
  const std::size_t bins = bits == 0 ? 2 : std::size_t{1} << std::min<std::uint32_t>(bits, 16);
  const float full = static_cast<float>(bins - 1);
  const std::size_t n = values.size();
  // From 4,000,000 values on, only every s-th is counted; counts are multiplied by s again before
  // they are compared with t.
  const std::size_t s = std::max<std::size_t>(n / 2000000, 1);
  std::vector<std::uint64_t> hist(bins, 0);
  for (std::size_t i = 0; i < n; i += s)
    if (values[i] < bins) ++hist[values[i]];
  const std::uint64_t t = std::max<std::uint64_t>(n / 20000, 16);
  std::uint64_t running = 0;
  std::optional<std::size_t> top;
  for (std::size_t v = bins; v-- > 0;) {
    running += hist[v] * s;
    // Walking down from the top, a few stray hot values are passed over: with t = 16 the ninth
    // value counted sets the top.
    if (running > t / 2) {
      top = v;
      break;
    }
  }
  if (!top) return full;
  const std::size_t v = *top;
  const std::size_t w = std::max<std::size_t>(v / 256, 1);
  const std::size_t lo = v - std::min(w, v);
  std::uint64_t p = 0, q = 0;
  for (std::size_t i = lo; i < bins; ++i) p += hist[i];
  const std::size_t below = std::min(w, lo);
  for (std::size_t i = lo - below; i < lo; ++i) q += hist[i];
  // A top at 16383 gives w = 63 and lo = 16320. The pile p from lo up must outweigh the equally
  // wide band q below it more than fourfold, or the values are taken as a smooth tail without
  // clipping.
  if (static_cast<float>(v) <= 0.5f * full || p * s < t || p < 4 * q + 4) return full;
  return static_cast<float>(lo);
}

BlackLevel black_from_columns(std::span<const std::uint16_t> samples, std::size_t stride,
                              std::size_t first_column, std::size_t end_column, std::size_t first_row,
                              std::size_t end_row, const Rect& origin) {
  const std::size_t rows = samples.size() / std::max<std::size_t>(stride, 1);
  end_row = std::min(end_row, rows);
  if (first_row >= end_row) return BlackLevel::uniform(0.0f);
  end_column = std::min(end_column, stride);
  // A stride of 0 ends here too, since end_column is then 0.
  if (first_column >= end_column) return BlackLevel::uniform(0.0f);
  std::array<double, 4> sums{};
  std::array<std::uint64_t, 4> counts{};
  for (std::size_t y = first_row; y < end_row; ++y) {
    const std::size_t py = (y ^ origin.y) & 1;
    const std::uint16_t* row = samples.data() + y * stride;
    for (std::size_t x = first_column; x < end_column; ++x) {
      // Index k runs left to right, then down, relative to the origin: with origin.x = 1, column 0
      // counts as position 1.
      const std::size_t k = 2 * py + ((x ^ origin.x) & 1);
      sums[k] += static_cast<double>(row[x]);
      ++counts[k];
    }
  }
  BlackLevel b;
  b.repeat_height = b.repeat_width = 2;
  b.pattern.assign(4, 0.0f);
  for (std::size_t k = 0; k < 4; ++k) {
    if (counts[k] == 0) return BlackLevel::uniform(0.0f);
    b.pattern[k] = static_cast<float>(sums[k] / static_cast<double>(counts[k]));
  }
  return b;
}

std::optional<Cfa> cfa_from_exif(const tiff::Tiff& tiff) {
  const tiff::Ifd* exif = tiff.exif();
  if (!exif) return std::nullopt;
  auto b = exif->bytes(41730);
  if (!b || b->size() != 8) return std::nullopt;
  // The repeat counts are accepted in either byte order, whatever the order of the file.
  auto two = [&](std::size_t i) { return ((*b)[i] == 0 && (*b)[i + 1] == 2) || ((*b)[i] == 2 && (*b)[i + 1] == 0); };
  if (!two(0) || !two(2)) return std::nullopt;
  static constexpr std::array<std::pair<std::array<std::uint8_t, 4>, const char*>, 4> kNames = {{
      {{0, 1, 1, 2}, "RGGB"}, {{2, 1, 1, 0}, "BGGR"}, {{1, 0, 2, 1}, "GRBG"}, {{1, 2, 0, 1}, "GBRG"}}};
  for (const auto& [codes, name] : kNames)
    if (std::equal(codes.begin(), codes.end(), b->begin() + 4)) return Cfa::bayer_static(name);
  return std::nullopt;
}

}  // namespace raw::vendor
