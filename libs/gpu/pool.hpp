// The GPU buffer pool: storage buffers handed to renders, reused by best
// fit, bounded by a byte limit, kept from other threads while commands that
// use them are still being recorded; the per-thread failure record of a
// render; and the device limits a context works within.
//
// The pool works on any device through Allocator, so its rules are the same
// for the Vulkan device and for the fake device of the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/service.hpp"

namespace gpu::ctx {

// ---- the failure record of the calling thread
// fail records a failure unless one is recorded already (the first wins).
void fail(std::uint8_t kind, std::string message);
bool failed();
// take_failure: the recorded failure, leaving none.
std::optional<Failure> take_failure();

// ---- device limits
struct Limits {
  std::uint64_t storage_binding = 0;
  std::uint64_t buffer = 0;
  // max_buffer: the largest buffer one binding may hold.
  std::uint64_t max_buffer() const { return std::min(storage_binding, buffer); }
};
// parse_limit_caps: the caps OMBREVALIS_GPU_LIMITS asks for in bytes
// (storage bindings, buffers): "downlevel", "default" or "webgpu" (any
// case) 128 and 256 MiB; else n MiB ("512", "512mb", "512 MiB"; 0 counts as
// 1) and 2n MiB. None for an empty or unreadable value.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_limit_caps(std::string_view text);
// capped_limits: the adapter's limits under the caps of the variable's
// value, logging the caps when there are any.
Limits capped_limits(Limits adapter, const std::optional<std::string>& value);

// ---- buffers
// Allocator makes and frees the device's storage buffers.
class Allocator {
 public:
  virtual ~Allocator() = default;
  // create: a buffer of `bytes` bytes (a "placeholder" when asked).
  virtual std::shared_ptr<void> create(std::uint64_t bytes, bool placeholder) = 0;
  // poll lets the device free the memory of dropped buffers.
  virtual void poll() {}
};

// Process-wide byte counters: allocated, pooled and retired.
std::uint64_t allocated_bytes();
std::uint64_t pooled_bytes();
std::uint64_t retired_bytes();

// Tracked: one device buffer and its size; the last copy dropped frees it.
struct Tracked {
  std::shared_ptr<void> handle;
  std::uint64_t bytes = 0;
};

class Pool;

// Buf: a buffer of `len` 32-bit values handed to a render; dropping it
// gives the buffer back (retired inside a render scope on this thread,
// else pooled).
class Buf {
 public:
  Buf() = default;
  Buf(Pool* pool, std::optional<Tracked> tracked, std::uint64_t len)
      : pool_(pool), tracked_(std::move(tracked)), len_(len) {}
  Buf(Buf&& o) noexcept : pool_(o.pool_), tracked_(std::move(o.tracked_)), len_(o.len_) { o.tracked_.reset(); }
  Buf& operator=(Buf&& o) noexcept;
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;
  ~Buf() { release(); }
  std::uint64_t len() const { return len_; }
  std::uint64_t bytes() const { return tracked_ ? tracked_->bytes : 0; }
  const void* handle() const { return tracked_ ? tracked_->handle.get() : nullptr; }

 private:
  void release();
  Pool* pool_ = nullptr;
  std::optional<Tracked> tracked_;
  std::uint64_t len_ = 0;
};

class Pool {
 public:
  Pool(std::shared_ptr<Allocator> allocator, std::uint64_t max_buffer)
      : allocator_(std::move(allocator)), max_buffer_(max_buffer) {}
  ~Pool();
  // buffer: a buffer for n 32-bit values: the smallest pooled one of at
  // least n·4 and at most a quarter more bytes, else a new one. Over the
  // device's limit: a kind-0 failure and a 16-byte placeholder.
  Buf buffer(std::uint64_t n);
  // upload: a new buffer of n values (never from the pool).
  Buf upload(std::uint64_t n);
  // pool adds buffers (oldest first) and trims to the limit.
  void pool(std::vector<Tracked> buffers);
  // trim drops the oldest pooled buffers until at most `limit` bytes stay.
  void trim(std::uint64_t limit);
  void set_limit(std::uint64_t limit);
  std::uint64_t limit() const { return limit_.load(); }
  // submitted: after a submission, this thread's retired buffers return.
  void submitted();
  std::size_t pooled_count() const;

 private:
  friend class Buf;
  friend class RenderScope;
  Tracked make(std::uint64_t bytes, bool placeholder);
  void give_back(Tracked t);
  std::shared_ptr<Allocator> allocator_;
  std::uint64_t max_buffer_;
  std::atomic<std::uint64_t> limit_{DEFAULT_POOL_LIMIT};
  mutable std::mutex mutex_;
  std::vector<Tracked> pooled_;
};

// RenderScope: one render on this thread; buffers released meanwhile are
// retired and return to the pool when the outermost scope ends.
class RenderScope {
 public:
  explicit RenderScope(Pool& pool);
  ~RenderScope();
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;

 private:
  Pool& pool_;
};

}  // namespace gpu::ctx
