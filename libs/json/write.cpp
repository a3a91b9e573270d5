/*
 * Turns numbers, strings and value trees into JSON text, and builds value trees from the same
 * write events. Numbers are split into shortest digits and an exponent and then laid out; strings
 * are passed on in runs between escapes. TextWriter gathers the pieces in a fixed buffer for its
 * sink and keeps one flag per open container to place commas and indentation. TreeWriter keeps a
 * stack of frames and attaches each finished value to the frame on top. Both need balanced calls:
 * an end call or a key requires an open container.
 */
#include "json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ostream>

#include "json/internal/utf8.hpp"

namespace json {

namespace {

// Lays out digits d1..dn (no trailing zeros) with decimal exponent r of d1.
std::size_t lay_out(bool negative, const char* digits, int n, int r, int lo, int hi, char* out) {
  char* p = out;
  if (negative) *p++ = '-';
  if (r >= lo && r <= hi) {
    // All digits lie before the point. 3e10f has the digit 3, n = 1 and r = 10, so ten zeros
    // follow: 30000000000.0.
    if (r >= n - 1) {
      std::memcpy(p, digits, static_cast<std::size_t>(n));
      p += n;
      for (int k = 0; k < r - n + 1; ++k) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    } else if (r >= 0) {
      // The point falls inside the digits: 1275 with r = 1 is 12.75.
      std::memcpy(p, digits, static_cast<std::size_t>(r + 1));
      p += r + 1;
      *p++ = '.';
      std::memcpy(p, digits + r + 1, static_cast<std::size_t>(n - r - 1));
      p += n - r - 1;
    } else {
      *p++ = '0';
      *p++ = '.';
      // r = -5 puts four zeros between the point and the first digit: 0.00001.
      for (int k = 0; k < -r - 1; ++k) *p++ = '0';
      std::memcpy(p, digits, static_cast<std::size_t>(n));
      p += n;
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = r > 0 ? '+' : '-';
    // r is not 0 here, since both callers' plain ranges include 0. Writing the exponent as an
    // integer avoids the padding of scientific std::to_chars: 1e-6, not 1e-06.
    int e = r < 0 ? -r : r;
    auto res = std::to_chars(p, p + 8, e);
    p = res.ptr;
  }
  return static_cast<std::size_t>(p - out);
}

// Splits the scientific text of std::to_chars ("6.5e+03") into digits and
// exponent, then lays them out.
template <class F>
std::size_t format_float(F value, int lo, int hi, char* out) {
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return 4;
  }
  if (value == 0) {
    if (std::signbit(value)) {
      std::memcpy(out, "-0.0", 4);
      return 4;
    }
    std::memcpy(out, "0.0", 3);
    return 3;
  }
  bool negative = std::signbit(value);
  F magnitude = negative ? -value : value;
  // Whole numbers below 2^53 (2^24 for 32-bit floats) are exact, and their
  // shortest digits are the integer's own, in plain notation: 6500.0.
  constexpr F exact_limit = sizeof(F) == 8 ? F(9007199254740992.0) : F(16777216.0);
  // The results match the layout of lay_out, because the limits have decimal exponents 15 and 7,
  // within the plain ranges.
  if (magnitude < exact_limit && magnitude == std::trunc(magnitude)) {
    char* p = out;
    if (negative) *p++ = '-';
    p = std::to_chars(p, p + 24, static_cast<std::uint64_t>(magnitude)).ptr;
    *p++ = '.';
    *p++ = '0';
    return static_cast<std::size_t>(p - out);
  }
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific);
  const char* end = res.ptr;
  char digits[32];
  int n = 0;
  const char* p = sci;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (p < end && *p != 'e') digits[n++] = *p++;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  int r = 0;
  if (p < end && *p == 'e') {
    ++p;
    bool neg_exp = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // std::from_chars accepts a minus but no plus, so the sign was stepped over above; "03" reads
    // as 3.
    std::from_chars(p, end, r);
    if (neg_exp) r = -r;
  }
  return lay_out(negative, digits, n, r, lo, hi, out);
}

}  // namespace

// The longest text takes 24 bytes, such as a sign, 17 digits, a point and e-308.
std::size_t format_f64(double value, char* out) { return format_float(value, -5, 15, out); }
std::size_t format_f32(float value, char* out) { return format_float(value, -6, 12, out); }

std::string f64_text(double value) {
  char buf[40];
  return std::string(buf, format_f64(value, buf));
}

std::string f32_text(float value) {
  char buf[40];
  return std::string(buf, format_f32(value, buf));
}

namespace {

inline bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Writes the escape of one byte into `out`; returns its length.
inline std::size_t escape(unsigned char c, char* out) {
  static constexpr char hex[] = "0123456789abcdef";
  out[0] = '\\';
  switch (c) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case 0x08: out[1] = 'b'; return 2;
    case 0x09: out[1] = 't'; return 2;
    case 0x0a: out[1] = 'n'; return 2;
    case 0x0c: out[1] = 'f'; return 2;
    case 0x0d: out[1] = 'r'; return 2;
    default:
      out[1] = 'u';
      out[2] = '0';
      out[3] = '0';
      out[4] = hex[c >> 4];
      out[5] = hex[c & 15];
      return 6;
  }
}

}  // namespace

// Passes `text` to `put` in runs, with escapes, and with U+FFFD in place
// of each byte that does not belong to well-formed UTF-8.
template <class Put>
void quote(std::string_view text, Put&& put) {
  static constexpr std::string_view replacement = "\xef\xbf\xbd";
  put(std::string_view("\"", 1));
  // Bytes from run up to i have been checked but not passed on, and can go out unchanged.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = internal::utf8_length(text, i);
      if (len != 0) {
        i += len;
        continue;
      }
      put(text.substr(run, i - run));
      put(replacement);
      // Just one byte is skipped, so two stray bytes in a row give two replacements.
      run = ++i;
      continue;
    }
    if (!needs_escape(c)) {
      ++i;
      continue;
    }
    put(text.substr(run, i - run));
    char e[8];
    // The piece points into a local array, so put must take the bytes before it returns.
    put(std::string_view(e, escape(c, e)));
    run = ++i;
  }
  put(text.substr(run));
  put(std::string_view("\"", 1));
}

void append_quoted(std::string& out, std::string_view text) {
  quote(text, [&](std::string_view piece) { out.append(piece); });
}

void StreamSink::write(std::string_view bytes) {
  // A failed stream stays cut off even if its state is cleared later, so no text follows a gap.
  if (!ok_) return;
  os_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!os_) ok_ = false;
}

// ---- Writer

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null: null(); return;
    case Kind::boolean: boolean(*v.if_bool()); return;
    case Kind::unsigned_integer: u64(*v.if_u64()); return;
    case Kind::signed_integer: i64(*v.if_i64()); return;
    case Kind::floating: f64(*v.if_f64()); return;
    case Kind::string: string(*v.if_string()); return;
    case Kind::array:
      begin_array();
      for (const Value& e : *v.if_array()) value(e);
      end_array();
      return;
    case Kind::object:
      begin_object();
      for (const Member& m : *v.if_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

// ---- TextWriter

TextWriter::TextWriter(Sink& sink, Layout layout) : sink_(sink), layout_(layout) {}

// The last bytes leave here, so the sink must outlive the writer.
TextWriter::~TextWriter() { flush(); }

void TextWriter::flush() {
  if (n_ == 0) return;
  sink_.write(std::string_view(buf_, n_));
  n_ = 0;
}

void TextWriter::put_long(std::string_view bytes) {
  // Flushing first keeps the byte order. With 500 bytes waiting, a piece of 20 sends the 500 on
  // and then starts the empty buffer; a piece of 512 or more goes straight to the sink.
  flush();
  if (bytes.size() >= sizeof buf_) {
    sink_.write(bytes);
    return;
  }
  std::memcpy(buf_ + n_, bytes.data(), bytes.size());
  n_ += bytes.size();
}

void TextWriter::put_quoted(std::string_view s) {
  quote(s, [&](std::string_view piece) { put(piece); });
}

void TextWriter::newline_indent(std::size_t level) {
  put('\n');
  for (std::size_t k = 0; k < level; ++k) put(std::string_view("  ", 2));
}

// Writes what separates a value from the one before. After a key nothing is due, as key() has
// already written comma and indent; in an array the flag on top of first_ tells whether a comma is
// needed; at top level nothing is written.
void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) put(',');
  if (layout_ == Layout::pretty) newline_indent(first_.size());
  first_.back() = false;
}

void TextWriter::null() {
  before_value();
  put(std::string_view("null", 4));
}

void TextWriter::boolean(bool b) {
  before_value();
  if (b)
    put(std::string_view("true", 4));
  else
    put(std::string_view("false", 5));
}

void TextWriter::u64(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void TextWriter::i64(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void TextWriter::f64(double d) {
  before_value();
  char buf[40];
  put(std::string_view(buf, format_f64(d, buf)));
}

void TextWriter::f32(float f) {
  before_value();
  char buf[40];
  put(std::string_view(buf, format_f32(f, buf)));
}

void TextWriter::string(std::string_view s) {
  before_value();
  put_quoted(s);
}

void TextWriter::begin_array() {
  before_value();
  put('[');
  // Pushed after before_value, which must still look at the enclosing container's flag.
  first_.push_back(true);
}

void TextWriter::end_array() {
  bool empty = first_.back();
  first_.pop_back();
  // The level is taken after the pop, so the bracket lines up with the line that opened it; an
  // empty array stays [].
  if (layout_ == Layout::pretty && !empty) newline_indent(first_.size());
  put(']');
}

void TextWriter::begin_object() {
  before_value();
  put('{');
  first_.push_back(true);
}

void TextWriter::key(std::string_view k) {
  if (!first_.back()) put(',');
  if (layout_ == Layout::pretty) newline_indent(first_.size());
  first_.back() = false;
  put_quoted(k);
  if (layout_ == Layout::pretty)
    put(std::string_view(": ", 2));
  else
    put(':');
  after_key_ = true;
}

void TextWriter::end_object() {
  bool empty = first_.back();
  first_.pop_back();
  if (layout_ == Layout::pretty && !empty) newline_indent(first_.size());
  put('}');
}

// ---- TreeWriter

TreeWriter::TreeWriter() = default;
TreeWriter::~TreeWriter() = default;

// Call this after the last end call: a container still open is not yet in root_.
Value TreeWriter::take() { return std::move(root_); }

// Hands a finished value to the innermost open container. In an object it uses up the key from the
// last key() call; with nothing open it becomes the root, replacing an earlier one.
void TreeWriter::add(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Frame& f = stack_.back();
  if (f.object)
    f.members.push_back(Member{std::move(f.key), std::move(v)});
  else
    f.items.push_back(std::move(v));
}

void TreeWriter::null() { add(Value()); }
void TreeWriter::boolean(bool b) { add(Value(b)); }
void TreeWriter::u64(std::uint64_t u) { add(Value(u)); }
void TreeWriter::i64(std::int64_t i) { add(Value(i)); }
void TreeWriter::f64(double d) { add(Value(d)); }
void TreeWriter::f32(float f) { add(Value(f)); }
void TreeWriter::string(std::string_view s) { add(Value(s)); }

void TreeWriter::begin_array() { stack_.push_back(Frame{}); }

void TreeWriter::end_array() {
  // The items are moved out before the pop destroys their frame, and add comes after it so that
  // the array lands in its parent.
  Value v(std::move(stack_.back().items));
  stack_.pop_back();
  add(std::move(v));
}

void TreeWriter::begin_object() {
  stack_.push_back(Frame{});
  stack_.back().object = true;
}

void TreeWriter::key(std::string_view k) { stack_.back().key.assign(k); }

void TreeWriter::end_object() {
  // from_members sorts the keys and keeps the last of repeated ones, so the tree can differ in
  // order from what TextWriter writes for the same events.
  Value v(Object::from_members(std::move(stack_.back().members)));
  stack_.pop_back();
  add(std::move(v));
}

}  // namespace json
