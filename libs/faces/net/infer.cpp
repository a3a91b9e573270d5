/*
 * Works out the shape of every value in a graph before it runs, and refuses graphs whose shapes,
 * parameters or memory needs do not fit. The walk goes through the nodes in order, looks up the
 * shape of a node's first input in a table, applies the operator's rule and stores the result for
 * later nodes, so producers must come before consumers. Alongside the shapes it keeps a running
 * count of live elements and convolution scratch and checks it against a limit at each node. The
 * first failure ends the walk and is returned as the error.
 */
#include "faces/net/infer.hpp"

#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace faces::net::shape {

namespace {

using Dims = std::vector<std::size_t>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Expands to two statements and declares `var` in the enclosing scope, so it cannot be the body of
// an if without braces. `var` stays the wrapped result and is read through `*var`.
#define TRY(var, expr)  \
  auto var = (expr);    \
  if (!var) return std::unexpected(std::move(var).error())

// Tests before adding, since an unsigned sum would wrap silently. On failure `a` keeps its old
// value.
bool add(std::uint64_t& a, std::uint64_t b) {
  if (a > kMax - b) return false;
  a += b;
  return true;
}

// The zero test guards the division. For a = 2^63 and b = 2, kMax / 2 is 2^63 - 1, so the product
// is refused and `a` is unchanged.
bool mul(std::uint64_t& a, std::uint64_t b) {
  if (b != 0 && a > kMax / b) return false;
  a *= b;
  return true;
}

// A scalar weight gives an empty list.
Dims of(const graph::Weight& w) { return {w.dims.begin(), w.dims.end()}; }

// The weight is laid out as [outputs, inputs per group, kernel height, kernel width]. Example:
// input [1, 3, 64, 64], weight [16, 3, 3, 3], stride 2 and padding 1 on each side give (64 + 2 -
// 3) / 2 + 1 = 32, so [1, 16, 32, 32].
NetResult<Dims> conv_shape(const graph::Node& n, const graph::Graph& g, const Dims& x) {
  TRY(img, image(x));
  const auto [C, H, W] = *img;
  TRY(w, weight(n, g, 1));
  const auto& d = (*w)->dims;
  if (d.size() != 4) return shape_err("Conv dimensions");
  const std::int64_t group = n.integer("group").value_or(1);
  // Refused before the cast below, which would turn a negative group into a huge positive one.
  if (group < 0) return shape_err("Conv group");
  std::uint64_t gc = static_cast<std::uint64_t>(group);
  // Inputs per group times groups must equal C: 16 groups of 1 for 16 channels. The zero test must
  // precede the modulo, which would otherwise divide by zero; with C = 0 the product test alone
  // would let group 0 through.
  if (!mul(gc, d[1]) || gc != C || group == 0 || d[0] % static_cast<std::uint64_t>(group) != 0)
    return shape_err("Conv channels do not match weights/groups");
  // An empty name stands for an optional input that was left out.
  if (n.inputs.size() > 2 && !n.inputs[2].empty()) {
    TRY(b, weight(n, g, 2));
    if ((*b)->dims.size() != 1 || (*b)->dims[0] != d[0]) return shape_err("Conv bias is not a channel vector");
  }
  TRY(st, pair(n, "strides", 1));
  TRY(p, pads(n));
  // Size of one axis after padding, or nullopt. The `e < k` test keeps the unsigned subtraction
  // from wrapping when the kernel is larger than the padded input.
  auto extent = [](std::uint64_t size, std::int64_t a, std::int64_t b, std::uint64_t k, std::int64_t s) -> std::optional<std::uint64_t> {
    std::uint64_t e = size;
    if (!add(e, static_cast<std::uint64_t>(a)) || !add(e, static_cast<std::uint64_t>(b)) || e < k) return std::nullopt;
    const std::uint64_t o = (e - k) / static_cast<std::uint64_t>(s);
    // Keeps the + 1 below from wrapping to 0.
    if (o == kMax) return std::nullopt;
    return o + 1;
  };
  const auto ho = extent(H, p->top, p->bottom, d[2], st->first);
  if (!ho) return shape_err("Conv padding overflow or oversized kernel");
  const auto wo = extent(W, p->left, p->right, d[3], st->second);
  if (!wo) return shape_err("Conv padding overflow or oversized kernel");
  return Dims{1, static_cast<std::size_t>(d[0]), static_cast<std::size_t>(*ho), static_cast<std::size_t>(*wo)};
}

// A may be computed by the graph, but B and the bias must be weights. Example: A [1, 64] and B
// [10, 64] with transB set share K = 64 and give [1, 10].
NetResult<Dims> gemm_shape(const graph::Node& n, const graph::Graph& g, const Dims& a) {
  TRY(b, weight(n, g, 1));
  const Dims bd = of(**b);
  if (a.size() != 2) return shape_err("Gemm needs matrix A");
  if (bd.size() != 2) return shape_err("Gemm needs matrix B");
  const bool ta = n.integer("transA").value_or(0) != 0, tb = n.integer("transB").value_or(0) != 0;
  const std::size_t M = ta ? a[1] : a[0], K = ta ? a[0] : a[1];
  if ((tb ? bd[1] : bd[0]) != K) return shape_err("Gemm inner dimensions differ");
  const std::size_t N = tb ? bd[0] : bd[1];
  if (n.inputs.size() > 2 && !n.inputs[2].empty()) {
    TRY(c, weight(n, g, 2));
    TRY(r, broadcast({M, N}, of(**c)));
    // The bias may be stretched to the output but not the reverse: for an output of [1, 10], a
    // bias of [10] fits, while [5, 10] would broadcast to five rows and is refused.
    if (*r != Dims{M, N}) return shape_err("Gemm bias would enlarge the output");
  }
  return Dims{M, N};
}

// The target shape must be an int64 weight, because the result has to be known before the run.
// Example: [1, 4, 8, 8] holds 256 elements; target {1, -1, 4} has a known product of 4, so the
// free dimension is 64 and the result [1, 64, 4].
NetResult<Dims> reshape_shape(const graph::Node& n, const graph::Graph& g, const Dims& x) {
  TRY(w, weight(n, g, 1));
  const auto* v = std::get_if<std::vector<std::int64_t>>(&(*w)->data);
  if (!v) return shape_err("Reshape datatype");
  if (v->size() > 8) return shape_err("Reshape rank exceeds eight");
  TRY(E, elements(x));
  Dims t;
  std::optional<std::size_t> free;
  for (std::size_t i = 0; i < v->size(); ++i) {
    const std::int64_t d = (*v)[i];
    if (d == -1) {
      if (free) return shape_err("invalid Reshape dimension");
      free = i;
      // A 1 holds the place, so that the product taken below covers the known dimensions only.
      t.push_back(1);
    } else if (d == 0) {
      // A 0 copies the input dimension at the same index, so that index must exist in the input.
      if (i >= x.size()) return shape_err("Reshape copies missing dimension");
      t.push_back(x[i]);
    } else if (d < -1) {
      return shape_err("invalid Reshape dimension");
    } else {
      t.push_back(static_cast<std::size_t>(d));
    }
  }
  TRY(P, elements(t));
  if (free) {
    if (*E % *P != 0) return shape_err("Reshape does not divide evenly");
    t[*free] = *E / *P;
  }
  // Without a -1 this is the check that ties the target to the input's element count.
  TRY(F, elements(t));
  if (*F != *E) return shape_err("Reshape changes element count");
  return t;
}

// Output axis i takes the size of input axis perm[i]: {0, 2, 3, 1} turns [1, 3, 8, 4] into [1, 8,
// 4, 3]. Without `perm` the axes are reversed.
NetResult<Dims> transpose_shape(const graph::Node& n, const Dims& x) {
  std::vector<std::int64_t> perm;
  if (const auto p = n.ints("perm")) perm.assign(p->begin(), p->end());
  else
    for (std::size_t i = x.size(); i-- > 0;) perm.push_back(static_cast<std::int64_t>(i));
  if (perm.size() != x.size()) return shape_err("Transpose rank mismatch");
  std::unordered_set<std::int64_t> seen;
  Dims out;
  // No negative, repeated or too large axis, together with the equal length checked above, means
  // each input axis is used exactly once.
  for (const std::int64_t a : perm) {
    if (a < 0) return shape_err("negative permutation");
    if (!seen.insert(a).second) return shape_err("repeated permutation axis");
    if (static_cast<std::uint64_t>(a) >= x.size()) return shape_err("bad permutation axis");
    out.push_back(x[static_cast<std::size_t>(a)]);
  }
  return out;
}

// The shape passes through unchanged; the work is in checking the parameters. Inputs 1 to 4 are
// scale, bias, mean and variance, stored as p[0] to p[3].
NetResult<Dims> batch_norm_shape(const graph::Node& n, const graph::Graph& g, const Dims& x) {
  if (x.size() < 2) return shape_err("BatchNormalization rank must be at least two");
  const std::size_t C = x[1];
  std::vector<const std::vector<float>*> p;
  for (std::size_t i = 1; i <= 4; ++i) {
    TRY(w, weight(n, g, i));
    if ((*w)->dims.size() != 1 || (*w)->dims[0] != C) return shape_err("BatchNormalization parameters must be channel vectors");
    TRY(f, floats(n, g, i));
    p.push_back(*f);
  }
  for (const float v : *p[3])
    if (v < 0) return shape_err("BatchNormalization has negative variance");
  const float eps = float_(n, "epsilon", 1e-5f);
  // Tries the form s * x + r for each channel, with s = scale / sqrt(variance + epsilon) and r =
  // bias - mean * s. A zero under the root gives an infinity or NaN, and a NaN variance, which
  // passes the negative test above, is caught here too.
  for (std::size_t c = 0; c < C; ++c) {
    const float ve = (*p[3])[c] + eps;
    const float s = (*p[0])[c] / std::sqrt(ve);
    const float r = (*p[1])[c] - (*p[2])[c] * s;
    if (!std::isfinite(ve) || !std::isfinite(s) || !std::isfinite(r))
      return shape_err("BatchNormalization coefficients overflow");
  }
  return x;
}

// `x` is the shape of the first input. `table` is consulted for the second operand of Add, Sub and
// Mul; other parameters are read from the graph's weights. An operator without a rule here, such
// as Shape or Concat, ends at the unsupported error.
NetResult<Dims> output_shape(const graph::Node& n, const graph::Graph& g, const Dims& x,
                             const std::unordered_map<std::string, Dims>& table) {
  const std::string& op = n.op;
  if (op == "Relu" || op == "Sigmoid" || op == "Identity" || op == "Dropout") return x;
  if (op == "Add" || op == "Sub" || op == "Mul") {
    // The lookup is tested first because at() throws on a missing name.
    if (n.inputs.size() < 2 || !table.contains(n.inputs[1])) return shape_err("missing second input");
    return broadcast(x, table.at(n.inputs[1]));
  }
  if (op == "PRelu") {
    TRY(w, weight(n, g, 1));
    TRY(r, broadcast(x, of(**w)));
    if (*r != x) return shape_err("PRelu slope would enlarge its input");
    return x;
  }
  if (op == "Conv") return conv_shape(n, g, x);
  if (op == "Gemm") return gemm_shape(n, g, x);
  if (op == "MaxPool") {
    TRY(img, image(x));
    const auto [C, H, W] = *img;
    TRY(k, pair(n, "kernel_shape", 1));
    TRY(s, pair(n, "strides", 1));
    const auto kh = static_cast<std::size_t>(k->first), kw = static_cast<std::size_t>(k->second);
    // Keeps the unsigned subtractions below from wrapping. With H = 64, kernel 2 and stride 2 the
    // height is 62 / 2 + 1 = 32.
    if (H < kh || W < kw) return shape_err("MaxPool kernel exceeds input");
    return Dims{1, C, (H - kh) / static_cast<std::size_t>(s->first) + 1, (W - kw) / static_cast<std::size_t>(s->second) + 1};
  }
  if (op == "GlobalAveragePool") {
    TRY(img, image(x));
    return Dims{1, std::get<0>(*img), 1, 1};
  }
  if (op == "Resize") {
    TRY(img, image(x));
    const auto [C, H, W] = *img;
    TRY(f, floats(n, g, 2));
    const auto& s = **f;
    // A NaN fails the comparisons, 1.5 fails the floor test, and what passes converts to an
    // integer exactly.
    auto whole = [](float v) { return v >= 1.0f && v <= 16.0f && std::floor(v) == v; };
    if (s.size() != 4 || s[0] != 1.0f || s[1] != 1.0f || !whole(s[2]) || !whole(s[3]))
      return unsupported("Resize supports whole spatial scales from 1 to 16");
    std::uint64_t h = H, w = W;
    if (!mul(h, static_cast<std::uint64_t>(s[2])) || !mul(w, static_cast<std::uint64_t>(s[3])))
      return shape_err("Resize overflow");
    return Dims{1, C, static_cast<std::size_t>(h), static_cast<std::size_t>(w)};
  }
  if (op == "Flatten") {
    // Splits the dimensions at the axis and multiplies each side: [1, 3, 8, 4] at axis 1 becomes
    // [1, 96].
    TRY(a, axis(n, x.size()));
    TRY(outer, elements(Dims(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(*a))));
    TRY(inner, elements(Dims(x.begin() + static_cast<std::ptrdiff_t>(*a), x.end())));
    return Dims{*outer, *inner};
  }
  if (op == "Reshape") return reshape_shape(n, g, x);
  if (op == "Transpose") return transpose_shape(n, x);
  if (op == "BatchNormalization") return batch_norm_shape(n, g, x);
  return unsupported("the operator `" + op + "`");
}

}  // namespace

// Applies the same rule infer uses to a single node. The caller supplies the first input's shape
// as `x` and needs a table entry for the second operand of Add, Sub or Mul.
NetResult<Dims> output(const graph::Node& n, const graph::Graph& g, const Dims& x,
                       const std::unordered_map<std::string, Dims>& table) {
  return output_shape(n, g, x, table);
}

// Returns C, H and W; the batch dimension must be 1 and is dropped.
NetResult<std::tuple<std::size_t, std::size_t, std::size_t>> image(const std::vector<std::size_t>& d) {
  if (d.size() != 4 || d[0] != 1) return unsupported("a spatial operator needs [1,C,H,W]");
  return std::tuple{d[1], d[2], d[3]};
}

NetResult<std::vector<std::vector<std::size_t>>> infer(const graph::Graph& g, const std::vector<std::size_t>& input) {
  TRY(in_count, elements(input));
  std::unordered_map<std::string, Dims> table;
  for (const auto& [name, w] : g.weights) table[name] = of(w);
  if (g.inputs.empty()) return shape_err("no input");
  // Written after the weights, so the given size wins if a weight has the same name. The input's
  // declared dimensions are not consulted here.
  table[g.inputs[0].name] = input;
  // These count elements, not bytes. `live` is what must be held between nodes; the two maxima are
  // the largest convolution scratch seen so far.
  std::uint64_t live = *in_count, patch_max = 0, tile_max = 0;
  std::unordered_map<std::string, std::size_t> last;
  // Later nodes overwrite earlier ones, leaving the index of the last reader. Graph outputs get an
  // index no node has, so they are never released.
  for (std::size_t i = 0; i < g.nodes.size(); ++i)
    for (const auto& in : g.nodes[i].inputs) last[in] = i;
  for (const auto& o : g.outputs) last[o] = std::numeric_limits<std::size_t>::max();
  for (std::size_t i = 0; i < g.nodes.size(); ++i) {
    const graph::Node& n = g.nodes[i];
    // Also catches a node placed before the one that produces its first input.
    if (n.inputs.empty() || !table.contains(n.inputs[0])) return shape_err("missing input shape");
    const Dims x = table.at(n.inputs[0]);
    if (auto r = elements(x); !r) return std::unexpected(r.error());
    TRY(out, output_shape(n, g, x, table));
    TRY(O, elements(*out));
    std::uint64_t copies = 0;
    // Counts weights used as operands: the first input of any operator, and the second of Add, Sub
    // and Mul only.
    for (std::size_t k = 0; k < n.inputs.size() && k < 2; ++k) {
      if (k == 1 && n.op != "Add" && n.op != "Sub" && n.op != "Mul") break;
      if (const auto w = g.weights.find(n.inputs[k]); w != g.weights.end()) {
        TRY(e, elements(of(w->second)));
        if (!add(copies, *e)) return shape_err("constant copies overflow");
      }
    }
    if (n.op == "Conv") {
      TRY(w, weight(n, g, 1));
      const auto& d = (*w)->dims;
      if (d.size() != 4) return shape_err("Conv rank");
      // Output positions handled at once, at most 256. A weight of [16, 3, 3, 3] with a 32x32
      // output gives tile 256, patch 27 * 256 = 6,912 and 256 * 16 = 4,096 output values.
      std::uint64_t tile = out->size() < 3 ? 1 : out->size() == 3 ? (*out)[2] : (*out)[2] * (*out)[3];
      tile = std::min<std::uint64_t>(tile, 256);
      std::uint64_t patch = d[1];
      if (!mul(patch, d[2]) || !mul(patch, d[3]) || !mul(patch, tile) || patch > kMaxElements)
        return shape_err("convolution scratch exceeds the limit");
      patch_max = std::max(patch_max, patch);
      std::uint64_t t = tile;
      if (!mul(t, d[0])) return shape_err("convolution scratch exceeds the limit");
      tile_max = std::max(tile_max, t);
    }
    // The peak while this node runs: its inputs and output are held together, along with scratch
    // and copies. `need` is separate from `live` because only the output outlasts the node.
    std::uint64_t need = live;
    if (!add(need, *O) || !add(need, patch_max) || !add(need, tile_max) || !add(need, copies) || need > kWorkingLimit)
      return shape_err("tensors and scratch exceed the 512 MiB working limit");
    if (n.outputs.empty()) return shape_err("no output");
    table[n.outputs[0]] = *out;
    live += *O;
    std::unordered_set<std::string> released;
    // Releases inputs whose last reader is this node. Weights were never added to `live`, and the
    // set keeps Add(a, a) from subtracting `a` twice. This must follow the peak check, since the
    // inputs are still held while the output is written.
    for (const auto& in : n.inputs) {
      if (last[in] != i || g.weights.contains(in) || !released.insert(in).second) continue;
      std::uint64_t e = 0;
      if (const auto it = table.find(in); it != table.end()) {
        e = 1;
        for (const std::size_t d : it->second) e *= d;
      }
      live = live > e ? live - e : 0;
    }
  }
  std::vector<Dims> result;
  // Results follow the order of the graph's outputs. An output may also name the graph input or a
  // weight, as both are in the table.
  for (const auto& o : g.outputs) {
    const auto it = table.find(o);
    if (it == table.end()) return shape_err("missing output");
    result.push_back(it->second);
  }
  return result;
}

}  // namespace faces::net::shape
