#include "catalog/safe_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "catalog/internal/fs.hpp"

namespace catalog::safe_file {

namespace fs = std::filesystem;
using internal::File;

namespace {

constexpr std::size_t kBuffer = 1 << 20;
constexpr int kTempAttempts = 1000;
constexpr std::uint64_t kCandidates = 100000;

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
  name = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const std::size_t a = name.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = name.find('-', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const auto pid = parse_digits(name.substr(0, a));
  const auto start = parse_digits(name.substr(a + 1, b - a - 1));
  if (!pid || !start || !parse_digits(name.substr(b + 1)) || *pid > 0xffffffffu) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*pid), *start};
}

// own_start: this process's start time, read once per process (a forked
// child reads its own).
std::uint64_t own_start() {
  static std::atomic<std::uint64_t> cached{0};
  static std::atomic<std::uint32_t> cached_pid{0};
  const auto pid = static_cast<std::uint32_t>(::getpid());
  if (cached_pid.load() != pid) {
    cached.store(process_start(pid).value_or(0));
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
  if (last.size() > 4096) last.clear();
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
  return fa == fb || same_file(fa, fb);
}

// read_back: the file holds exactly `bytes`, read from the medium where the
// system allows it.
IoResult<bool> read_back(const fs::path& path, std::string_view bytes) {
  auto file = File::open(path, O_RDONLY);
  if (!file) return std::unexpected(file.error());
  auto size = file->size();
  if (!size) return std::unexpected(size.error());
  if (*size != bytes.size()) return false;
  file->drop_cache();
  std::vector<char> buf(std::min<std::size_t>(kBuffer, std::max<std::size_t>(bytes.size(), 1)), 0);
  std::size_t done = 0;
  for (;;) {
    auto n = file->read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (*n > bytes.size() - done) return false;
    if (std::memcmp(buf.data(), bytes.data() + done, *n) != 0) return false;
    done += *n;
  }
  return done == bytes.size();
}

ContentFn all_bytes(std::string_view bytes) {
  return [bytes](ByteWriter& out) { return out.write(bytes); };
}

enum class Claim : std::uint8_t { linked, moved, taken };

// publish: gives the temporary file the name `candidate` unless that name
// exists. A hard link claims the name atomically; where links fail, an
// exclusively created placeholder claims it and the file is renamed onto it.
IoResult<Claim> publish(const fs::path& temp, const fs::path& candidate) {
  auto link = internal::link_file(temp, candidate);
  if (link) return Claim::linked;
  if (link.error().kind() == IoError::Kind::already_exists) return Claim::taken;
  // Without hard links a rename that never replaces claims the name in one
  // step; only where that is missing too does a placeholder (empty, for a
  // moment) hold the name until the rename.
  auto moved_new = internal::rename_new(temp, candidate);
  if (moved_new) return Claim::moved;
  if (moved_new.error().kind() == IoError::Kind::already_exists) return Claim::taken;
  if (moved_new.error().code() != EINVAL && moved_new.error().code() != ENOSYS &&
      moved_new.error().code() != EOPNOTSUPP)
    return std::unexpected(moved_new.error());
  auto placeholder = File::open(candidate, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!placeholder) {
    if (placeholder.error().kind() == IoError::Kind::already_exists) return Claim::taken;
    return std::unexpected(placeholder.error());
  }
  (void)placeholder->close();
  auto moved = internal::rename_file(temp, candidate);
  if (moved) return Claim::moved;
  internal::remove_quietly(candidate);
  if (moved.error().kind() == IoError::Kind::already_exists) return Claim::taken;
  return std::unexpected(moved.error());
}

}  // namespace

Limited::Limited(ByteWriter& file) : inner_(file, kBuffer) {}

IoResult<> Limited::write(std::string_view bytes) { return inner_.write(bytes); }

IoResult<> Limited::flush() { return inner_.flush(); }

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
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto owner = temp_owner(name);
    if (!owner) continue;
    const auto start = process_start(owner->first);
    if (start && *start == owner->second) continue;  // its writer is still at work
    internal::remove_quietly(it->path());
    ++removed;
  }
  return removed;
}

void sweep_stray_temps(const fs::path& folder) {
  if (clean_now(folder)) (void)clean_stray_temps(folder);
}

IoResult<std::pair<fs::path, std::uint64_t>> write_temp(const fs::path& target, bool sync, const ContentFn& content,
                                                         mode_t mode) {
  if (!has_file_name(target)) return error(IoError::Kind::invalid_input, target.string() + " is not a file path");
  const fs::path folder = internal::folder_of(target);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  sweep_stray_temps(folder);

  File file;
  fs::path temp;
  for (int attempt = 0; attempt < kTempAttempts && !file.is_open(); ++attempt) {
    temp = folder / temp_name(pid, own_start(), g_counter.fetch_add(1, std::memory_order_relaxed));
    auto opened = File::open(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
    if (opened) {
      file = std::move(*opened);
    } else if (opened.error().kind() != IoError::Kind::already_exists) {
      return std::unexpected(opened.error());
    }
  }
  if (!file.is_open()) return error(IoError::Kind::already_exists, "no free temp file name in " + folder.string());

  auto failed = [&](IoError e) -> std::unexpected<IoError> {
    file = File();
    internal::remove_quietly(temp);
    return std::unexpected(std::move(e));
  };
  internal::FileWriter raw(file);
  Limited writer(raw);
  if (auto r = content(writer); !r) return failed(r.error());
  if (auto r = writer.flush(); !r) return failed(r.error());
  if (sync) {
    if (auto r = file.sync(); !r) return failed(r.error());
  }
  // An error reported by close may mean the data never reached the file.
  if (auto r = file.close(); !r) return failed(r.error());
  return std::pair{temp, writer.written()};
}

IoResult<std::uint64_t> replace_with(const fs::path& target, bool sync, const ContentFn& content) {
  auto temp = write_temp(target, sync, content);
  if (!temp) return std::unexpected(temp.error());
  if (auto r = internal::rename_file(temp->first, target); !r) {
    internal::remove_quietly(temp->first);
    return std::unexpected(r.error());
  }
  if (sync) sync_dir(internal::folder_of(target));
  return temp->second;
}

IoResult<> write_atomic(const fs::path& target, std::string_view bytes) {
  auto r = replace_with(target, true, all_bytes(bytes));
  if (!r) return std::unexpected(r.error());
  return {};
}

IoResult<std::uint64_t> write_atomic_with(const fs::path& target, const ContentFn& content) {
  return replace_with(target, true, content);
}

IoResult<> append_durably(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  const bool existed = fs::exists(target, ec);
  auto file = File::open(target, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write_all(bytes); !w) return w;
  if (auto w = file->sync(); !w) return w;
  if (auto w = file->close(); !w) return w;
  if (!existed) sync_dir(internal::folder_of(target));
  return {};
}

IoResult<> write_atomic_nosync(const fs::path& target, std::string_view bytes) {
  auto r = replace_with(target, false, all_bytes(bytes));
  if (!r) return std::unexpected(r.error());
  return {};
}

IoResult<fs::path> write_new_unique(const NameGenerator& names, std::string_view bytes, mode_t mode) {
  std::optional<fs::path> first = names();
  if (!first) return error(IoError::Kind::invalid_input, "no file name to write");
  auto temp = write_temp(*first, true, all_bytes(bytes), mode);
  if (!temp) return std::unexpected(temp.error());
  const fs::path temp_path = temp->first;
  auto failed = [&](IoError e) -> std::unexpected<IoError> {
    internal::remove_quietly(temp_path);
    return std::unexpected(std::move(e));
  };

  auto same = read_back(temp_path, bytes);
  if (!same) return failed(same.error());
  if (!*same)
    return failed(IoError(IoError::Kind::other, "the written file reads back different (failing drive or connection?)"));

  fs::path candidate = *first;
  for (std::uint64_t tried = 1;; ++tried) {
    if (tried > 1) {
      if (!has_file_name(candidate))
        return failed(IoError(IoError::Kind::invalid_input, candidate.string() + " is not a file path"));
      if (!same_folder(candidate, *first))
        return failed(IoError(IoError::Kind::invalid_input,
                              candidate.string() + " is not in the folder of " + first->string()));
    }
    auto published = publish_new(temp_path, candidate);
    if (!published) return failed(published.error());
    if (*published) return candidate;
    std::optional<fs::path> next = tried < kCandidates ? names() : std::nullopt;
    if (!next) return failed(IoError(IoError::Kind::already_exists, first->string() + ": no free file name"));
    candidate = std::move(*next);
  }
}

IoResult<bool> publish_new(const fs::path& temp, const fs::path& target) {
  auto published = publish(temp, target);
  if (!published) return std::unexpected(published.error());
  if (*published == Claim::taken) return false;
  sync_dir(internal::folder_of(target));
  // After a link the temporary name is a second name of the published file.
  if (*published == Claim::linked) internal::remove_quietly(temp);
  return true;
}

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
  std::optional<fs::path> records;
  std::map<std::string, std::size_t> marks;  // folder → marks alive
};

UnfinishedRecord& unfinished_record() {
  static UnfinishedRecord r;
  return r;
}

fs::path own_record(const fs::path& records) {
  return records / (std::to_string(::getpid()) + "-" + std::to_string(own_start()) + ".folders");
}

// rewrite_record: this process's record as its marks are now (removed when
// there are none); best effort, with the record's lock held.
void rewrite_record(const UnfinishedRecord& r) {
  if (!r.records) return;
  const fs::path path = own_record(*r.records);
  if (r.marks.empty()) {
    internal::remove_quietly(path);
    return;
  }
  std::string text;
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
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t zero = text.find('\0', at);
      if (zero == std::string::npos) break;  // a record cut short names nothing more
      if (zero > at) removed += clean_stray_temps(fs::path(text.substr(at, zero - at)));
      at = zero + 1;
    }
    internal::remove_quietly(it->path());
  }
  // A record's own rewrite killed half-way.
  removed += clean_stray_temps(records);
  return removed;
}

}  // namespace catalog::safe_file
