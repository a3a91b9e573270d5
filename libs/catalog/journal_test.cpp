#include "catalog/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <fstream>
#include <regex>
#include <thread>

#include "base/parallel.hpp"
#include "catalog/internal/test_support.hpp"
#include "catalog/path_text.hpp"
#include "catalog/testing.hpp"

namespace catalog {
namespace {

namespace fs = std::filesystem;
using internal::FsStep;
using journal::Journal;
using testing::contents;
using testing::HookInstalled;
using testing::LogCapture;
using testing::names;
using testing::read_text;
using testing::Recorder;
using testing::TempDir;
using testing::write_text;

Op add_photo(std::uint64_t id) {
  const std::string name = "IMG_" + std::to_string(id) + ".jpg";
  return ops::AddPhoto{model::Photo::create(model::PhotoId(id), model::FileSource{"/pictures/trip/" + name}, name,
                                            "JPEG", 6000, 4000, "2024-05-01T10:00:00")};
}
Op rate(std::uint64_t id, std::uint8_t rating) { return ops::SetRating{model::PhotoId(id), rating}; }

std::string rec(std::uint64_t seq, const Op& op) { return journal::encode_record(seq, op) + "\n"; }
// rec_add: the record that adds photo `seq` as operation `seq`.
std::string rec_add(std::uint64_t seq) { return rec(seq, add_photo(seq)); }

// snap_text: a snapshot of `cat` at `seq` as the journal writes it, or of
// an older version (every develop record in its photo), which earlier
// builds wrote with "log_header" when `headed`.
std::string snap_text(std::uint64_t seq, const Catalog& cat, std::uint32_t version = journal::kVersion,
                      bool headed = false) {
  if (version == journal::kVersion && !headed) {
    struct Bytes final : ByteWriter {
      IoResult<> write(std::string_view b) override {
        text.append(b);
        return {};
      }
      IoResult<> flush() override { return {}; }
      std::string text;
    } bytes;
    EXPECT_TRUE(journal::write_snapshot(seq, cat, nullptr)(bytes));
    return bytes.text;
  }
  return "{\"format\":\"ombrevalis-catalog\",\"version\":" + std::to_string(version) + ",\"seq\":" + std::to_string(seq) +
         ",\"catalog\":" + cat.to_snapshot() + (headed ? ",\"log_header\":true}\n" : "}\n");
}

// library_of: the library id that catalog.id in `dir` holds.
std::string library_of(const fs::path& dir) {
  const std::string text = read_text(dir / "catalog.id");
  const std::size_t at = text.find("\"library\":\"");
  if (at == std::string::npos) return {};
  return text.substr(at + 11, text.find('"', at + 11) - at - 11);
}
// id_says: catalog.id in `dir` names `library` and the snapshot `seq` its
// log follows (after which it says what the log holds, and where).
bool id_says(const fs::path& dir, const std::string& library, std::uint64_t seq) {
  return read_text(dir / "catalog.id")
      .starts_with("{\"library\":\"" + library + "\",\"snapshot\":" + std::to_string(seq) + ",");
}
// header: the log header after `after` of the library in `dir`.
std::string header(std::uint64_t after, const fs::path& dir) { return journal::log_header(after, library_of(dir)); }
// headed: catalog.id in `dir` that names `library` and says that the log
// after snapshot `seq` begins with its header.
void headed(const fs::path& dir, std::string_view library, std::uint64_t seq) {
  write_text(dir / "catalog.id", "{\"library\":\"" + std::string(library) + "\",\"snapshot\":" + std::to_string(seq) + "}\n");
}

Catalog with_photos(std::uint64_t n) {
  Catalog cat;
  for (std::uint64_t i = 1; i <= n; ++i) EXPECT_TRUE(cat.apply(add_photo(i)));
  return cat;
}

std::vector<std::uint64_t> photo_ids(const Catalog& cat) {
  std::vector<std::uint64_t> out;
  for (const auto& [id, p] : cat.photos()) out.push_back(id.value);
  return out;
}
std::vector<std::uint64_t> iota(std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

std::expected<journal::Opened, CatalogError> open_dir(const fs::path& dir) {
  return Journal::open(std::make_unique<store::FsStore>(dir));
}

// ---- records

TEST(JournalRecords, EncodeAndDecode) {
  EXPECT_EQ(journal::crc32("123456789"), 0xCBF43926u);
  const Op op = ops::RemovePhoto{model::PhotoId(3)};
  EXPECT_EQ(journal::encode_record(7, op), R"({"seq":7,"crc":2117348248,"op":{"op":"removePhoto","id":3}})");

  // ,"op": inside a text of the operation does not split the record.
  const Op tricky = ops::SetBrowsed{"/a,\"op\":b", std::string("2024-01-01T00:00:00")};
  auto d = journal::decode_line(journal::encode_record(12, tricky));
  ASSERT_TRUE(std::holds_alternative<journal::Record>(d));
  EXPECT_EQ(std::get<journal::Record>(d).seq, 12u);
  EXPECT_EQ(std::get<journal::Record>(d).op, tricky);
}

TEST(JournalRecords, DecodeOutcomes) {
  const std::string js = R"({"op":"removePhoto","id":3})";
  const std::string crc = std::to_string(journal::crc32(js));
  const std::string unknown = R"({"op":"setMood","id":3,"mood":"sunny"})";
  const std::string unknown_crc = std::to_string(journal::crc32(unknown));
  struct Case {
    std::string line;
    int kind;  // 0 record, 1 unreadable, 2 damaged
    std::uint64_t seq;
  };
  const Case cases[] = {
      {R"({"seq":7,"crc":)" + crc + R"(,"op":)" + js + "}", 0, 7},
      {R"({"seq":+7,"crc":+)" + crc + R"(,"op":)" + js + "}", 0, 7},
      {R"({"seq":-7,"crc":)" + crc + R"(,"op":)" + js + "}", 2, 0},
      {R"({"seq":7a,"crc":)" + crc + R"(,"op":)" + js + "}", 2, 0},
      {R"({"seq":,"crc":)" + crc + R"(,"op":)" + js + "}", 2, 0},
      {R"({"seq":+,"crc":)" + crc + R"(,"op":)" + js + "}", 2, 0},
      {R"({"seq":18446744073709551616,"crc":)" + crc + R"(,"op":)" + js + "}", 2, 0},
      {R"({"seq":7,"crc":4294967296,"op":)" + js + "}", 2, 0},
      {R"({"seq":7,"crc":1,"op":)" + js + "}", 2, 0},              // checksum of other bytes
      {R"({"seq":7,"crc":)" + crc + R"(,"op":)" + js + "} ", 2, 0},  // anything after the end
      {R"({"seq":7,"crc":)" + crc + R"(,"op":)" + js, 2, 0},         // cut short
      {R"({"seq":7,"op":)" + js + "}", 2, 0},
      {R"({"seq")", 2, 0},
      {"", 2, 0},
      {R"({"seq":9,"crc":)" + unknown_crc + R"(,"op":)" + unknown + "}", 1, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto d = journal::decode_line(c.line);
    ASSERT_EQ(static_cast<int>(d.index()), c.kind);
    if (c.kind == 0) {
      EXPECT_EQ(std::get<journal::Record>(d).seq, c.seq);
    } else if (c.kind == 1) {
      EXPECT_EQ(std::get<journal::Unreadable>(d).seq, c.seq);
    }
  }
}

// ---- open

TEST(JournalOpen, NewLibrary) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->report.created);
  EXPECT_EQ(opened->journal.seq(), 0u);
  // The log comes with the library, its header alone, naming the library
  // that catalog.id names.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"catalog.id", "catalog.log", "catalog.snap"}));
  const std::string library = opened->journal.library();
  EXPECT_THAT(library, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_TRUE(id_says(dir.path(), library, 0));
  EXPECT_EQ(read_text(dir / "catalog.log"), journal::log_header(0, library));
  const std::string op = "{\"op\":\"batch\",\"ops\":[],\"library\":\"" + library + "\"}";
  EXPECT_EQ(read_text(dir / "catalog.log"),
            "{\"seq\":0,\"crc\":" + std::to_string(journal::crc32(op)) + ",\"op\":" + op + "}\n");
  // A reader that knows no header reads an empty frame at 0.
  auto frame = journal::decode_line(journal::log_header(0, library).substr(0, journal::log_header(0, library).size() - 1));
  ASSERT_TRUE(std::holds_alternative<journal::Record>(frame));
  EXPECT_EQ(std::get<journal::Record>(frame).seq, 0u);
  EXPECT_EQ(std::get<journal::Record>(frame).op, Op(ops::Batch{}));
  // The snapshot: the header, the empty catalog and the line end, nothing
  // else (133 bytes).
  const std::string snapshot =
      "{\"format\":\"ombrevalis-catalog\",\"version\":8,\"seq\":0,\"catalog\":"
      "{\"photos\":{},\"albums\":{},\"next_photo\":1,\"next_album\":1,\"next_stack\":1}}\n";
  EXPECT_EQ(snapshot.size(), 133u);
  EXPECT_EQ(read_text(dir / "catalog.snap"), snapshot);
  EXPECT_EQ(read_text(dir / "catalog.snap"), journal::new_library_snapshot(Catalog()));

  // The streamed form of a snapshot is byte for byte the same.
  std::string streamed;
  struct Collect final : ByteWriter {
    std::string& out;
    explicit Collect(std::string& o) : out(o) {}
    IoResult<> write(std::string_view b) override {
      out.append(b);
      return {};
    }
    IoResult<> flush() override { return {}; }
  } collect(streamed);
  double ms = -1;
  ASSERT_TRUE(journal::write_snapshot(0, Catalog(), &ms)(collect));
  EXPECT_EQ(streamed, read_text(dir / "catalog.snap"));
  EXPECT_GE(ms, 0.0);

  auto again = open_dir(dir.path());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->report.created);
  EXPECT_FALSE(again->report.upgraded_from);
}

TEST(JournalOpen, AppendAndReplay) {
  TempDir dir;
  Catalog expect;
  {
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    auto& j = opened->journal;
    std::vector<Op> batch{add_photo(1), add_photo(2), rate(1, 4)};
    for (const auto& op : batch) ASSERT_TRUE(expect.apply(op));
    ASSERT_TRUE(j.append(batch));
    EXPECT_EQ(j.seq(), 3u);
    EXPECT_EQ(j.ops_since_snapshot(), 3u);
    EXPECT_EQ(j.log_bytes(), fs::file_size(dir / "catalog.log"));
    EXPECT_EQ(read_text(dir / "catalog.log"), header(0, dir.path()) + rec(1, batch[0]) + rec(2, batch[1]) + rec(3, batch[2]));
    EXPECT_EQ(j.stats().appends, 1u);
    ASSERT_TRUE(j.append({}));
    EXPECT_EQ(j.stats().appends, 1u);
  }
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->report.applied, 3u);
  EXPECT_EQ(opened->journal.seq(), 3u);
  EXPECT_EQ(opened->journal.ops_since_snapshot(), 3u);
  EXPECT_EQ(opened->catalog.to_snapshot(), expect.to_snapshot());
}

// One damaged log per row: what open finds and leaves behind.
TEST(JournalOpen, RecoveryTable) {
  const std::string r1 = rec_add(1), r2 = rec_add(2), r3 = rec_add(3), r5 = rec_add(5), r6 = rec_add(6);
  const std::string r2_bad_crc = std::regex_replace(r2, std::regex("\"crc\":[0-9]+"), "\"crc\":1");
  const std::string partial = r2.substr(0, 30);
  const std::string crlf = "\n" + r1 + "\r\n" + r2.substr(0, r2.size() - 1) + "\r\n  \t\r\n" + r3;
  struct Case {
    std::string name;
    std::uint64_t snap_photos;  // a snapshot with photos 1..n at seq n (0: none)
    std::string log;
    // expected
    std::vector<std::uint64_t> photos;
    std::uint64_t seq;
    std::string log_after;
    std::vector<std::string> files;
    std::uint64_t applied, skipped, failed, partial_records, torn_bytes;
    std::optional<std::string> damaged;
  };
  const std::vector<std::string> plain{"catalog.id", "catalog.log", "catalog.snap"};
  const std::optional<std::string> none;
  // fresh: the library's header alone, after the recovered operation.
  const std::string fresh = "(the header)";
  const Case cases[] = {
      // name, snapshot photos, log; photos, seq, log after, files;
      // applied, skipped, failed, partial records, torn bytes, damaged copy
      {"torn last line", 1, r1 + r2 + r3.substr(0, 40), iota(2), 2, r1 + r2, plain, 1, 1, 0, 0, 40, none},
      {"last record without line feed", 1, r1 + r2.substr(0, r2.size() - 1), iota(2), 2, r1 + r2, plain, 1, 1, 0, 0,
       0, none},
      {"gap with records after it", 1, r1 + r2 + r3 + r5 + r6, iota(3), 3, fresh,
       {"catalog.id", "catalog.log", "catalog.log.damaged-3", "catalog.snap"}, 2, 1, 0, 0, 0, "catalog.log.damaged-3"},
      // A whole record after a gap, and a whole line with a bad checksum, were
      // written completely: they are kept aside before the cut.
      {"gap as the last line", 1, r1 + r2 + r5, iota(2), 2, r1 + r2,
       {"catalog.id", "catalog.log", "catalog.log.damaged-2", "catalog.snap"}, 1, 1, 0, 0, r5.size(), "catalog.log.damaged-2"},
      {"gap as the last line without its line feed", 1, r1 + r2 + r5.substr(0, r5.size() - 1), iota(2), 2, r1 + r2,
       {"catalog.id", "catalog.log", "catalog.log.damaged-2", "catalog.snap"}, 1, 1, 0, 0, r5.size() - 1, "catalog.log.damaged-2"},
      {"bad checksum on the last line", 1, r1 + r2_bad_crc, iota(1), 1, r1,
       {"catalog.id", "catalog.log", "catalog.log.damaged-1", "catalog.snap"}, 0, 1, 0, 0, r2_bad_crc.size(), "catalog.log.damaged-1"},
      {"bad checksum with records after it", 1, r1 + r2_bad_crc + r3, iota(1), 1, fresh,
       {"catalog.id", "catalog.log", "catalog.log.damaged-1", "catalog.snap"}, 0, 1, 0, 0, 0, "catalog.log.damaged-1"},
      {"CRLF and blank lines", 1, crlf, iota(3), 3, crlf, plain, 2, 1, 0, 0, 0, none},
      {"records at or below the snapshot", 2, r1 + r2 + r3, iota(3), 3, r1 + r2 + r3, plain, 1, 2, 0, 0, 0, none},
      {"partial record before a whole one", 1, r1 + partial + r2 + r3, iota(3), 3, r1 + partial + r2 + r3, plain, 2,
       1, 0, 1, 0, none},
      {"damaged tail of several lines", 1, r1 + r2 + "garbage\n\x01\x02\n" + "more", iota(2), 2, r1 + r2,
       {"catalog.id", "catalog.log", "catalog.log.damaged-2", "catalog.snap"}, 1, 1, 0, 0, 15, "catalog.log.damaged-2"},
      {"a change that fails to apply", 1, r1 + rec(2, rate(99, 3)) + r3, {1, 3}, 3, r1 + rec(2, rate(99, 3)) + r3,
       plain, 1, 1, 1, 0, 0, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.snap_photos > 0) write_text(dir / "catalog.snap", snap_text(c.snap_photos, with_photos(c.snap_photos)));
    write_text(dir / "catalog.log", c.log);
    std::uint64_t seq = 0;
    {
      LogCapture log;
      auto opened = open_dir(dir.path());
      ASSERT_TRUE(opened) << opened.error().message();
      const auto& r = opened->report;
      EXPECT_EQ(photo_ids(opened->catalog), c.photos);
      EXPECT_EQ(opened->journal.seq(), c.seq);
      EXPECT_EQ(r.applied, c.applied);
      EXPECT_EQ(r.skipped, c.skipped);
      EXPECT_EQ(r.failed, c.failed);
      EXPECT_EQ(r.partial_records, c.partial_records);
      EXPECT_EQ(r.torn_bytes, c.torn_bytes);
      EXPECT_EQ(r.damaged_log, c.damaged);
      EXPECT_EQ(names(dir.path()), c.files);
      const std::string log_after =
          c.log_after == fresh ? journal::log_header(c.seq, opened->journal.library()) : c.log_after;
      EXPECT_EQ(read_text(dir / "catalog.log"), log_after);
      EXPECT_EQ(opened->journal.log_bytes(), log_after.size());
      if (c.damaged) {
        EXPECT_EQ(read_text(dir / *c.damaged), c.log);
      }
      if (c.damaged && c.log_after == fresh) {
        auto snap = journal::read_snap_file(read_text(dir / "catalog.snap"));
        ASSERT_TRUE(snap);
        EXPECT_EQ(snap->seq, c.seq);
      }
      if (c.torn_bytes > 0) {
        const std::string what = c.damaged ? "cut a damaged" : "dropped a torn";
        EXPECT_TRUE(log.has("warning: catalog log: " + what + " final record (" + std::to_string(c.torn_bytes) +
                            " bytes)"));
      }
      if (c.failed > 0) {
        EXPECT_TRUE(log.has("warning: catalog log: record 2 could not be applied and was dropped: no such photo "
                            "PhotoId(99)"));
      }
      if (c.partial_records > 0) {
        EXPECT_TRUE(log.has("warning: catalog log: skipped a partial record (" + std::to_string(partial.size()) +
                            " bytes) left by a failed write"));
      }
      // Whatever open repaired, appends continue the numbering and the next
      // open finds a clean log.
      ASSERT_TRUE(opened->journal.append(std::vector<Op>{add_photo(100)}));
      seq = opened->journal.seq();
    }
    auto again = open_dir(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->journal.seq(), seq);
    EXPECT_EQ(again->report.torn_bytes, 0u);
    EXPECT_FALSE(again->report.damaged_log);
    EXPECT_EQ(again->catalog.photos().size(), c.photos.size() + 1);
  }
}

TEST(JournalOpen, DamagedCopyNeverReplacesAnEarlierOne) {
  TempDir dir;
  write_text(dir / "catalog.log.damaged-1", "an earlier copy");
  const std::string log = rec_add(1) + "garbage\n" + rec_add(3);
  write_text(dir / "catalog.log", log);
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->report.damaged_log, "catalog.log.damaged-1.2");
  EXPECT_EQ(read_text(dir / "catalog.log.damaged-1"), "an earlier copy");
  EXPECT_EQ(read_text(dir / "catalog.log.damaged-1.2"), log);
}

TEST(JournalOpen, AnEmptySnapshotBesideAWholeLogIsKeptAside) {
  const std::string log = rec_add(1) + rec_add(2);
  struct Case {
    std::string name, snap, log;
    bool opens;
  };
  const Case cases[] = {
      {"0 bytes", "", log, true},
      {"zero bytes", std::string(64, '\0'), log, true},
      // Without the first operations the log cannot rebuild it.
      {"0 bytes, no log", "", "", false},
      {"0 bytes, log from operation 3", "", rec_add(3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "catalog.snap", c.snap);
    if (!c.log.empty()) write_text(dir / "catalog.log", c.log);
    const auto before = contents(dir.path());
    LogCapture captured;
    auto opened = open_dir(dir.path());
    if (!c.opens) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), "corrupt catalog data: catalog.snap: EOF while parsing a value at line 1 column 0");
      EXPECT_EQ(contents(dir.path()), before);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(photo_ids(opened->catalog), iota(2));
    EXPECT_EQ(opened->journal.seq(), 2u);
    EXPECT_EQ(opened->report.damaged_snapshot, "catalog.snap.damaged-0");
    EXPECT_FALSE(opened->report.created);
    EXPECT_EQ(read_text(dir / "catalog.snap.damaged-0"), c.snap);
    EXPECT_TRUE(captured.has("warning: catalog.snap is empty; kept as catalog.snap.damaged-0; the catalog is rebuilt "
                             "from catalog.log"));
    // The rebuilt catalog is in a new snapshot.
    auto snap = journal::read_snap_file(read_text(dir / "catalog.snap"));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->seq, 2u);
  }
}

TEST(JournalOpen, AMissingLogIsReported) {
  for (std::uint64_t seq : {0, 3}) {
    SCOPED_TRACE(seq);
    TempDir dir;
    write_text(dir / "catalog.snap", snap_text(seq, with_photos(seq)));
    LogCapture captured;
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->report.log_missing);
    EXPECT_EQ(opened->report.snapshot_seq, seq);
    // A snapshot after operation 0 is always written with its log.
    EXPECT_EQ(captured.has("warning: catalog.log is missing beside a snapshot at operation 3; changes after it are lost"),
              seq == 3);
  }
  // A log missing or emptied beside the snapshot begins again with its
  // header (the program's own log, which copies it, reads only such a log),
  // and the first change goes after it.
  for (const bool there : {false, true}) {
    SCOPED_TRACE(there ? "an empty log" : "no log");
    TempDir dir;
    write_text(dir / "catalog.snap", snap_text(0, Catalog()));
    if (there) write_text(dir / "catalog.log", "");
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->report.log_missing, !there);
    const std::string library = opened->journal.library();
    EXPECT_EQ(read_text(dir / "catalog.log"), journal::log_header(0, library));
    const Op op = add_photo(1);
    ASSERT_TRUE(opened->journal.append(std::span(&op, 1)));
    EXPECT_EQ(read_text(dir / "catalog.log"), journal::log_header(0, library) + rec_add(1));
  }
}

TEST(JournalOpen, RefusalsLeaveTheFolderUnchanged) {
  const std::string unknown = R"({"op":"setMood","id":1,"mood":"sunny"})";
  const std::string unknown_rec =
      R"({"seq":2,"crc":)" + std::to_string(journal::crc32(unknown)) + R"(,"op":)" + unknown + "}\n";
  const std::string v8 = snap_text(0, Catalog());
  const std::string v10 = std::regex_replace(v8, std::regex("\"version\":8"), "\"version\":10");
  const std::string foreign = std::regex_replace(v8, std::regex("ombrevalis-catalog"), "photo\\\"shop");
  const std::string newer_log =
      "this library was written by a newer version of Kessimbra Veloro (catalog.log record 2 holds a change this "
      "version doesn't know; this version reads catalog format v8 and older); update Kessimbra Veloro to open it. "
      "The library was left unchanged.";
  struct Case {
    std::string name, snap, log, message;
  };
  const Case cases[] = {
      {"format 10", v10, rec_add(1),
       "this library was written by a newer version of Kessimbra Veloro (catalog.snap is catalog format v10; this "
       "version reads catalog format v8 and older); update Kessimbra Veloro to open it. The library was left "
       "unchanged."},
      {"foreign format", foreign, "",
       "corrupt catalog data: catalog.snap: not a Kessimbra Veloro catalog (format \"photo\\\"shop\")"},
      {"not JSON", "{\"format\":", "", "corrupt catalog data: catalog.snap: EOF while parsing a value at line 1 column 10"},
      {"unknown change", v8, rec_add(1) + unknown_rec + rec_add(3), newer_log},
      {"unknown change after damage", v8, rec_add(1) + "garbage\n" + unknown_rec, newer_log},
      {"unknown change as the last line", v8, rec_add(1) + unknown_rec.substr(0, unknown_rec.size() - 1), newer_log},
      // Without its snapshot a log that starts later than the first
      // operation would replay onto an empty library.
      {"snapshot missing", "", rec_add(3) + rec_add(4),
       "corrupt catalog data: catalog.snap is missing; catalog.log starts at operation 3"},
      {"snapshot missing, damage first", "", "garbage\n" + rec_add(7),
       "corrupt catalog data: catalog.snap is missing; catalog.log starts at operation 7"},
      // A log of its header alone that follows a snapshot which is gone
      // (a sync that delivered the small files first): the library's
      // changes up to it are in that snapshot, never opened as nothing.
      {"snapshot missing, a log that follows it", "", journal::log_header(15, "0123456789abcdef0123456789abcdef"),
       "corrupt catalog data: catalog.snap is missing; catalog.log follows its snapshot of change 15"},
      {"snapshot missing, a log that follows it with records", "",
       journal::log_header(15, "0123456789abcdef0123456789abcdef") + rec_add(16),
       "corrupt catalog data: catalog.snap is missing; catalog.log follows its snapshot of change 15"},
      {"snapshot and log missing, catalog.id there", "", "",
       "corrupt catalog data: catalog.snap is missing; catalog.id says the library's changes went up to change 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.snap.empty()) write_text(dir / "catalog.snap", c.snap);
    if (!c.log.empty()) write_text(dir / "catalog.log", c.log);
    if (c.name == "snapshot and log missing, catalog.id there")
      write_text(dir / "catalog.id", R"({"library":"0123456789abcdef0123456789abcdef","snapshot":15,"log_bytes":90,"last":15})" "\n");
    const auto before = contents(dir.path());
    auto opened = open_dir(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), c.message);
    EXPECT_EQ(contents(dir.path()), before);
  }
}

TEST(JournalOpen, RepairsOfTheLoadedCatalogAreReported) {
  TempDir dir;
  CatalogData data = with_photos(1).data();
  model::Album album;
  album.id = model::AlbumId(1);
  album.name = "Trip";
  album.photos = {model::PhotoId(1), model::PhotoId(99)};
  data.albums[album.id] = album;
  write_text(dir / "catalog.snap", snap_text(1, Catalog(data)));
  LogCapture log;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_FALSE(opened->report.repairs.empty());
  for (const auto& fix : opened->report.repairs) EXPECT_TRUE(log.has("warning: catalog.snap: " + fix)) << fix;
  EXPECT_EQ(opened->catalog.album(model::AlbumId(1))->photos, std::vector<model::PhotoId>{model::PhotoId(1)});
}

TEST(JournalOpen, SnapshotWithExtraKeysReadsNormally) {
  TempDir dir;
  std::string text = snap_text(2, with_photos(2));
  text.insert(1, "\"writer\":{\"name\":\"x\",\"list\":[1,2]},");
  write_text(dir / "catalog.snap", text);
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(photo_ids(opened->catalog), iota(2));
  EXPECT_EQ(read_text(dir / "catalog.snap"), text);
}

TEST(JournalOpen, UpgradesOlderFormats) {
  {
    // Format 9, which earlier builds wrote (the develop records that photos
    // share listed once, ahead of the catalog): opened, the library is as
    // it was, and its snapshot is written again in format 8, every record
    // in its photo, with the log after it.
    TempDir dir;
    Catalog cat = with_photos(3);
    develop::settings::DevelopSettings warm;
    warm.light.exposure = 0.5;
    ASSERT_TRUE(cat.apply(ops::SetDevelop{model::PhotoId{2}, model::make_settings(warm), "Exposure", std::nullopt}));
    const std::string old = testing::earlier_snapshot(3, cat);
    ASSERT_NE(old.find(",\"develop_records\":[{"), std::string::npos);
    write_text(dir / "catalog.snap", old);
    write_text(dir / "catalog.log", journal::log_header(3) + rec_add(4));
    LogCapture log;
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->report.upgraded_from, 9u);
    EXPECT_TRUE(log.has("info: catalog: format v9 written again as format v8"));
    EXPECT_EQ(photo_ids(opened->catalog), iota(4));
    for (std::uint64_t id : {1, 2, 3}) EXPECT_EQ(*cat.photo(model::PhotoId{id}), *opened->catalog.photo(model::PhotoId{id}));
    EXPECT_EQ(opened->catalog.photo(model::PhotoId{2})->develop->light.exposure, 0.5);
    Catalog expect = cat;
    ASSERT_TRUE(expect.apply(add_photo(4)));
    const std::string now = read_text(dir / "catalog.snap");
    EXPECT_EQ(now, "{\"format\":\"ombrevalis-catalog\",\"version\":8,\"seq\":4,\"catalog\":" + expect.to_snapshot() + "}\n");
    EXPECT_EQ(read_text(dir / "catalog.log"), header(4, dir.path()));
    auto again = open_dir(dir.path());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->report.upgraded_from);
    EXPECT_EQ(again->catalog.to_snapshot(), expect.to_snapshot());
  }
  {
    // A format 8 snapshot of an earlier build ("log_header" after the
    // catalog) is read as it is; the next snapshot leaves the key out.
    TempDir dir;
    const std::string old = snap_text(2, with_photos(2), 8, true);
    write_text(dir / "catalog.snap", old);
    write_text(dir / "catalog.log", journal::log_header(2) + rec_add(3));
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_FALSE(opened->report.upgraded_from);
    EXPECT_EQ(read_text(dir / "catalog.snap"), old);
    ASSERT_TRUE(opened->journal.snapshot(opened->catalog));
    EXPECT_EQ(read_text(dir / "catalog.snap"), snap_text(3, opened->catalog));
  }
  {
    // A log without a snapshot counts as format 0.
    TempDir dir;
    write_text(dir / "catalog.log", rec_add(1) + rec_add(2));
    LogCapture log;
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->report.created);
    EXPECT_EQ(opened->report.upgraded_from, 0u);
    EXPECT_EQ(opened->report.applied, 2u);
    EXPECT_TRUE(log.has("info: catalog: upgraded from format v0 to v8"));
    EXPECT_EQ(opened->journal.stats(), journal::PersistStats{});
    EXPECT_EQ(read_text(dir / "catalog.snap"), snap_text(2, opened->catalog));
    EXPECT_EQ(read_text(dir / "catalog.log"), header(2, dir.path()));
  }
  {
    // Format 6 lacked the stack counter; its reader's default stands in.
    TempDir dir;
    std::string old = snap_text(1, with_photos(1), 6);
    old = std::regex_replace(old, std::regex(",\"next_stack\":1"), "");
    ASSERT_EQ(old.find("next_stack"), std::string::npos);
    write_text(dir / "catalog.snap", old);
    write_text(dir / "catalog.log", rec_add(2));
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->report.upgraded_from, 6u);
    EXPECT_EQ(photo_ids(opened->catalog), iota(2));
    auto header = journal::read_snap_header(read_text(dir / "catalog.snap"));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->version, 8u);
    EXPECT_EQ(read_text(dir / "catalog.snap"), snap_text(2, opened->catalog));
    EXPECT_EQ(read_text(dir / "catalog.log"), ::catalog::header(2, dir.path()));
  }
}

// A library large enough to be mapped when opened, its snapshot's pages
// dropped from the cache: every photo reads back as written, the develop
// records that photos share listed once; a snapshot cut short anywhere is
// refused as damaged and the folder is left as it was.
TEST(JournalOpen, ALargeLibraryReadsBackFromStorageFieldForField) {
  TempDir dir;
  Catalog cat;
  std::vector<model::Settings> looks;
  for (int i = 0; i < 4; ++i) {
    develop::settings::DevelopSettings s;
    s.light.exposure = 0.25 * (i + 1);
    looks.push_back(model::make_settings(s));
  }
  for (std::uint64_t id = 1; id <= 12'000; ++id) {
    const std::string name = "IMG_" + std::to_string(id) + ".jpg";
    auto p = model::Photo::create(model::PhotoId(id), model::FileSource{"/pictures/trip/" + name}, name, "JPEG", 6000,
                                  4000, "2024-05-01T10:00:00");
    p.rating = static_cast<std::uint8_t>(id % 6);
    p.meta.keywords = {"Trip|" + std::to_string(id % 7)};
    if (id % 3 == 0) p.develop = looks[id % looks.size()];
    if (id % 5 == 0) {
      develop::settings::DevelopSettings own;
      own.light.exposure = static_cast<double>(id) / 1000.0;
      p.develop = model::make_settings(own);
    }
    ASSERT_TRUE(cat.apply(ops::AddPhoto{std::move(p)}));
  }
  {
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->journal.snapshot_with_unlogged(cat, 0));
  }
  auto drop = [&] {
    const int fd = ::open((dir / "catalog.snap").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  // As the journal writes it (every record in its photo) and as earlier
  // builds did (the shared records listed once).
  const std::string written = read_text(dir / "catalog.snap");
  ASSERT_EQ(written.find(",\"develop_records\":["), std::string::npos);
  for (const std::string& snap : {written, testing::earlier_snapshot(0, cat)}) {
    const bool listed = snap.find(",\"develop_records\":[") != std::string::npos;
    SCOPED_TRACE(listed ? "shared records listed" : "every record in its photo");
    ASSERT_GT(snap.size(), std::size_t{8} << 20);  // mapped when opened
    const std::string library = library_of(dir.path());
    write_text(dir / "catalog.snap", snap);
    write_text(dir / "catalog.log", journal::log_header(0, library));
    drop();
    {
      auto opened = open_dir(dir.path());
      ASSERT_TRUE(opened) << opened.error().message();
      const Catalog& back = opened->catalog;
      ASSERT_EQ(back.photos().size(), cat.photos().size());
      for (auto a = cat.photos().begin(), b = back.photos().begin(); a != cat.photos().end(); ++a, ++b) {
        ASSERT_EQ(a->first, b->first);
        ASSERT_EQ(*a->second, *b->second) << a->first.value;
      }
      EXPECT_EQ(back.to_snapshot(), cat.to_snapshot());
      // One object per shared look.
      EXPECT_EQ(back.photo(model::PhotoId{3})->develop, back.photo(model::PhotoId{9 * 4 + 3})->develop);
      EXPECT_EQ(back.photo(model::PhotoId{1})->develop, model::default_settings());
      // An earlier build's snapshot is written again as this one writes it.
      EXPECT_EQ(read_text(dir / "catalog.snap"), written);
    }

    // Cut in the list, in the photos, in the last of them and before the
    // end: refused, the folder as it was.
    const std::size_t photos = snap.find("\"photos\":{");
    std::vector<std::size_t> cuts{photos + 50'000, snap.size() / 2, snap.size() - 200, snap.size() - 3};
    if (listed) cuts.push_back(snap.find(",\"develop_records\":[") + 100);
    for (std::size_t cut : cuts) {
      SCOPED_TRACE(cut);
      write_text(dir / "catalog.snap", snap.substr(0, cut));
      drop();
      const auto before = contents(dir.path());
      auto refused = open_dir(dir.path());
      ASSERT_FALSE(refused);
      // Where the text ends, as the reader of the whole text finds it.
      const std::string message = refused.error().message();
      EXPECT_TRUE(message.starts_with("corrupt catalog data: catalog.snap: EOF while parsing a")) << message;
      EXPECT_TRUE(message.ends_with(" at line 1 column " + std::to_string(cut))) << message;
      EXPECT_EQ(contents(dir.path()), before);
    }
  }
}

// A snapshot of many photos has their records written on the pool, piece
// by piece: the file holds exactly the catalog's own text, whatever the
// number of photos (on both sides of where the pieces begin, a last piece
// that is not whole) and of threads, with every kind of member filled in.
TEST(JournalSnapshot, ManyPhotosAreWrittenAsTheCatalogsOwnText) {
  for (const std::uint64_t count : {4'095u, 4'096u, 4'096u + 3 * 256u + 5u}) {
    Catalog cat;
    for (std::uint64_t id = 1; id <= count; ++id) {
      // Ids with gaps, texts that need escapes, records that differ.
      auto p = testing::photo(3 * id + id % 2);
      p.rating = static_cast<std::uint8_t>(id % 6);
      p.meta.title = id % 7 == 0 ? "\"quoted\"\n\u00e9t\u00e9 \x01" : "";
      p.meta.keywords = {"Trip|" + std::to_string(id % 11)};
      p.deleted = id % 13 == 0;
      ASSERT_TRUE(cat.apply(ops::AddPhoto{std::move(p)}));
    }
    ASSERT_TRUE(cat.apply(ops::AddAlbum{testing::album(1, "Album", {}, false, {4, 6})}));
    ASSERT_TRUE(cat.apply(ops::AddStack{model::Stack{model::StackId{1}, {model::PhotoId{10}, model::PhotoId{12}}}}));
    ASSERT_TRUE(cat.apply(ops::SetLabelName{model::ColorLabel::Blue, "Sky"}));
    ASSERT_TRUE(cat.apply(ops::SetBrowsed{"/Photos/2024/", "2024-02-06T09:00:00"}));
    ASSERT_TRUE(cat.apply(ops::SetKeyword{"People|Ann", keywords::KeywordInfo{}}));
    ASSERT_TRUE(cat.apply(ops::SetFolderRecord{"/Photos/2024", folders::FolderRecord{model::ColorLabel::Red}}));
    const std::string own = "{\"format\":\"ombrevalis-catalog\",\"version\":" + std::to_string(journal::kVersion) +
                            ",\"seq\":7,\"catalog\":" + cat.to_snapshot() + "}\n";
    for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
      SCOPED_TRACE(std::to_string(count) + " photos, " + std::to_string(threads) + " thread(s)");
      base::ThreadLimit limit(threads);
      EXPECT_TRUE(snap_text(7, cat) == own) << "the snapshot differs from the catalog's text";
    }
  }
}

// ---- append

TEST(JournalAppend, NumbersContinueFromTheSnapshot) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  auto& [j, cat, report] = *opened;
  ASSERT_TRUE(j.snapshot_with_unlogged(cat, 10));
  EXPECT_EQ(j.seq(), 10u);
  ASSERT_TRUE(j.append(std::vector<Op>{add_photo(1), add_photo(2), add_photo(3)}));
  EXPECT_EQ(j.seq(), 13u);
  EXPECT_EQ(read_text(dir / "catalog.log"),
            header(10, dir.path()) + rec(11, add_photo(1)) + rec(12, add_photo(2)) + rec(13, add_photo(3)));
}

TEST(JournalAppend, AFailedAppendLeavesNoTraceAndReusesItsNumbers) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  auto& j = opened->journal;
  ASSERT_TRUE(j.append(std::vector<Op>{add_photo(1)}));
  const std::string before = read_text(dir / "catalog.log");
  {
    // The write fails after part of the batch reached the file.
    Recorder rec;
    bool once = true;
    rec.set_action([&](FsStep step, const fs::path& path) {
      if (step == FsStep::sync && path.filename() == "catalog.log" && once) {
        once = false;
        std::ofstream(dir / "catalog.log", std::ios::app) << "{\"seq\":2,\"cr";
      }
    });
    rec.fail(FsStep::sync, EIO, "catalog.log");
    auto r = j.append(std::vector<Op>{add_photo(2), add_photo(3)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "catalog storage: " + IoError::from_errno(EIO).message());
  }
  EXPECT_EQ(j.seq(), 1u);
  EXPECT_FALSE(j.cut_back_pending());
  EXPECT_EQ(read_text(dir / "catalog.log"), before);
  ASSERT_TRUE(j.append(std::vector<Op>{add_photo(2)}));
  EXPECT_EQ(read_text(dir / "catalog.log"), before + rec_add(2));

  {
    // The cut fails too: the next append cuts first, and fails while it
    // cannot.
    LogCapture log;
    struct : internal::FsHook {
      int before(FsStep step, const fs::path& path) override {
        if (path.filename() != "catalog.log") return 0;
        if (step == FsStep::write) {
          std::ofstream(path, std::ios::app) << "junk";
          return ENOSPC;
        }
        return step == FsStep::truncate && cut_fails ? EIO : 0;
      }
      bool cut_fails = true;
    } hook;
    const HookInstalled installed(hook);
    ASSERT_FALSE(j.append(std::vector<Op>{add_photo(3)}));
    EXPECT_TRUE(j.cut_back_pending());
    EXPECT_TRUE(log.has("error: catalog: can't cut the log back after a failed append: " +
                        IoError::from_errno(EIO).message()));
    EXPECT_FALSE(j.append(std::vector<Op>{add_photo(3)}));  // cut fails again: nothing appended
    hook.cut_fails = false;
  }
  ASSERT_TRUE(j.append(std::vector<Op>{add_photo(3)}));
  EXPECT_FALSE(j.cut_back_pending());
  EXPECT_EQ(read_text(dir / "catalog.log"), before + rec_add(2) + rec_add(3));
  EXPECT_EQ(j.seq(), 3u);
}

TEST(JournalAppend, RefusesTextThatIsNotUtf8) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  auto& j = opened->journal;
  const Op bad = ops::SetBrowsed{"/pictures/caf\xe9", std::nullopt};
  auto r = j.append(std::vector<Op>{add_photo(1), bad});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CatalogError::Kind::Invalid);
  EXPECT_EQ(r.error().message(), "invalid: text that is not valid UTF-8 can't be stored in the catalog: \u201c" +
                                     path_text("/pictures/caf\xe9") + "\u201d");
  EXPECT_EQ(read_text(dir / "catalog.log"), header(0, dir.path()));  // nothing appended
  EXPECT_EQ(j.seq(), 0u);
  // The same path converted where it enters the catalog is stored whole.
  ASSERT_TRUE(j.append(std::vector<Op>{ops::SetBrowsed{path_text("/pictures/caf\xe9"), std::nullopt}}));
}

TEST(PathText, KeepsEveryByteString) {
  const std::string cases[] = {
      "/pictures/trip/IMG_1.jpg",
      "/bilder/Ägypten/ÿ.jpg",
      "/pictures/caf\xe9/\x80\xff",
      "\xf4\x8f\xba\x80 stands for a byte",  // one of the stand-in characters itself
      "\xed\xa0\x80 surrogate, \xc0\xaf overlong, \xf0\x9f\x98 cut",
      std::string("nul\0inside", 10),
  };
  for (const auto& c : cases) {
    const std::string text = path_text(c);
    EXPECT_TRUE(internal::valid_utf8(text)) << c;
    EXPECT_EQ(native_path(text), c);
  }
  EXPECT_EQ(path_text(cases[0]), cases[0]);
  EXPECT_EQ(path_text(cases[1]), cases[1]);
  EXPECT_NE(path_text(cases[3]), cases[3]);
}

TEST(JournalAppend, ProfilingPrintsOneLinePerAppend) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  journal::set_profiling(true);
  ::testing::internal::CaptureStderr();
  const std::vector<Op> batch{add_photo(1), add_photo(2), add_photo(3)};
  ASSERT_TRUE(opened->journal.append(batch));
  ASSERT_TRUE(opened->journal.snapshot(opened->catalog));
  const std::string err = ::testing::internal::GetCapturedStderr();
  journal::set_profiling(false);
  const std::size_t bytes = rec(1, batch[0]).size() + rec(2, batch[1]).size() + rec(3, batch[2]).size();
  EXPECT_THAT(err, ::testing::ContainsRegex("catalog: append 3 op\\(s\\), " + std::to_string(bytes) +
                                            " B: [0-9]+\\.[0-9][0-9] ms\n"));
  EXPECT_THAT(err, ::testing::ContainsRegex(
                       "catalog: snapshot of 3 records, [0-9]+ B: serialize [0-9]+\\.[0-9] ms, write\\+sync "
                       "[0-9]+\\.[0-9] ms, log reset [0-9]+\\.[0-9] ms, total [0-9]+\\.[0-9] ms, blocking "
                       "[0-9]+\\.[0-9] ms\n"));
}

// ---- snapshots

TEST(JournalSnapshot, ClosingWithQueuedOperations) {
  TempDir dir;
  {
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    auto& [j, cat, report] = *opened;
    std::vector<Op> logged;
    for (std::uint64_t i = 1; i <= 20; ++i) logged.push_back(add_photo(i));
    for (const auto& op : logged) ASSERT_TRUE(cat.apply(op));
    ASSERT_TRUE(j.append(logged));
    // Four more applied but still queued when the library closes.
    for (std::uint64_t i = 21; i <= 24; ++i) ASSERT_TRUE(cat.apply(add_photo(i)));
    ASSERT_TRUE(j.snapshot_with_unlogged(cat, 4));
    EXPECT_EQ(j.seq(), 24u);
    EXPECT_EQ(j.snapshot_seq(), 24u);
    EXPECT_EQ(j.ops_since_snapshot(), 0u);
    EXPECT_EQ(j.log_bytes(), header(24, dir.path()).size());
    EXPECT_EQ(read_text(dir / "catalog.log"), header(24, dir.path()));
    EXPECT_EQ(read_text(dir / "catalog.snap"), snap_text(24, cat));
    EXPECT_EQ(j.stats().snapshots, 1u);
    EXPECT_EQ(j.stats().last_snapshot.records, 20u);
    EXPECT_FALSE(j.stats().last_snapshot.background);
    EXPECT_EQ(j.stats().last_snapshot.bytes, fs::file_size(dir / "catalog.snap"));
  }
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(photo_ids(opened->catalog), iota(24));
  EXPECT_EQ(opened->journal.seq(), 24u);
}

TEST(JournalSnapshot, ALogThatCannotBeEmptiedIsCoveredByTheSnapshot) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  auto& [j, cat, report] = *opened;
  std::vector<Op> batch{add_photo(1), add_photo(2)};
  for (const auto& op : batch) ASSERT_TRUE(cat.apply(op));
  ASSERT_TRUE(j.append(batch));
  LogCapture log;
  Recorder rec;
  rec.fail(FsStep::rename, EIO, "catalog.log");
  // The snapshot stands and covers the log, but the caller hears of the
  // failure.
  auto snap = j.snapshot(cat);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), "catalog storage: " + IoError::from_errno(EIO).message());
  EXPECT_TRUE(log.has("warning: catalog: can't empty the log after a snapshot (" + IoError::from_errno(EIO).message() +
                      "); the snapshot covers it"));
  EXPECT_EQ(j.snapshot_seq(), 2u);
  EXPECT_EQ(j.ops_since_snapshot(), 2u);
  EXPECT_EQ(j.retry_after_ops(), 2002u);
  ASSERT_TRUE(cat.apply(add_photo(3)));
  ASSERT_TRUE(j.append(std::vector<Op>{add_photo(3)}));
  auto again = open_dir(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->report.skipped, 2u);
  EXPECT_EQ(again->report.applied, 1u);
  EXPECT_EQ(photo_ids(again->catalog), iota(3));
  // A later snapshot that is not written at all says nothing of the log.
  EXPECT_TRUE(j.trim_failed());
  rec.fail(FsStep::rename, EIO, "catalog.snap");
  ASSERT_FALSE(j.snapshot(cat));
  EXPECT_FALSE(j.trim_failed());
}

// Gate: holds the snapshot thread at its rename until opened.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(m);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(JournalSnapshot, BackgroundSnapshotWhileAppendsGoOn) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  auto& [j, cat, report] = *opened;
  std::vector<Op> first;
  for (std::uint64_t i = 1; i <= 5; ++i) first.push_back(add_photo(i));
  for (const auto& op : first) ASSERT_TRUE(cat.apply(op));
  ASSERT_TRUE(j.append(first));

  Gate gate;
  Recorder rec;
  rec.set_action([&](FsStep step, const fs::path& path) {
    if (step == FsStep::rename && path.filename() == "catalog.snap") gate.wait();
  });
  ASSERT_TRUE(j.snapshot_in_background(cat));
  ASSERT_TRUE(j.pending());
  EXPECT_EQ(j.pending()->seq, 5u);
  ASSERT_TRUE(j.snapshot_in_background(cat));  // one at a time: nothing new
  std::string tail;
  for (std::uint64_t i = 6; i <= 8; ++i) {
    ASSERT_TRUE(cat.apply(add_photo(i)));
    ASSERT_TRUE(j.append(std::vector<Op>{add_photo(i)}));
    tail += rec_add(i);
  }
  auto still = j.poll();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  EXPECT_TRUE(j.pending());
  gate.release();
  while (true) {
    auto done = j.poll();
    ASSERT_TRUE(done) << done.error().message();
    if (*done) break;
    std::this_thread::yield();
  }
  rec.set_action(nullptr);
  auto again = j.poll();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(j.pending());
  EXPECT_EQ(j.snapshot_seq(), 5u);
  EXPECT_EQ(j.seq(), 8u);
  EXPECT_EQ(j.ops_since_snapshot(), 3u);
  EXPECT_EQ(read_text(dir / "catalog.log"), header(5, dir.path()) + tail);
  EXPECT_EQ(j.log_bytes(), header(5, dir.path()).size() + tail.size());
  EXPECT_TRUE(j.stats().last_snapshot.background);
  EXPECT_EQ(j.stats().last_snapshot.records, 5u);
  auto snap = journal::read_snap_file(read_text(dir / "catalog.snap"));
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->seq, 5u);

  auto reopened = open_dir(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(photo_ids(reopened->catalog), iota(8));
  EXPECT_EQ(reopened->report.applied, 3u);
}

TEST(JournalSnapshot, AFailedBackgroundSnapshotWaitsTwoThousandRecords) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  auto& [j, cat, report] = *opened;
  std::vector<Op> batch;
  for (std::uint64_t i = 1; i <= 2500; ++i) batch.push_back(rate(1, static_cast<std::uint8_t>(i % 6)));
  ASSERT_TRUE(cat.apply(add_photo(1)));
  ASSERT_TRUE(j.append(std::vector<Op>{add_photo(1)}));
  ASSERT_TRUE(j.append(std::span<const Op>(batch).subspan(0, 2499)));
  EXPECT_TRUE(j.snapshot_due());
  {
    Recorder rec;
    rec.fail(FsStep::rename, EIO, "catalog.snap");
    LogCapture log;
    ASSERT_TRUE(j.snapshot_in_background(cat));
    auto r = j.wait();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "catalog storage: " + IoError::from_errno(EIO).message());
    EXPECT_TRUE(log.has("error: catalog: background snapshot failed: " + IoError::from_errno(EIO).message()));
  }
  EXPECT_EQ(j.stats().failed_snapshots, 1u);
  EXPECT_EQ(j.retry_after_ops(), 4500u);
  EXPECT_EQ(j.snapshot_seq(), 0u);
  EXPECT_FALSE(j.snapshot_due());
  std::vector<Op> more(1999, rate(1, 2));
  ASSERT_TRUE(j.append(more));
  EXPECT_FALSE(j.snapshot_due());
  ASSERT_TRUE(j.append(std::vector<Op>{rate(1, 3)}));
  EXPECT_EQ(j.ops_since_snapshot(), 4500u);
  EXPECT_TRUE(j.snapshot_due());
}

TEST(JournalSnapshot, DroppingTheJournalWaitsForItsSnapshot) {
  TempDir dir;
  {
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    auto& [j, cat, report] = *opened;
    for (std::uint64_t i = 1; i <= 50; ++i) ASSERT_TRUE(cat.apply(add_photo(i)));
    std::vector<Op> batch;
    for (std::uint64_t i = 1; i <= 50; ++i) batch.push_back(add_photo(i));
    ASSERT_TRUE(j.append(batch));
    ASSERT_TRUE(j.snapshot_in_background(cat));
  }
  // The new snapshot stands; the log was not trimmed and is skipped.
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->report.snapshot_seq, 50u);
  EXPECT_EQ(opened->report.skipped, 50u);
  EXPECT_EQ(photo_ids(opened->catalog), iota(50));
}

TEST(JournalSnapshot, ASynchronousSnapshotCollectsAPendingOneFirst) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  auto& [j, cat, report] = *opened;
  ASSERT_TRUE(cat.apply(add_photo(1)));
  ASSERT_TRUE(j.append(std::vector<Op>{add_photo(1)}));
  Recorder rec;
  rec.fail(FsStep::rename, EIO, "catalog.snap");
  LogCapture log;
  ASSERT_TRUE(j.snapshot_in_background(cat));
  ASSERT_TRUE(j.snapshot(cat));
  EXPECT_TRUE(log.has("warning: catalog: background snapshot failed (catalog storage: " +
                      IoError::from_errno(EIO).message() + "); writing one now"));
  EXPECT_FALSE(j.pending());
  EXPECT_EQ(j.snapshot_seq(), 1u);
  EXPECT_EQ(j.retry_after_ops(), 0u);
  EXPECT_EQ(read_text(dir / "catalog.log"), header(1, dir.path()));
}

}  // namespace
}  // namespace catalog

namespace catalog {
namespace {

// A frame of several operations is one record: a write cut anywhere keeps
// all of it or none.
TEST(JournalAppend, AFrameIsOneRecord) {
  TempDir dir;
  std::string log_after_first;
  {
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    auto& [j, cat, report] = *opened;
    const std::vector<Op> first{add_photo(1), add_photo(2), rate(1, 3)};
    for (const auto& op : first) ASSERT_TRUE(cat.apply(op));
    ASSERT_TRUE(j.append_frame(first));
    EXPECT_EQ(j.seq(), 1u);
    log_after_first = read_text(dir / "catalog.log");
    EXPECT_EQ(log_after_first, header(0, dir.path()) + rec(1, Op(ops::Batch{first})));
    ASSERT_TRUE(j.append_frame(std::vector<Op>{add_photo(3)}));
    EXPECT_EQ(read_text(dir / "catalog.log"), log_after_first + rec(2, add_photo(3)));
    const std::vector<Op> second{add_photo(4), add_photo(5)};
    ASSERT_TRUE(j.append_frame(second));
  }
  // The second frame's record cut at every length: its photos come back
  // together or not at all.
  const std::string full = read_text(dir / "catalog.log");
  const std::size_t start = full.size() - rec(3, Op(ops::Batch{{add_photo(4), add_photo(5)}})).size();
  for (std::size_t cut = start; cut <= full.size(); cut += 37) {
    TempDir copy;
    write_text(copy / "catalog.snap", read_text(dir / "catalog.snap"));
    write_text(copy / "catalog.log", full.substr(0, cut));
    auto opened = open_dir(copy.path());
    ASSERT_TRUE(opened);
    const auto ids = photo_ids(opened->catalog);
    EXPECT_TRUE(ids == iota(3) || ids == iota(5)) << cut;
  }
}

// A frame's text made beforehand (on another thread) is the record the
// frame would get: the log is the same byte for byte, numbered on alike.
TEST(JournalAppend, AFrameWrittenBeforehandIsTheSameRecord) {
  const std::vector<std::vector<Op>> frames{{add_photo(1), add_photo(2), rate(1, 3)}, {add_photo(3)}, {rate(2, 1)}};
  // 0: made here; 1: made beforehand; 2: made beforehand and written on
  // the journal's thread; 3: made and written on the journal's thread.
  std::string logs[4];
  for (int made : {0, 1, 2, 3}) {
    TempDir dir;
    {
      auto opened = open_dir(dir.path());
      ASSERT_TRUE(opened);
      auto& [j, cat, report] = *opened;
      for (const auto& frame : frames) {
        for (const auto& op : frame) ASSERT_TRUE(cat.apply(op));
        auto text = journal::frame_text(frame);
        ASSERT_TRUE(text);
        if (made >= 2) {
          if (made == 2) {
            ASSERT_TRUE(j.start_frame(frame.size(), std::make_shared<const std::string>(*text)));
          } else {
            ASSERT_TRUE(j.start_frame_of(std::make_shared<const std::vector<Op>>(frame)));
          }
          EXPECT_TRUE(j.appending());
          ASSERT_TRUE(j.settle());
          EXPECT_FALSE(j.appending());
        } else {
          ASSERT_TRUE(j.append_frame(frame, made ? &*text : nullptr));
        }
      }
      EXPECT_EQ(j.seq(), 3u);
      EXPECT_EQ(j.ops_since_snapshot(), 5u);
    }
    // (The header names each library's own id.)
    const std::string log = read_text(dir / "catalog.log");
    EXPECT_TRUE(log.starts_with(header(0, dir.path())));
    logs[made] = log.substr(log.find('\n'));
    auto again = open_dir(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(photo_ids(again->catalog), iota(3));
  }
  EXPECT_EQ(logs[1], logs[0]);
  EXPECT_EQ(logs[2], logs[0]);
  EXPECT_EQ(logs[3], logs[0]);
}

// A record written on the journal's thread that fails leaves no trace: its
// failure comes with settle (or with the next call that settles it first,
// kept for settle), and its number is used again.
TEST(JournalAppend, ARecordWrittenOnItsThreadThatFailsLeavesNoTrace) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  auto& j = opened->journal;
  ASSERT_TRUE(j.append(std::vector<Op>{add_photo(1)}));
  const std::string before = read_text(dir / "catalog.log");
  const std::vector<Op> frame{add_photo(2), add_photo(3)};
  const auto text = std::make_shared<const std::string>(*journal::frame_text(frame));
  struct : internal::FsHook {
    int before(FsStep step, const fs::path& path) override {
      if (path.filename() != "catalog.log" || step != FsStep::write) return 0;
      std::ofstream(path, std::ios::app) << "junk";
      return ENOSPC;
    }
  } hook;
  internal::set_fs_hook(&hook);
  ASSERT_TRUE(j.start_frame(frame.size(), text));
  auto r = j.settle();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "catalog storage: " + IoError::from_errno(ENOSPC).message());
  // Settled by the next call instead: the failure waits for settle.
  ASSERT_TRUE(j.start_frame(frame.size(), text));
  (void)j.wait();
  internal::set_fs_hook(nullptr);
  EXPECT_FALSE(j.appending());
  EXPECT_FALSE(j.settle());
  EXPECT_TRUE(j.settle());  // given once
  EXPECT_EQ(j.seq(), 1u);
  EXPECT_EQ(read_text(dir / "catalog.log"), before);
  ASSERT_TRUE(j.start_frame(frame.size(), text));
  ASSERT_TRUE(j.settle());
  EXPECT_EQ(j.seq(), 2u);
  std::string line = "{\"seq\":2,\"crc\":" + std::to_string(journal::crc32(*text)) + ",\"op\":" + *text + "}\n";
  EXPECT_EQ(read_text(dir / "catalog.log"), before + line);
}

// Deleting photos for good clears the album covers that name them, so the
// catalog is the same whether it is read from the log or from a snapshot.
TEST(JournalOpen, CoversAfterPermanentDeleteWithAndWithoutASnapshot) {
  for (int snapshot_at : {0, 1, 2}) {  // none, before the delete, after it
    SCOPED_TRACE(snapshot_at);
    TempDir dir;
    std::string in_memory;
    {
      auto opened = open_dir(dir.path());
      ASSERT_TRUE(opened);
      auto& [j, cat, report] = *opened;
      std::vector<Op> setup{add_photo(1), add_photo(2), add_photo(3)};
      model::Album album;
      album.id = model::AlbumId(1);
      album.name = "Trip";
      album.photos = {model::PhotoId(1), model::PhotoId(2)};
      album.cover = model::PhotoId(2);
      setup.push_back(ops::AddAlbum{album});
      for (const auto& op : setup) ASSERT_TRUE(cat.apply(op));
      ASSERT_TRUE(j.append_frame(setup));
      if (snapshot_at == 1) {
        ASSERT_TRUE(j.snapshot(cat));
      }
      const Op del = cat.delete_photos_permanently_ops({model::PhotoId(2)});
      ASSERT_TRUE(cat.apply(del));
      ASSERT_TRUE(j.append_frame(std::vector<Op>{del}));
      if (snapshot_at == 2) {
        ASSERT_TRUE(j.snapshot(cat));
      }
      EXPECT_FALSE(cat.album(model::AlbumId(1))->cover);
      in_memory = cat.to_snapshot();
    }
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->report.repairs.empty());
    EXPECT_EQ(opened->catalog.to_snapshot(), in_memory);
  }
}

// A new library is seeded before its first snapshot exists: there is never
// an empty snapshot on disk, and a first snapshot that can't be written
// leaves no library.
TEST(JournalOpen, ANewLibraryIsSeededInItsFirstSnapshot) {
  auto seed = [](Catalog& c) { ASSERT_TRUE(c.apply(add_photo(1))); };
  {
    TempDir dir;
    Recorder recorder;
    auto opened = Journal::open(std::make_unique<store::FsStore>(dir.path()), seed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->report.created);
    const auto steps = recorder.take();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "rename catalog.snap"), 1);
    auto snap = journal::read_snap_file(read_text(dir / "catalog.snap"));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->catalog.photos.size(), 1u);
  }
  {
    TempDir dir;
    Recorder recorder;
    recorder.fail(FsStep::rename, EIO, "catalog.snap");
    auto opened = Journal::open(std::make_unique<store::FsStore>(dir.path()), seed);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "catalog storage: " + IoError::from_errno(EIO).message());
    // No library is left: no snapshot, and a log with its header alone,
    // which opens as a new library (the store's temporary file waits for
    // the next write).
    EXPECT_FALSE(fs::exists(dir / "catalog.snap"));
    EXPECT_FALSE(fs::exists(dir / "catalog.id"));
    const std::string log = read_text(dir / "catalog.log");
    std::smatch named;
    ASSERT_TRUE(std::regex_search(log, named, std::regex("\"library\":\"([0-9a-f]{32})\"")));
    const std::string library = named[1];
    EXPECT_EQ(log, journal::log_header(0, library));
    auto again = Journal::open(std::make_unique<store::FsStore>(dir.path()), seed);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(again->report.created);
    EXPECT_EQ(again->catalog.photos().size(), 1u);
    // The library keeps the id its log named.
    EXPECT_EQ(again->journal.library(), library);
  }
}


// A log that does not follow its snapshot is of no use: it holds less than
// its whole header line (but for an empty one, which a program that
// closes the library leaves), follows a later snapshot, its first frame is
// not the one after the snapshot, or it names another library. It is kept
// aside, the library opens as the snapshot has it, and a fresh log follows
// the snapshot. The snapshot's log begins with a header when catalog.id
// says so for that snapshot (or the snapshot does, as earlier builds wrote
// it); beside any other snapshot (earlier versions', another program's)
// an empty log is fine.
TEST(JournalOpen, ALogThatDoesNotFollowItsSnapshotIsKeptAside) {
  const std::string ours = "0123456789abcdef0123456789abcdef", theirs = "fedcba9876543210fedcba9876543210";
  const std::string header3 = journal::log_header(3, ours);
  const std::string cut_header = header3.substr(0, header3.size() - 1);
  enum class Headed { by_id_file, by_snapshot, no, id_of_another_snapshot };
  struct Case {
    std::string name;
    std::string log;
    Headed headed;
    bool unusable;
    std::vector<std::uint64_t> photos;
  };
  const Case cases[] = {
      {"an empty log (another program closed the library)", "", Headed::by_id_file, false, iota(3)},
      {"an empty log, as earlier builds said", "", Headed::by_snapshot, false, iota(3)},
      {"a log of zero bytes a lost write left", std::string(48, '\0'), Headed::by_id_file, true, iota(3)},
      {"a log cut at the end of its header line", cut_header, Headed::by_id_file, true, iota(3)},
      {"a log cut inside its header line", header3.substr(0, 51), Headed::by_id_file, true, iota(3)},
      {"a log cut to a byte", header3.substr(0, 1), Headed::by_id_file, true, iota(3)},
      {"a log whose first frame skips one", header3 + rec_add(5), Headed::by_id_file, true, iota(3)},
      {"a log without a header whose first frame skips one", rec_add(5) + rec_add(6), Headed::by_id_file, true,
       iota(3)},
      {"a log that follows a later snapshot", journal::log_header(7, ours) + rec_add(8), Headed::by_id_file, true,
       iota(3)},
      {"another library's log", journal::log_header(3, theirs) + rec_add(4), Headed::by_id_file, true, iota(3)},
      {"another library's log beside a snapshot of another program", journal::log_header(3, theirs) + rec_add(4),
       Headed::id_of_another_snapshot, true, iota(3)},
      {"a log that follows", header3 + rec_add(4), Headed::by_id_file, false, iota(4)},
      {"a log whose header names no library", journal::log_header(3) + rec_add(4), Headed::by_id_file, false, iota(4)},
      {"a log begun again after the snapshot, without a header", rec_add(4), Headed::by_id_file, false, iota(4)},
      {"an empty log beside an earlier version's snapshot", "", Headed::no, false, iota(3)},
      {"an empty log beside another program's snapshot", "", Headed::id_of_another_snapshot, false, iota(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir / "catalog.snap", snap_text(3, with_photos(3), journal::kVersion, c.headed == Headed::by_snapshot));
    if (c.headed == Headed::by_id_file) headed(dir.path(), ours, 3);
    if (c.headed == Headed::id_of_another_snapshot) headed(dir.path(), ours, 2);
    write_text(dir / "catalog.log", c.log);
    LogCapture log;
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->report.log_unusable, c.unusable);
    EXPECT_EQ(photo_ids(opened->catalog), c.photos);
    if (c.headed != Headed::by_snapshot && c.headed != Headed::no) {
      EXPECT_EQ(opened->journal.library(), ours);
    }
    if (!c.unusable) {
      EXPECT_FALSE(opened->report.damaged_log);
      continue;
    }
    const bool foreign = c.log.find(theirs) != std::string::npos;
    EXPECT_EQ(opened->report.foreign_log, foreign);
    EXPECT_EQ(opened->report.damaged_log, "catalog.log.damaged-3");
    EXPECT_EQ(read_text(dir / "catalog.log.damaged-3"), c.log);
    EXPECT_EQ(read_text(dir / "catalog.log"), journal::log_header(3, opened->journal.library()));
    if (foreign)
      EXPECT_TRUE(log.has("warning: catalog.log belongs to another library (" + theirs +
                          "); kept as catalog.log.damaged-3; changes after change 3 are lost"));
    else
      EXPECT_TRUE(log.has("warning: catalog.log does not follow catalog.snap (change 3); kept as "
                          "catalog.log.damaged-3; changes after it are lost"));
    // The next change follows the snapshot, and the next opening is clean.
    ASSERT_TRUE(opened->journal.append(std::vector<Op>{add_photo(4)}));
    auto again = open_dir(dir.path());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->report.log_unusable);
    EXPECT_EQ(photo_ids(again->catalog), iota(4));
  }
}

// catalog.id keeps the library's id: written with a new library and when
// it is lost (from the id the log names), and after every snapshot the
// number of the snapshot its log follows.
TEST(JournalOpen, TheLibraryKeepsItsId) {
  TempDir dir;
  std::string library;
  {
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    library = opened->journal.library();
    ASSERT_TRUE(opened->catalog.apply(add_photo(1)));
    ASSERT_TRUE(opened->journal.append(std::vector<Op>{add_photo(1)}));
    ASSERT_TRUE(opened->journal.snapshot(opened->catalog));
  }
  EXPECT_TRUE(id_says(dir.path(), library, 1));
  EXPECT_EQ(read_text(dir / "catalog.log"), journal::log_header(1, library));
  fs::remove(dir / "catalog.id");
  {
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->journal.library(), library);
  }
  EXPECT_TRUE(id_says(dir.path(), library, 1));
  // One that does not read is written again.
  write_text(dir / "catalog.id", "{\"libr");
  {
    LogCapture log;
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->journal.library(), library);
    EXPECT_TRUE(log.has("warning: catalog.id does not read; it is written again"));
  }
  EXPECT_TRUE(id_says(dir.path(), library, 1));
  // Two libraries have two ids.
  TempDir other;
  auto second = open_dir(other.path());
  ASSERT_TRUE(second);
  EXPECT_NE(second->journal.library(), library);
}

// A new library's log is made before its snapshot, with its header alone:
// a library stopped in between was never made and is made again (seeded,
// when asked); one that was made and never changed has its log.
TEST(JournalOpen, ANewLibraryHasItsLogFromTheStart) {
  TempDir dir;
  write_text(dir / "catalog.log", journal::log_header(0));
  auto seeded = Journal::open(std::make_unique<store::FsStore>(dir.path()),
                              [](Catalog& c) { ASSERT_TRUE(c.apply(add_photo(1))); });
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_TRUE(seeded->report.created);
  EXPECT_EQ(photo_ids(seeded->catalog), iota(1));
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"catalog.id", "catalog.log", "catalog.snap"}));
  EXPECT_EQ(read_text(dir / "catalog.log"), header(0, dir.path()));
  auto again = open_dir(dir.path());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->report.created);
  EXPECT_FALSE(again->report.log_missing);
  EXPECT_FALSE(again->report.log_unusable);
  EXPECT_EQ(photo_ids(again->catalog), iota(1));
}

// A snapshot or a log that another program moved over the library's own,
// copied over it in place (as cp, rsync --inplace and restore tools do) or
// cut, or removed, while the journal had it: nothing more is appended, cut
// or snapshotted into the other file, until take_over writes the catalog
// as it is now (the other file kept beside it). Each is found by the next
// append, and by the look at the files while the library is idle (which
// only glances at them). A log removed while it held nothing the snapshot
// lacks just starts again.
TEST(JournalAppend, AFileReplacedUnderneathStopsTheWrites) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string error;
    std::vector<std::string> kept;
    std::string kept_bytes;
  };
  const std::string other_log = rec_add(1) + rec_add(2);
  const std::string other_snap = snap_text(1, with_photos(1));
  // in_place: `bytes` written into the file under `name` (the same file).
  auto in_place = [](std::string name, std::string bytes) {
    return [name, bytes](const fs::path& d) { std::ofstream(d / name, std::ios::binary | std::ios::trunc) << bytes; };
  };
  const std::string replaced_log = "catalog storage: catalog.log was replaced by another file";
  const Case cases[] = {
      {"the log replaced",
       [&](const fs::path& d) {
         write_text(d / "other.log", other_log);
         fs::rename(d / "other.log", d / "catalog.log");
       },
       replaced_log, {"catalog.log.replaced-2"}, other_log},
      {"the log removed", [](const fs::path& d) { fs::remove(d / "catalog.log"); },
       "catalog storage: catalog.log was removed", {}, ""},
      {"the snapshot replaced",
       [&](const fs::path& d) {
         write_text(d / "other.snap", other_snap);
         fs::rename(d / "other.snap", d / "catalog.snap");
       },
       "catalog storage: catalog.snap was replaced by another file", {"catalog.snap.replaced-2"}, other_snap},
      {"an older copy of the log copied over it in place", in_place("catalog.log", journal::log_header(0) + rec_add(1)),
       replaced_log, {"catalog.log.replaced-2"}, journal::log_header(0) + rec_add(1)},
      {"another library's log copied over it in place",
       in_place("catalog.log", journal::log_header(0, std::string(32, 'e')) + other_log), replaced_log,
       {"catalog.log.replaced-2"}, journal::log_header(0, std::string(32, 'e')) + other_log},
      {"another library's header written over it in place, of the same length",
       [](const fs::path& d) {
         std::string log = read_text(d / "catalog.log");
         const std::size_t id = log.find("\"library\":\"") + 11;
         log.replace(id, 32, std::string(32, 'e'));
         std::fstream(d / "catalog.log", std::ios::binary | std::ios::in | std::ios::out) << log;
       },
       replaced_log, {"catalog.log.replaced-2"}, "(same length)"},
      {"one byte near the end of the log changed in place",
       [](const fs::path& d) {
         std::string log = read_text(d / "catalog.log");
         log[log.size() - 3] = 'X';
         std::fstream(d / "catalog.log", std::ios::binary | std::ios::in | std::ios::out) << log;
       },
       replaced_log, {"catalog.log.replaced-2"}, "(same length)"},
      {"the log cut to nothing", [](const fs::path& d) { fs::resize_file(d / "catalog.log", 0); }, replaced_log,
       {"catalog.log.replaced-2"}, ""},
      {"the log cut inside its last record",
       [](const fs::path& d) { fs::resize_file(d / "catalog.log", fs::file_size(d / "catalog.log") - 10); },
       replaced_log, {"catalog.log.replaced-2"}, "(cut)"},
      {"the snapshot copied over in place", in_place("catalog.snap", other_snap),
       "catalog storage: catalog.snap was replaced by another file", {"catalog.snap.replaced-2"}, other_snap},
  };
  std::vector<std::pair<const Case*, bool>> runs;
  for (const auto& c : cases)
    for (const bool idle : {false, true}) runs.emplace_back(&c, idle);
  for (const auto& [found, idle] : runs) {
    const Case& c = *found;
    SCOPED_TRACE(c.name + (idle ? ", found while idle" : ", found by the next append"));
    TempDir dir;
    Catalog cat;
    {
      auto opened = open_dir(dir.path());
      ASSERT_TRUE(opened);
      auto& j = opened->journal;
      for (std::uint64_t i = 1; i <= 2; ++i) {
        ASSERT_TRUE(cat.apply(add_photo(i)));
        ASSERT_TRUE(j.append(std::vector<Op>{add_photo(i)}));
      }
      const std::string log_before = read_text(dir / "catalog.log");
      ASSERT_GT(log_before.size(), 4u * 256) << "a log whose end lies beyond its first bytes";
      ASSERT_TRUE(j.wait());  // catalog.id's note of the appends, on its thread
      c.change(dir.path());
      const auto before = contents(dir.path());
      if (idle) {
        EXPECT_TRUE(j.check_files(/*compare_bytes=*/false));
        EXPECT_TRUE(j.replaced());
      }
      ASSERT_TRUE(cat.apply(add_photo(3)));
      auto refused = j.append(std::vector<Op>{add_photo(3)});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), c.error);
      EXPECT_TRUE(j.replaced());
      // Nothing more goes into the library's files.
      EXPECT_FALSE(j.append(std::vector<Op>{add_photo(4)}));
      EXPECT_FALSE(j.snapshot(cat));
      EXPECT_FALSE(j.snapshot_in_background(cat));
      EXPECT_EQ(contents(dir.path()), before);
      // Saved as it is now: photo 3, never logged, with it.
      auto kept = j.take_over(cat, 1);
      ASSERT_TRUE(kept) << kept.error().message();
      EXPECT_EQ(*kept, c.kept);
      for (const auto& k : c.kept) {
        if (c.kept_bytes == "(same length)") {
          EXPECT_EQ(read_text(dir / k).size(), log_before.size());
          EXPECT_NE(read_text(dir / k), log_before);
          continue;
        }
        EXPECT_EQ(read_text(dir / k), c.kept_bytes == "(cut)" ? log_before.substr(0, log_before.size() - 10)
                                                              : c.kept_bytes);
      }
      EXPECT_FALSE(j.replaced());
      ASSERT_TRUE(cat.apply(add_photo(5)));
      ASSERT_TRUE(j.append(std::vector<Op>{add_photo(5)}));
    }
    auto back = open_dir(dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->catalog.to_snapshot(), cat.to_snapshot());
  }
  // Removed while it held nothing the snapshot lacks: it starts again.
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  fs::remove(dir / "catalog.log");
  ASSERT_TRUE(opened->journal.append(std::vector<Op>{add_photo(1)}));
  EXPECT_FALSE(opened->journal.replaced());
  EXPECT_EQ(read_text(dir / "catalog.log"), header(0, dir.path()) + rec_add(1));
}

// catalog.id notes what the log holds now and then: an opening that finds
// the log ending before the last change noted knows that another program
// cut it or put an older copy in its place (and says so, the log kept
// aside), which a change cut off by the program's own stop never is.
TEST(JournalOpen, ALogCutByAnotherProgramIsToldFromATornChange) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir, const std::string& older)> touch;
    std::optional<std::uint64_t> cut_from;
    std::vector<std::uint64_t> photos;
  };
  const Case cases[] = {
      {"cut in half", [](const fs::path& d, const std::string&) { fs::resize_file(d / "catalog.log", fs::file_size(d / "catalog.log") / 2); },
       4, {}},
      {"cut to nothing", [](const fs::path& d, const std::string&) { fs::resize_file(d / "catalog.log", 0); }, 4, {}},
      {"an older copy put in its place",
       [](const fs::path& d, const std::string& older) { write_text(d / "catalog.log", older); }, 4, iota(1)},
      {"a change torn by a stop",
       [](const fs::path& d, const std::string&) {
         const std::string next = rec_add(5);
         std::ofstream(d / "catalog.log", std::ios::binary | std::ios::app) << next.substr(0, next.size() / 2);
       },
       std::nullopt, iota(4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string older;
    {
      auto opened = open_dir(dir.path());
      ASSERT_TRUE(opened);
      for (std::uint64_t i = 1; i <= 4; ++i) {
        ASSERT_TRUE(opened->journal.append(std::vector<Op>{add_photo(i)}));
        if (i == 1) older = read_text(dir / "catalog.log");
      }
      opened->journal.note_log();
    }
    c.touch(dir.path(), older);
    LogCapture log;
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->report.log_cut_from, c.cut_from);
    if (c.name != "cut in half") {
      EXPECT_EQ(photo_ids(opened->catalog), c.photos);
    }
    if (c.cut_from) {
      EXPECT_EQ(opened->report.torn_bytes == 0 || opened->report.damaged_log.has_value(), true);
      EXPECT_TRUE(log.has("warning: catalog.log holds changes up to " + std::to_string(opened->report.log_end) +
                          " only, but changes up to 4 had been written to it: another program cut it or put an older "
                          "copy in its place"));
    } else {
      EXPECT_GT(opened->report.torn_bytes, 0u);
      EXPECT_FALSE(opened->report.damaged_log);
    }
  }
  // A program that closes the library and leaves its log empty at the
  // snapshot's number loses nothing and is told nothing.
  TempDir dir;
  {
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->catalog.apply(add_photo(1)));
    ASSERT_TRUE(opened->journal.append(std::vector<Op>{add_photo(1)}));
    ASSERT_TRUE(opened->journal.snapshot(opened->catalog));
  }
  write_text(dir / "catalog.log", "");
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->report.log_unusable);
  EXPECT_FALSE(opened->report.damaged_log);
  EXPECT_FALSE(opened->report.log_cut_from);
  EXPECT_EQ(photo_ids(opened->catalog), iota(1));
}

// HeldRename: holds the renames onto files named `name` until released
// (at most a few seconds, so that one on the caller's thread ends too),
// and records the threads that made them.
class HeldRename final : public internal::FsHook {
 public:
  explicit HeldRename(std::string name) : name_(std::move(name)) { internal::set_fs_hook(this); }
  ~HeldRename() override {
    release();
    internal::set_fs_hook(nullptr);
  }
  int before(FsStep step, const fs::path& path) override {
    if (step != FsStep::rename || path.filename() != name_) return 0;
    std::unique_lock lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
    released_changed_.wait_for(lock, std::chrono::seconds(5), [&] { return released_; });
    return 0;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::vector<std::thread::id> threads_;
};

// What the log holds is noted in catalog.id as the log grows past what it
// names, and from the window's thread, which does not wait for the file:
// it is written on a thread of its own, one note at a time; one asked
// meanwhile is taken once that has ended (here when the journal goes,
// which waits for it), so the note is never left behind the log.
TEST(JournalOpen, TheLogsNoteIsWrittenOffTheCallersThread) {
  TempDir dir;
  auto opened = open_dir(dir.path());
  ASSERT_TRUE(opened);
  const std::string before = read_text(dir / "catalog.id");
  HeldRename held("catalog.id");
  std::uint64_t noted = 0;
  {
    Journal j = std::move(opened->journal);
    ASSERT_TRUE(j.append(std::vector<Op>{add_photo(1)}));
    j.note_log();
    EXPECT_EQ(read_text(dir / "catalog.id"), before);
    ASSERT_TRUE(j.append(std::vector<Op>{add_photo(2)}));
    noted = fs::file_size(dir / "catalog.log");
    j.note_log();
    EXPECT_EQ(read_text(dir / "catalog.id"), before);
    held.release();
  }
  const auto threads = held.threads();
  ASSERT_GE(threads.size(), 1u);
  EXPECT_NE(threads.front(), std::this_thread::get_id());
  EXPECT_THAT(read_text(dir / "catalog.id"), ::testing::HasSubstr("\"log_bytes\":" + std::to_string(noted) + ","));
}

// catalog.id is a guard, not the authority: another library's catalog.id
// put in the folder leaves the library's own log alone; a library copied
// elsewhere (cp -a) takes an id of its own at its first opening, so that
// the copy's log put into the original (or the original's into the copy)
// is kept aside, not replayed.
TEST(JournalOpen, ACopiedLibraryTakesItsOwnIdAndAStrangersIdFileIsNoAuthority) {
  TempDir a, b;
  std::string ours;
  {
    auto opened = open_dir(a.path());
    ASSERT_TRUE(opened);
    ours = opened->journal.library();
    for (std::uint64_t i = 1; i <= 2; ++i) ASSERT_TRUE(opened->journal.append(std::vector<Op>{add_photo(i)}));
  }
  {
    auto other = open_dir(b.path());
    ASSERT_TRUE(other);
  }
  // Another library's catalog.id copied in.
  fs::copy_file(b / "catalog.id", a / "catalog.id", fs::copy_options::overwrite_existing);
  {
    LogCapture log;
    auto opened = open_dir(a.path());
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_FALSE(opened->report.log_unusable);
    EXPECT_FALSE(opened->report.damaged_log);
    EXPECT_EQ(opened->journal.library(), ours);
    EXPECT_EQ(photo_ids(opened->catalog), iota(2));
    EXPECT_TRUE(id_says(a.path(), ours, 0));
  }
  // The library copied with its files.
  TempDir copies;
  const fs::path copy = copies / "copy";
  fs::copy(a.path(), copy, fs::copy_options::recursive);
  std::string theirs;
  {
    auto opened = open_dir(copy);
    ASSERT_TRUE(opened) << opened.error().message();
    theirs = opened->journal.library();
    EXPECT_NE(theirs, ours);
    EXPECT_EQ(photo_ids(opened->catalog), iota(2));
    ASSERT_TRUE(opened->journal.append(std::vector<Op>{add_photo(3)}));
  }
  EXPECT_EQ(read_text(copy / "catalog.log").find(theirs) != std::string::npos, true);
  {
    auto again = open_dir(copy);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->journal.library(), theirs);  // once only
    EXPECT_EQ(photo_ids(again->catalog), iota(3));
  }
  // The copy's log put into the original: another library's.
  fs::copy_file(copy / "catalog.log", a / "catalog.log", fs::copy_options::overwrite_existing);
  auto original = open_dir(a.path());
  ASSERT_TRUE(original);
  EXPECT_TRUE(original->report.foreign_log);
  EXPECT_EQ(original->journal.library(), ours);
}

// A damaged log is kept aside under a name no other file holds: with
// catalog.log.damaged-N and the numbered ones up to .1000 taken by other
// files, under one with the time; with that taken too, nothing is written
// over and the opening is refused, saying why.
TEST(JournalOpen, ADamagedLogIsNeverKeptOverAnotherFileKeptAside) {
  TempDir dir;
  write_text(dir / "catalog.snap", snap_text(1, with_photos(1)));
  const std::string damaged = rec_add(2) + "garbage\n" + rec_add(4);
  write_text(dir / "catalog.log", damaged);
  const std::string base = "catalog.log.damaged-2";
  write_text(dir / base, "kept 1");
  for (int k = 2; k <= 1000; ++k) write_text(dir / (base + "." + std::to_string(k)), "kept " + std::to_string(k));
  auto untouched = [&] {
    EXPECT_EQ(read_text(dir / base), "kept 1");
    for (int k = 2; k <= 1000; ++k)
      if (read_text(dir / (base + "." + std::to_string(k))) != "kept " + std::to_string(k)) {
        ADD_FAILURE() << base << "." << k << " written over";
        break;
      }
  };
  {
    auto opened = open_dir(dir.path());
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(opened->report.damaged_log);
    const std::string& kept = *opened->report.damaged_log;
    EXPECT_TRUE(kept.starts_with(base + ".") && kept.size() == base.size() + 16) << kept;
    EXPECT_EQ(read_text(dir / kept), damaged);
    untouched();
  }
  // Every name taken, the one with the time too (for the next minute).
  write_text(dir / "catalog.log", damaged);
  for (const auto& name : catalog::testing::dated_names_for_the_next_minute(base)) write_text(dir / name, "kept then");
  auto refused = open_dir(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("are all taken by other files kept aside"));
  untouched();
  EXPECT_EQ(read_text(dir / "catalog.log"), damaged);
}

// A folder that is another folder at the library's path (a backup restored
// with cp -a backup lib.new && rm -rf lib && mv lib.new lib, or the library
// moved to another file system and back), or the library moved where its
// original no longer stands, is that library still: it keeps its id, and
// catalog.id's record of its log is taken as the library's own. A copy whose
// original still stands takes an id of its own, as before; so does a folder
// whose catalog.id names no path (earlier builds).
TEST(JournalOpen, AFolderRestoredOrMovedKeepsItsIdAndACopyTakesItsOwn) {
  TempDir t;
  const fs::path lib = t / "lib", backup = t / "backup";
  fs::create_directories(lib);
  std::string ours;
  {
    auto opened = open_dir(lib);
    ASSERT_TRUE(opened);
    ours = opened->journal.library();
    for (std::uint64_t i = 1; i <= 2; ++i) ASSERT_TRUE(opened->journal.append(std::vector<Op>{add_photo(i)}));
    opened->journal.note_log();
  }
  EXPECT_THAT(read_text(lib / "catalog.id"), ::testing::HasSubstr("\"path\":"));
  fs::copy(lib, backup, fs::copy_options::recursive);
  // Restored in place: another folder at the library's path.
  auto restore = [&] {
    fs::copy(backup, t / "lib.new", fs::copy_options::recursive);
    fs::remove_all(lib);
    fs::rename(t / "lib.new", lib);
  };
  restore();
  {
    auto opened = open_dir(lib);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->journal.library(), ours);
    EXPECT_EQ(photo_ids(opened->catalog), iota(2));
    EXPECT_FALSE(opened->report.log_unusable);
  }
  EXPECT_TRUE(read_text(lib / "catalog.log").find(ours) != std::string::npos);
  // Moved elsewhere, its original gone.
  fs::rename(lib, t / "moved");
  fs::copy(t / "moved", t / "elsewhere", fs::copy_options::recursive);  // to another file system: a new folder
  fs::remove_all(t / "moved");
  {
    auto opened = open_dir(t / "elsewhere");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->journal.library(), ours);
  }
  // A copy of it, the original standing: a library of its own.
  fs::copy(t / "elsewhere", t / "copy", fs::copy_options::recursive);
  {
    auto opened = open_dir(t / "copy");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_NE(opened->journal.library(), ours);
  }
  {
    auto opened = open_dir(t / "elsewhere");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->journal.library(), ours);
  }
  // A catalog.id of an earlier build (no path), restored: taken for a copy.
  fs::copy(t / "elsewhere", t / "old", fs::copy_options::recursive);
  std::string id = read_text(t / "old" / "catalog.id");
  id = std::regex_replace(id, std::regex(",\"path\":\"[^\"]*\""), "");
  write_text(t / "old" / "catalog.id", id);
  fs::remove_all(t / "elsewhere");
  auto opened = open_dir(t / "old");
  ASSERT_TRUE(opened);
  EXPECT_NE(opened->journal.library(), ours);
}

// ---- the library's own log

// OwnLogged: a new library in a folder of the test's, whose journal keeps
// its own log as "mine.log" in another folder; add() adds the next photo
// to its catalog and gives the operation to log.
struct OwnLogged {
  TempDir dir;
  fs::path lib = dir / "L", own = dir / "own";
  std::optional<journal::Opened> opened;
  std::uint64_t next = 1;
  OwnLogged() {
    fs::create_directories(lib);
    fs::create_directories(own);
    auto o = open_dir(lib);
    EXPECT_TRUE(o);
    if (!o) return;
    opened.emplace(std::move(*o));
    opened->journal.keep_own_log(std::make_unique<store::FsStore>(own), "mine.log", std::nullopt);
  }
  Op add() {
    const Op op = add_photo(next++);
    EXPECT_TRUE(opened->catalog.apply(op));
    return op;
  }
};

// The library's own log takes every write of the log (appends, a frame's
// record on its thread, a log removed and begun again, the trims after a
// background and a closing snapshot) and holds what the log holds after
// each; what the journal says it last wrote is what the files hold.
TEST(JournalOwnLog, FollowsEveryWriteOfTheLog) {
  OwnLogged t;
  ASSERT_TRUE(t.opened);
  const fs::path &lib = t.lib, &own = t.own;
  auto& [j, cat, report] = *t.opened;
  ASSERT_TRUE(j.keeps_own_log());
  auto add = [&]() { return t.add(); };
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"opened", [] {}},
      {"an append", [&] { ASSERT_TRUE(j.append(std::vector<Op>{add()})); }},
      {"a frame", [&] { ASSERT_TRUE(j.append_frame(std::vector<Op>{add(), add()})); }},
      {"a frame's record on its thread",
       [&] {
         auto ops = std::make_shared<const std::vector<Op>>(std::vector<Op>{add(), add()});
         ASSERT_TRUE(j.start_frame_of(ops));
         ASSERT_TRUE(j.settle());
       }},
      {"a background snapshot and appends meanwhile",
       [&] {
         ASSERT_TRUE(j.snapshot_in_background(cat));
         ASSERT_TRUE(j.append(std::vector<Op>{add()}));
         ASSERT_TRUE(j.wait());
         ASSERT_TRUE(j.append(std::vector<Op>{add()}));
       }},
      {"the log removed while it held nothing past the snapshot, then an append",
       [&] {
         ASSERT_TRUE(j.snapshot(cat));
         fs::remove(lib / "catalog.log");
         ASSERT_TRUE(j.append(std::vector<Op>{add()}));
       }},
      {"a closing snapshot", [&] { ASSERT_TRUE(j.snapshot_with_unlogged(cat, 0)); }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    const std::string log = read_text(lib / "catalog.log");
    EXPECT_EQ(read_text(own / "mine.log"), log);
    const journal::OwnFiles files = j.own_files();
    EXPECT_EQ(files.seq, j.seq());
    EXPECT_EQ(files.snapshot, j.snapshot_seq());
    EXPECT_EQ(files.snapshot_bytes, fs::file_size(lib / "catalog.snap"));
    EXPECT_EQ(files.log_bytes, log.size());
    EXPECT_EQ(files.log_crc, journal::crc32(log));
  }
  // Given up, it holds nothing and takes nothing more.
  j.give_up_own_log();
  EXPECT_FALSE(j.keeps_own_log());
  ASSERT_TRUE(j.append(std::vector<Op>{add()}));
  EXPECT_EQ(read_text(own / "mine.log"), "");
}

// What the own log holds that the library's log as it opened lacks: the
// records another program's emptying, cutting or older copy took, after
// the last record both hold; nothing past a log that holds them all or
// went on (another run, without the own log); records that went another
// way are told from the first that differs; an own log that is another
// library's, or follows a later snapshot, tells nothing.
TEST(JournalOwnLog, TellsWhatTheLibrarysLogLacks) {
  const std::string lib = "0123456789abcdef0123456789abcdef";
  auto log = [&](std::uint64_t after, std::vector<std::pair<std::uint64_t, Op>> records, std::string_view id = {}) {
    std::string text = journal::log_header(after, id.empty() ? std::string_view(lib) : id);
    for (const auto& [seq, op] : records) text += rec(seq, op);
    return text;
  };
  const std::string own = log(4, {{5, rate(1, 1)}, {6, rate(2, 2)}, {7, rate(3, 3)}, {8, rate(4, 4)}});
  const struct {
    const char* what;
    std::string own, log;
    std::uint64_t snapshot;
    std::optional<std::vector<std::uint64_t>> lacking;  // nothing: the own log does not tell
    std::uint64_t agreed;
  } cases[] = {
      {"the log emptied", own, "", 4, std::vector<std::uint64_t>{5, 6, 7, 8}, 4},
      {"the log begun again after the snapshot", own, log(4, {}), 4, std::vector<std::uint64_t>{5, 6, 7, 8}, 4},
      {"an older copy of the log", own, log(4, {{5, rate(1, 1)}, {6, rate(2, 2)}}), 4,
       std::vector<std::uint64_t>{7, 8}, 6},
      {"the same log", own, own, 4, std::vector<std::uint64_t>{}, 8},
      {"a log another run went on with", own, own + rec(9, rate(5, 5)), 4, std::vector<std::uint64_t>{}, 8},
      {"a log that went another way after change 5", own, log(4, {{5, rate(1, 1)}, {6, rate(9, 9)}}), 4,
       std::vector<std::uint64_t>{6, 7, 8}, 5},
      {"a later snapshot, its log emptied", own, "", 6, std::vector<std::uint64_t>{7, 8}, 6},
      {"a later snapshot, its log as written", own, log(6, {{7, rate(3, 3)}, {8, rate(4, 4)}}), 6,
       std::vector<std::uint64_t>{}, 8},
      {"an own log cut inside its last record", own.substr(0, own.size() - 10), "", 4,
       std::vector<std::uint64_t>{5, 6, 7}, 4},
      {"another library's own log", log(4, {{5, rate(1, 1)}}, "ffffffffffffffffffffffffffffffff"), "", 4,
       std::nullopt, 0},
      {"an own log after a later snapshot than the library's", own, "", 3, std::nullopt, 0},
      {"an own log without its header", rec(5, rate(1, 1)), "", 4, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto lack = journal::own_log_lacks(c.own, c.log, c.snapshot, lib);
    ASSERT_EQ(lack.has_value(), c.lacking.has_value());
    if (!lack) continue;
    std::vector<std::uint64_t> seqs;
    for (const auto& r : lack->records) seqs.push_back(r.seq);
    EXPECT_EQ(seqs, *c.lacking);
    EXPECT_EQ(lack->agreed, c.agreed);
    // The library's log up to the last change both hold.
    const auto header_end = c.log.find('\n');
    if (c.log.empty()) {
      EXPECT_EQ(lack->agreed_bytes, 0u);
    } else if (lack->agreed == c.snapshot) {
      EXPECT_EQ(lack->agreed_bytes, header_end + 1);
    } else {
      const std::string upto = c.log.substr(0, lack->agreed_bytes);
      EXPECT_TRUE(upto.ends_with("\n") && upto.find("{\"seq\":" + std::to_string(lack->agreed) + ",") != std::string::npos)
          << upto;
    }
  }
}

// What the program last had of a library whose snapshot another program
// put back to an older one: its own snapshot (the journal's last, kept
// beside the own log) with the own log's records after it, including an
// own snapshot written ahead of the own log's trim (a kill between the
// two); nothing when they do not tell.
TEST(JournalOwnLog, TellsWhatAnOlderSnapshotLacks) {
  const std::string lib = "0123456789abcdef0123456789abcdef";
  auto log = [&](std::uint64_t after, std::vector<std::pair<std::uint64_t, Op>> records, std::string_view id = {}) {
    std::string text = journal::log_header(after, id.empty() ? std::string_view(lib) : id);
    for (const auto& [seq, op] : records) text += rec(seq, op);
    return text;
  };
  // The catalog at change 6: three photos, rated 1, 2 and 0; at 8 the
  // third rated 3 and a fourth photo rated 4.
  Catalog at6 = with_photos(3);
  ASSERT_TRUE(at6.apply(rate(1, 1)));
  ASSERT_TRUE(at6.apply(rate(2, 2)));
  Catalog at7 = at6;
  ASSERT_TRUE(at7.apply(rate(3, 3)));
  const std::string own = log(6, {{7, rate(3, 3)}, {8, add_photo(4)}, {9, rate(4, 4)}});
  const struct {
    const char* what;
    std::string own, snap;
    std::uint64_t library_snapshot;
    std::optional<std::uint64_t> last;  // nothing: they do not tell
  } cases[] = {
      {"an older snapshot put back", own, snap_text(6, at6), 2, 9},
      {"an older snapshot of the first change", own, snap_text(6, at6), 0, 9},
      {"the own snapshot written, the own log not trimmed yet", own, snap_text(7, at7), 2, 9},
      {"the own snapshot past every record (a closing one with changes never logged)", own,
       snap_text(10, [&] {
         Catalog c = at7;
         EXPECT_TRUE(c.apply(add_photo(4)));
         EXPECT_TRUE(c.apply(rate(4, 4)));
         return c;
       }()),
       2, 10},
      {"the library's snapshot the own log's", own, snap_text(6, at6), 6, std::nullopt},
      {"the library's snapshot later", own, snap_text(6, at6), 8, std::nullopt},
      {"no own snapshot", own, "", 2, std::nullopt},
      {"an own snapshot older than the own log's start", own, snap_text(5, with_photos(3)), 2, std::nullopt},
      {"an own snapshot cut short", own, snap_text(6, at6).substr(0, 40), 2, std::nullopt},
      {"another library's own log", log(6, {{7, rate(3, 3)}}, "ffffffffffffffffffffffffffffffff"), snap_text(6, at6), 2,
       std::nullopt},
      {"an own log without its header", rec(7, rate(3, 3)), snap_text(6, at6), 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = journal::own_record_past(c.own, c.snap, c.library_snapshot, lib);
    ASSERT_EQ(got.has_value(), c.last.has_value());
    if (!got) continue;
    EXPECT_EQ(got->last, *c.last);
    EXPECT_EQ(photo_ids(got->catalog), iota(4));
    for (std::uint64_t id = 1; id <= 4; ++id) EXPECT_EQ(got->catalog.photo(model::PhotoId(id))->rating, id) << id;
  }
}

// HeldCopyStore: the own logs' folder, whose writers for other threads
// hold their whole writes until the test lets them go.
struct CopyGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void let_go() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
};
class HeldCopyStore final : public store::Store {
 public:
  HeldCopyStore(const fs::path& folder, std::shared_ptr<CopyGate> gate, bool held)
      : inner_(folder), folder_(folder), gate_(std::move(gate)), held_(held) {}
  IoResult<std::optional<std::string>> read(std::string_view name) const override { return inner_.read(name); }
  IoResult<> write_atomic(std::string_view name, std::string_view bytes) override {
    hold();
    return inner_.write_atomic(name, bytes);
  }
  IoResult<std::uint64_t> write_atomic_with(std::string_view name, const ContentFn& content) override {
    hold();
    return inner_.write_atomic_with(name, content);
  }
  IoResult<> append(std::string_view name, std::string_view bytes) override { return inner_.append(name, bytes); }
  IoResult<> truncate(std::string_view name, std::uint64_t length) override { return inner_.truncate(name, length); }
  std::optional<std::filesystem::path> folder_path() const override { return folder_; }
  std::optional<std::uint64_t> size_of(std::string_view name) const override { return inner_.size_of(name); }
  std::string describe() const override { return inner_.describe(); }
  std::unique_ptr<store::Store> background_writer() const override {
    return std::make_unique<HeldCopyStore>(folder_, gate_, true);
  }

 private:
  void hold() {
    if (!held_) return;
    std::unique_lock lock(gate_->m);
    gate_->cv.wait(lock, [&] { return gate_->open; });
  }
  store::FsStore inner_;
  fs::path folder_;
  std::shared_ptr<CopyGate> gate_;
  bool held_;
};

// The copy of the snapshot an opening writes when the one beside the own
// log is missing or stale is written on a thread of its own: the journal
// answers at once and takes changes meanwhile (the own log keeps them, and
// is not trimmed to a copy that does not stand yet); wait() collects it.
TEST(JournalOwnLog, AnOpeningsCopyOfTheSnapshotIsWrittenAfterItAnswers) {
  TempDir dir;
  const fs::path lib = dir / "L", own = dir / "own";
  fs::create_directories(lib);
  fs::create_directories(own);
  auto o = open_dir(lib);
  ASSERT_TRUE(o);
  auto& [j, cat, report] = *o;
  auto gate = std::make_shared<CopyGate>();
  struct LetGo {
    std::shared_ptr<CopyGate> gate;
    ~LetGo() { gate->let_go(); }
  } let_go{gate};
  j.keep_own_log(std::make_unique<HeldCopyStore>(own, gate, false), "mine.log", std::nullopt);
  std::uint64_t next = 1;
  for (; next <= 3; ++next) {
    const Op op = add_photo(next);
    ASSERT_TRUE(cat.apply(op));
    ASSERT_TRUE(j.append(std::vector<Op>{op}));
  }
  const std::uint64_t at = j.seq();
  j.keep_own_snapshot("mine.snap", cat, false);
  EXPECT_TRUE(j.own_copy_writing());
  EXPECT_FALSE(fs::exists(own / "mine.snap")) << "the copy was written before the journal answered";
  EXPECT_EQ(j.own_snapshot_seq(), std::nullopt);
  const Op later = add_photo(next);
  ASSERT_TRUE(cat.apply(later));
  ASSERT_TRUE(j.append(std::vector<Op>{later}));
  EXPECT_THAT(read_text(own / "mine.log"), ::testing::HasSubstr("\"seq\":4"));
  gate->let_go();
  ASSERT_TRUE(j.wait());
  EXPECT_FALSE(j.own_copy_writing());
  EXPECT_EQ(j.own_snapshot_seq(), at);
  auto copy = journal::read_snap_file(read_text(own / "mine.snap"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->seq, at);
  EXPECT_EQ(copy->catalog.photos.size(), 3u) << "the copy is the catalog as it was when the journal answered";
}

// What a closing may leave to the files as they are (holds_every_change):
// the snapshot with a log of its header alone, or the changes since in the
// log after it, each written once into the log and the own log; not while
// any is left unlogged, a snapshot or a record is being written, the own
// copy is not that of the snapshot on disk, or the log is not the one the
// journal wrote. A copy named for later (name_own_snapshot) is written by
// write_own_copy, or by the next snapshot with its own.
TEST(JournalOwnLog, AClosingLeavesToTheFilesWhatTheyHoldAlready) {
  OwnLogged t;
  ASSERT_TRUE(t.opened);
  auto& [j, cat, report] = *t.opened;
  j.keep_own_snapshot("mine.snap", cat, false);
  ASSERT_TRUE(j.wait());
  ASSERT_EQ(j.own_snapshot_seq(), j.snapshot_seq());
  EXPECT_TRUE(j.on_disk_as_is(0));
  EXPECT_TRUE(j.holds_every_change(0));
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(j.append(std::vector<Op>{t.add()}));
  EXPECT_FALSE(j.on_disk_as_is(0));
  EXPECT_TRUE(j.holds_every_change(0)) << "three changes in the log after the snapshot";
  (void)t.add();
  EXPECT_FALSE(j.holds_every_change(1)) << "a change never logged";
  ASSERT_TRUE(j.snapshot_with_unlogged(cat, 1));
  EXPECT_TRUE(j.holds_every_change(0));
  ASSERT_TRUE(j.append(std::vector<Op>{t.add()}));
  ASSERT_TRUE(j.snapshot_in_background(cat));
  EXPECT_FALSE(j.holds_every_change(0)) << "a snapshot being written";
  ASSERT_TRUE(j.wait());
  EXPECT_TRUE(j.holds_every_change(0));
  // The own copy named for later: due until written (the library's files
  // hold the catalog as it is: a closing writes the copy alone).
  j.name_own_snapshot("mine.snap", false);
  EXPECT_TRUE(j.own_copy_due());
  EXPECT_FALSE(j.own_copy_writing());
  EXPECT_TRUE(j.holds_every_change(0));
  j.write_own_copy(cat);
  EXPECT_FALSE(j.own_copy_due());
  ASSERT_TRUE(j.wait());
  EXPECT_EQ(j.own_snapshot_seq(), j.snapshot_seq());
  EXPECT_EQ(read_text(t.own / "mine.snap"), read_text(t.lib / "catalog.snap"));
  EXPECT_TRUE(j.holds_every_change(0));
  // Named for later, with a change after the snapshot: no closing leaves
  // the files as they are until a snapshot writes the copy with its own.
  j.name_own_snapshot("mine.snap", false);
  ASSERT_TRUE(j.append(std::vector<Op>{t.add()}));
  EXPECT_FALSE(j.holds_every_change(0));
  ASSERT_TRUE(j.snapshot(cat));
  EXPECT_FALSE(j.own_copy_due());
  EXPECT_EQ(j.own_snapshot_seq(), j.snapshot_seq());
  // The log touched by another program.
  ASSERT_TRUE(j.append(std::vector<Op>{t.add()}));
  ASSERT_TRUE(j.holds_every_change(0));
  std::ofstream(t.lib / "catalog.log", std::ios::binary | std::ios::app) << rec(99, rate(1, 5));
  EXPECT_FALSE(j.holds_every_change(0));
}

// The records a log holds when the library opens are the journal's own as
// those it appends: when another program's log takes catalog.log's place,
// its records beyond them are the other's changes, and those alone.
TEST(JournalAppend, TheRecordsAnOpeningReadAreTheJournalsOwn) {
  TempDir dir;
  {
    auto o = open_dir(dir.path());
    ASSERT_TRUE(o);
    for (std::uint64_t id = 1; id <= 3; ++id) ASSERT_TRUE(o->journal.append(std::vector<Op>{add_photo(id)}));
  }
  auto o = open_dir(dir.path());
  ASSERT_TRUE(o);
  auto& j = o->journal;
  ASSERT_EQ(o->report.applied, 3u);
  ASSERT_TRUE(j.append(std::vector<Op>{rate(1, 4)}));
  // Another computer's log: the same first three, then a change of its own.
  const std::string theirs = read_text(dir / "catalog.log").substr(0, read_text(dir / "catalog.log").rfind("{\"seq\":4")) +
                             rec(4, rate(2, 3));
  write_text(dir / "theirs.log", theirs);
  fs::rename(dir / "theirs.log", dir / "catalog.log");
  ASSERT_TRUE(j.check_files());
  const std::vector<Op> others = j.others_records();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(journal::encode_record(1, others[0]), journal::encode_record(1, rate(2, 3)));
}

// Every snapshot the journal writes goes beside the own log too, the same
// bytes (background, synchronous, closing with changes never logged), and
// the own log is trimmed with it; while that copy can't be
// written, the own log keeps every record since the last copy that stands,
// so that the two still give the whole catalog.
TEST(JournalOwnLog, KeepsACopyOfEachSnapshotItGoesOnFrom) {
  OwnLogged t;
  ASSERT_TRUE(t.opened);
  const fs::path &lib = t.lib, &own = t.own;
  auto& [j, cat, report] = *t.opened;
  // Not current: written from the catalog on a thread of its own, which
  // wait() collects.
  j.keep_own_snapshot("mine.snap", cat, false);
  ASSERT_TRUE(j.wait());
  ASSERT_FALSE(j.own_copy_writing());
  ASSERT_EQ(j.own_snapshot_seq(), j.seq());
  auto add = [&]() { return t.add(); };
  // what_own_gives: the catalog the own files give, were the library's
  // snapshot put back to the first one.
  auto what_own_gives = [&]() {
    return journal::own_record_past(read_text(own / "mine.log"), read_text(own / "mine.snap"), 0, j.library());
  };
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"a background snapshot and appends meanwhile",
       [&] {
         ASSERT_TRUE(j.append(std::vector<Op>{add()}));
         ASSERT_TRUE(j.snapshot_in_background(cat));
         ASSERT_TRUE(j.append(std::vector<Op>{add()}));
         ASSERT_TRUE(j.wait());
       }},
      {"a snapshot", [&] {
         ASSERT_TRUE(j.append(std::vector<Op>{add()}));
         ASSERT_TRUE(j.snapshot(cat));
       }},
      {"a closing snapshot with a change never logged", [&] {
         ASSERT_TRUE(j.append(std::vector<Op>{add()}));
         (void)add();
         ASSERT_TRUE(j.snapshot_with_unlogged(cat, 1));
       }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    step();
    EXPECT_EQ(read_text(own / "mine.snap"), read_text(lib / "catalog.snap"));
    EXPECT_EQ(read_text(own / "mine.log"), read_text(lib / "catalog.log"));
    EXPECT_EQ(j.own_snapshot_seq(), j.snapshot_seq());
  }
  // The copy can't be put in place (a folder took its name): the library's
  // snapshot stands, the own log goes on from the last copy that does.
  const std::string last_copy = read_text(own / "mine.snap");
  const std::uint64_t copied_at = j.snapshot_seq();
  fs::remove(own / "mine.snap");
  fs::create_directories(own / "mine.snap" / "in the way");
  ASSERT_TRUE(j.append(std::vector<Op>{add()}));
  ASSERT_TRUE(j.snapshot(cat));
  ASSERT_TRUE(j.append(std::vector<Op>{add()}));
  ASSERT_TRUE(j.snapshot_in_background(cat));
  ASSERT_TRUE(j.wait());
  ASSERT_TRUE(j.append(std::vector<Op>{add()}));
  EXPECT_EQ(j.own_snapshot_seq(), copied_at);
  EXPECT_TRUE(read_text(own / "mine.log").starts_with(journal::log_header(copied_at, j.library())));
  fs::remove_all(own / "mine.snap");
  write_text(own / "mine.snap", last_copy);
  auto gives = what_own_gives();
  ASSERT_TRUE(gives);
  EXPECT_EQ(gives->last, j.seq());
  EXPECT_EQ(photo_ids(gives->catalog), photo_ids(cat));
  // The next copy that stands trims it again.
  ASSERT_TRUE(j.append(std::vector<Op>{add()}));
  ASSERT_TRUE(j.snapshot(cat));
  EXPECT_EQ(j.own_snapshot_seq(), j.snapshot_seq());
  EXPECT_EQ(read_text(own / "mine.snap"), read_text(lib / "catalog.snap"));
  EXPECT_EQ(read_text(own / "mine.log"), read_text(lib / "catalog.log"));
}

}  // namespace
}  // namespace catalog
