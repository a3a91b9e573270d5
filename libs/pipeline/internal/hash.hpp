// A 64-bit hash of a sequence of fields (FNV-1a over their bytes; text is
// length-prefixed so that field boundaries count). Keys are compared only
// within one process and never stored.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>

namespace pipeline::internal {

class Hasher {
 public:
  Hasher& bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      h_ ^= p[i];
      h_ *= 0x100000001b3ull;
    }
    return *this;
  }
  Hasher& u64(std::uint64_t v) { return bytes(&v, sizeof v); }
  Hasher& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
  Hasher& flag(bool v) { return u64(v ? 1 : 0); }
  Hasher& text(std::string_view s) {
    u64(s.size());
    return bytes(s.data(), s.size());
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ull;
};

}  // namespace pipeline::internal
