#include "base/pool.hpp"

#include <pthread.h>
#include <tbb/info.h>
#include <tbb/task.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <array>

namespace base {

bool in_pool_task() { return tbb::task::current_context() != nullptr; }

namespace {

// set_thread_name names the calling thread, cut to the 15 bytes Linux keeps.
void set_thread_name(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string thread_name() {
  std::array<char, 64> buf{};
  if (pthread_getname_np(pthread_self(), buf.data(), buf.size()) != 0) return {};
  return std::string(buf.data());
}

// Naming gives every worker that enters the arena the pool's name and gives
// it back its former name when it leaves (workers move between arenas).
class Naming : public tbb::task_scheduler_observer {
 public:
  Naming(tbb::task_arena& arena, std::string prefix)
      : tbb::task_scheduler_observer(arena), prefix_(std::move(prefix)) {
    observe(true);
  }
  ~Naming() override { observe(false); }

  void on_scheduler_entry(bool worker) override {
    if (!worker) return;
    if (depth_++ == 0) saved_ = thread_name();
    const int slot = tbb::this_task_arena::current_thread_index();
    set_thread_name(prefix_ + std::to_string(std::max(slot, 0)));
  }

  void on_scheduler_exit(bool worker) override {
    if (!worker || depth_ == 0) return;
    if (--depth_ == 0) set_thread_name(saved_);
  }

 private:
  std::string prefix_;
  static thread_local int depth_;
  static thread_local std::string saved_;
};

thread_local int Naming::depth_ = 0;
thread_local std::string Naming::saved_;

}  // namespace

struct TaskPool::Impl {
  // The observer refers to the arena, so it is declared after it and goes
  // first on destruction.
  tbb::task_arena arena;
  std::unique_ptr<Naming> naming;
};

std::unique_ptr<TaskPool> TaskPool::create(std::size_t threads, std::string name_prefix) {
  try {
    const int n = threads == 0 ? tbb::info::default_concurrency()
                               : static_cast<int>(std::min<std::size_t>(threads, 4096));
    auto impl = std::make_unique<Impl>();
    impl->arena.initialize(std::max(n, 1));
    impl->naming = std::make_unique<Naming>(impl->arena, std::move(name_prefix));
    return std::unique_ptr<TaskPool>(new TaskPool(std::move(impl)));
  } catch (...) {
    return nullptr;
  }
}

TaskPool::TaskPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TaskPool::~TaskPool() = default;

std::size_t TaskPool::concurrency() const {
  return static_cast<std::size_t>(std::max(impl_->arena.max_concurrency(), 1));
}

void TaskPool::execute(const std::function<void()>& f) { impl_->arena.execute(f); }

}  // namespace base
