// A face network read from an ONNX file: its nodes in execution order, its
// declared inputs and outputs and its weights. The reader walks the
// protocol-buffer encoding itself and checks every count and size against
// fixed limits before anything is copied.
//
//   auto g = faces::graph::load(bytes);  // or an onnx::ProbeError
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "faces/onnx/walker.hpp"

namespace faces::graph {

struct Weight {
  std::variant<std::vector<float>, std::vector<std::int64_t>> data;
  std::vector<std::uint64_t> dims;
};

struct Attr {
  struct Other {
    bool operator==(const Other&) const = default;
  };
  using Int = std::int64_t;
  using Float = float;
  using String = std::string;
  using Ints = std::vector<std::int64_t>;
  using Floats = std::vector<float>;
  using Tensor = Weight;  // a Constant's value
  std::variant<Int, Float, String, Ints, Floats, Other, Tensor> value;
};

struct Node {
  std::string op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::map<std::string, Attr> attrs;

  // integer, ints, string: the attribute when it exists with that kind.
  std::optional<std::int64_t> integer(std::string_view name) const;
  std::optional<std::span<const std::int64_t>> ints(std::string_view name) const;
  std::optional<std::string_view> string(std::string_view name) const;
};

struct Input {
  std::string name;
  std::vector<std::uint64_t> dims;  // a dimension given by name is 0
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<Input> inputs;
  std::vector<std::string> outputs;
  std::map<std::string, Weight, std::less<>> weights;
};

inline constexpr std::size_t kMaxNodes = 20'000;
inline constexpr std::size_t kMaxWeights = 20'000;
inline constexpr std::size_t kMaxInputDeclarations = 20'000;
inline constexpr std::size_t kMaxOutputs = 64;
inline constexpr std::uint64_t kWeightBudget = 67'108'864;

onnx::Result<Graph> load(std::string_view bytes);

// f32s and i64s: raw little-endian data as values (4 and 8 bytes each).
std::vector<float> f32s(std::string_view raw);
std::vector<std::int64_t> i64s(std::string_view raw);

}  // namespace faces::graph
