/*
 * Turns the bytes of an ONNX model into a Graph by walking protobuf messages level by level.
 * decode finds the graph in the outer message, graph hands each node, tensor and input or output
 * to its own function, and each of those runs a new Fields cursor over the slice it receives.
 * Fields::next splits off a key and its payload; the visitors then select on the field number and
 * on the variant alternative. Unrecognised fields are skipped, except in attributes, where they
 * are refused. An error in a nested message ends the whole decode.
 */
#include "denoise/onnx_proto.hpp"

#include <bit>
#include <cstring>

#include "base/try.hpp"
#include "base/utf8.hpp"

namespace denoise::onnx_proto {
namespace {

using net::NetError;
template <class T>
using Result = std::expected<T, NetError>;

NetError unsupported(const char* text) { return NetError::unsupported(text); }

// Null means the field came with another wire type. The caller decides what that means: node and
// tensor skip such a field, while attribute and ints report an error.
const std::string_view* bytes_of(const Field& f) {
  const auto* b = std::get_if<Field::Bytes>(&f.value);
  return b ? &b->data : nullptr;
}
const std::uint64_t* varint_of(const Field& f) { return std::get_if<std::uint64_t>(&f.value); }

float le_float(const char* p) {
  std::uint32_t u = 0;
  // Starting from the last byte reads little-endian on any host: 00 00 80 3F gives 0x3F800000,
  // which is 1.0. Without the unsigned cast, a byte of 0x80 or more could sign-extend and
  // overwrite the bits above it.
  for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(p[k]);
  return std::bit_cast<float>(u);
}

// Stricter than the other messages: an unlisted field or a wrong wire type fails, so no setting of
// an operator is silently dropped. A missing type is accepted and leaves `type` at 0, a value that
// field 20 itself may not carry.
Result<AttributeProto> attribute(std::string_view bytes) {
  AttributeProto a;
  bool has_type = false;
  const auto unknown = [] { return std::unexpected(unsupported("unknown attribute value")); };
  OV_CHECK(Fields(bytes).each([&](const Field& field) -> Result<void> {
    switch (field.number) {
      case 1: {
        const auto* b = bytes_of(field);
        if (!b) return unknown();
        OV_TRY(s, string(*b));
        a.name = std::move(s);
        return {};
      }
      case 2: {
        const float* v = std::get_if<float>(&field.value);
        // The optional doubles as the seen flag, so a second float is refused. A repeated name,
        // integer or string replaces the earlier one instead.
        if (!v || a.f) return unknown();
        a.f = *v;
        return {};
      }
      case 3: {
        const auto* v = varint_of(field);
        if (!v) return unknown();
        // Negative numbers travel as two's complement: -1 arrives as 2^64 - 1 and the cast
        // restores it.
        a.i = static_cast<std::int64_t>(*v);
        return {};
      }
      case 4: {
        const auto* b = bytes_of(field);
        if (!b) return unknown();
        if (b->size() > MAX_STRING) return std::unexpected(bad());
        a.s = std::string(*b);
        return {};
      }
      case 8: return ints(field, a.ints, 16);
      case 20: {
        const auto* v = varint_of(field);
        if (!v || has_type || (*v != 1 && *v != 2 && *v != 3 && *v != 7)) return unknown();
        has_type = true;
        a.type = static_cast<std::int64_t>(*v);
        return {};
      }
      default: return unknown();
    }
  }));
  return a;
}

Result<NodeProto> node(std::string_view bytes) {
  NodeProto n;
  OV_CHECK(Fields(bytes).each([&](const Field& field) -> Result<void> {
    const auto* b = bytes_of(field);
    if (!b) return {};
    switch (field.number) {
      case 1: {
        OV_TRY(s, string(*b));
        return push(n.input, std::move(s), 4);
      }
      case 2: {
        OV_TRY(s, string(*b));
        return push(n.output, std::move(s), 2);
      }
      case 4: {
        OV_TRY(s, string(*b));
        n.op_type = std::move(s);
        return {};
      }
      case 5: {
        OV_TRY(a, attribute(*b));
        return push(n.attribute, std::move(a), 16);
      }
      case 7:
        // With every other domain refused, `op_type` alone is enough to identify an operator.
        if (!b->empty()) return std::unexpected(unsupported("a custom operator domain"));
        return {};
      default: return {};
    }
  }));
  return n;
}

// Dimensions and data are stored without being compared, so a tensor may declare far more numbers
// than it holds. Whoever uses the dimensions has to check them against the data first.
Result<TensorProto> tensor(std::string_view bytes) {
  TensorProto t;
  OV_CHECK(Fields(bytes).each([&](const Field& field) -> Result<void> {
    switch (field.number) {
      case 1: return ints(field, t.dims, 8);
      case 2:
        if (const auto* v = varint_of(field)) {
          // Keeps the narrowing below in range; 2147483648 would turn negative.
          if (*v > 2147483647u) return std::unexpected(bad());
          t.data_type = static_cast<std::int32_t>(*v);
        }
        return {};
      case 4:
        if (const auto* b = bytes_of(field)) {
          // Packed floats arrive as one block of four bytes each, unpacked ones as single fixed 32
          // fields. Both append to the same list, and the limit covers their sum.
          if (b->size() % 4 != 0) return std::unexpected(bad());
          for (std::size_t k = 0; k < b->size(); k += 4) OV_CHECK(push(t.float_data, le_float(b->data() + k), MAX_FLOATS));
        } else if (const float* v = std::get_if<float>(&field.value)) {
          return push(t.float_data, *v, MAX_FLOATS);
        }
        return {};
      case 8:
        if (const auto* b = bytes_of(field)) {
          OV_TRY(s, string(*b));
          t.name = std::move(s);
        }
        return {};
      case 9:
        if (const auto* b = bytes_of(field)) {
          if (b->size() > MAX_RAW) return std::unexpected(bad());
          t.raw_data = *b;
          // Tells a raw field that is present but empty from one that is absent.
          t.has_raw = true;
        }
        return {};
      case 13: return std::unexpected(unsupported("external tensor data"));
      case 14:
        if (const auto* v = varint_of(field); v && *v != 0) return std::unexpected(unsupported("external tensor data"));
        return {};
      default: return {};
    }
  }));
  return t;
}

// The shape: only dimension 1 sets the channel count.
Result<void> shape(std::string_view bytes, std::optional<std::uint64_t>& channels) {
  std::uint64_t dim = 0;
  return Fields(bytes).each([&](const Field& f) -> Result<void> {
    const auto* b = bytes_of(f);
    if (f.number != 1 || !b) return {};
    if (dim >= 8) return std::unexpected(bad());
    // Each dimension message counts, even one with a symbolic name, so for [1, 4, H, W] the flag
    // is true just for the 4. The others are still walked, which catches malformed bytes in them.
    const bool second = dim++ == 1;
    return Fields(*b).each([&](const Field& g) -> Result<void> {
      if (!second || g.number != 1) return {};
      if (const auto* v = varint_of(g)) {
        // A size of 0 is treated as unknown. A symbolic dimension has no field 1 and leaves
        // `channels` untouched.
        if (*v == 0) channels.reset();
        else channels = *v;
      }
      return {};
    });
  });
}

Result<Graph> graph(std::string_view bytes) {
  Graph g;
  OV_CHECK(Fields(bytes).each([&](const Field& field) -> Result<void> {
    // Tested before the wire type, so the field is refused in whatever form it comes.
    if (field.number == 15) return std::unexpected(unsupported("sparse initializers"));
    const auto* b = bytes_of(field);
    if (!b) return {};
    switch (field.number) {
      case 1: {
        OV_TRY(n, node(*b));
        return push(g.nodes, std::move(n), MAX_NODES);
      }
      case 5: {
        OV_TRY(t, tensor(*b));
        return push(g.initializers, std::move(t), MAX_NODES);
      }
      case 11: {
        OV_TRY(v, value_info(*b));
        return push(g.inputs, std::move(v), MAX_NODES);
      }
      case 12: {
        OV_TRY(v, value_info(*b));
        // A second output fails here, but a graph with none passes and is left to the caller.
        return push(g.outputs, std::move(v), 1);
      }
      default: return {};
    }
  }));
  return g;
}

}  // namespace

NetError bad() { return NetError::invalid("malformed or oversized ONNX protobuf"); }

// Takes seven bits per byte, lowest group first, and moves the cursor past what it reads: AC 02
// gives 44 + (2 << 7) = 300.
Result<std::uint64_t> varint(std::string_view& cursor) {
  std::uint64_t v = 0;
  for (unsigned n = 0; n < 10; ++n) {
    if (cursor.empty()) return std::unexpected(bad());
    const auto byte = static_cast<unsigned char>(cursor.front());
    cursor.remove_prefix(1);
    if (n == 9) {
      // Nine bytes have filled bits 0 to 62, so the tenth can add just bit 63. A larger value
      // would overflow or continue the number.
      if (byte > 1) return std::unexpected(bad());
      return v | (static_cast<std::uint64_t>(byte) << 63);
    }
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * n);
    if ((byte & 0x80) == 0) return v;
  }
  return std::unexpected(bad());
}

Result<std::string_view> Fields::take(std::uint64_t n) {
  // Comparing with what is left, before any arithmetic, keeps a length near 2^64 from wrapping.
  if (n > rest_.size()) return std::unexpected(bad());
  const std::string_view out = rest_.substr(0, n);
  rest_.remove_prefix(n);
  return out;
}

Result<std::optional<Field>> Fields::next() {
  if (rest_.empty()) return std::optional<Field>();
  if (++count_ > MAX_FIELDS) return std::unexpected(bad());
  auto key = varint(rest_);
  if (!key) return std::unexpected(key.error());
  // The low three bits are the wire type, the rest the field number: key 0x3A is field 7, type 2.
  // Field 0 and keys over 32 bits are malformed.
  if (*key >= (std::uint64_t{1} << 32) || (*key >> 3) == 0) return std::unexpected(bad());
  Field f;
  f.number = static_cast<std::uint32_t>(*key >> 3);
  switch (*key & 7) {
    case 0: {
      auto v = varint(rest_);
      if (!v) return std::unexpected(v.error());
      f.value = *v;
      break;
    }
    case 1: {
      auto b = take(8);
      if (!b) return std::unexpected(b.error());
      // No visitor here reads this alternative, but its eight bytes must be consumed for the next
      // key to be found.
      f.value = Field::Fixed64{*b};
      break;
    }
    case 2: {
      auto n = varint(rest_);
      if (!n) return std::unexpected(n.error());
      auto b = take(*n);
      if (!b) return std::unexpected(b.error());
      f.value = Field::Bytes{*b};
      break;
    }
    case 5: {
      auto b = take(4);
      if (!b) return std::unexpected(b.error());
      f.value = le_float(b->data());
      break;
    }
    default: return std::unexpected(bad());
  }
  return std::optional<Field>(std::move(f));
}

Result<std::string> string(std::string_view bytes) {
  if (bytes.size() > MAX_STRING || !base::valid_utf8(bytes)) return std::unexpected(bad());
  return std::string(bytes);
}

Result<void> ints(const Field& field, std::vector<std::int64_t>& list, std::uint64_t limit) {
  if (const auto* v = varint_of(field)) return push(list, static_cast<std::int64_t>(*v), limit);
  const auto* b = bytes_of(field);
  if (!b) return std::unexpected(bad());
  std::string_view packed = *b;
  // The slice ends with the field, so a number cut short fails instead of running into the next
  // field.
  while (!packed.empty()) {
    auto v = varint(packed);
    if (!v) return std::unexpected(v.error());
    auto p = push(list, static_cast<std::int64_t>(*v), limit);
    if (!p) return p;
  }
  return {};
}

Result<ValueInfoProto> value_info(std::string_view bytes) {
  ValueInfoProto out;
  OV_CHECK(Fields(bytes).each([&](const Field& f) -> Result<void> {
    const auto* b = bytes_of(f);
    if (!b) return {};
    if (f.number == 1) {
      OV_TRY(s, string(*b));
      out.name = std::move(s);
      return {};
    }
    if (f.number != 2) return {};
    // TypeProto
    return Fields(*b).each([&](const Field& t) -> Result<void> {
      const auto* tb = bytes_of(t);
      if (t.number != 1 || !tb) return {};
      // One tensor type, read afresh.
      std::optional<std::uint64_t> elem;
      std::optional<std::uint64_t> channels;
      OV_CHECK(Fields(*tb).each([&](const Field& e) -> Result<void> {
        if (e.number == 1) {
          if (const auto* v = varint_of(e)) elem = *v;
        } else if (e.number == 2) {
          if (const auto* sb = bytes_of(e)) {
            channels.reset();
            return shape(*sb, channels);
          }
        }
        return {};
      }));
      // Decided after the walk because the element type and the shape may come in either order.
      // Channels survive just for element type 1, 32-bit floats.
      out.channels = elem == 1u ? channels : std::nullopt;
      return {};
    });
  }));
  return out;
}

Result<Graph> decode(std::string_view bytes) {
  if (bytes.size() > MAX_FILE) return std::unexpected(bad());
  std::optional<Graph> found;
  OV_CHECK(Fields(bytes).each([&](const Field& f) -> Result<void> {
    const auto* b = bytes_of(f);
    if (f.number != 7 || !b) return {};
    // Protobuf would merge a repeated message; here a second graph is an error.
    if (found) return std::unexpected(bad());
    OV_TRY(g, graph(*b));
    found = std::move(g);
    return {};
  }));
  if (!found) return std::unexpected(bad());
  return std::move(*found);
}

}  // namespace denoise::onnx_proto
