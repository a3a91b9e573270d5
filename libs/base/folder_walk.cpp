/*
 * Resolves paths by holding an open descriptor for the current folder and looking up one name at a
 * time relative to it, keeping the link-free path text in step. walk does this for folders;
 * open_file uses it for the parent folder, then handles the last name itself, starting over when
 * that name is a link it may follow. Results carry either an errno or a refused link, so callers
 * have to check both, which ok() does.
 */
#include "base/folder_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <deque>
#include <system_error>
#include <vector>

namespace base::folder_walk {

namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& o) noexcept {
  // release() empties the source first, so one object at a time owns the descriptor.
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

// The descriptor passed in must not be the one already held, which would be closed and then kept.
void Fd::reset(int f) {
  if (fd >= 0) ::close(fd);
  fd = f;
}

bool others_can_write(const struct stat& folder) {
  const uid_t me = ::geteuid();
  // Ownership counts whatever the mode says, since an owner can change the mode at any time:
  // another user's 0755 folder counts as writable by others. The sticky bit is not considered, so
  // a 1777 folder counts too.
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (folder.st_uid != me && folder.st_uid != 0);
}

bool trusted_link(const struct stat& link, const struct stat& folder) {
  if (link.st_uid == ::geteuid() || link.st_uid == 0) return true;
  return !others_can_write(folder);
}

namespace {

// kLinkHops: the links one walk follows at most (the system's own limit).
constexpr int kLinkHops = 40;
// kLookAgain: how often one name may change under the walk (a folder turned
// into a link after it was looked at) before the walk gives up.
constexpr int kLookAgain = 100;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? std::string("/") : out;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// names_of: the names of a path, in order ("/", "" and "." left out: the
// walk knows where it starts).
std::deque<std::string> names_of(const fs::path& path) {
  // ".." is kept, because it can only be resolved against the folder really reached, after any
  // links before it.
  std::deque<std::string> out;
  for (const auto& part : path) {
    std::string name = part.string();
    if (name.empty() || name == "/" || name == ".") continue;
    out.push_back(std::move(name));
  }
  return out;
}

Walked failed(int code) {
  Walked w;
  w.error = code;
  return w;
}

// read_link: what the link open at `link` (O_PATH) says; errno when it
// cannot be read.
std::pair<std::string, int> read_link(int link) {
  std::array<char, 4096> buf{};
  // The empty name makes the call read the link that the descriptor itself refers to. readlinkat
  // cuts long targets without an error and adds no terminator, so a completely full buffer is
  // taken as too long: 4095 bytes pass, 4096 do not.
  const ssize_t n = ::readlinkat(link, "", buf.data(), buf.size());
  if (n < 0) return {{}, errno};
  if (static_cast<std::size_t>(n) >= buf.size()) return {{}, ENAMETOOLONG};
  return {std::string(buf.data(), static_cast<std::size_t>(n)), 0};
}

}  // namespace

Walked walk(int start, std::string start_real, const fs::path& path, bool create, mode_t folder_mode) {
  // On each pass `real` names the folder open in `cur`; a step that moves one has to move the
  // other.
  std::vector<std::string> real;  // the folders walked so far, links resolved
  Fd cur;
  if (path.is_absolute()) {
    cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else {
    cur.reset(::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (auto& n : names_of(fs::path(start_real))) real.push_back(std::move(n));
  }
  if (cur.fd < 0) return failed(errno);
  std::deque<std::string> rest = names_of(path);
  int hops = 0, looks = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == "..") {
      // Goes up from the open folder, so after a link it leads to the parent of the link's target.
      // At the root both stay where they are, hence the check for an empty `real`.
      Fd up(::openat(cur.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.fd < 0) return failed(errno);
      cur.reset(up.release());
      if (!real.empty()) real.pop_back();
      continue;
    }
    struct stat st{};
    if (::fstatat(cur.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      if (e == ENOENT && create) {
        // EEXIST means the name appeared in the meantime. Putting it back sends it through the
        // same checks, even if it is now a link. Names from a link's target come here too, so
        // `create` also makes a missing target.
        if (::mkdirat(cur.fd, name.c_str(), folder_mode) != 0 && errno != EEXIST) return failed(errno);
        // Looked at again: whatever stands there now.
        rest.push_front(name);
        continue;
      }
      return failed(e);
    }
    if (S_ISLNK(st.st_mode)) {
      // The link is read through a handle of its own: the one judged is the
      // one followed.
      Fd link(::openat(cur.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat ls{};
      struct stat fs_st{};
      if (link.fd < 0 || ::fstat(link.fd, &ls) != 0 || ::fstat(cur.fd, &fs_st) != 0) return failed(errno);
      // The name was replaced between the two looks, so it is judged afresh, a limited number of
      // times.
      if (!S_ISLNK(ls.st_mode)) {
        if (++looks > kLookAgain) return failed(EAGAIN);
        rest.push_front(name);
        continue;
      }
      auto [target, e] = read_link(link.fd);
      if (e != 0) return failed(e);
      if (!trusted_link(ls, fs_st)) {
        Walked w;
        // `error` stays 0 here; the non-empty `link` is what marks the refusal.
        w.link = joined(joined(real), name);
        w.target = target;
        return w;
      }
      // Counted over the whole walk, so two links pointing at each other end with ELOOP at the
      // 41st.
      if (++hops > kLinkHops) return failed(ELOOP);
      const fs::path to(target);
      auto more = names_of(to);
      // The target's names go before those still waiting: for "x/c" with x pointing to "../b", the
      // queue becomes "..", "b", "c". `cur` has not moved, so a relative target starts from the
      // folder holding the link.
      rest.insert(rest.begin(), more.begin(), more.end());
      if (to.is_absolute()) {
        cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (cur.fd < 0) return failed(errno);
        real.clear();
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
    Fd next(::openat(cur.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat ns{};
    if (next.fd < 0 || ::fstat(next.fd, &ns) != 0 || !S_ISDIR(ns.st_mode)) {
      // Changed since it was looked at (a link swapped in): look again.
      const int e = next.fd < 0 ? errno : ENOTDIR;
      // ENOENT is retried as well: the next look either reports the missing name or, with
      // `create`, makes it. `looks` is shared by all names of this walk.
      if ((e == ELOOP || e == ENOTDIR || e == ENOENT) && ++looks <= kLookAgain) {
        rest.push_front(name);
        continue;
      }
      return failed(e);
    }
    cur.reset(next.release());
    real.push_back(name);
  }
  Walked out;
  out.folder = std::move(cur);
  out.real = joined(real);
  return out;
}

Walked walk_named(const fs::path& path, bool create, mode_t folder_mode) {
  if (path.is_absolute()) return walk(AT_FDCWD, "/", path, create, folder_mode);
  std::error_code ec;
  // Only the text of the real path comes from here; the walk itself starts from the open working
  // folder.
  const fs::path here = fs::current_path(ec);
  if (ec) return failed(ec.value());
  return walk(AT_FDCWD, here.string(), path, create, folder_mode);
}

OpenedFile open_file(int start, std::string start_real, const fs::path& path, int flags) {
  OpenedFile out;
  fs::path at = path;
  // Only the first pass uses `start`; later ones follow a link and walk the new path by name.
  bool first = true;
  int hops = 0;
  while (true) {
    const std::string name = at.filename().string();
    // A path ending in a slash has an empty last name, so it is answered as a folder without a
    // look at the disk.
    if (name.empty() || name == "." || name == "..") {
      out.error = EISDIR;
      return out;
    }
    const fs::path folder = at.has_parent_path() ? at.parent_path() : fs::path(".");
    Walked w = first ? walk(start, start_real, folder, false) : walk_named(folder, false);
    first = false;
    if (!w.ok()) {
      out.error = w.error;
      out.link = std::move(w.link);
      out.target = std::move(w.target);
      return out;
    }
    // Borrowed from `w`, which keeps the folder open until the next outer pass.
    const int dir = w.folder.fd;
    bool again = false;
    // A plain `continue` looks at the same name again and counts toward the limit; setting `again`
    // leaves this loop to walk the new path.
    for (int looks = 0; !again; ++looks) {
      if (looks > kLookAgain) {
        out.error = EAGAIN;
        return out;
      }
      struct stat st{};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.error = errno;
        return out;
      }
      if (S_ISLNK(st.st_mode)) {
        Fd link(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat ls{};
        struct stat fs_st{};
        if (link.fd < 0 || ::fstat(link.fd, &ls) != 0 || ::fstat(dir, &fs_st) != 0) {
          out.error = errno;
          return out;
        }
        if (!S_ISLNK(ls.st_mode)) continue;  // a file again: looked at again
        auto [target, e] = read_link(link.fd);
        if (e != 0) {
          out.error = e;
          return out;
        }
        if (!trusted_link(ls, fs_st)) {
          out.link = joined(w.real, name);
          out.target = std::move(target);
          return out;
        }
        if (++hops > kLinkHops) {
          out.error = ELOOP;
          return out;
        }
        const fs::path to(target);
        // A relative target is joined to the link's real folder: "../b.jpg" found in /home/me
        // becomes /home/me/../b.jpg, whose folder is then walked and judged like any other.
        at = to.is_absolute() ? to : fs::path(w.real) / to;
        again = true;
        continue;
      }
      if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode)) {
        // Not opened: opening some devices already does something. What
        // it is shows in the status.
        out.status = st;
        // ok() is true for this result although `file` is closed, so callers need to check
        // `status` before using the descriptor.
        out.real = joined(w.real, name);
        return out;
      }
      const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        // O_NOFOLLOW makes the open fail on a link; the next look then judges that link by the
        // usual rule.
        if (errno == ELOOP) continue;  // a link swapped in: looked at again
        out.error = errno;
        return out;
      }
      out.file.reset(fd);
      // Taken from the descriptor rather than the earlier look, so it describes the file actually
      // opened.
      if (::fstat(fd, &out.status) != 0) {
        out.error = errno;
        out.file.reset();
        return out;
      }
      out.real = joined(w.real, name);
      return out;
    }
  }
}

// Pipes matter here because open_file does open them, with the caller's flags, and leaves it to
// the caller to turn them down by mode.
std::optional<std::string> not_regular(mode_t mode) {
  if (S_ISCHR(mode) || S_ISBLK(mode)) return std::string("not a regular file: a device");
  if (S_ISFIFO(mode)) return std::string("not a regular file: a named pipe");
  if (S_ISSOCK(mode)) return std::string("not a regular file: a socket");
  return std::nullopt;
}

std::string refusal(const std::string& link, const std::string& target, bool read) {
  return link + " is another user's link (to " + target + ") in a folder others can write; Kessimbra Veloro " +
         (read ? "reads" : "writes") + " nothing through it";
}

OpenedFile open_named_file(const fs::path& path, int flags) {
  // An absolute path does not ask for the working folder, so it still opens when that folder
  // cannot be read.
  if (path.is_absolute()) return open_file(AT_FDCWD, "/", path, flags);
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) {
    OpenedFile out;
    out.error = ec.value();
    return out;
  }
  return open_file(AT_FDCWD, here.string(), path, flags);
}

}  // namespace base::folder_walk
