// Writing exported files: the writer every export and the user interface's
// background writes go through. A file is written whole under a temporary
// name and renamed into place, so a reader never sees half a file.
//
// The folder a file goes into is one the user names: it is opened as
// catalog::safe_file::Folder::open_named opens one (another user's link in
// a folder others can write is refused, and a link swapped in on the way
// meanwhile sends nothing elsewhere), and the answer is where the file
// really went.
//
//   if (auto r = engine::exports::write_file(path, bytes); !r) report(r.error());
//   else shown = *r;  // the written file's path, links resolved
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/files/regular.hpp"

namespace engine::exports {

// Written: the path a file was written under (its folder's links
// resolved), or the error "{folder or file}: {reason}".
using Written = std::expected<std::string, std::string>;

// Content: what a file is written with: its bytes, or an open file copied
// as it is, a block at a time (an original exported as it is: never held
// whole, whatever its size), to the size it had when it was opened.
struct Content {
  Content() = default;
  Content(std::span<const std::uint8_t> b) : bytes(b) {}  // NOLINT: bytes are the common case
  Content(const std::vector<std::uint8_t>& b) : bytes(b) {}  // NOLINT
  explicit Content(std::shared_ptr<const regular::File> f) : file(std::move(f)) {}
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const regular::File> file;
  std::uint64_t size() const;
};

// write_with creates the missing parent folders (unless `make_folders` is
// off) and replaces the file at `path` with `content` (synced to disk when
// `sync` is set). `mode`: the permission bits of a new file (before the
// umask); a replaced file keeps its own (catalog::safe_file::kept_mode). A
// copy stopped by its work's cancel (base::ledger::CancelScope) leaves no
// file and answers "{path}: cancelled".
[[nodiscard]] Written write_with(const std::string& path, const Content& content, bool sync, mode_t mode = 0666,
                                 bool make_folders = true);
// write_text: write_with of a text, synced.
[[nodiscard]] Written write_text(const std::string& path, std::string_view text, bool make_folders = true);
// write_file: write_with without syncing; safe to call from any thread.
[[nodiscard]] Written write_file(const std::string& path, const Content& content);

// VolumeNames: the rule a file system puts on file names: POSIX's (any
// character but "/" and NUL) or Windows' (FAT, exFAT and NTFS volumes, a
// Windows share).
enum class VolumeNames : std::uint8_t { Posix, Windows };
// volume_names: the rule of the file system that holds `folder`, or, while
// the folder does not exist yet, its nearest existing parent.
VolumeNames volume_names(const std::string& folder);
// volume_names_of: the rule of a file system by its statfs magic number
// and, for a FUSE one, its mount type ("fuseblk": NTFS or exFAT).
VolumeNames volume_names_of(std::uint64_t magic, std::string_view fstype);
// name_for_volume: a file or folder name as the rule takes it. Under
// Windows' rule every character such a volume refuses (< > : " / \ | ? *
// and control characters) becomes "_", as does a space or full stop at its
// end, and a device name (CON, NUL, COM1 …) gets "_" after it; under
// POSIX's the name is as it is.
std::string name_for_volume(std::string_view name, VolumeNames rule);

// name_limit: the longest file name, in bytes, the volume of `folder` (or
// of its nearest existing parent) takes: its own limit, and never more than
// 255 (what every volume a photo goes to takes, in bytes or UTF-16 units).
std::size_t name_limit(const std::string& folder);
// fit_name: `name` with `suffix` ("-2") put before its extension, its stem
// cut at a character boundary so that the name is at most `limit` bytes
// and `room` bytes more (a sidecar's name beside it) still fit.
std::string fit_name(std::string_view name, std::string_view suffix, std::size_t limit, std::size_t room = 0);

}  // namespace engine::exports
