// gpu::render: one develop render on the Vulkan device, the compute twin of
// the CPU pipeline's display render, and the context that holds the device,
// its compiled kernels and its buffer pool.
//
// The stages follow the CPU's order: "plan", "sample", "wb/nr", "planes",
// "masks", "finish + readback", "histogram". The source stays resident on
// the device; orientation, reduction and the affine or lens-and-perspective
// resampling are kernels (a source over one buffer, or a lens correction
// that needs double precision, is sampled by the CPU and uploaded). The
// scene-linear steps without a kernel (spots, defringe, local tone)
// and the mask kinds without one (brushes of more than 4,096 dabs, AI and
// depth masks, refined masks) run on the CPU and are uploaded; everything
// else is a kernel, the cross guided filter of self-masking brush strokes
// included.
// A view's GpuStages (kept in its pipeline::StageCache) lets the next render
// of the same photo and geometry skip sampling and, with the same noise
// settings, the scene-linear stage and every plane whose key is unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/pool.hpp"
#include "gpu/service.hpp"
#include "geom/geom.hpp"
#include "pipeline/local.hpp"
#include "pipeline/masks.hpp"
#include "pipeline/optics.hpp"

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
  // source: the resident buffer of this very source image, made by
  // `upload` (under the slot's lock) when the slot holds another.
  template <class F>
  SharedBuf source(const std::shared_ptr<const raster::Image<raster::Rgb>>& image, F&& upload) {
    std::lock_guard lock(source_mutex_);
    if (source_image_ != image || !source_buf_) {
      source_buf_.reset();
      source_image_ = image;
      source_buf_ = upload();
    }
    return source_buf_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  mutable std::mutex source_mutex_;
  std::shared_ptr<const raster::Image<raster::Rgb>> source_image_;
  SharedBuf source_buf_;
};

// Sources of more than this many pixels stay resident in one process-wide
// slot instead of a view's.
inline constexpr std::uint64_t SHARED_SOURCE_PIXELS = 8388608;
std::uint64_t shared_source_bytes();
void release_shared_source();

// orient_map: the integer map (m0 … m5) from a pixel of the oriented image
// to the source pixel it copies, for a w × h source.
std::array<std::int32_t, 6> orient_map(geom::Orientation o, std::uint64_t w, std::uint64_t h);

// coverage_mask: one bit per output pixel (rows of ceil(width / 32) words),
// set where the pixel centre has a source position through the warp.
std::vector<std::uint32_t> coverage_mask(const pipeline::optics::Warp& warp, const geom::Affine& map,
                                         std::uint64_t width, std::uint64_t height);

// Brush components of more than this many painted dabs are evaluated on the
// CPU (the kernel visits every dab for every pixel).
inline constexpr std::uint64_t MAX_GPU_DABS = 4096;

// brush_aux: the brush kernel's `aux` floats: 12 per stroke (offset of its
// first dab, dab count, radius, hard radius, flow, density, erase flag, the
// dabs' bounding box widened by the radius, automatic-mask flag), then each
// stroke's dab centres as (x, y) pairs. Without `honour_erase` every
// stroke paints.
std::vector<float> brush_aux(const std::vector<pipeline::masks::BrushDabs>& strokes, bool honour_erase);

// create: the default device of the GPU service: the best Vulkan adapter
// (a software one only with OMBREVALIS_GPU_ALLOW_SOFTWARE=1) with every
// kernel compiled.
std::expected<std::shared_ptr<Context>, std::string> create();

namespace testing {
// Faults a test can make the next kernel dispatch of this thread report, as
// the device would: a lost device, an out-of-memory or a validation error
// (caught by the render's error scopes) or a read-back that timed out.
enum class Fault : std::uint8_t { None, DeviceLost, OutOfMemory, ReadbackTimeout, Validation };
void inject(Fault fault);
// guided_cross: the cross guided filter of a self-masking brush stroke run
// on the context's device (max(input, filtered)); none when the context is
// not a device context or the device failed.
std::optional<std::vector<float>> guided_cross(Context& context, const pipeline::Plane& guide,
                                               const pipeline::Plane& input, float sigma, float eps);
}  // namespace testing

}  // namespace gpu::render
