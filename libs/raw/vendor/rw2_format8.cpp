// Panasonic raw format 8: vertical strips, each a Huffman-coded bit stream
// with a difference coding over 2x2 blocks.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "base/parallel.hpp"
#include "raw/internal/bound.hpp"
#include "raw/vendor/rw2.hpp"
#include "tiff/writer.hpp"

namespace raw::vendor::rw2 {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The longest result, such as "0x0039", takes seven bytes with its terminator, so the buffer is
// large enough for any tag.
std::string hex_tag(std::uint16_t tag) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", tag);
  return buf;
}

// A tag whose value, if the tag is present, must equal `required` exactly. format8 refuses the
// file otherwise, since the decoder handles only this one setting.
struct Marker {
  std::uint16_t tag;
  std::vector<std::uint16_t> required;
};

const std::vector<Marker>& markers() {
  static const std::vector<Marker> m = {
      {0x39, {6, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {0x3A, {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x3B, {65535}},
      {0x3C, {0}},
      {0x3D, {0}},
      {0x3E, {0}},
      {0x3F, {0}},
      {0x41, {17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0x43, {1}},
  };
  return m;
}

}  // namespace

// Short values are returned as they are. Byte and undefined data is paired up in the given byte
// order, so 0x34 0x12 reads as 0x1234 when little-endian, and an odd last byte is dropped. Other
// types are capped at 65535 instead of losing their high bits. A missing tag gives nullopt, which
// callers must tell apart from an empty list.
std::optional<std::vector<std::uint16_t>> u16_array(const tiff::Ifd& ifd, std::uint16_t tag, tiff::ByteOrder order) {
  const tiff::Value* v = ifd.value(tag);
  if (!v) return std::nullopt;
  std::vector<std::uint16_t> out;
  switch (v->kind()) {
    case tiff::Value::Kind::Short: return std::get<2>(v->data());
    case tiff::Value::Kind::Byte:
    case tiff::Value::Kind::Undefined: {
      const auto& b = v->kind() == tiff::Value::Kind::Byte ? std::get<0>(v->data()) : std::get<6>(v->data());
      for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        out.push_back(order == tiff::ByteOrder::Little ? static_cast<std::uint16_t>(b[i] | b[i + 1] << 8)
                                                       : static_cast<std::uint16_t>(b[i] << 8 | b[i + 1]));
      return out;
    }
    default:
      for (std::uint64_t x : v->to_u64_vec()) out.push_back(static_cast<std::uint16_t>(std::min<std::uint64_t>(x, 65535)));
      return out;
  }
}

std::expected<std::vector<std::uint64_t>, RawError> list(const tiff::Ifd& ifd, std::uint16_t tag, bool pairs,
                                                         tiff::ByteOrder order) {
  auto v = u16_array(ifd, tag, order);
  if (!v) return std::unexpected(RawError::corrupt("RW2 format 8 without tag " + hex_tag(tag)));
  const RawError bad = RawError::corrupt("RW2 format 8: bad list in tag " + hex_tag(tag));
  if (v->empty()) return std::unexpected(bad);
  const std::size_t n = (*v)[0];
  // The first value is the count, limited to 1 to 64, and the values it promises must be there;
  // extra ones are ignored. In a pair the low word comes first whatever the byte order: {1, 16, 2}
  // yields 16 + 65536 * 2 = 131088.
  if (n == 0 || n > 64 || v->size() < 1 + (pairs ? 2 * n : n)) return std::unexpected(bad);
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(pairs ? (*v)[1 + 2 * i] + 65536ull * (*v)[2 + 2 * i] : (*v)[1 + i]);
  return out;
}

// The position of a code in the list is its category, that is, how many difference bits follow it
// in the stream. Entries keep that position, and an unused one stays {0, 0}.
std::expected<pef::Huffman, RawError> code_table(std::span<const std::pair<std::uint16_t, std::uint16_t>> codes) {
  std::vector<std::pair<std::uint16_t, std::uint8_t>> entries(codes.size(), {0, 0});
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto [len, code] = codes[i];
    // Twelve is the width of the lookup in decode_strip, and a longer code would also make the
    // shift 12 - len negative.
    if (len > 12) return std::unexpected(RawError::unsupported("RW2 format 8: " + std::to_string(len) + "-bit code"));
    if (len != 0 && code >= (1u << len)) return std::unexpected(RawError::corrupt("RW2 format 8: code longer than its length"));
    bool shadowed = false;
    for (std::size_t j = 0; j < codes.size(); ++j) {
      if (j == i) continue;
      const auto [l2, c2] = codes[j];
      // A shorter code that is a prefix of this one would match first, so this entry is left
      // empty: code 1 of length 1 hides code 5 (binary 101) of length 3, as 5 >> 2 = 1. Two equal
      // codes of the same length are ambiguous and are refused instead.
      if (l2 > 0 && l2 < len && c2 == (code >> (len - l2))) shadowed = true;
      if (len != 0 && l2 == len && c2 == code)
        return std::unexpected(RawError::corrupt("RW2 format 8: two categories with the same code"));
    }
    // Codes are aligned to the top of 12 bits to match the 12-bit lookup: code 5 of length 3
    // becomes 5 << 9 = 2560.
    if (len != 0 && !shadowed) entries[i] = {static_cast<std::uint16_t>(code << (12 - len)), static_cast<std::uint8_t>(len)};
  }
  return pef::Huffman::create(entries);
}

// Builds the strip list and code table without decoding, so decode can call it for info_only too.
// The strips it returns run from left to right without gaps or overlap, have the image's height
// and together span its width. decode_strips relies on this when it writes in parallel.
std::expected<Format8, RawError> format8(const tiff::Ifd& ifd0, tiff::ByteOrder order, Bytes file, std::size_t width,
                                         std::size_t height) {
  for (const Marker& m : markers()) {
    auto v = u16_array(ifd0, m.tag, order);
    // An absent marker is accepted; only a differing value is refused.
    if (!v || *v == m.required) continue;
    std::string values = "[";
    for (std::size_t i = 0; i < v->size(); ++i) values += (i ? ", " : "") + std::to_string((*v)[i]);
    return std::unexpected(RawError::unsupported("Panasonic raw format 8 with tag " + hex_tag(m.tag) + " = " + values + "]"));
  }
  std::array<std::vector<std::uint64_t>, 5> lists;
  const std::uint16_t tags[5] = {0x44, 0x45, 0x46, 0x47, 0x48};
  for (std::size_t i = 0; i < 5; ++i) {
    // The first three lists, offsets, first columns and bit counts, hold 32-bit values split into
    // pairs. Widths and heights are single 16-bit values.
    auto l = list(ifd0, tags[i], i < 3, order);
    if (!l) return std::unexpected(l.error());
    lists[i] = std::move(*l);
  }
  for (const auto& l : lists)
    if (l.size() != lists[0].size())
      return std::unexpected(RawError::corrupt("RW2 format 8: strip lists of different lengths"));
  Format8 out;
  std::uint64_t sum = 0;
  for (std::size_t j = 0; j < lists[0].size(); ++j) {
    const std::uint64_t offset = lists[0][j], first = lists[1][j], bits = lists[2][j], w = lists[3][j], h = lists[4][j];
    const std::uint64_t count = (bits + 7) / 8;
    // The sum is tested for overflow before it is compared with the file size. Requiring first to
    // equal the widths so far keeps the strips adjoining: after one of 3000 columns the next must
    // start at 3000.
    if (offset > kU64Max - count || offset + count > file.size() || h != height || w == 0 || first != sum)
      return std::unexpected(RawError::corrupt("RW2 format 8: strip " + std::to_string(j) + " outside the image or file"));
    out.strips.push_back(Strip{file.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count)),
                               static_cast<std::size_t>(w), static_cast<std::size_t>(h), bits});
    sum += w;
  }
  if (sum != width)
    return std::unexpected(RawError::corrupt("RW2 format 8: strips cover " + std::to_string(sum) + " of " +
                                             std::to_string(width) + " columns"));
  auto table = u16_array(ifd0, 0x40, order);
  // The table is a count of 17 followed by 17 pairs, so index 34 is the last one read.
  if (!table || table->size() <= 34 || (*table)[0] != 17) return std::unexpected(RawError::corrupt("RW2 format 8: bad code table"));
  std::vector<std::pair<std::uint16_t, std::uint16_t>> codes;
  for (std::size_t k = 0; k < 17; ++k) codes.emplace_back((*table)[1 + 2 * k], (*table)[2 + 2 * k]);
  auto huffman = code_table(codes);
  if (!huffman) return std::unexpected(huffman.error());
  out.table = *huffman;
  return out;
}

namespace {

// Swaps nibbles, then bit pairs, then single bits: 0x16 becomes 0x61, 0x94 and finally 0x68. The
// stream is filled from each byte's lowest bit, and after this Reader can take bits from the top.
std::uint8_t reversed(std::uint8_t b) {
  b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// Reads bits from the top of each byte. The lowest `have` bits of buffer are still unread; older
// bits above them are masked off by peek.
struct Reader {
  std::vector<std::uint8_t> data;
  std::size_t pos = 0;
  std::uint64_t buffer = 0;
  std::uint32_t have = 0;
  std::uint64_t consumed = 0;

  void fill(std::uint32_t n) {
    while (have < n) {
      // Past the end zeros are supplied, so a 12-bit peek near the end of a strip works. Running
      // over is detected through `consumed`, not here.
      buffer = buffer << 8 | (pos < data.size() ? data[pos] : 0);
      ++pos;
      have += 8;
    }
  }
  std::uint32_t peek(std::uint32_t n) {
    fill(n);
    return static_cast<std::uint32_t>(buffer >> (have - n)) & ((1u << n) - 1);
  }
  // Must follow a peek of at least n bits; otherwise `have` would wrap below zero.
  void skip(std::uint32_t n) {
    have -= n;
    consumed += n;
  }
};

// decode_strip decodes one strip into its columns of `out` (nothing is
// stored when `out` is empty).
std::expected<void, RawError> decode_strip(const Strip& s, const pef::Huffman& table, std::size_t width,
                                           std::size_t first_column, std::span<std::uint16_t> out) {
  Reader r;
  r.data.resize(s.data.size());
  std::transform(s.data.begin(), s.data.end(), r.data.begin(), reversed);
  // One predictor for each position in a 2x2 block, as each position has its own colour. row_start
  // keeps their values after the first block of a row pair, and the next pair starts from those
  // instead of from the right edge.
  std::array<std::int32_t, 4> pred{}, row_start{};
  const std::size_t pairs = (s.height + 1) / 2, cols = (s.width + 1) / 2;
  internal::RowBound bound(std::uint64_t{s.width} * s.height);
  for (std::size_t rp = 0; rp < pairs; ++rp) {
    if (auto stop = bound.stop()) return std::unexpected(*stop);
    pred = row_start;
    for (std::size_t c = 0; c < cols; ++c) {
      for (std::size_t q = 0; q < 4; ++q) {
        const auto cell = table.cells[r.peek(12)];
        if (cell.length == 0)
          return std::unexpected(RawError::corrupt("RW2 format 8: invalid code in row " + std::to_string(2 * rp)));
        r.skip(cell.length);
        std::int32_t diff = 0;
        if (cell.category > 0) {
          const std::uint32_t k = cell.category;
          const std::uint32_t t = r.peek(k);
          r.skip(k);
          // A value with its top bit set is the difference itself; a smaller one is negative. With
          // k = 3, t = 5 means 5 and t = 2 means 2 - 7 = -5.
          diff = t >= (1u << (k - 1)) ? static_cast<std::int32_t>(t) : static_cast<std::int32_t>(t) - ((1 << k) - 1);
        }
        // Added in 64 bits and clamped, since damaged data could push a 32-bit sum into overflow.
        // The predictor itself is not cut to 16 bits; only the stored sample is.
        const std::int64_t v = std::int64_t{pred[q]} + diff;
        pred[q] = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                                       std::numeric_limits<std::int32_t>::max()));
        // Codes run down the left column of the block and then down the right one. With an odd
        // width or height, the codes of the surplus samples must still be read to stay in step
        // with the stream, but are not stored.
        const std::size_t row = 2 * rp + (q & 1), col = 2 * c + (q >> 1);
        if (row < s.height && col < s.width && !out.empty())
          out[row * width + first_column + col] = static_cast<std::uint16_t>(std::clamp(pred[q], 0, 65535));
      }
      if (c == 0) row_start = pred;
    }
    // The exact bit count is used, not the padded byte count. The check comes after a row pair, so
    // that pair's samples may already have been written from the zeros beyond the end.
    if (r.consumed > s.bits)
      return std::unexpected(RawError::corrupt("RW2 format 8: strip data ends at row " + std::to_string(2 * rp) + " of " +
                                               std::to_string(s.height)));
  }
  return {};
}

}  // namespace

std::expected<void, RawError> check_strips(std::span<const Strip> strips, const pef::Huffman& table) {
  // Twelve is the longest length code_table admits, so the minimum can start there.
  std::uint32_t shortest = 12;
  for (const auto& cell : table.cells)
    if (cell.length != 0) shortest = std::min<std::uint32_t>(shortest, cell.length);
  for (const Strip& s : strips) {
    // Every 2x2 block costs at least four codes: a strip with fewer bits
    // fails, found before the image's samples are made.
    const std::uint64_t blocks = static_cast<std::uint64_t>((s.height + 1) / 2) * ((s.width + 1) / 2);
    // Divides so that nothing can overflow. With a shortest code of 2 bits, a strip of 100 by 10
    // has 250 blocks and needs at least 2000 bits; 1999 / 4 / 2 = 249 fails. The dry run then
    // supplies the exact error. Passing this test is no proof of enough data, so decode_strips can
    // still fail.
    if (s.bits / 4 / shortest < blocks)
      if (auto dry = decode_strip(s, table, 0, 0, {}); !dry) return dry;
  }
  return {};
}

std::expected<void, RawError> decode_strips(std::span<const Strip> strips, const pef::Huffman& table, std::size_t width,
                                            std::span<std::uint16_t> out) {
  std::vector<std::size_t> first(strips.size(), 0);
  // Running sum of widths: strips of 3000 and 2000 columns start at 0 and 3000. Threads therefore
  // write to separate columns and need the lock only for the error.
  for (std::size_t j = 1; j < strips.size(); ++j) first[j] = first[j - 1] + strips[j - 1].width;
  std::mutex lock;
  std::optional<RawError> error;
  base::parallel_for_each(strips.size(), [&](std::size_t j) {
    auto ok = decode_strip(strips[j], table, width, first[j], out);
    if (!ok) {
      std::lock_guard g(lock);
      // Keeps the first error to arrive; with several bad strips, which one that is depends on
      // thread timing.
      if (!error) error = ok.error();
    }
  });
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace raw::vendor::rw2
