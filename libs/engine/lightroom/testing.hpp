// Catalog makers for the Lightroom tests and benchmarks, run by Python's
// sqlite3 in the catalog's own table shape.
//
//   base::testing::write_file(dir / "make.py", kHostileCatalog);
//   base::testing::run("python3 make.py Bombs.lrcat bombs");
#pragma once

#include <atomic>
#include <cerrno>
#include <string>
#include <string_view>

#include "catalog/internal/fs.hpp"

namespace engine::lightroom_catalog::testing {

// DiskFills: a disk that fills once the library's log holds one record:
// every write after it fails with ENOSPC. Installed while it lives.
//
//   DiskFills full;   // the next library writes fail after the first log record
struct DiskFills : catalog::internal::FsHook {
  std::atomic<int> logs{0};
  std::atomic<bool> full{false};
  DiskFills() { catalog::internal::set_fs_hook(this); }
  ~DiskFills() override { catalog::internal::set_fs_hook(nullptr); }
  DiskFills(const DiskFills&) = delete;
  DiskFills& operator=(const DiskFills&) = delete;
  int before(catalog::internal::FsStep step, const std::filesystem::path& path) override {
    if (step != catalog::internal::FsStep::write) return 0;
    if (path.filename() == "catalog.log" && ++logs > 1) full = true;
    return full ? ENOSPC : 0;
  }
};

// kLightroomTables: Python lines that make the root folder, folder, file
// and image tables as Lightroom Classic declares them, through `x` (the
// connection's execute), for a maker to go on from.
inline constexpr std::string_view kLightroomTables = R"PY(
x("CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, absolutePath UNIQUE NOT NULL DEFAULT '', name NOT NULL DEFAULT '', relativePathFromCatalog)")
x("CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, pathFromRoot NOT NULL DEFAULT '', rootFolder INTEGER NOT NULL DEFAULT 0, visibility INTEGER)")
x("CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, baseName NOT NULL DEFAULT '', extension NOT NULL DEFAULT '', folder INTEGER NOT NULL DEFAULT 0, idx_filename NOT NULL DEFAULT '', originalFilename NOT NULL DEFAULT '')")
x("CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, captureTime, colorLabels NOT NULL DEFAULT '', copyName, fileFormat NOT NULL DEFAULT 'unset', fileHeight, fileWidth, masterImage INTEGER, orientation, pick NOT NULL DEFAULT 0, rating, rootFile INTEGER NOT NULL DEFAULT 0)")
)PY";

// sparse_catalog: the maker of a catalog of many images as Lightroom
// writes their rows, in 200 folders ("0001/" …), without XMP, develop
// settings or history (about 140 bytes an image); argv catalog, photo
// folder (ending "/"), count. Image i names IMG_{i:06}.JPG in folder
// 1 + i % 200.
inline constexpr std::string_view kSparseHead = R"PY(
import sqlite3, sys
cat, photos, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
con = sqlite3.connect(cat, isolation_level=None)
x = con.execute
)PY";
inline constexpr std::string_view kSparseRows = R"PY(
x("BEGIN")
x("INSERT INTO AgLibraryRootFolder VALUES (1, 'R1', ?, 'Pictures', NULL)", (photos,))
for f in range(1, 201):
  x("INSERT INTO AgLibraryFolder VALUES (?, ?, ?, 1, NULL)", (f, "F%d" % f, "%04d/" % f))
for i in range(1, n + 1):
  x("INSERT INTO AgLibraryFile VALUES (?, ?, ?, 'JPG', ?, ?, ?)", (i, "FI%d" % i, "IMG_%06d" % i, 1 + i % 200, "IMG_%06d.JPG" % i, "IMG_%06d.JPG" % i))
  x("INSERT INTO Adobe_images VALUES (?, ?, '2024-05-31T10:00:00', '', NULL, 'JPG', 4000, 6000, NULL, 'AB', 0, ?, ?)", (i, "UUID-%d" % i, i % 6, i))
x("COMMIT")
con.close()
)PY";
inline std::string sparse_catalog() {
  return std::string(kSparseHead) + std::string(kLightroomTables) + std::string(kSparseRows);
}

// kHostileCatalog: argv path, variant, and for some variants a count.
// Catalogs whose sizes are out of proportion to their files: XMP packets
// that inflate to the most one may or that pack far tighter than text
// does, valid XMP packets packed just under the tightest ratio read,
// keyword trees that loop or go deeper than 64 levels, keyword paths
// repeated past the import's bound, an image with thousands of keywords.
inline constexpr std::string_view kHostileCatalog = R"PY(
import sqlite3, sys, zlib, struct, random
path, variant = sys.argv[1], sys.argv[2]
con = sqlite3.connect(path, isolation_level=None)
x = con.execute
x("CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, absolutePath, name, relativePathFromCatalog)")
x("CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, pathFromRoot, rootFolder INTEGER)")
x("CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, folder INTEGER, idx_filename)")
x("CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global, rootFile INTEGER)")
x("CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, image INTEGER, xmp)")
x("CREATE TABLE AgLibraryKeyword (id_local INTEGER PRIMARY KEY, name, parent INTEGER)")
x("CREATE TABLE AgLibraryKeywordImage (id_local INTEGER PRIMARY KEY, image INTEGER, tag INTEGER)")
x("INSERT INTO AgLibraryRootFolder VALUES (1, '/photos/', 'p', NULL)")
x("INSERT INTO AgLibraryFolder VALUES (1, '', 1)")
count = int(sys.argv[3]) if len(sys.argv) > 3 else None
images = {"repeated": 300, "bombs": 200}.get(variant, 3)
if variant == "subjects": images = count or 3
for i in range(1, images + 1):
  x("INSERT INTO AgLibraryFile VALUES (?, 1, ?)", (i, "p%d.jpg" % i))
  x("INSERT INTO Adobe_images VALUES (?, ?, ?)", (i, "G%d" % i, i))
if variant == "dense":
  # Packets of 16 MiB that pack as real text does, about two to one.
  rng = random.Random(59)
  for i in range(1, 4):
    big = rng.randbytes(8 << 20).hex().encode()
    x("INSERT INTO Adobe_AdditionalMetadata VALUES (?, ?, ?)", (i, i, struct.pack(">I", len(big)) + zlib.compress(big, 1)))
if variant == "bombs":
  # 16 MiB of one letter packs into 16 KB: 200 of them make a catalog of
  # a few MB that would inflate to 3.2 GB. The last image's XMP is real.
  big = b"x" * (16 << 20)
  blob = struct.pack(">I", len(big)) + zlib.compress(big, 9)
  for i in range(1, images): x("INSERT INTO Adobe_AdditionalMetadata VALUES (?, ?, ?)", (i, i, blob))
  real = b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
  x("INSERT INTO Adobe_AdditionalMetadata VALUES (?, ?, ?)", (images, images, struct.pack(">I", len(real)) + zlib.compress(real)))
if variant == "subjects":
  # Valid XMP of 16 MiB each: a dc:subject bag of about 720,000 keywords
  # (more elements than an XMP reader takes) that packs about 120 to 1.
  rng = random.Random(120)
  head = (b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
          b"<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:subject><rdf:Bag>")
  tail = b"</rdf:Bag></dc:subject></rdf:Description></rdf:RDF></x:xmpmeta>"
  parts, n = [head], len(head) + len(tail)
  while n + 30 <= 16 << 20:
    li = b"<rdf:li>harbour</rdf:li>" if rng.random() < 0.2 else b"<rdf:li>sunset</rdf:li>"
    parts.append(li)
    n += len(li)
  parts.append(tail)
  text = b"".join(parts)
  blob = struct.pack(">I", len(text)) + zlib.compress(text, 9)
  for i in range(1, images + 1): x("INSERT INTO Adobe_AdditionalMetadata VALUES (?, ?, ?)", (i, i, blob))
if variant == "keywords":
  # One image tagged with `count` distinct keywords (160,000 by default).
  x("BEGIN")
  con.executemany("INSERT INTO AgLibraryKeyword VALUES (?, ?, NULL)", ((k, "keyword %06d" % k) for k in range(1, (count or 160000) + 1)))
  con.executemany("INSERT INTO AgLibraryKeywordImage VALUES (?, 1, ?)", ((k, k) for k in range(1, (count or 160000) + 1)))
  x("COMMIT")
if variant == "cycle":
  x("INSERT INTO AgLibraryKeyword VALUES (1, 'a', 2)")
  x("INSERT INTO AgLibraryKeyword VALUES (2, 'b', 1)")
  x("INSERT INTO AgLibraryKeywordImage VALUES (1, 1, 1)")
if variant in ("deep64", "deep65"):
  n = 64 if variant == "deep64" else 65
  for k in range(1, n + 1): x("INSERT INTO AgLibraryKeyword VALUES (?, ?, ?)", (k, "k%d" % k, k - 1 if k > 1 else None))
  x("INSERT INTO AgLibraryKeywordImage VALUES (1, 1, ?)", (n,))
if variant == "repeated":
  x("INSERT INTO AgLibraryKeyword VALUES (1, ?, NULL)", ("w" * (1 << 20),))
  for i in range(1, images + 1): x("INSERT INTO AgLibraryKeywordImage VALUES (?, ?, 1)", (i, i))
if variant == "locked":
  x("BEGIN EXCLUSIVE")
  x("INSERT INTO AgLibraryKeyword VALUES (1, 'held', NULL)")
  open(path + ".held", "w").close()
  sys.stdin.read()
con.close()
)PY";

}  // namespace engine::lightroom_catalog::testing
