/*
 * Computes each byte of a diagonal colour ramp from its index alone.
 */
#include "faces/runtime/gradient.hpp"

#include <algorithm>

namespace faces::runtime {

std::vector<std::uint8_t> gradient_picture(std::size_t W, std::size_t H, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // A zero width gives n zero bytes and avoids dividing by zero below.
  if (W == 0) return out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t p = i / 3, ch = i % 3, x = p % W, y = p / W;
    out[i] = static_cast<std::uint8_t>(std::min<std::size_t>(255, (x + y) * 255 / (W + H) + 40 * ch));
  }
  return out;
}

}  // namespace faces::runtime
