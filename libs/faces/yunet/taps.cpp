/*
 * Turns each output index into the source pixels it reads and their weights; a scale s of 1 or
 * more shrinks, below 1 it enlarges.
 */
#include "faces/yunet/taps.hpp"

#include <algorithm>
#include <cmath>

namespace faces::yunet {

namespace {

// index: a float as an index; negative and NaN values give 0.
std::size_t index(float v) { return v > 0.0f ? static_cast<std::size_t>(v) : 0; }

}  // namespace

std::vector<Tap> taps(float s, std::size_t L, std::size_t from, std::size_t to) {
  std::vector<Tap> out;
  for (std::size_t xi = from; xi < to; ++xi) {
    const auto x = static_cast<float>(xi);
    Tap t;
    if (s >= 1.0f) {
      const float a = x * s, b = (x + 1.0f) * s;
      const std::size_t F = index(std::floor(a));
      // At s = 1.5, index 1 covers 1.5 to 3, so pixels 1 and 2 weigh 0.5 / 1.5 and 1 / 1.5.
      const std::size_t E = std::max(std::min(L, index(std::ceil(b))), F + 1);
      for (std::size_t k = F; k < E; ++k) {
        const auto kf = static_cast<float>(k);
        t.weights.push_back(std::max(0.0f, std::min(kf + 1.0f, b) - std::max(kf, a)) / s);
      }
      t.first = std::min(L - 1, F);
    } else {
      const float u = std::max(0.0f, s * (x + 0.5f) - 0.5f);
      const std::size_t i = std::min(L - 1, index(std::floor(u)));
      t.first = i;
      // The last source pixel has no right neighbour, so it stands alone with the full weight.
      if (i == L - 1) {
        t.weights = {1.0f};
      } else {
        const float f = u - static_cast<float>(i);
        t.weights = {1.0f - f, f};
      }
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace faces::yunet
