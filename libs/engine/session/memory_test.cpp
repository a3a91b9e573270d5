/*
 * Tests the budget rule, the spread of an applied budget, the waiting at the gates, the hooks and
 * the report's JSON form. The WorkGate tests build gates of their own, while the budget and hook
 * tests change state that the whole process shares. Blocking is observed by running acquire on a
 * second thread: a 50 ms timeout on its future shows it waiting, and a wait of up to 60 s lets it
 * finish.
 */
#include "engine/session/memory.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/session/session.hpp"
#include "json/json.hpp"

namespace engine::memory {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t GiB = 1024 * kMiB;

TEST(MemoryBudget, EnvironmentThenRam) {
  // A quarter of 16 GiB is 4 GiB, held to 1.5 GiB (1,610,612,736), so a row with that result shows
  // its setting was rejected or absent.
  const auto ram16 = std::optional<std::uint64_t>(16 * GiB);
  struct Case {
    std::optional<std::string_view> env;
    std::optional<std::uint64_t> ram;
    std::uint64_t budget;
  };
  for (const Case& c : {
           Case{"2048", ram16, 2'147'483'648},
           Case{" +512 ", ram16, 536'870'912},
           Case{"64", ram16, 67'108'864},
           Case{"63", ram16, 1'610'612'736},
           Case{"1e3", ram16, 1'610'612'736},
           Case{"-100", ram16, 1'610'612'736},
           Case{"", ram16, 1'610'612'736},
           Case{"+", ram16, 1'610'612'736},
           Case{"99999999999999999999", ram16, 1'610'612'736},
           Case{"17592186044416", ram16, 1'610'612'736},  // MiB beyond 64 bits of bytes
           Case{std::nullopt, ram16, 1'610'612'736},
           Case{std::nullopt, 4 * GiB, GiB},
           Case{std::nullopt, 512 * kMiB, 256 * kMiB},
           Case{std::nullopt, std::nullopt, 1'610'612'736},
       }) {
    EXPECT_EQ(budget_from(c.env, c.ram), c.budget) << (c.env ? *c.env : "unset");
  }
  EXPECT_TRUE(total_ram().has_value());
}

TEST(MemoryBudget, ApplyingSetsTheGatesAndTheGpuPool) {
  // Read first so that the last line can put the budget back for the tests that follow.
  const std::uint64_t before = budget();
  std::uint64_t gpu_seen = 0;
  set_gpu_hooks([&](std::uint64_t limit) { gpu_seen = limit; }, [] { return GpuUsage{1, 2, 3}; });
  set_budget(GiB);
  EXPECT_EQ(budget(), GiB);
  EXPECT_EQ(work_gate().usage().second, 256 * kMiB);
  EXPECT_EQ(export_gate().usage().second, 2 * GiB);
  EXPECT_EQ(gpu_pool_limit(), 128 * kMiB);
  EXPECT_EQ(gpu_seen, 128 * kMiB);
  EXPECT_EQ(gpu_usage(), (GpuUsage{1, 2, 3}));
  set_budget(before);
}

TEST(WorkGate, ALoneRequestIsNeverKeptWaiting) {
  WorkGate gate(256 * kMiB);
  // Four times the limit, yet admitted at once because the gate is empty.
  auto big = gate.acquire(GiB);
  EXPECT_EQ(gate.usage().first, GiB);
  auto small = std::async(std::launch::async, [&] { return gate.acquire(1); });
  EXPECT_EQ(small.wait_for(50ms), std::future_status::timeout);
  big.reset();
  ASSERT_EQ(small.wait_for(60s), std::future_status::ready);
  // The permit from get() is a temporary that ends with this statement, so the next line already
  // finds the gate empty.
  EXPECT_EQ(small.get().bytes(), 1u);
  EXPECT_EQ(gate.usage().first, 0u);
}

TEST(WorkGate, WaitersProceedWhenBytesComeBackOrTheLimitGrows) {
  WorkGate gate(256 * kMiB);
  auto a = gate.acquire(50 * kMiB);
  auto b = gate.acquire(150 * kMiB);
  // 50 + 150 + 100 is 300 MiB, over the limit of 256; without b it is 150.
  auto waiting = std::async(std::launch::async, [&] { return gate.acquire(100 * kMiB); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  b.reset();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
  auto c = waiting.get();
  EXPECT_EQ(gate.usage().first, 150 * kMiB);

  auto more = std::async(std::launch::async, [&] { return gate.acquire(200 * kMiB); });
  EXPECT_EQ(more.wait_for(50ms), std::future_status::timeout);
  gate.set_limit(GiB);
  ASSERT_EQ(more.wait_for(60s), std::future_status::ready);
  // The permit still sits in the future, so its 200 MiB count on top of the 150 held by a and c.
  EXPECT_EQ(gate.usage().first, 350 * kMiB);
}

TEST(WorkGate, ChargeNeverWaits) {
  WorkGate gate(100);
  auto a = gate.acquire(100);
  auto b = gate.charge(500);
  EXPECT_EQ(gate.usage(), (std::pair<std::uint64_t, std::uint64_t>{600, 100}));
  Permit moved = std::move(b);
  // The move left b without a gate, so the 500 bytes are returned once, by `moved`.
  EXPECT_EQ(b.bytes(), 0u);
  moved.reset();
  a.reset();
  EXPECT_EQ(gate.usage().first, 0u);
}

TEST(MemoryHooks, OnlyTheFirstReleaseHookCounts) {
  int first = 0, second = 0;
  set_release_hook([&] { ++first; });
  set_release_hook([&] { ++second; });
  release();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(background());
  {
    BackgroundScope scope(true);
    EXPECT_TRUE(background());
  }
  EXPECT_FALSE(background());
}

TEST(MemoryReport, JsonFormLeavesHeapOutWithoutAHook) {
  Session s;
  const std::string text = json::to_text(s.memory_report());
  EXPECT_EQ(text.find("\"heap\""), std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(text.rfind("{\"thumbSources\":{\"count\":0,\"bytes\":0},\"previewSources\":", 0), 0u) << text;
  EXPECT_NE(text.find("\"cacheBudget\":" + std::to_string(s.media.cache_budget())), std::string::npos);
}

}  // namespace
}  // namespace engine::memory
