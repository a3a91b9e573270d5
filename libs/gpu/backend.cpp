/*
 * Decides which GPU backends to compute with and which window renderers to try, and keeps a marker
 * file for GPU starts that crash or hang. Settings text goes through parse_backends into a Choice,
 * which compute_backends narrows to what the build has. For windows, an ordered list is built from
 * the platform's defaults, any forced renderer and any that crashed. with_marker returns an Armed
 * object whose lifetime spans a risky start; the marker state behind it is shared by the whole
 * process.
 */
#include "gpu/backend.hpp"

#include <cstdlib>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/crash_marker.hpp"
#include "base/log.hpp"

namespace gpu::backend {
namespace {

std::string lower_trimmed(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trimmed(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<std::uint8_t> backend_bit(std::string_view name) {
  if (name == "vulkan" || name == "vk") return Backends::vulkan;
  if (name == "metal" || name == "mtl") return Backends::metal;
  if (name == "dx12" || name == "d3d12") return Backends::dx12;
  if (name == "gl" || name == "gles" || name == "opengl") return Backends::gl;
  if (name == "webgpu") return Backends::webgpu;
  if (name == "noop") return Backends::noop;
  return std::nullopt;
}

// A GPU start that has not ended after this long while the process lives
// on counts as one that never will (a driver hung in its start).
constexpr auto kGpuStall = std::chrono::seconds(30);

// path_mutex guards path; active_mutex guards active and watching. The two are not held together:
// with_marker copies the path out before arm takes the second lock. active counts the living Armed
// objects that carry a path.
struct MarkerState {
  std::mutex path_mutex;
  std::optional<std::filesystem::path> path;
  std::mutex active_mutex;
  std::uint64_t active = 0;
  // watching: the marker of the armings in progress (none when none is).
  std::unique_ptr<base::CrashMarker> watching;
};

MarkerState& marker() {
  static MarkerState* m = new MarkerState;  // armings may end as the process does
  return *m;
}

std::uint64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

std::string Backends::text() const {
  static constexpr std::pair<std::uint8_t, std::string_view> names[] = {
      {vulkan, "VULKAN"}, {metal, "METAL"}, {dx12, "DX12"}, {gl, "GL"}, {webgpu, "BROWSER_WEBGPU"}, {noop, "NOOP"}};
  std::string out = "Backends(";
  bool first = true;
  for (const auto& [bit, name] : names) {
    if (!(bits & bit)) continue;
    if (!first) out += " | ";
    out += name;
    first = false;
  }
  return out + ")";
}

// Whole-text words such as off and auto are tried first; otherwise the text is a comma list in
// which unknown parts are skipped. "vk, foo" gives Vulkan alone, and "foo" gives nothing. Inside a
// list, off is just another unknown name.
std::optional<Choice> parse_backends(std::string_view text) {
  std::string t = lower_trimmed(text);
  if (t.empty()) return std::nullopt;
  if (t == "0" || t == "no" || t == "off" || t == "cpu" || t == "none" || t == "false") return Choice{Choice::Kind::off, {}};
  if (t == "auto" || t == "default" || t == "glow" || t == "directgl") return Choice{Choice::Kind::automatic, {}};
  Backends set;
  std::string_view rest = t;
  while (true) {
    std::size_t comma = rest.find(',');
    std::string part = lower_trimmed(rest.substr(0, comma));
    if (auto bit = backend_bit(part)) set.bits |= *bit;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (set.empty()) return std::nullopt;
  return Choice{Choice::Kind::set, set};
}

// ours wins when it parses. If it does not, layers still gets its turn, and after that the default
// Choice applies. Only ours may switch the GPU off: off in layers is warned about and dropped.
Choice choose(const std::optional<std::string>& ours, const std::optional<std::string>& layers) {
  if (ours) {
    if (auto c = parse_backends(*ours)) return *c;
    base::log::warn("gpu::backend", "gpu: OMBREVALIS_GPU_BACKEND=" + *ours + " names no known backend; ignored");
  }
  if (layers) {
    auto c = parse_backends(*layers);
    if (!c) {
      base::log::warn("gpu::backend", "gpu: WGPU_BACKEND=" + *layers + " names no known backend; ignored");
      return Choice{};
    }
    if (c->kind == Choice::Kind::off) {
      base::log::warn("gpu::backend",
                      "gpu: WGPU_BACKEND=" + *layers + " cannot switch the GPU off; ignored (use OMBREVALIS_GPU_BACKEND=off)");
      return Choice{};
    }
    return *c;
  }
  return Choice{};
}

Backends build_backends() { return Backends{Backends::vulkan}; }

Choice env_choice() {
  // Read once, so later changes to the environment have no effect and the warnings from choose are
  // not repeated.
  static const Choice c = [] {
    auto var = [](const char* name) -> std::optional<std::string> {
      const char* v = std::getenv(name);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    return choose(var("OMBREVALIS_GPU_BACKEND"), var("WGPU_BACKEND"));
  }();
  return c;
}

// An empty result means no GPU at all. A requested set is cut down to the build, so Vulkan plus
// Metal on a Vulkan-only build leaves Vulkan; when nothing is left, the whole build set is used
// with a warning.
std::optional<Backends> compute_backends(const Choice& choice, Backends build) {
  switch (choice.kind) {
    case Choice::Kind::off:
      return std::nullopt;
    case Choice::Kind::automatic:
      return build;
    case Choice::Kind::set:
      break;
  }
  const Backends both = choice.set & build;
  if (!both.empty()) return both;
  base::log::warn("gpu::backend", "gpu: backend " + choice.set.text() + " is not in this build (" + build.text() +
                                      "); using " + build.text());
  return build;
}

std::optional<WindowRenderer> WindowRenderer::parse(std::string_view text) {
  std::string t = lower_trimmed(text);
  // Must come before parse_backends, which reads these two words as the automatic choice and would
  // make the parse fail.
  if (t == "directgl" || t == "glow") return direct_gl();
  auto c = parse_backends(t);
  if (!c || c->kind != Choice::Kind::set) return std::nullopt;
  // Exactly one of these four bits is accepted: "vulkan,gl" names two and is refused, as are
  // webgpu and noop.
  for (std::uint8_t bit : {Backends::vulkan, Backends::metal, Backends::dx12, Backends::gl}) {
    if (c->set.bits == bit) return layer(Backends{bit});
  }
  return std::nullopt;
}

std::string WindowRenderer::name() const {
  if (opengl) return "directgl";
  switch (backends.bits) {
    case Backends::vulkan: return "vulkan";
    case Backends::metal: return "metal";
    case Backends::dx12: return "dx12";
    case Backends::gl: return "gl";
    default: return "gpulayer";
  }
}

std::optional<WindowRenderer> forced_window_renderer(const std::optional<std::string>& ours,
                                                     const std::optional<std::string>& layers) {
  if (ours) {
    if (auto r = WindowRenderer::parse(*ours)) return r;
  }
  if (layers) return WindowRenderer::parse(*layers);
  return std::nullopt;
}

std::vector<WindowRenderer> window_renderer_order(const std::optional<WindowRenderer>& forced,
                                                  const std::optional<WindowRenderer>& crashed,
                                                  std::string_view platform, Backends build, bool opengl_exists) {
  std::vector<std::uint8_t> defaults;
  if (platform == "macos" || platform == "ios") {
    defaults = {Backends::metal};
  } else if (platform == "windows") {
    defaults = {Backends::dx12, Backends::vulkan, Backends::gl};
  } else {
    defaults = {Backends::vulkan, Backends::gl};
  }
  // Example: on Linux with a Vulkan-only build, OpenGL present and Vulkan crashed, the candidates
  // are gl, directgl, vulkan, and the filter below leaves directgl, vulkan.
  std::vector<WindowRenderer> candidates;
  // Pushed without looking at crashed: if both are the same renderer it stays first, as the later
  // duplicate is dropped.
  if (forced) candidates.push_back(*forced);
  for (std::uint8_t bit : defaults) {
    WindowRenderer r = WindowRenderer::layer(Backends{bit});
    if (crashed && *crashed == r) continue;
    candidates.push_back(r);
  }
  if (!(crashed && crashed->opengl)) candidates.push_back(WindowRenderer::direct_gl());
  if (crashed) candidates.push_back(*crashed);
  std::vector<WindowRenderer> order;
  for (const auto& c : candidates) {
    bool seen = false;
    for (const auto& o : order) seen = seen || o == c;
    if (seen) continue;
    if (c.opengl && !opengl_exists) continue;
    if (!c.opengl && !build.contains(c.backends)) continue;
    order.push_back(c);
  }
  // Callers get at least one entry even when the filter removed everything. Its set is cut to the
  // build and may be empty.
  if (order.empty()) {
    Backends def{platform == "macos" || platform == "ios" ? Backends::metal
                 : platform == "windows"                   ? Backends::dx12
                                                           : static_cast<std::uint8_t>(0x3f)};
    order.push_back(WindowRenderer::layer(def & build));
  }
  return order;
}

void set_init_marker(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(marker().path_mutex);
  marker().path = std::move(path);
}

std::optional<std::filesystem::path> init_marker() {
  std::lock_guard lock(marker().path_mutex);
  return marker().path;
}

// An empty file still counts as a marker and gives an empty string; nothing is returned only when
// the file cannot be opened or read.
std::optional<std::string> read_init_marker(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return trimmed(ss.str());
}

// Removes the marker once read, so a second call finds nothing. If removal fails, the error is
// ignored and the next call sees the text again.
std::optional<std::string> take_init_marker(const std::filesystem::path& path) {
  auto text = read_init_marker(path);
  if (text) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return text;
}

// Only the first of several overlapping armings creates the watcher, with its own path and label;
// later ones just raise the count. The Armed is built directly in the caller's object, so no
// temporary is destroyed here to lower the count again.
Armed arm(const std::filesystem::path& path, std::string_view label) {
  auto& m = marker();
  std::lock_guard lock(m.active_mutex);
  if (m.active == 0) {
    // Written only when the start fails inside the process: a crash, or a
    // start that does not end while the process lives on.
    const std::string what(label);
    // The callback captures its own copy of the label, since the view may be gone by the time it
    // runs.
    m.watching = std::make_unique<base::CrashMarker>(
        path, "GPU " + what + " started (unix time " + std::to_string(unix_seconds()) + ")\n", kGpuStall,
        [what](const std::expected<void, std::string>&) {
          // The 30 s in the text is kGpuStall written out; change both together.
          base::log::warn("gpu::backend", "gpu: " + what + " has not ended after 30 s; if it never does, the next "
                                          "start renders photos on the CPU");
        });
  }
  ++m.active;
  return Armed(path);
}

Armed with_marker(std::string_view label) {
  auto path = init_marker();
  if (!path) return Armed(std::nullopt);
  return arm(*path, label);
}

Armed::~Armed() {
  if (!path_) return;
  auto& m = marker();
  // The lock is held through the removal, so a new arm cannot put up its marker in between and
  // lose it.
  std::lock_guard lock(m.active_mutex);
  std::uint64_t before = m.active;
  if (m.active > 0) --m.active;
  // The last arming clears up: with two alive, the first to end only lowers 2 to 1. The watcher is
  // destroyed before the file is removed, so it is no longer around when the marker disappears.
  if (before <= 1) {
    m.watching.reset();
    std::error_code ec;
    std::filesystem::remove(*path_, ec);
  }
}

}  // namespace gpu::backend
