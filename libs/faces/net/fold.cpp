/*
 * Computes ahead of time the nodes whose results are already fixed, mainly the shape arithmetic
 * around Reshape and Resize, and drops them from the graph. fold walks the nodes once, keeping the
 * graph's weights and a table of known shapes up to date. For each node, folded returns a value,
 * an error, or none, meaning the node stays. A value is stored as a new weight, so later nodes see
 * a constant and whole chains collapse in the same walk. Nodes that stay may have an output size
 * turned into scales, and their shape is inferred for a later Shape node.
 */
#include "faces/net/fold.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "faces/net/infer.hpp"

namespace faces::net::shape {

namespace {

using Dims = std::vector<std::size_t>;
using Ints = std::vector<std::int64_t>;
using Floats = std::vector<float>;

// Const: a folded value: integers or single-precision floats, held as
// doubles (exact for both) while it is computed.
struct Const {
  // Empty dims mean a scalar, which holds one value in v. Values lie in row order, the last axis
  // changing fastest.
  std::vector<std::uint64_t> dims;
  bool integer = false;
  std::vector<double> v;
};

// The operator's name is put in front, so what reads as the rest of a sentence: "Gather index is
// out of range".
std::unexpected<NetError> fold_refusal(const graph::Node& n, std::string_view what) {
  return unsupported(n.op + " " + std::string(what));
}

// Multiplying stops once the product has passed kMaxFoldedValues, so a result above that limit
// means too large and is not an exact count. A later dimension of 0 still brings it to 0, and no
// dimensions give 1.
std::uint64_t product(const std::vector<std::uint64_t>& dims) {
  std::uint64_t p = 1;
  for (const std::uint64_t d : dims) p = d != 0 && p > kMaxFoldedValues ? p : p * d;
  return p;
}

Const from_weight(const graph::Weight& w) {
  Const c;
  c.dims = w.dims;
  if (const auto* i = std::get_if<Ints>(&w.data)) {
    c.integer = true;
    c.v.assign(i->begin(), i->end());
  } else {
    const auto& f = std::get<Floats>(w.data);
    c.v.assign(f.begin(), f.end());
  }
  return c;
}

graph::Weight to_weight(const Const& c) {
  graph::Weight w;
  w.dims = c.dims;
  if (c.integer) {
    Ints i(c.v.size());
    for (std::size_t k = 0; k < i.size(); ++k) {
      const double v = c.v[k];  // the ends of the range are not exact as doubles
      // The largest int64, 2^63 - 1, becomes 2^63 when read as a double, and converting that back
      // is undefined. The bound is the last double below 2^63, so such a value is mapped to the
      // integer maximum and comes back as it was.
      i[k] = v >= 9.2233720368547748e18    ? std::numeric_limits<std::int64_t>::max()
             : v <= -9.2233720368547748e18 ? std::numeric_limits<std::int64_t>::min()
                                           : static_cast<std::int64_t>(v);
    }
    w.data = std::move(i);
  } else {
    Floats f(c.v.size());
    for (std::size_t k = 0; k < f.size(); ++k) f[k] = static_cast<float>(c.v[k]);
    w.data = std::move(f);
  }
  return w;
}

// made: c when it holds as many values as its shape says, within the limit.
NetResult<Const> made(const graph::Node& n, Const c) {
  // Callers that build v by loops test the size beforehand too, since this check comes after the
  // values are already in memory.
  if (c.dims.size() > 8 || product(c.dims) > kMaxFoldedValues || product(c.dims) != c.v.size())
    return fold_refusal(n, "would compute a constant that is too large or of the wrong size");
  return c;
}

// axis_of: an axis attribute or value within rank r (negative from the end).
NetResult<std::size_t> axis_of(const graph::Node& n, std::int64_t a, std::size_t r) {
  // The rank is made signed so that it can be compared with negative axes. For rank 3, -1 becomes
  // 2 and 3 is refused; for rank 0 no axis is valid.
  const std::int64_t rank = static_cast<std::int64_t>(r);
  if (a < -rank || a >= rank) return fold_refusal(n, "axis is out of range");
  return static_cast<std::size_t>(a < 0 ? a + rank : a);
}

// strides_of: how far apart neighbours are along each axis.
std::vector<std::uint64_t> strides_of(const std::vector<std::uint64_t>& dims) {
  std::vector<std::uint64_t> s(dims.size(), 1);
  // Works from the last axis to the first, each stride being the one after it times that axis's
  // length: dims {2, 3, 4} give {12, 4, 1}.
  for (std::size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
  return s;
}

// Replaces the chosen axis with the shape of the indices. With data {5, 6, 7} and a scalar index
// of -1, the position is -1 + 3 = 2 and the result is the scalar 7.
NetResult<Const> gather(const graph::Node& n, const Const& data, const Const& idx) {
  if (!idx.integer || data.dims.empty()) return fold_refusal(n, "needs integer indices into a tensor");
  auto ax = axis_of(n, n.integer("axis").value_or(0), data.dims.size());
  if (!ax) return std::unexpected(ax.error());
  const std::uint64_t extent = data.dims[*ax];
  // The data is seen as outer × extent × inner: the axes before the chosen one, the axis itself,
  // and the run of values behind each index.
  std::uint64_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < *ax; ++i) outer *= data.dims[i];
  for (std::size_t i = *ax + 1; i < data.dims.size(); ++i) inner *= data.dims[i];
  Const out;
  out.integer = data.integer;
  out.dims.assign(data.dims.begin(), data.dims.begin() + static_cast<std::ptrdiff_t>(*ax));
  out.dims.insert(out.dims.end(), idx.dims.begin(), idx.dims.end());
  out.dims.insert(out.dims.end(), data.dims.begin() + static_cast<std::ptrdiff_t>(*ax) + 1, data.dims.end());
  // Tested before the loops, which append this many values.
  if (product(out.dims) > kMaxFoldedValues) return fold_refusal(n, "would compute a constant that is too large");
  for (std::uint64_t o = 0; o < outer; ++o)
    for (const double d : idx.v) {
      const auto e = static_cast<std::int64_t>(extent);
      const auto i = static_cast<std::int64_t>(d);
      // Both ends are checked before the negative index is shifted, so the read below stays inside
      // the axis.
      if (i < -e || i >= e) return fold_refusal(n, "index is out of range");
      const auto at = static_cast<std::uint64_t>(i < 0 ? i + e : i);
      for (std::uint64_t k = 0; k < inner; ++k) out.v.push_back(data.v[(o * extent + at) * inner + k]);
    }
  return made(n, std::move(out));
}

// Joins the inputs along one axis. Each must have the first one's type, rank and lengths on the
// other axes. folded has already refused omitted inputs, so the pointers can be followed.
NetResult<Const> concat(const graph::Node& n, const std::vector<const Const*>& in) {
  if (in.empty() || in[0]->dims.empty()) return fold_refusal(n, "needs tensors");
  auto ax = axis_of(n, n.integer("axis").value_or(0), in[0]->dims.size());
  if (!ax) return std::unexpected(ax.error());
  Const out;
  out.integer = in[0]->integer;
  out.dims = in[0]->dims;
  // The length on the joined axis starts at 0 and adds up over the inputs, the first included.
  out.dims[*ax] = 0;
  for (const Const* c : in) {
    if (c->integer != out.integer || c->dims.size() != out.dims.size()) return fold_refusal(n, "inputs differ");
    for (std::size_t i = 0; i < c->dims.size(); ++i)
      if (i != *ax && c->dims[i] != out.dims[i]) return fold_refusal(n, "inputs differ in shape");
    out.dims[*ax] += c->dims[*ax];
  }
  std::uint64_t outer = 1;
  for (std::size_t i = 0; i < *ax; ++i) outer *= out.dims[i];
  for (std::uint64_t o = 0; o < outer; ++o)
    for (const Const* c : in) {
      // A block is what one input contributes per outer step. Joining shapes {2, 1} and {2, 3} on
      // axis 1 has outer 2 and blocks of 1 and 3, so the output takes one value, then three, twice
      // over, and has shape {2, 4}.
      const std::uint64_t block = product(c->dims) / std::max<std::uint64_t>(outer, 1);
      out.v.insert(out.v.end(), c->v.begin() + static_cast<std::ptrdiff_t>(o * block),
                   c->v.begin() + static_cast<std::ptrdiff_t>((o + 1) * block));
    }
  return made(n, std::move(out));
}

// axes_of: the axes of Unsqueeze and Squeeze, from their attribute or
// (newer opsets) their second input.
NetResult<std::optional<Ints>> axes_of(const graph::Node& n, const std::vector<const Const*>& in) {
  // The attribute wins if both are given. No axes at all is kept apart from an empty list, because
  // Squeeze then removes every axis of length 1, while Unsqueeze refuses.
  if (const auto a = n.ints("axes")) return std::optional<Ints>(Ints(a->begin(), a->end()));
  if (in.size() > 1 && in[1]) {
    if (!in[1]->integer) return fold_refusal(n, "axes must be integers");
    Ints a;
    for (const double d : in[1]->v) a.push_back(static_cast<std::int64_t>(d));
    return std::optional<Ints>(std::move(a));
  }
  return std::optional<Ints>();
}

NetResult<Const> unsqueeze(const graph::Node& n, const Const& x, const std::optional<Ints>& axes) {
  if (!axes) return fold_refusal(n, "needs its axes");
  // The axes refer to the output, so the rank includes the new ones. Shape {3} with axes {0, -1}
  // has output rank 3, marks positions 0 and 2, and becomes {1, 3, 1}.
  const std::size_t rank = x.dims.size() + axes->size();
  std::vector<bool> one(rank, false);
  for (const std::int64_t a : *axes) {
    auto ax = axis_of(n, a, rank);
    if (!ax) return std::unexpected(ax.error());
    // A repeated axis would leave more unmarked positions than x has dimensions, and the fill loop
    // below would read past the end of x.dims.
    if (one[*ax]) return fold_refusal(n, "repeats an axis");
    one[*ax] = true;
  }
  Const out = x;
  out.dims.clear();
  std::size_t k = 0;
  for (std::size_t i = 0; i < rank; ++i) out.dims.push_back(one[i] ? 1 : x.dims[k++]);
  return made(n, std::move(out));
}

NetResult<Const> squeeze(const graph::Node& n, const Const& x, const std::optional<Ints>& axes) {
  std::vector<bool> drop(x.dims.size(), false);
  if (axes) {
    for (const std::int64_t a : *axes) {
      auto ax = axis_of(n, a, x.dims.size());
      if (!ax) return std::unexpected(ax.error());
      if (x.dims[*ax] != 1) return fold_refusal(n, "removes an axis that is not 1 long");
      drop[*ax] = true;
    }
  } else {
    for (std::size_t i = 0; i < x.dims.size(); ++i) drop[i] = x.dims[i] == 1;
  }
  // Axes of length 1 do not affect the order of the values, so v is kept and the shape alone is
  // rewritten.
  Const out = x;
  out.dims.clear();
  for (std::size_t i = 0; i < x.dims.size(); ++i)
    if (!drop[i]) out.dims.push_back(x.dims[i]);
  return made(n, std::move(out));
}

NetResult<Const> cast(const graph::Node& n, Const x) {
  const std::int64_t to = n.integer("to").value_or(0);
  if (to == 1 || to == 10 || to == 11) {  // float, float16, double: kept as float32
    x.integer = false;
    // Passing through float drops the precision that float32 cannot hold, which also rounds large
    // integers.
    for (double& v : x.v) v = static_cast<double>(static_cast<float>(v));
  } else if (to == 2 || to == 3 || to == 4 || to == 5 || to == 6 || to == 7 || to == 9 || to == 12 || to == 13) {
    x.integer = true;
    for (double& v : x.v) {
      // NaN, infinity and magnitudes beyond 9.2e18 are refused, since int64 ends near 9.22e18 and
      // to_weight converts to it later. Fractions are cut toward zero, so -1.7 becomes -1; type 9
      // gives 0 or 1.
      if (!std::isfinite(v) || std::fabs(v) > 9.2e18) return fold_refusal(n, "casts a value that does not fit");
      v = to == 9 ? (v != 0 ? 1.0 : 0.0) : std::trunc(v);
    }
  } else {
    return fold_refusal(n, "to this type");
  }
  return x;
}

NetResult<Const> slice(const graph::Node& n, const Const& x, const std::vector<const Const*>& in) {
  Ints starts, ends, axes, steps;
  // Returns false if the input is absent, which the caller treats as an error for starts and ends
  // and ignores for axes and steps.
  auto ints_in = [&](std::size_t i, Ints& out) -> bool {
    if (i >= in.size() || !in[i]) return false;
    // INT64_MAX ("to the end") is not exact as a double: clamped.
    for (const double d : in[i]->v) out.push_back(static_cast<std::int64_t>(std::clamp(d, -9.0e18, 9.0e18)));
    return true;
  };
  // More than one input means that the limits come as inputs; otherwise they are read from
  // attributes, a form without steps, so each step is then 1.
  if (in.size() > 1) {
    if (!ints_in(1, starts) || !ints_in(2, ends)) return fold_refusal(n, "needs its starts and ends");
    ints_in(3, axes);
    ints_in(4, steps);
  } else {
    if (const auto a = n.ints("starts")) starts.assign(a->begin(), a->end());
    if (const auto a = n.ints("ends")) ends.assign(a->begin(), a->end());
    if (const auto a = n.ints("axes")) axes.assign(a->begin(), a->end());
  }
  if (starts.size() != ends.size() || (!axes.empty() && axes.size() != starts.size()) ||
      (!steps.empty() && steps.size() != starts.size()))
    return fold_refusal(n, "has lists of different lengths");
  const std::size_t rank = x.dims.size();
  // Axes that are not listed keep these defaults: from 0, step 1, full length.
  std::vector<std::int64_t> from(rank, 0), step(rank, 1), count(rank);
  for (std::size_t i = 0; i < rank; ++i) count[i] = static_cast<std::int64_t>(x.dims[i]);
  for (std::size_t k = 0; k < starts.size(); ++k) {
    auto ax = axis_of(n, axes.empty() ? static_cast<std::int64_t>(k) : axes[k], rank);
    if (!ax) return std::unexpected(ax.error());
    const std::int64_t d = static_cast<std::int64_t>(x.dims[*ax]);
    const std::int64_t s = steps.empty() ? 1 : steps[k];
    if (s == 0) return fold_refusal(n, "has a step of 0");
    // Negative positions count from the end, and the rest is pulled into range. Going backward the
    // range is -1 to d - 1, where -1 stands for just before the first element, so a backward slice
    // can include element 0.
    auto clampi = [&](std::int64_t v, bool forward) {
      if (v < 0) v = v < -d ? (forward ? 0 : -1) : v + d;
      return forward ? std::clamp<std::int64_t>(v, 0, d) : std::clamp<std::int64_t>(v, -1, d - 1);
    };
    const std::int64_t b = clampi(starts[k], s > 0), e = clampi(ends[k], s > 0);
    const std::int64_t span = s > 0 ? e - b : b - e;
    from[*ax] = b;
    step[*ax] = s;
    // The number of steps is rounded up. For length 5, start -1, a far negative end and step -2, b
    // is 4, e is -1 and span is 5, so the count is (5 + 1) / 2 = 3: elements 4, 2 and 0.
    count[*ax] = span <= 0 ? 0 : (span + std::abs(s) - 1) / std::abs(s);
  }
  Const out;
  out.integer = x.integer;
  for (const std::int64_t c : count) out.dims.push_back(static_cast<std::uint64_t>(c));
  if (product(out.dims) > kMaxFoldedValues) return fold_refusal(n, "would compute a constant that is too large");
  const auto stride = strides_of(x.dims);
  const std::uint64_t total = product(out.dims);
  // Each output position is split into one coordinate per axis, last axis first, and mapped to its
  // source. If a count is 0 the total is 0 as well, so the loop does not run and the remainder by
  // c cannot divide by 0.
  for (std::uint64_t flat = 0; flat < total; ++flat) {
    std::uint64_t rest = flat, at = 0;
    for (std::size_t i = rank; i-- > 0;) {
      const auto c = static_cast<std::uint64_t>(count[i]);
      const std::uint64_t k = rest % c;
      rest /= c;
      // The sum is done signed because the step may be negative; the coordinate itself lands
      // within the axis before it is cast.
      at += static_cast<std::uint64_t>(from[i] + static_cast<std::int64_t>(k) * step[i]) * stride[i];
    }
    out.v.push_back(x.v[at]);
  }
  return made(n, std::move(out));
}

NetResult<Const> binary(const graph::Node& n, const Const& a, const Const& b) {
  if (a.integer != b.integer) return fold_refusal(n, "mixes integers and floats");
  const std::size_t rank = std::max(a.dims.size(), b.dims.size());
  // Shorter shapes are filled with 1 at the front, so the axes line up from the last one: {3}
  // beside {2, 3} is read as {1, 3}.
  auto padded = [&](const std::vector<std::uint64_t>& d) {
    std::vector<std::uint64_t> p(rank - d.size(), 1);
    p.insert(p.end(), d.begin(), d.end());
    return p;
  };
  const auto da = padded(a.dims), db = padded(b.dims);
  Const out;
  out.integer = a.integer;
  for (std::size_t i = 0; i < rank; ++i) {
    if (da[i] != db[i] && da[i] != 1 && db[i] != 1) return fold_refusal(n, "shapes do not broadcast");
    out.dims.push_back(da[i] == 1 ? db[i] : da[i]);
  }
  if (product(out.dims) > kMaxFoldedValues) return fold_refusal(n, "would compute a constant that is too large");
  const auto sa = strides_of(da), sb = strides_of(db);
  const std::uint64_t total = product(out.dims);
  for (std::uint64_t flat = 0; flat < total; ++flat) {
    std::uint64_t rest = flat, ia = 0, ib = 0;
    for (std::size_t i = rank; i-- > 0;) {
      const std::uint64_t k = rest % out.dims[i];
      rest /= out.dims[i];
      // An axis of length 1 adds no offset, which repeats its single value. With shapes {3} and
      // {2, 1} the output is {2, 3}; position 4 is row 1, column 1, and reads index 1 of each
      // input.
      if (da[i] != 1) ia += k * sa[i];
      if (db[i] != 1) ib += k * sb[i];
    }
    const double x = a.v[ia], y = b.v[ib];
    double r = 0;
    // folded passes four operators here, so whatever is not Add, Sub or Mul is Div. Integer
    // division by 0 is refused and otherwise cut toward zero (-7 / 2 gives -3); float division by
    // 0 follows floating-point rules.
    if (n.op == "Add") r = x + y;
    else if (n.op == "Sub") r = x - y;
    else if (n.op == "Mul") r = x * y;
    else if (y == 0 && a.integer) return fold_refusal(n, "divides by 0");
    else r = a.integer ? std::trunc(x / y) : x / y;
    // Floats keep single precision step by step, as the executor would.
    out.v.push_back(a.integer ? r : static_cast<double>(static_cast<float>(r)));
  }
  return made(n, std::move(out));
}

// Gives the same values a new shape, in which 0 copies the input's length at that position and one
// -1 takes what is left. From {2, 3, 4} with shape {0, -1}, known is 2 and the free length is 24 /
// 2 = 12, so the result is {2, 12}.
NetResult<Const> reshaped(const graph::Node& n, Const x, const Const& shape) {
  if (!shape.integer) return fold_refusal(n, "needs an integer shape");
  const std::uint64_t total = product(x.dims);
  std::vector<std::uint64_t> dims;
  std::optional<std::size_t> free;
  std::uint64_t known = 1;
  for (std::size_t i = 0; i < shape.v.size(); ++i) {
    const auto d = static_cast<std::int64_t>(shape.v[i]);
    // A second -1 does not match here and falls through to the invalid dimension error. The 1
    // pushed for the first one holds its place without changing known.
    if (d == -1 && !free) {
      free = i;
      dims.push_back(1);
      continue;
    }
    if (d == 0 && i < x.dims.size()) dims.push_back(x.dims[i]);
    else if (d > 0) dims.push_back(static_cast<std::uint64_t>(d));
    else return fold_refusal(n, "has an invalid dimension");
    known *= dims.back();
  }
  if (free) {
    // Testing known for 0 first keeps the remainder and the division from dividing by 0.
    if (known == 0 || total % known != 0) return fold_refusal(n, "does not divide evenly");
    dims[*free] = total / known;
  }
  x.dims = std::move(dims);
  // If no dimension is free, made is what refuses a shape whose size differs from the number of
  // values.
  return made(n, std::move(x));
}

// Both the attribute's name and its type must match for a form to be taken. The single float and
// integer forms leave dims empty and so make scalars, while the list forms make one axis.
NetResult<std::optional<Const>> constant(const graph::Node& n) {
  if (n.attrs.size() != 1) return fold_refusal(n, "needs exactly one value");
  const auto& [name, a] = *n.attrs.begin();
  Const c;
  if (const auto* t = std::get_if<graph::Attr::Tensor>(&a.value); t && name == "value") return std::optional(from_weight(*t));
  if (const auto* f = std::get_if<graph::Attr::Float>(&a.value); f && name == "value_float") {
    c.v = {*f};
  } else if (const auto* i = std::get_if<graph::Attr::Int>(&a.value); i && name == "value_int") {
    c.integer = true;
    c.v = {static_cast<double>(*i)};
  } else if (const auto* fs = std::get_if<graph::Attr::Floats>(&a.value); fs && name == "value_floats") {
    c.dims = {fs->size()};
    c.v.assign(fs->begin(), fs->end());
  } else if (const auto* is = std::get_if<graph::Attr::Ints>(&a.value); is && name == "value_ints") {
    c.integer = true;
    c.dims = {is->size()};
    c.v.assign(is->begin(), is->end());
  } else {
    return fold_refusal(n, "attribute `" + name + "` (or its type)");
  }
  return std::optional(std::move(c));
}

// folded: node n computed from constants (and the shapes in `table`), or
// none when it reads a value that is computed at run time.
NetResult<std::optional<Const>> folded(const graph::Node& n, const graph::Graph& g,
                                       const std::unordered_map<std::string, Dims>& table, bool& by_shape) {
  using R = std::optional<Const>;
  if (n.op == "Constant") return constant(n);
  if (n.op == "Shape") {
    if (n.inputs.size() != 1) return fold_refusal(n, "has invalid inputs");
    // Shape needs the input's shape and not its values, so it can be folded even for a value
    // computed at run time, provided the table knows it.
    const auto it = table.find(n.inputs[0]);
    if (it == table.end()) return R();
    Const c;
    c.integer = true;
    const auto rank = static_cast<std::int64_t>(it->second.size());
    std::int64_t b = n.integer("start").value_or(0), e = n.integer("end").value_or(rank);
    // A negative bound counts from the end, then both are clamped: for rank 4, start -2 becomes 2,
    // and without an end the last two lengths are returned. A start at or after the end gives an
    // empty list.
    b = std::clamp<std::int64_t>(b < 0 ? b + rank : b, 0, rank);
    e = std::clamp<std::int64_t>(e < 0 ? e + rank : e, 0, rank);
    for (std::int64_t i = b; i < e; ++i) c.v.push_back(static_cast<double>(it->second[static_cast<std::size_t>(i)]));
    c.dims = {c.v.size()};
    // The shape of a weight is fixed, but that of any other value may follow from the input size
    // given to fold. The flag is set for those and is not cleared again.
    if (!g.weights.contains(n.inputs[0])) by_shape = true;
    return R(std::move(c));
  }
  static constexpr std::string_view kOnConstants[] = {"Gather", "Unsqueeze", "Squeeze", "Concat", "Cast",
                                                      "Slice",  "Add",       "Sub",     "Mul",    "Div",
                                                      "Floor",  "Ceil",      "Reshape", "Identity",
                                                      "ConstantOfShape"};
  if (std::find(std::begin(kOnConstants), std::end(kOnConstants), n.op) == std::end(kOnConstants)) return R();
  std::vector<Const> held;
  // in holds pointers into held, so held must not reallocate while it is filled; without this
  // reserve a later push_back could leave them dangling.
  held.reserve(n.inputs.size());
  std::vector<const Const*> in;
  for (const auto& name : n.inputs) {
    if (name.empty()) {
      // A null keeps the later inputs at their own positions.
      in.push_back(nullptr);
      continue;
    }
    const auto w = g.weights.find(name);
    if (w == g.weights.end()) return R();  // computed at run time
    held.push_back(from_weight(w->second));
    in.push_back(&held.back());
  }
  if (in.empty() || !in[0]) return fold_refusal(n, "has invalid inputs");
  // The executor's own operators on weights alone stay its own unless
  // they are shape arithmetic (few values).
  const bool runtime_op = n.op == "Add" || n.op == "Sub" || n.op == "Mul" || n.op == "Reshape" || n.op == "Identity";
  std::size_t values = 0;
  for (const Const& c : held) values += c.v.size();
  // Counted over all inputs together: 64 values plus one scalar make 65, and the node is left in
  // the graph.
  if (runtime_op && values > 64) return R();
  const auto need = [&](std::size_t k) { return in.size() >= k && std::all_of(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(k), [](const Const* c) { return c != nullptr; }); };
  // Starts as an error, so an operator that lacks a required input matches no branch below and
  // returns this refusal.
  NetResult<Const> r = fold_refusal(n, "has invalid inputs");
  if (n.op == "Gather" && need(2)) r = gather(n, *in[0], *in[1]);
  else if (n.op == "Concat") {
    if (std::find(in.begin(), in.end(), nullptr) != in.end()) return fold_refusal(n, "has invalid inputs");
    r = concat(n, in);
  } else if (n.op == "Unsqueeze" || n.op == "Squeeze") {
    auto axes = axes_of(n, in);
    if (!axes) return std::unexpected(axes.error());
    r = n.op == "Unsqueeze" ? unsqueeze(n, *in[0], *axes) : squeeze(n, *in[0], *axes);
  } else if (n.op == "Cast") r = cast(n, *in[0]);
  else if (n.op == "Slice") r = slice(n, *in[0], in);
  else if ((n.op == "Add" || n.op == "Sub" || n.op == "Mul" || n.op == "Div") && need(2)) r = binary(n, *in[0], *in[1]);
  else if (n.op == "Floor" || n.op == "Ceil") {
    Const c = *in[0];
    for (double& v : c.v) v = n.op == "Floor" ? std::floor(v) : std::ceil(v);
    r = std::move(c);
  } else if (n.op == "Reshape" && need(2)) r = reshaped(n, *in[0], *in[1]);
  else if (n.op == "Identity") r = *in[0];
  else if (n.op == "ConstantOfShape") {
    if (!in[0]->integer) return fold_refusal(n, "needs an integer shape");
    Const c;
    // Without a value attribute the fill is a single float 0. The dimensions are empty at this
    // point and are appended from the input, so an empty shape input yields a scalar.
    c.v = {0};
    if (const auto it = n.attrs.find("value"); it != n.attrs.end()) {
      const auto* t = std::get_if<graph::Attr::Tensor>(&it->second.value);
      if (!t) return fold_refusal(n, "attribute `value` (or its type)");
      c = from_weight(*t);
      if (c.v.size() != 1) return fold_refusal(n, "needs one value");
      // The fill tensor may have a shape such as {1}; it is cleared so that the result's
      // dimensions come from the input alone.
      c.dims.clear();
    }
    for (const double d : in[0]->v) {
      if (d < 0) return fold_refusal(n, "has an invalid dimension");
      c.dims.push_back(static_cast<std::uint64_t>(d));
    }
    if (product(c.dims) > kMaxFoldedValues) return fold_refusal(n, "would compute a constant that is too large");
    c.v.assign(product(c.dims), c.v[0]);
    r = std::move(c);
  }
  if (!r) return std::unexpected(r.error());
  return R(std::move(*r));
}

// resize_by_sizes: a Resize given its output size (its fourth input, a
// constant now) turned into one by the scales that size means, when the
// input's shape is known.
NetResult<void> resize_by_sizes(graph::Node& n, graph::Graph& g, const std::unordered_map<std::string, Dims>& table) {
  if (n.op != "Resize" || n.inputs.size() != 4 || n.inputs[3].empty()) return {};
  const auto w = g.weights.find(n.inputs[3]);
  const auto x = table.find(n.inputs[0]);
  // Without a constant size or a known input shape the node is left as it is, and resize_rules
  // then refuses it for its fourth input.
  if (w == g.weights.end() || x == table.end()) return {};
  const auto* sizes = std::get_if<Ints>(&w->second.data);
  if (!sizes || sizes->size() != x->second.size())
    return unsupported("Resize to an output size that is not one integer per dimension");
  if (n.inputs[2].size() > 0) {
    const auto s = g.weights.find(n.inputs[2]);
    const auto* f = s == g.weights.end() ? nullptr : std::get_if<Floats>(&s->second.data);
    // The scales input may be named as long as it is a float weight with no values.
    if (!f || !f->empty()) return unsupported("Resize with both scales and an output size");
  }
  Floats scales;
  for (std::size_t i = 0; i < sizes->size(); ++i) {
    const std::size_t d = x->second[i];
    const std::int64_t want = (*sizes)[i];
    // The signs are tested before the cast to unsigned, and a length of 0 before the remainder. An
    // input of {1, 8, 20, 20} resized to {1, 8, 40, 40} gives scales 1, 1, 2, 2, while 30 from 20
    // is refused.
    if (d == 0 || want <= 0 || static_cast<std::uint64_t>(want) % d != 0)
      return unsupported("Resize to an output size that is not a whole multiple of its input");
    scales.push_back(static_cast<float>(static_cast<std::uint64_t>(want) / d));
  }
  // The new weight is named after the node's output, with quote marks added until no weight has
  // that name, so that no existing weight is overwritten.
  std::string name = n.outputs.empty() ? std::string("resize") : n.outputs[0];
  name += "/scales";
  while (g.weights.contains(name)) name += "'";
  g.weights[name] = graph::Weight{std::move(scales), {sizes->size()}};
  // With scales in place and the size removed, the node has three inputs, the form that
  // resize_rules accepts.
  n.inputs[2] = name;
  n.inputs.pop_back();
  return {};
}

}  // namespace

// Takes the graph by value, edits that copy and moves it into the result. If input is empty its
// shape stays unknown, and Shape nodes that depend on it are not folded.
NetResult<Folded> fold(graph::Graph g, const std::vector<std::size_t>& input) {
  Folded out;
  std::unordered_map<std::string, Dims> table;
  for (const auto& [name, w] : g.weights) table[name] = Dims(w.dims.begin(), w.dims.end());
  if (!input.empty() && !g.inputs.empty()) table[g.inputs[0].name] = input;
  std::vector<graph::Node> kept;
  kept.reserve(g.nodes.size());
  // One pass is enough if the nodes come in running order: a Shape, Gather, Concat chain feeding a
  // Reshape folds link by link, because each result is in g.weights before its reader is visited.
  for (auto& n : g.nodes) {
    auto c = folded(n, g, table, out.by_shape);
    if (!c) return std::unexpected(c.error());
    if (*c) {
      if (n.outputs.size() != 1 || n.outputs[0].empty()) return unsupported(n.op + " requires one named output");
      // Checked before storing, since emplace would silently keep an existing weight while the
      // table entry had already been replaced.
      if (g.weights.contains(n.outputs[0]) || table.contains(n.outputs[0]))
        return shape_err("a graph value is defined twice");
      const std::string& name = n.outputs[0];
      table[name] = Dims((*c)->dims.begin(), (*c)->dims.end());
      g.weights.emplace(name, to_weight(**c));
      continue;
    }
    // Runs before the shape inference below, so output sees the Resize with its scales.
    if (auto r = resize_by_sizes(n, g, table); !r) return std::unexpected(r.error());
    // The shape of what it computes, for a Shape that reads it later; a
    // node that does not fit leaves its value unknown (and the checks
    // refuse it).
    if (!n.inputs.empty() && !n.outputs.empty()) {
      if (const auto x = table.find(n.inputs[0]); x != table.end())
        if (auto d = output(n, g, x->second, table)) table[n.outputs[0]] = std::move(*d);
    }
    // The node is moved last, because its names are still needed for the table above.
    kept.push_back(std::move(n));
  }
  g.nodes = std::move(kept);
  out.graph = std::move(g);
  return out;
}

}  // namespace faces::net::shape
