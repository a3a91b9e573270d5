// Fujifilm's compressed raw block: 768-column stripes, each a line-based
// predictive coding with adaptive Golomb-like codes, decoded in parallel.
#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <mutex>
#include <string>

#include "base/parallel.hpp"
#include "raw/internal/bound.hpp"
#include "raw/internal/reserve.hpp"
#include "raw/vendor/raf.hpp"

namespace raw::vendor::rafc {

namespace {

RawError corrupt(const std::string& what) { return RawError::corrupt("Fujifilm compressed RAF: " + what); }

// Reads n bytes as a big-endian number without a bounds check, so the caller must have checked the
// block's length. The result holds 32 bits, so n is at most 4.
std::uint32_t be(Bytes b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}

// BitReader: most significant bit first over the stripe's bytes.
struct BitReader {
  Bytes data;
  std::size_t pos = 0;  // bytes fetched
  std::uint64_t buffer = 0;
  std::uint32_t unread = 0;

  std::uint64_t consumed() const { return pos * 8 - unread; }
  std::uint64_t available() const { return (data.size() - pos) * 8 + unread; }
  // The unread bits stay left-aligned in buffer with zeros below them, which is what lets a new
  // byte be ORed in. The loop stops above 56 because another whole byte would no longer fit.
  void fill() {
    while (unread <= 56 && pos < data.size()) {
      buffer |= std::uint64_t{data[pos++]} << (56 - unread);
      unread += 8;
    }
  }
  // bits reads n (at most 32) bits; false when the data ends first.
  bool bits(std::uint32_t n, std::uint32_t& out) {
    // Without this return the shift below would be by 64, which is undefined for a 64-bit value.
    // Zero is an ordinary request, since code asks for k low bits and k is often 0.
    if (n == 0) {
      out = 0;
      return true;
    }
    if (unread < n) fill();
    if (unread < n) return false;
    out = static_cast<std::uint32_t>(buffer >> (64 - n));
    buffer <<= n;
    unread -= n;
    return true;
  }
};

// Adaptive statistics of one context: a is the running sum of residual magnitudes and n the count
// behind it. Their ratio sets the Golomb parameter k in Decoder::code.
struct Cell {
  std::uint32_t a = 0;
  std::uint32_t n = 0;
};

using Step = StepConstants;

Step step_for(std::uint32_t s, std::int32_t, std::uint32_t bits) { return step_constants(s, bits); }

// The count starts at 1, never 0, because the search for k in Decoder::code shifts n left until it
// reaches a and would not end with n at 0.
Cell start_cell(const Step& st) { return Cell{st.start, 1}; }

// X-Trans: which positions (bit x mod 4) of the pair's first and second
// lines are coded.
constexpr std::uint8_t kMasks[6][2] = {{0x0a, 0x0f}, {0x0f, 0x0a}, {0x0e, 0x0a}, {0x0f, 0x0b}, {0x0b, 0x0f}, {0x0a, 0x0e}};
// X-Trans colours by row and column modulo 6 (0 red, 1 green, 2 blue).
constexpr std::uint8_t kXtrans[6][6] = {{1, 1, 0, 1, 1, 2}, {1, 1, 2, 1, 1, 0}, {2, 0, 1, 0, 2, 1},
                                        {1, 1, 2, 1, 1, 0}, {1, 1, 0, 1, 1, 2}, {0, 2, 1, 2, 0, 1}};

// State of one stripe. Contexts, line history and bit position all carry over from one sample to
// the next, so samples must be decoded in exactly the stream's order, and no Decoder may be shared
// between stripes.
struct Decoder {
  std::int32_t maxval;
  std::uint32_t bits;
  bool xtrans;
  std::size_t w;  // colour-line width
  BitReader reader;
  // Indexed by slot (pair modulo 3), parity of x, and absolute context. Two gradients quantised to
  // -4..4 give at most 9 * 4 + 4 = 40, hence 41 cells.
  std::array<std::array<std::array<Cell, 41>, 2>, 3> main{};
  // As main, with a leading index for the fine step 0, 1 or 2. Gradients are quantised to -1..1
  // here, so the absolute context is at most 3 * 1 + 1 = 4.
  std::array<std::array<std::array<std::array<Cell, 5>, 2>, 3>, 3> fine{};
  std::array<Step, 3> fine_steps{};
  // Lines by colour, oldest first. Sample x sits at index x + 1, and the extra element at either
  // end lets position read its neighbours without edge cases.
  std::array<std::vector<std::vector<std::int32_t>>, 3> lists;

  // Reads one code: z zeros, a one, then k low bits, with k the smallest shift that brings n up to
  // a. With n = 4 and a = 20, k is 3; two zeros, a one and low bits 5 give (2 << 3) + 5 = 21.
  std::expected<std::uint32_t, RawError> code(const Cell& cell, const Step& st) {
    std::uint32_t k = 0;
    while ((std::uint64_t{cell.n} << k) < cell.a) ++k;
    std::uint32_t z = 0;
    for (;;) {
      std::uint32_t b;
      if (!reader.bits(1, b)) return std::unexpected(corrupt("truncated entropy stream"));
      if (b) break;
      if (++z > st.escape) return std::unexpected(corrupt("invalid residual escape"));
    }
    std::uint32_t code, low;
    // Exactly st.escape zeros, still followed by a one, announce a plain number of st.bits bits
    // stored less one. At 14 bits and step 0 that is 41 zeros, the one and 14 bits, so 56 bits in
    // all.
    if (z == st.escape) {
      if (!reader.bits(st.bits, low)) return std::unexpected(corrupt("truncated entropy stream"));
      code = low + 1;
    } else {
      if (!reader.bits(k, low)) return std::unexpected(corrupt("truncated entropy stream"));
      code = (z << k) + low;
    }
    // Bounds the residual before it can reach the context sums or the reconstruction; the message
    // carries the decoding state to help locate a bad stream.
    if (code > static_cast<std::uint32_t>(st.levels))
      return std::unexpected(corrupt("residual " + std::to_string(code) + " outside sample range " +
                                     std::to_string(st.levels) + " (k=" + std::to_string(k) + ", prefix=" +
                                     std::to_string(z) + ", bits=" + std::to_string(st.bits) +
                                     ", position=" + std::to_string(reader.consumed()) + ")"));
    return code;
  }

  // position decodes sample x of line `cur` (with its previous two lines
  // `p` and `q`).
  std::expected<void, RawError> position(std::vector<std::int32_t>& cur, const std::vector<std::int32_t>& p,
                                         const std::vector<std::int32_t>& q, std::size_t x, bool coded,
                                         std::size_t slot, std::uint32_t qstep, const Step& main_step,
                                         const std::array<std::int32_t, 3>& t) {
    // Neighbours: a left and g right on the current line; b above, c above left, d above right; f
    // two lines up. For even x, a and g go unused, as g is not decoded yet.
    const std::int32_t a = cur[x], g = cur[x + 2], b = p[x + 1], c = p[x], d = p[x + 2], f = q[x + 1];
    const std::size_t parity = x % 2;
    std::int32_t pred, d1, d2;
    if (parity == 0) {
      // Even samples are predicted from the earlier lines alone, leaving out whichever of c, d and
      // f differs most from b. With b = 100, c = 180, d = 104 and f = 98, c is dropped and the
      // result is (104 + 98 + 200) >> 2 = 100. On ties f is dropped.
      const std::int32_t cb = std::abs(c - b), db = std::abs(d - b), fb = std::abs(f - b);
      if (cb > db && cb > fb) {
        pred = (d + f + 2 * b) >> 2;
      } else if (db > cb && db > fb) {
        pred = (f + c + 2 * b) >> 2;
      } else {
        pred = (d + c + 2 * b) >> 2;
      }
      d1 = b - f;
      d2 = c - b;
    } else {
      // Odd samples lie between two decoded even ones. If b falls outside the range of c and d,
      // the line above has a local peak or dip here, so b gets half the weight; otherwise the mean
      // of a and g is enough.
      pred = (b < std::min(c, d) || b > std::max(c, d)) ? (a + 2 * b + g) >> 2 : (a + g) >> 1;
      d1 = b - c;
      d2 = c - a;
    }
    // An uncoded X-Trans position takes its prediction as its value. It reads no bits and touches
    // no cell, but it must be stored because later samples predict from it.
    if (!coded) {
      cur[x + 1] = pred;
      return {};
    }
    const std::int32_t sum = std::abs(d1) + std::abs(d2);
    Cell* cell;
    const Step* st;
    std::int32_t ctx;
    std::uint32_t s;
    std::optional<std::size_t> fine_t;
    // Flat surroundings use a finer step than the group's, where quantisation would show most.
    // With qstep = 2 and sum = 6, step 1 applies, so residuals scale by 3 instead of 5. With qstep
    // = 0 the main cells are always used.
    if (qstep >= 1 && sum <= 5) fine_t = 0;
    else if (qstep >= 2 && sum == 6) fine_t = 1;
    else if (qstep >= 3 && sum == 7) fine_t = 2;
    if (fine_t) {
      const std::int32_t tt = static_cast<std::int32_t>(*fine_t);
      auto qt = [&](std::int32_t v) { return std::abs(v) <= tt ? 0 : (v < 0 ? -1 : 1); };
      ctx = 3 * qt(d1) + qt(d2);
      cell = &fine[*fine_t][slot][parity][static_cast<std::size_t>(std::abs(ctx))];
      st = &fine_steps[*fine_t];
      s = static_cast<std::uint32_t>(*fine_t);
    } else {
      const std::int32_t qs = static_cast<std::int32_t>(qstep);
      auto quant = [&](std::int32_t v) {
        const std::int32_t m = std::abs(v);
        const std::int32_t level = m <= qs ? 0 : m < t[0] ? 1 : m < t[1] ? 2 : m < t[2] ? 3 : 4;
        return v < 0 ? -level : level;
      };
      // Contexts of opposite sign share a cell, and the residual's sign is flipped further down.
      // At qstep 0, gradients 30 and -5 give 9 * 2 - 1 = 17, while -30 and 5 give -17: same cell,
      // mirrored residual.
      ctx = 9 * quant(d1) + quant(d2);
      cell = &main[slot][parity][static_cast<std::size_t>(std::abs(ctx))];
      st = &main_step;
      s = qstep;
    }
    auto code_value = code(*cell, *st);
    if (!code_value) return std::unexpected(code_value.error());
    const std::uint32_t cv = *code_value;
    // Unfolds the sign: codes 0, 1, 2, 3, 4 become 0, -1, 1, -2, 2.
    std::int32_t r = cv % 2 == 0 ? static_cast<std::int32_t>(cv / 2) : -static_cast<std::int32_t>(cv / 2) - 1;
    // The cell learns the magnitude only after the code was read with its old state. At a count of
    // 64 both sums are halved, so recent samples weigh more and the sums stay small.
    cell->a += static_cast<std::uint32_t>(std::abs(r));
    if (cell->n == 64) {
      cell->a >>= 1;
      cell->n = 32;
    }
    cell->n += 1;
    if (ctx < 0) r = -r;
    // Residuals are coded modulo levels, so a value beyond the range by more than s wraps round.
    // At 14 bits and s = 0, a prediction of 16380 with r = 10 gives 16390, which becomes 16390 -
    // 16384 = 6.
    const std::int64_t q2 = 2 * std::int64_t{s} + 1;
    std::int64_t v = std::int64_t{pred} + std::int64_t{r} * q2;
    if (v < -static_cast<std::int64_t>(s)) {
      v += std::int64_t{st->levels} * q2;
    } else if (v > std::int64_t{maxval} + s) {
      v -= std::int64_t{st->levels} * q2;
    }
    // Dequantising can still land up to s outside the range at either end, which the clamp
    // absorbs.
    cur[x + 1] = static_cast<std::int32_t>(std::clamp<std::int64_t>(v, 0, maxval));
    return {};
  }
};

}  // namespace

// Derives the coding limits for step s: the number of quantised levels, the bits to hold them, the
// escape length and the starting sum. For 14 bits, s = 0 gives 16384, 14, 41 and 256; s = 1 gives
// 5462, 13, 42 and 85.
StepConstants step_constants(std::uint32_t s, std::uint32_t bits) {
  const std::int64_t maxval = (std::int64_t{1} << bits) - 1;
  const std::int64_t r = (maxval + 2 * std::int64_t{s}) / (2 * std::int64_t{s} + 1);
  const std::uint32_t b = static_cast<std::uint32_t>(std::bit_width(static_cast<std::uint64_t>(r)));
  const std::int32_t levels = static_cast<std::int32_t>(r + 1);
  return StepConstants{levels, b, 4 * bits - b - 1,
                       std::max<std::uint32_t>(2, static_cast<std::uint32_t>(levels + 32) / 64)};
}

namespace {

// run decodes a stripe; without `emit` it keeps no samples (a check of the
// stream alone).
std::expected<std::vector<std::uint16_t>, RawError> run(const Stripe& stripe, std::size_t height, std::uint32_t bits,
                                                       bool xtrans, bool emit) {
  if (height * stripe.width > kImageLimit) return std::unexpected(RawError::limit("image too large"));
  Decoder d;
  d.maxval = static_cast<std::int32_t>((1u << bits) - 1);
  d.bits = bits;
  d.xtrans = xtrans;
  d.w = xtrans ? 512 : 384;
  d.reader.data = stripe.data;
  for (std::uint32_t t = 0; t < 3; ++t) {
    d.fine_steps[t] = step_for(t, d.maxval, bits);
    for (auto& slot : d.fine[t])
      for (auto& parity : slot) parity.fill(start_cell(d.fine_steps[t]));
  }
  // Two zero lines per colour stand in for the lines above the first group, so position can always
  // look two lines back.
  for (auto& l : d.lists) l.assign(2, std::vector<std::int32_t>(d.w + 2, 0));

  std::vector<std::uint16_t> out(emit ? height * stripe.width : 0, 0);
  const std::size_t groups = height / 6;
  std::uint32_t previous_q = 0;
  internal::RowBound bound(std::uint64_t{height} * stripe.width);
  for (std::size_t g = 0; g < groups; ++g) {
    if (auto stop = bound.stop()) return std::unexpected(*stop);
    std::uint32_t q = 0;
    if (stripe.quantisers) {
      if (g >= stripe.quantisers->size()) return std::unexpected(corrupt("truncated quantizer table"));
      q = (*stripe.quantisers)[g];
    }
    // The main cells restart when the step changes, since their sums were gathered in units of the
    // old one. With an unchanged step they keep adapting across groups. The fine cells have fixed
    // steps and last for the whole stripe.
    const Step main_step = step_for(q, d.maxval, bits);
    if (g == 0 || q != previous_q)
      for (auto& slot : d.main)
        for (auto& parity : slot) parity.fill(start_cell(main_step));
    previous_q = q;
    const std::int32_t qi = static_cast<std::int32_t>(q);
    const std::array<std::int32_t, 3> thresholds{3 * qi + 18, 5 * qi + 67, 7 * qi + 276};

    // The group's lines by pair: the first and second colour's line indices.
    std::array<std::array<std::size_t, 2>, 6> pair_lines{};
    for (std::size_t p = 0; p < 6; ++p) {
      // Even pairs hold colours 0 and 1, odd pairs 1 and 2, so a group adds six lines to list 1
      // and three to each of the others.
      const std::size_t colours[2] = {p % 2, p % 2 + 1};
      for (std::size_t k = 0; k < 2; ++k) {
        auto& list = d.lists[colours[k]];
        const auto& prev = list.back();
        std::vector<std::int32_t> line(d.w + 2, 0);
        // Both edge elements copy the nearest samples of the colour's previous line. They are
        // taken before push_back, which may reallocate the list and leave prev dangling.
        line[0] = prev[1];
        line[d.w + 1] = prev[d.w];
        list.push_back(std::move(line));
        pair_lines[p][k] = list.size() - 1;
      }
      // Odd samples trail the even ones by seven, so both even neighbours are ready: at i = 4, x =
      // 8 is decoded and then x = 1. The four extra rounds finish the odd samples; for w = 384 the
      // last is 2 * 195 - 7 = 383.
      for (std::size_t i = 0; i < d.w / 2 + 4; ++i) {
        auto decode_at = [&](std::size_t x) -> std::expected<void, RawError> {
          for (std::size_t k = 0; k < 2; ++k) {
            auto& list = d.lists[colours[k]];
            const std::size_t at = pair_lines[p][k];
            const bool coded = !xtrans || ((kMasks[p][k] >> (x % 4)) & 1) != 0;
            auto ok = d.position(list[at], list[at - 1], list[at - 2], x, coded, p % 3, q, main_step, thresholds);
            if (!ok) return ok;
          }
          return {};
        };
        if (2 * i < d.w)
          if (auto ok = decode_at(2 * i); !ok) return std::unexpected(ok.error());
        if (2 * i >= 7 && 2 * i - 7 < d.w)
          if (auto ok = decode_at(2 * i - 7); !ok) return std::unexpected(ok.error());
      }
    }

    for (std::size_t r = 0; r < 6 && emit; ++r) {
      std::uint16_t* row = out.data() + (6 * g + r) * stripe.width;
      for (std::size_t x = 0; x < stripe.width; ++x) {
        const std::vector<std::int32_t>* line;
        std::size_t pos;
        if (!xtrans) {
          // In this layout row r is pair r, with even columns from its first line and odd columns
          // from its second. Row 3, column 5 reads colour 2 at position 2.
          line = &d.lists[x % 2 == 0 ? r % 2 : r % 2 + 1][pair_lines[r][x % 2]];
          pos = x / 2;
        } else {
          const std::uint8_t colour = kXtrans[r][x % 6];
          std::size_t pair = r, k;
          if (colour == 1) {
            k = r % 2 == 0 ? 1 : 0;
          } else if (colour == 0) {
            // Red and blue have one line for every two rows: red is the first line of the even
            // pair, blue the second line of the odd one. Green has a line in every pair.
            pair = (r / 2) * 2;
            k = 0;
          } else {
            pair = (r / 2) * 2 + 1;
            k = 1;
          }
          line = &d.lists[colour][pair_lines[pair][k]];
          // Three columns share two positions: columns 0, 1, 2 map to 0, 1, 1 and columns 3, 4, 5
          // to 2, 3, 3. Columns that share a position differ in colour, and 768 columns fill 512
          // positions.
          pos = 2 * (x / 3) + (x % 3 != 0 ? 1 : 0);
        }
        row[x] = static_cast<std::uint16_t>((*line)[pos + 1]);
      }
    }
    // Only the last two lines of each colour are needed for the next group's predictions. This
    // shifts the indices, so pair_lines is valid only within its own group.
    for (auto& list : d.lists) list.erase(list.begin(), list.end() - 2);
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::uint16_t>, RawError> decode_stripe(const Stripe& stripe, std::size_t height,
                                                                  std::uint32_t bits, bool xtrans) {
  // Every coded position takes at least one bit and a line group codes 4608
  // of them: a stripe with fewer bits fails, found before its samples are
  // made.
  if (stripe.data.size() * 8 < 768 * height)
    if (auto dry = run(stripe, height, bits, xtrans, false); !dry) return std::unexpected(dry.error());
  // The 4608 coded positions per group hold for both layouts: 12 lines of 384 samples, or 36 of
  // every 48 positions across 12 lines of 512. That is 768 * height bits for the stripe, even when
  // its visible width is smaller.
  return run(stripe, height, bits, xtrans, true);
}

std::expected<raw::Samples<std::uint16_t>, RawError> decode(Bytes block, std::size_t width, std::size_t height,
                                                          std::uint32_t bits, bool xtrans, bool info_only) {
  if (block.size() < 16) return std::unexpected(corrupt("truncated header"));
  if (block[0] != 0x49 || block[1] != 0x53) return std::unexpected(corrupt("missing compression signature"));
  const std::uint8_t flag = block[2];
  if (flag > 1) return std::unexpected(corrupt("invalid compression flag"));
  if (block[3] != (xtrans ? 16 : 0)) return std::unexpected(corrupt("compression sensor type disagrees with CFA"));
  if (bits != 12 && bits != 14 && bits != 16)
    return std::unexpected(RawError::unsupported("Fujifilm compressed RAF at " + std::to_string(bits) + " bits"));
  const std::size_t count = block[13];
  const RawError dims = corrupt("inconsistent compression dimensions");
  // The header's redundant fields must all agree with the caller's dimensions. Height must be a
  // multiple of 6 because run decodes whole groups and would leave any rows past the last one at
  // zero.
  if (block[4] != bits || be(block, 5, 2) != height || count == 0 || be(block, 9, 2) != width ||
      (width + 767) / 768 != count || be(block, 7, 2) != count * 768 || block[11] != 0x03 || block[12] != 0x00 ||
      height == 0 || height % 6 != 0 || be(block, 14, 2) != height / 6)
    return std::unexpected(dims);
  if (width * height > kImageLimit) return std::unexpected(RawError::limit("image too large"));

  const std::size_t groups = height / 6;
  // The size table has 4 bytes per stripe, padded to 16: nine stripes end it at 16 + 16 * 3 = 64.
  // Flag 0 adds a table of one step per group for each stripe, also padded to 16; otherwise every
  // group uses step 0.
  const std::size_t b0 = 16 + 16 * ((count + 3) / 4);
  const std::size_t s = 16 * ((groups + 15) / 16);
  std::size_t data = b0;
  if (flag == 0) {
    if (b0 + count * s > block.size()) return std::unexpected(corrupt("truncated quantizer tables"));
    data = b0 + count * s;
  }
  std::vector<Stripe> stripes;
  std::uint64_t o = data;
  std::size_t remaining = width;
  for (std::size_t i = 0; i < count; ++i) {
    // Entry i ends at byte 20 + 4 * i, so this check must come before the read.
    if (20 + 4 * i > block.size()) return std::unexpected(corrupt("truncated stripe size table"));
    const std::uint64_t size = be(block, 16 + 4 * i, 4);
    if (o > std::numeric_limits<std::uint64_t>::max() - size) return std::unexpected(corrupt("stripe size overflow"));
    if (size == 0 || o + size > block.size()) return std::unexpected(corrupt("stripe outside file"));
    Stripe st;
    st.data = block.subspan(static_cast<std::size_t>(o), static_cast<std::size_t>(size));
    if (flag == 0) {
      if (b0 + i * s + groups > block.size()) return std::unexpected(corrupt("truncated quantizer table"));
      st.quantisers = block.subspan(b0 + i * s, groups);
    }
    // The last stripe takes what is left: width 6160 gives eight stripes of 768 and one of 16.
    st.width = std::min<std::size_t>(768, remaining);
    stripes.push_back(st);
    o += size;
    remaining -= std::min<std::size_t>(768, remaining);
  }
  // By now the header, tables and stripe bounds have been checked, but no sample has been decoded.
  if (info_only) return raw::Samples<std::uint16_t>{};

  // Every stripe's samples, then the image they are copied into.
  if (auto ok = internal::hold_decode(width, height, 4 * std::uint64_t{width} * height); !ok)
    return std::unexpected(ok.error());
  std::vector<std::vector<std::uint16_t>> decoded(stripes.size());
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::optional<RawError> error;
  base::parallel_for_each(stripes.size(), [&](std::size_t i) {
    // The flag only spares needless work after a failure, so relaxed order is enough. The error
    // itself is guarded by the mutex, and the first one stored is kept.
    if (failed.load(std::memory_order_relaxed)) return;
    auto r = decode_stripe(stripes[i], height, bits, xtrans);
    if (!r) {
      std::lock_guard g(lock);
      if (!error) error = r.error();
      failed = true;
      return;
    }
    // Each task writes only its own element, so no lock is needed.
    decoded[i] = std::move(*r);
  });
  if (error) return std::unexpected(*error);
  auto out = raw::zeroed_samples<std::uint16_t>(width * height);
  for (std::size_t i = 0; i < stripes.size(); ++i) {
    const std::size_t x0 = 768 * i, sw = stripes[i].width;
    if (x0 + sw > width) return std::unexpected(corrupt("invalid stripe placement"));
    for (std::size_t r = 0; r < height; ++r)
      std::copy_n(decoded[i].begin() + static_cast<std::ptrdiff_t>(r * sw), sw,
                  out.begin() + static_cast<std::ptrdiff_t>(r * width + x0));
  }
  return out;
}

}  // namespace raw::vendor::rafc
