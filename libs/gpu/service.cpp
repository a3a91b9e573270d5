/*
 * Decides whether a photo is rendered on the GPU and turns each refusal or failure there into a
 * Fallback for the CPU. try_render checks the switches, passes the shut-down gate, gets the
 * context from device() and then sorts out what the pass reported. The state sits in one
 * process-wide State, with separate mutexes for the device cell, the failure reason, the last
 * fallback and the gate. Device creation runs at most once between resets, and a device failure
 * latches `broken`, after which enabled() stays false. For an orderly exit, begin_shutdown() comes
 * first and wait_idle() after it.
 */
#include "gpu/service.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "gpu/backend.hpp"
#include "gpu/render.hpp"
#include "pipeline/timing.hpp"

namespace gpu {
namespace {

constexpr std::string_view kTarget = "gpu";
constexpr const char* kBackendOff = "disabled by OMBREVALIS_GPU_BACKEND=off";

// Used by create_once when the installed Creator is empty: calling an empty std::function would
// throw std::bad_function_call, while this gives an ordinary creation error.
std::expected<std::shared_ptr<Context>, std::string> no_creator() {
  return std::unexpected(std::string("no GPU device creator"));
}

// The once-per-process device cell. `settled` is set when creation has run
// to its end; `creating` while one thread runs it (others wait).
struct Cell {
  std::mutex mutex;
  std::condition_variable done;
  bool creating = false;
  bool settled = false;
  // Once `settled` is true, a null context means that creation failed and `error` holds the text.
  std::shared_ptr<Context> context;
  std::string error;
};

struct State {
  // Atomic so that enabled() can test it without a lock; the text that goes with it is guarded by
  // broken_mutex.
  std::atomic<bool> broken{false};
  std::mutex broken_mutex;
  std::optional<std::string> broken_reason;
  std::mutex fallback_mutex;
  std::optional<std::string> last_fallback;
  std::optional<bool> env_off;  // set once (or by the tests' reset)
  std::optional<std::string> env_gpu;
  // Filled in by testing::reset; while it is empty, backend_off() works the answer out from the
  // back-end choice.
  std::optional<bool> env_backend_off;
  std::once_flag env_once;
  // Guarded by cell.mutex, not by a mutex of its own, because create_once reads it together with
  // the cell.
  std::uint64_t pool_limit = DEFAULT_POOL_LIMIT;
  testing::Creator creator = render::create;
  Cell cell;
  // The shut-down gate.
  std::mutex gate;
  std::condition_variable idle;
  std::uint64_t in_flight = 0;
  bool closing = false;
};

// The object is never destroyed, so a detached warm-up thread can still lock its mutexes while the
// process runs its static destructors.
State& state() {
  static State* s = new State();  // lives until the process ends
  return *s;
}

bool backend_off() {
  State& s = state();
  if (s.env_backend_off) return *s.env_backend_off;
  return !backend::compute_backends(backend::env_choice(), backend::build_backends()).has_value();
}

// The environment is read on the first call and the answer kept, so a later change of the variable
// has no effect.
bool env_off() {
  State& s = state();
  std::call_once(s.env_once, [&] {
    if (s.env_off) return;
    const char* v = std::getenv("OMBREVALIS_GPU");
    s.env_off = env_vetoed(v ? std::optional<std::string>(v) : std::nullopt, backend_off());
  });
  return *s.env_off;
}

// settled_context: the context when creation has settled with one.
std::shared_ptr<Context> settled_context() {
  Cell& c = state().cell;
  std::lock_guard lock(c.mutex);
  // A failed creation and one not yet finished both give null here; ready() tells them apart.
  return c.settled ? c.context : nullptr;
}

// The first thread to arrive becomes the creator and the others sleep until it is done. The mutex
// is released while the driver starts, so ready() and unavailable_reason() are not held up by it.
// The result is read afterwards through settled_context().
void create_once() {
  State& s = state();
  Cell& c = s.cell;
  std::unique_lock lock(c.mutex);
  if (c.settled) return;
  if (c.creating) {
    // The predicate covers spurious wake-ups.
    c.done.wait(lock, [&] { return c.settled; });
    return;
  }
  c.creating = true;
  // Copied under the lock because both are used after it is released.
  testing::Creator creator = s.creator;
  const std::uint64_t limit = s.pool_limit;
  lock.unlock();
  std::shared_ptr<Context> made;
  std::string error;
  const auto backends = backend::compute_backends(backend::env_choice(), backend::build_backends());
  if (!backends || backend_off()) {
    error = kBackendOff;
  } else {
    // A start that dies inside the driver leaves the marker behind.
    const backend::Armed armed = backend::with_marker("device creation");
    auto r = creator ? creator() : no_creator();
    // Creation can fail in two ways: an error text, or success that carries a null pointer.
    if (r && *r) {
      made = std::move(*r);
      made->set_pool_limit(limit);
    } else {
      error = r ? std::string("no device was created") : r.error();
      base::log::warn(kTarget, "gpu: rendering on the CPU: " + error);
    }
  }
  lock.lock();
  // Context, error and `settled` change under one lock, so a woken waiter finds the complete
  // result.
  c.context = std::move(made);
  c.error = std::move(error);
  c.settled = true;
  c.creating = false;
  c.done.notify_all();
}

void record_fallback(const std::string& reason) {
  State& s = state();
  std::lock_guard lock(s.fallback_mutex);
  s.last_fallback = reason;
}

// The label starts a failure reason: a 4 by 3 image gives "4×3", a pass without an image gives
// "GPU render".
std::string size_label(const std::optional<pipeline::Rendered>& r) {
  if (!r) return "GPU render";
  return std::to_string(r->image.width) + "\u00D7" + std::to_string(r->image.height);
}

}  // namespace

// " off " vetoes after trimming, while "OFF" and "" do not. A value such as "1" cannot override a
// back end that is off, since the result then falls through to backend_is_off.
bool env_vetoed(const std::optional<std::string>& gpu_var, bool backend_is_off) {
  if (gpu_var) {
    std::string_view v = *gpu_var;
    auto white = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
    while (!v.empty() && white(v.front())) v.remove_prefix(1);
    while (!v.empty() && white(v.back())) v.remove_suffix(1);
    if (v == "0" || v == "no" || v == "off" || v == "false") return true;
  }
  return backend_is_off;
}

// Does not look at the device: it can be true before creation was tried, and also after creation
// failed.
bool enabled() { return enabled_by_user() && !state().broken.load() && !env_off(); }

// With the GPU switched off an existing context is still handed out, but none is created. A
// settled cell is answered before the gate, so shutting down does not hide a context that exists.
// Otherwise the call blocks until creation has settled.
std::shared_ptr<Context> device() {
  if (env_off() || !enabled_by_user()) return settled_context();
  {
    Cell& c = state().cell;
    std::lock_guard lock(c.mutex);
    if (c.settled) return c.context;
  }
  // Creation counts as work in flight, so wait_idle() waits for it, and none starts once closing.
  auto work = exit::enter();
  if (!work) return nullptr;
  create_once();
  return settled_context();
}

bool available() { return enabled() && device() != nullptr; }

// True after a failed creation too. The user's preference is not consulted, so with it off and
// creation never tried this stays false.
bool ready() {
  if (env_off()) return true;
  Cell& c = state().cell;
  std::lock_guard lock(c.mutex);
  return c.settled;
}

void warm_up() {
  if (env_off() || !enabled_by_user()) return;
  {
    Cell& c = state().cell;
    std::lock_guard lock(c.mutex);
    // This check merely saves a thread; if two callers both get past it, create_once still lets
    // one of them create.
    if (c.settled || c.creating) return;
  }
  try {
    std::thread([] {
      ::pthread_setname_np(::pthread_self(), "zv-gpu-init");
      device();
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the first render creates the device.
  }
}

std::optional<std::string> switched_off() {
  if (env_off()) {
    // The text names "=0" for each vetoing value, "false" included; when the back end is off as
    // well, that reason is given.
    return std::string(backend_off() ? kBackendOff : "disabled by OMBREVALIS_GPU=0");
  }
  if (!enabled_by_user()) return std::string("disabled by the GPU rendering preference (app.gpu)");
  return std::nullopt;
}

// Reasons go from the widest to the narrowest: switches, closing, broken, failed creation. None is
// also the answer while creation has not settled.
std::optional<std::string> unavailable_reason() {
  if (auto off = switched_off()) return off;
  State& s = state();
  if (shutting_down()) return std::string("Kessimbra Veloro is closing");
  if (s.broken.load()) {
    std::lock_guard lock(s.broken_mutex);
    return "stopped after a GPU failure: " + s.broken_reason.value_or("device error");
  }
  Cell& c = s.cell;
  std::lock_guard lock(c.mutex);
  if (c.settled && !c.context) return c.error;
  return std::nullopt;
}

// Goes through device(), so the first call may create the device and block; memory() and the byte
// counts look at a settled context only.
std::optional<std::string> adapter_name() {
  const auto ctx = device();
  if (!ctx) return std::nullopt;
  return ctx->adapter_name() + " (" + ctx->backend() + ")";
}

std::optional<std::string> last_fallback() {
  State& s = state();
  std::lock_guard lock(s.fallback_mutex);
  return s.last_fallback;
}

void mark_broken(const std::string& reason) {
  State& s = state();
  {
    std::lock_guard lock(s.broken_mutex);
    // The first reason is kept: after "device lost", a later failure does not replace it. It is
    // stored before the flag is set, so a thread that sees `broken` finds the text.
    if (!s.broken_reason) s.broken_reason = reason;
  }
  s.broken.store(true);
}

std::array<std::uint64_t, 3> memory() {
  const auto ctx = settled_context();
  return ctx ? ctx->memory() : std::array<std::uint64_t, 3>{0, 0, 0};
}

// The limit is stored for a device still to be created and passed on to one that exists; the trim
// then applies it to memory already pooled.
void set_pool_limit(std::uint64_t bytes) {
  {
    State& s = state();
    std::lock_guard lock(s.cell.mutex);
    s.pool_limit = bytes;
  }
  if (const auto ctx = settled_context()) ctx->set_pool_limit(bytes);
  trim_pool(bytes);
}

void trim_pool(std::uint64_t bytes) {
  const auto ctx = settled_context();
  if (!ctx) return;
  auto work = exit::enter();
  if (!work) return;
  // Zero asks for everything back, so the resident source is released along with the pool.
  if (bytes == 0) ctx->release_shared_source();
  ctx->trim_pool(bytes);
}

std::uint64_t stage_bytes(pipeline::StageCache& cache) {
  const auto ctx = settled_context();
  return ctx ? ctx->stage_bytes(cache) : 0;
}

std::uint64_t shared_source_bytes() {
  const auto ctx = settled_context();
  return ctx ? ctx->shared_source_bytes() : 0;
}

// An empty Fallback means the pass never ran; one with a reason means it ran without a usable
// result, and that reason is also kept for last_fallback().
Outcome try_render(const std::shared_ptr<const raster::Image<raster::Rgb>>& source, const pipeline::SourceInfo& info,
                   const develop::settings::DevelopSettings& settings, const pipeline::RenderRequest& request,
                   pipeline::StageCache* cache) {
  const auto effective = settings.effective();
  if (!enabled()) return Fallback{};
  // Tested before device(), so a request of this sort does not start device creation.
  if (request.output != 0 || request.proof || std::holds_alternative<pipeline::visualize::HdrOverlay>(request.overlay)) {
    return Fallback{};
  }
  const auto for_request = pipeline::settings_for(*effective, request);
  // Held until the function returns, so the clean-up after a failure is also covered by
  // wait_idle().
  auto work = exit::enter();
  if (!work) return Fallback{};
  const auto ctx = device();
  if (!ctx) return Fallback{};
  PassResult pass;
  bool panicked = false;
  try {
    pass = ctx->render(source, info, *for_request, request, cache);
  } catch (const base::Panic&) {
    panicked = true;
  }
  auto fall_back = [](std::string reason) -> Outcome {
    record_fallback(reason);
    return Fallback{std::move(reason)};
  };
  if (panicked) {
    base::log::error(kTarget, "gpu: render failed; using the CPU pipeline from now on");
    mark_broken("a GPU render panicked");
    return fall_back("a GPU render panicked; the GPU is not used again");
  }
  // A limit recorded by the render explains the failure better than what the
  // error scopes saw after it; otherwise the device's own report wins. A
  // device error the limit hides is still logged.
  std::optional<Failure> failure;
  // The choice also decides the latch: a recorded kind 0 with a kind 3 in the scopes leaves the
  // GPU usable, whereas a recorded kind 2 with the same scopes marks it broken.
  if (pass.recorded && pass.recorded->kind == 0) {
    failure = pass.recorded;
    if (pass.scopes) base::log::warn(kTarget, "gpu: device error after a resource limit: " + pass.scopes->message);
  } else if (pass.scopes) {
    failure = pass.scopes;
  } else {
    failure = pass.recorded;
  }
  if (failure) {
    // Done even if an image came back, so a later render does not build on stages left by a failed
    // pass.
    if (cache) ctx->clear_stages(*cache);
    const std::string label = size_label(pass.rendered);
    std::string reason;
    switch (failure->kind) {
      case 1:
        // Running out of memory empties the pool but does not latch, so the next render may try
        // the GPU again.
        ctx->trim_pool(0);
        reason = label + ": " + failure->message;
        break;
      case 3:
        mark_broken(failure->message);
        reason = label + ": " + failure->message + "; the GPU is not used again";
        break;
      default:
        reason = label + ": " + failure->message;
        break;
    }
    base::log::warn(kTarget, "gpu: rendering on the CPU instead: " + reason);
    if (pipeline::profiling()) {
      const std::string line = "  gpu fallback to the CPU: " + reason + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return fall_back(reason);
  }
  if (!pass.rendered) return fall_back("GPU render: no image came back");
  // mark_broken() may have been called while the pass ran; its image is then dropped although the
  // pass itself reported nothing.
  if (state().broken.load()) {
    return fall_back("device failure during the render: " + unavailable_reason().value_or(""));
  }
  return std::move(*pass.rendered);
}

namespace exit {
Work::~Work() {
  // False for a default-made or moved-from Work, so one enter() is counted down once.
  if (!live_) return;
  State& s = state();
  std::lock_guard lock(s.gate);
  const std::uint64_t before = s.in_flight;
  if (s.in_flight > 0) --s.in_flight;
  // Going from 2 to 1 wakes nobody; going from 1 to 0 wakes the waiters.
  if (before <= 1) s.idle.notify_all();
}

std::optional<Work> enter() {
  State& s = state();
  std::lock_guard lock(s.gate);
  // `closing` and the count share one mutex, so after begin_shutdown() the count can only fall.
  if (s.closing) return std::nullopt;
  if (s.in_flight < std::numeric_limits<std::uint64_t>::max()) ++s.in_flight;
  return Work(true);
}
}  // namespace exit

bool shutting_down() {
  State& s = state();
  std::lock_guard lock(s.gate);
  return s.closing;
}

void begin_shutdown() {
  State& s = state();
  std::lock_guard lock(s.gate);
  s.closing = true;
}

bool wait_idle(std::chrono::milliseconds timeout) {
  State& s = state();
  const auto start = std::chrono::steady_clock::now();
  std::unique_lock lock(s.gate);
  for (;;) {
    if (s.in_flight == 0) return true;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (elapsed >= timeout) return false;
    // The time left is worked out anew after each wake-up: with 5 of 20 ms gone it waits at most
    // 15 more. A time-out of zero is a plain poll.
    s.idle.wait_for(lock, timeout - elapsed);
  }
}

namespace testing {
// To be called with no creation or render running, because it clears `creating` and zeroes the
// count without waiting for anyone.
void reset(Creator creator, const std::optional<std::string>& gpu_var, bool backend_is_off) {
  State& s = state();
  {
    std::lock_guard lock(s.cell.mutex);
    s.cell.settled = false;
    s.cell.creating = false;
    s.cell.context.reset();
    s.cell.error.clear();
    s.creator = std::move(creator);
    s.pool_limit = DEFAULT_POOL_LIMIT;
  }
  {
    std::lock_guard lock(s.broken_mutex);
    s.broken_reason.reset();
    s.broken.store(false);
  }
  {
    std::lock_guard lock(s.fallback_mutex);
    s.last_fallback.reset();
  }
  {
    std::lock_guard lock(s.gate);
    s.closing = false;
    s.in_flight = 0;
  }
  s.env_backend_off = backend_is_off;
  s.env_off = env_vetoed(gpu_var, backend_is_off);
  // Uses up the once flag, so env_off() does not read the real environment over the values given
  // here.
  std::call_once(s.env_once, [] {});
  set_enabled(true);
}
}  // namespace testing

}  // namespace gpu
