// File operations side by side with the system's own tools, in one run:
//   move_photos: 1,000 photos with XMP sidecars renamed into another folder
//                of the same disk by engine::rename::move_all (link, checks,
//                sidecars) against one `mv` moving the same 2,000 files
//                (goal: at most 2x);
//   move_across: a 1 GiB file moved from tmpfs (/dev/shm) to the disk by
//                RealFs::rename_no_replace (streamed copy, flushed, compared,
//                source removed) against `cp` + `sync` + `cmp` + `rm` (goal:
//                at most 1.2x, both bound by the disk), with the growth of
//                the process's peak resident memory (goal: under 16 MiB);
//   walk:        100,000 files in a tree listed by engine::walk::files_in
//                against `find -L` (goal: at most 1.5x).
// Each reports our time, the tool's time and their ratio (ours / tool's).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "engine/importing/sources.hpp"
#include "engine/files/move_fs.hpp"
#include "engine/files/rename.hpp"
#include "engine/files/walk.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs the command through the shell and gives its wall time in seconds, which includes starting
// the shell and the tools. A nonzero exit status gives -1 instead of a time.
double timed_shell(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

// Single quotes keep spaces and shell characters in the path literal; the path itself must not
// hold a single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// ours and theirs are sums in seconds over all rounds: 0.5 s over 5 rounds is reported as 100 ms.
// The ratio needs no division by rounds, since both sums cover the same ones. A ratio of 0 means
// there was no usable tool time.
void report(benchmark::State& state, double ours, double theirs, int rounds) {
  state.counters["ours_ms"] = ours * 1000 / rounds;
  state.counters["tool_ms"] = theirs * 1000 / rounds;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

// Both sides must start from the same full src folder, so each round makes four moves: ours out,
// ours back, mv out, mv back. Just the first and third are timed.
void BM_MovePhotosOneDisk(benchmark::State& state) {
  constexpr int kPhotos = 1000;
  base::testing::TempDir t("ov-bench-move");
  const fs::path src = t / "card";
  const fs::path dst = t / "sorted";
  fs::create_directories(src);
  fs::create_directories(dst);
  const std::string payload(64 * 1024, 'r');
  std::vector<engine::rename::MovePair> pairs;
  for (int i = 0; i < kPhotos; ++i) {
    const std::string n = std::to_string(10000 + i);
    base::testing::write_file(src / ("IMG_" + n + ".CR3"), payload);
    base::testing::write_file(src / ("IMG_" + n + ".xmp"), "<x:xmpmeta/>");
    // Only the photo is named in a pair; move_all has to find the .xmp beside it, so that both
    // sides move 2,000 files.
    pairs.emplace_back((src / ("IMG_" + n + ".CR3")).string(), (dst / ("Trip_" + n + ".CR3")).string());
  }
  // The same pairs with the ends swapped, which also restores the IMG_ names.
  std::vector<engine::rename::MovePair> back;
  for (const auto& [from, to] : pairs) back.emplace_back(to, from);
  double ours = 0;
  double theirs = 0;
  int rounds = 0;
  for (auto _ : state) {
    engine::rename::RealFs real;
    auto start = Clock::now();
    // A result that tests true means failure here, unlike rename_no_replace below, where false
    // does.
    if (engine::rename::move_all(real, pairs)) state.SkipWithError("a move failed");
    const double one = seconds_since(start);
    ours += one;
    // With UseManualTime this value is the iteration's time, so the move back and the mv runs stay
    // out of the result.
    state.SetIterationTime(one);
    state.PauseTiming();
    engine::rename::RealFs again;
    if (engine::rename::move_all(again, back)) state.SkipWithError("a move back failed");
    const double mv = timed_shell("cd " + quoted(src) + " && mv -n -- * " + quoted(dst));
    theirs += mv;
    (void)std::system(("cd " + quoted(dst) + " && mv -n -- * " + quoted(src)).c_str());
    ++rounds;
    state.ResumeTiming();
  }
  report(state, ours, theirs, rounds);
}
BENCHMARK(BM_MovePhotosOneDisk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The peak over the life of the process, in KiB on Linux. It never falls, so a difference of two
// readings shows only growth beyond every earlier peak.
long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_MoveAcrossDevices(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  struct stat shm{};
  struct stat tmp{};
  base::testing::TempDir disk("ov-bench-across");
  // On one device the move could be a plain rename, with no copy to measure, so the benchmark is
  // skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(disk.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev) {
    state.SkipWithError("needs /dev/shm on a device of its own");
    return;
  }
  const fs::path mem = fs::path("/dev/shm") / ("ov-bench-" + std::to_string(::getpid()) + ".raw");
  auto fill = [&] {
    std::string block(1 << 20, '\0');
    // Gives a pattern that repeats every 251 bytes: 0, 131, then 262 % 251 = 11.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    FILE* f = std::fopen(mem.c_str(), "wb");
    // bytes is a whole number of MiB, so full blocks end exactly at the wanted size.
    for (std::size_t done = 0; done < bytes; done += block.size()) std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
  };
  const fs::path target = disk / "moved.raw";
  double ours = 0;
  double theirs = 0;
  int rounds = 0;
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fill();
    // Read after fill, so that its 1 MiB block is already in the peak and is not counted as growth
    // of the move.
    const long before = peak_rss_kib();
    state.ResumeTiming();
    engine::rename::RealFs real;
    auto start = Clock::now();
    if (!real.rename_no_replace(mem, target)) state.SkipWithError("the move failed");
    const double one = seconds_since(start);
    state.SetIterationTime(one);
    ours += one;
    state.PauseTiming();
    // The largest growth is kept because a later iteration may stay under the peak the first one
    // set and show 0.
    growth = std::max(growth, peak_rss_kib() - before);
    fs::remove(target);
    // Our move has removed the source, so the tool needs a new one; the target is removed first so
    // that cp also creates its file.
    fill();
    const double tool = timed_shell("cp -p " + quoted(mem) + " " + quoted(target) + " && sync " + quoted(target) +
                                    " && cmp -s " + quoted(mem) + " " + quoted(target) + " && rm " + quoted(mem));
    theirs += tool;
    fs::remove(target);
    // The command's rm runs only if cp, sync and cmp succeeded. Removing a file that is already
    // gone is no error.
    fs::remove(mem);
    ++rounds;
    state.ResumeTiming();
  }
  report(state, ours, theirs, rounds);
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_MoveAcrossDevices)->Arg(1024)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Walk(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  base::testing::TempDir t("ov-bench-walk");
  // 100 folders of 1,000 files, in two levels (10 × 10).
  int made = 0;
  for (int a = 0; made < files; ++a) {
    for (int b = 0; b < 10 && made < files; ++b) {
      const fs::path folder = t / ("2024-" + std::to_string(a)) / ("day-" + std::to_string(b));
      fs::create_directories(folder);
      // 100,000 files give 1,000 a folder, with a ending at 9. The outer loop is bounded by made
      // alone, so a count such as 250 gives 2 a folder in 125 folders.
      for (int i = 0; i < files / 100 && made < files; ++i, ++made) {
        const fs::path f = folder / ("IMG_" + std::to_string(i) + ".jpg");
        FILE* out = std::fopen(f.c_str(), "w");
        if (out) std::fclose(out);
      }
    }
  }
  double ours = 0;
  double theirs = 0;
  int rounds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto w = engine::walk::files_in(t.path(), std::nullopt, 32, 1'000'000,
                                    [](const std::string& p) { return engine::import::is_supported_path(p); });
    const double one = seconds_since(start);
    // Each file is a .jpg, so the filter must pass them all and find lists the same set. The check
    // comes after the clock is read and costs no measured time.
    if (static_cast<int>(w.files.size()) != files) state.SkipWithError("files missing from the walk");
    state.SetIterationTime(one);
    ours += one;
    state.PauseTiming();
    theirs += timed_shell("find -L " + quoted(t.path()) + " -type f > /dev/null");
    ++rounds;
    state.ResumeTiming();
  }
  report(state, ours, theirs, rounds);
}
BENCHMARK(BM_Walk)->Arg(100'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
