// Catalog storage: committing operations to the log (one sync per commit),
// writing a snapshot, and opening a library whose log holds 2,000 records
// over a snapshot of 10,000 or 100,000 photos (1,000,000 with
// OMBREVALIS_BENCH_MILLION set), with the memory it holds per photo. Files go to a temporary
// folder on the disk that holds $TMPDIR, so the sync costs are real.
//
// Side by side: the same photos as rows of an SQLite table (WAL journal;
// the record's columns, its metadata and develop record as JSON text),
// loaded into memory with SELECT into a vector of structs, by one
// connection and by one connection per part on the pool.
//
// Run each case in a process of its own (--benchmark_filter) for the
// resident figures: memory an earlier case freed is taken again without
// showing in the resident size.
//
// Notes. Measured on the 8-core virtual machine of the README while other
// builds kept it busy (to be measured again idle); each pair ran in one
// process, one case after the other, the same rows:
//                                                    100,000     1,000,000
//   load average                                     14-15       19-20
//   catalog open (snapshot read on the pool,
//     log of 2,000 records replayed)                 1.05 s      14.1 s
//   SQLite, one connection, SELECT into structs      0.98 s      29.8 s
//   SQLite, eight connections on the pool            2.36 s      22.6 s
// SQLite hands back the metadata and develop records as text; the catalog
// open has them parsed into records (develop records shared). The database
// is 410 MB and 4.1 GB, the snapshot 332 MB and 3.3 GB.
//
// Records read with their keys matched in field order first (the field
// after the last one read is tried before the key search), 100,000 photos,
// on a 15-core AMD EPYC shared with two other builds (load average 7-22):
// five alternating pairs of processes, before against after, medians of
// the main thread's processor time on one core (taskset -c 5):
//   catalog open, one core             751 -> 780 ms (paired 0.93x; runs
//                                      spread 540-910 ms either way)
//   snapshot read, serial reader       2.42 -> 2.29 s (0.95x; 0.87x in a
//                                      second series)
//   snapshot read, parts on the pool   539 -> 521 ms (0.97x)
//   SQLite, one connection             294-331 ms
//   catalog open / SQLite, one core    2.27x before, 2.47x after (paired)
//   on 13 cores: open 92-104 ms, SQLite one connection 273 ms (0.32-0.35x),
//   eight connections 112-116 ms
// The one-core goal (no slower than SQLite) is not reached: the key match
// was a few per cent of the open; string parsing and page clearing of the
// fresh records lead the profile.
//
// The record strings scanned sixteen bytes at a time (the first quotation
// mark, backslash, control or non-ASCII byte found with vector compares):
// 100,000 photos, one core, alternating processes, medians of three runs
// each, SQLite in the same processes:
//   catalog open, before              301-316 ms (quiet), 313-409 ms (busy)
//   catalog open, after               259-262 ms (quiet), 271-350 ms (busy)
//   SQLite, one connection            204-269 ms
//   open / SQLite                     1.2-1.3x (before 1.4-1.5x)
// Still short of the goal: the fresh memory of the records (page clearing
// of the blocks, about a fifth of the open), the text parse and comparing
// develop records against the recent ones lead what is left.
//
// Keys matched in the text: after an object's first member the expected
// next keys are compared with the text itself (`,"key":`) and stepped over
// without being read as strings; the white-space check returns at once
// before a token; empty text fields are cleared; record blocks are mapped
// eight at a time. 100,000 photos, one core (taskset -c 7 and -c 12 at
// once), 15-core AMD EPYC at a load average of 50-70, eight rounds on each
// core of before, after and SQLite in processes of their own, seven
// repetitions each (processor time of the main thread, fastest and median
// repetition):
//                               fastest (median of rounds)  median of reps
//   catalog open, before        270 / 283 ms                 300-323 ms
//   catalog open, after         245 / 256 ms                 271-319 ms
//   SQLite, one connection      280 / 290 ms                 301-313 ms
//   open / SQLite, before       0.96-0.98x                   paired 0.96-0.97x
//   open / SQLite, after        0.88x                        paired 0.88-1.0x
// The gain is about 9% of the open. On this loaded machine SQLite (which
// fills some 320 MB of fresh heap for its rows) loses more than the open,
// so the ratio before is already below the 1.2-1.3x of the quieter runs
// above; scaled from those, the open would stand near 1.1-1.2x there. What
// is left: the develop-record comparison (12%, mostly the first read of the
// text), page clearing of the 1,280-byte photo records (10%), and the parse
// of the rest of each record.
//
// Written keys made once and text read without the interface: each field's
// `,"key":` is made when the record's description is built and compared
// eight bytes at a time; a text reader's strings, nulls, booleans and
// numbers, and the text ahead of a record's next key, are read by direct
// calls rather than through the reader interface; an empty string and a
// null are taken in one comparison. 100,000 photos, one core (the least
// busy at the time), alternating processes of before, after and SQLite,
// seven repetitions each, processor time of the main thread; sixteen rounds
// in three series at a load average of 39-62 (no quieter hour came):
//                               fastest repetition    median of repetitions
//   catalog open, before        237-278 ms            242-355 ms
//   catalog open, after         201-238 ms            206-296 ms (one 325)
//   SQLite, one connection      250-320 ms            256-338 ms
//   open / SQLite, before       paired 0.78-1.26x (median of rounds 0.97x)
//   open / SQLite, after        paired 0.69-1.0x (median of rounds 0.82x)
// The open is 8-26% faster (fastest repetitions paired, median 16%; one
// disturbed round the other way). The ratio on a quiet machine is not
// measured: there SQLite took 204-219 ms, and if the open is as little
// slowed by the load as the figures before suggest, it would stand near
// 1.0x there.
// What is left: page clearing of the fresh 1,280-byte photo records (about
// 14% of the open), the first read of the develop records' text in their
// comparison with the last one met (10%, at the memory's speed), and the
// parse of the rest of each record (a call per field through its codec).
//
// Develop records shared by their place (format 9): the records that more
// than one photo holds are listed once ahead of the catalog, and a photo
// names its record by its place in the list. 1,000,000 photos with a cold
// cache, two pairs of processes, format 9 and format 8 alternated, five
// iterations each (medians), 15-core AMD EPYC, load average 21-33:
//                               format 8          format 9
//   snapshot per photo          3,326 B           698 B
//   cold open                   3.32 s, 4.14 s    1.96 s, 1.98 s
//   SQLite, cold                6.78 s, 6.08 s    6.26 s, 6.56 s
// The open waited mostly for the storage (about 1.1-1.7 GB/s here); at
// 100,000 photos the snapshot write took as long as before (2.0-2.4 s
// either way at load 72-76) and the warm open 291-355 ms against 323-520.
//
// Format 8 again (format 9 is read, and written again as 8, but no longer
// written): 1,000,000 photos with a cold cache, two pairs of processes
// alternated with the format 9 code, five iterations each (medians), load
// average 7-25: 2.54 s and 3.04 s against 1.39 s and 2.08 s (SQLite 5.3-6.0
// s). With the disk's reads held to 500 MB/s (ColdOpenBounded, a block-I/O
// control group, as root): 7.17 s, the snapshot alone 6.65 s at that rate;
// SQLite 9.07 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "catalog/internal/blocks.hpp"
#include "catalog/internal/test_support.hpp"
#include "catalog/journal.hpp"
#include "catalog/json_forms.hpp"
#include "catalog/snap_read.hpp"
#include "library_photo.hpp"
#include "pairs.hpp"

#ifdef OMBREVALIS_BENCH_SQLITE
#include <sqlite3.h>

#include "base/parallel.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using catalog::Op;
using catalog::journal::Journal;

catalog::model::Photo photo(std::uint64_t id) { return bench::library_photo(id); }

Op rating(std::uint64_t id, std::uint64_t k) {
  return catalog::ops::SetRating{catalog::model::PhotoId(id), static_cast<std::uint8_t>(k % 6)};
}

std::unique_ptr<catalog::store::FsStore> store_at(const fs::path& dir) {
  return std::make_unique<catalog::store::FsStore>(dir);
}

// Append: commits of `batch` operations until `total` operations are in the
// log of a fresh library (with `own`, also in the library's own log in a
// folder beside it, as the program keeps it in its settings folder); one
// iteration is the whole run.
void BM_Append(benchmark::State& state) {
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  const auto total = static_cast<std::uint64_t>(state.range(1));
  const bool own = state.range(2) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = std::make_unique<catalog::testing::TempDir>();
    auto opened = Journal::open(store_at(dir->path()));
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      return;
    }
    std::optional<Journal> j(std::move(opened->journal));
    if (own) {
      std::filesystem::create_directories(dir->path() / "own");
      j->keep_own_log(store_at(dir->path() / "own"), "library.log", std::nullopt);
    }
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
    ->ArgNames({"batch", "total", "own"})
    ->Args({1, 10'000, 0})
    ->Args({1, 10'000, 1})
    ->Args({100, 10'000, 0})
    ->Args({100, 10'000, 1})
    ->Args({100, 100'000, 0})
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

// drop_cached: asks the system to forget the file's cached pages (the file
// was synced when written), so that the next read comes from the storage.
void drop_cached(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// cold_open_seconds: the library opened from its folder after the pages of
// its snapshot and log were dropped from the cache.
double cold_open_seconds(benchmark::State& state, const fs::path& dir) {
  drop_cached(dir / "catalog.snap");
  drop_cached(dir / "catalog.log");
  return bench::seconds([&] {
    auto opened = Journal::open(store_at(dir));
    if (!opened || opened->report.applied != 2000) state.SkipWithError("open failed");
  });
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

// OwnSnapshotAtAnOpening: what an opening whose copy of the snapshot beside
// the library's own log is missing or stale adds (the first opening of a
// library with this version): the copy written from the opened catalog.
void BM_OwnSnapshotAtAnOpening(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const fs::path& dir = library(photos);
  auto opened = Journal::open(store_at(dir));
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  catalog::testing::TempDir own;
  opened->journal.keep_own_log(store_at(own.path()), "library.log", std::nullopt);
  for (auto _ : state) opened->journal.keep_own_snapshot("library.snap", opened->catalog, false);
  if (opened->journal.own_snapshot_seq() != opened->journal.seq()) state.SkipWithError("the copy was not written");
}
BENCHMARK(BM_OwnSnapshotAtAnOpening)->ArgName("photos")->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// ReadSnapshotWithAlbums: the snapshot of 100,000 photos and 400 albums of
// 5,000 photos each (about 11 MB of album records after the photos, where
// the parts' guessed starts of records fall too), read in parts on the pool.
void BM_ReadSnapshotWithAlbums(benchmark::State& state) {
  constexpr std::uint64_t kPhotos = 100'000;
  catalog::Catalog c;
  for (std::uint64_t id = 1; id <= kPhotos; ++id) (void)c.apply(catalog::ops::AddPhoto{photo(id)});
  for (std::uint64_t a = 1; a <= 400; ++a) {
    catalog::model::Album album;
    album.id = catalog::model::AlbumId{c.next_album()};
    album.name = "Album " + std::to_string(a);
    for (std::uint64_t k = 0; k < 5'000; ++k) album.photos.push_back(catalog::model::PhotoId{1 + (a * 7'919 + k * 13) % kPhotos});
    (void)c.apply(catalog::ops::AddAlbum{std::move(album)});
  }
  const std::string text = catalog::journal::new_library_snapshot(c);
  for (auto _ : state) {
    auto file = catalog::journal::read_snap_file_with(text, catalog::journal::SnapRead::parallel);
    if (!file) state.SkipWithError(file.error().message().c_str());
    benchmark::DoNotOptimize(file->catalog.photos.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["snapshot_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadSnapshotWithAlbums)->Unit(benchmark::kMillisecond)->UseRealTime();

// Snapshot: the synchronous snapshot of an open library (serialisation,
// write, sync, rename and log reset); BesideTheOwnLog: the same with the
// library's own log kept, the snapshot's copy written beside it in the
// same pass (a second folder on the same disk).
void snapshot_bench(benchmark::State& state, bool own_copy) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  catalog::testing::TempDir dir;
  catalog::Catalog cat;
  for (std::uint64_t id = 1; id <= photos; ++id) (void)cat.apply(catalog::ops::AddPhoto{photo(id)});
  fs::create_directories(dir.path() / "library");
  auto opened = Journal::open(store_at(dir.path() / "library"));
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  if (own_copy) {
    fs::create_directories(dir.path() / "own");
    opened->journal.keep_own_log(store_at(dir.path() / "own"), "library.log", std::nullopt);
    opened->journal.keep_own_snapshot("library.snap", opened->catalog, false);
  }
  for (auto _ : state) {
    if (!opened->journal.snapshot(cat)) state.SkipWithError("snapshot failed");
  }
  state.counters["serialize_ms"] = opened->journal.stats().last_snapshot.serialize_ms;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(opened->journal.stats().last_snapshot.bytes));
}
void BM_Snapshot(benchmark::State& state) { snapshot_bench(state, false); }
void BM_SnapshotBesideTheOwnLog(benchmark::State& state) { snapshot_bench(state, true); }
BENCHMARK(BM_Snapshot)->ArgName("photos")->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotBesideTheOwnLog)
    ->ArgName("photos")
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The record line of one operation, and checking it back.
void BM_EncodeDecode(benchmark::State& state) {
  const Op op = catalog::ops::AddPhoto{photo(42)};
  for (auto _ : state) {
    const std::string line = catalog::journal::encode_record(7, op);
    benchmark::DoNotOptimize(catalog::journal::decode_line(line));
  }
}
BENCHMARK(BM_EncodeDecode);

#ifdef OMBREVALIS_BENCH_SQLITE

// One photo as an SQLite row: its columns, with the metadata and the
// develop record as JSON text.
struct SqlRow {
  std::int64_t id = 0;
  std::string path, file_name, kind, format;
  std::int64_t width = 0, height = 0, file_size = 0;
  std::optional<std::string> captured;
  std::string imported, meta;
  std::int64_t rating = 0;
  std::string flag;
  std::optional<std::string> label;
  std::string develop;
};

constexpr const char* kSqlColumns =
    "id, path, file_name, kind, format, width, height, file_size, captured, imported, meta, rating, flag, label, "
    "develop";

// sql_library: a database of `photos` rows in WAL mode, made once per size.
const fs::path& sql_library(std::uint64_t photos) {
  static std::map<std::uint64_t, std::unique_ptr<catalog::testing::TempDir>> made;
  auto& slot = made[photos];
  if (!slot) {
    slot = std::make_unique<catalog::testing::TempDir>();
    sqlite3* db = nullptr;
    if (sqlite3_open((slot->path() / "photos.db").c_str(), &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE photos(id INTEGER PRIMARY KEY, path TEXT, file_name TEXT, kind TEXT, format TEXT, "
                 "width INTEGER, height INTEGER, file_size INTEGER, captured TEXT, imported TEXT, meta TEXT, "
                 "rating INTEGER, flag TEXT, label TEXT, develop TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO photos VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr);
    for (std::uint64_t id = 1; id <= photos; ++id) {
      const auto p = photo(id);
      const std::string meta = json::to_text(p.meta), develop = json::to_text(*p.develop);
      const std::string path = *catalog::model::file_path(p.source);
      const auto text = [&](int column, std::string_view v) {
        sqlite3_bind_text(insert, column, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      };
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(id));
      text(2, path);
      text(3, p.file_name);
      text(4, catalog::model::json_name(p.kind));
      text(5, p.format);
      sqlite3_bind_int64(insert, 6, p.width);
      sqlite3_bind_int64(insert, 7, p.height);
      sqlite3_bind_int64(insert, 8, static_cast<sqlite3_int64>(p.file_size));
      if (p.captured)
        text(9, *p.captured);
      else
        sqlite3_bind_null(insert, 9);
      text(10, p.imported);
      text(11, meta);
      sqlite3_bind_int64(insert, 12, p.rating);
      text(13, json::to_text(p.flag));
      sqlite3_bind_null(insert, 14);
      text(15, develop);
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  return slot->path();
}

std::string column_text(sqlite3_stmt* st, int column) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
  return t ? std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, column))) : std::string();
}

std::optional<std::string> column_optional(sqlite3_stmt* st, int column) {
  if (sqlite3_column_type(st, column) == SQLITE_NULL) return std::nullopt;
  return column_text(st, column);
}

// select_rows: the rows with ids in [first, last] read into `out` through a
// connection of their own; SQLite's message when the database does not
// read. Connections opened side by side on a database in WAL mode may find
// it locked for a moment (its shared-memory index set up by another): each
// waits up to ten seconds for the lock instead of failing at once.
std::optional<std::string> select_rows(const fs::path& file, std::int64_t first, std::int64_t last,
                                       std::vector<SqlRow>& out) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return "open: " + why;
  }
  sqlite3_busy_timeout(db, 10000);
  // Pages read through a mapping of the file rather than copied one by one
  // (as far as SQLite maps by default at most).
  sqlite3_exec(db, "PRAGMA mmap_size=2147418112", nullptr, nullptr, nullptr);
  const std::string sql = std::string("SELECT ") + kSqlColumns + " FROM photos WHERE id BETWEEN ? AND ? ORDER BY id";
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_int64(st, 1, first);
    sqlite3_bind_int64(st, 2, last);
    int r = SQLITE_ROW;
    while ((r = sqlite3_step(st)) == SQLITE_ROW) {
      SqlRow row;
      row.id = sqlite3_column_int64(st, 0);
      row.path = column_text(st, 1);
      row.file_name = column_text(st, 2);
      row.kind = column_text(st, 3);
      row.format = column_text(st, 4);
      row.width = sqlite3_column_int64(st, 5);
      row.height = sqlite3_column_int64(st, 6);
      row.file_size = sqlite3_column_int64(st, 7);
      row.captured = column_optional(st, 8);
      row.imported = column_text(st, 9);
      row.meta = column_text(st, 10);
      row.rating = sqlite3_column_int64(st, 11);
      row.flag = column_text(st, 12);
      row.label = column_optional(st, 13);
      row.develop = column_text(st, 14);
      out.push_back(std::move(row));
    }
    ok = r == SQLITE_DONE;
  }
  std::optional<std::string> failed;
  if (!ok) failed = std::string("select: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return failed;
}

// SqliteOpen: every row loaded into memory, by one connection (parts 1) or
// by one connection per part on the pool (parts 8), as the catalog's
// snapshot is read. resident_B_per_photo as in BM_Open.
void BM_SqliteOpen(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const auto parts = static_cast<std::size_t>(state.range(1));
  const fs::path file = sql_library(photos) / "photos.db";
  double held = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    const double before = resident_bytes();
    state.ResumeTiming();
    std::optional<std::string> failed;
    {
      std::vector<std::vector<SqlRow>> read(parts);
      std::vector<std::optional<std::string>> errors(parts);
      base::parallel_for(parts, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) {
          const auto first = static_cast<std::int64_t>(1 + photos * k / parts);
          const auto last = static_cast<std::int64_t>(photos * (k + 1) / parts);
          read[k].reserve(static_cast<std::size_t>(last - first + 1));
          errors[k] = select_rows(file, first, last, read[k]);
        }
      });
      std::vector<SqlRow> rows;
      if (parts == 1) {
        rows = std::move(read[0]);
      } else {
        rows.reserve(photos);
        for (auto& part : read) std::move(part.begin(), part.end(), std::back_inserter(rows));
      }
      read.clear();
      for (std::size_t k = 0; k < parts && !failed; ++k)
        if (errors[k]) failed = "part " + std::to_string(k + 1) + " of " + std::to_string(parts) + ": " + *errors[k];
      if (!failed && rows.size() != photos)
        failed = std::to_string(rows.size()) + " rows read of " + std::to_string(photos);
      benchmark::DoNotOptimize(rows.data());
      // A failed read ends the row with its error; the timer is not
      // touched after that (Google Benchmark refuses it).
      if (!failed) {
        state.PauseTiming();
        held = resident_bytes() - before;
      }
    }
    if (failed) {
      state.SkipWithError(("SQLite read failed: " + *failed).c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.counters["database_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["resident_B_per_photo"] = held / static_cast<double>(photos);
}
void sqlite_sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"photos", "parts"});
  std::vector<std::int64_t> counts = {100'000};
  if (std::getenv("OMBREVALIS_BENCH_MILLION") != nullptr) counts.push_back(1'000'000);
  for (const auto n : counts) b->Args({n, 1})->Args({n, 8});
}
BENCHMARK(BM_SqliteOpen)->Apply(sqlite_sizes)->Unit(benchmark::kMillisecond)->UseRealTime();

// cold_sqlite_seconds: every row loaded by one connection after the
// database's pages were dropped from the cache.
double cold_sqlite_seconds(benchmark::State& state, std::uint64_t photos) {
  const fs::path file = sql_library(photos) / "photos.db";
  drop_cached(file);
  drop_cached(fs::path(file.string() + "-wal"));
  return bench::seconds([&] {
    std::vector<SqlRow> rows;
    rows.reserve(photos);
    if (auto failed = select_rows(file, 1, static_cast<std::int64_t>(photos), rows))
      state.SkipWithError(("SQLite read failed: " + *failed).c_str());
    else if (rows.size() != photos)
      state.SkipWithError("SQLite read failed: not every row was read");
  });
}

#endif

// cold_open_rows: the iterations of a cold-open benchmark (ours, then the
// SQLite peer's when built in) and their counters.
void cold_open_rows(benchmark::State& state, std::uint64_t photos, const fs::path& dir) {
  std::vector<double> ours, peer;
  for (auto _ : state) {
    const double t = cold_open_seconds(state, dir);
    ours.push_back(t);
    state.SetIterationTime(t);
#ifdef OMBREVALIS_BENCH_SQLITE
    peer.push_back(cold_sqlite_seconds(state, photos));
#endif
  }
  state.counters["open_s"] = bench::median(ours);
  state.counters["snapshot_B_per_photo"] =
      static_cast<double>(fs::file_size(dir / "catalog.snap")) / static_cast<double>(photos);
  if (!peer.empty()) {
    state.counters["sqlite_s"] = bench::median(peer);
    state.counters["open_per_sqlite"] = bench::median(ours) / bench::median(peer);
  }
}

// ColdOpen: the library opened with a cold cache (the snapshot's and the
// log's pages dropped first) and, with SQLite built in, the same photos
// loaded by one SQLite connection with its database's pages dropped,
// alternately in each iteration. The iteration's time is the open's; the
// counters give the medians and their ratio.
void BM_ColdOpen(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  cold_open_rows(state, photos, library(photos));
}
BENCHMARK(BM_ColdOpen)->ArgName("photos")->Apply(sizes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// ColdOpenPages: the cold open of ColdOpen in both page sizes side by side,
// each iteration the open with its records asked for in huge pages, the open
// as the program makes it (small pages) and (with SQLite built in) the SQLite
// read, their order turning with the iteration. The iteration's time is the
// program's open; `huge_per_small` says what huge pages would give on this
// machine.
void BM_ColdOpenPages(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const fs::path& dir = library(photos);
  std::vector<double> huge, small, peer;
  std::int64_t i = 0;
  for (auto _ : state) {
    const auto run = [&](int which) {
      if (which == 2) {
#ifdef OMBREVALIS_BENCH_SQLITE
        peer.push_back(cold_sqlite_seconds(state, photos));
#endif
        return;
      }
      const bool was = catalog::internal::Blocks::ask_huge_pages(which == 0);
      (which == 0 ? huge : small).push_back(cold_open_seconds(state, dir));
      catalog::internal::Blocks::ask_huge_pages(was);
    };
    for (int k = 0; k < 3; ++k) run(static_cast<int>((i + k) % 3));
    ++i;
    state.SetIterationTime(small.back());
  }
  state.counters["open_huge_s"] = bench::median(huge);
  state.counters["open_small_s"] = bench::median(small);
  state.counters["open_s"] = bench::median(small);
  state.counters["huge_per_small"] = bench::median(huge) / bench::median(small);
  if (!peer.empty()) {
    state.counters["sqlite_s"] = bench::median(peer);
    state.counters["open_per_sqlite"] = state.counters["open_s"] / bench::median(peer);
    state.counters["huge_per_sqlite"] = bench::median(huge) / bench::median(peer);
    state.counters["small_per_sqlite"] = bench::median(small) / bench::median(peer);
  }
}
BENCHMARK(BM_ColdOpenPages)->ArgName("photos")->Apply(sizes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

// ReadLimit: the process in a block-I/O control group of its own whose
// reads from the disk under `folder` are held to `bytes_per_second` (a
// laptop's disk rather than the storage of this machine), while it lives;
// the process goes back to where it was after. Needs the right to make
// control groups (root) and the blkio controller (version 1) or the io
// controller (version 2) mounted under /sys/fs/cgroup; `why` says what was
// missing.
class ReadLimit {
 public:
  ReadLimit(const fs::path& folder, std::uint64_t bytes_per_second) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0) {
      why = "can't stat the library folder";
      return;
    }
    // The limit is set on the whole disk, not on a partition of it.
    std::string dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const fs::path sys = fs::path("/sys/dev/block") / dev;
    std::error_code ec;
    if (fs::exists(sys / "partition", ec)) dev = trimmed(read(fs::canonical(sys, ec).parent_path() / "dev"));
    const std::string rate = std::to_string(bytes_per_second);
    for (const auto& [root, rule] :
         {std::pair<fs::path, std::string>{"/sys/fs/cgroup/blkio", "blkio.throttle.read_bps_device"},
          std::pair<fs::path, std::string>{"/sys/fs/cgroup", "io.max"}}) {
      if (!fs::exists(root / "cgroup.procs", ec) || (rule == "io.max" && !fs::exists(root / "cgroup.controllers", ec)))
        continue;
      const fs::path group = root / ("ov-bench-read-limit-" + std::to_string(::getpid()));
      if (!fs::create_directory(group, ec) || !fs::exists(group / rule, ec)) {
        fs::remove(group, ec);
        continue;
      }
      const std::string line = rule == "io.max" ? dev + " rbps=" + rate : dev + " " + rate;
      if (!write(group / rule, line) || !write(group / "cgroup.procs", std::to_string(::getpid()))) {
        fs::remove(group, ec);
        continue;
      }
      from_ = root;
      group_ = group;
      return;
    }
    why = "no control group of block I/O can be made here (root and the blkio or io controller are needed)";
  }
  ~ReadLimit() {
    if (group_.empty()) return;
    (void)write(from_ / "cgroup.procs", std::to_string(::getpid()));
    std::error_code ec;
    fs::remove(group_, ec);
  }
  ReadLimit(const ReadLimit&) = delete;
  ReadLimit& operator=(const ReadLimit&) = delete;
  bool held() const { return !group_.empty(); }
  std::string why;

 private:
  static std::string read(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  static bool write(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }
  fs::path from_, group_;
};

// read_limit_bytes: the bounded read rate, OMBREVALIS_BENCH_READ_MBPS
// megabytes a second (500, a laptop's SATA SSD, when not set).
std::uint64_t read_limit_bytes() {
  const char* mbps = std::getenv("OMBREVALIS_BENCH_READ_MBPS");
  const std::uint64_t mb = mbps && *mbps ? std::strtoull(mbps, nullptr, 10) : 500;
  return (mb ? mb : 500) * 1'000'000;
}

// ColdOpenBounded: ColdOpen with the disk's reads held to a laptop's rate
// (read_limit_bytes, through a block-I/O control group), the SQLite peer
// under the same limit; the files are made before the limit is set.
void BM_ColdOpenBounded(benchmark::State& state) {
  const auto photos = static_cast<std::uint64_t>(state.range(0));
  const fs::path& dir = library(photos);
#ifdef OMBREVALIS_BENCH_SQLITE
  (void)sql_library(photos);
#endif
  ReadLimit limit(dir, read_limit_bytes());
  if (!limit.held()) {
    state.SkipWithError(limit.why.c_str());
    return;
  }
  cold_open_rows(state, photos, dir);
  state.counters["read_MBps_limit"] = static_cast<double>(read_limit_bytes()) / 1e6;
  // What the snapshot alone takes to come in at the limit.
  state.counters["snapshot_at_limit_s"] =
      static_cast<double>(fs::file_size(dir / "catalog.snap")) / static_cast<double>(read_limit_bytes());
}
BENCHMARK(BM_ColdOpenBounded)
    ->ArgName("photos")
    ->Apply(sizes)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
