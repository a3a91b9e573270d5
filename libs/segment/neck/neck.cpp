/*
 * Loads a neck's weights level by level and turns one image encoding into feature maps of several
 * sizes. load fixes the order and scale of the levels and fills the upsampling weights that the
 * scale needs; forward switches on the same scale and reads them without checking. A level built
 * by hand must therefore keep scale, up_a and up_b in agreement.
 */
#include "segment/neck/neck.hpp"

#include "segment/internal/try.hpp"

namespace segment::neck {

namespace {

std::expected<Conv, Error> neck_conv(const weights::Source& s, tensor::Shape shape) {
  std::size_t out = shape[0];
  SEG_TRY(w, s.get(shape, "weight"));
  SEG_TRY(b, s.get({out}, "bias"));
  return Conv{std::move(w), std::move(b)};
}

// Transposed convolutions store the input channels first, the reverse of neck_conv's output-first
// shapes.
std::expected<Conv, Error> neck_up(const weights::Source& s, std::size_t in, std::size_t out) {
  SEG_TRY(w, s.get({in, out, 2, 2}, "weight"));
  SEG_TRY(b, s.get({out}, "bias"));
  return Conv{std::move(w), std::move(b)};
}

}  // namespace

std::expected<Neck, Error> Neck::load(const weights::Source& source, const Sizes& sizes) {
  std::size_t C = sizes.width, half = C / 2, quarter = C / 4, D = sizes.neck_width;
  Neck neck;
  const Scale kinds[4] = {Scale::up4, Scale::up2, Scale::same, Scale::down2};
  for (std::size_t j = 0; j < 4; ++j) {
    weights::Source l = source.pp("fpn_layers").pp(j);
    Level level;
    level.scale = kinds[j];
    std::size_t channels = C;
    if (j == 0) {
      SEG_TRY(a, neck_up(l.pp("scale_layers").pp(0), C, half));
      // Index 1 is passed over because forward puts a GELU, which has no weights, between the two.
      // With C = 1024 the channels go 1024 → 512 → 256, and proj1 takes 256.
      SEG_TRY(b, neck_up(l.pp("scale_layers").pp(2), half, quarter));
      level.up_a = std::move(a);
      level.up_b = std::move(b);
      channels = quarter;
    } else if (j == 1) {
      SEG_TRY(a, neck_up(l.pp("scale_layers").pp(0), C, half));
      level.up_a = std::move(a);
      channels = half;
    }
    SEG_TRY(p1, neck_conv(l.pp("proj1"), {D, channels, 1, 1}));
    SEG_TRY(p2, neck_conv(l.pp("proj2"), {D, D, 3, 3}));
    level.proj1 = std::move(p1);
    level.proj2 = std::move(p2);
    neck.levels.push_back(std::move(level));
  }
  return neck;
}

std::vector<Tensor> Neck::forward(const Tensor& x, std::size_t count) const {
  std::vector<Tensor> out;
  for (std::size_t j = 0; j < std::min<std::size_t>(count, levels.size()); ++j) {
    const Level& l = levels[j];
    // Levels do not build on one another: each starts again from the full encoding.
    Tensor y = x;
    switch (l.scale) {
      case Scale::up4:
        y = tensor::conv_transpose2d(tensor::gelu(tensor::conv_transpose2d(y, l.up_a->weight, &l.up_a->bias, 2)),
                                     l.up_b->weight, &l.up_b->bias, 2);
        break;
      case Scale::up2:
        y = tensor::conv_transpose2d(y, l.up_a->weight, &l.up_a->bias, 2);
        break;
      case Scale::same:
        break;
      case Scale::down2:
        y = tensor::max_pool2d(y, 2, 2);
        break;
    }
    y = tensor::conv2d(y, l.proj1.weight, &l.proj1.bias, 1, 0);
    out.push_back(tensor::conv2d(y, l.proj2.weight, &l.proj2.bias, 1, 1));
  }
  return out;
}

}  // namespace segment::neck
