/*
 * Builds RW2 test files and the sample codings that go inside them. The coders turn a span of
 * samples into bytes, mostly in 16-byte blocks, and file() appends such bytes to a TIFF structure
 * whose offset tag points at them. The delta coders return nothing when a sample can't be
 * expressed, so their input has to move in small steps; walk() produces samples of that kind.
 * format8() works differently: it codes vertical strips with a prefix code and also returns the
 * tags that describe them.
 */
#include <algorithm>
#include <random>

#include "raw/vendor/testing/files.hpp"

namespace raw::vendor::testing::rw2 {

using tiff::Value;

namespace {

// BlockWriter fills a 16-byte block from the top bit down (delta codings)
// or from bit 0 up (packed).
struct BlockWriter {
  unsigned __int128 v = 0;
  unsigned top = 128;
  // Fields go in from the top bit down and are masked to n bits. A block must not receive more
  // than 128 bits in total, as top would wrap.
  void put(std::uint32_t value, unsigned n) {
    top -= n;
    v |= static_cast<unsigned __int128>(value & ((1u << n) - 1)) << top;
  }
  void store(std::vector<std::uint8_t>& out) const {
    // The lowest byte goes out first, so the field put first ends up in the last byte of the
    // block.
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
};

// reorder_sections undoes the decoder's swap of each full 16 KiB section.
void reorder_sections(std::vector<std::uint8_t>& data) {
  for (std::size_t s = 0; s + 16384 <= data.size(); s += 16384) {
    // The copy is needed because the two moves overwrite each other's source. A tail shorter than
    // a full section stays as it is.
    std::vector<std::uint8_t> sec(data.begin() + static_cast<std::ptrdiff_t>(s),
                                  data.begin() + static_cast<std::ptrdiff_t>(s + 16384));
    // Decoded order: stored[8184..] then stored[..8184]; so the coded
    // section c = decoded -> stored[8184 + i] = c[i] (i < 8200), stored[i] = c[8200 + i].
    for (std::size_t i = 0; i < 8200; ++i) data[s + 8184 + i] = sec[i];
    for (std::size_t i = 0; i < 8184; ++i) data[s + i] = sec[8200 + i];
  }
}

// Narrows to 16 bits, keeping only the low part of larger values.
std::vector<std::uint16_t> u16v(std::initializer_list<std::uint32_t> v) {
  std::vector<std::uint16_t> out;
  for (auto x : v) out.push_back(static_cast<std::uint16_t>(x));
  return out;
}

}  // namespace

std::vector<std::uint8_t> file(const Options& o) {
  tiff::writer::IfdBuilder ifd0;
  ifd0.set(2, Value::shorts(u16v({static_cast<std::uint32_t>(o.width)})))
      .set(3, Value::shorts(u16v({static_cast<std::uint32_t>(o.height)})))
      .set(271, Value::ascii("Panasonic"))
      .set(272, Value::ascii("DC-G9"))
      .set(0x112, Value::shorts({o.orientation}));
  if (o.raw_format) ifd0.set(0x2D, Value::shorts({*o.raw_format}));
  if (o.compression) ifd0.set(0x0B, Value::shorts({*o.compression}));
  if (o.bits) ifd0.set(0x0A, Value::shorts(u16v({*o.bits})));
  // The raw data ends the file: its offset is the size of what comes before.
  auto offset = [&](std::uint32_t at) {
    if (o.offset_in_0x118) {
      ifd0.set(0x118, Value::longs({at}));
    } else {
      ifd0.set(0x111, Value::longs({at})).set(0x117, Value::longs({static_cast<std::uint32_t>(o.data.size())}));
    }
  };
  offset(0);
  if (o.borders)
    for (int i = 0; i < 4; ++i) ifd0.set(static_cast<std::uint16_t>(4 + i), Value::shorts(u16v({(*o.borders)[static_cast<std::size_t>(i)]})));
  if (o.crop)
    for (int i = 0; i < 4; ++i) ifd0.set(static_cast<std::uint16_t>(0x2F + i), Value::shorts(u16v({(*o.crop)[static_cast<std::size_t>(i)]})));
  if (o.cfa) ifd0.set(9, Value::shorts({*o.cfa}));
  if (o.black)
    for (int i = 0; i < 3; ++i) ifd0.set(static_cast<std::uint16_t>(0x1C + i), Value::shorts({(*o.black)[static_cast<std::size_t>(i)]}));
  if (o.wb)
    for (int i = 0; i < 3; ++i) ifd0.set(static_cast<std::uint16_t>(0x24 + i), Value::shorts({(*o.wb)[static_cast<std::size_t>(i)]}));
  if (o.saturation)
    for (int i = 0; i < 3; ++i) ifd0.set(static_cast<std::uint16_t>(0x0E + i), Value::shorts({(*o.saturation)[static_cast<std::size_t>(i)]}));
  if (o.iso17) ifd0.set(0x17, Value::shorts(u16v({*o.iso17})));
  if (o.iso37) ifd0.set(0x37, Value::longs({*o.iso37}));
  if (o.distortion) ifd0.set(0x119, Value::undefined(*o.distortion));
  for (const auto& [tag, v] : o.extra) ifd0.set(tag, Value::shorts(v));
  tiff::writer::IfdBuilder exif;
  exif.set(36864, Value::undefined({'0', '2', '3', '1'}));
  ifd0.set_child(34665, exif);
  // The structure is written once for its size and once more with that size as the data offset.
  // Any tag set between the two writes would make the offset wrong.
  offset(static_cast<std::uint32_t>(write_tiff(tiff::ByteOrder::Little, 0x55, {ifd0}).size()));
  auto out = write_tiff(tiff::ByteOrder::Little, 0x55, {ifd0});
  out.insert(out.end(), o.data.begin(), o.data.end());
  return out;
}

// Fills each block from bit 0 up. 12-bit samples go ten to a block and 14-bit ones nine, leaving 8
// and 2 top bits zero. Samples aren't masked, so one wider than bits would spill into its
// neighbour.
std::vector<std::uint8_t> packed_blocks(std::span<const std::uint16_t> s, std::uint32_t bits, bool reorder) {
  const std::size_t per = 128 / bits;
  std::vector<std::uint8_t> out;
  for (std::size_t b = 0; b < s.size(); b += per) {
    unsigned __int128 v = 0;
    for (std::size_t k = 0; k < per && b + k < s.size(); ++k)
      v |= static_cast<unsigned __int128>(s[b + k]) << (k * bits);
    for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  if (reorder) reorder_sections(out);
  return out;
}

// Each block holds 14 samples in exactly 128 bits: two of 12 bits, twelve of 8 and four 2-bit
// multipliers. Even and odd samples have separate predictors, which start afresh in every block.
std::optional<std::vector<std::uint8_t>> delta14_blocks(std::span<const std::uint16_t> s, bool reorder) {
  std::vector<std::uint8_t> out;
  for (std::size_t b = 0; b < s.size(); b += 14) {
    BlockWriter w;
    std::int32_t pred[2] = {0, 0};
    for (std::size_t i = 0; i < 14; ++i) {
      // Past the end the predictor is repeated, which codes as 0. A last block with a single
      // sample fails, because the second predictor is still 0 and so below 16.
      const std::int32_t v = b + i < s.size() ? s[b + i] : pred[i % 2];
      if (i % 3 == 2) w.put(0, 2);  // multiplier 1
      if (i < 2) {
        // The upper eight bits must not be zero, hence the minimum of 16.
        if (v < 16 || v > 4095) return std::nullopt;
        w.put(static_cast<std::uint32_t>(v >> 4), 8);
        w.put(static_cast<std::uint32_t>(v & 15), 4);
      } else {
        std::int32_t j;
        const std::int32_t p = pred[i % 2];
        // Code 0 is reserved for an unchanged value. Below 128 the sample is stored directly;
        // otherwise the change is offset by 128, so from 500 to 450 gives 78. Changes beyond 127
        // either way can't be coded.
        if (v == p) {
          j = 0;
        } else if (p < 128) {
          j = v;
          if (j < 1 || j > 255) return std::nullopt;
        } else {
          j = v - p + 128;
          if (j < 1 || j > 255) return std::nullopt;
        }
        w.put(static_cast<std::uint32_t>(j), 8);
      }
      pred[i % 2] = v;
    }
    w.store(out);
  }
  if (reorder) reorder_sections(out);
  return out;
}

// Like delta14_blocks, but the first two samples are stored whole at w0 bits. For 14 bits a block
// has 11 samples in 28 + 6 + 90 = 124 bits; any other value of bits uses the 12-bit layout, with
// 14 samples in 128.
std::optional<std::vector<std::uint8_t>> delta_wide_blocks(std::span<const std::uint16_t> s, std::uint32_t bits) {
  const bool fourteen = bits == 14;
  const unsigned w0 = fourteen ? 14 : 12, wd = fourteen ? 10 : 8, shift = fourteen ? 9 : 7;
  const std::int32_t base = fourteen ? -512 : -128;
  const std::size_t per = fourteen ? 11 : 14, groups = fourteen ? 3 : 4;
  std::vector<std::uint8_t> out;
  for (std::size_t b = 0; b < s.size(); b += per) {
    BlockWriter w;
    // An index past the end yields the last sample of the span.
    auto at = [&](std::size_t i) -> std::int32_t { return b + i < s.size() ? s[b + i] : s[std::min(b + i, s.size()) - 1]; };
    std::int32_t pred[2] = {at(0), b + 1 < s.size() ? at(1) : at(0)};
    w.put(static_cast<std::uint32_t>(pred[0]), w0);
    w.put(static_cast<std::uint32_t>(pred[1]), w0);
    for (std::size_t g = 0; g < groups; ++g) {
      w.put(0, 2);
      for (std::size_t j = 2 + 3 * g; j < 5 + 3 * g; ++j) {
        const std::int32_t p = pred[j % 2];
        const std::int32_t v = b + j < s.size() ? s[b + j] : p;
        std::int32_t d;
        if (v == p) {
          d = 0;
        } else if (p < (1 << shift)) {
          d = v;
        } else {
          // base is negative, so this adds 512 or 128. With 14 bits, going from 1000 to 900 stores
          // 412.
          d = v - p - base;
        }
        // A changed sample whose code comes out as 0 is rejected, as it would read as unchanged.
        if (d < 0 || d >= (1 << wd) || (v != p && d == 0)) return std::nullopt;
        w.put(static_cast<std::uint32_t>(d), wd);
        pred[j % 2] = v;
      }
    }
    w.store(out);
  }
  return out;
}

std::vector<std::uint8_t> words(std::span<const std::uint16_t> s, std::uint32_t bits) {
  std::vector<std::uint8_t> out;
  // Left-aligns each sample in its word: 12-bit 0xABC becomes 0xABC0, stored as C0 AB.
  for (std::uint16_t v : s) tiff::put_u16(tiff::ByteOrder::Little, out, static_cast<std::uint16_t>(v << (16 - bits)));
  return out;
}

// Runs two random walks, one for even and one for odd indices, repeatable for a given seed. Steps
// stay within 100 either way, inside the 127 that 8-bit deltas allow. A floor from 16 to 2095
// keeps the values in the 16 to 4095 that delta14_blocks accepts.
Samples walk(std::size_t count, std::uint32_t floor, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Samples out(count);
  std::int32_t cur[2] = {static_cast<std::int32_t>(floor + 500), static_cast<std::int32_t>(floor + 900)};
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t& c = cur[i % 2];
    c = std::clamp<std::int32_t>(c + static_cast<std::int32_t>(rng() % 201) - 100, static_cast<std::int32_t>(floor),
                                 static_cast<std::int32_t>(floor + 2000));
    out[i] = static_cast<std::uint16_t>(c);
  }
  return out;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> format8_codes() {
  const std::uint16_t lengths[17] = {3, 3, 3, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 12, 12};
  std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
  std::uint32_t code = 0, len = lengths[0];
  for (std::size_t k = 0; k < 17; ++k) {
    // Assigns codes in sequence, so lengths must never decrease. Six 3-bit codes run from 000 to
    // 101; the next is 6 << 1 = 12, or 1100, and then 13 << 1 = 26, or 11010. The index is the bit
    // length of a difference, 0 to 16.
    code <<= lengths[k] - len;
    len = lengths[k];
    out.emplace_back(lengths[k], static_cast<std::uint16_t>(code));
    ++code;
  }
  return out;
}

Format8 format8(std::span<const std::uint16_t> s, std::size_t width, std::size_t height,
                const std::vector<std::size_t>& widths, std::uint32_t data_at) {
  const auto codes = format8_codes();
  Format8 f;
  // Each list begins with the number of strips, followed by one entry per strip, or two where
  // pair() splits a value into low and high words.
  std::vector<std::uint16_t> offsets = {static_cast<std::uint16_t>(widths.size())}, firsts = offsets, sizes = offsets,
                             ws = offsets, hs = offsets;
  auto pair = [](std::vector<std::uint16_t>& l, std::uint64_t v) {
    l.push_back(static_cast<std::uint16_t>(v & 0xFFFF));
    l.push_back(static_cast<std::uint16_t>(v >> 16));
  };
  std::size_t first = 0;
  for (std::size_t sw : widths) {
    std::vector<std::uint8_t> bits;
    auto put = [&](std::uint32_t v, std::uint32_t n) {
      for (std::uint32_t i = n; i-- > 0;) bits.push_back(static_cast<std::uint8_t>((v >> i) & 1));
    };
    std::array<std::int32_t, 4> pred{}, row_start{};
    for (std::size_t rp = 0; rp < (height + 1) / 2; ++rp) {
      // Every pair of rows starts from the first 2x2 block of the pair above, not from the end of
      // that row; the first pair starts from 0.
      pred = row_start;
      for (std::size_t c = 0; c < (sw + 1) / 2; ++c) {
        for (std::size_t q = 0; q < 4; ++q) {
          // q walks the block column by column: top left, bottom left, top right, bottom right.
          // Cells outside the strip repeat their predictor and cost just the code for 0.
          const std::size_t row = 2 * rp + (q & 1), col = 2 * c + (q >> 1);
          const std::int32_t v = row < height && col < sw ? s[row * width + first + col] : pred[q];
          const std::int32_t d = v - pred[q];
          std::uint32_t k = 0;
          for (std::uint32_t a = static_cast<std::uint32_t>(std::abs(d)); a; a >>= 1) ++k;
          put(codes[k].second, codes[k].first);
          // Negative differences are shifted so that their top bit is 0: with k = 3, 5 is written
          // as 101 and -5 as -5 + 8 - 1 = 2, or 010.
          if (k > 0) put(static_cast<std::uint32_t>(d >= 0 ? d : d + (1 << k) - 1), k);
          pred[q] = v;
        }
        if (c == 0) row_start = pred;
      }
    }
    // Each byte's bits are reversed.
    std::vector<std::uint8_t> bytes((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) bytes[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    while (f.data.size() % 4) f.data.push_back(0);
    // Taken after the padding, so strips start at multiples of four within f.data. data_at must be
    // where the caller puts that data. The size recorded below is in bits.
    pair(offsets, data_at + f.data.size());
    pair(firsts, first);
    pair(sizes, bits.size());
    ws.push_back(static_cast<std::uint16_t>(sw));
    hs.push_back(static_cast<std::uint16_t>(height));
    f.data.insert(f.data.end(), bytes.begin(), bytes.end());
    first += sw;
  }
  std::vector<std::uint16_t> table = {17};
  for (const auto& [len, code] : codes) table.push_back(len), table.push_back(code);
  f.tags = {{0x40, table}, {0x44, offsets}, {0x45, firsts}, {0x46, sizes}, {0x47, ws}, {0x48, hs}};
  return f;
}

// Fills a 32-byte record with little-endian 16-bit fields and leaves the other bytes zero.
// Negative values keep their two's complement form, so -2 is stored as FE FF.
std::vector<std::uint8_t> distortion_record(std::int16_t a, std::int16_t b, std::int16_t c, std::int16_t s,
                                            std::uint16_t n, std::uint16_t flags) {
  std::vector<std::uint8_t> r(32, 0);
  auto put = [&](std::size_t at, std::uint16_t v) {
    r[at] = static_cast<std::uint8_t>(v);
    r[at + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  put(8, static_cast<std::uint16_t>(b));
  put(10, static_cast<std::uint16_t>(s));
  put(14, flags);
  put(16, static_cast<std::uint16_t>(a));
  put(22, static_cast<std::uint16_t>(c));
  put(24, n);
  return r;
}

}  // namespace raw::vendor::testing::rw2
