/*
 * Hands out device storage buffers and takes them back for reuse, and also keeps a thread's first
 * failure and reads the device caps. A dropped Buf passes its Tracked to the pool or, while a
 * RenderScope is open, to the thread's retired list, which submitted() or the end of the outermost
 * scope empties into the pool. Process-wide atomics follow the bytes through these states. The
 * failure, the scope depth and the retired list are per thread, so a render has to release its
 * buffers and end its scope on the thread that opened it.
 */
#include "gpu/pool.hpp"

#include <algorithm>
#include <charconv>

#include "base/log.hpp"

namespace gpu::ctx {
namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

std::atomic<std::uint64_t> g_allocated{0};
std::atomic<std::uint64_t> g_pooled{0};
std::atomic<std::uint64_t> g_retired{0};

thread_local std::optional<Failure> t_failure;
thread_local std::uint32_t t_in_render = 0;
thread_local std::vector<Tracked> t_retired;

// Subtracts but stops at 0, so a counter can't wrap round: 100 less 150 gives 0. A failed exchange
// reloads cur, and the clamped difference is then worked out again.
void sub(std::atomic<std::uint64_t>& counter, std::uint64_t v) {
  std::uint64_t cur = counter.load();
  while (!counter.compare_exchange_weak(cur, cur >= v ? cur - v : 0)) {
  }
}

std::vector<Tracked> take_retired() {
  std::vector<Tracked> out = std::move(t_retired);
  // A moved-from vector is only sure to be valid, not empty, so the next render's list is cleared
  // explicitly.
  t_retired.clear();
  std::uint64_t total = 0;
  for (const auto& t : out) total += t.bytes;
  sub(g_retired, total);
  return out;
}

std::string_view trim_white(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void fail(std::uint8_t kind, std::string message) {
  if (!t_failure) t_failure = Failure{std::move(message), kind};
}
bool failed() { return t_failure.has_value(); }
std::optional<Failure> take_failure() {
  auto f = std::move(t_failure);
  // Moving out of an optional leaves it engaged; without the reset failed() would stay true and
  // fail() would ignore the next failure.
  t_failure.reset();
  return f;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_limit_caps(std::string_view text) {
  std::string t(trim_white(text));
  for (char& c : t) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (t == "downlevel" || t == "default" || t == "webgpu") return std::pair{128 * kMiB, 256 * kMiB};
  std::string_view v = t;
  while (v.ends_with("mib")) v.remove_suffix(3);
  while (v.ends_with("mb")) v.remove_suffix(2);
  // The unit may follow a space: "512 MiB" is "512 " at this point.
  v = trim_white(v);
  // from_chars accepts no plus sign, so one is dropped here; the digit test below then turns away
  // "+-5" and "++5".
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  // Both tests are needed: a number past 64 bits sets ec, while "1.5" reads as 1 and leaves ptr at
  // the dot.
  if (r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
  n = std::max<std::uint64_t>(n, 1);
  // Caps beyond any device are no caps; keep the arithmetic in range.
  n = std::min<std::uint64_t>(n, std::uint64_t{1} << 40);
  // With n at most 2^40 the larger product is 2^61, which still fits.
  return std::pair{n * kMiB, 2 * n * kMiB};
}

Limits capped_limits(Limits adapter, const std::optional<std::string>& value) {
  if (!value) return adapter;
  const auto caps = parse_limit_caps(*value);
  if (!caps) return adapter;
  // Caps can only lower a limit: 100 MiB stays 100 MiB under a cap of 512.
  adapter.storage_binding = std::min(adapter.storage_binding, caps->first);
  adapter.buffer = std::min(adapter.buffer, caps->second);
  base::log::info("gpu", "gpu: OMBREVALIS_GPU_LIMITS: storage bindings \u2264 " + std::to_string(caps->first / kMiB) +
                             " MiB, buffers \u2264 " + std::to_string(caps->second / kMiB) + " MiB");
  return adapter;
}

std::uint64_t allocated_bytes() { return g_allocated.load(); }
std::uint64_t pooled_bytes() { return g_pooled.load(); }
std::uint64_t retired_bytes() { return g_retired.load(); }

Buf& Buf::operator=(Buf&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    tracked_ = std::move(o.tracked_);
    // The moved-from optional is still engaged and its byte count unchanged, so o's destructor
    // would otherwise hand the same bytes back twice.
    o.tracked_.reset();
    len_ = o.len_;
  }
  return *this;
}

void Buf::release() {
  if (!tracked_) return;
  Tracked t = std::move(*tracked_);
  tracked_.reset();
  if (t_in_render > 0 || pool_ == nullptr) {
    g_retired += t.bytes;
    t_retired.push_back(std::move(t));
    return;
  }
  pool_->give_back(std::move(t));
}

Pool::~Pool() { trim(0); }

Tracked Pool::make(std::uint64_t bytes, bool placeholder) {
  auto handle = allocator_->create(bytes, placeholder);
  g_allocated += bytes;
  // The last copy dropped frees the buffer and takes it off the count.
  std::shared_ptr<void> counted(handle.get(), [handle, bytes](void*) mutable {
    // The deleter owns a reference to the allocator's pointer and drops it before lowering the
    // count.
    handle.reset();
    sub(g_allocated, bytes);
  });
  return Tracked{std::move(counted), bytes};
}

Buf Pool::buffer(std::uint64_t n) {
  const std::uint64_t values = std::max<std::uint64_t>(n, 1);
  const std::uint64_t bytes = values > (UINT64_MAX / 4) ? UINT64_MAX : values * 4;
  if (bytes > max_buffer_) {
    fail(0, "a " + std::to_string((bytes + kMiB - 1) / kMiB) + " MiB buffer exceeds the device's " +
                std::to_string(max_buffer_ / kMiB) + " MiB storage-buffer limit");
    // len() keeps the n asked for, while bytes() tells the 16 that exist, so code that copies has
    // to compare with bytes().
    return Buf(this, make(16, true), n);
  }
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t most = bytes + bytes / 4;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pooled_.size(); ++i) {
      const std::uint64_t s = pooled_[i].bytes;
      if (s >= bytes && s <= most && (!best || s < pooled_[*best].bytes)) best = i;
    }
    if (best) {
      Tracked t = std::move(pooled_[*best]);
      // The last entry fills the hole, which spares shifting the rest; the test avoids moving an
      // entry onto itself.
      if (*best + 1 != pooled_.size()) pooled_[*best] = std::move(pooled_.back());
      pooled_.pop_back();
      sub(g_pooled, t.bytes);
      return Buf(this, std::move(t), n);
    }
  }
  return Buf(this, make(bytes, false), n);
}

Buf Pool::upload(std::uint64_t n) {
  if (n == 0) return buffer(1);
  const std::uint64_t bytes = n > (UINT64_MAX / 4) ? UINT64_MAX : n * 4;
  if (bytes > max_buffer_) {
    fail(0, "a " + std::to_string((bytes + kMiB - 1) / kMiB) + " MiB buffer exceeds the device's " +
                std::to_string(max_buffer_ / kMiB) + " MiB storage-buffer limit");
    return Buf(this, make(16, true), n);
  }
  return Buf(this, make(bytes, false), n);
}

void Pool::give_back(Tracked t) {
  std::vector<Tracked> one;
  one.push_back(std::move(t));
  pool(std::move(one));
}

void Pool::pool(std::vector<Tracked> buffers) {
  if (buffers.empty()) return;
  {
    std::lock_guard lock(mutex_);
    for (auto& t : buffers) {
      g_pooled += t.bytes;
      pooled_.push_back(std::move(t));
    }
  }
  // trim takes mutex_ itself and the mutex is not recursive, so the block above has to end first.
  trim(limit_.load());
}

void Pool::trim(std::uint64_t limit) {
  std::vector<Tracked> dropped;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t sum = 0;
    for (const auto& t : pooled_) sum += t.bytes;
    std::size_t k = 0;
    while (sum > limit && k < pooled_.size()) {
      sum -= pooled_[k].bytes;
      sub(g_pooled, pooled_[k].bytes);
      ++k;
    }
    dropped.assign(std::make_move_iterator(pooled_.begin()), std::make_move_iterator(pooled_.begin() + static_cast<std::ptrdiff_t>(k)));
    pooled_.erase(pooled_.begin(), pooled_.begin() + static_cast<std::ptrdiff_t>(k));
  }
  if (!dropped.empty()) {
    dropped.clear();  // frees the buffers outside the lock
    allocator_->poll();
  }
}

void Pool::set_limit(std::uint64_t limit) {
  // Stored before trimming, so a buffer given back meanwhile by another thread is already held to
  // the new limit.
  limit_.store(limit);
  trim(limit);
}

void Pool::submitted() { pool(take_retired()); }

std::size_t Pool::pooled_count() const {
  std::lock_guard lock(mutex_);
  return pooled_.size();
}

RenderScope::RenderScope(Pool& pool) : pool_(pool) { ++t_in_render; }

RenderScope::~RenderScope() {
  const std::uint32_t before = t_in_render;
  if (t_in_render > 0) --t_in_render;
  // With nested scopes the inner one sees before = 2 and leaves the list alone, since the outer
  // render may still be recording.
  if (before <= 1) pool_.pool(take_retired());
}

}  // namespace gpu::ctx
