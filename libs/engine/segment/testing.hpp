// engine::segment::testing::FakeClock: a worker clock that moves only when
// the test says so, and tells when the worker has gone back to waiting.
// Gate: a barrier for the worker's `before_run` hook, which holds the
// worker busy while it is shut.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "engine/segment/worker.hpp"

namespace engine::segment::testing {

class FakeClock final : public worker::Clock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  Channel<worker::Job>::Wait wait_until(Channel<worker::Job>& jobs, time_point deadline) override {
    {
      std::lock_guard lock(mutex_);
      waiting_ = &jobs;
      ++waits_;
    }
    changed_.notify_all();
    auto w = jobs.wait_for([&] {
      std::lock_guard lock(mutex_);
      return now_ >= deadline;
    });
    std::lock_guard lock(mutex_);
    waiting_ = nullptr;
    return w;
  }
  // advance: moves the time on and wakes a waiting worker.
  void advance(std::chrono::steady_clock::duration by) {
    Channel<worker::Job>* waiting = nullptr;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      waiting = waiting_;
    }
    if (waiting) waiting->poke();
  }
  // await_waits: true once the worker has started waiting `n` times (at
  // most a minute by the real clock).
  bool await_waits(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return waits_ >= n; });
  }
  std::size_t waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{};
  std::size_t waits_ = 0;
  Channel<worker::Job>* waiting_ = nullptr;
};

// Gate: jobs pass while it is open and wait at `pass` while it is shut.
class Gate {
 public:
  void shut() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
};

}  // namespace engine::segment::testing
