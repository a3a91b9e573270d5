#include "engine/sidecars/internal/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "catalog/safe_file.hpp"

namespace engine::internal {
namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// read_opened: the bytes of a file open_read opened.
catalog::IoResult<std::string> read_opened(const catalog::safe_file::ReadFile& f, std::uintmax_t limit) {
  const struct stat& st = f.status();
  if (S_ISDIR(st.st_mode)) return std::unexpected(catalog::IoError::from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(catalog::IoError(catalog::IoError::Kind::invalid_input, "not a regular file"));
  }
  const auto size = static_cast<std::uintmax_t>(st.st_size < 0 ? 0 : st.st_size);
  if (size > limit) {
    return std::unexpected(
        catalog::IoError(catalog::IoError::Kind::invalid_input, std::to_string(size) + " bytes is too large to read"));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(catalog::IoError::from_errno(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      return std::unexpected(catalog::IoError(catalog::IoError::Kind::invalid_input, "the file grew too large to read"));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

catalog::IoResult<std::string> read_bytes(const fs::path& path, std::uintmax_t limit) {
  // Never through another user's link in a folder others can write: a
  // sidecar planted as a link to a private file is not read.
  auto f = catalog::safe_file::open_read(path);
  if (!f) return std::unexpected(std::move(f.error()));
  return read_opened(*f, limit);
}

catalog::IoResult<std::string> read_bytes_in(const catalog::safe_file::Folder& folder, std::string_view name,
                                             std::uintmax_t limit) {
  auto f = catalog::safe_file::open_read_in(folder, name);
  if (!f) return std::unexpected(std::move(f.error()));
  return read_opened(*f, limit);
}

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto fail = [&] { return "invalid UTF-8 at byte " + std::to_string(i); };
  while (i < n) {
    const unsigned c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fail();
    }
    if (n - i < len) return fail();
    if (b[i + 1] < lo || b[i + 1] > hi) return fail();
    for (std::size_t k = 2; k < len; ++k) {
      if (b[i + k] < 0x80 || b[i + k] > 0xBF) return fail();
    }
    i += len;
  }
  return std::nullopt;
}

catalog::IoResult<> create_new_in(const catalog::safe_file::Folder& folder, const std::string& name,
                                  std::string_view bytes, mode_t mode) {
  Fd f;
  do {
    f.fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) {
    if (errno == EEXIST) return std::unexpected(catalog::IoError(catalog::IoError::Kind::already_exists, "exists"));
    return std::unexpected(catalog::IoError::from_errno(errno));
  }
  // A copy that could not be completed is removed: a half backup would
  // pass for a whole one.
  auto failed = [&](int code) {
    ::close(f.fd);
    f.fd = -1;
    ::unlinkat(folder.fd(), name.c_str(), 0);
    return std::unexpected(catalog::IoError::from_errno(code));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(f.fd) != 0) return failed(errno);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlinkat(folder.fd(), name.c_str(), 0);
    return std::unexpected(catalog::IoError::from_errno(code));
  }
  return {};
}

namespace {

// exchange_names: renameat2 of two names in one open folder with `flags`;
// false with errno set when it fails.
bool exchange_names(int dir, const fs::path& from, const fs::path& to, unsigned flags) {
  return ::renameat2(dir, from.filename().c_str(), dir, to.filename().c_str(), flags) == 0;
}

bool cannot_exchange(int e) { return e == EINVAL || e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP; }

}  // namespace

catalog::IoResult<Replaced> replace_if_unchanged(const fs::path& target, std::string_view bytes,
                                                 const std::optional<std::string>& expected, std::uintmax_t limit,
                                                 mode_t mode) {
  namespace safe = catalog::safe_file;
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // The photo's folder, opened once (never through another user's link in
  // a shared folder): the new file is made, and takes its name, inside it.
  auto opened = safe::Folder::open_named(folder, false);
  if (!opened) return std::unexpected(opened.error());
  const safe::Folder& dir = *opened;
  const int at = dir.fd();
  // A sidecar written again keeps its bits (a user's own tightening).
  std::optional<mode_t> kept;
  if (struct stat st{}; ::fstatat(at, target.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    kept = safe::kept_mode(st.st_mode, mode);
  auto temp = safe::write_temp_in(dir, true, [bytes](catalog::ByteWriter& w) { return w.write(bytes); }, mode, kept);
  if (!temp) return std::unexpected(temp.error());
  const fs::path made = dir / temp->first;
  auto drop = [&] { ::unlinkat(at, temp->first.c_str(), 0); };
  // what_is_there: the file at the target now (none when there is none).
  auto what_is_there = [&](const fs::path& p) -> catalog::IoResult<std::optional<std::string>> {
    // Read in the folder the file takes its place in, by name, never
    // through another user's link there.
    auto now = read_bytes_in(dir, p.filename().string(), limit);
    if (now) return std::optional<std::string>(std::move(*now));
    if (now.error().kind() == catalog::IoError::Kind::not_found) return std::optional<std::string>();
    return std::unexpected(now.error());
  };

  if (!expected) {
    // A new file: the name is claimed only while nobody else has it.
    if (auto now = what_is_there(target); !now || *now) {
      drop();
      if (!now) return std::unexpected(now.error());
      return Replaced{false, std::move(*now)};
    }
    bool claimed = exchange_names(at, made, target, RENAME_NOREPLACE);
    if (!claimed && cannot_exchange(errno)) {
      auto published = safe::publish_new_in(dir, temp->first, target.filename().string());
      if (!published) {
        drop();
        return std::unexpected(published.error());
      }
      claimed = *published;
      if (!claimed) errno = EEXIST;
    }
    if (claimed) {
      safe::sync_dir(folder);
      return Replaced{true, std::nullopt};
    }
    const int e = errno;
    drop();
    if (e != EEXIST) return std::unexpected(catalog::IoError::from_errno(e));
    auto now = what_is_there(target);
    if (!now) return std::unexpected(now.error());
    return Replaced{false, std::move(*now)};
  }

  // Looked at first, so that the new file is seen at the name only when
  // the old one is what it should be (another program reading the file
  // then never reads a text that lacks what it wrote just before).
  if (auto now = what_is_there(target); !now || !*now || **now != *expected) {
    drop();
    if (!now) return std::unexpected(now.error());
    return Replaced{false, std::move(*now)};
  }
  if (exchange_names(at, made, target, RENAME_EXCHANGE)) {
    // The old file is under the temporary name now.
    auto old = what_is_there(made);
    if (old && *old && **old == *expected) {
      drop();
      safe::sync_dir(folder);
      return Replaced{true, std::nullopt};
    }
    // Another program's file: back in its place at once, then handed to
    // the caller (a file put there in that moment keeps its place instead,
    // and is the one handed back).
    if (exchange_names(at, made, target, RENAME_EXCHANGE)) {
      auto out = what_is_there(made);
      if (out && *out && **out != bytes && exchange_names(at, made, target, RENAME_EXCHANGE)) old = std::move(out);
    } else if (errno == ENOENT) {
      (void)exchange_names(at, made, target, RENAME_NOREPLACE);
    }
    drop();
    safe::sync_dir(folder);
    if (!old) return std::unexpected(old.error());
    return Replaced{false, std::move(*old)};
  }
  const int e = errno;
  if (e == ENOENT) {
    // The sidecar was removed meanwhile.
    drop();
    return Replaced{false, std::nullopt};
  }
  if (!cannot_exchange(e)) {
    drop();
    return std::unexpected(catalog::IoError::from_errno(e));
  }
  if (::renameat(at, temp->first.c_str(), at, target.filename().c_str()) != 0) {
    const int r = errno;
    drop();
    return std::unexpected(catalog::IoError::from_errno(r));
  }
  safe::sync_dir(folder);
  return Replaced{true, std::nullopt};
}

}  // namespace engine::internal
