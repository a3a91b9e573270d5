/*
 * Computes SipHash over input that arrives in pieces of any length, and turns the 128-bit result
 * into text and back. Sip holds four state words plus up to seven pending bytes; update mixes in
 * whole 8-byte blocks, and the finish calls close a copy of the state. Hasher128 and siphash13_64
 * are thin layers that choose key, rounds and output width. Stored file names depend on these
 * results, so a change to any step or byte order orphans existing files.
 */
#include "preview/hash.hpp"

#include <bit>
#include <cstring>

namespace preview {
namespace internal {
namespace {

// Takes the words by reference so that it can run on the members as well as on the local copies in
// update.
inline void round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

Sip::Sip(std::uint64_t k0, std::uint64_t k1, int c, int d, bool wide)
    : v0_(k0 ^ 0x736f6d6570736575ull),
      v1_(k1 ^ 0x646f72616e646f6dull),
      v2_(k0 ^ 0x6c7967656e657261ull),
      v3_(k1 ^ 0x7465646279746573ull),
      c_(c),
      d_(d),
      wide_(wide) {
  // Sets wide states apart from the start, so a 128-bit result is not just a longer form of the
  // 64-bit one. The finish call must match this flag.
  if (wide_) v1_ ^= 0xee;
}

void Sip::compress(std::uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_; ++i) round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void Sip::update(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  length_ += n;
  // Fills up a block left open by an earlier call. After 3 bytes, a piece of 9 gives 5 to complete
  // the block, and the other 4 become the new tail.
  while (n > 0 && ntail_ != 0) {
    tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_);
    --n;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  // Whole blocks run on a copy of the state in registers; the usual one
  // compression round gets a loop of its own.
  if (n >= 8) {
    std::uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    const auto block = [&](const unsigned char* at) {
      std::uint64_t m;
      // memcpy because the input may sit at any alignment.
      std::memcpy(&m, at, 8);
      if constexpr (std::endian::native == std::endian::big) m = std::byteswap(m);
      return m;
    };
    if (c_ == 1) {
      for (; n >= 8; p += 8, n -= 8) {
        const std::uint64_t m = block(p);
        v3 ^= m;
        round(v0, v1, v2, v3);
        v0 ^= m;
      }
    } else {
      for (; n >= 8; p += 8, n -= 8) {
        const std::uint64_t m = block(p);
        v3 ^= m;
        for (int i = 0; i < c_; ++i) round(v0, v1, v2, v3);
        v0 ^= m;
      }
    }
    v0_ = v0, v1_ = v1, v2_ = v2, v3_ = v3;
  }
  // At most 7 bytes are left, and the tail is empty if there are any, so the shift stops at 48 and
  // the top byte stays clear for last_block.
  for (; n > 0; --n) tail_ |= static_cast<std::uint64_t>(*p++) << (8 * ntail_++);
}

// Only the length modulo 256 is kept. For 15 bytes, one block is already mixed in, 7 bytes are in
// the tail and the top byte is 0x0f.
void Sip::last_block() { compress(((length_ & 0xff) << 56) | tail_); }

std::uint64_t Sip::finish64() const {
  // Closing a copy lets the caller ask again or go on feeding.
  Sip s = *this;
  s.last_block();
  s.v2_ ^= 0xff;
  for (int i = 0; i < s.d_; ++i) round(s.v0_, s.v1_, s.v2_, s.v3_);
  return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

void Sip::finish128(std::uint64_t& first, std::uint64_t& second) const {
  Sip s = *this;
  s.last_block();
  s.v2_ ^= 0xee;
  for (int i = 0; i < s.d_; ++i) round(s.v0_, s.v1_, s.v2_, s.v3_);
  first = s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
  s.v1_ ^= 0xdd;
  for (int i = 0; i < s.d_; ++i) round(s.v0_, s.v1_, s.v2_, s.v3_);
  second = s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
}

}  // namespace internal

namespace hash {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Hash128::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    // Both halves fill from their last digit backwards: hi into places 0 to 15, lo into 16 to 31.
    out[15 - i] = kDigits[(hi >> (4 * i)) & 0xf];
    out[31 - i] = kDigits[(lo >> (4 * i)) & 0xf];
  }
  return out;
}

std::optional<Hash128> Hash128::parse(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  Hash128 out;
  for (std::size_t i = 0; i < 32; ++i) {
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    std::uint64_t& half = i < 16 ? out.hi : out.lo;
    // Sixteen digits of 4 bits fill a half exactly, so no bit is shifted out.
    half = (half << 4) | static_cast<std::uint64_t>(v);
  }
  return out;
}

Hasher128& Hasher128::u64(std::uint64_t value) {
  char bytes[8];
  // Shifting gives the same bytes on any host: 512 becomes 00 02 and six zeros.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  sip_.update(std::string_view(bytes, 8));
  return *this;
}

Hash128 Hasher128::finish() const {
  Hash128 out;
  sip_.finish128(out.lo, out.hi);
  return out;
}

Hash128 hash_bytes(std::string_view bytes) { return Hasher128().update(bytes).finish(); }

std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  internal::Sip s(k0, k1, 1, 3, false);
  s.update(bytes);
  return s.finish64();
}

}  // namespace hash
}  // namespace preview
