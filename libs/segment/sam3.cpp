/*
 * Takes the model from its folder to a mask and builds the prompt parts only when a prompt needs
 * them. Loading opens the weights and the backbone, and encoding turns a picture into an Encoded.
 * Click and text prompts each fill their own feature slot in that Encoded and find it ready the
 * next time, which is why they take it by mutable reference. The parts and run counters live in
 * the Sam3 object, so prompts change it as well.
 */
#include "segment/sam3.hpp"

#include <cmath>

#include "segment/internal/try.hpp"
#include "segment/mask/preprocess.hpp"

namespace segment {

bool is_model_dir(const std::filesystem::path& dir) {
  for (const char* name : {"model.safetensors", "vocab.json", "merges.txt"}) {
    // The error_code form makes a missing or unreadable path count as false instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / name, ec)) return false;
  }
  return true;
}

weights::Source Sam3::vb(std::shared_ptr<weights::Weights> w) {
  return weights::Source(std::make_shared<weights::Backend>(std::move(w)));
}

std::expected<Sam3, Error> Sam3::load(const std::filesystem::path& dir, const Sizes& sizes) {
  if (!is_model_dir(dir)) return std::unexpected(Error::missing_files(dir));
  SEG_TRY(w, weights::Weights::open(dir / "model.safetensors"));
  SEG_TRY(backbone, vit::Vit::load(vb(w).pp("detector_model").pp("vision_encoder").pp("backbone"), sizes));
  Sam3 m;
  m.sizes_ = sizes;
  m.dir_ = dir;
  // Moved only now: the backbone was loaded through a copy of this pointer, and the later parts
  // need the weights again.
  m.weights_ = std::move(w);
  m.backbone_ = std::make_shared<vit::Vit>(std::move(backbone));
  return m;
}

std::expected<Encoded, Error> Sam3::encode(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height) {
  std::size_t side = sizes_.image_side;
  SEG_TRY(planes, mask::preprocess(rgb, width, height, side));
  return encode_pixels(tensor::Tensor({1, 3, side, side}, std::move(planes)));
}

std::expected<Encoded, Error> Sam3::encode_pixels(const tensor::Tensor& pixels) {
  SEG_TRY(encoding, backbone_->forward(pixels));
  return Encoded{std::move(encoding), std::nullopt, std::nullopt};
}

// A part is stored only once it has loaded, so after a failure the next prompt tries again and
// keeps whatever did load.
std::expected<void, Error> Sam3::tracker_parts() {
  if (!tracker_neck_) {
    SEG_TRY(neck, neck::Neck::load(vb(weights_).pp("tracker_neck"), sizes_));
    tracker_neck_ = std::make_shared<neck::Neck>(std::move(neck));
  }
  if (!tracker_) {
    SEG_TRY(t, tracker::Tracker::load(vb(weights_).pp("tracker_model"), sizes_));
    tracker_ = std::make_shared<tracker::Tracker>(std::move(t));
  }
  if (!tracker_neck_ || !tracker_) return std::unexpected(Error::message("tracker failed to load"));
  return {};
}

// Needs a successful tracker_parts() first, because both parts are used here without a check.
std::expected<void, Error> Sam3::fill_tracker_features(Encoded& encoded) {
  if (encoded.tracker_features) return {};
  auto levels = tracker_neck_->forward(encoded.image_encoding, 3);
  ++neck_runs_;
  SEG_TRY(features, tracker_->features(levels));
  encoded.tracker_features = std::move(features);
  return {};
}

std::expected<void, Error> Sam3::prepare_clicks(Encoded& encoded) {
  SEG_CHECK(tracker_parts());
  return fill_tracker_features(encoded);
}

std::expected<Mask, Error> Sam3::segment_clicks(Encoded& encoded, std::span<const tracker::Click> clicks) {
  if (clicks.empty()) return std::unexpected(Error::message("no clicks"));
  SEG_CHECK(tracker_parts());
  SEG_CHECK(fill_tracker_features(encoded));
  if (!encoded.tracker_features) return std::unexpected(Error::message("tracker features"));
  SEG_TRY(p, tracker_->predict(*encoded.tracker_features, clicks, clicks.size() == 1));
  // The score is the predicted overlap times the sigmoid of the object score: 0.8 with an object
  // score of 0 gives 0.4.
  return Mask{std::move(p.logits), p.iou / (1.0f + std::exp(-p.object_score))};
}

// The tokenizer is read from dir_, so the model folder must still be there at the first text
// prompt.
std::expected<void, Error> Sam3::detector_parts() {
  if (!detector_) {
    SEG_TRY(d, detector::Detector::load(vb(weights_).pp("detector_model"), sizes_));
    detector_ = std::make_shared<detector::Detector>(std::move(d));
  }
  if (!tokenizer_) {
    SEG_TRY(t, tokenizer::Tokenizer::load(dir_));
    tokenizer_ = std::make_shared<tokenizer::Tokenizer>(std::move(t));
  }
  if (!detector_) return std::unexpected(Error::message("detector failed to load"));
  return {};
}

std::expected<std::optional<Mask>, Error> Sam3::segment_text(Encoded& encoded, const std::string& text,
                                                            float threshold) {
  SEG_CHECK(detector_parts());
  // These features depend on the picture alone, so several phrases on one encoding compute them
  // once.
  if (!encoded.detector_features) {
    SEG_TRY(features, detector_->features(encoded.image_encoding));
    ++detector_feature_runs_;
    encoded.detector_features = std::move(features);
  }
  if (!encoded.detector_features) return std::unexpected(Error::message("detector features"));
  const tokenizer::Encoding tokens = tokenizer_->encode(text);
  SEG_TRY(output, detector_->predict(*encoded.detector_features, tokens.ids, tokens.mask));
  SEG_TRY(merged, detector::merge(output, threshold));
  if (!merged) return std::nullopt;
  return Mask{std::move(merged->logits), merged->score};
}

}  // namespace segment
