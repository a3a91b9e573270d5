// SipHash with its numbers of rounds and its output width as parameters:
// the one core behind preview::hash's 128-bit content hash and its 64-bit
// byte hash. Follows the published definition (Aumasson and Bernstein):
// the key is two little-endian 64-bit words, the message is taken in
// little-endian 8-byte blocks, and the last block carries the length.
#pragma once

#include <cstdint>
#include <string_view>

namespace preview::internal {

class Sip {
 public:
  // Sip: a fresh state for key (k0, k1) with `c` compression and `d`
  // finalisation rounds and a 64- or 128-bit output.
  Sip(std::uint64_t k0, std::uint64_t k1, int c, int d, bool wide);

  void update(std::string_view bytes);
  // finish64: the 64-bit output (narrow states only).
  std::uint64_t finish64() const;
  // finish128: the two output words, first then second (wide states only).
  void finish128(std::uint64_t& first, std::uint64_t& second) const;

 private:
  void compress(std::uint64_t m);
  void last_block();

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;  // pending bytes, little-endian
  std::uint64_t length_ = 0;
  int ntail_ = 0;
  int c_, d_;
  bool wide_;
};

}  // namespace preview::internal
