// Nikon's compressed NEF: the linearisation table of maker-note tag 0x96,
// the fixed code trees, the fixed-rate words and the row decoder.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/vendor/nef.hpp"

namespace raw::vendor::nefc {

namespace {

// counts[i] is the number of codes of length i + 1 and symbols holds the decoded values in code
// order. The counts must add up to the number of symbols, because tree() steps through both
// together and does not check the index.
struct Tree {
  std::vector<std::uint8_t> counts;
  std::vector<std::uint16_t> symbols;
};

// The index is two flags: plus 2 when a curve is present, plus 1 for 14-bit data. Any depth other
// than 14 gets a 12-bit tree, so callers check the depth first.
const Tree& tree_of(bool curve, std::uint32_t bits) {
  static const Tree trees[4] = {
      {{0, 1, 4, 2, 3, 1, 2}, {5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 10, 11, 12}},
      {{0, 1, 4, 2, 2, 3, 1, 2}, {7, 6, 8, 5, 9, 4, 10, 3, 11, 12, 2, 0, 1, 13, 14}},
      {{0, 1, 5, 1, 1, 1, 1, 1, 1}, {5, 4, 3, 6, 2, 7, 1, 0, 8, 9, 255, 10}},
      {{0, 1, 4, 3, 1, 1, 1, 1, 1}, {5, 6, 4, 7, 8, 3, 9, 2, 1, 0, 10, 11, 12}},
  };
  return trees[(curve ? 2 : 0) + (bits == 14 ? 1 : 0)];
}

// Each entry is a prefix, its length and the bit count of the difference. No prefix begins
// another, and together they cover every 8-bit word except 255, all ones.
constexpr Code kFixed12[] = {{0, 2, 9},  {2, 3, 10}, {3, 3, 8},  {4, 3, 7},   {5, 3, 6},  {6, 3, 5},
                             {14, 4, 4}, {30, 5, 3}, {62, 6, 2}, {126, 7, 1}, {254, 8, 0}};
// The same scheme for 10-bit words; here 1023 is the one word without a prefix.
constexpr Code kFixed14[] = {{0, 2, 8},  {2, 3, 12},  {3, 3, 11},  {4, 3, 10},  {5, 3, 9},   {6, 3, 7},    {14, 4, 6},
                             {30, 5, 5}, {62, 6, 4}, {126, 7, 3}, {254, 8, 2}, {510, 9, 1}, {1022, 10, 0}};

RawError too_short(std::size_t n) {
  return RawError::corrupt("NEF: linearization table too short (" + std::to_string(n) + " bytes)");
}

}  // namespace

std::span<const Code> fixed_codes(std::uint32_t bits) {
  if (bits == 14) return kFixed14;
  return kFixed12;
}

// Codes are numbered canonically: the counter goes up by one per symbol and doubles with each
// longer length. In the first tree symbol 5 gets 00, then symbol 4 gets (0 + 1) << 1 = 010. The
// result is indexed by symbol and holds the code moved to the top of 12 bits with its length, so
// symbol 4 gives 2 << 9 = 1024 and 3. A symbol the tree lacks keeps length 0.
std::vector<std::pair<std::uint16_t, std::uint8_t>> tree(bool curve, std::uint32_t bits) {
  const Tree& t = tree_of(curve, bits);
  std::vector<std::pair<std::uint16_t, std::uint8_t>> out(17, {0, 0});
  std::uint32_t code = 0;
  std::size_t next = 0;
  for (std::size_t len = 1; len <= t.counts.size(); ++len) {
    for (std::uint8_t i = 0; i < t.counts[len - 1]; ++i, ++code) {
      const std::uint16_t symbol = t.symbols[next++];
      // Symbol 255 in the third tree has no slot, but it still uses up its code; otherwise symbol
      // 10 after it would be given the wrong one.
      if (symbol < 17) out[symbol] = {static_cast<std::uint16_t>(code << (12 - len)), static_cast<std::uint8_t>(len)};
    }
    code <<= 1;
  }
  return out;
}

std::expected<LinearizationTable, RawError> parse_table(Bytes tag, bool big_endian, std::uint32_t bits) {
  if (bits != 12 && bits != 14)
    return std::unexpected(RawError::unsupported("Nikon compressed NEF with " + std::to_string(bits) + "-bit samples"));
  if (tag.size() < 10) return std::unexpected(too_short(tag.size()));
  auto u16 = [&](std::size_t at) {
    return big_endian ? static_cast<std::uint16_t>(tag[at] << 8 | tag[at + 1])
                      : static_cast<std::uint16_t>(tag[at] | tag[at + 1] << 8);
  };
  LinearizationTable t;
  for (std::size_t i = 0; i < 4; ++i) t.vpred[i] = u16(2 + 2 * i);
  // This version carries just the four predictors, so the curve stays unset and decode_rows takes
  // the decoded values as samples.
  if (tag[0] == 0x46) return t;
  if (tag[0] != 0x44 || (tag[1] != 0x10 && tag[1] != 0x20 && tag[1] != 0x40)) {
    char text[64];
    std::snprintf(text, sizeof text, "Nikon compressed NEF version 0x%02x 0x%02x", tag[0], tag[1]);
    return std::unexpected(RawError::unsupported(text));
  }
  if (tag.size() < 12) return std::unexpected(too_short(tag.size()));
  const std::size_t n = u16(10);
  if (tag.size() < 12 + 2 * n) return std::unexpected(too_short(tag.size()));
  // At least two points are needed, since n - 1 is a divisor further down.
  if (n < 2) return std::unexpected(RawError::corrupt("NEF: linearization curve of " + std::to_string(n) + " points"));
  std::vector<std::uint16_t> points(n);
  for (std::size_t i = 0; i < n; ++i) points[i] = u16(12 + 2 * i);
  if (tag[1] == 0x10) {
    t.curve = std::move(points);
    return t;
  }
  // The split row lies at a fixed offset. A tag too short to hold it leaves 0, which decode_rows
  // takes as no split.
  t.split = tag.size() >= 564 ? u16(562) : 0;
  // The points must divide the range f evenly. With 14 bits and second byte 0x40, f is 4096, so
  // 257 points lie 16 apart and the finished curve has 4097 entries.
  const std::uint32_t f = tag[1] == 0x20 ? 1u << bits : 1u << (bits - 2);
  if (n - 1 > f || f % (n - 1) != 0)
    return std::unexpected(RawError::unsupported("NEF: " + std::to_string(n) + "-point lossy curve for " +
                                                 std::to_string(bits) + "-bit data"));
  const std::uint32_t step = f / static_cast<std::uint32_t>(n - 1);
  std::vector<std::uint16_t> curve;
  curve.reserve(f + 1);
  // Linear interpolation rounded down: between points 0 and 10 with step 4 the entries are 0, 2,
  // 5, 7. The weights add up to step, at most 16384, so the sum of products fits 32 bits.
  for (std::size_t i = 0; i + 1 < n; ++i)
    for (std::uint32_t k = 0; k < step; ++k)
      curve.push_back(static_cast<std::uint16_t>(((step - k) * std::uint32_t{points[i]} + k * std::uint32_t{points[i + 1]}) / step));
  curve.push_back(points.back());
  t.curve = std::move(curve);
  return t;
}

// Builds a direct lookup by whole word: a prefix of length L fills the 2^(w - L) slots that start
// with it. The all-ones word gets no slot filled, and decode_rows reports it as corrupt.
std::vector<FixedWord> fixed_word_table(std::uint32_t bits) {
  const std::uint32_t w = bits == 14 ? 10 : 8;
  std::vector<FixedWord> out(std::size_t{1} << w);
  for (const Code& c : fixed_codes(bits)) {
    const std::uint32_t free = w - c.length;
    for (std::uint32_t s = 0; s < (1u << free); ++s) {
      FixedWord& slot = out[(c.code << free) | s];
      slot.valid = 1;
      const std::int64_t d = c.bits;
      if (d == 0) {
        slot.difference = 0;
      } else if (d <= static_cast<std::int64_t>(free)) {
        const std::int64_t v = s;
        // Here the word holds all d bits of the difference, and the lower half of the range stands
        // for negative values. For d = 2 the bits 0, 1, 2, 3 give -3, -2, 2, 3.
        slot.difference = static_cast<std::int32_t>(v >= (std::int64_t{1} << (d - 1)) ? v : v - (std::int64_t{1} << d) + 1);
      } else {
        // The word lacks the lowest e bits, so the middle of the missing range is used. For d = 6
        // with 5 free bits, s = 31 gives 62 + 1 = 63 and s = 0 gives 1 - 64 = -63.
        const std::int64_t e = d - free;
        const std::int64_t high = std::int64_t{s} << e;
        const std::int64_t v = high + (std::int64_t{1} << (e - 1));
        slot.difference = static_cast<std::int32_t>(high >= (std::int64_t{1} << (d - 1)) ? v : v - (std::int64_t{1} << d));
      }
    }
  }
  return out;
}

std::expected<RawData, RawError> decode_rows(Bytes stream, std::size_t width, std::size_t height, std::size_t row_limit,
                                             std::uint32_t bits, const LinearizationTable& table) {
  if (bits != 12 && bits != 14)
    return std::unexpected(RawError::unsupported("Nikon compressed NEF with " + std::to_string(bits) + "-bit samples"));
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  // Dividing the limit by the width keeps this test right even where the product above would wrap.
  if (width == 0 || height == 0 || height > kImageLimit / width) return std::unexpected(RawError::limit("NEF image size"));
  // The shortest code in each tree has 2 bits, so fewer than 2 bits a pixel cannot hold the image.
  if (stream.size() < pixels / 4)
    return std::unexpected(RawError::corrupt("NEF: " + std::to_string(stream.size()) + " bytes of compressed data for " +
                                             std::to_string(width) + "x" + std::to_string(height) + " pixels"));
  const auto codes = tree(table.curve.has_value(), bits);
  auto huffman = pef::Huffman::create(codes);
  if (!huffman) return std::unexpected(huffman.error());
  // The largest value before the curve is applied. With a curve it is the last index, so the clamp
  // below also keeps the lookup inside the table.
  const std::int32_t max = table.curve ? static_cast<std::int32_t>(table.curve->size()) - 1
                                       : static_cast<std::int32_t>((1u << bits) - 1);
  if (table.split != 0 && table.split >= height)
    return std::unexpected(RawError::corrupt("NEF: split row " + std::to_string(table.split) + " outside the " +
                                             std::to_string(height) + " rows"));
  std::vector<FixedWord> fixed;
  // Must equal the word size used in fixed_word_table, because each word read is used directly as
  // an index.
  const std::uint32_t word = bits == 14 ? 10 : 8;
  if (table.split != 0) fixed = fixed_word_table(bits);
  const std::size_t rows = std::min(row_limit, height);
  if (auto ok = internal::hold_decode(width, height, 2 * std::uint64_t{width} * rows); !ok)
    return std::unexpected(ok.error());
  raw::Samples<std::uint16_t> out(width * rows);  // every sample is written below (or the decode fails)
  pef::DiffReader r(stream);
  pef::Predictors p;
  p.vertical = {{{table.vpred[0], table.vpred[1]}, {table.vpred[2], table.vpred[3]}}};
  std::uint64_t clamped = 0;
  internal::RowBound bound(std::uint64_t{width} * rows);
  for (std::size_t y = 0; y < rows; ++y) {
    if (auto stop = bound.stop()) return std::unexpected(*stop);
    p.start_row();
    // From the split row on, words replace Huffman codes, but the bit reader and the predictors
    // run on without a reset.
    const bool fixed_row = table.split != 0 && y >= table.split;
    for (std::size_t x = 0; x < width; ++x) {
      std::int32_t diff;
      if (fixed_row) {
        const FixedWord& f = fixed[r.take(word)];
        if (!f.valid) return std::unexpected(RawError::corrupt("NEF: invalid fixed-rate word at row " + std::to_string(y)));
        diff = f.difference;
      } else {
        auto d = r.next(*huffman);
        if (!d) return std::unexpected(RawError::corrupt("NEF: invalid Huffman code at row " + std::to_string(y)));
        diff = *d;
      }
      auto v = p.apply(y, x, diff);
      if (!v) return std::unexpected(RawError::corrupt("NEF: predictor out of range at row " + std::to_string(y)));
      const std::int32_t c = std::clamp(*v, 0, max);
      // Fixed rows are not counted, as their differences are midpoints and may overshoot the range
      // a little.
      if (c != *v && !fixed_row) ++clamped;
      out[y * width + x] = table.curve ? (*table.curve)[static_cast<std::size_t>(c)] : static_cast<std::uint16_t>(c);
    }
    if (r.consumed() > 8 * static_cast<std::uint64_t>(stream.size()) + 64)
      return std::unexpected(RawError::corrupt("NEF: compressed data ends at row " + std::to_string(y) + " of " +
                                               std::to_string(height)));
  }
  // The end of the stream can be judged just after a full decode. Fewer than 8 bits may be left
  // over, after up to four whole spare rows: with 48000-bit rows, 96003 bits left pass (2 rows and
  // 3 bits), while 9 bits are refused.
  if (table.split != 0 && row_limit >= height) {
    const std::uint64_t total = 8 * static_cast<std::uint64_t>(stream.size());
    const std::uint64_t row_bits = static_cast<std::uint64_t>(width) * word;
    const bool over = r.consumed() > total;
    const std::uint64_t left = over ? 0 : total - r.consumed();
    if (over || left % row_bits >= 8 || left / row_bits >= 5)
      return std::unexpected(RawError::unsupported(
          "Nikon \"lossy after split\" NEF whose fixed-rate section (from row " + std::to_string(table.split) +
          ") does not end within the last byte"));
  }
  // A few stray values are tolerated, one in a thousand plus 16; a 1000x1000 decode fails at 1017.
  if (clamped > static_cast<std::uint64_t>(width) * rows / 1000 + 16)
    return std::unexpected(RawError::corrupt("NEF: " + std::to_string(clamped) + " decoded values out of range"));
  return RawData(std::move(out));
}

}  // namespace raw::vendor::nefc
