// Which renderer draws the window, and the markers that let a start that
// crashed while opening the window (or starting the GPU) avoid the same
// fate next time.
//
// The window is drawn with OpenGL in every case: "gl" is the default
// renderer (a 3.3 core-profile context) and "directgl" its fall-back (a 3.3
// compatibility context). The names of the other renderers stay in the
// parsing so that a marker or a variable naming them is understood.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/crash_marker.hpp"
#include "gpu/backend.hpp"

namespace ombrevalis::window_gpu {

// Files: the settings folder that holds window-init.marker (none in an
// in-memory run, with OMBREVALIS_NO_PREFS or without a settings folder).
// The marker is left only by a start whose renderer failed: it crashed (a
// fatal signal while armed), its start did not return within the stall
// time while the process lived on, or it returned an error. A start ended
// from outside (SIGKILL, a power cut) leaves none.
class Files {
 public:
  explicit Files(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  const std::optional<std::filesystem::path>& dir() const { return dir_; }
  std::optional<std::filesystem::path> marker() const;
  // arm watches the start of the renderer about to start until started():
  // a crash meanwhile, or a start still running after `stall` (10 s),
  // writes the marker naming it (a failed write is logged and start-up
  // goes on).
  void arm(const gpu::backend::WindowRenderer& renderer) const;
  void arm(const gpu::backend::WindowRenderer& renderer, std::chrono::steady_clock::duration stall) const;
  // failed writes the marker of the armed renderer: its start returned an
  // error. Nothing when nothing is armed.
  void failed() const;
  // started stops watching and removes the marker: the window opened.
  void started() const;

 private:
  std::optional<std::filesystem::path> dir_;
  // watching_: the armed renderer's marker, until started().
  mutable std::unique_ptr<base::CrashMarker> watching_;
};

struct Choice {
  gpu::backend::WindowRenderer renderer;
  std::optional<std::string> notice;
};

// choose reads and deletes a leftover marker and picks the renderer:
// directgl when forced, or when a GPU-layer renderer failed last time and
// nothing is forced; else the GPU-layer renderer.
Choice choose(const Files& files);

// Tried: a renderer this start tried and why it failed.
struct Tried {
  std::string renderer;
  std::string reason;
};
// tried_before: the renderers this start tried in the processes it
// replaced (OMBREVALIS_WINDOW_TRIED: a line "name<TAB>reason" each), in
// the order they were tried.
std::vector<Tried> tried_before();
// tried_text: OMBREVALIS_WINDOW_TRIED for `tried` (tabs and line breaks
// in a reason become spaces).
std::string tried_text(const std::vector<Tried>& tried);
// failure_text: the sentence for a start whose renderers all failed: the
// reason alone for one; else every renderer tried, in order, with its
// reason (once when they all failed alike).
std::string failure_text(const std::vector<Tried>& tried);

// Spawn starts `exe` with `args`, OMBREVALIS_WINDOW_RETRY=`retry` and
// OMBREVALIS_WINDOW_TRIED=`tried`; the error is the system's text.
using Spawn = std::function<std::expected<void, std::string>(const std::filesystem::path& exe,
                                                             const std::vector<std::string>& args,
                                                             const std::string& retry, const std::string& tried)>;
// start_again: this process becomes `exe` with `args` (the same process,
// so that whoever started the program waits for the attempt with the next
// renderer, gets its exit status and reaches it with a signal); returns
// only when that fails. The descriptors this process holds are not handed
// on.
std::expected<void, std::string> start_again(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                             const std::string& retry, const std::string& tried);

// relaunch_after_failure starts the program again with the same arguments
// when the window failed during its start (armed and never started: the
// marker is written, where there is a marker), the renderer it would start
// with is none of those `tried` (the last the one that just failed) and
// OMBREVALIS_WINDOW_RETRY is at most 3, after logging why this attempt
// failed at error; false when it did not (with start_again, it returns
// only then).
bool relaunch_after_failure(const Files& files, const std::vector<std::string>& args,
                            const std::optional<std::filesystem::path>& exe, const std::vector<Tried>& tried,
                            const Spawn& spawn = start_again);

// gpu_startup handles gpu-init.marker in `settings` (none with
// OMBREVALIS_NO_PREFS or without a settings folder): an in-memory run only
// reads it; other runs take it and hand its path to the GPU layer. A
// leftover marker gives the notice that turns GPU rendering off.
std::optional<std::string> gpu_startup(const std::optional<std::filesystem::path>& settings, bool in_memory);

}  // namespace ombrevalis::window_gpu
