#include "window_gpu.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/crash_marker_testing.hpp"
#include "base/log.hpp"
#include "gpu/backend.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::Ending;
using ombrevalis::window_gpu::Files;

std::string gpu_read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("ov-wgpu-" + std::to_string(::getpid()));
  Scratch() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::unsetenv("OMBREVALIS_GPU_BACKEND");
    ::unsetenv("WGPU_BACKEND");
    ::unsetenv("OMBREVALIS_WINDOW_RETRY");
    ::unsetenv("OMBREVALIS_WINDOW_TRIED");
    ::unsetenv("OMBREVALIS_NO_PREFS");
  }
  ~Scratch() { fs::remove_all(dir); }
};

TEST(WindowGpu, ChoiceFromMarkersAndVariables) {
  Scratch s;
  Files files(s.dir);
  struct Case {
    const char* marker;  // nullptr: none
    const char* forced;  // OMBREVALIS_GPU_BACKEND
    const char* renderer;
    const char* failed;  // named in the notice, nullptr: no notice
  };
  const Case cases[] = {
      {nullptr, nullptr, "gl", nullptr},
      {"metal\n", nullptr, "directgl", "metal"},
      {" GL ", nullptr, "directgl", "gl"},
      {"directgl\n", nullptr, "gl", "directgl"},
      {"banana\n", nullptr, "gl", nullptr},
      {"gpulayer\n", nullptr, "gl", nullptr},
      {nullptr, "directgl", "directgl", nullptr},
      {"metal\n", "directgl", "directgl", "metal"},
      {nullptr, "vulkan", "gl", nullptr},  // not in this build: the build's set
  };
  for (const auto& c : cases) {
    if (c.marker) std::ofstream(s.dir / "window-init.marker") << c.marker;
    if (c.forced) ::setenv("OMBREVALIS_GPU_BACKEND", c.forced, 1); else ::unsetenv("OMBREVALIS_GPU_BACKEND");
    base::log::Capture logs;
    auto choice = ombrevalis::window_gpu::choose(files);
    EXPECT_EQ(choice.renderer.name(), c.renderer) << (c.marker ? c.marker : "-");
    EXPECT_FALSE(fs::exists(s.dir / "window-init.marker"));
    if (c.failed) {
      ASSERT_TRUE(choice.notice);
      EXPECT_EQ(*choice.notice, std::string("The window could not start with its ") + c.failed +
                                    " renderer last time. Kessimbra Veloro now draws its window with " + c.renderer +
                                    ". To choose another, start Kessimbra Veloro with OMBREVALIS_GPU_BACKEND=dx12, "
                                    "vulkan, gl or directgl (see docs/gpu-pipeline.md → Troubleshooting).");
    } else {
      EXPECT_FALSE(choice.notice);
    }
    auto lines = logs.with_target("ombrevalis::window_gpu");
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(std::string("window: renderer ") + c.renderer + " (order [\"")) << lines.back();
  }
  ::unsetenv("OMBREVALIS_GPU_BACKEND");

  // Armed, the marker is written only when the start fails, and the
  // window's opening removes it.
  files.arm(gpu::backend::WindowRenderer::direct_gl());
  EXPECT_FALSE(fs::exists(s.dir / "window-init.marker"));
  files.failed();
  EXPECT_EQ(gpu_read_all(s.dir / "window-init.marker"), "directgl\n");
  files.started();
  EXPECT_FALSE(fs::exists(s.dir / "window-init.marker"));
  files.failed();
  EXPECT_FALSE(fs::exists(s.dir / "window-init.marker")) << "nothing armed";
  // Without a folder nothing is written or read.
  Files none(std::nullopt);
  none.arm(gpu::backend::WindowRenderer::direct_gl());
  EXPECT_EQ(ombrevalis::window_gpu::choose(none).renderer.name(), "gl");
}

TEST(WindowGpu, RelaunchIsBoundedByTheRetryCountAndTriesEachRendererOnce) {
  Scratch s;
  Files files(s.dir);
  Files in_memory(std::nullopt);
  std::vector<std::string> args = {"--memory", "--control", "0"};
  using Tried = ombrevalis::window_gpu::Tried;
  const Tried gl{"gl", "could not create the window: GLX is not supported"};
  const Tried directgl{"directgl", "could not create the window: GLX is not supported"};
  struct Case {
    const char* retry;  // nullptr: unset
    bool marker;        // a settings folder for the marker
    bool armed;
    std::vector<Tried> tried;
    const char* forced;  // OMBREVALIS_GPU_BACKEND, nullptr: unset
    bool relaunch;
    std::string passed;
  };
  const Case cases[] = {
      {nullptr, true, true, {gl}, nullptr, true, "1"},
      {"3", true, true, {gl}, nullptr, true, "4"},
      {"+2", true, true, {gl}, nullptr, true, "3"},
      {"4", true, true, {gl}, nullptr, false, ""},
      {"x", true, true, {gl}, nullptr, true, "1"},
      {nullptr, true, false, {gl}, nullptr, false, ""},
      // In memory (no marker) the next renderer is tried all the same.
      {nullptr, false, true, {gl}, nullptr, true, "1"},
      // Each renderer once: after gl and directgl, nothing is left.
      {"1", false, true, {gl, directgl}, nullptr, false, ""},
      {"1", true, true, {gl, directgl}, nullptr, false, ""},
      // A renderer forced by hand is the only one.
      {nullptr, false, true, {directgl}, "directgl", false, ""},
  };
  for (const auto& c : cases) {
    if (c.retry) ::setenv("OMBREVALIS_WINDOW_RETRY", c.retry, 1); else ::unsetenv("OMBREVALIS_WINDOW_RETRY");
    if (c.forced) ::setenv("OMBREVALIS_GPU_BACKEND", c.forced, 1); else ::unsetenv("OMBREVALIS_GPU_BACKEND");
    const Files& used = c.marker ? files : in_memory;
    if (c.armed) used.arm(gpu::backend::WindowRenderer::parse(c.tried.back().renderer).value());
    else used.started();
    std::string passed, passed_tried;
    std::vector<std::string> got_args;
    auto spawn = [&](const fs::path& exe, const std::vector<std::string>& a, const std::string& retry,
                     const std::string& tried) -> std::expected<void, std::string> {
      EXPECT_EQ(exe, fs::path("/opt/ombrevalis"));
      got_args = a;
      passed = retry;
      passed_tried = tried;
      return {};
    };
    const std::string what = std::string(c.retry ? c.retry : "-") + " " + c.tried.back().renderer +
                             (c.marker ? " marker" : " in memory");
    EXPECT_EQ(ombrevalis::window_gpu::relaunch_after_failure(used, args, fs::path("/opt/ombrevalis"), c.tried, spawn),
              c.relaunch)
        << what;
    EXPECT_EQ(passed, c.passed) << what;
    if (c.relaunch) {
      EXPECT_EQ(got_args, args) << what;
      EXPECT_EQ(passed_tried, ombrevalis::window_gpu::tried_text(c.tried)) << what;
    }
  }
  ::unsetenv("OMBREVALIS_WINDOW_RETRY");
  ::unsetenv("OMBREVALIS_GPU_BACKEND");
  files.arm(gpu::backend::WindowRenderer::layer({gpu::backend::Backends::gl}));
  EXPECT_FALSE(ombrevalis::window_gpu::relaunch_after_failure(files, args, std::nullopt, {gl}));
  base::log::Capture logs;
  auto failing = [](const fs::path&, const std::vector<std::string>&, const std::string&, const std::string&)
      -> std::expected<void, std::string> { return std::unexpected(std::string("No such file or directory")); };
  EXPECT_FALSE(ombrevalis::window_gpu::relaunch_after_failure(files, args, fs::path("/x"), {gl}, failing));
  EXPECT_EQ(logs.with_target("ombrevalis::window_gpu").back(), "window: could not start again: No such file or directory");
}

// The renderers a start tried travel to the process that replaces it, and
// its last sentence names each one with its reason.
TEST(WindowGpu, TheRenderersTriedAreCarriedOnAndNamed) {
  Scratch s;
  using Tried = ombrevalis::window_gpu::Tried;
  const std::vector<Tried> two = {{"gl", "GLX is not supported"}, {"directgl", "no\tcontext\nmade"}};
  ::setenv("OMBREVALIS_WINDOW_TRIED", ombrevalis::window_gpu::tried_text(two).c_str(), 1);
  const auto back = ombrevalis::window_gpu::tried_before();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].renderer, "gl");
  EXPECT_EQ(back[1].reason, "no context made");
  // In memory, the process after a failed gl draws with directgl.
  EXPECT_EQ(ombrevalis::window_gpu::choose(Files(std::nullopt)).renderer.name(), "gl");
  ::setenv("OMBREVALIS_WINDOW_TRIED", "gl\tGLX is not supported", 1);
  EXPECT_EQ(ombrevalis::window_gpu::choose(Files(std::nullopt)).renderer.name(), "directgl");
  EXPECT_FALSE(ombrevalis::window_gpu::choose(Files(std::nullopt)).notice);
  ::unsetenv("OMBREVALIS_WINDOW_TRIED");
  EXPECT_TRUE(ombrevalis::window_gpu::tried_before().empty());
  struct Case {
    std::vector<Tried> tried;
    const char* said;
  };
  const Case cases[] = {
      {{{"gl", "could not start the video"}}, "could not start the video"},
      {{{"gl", "GLX is not supported"}, {"directgl", "GLX is not supported"}},
       "the window could not open with gl or directgl: GLX is not supported"},
      {{{"gl", "no 3.3 core context"}, {"directgl", "GLX is not supported"}},
       "the window could not open with gl (no 3.3 core context) or directgl (GLX is not supported)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ombrevalis::window_gpu::failure_text(c.tried), c.said);
}

// A start that ends in each way, in a child process that arms as the
// program does: only a failure of the renderer's own start (a crash, a
// start that never returns while the process lives on) changes the
// renderer at the next start; a kill from outside does not.
TEST(WindowGpu, OnlyARendererFailureCountsAtTheNextStart) {
  Scratch s;
  Files files(s.dir);
  struct Case {
    Ending ending;
    bool notice;
  };
  const Case cases[] = {
      {Ending::killed, false}, {Ending::crashed, true}, {Ending::stalled, true}, {Ending::finished, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    const int status = base::testing::end_child(
        c.ending,
        [&] {
          files.arm(gpu::backend::WindowRenderer::layer({gpu::backend::Backends::gl}),
                    c.ending == Ending::stalled ? std::chrono::milliseconds(20) : std::chrono::milliseconds(10000));
        },
        [&] { files.started(); });
    if (c.ending == Ending::crashed) {
      EXPECT_TRUE(base::testing::ended_by_crash(status)) << "the crash goes on to end the process";
    }
    EXPECT_EQ(fs::exists(s.dir / "window-init.marker"), c.notice);
    if (c.notice) {
      EXPECT_EQ(gpu_read_all(s.dir / "window-init.marker"), "gl\n");
    }
    auto choice = ombrevalis::window_gpu::choose(files);
    EXPECT_EQ(choice.notice.has_value(), c.notice);
    EXPECT_EQ(choice.renderer.name(), c.notice ? "directgl" : "gl");
  }
}

// The GPU's start the same way, as the program runs it: the marker path
// given at start-up, the device created under the marker. A crash inside
// it turns the GPU off with the notice at the next start; a kill from
// outside while it starts, or a clean start, does not.
TEST(WindowGpu, OnlyAFailureOfTheGpuStartTurnsTheGpuOff) {
  Scratch s;
  const auto marker = s.dir / "gpu-init.marker";
  struct Case {
    Ending ending;
    bool notice;
  };
  const Case cases[] = {
      {Ending::killed, false}, {Ending::crashed, true}, {Ending::finished, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.ending));
    std::optional<gpu::backend::Armed> creating;
    const int status = base::testing::end_child(
        c.ending,
        [&] {
          if (ombrevalis::window_gpu::gpu_startup(s.dir, false)) ::_exit(4);
          creating.emplace(gpu::backend::with_marker("device creation"));
        },
        [&] { creating.reset(); });
    ASSERT_NE(status, -1);
    EXPECT_EQ(fs::exists(marker), c.notice);
    auto notice = ombrevalis::window_gpu::gpu_startup(s.dir, false);
    EXPECT_EQ(notice.has_value(), c.notice);
    if (notice) {
      EXPECT_TRUE(notice->starts_with("Kessimbra Veloro closed unexpectedly while starting the GPU last time (GPU "
                                      "device creation started (unix time "))
          << *notice;
    }
    EXPECT_FALSE(fs::exists(marker)) << "the start took it";
  }
  gpu::backend::set_init_marker(std::nullopt);
}

TEST(WindowGpu, GpuMarkerTurnsTheGpuOffWithItsNotice) {
  Scratch s;
  auto marker = s.dir / "gpu-init.marker";
  const std::string notice_start = "Kessimbra Veloro closed unexpectedly while starting the GPU last time (";
  // An in-memory run reads the marker and leaves it for the next normal start.
  std::ofstream(marker) << "GPU device creation started (unix time 5)\n";
  auto n = ombrevalis::window_gpu::gpu_startup(s.dir, true);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->starts_with(notice_start + "GPU device creation started (unix time 5)), so GPU rendering is now off"));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(gpu::backend::init_marker(), std::nullopt);
  // A normal start takes it and hands the path to the GPU layer.
  n = ombrevalis::window_gpu::gpu_startup(s.dir, false);
  ASSERT_TRUE(n);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(gpu::backend::init_marker(), marker);
  EXPECT_FALSE(ombrevalis::window_gpu::gpu_startup(s.dir, false));
  // An empty marker: nothing between the parentheses.
  std::ofstream(marker) << "";
  n = ombrevalis::window_gpu::gpu_startup(s.dir, false);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->starts_with(notice_start + "), so")) << *n;
  // OMBREVALIS_NO_PREFS: no marker path at all.
  std::ofstream(marker) << "x";
  ::setenv("OMBREVALIS_NO_PREFS", "", 1);
  EXPECT_FALSE(ombrevalis::window_gpu::gpu_startup(s.dir, false));
  EXPECT_EQ(gpu::backend::init_marker(), std::nullopt);
  ::unsetenv("OMBREVALIS_NO_PREFS");
}

}  // namespace
