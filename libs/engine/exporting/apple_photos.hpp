// The hand-off of exported files to Apple Photos: the session's registry of
// hand-off jobs (one runs at a time), the reservation an export makes before
// it writes its files, and the batches of the Photos script with every way
// they can fail explained in one message.
//
// Photos exists on macOS only. The runner of the system's scripting tool is
// built everywhere and, where Photos is missing, answers that it couldn't be
// found; a session without a runner refuses every hand-off. Tests run jobs
// with a runner of their own.
//
//   auto job = engine::apple_photos::import_job(runner, imports, paths, "Trips", false, nullptr);
//   if (!job) return fail(*job.error());
//   json::Value status = (*job)->json();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/session/activity.hpp"
#include "json/value.hpp"

namespace engine::apple_photos {

inline constexpr std::string_view kOsascript = "/usr/bin/osascript";
inline constexpr std::string_view kPhotosApp = "/System/Applications/Photos.app";
inline constexpr std::size_t kBatch = 200;
inline constexpr std::size_t kMaxJobs = 32;
inline constexpr std::string_view kMarker = "ombrevalis-photos-import";

// Output: what one run of the scripting tool produced.
struct Output {
  std::string out;
  std::string err;
  std::optional<std::int32_t> code;
};

// RunError: why a run produced no output.
struct NotFound {};
struct RunFailed {
  std::string message;
};
struct TimedOut {
  std::chrono::duration<double> limit;
};
using RunError = std::variant<NotFound, RunFailed, TimedOut>;

// Runner: runs the scripting tool with arguments and a time limit.
using RunnerFn = std::function<std::expected<Output, RunError>(const std::vector<std::string>&,
                                                               std::chrono::duration<double>)>;
using Runner = std::shared_ptr<const RunnerFn>;

// osascript: the runner of the system's scripting tool.
Runner osascript();
// run_tool: that runner's work with another tool and application folder
// (tests).
std::expected<Output, RunError> run_tool(std::string_view tool, std::string_view app,
                                         const std::vector<std::string>& args, std::chrono::duration<double> limit);

struct Imported {
  std::vector<std::string> ids;
  std::optional<std::string> album;
  std::uint64_t requested = 0;
  json::Value to_json() const;
};

struct Failed {
  std::string message;
};
struct Skipped {
  std::string reason;
  bool cancelled = false;
};
using Outcome = std::variant<Imported, Failed, Skipped>;

class ImportJob {
 public:
  ImportJob(std::uint64_t id, std::optional<std::string> album, std::uint64_t requested, bool exporting);

  std::uint64_t id() const { return id_; }
  const std::optional<std::string>& album() const { return album_; }
  // finish records the first outcome and clears the exporting flag.
  void finish(Outcome outcome);
  std::optional<Outcome> outcome() const;
  bool finished() const;
  // take_announcement: true once for a finished job that is not quiet.
  bool take_announcement();
  json::Value json() const;

  std::atomic<std::uint64_t> requested{0};
  std::atomic<bool> exporting{false};
  std::atomic<bool> quiet{true};
  std::atomic<bool> announced{false};

 private:
  std::uint64_t id_;
  std::optional<std::string> album_;
  mutable std::mutex mutex_;
  std::optional<Outcome> outcome_;
};

class Reservation;

class Imports {
 public:
  std::vector<std::shared_ptr<ImportJob>> all() const;
  std::shared_ptr<ImportJob> get(std::uint64_t id) const;
  // begin: a new job, or the refusal while another one runs.
  std::expected<std::shared_ptr<ImportJob>, std::string> begin(std::uint64_t requested, std::string_view album,
                                                               bool exporting);
  // reserve: a job held for an export until its files are written.
  std::expected<Reservation, std::string> reserve(Runner runner, std::string_view album);

 private:
  mutable std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::vector<std::shared_ptr<ImportJob>> jobs_;
};

// Files: the job and the files a reservation hands over.
struct Handover {
  std::shared_ptr<ImportJob> job;
  std::vector<std::string> files;
};

class Reservation {
 public:
  Reservation(std::string album, Runner runner, std::shared_ptr<ImportJob> job);
  Reservation(Reservation&&) noexcept = default;
  Reservation& operator=(Reservation&&) noexcept;
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  // Dropped while it still holds its job: the job ends skipped.
  ~Reservation();

  // take: the job and its files, or the JSON to answer with.
  std::variant<Handover, json::Value> take(const std::vector<json::Value>& results, bool cancelled);
  // run hands the files over on this thread; the job's JSON.
  json::Value run(const std::vector<json::Value>& results, bool cancelled);
  // start hands them over on a thread of its own; the job's JSON at once.
  json::Value start(const std::vector<json::Value>& results);

  std::optional<activity::Activity> activity;

 private:
  std::string album_;
  Runner runner_;
  std::shared_ptr<ImportJob> job_;
};

// parse_ids: the media item ids of the script's output, one per line.
std::vector<std::string> parse_ids(std::string_view out);
// check: the trimmed album name, or why the hand-off is refused.
std::expected<std::string, std::string> check(const std::vector<std::string>& paths, std::string_view album);
std::string absolute(std::string_view path);
std::vector<std::string> osascript_args(std::string_view album, const std::vector<std::string>& batch);
std::string explain_run_error(const RunError& error);
std::string explain(const Output& output, std::string_view album);
// time_limit: the limit of a whole hand-off of `files` files.
std::chrono::seconds time_limit(std::size_t files);
std::expected<Imported, std::string> execute(const Runner& runner, const std::vector<std::string>& paths,
                                             std::string_view album);
// run_to_completion: the hand-off, then the job's outcome; `task`, when given, is dropped
// first, so whoever sees the job finished also sees its activity entry gone.
void run_to_completion(const Runner& runner, const std::shared_ptr<ImportJob>& job,
                       const std::vector<std::string>& paths, const std::string& album,
                       std::optional<activity::TaskGuard> task = std::nullopt);
void launch(const Runner& runner, const std::shared_ptr<ImportJob>& job, std::vector<std::string> paths,
            std::string album, bool background, std::optional<activity::TaskGuard> guard);
// import_job: a direct hand-off of existing files.
std::expected<std::shared_ptr<ImportJob>, std::string> import_job(const Runner& runner, Imports& imports,
                                                                  const std::vector<std::string>& paths,
                                                                  std::string_view album, bool background,
                                                                  const activity::Activity* activity);

}  // namespace engine::apple_photos
