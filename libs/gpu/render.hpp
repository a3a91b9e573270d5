// gpu::render: one develop render on the Vulkan device, the compute twin of
// the CPU pipeline's display render, and the context that holds the device,
// its compiled kernels and its buffer pool.
//
// The stages follow the CPU's order: "plan", "sample", "wb/nr", "planes",
// "masks", "finish + readback", "histogram". Sampling through the geometry
// runs on the CPU and is uploaded; so do the scene-linear steps without a
// kernel (spots, defringe, local tone, red eye) and the mask alpha planes.
// White balance, noise reduction, every plane and the finish run as kernels.
// A view's GpuStages (kept in its pipeline::StageCache) lets the next render
// of the same photo and geometry skip sampling and, with the same noise
// settings, the scene-linear stage and every plane whose key is unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/pool.hpp"
#include "gpu/service.hpp"
#include "pipeline/local.hpp"

namespace gpu::render {

using SharedBuf = std::shared_ptr<const ctx::Buf>;

template <class K>
struct Keyed {
  std::optional<K> key;
  SharedBuf buf;
};

// Planes: the prepared planes of a GPU render with the keys they were made
// under.
struct Planes {
  Keyed<pipeline::local::BaseKey> base;
  std::uint64_t nr_key = 0;
  SharedBuf log_l;
  Keyed<std::uint32_t> clar;
  Keyed<std::uint32_t> tex;
  Keyed<std::uint32_t> dark;
  float airlight = 1.0f;
  Keyed<std::uint32_t> chroma;
};

struct Entry {
  Planes planes;
  std::shared_ptr<const raster::Image<raster::Rgb>> source;
  SharedBuf sampled;
  std::uint64_t sample_key = 0;
  std::uint64_t lin_key = 0;
  SharedBuf lin;
};

// GpuStages: one view's kept GPU stages, at most two entries, oldest first.
class GpuStages {
 public:
  std::optional<Entry> find(std::uint64_t sample_key, const raster::Image<raster::Rgb>* source) const;
  // store drops entries of the same key and source, appends, keeps two.
  void store(Entry e);
  // bytes: the distinct buffers of the entries, each counted once
  // (chromaticity planes not counted).
  std::uint64_t bytes() const;
  void clear();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// create: the default device of the GPU service: the best Vulkan adapter
// (a software one only with OMBREVALIS_GPU_ALLOW_SOFTWARE=1) with every
// kernel compiled.
std::expected<std::shared_ptr<Context>, std::string> create();

namespace testing {
// Faults a test can make the next kernel dispatch of this thread report.
enum class Fault : std::uint8_t { None, DeviceLost, OutOfMemory, ReadbackTimeout };
void inject(Fault fault);
}  // namespace testing

}  // namespace gpu::render
