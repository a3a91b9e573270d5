/*
 * A network is accepted or refused here before any of it runs. check_graph looks at the graph as a
 * whole: counts, weight sizes, and names that are defined once and before they are read. check
 * takes one node, finds its operator in a table of permitted input counts and attributes, and then
 * applies the rules of that operator, some of them in helpers such as conv_rules. Both stop at the
 * first problem and return it as a NetError; neither changes the graph.
 */
#include "faces/net/check.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

namespace faces::net::shape {

namespace {

// Returns the error of a failed result from the calling function. It expands to an if without an
// else, so it can be the body of another if, but an else written after it would bind to the
// macro's own if.
#define TRYV(expr) \
  if (auto r_ = (expr); !r_) return std::unexpected(std::move(r_).error())

enum Kind { kInt, kFloat, kInts, kString };

// The input limits count positions, so an optional input left out by an empty name still counts.
// An attribute missing from attrs is refused, even if it would have no effect.
struct Op {
  std::string_view name;
  std::size_t min_inputs, max_inputs;
  std::vector<std::pair<std::string_view, Kind>> attrs;
};

// Built on first use and kept for the life of the program, so check can hold a pointer to an
// entry. Listing an attribute does not accept every value: training_mode and storage_order are
// here so that their zero setting passes, and later rules refuse the rest.
const std::vector<Op>& operators() {
  static const std::vector<Op> ops = {
      {"Add", 2, 2, {}}, {"Sub", 2, 2, {}}, {"Mul", 2, 2, {}},
      {"Relu", 1, 1, {}}, {"Sigmoid", 1, 1, {}}, {"Identity", 1, 1, {}}, {"GlobalAveragePool", 1, 1, {}},
      {"PRelu", 2, 2, {}},
      {"Conv", 2, 3, {{"group", kInt}, {"kernel_shape", kInts}, {"strides", kInts}, {"pads", kInts},
                      {"dilations", kInts}, {"auto_pad", kString}}},
      {"Gemm", 2, 3, {{"alpha", kFloat}, {"beta", kFloat}, {"transA", kInt}, {"transB", kInt}}},
      {"MaxPool", 1, 1, {{"kernel_shape", kInts}, {"strides", kInts}, {"pads", kInts}, {"dilations", kInts},
                         {"ceil_mode", kInt}, {"auto_pad", kString}, {"storage_order", kInt}}},
      {"Resize", 3, 4, {{"mode", kString}, {"coordinate_transformation_mode", kString}, {"nearest_mode", kString},
                        {"cubic_coeff_a", kFloat}, {"exclude_outside", kInt}, {"extrapolation_value", kFloat}}},
      {"Flatten", 1, 1, {{"axis", kInt}}},
      {"Reshape", 2, 2, {{"allowzero", kInt}}},
      {"Transpose", 1, 1, {{"perm", kInts}}},
      {"Dropout", 1, 1, {{"ratio", kFloat}, {"seed", kInt}}},
      {"BatchNormalization", 5, 5, {{"epsilon", kFloat}, {"momentum", kFloat}, {"training_mode", kInt}, {"spatial", kInt}}},
  };
  return ops;
}

// Tells whether the attribute holds the type its table entry asks for. A float must also be
// finite, so the later range checks on epsilon or ratio do not meet NaN or infinity.
bool kind_of(const graph::Attr& a, Kind k) {
  switch (k) {
    case kInt: return std::holds_alternative<graph::Attr::Int>(a.value);
    case kInts: return std::holds_alternative<graph::Attr::Ints>(a.value);
    case kString: return std::holds_alternative<graph::Attr::String>(a.value);
    case kFloat: {
      const auto* f = std::get_if<graph::Attr::Float>(&a.value);
      return f && std::isfinite(*f);
    }
  }
  return false;
}

bool has(const graph::Node& n, std::string_view name) { return n.attrs.contains(std::string(name)); }
// An optional input can be absent in two ways: past the end of the list, or present with an empty
// name.
bool named(const graph::Node& n, std::size_t i) { return i < n.inputs.size() && !n.inputs[i].empty(); }

// Keeps just the success or failure of floats, for rules that need an input to be float weights
// but not its values.
NetResult<void> as_floats(const graph::Node& n, const graph::Graph& g, std::size_t i) {
  if (auto r = floats(n, g, i); !r) return std::unexpected(r.error());
  return {};
}

NetResult<void> conv_rules(const graph::Node& n, const graph::Graph& g) {
  auto w = weight(n, g, 1);
  if (!w) return std::unexpected(w.error());
  TRYV(as_floats(n, g, 1));
  const auto& dims = (*w)->dims;
  // The length is tested first because the kernel comparison below reads dims[2] and dims[3]. A
  // zero in any dimension is refused as well.
  if (dims.size() != 4 || std::find(dims.begin(), dims.end(), 0u) != dims.end())
    return shape_err("Conv needs nonempty 2-D weights");
  if (const auto k = n.ints("kernel_shape")) {
    if (k->size() != 2 || (*k)[0] < 0 || (*k)[1] < 0 || static_cast<std::uint64_t>((*k)[0]) != dims[2] ||
        static_cast<std::uint64_t>((*k)[1]) != dims[3])
      return shape_err("Conv kernel_shape differs from its weights");
  }
  const auto dil = n.ints("dilations");
  const auto ap = n.string("auto_pad");
  // An absent attribute is fine, but one that is present and unreadable as the expected type is
  // refused: dil is then empty, and an empty ap compares unequal to NOTSET.
  if ((has(n, "dilations") && (!dil || dil->size() != 2 || (*dil)[0] != 1 || (*dil)[1] != 1)) ||
      (has(n, "auto_pad") && ap != "NOTSET"))
    return unsupported("Conv dilation or automatic padding");
  auto st = pair(n, "strides", 1);
  if (!st) return std::unexpected(st.error());
  auto pd = pads(n);
  if (!pd) return std::unexpected(pd.error());
  for (const std::int64_t v : {st->first, st->second, pd->top, pd->left, pd->bottom, pd->right})
    if (v > 65536) return shape_err("Conv stride or padding exceeds 65536");
  if (const auto gr = n.integer("group"); gr && *gr < 1) return shape_err("Conv group must be positive");
  if (named(n, 2)) TRYV(as_floats(n, g, 2));
  return {};
}

NetResult<void> max_pool_rules(const graph::Node& n) {
  // The pairs are read for their errors alone. Because a missing kernel_shape falls back to 1
  // here, the has test below is what makes it mandatory.
  if (auto k = pair(n, "kernel_shape", 1); !k) return std::unexpected(k.error());
  if (auto s = pair(n, "strides", 1); !s) return std::unexpected(s.error());
  const auto refuse = unsupported("this MaxPool padding, dilation or ceil mode");
  if (!has(n, "kernel_shape") || n.integer("ceil_mode").value_or(0) != 0 || n.integer("storage_order").value_or(0) != 0)
    return refuse;
  if (has(n, "dilations")) {
    const auto d = n.ints("dilations");
    if (!d || d->size() != 2 || (*d)[0] != 1 || (*d)[1] != 1) return refuse;
  }
  auto p = pads(n);
  // Malformed pads report their own error, while well-formed pads that differ from the default get
  // the general refusal.
  if (!p) return std::unexpected(p.error());
  if (*p != Pads{}) return refuse;
  if (has(n, "auto_pad") && n.string("auto_pad") != "NOTSET") return refuse;
  return {};
}

NetResult<void> resize_rules(const graph::Node& n, const graph::Graph& g) {
  TRYV(as_floats(n, g, 2));
  if (has(n, "mode") && n.string("mode") != "nearest") return unsupported("Resize requires nearest constant scales");
  // Input 3 is the output size. fold replaces it with scales where it can, so a Resize that still
  // carries one is refused.
  if (named(n, 3)) return unsupported("Resize requires nearest constant scales");
  if (n.integer("exclude_outside").value_or(0) != 0 || float_(n, "extrapolation_value", 0.0f) != 0.0f)
    return unsupported("Resize excludes or extrapolates outside values");
  // Defaults are filled in before the pair is judged. A node with neither attribute passes as
  // half_pixel with round_prefer_floor, while asymmetric alone is refused because its nearest_mode
  // would be round_prefer_floor and not floor.
  const std::string_view ct = n.string("coordinate_transformation_mode").value_or("half_pixel");
  const std::string_view nm = n.string("nearest_mode").value_or("round_prefer_floor");
  if (!((ct == "half_pixel" && nm == "round_prefer_floor") || (ct == "asymmetric" && nm == "floor")))
    return unsupported("this Resize coordinate/nearest mode");
  if (named(n, 1)) {
    auto roi = floats(n, g, 1);
    if (!roi) return std::unexpected(roi.error());
    // A region input may be present as long as it is a constant with no values.
    if (!(*roi)->empty()) return unsupported("Resize with an ROI");
  }
  return {};
}

}  // namespace

NetResult<void> check_graph(const graph::Graph& g) {
  if (g.inputs.size() != 1 || g.outputs.empty() || g.outputs.size() > 64 || g.nodes.size() > 20'000 ||
      g.weights.size() > 20'000)
    return unsupported("one input and at most 64 outputs are required");
  // Holds the values defined so far: the weights, then the input, then each node's output as the
  // walk reaches it.
  std::unordered_set<std::string> known;
  std::uint64_t total = 0;
  for (const auto& [name, w] : g.weights) {
    std::uint64_t stored = 0;
    if (const auto* f = std::get_if<std::vector<float>>(&w.data)) {
      for (const float v : *f)
        if (!std::isfinite(v)) return shape_err("non-finite weights");
      stored = f->size();
    } else {
      stored = std::get<std::vector<std::int64_t>>(w.data).size();
    }
    bool ok = !name.empty() && name.size() <= 4096 && w.dims.size() <= 8;
    // Starts at 1 so that a weight without dimensions, a scalar, must store exactly one value.
    std::uint64_t count = 1;
    for (const std::uint64_t d : w.dims) {
      if (!ok) break;
      // Dividing the limit by d finds an overflow before the multiplication could wrap. A
      // dimension of 0 skips the division and makes the count 0, which then matches an empty
      // weight.
      if (d > kMaxElements || (d != 0 && count > std::numeric_limits<std::uint64_t>::max() / d)) ok = false;
      else count *= d;
    }
    if (!ok || count != stored || stored > kMaxElements) return shape_err("invalid weight name, shape or size");
    // Both total and stored are already within kMaxElements, so their sum cannot wrap.
    if (total + stored > kMaxElements) return shape_err("combined weights exceed 64 Mi elements");
    total += stored;
    known.insert(name);
  }
  const std::string& input = g.inputs[0].name;
  if (input.empty() || known.contains(input)) return shape_err("invalid or repeated input name");
  known.insert(input);
  for (const auto& n : g.nodes) {
    if (n.inputs.size() > 64 || n.outputs.size() != 1 || n.outputs[0].empty() || n.outputs[0].size() > 4096)
      return unsupported(n.op + " requires one named output");
    // A node's own output is added after this test, so nodes must come in the order they can run
    // and none can read itself. An empty name is an omitted optional input.
    for (const auto& in : n.inputs)
      if (!in.empty() && !known.contains(in)) return shape_err(n.op + " reads an unknown or forward value");
    if (!known.insert(n.outputs[0]).second) return shape_err("a graph value is defined twice");
  }
  std::set<std::string> outs;
  // A graph output that is a weight is refused, and so is one that fold has turned into a weight.
  // This loop runs over the outputs first, so that error comes before one about an unknown name.
  for (const auto& o : g.outputs)
    if (g.weights.contains(o)) return unsupported("constant graph outputs");
  for (const auto& o : g.outputs)
    if (!known.contains(o) || !outs.insert(o).second) return shape_err("unknown or repeated graph output");
  return {};
}

NetResult<void> check(const graph::Node& n, const graph::Graph& g) {
  const Op* op = nullptr;
  for (const auto& o : operators())
    if (o.name == n.op) op = &o;
  if (!op) return unsupported("the operator `" + n.op + "`");
  // Each table entry needs at least one input, so once the count has passed, inputs[0] exists.
  if (n.inputs.size() < op->min_inputs || n.inputs.size() > op->max_inputs || n.inputs[0].empty())
    return shape_err(n.op + " has invalid inputs");
  for (const auto& [name, a] : n.attrs) {
    bool ok = false;
    for (const auto& [an, k] : op->attrs)
      if (an == name && kind_of(a, k)) ok = true;
    if (!ok) return unsupported(n.op + " attribute `" + name + "` (or its type)");
  }
  // Among weights, int64 data is allowed in one place, the shape input of Reshape. Inputs computed
  // at run time are not in g.weights and pass through.
  for (std::size_t i = 0; i < n.inputs.size(); ++i) {
    const auto it = g.weights.find(n.inputs[i]);
    if (it != g.weights.end() && std::holds_alternative<std::vector<std::int64_t>>(it->second.data) &&
        !(n.op == "Reshape" && i == 1))
      return unsupported(n.op + " needs float32 input " + std::to_string(i));
  }
  if (n.op == "PRelu") return as_floats(n, g, 1);
  if (n.op == "Conv") return conv_rules(n, g);
  if (n.op == "Gemm") {
    TRYV(as_floats(n, g, 1));
    if (named(n, 2)) TRYV(as_floats(n, g, 2));
  }
  if (n.op == "MaxPool") return max_pool_rules(n);
  if (n.op == "Resize") return resize_rules(n, g);
  if (n.op == "Reshape") {
    if (n.integer("allowzero").value_or(0) != 0) return unsupported("Reshape allowzero");
    auto w = weight(n, g, 1);
    if (!w) return std::unexpected(w.error());
    // The loop above lets either type through at this position, so float weights are turned away
    // here.
    if (std::holds_alternative<std::vector<float>>((*w)->data)) return unsupported("Reshape needs a constant int64 shape");
  }
  if (n.op == "Dropout") {
    const float r = float_(n, "ratio", 0.5f);
    if (!(r >= 0.0f && r < 1.0f)) return shape_err("Dropout ratio is invalid");
  }
  if (n.op == "BatchNormalization") {
    if (n.integer("training_mode").value_or(0) != 0) return unsupported("training BatchNormalization");
    if (n.integer("spatial").value_or(1) != 1) return unsupported("BatchNormalization per value rather than per channel");
    if (float_(n, "epsilon", 1e-5f) <= 0.0f) return shape_err("BatchNormalization epsilon must be positive");
    // Inputs 1 to 4 (scale, bias, mean and variance) must be float weights; just input 0 may be
    // computed.
    for (std::size_t i = 1; i <= 4; ++i) TRYV(as_floats(n, g, i));
  }
  return {};
}

}  // namespace faces::net::shape
