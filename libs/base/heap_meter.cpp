/*
 * Keeps a process-wide byte total and its high-water mark in two atomics: add() raises both, sub()
 * lowers only the total, and reset_peak() brings the mark back to the total.
 */
#include "base/heap_meter.hpp"

#include <atomic>

namespace base::heap_meter {
namespace {

// Plain atomics, usable from inside the allocator before any static object
// is made.
constinit std::atomic<std::uint64_t> g_now{0};
constinit std::atomic<std::uint64_t> g_peak{0};

}  // namespace

void add(std::size_t bytes) noexcept {
  const std::uint64_t n = g_now.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  std::uint64_t seen = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads the peak into seen, so the loop ends once this total is stored or
  // another thread's peak is at least as high.
  while (n > seen && !g_peak.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

void sub(std::size_t bytes) noexcept { g_now.fetch_sub(bytes, std::memory_order_relaxed); }

std::uint64_t now() noexcept { return g_now.load(std::memory_order_relaxed); }
std::uint64_t peak() noexcept { return g_peak.load(std::memory_order_relaxed); }
void reset_peak() noexcept { g_peak.store(g_now.load(std::memory_order_relaxed), std::memory_order_relaxed); }

}  // namespace base::heap_meter
