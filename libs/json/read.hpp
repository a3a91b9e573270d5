// Reading JSON: one pull interface, json::Reader, over the three input kinds
// (JSON text, a value tree, buffered content), and the error texts that
// record readers give.
//
// The record readers of json/record.hpp drive a Reader; custom codecs may
// call it directly. Every call either consumes the value it asks for or
// fails with an Error. Errors read from text carry the line and column; the
// wording differs between input kinds only where noted below.
//
// TextReader is strict RFC 8259: UTF-8 strings, integers kept exact in 64
// bits (non-negative ones unsigned, negative ones signed, "-0" a float),
// every other number a correctly rounded 64-bit float, nesting limited to
// max_depth (128) arrays and objects ("recursion limit exceeded"). It never
// throws and never reads outside its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace json {

// Number: a number as read, in its own kind.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  static Number from_u64(std::uint64_t v) { return Number{Kind::unsigned_integer, v, 0, 0.0}; }
  static Number from_i64(std::int64_t v) { return Number{Kind::signed_integer, 0, v, 0.0}; }
  static Number from_f64(double v) { return Number{Kind::floating, 0, 0, v}; }
  // as_f64: the value as a 64-bit float (large integers rounded).
  double as_f64() const;
};

// NameTable: the names of an enumeration or of the alternatives of a tagged
// record, in declared order, plus extra names accepted on reading.
class NameTable {
 public:
  NameTable() = default;
  // add appends a name; its index is the position in declared order.
  void add(std::string name);
  // add_alias makes `alias` read as the name at `index`; aliases are not
  // listed in errors.
  void add_alias(std::string alias, std::size_t index);
  std::optional<std::size_t> find(std::string_view name) const;
  std::size_t size() const { return names_.size(); }
  const std::string& name(std::size_t index) const { return names_[index]; }
  // expected_text: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
  std::string expected_text() const;

 private:
  std::vector<std::string> names_;
  std::vector<std::pair<std::string, std::size_t>> aliases_;
};

// ---- error texts

// Descriptions of a value found where another was expected.
std::string found_text(const Number& n);   // "integer `5`", "floating point `1.5`"
std::string found_text(std::string_view s);  // "string \"abc\""
std::string found_text(const Value& v);    // also "null", "boolean `true`", "sequence", "map"
std::string found_text(const Content& c);

// "invalid type: {found}, expected {expected}"
Error invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
Error invalid_value(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}"
Error invalid_length(std::size_t length, std::string_view expected);
// "missing field `{key}`"
Error missing_field(std::string_view key);
// "duplicate field `{key}`"
Error duplicate_field(std::string_view key);
// "unknown variant `{name}`, expected {names.expected_text()}"
Error unknown_variant(std::string_view name, const NameTable& names);
// "recursion limit exceeded"
Error recursion_limit();

// ---- the reader interface

// Form of a record or tagged value: an object or an array of its fields.
enum class Form : std::uint8_t { object, array };

class TextReader;

class Reader {
 public:
  enum class Input : std::uint8_t { text, value, content };
  virtual ~Reader() = default;
  virtual Input input() const = 0;
  // text_reader: this reader as a text reader, or null; the record readers
  // use it to read text without a call through the interface.
  TextReader* text_reader() const { return text_; }
  // depth: arrays and objects entered and not yet ended.
  virtual std::size_t depth() const = 0;

  // take_null consumes a null and returns true; for any other value it
  // consumes nothing and returns false.
  [[nodiscard]] virtual std::expected<bool, Error> take_null() = 0;
  // The scalar reads fail with the invalid-type error naming `expected`
  // when the value has another type ("a boolean" for read_bool).
  [[nodiscard]] virtual Status read_bool(bool& out) = 0;
  [[nodiscard]] virtual Status read_number(Number& out, std::string_view expected) = 0;
  // read_string: `out` stays valid until the next call on the reader.
  [[nodiscard]] virtual Status read_string(std::string_view& out, std::string_view expected) = 0;

  // begin enters an object (when `objects`) or an array (when `arrays`);
  // any other value fails with the invalid-type error naming `expected`.
  [[nodiscard]] virtual std::expected<Form, Error> begin(std::string_view expected, bool objects, bool arrays) = 0;
  // next_element: true when the array holds another element, which is then
  // the next value to read.
  [[nodiscard]] virtual std::expected<bool, Error> next_element() = 0;
  // next_key: true with the next key of the object; its value must then be
  // entered with enter_value and read or skipped. `key` stays valid until
  // the next call on the reader.
  [[nodiscard]] virtual std::expected<bool, Error> next_key(std::string_view& key) = 0;
  [[nodiscard]] virtual Status enter_value() = 0;
  // end_array / end_object close the container entered last. `body` is the
  // outcome of reading its contents: when it failed, that error is returned
  // (a text reader adds the position where it stands). When the caller
  // stopped before the end of an array, the array is too long:
  // "trailing characters" from text, "invalid length N, expected fewer
  // elements in array" from a value tree, "invalid length N, expected K
  // elements in sequence" from buffered content.
  [[nodiscard]] virtual Status end_array(Status body) = 0;
  [[nodiscard]] virtual Status end_object(Status body) = 0;

  // skip consumes one value of any kind.
  [[nodiscard]] virtual Status skip() = 0;
  // skip_read_before: skip, for a value whose text the caller has read
  // whole before and which lies at `text`, a view of the reader's own
  // input: a text reader standing there steps over it without reading it
  // again; any other reader, or one standing elsewhere, skips as usual.
  [[nodiscard]] virtual Status skip_read_before(std::string_view /*text*/) { return skip(); }
  // text_ahead: for a text reader, its input from the next value on (white
  // space before it skipped), so that a caller can tell a value it has read
  // before by its bytes and step over it with skip_read_before; empty for
  // other readers.
  virtual std::string_view text_ahead() { return {}; }
  // read_value / read_content consume one value of any kind into a tree.
  [[nodiscard]] virtual Status read_value(Value& out) = 0;
  [[nodiscard]] virtual Status read_content(Content& out) = 0;

  // begin_enum starts an externally tagged value: a string naming the
  // alternative (returns false: no payload), or an object with exactly one
  // key naming it, whose value is then the next value to read (returns
  // true). end_enum must follow, with the outcome of reading the payload.
  [[nodiscard]] virtual std::expected<bool, Error> begin_enum(const NameTable& names, std::size_t& index) = 0;
  [[nodiscard]] virtual Status end_enum(Status body, bool had_payload) = 0;
  // read_unit reads the payload of an alternative without data: null (from
  // buffered content also {}); otherwise the invalid-type error expecting
  // "unit".
  [[nodiscard]] virtual Status read_unit() = 0;
  // read_unit_variant reads an enumeration written as a name: a string, or
  // an object whose one key is the name and whose value is null.
  [[nodiscard]] Status read_unit_variant(const NameTable& names, std::size_t& index);
  // read_variant_identifier reads the tag of a tagged record: a string
  // (from buffered content also an index); otherwise the invalid-type
  // error expecting "variant identifier".
  [[nodiscard]] virtual Status read_variant_identifier(const NameTable& names, std::size_t& index) = 0;

  // locate adds the reader's position to an error that has none (text
  // only); the record readers call it for errors they make themselves.
  virtual Error locate(Error error) = 0;

 protected:
  Reader() = default;
  explicit Reader(TextReader* text) : text_(text) {}
  // A copy reads through the interface; an assigned reader keeps its own.
  Reader(const Reader&) {}
  Reader& operator=(const Reader&) { return *this; }

 private:
  TextReader* text_ = nullptr;
};

// TextReader reads JSON text.
class TextReader final : public Reader {
 public:
  // What an object read into a value tree does with a repeated key.
  enum class RepeatedKeys : std::uint8_t { last_wins, refuse };
  explicit TextReader(std::string_view text, RepeatedKeys repeated = RepeatedKeys::last_wins);
  // A reader of values that lie `depth` containers deep in a larger text
  // (the depth limit counts those containers too).
  TextReader(std::string_view text, RepeatedKeys repeated, std::size_t depth);

  // offset: where the reader stands in its text.
  std::size_t offset() const { return i_; }
  // unplaced: from now on its errors name no line and column, which are
  // counted from the start of the text: a reader whose errors nobody sees
  // (a guess at where records start in a large text) fails at once.
  void unplaced() { placed_ = false; }
  // seek: the next value is read from `offset`; only between values (no
  // container open).
  void seek(std::size_t offset);

  // finish: only white space may follow the value read ("trailing
  // characters").
  [[nodiscard]] Status finish();

  Input input() const override { return Input::text; }
  std::size_t depth() const override { return base_ + first_.size(); }
  std::expected<bool, Error> take_null() override;
  Status read_bool(bool& out) override;
  Status read_number(Number& out, std::string_view expected) override;
  Status read_string(std::string_view& out, std::string_view expected) override;
  std::expected<Form, Error> begin(std::string_view expected, bool objects, bool arrays) override;
  std::expected<bool, Error> next_element() override;
  std::expected<bool, Error> next_key(std::string_view& key) override;
  Status enter_value() override;
  Status end_array(Status body) override;
  Status end_object(Status body) override;
  Status skip() override;
  Status skip_read_before(std::string_view text) override;
  std::string_view text_ahead() override;
  Status read_value(Value& out) override;
  Status read_content(Content& out) override;
  std::expected<bool, Error> begin_enum(const NameTable& names, std::size_t& index) override;
  Status end_enum(Status body, bool had_payload) override;
  Status read_unit() override;
  Status read_variant_identifier(const NameTable& names, std::size_t& index) override;
  Error locate(Error error) override;

  // ahead: text_ahead, inline (the text from the next token on).
  std::string_view ahead() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
    return std::string_view(s_.data() + i_, s_.size() - i_);
  }
  // step: moves over the first `n` bytes of what ahead() answered last,
  // which the caller has read as whole tokens.
  void step(std::size_t n) { i_ += n; }

 private:
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int peek_ws();
  Error error_at(std::size_t index, std::string reason) const;
  Error error(std::string reason) const { return error_at(i_, std::move(reason)); }
  Error peek_error(std::string reason) const { return error_at(i_ + 1 < s_.size() ? i_ + 1 : s_.size(), std::move(reason)); }
  Status ident(std::string_view rest);
  Status parse_string(std::string_view& out);
  Status parse_number(bool positive, Number& out, bool need_value);
  Error invalid_type_here(std::string_view expected);
  Status parse_escape();
  Status decode_hex(std::uint32_t& out);
  Status enter();
  Status close_array();
  Status close_object();
  // parse_any reads one value into *out, or skips it when out is null.
  template <class Node>
  Status parse_any(Node* out);

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t base_ = 0;  // containers around the text
  RepeatedKeys repeated_;
  bool placed_ = true;  // errors name their line and column
  std::vector<bool> first_;  // per open container: no entry seen yet
  std::string scratch_;
  // The members and elements of the containers being read into trees, the
  // innermost last: each container takes its own in one allocation when it
  // closes, so reading a tree doesn't grow a vector per container.
  std::vector<Member> members_;
  std::vector<Value> elements_;
  std::vector<Entry> entries_;
  std::vector<Content> items_;
  template <class Node>
  auto& slots();
  template <class Node>
  std::vector<Node>& nodes();
};

// ValueReader reads a value tree. Its errors carry no position; trees deeper
// than max_depth are refused with "recursion limit exceeded".
class ValueReader final : public Reader {
 public:
  explicit ValueReader(const Value& root, std::size_t depth = 0);
  ~ValueReader() override;

  Input input() const override { return Input::value; }
  std::size_t depth() const override;
  std::expected<bool, Error> take_null() override;
  Status read_bool(bool& out) override;
  Status read_number(Number& out, std::string_view expected) override;
  Status read_string(std::string_view& out, std::string_view expected) override;
  std::expected<Form, Error> begin(std::string_view expected, bool objects, bool arrays) override;
  std::expected<bool, Error> next_element() override;
  std::expected<bool, Error> next_key(std::string_view& key) override;
  Status enter_value() override { return {}; }
  Status end_array(Status body) override;
  Status end_object(Status body) override;
  Status skip() override;
  Status read_value(Value& out) override;
  Status read_content(Content& out) override;
  std::expected<bool, Error> begin_enum(const NameTable& names, std::size_t& index) override;
  Status end_enum(Status body, bool had_payload) override;
  Status read_unit() override;
  Status read_variant_identifier(const NameTable& names, std::size_t& index) override;
  Error locate(Error error) override { return error; }

 private:
  std::vector<std::pair<const Value*, std::size_t>> stack_;
  const Value* next_;
  std::size_t base_;
};

// ContentReader reads buffered content; repeated keys reach the record
// readers, which refuse them.
class ContentReader final : public Reader {
 public:
  explicit ContentReader(const Content& root, std::size_t depth = 0);
  ~ContentReader() override;

  Input input() const override { return Input::content; }
  std::size_t depth() const override;
  std::expected<bool, Error> take_null() override;
  Status read_bool(bool& out) override;
  Status read_number(Number& out, std::string_view expected) override;
  Status read_string(std::string_view& out, std::string_view expected) override;
  std::expected<Form, Error> begin(std::string_view expected, bool objects, bool arrays) override;
  std::expected<bool, Error> next_element() override;
  std::expected<bool, Error> next_key(std::string_view& key) override;
  Status enter_value() override { return {}; }
  Status end_array(Status body) override;
  Status end_object(Status body) override;
  Status skip() override;
  Status read_value(Value& out) override;
  Status read_content(Content& out) override;
  std::expected<bool, Error> begin_enum(const NameTable& names, std::size_t& index) override;
  Status end_enum(Status body, bool had_payload) override;
  Status read_unit() override;
  Status read_variant_identifier(const NameTable& names, std::size_t& index) override;
  Error locate(Error error) override { return error; }

 private:
  std::vector<std::pair<const Content*, std::size_t>> stack_;
  const Content* next_;
  std::size_t base_;
};

// ---- typed reads shared by the codecs

[[nodiscard]] Status read_f64(Reader& in, double& out);
[[nodiscard]] Status read_f32(Reader& in, float& out);
[[nodiscard]] Status read_string(Reader& in, std::string& out);
// read_unsigned / read_signed: a JSON integer within [min, max]; `name` is
// the type's name in errors ("u32", "i64").
[[nodiscard]] Status read_unsigned(Reader& in, std::uint64_t& out, std::uint64_t max, std::string_view name);
[[nodiscard]] Status read_signed(Reader& in, std::int64_t& out, std::int64_t min, std::int64_t max,
                                 std::string_view name);

// ---- whole documents

// parse reads one JSON text into a value tree. Of repeated keys the last
// one wins unless `repeated` is refuse ("duplicate field `k`").
[[nodiscard]] std::expected<Value, Error> parse(std::string_view text,
                                                TextReader::RepeatedKeys repeated = TextReader::RepeatedKeys::last_wins);
// parse_content reads one JSON text as buffered content.
[[nodiscard]] std::expected<Content, Error> parse_content(std::string_view text);

}  // namespace json
