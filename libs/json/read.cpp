/*
 * Reads JSON into C++ values from three sources: text, value trees and buffered content.
 * TextReader moves a cursor i_ over its text and keeps one flag in first_ for each open container,
 * while ValueReader and ContentReader pass their calls to a Tree working on their stack_ and
 * next_. Callers open a container with begin, ask next_element or next_key until it yields false,
 * and hand the outcome to end_array or end_object. The typed reads near the end sit on this
 * interface and check ranges. parse and parse_content read one value and then call finish to
 * refuse anything after it.
 */
#include "json/read.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/panic.hpp"
#include "json/internal/utf8.hpp"
#include "json/write.hpp"

namespace json {

// Integers above 2^53 are rounded to a nearby double: 9007199254740993 becomes 9007199254740992.
// Callers that need the exact integer must look at kind and take u or i.
double Number::as_f64() const {
  switch (kind) {
    case Kind::unsigned_integer: return static_cast<double>(u);
    case Kind::signed_integer: return static_cast<double>(i);
    case Kind::floating: return f;
  }
  return 0.0;
}

// ---- NameTable

void NameTable::add(std::string name) { names_.push_back(std::move(name)); }

// index is a position in names_ and is not checked here. An alias is accepted by find but does not
// appear in expected_text, so error messages offer the main names alone.
void NameTable::add_alias(std::string alias, std::size_t index) { aliases_.emplace_back(std::move(alias), index); }

// Names are searched before aliases, so an alias spelled like a name has no effect, and among
// equal entries the one added first wins. The search is linear and compares bytes, so case
// matters.
std::optional<std::size_t> NameTable::find(std::string_view name) const {
  for (std::size_t k = 0; k < names_.size(); ++k)
    if (names_[k] == name) return k;
  for (const auto& [alias, index] : aliases_)
    if (alias == name) return index;
  return std::nullopt;
}

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`, in the order they
// were added.
std::string NameTable::expected_text() const {
  auto q = [](const std::string& s) { return "`" + s + "`"; };
  switch (names_.size()) {
    case 0: return "no variants";
    case 1: return q(names_[0]);
    case 2: return q(names_[0]) + " or " + q(names_[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t k = 0; k < names_.size(); ++k) {
        if (k) out += ", ";
        out += q(names_[k]);
      }
      return out;
    }
  }
}

// ---- error texts

std::string found_text(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::signed_integer: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating: return "floating point `" + f64_text(n.f) + "`";
  }
  return {};
}

// Quotes the string for an error message so that control characters stay visible. Bytes of 0x80
// and above pass unchanged, which keeps UTF-8 text readable.
std::string found_text(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "string \"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >> 4) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Serves Value and Content alike, as both offer kind() and the if_ accessors. The accessors are
// dereferenced without a test because the case label has already settled the kind. Containers are
// named by their form and their contents are not printed.
template <class Node>
std::string found_node(const Node& n) {
  switch (n.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return *n.if_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer: return found_text(Number::from_u64(*n.if_u64()));
    case Kind::signed_integer: return found_text(Number::from_i64(*n.if_i64()));
    case Kind::floating: return found_text(Number::from_f64(*n.if_f64()));
    case Kind::string: return found_text(std::string_view(*n.if_string()));
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return {};
}

}  // namespace

std::string found_text(const Value& v) { return found_node(v); }
std::string found_text(const Content& c) { return found_node(c); }

Error invalid_type(std::string_view found, std::string_view expected) {
  std::string s = "invalid type: ";
  s.append(found).append(", expected ").append(expected);
  return Error(std::move(s));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s.append(found).append(", expected ").append(expected);
  return Error(std::move(s));
}

Error invalid_length(std::size_t length, std::string_view expected) {
  std::string s = "invalid length " + std::to_string(length) + ", expected ";
  s.append(expected);
  return Error(std::move(s));
}

Error missing_field(std::string_view key) { return Error("missing field `" + std::string(key) + "`"); }

Error duplicate_field(std::string_view key) { return Error("duplicate field `" + std::string(key) + "`"); }

Error unknown_variant(std::string_view name, const NameTable& names) {
  // An empty table gets its own wording, since expected_text would otherwise make the message end
  // in "expected no variants".
  if (names.size() == 0) return Error("unknown variant `" + std::string(name) + "`, there are no variants");
  return Error("unknown variant `" + std::string(name) + "`, expected " + names.expected_text());
}

Error recursion_limit() { return Error("recursion limit exceeded"); }

// ---- TextReader

namespace {

// Takes an int so that the -1 standing for the end of the text can be passed straight in and
// counts as no digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Encodes a code point in one to four bytes: U+00E9 gives 0xc0 | 3 = c3 and 0x80 | 0x29 = a9.
// Surrogates are not refused here and would come out as ill-formed UTF-8, so parse_escape must
// sort them out first.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a number that std::from_chars found out of range: true when its
// magnitude is too large (rather than too small) for a double.
bool too_large(std::string_view lexeme) {
  std::size_t k = 0;
  if (k < lexeme.size() && lexeme[k] == '-') ++k;
  while (k < lexeme.size() && lexeme[k] == '0') ++k;
  // e10 becomes the power of ten of the first non-zero digit: 123 gives 2 and 0.004 gives -3. The
  // written exponent is added further down.
  long long e10 = 0;
  std::size_t int_digits = 0;
  while (k < lexeme.size() && is_digit(lexeme[k])) {
    ++int_digits;
    ++k;
  }
  if (int_digits > 0) {
    e10 = static_cast<long long>(int_digits) - 1;
  } else {
    long long zeros = 0;
    if (k < lexeme.size() && lexeme[k] == '.') {
      ++k;
      while (k < lexeme.size() && lexeme[k] == '0') {
        ++zeros;
        ++k;
      }
    }
    e10 = -(zeros + 1);
  }
  while (k < lexeme.size() && lexeme[k] != 'e' && lexeme[k] != 'E') ++k;
  if (k < lexeme.size()) {
    ++k;
    bool neg = false;
    if (k < lexeme.size() && (lexeme[k] == '+' || lexeme[k] == '-')) neg = lexeme[k++] == '-';
    long long exp = 0;
    while (k < lexeme.size() && is_digit(lexeme[k])) {
      // Growth stops once exp reaches 1000000000, so an exponent of any length stays below 10^10
      // and cannot overflow a long long. The remaining digits are still stepped over.
      if (exp < 1000000000) exp = exp * 10 + (lexeme[k] - '0');
      ++k;
    }
    e10 += neg ? -exp : exp;
  }
  // Numbers outside the range of a double lie hundreds of powers of ten away from 1, so the sign
  // of e10 is enough to tell the two ends apart: 1e400 gives 400, 0.1e-400 gives -401.
  return e10 >= 0;
}

// off_whole: `d`, the double nearest to the number `lexeme` writes, unless
// that is a whole number (0 too) the number is not: then the double next
// to it on the number's side, so that 4.9999999999999999999 or 1e-400
// never reads as the whole number 5 or 0 (within one unit of the last
// place either way).
double off_whole(std::string_view lexeme, double d) {
  // (From 2^52 on the doubles next to a whole number are whole too.)
  if (std::trunc(d) != d || std::fabs(d) >= 0x1p52) return d;
  // The number as digits × 10^exponent, without leading or trailing zeros.
  std::size_t k = 0;
  const bool negative = k < lexeme.size() && lexeme[k] == '-';
  if (negative) ++k;
  // Together digits and exponent hold the number exactly, where a double could not. 4.50 is
  // collected as 450 with exponent -2 and trimmed below to 45 with exponent -1.
  std::string digits;
  long long exponent = 0;
  bool fraction = false;
  for (; k < lexeme.size() && lexeme[k] != 'e' && lexeme[k] != 'E'; ++k) {
    if (lexeme[k] == '.') {
      fraction = true;
      continue;
    }
    // Leading zeros are not stored, but after the point they still move the exponent: 0.05 ends as
    // digits 5 with exponent -2.
    if (digits.empty() && lexeme[k] == '0') {
      if (fraction) --exponent;
      continue;
    }
    digits.push_back(lexeme[k]);
    if (fraction) --exponent;
  }
  if (k < lexeme.size()) {
    ++k;
    bool down = false;
    if (k < lexeme.size() && (lexeme[k] == '+' || lexeme[k] == '-')) down = lexeme[k++] == '-';
    long long e = 0;
    // The rest of the lexeme is taken as digits without a test, because parse_number has already
    // checked the grammar. The cap keeps e from overflowing.
    for (; k < lexeme.size(); ++k) {
      if (e < 1'000'000'000) e = e * 10 + (lexeme[k] - '0');
    }
    exponent += down ? -e : e;
  }
  // Trimming makes the exponent's sign meaningful: afterwards it is negative exactly when the
  // number has a non-zero fraction. Thus 50.0e-1 ends as 5 with exponent 0 and is recognised as
  // whole.
  while (!digits.empty() && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (digits.empty()) return d;  // the number is 0
  // The whole part of the number beside the exact digits of |d|.
  char buf[400];
  // |d| is a whole number below 2^52 here, so it prints exactly and in at most 16 digits, well
  // within buf.
  const auto printed = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::fixed, 0);
  const std::string_view whole(buf, static_cast<std::size_t>(printed.ptr - buf));
  std::string part;
  if (exponent >= 0) {
    if (exponent > 400) {
      part.assign(401, '9');  // larger than any double: d is far below it
    } else {
      part = digits + std::string(static_cast<std::size_t>(exponent), '0');
      if (part == whole) return d;  // exactly the whole number
    }
  } else if (static_cast<long long>(digits.size()) + exponent > 0) {
    // digits.size() + exponent is the number of digits before the decimal point: 49999 with
    // exponent -4 keeps one digit, the 4 of 4.9999.
    part = digits.substr(0, static_cast<std::size_t>(static_cast<long long>(digits.size()) + exponent));
  } else {
    part = "0";
  }
  // A fraction beside the whole part makes the number larger than it.
  const bool more = part.size() != whole.size() ? part.size() > whole.size()
                    : part != whole             ? part > whole
                                                : exponent < 0;
  // The comparison ignored the sign, so outward points away from zero on the number's own side.
  // For 4.9999999999999999999, d is 5 and the whole part is 4, so d steps down to just below 5.
  // For -1e-400 both whole parts are 0 and a fraction remains, so d steps from -0.0 to the
  // negative double closest to zero.
  const double outward = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  return std::nextafter(d, more ? outward : -outward);
}

}  // namespace

TextReader::TextReader(std::string_view text, RepeatedKeys repeated) : Reader(this), s_(text), repeated_(repeated) {
  // Room for 32 nested containers is set aside at once, so first_ does not reallocate for
  // documents of ordinary depth.
  first_.reserve(32);
}

// depth is the number of containers already open outside this text, and it counts towards the same
// limit. With a limit of 128 and depth 100, enter() allows 28 more levels.
TextReader::TextReader(std::string_view text, RepeatedKeys repeated, std::size_t depth)
    : Reader(this), s_(text), base_(depth), repeated_(repeated) {
  first_.reserve(32);
}

void TextReader::seek(std::size_t offset) {
  // The flags in first_ describe the containers around the cursor, so a jump from inside one would
  // leave them describing the wrong place.
  if (!first_.empty()) base::panic("TextReader::seek inside a container");
  // Clamping keeps i_ within the text, which the subtractions s_.size() - i_ elsewhere depend on:
  // they are unsigned and would wrap around.
  i_ = std::min(offset, s_.size());
}

// Inline here: it comes before nearly every token.
[[gnu::always_inline]] inline int TextReader::peek_ws() {
  // Text written by this library has no white space between tokens.
  if (i_ < s_.size()) {
    // The byte is taken as unsigned so that values from 0x80 up stay positive and cannot be
    // confused with -1, the mark for the end of the text.
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c > ' ') return c;
  }
  while (i_ < s_.size()) {
    char c = s_[i_];
    // JSON knows these four white space characters and no others. A vertical tab, for example,
    // ends the loop and is then refused by the caller as an unexpected character.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
  return peek();
}

// Moves the cursor to the next token before taking the view, so the view's first byte is where a
// value starts. skip_read_before compares against that same address.
std::string_view TextReader::text_ahead() {
  peek_ws();
  // The reader never stands past the end of its text.
  return std::string_view(s_.data() + i_, s_.size() - i_);
}

Error TextReader::error_at(std::size_t index, std::string reason) const {
  if (!placed_) return Error(std::move(reason));
  std::uint64_t line = 1;
  std::uint64_t column = 0;
  for (std::size_t k = 0; k < index && k < s_.size(); ++k) {
    if (s_[k] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(std::move(reason), line, column);
}

// An error that already has a position keeps it, so the innermost place survives while the error
// passes outwards through enclosing containers. error_at is called with an empty reason just for
// its line and column.
Error TextReader::locate(Error error) {
  if (placed_ && !error.has_position()) {
    Error at = error_at(i_, {});
    error.set_position(at.line(), at.column());
  }
  return error;
}

// The caller has consumed the first letter and passes the remainder, such as "ull". What follows
// the word is not looked at: in nullx the word is accepted, and the x is refused by whatever reads
// next, at the latest by finish.
Status TextReader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (s_[i_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// All four characters are consumed even when one is not a hex digit, so the cursor ends up behind
// the whole escape. out is written on success alone.
Status TextReader::decode_hex(std::uint32_t& out) {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return std::unexpected(error("EOF while parsing a string"));
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) return std::unexpected(error("invalid escape"));
  out = v;
  return {};
}

// The backslash has been consumed and scratch_ already holds the text before it, so the decoded
// character can simply be appended. parse_string must therefore fill scratch_ before calling this.
Status TextReader::parse_escape() {
  if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
  char c = s_[i_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': {
      std::uint32_t n1 = 0;
      if (auto st = decode_hex(n1); !st) return st;
      // A surrogate stands only in a pair: a leading one, then a trailing one.
      if (n1 >= 0xdc00 && n1 <= 0xdfff) return std::unexpected(error("unpaired surrogate in hex escape"));
      if (n1 >= 0xd800 && n1 <= 0xdbff) {
        for (char want : {'\\', 'u'}) {
          if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a string"));
          if (s_[i_++] != want) return std::unexpected(error("unpaired surrogate in hex escape"));
        }
        std::uint32_t n2 = 0;
        if (auto st = decode_hex(n2); !st) return st;
        if (n2 < 0xdc00 || n2 > 0xdfff) return std::unexpected(error("unpaired surrogate in hex escape"));
        // Each half carries 10 bits: d83d and de00 give (0x3d << 10 | 0x200) + 0x10000 = 0x1f600.
        append_utf8(scratch_, (((n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
        return {};
      }
      append_utf8(scratch_, n1);
      return {};
    }
    default: return std::unexpected(error("invalid escape"));
  }
}

// Without escapes, out is a view into the input text. With escapes it is a view of scratch_, which
// the next string containing an escape overwrites, so callers must copy or use it before reading
// on.
Status TextReader::parse_string(std::string_view& out) {
  // The opening quotation mark has been consumed.
  const std::size_t start = i_;
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    std::size_t run = i_;
    std::size_t j = i_;
    while (j < s_.size()) {
#if defined(__SSE2__)
      // Plain bytes sixteen at a time: the first quotation mark, backslash,
      // control character or byte of 0x80 or more (negative as signed, so
      // below 0x20 too) stops the run.
      while (s_.size() - j >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + j));
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                       _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                          _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        const auto m = static_cast<unsigned>(_mm_movemask_epi8(stop));
        // Bit n of the mask stands for byte n of the block, so the lowest set bit is the first
        // byte that needs attention. It may be plain UTF-8, in which case the code below steps
        // over it and the scan resumes.
        if (m != 0) {
          j += static_cast<std::size_t>(__builtin_ctz(m));
          break;
        }
        j += 16;
      }
      // Fewer than 16 bytes may remain after the block loop; those go through the byte tests
      // below, and with none left there is no byte to load.
      if (j >= s_.size()) break;
#endif
      unsigned char c = static_cast<unsigned char>(s_[j]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c >= 0x80) {
        std::size_t len = internal::utf8_length(s_, j);
        if (len == 0) {
          // Ill-formed UTF-8 is remembered and the scan goes on, so the error is raised once the
          // closing quotation mark is found. An unfinished string, a bad escape or a control
          // character later in the string is reported instead.
          bad_utf8 = true;
          ++j;
        } else {
          j += len;
        }
        continue;
      }
      ++j;
    }
    if (j >= s_.size()) {
      i_ = s_.size();
      return std::unexpected(error("EOF while parsing a string"));
    }
    char c = s_[j];
    if (c == '"') {
      if (copied) {
        scratch_.append(s_.substr(run, j - run));
        out = scratch_;
      } else {
        out = s_.substr(start, j - start);
      }
      i_ = j + 1;
      if (bad_utf8) return std::unexpected(error("invalid unicode code point"));
      return {};
    }
    if (c == '\\') {
      // The first escape copies everything since the opening quotation mark; later ones add just
      // the stretch since the previous escape, which begins at run. Strings without escapes avoid
      // the copy altogether.
      if (!copied) {
        scratch_.assign(s_.substr(start, j - start));
        copied = true;
      } else {
        scratch_.append(s_.substr(run, j - run));
      }
      i_ = j + 1;
      if (auto st = parse_escape(); !st) return st;
      continue;
    }
    i_ = j;
    return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Checks the grammar by hand and gathers the integer part in sig as it goes. Plain integers that
// fit keep an integer kind; numbers with a fraction or exponent, and integers too large, become
// doubles.
Status TextReader::parse_number(bool positive, Number& out, bool need_value) {
  // For a negative number the minus sign has been consumed.
  const std::size_t start = positive ? i_ : i_ - 1;
  int c = peek();
  if (c >= 0) ++i_;
  std::uint64_t sig = 0;
  bool overflow = false;
  bool is_float = false;
  if (c == '0') {
    // A zero may not be followed by another digit, so 01 is refused while 0, 0.5 and 0e1 go on.
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else if (c >= '1' && c <= '9') {
    sig = static_cast<std::uint64_t>(c - '0');
    while (is_digit(peek())) {
      auto d = static_cast<std::uint64_t>(s_[i_] - '0');
      ++i_;
      if (overflow) continue;
      // The test comes before the multiplication, which would otherwise wrap. With sig =
      // 1844674407370955161 a further 5 still fits and gives the largest 64-bit value, while a 6
      // sets overflow. The remaining digits are then consumed but not added.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
        overflow = true;
      else
        sig = sig * 10 + d;
    }
  } else {
    return std::unexpected(error("invalid number"));
  }
  if (peek() == '.') {
    ++i_;
    is_float = true;
    if (!is_digit(peek())) {
      if (i_ < s_.size()) return std::unexpected(peek_error("invalid number"));
      return std::unexpected(peek_error("EOF while parsing a value"));
    }
    while (is_digit(peek())) ++i_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    is_float = true;
    if (peek() == '+' || peek() == '-') ++i_;
    if (i_ >= s_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(s_[i_++])) return std::unexpected(error("invalid number"));
    while (is_digit(peek())) ++i_;
  }
  // When a value is skipped the grammar alone is checked: out stays untouched and no range is
  // tested, so a skipped 1e999 passes here.
  if (!need_value) return {};
  if (!is_float && !overflow) {
    if (positive) {
      out = Number::from_u64(sig);
    } else if (sig == 0) {
      // An integer zero has no sign, so -0 becomes a floating -0.0 to keep it.
      out = Number::from_f64(-0.0);
    } else if (sig <= (std::uint64_t{1} << 63)) {
      // The negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes the smallest
      // std::int64_t without signed overflow.
      out = Number::from_i64(static_cast<std::int64_t>(~sig + 1));
    } else {
      // Magnitudes above 2^63 that still fit sig have no signed 64-bit form, so they become the
      // nearest double.
      out = Number::from_f64(-static_cast<double>(sig));
    }
    return {};
  }
  std::string_view lexeme = s_.substr(start, i_ - start);
  double d = 0.0;
  auto r = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    if (too_large(lexeme)) return std::unexpected(error("number out of range"));
    // A number too small for a double is taken as a zero of its sign. off_whole then moves it one
    // step away from zero, since the number written was not 0.
    d = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || r.ptr != lexeme.data() + lexeme.size() || !std::isfinite(d)) {
    return std::unexpected(error("number out of range"));
  }
  out = Number::from_f64(off_whole(lexeme, d));
  return {};
}

// Consumes the scalar ahead in order to quote it in the message, so the position lies behind that
// scalar; for a container it stays at the bracket. A malformed scalar yields its own syntax error
// instead of a type error. Callers have already skipped white space, hence the plain peek().
Error TextReader::invalid_type_here(std::string_view expected) {
  std::string found;
  switch (peek()) {
    case 'n':
      ++i_;
      if (auto st = ident("ull"); !st) return st.error();
      found = "null";
      break;
    case 't':
      ++i_;
      if (auto st = ident("rue"); !st) return st.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (auto st = ident("alse"); !st) return st.error();
      found = "boolean `false`";
      break;
    case '-': {
      ++i_;
      Number n;
      if (auto st = parse_number(false, n, true); !st) return st.error();
      found = found_text(n);
      break;
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (auto st = parse_number(true, n, true); !st) return st.error();
      found = found_text(n);
      break;
    }
    case '"': {
      ++i_;
      std::string_view s;
      if (auto st = parse_string(s); !st) return st.error();
      found = found_text(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return peek_error("expected value");
  }
  return locate(invalid_type(found, expected));
}

// False leaves the cursor at the value so that the caller can read it next. An n commits to null,
// though: nul is an error, not false.
std::expected<bool, Error> TextReader::take_null() {
  if (peek_ws() != 'n') return false;
  // The whole word is compared in one go; the letter-by-letter path below remains for damaged
  // words, where ident finds the exact failure.
  if (s_.size() - i_ >= 4 && std::memcmp(s_.data() + i_, "null", 4) == 0) {
    i_ += 4;
    return true;
  }
  ++i_;
  if (auto st = ident("ull"); !st) return std::unexpected(st.error());
  return true;
}

Status TextReader::read_bool(bool& out) {
  switch (peek_ws()) {
    case -1: return std::unexpected(peek_error("EOF while parsing a value"));
    case 't':
      ++i_;
      // out is set from the first letter, before ident checks the rest, so its value means nothing
      // when an error is returned.
      out = true;
      return ident("rue");
    case 'f':
      ++i_;
      out = false;
      return ident("alse");
    default: return std::unexpected(invalid_type_here("a boolean"));
  }
}

Status TextReader::read_number(Number& out, std::string_view expected) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c == '-') {
    ++i_;
    return parse_number(false, out, true);
  }
  if (is_digit(c)) return parse_number(true, out, true);
  return std::unexpected(invalid_type_here(expected));
}

Status TextReader::read_string(std::string_view& out, std::string_view expected) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c == '"') {
    // Most text fields of a record are empty.
    if (i_ + 1 < s_.size() && s_[i_ + 1] == '"') {
      out = std::string_view(s_.data() + i_ + 1, 0);
      i_ += 2;
      return {};
    }
    ++i_;
    return parse_string(out);
  }
  return std::unexpected(invalid_type_here(expected));
}

// The depth is checked before the bracket is consumed, so the error names the bracket that went
// too deep. The flag pushed is true while the container has not yet handed out an element or key.
Status TextReader::enter() {
  if (base_ + first_.size() >= max_depth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++i_;
  first_.push_back(true);
  return {};
}

// A container form the caller does not allow is treated like any other wrong type. After success
// the caller owes one matching end_array or end_object, which removes the flag that enter pushed.
std::expected<Form, Error> TextReader::begin(std::string_view expected, bool objects, bool arrays) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c == '[' && arrays) {
    if (auto st = enter(); !st) return std::unexpected(st.error());
    return Form::array;
  }
  if (c == '{' && objects) {
    if (auto st = enter(); !st) return std::unexpected(st.error());
    return Form::object;
  }
  return std::unexpected(invalid_type_here(expected));
}

// The flag decides whether a comma is due. On a closing bracket the result is false and the
// bracket stays for end_array. In [1,] the bracket after the comma is "trailing comma"; in [,1]
// the result is true and the value read that follows refuses the comma.
std::expected<bool, Error> TextReader::next_element() {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first_.back()) {
    ++i_;
    c = peek_ws();
  } else if (c != -1) {
    if (!first_.back()) return std::unexpected(peek_error("expected `,` or `]`"));
    first_.back() = false;
  } else {
    return std::unexpected(peek_error("EOF while parsing a list"));
  }
  if (c == ']') return std::unexpected(peek_error("trailing comma"));
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  return true;
}

// Works like next_element and also consumes the key, but not the colon: enter_value must follow
// before the value is read. key may point into scratch_, so a value with escapes can overwrite it.
std::expected<bool, Error> TextReader::next_key(std::string_view& key) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first_.back()) {
    ++i_;
    c = peek_ws();
  } else if (c != -1) {
    if (!first_.back()) return std::unexpected(peek_error("expected `,` or `}`"));
    first_.back() = false;
  } else {
    return std::unexpected(peek_error("EOF while parsing an object"));
  }
  if (c == '"') {
    ++i_;
    if (auto st = parse_string(key); !st) return std::unexpected(st.error());
    return true;
  }
  if (c == '}') return std::unexpected(peek_error("trailing comma"));
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  return std::unexpected(peek_error("key must be a string"));
}

Status TextReader::enter_value() {
  int c = peek_ws();
  if (c == ':') {
    ++i_;
    return {};
  }
  if (c == -1) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("expected `:`"));
}

// Elements may be left when a caller wanted fewer than the array holds. For [1,2,3] read as a
// pair, the cursor stands at the second comma and the error is "trailing characters".
Status TextReader::close_array() {
  int c = peek_ws();
  if (c == ']') {
    ++i_;
    return {};
  }
  if (c == ',') {
    ++i_;
    if (peek_ws() == ']') return std::unexpected(peek_error("trailing comma"));
    return std::unexpected(peek_error("trailing characters"));
  }
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a list"));
  return std::unexpected(peek_error("expected `,` or `]`"));
}

Status TextReader::close_object() {
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    return {};
  }
  if (c == ',') return std::unexpected(peek_error("trailing comma"));
  if (c == -1) return std::unexpected(peek_error("EOF while parsing an object"));
  return std::unexpected(peek_error("trailing characters"));
}

// The flag goes even after a failed body, so the depth count stays right for a caller that tries
// again. The error of the body takes precedence over one found while closing.
Status TextReader::end_array(Status body) {
  if (!first_.empty()) first_.pop_back();
  Status tail = close_array();
  if (!body) return std::unexpected(locate(std::move(body.error())));
  return tail;
}

Status TextReader::end_object(Status body) {
  if (!first_.empty()) first_.pop_back();
  Status tail = close_object();
  if (!body) return std::unexpected(locate(std::move(body.error())));
  return tail;
}

namespace {

// StackMark: the part of a reader's stack that one container adds; what is
// left above the mark goes when the container is done, read or not.
template <class T>
struct StackMark {
  explicit StackMark(std::vector<T>& s) : stack(s), base(s.size()) {}
  StackMark(const StackMark&) = delete;
  StackMark& operator=(const StackMark&) = delete;
  ~StackMark() { stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end()); }
  // take: the container's own entries, moved into a vector of their size.
  std::vector<T> take() const {
    const auto from = stack.begin() + static_cast<std::ptrdiff_t>(base);
    std::vector<T> out(std::make_move_iterator(from), std::make_move_iterator(stack.end()));
    // Erasing the moved-from entries here leaves the destructor with nothing to remove.
    stack.erase(from, stack.end());
    return out;
  }
  // members: the container's own entries, left on the stack.
  std::span<T> members() const {
    return std::span<T>(stack.data() + base, stack.size() - base);
  }
  std::vector<T>& stack;
  // An index rather than an iterator, because inner containers push onto the same stack and may
  // make it reallocate.
  std::size_t base;
};

}  // namespace

template <class Node>
auto& TextReader::slots() {
  if constexpr (std::is_same_v<Node, Value>)
    return members_;
  else
    return entries_;
}

// Gives the stack for array elements of this node type, as slots does for object entries. One
// stack serves all nesting levels, so its storage is reused from container to container, and
// StackMark keeps the levels apart.
template <class Node>
std::vector<Node>& TextReader::nodes() {
  if constexpr (std::is_same_v<Node, Value>)
    return elements_;
  else
    return items_;
}

// One parser for building and skipping: with out null the same grammar is checked but no node is
// made. It calls itself for nested values, and the limit in enter() bounds that recursion.
template <class Node>
Status TextReader::parse_any(Node* out) {
  constexpr bool is_value = std::is_same_v<Node, Value>;
  switch (peek_ws()) {
    case -1: return std::unexpected(peek_error("EOF while parsing a value"));
    case 'n':
      ++i_;
      if (out) *out = Node();
      return ident("ull");
    case 't':
      ++i_;
      if (out) *out = Node(true);
      return ident("rue");
    case 'f':
      ++i_;
      if (out) *out = Node(false);
      return ident("alse");
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      bool positive = peek() != '-';
      if (!positive) ++i_;
      Number n;
      if (auto st = parse_number(positive, n, out != nullptr); !st) return st;
      if (out) {
        switch (n.kind) {
          case Number::Kind::unsigned_integer: *out = Node(n.u); break;
          case Number::Kind::signed_integer: *out = Node(n.i); break;
          case Number::Kind::floating: *out = Node(n.f); break;
        }
      }
      return {};
    }
    case '"': {
      ++i_;
      std::string_view s;
      if (auto st = parse_string(s); !st) return st;
      if (out) *out = Node(std::string(s));
      return {};
    }
    case '[': {
      if (auto st = enter(); !st) return st;
      auto& stack = nodes<Node>();
      const StackMark<Node> mark(stack);
      // The body runs as a lambda so that an early return on an error still passes through
      // end_array, which pops the flag. The mark then drops the elements gathered so far.
      Status body = [&]() -> Status {
        for (;;) {
          auto more = next_element();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) return {};
          if (out) {
            // Read apart first: the elements of inner containers go on the
            // same stack.
            Node item;
            if (auto st = parse_any(&item); !st) return st;
            stack.push_back(std::move(item));
          } else {
            if (auto st = parse_any<Node>(nullptr); !st) return st;
          }
        }
      }();
      if (auto st = end_array(std::move(body)); !st) return st;
      if (out) *out = Node(mark.take());
      return {};
    }
    case '{': {
      if (auto st = enter(); !st) return st;
      using Slot = std::conditional_t<is_value, Member, Entry>;
      auto& stack = slots<Node>();
      const StackMark<Slot> mark(stack);
      Status body = [&]() -> Status {
        std::string_view key;
        for (;;) {
          auto more = next_key(key);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
          if (out) {
            // The key is copied before the value is read, because its view may lie in scratch_ and
            // a string inside the value could overwrite it.
            Slot slot{std::string(key), Node()};
            if (auto st = enter_value(); !st) return st;
            if (auto st = parse_any(&slot.value); !st) return st;
            stack.push_back(std::move(slot));
          } else {
            if (auto st = enter_value(); !st) return st;
            if (auto st = parse_any<Node>(nullptr); !st) return st;
          }
        }
        if constexpr (is_value) {
          // Repeated keys are looked for just when a Value is built in refuse mode. Content keeps
          // the repeats as separate entries, and skipped objects are not checked.
          if (out && repeated_ == RepeatedKeys::refuse && stack.size() - mark.base > 1) {
            std::vector<std::string_view> keys;
            keys.reserve(stack.size() - mark.base);
            for (std::size_t k = mark.base; k < stack.size(); ++k) keys.push_back(stack[k].key);
            // Sorting brings equal keys side by side, which avoids comparing all pairs. The key
            // reported is the smallest repeated one in byte order: for keys b, b, a, a it is a.
            // The views stay valid because nothing is pushed onto the stack meanwhile.
            std::sort(keys.begin(), keys.end());
            auto dup = std::adjacent_find(keys.begin(), keys.end());
            if (dup != keys.end()) return std::unexpected(duplicate_field(*dup));
          }
        }
        return {};
      }();
      if (auto st = end_object(std::move(body)); !st) return st;
      if (out) {
        if constexpr (is_value)
          *out = Value(Object::take_members(mark.members()));
        else
          *out = Content(mark.take());
      }
      return {};
    }
    default: return std::unexpected(peek_error("expected value"));
  }
}

Status TextReader::skip() { return parse_any<Value>(nullptr); }

// For a caller that has already gone through the coming value and holds its exact text. The
// address is compared, not the characters, so text must be a view into this reader's own buffer
// starting at the next token. The jump checks nothing inside it; any other view falls back to an
// ordinary skip.
Status TextReader::skip_read_before(std::string_view text) {
  peek_ws();
  if (text.empty() || text.data() != s_.data() + i_ || text.size() > s_.size() - i_) return skip();
  i_ += text.size();
  return {};
}

Status TextReader::read_value(Value& out) { return parse_any(&out); }

Status TextReader::read_content(Content& out) { return parse_any(&out); }

Status TextReader::read_variant_identifier(const NameTable& names, std::size_t& index) {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '"') return std::unexpected(invalid_type_here("variant identifier"));
  ++i_;
  std::string_view name;
  if (auto st = parse_string(name); !st) return st;
  auto found = names.find(name);
  if (!found) return std::unexpected(locate(unknown_variant(name, names)));
  index = *found;
  return {};
}

// False means a bare name such as "Hidden", with nothing more to read. True means {"Split": has
// been consumed and the payload comes next. Either way end_enum must get the returned flag, since
// it closes the brace in the second case alone.
std::expected<bool, Error> TextReader::begin_enum(const NameTable& names, std::size_t& index) {
  int c = peek_ws();
  if (c == '"') {
    if (auto st = read_variant_identifier(names, index); !st) return std::unexpected(std::move(st.error()));
    return false;
  }
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != '{') return std::unexpected(peek_error("expected value"));
  if (auto st = enter(); !st) return std::unexpected(std::move(st.error()));
  if (auto st = read_variant_identifier(names, index); !st) return std::unexpected(std::move(st.error()));
  if (auto st = enter_value(); !st) return std::unexpected(std::move(st.error()));
  return true;
}

Status TextReader::end_enum(Status body, bool had_payload) {
  if (!had_payload) return body;
  if (!first_.empty()) first_.pop_back();
  // After a failed payload the closing brace is not looked for, as the cursor may stand anywhere
  // inside the value.
  if (!body) return body;
  int c = peek_ws();
  if (c == '}') {
    ++i_;
    return {};
  }
  if (c == -1) return std::unexpected(error("EOF while parsing an object"));
  return std::unexpected(error("expected value"));
}

Status TextReader::read_unit() {
  int c = peek_ws();
  if (c == -1) return std::unexpected(peek_error("EOF while parsing a value"));
  if (c != 'n') return std::unexpected(invalid_type_here("unit"));
  ++i_;
  return ident("ull");
}

// White space may follow the document, but anything else is an error: "1 2" fails here after the 1
// was read successfully.
Status TextReader::finish() {
  if (peek_ws() != -1) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// ---- value trees and buffered content

namespace {

// These overloads give both node types one spelling, so Tree can be written once. The result is
// null for a node of another kind, which begin uses as its test.
const Array* items_of(const Value& v) { return v.if_array(); }
const Content::Items* items_of(const Content& c) { return c.if_items(); }
const Object* entries_of(const Value& v) { return v.if_object(); }
const Content::Entries* entries_of(const Content& c) { return c.if_entries(); }

std::string count_text(std::size_t n, const char* what) {
  return std::to_string(n) + (n == 1 ? " element in " : " elements in ") + what;
}

// The reading logic shared by ValueReader and ContentReader. A Tree lives for one call and refers
// to the reader's own stack and next, so the state outlasts it. stack holds the open containers
// with the position of the next entry; next is the value waiting to be read. Nodes are held by
// pointer, so the tree must outlive the reader.
template <class Node>
struct Tree {
  static constexpr bool content = std::is_same_v<Node, Content>;
  std::vector<std::pair<const Node*, std::size_t>>& stack;
  const Node*& next;
  std::size_t base;

  // Clearing next makes each value readable once: a second read without a step to another element
  // or key panics instead of returning the same value again.
  const Node& take() {
    if (!next) base::panic("json reader: value read without a pending value");
    const Node* n = next;
    next = nullptr;
    return *n;
  }

  std::size_t depth() const { return stack.size() + base; }

  std::expected<bool, Error> take_null() {
    if (!next) base::panic("json reader: value read without a pending value");
    if (next->kind() != Kind::null) return false;
    next = nullptr;
    return true;
  }

  Status read_bool(bool& out) {
    const Node& n = take();
    if (auto* b = n.if_bool()) {
      out = *b;
      return {};
    }
    return std::unexpected(invalid_type(found_text(n), "a boolean"));
  }

  // The number keeps the kind it has in the tree, so the integer reads can still tell 1 from 1.0.
  Status read_number(Number& out, std::string_view expected) {
    const Node& n = take();
    if (auto* u = n.if_u64()) {
      out = Number::from_u64(*u);
    } else if (auto* i = n.if_i64()) {
      out = Number::from_i64(*i);
    } else if (auto* f = n.if_f64()) {
      out = Number::from_f64(*f);
    } else {
      return std::unexpected(invalid_type(found_text(n), expected));
    }
    return {};
  }

  Status read_string(std::string_view& out, std::string_view expected) {
    const Node& n = take();
    if (auto* s = n.if_string()) {
      out = *s;
      return {};
    }
    return std::unexpected(invalid_type(found_text(n), expected));
  }

  std::expected<Form, Error> begin(std::string_view expected, bool objects, bool arrays) {
    const Node& n = take();
    bool is_array = arrays && items_of(n);
    bool is_object = objects && entries_of(n);
    if (!is_array && !is_object) return std::unexpected(invalid_type(found_text(n), expected));
    // The kind is tested before the depth, so a value of the wrong type is reported as such even
    // at the limit.
    if (depth() >= max_depth) return std::unexpected(recursion_limit());
    stack.emplace_back(&n, 0);
    return is_array ? Form::array : Form::object;
  }

  std::expected<bool, Error> next_element() {
    auto& [node, pos] = stack.back();
    const auto& items = *items_of(*node);
    if (pos >= items.size()) return false;
    // The position moves on when the element is handed out, not when it is read, so pos is also
    // the count that end_array compares with the size.
    next = &items[pos++];
    return true;
  }

  std::expected<bool, Error> next_key(std::string_view& key) {
    auto& [node, pos] = stack.back();
    const auto& entries = *entries_of(*node);
    if (pos >= entries.size()) return false;
    const auto& e = *(entries.begin() + static_cast<std::ptrdiff_t>(pos++));
    key = e.key;
    next = &e.value;
    return true;
  }

  Status end_array(Status body) {
    // The binding copies the pair, so node and pos stay usable after the pop.
    auto [node, pos] = stack.back();
    stack.pop_back();
    next = nullptr;
    if (!body) return body;
    std::size_t size = items_of(*node)->size();
    if (pos < size) {
      // Reading two of three elements gives "invalid length 3, expected 2 elements in sequence"
      // for content and "invalid length 3, expected fewer elements in array" for a value tree.
      if constexpr (content)
        return std::unexpected(invalid_length(size, count_text(pos, "sequence")));
      else
        return std::unexpected(invalid_length(size, "fewer elements in array"));
    }
    return {};
  }

  Status end_object(Status body) {
    auto [node, pos] = stack.back();
    stack.pop_back();
    next = nullptr;
    if (!body) return body;
    std::size_t size = entries_of(*node)->size();
    if (pos < size) {
      if constexpr (content)
        return std::unexpected(invalid_length(size, count_text(pos, "map")));
      else
        return std::unexpected(invalid_length(size, "fewer elements in map"));
    }
    return {};
  }

  // skip checks the skipped value's depth too: a tree from outside must not
  // hide an over-deep value under a key nobody reads.
  Status skip() {
    const Node& n = take();
    if (!within_depth(n, max_depth - depth())) return std::unexpected(recursion_limit());
    return {};
  }

  Status read_value(Value& out) {
    const Node& n = take();
    // The limit covers the containers already open plus those inside n, and it is checked before
    // the copy or conversion begins.
    if (!within_depth(n, max_depth - depth())) return std::unexpected(recursion_limit());
    if constexpr (content)
      out = n.to_value();
    else
      out = n;
    return {};
  }

  Status read_content(Content& out) {
    const Node& n = take();
    if (!within_depth(n, max_depth - depth())) return std::unexpected(recursion_limit());
    if constexpr (content)
      out = n;
    else
      out = Content::from_value(n);
    return {};
  }

  Status identifier(const Node& n, const NameTable& names, std::size_t& index) {
    if (auto* s = n.if_string()) {
      auto found = names.find(*s);
      if (!found) return std::unexpected(unknown_variant(*s, names));
      index = *found;
      return {};
    }
    // Buffered content may also name a variant by its number. With two names, 0 and 1 are accepted
    // and 2 gives "invalid value: integer `2`, expected variant index 0 <= i < 2". In a value tree
    // a number is a wrong type.
    if constexpr (content) {
      if (auto* u = n.if_u64()) {
        if (*u < names.size()) {
          index = static_cast<std::size_t>(*u);
          return {};
        }
        return std::unexpected(invalid_value(found_text(Number::from_u64(*u)),
                                             "variant index 0 <= i < " + std::to_string(names.size())));
      }
    }
    return std::unexpected(invalid_type(found_text(n), "variant identifier"));
  }

  Status read_variant_identifier(const NameTable& names, std::size_t& index) {
    return identifier(take(), names, index);
  }

  std::expected<bool, Error> begin_enum(const NameTable& names, std::size_t& index) {
    const Node& n = take();
    if (auto* s = n.if_string()) {
      auto found = names.find(*s);
      if (!found) return std::unexpected(unknown_variant(*s, names));
      index = *found;
      return false;
    }
    if (auto* entries = entries_of(n)) {
      // The key is the name of the alternative, so an empty object names none and one with two
      // keys would be ambiguous; both are refused.
      if (entries->size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
      const auto& e = *entries->begin();
      auto found = names.find(e.key);
      if (!found) return std::unexpected(unknown_variant(e.key, names));
      index = *found;
      next = &e.value;
      return true;
    }
    return std::unexpected(invalid_type(found_text(n), "string or map"));
  }

  Status end_enum(Status body, bool) {
    // A failed body may have left the payload unread; dropping it keeps a later read from picking
    // it up.
    next = nullptr;
    return body;
  }

  Status read_unit() {
    const Node& n = take();
    if (n.kind() == Kind::null) return {};
    if constexpr (content) {
      // Buffered content accepts an empty map as a unit besides null; a value tree accepts null
      // alone.
      if (auto* inner = n.if_entries(); inner && inner->empty()) return {};
    }
    return std::unexpected(invalid_type(found_text(n), "unit"));
  }
};

}  // namespace

// Builds the short-lived Tree from the reader's members, in the order of its fields. The methods
// below just forward to it and hold no logic of their own.
#define OV_TREE(Node) Tree<Node>{stack_, next_, base_}

ValueReader::ValueReader(const Value& root, std::size_t depth) : next_(&root), base_(depth) {}
ValueReader::~ValueReader() = default;
std::size_t ValueReader::depth() const { return stack_.size() + base_; }
std::expected<bool, Error> ValueReader::take_null() { return OV_TREE(Value).take_null(); }
Status ValueReader::read_bool(bool& out) { return OV_TREE(Value).read_bool(out); }
Status ValueReader::read_number(Number& out, std::string_view e) { return OV_TREE(Value).read_number(out, e); }
Status ValueReader::read_string(std::string_view& out, std::string_view e) {
  return OV_TREE(Value).read_string(out, e);
}
std::expected<Form, Error> ValueReader::begin(std::string_view e, bool objects, bool arrays) {
  return OV_TREE(Value).begin(e, objects, arrays);
}
std::expected<bool, Error> ValueReader::next_element() { return OV_TREE(Value).next_element(); }
std::expected<bool, Error> ValueReader::next_key(std::string_view& key) { return OV_TREE(Value).next_key(key); }
Status ValueReader::end_array(Status body) { return OV_TREE(Value).end_array(std::move(body)); }
Status ValueReader::end_object(Status body) { return OV_TREE(Value).end_object(std::move(body)); }
Status ValueReader::skip() { return OV_TREE(Value).skip(); }
Status ValueReader::read_value(Value& out) { return OV_TREE(Value).read_value(out); }
Status ValueReader::read_content(Content& out) { return OV_TREE(Value).read_content(out); }
std::expected<bool, Error> ValueReader::begin_enum(const NameTable& n, std::size_t& i) {
  return OV_TREE(Value).begin_enum(n, i);
}
Status ValueReader::end_enum(Status body, bool had) { return OV_TREE(Value).end_enum(std::move(body), had); }
Status ValueReader::read_unit() { return OV_TREE(Value).read_unit(); }
Status ValueReader::read_variant_identifier(const NameTable& n, std::size_t& i) {
  return OV_TREE(Value).read_variant_identifier(n, i);
}

// Behaves like ValueReader except where Tree tests its content flag: variant numbers, an empty map
// as unit, the wording of length errors and the conversion in read_value and read_content.
ContentReader::ContentReader(const Content& root, std::size_t depth) : next_(&root), base_(depth) {}
ContentReader::~ContentReader() = default;
std::size_t ContentReader::depth() const { return stack_.size() + base_; }
std::expected<bool, Error> ContentReader::take_null() { return OV_TREE(Content).take_null(); }
Status ContentReader::read_bool(bool& out) { return OV_TREE(Content).read_bool(out); }
Status ContentReader::read_number(Number& out, std::string_view e) { return OV_TREE(Content).read_number(out, e); }
Status ContentReader::read_string(std::string_view& out, std::string_view e) {
  return OV_TREE(Content).read_string(out, e);
}
std::expected<Form, Error> ContentReader::begin(std::string_view e, bool objects, bool arrays) {
  return OV_TREE(Content).begin(e, objects, arrays);
}
std::expected<bool, Error> ContentReader::next_element() { return OV_TREE(Content).next_element(); }
std::expected<bool, Error> ContentReader::next_key(std::string_view& key) { return OV_TREE(Content).next_key(key); }
Status ContentReader::end_array(Status body) { return OV_TREE(Content).end_array(std::move(body)); }
Status ContentReader::end_object(Status body) { return OV_TREE(Content).end_object(std::move(body)); }
Status ContentReader::skip() { return OV_TREE(Content).skip(); }
Status ContentReader::read_value(Value& out) { return OV_TREE(Content).read_value(out); }
Status ContentReader::read_content(Content& out) { return OV_TREE(Content).read_content(out); }
std::expected<bool, Error> ContentReader::begin_enum(const NameTable& n, std::size_t& i) {
  return OV_TREE(Content).begin_enum(n, i);
}
Status ContentReader::end_enum(Status body, bool had) { return OV_TREE(Content).end_enum(std::move(body), had); }
Status ContentReader::read_unit() { return OV_TREE(Content).read_unit(); }
Status ContentReader::read_variant_identifier(const NameTable& n, std::size_t& i) {
  return OV_TREE(Content).read_variant_identifier(n, i);
}

#undef OV_TREE

// Accepts a variant without data in both spellings, "a" and {"a":null}. end_enum is called even
// when the payload is wrong, so that a text reader drops the level it entered.
Status Reader::read_unit_variant(const NameTable& names, std::size_t& index) {
  auto payload = begin_enum(names, index);
  if (!payload) return std::unexpected(std::move(payload.error()));
  Status body = *payload ? read_unit() : Status{};
  return end_enum(std::move(body), *payload);
}

// ---- typed reads

namespace {

// number: in.read_number, called directly on a text reader.
inline Status number(Reader& in, Number& n, std::string_view expected) {
  if (TextReader* const text = in.text_reader()) return text->read_number(n, expected);
  return in.read_number(n, expected);
}

}  // namespace

// Any number kind is accepted, so 1 reads as 1.0. out is left alone on failure.
Status read_f64(Reader& in, double& out) {
  Number n;
  if (auto st = number(in, n, "f64"); !st) return st;
  out = n.as_f64();
  return {};
}

Status read_f32(Reader& in, float& out) {
  Number n;
  if (auto st = number(in, n, "f32"); !st) return st;
  double d = n.as_f64();
  // Round to the nearest 32-bit float; beyond the largest finite one by
  // half a unit or more, to infinity.
  constexpr double limit = static_cast<double>(FLT_MAX) + 0x1p103;
  double m = std::fabs(d);
  // The range is settled by hand because converting a double beyond the float range is undefined.
  // 3.4028235e38 lies slightly above FLT_MAX and reads as FLT_MAX, while 3.5e38 reads as infinity.
  if (m <= static_cast<double>(FLT_MAX))
    out = static_cast<float>(d);
  else if (m < limit)
    out = std::copysign(FLT_MAX, static_cast<float>(d < 0 ? -1 : 1));
  else
    out = d < 0 ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  return {};
}

// Copies the text into out, since the view may point into the reader's scratch buffer or into the
// tree and would not last.
Status read_string(Reader& in, std::string& out) {
  std::string_view s;
  TextReader* const text = in.text_reader();
  if (auto st = text ? text->read_string(s, "a string") : in.read_string(s, "a string"); !st) return st;
  // Most text fields of a record are empty.
  if (s.empty())
    out.clear();
  else
    out.assign(s);
  return {};
}

// max bounds the target type and name is the wording used in errors. With max 255 and name "u8",
// 256 gives "invalid value: integer `256`, expected u8". A signed number is refused whatever its
// value, and 1.0 is a wrong type even though it is whole.
Status read_unsigned(Reader& in, std::uint64_t& out, std::uint64_t max, std::string_view name) {
  Number n;
  if (auto st = number(in, n, name); !st) return st;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u > max) return std::unexpected(in.locate(invalid_value(found_text(n), name)));
      out = n.u;
      return {};
    case Number::Kind::signed_integer: return std::unexpected(in.locate(invalid_value(found_text(n), name)));
    case Number::Kind::floating: return std::unexpected(in.locate(invalid_type(found_text(n), name)));
  }
  return {};
}

Status read_signed(Reader& in, std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view name) {
  Number n;
  if (auto st = number(in, n, name); !st) return st;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      // The comparison is made unsigned, so numbers above the signed range are caught before the
      // cast. It presumes that max is not negative.
      if (n.u > static_cast<std::uint64_t>(max)) return std::unexpected(in.locate(invalid_value(found_text(n), name)));
      out = static_cast<std::int64_t>(n.u);
      return {};
    case Number::Kind::signed_integer:
      if (n.i < min || n.i > max) return std::unexpected(in.locate(invalid_value(found_text(n), name)));
      out = n.i;
      return {};
    case Number::Kind::floating: return std::unexpected(in.locate(invalid_type(found_text(n), name)));
  }
  return {};
}

// ---- whole documents

std::expected<Value, Error> parse(std::string_view text, TextReader::RepeatedKeys repeated) {
  // The text needs to live for this call alone: strings are copied into the nodes, so the returned
  // value holds no views of it.
  TextReader in(text, repeated);
  Value v;
  if (auto st = in.read_value(v); !st) return std::unexpected(std::move(st.error()));
  if (auto st = in.finish(); !st) return std::unexpected(std::move(st.error()));
  return v;
}

// Takes the same grammar as parse and likewise refuses trailing text. Repeated keys cause no error
// here, because parse_any looks for them when building a Value and not for Content.
std::expected<Content, Error> parse_content(std::string_view text) {
  TextReader in(text);
  Content c;
  if (auto st = in.read_content(c); !st) return std::unexpected(std::move(st.error()));
  if (auto st = in.finish(); !st) return std::unexpected(std::move(st.error()));
  return c;
}

}  // namespace json
