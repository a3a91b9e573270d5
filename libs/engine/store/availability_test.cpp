/*
 * Checks direct answers against real files, then background caching, staleness and sharing against
 * a fake file system whose clock moves only on request. Background tests ask, wait for the checker
 * to go idle, and then compare answers, probe counts and notifications.
 */
#include "engine/store/availability.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "preview/testing.hpp"

namespace engine::availability {
namespace {

using namespace std::chrono_literals;

// World: a fake file system and clock.
struct World {
  // The checker thread calls the probe and the clock while the test thread changes files and time,
  // so both sides take this lock.
  std::mutex mutex;
  std::map<std::string, bool> files;
  std::map<std::string, int> probes;
  std::chrono::steady_clock::time_point now{};
  std::atomic<int> notified{0};

  Availability make() {
    return Availability(
        [this](const std::string& p) {
          std::lock_guard lock(mutex);
          ++probes[p];
          // A path never set is inserted as false, and so reads as missing.
          return files[p];
        },
        [this] {
          std::lock_guard lock(mutex);
          return now;
        });
  }
  void set(const std::string& p, bool there) {
    std::lock_guard lock(mutex);
    files[p] = there;
  }
  void advance(std::chrono::seconds s) {
    std::lock_guard lock(mutex);
    now += s;
  }
  int probed(const std::string& p) {
    std::lock_guard lock(mutex);
    return probes[p];
  }
};

TEST(Availability, WithoutBackgroundEveryQuestionChecksAtOnce) {
  preview::testing::ScratchDir dir;
  Availability a;
  preview::testing::write_file(dir / "here.jpg", "x");
  EXPECT_EQ(a.exists((dir / "here.jpg").string()), Answer::Yes);
  EXPECT_EQ(a.exists((dir / "gone.jpg").string()), Answer::No);
  EXPECT_TRUE(a.is_offline((dir / "gone.jpg").string()));
  EXPECT_FALSE(a.in_background());
}

TEST(Availability, BackgroundAnswersFromTheCacheAndRechecksStaleAnswers) {
  World w;
  w.set("/a", true);
  Availability a = w.make();
  a.run_in_background([&] { ++w.notified; });
  EXPECT_EQ(a.exists("/a"), Answer::Undecided);
  // This asks again and holds even if the checker has finished by now, since the answer would then
  // be Yes.
  EXPECT_FALSE(a.is_offline("/a"));  // undecided is not offline
  // The minute is only an upper limit; the wait ends as soon as the checker stops.
  ASSERT_TRUE(a.wait_idle(60s));
  EXPECT_EQ(a.exists("/a"), Answer::Yes);
  EXPECT_EQ(a.changes(), 1u);
  EXPECT_EQ(w.notified.load(), 1);

  // Within 15 seconds nothing is checked again.
  w.set("/a", false);
  w.advance(14s);
  EXPECT_EQ(a.exists("/a"), Answer::Yes);
  ASSERT_TRUE(a.wait_idle(60s));
  EXPECT_EQ(w.probed("/a"), 1);

  // Then the old answer still comes while the re-check runs; the new
  // answer differs, so the counter moves and notify runs.
  w.advance(1s);
  EXPECT_EQ(a.exists("/a"), Answer::Yes);
  ASSERT_TRUE(a.wait_idle(60s));
  // The clock has not moved since the re-check, so this answer is fresh and queues nothing.
  EXPECT_EQ(a.exists("/a"), Answer::No);
  EXPECT_TRUE(a.is_offline("/a"));
  EXPECT_EQ(a.changes(), 2u);
  EXPECT_EQ(w.notified.load(), 2);

  // An unchanged answer moves nothing.
  w.advance(20s);
  EXPECT_EQ(a.exists("/a"), Answer::No);
  ASSERT_TRUE(a.wait_idle(60s));
  // One probe came from the first question, one at 15 seconds and one at 35.
  EXPECT_EQ(w.probed("/a"), 3);
  EXPECT_EQ(a.changes(), 2u);
  EXPECT_EQ(w.notified.load(), 2);
}

TEST(Availability, APathIsQueuedOnceAndCopiesShareTheCache) {
  World w;
  Availability a = w.make();
  a.run_in_background([] {});
  Availability b = a;
  // The clock stands still, so the 200 questions need one probe: while it is pending the path is
  // not queued again, and afterwards the answer stays fresh.
  for (int i = 0; i < 100; ++i) {
    (void)a.exists("/p");
    (void)b.exists("/p");
  }
  ASSERT_TRUE(a.wait_idle(60s));
  EXPECT_EQ(w.probed("/p"), 1);
  EXPECT_EQ(b.exists("/p"), Answer::No);
  EXPECT_TRUE(b.in_background());
}

}  // namespace
}  // namespace engine::availability
