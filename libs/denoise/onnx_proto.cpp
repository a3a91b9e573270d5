#include "denoise/onnx_proto.hpp"

#include <bit>
#include <cstring>

#include "base/utf8.hpp"

namespace denoise::onnx_proto {
namespace {

using net::NetError;
template <class T>
using Result = std::expected<T, NetError>;

NetError unsupported(const char* text) { return NetError::unsupported(text); }

const std::string_view* bytes_of(const Field& f) {
  const auto* b = std::get_if<Field::Bytes>(&f.value);
  return b ? &b->data : nullptr;
}
const std::uint64_t* varint_of(const Field& f) { return std::get_if<std::uint64_t>(&f.value); }

float le_float(const char* p) {
  std::uint32_t u = 0;
  for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<unsigned char>(p[k]);
  return std::bit_cast<float>(u);
}

Result<AttributeProto> attribute(std::string_view bytes) {
  AttributeProto a;
  bool has_type = false;
  Fields fs(bytes);
  for (;;) {
    auto f = fs.next();
    if (!f) return std::unexpected(f.error());
    if (!*f) break;
    const Field& field = **f;
    const auto unknown = [] { return unsupported("unknown attribute value"); };
    switch (field.number) {
      case 1: {
        const auto* b = bytes_of(field);
        if (!b) return std::unexpected(unknown());
        auto s = string(*b);
        if (!s) return std::unexpected(s.error());
        a.name = std::move(*s);
        break;
      }
      case 2: {
        const float* v = std::get_if<float>(&field.value);
        if (!v || a.f) return std::unexpected(unknown());
        a.f = *v;
        break;
      }
      case 3: {
        const auto* v = varint_of(field);
        if (!v) return std::unexpected(unknown());
        a.i = static_cast<std::int64_t>(*v);
        break;
      }
      case 4: {
        const auto* b = bytes_of(field);
        if (!b) return std::unexpected(unknown());
        if (b->size() > MAX_STRING) return std::unexpected(bad());
        a.s = std::string(*b);
        break;
      }
      case 8: {
        auto r = ints(field, a.ints, 16);
        if (!r) return std::unexpected(r.error());
        break;
      }
      case 20: {
        const auto* v = varint_of(field);
        if (!v || has_type || (*v != 1 && *v != 2 && *v != 3 && *v != 7)) return std::unexpected(unknown());
        has_type = true;
        a.type = static_cast<std::int64_t>(*v);
        break;
      }
      default: return std::unexpected(unknown());
    }
  }
  return a;
}

Result<NodeProto> node(std::string_view bytes) {
  NodeProto n;
  Fields fs(bytes);
  for (;;) {
    auto f = fs.next();
    if (!f) return std::unexpected(f.error());
    if (!*f) break;
    const Field& field = **f;
    const auto* b = bytes_of(field);
    if (!b) continue;
    switch (field.number) {
      case 1:
      case 2: {
        auto s = string(*b);
        if (!s) return std::unexpected(s.error());
        auto& list = field.number == 1 ? n.input : n.output;
        auto p = push(list, std::move(*s), field.number == 1 ? 4 : 2);
        if (!p) return std::unexpected(p.error());
        break;
      }
      case 4: {
        auto s = string(*b);
        if (!s) return std::unexpected(s.error());
        n.op_type = std::move(*s);
        break;
      }
      case 5: {
        auto a = attribute(*b);
        if (!a) return std::unexpected(a.error());
        auto p = push(n.attribute, std::move(*a), 16);
        if (!p) return std::unexpected(p.error());
        break;
      }
      case 7:
        if (!b->empty()) return std::unexpected(unsupported("a custom operator domain"));
        break;
      default: break;
    }
  }
  return n;
}

Result<TensorProto> tensor(std::string_view bytes) {
  TensorProto t;
  Fields fs(bytes);
  for (;;) {
    auto f = fs.next();
    if (!f) return std::unexpected(f.error());
    if (!*f) break;
    const Field& field = **f;
    switch (field.number) {
      case 1: {
        auto r = ints(field, t.dims, 8);
        if (!r) return std::unexpected(r.error());
        break;
      }
      case 2:
        if (const auto* v = varint_of(field)) {
          if (*v > 2147483647u) return std::unexpected(bad());
          t.data_type = static_cast<std::int32_t>(*v);
        }
        break;
      case 4:
        if (const auto* b = bytes_of(field)) {
          if (b->size() % 4 != 0) return std::unexpected(bad());
          for (std::size_t k = 0; k < b->size(); k += 4) {
            auto p = push(t.float_data, le_float(b->data() + k), MAX_FLOATS);
            if (!p) return std::unexpected(p.error());
          }
        } else if (const float* v = std::get_if<float>(&field.value)) {
          auto p = push(t.float_data, *v, MAX_FLOATS);
          if (!p) return std::unexpected(p.error());
        }
        break;
      case 8:
        if (const auto* b = bytes_of(field)) {
          auto s = string(*b);
          if (!s) return std::unexpected(s.error());
          t.name = std::move(*s);
        }
        break;
      case 9:
        if (const auto* b = bytes_of(field)) {
          if (b->size() > MAX_RAW) return std::unexpected(bad());
          t.raw_data = *b;
          t.has_raw = true;
        }
        break;
      case 13: return std::unexpected(unsupported("external tensor data"));
      case 14:
        if (const auto* v = varint_of(field); v && *v != 0) return std::unexpected(unsupported("external tensor data"));
        break;
      default: break;
    }
  }
  return t;
}

// The shape: only dimension 1 sets the channel count.
Result<void> shape(std::string_view bytes, std::optional<std::uint64_t>& channels) {
  Fields fs(bytes);
  std::uint64_t dim = 0;
  for (;;) {
    auto f = fs.next();
    if (!f) return std::unexpected(f.error());
    if (!*f) break;
    const auto* b = bytes_of(**f);
    if ((*f)->number != 1 || !b) continue;
    if (dim >= 8) return std::unexpected(bad());
    Fields ds(*b);
    for (;;) {
      auto g = ds.next();
      if (!g) return std::unexpected(g.error());
      if (!*g) break;
      if (dim != 1 || (*g)->number != 1) continue;
      if (const auto* v = varint_of(**g)) {
        if (*v == 0) channels.reset();
        else channels = *v;
      }
    }
    ++dim;
  }
  return {};
}

Result<Graph> graph(std::string_view bytes) {
  Graph g;
  Fields fs(bytes);
  for (;;) {
    auto f = fs.next();
    if (!f) return std::unexpected(f.error());
    if (!*f) break;
    const Field& field = **f;
    if (field.number == 15) return std::unexpected(unsupported("sparse initializers"));
    const auto* b = bytes_of(field);
    if (!b) continue;
    switch (field.number) {
      case 1: {
        auto n = node(*b);
        if (!n) return std::unexpected(n.error());
        auto p = push(g.nodes, std::move(*n), MAX_NODES);
        if (!p) return std::unexpected(p.error());
        break;
      }
      case 5: {
        auto t = tensor(*b);
        if (!t) return std::unexpected(t.error());
        auto p = push(g.initializers, std::move(*t), MAX_NODES);
        if (!p) return std::unexpected(p.error());
        break;
      }
      case 11:
      case 12: {
        auto v = value_info(*b);
        if (!v) return std::unexpected(v.error());
        auto p = field.number == 11 ? push(g.inputs, std::move(*v), MAX_NODES) : push(g.outputs, std::move(*v), 1);
        if (!p) return std::unexpected(p.error());
        break;
      }
      default: break;
    }
  }
  return g;
}

}  // namespace

NetError bad() { return NetError::invalid("malformed or oversized ONNX protobuf"); }

Result<std::uint64_t> varint(std::string_view& cursor) {
  std::uint64_t v = 0;
  for (unsigned n = 0; n < 10; ++n) {
    if (cursor.empty()) return std::unexpected(bad());
    const auto byte = static_cast<unsigned char>(cursor.front());
    cursor.remove_prefix(1);
    if (n == 9) {
      if (byte > 1) return std::unexpected(bad());
      return v | (static_cast<std::uint64_t>(byte) << 63);
    }
    v |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * n);
    if ((byte & 0x80) == 0) return v;
  }
  return std::unexpected(bad());
}

Result<std::string_view> Fields::take(std::uint64_t n) {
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
  Fields vs(bytes);
  for (;;) {
    auto f = vs.next();
    if (!f) return std::unexpected(f.error());
    if (!*f) break;
    const auto* b = bytes_of(**f);
    if (!b) continue;
    if ((*f)->number == 1) {
      auto s = string(*b);
      if (!s) return std::unexpected(s.error());
      out.name = std::move(*s);
      continue;
    }
    if ((*f)->number != 2) continue;
    // TypeProto
    Fields ts(*b);
    for (;;) {
      auto t = ts.next();
      if (!t) return std::unexpected(t.error());
      if (!*t) break;
      const auto* tb = bytes_of(**t);
      if ((*t)->number != 1 || !tb) continue;
      // One tensor type, read afresh.
      std::optional<std::uint64_t> elem;
      std::optional<std::uint64_t> channels;
      Fields es(*tb);
      for (;;) {
        auto e = es.next();
        if (!e) return std::unexpected(e.error());
        if (!*e) break;
        if ((*e)->number == 1) {
          if (const auto* v = varint_of(**e)) elem = *v;
        } else if ((*e)->number == 2) {
          if (const auto* sb = bytes_of(**e)) {
            channels.reset();
            auto s = shape(*sb, channels);
            if (!s) return std::unexpected(s.error());
          }
        }
      }
      out.channels = elem == 1u ? channels : std::nullopt;
    }
  }
  return out;
}

Result<Graph> decode(std::string_view bytes) {
  if (bytes.size() > MAX_FILE) return std::unexpected(bad());
  Fields fs(bytes);
  std::optional<Graph> found;
  for (;;) {
    auto f = fs.next();
    if (!f) return std::unexpected(f.error());
    if (!*f) break;
    const auto* b = bytes_of(**f);
    if ((*f)->number != 7 || !b) continue;
    if (found) return std::unexpected(bad());
    auto g = graph(*b);
    if (!g) return std::unexpected(g.error());
    found = std::move(*g);
  }
  if (!found) return std::unexpected(bad());
  return std::move(*found);
}

}  // namespace denoise::onnx_proto
