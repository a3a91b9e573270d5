/*
 * Checks how back-end texts parse, which of the two variable values wins, the order window
 * renderers come out in, and when the crash marker exists on disk. The first three tests pass
 * plain values as arguments, so they need no environment set up. The marker test works on a real
 * path under the temporary directory and crashes a child process, and its steps depend on each
 * other: the later file checks reuse the directory the marker was written in.
 */
#include "gpu/backend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crash_marker_testing.hpp"
#include "base/log.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::Ending;
using gpu::backend::Backends;
using gpu::backend::Choice;
using gpu::backend::WindowRenderer;

// Each text goes through both parsers because they may disagree: "GLOW" is automatic as a choice
// but "directgl" as a window renderer, and "metal,vulkan" is a valid set yet no single renderer.
TEST(Backend, ParsesChoicesAndWindowRenderers) {
  struct Case {
    const char* text;
    std::optional<Choice> choice;
    std::optional<std::string> window;
  };
  const Choice off{Choice::Kind::off, {}};
  const Choice automatic{};
  auto set = [](std::uint8_t bits) { return Choice{Choice::Kind::set, Backends{bits}}; };
  const Case cases[] = {
      {" Metal ", set(Backends::metal), "metal"},
      {"metal,vulkan", set(Backends::metal | Backends::vulkan), std::nullopt},
      {"GLOW", automatic, "directgl"},
      {"DirectGL", automatic, "directgl"},
      {"gl", set(Backends::gl), "gl"},
      {"cpu", off, std::nullopt},
      {"auto", automatic, std::nullopt},
      {"gpulayer", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"webgpu", set(Backends::webgpu), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gpu::backend::parse_backends(c.text), c.choice) << c.text;
    auto w = WindowRenderer::parse(c.text);
    // A failed parse becomes an empty optional, so name() is not called on a missing renderer.
    EXPECT_EQ(w ? std::optional<std::string>(w->name()) : std::nullopt, c.window) << c.text;
  }
  // 1 | 8 gives 9, two back ends at once, which has no name of its own.
  EXPECT_EQ(WindowRenderer::layer(Backends{Backends::vulkan | Backends::gl}).name(), "gpulayer");
}

TEST(Backend, ChoiceAndForcedRendererFollowTheVariables) {
  // Must exist before the choose() calls, whose warnings it collects.
  base::log::Capture logs;
  EXPECT_EQ(gpu::backend::choose("cpu", "vulkan").kind, Choice::Kind::off);
  EXPECT_EQ(gpu::backend::choose(std::nullopt, "cpu"), Choice{});
  EXPECT_EQ(gpu::backend::choose("bogus", "dx12"), (Choice{Choice::Kind::set, Backends{Backends::dx12}}));
  // The first call adds no warning, so the two entries belong to the second and third calls, in
  // that order.
  auto warnings = logs.with_target("gpu::backend");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "gpu: WGPU_BACKEND=cpu cannot switch the GPU off; ignored (use OMBREVALIS_GPU_BACKEND=off)");
  EXPECT_EQ(warnings[1], "gpu: OMBREVALIS_GPU_BACKEND=bogus names no known backend; ignored");

  // "auto" is a valid choice but names no window renderer, so the layer's value decides.
  EXPECT_EQ(gpu::backend::forced_window_renderer("auto", "vulkan"), WindowRenderer::layer(Backends{Backends::vulkan}));
  EXPECT_EQ(gpu::backend::forced_window_renderer("directgl", "vulkan"), WindowRenderer::direct_gl());
  EXPECT_EQ(gpu::backend::forced_window_renderer(std::nullopt, std::nullopt), std::nullopt);
}

TEST(Backend, WindowRendererOrder) {
  auto names = [](const std::vector<WindowRenderer>& order) {
    std::string s;
    for (const auto& r : order) s += (s.empty() ? "" : " ") + r.name();
    return s;
  };
  // 0x3f is 1 + 2 + 4 + 8 + 16 + 32, all six flags.
  const Backends all{0x3f};
  const Backends gl{Backends::gl};
  const auto metal = WindowRenderer::layer(Backends{Backends::metal});
  EXPECT_EQ(names(gpu::backend::window_renderer_order(std::nullopt, std::nullopt, "macos", all, true)), "metal directgl");
  // A crashed renderer moves to the end instead of being dropped.
  EXPECT_EQ(names(gpu::backend::window_renderer_order(std::nullopt, metal, "macos", all, true)), "directgl metal");
  EXPECT_EQ(names(gpu::backend::window_renderer_order(std::nullopt, std::nullopt, "linux", gl, true)), "gl directgl");
  EXPECT_EQ(names(gpu::backend::window_renderer_order(WindowRenderer::direct_gl(), std::nullopt, "linux", gl, true)),
            "directgl gl");
  EXPECT_EQ(names(gpu::backend::window_renderer_order(std::nullopt, WindowRenderer::direct_gl(), "linux", gl, true)),
            "gl directgl");
  EXPECT_EQ(names(gpu::backend::window_renderer_order(std::nullopt, std::nullopt, "windows", Backends{}, false)),
            "gpulayer");
}

// The marker is written only when the work fails inside the process (a
// crash while armed, here in a child process), with the first arming's
// label; the last arming dropped removes it.
TEST(Backend, MarkerIsLeftByACrashWhileArmedAndRemovedByTheLast) {
  // The process id keeps parallel runs apart; remove_all clears what an earlier run with the same
  // id left.
  fs::path dir = fs::temp_directory_path() / ("ov-gpu-marker-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::path path = dir / "sub" / "gpu-init.marker";
  {
    auto outer = gpu::backend::arm(path, "device and kernel creation (backends Backends(VULKAN))");
    EXPECT_FALSE(fs::exists(path)) << "nothing on disk while the work runs";
    {
      auto inner = gpu::backend::arm(path, "other");
      const int status = base::testing::end_child(Ending::crashed, [] {}, [] {});
      ASSERT_TRUE(base::testing::ended_by_crash(status));
      auto text = gpu::backend::read_init_marker(path);
      ASSERT_TRUE(text);
      EXPECT_TRUE(text->starts_with("GPU device and kernel creation (backends Backends(VULKAN)) started (unix time "))
          << *text;
    }
    EXPECT_TRUE(fs::exists(path)) << "another arming is still active";
  }
  EXPECT_FALSE(fs::exists(path));

  // Relies on the "sub" directory outliving the marker's removal.
  std::ofstream(path) << "  left over \n";
  EXPECT_EQ(gpu::backend::read_init_marker(path), "left over");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(gpu::backend::take_init_marker(path), "left over");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(gpu::backend::take_init_marker(path), std::nullopt);
  fs::remove_all(dir);
}

}  // namespace
