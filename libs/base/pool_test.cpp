#include "base/pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
  // The process-wide worker limit (one per processor the process may use)
  // caps every pool.
  const std::size_t expected = std::min<std::size_t>(4, base::thread_count());
  EXPECT_EQ(pool->concurrency(), expected);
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
  EXPECT_EQ(seen_concurrency, expected);
  EXPECT_LE(threads.size(), expected);
  if (expected >= 2) {
    EXPECT_GE(threads.size(), 2u);
  }
  for (const std::string& n : names) EXPECT_EQ(n.rfind("zv-test-pool-", 0), 0u) << n;
}

// The pool's threads are its own: the shared pool's workers never run its
// pieces, and its threads never run the shared pool's.
TEST(TaskPool, ThreadsAreItsOwn) {
  base::ThreadLimit unlimited(64);
  auto pool = base::TaskPool::create(3, "zv-own-pool-");
  ASSERT_NE(pool, nullptr);
  if (pool->concurrency() < 2) GTEST_SKIP() << "one processor";
  const auto caller = std::this_thread::get_id();
  std::mutex m;
  std::set<std::thread::id> own;
  pool->run([&] {
    base::parallel_for_each(48, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      std::lock_guard lock(m);
      if (std::this_thread::get_id() != caller) {
        own.insert(std::this_thread::get_id());
        EXPECT_EQ(current_name().rfind("zv-own-pool-", 0), 0u);
      }
    });
  });
  EXPECT_FALSE(own.empty());
  std::set<std::thread::id> shared;
  base::parallel_for_each(256, [&](std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lock(m);
    shared.insert(std::this_thread::get_id());
    EXPECT_NE(current_name().rfind("zv-own-pool-", 0), 0u);
  });
  for (auto id : own) EXPECT_FALSE(shared.contains(id));
}

// A pool of the default size has one thread per processor its maker may
// run on: on a thread allowed one processor (as under `taskset -c 0`, or
// in a container given one core), that is one, however many the machine has.
TEST(TaskPool, DefaultSizeFollowsTheProcessorsTheCallerMayUse) {
  std::size_t processors = 0, concurrency = 0;
  bool narrowed = false;
  std::thread([&] {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &mine)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    narrowed = ::sched_setaffinity(0, sizeof one, &one) == 0;
    processors = base::processors();
    auto pool = base::TaskPool::create(0, "zv-one-cpu-");
    concurrency = pool ? pool->concurrency() : 0;
  }).join();
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(processors, 1u);
  EXPECT_EQ(concurrency, 1u);
  EXPECT_GE(base::processors(), 1u);
}

TEST(TaskPool, ExceptionsReachTheCallerAndTaskStateIsReported) {
  auto pool = base::TaskPool::create(0, "zv-test-pool-");
  ASSERT_NE(pool, nullptr);
  EXPECT_GE(pool->concurrency(), 1u);
  EXPECT_THROW(pool->run([] { base::panic("painting failed"); }), base::Panic);
  // A piece's exception reaches the caller of the loop too.
  EXPECT_THROW(pool->run([] {
    base::parallel_for_each(64, [](std::size_t i) {
      if (i == 40) base::panic("row 40 failed");
    });
  }),
               base::Panic);
  EXPECT_FALSE(base::in_pool_task());
  std::atomic<int> tasks{0};
  base::parallel_for_each(100, [&](std::size_t) { tasks += base::in_pool_task() ? 1 : 0; });
  EXPECT_EQ(tasks.load(), 100);
  EXPECT_FALSE(base::in_pool_task());
}

TEST(ParallelFor, AForkedChildRunsLoopsOnItsOwnThread) {
  // The parent's pool has started its workers; the child has none of them.
  std::atomic<std::size_t> sum{0};
  base::parallel_for(100000, 1, [&](std::size_t b, std::size_t e) { sum += e - b; });
  ASSERT_EQ(sum.load(), 100000u);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a hang ends the child, and the parent sees it
    std::size_t total = 0;
    base::parallel_for(100000, 1, [&](std::size_t b, std::size_t e) { total += e - b; });
    ::_exit(total == 100000 && base::thread_count() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's loop hung or went wrong: " << status;
}

}  // namespace
