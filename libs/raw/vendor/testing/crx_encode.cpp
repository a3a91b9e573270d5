// The CRX coding's inverse: Rice codes with the run mode, lossless planes,
// detail bands, QP maps, the forward 5/3 lifting and the sample header.
#include <algorithm>
#include <array>
#include <cstdlib>

#include "raw/vendor/testing/canon.hpp"

namespace raw::vendor::testing::crx {

namespace {

// Exponents of the run chunk sizes, indexed by the adaptive run state: at state 12 one bit stands
// for 2^3 = 8 samples.
constexpr std::array<std::uint32_t, 32> kRunTable = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3,  3,
                                                     4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Predicts from a at the left, b above and c above-left. With a = 10 and b = 20, c = 25 gives 10,
// c = 5 gives 20 and c = 12 gives 10 + 20 - 12 = 18.
std::int32_t median(std::int32_t a, std::int32_t b, std::int32_t c) {
  if (c >= std::max(a, b)) return std::min(a, b);
  if (c <= std::min(a, b)) return std::max(a, b);
  return a + b - c;
}

// Mixes the coded symbol with the step between two samples of the row above: v = 6, b = 10, d = 7
// gives (6 + 6) / 2 = 6. The 64-bit steps keep difference and sum from overflowing.
std::uint32_t estimate(std::uint32_t v, std::int32_t b, std::int32_t d) {
  return static_cast<std::uint32_t>((std::uint64_t{v} + 2 * static_cast<std::uint64_t>(std::abs(std::int64_t{b} - d))) >> 1);
}

// Rounds down, where C++ division rounds towards zero: -3 / 2 gives -2, not -1.
std::int32_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && (a < 0) != (b < 0)) --q;
  return static_cast<std::int32_t>(q);
}

void be16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void be32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

}  // namespace

// Writes the low n bits, highest first; unused bits of the last byte stay zero. value is widened
// because rice() passes n = 41, and so wide a shift on 32 bits is undefined.
void BitWriter::put(std::uint32_t value, std::uint32_t n) {
  for (std::uint32_t i = n; i-- > 0;) {
    if (bits % 8 == 0) bytes.push_back(0);
    if ((std::uint64_t{value} >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (bits % 8));
    ++bits;
  }
}

// Quotient in unary, a 1 bit, then the low k bits: v = 13 with k = 2 gives 0001 01. From a
// quotient of 41 on, 41 zeros mark an escape with v in 21 plain bits, so such a v must be below
// 2^21.
void BitWriter::rice(std::uint32_t v, std::uint32_t k) {
  const std::uint64_t q = std::uint64_t{v} >> k;
  if (q < 41) {
    put(0, static_cast<std::uint32_t>(q));
    put(1, 1);
    put(v, k);
  } else {
    put(0, 41);
    put(1, 1);
    put(v, 21);
  }
}

// The caller's flag bit already stands for the first sample, so n must be at least 1 and length
// starts there. index lives on between runs, rising with each full chunk and dropping when a run
// is closed. From index 0, n = 4 with 10 remaining writes 1, 1, 1, 0 and leaves index at 2.
void BitWriter::run(std::uint32_t& index, std::size_t n, std::size_t remaining) {
  std::size_t length = 1;
  while (length + (std::size_t{1} << kRunTable[index]) <= n) {
    put(1, 1);
    length += std::size_t{1} << kRunTable[index];
    index = std::min<std::uint32_t>(index + 1, 31);
    // A chunk that ends exactly at the row's end needs no closing 0.
    if (length >= remaining) return;
  }
  put(0, 1);
  put(static_cast<std::uint32_t>(n - length), kRunTable[index]);
  index = index > 0 ? index - 1 : 0;
}

std::vector<std::uint8_t> BitWriter::done() { return bytes; }

std::vector<std::uint8_t> lossless_plane(std::span<const std::int32_t> values, std::size_t width, std::size_t height) {
  BitWriter w;
  std::uint32_t k = 0, index = 0;
  for (std::size_t r = 0; r < height; ++r) {
    const std::int32_t* row = values.data() + r * width;
    const std::int32_t* above = r == 0 ? nullptr : row - width;
    auto up = [&](std::size_t x) { return above ? above[x] : 0; };
    // At column 0 left, b and c all equal the sample above, so that is the prediction. In the
    // first row, where above counts as 0, the median comes down to the left sample.
    std::int32_t left = up(0);
    std::size_t x = 0;
    while (x < width) {
      const bool last = x + 1 == width;
      std::int32_t b = up(x), c = x == 0 ? b : up(x - 1), d = last ? b : up(x + 1);
      bool forced = false;
      // Run mode needs a flat neighbourhood and a further sample in the row. A run consists of
      // samples equal to left, so left needs no update after it.
      if (!last && left == b && b == d) {
        std::size_t n = 0;
        while (x + n < width && row[x + n] == left) ++n;
        if (n == 0) {
          w.put(0, 1);
        } else {
          w.put(1, 1);
          w.run(index, n, width - x);
          x += n;
          if (x == width) break;
          // The sample that ends a run is predicted from the one above it, with the neighbours
          // read anew for its column.
          forced = true;
          b = up(x);
          c = up(x - 1);
          d = x + 1 == width ? b : up(x + 1);
        }
      }
      const std::int32_t prediction = forced ? b : median(left, b, c);
      const std::uint32_t v = unzigzag(row[x] - prediction);
      w.rice(v, k);
      left = row[x];
      std::uint32_t e = v;
      // In the last column d repeats b, so the estimate would just halve v; there, and in the
      // first row, k adapts to v itself.
      if (r > 0 && x + 1 != width) e = estimate(v, b, d);
      k = raw::vendor::crx::next_k(k, e);
      ++x;
    }
  }
  return w.done();
}

// Codes the values themselves, with no prediction, and uses runs for zeros only. context keeps k
// per column, so the next row can consult the k above and to the right.
std::vector<std::uint8_t> high_band(std::span<const std::int32_t> values, std::size_t width, std::size_t height) {
  BitWriter w;
  std::vector<std::uint32_t> context_above(width, 0), context(width, 0);
  std::uint32_t k = 0, index = 0;
  for (std::size_t r = 0; r < height; ++r) {
    const std::int32_t* row = values.data() + r * width;
    const std::int32_t* above = r == 0 ? nullptr : row - width;
    auto up = [&](std::size_t x) { return above ? above[x] : 0; };
    std::int32_t left = 0;
    std::size_t x = 0;
    while (x < width) {
      const bool last = x + 1 == width;
      const std::int32_t a = up(x), d = last ? a : up(x + 1);
      std::uint32_t bias = 0;
      if (!last && left == 0 && a == 0 && d == 0) {
        // Whether the run was empty or has just ended, the sample coded next can't be zero, so its
        // symbol is at least 1 and is written less 1.
        bias = 1;
        std::size_t n = 0;
        while (x + n < width && row[x + n] == 0) ++n;
        if (n == 0) {
          w.put(0, 1);
        } else {
          w.put(1, 1);
          w.run(index, n, width - x);
          // After the swap this buffer still holds an older row's values, so skipped columns must
          // be cleared too.
          std::fill_n(context.begin() + static_cast<std::ptrdiff_t>(x), n, 0u);
          x += n;
          if (x == width) break;
        }
      }
      const std::uint32_t v = unzigzag(row[x]) - bias;
      w.rice(v, k);
      left = row[x];
      k = raw::vendor::crx::next_k(k, v);
      // With k = 2, a 4 stored above and to the right raises k to 3, while a 3 leaves it alone.
      if (r > 0 && x + 1 < width && context_above[x + 1] > k + 1) ++k;
      context[x] = k;
      ++x;
    }
    std::swap(context_above, context);
  }
  return w.done();
}

// Predicts like lossless_plane, but has no runs and other code limits. The first symbol takes 32
// plain bits; later ones use up to 22 leading zeros, and 23 zeros announce an escape with 8 plain
// bits, enough for symbols up to 255.
std::vector<std::uint8_t> qp_map(std::span<const std::int32_t> values, std::size_t width, std::size_t height) {
  BitWriter w;
  std::uint32_t k = 0;
  for (std::size_t r = 0; r < height; ++r) {
    const std::int32_t* row = values.data() + r * width;
    const std::int32_t* above = r == 0 ? nullptr : row - width;
    auto up = [&](std::size_t x) { return above ? above[x] : 0; };
    std::int32_t left = up(0);
    for (std::size_t x = 0; x < width; ++x) {
      const std::int32_t b = up(x), c = x == 0 ? b : up(x - 1), d = x + 1 == width ? b : up(x + 1);
      const std::uint32_t symbol = unzigzag(row[x] - median(left, b, c));
      if (r == 0 && x == 0) {
        w.put(symbol >> 16, 16);
        w.put(symbol & 0xFFFF, 16);
      } else if ((symbol >> k) <= 22) {
        w.put(0, symbol >> k);
        w.put(1, 1);
        w.put(symbol, k);
      } else {
        w.put(0, 23);
        w.put(1, 1);
        w.put(symbol, 8);
      }
      left = row[x];
      std::uint32_t e = symbol;
      if (r > 0 && x + 1 != width) e = estimate(symbol, b, d);
      k = raw::vendor::crx::next_k(k, e);
    }
  }
  return w.done();
}

// One 5/3 lifting step: odd samples become differences from the mean of their even neighbours,
// then even samples gain a quarter of the sum of the adjacent differences. Each neighbouring tile
// adds a high value that stays zero, and a right one can add a low value: 8 samples with both
// neighbours give 5 low and 6 high, without them 4 and 4.
std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>> forward_line(std::span<const std::int32_t> x, bool left,
                                                                             bool right) {
  const std::size_t n = x.size(), c = left ? 1 : 0, e = right ? 1 : 0;
  const std::size_t b = n / 2 + c + e, a = (n % 2 == 1 || e == 1) ? n / 2 + 1 : n / 2;
  std::vector<std::int32_t> low(a, 0), high(b, 0);
  if (b == 0) {
    low[0] = x[0];
    return {low, high};
  }
  const std::int32_t edge = x[n - 1];  // the sample a right neighbour would start with
  for (std::size_t j = 0; j < n / 2; ++j) {
    // Past the end, a line without a right neighbour is mirrored: for 4 samples the last high
    // value is x[3] - x[2].
    std::int64_t next = 2 * j + 2 < n ? x[2 * j + 2] : (e == 1 ? edge : x[2 * j]);
    high[j + c] = x[2 * j + 1] - floor_div(std::int64_t{x[2 * j]} + next, 2);
  }
  auto smooth = [&](std::size_t k) {
    // The high values on either side of even sample k, clamped so that at an open end the nearest
    // one counts twice. With c = 1 the pair for k = 0 is the zero placeholder and the first real
    // difference.
    const std::size_t p = std::min(k + c > 0 ? k + c - 1 : 0, b - 1), q = std::min(k + c, b - 1);
    return floor_div(std::int64_t{high[p]} + high[q] + 2, 4);
  };
  for (std::size_t k = 0; k < (n + 1) / 2; ++k) low[k] = x[2 * k] + smooth(k);
  if (e == 1 && n % 2 == 0) low[n / 2] = edge + smooth(n / 2);
  return {low, high};
}

// Each level filters columns, then rows, and hands its low band to the next. Just the rows take
// left and right, since no extra values are made for tiles above or below. The result is the last
// low band, then the details from coarsest to finest, 3 * levels + 1 bands in all.
std::vector<raw::vendor::crx_wavelet::Band> forward(std::span<const std::int32_t> plane, std::size_t width, std::size_t height,
                                       std::size_t levels, bool left, bool right) {
  std::vector<raw::vendor::crx_wavelet::Band> details;  // finest level first, A B C per level
  std::vector<std::int32_t> current(plane.begin(), plane.end());
  std::size_t m = width, r = height;
  for (std::size_t level = 0; level < levels; ++level) {
    const std::size_t ch = (r + 1) / 2, dh = r / 2;
    std::vector<std::int32_t> temp(m * (ch + dh));
    std::vector<std::int32_t> column(r);
    for (std::size_t x = 0; x < m; ++x) {
      for (std::size_t y = 0; y < r; ++y) column[y] = current[y * m + x];
      auto [lo, hi] = forward_line(column, false, false);
      for (std::size_t y = 0; y < ch; ++y) temp[y * m + x] = lo[y];
      for (std::size_t y = 0; y < dh; ++y) temp[(ch + y) * m + x] = hi[y];
    }
    raw::vendor::crx_wavelet::Band low, A, B, C;
    for (std::size_t y = 0; y < ch + dh; ++y) {
      auto [lo, hi] = forward_line(std::span(temp).subspan(y * m, m), left, right);
      raw::vendor::crx_wavelet::Band& L = y < ch ? low : B;
      raw::vendor::crx_wavelet::Band& H = y < ch ? A : C;
      L.values.insert(L.values.end(), lo.begin(), lo.end());
      H.values.insert(H.values.end(), hi.begin(), hi.end());
      L.width = lo.size();
      H.width = hi.size();
      ++L.height;
      ++H.height;
    }
    // With a single row there are no high rows and the loop never touched B and C, so they take
    // their widths from the other two bands.
    if (dh == 0) B.width = low.width, C.width = A.width;
    details.push_back(A);
    details.push_back(B);
    details.push_back(C);
    current = low.values;
    m = low.width;
    r = ch;
  }
  std::vector<raw::vendor::crx_wavelet::Band> out;
  out.push_back({current, m, r});
  for (std::size_t level = levels; level-- > 0;)
    for (std::size_t i = 0; i < 3; ++i) out.push_back(details[3 * level + i]);
  return out;
}

// Byte offset of a plane's record within the first tile's header; the sizes must match what
// encode() writes. Outside version 0x200, with 3 levels, plane 1 starts at 12 + 12 + 10 * 12 =
// 144.
std::size_t plane_record(const Options& o, std::size_t plane) {
  const bool v2 = o.version == 0x200;
  const std::size_t bands = 3 * std::size_t{o.levels} + 1;
  return (v2 ? 20 : 12) + plane * (12 + bands * (v2 ? 20 : 12));
}

std::size_t band_record(const Options& o, std::size_t plane, std::size_t band) {
  return plane_record(o, plane) + 12 + band * (o.version == 0x200 ? 20 : 12);
}

// Codes tile by tile and, within a tile, plane by plane. A record states the size of its data,
// known only after coding, so child headers are gathered apart and appended behind their parent's
// record. Entries of given replace coded bands in tile, plane, band order until the list runs out.
Stream encode(std::span<const std::uint16_t> mosaic, const Options& o, const std::vector<std::vector<std::uint8_t>>* given) {
  const bool v2 = o.version == 0x200;
  const std::size_t bands_per_plane = 3 * std::size_t{o.levels} + 1;
  const std::size_t across = (o.width + o.tile_width - 1) / o.tile_width;
  const std::size_t down = (o.height + o.tile_height - 1) / o.tile_height;
  std::vector<std::uint8_t> header, data;
  std::size_t next_band = 0;
  for (std::size_t i = 0; i < across * down; ++i) {
    const std::size_t tx = (i % across) * o.tile_width, ty = (i / across) * o.tile_height;
    const std::size_t tw = std::min<std::size_t>(o.tile_width, o.width - tx);
    const std::size_t th = std::min<std::size_t>(o.tile_height, o.height - ty);
    const bool left = tx > 0, right = tx + tw < o.width;
    std::vector<std::uint8_t> tile, planes_header;
    std::vector<std::uint8_t> qp;
    if (v2) {
      // One map cell per 16 columns and 4 rows, rounded up: a 100 by 10 tile takes 7 by 3.
      const std::size_t mw = (tw + 15) / 16, mh = (th + 3) / 4;
      std::vector<std::int32_t> map(mw * mh, o.qp);
      qp = qp_map(map, mw, mh);
      tile = qp;
      // The padding isn't added to qp, so the header can state the map's size and its padding
      // apart; the tile's size covers both.
      tile.resize(tile.size() + o.qp_padding, 0);
    }
    for (std::size_t p = 0; p < 4; ++p) {
      const std::size_t w = tw / 2, h = th / 2;
      std::vector<std::int32_t> plane(w * h);
      // p / 2 picks the row and p % 2 the column in each 2x2 cell. Subtracting half the range
      // centres the samples on zero: with 14 bits, 8192 becomes 0.
      for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c)
          plane[r * w + c] = static_cast<std::int32_t>(mosaic[(ty + 2 * r + p / 2) * o.width + tx + 2 * c + p % 2]) -
                             (1 << (o.bits - 1));
      std::vector<std::vector<std::uint8_t>> coded;
      if (o.levels == 0) {
        coded.push_back(lossless_plane(plane, w, h));
      } else {
        auto bands = forward(plane, w, h, o.levels, left, right);
        for (std::size_t b = 0; b < bands.size(); ++b)
          coded.push_back(b == 0 ? lossless_plane(bands[b].values, bands[b].width, bands[b].height)
                                 : high_band(bands[b].values, bands[b].width, bands[b].height));
      }
      if (given)
        for (auto& c : coded)
          if (next_band < given->size()) c = (*given)[next_band++];
      std::vector<std::uint8_t> bands_header, plane_data;
      for (std::size_t b = 0; b < bands_per_plane; ++b) {
        std::vector<std::uint8_t> bytes = coded[b];
        bytes.resize(bytes.size() + o.band_padding, 0);
        be16(bands_header, v2 ? 0xFF13 : 0xFF03);
        // The length counts what follows these first four bytes, as in the plane and tile records.
        be16(bands_header, v2 ? 16 : 8);
        be32(bands_header, static_cast<std::uint32_t>(bytes.size()));
        if (v2) {
          be32(bands_header, static_cast<std::uint32_t>(b) << 28);
          be32(bands_header, o.adaptive_base);
          be16(bands_header, o.band_padding);
          be16(bands_header, 0);
        } else {
          // Band number in the top four bits, q from bit 19, padding below: band 2 with q 5 and no
          // padding gives 0x20280000.
          be32(bands_header, static_cast<std::uint32_t>(b) << 28 | std::uint32_t{o.q} << 19 | o.band_padding);
        }
        plane_data.insert(plane_data.end(), bytes.begin(), bytes.end());
      }
      be16(planes_header, v2 ? 0xFF12 : 0xFF02);
      be16(planes_header, 8);
      be32(planes_header, static_cast<std::uint32_t>(plane_data.size()));
      be32(planes_header, static_cast<std::uint32_t>(p) << 28 | 1u << 27);
      planes_header.insert(planes_header.end(), bands_header.begin(), bands_header.end());
      tile.insert(tile.end(), plane_data.begin(), plane_data.end());
    }
    be16(header, v2 ? 0xFF11 : 0xFF01);
    be16(header, v2 ? 16 : 8);
    be32(header, static_cast<std::uint32_t>(tile.size()));
    be16(header, static_cast<std::uint32_t>(i));
    if (v2) {
      header.push_back(0x40);
      header.push_back(0);
      be32(header, static_cast<std::uint32_t>(qp.size()));
      be16(header, o.qp_padding);
      be16(header, 0);
    } else {
      be16(header, 0);
    }
    header.insert(header.end(), planes_header.begin(), planes_header.end());
    data.insert(data.end(), tile.begin(), tile.end());
  }
  // Added before sample_header_size is taken, so the data still starts at that offset.
  header.resize(header.size() + o.spare_header, 0);
  Stream s;
  s.params.version = o.version;
  s.params.width = o.width;
  s.params.height = o.height;
  s.params.tile_width = o.tile_width;
  s.params.tile_height = o.tile_height;
  s.params.bits = o.bits;
  s.params.planes = 4;
  s.params.cfa_layout = 0;
  s.params.encoding = 0;
  s.params.levels = o.levels;
  s.params.sample_header_size = static_cast<std::uint32_t>(header.size());
  s.sample = header;
  s.sample.insert(s.sample.end(), data.begin(), data.end());
  return s;
}

}  // namespace raw::vendor::testing::crx
