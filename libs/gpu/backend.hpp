// Graphics back-end choice and the GPU start-up crash marker.
//
// Decides, before any device exists, which back ends may be used (from
// OMBREVALIS_GPU_BACKEND, else the layer's own WGPU_BACKEND), names and
// orders the window renderers, and keeps the marker file that a start dying
// inside a graphics driver leaves behind (written only when the start fails
// inside the process: a crash, or one that has not ended after 30 s; a
// process killed from outside leaves none).
//
//   auto r = gpu::backend::WindowRenderer::parse(" Vulkan ");   // vulkan
//   gpu::backend::Armed guard = gpu::backend::arm(path, "device creation");
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpu::backend {

// Backends: a set of back ends of the GPU layer.
struct Backends {
  static constexpr std::uint8_t vulkan = 1, metal = 2, dx12 = 4, gl = 8, webgpu = 16, noop = 32;
  std::uint8_t bits = 0;
  bool empty() const { return bits == 0; }
  bool contains(Backends o) const { return (bits & o.bits) == o.bits; }
  Backends operator&(Backends o) const { return Backends{static_cast<std::uint8_t>(bits & o.bits)}; }
  bool operator==(const Backends&) const = default;
  // text: "Backends(VULKAN | GL)".
  std::string text() const;
};

// Choice: use the build's back ends, none at all, or this set.
struct Choice {
  enum class Kind : std::uint8_t { automatic, off, set };
  Kind kind = Kind::automatic;
  Backends set;
  bool operator==(const Choice&) const = default;
};

// parse_backends: "off"/"0"/"no"/"cpu"/"none"/"false" → off;
// "auto"/"default"/"glow"/"directgl" → automatic; a comma-separated list of
// back-end names → that set; an empty or unknown text → none.
std::optional<Choice> parse_backends(std::string_view text);

// choose: the process's choice from the two variables' values (warnings
// for unknown values; the layer's variable cannot switch the GPU off).
Choice choose(const std::optional<std::string>& ours, const std::optional<std::string>& layers);

// WindowRenderer: the windowing layer's own OpenGL renderer, or the GPU
// layer with exactly one back end.
struct WindowRenderer {
  bool opengl = false;
  Backends backends;
  static WindowRenderer direct_gl() { return WindowRenderer{true, {}}; }
  static WindowRenderer layer(Backends b) { return WindowRenderer{false, b}; }
  // parse: trimmed, any case; "directgl" (or "glow") is the OpenGL
  // renderer, one back-end name a GPU-layer renderer, anything else none.
  static std::optional<WindowRenderer> parse(std::string_view text);
  // name: "directgl", "vulkan", "metal", "dx12", "gl", or "gpulayer" for any
  // other set.
  std::string name() const;
  bool operator==(const WindowRenderer&) const = default;
};

// build_backends: the back ends of this build (Vulkan).
Backends build_backends();
// env_choice: choose() of OMBREVALIS_GPU_BACKEND and WGPU_BACKEND, made once
// per process.
Choice env_choice();
// compute_backends: none when the choice is off; the build's set for
// automatic; a set's intersection with the build's set, or the build's set
// with a warning when they have nothing in common.
std::optional<Backends> compute_backends(const Choice& choice, Backends build);

// forced_window_renderer: the renderer named by OMBREVALIS_GPU_BACKEND when
// it parses, else by the layer's variable, else none.
std::optional<WindowRenderer> forced_window_renderer(const std::optional<std::string>& ours,
                                                     const std::optional<std::string>& layers);

// window_renderer_order: the renderers in the order they would be tried.
std::vector<WindowRenderer> window_renderer_order(const std::optional<WindowRenderer>& forced,
                                                  const std::optional<WindowRenderer>& crashed,
                                                  std::string_view platform, Backends build, bool opengl_exists);

// ---- the start-up crash marker
void set_init_marker(std::optional<std::filesystem::path> path);
std::optional<std::filesystem::path> init_marker();
// read_init_marker: the file's trimmed content, none when unreadable.
std::optional<std::string> read_init_marker(const std::filesystem::path& path);
// take_init_marker: read_init_marker, then delete the file when read.
std::optional<std::string> take_init_marker(const std::filesystem::path& path);

// Armed: one arming of the marker; the last one dropped deletes the file.
class Armed {
 public:
  explicit Armed(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}
  Armed(Armed&& o) noexcept : path_(std::move(o.path_)) { o.path_.reset(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;
  Armed& operator=(Armed&&) = delete;
  ~Armed();

 private:
  std::optional<std::filesystem::path> path_;
};

// arm watches the work from now on when no other arming is active: a
// crash (or the work still running after 30 s) writes "GPU {label} started
// (unix time {seconds})\n" (errors ignored). Returns the guard; the last
// guard dropped stops watching and removes the file.
Armed arm(const std::filesystem::path& path, std::string_view label);
// with_marker: an arming at the process's marker path, when one is set.
Armed with_marker(std::string_view label);

}  // namespace gpu::backend
