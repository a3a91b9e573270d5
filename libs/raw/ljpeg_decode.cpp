/*
 * Decodes lossless JPEG streams to 16-bit samples. parse_header collects the frame, the Huffman
 * tables and the scan settings and notes where the entropy data starts; the decoders then check
 * the shape and size before they take memory or write samples. Plain frames go through plain_scan,
 * which decode and decode_into share, paired-sample ones through hasselblad_frame and
 * chroma-subsampled ones through decode_subsampled. All of them read Huffman symbols from a bit
 * reader, turn these into differences and add them to a prediction, so one misread bit spoils what
 * follows. Readers supply zero bits past the end and count them, and the decoders check that count
 * after a row.
 */
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "raw/internal/bound.hpp"
#include "raw/ljpeg.hpp"

namespace raw::ljpeg {

namespace {

RawError corrupt(const char* detail) { return RawError::corrupt(std::string("lossless JPEG: ") + detail); }

RawError too_large() { return RawError::limit("lossless JPEG frame larger than expected"); }

constexpr std::size_t kMaxSize = std::numeric_limits<std::size_t>::max();

std::expected<std::uint16_t, RawError> be16(Bytes b, std::size_t at) {
  // Testing at first keeps the subtraction from wrapping around.
  if (at > b.size() || b.size() - at < 2) return std::unexpected(corrupt("truncated header"));
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// BitReader reads entropy-coded bytes most significant bit first, undoing
// FF 00 stuffing and stopping at markers (zero bits are supplied past them).
class BitReader {
 public:
  explicit BitReader(Bytes data) : data_(data) {}

  void refill() {
    // Most of the time the next eight bytes hold no FF (no stuffing, no
    // marker): as many of them as fit go in at once.
    if constexpr (std::endian::native == std::endian::little) {
      // At most 56 valid bits means that at least one whole byte fits.
      if (!marker_hit_ && pos_ + 8 <= data_.size() && bits_ <= 56) {
        std::uint64_t word;
        std::memcpy(&word, data_.data() + pos_, 8);
        // Finds out whether one of the eight bytes is FF: it is the usual test for a zero byte,
        // applied to the inverted word.
        if ((((~word) - 0x0101010101010101ull) & word & 0x8080808080808080ull) == 0) {
          // With 20 bits held, 44 are free, so 5 bytes are taken and 60 bits are valid afterwards.
          // The mask clears the 4 bits below, because later bytes are merged with OR and need
          // zeros there.
          const std::uint32_t take = (64 - bits_) / 8;
          const std::uint32_t after = bits_ + 8 * take;
          buf_ |= (__builtin_bswap64(word) >> bits_) & (~std::uint64_t{0} << (64 - after));
          pos_ += take;
          bits_ = after;
          return;
        }
      }
    }
    // The slow path goes byte by byte and leaves at least 57 valid bits, more than the 32 the
    // decoders ask for at once.
    while (bits_ <= 56) {
      std::uint8_t byte = 0;
      if (pos_ >= data_.size() || marker_hit_) {
        overrun_bits_ += 8;
      } else if (data_[pos_] != 0xFF) {
        byte = data_[pos_++];
      } else if (pos_ + 1 >= data_.size()) {
        byte = 0xFF;  // an FF that ends the data stands for itself
        pos_ += 2;
      } else if (data_[pos_ + 1] == 0) {
        byte = 0xFF;
        pos_ += 2;
      } else {
        // The position stays on the FF, so restart can still find the marker. Until then the
        // reader hands out zero bytes.
        marker_hit_ = true;
        overrun_bits_ += 8;
      }
      buf_ |= static_cast<std::uint64_t>(byte) << (56 - bits_);
      bits_ += 8;
    }
  }
  void ensure(std::uint32_t n) {
    if (bits_ < n) refill();
  }
  // n must be 1 to 32 and ensured beforehand. Zero would shift by the full 64 bits, which is
  // undefined, hence the early return in get.
  std::uint32_t peek(std::uint32_t n) const { return static_cast<std::uint32_t>(buf_ >> (64 - n)); }
  void consume(std::uint32_t n) {
    buf_ <<= n;
    bits_ -= n;
  }
  std::uint32_t get(std::uint32_t n) {
    if (n == 0) return 0;
    ensure(n);
    std::uint32_t v = peek(n);
    consume(n);
    return v;
  }
  // Drops the buffered bits and moves on to the next FF D0 to FF D7, skipping whatever lies before
  // it. Masking with F8 removes the marker's number, so D3 matches like D0, and the sequence is
  // not checked. The overrun count starts again from zero. Returns false when no restart marker is
  // left.
  bool restart() {
    buf_ = 0;
    bits_ = 0;
    marker_hit_ = false;
    overrun_bits_ = 0;
    while (pos_ + 1 < data_.size()) {
      if (data_[pos_] == 0xFF && (data_[pos_ + 1] & 0xF8) == 0xD0) {
        pos_ += 2;
        return true;
      }
      ++pos_;
    }
    return false;
  }
  std::uint32_t bits() const { return bits_; }
  std::uint32_t overrun_bits() const { return overrun_bits_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  // Valid bits are kept at the top of the word, the next one to be read in bit 63, and everything
  // below the bits_ valid ones is zero.
  std::uint64_t buf_ = 0;
  std::uint32_t bits_ = 0;
  // Counts the zero bits supplied, including those still waiting in the buffer.
  std::uint32_t overrun_bits_ = 0;
  bool marker_hit_ = false;
};

// WordBits reads the Hasselblad variant: little-endian 32-bit words, no
// stuffing and no markers.
class WordBits {
 public:
  explicit WordBits(Bytes data) : data_(data) {}

  // append_word puts the next little-endian word below the valid bits (32
  // zero bits, counted as overrun, when no whole word is left).
  void append_word() {
    std::uint64_t word = 0;
    if (data_.size() - pos_ >= 4) {
      word = std::uint64_t{data_[pos_]} | (std::uint64_t{data_[pos_ + 1]} << 8) |
             (std::uint64_t{data_[pos_ + 2]} << 16) | (std::uint64_t{data_[pos_ + 3]} << 24);
      pos_ += 4;
    } else {
      // The count stops at its maximum instead of wrapping, so a long overrun cannot pass for a
      // short one.
      overrun_bits_ = overrun_bits_ > 0xFFFFFFFFu - 32 ? 0xFFFFFFFFu : overrun_bits_ + 32;
    }
    // Needs bits_ to be at most 32, which refill and ensure see to before they call.
    buf_ |= word << (32 - bits_);
    bits_ += 32;
  }
  void refill() {
    if (bits_ >= 10) return;
    // An empty buffer takes two words, the second landing right below the first. With 1 to 9 bits
    // left one word is enough.
    if (bits_ == 0) append_word();
    append_word();
  }
  void ensure(std::uint32_t n) {
    if (bits_ >= n) return;
    if (bits_ < 10) {
      refill();
    } else {
      append_word();
    }
  }
  std::uint32_t peek(std::uint32_t n) const { return static_cast<std::uint32_t>(buf_ >> (64 - n)); }
  void consume(std::uint32_t n) {
    buf_ <<= n;
    bits_ -= n;
  }
  std::uint32_t get(std::uint32_t n) {
    if (n == 0) return 0;
    ensure(n);
    std::uint32_t v = peek(n);
    consume(n);
    return v;
  }
  std::uint32_t bits() const { return bits_; }
  std::uint32_t overrun_bits() const { return overrun_bits_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
  std::uint64_t buf_ = 0;
  std::uint32_t bits_ = 0;
  std::uint32_t overrun_bits_ = 0;
};

// Codes of up to 10 bits are settled by one table lookup. A length of 0 there means a longer code,
// or none at all, and lengths 11 to 16 are then tried in turn. Bits are consumed only once the
// code is known.
template <class Reader>
std::expected<std::uint8_t, RawError> decode_symbol(const Huffman& h, Reader& r) {
  r.ensure(10);
  auto [len, sym] = h.lookup[r.peek(10)];
  if (len != 0) {
    r.consume(len);
    return sym;
  }
  for (std::uint32_t l = 11; l <= 16; ++l) {
    r.ensure(l);
    std::int32_t code = static_cast<std::int32_t>(r.peek(l));
    // In a canonical table, codes of one length are consecutive, so comparing with the largest is
    // enough. Lengths without codes hold -1, which no code can be below or equal to.
    if (code <= h.maxcode[l]) {
      r.consume(l);
      // The offset from the first code of this length, added to the position of that code's
      // symbol.
      std::int64_t idx = std::int64_t{h.valptr[l]} + code - h.mincode[l];
      if (idx < 0 || idx >= static_cast<std::int64_t>(h.symbols.size()))
        return std::unexpected(corrupt("invalid Huffman code"));
      return h.symbols[static_cast<std::size_t>(idx)];
    }
  }
  return std::unexpected(corrupt("invalid Huffman code"));
}

// Maps the extra bits of category n to a signed difference; the lower half of the range stands for
// negative values. With n = 3, 5 stays 5, while 2 is below 4 and becomes 2 - 7 = -5. n must be at
// least 1.
std::int32_t extend(std::uint32_t v, std::uint32_t n) {
  if (v < (1u << (n - 1))) return static_cast<std::int32_t>(v) - static_cast<std::int32_t>((1u << n) - 1);
  return static_cast<std::int32_t>(v);
}

// difference of a category for the plain decoder (above 16 reads 16 bits).
template <class Reader>
std::int32_t plain_difference(std::uint8_t s, Reader& r) {
  if (s == 0) return 0;
  // Category 16 carries no extra bits. Samples are stored modulo 2^16, where 32768 and -32768 come
  // to the same.
  if (s == 16) return 32768;
  std::uint32_t n = s > 16 ? 16 : s;
  return extend(r.get(n), n);
}

// strict_difference refuses categories above 16 (subsampled and Hasselblad).
template <class Reader>
std::expected<std::int32_t, RawError> strict_difference(std::uint8_t s, Reader& r, bool hasselblad) {
  if (s == 0) return 0;
  if (s == 16) {
    if (hasselblad) {
      // The paired-sample variant does store 16 bits after category 16. They are read and dropped
      // so that the next code starts at the right bit.
      r.get(16);
      return -32768;
    }
    return 32768;
  }
  if (s > 16) return std::unexpected(corrupt("invalid difference category"));
  return extend(r.get(s), s);
}

std::expected<void, RawError> check_plain_sampling(const Header& h) {
  // The high nibble is the horizontal factor and the low one the vertical, so 0x11 means full
  // resolution.
  for (std::uint8_t s : h.sampling)
    if (s != 0x11) return std::unexpected(RawError::unsupported("lossless JPEG with subsampled components"));
  return {};
}

// hasselblad_frame keeps no restart or point transform state and steps two samples at a time, so
// those settings and odd widths are refused here.
std::expected<void, RawError> check_selection8(const Header& h) {
  if (h.component_ids.size() != 1 || h.precision != 16 || h.point_transform != 0 || h.restart_interval != 0 ||
      h.width == 0 || h.width % 2 != 0) {
    return std::unexpected(RawError::unsupported(
        "lossless JPEG with selection value 8 and " + std::to_string(h.component_ids.size()) + " components, " +
        std::to_string(h.precision) + " bits, point transform " + std::to_string(h.point_transform) +
        ", restart interval " + std::to_string(h.restart_interval) + ", width " + std::to_string(h.width)));
  }
  return {};
}

// check_entropy_length: (stream length - data offset) x 8 + 512 must reach
// the sample count.
std::expected<void, RawError> check_entropy_length(Bytes stream, const Header& h, std::size_t samples) {
  std::size_t bytes = stream.size() - h.data_offset;
  // A coded sample takes at least one bit, so a frame with more samples than bits cannot be
  // complete. With 512 bits of allowance, 1000 bytes admit up to 8512 samples. Checking this
  // before allocation keeps a short stream from claiming a huge frame. The product is capped
  // rather than allowed to overflow.
  std::size_t bits = bytes > (kMaxSize - 512) / 8 ? kMaxSize : bytes * 8 + 512;
  if (bits < samples) return std::unexpected(corrupt("entropy data too short for frame"));
  return {};
}

std::expected<Frame, RawError> hasselblad_frame(Bytes stream, const Header& h, std::size_t max_samples) {
  if (auto ok = check_selection8(h); !ok) return std::unexpected(ok.error());
  if (h.height != 0 && h.width > kMaxSize / h.height) return std::unexpected(corrupt("frame too large"));
  std::size_t n = h.width * h.height;
  if (n > max_samples) return std::unexpected(too_large());
  if (auto ok = check_entropy_length(stream, h, n); !ok) return std::unexpected(ok.error());
  if (h.scan_tables.empty() || h.scan_tables[0] > 3 || !h.tables[h.scan_tables[0]])
    return std::unexpected(corrupt("scan uses an undefined Huffman table"));
  const Huffman& table = *h.tables[h.scan_tables[0]];
  Frame f;
  f.samples.assign(n, 0);
  f.width = h.width;
  f.height = h.height;
  f.components = 1;
  f.precision = 16;
  f.predictor = 8;
  f.point_transform = 0;
  WordBits r(stream.subspan(h.data_offset));
  internal::RowBound bound(n);
  for (std::size_t y = 0; y < h.height; ++y) {
    if (auto stop = bound.stop()) return std::unexpected(*stop);
    // Even and odd columns each have their own running value, and both start again from mid-range
    // on every row.
    std::uint16_t even = 32768, odd = 32768;
    std::uint16_t* row = f.samples.data() + y * h.width;
    for (std::size_t x = 0; x < h.width; x += 2) {
      auto s1 = decode_symbol(table, r);
      if (!s1) return std::unexpected(s1.error());
      // Both codes of a pair come before the extra bits of either, so the order code, code, bits,
      // bits has to stay as it is.
      auto s2 = decode_symbol(table, r);
      if (!s2) return std::unexpected(s2.error());
      auto d1 = strict_difference(*s1, r, true);
      if (!d1) return std::unexpected(d1.error());
      even = static_cast<std::uint16_t>(even + *d1);
      row[x] = even;
      auto d2 = strict_difference(*s2, r, true);
      if (!d2) return std::unexpected(d2.error());
      odd = static_cast<std::uint16_t>(odd + *d2);
      row[x + 1] = odd;
    }
    // Padding sits behind the real bits in the buffer. If 32 zero bits were supplied and 40 bits
    // remain, just real data was used; with 20 remaining, 12 made-up bits went into samples.
    if (r.overrun_bits() > r.bits()) return std::unexpected(corrupt("entropy data exhausted"));
  }
  return f;
}

// Returns the vertical luma factor, 1 for 0x21 and 2 for 0x22; the horizontal factor is 2 in both
// cases. The chroma components must be sampled 1x1.
std::expected<std::size_t, RawError> check_subsampled(const Header& h) {
  if (h.sampling.size() != 3 || (h.sampling[0] != 0x21 && h.sampling[0] != 0x22) || h.sampling[1] != 0x11 ||
      h.sampling[2] != 0x11)
    return std::unexpected(RawError::unsupported("lossless JPEG subsampling layout"));
  if (h.predictor != 1 || h.restart_interval != 0)
    return std::unexpected(RawError::unsupported("lossless JPEG subsampled predictor / restarts"));
  std::size_t v = h.sampling[0] & 0x0F;
  // Partial MCUs are refused, so the decoder can walk whole blocks without edge handling.
  if (h.width == 0 || h.width % 2 != 0 || h.height == 0 || h.height % v != 0)
    return std::unexpected(corrupt("subsampled frame dimensions do not match MCU size"));
  return v;
}

}  // namespace

// Assigns canonical codes: they count up within a length and double when moving to the next. At
// least one symbol is required and at most 256, and surplus symbol bytes are ignored.
std::expected<Huffman, RawError> Huffman::make(std::span<const std::uint8_t, 16> counts, Bytes symbols) {
  std::size_t total = 0;
  for (std::uint8_t c : counts) total += c;
  if (total < 1 || total > 256 || total > symbols.size()) return std::unexpected(corrupt("bad Huffman table"));
  Huffman h;
  h.symbols.assign(symbols.begin(), symbols.begin() + static_cast<std::ptrdiff_t>(total));
  h.maxcode[0] = -1;
  std::int32_t code = 0;
  std::int32_t k = 0;
  for (int len = 1; len <= 16; ++len) {
    h.valptr[len] = k;
    h.mincode[len] = code;
    std::int32_t n = counts[len - 1];
    for (std::int32_t i = 0; i < n; ++i) {
      if (len <= 10) {
        // A short code owns all 10-bit patterns that begin with it. The 3-bit code 101 starts at 5
        // << 7 = 640 and fills the 128 entries 640 to 767.
        std::int32_t start = (code + i) << (10 - len);
        std::int32_t span = 1 << (10 - len);
        // The bound on start + j matters because the check for too many codes comes only after
        // this fill.
        for (std::int32_t j = 0; j < span && start + j < 1024; ++j)
          h.lookup[static_cast<std::size_t>(start + j)] = {static_cast<std::uint8_t>(len), h.symbols[static_cast<std::size_t>(k + i)]};
      }
    }
    code += n;
    k += n;
    h.maxcode[len] = n > 0 ? code - 1 : -1;
    // A length of len bits has room for 2^len codes. Three codes of length 1 leave code at 3,
    // above 2, and are refused.
    if (code > (1 << len)) return std::unexpected(corrupt("over-subscribed Huffman table"));
    code <<= 1;
  }
  h.maxcode[17] = std::numeric_limits<std::int32_t>::max();
  for (std::uint32_t bits = 0; bits < 1024; ++bits) {
    const auto [len, sym] = h.lookup[bits];
    // Entries stay 0 for patterns without a short code and for categories above 16, which sends
    // the scan to decode_symbol.
    if (len == 0 || sym > 16) continue;
    const std::uint32_t extra = sym == 16 ? 0 : sym;
    if (len + extra > 10) continue;
    // Takes the extra bits that directly follow the code. For code 101 with category 2 and extra
    // bits 01, the shift is 5 and v is 1.
    const std::uint32_t v = (bits >> (10 - len - extra)) & ((1u << extra) - 1);
    const std::int32_t d = sym == 0 ? 0 : sym == 16 ? 32768 : extend(v, sym);
    // Continuing that example, the difference is 1 - 3 = -2 and 5 bits are used, stored as -512 +
    // 5 = -507. The low byte gives back 5 and an arithmetic shift by 8 gives -2. Since a code has
    // at least one bit, a filled entry is never 0, even for a difference of 0.
    h.difference[bits] = d * 256 + static_cast<std::int32_t>(len + extra);
  }
  return h;
}

// Walks the segments until a scan header ends the search. Tables and restart interval may come
// before or after the frame header, but both the frame and the tables in use must have appeared
// before the scan.
std::expected<Header, RawError> parse_header(Bytes b) {
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::unexpected(corrupt("missing SOI"));
  Header h;
  bool frame = false;
  std::size_t pos = 2;
  while (true) {
    while (pos < b.size() && b[pos] != 0xFF) ++pos;
    while (pos < b.size() && b[pos] == 0xFF) ++pos;
    if (pos >= b.size()) return std::unexpected(corrupt("no scan"));
    std::uint8_t code = b[pos++];
    // These markers have no length field, so reading one would misplace everything after them.
    if (code == 0xD8 || (code >= 0xD0 && code <= 0xD7)) continue;
    if (code == 0xD9) return std::unexpected(corrupt("EOI before scan"));
    auto length = be16(b, pos);
    if (!length) return std::unexpected(length.error());
    // The length includes its own two bytes, which is why 2 is the minimum.
    if (*length < 2 || *length > b.size() - pos) return std::unexpected(corrupt("truncated segment"));
    Bytes payload = b.subspan(pos + 2, *length - 2u);
    std::size_t end = pos + *length;
    // Moved on before the segment is looked at, so an early continue lands on the next segment.
    pos = end;
    // C4, C8 and CC lie within the range of frame markers but do not start a frame.
    if (code >= 0xC0 && code <= 0xCF && code != 0xC3 && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      static const char digits[] = "0123456789ABCDEF";
      return std::unexpected(RawError::unsupported(std::string("JPEG process SOF") + digits[code - 0xC0] +
                                                   " (not lossless Huffman)"));
    }
    if (code == 0xC3) {
      if (payload.size() < 6) return std::unexpected(corrupt("short SOF3"));
      std::size_t nf = payload[5];
      if (nf < 1 || nf > 4 || payload.size() < 6 + 3 * nf) return std::unexpected(corrupt("bad component count"));
      h.height = (payload[1] << 8) | payload[2];
      h.width = (payload[3] << 8) | payload[4];
      for (std::size_t c = 0; c < nf; ++c) {
        std::uint8_t s = payload[6 + 3 * c + 1];
        std::uint8_t hh = s >> 4, vv = s & 0x0F;
        if (hh < 1 || hh > 4 || vv < 1 || vv > 4) return std::unexpected(corrupt("invalid sampling factors"));
        h.component_ids.push_back(payload[6 + 3 * c]);
        h.sampling.push_back(s);
      }
      if (payload[0] < 2 || payload[0] > 16) return std::unexpected(corrupt("bad precision"));
      h.precision = payload[0];
      frame = true;
    } else if (code == 0xC4) {
      if (payload.size() < 17) continue;
      std::size_t p = 0;
      // One segment may hold several tables, each with 17 bytes of head followed by its symbols.
      // Those of the other class or with a number above 3 are stepped over, and a later table
      // replaces an earlier one with the same number.
      while (payload.size() - p >= 17) {
        std::uint8_t tc_th = payload[p];
        std::span<const std::uint8_t, 16> counts(payload.data() + p + 1, 16);
        std::size_t total = 0;
        for (std::uint8_t c : counts) total += c;
        if (17 + total > payload.size() - p) return std::unexpected(corrupt("truncated DHT"));
        if ((tc_th >> 4) == 0 && (tc_th & 0x0F) < 4) {
          auto table = Huffman::make(counts, payload.subspan(p + 17, total));
          if (!table) return std::unexpected(table.error());
          h.tables[tc_th & 0x0F] = std::move(*table);
        }
        p += 17 + total;
      }
    } else if (code == 0xDD) {
      auto ri = be16(payload, 0);
      if (!ri) return std::unexpected(ri.error());
      h.restart_interval = *ri;
    } else if (code == 0xDA) {
      if (!frame) return std::unexpected(corrupt("SOS before SOF3"));
      if (payload.empty()) return std::unexpected(corrupt("short SOS"));
      std::size_t ns = payload[0];
      // All components have to be in this one scan. The size check also covers the last byte read
      // below, at index 2 * ns + 3.
      if (ns != h.component_ids.size() || payload.size() < 4 + 2 * ns)
        return std::unexpected(RawError::unsupported("lossless JPEG with multiple scans"));
      for (std::size_t k = 0; k < ns; ++k) {
        std::uint8_t cs = payload[1 + 2 * k];
        std::size_t found = h.component_ids.size();
        for (std::size_t i = 0; i < h.component_ids.size(); ++i)
          if (h.component_ids[i] == cs) {
            found = i;
            break;
          }
        if (found == h.component_ids.size()) return std::unexpected(corrupt("unknown scan component"));
        // With the scan in frame order, entry k of scan_tables belongs to component k, which the
        // decoders rely on.
        if (found != k) return std::unexpected(corrupt("scan component order"));
        std::uint8_t td_ta = payload[2 + 2 * k];
        if (td_ta > 0x3F || !h.tables[td_ta >> 4]) return std::unexpected(corrupt("missing Huffman table"));
        h.scan_tables.push_back(td_ta >> 4);
      }
      h.predictor = payload[2 * ns + 1];
      h.point_transform = payload[2 * ns + 3] & 0x0F;
      if (h.predictor > 8)
        return std::unexpected(RawError::unsupported("lossless JPEG scan with predictor selection value " +
                                                     std::to_string(h.predictor) +
                                                     " (T.81 defines 0 to 7, Hasselblad uses 8)"));
      // Keeps the shift that forms the mid-range prediction, precision - point transform - 1, from
      // going negative.
      if (h.point_transform >= h.precision) return std::unexpected(corrupt("bad point transform"));
      h.data_offset = end;
      return h;
    }
  }
}

std::expected<FrameInfo, RawError> frame_info(Bytes stream) {
  auto h = parse_header(stream);
  if (!h) return std::unexpected(h.error());
  if (auto ok = check_plain_sampling(*h); !ok) return std::unexpected(ok.error());
  if (h->predictor == 8)
    if (auto ok = check_selection8(*h); !ok) return std::unexpected(ok.error());
  return FrameInfo{h->width, h->height, h->component_ids.size(), h->precision};
}

std::expected<SubsampledInfo, RawError> frame_info_subsampled(Bytes stream) {
  auto h = parse_header(stream);
  if (!h) return std::unexpected(h.error());
  auto v = check_subsampled(*h);
  if (!v) return std::unexpected(v.error());
  return SubsampledInfo{h->width, h->height, *v};
}

namespace {

// plain_tables: the Huffman table of each component of a plain scan.
std::expected<std::array<const Huffman*, 4>, RawError> plain_tables(const Header& h) {
  // The pointers refer to tables inside h, which therefore has to outlive them.
  std::array<const Huffman*, 4> tables{};
  for (std::size_t c = 0; c < h.component_ids.size(); ++c) {
    std::size_t id = c < h.scan_tables.size() ? h.scan_tables[c] : 4;
    if (id > 3 || !h.tables[id]) return std::unexpected(corrupt("scan uses an undefined Huffman table"));
    tables[c] = &*h.tables[id];
  }
  return tables;
}

// plain_scan decodes the scan of a plain frame: row y of the frame (width x
// components samples) goes to out + y * stride. Every sample is written,
// or an error comes back.
std::expected<void, RawError> plain_scan(Bytes stream, const Header& h, const std::array<const Huffman*, 4>& tables,
                                         std::uint16_t* out, std::size_t stride) {
  const std::size_t nc = h.component_ids.size();
  // The mid-range starting prediction, before the point transform is undone: 8192 for 14 bits
  // without one.
  const std::int32_t d = 1 << (h.precision - h.point_transform - 1);
  BitReader r(stream.subspan(h.data_offset));
  std::size_t countdown = h.restart_interval;
  // reset_pending marks a pixel predicted from mid-range. first_row marks the rest of that line,
  // where only the left neighbour is used, because after a restart the line above belongs to the
  // previous interval.
  bool first_row = true, reset_pending = true;
  internal::RowBound bound(std::uint64_t{h.width} * h.height * nc);
  for (std::size_t y = 0; y < h.height; ++y) {
    if (auto stop = bound.stop()) return std::unexpected(*stop);
    std::uint16_t* row = out + y * stride;
    const std::uint16_t* prev = y > 0 ? row - stride : nullptr;
    reset_pending = first_row;
    for (std::size_t x = 0; x < h.width; ++x) {
      if (h.restart_interval != 0) {
        // Tested ahead of a pixel rather than after it, so no marker is expected behind the last
        // pixel of the frame.
        if (countdown == 0) {
          if (!r.restart()) return std::unexpected(corrupt("missing restart marker"));
          reset_pending = true;
          first_row = true;
          countdown = h.restart_interval;
        }
        --countdown;
      }
      for (std::size_t c = 0; c < nc; ++c) {
        std::int32_t pred;
        std::size_t i = x * nc + c;
        if (reset_pending) {
          pred = d;
        } else if (first_row) {
          pred = row[i - nc];
        } else if (h.predictor == 0) {
          // Selection value 0 means no prediction, so the difference is the sample itself.
          pred = 0;
        } else if (x == 0) {
          pred = prev[i];
        } else {
          // ra is the left neighbour, rb the one above and rc the one above left, all of the same
          // component. For 100, 110 and 104, predictors 4 to 7 give 106, 103, 108 and 105.
          std::int32_t ra = row[i - nc], rb = prev[i], rc = prev[i - nc];
          switch (h.predictor) {
            case 1: pred = ra; break;
            case 2: pred = rb; break;
            case 3: pred = rc; break;
            case 4: pred = ra + rb - rc; break;
            case 5: pred = ra + ((rb - rc) >> 1); break;
            case 6: pred = rb + ((ra - rc) >> 1); break;
            default: pred = (ra + rb) >> 1; break;
          }
        }
        // Short codes with their extra bits come whole from one lookup.
        r.ensure(32);
        std::int32_t diff;
        // The 32 bits ensured above hold the longest code and its extra bits, 16 + 16, so neither
        // branch runs short.
        if (const std::int32_t e = tables[c]->difference[r.peek(10)]; e != 0) {
          r.consume(static_cast<std::uint32_t>(e & 0xFF));
          diff = e >> 8;
        } else {
          auto s = decode_symbol(*tables[c], r);
          if (!s) return std::unexpected(s.error());
          diff = plain_difference(*s, r);
        }
        // The sum wraps modulo 2^16, as the format intends: 65535 + 2 is stored as 1.
        row[i] = static_cast<std::uint16_t>(pred + diff);
      }
      reset_pending = false;
    }
    first_row = false;
    // This count includes padding that is buffered but unused, so some overrun is normal near the
    // end; the limit equals the allowance in check_entropy_length.
    if (r.overrun_bits() > 512) return std::unexpected(corrupt("entropy data exhausted"));
  }
  // Scaling waits until all rows are decoded, because the predictions read the unscaled samples.
  if (h.point_transform != 0)
    for (std::size_t y = 0; y < h.height; ++y)
      for (std::uint16_t* v = out + y * stride; v != out + y * stride + h.width * nc; ++v)
        *v = static_cast<std::uint16_t>(*v << h.point_transform);
  return {};
}

}  // namespace

std::expected<Frame, RawError> decode(Bytes stream, std::size_t max_samples) {
  auto hr = parse_header(stream);
  if (!hr) return std::unexpected(hr.error());
  const Header& h = *hr;
  if (auto ok = check_plain_sampling(h); !ok) return std::unexpected(ok.error());
  // The paired-sample variant is told apart only by its predictor value and does its own size
  // checks.
  if (h.predictor == 8) return hasselblad_frame(stream, h, max_samples);

  const std::size_t nc = h.component_ids.size();
  // Comes first because the overflow test below divides by the height.
  if (h.width == 0 || h.height == 0) return std::unexpected(corrupt("zero frame size"));
  if (h.width > kMaxSize / h.height || h.width * h.height > kMaxSize / nc)
    return std::unexpected(corrupt("frame too large"));
  const std::size_t n = h.width * h.height * nc;
  if (n > max_samples) return std::unexpected(too_large());
  if (auto ok = check_entropy_length(stream, h, n); !ok) return std::unexpected(ok.error());
  auto tables = plain_tables(h);
  if (!tables) return std::unexpected(tables.error());

  Frame f;
  f.samples.assign(n, 0);
  f.width = h.width;
  f.height = h.height;
  f.components = nc;
  f.precision = h.precision;
  f.predictor = h.predictor;
  f.point_transform = h.point_transform;
  if (auto ok = plain_scan(stream, h, *tables, f.samples.data(), h.width * nc); !ok) return std::unexpected(ok.error());
  return f;
}

std::expected<bool, RawError> decode_into(Bytes stream, std::size_t row_samples, std::size_t rows, std::uint16_t* out,
                                          std::size_t stride) {
  auto hr = parse_header(stream);
  if (!hr) return std::unexpected(hr.error());
  const Header& h = *hr;
  const std::size_t nc = h.component_ids.size();
  // A shape that does not fit is no error but false, before out is touched, so the caller can turn
  // to decode. An error raised later, within the scan, can leave some rows already written.
  if (!check_plain_sampling(h) || h.predictor == 8 || h.height != rows || h.width == 0 || row_samples % nc != 0 ||
      h.width != row_samples / nc)
    return false;
  if (auto ok = check_entropy_length(stream, h, row_samples * rows); !ok) return std::unexpected(ok.error());
  auto tables = plain_tables(h);
  if (!tables) return std::unexpected(tables.error());
  if (auto ok = plain_scan(stream, h, *tables, out, stride); !ok) return std::unexpected(ok.error());
  return true;
}

std::expected<FrameSubsampled, RawError> decode_subsampled(Bytes stream, std::size_t max_samples,
                                                           bool running_prediction) {
  auto hr = parse_header(stream);
  if (!hr) return std::unexpected(hr.error());
  const Header& h = *hr;
  auto vr = check_subsampled(h);
  if (!vr) return std::unexpected(vr.error());
  const std::size_t v = *vr;
  if (h.width > kMaxSize / h.height) return std::unexpected(corrupt("frame too large"));
  const std::size_t ny = h.width * h.height;
  // One chroma sample per MCU of 2 x v luma samples: an 8x4 frame with v = 2 has 32 / 4 = 8 of
  // them, in 2 rows of 4.
  const std::size_t m = ny / (2 * v);
  if (m > (kMaxSize - ny) / 2) return std::unexpected(corrupt("frame too large"));
  const std::size_t total = ny + 2 * m;
  if (total > max_samples) return std::unexpected(too_large());
  if (auto ok = check_entropy_length(stream, h, total); !ok) return std::unexpected(ok.error());
  std::array<const Huffman*, 3> tables{};
  for (std::size_t c = 0; c < 3; ++c) {
    std::size_t id = c < h.scan_tables.size() ? h.scan_tables[c] : 4;
    if (id > 3 || !h.tables[id]) return std::unexpected(corrupt("missing Huffman table"));
    tables[c] = &*h.tables[id];
  }
  FrameSubsampled f;
  f.width = h.width;
  f.height = h.height;
  f.v_factor = v;
  f.planes[0].assign(ny, 0);
  f.planes[1].assign(m, 0);
  f.planes[2].assign(m, 0);
  const std::int32_t d = 1 << (h.precision - h.point_transform - 1);
  const std::size_t w = h.width, cw = h.width / 2;
  // running holds the last value of each component in coding order, and row_start the value that
  // opened the latest MCU row. They matter only with running prediction.
  std::array<std::int32_t, 3> running{d, d, d}, row_start{d, d, d};
  BitReader r(stream.subspan(h.data_offset));

  // Decodes one sample of a component into its plane, pw samples wide. first_of_row is set for the
  // component's first sample in an MCU row, and up says how many lines higher to look at column 0.
  auto sample = [&](std::size_t comp, std::uint16_t* plane, std::size_t pw, std::size_t row, std::size_t col,
                    bool first_of_row, std::size_t up) -> std::expected<void, RawError> {
    std::int32_t pred;
    if (running_prediction) {
      // A new MCU row continues from the start of the previous one, not from its end, as the right
      // edge says little about the left.
      pred = first_of_row ? row_start[comp] : running[comp];
    } else if (col > 0) {
      // Without running prediction the left neighbour serves, then at column 0 a line further up,
      // and mid-range where there is none.
      pred = plane[row * pw + col - 1];
    } else if (row >= up) {
      pred = plane[(row - up) * pw + col];
    } else {
      pred = d;
    }
    auto s = decode_symbol(*tables[comp], r);
    if (!s) return std::unexpected(s.error());
    auto diff = strict_difference(*s, r, false);
    if (!diff) return std::unexpected(diff.error());
    std::uint16_t value = static_cast<std::uint16_t>(pred + *diff);
    plane[row * pw + col] = value;
    if (first_of_row) row_start[comp] = value;
    running[comp] = value;
    return {};
  };

  internal::RowBound bound(total);
  for (std::size_t mr = 0; mr < h.height / v; ++mr) {
    if (auto stop = bound.stop()) return std::unexpected(*stop);
    for (std::size_t mc = 0; mc < cw; ++mc) {
      // An MCU holds its luma samples line by line, then one Cb and one Cr. With v = 2 that is
      // four luma samples, and running prediction follows this same order.
      for (std::size_t k = 0; k < v; ++k) {
        for (std::size_t hh = 0; hh < 2; ++hh) {
          std::size_t row = mr * v + k, col = 2 * mc + hh;
          // At column 0 the first luma line of an MCU row looks V lines up.
          std::size_t up = (k == 0 && mr >= 1) ? v : 1;
          auto ok = sample(0, f.planes[0].data(), w, row, col, mc == 0 && k == 0 && hh == 0, up);
          if (!ok) return std::unexpected(ok.error());
        }
      }
      for (std::size_t c = 1; c < 3; ++c) {
        // Chroma planes are half as wide and have one line per MCU row, so the MCU's own position
        // is the index.
        auto ok = sample(c, f.planes[c].data(), cw, mr, mc, mc == 0, 1);
        if (!ok) return std::unexpected(ok.error());
      }
    }
    if (r.overrun_bits() > r.bits()) return std::unexpected(corrupt("entropy data exhausted"));
  }
  if (h.point_transform != 0)
    for (auto& plane : f.planes)
      for (auto& s : plane) s = static_cast<std::uint16_t>(s << h.point_transform);
  return f;
}

}  // namespace raw::ljpeg
