/*
 * Runs slow work on detached threads and brings each result back as a continuation called on the
 * GUI thread. The spawn functions start a thread and append a Task to the running list; the thread
 * fills the task's channel, and poll takes the result out, drops the task and runs the
 * continuation. The running list has no lock, so spawning, polling and waiting belong on one
 * thread, while channels and job progress cross threads under their own mutexes.
 */
#include "ui/app/tasks.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::tasks {
namespace {

void name_thread(const std::string& label) {
  // The prefix takes 8 of the 15 characters, so 7 of the label remain: "Auto Import" gives
  // "zv-task-Auto Im".
  std::string name = "zv-task-" + label;
  if (name.size() > 15) name.resize(15);  // the system's limit
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

bool Tasks::is_running(std::string_view label) const {
  return std::any_of(running.begin(), running.end(), [&](const Task& t) { return t.label == label; });
}

std::vector<std::string> Tasks::labels() const {
  std::vector<std::string> out;
  for (const auto& t : running) out.push_back(t.label);
  return out;
}

void JobProgress::at(std::uint64_t index, std::string name) {
  // Index and name change under one lock, so poll never shows a new index beside the previous
  // item's name.
  std::lock_guard lock(mutex);
  done = index;
  current = std::move(name);
}

namespace {

// start_thread: `job` on a new thread whose outcome comes back through the
// channel.
std::expected<std::shared_ptr<Channel>, std::string> start_thread(OmbrevalisApp& app, const std::string& label,
                                                                 std::function<Continuation()> job) {
  auto channel = std::make_shared<Channel>();
  // A copy for the worker, since poll reassigns the original while threads run. It is empty before
  // the first poll, and the worker then requests no repaint.
  std::optional<gui::Context> ctx = app.tasks.context;
  try {
    std::thread thread([channel, ctx, label, job = std::move(job)]() mutable {
      name_thread(label);
      // Stays empty when the job throws, which poll reads as a failure once the channel is closed.
      // An exception leaving the thread's function would end the program.
      std::optional<Continuation> out;
      try {
        out = job();
      } catch (const std::exception& e) {
        base::log::write(base::log::Level::error, "ombrevalis_ui", "task " + label + " panicked: " + e.what());
      } catch (...) {
        base::log::write(base::log::Level::error, "ombrevalis_ui", "task " + label + " panicked");
      }
      {
        // Value and closed change under one lock, so a closed channel without a value can only
        // mean failure.
        std::lock_guard lock(channel->mutex);
        channel->value = std::move(out);
        channel->closed = true;
      }
      if (ctx) ctx->request_repaint();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return std::unexpected(i18n::fill("{}: could not start: {}", {label, e.what()}));
  }
  return channel;
}

}  // namespace

std::expected<void, std::string> spawn_raw(OmbrevalisApp& app, std::string label, std::optional<std::string> kind,
                                           std::function<Continuation()> job) {
  Tasks& tasks = app.tasks;
  auto channel = start_thread(app, label, std::move(job));
  if (!channel) return std::unexpected(channel.error());
  // Made after the thread has started, so a failed start leaves no activity entry.
  std::optional<engine::activity::TaskGuard> guard;
  if (kind) guard.emplace(tasks.activity.start(*kind, label, engine::activity::CancelMode::none()));
  Task task{std::move(label), std::move(*channel), std::move(guard), nullptr, 0};
  tasks.running.push_back(std::move(task));
  return {};
}

std::expected<std::uint64_t, std::string> spawn_job_raw(OmbrevalisApp& app, std::string label, std::string_view kind,
                                                         std::uint64_t total, std::shared_ptr<JobProgress> progress,
                                                         std::function<Continuation()> job) {
  // Registered before the thread starts, so that its id is known to it.
  auto guard = app.session.activity.start(kind, label, engine::activity::CancelMode::shared(progress->cancel));
  guard.progress(0, total);
  const std::uint64_t id = guard.id();
  auto channel = start_thread(app, label, std::move(job));
  if (!channel) return std::unexpected(channel.error());
  Task task{std::move(label), std::move(*channel), std::move(guard), std::move(progress), total};
  app.tasks.running.push_back(std::move(task));
  app.started_job = id;
  return id;
}

std::string failed_text(std::string_view label) {
  return i18n::fill(i18n::tr("{} failed"), {i18n::tr(label)});
}

void poll(OmbrevalisApp& app, gui::Context& ctx) {
  Tasks& tasks = app.tasks;
  tasks.context = ctx;
  for (std::size_t i = 0; i < tasks.running.size();) {
    std::optional<Continuation> done;
    bool closed = false;
    {
      // Released at the end of this block, before the task is moved out and its channel possibly
      // destroyed.
      std::lock_guard lock(tasks.running[i].receiver->mutex);
      closed = tasks.running[i].receiver->closed;
      done = std::move(tasks.running[i].receiver->value);
    }
    if (!closed) {
      if (Task& t = tasks.running[i]; t.job && t.guard) {
        std::lock_guard lock(t.job->mutex);
        t.guard->progress(t.job->done, t.total);
        t.guard->detail(t.job->current);
      }
      ++i;
      continue;
    }
    // Taken out of the list before its continuation runs, since that may append tasks and
    // reallocate the vector. The next task slides into slot i, so i stays as it is.
    Task task = std::move(tasks.running[i]);
    tasks.running.erase(tasks.running.begin() + static_cast<std::ptrdiff_t>(i));
    const bool waited = task.job && task.guard;
    // Read before the guard is reset below. Tasks from spawn_raw carry no job, so their failure
    // gives a toast but no answer.
    const std::uint64_t job = waited ? task.guard->id() : 0;
    task.guard.reset();
    if (done) {
      (*done)(app, ctx);
    } else {
      const std::string text = failed_text(task.label);
      app.toast_for(&ctx, text, 1.4);
      if (waited) app.answer_job(job, std::unexpected(text));
    }
  }
  if (!tasks.running.empty()) ctx.request_repaint_after(0.1);
}

bool wait_for(OmbrevalisApp& app, gui::Context& ctx, std::string_view label, std::chrono::milliseconds timeout) {
  Tasks& tasks = app.tasks;
  const auto start = std::chrono::steady_clock::now();
  poll(app, ctx);
  while (true) {
    // Checked before the time-out, so a task finished by the latest poll counts as done even when
    // time is up.
    if (!tasks.is_running(label)) return true;
    if (std::chrono::steady_clock::now() - start > timeout) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    poll(app, ctx);
  }
}

}  // namespace ui::tasks
