#include "json/error.hpp"

namespace json {

std::string Error::message() const {
  if (!has_position()) return reason_;
  return reason_ + " at line " + std::to_string(line_) + " column " + std::to_string(column_);
}

}  // namespace json
