/*
 * Compresses interleaved 16-bit samples into a one-scan lossless JPEG stream in which each
 * component has its own Huffman table. The work takes two passes, because a table can't be built
 * until its component's differences have been counted: encode first stores every prediction
 * difference and tallies the categories, then writes the bits. In between, build_table turns the
 * tallies into code lengths and canonical_codes turns those into bit patterns. BitWriter then
 * appends to the same byte buffer that already holds the headers.
 */
#include "raw/ljpeg.hpp"

#include <bit>

namespace raw::ljpeg {

namespace {

// BitWriter appends bits most significant first with FF 00 stuffing. Bits
// gather in a 64-bit field and leave it 32 at a time; a word without an FF
// byte goes out whole.
class BitWriter {
 public:
  explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
  // put appends the low n bits of value (n at most 32).
  void put(std::uint32_t value, std::uint32_t n) {
    // Only the low pending_ bits of acc_ are still owed to the output; older bits above them are
    // stale and get cut off by the casts. At most 31 bits wait between calls, so adding 32 still
    // fits in 64.
    acc_ = (acc_ << n) | (value & ((std::uint64_t{1} << n) - 1));
    pending_ += n;
    if (pending_ < 32) return;
    pending_ -= 32;
    const auto word = static_cast<std::uint32_t>(acc_ >> pending_);
    const std::uint32_t inverted = ~word;
    // The classic zero-byte test, run on the inverted word: it is nonzero exactly when some byte
    // of word is FF and needs stuffing.
    if (((inverted - 0x01010101u) & ~inverted & 0x80808080u) == 0) {
      const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                                     static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
      out_.insert(out_.end(), bytes, bytes + 4);
      return;
    }
    for (int shift = 24; shift >= 0; shift -= 8) emit(static_cast<std::uint8_t>(word >> shift));
  }
  // Pads the last partial byte with one bits and leaves the writer byte-aligned, as a marker
  // requires. With 101 pending, pad is 5 and the byte is 10111111.
  void flush() {
    while (pending_ >= 8) {
      pending_ -= 8;
      emit(static_cast<std::uint8_t>(acc_ >> pending_));
    }
    if (pending_ == 0) return;
    std::uint32_t pad = 8 - pending_;
    emit(static_cast<std::uint8_t>((acc_ << pad) | ((1u << pad) - 1)));
    pending_ = 0;
  }
  // Bypasses stuffing, so a marker's FF isn't followed by 00. Call flush first, or bits still
  // pending would land after the marker.
  void raw(std::uint8_t b) { out_.push_back(b); }

 private:
  void emit(std::uint8_t b) {
    out_.push_back(b);
    if (b == 0xFF) out_.push_back(0);
  }
  std::vector<std::uint8_t>& out_;
  std::uint64_t acc_ = 0;
  std::uint32_t pending_ = 0;
};

// category is the bit length of |d| (0 for 0, 16 for 32768).
std::uint8_t category(std::int32_t d) {
  return static_cast<std::uint8_t>(std::bit_width(static_cast<std::uint32_t>(d < 0 ? -d : d)));
}

struct DhtTable {
  std::array<std::uint8_t, 16> counts{};
  std::vector<std::uint8_t> symbols;
};

// build_table makes an optimal table from category counts (T.81 Annex K).
DhtTable build_table(const std::array<std::uint32_t, 17>& counts) {
  std::array<std::int64_t, 18> freq{};
  std::array<std::int64_t, 18> codesize{};
  std::array<std::int32_t, 18> others;
  others.fill(-1);
  for (int i = 0; i < 17; ++i) freq[i] = counts[i];
  // Entry 17 is a reserved symbol that no difference uses. With count 1, and ties going to the
  // higher index, it is merged first and so ends up with a longest code.
  freq[17] = 1;
  while (true) {
    int v1 = -1;
    for (int i = 0; i < 18; ++i)
      if (freq[i] > 0 && (v1 < 0 || freq[i] <= freq[v1])) v1 = i;
    int v2 = -1;
    for (int i = 0; i < 18; ++i)
      if (i != v1 && freq[i] > 0 && (v2 < 0 || freq[i] <= freq[v2])) v2 = i;
    if (v2 < 0) break;
    freq[v1] += freq[v2];
    freq[v2] = 0;
    ++codesize[v1];
    // others links the symbols of one merged subtree. Each merge makes every code in both subtrees
    // a bit longer, and v2's chain is hung on the tail of v1's. The frequencies are merged above,
    // before v1 moves along the chain.
    while (others[v1] != -1) {
      v1 = others[v1];
      ++codesize[v1];
    }
    others[v1] = v2;
    ++codesize[v2];
    while (others[v2] != -1) {
      v2 = others[v2];
      ++codesize[v2];
    }
  }
  std::array<std::int32_t, 33> bits{};
  for (int i = 0; i < 18; ++i)
    if (codesize[i] > 0) ++bits[static_cast<std::size_t>(codesize[i])];
  // Folds codes longer than 16 bits back into range while keeping the code space exactly full.
  // With one code each of 15 and 16 bits and two of 17, j is 15 and the result is four codes of 16
  // bits.
  for (int i = 32; i > 16; --i) {
    while (bits[i] > 0) {
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  }
  int top = 16;
  while (top > 0 && bits[top] == 0) --top;
  // Drops the reserved symbol's code, the last of the longest length, so no real symbol gets a
  // code of all ones. top is 0 only when nothing was counted.
  if (top > 0) bits[top] -= 1;
  DhtTable t;
  for (int i = 1; i <= 16; ++i) t.counts[i - 1] = static_cast<std::uint8_t>(bits[i]);
  // Sizes here are those from before the 16-bit limit, hence the run to 32. Only the order
  // matters, since counts now decides the actual lengths.
  for (int size = 1; size <= 32; ++size)
    for (int sym = 0; sym < 17; ++sym)
      if (codesize[sym] == size) t.symbols.push_back(static_cast<std::uint8_t>(sym));
  return t;
}

void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

// Codes count up within a length and double on the way to the next: one code of length 1 and two
// of length 2 give 0, 10 and 11. Entries are indexed by symbol as {code, length}; length 0 means
// no code. Symbols above 16 use up a code but aren't stored.
std::array<std::pair<std::uint32_t, std::uint8_t>, 17> canonical_codes(std::span<const std::uint8_t, 16> counts,
                                                                       Bytes symbols) {
  std::array<std::pair<std::uint32_t, std::uint8_t>, 17> table{};
  std::uint32_t code = 0;
  std::size_t k = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < counts[len - 1]; ++i) {
      if (k < symbols.size()) {
        std::uint8_t sym = symbols[k++];
        if (sym <= 16) table[sym] = {code, static_cast<std::uint8_t>(len)};
      }
      ++code;
    }
    code <<= 1;
  }
  return table;
}

std::vector<std::uint8_t> encode(std::span<const std::uint16_t> samples, std::size_t width, std::size_t height,
                                 std::size_t components, std::uint8_t precision, std::uint8_t predictor,
                                 std::size_t restart_interval) {
  const std::size_t nc = components;
  const std::size_t stride = width * nc;
  const std::size_t n = stride * height;
  const std::int32_t half = 1 << (precision - 1);
  // Differences, their categories and the coded bytes go to buffers kept
  // by the thread from call to call (every element used is written first);
  // the result is a copy of exactly the coded bytes.
  thread_local std::vector<std::int32_t> diff;
  thread_local std::vector<std::uint8_t> cats;
  thread_local std::vector<std::uint8_t> out;
  diff.resize(n);
  cats.resize(n);
  out.clear();
  std::vector<std::size_t> restarts;

  // Wraps the difference modulo 65536 into -32767 to 32768. Sample 65535 against prediction 0
  // gives -1, while 0 against 32768 stays 32768, the sole value of category 16.
  auto residue = [](std::int32_t sample, std::int32_t pred) {
    std::int32_t r = (sample - pred) & 0xFFFF;
    return r > 32768 ? r - 65536 : r;
  };
  auto predict = [&](std::int32_t ra, std::int32_t rb, std::int32_t rc) -> std::int32_t {
    switch (predictor) {
      case 1: return ra;
      case 2: return rb;
      case 3: return rc;
      case 4: return ra + rb - rc;
      case 5: return ra + ((rb - rc) >> 1);
      case 6: return rb + ((ra - rc) >> 1);
      default: return (ra + rb) >> 1;
    }
  };

  if (restart_interval == 0) {
    // Straight runs: row 0 predicts from the left, column 0 from above.
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint16_t* row = samples.data() + y * stride;
      std::int32_t* d = diff.data() + y * stride;
      if (y == 0) {
        for (std::size_t c = 0; c < nc; ++c) d[c] = residue(row[c], half);
        for (std::size_t i = nc; i < stride; ++i) d[i] = residue(row[i], row[i - nc]);
        continue;
      }
      const std::uint16_t* prev = row - stride;
      for (std::size_t c = 0; c < nc; ++c) d[c] = residue(row[c], prev[c]);
      // Predictors 4 to 6 can leave the 16-bit range, so the prediction is masked before it is
      // subtracted.
      for (std::size_t i = nc; i < stride; ++i)
        d[i] = residue(row[i], predict(row[i - nc], prev[i], prev[i - nc]) & 0xFFFF);
    }
  } else {
    std::size_t countdown = restart_interval;
    bool row_reset = false;  // the current row holds a restart pixel
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint16_t* row = samples.data() + y * stride;
      const std::uint16_t* prev = y > 0 ? row - stride : nullptr;
      row_reset = false;
      for (std::size_t x = 0; x < width; ++x) {
        bool first = (x == 0 && y == 0);
        if (countdown == 0) {
          restarts.push_back(x * nc + y * stride);
          // The restart pixel counts towards its own interval: with interval 3, restarts fall on
          // pixels 3, 6, 9.
          countdown = restart_interval - 1;
          first = true;
        } else {
          --countdown;
        }
        if (first) row_reset = true;
        for (std::size_t c = 0; c < nc; ++c) {
          std::size_t i = x * nc + c;
          std::int32_t pred;
          if (first) pred = half;
          else if (y == 0 || row_reset) pred = row[i - nc];
          else if (x == 0) pred = prev[i];
          else pred = predict(row[i - nc], prev[i], prev[i - nc]) & 0xFFFF;
          diff[y * stride + i] = residue(row[i], pred);
        }
      }
    }
  }

  // The category of every difference, counted per component.
  std::vector<std::array<std::uint32_t, 17>> counts(nc);
  for (std::size_t i = 0, c = 0; i < n; ++i) {
    const std::uint8_t s = category(diff[i]);
    cats[i] = s;
    ++counts[c][s];
    if (++c == nc) c = 0;
  }
  std::vector<DhtTable> tables;
  std::vector<std::array<std::pair<std::uint32_t, std::uint8_t>, 17>> codes;
  for (std::size_t c = 0; c < nc; ++c) {
    tables.push_back(build_table(counts[c]));
    codes.push_back(canonical_codes(tables.back().counts, tables.back().symbols));
  }

  out.reserve(2 * n + 256);
  out.insert(out.end(), {0xFF, 0xD8, 0xFF, 0xC3});
  put16(out, 8 + 3 * nc);
  out.push_back(precision);
  put16(out, height);
  put16(out, width);
  out.push_back(static_cast<std::uint8_t>(nc));
  for (std::size_t c = 0; c < nc; ++c) out.insert(out.end(), {static_cast<std::uint8_t>(c + 1), 0x11, 0});
  for (std::size_t c = 0; c < nc; ++c) {
    out.insert(out.end(), {0xFF, 0xC4});
    // The length covers itself (2 bytes), the table id (1) and the 16 counts, plus the symbols.
    put16(out, 19 + tables[c].symbols.size());
    out.push_back(static_cast<std::uint8_t>(c));
    out.insert(out.end(), tables[c].counts.begin(), tables[c].counts.end());
    out.insert(out.end(), tables[c].symbols.begin(), tables[c].symbols.end());
  }
  if (restart_interval > 0) {
    out.insert(out.end(), {0xFF, 0xDD, 0x00, 0x04});
    put16(out, restart_interval);
  }
  out.insert(out.end(), {0xFF, 0xDA});
  put16(out, 6 + 2 * nc);
  out.push_back(static_cast<std::uint8_t>(nc));
  for (std::size_t c = 0; c < nc; ++c) {
    out.push_back(static_cast<std::uint8_t>(c + 1));
    // The table number goes in the high four bits, matching the id written with each table above.
    out.push_back(static_cast<std::uint8_t>(c * 16));
  }
  out.insert(out.end(), {predictor, 0, 0});

  BitWriter w(out);
  std::size_t next_restart = 0;
  std::uint8_t marker = 0;
  for (std::size_t i = 0, c = 0; i < n; ++i) {
    // restarts holds sample indexes in ascending order, so one cursor is enough. Marker numbers
    // cycle from 0 to 7.
    if (next_restart < restarts.size() && restarts[next_restart] == i) {
      w.flush();
      w.raw(0xFF);
      w.raw(static_cast<std::uint8_t>(0xD0 + marker));
      marker = static_cast<std::uint8_t>((marker + 1) & 7);
      ++next_restart;
    }
    const std::int32_t d = diff[i];
    const std::uint8_t s = cats[i];
    const auto& [code, len] = codes[c][s];
    if (++c == nc) c = 0;
    // The code and the difference's low bits go out as one field.
    if (s >= 1 && s <= 15) {
      // Negative differences are sent as the low s bits of d - 1: for s = 2, -3 gives 00, -2 gives
      // 01, 2 gives 10 and 3 gives 11.
      const std::uint32_t extra = static_cast<std::uint32_t>(d > 0 ? d : d - 1) & ((1u << s) - 1);
      // A code has at most 16 bits and s is at most 15, so the field stays within put's limit of
      // 32.
      w.put((code << s) | extra, len + s);
    } else {
      // Categories 0 and 16 each stand for one value, so the code alone is enough.
      w.put(code, len);
    }
  }
  w.flush();
  out.push_back(0xFF);
  out.push_back(0xD9);
  std::vector<std::uint8_t> result(out.begin(), out.end());
  // The buffers of an unusually large image are not kept.
  constexpr std::size_t kKeptSamples = std::size_t{1} << 20;
  if (n > kKeptSamples) {
    // Swapping with an empty temporary gives the memory back; clear would keep the capacity.
    std::vector<std::int32_t>().swap(diff);
    std::vector<std::uint8_t>().swap(cats);
    std::vector<std::uint8_t>().swap(out);
  }
  return result;
}

}  // namespace raw::ljpeg
