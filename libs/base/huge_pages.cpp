/*
 * Decides whether a large buffer should ask the kernel for huge pages, and asks for them. advise()
 * consults pay(), which obeys a forced setting first and otherwise a timed trial run once,
 * followed by a fresh look at the free blocks on each call.
 */
#include "base/huge_pages.hpp"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace base::huge_pages {

namespace {

// fill_seconds: the seconds of writing one byte of each 4 KiB page of
// `bytes` of fresh memory, in huge pages or in small ones; none when the
// memory could not be mapped.
std::optional<double> fill_seconds(std::size_t bytes, bool huge) {
  void* at = ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return std::nullopt;
  // The extra kHuge bytes mapped above leave room to round the start up to a huge page boundary
  // and still have the full length behind it.
  const std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(at) + kHuge - 1) & ~(kHuge - 1);
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  auto* begin = reinterpret_cast<volatile char*>(aligned);
  const auto t0 = std::chrono::steady_clock::now();
  // The first touch of a page makes the kernel supply it, and that cost is what is timed; volatile
  // keeps the writes from being optimized away.
  for (std::size_t i = 0; i < bytes; i += 4096) begin[i] = 1;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::munmap(at, bytes + kHuge);
  return s;
}

// madvise_mode: transparent huge pages are given where asked for.
bool madvise_mode() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  return std::getline(mode, line) && line.find("[madvise]") != std::string::npos;
}

Decision& measured() {
  static Decision decision(
      [](std::size_t bytes, bool huge) -> std::optional<double> {
        // Without a timing the trial counts as not faster, so outside this mode huge pages are
        // only used when forced.
        if (!madvise_mode()) return std::nullopt;
        return fill_seconds(bytes, huge);
      },
      free_blocks);
  return decision;
}

// huge_forced: -1 as measured, else 0 or 1.
std::atomic<int> huge_forced{-1};

}  // namespace

std::optional<std::size_t> free_blocks() {
  // "Node 0, zone   Normal   n0 n1 … n10": the free blocks of 4 KiB << k.
  std::ifstream info("/proc/buddyinfo");
  std::string line;
  std::optional<std::size_t> total;
  while (std::getline(info, line)) {
    const auto zone = line.find("zone");
    if (zone == std::string::npos) continue;
    std::istringstream fields(line.substr(zone + 4));
    std::string name;
    fields >> name;
    std::size_t count = 0;
    // Counts are turned into blocks of order 9 (2 MiB), smaller orders being ignored: 3 blocks of
    // order 9 and 5 of order 10 add 3 + 10 = 13.
    for (int order = 0; fields >> count; ++order)
      if (order >= 9) total = total.value_or(0) + (count << (order - 9));
  }
  return total;
}

bool Decision::pay(std::size_t bytes) {
  std::call_once(tried_, [&] {
    const auto huge = measure_(kTrial, true), small = measure_(kTrial, false);
    faster_ = huge && small && *huge < *small;
  });
  if (!faster_) return false;
  const auto free = free_();
  const std::size_t pages = (bytes + kHuge - 1) / kHuge;
  // At most half of the free blocks may be used: with 13 free, a buffer of 6 huge pages passes and
  // one of 7 does not. An unknown count does not object.
  return !free || pages <= *free / 2;
}

bool pay(std::size_t bytes) {
  if (const int f = huge_forced.load(std::memory_order_relaxed); f >= 0) return f == 1;
  return measured().pay(bytes);
}

// Returns the previous setting, so a caller can hand it back later to restore it; none means as
// measured.
std::optional<bool> force(std::optional<bool> on) {
  const int before = huge_forced.exchange(on ? (*on ? 1 : 0) : -1);
  if (before < 0) return std::nullopt;
  return before == 1;
}

void advise(void* data, std::size_t size, std::size_t at_least) {
  if (size < at_least || size < kHuge || !pay(size)) return;
  // The start is rounded up and the end down, so memory outside the buffer is never advised. A
  // buffer that covers no whole aligned huge page leaves an empty range and is skipped.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace base::huge_pages
