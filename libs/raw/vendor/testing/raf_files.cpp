// RAF files and the compressed RAF coding run forwards.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "raw/vendor/testing/files.hpp"

namespace raw::vendor::testing::raf {

using tiff::Value;

namespace {

// Appends the low n bytes of v, most significant first. Higher bytes are dropped silently, so
// 0x12345 with n = 2 appends 23 45.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = n; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Overwrites four bytes in place and never grows out, so at + 4 must lie within it.
void set_be32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::vector<std::uint8_t> preview_jpeg(std::uint16_t orientation) {
  tiff::writer::IfdBuilder ifd0;
  ifd0.set(271, Value::ascii("FUJIFILM")).set(272, Value::ascii("X-T3")).set(274, Value::shorts({orientation}));
  auto tiff_bytes = write_tiff(tiff::ByteOrder::Big, 42, {ifd0});
  std::vector<std::uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE1};
  // The segment length counts its own two bytes and the six of the Exif marker as well as the
  // TIFF, hence the 8.
  put_be(out, tiff_bytes.size() + 8, 2);
  out.insert(out.end(), {'E', 'x', 'i', 'f', 0, 0});
  out.insert(out.end(), tiff_bytes.begin(), tiff_bytes.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace

std::vector<std::uint8_t> be16_pair(std::uint16_t a, std::uint16_t b) {
  std::vector<std::uint8_t> out;
  put_be(out, a, 2);
  put_be(out, b, 2);
  return out;
}

std::vector<std::uint8_t> xtrans_record() {
  static const char* const rows[] = {"GGRGGB", "GGBGGR", "BRGRBG", "GGBGGR", "GGRGGB", "RBGBRG"};
  std::vector<std::uint8_t> cells;
  for (const char* r : rows)
    for (const char* p = r; *p; ++p) cells.push_back(*p == 'R' ? 0 : *p == 'G' ? 1 : 2);
  // The cells are stored last first, so the record begins with the bottom row read from right to
  // left: 1 0 2 1 2 0.
  std::reverse(cells.begin(), cells.end());
  return cells;
}

std::vector<std::uint8_t> file(const Options& o) {
  // Raw data section: a TIFF whose IFD0 points (0xF000) at the raw IFD,
  // which sits at offset 8 with the strip after it.
  Node raw;
  // Entries keep the order of these calls. 0xF007 is patched by index further down, so an entry
  // added ahead of it must also change that index.
  auto add = [&](std::uint16_t tag, Value v) { raw.entries.emplace_back(tag, std::move(v)); };
  add(0xF001, Value::longs({static_cast<std::uint32_t>(o.width)}));
  add(0xF002, Value::longs({static_cast<std::uint32_t>(o.height)}));
  add(0xF003, Value::longs({o.bits}));
  if (o.stride_words) add(0xF005, Value::longs({*o.stride_words}));
  if (o.packing) add(0xF006, Value::longs({*o.packing}));
  add(0xF007, Value::longs({0}));
  add(0xF008, Value::longs({static_cast<std::uint32_t>(o.strip.size())}));
  if (o.black) add(0xF00A, Value::doubles(*o.black));
  if (o.distortion) add(0xF00B, Value::doubles(*o.distortion));
  if (o.wb) add(0xF00E, Value::doubles(*o.wb));
  if (o.vignetting) add(0xF010, Value::doubles(*o.vignetting));
  // The strip offset depends on the size of the IFD that holds it, so the IFD is first built with
  // offset 0 just to measure it.
  auto blob = ifd_blob({}, tiff::ByteOrder::Little, raw, 8);
  // Rounds up to a multiple of 16: 100 bytes become 112, which puts the strip at 8 + 112 = 120
  // within the section.
  blob.resize((blob.size() + 15) / 16 * 16, 0);
  const auto strip_at = static_cast<std::uint32_t>(8 + blob.size());
  // 0xF007 follows three fixed entries and whichever of 0xF005 and 0xF006 are present, so its
  // index is 3, 4 or 5. The new value is again a single long, so the rebuilt IFD needs no other
  // room than the measured one.
  raw.entries[o.stride_words ? (o.packing ? 5 : 4) : (o.packing ? 4 : 3)].second = Value::longs({strip_at});
  blob = ifd_blob({}, tiff::ByteOrder::Little, raw, 8);
  blob.resize(strip_at - 8, 0);
  blob.insert(blob.end(), o.strip.begin(), o.strip.end());
  tiff::writer::IfdBuilder ifd0;
  ifd0.set(0xF000, Value::longs({8}));
  auto section = write_tiff(tiff::ByteOrder::Big, 42, {ifd0}, blob);

  std::vector<std::uint8_t> cfa;
  put_be(cfa, o.records.size(), 4);
  for (const auto& [tag, data] : o.records) {
    put_be(cfa, tag, 2);
    put_be(cfa, data.size(), 2);
    cfa.insert(cfa.end(), data.begin(), data.end());
  }
  const auto jpeg = o.jpeg ? preview_jpeg(o.orientation) : std::vector<std::uint8_t>{};

  std::vector<std::uint8_t> out(148, 0);
  std::memcpy(out.data(), "FUJIFILMCCD-RAW 0201FF383501", 28);
  // A longer model is cut at 32 bytes; a shorter one leaves zeros behind it.
  for (std::size_t i = 0; i < o.model.size() && i < 32; ++i) out[28 + i] = static_cast<std::uint8_t>(o.model[i]);
  set_be32(out, 108, o.mode);
  // Appends a part and records its offset and length in the header. The offset is the size of out
  // before the insert, so the fields are written first. An empty part leaves both fields 0.
  auto place = [&](const std::vector<std::uint8_t>& data, std::size_t at) {
    if (data.empty()) return;
    set_be32(out, at, static_cast<std::uint32_t>(out.size()));
    set_be32(out, at + 4, static_cast<std::uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
  };
  place(jpeg, 84);
  place(cfa, 92);
  place(section, 100);
  return out;
}

// Packs two 12-bit samples into three bytes, low bits first: 0xABC and 0x123 give BC 3A 12. height
// must be at least 1. A stride of 0 means tightly packed rows, and the last row carries no stride
// padding.
std::vector<std::uint8_t> pack_lsb12(std::span<const std::uint16_t> s, std::size_t width, std::size_t height,
                                     std::size_t stride) {
  const std::size_t row = (width * 12 + 7) / 8;
  if (stride == 0) stride = row;
  std::vector<std::uint8_t> out(stride * (height - 1) + row, 0);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; x += 2) {
      const std::uint16_t a = s[y * width + x], b = x + 1 < width ? s[y * width + x + 1] : 0;
      std::uint8_t* p = out.data() + y * stride + 3 * (x / 2);
      p[0] = static_cast<std::uint8_t>(a);
      p[1] = static_cast<std::uint8_t>((a >> 8 & 0xF) | (b & 0xF) << 4);
      // With an odd width the last pair has one real sample and the row ends after its second
      // byte. For width 3 a row is 5 bytes and this index would be 5.
      if (3 * (x / 2) + 2 < row) p[2] = static_cast<std::uint8_t>(b >> 4);
    }
  return out;
}

// Same row and stride rules as pack_lsb12, but for any sample width and with another byte order. A
// full group of bytes 1 2 3 4 is stored as 4 3 2 1.
std::vector<std::uint8_t> pack_reversed(std::span<const std::uint16_t> s, std::size_t width, std::size_t height,
                                        std::uint32_t bits, std::size_t stride) {
  const std::size_t row = (width * bits + 7) / 8;
  if (stride == 0) stride = row;
  std::vector<std::uint8_t> out(stride * (height - 1) + row, 0);
  for (std::size_t y = 0; y < height; ++y) {
    // The most-significant-first bit stream, then each group of four
    // bytes reversed (the last group as if padded to four).
    std::vector<std::uint8_t> msb((row + 3) / 4 * 4, 0);
    std::size_t bit = 0;
    for (std::size_t x = 0; x < width; ++x)
      for (std::uint32_t i = bits; i-- > 0; ++bit)
        if ((s[y * width + x] >> i) & 1) msb[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    std::vector<std::uint8_t> stored(msb.size());
    for (std::size_t g = 0; g < msb.size(); g += 4)
      for (std::size_t k = 0; k < 4; ++k) stored[g + k] = msb[g + 3 - k];
    std::copy_n(stored.begin(), row, out.begin() + static_cast<std::ptrdiff_t>(y * stride));
  }
  return out;
}

namespace {

// Adaptive statistics of one context: a sums the coded magnitudes, n counts them. Together they
// set how many low bits the next code in that context writes plainly.
struct Cell {
  std::uint32_t a = 0, n = 0;
};

struct StepK {
  std::int64_t levels;
  std::uint32_t b, e, start;
};

// Derives the coding constants for quantiser step s, where values are coded in units of 2s + 1.
// For 14 bits, s = 0 gives 16384 levels, b = 14, e = 41 and start = 256; s = 1 gives 5462, 13, 42
// and 85.
StepK step(std::uint32_t s, std::uint32_t bits) {
  const std::int64_t maxval = (std::int64_t{1} << bits) - 1;
  const std::int64_t r = (maxval + 2 * std::int64_t{s}) / (2 * std::int64_t{s} + 1);
  std::uint32_t b = 0;
  while ((std::int64_t{1} << b) <= r) ++b;
  return {r + 1, b, 4 * bits - b - 1, std::max<std::uint32_t>(2, static_cast<std::uint32_t>((r + 1 + 32) / 64))};
}

// Writes bits most significant first and opens a zero byte whenever the last one is full, so the
// unused tail of the final byte stays 0.
struct BitWriter {
  std::vector<std::uint8_t> bytes;
  std::size_t bit = 0;
  void put(std::uint32_t v, std::uint32_t n) {
    for (std::uint32_t i = n; i-- > 0; ++bit) {
      if (bit % 8 == 0) bytes.push_back(0);
      if ((v >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
  }
};

// Bit x % 4 of kMasks[pair][line] tells whether that position holds a sample. Cleared bits mark
// positions that are only predicted. The table must agree with kRows and place, or stripe meets a
// coded position without a target and fails.
constexpr std::uint8_t kMasks[6][2] = {{0x0a, 0x0f}, {0x0f, 0x0a}, {0x0e, 0x0a}, {0x0f, 0x0b}, {0x0b, 0x0f}, {0x0a, 0x0e}};
const char* const kRows[6] = {"GGRGGB", "GGBGGR", "BRGRBG", "GGBGGR", "GGRGGB", "RBGBRG"};

// Where row r, column x of a group lives: (pair, line of the pair, position).
std::array<std::size_t, 3> place(bool xtrans, std::size_t r, std::size_t x) {
  if (!xtrans) return {r, x % 2, x / 2};
  const char c = kRows[r][x % 6];
  // Three columns share two positions: column 0 of each three takes the first, columns 1 and 2 the
  // second. Column 5 gives 2 * 1 + 1 = 3.
  const std::size_t pos = 2 * (x / 3) + (x % 3 != 0);
  if (c == 'G') return {r, r % 2 == 0 ? 1u : 0u, pos};
  if (c == 'R') return {r / 2 * 2, 0, pos};
  return {r / 2 * 2 + 1, 1, pos};
}

// Codes one 768-column stripe and returns its bit stream with the rows a decoder would rebuild.
// Prediction works on rebuilt values, not on the input, so quantisation errors don't pile up.
// Non-empty steps need one entry per group of six rows.
std::optional<std::pair<std::vector<std::uint8_t>, std::vector<std::vector<std::uint16_t>>>> stripe(
    std::span<const std::uint16_t> mosaic, std::size_t width, std::size_t height, std::size_t x0, std::uint32_t bits,
    bool xtrans, const std::vector<std::uint8_t>& steps) {
  const std::int64_t maxval = (std::int64_t{1} << bits) - 1;
  const std::size_t w = xtrans ? 512 : 384;
  BitWriter out;
  // Indexed by pair % 3, position parity and |context|. Contexts reach 9 * 4 + 4 = 40 here and 3 *
  // 1 + 1 = 4 in fine, hence 41 and 5 cells.
  std::array<std::array<std::array<Cell, 41>, 2>, 3> main{};
  std::array<std::array<std::array<std::array<Cell, 5>, 2>, 3>, 3> fine{};
  for (std::uint32_t t = 0; t < 3; ++t)
    for (auto& slot : fine[t])
      for (auto& par : slot) par.fill(Cell{step(t, bits).start, 1});
  std::array<std::vector<std::vector<std::int64_t>>, 3> lists;
  for (auto& l : lists) l.assign(2, std::vector<std::int64_t>(w + 2, 0));
  std::vector<std::vector<std::uint16_t>> rows_out;
  std::uint32_t prev_q = 0;
  for (std::size_t g = 0; g < height / 6; ++g) {
    const std::uint32_t q = steps.empty() ? 0 : steps[g];
    // The starting sum depends on the step, so main restarts when the step changes. The fine
    // tables have fixed steps and run on through the whole stripe.
    if (g == 0 || q != prev_q)
      for (auto& slot : main)
        for (auto& par : slot) par.fill(Cell{step(q, bits).start, 1});
    prev_q = q;
    const std::int64_t qi = q, t1 = 3 * qi + 18, t2 = 5 * qi + 67, t3 = 7 * qi + 276;
    // Targets of every coded line position of the group.
    std::vector<std::array<std::vector<std::int64_t>, 2>> target(6);
    // -1 marks a position that no sample maps to. Columns past the image width get 0 instead,
    // since the stripe is still coded in full.
    for (auto& t : target) t = {std::vector<std::int64_t>(w, -1), std::vector<std::int64_t>(w, -1)};
    for (std::size_t r = 0; r < 6; ++r)
      for (std::size_t x = 0; x < 768; ++x) {
        const auto [p, k, pos] = place(xtrans, r, x);
        const std::size_t col = x0 + x, row = 6 * g + r;
        target[p][k][pos] = col < width ? mosaic[row * width + col] : 0;
      }
    std::array<std::array<std::size_t, 2>, 6> at{};
    for (std::size_t p = 0; p < 6; ++p) {
      const std::size_t colours[2] = {p % 2, p % 2 + 1};
      for (std::size_t k = 0; k < 2; ++k) {
        auto& l = lists[colours[k]];
        std::vector<std::int64_t> line(w + 2, 0);
        // Position x lives at index x + 1. The two border cells repeat the ends of the previous
        // line of the same colour, so neighbour reads need no edge case.
        line[0] = l.back()[1];
        line[w + 1] = l.back()[w];
        l.push_back(line);
        at[p][k] = l.size() - 1;
      }
      auto code_at = [&](std::size_t x) -> bool {
        for (std::size_t k = 0; k < 2; ++k) {
          auto& l = lists[colours[k]];
          auto& cur = l[at[p][k]];
          const auto& pl = l[at[p][k] - 1];
          const auto& ql = l[at[p][k] - 2];
          const std::int64_t a = cur[x], gg = cur[x + 2], b = pl[x + 1], c = pl[x], d = pl[x + 2], f = ql[x + 1];
          std::int64_t pred, d1, d2;
          // Even positions use only earlier lines: of the three neighbours of b, the one farthest
          // from it is left out. With b = 100, c = 140, d = 104 and f = 98, c drops out and the
          // result is (104 + 98 + 200) >> 2 = 100.
          if (x % 2 == 0) {
            const std::int64_t cb = std::abs(c - b), db = std::abs(d - b), fb = std::abs(f - b);
            pred = (cb > db && cb > fb) ? (d + f + 2 * b) >> 2 : (db > cb && db > fb) ? (f + c + 2 * b) >> 2
                                                                                       : (d + c + 2 * b) >> 2;
            d1 = b - f, d2 = c - b;
          } else {
            // Odd positions average their left and right neighbours in the current line, and b
            // joins in when it lies outside the range of c and d.
            pred = (b < std::min(c, d) || b > std::max(c, d)) ? (a + 2 * b + gg) >> 2 : (a + gg) >> 1;
            d1 = b - c, d2 = c - a;
          }
          const bool coded = !xtrans || ((kMasks[p][k] >> (x % 4)) & 1);
          // No bits are written here, yet the prediction must be stored, as later positions read
          // it as a neighbour.
          if (!coded) {
            cur[x + 1] = pred;
            continue;
          }
          // Flat surroundings switch to a finer step than q: with q = 3, a sum of 6 selects t = 1
          // and so a step of 3 instead of 7.
          const std::int64_t sum = std::abs(d1) + std::abs(d2);
          int t = -1;
          if (q >= 1 && sum <= 5) t = 0;
          else if (q >= 2 && sum == 6) t = 1;
          else if (q >= 3 && sum == 7) t = 2;
          Cell* cell;
          std::uint32_t s;
          std::int64_t ctx;
          if (t >= 0) {
            auto qt = [&](std::int64_t v) -> std::int64_t { return std::abs(v) <= t ? 0 : (v < 0 ? -1 : 1); };
            ctx = 3 * qt(d1) + qt(d2);
            // Contexts of opposite sign share a cell; the residual is negated for negative ones so
            // that their statistics match.
            cell = &fine[static_cast<std::size_t>(t)][p % 3][x % 2][static_cast<std::size_t>(std::abs(ctx))];
            s = static_cast<std::uint32_t>(t);
          } else {
            auto qm = [&](std::int64_t v) -> std::int64_t {
              const std::int64_t m = std::abs(v);
              const std::int64_t lv = m <= qi ? 0 : m < t1 ? 1 : m < t2 ? 2 : m < t3 ? 3 : 4;
              return v < 0 ? -lv : lv;
            };
            ctx = 9 * qm(d1) + qm(d2);
            cell = &main[p % 3][x % 2][static_cast<std::size_t>(std::abs(ctx))];
            s = q;
          }
          const StepK st = step(s, bits);
          const std::int64_t q2 = 2 * std::int64_t{s} + 1;
          const std::int64_t want = target[p][k][x];
          if (want < 0) return false;  // a coded position no sample maps to
          // Rounds to the nearest multiple of q2 on either side of zero. With s = 2 a difference
          // of 13 gives r = 3, which rebuilds as 15.
          std::int64_t r = want >= pred ? (want - pred + s) / q2 : -((pred - want + s) / q2);
          auto code_of = [](std::int64_t v) { return v >= 0 ? 2 * v : -2 * v - 1; };
          std::int64_t rc = ctx < 0 ? -r : r;
          // Residuals wrap modulo levels to keep the code short. With 14 bits, s = 0, a positive
          // context, pred 14500 and want 500, -14000 becomes 2384; rebuilding gives 16884, which
          // the range test below brings back to 500.
          if (code_of(rc) > st.levels) {
            rc += rc > 0 ? -st.levels : st.levels;
            r = ctx < 0 ? -rc : rc;
          }
          const std::int64_t code = code_of(rc);
          if (code > st.levels) return false;
          // Finds the smallest kk with n << kk at least a. With a = 256 and n = 1 it is 8, and
          // code 700 is written as two zeros, a one and the low bits 188.
          std::uint32_t kk = 0;
          while ((std::uint64_t{cell->n} << kk) < cell->a) ++kk;
          const std::int64_t z = code >> kk;
          // A normal code has fewer than e leading zeros, so exactly e of them announce the escape
          // form. It stores code - 1, which lets the largest code, equal to levels, fit in b bits.
          if (z >= st.e) {
            for (std::uint32_t i = 0; i < st.e; ++i) out.put(0, 1);
            out.put(1, 1);
            out.put(static_cast<std::uint32_t>(code - 1), st.b);
          } else {
            for (std::int64_t i = 0; i < z; ++i) out.put(0, 1);
            out.put(1, 1);
            out.put(static_cast<std::uint32_t>(code & ((std::int64_t{1} << kk) - 1)), kk);
          }
          // Updated only after the code is written, because a decoder must derive kk before it
          // knows the value.
          cell->a += static_cast<std::uint32_t>(std::abs(rc));
          // Halving both at 64 keeps the mean but lets recent values weigh more.
          if (cell->n == 64) {
            cell->a >>= 1;
            cell->n = 32;
          }
          cell->n += 1;
          std::int64_t v = pred + r * q2;
          if (v < -static_cast<std::int64_t>(s)) v += st.levels * q2;
          else if (v > maxval + s) v -= st.levels * q2;
          cur[x + 1] = std::clamp<std::int64_t>(v, 0, maxval);
        }
        return true;
      };
      // Odd positions trail the even ones by seven, so both neighbours are rebuilt before they are
      // needed: i = 4 codes 8, then 1. The four extra rounds finish the odd tail. This order is
      // also the order of the bit stream.
      for (std::size_t i = 0; i < w / 2 + 4; ++i) {
        if (2 * i < w && !code_at(2 * i)) return std::nullopt;
        if (2 * i >= 7 && 2 * i - 7 < w && !code_at(2 * i - 7)) return std::nullopt;
      }
    }
    for (std::size_t r = 0; r < 6; ++r) {
      std::vector<std::uint16_t> row(768);
      for (std::size_t x = 0; x < 768; ++x) {
        const auto [p, k, pos] = place(xtrans, r, x);
        const std::size_t colour = xtrans ? (kRows[r][x % 6] == 'R' ? 0 : kRows[r][x % 6] == 'G' ? 1 : 2)
                                          : (k == 0 ? r % 2 : r % 2 + 1);
        row[x] = static_cast<std::uint16_t>(lists[colour][at[p][k]][pos + 1]);
      }
      rows_out.push_back(row);
    }
    // Prediction looks back at most two lines of a colour, so just those carry over to the next
    // group.
    for (auto& l : lists) l.erase(l.begin(), l.end() - 2);
  }
  return std::make_pair(out.bytes, rows_out);
}

}  // namespace

// Builds the 16-byte header, the stripe sizes, the optional step tables and the streams, along
// with the decoded image. Returns nothing if height isn't a multiple of 6 or a stripe can't be
// coded. Dimensions go into 16-bit fields.
std::optional<Compressed> compress(std::span<const std::uint16_t> mosaic, std::size_t width, std::size_t height,
                                   std::uint32_t bits, bool xtrans, const std::vector<std::uint8_t>& steps) {
  if (height % 6 != 0) return std::nullopt;
  const std::size_t count = (width + 767) / 768, groups = height / 6;
  const bool flag0 = !steps.empty();
  std::vector<std::uint8_t> out = {'I', 'S', static_cast<std::uint8_t>(flag0 ? 0 : 1),
                                   static_cast<std::uint8_t>(xtrans ? 16 : 0), static_cast<std::uint8_t>(bits)};
  put_be(out, height, 2);
  put_be(out, count * 768, 2);
  put_be(out, width, 2);
  put_be(out, 768, 2);
  put_be(out, count, 1);
  put_be(out, groups, 2);
  Compressed c;
  c.decoded.assign(width * height, 0);
  std::vector<std::vector<std::uint8_t>> data;
  for (std::size_t i = 0; i < count; ++i) {
    auto s = stripe(mosaic, width, height, 768 * i, bits, xtrans, steps);
    if (!s) return std::nullopt;
    data.push_back(s->first);
    // The last stripe is coded at full width, so its columns past the image are dropped here.
    for (std::size_t r = 0; r < height; ++r)
      for (std::size_t x = 0; x < 768 && 768 * i + x < width; ++x) c.decoded[r * width + 768 * i + x] = s->second[r][x];
  }
  for (const auto& d : data) put_be(out, d.size(), 4);
  // Pads the size list to a multiple of 16: nine stripes take 36 bytes, padded to 48, and the next
  // part starts at 64.
  out.resize(16 + 16 * ((count + 3) / 4), 0);
  if (flag0) {
    const std::size_t table = 16 * ((groups + 15) / 16);
    for (std::size_t i = 0; i < count; ++i) {
      // Each stripe gets its own copy of the same table, zero-padded to a multiple of 16. steps
      // must hold at least groups entries.
      std::vector<std::uint8_t> q(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(groups));
      q.resize(table, 0);
      out.insert(out.end(), q.begin(), q.end());
    }
  }
  for (const auto& d : data) out.insert(out.end(), d.begin(), d.end());
  c.block = std::move(out);
  return c;
}

}  // namespace raw::vendor::testing::raf
