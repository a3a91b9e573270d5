// engine::walk::files_in: the one folder walker of the engine (photo
// import, preset import, LUT import).
//
// The walk is depth-first, each folder's entries in byte order of their
// names (a sub-folder's files where the sub-folder sorts), skips hidden
// entries (names starting with "."), follows symbolic links to folders only
// inside the tree it was given (a link out of it is reported and not
// followed; the root itself may be a link, which names the tree) and never
// loops (a link to a folder already reached through the root or another
// link is not followed), never reads the left-out folder or anything inside
// it (also when reached through a link), and is bounded by a folder depth
// and an entry count. A root that is a whole drive, the home folder or a
// system folder (also through a link) is not read at all. It never fails:
// what cannot be read is skipped, and folders that cannot be listed and
// accepted names that are no regular files (devices, named pipes, sockets)
// are reported with their reason.
//
//   auto w = engine::walk::files_in(root, library, 32, 1'000'000,
//                                   [](const std::string& p) { return is_photo(p); });
//   if (w.limited) warn();
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace engine::walk {

struct Walked {
  // files: the accepted files in walk order (native paths: the root, then
  // one "/" and name per level).
  std::vector<std::string> files;
  // entries: folder entries read (counted against the entry limit).
  std::uint64_t entries = 0;
  // limited: a folder lay too deep to read, or the entry limit was reached.
  bool limited = false;
  // skipped: (native path, reason) of folders that could not be read ("the
  // folder cannot be read: {system error}") and of accepted names that are
  // special files ("not a regular file: a named pipe"), in walk order.
  std::vector<std::pair<std::string, std::string>> skipped;
};

// lexically_absolute: the path made absolute (against the working folder)
// without ".", "..", repeated and trailing separators, the disk not asked;
// "/" for the root.
std::string lexically_absolute(const std::filesystem::path& path);

// scan_refusal: why no scan may start at `root`, completing "it is …":
// "a whole drive", "the whole home folder" ($HOME), "a system folder"
// (/proc, /sys, /dev, /run and what lies inside them, but for the volumes
// of /run/media and the user's own /run/user), or "a link to …" one of them
// when only the folder the link leads to is. None for any other folder.
std::optional<std::string> scan_refusal(const std::filesystem::path& root);

// Filter: takes a file's native path.
using Filter = std::function<bool(const std::string&)>;

// files_in: the files below `root` (a folder) that `accept` takes. Folders
// `max_depth` levels below the root are not read; once `max_entries`
// entries are counted no more are read.
Walked files_in(const std::filesystem::path& root, const std::optional<std::filesystem::path>& left_out,
                std::uint32_t max_depth, std::uint64_t max_entries, const Filter& accept);

}  // namespace engine::walk
