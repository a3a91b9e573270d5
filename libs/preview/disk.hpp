// The on-disk part of the preview cache: one JPEG per cached image in a
// folder of the library ("thumbs"), under a byte budget.
//
// The file of key k is root/hh/k.jpg, with k in its 32-digit text form and
// hh its first two digits. Writes go to "k.tmpThreadId<n>" and are renamed
// into place; reads touch the file's modification time; when a write takes
// the folder over its budget, the least recently touched files are
// deleted down to 80 % of it. Only names that are exactly cache files are
// ever counted or deleted. Nothing here reports an error: failures are
// misses and skipped writes, and an unreadable file is deleted with a
// warning so the next read renders the image again.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preview/hash.hpp"
#include "preview/jpeg.hpp"

namespace preview::disk {

using Rgba8Image = jpeg::Rgba8Image;

// is_cache_file: `name` inside the subfolder `folder` is a cache file or an
// interrupted write of one.
bool is_cache_file(std::string_view folder, std::string_view name);

// encode_jpeg / decode_jpeg: the cache's file format.
inline std::optional<std::string> encode_jpeg(const Rgba8Image& image) { return jpeg::encode(image); }
inline std::optional<Rgba8Image> decode_jpeg(std::string_view bytes) { return jpeg::decode(bytes); }

struct CacheFile {
  std::filesystem::path path;
  std::uint64_t length = 0;
  std::filesystem::file_time_type modified{};
};

class DiskCache {
 public:
  DiskCache(std::filesystem::path root, std::uint64_t budget);
  DiskCache(const DiskCache&) = delete;
  DiskCache& operator=(const DiskCache&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::uint64_t budget() const { return budget_.load(); }

  // path: root/hh/<32 hex>.jpg.
  std::filesystem::path path(const hash::Hash128& key) const;
  // get: the cached image, or none (a miss).
  std::optional<Rgba8Image> get(const hash::Hash128& key);
  // put: writes the image's file, made with the permission bits `mode`
  // (before the umask; a file written again keeps its own bits, less those
  // `mode` does not give); prunes when the folder goes over budget.
  void put(const hash::Hash128& key, const Rgba8Image& image, mode_t mode = 0666);
  // scan: every cache file, unordered.
  std::vector<CacheFile> scan() const;
  // size: the known total, scanning once when none is known.
  std::uint64_t size();
  // clear deletes every cache file (folders stay).
  void clear();
  // prune deletes the least recently touched files down to 80 % of the
  // budget.
  void prune();
  // set_budget: takes effect at the next write.
  void set_budget(std::uint64_t bytes) { budget_.store(bytes); }

  std::uint64_t hits() const { return hits_.load(); }
  std::uint64_t misses() const { return misses_.load(); }
  std::uint64_t writes() const { return writes_.load(); }

 private:
  std::filesystem::path root_;
  std::atomic<std::uint64_t> budget_;
  std::mutex size_mutex_;
  std::optional<std::uint64_t> size_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> writes_{0};
};

}  // namespace preview::disk
