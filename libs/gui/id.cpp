#include "gui/id.hpp"

namespace gui {
namespace {

// A 64-bit finaliser (splitmix64): spreads every input bit over the output.
std::uint64_t mix(std::uint64_t z) {
  z += 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::uint64_t hash_bytes(std::uint64_t seed, std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ mix(seed);
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= s.size();
  return mix(h);
}

// Zero is the null id; a hash that lands on it is moved off.
std::uint64_t non_null(std::uint64_t v) { return v == 0 ? 1 : v; }

}  // namespace

Id::Id(std::string_view salt) : value_(non_null(hash_bytes(0, salt))) {}

Id Id::with(std::string_view salt) const { return from_value(non_null(hash_bytes(value_, salt))); }

Id Id::with_u64(std::uint64_t salt) const { return from_value(non_null(mix(value_ ^ mix(salt + 0x51)))); }

}  // namespace gui
