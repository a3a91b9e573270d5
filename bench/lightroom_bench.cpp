// Reading a Lightroom Classic catalog against SQLite itself, side by side
// (alternating rounds, medians; "ratio" is our time over SQLite's):
// - every row of the 13 catalog tables: read_table against SQLite stepping
//   `SELECT *` and reading every column (aim: ratio at most 1.0);
// - the whole read with XMP inflation, keyword paths and maps:
//   read_with_progress against the same SQLite scan plus zlib inflating the
//   same XMP blobs (aim: ratio at most 1.5), and its peak memory over the
//   file's size (aim: at most 2.5);
// - mapping and commit of every photo into a library (the file import's
//   commit, photos, develop settings, keywords and albums as one undo
//   step), the photos being small stand-in files (aim: at most 3 s on 8
//   cores).
// - a hostile catalog of 200 images, 199 with XMP packets that each
//   announce 16 MiB and pack into 16 KB (3.2 MB in all, 3.2 GB if
//   inflated): the whole read,
//   its time and peak memory (aim: under 1 s and 200 MB), and how many
//   images it named as skipped;
// - careless catalogs (BM_CarelessCatalogs): valid XMP packets of 16 MiB
//   (dc:subject bags of more keywords than the XMP reader takes) packed
//   about 120 to 1, 200 and 475 of them (27 and 64 MB), an image with
//   160,000 keywords, and a 1 GiB sparse file and a 900 MB sparse log that
//   are no catalog: inspection and import, each in a child, their times
//   and peak memory (aim: under 1 s and 200 MB; the sparse files refused
//   at once).
// The catalog is made once by Python's sqlite3 in the catalog's own table
// shape: OMBREVALIS_BENCH_LR_PHOTOS photos (100,000 by default: about
// 600 MB in 4 KB pages, with a committed write-ahead log of about 20 MB).
// SQLite serves this benchmark only; the program reads catalogs itself.
//
// Measured with 100,000 photos on a machine shared by others (load
// average 50-80 on 15 cores; the reads on one pinned core, mapping and
// commit on eight), the old and the new binary one after the other:
// - read_table 0.91 s against SQLite's 0.40 s (2.2-2.3x, as before);
// - the whole read 2.8-3.4 s against 1.26-1.32 s (2.1-2.7x), peak memory
//   2.9x the file, as before;
// - mapping and commit 9.0-11.0 s (12.9-25.3 s before, two alternated
//   pairs), 20 s of processor time.
//   The storable check of the catalog compared each photo's settings with
//   those of every photo before it in the batch (twice: the file import's
//   batch and the Lightroom batch); it finds them by address now. The
//   Camera Raw conversion looks each property up once and notes what it
//   read without copying names (the commit's processor time at 20,000
//   photos: 3.4 s from 4.1 s). Left: developing the photos on eight
//   cores, then the two batch commits and the file import's records on
//   one.
// - Later, at a load of 10-25 (the binary before and after, alternated,
//   four pairs): 100,000 photos 5.7-6.2 s before and 4.9-6.5 s after
//   (median 5.5 s), processor time 17.4-18.1 s before and 14.1-15.9 s
//   after; 20,000
//   photos 1.11 s before and 0.91-0.94 s after (processor time 3.4-3.5 s
//   and 2.6-2.8 s). The file import's photos that start alike share one
//   camera-defaults settings record (found by what the defaults are made
//   of, numbers by their bits, so no zero changes sign), and the tree of
//   a record several images start from is written once, not once per
//   image (it was most of the developing). Left, on one core: the two
//   batch commits (six changes for each photo the file import has just
//   added), resolving the images in catalog order, the summary's maps;
//   short of 3 s.
//
// The reads on eight cores (taskset -c 0-7 of a 15-core AMD EPYC, load
// average 30-60 from other builds and a test suite), the code before these
// changes and after, alternated, three pairs (five for read_table):
// - read_table 0.88-1.48 s before (2.25-2.59x) and 0.40-0.76 s after
//   against SQLite's 0.45-0.62 s: 0.89-1.28x, median 1.14x; at most 1.0x
//   in two pairs at a load of 30, 1.22-1.28x at a load of 63, when the
//   eight cores were not free. The file is
//   read without zeroing its memory first, in 8 MB pieces on all cores
//   (fresh memory is a third of the read: the kernel clears every page);
//   a table's subtrees (up to 64, found down to three levels) are walked
//   side by side, their records joined in key order, and whenever
//   anything about the tree is amiss (a page met twice, a bound passed,
//   any error) the walk in order gives the answer, so rows and errors are
//   those of the walk in order.
// - the whole read 2.33-3.11 s against 3.37-7.72 s before and SQLite plus
//   zlib's 1.27-1.44 s: 1.61-2.41x (2.44-3.78x before); XMP packets are
//   inflated side by side in runs whose announced sizes fit the read's
//   limit, rows made into JSON side by side. Short of 1.5x: the walks and
//   the JSON rows make a fresh allocation per value and per row (malloc
//   and page clearing lead the profile), and the keyword paths, maps and
//   photos are built on one core.
// - peak memory 1.92-1.94x the file (2.88x before): the read hands back
//   the memory of each table's pages once the table is read (the image is
//   allocated on a 2 MiB boundary so pages go back one by one).
// On one core the pieces and the parts are read one after the other; the
// whole read there (taskset -c 3, a core others were using too) took
// 3.82 s against 3.85 s before, so the one-core figures stand as before.
//
// Mapping and commit, later again (taskset -c 0-7, load average 25-60; the
// binary before and after alternated, four pairs): 5.87-8.59 s before
// (processor time 14.8-20.6 s) and 4.52-8.72 s after (13.1-16.2 s); in
// the three pairs at a load under 50, 5.87-8.48 s against 4.52-5.05 s.
// The photos the file import adds now go into the library in one commit
// with the mapping, each record already holding its Lightroom values (one
// record per photo instead of a record and six changes), and only the
// records virtual copies start from are kept aside. A capture time or a
// GPS position the library would refuse sends the import down the old road
// (the file import committed on its own, the mapping refused), so errors
// and what stays in the library are as before. Left on one core (about
// 2.5 s): the file import's records, the one commit (its storable check
// writes every record once), resolving the images in catalog order, the
// summary and letting the catalog's rows go. Letting each image's rows go
// on the workers right after developing it was tried: with the rows made
// on other threads, the frees cost 4-5 s more processor time than they
// saved. Short of 3 s.
// The reads, unchanged, at a load of 60: read_table 0.59 s against 0.52 s
// (1.14x); the whole read 3.65 s against 1.33 s (2.74x), peak 2.23x.
//
// Mapping and commit, later still (taskset -c 2-9, load average 37-65; the
// binary before and after alternated, three pairs): 10.1-20.1 s before
// (processor time 16.5-22.8 s) and 2.71-3.37 s after (3.5-3.8 s); alone at
// a load of 14-22, 2.46-2.95 s. What changed:
// - Most images of a catalog keep the same develop text: each text is
//   converted once for each frame (orientation, shapes, photo kind) and
//   start record, and the images alike share the record it made (the
//   developing was 9.5 s of processor time; the storable check, which looks
//   at a shared record once, got cheaper with it).
// - The file import makes its new records side by side.
// - The records images start from are copied while they are developed,
//   side by side; album members are sorted by positions read once; the
//   summary is written while the catalog takes the changes.
// - The read catalog, the plan and the maps are let go of on a releasing
//   thread after the answer (0.38 s at the end of the commit before).
// Left on one core at 100,000 photos (load 43-58): the file import's
// sequential part 0.3 s, the commit 0.3-0.45 s (the catalog copies the op
// it takes apart, then checks and applies it), resolving images in catalog
// order 0.2-0.3 s, the run's maps 0.12 s, filing the changes 0.11-0.14 s.
// The reads, still unchanged, at a load of 50: read_table 1.00 s against
// 0.81 s (1.23x); the whole read 4.45 s against 1.67 s (2.67x), peak 2.29x.
//
// The reads, later (taskset -c 2-9, eight cores of the 15; the binary
// before and after alternated in one session):
// - read_table, three pairs at a load of 16-19: 0.63-0.71 s before
//   (0.86-0.87x) and 0.32-0.35 s after against SQLite's 0.72-0.83 s:
//   0.41-0.47x, median 0.42x; two more pairs at a load of 30-35,
//   0.23-0.26 s against 0.48 s before (0.35-0.42x against 0.77-0.82x).
//   A table is read into one list of values, text and blobs as views into
//   its pages (payloads gathered from overflow pages and text converted
//   from UTF-16 kept in blocks beside it), instead of a vector per row and
//   a string per value; one-byte varints are read without building an
//   error text.
// - the whole read, four pairs at a load of 23-25: 2.37-2.75 s before
//   (1.58-1.68x, median 1.59x) and 1.72-1.99 s after (1.14-1.25x, median
//   1.19x) against SQLite and zlib's 1.45-1.64 s; at a load of 9-14,
//   1.11-1.29 s (0.75-0.88x); at a load of 30-35 (two more pairs)
//   1.59-2.47 s against 2.09-2.19 s before (1.19-1.53x against 1.50x):
//   under a heavy load the aim of 1.5x is not always kept. Peak memory
//   1.87x the file (1.92x before).
//   Each JSON row is made in its keys' order, with one allocation for its
//   members; the photos are made side by side when every image id is
//   distinct (one by one otherwise, as before); each keyword's path is
//   found once for all its taggings. The pages of tables read whole went
//   back to the system table by table, in tens of thousands of short runs
//   (the tables lie interleaved in the file), each a call that stops every
//   thread: 0.25 s in all. They now go back once the pages waiting
//   outnumber those still in use, in runs that take in the pages given
//   back before, so the later tables go back in a few long runs. Tried:
//   handing the runs back on all cores (slower, the calls contend), and
//   keeping short runs back until their neighbours join them (peak 2.37x),
//   and handing the runs back on a thread of their own while the read
//   goes on (1.71-2.37 s against 1.31-1.54 s, three pairs at a load of
//   31-36; peak 1.93x).
//   Left: most of the processor time is the kernel's, growing the
//   allocator's heaps a page at a time (an mprotect every 4-6 KB of new
//   memory, the threads queueing on the address space's lock) and
//   faulting in the rows' text; the file read itself 0.15-0.35 s.
// - on one core (taskset -c 3, load 20-26, two pairs): read_table
//   1.29-1.40 s before and 0.47-0.53 s after against 0.63-0.68 s
//   (0.75-0.79x, from 1.89-2.12x); the whole read 4.25-5.03 s before and
//   4.19-4.22 s after (2.36-2.60x).
// - mapping and commit, unchanged: 2.06 s before and 2.03-2.25 s after
//   (load 9-11).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing.hpp"
#include "engine/importing/testing.hpp"
#include "engine/lightroom/apply.hpp"
#include "engine/lightroom/catalog.hpp"
#include "engine/lightroom/job.hpp"
#include "engine/lightroom/read.hpp"
#include "engine/lightroom/testing.hpp"
#include "engine/session/memory.hpp"
#include "engine/session/session.hpp"
#include "gui/harness.hpp"
#include "json/value.hpp"
#include "sysmem/sysmem.hpp"
#include "ui/app/app.hpp"
#include "ui/app/lightroom_import.hpp"
#include "ui/state/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double cpu_seconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

constexpr const char* kTables[] = {
    "AgLibraryRootFolder", "AgLibraryFolder", "AgLibraryFile", "Adobe_images", "Adobe_imageDevelopSettings",
    "Adobe_AdditionalMetadata", "AgLibraryKeyword", "AgLibraryKeywordImage", "Adobe_libraryImageDevelopHistoryStep",
    "Adobe_libraryImageDevelopSnapshot", "AgLibraryCollection", "AgLibraryCollectionImage", "AgLibraryCollectionContent"};

// argv: catalog path, photo count. The log is copied while the writing
// connection is still open, so it stays beside the copy uncheckpointed.
constexpr std::string_view kMake = R"PY(
import sqlite3, sys, zlib, struct, random, shutil
path, n, root = sys.argv[1], int(sys.argv[2]), sys.argv[3]
work = path + ".making"
con = sqlite3.connect(work, isolation_level=None)
x = con.execute
x("PRAGMA page_size=4096")
x("PRAGMA journal_mode=WAL")
x("PRAGMA wal_autocheckpoint=0")
x("CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, absolutePath UNIQUE NOT NULL DEFAULT '', name NOT NULL DEFAULT '', relativePathFromCatalog)")
x("CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, pathFromRoot NOT NULL DEFAULT '', rootFolder INTEGER NOT NULL DEFAULT 0, visibility INTEGER)")
x("CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, baseName NOT NULL DEFAULT '', extension NOT NULL DEFAULT '', folder INTEGER NOT NULL DEFAULT 0, idx_filename NOT NULL DEFAULT '', originalFilename NOT NULL DEFAULT '')")
x("CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, captureTime, colorLabels NOT NULL DEFAULT '', copyName, fileFormat NOT NULL DEFAULT 'unset', fileHeight, fileWidth, masterImage INTEGER, orientation, pick NOT NULL DEFAULT 0, rating, rootFile INTEGER NOT NULL DEFAULT 0)")
x("CREATE TABLE Adobe_imageDevelopSettings (id_local INTEGER PRIMARY KEY, image INTEGER, text)")
x("CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, image INTEGER NOT NULL DEFAULT 0, xmp NOT NULL DEFAULT '')")
x("CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, name, parent INTEGER)")
x("CREATE TABLE AgLibraryKeywordImage (id_local INTEGER PRIMARY KEY, image INTEGER NOT NULL DEFAULT 0, tag INTEGER NOT NULL DEFAULT 0)")
x("CREATE TABLE Adobe_libraryImageDevelopHistoryStep (id_local INTEGER PRIMARY KEY, image INTEGER, name, text)")
x("CREATE TABLE Adobe_libraryImageDevelopSnapshot (id_local INTEGER PRIMARY KEY, image INTEGER, name, text)")
x("CREATE TABLE AgLibraryCollection (id_local INTEGER PRIMARY KEY, creationId NOT NULL DEFAULT '', name NOT NULL DEFAULT '', parent INTEGER, systemOnly NOT NULL DEFAULT '')")
x("CREATE TABLE AgLibraryCollectionImage (id_local INTEGER PRIMARY KEY, collection INTEGER NOT NULL DEFAULT 0, image INTEGER NOT NULL DEFAULT 0, positionInCollection)")
x("CREATE TABLE AgLibraryCollectionContent (id_local INTEGER PRIMARY KEY, collection INTEGER, content, owningModule)")
rng = random.Random(59)
x("BEGIN")
x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Pictures', NULL)", (root,))
for f in range(1, 201): x("INSERT INTO AgLibraryFolder VALUES (?, ?, ?, 1, NULL)", (f, "F%d" % f, "%04d/" % f))
for k in range(1, 2001): x("INSERT INTO AgLibraryKeyword VALUES (?, ?, ?, ?)", (k, "K%d" % k, "word%d" % k, (k // 10) or None))
for c in range(1, 101): x("INSERT INTO AgLibraryCollection VALUES (?, 'com.adobe.ag.library.collection', ?, NULL, 0)", (c, "Album %d" % c))
known = ("Blacks2012 BlueHue BlueSaturation ColorGradeBlending ColorGradeGlobalHue ColorGradeGlobalLum ColorGradeGlobalSat "
         "ColorGradeHighlightLum ColorGradeMidtoneHue ColorGradeMidtoneLum ColorGradeMidtoneSat ColorGradeShadowLum "
         "ColorNoiseReduction ColorNoiseReductionDetail ColorNoiseReductionSmoothness Contrast2012 DefringeGreenAmount "
         "DefringeGreenHueHi DefringeGreenHueLo DefringePurpleAmount DefringePurpleHueHi DefringePurpleHueLo Exposure2012 "
         "GrainAmount GrainFrequency GrainSize GreenHue GreenSaturation Highlights2012 LensManualDistortionAmount "
         "LuminanceNoiseReductionContrast LuminanceNoiseReductionDetail LuminanceSmoothing ParametricDarks "
         "ParametricHighlightSplit ParametricHighlights ParametricLights ParametricMidtoneSplit ParametricShadowSplit "
         "ParametricShadows PerspectiveAspect PerspectiveHorizontal PerspectiveRotate PerspectiveScale PerspectiveVertical "
         "PostCropVignetteAmount PostCropVignetteFeather PostCropVignetteMidpoint PostCropVignetteRoundness RedHue "
         "RedSaturation ShadowTint Shadows2012 SharpenDetail SharpenEdgeMasking SharpenRadius Sharpness SplitToningBalance "
         "SplitToningHighlightHue SplitToningHighlightSaturation SplitToningShadowHue SplitToningShadowSaturation "
         "VignetteAmount VignetteMidpoint Whites2012 Clarity2012 Temperature Tint Vibrance Saturation").split()
# A develop text as Lightroom writes one: known settings with small values,
# a few it keeps for itself, and a tone curve.
settings = ("s = { " + ", ".join("%s = %d" % (k, (i * 7) % 41 - 20) for i, k in enumerate(known)) +
            ", ProcessVersion = \"11.0\", WhiteBalance = \"As Shot\", CameraProfile = \"Adobe Standard\"" +
            ", ToneCurvePV2012 = { 0, 0, 64, 60, 128, 132, 192, 196, 255, 255 }" +
            ", ".join([""] + ["LrInternal%d = %d" % (i, i) for i in range(8)]) + " }")
words = ["sky", "tree", "stone", "river", "light", "shade", "north", "south"]
def xmp(i):
  body = "<x:xmpmeta xmlns:x='adobe:ns:meta/'>" + "".join("<v%d>%s %d</v%d>" % (k, rng.choice(words), rng.randrange(10**6), k) for k in range(60)) + "</x:xmpmeta>"
  b = body.encode()
  return struct.pack(">I", len(b)) + zlib.compress(b)
for i in range(1, n + 1):
  x("INSERT INTO AgLibraryFile VALUES (?, ?, ?, 'CR2', ?, ?, ?)", (i, "FI%d" % i, "IMG_%06d" % i, 1 + i % 200, "IMG_%06d.CR2" % i, "IMG_%06d.CR2" % i))
  x("INSERT INTO Adobe_images VALUES (?, ?, '2024-05-31T10:00:00.12', 'Red', NULL, 'RAW', 4000, 6000, NULL, 'AB', ?, ?, ?)", (i, "UUID-%d" % i, i % 3 - 1, i % 6, i))
  x("INSERT INTO Adobe_imageDevelopSettings VALUES (?, ?, ?)", (i, i, settings))
  x("INSERT INTO Adobe_AdditionalMetadata VALUES (?, ?, ?, ?)", (i, "M%d" % i, i, xmp(i)))
  for s in range(2):
    x("INSERT INTO Adobe_libraryImageDevelopHistoryStep VALUES (NULL, ?, ?, ?)", (i, "Step %d" % s, settings[: 800]))
  x("INSERT INTO Adobe_libraryImageDevelopSnapshot VALUES (NULL, ?, 'Before', ?)", (i, settings[: 400]))
  x("INSERT INTO AgLibraryKeywordImage VALUES (NULL, ?, ?)", (i, 1 + i % 2000))
  x("INSERT INTO AgLibraryCollectionImage VALUES (NULL, ?, ?, ?)", (1 + i % 100, i, "p%d" % i))
  if i % 20000 == 0:
    x("COMMIT")
    x("PRAGMA wal_checkpoint(TRUNCATE)")
    x("BEGIN")
x("COMMIT")
x("PRAGMA wal_checkpoint(TRUNCATE)")
x("BEGIN")
for c in range(1, 101): x("INSERT INTO AgLibraryCollectionContent VALUES (NULL, ?, 'sort', 'ag.library')", (c,))
for i in range(1, n + 1, max(1, n // 3000)):
  x("UPDATE Adobe_imageDevelopSettings SET text = ? WHERE id_local = ?", (settings + " -- edited", i))
x("COMMIT")
shutil.copy(work, path)
shutil.copy(work + "-wal", path + "-wal")
con.close()
)PY";

// OMBREVALIS_BENCH_LR_KEEP names a folder where the catalog is made once
// and kept for later runs (it takes about a minute to make); by default it
// is made in a temporary folder and removed.
struct Catalog {
  base::testing::TempDir dir{"ov-bench-lrcat"};
  fs::path home = kept_folder().empty() ? dir.path() : kept_folder();
  fs::path path = home / "Bench.lrcat";
  fs::path photos = home / "photos";
  int count = 0;
  std::uint64_t bytes = 0;
  static fs::path kept_folder() {
    const char* env = std::getenv("OMBREVALIS_BENCH_LR_KEEP");
    return env && *env ? fs::path(env) : fs::path();
  }
  Catalog() {
    const char* env = std::getenv("OMBREVALIS_BENCH_LR_PHOTOS");
    count = std::atoi(env && *env ? env : "100000");
    const fs::path made = home / ("made-" + std::to_string(count));
    if (!fs::exists(made)) {
      fs::create_directories(home);
      base::testing::write_file(dir / "make.py", kMake);
      base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + path.string() + "' " +
                         std::to_string(count) + " '" + photos.string() + "/'");
      if (!kept_folder().empty()) base::testing::write_file(made, "");
    }
    std::error_code ec;
    bytes = fs::file_size(path, ec) + fs::file_size(path.string() + "-wal", ec);
  }
};

const Catalog& catalog() {
  static const Catalog c;
  return c;
}

// Registered first: the child a read runs in starts from this process's
// memory, which the large catalog's reads would swell.
void BM_XmpBombs200x16MiB(benchmark::State& state);
BENCHMARK(BM_XmpBombs200x16MiB)->Iterations(1)->Unit(benchmark::kMillisecond);
void BM_CarelessCatalogs(benchmark::State& state);
BENCHMARK(BM_CarelessCatalogs)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);

// SQLite's scan of one table, reading every column; calls `blob` with each
// blob of column `xmp_column` (-1: none).
template <class Blob>
std::size_t sqlite_scan(sqlite3* db, const char* table, Blob&& blob) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = std::string("SELECT * FROM ") + table;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return 0;
  const int columns = sqlite3_column_count(st);
  int xmp = -1;
  for (int c = 0; c < columns; ++c) {
    if (std::string_view(sqlite3_column_name(st, c)) == "xmp") xmp = c;
  }
  std::size_t cells = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < columns; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(st, c)); break;
        case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st, c)); break;
        case SQLITE_TEXT: benchmark::DoNotOptimize(sqlite3_column_text(st, c)); break;
        case SQLITE_BLOB: {
          const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, c));
          const int n = sqlite3_column_bytes(st, c);
          if (c == xmp) blob(p, static_cast<std::size_t>(n));
          benchmark::DoNotOptimize(p);
          break;
        }
        default: break;
      }
      ++cells;
    }
  }
  sqlite3_finalize(st);
  return cells;
}

std::size_t sqlite_all(const fs::path& path, bool inflate) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 0;
  std::size_t cells = 0;
  std::vector<std::uint8_t> out;
  for (const char* t : kTables) {
    cells += sqlite_scan(db, t, [&](const std::uint8_t* p, std::size_t n) {
      if (!inflate || n < 4) return;
      uLongf size = (uLongf{p[0]} << 24) | (uLongf{p[1]} << 16) | (uLongf{p[2]} << 8) | p[3];
      out.resize(size);
      uncompress(out.data(), &size, p + 4, static_cast<uLong>(n - 4));
    });
  }
  sqlite3_close(db);
  return cells;
}

void BM_TablesAgainstSqlite(benchmark::State& state) {
  const Catalog& c = catalog();
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      auto t = Clock::now();
      auto db = engine::lightroom_catalog::open_catalog(c.path.string());
      if (!db) {
        state.SkipWithError(db.error().c_str());
        return;
      }
      std::size_t cells = 0;
      for (const char* name : kTables) {
        const auto* table = db->table(name);
        if (!table) continue;
        auto rows = db->read_table(table->root, table->columns.size());
        if (rows) cells += rows->size() * table->columns.size();
      }
      benchmark::DoNotOptimize(cells);
      ours.push_back(seconds_since(t));
      t = Clock::now();
      benchmark::DoNotOptimize(sqlite_all(c.path, false));
      theirs.push_back(seconds_since(t));
    }
  }
  state.counters["ours_s"] = median(ours);
  state.counters["sqlite_s"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
}
BENCHMARK(BM_TablesAgainstSqlite)->Iterations(1)->Unit(benchmark::kMillisecond);

// in_child: `work` (which gives a value of plain bytes) run in a child
// process, its value brought back.
template <class T, class Work>
T in_child(Work&& work) {
  int fd[2];
  if (::pipe(fd) != 0) return T{};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fd[0]);
    const T out = work();
    (void)!::write(fd[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(fd[1]);
  T out{};
  (void)!::read(fd[0], &out, sizeof out);
  ::close(fd[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// timed_in_child: `work` run in a child process: its time (-1 when it
// answered false) and the child's peak resident size in KiB.
template <class Work>
std::pair<double, long> timed_in_child(Work&& work) {
  return in_child<std::pair<double, long>>([&] {
    const auto t = Clock::now();
    const bool ok = work();
    const double s = ok ? seconds_since(t) : -1;
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return std::pair<double, long>{s, use.ru_maxrss};
  });
}

// One whole read in a child process: its time and its peak resident size.
std::pair<double, long> read_in_child(const fs::path& path) {
  return timed_in_child([&] {
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> total{0}, done{0};
    return engine::lightroom_catalog::read_with_progress(path.string(), cancel, total, done).has_value();
  });
}

// Catalogs that cost what careless input costs, inspected and imported
// (into a library in memory) in a child each: their times and peak
// resident sizes (aim: inspection and import each under 1 s and 200 MB
// for the XMP packed just under the tightest ratio read; the large file
// that is not a catalog refused at once, the large log without a header
// ignored from its first bytes).
struct Careless {
  const char* name;
  const char* variant;  // of the hostile catalog maker; none: a sparse file
  const char* count;
  bool wal = false;  // a sparse 900 MB log beside a small catalog
  bool refused = false;
};
constexpr Careless kCareless[] = {
    {"subjects200 (27 MB)", "subjects", "200"},
    {"subjects475 (64 MB)", "subjects", "475"},
    {"keywords160000", "keywords", "160000"},
    {"sparse 1 GiB", nullptr, nullptr, false, true},
    {"sparse 900 MB log (no header: ignored)", "deep64", nullptr, true, false},
};

void BM_CarelessCatalogs(benchmark::State& state) {
  static base::testing::TempDir dir("ov-bench-lrcareless");
  const Careless& c = kCareless[state.range(0)];
  state.SetLabel(c.name);
  const fs::path cat = dir / ("c" + std::to_string(state.range(0)) + ".lrcat");
  if (!fs::exists(cat)) {
    if (c.variant) {
      base::testing::write_file(dir / "make.py", engine::lightroom_catalog::testing::kHostileCatalog);
      base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' " + c.variant + " " +
                         (c.count ? c.count : ""));
    } else {
      base::testing::write_file(cat, "");
      fs::resize_file(cat, std::uint64_t{1} << 30);
    }
    if (c.wal) {
      base::testing::write_file(cat.string() + "-wal", "");
      fs::resize_file(cat.string() + "-wal", 900u << 20);
    }
  }
  std::vector<double> inspect_s, import_s;
  long inspect_kb = 0, import_kb = 0;
  bool as_expected = true;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      const auto [si, ki] = timed_in_child([&] {
        std::atomic<bool> cancel{false};
        std::atomic<std::uint64_t> total{0}, done{0};
        auto read = engine::lightroom_catalog::read_validated(cat.string(), cancel, total, done,
                                                              engine::lightroom_catalog::XmpText::CheckOnly);
        return read.has_value() != c.refused;
      });
      const auto [sm, km] = timed_in_child([&] {
        engine::Session session;
        auto done = engine::lightroom_catalog::import(session, cat.string(), false);
        return done.has_value() != c.refused;
      });
      as_expected = as_expected && si >= 0 && sm >= 0;
      inspect_s.push_back(si);
      import_s.push_back(sm);
      inspect_kb = std::max(inspect_kb, ki);
      import_kb = std::max(import_kb, km);
    }
  }
  if (!as_expected) state.SkipWithError("an inspection or import did not end as it should");
  state.counters["inspect_s"] = median(inspect_s);
  state.counters["inspect_peak_MiB"] = static_cast<double>(inspect_kb) / 1024.0;
  state.counters["import_s"] = median(import_s);
  state.counters["import_peak_MiB"] = static_cast<double>(import_kb) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(cat)) / (1 << 20);
}

// make_sparse: the sparse catalog of `count` images in `dir`, the files of
// the first 1,000 in dir/photos.
void make_sparse(const fs::path& dir, const fs::path& cat, int count) {
  const fs::path photos = dir / "photos";
  base::testing::write_file(dir / "make.py", engine::lightroom_catalog::testing::sparse_catalog());
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' '" + photos.string() + "/' " +
                     std::to_string(count));
  for (int f = 1; f <= 200; ++f) {
    char folder[16];
    std::snprintf(folder, sizeof folder, "%04d", f);
    fs::create_directories(photos / folder);
  }
  for (int i = 1; i <= 1000; ++i) {
    char name[40];
    std::snprintf(name, sizeof name, "%04d/IMG_%06d.JPG", 1 + i % 200, i);
    base::testing::write_file(photos / name, engine::testing::photo_text("2024-05-31T10:00:00", std::to_string(i)));
  }
}

// resident_kib: a line of /proc/self/status, in KiB.
long resident_kib(std::string_view field) {
  const std::string status = base::testing::read_file("/proc/self/status");
  const std::size_t at = status.find(std::string(field) + ":");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + field.size() + 1);
}

// Rise: what a child's work took: its time (-1 when it answered false),
// its processor time, and how far its peak resident size rose above what
// the child held when the work began (KiB).
struct Rise {
  double s = 0, cpu_s = 0;
  long kib = 0;
};

template <class Work>
Rise rise_in_child(Work&& work) {
  return in_child<Rise>([&] {
    // As the program does: what is let go of goes back to the system.
    engine::memory::set_release_hook(sysmem::release_free_memory);
    base::testing::write_file("/proc/self/clear_refs", "5");  // the peak from here
    const long base = resident_kib("VmRSS");
    const double cpu = cpu_seconds();
    const auto t = Clock::now();
    const bool ok = work();
    return Rise{ok ? seconds_since(t) : -1, cpu_seconds() - cpu, resident_kib("VmHWM") - base};
  });
}

// sparse_in: the sparse catalog of OMBREVALIS_BENCH_LR_SPARSE images (else
// `count`) in `dir`, made once; its path and count.
std::pair<fs::path, int> sparse_in(const base::testing::TempDir& dir, const char* count) {
  const char* env = std::getenv("OMBREVALIS_BENCH_LR_SPARSE");
  const int n = std::atoi(env && *env ? env : count);
  const fs::path cat = dir / "Sparse.lrcat";
  if (!fs::exists(cat)) make_sparse(dir.path(), cat, n);
  return {cat, n};
}

// BM_SparseCatalog: the 50,000-image catalog's read (the reader's own
// peak), its preparation (read, file import prepared, archive staged) and
// its whole import into a library folder, each in a child: time,
// processor time and the rise of the peak resident size.
void BM_SparseCatalog(benchmark::State& state) {
  static base::testing::TempDir dir("ov-bench-lrsparse");
  const auto [cat, count] = sparse_in(dir, "50000");
  std::vector<double> read_s, prepare_s, import_s, import_cpu;
  long read_kb = 0, prepare_kb = 0, import_kb = 0;
  bool ok = true;
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r) {
      const Rise read = rise_in_child([&] {
        std::atomic<bool> cancel{false};
        std::atomic<std::uint64_t> total{0}, done{0};
        return engine::lightroom_catalog::read_with_progress(cat.string(), cancel, total, done).has_value();
      });
      const Rise prepared = rise_in_child([&] {
        engine::Session session;
        session.prober = engine::testing::FakeProber().hook();
        auto job = engine::lightroom_job::LightroomJob::create(session, cat, false);
        std::atomic<bool> cancel{false};
        return job && job->prepare(cancel).has_value();
      });
      const fs::path lib = dir / "Lib";
      const Rise imported = rise_in_child([&] {
        engine::Session session;
        session.prober = engine::testing::FakeProber().hook();
        if (!session.open_library(lib.string(), false)) return false;
        return engine::lightroom_catalog::import(session, cat.string(), false).has_value();
      });
      std::error_code ec;
      fs::remove_all(lib, ec);
      ok = ok && read.s >= 0 && prepared.s >= 0 && imported.s >= 0;
      read_s.push_back(read.s);
      prepare_s.push_back(prepared.s);
      import_s.push_back(imported.s);
      import_cpu.push_back(imported.cpu_s);
      read_kb = std::max(read_kb, read.kib);
      prepare_kb = std::max(prepare_kb, prepared.kib);
      import_kb = std::max(import_kb, imported.kib);
    }
  }
  if (!ok) state.SkipWithError("a read or import of the sparse catalog failed");
  state.counters["read_s"] = median(read_s);
  state.counters["read_peak_MiB"] = static_cast<double>(read_kb) / 1024.0;
  state.counters["prepare_s"] = median(prepare_s);
  state.counters["prepare_peak_MiB"] = static_cast<double>(prepare_kb) / 1024.0;
  state.counters["import_s"] = median(import_s);
  state.counters["import_peak_MiB"] = static_cast<double>(import_kb) / 1024.0;
  state.counters["import_cpu_s"] = median(import_cpu);
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(cat)) / (1 << 20);
  state.counters["photos"] = count;
}
BENCHMARK(BM_SparseCatalog)->Iterations(1)->Unit(benchmark::kMillisecond);

// thread_cpu_seconds: the processor time of the calling thread.
double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Framed: the window's import of a catalog in a child: its time, the
// longest frame (wall and the window thread's processor time), the frames
// run, the rise of the peak resident size above what the window held
// before, and what it held after (the memory let go of given back).
struct Framed {
  double s = -1, longest_ms = 0, longest_cpu_ms = 0;
  long frames = 0, peak_kib = 0, after_kib = 0;
};

Framed import_in_window(const fs::path& cat, const fs::path& lib, bool recent) {
  return in_child<Framed>([&] {
    engine::memory::set_release_hook(sysmem::release_free_memory);
    Framed out;
    ui::OmbrevalisApp app;
    app.state.docking = ui::docking::Workspace::default_workspace();
    app.session.prober = engine::testing::FakeProber().hook();
    if (!app.session.open_library(lib.string(), false)) return out;
    gui::testing::HarnessOptions o;
    o.size = gui::vec2(1280, 800);
    o.accessibility = false;
    gui::testing::Harness h(o, [&](gui::Ui& ui) {
      app.logic(ui.ctx());
      app.ui(ui);
    });
    if (recent) {
      (void)app.session.execute("view.photoGrid", json::Value(json::Object{}));
      (void)app.session.execute("library.source", json::Value(json::Object{{"kind", json::Value("recentlyAdded")}}));
    }
    for (int i = 0; i < 5; ++i) h.step();
    engine::lightroom_catalog::wait_for_releases();
    sysmem::release_free_memory();
    base::testing::write_file("/proc/self/clear_refs", "5");
    const long base = resident_kib("VmRSS");
    const auto t = Clock::now();
    auto started = ui::lightroom_import::command(app, "library.importLightroom",
                                                 json::Value(json::Object{{"path", json::Value(cat.string())}}));
    const auto step = [&] {
      const auto f = Clock::now();
      const double cpu = thread_cpu_seconds();
      h.step();
      out.longest_ms = std::max(out.longest_ms, seconds_since(f) * 1e3);
      out.longest_cpu_ms = std::max(out.longest_cpu_ms, (thread_cpu_seconds() - cpu) * 1e3);
      ++out.frames;
    };
    while (started && app.lightroom && seconds_since(t) < 600) step();
    const bool ok = started && !app.lightroom && app.lightroom_status && !app.lightroom_status->find("error");
    if (ok) out.s = seconds_since(t);
    // The frames that show the photos and the toast.
    for (int i = 0; i < 10; ++i) step();
    out.peak_kib = resident_kib("VmHWM") - base;
    engine::lightroom_catalog::wait_for_releases();
    out.after_kib = resident_kib("VmRSS") - base;
    return out;
  });
}

// BM_SparseCatalogInTheWindow: the sparse catalog (OMBREVALIS_BENCH_LR_SPARSE
// images, 1,000 of their files there; 200,000 by default) imported in the
// window, its frames stepped as the window steps them, shown in the
// library's view as it opens (all photos) and in the grid of Recently
// Added, a round of each: the time, the longest frame of either (from the
// start through ten frames after the end), the peak's rise and what stays
// (aim: a peak within a few hundred MB above what the library itself comes
// to hold, no frame over 100 ms).
void BM_SparseCatalogInTheWindow(benchmark::State& state) {
  static base::testing::TempDir dir("ov-bench-lrwindow");
  const auto [cat, count] = sparse_in(dir, "200000");
  std::vector<double> times;
  double longest_all = 0, longest_recent = 0, longest_cpu = 0;
  long peak = 0, after = 0, frames = 0;
  bool ok = true;
  for (auto _ : state) {
    for (const bool recent : {false, true}) {
      const fs::path lib = dir / "Lib";
      const Framed f = import_in_window(cat, lib, recent);
      std::error_code ec;
      fs::remove_all(lib, ec);
      ok = ok && f.s >= 0;
      times.push_back(f.s);
      (recent ? longest_recent : longest_all) = f.longest_ms;
      longest_cpu = std::max(longest_cpu, f.longest_cpu_ms);
      peak = std::max(peak, f.peak_kib);
      after = std::max(after, f.after_kib);
      frames = std::max(frames, f.frames);
    }
  }
  if (!ok) state.SkipWithError("the window's import of the sparse catalog failed");
  state.counters["import_s"] = median(times);
  state.counters["longest_frame_ms"] = longest_all;
  state.counters["longest_frame_recent_ms"] = longest_recent;
  state.counters["longest_frame_cpu_ms"] = longest_cpu;
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["peak_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["after_MiB"] = static_cast<double>(after) / 1024.0;
  state.counters["photos"] = count;
}
BENCHMARK(BM_SparseCatalogInTheWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WholeReadAgainstSqliteAndZlib(benchmark::State& state) {
  const Catalog& c = catalog();
  std::vector<double> ours, theirs;
  long peak_kb = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      const auto [s, kb] = read_in_child(c.path);
      if (s < 0) {
        state.SkipWithError("the catalog did not read");
        return;
      }
      ours.push_back(s);
      peak_kb = std::max(peak_kb, kb);
      const auto t = Clock::now();
      benchmark::DoNotOptimize(sqlite_all(c.path, true));
      theirs.push_back(seconds_since(t));
    }
  }
  state.counters["ours_s"] = median(ours);
  state.counters["sqlite_zlib_s"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
  state.counters["peak_over_file"] = static_cast<double>(peak_kb) * 1024.0 / static_cast<double>(c.bytes);
}
BENCHMARK(BM_WholeReadAgainstSqliteAndZlib)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_XmpBombs200x16MiB(benchmark::State& state) {
  static base::testing::TempDir dir("ov-bench-lrbombs");
  const fs::path cat = dir / "Bombs.lrcat";
  if (!fs::exists(cat)) {
    base::testing::write_file(dir / "make.py", engine::lightroom_catalog::testing::kHostileCatalog);
    base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' bombs");
  }
  std::vector<double> times;
  long peak_kb = 0;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      const auto [s, kb] = read_in_child(cat);
      if (s < 0) {
        state.SkipWithError("the catalog did not read");
        return;
      }
      times.push_back(s);
      peak_kb = std::max(peak_kb, kb);
    }
  }
  // What the read names as skipped, read once more here.
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> total{0}, done{0};
  auto model = engine::lightroom_catalog::read_with_progress(cat.string(), cancel, total, done);
  std::size_t skipped = 0;
  if (model) {
    skipped = static_cast<std::size_t>(std::count_if(model->warnings.begin(), model->warnings.end(), [](const std::string& w) {
      return w.find("XMP skipped") != std::string::npos;
    }));
  }
  state.counters["read_s"] = median(times);
  state.counters["peak_MiB"] = static_cast<double>(peak_kb) / 1024.0;
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(cat)) / (1 << 20);
  state.counters["skipped"] = static_cast<double>(skipped);
}

// The stand-in photo files the catalog names, made once.
void make_photos(const Catalog& c) {
  static const bool made = [&] {
    for (int f = 1; f <= 200; ++f) {
      char folder[16];
      std::snprintf(folder, sizeof folder, "%04d", f);
      fs::create_directories(c.photos / folder);
    }
    for (int i = 1; i <= c.count; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "%04d/IMG_%06d.CR2", 1 + i % 200, i);
      base::testing::write_file(c.photos / name, engine::testing::photo_text("2024-05-31T10:00:00", std::to_string(i)));
    }
    return true;
  }();
  (void)made;
}

void BM_MapAndCommit(benchmark::State& state) {
  const Catalog& c = catalog();
  make_photos(c);
  std::vector<double> times, cpu_times;
  std::size_t photos = 0;
  for (auto _ : state) {
    for (int r = 0; r < 3; ++r) {
      engine::Session session;
      session.prober = engine::testing::FakeProber().hook();
      auto job = engine::lightroom_job::LightroomJob::create(session, c.path, false);
      if (!job) {
        state.SkipWithError(job.error().message().c_str());
        return;
      }
      std::atomic<bool> cancel{false};
      auto prepared = job->prepare(cancel);
      if (!prepared) {
        state.SkipWithError(prepared.error().message().c_str());
        return;
      }
      const double cpu = cpu_seconds();
      const auto t = Clock::now();
      auto done = engine::lightroom_job::commit_prepared(session, std::move(*prepared));
      times.push_back(seconds_since(t));
      cpu_times.push_back(cpu_seconds() - cpu);
      if (!done) {
        state.SkipWithError(done.error().message().c_str());
        return;
      }
      photos = session.catalog.photos().size();
    }
  }
  state.counters["commit_s"] = median(times);
  // The processor time of all its threads, less swayed by a busy machine.
  state.counters["commit_cpu_s"] = median(cpu_times);
  state.counters["photos"] = static_cast<double>(photos);
}
BENCHMARK(BM_MapAndCommit)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

