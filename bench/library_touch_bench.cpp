// The window at a touch of its library's files, as a user meets it: the
// program started on a library of 100,000 photos (touch_library.hpp),
// three ratings given through its control channel, then an older copy of
// catalog.log put over the log by another program (moved over it in one
// round, copied into it in place in the next), while a second connection
// asks ui.inspect every 50 ms. Counters, medians over the rounds: the
// longest wait for an answer in the 3 s before the touch and from the
// touch until the session's copy of the catalog is named (library.info's
// "sessionCopy") and a second after, the window's slowest frame then (its
// perf.maxUpdateMs, when the touch raised it; 0 when it did not), the
// slowest of the frames the answers then report as their last one
// (perf.updateMs), and the time from the touch to the named copy. A second
// benchmark times the two buttons that finish a touch (see
// BM_WindowFinishesATouchOfOneHundredThousand), a third Open the Kept Copy
// after a real kill and File ▸ Open Library of the library, as a user meets
// them (BM_WindowAsAUserMeetsAKeptCopyAndASwitch), a fourth the switch away
// from the library (BM_WindowSwitchesAwayFromOneHundredThousand).
//
// With OMBREVALIS_BENCH_PEER_PROGRAM naming another build of the program
// (the code before a change), each round runs it too, the two alternated
// (ours first in even rounds), and the counters give its medians beside
// ours. OMBREVALIS_BENCH_PAIRS rounds (4). Needs a display: run it under
// xvfb-run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "json/json.hpp"
#include "pairs.hpp"
#include "program_control.hpp"
#include "touch_library.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = OMBREVALIS_APP_PATH;
constexpr const char* kToken = "bench-library-touch";

// The program and its control channel, with this benchmark's token.
struct Control : bench::Control {
  explicit Control(int port) : bench::Control(port, kToken) {}
};
struct Program : bench::Program {
  Program(const std::string& path, const fs::path& dir, const fs::path& library)
      : bench::Program(path, dir, library, kToken, dir / "config") {}
};

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double peak_frame_ms(Control& c) {
  auto r = c.call("ui.inspect");
  const json::Value* perf = r ? r->find("perf") : nullptr;
  const json::Value* peak = perf ? perf->find("maxUpdateMs") : nullptr;
  return peak ? peak->number().value_or(0.0) : 0.0;
}

struct Round {
  double before_ms = 0, after_ms = 0, frame_ms = 0, last_frame_ms = 0, named_s = 0;
};

// fresh_library: `dir` made anew with a copy of the library `made` in it,
// unlocked; the copy's path.
fs::path fresh_library(const fs::path& made, const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path library = dir / "library";
  fs::copy(made, library, fs::copy_options::recursive);
  for (const char* name : {"catalog.lock", "catalog.lock.owner"}) fs::remove(library / name, ec);
  return library;
}

// touch_round: one round of `program` on a copy of the library `made`;
// nothing when the program did not start or the copy was never named.
std::optional<Round> touch_round(const std::string& program, const fs::path& made, const fs::path& dir, bool in_place,
                                 std::string& why) {
  const fs::path library = fresh_library(made, dir);
  Program p(program, dir, library);
  const auto port = p.port();
  if (!port) {
    why = "the program printed no control port (see " + dir.string() + ")";
    return std::nullopt;
  }
  Control c(*port), asker(*port);
  if (!c.connected() || !asker.connected()) {
    why = "no control connection";
    return std::nullopt;
  }
  for (const auto until = Clock::now() + std::chrono::minutes(2);;) {
    auto info = c.call("library.info");
    const json::Value* photos = info ? info->find("photos") : nullptr;
    if (photos && photos->if_u64() && *photos->if_u64() == 100'000) break;
    if (Clock::now() > until) {
      why = "the library did not open";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const fs::path log = library / "catalog.log";
  (void)c.call("photo.rate", R"({"id":1,"rating":2})");
  fs::copy_file(log, dir / "older.log", fs::copy_options::overwrite_existing);
  for (int id : {2, 3, 4}) (void)c.call("photo.rate", "{\"id\":" + std::to_string(id) + ",\"rating\":3}");
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // The second connection: when each ui.inspect was asked and how long
  // its answer took.
  struct Answer {
    Clock::time_point asked;
    double took_ms = 0, frame_ms = 0;
  };
  std::mutex m;
  std::vector<Answer> answers;
  std::atomic<bool> stop{false};
  std::thread asking([&] {
    while (!stop.load()) {
      const auto a = Clock::now();
      const auto r = asker.call("ui.inspect");
      if (!r) break;
      const auto b = Clock::now();
      const json::Value* perf = r->find("perf");
      const json::Value* frame = perf ? perf->find("updateMs") : nullptr;
      {
        std::lock_guard lock(m);
        answers.push_back(Answer{a, ms_between(a, b), frame ? frame->number().value_or(0.0) : 0.0});
      }
      std::this_thread::sleep_until(a + std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double peak_before = peak_frame_ms(c);
  const auto touched = Clock::now();
  if (in_place) {
    fs::copy_file(dir / "older.log", log, fs::copy_options::overwrite_existing);
  } else {
    fs::copy_file(dir / "older.log", dir / "catalog.log.sync", fs::copy_options::overwrite_existing);
    fs::rename(dir / "catalog.log.sync", log);
  }
  std::optional<Clock::time_point> named;
  while (!named && Clock::now() - touched < std::chrono::minutes(1)) {
    auto info = c.call("library.info");
    const json::Value* copy = info ? info->find("sessionCopy") : nullptr;
    if (copy && copy->is_string()) named = Clock::now();
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop = true;
  asking.join();
  if (!named) {
    why = "the session's copy was never named";
    return std::nullopt;
  }
  Round r;
  r.named_s = std::chrono::duration<double>(*named - touched).count();
  for (const Answer& a : answers) {
    // An answer asked before the touch but given after it waited for it.
    if (a.asked + std::chrono::microseconds(static_cast<long long>(a.took_ms * 1000)) < touched) {
      r.before_ms = std::max(r.before_ms, a.took_ms);
    } else {
      r.after_ms = std::max(r.after_ms, a.took_ms);
      r.last_frame_ms = std::max(r.last_frame_ms, a.frame_ms);
    }
  }
  const double peak_after = peak_frame_ms(c);
  r.frame_ms = peak_after > peak_before ? peak_after : 0.0;
  return r;
}

// Setup: what the benchmarks begin with: the library made in a folder of
// their own, the peer program (OMBREVALIS_BENCH_PEER_PROGRAM, none when
// empty) and the rounds (OMBREVALIS_BENCH_PAIRS, else `rounds`); nothing
// (the benchmark skipped, saying why) without a display or a library.
struct Setup {
  fs::path root;
  std::string peer;
  int rounds = 0;
};
std::optional<Setup> set_up(benchmark::State& state, const std::string& name, int rounds) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    state.SkipWithError("needs a display: run under xvfb-run");
    return std::nullopt;
  }
  Setup out;
  out.root = fs::temp_directory_path() / ("ombrevalis-bench-" + name + "-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(out.root, ec);
  if (const std::string error = bench::make_touch_library(out.root / "made"); !error.empty()) {
    state.SkipWithError(error.c_str());
    return std::nullopt;
  }
  const char* peer_env = std::getenv("OMBREVALIS_BENCH_PEER_PROGRAM");
  out.peer = peer_env && *peer_env ? peer_env : "";
  const char* pairs_env = std::getenv("OMBREVALIS_BENCH_PAIRS");
  out.rounds = pairs_env ? std::max(1, std::atoi(pairs_env)) : rounds;
  return out;
}

// Counter: a counter's name and the field of a round it reports.
template <class R>
using Counter = std::pair<std::string, double R::*>;

// run_rounds: `one(turn, program, whose, why)` for each of the set-up's
// rounds, ours alone or alternated with the peer's, until a round says why
// it could not run; then each counter's median (the peer's as "peer_…").
template <class R, class One>
void run_rounds(benchmark::State& state, const Setup& setup, const std::vector<Counter<R>>& counters,
                const One& one) {
  std::vector<R> ours, theirs;
  std::string why;
  for (auto _ : state) {
    for (int i = 0; i < setup.rounds && why.empty(); ++i) {
      const auto take = [&](const std::string& program, std::vector<R>& into) {
        if (!why.empty()) return;
        if (auto r = one(i, program, &into == &ours ? "ours" : "peer", why)) into.push_back(*r);
      };
      if (setup.peer.empty()) {
        take(kProgram, ours);
      } else {
        bench::alternately(i, [&] { take(kProgram, ours); }, [&] { take(setup.peer, theirs); });
      }
    }
  }
  std::error_code ec;
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (const auto& [name, field] : counters) {
    state.counters[name] = bench::median_of(ours, field);
    if (!theirs.empty()) state.counters[std::string("peer_") + name] = bench::median_of(theirs, field);
  }
  fs::remove_all(setup.root, ec);
}

void BM_WindowAtATouchOfOneHundredThousand(benchmark::State& state) {
  const auto setup = set_up(state, "window-touch", 4);
  if (!setup) return;
  const fs::path& root = setup->root;
  run_rounds<Round>(state, *setup,
                    {{"answer_before_ms", &Round::before_ms},
                     {"answer_at_touch_ms", &Round::after_ms},
                     {"frame_at_touch_ms", &Round::frame_ms},
                     {"frames_seen_ms", &Round::last_frame_ms},
                     {"copy_named_s", &Round::named_s}},
                    [&](int i, const std::string& program, const char* whose, std::string& why) {
                      const bool in_place = i % 2 == 1;
                      auto r = touch_round(program, root / "made", root / "round", in_place, why);
                      if (r)
                        std::fprintf(stderr,
                                     "round %d, %s, %s: answers %.1f ms before the touch, %.1f ms at it; frames %.1f "
                                     "ms; copy named after %.2f s\n",
                                     i, whose, in_place ? "copied in place" : "moved over", r->before_ms, r->after_ms,
                                     r->last_frame_ms, r->named_s);
                      return r;
                    });
}
BENCHMARK(BM_WindowAtATouchOfOneHundredThousand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The two buttons that finish a touch, as a user meets them: the program
// on a copy of the 100,000-photo library, three ratings, then an older
// catalog.log moved over the log; once the window names the session's
// copy, Save Library As It Is Now is clicked (ui.clickWidget) while a
// second connection asks ui.inspect every 50 ms, until library.info
// answers that the library holds it all (it waits while the save runs).
// The library is touched so again, the program killed once the copy is
// named, and started again: Open the Kept Copy is clicked the same way,
// until library.info answers that no copy is offered. Counters, medians
// over the rounds, for each button: the longest frame the answers report
// while its work ran (perf.updateMs), the window's slowest frame then
// (perf.maxUpdateMs when it rose, else 0), the longest wait for an answer,
// and the seconds from the click to the end.
// TwoWorks: what a user meets in the two pieces of work of a round, each
// as the longest frame, the window's peak, the longest answer and seconds.
struct TwoWorks {
  double first_frames_ms = 0, first_peak_ms = 0, first_answer_ms = 0, first_s = 0;
  double second_frames_ms = 0, second_peak_ms = 0, second_answer_ms = 0, second_s = 0;
};

// Asker: ui.inspect asked every 50 ms on a connection of its own, each
// answer's wait and its last frame kept.
class Asker {
 public:
  explicit Asker(int port) : c_(port) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto a = Clock::now();
        const auto r = c_.call("ui.inspect");
        if (!r) break;
        const json::Value* perf = r->find("perf");
        const json::Value* frame = perf ? perf->find("updateMs") : nullptr;
        {
          std::lock_guard lock(m_);
          if (counting_) {
            longest_wait_ = std::max(longest_wait_, ms_between(a, Clock::now()));
            longest_frame_ = std::max(longest_frame_, frame ? frame->number().value_or(0.0) : 0.0);
          }
        }
        std::this_thread::sleep_until(a + std::chrono::milliseconds(50));
      }
    });
  }
  ~Asker() {
    stop_ = true;
    thread_.join();
  }
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;
  void count(bool on) {
    std::lock_guard lock(m_);
    counting_ = on;
  }
  std::pair<double, double> longest() {
    std::lock_guard lock(m_);
    return {longest_frame_, longest_wait_};
  }

 private:
  Control c_;
  std::mutex m_;
  bool counting_ = false;
  double longest_frame_ = 0, longest_wait_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// opened: waits until the program's library.info says it holds 100,000
// photos.
bool opened(Control& c) {
  for (const auto until = Clock::now() + std::chrono::minutes(2); Clock::now() < until;) {
    auto info = c.call("library.info");
    const json::Value* photos = info ? info->find("photos") : nullptr;
    if (photos && photos->if_u64() && *photos->if_u64() == 100'000) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// info_until: asks library.info until `holds` is true of its answer.
bool info_until(Control& c, const std::function<bool(const json::Value&)>& holds) {
  for (const auto until = Clock::now() + std::chrono::minutes(2); Clock::now() < until;) {
    auto info = c.call("library.info");
    if (info && holds(*info)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool named(const json::Value& info, const char* key) {
  const json::Value* v = info.find(key);
  return v && v->is_string();
}

// button: waits until the window shows the button `id`, then clicks it.
bool click_when_shown(Control& c, const std::string& id) {
  for (const auto until = Clock::now() + std::chrono::minutes(1); Clock::now() < until;) {
    auto widgets = c.call("ui.widgets", "{\"filter\":\"" + id + "\"}");
    if (widgets && widgets->is_array() && !widgets->as_array().empty())
      return c.call("ui.clickWidget", "{\"id\":\"" + id + "\"}").has_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// touched: an older copy of the log moved over it, and the window's copy
// named.
bool touched(Control& c, const fs::path& dir, const fs::path& library) {
  fs::copy_file(dir / "older.log", dir / "catalog.log.sync", fs::copy_options::overwrite_existing);
  fs::rename(dir / "catalog.log.sync", library / "catalog.log");
  return info_until(c, [](const json::Value& info) { return named(info, "sessionCopy"); });
}

// finished: `id` clicked and its work timed until `ended` holds of
// library.info: the longest frame seen, the window's peak when it rose,
// the longest wait for an answer and the seconds it took.
bool finished(Control& c, Asker& asker, const std::string& id, const std::function<bool(const json::Value&)>& ended,
              double& frames_ms, double& peak_ms, double& answer_ms, double& took_s) {
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = peak_frame_ms(c);
  asker.count(true);
  const auto clicked = Clock::now();
  if (!click_when_shown(c, id) || !info_until(c, ended)) return false;
  took_s = std::chrono::duration<double>(Clock::now() - clicked).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  asker.count(false);
  std::tie(frames_ms, answer_ms) = asker.longest();
  const double after = peak_frame_ms(c);
  peak_ms = after > before ? after : 0.0;
  return true;
}

// run_two_works: the rounds of `round` (three unless OMBREVALIS_BENCH_PAIRS
// says), each round printed, and the counters of its two works under the
// names `prefix`_frames_ms, _peak_ms, _answer_ms and _s.
using TwoWorksRound = std::optional<TwoWorks> (*)(const std::string&, const fs::path&, const fs::path&, std::string&);
void run_two_works(benchmark::State& state, const std::string& name, std::array<std::string, 2> prefix,
                   std::array<const char*, 2> label, TwoWorksRound round) {
  const auto setup = set_up(state, name, 3);
  if (!setup) return;
  const fs::path& root = setup->root;
  run_rounds<TwoWorks>(state, *setup,
                       {{prefix[0] + "_frames_ms", &TwoWorks::first_frames_ms},
                        {prefix[0] + "_peak_ms", &TwoWorks::first_peak_ms},
                        {prefix[0] + "_answer_ms", &TwoWorks::first_answer_ms},
                        {prefix[0] + "_s", &TwoWorks::first_s},
                        {prefix[1] + "_frames_ms", &TwoWorks::second_frames_ms},
                        {prefix[1] + "_peak_ms", &TwoWorks::second_peak_ms},
                        {prefix[1] + "_answer_ms", &TwoWorks::second_answer_ms},
                        {prefix[1] + "_s", &TwoWorks::second_s}},
                       [&](int i, const std::string& program, const char* whose, std::string& why) {
                         auto r = round(program, root / "made", root / "round", why);
                         if (r)
                           std::fprintf(stderr,
                                        "round %d, %s: %s: frames %.1f ms (peak %.1f), answers %.1f ms, %.2f s; %s: "
                                        "frames %.1f ms (peak %.1f), answers %.1f ms, %.2f s\n",
                                        i, whose, label[0], r->first_frames_ms, r->first_peak_ms, r->first_answer_ms,
                                        r->first_s, label[1], r->second_frames_ms, r->second_peak_ms,
                                        r->second_answer_ms, r->second_s);
                         return r;
                       });
}

// port_of: the program's control port, or nothing with why in `why`.
std::optional<int> port_of(const Program& p, const fs::path& dir, std::string& why) {
  auto port = p.port();
  if (!port) why = "the program printed no control port (see " + dir.string() + ")";
  return port;
}

// rated_and_touched: with `c` on the program on `library`, once it is
// open: a rating, an older copy of the log kept, `more` ratings, then that
// log moved over the library's until the window names its copy; why not,
// or nothing.
std::string rated_and_touched(Control& c, const fs::path& dir, const fs::path& library, int more) {
  if (!c.connected() || !opened(c)) return "the library did not open";
  (void)c.call("photo.rate", R"({"id":1,"rating":2})");
  fs::copy_file(library / "catalog.log", dir / "older.log", fs::copy_options::overwrite_existing);
  for (int id = 2; id < 2 + more; ++id) (void)c.call("photo.rate", "{\"id\":" + std::to_string(id) + ",\"rating\":3}");
  if (!touched(c, dir, library)) return "the session's copy was never named";
  return {};
}

std::optional<TwoWorks> work_round(const std::string& program, const fs::path& made, const fs::path& dir,
                                    std::string& why) {
  const fs::path library = fresh_library(made, dir);
  TwoWorks r;
  {
    Program p(program, dir, library);
    const auto port = port_of(p, dir, why);
    if (!port) return std::nullopt;
    Control c(*port);
    if (why = rated_and_touched(c, dir, library, 3); !why.empty()) return std::nullopt;
    Asker asker(*port);
    if (!finished(c, asker, "button:librarySaveAsIs",
                  [](const json::Value& info) { return !named(info, "sessionCopy"); }, r.first_frames_ms,
                  r.first_peak_ms, r.first_answer_ms, r.first_s)) {
      why = "Save Library As It Is Now did not end";
      return std::nullopt;
    }
    // Touched again, and killed once the copy is named.
    fs::copy_file(library / "catalog.log", dir / "older.log", fs::copy_options::overwrite_existing);
    for (int id : {5, 6}) (void)c.call("photo.rate", "{\"id\":" + std::to_string(id) + ",\"rating\":4}");
    if (!touched(c, dir, library)) {
      why = "the session's copy was never named after the save";
      return std::nullopt;
    }
  }
  std::error_code ec;
  for (const char* name : {"catalog.lock", "catalog.lock.owner"}) fs::remove(library / name, ec);
  Program p(program, dir, library);
  const auto port = p.port();
  if (!port) {
    why = "the program printed no control port at its second start";
    return std::nullopt;
  }
  Control c(*port);
  if (!c.connected() || !info_until(c, [](const json::Value& info) { return named(info, "keptCopy"); })) {
    why = "no kept copy was offered";
    return std::nullopt;
  }
  Asker asker(*port);
  if (!finished(c, asker, "button:keptCopyOpen", [](const json::Value& info) { return !named(info, "keptCopy"); },
                r.second_frames_ms, r.second_peak_ms, r.second_answer_ms, r.second_s)) {
    why = "Open the Kept Copy did not end";
    return std::nullopt;
  }
  return r;
}

void BM_WindowFinishesATouchOfOneHundredThousand(benchmark::State& state) {
  run_two_works(state, "window-finish", {"save", "copy"}, {"Save Library As It Is Now", "Open the Kept Copy"}, work_round);
}
BENCHMARK(BM_WindowFinishesATouchOfOneHundredThousand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The kept copy and a switch as a user meets them, with a second
// connection asking ui.inspect every 50 ms from the start: the program on
// a copy of the 100,000-photo library, three ratings and an older
// catalog.log moved over the log, killed with SIGKILL once the window
// names the session's copy (its lock and record left as a kill leaves
// them), started again and Open the Kept Copy clicked as soon as the
// window offers it, until library.info says that no copy is offered; and
// the program started on an empty library, File ▸ Open Library of a fresh
// copy of the 100,000-photo library (app.openLibrary), until library.info
// counts its photos. Counters, medians over the rounds: for each, the
// longest frame the answers report (perf.updateMs), the window's slowest
// frame (perf.maxUpdateMs), the longest wait for an answer and the
// seconds it took.
std::optional<TwoWorks> user_round(const std::string& program, const fs::path& made, const fs::path& dir,
                                    std::string& why) {
  TwoWorks r;
  const fs::path library = fresh_library(made, dir);
  {
    Program p(program, dir, library);
    const auto port = port_of(p, dir, why);
    if (!port) return std::nullopt;
    Control c(*port);
    if (why = rated_and_touched(c, dir, library, 2); !why.empty()) return std::nullopt;
    // Killed here.
  }
  {
    Program p(program, dir, library);
    const auto port = p.port();
    if (!port) {
      why = "the program printed no control port after the kill";
      return std::nullopt;
    }
    Asker asker(*port);
    asker.count(true);
    Control c(*port);
    const auto started = Clock::now();
    // Clicked as soon as it shows, again when a click came before the
    // window took it (as a user clicks again).
    bool taken = c.connected() && info_until(c, [](const json::Value& info) { return named(info, "keptCopy"); });
    for (const auto until = Clock::now() + std::chrono::minutes(2); taken;) {
      if (!click_when_shown(c, "button:keptCopyOpen")) {
        taken = false;
        break;
      }
      const auto clicked = Clock::now();
      bool offered = true;
      while (offered && Clock::now() - clicked < std::chrono::seconds(1)) {
        auto info = c.call("library.info");
        offered = !info || named(*info, "keptCopy");
        if (offered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!offered) break;
      // (library.info waits for the work a click began.)
      if (Clock::now() > until) taken = false;
    }
    if (!taken) {
      why = "the kept copy was not offered and opened after the kill";
      return std::nullopt;
    }
    r.first_s = std::chrono::duration<double>(Clock::now() - started).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    asker.count(false);
    std::tie(r.first_frames_ms, r.first_answer_ms) = asker.longest();
    r.first_peak_ms = peak_frame_ms(c);
  }
  const fs::path other = fresh_library(made, dir / "switch");
  Program p(program, dir / "switch", dir / "switch" / "empty");
  const auto port = p.port();
  if (!port) {
    why = "the program printed no control port on the empty library";
    return std::nullopt;
  }
  Control c(*port);
  if (!c.connected() || !info_until(c, [](const json::Value& info) { return info.find("photos") != nullptr; })) {
    why = "the empty library did not open";
    return std::nullopt;
  }
  Asker asker(*port);
  asker.count(true);
  const auto asked = Clock::now();
  if (!c.call("app.openLibrary", "{\"path\":" + json::to_text(json::Value(other.string())) + "}") || !opened(c)) {
    why = "app.openLibrary did not open the library";
    return std::nullopt;
  }
  r.second_s = std::chrono::duration<double>(Clock::now() - asked).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  asker.count(false);
  std::tie(r.second_frames_ms, r.second_answer_ms) = asker.longest();
  r.second_peak_ms = peak_frame_ms(c);
  return r;
}

void BM_WindowAsAUserMeetsAKeptCopyAndASwitch(benchmark::State& state) {
  run_two_works(state, "window-user", {"copy", "open"}, {"Open the Kept Copy after a kill", "app.openLibrary"}, user_round);
}
BENCHMARK(BM_WindowAsAUserMeetsAKeptCopyAndASwitch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The switch away from the 100,000-photo library as a user meets it, with
// a second connection asking ui.inspect every 50 ms: the program on a
// fresh copy of it with a settings folder of its own (so that its opening
// writes the program's own copy of the snapshot after it answers, as on a
// second computer or after a reinstall), three ratings, then File ▸ Open
// Library of an empty library (app.openLibrary) until that library
// answers; then the program on the library once more, its own copy
// standing, and the same switch after that ordinary opening. Counters, as
// above, for each.
std::optional<TwoWorks> switch_round(const std::string& program, const fs::path& made, const fs::path& dir,
                                     std::string& why) {
  TwoWorks r;
  const fs::path library = fresh_library(made, dir);
  const fs::path empty = dir / "empty";
  for (int k = 0; k < 2; ++k) {
    Program p(program, dir, library);
    const auto port = port_of(p, dir, why);
    if (!port) return std::nullopt;
    Control c(*port);
    if (!c.connected() || !opened(c)) {
      why = "the library did not open";
      return std::nullopt;
    }
    for (int id : {1, 2, 3}) (void)c.call("photo.rate", "{\"id\":" + std::to_string(id) + ",\"rating\":2}");
    Asker asker(*port);
    asker.count(true);
    const auto asked = Clock::now();
    const bool in = c.call("app.openLibrary", "{\"path\":" + json::to_text(json::Value(empty.string())) + "}") &&
                    info_until(c, [](const json::Value& info) {
                      const json::Value* photos = info.find("photos");
                      return photos && photos->if_u64() && *photos->if_u64() == 0;
                    });
    if (!in) {
      why = "the switch to the empty library did not end";
      return std::nullopt;
    }
    (k == 0 ? r.first_s : r.second_s) = std::chrono::duration<double>(Clock::now() - asked).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    asker.count(false);
    const auto [frames, answer] = asker.longest();
    (k == 0 ? r.first_frames_ms : r.second_frames_ms) = frames;
    (k == 0 ? r.first_answer_ms : r.second_answer_ms) = answer;
    (k == 0 ? r.first_peak_ms : r.second_peak_ms) = peak_frame_ms(c);
    (void)c.call("app.quit", R"({"discard":true})");
  }
  return r;
}

void BM_WindowSwitchesAwayFromOneHundredThousand(benchmark::State& state) {
  run_two_works(state, "window-switch", {"first", "again"},
                {"app.openLibrary right after a first opening", "app.openLibrary after an ordinary opening"},
                switch_round);
}
BENCHMARK(BM_WindowSwitchesAwayFromOneHundredThousand)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
