// The detector's mask head (one mask per query at the finest neck level)
// and the merge of the matching queries' masks.
#include <cmath>

#include "segment/detector/detector.hpp"
#include "segment/internal/try.hpp"

namespace segment::detector {

// The memory first attends to the text and the result is added back to it. It then becomes a grid,
// is enlarged twice with the finer levels added in, and is projected to pixel embeddings; a
// query's mask is the dot product of its embedding with those.
std::expected<Tensor, Error> Detector::mask_logits(const Tensor& memory, const Tensor& text, const Tensor& bias,
                                                   const Features& features, const Tensor& hs) const {
  const MaskHead& head = mask_head_;
  const Tensor normed = head.prompt_cross_attn_norm.forward(memory);
  const Tensor memory2 = tensor::add(memory, head.prompt_cross_attn.forward(normed, text, text, &bias));
  // The stages below read levels[1] and then levels[0], so the level count is settled before
  // either index.
  if (features.levels.size() != 3) return std::unexpected(Error::message("detector levels"));
  const std::size_t S = features.side, w = memory2.dim(2);
  Tensor x = memory2.transpose(1, 2).reshape({1, w, S, S});
  const std::size_t pairs = std::min(head.conv_layers.size(), head.norms.size());
  // x is captured by reference, so the second call enlarges what the first one produced.
  auto stage = [&](std::size_t i, const Tensor& skip) {
    Tensor up = tensor::add(tensor::upsample_nearest_to(x, skip.dim(2), skip.dim(3)), skip);
    const Conv& c = head.conv_layers[i];
    const nn::LayerNorm& n = head.norms[i];
    return tensor::relu(tensor::group_norm(tensor::conv2d(up, c.weight, &c.bias, 1, 1), kNormGroups, n.weight,
                                           n.bias, n.eps));
  };
  if (pairs == 0) return std::unexpected(Error::message("pixel decoder"));
  x = stage(0, features.levels[1]);
  if (pairs < 2) return std::unexpected(Error::message("pixel decoder"));
  x = stage(1, features.levels[0]);
  const Tensor inst = tensor::conv2d(x, head.instance_projection.weight, &head.instance_projection.bias, 1, 0);
  Tensor e = hs;
  for (std::size_t i = 0; i < head.mask_embedder.size(); ++i) {
    e = head.mask_embedder[i].forward(e);
    if (i + 1 < head.mask_embedder.size()) e = tensor::relu(e);
  }
  const std::size_t h0 = inst.dim(2), w0 = inst.dim(3), q = e.dim(1);
  // [1, q, c] times [1, c, h0·w0] gives one row of logits per query; the reshape drops the batch
  // axis, so the batch must be one.
  return tensor::matmul(e, inst.reshape({1, inst.dim(1), h0 * w0})).reshape({q, h0, w0});
}

// Combines the planes of the queries that score above the threshold by per-pixel maximum. No match
// is a success holding nullopt, distinct from the error for an unreadable plane.
std::expected<std::optional<Merged>, Error> merge(const Output& output, float threshold) {
  const float p = 1.0f / (1.0f + std::exp(-output.presence));
  std::vector<std::pair<std::size_t, float>> kept;
  for (std::size_t i = 0; i < output.scores.size(); ++i) {
    // With presence 0 and score 0 this is 0.5 · 0.5 = 0.25. A NaN score fails the comparison
    // below, so its query is dropped.
    const float s = 1.0f / (1.0f + std::exp(-output.scores[i])) * p;
    if (threshold < s) kept.emplace_back(i, s);
  }
  if (kept.empty()) return std::nullopt;
  Merged merged;
  for (const auto& [i, s] : kept)
    if (s == s && s > merged.score) merged.score = s;
  const Tensor& masks = output.masks;
  bool first = true;
  for (const auto& [i, s] : kept) {
    if (masks.rank() != 3 || i >= masks.dim(0))
      return std::unexpected(Error::message("mask plane " + std::to_string(i) + " of " +
                                            tensor::shape_text(masks.shape()) + " cannot be read"));
    const std::vector<float> plane = masks.narrow(0, i, 1).to_vec();
    // The first plane supplies the starting values; merging it into an empty vector would cut the
    // result to length zero below.
    if (first) {
      merged.logits = plane;
      first = false;
      continue;
    }
    merged.logits.resize(std::min(merged.logits.size(), plane.size()));
    for (std::size_t j = 0; j < merged.logits.size(); ++j) merged.logits[j] = nan_max(merged.logits[j], plane[j]);
  }
  return merged;
}

}  // namespace segment::detector
