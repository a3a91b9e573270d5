// engine::lightroom_folder: recognising the folders and files of a
// Lightroom Classic catalog, so that opening one as a library is refused
// with a pointer to the import instead of creating a second, empty catalog
// beside it.
//
// Recognised: a folder holding a ".lrcat" file directly; the catalog file
// itself and its "-wal", "-shm", "-journal" and ".lock" companions; the
// data folders "<name> Smart Previews.lrdata", "… Previews.lrdata",
// "… Helper.lrdata", "… Sync.lrdata" and "<name>.lrcat-data"; a "Backups"
// folder beside a catalog. A library folder is never refused. Only names
// and file types are looked at; a folder is listed at most once, up to
// 10,000 entries.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace engine::lightroom_folder {

inline constexpr std::size_t kMaxEntries = 10'000;

// Foreign: the place belongs to a Lightroom Classic catalog; `catalog` is
// the catalog file when it was found.
struct Foreign {
  std::optional<std::filesystem::path> catalog;
  bool operator==(const Foreign&) const = default;
};

// lightroom_catalog_at: none when `path` is not a foreign catalog's.
std::optional<Foreign> lightroom_catalog_at(const std::filesystem::path& path);

// find_lrcat: the catalog file directly inside `folder` whose name sorts
// first, among its first 10,000 entries.
std::optional<std::filesystem::path> find_lrcat(const std::filesystem::path& folder);

// is_lrcat_name: the name, lower-cased, ends with ".lrcat".
bool is_lrcat_name(std::string_view name);

// catalog_or_scan: `candidate` when it is a regular file, else
// find_lrcat(folder) when a folder is given.
std::optional<std::filesystem::path> catalog_or_scan(const std::optional<std::filesystem::path>& candidate,
                                                     const std::optional<std::filesystem::path>& folder);

}  // namespace engine::lightroom_folder
