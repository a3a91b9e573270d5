// TaskPool: a dedicated data-parallel pool, apart from the shared one.
//
// Most parallel work shares the process-wide oneTBB pool. A job that must
// not occupy it (painting demo photos, for one) runs inside a TaskPool of
// its own: run() executes a function inside the pool and blocks until it
// returns, and every base::parallel_for inside that function spreads over
// the calling thread and the pool's own threads only (a loop inside one of
// its pieces runs on the thread that runs the piece). The pool's threads
// are its own, started when it is created and named by a prefix and their
// index (Linux keeps the first 15 bytes of a thread name; longer names are
// cut); they never work for the shared pool, and its workers never for
// this one.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace base {

// in_pool_task reports whether the calling thread is running a task of a
// data-parallel pool (any pool, including the body of a parallel_for on the
// thread that started it). Such a thread must not block on another pool.
bool in_pool_task();

// processors: how many processors the calling thread may run on (its
// affinity mask, which a container or `taskset` narrows; the machine's
// count where the mask cannot be read), at least one.
std::size_t processors();

class TaskPool {
 public:
  // create builds a pool of `threads` threads (0: one per processor the
  // calling thread may run on, `processors`) whose workers are named
  // `name_prefix` followed by their slot index. It returns nullptr when
  // the pool cannot be built.
  static std::unique_ptr<TaskPool> create(std::size_t threads, std::string name_prefix);

  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // concurrency is the number of threads the pool may use, the thread that
  // calls run() included (the process-wide worker limit still applies).
  std::size_t concurrency() const;

  struct Impl;

  // run calls f() inside the pool on the calling thread, which blocks until
  // f returns; an exception thrown by f reaches the caller.
  template <class F>
  auto run(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      execute([&] { f(); });
    } else {
      std::optional<R> result;
      execute([&] { result.emplace(f()); });
      return std::move(*result);
    }
  }

 private:
  explicit TaskPool(std::unique_ptr<Impl> impl);
  void execute(const std::function<void()>& f);

  std::unique_ptr<Impl> impl_;
};

}  // namespace base
