/*
 * Turns the bytes of an ONNX model into a Graph, or into the first error met. load lets the ONNX
 * probe judge the bytes, then walks them again with a Reader: graph_message hands nodes,
 * initializers and input or output descriptions to their own functions, which read up to the end
 * offset they are given. They share one walker position, so the caller seeks to the end of a field
 * once its reader returns. One weight budget passes by reference through the initializers and the
 * tensors inside node attributes. The Node getters look up attributes in the finished graph.
 */
#include "faces/graph/graph.hpp"

#include <bit>
#include <cstring>
#include <iterator>
#include <limits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "faces/onnx/probe.hpp"

namespace faces::graph {

using onnx::Delimited;
using onnx::Field;
using onnx::Fixed32;
using onnx::ProbeError;
using onnx::Result;
using onnx::Varint;
using onnx::Walker;

namespace {

// Leaves the whole result in var, so the value is *var. It expands to two statements and cannot be
// the body of an if without braces; TRYV can.
#define TRY(var, expr)                                             \
  auto var = (expr);                                               \
  if (!var) return std::unexpected(std::move(var).error())
#define TRYV(expr)                                                 \
  if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_).error())
#define FAIL(text) return std::unexpected(ProbeError::invalid(text))

constexpr std::size_t kMaxList = 1'000'000;

// Null when the field holds a number. The pointer leads into f, so in the read loops it is valid
// for one pass only.
const Delimited* delimited(const Field& f) { return std::get_if<Delimited>(&f.value); }

// Reader: the walker over the model bytes, with direct access to payloads.
struct Reader {
  std::string_view bytes;
  Walker w;
  explicit Reader(std::string_view b) : bytes(b), w(Walker::memory(b), b.size()) {}
  // Takes the bytes without moving the walker: the caller still has to seek past the field.
  std::string_view payload(const Delimited& d) const {
    return bytes.substr(static_cast<std::size_t>(d.start), static_cast<std::size_t>(d.end - d.start));
  }
};

// packed_ints appends the varints of a packed field to `out`.
Result<void> packed_ints(std::string_view p, std::vector<std::int64_t>& out) {
  std::size_t at = 0;
  while (at < p.size()) {
    if (out.size() > kMaxList - 1) FAIL("a list is too long");
    std::uint64_t v = 0;
    for (int i = 0;; ++i) {
      if (at >= p.size()) FAIL("a packed number runs past its field");
      const auto b = static_cast<std::uint8_t>(p[at++]);
      // Nine bytes carry 63 bits, so the tenth may add only one. Allowing just 0 or 1 there also
      // ends the loop, as neither has the continuation bit, and keeps the shift at 63 or less.
      if (i == 9 && b > 1) FAIL("number overflows 64 bits");
      // Seven bits a byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300.
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) break;
    }
    out.push_back(static_cast<std::int64_t>(v));
  }
  return {};
}

// LittleFloats: the values of little-endian float32 bytes as an iterator,
// so that a vector is filled straight from the file's bytes (no zero fill
// first, no alignment needed).
struct LittleFloats {
  using iterator_category = std::random_access_iterator_tag;
  using value_type = float;
  using difference_type = std::ptrdiff_t;
  using pointer = const float*;
  using reference = float;
  const char* p = nullptr;
  float operator*() const {
    std::uint32_t u = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&u, p, 4);
    } else {
      // Takes the highest byte first: 00 00 80 3F becomes 0x3F800000, which is 1.0.
      for (int k = 3; k >= 0; --k) u = (u << 8) | static_cast<std::uint8_t>(p[k]);
    }
    return std::bit_cast<float>(u);
  }
  LittleFloats& operator++() {
    p += 4;
    return *this;
  }
  LittleFloats operator++(int) {
    LittleFloats t = *this;
    p += 4;
    return t;
  }
  LittleFloats& operator--() {
    p -= 4;
    return *this;
  }
  LittleFloats& operator+=(difference_type n) {
    p += 4 * n;
    return *this;
  }
  LittleFloats operator+(difference_type n) const { return LittleFloats{p + 4 * n}; }
  // The distance in floats, not bytes, from which insert knows how much room to make.
  difference_type operator-(const LittleFloats& o) const { return (p - o.p) / 4; }
  bool operator==(const LittleFloats& o) const { return p == o.p; }
};

// populate: maps in one call the pages under the not yet filled capacity
// of a large weight buffer, which the filling would otherwise fault in one
// page at a time (a 260 MB model: 65,000 faults, the most of its load).
void populate(std::vector<float>& out) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr std::uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<std::uintptr_t>(out.data() + out.size());
  const auto end = reinterpret_cast<std::uintptr_t>(out.data() + out.capacity());
  // Rounds the start up and the end down, so that only whole pages inside the spare capacity are
  // named: 5000 to 20000 becomes 8192 to 16384. With less than a page to spare b may lie below a,
  // and the test keeps b - a from wrapping.
  const std::uintptr_t a = (begin + kPage - 1) & ~(kPage - 1), b = end & ~(kPage - 1);
  if (b > a) ::madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);  // a hint: failure is harmless
#else
  (void)out;
#endif
}

void append_f32s(std::string_view raw, std::vector<float>& out) {
  const std::size_t n = raw.size() / 4;
  const LittleFloats first{raw.data()};
  // reserve comes first because populate works on the spare capacity, and so insert need not move
  // the buffer again. Bytes after the last whole float are ignored, so callers that must refuse
  // them test the length beforehand.
  out.reserve(out.size() + n);
  if (n >= (std::size_t{1} << 18)) populate(out);
  out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(n));
}

// Declared ahead because attribute reads tensors too. By default a tensor must have a name, which
// is what graph initializers need.
Result<std::pair<std::string, Weight>> tensor(Reader& r, std::uint64_t end, std::uint64_t& budget, bool named = true);

// Fields may come in any order, so each payload is kept until the message ends and type then picks
// the one that counts. Payloads of other kinds are dropped, and of a repeated scalar the last one
// wins.
Result<std::pair<std::string, Attr>> attribute(Reader& r, std::uint64_t end, std::uint64_t& budget) {
  std::string name;
  std::optional<float> f;
  std::optional<std::int64_t> i;
  std::string s;
  std::vector<float> floats;
  std::vector<std::int64_t> ints;
  std::optional<std::uint64_t> type;
  std::optional<Weight> value;
  while (true) {
    TRY(fr, r.w.next(end));
    if (!*fr) break;
    const Field& fd = **fr;
    const auto* p = delimited(fd);
    switch (fd.number) {
      case 1:
        if (p) {
          TRY(t, r.w.string(p->start, p->end));
          name = std::move(*t);
        }
        break;
      case 5:
        if (p) {
          if (value) FAIL("an attribute has two tensors");
          // A Constant's tensor: counted against the weights' budget and
          // read by the same rules as the weights, its name optional.
          TRY(t, tensor(r, p->end, budget, false));
          value = std::move(t->second);
        }
        break;
      case 2:
        if (auto* v = std::get_if<Fixed32>(&fd.value)) f = std::bit_cast<float>(v->value);
        break;
      case 3:
        if (auto* v = std::get_if<Varint>(&fd.value)) i = static_cast<std::int64_t>(v->value);
        break;
      case 4:
        if (p) {
          TRY(t, r.w.string(p->start, p->end));
          s = std::move(*t);
        }
        break;
      case 7:
        if (auto* v = std::get_if<Fixed32>(&fd.value)) {
          if (floats.size() >= kMaxList) FAIL("an attribute float list is too long");
          floats.push_back(std::bit_cast<float>(v->value));
        } else if (p) {
          const std::uint64_t n = p->end - p->start;
          // 4,000,000 bytes are kMaxList floats. The test two lines down also counts what earlier
          // fields put in the list.
          if (n > 4'000'000) FAIL("a field is larger than allowed");
          // Without this test payload would return fewer bytes for a field that runs past the
          // file, because substr clips the length.
          if (p->end > r.bytes.size()) FAIL("file ends inside a field");
          if (n % 4 != 0 || floats.size() + n / 4 > kMaxList) FAIL("an attribute float list is invalid or too long");
          append_f32s(r.payload(*p), floats);
        }
        break;
      case 8:
        if (auto* v = std::get_if<Varint>(&fd.value)) {
          if (ints.size() > kMaxList - 1) FAIL("a list is too long");
          ints.push_back(static_cast<std::int64_t>(v->value));
        } else if (p) {
          TRYV(packed_ints(r.payload(*p), ints));
        }
        break;
      case 20:
        if (auto* v = std::get_if<Varint>(&fd.value)) type = v->value;
        break;
      default:
        break;
    }
    // Needed whether or not a case read the field: payload leaves the walker where it was, and
    // unknown fields are skipped here.
    if (p) TRYV(r.w.seek(p->end));
  }
  Attr a;
  // A missing payload gives the default of its type, so type 2 without a number is 0. A missing
  // type, an unlisted one, or type 4 without a tensor becomes Other, for which the Node getters
  // return nullopt instead of the load failing.
  switch (type.value_or(0)) {
    case 1: a.value = f.value_or(0.0f); break;
    case 2: a.value = i.value_or(0); break;
    case 3: a.value = std::move(s); break;
    case 6: a.value = std::move(floats); break;
    case 7: a.value = std::move(ints); break;
    case 4:
      if (value) {
        a.value = std::move(*value);
        break;
      }
      a.value = Attr::Other{};
      break;
    default: a.value = Attr::Other{}; break;
  }
  return std::pair{std::move(name), std::move(a)};
}

Result<Node> node(Reader& r, std::uint64_t end, std::uint64_t& budget) {
  Node n;
  while (true) {
    TRY(fr, r.w.next(end));
    if (!*fr) break;
    const Field& fd = **fr;
    if (const auto* p = delimited(fd)) {
      if (fd.number == 1 || fd.number == 2 || fd.number == 4 || fd.number == 7) {
        TRY(t, r.w.string(p->start, p->end));
        // Empty input names are kept, because inputs go by position: in {"y", "", "s"} s must stay
        // the third.
        if (fd.number == 1) n.inputs.push_back(std::move(*t));
        else if (fd.number == 2) n.outputs.push_back(std::move(*t));
        else if (fd.number == 4) n.op = std::move(*t);
        else if (!t->empty() && *t != "ai.onnx") FAIL("custom operator domains are unsupported");
      } else if (fd.number == 5) {
        TRY(a, attribute(r, p->end, budget));
        // Tested before emplace, which would silently keep the first of two attributes with the
        // same name.
        if (a->first.empty() || n.attrs.contains(a->first)) FAIL("an attribute name is empty or repeated");
        n.attrs.emplace(std::move(a->first), std::move(a->second));
      }
      TRYV(r.w.seek(p->end));
    }
    if (n.inputs.size() > 64 || n.outputs.size() > 64 || n.attrs.size() > 64) FAIL("a node is too large");
  }
  return n;
}

// Collects the fields first and checks them against each other after the loop, since type, shape
// and data may come in any order. Limits inside the loop use B, the budget at entry; budget itself
// is lowered once the shape is known. A weight is returned only if its number of values equals the
// product of its dimensions.
Result<std::pair<std::string, Weight>> tensor(Reader& r, std::uint64_t end, std::uint64_t& budget, bool named) {
  const std::uint64_t B = budget;
  // Eight bytes is the widest value read here. Where 8 * B would overflow, B itself serves as the
  // limit.
  const std::uint64_t max_bytes = B > std::numeric_limits<std::uint64_t>::max() / 8 ? B : 8 * B;
  std::vector<std::int64_t> dims, i64;
  std::vector<float> f32;
  std::optional<std::uint64_t> type;
  std::string name;
  std::optional<Delimited> raw;
  while (true) {
    TRY(fr, r.w.next(end));
    if (!*fr) break;
    const Field& fd = **fr;
    const auto* p = delimited(fd);
    switch (fd.number) {
      case 1:
        if (auto* v = std::get_if<Varint>(&fd.value)) dims.push_back(static_cast<std::int64_t>(v->value));
        else if (p) TRYV(packed_ints(r.payload(*p), dims));
        if (dims.size() > 8) FAIL("a tensor has too many dimensions");
        break;
      case 2:
        if (auto* v = std::get_if<Varint>(&fd.value)) type = v->value;
        break;
      case 4:
        if (auto* v = std::get_if<Fixed32>(&fd.value)) {
          if (f32.size() >= B) FAIL("too many float weights");
          f32.push_back(std::bit_cast<float>(v->value));
        } else if (p) {
          const std::uint64_t n = p->end - p->start;
          if (n > max_bytes) FAIL("a field is larger than allowed");
          if (p->end > r.bytes.size()) FAIL("file ends inside a field");
          if (n % 4 != 0 || f32.size() + n / 4 > B) FAIL("invalid or excessive packed float weights");
          append_f32s(r.payload(*p), f32);
        }
        break;
      case 7:
        if (auto* v = std::get_if<Varint>(&fd.value)) {
          if (i64.size() >= B) FAIL("too many integer weights");
          i64.push_back(static_cast<std::int64_t>(v->value));
        } else if (p) {
          TRYV(packed_ints(r.payload(*p), i64));
        }
        break;
      case 8:
        if (p) {
          TRY(t, r.w.string(p->start, p->end));
          name = std::move(*t);
        }
        break;
      case 9:
        if (p) {
          if (raw || p->end - p->start > max_bytes) FAIL("repeated or excessive raw weights");
          if (p->end > r.bytes.size()) FAIL("short raw weights");
          // Only the range is kept: the type and shape that say how to read it may still follow.
          raw = *p;
        }
        break;
      case 13:
        if (p) FAIL("external tensor data is unsupported");
        break;
      case 14:
        if (auto* v = std::get_if<Varint>(&fd.value); v && v->value != 0) FAIL("external tensor data is unsupported");
        break;
      default:
        break;
    }
    if (p) TRYV(r.w.seek(p->end));
  }
  // Starts at 1, so a tensor without dimensions holds one value; {2, 1, 3, 3} gives 18 and a zero
  // dimension gives 0. The division tests for overflow before multiplying, and u != 0 guards the
  // division. A negative dimension becomes a huge unsigned number: {-1, 2} reaches 2^64 - 1 and
  // then fails at the 2.
  std::uint64_t count = 1;
  for (const std::int64_t d : dims) {
    const auto u = static_cast<std::uint64_t>(d);
    if (u != 0 && count > std::numeric_limits<std::uint64_t>::max() / u) FAIL("a tensor is too large");
    count *= u;
  }
  if (count > B) FAIL("the weights are too large");
  // Charged per value whatever its type, so an int64 costs as much as a float. The next tensor
  // sees only what is left.
  budget = B - count;
  if (raw && (!f32.empty() || !i64.empty())) FAIL("ambiguous raw and typed weights");
  Weight weight;
  std::uint64_t values = 0;
  if (type == 1) {
    if (raw) {
      // count is at most B here, and an exact match leaves no odd bytes for append_f32s to ignore.
      if (raw->end - raw->start != 4 * count) FAIL("float weight bytes disagree with shape");
      f32.clear();
      append_f32s(r.payload(*raw), f32);
    }
    values = f32.size();
    weight.data = std::move(f32);
  } else if (type == 7) {
    if (raw) {
      if (raw->end - raw->start != 8 * count) FAIL("integer weight bytes disagree with shape");
      i64 = i64s(r.payload(*raw));
    }
    values = i64.size();
    weight.data = std::move(i64);
  } else {
    FAIL("only float32 and int64 initializers are supported");
  }
  // Catches typed data of the wrong length or in the wrong list: int64 values under type 1 leave
  // f32 empty, so values is 0 and differs from any count but 0.
  if (values != count) FAIL("a weight tensor's size disagrees with its shape");
  if (named && name.empty()) FAIL("a weight name is empty");
  weight.dims.reserve(dims.size());
  for (const std::int64_t d : dims) weight.dims.push_back(static_cast<std::uint64_t>(d));
  return std::pair{std::move(name), std::move(weight)};
}

Result<Input> value_info(Reader& r, std::uint64_t end) {
  TRY(info, onnx::value_info(r.w, end));
  Input in{std::move(info->name), {}};
  for (const auto& d : info->dims) {
    const auto* f = std::get_if<onnx::Dim::Fixed>(&d.value);
    // A dimension without a fixed size becomes 0, so 1, 1, h, w with symbolic h and w gives {1, 1,
    // 0, 0}. load refuses declared zeros beforehand, which leaves 0 free for this meaning.
    in.dims.push_back(f ? static_cast<std::uint64_t>(f->value) : 0);
  }
  return in;
}

// Lives for one load. declarations also counts inputs that load later erases because they name a
// weight.
struct Counts {
  std::size_t declarations = 0;
  std::uint64_t budget = kWeightBudget;
};

Result<void> graph_message(Reader& r, std::uint64_t end, Graph& g, Counts& c) {
  while (true) {
    TRY(fr, r.w.next(end));
    if (!*fr) break;
    const Field& fd = **fr;
    const auto* p = delimited(fd);
    // next has already consumed a plain number; only delimited fields need the seek below.
    if (!p) continue;
    if (fd.number == 1) {
      if (g.nodes.size() >= kMaxNodes) FAIL("too many nodes");
      TRY(n, node(r, p->end, c.budget));
      g.nodes.push_back(std::move(*n));
    } else if (fd.number == 5) {
      if (g.weights.size() >= kMaxWeights) FAIL("too many weight tensors");
      TRY(t, tensor(r, p->end, c.budget));
      // The map decides on duplicates: emplace reports false when the name is taken.
      if (!g.weights.emplace(std::move(t->first), std::move(t->second)).second) FAIL("a weight is defined twice");
    } else if (fd.number == 11) {
      if (c.declarations >= kMaxInputDeclarations) FAIL("too many graph inputs");
      ++c.declarations;
      TRY(in, value_info(r, p->end));
      g.inputs.push_back(std::move(*in));
    } else if (fd.number == 12) {
      if (g.outputs.size() >= kMaxOutputs) FAIL("too many graph outputs");
      TRY(out, value_info(r, p->end));
      g.outputs.push_back(std::move(out->name));
    } else if (fd.number == 15) {
      FAIL("sparse initializers are unsupported");
    }
    TRYV(r.w.seek(p->end));
  }
  return {};
}

}  // namespace

// nullopt means either that the attribute is absent or that it has another type; callers cannot
// tell which.
std::optional<std::int64_t> Node::integer(std::string_view name) const {
  const auto it = attrs.find(std::string(name));
  if (it == attrs.end()) return std::nullopt;
  if (const auto* v = std::get_if<Attr::Int>(&it->second.value)) return *v;
  return std::nullopt;
}

// The span points into the node's own attribute, so it must not outlive the node or a change to
// that attribute. The view from string follows the same rule.
std::optional<std::span<const std::int64_t>> Node::ints(std::string_view name) const {
  const auto it = attrs.find(std::string(name));
  if (it == attrs.end()) return std::nullopt;
  if (const auto* v = std::get_if<Attr::Ints>(&it->second.value)) return std::span<const std::int64_t>(*v);
  return std::nullopt;
}

std::optional<std::string_view> Node::string(std::string_view name) const {
  const auto it = attrs.find(std::string(name));
  if (it == attrs.end()) return std::nullopt;
  if (const auto* v = std::get_if<Attr::String>(&it->second.value)) return std::string_view(*v);
  return std::nullopt;
}

// Ten bytes give two floats: the incomplete third is dropped.
std::vector<float> f32s(std::string_view raw) {
  std::vector<float> out;
  append_f32s(raw, out);
  return out;
}

std::vector<std::int64_t> i64s(std::string_view raw) {
  std::vector<std::int64_t> out(raw.size() / 8);
  if constexpr (std::endian::native == std::endian::little) {
    // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), raw.data(), 8 * out.size());
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t u = 0;
    // Builds the number from its highest byte down: 02 01 followed by six zero bytes gives 0x0102
    // = 258.
    for (int k = 7; k >= 0; --k) u = (u << 8) | static_cast<std::uint8_t>(raw[8 * i + static_cast<std::size_t>(k)]);
    out[i] = static_cast<std::int64_t>(u);
  }
  return out;
}

// Cheap tests and the probe come before the second walk, so a model with an unsupported opset, a
// zero dimension or a type other than float32 is refused before any weight is copied. A model that
// states no opset is refused as well.
Result<Graph> load(std::string_view bytes) {
  if (bytes.size() > onnx::kMaxModelBytes) FAIL("the model exceeds 512 MiB");
  TRY(info, onnx::probe_reader(bytes));
  if (!info->opset || *info->opset < 10 || *info->opset > 17)
    FAIL("only ONNX default-domain opsets 10 through 17 are supported");
  for (const auto* list : {&info->inputs, &info->outputs})
    for (const auto& t : *list)
      for (const auto& d : t.dims)
        if (const auto* f = std::get_if<onnx::Dim::Fixed>(&d.value); f && f->value == 0)
          FAIL("a declared input/output has a zero dimension");
  for (const auto* list : {&info->inputs, &info->outputs})
    for (const auto& t : *list)
      if (t.elem_type != 1) FAIL("model inputs and outputs must be float32");
  if (bytes.empty()) FAIL("the file is empty");

  Reader r(bytes);
  Graph g;
  Counts c;
  bool seen = false;
  while (true) {
    TRY(fr, r.w.next(bytes.size()));
    if (!*fr) break;
    const Field& fd = **fr;
    const auto* p = delimited(fd);
    if (!p) continue;
    if (fd.number == 7) {
      if (seen) FAIL("the model contains multiple graphs");
      seen = true;
      TRYV(graph_message(r, p->end, g, c));
    }
    TRYV(r.w.seek(p->end));
  }
  if (!seen || g.nodes.empty()) FAIL("no graph");
  // A model may list its weights among its inputs too; what remains are the inputs a caller must
  // supply. This has to wait until the whole graph is read, as a weight may come after the input
  // of the same name.
  std::erase_if(g.inputs, [&](const Input& in) { return g.weights.contains(in.name); });
  // Tested after the erase, so a model whose inputs are all weights is refused too.
  if (g.inputs.empty() || g.outputs.empty()) FAIL("the graph has no inputs or no outputs");
  return g;
}

}  // namespace faces::graph
