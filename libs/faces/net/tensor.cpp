/*
 * Builds size-checked tensors and reads node attributes and weights for the checks and kernels.
 * The zeros, channels and overwritten constructors first test the shape with dims_fit, then draw
 * storage from the thread's Buffers when one is set and the request is large enough, and otherwise
 * from the allocator. Storage comes back through Buffers::give, and kept tracks the total capacity
 * held in free. The helpers in shape, together with pair and pads, turn model data into plain
 * values, a fallback or a NetError.
 */
#include "faces/net/tensor.hpp"

#include <cmath>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace faces::net {

std::string dims_text(const std::vector<std::size_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

namespace {

// On success count holds the product of dims, which is 1 for an empty shape. After a false return
// count must not be used.
bool dims_fit(const std::vector<std::size_t>& dims, std::size_t& count) {
  if (dims.size() > 8) return false;
  count = 1;
  for (const std::size_t d : dims) {
    // Dividing the limit keeps the product from wrapping: with count at 67,108,864 and d at 2 the
    // quotient is 33,554,432, so the shape is refused before the multiplication. The zero test
    // comes first because it guards the division.
    if (d == 0 || count > kMaxElements / d) return false;
    count *= d;
  }
  return count <= kMaxElements;
}

}  // namespace

bool all_finite(std::span<const float> v) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Four at a time: a value is not finite when its exponent bits are all set.
  const __m128i exponent = _mm_set1_epi32(0x7F800000);
  // Failing lanes are gathered in bad and tested once after the loop, so the vector loop has no
  // early exit.
  __m128i bad = _mm_setzero_si128();
  for (; i + 4 <= v.size(); i += 4) {
    // A span may start at any float, hence the unaligned load. The mask drops sign and fraction
    // bits, so infinities of both signs and NaNs all compare equal to the exponent pattern.
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + i));
    bad = _mm_or_si128(bad, _mm_cmpeq_epi32(_mm_and_si128(b, exponent), exponent));
  }
  if (_mm_movemask_epi8(bad) != 0) return false;
#endif
  // Handles the values left over, or all of them without SSE2: of 10 values, 8 go four at a time
  // and 2 are tested here.
  for (; i < v.size(); ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

bool well_formed(const std::vector<std::size_t>& dims, std::span<const float> data) {
  std::size_t count = 0;
  const bool finite = all_finite(data);
  return dims_fit(dims, count) && count == data.size() && finite;
}

NetResult<Tensor> Tensor::make(std::vector<std::size_t> dims, std::vector<float> data) {
  if (!well_formed(dims, data))
    return shape_err(std::to_string(data.size()) + " values do not fill the shape " + dims_text(dims));
  return Tensor{std::move(dims), std::move(data)};
}

void Buffers::give(std::vector<float>&& v) {
  const std::size_t c = v.capacity();
  // This test keeps kept at or below kMaxKept, which in turn stops the subtraction from wrapping.
  // With 16,000,000 values kept there is room for 777,216, so a capacity of 1,000,000 is turned
  // down. A refused vector is not moved from and stays with the caller.
  if (c < kSmallest || c > kMaxKept - kept) return;
  kept += c;
  free.push_back(std::move(v));
}

std::vector<float> Buffers::take(std::size_t n) {
  std::vector<float> v = take_kept(n);
  v.clear();
  return v;
}

std::vector<float> Buffers::take_kept(std::size_t n) {
  // An index of free.size() means that no buffer fits. Among equal capacities the first one wins.
  std::size_t best = free.size();
  for (std::size_t i = 0; i < free.size(); ++i)
    if (free[i].capacity() >= n && (best == free.size() || free[i].capacity() < free[best].capacity())) best = i;
  if (best == free.size()) return {};
  std::vector<float> v = std::move(free[best]);
  free.erase(free.begin() + static_cast<std::ptrdiff_t>(best));
  // A moved vector brings its capacity along, so this subtracts exactly what give added for it.
  kept -= v.capacity();
  return v;
}

// Resizing happens only within existing capacity, so nothing is allocated here. A caller learns
// whether a buffer was found by comparing the size with n.
std::vector<float> Buffers::take_filled(std::size_t n) {
  std::vector<float> v = take_kept(n);
  if (v.capacity() >= n) v.resize(n);  // only values past the old length are written (as 0)
  return v;
}

// Returns a reference to the thread's pointer so that a caller can also set it. The pointer owns
// nothing, so it has to be reset before its Buffers is destroyed.
Buffers*& Buffers::current() {
  thread_local Buffers* buffers = nullptr;
  return buffers;
}

namespace {

// storage_for: an empty vector able to hold n values, from this thread's
// buffers when one fits.
std::vector<float> storage_for(std::size_t n) {
  std::vector<float> v;
  // give refuses capacities below kSmallest, so a smaller request could only tie up a much larger
  // buffer.
  if (Buffers* b = Buffers::current(); b && n >= Buffers::kSmallest) v = b->take(n);
  if (v.capacity() < n) v.reserve(n);
  return v;
}

}  // namespace

NetResult<Tensor> Tensor::zeros(std::vector<std::size_t> dims) {
  std::size_t count = 0;
  if (!dims_fit(dims, count)) return shape_err("a tensor would be too large");
  try {
    std::vector<float> data = storage_for(count);
    // The vector arrives empty, so resize writes every value and nothing from an earlier tensor
    // shows through.
    data.resize(count, 0.0f);
    return Tensor{std::move(dims), std::move(data)};
  } catch (const std::bad_alloc&) {
    return shape_err("not enough memory for a model tensor");
  }
}

NetResult<Tensor> Tensor::overwritten(std::vector<std::size_t> dims) {
  std::size_t count = 0;
  if (!dims_fit(dims, count)) return shape_err("a tensor would be too large");
  // count is at least kSmallest here, so the empty vector that signals no fit cannot match it. In
  // that case dims has not been moved from and zeros can still use it.
  if (Buffers* b = Buffers::current(); b && count >= Buffers::kSmallest)
    if (std::vector<float> v = b->take_filled(count); v.size() == count) return Tensor{std::move(dims), std::move(v)};
  return zeros(std::move(dims));
}

NetResult<Tensor> Tensor::channels(std::vector<std::size_t> dims, std::span<const float> per_channel) {
  std::size_t count = 0;
  if (!dims_fit(dims, count)) return shape_err("a tensor would be too large");
  // dims_fit has ruled out zero dims, so the division is defined. For [2, 3, 4, 4], count is 96
  // and plane is 16, giving six runs of 16 values. Below rank 2 the whole tensor is one channel.
  const std::size_t C = dims.size() >= 2 ? dims[1] : 1, plane = count / (dims.size() >= 2 ? dims[0] * C : 1);
  try {
    std::vector<float> data = storage_for(count);
    for (std::size_t n = 0; n < (dims.size() >= 2 ? dims[0] : 1); ++n)
      for (std::size_t c = 0; c < C; ++c) data.insert(data.end(), plane, c < per_channel.size() ? per_channel[c] : 0.0f);
    return Tensor{std::move(dims), std::move(data)};
  } catch (const std::bad_alloc&) {
    return shape_err("not enough memory for a model tensor");
  }
}

namespace shape {

// The result points into g.weights, so it is valid only while the graph lives and that entry stays
// in place.
NetResult<const graph::Weight*> weight(const graph::Node& node, const graph::Graph& g, std::size_t index) {
  if (index < node.inputs.size() && !g.weights.empty()) {
    const auto it = g.weights.find(node.inputs[index]);
    if (it != g.weights.end()) return &it->second;
  }
  return unsupported(node.op + " needs constant input " + std::to_string(index));
}

NetResult<const std::vector<float>*> floats(const graph::Node& node, const graph::Graph& g, std::size_t index) {
  auto w = weight(node, g, index);
  if (!w) return std::unexpected(w.error());
  if (const auto* f = std::get_if<std::vector<float>>(&(*w)->data)) return f;
  return unsupported(node.op + " needs float32 weights");
}

// An attribute of another type, such as an integer, yields the fallback just like a missing one.
float float_(const graph::Node& node, std::string_view name, float fallback) {
  const auto it = node.attrs.find(std::string(name));
  if (it == node.attrs.end()) return fallback;
  if (const auto* f = std::get_if<graph::Attr::Float>(&it->second.value)) return *f;
  return fallback;
}

NetResult<std::size_t> axis(const graph::Node& node, std::size_t rank) {
  std::int64_t a = node.integer("axis").value_or(1);
  if (a < 0) {
    if (a < std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(rank)) return shape_err("axis overflow");
    a += static_cast<std::int64_t>(rank);
  }
  // The rank itself is accepted, as a Flatten split may lie after the last dimension. For rank 4,
  // axis -1 becomes 3, while -5 becomes -1 and is refused.
  if (a < 0 || static_cast<std::uint64_t>(a) > rank) return shape_err("Flatten axis is outside its rank");
  return static_cast<std::size_t>(a);
}

// Applies the limits of dims_fit but says which one failed. An empty shape counts as one element.
NetResult<std::size_t> elements(const std::vector<std::size_t>& dims) {
  if (dims.size() > 8) return shape_err("a tensor has a zero dimension or excessive rank");
  std::size_t n = 1;
  for (const std::size_t d : dims) {
    if (d == 0) return shape_err("a tensor has a zero dimension or excessive rank");
    if (n > kMaxElements / d) return shape_err("a tensor exceeds the element limit");
    n *= d;
  }
  if (n > kMaxElements) return shape_err("a tensor exceeds the element limit");
  return n;
}

NetResult<std::vector<std::size_t>> broadcast(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b) {
  if (auto r = elements(a); !r) return std::unexpected(r.error());
  if (auto r = elements(b); !r) return std::unexpected(r.error());
  const std::size_t rank = std::max(a.size(), b.size());
  std::vector<std::size_t> out(rank);
  for (std::size_t i = 0; i < rank; ++i) {
    // Shapes are aligned at their last dimension and the shorter one is padded with leading 1s:
    // [2, 3, 8, 8] with [3, 1, 1] is compared as [1, 3, 1, 1] and gives [2, 3, 8, 8].
    const std::size_t x = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    const std::size_t y = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (x != y && x != 1 && y != 1) return shape_err("incompatible broadcast shapes");
    out[i] = std::max(x, y);
  }
  // Two shapes within the limit can still exceed it together: [1, 16384] and [16384, 1] broadcast
  // to 268,435,456 elements.
  if (auto r = elements(out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace shape

NetResult<std::pair<std::int64_t, std::int64_t>> pair(const graph::Node& node, std::string_view name,
                                                      std::int64_t fallback) {
  const auto v = node.ints(name);
  // A missing attribute gives the fallback twice, without the checks applied to values from the
  // model.
  if (!v) return std::pair{fallback, fallback};
  if (v->size() != 2) return unsupported("`" + std::string(name) + "` that is not two numbers");
  if ((*v)[0] < 1 || (*v)[1] < 1) return shape_err("`" + std::string(name) + "` must be positive");
  return std::pair{(*v)[0], (*v)[1]};
}

// Missing pads mean no padding. The four numbers follow the ONNX order, both starts before both
// ends, and zeros are allowed.
NetResult<Pads> pads(const graph::Node& node) {
  const auto v = node.ints("pads");
  if (!v) return Pads{};
  if (v->size() != 4) return unsupported("pads that are not [top, left, bottom, right]");
  for (const std::int64_t p : *v)
    if (p < 0) return shape_err("a negative pad");
  return Pads{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

}  // namespace faces::net
