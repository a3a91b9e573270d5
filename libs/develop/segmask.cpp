/*
 * Turns a square grid of logits into compact text and back. Storing quantises each logit to a
 * byte, deflates the bytes and encodes them as base64; decoding runs the same steps in reverse and
 * accepts only a result of exactly side × side bytes. Storing reports no failure, so a short or
 * empty stream shows up only when logits() returns nothing. The compressing and inflating halves
 * must agree on the raw stream format.
 */
#include "develop/segmask.hpp"

#include <zlib.h>

#include <cmath>
#include <cstring>

namespace develop::segmask {

namespace {

// The position of a character is its 6-bit value; base64_value must stay the exact inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64_encode(const unsigned char* bytes, std::size_t n) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes make 2 groups and 8 characters.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    // Two bytes fill three characters, the last with two zero bits. Bytes 03 00 give the values 0,
    // 48 and 0, so the text is "AwA=".
    std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Lenient decoder: white space is skipped, the first '=' ends the text, any
// other stray character fails, and an incomplete last group is dropped.
std::optional<std::vector<unsigned char>> base64_decode(const std::string& text) {
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') continue;
    if (c == '=') break;
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    // Bits gather until a byte is complete: after two characters there are 12, so one byte goes
    // out and 4 bits wait.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
    }
    // Keeps only the bits not yet written out, so that old ones do not pile up in acc.
    acc &= (1u << bits) - 1u;
  }
  return out;
}

std::vector<unsigned char> raw_deflate(const unsigned char* bytes, std::size_t n) {
  z_stream zs;
  // Zeroed allocator fields make zlib use its own allocation functions.
  std::memset(&zs, 0, sizeof zs);
  // The negative window size selects a raw stream without zlib header or checksum; raw_inflate has
  // to pass the same value.
  if (deflateInit2(&zs, 8, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // deflateBound gives the worst-case size, which lets the single Z_FINISH call below complete the
  // stream.
  std::vector<unsigned char> out(deflateBound(&zs, static_cast<uLong>(n)) + 16);
  zs.next_in = const_cast<unsigned char*>(bytes);
  zs.avail_in = static_cast<uInt>(n);
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return {};
  out.resize(produced);
  return out;
}

// raw_inflate inflates a raw deflate stream into at most `limit` bytes;
// nothing when the stream is damaged, truncated or longer than the limit.
std::optional<std::vector<unsigned char>> raw_inflate(const std::vector<unsigned char>& in, std::size_t limit) {
  // zlib takes the input length as a uInt, and a longer input would be cut short by the cast
  // below.
  if (in.size() > 0xFFFFFFFFu) return std::nullopt;
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
  // One spare byte tells "exactly the limit" from "more than the limit".
  std::vector<unsigned char> out(limit + 1);
  zs.next_in = const_cast<unsigned char*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  std::size_t produced = zs.total_out;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || produced > limit) return std::nullopt;
  out.resize(produced);
  return out;
}

}  // namespace

std::int8_t quantize_logit(float logit) {
  // NaN passes both clamps, because every comparison with it is false, and converting it to an
  // integer is undefined.
  if (std::isnan(logit)) return 0;
  float v = std::round(logit * 8.0f);
  // The clamp must come before the cast, since converting an out-of-range float is undefined. The
  // limits are symmetric, so -128 is not produced.
  if (v > 127.0f) v = 127.0f;
  if (v < -127.0f) v = -127.0f;
  return static_cast<std::int8_t>(v);
}

SegMask SegMask::from_logits(std::uint32_t side, std::span<const float> logits) {
  // Multiplied in 64 bits, as a side of 65536 would wrap to 0 in 32.
  std::uint64_t cells = std::uint64_t{side} * side;
  std::size_t n = cells < logits.size() ? static_cast<std::size_t>(cells) : logits.size();
  std::vector<unsigned char> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(quantize_logit(logits[i]));
  std::vector<unsigned char> packed = raw_deflate(bytes.data(), bytes.size());
  SegMask m;
  m.side = side;
  m.data = base64_encode(packed.data(), packed.size());
  return m;
}

SegMask SegMask::from_logits_in(std::uint32_t side, std::span<const float> logits, const std::array<double, 4>& rect) {
  SegMask m = from_logits(side, logits);
  m.rect = rect;
  return m;
}

std::optional<std::vector<float>> SegMask::logits() const {
  // Checked before any decoding, which limits the grid to 1024 × 1024 cells and so the memory set
  // aside for it.
  if (side == 0 || side > kMaxSide) return std::nullopt;
  auto packed = base64_decode(data);
  if (!packed) return std::nullopt;
  std::size_t cells = std::size_t{side} * side;
  auto bytes = raw_inflate(*packed, cells);
  // raw_inflate refuses only streams that are too long, so a shorter one has to be caught here.
  if (!bytes || bytes->size() != cells) return std::nullopt;
  std::vector<float> out(cells);
  // The byte is read as signed again and divided by 8: a stored -26 gives -3.25.
  for (std::size_t i = 0; i < cells; ++i) out[i] = static_cast<float>(static_cast<std::int8_t>((*bytes)[i])) * 0.125f;
  return out;
}

std::optional<std::array<double, 4>> SegMask::bounds() const {
  std::array<double, 4> r = rect.value_or(std::array<double, 4>{0.0, 0.0, 1.0, 1.0});
  for (double v : r)
    if (!std::isfinite(v)) return std::nullopt;
  // Equal edges are refused as well, but coordinates outside 0..1 pass.
  if (!(r[0] < r[2]) || !(r[1] < r[3])) return std::nullopt;
  return r;
}

}  // namespace develop::segmask
