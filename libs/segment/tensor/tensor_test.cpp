#include "segment/tensor/tensor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/simd.hpp"
#include "segment/testing.hpp"

namespace segment_tensor_test {
namespace {

using segment::tensor::Shape;
using segment::tensor::Tensor;

Tensor counting(const Shape& shape) {
  std::vector<float> v(segment::tensor::element_count(shape).value());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
  return Tensor(shape, std::move(v));
}

// at: the value at a multi-index, by the strides of the shape.
float at(const Tensor& t, const std::vector<std::size_t>& index) {
  std::size_t flat = 0;
  for (std::size_t d = 0; d < index.size(); ++d) flat = flat * t.dim(static_cast<int>(d)) + index[d];
  return t.at(flat);
}

// Permutations, small and past the sizes that are copied in tiles and
// split over threads, against the definition out[i…] = in[i permuted].
TEST(SegmentTensor, PermutationsMoveEveryValue) {
  struct Case {
    Shape shape;
    std::vector<int> order;
  };
  const Case cases[] = {
      {{3, 5}, {1, 0}},           {{1, 256, 5184}, {0, 2, 1}},  {{2, 3, 70, 33}, {0, 3, 1, 2}},
      {{2, 7, 3, 5}, {0, 2, 1, 3}}, {{4, 1, 9}, {2, 1, 0}},       {{1, 64, 144, 144}, {0, 2, 3, 1}},
      {{5}, {0}},
  };
  for (const Case& c : cases) {
    const Tensor in = counting(c.shape);
    const Tensor out = in.permute(std::span<const int>(c.order));
    ASSERT_EQ(out.rank(), c.shape.size());
    const std::size_t r = c.shape.size();
    std::vector<std::size_t> idx(r, 0), src(r, 0);
    for (std::size_t flat = 0; flat < out.numel(); ++flat) {
      for (std::size_t d = 0; d < r; ++d) src[static_cast<std::size_t>(c.order[d])] = idx[d];
      ASSERT_EQ(out.at(flat), at(in, src)) << segment::tensor::shape_text(c.shape) << " at " << flat;
      for (std::size_t d = r; d-- > 0;) {
        if (++idx[d] < out.dim(static_cast<int>(d))) break;
        idx[d] = 0;
      }
    }
  }
}

// Broadcast arithmetic split over threads equals the value-by-value sums.
TEST(SegmentTensor, LargeBroadcastsMatchTheirDefinition) {
  const Tensor a = counting({2, 64, 48, 48});
  const Tensor b = Tensor({1, 64, 1, 1}, segment::testing::random_values(3, 64, 1.0f));
  const Tensor sum = segment::tensor::add(a, b);
  for (std::size_t i = 0; i < sum.numel(); ++i) ASSERT_EQ(sum.at(i), a.at(i) + b.at((i / (48 * 48)) % 64)) << i;
  const Tensor same = segment::tensor::mul(a, a);
  for (std::size_t i = 0; i < same.numel(); i += 97) ASSERT_EQ(same.at(i), a.at(i) * a.at(i));
}

// A product large enough to be split into bands of rows (and one too small
// to be) against its definition in 64-bit floats, with and without bias.
TEST(SegmentTensor, BandedProductsMatchTheirDefinition) {
  for (std::size_t rows : {300u, 70u}) {
    const std::size_t in = 128, out = 120;
    const Tensor x({rows, in}, segment::testing::random_values(11, rows * in, 1.0f));
    const Tensor w({out, in}, segment::testing::random_values(12, out * in, 1.0f));
    const Tensor b({out}, segment::testing::random_values(13, out, 1.0f));
    for (const Tensor* bias : {&b, static_cast<const Tensor*>(nullptr)}) {
      const Tensor got = segment::tensor::linear(x, w, bias);
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t o = 0; o < out; ++o) {
          double want = bias ? b.at(o) : 0.0;
          for (std::size_t i = 0; i < in; ++i) want += double(x.at(r * in + i)) * w.at(o * in + i);
          ASSERT_NEAR(got.at(r * out + o), want, 1e-4) << rows << " " << r << " " << o;
        }
    }
  }
}

// The error function and GELU against 64-bit erf over [-6, 6] in steps of
// 1/1024 (GELU's error measured against max(|x|, 1), as 1 + erf cancels
// for large negative x in any single-precision form); NaN stays NaN.
TEST(SegmentTensor, ErrorFunctionAndGeluKeepTheirValues) {
  double worst_erf = 0, worst_gelu = 0;
  for (int i = -6 * 1024; i <= 6 * 1024; ++i) {
    const float x = static_cast<float>(i) / 1024.0f;
    const double want = std::erf(double(x));
    worst_erf = std::max(worst_erf, std::fabs(segment::tensor::erf_value(x) - want));
    const double g = 0.5 * x * (1 + std::erf(double(x) / std::sqrt(2.0)));
    worst_gelu = std::max(worst_gelu, std::fabs(segment::tensor::gelu_value(x) - g) / std::max(std::fabs(double(x)), 1.0));
  }
  EXPECT_LE(worst_erf, 5e-7);
  EXPECT_LE(worst_gelu, 5e-7);
  EXPECT_EQ(segment::tensor::erf_value(-0.0f), 0.0f);
  EXPECT_GT(segment::tensor::erf_value(1e-30f), 0.0f);
  EXPECT_TRUE(std::isnan(segment::tensor::gelu_value(std::numeric_limits<float>::quiet_NaN())));
  // Four or eight at a time in every vector form the processor offers, the
  // same values as one by one (an odd count, a NaN).
  for (const base::simd::Form form : base::simd::offered()) {
    const base::simd::Use use(form);
    std::vector<float> in = segment::testing::random_values(9, 1003, 8.0f), out(in.size());
    in[5] = std::numeric_limits<float>::quiet_NaN();
    segment::tensor::gelu_values(in.data(), out.data(), in.size());
    EXPECT_TRUE(std::isnan(out[5])) << base::simd::name(form);
    in[5] = out[5] = 0.0f;
    for (std::size_t i = 0; i < in.size(); ++i)
      ASSERT_EQ(out[i], segment::tensor::gelu_value(in[i])) << i << " " << base::simd::name(form);
  }
}

// The exponential in every vector form the processor offers, against
// 64-bit exp: relative error within three units in the last place over the
// normal range (in steps of 1/64, a count that leaves a tail), 0 below it,
// infinity above it, NaN kept.
TEST(SegmentTensor, ExponentialsKeepTheirValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> in;
  for (int i = -87 * 64; i <= 88 * 64; ++i) in.push_back(static_cast<float>(i) / 64.0f);
  const std::vector<float> edges = {-inf, -1000.0f, -88.0f, nan, 89.0f, inf, -0.0f};
  in.insert(in.end(), edges.begin(), edges.end());
  for (const base::simd::Form form : base::simd::offered()) {
    std::vector<float> out = in;
    {
      const base::simd::Use use(form);
      segment::tensor::exp_values(out.data(), out.size());
    }
    const std::size_t normal = in.size() - edges.size();
    double worst = 0;
    for (std::size_t i = 0; i < normal; ++i) {
      const double want = std::exp(double(in[i]));
      worst = std::max(worst, std::fabs(out[i] - want) / want);
    }
    EXPECT_LE(worst, 3.6e-7) << base::simd::name(form);
    const float* e = out.data() + normal;
    EXPECT_EQ(e[0], 0.0f) << base::simd::name(form);
    EXPECT_LE(e[1], 0.0f) << base::simd::name(form);
    EXPECT_LE(e[2], 1.2e-38f) << base::simd::name(form);
    EXPECT_TRUE(std::isnan(e[3])) << base::simd::name(form);
    EXPECT_EQ(e[4], inf) << base::simd::name(form);
    EXPECT_EQ(e[5], inf) << base::simd::name(form);
    EXPECT_EQ(e[6], 1.0f) << base::simd::name(form);
  }
}

}  // namespace
}  // namespace segment_tensor_test
