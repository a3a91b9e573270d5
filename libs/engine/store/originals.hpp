// engine::originals: the guard that keeps every writer of a user-chosen
// file off the library's originals and their XMP sidecars.
//
// A guard indexes the protected paths by lower-cased file name: for each
// original, the file itself, its stem + ".xmp" and its name + ".xmp".
// check(target) refuses a target that is the same file (device and inode)
// as a protected path under any name the file system gives it: the path
// itself, another letter case on a case-insensitive volume, a hard link, a
// symbolic link to it, or a path reached through a linked original. A
// target that does not exist yet is refused when it would be created in a
// protected path's folder (the same folder under any name) under that
// path's name, or a sidecar's name in any letter case (the sidecar readers
// find ".XMP" too, and on a volume that ignores case it is that file): the
// name a sidecar takes before it is written. Building a
// guard touches no file; a check touches only the entries that share the
// target's name, plus one link test per entry after an addition.
//
//   auto guard = engine::originals::OriginalGuard::of(session.catalog);
//   if (auto refusal = guard.check(target)) return fail(*refusal);
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "catalog/catalog.hpp"

namespace engine::originals {

class OriginalGuard {
 public:
  OriginalGuard() = default;
  OriginalGuard(const OriginalGuard& o) : entries_(o.entries_) {}
  OriginalGuard& operator=(const OriginalGuard& o) {
    entries_ = o.entries_;
    std::lock_guard lock(mutex_);
    symlinked_.reset();
    return *this;
  }

  // of: every photo of the catalog whose source is a file, in catalog order.
  static OriginalGuard of(const catalog::Catalog& catalog);

  // add protects the original at `path` and its sidecars; `label` is the
  // photo's file name as the catalog records it.
  void add(const std::filesystem::path& path, std::string_view label);

  // check: nothing, or the refusal text.
  std::optional<std::string> check(const std::filesystem::path& target) const;

 private:
  // check_name: the check of a target that does not exist.
  std::optional<std::string> check_name(const std::filesystem::path& target) const;

  using Entry = std::pair<std::filesystem::path, std::string>;
  std::unordered_map<std::string, std::vector<Entry>> entries_;
  mutable std::mutex mutex_;
  mutable std::optional<std::vector<Entry>> symlinked_;
};

// refusal: "{what} in the library: Kessimbra Veloro never writes over an
// original (choose another folder or file name)".
std::string refusal(std::string_view what);

}  // namespace engine::originals
