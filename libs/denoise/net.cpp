/*
 * Builds and checks the description of a denoise network before any runner plans it. The Op
 * factories only fill in fields; Net::make then walks the layers in order, working out the shape
 * of each value from those before it and refusing the first layer that does not fit. Values are
 * numbered so that 0 is the input and layer j writes value j + 1. A shape holds channels and a
 * level, the halvings of the side since the input, so one network serves many tile sides and
 * fits_tile decides which.
 */
#include "denoise/net.hpp"

#include <cmath>

namespace denoise::net {
namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

// product: a · b · … or none on overflow.
std::optional<std::uint64_t> product(std::initializer_list<std::uint64_t> factors) {
  std::uint64_t out = 1;
  for (const std::uint64_t f : factors) {
    if (__builtin_mul_overflow(out, f, &out)) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string NetError::text() const {
  return (kind_ == Kind::Unsupported ? "not supported by the denoise runners: " : "not a valid network: ") + detail_;
}

Op Op::conv(std::uint64_t input, std::optional<std::uint64_t> joined, std::uint64_t cin, std::uint64_t cout,
            std::uint64_t k, std::vector<float> weights, std::vector<float> bias, std::optional<float> leaky) {
  Op o;
  o.kind = Kind::Conv;
  o.input = input;
  o.joined = joined;
  o.cin = cin;
  o.cout = cout;
  o.k = k;
  o.weights = std::move(weights);
  o.bias = std::move(bias);
  o.leaky = leaky;
  return o;
}

// Sets k to 2, because each pair of input and output channels has a 2 × 2 block of weights: 4 to 3
// channels takes 4 · 3 · 4 = 48. Sizes are not checked until Net::make.
Op Op::up(std::uint64_t input, std::uint64_t cin, std::uint64_t cout, std::vector<float> weights,
          std::vector<float> bias, std::optional<float> leaky) {
  Op o;
  o.kind = Kind::Up;
  o.input = input;
  o.cin = cin;
  o.cout = cout;
  o.k = 2;
  o.weights = std::move(weights);
  o.bias = std::move(bias);
  o.leaky = leaky;
  return o;
}

Op Op::pool(std::uint64_t input) {
  Op o;
  o.kind = Kind::Pool;
  o.input = input;
  return o;
}

Op Op::shuffle(std::uint64_t input) {
  Op o;
  o.kind = Kind::Shuffle;
  o.input = input;
  return o;
}

// Adds this layer's weights and biases to `total`, which the caller carries from layer to layer,
// so the limit holds for the whole network. An empty `expected` means the shape's product
// overflowed and is refused like a wrong size. A 3-wide convolution of 4 to 12 channels needs 432
// weights and 12 biases, adding 444.
std::expected<void, NetError> check_weights(std::uint64_t layer, const std::vector<float>& weights,
                                            std::optional<std::uint64_t> expected, const std::vector<float>& bias,
                                            std::uint64_t cout, std::optional<float> leaky, std::uint64_t& total) {
  if (!expected || weights.size() != *expected || bias.size() != cout) {
    return std::unexpected(NetError::invalid("layer " + num(layer) + ": the weights are not the size its shape needs"));
  }
  std::uint64_t add = 0;
  // On overflow the builtin stores the wrapped sum, which could be small enough to pass the limit;
  // the largest value replaces it.
  if (__builtin_add_overflow(*expected, cout, &add) || __builtin_add_overflow(total, add, &total)) {
    total = UINT64_MAX;
  }
  if (total > MAX_WEIGHTS) return std::unexpected(NetError::invalid("the network has too many weights"));
  auto finite = [](float v) { return std::isfinite(v); };
  bool ok = true;
  for (const float v : weights) ok = ok && finite(v);
  for (const float v : bias) ok = ok && finite(v);
  if (leaky) ok = ok && finite(*leaky);
  if (!ok) return std::unexpected(NetError::invalid("layer " + num(layer) + ": a weight is not a finite number"));
  return {};
}

std::expected<Net, NetError> Net::make(std::uint64_t input_channels, std::vector<Op> ops) {
  if (input_channels < 1 || input_channels > MAX_CHANNELS) {
    return std::unexpected(NetError::invalid("the input has no channels or too many"));
  }
  if (ops.empty() || ops.size() > MAX_LAYERS) {
    return std::unexpected(NetError::invalid("the network has no layers or too many"));
  }
  Net net;
  net.shapes_.push_back(Shape{input_channels, 0});
  std::uint64_t total = 0;
  for (std::uint64_t j = 0; j < ops.size(); ++j) {
    const Op& op = ops[j];
    // Must come before shapes_ is indexed by either value. Layer j may read up to value j, the
    // output of the layer before it.
    for (const std::optional<std::uint64_t> v : {std::optional<std::uint64_t>(op.input), op.joined}) {
      if (v && *v > j) {
        return std::unexpected(
            NetError::invalid("layer " + num(j) + " reads tensor " + num(*v) + ", which does not exist yet"));
      }
    }
    const Shape in = net.shapes_[op.input];
    Shape out;
    switch (op.kind) {
      case Op::Kind::Conv: {
        std::uint64_t read = in.channels;
        if (op.joined) {
          const Shape& other = net.shapes_[*op.joined];
          if (other.level != in.level) {
            return std::unexpected(NetError::invalid("layer " + num(j) + " joins tensors of different resolutions"));
          }
          read += other.channels;
        }
        // `cin` counts the joined channels too: 20 joined with 20 must say 40. Both kernel widths
        // are odd and keep the side, so the level is unchanged.
        if (op.cin != read || op.cout < 1 || op.cout > MAX_CHANNELS || (op.k != 1 && op.k != 3)) {
          return std::unexpected(NetError::invalid("layer " + num(j) + ": a convolution of " + num(op.cin) + " to " +
                                                   num(op.cout) + " channels with a " + num(op.k) +
                                                   "-wide kernel does not fit"));
        }
        auto checked = check_weights(j, op.weights, product({op.cout, op.cin, op.k, op.k}), op.bias, op.cout, op.leaky,
                                     total);
        if (!checked) return std::unexpected(checked.error());
        out = Shape{op.cout, in.level};
        break;
      }
      case Op::Kind::Up: {
        if (op.cin != in.channels || op.cout < 1 || op.cout > MAX_CHANNELS) {
          return std::unexpected(NetError::invalid("layer " + num(j) + ": a transposed convolution of " + num(op.cin) +
                                                   " to " + num(op.cout) + " channels does not fit"));
        }
        auto checked = check_weights(j, op.weights, product({op.cin, op.cout, 4}), op.bias, op.cout, op.leaky, total);
        if (!checked) return std::unexpected(checked.error());
        // Doubling the side lowers the level, which may go below 0: level -1 is twice the input's
        // side.
        out = Shape{op.cout, in.level - 1};
        break;
      }
      case Op::Kind::Pool:
        out = Shape{in.channels, in.level + 1};
        break;
      case Op::Kind::Shuffle:
        if (in.channels % 4 != 0) {
          return std::unexpected(NetError::invalid("layer " + num(j) + ": depth-to-space needs a multiple of 4 channels"));
        }
        out = Shape{in.channels / 4, in.level - 1};
        break;
    }
    net.shapes_.push_back(out);
  }
  net.ops_ = std::move(ops);
  net.input_channels_ = input_channels;
  return net;
}

// The deepest level sets the step, so that every pooling halves an even side: two poolings in a
// row give a step of 4, which takes 64 and 68 but not 66. The last value must be at twice the
// tile's side; channel counts are not looked at here.
bool Net::fits_tile(std::uint64_t tile) const {
  if (shapes_.empty()) return false;
  std::int32_t depth = 0;
  for (const Shape& s : shapes_) depth = std::max(depth, s.level);
  // A shift by 64 or more is undefined, so deeper networks are refused first.
  if (depth > 63 || tile == 0) return false;
  const std::uint64_t step = depth == 63 ? (1ull << 63) : (1ull << depth);
  return tile % step == 0 && shapes_.back().level == -1;
}

}  // namespace denoise::net
