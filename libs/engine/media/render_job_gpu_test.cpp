// The media layer's develop render: the GPU first where it renders the
// request itself, the CPU pipeline when it declines or falls back, with
// the fall-back's reason handed back.
#include <gtest/gtest.h>

#include <functional>

#include "engine/media/render_job.hpp"
#include "gpu/service.hpp"

namespace render_job_gpu_test {

using namespace engine::media;
namespace ds = develop::settings;

// A device that renders a 4 × 3 image of one colour, or falls back as told.
class ScriptedDevice : public gpu::Context {
 public:
  // Counts attempts, not successes: it goes up before the failure is looked at, so a render that
  // falls back counts as well.
  int renders = 0;
  std::optional<gpu::Failure> failure;

  std::string adapter_name() const override { return "Scripted"; }
  std::string backend() const override { return "Vulkan"; }
  gpu::PassResult render(const std::shared_ptr<const raster::Image<raster::Rgb>>&, const pipeline::SourceInfo&,
                         const ds::DevelopSettings&, const pipeline::RenderRequest&, pipeline::StageCache*) override {
    ++renders;
    // The reason goes in the second slot and the picture stays empty, which makes the caller
    // render on the CPU.
    if (failure) return gpu::PassResult{std::nullopt, failure, std::nullopt};
    pipeline::Rendered r;
    // The requested box is ignored. The tests ask for 64 × 48, so a 4 × 3 picture in this colour
    // can be told from a CPU render of the grey source.
    r.image = raster::Image<raster::Rgba8>::filled(4, 3, raster::Rgba8{10, 20, 30, 255});
    r.histogram = raster::histogram::Histogram::of_srgb8(r.image);
    return gpu::PassResult{std::move(r), std::nullopt, std::nullopt};
  }
  void clear_stages(pipeline::StageCache&) override {}
  std::uint64_t stage_bytes(pipeline::StageCache&) override { return 0; }
  void trim_pool(std::uint64_t) override {}
  void set_pool_limit(std::uint64_t) override {}
  std::array<std::uint64_t, 3> memory() const override { return {0, 0, 0}; }
  void release_shared_source() override {}
  std::uint64_t shared_source_bytes() const override { return 0; }
};

// Puts the device behind the GPU service and returns the same object, so a test can set its
// failure or read its count after it is installed. The service keeps a share through the lambda,
// and the tests end with reset(nullptr) to let it go.
std::shared_ptr<ScriptedDevice> scripted_device() {
  auto dev = std::make_shared<ScriptedDevice>();
  gpu::testing::reset([dev] { return std::expected<std::shared_ptr<gpu::Context>, std::string>(dev); });
  return dev;
}

SceneImage grey_source() {
  return std::make_shared<const raster::Image<raster::Rgb>>(
      raster::Image<raster::Rgb>::filled(40, 30, raster::Rgb{0.2f, 0.2f, 0.2f}));
}

RenderOptions box_of(std::uint64_t w, std::uint64_t h) {
  RenderOptions o;
  o.width = w;
  o.height = h;
  return o;
}

// A missing picture gives false, and the width is compared before the first pixel is read.
bool from_device(const Developed& d) {
  return d.rendered && d.rendered->image.width == 4 && d.rendered->image.pixels.front() == raster::Rgba8{10, 20, 30, 255};
}

TEST(MediaGpu, TriedOnlyForWhatTheGpuRenders) {
  struct Case {
    const char* name;
    bool allowed;
    std::function<void(ds::DevelopSettings&, RenderOptions&)> edit;
    bool tried;
  };
  // A mask's refinement rules the GPU out just when the mask is visible: the same refine of 30 is
  // declined in one row and rendered in the next.
  const Case cases[] = {
      {"plain", true, [](ds::DevelopSettings&, RenderOptions&) {}, true},
      {"caller does not allow it", false, [](ds::DevelopSettings&, RenderOptions&) {}, false},
      {"3D LUT profile", true, [](ds::DevelopSettings& s, RenderOptions&) { s.profile.id = "lut:film"; }, false},
      {"refined visible mask", true,
       [](ds::DevelopSettings& s, RenderOptions&) {
         ds::Mask m;
         m.refine = 30;
         s.masks.push_back(m);
       },
       false},
      {"refined hidden mask", true,
       [](ds::DevelopSettings& s, RenderOptions&) {
         ds::Mask m;
         m.refine = 30;
         m.visible = false;
         s.masks.push_back(m);
       },
       true},
      {"soft proof", true, [](ds::DevelopSettings&, RenderOptions& o) { o.proof = pipeline::output::Proof{}; }, false},
  };
  for (const auto& c : cases) {
    // A fresh device per case starts the count at 0, so the expected 1 or 0 belongs to this case
    // alone.
    const auto dev = scripted_device();
    ds::DevelopSettings s;
    RenderOptions o = box_of(64, 48);
    c.edit(s, o);
    const Developed d = develop_reporting(grey_source(), SourceInfo{}, s, o, nullptr, c.allowed);
    EXPECT_EQ(dev->renders, c.tried ? 1 : 0) << c.name;
    ASSERT_TRUE(d.rendered) << c.name;
    EXPECT_EQ(from_device(d), c.tried) << c.name;
    // A declined request is no fall-back: the picture comes from the CPU and there is still no
    // note.
    EXPECT_EQ(d.gpu_note, std::nullopt) << c.name;
  }
  gpu::testing::reset(nullptr);
}

TEST(MediaGpu, AFallBackRendersOnTheCpuAndSaysWhy) {
  const auto dev = scripted_device();
  dev->failure = gpu::Failure{"a 300 MiB buffer exceeds the device's 256 MiB storage-buffer limit", 0};
  pipeline::StageCache cache;
  const Developed d = develop_reporting(grey_source(), SourceInfo{}, {}, box_of(64, 48), &cache, true);
  EXPECT_EQ(dev->renders, 1);
  ASSERT_TRUE(d.rendered);
  EXPECT_FALSE(from_device(d));
  // The 40 × 30 source has the box's 4:3 shape, so it fills the 64 × 48 box exactly at a scale of
  // 1.6.
  EXPECT_EQ(d.rendered->image.width, 64u);  // the CPU pipeline's render of the box
  EXPECT_EQ(d.gpu_note, "GPU render: a 300 MiB buffer exceeds the device's 256 MiB storage-buffer limit");
  // Declined renders (the GPU switched off) carry no note.
  gpu::set_enabled(false);
  const Developed off = develop_reporting(grey_source(), SourceInfo{}, {}, box_of(64, 48), nullptr, true);
  // Still the one attempt from the first render: a switched-off GPU is not asked at all.
  EXPECT_EQ(dev->renders, 1);
  ASSERT_TRUE(off.rendered);
  EXPECT_EQ(off.gpu_note, std::nullopt);
  gpu::testing::reset(nullptr);
}

}  // namespace render_job_gpu_test
