// Element-wise and median kernels against their CPU twins, on a Vulkan
// device (Mesa's software device where there is no GPU); skipped plainly
// where there is no Vulkan device at all.
#include "gpu/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "gpu/vulkan.hpp"
#include "pipeline/local.hpp"

namespace {

namespace vk = gpu::vk;
using pipeline::Plane;
using raster::Image;
using raster::Rgb;

std::unique_ptr<vk::Device>& shared_device() {
  static std::unique_ptr<vk::Device> d = [] {
    auto made = vk::Device::create(true);
    return made ? std::move(*made) : nullptr;
  }();
  return d;
}

// run_kernel: one dispatch over n elements.
std::vector<std::vector<float>> run_kernel(std::string_view name, std::vector<std::uint32_t> words,
                                           std::vector<std::vector<float>> data, std::uint64_t n) {
  const auto text = gpu::kernels::text(name);
  EXPECT_TRUE(text) << name;
  const auto spirv = vk::compile_glsl(*text);
  EXPECT_TRUE(spirv) << spirv.error();
  const auto [gx, gy] = gpu::kernels::groups(n);
  const auto ran = shared_device()->run(*spirv, words, data, gx, gy);
  EXPECT_TRUE(ran) << ran.error();
  return data;
}

Image<Rgb> picture(std::uint64_t w, std::uint64_t h) {
  std::uint32_t s = 7;
  return Image<Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    s = s * 1664525u + 1013904223u;
    const float n = static_cast<float>(s >> 8) / 16777216.0f;
    return Rgb{0.3f * n + 0.001f * static_cast<float>(x), 0.5f - 0.4f * n, 0.002f * static_cast<float>(y) - 0.05f};
  });
}

std::vector<float> flat(const Image<Rgb>& img) {
  std::vector<float> out;
  for (const Rgb& c : img.pixels) out.insert(out.end(), c.begin(), c.end());
  return out;
}

#define NEED_DEVICE() \
  if (!shared_device()) GTEST_SKIP() << "no Vulkan device"

TEST(GpuKernels, Groups) {
  EXPECT_EQ(gpu::kernels::groups(0), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(gpu::kernels::groups(65), (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  EXPECT_EQ(gpu::kernels::groups(24'000'000), (std::pair<std::uint32_t, std::uint32_t>{32768, 12}));
  EXPECT_FALSE(gpu::kernels::find("no_such_kernel"));
}

TEST(GpuKernels, LogLuminanceAndDarkChannel) {
  NEED_DEVICE();
  auto img = picture(37, 11);
  img.pixels[5] = Rgb{NAN, 0.2f, 0.4f};
  img.pixels[6] = Rgb{0.0f, 0.0f, 0.0f};
  const std::uint64_t n = img.pixels.size();
  const auto out = run_kernel("log_lum_k", {static_cast<std::uint32_t>(n)}, {flat(img), std::vector<float>(n)}, n);
  const auto dark = run_kernel("dark_k", {static_cast<std::uint32_t>(n)}, {flat(img), std::vector<float>(n)}, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const float cpu = pipeline::local::log_lum(img.pixels[i]);
    if (std::isnan(cpu)) continue;
    EXPECT_NEAR(out[1][i], cpu, 2e-6f * std::max(1.0f, std::abs(cpu))) << i;
    EXPECT_EQ(dark[1][i], pipeline::local::dark_of(img.pixels[i])) << i;
  }
}

TEST(GpuKernels, WhiteBalance) {
  NEED_DEVICE();
  auto img = picture(20, 9);
  const color::Mat3F m{{{1.8f, -0.1f, 0.0f}, {0.05f, 1.0f, -0.02f}, {0.0f, -0.3f, 1.4f}}};
  for (const bool with_matrix : {false, true}) {
    std::vector<std::uint32_t> words{static_cast<std::uint32_t>(img.pixels.size()), with_matrix ? 1u : 0u};
    for (const auto& row : m)
      for (const float v : row) words.push_back(std::bit_cast<std::uint32_t>(v));
    const auto gpu_out = run_kernel("wb_k", words, {flat(img)}, img.pixels.size());
    auto cpu = img;
    pipeline::local::wb_gain(cpu, with_matrix ? std::optional(m) : std::nullopt, 1.0f);
    const auto want = flat(cpu);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(gpu_out[0][i], want[i], 1e-6f) << i;
  }
}

TEST(GpuKernels, SeparableMedianIsBitExact) {
  NEED_DEVICE();
  const std::uint64_t w = 45, h = 31;
  Plane p = Plane::uninitialized(w, h);
  std::uint32_t s = 99;
  for (float& v : p.pixels) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) / 16777216.0f - 0.5f;
  }
  p.pixels[10] = -0.0f;
  p.pixels[11] = 0.0f;
  const auto n = static_cast<std::uint32_t>(w * h);
  const std::vector<float> values(p.pixels.begin(), p.pixels.end());
  for (const std::uint32_t r : {1u, 3u, 24u}) {
    std::vector<std::uint32_t> words{n, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1u, r};
    const auto rows = run_kernel("median_h", words, {values, std::vector<float>(n)}, n);
    const auto both = run_kernel("median_v", words, {rows[1], std::vector<float>(n)}, n);
    const Plane cpu = pipeline::local::median_hv(p, r);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(both[1][i]), std::bit_cast<std::uint32_t>(cpu.pixels[i]))
          << "radius " << r << " at " << i;
    }
  }
  // A radius over 24 is filtered with 24.
  std::vector<std::uint32_t> r30{n, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1u, 30u};
  std::vector<std::uint32_t> r24{n, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1u, 24u};
  EXPECT_EQ(run_kernel("median_h", r30, {values, std::vector<float>(n)}, n)[1],
            run_kernel("median_h", r24, {values, std::vector<float>(n)}, n)[1]);
}

}  // namespace
