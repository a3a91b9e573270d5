// The face runtime's tensor and error types and the attribute and weight
// readers shared by its checks and kernels.
//
//   auto t = faces::net::Tensor::make({1, 3, 8, 8}, values);  // or a NetError
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <span>
#include <vector>

#include "faces/graph/graph.hpp"

namespace faces::net {

inline constexpr std::uint64_t kMaxElements = 67'108'864;

// NetError: Unsupported (something the runtime does not implement) or Shape
// (the model or an input does not fit together, or exceeds a limit).
struct NetError {
  enum class Kind { Unsupported, Shape };
  Kind kind;
  std::string message;
  bool operator==(const NetError&) const = default;
};

template <class T>
using NetResult = std::expected<T, NetError>;

inline std::unexpected<NetError> unsupported(std::string_view m) {
  return std::unexpected(NetError{NetError::Kind::Unsupported, std::string(m)});
}
inline std::unexpected<NetError> shape_err(std::string_view m) {
  return std::unexpected(NetError{NetError::Kind::Shape, std::string(m)});
}

// dims_text: a shape as a bracketed list, "[1, 3, 8, 8]".
std::string dims_text(const std::vector<std::size_t>& dims);

// all_finite: no value is infinite or NaN.
bool all_finite(std::span<const float> v);

// Buffers: value storage a run has finished with, lent to its next
// tensors (zeros and channels take the smallest that fits) so that a run
// reuses memory it already touched. Net::run sets one for its thread while
// it runs; without one, tensors are allocated as usual.
struct Buffers {
  static constexpr std::size_t kSmallest = 65'536;        // values; smaller ones are not kept
  static constexpr std::size_t kMaxKept = 16'777'216;     // values kept at most (64 MiB)
  std::vector<std::vector<float>> free;
  std::size_t kept = 0;  // the capacity of `free`, in values

  // give keeps v's storage when it is large and there is room.
  void give(std::vector<float>&& v);
  // take: a kept buffer of at least n values, emptied, or an empty one.
  std::vector<float> take(std::size_t n);
  // take_filled: a kept buffer of n values, those it held before left
  // over (the rest 0), or an empty one.
  std::vector<float> take_filled(std::size_t n);
  // take_kept: the kept buffer of the smallest capacity of at least n
  // values, as it was, or an empty one.
  std::vector<float> take_kept(std::size_t n);
  // current: this thread's buffers, or nullptr.
  static Buffers*& current();
};

// well_formed: what Tensor::make checks: at most 8 dims, each at least 1,
// a product within the element limit equal to the value count, only
// finite values.
bool well_formed(const std::vector<std::size_t>& dims, std::span<const float> data);

struct Tensor {
  std::vector<std::size_t> shape;
  std::vector<float> data;

  // make: at most 8 dims, each at least 1, a product within the element
  // limit equal to the value count, only finite values.
  static NetResult<Tensor> make(std::vector<std::size_t> dims, std::vector<float> data);
  static NetResult<Tensor> zeros(std::vector<std::size_t> dims);
  // channels: like zeros, but every value of channel c (dims[1]) is
  // per_channel[c] (0 past its end).
  static NetResult<Tensor> channels(std::vector<std::size_t> dims, std::span<const float> per_channel);
  // overwritten: a tensor whose every value the caller writes: its values
  // are zeros or left over from an earlier tensor of the run.
  static NetResult<Tensor> overwritten(std::vector<std::size_t> dims);
};

namespace shape {

NetResult<const graph::Weight*> weight(const graph::Node& node, const graph::Graph& g, std::size_t index);
NetResult<const std::vector<float>*> floats(const graph::Node& node, const graph::Graph& g, std::size_t index);
float float_(const graph::Node& node, std::string_view name, float fallback);
NetResult<std::size_t> axis(const graph::Node& node, std::size_t rank);
NetResult<std::size_t> elements(const std::vector<std::size_t>& dims);
NetResult<std::vector<std::size_t>> broadcast(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b);

}  // namespace shape

NetResult<std::pair<std::int64_t, std::int64_t>> pair(const graph::Node& node, std::string_view name,
                                                      std::int64_t fallback);
struct Pads {
  std::int64_t top = 0, left = 0, bottom = 0, right = 0;
  bool operator==(const Pads&) const = default;
};
NetResult<Pads> pads(const graph::Node& node);

}  // namespace faces::net
