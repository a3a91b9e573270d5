// The YuNet face detector: a detection network of the YuNet family run on
// the built-in executor. A picture is letterboxed into the network's square
// input, the three detection heads (strides 8, 16, 32) are decoded into
// boxes with a score and five landmarks, and overlapping boxes are thinned
// out. Results are fractions of the picture's width and height.
//
//   auto d = faces::yunet::Detector::create(bytes);  // or a DetectError
//   auto found = d->detect(rgb, width, height, {});
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "faces/net/net.hpp"

namespace faces::yunet {

struct DetectOptions {
  std::uint64_t max_faces = 10'000;  // more counts as 10,000
  float score = 0.6f;                // NaN or infinite: 0.6; clamped to 0 … 1
  float nms_iou = 0.3f;              // NaN or infinite: 0.3; clamped to 0 … 1
};

struct Landmark {
  float x = 0.0f;
  float y = 0.0f;
  bool operator==(const Landmark&) const = default;
};

struct Face {
  std::array<float, 4> rect{};  // x0, y0, x1, y1
  float score = 0.0f;
  std::array<Landmark, 5> landmarks{};  // eyes, nose tip, mouth corners
};

struct DetectError {
  enum class Kind : std::uint8_t { Model, Picture };
  Kind kind = Kind::Model;
  std::string message;
  std::string display() const;
  bool operator==(const DetectError&) const = default;
};

// model_error: a network error as the detector reports it.
DetectError model_error(const net::NetError& e);

// Letterbox: the network's input for one picture, the picture resized into
// its top-left corner, blue, green and red planes on the 0 … 255 scale.
struct Letterbox {
  std::vector<float> values;  // 3 · N · N
  float scale = 1.0f;
  std::size_t width = 0;   // resized width
  std::size_t height = 0;  // resized height
};
Letterbox letterbox(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height, std::size_t side);

// Candidate boxes decoded from the heads, before the suppression.
struct Heads {
  std::size_t side = 0;  // N
  // For strides 8, 16, 32: cls, obj, bbox, kps values.
  std::array<std::array<std::span<const float>, 4>, 3> values;
};
std::expected<std::vector<Face>, DetectError> decode(const Heads& heads, float scale, std::size_t width,
                                                     std::size_t height, float score);
// suppress: greedy non-maximum suppression of candidates sorted best first.
std::vector<Face> suppress(std::span<const Face> sorted, std::size_t limit, float overlap);

class Detector {
 public:
  static std::expected<Detector, DetectError> create(std::string_view model_bytes);
  std::expected<std::vector<Face>, DetectError> detect(std::span<const std::uint8_t> rgb, std::size_t width,
                                                       std::size_t height, const DetectOptions& options = {}) const;
  std::size_t side() const { return side_; }

 private:
  Detector(net::Net net, std::size_t side) : net_(std::move(net)), side_(side) {}
  net::Net net_;
  std::size_t side_;
};

}  // namespace faces::yunet
