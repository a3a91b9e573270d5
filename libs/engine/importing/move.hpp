// The file operations of an import: placing a file under a free name by
// hard link or by a verified copy, carrying XMP sidecars along with a moved
// file, finishing a move once the catalog is saved, and taking a move back.
//
// An original is never lost: a move first places a second copy (a hard
// link, or a copy that was synced and compared), and the original and its
// sidecars are removed only by `finish`, after the library has been saved,
// and only while the placed files still hold the same bytes. Targets are
// always created new (O_EXCL, link), so a name that is taken is never
// overwritten; the caller is given the next free "-N" name instead.
//
//   auto placed = engine::import_move::place(src, dest, "IMG_1.CR3");
//   ... commit and save the catalog ...
//   auto notes = engine::import_move::finish(*placed);
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/files/move_fs.hpp"
#include "preview/hash.hpp"

namespace engine::import_move {

// kBlock: the block size for reading and comparing files.
inline constexpr std::size_t kBlock = 1 << 20;
// kMaxNumber: the highest "-N" tried for a free name.
inline constexpr std::uint32_t kMaxNumber = 99'999;

struct PlacedSidecar {
  std::filesystem::path from;
  std::filesystem::path to;
  // created: this move wrote `to` (false: an identical one was there).
  bool created = false;
  // by_stem: named after the stem (IMG_1.xmp), not the name (IMG_1.CR3.xmp).
  bool by_stem = false;
  bool operator==(const PlacedSidecar&) const = default;
};

// Written: the identity of a file this import created, so that it is only
// removed while it is still that file (same device, inode and size).
struct Written {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  bool operator==(const Written&) const = default;
};

// Placed: a moved file whose original is still in place.
struct Placed {
  std::filesystem::path from;
  std::filesystem::path to;
  std::vector<PlacedSidecar> sidecars;
  // adopted: an identical file was already at `to` (a move that never
  // finished): it serves as the placed file and is never taken back.
  bool adopted = false;
  // source: the original's identity when it was placed (what tells, when a
  // recorded move is finished later, that `from` is still that file).
  std::optional<Written> source;
  bool operator==(const Placed&) const = default;
};

// CopyError: why a copy or link failed; `exists` when the target name was
// taken (the caller may try another name).
struct CopyError {
  std::string message;
  bool exists = false;
};
// written_of: the identity of the file at `path` now.
std::optional<Written> written_of(const std::filesystem::path& path);
// remove_if_unchanged removes `path` when it is still `written`.
void remove_if_unchanged(const std::filesystem::path& path, const Written& written);

// split: a file name's stem and extension with its dot (".CR3"); a name
// whose only dot comes first has no extension.
std::pair<std::string, std::string> split(const std::string& name);

// Placement: how a copy came to lie at its name: written now, or an
// identical file found there taken as the copy.
enum class Placement : std::uint8_t { written, adopted };

// copy_verified: a copy of `source` at `target`, which must not exist: the
// bytes go into a hidden temporary file beside it (safe_file's naming, so
// the next write into the folder removes what a killed copy left), which
// is synced, given the source's modification time and checked (against
// `expected`, the content hash taken when the file was probed, by
// re-reading it, else byte for byte against the source), and only then
// linked to the name (never replacing a file) and the folder synced. A
// target that exists is the `exists` error, or with `adopt` taken as the
// copy when it holds the same bytes. On failure nothing is left behind.
// `beside`: the source is a file beside a photo (its sidecar), read only as
// catalog::safe_file::open_read reads one (never through another user's
// link in a folder others can write).
std::expected<Placement, CopyError> copy_verified(const std::filesystem::path& source,
                                                  const std::filesystem::path& target,
                                                  const std::optional<preview::hash::Hash128>& expected,
                                                  bool adopt = false, bool beside = false);

// link_or_copy: a hard link at `target` (a copy for a symbolic link or
// where linking is not possible); a taken name is returned as `exists`.
// `beside`: as for copy_verified.
std::expected<void, CopyError> link_or_copy(const std::filesystem::path& source, const std::filesystem::path& target,
                                            bool beside = false);

// copy_new: a verified copy into `folder` under `name`, or IMG_1-1.CR3,
// IMG_1-2.CR3 … when taken; the path of the copy, or the message. A name
// that already holds the same bytes (a copy made but never recorded) is
// the copy, and `adopted` says so.
// With `may_adopt`, only a file it accepts is taken so.
std::expected<std::filesystem::path, std::string> copy_new(
    const std::filesystem::path& source, const std::filesystem::path& folder, const std::string& name,
    const std::optional<preview::hash::Hash128>& expected, bool* adopted = nullptr,
    const std::function<bool(const std::filesystem::path&)>& may_adopt = {});

// place: the first half of a move: the file linked or copied into `folder`
// under `name` (or a numbered name; a name already holding the same bytes
// is taken as it is) with its XMP sidecars beside it (the stem-named one,
// IMG_1.xmp, only with `own_stem`: no other photo owns the stem).
std::expected<Placed, std::string> place(const std::filesystem::path& source, const std::filesystem::path& folder,
                                         const std::string& name, bool own_stem = true);

// carry_copies: a copying import's sidecars: those of `source` (as `place`
// chooses them) copied beside its copy `to` under the same naming (a
// verified copy; one holding the same bytes there already serves). A
// different file at a sidecar's name is an error, and what was copied is
// removed again.
std::expected<std::vector<PlacedSidecar>, std::string> carry_copies(const std::filesystem::path& source,
                                                                    const std::filesystem::path& to, bool own_stem);
// remove_carried removes the sidecars carry_copies wrote (while they hold
// the bytes of their originals).
void remove_carried(const std::vector<PlacedSidecar>& carried);

// place_exactly: `place` under exactly the name of `target` (a name that
// holds other bytes is refused, one that holds the same bytes serves), for
// a move the other way, out of the library or into it again. The folder of
// `target` is made only with `make_folder`: a card or disk that is not
// connected is refused, never stood in for by a new folder.
std::expected<Placed, std::string> place_exactly(const std::filesystem::path& source,
                                                 const std::filesystem::path& target, bool make_folder);

// same_bytes: both files hold the same bytes.
std::expected<bool, std::string> same_bytes(const std::filesystem::path& a, const std::filesystem::path& b);

// fill reads from `fd` until `buffer` is full or the file ends.
std::expected<std::size_t, std::error_code> fill(int fd, char* buffer, std::size_t length);

// inside: `path` lies in `folder` (as written, else with links resolved).
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// Note: (path, message) about a file that was left in place.
using Note = std::pair<std::string, std::string>;

// finish: the second half of a move, run after the library is saved:
// removes the original (and its carried sidecars) when the placed copy
// still holds the same bytes; notes about sidecars that stay.
std::expected<std::vector<Note>, std::string> finish(const Placed& placed);

// by_bytes: `from` as the original of `to`, with the sidecars beside it
// that have their counterpart beside `to` under the same naming, for
// finish: a move finished by comparing bytes alone.
Placed by_bytes(const std::filesystem::path& from, const std::filesystem::path& to);

// rollback removes what `place` created (an adopted file stays);
// originals are never touched.
void rollback(const Placed& placed);

// sibling_photo (move_fs.hpp): another importable file beside a sidecar
// with the sidecar's stem.

}  // namespace engine::import_move
