/*
 * Turns an ARW6 strip into a mosaic of 16-bit samples, tile by tile. decode validates the tile
 * table, then runs the tiles in parallel. In a tile, the header gives 13 streams and the first
 * residual half gives the shift s, which fixes the plane rows a half carries; s must therefore be
 * known before streams are decoded. Streams are cut into halves, decoded to lines, dequantised
 * into wavelet bands, inverted into three components and merged with the residual. Failures return
 * as RawError values, and parallel tasks write to separate slots that are inspected once all have
 * finished.
 */
#include "raw/vendor/arw6.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/parallel.hpp"
#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"

namespace raw::vendor::arw6_curve {

// The function-local static is initialised once even when several threads arrive together, which
// matters because tiles are reconstructed in parallel.
const std::array<std::uint16_t, 4096>& table() {
  static const std::array<std::uint16_t, 4096> curve = [] {
    // lower and upper bound the inputs of segment s, and a segment spans 128 output codes. Up to s
    // = 10 a segment is 128 inputs wide; later ones follow a logarithm and narrow, so the output
    // climbs faster. Segment 11 has its own lower bound, 1408, where segment 10 ends; the
    // logarithm would give about 1412 there and break the join.
    auto lower = [](int s) -> double {
      if (s <= 10) return 128.0 * s;
      if (s == 11) return 1408.0;
      return 655.646 * std::log(static_cast<double>(s - 6)) + 356.89;
    };
    auto upper = [](int s) -> double {
      if (s <= 10) return 128.0 * (s + 1);
      return 655.646 * std::log(static_cast<double>(s - 5)) + 356.89;
    };
    std::array<std::uint16_t, 4096> t{};
    // s carries over between iterations: x only rises and upper grows with s, so the search never
    // has to step back.
    int s = 0;
    for (int x = 0; x < 4096; ++x) {
      while (static_cast<double>(x) > upper(s)) ++s;
      const double l = lower(s), u = upper(s);
      // Interpolates inside the segment and rounds to nearest. For x = 1000, s is 7 and the result
      // is (1000 - 896) * 128 / 128 + 896 = 1000; inputs up to 1408 map to themselves. For x =
      // 4095, s is 305, so the output lies between 39040 and 39168.
      const double v = std::floor((static_cast<double>(x) - l) * 128 / (u - l) + 128.0 * s + 0.5);
      t[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
    }
    return t;
  }();
  return curve;
}

}  // namespace raw::vendor::arw6_curve

namespace raw::vendor::arw6 {

namespace {

// Used in overflow tests of the form a > kMax / b, made before the product is formed.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Stream positions count 16-byte units; a position of at most 2^60 - 1 can be multiplied by 16
// without leaving 64 bits.
constexpr std::uint64_t kUnitLimit = (std::uint64_t{1} << 60) - 1;
// kTileBytes: what a tile's decode holds a pixel of the tile (its planes
// of 32-bit coefficients, the reconstruction's sums and its samples;
// measured).
constexpr std::uint64_t kTileBytes = 24;

RawError corrupt(const std::string& what) { return RawError::corrupt("ARW6: " + what); }
RawError unsupported(const std::string& what) { return RawError::unsupported("ARW6 " + what); }

// Big-endian read of n bytes, at most 8. There is no bounds check, so the caller must already have
// compared at + n with the size.
std::uint64_t be(Bytes b, std::uint64_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
  return v;
}

// Little-endian counterpart of be, equally unchecked. The strip's tile table uses this order,
// while the fields inside a tile are big-endian.
std::uint64_t le(Bytes b, std::uint64_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n; i-- > 0;) v = v << 8 | b[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)];
  return v;
}

// bits_at reads n bits starting at bit `first` (0 = top bit of the first byte).
std::uint32_t bits_at(Bytes b, std::uint64_t byte, std::uint32_t first, std::uint32_t n) {
  // A field may straddle bytes: first = 20 and n = 16 take the low nibble of byte 2, all of byte 3
  // and the high nibble of byte 4. The range is not checked here.
  std::uint32_t v = 0;
  for (std::uint32_t i = first; i < first + n; ++i)
    v = v << 1 | ((b[static_cast<std::size_t>(byte + i / 8)] >> (7 - i % 8)) & 1u);
  return v;
}

std::string binary(std::uint64_t v) {
  std::string s;
  // The loop body runs before the test so that zero prints as 0b0 and not as a bare prefix.
  do {
    s.insert(s.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  } while (v);
  return "0b" + s;
}

// Groups 0 to 3 hold one stream per component and group 4 holds the residual. Component c of group
// g therefore lands at index 3 * g + c and the residual at 12, positions that decode_tile_planes
// relies on.
constexpr std::uint32_t kGroupCounts[5] = {3, 3, 3, 3, 1};

// Coefficients in one line of a group's streams, with w2 half the tile width. Groups 0 and 1 serve
// wavelet level 3, group 2 level 2 and group 3 level 1; the residual has full plane width.
std::size_t line_width(std::uint8_t group, std::size_t w2) {
  switch (group) {
    case 0:
    case 1: return w2 / 8;
    case 2: return w2 / 4;
    case 3: return w2 / 2;
    default: return w2;
  }
}

}  // namespace

// Checks the picture header against the tile table's width and height, then walks the five group
// entries to place the 13 streams. On success each stream lies inside the tile and its index and
// data sizes fit it, which the later readers build on.
std::expected<TileHeader, RawError> parse_tile_header(Bytes tile, std::uint64_t width, std::uint64_t height) {
  if (tile.size() < 16) return std::unexpected(corrupt("tile shorter than its picture header"));
  const std::uint64_t word = be(tile, 8, 8);
  const std::uint64_t hs = word >> 48, vs = (word >> 32) & 0xFFFF, bbd = (word >> 20) & 0x3F,
                      nc = (word >> 13) & 7, nw = (word >> 10) & 7, np = word & 0x3FF;
  // vs is the height of one plane, half that of the tile, hence the factor 2. hs and vs are 16-bit
  // fields, so a tile wider than 65535 cannot match.
  if (hs != width || 2 * vs != height || bbd != 16 || nc != 3 || nw != 3 || np != 512)
    return std::unexpected(unsupported("picture header variant (HS " + std::to_string(hs) + ", VS " +
                                       std::to_string(vs) + ", BBD " + std::to_string(bbd) + ", NC " +
                                       std::to_string(nc) + ", NW " + std::to_string(nw) + ", NP " + binary(np) +
                                       ")"));
  TileHeader h;
  h.width = hs;
  h.vs = vs;
  // Streams begin at unit 8, which is byte 128: the group table starts at byte 48 and has five
  // entries of 16 bytes.
  std::uint64_t cursor = 8;
  for (std::uint8_t g = 0; g < 5; ++g) {
    const std::uint64_t entry = 48 + 16 * std::uint64_t{g};
    if (entry + 16 > tile.size()) return std::unexpected(corrupt("truncated group table"));
    if (tile[entry] != kGroupCounts[g]) return std::unexpected(unsupported("group stream count"));
    for (std::uint8_t i = 0; i < kGroupCounts[g]; ++i) {
      const std::uint64_t size = be(tile, entry + 1 + 3 * std::uint64_t{i}, 3);
      // Sizes are in 16-byte units and streams lie back to back, so a stream starts where the
      // sizes before it add up to.
      const std::uint64_t end = cursor + size;
      // The 2^60 test comes first so that 16 * end cannot wrap. The last test covers the stream
      // header read below, which the second would let through for a stream of size 0 at the tile's
      // end.
      if (end >= (std::uint64_t{1} << 60) || 16 * end > tile.size() || 16 * cursor + 16 > tile.size())
        return std::unexpected(corrupt("stream outside the tile"));
      const std::uint64_t index = be(tile, 16 * cursor, 2), data = be(tile, 16 * cursor + 2, 3);
      // The stream's first unit is its own header, leaving size - 1 units for index and data.
      // Using >= also rejects a size of 0.
      if (index + data >= size) return std::unexpected(corrupt("stream header sizes exceed the stream"));
      h.streams.push_back(StreamRef{cursor, size, index, data, g, i});
      cursor = end;
    }
  }
  return h;
}

// Finds s by decoding the first residual half until its bits run out and counting the lines. The
// residual suits this because it has one line per plane row, so the line count is the row count.
std::expected<std::uint32_t, RawError> first_half_shift(Bytes tile, std::uint64_t start, std::uint64_t index_size,
                                                        std::uint64_t w2) {
  if (start >= kUnitLimit || index_size > kUnitLimit || start + 1 + index_size > kUnitLimit)
    return std::unexpected(corrupt("stream position"));
  const std::uint64_t table = 16 * (start + 1);
  if (table + 2 > tile.size()) return std::unexpected(corrupt("index table outside the tile"));
  // The index table follows the stream's header unit, and its first 16 bits are the byte length of
  // the first half.
  const std::uint64_t length = be(tile, table, 2);
  const std::uint64_t at = 16 * (start + 1 + index_size);
  // at is compared first so that the subtraction cannot go below zero.
  if (at > tile.size() || length > tile.size() - at) return std::unexpected(corrupt("half outside the tile"));
  const RawError bad = unsupported("first-half row count outside 2..=7");
  if (length == 0) return std::unexpected(bad);
  llvc::HalfReader r(tile.subspan(static_cast<std::size_t>(at), static_cast<std::size_t>(length)));
  const std::uint64_t limit = 8 * length;
  for (std::uint32_t lines = 1; lines <= 7; ++lines) {
    auto line = llvc::vld_decode_line(r, limit, static_cast<std::size_t>(w2));
    if (!line) return std::unexpected(line.error());
    // Fewer than 8 unread bits count as the end of the half, the same tolerance decode_stream
    // applies. Five lines read by then give s = 3; a single line would make s negative and is
    // refused.
    if (limit - r.consumed() < 8) {
      if (lines == 1) return std::unexpected(bad);
      return lines - 2;
    }
  }
  return std::unexpected(bad);
}

// A phase is the parity of the rows that go to the low band at its level. s = 3 gives p1 = 1, p2 =
// 0, p3 = 0, and s = 0 gives 0, 1, 1.
Phases phases(std::uint32_t s) { return Phases{s % 2, (s & 2) == 0 ? 1u : 0u, s <= 1 ? 1u : 0u}; }

// The first half covers s + 2 rows and later ones 8 each, and halves are stored in pairs. With vs
// = 100 and s = 3, 95 rows remain, needing 12 more halves; 13 halves take 12 / 2 + 1 = 7 pairs,
// and the fourteenth half has no rows.
std::uint64_t tu_count(std::uint64_t vs, std::uint32_t s) {
  const std::uint64_t r = s + 2;
  const std::uint64_t x = r > vs ? 0 : vs - r;
  const std::uint64_t m = (x + 7) / 8;
  return m / 2 + 1;
}

// Sends rows of parity p to the low band and the others to the high band, renumbered to band rows
// in the same order. Rows 5 to 12 with p = 1 give low 2, 3, 4, 5 and high 3, 4, 5, 6.
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> split(std::span<const std::uint64_t> rows,
                                                                        std::uint32_t p) {
  std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> out;
  for (std::uint64_t c : rows) {
    if (c % 2 == p) {
      out.first.push_back((c - p) / 2);
    } else {
      out.second.push_back((c - (1 - p)) / 2);
    }
  }
  return out;
}

// Half k covers the rows from 8k + s - 6 up to but excluding 8k + s + 2, so neighbouring halves
// meet without gap or overlap. With s = 3, half 0 has rows 0 to 4 and half 1 rows 5 to 12.
// Clamping to vs shortens the last half or leaves it empty.
HalfRows half_layout(std::uint64_t k, std::uint32_t s, std::uint64_t vs, const Phases& p) {
  HalfRows h;
  const std::uint64_t lo = 8 * k + s;
  h.first_row = std::min(vs, lo >= 6 ? lo - 6 : 0);
  h.end_row = std::min(vs, lo + 2);
  std::vector<std::uint64_t> rows;
  for (std::uint64_t r = h.first_row; r < h.end_row; ++r) rows.push_back(r);
  // Each level splits the low rows of the level above, so the order matters. A full half of 8 rows
  // yields 4 + 4, then 2 + 2, then 1 + 1.
  std::tie(h.low1, h.high1) = split(rows, p.p1);
  std::tie(h.low2, h.high2) = split(h.low1, p.p2);
  std::tie(h.low3, h.high3) = split(h.low2, p.p3);
  return h;
}

// Reads the n index entries of a stream, two halves per entry, and turns their byte lengths into
// offsets from the tile start. The halves it returns lie inside the stream's data.
std::expected<std::vector<Half>, RawError> stream_halves(Bytes tile, const StreamRef& s, std::uint64_t n) {
  const std::uint64_t k = (s.group == 0 || s.group == 4) ? 1 : 3;
  // k is the number of quantiser indices per half. An entry holds two 16-bit lengths and 2 * k
  // indices of 4 bits, so it takes 4 + k bytes: 5 for groups 0 and 4, 7 for the others.
  const std::uint64_t e = 4 + k;
  if (s.start >= kUnitLimit || s.index_size > kUnitLimit || s.data_size > kUnitLimit)
    return std::unexpected(corrupt("stream position"));
  // The table must hold all n entries before any is read; this also bounds the reserve below by
  // the size of the tile's index. The division comes first so that n * e cannot wrap.
  if (n > kMax / e || n * e > 16 * s.index_size)
    return std::unexpected(corrupt("index table too small for the tile's TUs"));
  if (s.start + 1 + s.index_size > kUnitLimit || s.start + 1 + s.index_size + s.data_size > kUnitLimit)
    return std::unexpected(corrupt("stream position"));
  const std::uint64_t d0 = 16 * (s.start + 1 + s.index_size);
  if (d0 > tile.size()) return std::unexpected(corrupt("index table outside the tile"));
  const std::uint64_t d1 = d0 + 16 * s.data_size;
  if (d1 > tile.size()) return std::unexpected(corrupt("stream data outside the tile"));
  std::vector<Half> out;
  out.reserve(static_cast<std::size_t>(2 * n));
  // Halves are packed without gaps, so an offset is the running sum of the lengths before it. pos
  // stays at or below d1, which keeps d1 - pos from wrapping.
  std::uint64_t pos = d0;
  const std::uint64_t table = 16 * (s.start + 1);
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::uint64_t at = table + t * e;
    Half a, b;
    if (k == 1) {
      a.length = bits_at(tile, at, 0, 16);
      // These groups store one index per half; it is copied to all three fields so that Half has
      // one form for every group.
      a.q0 = a.q1 = a.q2 = bits_at(tile, at, 16, 4);
      b.length = bits_at(tile, at, 20, 16);
      b.q0 = b.q1 = b.q2 = bits_at(tile, at, 36, 4);
    } else {
      a.length = bits_at(tile, at, 0, 16);
      a.q0 = bits_at(tile, at, 16, 4), a.q1 = bits_at(tile, at, 20, 4), a.q2 = bits_at(tile, at, 24, 4);
      b.length = bits_at(tile, at, 28, 16);
      b.q0 = bits_at(tile, at, 44, 4), b.q1 = bits_at(tile, at, 48, 4), b.q2 = bits_at(tile, at, 52, 4);
    }
    for (Half* h : {&a, &b}) {
      h->offset = pos;
      if (h->length > d1 - pos) return std::unexpected(corrupt("half outside its stream's data"));
      pos += h->length;
      out.push_back(*h);
    }
  }
  return out;
}

// Decodes the lines of each half, using the row layout to know how many to expect. Halves and rows
// are paired by position, and any surplus on either side is ignored.
std::expected<std::vector<std::pair<Half, Lines>>, RawError> decode_stream(Bytes tile, const StreamRef& s,
                                                                           std::span<const Half> halves,
                                                                           std::span<const HalfRows> rows,
                                                                           std::size_t width) {
  std::vector<std::pair<Half, Lines>> out;
  const std::size_t pairs = std::min(halves.size(), rows.size());
  out.reserve(pairs);
  for (std::size_t k = 0; k < pairs; ++k) {
    const Half& h = halves[k];
    const HalfRows& hr = rows[k];
    if (h.offset > kMax - h.length) return std::unexpected(corrupt("half position"));
    if (h.offset + h.length > tile.size()) return std::unexpected(corrupt("half outside the tile"));
    std::uint64_t count = 0;
    // Group 0 has just the low rows. Groups 1 to 3 carry three bands, one on the low rows and two
    // on the high rows, hence low + 2 * high. A full half of 8 rows gives 1, 3, 6, 12 and 8 lines
    // for groups 0 to 4.
    switch (s.group) {
      case 0: count = hr.low3.size(); break;
      case 1: count = hr.low3.size() + 2 * hr.high3.size(); break;
      case 2: count = hr.low2.size() + 2 * hr.high2.size(); break;
      case 3: count = hr.low1.size() + 2 * hr.high1.size(); break;
      default: count = hr.end_row - hr.first_row; break;
    }
    Lines lines;
    if (count > 0) {
      llvc::HalfReader r(tile.subspan(static_cast<std::size_t>(h.offset), static_cast<std::size_t>(h.length)));
      const std::uint64_t limit = 8 * h.length;
      lines.reserve(static_cast<std::size_t>(count));
      for (std::uint64_t i = 0; i < count; ++i) {
        auto line = llvc::vld_decode_line(r, limit, width);
        if (!line) return std::unexpected(line.error());
        if (r.consumed() > limit) return std::unexpected(corrupt("line runs past its half"));
        lines.push_back(std::move(*line));
      }
      // The last line must end within the half's final byte, otherwise the expected row count and
      // the data disagree. A half of 10 bytes must use 73 to 80 bits. A half that has rows but
      // zero length fails as well.
      if (r.consumed() <= (limit >= 8 ? limit - 8 : 0)) return std::unexpected(corrupt("half ends early"));
    }
    out.emplace_back(h, std::move(lines));
  }
  return out;
}

// Rebuilds a magnitude near the middle of its quantiser step, one less when it is odd, and
// restores the sign. With q = 2, m = 3 gives (7 << 1) - 1 = 13 and m = 4 gives 9 << 1 = 18. Zero
// stays zero.
std::int32_t dequantise(std::int32_t m, std::uint32_t q) {
  if (q == 0 || m == 0) return m;
  // Widened before negation, since the smallest 32-bit value has no positive 32-bit counterpart.
  const std::int64_t a = m < 0 ? -static_cast<std::int64_t>(m) : m;
  // The cap at 30 keeps the shifted 64-bit value from overflowing; the result is then limited to
  // the 32-bit maximum.
  const std::uint32_t e = std::min<std::uint32_t>(q - 1, 30);
  const std::int64_t mag = std::min<std::int64_t>(((2 * a + 1) << e) - (a % 2), std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(m < 0 ? -mag : mag);
}

namespace {

// row_span checks that band row r lies inside the band and returns its start.
std::expected<std::size_t, RawError> row_span(const llvc::Plane& band, std::uint64_t r) {
  if (band.width != 0 && r > kMax / band.width) return std::unexpected(corrupt("band row"));
  const std::uint64_t start = r * band.width;
  if (start > band.samples.size() || band.width > band.samples.size() - start)
    return std::unexpected(corrupt("band row outside its band"));
  return static_cast<std::size_t>(start);
}

}  // namespace

// One cursor runs through the lines across all targets, so the targets must be listed in coded
// order. Lines beyond the listed rows are left unread, while too few are an error.
std::expected<void, RawError> fill(const std::array<BandRows, 3>& targets, const Lines& lines) {
  std::size_t cursor = 0;
  for (const BandRows& t : targets) {
    for (std::uint64_t r : *t.rows) {
      if (cursor >= lines.size()) return std::unexpected(corrupt("half holds fewer lines than rows"));
      const auto& line = lines[cursor++];
      auto start = row_span(*t.band, r);
      if (!start) return std::unexpected(start.error());
      const std::size_t n = std::min(line.size(), t.band->width);
      for (std::size_t i = 0; i < n; ++i) t.band->samples[*start + i] = dequantise(line[i], t.q);
    }
  }
  return {};
}

// Decodes all streams first, then assembles each component's bands and inverts the wavelet. The
// row layout depends on s alone and not on the stream, so one list of 2 * n halves serves all 13.
std::expected<TilePlanes, RawError> decode_tile_planes(Bytes tile, const TileHeader& header, std::uint32_t s,
                                                       std::uint64_t n) {
  const std::size_t w2 = static_cast<std::size_t>(header.width / 2);
  const std::uint64_t vs = header.vs;
  const Phases p = phases(s);
  std::vector<HalfRows> rows;
  rows.reserve(static_cast<std::size_t>(2 * n));
  for (std::uint64_t k = 0; k < 2 * n; ++k) rows.push_back(half_layout(k, s, vs, p));

  using Decoded = std::expected<std::vector<std::pair<Half, Lines>>, RawError>;
  // Each task stores its result or error in its own slot, so no lock is needed; the errors are
  // examined after the loop.
  std::vector<Decoded> streams(header.streams.size(), Decoded{});
  base::parallel_for_each(header.streams.size(), [&](std::size_t i) {
    const StreamRef& ref = header.streams[i];
    auto halves = stream_halves(tile, ref, n);
    if (!halves) {
      streams[i] = std::unexpected(halves.error());
      return;
    }
    streams[i] = decode_stream(tile, ref, *halves, rows, line_width(ref.group, w2));
  });
  for (const auto& st : streams)
    if (!st) return std::unexpected(st.error());
  if (streams.size() < 13) return std::unexpected(corrupt("missing residual stream"));

  // Counts the rows below total whose parity is phase, matching what split sends to the low band:
  // 5 rows give 3 for phase 0 and 2 for phase 1. The remainder is the height of the high bands.
  auto count = [](std::uint64_t total, std::uint32_t phase) { return total + 1 >= phase ? (total + 1 - phase) / 2 : 0; };
  const std::uint64_t I = count(vs, p.p1), J = count(I, p.p2), K = count(J, p.p3);
  const std::size_t wb3 = w2 / 8, wb2 = w2 / 4, wb1 = w2 / 2;

  std::array<std::expected<llvc::Plane, RawError>, 3> comps{llvc::Plane{}, llvc::Plane{}, llvc::Plane{}};
  base::parallel_for_each(3, [&](std::size_t c) {
    auto build = [&]() -> std::expected<llvc::Plane, RawError> {
      using llvc::Plane;
      Plane ll3 = Plane::zeros(wb3, K), hl3 = Plane::zeros(wb3, K), lh3 = Plane::zeros(wb3, J - K),
            hh3 = Plane::zeros(wb3, J - K), hl2 = Plane::zeros(wb2, J), lh2 = Plane::zeros(wb2, I - J),
            hh2 = Plane::zeros(wb2, I - J), hl1 = Plane::zeros(wb1, I), lh1 = Plane::zeros(wb1, vs - I),
            hh1 = Plane::zeros(wb1, vs - I);
      const auto& s0 = *streams[c];
      const auto& s3 = *streams[3 + c];
      const auto& s6 = *streams[6 + c];
      const auto& s9 = *streams[9 + c];
      for (std::size_t k = 0; k < rows.size(); ++k) {
        const HalfRows& hr = rows[k];
        if (k >= s0.size()) return std::unexpected(corrupt("missing half"));
        const auto& [half, lines] = s0[k];
        // LL3 samples are used as decoded, without dequantising, so a nonzero index is refused.
        if (half.q0 != 0) return std::unexpected(unsupported("LL3 quantiser index"));
        const std::size_t take = std::min(lines.size(), hr.low3.size());
        for (std::size_t i = 0; i < take; ++i) {
          auto start = row_span(ll3, hr.low3[i]);
          if (!start) return std::unexpected(start.error());
          // LL3 is coded as differences from the left neighbour, restarting on each row at 2048
          // for component 0 and at 0 for the others. Differences 5, -3, 1 in component 0 give
          // 2053, 2050, 2051.
          std::int32_t pred = c == 0 ? 2048 : 0;
          const std::size_t m = std::min(lines[i].size(), wb3);
          for (std::size_t x = 0; x < m; ++x) {
            const std::int64_t v = std::int64_t{pred} + lines[i][x];
            pred = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                                       std::numeric_limits<std::int32_t>::max()));
            ll3.samples[*start + x] = pred;
          }
        }
        struct Level {
          const std::vector<std::pair<Half, Lines>>* stream;
          Plane *hl, *lh, *hh;
          const std::vector<std::uint64_t>*low, *high;
        };
        // Pairs a stream with the bands and rows of its level. HL uses the low rows, while LH and
        // HH share the high rows but have their own quantiser index.
        const Level levels[3] = {{&s3, &hl3, &lh3, &hh3, &hr.low3, &hr.high3},
                                 {&s6, &hl2, &lh2, &hh2, &hr.low2, &hr.high2},
                                 {&s9, &hl1, &lh1, &hh1, &hr.low1, &hr.high1}};
        for (const Level& l : levels) {
          if (k >= l.stream->size()) return std::unexpected(corrupt("missing half"));
          const auto& [h, ls] = (*l.stream)[k];
          auto ok = fill({BandRows{l.hl, l.low, h.q0}, BandRows{l.lh, l.high, h.q1}, BandRows{l.hh, l.high, h.q2}}, ls);
          if (!ok) return std::unexpected(ok.error());
        }
      }
      // Coarsest level first: each inverse step yields the LL band the next one needs, with the
      // phase of its own level, so p3, p2, p1 must match the splits in half_layout.
      auto ll2 = llvc::inverse_53_2d(ll3, lh3, hl3, hh3, p.p3);
      if (!ll2) return std::unexpected(ll2.error());
      auto ll1 = llvc::inverse_53_2d(*ll2, lh2, hl2, hh2, p.p2);
      if (!ll1) return std::unexpected(ll1.error());
      return llvc::inverse_53_2d(*ll1, lh1, hl1, hh1, p.p1);
    };
    comps[c] = build();
  });
  for (const auto& c : comps)
    if (!c) return std::unexpected(c.error());

  TilePlanes out;
  out.c0 = std::move(*comps[0]);
  out.c1 = std::move(*comps[1]);
  out.c2 = std::move(*comps[2]);
  out.residual = llvc::Plane::zeros(w2, static_cast<std::size_t>(vs));
  const auto& s12 = *streams[12];
  // The residual has no wavelet bands, so line i of a half goes straight to plane row first_row +
  // i.
  for (std::size_t k = 0; k < std::min(s12.size(), rows.size()); ++k) {
    const auto& [half, lines] = s12[k];
    const HalfRows& hr = rows[k];
    const std::uint64_t count_rows = hr.end_row > hr.first_row ? hr.end_row - hr.first_row : 0;
    for (std::size_t i = 0; i < std::min<std::uint64_t>(lines.size(), count_rows); ++i) {
      auto start = row_span(out.residual, hr.first_row + i);
      if (!start) return std::unexpected(start.error());
      const std::size_t m = std::min(lines[i].size(), w2);
      for (std::size_t x = 0; x < m; ++x) out.residual.samples[*start + x] = dequantise(lines[i][x], half.q0);
    }
  }
  return out;
}

// Undoes a lifting step between the two diagonal sample sets of a 2x2 cell, adds the other two
// samples as offsets, and sends all four through the curve. Planes of w x h give 2w x 2h samples.
std::expected<std::vector<std::uint16_t>, RawError> reconstruct(const TilePlanes& planes) {
  const std::size_t w = planes.c0.width, h = planes.c0.height;
  if (w != 0 && h > std::numeric_limits<std::size_t>::max() / w) return std::unexpected(corrupt("tile size"));
  const std::size_t n = w * h;
  // All four planes must share one size, because the loops below index them with the same offsets.
  for (const llvc::Plane* p : {&planes.c1, &planes.c2, &planes.residual})
    if (p->width != w || p->height != h || p->samples.size() != n) return std::unexpected(corrupt("plane size mismatch"));
  if (planes.c0.samples.size() != n) return std::unexpected(corrupt("plane size mismatch"));
  std::vector<std::uint16_t> out(4 * n, 0);
  if (n == 0) return out;
  const auto& curve = arw6_curve::table();
  const auto& e = planes.residual.samples;
  // Rounds toward minus infinity, where C++ division rounds toward zero: floor_div(-1, 8) is -1,
  // not 0.
  auto floor_div = [](std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
  std::vector<std::int64_t> g(n);
  internal::RowBound bound(4 * std::uint64_t{n});
  for (std::size_t r = 0; r < h; ++r) {
    if (auto stop = bound.stop()) return std::unexpected(*stop);
    const std::size_t rp = r == 0 ? 0 : r - 1;
    for (std::size_t c = 0; c < w; ++c) {
      const std::size_t cn = std::min(c + 1, w - 1);
      // Takes back a rounded eighth of the four surrounding residuals, repeating the edge row or
      // column at the border. Four residuals of 3 sum to 12, plus 4 makes 16, so 2 is subtracted
      // from c0.
      const std::int64_t sum = std::int64_t{e[rp * w + c]} + e[rp * w + cn] + e[r * w + c] + e[r * w + cn] + 4;
      g[r * w + c] = std::int64_t{planes.c0.samples[r * w + c]} - floor_div(sum, 8);
    }
  }
  auto clip = [](std::int64_t v) { return static_cast<std::size_t>(std::clamp<std::int64_t>(v, 0, 4095)); };
  const std::size_t ow = 2 * w;
  // g has to be complete before this pass, since row i also reads row i + 1. Row i writes only
  // output rows 2 * i and 2 * i + 1, so the ranges do not collide.
  base::parallel_for(h, 16, [&](std::size_t b, std::size_t end) {
    for (std::size_t i = b; i < end; ++i) {
      const std::size_t in = std::min(i + 1, h - 1);
      for (std::size_t j = 0; j < w; ++j) {
        const std::size_t jp = j == 0 ? 0 : j - 1;
        const std::int64_t gij = g[i * w + j];
        // The bottom-left sample is predicted from its four diagonal neighbours in g, then
        // corrected by the residual.
        const std::int64_t a =
            floor_div(gij + g[i * w + jp] + g[in * w + jp] + g[in * w + j], 4) + e[i * w + j];
        // The mean is taken from clipped values and serves as base for the other two samples,
        // whose planes hold half the offset. With a = 1003 and gij = 1000, m is 1001; a c1 value
        // of -20 gives 961, which the curve leaves unchanged.
        const std::int64_t m = floor_div(static_cast<std::int64_t>(clip(a) + clip(gij)), 2);
        std::uint16_t* top = out.data() + 2 * i * ow + 2 * j;
        std::uint16_t* bottom = top + ow;
        top[0] = curve[clip(m + 2 * std::int64_t{planes.c1.samples[i * w + j]})];
        top[1] = curve[clip(gij)];
        bottom[0] = curve[clip(a)];
        bottom[1] = curve[clip(m + 2 * std::int64_t{planes.c2.samples[i * w + j]})];
      }
    }
  });
  return out;
}

namespace {

// Runs one tile from header to samples. s is measured on the residual stream first because
// tu_count and all row layouts depend on it.
std::expected<std::vector<std::uint16_t>, RawError> decode_tile(Bytes tile, const TileEntry& t) {
  auto header = parse_tile_header(tile, t.width, t.height);
  if (!header) return std::unexpected(header.error());
  const std::uint64_t vs = header->vs;
  // A width divisible by 16 makes w2 divisible by 8, so the level 3 band width is exact.
  if (t.width % 16 != 0 || vs == 0 || (t.width / 2) * vs > kImageLimit)
    return std::unexpected(unsupported("tile geometry"));
  if (header->streams.size() < 13) return std::unexpected(corrupt("missing residual stream"));
  const StreamRef& res = header->streams[12];
  auto s = first_half_shift(tile, res.start, res.index_size, t.width / 2);
  if (!s) return std::unexpected(s.error());
  auto planes = decode_tile_planes(tile, *header, *s, tu_count(vs, *s));
  if (!planes) return std::unexpected(planes.error());
  return reconstruct(*planes);
}

// The table stores no tile length: a tile runs to the next tile's offset or to the strip's end.
// This is why decode insists on rising offsets.
std::expected<Bytes, RawError> tile_bytes(Bytes strip, const std::vector<TileEntry>& tiles, std::size_t k) {
  const std::uint64_t start = tiles[k].offset;
  const std::uint64_t end = k + 1 < tiles.size() ? tiles[k + 1].offset : strip.size();
  if (end < start || end > strip.size()) return std::unexpected(corrupt("tile outside strip"));
  return strip.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

// Validates the whole tile table before decoding, so later steps can assume tiles that are
// disjoint, inside the image and cover it. With info_only it checks headers, shift and index
// tables, then returns empty samples.
std::expected<raw::Samples<std::uint16_t>, RawError> decode(Bytes strip, std::uint64_t width, std::uint64_t height,
                                                          bool info_only) {
  const RawError truncated = corrupt("truncated tile table");
  if (strip.size() < 4) return std::unexpected(truncated);
  const std::uint64_t count = le(strip, 0, 4);
  if (count < 1 || count > 16) return std::unexpected(unsupported("tile count outside 1..=16"));
  if (strip.size() < 32) return std::unexpected(truncated);
  std::vector<TileEntry> tiles;
  std::uint64_t area_sum = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    // Entries of 24 bytes start at byte 8: an 8-byte offset, then x, y, width and height in 4
    // bytes each.
    if (strip.size() < 8 + 24 * (k + 1)) return std::unexpected(truncated);
    const std::uint64_t at = 8 + 24 * k;
    TileEntry t{le(strip, at, 8), le(strip, at + 8, 4), le(strip, at + 12, 4), le(strip, at + 16, 4),
                le(strip, at + 20, 4)};
    if (t.offset >= strip.size()) return std::unexpected(corrupt("tile offset outside the strip"));
    if (k >= 1 && t.offset <= tiles.back().offset) return std::unexpected(corrupt("tile offsets do not increase"));
    // Even positions and heights keep the 2x2 cells written by reconstruct aligned with those of
    // the image.
    if (t.width == 0 || t.height == 0 || t.width % 16 != 0 || t.x % 2 != 0 || t.y % 2 != 0 || t.height % 2 != 0)
      return std::unexpected(unsupported("tile geometry"));
    // All four values come from 32-bit fields, so neither these sums nor width * height below can
    // wrap in 64 bits.
    if (t.x + t.width > width || t.y + t.height > height) return std::unexpected(corrupt("tile outside the image"));
    if (t.width * t.height > kImageLimit) return std::unexpected(RawError::limit("ARW6 tile too large"));
    if (area_sum > kMax - t.width * t.height) return std::unexpected(RawError::limit("ARW6 tiles too large"));
    area_sum += t.width * t.height;
    tiles.push_back(t);
  }
  for (std::size_t i = 0; i < tiles.size(); ++i)
    for (std::size_t j = i + 1; j < tiles.size(); ++j) {
      const TileEntry &a = tiles[i], &b = tiles[j];
      // Rectangles are half-open: a tile ending at x = 512 and another starting there touch
      // without overlapping.
      if (a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height)
        return std::unexpected(corrupt("tiles overlap"));
    }
  // Tiles inside the image that do not overlap and whose areas add up to the image's area must
  // cover it exactly, so equal sums are enough.
  if ((width != 0 && height > kMax / width) || width * height != area_sum)
    return std::unexpected(corrupt("tiles do not cover the image"));
  // A line of the code costs a few bits whatever its width: the samples are
  // made only for a strip of at least one byte per 512 of them.
  if (area_sum / 512 > strip.size()) return std::unexpected(corrupt("strip too short for the image"));

  if (info_only) {
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      auto tile = tile_bytes(strip, tiles, k);
      if (!tile) return std::unexpected(tile.error());
      auto header = parse_tile_header(*tile, tiles[k].width, tiles[k].height);
      if (!header) return std::unexpected(header.error());
      if (header->streams.size() < 13) return std::unexpected(corrupt("missing residual stream"));
      const StreamRef& res = header->streams[12];
      auto s = first_half_shift(*tile, res.start, res.index_size, tiles[k].width / 2);
      if (!s) return std::unexpected(s.error());
      const std::uint64_t n = tu_count(header->vs, *s);
      for (const StreamRef& ref : header->streams)
        if (auto h = stream_halves(*tile, ref, n); !h) return std::unexpected(h.error());
    }
    return raw::Samples<std::uint16_t>{};
  }

  // Every tile's samples, then the image they are copied into; and on
  // each thread a tile's planes and its reconstruction (kTileBytes a pixel
  // of the largest tile).
  std::uint64_t largest = 0;
  for (const TileEntry& t : tiles) largest = std::max(largest, t.width * t.height);
  // Checked before the large allocations. The factor 4 is two bytes per pixel for the tile results
  // plus two for the output image, which exist at the same time.
  if (auto ok = internal::hold_decode(width, height, 4 * area_sum + internal::on_threads(kTileBytes * largest, tiles.size()));
      !ok)
    return std::unexpected(ok.error());
  std::vector<std::expected<std::vector<std::uint16_t>, RawError>> results(tiles.size(), std::vector<std::uint16_t>{});
  base::parallel_for_each(tiles.size(), [&](std::size_t k) {
    auto tile = tile_bytes(strip, tiles, k);
    if (!tile) {
      results[k] = std::unexpected(tile.error());
      return;
    }
    results[k] = decode_tile(*tile, tiles[k]);
  });
  auto out = raw::zeroed_samples<std::uint16_t>(static_cast<std::size_t>(width * height));
  // Copying is serial and in table order, so when several tiles fail, the error of the first one
  // in the table is returned.
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    if (!results[k]) return std::unexpected(results[k].error());
    const auto& s = *results[k];
    const TileEntry& t = tiles[k];
    const std::uint64_t rows = s.size() / t.width;
    for (std::uint64_t r = 0; r < rows; ++r) {
      const std::uint64_t y = t.y + r;
      // Both tests come before y * width + t.x is formed, so the position cannot wrap and slip
      // past the size check.
      if (y != 0 && width > kMax / y) return std::unexpected(corrupt("tile placement"));
      if (y * width > kMax - t.x) return std::unexpected(corrupt("tile placement"));
      const std::uint64_t at = y * width + t.x;
      if (at + t.width > out.size()) return std::unexpected(corrupt("tile outside image"));
      std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(r * t.width), t.width,
                  out.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return out;
}

}  // namespace raw::vendor::arw6
