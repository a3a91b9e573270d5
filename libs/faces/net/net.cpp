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
// BatchNormalization, and a PRelu after it), as the convolution's finish.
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
    y = n.op == "PRelu" ? kernels::prelu(n, *y, g) : kernels::batch_norm(n, *y, g);
  }
  return NetError{NetError::Kind::Shape, g.nodes[i + nodes].op + " produced non-finite values"};
}

}  // namespace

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
  auto packed = std::make_shared<std::vector<std::vector<float>>>(g.nodes.size());
  for (std::size_t i = 0; i < g.nodes.size(); ++i)
    if (g.nodes[i].op == "Conv") (*packed)[i] = kernels::pack_weights(g.nodes[i], g);
  Net net(std::move(g));
  net.packed_ = std::move(packed);
  if (folded->by_shape) net.prepared_for_ = std::move(input);
  return net;
}

NetResult<std::vector<Tensor>> Net::run(const Tensor& input) const {
  if (!Tensor::make(input.shape, input.data)) return shape_err("invalid tensor size or non-finite values");
  if (g_.inputs.empty()) return shape_err("the model has no input");
  if (!prepared_for_.empty() && input.shape != prepared_for_)
    return shape_err("the model was prepared for an input of " + dims_text(prepared_for_) + ", not " +
                     dims_text(input.shape));
  // Every shape and the working-memory budget, before any kernel runs.
  if (auto shapes = shape::infer(g_, input.shape); !shapes) return std::unexpected(shapes.error());
  const bool profile = std::getenv("OMBREVALIS_PROFILE") != nullptr;
  // Last reader of every value; graph outputs live to the end.
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < g_.nodes.size(); ++i)
    for (const auto& in : g_.nodes[i].inputs)
      if (!in.empty()) last[in] = i;
  const std::unordered_set<std::string> outputs(g_.outputs.begin(), g_.outputs.end());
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
      const std::size_t floats = scratch.columns.capacity() + scratch.product.capacity() + scratch.weights.capacity();
      if (floats * sizeof(float) <= (std::size_t{16} << 20)) kept_scratch = std::move(scratch);
    }
  } keep{std::move(kept_scratch)};
  kernels::Scratch& scratch = keep.scratch;
  // sole_reader: node j is the last reader of its first input, which is not
  // a graph output.
  auto sole_reader = [&](std::size_t j) {
    const std::string& name = g_.nodes[j].inputs.empty() ? std::string() : g_.nodes[j].inputs[0];
    const auto it = last.find(name);
    return !name.empty() && it != last.end() && it->second == j && !outputs.contains(name);
  };
  // fold_at: the nodes after the Conv at i that its store can carry out: a
  // BatchNormalization that alone reads the Conv's output, then a PRelu of
  // one slope a channel that alone reads the normalised values.
  auto fold_at = [&](std::size_t i) {
    Fold f;
    const graph::Node& n = g_.nodes[i];
    const auto w = g_.weights.find(n.inputs.size() > 1 ? n.inputs[1] : std::string());
    if (n.op != "Conv" || n.outputs.empty() || w == g_.weights.end() || w->second.dims.empty()) return f;
    const auto channels = static_cast<std::size_t>(w->second.dims[0]);
    auto reads = [&](std::size_t j, const std::string& op, const std::string& value) {
      return j < g_.nodes.size() && g_.nodes[j].op == op && !g_.nodes[j].outputs.empty() && sole_reader(j) &&
             g_.nodes[j].inputs[0] == value;
    };
    if (!reads(i + 1, "BatchNormalization", n.outputs[0])) return f;
    auto bn = kernels::batch_norm_finish(g_.nodes[i + 1], g_, channels);
    if (!bn) return f;
    f.nodes = 1;
    f.finish = std::move(*bn);
    if (!reads(i + 2, "PRelu", g_.nodes[i + 1].outputs[0])) return f;
    if (auto slopes = kernels::channel_slopes(g_.nodes[i + 2], g_, channels)) {
      f.nodes = 2;
      f.finish.slope = std::move(*slopes);
    }
    return f;
  };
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
      if (!name.empty() && last.contains(name) && last[name] == i && !outputs.contains(name)) retire(name);
  };
  std::string unchecked;  // the op whose output the next pass checks
  values.emplace(g_.inputs[0].name, Tensor{input.shape, input.data});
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
      if (const auto it = values.find(name); it != values.end()) {
        in.push_back(&it->second);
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
    Fold fold;
    const bool activation = n.op == "Relu" || n.op == "Sigmoid";
    const Activation kind = n.op == "Relu" ? Activation::Relu : Activation::Sigmoid;
    bool in_place = false;
    if (const auto it = values.find(n.inputs[0]); activation && it != values.end() && sole_reader(i)) {
      // The input's last reader: the activation runs over its values, which
      // were finite (so are its results); when the node before left that
      // check to this pass, it is made here.
      out = std::move(it->second);
      values.erase(it);
      const bool finite = map_in_place_finite(*out, kind);
      if (!unchecked.empty() && !finite) return shape_err(unchecked + " produced non-finite values");
      in_place = true;
    } else {
      if (!unchecked.empty() && !all_finite(in[0]->data)) return shape_err(unchecked + " produced non-finite values");
      if (fold = fold_at(i); fold.nodes > 0) {
        out = kernels::conv(n, *in[0], g_, scratch, fold.finish, (*packed_)[i]);
        if (out && !all_finite(out->data)) return std::unexpected(unfolded_error(g_, i, fold.nodes, *in[0], scratch));
      } else {
        out = node_result(n, *in[0], in, g_, scratch, (*packed_)[i]);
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
    // A value whose only reader is the next node's activation in place is
    // checked by that pass instead (one pass over it fewer).
    if (i + 1 < g_.nodes.size() && !n.outputs.empty() && g_.nodes[i + 1].inputs.size() == 1 &&
        g_.nodes[i + 1].inputs[0] == n.outputs[0] &&
        (g_.nodes[i + 1].op == "Relu" || g_.nodes[i + 1].op == "Sigmoid") && sole_reader(i + 1)) {
      unchecked = n.op;
    } else if (!in_place && !all_finite(out->data)) {
      return shape_err(n.op + " produced non-finite values");
    }
    if (n.outputs.empty()) return shape_err("a node has no output");
    if (profile) report(i, *out, start);
    retire_inputs(i);
    values.insert_or_assign(n.outputs[0], std::move(*out));
  }
  std::vector<Tensor> result;
  for (const auto& o : g_.outputs) {
    const auto it = values.find(o);
    if (it == values.end()) return shape_err("output `" + o + "` was never computed");
    result.push_back(it->second);
  }
  return result;
}

}  // namespace faces::net
