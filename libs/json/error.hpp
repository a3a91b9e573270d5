// json::Error: why a JSON text, value tree or buffered content could not be
// read into a value or record, or why a stream write failed.
//
// The reason is one of the program's fixed texts ("missing field `x`",
// "invalid type: null, expected f64", "recursion limit exceeded" ...). When
// the input was JSON text the error also carries the line and column where
// the reader stood, and message() appends " at line L column C".
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace json {

class Error {
 public:
  Error() = default;
  explicit Error(std::string reason) : reason_(std::move(reason)) {}
  Error(std::string reason, std::uint64_t line, std::uint64_t column)
      : reason_(std::move(reason)), line_(line), column_(column) {}

  // reason is the text without the position.
  const std::string& reason() const { return reason_; }
  // has_position: the error came from JSON text and names a place in it.
  bool has_position() const { return line_ != 0; }
  // line counts from 1; column is the number of bytes before the place on
  // its line. Both are 0 when there is no position.
  std::uint64_t line() const { return line_; }
  std::uint64_t column() const { return column_; }
  void set_position(std::uint64_t line, std::uint64_t column) {
    line_ = line;
    column_ = column;
  }

  // message is the full text: the reason and, when known, the position.
  std::string message() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string reason_;
  std::uint64_t line_ = 0;
  std::uint64_t column_ = 0;
};

// Status is the result of a read or write step that yields nothing else.
using Status = std::expected<void, Error>;

}  // namespace json
