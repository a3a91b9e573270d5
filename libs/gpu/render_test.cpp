// The GPU render against the CPU pipeline on a Vulkan device (Mesa's
// software device where there is no GPU), through the service's front door;
// skipped plainly where there is no Vulkan device at all.
#include "gpu/render.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/pool.hpp"
#include "base/testing.hpp"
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
    // The settings folder lasts as long as the test program, then goes.
    static const base::testing::TempDir dir("ov-gpu-render-test");
    ::setenv("OMBREVALIS_CONFIG_DIR", dir.path().c_str(), 1);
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
  req.width = 256;
  req.height = 256;
  for (const auto& scene : library) {
    const auto src = std::make_shared<const Image<Rgb>>(scene.render_fit(320));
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
  // A validation error caught by the render's scopes: this render falls
  // back and the GPU is taken out of use.
  install();
  gpu::render::testing::inject(gpu::render::testing::Fault::Validation);
  EXPECT_EQ(reason_of(gpu::try_render(src, info, {}, box(96), nullptr)),
            "GPU render: device error: a test fault; the GPU is not used again");
  EXPECT_EQ(gpu::unavailable_reason(), "stopped after a GPU failure: device error: a test fault");
  // A lost device: the handler's reason is the one the GPU stops with.
  install();
  gpu::render::testing::inject(gpu::render::testing::Fault::DeviceLost);
  EXPECT_EQ(reason_of(gpu::try_render(src, info, {}, box(96), nullptr)),
            "GPU render: device error: device lost: a test fault; the GPU is not used again");
  EXPECT_EQ(gpu::unavailable_reason(), "stopped after a GPU failure: device lost (Unknown): a test fault");
  EXPECT_EQ(reason_of(gpu::try_render(src, info, {}, box(96), nullptr)), "(declined)");
  // Renders on other threads meanwhile are not affected by one thread's
  // caught error.
  install();
  std::optional<std::string> other_thread = "(not run)";
  gpu::render::testing::inject(gpu::render::testing::Fault::OutOfMemory);
  std::thread([&] { other_thread = reason_of(gpu::try_render(src, info, {}, box(96), nullptr)); }).join();
  EXPECT_EQ(other_thread, std::nullopt);
  EXPECT_EQ(reason_of(gpu::try_render(src, info, {}, box(96), nullptr)),
            "GPU render: out of device memory: a test fault");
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

TEST(GpuRender, OrientationMapsCopyTheCpuOrientation) {
  const auto src = Image<Rgb>::from_fn(5, 3, [](std::uint64_t x, std::uint64_t y) {
    return Rgb{static_cast<float>(x), static_cast<float>(y), 0.0f};
  });
  for (const auto o : geom::kAllOrientations) {
    const auto want = src.oriented(o);
    const auto m = gpu::render::orient_map(o, src.width, src.height);
    for (std::uint64_t y = 0; y < want.height; ++y) {
      for (std::uint64_t x = 0; x < want.width; ++x) {
        const std::int64_t sx = m[0] * std::int64_t(x) + m[1] * std::int64_t(y) + m[2];
        const std::int64_t sy = m[3] * std::int64_t(x) + m[4] * std::int64_t(y) + m[5];
        ASSERT_EQ(want.get(x, y), src.get(static_cast<std::uint64_t>(sx), static_cast<std::uint64_t>(sy)))
            << "orientation " << int(o) << " at " << x << ", " << y;
      }
    }
  }
}

TEST(GpuRender, CoverageMaskRows) {
  // An identity warp covers every pixel: a 33-pixel row has two words, the
  // second using its lowest bit only.
  pl::optics::Warp w;
  w.w = 33;
  w.h = 4;
  w.k1 = 1e-9;
  const auto words = gpu::render::coverage_mask(w, geom::Affine::identity(), 33, 4);
  ASSERT_EQ(words.size(), 8u);
  EXPECT_EQ(words[0], 0xffffffffu);
  EXPECT_EQ(words[1], 1u);
  // Shifted half the image away, the left half of the output has no source.
  const geom::Affine shift{{1.0, 0.0, 0.0, 1.0, -40.0, 0.0}};
  const auto half = gpu::render::coverage_mask(w, shift, 33, 4);
  EXPECT_EQ(half[0], 0u);
}

// Geometry on the device: orientations, straighten and crop, reduction, and
// the lens and perspective warp, against the CPU sampling.
TEST(GpuRender, GeometryMatchesTheCpu) {
  NEED_CONTEXT();
  install();
  pl::SourceInfo info;
  info.scene_referred = true;
  const auto src = scene_source(13, 300);
  std::vector<ds::DevelopSettings> cases;
  for (const auto o : {geom::Orientation::Rotate90, geom::Orientation::Transverse, geom::Orientation::FlipV}) {
    ds::DevelopSettings s;
    s.orientation = o;
    cases.push_back(s);
  }
  {
    ds::DevelopSettings s;
    s.crop.geometry.angle = -4.0;
    s.crop.geometry.rect = {0.1, 0.2, 0.8, 0.7};
    cases.push_back(s);
  }
  {
    ds::DevelopSettings s;  // distortion, vignetting and lateral CA
    s.optics.distortion = 30;
    s.optics.vignetting = -40;
    s.optics.ca_red = 20;
    s.optics.ca_blue = -15;
    cases.push_back(s);
  }
  {
    ds::DevelopSettings s;  // perspective: the warped edge is blank grey
    s.geometry.vertical = 35;
    s.geometry.rotate = 3;
    cases.push_back(s);
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    for (const std::uint64_t side : {300u, 120u}) {  // 120: reduced first
      const auto cpu = pl::render(*src, info, cases[k], box(side));
      pl::StageCache cache;
      const auto g = on_gpu(src, info, cases[k], box(side), &cache);
      ASSERT_TRUE(g) << "case " << k;
      ASSERT_EQ(g->image.width, cpu.image.width) << "case " << k;
      ASSERT_EQ(g->image.height, cpu.image.height) << "case " << k;
      EXPECT_LE(max_diff(g->image, cpu.image), 1) << "case " << k << " at " << side;
    }
  }
}

// Mask kinds and combinations on the device (and the kinds the CPU computes
// for it), with a mask overlay, against the CPU render.
TEST(GpuRender, MasksMatchTheCpu) {
  NEED_CONTEXT();
  install();
  pl::SourceInfo info;
  info.scene_referred = true;
  const auto src = scene_source(21, 260);
  auto component = [](ds::MaskShape shape, ds::MaskOp op = ds::MaskOp::Add, bool invert = false) {
    ds::MaskComponent c;
    c.shape = std::move(shape);
    c.op = op;
    c.invert = invert;
    return c;
  };
  ds::DevelopSettings s;
  ds::Mask radial;  // a radial minus a luminance range, inverted, at half amount
  radial.id = 7;
  radial.components.push_back(component(ds::shape::Radial{{0.4, 0.5}, 0.3, 0.2, 25.0, 40.0, false}));
  radial.components.push_back(component(ds::shape::LuminanceRange{0.6, 0.9, 0.1, 0.05}, ds::MaskOp::Subtract));
  radial.invert = true;
  radial.adjust.amount = 50;
  radial.adjust.exposure = 0.8;
  radial.adjust.temp = 20;
  s.masks.push_back(radial);
  ds::Mask hidden;  // not evaluated
  hidden.id = 8;
  hidden.visible = false;
  hidden.components.push_back(component(ds::shape::Linear{{0, 0}, {1, 1}}));
  hidden.adjust.exposure = 3;
  s.masks.push_back(hidden);
  ds::Mask colour;  // a colour range intersected with an inverted linear gradient
  colour.id = 9;
  colour.components.push_back(component(ds::shape::ColorRange{{{0.6, 0.05, 0.08}, {0.4, -0.05, 0.02}}, 30.0}));
  colour.components.push_back(component(ds::shape::Linear{{0.2, 0.2}, {0.8, 0.6}}, ds::MaskOp::Intersect, true));
  colour.adjust.saturation = -60;
  colour.adjust.clarity = 40;
  s.masks.push_back(colour);
  ds::Mask first_intersect;  // only an intersect: nothing
  first_intersect.id = 10;
  first_intersect.components.push_back(component(ds::shape::Linear{{0, 0}, {1, 0}}, ds::MaskOp::Intersect));
  first_intersect.adjust.exposure = -2;
  s.masks.push_back(first_intersect);
  ds::Mask brush;  // a stroke, a soft one and an erasing one on the device
  brush.id = 11;
  ds::BrushStroke stroke;
  stroke.points = {{0.2, 0.7}, {0.5, 0.8}, {0.7, 0.75}};
  stroke.size = 0.05;
  ds::shape::Brush b;
  b.strokes.push_back(stroke);
  stroke.points = {{0.6, 0.2}, {0.65, 0.4}};
  stroke.flow = 40;
  stroke.density = 70;
  stroke.feather = 90;
  b.strokes.push_back(stroke);
  stroke.points = {{0.45, 0.6}, {0.5, 0.9}};
  stroke.erase = true;
  b.strokes.push_back(stroke);
  brush.components.push_back(component(b));
  ds::Mask auto_brush;  // a stroke that masks itself, then an erasing one across it, inverted
  auto_brush.id = 12;
  ds::BrushStroke self;
  self.points = {{0.3, 0.3}, {0.4, 0.35}, {0.5, 0.5}};
  self.size = 0.04;
  self.auto_mask = true;
  ds::shape::Brush ab;
  ab.strokes.push_back(self);
  ds::BrushStroke eraser;
  eraser.points = {{0.35, 0.2}, {0.35, 0.5}};
  eraser.size = 0.02;
  eraser.erase = true;
  ab.strokes.push_back(eraser);
  auto_brush.components.push_back(component(ab, ds::MaskOp::Add, true));
  auto_brush.adjust.exposure = -1;
  s.masks.push_back(auto_brush);
  brush.adjust.exposure = 1;
  s.masks.push_back(brush);
  const auto plain = box(240);
  EXPECT_LE(max_diff(on_gpu(src, info, s, plain)->image, pl::render(*src, info, s, plain).image), 1);
  pl::RenderRequest shown = plain;
  shown.overlay = pl::visualize::MaskOverlay{{255, 0, 0}, 60, pl::visualize::MaskView::Color, 9};
  EXPECT_LE(max_diff(on_gpu(src, info, s, shown)->image, pl::render(*src, info, s, shown).image), 1);
  shown.overlay = pl::visualize::MaskOverlay{{255, 0, 255}, 100, pl::visualize::MaskView::Color, 12};
  EXPECT_LE(max_diff(on_gpu(src, info, s, shown)->image, pl::render(*src, info, s, shown).image), 1);
  shown.overlay = pl::visualize::MaskOverlay{{0, 255, 0}, 80, pl::visualize::MaskView::Color, 8};  // hidden
  EXPECT_LE(max_diff(on_gpu(src, info, s, shown)->image, pl::render(*src, info, s, shown).image), 1);
}

// Red eyes on the device: a red disc repaired as the CPU repairs it, with a
// pet eye and its catchlight beside it.
TEST(GpuRender, RedEyesMatchTheCpu) {
  NEED_CONTEXT();
  install();
  pl::SourceInfo info;
  info.scene_referred = true;
  auto img = Image<Rgb>::from_fn(200, 150, [](std::uint64_t x, std::uint64_t y) {
    const double d1 = std::hypot(double(x) - 60.0, double(y) - 70.0);
    const double d2 = std::hypot(double(x) - 140.0, double(y) - 70.0);
    if (d1 < 8.0) return Rgb{0.6f, 0.05f, 0.05f};
    if (d2 < 8.0) return Rgb{0.3f, 0.35f, 0.1f};
    return Rgb{0.25f + 0.001f * float(x), 0.2f, 0.18f};
  });
  const auto src = std::make_shared<const Image<Rgb>>(std::move(img));
  ds::DevelopSettings s;
  ds::RedEye human;
  human.center = {0.3, 70.0 / 150.0};
  human.rx = 0.06;
  human.ry = 0.06;
  ds::RedEye pet;
  pet.center = {0.7, 70.0 / 150.0};
  pet.rx = 0.06;
  pet.ry = 0.06;
  pet.pet = true;
  pet.catchlight = ds::Point{0.3, -0.3};
  s.red_eye = {human, pet};
  const auto cpu = pl::render(*src, info, s, box(200));
  const auto g = on_gpu(src, info, s, box(200));
  ASSERT_TRUE(g);
  EXPECT_LE(max_diff(g->image, cpu.image), 1);
  EXPECT_NE(cpu.image.pixels, pl::render(*src, info, {}, box(200)).image.pixels);  // the repair shows
}

}  // namespace render_test

namespace render_test {

// A plane of values from a small hash (deterministic).
pl::Plane noise_plane(std::uint64_t w, std::uint64_t h, std::uint32_t seed, float lo, float hi) {
  return pl::Plane::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    std::uint32_t v = static_cast<std::uint32_t>(x * 73856093u ^ y * 19349663u ^ seed * 83492791u);
    v ^= v >> 13;
    v *= 0x5bd1e995u;
    v ^= v >> 15;
    return lo + (hi - lo) * static_cast<float>(v & 0xffffu) / 65535.0f;
  });
}

TEST(GpuRender, CrossGuidedFilterMatchesTheCpu) {
  NEED_CONTEXT();
  const std::uint64_t w = 97, h = 61;
  // A guide with an edge down the middle and texture, in EV.
  const pl::Plane edged = pl::Plane::from_fn(w, h, [&](std::uint64_t x, std::uint64_t y) {
    return (x < w / 2 ? -2.0f : 1.5f) + 0.1f * static_cast<float>((x * 7 + y * 3) % 5);
  });
  const pl::Plane flat = pl::Plane::filled(w, h, 0.7f);
  struct Case {
    const char* name;
    pl::Plane guide, input;
    float sigma;
  };
  const Case cases[] = {
      {"edged guide", edged, noise_plane(w, h, 1, 0.0f, 1.0f), 3.0f},
      {"wide sigma", edged, noise_plane(w, h, 2, 0.0f, 1.0f), 12.5f},
      {"noisy guide", noise_plane(w, h, 3, -6.0f, 4.0f), noise_plane(w, h, 4, 0.0f, 1.0f), 1.0f},
      {"constant guide", flat, noise_plane(w, h, 5, 0.0f, 1.0f), 2.0f},
      {"no blur", edged, noise_plane(w, h, 6, -0.5f, 1.5f), 0.3f},
      {"out of range input", edged, noise_plane(w, h, 7, -2.0f, 3.0f), 4.0f},
      {"zeros", edged, pl::Plane::filled(w, h, 0.0f), 3.0f},
      {"ones", edged, pl::Plane::filled(w, h, 1.0f), 3.0f},
  };
  for (const auto& c : cases) {
    const auto q = pl::masks::guided_cross(c.guide, c.input, c.sigma, 0.02f);
    const auto got = gpu::render::testing::guided_cross(*shared_context(), c.guide, c.input, c.sigma, 0.02f);
    ASSERT_TRUE(got) << c.name;
    ASSERT_EQ(got->size(), q.pixels.size()) << c.name;
    float worst = 0.0f;
    for (std::size_t i = 0; i < q.pixels.size(); ++i) {
      const float want = std::max(c.input.pixels[i], q.pixels[i]);
      worst = std::max(worst, std::abs((*got)[i] - want));
    }
    EXPECT_LE(worst, 2e-5f) << c.name;
  }
}

TEST(GpuRender, BrushAuxLaysOutStrokesThenDabs) {
  pl::masks::BrushDabs a;
  a.dabs = {{10.0, 20.0}, {14.0, 18.0}};
  a.radius = 3.0;
  a.hard = 1.5;
  a.flow = 0.5f;
  a.density = 0.8f;
  a.erase = true;
  pl::masks::BrushDabs empty;
  empty.radius = 2.0;
  empty.auto_mask = true;
  for (const bool honour : {true, false}) {
    const auto aux = gpu::render::brush_aux({a, empty}, honour);
    ASSERT_EQ(aux.size(), 24u + 4u);
    EXPECT_EQ(aux[0], 24.0f);
    EXPECT_EQ(aux[1], 2.0f);
    EXPECT_EQ(aux[6], honour ? 1.0f : 0.0f);
    EXPECT_EQ((std::vector<float>(aux.begin() + 7, aux.begin() + 11)), (std::vector<float>{7.0f, 15.0f, 17.0f, 23.0f}));
    EXPECT_EQ(aux[11], 0.0f);
    // A stroke without dabs has an empty box and never touches a pixel.
    EXPECT_EQ(aux[12 + 0], 28.0f);
    EXPECT_EQ(aux[12 + 1], 0.0f);
    EXPECT_TRUE(std::isinf(aux[12 + 7]) && aux[12 + 7] > 0 && std::isinf(aux[12 + 9]) && aux[12 + 9] < 0);
    EXPECT_EQ(aux[12 + 11], 1.0f);
    EXPECT_EQ((std::vector<float>(aux.begin() + 24, aux.end())), (std::vector<float>{10.0f, 20.0f, 14.0f, 18.0f}));
  }
}

}  // namespace render_test
