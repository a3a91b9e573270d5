// Background tasks: a slow piece of work run once on a thread of its own
// ("zv-task-{label}", detached), whose outcome comes back to the GUI thread
// as a continuation with the whole application object. The frame logic
// polls every frame; a task whose work panics shows "{label} failed".
//
//   ui::tasks::spawn<Listing>(app, "Auto Import", std::nullopt,
//       [folder] { return list(folder); },
//       [](ui::OmbrevalisApp& app, gui::Context& ctx, Listing out) { ... });
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/activity.hpp"
#include "gui/context.hpp"

namespace ui {
class OmbrevalisApp;
}

namespace ui::tasks {

using Continuation = std::function<void(OmbrevalisApp&, gui::Context&)>;

// The one-slot hand-over from the task's thread.
struct Channel {
  std::mutex mutex;
  std::optional<Continuation> value;
  bool closed = false;
};

// JobProgress: what a job's thread reports while it works: the item it is
// at (counting from 0) and its name, and whether it was asked to stop.
struct JobProgress {
  engine::activity::Flag cancel = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::uint64_t done = 0;
  std::string current;

  void at(std::uint64_t index, std::string name);
  bool cancelled() const { return cancel->load(); }
};

struct Task {
  std::string label;
  std::shared_ptr<Channel> receiver;
  std::optional<engine::activity::TaskGuard> guard;
  // A job's progress, shown in its activity entry each frame, and its count.
  std::shared_ptr<JobProgress> job;
  std::uint64_t total = 0;
};

class Tasks {
 public:
  std::vector<Task> running;
  std::optional<gui::Context> context;  // as of the last poll
  // activity: the registry running tasks with a kind are listed in.
  engine::activity::Activity activity;

  bool is_running(std::string_view label) const;
  std::vector<std::string> labels() const;
};

// spawn_raw: starts `job` (which returns the continuation) on a new thread;
// "{label}: could not start: {why}" when no thread can be made.
std::expected<void, std::string> spawn_raw(OmbrevalisApp& app, std::string label, std::optional<std::string> kind,
                                           std::function<Continuation()> job);

template <class T>
std::expected<void, std::string> spawn(OmbrevalisApp& app, std::string label, std::optional<std::string> kind,
                                       std::function<T()> work,
                                       std::function<void(OmbrevalisApp&, gui::Context&, T)> then) {
  return spawn_raw(app, std::move(label), std::move(kind),
                   [work = std::move(work), then = std::move(then)]() mutable -> Continuation {
                     auto out = std::make_shared<T>(work());
                     return [then = std::move(then), out](OmbrevalisApp& a, gui::Context& c) {
                       then(a, c, std::move(*out));
                     };
                   });
}

// spawn_job_raw: `job` started as spawn_raw does, listed in the session's
// activity registry (kind, label, `total` items, stoppable through the
// progress's flag); the job's id, which also becomes the app's
// started_job.
std::expected<std::uint64_t, std::string> spawn_job_raw(OmbrevalisApp& app, std::string label, std::string_view kind,
                                                         std::uint64_t total, std::shared_ptr<JobProgress> progress,
                                                         std::function<Continuation()> job);

// spawn_job: `work` on its own thread as a job of the activity list, its
// progress shown while it runs; `then` gets the job's id and the outcome
// on the GUI thread.
//
//   ui::tasks::spawn_job<Converted>(app, "Converting to DNG", "convert", n,
//       [plan](ui::tasks::JobProgress& p) { ... p.at(i, name); if (p.cancelled()) ... },
//       [](ui::OmbrevalisApp& app, gui::Context& ctx, std::uint64_t id, Converted out) { ... });
template <class T>
std::expected<std::uint64_t, std::string> spawn_job(
    OmbrevalisApp& app, std::string label, std::string_view kind, std::uint64_t total,
    std::function<T(JobProgress&)> work, std::function<void(OmbrevalisApp&, gui::Context&, std::uint64_t, T)> then) {
  auto progress = std::make_shared<JobProgress>();
  auto id = std::make_shared<std::uint64_t>(0);
  auto started = spawn_job_raw(app, std::move(label), kind, total, progress,
                               [work = std::move(work), then = std::move(then), progress, id]() mutable -> Continuation {
                                 auto out = std::make_shared<T>(work(*progress));
                                 return [then = std::move(then), out, id](OmbrevalisApp& a, gui::Context& c) {
                                   then(a, c, *id, std::move(*out));
                                 };
                               });
  if (started) *id = *started;
  return started;
}

// poll: runs the continuations of finished tasks (continuations may start
// new tasks, visited in the same walk); a task whose thread ended without
// one is dropped with the failure toast.
void poll(OmbrevalisApp& app, gui::Context& ctx);

// wait_for: polls until no task has `label` (true) or the time-out passed
// (false); polls at least once.
bool wait_for(OmbrevalisApp& app, gui::Context& ctx, std::string_view label, std::chrono::milliseconds timeout);

// failed_text: "{label} failed" in the current UI language.
std::string failed_text(std::string_view label);

}  // namespace ui::tasks
