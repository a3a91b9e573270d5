#include "preview/disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <limits>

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

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// write_whole: a new file of `bytes` made with `mode` (before the umask),
// or with exactly `exact` bits.
bool write_whole(const fs::path& path, std::string_view bytes, mode_t mode, std::optional<mode_t> exact) {
  (void)::unlink(path.c_str());  // an interrupted write of this thread's
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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

// touch: the file's modification time becomes now; nothing is created.
void touch(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(fd, times);
  ::close(fd);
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
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(file.parent_path(), ec))) {
    misses_.fetch_add(1);
    return std::nullopt;
  }
  auto bytes = read_whole(file);
  if (!bytes) {
    misses_.fetch_add(1);
    return std::nullopt;
  }
  // A cache file cut short (a crash during a write) is dropped rather than
  // shown half grey.
  auto image = jpeg::complete(*bytes) ? decode_jpeg(*bytes) : std::nullopt;
  if (!image) {
    base::log::warn("preview::disk", "preview cache: dropping unreadable " + file.string());
    fs::remove(file, ec);
    misses_.fetch_add(1);
    return std::nullopt;
  }
  hits_.fetch_add(1);
  touch(file);
  return image;
}

void DiskCache::put(const hash::Hash128& key, const Rgba8Image& image, mode_t mode) {
  auto bytes = encode_jpeg(image);
  if (!bytes) return;
  const fs::path file = path(key);
  const fs::path folder = file.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(fs::status(folder, ec))) return;
  bool over = false;
  {
    std::lock_guard lock(size_mutex_);
    if (!size_) size_ = sum(scan());
    std::uint64_t old_length = 0;
    std::optional<mode_t> kept;
    // A file written again keeps its bits, never opening up past `mode`.
    if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      old_length = static_cast<std::uint64_t>(st.st_size);
      kept = st.st_mode & 0777 & ~(0066 & ~mode);
    }
    fs::path temp = file;
    temp.replace_extension("tmpThreadId" + std::to_string(thread_number()));
    if (!write_whole(temp, *bytes, mode, kept)) {
      fs::remove(temp, ec);
      return;
    }
    fs::rename(temp, file, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(temp, ignored);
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
  std::error_code ec;
  for (const auto& f : scan()) fs::remove(f.path, ec);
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
    std::error_code ec;
    if (fs::remove(f.path, ec)) total -= std::min(total, f.length);
  }
  std::lock_guard lock(size_mutex_);
  size_ = total;
}

}  // namespace preview::disk
