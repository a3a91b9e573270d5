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
#include <thread>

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

TEST(WindowGpu, RelaunchIsBoundedByTheRetryCount) {
  Scratch s;
  Files files(s.dir);
  std::vector<std::string> args = {"--memory", "--control", "0"};
  struct Case {
    const char* retry;  // nullptr: unset
    bool armed;
    bool relaunch;
    std::string passed;
  };
  const Case cases[] = {
      {nullptr, true, true, "1"}, {"3", true, true, "4"},    {"+2", true, true, "3"}, {"4", true, false, ""},
      {"x", true, true, "1"},     {nullptr, false, false, ""},
  };
  for (const auto& c : cases) {
    if (c.retry) ::setenv("OMBREVALIS_WINDOW_RETRY", c.retry, 1); else ::unsetenv("OMBREVALIS_WINDOW_RETRY");
    if (c.armed) files.arm(gpu::backend::WindowRenderer::layer({gpu::backend::Backends::gl}));
    else files.started();
    std::string passed;
    std::vector<std::string> got_args;
    auto spawn = [&](const fs::path& exe, const std::vector<std::string>& a, const std::string& retry)
        -> std::expected<void, std::string> {
      EXPECT_EQ(exe, fs::path("/opt/ombrevalis"));
      got_args = a;
      passed = retry;
      return {};
    };
    EXPECT_EQ(ombrevalis::window_gpu::relaunch_after_failure(files, args, fs::path("/opt/ombrevalis"), "failed", spawn),
              c.relaunch)
        << (c.retry ? c.retry : "-");
    EXPECT_EQ(passed, c.passed);
    if (c.relaunch) {
      EXPECT_EQ(got_args, args);
    }
  }
  ::unsetenv("OMBREVALIS_WINDOW_RETRY");
  files.arm(gpu::backend::WindowRenderer::direct_gl());
  EXPECT_FALSE(ombrevalis::window_gpu::relaunch_after_failure(files, args, std::nullopt, "failed"));
  base::log::Capture logs;
  auto failing = [](const fs::path&, const std::vector<std::string>&, const std::string&)
      -> std::expected<void, std::string> { return std::unexpected(std::string("No such file or directory")); };
  EXPECT_FALSE(ombrevalis::window_gpu::relaunch_after_failure(files, args, fs::path("/x"), "failed", failing));
  EXPECT_EQ(logs.with_target("ombrevalis::window_gpu").back(), "window: could not start again: No such file or directory");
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
