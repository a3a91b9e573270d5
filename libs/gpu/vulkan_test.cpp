// The Vulkan device and the kernel compiler. Tests that need a device skip
// plainly when the machine has no Vulkan device at all; a software one
// (Mesa's lavapipe) is admitted here as the program admits it with
// OMBREVALIS_GPU_ALLOW_SOFTWARE=1.
#include "gpu/vulkan.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>

#include "base/testing.hpp"
#include "gpu/params.hpp"

namespace {

namespace vk = gpu::vk;

// Exposure gain on one plane: x · GAIN for the first W values.
std::string gain_kernel() {
  return vk::assemble({"plane"}, R"(
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= P[F_W]) return;
  plane[i] = plane[i] * pf(F_GAIN);
}
)");
}

TEST(VulkanKernels, CompileAndReportErrors) {
  const auto spirv = vk::compile_glsl(gain_kernel());
  ASSERT_TRUE(spirv) << spirv.error();
  ASSERT_GE(spirv->size(), 5u);
  EXPECT_EQ((*spirv)[0], 0x07230203u);  // the SPIR-V magic number
  const auto bad = vk::compile_glsl(vk::assemble({}, "void main() { undefined_name = 1; }\n"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("undefined_name"), std::string::npos) << bad.error();
}

std::unique_ptr<vk::Device> device_or_skip() {
  auto d = vk::Device::create(true);
  if (!d) {
    if (d.error().starts_with("no GPU adapter")) return nullptr;
    ADD_FAILURE() << d.error();
    return nullptr;
  }
  return std::move(*d);
}

TEST(VulkanDevice, SoftwareAdaptersOnlyWhenAllowed) {
  auto d = device_or_skip();
  if (!d) GTEST_SKIP() << "no Vulkan device";
  EXPECT_FALSE(d->info().name.empty());
  EXPECT_GE(d->info().storage_buffers_per_stage, 10u);
  EXPECT_GT(d->info().limits.max_buffer(), 0u);
  if (!d->info().software) return;
  const auto refused = vk::Device::create(false);
  ASSERT_FALSE(refused);
  // Without a graphics card the drivers are not even loaded; the refusal
  // still names software adapters, not a missing one.
  if (!vk::gpu_device_nodes())
    EXPECT_EQ(refused.error(), vk::kNoCardText);
  else
    EXPECT_EQ(refused.error(), "software adapter (" + d->info().name + ") skipped: the CPU pipeline is faster");
}

TEST(VulkanDevice, GraphicsCardNodes) {
  base::testing::TempDir dir;
  const auto dev = dir.path();
  EXPECT_FALSE(vk::gpu_device_nodes(dev));
  std::filesystem::create_directories(dev / "dri");
  base::testing::write_file(dev / "dri" / "by-path", "");
  EXPECT_FALSE(vk::gpu_device_nodes(dev));
  for (const char* node : {"dri/renderD128", "dri/card0", "nvidiactl", "dxg"}) {
    base::testing::TempDir one;
    std::filesystem::create_directories(one.path() / "dri");
    base::testing::write_file(one.path() / node, "");
    EXPECT_TRUE(vk::gpu_device_nodes(one.path())) << node;
  }
}

TEST(VulkanDevice, RunsAKernelLikeTheCpu) {
  auto d = device_or_skip();
  if (!d) GTEST_SKIP() << "no Vulkan device";
  const auto spirv = vk::compile_glsl(gain_kernel());
  ASSERT_TRUE(spirv) << spirv.error();
  const std::uint32_t n = 1000;
  std::vector<float> plane(n + 24, -1.0f);  // a tail the kernel must not touch
  for (std::uint32_t i = 0; i < n; ++i) plane[i] = 0.001f * static_cast<float>(i) - 0.1f;
  std::vector<std::uint32_t> words(gpu::params::FINISH_WORDS, 0);
  words[*gpu::params::offset_of("W")] = n;
  const float gain = 1.7f;
  words[*gpu::params::offset_of("GAIN")] = std::bit_cast<std::uint32_t>(gain);
  std::vector<std::vector<float>> data{plane};
  const auto ran = d->run(*spirv, words, data, (n + 63) / 64);
  ASSERT_TRUE(ran) << ran.error();
  for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(data[0][i], plane[i] * gain) << i;
  for (std::uint32_t i = n; i < plane.size(); ++i) EXPECT_EQ(data[0][i], -1.0f);
}

}  // namespace
