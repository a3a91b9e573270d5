/*
 * Runs the job pool with real worker threads, using strings for slots and results. Tests of the
 * waiting queue occupy a pool's only worker through start_busy, submit jobs behind it, look at the
 * queue, then open the gate and collect the results, the busy job's among them. Futures tell a
 * test that a job is really running before it goes on. Jobs often capture test locals by
 * reference, so the results are collected before those locals go.
 */
#include "preview/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "base/log.hpp"

namespace preview::pool {
namespace {

using namespace std::chrono_literals;

// Gate: jobs wait on it until the test opens it.
struct Gate {
  std::promise<void> promise;
  // Built from `promise`, so it must be declared after it; shared, so several jobs can wait on one
  // gate.
  std::shared_future<void> future = promise.get_future().share();
  // Once per gate: a second set_value would throw.
  void open() { promise.set_value(); }
  void wait() const { future.wait(); }
};

// Order: the order in which jobs ran.
struct Order {
  // Jobs add names on worker threads while the test reads them on its own.
  std::mutex mutex;
  std::vector<std::string> names;
  void add(std::string n) {
    std::lock_guard lock(mutex);
    names.push_back(std::move(n));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return names;
  }
};

using Pool = JobPool<std::string, std::string>;

std::string failed(std::string_view what) { return "failed: " + std::string(what); }

// collect: waits for n results.
std::vector<Done<std::string, std::string>> collect(Pool& pool, std::size_t n) {
  std::vector<Done<std::string, std::string>> out;
  while (out.size() < n) {
    // The limit applies to each result, so a missing one yields a short vector for the caller to
    // check instead of a hang.
    auto d = pool.recv_for(10s);
    if (!d) break;
    out.push_back(std::move(*d));
  }
  return out;
}

// start_busy: one job on slot "busy" that waits for the gate; returns once
// it runs.
void start_busy(Pool& pool, Gate& gate) {
  std::promise<void> running;
  auto started = running.get_future();
  // The captured promise makes this lambda move-only, which the pool's Job type accepts, and
  // set_value needs it mutable. The gate is held by reference and must outlive the job.
  pool.submit("busy", 0, 100, [&gate, p = std::move(running)]() mutable {
    p.set_value();
    gate.wait();
    return std::string("busy");
  });
  // From here the job has left the queue and its slot is marked running, so queued() counts only
  // later submissions.
  started.wait();
}

TEST(JobPool, NewestSubmissionPerSlotWins) {
  Pool pool(1, failed);
  Gate gate;
  start_busy(pool, gate);
  Order order;
  pool.submit("a", 1, 0, [&] { order.add("first"); return std::string("first"); });
  pool.submit("a", 2, 0, [&] { order.add("second"); return std::string("second"); });
  EXPECT_EQ(pool.queued(), 1u);
  EXPECT_TRUE(pool.is_queued("a"));
  gate.open();
  // Two results: "busy" comes first, then the one surviving job of slot "a".
  auto done = collect(pool, 2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].slot, "a");
  EXPECT_EQ(done[1].result, "second");
  EXPECT_EQ(done[1].request_key, 2u);
  EXPECT_GE(done[1].millis, 0.0);
  EXPECT_EQ(order.get(), std::vector<std::string>{"second"});
}

TEST(JobPool, HigherPriorityFirstThenNewest) {
  Pool pool(1, failed);
  Gate gate;
  start_busy(pool, gate);
  Order order;
  pool.submit("x", 0, 1, [&] { order.add("x1"); return std::string(); });
  pool.submit("y", 0, 3, [&] { order.add("y3"); return std::string(); });
  pool.submit("z", 0, 3, [&] { order.add("z3"); return std::string(); });
  gate.open();
  // Four results, counting "busy". y and z tie at priority 3, and z, submitted later, has the
  // higher sequence number.
  collect(pool, 4);
  EXPECT_EQ(order.get(), (std::vector<std::string>{"z3", "y3", "x1"}));
}

// A held pool starts no worker: what is submitted waits, a newer job of a
// slot replacing the older, and runs in the usual order once released.
TEST(JobPool, AHeldPoolRunsNothingUntilReleased) {
  Pool pool(1, failed);
  pool.hold();
  Order order;
  pool.submit("x", 0, 1, [&] { order.add("x1"); return std::string(); });
  pool.submit("y", 0, 3, [&] { order.add("y3"); return std::string(); });
  pool.submit("x", 0, 2, [&] { order.add("x2"); return std::string(); });
  EXPECT_FALSE(pool.recv_for(50ms));
  // Three submissions leave two entries, since x2 took the place of x1.
  EXPECT_EQ(pool.queued(), 2u);
  EXPECT_TRUE(pool.is_queued("x"));
  pool.release();
  collect(pool, 2);
  EXPECT_EQ(order.get(), (std::vector<std::string>{"y3", "x2"}));
}

TEST(JobPool, ASlotRunsOneJobAtATime) {
  // Three workers, so an idle one could take the second "a" job if the slot rule did not hold it
  // back.
  Pool pool(3, failed);
  Gate gate;
  std::atomic<bool> second_ran{false};
  std::promise<void> running;
  auto started = running.get_future();
  pool.submit("a", 1, 0, [&, p = std::move(running)]() mutable {
    p.set_value();
    gate.wait();
    return std::string("one");
  });
  started.wait();
  pool.submit("a", 2, 0, [&] {
    second_ran = true;
    return std::string("two");
  });
  pool.submit("b", 3, 0, [] { return std::string("other"); });
  auto other = collect(pool, 1);  // idle workers run other slots
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].slot, "b");
  // Gives the idle workers time to start the second job wrongly; its absence can't be waited for.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_ran.load());
  EXPECT_TRUE(pool.is_queued("a"));
  gate.open();
  // The order is fixed: a worker sends its result before it frees the slot, so "two" cannot start
  // before "one" is in the channel.
  auto rest = collect(pool, 2);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].result, "one");
  EXPECT_EQ(rest[1].result, "two");
}

TEST(JobPool, ReprioritizeDropsWhatItDoesNotKeep) {
  Pool pool(1, failed);
  Gate gate;
  start_busy(pool, gate);
  std::atomic<int> ran{0};
  for (std::string s : {"a", "b", "c"}) pool.submit(s, 0, s == "b" ? 5 : 1, [&] { ++ran; return std::string(); });
  auto removed = pool.reprioritize([](const std::string&, std::uint32_t p) { return p == 5; });
  EXPECT_EQ(removed, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(pool.queued(), 1u);
  removed = pool.reprioritize([](const std::string&, std::uint32_t) { return false; });
  EXPECT_EQ(removed, std::vector<std::string>{"b"});
  EXPECT_EQ(pool.queued(), 0u);
  gate.open();
  collect(pool, 1);
  // stop joins the worker, so no job can still change `ran` when it is read.
  EXPECT_TRUE(pool.stop(5s));
  EXPECT_EQ(ran.load(), 0);
}

TEST(JobPool, StopWaitsUpToTheDeadlineAndSaysSo) {
  {
    Pool idle(2, failed);
    // With no live worker the wait ends at once, so even a zero timeout succeeds.
    EXPECT_TRUE(idle.stop(0s));  // no worker was ever started
    idle.submit("a", 0, 0, [] { return std::string("never"); });
    EXPECT_FALSE(idle.recv_for(20ms));
  }
  // Shared ownership, because the stuck worker is detached and may still use the gate after this
  // test's locals are gone.
  auto gate = std::make_shared<Gate>();
  base::log::Capture capture;
  Pool pool(2, failed);
  std::promise<void> running;
  auto started = running.get_future();
  pool.submit("stuck", 0, 0, [gate, p = std::move(running)]() mutable {
    p.set_value();
    gate->wait();
    return std::string();
  });
  started.wait();
  pool.submit("late", 0, 0, [] { return std::string("late"); });  // may or may not run before the stop
  EXPECT_FALSE(pool.stop(100ms));
  EXPECT_EQ(capture.with_target("preview::pool"),
            std::vector<std::string>{"job pool: 1 job(s) still running after 100ms; not waiting for them"});
  pool.submit("after", 0, 0, [] { return std::string("after"); });
  EXPECT_EQ(pool.queued(), 0u);
  // The pool is already marked stopped, so its destructor does not wait a second time.
  gate->open();  // the abandoned worker finishes on its own
}

TEST(JobPool, AFailingJobIsAnsweredAndDoesNotCostAWorker) {
  base::log::Capture capture;
  Pool pool(1, failed);
  // Runs first either way: the worker takes it before "b" arrives, or finds both waiting and
  // prefers priority 2 to 1.
  pool.submit("a", 7, 2, []() -> std::string { throw std::runtime_error("boom"); });
  pool.submit("b", 0, 1, [] { return std::string("fine"); });
  auto done = collect(pool, 2);
  ASSERT_EQ(done.size(), 2u);
  // The failed request is answered too, with its key.
  EXPECT_EQ(done[0].slot, "a");
  EXPECT_EQ(done[0].request_key, 7u);
  EXPECT_EQ(done[0].result, "failed: boom");
  EXPECT_EQ(done[1].result, "fine");
  // The worker logs the error before it sends the result, so the line is there once both results
  // are in.
  EXPECT_EQ(capture.with_target("preview::pool"), std::vector<std::string>{"job pool: a job failed: boom"});
  pool.submit("a", 0, 0, [] { return std::string("again"); });
  done = collect(pool, 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].result, "again");
}

TEST(JobPool, StopFromAWorkerDoesNotWaitForItself) {
  auto pool = std::make_unique<Pool>(2, failed);
  std::promise<bool> stopped;
  auto result = stopped.get_future();
  Pool* raw = pool.get();
  pool->submit("self", 0, 0, [raw, &stopped] {
    // stop leaves the calling thread out of its wait and detaches it rather than joining it; only
    // the other, idle worker has to end.
    stopped.set_value(raw->stop(5s));
    return std::string();
  });
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  // The worker may still be finishing here; it keeps its own shared pointers to the queue state
  // and channel, so destroying the pool leaves them valid.
  pool.reset();
}

TEST(JobPool, DurationText) {
  EXPECT_EQ(format_duration(2s), "2s");
  // 1 s with 500'000'000 ns left over; dropping the trailing zeros leaves ".5".
  EXPECT_EQ(format_duration(1500ms), "1.5s");
  EXPECT_EQ(format_duration(100ms), "100ms");
  EXPECT_EQ(format_duration(10us), "10\xC2\xB5s");
  EXPECT_EQ(format_duration(5ns), "5ns");
}

}  // namespace
}  // namespace preview::pool
