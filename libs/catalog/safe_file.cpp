/*
 * Writes files by way of a temporary file in the target's folder: the content goes there first, is
 * synced where asked, and then takes the final name, either by a rename that replaces or by a
 * publish that leaves an existing name alone. Appending is the exception and writes to the file
 * itself. A write holds its folder as an open descriptor, which its create, rename and remove
 * steps share. Temporary names carry process id and start time, so a later sweep can tell
 * leftovers from work in progress. Two process-wide registries, each behind its own mutex, count
 * private folders and folders with unfinished work.
 */
#include "catalog/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "base/folder_walk.hpp"
#include "catalog/internal/fs.hpp"

namespace catalog::safe_file {

namespace fs = std::filesystem;
using internal::File;

namespace {

constexpr std::size_t kBuffer = 1 << 20;
constexpr int kTempAttempts = 1000;
constexpr std::uint64_t kCandidates = 100000;

// Relaxed order is enough for this counter: it has to give distinct numbers within the process and
// orders no other data.
std::atomic<std::uint64_t> g_counter{0};

// read_proc: a small system file (a /proc entry), empty when unreadable.
std::string read_proc(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// parse_digits: a whole number written in decimal digits only.
std::optional<std::uint64_t> parse_digits(std::string_view s) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum below
  // cannot overflow. Twenty digits could, and are refused.
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// temp_owner: the process id and start time in the name of one of our
// temporary files.
std::optional<std::pair<std::uint32_t, std::uint64_t>> temp_owner(std::string_view name) {
  constexpr std::string_view prefix = ".ombrevalis-", suffix = ".tmp";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  // What is left is "pid-start-counter": ".ombrevalis-4321-98765-7.tmp" becomes "4321-98765-7" and
  // gives the pair 4321, 98765.
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t a = name.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = name.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const auto pid = parse_digits(name.substr(0, a));
  const auto start = parse_digits(name.substr(a + 1, b - a - 1));
  // The counter is checked but not returned. A further dash in it fails parse_digits, so a name
  // with extra parts is not taken for one of ours. The pid must fit 32 bits, or the cast below
  // would turn it into another process's number.
  if (!pid || !start || !parse_digits(name.substr(b + 1)) || *pid > 0xffffffffu) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*pid), *start};
}

// own_start: this process's start time, read once per process (a forked
// child reads its own).
std::uint64_t own_start() {
  static std::atomic<std::uint64_t> cached{0};
  static std::atomic<std::uint32_t> cached_pid{0};
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // After a fork the child inherits both values, but its pid differs from the cached one, so it
  // reads its own start time.
  if (cached_pid.load() != pid) {
    cached.store(process_start(pid).value_or(0));
    // Stored after the start time, so a thread that finds its pid here also finds the start that
    // belongs to it.
    cached_pid.store(pid);
  }
  return cached.load();
}

// clean_now: whether a write into `folder` should clean it first: the first
// time this process writes there, then at most once a minute.
bool clean_now(const fs::path& folder) {
  static std::mutex mutex;
  static std::map<std::string, std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex);
  // Keeps the map from growing without bound in a long-lived process. Forgetting the times costs
  // no more than an earlier clean of those folders.
  if (last.size() > 4096) last.clear();
  // try_emplace leaves an existing time untouched, so one lookup both records a first visit and
  // fetches the time of the last clean. The time moves forward only when a clean is granted, not
  // on each write.
  auto [it, fresh] = last.try_emplace(folder.lexically_normal().string(), now);
  if (fresh) return true;
  if (now - it->second < std::chrono::minutes(1)) return false;
  it->second = now;
  return true;
}

std::unexpected<IoError> error(IoError::Kind kind, std::string text) {
  return std::unexpected(IoError(kind, std::move(text)));
}

bool has_file_name(const fs::path& path) {
  const fs::path name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

// same_folder: both paths lie in one folder (the same spelling, or two
// spellings of one folder).
bool same_folder(const fs::path& a, const fs::path& b) {
  const fs::path fa = internal::folder_of(a).lexically_normal();
  const fs::path fb = internal::folder_of(b).lexically_normal();
  // The comparison of spellings comes first and needs no system call. same_file settles the rest,
  // such as a folder reached through a link, and says no when either folder cannot be read.
  return fa == fb || same_file(fa, fb);
}

// read_back: the file holds exactly `bytes`, read from the medium where the
// system allows it.
IoResult<bool> read_back(const Folder& folder, const fs::path& path, std::string_view bytes) {
  auto file = File::open_at(folder.fd(), path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  if (*size != bytes.size()) return false;
  file->drop_cache();
  // At least one byte even when `bytes` is empty, so the loop can still notice data in a file that
  // should have none.
  std::vector<char> buf(std::min<std::size_t>(kBuffer, std::max<std::size_t>(bytes.size(), 1)), 0);
  std::size_t done = 0;
  for (;;) {
    auto n = file->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Guards the memcmp below: a file that grew after the size check would otherwise be compared
    // past the end of `bytes`. `done` never exceeds the size, so the subtraction cannot wrap.
    if (*n > bytes.size() - done) return false;
    if (std::memcmp(buf.data(), bytes.data() + done, *n) != 0) return false;
    done += *n;
  }
  return done == bytes.size();
}

// The function returned holds the view, not a copy: the bytes must stay alive until the write that
// uses it has ended.
ContentFn all_bytes(std::string_view bytes) {
  return [bytes](ByteWriter& out) { return out.write(bytes); };
}

// What became of the temporary file: after linked it still has its own name as well, after moved
// that name is gone, after taken it is untouched and can be tried under another name.
enum class Claim : std::uint8_t { linked, moved, taken };

// publish: gives the temporary file the name `candidate` unless that name
// exists. A hard link claims the name atomically; where links fail, an
// exclusively created placeholder claims it and the file is renamed onto it.
IoResult<Claim> publish(const Folder& folder, const fs::path& temp, const fs::path& candidate) {
  const int dir = folder.fd();
  auto link = internal::link_at(dir, temp, dir, candidate);
  if (link) return Claim::linked;
  if (link.error().kind() == IoError::Kind::already_exists) return Claim::taken;
  // Without hard links a rename that never replaces claims the name in one
  // step; only where that is missing too does a placeholder (empty, for a
  // moment) hold the name until the rename.
  auto moved_new = internal::rename_new_at(dir, temp, dir, candidate);
  if (moved_new) return Claim::moved;
  if (moved_new.error().kind() == IoError::Kind::already_exists) return Claim::taken;
  // These three codes mean that the kernel or the file system does not offer a rename that refuses
  // to replace. Any other failure is real and goes to the caller instead of the placeholder route.
  if (moved_new.error().code() != EINVAL && moved_new.error().code() != ENOSYS &&
      moved_new.error().code() != EOPNOTSUPP)
    return std::unexpected(moved_new.error());
  // O_EXCL makes the create fail if the name exists, so the rename below, which does replace,
  // lands on our own empty placeholder.
  auto placeholder = File::open_at(dir, candidate, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!placeholder) {
    if (placeholder.error().kind() == IoError::Kind::already_exists) return Claim::taken;
    return std::unexpected(placeholder.error());
  }
  (void)placeholder->close();
  auto moved = internal::rename_at(dir, temp, dir, candidate);
  if (moved) return Claim::moved;
  // Without this a failed rename would leave an empty file under the wanted name, and a later try
  // would find that name taken.
  internal::remove_quietly_at(dir, candidate);
  if (moved.error().kind() == IoError::Kind::already_exists) return Claim::taken;
  return std::unexpected(moved.error());
}

// existing_mode: the permission bits of the regular file `name` in the
// folder (a link there is not followed: a rename replaces the link).
std::optional<mode_t> existing_mode(const Folder& folder, const fs::path& name) {
  struct stat st{};
  // Nothing there, a link, a folder or a device all give no mode, and the caller falls back to the
  // mode it was asked for.
  if (::fstatat(folder.fd(), name.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return st.st_mode & 0777;
}

}  // namespace

// Bytes may wait in the buffer, so whoever owns the file has to call flush before syncing or
// closing it, as write_temp_in does.
Limited::Limited(ByteWriter& file) : inner_(file, kBuffer) {}

IoResult<> Limited::write(std::string_view bytes) { return inner_.write(bytes); }

IoResult<> Limited::flush() { return inner_.flush(); }


// ---- folders

Folder& Folder::operator=(Folder&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep. The
  // exchange leaves -1 in `other`, so its destructor does not close the same number a second time.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

Folder::~Folder() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult<Folder> Folder::open(const fs::path& path) {
  // O_PATH gives a handle that serves as the base of the "at" calls without needing read
  // permission on the folder. O_DIRECTORY turns anything but a folder into an error, and O_CLOEXEC
  // keeps the handle out of programs this process starts.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return Folder(fd, path);
}

namespace {

// walk_error: "{folder}: {system error}", the folder as the caller named it.
std::unexpected<IoError> walk_error(const std::string& where, int code) {
  return std::unexpected(IoError(IoError::from_errno(code).kind(), where + ": " + std::strerror(code), code));
}

// refused_link searches messages for this text, so it must stay the same as the wording in
// base::folder_walk::refusal.
constexpr std::string_view kOthersLink = " is another user's link (to ";

// link_refusal: another user's link in a folder others can write, met on
// the way of a write or a read.
std::unexpected<IoError> link_refusal(const std::string& link, const std::string& target, bool read) {
  // Kind other together with EACCES is part of the mark refused_link tests for, so neither may
  // change alone.
  return std::unexpected(IoError(IoError::Kind::other, base::folder_walk::refusal(link, target, read), EACCES));
}

// ---- private folders

struct PrivateEntry {
  std::string key;  // the folder's path, absolute and plain
  // The number of PrivateFolder objects alive for this key. The entry goes when it reaches zero.
  std::size_t count = 0;
  // Stays false while the folder does not exist yet: a folder may be registered first and made
  // later.
  bool known = false;  // dev and ino read
  dev_t dev = 0;
  ino_t ino = 0;
};

struct PrivateRegistry {
  std::mutex mutex;
  std::vector<PrivateEntry> entries;
};

PrivateRegistry& private_registry() {
  // Made on first use, which the language guards against threads racing and against the order in
  // which other files' statics are set up.
  static PrivateRegistry r;
  return r;
}

// plain_key: a folder's path as the registry compares it: absolute,
// without "." and "..", without a trailing separator.
std::string plain_key(const fs::path& folder) {
  std::error_code ec;
  fs::path p = fs::absolute(folder, ec);
  if (ec) p = folder;
  // The path is tidied as text and links are not resolved, so a folder reached through a link has
  // another key. in_private_folder compares device and inode for that reason. The loop below stops
  // at one character to keep "/" whole.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// know: the entry's dev and ino, read once the folder is there.
void know(PrivateEntry& e) {
  // Changes a shared entry, so the registry's mutex must be held. Once read, the numbers stay as
  // they are for the life of the entry.
  if (e.known) return;
  struct stat st{};
  if (::stat(e.key.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    e.known = true;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
  }
}

// Below: a folder below a private one: the private folder and the names
// from it down.
struct Below {
  std::string top;
  fs::path rest;
};

// below_private: where `folder` lies below (or at) a private folder, the
// deepest such.
std::optional<Below> below_private(const fs::path& folder) {
  const std::string key = plain_key(folder);
  PrivateRegistry& r = private_registry();
  std::lock_guard lock(r.mutex);
  std::optional<Below> out;
  for (const auto& e : r.entries) {
    const bool at = key == e.key;
    // A common beginning is not enough, a separator must follow: with "/a" registered, "/a/b" is
    // under it and "/ab" is not. "/" already ends in its separator and needs no second one.
    const bool under = key.size() > e.key.size() && key.starts_with(e.key) && (e.key == "/" || key[e.key.size()] == '/');
    if (!at && !under) continue;
    // Each match is a beginning of the same key, so the longest is the deepest. With "/a" and
    // "/a/b" registered, "/a/b/c/d" gives top "/a/b" and rest "c/d".
    if (out && out->top.size() >= e.key.size()) continue;
    out = Below{e.key, at ? fs::path() : fs::path(key.substr(e.key == "/" ? 1 : e.key.size() + 1))};
  }
  return out;
}

}  // namespace

// Asks by device and inode, so the spelling by which the folder was opened does not matter. It
// answers for the registered folder itself, not for folders below it, and says no if the
// descriptor cannot be examined.
bool in_private_folder(int folder_fd) {
  struct stat st{};
  if (::fstat(folder_fd, &st) != 0) return false;
  PrivateRegistry& r = private_registry();
  std::lock_guard lock(r.mutex);
  for (auto& e : r.entries) {
    // Tried again on each call, since the folder may have been made after it was registered.
    know(e);
    if (e.known && e.dev == st.st_dev && e.ino == st.st_ino) return true;
  }
  return false;
}

// The mode a file in this folder should get: the private one in a private folder, else the mode
// passed in. A folder that cannot be opened also gives the mode back unchanged, so no error shows
// here.
mode_t mode_in(const fs::path& folder, mode_t mode) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return mode;
  const bool priv = in_private_folder(fd);
  ::close(fd);
  return priv ? kPrivateMode : mode;
}

// Registers the folder as private for as long as this object lives. Several objects for one folder
// share an entry and raise its count, so the folder stays private until the last of them is gone.
PrivateFolder::PrivateFolder(const fs::path& folder) {
  std::string key = plain_key(folder);
  PrivateRegistry& r = private_registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.entries.begin(), r.entries.end(), [&](const PrivateEntry& e) { return e.key == key; });
  if (it == r.entries.end()) it = r.entries.insert(r.entries.end(), PrivateEntry{key});
  ++it->count;
  know(*it);
  key_ = std::move(key);
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    // Takes over the old registration and gives it up in its destructor at the end of this block,
    // which locks the registry. This function must therefore not hold that lock itself.
    PrivateFolder gone(std::move(*this));
    key_ = std::exchange(other.key_, std::nullopt);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  if (!key_) return;
  PrivateRegistry& r = private_registry();
  std::lock_guard lock(r.mutex);
  auto it = std::find_if(r.entries.begin(), r.entries.end(), [&](const PrivateEntry& e) { return e.key == *key_; });
  if (it != r.entries.end() && --it->count == 0) r.entries.erase(it);
}

// At or below a private folder the way is walked name by name from the private folder, which must
// itself exist by then, and another user's link on it is refused. Elsewhere the standard library
// makes what is missing.
IoResult<> make_folders(const fs::path& folder, mode_t mode) {
  if (auto below = below_private(folder)) {
    const int top = ::open(below->top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return std::unexpected(IoError::from_errno(errno));
    auto w = base::folder_walk::walk(top, below->top, below->rest, true, mode);
    ::close(top);
    if (w.refused()) return link_refusal(w.link, w.target, false);
    if (w.error) return std::unexpected(IoError::from_errno(w.error));
    return {};
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  // An error counts only if there is no folder afterwards: one that is there, perhaps made by
  // another process in the meantime, is what the caller wanted.
  if (ec && !fs::is_directory(folder)) return std::unexpected(IoError::from_errno(ec.value()));
  return {};
}

IoResult<Folder> Folder::open_to_write(const fs::path& path) {
  const fs::path folder = path.empty() ? fs::path(".") : path;
  if (auto below = below_private(folder); below && !below->rest.empty()) {
    // The private folder as it is named; from it down, name by name.
    const int top = ::open(below->top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return std::unexpected(IoError::from_errno(errno));
    // The false means that nothing is created: a missing folder on the way is an error here, and
    // make_folders has to come first.
    auto w = base::folder_walk::walk(top, below->top, below->rest, false);
    ::close(top);
    if (w.refused()) return link_refusal(w.link, w.target, false);
    if (w.error) return std::unexpected(IoError::from_errno(w.error));
    return Folder(w.folder.release(), path);
  }
  return Folder::open(path);
}

// Unlike open_to_write, the Folder returned carries the path the walk really reached, not the
// caller's spelling, and paths built from it later show that place.
IoResult<Folder> Folder::open_named(const fs::path& path, bool create, mode_t folder_mode) {
  if (path.empty()) return error(IoError::Kind::invalid_input, "no folder named");
  auto w = base::folder_walk::walk_named(path, create, folder_mode);
  if (w.refused()) return link_refusal(w.link, w.target, false);
  if (w.error) return walk_error(path.string(), w.error);
  return Folder(w.folder.release(), w.real);
}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// O_NONBLOCK lets the open of a named pipe return at once instead of waiting for a writer, and
// O_NOCTTY keeps a terminal opened by name from becoming the process's controlling one.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

}  // namespace

IoResult<ReadFile> open_read(const fs::path& path) {
  auto o = base::folder_walk::open_named_file(path, kReadFlags);
  if (o.refused()) return link_refusal(o.link, o.target, true);
  if (o.error) return std::unexpected(IoError::from_errno(o.error));
  ReadFile f;
  // release() hands the descriptor over: from here `f` closes it, and `o` no longer does.
  f.fd_ = o.file.release();
  f.status_ = o.status;
  return f;
}

IoResult<ReadFile> open_read_in(const Folder& folder, std::string_view name) {
  const fs::path file{std::string(name)};
  // One plain name is accepted: "a.txt" passes, while "x/a.txt", ".." and an empty name are
  // refused, so the name cannot lead out of the folder.
  if (!has_file_name(file) || file.has_parent_path())
    return error(IoError::Kind::invalid_input, (folder / name).string() + " is not a file path");
  auto o = base::folder_walk::open_file(folder.fd(), folder.path().string(), file, kReadFlags);
  if (o.refused()) return link_refusal(o.link, o.target, true);
  if (o.error) return std::unexpected(IoError::from_errno(o.error));
  ReadFile f;
  f.fd_ = o.file.release();
  f.status_ = o.status;
  return f;
}

bool refused_link(const IoError& e) {
  return e.code() == EACCES && e.kind() == IoError::Kind::other &&
         e.message().find(kOthersLink) != std::string::npos;
}

// The mode for a file made from `source`: read and write for the owner, and for others no more
// than the source gives them, without execute bits. A source of 0755 gives 0644. One that cannot
// be read gives 0600.
mode_t derived_mode(const fs::path& source) {
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return 0600;
  mode_t mode = 0600 | (st.st_mode & 0066);
  // The source's group bits were meant for its own group. Where that is not this process's group
  // they would let in different people, so 0640 becomes 0600.
  if (st.st_gid != ::getegid()) mode &= ~static_cast<mode_t>(0060);
  return mode;
}

// temp_owner reads this form back, so the two must change together: a name it cannot parse is
// never cleaned up.
std::string temp_name(std::uint32_t pid, std::uint64_t start, std::uint64_t counter) {
  return ".ombrevalis-" + std::to_string(pid) + "-" + std::to_string(start) + "-" + std::to_string(counter) + ".tmp";
}

std::optional<std::uint64_t> process_start(std::uint32_t pid) {
  const std::string text = read_proc("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold any character: the fields follow the
  // last ')'. The start time is field 22, the 20th after it.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t pos = close + 1;
  // The first field after the ')' is number 3. Each turn skips the spaces, finds the end of one
  // field and moves there, and the turn for 22 returns. A line that ends sooner gives nothing.
  for (int field = 3; field <= 22; ++field) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    const std::size_t end = text.find(' ', pos);
    if (field == 22) {
      const auto v = parse_digits(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
      return v;
    }
    if (end == std::string::npos) return std::nullopt;
    pos = end;
  }
  return std::nullopt;
}

std::size_t clean_stray_temps(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code ec;
  // An error while listing ends the loop quietly, so a folder that is missing or cannot be read
  // gives 0.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto owner = temp_owner(name);
    if (!owner) continue;
    // Nothing here means that no such process is found. A different start time means that the pid
    // now belongs to a later process. In both cases the writer is gone and its file is a leftover.
    const auto start = process_start(owner->first);
    if (start && *start == owner->second) continue;  // its writer is still at work
    internal::remove_quietly(it->path());
    ++removed;
  }
  return removed;
}

// Called at the start of each temporary write. clean_now keeps busy folders from being listed for
// every file.
void sweep_stray_temps(const fs::path& folder) {
  if (clean_now(folder)) (void)clean_stray_temps(folder);
}

IoResult<std::pair<std::string, std::uint64_t>> write_temp_in(const Folder& folder, bool sync, const ContentFn& content,
                                                               mode_t mode, std::optional<mode_t> exact) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  sweep_stray_temps(folder.path());
  // A private folder's files are its owner's alone, from the first byte.
  if (in_private_folder(folder.fd())) {
    // The caller's mode can narrow the bits at creation but not widen them past the private ones.
    // `exact` then sets the private mode outright, over both the umask and any mode the caller
    // wished to keep.
    mode &= kPrivateMode;
    exact = kPrivateMode;
  }

  File file;
  std::string temp;
  for (int attempt = 0; attempt < kTempAttempts && !file.is_open(); ++attempt) {
    // A new counter value for each attempt, so a name that turns out to exist is not tried twice.
    temp = temp_name(pid, own_start(), g_counter.fetch_add(1, std::memory_order_relaxed));
    auto opened = File::open_at(folder.fd(), folder / temp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (opened) {
      file = std::move(*opened);
    } else if (opened.error().kind() != IoError::Kind::already_exists) {
      return std::unexpected(opened.error());
    }
  }
  if (!file.is_open()) return error(IoError::Kind::already_exists, "no free temp file name in " + folder.path().string());

  auto failed = [&](IoError e) -> std::unexpected<IoError> {
    // Assigning an empty File lets go of the open one before its name is removed. Every failure
    // from here on goes through this, so no temporary file outlives an error.
    file = File();
    internal::remove_quietly_at(folder.fd(), folder / temp);
    return std::unexpected(std::move(e));
  };
  // The mode given to open is cut by the umask, while fchmod sets the bits as they are. It comes
  // before the content, so no byte is written under looser bits.
  if (exact && ::fchmod(file.fd(), *exact) != 0) return failed(IoError::from_errno(errno));
  internal::FileWriter raw(file);
  Limited writer(raw);
  if (auto r = content(writer); !r) return failed(r.error());
  // The order matters: flush brings the buffered bytes to the file, sync then brings them to the
  // medium, and close comes last. A sync before the flush would miss the end of the content.
  if (auto r = writer.flush(); !r) return failed(r.error());
  if (sync) {
    if (auto r = file.sync(); !r) return failed(r.error());
  }
  // An error reported by close may mean the data never reached the file.
  if (auto r = file.close(); !r) return failed(r.error());
  // From here the temporary file is the caller's, who has to rename, publish or remove it.
  return std::pair{temp, writer.written()};
}

IoResult<std::pair<fs::path, std::uint64_t>> write_temp(const fs::path& target, bool sync, const ContentFn& content,
                                                         mode_t mode) {
  if (!has_file_name(target)) return error(IoError::Kind::invalid_input, target.string() + " is not a file path");
  auto folder = Folder::open_to_write(internal::folder_of(target));
  if (!folder) return std::unexpected(folder.error());
  auto temp = write_temp_in(*folder, sync, content, mode);
  if (!temp) return std::unexpected(temp.error());
  return std::pair{*folder / temp->first, temp->second};
}

IoResult<std::uint64_t> replace_in(const Folder& folder, std::string_view name, bool sync, const ContentFn& content,
                                   mode_t mode) {
  const fs::path target = folder / name;
  if (!has_file_name(fs::path(name)) || fs::path(name).has_parent_path())
    return error(IoError::Kind::invalid_input, target.string() + " is not a file path");
  // A file replaced keeps its permission bits: a user's own tightening
  // stays, and a derived file never opens up.
  const auto before = existing_mode(folder, target);
  // A new file passes no exact mode, so the umask applies to it as usual. For a file replaced the
  // bits are worked out from its old ones and set exactly.
  auto temp = write_temp_in(folder, sync, content, mode,
                            before ? std::optional<mode_t>(kept_mode(*before, mode)) : std::nullopt);
  if (!temp) return std::unexpected(temp.error());
  const fs::path temp_path = folder / temp->first;
  // The rename swaps the files in one step: who opens the name gets the whole old file or the
  // whole new one. Up to here a failure leaves the target as it was.
  if (auto r = internal::rename_at(folder.fd(), temp_path, folder.fd(), target); !r) {
    internal::remove_quietly_at(folder.fd(), temp_path);
    return std::unexpected(r.error());
  }
  // The file's own sync does not cover its name. Without this a power loss could bring the old
  // file back after success was reported.
  if (sync) internal::sync_dir_at(folder.fd(), folder.path());
  return temp->second;
}

IoResult<std::uint64_t> replace_with(const fs::path& target, bool sync, const ContentFn& content, mode_t mode) {
  if (!has_file_name(target)) return error(IoError::Kind::invalid_input, target.string() + " is not a file path");
  auto folder = Folder::open_to_write(internal::folder_of(target));
  if (!folder) return std::unexpected(folder.error());
  return replace_in(*folder, target.filename().string(), sync, content, mode);
}

IoResult<> write_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto r = replace_with(target, true, all_bytes(bytes), mode);
  if (!r) return std::unexpected(r.error());
  return {};
}

IoResult<std::uint64_t> write_atomic_with(const fs::path& target, const ContentFn& content, mode_t mode) {
  return replace_with(target, true, content, mode);
}

IoResult<> append_durably(const fs::path& target, std::string_view bytes) {
  // Never through a link at the name (or another user's on the way); a
  // named pipe there cannot hold the writer.
  if (!has_file_name(target)) return error(IoError::Kind::invalid_input, target.string() + " is not a file path");
  auto folder = Folder::open_to_write(internal::folder_of(target));
  if (!folder) return std::unexpected(folder.error());
  const bool priv = in_private_folder(folder->fd());
  // Asked before the open, which creates a missing file and would make the answer yes each time. A
  // new name needs the folder synced at the end.
  const bool existed = internal::exists_at(folder->fd(), target);
  auto file = File::open_at(folder->fd(), target, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK, priv ? kPrivateMode : 0644);
  if (!file) return std::unexpected(file.error());
  struct stat st{};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  // Checked on the open descriptor, so the answer is about the very file the bytes will go to.
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError(IoError::Kind::invalid_input, "not a regular file"));
  // The mode given to open counts only for a file it creates. An older file in a private folder is
  // tightened here, before anything is added to it.
  if (priv && (st.st_mode & 0777) != kPrivateMode && ::fchmod(file->fd(), kPrivateMode) != 0)
    return std::unexpected(IoError::from_errno(errno));
  // This is no replacement in one step: an error part-way can leave some of the bytes at the end
  // of the file.
  if (auto w = file->write_all(bytes); !w) return w;
  if (auto w = file->sync(); !w) return w;
  if (auto w = file->close(); !w) return w;
  if (!existed) internal::sync_dir_at(folder->fd(), folder->path());
  return {};
}

// Readers still see the old or the new file whole, but after a crash of the system the new content
// may be lost. It suits files that can be made again, such as the record of unfinished folders.
IoResult<> write_atomic_nosync(const fs::path& target, std::string_view bytes, mode_t mode) {
  auto r = replace_with(target, false, all_bytes(bytes), mode);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Writes the bytes once and then offers that one temporary file under one name after another. With
// "a.txt" taken and "b.txt" free, the second try publishes it as "b.txt". `names` ends the search
// by giving nothing.
IoResult<fs::path> write_new_unique_in(const Folder& folder, const NameGenerator& names, std::string_view bytes,
                                       mode_t mode) {
  std::optional<fs::path> first = names();
  if (!first) return error(IoError::Kind::invalid_input, "no file name to write");
  if (!has_file_name(*first)) return error(IoError::Kind::invalid_input, first->string() + " is not a file path");
  auto temp = write_temp_in(folder, true, all_bytes(bytes), mode);
  if (!temp) return std::unexpected(temp.error());
  const fs::path temp_path = folder / temp->first;
  auto failed = [&](IoError e) -> std::unexpected<IoError> {
    internal::remove_quietly_at(folder.fd(), temp_path);
    return std::unexpected(std::move(e));
  };

  // Compared before it gets its final name, so content that reads back wrong does not appear under
  // a name the caller asked for.
  auto same = read_back(folder, temp_path, bytes);
  if (!same) return failed(same.error());
  if (!*same)
    return failed(IoError(IoError::Kind::other, "the written file reads back different (failing drive or connection?)"));

  const fs::path first_folder = internal::folder_of(*first).lexically_normal();
  fs::path candidate = *first;
  for (std::uint64_t tried = 1;; ++tried) {
    if (tried > 1) {
      if (!has_file_name(candidate))
        return failed(IoError(IoError::Kind::invalid_input, candidate.string() + " is not a file path"));
      // Just the file name of a candidate is used below, with `folder`. A candidate from elsewhere
      // would land in the wrong place unnoticed, so it is an error.
      if (internal::folder_of(candidate).lexically_normal() != first_folder && !same_folder(candidate, *first))
        return failed(IoError(IoError::Kind::invalid_input,
                              candidate.string() + " is not in the folder of " + first->string()));
    }
    auto published = publish_new_in(folder, temp->first, candidate.filename().string());
    if (!published) return failed(published.error());
    if (*published) return folder / candidate.filename().string();
    // After 100000 names the generator is not asked again, so one that never runs out cannot keep
    // this loop going for ever.
    std::optional<fs::path> next = tried < kCandidates ? names() : std::nullopt;
    if (!next) return failed(IoError(IoError::Kind::already_exists, first->string() + ": no free file name"));
    candidate = std::move(*next);
  }
}

namespace {

// unique_in_folder_of: write_new_unique_in the folder of the first
// candidate, opened by `open`; the path returned, and whether the folder's
// spelling is the caller's (else where it really is).
IoResult<fs::path> unique_in_folder_of(const NameGenerator& names, std::string_view bytes, mode_t mode, bool named) {
  std::optional<fs::path> first = names();
  if (!first) return error(IoError::Kind::invalid_input, "no file name to write");
  if (!has_file_name(*first)) return error(IoError::Kind::invalid_input, first->string() + " is not a file path");
  auto folder = named ? Folder::open_named(internal::folder_of(*first), false)
                     : Folder::open_to_write(internal::folder_of(*first));
  if (!folder) return std::unexpected(folder.error());
  bool given = false;
  // The first name was already drawn to find the folder. This hands it out once more and then goes
  // on with `names`, so write_new_unique_in sees the full sequence and no name is skipped.
  const NameGenerator again = [&]() -> std::optional<fs::path> {
    if (!given) {
      given = true;
      return first;
    }
    return names();
  };
  auto written = write_new_unique_in(*folder, again, bytes, mode);
  if (!written) return std::unexpected(written.error());
  // As the caller spelled it, a bare name too.
  if (!named && !first->has_parent_path()) return written->filename();
  return written;
}

}  // namespace

IoResult<fs::path> write_new_unique(const NameGenerator& names, std::string_view bytes, mode_t mode) {
  return unique_in_folder_of(names, bytes, mode, false);
}

IoResult<fs::path> write_new_unique_named(const NameGenerator& names, std::string_view bytes, mode_t mode) {
  return unique_in_folder_of(names, bytes, mode, true);
}

// True when the file now has the name, false when the name was taken. After false or an error the
// temporary file is still there, and the caller tries another name or removes it.
IoResult<bool> publish_new_in(const Folder& folder, std::string_view temp, std::string_view name) {
  const fs::path temp_path = folder / temp, target = folder / name;
  auto published = publish(folder, temp_path, target);
  if (!published) return std::unexpected(published.error());
  if (*published == Claim::taken) return false;
  // Synced before the temporary name goes, so the new name has been sent to the medium while the
  // old one still leads to the file.
  internal::sync_dir_at(folder.fd(), folder.path());
  // After a link the temporary name is a second name of the published file.
  if (*published == Claim::linked) internal::remove_quietly_at(folder.fd(), temp_path);
  return true;
}

// The folder comes from `target` alone and `temp` gives just its file name, so the temporary file
// must lie in the target's folder.
IoResult<bool> publish_new(const fs::path& temp, const fs::path& target) {
  auto folder = Folder::open_to_write(internal::folder_of(target));
  if (!folder) return std::unexpected(folder.error());
  return publish_new_in(*folder, temp.filename().string(), target.filename().string());
}

// Links are followed, so two names for one file are the same. A path that cannot be read matches
// nothing, not even itself.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa{};
  struct stat sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void sync_dir(const fs::path& folder) { internal::sync_dir(folder); }

namespace {

struct UnfinishedRecord {
  std::mutex mutex;
  // Without a value nothing is written to disk, but the marks are still counted, and a folder
  // named later gets a record of them at once.
  std::optional<fs::path> records;
  std::map<std::string, std::size_t> marks;  // folder → marks alive
};

UnfinishedRecord& unfinished_record() {
  static UnfinishedRecord r;
  return r;
}

// The name holds pid and start time, as in "4321-98765.folders", so each process writes its own
// record and record_owner can tell whose it is.
fs::path own_record(const fs::path& records) {
  return records / (std::to_string(::getpid()) + "-" + std::to_string(own_start()) + ".folders");
}

// rewrite_record: this process's record as its marks are now (removed when
// there are none); best effort, with the record's lock held.
void rewrite_record(const UnfinishedRecord& r) {
  // The lock held is not recursive, so nothing called from here may make or drop an Unfinished.
  if (!r.records) return;
  const fs::path path = own_record(*r.records);
  if (r.marks.empty()) {
    internal::remove_quietly(path);
    return;
  }
  std::string text;
  // Each folder ends in a zero byte, which no path can contain, while a line break could be part
  // of one.
  for (const auto& [folder, count] : r.marks) {
    text += folder;
    text.push_back('\0');
  }
  std::error_code ec;
  fs::create_directories(*r.records, ec);
  (void)write_atomic_nosync(path, text);
}

// record_owner: the process id and start time in a record's name.
std::optional<std::pair<std::uint32_t, std::uint64_t>> record_owner(std::string_view name) {
  constexpr std::string_view suffix = ".folders";
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parse_digits(name.substr(0, dash));
  const auto start = parse_digits(name.substr(dash + 1));
  if (!pid || !start || *pid > 0xffffffffu) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*pid), *start};
}

}  // namespace

// An empty path turns the record off. Otherwise it is written straight away, so marks made earlier
// are in it too.
void keep_unfinished_records(const fs::path& records) {
  UnfinishedRecord& r = unfinished_record();
  std::lock_guard lock(r.mutex);
  r.records = records.empty() ? std::nullopt : std::optional<fs::path>(records);
  rewrite_record(r);
}

Unfinished::Unfinished(fs::path folder) {
  fs::path normal = folder.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();  // "a/b/" is "a/b"
  std::string key = normal.string();
  UnfinishedRecord& r = unfinished_record();
  std::lock_guard lock(r.mutex);
  // The record lists folders, not counts, so only the first mark on a folder changes it, and
  // further ones cost no write.
  if (r.marks[key]++ == 0) rewrite_record(r);
  folder_ = std::move(key);
}

Unfinished& Unfinished::operator=(Unfinished&& other) noexcept {
  if (this != &other) {
    Unfinished gone(std::move(*this));
    folder_ = std::exchange(other.folder_, std::nullopt);
  }
  return *this;
}

Unfinished::~Unfinished() {
  if (!folder_) return;
  UnfinishedRecord& r = unfinished_record();
  std::lock_guard lock(r.mutex);
  auto it = r.marks.find(*folder_);
  // Other marks on the folder are still alive, so the record stays as it is. The last one to go
  // takes the folder out.
  if (it == r.marks.end() || --it->second > 0) return;
  r.marks.erase(it);
  rewrite_record(r);
}

Unfinished mark_unfinished(const fs::path& folder) { return Unfinished(folder); }

std::vector<std::string> unfinished_folders() {
  UnfinishedRecord& r = unfinished_record();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  for (const auto& [folder, count] : r.marks) out.push_back(folder);
  return out;
}

// Cleans up after processes that ended without dropping their marks: for each record whose writer
// is gone, the folders it names are cleared of stray temporary files. Returns how many were
// handled.
std::size_t sweep_unfinished(const fs::path& records) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const auto owner = record_owner(it->path().filename().string());
    if (!owner) continue;
    const auto start = process_start(owner->first);
    if (start && *start == owner->second) continue;  // its writer is still at work
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With "/a" and "/b" each ended by a zero byte and "/c" cut off before its own, "/a" and "/b"
    // are cleaned and "/c" is left alone, since it may be the beginning of a longer path.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t zero = text.find('\0', at);
      if (zero == std::string::npos) break;  // a record cut short names nothing more
      if (zero > at) removed += clean_stray_temps(fs::path(text.substr(at, zero - at)));
      at = zero + 1;
    }
    // Removed after its folders are done: if this sweep is itself killed half-way, the record is
    // still there for the next one.
    internal::remove_quietly(it->path());
  }
  // A record's own rewrite killed half-way.
  removed += clean_stray_temps(records);
  return removed;
}

}  // namespace catalog::safe_file
