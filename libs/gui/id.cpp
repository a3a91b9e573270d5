#include "gui/id.hpp"

namespace gui {

std::uint64_t Id::hash_bytes(std::uint64_t seed, std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ mix(seed);
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  h ^= s.size();
  return mix(h);
}

namespace {

// Zero is the null id; a hash that lands on it is moved off.
std::uint64_t non_null(std::uint64_t v) { return v == 0 ? 1 : v; }

}  // namespace

Id::Id(std::string_view salt) : value_(non_null(hash_bytes(0, salt))) {}

Id Id::with(std::string_view salt) const { return from_value(non_null(hash_bytes(value_, salt))); }

}  // namespace gui
