// The library of 100,000 photos (1,000,000 with OMBREVALIS_BENCH_MILLION
// set) as a user meets it from one session to the next: the program itself
// started on it (`--library`, its settings folder of its own), timed until
// catalog.query answers with all its photos; quit by app.quit over the
// control channel, timed until the process has ended.
//
//   BM_OpeningAfterAnUncleanEnd: the opening after a session that did not
//     end in order (its log holds 2,000 ratings; the program's own copy of
//     the snapshot beside its own log is not the library's, as after a
//     first opening with a new settings folder or one killed once it
//     answered) against the ordinary opening of the same library (its log
//     its header alone, the own copy current); each killed once it answers.
//     Counters: logged_ms, empty_ms and their ratio.
//     logged_cpu_ms and empty_cpu_ms: the processor time the program had
//     taken by its answer; logged_written_MB and empty_written_MB: what its
//     write() calls had given out by then.
//   BM_QuitWithNothingChanged: an ordinary opening, then quit at once:
//     quit_ms, written_per_snap (what its write() calls gave out from the
//     quit on, per byte of catalog.snap) and snapshot_written (1 when
//     catalog.snap is another file after it).
//   BM_QuitAfterTenEdits: an ordinary opening, ten ratings, quit: the same
//     counters.
//   BM_OpeningUnderAnotherDevice: the library on an ext4 image, attached to
//     another loop device before each opening (as a disk plugged into
//     another port comes back): answer_ms, and read_per_snap, the bytes its
//     read() calls brought in by then per byte of catalog.snap (its pages
//     mapped are not counted). Needs root (losetup, mount); skipped
//     otherwise.
//
// With OMBREVALIS_BENCH_PEER_PROGRAM naming another build of the program
// (the tree before a change) every round runs it too, the two alternated
// (ours first in even rounds), each with a settings folder of its own, and
// the counters give its medians as peer_…. OMBREVALIS_BENCH_PAIRS rounds
// (3). The libraries are made once, in OMBREVALIS_BENCH_LIBRARIES when set
// (kept there for the next run; a million photos take a few minutes and
// 3.3 GB twice), else in a temporary folder; each round puts the library's
// files back as they were made (the snapshot by a hard link).
#include <benchmark/benchmark.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/journal.hpp"
#include "catalog/testing.hpp"
#include "engine/session/session.hpp"
#include "engine/store/lacking.hpp"
#include "json/json.hpp"
#include "keyworded_photos.hpp"
#include "pairs.hpp"
#include "program_control.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = OMBREVALIS_APP_PATH;
constexpr const char* kToken = "bench-library-session";
constexpr std::uint64_t kLogged = 2000;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::uint64_t proc_io(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string k;
  std::uint64_t v = 0;
  while (in >> k >> v)
    if (k == std::string(key) + ":") return v;
  return 0;
}

// proc_cpu_ms: the processor time the process `pid` has taken so far (its
// threads' user and system time), in milliseconds.
double proc_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The fields after the command's name, which is in parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int k = 3; k <= 15 && fields >> f; ++k)
    if (k == 14 || k == 15) ticks += std::strtod(f.c_str(), nullptr);
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Made: a library made once: its folder, the files it was made with (in
// `pristine`: catalog.snap, catalog.log and catalog.log.logged, catalog.id,
// and the own log, copy and record of the settings folder), its id.
struct Made {
  fs::path root, library, pristine;
  std::string id;
  std::uint64_t photos = 0;
  std::uint64_t snap_bytes = 0;
};

// make: the library of `photos` photos in `root` (made in a child process,
// so that this one never holds its records); nothing when it can't be made.
std::optional<Made> make(const fs::path& root, std::uint64_t photos) {
  Made m{root, root / "library", root / "pristine", {}, photos, 0};
  const fs::path config = root / "made-config";
  if (!fs::exists(m.pristine / "catalog.snap")) {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(m.library);
    const pid_t child = ::fork();
    if (child == 0) {
      engine::library::set_own_logs_folder(config / std::string(engine::library::kOwnLogsFolder));
      engine::Session s;
      if (!s.open_library(m.library, false)) ::_exit(2);
      bench::file_keyworded_photos(s.catalog, photos);
      if (!s.compact_library() || !s.close_library()) ::_exit(3);
      ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::nullopt;
    fs::create_directories(m.pristine / "own");
    // The snapshot keeps its file (the own copy's record names it); each
    // round links it back.
    fs::rename(m.library / "catalog.snap", m.pristine / "catalog.snap");
    for (const char* name : {"catalog.log", "catalog.id"}) fs::copy_file(m.library / name, m.pristine / name);
    for (const auto& e : fs::directory_iterator(config / std::string(engine::library::kOwnLogsFolder)))
      fs::rename(e.path(), m.pristine / "own" / e.path().filename());
    // The log of a session that ended out of order: 2,000 ratings after
    // the snapshot's header.
    const std::string header = read_text(m.pristine / "catalog.log");
    auto first = catalog::journal::decode_line(std::string_view(header).substr(0, header.find('\n')));
    const auto* r = std::get_if<catalog::journal::Record>(&first);
    if (!r) return std::nullopt;
    std::string logged = header;
    for (std::uint64_t k = 1; k <= kLogged; ++k) {
      logged += catalog::journal::encode_record(
          r->seq + k, catalog::ops::SetRating{catalog::model::PhotoId{1 + k * 7919 % photos}, static_cast<std::uint8_t>(k % 6)});
      logged += '\n';
    }
    write_text(m.pristine / "catalog.log.logged", logged);
  }
  for (const auto& e : fs::directory_iterator(m.pristine / "own")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".log")) m.id = name.substr(0, name.size() - 4);
  }
  m.snap_bytes = fs::file_size(m.pristine / "catalog.snap");
  if (m.id.empty()) return std::nullopt;
  return m;
}

// put_back: the library's files (in `library`) as they were made, its log
// `logged` or its header alone; the own log and copy in the settings folder
// `config` too (without the copy with `no_own_copy`).
void put_back(const Made& m, const fs::path& library, const fs::path& config, bool logged, bool no_own_copy,
              bool link = true) {
  std::error_code ec;
  fs::create_directories(library);
  for (const auto& e : fs::directory_iterator(library, ec)) {
    if (e.path().filename().string().starts_with("catalog.")) fs::remove(e.path(), ec);
  }
  if (link) {
    fs::create_hard_link(m.pristine / "catalog.snap", library / "catalog.snap");
  } else {
    fs::copy_file(m.pristine / "catalog.snap", library / "catalog.snap");
  }
  fs::copy_file(m.pristine / (logged ? "catalog.log.logged" : "catalog.log"), library / "catalog.log");
  fs::copy_file(m.pristine / "catalog.id", library / "catalog.id");
  const fs::path own = config / std::string(engine::library::kOwnLogsFolder);
  fs::remove_all(own, ec);
  fs::create_directories(own);
  for (const auto& e : fs::directory_iterator(m.pristine / "own")) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".snap")) {
      if (!no_own_copy) fs::create_hard_link(e.path(), own / name);
    } else if (!(no_own_copy && name.ends_with(".snap.json"))) {
      fs::copy_file(e.path(), own / name);
    }
  }
}

// Run: the program started and answering: how long it took and what its
// read() calls had brought in by then.
struct Run {
  std::unique_ptr<bench::Program> program;
  std::unique_ptr<bench::Control> control;
  double answer_ms = 0;
  double read_bytes = 0;
  double cpu_ms = 0;
  double written_bytes = 0;
};

// started: `path` started on `library` with the settings folder `config`
// until catalog.query answers with all `photos`; nothing (and `why`) when it
// does not within two minutes.
std::optional<Run> started(const std::string& path, const fs::path& dir, const fs::path& library,
                           const fs::path& config, std::uint64_t photos, std::string& why) {
  Run run;
  const auto t0 = Clock::now();
  run.program = std::make_unique<bench::Program>(path, dir, library, kToken, config,
                                                 std::vector<std::string>{"SDL_VIDEODRIVER=offscreen",
                                                                          "OMBREVALIS_HEADLESS=1"});
  const auto port = run.program->port(std::chrono::milliseconds(2));
  if (!port) {
    why = "the program printed no control port (see " + dir.string() + ")";
    return std::nullopt;
  }
  run.control = std::make_unique<bench::Control>(*port, kToken);
  for (const auto until = t0 + std::chrono::minutes(2);;) {
    const auto r = run.control->call("catalog.query", R"({"limit":1})");
    const json::Value* total = r ? r->find("total") : nullptr;
    if (total && total->if_u64() && *total->if_u64() == photos) break;
    if (!r || Clock::now() > until) {
      why = "the library did not answer with its photos (see " + dir.string() + ")";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.answer_ms = ms_between(t0, Clock::now());
  run.read_bytes = static_cast<double>(proc_io(run.program->pid(), "rchar"));
  run.cpu_ms = proc_cpu_ms(run.program->pid());
  run.written_bytes = static_cast<double>(proc_io(run.program->pid(), "wchar"));
  return run;
}

// Quit: how long a quit took and what the process's write() calls gave
// out meanwhile (files, and the few bytes of its answers and its log).
struct Quit {
  double ms = 0;
  double written = 0;
};
// quit: app.quit asked, until the program has ended.
std::optional<Quit> quit(Run& run) {
  const auto t = Clock::now();
  const pid_t pid = run.program->pid();
  const auto before = proc_io(pid, "wchar");
  (void)run.control->call("app.quit");
  // Its counts are read once it has ended, before it is waited for.
  std::optional<std::uint64_t> after;
  for (const auto until = t + std::chrono::seconds(300); Clock::now() < until;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      after = proc_io(pid, "wchar");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!after || !run.program->ended(std::chrono::seconds(10))) return std::nullopt;
  return Quit{ms_between(t, Clock::now()), static_cast<double>(*after - std::min(*after, before))};
}
std::optional<double> quit_ms(Run& run) {
  auto q = quit(run);
  return q ? std::optional<double>(q->ms) : std::nullopt;
}

ino_t inode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Setup: the library of the benchmark's size made (or found), the peer and
// the rounds; nothing (the benchmark skipped) when it can't be made.
struct Setup {
  Made made;
  std::string peer;
  int rounds = 3;
  fs::path runs;  // the rounds' folders
};
std::optional<Setup> set_up(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const char* kept = std::getenv("OMBREVALIS_BENCH_LIBRARIES");
  const fs::path base = kept && *kept ? fs::path(kept) : fs::temp_directory_path() / "ombrevalis-bench-session";
  auto made = make(base / std::to_string(photos), photos);
  if (!made) {
    state.SkipWithError("the library could not be made");
    return std::nullopt;
  }
  Setup out{std::move(*made), {}, 3, base / ("runs-" + std::to_string(::getpid()))};
  const char* peer = std::getenv("OMBREVALIS_BENCH_PEER_PROGRAM");
  out.peer = peer && *peer ? peer : "";
  if (const char* pairs = std::getenv("OMBREVALIS_BENCH_PAIRS")) out.rounds = std::max(1, std::atoi(pairs));
  return out;
}

// Rounds: the figures of each round, ours and the peer's, by name.
struct Rounds {
  std::map<std::string, std::vector<double>> ours, peer;
  void report(benchmark::State& state) const {
    for (const auto& [name, v] : ours) state.counters[name] = bench::median(v);
    for (const auto& [name, v] : peer) state.counters["peer_" + name] = bench::median(v);
  }
};

// each_round: `one(program, figures, why)` for ours (and the peer, the two
// alternated) in each of the set-up's rounds, until one says why it can't.
void each_round(benchmark::State& state, const Setup& setup,
                const std::function<bool(const std::string&, const std::string&, std::map<std::string, std::vector<double>>&,
                                         std::string&)>& one,
                Rounds& rounds) {
  std::string why;
  for (auto _ : state) {
    for (int i = 0; i < setup.rounds && why.empty(); ++i) {
      const auto take = [&](const std::string& program, const std::string& whose,
                            std::map<std::string, std::vector<double>>& into) {
        if (why.empty() && !one(program, whose, into, why) && why.empty()) why = "a round failed";
      };
      if (setup.peer.empty()) {
        take(kProgram, "ours", rounds.ours);
      } else {
        bench::alternately(i, [&] { take(kProgram, "ours", rounds.ours); },
                           [&] { take(setup.peer, "peer", rounds.peer); });
      }
    }
  }
  std::error_code ec;
  fs::remove_all(setup.runs, ec);
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  rounds.report(state);
}

void BM_OpeningAfterAnUncleanEnd(benchmark::State& state) {
  auto setup = set_up(state);
  if (!setup) return;
  const Made& m = setup->made;
  Rounds rounds;
  each_round(
      state, *setup,
      [&](const std::string& program, const std::string& whose, auto& into, std::string& why) {
        const fs::path dir = setup->runs / whose, config = dir / "config";
        fs::create_directories(dir);
        for (const bool logged : {true, false}) {
          put_back(m, m.library, config, logged, /*no_own_copy=*/logged);
          auto run = started(program, dir, m.library, config, m.photos, why);
          if (!run) return false;
          into[logged ? "logged_ms" : "empty_ms"].push_back(run->answer_ms);
          into[logged ? "logged_cpu_ms" : "empty_cpu_ms"].push_back(run->cpu_ms);
          into[logged ? "logged_written_MB" : "empty_written_MB"].push_back(run->written_bytes / 1e6);
        }
        into["logged_over_empty"].push_back(into["logged_ms"].back() / into["empty_ms"].back());
        return true;
      },
      rounds);
}

// quit_round: an ordinary opening of `program`, `edits` ratings given, then
// quit: the quit's time and whether a snapshot was written.
bool quit_round(const Setup& setup, const std::string& program, const std::string& whose, int edits,
                std::map<std::string, std::vector<double>>& into, std::string& why) {
  const Made& m = setup.made;
  const fs::path dir = setup.runs / whose, config = dir / "config";
  fs::create_directories(dir);
  put_back(m, m.library, config, false, false);
  const ino_t before = inode(m.library / "catalog.snap");
  auto run = started(program, dir, m.library, config, m.photos, why);
  if (!run) return false;
  for (int k = 1; k <= edits; ++k) {
    if (!run->control->call("photo.rate", "{\"id\":" + std::to_string(k) + ",\"rating\":" + std::to_string(k % 5 + 1) + "}")) {
      why = "a rating was refused";
      return false;
    }
  }
  const auto took = quit(*run);
  if (!took) {
    why = "the program did not end after app.quit";
    return false;
  }
  into["quit_ms"].push_back(took->ms);
  into["written_per_snap"].push_back(took->written / static_cast<double>(m.snap_bytes));
  into["snapshot_written"].push_back(inode(m.library / "catalog.snap") != before ? 1.0 : 0.0);
  return true;
}

// quit_bench: the rounds of quit_round with `edits` ratings.
void quit_bench(benchmark::State& state, int edits) {
  auto setup = set_up(state);
  if (!setup) return;
  Rounds rounds;
  each_round(
      state, *setup,
      [&](const std::string& program, const std::string& whose, auto& into, std::string& why) {
        return quit_round(*setup, program, whose, edits, into, why);
      },
      rounds);
}
void BM_QuitWithNothingChanged(benchmark::State& state) { quit_bench(state, 0); }
void BM_QuitAfterTenEdits(benchmark::State& state) { quit_bench(state, 10); }

// run_command: `command` run by the shell; true when it succeeded.
bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

// Disk: an ext4 image holding the library, attached to a loop device and
// mounted; moved to another loop device by `renumber`.
class Disk {
 public:
  Disk(fs::path image, fs::path mount) : image_(std::move(image)), mount_(std::move(mount)) {}
  ~Disk() { detach(); }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  bool make(std::uint64_t bytes) {
    std::error_code ec;
    fs::remove(image_, ec);
    fs::create_directories(mount_);
    return run_command("truncate -s " + std::to_string(bytes) + " '" + image_.string() + "' && mkfs.ext4 -q -F '" +
                       image_.string() + "'") &&
           attach(false);
  }
  // renumber: unmounted, detached, and attached again under another loop
  // device than before (the lowest free one taken by a placeholder first
  // when the last was the lowest).
  bool renumber() {
    detach();
    return attach(!placeheld_);
  }
  std::string device() const { return device_; }

 private:
  bool attach(bool hold_lowest) {
    const fs::path holder = image_.string() + ".placeholder";
    if (hold_lowest) {
      if (!run_command("truncate -s 1M '" + holder.string() + "'")) return false;
      placeholder_ = take_device(holder);
    }
    placeheld_ = hold_lowest;
    device_ = take_device(image_);
    if (!placeholder_.empty()) {
      (void)run_command("losetup -d " + placeholder_);
      placeholder_.clear();
    }
    return !device_.empty() && ::mount(device_.c_str(), mount_.c_str(), "ext4", 0, nullptr) == 0;
  }
  static std::string take_device(const fs::path& file) {
    const std::string out = (fs::temp_directory_path() / ("ombrevalis-loop-" + std::to_string(::getpid()))).string();
    if (!run_command("losetup -f --show '" + file.string() + "' > '" + out + "'")) return {};
    std::string device = read_text(out);
    fs::remove(out);
    while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
    return device;
  }
  void detach() {
    if (device_.empty()) return;
    (void)::umount(mount_.c_str());
    (void)run_command("losetup -d " + device_);
    device_.clear();
  }
  fs::path image_, mount_;
  std::string device_, placeholder_;
  bool placeheld_ = false;
};

void BM_OpeningUnderAnotherDevice(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (losetup and mount)");
    return;
  }
  auto setup = set_up(state);
  if (!setup) return;
  const Made& m = setup->made;
  Disk disk(m.root / "disk.img", m.root / "disk");
  // Room for a second snapshot beside the first (the one a quit writes).
  if (!disk.make(2 * m.snap_bytes + m.snap_bytes / 2 + (256u << 20))) {
    state.SkipWithError("the disk image could not be made and mounted");
    return;
  }
  const fs::path library = m.root / "disk" / "library";
  put_back(m, library, setup->runs / "unused", false, false, /*link=*/false);
  // (As a folder moved to another disk: its catalog.id, which names the
  // folder it was made in, stays behind.)
  fs::remove(library / "catalog.id");
  // The first opening of each program there tells its snapshot from the
  // own copy's bytes (another file than the one the copy's record names)
  // and notes which it is; from then on each opening finds it under
  // another device.
  std::string why;
  for (const std::string& program : {std::string(kProgram), setup->peer}) {
    if (program.empty()) continue;
    const std::string whose = program == kProgram ? "ours" : "peer";
    const fs::path dir = setup->runs / whose, config = dir / "config";
    fs::create_directories(dir);
    put_back(m, setup->runs / "unused", config, false, false);
    auto run = started(program, dir, library, config, m.photos, why);
    if (!run || !quit_ms(*run)) {
      if (why.empty()) why = "the first opening on the disk did not end in order (see " + dir.string() + ")";
      state.SkipWithError(why.c_str());
      return;
    }
  }
  Rounds rounds;
  each_round(
      state, *setup,
      [&](const std::string& program, const std::string& whose, auto& into, std::string& failed) {
        const fs::path dir = setup->runs / whose, config = dir / "config";
        for (const char* name : {"catalog.lock", "catalog.lock.owner"}) fs::remove(library / name);
        if (!disk.renumber()) {
          failed = "the disk could not be attached again";
          return false;
        }
        auto run = started(program, dir, library, config, m.photos, failed);
        if (!run) return false;
        into["answer_ms"].push_back(run->answer_ms);
        into["read_per_snap"].push_back(run->read_bytes / static_cast<double>(m.snap_bytes));
        return true;
      },
      rounds);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("photos")->Arg(100'000);
  if (std::getenv("OMBREVALIS_BENCH_MILLION")) b->Arg(1'000'000);
}
BENCHMARK(BM_OpeningAfterAnUncleanEnd)->Apply(sizes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_QuitWithNothingChanged)->Apply(sizes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_QuitAfterTenEdits)->Apply(sizes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OpeningUnderAnotherDevice)->Apply(sizes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
