// Writing JSON: the number and string text, byte sinks (a string, the
// FNV-1a 64 hash, an output stream), and the writers that every record and
// value goes through.
//
// Writer is the event interface (begin_object, key, f64, ...). TextWriter
// turns events into compact text (no white space at all) or pretty text
// (two-space indent, ": " after keys, empty containers as {} and [], no
// final line break) and hands the bytes to a Sink; TreeWriter builds a
// json::Value, whose objects sort their keys. Records written through a
// TextWriter keep their declared key order, so hashing a record through the
// Fnv64 sink gives exactly the FNV-1a 64 of its compact text without
// building that text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace json {

// ---- number and string text

// format_f64 writes the text of a 64-bit float into `out` (at least 32
// bytes) and returns its length: the shortest digits that read back as the
// same value, in plain decimal for decimal exponents -5 to 15 ("6500.0",
// "0.00001", "1000000000000000.0"), otherwise scientific with a signed
// exponent ("1e+16", "1e-6", "2.5e-7"); "-0.0" for negative zero and
// "null" for NaN and infinities.
std::size_t format_f64(double value, char* out);
// format_f32: the same from a 32-bit float's own shortest digits (0.1f is
// "0.1"), plain decimal for decimal exponents -6 to 12.
std::size_t format_f32(float value, char* out);
std::string f64_text(double value);
std::string f32_text(float value);

// append_quoted appends `text` as a JSON string: quotation mark and
// backslash escaped with a backslash, \b \t \n \f \r, other bytes below
// 0x20 as \u00xx (lower-case hex), every other byte unchanged. Text that is
// not well-formed UTF-8 has each stray byte replaced by U+FFFD, so that the
// reader, which refuses such text, reads back whatever was written.
void append_quoted(std::string& out, std::string_view text);

// ---- sinks

// Sink receives the bytes of a text writer, in order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// StringSink appends to a string.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

inline constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t fnv_prime = 0x100000001b3ull;

// Fnv64 folds every byte into an FNV-1a 64 state and keeps nothing else.
class Fnv64 final : public Sink {
 public:
  explicit Fnv64(std::uint64_t state = fnv_offset_basis) : state_(state) {}
  void write(std::string_view bytes) override {
    std::uint64_t h = state_;
    for (unsigned char c : bytes) h = (h ^ c) * fnv_prime;
    state_ = h;
  }
  std::uint64_t value() const { return state_; }

 private:
  std::uint64_t state_;
};

// fnv1a64: the FNV-1a 64 hash of `bytes` (the offset basis for none).
inline std::uint64_t fnv1a64(std::string_view bytes) {
  Fnv64 h;
  h.write(bytes);
  return h.value();
}

// StreamSink writes to an output stream; after the stream fails it writes
// nothing more and ok() is false.
class StreamSink final : public Sink {
 public:
  explicit StreamSink(std::ostream& os) : os_(os) {}
  void write(std::string_view bytes) override;
  bool ok() const { return ok_; }

 private:
  std::ostream& os_;
  bool ok_ = true;
};

// ---- writers

class Writer {
 public:
  virtual ~Writer() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void u64(std::uint64_t u) = 0;
  virtual void i64(std::int64_t i) = 0;
  // f64 and f32 write null for NaN and infinities.
  virtual void f64(double d) = 0;
  virtual void f32(float f) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  // key precedes each member's value inside an object.
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  // enter_shared / leave_shared: around a record held by a shared pointer.
  // A writer that has taken in the same record before (a checker) may
  // answer false to enter_shared to have it left out; leave_shared then
  // does not follow.
  virtual bool enter_shared(const void*) { return true; }
  virtual void leave_shared(const void*) {}

  // value writes a whole value tree (object keys in the tree's order).
  void value(const Value& v);
};

// TextWriter: compact or pretty JSON text into a sink. Bytes are gathered
// in a small buffer and passed on by flush() and by the destructor.
class TextWriter final : public Writer {
 public:
  enum class Layout : std::uint8_t { compact, pretty };
  explicit TextWriter(Sink& sink, Layout layout = Layout::compact);
  ~TextWriter() override;
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void flush();

  void null() override;
  void boolean(bool b) override;
  void u64(std::uint64_t u) override;
  void i64(std::int64_t i) override;
  void f64(double d) override;
  void f32(float f) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;

 private:
  void put(std::string_view bytes) {
    if (bytes.size() <= sizeof buf_ - n_) {
      std::memcpy(buf_ + n_, bytes.data(), bytes.size());
      n_ += bytes.size();
    } else {
      put_long(bytes);
    }
  }
  void put_long(std::string_view bytes);
  void put(char c) {
    if (n_ == sizeof buf_) flush();
    buf_[n_++] = c;
  }
  void put_quoted(std::string_view s);
  void before_value();
  void newline_indent(std::size_t level);

  Sink& sink_;
  Layout layout_;
  bool after_key_ = false;
  std::vector<bool> first_;  // per open container: no entry written yet
  std::size_t n_ = 0;
  char buf_[512];
};

// TreeWriter builds a value tree from the events.
class TreeWriter final : public Writer {
 public:
  TreeWriter();
  ~TreeWriter() override;
  // take returns the finished value (null when nothing was written).
  Value take();

  void null() override;
  void boolean(bool b) override;
  void u64(std::uint64_t u) override;
  void i64(std::int64_t i) override;
  void f64(double d) override;
  void f32(float f) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;

 private:
  struct Frame {
    bool object = false;
    Array items;
    std::vector<Member> members;
    std::string key;
  };
  void add(Value v);
  std::vector<Frame> stack_;
  Value root_;
};

// ---- whole values

// to_text / to_pretty / hash64 / write_stream for value trees are the
// templates of json/record.hpp (json::to_text(value) etc.).

}  // namespace json
