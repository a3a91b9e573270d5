/*
 * Resizes an RGB photo to a square and lays it out as colour planes. weights works out, for one
 * axis, which inputs an output blends and by how much; preprocess calls it once for columns and
 * once for rows, and the second pass reads the float buffer the first one filled. Rounding waits
 * until the end, so no fractions are lost between the passes.
 */
#include "segment/mask/preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <new>

namespace segment::mask {

std::vector<Taps> weights(std::size_t n_in, std::size_t n_out) {
  std::vector<Taps> out(n_out);
  double s = static_cast<double>(n_in) / static_cast<double>(n_out);
  // f is the triangle's half-width: one input when enlarging, s when shrinking. For 4 → 2, output
  // 0 has centre c = 1 and f = 2, reads inputs 0 to 2 with raw weights 0.75, 0.75, 0.25, and
  // dividing by their sum 1.75 gives 3/7, 3/7, 1/7.
  double f = std::max(s, 1.0);
  for (std::size_t i = 0; i < n_out; ++i) {
    double c = (static_cast<double>(i) + 0.5) * s;
    double lo = std::floor(c - f + 0.5);
    std::size_t first = lo < 0 ? 0 : static_cast<std::size_t>(lo);
    std::size_t stop = std::min(n_in, static_cast<std::size_t>(std::max(0.0, std::floor(c + f + 0.5))));
    Taps& t = out[i];
    t.first = first;
    float sum = 0.0f;
    for (std::size_t k = first; k < stop; ++k) {
      float w = static_cast<float>(std::max(0.0, 1.0 - std::fabs((static_cast<double>(k) - c + 0.5) / f)));
      t.weights.push_back(w);
      sum += w;
    }
    if (sum > 0.0f)
      for (float& w : t.weights) w /= sum;
  }
  return out;
}

std::expected<std::vector<float>, Error> preprocess(std::span<const std::uint8_t> pixels, std::size_t w, std::size_t h,
                                                    std::size_t t) {
  // Dividing the limit avoids forming w · h · 3, which could wrap and pass the size test below; w
  // = 0 cannot be a divisor, so it is left to the next test.
  if (w != 0 && h > std::numeric_limits<std::uint64_t>::max() / w / 3) return std::unexpected(Error::message("image too large"));
  if (w == 0 || h == 0 || pixels.size() < w * h * 3)
    return std::unexpected(
        Error::message(fmt::format("image buffer of {} bytes for {} \u00d7 {}", pixels.size(), w, h)));
  std::vector<Taps> cols = weights(w, t), rows = weights(h, t);
  std::vector<float> mid, out;
  try {
    mid.assign(h * t * 3, 0.0f);
    out.assign(3 * t * t, 0.0f);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::message("image too large"));
  }
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = pixels.data() + y * w * 3;
    for (std::size_t x = 0; x < t; ++x) {
      const Taps& tap = cols[x];
      float r = 0, g = 0, b = 0;
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const std::uint8_t* p = row + (tap.first + k) * 3;
        r += tap.weights[k] * p[0];
        g += tap.weights[k] * p[1];
        b += tap.weights[k] * p[2];
      }
      float* m = mid.data() + (y * t + x) * 3;
      m[0] = r;
      m[1] = g;
      m[2] = b;
    }
  }
  std::size_t plane = t * t;
  for (std::size_t y = 0; y < t; ++y) {
    const Taps& tap = rows[y];
    for (std::size_t x = 0; x < t; ++x) {
      float acc[3] = {0, 0, 0};
      for (std::size_t k = 0; k < tap.weights.size(); ++k) {
        const float* m = mid.data() + ((tap.first + k) * t + x) * 3;
        for (int c = 0; c < 3; ++c) acc[c] += tap.weights[k] * m[c];
      }
      for (int c = 0; c < 3; ++c) {
        float v = std::clamp(std::round(acc[c]), 0.0f, 255.0f);
        // Byte 0 maps to -1 and 255 to 1; the index puts whole planes one after another.
        out[static_cast<std::size_t>(c) * plane + y * t + x] = (v / 255.0f - 0.5f) * 2.0f;
      }
    }
  }
  return out;
}

}  // namespace segment::mask
