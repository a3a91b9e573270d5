/*
 * Provides the dense float arithmetic of the model: shapes, element-wise functions, matrix
 * products, convolutions, pooling and normalisation over row-major values. A Tensor holds its
 * buffer by shared pointer, so reshaping, or narrowing with nothing but ones in front of the axis,
 * gives a view; the operations that compute values allocate a new tensor and fill it before
 * returning it. Products, linear layers and convolutions all end in sgemm, which chooses how to
 * split the work over the cores. Shapes that do not fit panic, while from_vec and element_count
 * hand back an error.
 */
#include "segment/tensor/tensor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/blas.hpp"
#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/simd.hpp"

namespace segment::tensor {

namespace {

// Turns the overflow error of element_count into a panic, for shapes that come from the code
// itself.
std::size_t checked_count(const Shape& shape) {
  auto n = element_count(shape);
  if (!n) base::panic("tensor: " + n.error());
  return *n;
}

// Negative dimensions count from the end: -1 of a rank 4 tensor is 3, while -5 and 4 both panic. A
// rank 0 tensor has no valid dimension at all.
std::size_t axis(int d, std::size_t rank) {
  long r = static_cast<long>(rank);
  long i = d < 0 ? d + r : d;
  if (i < 0 || i >= r) base::panic(fmt::format("tensor: dimension {} of a tensor of rank {}", d, rank));
  return static_cast<std::size_t>(i);
}

// Row-major steps, filled from the back: the shape [2, 3, 4] gives [12, 4, 1].
std::vector<std::size_t> strides_of(const Shape& shape) {
  std::vector<std::size_t> s(shape.size(), 1);
  for (std::size_t i = shape.size(); i-- > 1;) s[i - 1] = s[i] * shape[i];
  return s;
}

// Element-wise work is split over the cores in pieces of at least this
// many values; each value is computed alone, so the result is the same on
// any number of threads.
constexpr std::size_t kGrain = 1 << 15;

// each: body(begin, end) over [0, n), in parallel once n is large.
template <class F>
void each(std::size_t n, std::size_t grain, F&& body) {
  // An empty range also comes through here, so a body must cope with begin equal to end.
  if (n <= grain) {
    body(std::size_t{0}, n);
    return;
  }
  base::parallel_for(n, grain, [&](std::size_t b, std::size_t e) { body(b, e); });
}

// f runs on several threads at once, so it must not change any state it shares.
template <class F>
Tensor map_values(const Tensor& a, F f) {
  Tensor out = make_for_overwrite(a.shape());
  float* o = writable(out);
  const float* x = a.data();
  each(a.numel(), kGrain, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) o[i] = f(x[i]);
  });
  return out;
}

// Equal shapes take the direct loop. Otherwise the shapes are aligned at their last dimension and
// padded with ones in front: [2, 3, 4] with [3, 1] treats the second as [1, 3, 1] and gives [2, 3,
// 4].
template <class F>
Tensor broadcast(const Tensor& a, const Tensor& b, F f) {
  if (a.shape() == b.shape()) {
    Tensor out = make_for_overwrite(a.shape());
    float* o = writable(out);
    const float* x = a.data();
    const float* y = b.data();
    each(a.numel(), kGrain, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) o[i] = f(x[i], y[i]);
    });
    return out;
  }
  std::size_t rank = std::max(a.rank(), b.rank());
  Shape sa(rank, 1), sb(rank, 1), so(rank, 1);
  std::copy(a.shape().begin(), a.shape().end(), sa.begin() + static_cast<long>(rank - a.rank()));
  std::copy(b.shape().begin(), b.shape().end(), sb.begin() + static_cast<long>(rank - b.rank()));
  for (std::size_t i = 0; i < rank; ++i) {
    if (sa[i] != sb[i] && sa[i] != 1 && sb[i] != 1)
      base::panic("tensor: shapes " + shape_text(a.shape()) + " and " + shape_text(b.shape()) + " do not broadcast");
    // Taking the other side when one is 1 also covers a size of 0: 1 against 0 gives 0.
    so[i] = sa[i] == 1 ? sb[i] : sa[i];
  }
  auto ta = strides_of(sa), tb = strides_of(sb);
  // A step of 0 along a dimension of size 1 reads the same value again for every index there. In
  // the example above [1, 3, 1] gets the steps [0, 1, 0].
  for (std::size_t i = 0; i < rank; ++i) {
    if (sa[i] == 1) ta[i] = 0;
    if (sb[i] == 1) tb[i] = 0;
  }
  Tensor out = make_for_overwrite(so);
  float* o = writable(out);
  const float* x = a.data();
  const float* y = b.data();
  std::size_t n = out.numel();
  // Must come before the division by the last dimension, which may be 0. Two rank 0 tensors have
  // equal shapes and have already returned, so rank - 1 is valid below.
  if (n == 0) return out;
  // Runs along the last dimension, the index of the rest counted by hand.
  std::size_t last = so[rank - 1];
  std::size_t la = ta[rank - 1], lb = tb[rank - 1];
  // The unit of work is one run, so the grain is converted from values to runs: with 1000 values
  // in a run, 32768 / 1000 gives pieces of 32 runs.
  each(n / last, std::max<std::size_t>(1, kGrain / last), [&](std::size_t first, std::size_t end) {
    // The index of run `first` and where it starts in both inputs.
    std::vector<std::size_t> idx(rank, 0);
    std::size_t pa = 0, pb = 0;
    // Splits the run number into indices from the inside out, so that each piece can start on its
    // own. For the result [2, 3, 4], run 4 has 4 % 3 = 1 in the middle dimension and the remaining
    // 1 in the first.
    for (std::size_t d = rank - 1, rest = first; d-- > 0;) {
      idx[d] = rest % so[d];
      rest /= so[d];
      pa += idx[d] * ta[d];
      pb += idx[d] * tb[d];
    }
    float* out_run = o + first * last;
    for (std::size_t run = first; run < end; ++run) {
      for (std::size_t j = 0; j < last; ++j) *out_run++ = f(x[pa + j * la], y[pb + j * lb]);
      // Counts like an odometer: a dimension that has reached its size gives back all the steps it
      // took, returns to 0 and carries into the one before it.
      for (std::size_t d = rank - 1; d-- > 0;) {
        ++idx[d];
        pa += ta[d];
        pb += tb[d];
        if (idx[d] < so[d]) break;
        pa -= ta[d] * idx[d];
        pb -= tb[d] * idx[d];
        idx[d] = 0;
      }
    }
  });
  return out;
}

// c (m × n) becomes a (m × k) times b, plus beta times the old c; b is k × n, or n × k when
// trans_b is set. Callers pass beta 0 with a c that may be uninitialised, or beta 1 after writing
// the bias into c. The choice of split below depends on shape and size alone and on the number of
// threads.
void sgemm(bool trans_b, std::size_t m, std::size_t n, std::size_t k, const float* a, const float* b, float* c,
           float beta) {
  if (m == 0 || n == 0) return;
  // A sum over no terms is 0, so c is cleared for beta 0; with beta 1 the bias already in c is the
  // result.
  if (k == 0) {
    if (beta == 0.0f) std::fill(c, c + m * n, 0.0f);
    return;
  }
  const std::size_t ldb = trans_b ? k : n;
  // A few rows against many columns (the mask head's product): split the
  // columns instead of the rows.
  constexpr std::size_t kColumns = 2048;
  // For example, 8 rows by 82944 columns make 41 blocks: 40 of 2048 columns and a last one of
  // 1024.
  if (m < 64 && n >= 2 * kColumns && m * n * k >= (std::size_t{1} << 21)) {
    each((n + kColumns - 1) / kColumns, 1, [&](std::size_t first, std::size_t end) {
      for (std::size_t i = first; i < end; ++i) {
        const std::size_t j = i * kColumns, cols = std::min(kColumns, n - j);
        // Column j of the product comes from row j of b when b is transposed, hence j · k, and
        // from column j otherwise. The row step of c stays n, as each block is a slice of the full
        // rows.
        base::blas::sgemm_accumulate(a, k, trans_b ? b + j * k : b + j, ldb, trans_b, c + j, n, m, k, cols, beta);
      }
    });
    return;
  }
  // Row bands, two per thread of the pool and at least 64 rows each: every
  // band packs the whole of B again, so a few large bands waste less than
  // many small ones. Each band gives the same values as the whole product.
  const std::size_t threads = std::max<std::size_t>(1, base::thread_count());
  // With 8 threads and 1000 rows this is min(16, 15) = 15 bands of 67 rows, the last one holding
  // 62.
  const std::size_t bands = std::min(2 * threads, m / 64);
  if (bands < 2 || m * n * k < (std::size_t{1} << 22)) {
    base::blas::sgemm_parallel(a, k, b, ldb, trans_b, c, n, m, k, n, beta);
    return;
  }
  const std::size_t rows = (m + bands - 1) / bands;
  each(bands, 1, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      const std::size_t row = i * rows;
      // Rounding up can leave trailing bands without rows. 8193 rows in 128 bands give 65 rows
      // each, so band 127 would start at 8255, and the unsigned m - row below would wrap to a huge
      // count.
      if (row >= m) continue;
      base::blas::sgemm_accumulate(a + row * k, k, b, ldb, trans_b, c + row * n, n, std::min(rows, m - row), k, n,
                                   beta);
    }
  });
}

// Multiplies the last two dimensions and treats all the ones in front as a flat list of batches. A
// side with a single batch is used again for each batch of the other.
Tensor batched_product(const Tensor& a, const Tensor& b, bool trans_b) {
  if (a.rank() < 2 || b.rank() < 2) base::panic("tensor: matmul needs two dimensions");
  std::size_t m = a.dim(-2), k = a.dim(-1);
  std::size_t n = trans_b ? b.dim(-2) : b.dim(-1);
  std::size_t kb = trans_b ? b.dim(-1) : b.dim(-2);
  if (k != kb) base::panic("tensor: matmul of " + shape_text(a.shape()) + " and " + shape_text(b.shape()));
  std::size_t batch_a = a.numel() / std::max<std::size_t>(m * k, 1);
  std::size_t batch_b = b.numel() / std::max<std::size_t>(kb * n, 1);
  if (m * k == 0) batch_a = 1;
  if (kb * n == 0) batch_b = 1;
  Shape out_shape;
  if (b.rank() == 2 || batch_b == 1) {
    out_shape.assign(a.shape().begin(), a.shape().end() - 2);
  } else {
    // Batches are compared by their number, not by their shape: leading dimensions [2, 4] and [8]
    // match, and the result takes [2, 4] from a because it has at least as many dimensions.
    if (batch_a != batch_b && batch_a != 1)
      base::panic("tensor: matmul batches of " + shape_text(a.shape()) + " and " + shape_text(b.shape()));
    out_shape.assign(b.shape().begin(), b.shape().end() - 2);
    if (batch_a == batch_b && a.rank() >= b.rank()) out_shape.assign(a.shape().begin(), a.shape().end() - 2);
  }
  out_shape.push_back(m);
  out_shape.push_back(n);
  Tensor out = make_for_overwrite(out_shape);
  float* o = writable(out);
  std::size_t batches = std::max(batch_a, batch_b);
  const float* da = a.data();
  const float* db = b.data();
  // The batches (attention heads) side by side; each product may split
  // further.
  each(batches, 1, [&](std::size_t first, std::size_t end) {
    for (std::size_t i = first; i < end; ++i) {
      const float* pa = da + (batch_a == 1 ? 0 : i) * m * k;
      const float* pb = db + (batch_b == 1 ? 0 : i) * kb * n;
      sgemm(trans_b, m, n, k, pa, pb, o + i * m * n, 0.0f);
    }
  });
  return out;
}

// transpose_blocks: a permutation that moves the input's last axis to the
// output's axis q, copied in square tiles so that both sides are read and
// written along their rows; the other axes are counted outside.
void transpose_blocks(const float* x, float* o, const Shape& out_shape, const std::vector<std::size_t>& src,
                      std::size_t q) {
  constexpr std::size_t kTile = 32;
  // The input's last axis went to axis q, so a step along q moves one value in x, while a step
  // along the output's last axis moves one value in o and ls values in x. That is why one side is
  // always strided and the copy goes by tiles.
  const std::size_t r = out_shape.size(), A = out_shape[q], L = out_shape[r - 1], ls = src[r - 1];
  const auto out_strides = strides_of(out_shape);
  const std::size_t aq = out_strides[q];
  std::vector<std::size_t> outer;
  for (std::size_t d = 0; d + 1 < r; ++d)
    if (d != q) outer.push_back(d);
  std::size_t planes = 1;
  for (std::size_t d : outer) planes *= out_shape[d];
  // Has to precede the grain, which divides by A · L.
  if (A * L == 0) return;
  each(planes, std::max<std::size_t>(1, kGrain / (A * L)), [&](std::size_t first, std::size_t end) {
    for (std::size_t plane = first; plane < end; ++plane) {
      std::size_t ps = 0, po = 0;
      // Splits the plane number into the outer indices, innermost first, and adds up the start of
      // the plane in the input (ps) and in the output (po).
      for (std::size_t i = outer.size(), rest = plane; i-- > 0;) {
        const std::size_t d = outer[i], k = rest % out_shape[d];
        rest /= out_shape[d];
        ps += k * src[d];
        po += k * out_strides[d];
      }
      // Within a 32 × 32 tile the same few cache lines serve both sides again and again; a loop
      // over full rows would move to a far address with each value. The min below cuts the tiles
      // at the edges.
      for (std::size_t a0 = 0; a0 < A; a0 += kTile)
        for (std::size_t l0 = 0; l0 < L; l0 += kTile) {
          const std::size_t a1 = std::min(A, a0 + kTile), l1 = std::min(L, l0 + kTile);
          for (std::size_t a = a0; a < a1; ++a)
            for (std::size_t l = l0; l < l1; ++l) o[po + a * aq + l] = x[ps + a + l * ls];
        }
    }
  });
}

}  // namespace

std::string shape_text(std::span<const std::size_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

// An empty shape counts as one element, a scalar.
std::expected<std::size_t, std::string> element_count(std::span<const std::size_t> shape) {
  std::size_t n = 1;
  for (std::size_t d : shape) {
    // The test divides instead of multiplying, because the product itself could already have
    // wrapped. The check for 0 keeps the division defined.
    if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d)
      return std::unexpected("the shape " + shape_text(shape) + " holds too many elements");
    n *= d;
  }
  return n;
}

Tensor::Tensor() : count_(0), shape_{0} {}

Tensor::Tensor(Shape shape, std::vector<float> values) : shape_(std::move(shape)) {
  count_ = checked_count(shape_);
  if (values.size() != count_)
    base::panic(fmt::format("tensor: {} values for the shape {}", values.size(), shape_text(shape_)));
  // The vector is moved, not copied. data_ points at its floats but shares ownership of the
  // vector, so the values live as long as any tensor that refers to them.
  auto held = std::make_shared<std::vector<float>>(std::move(values));
  data_ = std::shared_ptr<float>(held, held->data());
}

Tensor Tensor::zeros(Shape shape) { return make(std::move(shape)); }

Tensor Tensor::full(Shape shape, float value) {
  Tensor t = make(std::move(shape));
  std::fill(writable(t), writable(t) + t.numel(), value);
  return t;
}

// The constructor panics on a mismatch, so both checks come first here and the caller receives an
// error text instead.
std::expected<Tensor, std::string> Tensor::from_vec(std::vector<float> values, Shape shape) {
  auto n = element_count(shape);
  if (!n) return std::unexpected(n.error());
  if (*n != values.size())
    return std::unexpected(fmt::format("shape {} does not hold the {} values given", shape_text(shape), values.size()));
  return Tensor(std::move(shape), std::move(values));
}

std::size_t Tensor::dim(int i) const { return shape_[axis(i, shape_.size())]; }

// The index runs over the values in row-major order whatever the shape, and counts from the start
// of this tensor, not of the buffer it may share.
float Tensor::at(std::size_t flat) const {
  if (flat >= count_) base::panic(fmt::format("tensor: element {} of {}", flat, count_));
  return data()[flat];
}

// The copy shares the buffer, so no values move. This works because a tensor's values are always
// stored without gaps; narrow copies when its part would have them.
Tensor Tensor::reshape(Shape shape) const {
  if (checked_count(shape) != count_)
    base::panic("tensor: cannot reshape " + shape_text(shape_) + " to " + shape_text(shape));
  Tensor t = *this;
  t.shape_ = std::move(shape);
  return t;
}

Tensor Tensor::permute(std::initializer_list<int> order) const {
  return permute(std::span<const int>(order.begin(), order.size()));
}

// order[i] names the input dimension that becomes output dimension i: [2, 3, 4] with the order {2,
// 0, 1} gives [4, 2, 3], read with the input steps [1, 12, 4].
Tensor Tensor::permute(std::span<const int> order) const {
  std::size_t r = rank();
  if (order.size() != r) base::panic("tensor: permutation of the wrong rank");
  std::vector<std::size_t> perm(r);
  std::vector<bool> seen(r, false);
  for (std::size_t i = 0; i < r; ++i) {
    perm[i] = axis(order[i], r);
    // The right count, all in range and none repeated: together these make it a true permutation.
    if (seen[perm[i]]) base::panic("tensor: repeated dimension in a permutation");
    seen[perm[i]] = true;
  }
  Shape out_shape(r);
  for (std::size_t i = 0; i < r; ++i) out_shape[i] = shape_[perm[i]];
  Tensor out = make_for_overwrite(out_shape);
  // An empty tensor must leave here, since its last dimension may be 0 and is a divisor below.
  if (count_ == 0) return out;
  auto in_strides = strides_of(shape_);
  std::vector<std::size_t> src(r);
  for (std::size_t i = 0; i < r; ++i) src[i] = in_strides[perm[i]];
  float* o = writable(out);
  const float* x = data();
  std::size_t last = r ? out_shape[r - 1] : 1;
  std::size_t ls = r ? src[r - 1] : 1;
  // Tiles are used when the output's last dimension is strided in the input. In the remaining
  // cases its values lie side by side (ls is 1), and the loop below copies whole runs.
  if (r >= 2 && ls != 1 && perm[r - 1] != r - 1) {
    const auto q = static_cast<std::size_t>(std::find(perm.begin(), perm.end(), r - 1) - perm.begin());
    transpose_blocks(x, o, out_shape, src, q);
    return out;
  }
  each(count_ / last, std::max<std::size_t>(1, kGrain / last), [&](std::size_t first, std::size_t end) {
    std::vector<std::size_t> idx(r, 0);
    std::size_t p = 0;
    // The same start index and odometer as in broadcast, with one input instead of two.
    for (std::size_t d = r - 1, rest = first; d-- > 0;) {
      idx[d] = rest % out_shape[d];
      rest /= out_shape[d];
      p += idx[d] * src[d];
    }
    float* dst = o + first * last;
    for (std::size_t run = first; run < end; ++run) {
      for (std::size_t j = 0; j < last; ++j) *dst++ = x[p + j * ls];
      for (std::size_t d = r - 1; d-- > 0;) {
        ++idx[d];
        p += src[d];
        if (idx[d] < out_shape[d]) break;
        p -= src[d] * idx[d];
        idx[d] = 0;
      }
    }
  });
  return out;
}

Tensor Tensor::transpose(int a, int b) const {
  std::vector<int> order(rank());
  for (std::size_t i = 0; i < rank(); ++i) order[i] = static_cast<int>(i);
  // Starting from the unchanged order, two entries swap places. axis resolves negative numbers, so
  // transpose(-2, -1) swaps the last two dimensions.
  std::swap(order[axis(a, rank())], order[axis(b, rank())]);
  return permute(std::span<const int>(order));
}

Tensor Tensor::narrow(int d, std::size_t start, std::size_t len) const {
  std::size_t ax = axis(d, rank());
  // Written as a subtraction because start + len could wrap; the first test makes sure that the
  // subtraction does not.
  if (start > shape_[ax] || len > shape_[ax] - start)
    base::panic(fmt::format("tensor: narrowing {} at {} by {} on {}", shape_text(shape_), start, len, ax));
  std::size_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < ax; ++i) outer *= shape_[i];
  for (std::size_t i = ax + 1; i < rank(); ++i) inner *= shape_[i];
  Shape s = shape_;
  s[ax] = len;
  // With only ones in front of the dimension the kept part is one unbroken block, so a view is
  // enough. Narrowing [1, 5, 4] at dimension 1 from 2 by 2 moves the offset by 8 and keeps 8
  // values. The view holds on to the entire buffer, however small it is.
  if (outer == 1) {
    Tensor t = *this;
    t.offset_ += start * inner;
    t.shape_ = s;
    t.count_ = len * inner;
    return t;
  }
  Tensor out = make_for_overwrite(s);
  float* o = writable(out);
  // One slab is taken out of each outer block, which leaves the result without gaps.
  for (std::size_t i = 0; i < outer; ++i)
    std::copy_n(data() + (i * shape_[ax] + start) * inner, len * inner, o + i * len * inner);
  return out;
}

Tensor make(Shape shape) {
  Tensor t = make_for_overwrite(std::move(shape));
  std::fill_n(t.data_.get(), t.count_, 0.0f);
  return t;
}

// The values are indeterminate until they are written, so the caller must fill every one before
// the tensor is read. Use make where some cells may stay untouched or are added to.
Tensor make_for_overwrite(Shape shape) {
  Tensor t;
  t.count_ = checked_count(shape);
  t.shape_ = std::move(shape);
  // The array form of shared_ptr frees with delete[]. The pointer made from it in the next step
  // shares that ownership, so the right delete still runs.
  std::shared_ptr<float[]> buffer(new float[t.count_]);
  t.data_ = std::shared_ptr<float>(buffer, buffer.get());
  t.offset_ = 0;
  return t;
}

float* writable(Tensor& t) { return t.mutable_data(); }

Tensor cat(std::initializer_list<Tensor> parts, int d) { return cat(std::span<const Tensor>(parts.begin(), parts.size()), d); }

// The parts must agree in rank and in every dimension except d, whose sizes add up. [2, 3] and [2,
// 1] along dimension 1 give [2, 4], each row made of 3 values and then 1.
Tensor cat(std::span<const Tensor> parts, int d) {
  if (parts.empty()) base::panic("tensor: cat of nothing");
  const Shape& first = parts[0].shape();
  std::size_t ax = axis(d, first.size());
  Shape s = first;
  s[ax] = 0;
  for (const Tensor& p : parts) {
    if (p.rank() != first.size()) base::panic("tensor: cat of different ranks");
    for (std::size_t i = 0; i < first.size(); ++i)
      if (i != ax && p.shape()[i] != first[i]) base::panic("tensor: cat of " + shape_text(p.shape()));
    s[ax] += p.shape()[ax];
  }
  std::size_t outer = 1, inner = 1;
  for (std::size_t i = 0; i < ax; ++i) outer *= first[i];
  for (std::size_t i = ax + 1; i < first.size(); ++i) inner *= first[i];
  Tensor out = make_for_overwrite(s);
  float* o = writable(out);
  // Walking the parts inside each outer block means the output is written straight through, so o
  // only ever moves forward.
  for (std::size_t i = 0; i < outer; ++i)
    for (const Tensor& p : parts) {
      std::size_t n = p.shape()[ax] * inner;
      o = std::copy_n(p.data() + i * n, n, o);
    }
  return out;
}

Tensor add(const Tensor& a, const Tensor& b) { return broadcast(a, b, [](float x, float y) { return x + y; }); }
Tensor sub(const Tensor& a, const Tensor& b) { return broadcast(a, b, [](float x, float y) { return x - y; }); }
Tensor mul(const Tensor& a, const Tensor& b) { return broadcast(a, b, [](float x, float y) { return x * y; }); }
Tensor div(const Tensor& a, const Tensor& b) { return broadcast(a, b, [](float x, float y) { return x / y; }); }
Tensor scale(const Tensor& a, float s) { return map_values(a, [s](float x) { return x * s; }); }
Tensor add_scalar(const Tensor& a, float s) { return map_values(a, [s](float x) { return x + s; }); }
// The argument order matters for NaN: std::max(x, lo) and std::min(x, hi) return their first
// argument when the comparison fails, so a NaN passes through unchanged.
Tensor clamp(const Tensor& a, float lo, float hi) {
  return map_values(a, [lo, hi](float x) { return std::min(std::max(x, lo), hi); });
}
// Unlike clamp, this turns a NaN into 0, because the comparison is false.
Tensor relu(const Tensor& a) { return map_values(a, [](float x) { return x > 0.0f ? x : 0.0f; }); }
namespace {

// Four (or eight) floats in one register, with the operations erf_value
// and gelu_value make in the same order, and no fused multiply-adds, so
// every width gives the same values.
using V4 = float __attribute__((vector_size(16)));
using V8 = float __attribute__((vector_size(32)));

// gelu_lanes: out[0 .. lanes) = GELU of in[0 .. lanes).
template <class V>
inline __attribute__((always_inline)) void gelu_lanes(const float* in, float* out) {
  V v;
  // Copying through memcpy allows addresses that are not aligned to the register's width.
  std::memcpy(&v, in, sizeof v);
  // V{} + c spreads a constant over all lanes. x is v / √2, the argument of the error function in
  // GELU(v) = v / 2 · (1 + erf(v / √2)).
  V x = v * (V{} + 0.70710678118654752f);
  // Beyond ±4 the error function is ±1 in float precision, so the fraction need not hold there. A
  // NaN fails both comparisons and stays NaN.
  x = x < (V{} + -4.0f) ? (V{} + -4.0f) : x;
  x = (V{} + 4.0f) < x ? (V{} + 4.0f) : x;
  const V x2 = x * x;
  // erf(x) is approximated as x · p(x²) / q(x²), both polynomials evaluated from the highest power
  // down. At 0 the fraction is 0.016096 / 0.0142647 = 1.1284, the slope of erf there. Regrouping
  // the terms would change the last bits and break the match between the widths.
  V p = x2 * (V{} + -2.72614225801306e-10f) + (V{} + 2.77068142495902e-08f);
  p = x2 * p + (V{} + -2.10102402082508e-06f);
  p = x2 * p + (V{} + -5.69250639462346e-05f);
  p = x2 * p + (V{} + -7.34990630326855e-04f);
  p = x2 * p + (V{} + -2.95459980854025e-03f);
  p = x2 * p + (V{} + -1.60960333262415e-02f);
  V q = x2 * (V{} + -1.45660718464996e-05f) + (V{} + -2.13374055278905e-04f);
  q = x2 * q + (V{} + -1.68282697438203e-03f);
  q = x2 * q + (V{} + -7.37332916720468e-03f);
  q = x2 * q + (V{} + -1.42647390514189e-02f);
  v = (V{} + 0.5f) * v * ((V{} + 1.0f) + x * p / q);
  std::memcpy(out, &v, sizeof v);
}

// gelu_eight: the first n / 8 · 8 values, eight at a time (AVX only, so
// that no multiply-add is fused).
#if defined(__x86_64__)
__attribute__((target("avx"))) std::size_t gelu_eight(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) gelu_lanes<V8>(in + i, out + i);
  return i;
}
#endif

#if defined(__x86_64__)
// exp_eight: the first n / 8 · 8 values, as e^x = 2^k · e^r with k the
// nearest integer to x / ln 2 and r = x − k · ln 2 (ln 2 in two parts),
// e^r by its degree-7 Taylor-like polynomial; clamped to the normal range.
__attribute__((target("avx2,fma"))) std::size_t exp_eight(float* x, std::size_t n) {
  // The bounds keep k between -126 and 127, the exponents a normal float can hold, so the bit
  // pattern built from k below is valid.
  const __m256 lo = _mm256_set1_ps(-87.3365447f), hi = _mm256_set1_ps(88.3762626f);
  const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
  // The two parts add up to -ln 2: -0.693359375 + 0.000212194 = -0.693147181. The first has few
  // significant bits, so k times it is exact and r keeps its precision.
  const __m256 ln2_hi = _mm256_set1_ps(-0.693359375f), ln2_lo = _mm256_set1_ps(2.12194440e-4f);
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 in = _mm256_loadu_ps(x + i);
    // max and min return their second operand when one is NaN.
    const __m256 v = _mm256_min_ps(hi, _mm256_max_ps(lo, in));
    const __m256 k = _mm256_round_ps(_mm256_mul_ps(v, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 r = _mm256_fmadd_ps(k, ln2_lo, _mm256_fmadd_ps(k, ln2_hi, v));
    __m256 y = _mm256_set1_ps(1.9875691500e-4f);
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.3981999507e-3f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(8.3334519073e-3f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(4.1665795894e-2f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.6666665459e-1f));
    y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(5.0000001201e-1f));
    y = _mm256_add_ps(_mm256_fmadd_ps(y, _mm256_mul_ps(r, r), r), one);
    // Builds 2^k by placing k + 127 in the exponent bits: k = 3 gives 130 there, which reads as
    // 8.0.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k), _mm256_set1_epi32(127)), 23);
    __m256 out = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
    // Clamped lanes hold the value at the bound, so they are replaced here: 0 below the range,
    // infinity above it. Both tests use the original input and are false for NaN, which therefore
    // stays NaN.
    out = _mm256_blendv_ps(out, _mm256_setzero_ps(), _mm256_cmp_ps(in, lo, _CMP_LT_OQ));
    out = _mm256_blendv_ps(out, _mm256_set1_ps(std::numeric_limits<float>::infinity()),
                           _mm256_cmp_ps(in, hi, _CMP_GT_OQ));
    _mm256_storeu_ps(x + i, out);
  }
  return i;
}
#endif

}  // namespace

// Works in place. The vector part covers whole groups of eight and std::exp the rest, so the same
// input may round differently depending on its position; of 11 values the last 3 take the second
// path.
void exp_values(float* x, std::size_t n) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (base::simd::form() != base::simd::Form::Scalar) i = exp_eight(x, n);
#endif
  for (; i < n; ++i) x[i] = std::exp(x[i]);
}

// The loops share i, each taking up where the one before stopped: 15 values go as 8, 4 and 3 where
// AVX is in use, and as 4, 4, 4 and 3 where it is not. Since all widths give the same values, the
// pieces that gelu cuts for its threads do not affect the result.
void gelu_values(const float* in, float* out, std::size_t n) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (base::simd::form() != base::simd::Form::Scalar) i = gelu_eight(in, out, n);
#endif
  for (; i + 4 <= n; i += 4) gelu_lanes<V4>(in + i, out + i);
  for (; i < n; ++i) out[i] = gelu_value(in[i]);
}

Tensor gelu(const Tensor& a) {
  Tensor out = make_for_overwrite(a.shape());
  float* o = writable(out);
  const float* x = a.data();
  each(a.numel(), kGrain, [&](std::size_t b, std::size_t e) { gelu_values(x + b, o + b, e - b); });
  return out;
}
// For a very negative x the exponential overflows to infinity and the quotient is 0, so no NaN
// arises.
Tensor sigmoid(const Tensor& a) { return map_values(a, [](float x) { return 1.0f / (1.0f + std::exp(-x)); }); }
Tensor log(const Tensor& a) { return map_values(a, [](float x) { return std::log(x); }); }
Tensor sin(const Tensor& a) { return map_values(a, [](float x) { return std::sin(x); }); }
Tensor cos(const Tensor& a) { return map_values(a, [](float x) { return std::cos(x); }); }
Tensor abs(const Tensor& a) { return map_values(a, [](float x) { return std::fabs(x); }); }
// Both zeros and NaN give 0, as neither comparison holds for them.
Tensor sign(const Tensor& a) {
  return map_values(a, [](float x) { return x > 0.0f ? 1.0f : (x < 0.0f ? -1.0f : 0.0f); });
}

Tensor matmul(const Tensor& a, const Tensor& b) { return batched_product(a, b, false); }
Tensor matmul_t(const Tensor& a, const Tensor& b) { return batched_product(a, b, true); }

// The weight is stored as (out, in), hence the transposed product: each output value is the dot
// product of an input row and a weight row. Leading dimensions are flattened into rows, so [2, 5,
// 64] by a [32, 64] weight runs as 10 rows and gives [2, 5, 32].
Tensor linear(const Tensor& x, const Tensor& weight, const Tensor* bias) {
  if (weight.rank() != 2 || x.rank() < 1 || x.dim(-1) != weight.dim(1))
    base::panic("tensor: linear of " + shape_text(x.shape()) + " by " + shape_text(weight.shape()));
  std::size_t in = weight.dim(1), out_w = weight.dim(0);
  if (bias && (bias->numel() != out_w)) base::panic("tensor: linear bias of " + shape_text(bias->shape()));
  std::size_t rows = in ? x.numel() / in : 0;
  Shape s = x.shape();
  s.back() = out_w;
  Tensor out = make_for_overwrite(s);
  float* o = writable(out);
  // The bias is laid into the output first and the product is then added to it with beta 1, which
  // saves a second pass. Without a bias the output is uninitialised, so beta has to be 0.
  if (bias)
    for (std::size_t r = 0; r < rows; ++r) std::copy_n(bias->data(), out_w, o + r * out_w);
  sgemm(true, rows, out_w, in, x.data(), weight.data(), o, bias ? 1.0f : 0.0f);
  return out;
}

Tensor softmax_last(const Tensor& x) {
  Tensor out = make_for_overwrite(x.shape());
  if (x.numel() == 0) return out;
  std::size_t n = x.dim(-1);
  float* o = writable(out);
  const float* v = x.data();
  each(x.numel() / n, std::max<std::size_t>(1, kGrain / n), [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      const float* row = v + r * n;
      float* dst = o + r * n;
      float m = -std::numeric_limits<float>::infinity();
      // Subtracting the row's maximum makes the largest exponent 0, so exp cannot overflow. The
      // row 1000, 1001 becomes e^-1 and 1, which normalise to about 0.269 and 0.731.
      for (std::size_t i = 0; i < n; ++i) m = std::max(m, row[i]);
      float sum = 0.0f;
      for (std::size_t i = 0; i < n; ++i) {
        dst[i] = std::exp(row[i] - m);
        sum += dst[i];
      }
      float inv = 1.0f / sum;
      for (std::size_t i = 0; i < n; ++i) dst[i] *= inv;
    }
  });
  return out;
}

// Each run along the last dimension gets mean 0 and variance 1, then its own weight and bias per
// position. The sums are kept in double so that long rows do not lose digits.
Tensor layer_norm_last(const Tensor& x, const Tensor& weight, const Tensor& bias, double eps) {
  std::size_t n = x.dim(-1);
  if (weight.numel() != n || bias.numel() != n) base::panic("tensor: layer norm of the wrong width");
  Tensor out = make_for_overwrite(x.shape());
  float* o = writable(out);
  const float* w = weight.data();
  const float* b = bias.data();
  if (n == 0) return out;
  const float* in = x.data();
  each(x.numel() / n, std::max<std::size_t>(1, kGrain / n), [&](std::size_t first, std::size_t end) {
    for (std::size_t r = first; r < end; ++r) {
      const float* row = in + r * n;
      double mean = 0.0;
      for (std::size_t i = 0; i < n; ++i) mean += row[i];
      mean /= static_cast<double>(n);
      double var = 0.0;
      for (std::size_t i = 0; i < n; ++i) var += (row[i] - mean) * (row[i] - mean);
      var /= static_cast<double>(n);
      // eps inside the root keeps the division finite for a row of equal values; such a row comes
      // out as the bias.
      float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
      float fm = static_cast<float>(mean);
      for (std::size_t i = 0; i < n; ++i) o[r * n + i] = (row[i] - fm) * inv * w[i] + b[i];
    }
  });
  return out;
}

// Turns the convolution into one matrix product per picture: the input is spread out so that each
// column of cols holds the values under the kernel at one output cell, and the weight, read as co
// rows of ci · kh · kw values, multiplies it.
Tensor conv2d(const Tensor& x, const Tensor& weight, const Tensor* bias, std::size_t stride, std::size_t pad) {
  if (x.rank() != 4 || weight.rank() != 4 || x.dim(1) != weight.dim(1) || stride == 0)
    base::panic("tensor: conv2d of " + shape_text(x.shape()) + " by " + shape_text(weight.shape()));
  std::size_t B = x.dim(0), ci = x.dim(1), H = x.dim(2), W = x.dim(3);
  std::size_t co = weight.dim(0), kh = weight.dim(2), kw = weight.dim(3);
  // Checked before the sizes are computed, because the unsigned subtraction would wrap.
  if (H + 2 * pad < kh || W + 2 * pad < kw) base::panic("tensor: conv2d kernel larger than its input");
  // An input side of 1008 with a kernel and stride of 14 and no padding gives (1008 - 14) / 14 + 1
  // = 72. A remainder is dropped.
  std::size_t oh = (H + 2 * pad - kh) / stride + 1, ow = (W + 2 * pad - kw) / stride + 1;
  Tensor out = make_for_overwrite({B, co, oh, ow});
  float* o = writable(out);
  std::size_t kk = ci * kh * kw, cells = oh * ow;
  std::vector<float> cols(kk * cells);
  for (std::size_t b = 0; b < B; ++b) {
    const float* src = x.data() + b * ci * H * W;
    // cols: (ci·kh·kw, oh·ow), each row one kernel tap over every output cell.
    for (std::size_t c = 0; c < ci; ++c)
      for (std::size_t ky = 0; ky < kh; ++ky)
        for (std::size_t kx = 0; kx < kw; ++kx) {
          // The row number follows the weight's own order (channel, kernel row, kernel column).
          // Any other order here would pair the taps with the wrong weights.
          float* row = cols.data() + ((c * kh + ky) * kw + kx) * cells;
          for (std::size_t y = 0; y < oh; ++y) {
            // Signed, since a tap in the padding lies before the picture: with pad 1 the first tap
            // of the first row is at -1. Such taps are written as 0, which also clears what the
            // previous picture left in cols.
            long iy = static_cast<long>(y * stride + ky) - static_cast<long>(pad);
            for (std::size_t xx = 0; xx < ow; ++xx) {
              long ix = static_cast<long>(xx * stride + kx) - static_cast<long>(pad);
              bool inside = iy >= 0 && iy < static_cast<long>(H) && ix >= 0 && ix < static_cast<long>(W);
              row[y * ow + xx] = inside ? src[(c * H + static_cast<std::size_t>(iy)) * W + static_cast<std::size_t>(ix)] : 0.0f;
            }
          }
        }
    float* dst = o + b * co * cells;
    if (bias)
      for (std::size_t c = 0; c < co; ++c) std::fill_n(dst + c * cells, cells, bias->data()[c]);
    sgemm(false, co, cells, kk, weight.data(), cols.data(), dst, bias ? 1.0f : 0.0f);
  }
  return out;
}

// The reverse of conv2d: the product first gives what each input cell contributes through each
// kernel tap, and these contributions are then added up at their places in the output. The
// weight's first dimension is the input channels here.
Tensor conv_transpose2d(const Tensor& x, const Tensor& weight, const Tensor* bias, std::size_t stride) {
  if (x.rank() != 4 || weight.rank() != 4 || x.dim(1) != weight.dim(0) || stride == 0)
    base::panic("tensor: conv_transpose2d of " + shape_text(x.shape()) + " by " + shape_text(weight.shape()));
  std::size_t B = x.dim(0), ci = x.dim(1), H = x.dim(2), W = x.dim(3);
  std::size_t co = weight.dim(1), kh = weight.dim(2), kw = weight.dim(3);
  // 72 rows with a stride and kernel of 2 give 71 · 2 + 2 = 144.
  std::size_t oh = H ? (H - 1) * stride + kh : 0, ow = W ? (W - 1) * stride + kw : 0;
  // Zeroed, because the loop below adds to the cells; overlapping kernels hit a cell more than
  // once, and a stride larger than the kernel leaves some untouched.
  Tensor out = make({B, co, oh, ow});
  float* o = writable(out);
  std::size_t cells = H * W, taps = co * kh * kw;
  // wt: (co·kh·kw, ci), the weight with its input channels last.
  Tensor wt = weight.reshape({ci, taps}).transpose(0, 1);
  std::vector<float> cols(taps * cells);
  for (std::size_t b = 0; b < B; ++b) {
    sgemm(false, taps, cells, ci, wt.data(), x.data() + b * ci * cells, cols.data(), 0.0f);
    float* dst = o + b * co * oh * ow;
    // Split by output channel, so that no two threads add to the same cell.
    each(co, std::max<std::size_t>(1, kGrain / std::max<std::size_t>(oh * ow, 1)), [&](std::size_t c0, std::size_t c1) {
      for (std::size_t c = c0; c < c1; ++c) {
        if (bias) std::fill_n(dst + c * oh * ow, oh * ow, bias->data()[c]);
        for (std::size_t ky = 0; ky < kh; ++ky)
          for (std::size_t kx = 0; kx < kw; ++kx) {
            const float* row = cols.data() + ((c * kh + ky) * kw + kx) * cells;
            for (std::size_t y = 0; y < H; ++y)
              for (std::size_t xx = 0; xx < W; ++xx)
                dst[(c * oh + y * stride + ky) * ow + xx * stride + kx] += row[y * W + xx];
          }
      }
    });
  }
  return out;
}

// There is no padding, and input that does not fill a window is ignored: 7 rows with window and
// stride 2 give 3 rows and leave the last one unread. An input smaller than the window gives an
// empty result.
Tensor max_pool2d(const Tensor& x, std::size_t window, std::size_t stride) {
  if (x.rank() != 4 || window == 0 || stride == 0) base::panic("tensor: max_pool2d of " + shape_text(x.shape()));
  std::size_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
  std::size_t oh = H >= window ? (H - window) / stride + 1 : 0, ow = W >= window ? (W - window) / stride + 1 : 0;
  Tensor out = make_for_overwrite({B, C, oh, ow});
  float* o = writable(out);
  for (std::size_t p = 0; p < B * C; ++p) {
    const float* src = x.data() + p * H * W;
    for (std::size_t y = 0; y < oh; ++y)
      for (std::size_t xx = 0; xx < ow; ++xx) {
        // std::max keeps m when the new value is NaN, so NaNs in a window are passed over.
        float m = -std::numeric_limits<float>::infinity();
        for (std::size_t dy = 0; dy < window; ++dy)
          for (std::size_t dx = 0; dx < window; ++dx) m = std::max(m, src[(y * stride + dy) * W + xx * stride + dx]);
        o[(p * oh + y) * ow + xx] = m;
      }
  }
  return out;
}

// The integer division repeats each cell factor times in both directions: with factor 2, output
// rows 0 and 1 both read input row 0.
Tensor upsample_nearest2d(const Tensor& x, std::size_t factor) {
  if (x.rank() != 4 || factor == 0) base::panic("tensor: upsample of " + shape_text(x.shape()));
  std::size_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
  Tensor out = make_for_overwrite({B, C, H * factor, W * factor});
  float* o = writable(out);
  for (std::size_t p = 0; p < B * C; ++p)
    for (std::size_t y = 0; y < H * factor; ++y)
      for (std::size_t xx = 0; xx < W * factor; ++xx)
        o[(p * H * factor + y) * W * factor + xx] = x.data()[(p * H + y / factor) * W + xx / factor];
  return out;
}

// Multiplying before dividing spreads the rows evenly for any ratio, shrinking included: 3 rows
// stretched to 5 are read as 0, 0, 1, 1, 2.
Tensor upsample_nearest_to(const Tensor& x, std::size_t oh, std::size_t ow) {
  if (x.rank() != 4 || oh == 0 || ow == 0) base::panic("tensor: upsample of " + shape_text(x.shape()));
  std::size_t B = x.dim(0), C = x.dim(1), H = x.dim(2), W = x.dim(3);
  Tensor out = make({B, C, oh, ow});
  float* o = writable(out);
  for (std::size_t p = 0; p < B * C; ++p)
    for (std::size_t y = 0; y < oh; ++y)
      for (std::size_t xx = 0; xx < ow; ++xx)
        o[(p * oh + y) * ow + xx] = x.data()[(p * H + y * H / oh) * W + xx * W / ow];
  return out;
}

// Normalises blocks of neighbouring channels together, separately for each picture, while weight
// and bias still apply to single channels. 256 channels in 32 groups share one mean and variance
// for every 8 channels.
Tensor group_norm(const Tensor& x, std::size_t groups, const Tensor& weight, const Tensor& bias, double eps) {
  if (x.rank() < 2 || groups == 0 || x.dim(1) % groups != 0 || weight.numel() != x.dim(1) ||
      bias.numel() != x.dim(1))
    base::panic("tensor: group norm of " + shape_text(x.shape()));
  const std::size_t B = x.dim(0), C = x.dim(1), per = x.numel() / std::max<std::size_t>(B * C, 1);
  const std::size_t cg = C / groups, n = cg * per;
  Tensor out = make(x.shape());
  float* o = writable(out);
  for (std::size_t b = 0; b < B; ++b)
    for (std::size_t g = 0; g < groups; ++g) {
      // The channels of a group lie one after another in memory, so the whole group is a single
      // run of n values from here.
      const std::size_t start = (b * C + g * cg) * per;
      const float* src = x.data() + start;
      double mean = 0.0;
      for (std::size_t i = 0; i < n; ++i) mean += src[i];
      // The max avoids a division by 0 when the tensor has no values.
      mean /= static_cast<double>(std::max<std::size_t>(n, 1));
      double var = 0.0;
      for (std::size_t i = 0; i < n; ++i) var += (src[i] - mean) * (src[i] - mean);
      var /= static_cast<double>(std::max<std::size_t>(n, 1));
      const float inv = static_cast<float>(1.0 / std::sqrt(var + eps)), fm = static_cast<float>(mean);
      for (std::size_t c = 0; c < cg; ++c) {
        const float w = weight.data()[g * cg + c], bb = bias.data()[g * cg + c];
        for (std::size_t i = 0; i < per; ++i) o[start + c * per + i] = (src[c * per + i] - fm) * inv * w + bb;
      }
    }
  return out;
}

}  // namespace segment::tensor
