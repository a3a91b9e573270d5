#include "geocode/error.hpp"

namespace geocode {

GeocodeError GeocodeError::missing(const std::string& detail) {
  std::string text = "the place names aren't downloaded (";
  text.append(detail);
  text.push_back(')');
  return {Kind::Missing, std::move(text)};
}

}  // namespace geocode
