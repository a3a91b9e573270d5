#include "ui/app/app.hpp"

#include <algorithm>
#include <chrono>

#include "base/pool.hpp"
#include "base/utf8.hpp"
#include "gpu/service.hpp"
#include "ui/control/control.hpp"

namespace ui {

std::size_t OmbrevalisApp::render_workers(std::optional<std::size_t> cores) {
  if (!cores) return 4;
  return std::clamp<std::size_t>(*cores > 0 ? *cores - 1 : 0, 2, 6);
}

// The processors the program may run on, not the machine's: a container or
// `taskset` may give it fewer.
std::optional<std::size_t> OmbrevalisApp::available_cores() { return base::processors(); }

bool OmbrevalisApp::shutdown(std::chrono::milliseconds deadline) {
  return shutdown_with(deadline, gpu::begin_shutdown, gpu::wait_idle);
}

bool OmbrevalisApp::shutdown_with(std::chrono::milliseconds deadline, const std::function<void()>& begin_gpu_shutdown,
                                  const std::function<bool(std::chrono::milliseconds)>& wait_gpu_idle) {
  const auto start = std::chrono::steady_clock::now();
  const auto left = [&] {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return std::max(deadline - spent, std::chrono::milliseconds(0));
  };
  // An export still running (its stop was asked for when quitting) ends
  // its file first, so that no temporary file is left behind.
  (void)export_task::stop(*this, deadline);
  begin_gpu_shutdown();
  const bool workers_ended = renderer.stop(left());
  const bool idle = wait_gpu_idle(left());
  return workers_ended && idle;
}

void OmbrevalisApp::toast_for(const gui::Context* ctx, std::string text, double seconds, state::ToastKind kind) {
  if (!ctx) ctx = gui;
  // A toast quotes at most a short excerpt of what it was handed (an error
  // may carry a file's or a catalog's own text).
  text = base::utf8_excerpt(text, kToastChars);
  double now = ctx ? ctx->input().time : 0.0;
  if (kind == state::ToastKind::error || (!refusal.empty() && text == refusal)) {
    kind = state::ToastKind::error;
    text = command_error::sentence(text);
  }
  state.toast = state::Toast{std::move(text), now + seconds, std::nullopt, kind, now};
}

void OmbrevalisApp::toast_worded_error(std::string text) {
  text = base::utf8_excerpt(text, kToastChars);
  const double now = gui ? gui->input().time : 0.0;
  state.toast = state::Toast{std::move(text), now + 6.0, std::nullopt, state::ToastKind::error, now};
}

OmbrevalisApp& OmbrevalisApp::with_control(Receiver<control::ControlRequest> requests) {
  control_requests = std::move(requests);  // the receiver held before closes
  renderer.keep_cpu_copies = true;
  return *this;
}

void OmbrevalisApp::control_step(gui::Context& ctx) {
  // A frame runs requests while the next one, taking as long as the
  // longest so far, would still end within the budget; the rest wait for
  // the next frame, asked for at once.
  const auto now_ms = [this] {
    if (control_clock) return control_clock();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const double budget = std::chrono::duration<double, std::milli>(kControlFrameBudget).count();
  const double start = now_ms();
  double longest = 0;
  while (true) {
    if (now_ms() - start + longest > budget) {
      ctx.request_repaint();
      return;
    }
    // Requests held while the library opened (or was written) go first,
    // in their order.
    const bool busy = library_opening || session.library_work();
    std::optional<control::ControlRequest> request;
    if (!busy && !held_requests.empty()) {
      request = std::move(held_requests.front());
      held_requests.pop_front();
    } else {
      request = control_requests.try_recv();
    }
    if (!request) return;
    if (busy && !control::without_library(request->method)) {
      held_requests.push_back(std::move(*request));
      continue;
    }
    if (!request->take()) continue;  // the connection gave up on it
    const double began = now_ms();
    control::Handled done = control::handle(*this, ctx, *request);
    longest = std::max(longest, now_ms() - began);
    if (const json::Value* reply = done.reply()) {
      request->reply.send(*reply);
    } else if (const control::Screenshot* shot = done.screenshot()) {
      queue_screenshot(*shot, request->reply);
    } else if (const control::AwaitJob* job = done.job()) {
      job_replies.emplace_back(job->id, request->reply);
    }
  }
}

void OmbrevalisApp::library_opened(engine::Session opened) {
  session = std::move(opened);
  library_opening = false;
  // The stand-in's views: its (empty) visible list, layouts and counts.
  caches = Caches{};
  grid_caches = panels::grid::GridCaches{};
  grid_scroll.reset();
  renderer.forget_all();
  // Handed to the opened session as to the stand-in.
  applied_memory_mb.reset();
  title_generation.reset();
  // A refusal for the opening is out of date now.
  if (state.toast && state.toast->text == i18n::tr(kLibraryOpening)) state.toast.reset();
}

void OmbrevalisApp::answer_job(std::uint64_t id, const std::expected<json::Value, std::string>& outcome) {
  std::erase_if(job_commands, [&](const std::pair<std::uint64_t, engine::JournalEntry>& started) {
    if (started.first != id) return false;
    if (outcome) session.journal_command(started.second.id, started.second.params);
    return true;
  });
  std::erase_if(job_replies, [&](const std::pair<std::uint64_t, Sender<json::Value>>& waiting) {
    if (waiting.first != id) return false;
    waiting.second.send(control::wrap(outcome));
    return true;
  });
}

}  // namespace ui
