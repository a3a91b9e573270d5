// gpu::nn: denoise networks on the GPU. The denoise device is a Vulkan
// device of its own (not the develop renderer's), created once on first
// use, with its own health flag; two kernels run the networks: nn_conv, a
// convolution as an implicit matrix product in BM × BN blocks (fused leaky
// ReLU, a skip connection read from its two sources, and two fused
// up-sampling outputs: the 2 × 2 transposed convolution and the final
// 1 × 1 convolution with depth-to-space) and nn_pool, a 2 × 2 maximum.
//
// A NetRunner plans one network for one tile side (every intermediate
// tensor in a slot reused by last use, weights repacked once), then runs
// tiles: at most two at a time, one per workspace.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "denoise/net.hpp"
#include "denoise_core/run.hpp"

namespace gpu::vk {
class Device;
}

namespace gpu::nn {

// ---- the device and its health
struct Dev {
  std::string adapter;  // adapter name
  std::string backend;  // "Vulkan"
  std::shared_ptr<vk::Device> device;
  std::uint64_t max_buffer = 0;  // bytes one binding may hold
};
// dev: the denoise device, or why there is none.
std::expected<std::shared_ptr<const Dev>, std::string> dev();
void mark_broken(const std::string& reason);
// adapter_wanted: the adapter OMBREVALIS_GPU_ADAPTER asks for: its value
// trimmed and lower-cased; none when unset or blank.
std::optional<std::string> adapter_wanted(const char* value);
// broken_reason: none while the device is sound.
std::optional<std::string> broken_reason();

// ---- the plan of a network
struct Place {
  enum class Kind : std::uint8_t { Input, Slot, Output };
  Kind kind = Kind::Input;
  std::uint64_t slot = 0;
  bool operator==(const Place&) const = default;
};
struct Kernel {
  bool pool = false;
  std::uint32_t bm = 0, bn = 0, bk = 0;
  bool operator==(const Kernel&) const = default;
};
struct Layer {
  std::vector<float> weights;  // (taps · cin) rows × npad columns
  std::vector<float> bias;     // npad values
};
struct Step {
  std::optional<std::uint64_t> layer;
  Place src;
  Place out;
  std::optional<Place> src1;
  std::vector<std::uint32_t> params;  // 12 words for a convolution, 4 for a pool
  Kernel kernel;
  std::uint32_t gx = 1, gy = 1, gz = 1;
};
struct Layout {
  std::vector<Step> steps;
  std::vector<std::uint64_t> slots;  // bytes
  std::vector<Layer> layers;
  std::uint64_t in_len = 0;   // floats: input channels × tile²
  std::uint64_t out_len = 0;  // floats: 3 × (2 · tile)²
};

namespace plan {
// alloc: a slot of at least `bytes`: the smallest free one that fits, else
// the largest free one grown, else a new one.
std::uint64_t alloc(std::uint64_t bytes, std::vector<std::uint64_t>& slots, std::vector<std::uint64_t>& free);
// layout: the checks a network must pass to run on the kernels and its
// plan for tiles of side `tile`, with `cap` the largest buffer in bytes.
std::expected<Layout, std::string> layout(const denoise::net::Net& net, std::uint64_t tile, std::uint64_t cap);
}  // namespace plan

// kernel_source: the GLSL of nn_conv for one block shape, or of nn_pool.
std::string kernel_source(const Kernel& kernel);

class NetRunner final : public denoise_core::run::TileRunner {
 public:
  ~NetRunner() override;
  std::expected<std::vector<float>, denoise_core::run::Error> run(std::span<const float> tile) const override;
  // adapter: "{adapter} ({backend})".
  std::string adapter() const;
  const Layout& layout() const;
  // workspaces: how many exist (1 or 2 while the device is sound).
  std::size_t workspaces() const;

  struct Shared;
  struct Workspace;
  // A runner holding its first workspace.
  NetRunner(std::unique_ptr<Shared> shared, std::unique_ptr<Workspace> first);

 private:
  std::unique_ptr<Shared> shared_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<Workspace>> pool_;
  mutable std::mutex count_mutex_;
  mutable std::size_t count_ = 0;
  mutable std::condition_variable returned_;
};

namespace testing {
// Faults a test can make the next kernel dispatch of this thread report.
enum class Fault : std::uint8_t { None, OutOfMemory, DeviceError, Timeout };
void inject(Fault fault);
// heal: clears the broken flag and its reason (tests only).
void heal();
}  // namespace testing

// runner: the network planned for square tiles of side `tile` on the
// denoise device, or why it cannot run there.
std::expected<std::unique_ptr<NetRunner>, std::string> runner(const denoise::net::Net& net, std::uint64_t tile);

}  // namespace gpu::nn
