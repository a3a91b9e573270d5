// A denoise network as a checked list of layers: same-size convolutions
// (1 × 1 or 3 × 3, optionally fed by two values joined along the channels,
// optionally followed by a leaky ReLU), 2 × 2 max pooling, 2 × 2 stride-2
// transposed convolutions and depth-to-space by 2, working on square planes
// whose side halves or doubles with each change of scale.
//
// Value 0 is the network input; layer j writes value j + 1 and reads only
// smaller values. Net::make checks everything an executor relies on once,
// so executors plan their buffers from the shapes alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace denoise::net {

// NetError: an error of reading, checking, planning or running a network.
class NetError {
 public:
  enum class Kind : std::uint8_t { Unsupported, Invalid };
  static NetError unsupported(std::string text) { return NetError(Kind::Unsupported, std::move(text)); }
  static NetError invalid(std::string text) { return NetError(Kind::Invalid, std::move(text)); }
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // text: "not supported by the denoise runners: {}" or "not a valid
  // network: {}".
  std::string text() const;
  bool operator==(const NetError&) const = default;

 private:
  NetError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

// Shape: one value's channel count and scale level (its side is the input
// side divided by 2^level; negative levels are larger than the input).
struct Shape {
  std::uint64_t channels = 0;
  std::int32_t level = 0;
  bool operator==(const Shape&) const = default;
};

// Op: one layer.
//  Conv: same-size convolution, stride 1, zero padding (k − 1) / 2; reads
//    `input` then, when set, `joined`; weights [cout][cin][ky][kx].
//  Up: 2 × 2 stride-2 transposed convolution; weights [cin][cout][dy][dx].
//  Pool: 2 × 2 max pooling with stride 2.
//  Shuffle: depth-to-space by 2 in CRD order: output channel c at (2y + dy,
//    2x + dx) is input channel 4c + 2dy + dx at (y, x).
struct Op {
  enum class Kind : std::uint8_t { Conv, Up, Pool, Shuffle };
  Kind kind = Kind::Conv;
  std::uint64_t input = 0;
  std::optional<std::uint64_t> joined;
  std::uint64_t cin = 0;
  std::uint64_t cout = 0;
  std::uint64_t k = 1;
  std::vector<float> weights;
  std::vector<float> bias;
  std::optional<float> leaky;

  static Op conv(std::uint64_t input, std::optional<std::uint64_t> joined, std::uint64_t cin, std::uint64_t cout,
                 std::uint64_t k, std::vector<float> weights, std::vector<float> bias,
                 std::optional<float> leaky = std::nullopt);
  static Op up(std::uint64_t input, std::uint64_t cin, std::uint64_t cout, std::vector<float> weights,
               std::vector<float> bias, std::optional<float> leaky = std::nullopt);
  static Op pool(std::uint64_t input);
  static Op shuffle(std::uint64_t input);
};

inline constexpr std::uint64_t MAX_CHANNELS = 4096;
inline constexpr std::uint64_t MAX_LAYERS = 512;
inline constexpr std::uint64_t MAX_WEIGHTS = 134217728;  // 2^27 weights and biases in all

class Net {
 public:
  // make: checks the layers and computes the shapes; every error is
  // Invalid.
  static std::expected<Net, NetError> make(std::uint64_t input_channels, std::vector<Op> ops);

  const std::vector<Op>& ops() const { return ops_; }
  // shapes: one per value, the input first.
  const std::vector<Shape>& shapes() const { return shapes_; }
  std::uint64_t input_channels() const { return input_channels_; }

  // fits_tile: the network runs on square tiles of side `tile` and gives
  // its result at twice that side.
  bool fits_tile(std::uint64_t tile) const;

 private:
  Net() = default;
  std::vector<Op> ops_;
  std::vector<Shape> shapes_;
  std::uint64_t input_channels_ = 0;
};

// check_weights: the weight checks shared by convolutions and transposed
// convolutions: exact lengths (an overflowed expected count never
// matches), the running total of weights and biases, finite values.
std::expected<void, NetError> check_weights(std::uint64_t layer, const std::vector<float>& weights,
                                            std::optional<std::uint64_t> expected, const std::vector<float>& bias,
                                            std::uint64_t cout, std::optional<float> leaky, std::uint64_t& total);

}  // namespace denoise::net
