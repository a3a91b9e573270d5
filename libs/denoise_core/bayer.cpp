/*
 * Recognises the colour layout of a 2 × 2 cell and cuts a tile of a mosaic into four planes of one
 * colour position each. A Layout's x and y are 0 or 1, the range pack_tile accepts for red_x and
 * red_y. pack_tile checks its arguments before it writes, then takes coordinates past an edge
 * through reflect.
 */
#include "denoise_core/bayer.hpp"

#include "base/parallel.hpp"

namespace denoise_core::bayer {

std::optional<Layout> Layout::from_cell(std::uint32_t cell) {
  int red = -1, blue = -1, greens = 0;
  for (int k = 0; k < 4; ++k) {
    const std::uint32_t code = (cell >> (8 * k)) & 0xFF;
    if (code == 0 && red < 0) red = k;
    if (code == 2 && blue < 0) blue = k;
    if (code == 1) ++greens;
  }
  // Positions run 0, 1 on the top row and 2, 3 below, so both diagonals, 0 with 3 and 1 with 2,
  // add up to 3.
  if (greens != 2 || red < 0 || blue < 0 || red + blue != 3) return std::nullopt;
  return Layout{static_cast<std::uint32_t>(red % 2), static_cast<std::uint32_t>(red / 2)};
}

std::uint64_t reflect(std::int64_t k, std::uint64_t n) {
  if (n <= 1) return 0;
  // With n = 4 the period is 6: k = −1 becomes 5 and folds to 1, and k = 4 folds to 2. The period
  // is even, so a mirrored sample keeps its colour.
  const auto period = static_cast<std::int64_t>(2 * n - 2);
  std::int64_t m = k % period;
  // `%` keeps the sign of k, so negative remainders move up by one period.
  if (m < 0) m += period;
  const auto um = static_cast<std::uint64_t>(m);
  return um < n ? um : 2 * n - 2 - um;
}

bool pack_tile(std::span<const float> mosaic, std::uint64_t width, std::uint64_t height, std::uint32_t red_x,
               std::uint32_t red_y, std::uint64_t x, std::uint64_t y, std::uint64_t tile, std::span<float> out) {
  std::uint64_t t2 = 0, n = 0, area = 0;
  if (red_x > 1 || red_y > 1 || width == 0 || height == 0 || tile == 0) return false;
  if (__builtin_mul_overflow(tile, tile, &t2) || __builtin_mul_overflow(t2, 4, &n) || out.size() != n) return false;
  if (__builtin_mul_overflow(width, height, &area) || mosaic.size() != area) return false;
  // The furthest coordinate read: 2(x + T − 1) + 1 must fit a signed 64-bit value.
  std::uint64_t far = 0;
  // This bound leaves room for the doubling and the casts to signed values below.
  if (__builtin_add_overflow(x, tile, &far) || far > (UINT64_MAX >> 3)) return false;
  if (__builtin_add_overflow(y, tile, &far) || far > (UINT64_MAX >> 3)) return false;
  constexpr int dxs[4] = {0, 1, 0, 1}, dys[4] = {0, 0, 1, 1};
  // The four planes side by side.
  base::parallel_for_each(4, [&](std::size_t p) {
    // Each plane has its own t2 floats, so the four calls never write the same element.
    float* plane = out.data() + static_cast<std::uint64_t>(p) * t2;
    // The row's columns 2(x + i) + dx − rx; read straight when they all lie
    // inside the mosaic, mirrored otherwise.
    const std::int64_t first = static_cast<std::int64_t>(2 * x + static_cast<std::uint64_t>(dxs[p])) - red_x;
    // With width 8, tile 4 and x = 0, plane 0 reads columns 0 to 6 when red_x is 0, but starts at
    // −1 and is mirrored when red_x is 1.
    const bool inside = first >= 0 && first + static_cast<std::int64_t>(2 * (tile - 1)) < static_cast<std::int64_t>(width);
    for (std::uint64_t j = 0; j < tile; ++j) {
      const std::uint64_t Y = reflect(static_cast<std::int64_t>(2 * (y + j) + dys[p]) - red_y, height);
      const float* row = mosaic.data() + Y * width;
      float* dst = plane + j * tile;
      if (inside) {
        const float* src = row + first;
        for (std::uint64_t i = 0; i < tile; ++i) dst[i] = src[2 * i];
        continue;
      }
      for (std::uint64_t i = 0; i < tile; ++i) {
        dst[i] = row[reflect(static_cast<std::int64_t>(2 * (x + i) + dxs[p]) - red_x, width)];
      }
    }
  });
  return true;
}

}  // namespace denoise_core::bayer
