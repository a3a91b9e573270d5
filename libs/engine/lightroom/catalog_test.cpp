// Catalog tables by name as JSON rows, the catalog's compressed XMP
// packets, the sentinel value of develop tables, and the catalog file read
// without being changed (a catalog made by Python's sqlite3 in the tables'
// own shape).
#include "engine/lightroom/catalog.hpp"
#include "engine/lightroom/read.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.hpp"
#include "engine/lightroom/testing.hpp"
#include "json/json.hpp"

namespace engine::lightroom_catalog {
namespace {

namespace fs = std::filesystem;
using lightroom_sqlite::Bytes;

Bytes packet(std::string_view text, std::optional<std::uint32_t> announced = std::nullopt) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  Bytes z(size);
  compress2(z.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6);
  z.resize(size);
  const std::uint32_t n = announced.value_or(static_cast<std::uint32_t>(text.size()));
  Bytes out{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
  out.insert(out.end(), z.begin(), z.end());
  return out;
}

TEST(LightroomCatalog, CompressedXmp) {
  struct Case {
    Bytes bytes;
    std::string want;  // text, or "!" and the error
  };
  Bytes bomb{0, 0x10, 0, 0};  // announces 1 MiB, inflates to 17 MiB
  {
    const std::string big(17u << 20, 'x');
    auto p = packet(big, 1u << 20);
    bomb = p;
  }
  Bytes garbage = packet("abc");
  garbage.back() ^= 0xFF;
  const std::vector<Case> cases{
      {packet("<x:xmpmeta/>"), "<x:xmpmeta/>"},
      {Bytes{1, 2, 3}, "!truncated XMP header"},
      {packet("abc", 4), "!XMP packet length mismatch"},
      {Bytes{0x01, 0, 0, 1}, "!XMP packet exceeds 16 MiB"},
      {bomb, "!invalid compressed XMP"},
      {garbage, "!invalid compressed XMP"},
      {packet("a\xFFz"), "!invalid UTF-8 at byte 1"},
      {packet("\xC3\xA9\xC3\xA9\xFF"), "!invalid UTF-8 at byte 4"},
      {packet("abc", 0xFFFFFFFFu), "!XMP packet exceeds 16 MiB"},
  };
  for (const auto& c : cases) {
    auto r = decode_xmp(c.bytes);
    EXPECT_EQ(r ? *r : "!" + r.error(), c.want);
  }
  auto arr = json::parse(R"([0, 0, 0, 5, 300, "x"])");
  EXPECT_EQ(xmp(&*arr).error(), "invalid compressed XMP");
  json::Value s("text");
  EXPECT_EQ(xmp(&s).value(), "text");
  EXPECT_EQ(xmp(nullptr).value(), "");
  json::Value n(5);
  EXPECT_EQ(xmp(&n).value(), "");
  EXPECT_EQ(text(*json::parse(R"({"a":1,"b":"x"})"), "a"), "");
  EXPECT_EQ(text(*json::parse(R"({"a":1,"b":"x"})"), "b"), "x");
}

// A packet is checked as it inflates: past the XMP reader's element limit
// its inflation stops; a packet only checked (for an inspection) gives the
// same answers as one kept, with nothing of its text, whatever falls on
// the edges of the pieces it is inflated in.
TEST(LightroomCatalog, CompressedXmpCheckedAsItInflates) {
  struct Case {
    std::string text;
    std::string want;  // "" for a good packet, else "!" and the error
  };
  constexpr std::size_t kPiece = 256u << 10;  // the piece the check reads at a time
  // Letters that pack as text does (one text packed tighter than 128 to 1
  // is skipped unread).
  std::uint32_t seed = 59;
  auto letters = [&](std::size_t n) {
    std::string out(n, 'a');
    for (char& c : out) {
      seed = seed * 1664525u + 1013904223u;
      c = static_cast<char>('a' + (seed >> 24) % 26);
    }
    return out;
  };
  auto at = [&](std::size_t n, std::string_view s) { return letters(n) + std::string(s) + letters(1000); };
  std::string tags;
  for (int i = 0; i < 200001; ++i) tags += "<" + letters(3) + "/>";
  std::string ends = "<?xpacket?><!-- -->";
  for (int i = 0; i < 200001; ++i) ends += "</" + letters(3) + ">";
  const std::vector<Case> cases{
      {at(kPiece - 1, "\xC3\xA9"), ""},                      // a character across two pieces
      {at(kPiece - 2, "\xF0\x9F\x98\x80"), ""},
      {at(kPiece - 1, "\xE2\x41\x41"), "!invalid UTF-8 at byte " + std::to_string(kPiece - 1)},
      {at(3 * kPiece + 5, "\xFF"), "!invalid UTF-8 at byte " + std::to_string(3 * kPiece + 5)},
      {letters(kPiece) + "\xE2\x82", "!invalid UTF-8 at byte " + std::to_string(kPiece)},  // cut at the end
      {tags, "!XMP packet holds more than 200000 elements"},
      {tags.substr(0, tags.size() - 6), ""},
      {ends, ""},  // end tags, comments and instructions open no element
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto kept = decode_xmp(packet(c.text));
    auto checked = decode_xmp(packet(c.text), XmpText::CheckOnly);
    EXPECT_EQ(kept ? std::string() : "!" + kept.error(), c.want);
    EXPECT_EQ(checked ? std::string() : "!" + checked.error(), c.want);
    if (kept) {
      EXPECT_EQ(*kept, c.text);
    }
    if (checked) {
      EXPECT_EQ(*checked, "");
    }
  }
}

TEST(LightroomCatalog, Sentinels) {
  auto lua = preset_import::parse_lua("{ a = -999999, b = 1, -999999, 2 }");
  ASSERT_TRUE(lua);
  EXPECT_EQ(strip_lua_sentinels(*lua), 2u);
  ASSERT_EQ(lua->if_table()->fields.size(), 1u);
  EXPECT_EQ(lua->if_table()->fields[0].key, "b");
  ASSERT_EQ(lua->if_table()->array.size(), 2u);
  EXPECT_TRUE(lua->if_table()->array[0].is_nil());
  auto v = json::parse(R"({"a":-999999,"b":[1,-999999.0],"c":[1,{"d":-999999}]})");
  strip_xmp_sentinels(*v);
  EXPECT_EQ(json::to_text(*v), R"({"b":[],"c":[1,{}]})");
}

constexpr std::string_view kMake = R"PY(
import sqlite3, sys, zlib, struct
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("PRAGMA page_size=4096")
con.execute("CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, rating, pick INTEGER NOT NULL DEFAULT 0, captureTime, masterImage INTEGER, thumb BLOB)")
con.execute("CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, id_global UNIQUE NOT NULL, image INTEGER, xmp NOT NULL DEFAULT '')")
con.execute("INSERT INTO Adobe_images VALUES (12, 'G1', 3.9, 1, '2015-06-11T10:29:26.69', NULL, x'0102')")
con.execute("INSERT INTO Adobe_images VALUES (13, 'G2', NULL, -1, '2016-01-01T00:00:00', 12, NULL)")
good = b"<x:xmpmeta>\xc3\xa9</x:xmpmeta>"
con.execute("INSERT INTO Adobe_AdditionalMetadata VALUES (1, 'M1', 12, ?)", (struct.pack(">I", len(good)) + zlib.compress(good),))
con.execute("INSERT INTO Adobe_AdditionalMetadata VALUES (2, 'M2', 13, ?)", (b"\x00\x01",))
con.execute("INSERT INTO Adobe_AdditionalMetadata VALUES (3, 'M3', 14, 'plain text')")
con.close()
)PY";

TEST(LightroomCatalog, TablesAsRowsAndTheFileUnchanged) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-lrcat");
  base::testing::write_file(dir / "make.py", kMake);
  const auto cat = dir / "Catalog.lrcat";
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "'");
  ASSERT_EQ(::chmod(cat.c_str(), 0444), 0);
  struct stat before {};
  ASSERT_EQ(::stat(cat.c_str(), &before), 0);
  const std::string bytes_before = base::testing::read_file(cat);

  auto db = open_catalog(cat.string());
  ASSERT_TRUE(db) << db.error();
  Reader reader(std::move(*db));
  auto images = reader.table("Adobe_images", true);
  ASSERT_TRUE(images) << images.error();
  ASSERT_EQ(images->size(), 2u);
  EXPECT_EQ(json::to_text((*images)[0]),
            R"({"captureTime":"2015-06-11T10:29:26.69","id_global":"G1","id_local":12,"masterImage":null,"pick":1,"rating":3.9})");
  EXPECT_EQ(json::to_text((*images)[1]),
            R"({"captureTime":"2016-01-01T00:00:00","id_global":"G2","id_local":13,"masterImage":12,"pick":-1,"rating":null,"thumb":null})");
  EXPECT_EQ(reader.table("adobe_images", true).error(), "unsupported Lightroom catalog: missing adobe_images");
  EXPECT_TRUE(reader.table("AgLibraryCollection", false).value().empty());
  auto [meta, warnings] = reader.xmp_table().value();
  ASSERT_EQ(meta.size(), 3u);
  EXPECT_EQ(text(meta[0], "xmp"), "<x:xmpmeta>\xC3\xA9</x:xmpmeta>");
  EXPECT_FALSE(meta[1].find("xmp"));
  EXPECT_EQ(text(meta[2], "xmp"), "plain text");
  EXPECT_EQ(warnings, std::vector<std::string>{"image 13: truncated XMP header"});

  // Tables taken once give the same rows; their pages are let go, so a
  // second take is refused.
  auto taken = reader.take_table("Adobe_images", true);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(*taken, *images);
  auto taken_meta = reader.take_xmp_table().value();
  EXPECT_EQ(taken_meta.first, meta);
  EXPECT_EQ(taken_meta.second, warnings);
  const std::uint32_t root = reader.database().table("Adobe_images")->root;
  EXPECT_EQ(reader.take_table("Adobe_images", true).error(),
            "Adobe_images: \"page " + std::to_string(root) + " was read for another table\"");

  // Read, never written: bytes and times unchanged, no journal or
  // shared-memory file beside it.
  struct stat after {};
  ASSERT_EQ(::stat(cat.c_str(), &after), 0);
  EXPECT_EQ(base::testing::read_file(cat), bytes_before);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  for (const char* side : {"-shm", "-journal", "-wal"}) EXPECT_FALSE(fs::exists(cat.string() + side)) << side;
  EXPECT_EQ(bytes((dir / "none.lrcat").string()).error(), (dir / "none.lrcat").string() + ": No such file or directory");

  // A file large enough to be read in pieces side by side reads whole and
  // in order, its last piece short.
  std::string big((40u << 20) + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  big.back() = 'z';
  base::testing::write_file(dir / "big.lrcat", big);
  auto read = bytes((dir / "big.lrcat").string());
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(read->data()), read->size()) == big);
  // A cancel ends the read.
  std::atomic<bool> cancel{true};
  EXPECT_EQ(bytes((dir / "big.lrcat").string(), &cancel).error(), "Lightroom import cancelled");
}

TEST(LightroomCatalog, ValidateReadCatalogs) {
  auto photo = [](std::int64_t id, std::string_view master) {
    CatalogPhoto p;
    p.source_id = id;
    p.image = *json::parse(std::string(R"({"masterImage":)") + std::string(master) + "}");
    return p;
  };
  auto collections = [](std::vector<std::pair<int, int>> id_parent) {
    std::vector<json::Value> rows;
    for (auto [id, parent] : id_parent) {
      rows.push_back(*json::parse("{\"id_local\":" + std::to_string(id) + ",\"parent\":" + std::to_string(parent) + "}"));
    }
    return rows;
  };
  std::vector<std::pair<int, int>> chain64, chain65;
  for (int i = 1; i <= 65; ++i) {
    if (i <= 64) chain64.emplace_back(i, i - 1);
    chain65.emplace_back(i, i - 1);
  }
  struct Case {
    std::vector<CatalogPhoto> photos;
    std::vector<json::Value> collections;
    std::string want;
  };
  const std::vector<Case> cases{
      {{photo(1, "null"), photo(2, "1"), photo(3, "0")}, collections({{1, 0}, {2, 1}, {3, 99}}), ""},
      {{photo(1, "null"), photo(1, "null")}, {}, "duplicate source photo ids"},
      {{photo(1, "null"), photo(2, "1"), photo(3, "2")}, {}, "invalid virtual copy master for 3"},
      {{photo(4, "4")}, {}, "invalid virtual copy master for 4"},
      {{photo(5, "7.9")}, {}, "invalid virtual copy master for 5"},
      {{}, collections({{1, 2}, {2, 1}}), "cyclic or overly deep collection hierarchy"},
      {{}, collections(chain64), ""},
      {{}, collections(chain65), "cyclic or overly deep collection hierarchy"},
  };
  for (const auto& c : cases) {
    CatalogImport m;
    m.photos = c.photos;
    m.collections = c.collections;
    auto r = validate(m);
    EXPECT_EQ(r ? std::string() : r.error(), c.want);
  }
}


TEST(LightroomCatalog, HostileCatalogsStopAtTheirBounds) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-lrcat-hostile");
  base::testing::write_file(dir / "make.py", testing::kHostileCatalog);
  auto make = [&](const std::string& variant, const std::string& count = "") {
    const auto cat = dir / (variant + count + ".lrcat");
    base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' " + variant + " " + count);
    return cat;
  };
  auto read = [](const fs::path& cat, XmpText xmp = XmpText::Keep) {
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> total{0}, done{0};
    return read_with_progress(cat.string(), cancel, total, done, xmp);
  };
  struct Case {
    std::string variant;
    std::string error;  // empty: the read succeeds
  };
  const std::vector<Case> cases{
      {"cycle", "cyclic or overly deep keyword hierarchy"},
      {"deep64", ""},
      {"deep65", "cyclic or overly deep keyword hierarchy"},
      {"repeated", "Lightroom catalog exceeds bounded import size"},
  };
  for (const auto& c : cases) {
    auto r = read(make(c.variant));
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.variant;
    if (r && c.variant == "deep64") {
      ASSERT_EQ(r->photos.front().keywords.size(), 1u);
      EXPECT_EQ(r->photos.front().keywords[0].substr(0, 9), "k1|k2|k3|");
      EXPECT_TRUE(r->photos.front().keywords[0].ends_with("|k64"));
    }
  }

  // Three packets of 16 MiB under a 40 MiB budget: the third is skipped.
  {
    auto db = open_catalog(make("dense").string());
    ASSERT_TRUE(db) << db.error();
    Reader reader(std::move(*db));
    auto [meta, warnings] = reader.xmp_table(40u << 20).value();
    ASSERT_EQ(meta.size(), 3u);
    EXPECT_EQ(text(meta[0], "xmp").size(), 16u << 20);
    EXPECT_EQ(text(meta[1], "xmp").size(), 16u << 20);
    EXPECT_EQ(text(meta[2], "xmp"), "");
    EXPECT_EQ(warnings, std::vector<std::string>{"image 3: XMP skipped: the catalog's XMP passes 40 MiB in all"});
    // With the whole budget the same catalog reads in full.
    EXPECT_TRUE(reader.xmp_table().value().second.empty());
  }

  // 199 packets of 16 MiB packed into 16 KB each are skipped without being
  // inflated, each image named with its file; the real one is kept.
  {
    auto r = read(make("bombs"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->photos.size(), 200u);
    EXPECT_EQ(r->photos[199].xmp, "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>");
    ASSERT_EQ(r->warnings.size(), 199u);
    for (std::size_t i = 0; i < 199; ++i) {
      EXPECT_EQ(r->photos[i].xmp, "");
      const std::string id = std::to_string(i + 1);
      EXPECT_TRUE(r->warnings[i].starts_with("image " + id + " (/photos/p" + id + ".jpg): XMP skipped: 16777216 bytes packed into "))
          << r->warnings[i];
      EXPECT_TRUE(r->warnings[i].ends_with(", more than 128 to 1")) << r->warnings[i];
    }
  }

  // Valid XMP of 16 MiB packed 120 to 1, a dc:subject bag of more keywords
  // than the XMP reader takes: each packet's inflation stops at the
  // reader's element limit, and the image is named. An inspection's read
  // says the same and keeps no text.
  {
    const auto cat = make("subjects");
    for (XmpText xmp : {XmpText::Keep, XmpText::CheckOnly}) {
      auto r = read(cat, xmp);
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->photos.size(), 3u);
      ASSERT_EQ(r->warnings.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r->photos[i].xmp, "");
        const std::string n = std::to_string(i + 1);
        EXPECT_EQ(r->warnings[i], "image " + n + " (/photos/p" + n + ".jpg): XMP packet holds more than 200000 elements");
      }
    }
  }

  // An image tagged with more keywords than an image brings in keeps the
  // first of them, with a warning naming it.
  {
    auto r = read(make("keywords"));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->photos.front().keywords.size(), kMaxKeywordsPerImage);
    EXPECT_EQ(r->photos.front().keywords.front(), "keyword 000001");
    EXPECT_EQ(r->photos.front().keywords.back(), "keyword 004096");
    EXPECT_EQ(r->warnings, std::vector<std::string>{"image 1 (/photos/p1.jpg): 160000 keywords; the first 4096 are kept"});
  }

  // A sqlite3 connection holding an exclusive transaction does not stop the
  // read, which sees what was committed before it.
  {
    const auto cat = dir / "locked.lrcat";
    std::FILE* held = ::popen(("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' locked").c_str(), "w");
    ASSERT_TRUE(held);
    for (int i = 0; i < 600 && !fs::exists(cat.string() + ".held"); ++i) ::usleep(50'000);
    ASSERT_TRUE(fs::exists(cat.string() + ".held"));
    auto r = read(cat);
    ::pclose(held);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->photos.size(), 3u);
    EXPECT_TRUE(r->photos.front().keywords.empty());
  }
}

// Packets past the XMP reader's element limit stop inflating at the same
// byte whether their pages are small or large, so the catalog's XMP budget
// lets in the same packets: at the budget that just lets in the second of
// three, and one byte below it.
constexpr std::string_view kLongPackets = R"PY(
import sqlite3, sys, zlib, struct, random
path, page = sys.argv[1], int(sys.argv[2])
con = sqlite3.connect(path)
con.execute("PRAGMA page_size=%d" % page)
con.execute("CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, image INTEGER, xmp)")
rng = random.Random(3)
items = b"".join(rng.choice([b"<rdf:li>sunset</rdf:li>", b"<rdf:li>harbour</rdf:li>", b"<rdf:li>pier</rdf:li>"]) for _ in range(230000))
text = b"<x:xmpmeta><rdf:Bag>" + items + b"</rdf:Bag></x:xmpmeta>"
blob = struct.pack(">I", len(text)) + zlib.compress(text, 9)
for i in range(1, 4): con.execute("INSERT INTO Adobe_AdditionalMetadata VALUES (?, ?, ?)", (i, i, blob))
con.commit()
)PY";

TEST(LightroomCatalog, PacketsStopWhereverTheirPagesCutThem) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-lrcat-long");
  base::testing::write_file(dir / "make.py", kLongPackets);
  std::vector<Reader> readers;
  for (const int page : {512, 65536}) {
    const auto cat = dir / ("long" + std::to_string(page) + ".lrcat");
    base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' " + std::to_string(page));
    auto db = open_catalog(cat.string());
    ASSERT_TRUE(db) << db.error();
    readers.emplace_back(std::move(*db));
  }
  auto warnings = [](const Reader& reader, std::uint64_t limit) { return reader.xmp_table(limit).value().second; };
  auto skipped = [&](const Reader& reader, std::uint64_t limit) {
    const auto said = warnings(reader, limit);
    return std::count_if(said.begin(), said.end(), [](const std::string& w) { return w.find("XMP skipped") != std::string::npos; });
  };
  // The smallest budget under two packets' announced sizes that lets in
  // the second: the first's cost added to its size.
  const std::uint64_t announced = 5213941 + 1;
  std::uint64_t low = announced, high = 2 * announced - 1;
  ASSERT_EQ(skipped(readers[1], low), 2);
  ASSERT_EQ(skipped(readers[1], high), 1);
  while (high - low > 1) {
    const std::uint64_t mid = low + (high - low) / 2;
    (skipped(readers[1], mid) == 2 ? low : high) = mid;
  }
  for (const std::uint64_t limit : {low, high}) {
    EXPECT_EQ(warnings(readers[0], limit), warnings(readers[1], limit)) << limit;
  }
}

// A catalog of 300 images (or as many as the third argument says), one in
// five picked, and a transaction killed while it ran, in DELETE journal
// mode with a cache so small that its pages spilled into the file:
// "update" picks as many more, "grow" also adds 1,700 images whose files
// were to follow; "saved" kills none.
constexpr std::string_view kKilledTransaction = R"PY(
import sqlite3, sys, os
path, variant = sys.argv[1], sys.argv[2]
n = int(sys.argv[3]) if len(sys.argv) > 3 else 300
con = sqlite3.connect(path, isolation_level=None)
x = con.execute
x("PRAGMA page_size=1024")
x("PRAGMA journal_mode=DELETE")
x("PRAGMA synchronous=OFF")
x("CREATE TABLE AgLibraryRootFolder (id_local INTEGER PRIMARY KEY, absolutePath, name, relativePathFromCatalog)")
x("CREATE TABLE AgLibraryFolder (id_local INTEGER PRIMARY KEY, pathFromRoot, rootFolder INTEGER)")
x("CREATE TABLE AgLibraryFile (id_local INTEGER PRIMARY KEY, folder INTEGER, idx_filename)")
x("CREATE TABLE Adobe_images (id_local INTEGER PRIMARY KEY, id_global, rootFile INTEGER, pick)")
x("INSERT INTO AgLibraryRootFolder VALUES (1, '/photos/', 'p', NULL)")
x("INSERT INTO AgLibraryFolder VALUES (1, '', 1)")
x("BEGIN")
for i in range(1, n + 1):
  x("INSERT INTO AgLibraryFile VALUES (?, 1, ?)", (i, "p%d.jpg" % i))
  x("INSERT INTO Adobe_images VALUES (?, ?, ?, ?)", (i, "G%032d" % i, i, 1 if i % 5 == 0 else 0))
x("COMMIT")
if variant == "saved":
  con.close()
  sys.exit(0)
x("PRAGMA synchronous=FULL")
x("PRAGMA cache_size=2")
x("BEGIN")
x("UPDATE Adobe_images SET pick = 1 WHERE id_local % 5 = 1")
if variant == "grow":
  for i in range(n + 1, n + 1701): x("INSERT INTO Adobe_images VALUES (?, ?, ?, 0)", (i, "G%032d" % i, i))
os._exit(0)
)PY";

// A catalog beside the hot rollback journal of a killed transaction reads
// as it was last saved, as SQLite reads a copy of both (the referee here),
// and neither file is changed; a journal that cannot be read refuses the
// catalog, and one whose header is zeroed holds nothing to roll back. A
// journal that is not the catalog's (another catalog's, one whose header
// was zeroed after its pages went into the file) leaves something other
// than the catalog as saved: the read that fails then says why, whatever
// failed.
TEST(LightroomCatalog, HotRollbackJournal) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-lrcat-journal");
  base::testing::write_file(dir / "make.py", kKilledTransaction);
  struct Case {
    std::string name, variant;
    // A change to the journal: its first byte, a byte of its last written
    // page record (which ends the rollback there), its page size field.
    std::optional<std::uint8_t> first;
    bool damage_last = false, bad_page_size = false;
    std::string table;  // the image table's "photos/picks", or the error
    std::string read;   // the catalog read's answer, when not the same
    bool huge = false;  // a size before the transaction past what a catalog may hold
    std::string journal_of = "";  // the catalog whose journal lies beside, when not its own
    std::size_t zeroed = 0;       // the journal's leading bytes zeroed
    std::string saved = "";       // the catalog's "photos/picks" as last saved
  };
  const std::string refused(kUnfinishedTransaction);
  const std::vector<Case> cases{
      {"update", "update", {}, false, false, "300/60", ""},
      {"grow", "grow", {}, false, false, "300/60", ""},
      {"zeroed", "update", 0, false, false, "300/119", ""},
      // Rolled back up to the damaged record, as SQLite does: images of
      // the killed transaction are left, without their files' records.
      {"damaged", "grow", {}, true, false, "314/61", refused},
      {"foreign", "update", 0x41, false, false, refused, ""},
      {"pagesize", "update", {}, false, true, refused, ""},
      {"huge", "update", {}, false, false, refused, "", true},
      // Another catalog's hot journal (of the same page size); a
      // 3,000-image catalog's beside one of 50; the journal of a killed
      // transaction that grew the catalog, its first 512 bytes zeroed.
      {"another", "saved50", {}, false, false, "", refused, false, "grow", 0, "50/10"},
      {"larger", "saved50", {}, false, false, "", refused, false, "update3000", 0, "50/10"},
      {"zeroed512", "grow", {}, false, false, "", refused, false, "", 512, "300/60"},
  };
  auto counted = [](const std::vector<json::Value>& images) {
    std::size_t picks = 0;
    for (const auto& row : images) picks += number_for_job(row, "pick") == 1;
    return std::to_string(images.size()) + "/" + std::to_string(picks);
  };
  for (const auto& [name, variant, count] : {std::tuple{"update", "update", 300}, std::tuple{"grow", "grow", 300},
                                             std::tuple{"saved50", "saved", 50}, std::tuple{"update3000", "update", 3000}}) {
    const auto cat = dir / (std::string(name) + ".made");
    base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' " + variant + " " +
                       std::to_string(count));
    ASSERT_EQ(fs::exists(cat.string() + "-journal"), std::string(variant) != "saved") << name;
  }
  // Each case's catalog and journal, and a copy of both for SQLite.
  std::string referee_script = "import sqlite3\n";
  for (const auto& c : cases) {
    const auto cat = dir / (c.name + ".lrcat");
    const std::string journal = cat.string() + "-journal";
    fs::copy_file(dir / (c.variant + ".made"), cat);
    fs::copy_file(dir / ((c.journal_of.empty() ? c.variant : c.journal_of) + ".made-journal"), journal);
    std::string j = base::testing::read_file(journal);
    if (c.first) j[0] = static_cast<char>(*c.first);
    if (c.damage_last) {
      // The record of the last segment whose header is written (its pages
      // went into the file): a byte its checksum samples.
      const std::size_t last = j.rfind("\xD9\xD5\x05\xF9\x20\xA1\x63\xD7");
      ASSERT_NE(last, std::string::npos);
      const std::size_t sector = (std::size_t{static_cast<std::uint8_t>(j[22])} << 8) | static_cast<std::uint8_t>(j[23]);
      j[last + sector + 4 + (1024 - 200)] ^= 0x5A;
    }
    if (c.bad_page_size) j[26] = 0x07;
    if (c.huge) j[17] = 0x7F;
    std::fill_n(j.begin(), std::min(c.zeroed, j.size()), '\0');
    base::testing::write_file(journal, j);
    const auto copy = dir / ("referee-" + c.name);
    fs::create_directory(copy);
    fs::copy_file(cat, copy / "c.lrcat");
    fs::copy_file(journal, copy / "c.lrcat-journal");
    referee_script += "try:\n  c = sqlite3.connect('" + (copy / "c.lrcat").string() +
                      "')\n  c.execute('PRAGMA synchronous=OFF')\n"
                      "  n = '%d/%d' % c.execute('SELECT count(*), sum(pick) FROM Adobe_images').fetchone()\n"
                      "  ok = c.execute('PRAGMA integrity_check').fetchone()[0] == 'ok'\n"
                      "  print(n if ok else 'malformed')\n"
                      "except sqlite3.DatabaseError as e:\n  print(e)\n";
  }
  // SQLite's answers (it rolls each copy's journal back into its file).
  base::testing::write_file(dir / "referee.py", referee_script);
  std::istringstream referee(base::testing::run("python3 '" + (dir / "referee.py").string() + "'"));
  for (const auto& c : cases) {
    const auto cat = dir / (c.name + ".lrcat");
    const std::string journal = cat.string() + "-journal";
    std::string sqlite_says;
    std::getline(referee, sqlite_says);
    const std::string cat_before = base::testing::read_file(cat), journal_before = base::testing::read_file(journal);
    if (!c.table.empty()) {
      auto db = open_catalog(cat.string());
      std::string table;
      if (db) {
        table = counted(Reader(std::move(*db)).table("Adobe_images", true).value());
      } else {
        table = db.error();
      }
      EXPECT_EQ(table, c.table) << c.name;
      if (db) {
        EXPECT_EQ(table, sqlite_says) << c.name;
      }
    } else {
      // SQLite takes these journals too and reads something other than
      // the catalog as it was saved (another catalog's pages laid over
      // this one's, a transaction half in the file): nothing in the files
      // tells which pages are whose, so the read is refused.
      EXPECT_NE(sqlite_says, c.saved) << c.name;
    }
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> total{0}, done{0};
    auto r = read_validated(cat.string(), cancel, total, done);
    if (r) {
      std::vector<json::Value> images;
      for (const auto& p : r->photos) images.push_back(p.image);
      EXPECT_EQ(counted(images), c.read.empty() ? c.table : c.read) << c.name;
      const bool rolled_back = !r->warnings.empty() && r->warnings.front() == kRolledBack;
      EXPECT_EQ(rolled_back, !c.first.has_value()) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.read.empty() ? c.table : c.read) << c.name;
    }
    EXPECT_EQ(base::testing::read_file(cat), cat_before) << c.name;
    EXPECT_EQ(base::testing::read_file(journal), journal_before) << c.name;
  }
}

// A journal is read by its records, never whole: a gigabyte of journal
// whose records end after its header (a sparse file) costs what the header
// does, in a child that may take 256 MiB more than it holds; the catalog
// then reads as its file holds it, the transaction having left no pages.
TEST(LightroomCatalog, AJournalIsReadByItsRecords) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  GTEST_FLAG_SET(death_test_style, "fast");
  base::testing::TempDir dir("ov-lrcat-sparse-journal");
  base::testing::write_file(dir / "make.py", kKilledTransaction);
  const auto cat = dir / "c.lrcat";
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' update");
  const std::string journal = cat.string() + "-journal";
  std::string j = base::testing::read_file(journal);
  ASSERT_GE(j.size(), 512u);
  const std::size_t sector = (std::size_t{static_cast<std::uint8_t>(j[22])} << 8) | static_cast<std::uint8_t>(j[23]);
  ASSERT_LE(sector, j.size());
  base::testing::write_file(journal, j.substr(0, sector));
  fs::resize_file(journal, std::uint64_t{1} << 30);
  auto child = [&] {
    base::testing::limit_address_space(256u << 20);
    ::alarm(20);
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> total{0}, done{0};
    auto r = read_with_progress(cat.string(), cancel, total, done);
    std::size_t picks = 0;
    if (r) {
      for (const auto& p : r->photos) picks += number_for_job(p.image, "pick") == 1;
    }
    std::_Exit(r && r->photos.size() == 300 && picks == 119 && r->warnings.front() == kRolledBack ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  // A journal whose records are whole past as many as the catalog has
  // pages (one page journaled again and again) is none of its: refused
  // once the records pass that count, not read to its end.
  const std::string catalog_bytes = base::testing::read_file(cat);
  const std::size_t page = 1024, pages = catalog_bytes.size() / page;
  std::string header = j.substr(0, sector);
  for (int k = 8; k < 12; ++k) header[k] = '\xFF';
  const std::uint32_t nonce = (std::uint32_t{static_cast<std::uint8_t>(header[12])} << 24) |
                              (std::uint32_t{static_cast<std::uint8_t>(header[13])} << 16) |
                              (std::uint32_t{static_cast<std::uint8_t>(header[14])} << 8) | static_cast<std::uint8_t>(header[15]);
  std::string record("\0\0\0\x02", 4);
  record += catalog_bytes.substr(page, page);
  std::uint32_t sum = nonce;
  for (std::int64_t x = page - 200; x >= 0; x -= 200) sum += static_cast<std::uint8_t>(record[4 + static_cast<std::size_t>(x)]);
  for (int k = 3; k >= 0; --k) record += static_cast<char>(sum >> (8 * k));
  std::string again = header;
  for (std::size_t r = 0; r < pages + 2; ++r) again += record;
  base::testing::write_file(journal, again);
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> total{0}, done{0};
  auto r = read_with_progress(cat.string(), cancel, total, done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnfinishedTransaction);
  // As many as it has pages roll back (the page as it stands).
  base::testing::write_file(journal, again.substr(0, header.size() + pages * record.size()));
  r = read_with_progress(cat.string(), cancel, total, done);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->warnings.front(), kRolledBack);
}

// A large file that is not a catalog is refused from its first bytes, and
// a large log without a valid header is ignored from its first bytes, as
// SQLite ignores it: the read runs in a child that may take 256 MiB more
// than it holds, and reading either file whole would take 1 GiB.
TEST(LightroomCatalog, HeadersAreCheckedBeforeTheFilesAreRead) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  GTEST_FLAG_SET(death_test_style, "fast");
  base::testing::TempDir dir("ov-lrcat-heads");
  base::testing::write_file(dir / "make.py", testing::kHostileCatalog);
  const auto cat = dir / "Catalog.lrcat";
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' deep64");
  auto sparse = [](const fs::path& path, std::uint64_t size) {
    base::testing::write_file(path, "");
    fs::resize_file(path, size);
    return path;
  };
  const fs::path huge = sparse(dir / "huge.lrcat", std::uint64_t{1} << 30);
  sparse(cat.string() + "-wal", std::uint64_t{1} << 30);
  struct Case {
    fs::path catalog;
    std::string want;  // the error, or the first warning of a read
  };
  for (const Case& c : {Case{huge, "invalid SQLite catalog: invalid SQLite header signature"},
                        Case{cat, std::string(kWalIgnored)}}) {
    auto child = [&] {
      base::testing::limit_address_space(256u << 20);
      ::alarm(20);
      std::atomic<bool> cancel{false};
      std::atomic<std::uint64_t> total{0}, done{0};
      auto r = read_with_progress(c.catalog.string(), cancel, total, done);
      std::_Exit((r ? !r->warnings.empty() && r->warnings.front() == c.want && r->photos.size() == 3 : r.error() == c.want) ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << c.catalog << ": expected " << c.want;
  }
}

// A log SQLite does not read (no valid header: too short, another magic or
// format version, a page size that is none, a header checksum that fails)
// is ignored as SQLite ignores it: the catalog reads from its file, as
// SQLite reads a copy of both, with a warning that says so. A log with a
// valid header for another page size is refused; an empty one is none.
TEST(LightroomCatalog, LogsWithoutAValidHeaderAreIgnored) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-lrcat-bad-wal");
  base::testing::write_file(dir / "make.py", kKilledTransaction);
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + (dir / "made.lrcat").string() + "' saved 40");
  auto header = [](std::uint32_t magic, std::uint32_t version, std::uint32_t page, bool good_sum) {
    Bytes h(32, 0);
    auto put = [&](std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put(0, magic), put(4, version), put(8, page), put(16, 7), put(20, 9);
    auto [s0, s1] = wal_checksum(h.data(), 24, (magic & 1) != 0, 0, 0);
    put(24, good_sum ? s0 : s0 + 1), put(28, s1);
    return std::string(h.begin(), h.end());
  };
  struct Case {
    std::string name, log;
    std::string want;  // the read's first warning ("" none), or its error
    bool refused = false;
  };
  const std::string ignored(kWalIgnored);
  const std::vector<Case> cases{
      {"zeros", std::string(4096, '\0'), ignored},
      {"short", std::string("\x37\x7F\x06\x82", 4), ignored},
      {"magic", header(0x377F0684, 3007000, 1024, true), ignored},
      {"version", header(0x377F0682, 3007001, 1024, true), ignored},
      {"pagesize", header(0x377F0682, 3007000, 1000, true), ignored},
      {"checksum", header(0x377F0683, 3007000, 1024, false), ignored},
      {"valid", header(0x377F0682, 3007000, 1024, true) + std::string(50000, '\0'), ""},
      {"empty", "", ""},
      {"another", header(0x377F0682, 3007000, 4096, true), "WAL page size mismatch", true},
  };
  std::string referee_script = "import sqlite3\n";
  for (const auto& c : cases) {
    const auto copy = dir / ("referee-" + c.name);
    fs::create_directory(copy);
    fs::copy_file(dir / "made.lrcat", dir / (c.name + ".lrcat"));
    base::testing::write_file(dir / (c.name + ".lrcat-wal"), c.log);
    fs::copy_file(dir / "made.lrcat", copy / "c.lrcat");
    base::testing::write_file(copy / "c.lrcat-wal", c.log);
    referee_script += "print(sqlite3.connect('" + (copy / "c.lrcat").string() +
                      "').execute('SELECT count(*) FROM Adobe_images').fetchone()[0])\n";
  }
  base::testing::write_file(dir / "referee.py", referee_script);
  std::istringstream referee(base::testing::run("python3 '" + (dir / "referee.py").string() + "'"));
  for (const auto& c : cases) {
    std::string sqlite_says;
    std::getline(referee, sqlite_says);
    std::atomic<bool> cancel{false};
    std::atomic<std::uint64_t> total{0}, done{0};
    auto r = read_with_progress((dir / (c.name + ".lrcat")).string(), cancel, total, done);
    if (c.refused) {
      EXPECT_EQ(r ? std::string("(read)") : r.error(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(std::to_string(r->photos.size()), sqlite_says) << c.name;
    EXPECT_EQ(r->photos.size(), 40u) << c.name;
    EXPECT_EQ(r->warnings.empty() ? std::string() : r->warnings.front(), c.want) << c.name;
  }
}

// Only regular files are read, for the catalog and its log: a FIFO (which
// would block the read until something wrote to it), a device behind a
// link, a folder are refused at once, and the catalog then reads.
TEST(LightroomCatalog, OnlyRegularFilesAreRead) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-lrcat-kinds");
  base::testing::write_file(dir / "make.py", testing::kHostileCatalog);
  const auto cat = dir / "Catalog.lrcat";
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + cat.string() + "' deep64");
  auto copy = [&](const std::string& name) {
    fs::copy_file(cat, dir / name);
    return dir / name;
  };
  std::vector<fs::path> fifos;
  auto fifo = [&](const fs::path& p) {
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    fifos.push_back(p);
    return p;
  };
  auto link = [&](const fs::path& p, const fs::path& to) {
    fs::create_symlink(to, p);
    return p;
  };
  struct Case {
    fs::path catalog, refused;
  };
  const fs::path fifo_log = copy("fifo-log.lrcat"), zero_log = copy("zero-log.lrcat");
  const std::vector<Case> cases{
      {fifo(dir / "fifo.lrcat"), dir / "fifo.lrcat"},
      {fifo_log, fifo(fifo_log.string() + "-wal")},
      {link(dir / "zero.lrcat", "/dev/zero"), dir / "zero.lrcat"},
      {zero_log, link(zero_log.string() + "-wal", "/dev/zero")},
      {dir / "folder.lrcat", dir / "folder.lrcat"},
  };
  fs::create_directory(dir / "folder.lrcat");
  for (const auto& c : cases) {
    // Read on a thread of its own: a read that blocks on a FIFO is let go
    // (by opening its other end) and counts as a failure, not a hang.
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> answer;
    std::thread reading([&] {
      std::atomic<bool> cancel{false};
      std::atomic<std::uint64_t> total{0}, done{0};
      auto r = read_with_progress(c.catalog.string(), cancel, total, done);
      std::lock_guard lock(m);
      answer = r ? std::string("(read)") : r.error();
      cv.notify_all();
    });
    {
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); })) {
        ADD_FAILURE() << c.catalog << ": the read blocked";
        for (const auto& f : fifos) {
          const int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }
      }
    }
    reading.join();
    // The refusal names what the file is instead.
    const auto st = fs::status(c.refused);
    const std::string kind = fs::is_fifo(st) ? ": a named pipe" : fs::is_character_file(st) ? ": a device" : "";
    EXPECT_EQ(*answer, c.refused.string() + ": not a regular file" + kind) << c.catalog;
  }
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> total{0}, done{0};
  auto r = read_with_progress(cat.string(), cancel, total, done);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->photos.size(), 3u);
}

}  // namespace
}  // namespace engine::lightroom_catalog
