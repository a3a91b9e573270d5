// Data-parallel loops on the shared oneTBB pool.
//
// parallel_for splits [0, count) into pieces and runs them on the pool of the
// calling thread: a caller inside a dedicated TaskPool (base/pool.hpp) uses
// that pool's threads, a worker of the shared pool stays in it, and every
// other caller uses the process-wide pool. The call returns when every piece is done; an
// exception thrown by a piece reaches the caller. Pieces must not depend on
// which thread runs them, so results never depend on the thread count.
#pragma once

#include <cstddef>
#include <functional>

namespace base {

// parallel_for calls body(begin, end) on disjoint sub-ranges covering
// [0, count). `grain` is the smallest range worth handing to another thread.
// Each piece runs under the calling thread's cancel (ledger::CancelScope).
void parallel_for(std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t, std::size_t)>& body);

// parallel_for_each calls body(i) for every i in [0, count).
template <class F>
void parallel_for_each(std::size_t count, F&& body) {
  parallel_for(count, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) body(i);
  });
}

// thread_count reports how many threads the calling thread's pool may use.
std::size_t thread_count();

// ThreadLimit caps the pool's parallelism while it lives (tests run the same
// work with one and with several threads).
class ThreadLimit {
 public:
  explicit ThreadLimit(std::size_t threads);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  void* control_;
};

}  // namespace base
