// pipeline::StageCache: the per-view cache of intermediate render stages,
// shared by the CPU and GPU render paths. Its entries hold, per source
// object and geometry, the sampled image, the scene-linear image and the
// prepared planes, each with the key it was made for; oldest first, at
// most max_entries. Besides them it has one extension slot holding a
// single shared object of any type (the GPU renderer keeps its own per-view
// stages there), so that what the GPU keeps for a view lives exactly as
// long as the view's cache.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <typeindex>
#include <vector>

#include "pipeline/local.hpp"

namespace pipeline {

struct CacheEntry {
  local::Planes planes;
  std::shared_ptr<const raster::Image<Rgb>> source;
  std::shared_ptr<const raster::Image<Rgb>> sampled;
  std::uint64_t sample_key = 0;
  // The key of `lin`: the plan's noise-reduction key when it was made.
  std::uint64_t lin_key = 0;
  std::shared_ptr<const raster::Image<Rgb>> lin;
};

class StageCache {
 public:
  explicit StageCache(std::size_t max_entries = 2) : max_entries_(max_entries) {}
  StageCache(const StageCache&) = delete;
  StageCache& operator=(const StageCache&) = delete;

  // peek_extension: the slot's object when it is a T, else none; creates
  // and changes nothing.
  template <class T>
  std::shared_ptr<T> peek_extension() {
    std::lock_guard lock(ext_mutex_);
    if (ext_ && ext_type_ == std::type_index(typeid(T))) return std::static_pointer_cast<T>(ext_);
    return nullptr;
  }

  // extension: the slot's T, made from T's default value first when the
  // slot holds nothing or an object of another type (which is released).
  template <class T>
  std::shared_ptr<T> extension() {
    std::lock_guard lock(ext_mutex_);
    if (ext_ && ext_type_ == std::type_index(typeid(T))) return std::static_pointer_cast<T>(ext_);
    auto made = std::make_shared<T>();
    ext_ = made;
    ext_type_ = std::type_index(typeid(T));
    return made;
  }

  // find: a copy of the first entry for this sample key and this very
  // source object.
  std::optional<CacheEntry> find(std::uint64_t sample_key, const raster::Image<Rgb>* source) const {
    std::lock_guard lock(entries_mutex_);
    for (const CacheEntry& e : entries_) {
      if (e.sample_key == sample_key && e.source.get() == source) return e;
    }
    return std::nullopt;
  }
  // store replaces the entries of the same sample key and source by `entry`
  // (appended as the newest) and drops the oldest beyond max_entries.
  void store(CacheEntry entry) {
    std::vector<CacheEntry> dropped;  // released after the lock
    std::lock_guard lock(entries_mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->sample_key == entry.sample_key && it->source == entry.source) {
        dropped.push_back(std::move(*it));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    entries_.push_back(std::move(entry));
    while (entries_.size() > max_entries_) {
      dropped.push_back(std::move(entries_.front()));
      entries_.erase(entries_.begin());
    }
  }
  // entries: a copy of the entry list, oldest first (diagnostics, tests).
  std::vector<CacheEntry> entries() const {
    std::lock_guard lock(entries_mutex_);
    return entries_;
  }
  std::size_t max_entries() const { return max_entries_; }
  // bytes: the bytes of every distinct image the entries hold, each counted
  // once (12 per pixel for colour images, 4 for single planes); the
  // extension is not counted.
  std::uint64_t bytes() const;
  // clear drops every entry, then the extension object.
  void clear() {
    std::vector<CacheEntry> old;
    {
      std::lock_guard lock(entries_mutex_);
      old.swap(entries_);
    }
    clear_extension();
  }

  // clear_extension releases the slot's object.
  void clear_extension() {
    std::shared_ptr<void> old;
    {
      std::lock_guard lock(ext_mutex_);
      old = std::move(ext_);
      ext_.reset();
    }
  }

 private:
  std::size_t max_entries_;
  mutable std::mutex entries_mutex_;
  std::vector<CacheEntry> entries_;
  std::mutex ext_mutex_;
  std::shared_ptr<void> ext_;
  std::type_index ext_type_{typeid(void)};
};

}  // namespace pipeline
