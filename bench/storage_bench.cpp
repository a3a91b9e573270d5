// Catalog storage: committing operations to the log (one sync per commit),
// writing a snapshot, and opening a library whose log holds 2,000 records
// over a snapshot of 10,000 or 100,000 photos (1,000,000 with
// OMBREVALIS_BENCH_MILLION set), with the memory it holds per photo. Files go to a temporary
// folder on the disk that holds $TMPDIR, so the sync costs are real.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "catalog/internal/test_support.hpp"
#include "catalog/journal.hpp"
#include "catalog/snap_read.hpp"

namespace {

namespace fs = std::filesystem;
using catalog::Op;
using catalog::journal::Journal;

catalog::model::Photo photo(std::uint64_t id) {
  const std::string name = "IMG_" + std::to_string(id) + ".jpg";
  auto p = catalog::model::Photo::create(catalog::model::PhotoId(id),
                                         catalog::model::FileSource{"/Pictures/2024/" + name}, name, "JPEG", 6000,
                                         4000, "2024-05-01T10:00:00");
  p.captured = "2024-04-30T18:22:10";
  p.file_size = 8'400'000 + id;
  p.meta.camera = "X-T5";
  p.meta.lens = "XF 23mm F1.4 R LM WR";
  p.meta.keywords = {"Travel|Italy", "Dusk"};
  return p;
}

Op rating(std::uint64_t id, std::uint64_t k) {
  return catalog::ops::SetRating{catalog::model::PhotoId(id), static_cast<std::uint8_t>(k % 6)};
}

std::unique_ptr<catalog::store::FsStore> store_at(const fs::path& dir) {
  return std::make_unique<catalog::store::FsStore>(dir);
}

// Append: commits of `batch` operations until `total` operations are in the
// log of a fresh library; one iteration is the whole run.
void BM_Append(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  const auto total = static_cast<std::uint64_t>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<catalog::testing::TempDir>();
    auto opened = Journal::open(store_at(dir->path()));
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    std::optional<Journal> j(std::move(opened->journal));
    std::vector<Op> ops;
    for (std::uint64_t k = 0; k < batch; ++k) ops.push_back(rating(1 + k % 100, k));
    state.ResumeTiming();
    for (std::uint64_t done = 0; done < total; done += batch) {
      if (!j->append(ops)) state.SkipWithError("append failed");
    }
    state.PauseTiming();
    j.reset();
    dir.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Append)
    ->ArgNames({"batch", "total"})
    ->Args({1, 10'000})
    ->Args({100, 10'000})
    ->Args({100, 100'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// A library folder with a snapshot of `photos` photos and a log of 2,000
// records, made once per size.
const fs::path& library(std::uint64_t photos) {
  static std::map<std::uint64_t, std::unique_ptr<catalog::testing::TempDir>> made;
  auto& slot = made[photos];
  if (!slot) {
    slot = std::make_unique<catalog::testing::TempDir>();
    catalog::Catalog cat;
    for (std::uint64_t id = 1; id <= photos; ++id) (void)cat.apply(catalog::ops::AddPhoto{photo(id)});
    auto opened = Journal::open(store_at(slot->path()));
    if (opened) {
      (void)opened->journal.snapshot_with_unlogged(cat, photos);
      std::vector<Op> ops;
      for (std::uint64_t k = 0; k < 2000; ++k) ops.push_back(rating(1 + k * 37 % photos, k));
      (void)opened->journal.append(ops);
    }
  }
  return slot->path();
}

// resident_bytes: the process's resident memory now (VmRSS), or 0.
double resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  return 0.0;
}

// The sizes of the open and read benchmarks: 10,000 and 100,000 photos, and
// 1,000,000 when OMBREVALIS_BENCH_MILLION is set.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000);
  if (std::getenv("OMBREVALIS_BENCH_MILLION") != nullptr) b->Arg(1'000'000);
}

// Open: the library opened from its folder (snapshot read on the pool, log
// replayed). resident_B_per_photo is the memory the open catalog holds,
// per photo, measured while it is open.
void BM_Open(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const fs::path& dir = library(photos);
  double held = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = resident_bytes();
    state.ResumeTiming();
    {
      auto opened = Journal::open(store_at(dir));
      if (!opened || opened->report.applied != 2000) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(opened->catalog.photos().size());
      state.PauseTiming();
      held = resident_bytes() - before;
    }
    state.ResumeTiming();
  }
  state.counters["snapshot_MB"] = static_cast<double>(fs::file_size(dir / "catalog.snap")) / 1e6;
  state.counters["resident_B_per_photo"] = held / static_cast<double>(photos);
}
BENCHMARK(BM_Open)->ArgName("photos")->Apply(sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

// ReadSnapshot: the snapshot text read into catalog data, by the serial
// reader and in parts on the pool (bytes per second of snapshot text).
void BM_ReadSnapshot(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const auto how = state.range(1) == 0 ? catalog::journal::SnapRead::serial : catalog::journal::SnapRead::parallel;
  std::ifstream in(library(photos) / "catalog.snap", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    auto file = catalog::journal::read_snap_file_with(text, how);
    if (!file) state.SkipWithError(file.error().message().c_str());
    benchmark::DoNotOptimize(file->catalog.photos.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadSnapshot)
    ->ArgNames({"photos", "parallel"})
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({100'000, 0})
    ->Args({100'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Snapshot: the synchronous snapshot of an open library (serialisation,
// write, sync, rename and log reset).
void BM_Snapshot(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  catalog::testing::TempDir dir;
  catalog::Catalog cat;
  for (std::uint64_t id = 1; id <= photos; ++id) (void)cat.apply(catalog::ops::AddPhoto{photo(id)});
  auto opened = Journal::open(store_at(dir.path()));
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    if (!opened->journal.snapshot(cat)) state.SkipWithError("snapshot failed");
  }
  state.counters["serialize_ms"] = opened->journal.stats().last_snapshot.serialize_ms;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(opened->journal.stats().last_snapshot.bytes));
}
BENCHMARK(BM_Snapshot)->ArgName("photos")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The record line of one operation, and checking it back.
void BM_EncodeDecode(benchmark::State& state) {
  const Op op = catalog::ops::AddPhoto{photo(42)};
  for (auto _ : state) {
    const std::string line = catalog::journal::encode_record(7, op);
    benchmark::DoNotOptimize(catalog::journal::decode_line(line));
  }
}
BENCHMARK(BM_EncodeDecode);

}  // namespace
