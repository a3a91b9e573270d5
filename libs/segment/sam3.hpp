// segment::Sam3: the segmentation model as one object. It checks and opens
// the model folder, loads the vision backbone at once, builds the click
// parts on first use, encodes a picture once and answers click prompts on
// that encoding. The text parts (the detector with its text encoder, and the
// tokenizer) are built on the first text prompt.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "segment/detector/detector.hpp"
#include "segment/error.hpp"
#include "segment/neck/neck.hpp"
#include "segment/sizes.hpp"
#include "segment/tokenizer/tokenizer.hpp"
#include "segment/tracker/tracker.hpp"
#include "segment/vit/vit.hpp"
#include "segment/weights/weights.hpp"

namespace segment {

// is_model_dir: the folder holds model.safetensors, vocab.json and
// merges.txt, each a regular file (links count by their target).
bool is_model_dir(const std::filesystem::path& dir);

struct Encoded {
  tensor::Tensor image_encoding;  // (1, width, grid, grid)
  std::optional<tracker::Features> tracker_features;
  std::optional<detector::Features> detector_features;
};

struct Mask {
  std::vector<float> logits;  // (4·grid)² values, row-major
  float score = 0;
};

class Sam3 {
 public:
  static std::expected<Sam3, Error> load(const std::filesystem::path& dir, const Sizes& sizes = {});
  // vb: a weight source over the shared file, without prefix.
  static weights::Source vb(std::shared_ptr<weights::Weights> weights);

  // encode: RGB8 pixels (3 bytes a pixel, rows without gaps).
  std::expected<Encoded, Error> encode(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height);
  std::expected<Encoded, Error> encode_pixels(const tensor::Tensor& pixels);
  std::expected<void, Error> prepare_clicks(Encoded& encoded);
  std::expected<Mask, Error> segment_clicks(Encoded& encoded, std::span<const tracker::Click> clicks);
  // segment_text: the merged mask of the detections above the threshold,
  // or none when nothing passes; the text goes to the tokenizer as it is.
  std::expected<std::optional<Mask>, Error> segment_text(Encoded& encoded, const std::string& text, float threshold);

  const Sizes& sizes() const { return sizes_; }
  const std::filesystem::path& dir() const { return dir_; }
  // neck_runs: how often the click neck ran (once per encoding).
  std::size_t neck_runs() const { return neck_runs_; }
  // detector_feature_runs: how often the detector's photo features were made.
  std::size_t detector_feature_runs() const { return detector_feature_runs_; }

 private:
  std::expected<void, Error> tracker_parts();
  std::expected<void, Error> fill_tracker_features(Encoded& encoded);
  std::expected<void, Error> detector_parts();

  Sizes sizes_;
  std::filesystem::path dir_;
  std::shared_ptr<weights::Weights> weights_;
  std::shared_ptr<vit::Vit> backbone_;
  std::shared_ptr<neck::Neck> tracker_neck_;
  std::shared_ptr<tracker::Tracker> tracker_;
  std::shared_ptr<detector::Detector> detector_;
  std::shared_ptr<tokenizer::Tokenizer> tokenizer_;
  std::size_t neck_runs_ = 0;
  std::size_t detector_feature_runs_ = 0;
};

}  // namespace segment
