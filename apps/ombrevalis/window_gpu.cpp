#include "window_gpu.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "base/spawn.hpp"
#include "ui/widgets/labels.hpp"

extern char** environ;

namespace ombrevalis::window_gpu {
namespace {

using gpu::backend::Backends;
using gpu::backend::WindowRenderer;

constexpr const char* kTarget = "ombrevalis::window_gpu";

// The window's GPU layer draws through OpenGL in this build.
constexpr Backends kWindowBuild{Backends::gl};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Backends window_backends() {
  auto choice = gpu::backend::choose(env("OMBREVALIS_GPU_BACKEND"), env("WGPU_BACKEND"));
  if (choice.kind != gpu::backend::Choice::Kind::set) return kWindowBuild;
  Backends both = choice.set & kWindowBuild;
  if (both.empty()) {
    base::log::warn(kTarget, "gpu: backend " + choice.set.text() + " is not in this build (" + kWindowBuild.text() +
                                 "); using " + kWindowBuild.text());
    return kWindowBuild;
  }
  return both;
}

}  // namespace

// While the window starts, the marker is armed in memory only and written
// when the renderer's own start fails: a crash meanwhile (the handlers
// below write it from the signal), a start still running after the stall
// time (the watchdog), or a start that returned an error (failed()). A
// process ended from outside (a kill, a power cut) leaves no marker: that
// says nothing about the renderer.
namespace {

constexpr auto kStallTime = std::chrono::seconds(10);
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// What the crash handlers write, set before they are installed.
char g_marker_path[PATH_MAX];
char g_marker_text[64];
std::size_t g_marker_length = 0;
struct sigaction g_old_actions[std::size(kFatalSignals)];
volatile sig_atomic_t g_handlers_on = 0;

// The watchdog of the start in progress.
struct Watch {
  std::mutex mutex;
  std::condition_variable cv;
  std::uint64_t armed = 0;  // which arming it waits for
  bool running = false;
};
Watch& watch() {
  static Watch* w = new Watch;  // outlives the detached watchdog
  return *w;
}

// write_marker: the marker naming `name`, from a normal thread.
bool write_marker(const std::filesystem::path& dir, const std::filesystem::path& path, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << name << "\n";
  out.close();
  if (!out) {
    base::log::warn(kTarget, "window: could not write " + path.string() + ": " +
                                 std::generic_category().message(errno ? errno : EIO));
    return false;
  }
  return true;
}

void restore_handlers() {
  if (!g_handlers_on) return;
  g_handlers_on = 0;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &g_old_actions[i], nullptr);
}

// on_fatal_signal: a crash while the renderer starts writes the marker
// (async-signal-safe calls only); the signal then goes on to whatever
// handled it before, in the end the default: the process dies.
void on_fatal_signal(int sig) {
  if (g_handlers_on) {
    const int fd = ::open(g_marker_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, g_marker_text, g_marker_length);
      ::close(fd);
    }
  }
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_old_actions[i], nullptr);
  }
  g_handlers_on = 0;
  ::raise(sig);
}

void install_handlers(const std::filesystem::path& path, const std::string& name) {
  restore_handlers();
  const std::string text = path.string();
  if (text.size() >= sizeof g_marker_path || name.size() + 1 >= sizeof g_marker_text) return;
  std::memcpy(g_marker_path, text.c_str(), text.size() + 1);
  std::memcpy(g_marker_text, name.data(), name.size());
  g_marker_text[name.size()] = '\n';
  g_marker_length = name.size() + 1;
  struct sigaction sa {};
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_ONSTACK;
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) ::sigaction(kFatalSignals[i], &sa, &g_old_actions[i]);
  g_handlers_on = 1;
}

// start_watchdog: writes the marker when the start has not ended after
// `stall` (the process lives on, the renderer's start does not return).
void start_watchdog(const std::filesystem::path& dir, const std::filesystem::path& path, const std::string& name,
                    std::chrono::steady_clock::duration stall) {
  Watch& w = watch();
  std::uint64_t mine = 0;
  {
    std::lock_guard lock(w.mutex);
    mine = ++w.armed;
    w.running = true;
  }
  try {
    std::thread([dir, path, name, stall, mine] {
      Watch& w = watch();
      std::unique_lock lock(w.mutex);
      if (w.cv.wait_for(lock, stall, [&] { return !w.running || w.armed != mine; })) return;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall).count();
      base::log::warn(kTarget, "window: the " + name + " renderer has not started after " + std::to_string(ms) +
                                   " ms; if it never does, the next start uses the next renderer");
      write_marker(dir, path, name);
    }).detach();
  } catch (const std::system_error&) {
    // Without a watchdog a stalled start goes unnoted; crashes still are.
  }
}

void stop_watchdog() {
  Watch& w = watch();
  {
    std::lock_guard lock(w.mutex);
    w.running = false;
  }
  w.cv.notify_all();
}

}  // namespace

std::optional<std::filesystem::path> Files::marker() const {
  if (!dir_) return std::nullopt;
  return *dir_ / "window-init.marker";
}

void Files::arm(const WindowRenderer& renderer) const { arm(renderer, kStallTime); }

void Files::arm(const WindowRenderer& renderer, std::chrono::steady_clock::duration stall) const {
  auto path = marker();
  if (!path) return;
  armed_ = renderer.name();
  // A marker of an earlier start was read by choose(); none stays behind.
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  install_handlers(*path, *armed_);
  start_watchdog(*dir_, *path, *armed_, stall);
}

void Files::failed() const {
  auto path = marker();
  if (!path || !armed_) return;
  write_marker(*dir_, *path, *armed_);
}

void Files::started() const {
  stop_watchdog();
  restore_handlers();
  armed_.reset();
  auto path = marker();
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

Choice choose(const Files& files) {
  auto forced = gpu::backend::forced_window_renderer(env("OMBREVALIS_GPU_BACKEND"), env("WGPU_BACKEND"));
  std::optional<WindowRenderer> failed;
  if (auto path = files.marker()) {
    if (auto text = gpu::backend::read_init_marker(*path)) failed = WindowRenderer::parse(*text);
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  auto order = gpu::backend::window_renderer_order(forced, failed, "linux", kWindowBuild, true);

  Choice c;
  bool opengl = (forced && forced->opengl) || (!forced && failed && !failed->opengl);
  c.renderer = opengl ? WindowRenderer::direct_gl() : WindowRenderer::layer(window_backends());
  if (failed) {
    c.notice = ui::i18n::fill("The window could not start with its {} renderer last time. Kessimbra Veloro now draws its "
                              "window with {}. To choose another, start Kessimbra Veloro with OMBREVALIS_GPU_BACKEND=dx12, "
                              "vulkan, gl or directgl (see docs/gpu-pipeline.md → Troubleshooting).",
                              {failed->name(), c.renderer.name()});
  }
  std::string list = "[";
  for (std::size_t i = 0; i < order.size(); ++i) list += (i ? ", \"" : "\"") + order[i].name() + "\"";
  list += "]";
  base::log::info(kTarget, "window: renderer " + c.renderer.name() + " (order " + list + ")");
  return c;
}

std::expected<void, std::string> spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                                const std::string& retry) {
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "OMBREVALIS_WINDOW_RETRY=", 24) != 0) envs.emplace_back(*e);
  }
  envs.push_back("OMBREVALIS_WINDOW_RETRY=" + retry);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_text = exe.string();
  std::vector<std::string> argv_store;
  argv_store.push_back(exe_text);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const base::ChildSignals signals;
  int err = posix_spawn(&pid, exe_text.c_str(), nullptr, signals.get(), argv.data(), envp.data());
  if (err != 0) return std::unexpected(std::generic_category().message(err));
  return {};
}

bool relaunch_after_failure(const Files& files, const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& exe, const Spawn& spawn) {
  // The window's start returned an error while it was armed: a failure of
  // its renderer, which the next process steps past.
  files.failed();
  auto path = files.marker();
  std::error_code ec;
  if (!path || !std::filesystem::exists(*path, ec)) return false;
  std::uint64_t count = 0;
  if (auto v = env("OMBREVALIS_WINDOW_RETRY")) {
    std::string_view t = *v;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    bool ok = !t.empty();
    for (char ch : t) {
      if (ch < '0' || ch > '9' || count > 0xffffffffULL) {
        ok = false;
        break;
      }
      count = count * 10 + static_cast<std::uint64_t>(ch - '0');
    }
    if (!ok || count > 0xffffffffULL) count = 0;
  }
  if (count > 3) return false;
  if (!exe) return false;
  base::log::warn(kTarget, "window: the renderer failed to start; starting again with the next one");
  auto started = spawn(*exe, args, std::to_string(count + 1));
  if (!started) {
    base::log::error(kTarget, "window: could not start again: " + started.error());
    return false;
  }
  return true;
}

std::optional<std::string> gpu_startup(const std::optional<std::filesystem::path>& settings, bool in_memory) {
  std::optional<std::filesystem::path> path;
  if (settings && std::getenv("OMBREVALIS_NO_PREFS") == nullptr) path = *settings / "gpu-init.marker";
  std::optional<std::string> content;
  if (path && in_memory) {
    content = gpu::backend::read_init_marker(*path);
    gpu::backend::set_init_marker(std::nullopt);
  } else if (path) {
    content = gpu::backend::take_init_marker(*path);
    gpu::backend::set_init_marker(path);
  } else {
    gpu::backend::set_init_marker(std::nullopt);
  }
  if (!content) return std::nullopt;
  return ui::i18n::fill("Kessimbra Veloro closed unexpectedly while starting the GPU last time ({}), so GPU rendering is "
                        "now off and photos render on the CPU. To try the GPU again, turn on Settings ▸ Performance ▸ "
                        "Use the GPU for rendering; to try another graphics backend, start Kessimbra Veloro with "
                        "OMBREVALIS_GPU_BACKEND=dx12, vulkan or off (see docs/gpu-pipeline.md → Troubleshooting).",
                        {*content});
}

}  // namespace ombrevalis::window_gpu
