// The inverse integer 5/3 wavelet of CRX planes: rows first, then columns,
// level by level, with one extra coefficient at an edge shared with a
// neighbouring tile.
#include <algorithm>
#include <limits>

#include "raw/vendor/crx.hpp"

namespace raw::vendor::crx_wavelet {

namespace {

// A cap of 2^30 values, which is 4 GiB of 32-bit samples, tested before the buffers are sized from
// the dimensions.
constexpr std::uint64_t kMaxValues = std::uint64_t{1} << 30;

// C++ division drops the fraction towards zero, but the lifting steps need rounding down for
// negative sums too: -1 / 4 gives 0 with remainder -1, so the quotient drops to -1, while 6 / 4
// stays 1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The lifting sums are formed in 64 bits, so this test sees the true value before it is narrowed.
bool fits(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

struct Size {
  std::size_t width = 0, height = 0;
};

}  // namespace

RawError corrupt() { return RawError::corrupt("invalid CRX wavelet subband geometry"); }

// Rebuilds n samples: low feeds the even positions, high the odd ones. The even samples must all
// be done first, since each odd one adds the mean of its finished neighbours. With low {10, 12},
// high {2, -4}, n = 4 and no neighbouring tile, the evens are 10 - 1 = 9 and 12 - 0 = 12, the odds
// 2 + 10 = 12 and -4 + 12 = 8, giving 9, 12, 12, 8. On an error out may be partly written.
std::expected<void, RawError> inverse_line(std::span<const std::int32_t> low, std::span<const std::int32_t> high,
                                           std::size_t n, bool left, bool right, std::span<std::int32_t> out) {
  const std::size_t c = left ? 1 : 0, e = right ? 1 : 0;
  const std::size_t a = low.size(), b = high.size();
  // Each shared edge adds one high coefficient, but only the right one can add a low one: n = 8
  // with both neighbours needs 6 high and 5 low values.
  if (n == 0 || out.size() < n || b != n / 2 + c + e || a != ((n % 2 == 1 || e == 1) ? n / 2 + 1 : n / 2))
    return std::unexpected(corrupt());
  // Only n = 1 without neighbours gets here; going on would wrap b - 1 in the clamps below.
  if (b == 0) {
    out[0] = low[0];
    return {};
  }
  auto even = [&](std::size_t k) -> std::int64_t {
    // With a left neighbour high[0] is the shared coefficient, so the indices move up by one.
    // Without one the clamp mirrors the edge: k = 0 uses high[0] twice.
    const std::size_t p = std::min(k + c > 0 ? k + c - 1 : 0, b - 1), q = std::min(k + c, b - 1);
    return std::int64_t{low[k]} - floor_div(std::int64_t{high[p]} + high[q] + 2, 4);
  };
  for (std::size_t k = 0; k < (n + 1) / 2; ++k) {
    if (k >= a) return std::unexpected(corrupt());
    const std::int64_t v = even(k);
    if (!fits(v)) return std::unexpected(RawError::corrupt("CRX wavelet coefficient overflow"));
    out[2 * k] = static_cast<std::int32_t>(v);
  }
  for (std::size_t j = 0; j < n / 2; ++j) {
    std::int64_t next;
    if (2 * j + 2 < n) {
      next = out[2 * j + 2];
    } else if (e == 1) {
      // For even n the last odd sample borders an even sample of the next tile, which has no place
      // in out and is worked out from the extra low coefficient.
      if (j + 1 >= a) return std::unexpected(corrupt());
      next = even(j + 1);
    } else {
      // At a plain right edge the last even sample stands in for the missing one.
      next = out[2 * j];
    }
    const std::int64_t v = std::int64_t{high[std::min(j + c, b - 1)]} + floor_div(std::int64_t{out[2 * j]} + next, 2);
    if (!fits(v)) return std::unexpected(RawError::corrupt("CRX wavelet coefficient overflow"));
    out[2 * j + 1] = static_cast<std::int32_t>(v);
  }
  return {};
}

std::expected<std::vector<std::int32_t>, RawError> zeroed(std::size_t n) {
  try {
    return std::vector<std::int32_t>(n, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(RawError::limit("CRX wavelet allocation"));
  } catch (const std::length_error&) {
    return std::unexpected(RawError::limit("CRX wavelet allocation"));
  }
}

// Expects bands[0] as the coarsest low band, then three detail bands per level, coarsest level
// first. With levels = 0 the base band comes back unchanged.
std::expected<std::vector<std::int32_t>, RawError> reconstruct(const std::vector<Band>& bands, std::size_t width,
                                                               std::size_t height, std::size_t levels, bool left,
                                                               bool right) {
  if (levels > 3 || bands.size() != 3 * levels + 1 || width == 0 || height == 0 ||
      height > std::numeric_limits<std::size_t>::max() / width)
    return std::unexpected(corrupt());
  if (std::uint64_t{width} * height > kMaxValues) return std::unexpected(RawError::limit("CRX wavelet image size"));
  const std::size_t neighbours = (left ? 1 : 0) + (right ? 1 : 0);
  std::vector<Size> sizes{{width, height}};
  for (std::size_t l = 0; l < levels; ++l) {
    const Size s = sizes.back();
    // sizes[l] is the picture after l halvings. Width 16 with a right neighbour gives 9, 5, 3;
    // heights just round up, as tiles share no coefficients vertically.
    sizes.push_back({right ? s.width / 2 + 1 : (s.width + 1) / 2, (s.height + 1) / 2});
  }
  const Band& base = bands[0];
  if (base.width != sizes[levels].width || base.height != sizes[levels].height ||
      base.values.size() != base.width * base.height)
    return std::unexpected(corrupt());
  std::vector<std::int32_t> current = base.values;
  std::size_t cw = base.width, ch = base.height;
  for (std::size_t level = levels; level >= 1; --level) {
    const std::size_t m = sizes[level - 1].width, r = sizes[level - 1].height;
    const Band& A = bands[1 + 3 * (levels - level)];
    const Band& B = bands[2 + 3 * (levels - level)];
    const Band& C = bands[3 + 3 * (levels - level)];
    const std::size_t detail_width = m / 2 + neighbours, detail_height = r / 2;
    const std::size_t expect_width = (right || m % 2 == 1) ? m / 2 + 1 : m / 2;
    // The size products stand last, so they are multiplied only once the dimensions have matched.
    if (cw != expect_width || ch != (r + 1) / 2 || A.width != detail_width || A.height != ch || B.width != cw ||
        B.height != detail_height || C.width != detail_width || C.height != detail_height ||
        A.values.size() != A.width * A.height || B.values.size() != B.width * B.height ||
        C.values.size() != C.width * C.height)
      return std::unexpected(corrupt());
    if (std::uint64_t{m} * r > kMaxValues) return std::unexpected(RawError::limit("CRX wavelet image size"));
    // The two halves add up to r rows: low rows on top, high rows below, which the column pass
    // reads back as its two inputs.
    const std::size_t rows = ch + detail_height;
    auto temp = zeroed(m * rows);
    if (!temp) return temp;
    for (std::size_t j = 0; j < ch; ++j) {
      auto ok = inverse_line(std::span(current).subspan(j * cw, cw), std::span(A.values).subspan(j * A.width, A.width), m,
                             left, right, std::span(*temp).subspan(j * m, m));
      if (!ok) return std::unexpected(ok.error());
    }
    for (std::size_t j = 0; j < detail_height; ++j) {
      auto ok = inverse_line(std::span(B.values).subspan(j * B.width, B.width),
                             std::span(C.values).subspan(j * C.width, C.width), m, left, right,
                             std::span(*temp).subspan((ch + j) * m, m));
      if (!ok) return std::unexpected(ok.error());
    }
    auto output = zeroed(m * r);
    if (!output) return output;
    auto low = zeroed(ch);
    if (!low) return low;
    auto high = zeroed(detail_height);
    if (!high) return high;
    auto line = zeroed(r);
    if (!line) return line;
    for (std::size_t x = 0; x < m; ++x) {
      for (std::size_t j = 0; j < ch; ++j) (*low)[j] = (*temp)[j * m + x];
      for (std::size_t j = 0; j < detail_height; ++j) (*high)[j] = (*temp)[(ch + j) * m + x];
      auto ok = inverse_line(*low, *high, r, false, false, *line);
      if (!ok) return std::unexpected(ok.error());
      for (std::size_t y = 0; y < r; ++y) (*output)[y * m + x] = (*line)[y];
    }
    // The finished picture is the low band of the next finer level.
    current = std::move(*output);
    cw = m;
    ch = r;
  }
  if (cw != width || ch != height) return std::unexpected(corrupt());
  return current;
}

}  // namespace raw::vendor::crx_wavelet
