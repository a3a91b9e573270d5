// Element-wise and median kernels against their CPU twins, on a Vulkan
// device (Mesa's software device where there is no GPU); skipped plainly
// where there is no Vulkan device at all.
#include "gpu/kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "gpu/vulkan.hpp"
#include "pipeline/local.hpp"
#include "raster/blur.hpp"

namespace {

namespace vk = gpu::vk;
using pipeline::Plane;
using raster::Image;
using raster::Rgb;

// The device is created on the first call and shared by the tests after it. A failed creation is
// kept as null, so later calls return null again without a retry, and NEED_DEVICE turns that null
// into a skip.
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
  // The tests read results from this by-value copy, which the run updates. The outer index is the
  // buffer's position in the kernel's binding list: for {"a", "dst"} the output is [1], while a
  // kernel that works in place, such as wb_k, leaves it in [0].
  return data;
}

Image<Rgb> picture(std::uint64_t w, std::uint64_t h) {
  std::uint32_t s = 7;
  return Image<Rgb>::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    // A fixed seed makes the picture the same on each run. The top 24 bits of the state divided by
    // 2^24 give n in [0, 1), which a float holds exactly. Blue is negative in the rows above y =
    // 25, so small pictures also exercise the clamps to 0.
    s = s * 1664525u + 1013904223u;
    const float n = static_cast<float>(s >> 8) / 16777216.0f;
    return Rgb{0.3f * n + 0.001f * static_cast<float>(x), 0.5f - 0.4f * n, 0.002f * static_cast<float>(y) - 0.05f};
  });
}

// Lays pixels out as the RGB kernels index them: channel k of pixel i is at 3 * i + k.
std::vector<float> flat(const Image<Rgb>& img) {
  std::vector<float> out;
  for (const Rgb& c : img.pixels) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on with a null device.
#define NEED_DEVICE() \
  if (!shared_device()) GTEST_SKIP() << "no Vulkan device"

TEST(GpuKernels, Groups) {
  // Even zero elements give one group; its invocations return at once because their index reaches
  // word 0.
  EXPECT_EQ(gpu::kernels::groups(0), (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  EXPECT_EQ(gpu::kernels::groups(65), (std::pair<std::uint32_t, std::uint32_t>{2, 1}));
  // 24,000,000 / 64 = 375,000 groups, above the limit of 32,768 for x, so y = 375,000 / 32,768
  // rounded up = 12. The surplus invocations stop at the element count.
  EXPECT_EQ(gpu::kernels::groups(24'000'000), (std::pair<std::uint32_t, std::uint32_t>{32768, 12}));
  EXPECT_FALSE(gpu::kernels::find("no_such_kernel"));
}

// Needs no device, so a GLSL error in the catalogue shows up on machines where the other tests
// skip.
TEST(GpuKernels, EveryKernelCompiles) {
  for (const auto name : gpu::kernels::names()) {
    const auto text = gpu::kernels::text(name);
    ASSERT_TRUE(text) << name;
    const auto spirv = vk::compile_glsl(*text);
    EXPECT_TRUE(spirv) << name << ": " << (spirv ? "" : spirv.error());
  }
}

TEST(GpuKernels, LogLuminanceAndDarkChannel) {
  NEED_DEVICE();
  auto img = picture(37, 11);
  // With a NaN red channel the dark kernel must give 0.2, the smaller of the other two.
  img.pixels[5] = Rgb{NAN, 0.2f, 0.4f};
  // Black reaches the kernel's luminance floor: log2(1e-7 / 0.18) is about -20.8, where the
  // relative tolerance below allows about 4e-5.
  img.pixels[6] = Rgb{0.0f, 0.0f, 0.0f};
  const std::uint64_t n = img.pixels.size();
  const auto out = run_kernel("log_lum_k", {static_cast<std::uint32_t>(n)}, {flat(img), std::vector<float>(n)}, n);
  const auto dark = run_kernel("dark_k", {static_cast<std::uint32_t>(n)}, {flat(img), std::vector<float>(n)}, n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const float cpu = pipeline::local::log_lum(img.pixels[i]);
    // Leaves out both comparisons for a pixel whose CPU log luminance is NaN, since a NaN never
    // compares as near.
    if (std::isnan(cpu)) continue;
    EXPECT_NEAR(out[1][i], cpu, 2e-6f * std::max(1.0f, std::abs(cpu))) << i;
    // Exact equality is fair here, as the dark channel only selects one of its inputs and computes
    // nothing.
    EXPECT_EQ(dark[1][i], pipeline::local::dark_of(img.pixels[i])) << i;
  }
}

TEST(GpuKernels, WhiteBalance) {
  NEED_DEVICE();
  auto img = picture(20, 9);
  const color::Mat3F m{{{1.8f, -0.1f, 0.0f}, {0.05f, 1.0f, -0.02f}, {0.0f, -0.3f, 1.4f}}};
  for (const bool with_matrix : {false, true}) {
    std::vector<std::uint32_t> words{static_cast<std::uint32_t>(img.pixels.size()), with_matrix ? 1u : 0u};
    // The nine values fill words 2 to 10 in row order. They are appended in both rounds, but with
    // word 1 at 0 the kernel does not read them and only clamps negative values.
    for (const auto& row : m)
      for (const float v : row) words.push_back(std::bit_cast<std::uint32_t>(v));
    const auto gpu_out = run_kernel("wb_k", words, {flat(img)}, img.pixels.size());
    auto cpu = img;
    pipeline::local::wb_gain(cpu, with_matrix ? std::optional(m) : std::nullopt, 1.0f);
    const auto want = flat(cpu);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(gpu_out[0][i], want[i], 1e-6f) << i;
  }
}

TEST(GpuKernels, NoiseReductionSteps) {
  NEED_DEVICE();
  const auto img = picture(23, 7);
  const std::uint64_t n = img.pixels.size();
  const auto u = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  // Luminance: against the CPU row.
  std::vector<float> l(n), f(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    l[i] = pipeline::local::log_lum(img.pixels[i]);
    // f - l runs from -0.06 to 0.06, so with k = 0.8 the gains lie between about 0.967 and 1.034,
    // on both sides of 1.
    f[i] = l[i] + 0.01f * static_cast<float>(i % 13) - 0.06f;
  }
  // The order of the buffers matters: the gain is 2^((c - b) * k), so l must be b and f must be c.
  // Both sides use the CPU's l, which keeps log_lum_k's rounding out of the comparison.
  const auto lum = run_kernel("nr_lum", {static_cast<std::uint32_t>(n), u(0.8f)}, {flat(img), l, f}, n);
  auto cpu = img;
  pipeline::local::luminance_nr_row(cpu.pixels, l, f, 0.8f);
  const auto want = flat(cpu);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(lum[0][i], want[i], 1e-6f) << i;
  // Colour: chromaticity, then the move toward a blurred one.
  const auto chroma = run_kernel("chroma_k", {static_cast<std::uint32_t>(n)}, {flat(img), std::vector<float>(3 * n)}, n);
  std::vector<float> blurred(chroma[1]);
  // Stands in for a blur by moving each value halfway to 1, the chromaticity of a neutral pixel.
  // With t = 0.3, a value of 0.4 has the blurred form 0.7 and becomes 0.4 + 0.3 * 0.3 = 0.49.
  for (std::size_t i = 0; i < blurred.size(); ++i) blurred[i] = 0.5f * (blurred[i] + 1.0f);
  const auto col = run_kernel("nr_col", {static_cast<std::uint32_t>(n), u(0.3f)}, {flat(img), chroma[1], blurred}, n);
  std::vector<Rgb> C(n), Cb(n);
  for (std::uint64_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) {
      // The CPU row gets the kernel's own chromaticity, so only the nr_col step is compared.
      C[i][k] = chroma[1][3 * i + k];
      Cb[i][k] = blurred[3 * i + k];
    }
  auto cpu_col = img;
  pipeline::local::color_nr_row(cpu_col.pixels, C, Cb, 0.3f);
  const auto want_col = flat(cpu_col);
  for (std::size_t i = 0; i < want_col.size(); ++i) EXPECT_NEAR(col[0][i], want_col[i], 1e-6f) << i;
}

TEST(GpuKernels, GuidedFilterSteps) {
  NEED_DEVICE();
  const std::vector<float> p{0.1f, -0.5f, 2.0f, 0.25f, 0.0f};
  const std::uint32_t n = 5;
  const auto u = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  const auto pre = run_kernel("guided_pre", {n}, {p, std::vector<float>(2 * n)}, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    EXPECT_EQ(pre[1][2 * i], p[i]);
    EXPECT_EQ(pre[1][2 * i + 1], p[i] * p[i]);
  }
  // (mean, correlation) → (A, B) as the CPU guided filter makes them.
  const std::vector<float> mc{0.5f, 0.3f, 0.2f, 0.01f, 1.0f, 1.0f, -0.3f, 0.5f, 0.0f, 0.0f};
  const auto ab = run_kernel("guided_ab", {n, u(0.35f)}, {mc, std::vector<float>(2 * n)}, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const float m = mc[2 * i], v = std::max(mc[2 * i + 1] - m * m, 0.0f), A = v / (v + 0.35f);
    EXPECT_EQ(ab[1][2 * i], A) << i;
    EXPECT_EQ(ab[1][2 * i + 1], m - A * m) << i;
  }
  const auto q = run_kernel("guided_apply", {n}, {p, ab[1], std::vector<float>(n)}, n);
  Plane P = Plane::uninitialized(n, 1), A = Plane::uninitialized(n, 1), B = Plane::uninitialized(n, 1);
  for (std::uint32_t i = 0; i < n; ++i) {
    P.pixels[i] = p[i];
    A.pixels[i] = ab[1][2 * i];
    B.pixels[i] = ab[1][2 * i + 1];
  }
  const Plane cpu = pipeline::local::guided_apply(P, A, B);
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(q[2][i], cpu.pixels[i]) << i;
}

TEST(GpuKernels, BoxPassesAndTheirGaussian) {
  NEED_DEVICE();
  const auto img = picture(41, 29);
  const auto n = static_cast<std::uint32_t>(img.pixels.size());
  const float sigma = 3.0f;
  const auto radii = raster::blur::radii_for(img.width, img.height, sigma);
  // The radii are dereferenced below, so a failure here must end the test.
  ASSERT_TRUE(radii);
  // Three horizontal then three vertical passes, as the CPU blurs.
  std::vector<float> cur = flat(img);
  for (const bool rows : {true, false}) {
    for (const std::uint32_t r : *radii) {
      // A box of radius 0 averages one pixel with weight 1 and changes nothing, so the pass can be
      // left out.
      if (r == 0) continue;
      const std::vector<std::uint32_t> words{n, static_cast<std::uint32_t>(img.width),
                                             static_cast<std::uint32_t>(img.height), 3u, r};
      // Each pass reads the previous output, so the blur builds up in cur.
      cur = run_kernel(rows ? "box_h" : "box_v", words, {cur, std::vector<float>(cur.size())}, n)[1];
    }
  }
  const auto want = flat(raster::blur::gaussian(img, sigma));
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(cur[i], want[i], 2e-6f) << i;
}

TEST(GpuKernels, ResizeWithTheCpuTaps) {
  // The table is built on the CPU, so this part is checked before the device is needed.
  const auto t = gpu::kernels::taps(4, 2, raster::resample::Kernel::Box);
  ASSERT_GE(t.size(), 6u);
  EXPECT_EQ(t[2], 6u);  // the first weight follows the 3 × 2 index words
  NEED_DEVICE();
  const auto img = picture(37, 23);
  struct Case {
    std::uint64_t w, h;
    raster::resample::Kernel kernel;
  };
  // The cases shrink both sides, enlarge both, and shrink the width while enlarging the height.
  for (const Case c : {Case{12, 8, raster::resample::Kernel::Box}, Case{90, 50, raster::resample::Kernel::Triangle},
                       Case{20, 31, raster::resample::Kernel::Mitchell}}) {
    // Buffers are passed as floats, but the kernels read the table as unsigned words. Copying the
    // bytes keeps every bit; converting the values would turn the index 6 into the bits of 6.0f.
    auto as_floats = [](const std::vector<std::uint32_t>& words) {
      std::vector<float> f(words.size());
      std::memcpy(f.data(), words.data(), 4 * words.size());
      return f;
    };
    const auto sw = static_cast<std::uint32_t>(img.width), sh = static_cast<std::uint32_t>(img.height);
    const auto dw = static_cast<std::uint32_t>(c.w), dh = static_cast<std::uint32_t>(c.h);
    // Rows are resized first, so the intermediate picture is dw by sh and the second pass takes
    // its height from sh. These kernels derive their element count from the sizes in the words,
    // not from word 0.
    const auto mid = run_kernel("resize_h", {sw, sh, dw, 3u},
                                {flat(img), as_floats(gpu::kernels::taps(sw, dw, c.kernel)),
                                 std::vector<float>(3ull * dw * sh)},
                                std::uint64_t{dw} * sh)[2];
    const auto out = run_kernel("resize_v", {dw, sh, dh, 3u},
                                {mid, as_floats(gpu::kernels::taps(sh, dh, c.kernel)), std::vector<float>(3ull * dw * dh)},
                                std::uint64_t{dw} * dh)[2];
    const auto cpu = raster::resample::resize(img, c.w, c.h, c.kernel);
    ASSERT_TRUE(cpu);
    const auto want = flat(*cpu);
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out[i], want[i], 1e-6f) << c.w << "x" << c.h << " " << i;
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
  // Neighbouring zeros of both signs test the total order, in which -0 sorts before +0.
  p.pixels[10] = -0.0f;
  p.pixels[11] = 0.0f;
  const auto n = static_cast<std::uint32_t>(w * h);
  const std::vector<float> values(p.pixels.begin(), p.pixels.end());
  // Radius 24 fills the kernel's 49-value window. That is wider than the 45 by 31 plane in both
  // directions, so clamped edge values are repeated in every window.
  for (const std::uint32_t r : {1u, 3u, 24u}) {
    std::vector<std::uint32_t> words{n, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1u, r};
    const auto rows = run_kernel("median_h", words, {values, std::vector<float>(n)}, n);
    const auto both = run_kernel("median_v", words, {rows[1], std::vector<float>(n)}, n);
    const Plane cpu = pipeline::local::median_hv(p, r);
    for (std::size_t i = 0; i < n; ++i) {
      // Compares bits because == would accept -0 for +0.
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

// The macro is this file's own (the group's test files share a batch).
#undef NEED_DEVICE
