// Denoise networks on the GPU: the plan's rules without a device, and the
// runner against the CPU executor on a Vulkan device (Mesa's software one
// where there is no GPU); skipped where there is no Vulkan device at all.
#include "gpu/nn.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <thread>

#include "base/testing.hpp"
#include "denoise/cpu.hpp"
#include "denoise/testing.hpp"
#include "denoise/tiles.hpp"
#include "gpu/service.hpp"
#include "gpu/vulkan.hpp"

namespace nn_test {

using denoise::net::Net;
using denoise::net::Op;
namespace nn = gpu::nn;

using denoise::testing::random_conv;
using denoise::testing::random_up;
using denoise::testing::random_values;

Net must(std::uint64_t channels, std::vector<Op> ops) {
  auto n = Net::make(channels, std::move(ops));
  if (!n) ADD_FAILURE() << n.error().text();
  return std::move(*n);
}

// A small U-shaped network: down, across with a skip join, up, out.
Net unet(std::mt19937& rng, std::uint64_t a, std::uint64_t b) {
  std::vector<Op> ops;
  // Value 0 is the network's input and the op at position i makes value i + 1. The trailing
  // numbers count those values, and they are what later ops pass as their source, so inserting an
  // op shifts every later source.
  ops.push_back(random_conv(rng, 0, std::nullopt, 4, a, 3, 0.1f));      // 1: a at level 0
  ops.push_back(Op::pool(1));                                           // 2: a at level 1
  ops.push_back(random_conv(rng, 2, std::nullopt, a, b, 3, 0.1f));      // 3: b at level 1
  ops.push_back(random_up(rng, 3, b, a));                               // 4: a at level 0
  // The join reads value 4 and value 1 together, each with a channels, hence 2 · a inputs: with a
  // = 8 it takes 16 channels and gives 8.
  ops.push_back(random_conv(rng, 4, std::uint64_t{1}, 2 * a, a, 3, 0.05f));  // 5: skip join
  // Depth-to-space turns 12 channels into 3 at twice the side (12 = 3 × 2 × 2), so the last
  // convolution must give exactly 12.
  ops.push_back(random_conv(rng, 5, std::nullopt, a, 12, 1, std::nullopt));  // 6: 12 at level 0
  ops.push_back(Op::shuffle(6));                                        // 7: 3 at level -1
  return must(4, std::move(ops));
}

// The shortest network that ends the way the kernels need. Passing leaky puts an activation on
// that last convolution, which is enough to have the plan refused.
Net plain_tail(std::uint64_t channels, std::optional<float> leaky = std::nullopt) {
  return must(channels, {Op::conv(0, std::nullopt, channels, 12, 1, std::vector<float>(12 * channels, 0.1f),
                                  std::vector<float>(12, 0.0f), leaky),
                         Op::shuffle(1)});
}

TEST(DenoiseGpuPlan, SlotsGoToTheBestFit) {
  std::vector<std::uint64_t> slots{100, 300, 200}, free{0, 1, 2};
  // Both 300 and 200 hold 150 bytes; the smaller, slot 2, is taken and leaves the free list.
  EXPECT_EQ(nn::plan::alloc(150, slots, free), 2u);
  EXPECT_EQ(free, (std::vector<std::uint64_t>{0, 1}));
  slots = {100, 300, 200};
  free = {0, 1, 2};
  // No free slot holds 400, so the largest one, slot 1, grows from 300 to 400 instead of a fourth
  // slot being added.
  EXPECT_EQ(nn::plan::alloc(400, slots, free), 1u);
  EXPECT_EQ(slots[1], 400u);
  EXPECT_EQ(free, (std::vector<std::uint64_t>{0, 2}));
  free.clear();
  // With nothing free a slot is appended, even though slot 2 would be large enough: slots in use
  // are not candidates.
  EXPECT_EQ(nn::plan::alloc(50, slots, free), 3u);
  EXPECT_EQ(slots.back(), 50u);
}

TEST(DenoiseGpuPlan, NetworksTheKernelsCannotRunAreRefused) {
  const std::uint64_t cap = 1ull << 31;
  auto error_of = [&](const Net& net, std::uint64_t tile) {
    auto l = nn::plan::layout(net, tile, cap);
    return l ? std::string("(planned)") : l.error();
  };
  // 1025 is refused and 1024 is planned, so the limit itself is allowed.
  EXPECT_EQ(error_of(plain_tail(4), 1025), "the tile is larger than the kernels' dispatches reach");
  EXPECT_EQ(error_of(plain_tail(4), 1024), "(planned)");
  EXPECT_EQ(error_of(plain_tail(3), 16), "the input channel count is not a multiple of 4");
  EXPECT_EQ(error_of(plain_tail(4, 0.1f), 16),
            "the network does not end in a 1 × 1 convolution to 12 channels and depth-to-space");
  std::mt19937 rng(3);
  // The U network pools once, which needs an even side: 16 halves to 8, 15 does not.
  EXPECT_EQ(error_of(unet(rng, 8, 16), 15), "the tile does not fit the network");
  // Block shapes by channel counts.
  struct Case {
    std::uint64_t cin, cout;
    std::uint32_t bk, bn, bm;
    std::uint32_t npad;
  };
  // Each case gives bk, bn, bm, the reverse of the order in Kernel. In the last one 36 output
  // channels are padded to 64, the next multiple of the 32-wide block, while 96 and 64 already
  // fill whole blocks.
  for (const Case c : {Case{64, 96, 16, 32, 128, 96}, Case{48, 64, 16, 64, 64, 64}, Case{12, 36, 4, 32, 128, 64}}) {
    std::vector<Op> ops{random_conv(rng, 0, std::nullopt, 4, c.cin, 1, std::nullopt),
                        random_conv(rng, 1, std::nullopt, c.cin, c.cout, 3, std::nullopt),
                        random_conv(rng, 2, std::nullopt, c.cout, 12, 1, std::nullopt), Op::shuffle(3)};
    auto l = nn::plan::layout(must(4, ops), 8, cap);
    ASSERT_TRUE(l) << l.error();
    // Step 1 is the middle convolution, the one that goes from cin to cout; the other two only
    // adapt the channel counts at either end.
    const nn::Step& st = l->steps[1];
    EXPECT_EQ(st.kernel, (nn::Kernel{false, c.bm, c.bn, c.bk})) << c.cin << " to " << c.cout;
    EXPECT_EQ(st.params[5], c.npad) << c.cin << " to " << c.cout;
  }
  // The U network: the join reads value 1 without copying it, the last
  // convolution writes the output planes and the buffer cap is honoured.
  auto l = nn::plan::layout(unet(rng, 8, 16), 16, cap);
  ASSERT_TRUE(l);
  // Seven ops give six steps because the shuffle is fused into the convolution before it.
  ASSERT_EQ(l->steps.size(), 6u);
  EXPECT_TRUE(l->steps[4].src1.has_value());
  EXPECT_EQ(l->steps[5].out.kind, nn::Place::Kind::Output);
  EXPECT_EQ(l->steps[5].params[7], 2u);
  for (std::size_t i = 0; i < l->steps.size(); ++i) {
    // A slot may be reused only after its last reader, so a step must not write to a place it is
    // still reading, neither its source nor its skip source.
    EXPECT_NE(l->steps[i].out, l->steps[i].src) << i;
    if (l->steps[i].src1) {
      EXPECT_NE(l->steps[i].out, *l->steps[i].src1) << i;
    }
  }
  // The first activation alone has 8 × 16 × 16 = 2048 values, which cannot fit in 1024 bytes.
  EXPECT_EQ(nn::plan::layout(unet(rng, 8, 16), 16, 1024).error(), "an activation buffer is larger than this GPU allows");
}

bool device_ready() {
  // The static initialiser runs once per test program. The environment has to be set before
  // nn::dev() is first called, because the device is created on first use and then kept.
  static const bool ready = [] {
    ::setenv("OMBREVALIS_GPU_ALLOW_SOFTWARE", "1", 1);
    // The settings folder lasts as long as the test program, then goes.
    static const base::testing::TempDir dir("ov-gpu-nn-test");
    ::setenv("OMBREVALIS_CONFIG_DIR", dir.path().c_str(), 1);
    gpu::testing::reset(nullptr);
    auto d = nn::dev();
    if (!d) std::fprintf(stderr, "no denoise device: %s\n", d.error().c_str());
    return d.has_value();
  }();
  // Runs on every call, not just the first, so a test starts from a reset GPU service whatever an
  // earlier test switched off.
  gpu::testing::reset(nullptr);
  return ready;
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// has to be the test body itself.
#define NEED_DEVICE() \
  if (!device_ready()) GTEST_SKIP() << "no Vulkan device"

// Relative error for large values and absolute error near zero, thanks to the 1 in the divisor:
// 0.001 against 0 gives 0.001, and 101 against 100 gives 1/101. b is the reference and must be at
// least as long as a; the caller checks the sizes first.
float worst_difference(const std::vector<float>& a, const std::vector<float>& b) {
  float worst = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]) / (1.0f + std::abs(b[i])));
  return worst;
}

TEST(DenoiseGpu, RandomNetworksMatchTheCpu) {
  NEED_DEVICE();
  std::mt19937 rng(7);
  struct Case {
    const char* name;
    Net net;
    std::uint64_t tile;
  };
  std::vector<Case> cases;
  cases.push_back({"small U", unet(rng, 8, 16), 16});
  cases.push_back({"wide U", unet(rng, 16, 64), 32});
  // 12 and 40 are multiples of neither 16 nor 32, so this network exercises partly filled blocks.
  cases.push_back({"odd blocks", unet(rng, 12, 40), 8});
  {
    // Two poolings, 3 × 3 into 1 × 1, a 48-channel middle.
    std::vector<Op> ops{random_conv(rng, 0, std::nullopt, 4, 16, 3, 0.1f), Op::pool(1),
                        random_conv(rng, 2, std::nullopt, 16, 48, 3, 0.1f), Op::pool(3),
                        random_conv(rng, 4, std::nullopt, 48, 32, 1, std::nullopt), random_up(rng, 5, 32, 16),
                        random_up(rng, 6, 16, 8), random_conv(rng, 7, std::nullopt, 8, 12, 1, std::nullopt),
                        Op::shuffle(8)};
    // Two poolings need a side divisible by 4: 24 goes to 12 and then 6, two up-samplings bring it
    // back to 24, and the shuffle doubles it to 48.
    cases.push_back({"deep", must(4, ops), 24});
  }
  for (const auto& c : cases) {
    auto cpu = denoise::cpu::NetRunner::make(c.net, c.tile);
    ASSERT_TRUE(cpu) << c.name << ": " << cpu.error().text();
    auto gpu_r = nn::runner(c.net, c.tile);
    ASSERT_TRUE(gpu_r) << c.name << ": " << gpu_r.error();
    EXPECT_NE((*gpu_r)->adapter().find("(Vulkan)"), std::string::npos);
    // Two random tiles, then the check tile other executors are tried with.
    for (std::uint32_t round = 0; round < 3; ++round) {
      std::uniform_real_distribution<float> d(0.0f, 1.0f);
      // Each network in the list takes 4 input channels, so a tile holds 4 · tile² floats.
      std::vector<float> tile(4 * c.tile * c.tile);
      for (float& v : tile) v = d(rng);
      if (round == 2) tile = denoise::runtime::check_tile(c.tile);
      const auto want = cpu->run(tile);
      const auto got = (*gpu_r)->run(tile);
      ASSERT_TRUE(want) << c.name;
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      ASSERT_EQ(got->size(), want->size()) << c.name;
      EXPECT_LE(worst_difference(*got, *want), 2e-5f) << c.name;
    }
  }
  // The broken flag belongs to the device that all runners share, so a run that set it would also
  // fail the tests that follow.
  EXPECT_EQ(nn::broken_reason(), std::nullopt);
}

TEST(DenoiseGpu, TilesOfTheWrongSizeAndConcurrentRuns) {
  NEED_DEVICE();
  std::mt19937 rng(11);
  const Net net = unet(rng, 8, 16);
  auto r = nn::runner(net, 16);
  ASSERT_TRUE(r) << r.error();
  // One float short of 4 × 16 × 16. The size is refused as a plain error, and the device must not
  // be marked broken for it.
  const auto wrong = (*r)->run(std::vector<float>(4 * 16 * 16 - 1, 0.5f));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), denoise_core::run::Error::plain("the tile is not the size the model wants"));
  EXPECT_EQ(nn::broken_reason(), std::nullopt);
  // Three at once: at most two workspaces are ever made.
  const std::vector<float> tile(4 * 16 * 16, 0.25f);
  // A run with no competition gives the reference for the concurrent ones.
  const auto alone = (*r)->run(tile);
  ASSERT_TRUE(alone);
  std::vector<std::thread> threads;
  std::vector<std::optional<std::vector<float>>> outs(3);
  for (std::size_t i = 0; i < 3; ++i) {
    // i is captured by value because the loop moves on while the thread runs. Each thread writes
    // only its own element of outs, so no lock is needed, and the results are read after the
    // joins.
    threads.emplace_back([&, i] {
      auto o = (*r)->run(tile);
      if (o) outs[i] = std::move(*o);
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& o : outs) {
    ASSERT_TRUE(o);
    // Compared exactly, without a tolerance: the result must not depend on which workspace ran the
    // tile.
    EXPECT_EQ(*o, *alone);
  }
  EXPECT_LE((*r)->workspaces(), 2u);
  EXPECT_GE((*r)->workspaces(), 1u);
}

TEST(DenoiseGpu, DeviceFailures) {
  NEED_DEVICE();
  using nn::testing::Fault;
  std::mt19937 rng(13);
  auto r = nn::runner(unet(rng, 8, 16), 16);
  ASSERT_TRUE(r) << r.error();
  const std::vector<float> tile(4 * 16 * 16, 0.5f);
  // Out of memory: this tile fails, its workspace is given up, the device stays.
  nn::testing::inject(Fault::OutOfMemory);
  // The injected fault hits the next dispatch of this thread, so the run has to be made here and
  // not on another thread.
  EXPECT_EQ((*r)->run(tile).error().text(), "the model could not run: the GPU ran out of memory: a test fault");
  EXPECT_EQ((*r)->workspaces(), 0u);
  EXPECT_EQ(nn::broken_reason(), std::nullopt);
  // With no workspace left, this run has to make a new one, which brings the count back to 1.
  EXPECT_TRUE((*r)->run(tile));
  EXPECT_EQ((*r)->workspaces(), 1u);
  // A device error or a tile that does not finish stops the denoise device for good.
  struct Case {
    Fault fault;
    const char* run_text;
    const char* reason;
  };
  for (const Case c : {Case{Fault::DeviceError, "the model could not run: the GPU reported an error: a test fault",
                            "device error: a test fault"},
                       Case{Fault::Timeout, "the model could not run: the GPU did not finish: a test fault",
                            "the GPU did not finish a tile: a test fault"}}) {
    nn::testing::inject(c.fault);
    EXPECT_EQ((*r)->run(tile).error().text(), c.run_text);
    EXPECT_EQ(nn::broken_reason(), c.reason);
    // No fault is injected for this second run; it fails on the broken flag alone, and its text
    // differs from that of the run that met the fault.
    EXPECT_EQ((*r)->run(tile).error().text(), std::string("the model could not run: the GPU is not used any more: ") + c.reason);
    EXPECT_EQ(nn::dev().error(), std::string("stopped after a GPU failure: ") + c.reason);
    EXPECT_EQ(nn::runner(unet(rng, 8, 16), 16).error(), std::string("stopped after a GPU failure: ") + c.reason);
    // The develop renderer is not affected.
    EXPECT_TRUE(gpu::enabled());
    // Clears the flag so that the next case, and the run after the loop, start with a sound
    // device.
    nn::testing::heal();
  }
  // The runner made before the failures works again once the flag is cleared; it does not have to
  // be planned anew.
  EXPECT_TRUE((*r)->run(tile));
}

TEST(DenoiseGpuPlan, TheAdapterAskedFor) {
  EXPECT_EQ(nn::adapter_wanted(nullptr), std::nullopt);
  EXPECT_EQ(nn::adapter_wanted("  \t"), std::nullopt);
  EXPECT_EQ(nn::adapter_wanted(" Radeon RX "), "radeon rx");
}

TEST(DenoiseGpu, AnAdapterByNameIsNeverASoftwareOne) {
  NEED_DEVICE();
  for (const char* like : {"no such adapter", "llvmpipe"}) {
    gpu::vk::Device::Wants wants;
    // Software adapters are allowed here, yet asking for one by name must still be refused.
    wants.allow_software = true;
    wants.name_like = like;
    const auto made = gpu::vk::Device::create_for_denoise(wants);
    if (made && !(*made)->info().software) continue;  // a real GPU of that name
    ASSERT_FALSE(made) << like;
    // Only the start of the message is compared, since the list of adapters found differs between
    // machines.
    EXPECT_TRUE(made.error().starts_with(std::string("no GPU adapter named like `") + like + "` (found: ")) << made.error();
  }
}

TEST(DenoiseGpu, TheDeviceFollowsTheGpuSwitch) {
  NEED_DEVICE();
  gpu::set_enabled(false);
  // The device already exists at this point, so dev() has to consult the switch on each call and
  // not only when it creates the device.
  EXPECT_EQ(nn::dev().error(), "disabled by the GPU rendering preference (app.gpu)");
  gpu::testing::reset(nullptr);
  gpu::begin_shutdown();
  std::mt19937 rng(5);
  EXPECT_EQ(nn::runner(unet(rng, 8, 16), 16).error(), "Kessimbra Veloro is closing");
  // Undoes the shutdown, both for the check below and for tests that run later in the same
  // program.
  gpu::testing::reset(nullptr);
  EXPECT_TRUE(nn::dev());
}

}  // namespace nn_test

// The macro is this file's own (the group's test files share a batch).
#undef NEED_DEVICE
