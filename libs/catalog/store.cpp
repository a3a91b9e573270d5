#include "catalog/store.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <zlib.h>

#include "catalog/internal/fs.hpp"

namespace catalog::store {

namespace fs = std::filesystem;
using internal::File;

std::string temp_of(std::string_view name) { return std::string(name) + ".tmp"; }

namespace {

constexpr std::size_t kBuffer = 1 << 20;

using FileId = FsStore::FileId;

std::optional<FileId> id_of_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

FileId id_of_stat(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// kHeadBytes: how many of a known file's first bytes are compared;
// kTailBytes: how many of its last ones (a page: the newest records of a
// log, read with one call).
constexpr std::size_t kHeadBytes = 256;
constexpr std::size_t kTailBytes = 4096;

// kSumUpTo: files up to this size carry the checksum of their whole
// content, so that another file with the same bytes put under their name
// (a sync tool delivering the file again) is known for what it is.
constexpr std::uint64_t kSumUpTo = std::uint64_t{64} << 20;

// Sum: the running CRC-32 of a file's bytes, while it is small enough.
struct Sum {
  std::optional<std::uint32_t> crc = 0u;
  void add(std::uint64_t size_before, std::string_view bytes) {
    if (!crc) return;
    if (size_before + bytes.size() > kSumUpTo) {
      crc.reset();
      return;
    }
    crc = static_cast<std::uint32_t>(
        ::crc32_z(*crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
  }
};

std::optional<std::uint32_t> sum_of(std::string_view bytes) {
  Sum s;
  s.add(0, bytes);
  return s.crc;
}

// Tail: the last bytes of a file (up to kTailBytes), kept as bytes come.
struct Tail {
  std::string bytes;
  void add(std::string_view more) {
    if (more.size() >= kTailBytes) {
      bytes.assign(more.substr(more.size() - kTailBytes));
      return;
    }
    bytes.append(more);
    if (bytes.size() > kTailBytes) bytes.erase(0, bytes.size() - kTailBytes);
  }
};

std::string tail_of_bytes(std::string_view bytes) {
  return std::string(bytes.substr(bytes.size() - std::min(bytes.size(), kTailBytes)));
}

// Shape: a known file as this store left it: which file, its length, its
// first bytes (up to kHeadBytes), its last ones (up to kTailBytes, when
// known) and, for a small one, the checksum of all of it.
struct Shape {
  FileId id;
  std::uint64_t size = 0;
  std::string head;
  // open_tail: an append failed after `size` bytes: part of it may follow
  // them until the file is cut back.
  bool open_tail = false;
  std::optional<std::uint32_t> crc;
  // tail: the bytes that end at `size`; none when they are not known.
  std::optional<std::string> tail;
};

Shape shape_of(const FileId& id, std::string_view bytes, bool summed = true) {
  return Shape{id,    bytes.size(), std::string(bytes.substr(0, kHeadBytes)), false, summed ? sum_of(bytes) : std::nullopt,
               tail_of_bytes(bytes)};
}

// HeadTap: passes bytes on to `inner`, keeping the first kHeadBytes, the
// last kTailBytes and the checksum.
class HeadTap final : public ByteWriter {
 public:
  explicit HeadTap(ByteWriter& inner) : inner_(inner) {}
  IoResult<> write(std::string_view bytes) override {
    if (head.size() < kHeadBytes) head.append(bytes.substr(0, kHeadBytes - head.size()));
    tail.add(bytes);
    sum.add(count_, bytes);
    count_ += bytes.size();
    return inner_.write(bytes);
  }
  IoResult<> flush() override { return inner_.flush(); }
  std::string head;
  Tail tail;
  Sum sum;

 private:
  ByteWriter& inner_;
  std::uint64_t count_ = 0;
};

// bytes_at: the `n` bytes of an open file from `offset` on.
std::optional<std::string> bytes_at(int fd, std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != n) return std::nullopt;
  return out;
}

// Ends: the first bytes of a file (up to kHeadBytes) and its last ones (up
// to kTailBytes; none when they could not be read).
struct Ends {
  std::string head;
  std::optional<std::string> tail;
};

// ends_of: the ends of the file `id` at `path`, of `size` bytes, read
// through a handle of their own (one for appending or cutting can't read).
Ends ends_of(const fs::path& path, const FileId& id, std::uint64_t size) {
  Ends out;
  if (size == 0) {
    out.tail = std::string();
    return out;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  if (id_of_fd(fd) == id) {
    out.head = bytes_at(fd, 0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kHeadBytes))).value_or(std::string());
    const std::uint64_t n = std::min<std::uint64_t>(size, kTailBytes);
    out.tail = bytes_at(fd, size - n, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// replaced: the error of a known file that another took the name of, or
// that is gone (its code then ENOENT).
IoError replaced(std::string_view name, bool gone) {
  return IoError(IoError::Kind::replaced, std::string(name) + (gone ? " was removed" : " was replaced by another file"),
                 gone ? ENOENT : 0);
}

// in_its_place: the error of a read or write of `name` in `folder` that
// failed because something other than a file stands in its place (a
// folder, a link that loops or leads nowhere), said with the name, the
// folder and what to do; any other error as it is.
IoError in_its_place(const fs::path& folder, std::string_view name, IoError e) {
  const int c = e.code();
  if (c != EEXIST && c != EISDIR && c != ENOTDIR && c != ELOOP) return e;
  const fs::path path = folder / std::string(name);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return e;
  const std::string where = std::string(name) + " in the library folder " + folder.string();
  if (S_ISDIR(st.st_mode))
    return IoError(e.kind(), where + " is a folder, where Kessimbra Veloro keeps a file of its own: move that folder "
                                     "out of the library folder, and Kessimbra Veloro can use its file again",
                   c);
  if (struct stat target{}; S_ISLNK(st.st_mode) && ::stat(path.c_str(), &target) != 0)
    return IoError(e.kind(), where + " is a link that leads to no file (it loops, or what it points to is gone), "
                                     "where Kessimbra Veloro keeps a file of its own: remove the link, and Kessimbra "
                                     "Veloro can use its file again",
                   c);
  return e;
}

}  // namespace

struct FsStore::Known {
  // Renames of this store and its writers, begun and finished, by name: a
  // check that overlapped one of its name may have seen the name between
  // the rename and its record, so what it found is not told (the next
  // check tells). A check never waits for a rename (a slow one of a large
  // snapshot), and a rename of one name says nothing of another's.
  struct Renames {
    std::uint64_t begun = 0;
    std::uint64_t done = 0;
    bool operator==(const Renames&) const = default;
  };
  std::map<std::string, Renames, std::less<>> renames;
  std::mutex mutex;
  std::set<std::string, std::less<>> guarded;
  std::map<std::string, std::vector<Shape>, std::less<>> files;
  // found_other: the last file under each name whose bytes a check
  // compared and found other than the known file's.
  std::map<std::string, FileId, std::less<>> found_other;

  Renames renames_of(std::string_view name) {
    std::lock_guard lock(mutex);
    auto it = renames.find(name);
    return it == renames.end() ? Renames{} : it->second;
  }
  void rename_begun(std::string_view name) {
    std::lock_guard lock(mutex);
    auto it = renames.find(name);
    if (it == renames.end()) it = renames.emplace(std::string(name), Renames{}).first;
    ++it->second.begun;
  }
  void rename_done(std::string_view name) {
    std::lock_guard lock(mutex);
    if (auto it = renames.find(name); it != renames.end()) ++it->second.done;
  }
  bool has(std::string_view name) {
    std::lock_guard lock(mutex);
    return files.find(name) != files.end();
  }
  // accepts: `id` may stand under `name` (a name never seen takes any).
  bool accepts(std::string_view name, const FileId& id) {
    std::lock_guard lock(mutex);
    auto it = files.find(name);
    return it == files.end() ||
           std::any_of(it->second.begin(), it->second.end(), [&](const Shape& s) { return s.id == id; });
  }
  // shape: what the file `id` under `name` should look like, if known.
  std::optional<Shape> shape(std::string_view name, const FileId& id) {
    std::lock_guard lock(mutex);
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    for (const Shape& s : it->second)
      if (s.id == id) return s;
    return std::nullopt;
  }
  void set(std::string_view name, Shape shape) {
    std::lock_guard lock(mutex);
    if (guarded.find(name) == guarded.end()) return;
    files.insert_or_assign(std::string(name), std::vector<Shape>{std::move(shape)});
  }
  // add: `shape` is about to take the name (renamed over the known file).
  void add(std::string_view name, Shape shape) {
    std::lock_guard lock(mutex);
    auto it = files.find(name);
    if (it == files.end()) return;
    it->second.push_back(std::move(shape));
  }
  // grew: `bytes` were appended to the file `id` under `name`.
  void grew(std::string_view name, const FileId& id, std::string_view bytes) {
    change(name, id, [&](Shape& s) {
      if (s.head.size() == s.size && s.head.size() < kHeadBytes) s.head += bytes.substr(0, kHeadBytes - s.head.size());
      if (s.tail) {
        Tail tail{std::move(*s.tail)};
        tail.add(bytes);
        s.tail = std::move(tail.bytes);
      }
      Sum sum{s.crc};
      sum.add(s.size, bytes);
      s.crc = sum.crc;
      s.size += bytes.size();
    });
  }
  // failed: an append to the file `id` under `name` failed, and part of it
  // may have reached the file.
  void failed(std::string_view name, const FileId& id) {
    change(name, id, [](Shape& s) { s.open_tail = true; });
  }
  // cut: the file `id` under `name` was cut to `length` bytes.
  void cut(std::string_view name, const FileId& id, std::uint64_t length) {
    change(name, id, [&](Shape& s) {
      // What the rest sums to is not known (an empty file's sum is).
      if (length != s.size) s.crc = length == 0 ? std::optional<std::uint32_t>(0u) : std::nullopt;
      if (length <= s.size) s.open_tail = false;
      if (length < s.size) {
        // The last bytes up to the cut are known when the tail reached
        // back to them, or when the head holds all that is left.
        const std::uint64_t from = length - std::min<std::uint64_t>(length, kTailBytes);
        const std::uint64_t known_from = s.tail ? s.size - s.tail->size() : s.size;
        if (from >= known_from) {
          s.tail = s.tail->substr(static_cast<std::size_t>(from - known_from), static_cast<std::size_t>(length - from));
        } else if (length <= s.head.size()) {
          s.tail = s.head.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(length - from));
        } else {
          s.tail.reset();
        }
        s.size = length;
        if (s.head.size() > length) s.head.resize(static_cast<std::size_t>(length));
      } else if (length > s.size) {
        // Zero bytes added (never asked by the journal).
        if (s.head.size() == s.size) s.head.append(std::min<std::uint64_t>(length, kHeadBytes) - s.head.size(), '\0');
        if (s.tail) {
          Tail tail{std::move(*s.tail)};
          tail.add(std::string(static_cast<std::size_t>(std::min<std::uint64_t>(length - s.size, kTailBytes)), '\0'));
          s.tail = std::move(tail.bytes);
        }
        s.size = length;
      }
    });
  }
  // change: `f` applied to the shape of the file `id` under `name`.
  template <class F>
  void change(std::string_view name, const FileId& id, F f) {
    std::lock_guard lock(mutex);
    auto it = files.find(name);
    if (it == files.end()) return;
    for (Shape& s : it->second)
      if (s.id == id) f(s);
  }
  void erase(std::string_view name) {
    std::lock_guard lock(mutex);
    if (auto it = files.find(name); it != files.end()) files.erase(it);
  }
  void mark_other(std::string_view name, const FileId& id) {
    std::lock_guard lock(mutex);
    found_other.insert_or_assign(std::string(name), id);
  }
  bool other(std::string_view name, const FileId& id) {
    std::lock_guard lock(mutex);
    auto it = found_other.find(name);
    return it != found_other.end() && it->second == id;
  }
  // latest: the file last recorded under `name`.
  std::optional<Shape> latest(std::string_view name) {
    std::lock_guard lock(mutex);
    auto it = files.find(name);
    if (it == files.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  }
};

FsStore::FsStore(fs::path folder)
    : folder_(std::move(folder)), private_(folder_), known_(std::make_shared<Known>()) {}

FsStore::~FsStore() = default;

fs::path FsStore::path_of(std::string_view name) const { return folder_ / fs::path(std::string(name)); }

void FsStore::close_handle_for(std::string_view name) {
  if (append_file_ && append_name_ == name) {
    append_file_.reset();
    append_name_.clear();
  }
}

namespace {
std::atomic<std::uint64_t> g_bytes_read{0};
void count_read(std::uint64_t n) { g_bytes_read.fetch_add(n, std::memory_order_relaxed); }
}  // namespace

std::uint64_t FsStore::bytes_read() { return g_bytes_read.load(std::memory_order_relaxed); }

IoResult<std::optional<std::string>> FsStore::read(std::string_view name) const {
  auto file = File::open(path_of(name), O_RDONLY);
  if (!file) {
    if (file.error().kind() == IoError::Kind::not_found) return std::optional<std::string>();
    return std::unexpected(in_its_place(folder_, name, file.error()));
  }
  const auto id = id_of_fd(file->fd());
  auto bytes = internal::read_all(*file);
  if (!bytes) return std::unexpected(in_its_place(folder_, name, std::move(bytes.error())));
  count_read(bytes->size());
  if (id) known_->set(name, shape_of(*id, *bytes));
  return std::optional<std::string>(std::move(*bytes));
}

namespace {

// same_bytes: the open file `fd` holds exactly the bytes of `shape`
// (known by their sum).
bool same_bytes(int fd, const Shape& shape) {
  if (!shape.crc || shape.size > kSumUpTo) return false;
  std::string buf(std::size_t{1} << 20, '\0');
  uLong crc = 0;
  std::uint64_t at = 0;
  std::string head;
  while (at < shape.size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), shape.size - at));
    const ssize_t r = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const std::string_view got(buf.data(), static_cast<std::size_t>(r));
    if (head.size() < kHeadBytes) head.append(got.substr(0, kHeadBytes - head.size()));
    crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(got.data()), static_cast<z_size_t>(got.size()));
    at += static_cast<std::uint64_t>(r);
  }
  return head == shape.head && static_cast<std::uint32_t>(crc) == *shape.crc;
}

}  // namespace

IoResult<> FsStore::check_unchanged(std::string_view name) const { return see_whether(name, true); }

IoResult<> FsStore::glance(std::string_view name) const { return see_whether(name, false); }

IoResult<> FsStore::see_whether(std::string_view name, bool compare) const {
  if (!known_->has(name)) return {};
  const Known::Renames before = known_->renames_of(name);
  auto found = look_at(name, compare);
  // A rename of this store's own under way or made meanwhile: can't tell.
  if (!found && (before.begun != before.done || known_->renames_of(name) != before)) return {};
  return found;
}

IoResult<> FsStore::look_at(std::string_view name, bool compare) const {
  const fs::path path = path_of(name);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(replaced(name, true));
    return {};  // can't tell: nothing to say
  }
  // What is no file (a folder in its place) fails every write on its own.
  if (!S_ISREG(st.st_mode)) return {};
  std::optional<Shape> shape = known_->shape(name, id_of_stat(st));
  if (!shape) {
    // Another file under the name. One with exactly the bytes this store
    // left there (a sync tool or a copy putting the same file back) is
    // taken for it: nothing was changed.
    const auto last = known_->latest(name);
    if (!last || last->open_tail || static_cast<std::uint64_t>(st.st_size) != last->size || !last->crc)
      return std::unexpected(replaced(name, false));
    // Compared already, or left to a check off the window's thread.
    if (known_->other(name, id_of_stat(st))) return std::unexpected(replaced(name, false));
    if (!compare) return {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat opened{};
    const bool same = fd >= 0 && ::fstat(fd, &opened) == 0 && id_of_stat(opened) == id_of_stat(st) &&
                      opened.st_size == st.st_size && same_bytes(fd, *last);
    if (fd >= 0) ::close(fd);
    if (!same) {
      known_->mark_other(name, id_of_stat(st));
      return std::unexpected(replaced(name, false));
    }
    Shape taken = *last;
    taken.id = id_of_stat(st);
    known_->set(name, std::move(taken));
    return {};
  }
  // The store's own file, with other bytes than it left there: copied over
  // in place (cp, rsync --inplace, restore tools) or cut short. Its first
  // and last bytes are compared (a change in between, the length kept, is
  // told only by what the whole file sums to, which no check reads again).
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != shape->size && !(shape->open_tail && size > shape->size)) return std::unexpected(replaced(name, false));
  // The tail is read where the store left the file's end (an append that
  // failed may have left more after it).
  const bool tail = shape->tail && shape->size > shape->head.size() && !shape->tail->empty();
  if (!shape->head.empty() || tail) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};  // can't tell
    struct stat opened{};
    const bool same = ::fstat(fd, &opened) == 0 && id_of_stat(opened) == shape->id;
    const auto head = same ? bytes_at(fd, 0, shape->head.size()) : std::nullopt;
    const auto end = same && tail ? bytes_at(fd, shape->size - shape->tail->size(), shape->tail->size()) : std::nullopt;
    ::close(fd);
    if (same && (head != shape->head || (tail && end != shape->tail))) return std::unexpected(replaced(name, false));
  }
  return {};
}

void FsStore::guard(std::string_view name) {
  std::lock_guard lock(known_->mutex);
  known_->guarded.insert(std::string(name));
}

void FsStore::forget(std::string_view name) {
  close_handle_for(name);
  known_->erase(name);
}

FileText::FileText(FileText&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reader_(std::move(other.reader_)),
      pace_(std::move(other.pace_)) {}

FileText& FileText::operator=(FileText&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::move(other.bytes_);
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reader_ = std::move(other.reader_);
    pace_ = std::move(other.pace_);
  }
  return *this;
}

FileText::~FileText() { release(); }

void FileText::release() {
  if (reader_.joinable()) {
    reader_.request_stop();
    reader_.join();
  }
  if (mapped_) ::munmap(mapped_, size_);
  mapped_ = nullptr;
}

void ReadPace::reached(std::size_t offset) {
  {
    std::lock_guard lock(mutex_);
    if (offset <= at_) return;
    at_ = offset;
  }
  moved_.notify_all();
}

bool ReadPace::wait_until_near(std::size_t offset, std::size_t ahead, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  return moved_.wait(lock, stop, [&] { return offset <= at_ || offset - at_ < ahead; });
}

namespace {

// take_in_order: brings in the pages of a file's read-only mapping from its
// start on, one touch per page, at most kAhead past its readers. Faults in
// order are what the kernel reads ahead of best: long sequential runs just
// ahead of the touches, whose window grows with the run. (Asking for
// windows of the file ahead with POSIX_FADV_WILLNEED, or setting the pages
// up with MAP_POPULATE or MADV_POPULATE_READ, read it more slowly on the
// storage measured.)
void take_in_order(const char* data, std::size_t size, ReadPace& pace, const std::stop_token& stop) {
  constexpr std::size_t kPage = 4096, kCheck = std::size_t{4} << 20, kAhead = std::size_t{256} << 20;
  for (std::size_t at = 0; at < size && pace.wait_until_near(at, kAhead, stop); at += kCheck) {
    const std::size_t end = std::min(size, at + kCheck);
    for (std::size_t page = at; page < end; page += kPage) (void)*static_cast<const volatile char*>(data + page);
  }
}

// all_in_memory: every page of the mapping `data` of `size` bytes is in
// the page cache.
bool all_in_memory(void* data, std::size_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  std::vector<unsigned char> in((size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
  if (::mincore(data, size, in.data()) != 0) return false;
  return std::all_of(in.begin(), in.end(), [](unsigned char c) { return (c & 1) != 0; });
}

}  // namespace

IoResult<std::optional<FileText>> FsStore::read_text(std::string_view name) const {
  // Files this large are mapped (copying them into fresh memory costs a
  // page fault for every page of it), their pages set up in order by a
  // thread of their own while they are read.
  constexpr std::uint64_t kMapFrom = 8 << 20;
  const fs::path path = path_of(name);
  auto file = File::open(path, O_RDONLY);
  if (!file) {
    if (file.error().kind() == IoError::Kind::not_found) return std::optional<FileText>();
    return std::unexpected(in_its_place(folder_, name, file.error()));
  }
  const auto id = id_of_fd(file->fd());
  if (auto size = file->size(); size && *size >= kMapFrom && *size < (std::uint64_t{1} << 40)) {
    const auto bytes = static_cast<std::size_t>(*size);
    void* at = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, file->fd(), 0);
    if (at != MAP_FAILED) {
      FileText text(at, bytes);
      count_read(bytes);
      // (Not summed: that would read all of a large file once more.)
      if (id) known_->set(name, shape_of(*id, text.view(), false));
      // Read on its own thread while the text is read: the file is taken
      // in from its start on, a bounded distance ahead of where its readers
      // say they are (FileText::reached). A file held in memory whole (an
      // ordinary reopening) has nothing to bring in.
      if (all_in_memory(at, bytes)) return std::optional<FileText>(std::move(text));
      try {
        auto pace = std::make_shared<ReadPace>();
        text.read_ahead(std::jthread([data = static_cast<const char*>(at), bytes, pace](std::stop_token stop) {
                          ::pthread_setname_np(::pthread_self(), "catalog-read");
                          take_in_order(data, bytes, *pace, stop);
                        }),
                        pace);
      } catch (const std::system_error&) {
        // No thread: the pages come in as they are read.
      }
      return std::optional<FileText>(std::move(text));
    }
  }
  auto bytes = internal::read_all(*file);
  if (!bytes) return std::unexpected(in_its_place(folder_, name, bytes.error()));
  count_read(bytes->size());
  if (id) known_->set(name, shape_of(*id, *bytes));
  return std::optional<FileText>(FileText(std::move(*bytes)));
}

namespace {

// make_private: the file being written (`fd`) is its owner's alone
// (0600), whatever the file it replaces had and whatever the folder's
// bits: the library's files hold every photo's title, place and keywords.
void make_private(int fd) { (void)::fchmod(fd, safe_file::kPrivateMode); }

// open_temp: a new file of the store's own at the temporary name. What
// stands there already (the leftover of a write killed half-way, or a link
// or a file another user put in a folder others can write) is removed,
// never written into or through: the library's bytes go only into a file
// this process made.
IoResult<File> open_temp(const fs::path& temp) {
  for (int attempt = 0;; ++attempt) {
    (void)::unlink(temp.c_str());  // a name cleared, not a step of the write
    auto file = File::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, safe_file::kPrivateMode);
    if (file || file.error().kind() != IoError::Kind::already_exists || attempt == 8) return file;
  }
}

// not_ours: the open file is another user's (someone else put it under
// the name): the library's records are never added to it.
bool not_ours(int fd) {
  struct stat st{};
  return ::fstat(fd, &st) == 0 && st.st_uid != ::geteuid();
}

// link_there: a link stands at the name (never written through).
bool link_there(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

IoResult<> FsStore::write_atomic(std::string_view name, std::string_view bytes) {
  close_handle_for(name);
  if (auto r = check_unchanged(name); !r) return r;
  const fs::path temp = path_of(temp_of(name));
  auto file = open_temp(temp);
  if (!file) return std::unexpected(in_its_place(folder_, temp_of(name), file.error()));
  make_private(file->fd());
  if (auto r = file->write_all(bytes); !r) return r;
  if (auto r = file->sync(); !r) return r;
  const auto id = id_of_fd(file->fd());
  if (auto r = file->close(); !r) return r;
  return rename_in(name, temp, id, bytes.size(), std::string(bytes.substr(0, kHeadBytes)), sum_of(bytes),
                   tail_of_bytes(bytes));
}

IoResult<> FsStore::rename_in(std::string_view name, const fs::path& temp, const std::optional<FileId>& id,
                              std::uint64_t size, std::string head, std::optional<std::uint32_t> crc,
                              std::string tail) {
  known_->rename_begun(name);
  struct Done {
    Known& k;
    std::string_view name;
    ~Done() { k.rename_done(name); }
  } done{*known_, name};
  // The new file is known under the name before it gets there.
  Shape shape{id.value_or(FileId{}), size, std::move(head), false, crc, std::move(tail)};
  if (id) known_->add(name, shape);
  // The file it replaces is let go on a thread of its own: freeing the
  // blocks of a large one (a log of hundreds of megabytes) takes a while,
  // which no frame waits for. Held open, it goes when that thread closes it.
  const int old = ::open(path_of(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (auto r = internal::rename_file(temp, path_of(name)); !r) {
    if (old >= 0) ::close(old);
    return std::unexpected(in_its_place(folder_, name, r.error()));
  }
  if (old >= 0) {
    try {
      std::thread([old] { ::close(old); }).detach();
    } catch (const std::system_error&) {
      ::close(old);
    }
  }
  if (id) known_->set(name, std::move(shape));
  else known_->erase(name);
  sync_dir(folder_);
  return {};
}

IoResult<std::uint64_t> FsStore::write_atomic_with(std::string_view name, const ContentFn& content) {
  close_handle_for(name);
  if (auto r = check_unchanged(name); !r) return std::unexpected(r.error());
  const fs::path temp = path_of(temp_of(name));
  auto file = open_temp(temp);
  if (!file) return std::unexpected(in_its_place(folder_, temp_of(name), file.error()));
  make_private(file->fd());
  auto failed = [&](IoError e) -> std::unexpected<IoError> {
    *file = File();
    internal::remove_quietly(temp);
    return std::unexpected(std::move(e));
  };
  internal::FileWriter raw(*file);
  HeadTap tap(raw);
  BufferedWriter counter(tap, kBuffer);
  if (auto r = content(counter); !r) return failed(r.error());
  if (auto r = counter.flush(); !r) return failed(r.error());
  if (auto r = file->sync(); !r) return failed(r.error());
  const auto id = id_of_fd(file->fd());
  if (auto r = file->close(); !r) return failed(r.error());
  // A file that took the name meanwhile is not replaced.
  if (auto r = check_unchanged(name); !r) return failed(r.error());
  if (auto r = rename_in(name, temp, id, counter.count(), std::move(tap.head), tap.sum.crc, std::move(tap.tail.bytes));
      !r)
    return std::unexpected(r.error());
  return counter.count();
}

IoResult<> FsStore::append(std::string_view name, std::string_view bytes) {
  const fs::path path = path_of(name);
  // A file with the same bytes taken for the one held open: appends go
  // into the file under the name.
  if (append_file_ && append_name_ == name && known_->has(name)) {
    const auto held = id_of_fd(append_file_->fd());
    if (held && !known_->shape(name, *held)) close_handle_for(name);
  }
  if (!append_file_ || append_name_ != name) {
    // A known file is never made again under its name: gone is gone.
    const bool known = known_->has(name);
    const bool existed = internal::exists(path);
    if (known && !existed) return std::unexpected(replaced(name, true));
    // Never through a link at the name, nor into another user's file.
    auto file = File::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | (known ? 0 : O_CREAT), safe_file::kPrivateMode);
    if (!file) {
      if (known && file.error().kind() == IoError::Kind::not_found) return std::unexpected(replaced(name, true));
      if (link_there(path)) return std::unexpected(replaced(name, false));
      return std::unexpected(in_its_place(folder_, name, file.error()));
    }
    if (not_ours(file->fd())) return std::unexpected(replaced(name, false));
    if (struct stat st{}; ::fstat(file->fd(), &st) == 0 && S_ISREG(st.st_mode) &&
                          (st.st_mode & 0777) != safe_file::kPrivateMode)
      make_private(file->fd());
    const auto id = id_of_fd(file->fd());
    if (id && !known_->accepts(name, *id)) return std::unexpected(replaced(name, false));
    // A new file's name is durable only once its folder is synced.
    if (!existed) sync_dir(folder_);
    if (id && !known) {
      auto size = file->size();
      Ends ends;
      if (size) ends = ends_of(path, *id, *size);
      // What a file found here already holds is not summed.
      known_->set(name, Shape{*id, size.value_or(0), std::move(ends.head), false,
                              size && *size == 0 ? std::optional<std::uint32_t>(0u) : std::nullopt,
                              std::move(ends.tail)});
    }
    append_file_ = std::make_unique<File>(std::move(*file));
    append_name_ = std::string(name);
  }
  // The file must hold what this store left in it before more is added:
  // bytes copied over it in place, or a cut, make it another file.
  std::optional<Shape> before;
  if (auto id = id_of_fd(append_file_->fd())) before = known_->shape(name, *id);
  auto r = check_unchanged(name);
  if (r) r = append_file_->write_all(bytes);
  if (r) r = append_file_->sync();
  // Before the bytes count as written, the file they went into must still
  // be the file under the name (not moved away, nor another moved over it)
  // and hold exactly what this store wrote.
  if (r) {
    struct stat open{}, named{};
    if (::fstat(append_file_->fd(), &open) == 0) {
      if (open.st_nlink == 0) {
        r = std::unexpected(replaced(name, ::stat(path.c_str(), &named) != 0));
      } else if (::stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) r = std::unexpected(replaced(name, true));
      } else if (named.st_dev != open.st_dev || named.st_ino != open.st_ino) {
        r = std::unexpected(replaced(name, false));
      } else if (before && static_cast<std::uint64_t>(open.st_size) != before->size + bytes.size()) {
        r = std::unexpected(replaced(name, false));
      }
    }
  }
  if (r && before) known_->grew(name, before->id, bytes);
  if (!r && before && r.error().kind() != IoError::Kind::replaced) known_->failed(name, before->id);
  if (!r) {
    append_file_.reset();
    append_name_.clear();
  }
  return r;
}

IoResult<> FsStore::truncate(std::string_view name, std::uint64_t length) {
  close_handle_for(name);
  if (auto r = check_unchanged(name); !r) {
    // A known file that is gone has nothing to cut.
    if (!internal::exists(path_of(name))) return {};
    return r;
  }
  auto file = File::open(path_of(name), O_WRONLY | O_NOFOLLOW);
  if (!file) {
    if (file.error().kind() == IoError::Kind::not_found) return {};
    if (link_there(path_of(name))) return std::unexpected(replaced(name, false));
    return std::unexpected(in_its_place(folder_, name, file.error()));
  }
  if (not_ours(file->fd())) return std::unexpected(replaced(name, false));
  auto r = file->truncate(length);
  if (r) r = file->sync();
  if (r) {
    if (auto id = id_of_fd(file->fd())) {
      known_->cut(name, *id, length);
      // Bytes up to the cut that the store had not kept are read back.
      if (const auto shape = known_->shape(name, *id); shape && !shape->tail) {
        auto tail = ends_of(path_of(name), *id, length).tail;
        known_->change(name, *id, [&](Shape& s) {
          if (s.size == length) s.tail = std::move(tail);
        });
      }
    }
  }
  auto closed = file->close();
  if (!r) return r;
  return closed;
}

IoResult<std::optional<std::string>> FsStore::peek(std::string_view name, std::uint64_t limit) const {
  auto file = File::open(path_of(name), O_RDONLY);
  if (!file) {
    if (file.error().kind() == IoError::Kind::not_found) return std::optional<std::string>();
    return std::unexpected(in_its_place(folder_, name, file.error()));
  }
  std::string out;
  std::string buf(std::size_t{1} << 16, '\0');
  while (out.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - out.size()));
    const ssize_t r = ::read(file->fd(), buf.data(), want);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(in_its_place(folder_, name, IoError::from_errno(errno)));
    if (r == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(r));
  }
  count_read(out.size());
  return std::optional<std::string>(std::move(out));
}

IoResult<std::optional<std::string>> FsStore::read_range(std::string_view name, std::uint64_t offset,
                                                         std::uint64_t n) const {
  auto file = File::open(path_of(name), O_RDONLY);
  if (!file) {
    if (file.error().kind() == IoError::Kind::not_found) return std::optional<std::string>();
    return std::unexpected(in_its_place(folder_, name, file.error()));
  }
  std::string out(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(file->fd(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(in_its_place(folder_, name, IoError::from_errno(errno)));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  count_read(got);
  return std::optional<std::string>(std::move(out));
}

std::optional<Store::FolderId> FsStore::folder_id() const {
  struct stat st{};
  if (::stat(folder_.c_str(), &st) != 0) return std::nullopt;
  return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<std::uint64_t> FsStore::size_of(std::string_view name) const {
  struct stat st{};
  if (::stat(path_of(name).c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

std::string FsStore::describe() const { return folder_.string(); }

std::unique_ptr<Store> FsStore::background_writer() const {
  auto writer = std::make_unique<FsStore>(folder_);
  writer->known_ = known_;
  return writer;
}

void FsStore::sync_dir(const fs::path& folder) { internal::sync_dir(folder); }

}  // namespace catalog::store
