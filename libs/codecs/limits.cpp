/*
 * Puts the codecs' memory checks and reservations on the process ledger, turning its refusals into
 * the codecs' Error.
 */
#include "codecs/limits.hpp"

#include <algorithm>

namespace codecs::limits {

std::uint64_t memory_budget() { return base::ledger::budget(); }

void set_memory_budget(std::uint64_t bytes) { base::ledger::set_budget(bytes); }

std::expected<void, Error> check_memory(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  std::uint64_t n = 0;
  // Both products are checked for overflow before the comparison, because a wrapped product would
  // look small: 2^32 x 2^32 wraps to 0, yet is refused here.
  if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, bytes_per_pixel, &n) ||
      n > memory_budget())
    return std::unexpected(Error::too_large(width, height));
  return {};
}

std::uint64_t cap(std::uint64_t per_pixel_limit) { return std::min(per_pixel_limit, memory_budget()); }

std::expected<SharedHold, Error> reserve(std::uint64_t width, std::uint64_t height, std::uint64_t bytes) {
  auto held = base::ledger::reserve(width, height, bytes);
  if (!held) return std::unexpected(error(held.error()));
  return std::move(*held);
}

Ledger ledger() { return base::ledger::ledger(); }

void reset_peak() { base::ledger::reset_peak(); }

}  // namespace codecs::limits
