// segment::tensor: the small CPU tensor layer the segmentation model runs on.
//
// A Tensor is a row-major block of 32-bit floats with a shape, always
// contiguous; its data is shared between copies and never changed after an
// operation returns it, so copies are cheap and any number of threads may
// read one tensor. Every operation makes a new tensor. Matrix products go
// through OpenBLAS (base/blas.hpp), split over the cores for large products.
//
// The model checks the shapes of its weights against the file when it is
// built and the sizes of its inputs at its entry points; an operation handed
// shapes that do not fit is therefore a bug of the caller and panics.
// from_vec, the one entry that takes sizes from outside, returns an error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace segment::tensor {

using Shape = std::vector<std::size_t>;

// shape_text: "[1, 576, 1024]".
std::string shape_text(std::span<const std::size_t> shape);
// element_count: the product of the sizes, or none when it overflows.
std::expected<std::size_t, std::string> element_count(std::span<const std::size_t> shape);

class Tensor {
 public:
  Tensor();
  // Tensor: the values (their count must equal the shape's product).
  Tensor(Shape shape, std::vector<float> values);
  static Tensor zeros(Shape shape);
  static Tensor full(Shape shape, float value);
  // from_vec: as the constructor, or the library's message when the count
  // and the shape disagree.
  static std::expected<Tensor, std::string> from_vec(std::vector<float> values, Shape shape);

  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  // dim: size of dimension i; a negative i counts from the end.
  std::size_t dim(int i) const;
  std::size_t numel() const { return count_; }
  const float* data() const { return data_.get() + offset_; }
  std::span<const float> values() const { return {data(), count_}; }
  std::vector<float> to_vec() const { return {data(), data() + count_}; }
  float at(std::size_t flat) const;

  // reshape: the same data under another shape of the same count.
  Tensor reshape(Shape shape) const;
  // flatten_from: dimensions from d on merged into one.
  Tensor permute(std::span<const int> order) const;
  Tensor permute(std::initializer_list<int> order) const;
  Tensor transpose(int a, int b) const;
  // narrow: `len` entries from `start` along dimension d.
  Tensor narrow(int d, std::size_t start, std::size_t len) const;

 private:
  // mutable_data: the new tensor's own buffer (only while it is being made).
  float* mutable_data() { return data_.get() + offset_; }
  friend Tensor make(Shape shape);
  friend Tensor make_for_overwrite(Shape shape);
  friend float* writable(Tensor& t);

  // data_: the first value of a buffer shared by reshapes and views.
  std::shared_ptr<float> data_;
  std::size_t offset_ = 0;
  std::size_t count_ = 0;
  Shape shape_;
};

// make: a new tensor of the shape with values to be written through
// writable (zeros).
Tensor make(Shape shape);
// make_for_overwrite: as make, but the values are left unset: the maker
// writes every one.
Tensor make_for_overwrite(Shape shape);
float* writable(Tensor& t);

Tensor cat(std::span<const Tensor> parts, int d);
Tensor cat(std::initializer_list<Tensor> parts, int d);

// Element-wise arithmetic with broadcasting (numpy rules).
Tensor add(const Tensor& a, const Tensor& b);
Tensor sub(const Tensor& a, const Tensor& b);
Tensor mul(const Tensor& a, const Tensor& b);
Tensor div(const Tensor& a, const Tensor& b);
Tensor scale(const Tensor& a, float s);
Tensor add_scalar(const Tensor& a, float s);
Tensor clamp(const Tensor& a, float lo, float hi);
Tensor relu(const Tensor& a);
// erf_value: the error function in single precision, as a ratio of an odd
// and an even polynomial on [-4, 4] (±1 outside, where erf rounds to ±1),
// within a few units in the last place of std::erf and without its
// branches, so that loops over it vectorise.
inline float erf_value(float v) {
  const float x = std::min(std::max(v, -4.0f), 4.0f), x2 = x * x;
  float p = x2 * -2.72614225801306e-10f + 2.77068142495902e-08f;
  p = x2 * p + -2.10102402082508e-06f;
  p = x2 * p + -5.69250639462346e-05f;
  p = x2 * p + -7.34990630326855e-04f;
  p = x2 * p + -2.95459980854025e-03f;
  p = x2 * p + -1.60960333262415e-02f;
  float q = x2 * -1.45660718464996e-05f + -2.13374055278905e-04f;
  q = x2 * q + -1.68282697438203e-03f;
  q = x2 * q + -7.37332916720468e-03f;
  q = x2 * q + -1.42647390514189e-02f;
  return x * p / q;
}

// gelu: the exact (error-function) form; gelu_value for one value.
Tensor gelu(const Tensor& a);
inline float gelu_value(float x) { return 0.5f * x * (1.0f + erf_value(x * 0.70710678118654752f)); }
// gelu_values: out[i] = gelu_value(in[i]) for n values, four at a time
// (the same values; out may be in).
void gelu_values(const float* in, float* out, std::size_t n);
// exp_values: x[i] = e^x[i] for n values, eight at a time where the
// processor offers AVX2 with FMA (within two units in the last place of
// std::exp; 0 below −87.33, where std::exp's values are subnormal), one
// by one through std::exp otherwise; NaN stays NaN.
void exp_values(float* x, std::size_t n);
Tensor sigmoid(const Tensor& a);
Tensor log(const Tensor& a);
Tensor sin(const Tensor& a);
Tensor cos(const Tensor& a);
Tensor abs(const Tensor& a);
Tensor sign(const Tensor& a);

// matmul: (..., M, K) · (..., K, N) → (..., M, N); b may also be a plain
// (K, N) matrix shared by every batch entry. matmul_t multiplies by the
// transpose of b's last two dimensions: b is (..., N, K).
Tensor matmul(const Tensor& a, const Tensor& b);
Tensor matmul_t(const Tensor& a, const Tensor& b);
// linear: x (..., in) · weightᵀ (weight (out, in)) + bias (out).
Tensor linear(const Tensor& x, const Tensor& weight, const Tensor* bias);
Tensor softmax_last(const Tensor& x);
// layer_norm_last: over the last dimension, biased variance.
Tensor layer_norm_last(const Tensor& x, const Tensor& weight, const Tensor& bias, double eps);

// conv2d: x (B, Ci, H, W), weight (Co, Ci, kh, kw), optional bias (Co).
Tensor conv2d(const Tensor& x, const Tensor& weight, const Tensor* bias, std::size_t stride, std::size_t pad);
// conv_transpose2d: weight (Ci, Co, k, k), no padding.
Tensor conv_transpose2d(const Tensor& x, const Tensor& weight, const Tensor* bias, std::size_t stride);
Tensor max_pool2d(const Tensor& x, std::size_t window, std::size_t stride);
// upsample_nearest2d: every cell repeated f × f times.
Tensor upsample_nearest2d(const Tensor& x, std::size_t factor);
// upsample_nearest_to: nearest-neighbour resampling to oh × ow (source
// cell ⌊y·H/oh⌋, ⌊x·W/ow⌋).
Tensor upsample_nearest_to(const Tensor& x, std::size_t oh, std::size_t ow);
// group_norm: x (B, C, …) normalised over each of `groups` channel groups
// (biased variance), then scaled and shifted per channel.
Tensor group_norm(const Tensor& x, std::size_t groups, const Tensor& weight, const Tensor& bias, double eps);

}  // namespace segment::tensor
