// The error of the place-name dataset and of the ZIP reader: the dataset is
// missing, or the data is unusable. Its display text is the message alone.
#pragma once

#include <cstdint>
#include <string>

namespace geocode {

class GeocodeError {
 public:
  enum class Kind : std::uint8_t { Missing, Invalid };

  // missing: "the place names aren't downloaded ({detail})".
  static GeocodeError missing(const std::string& detail);
  // invalid: the message as given.
  static GeocodeError invalid(std::string message) { return {Kind::Invalid, std::move(message)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  bool operator==(const GeocodeError&) const = default;

 private:
  GeocodeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace geocode
