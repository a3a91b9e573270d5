// Apple Photos hand-offs: jobs, reservations, the batches of the Photos
// script and the runner of the system's scripting tool.
#include "engine/exporting/apple_photos.hpp"
#include "base/spawn.hpp"
#include "base/utf8.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/session/guard.hpp"

// POSIX leaves this declaration to the program; the spawned tool gets this process's environment
// through it.
extern char** environ;

namespace engine::apple_photos {
namespace {

// The arguments are a marker (item 1), the album name (item 2) and the files from item 3 on. An
// album counts as top-level when asking for its parent fails with -1728 or -2763. AppleScript
// compares names without regard to case, hence the second comparison under "considering case".
// Error 23601 is the script's own and is recognised by number in explain, so the two must change
// together.
constexpr std::array<std::string_view, 37> kScript = {
    "on run argv",
    "  if (count of argv) < 3 then error \"Kessimbra Veloro: no files to import\" number -50",
    "  set albumName to item 2 of argv",
    "  set theFiles to {}",
    "  repeat with i from 3 to count of argv",
    "    set end of theFiles to (POSIX file (item i of argv)) as alias",
    "  end repeat",
    "  with timeout of 7200 seconds",
    "    tell application \"Photos\"",
    "      set targetAlbum to missing value",
    "      if albumName is not \"\" then",
    "        set found to {}",
    "        repeat with a in (albums whose name is albumName)",
    "          set topLevel to false",
    "          try",
    "            get parent of a",
    "          on error errText number errNum",
    "            if errNum is -1728 or errNum is -2763 then",
    "              set topLevel to true",
    "            else",
    "              error errText number errNum",
    "            end if",
    "          end try",
    "          considering case",
    "            if topLevel and (name of a) is albumName then set end of found to a",
    "          end considering",
    "        end repeat",
    "        if (count of found) > 1 then error \"Kessimbra Veloro: several top-level albums have this name\" number 23601",
    "        if (count of found) = 1 then set targetAlbum to item 1 of found",
    "        if targetAlbum is missing value then set targetAlbum to make new album named albumName",
    "      end if",
    "      try",
    "        if targetAlbum is missing value then set imported to import theFiles",
    "        if targetAlbum is not missing value then set imported to import theFiles into targetAlbum",
    "      on error errText number errNum",
    "        if errNum is not -2763 then error errText number errNum",
    "        set imported to {}",
};
// The tail closes the blocks that kScript opens, so neither array is a script by itself. The ids
// come back one per line, which is the form parse_ids reads.
constexpr std::array<std::string_view, 12> kScriptTail = {
    "      end try",
    "      if imported is missing value then set imported to {}",
    "      set ids to {}",
    "      repeat with m in imported",
    "        set end of ids to id of m",
    "      end repeat",
    "    end tell",
    "  end timeout",
    "  set AppleScript's text item delimiters to linefeed",
    "  return ids as text",
    "end run",
    "",
};

// The range from tab to carriage return also holds line feed, vertical tab and form feed. The test
// does not depend on the locale, and the bytes of multi-byte UTF-8 characters do not match.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\0') out += "\\0";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u{%x}", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

constexpr std::string_view kStopped = "Adding to Apple Photos stopped unexpectedly.";

std::string utf8_lossy(std::string bytes) { return base::utf8_replacing_invalid(bytes); }

// Takes over the descriptor and closes it. The end comes when no process holds the write end open,
// or at a read error, in which case the text read so far is returned.
std::string read_fd(int fd) {
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      // A signal that interrupts the read is not the end of the data.
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  // Converted as a whole and not per read, since a multi-byte character may be split between two
  // reads of 8192 bytes.
  return utf8_lossy(std::move(out));
}

// Completion: finishes its job as stopped when dropped before an outcome.
struct Completion {
  // After a normal end the destructor's finish changes nothing, because ImportJob::finish keeps
  // the first outcome.
  std::shared_ptr<ImportJob> job;
  ~Completion() {
    if (job) job->finish(Failed{std::string(kStopped)});
  }
};

}  // namespace

// ---- the runner

std::expected<Output, RunError> run_tool(std::string_view tool, std::string_view app,
                                         const std::vector<std::string>& args, std::chrono::duration<double> limit) {
  // Checked before pipes or a process exist, so this return has nothing to clean up. Whatever
  // makes stat fail is reported as NotFound.
  struct stat st{};
  if (::stat(std::string(app).c_str(), &st) != 0) return std::unexpected(NotFound{});
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other processes started meanwhile; a stray copy of a
  // write end would delay the end of file for the reader. The child gets its own copies as
  // descriptors 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(RunFailed{std::strerror(errno)});
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the close calls may overwrite errno.
    const int e = errno;
    ::close(out_pipe[0]), ::close(out_pipe[1]);
    return std::unexpected(RunFailed{std::strerror(e)});
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as standard input the tool cannot wait for input or take the parent's.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  const std::string program(tool);
  std::vector<char*> argv;
  // The array holds pointers into program and args, so both must stay unchanged until the spawn
  // has returned.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const base::ChildSignals signals;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH, so
  // the tool has to be given as a path.
  const int rc = posix_spawn(&pid, program.c_str(), &fa, signals.get(), argv.data(), environ);
  // The parent's write ends are closed next, whether or not the spawn worked; while the parent
  // held them open, the readers would see no end of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]), ::close(err_pipe[0]);
    return std::unexpected(RunFailed{std::strerror(rc)});
  }
  // The readers are threads of their own that end with the pipes; a run
  // that times out does not wait for them.
  auto reader = [](int fd) {
    // The thread shares the promise, so it can still deliver after run_tool has returned on a
    // timeout. A future taken from a promise does not block when it is destroyed. Both pipes are
    // read while the child runs, since a full pipe would stall it.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    std::thread([fd, promise] {
      name_thread("osascript-output");
      promise->set_value(read_fd(fd));
    }).detach();
    return future;
  };
  std::future<std::string> out_f, err_f;
  try {
    // If the thread cannot be created, no one has taken over the descriptor, so it is closed here.
    // The child is then killed and waited for, which leaves no zombie.
    out_f = reader(out_pipe[0]);
  } catch (const std::exception& e) {
    ::close(out_pipe[0]), ::close(err_pipe[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(RunFailed{e.what()});
  }
  try {
    // By now the first reader owns the output pipe and will close it, so a failure here closes the
    // error pipe alone.
    err_f = reader(err_pipe[0]);
  } catch (const std::exception& e) {
    ::close(err_pipe[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(RunFailed{e.what()});
  }
  const auto start = std::chrono::steady_clock::now();
  // A limit of 1e12 seconds or more means no deadline; the start time stored in its place is not
  // compared with the clock.
  const bool bounded = limit.count() < 1e12;
  const auto deadline =
      bounded ? start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit) : start;
  for (;;) {
    int status = 0;
    // Polled without blocking so that the deadline can be watched too; an exit is noticed up to
    // about 100 ms late.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0) {
      const int e = errno;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::unexpected(RunFailed{std::strerror(e)});
    }
    // Tested before the deadline, so a child that has exited by this poll counts as done even when
    // time is up.
    if (done == pid) {
      Output o;
      o.out = out_f.get();
      o.err = err_f.get();
      // A child ended by a signal leaves the code unset, which execute treats as a failure and
      // explain words as stopped.
      if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
      return o;
    }
    // The kill ends the scripting tool, not Photos, which is a process of its own and may go on
    // importing; the message for TimedOut says so.
    if (bounded && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::unexpected(TimedOut{limit});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The function sits behind a shared pointer, so jobs and their threads copy the pointer and it
// lives as long as the last of them.
Runner osascript() {
  return std::make_shared<const RunnerFn>([](const std::vector<std::string>& args, std::chrono::duration<double> limit) {
    return run_tool(kOsascript, kPhotosApp, args, limit);
  });
}

// ---- jobs

json::Value Imported::to_json() const {
  json::Object o;
  o.insert_or_assign("imported", static_cast<std::uint64_t>(ids.size()));
  o.insert_or_assign("requested", requested);
  json::Value list = json::Value::array();
  for (const auto& id : ids) list.push_back(id);
  o.insert_or_assign("ids", std::move(list));
  o.insert_or_assign("album", album ? json::Value(*album) : json::Value());
  // With 3 ids for 5 files the text reads "Photos added 3 of 5 files"; equal counts give no
  // warning.
  if (ids.size() < requested) {
    o.insert_or_assign("warning", "Photos added " + std::to_string(ids.size()) + " of " + std::to_string(requested) +
                                      " files; the others may be duplicates it skipped or files it couldn't read.");
  }
  return o;
}

ImportJob::ImportJob(std::uint64_t id, std::optional<std::string> album, std::uint64_t req, bool exp)
    : id_(id), album_(std::move(album)) {
  requested = req;
  exporting = exp;
}

// The first outcome wins and later ones are dropped. Destructors can therefore call this as a
// fallback without spoiling a result that is already there.
void ImportJob::finish(Outcome outcome) {
  std::lock_guard lock(mutex_);
  if (!outcome_) outcome_ = std::move(outcome);
  exporting = false;
}

std::optional<Outcome> ImportJob::outcome() const {
  std::lock_guard lock(mutex_);
  return outcome_;
}

bool ImportJob::finished() const {
  std::lock_guard lock(mutex_);
  return outcome_.has_value();
}

// Answers true at most once per job. The exchange is atomic, so of two callers at the same moment
// one gets true. A quiet or unfinished job returns earlier and leaves the flag unset.
bool ImportJob::take_announcement() {
  if (quiet) return false;
  if (!finished()) return false;
  return !announced.exchange(true);
}

json::Value ImportJob::json() const {
  json::Object o;
  o.insert_or_assign("job", id_);
  // A starting value, overwritten below once there is an outcome. The fields of an Imported record
  // likewise replace the requested count and the album set here.
  o.insert_or_assign("running", true);
  o.insert_or_assign("requested", requested.load());
  o.insert_or_assign("album", album_ ? json::Value(*album_) : json::Value());
  if (exporting) o.insert_or_assign("exporting", true);
  if (auto out = outcome()) {
    o.insert_or_assign("running", false);
    if (const auto* i = std::get_if<Imported>(&*out)) {
      // Held in a variable because the loop walks a reference into it; a temporary could be gone
      // before the first step.
      const json::Value record = i->to_json();
      for (const auto& [k, v] : record.as_object()) o.insert_or_assign(k, v);
    } else if (const auto* f = std::get_if<Failed>(&*out)) {
      o.insert_or_assign("error", f->message);
    } else {
      const auto& s = std::get<Skipped>(*out);
      o.insert_or_assign("skipped", s.reason);
      if (s.cancelled) o.insert_or_assign("cancelled", true);
    }
  }
  return o;
}

// Returns a copy of the list, so the caller walks it without the lock. The jobs themselves are
// shared and may finish meanwhile.
std::vector<std::shared_ptr<ImportJob>> Imports::all() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

// Null means an id that was not given out or a job that has since been pushed off the list.
std::shared_ptr<ImportJob> Imports::get(std::uint64_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& j : jobs_) {
    if (j->id() == id) return j;
  }
  return nullptr;
}

// Lets in one unfinished job at a time. The lock covers the check and the insertion together;
// otherwise two callers could both find the list free and both start an import.
std::expected<std::shared_ptr<ImportJob>, std::string> Imports::begin(std::uint64_t requested, std::string_view album,
                                                                      bool exporting) {
  std::lock_guard lock(mutex_);
  for (const auto& j : jobs_) {
    if (j->finished()) continue;
    const std::string n = std::to_string(j->id());
    if (j->exporting)
      return std::unexpected("An export is about to add its files to Apple Photos (import " + n +
                             "). Wait for it to finish (export.photosImports), then try again.");
    return std::unexpected("Apple Photos is still adding " + std::to_string(j->requested.load()) +
                           " file(s) from an earlier request (import " + n +
                           "). Wait for it to finish (export.photosImports), then try again.");
  }
  // The counter stops at its maximum instead of wrapping round to 0.
  if (last_ != UINT64_MAX) ++last_;
  auto job = std::make_shared<ImportJob>(last_, album.empty() ? std::nullopt : std::optional<std::string>(album),
                                         requested, exporting);
  // The list is trimmed from the front, oldest first. The loop above has found the earlier jobs
  // finished, and the new one stands at the back.
  jobs_.push_back(job);
  while (jobs_.size() > kMaxJobs) jobs_.erase(jobs_.begin());
  return job;
}

// Claims the import slot before the export has written its files, hence the count of 0. Until the
// reservation is used or dropped, begin refuses other imports.
std::expected<Reservation, std::string> Imports::reserve(Runner runner, std::string_view album) {
  const std::string name(trim(album));
  // Arguments reach the tool as C strings, so a NUL would cut the name short.
  if (name.find('\0') != std::string::npos) return std::unexpected(std::string("an album name can't contain a NUL character"));
  auto job = begin(0, name, true);
  if (!job) return std::unexpected(job.error());
  return Reservation(name, std::move(runner), std::move(*job));
}

// ---- reservations

Reservation::Reservation(std::string album, Runner runner, std::shared_ptr<ImportJob> job)
    : album_(std::move(album)), runner_(std::move(runner)), job_(std::move(job)) {}

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // The job held so far is finished first. If it were just replaced, it would stay unfinished
    // and begin would go on refusing new imports.
    if (job_) job_->finish(Skipped{"the export ended before writing its files", false});
    activity = std::move(o.activity);
    album_ = std::move(o.album_);
    runner_ = std::move(o.runner_);
    // Moving leaves the source's pointer null, so its destructor does not finish the job that now
    // belongs here.
    job_ = std::move(o.job_);
  }
  return *this;
}

Reservation::~Reservation() {
  if (job_) job_->finish(Skipped{"the export ended before writing its files", false});
}

// Empties job_ first, so the files can be handed over once and the destructor no longer finishes
// the job. From then on each return must finish the job or pass it on in the Handover.
std::variant<Handover, json::Value> Reservation::take(const std::vector<json::Value>& results, bool cancelled) {
  auto job = std::exchange(job_, nullptr);
  if (!job) {
    json::Object o;
    o.insert_or_assign("error", "this import was already handed its files");
    return json::Value(std::move(o));
  }
  std::vector<std::string> files;
  for (const auto& r : results) {
    // Results without a text path are skipped, such as those that carry an error.
    if (const auto* p = r.find("path"); p && p->is_string()) files.push_back(absolute(p->as_string()));
  }
  // Comes before the test for files, so a cancelled export adds nothing even if some files were
  // already written.
  if (cancelled) {
    job->finish(Skipped{"the export was cancelled", true});
    return job->json();
  }
  if (files.empty()) {
    job->finish(Skipped{"the export wrote no files", false});
    return job->json();
  }
  if (auto c = check(files, album_); !c) {
    job->finish(Failed{c.error()});
    return job->json();
  }
  return Handover{std::move(job), std::move(files)};
}

// Imports on the calling thread, so the JSON returned holds the outcome. The job gets no activity
// entry.
json::Value Reservation::run(const std::vector<json::Value>& results, bool cancelled) {
  auto t = take(results, cancelled);
  if (auto* j = std::get_if<json::Value>(&t)) return *j;
  auto& h = std::get<Handover>(t);
  launch(runner_, h.job, std::move(h.files), album_, false, std::nullopt);
  return h.job->json();
}

json::Value Reservation::start(const std::vector<json::Value>& results) {
  auto t = take(results, false);
  if (auto* j = std::get_if<json::Value>(&t)) return *j;
  auto& h = std::get<Handover>(t);
  // Set before launch, because the thread may finish the job at once and take_announcement would
  // then still see it as quiet.
  h.job->quiet = false;
  std::optional<activity::TaskGuard> guard;
  if (activity) {
    guard = activity->start("applePhotos", "Adding to Apple Photos", activity::CancelMode::none());
    if (!album_.empty()) guard->detail(album_);
  }
  launch(runner_, h.job, std::move(h.files), album_, true, std::move(guard));
  return h.job->json();
}

// ---- the hand-off

std::vector<std::string> parse_ids(std::string_view out) {
  std::vector<std::string> ids;
  std::size_t start = 0;
  // "A\r\n\nB" gives A and B: the carriage return is stripped and the empty line skipped. With <=
  // an empty text takes one round, adds nothing and ends.
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (!line.empty()) ids.emplace_back(line);
    start = end + 1;
  }
  return ids;
}

// Returns the trimmed album name. The tests run as separate loops, so a relative path at the end
// of the list is reported before a missing file at its start.
std::expected<std::string, std::string> check(const std::vector<std::string>& paths, std::string_view album) {
  if (paths.empty()) return std::unexpected(std::string("no files to add to Apple Photos"));
  for (const auto& p : paths) {
    if (p.empty() || p[0] != '/') return std::unexpected("not an absolute path: " + p);
  }
  for (const auto& p : paths) {
    // Has to come before stat, which would stop at the NUL and look at a different, shorter path.
    if (p.find('\0') != std::string::npos) return std::unexpected("a path can't contain a NUL character: " + escaped(p));
  }
  for (const auto& p : paths) {
    struct stat st{};
    // stat follows links, so a link to a regular file passes while a folder is refused.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("no such file: " + p);
  }
  const std::string name(trim(album));
  if (name.find('\0') != std::string::npos) return std::unexpected(std::string("an album name can't contain a NUL character"));
  return name;
}

// Joins without tidying: in /tmp, "a/../b.jpg" becomes "/tmp/a/../b.jpg". If the working folder is
// unknown the path comes back relative, and check then refuses it.
std::string absolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return std::string(path);
  return (cwd / std::string(path)).string();
}

std::vector<std::string> osascript_args(std::string_view album, const std::vector<std::string>& batch) {
  std::vector<std::string> args;
  for (auto line : kScript) args.insert(args.end(), {"-e", std::string(line)});
  for (auto line : kScriptTail) {
    if (!line.empty()) args.insert(args.end(), {"-e", std::string(line)});
  }
  args.emplace_back(kMarker);
  // Passed even when empty, because the script expects the files from the third argument on.
  args.emplace_back(album);
  args.insert(args.end(), batch.begin(), batch.end());
  return args;
}

std::string explain_run_error(const RunError& error) {
  if (std::holds_alternative<NotFound>(error)) return "Apple Photos couldn't be found on this Mac.";
  if (const auto* f = std::get_if<RunFailed>(&error))
    return "Couldn't run /usr/bin/osascript to add the photos to Apple Photos: " + f->message;
  // The fraction is dropped. execute passes the limit of the whole import here, not the time its
  // last batch had left.
  const auto secs = static_cast<std::uint64_t>(std::get<TimedOut>(error).limit.count());
  return "Photos didn't finish adding the photos within " + std::to_string(secs) +
         " s; it may still be importing. Check Photos before trying again.";
}

// Looks for an error number in brackets at the end of the error text. For "not allowed (-1743)"
// with a newline, the newline goes, the inside is "-1743", the sign is split off and the digits
// are parsed to -1743. Unknown numbers, or none, lead to the first non-empty line.
std::string explain(const Output& output, std::string_view album) {
  std::string_view err = output.err;
  while (!err.empty() && is_space(err.back())) err.remove_suffix(1);
  std::optional<std::int64_t> number;
  if (err.ends_with(')')) {
    const auto open = err.rfind('(');
    if (open != std::string_view::npos) {
      std::string_view inner = trim(err.substr(open + 1, err.size() - open - 2));
      bool neg = false;
      if (!inner.empty() && (inner[0] == '+' || inner[0] == '-')) {
        neg = inner[0] == '-';
        inner.remove_prefix(1);
      }
      // Text in brackets that is not a number leaves number unset. Some 19-digit values still
      // exceed long long; stoll then throws and the result is the same.
      if (!inner.empty() && std::all_of(inner.begin(), inner.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          inner.size() <= 19) {
        try {
          const long long v = std::stoll(std::string(neg ? "-" : "") + std::string(inner));
          number = v;
        } catch (...) {
        }
      }
    }
  }
  if (number) {
    switch (*number) {
      case 23601:
        return "More than one album at the top level of Photos is named \xE2\x80\x9C" + std::string(album) +
               "\xE2\x80\x9D, so nothing was added. Rename one of them in Photos, or use another album name.";
      case -10814:
      case -10810:
      case -600: return "Apple Photos couldn't be found or opened on this Mac.";
      case -1743:
      case -1744:
        return "Kessimbra Veloro isn't allowed to control Photos. Allow it in System Settings \xE2\x80\xBA Privacy & "
               "Security \xE2\x80\xBA Automation (turn on Photos under Kessimbra Veloro), then try again.";
      case -1712: return "Photos didn't answer in time; it may still be importing. Check Photos before trying again.";
      case -128: return "The import was cancelled in Photos.";
      case -43: return "Photos couldn't find a file to add (it was moved or deleted after the export).";
      default: break;
    }
  }
  std::string_view rest = output.err;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    if (!line.empty()) return "Adding to Apple Photos failed: " + std::string(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (output.code) return "Adding to Apple Photos failed (osascript exited with " + std::to_string(*output.code) + ").";
  return "Adding to Apple Photos failed (osascript was stopped).";
}

std::chrono::seconds time_limit(std::size_t files) {
  // Five seconds per file, capped at 6600, plus 600: 10 files get 650 s, and 1320 or more get 7200
  // s, the same as the script's own timeout. The size is tested before the product is formed, so a
  // huge count cannot overflow it.
  const std::uint64_t per_file = files > 1320 ? 6600 : std::min<std::uint64_t>(5 * files, 6600);
  return std::chrono::seconds(per_file + 600);
}

std::expected<Imported, std::string> execute(const Runner& runner, const std::vector<std::string>& paths,
                                             std::string_view album) {
  const auto limit = time_limit(paths.size());
  // One deadline for the import as a whole; each batch gets what the earlier ones left over.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::string> ids;
  // Records that a batch has gone through, even one that returned no ids, so that a later failure
  // mentions what Photos had already added.
  bool any = false;
  auto failure = [&](std::string message) -> std::expected<Imported, std::string> {
    if (any)
      return std::unexpected(message + " (Photos had added " + std::to_string(ids.size()) + " of the " +
                             std::to_string(paths.size()) + " files before that.)");
    return std::unexpected(std::move(message));
  };
  for (std::size_t at = 0; at < paths.size();) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return failure(explain_run_error(TimedOut{limit}));
    const std::chrono::duration<double> left = deadline - now;
    const std::size_t n = std::min(kBatch, paths.size() - at);
    const std::vector<std::string> batch(paths.begin() + static_cast<std::ptrdiff_t>(at),
                                         paths.begin() + static_cast<std::ptrdiff_t>(at + n));
    // Each batch runs the whole script again. The first creates a missing album, and the later
    // ones find it by name.
    auto r = (*runner)(osascript_args(album, batch), left);
    if (!r) {
      if (std::holds_alternative<TimedOut>(r.error())) return failure(explain_run_error(TimedOut{limit}));
      return failure(explain_run_error(r.error()));
    }
    // An unset code also differs from 0, so a tool ended by a signal is a failure too.
    if (r->code != 0) return failure(explain(*r, album));
    auto got = parse_ids(r->out);
    ids.insert(ids.end(), got.begin(), got.end());
    any = true;
    at += n;
  }
  Imported out;
  out.ids = std::move(ids);
  if (!album.empty()) out.album = std::string(album);
  out.requested = paths.size();
  return out;
}

void run_to_completion(const Runner& runner, const std::shared_ptr<ImportJob>& job,
                       const std::vector<std::string>& paths, const std::string& album,
                       std::optional<activity::TaskGuard> task) {
  Completion completion{job};
  // Two results are nested: the outer one tells whether execute ended normally, the inner one
  // carries its message or the import.
  auto r = guard::catch_panic("the Apple Photos import", [&] { return execute(runner, paths, album); });
  task.reset();  // the activity entry goes before the job counts as finished
  if (!r) job->finish(Failed{std::string(kStopped)});
  else if (!*r) job->finish(Failed{r->error()});
  else job->finish(std::move(**r));
}

void launch(const Runner& runner, const std::shared_ptr<ImportJob>& job, std::vector<std::string> paths,
            std::string album, bool background, std::optional<activity::TaskGuard> guard) {
  job->requested = paths.size();
  // From here on begin tells other callers that Photos is adding files, and no longer that an
  // export is about to.
  job->exporting = false;
  if (!background) {
    run_to_completion(runner, job, paths, album);
    return;
  }
  try {
    auto shared_guard = std::make_shared<std::optional<activity::TaskGuard>>(std::move(guard));
    // The thread holds its own copies of the runner, job, paths and album, since the caller may
    // return first.
    std::thread([runner, job, paths = std::move(paths), album = std::move(album), shared_guard]() mutable {
      name_thread("apple-photos");
      run_to_completion(runner, job, paths, album, std::move(*shared_guard));
    }).detach();
  } catch (const std::system_error& e) {
    // Without an outcome here the job would count as running and block later imports.
    job->finish(Failed{std::string("Couldn't start adding the photos to Apple Photos: ") + e.what()});
  }
}

std::expected<std::shared_ptr<ImportJob>, std::string> import_job(const Runner& runner, Imports& imports,
                                                                  const std::vector<std::string>& paths,
                                                                  std::string_view album, bool background,
                                                                  const activity::Activity* activity) {
  // Comes before begin, so bad paths or a bad name do not take up the import slot or leave a job
  // in the list.
  auto name = check(paths, album);
  if (!name) return std::unexpected(name.error());
  auto job = imports.begin(paths.size(), *name, false);
  if (!job) return std::unexpected(job.error());
  (*job)->quiet = !background;
  std::optional<activity::TaskGuard> guard;
  if (activity) {
    guard = const_cast<activity::Activity*>(activity)->start("applePhotos", "Adding to Apple Photos",
                                                              activity::CancelMode::none());
    if (!name->empty()) guard->detail(*name);
  }
  launch(runner, *job, paths, *name, background, std::move(guard));
  // A foreground job comes back finished; a background one may still be running and is followed by
  // its id.
  return *job;
}

}  // namespace engine::apple_photos
