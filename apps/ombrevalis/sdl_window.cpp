// The window through SDL2 with an OpenGL 3.3 context that, until the
// toolkit draws, only clears and presents.
#include <SDL.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "window.hpp"

namespace ombrevalis::window {
namespace {

using GlClearColor = void (*)(float, float, float, float);
using GlClear = void (*)(unsigned int);
using GlViewport = void (*)(int, int, int, int);
constexpr unsigned int kColorBufferBit = 0x00004000;

class SdlContext : public Context {
 public:
  explicit SdlContext(std::uint32_t repaint_event) : repaint_event_(repaint_event) {}

  void request_repaint() override {
    if (pending_.exchange(true)) return;
    SDL_Event e{};
    e.type = repaint_event_;
    SDL_PushEvent(&e);
  }
  std::uint64_t frame_count() const override { return frames_.load(); }
  void request_close() override {
    close_.store(true);
    request_repaint();
  }
  double now() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  void frame_done() { frames_.fetch_add(1); }
  void clear_pending() { pending_.store(false); }
  bool take_close() { return close_.exchange(false); }

 private:
  std::uint32_t repaint_event_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> close_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The window that signals close, while one is open.
std::mutex& signal_mutex() {
  static std::mutex m;
  return m;
}
std::weak_ptr<Context>& signal_target() {
  static std::weak_ptr<Context> t;
  return t;
}

std::string sdl_error(const char* what) {
  const char* e = SDL_GetError();
  return std::string(what) + ": " + (e && *e ? e : "unknown SDL error");
}

}  // namespace

std::expected<void, std::string> run(const Options& options, const Create& create) {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return std::unexpected(sdl_error("could not start the video"));
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  if (options.renderer.opengl) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_COMPATIBILITY);
  } else {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
  }
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_Window* window = SDL_CreateWindow(options.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                        options.width, options.height,
                                        SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
  if (!window) {
    auto e = sdl_error("could not create the window");
    SDL_Quit();
    return std::unexpected(e);
  }
  SDL_SetWindowMinimumSize(window, options.min_width, options.min_height);
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (!gl) {
    auto e = sdl_error("could not create the OpenGL 3.3 context");
    SDL_DestroyWindow(window);
    SDL_Quit();
    return std::unexpected(e);
  }
  SDL_GL_MakeCurrent(window, gl);
  auto clear_color = reinterpret_cast<GlClearColor>(SDL_GL_GetProcAddress("glClearColor"));
  auto clear = reinterpret_cast<GlClear>(SDL_GL_GetProcAddress("glClear"));
  auto viewport = reinterpret_cast<GlViewport>(SDL_GL_GetProcAddress("glViewport"));
  if (!clear_color || !clear || !viewport) {
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return std::unexpected("the OpenGL context lacks its basic functions");
  }

  std::uint32_t repaint_event = SDL_RegisterEvents(1);
  auto context = std::make_shared<SdlContext>(repaint_event);
  {
    std::lock_guard lock(signal_mutex());
    signal_target() = context;
  }
  std::unique_ptr<App> app = create(context);

  bool frame = true;
  while (true) {
    if (frame) {
      frame = false;
      context->clear_pending();
      app->logic(*context);
      int w = 0, h = 0;
      SDL_GL_GetDrawableSize(window, &w, &h);
      viewport(0, 0, w, h);
      clear_color(0.11f, 0.11f, 0.12f, 1.0f);
      clear(kColorBufferBit);
      SDL_GL_SwapWindow(window);
      context->frame_done();
    }
    if (context->take_close()) {
      if (app->on_close_requested()) {
        app->on_exit();
        break;
      }
    }
    SDL_Event e;
    if (!SDL_WaitEvent(&e)) continue;
    do {
      switch (e.type) {
        case SDL_QUIT: context->request_close(); break;
        case SDL_WINDOWEVENT:
          if (e.window.event == SDL_WINDOWEVENT_CLOSE) context->request_close();
          frame = true;
          break;
        default: frame = true; break;
      }
    } while (SDL_PollEvent(&e));
  }
  {
    std::lock_guard lock(signal_mutex());
    signal_target().reset();
  }
  app.reset();
  SDL_GL_DeleteContext(gl);
  SDL_DestroyWindow(window);
  SDL_Quit();
  return {};
}

void watch_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::shared_ptr<Context> target;
      {
        std::lock_guard lock(signal_mutex());
        target = signal_target().lock();
      }
      if (!target) std::_Exit(128 + sig);
      target->request_close();
    }
  }).detach();
}

bool message_box(const std::string& title, const std::string& text) {
  return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), text.c_str(), nullptr) == 0;
}

}  // namespace ombrevalis::window
