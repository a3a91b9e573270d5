#include "gui_sdl/shell.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

#include "gui_sdl/sdl_backend.hpp"

namespace gui_sdl {

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

// event_window: the window an event belongs to, when it names one.
std::optional<Uint32> event_window(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: return e.key.windowID;
    case SDL_TEXTINPUT: return e.text.windowID;
    case SDL_TEXTEDITING: return e.edit.windowID;
    case SDL_MOUSEMOTION: return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return e.button.windowID;
    case SDL_MOUSEWHEEL: return e.wheel.windowID;
    case SDL_WINDOWEVENT: return e.window.windowID;
    case SDL_DROPBEGIN:
    case SDL_DROPFILE:
    case SDL_DROPTEXT:
    case SDL_DROPCOMPLETE: return e.drop.windowID;
    default: return std::nullopt;
  }
}

// same_bytes: whether two buffers of plain values hold the same bytes.
template <class Buffer>
bool same_bytes(const Buffer& a, const Buffer& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

// same_meshes: whether two frames' primitives are the same meshes, clipped
// the same and on the same textures (a texture's pixels change only through
// a frame's texture updates; a callback paints what it likes, so it is
// never the same).
bool same_meshes(const std::vector<gui::ClippedPrimitive>& a, const std::vector<gui::ClippedPrimitive>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto* ma = std::get_if<gui::Mesh>(&a[i].primitive);
    const auto* mb = std::get_if<gui::Mesh>(&b[i].primitive);
    if (!ma || !mb || ma->texture != mb->texture) return false;
    if (std::memcmp(&a[i].clip_rect, &b[i].clip_rect, sizeof(gui::Rect)) != 0) return false;
    if (!same_bytes(ma->indices, mb->indices) || !same_bytes(ma->vertices, mb->vertices)) return false;
  }
  return true;
}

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
  ctx_.set_immediate_viewport_renderer([this](gui::ImmediateViewport& vp) { return draw_extra(vp); });
}

Runner::~Runner() {
  {
    std::lock_guard lock(requests_->mutex);
    requests_->closed = true;
  }
  ctx_.set_request_repaint_callback({});
  ctx_.set_immediate_viewport_renderer({});
  extras_.clear();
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
  extra_repaint_ = kNever;
  translator_.set_window(backend_.size_points(), backend_.pixels_per_point());
  Uint32 main_id = backend_.window_id();
  bool window_event = false;
  for (auto& e : events) {
    // Events of an extra window wait for its pass within this frame.
    auto wid = event_window(e);
    if (wid && *wid != main_id && !extras_.empty()) {
      auto it = std::find_if(extras_.begin(), extras_.end(),
                             [&](const auto& x) { return x.second->surface->window_id() == *wid; });
      if (it != extras_.end()) {
        it->second->events.push_back(e);
        continue;
      }
    }
    window_event |= e.type == SDL_WINDOWEVENT;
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
  // Extra windows not drawn in this frame close.
  for (auto it = extras_.begin(); it != extras_.end();) {
    if (!it->second->used) {
      for (auto& e : it->second->events) backend_.release(e);
      it = extras_.erase(it);
    } else {
      it->second->used = false;
      ++it;
    }
  }
  auto prims = ctx_.tessellate(out.shapes, out.pixels_per_point);
  // A frame that would paint what the window shows already paints nothing
  // (a software renderer draws every pixel of a frame again): one asked for
  // by a question to the app, or by input that changed nothing. The window
  // system's events (shown, exposed, resized), texture changes and
  // screenshots always paint.
  bool shot = false;
  for (const auto& cmd : out.viewport_commands) shot |= cmd.get<gui::ViewportCommand::Screenshot>() != nullptr;
  const gui::Vec2 size = backend_.size_points();
  const bool unchanged = shown_ && !window_event && !shot && out.textures_delta.empty() && size.x == shown_size_.x &&
                         size.y == shown_size_.y && out.pixels_per_point == shown_ppp_ && same_meshes(prims, shown_prims_);
  if (!unchanged) backend_.paint(prims, out.textures_delta, out.pixels_per_point);
  // Screenshots come from the back buffer, before the swap.
  bool wants_frame = false;
  for (const auto& cmd : out.viewport_commands) {
    if (const auto* s = cmd.get<gui::ViewportCommand::Screenshot>()) {
      pending_.push_back(gui::Event::Screenshot{s->user_data, std::make_shared<const gui::ColorImage>(backend_.read_back())});
      wants_frame = true;
    }
  }
  if (!unchanged) {
    backend_.swap();
    ++painted_;
    shown_ = true;
    shown_size_ = size;
    shown_ppp_ = out.pixels_per_point;
    shown_prims_ = std::move(prims);
  }
  const auto& po = out.platform_output;
  apply_output(po, nullptr);
  backend_.set_drag_rects(po.drag_rects);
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
  next_repaint_ = std::min(next_repaint_, extra_repaint_);
  if (wants_frame) next_repaint_ = now;
}

void Runner::apply_output(const gui::PlatformOutput& po, Surface* surface) {
  // The window under the pointer sets the cursor; the one with the keys
  // asks for text input.
  bool extra_mouse = false, extra_keys = false;
  for (const auto& [id, x] : extras_) {
    extra_mouse |= x->surface->has_mouse_focus();
    extra_keys |= x->surface->has_keyboard_focus();
  }
  if (surface ? surface->has_mouse_focus() : !extra_mouse) backend_.set_cursor(po.cursor_icon);
  if (surface ? surface->has_keyboard_focus() : !extra_keys) backend_.set_text_input(po.ime);
  if (!po.copied_text.empty()) backend_.set_clipboard(po.copied_text);
  if (po.open_url) backend_.open_url(*po.open_url);
}

bool Runner::draw_extra(gui::ImmediateViewport& vp) {
  auto& slot = extras_[vp.id];
  if (!slot) {
    auto surface = backend_.open_surface(vp.builder);
    if (!surface) {
      extras_.erase(vp.id);
      return false;
    }
    slot = std::make_unique<Extra>();
    slot->surface = std::move(surface);
    slot->title = vp.builder.title;
    slot->translator = Translator([this] { return backend_.clipboard(); });
    vp.context->set_request_repaint_callback([req = requests_, backend = &backend_](gui::RepaintInfo info) {
      std::lock_guard lock(req->mutex);
      if (req->closed) return;
      req->at = std::min(req->at, backend->now() + std::max(0.0, info.delay));
      if (std::this_thread::get_id() != req->gui_thread) backend->wake();
    });
  }
  Extra& x = *slot;
  x.used = true;
  if (vp.builder.title != x.title) {
    x.title = vp.builder.title;
    x.surface->set_title(x.title);
  }
  gui::RawInput raw;
  x.translator.set_window(x.surface->size_points(), x.surface->pixels_per_point());
  for (auto& e : x.events) {
    x.translator.add(e, raw);
    backend_.release(e);
  }
  x.events.clear();
  x.translator.fill(raw);
  raw.max_texture_side = backend_.max_texture_side();
  double now = backend_.now();
  raw.time = now;
  raw.events.insert(raw.events.begin(), std::make_move_iterator(x.pending.begin()), std::make_move_iterator(x.pending.end()));
  x.pending.clear();
  if (x.translator.close_requested() || x.close_pending) {
    x.translator.clear_close_request();
    x.close_pending = false;
    raw.viewport.close_requested = true;
  }
  gui::FullOutput out = vp.context->run(std::move(raw), *vp.ui);
  auto prims = vp.context->tessellate(out.shapes, out.pixels_per_point);
  x.surface->paint(prims, out.textures_delta, out.pixels_per_point);
  // Screenshots come from the back buffer, before the swap.
  std::shared_ptr<const gui::ColorImage> shot;
  for (const auto& cmd : out.viewport_commands) {
    auto* s = cmd.get<gui::ViewportCommand::Screenshot>();
    if (!s) continue;
    if (!shot) shot = std::make_shared<const gui::ColorImage>(x.surface->read_back());
    x.pending.push_back(gui::Event::Screenshot{s->user_data, shot});
  }
  x.surface->swap();
  apply_output(out.platform_output, x.surface.get());
  bool again = false;
  for (const auto& cmd : out.viewport_commands) {
    if (cmd.get<gui::ViewportCommand::Close>()) {
      x.close_pending = true;
      again = true;
    } else if (cmd.get<gui::ViewportCommand::Screenshot>()) {
      again = true;
    } else if (cmd.get<gui::ViewportCommand::RequestPaste>()) {
      x.pending.push_back(gui::Event::Paste{backend_.clipboard()});
      again = true;
    } else if (cmd.get<gui::ViewportCommand::RequestCopy>()) {
      x.pending.push_back(gui::Event::Copy{});
      again = true;
    } else if (cmd.get<gui::ViewportCommand::RequestCut>()) {
      x.pending.push_back(gui::Event::Cut{});
      again = true;
    } else if (!cmd.get<gui::ViewportCommand::CancelClose>()) {
      x.surface->apply(cmd);
    }
  }
  extra_repaint_ = std::min(extra_repaint_, again ? now : std::isinf(out.repaint_delay) ? kNever : now + out.repaint_delay);
  return true;
}

void Runner::finish() {
  if (exited_) return;
  exited_ = true;
  app_.on_exit();
}

std::expected<void, ShellError> run(Options options, App& app) {
  auto backend = std::make_unique<SdlBackend>();
  // A start that failed is the caller's to tell (where, and whether in a
  // message box, depends on who started it).
  if (auto opened = backend->open(options); !opened) return std::unexpected(opened.error());
  gui::Context ctx = options.context.value_or(gui::Context());
  {
    Runner runner(*backend, app, ctx);
    runner.run();
  }
  return {};
}

}  // namespace gui_sdl
