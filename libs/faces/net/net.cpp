#include "faces/net/net.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "faces/net/check.hpp"
#include "faces/net/fold.hpp"
#include "faces/net/infer.hpp"
#include "faces/net/kernels/kernels.hpp"
#include "faces/net/ops.hpp"

namespace faces::net {

namespace {

NetResult<Tensor> node_result(const graph::Node& n, const Tensor& x, const std::vector<const Tensor*>& in,
                              const graph::Graph& g, kernels::Scratch& scratch, std::span<const float> packed) {
  const std::string& op = n.op;
  if (op == "Add" || op == "Sub" || op == "Mul") {
    if (in.size() < 2 || !in[1]) return shape_err(op + " is missing an input");
    return kernels::binary(op, x, *in[1]);
  }
  if (op == "Conv") return kernels::conv(n, x, g, scratch, {}, packed);
  if (op == "Relu") return map(x, Activation::Relu);
  if (op == "Sigmoid") return map(x, Activation::Sigmoid);
  if (op == "Gemm") return kernels::gemm(n, x, g);
  if (op == "PRelu") return kernels::prelu(n, x, g);
  if (op == "BatchNormalization") return kernels::batch_norm(n, x, g);
  if (op == "GlobalAveragePool") return kernels::global_average(x);
  if (op == "Flatten") return kernels::flatten(n, x);
  if (op == "Identity" || op == "Dropout") return Tensor{x.shape, x.data};
  if (op == "Reshape") return reshape(n, x, g);
  if (op == "Resize") return resize(n, x, g);
  if (op == "MaxPool") return max_pool(n, x);
  if (op == "Transpose") return transpose(n, x);
  return unsupported("the operator `" + op + "`");
}

// Fold: the nodes after a Conv that its store carries out (a
// BatchNormalization, then a PRelu or a Relu), as the convolution's finish.
struct Fold {
  std::size_t nodes = 0;  // folded nodes after the Conv (0: none)
  kernels::Finish finish;
};

// unfolded_error: the error the Conv at i and the `nodes` after it give run
// one by one, for a folded run whose values were not all finite (the
// same values, so one of them names itself).
NetError unfolded_error(const graph::Graph& g, std::size_t i, std::size_t nodes, const Tensor& x,
                        kernels::Scratch& scratch) {
  NetResult<Tensor> y = kernels::conv(g.nodes[i], x, g, scratch);
  for (std::size_t j = i;; ++j) {
    if (!y) return y.error();
    if (!all_finite(y->data)) return NetError{NetError::Kind::Shape, g.nodes[j].op + " produced non-finite values"};
    if (j == i + nodes) break;
    const graph::Node& n = g.nodes[j + 1];
    y = n.op == "PRelu" ? kernels::prelu(n, *y, g) : n.op == "Relu" ? map(*y, Activation::Relu) : kernels::batch_norm(n, *y, g);
  }
  return NetError{NetError::Kind::Shape, g.nodes[i + nodes].op + " produced non-finite values"};
}

// Readers: for each value, the last node that reads it, and the graph's
// outputs (which live to the end of a run).
struct Readers {
  std::unordered_map<std::string, std::size_t> last;
  std::unordered_set<std::string> outputs;

  explicit Readers(const graph::Graph& g) : outputs(g.outputs.begin(), g.outputs.end()) {
    for (std::size_t i = 0; i < g.nodes.size(); ++i)
      for (const auto& in : g.nodes[i].inputs)
        if (!in.empty()) last[in] = i;
  }
  // sole_reader: node j is the last reader of its first input, which is
  // not a graph output.
  bool sole_reader(const graph::Graph& g, std::size_t j) const {
    const std::string& name = g.nodes[j].inputs.empty() ? std::string() : g.nodes[j].inputs[0];
    const auto it = last.find(name);
    return !name.empty() && it != last.end() && it->second == j && !outputs.contains(name);
  }
};

// fold_at: the nodes after the Conv at i that its store can carry out: a
// BatchNormalization that alone reads the Conv's output, then a PRelu of
// one slope a channel or a Relu that alone reads the values before it.
Fold fold_at(const graph::Graph& g, const Readers& readers, std::size_t i) {
  Fold f;
  const graph::Node& n = g.nodes[i];
  const auto w = g.weights.find(n.inputs.size() > 1 ? n.inputs[1] : std::string());
  if (n.op != "Conv" || n.outputs.empty() || w == g.weights.end() || w->second.dims.empty()) return f;
  const auto channels = static_cast<std::size_t>(w->second.dims[0]);
  auto reads = [&](std::size_t j, const std::string& op, const std::string& value) {
    return j < g.nodes.size() && g.nodes[j].op == op && !g.nodes[j].outputs.empty() && readers.sole_reader(g, j) &&
           g.nodes[j].inputs[0] == value;
  };
  if (reads(i + 1, "BatchNormalization", n.outputs[0])) {
    auto bn = kernels::batch_norm_finish(g.nodes[i + 1], g, channels);
    if (!bn) return f;
    f.nodes = 1;
    f.finish = std::move(*bn);
  }
  const std::string& value = g.nodes[i + f.nodes].outputs[0];
  if (reads(i + f.nodes + 1, "PRelu", value)) {
    if (auto slopes = kernels::channel_slopes(g.nodes[i + f.nodes + 1], g, channels)) {
      ++f.nodes;
      f.finish.slope = std::move(*slopes);
    }
  } else if (reads(i + f.nodes + 1, "Relu", value)) {
    ++f.nodes;
    f.finish.relu = true;
  }
  return f;
}

// lay_out_gemms: a Gemm's constant B stored N × K (transB 1) that no other
// node reads is stored K × N instead (transB 0): the same sums, with B read
// a row at a time.
void lay_out_gemms(graph::Graph& g) {
  std::unordered_map<std::string, std::size_t> uses;
  for (const auto& n : g.nodes)
    for (const auto& in : n.inputs) ++uses[in];
  for (const auto& o : g.outputs) ++uses[o];
  for (auto& n : g.nodes) {
    if (n.op != "Gemm" || n.inputs.size() < 2 || n.integer("transB").value_or(0) == 0 || uses[n.inputs[1]] != 1)
      continue;
    const auto it = g.weights.find(n.inputs[1]);
    if (it == g.weights.end() || it->second.dims.size() != 2) continue;
    auto* b = std::get_if<std::vector<float>>(&it->second.data);
    const auto rows = static_cast<std::size_t>(it->second.dims[0]), cols = static_cast<std::size_t>(it->second.dims[1]);
    if (!b || rows == 0 || cols == 0 || b->size() / rows != cols || b->size() % rows != 0) continue;
    std::vector<float> t(b->size());
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) t[c * rows + r] = (*b)[r * cols + c];
    *b = std::move(t);
    std::swap(it->second.dims[0], it->second.dims[1]);
    n.attrs["transB"] = graph::Attr{graph::Attr::Int{0}};
  }
}

}  // namespace

// Prepared: packed[i], node i's convolution weights packed once for the
// matrix product (empty where the node does not multiply packed weights);
// folds[i], the nodes after the Conv at i that it carries out.
struct Net::Prepared {
  std::vector<std::vector<float>> packed;
  std::vector<Fold> folds;
};

NetResult<Net> Net::create(graph::Graph source, std::vector<std::size_t> input) {
  if (input.empty() && source.inputs.size() == 1) {
    const auto& d = source.inputs[0].dims;
    if (!d.empty() && std::find(d.begin(), d.end(), 0u) == d.end()) input.assign(d.begin(), d.end());
  }
  auto folded = shape::fold(std::move(source), input);
  if (!folded) return std::unexpected(folded.error());
  graph::Graph g = std::move(folded->graph);
  if (auto r = shape::check_graph(g); !r) return std::unexpected(r.error());
  for (const auto& n : g.nodes)
    if (auto r = shape::check(n, g); !r) return std::unexpected(r.error());
  lay_out_gemms(g);
  auto prepared = std::make_shared<Prepared>();
  prepared->packed.resize(g.nodes.size());
  prepared->folds.resize(g.nodes.size());
  const Readers readers(g);
  for (std::size_t i = 0; i < g.nodes.size(); ++i)
    if (g.nodes[i].op == "Conv") {
      prepared->packed[i] = kernels::pack_weights(g.nodes[i], g);
      prepared->folds[i] = fold_at(g, readers, i);
    }
  Net net(std::move(g));
  net.prepared_ = std::move(prepared);
  if (folded->by_shape) net.prepared_for_ = std::move(input);
  return net;
}

NetResult<std::vector<Tensor>> Net::run(const Tensor& input) const {
  if (!well_formed(input.shape, input.data)) return shape_err("invalid tensor size or non-finite values");
  if (g_.inputs.empty()) return shape_err("the model has no input");
  if (!prepared_for_.empty() && input.shape != prepared_for_)
    return shape_err("the model was prepared for an input of " + dims_text(prepared_for_) + ", not " +
                     dims_text(input.shape));
  // Every shape and the working-memory budget, before any kernel runs.
  if (auto shapes = shape::infer(g_, input.shape); !shapes) return std::unexpected(shapes.error());
  const bool profile = std::getenv("OMBREVALIS_PROFILE") != nullptr;
  const Readers readers(g_);
  const auto& last = readers.last;
  const auto& outputs = readers.outputs;
  // Buffers: those earlier runs left, lent to this run's tensors and given
  // back (with the ones it frees) when it ends, however it ends.
  struct Lend {
    Store& store;
    Buffers own;
    Buffers* previous;
    explicit Lend(Store& s) : store(s), previous(Buffers::current()) {
      {
        const std::lock_guard lock(store.m);
        std::swap(own, store.kept);
      }
      Buffers::current() = &own;
    }
    ~Lend() {
      Buffers::current() = previous;
      const std::lock_guard lock(store.m);
      for (auto& v : own.free) store.kept.give(std::move(v));
    }
    Lend(const Lend&) = delete;
    Lend& operator=(const Lend&) = delete;
  } lend(*store_);
  std::unordered_map<std::string, Tensor> values;
  auto retire = [&](const std::string& name) {
    if (const auto it = values.find(name); it != values.end()) {
      lend.own.give(std::move(it->second.data));
      values.erase(it);
    }
  };
  // Shared by every Conv of this run: what this thread's last run left
  // (when it held at most 16 MiB), so that a run does not fault the pages
  // of its column matrix and padded copies in again. Every kernel writes
  // the scratch values it reads.
  thread_local kernels::Scratch kept_scratch;
  struct KeepScratch {
    kernels::Scratch scratch;
    ~KeepScratch() {
      const std::size_t floats = scratch.columns.capacity() + scratch.product.capacity() + scratch.weights.capacity() +
                                 scratch.planes.capacity();
      if (floats * sizeof(float) <= (std::size_t{16} << 20)) kept_scratch = std::move(scratch);
    }
  } keep{std::move(kept_scratch)};
  kernels::Scratch& scratch = keep.scratch;
  auto sole_reader = [&](std::size_t j) { return readers.sole_reader(g_, j); };
  // report: node i's profile line, timed from `since` (0 for a node folded
  // into the Conv before it, whose line carries the time).
  using Clock = std::chrono::steady_clock;
  auto report = [&](std::size_t i, const Tensor& y, Clock::time_point since) {
    const auto ns = since == Clock::time_point::max()
                        ? 0
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
    std::fprintf(stderr, "[faces-cpu] layer %zu %s %s: %.3f ms\n", i, g_.nodes[i].op.c_str(),
                 dims_text(y.shape).c_str(), static_cast<double>(ns) / 1e6);
  };
  // retire_inputs: the values node i read last.
  auto retire_inputs = [&](std::size_t i) {
    for (const auto& name : g_.nodes[i].inputs)
      if (const auto it = last.find(name); !name.empty() && it != last.end() && it->second == i && !outputs.contains(name))
        retire(name);
  };
  std::string unchecked;  // the op whose output the next pass checks
  // value_of: a value computed so far, or the caller's input, read where it
  // lies (never moved from, nor given to the buffers).
  const std::string& input_name = g_.inputs[0].name;
  auto value_of = [&](const std::string& name) -> const Tensor* {
    if (const auto it = values.find(name); it != values.end()) return &it->second;
    return name == input_name ? &input : nullptr;
  };
  for (std::size_t i = 0; i < g_.nodes.size(); ++i) {
    const auto start = Clock::now();
    const graph::Node& n = g_.nodes[i];
    std::vector<const Tensor*> in;
    std::vector<Tensor> converted;  // weights read as tensors, for this node only
    converted.reserve(n.inputs.size());
    for (const auto& name : n.inputs) {
      if (name.empty()) {
        in.push_back(nullptr);
        continue;
      }
      if (const Tensor* v = value_of(name)) {
        in.push_back(v);
      } else if (const auto w = g_.weights.find(name); w != g_.weights.end()) {
        // Kernels read their constants from the graph; only the operands of
        // Add, Sub and Mul (and a constant first input) are read as tensors.
        const bool operand = &name == &n.inputs[0] || n.op == "Add" || n.op == "Sub" || n.op == "Mul";
        if (!operand) {
          in.push_back(nullptr);
          continue;
        }
        const auto* f = std::get_if<std::vector<float>>(&w->second.data);
        std::vector<std::size_t> dims(w->second.dims.begin(), w->second.dims.end());
        converted.push_back(Tensor{std::move(dims), f ? *f : std::vector<float>{}});
        in.push_back(&converted.back());
      } else if (&name == &n.inputs[0]) {
        return shape_err("`" + name + "` is read before it is computed");
      } else {
        in.push_back(nullptr);
      }
    }
    if (in.empty() || !in[0]) return shape_err(n.op + " is missing an input");
    NetResult<Tensor> out;
    static const Fold kNone;
    const Fold& fold = n.op == "Conv" ? prepared_->folds[i] : kNone;
    // checked: the output's values need no pass of their own (the kernel
    // checked them as it stored them, or they come from finite ones).
    bool checked = false;
    const bool activation = n.op == "Relu" || n.op == "Sigmoid";
    const Activation kind = n.op == "Relu" ? Activation::Relu : Activation::Sigmoid;
    if (const auto it = values.find(n.inputs[0]); activation && it != values.end() && sole_reader(i)) {
      // The input's last reader: the activation runs over its values, which
      // were finite (so are its results); when the node before left that
      // check to this pass, it is made here.
      out = std::move(it->second);
      values.erase(it);
      const bool finite = map_in_place_finite(*out, kind);
      if (!unchecked.empty() && !finite) return shape_err(unchecked + " produced non-finite values");
      checked = true;
    } else {
      if (!unchecked.empty() && !all_finite(in[0]->data)) return shape_err(unchecked + " produced non-finite values");
      if (n.op == "Conv") {
        bool finite = true;
        out = kernels::conv(n, *in[0], g_, scratch, fold.finish, prepared_->packed[i], &finite);
        if (out && !finite)
          return fold.nodes > 0 ? std::unexpected(unfolded_error(g_, i, fold.nodes, *in[0], scratch))
                                : shape_err("Conv produced non-finite values");
        checked = true;
      } else {
        out = node_result(n, *in[0], in, g_, scratch, prepared_->packed[i]);
      }
    }
    unchecked.clear();
    if (!out) return std::unexpected(out.error());
    if (fold.nodes > 0) {
      // The folded nodes' values were never stored apart: the last one's
      // output takes the result (checked above), the time is the Conv's.
      if (profile)
        for (std::size_t j = i; j <= i + fold.nodes; ++j) report(j, *out, j == i ? start : Clock::time_point::max());
      retire_inputs(i);
      i += fold.nodes;
      values.insert_or_assign(g_.nodes[i].outputs[0], std::move(*out));
      continue;
    }
    // Operators that only move, pick or bound finite values give finite
    // ones.
    if (n.op == "MaxPool" || n.op == "Resize" || n.op == "Reshape" || n.op == "Transpose" || n.op == "Flatten" ||
        n.op == "Identity" || n.op == "Dropout" || n.op == "Relu" || n.op == "Sigmoid")
      checked = true;
    // A value whose only reader is the next node's activation in place is
    // checked by that pass instead (one pass over it fewer).
    if (!checked) {
      if (i + 1 < g_.nodes.size() && !n.outputs.empty() && g_.nodes[i + 1].inputs.size() == 1 &&
          g_.nodes[i + 1].inputs[0] == n.outputs[0] &&
          (g_.nodes[i + 1].op == "Relu" || g_.nodes[i + 1].op == "Sigmoid") && sole_reader(i + 1)) {
        unchecked = n.op;
      } else if (!all_finite(out->data)) {
        return shape_err(n.op + " produced non-finite values");
      }
    }
    if (n.outputs.empty()) return shape_err("a node has no output");
    if (profile) report(i, *out, start);
    retire_inputs(i);
    values.insert_or_assign(n.outputs[0], std::move(*out));
  }
  std::vector<Tensor> result;
  for (std::size_t k = 0; k < g_.outputs.size(); ++k) {
    const std::string& o = g_.outputs[k];
    const auto it = values.find(o);
    if (it == values.end()) {
      if (o != input_name) return shape_err("output `" + o + "` was never computed");
      result.push_back(input);
      continue;
    }
    // Moved out unless a later output names the same value.
    const bool again = std::find(g_.outputs.begin() + static_cast<std::ptrdiff_t>(k) + 1, g_.outputs.end(), o) !=
                       g_.outputs.end();
    result.push_back(again ? it->second : std::move(it->second));
  }
  return result;
}

}  // namespace faces::net
