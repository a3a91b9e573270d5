// The program's own strictly read-only reader of the SQLite 3 file format,
// enough to read every row of the tables of a Lightroom Classic catalog:
// varints and records, the file header, pages, table b-trees with their
// overflow chains, the schema's CREATE TABLE statements and the committed
// frames of a write-ahead log. It never writes, never locks and never
// follows index b-trees; every count, depth and size is bounded.
//
//   auto db = engine::lightroom_sqlite::Database::open_with_wal(std::move(image), committed_wal);
//   const auto* t = db->table("Adobe_images");
//   auto rows = db->read_table(t->root, t->columns.size());   // Rows: a Record per row
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/default_init.hpp"

namespace engine::lightroom_sqlite {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Uninitialised: an allocator whose vectors grow without zeroing the new
// bytes, for a whole file about to be read over them.
template <class T>
struct Uninitialised : base::DefaultInit<T> {
  template <class U>
  struct rebind {
    using other = Uninitialised<U>;
  };
  Uninitialised() = default;
  template <class U>
  Uninitialised(const Uninitialised<U>&) noexcept {}
  // Large images start on a 2 MiB boundary: whole large pages, and pages
  // that can be handed back one by one.
  static constexpr std::size_t kAligned = 1u << 20;
  static constexpr std::align_val_t kAlignment{2u << 20};
  T* allocate(std::size_t n) {
    if (n * sizeof(T) < kAligned) return std::allocator<T>::allocate(n);
    return static_cast<T*>(::operator new(n * sizeof(T), kAlignment));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < kAligned) return std::allocator<T>::deallocate(p, n);
    ::operator delete(p, n * sizeof(T), kAlignment);
  }
};
// Image: a database file or its log as read from disk.
using Image = std::vector<std::uint8_t, Uninitialised<std::uint8_t>>;

// Limits of one database and of one table read.
// kSignature: the first 16 bytes of every SQLite 3 database file.
inline constexpr std::string_view kSignature("SQLite format 3\0", 16);
inline constexpr std::uint32_t kMaxPages = 16'777'216;
inline constexpr std::size_t kMaxColumns = 16'384;
inline constexpr int kMaxDepth = 64;
inline constexpr std::size_t kMaxRecords = 1'000'000;
inline constexpr std::uint64_t kMaxPayload = 64ull << 20;
inline constexpr std::uint64_t kMaxTablePayload = 256ull << 20;
inline constexpr std::size_t kMaxOverflowPages = 1'048'576;
inline constexpr std::size_t kMaxWalFrames = 4'000'000;

enum class TextEncoding : std::uint8_t { Utf8, Utf16Le, Utf16Be };

// Value: one column value. A real is always finite; text is UTF-8. Text
// and blobs are views: into the database's pages, or into the bytes of the
// Rows that holds the value (payloads gathered from overflow pages, text
// converted from UTF-16).
class Value {
 public:
  enum class Type : std::uint8_t { Null, Integer, Real, Text, Blob };
  constexpr Value() = default;
  static Value of_integer(std::int64_t i) {
    Value v;
    v.type_ = Type::Integer;
    v.integer_ = i;
    return v;
  }
  static Value of_real(double d) {
    Value v;
    v.type_ = Type::Real;
    v.real_ = d;
    return v;
  }
  static Value of_text(const std::uint8_t* bytes, std::uint32_t size) { return of_bytes(Type::Text, bytes, size); }
  // of_foreign_text: text whose bytes are not valid UTF-8, kept as they
  // are for the reader to judge (utf8() is false).
  static Value of_foreign_text(const std::uint8_t* bytes, std::uint32_t size) {
    Value v = of_bytes(Type::Text, bytes, size);
    v.utf8_ = false;
    return v;
  }
  static Value of_blob(const std::uint8_t* bytes, std::uint32_t size) { return of_bytes(Type::Blob, bytes, size); }
  // of_spilled_blob: a blob left on its record's overflow pages, the
  // `index`th spill of the Rows that holds it (Rows::spill).
  static Value of_spilled_blob(std::uint32_t size, std::size_t index) {
    Value v;
    v.type_ = Type::Blob;
    v.spilled_ = true;
    v.size_ = size;
    v.integer_ = static_cast<std::int64_t>(index);
    return v;
  }

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  // utf8: false for text whose bytes are not valid UTF-8 (only a table
  // walk keeps such text; decoding one record refuses it).
  bool utf8() const { return utf8_; }
  const std::int64_t* integer() const { return type_ == Type::Integer ? &integer_ : nullptr; }
  const double* real() const { return type_ == Type::Real ? &real_ : nullptr; }
  std::optional<std::string_view> text() const {
    if (type_ != Type::Text) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes_), size_);
  }
  // blob: the bytes of a blob that is not spilled.
  std::optional<View> blob() const {
    if (type_ != Type::Blob || spilled_) return std::nullopt;
    return View(bytes_, size_);
  }
  // spill: of a spilled blob, which spill of its Rows it is.
  std::optional<std::size_t> spill() const {
    if (type_ != Type::Blob || !spilled_) return std::nullopt;
    return static_cast<std::size_t>(integer_);
  }
  std::uint32_t size() const { return size_; }
  // Equal types and equal contents (reals as numbers: 0.0 and -0.0 are
  // equal).
  friend bool operator==(const Value& a, const Value& b);

 private:
  static Value of_bytes(Type type, const std::uint8_t* bytes, std::uint32_t size) {
    Value v;
    v.type_ = type;
    v.size_ = size;
    v.bytes_ = bytes;
    return v;
  }
  Type type_ = Type::Null;
  bool utf8_ = true;
  bool spilled_ = false;
  std::uint32_t size_ = 0;
  union {
    std::int64_t integer_ = 0;
    double real_;
    const std::uint8_t* bytes_;
  };
};
// Record: the values of one row, exactly as many as the table's columns.
using Record = std::span<const Value>;

// Spill: a blob that runs from its record's page onto overflow pages, left
// there to be read a page at a time (Database::pieces): its bytes on the
// record's page, its size, and the overflow pages it goes on to, in order.
struct Spill {
  View head;
  std::uint32_t size = 0;
  std::vector<std::uint32_t> pages;
};

// Blobs: what a table read does with a record's last value when it is a
// blob that spills onto overflow pages: gathers it, or leaves it there.
enum class Blobs : std::uint8_t { Gathered, Spilled };

// Arena: bytes that values point into, in blocks that never move.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&& o) noexcept { *this = std::move(o); }
  Arena& operator=(Arena&& o) noexcept {
    blocks_ = std::move(o.blocks_);
    used_ = std::exchange(o.used_, kBlock);
    capacity_ = std::exchange(o.capacity_, kBlock);
    o.blocks_.clear();
    return *this;
  }
  // copy: the bytes, copied into the arena.
  std::uint8_t* copy(View bytes);
  std::uint8_t* allocate(std::size_t size);
  void append(Arena&& other);

 private:
  static constexpr std::size_t kBlock = 256u << 10;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::size_t used_ = kBlock, capacity_ = kBlock;
};

// Rows: the records of one table (or one decoded record), `columns` values
// each, in one list. Its text and blob views point into the database's
// pages (valid while the database lives and those pages are not released)
// or into its own arena. Moves keep every view valid; it is never copied.
class Rows {
 public:
  class iterator {
   public:
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Value* at, std::size_t columns) : at_(at), columns_(columns) {}
    Record operator*() const { return Record(at_, columns_); }
    iterator& operator++() {
      at_ += columns_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return at_ == o.at_; }

   private:
    const Value* at_ = nullptr;
    std::size_t columns_ = 0;
  };

  Rows() = default;
  explicit Rows(std::size_t columns) : columns_(columns) {}
  Rows(Rows&& o) noexcept { *this = std::move(o); }
  Rows& operator=(Rows&& o) noexcept {
    columns_ = std::exchange(o.columns_, 0);
    count_ = std::exchange(o.count_, 0);
    values_ = std::move(o.values_);
    o.values_.clear();
    arena_ = std::move(o.arena_);
    spills_ = std::move(o.spills_);
    o.spills_.clear();
    return *this;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::size_t columns() const { return columns_; }
  Record operator[](std::size_t row) const { return Record(values_.data() + row * columns_, columns_); }
  Record front() const { return (*this)[0]; }
  Record back() const { return (*this)[count_ - 1]; }
  // A table of no columns has rows without values: iterating it sees none.
  iterator begin() const { return iterator(values_.data(), columns_); }
  iterator end() const { return iterator(values_.data() + count_ * columns_, columns_); }
  // spill: a spilled blob's pages (Value::spill gives its index).
  const Spill& spill(std::size_t index) const { return spills_[index]; }
  friend bool operator==(const Rows& a, const Rows& b);

 private:
  friend class Database;
  friend std::expected<Rows, std::string> decode_record(View payload, std::size_t columns, TextEncoding encoding);
  std::size_t columns_ = 0, count_ = 0;
  std::vector<Value> values_;
  Arena arena_;
  std::vector<Spill> spills_;
};

// read_varint: one SQLite varint at `pos` (advanced past it).
std::expected<std::uint64_t, std::string> read_varint(View bytes, std::size_t& pos);
// decode_record: a complete cell payload as one row of `columns` values
// (viewing `payload`); missing trailing columns read as null.
std::expected<Rows, std::string> decode_record(View payload, std::size_t columns, TextEncoding encoding);

std::expected<std::uint16_t, std::string> be_u16(View bytes, std::size_t at);
std::expected<std::uint32_t, std::string> be_u32(View bytes, std::size_t at);
// sqlite_page_size: the header's 16-bit page size field (1 = 65536).
std::expected<std::uint32_t, std::string> sqlite_page_size(std::uint16_t raw);
// validate_header_fields: checks the header's versions, fractions, usable
// size and schema format; gives the reserved bytes per page.
std::expected<std::uint8_t, std::string> validate_header_fields(View header, std::size_t length, std::uint32_t page_size);

// --- CREATE TABLE statements -------------------------------------------------

struct Token {
  enum class Kind : std::uint8_t { Word, QuotedIdent, StringLit, Punct };
  Kind kind = Kind::Word;
  std::string text;
  bool operator==(const Token&) const = default;
};
// word_is: a bare word equal to `word` ignoring ASCII case.
bool word_is(const Token& t, std::string_view word);
bool exact_integer_decl(std::span<const Token> def);
bool integer_primary_key_alias(std::span<const Token> def);
bool is_table_constraint(std::span<const Token> def);
std::optional<std::string> table_primary_column(std::span<const Token> def);

struct CreateTable {
  std::vector<std::string> columns;
  std::optional<std::size_t> rowid_alias;
  bool operator==(const CreateTable&) const = default;
};
// parse_create_table: the columns of a CREATE TABLE statement and the
// column that aliases the rowid; none for anything else (views, virtual
// tables, WITHOUT ROWID tables, statements it cannot read).
std::optional<CreateTable> parse_create_table(std::string_view sql);

// --- write-ahead log -----------------------------------------------------------

struct ParsedWal {
  std::map<std::uint32_t, Bytes> pages;
  bool has_commit = false;
  std::uint32_t commit_size = 0;
  std::uint32_t page_size = 0;
  std::size_t frames = 0;
};
// parse_wal: the frames of a committed log prefix as page copies.
std::expected<ParsedWal, std::string> parse_wal(View log, std::uint32_t page_size);

// --- the database ----------------------------------------------------------------

struct LiveTable {
  std::string name;
  std::vector<std::string> columns;
  std::uint32_t root = 0;
  bool operator==(const LiveTable&) const = default;
};

struct WalkState {
  // The values the records store, one after another (a record that leaves
  // out trailing columns is padded once the table is read), where each
  // record's values end, and the bytes gathered or converted for them.
  std::vector<Value> values;
  std::vector<std::size_t> ends;
  bool short_records = false;
  Arena arena;
  std::vector<bool> visited;  // by page number
  std::uint64_t payload_total = 0;
  // Reused for every record: the serial types and a payload that spills
  // onto overflow pages.
  std::vector<std::uint64_t> types;
  Bytes spill;
  std::string converted;
  // A walk of one part of a tree among others side by side: the table's
  // bounds are counted over all parts, and the pages it visited listed.
  struct Shared {
    std::atomic<std::uint64_t> payload{0};
    std::atomic<std::size_t> records{0};
  };
  Shared* shared = nullptr;
  std::vector<std::uint32_t> pages;
  // When set: the tree's pages are listed in `pages` even when alone, and
  // the overflow pages its records spill onto in `overflow`.
  bool list_pages = false;
  // Blobs::Spilled: a record's last value, a blob that spills, is left on
  // its pages (listed in `spills`, which its value indexes).
  Blobs blobs = Blobs::Gathered;
  std::vector<Spill> spills;
  std::vector<std::uint32_t> overflow;
  std::uint64_t shared_bytes = 0, unshared_bytes = 0;
  std::size_t shared_records = 0, unshared_records = 0;
  // share: adds what this walk counted since it last shared to the counts
  // of all parts, and takes their sums.
  void share();
};

class Database {
 public:
  // open_with_wal: the database image (moved in) and the committed prefix
  // of its write-ahead log (empty: no log).
  static std::expected<Database, std::string> open_with_wal(Image image, View wal);
  static std::expected<Database, std::string> open_with_wal(const Bytes& image, View wal);
  // open_file: the database file open at `fd` (taken over; `file_size`
  // bytes long), its pages read from it as they are first asked for. It is
  // seen as `size` bytes (the file cut, or grown with zeros) with the
  // pages of `over` laid over the file's (a rolled-back transaction's
  // originals), and the committed prefix of its write-ahead log over both.
  static std::expected<Database, std::string> open_file(int fd, std::uint64_t file_size, std::uint64_t size,
                                                        std::map<std::uint32_t, Bytes> over, View wal);

  std::expected<View, std::string> page(std::uint32_t n) const;
  // payload: a cell's payload, in place on its page or, when it spills
  // onto overflow pages, gathered into `spill` (and those pages listed in
  // `pages`, when given).
  std::expected<View, std::string> payload(View page, std::size_t offset, std::uint64_t length, Bytes& spill,
                                          std::vector<std::uint32_t>* pages = nullptr) const;
  std::expected<void, std::string> visit_table(std::uint32_t page, std::size_t columns, std::optional<std::size_t> alias,
                                               int depth, WalkState& state) const;
  // read_table: every record of the table at `root`; with `used`, also
  // every page the read took them from.
  // The text and blobs of the rows view the table's pages: the database
  // must outlive them, and the pages must not be released before.
  // With Blobs::Spilled, a record's last value that is a blob spilling
  // onto overflow pages is left there (Rows::spill): those pages are listed
  // in `used` but not read.
  std::expected<Rows, std::string> read_table(std::uint32_t root, std::size_t columns,
                                              std::vector<std::uint32_t>* used = nullptr,
                                              Blobs blobs = Blobs::Gathered) const;
  // pieces: a spilled blob's bytes in order, each viewing one page (read
  // from the file if it was not).
  std::expected<std::vector<View>, std::string> pieces(const Spill& spill) const;
  // forget: lets go of the memory of these pages of the file, read from it
  // again when next asked for (pages no other thread reads meanwhile).
  void forget(std::span<const std::uint32_t> pages) const;
  // release: lets go of the memory of pages read once and not needed again
  // (those of a table read whole); reading one again is refused.
  void release(std::vector<std::uint32_t> pages);

  // table: the readable table of this name (exact bytes), or none.
  const LiveTable* table(std::string_view name) const;

  std::uint32_t page_size() const { return page_size_; }
  std::uint8_t reserved() const { return reserved_; }
  std::uint32_t page_count() const { return page_count_; }
  TextEncoding encoding() const { return encoding_; }
  const std::vector<LiveTable>& tables() const { return tables_; }
  const std::map<std::uint32_t, std::size_t>& rowid_aliases() const { return rowid_aliases_; }

 private:
  std::expected<void, std::string> parse_schema();
  // padded: the walks' records, in order, as rows of `columns` values (the
  // columns a record leaves out null), with their bytes.
  static Rows padded(std::span<WalkState> walks, std::size_t columns);
  // read_in_parts: the table's records read by subtrees side by side; none
  // when the tree is small, or anything about it is amiss (the walk in
  // order then gives the answer and its error).
  std::expected<Rows, std::string> walk_table(std::uint32_t root, std::size_t columns,
                                              std::vector<std::uint32_t>* used, Blobs blobs) const;
  std::optional<Rows> read_in_parts(std::uint32_t root, std::size_t columns,
                                                    std::optional<std::size_t> alias,
                                                    std::vector<std::uint32_t>* used, Blobs blobs) const;
  // interior_children: the child pages of an interior page, in order; none
  // for any other page or a damaged one.
  std::optional<std::vector<std::uint32_t>> interior_children(std::uint32_t number) const;
  std::uint32_t usable() const { return page_size_ - reserved_; }
  // local_size: how many bytes of a payload this long lie on its cell's page.
  std::uint64_t local_size(std::uint64_t length) const;
  // chain: the overflow pages of a cell's payload, listed in `pages` from
  // their links alone; gives the payload's part on its page.
  std::expected<View, std::string> chain(View page, std::size_t offset, std::uint64_t length,
                                         std::vector<std::uint32_t>& pages) const;
  // link: the number of the overflow page after page `n`.
  std::expected<std::uint32_t, std::string> link(std::uint32_t n) const;
  // The pages read from the file so far: of a database opened on a file,
  // each page's state (not read, being read, read).
  struct File {
    int fd = -1;
    std::uint64_t size = 0;
    std::unique_ptr<std::atomic<std::uint8_t>[]> state;
    File() = default;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
  };
  // open_image: the image whose first bytes are `head`, `size` bytes long,
  // with `over` laid over its pages; from `file` as its pages are asked
  // for, when given.
  static std::expected<Database, std::string> open_image(Image image, View head, std::uint64_t size,
                                                         std::map<std::uint32_t, Bytes> over, View wal,
                                                         std::unique_ptr<File> file = nullptr);
  // load: page `n` read from the file into the image, with the pages after
  // it that no one has read yet, up to a run of 16.
  std::expected<void, std::string> load(std::uint32_t n) const;

  Image bytes_;
  std::unique_ptr<File> file_;
  std::uint32_t page_size_ = 0;
  std::uint8_t reserved_ = 0;
  std::uint32_t page_count_ = 0;
  TextEncoding encoding_ = TextEncoding::Utf8;
  std::map<std::uint32_t, Bytes> wal_pages_;  // laid over the image's: the log's, a rollback's
  std::vector<LiveTable> tables_;
  std::map<std::uint32_t, std::size_t> rowid_aliases_;
  std::vector<bool> released_;  // by page number
  std::size_t released_count_ = 0;
  std::vector<std::uint32_t> pending_;  // released, not yet handed back
};

}  // namespace engine::lightroom_sqlite
