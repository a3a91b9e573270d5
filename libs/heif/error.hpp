// heif::Error, the error of the HEIF front end.
#pragma once

#include <cstdint>
#include <string>

namespace heif {

class Error {
 public:
  // Refused: a decode stopped for the work it asked (past its processor
  // time); Cancelled: one its work's cancel stopped.
  enum class Kind : std::uint8_t { Unsupported, Limit, Malformed, Refused, Cancelled };

  static Error unsupported(std::string text) { return Error(Kind::Unsupported, std::move(text)); }
  static Error limit(std::string text) { return Error(Kind::Limit, std::move(text)); }
  static Error malformed(std::string text) { return Error(Kind::Malformed, std::move(text)); }
  static Error refused(std::string text) { return Error(Kind::Refused, std::move(text)); }
  static Error cancelled() { return Error(Kind::Cancelled, "cancelled"); }
  // zero_dimension and pixel_limit: the two size refusals of the front end.
  static Error zero_dimension() { return malformed("malformed file: image has a zero dimension"); }
  static Error pixel_limit(std::uint64_t pixels, std::uint64_t limit) {
    return Error::limit("image would be " + std::to_string(pixels) + " pixels, above the " + std::to_string(limit) +
                        " pixel limit");
  }

  Kind kind() const { return kind_; }
  // message is the text.
  const std::string& message() const { return text_; }
  bool operator==(const Error&) const = default;

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace heif
