#include "base/font_files.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "base/log.hpp"

namespace base::font_files {
namespace {

namespace fs = std::filesystem;

// Font files beyond 256 MB are not fonts this program reads.
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 28;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// split_folders: the entries of a ':'-separated list, empty ones dropped.
std::vector<fs::path> split_folders(std::string_view list) {
  std::vector<fs::path> out;
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    if (!entry.empty()) out.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// shared_with_others: whether someone else than the owner of the process
// and the system could change the file after it is mapped (cut it short,
// which turns a read of its mapped pages into a fault): a file of another
// user, one others may write, or one in a folder others may write
// without the sticky bit.
bool shared_with_others(const fs::path& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  if ((st.st_uid != me && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return true;
  struct stat folder {};
  if (::stat(path.parent_path().empty() ? "." : path.parent_path().c_str(), &folder) != 0) return true;
  return (folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0;
}

std::expected<FontFile, FontFileError> map_file(const fs::path& path) {
  auto fail = [&](int err) {
    return std::unexpected(FontFileError::unreadable(path.string(), std::generic_category().message(err)));
  };
  // Opened without blocking: a named pipe at a font's name is refused, not
  // waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > kMaxBytes) {
    ::close(fd);
    return std::unexpected(FontFileError::unreadable(
        path.string(), !S_ISREG(st.st_mode) ? "not a regular file" : st.st_size <= 0 ? "empty or not a file"
                                                                                      : "larger than 256 MB"));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  if (shared_with_others(path, st)) {
    // A file others could cut short is read whole into memory of its own.
    auto* copy = static_cast<std::uint8_t*>(
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (copy == MAP_FAILED) {
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    std::size_t got = 0;
    while (got < size) {
      const ssize_t n = ::pread(fd, copy + got, size - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < size) {
      ::munmap(copy, size);
      return std::unexpected(FontFileError::unreadable(path.string(), "shorter than it was when opened"));
    }
    ::mprotect(copy, size, PROT_READ);
    return FontFile{path, {copy, size}};
  }
  // The mapping outlives the descriptor. Debian's package manager replaces
  // a file by renaming a new one over it, so the mapped pages stay those of
  // the file that was opened.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) return fail(err);
  return FontFile{path, {static_cast<const std::uint8_t*>(p), size}};
}

struct Registry {
  std::mutex mutex;
  // Every file mapped so far, by path: mapped once, never unmapped.
  std::map<fs::path, FontFile> mapped;
  // Every answer given, by file name and the folders searched.
  std::map<std::string, std::expected<FontFile, FontFileError>> answers;
};

Registry& registry() {
  // Never destroyed: faces may be drawn while other units' static objects
  // are torn down.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::string FontFileError::message() const {
  if (kind_ == Kind::Unreadable) return "font file " + file_ + " cannot be read: " + detail_;
  if (folders_.empty()) return "font file " + file_ + " not found: no font folders to search";
  std::string out = "font file " + file_ + " not found in ";
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    if (i) out += ", ";
    out += folders_[i].string();
  }
  return out;
}

std::vector<fs::path> search_folders() {
  if (auto own = env(kFoldersVariable)) return split_folders(*own);
  std::vector<fs::path> out;
  const std::optional<std::string> home = env("HOME");
  const bool have_home = home && fs::path(*home).is_absolute();
  const std::optional<std::string> data_home = env("XDG_DATA_HOME");
  if (data_home && fs::path(*data_home).is_absolute())
    out.push_back(fs::path(*data_home) / "fonts");
  else if (have_home)
    out.push_back(fs::path(*home) / ".local/share/fonts");
  if (have_home) out.push_back(fs::path(*home) / ".fonts");
  std::optional<std::string> data_dirs = env("XDG_DATA_DIRS");
  if (!data_dirs || data_dirs->empty()) data_dirs = "/usr/local/share:/usr/share";
  for (const fs::path& dir : split_folders(*data_dirs))
    if (dir.is_absolute()) out.push_back(dir / "fonts");
  return out;
}

std::optional<fs::path> find_file(std::string_view file_name, std::string_view package_dir,
                                  std::span<const fs::path> folders) {
  if (file_name.empty()) return std::nullopt;
  std::error_code ec;
  for (const fs::path& folder : folders) {
    const fs::path at = folder / package_dir / file_name;
    if (fs::is_regular_file(at, ec)) return at;
  }
  for (const fs::path& folder : folders) {
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != file_name) continue;
      std::error_code kind_ec;
      if (it->is_regular_file(kind_ec)) return it->path();
    }
    ec.clear();
  }
  return std::nullopt;
}

std::expected<FontFile, FontFileError> open(std::string_view file_name, std::string_view package_dir) {
  const std::vector<fs::path> folders = search_folders();
  std::string key(file_name);
  for (const fs::path& f : folders) key += '\0' + f.string();

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.answers.find(key); it != r.answers.end()) return it->second;

  std::expected<FontFile, FontFileError> answer =
      std::unexpected(FontFileError::not_found(std::string(file_name), folders));
  if (std::optional<fs::path> path = find_file(file_name, package_dir, folders)) {
    if (auto it = r.mapped.find(*path); it != r.mapped.end()) {
      answer = it->second;
    } else {
      answer = map_file(*path);
      if (answer) r.mapped.emplace(*path, *answer);
    }
  }
  if (!answer) log::warn("base::font_files", answer.error().message() + "; its face is left out");
  r.answers.emplace(std::move(key), answer);
  return answer;
}

}  // namespace base::font_files
