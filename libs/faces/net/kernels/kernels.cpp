#include "faces/net/kernels/kernels.hpp"

#include <algorithm>
#include <cmath>

namespace faces::net::kernels {

namespace {

#define TRY(var, expr)                                             \
  auto var = (expr);                                               \
  if (!var) return std::unexpected(std::move(var).error())

std::size_t product(const std::vector<std::size_t>& d, std::size_t from, std::size_t to) {
  std::size_t n = 1;
  for (std::size_t i = from; i < to && i < d.size(); ++i) n *= d[i];
  return n;
}

std::vector<std::size_t> weight_dims(const graph::Weight& w) {
  return {w.dims.begin(), w.dims.end()};
}

}  // namespace

std::size_t broadcast_offset(std::size_t i, const std::vector<std::size_t>& out, const std::vector<std::size_t>& c) {
  std::size_t s = 1, o = 0;
  for (std::size_t k = out.size(); k-- > 0;) {
    const std::size_t d = out[k];
    const std::size_t coord = d ? i % d : 0;
    i = d ? i / d : 0;
    const std::size_t back = out.size() - 1 - k;
    if (back < c.size()) {
      const std::size_t e = c[c.size() - 1 - back];
      if (e != 1) o += s * coord;
      s *= e;
    }
  }
  return o;
}

NetResult<Tensor> batch_norm(const graph::Node& node, const Tensor& x, const graph::Graph& g) {
  if (x.shape.size() < 2) return shape_err("BatchNormalization rank");
  const std::size_t C = x.shape[1];
  TRY(scale, shape::floats(node, g, 1));
  TRY(bias, shape::floats(node, g, 2));
  TRY(mean, shape::floats(node, g, 3));
  TRY(var, shape::floats(node, g, 4));
  const float eps = shape::float_(node, "epsilon", 1e-5f);
  const std::size_t P = product(x.shape, 2, x.shape.size());
  TRY(out, Tensor::zeros(x.shape));
  const std::size_t planes = P ? x.data.size() / P : 0;
  for (std::size_t j = 0; j < planes; ++j) {
    const std::size_t c = j % C;
    if (c >= (*scale)->size()) return shape_err("short BN scale");
    if (c >= (*var)->size()) return shape_err("short BN variance");
    if (c >= (*bias)->size()) return shape_err("short BN bias");
    if (c >= (*mean)->size()) return shape_err("short BN mean");
    const float q = (**scale)[c] / std::sqrt((**var)[c] + eps);
    const float r = (**bias)[c] - (**mean)[c] * q;
    const float* in = x.data.data() + j * P;
    float* o = out->data.data() + j * P;
    for (std::size_t k = 0; k < P; ++k) o[k] = in[k] * q + r;
  }
  return out;
}

NetResult<Tensor> global_average(const Tensor& x) {
  if (x.shape.size() != 4 || x.shape[0] != 1)
    return unsupported("a tensor of shape " + dims_text(x.shape) + " (only [1, channels, height, width])");
  const std::size_t C = x.shape[1], P = x.shape[2] * x.shape[3];
  TRY(out, Tensor::zeros({1, C, 1, 1}));
  for (std::size_t c = 0; c < C; ++c) {
    float sum = -0.0f;
    for (std::size_t k = 0; k < P; ++k) sum += x.data[c * P + k];
    out->data[c] = sum / static_cast<float>(P);
  }
  return out;
}

NetResult<Tensor> gemm(const graph::Node& node, const Tensor& a, const graph::Graph& g) {
  TRY(bw, shape::weight(node, g, 1));
  TRY(b, shape::floats(node, g, 1));
  const auto bdims = weight_dims(**bw);
  if (a.shape.size() != 2) return shape_err("Gemm A is not a matrix");
  if (bdims.size() != 2) return shape_err("Gemm B is not a matrix");
  if (a.data.size() != a.shape[0] * a.shape[1] || (*b)->size() != bdims[0] * bdims[1])
    return shape_err("invalid matrix buffers");
  const bool ta = node.integer("transA").value_or(0) != 0;
  const bool tb = node.integer("transB").value_or(0) != 0;
  const std::size_t M = ta ? a.shape[1] : a.shape[0], K = ta ? a.shape[0] : a.shape[1];
  const std::size_t K2 = tb ? bdims[1] : bdims[0], N = tb ? bdims[0] : bdims[1];
  if (K != K2) return shape_err("incompatible matrices");
  // Element (r, k) of op(A) and (k, n) of op(B) as strides over the stored rows.
  const std::size_t as_r = ta ? 1 : a.shape[1], as_k = ta ? a.shape[1] : 1;
  const std::size_t bs_k = tb ? 1 : bdims[1], bs_n = tb ? bdims[1] : 1;
  const float alpha = shape::float_(node, "alpha", 1.0f);
  TRY(y, Tensor::zeros({M, N}));
  const float* A = a.data.data();
  const float* B = (*b)->data();
  for (std::size_t r = 0; r < M; ++r)
    for (std::size_t n = 0; n < N; ++n) {
      float s = 0.0f;
      for (std::size_t k = 0; k < K; ++k) s += A[r * as_r + k * as_k] * B[k * bs_k + n * bs_n];
      y->data[r * N + n] = alpha * s;
    }
  if (node.inputs.size() > 2 && !node.inputs[2].empty()) {
    TRY(cw, shape::weight(node, g, 2));
    TRY(c, shape::floats(node, g, 2));
    const auto cdims = weight_dims(**cw);
    const float beta = shape::float_(node, "beta", 1.0f);
    for (std::size_t i = 0; i < y->data.size(); ++i) {
      const std::size_t k = broadcast_offset(i, y->shape, cdims);
      if (k >= (*c)->size()) return shape_err("short matrix bias");
      y->data[i] = (**c)[k] * beta + y->data[i];
    }
  }
  return y;
}

NetResult<Tensor> prelu(const graph::Node& node, const Tensor& x, const graph::Graph& g) {
  TRY(sw, shape::weight(node, g, 1));
  TRY(sp, shape::floats(node, g, 1));
  const std::vector<float>& slope = **sp;
  TRY(out, Tensor::zeros(x.shape));
  const std::size_t rank = x.shape.size();
  const std::size_t C = rank >= 2 ? x.shape[1] : 1;
  auto sdims = weight_dims(**sw);
  if (sdims.size() < rank) sdims.insert(sdims.begin(), rank - sdims.size(), 1);
  bool channel = sdims.size() == rank && rank >= 2;
  for (std::size_t i = 0; channel && i < sdims.size(); ++i)
    if (i != 1 && sdims[i] != 1) channel = false;
  auto f = [](float v, float s) { return v < 0 ? s * v : v; };
  if (slope.size() == 1) {
    for (std::size_t i = 0; i < x.data.size(); ++i) out->data[i] = f(x.data[i], slope[0]);
  } else if (channel && slope.size() == C) {
    const std::size_t P = rank >= 3 ? product(x.shape, 2, rank) : 1;
    for (std::size_t j = 0; j * P < x.data.size(); ++j) {
      const std::size_t c = j % C;
      if (c >= slope.size()) return shape_err("short PRelu slope");
      for (std::size_t k = 0; k < P; ++k) out->data[j * P + k] = f(x.data[j * P + k], slope[c]);
    }
  } else {
    const auto raw = weight_dims(**sw);
    for (std::size_t i = 0; i < x.data.size(); ++i) {
      const std::size_t k = rank == 0 ? 0 : broadcast_offset(i, x.shape, raw);
      if (k >= slope.size()) return shape_err("bad PRelu broadcast");
      out->data[i] = f(x.data[i], slope[k]);
    }
  }
  return out;
}

NetResult<Tensor> binary(std::string_view op, const Tensor& a, const Tensor& b) {
  TRY(dims, shape::broadcast(a.shape, b.shape));
  TRY(out, Tensor::zeros(*dims));
  const int kind = op == "Add" ? 0 : op == "Sub" ? 1 : 2;
  auto f = [kind](float x, float y) { return kind == 0 ? x + y : kind == 1 ? x - y : x * y; };
  auto& o = out->data;
  if (a.shape == b.shape) {
    const std::size_t n = std::min({a.data.size(), b.data.size(), o.size()});
    for (std::size_t i = 0; i < n; ++i) o[i] = f(a.data[i], b.data[i]);
  } else if (b.data.size() == 1 && *dims == a.shape) {
    for (std::size_t i = 0; i < o.size() && i < a.data.size(); ++i) o[i] = f(a.data[i], b.data[0]);
  } else {
    for (std::size_t i = 0; i < o.size(); ++i) {
      const std::size_t ia = broadcast_offset(i, *dims, a.shape), ib = broadcast_offset(i, *dims, b.shape);
      if (ia >= a.data.size()) return shape_err("bad broadcast A");
      if (ib >= b.data.size()) return shape_err("bad broadcast B");
      o[i] = f(a.data[ia], b.data[ib]);
    }
  }
  return out;
}

NetResult<Tensor> flatten(const graph::Node& node, const Tensor& x) {
  TRY(ax, shape::axis(node, x.shape.size()));
  const std::vector<std::size_t> head(x.shape.begin(), x.shape.begin() + static_cast<std::ptrdiff_t>(*ax));
  const std::vector<std::size_t> tail(x.shape.begin() + static_cast<std::ptrdiff_t>(*ax), x.shape.end());
  TRY(outer, shape::elements(head));
  TRY(inner, shape::elements(tail));
  return Tensor::make({*outer, *inner}, x.data);
}

}  // namespace faces::net::kernels

#include "faces/net/ops.hpp"

namespace faces::net::kernels {

NetResult<Tensor> conv(const graph::Node& node, const Tensor& x, const graph::Graph& g) {
  if (x.shape.size() != 4 || x.shape[0] != 1)
    return unsupported("a tensor of shape " + dims_text(x.shape) + " (only [1, channels, height, width])");
  auto w = shape::weight(node, g, 1);
  if (!w) return std::unexpected(w.error());
  if (!std::holds_alternative<std::vector<float>>((*w)->data)) return unsupported(node.op + " needs float32 weights");
  const auto& d = (*w)->dims;
  if (d.size() != 4) return shape_err("invalid convolution weights");
  const std::int64_t group = node.integer("group").value_or(1);
  if (group < 1) return shape_err("invalid group");
  const auto G = static_cast<std::uint64_t>(group);
  const auto st = pair(node, "strides", 1);
  if (!st) return std::unexpected(st.error());
  if (d[0] == 0 || d[1] == 0 || d[2] == 0 || d[3] == 0 || x.shape[1] % G != 0 || d[0] % G != 0 ||
      x.shape[1] / G != d[1])
    return shape_err("invalid convolution shape");
  auto y = conv_direct(node, x, g);
  if (!y && y.error().message == "the Conv kernel is larger than its input") return shape_err("invalid convolution shape");
  return y;
}

}  // namespace faces::net::kernels
