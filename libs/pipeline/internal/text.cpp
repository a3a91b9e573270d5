/*
 * Writes a double as text through to_chars, with NaN and the infinities answered first.
 */
#include "pipeline/internal/text.hpp"

#include <charconv>
#include <cmath>

namespace pipeline::internal {

std::string num(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // 1e+20 already has its e; 42 becomes 42.0.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace pipeline::internal
