// The window through the toolkit's shell (gui_sdl): an SDL2 window with an
// OpenGL 3.3 context, frames run only when something asks for them. Each
// frame runs the application's logic, then the user interface's halves.
#include <SDL.h>
#include <langinfo.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/spawn.hpp"
#include "gui/context.hpp"
#include "gui_sdl/shell.hpp"
#include "platform.hpp"
#include "window.hpp"

extern char** environ;

namespace ombrevalis::window {
namespace {

// The application's view of the window, over the toolkit's context (whose
// repaint requests are safe from any thread and wake the frame loop).
class ToolkitContext : public Context {
 public:
  explicit ToolkitContext(gui::Context ctx) : ctx_(std::move(ctx)) {}

  void request_repaint() override { ctx_.request_repaint(); }
  std::uint64_t frame_count() const override { return frames_.load(); }
  std::uint64_t frames_begun() const override { return begun_.load(); }
  void request_close() override {
    close_.store(true);
    ctx_.request_repaint();
  }
  // signalled: a close was asked for by request_close (a signal), which
  // is not asked about.
  bool signalled() const { return signalled_.load(); }
  double now() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

  void frame_begun() { begun_.fetch_add(1); }
  void frame_done() { frames_.fetch_add(1); }
  bool take_close() {
    const bool asked = close_.exchange(false);
    if (asked) signalled_.store(true);
    return asked;
  }

 private:
  gui::Context ctx_;
  std::atomic<bool> close_{false};
  std::atomic<bool> signalled_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::uint64_t> begun_{0};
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

class Bridge;
// The window whose display may go away, and the thread that runs it.
std::atomic<Bridge*> lost_target{nullptr};
std::thread::id window_thread;

// SDL's own messages go to the program's log under the target "SDL".
void sdl_log(void*, int, SDL_LogPriority priority, const char* message) {
  base::log::Level level = base::log::Level::info;
  if (priority <= SDL_LOG_PRIORITY_VERBOSE) level = base::log::Level::trace;
  else if (priority == SDL_LOG_PRIORITY_DEBUG) level = base::log::Level::debug;
  else if (priority == SDL_LOG_PRIORITY_WARN) level = base::log::Level::warn;
  else if (priority >= SDL_LOG_PRIORITY_ERROR) level = base::log::Level::error;
  base::log::write(level, "SDL", message ? message : "");
}

// The program's App behind the toolkit shell's App; the program's App is
// made on the first frame, once the window and its context exist.
class Bridge : public gui_sdl::App {
 public:
  Bridge(gui::Context ctx, const Create& create) : context_(std::make_shared<ToolkitContext>(ctx)), create_(create) {
    std::lock_guard lock(signal_mutex());
    signal_target() = context_;
    lost_target = this;
  }
  ~Bridge() override {
    std::lock_guard lock(signal_mutex());
    signal_target().reset();
    lost_target = nullptr;
  }

  void raw_input_hook(gui::Context&, gui::RawInput& raw) override {
    if (app_) app_->raw_input_hook(raw);
  }
  void logic(gui::Context& ctx) override {
    context_->frame_begun();
    if (!app_) app_ = create_(context_);
    app_->logic(*context_);
    app_->ui_logic(ctx);
  }
  void ui(gui::Context& ctx) override {
    if (app_) app_->ui(ctx);
    if (context_->take_close()) ctx.send_viewport_cmd(gui::ViewportCommand::Close{});
    context_->frame_done();
  }
  bool on_close_requested(gui::Context&) override {
    return !app_ || context_->signalled() || app_->on_close_requested();
  }
  void on_exit() override {
    if (app_) app_->on_exit();
  }
  // display_lost: the end of a window whose display went away: the same
  // as a signal's, without the window (the application ends the process).
  [[noreturn]] void display_lost() {
    if (app_) app_->on_exit();
    std::_Exit(1);
  }

 private:
  std::shared_ptr<ToolkitContext> context_;
  const Create& create_;
  std::unique_ptr<window::App> app_;
};

// display_lost: Xlib found the connection to the X server broken (the
// server ended: Ctrl+C in a terminal reaches a virtual X server started
// beside the program too). The window's thread ends the program as a
// signal does, saving the library; any other thread that found it out
// waits for that end.
[[noreturn]] void display_lost(const char* display) {
  if (std::this_thread::get_id() != window_thread) {
    while (true) ::pause();
  }
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) std::_Exit(1);  // lost once more while ending
  base::log::warn("ombrevalis", std::string("the display went away (the connection to X server \"") + display +
                                    "\" broke): Kessimbra Veloro ends as on a signal");
  if (Bridge* bridge = lost_target.load()) bridge->display_lost();
  std::_Exit(1);
}

// utf8_characters: a character type of UTF-8 for the process. SDL hands a
// window title to X in the locale's encoding: under the C locale it writes
// the title's bytes as Latin-1 into WM_NAME and gives up on _NET_WM_NAME,
// so a title with "—" in it showed garbled or not at all. Only the
// character type changes: numbers are still read and written the C way.
void utf8_characters() {
  const char* set = std::setlocale(LC_CTYPE, "");
  if (!set || std::string_view(nl_langinfo(CODESET)) != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");
}

// prepare_video: what SDL must know before its video starts (the probe of
// display_problem starts it for the window): the character type (the X
// input method is opened for it), no signal handlers of SDL's own, and the
// log. The windows' class is in the environment (name_windows).
void prepare_video() {
  utf8_characters();
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_LogSetOutputFunction(sdl_log, nullptr);
}

}  // namespace

std::expected<void, std::string> run(const Options& options, const Create& create) {
  prepare_video();
  gui_sdl::Options o;
  o.title = options.title;
  o.inner_size = gui::vec2(static_cast<float>(options.width), static_cast<float>(options.height));
  o.min_size = gui::vec2(static_cast<float>(options.min_width), static_cast<float>(options.min_height));
  o.clear_color = gui::Color32::from_rgb(28, 28, 31);
  if (options.icon.width > 0) o.icon = options.icon;
  // Links the interface opens go through the platform's services.
  o.open_url = [](const std::string& url) {
    if (auto opened = platform::open_url(url); !opened) {
      base::log::write(base::log::Level::warn, "ui", "could not open " + url + ": " + opened.error());
    }
  };
  gui::Context ctx;
  o.context = ctx;
  Bridge bridge(ctx, create);
  window_thread = std::this_thread::get_id();
  on_display_lost(display_lost);
  auto ran = gui_sdl::run(std::move(o), bridge);
  if (!ran) return std::unexpected(ran.error().message());
  return {};
}

std::string no_display_text(const std::optional<std::string>& display, const std::optional<std::string>& wayland) {
  std::string where;
  if (display) where = "DISPLAY is " + *display;
  if (wayland) where += (where.empty() ? "" : " and ") + std::string("WAYLAND_DISPLAY is ") + *wayland;
  std::string text = where.empty() ? "No display is set (neither DISPLAY nor WAYLAND_DISPLAY)"
                                   : where + ", but no display server answers there";
  return text + ". Kessimbra Veloro needs a display: start it in a desktop session, or under xvfb-run.";
}

std::optional<std::string> display_problem() {
  const auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
  };
  if (auto driver = env("SDL_VIDEODRIVER")) {
    // The first driver SDL tries (the variable may list several).
    std::string first = driver->substr(0, driver->find(','));
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // SDL's dummy driver makes no OpenGL context, which the window needs:
    // every renderer would fail alike.
    if (first == "dummy")
      return "SDL_VIDEODRIVER=" + *driver + " names SDL's dummy video driver, which has no OpenGL for the window. "
             "To run without a screen, use SDL_VIDEODRIVER=offscreen, or xvfb-run";
    return std::nullopt;
  }
  prepare_video();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return no_display_text(env("DISPLAY"), env("WAYLAND_DISPLAY"));
  const std::string driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
  if (driver == "offscreen" || driver == "dummy" || driver.empty()) {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return no_display_text(env("DISPLAY"), env("WAYLAND_DISPLAY"));
  }
  // The video stays started: the window starts on it instead of starting it
  // again (a second connection to the display, whose input method read the
  // compose table once more: 40 to 80 ms of the start).
  return std::nullopt;
}

namespace {

// The first video driver SDL_VIDEODRIVER asks SDL to try (the variable may
// list several), in lower case; none when unset.
std::optional<std::string> asked_video_driver() {
  const char* driver = std::getenv("SDL_VIDEODRIVER");
  if (!driver) return std::nullopt;
  std::string first(driver, std::strcspn(driver, ","));
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return first;
}

}  // namespace

bool headless() {
  if (const char* h = std::getenv("OMBREVALIS_HEADLESS"); h && *h && std::string_view(h) != "0") return true;
  const auto first = asked_video_driver();
  return first && (*first == "offscreen" || *first == "dummy");
}

void name_windows() {
  setenv("SDL_VIDEO_X11_WMCLASS", app_id, 1);
  setenv("SDL_VIDEO_WAYLAND_WMCLASS", app_id, 1);
}

namespace {

// kTakeClose: how long a signalled close may wait for the window's thread
// to begin a frame (to take it); kClosing: how long the close may take in
// all. A window held in a frame (its thread inside a call that does not
// return) or a close that never ends would otherwise leave the program
// running for good: a signal means the end, and what the library holds is
// written as each change is made.
constexpr auto kTakeClose = std::chrono::seconds(5);
constexpr auto kClosing = std::chrono::seconds(60);

void watch_closing(std::shared_ptr<Context> target, std::uint64_t begun, int sig, std::string name) {
  std::thread([target = std::move(target), begun, sig, name = std::move(name)] {
    const auto start = std::chrono::steady_clock::now();
    while (target->frames_begun() == begun) {
      if (std::chrono::steady_clock::now() - start >= kTakeClose) {
        base::log::error("ombrevalis", name + ": the window's thread is held inside a frame; ending at once");
        std::_Exit(128 + sig);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_until(start + kClosing);
    base::log::error("ombrevalis", name + ": the window has not closed within a minute; ending at once");
    std::_Exit(128 + sig);
  }).detach();
}

}  // namespace

namespace {

const char* signal_name(int sig) {
  return sig == SIGINT ? "SIGINT (Ctrl+C)" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
}

}  // namespace

bool same_request(int sig, int code, pid_t sender, pid_t parent, std::chrono::steady_clock::duration since_last) {
  if (code == SI_USER && parent > 1 && sender == parent) return true;
  if (sig == SIGHUP) return true;
  return since_last < kSameMoment;
}

void watch_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Programs started later get them unblocked (base/spawn.hpp).
  base::unblock_signals_in_forked_children();
  // The parent this program was started by (its parent-death signal, and
  // what a starter passes on, come from it).
  const pid_t parent = ::getppid();
  std::thread([set, parent] {
    std::optional<std::chrono::steady_clock::time_point> last;
    while (true) {
      siginfo_t info{};
      const int sig = ::sigwaitinfo(&set, &info);
      if (sig < 0) continue;
      std::shared_ptr<Context> target;
      {
        std::lock_guard lock(signal_mutex());
        target = signal_target().lock();
      }
      if (!target) std::_Exit(128 + sig);
      const char* name = signal_name(sig);
      const auto now = std::chrono::steady_clock::now();
      if (last) {
        const auto since = now - *last;
        last = now;
        if (same_request(sig, info.si_code, info.si_pid, parent, since)) {
          base::log::info("ombrevalis", std::string(name) + " again while closing: the same request, still closing");
          continue;
        }
        // A second request while the window closes: the end, now.
        base::log::warn("ombrevalis", std::string(name) + " again while closing: ending at once");
        std::_Exit(128 + sig);
      }
      last = now;
      base::log::info("ombrevalis", std::string(name) + ": closing the window");
      const std::uint64_t begun = target->frames_begun();
      target->request_close();
      watch_closing(target, begun, sig, name);
    }
  }).detach();
}

bool failure_box_wanted(const FailureWitnesses& w) {
  return w.screen && !w.terminal && !w.controlled && !w.headless && !w.no_prefs;
}

bool on_screen() {
  const auto named = [](const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
  };
  if (!named("DISPLAY") && !named("WAYLAND_DISPLAY")) return false;
  const auto first = asked_video_driver();
  return !first || first->empty() || *first == "x11" || *first == "wayland";
}

namespace {

constexpr const char* kBoxVariable = "OMBREVALIS_MESSAGE_BOX";

// The box's own process: its group, zenity's too (SDL starts zenity for
// it on some desktops), ends at once with the program that asked for it.
void end_box_group(int) { ::kill(0, SIGKILL); }

}  // namespace

std::optional<int> message_box_process(int argc, char** argv) {
  const char* asked = std::getenv(kBoxVariable);
  if (!asked || std::string_view(asked) != "1") return std::nullopt;
  ::unsetenv(kBoxVariable);
  if (argc != 3) return 2;
  ::signal(SIGTERM, end_box_group);
  ::signal(SIGHUP, end_box_group);
  ::signal(SIGINT, end_box_group);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The program that asked ended before the line above: nobody waits.
  if (::getppid() == 1) return 1;
  return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, argv[1], argv[2], nullptr) == 0 ? 0 : 1;
}

bool message_box(const std::string& title, const std::string& text, std::chrono::milliseconds bound) {
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "OMBREVALIS_MESSAGE_BOX=", 23) != 0) envs.emplace_back(*e);
  }
  envs.push_back(std::string(kBoxVariable) + "=1");
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string exe = "/proc/self/exe";
  // Named as the program is (a list of processes shows what it is).
  std::error_code ec;
  std::string name = std::filesystem::read_symlink(exe, ec).string(), t = title, x = text;
  if (ec || name.empty()) name = exe;
  char* argv[] = {name.data(), t.data(), x.data(), nullptr};
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv, envp.data());
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    base::log::warn("ombrevalis", "no message box: " + std::generic_category().message(spawned));
    return false;
  }
  // A box nobody answers (no one at the screen, a box that never shows)
  // does not hold the program's end: it goes when its time is up, and
  // when its display goes away it ends by itself.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (true) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      base::log::info("ombrevalis", "the message box was not answered in " +
                                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count()) +
                                        " s: closed");
      ::killpg(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever the box started stays in its group no longer.
  ::killpg(pid, SIGKILL);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace ombrevalis::window
