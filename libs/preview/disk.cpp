#include "preview/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>

#include "base/folder_walk.hpp"
#include "base/log.hpp"

namespace preview::disk {
namespace fs = std::filesystem;
namespace {

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_subfolder_name(std::string_view name) { return name.size() == 2 && lower_hex(name[0]) && lower_hex(name[1]); }

// thread_number: a small number per thread, stable for the thread's life.
std::uint64_t thread_number() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t mine = next.fetch_add(1);
  return mine;
}

using base::folder_walk::Fd;

// open_sub: the folder holding `file` (root/hh/name), reached from the
// root's parent (the library's folder, as named) one name at a time, so
// that a link in a library folder others can write (another user's
// thumbs/ or thumbs/hh leading to a folder of the owner's) leads nowhere:
// such a link is never followed (base::folder_walk). With `make`, missing
// folders are made. An invalid descriptor when it is not there.
Fd open_sub(const fs::path& root, const fs::path& file, bool make) {
  fs::path plain = root.lexically_normal();
  if (!plain.has_filename() && plain.has_parent_path()) plain = plain.parent_path();
  const fs::path top = plain.has_parent_path() ? plain.parent_path() : fs::path(".");
  Fd start(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (start.fd < 0) return Fd();
  auto w = base::folder_walk::walk(start.fd, top.string(), plain.filename() / file.parent_path().filename(), make);
  if (!w.ok()) return Fd();
  return std::move(w.folder);
}

std::optional<std::string> read_whole(int dir, const std::string& name) {
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// write_whole: a new file `name` of `bytes` in the open folder, made with
// `mode` (before the umask), or with exactly `exact` bits.
bool write_whole(int dir, const std::string& name, std::string_view bytes, mode_t mode, std::optional<mode_t> exact) {
  (void)::unlinkat(dir, name.c_str(), 0);  // an interrupted write of this thread's
  const int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = !exact || ::fchmod(fd, *exact) == 0;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ::close(fd) == 0 && ok;
}

// touch: the file's modification time becomes now; nothing is created and
// no link is followed.
void touch(int dir, const std::string& name) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// remove_file: the cache file's name removed from its folder (reached as
// open_sub reaches it).
bool remove_file(const fs::path& root, const fs::path& file) {
  Fd dir = open_sub(root, file, false);
  return dir.fd >= 0 && ::unlinkat(dir.fd, file.filename().c_str(), 0) == 0;
}

std::uint64_t sum(const std::vector<CacheFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) total = total > std::numeric_limits<std::uint64_t>::max() - f.length
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : total + f.length;
  return total;
}

}  // namespace

bool is_cache_file(std::string_view folder, std::string_view name) {
  if (!is_subfolder_name(folder)) return false;
  const auto dot = name.find('.');
  if (dot != 32) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    if (!lower_hex(name[i])) return false;
  }
  if (name.substr(0, 2) != folder) return false;
  const std::string_view ext = name.substr(33);
  if (ext == "jpg") return true;
  if (ext.size() <= 3 || ext.substr(0, 3) != "tmp") return false;
  return std::all_of(ext.begin() + 3, ext.end(), alnum);
}

DiskCache::DiskCache(fs::path root, std::uint64_t budget) : root_(std::move(root)), budget_(budget) {}

fs::path DiskCache::path(const hash::Hash128& key) const {
  const std::string name = key.to_string();
  return root_ / name.substr(0, 2) / (name + ".jpg");
}

std::optional<Rgba8Image> DiskCache::get(const hash::Hash128& key) {
  const fs::path file = path(key);
  const std::string name = file.filename().string();
  Fd dir = open_sub(root_, file, false);
  auto bytes = dir.fd >= 0 ? read_whole(dir.fd, name) : std::nullopt;
  if (!bytes) {
    misses_.fetch_add(1);
    return std::nullopt;
  }
  // A cache file cut short (a crash during a write) is dropped rather than
  // shown half grey.
  auto image = jpeg::complete(*bytes) ? decode_jpeg(*bytes) : std::nullopt;
  if (!image) {
    base::log::warn("preview::disk", "preview cache: dropping unreadable " + file.string());
    (void)::unlinkat(dir.fd, name.c_str(), 0);
    misses_.fetch_add(1);
    return std::nullopt;
  }
  hits_.fetch_add(1);
  touch(dir.fd, name);
  return image;
}

void DiskCache::put(const hash::Hash128& key, const Rgba8Image& image, mode_t mode) {
  auto bytes = encode_jpeg(image);
  if (!bytes) return;
  const fs::path file = path(key);
  const std::string name = file.filename().string();
  Fd dir = open_sub(root_, file, true);
  if (dir.fd < 0) return;
  bool over = false;
  {
    std::lock_guard lock(size_mutex_);
    if (!size_) size_ = sum(scan());
    std::uint64_t old_length = 0;
    std::optional<mode_t> kept;
    // A file written again keeps its bits, never opening up past `mode`.
    if (struct stat st{}; ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      old_length = static_cast<std::uint64_t>(st.st_size);
      kept = st.st_mode & 0777 & ~(0066 & ~mode);
    }
    const std::string temp = fs::path(name).replace_extension("tmpThreadId" + std::to_string(thread_number())).string();
    if (!write_whole(dir.fd, temp, *bytes, mode, kept)) {
      (void)::unlinkat(dir.fd, temp.c_str(), 0);
      return;
    }
    if (::renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) != 0) {
      (void)::unlinkat(dir.fd, temp.c_str(), 0);
      return;
    }
    writes_.fetch_add(1);
    const std::uint64_t base = *size_ > old_length ? *size_ - old_length : 0;
    const std::uint64_t len = bytes->size();
    *size_ = base > std::numeric_limits<std::uint64_t>::max() - len ? std::numeric_limits<std::uint64_t>::max()
                                                                    : base + len;
    over = *size_ > budget_.load();
  }
  if (over) prune();
}

std::vector<CacheFile> DiskCache::scan() const {
  std::vector<CacheFile> out;
  std::error_code ec;
  fs::directory_iterator top(root_, ec);
  if (ec) return out;
  for (auto it = top; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path sub = it->path();
    const std::string folder = sub.filename().string();
    if (!is_subfolder_name(folder)) continue;
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    fs::directory_iterator files(sub, sec);
    if (sec) continue;
    for (auto f = files; f != fs::directory_iterator(); f.increment(sec)) {
      if (sec) break;
      const std::string name = f->path().filename().string();
      if (!is_cache_file(folder, name)) continue;
      std::error_code fec;
      if (!fs::is_regular_file(f->symlink_status(fec))) continue;
      const auto length = f->file_size(fec);
      if (fec) continue;
      auto modified = f->last_write_time(fec);
      if (fec) modified = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
      out.push_back(CacheFile{f->path(), length, modified});
    }
  }
  return out;
}

std::uint64_t DiskCache::size() {
  std::lock_guard lock(size_mutex_);
  if (!size_) size_ = sum(scan());
  return *size_;
}

void DiskCache::clear() {
  for (const auto& f : scan()) (void)remove_file(root_, f.path);
  std::lock_guard lock(size_mutex_);
  size_ = 0;
}

void DiskCache::prune() {
  auto files = scan();
  std::uint64_t total = sum(files);
  std::stable_sort(files.begin(), files.end(),
                   [](const CacheFile& a, const CacheFile& b) { return a.modified < b.modified; });
  const std::uint64_t target = (budget_.load() / 5) * 4;
  for (const auto& f : files) {
    if (total <= target) break;
    if (remove_file(root_, f.path)) total -= std::min(total, f.length);
  }
  std::lock_guard lock(size_mutex_);
  size_ = total;
}

}  // namespace preview::disk
