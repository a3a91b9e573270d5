/*
 * Moves, copies and removes photo files and sidecars through POSIX calls, refusing a target name
 * that is already taken. A rename runs down a ladder in move_no_replace: hard link, no-replace
 * rename, plain rename where the flag is refused, and across devices move_by_copy, which calls
 * back into the same object's copy_no_replace and remove_file. RealFs shares one piece of state
 * among its methods, siblings_: stem_sibling fills it for a folder on the first question, and
 * successful changes then correct it through noted_gone and noted_new. System errors travel up as
 * IoError values built from errno, so errno has to be read before another call can overwrite it.
 */
#include "engine/files/move_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "engine/importing/sources.hpp"
#include "engine/files/rename_template.hpp"

namespace engine::rename {
namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) { return catalog::path_text(p.native()); }

IoError last_error() { return IoError::from_errno(errno); }

// Fd: an open file descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // close: closes now and reports the error.
  IoResult<> close() {
    // The member is cleared before ::close runs, so the destructor cannot close the same number
    // again after the system has given it to another file. EINTR does not count as a failure,
    // because Linux has released the descriptor by then.
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
    return {};
  }

 private:
  int fd_;
};

// ::write may take fewer bytes than offered, so the loop advances by what was taken until nothing
// is left. An interrupted call is repeated from the same position.
IoResult<> write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// pieces: the components of a path that count for equality.
std::vector<std::string_view> pieces(const std::string& s, bool& absolute) {
  // "/a//b/./c/" gives a, b, c with absolute set. ".." stays a component like any other, since
  // nothing is resolved on disk. The views point into `s`, which must outlive the result.
  std::vector<std::string_view> out;
  absolute = !s.empty() && s.front() == '/';
  std::string_view v(s);
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t j = v.find('/', i);
    if (j == std::string_view::npos) j = v.size();
    auto part = v.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

// same_contents: the two open files hold the same bytes.
IoResult<bool> same_contents(int a, int b) {
  struct stat sa{};
  struct stat sb{};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return std::unexpected(last_error());
  // Differing sizes settle the answer without reading any content.
  if (sa.st_size != sb.st_size) return false;
  std::unique_ptr<char[]> ba(new char[kCopyBlock]);
  std::unique_ptr<char[]> bb(new char[kCopyBlock]);
  for (;;) {
    auto na = read_full(a, {ba.get(), kCopyBlock});
    if (!na) return std::unexpected(na.error());
    auto nb = read_full(b, {bb.get(), kCopyBlock});
    if (!nb) return std::unexpected(nb.error());
    // read_full returns a short count only at the end of a file, so unequal counts mean that one
    // file ended first. For two equal files of 1 MiB + 5 bytes the rounds read 1048576, 5 and 0
    // bytes, and the 0 ends the loop with true.
    if (*na != *nb) return false;
    if (*na == 0) return true;
    if (std::memcmp(ba.get(), bb.get(), *na) != 0) return false;
  }
}

}  // namespace

IoError already_exists(const fs::path& path) {
  return IoError(IoError::Kind::already_exists, shown(path) + " already exists", EEXIST);
}

bool same_path(const fs::path& a, const fs::path& b) {
  bool abs_a = false;
  bool abs_b = false;
  auto pa = pieces(a.native(), abs_a);
  auto pb = pieces(b.native(), abs_b);
  // The absolute flag is compared as well, since "/a/b" and "a/b" have the same components.
  return abs_a == abs_b && pa == pb;
}

IoResult<std::size_t> read_full(int fd, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // A read of 0 bytes is the end of the file. The count returned is then below the buffer size,
    // which callers rely on to tell the end from a pause.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool MoveFs::listed(const fs::path& path) {
  // The answer is true wherever the folder's entries cannot be consulted: a path without a file
  // name here, a folder that does not open below.
  if (!path.has_filename()) return true;
  const std::string name = path.filename().native();
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return true;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    if (name == e->d_name) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Hashes the file block by block and counts its bytes, so a large sidecar is never held in memory
// whole. The version is the pair of hash and length.
IoResult<PacketVersion> MoveFs::packet_version(const fs::path& path) {
  // A sidecar: never read through another user's link in a folder others
  // can write.
  auto opened = catalog::safe_file::open_read(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!opened->regular()) return std::unexpected(IoError(IoError::Kind::invalid_input, "not a regular file"));
  Fd fd(opened->release());
  preview::hash::Hasher128 hasher;
  std::uint64_t total = 0;
  std::vector<char> buf(kPacketBlock);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > buf.size()) {
      return std::unexpected(IoError(IoError::Kind::other, "invalid sidecar read length"));
    }
    // The check comes before the addition, because an unsigned sum would wrap silently and pass
    // for a small length.
    if (total > std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(n)) {
      return std::unexpected(IoError(IoError::Kind::other, "sidecar is too large"));
    }
    total += static_cast<std::uint64_t>(n);
    hasher.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return PacketVersion{hasher.finish(), total};
}

namespace {

// destination_of: the folder a file moved or copied to `to` goes into,
// opened as one the user names (catalog::safe_file::Folder::open_named).
IoResult<catalog::safe_file::Folder> destination_of(const fs::path& to) {
  return catalog::safe_file::Folder::open_named(to.has_parent_path() ? to.parent_path() : fs::path("."), false);
}

}  // namespace

bool RealFs::exists(const fs::path& path) {
  struct stat st{};
  // lstat looks at the link itself, so a dangling link occupies its name and a move onto it is
  // refused.
  return ::lstat(path.c_str(), &st) == 0;
}

bool RealFs::is_file(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RealFs::same_file(const fs::path& a, const fs::path& b) {
  // Equal paths are the same file even when nothing exists there. Otherwise both must exist.
  if (same_path(a, b)) return true;
  struct stat sa{};
  struct stat sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Inode numbers are unique only within one file system, so the device has to match too. Links
  // are followed, so a symbolic link and its target count as one file.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

IoResult<> RealFs::remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(last_error());
  // The listing is corrected only after the unlink has succeeded; a failed removal leaves it as it
  // was.
  noted_gone(path);
  return {};
}

IoResult<> RealFs::copy_no_replace(const fs::path& from, const fs::path& to) {
  // What is copied (a photo's file or its sidecar) is never read through
  // another user's link in a folder others can write, and a link swapped
  // in at its name after the look changes nothing.
  auto opened = catalog::safe_file::open_read(from);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (!opened->regular()) return std::unexpected(IoError(IoError::Kind::invalid_input, "not a regular file"));
  // Permissions and times come from the opened file, not from a second look at the path, so they
  // belong to the bytes being copied.
  const struct stat st = opened->status();
  Fd in(opened->release());
  // The destination folder is opened once (never through another user's
  // link in a shared folder) and the copy made in it.
  auto folder = destination_of(to);
  if (!folder) return std::unexpected(folder.error());
  const std::string name = to.filename().string();
  // No more readable than the original (its permission bits, masked by
  // the umask).
  Fd out(::openat(folder->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  // With O_EXCL a taken name fails here with EEXIST. This return must not go through `fail`, which
  // would delete a file this call did not create.
  if (out.get() < 0) return std::unexpected(last_error());
  ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // From here on the target is this call's own file, so each later failure closes and unlinks it
  // and no partial copy remains.
  auto fail = [&](IoError e) -> IoResult<> {
    (void)out.close();
    ::unlinkat(folder->fd(), name.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  std::unique_ptr<char[]> buf(new char[kCopyBlock]);
  for (;;) {
    auto n = read_full(in.get(), {buf.get(), kCopyBlock});
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = write_all(out.get(), buf.get(), *n); !w) return fail(w.error());
  }
  // The copy keeps the original's modification time, as a move would.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  // The data is flushed before success is reported, because move_by_copy removes the source on the
  // strength of this copy.
  if (::fdatasync(out.get()) != 0) return fail(last_error());
  // Closing can report a write error that came late. The descriptor is already given up at this
  // point, so only the name is left to remove.
  if (auto c = out.close(); !c) {
    ::unlinkat(folder->fd(), name.c_str(), 0);
    return c;
  }
  noted_new(to);
  return {};
}

IoResult<> RealFs::rename_no_replace(const fs::path& from, const fs::path& to) {
  auto r = move_no_replace(from, to);
  // After a move by copy, copy_no_replace and remove_file have already noted both names. Noting
  // them again changes nothing.
  if (r) {
    noted_gone(from);
    noted_new(to);
  }
  return r;
}

IoResult<> RealFs::move_no_replace(const fs::path& from, const fs::path& to) {
  if (exists(to)) return std::unexpected(already_exists(to));
  auto folder = destination_of(to);
  if (!folder) return std::unexpected(folder.error());
  const int dir = folder->fd();
  const std::string name = to.filename().string();
  // Linking fails in one step with EEXIST if the name was taken after the check above. For a
  // moment the file has both names, and then the old one goes.
  if (::linkat(AT_FDCWD, from.c_str(), dir, name.c_str(), 0) == 0) {
    // If the old name cannot be removed, the new one is withdrawn, so a failed move does not leave
    // the file under two names.
    if (::unlink(from.c_str()) != 0) {
      IoError e = last_error();
      ::unlinkat(dir, name.c_str(), 0);
      return std::unexpected(std::move(e));
    }
    return {};
  }
  if (errno == EEXIST) return std::unexpected(already_exists(to));
  // Reached when linking failed for another reason, such as a file system without hard links. A
  // missing source fails here too, and its ENOENT is returned at the end.
  if (::renameat2(AT_FDCWD, from.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, since the calls that follow may change errno.
  int code = errno;
  if (code == EINVAL || code == ENOSYS || code == ENOTSUP) {
    // The file system refuses the no-replace flag: the plain rename, after
    // the check above, is the best it allows.
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(already_exists(to));
    if (::renameat(AT_FDCWD, from.c_str(), dir, name.c_str()) == 0) return {};
    code = errno;
  }
  if (code == EEXIST) return std::unexpected(already_exists(to));
  if (code == EXDEV) return internal::move_by_copy(*this, from, to);
  return std::unexpected(IoError::from_errno(code));
}

namespace {

std::string folder_key(const fs::path& path) {
  // The folder as spelled in the path is the key: "x.jpg" gives ".", "/p/x.jpg" gives "/p".
  fs::path folder = path.parent_path();
  return folder.empty() ? std::string(".") : folder.native();
}

bool photo_file(const fs::path& folder, std::string_view name, unsigned char type) {
  // The name is tested first because it needs no system call. Only links and entries whose type
  // the file system does not report cost a stat, so a link to a regular file counts as a photo.
  if (!import::is_supported(fs::path(std::string(name)))) return false;
  if (type == DT_REG) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat st{};
  return ::stat((folder / std::string(name)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> RealFs::stem_sibling(const fs::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string key = folder_key(path);
  auto it = siblings_.find(key);
  if (it == siblings_.end()) {
    DIR* dir = ::opendir(key.c_str());
    // A folder that does not open is not remembered, so the next question tries it again.
    if (dir == nullptr) return std::nullopt;
    std::unordered_multimap<std::string, std::string> stems;
    while (const dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      if (!photo_file(key, name, e->d_type)) continue;
      stems.emplace(std::string(split_name(name).first), std::string(name));
    }
    ::closedir(dir);
    it = siblings_.emplace(key, std::move(stems)).first;
  }
  const std::string own = path.filename().native();
  auto [lo, hi] = it->second.equal_range(std::string(split_name(own).first));
  for (auto i = lo; i != hi; ++i) {
    // The path itself may be in the list and is passed over. Among several others the multimap
    // promises no order, so callers can rely only on getting one of them.
    if (i->second != own) return catalog::path_text(i->second);
  }
  return std::nullopt;
}

void RealFs::noted_gone(const fs::path& path) {
  auto it = siblings_.find(folder_key(path));
  // A folder not asked about yet has no list to correct; its first question will read the disk as
  // it is then.
  if (it == siblings_.end()) return;
  const std::string name = path.filename().native();
  auto [lo, hi] = it->second.equal_range(std::string(split_name(name).first));
  for (auto i = lo; i != hi; ++i) {
    if (i->second == name) {
      it->second.erase(i);
      // Returning at once matters, since erase has invalidated the iterator.
      return;
    }
  }
}

void RealFs::noted_new(const fs::path& path) {
  auto it = siblings_.find(folder_key(path));
  if (it == siblings_.end()) return;
  const std::string name = path.filename().native();
  if (!import::is_supported(path)) return;
  const std::string stem(split_name(name).first);
  auto [lo, hi] = it->second.equal_range(stem);
  for (auto i = lo; i != hi; ++i) {
    // A name already listed is not entered twice. noted_gone erases one entry only, so a second
    // one would outlive its file.
    if (i->second == name) return;
  }
  it->second.emplace(stem, name);
}

}  // namespace engine::rename

namespace engine::import_move {

// Lists the folder afresh on each call and keeps nothing, unlike RealFs::stem_sibling. It
// therefore also sees changes made by others, at the price of one listing per question.
std::optional<std::string> sibling_photo(const std::filesystem::path& path) {
  if (!path.has_filename()) return std::nullopt;
  const std::string own = path.filename().native();
  const std::string_view stem = rename::split_name(own).first;
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    // The name comparisons come first, so stat runs only for entries with the right stem and a
    // supported type.
    if (name == own || rename::split_name(name).first != stem) continue;
    if (!import::is_supported(folder / std::string(name))) continue;
    struct stat st{};
    if (::stat((folder / std::string(name)).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found = catalog::path_text(name);
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace engine::import_move

namespace engine::internal {

rename::IoResult<> move_by_copy(rename::MoveFs& fs, const std::filesystem::path& from,
                                const std::filesystem::path& to, const std::function<void()>& after_copy) {
  using rename::IoError;
  // A failed copy is returned as it is: copy_no_replace has cleaned up, and a file already at `to`
  // must not be touched.
  if (auto c = fs.copy_no_replace(from, to); !c) return c;
  if (after_copy) after_copy();
  // Gives up the copy and keeps the source. It also serves when either file cannot be opened or
  // read again, since an unverified copy is no reason to delete the original.
  auto mismatch = [&]() -> rename::IoResult<> {
    (void)fs.remove_file(to);
    return std::unexpected(IoError(IoError::Kind::other, "the copy at " + catalog::path_text(to.native()) +
                                                             " did not match the original; the original was kept"));
  };
  {
    rename::IoResult<bool> same = false;
    {
      int a = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
      int b = a < 0 ? -1 : ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
      if (a < 0 || b < 0) {
        if (a >= 0) ::close(a);
        return mismatch();
      }
      ::posix_fadvise(a, 0, 0, POSIX_FADV_SEQUENTIAL);
      ::posix_fadvise(b, 0, 0, POSIX_FADV_SEQUENTIAL);
      same = rename::same_contents(a, b);
      ::close(a);
      ::close(b);
    }
    if (!same || !*same) return mismatch();
  }
  // If the source cannot be removed, the copy goes instead, so the file ends up in one place and
  // the caller gets the removal's error.
  if (auto r = fs.remove_file(from); !r) {
    (void)fs.remove_file(to);
    return r;
  }
  return {};
}

}  // namespace engine::internal
