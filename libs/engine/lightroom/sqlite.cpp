/*
 * Decodes the tables of a SQLite database image, held in memory or read from a file page by page,
 * with the pages of a write-ahead log laid over it. Both ways of opening end in open_image, which
 * checks the header, settles the page count and reads the schema last, since that is already a
 * table read through the finished object. read_table then walks a table's B-tree, in parts on
 * several threads when it is large, and each walk collects values in a WalkState that padded joins
 * into Rows. Values mostly view page memory instead of copying it, so pages may be let go of only
 * when no rows view them. The threads of a walk share the page states of the file, which load
 * changes atomically. Failures come back as text in std::expected.
 */
#include "engine/lightroom/sqlite.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "base/parallel.hpp"
#include "base/utf8.hpp"

namespace engine::lightroom_sqlite {

namespace {

using std::unexpected;

// The one log format version parse_wal accepts, compared with the big-endian word at byte 4 of the
// log.
constexpr std::uint32_t kWalVersion = 3007000;

// Folds A to Z only, so the result does not depend on a locale and bytes of multi-byte UTF-8
// characters must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Folds as ascii_iequal does, to make keys for a set: parse_create_table finds a column declared
// as "Id" again when the primary key clause spells it "ID".
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Takes a code point that is already checked: surrogates and values past 0x10FFFF are not refused
// here, and utf16_text passes none. For example 0x20AC takes the three-byte branch and gives E2 82
// AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// utf16_text: UTF-16 text converted to UTF-8 in `out`.
std::expected<void, std::string> utf16_text(View bytes, TextEncoding encoding, std::string& out) {
  // An even length also keeps the read of bytes[i + 1] in `unit` inside the text, as the loop
  // steps two bytes at a time.
  if (bytes.size() % 2 != 0) return unexpected("odd-length UTF-16 SQLite text");
  const bool le = encoding == TextEncoding::Utf16Le;
  auto unit = [&](std::size_t i) -> std::uint32_t {
    return le ? bytes[i] | (bytes[i + 1] << 8) : (bytes[i] << 8) | bytes[i + 1];
  };
  out.clear();
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t u = unit(i);
    // The loop steps over the second half of each pair it accepts, so a low surrogate met here has
    // no high one before it.
    if (u >= 0xDC00 && u <= 0xDFFF) return unexpected("invalid UTF-16 SQLite text");
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return unexpected("invalid UTF-16 SQLite text");
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return unexpected("invalid UTF-16 SQLite text");
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of two
      // bytes then skips the low half, which would otherwise be refused as unpaired in the next
      // round.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, u);
  }
  return {};
}

// Reads `n` bytes, at most 8, as a big-endian two's complement number. The caller has checked that
// they lie inside `b`.
std::int64_t signed_be(View b, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  // Copies the sign bit into the unused high bytes: the single byte FF becomes 0xFFFFFFFFFFFFFFFF,
  // which is -1. Eight bytes need no extension, and the test on `n` keeps a shift by 64, undefined
  // in C++, from being made.
  if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~0ull << (8 * n);
  return static_cast<std::int64_t>(v);
}

}  // namespace

// A varint is one to nine bytes long: each of the first eight gives seven bits and says with its
// high bit whether another follows. The bytes 81 00 give (1 << 7) | 0 = 128. `pos` ends after the
// last byte read, and on failure it may have moved too.
std::expected<std::uint64_t, std::string> read_varint(View bytes, std::size_t& pos) {
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) {
    if (pos >= bytes.size()) return unexpected("truncated SQLite varint");
    const std::uint8_t b = bytes[pos++];
    value = (value << 7) | (b & 0x7F);
    if (!(b & 0x80)) return value;
  }
  if (pos >= bytes.size()) return unexpected("truncated SQLite varint");
  // The ninth byte gives all eight of its bits, which with 8 * 7 = 56 bits before it fills 64. Its
  // high bit is data, so no tenth byte is looked for.
  return (value << 8) | bytes[pos++];
}

namespace {

// varint: read_varint without an error text, for the walks' many one-byte
// varints; false when truncated.
inline bool varint(View bytes, std::size_t& pos, std::uint64_t& value) {
  if (pos < bytes.size() && bytes[pos] < 0x80) {
    value = bytes[pos++];
    return true;
  }
  auto v = read_varint(bytes, pos);
  if (!v) return false;
  value = *v;
  return true;
}

// The values a record stores, without the nulls of the columns it leaves
// out at its end, appended to `out`; text and blobs view `payload`, which
// outlives them, or (text converted from UTF-16) `arena`. Gives how many.
// With `spill`, `payload` is the first bytes of one `whole` bytes long: a
// last value that is a blob running past them is a spilled blob (its
// offset in the payload in `*spill`); anything else past them fails.
std::expected<std::size_t, std::string> stored_values(View payload, std::size_t columns, TextEncoding encoding,
                                                      std::vector<std::uint64_t>& types, std::vector<Value>& out,
                                                      Arena& arena, std::string& converted, bool strict,
                                                      std::uint64_t whole = 0, std::uint64_t* spill = nullptr) {
  // Without `spill` the payload is the whole record, and the checks against `whole` below are not
  // reached.
  if (!spill) whole = payload.size();
  std::size_t pos = 0;
  std::uint64_t header = 0;
  if (!varint(payload, pos, header)) return unexpected("truncated SQLite varint");
  // The header's length counts its own varint, so it cannot be less than `pos`. With only the
  // first bytes of a record at hand, a header that runs past them fails too, and visit_table then
  // gathers the record whole.
  if (header > payload.size() || header < pos) return unexpected("invalid SQLite record header length");
  const std::size_t h = static_cast<std::size_t>(header);
  types.clear();
  while (pos < h) {
    // Fewer types than columns are accepted, as a record may leave out columns at its end; the
    // caller fills those with nulls.
    if (types.size() >= columns) return unexpected("SQLite record has more columns than table schema");
    std::uint64_t t = 0;
    if (!varint(payload, pos, t)) return unexpected("truncated SQLite varint");
    types.push_back(t);
  }
  // A varint that starts inside the header and ends beyond it leaves `pos` greater than `h`.
  if (pos != h) return unexpected("SQLite record header is malformed");
  std::size_t body = h;
  for (std::size_t k = 0; k < types.size(); ++k) {
    const std::uint64_t t = types[k];
    std::uint64_t len = 0;
    switch (t) {
      case 0: case 8: case 9: len = 0; break;
      case 1: len = 1; break;
      case 2: len = 2; break;
      case 3: len = 3; break;
      case 4: len = 4; break;
      case 5: len = 6; break;
      case 6: case 7: len = 8; break;
      case 10: case 11: return unexpected("reserved SQLite serial type");
      // From 12 on, even types are blobs and odd ones text, with the length in the type: 18 is a
      // blob of (18 - 12) / 2 = 3 bytes, 23 a text of (23 - 13) / 2 = 5 bytes.
      default: len = (t - (t % 2 == 0 ? 12 : 13)) / 2; break;
    }
    // `body` starts at the header's length and grows only by lengths that passed this check, so it
    // stays within the payload and the subtraction cannot wrap.
    if (len > payload.size() - body) {
      const bool last = k + 1 == types.size();
      if (!spill || !last || t < 12 || t % 2 != 0 || len > whole - body) return unexpected("SQLite record body is truncated");
      *spill = body;
      // The index 0 is a placeholder: visit_table puts in the real one once it knows where the
      // blob's Spill goes in its list. Leaving the loop here skips nothing, as this is the last
      // value.
      out.push_back(Value::of_spilled_blob(static_cast<std::uint32_t>(len), 0));
      break;
    }
    const std::size_t l = static_cast<std::size_t>(len);
    if (t == 0) {
      out.emplace_back();
    } else if (t >= 1 && t <= 6) {
      out.push_back(Value::of_integer(signed_be(payload, body, l)));
    } else if (t == 7) {
      const std::uint64_t bits = static_cast<std::uint64_t>(signed_be(payload, body, 8));
      // An exponent of all ones is an infinity or a NaN. With these refused, a real decoded here
      // equals itself under operator==.
      if (((bits >> 52) & 0x7FF) == 0x7FF) return unexpected("non-finite SQLite real value");
      out.push_back(Value::of_real(std::bit_cast<double>(bits)));
    } else if (t == 8 || t == 9) {
      // Types 8 and 9 are the integers 0 and 1 themselves and take no bytes in the body.
      out.push_back(Value::of_integer(static_cast<std::int64_t>(t - 8)));
    } else if (t % 2 == 0) {
      out.push_back(Value::of_blob(payload.data() + body, static_cast<std::uint32_t>(l)));
    } else if (encoding == TextEncoding::Utf8) {
      const std::string_view s(reinterpret_cast<const char*>(payload.data() + body), l);
      if (base::valid_utf8(s)) {
        out.push_back(Value::of_text(payload.data() + body, static_cast<std::uint32_t>(l)));
      } else if (strict) {
        return unexpected("invalid UTF-8 SQLite text");
      } else {
        // Outside strict mode bad UTF-8 does not fail the table: the bytes are kept as a value
        // marked foreign, and the reader of the rows decides. parse_schema, for one, refuses them
        // through utf8().
        out.push_back(Value::of_foreign_text(payload.data() + body, static_cast<std::uint32_t>(l)));
      }
    } else {
      // `converted` is a scratch string reused from value to value, so its bytes are copied to the
      // arena before a value views them.
      if (auto r = utf16_text(payload.subspan(body, l), encoding, converted); !r) return unexpected(r.error());
      const View bytes(reinterpret_cast<const std::uint8_t*>(converted.data()), converted.size());
      out.push_back(Value::of_text(arena.copy(bytes), static_cast<std::uint32_t>(converted.size())));
    }
    body += l;
  }
  // The count of stored values lets the caller tell which columns were left out. After a failure
  // `out` may hold some of the record's values already, so a caller that goes on must cut it back.
  return types.size();
}

}  // namespace

// Values of different types are unequal even when the numbers agree, as with the integer 1 and the
// real 1.0. Those with bytes compare by content, not by address, and empty ones skip memcmp
// because their pointer may be null.
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::Null: return true;
    case Value::Type::Integer: return a.integer_ == b.integer_;
    case Value::Type::Real: return a.real_ == b.real_;
    default: return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.bytes_, b.bytes_, a.size_) == 0);
  }
}

// Compares what the rows say; the arenas that hold converted or gathered bytes may differ.
bool operator==(const Rows& a, const Rows& b) {
  return a.columns_ == b.columns_ && a.count_ == b.count_ && a.values_ == b.values_;
}

// Hands out uninitialised bytes whose address stays fixed for the arena's life: growing `blocks_`
// moves the pointers to the blocks, not the blocks. `used_` and `capacity_` describe the last
// block, the one being filled. A size of zero gives null.
std::uint8_t* Arena::allocate(std::size_t size) {
  if (size == 0) return nullptr;
  // With larger requests set apart, the tail given up when a new block is started is less than a
  // quarter of a block, since a request that did not fit was at most that large.
  if (size > kBlock / 4) {
    // A large one in a block of its own, before the block being filled.
    auto block = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    std::uint8_t* at = block.get();
    blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(block));
    return at;
  }
  if (capacity_ - used_ < size) {
    blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBlock));
    used_ = 0;
    capacity_ = kBlock;
  }
  std::uint8_t* at = blocks_.back().get() + used_;
  used_ += size;
  return at;
}

std::uint8_t* Arena::copy(View bytes) {
  std::uint8_t* at = allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  return at;
}

// Takes over the other arena's blocks without copying, so values that view them stay valid and now
// depend on this arena's life.
void Arena::append(Arena&& other) {
  // The other's blocks go before this one's last, which is still filled.
  const auto at = blocks_.empty() ? blocks_.end() : blocks_.end() - 1;
  blocks_.insert(at, std::make_move_iterator(other.blocks_.begin()), std::make_move_iterator(other.blocks_.end()));
  other.blocks_.clear();
  // Marks the emptied arena as full, so that its next small request starts a new block instead of
  // reaching for the last of none.
  other.used_ = other.capacity_ = kBlock;
}

// Decodes one record on its own as a single row, strictly: invalid UTF-8 text fails. UTF-8 text
// and blobs view `payload`, which must outlive the rows, while converted UTF-16 text lives in the
// rows' arena.
std::expected<Rows, std::string> decode_record(View payload, std::size_t columns, TextEncoding encoding) {
  std::vector<std::uint64_t> types;
  std::string converted;
  Rows rows(columns);
  auto stored = stored_values(payload, columns, encoding, types, rows.values_, rows.arena_, converted, true);
  if (!stored) return unexpected(stored.error());
  // Columns the record leaves out at its end become nulls.
  rows.values_.resize(columns);
  rows.count_ = 1;
  return rows;
}

std::expected<std::uint16_t, std::string> be_u16(View b, std::size_t at) {
  // Written as a subtraction after the first test, so that a huge `at` cannot wrap around and
  // pass. Callers that have already checked the length dereference the result directly.
  if (at > b.size() || b.size() - at < 2) return unexpected("truncated SQLite integer");
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::expected<std::uint32_t, std::string> be_u32(View b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) return unexpected("truncated SQLite integer");
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

// The two-byte field cannot hold 65536, which is stored as 1. What passes is a power of two from
// 512 to 65536.
std::expected<std::uint32_t, std::string> sqlite_page_size(std::uint16_t raw) {
  const std::uint32_t size = raw == 1 ? 65536u : raw;
  if (size < 512 || !std::has_single_bit(size)) return unexpected("invalid SQLite page size");
  return size;
}

// Checks the header fields the page reader depends on and gives the count of reserved bytes at the
// end of each page. open_image calls it twice when page 1 is in the log: for the image's header
// and for the one that replaces it.
std::expected<std::uint8_t, std::string> validate_header_fields(View header, std::size_t length, std::uint32_t page_size) {
  if (length < 60 || header.size() < 60) return unexpected("truncated SQLite header");
  if ((header[18] != 1 && header[18] != 2) || (header[19] != 1 && header[19] != 2)) {
    return unexpected("unsupported SQLite file format version");
  }
  if (header[21] != 64 || header[22] != 32 || header[23] != 32) return unexpected("invalid SQLite payload fractions");
  const std::uint8_t reserved = header[20];
  // With pages of 512 bytes at most 32 may be reserved, as 480 must remain. The payload sizes in
  // local_size subtract from the usable size and count on this lower bound.
  if (page_size < 480u + reserved) return unexpected("SQLite usable page size is below 480 bytes");
  auto format = be_u32(header, 44);
  if (!format) return unexpected("truncated SQLite header");
  if (*format > 4) return unexpected("unsupported SQLite schema format");
  return reserved;
}

// --- CREATE TABLE --------------------------------------------------------------

bool word_is(const Token& t, std::string_view word) { return t.kind == Token::Kind::Word && ascii_iequal(t.text, word); }

namespace {

// Matches unquoted punctuation only: a quoted name that consists of "(" is another kind of token
// and does not upset the counting of parentheses.
bool punct(const Token& t, char c) { return t.kind == Token::Kind::Punct && t.text.size() == 1 && t.text[0] == c; }

// Splits SQL just finely enough to find column definitions. Comments and blanks vanish, and
// operators and numbers come out as words, which the callers merely compare with keywords. An
// unclosed quote or block comment gives none, while a line comment may end with the text.
std::optional<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto separator = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  auto punctuation = [](char c) { return c == '(' || c == ')' || c == ',' || c == '.' || c == ';'; };
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '[' || c == '`'; };
  while (i < s.size()) {
    const char c = s[i];
    if (separator(c)) {
      ++i;
    } else if (punctuation(c)) {
      out.push_back({Token::Kind::Punct, std::string(1, c)});
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      const auto nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const auto end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
    } else if (quote(c)) {
      const char close = c == '[' ? ']' : c;
      std::string text;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == close) {
          if (i + 1 < s.size() && s[i + 1] == close) {  // a doubled closing character
            text.push_back(close);
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        text.push_back(s[i++]);
      }
      if (!closed) return std::nullopt;
      // The text of a string literal is dropped, as no caller reads it; the token still holds its
      // place. Quoted names keep their text but are not words, so a column named "primary" is not
      // taken for the keyword.
      if (c == '\'') {
        out.push_back({Token::Kind::StringLit, {}});
      } else {
        out.push_back({Token::Kind::QuotedIdent, std::move(text)});
      }
    } else {
      // The first character is already known to be no separator, punctuation or quote, so the word
      // has at least one character and the outer loop moves on.
      const std::size_t start = i;
      while (i < s.size() && !separator(s[i]) && !punctuation(s[i]) && !quote(s[i])) ++i;
      out.push_back({Token::Kind::Word, std::string(s.substr(start, i - start))});
    }
  }
  return out;
}

}  // namespace

// Whether the declared type is the single word INTEGER: the next token must be missing or start a
// column constraint. "id INTEGER NOT NULL" passes; "id INT", "id INTEGER UNSIGNED" and "id
// INTEGER(8)" do not. SQLite makes a primary key another name for the rowid only with this exact
// type.
bool exact_integer_decl(std::span<const Token> def) {
  if (def.size() < 2 || !word_is(def[1], "integer")) return false;
  if (def.size() == 2) return true;
  for (auto w : {"not", "null", "check", "unique", "primary", "collate", "default", "generated", "constraint", "references"}) {
    if (word_is(def[2], w)) return true;
  }
  return false;
}

// Whether a column's own definition makes it stand for the rowid. Words inside parentheses, such
// as those of a CHECK or DEFAULT expression, are passed over.
bool integer_primary_key_alias(std::span<const Token> def) {
  if (!exact_integer_decl(def) || def.size() < 3) return false;
  int depth = 0;
  for (std::size_t i = 2; i < def.size(); ++i) {
    if (punct(def[i], '(')) {
      ++depth;
    } else if (punct(def[i], ')')) {
      depth = std::max(0, depth - 1);
    } else if (depth == 0 && word_is(def[i], "primary") && i + 1 < def.size() && word_is(def[i + 1], "key")) {
      if (i + 2 >= def.size()) return true;
      const Token& next = def[i + 2];
      // "INTEGER PRIMARY KEY DESC" is an ordinary column to SQLite, with its value stored in the
      // record, so it must not be filled in from the rowid.
      return !punct(next, '(') && !word_is(next, "desc");
    }
  }
  return false;
}

// Decides by the first token, which must be unquoted: a column whose name is written "check" in
// quotes remains a column.
bool is_table_constraint(std::span<const Token> def) {
  if (def.empty()) return false;
  for (auto w : {"check", "unique", "primary", "foreign", "constraint"}) {
    if (word_is(def[0], w)) return true;
  }
  return false;
}

// The column of a PRIMARY KEY clause that names exactly one: "PRIMARY KEY (a)" gives a, "PRIMARY
// KEY (a, b)" gives none because a comma follows the name. DESC is accepted here, unlike in a
// column's own definition. A leading "CONSTRAINT name" is skipped by the search for the keyword.
std::optional<std::string> table_primary_column(std::span<const Token> def) {
  std::size_t i = 0;
  while (i < def.size() && !word_is(def[i], "primary")) ++i;
  if (i + 1 >= def.size() || !word_is(def[i + 1], "key")) return std::nullopt;
  if (i + 2 >= def.size() || !punct(def[i + 2], '(')) return std::nullopt;
  if (i + 3 >= def.size()) return std::nullopt;
  const Token& name = def[i + 3];
  if (name.kind != Token::Kind::Word && name.kind != Token::Kind::QuotedIdent) return std::nullopt;
  if (i + 4 < def.size() && punct(def[i + 4], ')')) return name.text;
  if (i + 5 < def.size() && (word_is(def[i + 4], "asc") || word_is(def[i + 4], "desc")) && punct(def[i + 5], ')')) {
    return name.text;
  }
  return std::nullopt;
}

// Gives the column names in order and the index of the one that stands for the rowid, or none for
// a statement it does not take as an ordinary table; parse_schema leaves such a table out. The
// table's own name is passed over here, as the schema row holds it.
std::optional<CreateTable> parse_create_table(std::string_view sql) {
  auto tokens = tokenize(sql);
  if (!tokens || tokens->empty() || !word_is((*tokens)[0], "create")) return std::nullopt;
  std::size_t i = 1;
  if (i < tokens->size() && (word_is((*tokens)[i], "temp") || word_is((*tokens)[i], "temporary"))) ++i;
  if (i >= tokens->size() || !word_is((*tokens)[i], "table")) return std::nullopt;
  std::size_t open = i + 1;
  while (open < tokens->size() && !punct((*tokens)[open], '(')) ++open;
  if (open >= tokens->size()) return std::nullopt;
  std::size_t close = open + 1;
  int depth = 1;
  for (; close < tokens->size(); ++close) {
    if (punct((*tokens)[close], '(')) ++depth;
    if (punct((*tokens)[close], ')') && --depth == 0) break;
  }
  if (close >= tokens->size()) return std::nullopt;
  // Such tables are stored in index B-trees, which visit_table refuses.
  for (std::size_t k = close + 1; k + 1 < tokens->size(); ++k) {
    if (word_is((*tokens)[k], "without") && word_is((*tokens)[k + 1], "rowid")) return std::nullopt;
  }
  std::vector<std::span<const Token>> defs;
  std::size_t start = open + 1;
  depth = 0;
  for (std::size_t k = open + 1; k <= close; ++k) {
    const Token& t = (*tokens)[k];
    // The closing parenthesis ends a definition just as a comma does, so the last one needs no
    // code of its own. A comma inside parentheses, as in DECIMAL(10,2), is met at depth 1 and does
    // not split.
    if (k == close || (depth == 0 && punct(t, ','))) {
      // Refuses an empty definition, which two commas in a row or an empty list would make; the
      // code below can thus read def[0] without a check.
      if (k == start) return std::nullopt;
      defs.emplace_back(tokens->data() + start, k - start);
      start = k + 1;
      continue;
    }
    if (punct(t, '(')) ++depth;
    if (punct(t, ')')) --depth;
  }
  CreateTable out;
  std::optional<std::string> table_pk;
  std::set<std::string> integers;
  for (const auto def : defs) {
    if (is_table_constraint(def)) {
      if (!table_pk) table_pk = table_primary_column(def);
      continue;
    }
    if (def[0].kind != Token::Kind::Word && def[0].kind != Token::Kind::QuotedIdent) return std::nullopt;
    if (std::find(out.columns.begin(), out.columns.end(), def[0].text) != out.columns.end()) return std::nullopt;
    if (exact_integer_decl(def)) integers.insert(ascii_lower(def[0].text));
    // Set before the column is added, so the size is this column's index.
    if (integer_primary_key_alias(def)) out.rowid_alias = out.columns.size();
    out.columns.push_back(def[0].text);
  }
  if (out.columns.empty()) return std::nullopt;
  // The form with a separate clause, such as "id INTEGER, PRIMARY KEY (id)". It counts only if no
  // column claimed the rowid itself and the named column has the exact INTEGER type.
  if (!out.rowid_alias && table_pk && integers.contains(ascii_lower(*table_pk))) {
    for (std::size_t k = 0; k < out.columns.size(); ++k) {
      if (ascii_iequal(out.columns[k], *table_pk)) {
        out.rowid_alias = k;
        break;
      }
    }
  }
  return out;
}

// --- write-ahead log -----------------------------------------------------------

std::expected<ParsedWal, std::string> parse_wal(View log, std::uint32_t page_size) {
  // From here on the header's words can be read without checking each result, as all lie within
  // these 32 bytes.
  if (log.size() < 32) return unexpected("truncated WAL header");
  const std::uint32_t magic = *be_u32(log, 0);
  if (magic != 0x377F0682 && magic != 0x377F0683) return unexpected("invalid WAL magic");
  if (*be_u32(log, 4) != kWalVersion || *be_u32(log, 8) != page_size) {
    return unexpected("invalid WAL page size or format version");
  }
  const std::size_t frame = std::size_t{page_size} + 24;
  // Each frame is a 24-byte header and one page. With pages of 4096 bytes a frame takes 4120, so a
  // log of 8272 bytes is 32 + 2 * 4120 and holds two.
  if ((log.size() - 32) % frame != 0) return unexpected("WAL ends with a partial frame");
  ParsedWal out;
  out.page_size = page_size;
  out.frames = (log.size() - 32) / frame;
  if (out.frames > kMaxWalFrames) return unexpected("WAL has too many frames");
  const std::uint32_t salt1 = *be_u32(log, 16), salt2 = *be_u32(log, 20);
  for (std::size_t f = 0; f < out.frames; ++f) {
    const std::size_t at = 32 + f * frame;
    const std::uint32_t page = *be_u32(log, at);
    const std::uint32_t size = *be_u32(log, at + 4);
    // Each frame must carry the two salts of the log's header; a single one that differs refuses
    // the whole log.
    if (page == 0 || page > kMaxPages || *be_u32(log, at + 8) != salt1 || *be_u32(log, at + 12) != salt2) {
      return unexpected("invalid WAL frame page or salt");
    }
    // A nonzero size marks the frame that ends a transaction and gives the database's length in
    // pages after it. The last such frame sets `commit_size`.
    if (size != 0) {
      if (size > kMaxPages) return unexpected("WAL commit database size is too large");
      out.has_commit = true;
      out.commit_size = size;
    }
    // Frames come in the order they were written, so a page logged several times keeps its latest
    // bytes. They are copied, so the result does not depend on `log` staying in memory.
    out.pages.insert_or_assign(page, Bytes(log.begin() + static_cast<std::ptrdiff_t>(at + 24),
                                           log.begin() + static_cast<std::ptrdiff_t>(at + frame)));
  }
  return out;
}

// --- the database ------------------------------------------------------------------

std::expected<Database, std::string> Database::open_with_wal(const Bytes& image, View wal) {
  // Copies the bytes, so the caller's image need not outlive the database.
  return open_with_wal(Image(image.begin(), image.end()), wal);
}

std::expected<Database, std::string> Database::open_with_wal(Image image, View wal) {
  // `head` views the buffer that moves into open_image below, and counts on the move keeping that
  // buffer in place. The length is taken beforehand too, as `image` may be empty after the move.
  const View head(image.data(), std::min<std::size_t>(image.size(), 100));
  const std::uint64_t length = image.size();
  return open_image(std::move(image), head, length, {}, wal);
}

// The descriptor belongs to the File from open_file on, and closes with it.
Database::File::~File() {
  if (fd >= 0) ::close(fd);
}

// Opens a database whose pages are read on demand. It takes over `fd`, which is closed on its
// failure returns as well, so the caller must not close it. `size` is the length of the image and
// may exceed `file_size`; the pages in `over` replace the file's, and those of the log replace
// both.
std::expected<Database, std::string> Database::open_file(int fd, std::uint64_t file_size, std::uint64_t size,
                                                         std::map<std::uint32_t, Bytes> over, View wal) {
  auto file = std::make_unique<File>();
  file->fd = fd;
  file->size = file_size;
  // The first bytes, as the pages laid over the file give them.
  Bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(size, 100)), 0);
  // Page 1 may itself be replaced, and the file's copy could then give an outdated page count or
  // encoding.
  if (auto one = over.find(1); one != over.end()) {
    std::memcpy(head.data(), one->second.data(), std::min(head.size(), one->second.size()));
  } else {
    std::size_t got = 0;
    // Bytes between the file's end and the image's stay zero, as load leaves them for whole pages.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), file_size));
    while (got < want) {
      const ssize_t n = ::pread(fd, head.data() + got, want - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unexpected(std::string(std::strerror(errno)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
  }
  // Refused before the cast and the reservation below, which a length this large could overflow.
  if (size > std::numeric_limits<std::size_t>::max() / 2) return unexpected("SQLite image is too large");
  // Memory for the whole image, touched only as its pages are read (never
  // in huge pages, which would take 2 MiB for each page read).
  Image image;
  image.resize(static_cast<std::size_t>(size));
  if (!image.empty()) {
    const std::uintptr_t os = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(image.data());
    // madvise needs an address on a system page boundary, so the start is rounded up and the end
    // down, leaving memory outside the image alone. With system pages of 4096 bytes a base of
    // 10000 gives 12288. A small image may cover no whole page, hence the test below.
    const std::uintptr_t from = (base + os - 1) / os * os, to = (base + image.size()) / os * os;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_NOHUGEPAGE);
  }
  auto db = open_image(std::move(image), head, size, std::move(over), wal, std::move(file));
  return db;
}

// Turns a checked image into a database. The order matters: the page size is needed to read the
// log, the log may replace the header, the final header gives page count and encoding, and the
// schema read at the end needs all of these in place.
std::expected<Database, std::string> Database::open_image(Image image, View head_bytes, std::uint64_t length,
                                                          std::map<std::uint32_t, Bytes> over, View wal,
                                                          std::unique_ptr<File> file) {
  if (length < 100 || head_bytes.size() < 100) return unexpected("truncated SQLite header");
  if (std::memcmp(head_bytes.data(), kSignature.data(), kSignature.size()) != 0) {
    return unexpected("invalid SQLite header signature");
  }
  const View head(head_bytes.data(), 100);
  auto size = sqlite_page_size(*be_u16(head, 16));
  if (!size) return unexpected(size.error());
  auto checked = validate_header_fields(head, 100, *size);
  if (!checked) return unexpected(checked.error());
  if (length < *size || length % *size != 0) return unexpected("SQLite image is not a whole number of pages");
  const std::uint64_t image_pages = length / *size;
  if (image_pages >= (1ull << 32)) return unexpected("SQLite image is too large");
  if (image_pages > kMaxPages) return unexpected("invalid SQLite image page count");

  Database db;
  db.page_size_ = *size;
  std::optional<ParsedWal> log;
  if (!wal.empty()) {
    auto parsed = parse_wal(wal, *size);
    if (!parsed) return unexpected(parsed.error());
    log = std::move(*parsed);
  }
  View header = head;
  if (log) {
    // When the log holds page 1, its header is the current one and the image's may be out of date.
    // The page size may not change with it, as the image was already measured in pages of the
    // first size.
    if (auto one = log->pages.find(1); one != log->pages.end()) {
      header = View(one->second);
      if (std::memcmp(header.data(), kSignature.data(), kSignature.size()) != 0) {
        return unexpected("invalid SQLite header page in WAL");
      }
      auto wal_size = sqlite_page_size(*be_u16(header, 16));
      if (!wal_size || *wal_size != *size) return unexpected("WAL page 1 changes SQLite page size");
    }
  }
  auto reserved = validate_header_fields(header, header.size(), *size);
  if (!reserved) return unexpected(reserved.error());
  db.reserved_ = *reserved;
  const std::uint32_t s = *be_u32(header, 28), c = *be_u32(header, 24), n = *be_u32(header, 92);
  // The page count at byte 28 holds only when the change counter at 24 equals the number at 92; a
  // writer that does not know the field leaves them different. The count then comes from the
  // image's length.
  const bool trusted = c != 0 && c == n;
  const bool committed = log && log->has_commit;
  if (trusted && s > image_pages && !committed) return unexpected("SQLite header page count exceeds image");
  // Take an image of 10 pages. A header count of 8 that holds gives 8, and one that does not hold
  // gives 10. A log whose last commit says 12 gives 12 in either case, and then a count beyond the
  // image is no error, since the log can supply the added pages.
  const std::uint32_t base = trusted && s != 0 ? s : static_cast<std::uint32_t>(image_pages);
  db.page_count_ = committed ? log->commit_size : base;
  switch (*be_u32(header, 56)) {
    case 0: case 1: db.encoding_ = TextEncoding::Utf8; break;
    case 2: db.encoding_ = TextEncoding::Utf16Le; break;
    case 3: db.encoding_ = TextEncoding::Utf16Be; break;
    default: return unexpected("unsupported SQLite text encoding");
  }
  // The pages laid over the file go in first, so that the log's copies win where both have a page.
  db.wal_pages_ = std::move(over);
  if (log) {
    for (auto& [n, bytes] : log->pages) db.wal_pages_.insert_or_assign(n, std::move(bytes));
  }
  db.bytes_ = std::move(image);
  if (file) {
    // One state per page, indexed by page number from 1, hence the extra entry. They start at
    // zero, which load takes as absent. This has to wait until the page count is final.
    file->state = std::make_unique<std::atomic<std::uint8_t>[]>(std::size_t{db.page_count_} + 1);
    db.file_ = std::move(file);
  }
  if (auto schema = db.parse_schema(); !schema) return unexpected(schema.error());
  return db;
}

// Gives a page from the log if it is there, otherwise from the image, loading it first when a file
// stands behind it. Threads of one walk may call it together. The view lasts until the page is
// released or forgotten.
std::expected<View, std::string> Database::page(std::uint32_t n) const {
  if (n == 0 || n > page_count_) return unexpected("page " + std::to_string(n) + " is outside database");
  // Comes before the look into the log: release empties a page's bytes there but keeps the entry,
  // which would otherwise be served as an empty page.
  if (n < released_.size() && released_[n]) return unexpected("page " + std::to_string(n) + " was read for another table");
  if (auto it = wal_pages_.find(n); it != wal_pages_.end()) return View(it->second);
  const std::uint64_t start = std::uint64_t{n - 1} * page_size_;
  // The page count may exceed the image after a commit in the log, so a page beyond the image that
  // the log does not hold ends up here. Page 3 of 4096-byte pages starts at 8192.
  if (start + page_size_ > bytes_.size()) return unexpected("page " + std::to_string(n) + " is truncated");
  if (file_) {
    if (auto r = load(n); !r) return unexpected(r.error());
  }
  return View(bytes_.data() + start, page_size_);
}

// Reads a page into the image once, whichever thread asks first: a page goes from absent to
// reading by an atomic exchange, and the thread that made it reads. The others wait until it is
// read, or try themselves if the read failed.
std::expected<void, std::string> Database::load(std::uint32_t n) const {
  constexpr std::uint8_t kAbsent = 0, kReading = 1, kRead = 2;
  constexpr std::uint32_t kRun = 16;
  std::atomic<std::uint8_t>* state = file_->state.get();
  for (;;) {
    std::uint8_t s = state[n].load(std::memory_order_acquire);
    if (s == kRead) return {};
    if (s == kReading) {
      std::this_thread::yield();
      continue;
    }
    // The weak exchange may fail for no reason, which just sends the loop round again.
    if (state[n].compare_exchange_weak(s, kReading, std::memory_order_acq_rel)) break;
  }
  // The pages after it that no one has read, nor let go of for good.
  const std::uint32_t in_image = static_cast<std::uint32_t>(bytes_.size() / page_size_);
  std::uint32_t last = n;
  // Claims up to 15 following pages for the same read. It stops at the first page that another
  // thread has claimed or read instead of waiting for it, so a thread that holds claims does not
  // wait on another and two cannot block each other.
  while (last - n + 1 < kRun && last < in_image && last < page_count_ &&
         !(last + 1 < released_.size() && released_[last + 1])) {
    std::uint8_t absent = kAbsent;
    if (!state[last + 1].compare_exchange_strong(absent, kReading, std::memory_order_acq_rel)) break;
    ++last;
  }
  const std::uint64_t begin = std::uint64_t{n - 1} * page_size_, end = std::uint64_t{last} * page_size_;
  // The image is written inside a const method; the claimed states keep other threads from looking
  // at these pages meanwhile.
  std::uint8_t* to = const_cast<std::uint8_t*>(bytes_.data());
  // Past the file's end the image reads as zeros.
  const std::uint64_t stop = std::clamp(file_->size, begin, end);
  std::uint64_t at = begin;
  while (at < stop) {
    const ssize_t got = ::pread(file_->fd, to + at, static_cast<std::size_t>(stop - at), static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const std::string err = std::strerror(errno);
      // Gives back every claimed page, not just the one asked for; a thread waiting for any of
      // them would otherwise wait forever.
      for (std::uint32_t k = n; k <= last; ++k) state[k].store(kAbsent, std::memory_order_release);
      return unexpected("page " + std::to_string(n) + " could not be read: " + err);
    }
    if (got == 0) break;
    at += static_cast<std::uint64_t>(got);
  }
  if (at < end) std::memset(to + at, 0, static_cast<std::size_t>(end - at));
  // Stored after the bytes are complete. The release order pairs with the acquire in the loop
  // above, so a thread that sees the page as read also sees its contents.
  for (std::uint32_t k = n; k <= last; ++k) state[k].store(kRead, std::memory_order_release);
  return {};
}

// The number at the start of an overflow page, which names the next one, zero at the end. It makes
// the same checks as page() but does not load the page, so chain can follow a long blob without
// reading it.
std::expected<std::uint32_t, std::string> Database::link(std::uint32_t n) const {
  if (n == 0 || n > page_count_) return unexpected("page " + std::to_string(n) + " is outside database");
  if (n < released_.size() && released_[n]) return unexpected("page " + std::to_string(n) + " was read for another table");
  if (auto it = wal_pages_.find(n); it != wal_pages_.end()) return *be_u32(it->second, 0);
  const std::uint64_t start = std::uint64_t{n - 1} * page_size_;
  if (start + page_size_ > bytes_.size()) return unexpected("page " + std::to_string(n) + " is truncated");
  // 2 is the state load calls read: the bytes are in memory and need no call to the system.
  // Without a file they are there from the start.
  if (!file_ || file_->state[n].load(std::memory_order_acquire) == 2) return *be_u32(View(bytes_.data() + start, 4), 0);
  // Its first four bytes from the file, the rest left unread.
  std::uint8_t b[4] = {0, 0, 0, 0};
  std::size_t got = 0;
  while (start + got < file_->size && got < 4) {
    const ssize_t r = ::pread(file_->fd, b + got, 4 - got, static_cast<off_t>(start + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return unexpected("page " + std::to_string(n) + " could not be read: " + std::strerror(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return *be_u32(View(b, 4), 0);
}

// Gives back the memory of file pages that may be needed again: page() reads them anew, unlike
// after release. An image without a file is left alone, as its bytes could not be had back. No
// view of these pages may be in use, and no other thread may be reading them.
void Database::forget(std::span<const std::uint32_t> pages) const {
  if (!file_ || pages.empty()) return;
  std::vector<std::uint32_t> sorted(pages.begin(), pages.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const std::uintptr_t os = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto base = reinterpret_cast<std::uintptr_t>(bytes_.data());
  std::atomic<std::uint8_t>* state = file_->state.get();
  // Runs of consecutive pages, each let go of in the whole system pages
  // it covers; a system page shared with a page outside the run stays.
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i;
    while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1) ++j;
    const std::uint32_t first = sorted[i], last = sorted[j];
    i = j + 1;
    if (first == 0 || last > page_count_) continue;
    const std::uint64_t begin = std::uint64_t{first - 1} * page_size_;
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{last} * page_size_, bytes_.size());
    if (end <= begin) continue;
    // Take an aligned base, system pages of 4096 bytes and database pages of 1024. Pages 2 to 9
    // are bytes 1024 to 9216, and rounding inward leaves 4096 to 8192, so only pages 5 to 8 go.
    const std::uintptr_t from = (base + begin + os - 1) / os * os, to = (base + end) / os * os;
    if (to <= from) continue;
    const std::uint64_t lo = from - base, hi = to - base;
    // The pages any of whose bytes go: read again when next asked for.
    for (std::uint32_t k = first; k <= last; ++k) {
      const std::uint64_t a = std::uint64_t{k - 1} * page_size_;
      // The state is reset before the memory goes. A page that loses even some of its bytes must
      // be marked, since the system gives zeros for them afterwards. Pages of the log are skipped,
      // as page() does not take them from the image.
      if (a < hi && a + page_size_ > lo && !wal_pages_.contains(k)) state[k].store(0, std::memory_order_release);
    }
    ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
}

// How many of a record's bytes lie in its cell, by the rule of the file format for table leaves;
// the rest are on overflow pages. A record of up to `x` bytes stays whole.
std::uint64_t Database::local_size(std::uint64_t length) const {
  const std::uint64_t u = usable();
  const std::uint64_t x = u - 35;
  const std::uint64_t m = std::max<std::int64_t>(0, static_cast<std::int64_t>((u - 12) * 32 / 255) - 23);
  std::uint64_t local = length;
  if (length > x) {
    // `k` is chosen so that the rest fills whole overflow pages. With 4096 usable bytes, `x` is
    // 4061 and `m` is 489. For 5000 bytes `k` is 489 + 4511 % 4092 = 908, leaving 4092, exactly
    // one page. For 4500 bytes `k` would be 4500, more than `x`, so 489 stay.
    const std::uint32_t k = static_cast<std::uint32_t>(m + static_cast<std::uint32_t>(
                                                               static_cast<std::uint32_t>(length - m) % (u - 4)));
    local = k <= x ? k : m;
  }
  return local;
}

// Follows a record's overflow chain without gathering it: gives the part in the cell and appends
// the chain's page numbers in order. visit_table uses it for records whose last blob may stay on
// its pages.
std::expected<View, std::string> Database::chain(View page, std::size_t offset, std::uint64_t length,
                                                 std::vector<std::uint32_t>& pages) const {
  // The checks of payload(), in its order, made from the pages' links.
  const std::uint64_t u = usable();
  const std::uint64_t local = local_size(length);
  if (offset + local > u) return unexpected("truncated SQLite cell payload");
  const View here = page.subspan(offset, static_cast<std::size_t>(local));
  if (local == length) return here;
  if (offset + local + 4 > u) return unexpected("SQLite overflow pointer is in reserved page bytes");
  std::uint32_t next = *be_u32(page, offset + local);
  std::set<std::uint32_t> seen;
  std::uint64_t have = local;
  while (have < length) {
    // Refuses a chain that ends before the record is complete, that returns to a page it has used,
    // or that grows too long.
    if (next == 0 || !seen.insert(next).second || seen.size() > kMaxOverflowPages) {
      return unexpected("invalid or cyclic SQLite overflow chain");
    }
    auto after = link(next);
    if (!after) return unexpected(after.error());
    pages.push_back(next);
    next = *after;
    // Each overflow page holds its link in the first four bytes, and the record's bytes after it.
    have += std::min<std::uint64_t>(u - 4, length - have);
  }
  return here;
}

// The views that make up a blob left on its pages, in order and without copying; the overflow
// pages are loaded here. With 4096 usable bytes, a blob of 10000 with 500 in its cell gives pieces
// of 500, 4092, 4092 and 1316. They stay valid as long as the pages do.
std::expected<std::vector<View>, std::string> Database::pieces(const Spill& spill) const {
  const std::uint64_t u = usable();
  std::vector<View> out;
  out.reserve(spill.pages.size() + 1);
  if (!spill.head.empty()) out.push_back(spill.head);
  std::uint64_t have = spill.head.size();
  for (const std::uint32_t n : spill.pages) {
    if (have >= spill.size) break;
    auto p = page(n);
    if (!p) return unexpected(p.error());
    const std::uint64_t take = std::min<std::uint64_t>(u - 4, spill.size - have);
    out.push_back(p->subspan(4, static_cast<std::size_t>(take)));
    have += take;
  }
  return out;
}

// The whole record in one piece: a view of the page when it fits there, otherwise gathered in
// `spill`. The next call that gathers overwrites that buffer, so a caller that keeps the view must
// copy it.
std::expected<View, std::string> Database::payload(View page, std::size_t offset, std::uint64_t length,
                                                   Bytes& spill, std::vector<std::uint32_t>* pages) const {
  const std::uint64_t u = usable();
  const std::uint64_t local = local_size(length);
  if (offset + local > u) return unexpected("truncated SQLite cell payload");
  if (local == length) return page.subspan(offset, static_cast<std::size_t>(local));
  Bytes& out = spill;
  out.clear();
  // The length comes from the file and may be false, so the reservation is capped at what the
  // database's pages could hold in a chain.
  const std::uint64_t chain = (u - 4) * std::min<std::uint64_t>(page_count_ > 0 ? page_count_ - 1 : 0, kMaxOverflowPages);
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, local + chain)));
  out.insert(out.end(), page.begin() + static_cast<std::ptrdiff_t>(offset),
             page.begin() + static_cast<std::ptrdiff_t>(offset + local));
  if (offset + local + 4 > u) return unexpected("SQLite overflow pointer is in reserved page bytes");
  std::uint32_t next = *be_u32(page, offset + local);
  std::set<std::uint32_t> seen;
  while (out.size() < length) {
    if (next == 0 || !seen.insert(next).second || seen.size() > kMaxOverflowPages) {
      return unexpected("invalid or cyclic SQLite overflow chain");
    }
    auto p = this->page(next);
    if (!p) return unexpected(p.error());
    if (pages) pages->push_back(next);
    next = *be_u32(*p, 0);
    const std::uint64_t take = std::min<std::uint64_t>(u - 4, length - out.size());
    out.insert(out.end(), p->begin() + 4, p->begin() + 4 + static_cast<std::ptrdiff_t>(take));
  }
  return View(out);
}

namespace {

// count: adds a record's payload bytes and records to the table's counts
// (`payload_total`); gives the records counted with this one. A walk of
// one part among others shares its counts with them every so often, so the
// bounds hold for the table, give or take what the parts have not shared.
std::size_t count(WalkState& state, std::uint64_t bytes, std::size_t records) {
  constexpr std::uint64_t kShareBytes = 1u << 20;
  constexpr std::size_t kShareRecords = 4096;
  // A walk on its own knows its totals exactly, and `ends` already holds one entry per record.
  if (!state.shared) {
    state.payload_total += bytes;
    return state.ends.size() + records;
  }
  state.unshared_bytes += bytes;
  state.unshared_records += records;
  if (state.unshared_bytes >= kShareBytes || state.unshared_records >= kShareRecords) state.share();
  // The shared figures date from this walk's last share, so what others have added since is not in
  // them. read_in_parts checks the exact sums when all parts are done.
  state.payload_total = state.shared_bytes + state.unshared_bytes;
  return state.shared_records + state.unshared_records;
}

}  // namespace

// fetch_add gives the total before the addition, so adding this walk's own amount again gives the
// total just after it. It needs `shared` to be set.
void WalkState::share() {
  shared_bytes = shared->payload.fetch_add(unshared_bytes) + unshared_bytes;
  shared_records = shared->records.fetch_add(unshared_records) + unshared_records;
  unshared_bytes = 0;
  unshared_records = 0;
}

// Walks the subtree at page `number` and appends its records to `state` in key order, children
// from left to right. `depth` counts from the table's root, also for a part that starts further
// down. After an error `state` holds part of the table.
std::expected<void, std::string> Database::visit_table(std::uint32_t number, std::size_t columns,
                                                       std::optional<std::size_t> alias, int depth,
                                                       WalkState& state) const {
  if (depth > kMaxDepth) return unexpected("SQLite B-tree is too deep");
  if (number >= 1 && number <= page_count_) {  // page() refuses the others
    // Sized on first need, as the list may arrive from the part walked before and then has its
    // size already.
    if (state.visited.size() <= number) state.visited.resize(std::size_t{page_count_} + 1);
    if (state.visited[number]) return unexpected("SQLite B-tree contains a cycle or shared page");
    state.visited[number] = true;
    if (state.shared || state.list_pages) state.pages.push_back(number);
  }
  auto fetched = page(number);
  if (!fetched) return unexpected(fetched.error());
  // Leaves off the reserved bytes at the page's end, so that no cell can reach into them.
  const View p = fetched->first(usable());
  // Page 1 begins with the 100-byte file header, and its B-tree header follows. Cell pointers
  // still count from the start of the page.
  const std::size_t h = number == 1 ? 100 : 0;
  if (h + 8 > p.size()) return unexpected("truncated B-tree pointer array");
  const std::uint8_t type = p[h];
  const std::uint16_t cells = *be_u16(p, h + 3);
  if (type == 2 || type == 10) return unexpected("SQLite index B-trees are unsupported");
  if (type == 5) {
    const std::size_t array = h + 12;
    if (array + 2ull * cells > p.size()) return unexpected("truncated interior B-tree pointer array");
    const std::size_t end = array + 2ull * cells;
    for (std::size_t i = 0; i < cells; ++i) {
      const std::uint16_t at = *be_u16(p, array + 2 * i);
      // A cell must lie behind the pointer array and inside the page.
      if (at < end || at >= p.size()) return unexpected("invalid interior B-tree cell pointer");
      auto child = be_u32(p, at);
      if (!child) return unexpected(child.error());
      if (*child == 0) return unexpected("interior B-tree cell has null child");
      std::size_t pos = at + 4;
      // The key in an interior cell is read just to check that it is whole; a full walk does not
      // need it.
      if (auto key = read_varint(p, pos); !key) return unexpected(key.error());
      if (auto r = visit_table(*child, columns, alias, depth + 1, state); !r) return r;
    }
    const std::uint32_t right = *be_u32(p, h + 8);
    if (right == 0) return unexpected("interior B-tree has null right child");
    return visit_table(right, columns, alias, depth + 1, state);
  }
  if (type != 13) {
    static constexpr char kHex[] = "0123456789abcdef";
    return unexpected(std::string("unsupported SQLite B-tree page type 0x") + kHex[type >> 4] + kHex[type & 15]);
  }
  const std::size_t array = h + 8;
  if (array + 2ull * cells > p.size()) return unexpected("truncated B-tree pointer array");
  const std::size_t end = array + 2ull * cells;
  for (std::size_t i = 0; i < cells; ++i) {
    const std::uint16_t at = *be_u16(p, array + 2 * i);
    if (at < end || at >= p.size()) return unexpected("invalid B-tree cell pointer");
    std::size_t pos = at;
    std::uint64_t length = 0, rowid = 0;
    if (!varint(p, pos, length)) return unexpected("truncated SQLite varint");
    if (length > kMaxPayload) return unexpected("SQLite record payload is too large");
    if (!varint(p, pos, rowid)) return unexpected("truncated SQLite varint");
    // Counted before the record is gathered, so a table past the bound is refused before memory is
    // taken for it.
    count(state, length, 0);
    if (state.payload_total > kMaxTablePayload) return unexpected("SQLite table payload exceeds bounded import size");
    const std::size_t first = state.values.size();
    std::optional<std::size_t> left;  // the values of a record left on its pages
    if (state.blobs == Blobs::Spilled && local_size(length) < length) {
      // The values on the cell's page; a last blob that runs on is left on
      // its overflow pages. A record that has anything else past its page
      // is gathered (and its errors found) as any other.
      std::vector<std::uint32_t> pages;
      auto here = chain(p, pos, length, pages);
      if (!here) return unexpected(here.error());
      // The largest number means that no blob was left on its pages; stored_values overwrites it
      // with the blob's offset in the record.
      std::uint64_t from = std::numeric_limits<std::uint64_t>::max();
      auto kept = stored_values(*here, columns, encoding_, state.types, state.values, state.arena, state.converted, false,
                                length, &from);
      if (kept) {
        left = *kept;
        if (from != std::numeric_limits<std::uint64_t>::max()) {
          const std::uint32_t size = state.values.back().size();
          // Replaces the placeholder index by the position the Spill takes in the next line.
          // padded shifts it again when several walks are joined.
          state.values.back() = Value::of_spilled_blob(size, state.spills.size());
          state.spills.push_back(Spill{here->subspan(static_cast<std::size_t>(from)), size, pages});
        }
        if (state.list_pages) state.overflow.insert(state.overflow.end(), pages.begin(), pages.end());
      } else {
        // Drops the values added before the failure. The record then goes the usual way, with all
        // of its bytes, and any true error is reported from there.
        state.values.resize(first);
      }
    }
    std::size_t stored = 0;
    if (left) {
      stored = *left;
    } else {
      auto bytes = payload(p, pos, length, state.spill, state.list_pages ? &state.overflow : nullptr);
      if (!bytes) return unexpected(bytes.error());
      // A payload gathered from overflow pages is kept for the values that
      // view it.
      View record = *bytes;
      // A record that lies in the scratch buffer would be overwritten by the next one gathered.
      // One that views its page needs no copy.
      if (record.data() == state.spill.data()) record = View(state.arena.copy(record), record.size());
      auto values = stored_values(record, columns, encoding_, state.types, state.values, state.arena, state.converted, false);
      if (!values) return unexpected(values.error());
      stored = *values;
    }
    // The columns a record leaves out read as nulls. They are added once the
    // whole table is read, and count against the bound as they will take
    // room then: a short file may declare thousands of columns over a
    // million one-value records.
    count(state, 8 * (columns - stored), 0);
    if (state.payload_total > kMaxTablePayload) return unexpected("SQLite table payload exceeds bounded import size");
    if (alias) {
      if (*alias >= columns) return unexpected("INTEGER PRIMARY KEY column is missing from record");
      // The record may end before the key column. With the key at index 3 and two values stored,
      // the row grows to four, with nulls at 2 and 3.
      if (*alias >= stored) state.values.resize(first + *alias + 1);
      Value& key = state.values[first + *alias];
      // SQLite stores an INTEGER PRIMARY KEY as null in the record and keeps its value as the
      // rowid. A value that is stored anyway is left as it is.
      if (key.is_null()) key = Value::of_integer(static_cast<std::int64_t>(rowid));
    }
    if (count(state, 0, 1) > kMaxRecords) return unexpected("SQLite table contains more than one million records");
    if (state.values.size() - first != columns) state.short_records = true;
    // Where each record stops in `values`, so that padded can tell records of different lengths
    // apart.
    state.ends.push_back(state.values.size());
  }
  return {};
}

// Joins the walks, in the order given, into rows of equal width, and empties them. Given the parts
// in key order, the rows come out as a single walk would have them.
Rows Database::padded(std::span<WalkState> walks, std::size_t columns) {
  Rows out(columns);
  std::size_t records = 0, values = 0;
  bool whole = true;
  for (const WalkState& w : walks) {
    records += w.ends.size();
    values += w.values.size();
    whole = whole && !w.short_records;
  }
  auto& to = out.values_;
  // A single walk with no short record already has the final layout, so its values move over
  // without a copy.
  if (walks.size() == 1 && whole) {
    to = std::move(walks[0].values);
    out.spills_ = std::move(walks[0].spills);
  } else {
    to.clear();
    to.reserve(whole ? values : records * columns);
    for (WalkState& w : walks) {
      // The walk's spilled blobs follow the walks' before, their indexes
      // moved along.
      const std::size_t mark = to.size(), offset = out.spills_.size();
      const bool renumber = offset != 0 && !w.spills.empty();
      if (!w.short_records) {
        to.insert(to.end(), w.values.begin(), w.values.end());
      } else {
        std::size_t begin = 0;
        for (const std::size_t end : w.ends) {
          to.insert(to.end(), w.values.begin() + static_cast<std::ptrdiff_t>(begin),
                    w.values.begin() + static_cast<std::ptrdiff_t>(end));
          // Adds the nulls for the columns this record left out; a full record gets none.
          to.resize(to.size() + columns - (end - begin));
          begin = end;
        }
      }
      if (renumber) {
        for (std::size_t k = mark; k < to.size(); ++k) {
          // If the walks before brought three spilled blobs, this walk's index 0 becomes 3.
          if (auto i = to[k].spill()) to[k] = Value::of_spilled_blob(to[k].size(), *i + offset);
        }
      }
      out.spills_.insert(out.spills_.end(), std::make_move_iterator(w.spills.begin()),
                         std::make_move_iterator(w.spills.end()));
      // Frees each walk's values once they are copied, so that a large table is not held twice in
      // full until the end.
      w.spills = {};
      w.values = {};
      w.ends = {};
    }
  }
  // Blocks change owner without moving, so the values copied above still view the right bytes.
  for (WalkState& w : walks) out.arena_.append(std::move(w.arena));
  out.count_ = records;
  return out;
}

// Reads the table whose B-tree starts at `root`. The numbers of the pages it came from are
// appended to `used` when that is given, so the caller can let go of them later.
std::expected<Rows, std::string> Database::read_table(std::uint32_t root, std::size_t columns,
                                                      std::vector<std::uint32_t>* used, Blobs blobs) const {
  if (blobs == Blobs::Spilled) {
    // Blobs left on their pages are read after the table: a page the read
    // met twice (a damaged file) may not be let go of under values that
    // view it, and the table is then gathered whole.
    std::vector<std::uint32_t> listed;
    // The pages are listed even if the caller did not ask, because the check for duplicates needs
    // them.
    auto rows = walk_table(root, columns, &listed, Blobs::Spilled);
    if (!rows) return rows;
    std::vector<std::uint32_t> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      return walk_table(root, columns, used, Blobs::Gathered);
    }
    if (used) used->insert(used->end(), listed.begin(), listed.end());
    return rows;
  }
  return walk_table(root, columns, used, Blobs::Gathered);
}

std::expected<Rows, std::string> Database::walk_table(std::uint32_t root, std::size_t columns,
                                                      std::vector<std::uint32_t>* used, Blobs blobs) const {
  if (root == 0 || root > kMaxPages || root > page_count_) return unexpected("table root page is outside database");
  if (columns > kMaxColumns) return unexpected("table has too many columns");
  std::optional<std::size_t> alias;
  // Known from the CREATE TABLE statements. While the schema itself is being read no alias has
  // been recorded yet.
  if (auto it = rowid_aliases_.find(root); it != rowid_aliases_.end()) alias = it->second;
  // No result here means either that the table is not worth splitting or that some part failed.
  // The walk in order then does the work from the start and finds the error's text. `used` is
  // untouched in that case, so no page is listed twice.
  if (auto parts = read_in_parts(root, columns, alias, used, blobs)) return std::move(*parts);
  WalkState state;
  state.list_pages = used != nullptr;
  state.blobs = blobs;
  if (auto r = visit_table(root, columns, alias, 0, state); !r) return unexpected(r.error());
  if (used) {
    used->insert(used->end(), state.pages.begin(), state.pages.end());
    used->insert(used->end(), state.overflow.begin(), state.overflow.end());
  }
  return padded(std::span(&state, 1), columns);
}

// Gives up pages for good: page() and link() refuse them from now on, even while their memory is
// still waiting to go back. Rows that view these pages must be gone, as must the spilled blobs on
// them.
void Database::release(std::vector<std::uint32_t> pages) {
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  if (released_.size() <= page_count_) released_.resize(std::size_t{page_count_} + 1);
  // Copies from the log are dropped now; pages of the image are handed back
  // to the system in batches.
  for (const std::uint32_t n : pages) {
    if (n == 0 || n > page_count_ || released_[n]) continue;
    released_[n] = true;
    ++released_count_;
    pending_.push_back(n);
    if (!wal_pages_.empty()) {
      // The swap frees the memory, which clearing would keep. The entry stays in the map.
      if (auto it = wal_pages_.find(n); it != wal_pages_.end()) Bytes().swap(it->second);
    }
  }
  // The tables of a catalog lie interleaved in the file: the pages of one
  // make tens of thousands of short runs, each a call that stops every
  // thread of the program. Once the pages waiting outnumber those still in
  // use, they go back in runs that take in the pages given back before, so
  // later tables go back in a few long runs.
  if (pending_.size() < std::size_t{page_count_} - released_count_) return;
  std::sort(pending_.begin(), pending_.end());
  const std::uintptr_t os = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto hand_back = [&](std::uint32_t first, std::uint32_t last) {
    const std::uint64_t begin = std::uint64_t{first - 1} * page_size_;
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{last} * page_size_, bytes_.size());
    if (end <= begin) return;
    const auto base = reinterpret_cast<std::uintptr_t>(bytes_.data());
    const std::uintptr_t from = (base + begin + os - 1) / os * os, to = (base + end) / os * os;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  };
  std::uint32_t done = 0;  // the last page of the last run
  for (const std::uint32_t n : pending_) {
    // This page already went back as part of the run before.
    if (n <= done) continue;
    // The run is widened over neighbours released earlier as well. A system page shared by two
    // database pages stays when the first is given up alone, and goes now that both are.
    std::uint32_t first = n, last = n;
    while (first > 1 && released_[first - 1]) --first;
    while (last < page_count_ && released_[last + 1]) ++last;
    hand_back(first, last);
    done = last;
  }
  pending_.clear();
}

// The children of an interior page in key order, the right child last. It makes visit_table's
// checks of the page but gives no message: a page that fails them is left for the walks to meet
// and report.
std::optional<std::vector<std::uint32_t>> Database::interior_children(std::uint32_t number) const {
  auto fetched = page(number);
  if (!fetched) return std::nullopt;
  const View p = fetched->first(usable());
  const std::size_t h = number == 1 ? 100 : 0;
  if (h + 12 > p.size() || p[h] != 5) return std::nullopt;
  const std::uint16_t cells = *be_u16(p, h + 3);
  const std::size_t array = h + 12, end = array + 2ull * cells;
  if (end > p.size()) return std::nullopt;
  std::vector<std::uint32_t> out;
  out.reserve(std::size_t{cells} + 1);
  for (std::size_t i = 0; i < cells; ++i) {
    const std::uint16_t at = *be_u16(p, array + 2 * i);
    if (at < end || at >= p.size()) return std::nullopt;
    auto child = be_u32(p, at);
    if (!child || *child == 0) return std::nullopt;
    std::size_t pos = at + 4;
    if (!read_varint(p, pos)) return std::nullopt;
    out.push_back(*child);
  }
  const std::uint32_t right = *be_u32(p, h + 8);
  if (right == 0) return std::nullopt;
  out.push_back(right);
  return out;
}

// Splits a large table at the upper levels of its tree and walks the subtrees in parallel.
// Anything unusual gives none, and walk_table then reads the table in order, so errors do not
// depend on which thread came first.
std::optional<Rows> Database::read_in_parts(std::uint32_t root, std::size_t columns, std::optional<std::size_t> alias,
                                             std::vector<std::uint32_t>* used, Blobs blobs) const {
  // Subtrees enough to share out, found level by level from the root: the
  // interior pages above them in `above`, the subtrees in key order.
  constexpr std::size_t kParts = 64;
  constexpr int kLevels = 3;
  if (base::thread_count() < 2) return std::nullopt;
  std::vector<std::uint32_t> above, parts{root};
  int depth = 0;
  // If the root has 10 children that are interior pages with 50 children each, the first round
  // gives 10 parts and the second 500, which ends the search at depth 2. If the 10 are leaves, it
  // ends with them at depth 1.
  while (parts.size() < kParts && depth < kLevels) {
    // A level that is not all interior pages (leaves, or damage the walks
    // of the parts will meet) ends the search.
    std::vector<std::uint32_t> next;
    bool interior = true;
    for (std::size_t k = 0; k < parts.size() && interior; ++k) {
      auto children = interior_children(parts[k]);
      if (children) next.insert(next.end(), children->begin(), children->end());
      interior = children.has_value();
    }
    if (!interior) break;
    above.insert(above.end(), parts.begin(), parts.end());
    parts = std::move(next);
    ++depth;
  }
  if (depth == 0 || parts.size() < 4) return std::nullopt;
  WalkState::Shared shared;
  std::vector<WalkState> states(parts.size());
  std::atomic<bool> failed{false};
  base::parallel_for(parts.size(), 1, [&](std::size_t b, std::size_t e) {
    std::vector<bool> visited;  // the pages of this run of parts: any page twice is damage
    for (std::size_t k = b; k < e && !failed; ++k) {
      WalkState& state = states[k];
      state.shared = &shared;
      state.list_pages = used != nullptr;
      state.blobs = blobs;
      // The list of visited pages is handed from part to part within a run. This saves making it
      // anew and finds a page met twice in the run; pages shared between runs are found below.
      state.visited = std::move(visited);
      if (!visit_table(parts[k], columns, alias, depth, state)) failed = true;
      // Adds what is left below the sharing thresholds, so the totals tested after the loop are
      // exact.
      state.share();
      visited = std::move(state.visited);
    }
  });
  if (failed || shared.payload > kMaxTablePayload || shared.records > kMaxRecords) return std::nullopt;
  // No page in two parts, nor a part's page above the parts: the walk in
  // order would have refused the tree.
  std::vector<bool> seen(std::size_t{page_count_} + 1);
  // The numbers are within `seen`: page() has accepted each page above the parts, and visit_table
  // lists a page only after checking its range.
  for (const std::uint32_t n : above) {
    if (seen[n]) return std::nullopt;
    seen[n] = true;
  }
  for (const WalkState& state : states) {
    for (const std::uint32_t n : state.pages) {
      if (seen[n]) return std::nullopt;
      seen[n] = true;
    }
  }
  // Done after the last check that can give up, so that a caller falling back to the walk in order
  // does not get these pages twice.
  if (used) {
    used->insert(used->end(), above.begin(), above.end());
    for (const WalkState& state : states) {
      used->insert(used->end(), state.pages.begin(), state.pages.end());
      used->insert(used->end(), state.overflow.begin(), state.overflow.end());
    }
  }
  return padded(states, columns);
}

// Matches the name exactly, case included. Null also stands for a table that parse_schema left
// out, such as one without rowids.
const LiveTable* Database::table(std::string_view name) const {
  for (const auto& t : tables_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Reads the schema table, which is rooted at page 1 with the columns type, name, tbl_name,
// rootpage and sql, and records each table that can be read together with its rowid column.
std::expected<void, std::string> Database::parse_schema() {
  auto rows = read_table(1, 5);
  if (!rows) return unexpected(rows.error());
  for (const Record row : *rows) {
    for (const Value& v : row) {
      // read_table keeps invalid UTF-8 as foreign text, which is not acceptable in names and SQL,
      // so the whole database is refused.
      if (!v.utf8()) return unexpected("invalid UTF-8 SQLite text");
    }
    if (!row[0].text()) return unexpected("sqlite_schema row has invalid type");
    if (!row[1].text()) return unexpected("sqlite_schema row has invalid name");
    // Leaves out indexes, views and triggers, and also virtual tables, which have the root page 0.
    if (!ascii_iequal(*row[0].text(), "table") || !row[3].integer() || *row[3].integer() <= 0 || !row[4].text()) continue;
    // Tested before the number is narrowed to 32 bits, where a larger one would turn into some
    // other page.
    if (*row[3].integer() > 4294967295LL) return unexpected("sqlite_schema root page is invalid");
    auto create = parse_create_table(*row[4].text());
    if (!create || create->columns.size() > kMaxColumns) continue;
    const auto root = static_cast<std::uint32_t>(*row[3].integer());
    // The first table to name a root page keeps it. A second would otherwise replace the rowid
    // column that walk_table looks up by root.
    if (std::any_of(tables_.begin(), tables_.end(), [&](const LiveTable& t) { return t.root == root; })) continue;
    if (create->rowid_alias) rowid_aliases_[root] = *create->rowid_alias;
    // The name is copied because the rows, and the text they may hold, end with this method.
    tables_.push_back(LiveTable{std::string(*row[1].text()), std::move(create->columns), root});
  }
  return {};
}

}  // namespace engine::lightroom_sqlite
