// lensdb::Error: the failures of reading the lens database.
#pragma once

#include <cstdint>
#include <string>

namespace lensdb {

class Error {
 public:
  enum class Kind : std::uint8_t { Io, InvalidXml, TooLarge };

  static Error io(std::string text) { return Error(Kind::Io, std::move(text)); }
  static Error invalid_xml(std::string text) { return Error(Kind::InvalidXml, std::move(text)); }
  static Error too_large() { return Error(Kind::TooLarge, {}); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // message: "lens database: {detail}", "lens database: invalid XML:
  // {detail}" or "lens database: file too large or too deeply nested".
  std::string message() const;
  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace lensdb
