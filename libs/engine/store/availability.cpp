/*
 * Answers whether a path exists, either by probing in the caller's thread or, once a notify
 * function is installed, from cached answers refreshed by a detached checker thread. Questions
 * queue paths and start the checker when none runs; it drains the queue, stores answers and exits.
 * One mutex guards the shared state, and it is released around probes and notify calls.
 */
#include "engine/store/availability.hpp"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "preview/thread_name.hpp"

namespace engine::availability {

struct Availability::State {
  Probe probe;
  Clock clock;
  mutable std::mutex mutex;
  mutable std::condition_variable idle;
  std::shared_ptr<const std::function<void()>> notify;  // set: background mode
  std::deque<std::string> queue;
  // Holds a path from queueing until its answer is stored, so a question asked during the probe
  // does not queue it again.
  std::unordered_set<std::string> pending;
  std::unordered_map<std::string, std::pair<bool, std::chrono::steady_clock::time_point>> answers;
  bool running = false;
  std::uint64_t changes = 0;
};

namespace {

using StatePtr = std::shared_ptr<Availability::State>;

void check_loop(const StatePtr& s) {
  preview::set_thread_name("zv-availability");
  std::unique_lock lock(s->mutex);
  for (;;) {
    // Emptiness is tested and `running` cleared under one lock, so a path queued later finds no
    // checker and starts one.
    if (s->queue.empty()) {
      s->running = false;
      s->idle.notify_all();
      return;
    }
    std::string path = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    const bool found = s->probe(path);
    const auto now = s->clock();
    lock.lock();
    s->pending.erase(path);
    auto it = s->answers.find(path);
    const bool changed = it == s->answers.end() || it->second.first != found;
    s->answers.insert_or_assign(std::move(path), std::make_pair(found, now));
    if (changed) {
      ++s->changes;
      // The copied pointer keeps this function alive if run_in_background replaces it during the
      // call. `running` stays set meanwhile, so wait_idle also waits for notify to return.
      auto notify = s->notify;
      lock.unlock();
      if (notify && *notify) (*notify)();
      lock.lock();
    }
  }
}

// start_checker: with the state locked and `running` clear, starts the
// checker thread; a thread that cannot start leaves the paths queued for
// the next question.
void start_checker(const StatePtr& s) {
  s->running = true;
  try {
    // The thread's own copy of the pointer keeps the state alive after the last Availability is
    // gone.
    std::thread([s] { check_loop(s); }).detach();
  } catch (const std::system_error&) {
    s->running = false;
  }
}

}  // namespace

bool fs_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Availability::Availability() : Availability(fs_exists, [] { return std::chrono::steady_clock::now(); }) {}

Availability::Availability(Probe probe, Clock clock) : state_(std::make_shared<State>()) {
  state_->probe = std::move(probe);
  state_->clock = std::move(clock);
}

void Availability::run_in_background(std::function<void()> notify) {
  std::lock_guard lock(state_->mutex);
  // Even an empty function gives a non-null pointer here, so it still switches the mode.
  state_->notify = std::make_shared<const std::function<void()>>(std::move(notify));
}

bool Availability::in_background() const {
  std::lock_guard lock(state_->mutex);
  return state_->notify != nullptr;
}

Answer Availability::exists(const std::string& path) {
  std::unique_lock lock(state_->mutex);
  if (!state_->notify) {
    lock.unlock();
    return state_->probe(path) ? Answer::Yes : Answer::No;
  }
  Answer answer = Answer::Undecided;
  if (auto it = state_->answers.find(path); it != state_->answers.end()) {
    answer = it->second.first ? Answer::Yes : Answer::No;
    // The clock runs under the lock here, so it must not call back into this object. Whole seconds
    // are compared: 14.9 counts as 14 and is fresh, 15 is stale.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(state_->clock() - it->second.second);
    if (age < kStale) return answer;
  }
  if (!state_->pending.contains(path)) {
    state_->pending.insert(path);
    state_->queue.push_back(path);
  }
  // A queued path always has a checker on its way, even when an earlier
  // start failed.
  if (!state_->running) start_checker(state_);
  return answer;
}

std::uint64_t Availability::changes() const {
  std::lock_guard lock(state_->mutex);
  return state_->changes;
}

bool Availability::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // After a failed thread start `running` is clear but paths remain queued, so both are tested.
  return state_->idle.wait_for(lock, timeout, [&] { return !state_->running && state_->queue.empty(); });
}

}  // namespace engine::availability
