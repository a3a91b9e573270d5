// preview::PreviewCache: finished renders (8-bit RGBA) kept in memory under
// a byte budget, with an optional disk part that survives restarts.
//
// Entries are keyed by 128-bit content hashes. A generation number guards
// against stale work: a job reads generation() when it is built and passes
// it to get_at / put_at / put_deferred_at, which do nothing once clear()
// or retire() has moved the cache on. clear() and retire() take the write
// lock, so they wait for reads and writes in progress. Lock order: the
// generation lock, then the memory mutex; the disk cache's size mutex only
// inside them.
//
// Deferred disk writes go through one bounded queue served by a fixed
// number of "zv-preview-write" threads; the writer checks the generation
// again before it writes, so a write queued before a clear never recreates
// a file after it. When the queue is full the write happens on the calling
// thread instead.
//
//   auto cache = preview::PreviewCache::with_disk(64 << 20, lib / "thumbs", 2ull << 30);
//   auto gen = cache->generation();
//   if (auto hit = cache->get_at(gen, key)) show(*hit);
//   else cache->put_deferred_at(gen, key, render());
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "preview/disk.hpp"
#include "preview/hash.hpp"
#include "preview/lru.hpp"

namespace preview {

using Rgba8Image = disk::Rgba8Image;
using SharedImage = std::shared_ptr<const Rgba8Image>;

// image_cost: width × height × 4 + 64 bytes.
std::uint64_t image_cost(const Rgba8Image& image);

class PreviewCache : public std::enable_shared_from_this<PreviewCache> {
 public:
  static constexpr std::uint64_t kRetired = ~std::uint64_t{0};

  // memory: a cache without a disk part.
  static std::shared_ptr<PreviewCache> memory(std::uint64_t budget);
  // with_disk: a cache whose disk part lives in `folder`.
  static std::shared_ptr<PreviewCache> with_disk(std::uint64_t memory_budget, std::filesystem::path folder,
                                                 std::uint64_t disk_budget);

  PreviewCache(const PreviewCache&) = delete;
  PreviewCache& operator=(const PreviewCache&) = delete;

  // generation: the current generation, kRetired once retired.
  std::uint64_t generation() const;
  bool retired() const { return generation() == kRetired; }

  SharedImage get(const hash::Hash128& key) { return get_at(generation(), key); }
  // get_at: from memory, else from disk (then kept in memory too).
  SharedImage get_at(std::uint64_t generation, const hash::Hash128& key);
  // put_at: to disk (on this thread), then to memory. `mode`: the disk
  // file's permission bits (DiskCache::put).
  void put_at(std::uint64_t generation, const hash::Hash128& key, SharedImage image, mode_t mode = 0666);
  // put_deferred_at: to memory now, to disk by a writer thread.
  void put_deferred_at(std::uint64_t generation, const hash::Hash128& key, SharedImage image, mode_t mode = 0666);

  // clear: a new generation, memory emptied, disk files deleted.
  void clear();
  // retire: no generation any more; memory emptied, disk files kept.
  void retire();

  void set_mem_budget(std::uint64_t bytes);
  std::optional<std::uint64_t> oldest_tick() const;
  // evict_oldest: the cost of the entry removed, or none.
  std::optional<std::uint64_t> evict_oldest();
  // mem_usage: entry count and used bytes of the memory part.
  std::pair<std::uint64_t, std::uint64_t> mem_usage() const;
  std::uint64_t mem_budget() const;

  // disk: the disk part, or nullptr.
  disk::DiskCache* disk() { return disk_ ? &*disk_ : nullptr; }
  const disk::DiskCache* disk() const { return disk_ ? &*disk_ : nullptr; }

 private:
  PreviewCache(std::uint64_t memory_budget, std::optional<std::pair<std::filesystem::path, std::uint64_t>> disk);
  friend struct DeferredWrite;
  void write_deferred(std::uint64_t generation, const hash::Hash128& key, const Rgba8Image& image, mode_t mode);

  std::optional<disk::DiskCache> disk_;
  mutable std::shared_mutex generation_mutex_;
  std::optional<std::uint64_t> generation_;
  mutable std::mutex mem_mutex_;
  lru::Lru<hash::Hash128, SharedImage> mem_;
};

// flush_deferred_writes waits until every deferred write queued so far has
// been carried out or dropped.
void flush_deferred_writes();

// kDeferredQueue / kDeferredWriters: the size of the deferred-write queue
// and the number of its writer threads.
inline constexpr std::size_t kDeferredQueue = 64;
inline constexpr std::size_t kDeferredWriters = 2;

}  // namespace preview
