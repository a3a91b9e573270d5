// segment::mask: the photo's pixels as the model input: stretched to a
// square with a triangle filter that widens when shrinking (separable,
// horizontal pass first), rounded to bytes and normalised to [-1, 1].
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "segment/error.hpp"

namespace segment::mask {

struct Taps {
  std::size_t first = 0;
  std::vector<float> weights;
  friend bool operator==(const Taps&, const Taps&) = default;
};

// weights: for each output index, the first input index read and the
// weights of consecutive inputs.
std::vector<Taps> weights(std::size_t n_in, std::size_t n_out);

// preprocess: 3·T·T floats, planar R, G, B, each in [-1, 1]; `pixels` holds
// H rows of W RGB pixels (and may be longer).
std::expected<std::vector<float>, Error> preprocess(std::span<const std::uint8_t> pixels, std::size_t w, std::size_t h,
                                                    std::size_t t);

}  // namespace segment::mask
