// Black and white levels of a raw as normalisation and binning apply them:
// value = (sample - ((pattern black + column delta) + row delta)) * scale,
// rows and columns counted from the active area's corner.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "raw/raw.hpp"

namespace raw::internal {

struct Levels {
  const BlackLevel* black = nullptr;
  std::size_t spp = 1;
  std::size_t rep_h = 1;
  std::size_t rep_w = 1;
  std::vector<float> scale;  // per sample index
  bool uniform = false;      // one pattern value everywhere, no deltas
  float uniform_black = 0.0f;

  // white_for is the k-th white level, else the first, else 65535.
  static float white_for(const RawImage& image, std::size_t k) {
    if (k < image.white_level.size()) return image.white_level[k];
    if (!image.white_level.empty()) return image.white_level[0];
    return 65535.0f;
  }

  // mean_black is the f32 mean of the pattern values (0 without values).
  static float mean_black(const BlackLevel& b) {
    if (b.pattern.empty()) return 0.0f;
    float sum = 0.0f;
    for (float v : b.pattern) sum += v;
    return sum / static_cast<float>(b.pattern.size());
  }

  // scale_for is 1 / (white - mean black), or 1 when that is not positive.
  static float scale_for(float white, float mean) {
    const float range = white - mean;
    return range > 0.0f ? 1.0f / range : 1.0f;
  }

  static Levels of(const RawImage& image) {
    Levels l;
    l.black = &image.black_level;
    l.spp = image.samples_per_pixel;
    l.rep_h = image.black_level.repeat_height == 0 ? 1 : image.black_level.repeat_height;
    l.rep_w = image.black_level.repeat_width == 0 ? 1 : image.black_level.repeat_width;
    const float mean = mean_black(image.black_level);
    for (std::size_t k = 0; k < l.spp; ++k) l.scale.push_back(scale_for(white_for(image, k), mean));
    const auto& p = image.black_level.pattern;
    l.uniform = image.black_level.column_deltas.empty() && image.black_level.row_deltas.empty();
    for (float v : p)
      if (!(v == p[0])) l.uniform = false;
    l.uniform_black = p.empty() ? 0.0f : (p[0] + 0.0f) + 0.0f;
    return l;
  }

  float pattern_at(std::size_t r, std::size_t c, std::size_t s) const {
    const auto& p = black->pattern;
    if (p.empty()) return 0.0f;
    const std::size_t i = ((r % rep_h) * rep_w + (c % rep_w)) * spp + s;
    return i < p.size() ? p[i] : p[0];
  }

  // normalise_row turns `n` pixels of active-area row r (spp samples each)
  // into normalised values; with `zero_nonfinite` infinities and NaN become 0.
  template <class T>
  void normalise_row(std::size_t r, const T* in, float* out, std::size_t n, bool zero_nonfinite = true,
                     std::size_t first_column = 0) const {
    const std::size_t count = n * spp;
    if (uniform) {
      const float b = uniform_black;
      if (spp == 1) {
        const float k = scale[0];
        for (std::size_t i = 0; i < count; ++i) {
          const float v = (static_cast<float>(in[i]) - b) * k;
          out[i] = zero_nonfinite && !std::isfinite(v) ? 0.0f : v;
        }
        return;
      }
      for (std::size_t i = 0; i < count; ++i) {
        const float v = (static_cast<float>(in[i]) - b) * scale[i % spp];
        out[i] = zero_nonfinite && !std::isfinite(v) ? 0.0f : v;
      }
      return;
    }
    const auto& cd = black->column_deltas;
    const auto& rd = black->row_deltas;
    const float row_delta = r < rd.size() ? rd[r] : 0.0f;
    for (std::size_t x = 0; x < n; ++x) {
      const std::size_t c = first_column + x;
      const float col_delta = c < cd.size() ? cd[c] : 0.0f;
      for (std::size_t s = 0; s < spp; ++s) {
        const float b = (pattern_at(r, c, s) + col_delta) + row_delta;
        const float v = (static_cast<float>(in[x * spp + s]) - b) * scale[s];
        out[x * spp + s] = zero_nonfinite && !std::isfinite(v) ? 0.0f : v;
      }
    }
  }
};

}  // namespace raw::internal
