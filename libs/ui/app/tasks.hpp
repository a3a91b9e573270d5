// Background tasks: a slow piece of work run once on a thread of its own
// ("zv-task-{label}", detached), whose outcome comes back to the GUI thread
// as a continuation with the whole application object. The frame logic
// polls every frame; a task whose work panics shows "{label} failed".
//
//   ui::tasks::spawn<Listing>(app, "Auto Import", std::nullopt,
//       [folder] { return list(folder); },
//       [](ui::OmbrevalisApp& app, gui::Context& ctx, Listing out) { ... });
#pragma once

#include <chrono>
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

struct Task {
  std::string label;
  std::shared_ptr<Channel> receiver;
  std::optional<engine::activity::TaskGuard> guard;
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
