// Opening photo files safely: only regular files are read. A device, a
// named pipe or a socket named like a photo is never opened for reading
// (a pipe would block the opener; a device such as /dev/zero never ends),
// and a file larger than any photo the program reads is refused before a
// byte of it is read.
//
//   auto f = engine::regular::open_file(path);          // non-blocking, then checked
//   if (!f) return fail(f.error());                      // "{path}: not a regular file: a named pipe"
//   if (auto big = engine::regular::too_large(*f)) return fail(*big);
//   auto bytes = f->read_all();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ledger.hpp"
#include "meta/parts.hpp"

namespace engine::regular {

// special_kind: what a file of this mode is when it is neither a regular
// file nor a folder ("a device", "a named pipe", "a socket"); none for
// regular files and folders.
std::optional<std::string_view> special_kind(mode_t mode);
// not_regular_reason: "not a regular file: {kind}" for special files.
std::optional<std::string> not_regular_reason(mode_t mode);

// kMaxPhotoBytes: the largest photo file read. TIFF and the raws built on
// it, PSD, PNG chunks and HEIF items keep 32-bit offsets and sizes, and a
// JPEG of the most pixels a decoder takes fits as well; kMaxLargePhotoBytes
// is the most a BigTIFF or a PSB (large document) file may hold: the
// largest image of 4-sample 32-bit floats and its metadata.
inline constexpr std::uint64_t kMaxPhotoBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kMaxLargePhotoBytes = (std::uint64_t{16} << 30) + (std::uint64_t{1} << 30);

// photo_limit: the largest file the format its first bytes announce allows.
std::uint64_t photo_limit(std::span<const std::uint8_t> head);

struct NamedRefusal;
class File;
// open_checked: open_beside with the refusal's reason apart.
std::expected<File, NamedRefusal> open_checked(const std::string& path);

// File: an open regular file (closed when it goes).
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  const std::string& path() const { return path_; }
  // release: the descriptor, now the caller's to close.
  int release() { return std::exchange(fd_, -1); }
  // proc_path: "/proc/self/fd/{fd}", a name of this very file while it is
  // open, for a reader that takes a name: what it opens is what was
  // judged, whatever the file's own name leads to meanwhile.
  std::string proc_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

  // read_at: up to n bytes from `offset` (fewer at the end of the file).
  std::expected<std::vector<std::uint8_t>, std::string> read_at(std::uint64_t offset, std::uint64_t n) const;
  // read_all: the whole file, in one buffer of its size (a file that grew
  // after it was opened is read to the size it had).
  std::expected<std::vector<std::uint8_t>, std::string> read_all() const;

 private:
  friend std::expected<File, NamedRefusal> open_checked(const std::string& path);
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string path_;
};

// open_file: a photo's file opened for reading without blocking
// (O_NONBLOCK, so a named pipe cannot hold the caller), then checked to be
// a regular file; "{path}: {system error}" or "{path}: not a regular file:
// {kind}". It is opened as open_beside opens a file: a photo in a folder
// others can write that another user replaced with a link to a file of the
// owner's since its import is not read through it.
std::expected<File, std::string> open_file(const std::string& path);

// open_beside: a file beside a photo (its sidecar, a copy the program
// made next to it) opened for reading without blocking and checked to be
// a regular file, never through another user's link in a folder others
// can write (on the way or at its own name): "{path}: {link} is another
// user's link (to {target}) in a folder others can write; Kessimbra Veloro
// reads nothing through it" (catalog::safe_file::open_read). Its own name
// is opened without following a link, so that a swap after the look
// changes nothing.
std::expected<File, std::string> open_beside(const std::string& path);

// Files the user names for the program to read, or that it remembered for
// them (a track log, a LUT, a keyword list, a face model, curve presets, a
// watermark graphic, a camera profile, a catalog and its import index, a
// proof profile, a relink target, a dropped file), all go through
// open_named: opened as open_beside opens a file (without blocking, never
// through another user's link in a folder others can write, its own name
// without following a link), judged on the descriptor (a regular file of
// at most the kind's size), so that a pipe, a device or a link swapped in
// at the name meanwhile is refused, never read.
//
//   auto text = engine::regular::read_named(path, kTrackLog);
//   if (!text) return fail("can't read " + text.error().message());

// NamedKind: what a kind of named file may be: at most `max_bytes` bytes;
// `too_large` the reason a larger one is refused for (its size given).
struct NamedKind {
  std::uint64_t max_bytes = 0;
  std::string (*too_large)(std::uint64_t size) = nullptr;
};

// NamedRefusal: why a named file was not opened or read: `reason` without
// the path ("No such file or directory", "not a regular file: a named
// pipe", "Is a directory", the kind's too-large reason, or "{link} is
// another user's link (to {target}) in a folder others can write;
// Kessimbra Veloro reads nothing through it"); `error` the system's errno
// where the system refused (ENOENT for a missing file), else 0.
struct NamedRefusal {
  std::string path;
  std::string reason;
  int error = 0;
  bool too_large = false;
  // message: "{path}: {reason}".
  std::string message() const { return path + ": " + reason; }
};

// open_named: the named file opened for reading and judged, or why not.
std::expected<File, NamedRefusal> open_named(const std::string& path, const NamedKind& kind);
// refused_name: why what is at a name the user gave (a dropped file or
// folder) is not to be read, judged as open_named judges it: a pipe, a
// device, a socket or another user's link in a folder others can write;
// none for a regular file, a folder, or a name the system refuses (a
// missing one), which the road it goes on to names.
std::optional<NamedRefusal> refused_name(const std::string& path);
// watch_named_opens: for tests: `watch` is told each name open_named opens,
// on the thread that opens it (a null one stops it).
void watch_named_opens(std::function<void(const std::string& path)> watch);
// read_named: the whole of a named file (at most its kind's size, should it
// have grown since it was judged), or why not.
std::expected<std::string, NamedRefusal> read_named(const std::string& path, const NamedKind& kind);
// read_named_bytes: read_named as bytes.
std::expected<std::vector<std::uint8_t>, NamedRefusal> read_named_bytes(const std::string& path, const NamedKind& kind);

// too_large: "{path}: too large for a photo file: {size} bytes (at most
// {limit})" when the file is larger than its format allows.
std::optional<std::string> too_large(const File& file);

// open_photo: open_file and too_large in one.
std::expected<File, std::string> open_photo(const std::string& path);

// read_photo: the bytes of a photo file opened by open_photo.
std::expected<std::vector<std::uint8_t>, std::string> read_photo(const std::string& path);

// PhotoBytes: a photo file read whole to be decoded, its bytes reserved in
// the memory ledger (base/ledger.hpp) beside its decode for as long as they
// live (decode them on the thread that read them: the decode's reservation
// waits for room beside them). Bytes made otherwise (a hook's) hold none.
struct PhotoBytes {
  PhotoBytes() = default;
  explicit PhotoBytes(std::vector<std::uint8_t> made) : bytes(std::move(made)) {}
  std::unique_ptr<base::ledger::ReadAhead> hold;  // goes after the bytes
  std::vector<std::uint8_t> bytes;
};

// kBeyondBudget: why a file larger than the whole memory budget is not read.
inline constexpr std::string_view kBeyondBudget = "too large to read within the memory budget";
// beyond_budget: "{path}: too large to read within the memory budget" when
// an open photo file is larger than the whole memory budget (its bytes
// could never be held to be decoded), none when it fits. Decided from its
// size alone, before a byte is read: every road that reads a photo whole
// or hashes it to take it in (reserve_read, and the probe that import,
// folder synchronisation, Reload from Disk and Locate Photo take) asks it
// first.
std::optional<std::string> beyond_budget(const File& file);
// beyond_budget: the same of the photo file at `path` whose size is `size`
// (as the catalog records it): what work that reads the file whole asks
// before it reserves its room (an export's, an edit copy's, a full-size
// render's), so that such work is refused for the file and never for its
// picture when the file alone passes the budget.
std::optional<std::string> beyond_budget(std::string_view path, std::uint64_t size);

// reserve_read: the room of an open photo file's bytes reserved before they
// are read (waiting while others hold it), or beyond_budget's refusal when
// the file is larger than the whole budget (also when the budget was
// lowered below it while it waited; "cancelled" when the thread's work was
// cancelled while it waited).
std::expected<std::unique_ptr<base::ledger::ReadAhead>, std::string> reserve_read(const File& file);
// reserve_read: the same for `size` bytes of the file at `path`.
std::expected<std::unique_ptr<base::ledger::ReadAhead>, std::string> reserve_read(std::string_view path,
                                                                                   std::uint64_t size);
// read_reserved: reserve_read, then the whole file (never more than the
// size reserved, should the file have grown since it was opened).
std::expected<PhotoBytes, std::string> read_reserved(const File& file);
// read_photo_reserved: open_photo and read_reserved in one.
std::expected<PhotoBytes, std::string> read_photo_reserved(const std::string& path);

// PhotoMetadata: an open photo file's metadata read by its parts
// (meta::parts: never its pixels), what was read and what listing it
// takes held in the memory ledger while it lives.
struct PhotoMetadata {
  base::ledger::SharedHold hold;
  meta::parts::Parts parts;
};
// read_metadata: the metadata of an open photo file, whatever its size,
// by its parts, each reserved before it is read (waiting for room), or why
// not: "{path}: its metadata does not fit the memory budget", "cancelled",
// or the system's failure to read.
std::expected<PhotoMetadata, std::string> read_metadata(const File& file);

}  // namespace engine::regular
