/*
 * Tests the task life cycle with real threads: spawn, poll through wait_for, then the continuation
 * or the failure toast. Each test builds its own app and context and polls from the test's thread,
 * so continuations can write to locals without a lock. The last test covers the app object's
 * worker count and toasts instead.
 */
#include "ui/app/tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/panic.hpp"
#include "ui/app/app.hpp"

namespace ui::tasks {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, ContinuationsRunOnThePollingThread) {
  OmbrevalisApp app;
  gui::Context ctx;
  std::vector<std::string> log;
  ASSERT_TRUE((spawn<int>(app, "Auto Import", std::nullopt, [] { return 7; },
                          [&](OmbrevalisApp&, gui::Context&, int v) { log.push_back("first " + std::to_string(v)); })));
  ASSERT_TRUE((spawn<int>(app, "Auto Import", std::string("findMissing"), [] { return 8; },
                          [&](OmbrevalisApp& a, gui::Context&, int v) {
                            log.push_back("second " + std::to_string(v));
                            // A continuation may start another task of the same label.
                            (void)spawn<int>(a, "Auto Import", std::nullopt, [] { return 9; },
                                             [&](OmbrevalisApp&, gui::Context&, int w) {
                                               log.push_back("third " + std::to_string(w));
                                             });
                          })));
  // Holds even if both threads have already ended, because tasks leave the list only in poll,
  // which has not run yet.
  EXPECT_TRUE(app.tasks.is_running("Auto Import"));
  EXPECT_FALSE(app.tasks.is_running("auto import"));
  EXPECT_EQ(app.tasks.labels(), (std::vector<std::string>{"Auto Import", "Auto Import"}));
  EXPECT_EQ(app.tasks.activity.list().size(), 1u) << "only the task with a kind is listed";
  ASSERT_TRUE(wait_for(app, ctx, "Auto Import", 60s));
  // The tasks run side by side, so their continuations come in the order
  // they finish; the third can only follow the continuation that started it.
  ASSERT_EQ(log.size(), 3u);
  // A missing entry gives the log's size, 3, so the comparisons with 3 below check that the entry
  // is present.
  const auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  EXPECT_LT(at("first 7"), 3);
  EXPECT_LT(at("second 8"), at("third 9"));
  EXPECT_LT(at("third 9"), 3);
  EXPECT_TRUE(app.tasks.running.empty());
  EXPECT_TRUE(app.tasks.activity.list().empty());
  EXPECT_TRUE(app.tasks.context.has_value());
}

TEST(Tasks, APanickingTaskShowsItsFailure) {
  OmbrevalisApp app;
  gui::Context ctx;
  bool ran = false;
  // The explicit int return type is needed: the body has no return statement, so the lambda would
  // otherwise return void and not fit the work's type.
  ASSERT_TRUE((spawn<int>(app, "Find Missing Photos", std::string("findMissing"),
                          []() -> int { base::panic("boom"); },
                          [&](OmbrevalisApp&, gui::Context&, int) { ran = true; })));
  ASSERT_TRUE(wait_for(app, ctx, "Find Missing Photos", 60s));
  EXPECT_FALSE(ran);
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "Find Missing Photos failed");
  // The same 1.4 that poll passes as the toast's duration.
  EXPECT_DOUBLE_EQ(app.state.toast->until, 1.4);
  EXPECT_TRUE(app.tasks.activity.list().empty());

  ui::i18n::set_language(ui::i18n::Locale::Ja);
  EXPECT_EQ(failed_text("X"), "Xに失敗しました");
  ui::i18n::set_language(ui::i18n::Locale::Es);
  EXPECT_EQ(failed_text("X"), "Con errores: X");
  // The job's own label is in the language too.
  ui::i18n::set_language(ui::i18n::Locale::De);
  EXPECT_EQ(failed_text("Exporting contact sheet"), "Fehlgeschlagen: Kontaktabzug wird exportiert");
  // The language is set globally, so English is restored for tests that compare English text, such
  // as the toast above.
  ui::i18n::set_language(ui::i18n::Locale::En);
}

TEST(Tasks, WaitingWithoutTimeStillPollsOnce) {
  OmbrevalisApp app;
  gui::Context ctx;
  std::atomic<bool> release{false};
  int got = 0;
  // The work spins until release is set, so the task is certain to be unfinished at the first
  // wait.
  ASSERT_TRUE((spawn<int>(app, "slow", std::nullopt,
                          [&] {
                            while (!release) std::this_thread::sleep_for(1ms);
                            return 3;
                          },
                          [&](OmbrevalisApp&, gui::Context&, int v) { got = v; })));
  EXPECT_FALSE(wait_for(app, ctx, "slow", 0ms));
  release = true;
  // A shared copy keeps the channel reachable on its own, and watching it for closed shows that
  // the thread has delivered without polling the task away.
  auto channel = app.tasks.running.front().receiver;
  auto closed = [&] {
    std::lock_guard lock(channel->mutex);
    return channel->closed;
  };
  while (!closed()) std::this_thread::sleep_for(1ms);
  // With the channel already closed, the single poll made before the time-out check is enough to
  // run the continuation.
  EXPECT_TRUE(wait_for(app, ctx, "slow", 0ms));
  EXPECT_EQ(got, 3);
}

TEST(AppObject, WorkersAndToasts) {
  struct Case {
    std::optional<std::size_t> cores;
    std::size_t workers;
  };
  // The count stays between 2 and 6: one core still gives 2 workers, 16 cores give no more than 8
  // do, and an unknown core count gives 4.
  for (auto [cores, workers] : {Case{1, 2}, Case{2, 2}, Case{3, 2}, Case{4, 3}, Case{8, 6}, Case{16, 6},
                                Case{std::nullopt, 4}})
    EXPECT_EQ(OmbrevalisApp::render_workers(cores), workers);
  OmbrevalisApp app;
  // Both calls work without a context, and the later toast replaces the earlier error.
  app.toast_error(nullptr, "Bad");
  app.toast_for(nullptr, "Saved", 1.4);
  ASSERT_TRUE(app.state.toast);
  EXPECT_EQ(app.state.toast->text, "Saved");
  EXPECT_DOUBLE_EQ(app.state.toast->until, 1.4);
}

}  // namespace
}  // namespace ui::tasks
