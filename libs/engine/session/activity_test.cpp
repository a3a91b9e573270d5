/*
 * Exercises the registry through its public calls: each test makes its own Activity, starts tasks
 * and checks what list() or cancel() reports. The guards are kept in named locals because a task
 * stays listed only while its guard lives, so scopes and end() decide what a listing holds.
 * Listings are indexed by position, which relies on registration order.
 */
#include "engine/session/activity.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "json/json.hpp"

namespace {

using namespace engine::activity;

// The third task ends with its block, yet the next one gets id 4: ids are not reused.
TEST(Activity, IdsGrowAndListingsKeepRegistrationOrder) {
  Activity reg;
  auto a = reg.start("scan", "Scanning folder", CancelMode::none());
  auto b = reg.start("export", "Exporting", CancelMode::new_flag());
  EXPECT_EQ(a.id(), 1u);
  EXPECT_EQ(b.id(), 2u);
  {
    auto c = reg.start("sync", "Synchronizing folder", CancelMode::none());
    EXPECT_EQ(reg.list().size(), 3u);
  }
  auto d = reg.start("download", "Downloading model", CancelMode::none());
  EXPECT_EQ(d.id(), 4u);
  auto list = reg.list();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, 1u);
  EXPECT_EQ(list[1].id, 2u);
  EXPECT_EQ(list[2].id, 4u);
}

TEST(Activity, LabelsAndDetailsAreCutTo200Characters) {
  Activity reg;
  std::string long_label(250, 'x');
  std::string accents;
  // 210 characters are 420 bytes here, so a limit counted in bytes would keep only 100 of them.
  for (int i = 0; i < 210; ++i) accents += "\u00e9";
  auto t = reg.start("scan", long_label, CancelMode::none());
  t.detail("a.jpg");
  auto u = reg.start("scan", accents, CancelMode::none());
  auto list = reg.list();
  EXPECT_EQ(list[0].label, std::string(200, 'x'));
  EXPECT_EQ(list[0].detail, "a.jpg");
  EXPECT_EQ(list[1].label.size(), 400u);  // 200 two-byte characters
}

TEST(Activity, ProgressHoldsDoneToAKnownTotal) {
  Activity reg;
  auto t = reg.start("scan", "Scanning", CancelMode::none());
  t.progress(15, 10);
  EXPECT_EQ(reg.list()[0].done, 10u);
  EXPECT_EQ(reg.list()[0].total, 10u);
  // With total 0 there is nothing to hold done to, so 15 stays 15.
  t.progress(15, 0);
  EXPECT_EQ(reg.list()[0].done, 15u);
  EXPECT_EQ(reg.list()[0].total, 0u);
  t.set_unit(Unit::percent);
  EXPECT_EQ(reg.list()[0].unit, Unit::percent);
}

TEST(Activity, CancelRules) {
  Activity reg;
  auto fixed = reg.start("scan", "Scanning folder", CancelMode::none());
  auto job = reg.start("export", "Exporting", CancelMode::new_flag());
  auto shared = std::make_shared<std::atomic<bool>>(false);
  auto worker = reg.start("denoise", "AI Denoise", CancelMode::shared(shared));

  EXPECT_FALSE(reg.list()[0].cancellable);
  EXPECT_EQ(reg.cancel(fixed.id()).error(), "Scanning folder can't be cancelled");
  EXPECT_EQ(reg.cancel(99).error(), "no task 99");

  ASSERT_TRUE(reg.cancel(job.id()));
  EXPECT_TRUE(job.is_cancelled());
  EXPECT_TRUE(reg.list()[1].cancelling);
  EXPECT_TRUE(reg.cancel(job.id()));  // again: fine

  // The first task has no flag and the export is already cancelling, which leaves one.
  EXPECT_EQ(reg.running_cancellable().size(), 1u);  // only the denoise task
  worker.set_cancellable(false);
  EXPECT_TRUE(reg.running_cancellable().empty());
  EXPECT_FALSE(reg.cancel(worker.id()));
  // Switched back on so that cancel_all() below can reach this task.
  worker.set_cancellable(true);

  // One without flag, one already cancelling, one fresh: two are asked.
  EXPECT_EQ(reg.cancel_all(), 2u);
  EXPECT_TRUE(shared->load());
  EXPECT_TRUE(worker.is_cancelled());
}

TEST(Activity, DroppingAGuardRemovesOnlyItsTaskAndHandlesStayHarmless) {
  Activity reg;
  auto a = reg.start("a", "A", CancelMode::new_flag());
  std::optional<TaskHandle> handle;
  {
    auto b = reg.start("b", "B", CancelMode::new_flag());
    handle = b.handle();
    auto c = reg.start("c", "C", CancelMode::none());
    // D is registered before the assignment drops B, leaving A, C and D. At the end of the block
    // both C and D go.
    b = reg.start("d", "D", CancelMode::none());  // moving in drops B's task
    EXPECT_EQ(reg.list().size(), 3u);
  }
  // B's task is long gone from the list, but the handle still owns its entry, so the call is valid
  // and touches no listed task.
  handle->set_cancellable(false);
  auto list = reg.list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].label, "A");
  // Ending a guard early removes its task at once; ending it again or
  // dropping it afterwards removes nothing else.
  auto e = reg.start("e", "E", CancelMode::none());
  e.end();
  e.end();
  ASSERT_EQ(reg.list().size(), 1u);
  EXPECT_EQ(reg.list()[0].label, "A");
}

TEST(Activity, TaskInfoWireFormAndAge) {
  Activity reg;
  auto t = reg.start("scan", "Scanning", CancelMode::new_flag());
  t.progress(3, 9);
  t.detail("IMG_1.JPG");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto info = reg.list()[0];
  EXPECT_GE(info.age_ms, 20u);
  // The real age varies from run to run, so a fixed one is put in before the text is compared.
  info.age_ms = 1500;
  EXPECT_EQ(json::to_text(info.to_json()),
            R"({"ageMs":1500,"cancellable":true,"cancelling":false,"detail":"IMG_1.JPG","done":3,"id":1,)"
            R"("kind":"scan","label":"Scanning","total":9,"unit":"count"})");
}

// Eight threads each register a task and spin until cancelled. Waiting for all eight to be listed
// comes first: a task registered after cancel_all() would miss the request, its thread would spin
// on and join() would not return. cancel_all() holds the list lock for its whole pass, so threads
// that stop early can't remove their tasks before all eight are counted.
TEST(Activity, ManyThreadsRegisterAndCancelTogether) {
  Activity reg;
  std::vector<std::thread> threads;
  std::atomic<int> stopped{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them through the joins.
    threads.emplace_back([&, i] {
      auto t = reg.start("job", "Job " + std::to_string(i), CancelMode::new_flag());
      while (!t.is_cancelled()) std::this_thread::yield();
      ++stopped;
    });
  }
  while (reg.list().size() < 8) std::this_thread::yield();
  EXPECT_EQ(reg.cancel_all(), 8u);
  for (auto& t : threads) t.join();
  EXPECT_EQ(stopped.load(), 8);
  // Each guard is destroyed as its thread's function returns, so after the joins nothing is left.
  EXPECT_TRUE(reg.list().empty());
}

}  // namespace
