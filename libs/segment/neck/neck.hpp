// segment::neck: a feature neck: the image encoding resampled to four, two,
// one and half times its grid, each level projected to the neck's width by
// a 1 × 1 and a 3 × 3 convolution. The model has two necks of this design
// with their own weights (clicks and text).
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "segment/error.hpp"
#include "segment/nn/nn.hpp"
#include "segment/sizes.hpp"

namespace segment::neck {

using tensor::Tensor;

struct Conv {
  Tensor weight;
  Tensor bias;
};

enum class Scale { up4, up2, same, down2 };

struct Level {
  Scale scale = Scale::same;
  std::optional<Conv> up_a, up_b;  // transposed convolutions of the up levels
  Conv proj1, proj2;
};

struct Neck {
  std::vector<Level> levels;
  static std::expected<Neck, Error> load(const weights::Source& source, const Sizes& sizes = {});
  // forward: the first min(count, 4) levels, finest first.
  std::vector<Tensor> forward(const Tensor& encoding, std::size_t count) const;
};

}  // namespace segment::neck
