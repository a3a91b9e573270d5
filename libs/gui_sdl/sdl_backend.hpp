// SdlBackend: the frame loop's window: an SDL2 window with an OpenGL 3.3
// context painted by gui_gl.
#pragma once

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string_view>
#include <vector>

#include "gui_gl/painter.hpp"
#include "gui_sdl/placement.hpp"
#include "gui_sdl/shell.hpp"

namespace gui_sdl {

// usable_areas: every display's area without the desktop's panels, the
// primary display first (empty before the video starts, and for the
// offscreen driver, whose display nobody sees and whose windows cannot
// grow past the size they were made with).
inline std::vector<gui::Rect> usable_areas() {
  std::vector<gui::Rect> out;
  const char* driver = SDL_GetCurrentVideoDriver();
  if (driver == nullptr || std::string_view(driver) == "offscreen" || std::string_view(driver) == "dummy") return out;
  const int n = SDL_GetNumVideoDisplays();
  for (int i = 0; i < n; ++i) {
    SDL_Rect r{};
    // The full bounds stand in when SDL cannot tell the usable ones. A display that gives neither
    // is skipped, so an index in the result need not be SDL's display index.
    if (SDL_GetDisplayUsableBounds(i, &r) != 0 && SDL_GetDisplayBounds(i, &r) != 0) continue;
    out.push_back(gui::Rect::from_min_size(gui::pos2(float(r.x), float(r.y)), gui::vec2(float(r.w), float(r.h))));
  }
  return out;
}

// make_hand_cursor: the open or closed hand SDL has no system cursor for.
SDL_Cursor* make_hand_cursor(bool closed);

// sdl_error: "what: SDL's reason".
inline std::string sdl_error(const char* what) {
  // SDL keeps only the latest message, so call this right after the failing call, before another
  // SDL call can replace it.
  const char* e = SDL_GetError();
  return std::string(what) + ": " + (e && *e ? e : "unknown SDL error");
}

class SdlBackend;

// SdlSurface: an extra SDL window painted with the main window's OpenGL
// context (made current on it for its pass).
class SdlSurface : public Surface {
 public:
  // Takes ownership of window and borrows the rest: the main window, the context and the painter
  // belong to the SdlBackend, which must outlive the surface. run() keeps to this by ending the
  // Runner, and with it the extra windows, before the backend goes.
  SdlSurface(SDL_Window* window, SDL_Window* main, SDL_GLContext gl, gui_gl::Painter* painter, gui::Color32 clear)
      : window_(window), main_(main), gl_(gl), painter_(painter), clear_(clear) {}
  ~SdlSurface() override {
    if (window_) SDL_DestroyWindow(window_);
    // The shared context may still have been current on the window just destroyed, so it goes back
    // to the main one.
    SDL_GL_MakeCurrent(main_, gl_);
  }
  Uint32 window_id() override { return SDL_GetWindowID(window_); }
  gui::Vec2 size_points() override {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    // At least 1 by 1, so pixels_per_point has no zero to divide by.
    return gui::vec2(float(std::max(w, 1)), float(std::max(h, 1)));
  }
  std::array<std::uint32_t, 2> size_pixels() {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window_, &w, &h);
    return {static_cast<std::uint32_t>(std::max(w, 1)), static_cast<std::uint32_t>(std::max(h, 1))};
  }
  float pixels_per_point() override {
    auto px = size_pixels();
    gui::Vec2 pt = size_points();
    // A drawable 1600 pixels wide in a window 800 points wide gives 2.0; only the widths are
    // compared.
    return pt.x > 0 ? float(px[0]) / pt.x : 1.0f;
  }
  void paint(const std::vector<gui::ClippedPrimitive>& prims, const gui::TexturesDelta& delta, float ppp) override {
    // The context stays on this window after painting, so that read_back reads this window's back
    // buffer; swap then returns it to the main window. Callers keep the order paint, read_back,
    // swap, as Runner::draw_extra does.
    SDL_GL_MakeCurrent(window_, gl_);
    painter_->paint_and_update_textures(size_pixels(), ppp, clear_, prims, delta);
  }
  // read_back: the back buffer, before the swap (tests).
  gui::ColorImage read_back() override { return painter_->read_pixels(size_pixels()); }
  void swap() override {
    SDL_GL_SwapWindow(window_);
    SDL_GL_MakeCurrent(main_, gl_);
  }
  void set_title(const std::string& title) override { SDL_SetWindowTitle(window_, title.c_str()); }
  // Commands outside these four have no effect on an extra window; Maximized and Minimized, for
  // example, work on the main window only.
  void apply(const gui::ViewportCommand& cmd) override {
    using V = gui::ViewportCommand;
    if (auto* s = cmd.get<V::InnerSize>()) {
      SDL_SetWindowSize(window_, static_cast<int>(s->size.x), static_cast<int>(s->size.y));
    } else if (auto* t = cmd.get<V::Title>()) {
      SDL_SetWindowTitle(window_, t->title.c_str());
    } else if (auto* f = cmd.get<V::Fullscreen>()) {
      SDL_SetWindowFullscreen(window_, f->on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    } else if (cmd.get<V::Focus>()) {
      SDL_RaiseWindow(window_);
    }
  }
  bool has_mouse_focus() override { return SDL_GetMouseFocus() == window_; }
  bool has_keyboard_focus() override { return SDL_GetKeyboardFocus() == window_; }
  SDL_Window* window() const { return window_; }

 private:
  SDL_Window* window_;
  SDL_Window* main_;
  SDL_GLContext gl_;
  gui_gl::Painter* painter_;
  gui::Color32 clear_;
};

// Owns the SDL session, the main window, the OpenGL context, the painter and the cursors. open()
// must succeed before painting or reading sizes. Runner then loops over wait, paint and swap on
// the GUI thread, while wake may come from other threads through the repaint callback. Extra
// windows from open_surface share the context and painter.
class SdlBackend : public Backend {
 public:
  // Also runs after an open() that stopped half way, so the handles are checked first. The painter
  // goes while its context still exists, then the context before its window, and SDL_Quit comes
  // last because the other calls need SDL running.
  ~SdlBackend() override {
    painter_.reset();
    for (auto* c : cursors_) {
      if (c) SDL_FreeCursor(c);
    }
    if (gl_) SDL_GL_DeleteContext(gl_);
    if (window_) SDL_DestroyWindow(window_);
    SDL_Quit();
  }

  std::expected<void, ShellError> open(const Options& o) {
    options_ = o;
    // The first hint lets the click that focuses the window also reach the interface as a click.
    // Both are set before SDL_Init so that the video starts with them.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    SDL_SetHint(SDL_HINT_IME_SHOW_UI, "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return std::unexpected(ShellError(sdl_error("could not start the video")));
    // An event type of our own, by which wait() tells a wake-up from real input.
    wake_event_ = SDL_RegisterEvents(1);
    // SDL reads these attributes when it makes the window and the context, so they must come
    // before both.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_FRAMEBUFFER_SRGB_CAPABLE, 0);
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI;
    if (o.resizable) flags |= SDL_WINDOW_RESIZABLE;
    if (o.hidden) flags |= SDL_WINDOW_HIDDEN;
    if (o.maximized) flags |= SDL_WINDOW_MAXIMIZED;
    if (o.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
    int x = o.position ? static_cast<int>(o.position->x) : SDL_WINDOWPOS_CENTERED;
    int y = o.position ? static_cast<int>(o.position->y) : SDL_WINDOWPOS_CENTERED;
    gui::Vec2 size = o.inner_size;
    // A hidden window is only drawn into (tests, screenshots): it keeps the
    // size asked for.
    if (auto placed = o.hidden ? std::nullopt : place_window(size, o.position, usable_areas())) {
      // A placement replaces both the position and the size asked for. Without one, the window
      // keeps the requested size and sits at the requested position, or centred when none was
      // given.
      x = static_cast<int>(placed->position.x);
      y = static_cast<int>(placed->position.y);
      size = placed->size;
    }
    window_ = SDL_CreateWindow(o.title.c_str(), x, y, static_cast<int>(size.x), static_cast<int>(size.y), flags);
    if (window_ == nullptr) return std::unexpected(ShellError(sdl_error("could not create the window")));
    if (o.min_size) SDL_SetWindowMinimumSize(window_, static_cast<int>(o.min_size->x), static_cast<int>(o.min_size->y));
    if (o.icon && o.icon->width > 0) {
      // The surface borrows the icon's pixels without copying, and SDL only reads them, hence the
      // const_cast. The pitch is four bytes per pixel: an icon 64 wide has rows of 256 bytes.
      // Freeing the surface leaves the pixels alone.
      SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<gui::Color32*>(o.icon->pixels.data()),
                                                          static_cast<int>(o.icon->width), static_cast<int>(o.icon->height),
                                                          32, static_cast<int>(o.icon->width * 4), SDL_PIXELFORMAT_RGBA32);
      if (s) {
        SDL_SetWindowIcon(window_, s);
        SDL_FreeSurface(s);
      }
    }
    gl_ = SDL_GL_CreateContext(window_);
    if (gl_ == nullptr) {
      return std::unexpected(ShellError(sdl_error("could not create the OpenGL 3.3 context")));
    }
    // The swap interval applies to the current context, and the painter loads its OpenGL functions
    // through it, so this comes before both.
    SDL_GL_MakeCurrent(window_, gl_);
    SDL_GL_SetSwapInterval(o.vsync ? 1 : 0);
    auto painter = gui_gl::Painter::create([](const char* name) { return SDL_GL_GetProcAddress(name); });
    if (!painter) return std::unexpected(ShellError(painter.error().message()));
    painter_ = std::move(*painter);
    // One slot per icon, indexed by the enum's value and filled by set_cursor on first use.
    // ZoomOut sets the length, so an icon with a higher value has no slot.
    cursors_.assign(static_cast<std::size_t>(gui::CursorIcon::ZoomOut) + 1, nullptr);
    // SDL keeps this pointer for its callbacks, so the object must stay at the same address while
    // the window lives.
    SDL_SetWindowHitTest(window_, &SdlBackend::hit_test, this);
    watch_typed_keys(window_);
    start_ = SDL_GetPerformanceCounter();
    return {};
  }

  // Seconds since open() finished, on the same clock as Runner's repaint times.
  double now() override {
    return static_cast<double>(SDL_GetPerformanceCounter() - start_) / static_cast<double>(SDL_GetPerformanceFrequency());
  }

  // Blocks for the first event at most, then drains the queue without waiting. Wake-ups are
  // dropped, so the result can be empty even though the wait ended early; Runner::step then looks
  // at the repaint requests again. The caller must pass each returned event to release().
  std::vector<SDL_Event> wait(double timeout, bool& would_block) override {
    would_block = false;
    std::vector<SDL_Event> out;
    SDL_Event e;
    int got = 0;
    if (std::isinf(timeout)) {
      got = SDL_WaitEvent(&e);
    } else {
      // Rounded up, so a wait of 0.0004 s becomes 1 ms; rounding down would give 0 and have the
      // loop spin until the frame is due. The cap of an hour keeps the value within int, at
      // 3600000 ms, and the loop simply waits again after it.
      int ms = static_cast<int>(std::ceil(std::clamp(timeout, 0.0, 3600.0) * 1000.0));
      got = ms <= 0 ? SDL_PollEvent(&e) : SDL_WaitEventTimeout(&e, ms);
    }
    auto keep = [&](const SDL_Event& ev) {
      if (ev.type == wake_event_) {
        // Cleared as the event leaves the queue, so the next wake() pushes a new one. Runner reads
        // the requests after wait() returns, so a request recorded before this point is still
        // seen.
        woken_.store(false);
        return;
      }
      out.push_back(ev);
    };
    if (got) keep(e);
    while (SDL_PollEvent(&e)) keep(e);
    return out;
  }

  void wake() override {
    if (woken_.exchange(true)) return;  // one pending wake-up is enough
    SDL_Event e{};
    e.type = wake_event_;
    SDL_PushEvent(&e);
  }

  // SDL leaves the dropped string to the receiver to free. Runner copies events by value into an
  // extra window's queue, so just one of the copies may be released.
  void release(SDL_Event& e) override {
    if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) {
      SDL_free(e.drop.file);
      e.drop.file = nullptr;
    }
  }

  gui::Vec2 size_points() override {
    int w = 0, h = 0;
    SDL_GetWindowSize(window_, &w, &h);
    return gui::vec2(float(std::max(w, 1)), float(std::max(h, 1)));
  }

  std::array<std::uint32_t, 2> size_pixels() {
    int w = 0, h = 0;
    SDL_GL_GetDrawableSize(window_, &w, &h);
    return {static_cast<std::uint32_t>(std::max(w, 1)), static_cast<std::uint32_t>(std::max(h, 1))};
  }

  float pixels_per_point() override {
    auto px = size_pixels();
    gui::Vec2 pt = size_points();
    return pt.x > 0 ? float(px[0]) / pt.x : 1.0f;
  }

  std::size_t max_texture_side() override { return painter_->max_texture_side(); }

  void paint(const std::vector<gui::ClippedPrimitive>& prims, const gui::TexturesDelta& delta, float ppp) override {
    SDL_GL_MakeCurrent(window_, gl_);
    painter_->paint_and_update_textures(size_pixels(), ppp, options_.clear_color, prims, delta);
  }

  gui::ColorImage read_back() override { return painter_->read_pixels(size_pixels()); }
  void swap() override { SDL_GL_SwapWindow(window_); }

  // Hiding leaves current_cursor_ alone, so showing the same icon again only needs SDL_ShowCursor.
  void set_cursor(gui::CursorIcon icon) override {
    if (icon == gui::CursorIcon::None) {
      SDL_ShowCursor(SDL_DISABLE);
      return;
    }
    SDL_ShowCursor(SDL_ENABLE);
    auto i = static_cast<std::size_t>(icon);
    if (i >= cursors_.size()) return;
    if (cursors_[i] == nullptr) {
      switch (icon) {
        case gui::CursorIcon::Grab: cursors_[i] = make_hand_cursor(false); break;
        case gui::CursorIcon::Grabbing: cursors_[i] = make_hand_cursor(true); break;
        default: cursors_[i] = SDL_CreateSystemCursor(system_cursor(icon)); break;
      }
    }
    // A cursor SDL could not make leaves the previous one in place, and its empty slot is tried
    // again on the next call. An unchanged cursor is not set again.
    if (cursors_[i] && cursors_[i] != current_cursor_) {
      SDL_SetCursor(cursors_[i]);
      current_cursor_ = cursors_[i];
    }
  }

  // Icons without a close SDL shape fall back to the arrow. Grab and Grabbing do not get here from
  // set_cursor, which draws its own hands.
  static SDL_SystemCursor system_cursor(gui::CursorIcon icon) {
    using C = gui::CursorIcon;
    switch (icon) {
      case C::PointingHand: return SDL_SYSTEM_CURSOR_HAND;
      case C::Text:
      case C::VerticalText: return SDL_SYSTEM_CURSOR_IBEAM;
      case C::Wait: return SDL_SYSTEM_CURSOR_WAIT;
      case C::Progress: return SDL_SYSTEM_CURSOR_WAITARROW;
      case C::Crosshair:
      case C::Cell: return SDL_SYSTEM_CURSOR_CROSSHAIR;
      case C::NotAllowed:
      case C::NoDrop: return SDL_SYSTEM_CURSOR_NO;
      case C::Move:
      case C::AllScroll: return SDL_SYSTEM_CURSOR_SIZEALL;
      case C::ResizeHorizontal:
      case C::ResizeEast:
      case C::ResizeWest:
      case C::ResizeColumn: return SDL_SYSTEM_CURSOR_SIZEWE;
      case C::ResizeVertical:
      case C::ResizeNorth:
      case C::ResizeSouth:
      case C::ResizeRow: return SDL_SYSTEM_CURSOR_SIZENS;
      case C::ResizeNwSe:
      case C::ResizeNorthWest:
      case C::ResizeSouthEast: return SDL_SYSTEM_CURSOR_SIZENWSE;
      case C::ResizeNeSw:
      case C::ResizeNorthEast:
      case C::ResizeSouthWest: return SDL_SYSTEM_CURSOR_SIZENESW;
      default: return SDL_SYSTEM_CURSOR_ARROW;
    }
  }

  void set_clipboard(const std::string& text) override { SDL_SetClipboardText(text.c_str()); }

  std::string clipboard() override {
    char* t = SDL_GetClipboardText();
    std::string s = t ? t : "";
    // SDL allocated the text, so it is copied first and then freed with SDL's own function.
    SDL_free(t);
    return s;
  }

  // The rectangle follows the text cursor on each call, while starting and stopping happen only on
  // a change, tracked by text_input_. Width and height are at least 1, so a caret of width 0.5
  // gives 1.
  void set_text_input(const std::optional<gui::ImeOutput>& ime) override {
    if (ime) {
      SDL_Rect r{static_cast<int>(ime->cursor_rect.min.x), static_cast<int>(ime->cursor_rect.min.y),
                 std::max(1, static_cast<int>(ime->cursor_rect.width())), std::max(1, static_cast<int>(ime->cursor_rect.height()))};
      SDL_SetTextInputRect(&r);
      ime_rect_ = r;
      if (!text_input_) {
        SDL_StartTextInput();
        text_input_ = true;
      }
    } else if (text_input_) {
      SDL_StopTextInput();
      text_input_ = false;
    }
  }

  void set_drag_rects(const std::vector<gui::Rect>& rects) override {
    std::lock_guard lock(drag_mutex_);
    drag_rects_ = rects;
  }

  // SDL calls this with window coordinates and the pointer given in open(). It takes drag_mutex_,
  // so code holding that lock must not call it.
  static SDL_HitTestResult hit_test(SDL_Window*, const SDL_Point* p, void* data) {
    auto* self = static_cast<SdlBackend*>(data);
    std::lock_guard lock(self->drag_mutex_);
    for (const auto& r : self->drag_rects_) {
      if (r.contains(gui::pos2(float(p->x), float(p->y)))) return SDL_HITTEST_DRAGGABLE;
    }
    return SDL_HITTEST_NORMAL;
  }

  // Handles one command per call. Turning off either Maximized or Minimized restores the window.
  void apply(const gui::ViewportCommand& cmd) override {
    using V = gui::ViewportCommand;
    if (auto* s = cmd.get<V::InnerSize>()) {
      SDL_SetWindowSize(window_, static_cast<int>(s->size.x), static_cast<int>(s->size.y));
    } else if (auto* t = cmd.get<V::Title>()) {
      SDL_SetWindowTitle(window_, t->title.c_str());
    } else if (auto* f = cmd.get<V::Fullscreen>()) {
      SDL_SetWindowFullscreen(window_, f->on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    } else if (auto* m = cmd.get<V::Maximized>()) {
      if (m->on) SDL_MaximizeWindow(window_);
      else SDL_RestoreWindow(window_);
    } else if (auto* mi = cmd.get<V::Minimized>()) {
      if (mi->on) SDL_MinimizeWindow(window_);
      else SDL_RestoreWindow(window_);
    } else if (cmd.get<V::Focus>()) {
      SDL_RaiseWindow(window_);
    }
  }

  void open_url(const std::string& url) override {
    if (options_.open_url) options_.open_url(url);
  }

  // SDL window ids start at 1, so 0 means there is no window yet.
  Uint32 window_id() override { return window_ ? SDL_GetWindowID(window_) : 0; }

  // Gives null on failure and leaves the main window usable; Runner::draw_extra then drops its
  // entry and reports false. The surface returned must be destroyed before this backend.
  std::unique_ptr<Surface> open_surface(const gui::ViewportBuilder& b) override {
    if (window_ == nullptr || gl_ == nullptr || !painter_) return nullptr;
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE;
    if (options_.hidden) flags |= SDL_WINDOW_HIDDEN;
    int x = SDL_WINDOWPOS_UNDEFINED, y = SDL_WINDOWPOS_UNDEFINED;
    gui::Vec2 size = b.inner_size;
    if (auto placed = options_.hidden ? std::nullopt : place_window(size, std::nullopt, usable_areas())) {
      x = static_cast<int>(placed->position.x);
      y = static_cast<int>(placed->position.y);
      size = placed->size;
    }
    SDL_Window* w = SDL_CreateWindow(b.title.c_str(), x, y, std::max(1, static_cast<int>(size.x)),
                                     std::max(1, static_cast<int>(size.y)), flags);
    if (w == nullptr) return nullptr;
    // The one OpenGL context must work on the new window too.
    if (SDL_GL_MakeCurrent(w, gl_) != 0) {
      SDL_DestroyWindow(w);
      SDL_GL_MakeCurrent(window_, gl_);
      return nullptr;
    }
    // The check above moved the context to the new window; the main window gets it back until the
    // surface paints.
    SDL_GL_MakeCurrent(window_, gl_);
    return std::make_unique<SdlSurface>(w, window_, gl_, painter_.get(), options_.clear_color);
  }

  SDL_Window* window() const { return window_; }
  // hit_test_at: what the window system is told for a point (window
  // coordinates): draggable inside a published drag rectangle.
  SDL_HitTestResult hit_test_at(gui::Pos2 p) {
    SDL_Point pt{static_cast<int>(p.x), static_cast<int>(p.y)};
    return hit_test(window_, &pt, this);
  }
  gui_gl::Painter& painter() { return *painter_; }
  std::array<std::uint32_t, 2> drawable_size() { return size_pixels(); }
  bool text_input_active() const { return text_input_; }
  SDL_Rect ime_rect() const { return ime_rect_; }

 private:
  // Kept after open() for the clear colour, the hidden flag and the open_url callback.
  Options options_;
  SDL_Window* window_ = nullptr;
  SDL_GLContext gl_ = nullptr;
  std::unique_ptr<gui_gl::Painter> painter_;
  Uint32 wake_event_ = 0;
  // True while a wake-up is in the queue, which keeps many requests from other threads down to one
  // event.
  std::atomic<bool> woken_{false};
  Uint64 start_ = 0;
  std::vector<SDL_Cursor*> cursors_;
  // Points at an entry of cursors_ and is not freed separately.
  SDL_Cursor* current_cursor_ = nullptr;
  bool text_input_ = false;
  SDL_Rect ime_rect_{};
  // Guards drag_rects_, which set_drag_rects replaces and hit_test reads.
  std::mutex drag_mutex_;
  std::vector<gui::Rect> drag_rects_;
};


}  // namespace gui_sdl
