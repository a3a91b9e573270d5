// A test program's global operator new and delete, counting the bytes in
// use, so that a test can see the largest amount a piece of work held at
// once. Include it in one source file of a test program only (it defines
// the replaceable allocation functions for the whole program).
//
//   const std::size_t bytes = base::testing::peak_bytes_during([&] { (void)decode(file); });
//   EXPECT_LT(bytes, std::size_t{4} << 20);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace base::testing::counting {

inline std::atomic<std::size_t> live{0};
inline std::atomic<std::size_t> peak{0};
inline constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace base::testing::counting

[[gnu::noinline]] void* operator new(std::size_t n) {
  using namespace base::testing::counting;
  void* p = std::malloc(n + kHeader);
  if (p == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::size_t now = live.fetch_add(n) + n;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return static_cast<char*>(p) + kHeader;
}

[[gnu::noinline]] void operator delete(void* p) noexcept {
  using namespace base::testing::counting;
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

// The other forms go through the two above: a runtime (the address
// sanitizer's, for one) may give them allocators of their own, whose blocks
// would then reach the counting delete without a header.
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept { return operator new(n, tag); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace base::testing {

// peak_bytes_during: the most bytes `work` held through operator new at
// once, above what was in use when it started (other threads' allocations
// meanwhile count too).
template <class F>
std::size_t peak_bytes_during(F&& work) {
  const std::size_t before = counting::live.load();
  counting::peak = before;
  work();
  return counting::peak.load() - before;
}

}  // namespace base::testing
