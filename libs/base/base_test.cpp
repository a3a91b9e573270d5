#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "base/parallel.hpp"

namespace {

void record(const std::string& message, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(message);
}

TEST(Panic, HooksSeeTheMessageBeforeTheThrow) {
  std::vector<std::string> seen;
  base::add_panic_hook(record, &seen);
  EXPECT_THROW(base::panic("zip_map: size mismatch"), base::Panic);
  base::clear_panic_hooks();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "zip_map: size mismatch");
  try {
    base::panic("index out of range");
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "index out of range");
  }
  EXPECT_EQ(seen.size(), 1u);
}

TEST(Parallel, CoversEveryIndexOnceWithAnyThreadCount) {
  for (std::size_t threads : {1u, 2u, 8u}) {
    base::ThreadLimit limit(threads);
    std::vector<std::atomic<int>> hits(10007);
    base::parallel_for(hits.size(), 3, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) hits[i]++;
    });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
}

TEST(Parallel, NestedLoopsFinishAndExceptionsReachTheCaller) {
  std::atomic<long> total{0};
  base::parallel_for_each(16, [&](std::size_t i) {
    base::parallel_for_each(100, [&](std::size_t j) { total += static_cast<long>(i * j); });
  });
  EXPECT_EQ(total.load(), 120L * 4950L);
  EXPECT_THROW(base::parallel_for_each(1000,
                                       [](std::size_t i) {
                                         if (i == 500) base::panic("piece failed");
                                       }),
               base::Panic);
  base::parallel_for(0, 1, [](std::size_t, std::size_t) { FAIL(); });
}

}  // namespace
