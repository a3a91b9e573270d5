// segment::Sizes: the architecture sizes of the segmentation model in one
// record. The defaults are the published SAM 3 model's; the tests build
// tiny models from the same code with small sizes.
#pragma once

#include <cstddef>
#include <vector>

namespace segment {

struct Sizes {
  std::size_t image_side = 1008;   // the model input's side in pixels
  std::size_t patch = 14;          // pixels per backbone patch
  std::size_t width = 1024;        // backbone width
  std::size_t layers = 32;         // backbone layers
  std::size_t heads = 16;          // backbone heads
  std::size_t mlp_hidden = 4736;   // backbone perceptron width
  std::size_t window = 24;         // window side of the windowed layers
  std::size_t position_grid = 24;  // side of the stored position table
  std::vector<std::size_t> global_layers{7, 15, 23, 31};
  std::size_t neck_width = 256;    // channels of every neck level, and the click decoder's width
  std::size_t decoder_heads = 8;   // heads of the click decoder's attention
  std::size_t decoder_mlp = 2048;  // perceptron width of the click decoder's layers
  std::size_t detector_encoder_layers = 6;
  std::size_t detector_decoder_layers = 6;
  std::size_t queries = 200;
  std::size_t text_layers = 24;
  std::size_t text_width = 1024;   // text encoder width
  std::size_t text_heads = 16;
  std::size_t text_mlp = 4096;     // text encoder perceptron width

  // grid: patches per side (72).
  std::size_t grid() const { return image_side / patch; }
  std::size_t head_dim() const { return width / heads; }
};

}  // namespace segment
