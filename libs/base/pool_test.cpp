#include "base/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/panic.hpp"
#include "base/parallel.hpp"

namespace {

std::string current_name() {
  std::array<char, 64> buf{};
  pthread_getname_np(pthread_self(), buf.data(), buf.size());
  return buf.data();
}

TEST(TaskPool, LoopsInsideRunStayOnThePoolsNamedThreads) {
  auto pool = base::TaskPool::create(4, "zv-test-pool-");
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->concurrency(), 4u);
  const auto caller = std::this_thread::get_id();
  std::mutex m;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  const std::size_t seen_concurrency = pool->run([&] {
    base::parallel_for_each(64, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
      if (std::this_thread::get_id() != caller) names.insert(current_name());
    });
    return base::thread_count();
  });
  // The process-wide worker limit (one per processor) caps every pool.
  const std::size_t expected = std::min<std::size_t>(4, base::thread_count());
  EXPECT_EQ(seen_concurrency, expected);
  EXPECT_LE(threads.size(), expected);
  if (expected >= 2) {
    EXPECT_GE(threads.size(), 2u);
  }
  for (const std::string& n : names) EXPECT_EQ(n.rfind("zv-test-pool-", 0), 0u) << n;
}

TEST(TaskPool, ExceptionsReachTheCallerAndTaskStateIsReported) {
  auto pool = base::TaskPool::create(0, "zv-test-pool-");
  ASSERT_NE(pool, nullptr);
  EXPECT_GE(pool->concurrency(), 1u);
  EXPECT_THROW(pool->run([] { base::panic("painting failed"); }), base::Panic);
  EXPECT_FALSE(base::in_pool_task());
  std::atomic<int> tasks{0};
  base::parallel_for_each(100, [&](std::size_t) { tasks += base::in_pool_task() ? 1 : 0; });
  EXPECT_EQ(tasks.load(), 100);
  EXPECT_FALSE(base::in_pool_task());
}

}  // namespace
