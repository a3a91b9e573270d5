/*
 * Turns a linear photo into numbers by which shots can be ranked and compared. The clipped
 * fraction is counted on the full-size pixels, while sharpness and signature both work on the
 * small encoded plane from luma. They rely on that plane being at least 8 × 8, which gives the
 * Laplacian inner pixels and each signature cell a pixel of its own. Signatures are centred and
 * scaled to unit length when made, so similarity needs only a dot product.
 */
#include "pipeline/cull.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "pipeline/internal/order.hpp"

namespace pipeline::cull {

namespace {

float encode(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

std::uint64_t round_size(double v) { return static_cast<std::uint64_t>(std::round(v)); }

}  // namespace

raster::Image<float> luma(const raster::Image<raster::Rgb>& img) {
  // An empty image is treated as 1 × 1 to keep the divisions below defined; the empty flag then
  // prevents any pixel read, and the result is an 8 × 8 black plane.
  const std::uint64_t w = std::max<std::uint64_t>(img.width, 1), h = std::max<std::uint64_t>(img.height, 1);
  // The cap at 1 means only the minimum of 8 can enlarge a side: 5000 × 10 has scale 0.1024 and
  // would become 512 × 1, so its height is raised to 8.
  const double scale = std::min(512.0 / static_cast<double>(std::max(w, h)), 1.0);
  const std::uint64_t W = std::max<std::uint64_t>(round_size(static_cast<double>(w) * scale), 8);
  const std::uint64_t H = std::max<std::uint64_t>(round_size(static_cast<double>(h) * scale), 8);
  auto out = raster::Image<float>::uninitialized(W, H);
  const bool empty = img.pixels.empty();
  raster::par_rows(out.pixels, W, [&](std::uint64_t Y, std::span<float> row) {
    const std::uint64_t y0 = Y * h / H;
    // When a side is enlarged, the range could be empty, so it is widened to one row: with h = 4
    // and H = 8, Y = 0 gives 0 to 0, which becomes 0 to 1.
    const std::uint64_t y1 = std::min(std::max((Y + 1) * h / H, y0 + 1), h);
    for (std::uint64_t X = 0; X < W; ++X) {
      const std::uint64_t x0 = X * w / W;
      const std::uint64_t x1 = std::min(std::max((X + 1) * w / W, x0 + 1), w);
      double sum = 0.0;
      std::uint64_t n = 0;
      if (!empty) {
        for (std::uint64_t y = y0; y < y1; ++y) {
          for (std::uint64_t x = x0; x < x1; ++x) {
            const auto& c = img.pixels[y * img.width + x];
            sum += 0.2627f * c[0] + 0.678f * c[1] + 0.0593f * c[2];
            ++n;
          }
        }
      }
      // The mean is taken in linear light and encoded only afterwards; encoding each pixel first
      // would give a different, darker mean for mixed blocks.
      row[X] = encode(n ? static_cast<float>(sum / static_cast<double>(n)) : 0.0f);
    }
  });
  return out;
}

double clipped(const raster::Image<raster::Rgb>& img) {
  std::uint64_t n = 0;
  for (const auto& c : img.pixels) {
    // A NaN channel fails both comparisons, so it neither makes a pixel hot nor lets it count as
    // black.
    const bool hot = c[0] >= 0.985f || c[1] >= 0.985f || c[2] >= 0.985f;
    const bool black = c[0] <= 0.002f && c[1] <= 0.002f && c[2] <= 0.002f;
    if (hot || black) ++n;
  }
  return static_cast<double>(n) / static_cast<double>(std::max<std::size_t>(img.pixels.size(), 1));
}

double sharpness(const raster::Image<raster::Rgb>& img) {
  const raster::Image<float> L = luma(img);
  const std::uint64_t W = L.width, H = L.height;
  auto at = [&](std::uint64_t x, std::uint64_t y) { return L.pixels[y * W + x]; };
  std::vector<double> blocks;
  // The outermost pixels are left out because the Laplacian reads all four neighbours. Blocks at
  // the right and bottom may be smaller, so each is divided by its own count: for H = 48 the last
  // block covers rows 33 to 46.
  for (std::uint64_t by = 1; by < H - 1; by += 16) {
    for (std::uint64_t bx = 1; bx < W - 1; bx += 16) {
      double sum = 0.0;
      std::uint64_t n = 0;
      for (std::uint64_t y = by; y < std::min(by + 16, H - 1); ++y) {
        for (std::uint64_t x = bx; x < std::min(bx + 16, W - 1); ++x) {
          const double lap = 4.0 * at(x, y) - at(x - 1, y) - at(x + 1, y) - at(x, y - 1) - at(x, y + 1);
          sum += lap * lap;
          ++n;
        }
      }
      blocks.push_back(sum / static_cast<double>(n));
    }
  }
  if (blocks.empty()) return 0.0;
  // With 12 blocks, 0.9 · 12 = 10.8 selects index 10, the eleventh smallest. A sharp subject can
  // therefore set the score although most of the frame is blurred.
  const std::size_t k = std::min(static_cast<std::size_t>(0.9 * static_cast<double>(blocks.size())), blocks.size() - 1);
  // nth_element needs a consistent ordering, which plain < does not give if a NaN is among the
  // values.
  std::nth_element(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(k), blocks.end(),
                   [](double a, double b) { return internal::total_less(a, b); });
  // The score rises from 0 and levels off towards 100: a block value of 0.012 gives about 63.
  return 100.0 * (1.0 - std::exp(-blocks[k] / 0.012));
}

Signature signature(const raster::Image<raster::Rgb>& img) {
  const raster::Image<float> L = luma(img);
  const std::uint64_t W = L.width, H = L.height;
  Signature s{};
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint64_t r = i / 8, c = i % 8;
    // Each cell ends where the next begins, so the 64 cells cover the plane without gaps or
    // overlap even when a side is not a multiple of 8.
    const std::uint64_t y0 = r * H / 8, y1 = (r + 1) * H / 8, x0 = c * W / 8, x1 = (c + 1) * W / 8;
    double sum = 0.0;
    std::uint64_t n = 0;
    for (std::uint64_t y = y0; y < y1; ++y) {
      for (std::uint64_t x = x0; x < x1; ++x) {
        sum += L.pixels[y * W + x];
        ++n;
      }
    }
    s[i] = static_cast<float>(sum / static_cast<double>(std::max<std::uint64_t>(n, 1)));
  }
  // The mean and the norm in double, so that equal cells give exact zeros.
  double mean = 0.0;
  for (float v : s) mean += v;
  mean /= 64.0;
  std::array<double, 64> d{};
  double ss = 0.0;
  for (std::size_t i = 0; i < 64; ++i) {
    d[i] = static_cast<double>(s[i]) - mean;
    ss += d[i] * d[i];
  }
  // The lower limit turns a flat photo into 64 zeros instead of 0 / 0. Such a signature has
  // similarity 0 with every finite signature, itself included.
  const double norm = std::max(std::sqrt(ss), 1e-6);
  for (std::size_t i = 0; i < 64; ++i) s[i] = static_cast<float>(d[i] / norm);
  return s;
}

double similarity(const Signature& a, const Signature& b) {
  double d = 0.0;
  for (std::size_t i = 0; i < 64; ++i) d += static_cast<double>(a[i]) * b[i];
  // Rounding to float can push the product of two unit vectors slightly past ±1.
  return std::clamp(d, -1.0, 1.0);
}

}  // namespace pipeline::cull
