/*
 * Filters log records by target, formats each as one line and writes it to standard error and to a
 * size-limited file. A record comes in through the facade, which adjusts its target; AppLogger
 * then checks the directives, builds the line and hands it to the sink under a mutex. The sink
 * starts without a file and holds early lines in memory until attach_dir opens one or no_file
 * gives up on it. Panics take a separate way in that does not wait for the mutex.
 */
#include "logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <source_location>
#include <system_error>

#include "base/panic.hpp"

namespace ombrevalis::logging {
namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The filter that just lets this level through, so that levels and filters can be compared on one
// scale.
LevelFilter filter_of(Level level) {
  switch (level) {
    case Level::error: return LevelFilter::error;
    case Level::warn: return LevelFilter::warn;
    case Level::info: return LevelFilter::info;
    case Level::debug: return LevelFilter::debug;
    case Level::trace: return LevelFilter::trace;
  }
  return LevelFilter::trace;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "TRACE";
}

// Compares before adding, since the sum itself would wrap: a + b passes the maximum exactly when a
// > max - b.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A short write goes on with the rest, and an interrupted one is retried. A write of 0 bytes
// counts as failure, or the loop could spin for ever.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The name the kernel gives threads nobody named: the process's own.
const std::string& process_comm() {
  static const std::string comm = [] {
    std::ifstream in("/proc/self/comm");
    std::string s;
    std::getline(in, s);
    return s;
  }();
  return comm;
}

}  // namespace

// Ignores the case of ASCII letters only, whatever the locale. The whole word must match: "WARN"
// is a level, "warning" is not.
std::optional<LevelFilter> parse_level_filter(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
      {"off", LevelFilter::off},
      {"error", LevelFilter::error},
      {"warn", LevelFilter::warn},
      {"info", LevelFilter::info},
      {"debug", LevelFilter::debug},
      {"trace", LevelFilter::trace},
  }};
  for (const auto& [text, level] : names) {
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < text.size() && same; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == text[i];
    }
    if (same) return level;
  }
  return std::nullopt;
}

// Reads comma-separated pieces: "warn,ombrevalis*=info" sets the default to warn and adds one
// directive. The last bare level wins as the default.
Directives Directives::parse(std::string_view text) {
  Directives d;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        std::string_view name = trim(piece.substr(0, eq));
        auto level = parse_level_filter(trim(piece.substr(eq + 1)));
        // A piece with an empty name or an unknown level is dropped and the rest still counts.
        if (!name.empty() && level) d.list.push_back(Directive{std::string(name), *level});
      } else if (auto level = parse_level_filter(piece)) {
        d.default_level = *level;
      } else {
        // A bare word that is no level names a target to show in full, so "warning" lets
        // everything from a target called "warning" through.
        d.list.push_back(Directive{std::string(piece), LevelFilter::trace});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return d;
}

// The directive with the longest matching name decides alone, even when it is stricter than the
// default; of equally long names the later wins. The star counts towards the length.
bool Directives::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& dir : list) {
    std::string_view name = dir.name;
    bool matches;
    if (!name.empty() && name.back() == '*') {
      matches = target.starts_with(name.substr(0, name.size() - 1));
    } else {
      // A plain name covers itself and its "::" children: "engine" matches "engine::cmd" but not
      // "engine_x".
      matches = target == name ||
                (target.size() >= name.size() + 2 && target.starts_with(name) && target.substr(name.size(), 2) == "::");
    }
    if (matches && (!best || dir.name.size() >= best->name.size())) best = &dir;
  }
  LevelFilter filter = best ? best->level : default_level;
  return filter != LevelFilter::off && filter_of(level) <= filter;
}

// An upper bound over the default and the directives; a record above it passes for no target.
LevelFilter Directives::max_level() const {
  LevelFilter m = default_level;
  for (const auto& dir : list) m = std::max(m, dir.level);
  return m;
}

// The program's own variable goes first, and any word in it but info and debug (lower case) gives
// plain "warn" without consulting the general one. Blank text counts as unset.
std::string directive_text(const std::optional<std::string>& ombrevalis_log, const std::optional<std::string>& general) {
  std::string_view own = ombrevalis_log ? trim(*ombrevalis_log) : std::string_view();
  if (own == "info") return "warn,ombrevalis*=info";
  if (own == "debug") return "warn,ombrevalis*=debug";
  if (!own.empty()) return "warn";
  if (general) {
    std::string_view g = trim(*general);
    if (!g.empty()) return std::string(g);
  }
  return "warn,ombrevalis*=info";
}

std::string timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  // Times at or before the epoch are all shown as 1970-01-01T00:00:00.000Z, which keeps the
  // divisions below free of negative operands.
  if (since.count() > 0) {
    auto ns = duration_cast<nanoseconds>(since).count();
    secs = ns / 1'000'000'000;
    nanos = ns % 1'000'000'000;
  }
  // Civil date from days since 1970 (days counted from 0000-03-01).
  std::int64_t days = secs / 86'400 + 719'468;
  std::int64_t era = days / 146'097;
  std::int64_t e = days % 146'097;
  // Years here begin on 1 March, so a leap day comes last. Day 0 of 1970 gives days 719468, era 4,
  // e 135080, yoe 369, doy 306, m 10: 1 January, and the year 369 + 1600 + 1 = 1970. The term for
  // 146096, the last day of a 400-year cycle, keeps yoe at 399 instead of 400.
  std::int64_t yoe = (e - e / 1'460 + e / 36'524 - (e == 146'096 ? 1 : 0)) / 365;
  std::int64_t doy = e - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t m = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * m + 2) / 5 + 1;
  std::int64_t month = m < 10 ? m + 3 : m - 9;
  std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  std::int64_t sod = secs % 86'400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(sod / 3600),
                static_cast<long long>(sod / 60 % 60), static_cast<long long>(sod % 60),
                static_cast<long long>(nanos / 1'000'000));
  return buf;
}

// Drops one trailing newline of the message, as the line gets its own; newlines inside it stay.
std::string format_line(std::string_view stamp, Level level, std::string_view thread, std::string_view target,
                        std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line;
  line.reserve(stamp.size() + thread.size() + target.size() + message.size() + 16);
  line.append(stamp);
  line.push_back(' ');
  std::string_view name = level_name(level);
  line.append(name);
  // Pads to the five letters of ERROR; a longer level name would make this unsigned difference
  // wrap.
  line.append(5 - name.size(), ' ');
  line.append(" [");
  line.append(thread);
  line.append("] ");
  line.append(target);
  line.append(": ");
  line.append(message);
  line.push_back('\n');
  return line;
}

std::string thread_label() {
  // On Linux the main thread's id equals the process id.
  if (::syscall(SYS_gettid) == ::getpid()) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "?";
  // A new thread inherits its creator's name, so one that still bears the process's name is taken
  // as unnamed.
  if (process_comm() == name) return "?";
  return name;
}

std::string own_target(std::string_view target) {
  if (target.starts_with("ombrevalis")) return std::string(target);
  // Outside libraries whose messages the program passes on keep their names.
  for (std::string_view outside : {"SDL"}) {
    // "SDL" and "SDL::video" stay as they are, while "SDLx" gets the prefix.
    if (target == outside || (target.starts_with(outside) && target.substr(outside.size()).starts_with("::"))) {
      return std::string(target);
    }
  }
  // The prefix brings library targets under the "ombrevalis*" directive: "engine" becomes
  // "ombrevalis_engine".
  return "ombrevalis_" + std::string(target);
}

// ---- Sink

Sink::~Sink() { close_file(); }

// Resetting the descriptor makes a second call harmless.
void Sink::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// With a file, the line is appended; with none yet, it is queued; once closed_ is set, it is
// discarded. A full queue keeps the oldest lines and counts the rest.
void Sink::write(std::string_view line) {
  if (fd_ >= 0) {
    append(line);
  } else if (!closed_) {
    if (pending_.size() < kPendingLimit) {
      pending_.emplace_back(line);
    } else {
      dropped_ = saturating_add(dropped_, 1);
    }
  }
}

void Sink::append(std::string_view line) {
  if (closed_ || fd_ < 0) return;
  std::uint64_t total = saturating_add(written_, line.size());
  bool ok;
  // A line that would pass the limit is left out whole, and the notice takes its place; a line
  // that ends exactly at the limit still fits. The notice comes on top of the limit, and closed_
  // makes it the last text in this file.
  if (total > limit_) {
    closed_ = true;
    std::string notice =
        "log file reached " + std::to_string(limit_) + " bytes; later records go to standard error only\n";
    ok = write_all(fd_, notice);
  } else {
    written_ = total;
    ok = write_all(fd_, line);
  }
  if (!ok) {
    // A failed write ends file logging until another attach_dir.
    close_file();
    closed_ = true;
  }
}

std::expected<std::filesystem::path, std::string> Sink::attach_dir(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  // Any failure also closes a file attached earlier and throws the queue away, so lines do not
  // pile up for a file that will not come.
  auto fail = [&](int err) -> std::expected<fs::path, std::string> {
    close_file();
    pending_.clear();
    dropped_ = 0;
    closed_ = true;
    return std::unexpected(dir.string() + ": " + std::generic_category().message(err));
  };
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.value());
  auto rotate = [&](const char* from, const char* to) {
    if (::rename((dir / from).c_str(), (dir / to).c_str()) != 0 && errno != ENOENT) return errno;
    return 0;
  };
  // The older file must move first, or the second rename would overwrite it. A missing file is no
  // error, as on a first start.
  if (int err = rotate("ombrevalis.1.log", "ombrevalis.2.log")) return fail(err);
  if (int err = rotate("ombrevalis.log", "ombrevalis.1.log")) return fail(err);
  fs::path path = dir / "ombrevalis.log";
  // Readable by the owner only, refused if the name is a symbolic link, and not inherited by
  // programs the process executes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  close_file();
  fd_ = fd;
  written_ = 0;
  closed_ = false;
  // closed_ must be cleared before this, or append would discard the queue. If the limit or an
  // error stops the file midway, the loop still empties the queue.
  while (!pending_.empty()) {
    append(pending_.front());
    pending_.pop_front();
  }
  // Comes after the queued lines because the dropped ones were logged later than those.
  if (dropped_ > 0) {
    append(std::to_string(dropped_) + " earlier log lines were dropped before the log file was opened\n");
    dropped_ = 0;
  }
  return path;
}

void Sink::no_file() {
  close_file();
  pending_.clear();
  dropped_ = 0;
  closed_ = true;
}

// ---- AppLogger

AppLogger::AppLogger(Directives directives, bool echo_stderr, std::uint64_t limit)
    : directives_(std::move(directives)), echo_stderr_(echo_stderr), sink_(limit) {}

// Formatting and the echo happen outside the mutex, so threads may appear in a different order on
// standard error than in the file. The echo is a single attempt whose failure is ignored.
void AppLogger::log(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line = format_line(timestamp(std::chrono::system_clock::now()), level, thread_label(), target, message);
  if (echo_stderr_) (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::lock_guard lock(mutex_);
  sink_.write(line);
}

std::expected<std::filesystem::path, std::string> AppLogger::attach_dir(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  return sink_.attach_dir(dir);
}

void AppLogger::no_file() {
  std::lock_guard lock(mutex_);
  sink_.no_file();
}

// Passes by the directives and the echo. If the mutex is taken the line is given up, since waiting
// could hang a panic raised while a record is being written.
void AppLogger::write_panic(std::string_view text) {
  std::string line =
      format_line(timestamp(std::chrono::system_clock::now()), Level::error, thread_label(), "ombrevalis", text);
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  sink_.write(line);
}

namespace {

// The library's lines reach the logger through base::log; the logger sees
// them under the program's own target names.
class Facade : public base::log::Logger {
 public:
  explicit Facade(AppLogger& app) : app_(app) {}
  void log(Level level, std::string_view target, std::string_view message) override {
    app_.log(level, own_target(target), message);
  }

 private:
  AppLogger& app_;
};

void on_panic(const std::string& message, const std::source_location& where, void* context) {
  auto* logger = static_cast<AppLogger*>(context);
  logger->write_panic("panic at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": " +
                      message);
}

}  // namespace

// Gives null when a logger is already set, so a second call does not replace the first. The lock
// makes the check and the setting one step among callers of this function.
AppLogger* install() {
  static std::mutex once;
  std::lock_guard lock(once);
  if (base::log::logger() != nullptr) return nullptr;
  // Never destroyed: threads may log until the process ends.
  auto* app = new AppLogger(Directives::parse(directive_text(env("OMBREVALIS_LOG"), env("SPDLOG_LEVEL"))), true);
  auto* facade = new Facade(*app);
  base::log::set_logger(facade);
  return app;
}

// The hook keeps the logger's address, so the logger must outlive any panic; the one from install
// does.
void record_panics(AppLogger& logger) { base::add_located_panic_hook(on_panic, &logger); }

}  // namespace ombrevalis::logging
