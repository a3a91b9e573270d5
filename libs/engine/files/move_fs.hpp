// engine::rename::MoveFs: the file operations every rename and move of a
// photo file and its sidecars goes through, and RealFs, the real file
// system behind them.
//
// The one rule: a move or copy never replaces an existing file. A taken
// name is an error ("{to} already exists"); a move tries a hard link first
// (no window in which another program's new file could be replaced), then
// a rename that refuses to replace, and across devices a streamed copy that
// is flushed to disk and compared with the source before the source goes.
// Every failure leaves no new file behind.
//
//   engine::rename::RealFs fs;
//   if (auto r = fs.rename_no_replace(from, to); !r) report(r.error().message());
//
// The move logic (engine/files/rename.hpp) sees only this interface, so tests
// drive it with an in-memory file system (engine/files/move_fs_testing.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "catalog/io.hpp"
#include "engine/sidecars/move.hpp"

namespace engine::rename {

using catalog::IoError;
template <class T = void>
using IoResult = catalog::IoResult<T>;

// kCopyBlock: the block size of copies and of their comparison (1 MiB).
inline constexpr std::size_t kCopyBlock = 1 << 20;
// kPacketBlock: the block size of packet_version's reads (16 KiB).
inline constexpr std::size_t kPacketBlock = 16 * 1024;

class MoveFs {
 public:
  virtual ~MoveFs() = default;
  // exists: anything is at the path (a dangling link too).
  virtual bool exists(const std::filesystem::path& path) = 0;
  // is_file: a regular file is there (links followed).
  virtual bool is_file(const std::filesystem::path& path) = 0;
  // same_file: equal paths, or one file on disk under two names.
  virtual bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) = 0;
  // rename_no_replace moves a file; fails when the target exists.
  [[nodiscard]] virtual IoResult<> rename_no_replace(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) = 0;
  // copy_no_replace copies a file to a new path; fails when it exists.
  [[nodiscard]] virtual IoResult<> copy_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) = 0;
  [[nodiscard]] virtual IoResult<> remove_file(const std::filesystem::path& path) = 0;
  // stem_sibling: the name of another supported photo file beside the path
  // with the same stem, or none.
  virtual std::optional<std::string> stem_sibling(const std::filesystem::path& path) = 0;
  // listed: false only when the folder can be listed and holds no entry
  // spelled exactly like the path's file name.
  virtual bool listed(const std::filesystem::path& path);
  // packet_version: the file's content version.
  [[nodiscard]] virtual IoResult<PacketVersion> packet_version(const std::filesystem::path& path);
};

// RealFs: the real file system (POSIX).
class RealFs final : public MoveFs {
 public:
  bool exists(const std::filesystem::path& path) override;
  bool is_file(const std::filesystem::path& path) override;
  bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) override;
  [[nodiscard]] IoResult<> rename_no_replace(const std::filesystem::path& from,
                                             const std::filesystem::path& to) override;
  [[nodiscard]] IoResult<> copy_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) override;
  [[nodiscard]] IoResult<> remove_file(const std::filesystem::path& path) override;
  std::optional<std::string> stem_sibling(const std::filesystem::path& path) override;

 private:
  [[nodiscard]] IoResult<> move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
  void noted_gone(const std::filesystem::path& path);
  void noted_new(const std::filesystem::path& path);

  // siblings_: per folder asked about, its supported photo files by stem
  // (read once, then kept in step with this value's own changes), so that
  // moving a whole folder of photos does not list it once per file.
  std::unordered_map<std::string, std::unordered_multimap<std::string, std::string>> siblings_;
};

// same_path: equal as paths: component by component, where repeated
// separators, a trailing separator and "." components do not count and
// letter case does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// read_full fills `buffer` from the open file until it is full or the file
// ends, repeating reads interrupted by a signal; the number of bytes read.
[[nodiscard]] IoResult<std::size_t> read_full(int fd, std::span<char> buffer);

// already_exists: the error "{path} already exists".
IoError already_exists(const std::filesystem::path& path);

}  // namespace engine::rename

namespace engine::import_move {

// sibling_photo: the name of a supported photo file in the path's folder,
// other than the path's own name, whose stem equals the path's stem byte
// for byte; none also when the folder cannot be read.
std::optional<std::string> sibling_photo(const std::filesystem::path& path);

}  // namespace engine::import_move

namespace engine::internal {

// move_by_copy: the cross-device step of rename_no_replace: copy, compare
// with the source block by block, then remove the source. `after_copy`
// (tests) runs between the copy and the comparison.
[[nodiscard]] rename::IoResult<> move_by_copy(rename::MoveFs& fs, const std::filesystem::path& from,
                                              const std::filesystem::path& to,
                                              const std::function<void()>& after_copy = {});

}  // namespace engine::internal
