#include "base/buffers.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace base::buffers {
namespace {

TEST(Buffers, SizeClassesHoldTheRequestWithinAQuarter) {
  struct Case {
    std::size_t bytes, cls;
  };
  const Case cases[] = {
      {1, 4096},
      {4096, 4096},
      {std::size_t{1} << 20, std::size_t{1} << 20},
      {(std::size_t{1} << 20) + 1, (std::size_t{1} << 20) + (std::size_t{1} << 18)},
      {6000 * 4000 * 12, std::size_t{320} << 20},  // a 24-megapixel RGB float image
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_class(c.bytes), c.cls) << c.bytes;
    EXPECT_GE(size_class(c.bytes), c.bytes);
  }
}

TEST(Buffers, GivenBackBuffersAreReusedWithinTheLimitAndReleased) {
  release();
  set_limit(8u << 20);
  const std::size_t n = 3u << 20;
  auto* a = static_cast<unsigned char*>(allocate(n));
  std::memset(a, 7, n);
  deallocate(a, n);
  EXPECT_EQ(stats().kept_bytes, size_class(n));

  // A request of the same class gets the same buffer back, written as it was left.
  const Stats before = stats();
  auto* b = static_cast<unsigned char*>(allocate(n - 4096));
  EXPECT_EQ(b, a);
  EXPECT_EQ(b[n - 4097], 7);
  EXPECT_EQ(stats().reused, before.reused + 1);
  EXPECT_EQ(stats().kept_bytes, 0u);

  // Two more given back pass the limit: the least recently given back goes.
  auto* c = allocate(n);
  auto* d = allocate(n);
  deallocate(b, n);
  deallocate(c, n);
  deallocate(d, n);
  EXPECT_EQ(stats().kept_buffers, 2u);
  EXPECT_EQ(allocate(n), d);
  EXPECT_EQ(allocate(n), c);
  deallocate(c, n);
  deallocate(d, n);

  // A lower limit evicts at once, release empties the cache, a limit of 0 keeps nothing.
  set_limit(size_class(n));
  EXPECT_EQ(stats().kept_buffers, 1u);
  release();
  EXPECT_EQ(stats().kept_bytes, 0u);
  set_limit(0);
  void* e = allocate(n);
  deallocate(e, n);
  EXPECT_EQ(stats().kept_buffers, 0u);
}

TEST(Buffers, AKeptBufferServesARequestOfAtLeastHalfItsSize) {
  release();
  set_limit(64u << 20);
  const std::size_t big = 8u << 20;
  void* a = allocate(big);
  deallocate(a, big);
  // A quarter of it is too small a request: a new buffer.
  void* quarter = allocate(big / 4);
  EXPECT_NE(quarter, a);
  // Five eighths of it (another class) takes the kept one.
  const Stats before = stats();
  void* part = allocate(big * 5 / 8);
  EXPECT_EQ(part, a);
  EXPECT_EQ(stats().reused, before.reused + 1);
  // Given back with the request's size, it is kept at its own.
  deallocate(part, big * 5 / 8);
  deallocate(quarter, big / 4);
  EXPECT_EQ(stats().kept_bytes, size_class(big) + size_class(big / 4));
  // The same class still goes first to its own.
  EXPECT_EQ(allocate(big / 4), quarter);
  EXPECT_EQ(allocate(big), a);
  deallocate(a, big);
  deallocate(quarter, big / 4);
  release();
  set_limit(0);
}

// rss_anon: the process's resident anonymous memory in bytes.
std::size_t rss_anon() {
  std::ifstream in("/proc/self/status");
  std::string key;
  std::size_t kb = 0;
  while (in >> key) {
    if (key == "RssAnon:") {
      in >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

// release gives every kept buffer back to the system, a large one (whose
// pages go back in pieces on the pool first) as well as small ones: their
// pages are no longer resident.
TEST(Buffers, ReleaseGivesLargeAndSmallBuffersBack) {
  release();
  set_limit(std::size_t{1} << 30);
  const std::size_t sizes[] = {std::size_t{100} << 20, std::size_t{1} << 20, std::size_t{40} << 20};
  std::vector<void*> given;
  for (const std::size_t n : sizes) {
    void* p = allocate(n);
    std::memset(p, 0x5A, n);
    given.push_back(p);
  }
  for (std::size_t i = 0; i < given.size(); ++i) deallocate(given[i], sizes[i]);
  EXPECT_EQ(stats().kept_buffers, 3u);
  const std::size_t before = rss_anon();
  release();
  const std::size_t after = rss_anon();
  EXPECT_EQ(stats().kept_bytes, 0u);
  EXPECT_EQ(stats().kept_buffers, 0u);
  if (before != 0) {
    EXPECT_GE(before, after + (std::size_t{130} << 20)) << before << " then " << after;
  }
  set_limit(0);
}

// A thread that gives its buffers back elsewhere (the window's) never
// unmaps one itself: a buffer past the limit, and the kept ones it pushes
// out, go to the thread of their own, which unmaps them soon after.
TEST(Buffers, AThreadThatGivesBackElsewhereNeverUnmapsItself) {
  release();
  set_limit(0);
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  void* kept_before = nullptr;
  void* past = nullptr;
  std::uint64_t handed = 0;
  std::thread([&] {
    give_back_elsewhere();
    handed = stats().elsewhere;
    past = allocate(kBytes);
    std::memset(past, 1, kBytes);
    deallocate(past, kBytes);
    // Kept within a limit, then pushed out by the next one.
    set_limit(kBytes + (kBytes >> 2));
    kept_before = allocate(kBytes);
    deallocate(kept_before, kBytes);
    void* next = allocate(kBytes / 2 - 4096);
    void* other = allocate(kBytes);
    deallocate(other, kBytes);
    deallocate(next, kBytes / 2 - 4096);
    handed = stats().elsewhere - handed;
  }).join();
  EXPECT_GE(handed, 2u) << "unmapped on the thread that gave them back";
  // Gone from the process soon after: msync answers ENOMEM for an unmapped
  // page.
  auto unmapped = [](void* p) { return ::msync(p, 4096, MS_ASYNC) != 0 && errno == ENOMEM; };
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!unmapped(past) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(unmapped(past));
  set_limit(0);
  release();
}

}  // namespace
}  // namespace base::buffers
