// Catalog storage: committing operations to the log (one sync per commit),
// writing a snapshot, and opening a library whose log holds 2,000 records
// over a snapshot of 10,000 or 100,000 photos. Files go to a temporary
// folder on the disk that holds $TMPDIR, so the sync costs are real.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "catalog/internal/test_support.hpp"
#include "catalog/journal.hpp"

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

void BM_Open(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const fs::path& dir = library(photos);
  for (auto _ : state) {
    auto opened = Journal::open(store_at(dir));
    if (!opened || opened->report.applied != 2000) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(opened->catalog.photos().size());
  }
  state.counters["snapshot_MB"] = static_cast<double>(fs::file_size(dir / "catalog.snap")) / 1e6;
}
BENCHMARK(BM_Open)->ArgName("photos")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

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
