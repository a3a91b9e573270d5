// SipHash-1-3 with 64-bit output (the profile hash of the display module).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace codecs::internal {

// Hashes a byte stream under a key given as two 64-bit halves. The update method may be called
// repeatedly with pieces of any size, since an incomplete word waits in tail_ between calls. Call
// finish once, last, because it changes the state it reads.
class Sip13 {
 public:
  Sip13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ull), v1_(k1 ^ 0x646f72616e646f6dull), v2_(k0 ^ 0x6c7967656e657261ull),
        v3_(k1 ^ 0x7465646279746573ull) {}

  void update(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      tail_ |= std::uint64_t{b} << (8 * (length_ % 8));
      ++length_;
      if (length_ % 8 == 0) {
        block(tail_);
        tail_ = 0;
      }
    }
  }

  std::uint64_t finish() {
    // At most seven bytes are pending, so the top byte is free for the length modulo 256. After 10
    // bytes, two sit at the bottom and 10 at the top.
    const std::uint64_t b = tail_ | (length_ & 0xFF) << 56;
    block(b);
    v2_ ^= 0xFF;
    for (int i = 0; i < 3; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_;
    v1_ = rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = rotl(v0_, 32);
    v2_ += v3_;
    v3_ = rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = rotl(v2_, 32);
  }
  void block(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace codecs::internal
