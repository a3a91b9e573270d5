// The ledger of what work reserves within the memory budget: covers of
// work made of several steps, the budget of one thread's work, cancelled
// waits and the buffers kept for reuse.
#include "base/ledger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/buffers.hpp"
#include "base/ledger_testing.hpp"

namespace {

namespace ledger = base::ledger;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

using Budget = ledger::testing::BudgetScope;
using ledger::testing::settles;

// A cover reserves the most its work holds before the work starts; the
// work's own reservations take its room, what passes it is reserved beside
// it, and a hold that outlives the cover keeps its room until it goes.
TEST(Ledger, ACoverIsReservedWholeAndItsStepsTakeItsRoom) {
  const Budget budget(64 * kMiB);
  {
    auto cover = ledger::Cover::make(100, 100, 40 * kMiB);
    ASSERT_TRUE(cover);
    EXPECT_EQ(ledger::ledger().reserved, 40 * kMiB);
    ledger::SharedHold kept;
    {
      auto decode = ledger::reserve(100, 100, 30 * kMiB);
      ASSERT_TRUE(decode);
      EXPECT_EQ(ledger::ledger().reserved, 40 * kMiB) << "a step inside its cover's room";
      EXPECT_EQ((*cover)->inside(), 30 * kMiB);
      ASSERT_TRUE((*decode)->grow_to(50 * kMiB));
      EXPECT_EQ(ledger::ledger().reserved, 50 * kMiB) << "what passes the room is reserved beside it";
      EXPECT_EQ((*decode)->bytes(), 50 * kMiB);
      ASSERT_TRUE((*decode)->grow_to(20 * kMiB));
      EXPECT_EQ(ledger::ledger().reserved, 40 * kMiB);
      EXPECT_EQ((*cover)->inside(), 20 * kMiB);
      kept = *decode;
    }
    // Other work beside the cover waits for the cover's whole room, not
    // only for what its steps take of it now.
    // (Counted before the other thread starts: it may wait before this
    // thread runs again.)
    const std::uint64_t waits = ledger::ledger().waits;
    std::atomic<bool> other_done{false};
    std::thread other([&] {
      auto h = ledger::reserve(1, 1, 30 * kMiB);
      EXPECT_TRUE(h);
      other_done = true;
    });
    EXPECT_TRUE(settles([&] { return ledger::ledger().waits > waits; }));
    EXPECT_FALSE(other_done.load());
    cover->reset();
    EXPECT_EQ(ledger::ledger().reserved, 40 * kMiB) << "the hold still takes of the cover's room";
    EXPECT_FALSE(other_done.load());
    kept.reset();
    other.join();
    EXPECT_TRUE(other_done.load());
  }
  EXPECT_EQ(ledger::ledger().reserved, 0u);
  // Reservations on another thread than the cover's are the book's own.
  {
    auto cover = ledger::Cover::make(1, 1, 8 * kMiB);
    ASSERT_TRUE(cover);
    std::thread([] { EXPECT_TRUE(ledger::reserve(1, 1, 4 * kMiB)); }).join();
    auto inside = ledger::reserve(1, 1, 4 * kMiB);
    EXPECT_EQ(ledger::ledger().reserved, 8 * kMiB);
  }
  EXPECT_EQ(ledger::ledger().reserved, 0u);
  // A cover larger than the budget is refused with its picture's size.
  auto refused = ledger::Cover::make(8000, 6000, 65 * kMiB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "image too large: 8000\u00d76000");
}

// The work of one thread never holds more than the budget: a step that
// would take it past, however it reserves (afresh beside what it holds,
// grown, or past its cover), is refused with its size, and nothing of it
// stays reserved.
TEST(Ledger, OneThreadsWorkNeverHoldsMoreThanTheBudget) {
  const Budget budget(64 * kMiB);
  {
    auto file = ledger::reserve(0, 0, 40 * kMiB);
    ASSERT_TRUE(file);
    auto decode = ledger::reserve(8000, 8000, 30 * kMiB);
    ASSERT_FALSE(decode);
    EXPECT_EQ(decode.error().message(), "image too large: 8000\u00d78000");
    auto fits = ledger::reserve(8000, 8000, 24 * kMiB);
    ASSERT_TRUE(fits);
    EXPECT_FALSE((*fits)->grow_to(25 * kMiB));
    EXPECT_EQ(ledger::ledger().reserved, 64 * kMiB);
  }
  EXPECT_EQ(ledger::ledger().reserved, 0u);
  {
    ledger::ReadAhead file(40 * kMiB);
    ASSERT_TRUE(file.ok());
    EXPECT_FALSE(ledger::reserve(10, 10, 30 * kMiB)) << "a file and its decode past the budget together";
  }
  EXPECT_EQ(ledger::ledger().reserved, 0u);
  {
    auto cover = ledger::Cover::make(1, 1, 50 * kMiB);
    ASSERT_TRUE(cover);
    EXPECT_TRUE(ledger::reserve(1, 1, 60 * kMiB)) << "50 in the room, 10 beside it";
    auto past = ledger::reserve(1, 1, 70 * kMiB);
    EXPECT_FALSE(past);
    EXPECT_EQ((*cover)->inside(), 0u);
  }
  EXPECT_EQ(ledger::ledger().reserved, 0u);
}

// A wait for room ends when its work is cancelled: a reservation, a file's
// read ahead and a cover, each refused as cancelled, with nothing of them
// reserved; work that is not cancelled still waits.
TEST(Ledger, ACancelEndsTheWaitForRoom) {
  const Budget budget(64 * kMiB);
  auto other = ledger::reserve(0, 0, 60 * kMiB);
  ASSERT_TRUE(other);
  const std::vector<std::function<std::string()>> waits = {
      [] {
        auto h = ledger::reserve(10, 20, 8 * kMiB);
        return h ? std::string("reserved") : h.error().message();
      },
      [] {
        ledger::ReadAhead file(8 * kMiB);
        return file.ok() ? std::string("read") : std::string(ledger::cancelled() ? "cancelled" : "refused");
      },
      [] {
        auto c = ledger::Cover::make(10, 20, 8 * kMiB);
        return c ? std::string("covered") : c.error().message();
      },
  };
  for (const auto& wait : waits) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> done{false};
    std::string outcome;
    const std::uint64_t before = ledger::ledger().waits;
    std::thread t([&] {
      const ledger::CancelScope scope(flag);
      outcome = wait();
      done = true;
    });
    EXPECT_TRUE(settles([&] { return ledger::ledger().waits > before; }));
    EXPECT_FALSE(done.load());
    flag->store(true);
    ledger::wake();
    EXPECT_TRUE(settles([&] { return done.load(); })) << "a cancelled wait went on";
    if (!done) other->reset();
    t.join();
    EXPECT_EQ(outcome, "cancelled");
    EXPECT_EQ(ledger::ledger().reserved, 60 * kMiB);
  }
  // Not cancelled: it waits, and goes on once there is room.
  const std::uint64_t before = ledger::ledger().waits;
  std::atomic<bool> done{false};
  std::thread t([&] {
    const ledger::CancelScope scope(std::make_shared<std::atomic<bool>>(false));
    EXPECT_TRUE(ledger::reserve(1, 1, 8 * kMiB));
    done = true;
  });
  EXPECT_TRUE(settles([&] { return ledger::ledger().waits > before; }));
  ledger::wake();
  EXPECT_FALSE(done.load());
  other->reset();
  t.join();
  EXPECT_TRUE(done.load());
}

// The large buffers kept for reuse give way to reservations: once what is
// reserved and what is kept would pass the budget, the kept ones go back.
TEST(Ledger, KeptBuffersGiveWayToReservations) {
  const Budget budget(64 * kMiB);
  base::buffers::release();
  const std::uint64_t limit = base::buffers::limit();
  base::buffers::set_limit(64 * kMiB);
  for (int k = 0; k < 4; ++k) {
    void* p = base::buffers::allocate(8 * kMiB);
    base::buffers::deallocate(p, 8 * kMiB);
    std::vector<void*> held;
    for (int j = 0; j <= k; ++j) held.push_back(base::buffers::allocate(8 * kMiB));
    for (void* q : held) base::buffers::deallocate(q, 8 * kMiB);
  }
  ASSERT_GE(base::buffers::stats().kept_bytes, 32 * kMiB);
  {
    auto hold = ledger::reserve(1, 1, 48 * kMiB);
    ASSERT_TRUE(hold);
    EXPECT_LE(base::buffers::stats().kept_bytes, 16 * kMiB);
  }
  base::buffers::set_limit(limit);
  base::buffers::release();
}

}  // namespace
