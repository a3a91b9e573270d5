// gpu::vk: the Vulkan compute device and the kernel compiler.
//
// Kernels are GLSL compute shaders assembled at run time from a generated
// prelude (the parameter-word offsets among them), the bindings of the
// kernel, and its source; glslang compiles them to SPIR-V. A device is the
// best Vulkan adapter of the machine: discrete before integrated before
// virtual; a software adapter (Mesa's lavapipe) only when
// OMBREVALIS_GPU_ALLOW_SOFTWARE=1, since the CPU pipeline is faster than it
// (on a machine without a graphics card the drivers are then not loaded).
// run dispatches one kernel synchronously over host-visible buffers: the
// parameter words at binding 0, then the data bindings in order.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/pool.hpp"

namespace gpu::vk {

// software_allowed: OMBREVALIS_GPU_ALLOW_SOFTWARE is "1".
bool software_allowed();

// gpu_device_nodes: whether the device folder (/dev) holds a node through
// which a graphics card is reached (a DRM card or render node, NVIDIA's
// control node, WSL's GPU node). Without one, only software adapters can
// exist, and a device that refuses them does not load the drivers (Mesa's
// lavapipe brings LLVM along: a third of a second and some 40 MB for every
// process). Always true off Linux.
bool gpu_device_nodes(const std::filesystem::path& dev = "/dev");
// driver_manifests: whether a Vulkan driver is installed where the loader
// looks for one (its manifest folders, or named by the loader's variables).
bool driver_manifests();
// kNoCardText: why a device that refuses software adapters was not made on
// a machine without a graphics card (the drivers left unloaded).
inline constexpr std::string_view kNoCardText =
    "software adapters only (no graphics card): skipped, the CPU pipeline is faster";

// compile_glsl: the SPIR-V words of a GLSL compute shader, or the
// compiler's log.
std::expected<std::vector<std::uint32_t>, std::string> compile_glsl(std::string_view source);

// assemble: a kernel's full text: version, work-group size (64 × 1), the
// prelude of parameter-word offsets, binding 0 "P" (the parameter words)
// and one storage buffer per data binding from binding 1 on ("name" a
// float array, "u:name" an unsigned one), then the kernel's own source.
std::string assemble(const std::vector<std::string>& bindings, std::string_view source);

struct AdapterInfo {
  std::string name;
  bool software = false;
  std::uint32_t storage_buffers_per_stage = 0;
  ctx::Limits limits;
};

class Device {
 public:
  // create: the device of the best adapter, or why there is none (texts of
  // the renderer's unavailable reason).
  static std::expected<std::unique_ptr<Device>, std::string> create(bool allow_software);
  // Wants: what the denoise device asks of its adapter: a name (lower-case
  // text the adapter's lower-cased name contains; never a software one),
  // the limits of its kernels, the adapter's own limits without the
  // OMBREVALIS_GPU_LIMITS caps, and the denoiser's wording.
  struct Wants {
    bool allow_software = false;
    std::optional<std::string> name_like;
  };
  static std::expected<std::unique_ptr<Device>, std::string> create_for_denoise(const Wants& wants);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const AdapterInfo& info() const { return info_; }

  // Buffer: one host-visible storage buffer, mapped for its whole life
  // (reads and writes through `data` once the device is idle on it).
  struct Buffer {
    ~Buffer();
    std::shared_ptr<void> owner;  // keeps the device alive
    std::uint64_t bytes = 0;
    void* data = nullptr;
    std::uint64_t buffer = 0;  // VkBuffer
    std::uint64_t memory = 0;  // VkDeviceMemory
  };
  // make_buffer: a zero-filled buffer of `bytes` bytes (at least 16); the
  // error is "out of device memory: …" or a device error's text.
  std::expected<std::shared_ptr<Buffer>, std::string> make_buffer(std::uint64_t bytes);

  // Pipeline: a compiled kernel with `bindings` data bindings after the
  // parameter words.
  struct Pipeline;
  std::expected<std::shared_ptr<Pipeline>, std::string> pipeline(const std::vector<std::uint32_t>& spirv,
                                                                 std::size_t bindings);
  // dispatch runs a compiled kernel over live buffers and waits for it.
  std::expected<void, std::string> dispatch(const Pipeline& pipeline, const std::vector<std::uint32_t>& params,
                                            const std::vector<const Buffer*>& buffers, std::uint32_t groups,
                                            std::uint32_t groups_y = 1);
  // dispatch_all records several dispatches, in order and each seeing the
  // writes of those before it, into one submission and waits for it.
  struct Dispatch {
    const Pipeline* pipeline = nullptr;
    std::vector<std::uint32_t> params;
    std::vector<const Buffer*> buffers;
    std::uint32_t groups = 1, groups_y = 1;
  };
  std::expected<void, std::string> dispatch_all(const std::vector<Dispatch>& batch);
  // run dispatches groups × groups_y work groups of a compiled kernel; `data` holds
  // the data bindings' contents in, and their contents after the kernel
  // out. The error is a device error's text.
  std::expected<void, std::string> run(const std::vector<std::uint32_t>& spirv, const std::vector<std::uint32_t>& params,
                                       std::vector<std::vector<float>>& data, std::uint32_t groups,
                                       std::uint32_t groups_y = 1);

 private:
  Device() = default;
  static std::expected<std::unique_ptr<Device>, std::string> make(bool allow_software,
                                                                  const std::optional<std::string>& name_like,
                                                                  bool denoise);
  struct Impl;
  std::shared_ptr<Impl> impl_;
  AdapterInfo info_;
};

}  // namespace gpu::vk
