/*
 * Holds the process-wide byte budget and derives from it the limits of the codecs, the reusable
 * pixel buffers, two byte-counting gates and the GPU pool. A new budget comes in through
 * set_budget or the first budget() call, and apply passes it on. Work takes bytes from a gate as a
 * Permit, whose reset hands them back and wakes the waiters. Hooks are copied under their mutex
 * and called after it is released, so a hook may use the hook functions itself without deadlock.
 */
#include "engine/session/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/buffers.hpp"
#include "codecs/limits.hpp"

namespace engine::memory {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Zero means not chosen yet: budget() then computes the default, also after set_budget(0).
std::atomic<std::uint64_t> g_budget{0};
std::atomic<std::uint64_t> g_gpu_limit{0};
thread_local bool t_background = false;

// The test comes before the doubling because 2 * b would wrap: 2^63 gives kMax, 1 GiB gives 2 GiB.
std::uint64_t saturating_double(std::uint64_t b) { return b > kMax / 2 ? kMax : 2 * b; }

// Hooks: each set at most once, read under the mutex.
struct Hooks {
  std::mutex mutex;
  std::function<void()> release;
  std::function<HeapUsage()> heap;
  std::function<void(std::uint64_t)> gpu_limit;
  std::function<GpuUsage()> gpu_usage;
};

Hooks& hooks() {
  static Hooks h;
  return h;
}

// The gates are made on first use and live until the process ends.
std::atomic<WorkGate*> g_work{nullptr};
std::atomic<WorkGate*> g_export{nullptr};
std::once_flag g_work_once;
std::once_flag g_export_once;

}  // namespace

std::uint64_t budget() {
  std::uint64_t b = g_budget.load();
  if (b != 0) return b;
  b = default_budget();
  std::uint64_t expected = 0;
  // Of several threads making the first call, one wins the exchange and applies the default; for
  // the others `expected` now holds the value already stored.
  if (g_budget.compare_exchange_strong(expected, b)) {
    apply(b);
    return b;
  }
  return expected;
}

void set_budget(std::uint64_t bytes) {
  g_budget.store(bytes);
  apply(bytes);
}

void apply(std::uint64_t bytes) {
  codecs::limits::set_memory_budget(bytes);
  // Large pixel buffers kept for reuse take at most the work gate's share.
  base::buffers::set_limit(bytes / 4);
  // A gate not made yet is skipped, as it takes its share from budget() when created. For 1 GiB
  // the work gate gets 256 MiB, the export gate 2 GiB and the GPU pool 128 MiB.
  if (WorkGate* g = g_work.load()) g->set_limit(bytes / 4);
  if (WorkGate* g = g_export.load()) g->set_limit(saturating_double(bytes));
  g_gpu_limit.store(bytes / 8);
  std::function<void(std::uint64_t)> gpu;
  {
    std::lock_guard lock(hooks().mutex);
    gpu = hooks().gpu_limit;
  }
  if (gpu) gpu(bytes / 8);
}

// ---- gates

Permit& Permit::operator=(Permit&& o) noexcept {
  // Without this check a self-move would give back bytes that are still in use.
  if (this != &o) {
    reset();
    gate_ = std::exchange(o.gate_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void Permit::reset() {
  // A null gate marks a permit that is empty, moved from or already reset, so bytes go back once.
  // The pointer is not owning: the gate must outlive its permits.
  if (gate_ != nullptr) gate_->give_back(bytes_);
  gate_ = nullptr;
  bytes_ = 0;
}

Permit WorkGate::acquire(std::uint64_t bytes) {
  std::unique_lock lock(mutex_);
  // The first comparison keeps the sum from wrapping. With a limit of 256 MiB and 200 in use, 100
  // more must wait; with 50 in use they fit.
  auto fits = [&] { return used_ == 0 || (used_ <= kMax - bytes && used_ + bytes <= limit_); };
  // Waiters are not queued by size or arrival, so a small request can be admitted ahead of a large
  // one.
  cond_.wait(lock, fits);
  used_ = used_ > kMax - bytes ? kMax : used_ + bytes;
  return Permit(this, bytes);
}

Permit WorkGate::charge(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  // This may pass the limit; later acquires then wait until enough is returned.
  used_ = used_ > kMax - bytes ? kMax : used_ + bytes;
  return Permit(this, bytes);
}

std::pair<std::uint64_t, std::uint64_t> WorkGate::usage() const {
  std::lock_guard lock(mutex_);
  return {used_, limit_};
}

void WorkGate::set_limit(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    limit_ = bytes;
  }
  cond_.notify_all();
}

void WorkGate::give_back(std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // Once used_ has been capped at kMax, the permits can add up to more than it, so the
    // subtraction stops at zero instead of wrapping.
    used_ = used_ > bytes ? used_ - bytes : 0;
  }
  // Waiters want different amounts. Waking just one could pick a request that still does not fit
  // while another would.
  cond_.notify_all();
}

WorkGate& work_gate() {
  // budget() may run apply inside this call_once. Apply therefore reads g_work directly: calling
  // work_gate() there would enter the same once flag again and deadlock.
  std::call_once(g_work_once, [] { g_work.store(new WorkGate(budget() / 4)); });
  return *g_work.load();
}

WorkGate& export_gate() {
  std::call_once(g_export_once, [] { g_export.store(new WorkGate(saturating_double(budget()))); });
  return *g_export.load();
}

bool background() { return t_background; }
void set_background(bool on) { t_background = on; }

// ---- hooks

void set_release_hook(std::function<void()> release) {
  std::lock_guard lock(hooks().mutex);
  if (!hooks().release) hooks().release = std::move(release);
}

void release() {
  // The buffers go first, so that their memory is already free when the hook runs.
  base::buffers::release();
  release_heap();
}

void release_heap() {
  std::function<void()> f;
  {
    std::lock_guard lock(hooks().mutex);
    f = hooks().release;
  }
  if (f) f();
}

void set_heap_hook(std::function<HeapUsage()> heap) {
  std::lock_guard lock(hooks().mutex);
  if (!hooks().heap) hooks().heap = std::move(heap);
}

std::optional<HeapUsage> heap_usage() {
  std::function<HeapUsage()> f;
  {
    std::lock_guard lock(hooks().mutex);
    f = hooks().heap;
  }
  if (!f) return std::nullopt;
  return f();
}

void set_gpu_hooks(std::function<void(std::uint64_t)> set_pool_limit, std::function<GpuUsage()> usage) {
  std::lock_guard lock(hooks().mutex);
  // Installing does not call the hook; it first hears a limit at the next apply.
  if (!hooks().gpu_limit) hooks().gpu_limit = std::move(set_pool_limit);
  if (!hooks().gpu_usage) hooks().gpu_usage = std::move(usage);
}

GpuUsage gpu_usage() {
  std::function<GpuUsage()> f;
  {
    std::lock_guard lock(hooks().mutex);
    f = hooks().gpu_usage;
  }
  return f ? f() : GpuUsage{};
}

std::uint64_t gpu_pool_limit() { return g_gpu_limit.load(); }

// ---- report records

const json::Record<Usage>& json_describe(json::tag<Usage>) {
  static const auto r =
      json::Record<Usage>("Usage").defaults().field("count", &Usage::count).field("bytes", &Usage::bytes);
  return r;
}

const json::Record<GpuUsage>& json_describe(json::tag<GpuUsage>) {
  static const auto r = json::Record<GpuUsage>("GpuUsage")
                            .defaults()
                            .field("allocated", &GpuUsage::allocated)
                            .field("pooled", &GpuUsage::pooled)
                            .field("retired", &GpuUsage::retired);
  return r;
}

const json::Record<HeapUsage>& json_describe(json::tag<HeapUsage>) {
  static const auto r = json::Record<HeapUsage>("HeapUsage")
                            .defaults()
                            .field("current", &HeapUsage::current)
                            .field("peak", &HeapUsage::peak);
  return r;
}

const json::Record<MemoryReport>& json_describe(json::tag<MemoryReport>) {
  static const auto r = json::Record<MemoryReport>("MemoryReport")
                            .defaults()
                            .field("thumbSources", &MemoryReport::thumb_sources)
                            .field("previewSources", &MemoryReport::preview_sources)
                            .field("fullSource", &MemoryReport::full_source)
                            .field("rendered", &MemoryReport::rendered)
                            .field("engineBytes", &MemoryReport::engine_bytes)
                            .field("gpu", &MemoryReport::gpu)
                            .field("budget", &MemoryReport::budget)
                            .field("cacheBudget", &MemoryReport::cache_budget)
                            .field("workBytes", &MemoryReport::work_bytes)
                            .field("workLimit", &MemoryReport::work_limit)
                            .field("heap", &MemoryReport::heap, json::skip_if_none);
  return r;
}

}  // namespace engine::memory
