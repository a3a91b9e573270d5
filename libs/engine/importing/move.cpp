/*
 * Brings photos and their .xmp sidecars into a folder, either as verified copies or as moves in
 * two stages. A copy goes through a temporary file that gets its final name only after its content
 * has been checked. A move first puts a hard link or copy in place and leaves the original alone,
 * returning a Placed record; the caller then passes that record to finish, which compares again
 * and removes the original, or to rollback, which takes back what was created. Names already taken
 * are adopted when their content matches, or passed over for a numbered name. The created and
 * adopted flags carry the knowledge of which files may be deleted on failure.
 */
#include "engine/importing/move.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/folder_walk.hpp"
#include "catalog/path_text.hpp"
#include "catalog/safe_file.hpp"
#include "engine/importing/sources.hpp"
#include "engine/files/move_fs.hpp"

namespace engine::import_move {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Fd: a file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // Copying is disabled because two owners would both close the same descriptor number, which by
  // then might belong to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// create_folder: the folder and those above it that are missing, each no
// more readable than `like` (the folder of what goes into it): its
// permission bits, with the owner's own always, masked by the umask.
bool create_folder(const fs::path& folder, const fs::path& like, std::string& error) {
  struct stat st{};
  // The owner's bits are added so that files can be created in the new folder even when the source
  // folder is read-only: 0555 becomes 0755, while 0750 stays as it is. If `like` can't be read,
  // 0777 is used and the umask alone narrows it.
  const mode_t mode = ::stat(like.empty() ? "." : like.c_str(), &st) == 0 ? (st.st_mode & 0777) | 0700 : 0777;
  // A destination the user named: never made through another user's link
  // in a shared folder.
  auto made = catalog::safe_file::Folder::open_named(folder, true, mode);
  if (!made) {
    error = catalog::path_text(made.error().message());
    return false;
  }
  return true;
}

// A bare file name such as "a.jpg" has an empty parent path, which system calls reject, so it
// becomes ".".
fs::path folder_holding(const fs::path& source) { return source.has_parent_path() ? source.parent_path() : fs::path("."); }

std::string text(const fs::path& p) { return catalog::path_text(p.native()); }

// Changes A to Z only, whatever the locale, and leaves the bytes of UTF-8 names intact.
std::string lower_ascii(std::string s) {
  for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

// hash_file: the content hash of the file's bytes.
std::expected<preview::hash::Hash128, std::string> hash_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO with no writer; it
  // makes no difference to reading a regular file.
  Fd in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (in.fd < 0) return std::unexpected(errno_text(errno));
  auto buffer = std::make_unique<char[]>(kBlock);
  preview::hash::Hasher128 h;
  for (;;) {
    auto n = fill(in.fd, buffer.get(), kBlock);
    if (!n) return std::unexpected(n.error().message());
    if (*n == 0) break;
    h.update(std::string_view(buffer.get(), *n));
    // fill returns less than a full block only at the end of the file, so a short block is the
    // last one and saves a further read.
    if (*n < kBlock) break;
  }
  return h.finish();
}

}  // namespace

// Uses lstat, so a symbolic link gives nullopt rather than the identity of the file it points to.
// Device and inode say which file it is; the size notices a file that has since grown or shrunk.
std::optional<Written> written_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return Written{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_size)};
}

// Deletes the path only while it still names the recorded file at its recorded size. A missing
// path, a link or a replacement file is left alone, and a failed unlink is not reported.
void remove_if_unchanged(const fs::path& path, const Written& written) {
  auto now = written_of(path);
  if (now && *now == written) ::unlink(path.c_str());
}

// Splits at the last dot, which stays with the extension, so that stem + ext gives the name back:
// "a.tar.gz" becomes "a.tar" and ".gz". A leading dot doesn't count, so ".hidden" has no
// extension.
std::pair<std::string, std::string> split(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Reads until `length` bytes are in or the file ends, since a single read may return fewer. A
// count below `length` therefore means end of file, which the hashing, comparing and copying loops
// rely on. A read interrupted by a signal is retried; other errors discard the partial count.
std::expected<std::size_t, std::error_code> fill(int fd, char* buffer, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    ssize_t r = ::read(fd, buffer + got, length - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// True only when both files have the same content; an error means that it couldn't be told, which
// callers must not take for "different". Links are followed. Size and identity are checked first,
// so hard links made by link_or_copy are settled without reading any data.
std::expected<bool, std::string> same_bytes(const fs::path& a, const fs::path& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0) return std::unexpected(errno_text(errno));
  if (::stat(b.c_str(), &sb) != 0) return std::unexpected(errno_text(errno));
  if (sa.st_size != sb.st_size) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;  // one file, two names
  Fd fa(::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fa.fd < 0) return std::unexpected(errno_text(errno));
  Fd fb(::open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fb.fd < 0) return std::unexpected(errno_text(errno));
  auto ba = std::make_unique<char[]>(kBlock);
  auto bb = std::make_unique<char[]>(kBlock);
  for (;;) {
    auto na = fill(fa.fd, ba.get(), kBlock);
    if (!na) return std::unexpected(na.error().message());
    auto nb = fill(fb.fd, bb.get(), kBlock);
    if (!nb) return std::unexpected(nb.error().message());
    // The counts must match before memcmp, or it would compare stale buffer bytes. They can differ
    // although the sizes agreed above, if a file changes during the comparison.
    if (*na != *nb || std::memcmp(ba.get(), bb.get(), *na) != 0) return false;
    // Both ended together with no difference found. Two empty files get here in the first round.
    if (*na == 0) return true;
  }
}

namespace {

// identical: a regular file (not a link) at `target` holds the bytes of
// `source`, and the content the import probed when that is known.
bool identical(const fs::path& source, const fs::path& target, const std::optional<preview::hash::Hash128>& expected) {
  struct stat st{};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto same = same_bytes(source, target);
  if (!same || !*same) return false;
  if (!expected) return true;
  auto got = hash_file(target);
  return got && *got == *expected;
}

}  // namespace

// Copies source to exactly `target` without replacing anything there. An error with the exists
// flag set means that the name is taken and another may be tried; without the flag the copy itself
// failed. On success, Placement tells whether this call wrote the file or adopted one already
// there, which decides whether a caller may delete it later.
std::expected<Placement, CopyError> copy_verified(const fs::path& source, const fs::path& target,
                                                  const std::optional<preview::hash::Hash128>& expected, bool adopt,
                                                  bool beside) {
  auto taken = [&]() -> std::expected<Placement, CopyError> {
    if (adopt && identical(source, target, expected)) return Placement::adopted;
    return std::unexpected(CopyError{errno_text(EEXIST), true});
  };
  // The target's folder is one the user named: opened once, never through
  // another user's link in a shared folder, and everything below happens
  // inside it, whatever becomes of its path meanwhile.
  auto opened = catalog::safe_file::Folder::open_named((target.has_parent_path() ? target.parent_path() : fs::path(".")), false);
  if (!opened) return std::unexpected(CopyError{opened.error().message(), false});
  const catalog::safe_file::Folder& dir = *opened;
  const std::string name = target.filename().string();
  struct stat existing{};
  // Checked first so that a taken name costs no copying. AT_SYMLINK_NOFOLLOW makes a dangling link
  // count as taken too.
  if (::fstatat(dir.fd(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return taken();
  Fd in(-1);
  // Set for sidecars, which are found by name beside the photo: they are opened through safe_file
  // and must be regular files. Either way the descriptor ends up in `in`, which closes it on every
  // return.
  if (beside) {
    auto opened = catalog::safe_file::open_read(source);
    if (!opened) return std::unexpected(CopyError{opened.error().message(), false});
    if (!opened->regular()) return std::unexpected(CopyError{"not a regular file", false});
    in.fd = opened->release();
  } else {
    in.fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (in.fd < 0) return std::unexpected(CopyError{errno_text(errno), false});
  struct stat st{};
  // Taken from the open descriptor, not the path, so the mode and times belong to the very file
  // whose bytes are copied.
  if (::fstat(in.fd, &st) != 0) return std::unexpected(CopyError{errno_text(errno), false});
  // The bytes go into a hidden temporary file beside the target, no more
  // readable than the original; only a whole, synced and verified copy
  // ever gets the target's name.
  auto buffer = std::make_unique<char[]>(kBlock);
  auto temp = catalog::safe_file::write_temp_in(dir, true, [&](catalog::ByteWriter& out) -> catalog::IoResult<> {
    for (;;) {
      auto n = fill(in.fd, buffer.get(), kBlock);
      if (!n) return std::unexpected(catalog::IoError::from_errno(n.error().value()));
      if (*n == 0) return {};
      if (auto w = out.write(std::string_view(buffer.get(), *n)); !w) return w;
      if (*n < kBlock) return {};
    }
  }, st.st_mode & 0777);
  if (!temp) return std::unexpected(CopyError{temp.error().message(), false});
  const std::string part_name = temp->first;
  const fs::path part = dir / part_name;
  // For failures once the temporary file exists: it is removed before the error is returned, and
  // the exists flag stays false so that callers don't go on to another name.
  auto fail = [&](std::string message) -> std::expected<Placement, CopyError> {
    ::unlinkat(dir.fd(), part_name.c_str(), 0);
    return std::unexpected(CopyError{std::move(message), false});
  };
  // Set after the last write, because writing would move the modification time again. The result
  // is ignored: a copy whose times couldn't be set still counts.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(dir.fd(), part_name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  // With a known hash only the copy is read back; a match also proves that the source still held
  // the probed content while it was copied. Without one, the copy is compared with the source,
  // read a second time.
  if (expected) {
    auto got = hash_file(part);
    if (!got) return fail(got.error());
    if (*got != *expected) {
      return fail(
          "the copy differs from the original as it was read for the import (a bad copy, or the file changed "
          "meanwhile)");
    }
  } else {
    auto same = same_bytes(source, part);
    if (!same) return fail(same.error());
    if (!*same) return fail("the copy differs from the original");
  }
  auto published = catalog::safe_file::publish_new_in(dir, part_name, name);
  if (!published) return fail(published.error().message());
  // Someone took the name after the check at the start. The temporary file goes, and whatever now
  // holds the name is judged as it would have been then.
  if (!*published) {
    ::unlinkat(dir.fd(), part_name.c_str(), 0);
    return taken();
  }
  return Placement::written;
}

// Gives the file a second name by hard link, which needs no data copied, and falls back to a
// verified copy. It doesn't adopt: a taken name is reported with the exists flag, and the caller
// decides.
std::expected<void, CopyError> link_or_copy(const fs::path& source, const fs::path& target, bool beside) {
  struct stat st{};
  auto copy = [&]() -> std::expected<void, CopyError> {
    auto r = copy_verified(source, target, std::nullopt, false, beside);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
  // linkat with no flags would link the symbolic link itself, so the content it points to is
  // copied instead.
  if (::lstat(source.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return copy();
  auto opened = catalog::safe_file::Folder::open_named((target.has_parent_path() ? target.parent_path() : fs::path(".")), false);
  if (!opened) return std::unexpected(CopyError{opened.error().message(), false});
  const int dir = opened->fd();
  const std::string name = target.filename().string();
  if (::linkat(AT_FDCWD, source.c_str(), dir, name.c_str(), 0) != 0) {
    // errno is saved before other calls can overwrite it. A taken name must not lead to a copy;
    // other failures do, such as EXDEV when the target is on another file system.
    const int e = errno;
    if (e == EEXIST) return std::unexpected(CopyError{errno_text(e), true});
    return copy();
  }
  struct stat a{}, b{};
  if (::stat(source.c_str(), &a) != 0 || ::fstatat(dir, name.c_str(), &b, 0) != 0 || a.st_size != b.st_size) {
    ::unlinkat(dir, name.c_str(), 0);
    return std::unexpected(CopyError{"the link doesn't match the original", false});
  }
  return {};
}

// Copies source under the first usable name in the folder. An absent may_adopt allows adoption
// under any name; otherwise it is asked for each candidate, and a refused one counts as taken even
// if its content matches. `adopted` is optional and written only on success.
std::expected<fs::path, std::string> copy_new(const fs::path& source, const fs::path& folder, const std::string& name,
                                              const std::optional<preview::hash::Hash128>& expected, bool* adopted,
                                              const std::function<bool(const fs::path&)>& may_adopt) {
  std::string error;
  if (!create_folder(folder, folder_holding(source), error)) return std::unexpected(error);
  // What copies of a killed import left in the folder goes first.
  catalog::safe_file::sweep_stray_temps(folder);
  const auto [stem, ext] = split(name);
  // Zero stands for the plain name, then "a.jpg" is followed by "a-1.jpg", "a-2.jpg" and so on, up
  // to and including kMaxNumber.
  for (std::uint32_t n = 0; n <= kMaxNumber; ++n) {
    const fs::path target = folder / (n == 0 ? name : stem + "-" + std::to_string(n) + ext);
    // A whole copy of this file already under the name (one an import made
    // but never recorded) is the copy.
    auto r = copy_verified(source, target, expected, /*adopt=*/!may_adopt || may_adopt(target));
    if (r) {
      if (adopted) *adopted = *r == Placement::adopted;
      return target;
    }
    // Only a taken name is worth another number. Other errors, such as an unreadable source, end
    // the search.
    if (!r.error().exists) {
      return std::unexpected("copy " + text(source) + ": " + r.error().message +
                             " (nothing was imported from it; the original is untouched)");
    }
  }
  return std::unexpected("copy " + text(source) + ": no free name in " + text(folder));
}

namespace {

struct FoundSidecar {
  fs::path path;
  std::string ext;  // as written, without the dot
  // Set for "a.xmp" beside "a.jpg", clear for "a.jpg.xmp". The short form may belong to several
  // photos with the same stem, so finish treats it with more care.
  bool by_stem = false;
};

// Finds the sidecars of a photo in its own folder, accepting the extension in any case. With
// own_stem false, only the form with the full photo name is taken. A folder that can't be opened
// gives an empty list, the same as having no sidecars.
std::vector<FoundSidecar> sidecars_of(const fs::path& source, bool own_stem = true) {
  std::vector<FoundSidecar> out;
  const fs::path folder = source.has_parent_path() ? source.parent_path() : fs::path(".");
  const std::string name = source.filename().native();
  const std::string stem = split(name).first;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    const std::string entry = e->d_name;
    // Without this, size() - 4 below would wrap around for names shorter than the extension.
    if (entry.size() < 4) continue;
    const std::string tail = entry.substr(entry.size() - 4);
    if (lower_ascii(tail) != ".xmp") continue;
    const std::string before = entry.substr(0, entry.size() - 4);
    const bool full = before == name;
    const bool by_stem = before == stem;
    if (!full && !(by_stem && own_stem)) continue;
    const fs::path p = folder / entry;
    struct stat st{};
    // Another user's link in a folder others can write is no sidecar of
    // the photo's: it is neither read nor carried along.
    if (struct stat ls{}, fs_st{}; ::lstat(p.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode) &&
                                  (::stat(folder.c_str(), &fs_st) != 0 || !base::folder_walk::trusted_link(ls, fs_st)))
      continue;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // For a photo without an extension, name and stem are equal and both tests match; it then
    // counts as the full form.
    out.push_back(FoundSidecar{p, tail.substr(1), by_stem && !full});
  }
  ::closedir(dir);
  // readdir gives no fixed order; sorting makes the result, and the sidecar that a failure is
  // reported for, repeatable.
  std::sort(out.begin(), out.end(), [](const FoundSidecar& a, const FoundSidecar& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.by_stem < b.by_stem;
  });
  return out;
}

// carried_to: where a sidecar of the original goes beside the copy `to`.
fs::path carried_to(const FoundSidecar& car, const fs::path& to) {
  if (car.by_stem) {
    fs::path target = to;
    target.replace_extension("." + car.ext);
    return target;
  }
  return fs::path(to.native() + "." + car.ext);
}

}  // namespace

// Builds the record for a file already in place, without touching the disk. Everything is marked
// as not created here, so rollback would delete nothing. Sidecars are listed if anything exists at
// their target; their content is not compared until finish.
Placed by_bytes(const fs::path& from, const fs::path& to) {
  Placed placed{from, to, {}, true, std::nullopt};
  for (const auto& car : sidecars_of(from)) {
    const fs::path target = carried_to(car, to);
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) placed.sidecars.push_back(PlacedSidecar{car.path, target, false, car.by_stem});
  }
  return placed;
}

// First stage of a move: puts the photo and its sidecars in place and removes no original. It
// succeeds as a whole or is rolled back, so a sidecar that can't be placed undoes the photo too.
std::expected<Placed, std::string> place(const fs::path& source, const fs::path& folder, const std::string& name,
                                         bool own_stem) {
  std::string error;
  if (!create_folder(folder, folder_holding(source), error)) return std::unexpected(error);
  catalog::safe_file::sweep_stray_temps(folder);
  const auto [stem, ext] = split(name);
  std::optional<fs::path> to;
  bool adopted = false;
  for (std::uint32_t n = 0; n <= kMaxNumber && !to; ++n) {
    const fs::path target = folder / (n == 0 ? name : stem + "-" + std::to_string(n) + ext);
    auto r = link_or_copy(source, target);
    if (r) {
      to = target;
    } else if (!r.error().exists) {
      // Checked before adoption is considered, because only a taken name can hold a finished copy.
      // If the content there differs, the loop goes on to the next number.
      return std::unexpected("move " + text(source) + ": " + r.error().message + " (the original is kept)");
    } else if (identical(source, target, std::nullopt)) {
      // Placed by a move that never finished: it stands in for the link.
      to = target;
      adopted = true;
    }
  }
  if (!to) return std::unexpected("move " + text(source) + ": no free name in " + text(folder));
  // Built before the sidecars are handled, so that rollback has a record to work from at each
  // step. The last field holds the original's identity and is empty when the source is a symbolic
  // link.
  Placed placed{source, *to, {}, adopted, written_of(source)};
  for (const auto& car : sidecars_of(source, own_stem)) {
    const fs::path target = carried_to(car, *to);
    std::optional<std::string> failure;
    struct stat st{};
    // Sidecars get no numbered names, since their name must match the photo's. An equal one
    // already there is recorded as not created, so rollback leaves it; a different one fails the
    // whole move.
    if (::lstat(target.c_str(), &st) == 0) {
      auto same = same_bytes(car.path, target);
      if (!same) {
        failure = text(target) + ": " + same.error() + " (the original is kept)";
      } else if (!*same) {
        failure = "a different sidecar is already at " + text(target) + " (the original is kept)";
      } else {
        placed.sidecars.push_back(PlacedSidecar{car.path, target, false, car.by_stem});
      }
    } else {
      auto r = link_or_copy(car.path, target, /*beside=*/true);
      if (!r) {
        failure = "move " + text(car.path) + ": " + r.error().message + " (the original is kept)";
      } else {
        placed.sidecars.push_back(PlacedSidecar{car.path, target, true, car.by_stem});
      }
    }
    if (failure) {
      rollback(placed);
      return std::unexpected(*failure);
    }
  }
  return placed;
}

// The counterpart for copied photos: carries the sidecars to the copy `to`, which must already
// have its final name. On failure the sidecars written so far are removed, but not the photo's
// copy, which stays the caller's concern.
std::expected<std::vector<PlacedSidecar>, std::string> carry_copies(const fs::path& source, const fs::path& to,
                                                                    bool own_stem) {
  std::vector<PlacedSidecar> carried;
  for (const auto& car : sidecars_of(source, own_stem)) {
    const fs::path target = carried_to(car, to);
    auto r = copy_verified(car.path, target, std::nullopt, /*adopt=*/true, /*beside=*/true);
    if (!r) {
      remove_carried(carried);
      if (r.error().exists)
        return std::unexpected("a different sidecar is already at " + text(target) +
                               " (nothing was imported from " + text(source) + ")");
      return std::unexpected("copy " + text(car.path) + ": " + r.error().message +
                             " (nothing was imported from " + text(source) + ")");
    }
    // An adopted sidecar is recorded with created false, so remove_carried won't delete a file
    // that was there before.
    carried.push_back(PlacedSidecar{car.path, target, *r == Placement::written, car.by_stem});
  }
  return carried;
}

// Deletes only sidecars written by this import that still equal their originals. One edited since,
// or whose original can't be read, is kept.
void remove_carried(const std::vector<PlacedSidecar>& carried) {
  for (const auto& car : carried) {
    if (!car.created) continue;
    if (auto same = same_bytes(car.from, car.to); same && *same) ::unlink(car.to.c_str());
  }
}

// Places under the given name or not at all. The early checks give a clear error before anything
// is created; a target with identical content passes them, because place adopts it.
std::expected<Placed, std::string> place_exactly(const fs::path& source, const fs::path& target, bool make_folder) {
  const fs::path folder = folder_holding(target);
  struct stat st{};
  if (!make_folder && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
    return std::unexpected("the folder " + text(folder) + " is not there (a card or disk not connected?)");
  if (::lstat(target.c_str(), &st) == 0 && !identical(source, target, std::nullopt))
    return std::unexpected("another file is already at " + text(target));
  auto placed = place(source, folder, target.filename().string());
  if (!placed) return placed;
  // place moves on to a numbered name if the target was taken in the meantime. A result of
  // "a-1.jpg" for "a.jpg" is thus undone and reported as a conflict.
  if (placed->to != target) {
    rollback(*placed);
    return std::unexpected("another file is already at " + text(target));
  }
  return placed;
}

// Second stage of a move. The original is removed only after both files are compared again, as
// time may have passed since they were placed. An error means that the original was not removed;
// once it is gone, sidecar troubles are returned as notes, because the move itself can no longer
// fail.
std::expected<std::vector<Note>, std::string> finish(const Placed& placed) {
  const std::string changed = text(placed.to) + " is missing or changed: the original is kept";
  struct stat a{}, b{};
  if (::stat(placed.from.c_str(), &a) != 0 || !S_ISREG(a.st_mode) || ::stat(placed.to.c_str(), &b) != 0 ||
      !S_ISREG(b.st_mode)) {
    return std::unexpected(changed);
  }
  auto same = same_bytes(placed.from, placed.to);
  if (!same || !*same) return std::unexpected(changed);
  if (::unlink(placed.from.c_str()) != 0) {
    return std::unexpected("could not remove the original (" + errno_text(errno) + "): it stays where it was");
  }
  std::vector<Note> notes;
  for (const auto& car : placed.sidecars) {
    auto equal = same_bytes(car.from, car.to);
    if (!equal || !*equal) {
      notes.emplace_back(text(car.from), text(car.to) + " is missing or changed: the sidecar is kept");
      continue;
    }
    if (car.by_stem) {
      // "a.xmp" may also serve another photo, such as "a.png" beside "a.jpg". It then stays in the
      // old folder, and the new one keeps its own copy or link.
      if (auto sibling = sibling_photo(car.from)) {
        notes.emplace_back(text(car.from), "also the sidecar of " + *sibling + ": kept beside it");
        continue;
      }
    }
    if (::unlink(car.from.c_str()) != 0) {
      notes.emplace_back(text(car.from), "could not remove the sidecar (" + errno_text(errno) + ")");
    }
  }
  return notes;
}

// Undoes place by the record's flags: files that were adopted or already there stay. It must not
// follow a successful finish, when `to` may be the photo's only remaining name.
void rollback(const Placed& placed) {
  for (const auto& car : placed.sidecars) {
    if (car.created) ::unlink(car.to.c_str());
  }
  if (!placed.adopted) ::unlink(placed.to.c_str());
}

// Tells whether path lies in folder or is that folder. Names are compared whole, so "/a/bc" is not
// inside "/a/b". The paths are tried as written first, then with links resolved.
bool inside(const fs::path& path, const fs::path& folder) {
  auto prefix = [](const fs::path& p, const fs::path& f) {
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi) {
      if (fi->empty()) continue;  // a trailing separator
      if (pi == p.end() || *pi != *fi) return false;
      ++pi;
    }
    return true;
  };
  if (prefix(path, folder)) return true;
  std::error_code e1, e2;
  // Only the parent is resolved, so path itself need not exist, and a link as its last part is
  // judged by where it sits, not where it points. If the parent or the folder can't be resolved,
  // the answer is false.
  auto cp = fs::canonical(path.has_parent_path() ? path.parent_path() : fs::path("."), e1);
  auto cf = fs::canonical(folder, e2);
  if (e1 || e2) return false;
  return prefix(cp / path.filename(), cf);
}

}  // namespace engine::import_move
