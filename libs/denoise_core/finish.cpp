// The finishing of each denoised tile (gain rule, clipped highlights) and
// the blending of tiles into the picture.
#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"
#include "denoise_core/run.hpp"

namespace denoise_core::run {
namespace {

float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

float max_of(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::max(a, b);
}

void match_mean(std::span<const float> P, std::span<float> O, std::uint64_t T, std::uint64_t overlap,
                const manifest::Gain::MatchMean& g, bool left, bool right, bool top, bool bottom) {
  const std::uint64_t m = overlap / 2;
  const std::uint64_t lm = left ? m : 0, rm = right ? m : 0, tm = top ? m : 0, bm = bottom ? m : 0;
  const std::uint64_t t2 = T * T, s = 2 * T, s2 = s * s;
  double sums[4] = {0, 0, 0, 0};
  std::uint64_t U = 0;
  for (std::uint64_t j = tm; j < T - bm; ++j) {
    for (std::uint64_t i = lm; i < T - rm; ++i) {
      for (std::uint64_t p = 0; p < 4; ++p) sums[p] += P[p * t2 + j * T + i];
      ++U;
    }
  }
  if (U == 0) return;
  const double u = static_cast<double>(U);
  const double in[3] = {sums[0] / u, (sums[1] + sums[2]) / (2 * u), sums[3] / u};
  const float lo = (1.0f - g.max_deviation) * g.nominal, hi = (1.0f + g.max_deviation) * g.nominal;
  for (std::uint64_t c = 0; c < 3; ++c) {
    float* plane = O.data() + c * s2;
    double sum = 0;
    for (std::uint64_t y = 2 * tm; y < 2 * (T - bm); ++y) {
      for (std::uint64_t x = 2 * lm; x < 2 * (T - rm); ++x) sum += plane[y * s + x];
    }
    const double out = sum / (4 * u);
    float gain = out > 0 && in[c] >= 0.003 ? static_cast<float>(out / in[c]) : g.nominal;
    gain = std::max(gain, lo);
    gain = std::min(gain, hi);
    if (!std::isfinite(gain) || !(gain > 0.0f)) continue;
    const float inv = 1.0f / gain;
    for (std::uint64_t k = 0; k < s2; ++k) plane[k] *= inv;
  }
}

}  // namespace

void protect_clipped(std::span<const float> P, std::span<float> O, std::uint64_t T, float clip) {
  const std::uint64_t t2 = T * T, s = 2 * T, s2 = s * s;
  if (P.size() < 4 * t2 || O.size() < 3 * s2) return;
  std::vector<float> map(t2);
  bool any = false;
  for (std::uint64_t k = 0; k < t2; ++k) {
    map[k] = max_of(max_of(max_of(P[k], P[t2 + k]), P[2 * t2 + k]), P[3 * t2 + k]);
    if (map[k] >= clip) any = true;
  }
  if (!any) return;
  std::vector<float> wide(t2);
  for (std::uint64_t j = 0; j < T; ++j) {
    for (std::uint64_t i = 0; i < T; ++i) {
      float v = map[j * T + i];
      if (i > 0) v = max_of(v, map[j * T + i - 1]);
      if (i + 1 < T) v = max_of(v, map[j * T + i + 1]);
      wide[j * T + i] = v;
    }
  }
  for (std::uint64_t j = 0; j < T; ++j) {
    for (std::uint64_t i = 0; i < T; ++i) {
      float v = wide[j * T + i];
      if (j > 0) v = max_of(v, wide[(j - 1) * T + i]);
      if (j + 1 < T) v = max_of(v, wide[(j + 1) * T + i]);
      map[j * T + i] = v;
    }
  }
  const float lo = clip - 0.03f, width = clip - lo;
  for (std::uint64_t j = 0; j < T; ++j) {
    for (std::uint64_t i = 0; i < T; ++i) {
      const std::uint64_t k = j * T + i;
      const float t = std::clamp((map[k] - lo) / width, 0.0f, 1.0f);
      if (!(t > 0.0f)) continue;
      const float sm = smooth(t);
      const float r = P[k], g = (P[t2 + k] + P[2 * t2 + k]) * 0.5f, b = P[3 * t2 + k];
      for (std::uint64_t d = 0; d < 4; ++d) {
        const std::uint64_t at = (2 * j + d / 2) * s + 2 * i + d % 2;
        O[at] += (r - O[at]) * sm;
        O[s2 + at] += (g - O[s2 + at]) * sm;
        O[2 * s2 + at] += (b - O[2 * s2 + at]) * sm;
      }
    }
  }
}

void finish_tile(std::span<const float> packed, std::span<float> output, const RunOptions& options, bool left,
                 bool right, bool top, bool bottom) {
  const std::uint64_t T = options.tile;
  if (packed.size() != 4 * T * T || output.size() != 12 * T * T) return;
  if (const auto* g = options.gain.match_mean()) match_mean(packed, output, T, options.overlap, *g, left, right, top, bottom);
  if (options.clip) protect_clipped(packed, output, T, *options.clip);
}

std::vector<float> ramp(std::uint64_t T, std::uint64_t overlap, bool before, bool after) {
  const float R = static_cast<float>(std::max<std::uint64_t>(overlap, 1));
  std::vector<float> out(T);
  for (std::uint64_t i = 0; i < T; ++i) {
    const float a = before ? std::max(smooth(std::min((static_cast<float>(i) + 0.5f) / R, 1.0f)), 0.001f) : 1.0f;
    const float b =
        after ? std::max(smooth(std::min((static_cast<float>(T - 1 - i) + 0.5f) / R, 1.0f)), 0.001f) : 1.0f;
    out[i] = std::min(a, b);
  }
  return out;
}

void blend_tile(std::span<const float> O, std::span<raster::Rgb> picture, std::span<float> weights,
                std::uint64_t width, std::uint64_t height, std::uint64_t pw, std::uint64_t ph, std::uint32_t rx,
                std::uint32_t ry, const Tile& t, const RunOptions& options) {
  const std::uint64_t T = options.tile, s = 2 * T, s2 = s * s;
  if (O.size() != 3 * s2) return;
  const auto cr = ramp(T, options.overlap, t.left, t.right);
  const auto rr = ramp(T, options.overlap, t.top, t.bottom);
  // Tile rows write disjoint cells and pixels: they run side by side, and
  // every pixel still takes its tiles in tile order.
  const std::uint64_t rows = t.y < ph ? std::min(T, ph - t.y) : 0;
  base::parallel_for(rows, 16, [&](std::size_t jb, std::size_t je) {
    for (std::uint64_t j = jb; j < je; ++j) {
      for (std::uint64_t i = 0; i < T && t.x + i < pw; ++i) {
        const float w = cr[i] * rr[j];
        weights[(t.y + j) * pw + t.x + i] += w;
        for (std::uint64_t d = 0; d < 4; ++d) {
          const std::uint64_t dx = d % 2, dy = d / 2;
          const std::int64_t X = static_cast<std::int64_t>(2 * (t.x + i) + dx) - rx;
          const std::int64_t Y = static_cast<std::int64_t>(2 * (t.y + j) + dy) - ry;
          if (X < 0 || Y < 0 || static_cast<std::uint64_t>(X) >= width || static_cast<std::uint64_t>(Y) >= height) {
            continue;
          }
          const std::uint64_t at = (2 * j + dy) * s + 2 * i + dx;
          raster::Rgb& p = picture[static_cast<std::uint64_t>(Y) * width + static_cast<std::uint64_t>(X)];
          p[0] += w * O[at];
          p[1] += w * O[s2 + at];
          p[2] += w * O[2 * s2 + at];
        }
      }
    }
  });
}

void normalise(std::span<raster::Rgb> picture, std::span<const float> weights, std::uint64_t width, std::uint64_t pw,
               std::uint32_t rx, std::uint32_t ry) {
  if (width == 0) return;
  const std::uint64_t height = picture.size() / width;
  base::parallel_for(height, 8, [&](std::size_t b, std::size_t e) {
    for (std::uint64_t Y = b; Y < e; ++Y) {
      for (std::uint64_t X = 0; X < width; ++X) {
        const std::uint64_t k = ((Y + ry) / 2) * pw + (X + rx) / 2;
        if (k >= weights.size() || !(weights[k] > 0.0f)) continue;
        raster::Rgb& p = picture[Y * width + X];
        for (float& c : p) c /= weights[k];
      }
    }
  });
}

}  // namespace denoise_core::run
