#include "engine/lightroom/fuzz/target.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "engine/lightroom/catalog.hpp"

namespace engine::fuzz {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kMarker("\0WAL\0", 5);

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A record of the given serial types and body.
std::vector<std::uint8_t> record(std::vector<std::uint8_t> types, std::string_view body) {
  std::vector<std::uint8_t> r;
  r.push_back(static_cast<std::uint8_t>(types.size() + 1));
  r.insert(r.end(), types.begin(), types.end());
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// A two-page database of 512-byte pages: the schema on page 1 and the
// table t(id INTEGER PRIMARY KEY, name TEXT, v REAL) on page 2.
std::vector<std::uint8_t> tiny_database() {
  std::vector<std::uint8_t> db(1024, 0);
  std::memcpy(db.data(), "SQLite format 3\0", 16);
  put16(db, 16, 512);
  db[18] = db[19] = 1;
  db[21] = 64, db[22] = 32, db[23] = 32;
  put32(db, 24, 1), put32(db, 28, 2), put32(db, 44, 4), put32(db, 56, 1), put32(db, 92, 1);
  auto leaf = [&](std::size_t page_at, std::size_t header_at, const std::vector<std::vector<std::uint8_t>>& cells) {
    db[page_at + header_at] = 13;
    put16(db, page_at + header_at + 3, static_cast<std::uint32_t>(cells.size()));
    std::size_t end = 512;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      end -= cells[i].size();
      std::memcpy(db.data() + page_at + end, cells[i].data(), cells[i].size());
      put16(db, page_at + header_at + 8 + 2 * i, static_cast<std::uint32_t>(end));
    }
    put16(db, page_at + header_at + 5, static_cast<std::uint32_t>(end));
  };
  const std::string sql = "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, v REAL)";
  std::vector<std::uint8_t> schema = record({static_cast<std::uint8_t>(13 + 2 * 5), static_cast<std::uint8_t>(13 + 2 * 1),
                                             static_cast<std::uint8_t>(13 + 2 * 1), 1,
                                             static_cast<std::uint8_t>(13 + 2 * sql.size())},
                                            "tablett\x02" + sql);
  auto cell = [](std::uint8_t rowid, std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> c{static_cast<std::uint8_t>(payload.size()), rowid};
    c.insert(c.end(), payload.begin(), payload.end());
    return c;
  };
  leaf(0, 100, {cell(1, schema)});
  leaf(512, 0, {cell(1, record({0, 13 + 2 * 3, 7}, std::string("abc") + std::string("\x3f\xf8\0\0\0\0\0\0", 8))),
                cell(2, record({0, 17, 1}, "\xc3\xa9\x05"))});
  return db;
}

}  // namespace

int run_lightroom(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t marker = all.find(kMarker);
  const std::string_view image_part = all.substr(0, marker);
  const std::string_view log_part = marker == std::string_view::npos ? std::string_view() : all.substr(marker + kMarker.size());
  lightroom_sqlite::Image image(image_part.begin(), image_part.end());
  const lightroom_sqlite::View log(reinterpret_cast<const std::uint8_t*>(log_part.data()), log_part.size());
  auto prefix = lightroom_catalog::committed_wal_prefix(image, log);
  if (!prefix) return 0;
  check(*prefix <= log.size());
  auto db = lightroom_sqlite::Database::open_with_wal(std::move(image), log.first(*prefix));
  if (!db) {
    check(!db.error().empty());
    return 0;
  }
  check(db->page_count() >= 1 && db->page_count() <= lightroom_sqlite::kMaxPages);
  for (const auto& t : db->tables()) {
    auto rows = db->read_table(t.root, t.columns.size());
    if (!rows) {
      check(!rows.error().empty());
      continue;
    }
    check(rows->size() <= lightroom_sqlite::kMaxRecords);
    for (const auto& r : *rows) check(r.size() == t.columns.size());
  }
  lightroom_catalog::Reader reader(std::move(*db));
  for (const auto& name : {std::string_view("t"), std::string_view("Adobe_images")}) {
    if (auto rows = reader.table(name, false)) {
      for (const auto& r : *rows) check(r.is_object());
    }
  }
  (void)reader.xmp_table();
  // Each table taken once, its pages let go, as an import reads them.
  for (const auto& t : reader.database().tables()) {
    if (auto rows = reader.take_table(t.name, false)) {
      for (const auto& r : *rows) check(r.is_object());
    }
  }
  (void)reader.take_xmp_table();
  return 0;
}

std::vector<Seed> lightroom_seeds() {
  auto db = tiny_database();
  std::vector<Seed> seeds{{"tiny.db", db}};
  auto with_log = db;
  with_log.insert(with_log.end(), kMarker.begin(), kMarker.end());
  std::vector<std::uint8_t> header(32, 0);
  put32(header, 0, 0x377F0682), put32(header, 4, 3007000), put32(header, 8, 512);
  auto [s0, s1] = lightroom_catalog::wal_checksum(header.data(), 24, false, 0, 0);
  put32(header, 24, s0), put32(header, 28, s1);
  with_log.insert(with_log.end(), header.begin(), header.end());
  seeds.emplace_back("tiny-with-log.db", with_log);
  return seeds;
}

}  // namespace engine::fuzz
