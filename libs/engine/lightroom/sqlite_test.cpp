// The read-only SQLite reader: varints and records, CREATE TABLE parsing,
// and whole databases made by SQLite itself (Python's sqlite3 module and
// the sqlite3 program, as referees) read row for row as SQLite reads them,
// with their committed write-ahead log; damaged files fail with their texts.
#include "engine/lightroom/sqlite.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <limits>

#include "base/parallel.hpp"
#include "base/referee_outputs.hpp"
#include "base/testing.hpp"
#include "engine/lightroom/catalog.hpp"
#include "engine/lightroom/fuzz/target.hpp"

namespace engine::lightroom_sqlite {
namespace {

namespace fs = std::filesystem;

// Takes ints so that a case can mix decimal and hex bytes up to 0xFF without a cast at each one;
// only the low eight bits of each int are kept.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}

// Writes a value as one type letter and its content, in the same form as `show` in the Python
// script, so that `dump` and the script's output can be compared as plain strings. Seventeen
// significant digits are enough to tell any two doubles apart, so a real that is off by its last
// bit shows.
std::string show(const Value& v) {
  if (v.is_null()) return "N";
  if (const auto* i = v.integer()) return "I" + std::to_string(*i);
  if (const auto* r = v.real()) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "R%.17g", *r);
    return buf;
  }
  // The number is the length in UTF-8 bytes, not characters, as `len(v.encode())` gives it in the
  // script: a lone é reads T2. It also keeps a text that holds commas or line breaks from being
  // mistaken for several values.
  if (const auto t = v.text()) return "T" + std::to_string(t->size()) + ":" + std::string(*t);
  std::string out = "B";
  const auto blob = v.blob();  // the loop below must not range over a temporary's contents
  // Only for blobs whose bytes are gathered: a spilled one has no `blob()` to dereference, so test
  // `spill()` before showing such a value.
  for (auto c : *blob) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// An empty `out` marks the first value, which works because every shown value is at least one
// character long, a null being "N".
std::string show(const Record& r) {
  std::string out;
  for (const auto& v : r) out += (out.empty() ? "" : ",") + show(v);
  return out;
}

TEST(SqliteRecords, VarintsAndValues) {
  struct VarintCase {
    Bytes bytes;
    std::optional<std::uint64_t> want;
    // Where `pos` must stand after the varint; looked at only in the cases that want a value.
    std::size_t end;
  };
  // Seven bits come from each byte whose high bit is set, and the next byte follows: 0x81 0x00 is
  // 1 * 128 + 0 = 128. A ninth byte gives all its eight bits, so nine bytes of 0xFF make 8 * 7 + 8
  // = 64 one bits. A lone 0x81 promises a byte that is not there.
  const std::vector<VarintCase> varints{
      {B({0x05}), 5, 1},
      {B({0x81, 0x00}), 128, 2},
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), ~0ull, 9},
      {B({0x81}), std::nullopt, 1},
      {B({}), std::nullopt, 0},
  };
  for (const auto& c : varints) {
    std::size_t pos = 0;
    auto v = read_varint(c.bytes, pos);
    if (c.want) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, *c.want);
      EXPECT_EQ(pos, c.end);
    } else {
      EXPECT_EQ(v.error(), "truncated SQLite varint");
    }
  }
  struct Case {
    // A whole record: the length of its header, counting that length itself, then one serial type
    // per stored column, then the bytes of the values in the same order.
    Bytes payload;
    std::size_t columns;
    TextEncoding encoding;
    std::string want;  // the values, or "!" and the error
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Builds a record of one real: a header of 2 bytes, serial type 7, then the eight bytes of the
  // double from the highest down. Working from the bits lets the cases hold infinity, negative
  // zero and the smallest denormal exactly.
  auto real = [](double d) {
    const auto bits = std::bit_cast<std::uint64_t>(d);
    Bytes b{2, 7};
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return b;
  };
  // Types 8 and 9 stand for 0 and 1 and have no body. Type 3 is a signed 24-bit integer, so FF FF
  // FE is -2. From 12 up, even types are blobs of (type - 12) / 2 bytes and odd ones texts of
  // (type - 13) / 2: 14 is one byte, 21 is four, here a surrogate pair that becomes four bytes of
  // UTF-8. In the last case the header claims 2 bytes but its varint 0x81 0x01 runs on into a
  // third.
  const std::vector<Case> cases{
      {B({1}), 3, TextEncoding::Utf8, "N,N,N"},
      {B({3, 8, 9}), 2, TextEncoding::Utf8, "I0,I1"},
      {B({2, 3, 0xFF, 0xFF, 0xFE}), 1, TextEncoding::Utf8, "I-2"},
      {B({2, 5, 0x80, 0, 0, 0, 0, 0}), 1, TextEncoding::Utf8, "I-140737488355328"},
      {B({3, 0, 0}), 1, TextEncoding::Utf8, "!SQLite record has more columns than table schema"},
      {B({0}), 1, TextEncoding::Utf8, "!invalid SQLite record header length"},
      {B({9, 0}), 1, TextEncoding::Utf8, "!invalid SQLite record header length"},
      {B({2, 10}), 1, TextEncoding::Utf8, "!reserved SQLite serial type"},
      {B({2, 4, 1}), 1, TextEncoding::Utf8, "!SQLite record body is truncated"},
      {real(inf), 1, TextEncoding::Utf8, "!non-finite SQLite real value"},
      {real(-0.0), 1, TextEncoding::Utf8, "R-0"},
      {real(5e-324), 1, TextEncoding::Utf8, "R4.9406564584124654e-324"},
      {B({3, 13, 14, 0x41}), 2, TextEncoding::Utf16Le, "T0:,B41"},
      {B({2, 15, 0x41}), 1, TextEncoding::Utf16Le, "!odd-length UTF-16 SQLite text"},
      {B({2, 17, 0x41, 0}), 1, TextEncoding::Utf16Le, "T1:A"},
      {B({2, 17, 0, 0x41}), 1, TextEncoding::Utf16Be, "T1:A"},
      {B({2, 21, 0x3D, 0xD8, 0x00, 0xDE}), 1, TextEncoding::Utf16Le, "T4:\xF0\x9F\x98\x80"},
      {B({2, 17, 0x00, 0xD8}), 1, TextEncoding::Utf16Le, "!invalid UTF-16 SQLite text"},
      {B({2, 15, 0xC3}), 1, TextEncoding::Utf8, "!invalid UTF-8 SQLite text"},
      {B({2, 0x81, 0x01}), 1, TextEncoding::Utf8, "!SQLite record header is malformed"},
  };
  for (const auto& c : cases) {
    // The row's text and blobs may view `c.payload`, which outlives them here as it belongs to the
    // case list.
    auto r = decode_record(c.payload, c.columns, c.encoding);
    EXPECT_EQ(r ? show(r->front()) : "!" + r.error(), c.want);
  }
  // 65536 does not fit the 16-bit field, so the format writes it as 1.
  EXPECT_EQ(sqlite_page_size(1).value(), 65536u);
  // 0 and 256 lie below the smallest page size of 512, and 768 is not a power of two.
  for (std::uint16_t bad : {0, 256, 768}) EXPECT_EQ(sqlite_page_size(bad).error(), "invalid SQLite page size") << bad;
}

TEST(SqliteSchema, CreateTableStatements) {
  struct Case {
    std::string sql;
    // The column names, a bar, then the index of the column that aliases the rowid or "-" for
    // none; no string at all where the parser must give none.
    std::optional<std::string> want;  // "a,b|alias"
  };
  // A column aliases the rowid only when its type is exactly INTEGER in any case and it is the
  // whole primary key: INT, INTEGER(10), a key of two columns and DESC written on the column all
  // give "-". A key listed apart finds its column ignoring case, so (id) finds "Id". Names that
  // differ in case are two columns, while an exact duplicate makes the statement unreadable.
  // Commas and brackets inside a string literal must not split the list.
  const std::vector<Case> cases{
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT)", "id,name|0"},
      {"CREATE TABLE t(id integer primary key desc)", "id|-"},
      {"CREATE TABLE t(id integer primary key asc)", "id|0"},
      {"CREATE TABLE t(id INT PRIMARY KEY)", "id|-"},
      {"CREATE TABLE t(id INTEGER(10) PRIMARY KEY)", "id|-"},
      {"CREATE TABLE t(id INTEGER UNSIGNED PRIMARY KEY)", "id|-"},
      {"CREATE TABLE t(id INTEGER NOT NULL, x, PRIMARY KEY (id))", "id,x|0"},
      {"CREATE TABLE t(id INTEGER NOT NULL, x, PRIMARY KEY (id, x))", "id,x|-"},
      {"CREATE TABLE t(\"Id\" INTEGER, PRIMARY KEY (id))", "Id|0"},
      {"CREATE TABLE t(id INTEGER CONSTRAINT pk PRIMARY KEY)", "id|0"},
      {"CREATE TABLE t(id INTEGER CHECK (id > 0) PRIMARY KEY)", "id|0"},
      {"CREATE TEMP TABLE IF NOT EXISTS main.t(a)", "a|-"},
      {"CREATE TABLE t(k TEXT PRIMARY KEY, v) WITHOUT ROWID", std::nullopt},
      {"CREATE TABLE t(a,)", std::nullopt},
      {"CREATE TABLE t(\"a\"\"b\" TEXT, [c d], `e`)", "a\"b,c d,e|-"},
      {"CREATE /* c */ TABLE t( -- x\n a /* y */ , b)", "a,b|-"},
      {"CREATE TABLE t(a /* open", std::nullopt},
      {"CREATE TABLE t(a, A)", "a,A|-"},
      {"CREATE TABLE t(a, a)", std::nullopt},
      {"CREATE VIRTUAL TABLE t USING fts5(a)", std::nullopt},
      {"CREATE TABLE t(a DEFAULT 'x,(y', b)", "a,b|-"},
  };
  for (const auto& c : cases) {
    auto r = parse_create_table(c.sql);
    // Left empty when the parser gives none, so that one comparison covers both the refusals and
    // the columns.
    std::optional<std::string> got;
    if (r) {
      std::string cols;
      for (const auto& col : r->columns) cols += (cols.empty() ? "" : ",") + col;
      got = cols + "|" + (r->rowid_alias ? std::to_string(*r->rowid_alias) : "-");
    }
    EXPECT_EQ(got, c.want) << c.sql;
  }
}

// --- databases made by SQLite ---------------------------------------------------

// The maker and referee: builds a database (page size, encoding, variant)
// with Python's sqlite3 and prints every row of every rowid table as the
// dump of `dump` below.
constexpr std::string_view kMake = R"PY(
import sqlite3, sys, os, random
path, page, enc, variant = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
if variant != "reserve":
  if os.path.exists(path): os.remove(path)
con = sqlite3.connect(path, isolation_level=None)
con.execute("PRAGMA page_size=%d" % page)
con.execute('PRAGMA encoding="%s"' % enc)
if variant == "autovacuum": con.execute("PRAGMA auto_vacuum=FULL")
rnd = random.Random(page)
con.execute("BEGIN")
con.execute("CREATE TABLE IF NOT EXISTS t1(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB, n INT)")
con.execute("CREATE TABLE t2(a INT PRIMARY KEY, b)")
con.execute("CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID")
con.execute("CREATE INDEX t1_name ON t1(name)")
con.execute("CREATE VIEW v1 AS SELECT * FROM t1")
rows = 3000 if page <= 1024 else 400
for i in range(rows):
  con.execute("INSERT INTO t1(name, score, data, n) VALUES (?, ?, ?, ?)",
              ("name %d \u00e9\u4e2d\U0001F600" % i + "x" * rnd.randrange(0, 120), rnd.uniform(-1e6, 1e6),
               bytes(rnd.randrange(256) for _ in range(rnd.randrange(0, 40))), rnd.choice([0, 1, -1, 127, -129, 32767, 2**23, -2**31, 2**40, -2**47, 2**62, None])))
for k in (1, 2, 5, 300 if page <= 4096 else 3):
  con.execute("INSERT INTO t1(name, data) VALUES (?, ?)", ("big" * (k * page // 3), bytes(rnd.randrange(256) for _ in range(k * page))))
for i in range(50):
  con.execute("INSERT INTO t2 VALUES (?, ?)", (i * 7 - 100, "b%d" % i if i % 3 else 2.5 * i))
  con.execute("INSERT INTO w VALUES (?, ?)", ("k%d" % i, i))
con.execute("COMMIT")
con.execute("DELETE FROM t1 WHERE id % 3 = 0")
con.execute("ALTER TABLE t1 ADD COLUMN extra")
con.execute("INSERT INTO t1(name, extra) VALUES ('after', 'added')")
if variant == "vacuum": con.execute("VACUUM")
con.close()
con = sqlite3.connect(path)
def show(v):
  if v is None: return "N"
  if isinstance(v, int): return "I%d" % v
  if isinstance(v, float): return "R%s" % ("%.17g" % v)
  if isinstance(v, str): return "T%d:%s" % (len(v.encode()), v)
  return "B" + v.hex()
out = []
for (name,) in con.execute("SELECT name FROM sqlite_master WHERE type='table' AND name != 'w' ORDER BY name"):
  out.append("table " + name)
  for r in con.execute('SELECT * FROM "%s" ORDER BY rowid' % name):
    out.append(",".join(show(v) for v in r))
sys.stdout.buffer.write(("\n".join(out) + "\n").encode())
)PY";

// Reads every table the database lists and prints it as the Python script does: a line with the
// table's name, then a line per row. The rows are not sorted here, so the comparison also checks
// that a read gives them in rowid order.
std::string dump(const Database& db) {
  std::vector<const LiveTable*> tables;
  for (const auto& t : db.tables()) tables.push_back(&t);
  // `tables()` makes no promise of order, while the script asks for ORDER BY name, which compares
  // bytes as this does.
  std::sort(tables.begin(), tables.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out;
  for (const auto* t : tables) {
    out += "table " + t->name + "\n";
    auto rows = db.read_table(t->root, t->columns.size());
    // The dump ends with the error's text, which no referee output contains, so a failed read
    // shows its reason in the mismatch.
    if (!rows) return out + "!" + rows.error();
    for (const auto& r : *rows) out += show(r) + "\n";
  }
  return out;
}

// Quotes a path for the shell. The string must hold no single quote itself, as that would end the
// quoting early.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

Bytes file_bytes(const fs::path& p) {
  const std::string s = base::testing::read_file(p);
  return Bytes(s.begin(), s.end());
}

// made_by_sqlite: the files Python's sqlite3 module (and the sqlite3 shell)
// make, kept in the build folder for the next run while the scripts and the
// versions of Python and SQLite stay the same.
base::testing::RefereeOutputs made_by_sqlite() {
  // The version text holds both Python's own version and that of the SQLite library it runs on,
  // since either one can change the bytes of the files made; the shell program brings its own
  // SQLite, so its version is added as well.
  return base::testing::RefereeOutputs(
      "python3-sqlite3",
      base::testing::run("python3 -c 'import sqlite3, sys; print(sys.version, sqlite3.sqlite_version)' 2>&1; "
                         "sqlite3 --version 2>&1"));
}

TEST(SqliteFiles, EveryRowAsSqliteReadsIt) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-sqlite");
  base::testing::write_file(dir / "make.py", kMake);
  struct Case {
    std::uint32_t page;
    std::string encoding;
    std::string variant;
  };
  std::vector<Case> cases;
  // The eight page sizes the format allows, 512 doubled up to 65536. The counter has 32 bits
  // because it must reach 131072 to end the loop; 16 bits would wrap to 0 and go on for ever.
  for (std::uint32_t page = 512; page <= 65536; page *= 2) cases.push_back({page, "UTF-8", "plain"});
  cases.push_back({1024, "UTF-16le", "plain"});
  cases.push_back({4096, "UTF-16be", "plain"});
  cases.push_back({1024, "UTF-8", "vacuum"});
  cases.push_back({1024, "UTF-8", "autovacuum"});
  // Only the sqlite3 program's `.filectrl` sets the reserved bytes in this test, so this case
  // needs that tool as well as Python.
  if (base::testing::has_tool("sqlite3")) cases.push_back({1024, "UTF-8", "reserve"});
  auto kept = made_by_sqlite();
  for (const auto& c : cases) {
    const std::string args = std::to_string(c.page) + " " + c.encoding + " " + c.variant;
    // The script and its arguments together name the slot, so a change to either gets files of its
    // own. The separator has to be a char: as a string literal, "\0" would append nothing.
    const auto slot = kept.slot(std::string(kMake) + '\0' + args);
    const auto db_path = slot.folder / "db.sqlite";
    if (!slot.kept) {
      // The reserve must be set before the script runs, as the page layout is fixed once the file
      // has pages. Creating `t0` writes the file, and for this variant the script fills the
      // existing file instead of deleting it. The empty `t0` then appears in both dumps.
      if (c.variant == "reserve") {
        base::testing::run("sqlite3 " + quoted(db_path.string()) +
                           " '.filectrl reserve_bytes 32' 'PRAGMA page_size=1024' "
                           "'CREATE TABLE t0(x)' >/dev/null 2>&1");
      }
      // The script prints its rows to standard output, and they are stored beside the database so
      // that a later run can compare without Python making them again.
      base::testing::write_file(slot.folder / "rows.txt",
                                base::testing::run("python3 " + quoted((dir / "make.py").string()) + " " +
                                                   quoted(db_path.string()) + " " + args));
    }
    const std::string theirs = base::testing::read_file(slot.folder / "rows.txt");
    // An empty referee output means that the script failed, which would otherwise look like a
    // fault of the reader.
    ASSERT_FALSE(theirs.empty()) << c.page << c.encoding << c.variant;
    // The script has closed its connection and did not turn on a write-ahead log, so the file
    // alone is the whole database.
    auto db = Database::open_with_wal(file_bytes(db_path), {});
    ASSERT_TRUE(db) << db.error();
    EXPECT_EQ(db->page_size(), c.page);
    if (c.variant == "reserve") {
      EXPECT_EQ(db->reserved(), 32);
    }
    EXPECT_EQ(db->table("w"), nullptr);  // WITHOUT ROWID: left out
    EXPECT_EQ(dump(*db), theirs) << c.page << " " << c.encoding << " " << c.variant;
  }
  // Reached only if no ASSERT has left the test, and skipped if any EXPECT failed, so a run with a
  // mismatch does not ask for its files to be kept.
  if (!HasFailure()) kept.keep();
}

// A connection in WAL mode: what it committed is read, what it has not yet
// committed (spilled into the log) is not.
constexpr std::string_view kWal = R"PY(
import sqlite3, sys, shutil
path, out = sys.argv[1], sys.argv[2]
con = sqlite3.connect(path, isolation_level=None)
con.execute("PRAGMA page_size=1024")
con.execute("PRAGMA journal_mode=WAL")
con.execute("PRAGMA wal_autocheckpoint=0")
con.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)")
for i in range(200): con.execute("INSERT INTO t(v) VALUES (?)", ("committed %d" % i + "x" * 50,))
con.execute("PRAGMA cache_size=1")
con.execute("BEGIN")
for i in range(2000): con.execute("INSERT INTO t(v) VALUES (?)", ("pending %d" % i + "y" * 50,))
shutil.copy(path, out)
shutil.copy(path + "-wal", out + "-wal")
con.execute("ROLLBACK")
con.close()
)PY";

TEST(SqliteFiles, CommittedLogFramesOnly) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-sqlite-wal");
  base::testing::write_file(dir / "wal.py", kWal);
  const auto copy = dir / "copy.lrcat";
  // The script copies the database and its log in the middle of a transaction. Its cache of one
  // page forces changed pages out into the log before any commit, which puts frames there that a
  // reader must leave out.
  base::testing::run("python3 " + quoted((dir / "wal.py").string()) + " " + quoted((dir / "live.db").string()) + " " +
                     quoted(copy.string()));
  ASSERT_TRUE(fs::exists(copy.string() + "-wal"));
  const Bytes log = file_bytes(copy.string() + "-wal");
  const Bytes image = file_bytes(copy);
  auto prefix = lightroom_catalog::committed_wal_prefix(image, log);
  ASSERT_TRUE(prefix) << prefix.error();
  // 32 bytes is the log's header alone, so more than that means at least one committed frame.
  EXPECT_GT(*prefix, 32u);
  EXPECT_LT(*prefix, log.size());  // the pending frames are past it
  // Opened by path this time, so the log has to be found beside the file and cut to its committed
  // part on the way.
  auto db = lightroom_catalog::open_catalog(copy.string());
  ASSERT_TRUE(db) << db.error();
  const auto* t = db->table("t");
  ASSERT_TRUE(t);
  auto rows = db->read_table(t->root, 2);
  ASSERT_TRUE(rows) << rows.error();
  // The 200 rows were each committed on their own; one of the 2000 pending rows showing up would
  // mean that uncommitted frames had been read.
  ASSERT_EQ(rows->size(), 200u);
  EXPECT_EQ(*rows->back()[1].text(), "committed 199" + std::string(50, 'x'));
  // Without the log the image alone is older.
  auto alone = Database::open_with_wal(image, {});
  // The image may lack the table or not open at all, since everything the connection wrote may
  // still be in the log; both outcomes are accepted.
  if (alone) {
    if (const auto* t0 = alone->table("t")) {
      // A failed read counts as no rows. `Rows` can be moved but not copied, so `value_or` has to
      // be called on the temporary result.
      EXPECT_LT(alone->read_table(t0->root, 2).value_or(Rows{}).size(), 200u);
    }
  }

  // The same log with big-endian checksums (magic ...83) reads the same.
  Bytes big(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(*prefix));
  // The last bit of the magic number tells the byte order in which the checksums add up their
  // words. Changing it makes every stored checksum wrong, so the header's and then each frame's
  // are computed anew.
  big[3] = 0x83;
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) big[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  // The header's checksum covers its first 24 bytes and starts from zero; its two halves fill the
  // last 8 of the 32.
  auto [h0, h1] = lightroom_catalog::wal_checksum(big.data(), 24, true, 0, 0);
  put(24, h0), put(28, h1);
  const std::size_t frame = 1024 + 24;
  // Each frame's checksum goes on from the one before, the first from the header's. The frames
  // must therefore be redone in order, and one wrong sum spoils all that follow.
  std::uint32_t s0 = h0, s1 = h1;
  for (std::size_t at = 32; at + frame <= big.size(); at += frame) {
    // Of a frame's 24-byte header only the first 8 bytes are summed, the page number and the
    // commit size, then its page. The salts at 8 to 15 and the sums themselves at 16 to 23 are
    // left out.
    std::tie(s0, s1) = lightroom_catalog::wal_checksum(big.data() + at, 8, true, s0, s1);
    std::tie(s0, s1) = lightroom_catalog::wal_checksum(big.data() + at + 24, 1024, true, s0, s1);
    put(at + 16, s0), put(at + 20, s1);
  }
  // `big` was already cut at the last commit, so if every new checksum is right the whole of it is
  // the committed prefix.
  EXPECT_EQ(lightroom_catalog::committed_wal_prefix(image, big).value(), big.size());
  auto from_big = Database::open_with_wal(image, big);
  ASSERT_TRUE(from_big) << from_big.error();
  EXPECT_EQ(dump(*from_big), dump(*db));

  // A bad checksum, a changed salt or a frame for page 0 ends the walk there.
  for (std::size_t field : {16u, 8u, 0u}) {
    Bytes cut = log;
    // The second frame starts at 32 + 1048 = 1080, which leaves the first frame intact in each of
    // the three cases.
    const std::size_t second = 32 + frame;
    if (field == 0) {
      // All four bytes of the page number must go to make it 0; flipping one of them, as for the
      // other fields, would only name another page.
      std::fill_n(cut.begin() + static_cast<std::ptrdiff_t>(second), 4, 0);
    } else {
      // Flipping all bits of a byte is sure to change it, whatever it held.
      cut[second + field] ^= 0xFF;
    }
    // At most, not exactly: the prefix ends at a commit, and the first frame need not be one, so
    // the walk may have nothing committed to keep.
    EXPECT_LE(lightroom_catalog::committed_wal_prefix(image, cut).value(), second) << field;
  }
  // A log of another page size is refused; one whose header's checksum
  // fails has no valid header, and SQLite ignores it.
  Bytes other = log;
  // The page size is a big-endian number at bytes 8 to 11: 00 00 04 00 is 1024, and with 0x08 in
  // the third byte it is 2048.
  other[10] = 0x08;  // 2048
  // The checksum still belongs to the old header, so the log counts as having no valid header and
  // gives a prefix of 0 instead of an error.
  EXPECT_EQ(lightroom_catalog::committed_wal_prefix(image, other).value(), 0u);
  // Computed in the byte order the log's own magic number names, as this log comes from SQLite
  // unchanged. Once the header is valid again, the wrong page size is what gets refused.
  auto [o0, o1] = lightroom_catalog::wal_checksum(other.data(), 24, other[3] == 0x83, 0, 0);
  for (int i = 0; i < 4; ++i) {
    other[24 + i] = static_cast<std::uint8_t>(o0 >> (24 - 8 * i));
    other[28 + i] = static_cast<std::uint8_t>(o1 >> (24 - 8 * i));
  }
  EXPECT_EQ(lightroom_catalog::committed_wal_prefix(image, other).error(), "WAL page size mismatch");
  // parse_wal's own bounds.
  EXPECT_EQ(parse_wal(View(log).first(31), 1024).error(), "truncated WAL header");
  // 33 bytes are the whole header and a single byte of a first frame.
  EXPECT_EQ(parse_wal(View(log).first(33), 1024).error(), "WAL ends with a partial frame");
}

// --- damaged files ----------------------------------------------------------------

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  // Big-endian, as the format stores its numbers. `at + 1` must lie inside the image, and bits of
  // `v` above the low 16 are dropped.
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
// Writes the highest byte first: the shifts run 24, 16, 8, 0. The four bytes at `at` must lie
// inside the image.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST(SqliteFiles, DamagedImagesFailWithTheirTexts) {
  const auto seeds = engine::fuzz::lightroom_seeds();
  // The seed is a small database of two 512-byte pages: page 1 with the file header and the
  // schema, page 2 with the table `t`. The damage below relies on that layout, page 2 starting at
  // byte 512.
  const Bytes good = seeds.front().second;
  auto db = Database::open_with_wal(good, {});
  ASSERT_TRUE(db) << db.error();
  ASSERT_TRUE(db->table("t"));
  auto rows = db->read_table(2, 3);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(show((*rows)[0]) + "|" + show((*rows)[1]), "I1,T3:abc,R1.5|I2,T2:\xC3\xA9,I5");

  struct Case {
    std::string what;
    std::function<void(Bytes&)> damage;
    std::string error;
    // True where opening must already refuse the image; false where opening must succeed and
    // reading the table fails, because page 2 is not examined until then.
    bool at_open = true;
  };
  // Offsets below 100 are fields of the file header: 16 the page size, 18 a format version, 20 the
  // reserved bytes, 21 a payload fraction, 28 the page count, 44 the schema format, 56 the text
  // encoding. A reserve of 33 leaves 512 - 33 = 479 usable bytes, one too few. From 512 on it is
  // page 2: its type byte, and at 512 + 8 the first cell pointer, which a value of 2 sends into
  // the page's own header.
  const std::vector<Case> cases{
      {"99 bytes", [](Bytes& b) { b.resize(99); }, "truncated SQLite header"},
      {"signature", [](Bytes& b) { b[3] = 'x'; }, "invalid SQLite header signature"},
      {"page size 0", [](Bytes& b) { put16(b, 16, 0); }, "invalid SQLite page size"},
      {"page size 256", [](Bytes& b) { put16(b, 16, 256); }, "invalid SQLite page size"},
      {"page size 768", [](Bytes& b) { put16(b, 16, 768); }, "invalid SQLite page size"},
      {"partial page", [](Bytes& b) { b.resize(1000); }, "SQLite image is not a whole number of pages"},
      {"versions", [](Bytes& b) { b[18] = 3; }, "unsupported SQLite file format version"},
      {"fractions", [](Bytes& b) { b[21] = 60; }, "invalid SQLite payload fractions"},
      {"reserve 33", [](Bytes& b) { b[20] = 33; }, "SQLite usable page size is below 480 bytes"},
      {"schema format", [](Bytes& b) { put32(b, 44, 5); }, "unsupported SQLite schema format"},
      {"encoding", [](Bytes& b) { put32(b, 56, 4); }, "unsupported SQLite text encoding"},
      {"trusted size", [](Bytes& b) { put32(b, 28, 9); }, "SQLite header page count exceeds image"},
      {"index page", [](Bytes& b) { b[512] = 10; }, "SQLite index B-trees are unsupported", false},
      {"page type", [](Bytes& b) { b[512] = 0; }, "unsupported SQLite B-tree page type 0x00", false},
      {"cell pointer", [](Bytes& b) { put16(b, 512 + 8, 2); }, "invalid B-tree cell pointer", false},
      {"self child",
       [](Bytes& b) {
         // Turns page 2 into an interior page with no cells, whose only child is the right one at
         // offset 8. That child is page 2 itself, so the walk returns to a page it has already
         // visited.
         b[512] = 5;
         put16(b, 512 + 3, 0);
         put32(b, 512 + 8, 2);
       },
       "SQLite B-tree contains a cycle or shared page", false},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    c.damage(b);
    auto opened = Database::open_with_wal(b, {});
    if (c.at_open) {
      EXPECT_EQ(opened ? std::string("(opened)") : opened.error(), c.error) << c.what;
      continue;
    }
    // Damage to page 2 must not stop the database from opening; if it did, the error checked below
    // would come from the wrong step.
    ASSERT_TRUE(opened) << c.what << ": " << opened.error();
    auto r = opened->read_table(2, 3);
    EXPECT_EQ(r ? std::string("(read)") : r.error(), c.error) << c.what;
  }
  // Reserved bytes that leave exactly 480 are accepted; a change counter of
  // 0 ignores the header's size.
  Bytes b = good;
  // 512 - 32 = 480, the smallest usable size that is accepted.
  b[20] = 32;
  EXPECT_EQ(validate_header_fields(View(b).first(100), 100, 512).value(), 32);
  b = good;
  put32(b, 28, 9);
  // A count of 9 pages for an image of two was refused among the cases above. With the change
  // counter at 24 also zero, the count is not trusted and the image's own length decides.
  put32(b, 24, 0);
  EXPECT_TRUE(Database::open_with_wal(b, {}));
  // Pages are numbered from 1, so 0 is outside just as 3 is in a file of two.
  EXPECT_EQ(db->page(0).error(), "page 0 is outside database");
  EXPECT_EQ(db->page(3).error(), "page 3 is outside database");
  EXPECT_EQ(db->read_table(3, 1).error(), "table root page is outside database");
  // One column past `kMaxColumns`.
  EXPECT_EQ(db->read_table(2, 16385).error(), "table has too many columns");
}

// Tables past the bounds fail whole, with their texts: one record too many,
// one payload too large.
TEST(SqliteFiles, TablesPastTheBounds) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-sqlite-bounds");
  // Each table sits at a bound or just past it. The blob of `huge` has 67,108,861 bytes; its
  // serial type, 2 * 67,108,861 + 12 = 134,217,734, takes a 4-byte varint, so the header is 5
  // bytes and the record 67,108,866, two more than 64 MiB. `wide` is filled with one column and
  // then given 16,384 by rewriting its schema text, which leaves its stored records as short as
  // they were.
  constexpr std::string_view make = R"PY(
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("PRAGMA page_size=65536")
con.execute("CREATE TABLE many(x)")
con.executemany("INSERT INTO many VALUES (?)", ((i % 100,) for i in range(1000001)))
con.execute("CREATE TABLE exact(x)")
con.executemany("INSERT INTO exact VALUES (?)", ((1,) for i in range(1000000)))
con.execute("CREATE TABLE huge(b)")
con.execute("INSERT INTO huge VALUES (zeroblob(67108864 - 3))")
con.execute("CREATE TABLE wide(c0)")
con.executemany("INSERT INTO wide VALUES (?)", ((1,) for i in range(1000000)))
con.commit()
con.execute("PRAGMA writable_schema=ON")
con.execute("UPDATE sqlite_master SET sql=? WHERE name='wide'",
            ("CREATE TABLE wide(" + ", ".join("c%d" % i for i in range(16384)) + ")",))
con.commit()
)PY";
  auto kept = made_by_sqlite();
  const auto slot = kept.slot(make);
  const auto db_path = slot.folder / "big.sqlite";
  if (!slot.kept) {
    base::testing::write_file(dir / "make.py", make);
    base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + db_path.string() + "'");
  }
  auto db = Database::open_with_wal(file_bytes(db_path), {});
  ASSERT_TRUE(db) << db.error();
  // Gives the number of rows, the error's text or a note that the table was not found, so that
  // each expectation below is a single string.
  auto read = [&](const char* name) {
    const auto* t = db->table(name);
    if (!t) return std::string("(no table)");
    auto r = db->read_table(t->root, t->columns.size());
    return r ? std::to_string(r->size()) : r.error();
  };
  EXPECT_EQ(read("many"), "SQLite table contains more than one million records");
  // Exactly at the bound is still accepted.
  EXPECT_EQ(read("exact"), "1000000");
  // The record's header and the blob: just past 64 MiB.
  EXPECT_EQ(read("huge"), "SQLite record payload is too large");
  // A million one-value records under a schema of 16,384 columns: the
  // nulls they leave out count, and the read stops long before it has
  // padded them all.
  ASSERT_TRUE(db->table("wide"));
  // This is just the number of columns allowed, so the refusal that follows cannot come from the
  // column bound.
  EXPECT_EQ(db->table("wide")->columns.size(), 16384u);
  EXPECT_EQ(read("wide"), "SQLite table payload exceeds bounded import size");
  if (!HasFailure()) kept.keep();
}

// Trees and chains that point where they must not: a child that is an
// ancestor, two pointers to one child, a tree deeper than 64 levels,
// overflow chains that loop or stop early. Each fails with its text.
constexpr std::string_view kTrees = R"PY(
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("PRAGMA page_size=1024")
con.execute("CREATE TABLE t(v)")
con.executemany("INSERT INTO t VALUES (?)", (("%06d" % i + "t" * 60,) for i in range(3000)))
con.execute("CREATE TABLE o(b)")
con.execute("INSERT INTO o VALUES (?)", (bytes(range(256)) * 20,))
con.commit()
)PY";

TEST(SqliteFiles, DamagedTreesAndChains) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-sqlite-trees");
  base::testing::write_file(dir / "make.py", kTrees);
  const auto db_path = dir / "trees.sqlite";
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + db_path.string() + "'");
  const Bytes good = file_bytes(db_path);
  constexpr std::size_t kPage = 1024;
  auto opened = Database::open_with_wal(good, {});
  ASSERT_TRUE(opened) << opened.error();
  // The roots are kept as numbers because each case opens a damaged copy of its own; the damage
  // leaves the schema alone, so they hold for every copy.
  const std::uint32_t t_root = opened->table("t")->root, o_root = opened->table("o")->root;
  ASSERT_EQ(opened->read_table(t_root, 1).value().size(), 3000u);
  ASSERT_EQ(opened->read_table(o_root, 1).value().front()[0].blob()->size(), 5120u);

  // Page numbers start at 1, so page 3 begins at 2048. The b-tree header stands right there on
  // every page but page 1, where it follows the 100 bytes of the file header; no table here has
  // its root on page 1.
  auto at = [](std::uint32_t page) { return std::size_t{page - 1} * kPage; };
  auto u32 = [](const Bytes& b, std::size_t i) { return *be_u32(View(b), i); };
  auto u16 = [](const Bytes& b, std::size_t i) { return std::uint32_t{*be_u16(View(b), i)}; };
  // The child page of an interior page's cell `i`.
  auto child = [&](const Bytes& b, std::uint32_t page, std::size_t i) {
    // An interior page has a 12-byte header, then a 2-byte pointer for each cell, counted from the
    // start of the page. The cell it leads to begins with the 4-byte number of its child. `i` must
    // be below the page's number of cells.
    return u32(b, at(page) + u16(b, at(page) + 12 + 2 * i));
  };
  auto set_child = [&](Bytes& b, std::uint32_t page, std::size_t i, std::uint32_t to) {
    // Overwrites only the child number and leaves the cell's key and pointer as they were, so the
    // page stays well formed but for where it leads.
    put32(b, at(page) + u16(b, at(page) + 12 + 2 * i), to);
  };
  ASSERT_EQ(good[at(t_root)], 5);
  const std::uint32_t middle = child(good, t_root, 0);
  // Type 5 is an interior table page. The cases below need one between the root and the leaves: it
  // is the page made to point back up, and the one whose cells are made to share a leaf.
  ASSERT_EQ(good[at(middle)], 5) << "the table is three levels deep";
  // The blob's first overflow page: past the cell's local part.
  const std::size_t cell = at(o_root) + u16(good, at(o_root) + 8);
  std::size_t pos = 0;
  const View leaf = View(good).subspan(cell);
  const std::uint64_t length = read_varint(leaf, pos).value();
  // Read only to move `pos` past the rowid to where the payload begins.
  read_varint(leaf, pos).value();
  // SQLite's rule for how much of a spilling payload stays on the leaf. Here the length is 5123 (3
  // bytes of record header and the 5120 of the blob), m = 1012 * 32 / 255 - 23 = 103 and k = 103 +
  // 5020 % 1020 = 1043. That is above u - 35 = 989, so 103 bytes stay and the other 5020 go to
  // overflow pages of 1020 bytes each.
  const std::uint64_t u = kPage, m = (u - 12) * 32 / 255 - 23, k = m + (length - m) % (u - 4);
  const std::size_t local = k <= u - 35 ? k : m;
  // The number of the first overflow page follows the local bytes of the cell; each overflow page
  // then starts with the number of the next one, 0 at the end.
  const std::uint32_t first = u32(good, cell + pos + local), second = u32(good, at(first));
  // The looping case rewrites the second page's link, so the chain must have at least two pages.
  ASSERT_NE(second, 0u);

  struct Case {
    std::string what;
    std::function<void(Bytes&)> damage;
    std::uint32_t root;
    std::string error;
  };
  const std::string cycle = "SQLite B-tree contains a cycle or shared page";
  const std::string chain = "invalid or cyclic SQLite overflow chain";
  // For the first case the walk goes root, `middle`, root again. An interior page keeps its right
  // child at offset 8, outside its cells, so pointing that at `middle` reaches the page twice
  // without an ancestor being involved. A link of 0 ends the chain while bytes are still owed. 1
  // << 30 is a page number far past the file, so it is the page lookup that fails, with its own
  // text.
  const std::vector<Case> cases{
      {"child is the root", [&](Bytes& b) { set_child(b, middle, 0, t_root); }, t_root, cycle},
      {"a cell and the right child share a page", [&](Bytes& b) { put32(b, at(t_root) + 8, middle); }, t_root, cycle},
      {"two cells share a page", [&](Bytes& b) { set_child(b, middle, 1, child(b, middle, 0)); }, t_root, cycle},
      {"overflow loops", [&](Bytes& b) { put32(b, at(second), first); }, o_root, chain},
      {"overflow ends early", [&](Bytes& b) { put32(b, at(first), 0); }, o_root, chain},
      {"overflow past the end", [&](Bytes& b) { put32(b, at(first), 1u << 30); }, o_root,
       "page 1073741824 is outside database"},
  };
  // Read in order on one thread, and by subtrees side by side on more: the
  // same rows, and the same refusals of damaged trees.
  const auto in_order = [&] {
    // Holds for this block only, so the loop below is free to set its own limit. The rows returned
    // view the pages of `opened`, which outlives them.
    base::ThreadLimit one(1);
    return opened->read_table(t_root, 1).value();
  }();
  for (const std::size_t threads : {1u, 4u}) {
    base::ThreadLimit limit(threads);
    EXPECT_EQ(opened->read_table(t_root, 1).value(), in_order) << threads << " threads";
    for (const auto& c : cases) {
      Bytes b = good;
      c.damage(b);
      // None of the damage touches the header or the schema, so opening has to succeed and the
      // refusal has to come from the read.
      auto db = Database::open_with_wal(b, {});
      ASSERT_TRUE(db) << c.what << ": " << db.error();
      auto r = db->read_table(c.root, 1);
      // The text must not depend on the number of threads: a read in parts that meets anything
      // amiss gives up, and the walk in order then finds the error itself.
      EXPECT_EQ(r ? std::string("(read)") : r.error(), c.error) << c.what << ", " << threads << " threads";
    }
  }

  // A chain of interior pages with no cells, each the right child of the
  // one before: 65 levels read (as no rows), 66 are too deep.
  for (const std::size_t levels : {65u, 66u}) {
    Bytes b = engine::fuzz::lightroom_seeds().front().second;
    // One page more than the levels, as page 1 holds the schema and the tree starts at page 2.
    const std::size_t small = 512, pages = 1 + levels;
    b.resize(pages * small, 0);
    // The page count in the header has to grow with the image, or the added pages would not count
    // as part of the database.
    put32(b, 28, static_cast<std::uint32_t>(pages));
    for (std::size_t p = 2; p <= pages; ++p) {
      const std::size_t o = (p - 1) * small;
      std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(o), small, 0);
      // Type 13 is a table leaf and ends the chain; all pages before it are interior. Their cell
      // counts stay at the zero just filled in.
      b[o] = p == pages ? 13 : 5;
      // Where the cell content begins: at the very end of the page, as there are no cells.
      put16(b, o + 5, static_cast<std::uint32_t>(small));
      if (p != pages) put32(b, o + 8, static_cast<std::uint32_t>(p + 1));
    }
    auto db = Database::open_with_wal(b, {});
    ASSERT_TRUE(db) << db.error();
    auto r = db->read_table(2, 3);
    // With the root counted as depth 0, 65 levels end at depth 64, which `kMaxDepth` still allows,
    // and 66 levels end one past it.
    EXPECT_EQ(r ? std::to_string(r->size()) + " rows" : r.error(), levels == 65 ? "0 rows" : "SQLite B-tree is too deep");
  }
}

// Tables whose pages lie interleaved in the file, some rows spilling onto
// overflow pages, taken one after another, the largest first (its pages go
// back to the system while the others are still to be read): every table
// reads as it does from a copy that gives nothing back.
constexpr std::string_view kInterleaved = R"PY(
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.execute("PRAGMA page_size=4096")
for t in "abcd": con.execute("CREATE TABLE %s(id INTEGER PRIMARY KEY, v)" % t)
for i in range(4000):
  con.execute("INSERT INTO a VALUES (NULL, ?)", ("a%d" % i * 40,))
  con.execute("INSERT INTO b VALUES (NULL, ?)", (bytes([i % 256]) * (9000 if i % 97 == 0 else 700),))
  con.execute("INSERT INTO c VALUES (NULL, ?)", (i * 0.5,))
  if i % 3 == 0: con.execute("INSERT INTO d VALUES (NULL, ?)", ("d%d" % i * 300,))
con.commit()
)PY";

TEST(SqliteFiles, TablesTakenOneByOneReadAsBefore) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-sqlite-interleaved");
  base::testing::write_file(dir / "make.py", kInterleaved);
  const auto path = dir / "interleaved.sqlite";
  base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + path.string() + "'");
  const Bytes file = file_bytes(path);
  auto kept = Database::open_with_wal(file, {});
  // Two databases on copies of the same bytes: `taken` gives its pages back after each table,
  // while `kept` holds on to everything and serves as the reference.
  auto taken = Database::open_with_wal(file, {});
  ASSERT_TRUE(kept && taken);
  std::size_t rows = 0;
  for (const char* name : {"b", "c", "a", "d"}) {
    const auto* t = taken->table(name);
    ASSERT_TRUE(t) << name;
    std::vector<std::uint32_t> used;
    auto r = taken->read_table(t->root, 2, &used);
    ASSERT_TRUE(r) << name << ": " << r.error();
    // Compared before the release below, because the text and blobs of `r` view the pages about to
    // be let go.
    EXPECT_EQ(*r, kept->read_table(t->root, 2).value()) << name;
    rows += r->size();
    taken->release(std::move(used));
    // The root is among the pages the read listed, so a second read stops at once. It gets an
    // error naming that page and not whatever the freed memory now holds.
    EXPECT_EQ(taken->read_table(t->root, 2).error(), "page " + std::to_string(t->root) + " was read for another table");
  }
  // Tables a, b and c have 4000 rows each; d has one for each i from 0 to 3999 that 3 divides,
  // which is 3999 / 3 + 1 = 1334.
  EXPECT_EQ(rows, 3u * 4000 + 1334);
}

// Blobs left on their overflow pages and read a page at a time from the
// file, with those pages let go of and read again, are the blobs read
// whole; XMP packets inflated from them are the packets inflated whole. A
// blob that is not its record's last value, or a record whose other values
// run past its page, is gathered as ever.
constexpr std::string_view kSpilled = R"PY(
import sqlite3, sys, zlib, struct, random
path, page = sys.argv[1], int(sys.argv[2])
con = sqlite3.connect(path)
con.execute("PRAGMA page_size=%d" % page)
con.execute("CREATE TABLE Adobe_AdditionalMetadata (id_local INTEGER PRIMARY KEY, image INTEGER, xmp)")
con.execute("CREATE TABLE b (id INTEGER PRIMARY KEY, data, tail)")
con.execute("CREATE TABLE c (id INTEGER PRIMARY KEY, name, data)")
rng = random.Random(7)
for i, n in enumerate([30, 3000, 60000, 400000, 0]):
  text = ("<x:xmpmeta>" + rng.randbytes(n // 2).hex() + "</x:xmpmeta>").encode()
  con.execute("INSERT INTO Adobe_AdditionalMetadata VALUES (NULL, ?, ?)", (i + 1, struct.pack(">I", len(text)) + zlib.compress(text)))
  con.execute("INSERT INTO b VALUES (NULL, ?, 'tail')", (rng.randbytes(5000 + n // 8),))
  con.execute("INSERT INTO c VALUES (NULL, ?, ?)", ("n" * (2 * page), rng.randbytes(5000 + n // 8)))
con.commit()
)PY";

TEST(SqliteFiles, SpilledBlobsReadFromTheirPages) {
  if (!base::testing::has_tool("python3")) GTEST_SKIP() << "python3 not installed";
  base::testing::TempDir dir("ov-sqlite-spilled");
  base::testing::write_file(dir / "make.py", kSpilled);
  struct Case {
    int page;
    // How many records of each table leave their blob on its pages.
    std::size_t metadata, b, c;
  };
  // The five packets hold about 30, 3000, 60000, 400000 and 0 hex digits, and random hex shrinks
  // to roughly half. The second, some 1500 bytes, spills from a 512-byte page but fits a 4096-byte
  // one, hence 3 and then 2. No blob of `b` is left, as `tail` follows it, and none of `c`, whose
  // name alone is two pages long.
  for (const Case& c : {Case{512, 3, 0, 0}, Case{4096, 2, 0, 0}}) {
    const auto path = dir / ("spilled" + std::to_string(c.page) + ".sqlite");
    base::testing::run("python3 '" + (dir / "make.py").string() + "' '" + path.string() + "' " + std::to_string(c.page));
    const Bytes file = file_bytes(path);
    auto whole = Database::open_with_wal(file, {});
    ASSERT_TRUE(whole) << whole.error();
    auto from_file = [&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // The database takes over the descriptor, so each call opens the file afresh and nothing
      // here closes it. Both sizes are the file's own, with no pages laid over it and no log.
      return Database::open_file(fd, file.size(), file.size(), {}, {});
    };
    auto paged = from_file();
    ASSERT_TRUE(paged) << paged.error();
    for (const auto& [name, spilled] : {std::pair{"Adobe_AdditionalMetadata", c.metadata}, std::pair{"b", c.b},
                                        std::pair{"c", c.c}}) {
      const auto* t = whole->table(name);
      ASSERT_TRUE(t) << name;
      const Rows gathered = whole->read_table(t->root, 3).value();
      std::vector<std::uint32_t> used;
      auto left = paged->read_table(t->root, 3, &used, Blobs::Spilled);
      ASSERT_TRUE(left) << name << ": " << left.error();
      ASSERT_EQ(left->size(), gathered.size()) << name;
      std::size_t seen = 0;
      // The first round reads the overflow pages as they come from the table read, the second
      // after `forget` has let them go, so that they must come from the file again.
      for (int round = 0; round < 2; ++round) {
        for (std::size_t r = 0; r < gathered.size(); ++r) {
          for (std::size_t k = 0; k < 3; ++k) {
            const Value& v = (*left)[r][k];
            if (!v.spill()) {
              EXPECT_EQ(v, gathered[r][k]) << name << " " << r << "/" << k;
              continue;
            }
            // Counted in the first round only, or each blob would count twice.
            seen += round == 0;
            const Spill& s = left->spill(*v.spill());
            Bytes joined;
            const auto pieces = paged->pieces(s);  // the loop below must not range over a temporary's contents
            ASSERT_TRUE(pieces) << pieces.error();
            // Copied out piece by piece: the views must not be used once the pages are forgotten
            // at the end of this step.
            for (const View piece : *pieces) joined.insert(joined.end(), piece.begin(), piece.end());
            const View want = gathered[r][k].blob().value();
            // With both ends given, a blob that is too short or too long fails as well as one with
            // other bytes.
            EXPECT_TRUE(std::equal(joined.begin(), joined.end(), want.begin(), want.end())) << name << " " << r << " " << round;
            // Let go of, and read again from the file in the next round.
            paged->forget(s.pages);
          }
        }
      }
      // Without this count the test would also pass if every blob had simply been gathered.
      EXPECT_EQ(seen, spilled) << name << " " << c.page;
    }
    // The packets, inflated from their pages.
    auto inflated = engine::lightroom_catalog::Reader(std::move(*from_file())).xmp_table().value();
    const auto* t = whole->table("Adobe_AdditionalMetadata");
    const Rows gathered = whole->read_table(t->root, 3).value();
    ASSERT_EQ(inflated.first.size(), gathered.size());
    // The message is built only on failure, when the list has a first entry to show.
    EXPECT_TRUE(inflated.second.empty()) << inflated.second.front();
    for (std::size_t r = 0; r < gathered.size(); ++r) {
      // The packets come in the order of the table's rows, so the same index names the same record
      // on both sides.
      EXPECT_EQ(inflated.first[r].find("xmp")->as_string(),
                engine::lightroom_catalog::decode_xmp(gathered[r][2].blob().value()).value())
          << c.page << " " << r;
    }
  }
}

// A log whose length claims 4,000,001 frames is refused from its size,
// before any frame is read (the mapping is never touched past its header).
TEST(SqliteFiles, LogWithTooManyFrames) {
  // A frame is a 24-byte header and a 512-byte page, 536 bytes in all, which makes the log
  // 2,144,000,568 bytes long.
  const std::size_t frames = 4'000'001, size = 32 + frames * (512 + 24);
  // Anonymous memory without reserve takes up room only where it is touched, so a log of about 2
  // GB costs next to nothing.
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* bytes = static_cast<std::uint8_t*>(map);
  Bytes header(32, 0);
  put32(header, 0, 0x377F0682), put32(header, 4, 3007000), put32(header, 8, 512);
  std::copy(header.begin(), header.end(), bytes);
  EXPECT_EQ(parse_wal(View(bytes, size), 512).error(), "WAL has too many frames");
  // One frame fewer is exactly `kMaxWalFrames` and passes the size check. The first frame is then
  // read, and being all zeros it names page 0, which is refused.
  EXPECT_EQ(parse_wal(View(bytes, size - 536), 512).error(), "invalid WAL frame page or salt");
  ::munmap(map, size);
}

// The fuzz target's own checks over mutated databases and logs: damage
// anywhere is an error text, never a crash or a runaway read.
TEST(SqliteFiles, MutatedImagesNeverCrash) {
  // A fixed seed, and plain remainders instead of the library's distributions, whose results
  // differ between implementations: a failing round can be repeated anywhere.
  std::mt19937_64 rng(5981);
  const auto seeds = engine::fuzz::lightroom_seeds();
  // The seeds run unchanged first, so that a failure on a sound input is not taken for one caused
  // by the edits.
  for (const auto& s : seeds) engine::fuzz::run_lightroom(s.second.data(), s.second.size());
  for (int k = 0; k < 4000; ++k) {
    // Takes the seeds in turn, each round from a fresh copy, so that edits do not pile up from one
    // round to the next.
    Bytes b = seeds[static_cast<std::size_t>(k) % seeds.size()].second;
    const int edits = 1 + static_cast<int>(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % b.size();
      // Three kinds of edit: any byte, a single flipped bit, or a value at an edge, such as 0x7F
      // and 0x80 on either side of where a varint goes on. The length stays the same in all of
      // them.
      switch (rng() % 3) {
        case 0: b[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
        default: b[at] = static_cast<std::uint8_t>(std::array<int, 6>{0, 1, 2, 0x7F, 0x80, 0xFF}[rng() % 6]); break;
      }
    }
    // Nothing is expected here because the target makes its own checks; the test asks only that
    // each call returns.
    engine::fuzz::run_lightroom(b.data(), b.size());
  }
}

}  // namespace
}  // namespace engine::lightroom_sqlite
