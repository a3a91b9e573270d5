/*
 * Supplies the layers that the model's parts share: loaders that ask a weight source for tensors
 * of stated shapes, and forward methods that apply them. Attention takes one of two routes to the
 * same products: attend works in place on the projected rows, while split and sdpa make separate
 * heads and handle a bias or large score tables. The box, padding and position helpers hold no
 * weights.
 */
#include "segment/nn/nn.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/blas.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "segment/internal/try.hpp"

namespace segment::nn {

std::expected<Linear, Error> Linear::load(const Source& source, std::size_t in, std::size_t out) {
  SEG_TRY(w, source.get({out, in}, "weight"));
  SEG_TRY(b, source.get({out}, "bias"));
  return Linear{std::move(w), std::move(b)};
}

std::expected<LayerNorm, Error> ln(const Source& source, std::size_t c, double eps) {
  SEG_TRY(w, source.get({c}, "weight"));
  SEG_TRY(b, source.get({c}, "bias"));
  return LayerNorm{std::move(w), std::move(b), eps};
}

// The norm works over the last axis, so channels are moved there, [b, c, h, w] → [b, h, w, c], and
// back afterwards.
Tensor ln_channels(const Tensor& x, const LayerNorm& norm) {
  return norm.forward(x.permute({0, 2, 3, 1})).permute({0, 3, 1, 2});
}

// How many heads sdpa may score at once within bound. With batch 1, 1000 queries, 1000 keys, 8
// heads and a bound of 3,000,000 the answer is 3, so heads run as 3, 3 and 2. One head still runs
// when its scores alone exceed the bound.
std::size_t group_count(std::uint64_t batch, std::uint64_t nq, std::uint64_t nk, std::size_t heads,
                        std::uint64_t bound) {
  auto sat_mul = [](std::uint64_t a, std::uint64_t b) {
    // Saturates instead of wrapping: a huge product must give a small group, not look cheap.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
  };
  std::uint64_t cost = sat_mul(sat_mul(batch, nq), nk);
  std::uint64_t group = bound / std::max<std::uint64_t>(cost, 1);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(group, 1, std::max<std::size_t>(heads, 1)));
}

// Softmax runs within one head's rows, so splitting the heads into groups changes peak memory and
// not the result.
Tensor sdpa(const Tensor& q, const Tensor& k, const Tensor& v, const Tensor* bias, double scale,
            std::uint64_t bound) {
  std::size_t B = q.dim(0), H = q.dim(1), nq = q.dim(2), nk = k.dim(2);
  std::size_t group = group_count(B, nq, nk, H, bound);
  // A bias with one entry on the head axis is broadcast and must be passed whole; one with a plane
  // per head is cut along with the scores.
  bool per_head = bias && bias->rank() >= 2 && bias->dim(1) >= 2;
  float s = static_cast<float>(scale);
  std::vector<Tensor> outs;
  for (std::size_t start = 0; start < H; start += group) {
    std::size_t c = std::min(group, H - start);
    Tensor qs = c == H ? q : q.narrow(1, start, c);
    Tensor ks = c == H ? k : k.narrow(1, start, c);
    Tensor vs = c == H ? v : v.narrow(1, start, c);
    Tensor scores = tensor::scale(tensor::matmul_t(qs, ks), s);
    if (bias) scores = tensor::add(scores, per_head && c != H ? bias->narrow(1, start, c) : *bias);
    outs.push_back(tensor::matmul(tensor::softmax_last(scores), vs));
  }
  if (outs.size() == 1) return outs[0];
  return tensor::cat(std::span<const Tensor>(outs), 1);
}

std::expected<Attention, Error> Attention::named(const Source& source, std::size_t width, std::size_t inner,
                                                 std::size_t heads, const std::string& output_name) {
  SEG_TRY(q, Linear::load(source.pp("q_proj"), width, inner));
  SEG_TRY(k, Linear::load(source.pp("k_proj"), width, inner));
  SEG_TRY(v, Linear::load(source.pp("v_proj"), width, inner));
  SEG_TRY(o, Linear::load(source.pp(output_name), inner, width));
  Attention a{std::move(q), std::move(k), std::move(v), std::move(o), heads, inner / std::max<std::size_t>(heads, 1)};
  return a;
}

Tensor Attention::split(const Tensor& x, std::size_t h, std::size_t d) {
  return x.reshape({x.dim(0), x.dim(1), h, d}).transpose(1, 2);
}

Attention::Qkv Attention::qkv(const Tensor& x) const { return {q_proj.forward(x), k_proj.forward(x), v_proj.forward(x)}; }

// Takes projected inputs and returns the heads joined but not yet through o_proj, which forward
// applies.
Tensor Attention::attend(const Tensor& qp, const Tensor& kp, const Tensor& vp) const {
  const std::size_t B = qp.dim(0), nq = qp.dim(1), nk = kp.dim(1), width = heads * head_dim;
  // The pointers below are computed from these sizes, so a mismatch stops the program here. An
  // empty query or key list is refused too: a softmax over nothing has no sum to divide by.
  if (qp.rank() != 3 || kp.rank() != 3 || vp.shape() != kp.shape() || kp.dim(0) != B || qp.dim(2) != width ||
      kp.dim(2) != width || nq * nk == 0 || head_dim == 0)
    base::panic("nn: attention of " + tensor::shape_text(qp.shape()) + " over " + tensor::shape_text(kp.shape()));
  // Each head read from and written to the projections' rows in place
  // (the same products as sdpa's on split heads, without the copies), the
  // heads side by side; one head's scores at a time per thread.
  const float s = static_cast<float>(std::pow(static_cast<double>(head_dim), -0.5));
  Tensor o = tensor::make_for_overwrite({B, nq, width});
  float* out = tensor::writable(o);
  base::parallel_for(B * heads, 1, [&](std::size_t first, std::size_t end) {
    // Each thread keeps its scores' buffer from call to call.
    thread_local std::vector<float> scores;
    scores.resize(nq * nk);
    for (std::size_t i = first; i < end; ++i) {
      // i counts heads across the batch: with 8 heads, i = 11 is batch 1, head 3, whose columns
      // start at 3 · head_dim. Tasks write separate columns of out, so they need no lock.
      const std::size_t b = i / heads, at = (i % heads) * head_dim;
      base::blas::sgemm_strided(qp.data() + b * nq * width + at, width, kp.data() + b * nk * width + at, width, true,
                                scores.data(), nk, nq, head_dim, nk);
      for (std::size_t r = 0; r < nq; ++r) {
        float* row = scores.data() + r * nk;
        // Subtracting the row's maximum makes its largest exponent 0, so exp cannot overflow and
        // the sum is at least about 1; the softmax itself is unchanged.
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t j = 0; j < nk; ++j) {
          row[j] = row[j] * s;
          m = std::max(m, row[j]);
        }
        for (std::size_t j = 0; j < nk; ++j) row[j] -= m;
        tensor::exp_values(row, nk);
        float sum = 0.0f;
        for (std::size_t j = 0; j < nk; ++j) sum += row[j];
        const float inv = 1.0f / sum;
        for (std::size_t j = 0; j < nk; ++j) row[j] *= inv;
      }
      base::blas::sgemm_strided(scores.data(), nk, vp.data() + b * nk * width + at, width, false,
                                out + b * nq * width + at, width, nq, nk, head_dim);
    }
  });
  return o;
}

Tensor Attention::forward(const Tensor& q_in, const Tensor& k_in, const Tensor& v_in, const Tensor* bias) const {
  std::size_t B = q_in.dim(0), nq = q_in.dim(1);
  // The in-place route covers inputs without a bias whose scores, counted over all heads, fit
  // kScoreBound; the rest go through sdpa, which can group heads.
  if (!bias && q_in.rank() == 3 && k_in.rank() == 3 && v_in.rank() == 3 && k_in.dim(1) == v_in.dim(1)) {
    const std::size_t nk = k_in.dim(1);
    if (B * heads * nq * nk <= kScoreBound && nq * nk != 0 && head_dim != 0)
      return o_proj.forward(attend(q_proj.forward(q_in), k_proj.forward(k_in), v_proj.forward(v_in)));
  }
  Tensor q = split(q_proj.forward(q_in), heads, head_dim);
  Tensor k = split(k_proj.forward(k_in), heads, head_dim);
  Tensor v = split(v_proj.forward(v_in), heads, head_dim);
  Tensor o = sdpa(q, k, v, bias, std::pow(static_cast<double>(head_dim), -0.5));
  return o_proj.forward(o.transpose(1, 2).reshape({B, nq, heads * head_dim}));
}

std::expected<Mlp, Error> Mlp::load(const Source& source, std::size_t width, std::size_t hidden, bool gelu) {
  SEG_TRY(fc1, Linear::load(source.pp("fc1"), width, hidden));
  SEG_TRY(fc2, Linear::load(source.pp("fc2"), hidden, width));
  return Mlp{std::move(fc1), std::move(fc2), gelu};
}

Tensor Mlp::forward(const Tensor& x) const {
  Tensor h = fc1.forward(x);
  return fc2.forward(use_gelu ? tensor::gelu(h) : tensor::relu(h));
}

std::expected<FeedForward, Error> FeedForward::load(const Source& source, std::size_t in, std::size_t hidden,
                                                    std::size_t out, std::size_t layer_count, bool sigmoid) {
  std::vector<Linear> layers;
  // proj_in and proj_out count as two layers, so layer_count 3 loads one from the list. Writing i
  // + 2 avoids layer_count - 2, which would wrap for 0 or 1.
  for (std::size_t i = 0; i + 2 < layer_count; ++i) {
    SEG_TRY(l, Linear::load(source.pp("layers").pp(i), hidden, hidden));
    layers.push_back(std::move(l));
  }
  SEG_TRY(pin, Linear::load(source.pp("proj_in"), in, hidden));
  SEG_TRY(pout, Linear::load(source.pp("proj_out"), hidden, out));
  return FeedForward{std::move(pin), std::move(layers), std::move(pout), sigmoid};
}

Tensor FeedForward::forward(const Tensor& x) const {
  Tensor h = tensor::relu(proj_in.forward(x));
  for (const Linear& l : layers) h = tensor::relu(l.forward(h));
  h = proj_out.forward(h);
  return sigmoid_output ? tensor::sigmoid(h) : h;
}

std::expected<DecoderMlp, Error> DecoderMlp::load(const Source& source, std::size_t in, std::size_t hidden,
                                                  std::size_t out, std::size_t layer_count) {
  DecoderMlp m;
  // Names start at layer1. For three layers the sizes are in → hidden, hidden → hidden, hidden →
  // out; a single layer maps in straight to out.
  for (std::size_t i = 0; i < layer_count; ++i) {
    std::size_t a = i == 0 ? in : hidden;
    std::size_t b = i + 1 == layer_count ? out : hidden;
    SEG_TRY(l, Linear::load(source.pp("layer" + std::to_string(i + 1)), a, b));
    m.layers.push_back(std::move(l));
  }
  return m;
}

Tensor DecoderMlp::forward(const Tensor& x) const {
  Tensor h = x;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    h = layers[i].forward(h);
    if (i + 1 < layers.size()) h = tensor::relu(h);
  }
  return h;
}

Tensor padding_bias(const std::vector<bool>& real) {
  std::vector<float> v(real.size());
  // Added to a score, the lowest float drives its softmax weight to zero. Being finite, it leaves
  // a row of nothing but padding with a finite maximum, where -infinity minus itself would be NaN.
  for (std::size_t i = 0; i < real.size(); ++i) v[i] = real[i] ? 0.0f : std::numeric_limits<float>::lowest();
  return Tensor({1, 1, 1, real.size()}, std::move(v));
}

Tensor cxcywh_to_xyxy(const Tensor& boxes) {
  Tensor out = tensor::make(boxes.shape());
  float* o = tensor::writable(out);
  const float* b = boxes.data();
  // Centre (0.5, 0.5) with size 0.2 × 0.4 becomes corners (0.4, 0.3) and (0.6, 0.7).
  for (std::size_t i = 0; i + 3 < boxes.numel(); i += 4) {
    o[i] = b[i] - 0.5f * b[i + 2];
    o[i + 1] = b[i + 1] - 0.5f * b[i + 3];
    o[i + 2] = b[i] + 0.5f * b[i + 2];
    o[i + 3] = b[i + 1] + 0.5f * b[i + 3];
  }
  return out;
}

Tensor inverse_sigmoid(const Tensor& x) {
  // Computes log(x / (1 - x)) with both parts held at 0.001 or more, so 0 and 1 give about -6.9
  // and 6.9 instead of infinities.
  const float eps = 0.001f, top = std::numeric_limits<float>::max();
  Tensor c = tensor::clamp(x, 0.0f, 1.0f);
  Tensor a = tensor::clamp(c, eps, top);
  Tensor b = tensor::clamp(tensor::add_scalar(tensor::scale(c, -1.0f), 1.0f), eps, top);
  return tensor::log(tensor::div(a, b));
}

std::vector<float> to_vec(const Tensor& x) { return x.to_vec(); }

Tensor sine_grid(std::size_t h, std::size_t w, std::size_t d) {
  Tensor out = tensor::make({1, 2 * d, h, w});
  float* o = tensor::writable(out);
  const double two_pi = 2.0 * std::numbers::pi;
  for (std::size_t j = 0; j < d; ++j) {
    // j / 2 is integer division, so a sine channel and the cosine after it share a wavelength: for
    // d = 4, t is 1, 1, 100, 100.
    double t = std::pow(10000.0, static_cast<double>(2 * (j / 2)) / static_cast<double>(d));
    for (std::size_t r = 0; r < h; ++r)
      for (std::size_t q = 0; q < w; ++q) {
        // Positions count from 1 and are scaled by the grid size, so the last row lands just under
        // 2π whatever h is, before t divides it.
        double y = static_cast<double>(r + 1) / (static_cast<double>(h) + 1e-6) * two_pi / t;
        double x = static_cast<double>(q + 1) / (static_cast<double>(w) + 1e-6) * two_pi / t;
        o[(j * h + r) * w + q] = static_cast<float>(j % 2 == 0 ? std::sin(y) : std::cos(y));
        o[((d + j) * h + r) * w + q] = static_cast<float>(j % 2 == 0 ? std::sin(x) : std::cos(x));
      }
  }
  return out;
}

}  // namespace segment::nn
