#include "base/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "base/internal/own_pool.hpp"
#include "base/ledger.hpp"

namespace base {

namespace {

// A child made by fork() has only the thread that forked: the pool's
// workers stayed in the parent, and waiting on them would hang for ever
// (the crash-safety tests fork writers after the parent used the pool).
// Such a child runs every loop on its own thread.
std::atomic<bool> in_forked_child{false};
void note_forked_child() { in_forked_child.store(true, std::memory_order_relaxed); }
[[maybe_unused]] const bool fork_noted = [] { return ::pthread_atfork(nullptr, nullptr, &note_forked_child) == 0; }();

}  // namespace

void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& given) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (count <= grain || in_forked_child.load(std::memory_order_relaxed)) {
    given(0, count);
    return;
  }
  // The pieces run under the cancel of the caller's work (a preview build,
  // an export): a decode or a wait for room on the pool stops with it.
  const auto cancel = ledger::cancel_flag();
  const std::function<void(std::size_t, std::size_t)> under_cancel = [&](std::size_t begin, std::size_t end) {
    const ledger::CancelScope scope(cancel);
    given(begin, end);
  };
  const auto& body = cancel ? under_cancel : given;
  if (internal::own_pool_loop(count, grain, body)) return;
  // tbb::parallel_for runs in the arena of the calling thread: the default
  // arena for outside callers, the worker's own arena inside a task.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

std::size_t thread_count() {
  if (in_forked_child.load(std::memory_order_relaxed)) return 1;
  if (auto own = internal::own_pool_threads()) return *own;
  int n = tbb::this_task_arena::max_concurrency();
  std::size_t cap = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  return std::max<std::size_t>(1, std::min<std::size_t>(static_cast<std::size_t>(n), cap));
}

ThreadLimit::ThreadLimit(std::size_t threads)
    : control_(new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                       std::max<std::size_t>(threads, 1))) {}

ThreadLimit::~ThreadLimit() { delete static_cast<tbb::global_control*>(control_); }

}  // namespace base
