#include "base/huge_pages.hpp"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

namespace base::huge_pages {

namespace {

// huge_fill_seconds: the seconds of writing one byte of each 4 KiB page of `bytes`
// of fresh memory, in huge pages or in small ones; a negative number when
// the memory could not be mapped.
double huge_fill_seconds(std::size_t bytes, bool huge) {
  void* at = ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return -1;
  const std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(at) + kHuge - 1) & ~(kHuge - 1);
  (void)::madvise(reinterpret_cast<void*>(aligned), bytes, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  auto* begin = reinterpret_cast<volatile char*>(aligned);
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < bytes; i += 4096) begin[i] = 1;
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::munmap(at, bytes + kHuge);
  return s;
}

// huge_pages_measured: whether fresh huge pages filled faster than small ones, once.
bool huge_pages_measured() {
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  if (!std::getline(mode, line) || line.find("[madvise]") == std::string::npos) return false;
  const double huge = huge_fill_seconds(2 * kHuge, true), small = huge_fill_seconds(2 * kHuge, false);
  return huge >= 0 && small >= 0 && huge < small;
}

// huge_forced: -1 as measured, else 0 or 1.
std::atomic<int> huge_forced{-1};

}  // namespace

bool pay() {
  if (const int f = huge_forced.load(std::memory_order_relaxed); f >= 0) return f == 1;
  static const bool answer = huge_pages_measured();
  return answer;
}

std::optional<bool> force(std::optional<bool> on) {
  const int before = huge_forced.exchange(on ? (*on ? 1 : 0) : -1);
  if (before < 0) return std::nullopt;
  return before == 1;
}

void advise(void* data, std::size_t size, std::size_t at_least) {
  if (size < at_least || size < kHuge || !pay()) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace base::huge_pages
