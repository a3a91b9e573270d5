// The ARW6 coding run forwards: mosaic cells to three components and a
// residual plane, three levels of the forward 5/3 lifting, the line code,
// halves, index tables, streams, tiles and the strip's tile table.
#include <algorithm>
#include <bit>
#include <random>

#include "raw/vendor/testing/files.hpp"

namespace raw::vendor::testing::arw6 {

namespace {

using Plane = std::vector<std::vector<std::int32_t>>;  // rows

// Rounds towards minus infinity where plain division truncates towards zero: -5 / 2 gives -3 and
// -1 / 4 gives -1. The divisor must be positive.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Holds one bit per byte in a vector owned by the caller, so several lines can be appended to one
// stream and its size is a count of bits. to_bytes does the packing later.
struct Bits {
  std::vector<std::uint8_t>& out;
  void put(int b) { out.push_back(static_cast<std::uint8_t>(b)); }
  // Most significant bit first; n = 0 writes nothing, which is how groups of depth 0 cost no
  // magnitude bits.
  void put_n(std::uint32_t v, std::uint32_t n) {
    for (std::uint32_t i = n; i-- > 0;) put(static_cast<int>((v >> i) & 1));
  }
  // Unary code: z = 3 writes 0001.
  void zeros_then_one(std::uint32_t z) {
    for (std::uint32_t i = 0; i < z; ++i) put(0);
    put(1);
  }
};

// The first bit lands in the top of the byte and the last byte is filled with zeros: 1, 0, 1
// becomes 0xA0.
std::vector<std::uint8_t> to_bytes(const std::vector<std::uint8_t>& bits) {
  std::vector<std::uint8_t> out((bits.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
  return out;
}

// forward2d splits a plane into LL, LH, HL, HH (rows split with `phase`,
// columns with phase 0).
std::array<Plane, 4> forward2d(const Plane& p, std::uint32_t phase) {
  const std::size_t h = p.size(), w = h ? p[0].size() : 0;
  Plane left(h), right(h);
  for (std::size_t r = 0; r < h; ++r) std::tie(left[r], right[r]) = forward_1d(p[r], 0);
  auto vertical = [&](const Plane& x) {
    const std::size_t cols = h ? x[0].size() : 0;
    // Must equal the low count forward_1d returns for a column: 5 rows with phase 1 give 2 low
    // rows (1 and 3) and 3 high rows.
    std::size_t nl = (h + 1 - phase) / 2;
    Plane lo(nl, std::vector<std::int32_t>(cols)), hi(h - nl, std::vector<std::int32_t>(cols));
    for (std::size_t c = 0; c < cols; ++c) {
      std::vector<std::int32_t> col(h);
      for (std::size_t r = 0; r < h; ++r) col[r] = x[r][c];
      auto [l, hh] = forward_1d(col, phase);
      for (std::size_t r = 0; r < l.size(); ++r) lo[r][c] = l[r];
      for (std::size_t r = 0; r < hh.size(); ++r) hi[r][c] = hh[r];
    }
    return std::pair<Plane, Plane>(lo, hi);
  };
  (void)w;
  // The first letter is the split along the row, the second the split down the column, so LH holds
  // low columns and high rows.
  auto [ll, lh] = vertical(left);
  auto [hl, hhb] = vertical(right);
  return {ll, lh, hl, hhb};
}

// Band rows a plane row gives: (low, index) at a level with phase p.
std::pair<bool, std::size_t> side(std::size_t c, std::uint32_t p) {
  // Rows whose parity equals the phase are low. With p = 1, row 3 is low row 1 and row 2 is high
  // row 1, the same numbering forward_1d uses.
  if (c % 2 == p) return {true, (c - p) / 2};
  return {false, (c - (1 - p)) / 2};
}

// The band rows that belong to plane rows first up to, but not including, end. The residual plane
// is not lifted and uses that range directly.
struct HalfBands {
  std::vector<std::size_t> low1, high1, low2, high2, low3, high3;
  std::size_t first = 0, end = 0;
};

HalfBands half_bands(std::size_t k, std::uint32_t s, std::size_t vs, std::uint32_t p1, std::uint32_t p2,
                     std::uint32_t p3) {
  const std::size_t r = s + 2;
  HalfBands hb;
  // Half 0 covers s + 2 rows and later ones 8 rows, clamped to the plane: s = 0 with 20 rows gives
  // 0-1, 2-9, 10-17, 18-19, and then empty halves.
  hb.first = std::min(vs, k == 0 ? 0 : r + 8 * (k - 1));
  hb.end = std::min(vs, k == 0 ? r : r + 8 * k);
  // A row leaves the chain at the first level where it is high; only low rows go on to the next.
  // With phases 0, 1, 1, row 3 is high1 row 1, row 4 is high2 row 1 and row 6 reaches low3 row 0.
  for (std::size_t c = hb.first; c < hb.end; ++c) {
    auto [low, i1] = side(c, p1);
    if (!low) {
      hb.high1.push_back(i1);
      continue;
    }
    hb.low1.push_back(i1);
    auto [low2, i2] = side(i1, p2);
    if (!low2) {
      hb.high2.push_back(i2);
      continue;
    }
    hb.low2.push_back(i2);
    auto [low3, i3] = side(i2, p3);
    (low3 ? hb.low3 : hb.high3).push_back(i3);
  }
  return hb;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// A size that is already a multiple of 16, including 0, stays as it is.
void pad16(std::vector<std::uint8_t>& v) { v.resize((v.size() + 15) / 16 * 16, 0); }

// Gives no value when the format cannot hold the tile exactly: too few rows, an odd colour
// difference, a first half that ends too soon, or a half above 65535 bytes. The caller must pass a
// mosaic that covers the tile, since reads are not range checked.
std::optional<std::vector<std::uint8_t>> tile_bytes(std::span<const std::uint16_t> mosaic, std::size_t stride,
                                                    const Tile& t) {
  const std::size_t w = t.width / 2, h = t.height / 2;
  const std::uint32_t s = t.shift;
  if (h < s + 2) return std::nullopt;
  auto at = [&](std::size_t row, std::size_t col) -> std::int64_t { return mosaic[(t.y + row) * stride + t.x + col]; };
  Plane g(h, std::vector<std::int32_t>(w)), e = g, c0 = g, c1 = g, c2 = g;
  for (std::size_t i = 0; i < h; ++i)
    for (std::size_t j = 0; j < w; ++j) g[i][j] = static_cast<std::int32_t>(at(2 * i, 2 * j + 1));
  for (std::size_t i = 0; i < h; ++i)
    for (std::size_t j = 0; j < w; ++j) {
      // The sample at the cell's lower left has four diagonal greens, in this and the previous
      // column and in this and the next row. At the left and bottom edges the nearest one is used
      // twice.
      const std::size_t jp = j == 0 ? 0 : j - 1, in = std::min(i + 1, h - 1);
      const std::int64_t a = at(2 * i + 1, 2 * j);
      e[i][j] = static_cast<std::int32_t>(a - floor_div(std::int64_t{g[i][j]} + g[i][jp] + g[in][jp] + g[in][j], 4));
      // Both colours are stored as half their distance from the mean of the two greens, so an odd
      // distance would lose its last bit. With a = 101 and g = 100 the mean is 100: 104 is stored
      // as 2, while 103 refuses the tile.
      const std::int64_t m = floor_div(a + g[i][j], 2);
      const std::int64_t tl = at(2 * i, 2 * j), br = at(2 * i + 1, 2 * j + 1);
      if ((tl - m) % 2 != 0 || (br - m) % 2 != 0) return std::nullopt;
      c1[i][j] = static_cast<std::int32_t>((tl - m) / 2);
      c2[i][j] = static_cast<std::int32_t>((br - m) / 2);
    }
  // Needs a pass of its own because it reads residuals of the next column. Four residuals of 4
  // raise the green by floor((16 + 4) / 8) = 2.
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t c = 0; c < w; ++c) {
      const std::size_t rp = r == 0 ? 0 : r - 1, cn = std::min(c + 1, w - 1);
      c0[r][c] = static_cast<std::int32_t>(g[r][c] + floor_div(std::int64_t{e[rp][c]} + e[rp][cn] + e[r][c] + e[r][cn] + 4, 8));
    }

  // For shifts 0 to 3 these phases make row s + 2, the first of half 1, a high row of level 3 and
  // row s + 6 a low one. A full half of 8 rows then holds 4 high1, 2 high2, 1 high3 and 1 low3
  // rows.
  const std::uint32_t p1 = s % 2, p2 = (s & 2) ? 0 : 1, p3 = s <= 1 ? 1 : 0;
  // bands[c] = {LL3, LH3, HL3, HH3, LH2, HL2, HH2, LH1, HL1, HH1}
  std::array<std::array<Plane, 10>, 3> bands;
  const Plane* comps[3] = {&c0, &c1, &c2};
  for (int c = 0; c < 3; ++c) {
    // Only the LL band is split again, so the levels must run in this order.
    auto l1 = forward2d(*comps[c], p1);
    auto l2 = forward2d(l1[0], p2);
    auto l3 = forward2d(l2[0], p3);
    bands[static_cast<std::size_t>(c)] = {l3[0], l3[1], l3[2], l3[3], l2[1], l2[2], l2[3], l1[1], l1[2], l1[3]};
  }

  const std::size_t x = h - std::min<std::size_t>(h, s + 2);
  // The count of halves is rounded up to an even number, so the last may be empty: 20 rows with s
  // = 0 leave x = 18, mcount = 3, n = 2 and four halves.
  const std::size_t mcount = (x + 7) / 8, n = mcount / 2 + 1;
  std::vector<HalfBands> halves;
  for (std::size_t k = 0; k < 2 * n; ++k) halves.push_back(half_bands(k, s, h, p1, p2, p3));

  // Each stream: per half, its bits.
  auto stream = [&](int group, int c) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const HalfBands& hb : halves) {
      std::vector<std::uint8_t> bits;
      if (group == 0) {
        const Plane& ll = bands[static_cast<std::size_t>(c)][0];
        for (std::size_t r : hb.low3) {
          // Each LL value is coded as the difference from its left neighbour, and the prediction
          // starts afresh on every row. For component 0, 2050, 2053, 2049 becomes 2, 3, -4.
          std::int32_t pred = c == 0 ? 2048 : 0;
          std::vector<std::int32_t> line;
          for (std::int32_t v : ll[r]) {
            line.push_back(v - pred);
            pred = v;
          }
          encode_line(line, bits);
        }
      } else if (group == 4) {
        for (std::size_t r = hb.first; r < hb.end; ++r) encode_line(e[r], bits);
      } else {
        const auto& b = bands[static_cast<std::size_t>(c)];
        const Plane *hl, *lh, *hh;
        const std::vector<std::size_t>*low, *high;
        // HL rows are vertically low and so follow the low list, while LH and HH rows follow the
        // high list. A mismatch would index past the band's rows.
        if (group == 1) hl = &b[2], lh = &b[1], hh = &b[3], low = &hb.low3, high = &hb.high3;
        else if (group == 2) hl = &b[5], lh = &b[4], hh = &b[6], low = &hb.low2, high = &hb.high2;
        else hl = &b[8], lh = &b[7], hh = &b[9], low = &hb.low1, high = &hb.high1;
        for (std::size_t r : *low) encode_line((*hl)[r], bits);
        for (std::size_t r : *high) encode_line((*lh)[r], bits);
        for (std::size_t r : *high) encode_line((*hh)[r], bits);
      }
      out.push_back(std::move(bits));
    }
    return out;
  };

  // The fixed part ends where the group records do: five records of 16 bytes from byte 48 reach
  // byte 128.
  std::vector<std::uint8_t> tile(128, 0);
  // The width is in mosaic samples, but the height is in cell rows, half the tile's height. The
  // word is written most significant byte first.
  const std::uint64_t word = std::uint64_t{t.width} << 48 | std::uint64_t{h} << 32 | 16u << 20 | 3u << 13 | 3u << 10 | 512u;
  for (int i = 0; i < 8; ++i) tile[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(word >> (56 - 8 * i));
  std::vector<std::uint8_t> body;
  int slot = 0;
  for (int group = 0; group < 5; ++group) {
    const int count = group == 4 ? 1 : 3;
    // A record starts with its stream count, followed by a 3-byte size for each stream.
    tile[48 + 16 * static_cast<std::size_t>(group)] = static_cast<std::uint8_t>(count);
    for (int c = 0; c < count; ++c, ++slot) {
      auto hs = stream(group, c);
      if (group == 4) {
        // The first half must measure shift + 2 rows: its last line must
        // leave at least 8 bits unread before it.
        std::vector<std::uint8_t> probe;
        for (std::size_t r = 0; r + 1 < std::min<std::size_t>(h, s + 2); ++r) encode_line(e[r], probe);
        // Counts the bits from the start of the half's last line to its byte-aligned end. The
        // probe is a prefix of that half, so the subtraction cannot wrap.
        if ((hs[0].size() + 7) / 8 * 8 - probe.size() < 8) return std::nullopt;
      }
      // The number of 4-bit indices in a half's entry, after its 16-bit byte count: an entry takes
      // 20 bits for LL and residual streams and 28 for the others.
      const std::size_t kind = (group == 0 || group == 4) ? 1 : 3;
      std::vector<std::uint8_t> index_bits, data;
      for (std::size_t k = 0; k < hs.size(); ++k) {
        // Each half is packed separately and starts on a byte boundary, so its position is the sum
        // of the byte counts before it.
        auto bytes = to_bytes(hs[k]);
        if (bytes.size() > 65535) return std::nullopt;
        Bits ib{index_bits};
        ib.put_n(static_cast<std::uint32_t>(bytes.size()), 16);  // then q indices 0
        ib.put_n(0, kind == 1 ? 4 : 12);
        data.insert(data.end(), bytes.begin(), bytes.end());
      }
      auto index = to_bytes(index_bits);
      // Padding has to come before the header, which gives both sizes in units of 16 bytes.
      pad16(index);
      pad16(data);
      std::vector<std::uint8_t> header;
      put_be(header, index.size() / 16, 2);
      put_be(header, data.size() / 16, 3);
      header.resize(16, 0);
      // The extra unit is the stream's own header. Group 2, component 1 has its size at 48 + 32 +
      // 1 + 3 = byte 84.
      const std::size_t units = 1 + index.size() / 16 + data.size() / 16;
      const std::size_t entry = 48 + 16 * static_cast<std::size_t>(group) + 1 + 3 * static_cast<std::size_t>(c);
      for (int b = 0; b < 3; ++b) tile[entry + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(units >> (16 - 8 * b));
      body.insert(body.end(), header.begin(), header.end());
      body.insert(body.end(), index.begin(), index.end());
      body.insert(body.end(), data.begin(), data.end());
    }
  }
  tile.insert(tile.end(), body.begin(), body.end());
  return tile;
}

}  // namespace

// Returns the low and high halves of one forward 5/3 lifting step; p is the parity of the samples
// that become low. For 10, 12, 14, 20 with p = 0, the highs are 12 - 12 = 0 and 20 - 14 = 6, the
// lows 10 + 0 = 10 and 14 + 2 = 16.
std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> forward_1d(std::span<const std::int32_t> x,
                                                                           std::uint32_t p) {
  const std::size_t n = x.size(), nl = (n + 1 - p) / 2, nh = n - nl;
  std::vector<std::int32_t> e(nl), o(nh), low(nl), high(nh);
  for (std::size_t i = 0; i < nl; ++i) e[i] = x[2 * i + p];
  for (std::size_t j = 0; j < nh; ++j) o[j] = x[2 * j + 1 - p];
  // Indices past an end repeat the outermost value. The clamp needs at least one element, which is
  // why the loops below test for an empty side first.
  auto ce = [&](std::int64_t i) { return std::int64_t{e[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(nl) - 1))]}; };
  auto ch = [&](std::int64_t i) { return std::int64_t{high[static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, static_cast<std::int64_t>(nh) - 1))]}; };
  for (std::size_t j = 0; j < nh; ++j) {
    const std::int64_t jj = static_cast<std::int64_t>(j), pp = p;
    // The two low neighbours are j and j + 1 when p = 0, but j - 1 and j when p = 1, because then
    // the line starts with a high sample.
    high[j] = nl == 0 ? o[j] : static_cast<std::int32_t>(o[j] - floor_div(ce(jj - pp) + ce(jj - pp + 1), 2));
  }
  // Runs after the highs are complete, as it uses them and not the original samples; an inverse
  // can therefore undo the two steps in reverse order.
  for (std::size_t i = 0; i < nl; ++i) {
    const std::int64_t ii = static_cast<std::int64_t>(i), pp = p;
    low[i] = nh == 0 ? e[i] : static_cast<std::int32_t>(e[i] + floor_div(ch(ii + pp - 1) + ch(ii + pp) + 2, 4));
  }
  return {low, high};
}

// Codes a line in groups of four values that share a bit depth, the last group filled up with
// zeros. A group gives a depth code, then the signs of the previous group, then its magnitudes.
// The single group 3, -5, 0, 1 gives 10 001, magnitudes 011 101 000 001 and signs 0 1 0.
void encode_line(std::span<const std::int32_t> line, std::vector<std::uint8_t>& out) {
  if (line.empty()) return;
  Bits b{out};
  const std::size_t groups = (line.size() + 3) / 4;
  auto value = [&](std::size_t g, std::size_t i) { return 4 * g + i < line.size() ? line[4 * g + i] : 0; };
  // Bits needed for the largest magnitude of the group: 3, -5, 0, 1 needs 3.
  auto need = [&](std::size_t g) {
    std::uint32_t top = 0;
    for (std::size_t i = 0; i < 4; ++i) top = std::max(top, static_cast<std::uint32_t>(std::abs(value(g, i))));
    return static_cast<std::uint32_t>(std::bit_width(top));
  };
  enum class State { Normal, Zero, Run } state = State::Normal;
  std::uint32_t dpt = 0;
  // Distance to the group that ends a zero run; it reaches 1 exactly at that group.
  std::uint64_t m = 0;
  // Zeros get no sign bit, so signs can only be read once the magnitudes are known.
  auto signs = [&](std::size_t g) {
    for (std::size_t i = 0; i < 4; ++i)
      if (value(g, i) != 0) b.put(value(g, i) < 0);
  };
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint64_t k = groups - g;
    if (m > 0) --m;
    const std::uint32_t want = need(g);
    switch (state) {
      case State::Normal:
        if (want == dpt) {
          b.put(0);
          if (dpt == 0) state = State::Zero;
        } else if (want > dpt) {
          // A rise is 10 and then the extra steps in unary: from 2 to 5 writes 10 001.
          b.put(1), b.put(0);
          b.zeros_then_one(want - dpt - 1);
          dpt = want;
        } else {
          b.put(1), b.put(1);
          // From depth 1 the only way down is 0, so no further bits are needed.
          if (dpt < 2) {
            dpt = 0;
            state = State::Zero;
          } else {
            // Each 0 goes one depth lower and a 1 stops: from 5 to 2 writes 11 001. A fall to 0
            // has no stopping 1, so from 3 it is 11 00.
            for (std::uint32_t t = dpt - 1;;) {
              if (want != 0 && t == want) {
                b.put(1);
                dpt = t;
                break;
              }
              b.put(0);
              if (--t == 0) {
                dpt = 0;
                state = State::Zero;
                break;
              }
            }
          }
        }
        break;
      case State::Zero:
        if (want > 0) {
          b.put(1);
          b.zeros_then_one(want - 1);
          dpt = want;
          state = State::Normal;
        } else {
          b.put(0);
          std::uint64_t run = 0;
          while (run < k && need(g + run) == 0) ++run;
          const std::uint32_t len = static_cast<std::uint32_t>(std::bit_width(k));
          // A run to the end of the line is len - 1 zeros without a 1. A shorter run has mm <= k
          // and so at most len - 2 zeros before its 1, which keeps the two apart. m = k + 1 cannot
          // fall to 1 before the line ends.
          if (run == k) {
            for (std::uint32_t i = 1; i < len; ++i) b.put(0);
            m = k + 1;
          } else {
            // The run is at least 1 here, so r is at least 1. A run of 3 gives mm = 4 and r = 2,
            // written as 0, 1, 00.
            const std::uint64_t mm = run + 1;
            const std::uint32_t r = static_cast<std::uint32_t>(std::bit_width(mm)) - 1;
            for (std::uint32_t i = 1; i < r; ++i) b.put(0);
            b.put(1);
            b.put_n(static_cast<std::uint32_t>(mm - (std::uint64_t{1} << r)), r);
            m = mm;
          }
          state = State::Run;
        }
        break;
      case State::Run:
        // The group that ends the run is known to be nonzero, so want - 1 does not wrap. Groups
        // inside the run write no depth code.
        if (m == 1) {
          b.zeros_then_one(want - 1);
          dpt = want;
          state = State::Normal;
        }
        break;
    }
    // Signs trail by one group and sit between this group's depth code and its magnitudes; the
    // last group's signs follow after the loop.
    if (g > 0) signs(g - 1);
    for (std::size_t i = 0; i < 4; ++i) b.put_n(static_cast<std::uint32_t>(std::abs(value(g, i))), dpt);
  }
  signs(groups - 1);
}

// Builds a repeatable mosaic that tile_bytes can code: both colours lie an even distance from the
// green mean. Values stay between 300 and 3498, so the casts to 16 bits lose nothing.
Samples mosaic(std::size_t width, std::size_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Samples out(width * height);
  for (std::size_t i = 0; i < height / 2; ++i)
    for (std::size_t j = 0; j < width / 2; ++j) {
      const std::int32_t base = static_cast<std::int32_t>(600 + (i * 7 + j * 13) % 2400);
      const std::int32_t g = base + static_cast<std::int32_t>(rng() % 200);
      const std::int32_t a = base + static_cast<std::int32_t>(rng() % 200);
      const std::int32_t m = (a + g) / 2;
      const std::int32_t tl = m + 2 * (static_cast<std::int32_t>(rng() % 301) - 150);
      const std::int32_t br = m + 2 * (static_cast<std::int32_t>(rng() % 301) - 150);
      out[2 * i * width + 2 * j] = static_cast<std::uint16_t>(tl);
      out[2 * i * width + 2 * j + 1] = static_cast<std::uint16_t>(g);
      out[(2 * i + 1) * width + 2 * j] = static_cast<std::uint16_t>(a);
      out[(2 * i + 1) * width + 2 * j + 1] = static_cast<std::uint16_t>(br);
    }
  return out;
}

// Writes the tile count, four zero bytes, a 24-byte entry per tile and then the tiles. One tile
// that cannot be coded gives no strip at all.
std::optional<std::vector<std::uint8_t>> strip(std::span<const std::uint16_t> mosaic, std::size_t width,
                                               std::size_t height, const std::vector<Tile>& tiles) {
  (void)height;
  std::vector<std::uint8_t> out;
  put_le(out, tiles.size(), 4);
  put_le(out, 0, 4);
  std::vector<std::vector<std::uint8_t>> coded;
  // The tiles are coded before the table is written because offsets depend on their sizes.
  for (const Tile& t : tiles) {
    auto b = tile_bytes(mosaic, width, t);
    if (!b) return std::nullopt;
    coded.push_back(std::move(*b));
  }
  // Offsets count from the start of the strip: with two tiles the first lies at 8 + 48 = 56.
  std::uint64_t offset = 8 + 24 * tiles.size();
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    put_le(out, offset, 8);
    put_le(out, tiles[k].x, 4);
    put_le(out, tiles[k].y, 4);
    put_le(out, tiles[k].width, 4);
    put_le(out, tiles[k].height, 4);
    offset += coded[k].size();
  }
  for (const auto& c : coded) out.insert(out.end(), c.begin(), c.end());
  return out;
}

}  // namespace raw::vendor::testing::arw6
