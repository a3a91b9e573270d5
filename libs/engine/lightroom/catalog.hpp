// Reading a Lightroom Classic catalog's tables: the catalog file and the
// committed part of its write-ahead log read into memory (never written,
// never locked), and tables read by name into JSON rows, with the
// catalog's compressed XMP packets inflated.
//
//   auto db = engine::lightroom_catalog::open_catalog("/photos/Lightroom Catalog.lrcat");
//   engine::lightroom_catalog::Reader reader(std::move(*db));
//   auto images = reader.table("Adobe_images", true);   // [{"id_local": 12, …}]
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foreign/lua_table.hpp"
#include "engine/lightroom/sqlite.hpp"
#include "json/value.hpp"

namespace engine::lightroom_catalog {

inline constexpr std::uint64_t kMaxFileBytes = 1ull << 30;
inline constexpr std::uint32_t kMaxXmpBytes = 16u << 20;
// XMP text packs about ten to one: a packet announcing more than 128
// times its stored size (and more than 64 KiB) is not XMP and is skipped
// without being inflated.
inline constexpr std::uint64_t kMaxXmpRatio = 128;
inline constexpr std::uint64_t kXmpAnyRatio = 64u << 10;
// All the XMP one read of a catalog inflates (counting packets that fail
// as well) is at most 16 times the catalog's size, at least 64 MiB and at
// most 1 GiB: a real catalog's XMP is a part of its file.
inline constexpr std::uint64_t kXmpBudgetRatio = 16;
inline constexpr std::uint64_t kMinXmpBudget = 64u << 20;
inline constexpr std::uint64_t kMaxXmpTotal = 1ull << 30;
inline constexpr double kSentinel = -999999;

// XmpText: what a read does with the XMP packets it inflates: keeps their
// text, or only checks them (for an inspection, which reports what is
// wrong with them and uses none of their text).
enum class XmpText : std::uint8_t { Keep, CheckOnly };

// bytes: a catalog file or its log, whole, at most 1 GiB. Anything but a
// regular file (a FIFO, a device, also through a link) is refused at once;
// a set `cancel` ends the read with "Lightroom import cancelled".
std::expected<lightroom_sqlite::Image, std::string> bytes(const std::string& path,
                                                          const std::atomic<bool>* cancel = nullptr);

// head_bytes: the first `n` bytes of a catalog file or its log (fewer when
// it is shorter), refused as `bytes` refuses the whole: for the checks of
// its header before the rest is read.
std::expected<lightroom_sqlite::Image, std::string> head_bytes(const std::string& path, std::size_t n);

// wal_checksum: SQLite's log checksum carried over `length` bytes (taken
// down to a multiple of 8).
std::pair<std::uint32_t, std::uint32_t> wal_checksum(const std::uint8_t* data, std::size_t length, bool big_endian,
                                                     std::uint32_t s0, std::uint32_t s1);
// wal_header_valid: whether `log` (its first 32 bytes, or all of it when
// shorter) starts with a header SQLite reads: the magic, the format
// version, a page size and the header's checksum. SQLite ignores a log
// without one, and so does a read.
bool wal_header_valid(lightroom_sqlite::View log);
// wal_header_refusal: why a log with a valid header is not one of the
// database whose first bytes are `image`; none for a log that may be read
// (or one without a valid header, which is ignored).
std::optional<std::string> wal_header_refusal(lightroom_sqlite::View image, lightroom_sqlite::View log);
// committed_wal_prefix: how many leading bytes of the log hold committed
// transactions along a valid checksum chain (0: none, or no valid header);
// errors for a log that is not one of this database's.
std::expected<std::size_t, std::string> committed_wal_prefix(lightroom_sqlite::View image, lightroom_sqlite::View log);

// kWalIgnored: the warning of a read beside a log SQLite does not read.
inline constexpr std::string_view kWalIgnored =
    "the catalog's write-ahead log has no valid header and was ignored, as SQLite ignores it";
// CommittedWal: the committed part of a catalog's log as a read takes it:
// its bytes (empty when there are none), and whether a log without a valid
// header was ignored.
struct CommittedWal {
  lightroom_sqlite::Image bytes;
  bool ignored = false;
};
// committed_wal: the log at `path` (none: empty) read from its header a
// few MiB of frames at a time along its checksum chain, only the chain
// held and its committed prefix kept: a log that holds nothing costs
// nothing, whatever its size. `image`: the database's first bytes.
std::expected<CommittedWal, std::string> committed_wal(const std::string& path, lightroom_sqlite::View image,
                                                       const std::atomic<bool>* cancel = nullptr);

// kUnfinishedTransaction: why a catalog beside a rollback journal that
// cannot be read is not read.
inline constexpr std::string_view kUnfinishedTransaction =
    "the catalog has an unfinished Lightroom transaction: open and close it in Lightroom, then import again";
// kRolledBack: the warning of a read that left out the unfinished
// transaction of a hot rollback journal.
inline constexpr std::string_view kRolledBack =
    "the catalog's unfinished Lightroom transaction was left out; the catalog is read as it was last saved";
// journal_is_hot: whether a rollback journal whose first bytes are `head`
// holds a transaction to roll back (a journal that is empty, or whose
// header is zeroed, holds none).
bool journal_is_hot(lightroom_sqlite::View head);
// roll_back: the database image as it stood before the unfinished
// transaction of its hot rollback journal: the journal's original pages
// over the image's, the image cut (or grown) to the size it had. The
// records are taken in order while each is whole and its checksum holds;
// a journal of more records than the database has pages is none of its.
// An error names what makes the journal unreadable.
std::expected<void, std::string> roll_back(lightroom_sqlite::Image& image, lightroom_sqlite::View journal);
// rolled_back_catalog: `image`, the catalog at `path`, with the unfinished
// transaction of a hot "-journal" beside it rolled back (true when there
// was one); kUnfinishedTransaction when that journal cannot be read.
std::expected<bool, std::string> rolled_back_catalog(const std::string& path, lightroom_sqlite::Image& image,
                                                     const std::atomic<bool>* cancel = nullptr);

// RolledBack: a catalog as the rollback of its hot journal leaves it: its
// size, and the journal's original pages to lay over the file's.
struct RolledBack {
  std::uint64_t size = 0;
  std::map<std::uint32_t, lightroom_sqlite::Bytes> pages;
};
// rolled_back_pages: rolled_back_catalog for a catalog read a page at a
// time (`head`: its file's first bytes; `file_size`: its file's size):
// none when there is no transaction to roll back. The journal is read a
// record at a time, and at most as many records as the catalog has pages.
std::expected<std::optional<RolledBack>, std::string> rolled_back_pages(const std::string& path, lightroom_sqlite::View head,
                                                                        std::uint64_t file_size,
                                                                        const std::atomic<bool>* cancel = nullptr);
// open_file: the catalog file open for reading and its size, refused as
// `bytes` refuses it.
std::expected<std::pair<int, std::uint64_t>, std::string> open_file(const std::string& path);

// open_catalog: the catalog file with the committed part of its "-wal" log
// (a hot rollback journal's transaction rolled back).
std::expected<lightroom_sqlite::Database, std::string> open_catalog(const std::string& path);

// xmp_budget: how much XMP a read of a catalog of this many bytes (file
// and log) inflates at most.
std::uint64_t xmp_budget(std::uint64_t catalog_bytes);
// decode_xmp: a compressed XMP packet (big-endian length, then zlib). Its
// inflation stops once the text holds more element tags than the XMP
// reader takes ("XMP packet holds more than 200000 elements").
// With XmpText::CheckOnly the same checks are made and an empty text is
// the answer of a good packet.
std::expected<std::string, std::string> decode_xmp(lightroom_sqlite::View packet, XmpText keep = XmpText::Keep);
// text: the string of a row's key, or empty.
std::string text(const json::Value& row, std::string_view key);
// xmp: the XMP text of a row value: a string as it is, an array of bytes
// as a compressed packet, anything else empty.
std::expected<std::string, std::string> xmp(const json::Value* value);

// strip_lua_sentinels: removes -999999 from a Lua develop table; gives the
// count removed.
std::size_t strip_lua_sentinels(preset_import::Lua& value);
// strip_xmp_sentinels: removes -999999 from a JSON value.
void strip_xmp_sentinels(json::Value& value);

// XmpSkip: an image whose XMP packet a read skipped (as beyond what a
// catalog holds) or could not read, and the index of the warning that
// says so.
struct XmpSkip {
  std::int64_t image = 0;
  std::size_t warning = 0;
};

// OddText: a text value of a table whose bytes are not valid UTF-8, or
// that holds a NUL character. Its row holds it whole (with U+FFFD for each
// ill-formed part); this names its row and column and keeps its bytes, for
// a value that names a file on disk and for the warnings that name it.
struct OddText {
  std::size_t row = 0;
  std::string column;
  std::string bytes;
  bool utf8 = false;  // valid UTF-8 (then it holds a NUL)
  bool nul = false;   // holds a NUL character
  bool operator==(const OddText&) const = default;
};

// Columns: the columns of a table a read keeps (none: all of them).
using Columns = std::span<const std::string_view>;

class Reader {
 public:
  explicit Reader(lightroom_sqlite::Database db) : db_(std::move(db)) {}
  // table: the rows of a table by exact name; a missing required table is
  // "unsupported Lightroom catalog: missing {}", a missing optional one no
  // rows.
  std::expected<std::vector<json::Value>, std::string> table(std::string_view name, bool required) const;
  // xmp_table: the rows of Adobe_AdditionalMetadata with their "xmp" blobs
  // inflated, and a warning for every packet that could not be. Once
  // `limit` bytes have been inflated in all (by packets that failed too),
  // the packets that would pass it are skipped (empty, with a warning).
  std::expected<std::pair<std::vector<json::Value>, std::vector<std::string>>, std::string> xmp_table(
      std::uint64_t limit = kMaxXmpTotal) const;
  // take_table and take_xmp_table: table and xmp_table for a read that
  // takes each table once: the memory of the table's pages is handed back
  // as it is read, and the table cannot be read again.
  // `odd`, when given, receives the table's text values that are not
  // UTF-8 or hold a NUL character, in row order. With `only`, the rows hold
  // just those columns (of a table no later step reads whole).
  std::expected<std::vector<json::Value>, std::string> take_table(std::string_view name, bool required,
                                                                  std::vector<OddText>* odd = nullptr, Columns only = {});
  // `skipped`, when given, receives the images whose packets were skipped
  // or unreadable; packets only checked are left as empty texts.
  std::expected<std::pair<std::vector<json::Value>, std::vector<std::string>>, std::string> take_xmp_table(
      std::uint64_t limit = kMaxXmpTotal, std::vector<XmpSkip>* skipped = nullptr, XmpText keep = XmpText::Keep,
      std::vector<OddText>* odd = nullptr, Columns only = {});
  const lightroom_sqlite::Database& database() const { return db_; }

 private:
  std::expected<std::vector<json::Value>, std::string> rows(std::string_view name, bool required, bool xmp,
                                                            std::vector<std::string>* warnings,
                                                            std::uint64_t xmp_limit = 0,
                                                            std::vector<std::uint32_t>* used = nullptr,
                                                            std::vector<XmpSkip>* skipped = nullptr,
                                                            XmpText keep = XmpText::Keep,
                                                            std::vector<OddText>* odd = nullptr, Columns only = {}) const;
  lightroom_sqlite::Database db_;
};

}  // namespace engine::lightroom_catalog
