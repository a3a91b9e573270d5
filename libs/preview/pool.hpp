// preview::pool::JobPool: a small pool of worker threads running one-shot
// jobs for caller-defined slots, with the results sent back on a channel.
//
// Rules: at most one waiting and one running job per slot; a newer
// submission for a slot replaces its waiting job (the older one is dropped
// unrun); the highest priority runs first, and among equal priorities the
// newest; a slot's next job waits until its running job's result has been
// sent. Workers start at the first submission. A job that throws is logged
// and answered with the result the pool's `failed` function makes of the
// error's text, so every caller hears back; the worker goes on with the
// next job, so the pool never loses workers. stop() drops waiting jobs and
// waits for running ones only up to a deadline; dropping a pool that was
// not stopped waits 2 seconds.
//
// Lock order: the queue lock before the running lock; the live lock is
// never held with another.
//
//   preview::pool::JobPool<int, Rendered> pool(4, [](std::string_view e) { return Rendered::failed(e); });
//   pool.submit(slot, request_key, priority, [=] { return render(); });
//   while (auto done = pool.try_recv()) show(done->slot, done->result);
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace preview::pool {

namespace internal {
void log_worker_start_failed(std::size_t index, const std::string& what);
void log_job_failed(const std::string& what);
void log_stuck(std::size_t count, std::chrono::nanoseconds timeout);
void name_worker(std::size_t index);
}  // namespace internal

// format_duration: a duration as "2s", "1.5s", "250ms", "10µs" or "5ns".
std::string format_duration(std::chrono::nanoseconds d);

// Channel: an unbounded queue from many senders to one receiver. Once the
// receiver is gone (close), sends fail.
template <class T>
class Channel {
 public:
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }
  std::optional<T> try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty(); });
    return pop_locked();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

template <class Slot, class R>
struct Entry {
  Slot slot;
  std::move_only_function<R()> job;
  std::uint64_t request_key = 0;
  std::uint64_t seq = 0;
  std::uint32_t priority = 0;
};

template <class Slot, class R>
struct Done {
  Slot slot;
  R result;
  std::uint64_t request_key = 0;
  double millis = 0.0;
};

template <class Slot, class R>
struct Shared {
  std::condition_variable work;
  std::condition_variable ended;
  std::mutex queue_mutex;
  std::vector<Entry<Slot, R>> queue;
  bool stopping = false;  // under queue_mutex
  std::mutex running_mutex;
  std::vector<Slot> running;
  std::mutex live_mutex;
  std::vector<std::thread::id> live;
};

// take: the workers' dequeue (see the rules above); with `block`, waits
// for work until there is some or the pool stops. Null: nothing to run.
template <class Slot, class R>
std::unique_ptr<Entry<Slot, R>> take(Shared<Slot, R>& shared, bool block) {
  std::unique_lock queue(shared.queue_mutex);
  for (;;) {
    if (shared.stopping) return nullptr;
    std::optional<std::size_t> best;
    {
      std::lock_guard running(shared.running_mutex);
      for (std::size_t i = 0; i < shared.queue.size(); ++i) {
        const auto& e = shared.queue[i];
        if (std::find(shared.running.begin(), shared.running.end(), e.slot) != shared.running.end()) continue;
        if (!best) {
          best = i;
          continue;
        }
        const auto& b = shared.queue[*best];
        if (e.priority > b.priority || (e.priority == b.priority && e.seq > b.seq)) best = i;
      }
      if (best) {
        auto out = std::make_unique<Entry<Slot, R>>(std::move(shared.queue[*best]));
        if (*best + 1 != shared.queue.size()) shared.queue[*best] = std::move(shared.queue.back());
        shared.queue.pop_back();
        shared.running.push_back(out->slot);
        return out;
      }
    }
    if (!block) return nullptr;
    shared.work.wait(queue);
  }
}

// stop: see JobPool::stop. Returns true when every worker ended in time.
template <class Slot, class R>
bool stop(Shared<Slot, R>& shared, std::vector<std::thread>& handles, std::chrono::nanoseconds timeout) {
  std::vector<Entry<Slot, R>> dropped;
  {
    std::lock_guard queue(shared.queue_mutex);
    shared.stopping = true;
    dropped.swap(shared.queue);
  }
  shared.work.notify_all();
  dropped.clear();

  const auto me = std::this_thread::get_id();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread::id> stuck;
  {
    std::unique_lock live(shared.live_mutex);
    for (;;) {
      const bool only_me = std::all_of(shared.live.begin(), shared.live.end(), [&](auto id) { return id == me; });
      if (only_me) break;
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed >= timeout) break;
      shared.ended.wait_for(live, timeout - elapsed);
    }
    for (auto id : shared.live) {
      if (id != me) stuck.push_back(id);
    }
  }
  std::vector<std::thread> taken;
  taken.swap(handles);
  for (auto& t : taken) {
    const auto id = t.get_id();
    if (id == me || std::find(stuck.begin(), stuck.end(), id) != stuck.end()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  if (!stuck.empty()) internal::log_stuck(stuck.size(), timeout);
  return stuck.empty();
}

template <class Slot, class R>
class JobPool {
 public:
  using Job = std::move_only_function<R()>;
  using DoneT = Done<Slot, R>;
  // Failed: the result of a job that threw, made from the error's text.
  using Failed = std::function<R(std::string_view)>;
  static constexpr std::chrono::seconds kDropTimeout{2};

  // JobPool: no thread starts until the first submission.
  JobPool(std::size_t workers, Failed failed)
      : channel_(std::make_shared<Channel<DoneT>>()),
        shared_(std::make_shared<Shared<Slot, R>>()),
        failed_(std::make_shared<const Failed>(std::move(failed))),
        workers_(workers) {}
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  ~JobPool() {
    if (!stopped_) stop(kDropTimeout);
    channel_->close();
  }

  // submit queues the job for `slot`, replacing a waiting job of that slot.
  // After stop() the job is dropped.
  void submit(Slot slot, std::uint64_t key, std::uint32_t priority, Job job) {
    if (stopped_) return;
    if (!workers_started_ && !held_) start_workers();
    {
      std::lock_guard queue(shared_->queue_mutex);
      ++seq_;
      auto& q = shared_->queue;
      q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& e) { return e.slot == slot; }), q.end());
      q.push_back(Entry<Slot, R>{std::move(slot), std::move(job), key, seq_, priority});
    }
    shared_->work.notify_one();
  }

  // hold: until release(), submitted jobs wait and no worker starts (a
  // pool whose workers run already goes on).
  void hold() { held_ = true; }
  void release() {
    held_ = false;
    if (!workers_started_ && !stopped_ && queued() > 0) start_workers();
  }

  // queued: the number of waiting jobs.
  std::size_t queued() const {
    std::lock_guard queue(shared_->queue_mutex);
    return shared_->queue.size();
  }
  // is_queued: a job for an equal slot is waiting.
  bool is_queued(const Slot& slot) const {
    std::lock_guard queue(shared_->queue_mutex);
    return std::any_of(shared_->queue.begin(), shared_->queue.end(), [&](const auto& e) { return e.slot == slot; });
  }
  // reprioritize keeps the waiting jobs for which keep(slot, priority) is
  // true; the others are dropped unrun and their slots returned in queue
  // order.
  template <class Keep>
  std::vector<Slot> reprioritize(Keep&& keep) {
    std::vector<Slot> removed;
    std::vector<Entry<Slot, R>> dropped;
    {
      std::lock_guard queue(shared_->queue_mutex);
      std::vector<Entry<Slot, R>> kept;
      for (auto& e : shared_->queue) {
        if (keep(static_cast<const Slot&>(e.slot), e.priority)) {
          kept.push_back(std::move(e));
        } else {
          removed.push_back(e.slot);
          dropped.push_back(std::move(e));
        }
      }
      shared_->queue.swap(kept);
    }
    return removed;
  }

  // stop: waiting jobs are dropped, running ones waited for up to
  // `timeout`; later submissions are dropped. True when all workers ended.
  bool stop(std::chrono::nanoseconds timeout) {
    stopped_ = true;
    return preview::pool::stop(*shared_, handles_, timeout);
  }

  std::optional<DoneT> try_recv() { return channel_->try_recv(); }
  template <class Rep, class Period>
  std::optional<DoneT> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return channel_->recv_for(timeout);
  }

  bool stopped() const { return stopped_; }
  std::size_t workers() const { return workers_; }

  // pending: a result taken early by the caller and held for later.
  std::optional<DoneT> pending;

 private:
  void start_workers() {
    workers_started_ = true;
    std::lock_guard live(shared_->live_mutex);
    for (std::size_t i = 0; i < workers_; ++i) {
      try {
        std::thread t([shared = shared_, channel = channel_, failed = failed_, i] { worker(shared, channel, failed, i); });
        shared_->live.push_back(t.get_id());
        handles_.push_back(std::move(t));
      } catch (const std::system_error& e) {
        internal::log_worker_start_failed(i, e.what());
      }
    }
  }

  static void free_slot(Shared<Slot, R>& shared, const Slot& slot) {
    {
      std::lock_guard queue(shared.queue_mutex);
      std::lock_guard running(shared.running_mutex);
      auto it = std::find(shared.running.begin(), shared.running.end(), slot);
      if (it != shared.running.end()) shared.running.erase(it);
    }
    shared.work.notify_all();
  }

  static void worker(std::shared_ptr<Shared<Slot, R>> shared, std::shared_ptr<Channel<DoneT>> channel,
                     std::shared_ptr<const Failed> failed, std::size_t index) {
    internal::name_worker(index);
    // The start loop holds the live lock until this thread's id is listed.
    for (;;) {
      auto entry = take(*shared, true);
      if (!entry) break;
      const auto start = std::chrono::steady_clock::now();
      std::optional<R> result;
      std::optional<std::string> error;
      try {
        result.emplace(entry->job());
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown exception";
      }
      if (error) {
        internal::log_job_failed(*error);
        // The caller still gets an answer for its request.
        try {
          if (*failed) result.emplace((*failed)(*error));
        } catch (...) {
          internal::log_job_failed("the failed result could not be made");
        }
      }
      const double millis =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      bool closed = false;
      if (result) {
        closed = !channel->send(DoneT{entry->slot, std::move(*result), entry->request_key, millis});
      }
      free_slot(*shared, entry->slot);
      entry.reset();
      if (closed) break;
    }
    {
      std::lock_guard live(shared->live_mutex);
      const auto me = std::this_thread::get_id();
      shared->live.erase(std::remove(shared->live.begin(), shared->live.end(), me), shared->live.end());
    }
    shared->ended.notify_all();
  }

  std::shared_ptr<Channel<DoneT>> channel_;
  std::shared_ptr<Shared<Slot, R>> shared_;
  std::shared_ptr<const Failed> failed_;
  std::vector<std::thread> handles_;
  std::size_t workers_ = 0;
  std::uint64_t seq_ = 0;
  bool workers_started_ = false;
  bool held_ = false;
  bool stopped_ = false;
};

}  // namespace preview::pool
