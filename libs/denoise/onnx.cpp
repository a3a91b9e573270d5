/*
 * Loads an ONNX file into memory, decodes it and walks its nodes once, in file order, to build the
 * layers that Net::make then checks. Builder maps tensor names to value numbers as it goes, so a
 * node can read just what an earlier node or the graph input has made. Two node types leave no
 * layer of their own: a Concat is held back until the convolution that reads it, and a LeakyRelu
 * is folded into the layer before it. Errors travel back as NetError values, and the first one
 * ends the work.
 */
#include "denoise/onnx.hpp"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

namespace denoise::onnx {
namespace {

using net::NetError;
using net::Op;
using onnx_proto::AttributeProto;
using onnx_proto::NodeProto;
using onnx_proto::TensorProto;
template <class T>
using Result = std::expected<T, NetError>;

// Bounds a single tensor before it is copied and also the running total over the network; the
// value equals net::MAX_WEIGHTS.
constexpr std::uint64_t kMaxNumbers = 134217728;

// The tensors of one layer, copied out of the graph. The values are flat, so dims is kept to tell
// their layout, and an empty bias means that the node has none.
struct Weights {
  std::vector<std::int64_t> dims;
  std::vector<float> values;
  std::vector<float> bias;
};

// Copies a tensor's numbers once the product of its dimensions is known to match the data: dims
// {2, 3} need 6 floats, or 24 raw bytes. An empty dims list has product 1, a scalar, and a zero
// dimension asks for no data.
Result<std::vector<float>> tensor_values(const TensorProto& t) {
  if (t.data_type != 1) return std::unexpected(unsupported("weights that are not 32-bit floats"));
  std::uint64_t product = 1;
  for (const std::int64_t d : t.dims) {
    // The sign is tested first, since a negative size cast to unsigned would become a huge one.
    if (d < 0 || __builtin_mul_overflow(product, static_cast<std::uint64_t>(d), &product)) {
      return std::unexpected(invalid("a tensor with a negative or huge size"));
    }
  }
  if (product > kMaxNumbers) return std::unexpected(invalid("a tensor with too many numbers"));
  std::uint64_t count = t.float_data.size();
  if (t.has_raw) {
    // Data may come as raw bytes or as a float list; with both filled there would be no telling
    // which one counts.
    if (!t.float_data.empty() || t.raw_data.size() % 4 != 0) {
      return std::unexpected(invalid("ambiguous or truncated tensor data"));
    }
    count = t.raw_data.size() / 4;
  }
  if (count != product) return std::unexpected(invalid("tensor data does not match its dimensions"));
  std::vector<float> out;
  try {
    out = t.has_raw ? floats(t.raw_data) : t.float_data;
  } catch (const std::bad_alloc&) {
    return std::unexpected(invalid("not enough memory for weights"));
  }
  return out;
}

// Reads input 1 as the weights and input 2, when there is one, as the bias; input 0 is the data
// and is left to the caller. `total` runs on across the layers, so a tensor that two layers read
// is copied and counted twice.
Result<Weights> weights_of(const NodeProto& node, const std::unordered_map<std::string, const TensorProto*>& table,
                           std::uint64_t& total) {
  if (node.input.size() < 2) return std::unexpected(invalid("`" + node.op_type + "` without its weights"));
  Weights w;
  const std::size_t last = node.input.size() >= 3 ? 2 : 1;
  for (std::size_t k = 1; k <= last; ++k) {
    const auto it = table.find(node.input[k]);
    if (it == table.end()) return std::unexpected(unsupported("weights that are computed (`" + node.input[k] + "`)"));
    auto values = tensor_values(*it->second);
    if (!values) return std::unexpected(values.error());
    // An overflow is pinned to the largest value, so that the next test refuses it instead of
    // seeing a small wrapped sum.
    if (__builtin_add_overflow(total, values->size(), &total)) total = UINT64_MAX;
    if (total > kMaxNumbers) return std::unexpected(invalid("the network has too many weights"));
    if (k == 1) {
      w.dims = it->second->dims;
      w.values = std::move(*values);
    } else {
      // An empty bias must not pass, because conv and up take an empty vector to mean no bias and
      // fill in zeros.
      if (it->second->dims.size() != 1 || values->empty()) {
        return std::unexpected(invalid("a bias tensor must be a nonempty vector"));
      }
      w.bias = std::move(*values);
    }
  }
  return w;
}

// Without auto_pad, or with NOTSET, the explicit pads apply, and those the callers check
// themselves.
bool harmless_pad(const std::vector<AttributeProto>& attrs) {
  const auto a = attr(attrs, "auto_pad");
  return !a || a->s.empty() || a->s == "NOTSET";
}

// Demands that the attribute is written in the file; absent_or_i is for those that may be left
// out, where callers pass the ONNX default as v, such as 1 for group.
bool has_i(const std::vector<AttributeProto>& attrs, std::string_view name, std::int64_t v) {
  const auto a = attr(attrs, name);
  return a && a->i == v;
}
bool absent_or_i(const std::vector<AttributeProto>& attrs, std::string_view name, std::int64_t v) {
  const auto a = attr(attrs, name);
  return !a || a->i == v;
}

using Ints = std::vector<std::int64_t>;

// An operator outside the table has no allowed attributes, so build reports its attribute first
// and names the operator just when it has none. LeakyRelu is left out because merge checks its
// alpha.
bool allowed(std::string_view op, std::string_view name) {
  static const std::unordered_map<std::string_view, std::vector<std::string_view>> table{
      {"Conv", {"kernel_shape", "pads", "strides", "dilations", "group", "auto_pad"}},
      {"MaxPool", {"kernel_shape", "pads", "strides", "dilations", "ceil_mode", "storage_order", "auto_pad"}},
      {"ConvTranspose", {"kernel_shape", "pads", "strides", "dilations", "group", "output_padding", "auto_pad"}},
      {"Concat", {"axis"}},
      {"DepthToSpace", {"blocksize", "mode"}},
  };
  const auto it = table.find(op);
  if (it == table.end()) return false;
  for (const auto& n : it->second) {
    if (n == name) return true;
  }
  return false;
}

// Turns one graph into one Net. It keeps a reference to the graph and pointers to its tensors, so
// the graph must outlive it, and build may run once, since it uses up the name maps and moves the
// layers out.
class Builder {
 public:
  explicit Builder(const onnx_proto::Graph& g) : g_(g) {}

  Result<net::Net> build() {
    for (const TensorProto& t : g_.initializers) {
      if (!table_.emplace(t.name, &t).second) return std::unexpected(invalid("duplicate initializer names"));
    }
    const onnx_proto::ValueInfoProto* input = nullptr;
    std::size_t inputs = 0;
    for (const auto& v : g_.inputs) {
      // A graph may list its initializers among the inputs as well; those are weights, not the
      // image.
      if (table_.contains(v.name)) continue;
      ++inputs;
      input = &v;
    }
    // This also guarantees that `input` is set before it is dereferenced below.
    if (inputs != 1 || g_.outputs.size() != 1) return std::unexpected(unsupported("not one input and one output"));
    if (!input->channels) {
      return std::unexpected(unsupported("the input's channel count is not written in the file"));
    }
    // Readers are counted for the whole graph up front, because merge and concat must know of
    // later readers too. The graph output counts as one, so a convolution read by a LeakyRelu and
    // also returned has 2 readers and is not merged.
    for (const NodeProto& n : g_.nodes) {
      for (const auto& name : n.input) ++readers_[name];
    }
    ++readers_[g_.outputs[0].name];
    made_[input->name] = 0;

    while (pos_ < g_.nodes.size()) {
      // The position moves on before the node is handled, so merge finds the following node at
      // pos_.
      const NodeProto& n = g_.nodes[pos_++];
      // A handler uses output[0] unchecked and relies on this test.
      if (n.output.size() != 1 || n.output[0].empty() || made_.contains(n.output[0]) || joins_.contains(n.output[0])) {
        return std::unexpected(invalid("a layer has missing, repeated or multiple outputs"));
      }
      for (const AttributeProto& a : n.attribute) {
        if (!allowed(n.op_type, a.name)) return std::unexpected(unsupported("an unknown operator attribute"));
      }
      Result<void> r;
      if (n.op_type == "Conv") r = conv(n);
      else if (n.op_type == "ConvTranspose") r = up(n);
      else if (n.op_type == "MaxPool") r = pool(n);
      else if (n.op_type == "Concat") r = concat(n);
      else if (n.op_type == "DepthToSpace") r = shuffle(n);
      else return std::unexpected(unsupported("the `" + n.op_type + "` operator"));
      if (!r) return std::unexpected(r.error());
    }
    if (!joins_.empty()) return std::unexpected(unsupported("a Concat whose result no convolution reads"));
    const auto out = made_.find(g_.outputs[0].name);
    // With 5 layers the last one writes value 5, and the output must be that value. A graph that
    // returns its input passes here as 0 == 0 and is refused by Net::make for having no layers.
    if (out == made_.end() || out->second != ops_.size()) {
      return std::unexpected(unsupported("the output is not the last layer"));
    }
    return net::Net::make(*input->channels, std::move(ops_));
  }

 private:
  // Looks up the value number behind input k; an absent input is looked up as an empty name.
  // Concat results are in joins_ and not in made_, so any layer but a convolution that reads one
  // is refused here.
  Result<std::uint64_t> value(const NodeProto& n, std::size_t k) {
    const std::string name = k < n.input.size() ? n.input[k] : std::string();
    const auto it = made_.find(name);
    if (it == made_.end()) return std::unexpected(invalid("`" + n.op_type + "` reads `" + name + "`, which nothing makes"));
    return it->second;
  }

  // merge: the slope of a LeakyRelu right after the layer and the name of
  // the layer's output.
  Result<std::pair<std::optional<float>, std::string>> merge(const std::string& name) {
    if (pos_ >= g_.nodes.size()) return std::pair{std::optional<float>(), name};
    const NodeProto& next = g_.nodes[pos_];
    // Folding drops the value before the activation, which is right just when nothing else reads
    // it. A LeakyRelu that is not folded stays in the list, and build then refuses it.
    if (next.op_type != "LeakyRelu" || next.input.empty() || next.input[0] != name || readers_[name] != 1) {
      return std::pair{std::optional<float>(), name};
    }
    if (next.input.size() != 1 || next.output.size() != 1) return std::unexpected(invalid("malformed LeakyRelu"));
    for (const AttributeProto& a : next.attribute) {
      if (a.name != "alpha") return std::unexpected(invalid("malformed LeakyRelu"));
    }
    // ONNX's default slope when alpha is not written.
    float slope = 0.01f;
    // Type 1 is FLOAT in ONNX and 0 means that no type was given. Two alphas fail the size test
    // and fall to the error below.
    if (next.attribute.size() == 1 && next.attribute[0].f && (next.attribute[0].type == 0 || next.attribute[0].type == 1)) {
      slope = *next.attribute[0].f;
    } else if (!next.attribute.empty()) {
      return std::unexpected(invalid("LeakyRelu alpha is not a single float"));
    }
    // Skips the LeakyRelu in build's loop; its output name now stands for the merged layer.
    ++pos_;
    return std::pair{std::optional<float>(slope), next.output[0]};
  }

  Result<void> conv(const NodeProto& n) {
    auto w = weights_of(n, table_, total_);
    if (!w) return std::unexpected(w.error());
    auto d = four(w->dims);
    if (!d) return std::unexpected(d.error());
    // ONNX stores convolution weights output channels first; in up the first two sizes are the
    // other way round.
    const auto [cout, cin, kh, kw] = *d;
    if (w->bias.empty()) w->bias.assign(cout, 0.0f);
    if (kh != kw || (kh != 1 && kh != 3)) {
      return std::unexpected(unsupported("a " + std::to_string(kh) + " × " + std::to_string(kw) + " convolution"));
    }
    const auto& at = n.attribute;
    if (ints_or(at, "strides", {1, 1}) != Ints{1, 1} || ints_or(at, "dilations", {1, 1}) != Ints{1, 1} ||
        !absent_or_i(at, "group", 1)) {
      return std::unexpected(unsupported("a convolution with strides, dilation or groups"));
    }
    if (attr(at, "kernel_shape") &&
        ints_or(at, "kernel_shape", {}) != Ints{static_cast<std::int64_t>(kh), static_cast<std::int64_t>(kw)}) {
      return std::unexpected(invalid("kernel shape does not match the weights"));
    }
    // A kernel of 3 needs a pad of 1 on all four sides and a kernel of 1 needs 0, so a 3 × 3
    // convolution without pads is refused.
    const auto p = static_cast<std::int64_t>((kh - 1) / 2);
    if (ints_or(at, "pads", {0, 0, 0, 0}) != Ints{p, p, p, p} || !harmless_pad(at)) {
      return std::unexpected(unsupported("a convolution that is not padded to keep its size"));
    }
    std::uint64_t input = 0;
    std::optional<std::uint64_t> joined;
    const std::string first = n.input.empty() ? std::string() : n.input[0];
    // A first input made by a Concat becomes two inputs, in the Concat's order. Erasing the entry
    // marks it as used, which build checks at the end.
    if (const auto j = joins_.find(first); j != joins_.end()) {
      input = j->second.first;
      joined = j->second.second;
      joins_.erase(j);
    } else {
      auto v = value(n, 0);
      if (!v) return std::unexpected(v.error());
      input = *v;
    }
    auto m = merge(n.output[0]);
    if (!m) return std::unexpected(m.error());
    // Layer j writes value j + 1, and j is the list's size before the push, so this line must come
    // before it.
    made_[m->second] = ops_.size() + 1;
    ops_.push_back(Op::conv(input, joined, cin, cout, kh, std::move(w->values), std::move(w->bias), m->first));
    return {};
  }

  // Accepts just the form that doubles the side exactly: a side of 8 gives (8 − 1) × 2 + 2 = 16.
  Result<void> up(const NodeProto& n) {
    auto w = weights_of(n, table_, total_);
    if (!w) return std::unexpected(w.error());
    auto d = four(w->dims);
    if (!d) return std::unexpected(d.error());
    const auto [cin, cout, kh, kw] = *d;
    if (w->bias.empty()) w->bias.assign(cout, 0.0f);
    const auto& at = n.attribute;
    // Output padding may be left out or be zeros; its length is not compared.
    const Ints pad = ints_or(at, "output_padding", {});
    bool zero_pad = true;
    for (const auto v : pad) zero_pad = zero_pad && v == 0;
    if (kh != 2 || kw != 2 || ints_or(at, "strides", {1, 1}) != Ints{2, 2} ||
        ints_or(at, "pads", {0, 0, 0, 0}) != Ints{0, 0, 0, 0} || ints_or(at, "dilations", {1, 1}) != Ints{1, 1} ||
        !absent_or_i(at, "group", 1) || !zero_pad) {
      return std::unexpected(unsupported("a transposed convolution other than 2 × 2 with stride 2"));
    }
    if (!harmless_pad(at)) return std::unexpected(unsupported("transposed convolution auto padding"));
    if (attr(at, "kernel_shape") && ints_or(at, "kernel_shape", {}) != Ints{2, 2}) {
      return std::unexpected(invalid("transposed kernel shape does not match the weights"));
    }
    auto v = value(n, 0);
    if (!v) return std::unexpected(v.error());
    auto m = merge(n.output[0]);
    if (!m) return std::unexpected(m.error());
    made_[m->second] = ops_.size() + 1;
    ops_.push_back(Op::up(*v, cin, cout, std::move(w->values), std::move(w->bias), m->first));
    return {};
  }

  Result<void> pool(const NodeProto& n) {
    const auto& at = n.attribute;
    // ONNX strides default to 1, so a pool that leaves them out would not halve the side and is
    // refused.
    if (!attr(at, "kernel_shape") || ints_or(at, "kernel_shape", {}) != Ints{2, 2} || !attr(at, "strides") ||
        ints_or(at, "strides", {}) != Ints{2, 2} || ints_or(at, "pads", {0, 0, 0, 0}) != Ints{0, 0, 0, 0} ||
        ints_or(at, "dilations", {1, 1}) != Ints{1, 1} || !absent_or_i(at, "ceil_mode", 0) ||
        !absent_or_i(at, "storage_order", 0) || !harmless_pad(at)) {
      return std::unexpected(unsupported("a max-pool other than 2 × 2 with stride 2"));
    }
    auto v = value(n, 0);
    if (!v) return std::unexpected(v.error());
    made_[n.output[0]] = ops_.size() + 1;
    ops_.push_back(Op::pool(*v));
    return {};
  }

  // Adds no layer, just notes the pair of values for the convolution to come.
  Result<void> concat(const NodeProto& n) {
    if (!has_i(n.attribute, "axis", 1)) return std::unexpected(unsupported("Concat on another axis than the channels"));
    if (n.input.size() != 2) return std::unexpected(unsupported("Concat of other than two tensors"));
    // The convolution erases the entry when it takes it, so a second reader would find nothing.
    if (readers_[n.output[0]] != 1) return std::unexpected(unsupported("a Concat that is read by more than one layer"));
    auto a = value(n, 0);
    if (!a) return std::unexpected(a.error());
    auto b = value(n, 1);
    if (!b) return std::unexpected(b.error());
    joins_[n.output[0]] = {*a, *b};
    return {};
  }

  Result<void> shuffle(const NodeProto& n) {
    const auto mode = attr(n.attribute, "mode");
    // The mode has to be written out, since ONNX defaults to DCR, which orders the channels
    // differently.
    if (!has_i(n.attribute, "blocksize", 2) || !mode || mode->s != "CRD") {
      return std::unexpected(unsupported("depth-to-space other than block size 2 in CRD order"));
    }
    auto v = value(n, 0);
    if (!v) return std::unexpected(v.error());
    made_[n.output[0]] = ops_.size() + 1;
    ops_.push_back(Op::shuffle(*v));
    return {};
  }

  const onnx_proto::Graph& g_;
  std::unordered_map<std::string, const TensorProto*> table_;
  // How often each name is read, the graph output included.
  std::unordered_map<std::string, std::uint64_t> readers_;
  // Value number by tensor name, with 0 for the graph input.
  std::unordered_map<std::string, std::uint64_t> made_;
  // Concat results not yet taken by a convolution, as pairs of value numbers.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> joins_;
  std::vector<Op> ops_;
  std::uint64_t total_ = 0;
  std::size_t pos_ = 0;
};

}  // namespace

NetError unsupported(std::string text) { return NetError::unsupported(std::move(text)); }
NetError invalid(std::string text) { return NetError::invalid(std::move(text)); }

// Returns a copy, so the result does not depend on the list staying alive.
std::optional<AttributeProto> attr(const std::vector<AttributeProto>& attributes, std::string_view name) {
  for (const auto& a : attributes) {
    if (a.name == name) return a;
  }
  return std::nullopt;
}

// The fallback stands in for a missing attribute only; one that is present but empty gives an
// empty list, which then fails the callers' comparisons.
std::vector<std::int64_t> ints_or(const std::vector<AttributeProto>& attributes, std::string_view name,
                                  const std::vector<std::int64_t>& fallback) {
  for (const auto& a : attributes) {
    if (a.name == name) return a.ints;
  }
  return fallback;
}

// Each size must lie between 1 and 2^20, which also turns away the zero sizes that tensor_values
// lets through.
Result<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>> four(const std::vector<std::int64_t>& dims) {
  const auto ok = [](std::int64_t d) { return d >= 1 && d <= 1048576; };
  if (dims.size() != 4 || !ok(dims[0]) || !ok(dims[1]) || !ok(dims[2]) || !ok(dims[3])) {
    return std::unexpected(invalid("a weight tensor that is not four-dimensional"));
  }
  return std::tuple{static_cast<std::uint64_t>(dims[0]), static_cast<std::uint64_t>(dims[1]),
                    static_cast<std::uint64_t>(dims[2]), static_cast<std::uint64_t>(dims[3])};
}

std::vector<float> floats(std::string_view raw) {
  std::vector<float> out(raw.size() / 4);
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::uint32_t u = 0;
    // Goes from the last byte to the first, so the result does not depend on the machine's byte
    // order: 00 00 80 3F becomes 0x3F800000, which is 1.0. The cast keeps bytes from 0x80 up from
    // being sign-extended.
    for (int b = 3; b >= 0; --b) u = (u << 8) | static_cast<unsigned char>(raw[4 * k + static_cast<std::size_t>(b)]);
    out[k] = std::bit_cast<float>(u);
  }
  return out;
}

Result<net::Net> read_bytes(std::string_view bytes) {
  auto g = onnx_proto::decode(bytes);
  if (!g) return std::unexpected(g.error());
  // The graph lives until build returns, and the Net owns its layers, so nothing in the result
  // points back into it.
  return Builder(*g).build();
}

Result<net::Net> read(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  // Reads errno, so it has to be called straight after the failing call.
  const auto io = [] { return invalid(std::strerror(errno)); };
  if (!f) return std::unexpected(io());
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return std::unexpected(io());
  const long size = std::ftell(f.get());
  if (size < 0) return std::unexpected(io());
  // Checked before the reserve, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(size) > onnx_proto::MAX_FILE) return std::unexpected(invalid("model file too large"));
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return std::unexpected(io());
  std::string buffer;
  try {
    buffer.reserve(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(invalid("not enough memory to load the model"));
  } catch (const std::length_error&) {
    return std::unexpected(invalid("not enough memory to load the model"));
  }
  char chunk[65536];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    if (n > 0) {
      try {
        buffer.append(chunk, n);
      } catch (...) {
        return std::unexpected(invalid("not enough memory to load the model"));
      }
    }
    // The file may have grown since it was measured; this ends the loop with the buffer at most
    // one chunk, 65536 bytes, above the limit.
    if (buffer.size() > onnx_proto::MAX_FILE) break;
    // A short read means the end or an error, and ferror tells which. A file of exactly 65536
    // bytes takes a second read, which returns 0.
    if (n < sizeof chunk) {
      if (std::ferror(f.get())) return std::unexpected(io());
      break;
    }
  }
  f.reset();
  return read_bytes(buffer);
}

}  // namespace denoise::onnx
