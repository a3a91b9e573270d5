// Start-up: the program started on a library of the demo photos until it
// has drawn its first frame (the line "first frame drawn" in its log, which
// it writes once that frame is on the screen), on the machine as it is and
// with every core kept busy by as many spinning threads of this process at
// the normal priority, alternately in each iteration. The iteration's time
// is the start on the machine as it is; the counters give the medians of
// both.
//
// With OMBREVALIS_BENCH_PEER_PROGRAM naming another build of the program
// (the code before a change), each iteration also starts that one on the
// same library, as is and busy, alternately (ours first in even
// iterations), and the counters give its medians and the ratios.
//
// With OMBREVALIS_BENCH_PHOTOS=N the library is one of N photos (a
// snapshot and a short log, as bench_storage makes them) instead of the
// demo photos: the first frame of a start whose library takes a while to
// open (1000000: a million photos).
//
// Needs a display: run it under xvfb-run. The program's settings, caches
// and library go to a temporary folder; a first start, untimed, makes the
// library (or settles the one of N photos).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.hpp"
#include "base/testing.hpp"
#include "catalog/catalog.hpp"
#include "catalog/journal.hpp"
#include "catalog/op.hpp"
#include "catalog/store.hpp"
#include "library_photo.hpp"
#include "pairs.hpp"

extern char** environ;

namespace {

constexpr const char* kProgram = OMBREVALIS_APP_PATH;

// Spinners: one thread per processor, each spinning until the object goes.
class Spinners {
 public:
  Spinners() {
    for (std::size_t i = 0; i < base::processors(); ++i)
      threads_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005ull + 1;
        benchmark::DoNotOptimize(x);
      });
  }
  ~Spinners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// make_library: a library of `photos` photos in `dir` (its snapshot, then
// a log of 2,000 ratings); false when it could not be written.
bool make_library(const std::string& dir, std::uint64_t photos) {
  catalog::Catalog cat;
  for (std::uint64_t id = 1; id <= photos; ++id)
    if (!cat.apply(catalog::ops::AddPhoto{bench::library_photo(id)})) return false;
  auto opened = catalog::journal::Journal::open(std::make_unique<catalog::store::FsStore>(dir));
  if (!opened || !opened->journal.snapshot_with_unlogged(cat, photos)) return false;
  std::vector<catalog::Op> ops;
  for (std::uint64_t k = 0; k < 2000; ++k)
    ops.push_back(catalog::ops::SetRating{catalog::model::PhotoId(1 + k * 37 % photos), static_cast<std::uint8_t>(k % 6)});
  return opened->journal.append(ops).has_value();
}

// started_seconds: the program started on the library in `dir` until its
// log says the first frame is drawn; nothing when it does not say so
// within a minute. The program is then asked to close and waited for.
std::optional<double> started_seconds(const std::string& dir, const std::string& path = kProgram) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("OMBREVALIS_CONFIG_DIR=") || v.starts_with("XDG_CACHE_HOME=") || v.starts_with("OMBREVALIS_LOG="))
      continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("OMBREVALIS_CONFIG_DIR=" + dir + "/config");
  env_text.push_back("XDG_CACHE_HOME=" + dir + "/cache");
  env_text.push_back("OMBREVALIS_LOG=info");
  std::vector<char*> env;
  for (auto& t : env_text) env.push_back(t.data());
  env.push_back(nullptr);
  std::string program = path, library_flag = "--library", library = dir + "/library";
  char* argv[] = {program.data(), library_flag.data(), library.data(), nullptr};

  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::optional<double> took;
  std::string seen;
  const auto limit = t0 + std::chrono::minutes(1);
  while (!took && std::chrono::steady_clock::now() < limit) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("first frame drawn") != std::string::npos)
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (seen.size() > (1 << 20)) seen.erase(0, seen.size() - 4096);
  }
  ::kill(pid, SIGTERM);
  // The log is read on until the program ends, so it never blocks writing.
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 50) > 0 && ::read(out[0], buf, sizeof buf) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(out[0]);
  return took;
}

void BM_StartToFirstFrame(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    state.SkipWithError("needs a display: run under xvfb-run");
    return;
  }
  base::testing::TempDir dir("ov-start");
  const std::string folder = dir.path().string();
  if (const char* n = std::getenv("OMBREVALIS_BENCH_PHOTOS"); n && *n) {
    std::filesystem::create_directories(folder + "/library");
    if (!make_library(folder + "/library", std::strtoull(n, nullptr, 10))) {
      state.SkipWithError("the library could not be made");
      return;
    }
  }
  if (!started_seconds(folder)) {
    state.SkipWithError("the program did not draw its first frame");
    return;
  }
  const char* peer_path = std::getenv("OMBREVALIS_BENCH_PEER_PROGRAM");
  const std::string peer = peer_path && *peer_path ? peer_path : "";
  std::vector<double> as_is, busy, peer_as_is, peer_busy;
  std::int64_t i = 0;
  for (auto _ : state) {
    // One start as is and one busy of `program`, into the lists.
    const auto starts = [&](const std::string& program, std::vector<double>& t_list, std::vector<double>& b_list) {
      const auto t = started_seconds(folder, program);
      std::optional<double> b;
      {
        Spinners spin;
        b = started_seconds(folder, program);
      }
      if (!t || !b) return false;
      t_list.push_back(*t);
      b_list.push_back(*b);
      return true;
    };
    const bool ours_first = i++ % 2 == 0;
    bool ok = true;
    if (!peer.empty() && !ours_first) ok = starts(peer, peer_as_is, peer_busy);
    ok = ok && starts(kProgram, as_is, busy);
    if (ok && !peer.empty() && ours_first) ok = starts(peer, peer_as_is, peer_busy);
    if (!ok) {
      state.SkipWithError("the program did not draw its first frame");
      return;
    }
    state.SetIterationTime(as_is.back());
  }
  state.counters["start_s"] = bench::median(as_is);
  state.counters["busy_start_s"] = bench::median(busy);
  if (!peer.empty()) {
    state.counters["peer_start_s"] = bench::median(peer_as_is);
    state.counters["peer_busy_start_s"] = bench::median(peer_busy);
    state.counters["start_ratio"] = bench::median(as_is) / bench::median(peer_as_is);
    state.counters["busy_ratio"] = bench::median(busy) / bench::median(peer_busy);
  }
}
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

}  // namespace
