// A small writer of ONNX ModelProto bytes for tests and benchmarks: models
// with nodes, attributes of every kind, raw and typed weights, declared
// inputs and outputs, and fields deliberately out of shape. Not part of
// the program.
//
//   using namespace faces::testing;
//   Proto g;
//   g.msg(1, node("Relu", {"x"}, {"y"}));
//   g.msg(11, value_info("x", 1, {1, 3}));
//   g.msg(12, value_info("y", 1, {1, 3}));
//   std::string bytes = model(g);
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace faces::testing {

// Proto: one message being written, fields appended in call order.
struct Proto {
  std::string bytes;

  Proto& raw(std::string_view b) {
    bytes += b;
    return *this;
  }
  Proto& uvarint(std::uint64_t v) {
    while (v >= 0x80) {
      bytes.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    bytes.push_back(static_cast<char>(v));
    return *this;
  }
  Proto& key(std::uint64_t field, int wire) { return uvarint(field * 8 + static_cast<std::uint64_t>(wire)); }
  Proto& varint(std::uint64_t field, std::uint64_t v) { return key(field, 0).uvarint(v); }
  Proto& sint(std::uint64_t field, std::int64_t v) { return varint(field, static_cast<std::uint64_t>(v)); }
  Proto& fixed32(std::uint64_t field, std::uint32_t v) {
    key(field, 5);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Proto& f32(std::uint64_t field, float v) { return fixed32(field, std::bit_cast<std::uint32_t>(v)); }
  Proto& fixed64(std::uint64_t field, std::uint64_t v) {
    key(field, 1);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Proto& str(std::uint64_t field, std::string_view s) {
    key(field, 2).uvarint(s.size());
    bytes += s;
    return *this;
  }
  Proto& msg(std::uint64_t field, const Proto& m) { return str(field, m.bytes); }
};

inline std::string le_f32s(const std::vector<float>& v) {
  std::string out;
  for (const float f : v) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  }
  return out;
}

inline std::string le_i64s(const std::vector<std::int64_t>& v) {
  std::string out;
  for (const std::int64_t x : v) {
    const auto u = static_cast<std::uint64_t>(x);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  }
  return out;
}

// A declared dimension: a value, a name, or neither.
struct D {
  std::variant<std::monostate, std::int64_t, std::string> v;
  D() = default;
  D(std::int64_t x) : v(x) {}  // NOLINT: written as plain numbers
  D(int x) : v(static_cast<std::int64_t>(x)) {}  // NOLINT
  D(const char* s) : v(std::string(s)) {}  // NOLINT
};

inline Proto dims_type(std::uint64_t elem, const std::vector<D>& dims, bool shape = true) {
  Proto t;
  t.varint(1, elem);
  if (shape) {
    Proto s;
    for (const D& d : dims) {
      Proto m;
      if (const auto* x = std::get_if<std::int64_t>(&d.v)) m.sint(1, *x);
      if (const auto* n = std::get_if<std::string>(&d.v)) m.str(2, *n);
      s.msg(1, m);
    }
    t.msg(2, s);
  }
  Proto type;
  type.msg(1, t);
  return type;
}

inline Proto value_info(std::string_view name, std::uint64_t elem, const std::vector<D>& dims) {
  Proto v;
  v.str(1, name);
  v.msg(2, dims_type(elem, dims));
  return v;
}

// Attributes of each kind (AttributeProto with its type field).
inline Proto attr_int(std::string_view name, std::int64_t v) {
  Proto a;
  a.str(1, name).sint(3, v).varint(20, 2);
  return a;
}
inline Proto attr_float(std::string_view name, float v) {
  Proto a;
  a.str(1, name).f32(2, v).varint(20, 1);
  return a;
}
inline Proto attr_string(std::string_view name, std::string_view v) {
  Proto a;
  a.str(1, name).str(4, v).varint(20, 3);
  return a;
}
inline Proto attr_ints(std::string_view name, const std::vector<std::int64_t>& v, bool packed = true) {
  Proto a;
  a.str(1, name);
  if (packed) {
    Proto p;
    for (const std::int64_t x : v) p.uvarint(static_cast<std::uint64_t>(x));
    a.str(8, p.bytes);
  } else {
    for (const std::int64_t x : v) a.sint(8, x);
  }
  a.varint(20, 7);
  return a;
}
inline Proto attr_floats(std::string_view name, const std::vector<float>& v, bool packed = true) {
  Proto a;
  a.str(1, name);
  if (packed) a.str(7, le_f32s(v));
  else
    for (const float x : v) a.f32(7, x);
  a.varint(20, 6);
  return a;
}

// attr_tensor: a tensor attribute (a Constant's "value").
inline Proto attr_tensor(std::string_view name, const Proto& tensor) {
  Proto a;
  a.str(1, name);
  a.msg(5, tensor);
  a.varint(20, 4);
  return a;
}

inline Proto node(std::string_view op, const std::vector<std::string>& in, const std::vector<std::string>& out,
                  const std::vector<Proto>& attrs = {}, std::string_view domain = {}) {
  Proto n;
  for (const auto& s : in) n.str(1, s);
  for (const auto& s : out) n.str(2, s);
  n.str(4, op);
  if (!domain.empty()) n.str(7, domain);
  for (const auto& a : attrs) n.msg(5, a);
  return n;
}

// Weights: FLOAT as raw bytes or as float_data, INT64 as raw or int64_data.
inline Proto weight_f32(std::string_view name, const std::vector<std::int64_t>& dims, const std::vector<float>& v,
                        bool raw = true) {
  Proto t;
  for (const std::int64_t d : dims) t.sint(1, d);
  t.varint(2, 1);
  t.str(8, name);
  if (raw) t.str(9, le_f32s(v));
  else t.str(4, le_f32s(v));
  return t;
}
inline Proto weight_i64(std::string_view name, const std::vector<std::int64_t>& dims,
                        const std::vector<std::int64_t>& v, bool raw = true) {
  Proto t;
  for (const std::int64_t d : dims) t.sint(1, d);
  t.varint(2, 7);
  t.str(8, name);
  if (raw) {
    t.str(9, le_i64s(v));
  } else {
    Proto p;
    for (const std::int64_t x : v) p.uvarint(static_cast<std::uint64_t>(x));
    t.str(7, p.bytes);
  }
  return t;
}

inline Proto opset(std::string_view domain, std::int64_t version) {
  Proto o;
  if (!domain.empty()) o.str(1, domain);
  o.sint(2, version);
  return o;
}

// model: a ModelProto around the graph (named "graph", as ONNX requires,
// ahead of its own fields), with one default-domain opset.
inline std::string model(const Proto& graph, std::int64_t version = 13, std::string_view producer = "writer") {
  Proto named;
  named.str(2, "graph").raw(graph.bytes);
  Proto m;
  m.varint(1, 7);
  m.str(2, producer);
  m.msg(7, named);
  m.msg(8, opset("", version));
  return m.bytes;
}

}  // namespace faces::testing
