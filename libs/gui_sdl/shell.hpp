// gui_sdl: the application frame for the toolkit: an SDL2 window with an
// OpenGL 3.3 context, its events turned into toolkit input, frames run when
// something asks for them (never in a spin), output painted by gui_gl, and
// the platform side of the output (cursor, clipboard, text input, viewport
// commands) carried out.
#pragma once

#include <SDL.h>

#include <atomic>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "gui/context.hpp"
#include "gui_sdl/events.hpp"

namespace gui_sdl {

class ShellError {
 public:
  explicit ShellError(std::string text) : text_(std::move(text)) {}
  const std::string& message() const { return text_; }

 private:
  std::string text_;
};

// App: what the program supplies. Called on the GUI thread.
class App {
 public:
  virtual ~App() = default;
  // raw_input_hook: may add to or change the frame's input first.
  virtual void raw_input_hook(gui::Context&, gui::RawInput&) {}
  // logic: state updates that run before the interface is drawn.
  virtual void logic(gui::Context&) {}
  virtual void ui(gui::Context& ctx) = 0;
  // on_close_requested: false keeps the window open.
  virtual bool on_close_requested(gui::Context&) { return true; }
  // on_exit: once, when the run ends.
  virtual void on_exit() {}
};

struct Options {
  std::string title = "ombrevalis";
  gui::Vec2 inner_size{1280, 800};
  std::optional<gui::Vec2> min_size;
  std::optional<gui::Pos2> position;
  bool maximized = false;
  bool fullscreen = false;
  bool resizable = true;
  bool hidden = false;
  std::optional<gui::ColorImage> icon;
  bool vsync = true;  // asked for; nothing depends on it
  gui::Color32 clear_color = gui::Color32::from_rgb(12, 12, 12);
  // open_url: how links are opened (the shell's services); none: ignored.
  std::function<void(const std::string&)> open_url;
  // hit_test: the window-moving rectangles (the top bar's) may change each
  // frame; the shell reads them from the platform output.
  std::optional<gui::Context> context;  // a context to use (tests)
};

// Surface: an extra window painted through the main window's renderer
// (one OpenGL context for all windows, so textures are shared).
class Surface {
 public:
  virtual ~Surface() = default;
  // window_id: the id the window system's events for it carry.
  virtual Uint32 window_id() = 0;
  virtual gui::Vec2 size_points() = 0;
  virtual float pixels_per_point() = 0;
  virtual void paint(const std::vector<gui::ClippedPrimitive>& primitives, const gui::TexturesDelta& delta, float ppp) = 0;
  // read_back: the back buffer after paint, before swap (screenshots).
  virtual gui::ColorImage read_back() = 0;
  virtual void swap() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual void apply(const gui::ViewportCommand& cmd) = 0;
  // has_mouse_focus / has_keyboard_focus: the pointer is over it, it takes
  // the keys (its cursor and text input then win over the main window's).
  virtual bool has_mouse_focus() = 0;
  virtual bool has_keyboard_focus() = 0;
};

// Backend: the window system as the frame loop sees it. The SDL backend
// talks to a real window; tests use a fake with a clock they control.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual double now() = 0;
  // wait: events that arrived, waiting at most `timeout` seconds for the
  // first (infinity: until one comes). `would_block` says that nothing can
  // ever arrive (a test's script ran out).
  virtual std::vector<SDL_Event> wait(double timeout, bool& would_block) = 0;
  // wake: makes a waiting wait() return (from any thread).
  virtual void wake() = 0;
  virtual void release(SDL_Event& e) { (void)e; }
  virtual gui::Vec2 size_points() = 0;
  virtual float pixels_per_point() = 0;
  virtual std::size_t max_texture_side() = 0;
  // paint: the frame's meshes and texture changes; then `read` reads the
  // back buffer before `swap`.
  virtual void paint(const std::vector<gui::ClippedPrimitive>& primitives, const gui::TexturesDelta& delta, float ppp) = 0;
  virtual gui::ColorImage read_back() = 0;
  virtual void swap() = 0;
  virtual void set_cursor(gui::CursorIcon icon) = 0;
  virtual void set_clipboard(const std::string& text) = 0;
  virtual std::string clipboard() = 0;
  virtual void set_text_input(const std::optional<gui::ImeOutput>& ime) = 0;
  virtual void set_drag_rects(const std::vector<gui::Rect>& rects) = 0;
  virtual void apply(const gui::ViewportCommand& cmd) = 0;
  virtual void open_url(const std::string& url) = 0;
  // window_id: the main window's id in the window system's events (events
  // with another known id go to that extra window).
  virtual Uint32 window_id() { return 0; }
  // open_surface: an extra window, or nothing when the platform cannot
  // open one (its content is then shown inside the main window).
  virtual std::unique_ptr<Surface> open_surface(const gui::ViewportBuilder&) { return nullptr; }
};

// Runner: the frame loop over a backend.
class Runner {
 public:
  Runner(Backend& backend, App& app, gui::Context ctx);
  ~Runner();

  enum class Step { Frame, Idle, Exited };
  // step: waits for the next reason to run a frame and runs it.
  Step step();
  // run: steps until the run ends; on_exit has been called then.
  void run();
  gui::Context& context() { return ctx_; }
  std::uint64_t frames() const { return frames_; }
  // painted: the frames that painted the window (a frame that would paint
  // what it shows already paints nothing).
  std::uint64_t painted() const { return painted_; }
  bool exited() const { return exited_; }
  // next_repaint: the time of the earliest requested frame (infinity:
  // none).
  double next_repaint() const { return next_repaint_; }

 private:
  void frame(std::vector<SDL_Event>& events);
  void finish();
  // An extra window drawn during the main window's pass.
  struct Extra {
    std::unique_ptr<Surface> surface;
    Translator translator;
    std::vector<SDL_Event> events;
    std::vector<gui::Event> pending;
    std::string title;
    bool used = false;
    bool close_pending = false;
  };
  bool draw_extra(gui::ImmediateViewport& vp);
  void apply_output(const gui::PlatformOutput& po, Surface* surface);
  std::map<gui::Id, std::unique_ptr<Extra>> extras_;
  double extra_repaint_ = std::numeric_limits<double>::infinity();

  Backend& backend_;
  App& app_;
  gui::Context ctx_;
  Translator translator_;
  double next_repaint_ = 0;  // the first frame runs at once
  struct Requests {
    std::mutex mutex;
    double at = std::numeric_limits<double>::infinity();  // backend clock
    bool closed = false;
    std::thread::id gui_thread = std::this_thread::get_id();
  };
  std::shared_ptr<Requests> requests_;
  std::vector<gui::Event> pending_;  // events for the next frame (screenshots, pastes)
  std::uint64_t frames_ = 0;
  std::uint64_t painted_ = 0;
  // What the window shows: the last painted frame's meshes, at its size.
  bool shown_ = false;
  gui::Vec2 shown_size_;
  float shown_ppp_ = 0;
  std::vector<gui::ClippedPrimitive> shown_prims_;
  bool exited_ = false;
  bool close_pending_ = false;
};

// run: opens the window and runs the frame loop until it closes. A window
// or an OpenGL context that cannot be made is an error, never a crash.
[[nodiscard]] std::expected<void, ShellError> run(Options options, App& app);

}  // namespace gui_sdl
