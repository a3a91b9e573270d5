// Resampling taps with which the face detector fits a picture to its
// square input: area averages when shrinking, linear interpolation between
// pixel centres when enlarging.
#pragma once

#include <cstddef>
#include <vector>

namespace faces::yunet {

struct Tap {
  std::size_t first = 0;       // the first source pixel read
  std::vector<float> weights;  // for source pixels first, first + 1, ...
};

// taps: one Tap per output index in [from, to), with `scale` source pixels
// per output pixel over a source of `length` pixels (at least 1).
std::vector<Tap> taps(float scale, std::size_t length, std::size_t from, std::size_t to);

}  // namespace faces::yunet
