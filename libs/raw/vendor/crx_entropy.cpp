// CRX entropy coding: the bit reader, adaptive Rice codes with their run
// mode, lossless planes, QP maps, quantisation steps and the decoder of the
// high-frequency wavelet bands.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <limits>
#include <string>

#include "raw/internal/bound.hpp"
#include "raw/vendor/crx.hpp"

namespace raw::vendor::crx {

namespace {

// plane() looks for this prefix to decide whether an error text still needs the codec's name.
RawError corrupt(const std::string& what) { return RawError::corrupt("Canon CRX: " + what); }

// Entries are exponents used by run: at index i a one bit adds 2 to the power of entry i samples,
// and the closing zero bit is followed by that many extra bits. Index 16 holds 4, so a one bit
// there adds 16 samples.
constexpr std::array<std::uint32_t, 32> kRunTable = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,  3,
                                                     4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::int64_t kCoefficientLimit = 1 << 20;  // 21-bit signed values

// Predicts from left a, above b and above-left c. With a = 10 and b = 20, c = 25 gives 10, c = 5
// gives 20 and c = 12 gives 18. In the last case c lies strictly between a and b, so the result
// does too and the cast cannot lose bits.
std::int32_t median(std::int32_t a, std::int32_t b, std::int32_t c) {
  if (c >= std::max(a, b)) return std::min(a, b);
  if (c <= std::min(a, b)) return std::max(a, b);
  return static_cast<std::int32_t>(std::int64_t{a} + b - c);
}

// estimate is (v + 2 |b - d|) >> 1 in 32 bits, none on overflow.
std::optional<std::uint32_t> estimate(std::uint32_t v, std::int32_t b, std::int32_t d) {
  const std::uint64_t diff = static_cast<std::uint64_t>(std::abs(std::int64_t{b} - d));
  const std::uint64_t sum = std::uint64_t{v} + 2 * diff;
  if (sum > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(sum >> 1);
}

}  // namespace

// Reads at most 24 bits. Away from the end it loads five bytes at once; in the last few bytes it
// goes bit by bit so that it never reads past the data.
std::expected<std::uint32_t, RawError> Bits::take(std::uint32_t n) {
  if (n > 24) return std::unexpected(corrupt("invalid Rice parameter"));
  if (n == 0) return 0u;
  const std::uint64_t byte = position >> 3;
  if (byte + 5 <= data.size()) {
    std::uint64_t window = 0;
    for (std::size_t i = 0; i < 5; ++i) window = window << 8 | data[static_cast<std::size_t>(byte + i)];
    // The wanted bits may start up to 7 bits into the window. At position 3 with n = 5 the shift
    // is 32, which leaves the low five bits of the first byte.
    const std::uint32_t shift = static_cast<std::uint32_t>(40 - (position & 7) - n);
    position += n;
    return static_cast<std::uint32_t>((window >> shift) & ((std::uint64_t{1} << n) - 1));
  }
  std::uint32_t v = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t at = position >> 3;
    if (at >= data.size()) return std::unexpected(corrupt("truncated entropy stream"));
    v = v << 1 | ((data[static_cast<std::size_t>(at)] >> (7 - (position & 7))) & 1u);
    ++position;
  }
  return v;
}

// A code is a run of q zeros, a one bit and k low bits: with k = 2 the bits 0001 10 give 3 << 2 |
// 2 = 14. Exactly 41 zeros form an escape, after which the value follows as 21 plain bits and k is
// not used.
std::expected<std::uint32_t, RawError> Bits::rice(std::uint32_t k) {
  std::uint32_t q = 0;
  for (;;) {
    const std::uint64_t at = position >> 3;
    if (at >= data.size()) return std::unexpected(corrupt("truncated entropy stream"));
    const unsigned offset = static_cast<unsigned>(position & 7);
    // Shifting drops the bits already read, so the next unread bit is on top. A zero result means
    // the rest of this byte is all zeros and the count goes on in the next one.
    const auto rest = static_cast<std::uint8_t>(data[static_cast<std::size_t>(at)] << offset);
    if (rest == 0) {
      q += 8 - offset;
      position += 8 - offset;
      if (q >= 42) return std::unexpected(corrupt("Rice escape prefix exceeds 41 bits"));
      continue;
    }
    const auto zeros = static_cast<std::uint32_t>(std::countl_zero(rest));
    q += zeros;
    if (q >= 42) return std::unexpected(corrupt("Rice escape prefix exceeds 41 bits"));
    position += zeros + 1;
    break;
  }
  if (q == 41) return take(21);
  if (k > 20) return std::unexpected(corrupt("Rice parameter exceeds sample precision"));
  auto low = take(k);
  if (!low) return low;
  return q << k | *low;
}

// Fewer than 8 bits may be left, and they must be zero: 3 bytes read up to bit 19 leave 5 bits,
// tested with mask 31. An empty span passes. detail_band depends on this strictness, since
// leftover bits are a sign of a wrong width.
std::expected<void, RawError> Bits::finish() const {
  const std::uint64_t length = data.size();
  if (length > std::numeric_limits<std::uint64_t>::max() / 8) return std::unexpected(RawError::limit("CRX entropy length"));
  const std::uint64_t unread = length * 8 > position ? length * 8 - position : 0;
  if (unread >= 8) return std::unexpected(corrupt("unconsumed entropy data"));
  if (length > 0 && unread > 0 && (data.back() & ((1u << unread) - 1)) != 0)
    return std::unexpected(corrupt("nonzero entropy alignment bits"));
  return {};
}

// Steps k towards the size of recent values. From k = 2, an estimate of 24 or more gives 4, 12 to
// 23 gives 3, 2 to 11 keeps 2, and 0 or 1 gives 1. The cap of 20 is the largest k that Bits::rice
// accepts.
std::uint32_t next_k(std::uint32_t k, std::uint32_t e) {
  const std::uint64_t e64 = e;
  std::uint32_t next = k;
  if (e64 >= (std::uint64_t{3} << (k + 1))) {
    next = k + 2;
  } else if (e64 >= (std::uint64_t{3} << k)) {
    next = k + 1;
  } else if (k > 0 && e64 < (std::uint64_t{1} << (k - 1))) {
    next = k - 1;
  }
  return std::min<std::uint32_t>(next, 20);
}

// Each one bit adds a block and raises index; a zero bit ends the run with extra bits and lowers
// it. With index 4 and 20 samples remaining, the bits 1 0 1 give 1 + 2 + 1 = 4 samples and leave
// index at 4. The caller keeps index from run to run, across rows. With one sample or none
// remaining, no bit is read.
std::expected<std::size_t, RawError> run(Bits& bits, std::uint32_t& index, std::size_t remaining) {
  if (remaining <= 1) return std::min<std::size_t>(remaining, 1);
  std::size_t length = 1;
  while (index <= 31) {
    auto bit = bits.take(1);
    if (!bit) return std::unexpected(bit.error());
    if (*bit == 0) break;
    length += std::size_t{1} << kRunTable[index];
    // A block that overshoots the row does not raise index. Once the row is full the run is cut to
    // remaining, and neither a closing zero bit nor extra bits are read.
    if (length <= remaining) index = std::min<std::uint32_t>(index + 1, 31);
    if (length >= remaining) return std::min(length, remaining);
  }
  if (index > 31) return std::unexpected(corrupt("run index outside table"));
  auto extra = bits.take(kRunTable[index]);
  if (!extra) return std::unexpected(extra.error());
  length += *extra;
  index = index > 0 ? index - 1 : 0;
  if (length > remaining) return std::unexpected(corrupt("run exceeds row"));
  return length;
}

// Each sample is a prediction from its left and upper neighbours plus a zigzag-mapped Rice value,
// with a run mode for flat areas. k and the run index carry over from row to row, so rows can only
// be decoded in order.
std::expected<std::vector<std::int32_t>, RawError> lossless_plane(Bytes bytes, std::size_t width, std::size_t height) {
  // Zero sizes are ruled out first because the division and the subtraction after it need them
  // nonzero. The largest plane allowed has 50000000 values.
  if (width == 0 || height == 0 || height > std::numeric_limits<std::size_t>::max() / width ||
      width * height - 1 >= 50000000)
    return std::unexpected(RawError::limit("CRX plane size"));
  std::vector<std::int32_t> out;
  out.reserve(width * height);
  std::vector<std::int32_t> above(width, 0), current(width, 0);
  Bits bits(bytes);
  std::uint32_t k = 0, index = 0;
  internal::RowBound bound(std::uint64_t{width} * height);
  for (std::size_t r = 0; r < height; ++r) {
    if (auto stop = bound.stop()) return std::unexpected(*stop);
    // The first column has no left neighbour, so the value above stands in for it, and for c as
    // well; the prediction there is simply the value above. In the first row that is 0.
    std::int32_t left = above[0];
    std::size_t x = 0;
    while (x < width) {
      const bool last = x + 1 == width;
      std::int32_t b = above[x], c = x == 0 ? b : above[x - 1], d = last ? b : above[x + 1];
      bool forced = false;
      // Equal left, above and above-right values make a flat context, where one flag bit tells
      // whether a run of the left value starts. The last column has no above-right value and never
      // reads the flag.
      if (!last && left == b && b == d) {
        auto bit = bits.take(1);
        if (!bit) return std::unexpected(bit.error());
        if (*bit) {
          auto n = run(bits, index, width - x);
          if (!n) return std::unexpected(n.error());
          std::fill_n(current.begin() + static_cast<std::ptrdiff_t>(x), *n, left);
          x += *n;
          if (x == width) break;
          // A run that stops before the row's end is followed directly by a coded sample,
          // predicted from the value above. x has moved, so the neighbours are read again; x - 1
          // is valid because a run has at least one sample.
          forced = true;
          b = above[x];
          c = above[x - 1];
          d = x + 1 == width ? b : above[x + 1];
        }
      }
      const bool at_last = x + 1 == width;
      const std::int32_t prediction = forced ? b : median(left, b, c);
      auto v = bits.rice(k);
      if (!v) return std::unexpected(v.error());
      const std::int64_t sample = std::int64_t{prediction} + zigzag(*v);
      if (sample < -kCoefficientLimit || sample >= kCoefficientLimit)
        return std::unexpected(RawError::corrupt("Canon CRX prediction outside precision at row " + std::to_string(r) +
                                                 ", column " + std::to_string(x) + ", k " + std::to_string(k) +
                                                 ", symbol " + std::to_string(*v)));
      current[x] = static_cast<std::int32_t>(sample);
      left = current[x];
      std::uint32_t e = *v;
      // Below the first row, the upper neighbours' difference also feeds the estimate: symbol 5
      // with b = 10 and d = 7 gives (5 + 6) >> 1 = 5. In the first row and the last column the
      // symbol is used alone.
      if (r > 0 && !at_last) {
        auto est = estimate(*v, b, d);
        if (!est) return std::unexpected(corrupt("Rice estimate overflow"));
        e = *est;
      }
      k = next_k(k, e);
      ++x;
    }
    out.insert(out.end(), current.begin(), current.end());
    // The old upper row becomes the buffer for the next one. It needs no clearing, as each row
    // writes all its columns.
    std::swap(above, current);
  }
  if (auto ok = bits.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

// Uses the same prediction and k adaptation as lossless_plane, but without a run mode and with a
// shorter escape. A tile without QP data gives an empty optional, which is not an error.
std::expected<std::optional<QpMap>, RawError> tile_qp(Bytes sample, const Tile& tile) {
  if (!tile.qp) return std::optional<QpMap>{};
  const auto [start, end] = *tile.qp;
  if (start > end || end > sample.size()) return std::unexpected(corrupt("QP map outside sample"));
  // One value covers 16 x 4 pixels, rounded up: a 100 x 10 tile has a 7 x 3 map.
  const std::uint64_t mw = (tile.width + 15) / 16, mh = (tile.height + 3) / 4;
  if (tile.width == 0 || mw == 0 || mh == 0 || mh > 6250000 / mw) return std::unexpected(RawError::limit("CRX QP map size"));
  QpMap map;
  map.width = static_cast<std::size_t>(mw);
  map.height = static_cast<std::size_t>(mh);
  map.values.reserve(map.width * map.height);
  std::vector<std::int32_t> above(map.width, 0), current(map.width, 0);
  Bits bits(sample.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  std::uint32_t k = 0;
  for (std::size_t r = 0; r < map.height; ++r) {
    std::int32_t left = above[0];
    for (std::size_t x = 0; x < map.width; ++x) {
      const bool last = x + 1 == map.width;
      const std::int32_t b = above[x], c = x == 0 ? b : above[x - 1], d = last ? b : above[x + 1];
      std::uint32_t symbol = 0;
      // The first value is a plain 32-bit symbol, read in two halves because take stops at 24
      // bits. It is still zigzag-mapped on a prediction of 0, so 131 is stored as 262.
      if (r == 0 && x == 0) {
        auto high = bits.take(16);
        if (!high) return std::unexpected(high.error());
        auto low = bits.take(16);
        if (!low) return std::unexpected(low.error());
        symbol = *high << 16 | *low;
      } else {
        std::uint32_t count = 0;
        for (;;) {
          auto bit = bits.take(1);
          if (!bit) return std::unexpected(bit.error());
          if (*bit) break;
          if (++count == 24) return std::unexpected(corrupt("QP Rice escape prefix exceeds 23 bits"));
        }
        // 23 zeros are the escape, followed by 8 plain bits; a 24th zero has already been rejected
        // above.
        if (count == 23) {
          auto v = bits.take(8);
          if (!v) return std::unexpected(v.error());
          symbol = *v;
        } else {
          auto low = bits.take(k);
          if (!low) return std::unexpected(low.error());
          symbol = count << k | *low;
        }
      }
      const std::int64_t value = std::int64_t{median(left, b, c)} + zigzag(symbol);
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(corrupt("QP prediction overflow"));
      if (value < 131 || value > 168)
        return std::unexpected(RawError::unsupported("Canon CRX adaptive QP value " + std::to_string(value)));
      current[x] = static_cast<std::int32_t>(value);
      left = current[x];
      std::uint32_t e = symbol;
      if (r > 0 && !last) {
        auto est = estimate(symbol, b, d);
        if (!est) return std::unexpected(corrupt("QP Rice estimate overflow"));
        e = *est;
      }
      k = next_k(k, e);
    }
    map.values.insert(map.values.end(), current.begin(), current.end());
    std::swap(above, current);
  }
  if (auto ok = bits.finish(); !ok) return std::unexpected(ok.error());
  return std::optional<QpMap>{std::move(map)};
}

// Adaptive bands carry the step directly, with 0 taken as 1. Otherwise the step doubles with every
// six values of q: q = 20 picks 51, shifts it by 3 and gives 408 / 64 = 6. Under q = 4 the
// division would yield 0 and wipe out the band.
std::expected<std::int32_t, RawError> step(const Subband& band) {
  if (band.adaptive) {
    if (band.adaptive_base > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
      return std::unexpected(corrupt("adaptive quantization step outside precision"));
    return band.adaptive_base == 0 ? 1 : static_cast<std::int32_t>(band.adaptive_base);
  }
  static constexpr std::array<std::uint32_t, 6> kSteps = {40, 45, 51, 57, 64, 72};
  const std::uint32_t q = band.q_param;
  if (q < 4 || q > 44) return std::unexpected(RawError::unsupported("Canon CRX quantization value " + std::to_string(q)));
  return static_cast<std::int32_t>((kSteps[q % 6] << (q / 6)) / 64);
}

// Works in place and stops at the first overflow, so after an error the values before it are
// already scaled.
std::expected<void, RawError> dequantise(std::span<std::int32_t> values, std::int32_t factor) {
  if (factor == 1) return {};
  for (std::int32_t& v : values) {
    const std::int64_t product = std::int64_t{v} * factor;
    if (product < std::numeric_limits<std::int32_t>::min() || product > std::numeric_limits<std::int32_t>::max())
      return std::unexpected(corrupt("dequantized coefficient overflow"));
    v = static_cast<std::int32_t>(product);
  }
  return {};
}

// Coefficients are coded directly, without prediction, and the neighbours only choose the run mode
// and help set k. The caller must have bounded width * height beforehand.
std::expected<std::vector<std::int32_t>, RawError> high_band(Bytes bytes, std::size_t width, std::size_t height) {
  std::vector<std::int32_t> out;
  out.reserve(width * height);
  std::vector<std::int32_t> above(width, 0), current(width, 0);
  std::vector<std::uint32_t> context_above(width, 0), context(width, 0);
  Bits bits(bytes);
  std::uint32_t k = 0, index = 0;
  internal::RowBound bound(std::uint64_t{width} * height);
  for (std::size_t r = 0; r < height; ++r) {
    if (auto stop = bound.stop()) return std::unexpected(*stop);
    std::int32_t left = 0;
    std::size_t x = 0;
    while (x < width) {
      const bool last = x + 1 == width;
      const std::int32_t a = above[x], d = last ? a : above[x + 1];
      std::uint32_t bias = 0;
      if (!last && left == 0 && a == 0 && d == 0) {
        // In an all-zero context a zero would have been coded as part of a run, so the coefficient
        // read next cannot be zero and its symbol is stored less one. Symbol 0 then means
        // zigzag(1) = -1 and symbol 1 means 1. This holds both when the flag is 0 and after a run
        // that ends early.
        bias = 1;
        auto bit = bits.take(1);
        if (!bit) return std::unexpected(bit.error());
        if (*bit) {
          auto n = run(bits, index, width - x);
          if (!n) return std::unexpected(n.error());
          std::fill_n(current.begin() + static_cast<std::ptrdiff_t>(x), *n, 0);
          // Columns covered by a run count as k = 0 for the row below. left needs no update, since
          // it was 0 when the run began.
          std::fill_n(context.begin() + static_cast<std::ptrdiff_t>(x), *n, 0u);
          x += *n;
          if (x == width) break;
        }
      }
      auto v = bits.rice(k);
      if (!v) return std::unexpected(v.error());
      if (*v > std::numeric_limits<std::uint32_t>::max() - bias)
        return std::unexpected(corrupt("coefficient symbol overflow"));
      const std::int32_t coefficient = zigzag(*v + bias);
      if (coefficient < -kCoefficientLimit || coefficient >= kCoefficientLimit)
        return std::unexpected(corrupt("high-frequency coefficient outside precision"));
      current[x] = coefficient;
      left = coefficient;
      // k follows the symbol as read, without the bias.
      k = next_k(k, *v);
      // If the column to the upper right ended with a clearly larger k, this one is raised by 1.
      // The result stays below that stored k, so it cannot pass the cap of 20.
      if (r > 0 && x + 1 < width && context_above[x + 1] > k + 1) ++k;
      context[x] = k;
      ++x;
    }
    out.insert(out.end(), current.begin(), current.end());
    std::swap(above, current);
    // The stored k values must change rows together with the coefficients, or the test above would
    // look at the wrong row.
    std::swap(context_above, context);
  }
  if (auto ok = bits.finish(); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace raw::vendor::crx
