/*
 * Drives the GPU service through a scripted FakeContext, so the fall-back paths run without a
 * graphics card. Service tests begin with gpu::testing::reset, mostly through install_fake(),
 * because the switches, the failure latch and the device cell are process-wide and would carry
 * over from the test before. The render() helper makes one try_render call and reason_of() reduces
 * its outcome to a comparable text. EnvironmentVeto and the back-end test check plain functions
 * and need no reset.
 */
#include "gpu/service.hpp"

#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "gpu/backend.hpp"

namespace {

using gpu::Failure;
using gpu::PassResult;

// A device whose next render gives back what the test scripted.
class FakeContext : public gpu::Context {
 public:
  // Called once per render. The default is a 4 by 3 image without a failure, which try_render
  // passes on as a success.
  std::function<PassResult()> next = [] { return PassResult{image(4, 3), {}, {}}; };
  int renders = 0;
  int clears = 0;
  // Keeps the sizes in call order, so a test can also see trims made by the service itself.
  std::vector<std::uint64_t> trims;
  std::uint64_t limit = 0;
  bool released = false;

  static std::optional<pipeline::Rendered> image(std::uint64_t w, std::uint64_t h) {
    pipeline::Rendered r;
    r.image = raster::Image<raster::Rgba8>::filled(w, h, raster::Rgba8{10, 20, 30, 255});
    return r;
  }
  std::string adapter_name() const override { return "Fake"; }
  std::string backend() const override { return "Vulkan"; }
  PassResult render(const std::shared_ptr<const raster::Image<raster::Rgb>>&, const pipeline::SourceInfo&,
                    const develop::settings::DevelopSettings&, const pipeline::RenderRequest&,
                    pipeline::StageCache*) override {
    ++renders;
    return next();
  }
  void clear_stages(pipeline::StageCache&) override { ++clears; }
  // This 7, the {1, 2, 3} and the 11 below are distinct fixed values, so a test can see that the
  // service passes them through unchanged.
  std::uint64_t stage_bytes(pipeline::StageCache&) override { return 7; }
  void trim_pool(std::uint64_t bytes) override { trims.push_back(bytes); }
  void set_pool_limit(std::uint64_t bytes) override { limit = bytes; }
  std::array<std::uint64_t, 3> memory() const override { return {1, 2, 3}; }
  void release_shared_source() override { released = true; }
  std::uint64_t shared_source_bytes() const override { return 11; }
};

// The creator hands out the same object that is returned, so a test can script and inspect the
// very context the service uses. The device itself is not created until something calls device().
std::shared_ptr<FakeContext> install_fake() {
  auto fake = std::make_shared<FakeContext>();
  gpu::testing::reset([fake]() -> std::expected<std::shared_ptr<gpu::Context>, std::string> { return fake; });
  return fake;
}

const auto kSource = std::make_shared<const raster::Image<raster::Rgb>>(
    raster::Image<raster::Rgb>::filled(4, 3, raster::Rgb{0.2f, 0.2f, 0.2f}));

gpu::Outcome render(pipeline::StageCache* cache = nullptr, pipeline::RenderRequest request = {}) {
  return gpu::try_render(kSource, pipeline::SourceInfo{}, develop::settings::DevelopSettings{}, request, cache);
}

// Tells three outcomes apart: "(rendered)" for an image, no value for a render that was declined,
// and the text for one that failed.
std::optional<std::string> reason_of(const gpu::Outcome& o) {
  const auto* f = std::get_if<gpu::Fallback>(&o);
  return f ? f->reason : std::optional<std::string>("(rendered)");
}

// " off " shows the trimming and "OFF" the case sensitivity; the unset value with the back end off
// shows a veto that does not come from the variable.
TEST(GpuService, EnvironmentVeto) {
  const struct {
    std::optional<std::string> value;
    bool backend_off;
    bool vetoed;
  } cases[] = {
      {" off ", false, true}, {"OFF", false, false}, {"false", false, true}, {"0", false, true},
      {"no", false, true},    {"1", false, false},   {std::nullopt, false, false}, {std::nullopt, true, true},
      {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu::env_vetoed(c.value, c.backend_off), c.vetoed) << c.value.value_or("(unset)");
}

TEST(GpuService, ReasonTexts) {
  // The empty creator is never called here, since the veto makes ready() true at once and stops
  // enabled().
  gpu::testing::reset(nullptr, "false");
  EXPECT_TRUE(gpu::ready());  // at once, no device ever made
  EXPECT_FALSE(gpu::enabled());
  EXPECT_EQ(gpu::unavailable_reason(), "disabled by OMBREVALIS_GPU=0");
  EXPECT_EQ(gpu::switched_off(), "disabled by OMBREVALIS_GPU=0");
  gpu::testing::reset(nullptr, std::nullopt, true);
  EXPECT_EQ(gpu::unavailable_reason(), "disabled by OMBREVALIS_GPU_BACKEND=off");

  // Capitals do not veto; a creation that fails gives its text as the reason.
  gpu::testing::reset(
      [] { return std::expected<std::shared_ptr<gpu::Context>, std::string>(std::unexpected("no adapter here")); },
      "OFF");
  EXPECT_EQ(gpu::switched_off(), std::nullopt);
  EXPECT_EQ(gpu::unavailable_reason(), std::nullopt);  // not tried yet
  EXPECT_FALSE(gpu::ready());
  // available() is the call that runs the creator; it fails, which still settles the cell, so
  // ready() turns true on the next line.
  EXPECT_FALSE(gpu::available());
  EXPECT_TRUE(gpu::ready());
  EXPECT_EQ(gpu::unavailable_reason(), "no adapter here");
  // device() gives null before any pass runs, so the creation error shows up in
  // unavailable_reason() but not in the outcome.
  EXPECT_EQ(reason_of(render()), std::nullopt);  // declined
  EXPECT_EQ(gpu::adapter_name(), std::nullopt);

  gpu::set_enabled(false);
  EXPECT_EQ(gpu::switched_off(), "disabled by the GPU rendering preference (app.gpu)");
  // The preference hides "no adapter here", because the switches are looked at before the creation
  // result.
  EXPECT_EQ(gpu::unavailable_reason(), "disabled by the GPU rendering preference (app.gpu)");
  gpu::set_enabled(true);

  auto fake = install_fake();
  EXPECT_TRUE(gpu::available());
  EXPECT_EQ(gpu::adapter_name(), "Fake (Vulkan)");
  EXPECT_EQ(fake->limit, gpu::DEFAULT_POOL_LIMIT);
  EXPECT_EQ(gpu::memory(), (std::array<std::uint64_t, 3>{1, 2, 3}));
  pipeline::StageCache cache;
  EXPECT_EQ(gpu::stage_bytes(cache), 7u);
  EXPECT_EQ(gpu::shared_source_bytes(), 11u);
  gpu::set_pool_limit(1000);
  EXPECT_EQ(fake->limit, 1000u);
  gpu::trim_pool(0);
  EXPECT_TRUE(fake->released);
  // The 1000 comes from set_pool_limit, which trims to its new limit; the 0 comes from the direct
  // call.
  EXPECT_EQ(fake->trims, (std::vector<std::uint64_t>{1000, 0}));
}

TEST(GpuService, RequestsTheGpuDoesNotProduceAreDeclined) {
  auto fake = install_fake();
  pipeline::RenderRequest deep;
  deep.output = 1;
  pipeline::RenderRequest proof;
  proof.proof = pipeline::output::Proof{};
  pipeline::RenderRequest hdr;
  hdr.overlay = pipeline::visualize::HdrOverlay{};
  for (const auto& r : {deep, proof, hdr}) EXPECT_EQ(reason_of(render(nullptr, r)), std::nullopt);
  // Shows that the three requests were turned away before reaching the context.
  EXPECT_EQ(fake->renders, 0);
  const auto ok = render();
  ASSERT_TRUE(std::holds_alternative<pipeline::Rendered>(ok));
  EXPECT_EQ(std::get<pipeline::Rendered>(ok).image.width, 4u);
}

TEST(GpuService, FailuresFallBackWithTheirReasons) {
  struct Case {
    std::optional<Failure> recorded, scopes;
    bool image;
    std::string reason;
    bool broken;
    std::vector<std::uint64_t> trims;
  };
  // Kind 3 latches the GPU as broken when it is chosen as the failure, so the cases also show when
  // it is not chosen.
  const Failure validation{"device error: bad binding", 3};
  const Case cases[] = {
      // A limit recorded by the render wins over what the scopes saw after it.
      {Failure{"buffer of 9 GB is over the device limit", 0}, validation, false,
       "GPU render: buffer of 9 GB is over the device limit", false, {}},
      // A failed check is overruled by the device's own error.
      {Failure{"all black", 2}, validation, true, "4\u00D73: device error: bad binding; the GPU is not used again", true,
       {}},
      {Failure{"all black", 2}, std::nullopt, true, "4\u00D73: all black", false, {}},
      {std::nullopt, Failure{"out of device memory: 2 GB", 1}, true, "4\u00D73: out of device memory: 2 GB", false, {0}},
      {std::nullopt, std::nullopt, false, "GPU render: no image came back", false, {}},
  };
  for (const Case& c : cases) {
    // A fresh reset for each case: the second one breaks the GPU, and without it the cases after
    // that would be declined.
    auto fake = install_fake();
    // Capturing `c` by reference holds because this function is replaced or dropped before the
    // iteration's case goes out of use.
    fake->next = [&] { return PassResult{c.image ? FakeContext::image(4, 3) : std::nullopt, c.recorded, c.scopes}; };
    pipeline::StageCache cache;
    EXPECT_EQ(reason_of(render(&cache)), c.reason);
    EXPECT_EQ(gpu::last_fallback(), c.reason);
    EXPECT_EQ(!gpu::enabled(), c.broken) << c.reason;
    EXPECT_EQ(fake->trims, c.trims) << c.reason;
    // Stages are cleared when the pass reports a failure. The "no image" case reports none, so it
    // alone expects 0.
    EXPECT_EQ(fake->clears, c.reason.find("no image") == std::string::npos ? 1 : 0) << c.reason;
    if (!c.broken) {
      // Still usable: the next render runs on the device again.
      fake->next = [] { return PassResult{FakeContext::image(2, 2), {}, {}}; };
      EXPECT_TRUE(std::holds_alternative<pipeline::Rendered>(render()));
      // A successful render does not erase the reason of the last fallback.
      EXPECT_EQ(gpu::last_fallback(), c.reason);
    }
  }
}

TEST(GpuService, PanicsAndDeviceLossBreakTheGpuForTheRun) {
  auto fake = install_fake();
  fake->next = []() -> PassResult { base::panic("kernel table out of step"); };
  EXPECT_EQ(reason_of(render()), "a GPU render panicked; the GPU is not used again");
  EXPECT_EQ(gpu::unavailable_reason(), "stopped after a GPU failure: a GPU render panicked");
  // The latch is tested before the context is reached, so the render count stays at 1 and no
  // reason is given.
  EXPECT_EQ(reason_of(render()), std::nullopt);  // declined from now on
  EXPECT_EQ(fake->renders, 1);

  fake = install_fake();
  fake->next = [] {
    // Breaks the GPU in the middle of a pass that goes on to return a good image; the service must
    // still discard that image.
    gpu::mark_broken("device lost");
    return PassResult{FakeContext::image(4, 3), {}, {}};
  };
  EXPECT_EQ(reason_of(render()), "device failure during the render: stopped after a GPU failure: device lost");
  // The first failure's text has to survive a later one.
  gpu::mark_broken("a later failure");
  EXPECT_EQ(gpu::unavailable_reason(), "stopped after a GPU failure: device lost");
}

TEST(GpuService, ShutDownGate) {
  auto fake = install_fake();
  EXPECT_TRUE(gpu::wait_idle(std::chrono::milliseconds(0)));
  {
    auto work = gpu::exit::enter();
    ASSERT_TRUE(work);
    // Zero polls and returns at once; the 20 ms call waits its time out, because `work` is held by
    // this same thread.
    EXPECT_FALSE(gpu::wait_idle(std::chrono::milliseconds(0)));
    EXPECT_FALSE(gpu::wait_idle(std::chrono::milliseconds(20)));
  }
  EXPECT_TRUE(gpu::wait_idle(std::chrono::milliseconds(0)));
  gpu::begin_shutdown();
  EXPECT_TRUE(gpu::shutting_down());
  EXPECT_FALSE(gpu::exit::enter());
  // The gate refuses the render before device() is called, so no context exists and trim_pool
  // below returns without reaching the fake.
  EXPECT_EQ(reason_of(render()), std::nullopt);
  gpu::trim_pool(0);
  EXPECT_TRUE(fake->trims.empty());
  EXPECT_EQ(gpu::unavailable_reason(), "Kessimbra Veloro is closing");
  EXPECT_TRUE(gpu::wait_idle(std::chrono::milliseconds(0)));
}

TEST(GpuService, WarmUpCreatesTheDeviceOnce) {
  int made = 0;
  auto fake = std::make_shared<FakeContext>();
  gpu::testing::reset([&]() -> std::expected<std::shared_ptr<gpu::Context>, std::string> {
    // A plain int is enough: it is written before the cell settles under its mutex, and read after
    // ready() saw that under the same mutex.
    ++made;
    return fake;
  });
  gpu::warm_up();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // by the clock: a busy machine is waited for
  while (!gpu::ready() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gpu::ready());
  EXPECT_TRUE(gpu::available());
  // Finds the cell settled and starts no thread, so the creator's count stays at 1.
  gpu::warm_up();
  EXPECT_EQ(made, 1);
}

TEST(GpuBackend, ComputeBackends) {
  using gpu::backend::Backends;
  using gpu::backend::Choice;
  const Backends build{Backends::vulkan};
  EXPECT_EQ(gpu::backend::compute_backends(Choice{Choice::Kind::off, {}}, build), std::nullopt);
  EXPECT_EQ(gpu::backend::compute_backends(Choice{}, build), build);
  // The choice is cut down to what the build has: {vulkan, gl} against {vulkan} leaves {vulkan}.
  EXPECT_EQ(gpu::backend::compute_backends(Choice{Choice::Kind::set, Backends{Backends::vulkan | Backends::gl}}, build),
            build);
  // Nothing in common: the build's set, with a warning.
  EXPECT_EQ(gpu::backend::compute_backends(Choice{Choice::Kind::set, Backends{Backends::metal}}, build), build);
}

}  // namespace
