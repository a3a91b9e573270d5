/*
 * Picks the renderer that draws the window and carries the news of a failed start to the next one.
 * choose() has to run before Files::arm(), because arm() deletes the marker that choose() reads;
 * after that either started() clears the watch or relaunch_after_failure() writes the marker and
 * tries again. A new attempt replaces this process, so what it must know travels in the
 * environment as a retry count and a list of the renderers tried. The GPU's own start has a
 * separate marker, which gpu_startup() turns into a notice for the user.
 */
#include "window_gpu.hpp"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "ui/widgets/labels.hpp"

extern char** environ;

namespace ombrevalis::window_gpu {
namespace {

using gpu::backend::Backends;
using gpu::backend::WindowRenderer;

constexpr const char* kTarget = "ombrevalis::window_gpu";

// The window's GPU layer draws through OpenGL in this build.
constexpr Backends kWindowBuild{Backends::gl};

// Copies the value, since the buffer getenv returns may change with a later change of the
// environment. A variable set to nothing gives an empty string, not none.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Narrows the backends asked for to those this build has. With "vulkan" asked for, the
// intersection with gl is empty, so it logs a warning and returns gl; a choice that is not a set
// of backends gives the build's own set without a warning here.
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
// when the renderer's own start fails: a crash meanwhile, a start still
// running after the stall time, or a start that returned an error
// (failed()). A process ended from outside (a kill, a power cut) leaves no
// marker: that says nothing about the renderer.
namespace {

constexpr auto kStallTime = std::chrono::seconds(10);

void marker_not_written(const std::filesystem::path& path, const std::string& why) {
  base::log::warn(kTarget, "window: could not write " + path.string() + ": " + why);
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
  // The old watch has to go before the new one is built: assigning over it would construct the
  // second while the first still watched the same path.
  watching_.reset();
  // A marker of an earlier start was read by choose(); none stays behind.
  std::error_code ec;
  // The error code keeps remove from throwing; a missing file is no error, and a failed removal
  // does not stop the start.
  std::filesystem::remove(*path, ec);
  const std::string name = renderer.name();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stall).count();
  // The text is the renderer's name and a line break, which choose() parses at the next start. The
  // callback holds copies of the name and path because it runs after arm() has returned.
  watching_ = std::make_unique<base::CrashMarker>(
      *path, name + "\n", stall, [name, ms, path = *path](const std::expected<void, std::string>& written) {
        base::log::warn(kTarget, "window: the " + name + " renderer has not started after " + std::to_string(ms) +
                                     " ms; if it never does, the next start uses the next renderer");
        if (!written) marker_not_written(path, written.error());
      });
}

// The watch stays armed after writing, until started() or another arm() ends it.
void Files::failed() const {
  if (!watching_) return;
  if (auto written = watching_->write(); !written) marker_not_written(watching_->path(), written.error());
}

void Files::started() const {
  // Watching ends before the file is removed, so that a stall noticed in between cannot put the
  // marker back.
  watching_.reset();
  auto path = marker();
  if (!path) return;
  std::error_code ec;
  std::filesystem::remove(*path, ec);
}

namespace {

std::optional<WindowRenderer> forced_renderer() {
  return gpu::backend::forced_window_renderer(env("OMBREVALIS_GPU_BACKEND"), env("WGPU_BACKEND"));
}

// The renderer a start uses: the one forced, else directgl after a GPU-layer
// renderer failed, else the GPU layer.
WindowRenderer renderer_after(const std::optional<WindowRenderer>& forced, const std::optional<WindowRenderer>& failed) {
  // A forced renderer outranks any failure. With nothing forced the two alternate: a failed gl
  // gives directgl, a failed directgl gives the layer again. Nothing here ends that cycle;
  // relaunch_after_failure() does, by checking the list of those tried.
  bool opengl = (forced && forced->opengl) || (!forced && failed && !failed->opengl);
  return opengl ? WindowRenderer::direct_gl() : WindowRenderer::layer(window_backends());
}

}  // namespace

Choice choose(const Files& files) {
  auto forced = forced_renderer();
  std::optional<WindowRenderer> failed;
  bool marked = false;
  if (auto path = files.marker()) {
    if (auto text = gpu::backend::read_init_marker(*path)) failed = WindowRenderer::parse(*text);
    // Keeps a failure read from the marker apart from one taken from the environment below: only
    // the first gives the user a notice. Text that names no renderer, such as "banana", counts as
    // no failure, yet its file is still removed.
    marked = failed.has_value();
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  // Without a marker, the renderer this same start tried last (in the
  // process it replaced) is stepped past all the same.
  if (auto before = tried_before(); !failed && !before.empty()) failed = WindowRenderer::parse(before.back().renderer);
  // The order serves the log line only; renderer_after() makes the choice.
  auto order = gpu::backend::window_renderer_order(forced, failed, "linux", kWindowBuild, true);

  Choice c;
  c.renderer = renderer_after(forced, failed);
  if (failed && marked) {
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

std::expected<void, std::string> start_again(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                             const std::string& retry, const std::string& tried) {
  std::vector<std::string> envs;
  for (char** e = environ; e && *e; ++e) {
    // Both names are 24 characters long with their "=". The old entries are left out because
    // getenv could otherwise find them ahead of the new ones.
    if (std::strncmp(*e, "OMBREVALIS_WINDOW_RETRY=", 24) != 0 && std::strncmp(*e, "OMBREVALIS_WINDOW_TRIED=", 24) != 0)
      envs.emplace_back(*e);
  }
  envs.push_back("OMBREVALIS_WINDOW_RETRY=" + retry);
  envs.push_back("OMBREVALIS_WINDOW_TRIED=" + tried);
  std::vector<char*> envp;
  // Pointers are taken only once envs is complete: a later push_back could move the strings and
  // leave them dangling. The same holds for argv below.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe_text = exe.string();
  std::vector<std::string> argv_store;
  argv_store.push_back(exe_text);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its log file and whatever else this attempt opened stay with it; the
  // signals it holds back stay held back (and waiting) for the next one.
  (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // execve discards whatever stdio has not yet written. The descriptors above were marked rather
  // than closed, so they still work here if execve fails.
  std::fflush(nullptr);
  ::execve(exe_text.c_str(), argv.data(), envp.data());
  return std::unexpected(std::generic_category().message(errno));
}

// Reads back what tried_text() wrote. A line without a tab, or with nothing before it, is skipped:
// "gl\tno context\nbroken" gives the single entry gl with the reason "no context".
std::vector<Tried> tried_before() {
  std::vector<Tried> out;
  auto text = env("OMBREVALIS_WINDOW_TRIED");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    out.push_back({std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
  }
  return out;
}

std::string tried_text(const std::vector<Tried>& tried) {
  std::string out;
  for (const auto& t : tried) {
    // Only the reason is cleaned, so a renderer's name must hold no tab or line break itself, or
    // tried_before() would split it wrongly.
    std::string reason = t.reason;
    for (char& ch : reason) {
      if (ch == '\n' || ch == '\t') ch = ' ';
    }
    if (!out.empty()) out += '\n';
    out += t.renderer + '\t' + reason;
  }
  return out;
}

std::string failure_text(const std::vector<Tried>& tried) {
  if (tried.empty()) return "";
  if (tried.size() == 1) return tried.front().reason;
  bool same = true;
  for (const auto& t : tried) same = same && t.reason == tried.front().reason;
  std::string out = "the window could not open with ";
  for (std::size_t i = 0; i < tried.size(); ++i) {
    // Three names read "a, b or c", two read "a or b".
    if (i) out += i + 1 == tried.size() ? " or " : ", ";
    out += tried[i].renderer;
    if (!same) out += " (" + tried[i].reason + ")";
  }
  if (same) out += ": " + tried.front().reason;
  return out;
}

bool relaunch_after_failure(const Files& files, const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& exe, const std::vector<Tried>& tried,
                            const Spawn& spawn) {
  // The window's start returned an error while it was armed: a failure of
  // its renderer, which the next process steps past.
  files.failed();
  if (tried.empty()) return false;
  // With a settings folder, a missing file means that nothing was armed or that the write failed,
  // and the start is not repeated. In memory there is no file to ask, so this check is passed
  // over.
  if (auto path = files.marker()) {
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return false;
  }
  // Every renderer once: the next one is not one this start tried already.
  const auto failed = WindowRenderer::parse(tried.back().renderer);
  // Has to reach the same answer as choose() will in the next process, hence the shared
  // renderer_after(). After gl it gives directgl and the start goes on; after gl and directgl it
  // gives gl again, which is in the list, so it stops.
  const std::string next = renderer_after(forced_renderer(), failed).name();
  for (const auto& t : tried) {
    if (t.renderer == next) return false;
  }
  std::uint64_t count = 0;
  if (auto v = env("OMBREVALIS_WINDOW_RETRY")) {
    std::string_view t = *v;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    bool ok = !t.empty();
    for (char ch : t) {
      // Testing the range before multiplying keeps count far from overflowing 64 bits. An
      // unreadable or too large value counts as 0, so "x" passes on "1", while "+2" passes on "3".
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
  // Both lines are logged before spawn, since start_again() does not come back when it succeeds.
  base::log::warn(kTarget, "window: the renderer failed to start; starting again with the next one");
  base::log::error("ombrevalis", "Kessimbra Veloro could not open its window with " + tried.back().renderer + ": " +
                                     tried.back().reason + "; trying the next renderer");
  auto started = spawn(*exe, args, std::to_string(count + 1), tried_text(tried));
  if (!started) {
    base::log::error(kTarget, "window: could not start again: " + started.error());
    return false;
  }
  // Reached only with a spawn that returns after success, as the tests pass in.
  return true;
}

std::optional<std::string> gpu_startup(const std::optional<std::filesystem::path>& settings, bool in_memory) {
  std::optional<std::filesystem::path> path;
  // The variable counts as soon as it is set, even to an empty value.
  if (settings && std::getenv("OMBREVALIS_NO_PREFS") == nullptr) path = *settings / "gpu-init.marker";
  std::optional<std::string> content;
  if (path && in_memory) {
    content = gpu::backend::read_init_marker(*path);
    // The GPU layer gets no path in memory, and the file stays for the next ordinary start to
    // take.
    gpu::backend::set_init_marker(std::nullopt);
  } else if (path) {
    // The old marker is taken before the path is handed over, so that one written by this start's
    // GPU layer is not mistaken for a leftover.
    content = gpu::backend::take_init_marker(*path);
    gpu::backend::set_init_marker(path);
  } else {
    gpu::backend::set_init_marker(std::nullopt);
  }
  // An empty marker still counts as a failure: the notice then shows nothing between its
  // parentheses.
  if (!content) return std::nullopt;
  return ui::i18n::fill("Kessimbra Veloro closed unexpectedly while starting the GPU last time ({}), so GPU rendering is "
                        "now off and photos render on the CPU. To try the GPU again, turn on Settings ▸ Performance ▸ "
                        "Use the GPU for rendering; to try another graphics backend, start Kessimbra Veloro with "
                        "OMBREVALIS_GPU_BACKEND=dx12, vulkan or off (see docs/gpu-pipeline.md → Troubleshooting).",
                        {*content});
}

}  // namespace ombrevalis::window_gpu
