// engine::memory: the one memory budget of the process and the byte gates
// that keep concurrent work inside it.
//
// The budget B comes from OMBREVALIS_MEMORY_MB (a whole number of MiB, at
// least 64) or else a quarter of the RAM, held to 256 MiB … 1.5 GiB. The
// caches size themselves from it (decoded sources and rendered previews
// B/2, the preview memory cache min(B/8, 128 MiB), the GPU buffer pool
// B/8), the large pixel buffers kept for reuse at most B/4. The work gate (B/4) bounds file decoding and other heavy work, the
// export gate (2·B) the exports: a worker acquires the bytes it expects to
// need, waiting until they fit, and its Permit gives them back. A request
// is always admitted when the gate holds nothing, so one large job never
// waits forever. Everything here is process-wide and safe from any thread.
//
//   auto permit = engine::memory::work_gate().acquire(width * height * 12);
//   decode(...);
//   // permit returns the bytes when it goes
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/budget.hpp"
#include "json/record.hpp"

namespace engine::memory {

// The budget rule itself is base::budget's, shared with the libraries
// below the engine.
using base::budget::budget_from;
using base::budget::default_budget;
using base::budget::kMaxDefaultBudget;
using base::budget::kMinBudget;
using base::budget::kMiB;
using base::budget::parse_whole;
using base::budget::total_ram;

// budget: the current budget, computed (and applied) on first use.
std::uint64_t budget();
// set_budget stores a new budget and applies it (the memory-budget
// command; the caches are resized by their owner).
void set_budget(std::uint64_t bytes);
// apply: the gates and the GPU pool follow the budget `bytes`.
void apply(std::uint64_t bytes);

class WorkGate;

// Permit: bytes admitted by a gate, given back when the permit goes.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { reset(); }

  std::uint64_t bytes() const { return bytes_; }
  // reset gives the bytes back now.
  void reset();

 private:
  friend class WorkGate;
  Permit(WorkGate* gate, std::uint64_t bytes) : gate_(gate), bytes_(bytes) {}
  WorkGate* gate_ = nullptr;
  std::uint64_t bytes_ = 0;
};

class WorkGate {
 public:
  explicit WorkGate(std::uint64_t limit) : limit_(limit) {}
  WorkGate(const WorkGate&) = delete;
  WorkGate& operator=(const WorkGate&) = delete;

  // acquire waits until the bytes fit (or the gate is empty) and takes them.
  [[nodiscard]] Permit acquire(std::uint64_t bytes);
  // charge takes the bytes at once, without waiting.
  [[nodiscard]] Permit charge(std::uint64_t bytes);
  // usage: (used, limit).
  std::pair<std::uint64_t, std::uint64_t> usage() const;
  // set_limit changes the limit and wakes the waiters.
  void set_limit(std::uint64_t bytes);

 private:
  friend class Permit;
  void give_back(std::uint64_t bytes);

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::uint64_t used_ = 0;
  std::uint64_t limit_ = 0;
};

// work_gate / export_gate: the process-wide gates, made on first use with
// B/4 and 2·B (saturating).
WorkGate& work_gate();
WorkGate& export_gate();

// background: the calling thread runs work for a background request
// (prefetch); file decoders then acquire, and otherwise only charge.
bool background();
void set_background(bool on);
// BackgroundScope sets the flag for its life and restores it afterwards.
class BackgroundScope {
 public:
  explicit BackgroundScope(bool on) : previous_(background()) { set_background(on); }
  ~BackgroundScope() { set_background(previous_); }
  BackgroundScope(const BackgroundScope&) = delete;
  BackgroundScope& operator=(const BackgroundScope&) = delete;

 private:
  bool previous_;
};

// ---- hooks, each installed at most once (later installations are ignored)

struct Usage {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const Usage&) const = default;
};
struct GpuUsage {
  std::uint64_t allocated = 0;
  std::uint64_t pooled = 0;
  std::uint64_t retired = 0;
  bool operator==(const GpuUsage&) const = default;
};
struct HeapUsage {
  std::uint64_t current = 0;
  std::uint64_t peak = 0;
  bool operator==(const HeapUsage&) const = default;
};

// set_release_hook: the function that returns free memory to the system.
void set_release_hook(std::function<void()> release);
// release gives back the kept pixel buffers and calls the hook when
// installed.
void release();
// release_heap only calls the hook: the file loaders call it after each
// load, so that the pixel buffers kept for reuse (within their limit) serve
// the next picture instead of being mapped and zeroed afresh.
void release_heap();
// set_heap_hook: heap statistics for the memory report.
void set_heap_hook(std::function<HeapUsage()> heap);
std::optional<HeapUsage> heap_usage();
// set_gpu_hooks: the GPU renderer's pool limit and usage. Until installed,
// the limit is only remembered and the usage reads as zero.
void set_gpu_hooks(std::function<void(std::uint64_t)> set_pool_limit, std::function<GpuUsage()> usage);
GpuUsage gpu_usage();
// gpu_pool_limit: the GPU pool limit last applied.
std::uint64_t gpu_pool_limit();

// MemoryReport: what library.memory and app.memoryBudget return.
struct MemoryReport {
  Usage thumb_sources;
  Usage preview_sources;
  Usage full_source;
  Usage rendered;
  std::uint64_t engine_bytes = 0;
  GpuUsage gpu;
  std::uint64_t budget = 0;
  std::uint64_t cache_budget = 0;
  std::uint64_t work_bytes = 0;
  std::uint64_t work_limit = 0;
  std::optional<HeapUsage> heap;
  bool operator==(const MemoryReport&) const = default;
};

const json::Record<Usage>& json_describe(json::tag<Usage>);
const json::Record<GpuUsage>& json_describe(json::tag<GpuUsage>);
const json::Record<HeapUsage>& json_describe(json::tag<HeapUsage>);
const json::Record<MemoryReport>& json_describe(json::tag<MemoryReport>);

}  // namespace engine::memory
