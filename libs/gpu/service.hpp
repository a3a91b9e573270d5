// The GPU renderer's front door: whether the GPU may be used (the user's
// switch, the environment's veto, the latch a device failure sets for the
// rest of the run), the device created once per process (on a warm-up
// thread or by the first render), the shut-down gate that lets the program
// wait for GPU work in flight, and try_render, which runs one render on the
// GPU and turns every failure into a request to render that photo on the
// CPU, with the reason.
//
// The device is a Context, by default the Vulkan context of gpu/render.hpp;
// tests install a fake context through gpu::testing to drive every
// fall-back path.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "develop/settings.hpp"
#include "gpu/gpu.hpp"
#include "pipeline/render.hpp"

namespace gpu {

// Failure: what went wrong in a render on the device. Kinds: 0 a resource
// limit of the device, 1 out of device memory, 2 a result that failed a
// check, 3 a device error.
struct Failure {
  std::string message;
  std::uint8_t kind = 3;
  bool operator==(const Failure&) const = default;
};

// PassResult: what one render pass on the device gives back: the image (if
// any), the failure recorded on the rendering thread and the failure the
// device's error scopes reported.
struct PassResult {
  std::optional<pipeline::Rendered> rendered;
  std::optional<Failure> recorded;
  std::optional<Failure> scopes;
};

// Context: one GPU device with its kernels, buffer pool and resident
// source. render may throw base::Panic.
class Context {
 public:
  virtual ~Context() = default;
  virtual std::string adapter_name() const = 0;
  // backend: the short back-end name ("Vulkan").
  virtual std::string backend() const = 0;
  virtual PassResult render(const std::shared_ptr<const raster::Image<raster::Rgb>>& source,
                            const pipeline::SourceInfo& info, const develop::settings::DevelopSettings& settings,
                            const pipeline::RenderRequest& request, pipeline::StageCache* cache) = 0;
  // clear_stages empties the GPU stages kept in a view's stage cache.
  virtual void clear_stages(pipeline::StageCache& cache) = 0;
  virtual std::uint64_t stage_bytes(pipeline::StageCache& cache) = 0;
  // Pool: trim to `bytes`, set its limit, report allocated, pooled and
  // retired bytes.
  virtual void trim_pool(std::uint64_t bytes) = 0;
  virtual void set_pool_limit(std::uint64_t bytes) = 0;
  virtual std::array<std::uint64_t, 3> memory() const = 0;
  virtual void release_shared_source() = 0;
  virtual std::uint64_t shared_source_bytes() const = 0;
};

// ---- switches and availability (the user's switch is set_enabled in gpu.hpp)
// enabled: switched on, not broken and not vetoed by the environment.
bool enabled();
// available: enabled and a device exists (may create it).
bool available();
// ready: the environment vetoes the GPU, or device creation has settled.
bool ready();
// device: the context, creating it when allowed and not yet tried.
std::shared_ptr<Context> device();
// warm_up starts device creation on its own thread ("zv-gpu-init").
void warm_up();
std::optional<std::string> unavailable_reason();
// switched_off: the environment's or the preference's reason only.
std::optional<std::string> switched_off();
// adapter_name: "{adapter} ({backend})"; none without a device.
std::optional<std::string> adapter_name();
std::optional<std::string> last_fallback();
void mark_broken(const std::string& reason);

// ---- memory
std::array<std::uint64_t, 3> memory();
void set_pool_limit(std::uint64_t bytes);
void trim_pool(std::uint64_t bytes);
std::uint64_t stage_bytes(pipeline::StageCache& cache);
std::uint64_t shared_source_bytes();
// The pool limit until the memory budget sets one: 256 MiB.
inline constexpr std::uint64_t DEFAULT_POOL_LIMIT = 256ull << 20;

// ---- one render
// Fallback: render on the CPU; without a reason the GPU was never tried.
struct Fallback {
  std::optional<std::string> reason;
};
using Outcome = std::variant<pipeline::Rendered, Fallback>;
Outcome try_render(const std::shared_ptr<const raster::Image<raster::Rgb>>& source, const pipeline::SourceInfo& info,
                   const develop::settings::DevelopSettings& settings, const pipeline::RenderRequest& request,
                   pipeline::StageCache* cache);

// ---- shut-down gate
namespace exit {
class Work {
 public:
  Work() = default;
  Work(Work&& o) noexcept : live_(o.live_) { o.live_ = false; }
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  Work& operator=(Work&&) = delete;
  ~Work();

 private:
  friend std::optional<Work> enter();
  explicit Work(bool live) : live_(live) {}
  bool live_ = false;
};
// enter: none once closing, else one more piece of work in flight.
std::optional<Work> enter();
}  // namespace exit
bool shutting_down();
void begin_shutdown();
// wait_idle: true once nothing is in flight, false after the time-out.
bool wait_idle(std::chrono::milliseconds timeout);

// env_vetoed: OMBREVALIS_GPU's value, trimmed, is exactly "0", "no", "off"
// or "false" (case-sensitive); or the back-end choice is off.
bool env_vetoed(const std::optional<std::string>& gpu_var, bool backend_off);

namespace testing {
// Creator: how the device is created (by default the Vulkan context). reset puts every process-wide switch back to its start
// state, with the given creator and environment (for tests only).
using Creator = std::function<std::expected<std::shared_ptr<Context>, std::string>()>;
void reset(Creator creator, const std::optional<std::string>& gpu_var = std::nullopt, bool backend_off = false);
}  // namespace testing

}  // namespace gpu
