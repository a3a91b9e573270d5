/*
 * Turns compressed or packed raw bytes into plain sample data, with free functions that share no
 * state and don't call one another. Only inflate reports failure; the others work on what they
 * get, reading absent input as zero or leaving a row alone that is too short. Both bit unpackers
 * use a 64-bit accumulator and differ in the end at which bytes enter.
 */
#include "raw/unpack.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string>

namespace raw::unpack {

std::expected<std::vector<std::uint8_t>, RawError> inflate(Bytes bytes, std::size_t limit) {
  auto fail = [](const std::string& what) { return std::unexpected(RawError::corrupt("deflate: " + what)); };
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return fail("cannot start the decompressor");
  struct Guard {
    z_stream* z;
    ~Guard() { inflateEnd(z); }
  } guard{&zs};

  std::vector<std::uint8_t> out;
  out.resize(std::min<std::size_t>(limit, std::max<std::size_t>(bytes.size() * 4, 4096)));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  // zlib counts in uInt, so one call is offered at most this much; larger buffers go through in
  // several rounds.
  constexpr std::size_t kStep = std::numeric_limits<uInt>::max() / 2;
  while (true) {
    if (produced == out.size() && out.size() < limit) {
      std::size_t grow = out.size() > limit / 2 ? limit : out.size() * 2;
      out.resize(std::max<std::size_t>(grow, 1));
    }
    // Once limit bytes are written, zlib gets this one spare byte as output: it can still read the
    // stream's trailer and report the end, while a byte landing here proves the output is too
    // large.
    std::uint8_t probe = 0;
    bool full = produced == out.size();
    zs.next_in = const_cast<Bytef*>(bytes.data() + consumed);
    zs.avail_in = static_cast<uInt>(std::min(bytes.size() - consumed, kStep));
    zs.next_out = full ? &probe : out.data() + produced;
    zs.avail_out = full ? 1u : static_cast<uInt>(std::min(out.size() - produced, kStep));
    uInt in_before = zs.avail_in, out_before = zs.avail_out;
    int r = ::inflate(&zs, Z_NO_FLUSH);
    consumed += in_before - zs.avail_in;
    std::size_t made = out_before - zs.avail_out;
    if (full && made > 0) return fail("output larger than " + std::to_string(limit) + " bytes");
    if (!full) produced += made;
    if (r == Z_STREAM_END) break;
    if (r == Z_NEED_DICT) return fail("preset dictionary required");
    if (r == Z_DATA_ERROR || r == Z_STREAM_ERROR || r == Z_MEM_ERROR)
      return fail(zs.msg ? zs.msg : "damaged stream");
    if (r == Z_BUF_ERROR || (made == 0 && in_before == zs.avail_in)) {
      if (consumed >= bytes.size()) return fail("stream ends early");
      if (full) return fail("output larger than " + std::to_string(limit) + " bytes");
    }
  }
  out.resize(produced);
  return out;
}

void undo_float_predictor(std::span<std::uint8_t> row, std::size_t samples, std::size_t bps, std::size_t stride) {
  const std::size_t len = samples * bps;
  if (len > row.size() || stride == 0) return;
  // Sums wrap modulo 256. Left to right matters, as each byte adds one that is already restored.
  for (std::size_t i = stride; i < len; ++i) row[i] = static_cast<std::uint8_t>(row[i] + row[i - stride]);
  std::vector<std::uint8_t> copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(len));
  // The bytes lie in planes, all first bytes before all second ones: two samples of two bytes go
  // from A0 A1 B0 B1 to A0 B0 A1 B1.
  for (std::size_t s = 0; s < samples; ++s)
    for (std::size_t j = 0; j < bps; ++j) row[s * bps + j] = copy[j * samples + s];
}

void unpack_msb(Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out) {
  std::uint64_t acc = 0;
  std::uint32_t held = 0;
  std::size_t pos = 0;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (auto& v : out) {
    while (held < bits) {
      acc = (acc << 8) | (pos < bytes.size() ? bytes[pos] : 0);
      ++pos;
      held += 8;
    }
    // With 12 bits, AB CD EF gives 0xABC and then 0xDEF; the mask drops older bits still above the
    // value.
    v = static_cast<std::uint16_t>((acc >> (held - bits)) & mask);
    held -= bits;
  }
}

void unpack_lsb(Bytes bytes, std::uint32_t bits, std::span<std::uint16_t> out) {
  std::uint64_t acc = 0;
  std::uint32_t held = 0;
  std::size_t pos = 0;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (auto& v : out) {
    while (held < bits) {
      acc |= static_cast<std::uint64_t>(pos < bytes.size() ? bytes[pos] : 0) << held;
      ++pos;
      held += 8;
    }
    // Low bits leave first, so AB CD EF at 12 bits gives 0xDAB and then 0xEFC.
    v = static_cast<std::uint16_t>(acc & mask);
    acc >>= bits;
    held -= bits;
  }
}

std::vector<std::uint8_t> unpack_words32_msb(Bytes row, bool big_endian) {
  std::vector<std::uint8_t> out((row.size() + 3) / 4 * 4, 0);
  std::copy(row.begin(), row.end(), out.begin());
  // Padding is added before the swap, so in a little-endian row a lone last byte x becomes 0 0 0
  // x.
  if (!big_endian)
    for (std::size_t i = 0; i < out.size(); i += 4) std::reverse(out.begin() + static_cast<std::ptrdiff_t>(i),
                                                                 out.begin() + static_cast<std::ptrdiff_t>(i + 4));
  return out;
}

}  // namespace raw::unpack
