// The program's one logger: filters every line by level and target, formats
// it as one text line, echoes it to standard error and writes it to the
// rotating log file in the settings folder. Lines logged before the file is
// known wait in a bounded buffer; a panic hook adds every panic to the log.
//
//   auto* logger = ombrevalis::logging::install();
//   if (logger) ombrevalis::logging::record_panics(*logger);
//   ...
//   auto path = logger->attach_dir(settings / "logs");
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.hpp"

namespace ombrevalis::logging {

using base::log::Level;

// LevelFilter, from least to most verbose. A line passes a filter when its
// level is at or before the filter (warn passes error and warn lines).
enum class LevelFilter : std::uint8_t { off, error, warn, info, debug, trace };

// parse_level_filter: one of the six names in any letter case, or none.
std::optional<LevelFilter> parse_level_filter(std::string_view name);

struct Directive {
  std::string name;
  LevelFilter level = LevelFilter::trace;
  bool operator==(const Directive&) const = default;
};

// Directives: the default filter and the per-target filters, in the order
// written.
struct Directives {
  LevelFilter default_level = LevelFilter::error;
  std::vector<Directive> list;

  // parse reads "warn,ombrevalis*=info,some::module=debug,other": bare
  // levels set the default, bare names turn on everything for a target,
  // pieces with an empty name or an unknown level are dropped.
  static Directives parse(std::string_view text);
  // enabled: whether a line of this level and target passes. The matching
  // directive with the longest name decides (the later one between equal
  // lengths); "name*" matches targets that begin with name, "name" matches
  // name itself and name::anything.
  bool enabled(Level level, std::string_view target) const;
  // max_level: the most verbose filter of all.
  LevelFilter max_level() const;
};

// directive_text: the filter text for the values of OMBREVALIS_LOG and of
// the general filter variable (SPDLOG_LEVEL), each none when unset.
std::string directive_text(const std::optional<std::string>& ombrevalis_log, const std::optional<std::string>& general);

// timestamp: "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; a time before 1970 gives
// 1970-01-01T00:00:00.000Z.
std::string timestamp(std::chrono::system_clock::time_point time);

// format_line: "{stamp} {LEVEL:<5} [{thread}] {target}: {message}\n", with
// one trailing line feed of the message removed.
std::string format_line(std::string_view stamp, Level level, std::string_view thread, std::string_view target,
                        std::string_view message);

// thread_label: the calling thread's name; "main" for the process's first
// thread, "?" for a thread that was never named.
std::string thread_label();

// own_target: the target a line from the program's libraries is filtered
// and written under: targets already beginning with "ombrevalis" and those
// of outside libraries ("SDL") stay, others ("engine::library") become
// "ombrevalis_engine::library".
std::string own_target(std::string_view target);

inline constexpr std::uint64_t kFileLimit = 16'777'216;
inline constexpr std::size_t kPendingLimit = 512;

// Sink: the log file and the early-line buffer. Callers hold the logger's
// lock around every call.
class Sink {
 public:
  explicit Sink(std::uint64_t limit = kFileLimit) : limit_(limit) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink();

  // write: into the file when one is open, else into the buffer while the
  // sink is not closed (at most 512 lines; the rest are counted).
  void write(std::string_view line);
  // append: into the open file within the size limit; the line that would
  // pass the limit is replaced by a notice and the file is closed to
  // further lines.
  void append(std::string_view line);
  // attach_dir rotates ombrevalis.log → .1 → .2 in `dir`, opens a fresh
  // ombrevalis.log (mode 0600, never through a symbolic link) and writes
  // the buffered lines into it. The error is "{dir}: {system error}".
  [[nodiscard]] std::expected<std::filesystem::path, std::string> attach_dir(const std::filesystem::path& dir);
  // no_file: this run has no log file; buffered lines are dropped.
  void no_file();

  std::size_t pending() const { return pending_.size(); }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t written() const { return written_; }
  bool closed() const { return closed_; }
  bool has_file() const { return fd_ >= 0; }

 private:
  void close_file();
  std::deque<std::string> pending_;
  std::uint64_t dropped_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t limit_;
  int fd_ = -1;
  bool closed_ = false;
};

// AppLogger: the process's logger, installed as base::log's destination.
class AppLogger : public base::log::Logger {
 public:
  AppLogger(Directives directives, bool echo_stderr, std::uint64_t limit = kFileLimit);

  bool enabled(Level level, std::string_view target) const { return directives_.enabled(level, target); }
  // log filters, formats, echoes and writes one line (the target as given).
  void log(Level level, std::string_view target, std::string_view message) override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> attach_dir(const std::filesystem::path& dir);
  void no_file();
  // write_panic adds a panic's line without echoing it, and only when the
  // sink's lock is free (a panic while this thread writes is skipped).
  void write_panic(std::string_view text);

  const Directives& directives() const { return directives_; }

 private:
  Directives directives_;
  bool echo_stderr_;
  std::mutex mutex_;
  Sink sink_;
};

// install builds the process's logger from OMBREVALIS_LOG / SPDLOG_LEVEL
// and makes it base::log's destination; none when a logger is installed
// already.
AppLogger* install();

// record_panics adds a panic hook, after those installed before it, that
// writes "panic at {file}:{line}: {message}" to the log at error level.
void record_panics(AppLogger& logger);

}  // namespace ombrevalis::logging
