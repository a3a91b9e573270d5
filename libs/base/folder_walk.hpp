// Walking a path one name at a time, so that no link leads a write or a
// read where it should not go.
//
// A link on the way (or at a file's own name) is followed only when it is
// this user's own or root's, or when it lies in a folder no one else can
// change (the kernel's rule for links in shared folders, applied to every
// folder of the path); another user's link in a folder others can write is
// refused. Each folder is opened without following a link at its name, and
// a file with O_NOFOLLOW, so that a link swapped in after a name was looked
// at is looked at again: what was judged is what is used.
//
//   auto w = base::folder_walk::walk_named("/home/me/Exports", false);
//   if (w.refused()) say(w.link + " is another user's link (to " + w.target + ")");
//   else if (w.error) say(std::strerror(w.error));
//   else ::openat(w.folder.fd, "p.jpg", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace base::folder_walk {

// Fd: a descriptor that closes itself. Moves only.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  void reset(int f = -1);
  int release() { return std::exchange(fd, -1); }
};

// others_can_write: a folder someone else than this user (and root) may
// change: group or others may write it, or another user owns it.
bool others_can_write(const struct stat& folder);

// trusted_link: a link a walk may follow: this user's or root's, or one
// that lies in a folder (`folder`) no one else can change.
bool trusted_link(const struct stat& link, const struct stat& folder);

// Walked: where a walk ended. On success `folder` is the folder reached
// (opened O_PATH | O_DIRECTORY) and `real` where it really is (every link
// on the way resolved). Otherwise `error` is the system's errno, or the
// walk met another user's link in a folder others can write: `link` (its
// real path) pointing to `target` (as the link says).
struct Walked {
  Fd folder;
  std::string real;
  int error = 0;
  std::string link, target;
  bool refused() const { return !link.empty(); }
  bool ok() const { return error == 0 && !refused(); }
};

// walk: the folder `path` reached from the open folder `start` (really at
// `start_real`), one name at a time; an absolute `path`, or a link to an
// absolute path, goes on from "/". With `create`, missing folders are made
// (`folder_mode` before the umask).
Walked walk(int start, std::string start_real, const std::filesystem::path& path, bool create,
            mode_t folder_mode = 0777);

// walk_named: walk from "/" (from the working folder for a relative path).
Walked walk_named(const std::filesystem::path& path, bool create, mode_t folder_mode = 0777);

// OpenedFile: a file opened at the end of a walk: its descriptor and its
// status as the descriptor shows it, or why there is none (as in Walked;
// `error` ENOENT for a missing name).
struct OpenedFile {
  Fd file;
  struct stat status{};
  std::string real;  // the file's real path
  int error = 0;
  std::string link, target;
  bool refused() const { return !link.empty(); }
  bool ok() const { return error == 0 && !refused(); }
};

// not_regular: "not a regular file: {kind}" for a device, a named pipe or
// a socket; none for a regular file or a folder.
std::optional<std::string> not_regular(mode_t mode);

// refusal: the words for another user's link met on the way: "{link} is
// another user's link (to {target}) in a folder others can write;
// Kessimbra Veloro reads nothing through it" ("writes" for a write).
std::string refusal(const std::string& link, const std::string& target, bool read);

// open_file: the file `path` opened with `flags` (O_NOFOLLOW and O_CLOEXEC
// added): its folder walked as walk_named walks (from `start`, really at
// `start_real`, for a relative path), and a link at its own name followed
// only when trusted, so that another user's link in a folder others can
// write is refused there too. Never creates anything. A device or a socket
// at the name is not opened (`file` stays closed; `status` says what it
// is).
OpenedFile open_file(int start, std::string start_real, const std::filesystem::path& path, int flags);

// open_named_file: open_file from "/" (the working folder for a relative
// path).
OpenedFile open_named_file(const std::filesystem::path& path, int flags);

}  // namespace base::folder_walk
