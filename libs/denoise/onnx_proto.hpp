// A small protobuf decoder for the part of an ONNX model a denoise network
// can use: the graph's nodes, stored tensors, inputs and its output, read
// into plain records. Every length and count is bounded on the way, and the
// fixed nesting of the schema is followed by one function per message, never
// recursively. Raw tensor bytes stay where they are: a `TensorProto`'s
// `raw_data` views the decoded buffer, which must outlive the `Graph`.
//
//   auto graph = denoise::onnx_proto::decode(bytes);  // or a NetError
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "denoise/net.hpp"

namespace denoise::onnx_proto {

inline constexpr std::uint64_t MAX_FILE = 553648128;        // 528 MiB
inline constexpr std::uint64_t MAX_FIELDS = 134217728;      // per message
inline constexpr std::uint64_t MAX_NODES = 2048;
inline constexpr std::uint64_t MAX_STRING = 4096;
inline constexpr std::uint64_t MAX_FLOATS = 134217728;
inline constexpr std::uint64_t MAX_RAW = 536870912;         // 512 MiB

struct AttributeProto {
  std::string name;
  std::string s;
  std::vector<std::int64_t> ints;
  std::optional<float> f;
  std::int64_t type = 0;
  std::int64_t i = 0;
};

struct NodeProto {
  std::vector<std::string> input;
  std::vector<std::string> output;
  std::string op_type;
  std::vector<AttributeProto> attribute;
};

struct TensorProto {
  std::string name;
  std::vector<std::int64_t> dims;
  std::vector<float> float_data;
  std::string_view raw_data;
  bool has_raw = false;
  std::int32_t data_type = 0;
};

struct ValueInfoProto {
  std::string name;
  std::optional<std::uint64_t> channels;
};

struct Graph {
  std::vector<NodeProto> nodes;
  std::vector<TensorProto> initializers;
  std::vector<ValueInfoProto> inputs;
  std::vector<ValueInfoProto> outputs;
};

// Field: one field of a message; a fixed 64 is held as its 8 bytes, a
// fixed 32 as the bits of a float.
struct Field {
  struct Bytes {
    std::string_view data;
  };
  struct Fixed64 {
    std::string_view data;
  };
  std::uint32_t number = 0;
  std::variant<std::uint64_t, Fixed64, Bytes, float> value;
};

// Fields: a cursor over one message's bytes.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}
  std::expected<std::optional<Field>, net::NetError> next();
  std::expected<std::string_view, net::NetError> take(std::uint64_t n);
  std::string_view& rest() { return rest_; }
  // Calls visit(field) for each field left, stopping at the first error.
  template <class Visit>
  std::expected<void, net::NetError> each(Visit&& visit) {
    for (;;) {
      auto f = next();
      if (!f) return std::unexpected(f.error());
      if (!*f) return {};
      if (auto r = visit(**f); !r) return r;
    }
  }

 private:
  std::string_view rest_;
  std::uint64_t count_ = 0;
};

net::NetError bad();
std::expected<std::uint64_t, net::NetError> varint(std::string_view& cursor);
std::expected<std::string, net::NetError> string(std::string_view bytes);
std::expected<void, net::NetError> ints(const Field& field, std::vector<std::int64_t>& list, std::uint64_t limit);
std::expected<ValueInfoProto, net::NetError> value_info(std::string_view bytes);

template <class T, class U>
std::expected<void, net::NetError> push(std::vector<T>& list, U&& item, std::uint64_t limit) {
  if (list.size() >= limit) return std::unexpected(bad());
  try {
    list.push_back(std::forward<U>(item));
  } catch (...) {
    return std::unexpected(bad());
  }
  return {};
}

std::expected<Graph, net::NetError> decode(std::string_view bytes);

}  // namespace denoise::onnx_proto
