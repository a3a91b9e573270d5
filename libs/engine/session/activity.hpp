// The activity registry: the long-running jobs of a session (imports,
// folder scans, exports, preview builds, downloads, the face scan, AI
// denoise, merges …), with their progress and a stop request.
//
// A job registers itself with start() and keeps the returned TaskGuard for
// as long as it runs; the guard reports progress, a detail line and the
// unit, and polls is_cancelled() between items. Dropping the guard removes
// the task. The registry never runs or stops anything: a cancel only sets
// the task's flag. Every operation may be called from any thread; the
// registry is a shared handle (copies refer to the same registry).
//
// Lock order: the list lock, then at most one entry lock.
//
//   auto task = session.activity.start("scan", "Scanning folder", engine::activity::CancelMode::new_flag());
//   for (auto& file : files) { if (task.is_cancelled()) break; task.progress(++done, files.size()); }
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace engine::activity {

// Unit of a task's counts; JSON "count", "bytes", "percent".
enum class Unit : std::uint8_t { count = 0, bytes = 1, percent = 2 };
std::string_view unit_name(Unit unit);

using Flag = std::shared_ptr<std::atomic<bool>>;

// CancelMode: where a task's stop flag comes from.
struct CancelMode {
  enum class Kind : std::uint8_t { no_flag, new_flag, shared_flag };
  Kind kind = Kind::no_flag;
  Flag flag;
  static CancelMode none() { return {Kind::no_flag, {}}; }
  static CancelMode new_flag() { return {Kind::new_flag, {}}; }
  static CancelMode shared(Flag f) { return {Kind::shared_flag, std::move(f)}; }
};

// TaskInfo: the listing of one task.
struct TaskInfo {
  std::uint64_t id = 0;
  std::string kind;
  std::string label;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  Unit unit = Unit::count;
  std::string detail;
  bool cancellable = false;
  bool cancelling = false;
  std::uint64_t age_ms = 0;

  // to_json: the object with keys ageMs, cancellable, cancelling, detail,
  // done, id, kind, label, total, unit.
  json::Value to_json() const;
  bool operator==(const TaskInfo&) const = default;
};

// Entry: one registered task, shared between the registry, its guard and
// any handle.
class Entry {
 public:
  Entry(std::uint64_t id, std::string_view kind, std::string_view label, Flag flag);

  std::uint64_t id() const { return id_; }
  TaskInfo info() const;
  void detail(std::string_view text);

 private:
  friend class Activity;
  friend class TaskGuard;
  friend class TaskHandle;
  void set_cancellable(bool on);
  // request_cancel: sets the flag when the task is cancellable now.
  bool request_cancel();

  std::string label_;
  std::chrono::steady_clock::time_point started_;
  std::string kind_;
  std::uint64_t id_;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
  mutable std::mutex detail_mutex_;
  std::string detail_;
  Flag cancel_;
  std::mutex cancel_lock_;
  std::atomic<std::uint8_t> unit_{0};
  std::atomic<bool> cancellable_{false};
};

class TaskGuard;

// Activity: the shared registry.
class Activity {
 public:
  Activity();

  // start registers a task; the guard keeps it registered.
  TaskGuard start(std::string_view kind, std::string_view label, CancelMode cancel);
  // list: every task, oldest first.
  std::vector<TaskInfo> list() const;
  // running_cancellable: the tasks that can be stopped and are not stopping.
  std::vector<TaskInfo> running_cancellable() const;
  // cancel asks one task to stop: "no task {id}" or "{label} can't be
  // cancelled" when it cannot.
  [[nodiscard]] std::expected<void, std::string> cancel(std::uint64_t id) const;
  // cancel_all asks every cancellable task to stop; returns how many.
  std::uint64_t cancel_all() const;

  bool same_registry(const Activity& other) const { return inner_ == other.inner_; }

 private:
  friend class TaskGuard;
  struct Inner {
    mutable std::mutex entries_mutex;
    std::vector<std::shared_ptr<Entry>> entries;
    std::atomic<std::uint64_t> next_id{0};
  };
  void remove(std::uint64_t id) const;
  std::shared_ptr<Inner> inner_;
};

// TaskHandle: a second handle to a task's entry; keeps nothing registered.
class TaskHandle {
 public:
  explicit TaskHandle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
  void set_cancellable(bool on) { entry_->set_cancellable(on); }

 private:
  std::shared_ptr<Entry> entry_;
};

// TaskGuard: owns a registration; dropping it removes the task.
class TaskGuard {
 public:
  TaskGuard(Activity registry, std::shared_ptr<Entry> entry);
  TaskGuard(TaskGuard&& other) noexcept = default;
  TaskGuard& operator=(TaskGuard&& other) noexcept;
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  ~TaskGuard();

  std::uint64_t id() const { return entry_->id(); }
  // progress stores total, then done (done is held to total when total is
  // known).
  void progress(std::uint64_t done, std::uint64_t total);
  void detail(std::string_view text) { entry_->detail(text); }
  void set_unit(Unit unit);
  void set_cancellable(bool on) { entry_->set_cancellable(on); }
  bool is_cancelled() const;
  TaskHandle handle() const { return TaskHandle(entry_); }
  // end removes the task from the list now, before whatever the caller does
  // next (saying the work is finished, publishing its outcome), so whoever
  // sees that also sees the entry gone. Later calls do nothing.
  void end() { release(); }

 private:
  void release();
  Activity registry_;
  std::shared_ptr<Entry> entry_;
};

// truncate_chars: the first `limit` characters (Unicode scalar values) of a
// UTF-8 text.
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace engine::activity
