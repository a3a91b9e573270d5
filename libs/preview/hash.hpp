// The program's content hash: 128-bit keys that must stay the same across
// runs and versions.
//
// Preview cache keys and their file names, render cache keys, smart-preview
// file names, AI-denoise product keys and the content hashes of photo files
// are all Hash128 values made by Hasher128: SipHash-1-3 with 128-bit output
// under one fixed key of the program. Callers feed fields in a fixed order,
// texts through str (length-prefixed), numbers through u64 and raw bytes
// through update, then finish. The text form is 32 lowercase hexadecimal
// digits, high half first; it names preview files, so the key never
// changes once files exist.
//
//   preview::hash::Hasher128 h;
//   h.str("demo:3");
//   h.u64(512);
//   std::string name = h.finish().to_string() + ".jpg";
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "preview/internal/sip.hpp"

namespace preview::hash {

// The fixed 16-byte key of every Hasher128: "ombrevalis-cache" read as two
// little-endian words. Never change it: every stored key depends on it.
inline constexpr std::uint64_t kKey0 = 0x6c61766572626d6full;  // "ombreval"
inline constexpr std::uint64_t kKey1 = 0x65686361632d7369ull;  // "is-cache"

// Hash128: an unsigned 128-bit value, compared as a number.
struct Hash128 {
  std::uint64_t hi = 0;
  std::uint64_t lo = 0;

  // to_string: 32 lowercase hexadecimal digits, most significant first.
  std::string to_string() const;
  // parse: exactly 32 hexadecimal digits (either case), or none.
  static std::optional<Hash128> parse(std::string_view text);

  friend auto operator<=>(const Hash128&, const Hash128&) = default;
};

// Hash128Hash: for unordered containers.
struct Hash128Hash {
  std::size_t operator()(const Hash128& h) const noexcept {
    return static_cast<std::size_t>(h.lo ^ (h.hi * 0x9e3779b97f4a7c15ull));
  }
};

// Hasher128: SipHash-1-3, 128-bit output, under the program's key.
class Hasher128 {
 public:
  Hasher128() : sip_(kKey0, kKey1, 1, 3, true) {}

  // update feeds the bytes as they are.
  Hasher128& update(std::string_view bytes) {
    sip_.update(bytes);
    return *this;
  }
  // u64 feeds the 8 bytes of `value`, least significant first.
  Hasher128& u64(std::uint64_t value);
  // str feeds the text's length in bytes (as u64), then its bytes.
  Hasher128& str(std::string_view text) {
    u64(text.size());
    return update(text);
  }
  // finish: the first output word is the low half, the second the high.
  Hash128 finish() const;

 private:
  internal::Sip sip_;
};

// hash_bytes: a fresh hasher fed `bytes` (no length prefix), finished.
Hash128 hash_bytes(std::string_view bytes);

// siphash13_64: SipHash-1-3 with 64-bit output under the key (k0, k1).
std::uint64_t siphash13_64(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace preview::hash

template <>
struct std::hash<preview::hash::Hash128> : preview::hash::Hash128Hash {};
