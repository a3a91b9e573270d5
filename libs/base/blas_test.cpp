#include "base/blas.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/simd.hpp"
#include "base/testing_noise.hpp"

namespace {

using base::testing::noise;

std::uint32_t bits(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// expect_ordered_sums: C (m rows of n, ldc apart) is, bit for bit, the
// ordered sum of fused multiply-adds of A's rows (k long) by B's columns
// (row kk of B at kk · b_step) plus the row's value, then the row's scale
// and shift (steps bit 0), its slope below 0 (bit 1) and a Relu (bit 2);
// its columns past n still hold -3.
void expect_ordered_sums(const std::vector<float>& c, std::size_t ldc, const std::vector<float>& a,
                         const std::vector<float>& b, std::size_t b_step, const std::vector<float>& add,
                         const std::vector<float>& scale, const std::vector<float>& shift,
                         const std::vector<float>& slope, std::size_t m, std::size_t k, std::size_t n, int steps,
                         base::simd::Form form) {
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      float s = 0.0f;
      for (std::size_t kk = 0; kk < k; ++kk) s = std::fma(a[i * k + kk], b[kk * b_step + j], s);
      float v = s + add[i];
      if (steps & 1) v = v * scale[i] + shift[i];
      if ((steps & 2) && v < 0) v = v * slope[i];
      if (steps & 4) v = v > 0 ? v : 0.0f;
      ASSERT_EQ(bits(c[i * ldc + j]), bits(v)) << base::simd::name(form) << " " << m << "x" << k << "x" << n
                                               << " steps " << steps << " at " << i << ", " << j;
    }
    for (std::size_t j = n; j < ldc; ++j)
      ASSERT_EQ(c[i * ldc + j], -3.0f) << base::simd::name(form) << " " << m << "x" << k << "x" << n;
  }
}

// The packed product of every shape is the ordered sum of fused
// multiply-adds plus the row's value, bit for bit, in every vector form the
// processor offers and however the depth is blocked, then (when asked) the
// row's scale and shift, each step rounded, and its slope below 0; C's
// columns past n stay as they were.
TEST(Blas, PackedProductsAreOrderedFusedSums) {
  struct Case {
    std::size_t m, k, n;
  };
  const Case cases[] = {{1, 1, 1},   {8, 256, 32}, {13, 300, 45}, {16, 27, 256},
                        {3, 513, 17}, {9, 5, 65},   {12, 16, 16},  {6, 40, 24}};
  for (const base::simd::Form form : base::simd::offered()) {
    const base::simd::Use use(form);
    EXPECT_EQ(base::blas::packed_fast(), form != base::simd::Form::Scalar);
    std::uint32_t seed = 1;
    for (const auto& [m, k, n] : cases) {
      for (const int steps : {0, 1, 2, 3, 5}) {  // bit 0: scale and shift, bit 1: slope, bit 2: Relu
        const std::vector<float> a = noise(m * k, seed++), b = noise(k * n, seed++), add = noise(m, seed++);
        const std::vector<float> scale = noise(m, seed++), shift = noise(m, seed++), slope = noise(m, seed++);
        base::blas::RowFinish finish;
        if (steps & 1) finish.scale = scale.data(), finish.shift = shift.data();
        if (steps & 2) finish.slope = slope.data();
        finish.relu = (steps & 4) != 0;
        bool nonfinite = false;
        finish.nonfinite = &nonfinite;
        const std::size_t panels = (n + base::blas::kPanelColumns - 1) / base::blas::kPanelColumns;
        // The panels' columns past n are NaN: computed, never stored nor
        // reported.
        std::vector<float> packed_b(panels * k * base::blas::kPanelColumns, std::nanf(""));
        for (std::size_t kk = 0; kk < k; ++kk)
          for (std::size_t j = 0; j < n; ++j)
            packed_b[((j / base::blas::kPanelColumns) * k + kk) * base::blas::kPanelColumns +
                     j % base::blas::kPanelColumns] = b[kk * n + j];
        std::vector<float> packed_a(base::blas::packed_size(m, k), 5.0f);
        ASSERT_EQ(packed_a.size(), (m + 7) / 8 * 8 * k);
        base::blas::pack_rows(a.data(), k, m, k, packed_a.data());
        const std::size_t ldc = n + 3;
        std::vector<float> c(m * ldc, -3.0f);
        base::blas::sgemm_packed(packed_a.data(), m, k, packed_b.data(), n, c.data(), ldc, add.data(), finish);
        expect_ordered_sums(c, ldc, a, b, n, add, scale, shift, slope, m, k, n, steps, form);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_FALSE(nonfinite) << base::simd::name(form) << " " << m << "x" << k << "x" << n;
        // One row's value infinite: told, whatever the Relu makes of it.
        std::vector<float> inf_add = add;
        inf_add[m - 1] = -std::numeric_limits<float>::infinity();
        base::blas::sgemm_packed(packed_a.data(), m, k, packed_b.data(), n, c.data(), ldc, inf_add.data(), finish);
        EXPECT_TRUE(nonfinite) << base::simd::name(form) << " " << m << "x" << k << "x" << n;
      }
    }
  }
}

// The product whose right-hand rows are read at offsets from one base (the
// taps of a convolution over its padded input, rows overlapping) gives the
// same ordered fused sums, bit for bit, in every form, over odd sizes: fewer
// than six rows, partial blocks of sixteen columns, more columns than one
// span, depths that split into blocks.
TEST(Blas, ProductsOverOffsetRowsAreOrderedFusedSums) {
  struct Case {
    std::size_t m, k, n, step;  // row kk of B starts at kk · step (overlapping where step < n)
  };
  const Case cases[] = {{1, 1, 1, 1},   {5, 9, 17, 3},    {7, 27, 61, 7},  {13, 300, 45, 2},
                        {3, 777, 19, 1}, {64, 576, 262, 5}, {6, 40, 16, 16}, {11, 2, 513, 600}};
  for (const base::simd::Form form : base::simd::offered()) {
    const base::simd::Use use(form);
    std::uint32_t seed = 100;
    for (const auto& [m, k, n, step] : cases) {
      for (const int steps : {0, 3, 5}) {
        const std::vector<float> a = noise(m * k, seed++), add = noise(m, seed++);
        std::vector<float> b = noise((k - 1) * step + n + 15, seed++);
        // The values after the last row's n may be read: NaN, never stored
        // nor reported.
        std::fill(b.end() - 15, b.end(), std::nanf(""));
        const std::vector<float> scale = noise(m, seed++), shift = noise(m, seed++), slope = noise(m, seed++);
        base::blas::RowFinish finish;
        if (steps & 1) finish.scale = scale.data(), finish.shift = shift.data();
        if (steps & 2) finish.slope = slope.data();
        finish.relu = (steps & 4) != 0;
        bool nonfinite = false;
        finish.nonfinite = &nonfinite;
        std::vector<std::size_t> offsets(k);
        for (std::size_t kk = 0; kk < k; ++kk) offsets[kk] = kk * step;
        std::vector<float> packed_a(base::blas::packed_size(m, k));
        base::blas::pack_rows(a.data(), k, m, k, packed_a.data());
        const std::size_t ldc = n + 2;
        std::vector<float> c(m * ldc, -3.0f);
        base::blas::sgemm_packed_rows(packed_a.data(), m, k, b.data(), offsets.data(), n, c.data(), ldc, add.data(),
                                      finish);
        expect_ordered_sums(c, ldc, a, b, step, add, scale, shift, slope, m, k, n, steps, form);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_FALSE(nonfinite) << base::simd::name(form) << " " << m << "x" << k << "x" << n;
      }
    }
  }
}

}  // namespace
