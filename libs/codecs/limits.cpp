#include "codecs/limits.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace codecs::limits {
namespace {

std::atomic<std::uint64_t> g_budget{0};

std::uint64_t stand_in() {
  static const std::uint64_t value = [] {
    constexpr std::uint64_t kMin = 256ull << 20;
    constexpr std::uint64_t kMax = 1'610'612'736ull;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return kMin;
    const std::uint64_t ram = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
    return std::clamp(ram / 4, kMin, kMax);
  }();
  return value;
}

}  // namespace

std::uint64_t memory_budget() {
  const std::uint64_t b = g_budget.load(std::memory_order_relaxed);
  return b != 0 ? b : stand_in();
}

void set_memory_budget(std::uint64_t bytes) { g_budget.store(bytes, std::memory_order_relaxed); }

std::expected<void, Error> check_memory(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(width, height, &n) || __builtin_mul_overflow(n, bytes_per_pixel, &n) ||
      n > memory_budget())
    return std::unexpected(Error::too_large(width, height));
  return {};
}

std::uint64_t cap(std::uint64_t per_pixel_limit) { return std::min(per_pixel_limit, memory_budget()); }

}  // namespace codecs::limits
