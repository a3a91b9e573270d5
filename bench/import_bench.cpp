// The import pipeline side by side with the system's own tools, in one run
// (figures on a shared machine are indicative):
//   scan_jpegs:   1,000 copies of a 12-MP camera JPEG (made unique by a
//                 comment) scanned with the real prober on up to 8 threads,
//                 against `exiftool -r -json` on the same folder (goal: at
//                 least 10x faster, that is a ratio of at most 0.1);
//   copy_by_day:  the same files copy-imported into year/day folders (copy,
//                 sync, verify against the probe's hash, commit) against
//                 `cp -r` + `sync` (goal: at most 2x), with the growth of the
//                 peak resident memory (goal: under 64 MiB);
//   unchanged:    a library folder of 10,000 photos that did not change,
//                 scanned for changes without opening a photo, against
//                 `find -newer` (goal: at most 5x).
// The number of JPEG copies can be lowered with OMBREVALIS_IMPORT_BENCH_FILES.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "engine/importing/import.hpp"
#include "engine/session/session.hpp"
#include "engine/files/sync.hpp"
#include "jpeg_copies.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double timed_shell(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return seconds_since(start);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void report(benchmark::State& state, double ours, double theirs) {
  state.counters["ours_ms"] = ours * 1000;
  state.counters["tool_ms"] = theirs * 1000;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}

int file_count() {
  if (const char* n = std::getenv("OMBREVALIS_IMPORT_BENCH_FILES")) return std::max(1, std::atoi(n));
  return 1000;
}

void BM_ScanJpegs(benchmark::State& state) {
  base::testing::TempDir t("ov-bench-import");
  const fs::path card = t / "card";
  if (!bench::jpeg_copies(card, file_count())) {
    state.SkipWithError("the corpus JPEG is missing");
    return;
  }
  for (auto _ : state) {
    engine::Session s;
    s.with_fs();
    const auto start = Clock::now();
    auto c = engine::import::scan(s, {card.string()});
    const double ours = seconds_since(start);
    benchmark::DoNotOptimize(c);
    const double tool = timed_shell("exiftool -q -r -json " + quoted(card) + " > /dev/null");
    state.SetIterationTime(ours);
    report(state, ours, tool);
  }
}
BENCHMARK(BM_ScanJpegs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CopyByDay(benchmark::State& state) {
  base::testing::TempDir t("ov-bench-import");
  const fs::path card = t / "card";
  if (!bench::jpeg_copies(card, file_count())) {
    state.SkipWithError("the corpus JPEG is missing");
    return;
  }
  int round = 0;
  for (auto _ : state) {
    engine::Session s;
    s.with_fs();
    engine::import::ImportOptions o;
    o.mode = engine::import::ImportMode::Copy;
    o.destination = (t / ("dest" + std::to_string(round))).string();
    const long before = peak_kib();
    const auto start = Clock::now();
    auto r = engine::import::import_with(s, {card.string()}, o);
    const double ours = seconds_since(start);
    const long grew = peak_kib() - before;
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    const double tool =
        timed_shell("cp -r " + quoted(card) + " " + quoted(t / ("cp" + std::to_string(round))) + " && sync");
    state.SetIterationTime(ours);
    report(state, ours, tool);
    state.counters["imported"] = static_cast<double>(r->imported.size());
    state.counters["peak_growth_mib"] = static_cast<double>(grew) / 1024.0;
    ++round;
  }
}
BENCHMARK(BM_CopyByDay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UnchangedFolder(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  base::testing::TempDir t("ov-bench-import");
  const fs::path root = t / "Photos";
  engine::Session s;
  for (int i = 0; i < n; ++i) {
    const fs::path dir = root / std::to_string(i / 500);
    if (i % 500 == 0) fs::create_directories(dir);
    const fs::path file = dir / ("IMG_" + std::to_string(i) + ".JPG");
    base::testing::write_file(file, "photo " + std::to_string(i));
    const auto id = s.catalog.alloc_photo_id();
    auto p = catalog::model::Photo::create(id, catalog::model::FileSource{file.string()}, file.filename().string(),
                                           "JPEG", 10, 10, "2030-01-01T00:00:00");
    p.file_size = fs::file_size(file);
    (void)s.catalog.apply(catalog::ops::AddPhoto{p});
  }
  base::testing::write_file(t / "ref", "");
  for (auto _ : state) {
    const auto start = Clock::now();
    auto changes = engine::sync::scan_folder(s, root.string(), false);
    const double ours = seconds_since(start);
    if (!changes || !changes->new_files.empty() || !changes->missing.empty()) {
      state.SkipWithError("the folder did not scan unchanged");
      return;
    }
    const double tool = timed_shell("find " + quoted(root) + " -newer " + quoted(t / "ref") + " > /dev/null");
    state.SetIterationTime(ours);
    report(state, ours, tool);
  }
}
BENCHMARK(BM_UnchangedFolder)->Arg(10'000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
