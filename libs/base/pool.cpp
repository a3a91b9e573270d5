#include "base/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <tbb/global_control.h>
#include <tbb/task.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/internal/own_pool.hpp"

namespace base {

namespace {

// set_thread_name names the calling thread, cut to the 15 bytes Linux keeps.
void set_thread_name(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

// The pool whose run() the calling thread is in, and whether it is running
// a piece of a loop (of any TaskPool) right now.
thread_local TaskPool::Impl* t_pool = nullptr;
thread_local bool t_in_piece = false;

std::size_t process_cap() {
  return std::max<std::size_t>(1, tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

// Loop: one parallel loop handed to the pool; its pieces are claimed by
// number, by the caller and by the pool's threads.
struct Loop {
  const std::function<void(std::size_t, std::size_t)>* body = nullptr;
  std::size_t count = 0;
  std::size_t size = 1;  // of a piece
  std::size_t pieces = 0;
  std::size_t helpers_allowed = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> helpers{0};
  std::atomic<bool> failed{false};
  std::exception_ptr error;  // the first, under the pool mutex
  std::size_t finished = 0;  // under the pool mutex
};

}  // namespace

struct TaskPool::Impl {
  std::size_t threads = 1;
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable done;
  std::deque<std::shared_ptr<Loop>> loops;
  bool stopping = false;
  std::vector<std::thread> workers;

  ~Impl() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    work.notify_all();
    for (auto& t : workers)
      if (t.joinable()) t.join();
  }

  // drain runs pieces of `loop` until none is left to claim.
  void drain(Loop& loop) {
    const bool was = t_in_piece;
    t_in_piece = true;
    std::size_t ran = 0;
    for (;;) {
      const std::size_t i = loop.next.fetch_add(1);
      if (i >= loop.pieces) break;
      if (!loop.failed.load()) {
        const std::size_t b = i * loop.size;
        const std::size_t e = std::min(loop.count, b + loop.size);
        try {
          (*loop.body)(b, e);
        } catch (...) {
          std::lock_guard lock(mutex);
          if (!loop.error) loop.error = std::current_exception();
          loop.failed.store(true);
        }
      }
      ++ran;
    }
    t_in_piece = was;
    if (ran == 0) return;
    bool all = false;
    {
      std::lock_guard lock(mutex);
      loop.finished += ran;
      all = loop.finished == loop.pieces;
    }
    if (all) done.notify_all();
  }

  void worker(std::size_t index, const std::string& prefix) {
    set_thread_name(prefix + std::to_string(index));
    std::unique_lock lock(mutex);
    for (;;) {
      std::shared_ptr<Loop> loop;
      work.wait(lock, [&] {
        if (stopping) return true;
        for (auto it = loops.begin(); it != loops.end();) {
          if ((*it)->next.load() >= (*it)->pieces) {
            it = loops.erase(it);
            continue;
          }
          if ((*it)->helpers.load() < (*it)->helpers_allowed) {
            loop = *it;
            return true;
          }
          ++it;
        }
        return false;
      });
      if (stopping) return;
      loop->helpers.fetch_add(1);
      lock.unlock();
      drain(*loop);
      loop->helpers.fetch_sub(1);
      loop.reset();
      lock.lock();
    }
  }

  void parallel_for(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body) {
    const std::size_t n = std::min(threads, process_cap());
    // A few pieces per thread even out uneven rows.
    const std::size_t size = std::max(grain, (count + 4 * n - 1) / (4 * n));
    auto loop = std::make_shared<Loop>();
    loop->body = &body;
    loop->count = count;
    loop->size = size;
    loop->pieces = (count + size - 1) / size;
    loop->helpers_allowed = n - 1;
    if (loop->helpers_allowed > 0 && loop->pieces > 1) {
      {
        std::lock_guard lock(mutex);
        loops.push_back(loop);
      }
      work.notify_all();
    }
    drain(*loop);
    std::exception_ptr error;
    {
      std::unique_lock lock(mutex);
      done.wait(lock, [&] { return loop->finished == loop->pieces; });
      std::erase(loops, loop);
      error = loop->error;
    }
    if (error) std::rethrow_exception(error);
  }
};

namespace internal {

bool own_pool_loop(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& body) {
  if (t_in_piece) {
    // A loop inside a piece stays on the thread that runs the piece.
    body(0, count);
    return true;
  }
  if (t_pool == nullptr) return false;
  t_pool->parallel_for(count, grain, body);
  return true;
}

std::optional<std::size_t> own_pool_threads() {
  if (t_pool == nullptr) return std::nullopt;
  return std::min(t_pool->threads, process_cap());
}

}  // namespace internal

std::size_t processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

bool in_pool_task() { return t_pool != nullptr || t_in_piece || tbb::task::current_context() != nullptr; }

std::unique_ptr<TaskPool> TaskPool::create(std::size_t threads, std::string name_prefix) {
  try {
    std::size_t n = threads;
    if (n == 0) n = processors();
    n = std::min<std::size_t>(n, 4096);
    auto impl = std::make_unique<Impl>();
    impl->threads = n;
    Impl* raw = impl.get();
    for (std::size_t i = 1; i < n; ++i) raw->workers.emplace_back([raw, i, name_prefix] { raw->worker(i, name_prefix); });
    return std::unique_ptr<TaskPool>(new TaskPool(std::move(impl)));
  } catch (...) {
    // Threads already started end with the half-built pool.
    return nullptr;
  }
}

TaskPool::TaskPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TaskPool::~TaskPool() = default;

std::size_t TaskPool::concurrency() const { return std::min(impl_->threads, process_cap()); }

void TaskPool::execute(const std::function<void()>& f) {
  struct Enter {
    Impl* saved;
    explicit Enter(Impl* pool) : saved(t_pool) { t_pool = pool; }
    ~Enter() { t_pool = saved; }
  } enter(impl_.get());
  f();
}

}  // namespace base
