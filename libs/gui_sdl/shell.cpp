#include "gui_sdl/shell.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "gui_sdl/sdl_backend.hpp"

namespace gui_sdl {

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

}  // namespace

// ---------------------------------------------------------------------------
// Runner

Runner::Runner(Backend& backend, App& app, gui::Context ctx)
    : backend_(backend),
      app_(app),
      ctx_(std::move(ctx)),
      translator_([this] { return backend_.clipboard(); }),
      requests_(std::make_shared<Requests>()) {
  // Requests from any thread: remember the earliest and wake the loop.
  ctx_.set_request_repaint_callback([req = requests_, backend = &backend_](gui::RepaintInfo info) {
    std::lock_guard lock(req->mutex);
    if (req->closed) return;
    req->at = std::min(req->at, backend->now() + std::max(0.0, info.delay));
    // The GUI thread's own requests are read after its frame; only other
    // threads need to wake a waiting loop.
    if (std::this_thread::get_id() != req->gui_thread) backend->wake();
  });
}

Runner::~Runner() {
  {
    std::lock_guard lock(requests_->mutex);
    requests_->closed = true;
  }
  ctx_.set_request_repaint_callback({});
}

Runner::Step Runner::step() {
  if (exited_) return Step::Exited;
  auto take_requests = [this] {
    std::lock_guard lock(requests_->mutex);
    next_repaint_ = std::min(next_repaint_, requests_->at);
    requests_->at = kNever;
  };
  take_requests();
  double now = backend_.now();
  double timeout = pending_.empty() ? std::max(0.0, next_repaint_ - now) : 0.0;
  bool would_block = false;
  std::vector<SDL_Event> events = backend_.wait(timeout, would_block);
  take_requests();
  now = backend_.now();
  if (events.empty() && pending_.empty() && now < next_repaint_) return Step::Idle;
  frame(events);
  return exited_ ? Step::Exited : Step::Frame;
}

void Runner::run() {
  while (!exited_) {
    if (step() == Step::Idle) {
      // A wait that ended without a reason (spurious wake): wait again.
      continue;
    }
  }
}

void Runner::frame(std::vector<SDL_Event>& events) {
  gui::RawInput raw;
  translator_.set_window(backend_.size_points(), backend_.pixels_per_point());
  for (auto& e : events) {
    translator_.add(e, raw);
    backend_.release(e);
  }
  translator_.fill(raw);
  raw.max_texture_side = backend_.max_texture_side();
  double now = backend_.now();
  raw.time = now;
  if (!pending_.empty()) {
    raw.events.insert(raw.events.begin(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
  }
  if (translator_.close_requested()) {
    translator_.clear_close_request();
    close_pending_ = true;
    raw.viewport.close_requested = true;
  }
  app_.raw_input_hook(ctx_, raw);
  gui::FullOutput out = ctx_.run(std::move(raw), [this](gui::Context& c) {
    app_.logic(c);
    app_.ui(c);
  });
  ++frames_;
  auto prims = ctx_.tessellate(out.shapes, out.pixels_per_point);
  backend_.paint(prims, out.textures_delta, out.pixels_per_point);
  // Screenshots come from the back buffer, before the swap.
  bool wants_frame = false;
  for (const auto& cmd : out.viewport_commands) {
    if (const auto* s = cmd.get<gui::ViewportCommand::Screenshot>()) {
      pending_.push_back(gui::Event::Screenshot{s->user_data, std::make_shared<const gui::ColorImage>(backend_.read_back())});
      wants_frame = true;
    }
  }
  backend_.swap();
  const auto& po = out.platform_output;
  backend_.set_cursor(po.cursor_icon);
  if (!po.copied_text.empty()) backend_.set_clipboard(po.copied_text);
  backend_.set_text_input(po.ime);
  backend_.set_drag_rects(po.drag_rects);
  if (po.open_url) backend_.open_url(*po.open_url);
  bool cancel = false;
  for (const auto& cmd : out.viewport_commands) {
    if (cmd.get<gui::ViewportCommand::Screenshot>()) continue;
    if (cmd.get<gui::ViewportCommand::Close>()) {
      close_pending_ = true;
    } else if (cmd.get<gui::ViewportCommand::CancelClose>()) {
      cancel = true;
    } else if (cmd.get<gui::ViewportCommand::RequestPaste>()) {
      pending_.push_back(gui::Event::Paste{backend_.clipboard()});
      wants_frame = true;
    } else if (cmd.get<gui::ViewportCommand::RequestCopy>()) {
      pending_.push_back(gui::Event::Copy{});
      wants_frame = true;
    } else if (cmd.get<gui::ViewportCommand::RequestCut>()) {
      pending_.push_back(gui::Event::Cut{});
      wants_frame = true;
    } else {
      backend_.apply(cmd);
    }
  }
  if (close_pending_) {
    close_pending_ = false;
    if (!cancel && app_.on_close_requested(ctx_)) {
      finish();
      return;
    }
  }
  next_repaint_ = std::isinf(out.repaint_delay) ? kNever : now + out.repaint_delay;
  if (wants_frame) next_repaint_ = now;
}

void Runner::finish() {
  if (exited_) return;
  exited_ = true;
  app_.on_exit();
}

std::expected<void, ShellError> run(Options options, App& app) {
  auto backend = std::make_unique<SdlBackend>();
  if (auto opened = backend->open(options); !opened) {
    const std::string& text = opened.error().message();
    if (options.report_failure) {
      options.report_failure(text);
    } else {
      SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "ombrevalis", text.c_str(), nullptr);
    }
    return std::unexpected(opened.error());
  }
  gui::Context ctx = options.context.value_or(gui::Context());
  {
    Runner runner(*backend, app, ctx);
    runner.run();
  }
  return {};
}

}  // namespace gui_sdl
