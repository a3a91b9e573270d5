// Tiny segmentation models for tests and benchmarks: weights drawn from a
// generator seeded by each tensor's name, so every run builds the same
// model, and safetensors files written from them.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "segment/detector/detector.hpp"
#include "segment/neck/neck.hpp"
#include "segment/sizes.hpp"
#include "segment/tracker/tracker.hpp"
#include "segment/vit/vit.hpp"
#include "segment/weights/weights.hpp"

namespace segment::testing {

inline std::vector<float> random_values(std::uint64_t seed, std::size_t n, float scale) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> d(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// RandomProvider: serves any name with random values of the expected shape
// and records what was asked for, in order. Norm weights ("…norm….weight")
// lie near 1.
class RandomProvider final : public weights::Provider {
 public:
  explicit RandomProvider(std::uint64_t seed = 1) : seed_(seed) {}
  std::expected<tensor::Tensor, Error> get(const tensor::Shape& shape, const std::string& name) override {
    asked.push_back({name, shape});
    auto it = made.find(name);
    if (it != made.end()) return it->second;
    std::size_t n = tensor::element_count(shape).value();
    std::size_t fan_in = shape.size() >= 2 ? n / shape[0] : (shape.empty() ? 1 : shape.back());
    float s = 1.0f / std::sqrt(static_cast<float>(std::max<std::size_t>(fan_in, 1)));
    auto v = random_values(seed_ ^ std::hash<std::string>{}(name), n, s);
    bool norm = name.find("norm") != std::string::npos && name.ends_with(".weight");
    if (norm)
      for (float& x : v) x = 1.0f + 0.1f * x;
    tensor::Tensor t(shape, std::move(v));
    made.emplace(name, t);
    return t;
  }
  std::expected<tensor::Tensor, Error> get_unchecked(const std::string& name) override {
    auto it = made.find(name);
    if (it == made.end()) return std::unexpected(Error::tensor("SAM 3 model: missing tensor `" + name + "`"));
    return it->second;
  }
  bool contains_tensor(const std::string& name) const override { return made.contains(name); }

  std::vector<std::pair<std::string, tensor::Shape>> asked;
  std::map<std::string, tensor::Tensor> made;

 private:
  std::uint64_t seed_;
};

// safetensors_bytes: a safetensors file of the tensors (any header text
// may be given instead, with the data appended after it).
inline std::string safetensors_with_header(const std::string& header, const std::string& data) {
  std::string out(8, '\0');
  std::uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + data;
}

inline std::string safetensors_bytes(const std::map<std::string, tensor::Tensor>& tensors) {
  std::string header = "{", data;
  bool first = true;
  for (const auto& [name, t] : tensors) {
    std::string shape;
    for (std::size_t d : t.shape()) shape += (shape.empty() ? "" : ",") + std::to_string(d);
    std::size_t begin = data.size();
    data.append(reinterpret_cast<const char*>(t.data()), t.numel() * 4);
    header += std::string(first ? "" : ",") + "\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" + shape +
              "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
    first = false;
  }
  return safetensors_with_header(header + "}", data);
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// tiny_sizes: a backbone of a 56-pixel input (4 × 4 patches), width 32,
// two heads, windows of 2, layers 0 windowed and 1 global; necks of width 16;
// a detector of one encoder and two decoder layers over 6 queries, and a
// text encoder of one layer of width 16.
inline Sizes tiny_sizes() {
  Sizes s;
  s.image_side = 56;
  s.patch = 14;
  s.width = 32;
  s.layers = 2;
  s.heads = 2;
  s.mlp_hidden = 48;
  s.window = 2;
  s.position_grid = 2;
  s.global_layers = {1};
  s.neck_width = 16;
  s.decoder_mlp = 32;
  s.detector_encoder_layers = 1;
  s.detector_decoder_layers = 2;
  s.queries = 6;
  s.text_layers = 1;
  s.text_width = 16;
  s.text_heads = 2;
  s.text_mlp = 32;
  return s;
}

// A vocabulary and merge list that spell "dog", "cat" and "sky".
inline constexpr const char* kTinyVocab = R"({"dog</w>": 320, "cat</w>": 321, "sky</w>": 322, "do": 5, "ca": 6})";
inline constexpr const char* kTinyMerges = "#version: 0.2\nd o\ndo g</w>\nc a\nca t</w>\ns k\nsk y</w>\n";

// set_detector_answer: makes the detector's presence logit `presence` and
// every query's score 4 (σ(4) · σ(presence)), whatever the photo and text:
// the scoring and presence heads' last weights become 0.
inline void set_detector_answer(RandomProvider& p, const Sizes& sizes, float presence) {
  const std::size_t w = sizes.neck_width;
  auto set = [&](const std::string& name, tensor::Shape shape, float v) {
    p.made.insert_or_assign(name, tensor::Tensor::full(std::move(shape), v));
  };
  set("detector_model.detr_decoder.presence_head.layer3.weight", {1, w}, 0.0f);
  set("detector_model.detr_decoder.presence_head.layer3.bias", {1}, presence);
  for (const char* head : {"query_proj", "text_proj"}) {
    set(std::string("detector_model.dot_product_scoring.") + head + ".weight", {w, w}, 0.0f);
    set(std::string("detector_model.dot_product_scoring.") + head + ".bias", {w}, 1.0f);
  }
}

// write_tiny_model: a model folder of tiny_sizes() with random weights for
// the backbone, the click neck and decoder and the text detector (whose
// every query matches, see set_detector_answer), and the tiny tokenizer
// files; returns the provider that made the weights.
std::shared_ptr<RandomProvider> write_tiny_model(const std::filesystem::path& dir, std::uint64_t seed = 11);

inline std::shared_ptr<RandomProvider> write_tiny_model(const std::filesystem::path& dir, std::uint64_t seed) {
  auto p = std::make_shared<RandomProvider>(seed);
  Sizes sizes = tiny_sizes();
  weights::Source src(p);
  (void)vit::Vit::load(src.pp("detector_model").pp("vision_encoder").pp("backbone"), sizes).value();
  (void)neck::Neck::load(src.pp("tracker_neck"), sizes).value();
  (void)tracker::Tracker::load(src.pp("tracker_model"), sizes).value();
  (void)detector::Detector::load(src.pp("detector_model"), sizes).value();
  set_detector_answer(*p, sizes, 10.0f);
  std::filesystem::create_directories(dir);
  write_file(dir / "model.safetensors", safetensors_bytes(p->made));
  write_file(dir / "vocab.json", kTinyVocab);
  write_file(dir / "merges.txt", kTinyMerges);
  return p;
}

}  // namespace segment::testing
