// The GPU render against the CPU pipeline on a Vulkan device (Mesa's
// software device where there is no GPU), through the service's front door;
// skipped plainly where there is no Vulkan device at all.
#include "gpu/render.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/pool.hpp"
#include "pipeline/render.hpp"
#include "scenes/scene.hpp"

namespace render_test {

namespace ds = develop::settings;
namespace pl = pipeline;
using raster::Image;
using raster::Rgb;
using raster::Rgba8;

std::shared_ptr<gpu::Context> shared_context() {
  static std::shared_ptr<gpu::Context> ctx = [] {
    ::setenv("OMBREVALIS_GPU_ALLOW_SOFTWARE", "1", 1);
    const auto dir = std::filesystem::temp_directory_path() / "ov-gpu-render-test";
    std::filesystem::create_directories(dir);
    ::setenv("OMBREVALIS_CONFIG_DIR", dir.c_str(), 1);
    auto made = gpu::render::create();
    if (!made) std::fprintf(stderr, "no GPU context: %s\n", made.error().c_str());
    return made ? *made : nullptr;
  }();
  return ctx;
}

// Through the service, with the shared context installed.
void install() {
  gpu::testing::reset([] { return std::expected<std::shared_ptr<gpu::Context>, std::string>(shared_context()); });
}

#define NEED_CONTEXT() \
  if (!shared_context()) GTEST_SKIP() << "no Vulkan device"

// The largest difference of two images' colour codes (alpha must be 255).
int max_diff(const Image<Rgba8>& a, const Image<Rgba8>& b) {
  int d = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) d = std::max(d, std::abs(int(a.pixels[i][k]) - int(b.pixels[i][k])));
    if (a.pixels[i][3] != 255) return 256;
  }
  return d;
}

// The GPU image of a render, or the fall-back's reason as a failure.
std::optional<pl::Rendered> on_gpu(const std::shared_ptr<const Image<Rgb>>& src, const pl::SourceInfo& info,
                                   const ds::DevelopSettings& s, const pl::RenderRequest& req,
                                   pl::StageCache* cache = nullptr) {
  auto out = gpu::try_render(src, info, s, req, cache);
  if (auto* r = std::get_if<pl::Rendered>(&out)) return std::move(*r);
  ADD_FAILURE() << "fell back: " << std::get<gpu::Fallback>(out).reason.value_or("(declined)");
  return std::nullopt;
}

// The edits of the CPU's scene test that the GPU renders itself, plus
// masks, colour operations and curves.
ds::DevelopSettings edited(std::uint32_t number) {
  ds::DevelopSettings d;
  d.wb.mode = ds::WbMode::Custom;
  d.wb.temp = 5200;
  d.wb.tint = 8;
  d.light.exposure = 0.2;
  d.light.contrast = 15;
  d.light.highlights = -40;
  d.light.shadows = 25;
  d.color.vibrance = 20;
  d.effects.clarity = 25;
  d.effects.dehaze = 10;
  d.effects.texture = 15;
  d.detail.nr_luminance = 20;
  d.detail.nr_color = 25;
  d.grading.shadows.hue = 220;
  d.grading.shadows.sat = 20;
  d.vignette.amount = -15;
  d.grain.amount = 10;
  d.crop.geometry.angle = 2.5;
  d.crop.geometry.rect = {0.05, 0.05, 0.9, 0.9};
  ds::Mask mask;
  mask.id = 1;
  ds::MaskComponent grad;
  grad.shape = ds::shape::Linear{{0.5, 0.0}, {0.5, 0.5}};
  mask.components.push_back(grad);
  mask.adjust.exposure = -0.5;
  mask.adjust.saturation = 20;
  d.masks.push_back(mask);
  if (number % 3 == 0) d.treatment = ds::Treatment::Bw;
  if (number % 4 == 1) {
    d.mixer.band(2).hue = 30;
    d.mixer.band(5).sat = -40;
  }
  return d;
}

TEST(GpuRender, DemoScenesMatchTheCpu) {
  NEED_CONTEXT();
  install();
  const auto library = scenes::demo_library();
  ASSERT_EQ(library.size(), 24u);
  pl::SourceInfo info;
  info.scene_referred = true;
  pl::RenderRequest req;
  req.width = 320;
  req.height = 320;
  for (const auto& scene : library) {
    const auto src = std::make_shared<const Image<Rgb>>(scene.render_fit(400));
    for (const bool edit : {false, true}) {
      const ds::DevelopSettings s = edit ? edited(scene.number) : ds::DevelopSettings{};
      const auto cpu = pl::render(*src, info, s, req);
      const auto gpu_r = on_gpu(src, info, s, req);
      ASSERT_TRUE(gpu_r) << "scene " << scene.number;
      ASSERT_EQ(gpu_r->image.width, cpu.image.width);
      ASSERT_EQ(gpu_r->image.height, cpu.image.height);
      // Within 32-bit float rounding: one code at most.
      EXPECT_LE(max_diff(gpu_r->image, cpu.image), 1) << "scene " << scene.number << (edit ? " edited" : "");
      EXPECT_EQ(gpu_r->histogram.total, cpu.histogram.total);
    }
  }
}

std::shared_ptr<const Image<Rgb>> scene_source(std::uint32_t number, std::uint64_t side) {
  return std::make_shared<const Image<Rgb>>(scenes::demo_scene(number)->render_fit(side));
}

pl::RenderRequest box(std::uint64_t side) {
  pl::RenderRequest r;
  r.width = side;
  r.height = side;
  return r;
}

std::optional<std::string> reason_of(const gpu::Outcome& o) {
  if (const auto* f = std::get_if<gpu::Fallback>(&o)) return f->reason.value_or("(declined)");
  return std::nullopt;
}

TEST(GpuRender, StatedCasesFallBack) {
  NEED_CONTEXT();
  install();
  pl::SourceInfo info;
  info.scene_referred = true;
  const auto src = scene_source(5, 200);
  // Deep output, a soft proof and the HDR overlay are declined without a reason.
  pl::RenderRequest deep = box(128);
  deep.output = 1;
  EXPECT_EQ(reason_of(gpu::try_render(src, info, {}, deep, nullptr)), "(declined)");
  pl::RenderRequest hdr = box(128);
  hdr.overlay = pl::visualize::HdrOverlay{};
  EXPECT_EQ(reason_of(gpu::try_render(src, info, {}, hdr, nullptr)), "(declined)");
  // An output over one storage buffer falls back for this render only.
  const auto big = std::make_shared<const Image<Rgb>>(Image<Rgb>::filled(4000, 3000, Rgb{0.2f, 0.2f, 0.2f}));
  EXPECT_EQ(reason_of(gpu::try_render(big, info, {}, box(4000), nullptr)),
            "GPU render: 4000\u00D73000 needs 138 MiB buffers, over the device's 128 MiB storage-buffer limit");
  EXPECT_TRUE(gpu::enabled());
  // A black result of 64 × 64 pixels is rendered on the CPU to be sure; 60 × 60 is kept.
  const auto black = std::make_shared<const Image<Rgb>>(Image<Rgb>::filled(64, 64, Rgb{0, 0, 0}));
  EXPECT_EQ(reason_of(gpu::try_render(black, info, {}, box(64), nullptr)),
            "GPU render: the GPU result is entirely black; rendering it on the CPU to be sure");
  const auto small_black = std::make_shared<const Image<Rgb>>(Image<Rgb>::filled(60, 60, Rgb{0, 0, 0}));
  EXPECT_EQ(reason_of(gpu::try_render(small_black, info, {}, box(60), nullptr)), std::nullopt);
  EXPECT_TRUE(gpu::enabled());
}

TEST(GpuRender, InjectedDeviceFaults) {
  NEED_CONTEXT();
  install();
  pl::SourceInfo info;
  info.scene_referred = true;
  const auto src = scene_source(7, 160);
  pl::StageCache cache;
  ASSERT_EQ(reason_of(gpu::try_render(src, info, {}, box(128), &cache)), std::nullopt);
  EXPECT_GT(gpu::stage_bytes(cache), 0u);
  // Out of memory: this render falls back, the stages are dropped, the GPU stays.
  gpu::render::testing::inject(gpu::render::testing::Fault::OutOfMemory);
  ds::DevelopSettings other;
  other.light.exposure = 0.5;
  EXPECT_EQ(reason_of(gpu::try_render(src, info, other, box(128), &cache)),
            "GPU render: out of device memory: a test fault");
  EXPECT_EQ(gpu::stage_bytes(cache), 0u);
  EXPECT_TRUE(gpu::enabled());
  EXPECT_EQ(reason_of(gpu::try_render(src, info, other, box(128), &cache)), std::nullopt);
  // A read-back time-out and a lost device take the GPU out of use.
  gpu::render::testing::inject(gpu::render::testing::Fault::ReadbackTimeout);
  EXPECT_EQ(reason_of(gpu::try_render(src, info, {}, box(96), nullptr)),
            "GPU render: readback failed: map callback: a test fault; the GPU is not used again");
  EXPECT_FALSE(gpu::enabled());
  install();
  gpu::render::testing::inject(gpu::render::testing::Fault::DeviceLost);
  EXPECT_EQ(reason_of(gpu::try_render(src, info, {}, box(96), nullptr)),
            "GPU render: device error: device lost (a test fault); the GPU is not used again");
  EXPECT_EQ(gpu::unavailable_reason(), "stopped after a GPU failure: device error: device lost (a test fault)");
  EXPECT_EQ(reason_of(gpu::try_render(src, info, {}, box(96), nullptr)), "(declined)");
}

TEST(GpuRender, StageCacheReusesWhatIsUnchanged) {
  NEED_CONTEXT();
  install();
  pl::SourceInfo info;
  info.scene_referred = true;
  const auto a = scene_source(2, 180), b = scene_source(11, 180), c = scene_source(19, 180);
  const auto req = box(150);
  pl::StageCache cache;
  auto sampled_of = [&](const std::shared_ptr<const Image<Rgb>>& src) -> const void* {
    auto st = cache.peek_extension<gpu::render::GpuStages>();
    const auto plan = pl::plan(*src, info, ds::DevelopSettings{}, req);
    const auto e = st ? st->find(plan.sample_key, src.get()) : std::nullopt;
    return e ? e->sampled.get() : nullptr;
  };
  // A, B, A: the third render finds A's entry.
  ASSERT_TRUE(on_gpu(a, info, {}, req, &cache));
  const void* first = sampled_of(a);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(on_gpu(b, info, {}, req, &cache));
  ASSERT_TRUE(on_gpu(a, info, {}, req, &cache));
  EXPECT_EQ(sampled_of(a), first);
  // A, B, C, A: A's entry is gone by the fourth render and A is sampled again.
  ASSERT_TRUE(on_gpu(b, info, {}, req, &cache));
  ASSERT_TRUE(on_gpu(c, info, {}, req, &cache));
  EXPECT_EQ(sampled_of(a), nullptr);
  ASSERT_TRUE(on_gpu(a, info, {}, req, &cache));
  EXPECT_NE(sampled_of(a), nullptr);
  // Changing only finish and plane settings reuses the stages and gives the
  // pixels of a render without a cache.
  ds::DevelopSettings s;
  s.light.shadows = 40;
  s.effects.clarity = 30;
  s.color.saturation = -20;
  const auto cached = on_gpu(a, info, s, req, &cache);
  const auto fresh = on_gpu(a, info, s, req, nullptr);
  ASSERT_TRUE(cached && fresh);
  EXPECT_EQ(cached->image.pixels, fresh->image.pixels);
  EXPECT_LE(cache.peek_extension<gpu::render::GpuStages>()->size(), 2u);
}

}  // namespace render_test
