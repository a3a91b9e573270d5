#include "base/decimal.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

namespace base {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_word(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != word[i]) return false;
  }
  return true;
}

// True when a well-formed number that std::from_chars found out of range is
// too large (rather than too small): the position of its first non-zero
// digit relative to the point, plus its exponent, is above zero.
bool beyond_largest(std::string_view body) {
  const std::size_t e = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e);
  long long exp10 = 0;
  if (e != std::string_view::npos) {
    std::string_view ex = body.substr(e + 1);
    const bool negative = !ex.empty() && ex[0] == '-';
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    for (char c : ex) {
      exp10 = exp10 * 10 + (c - '0');
      // Far beyond any double either way, and still far from overflowing.
      if (exp10 > 1'000'000'000LL) break;
    }
    if (negative) exp10 = -exp10;
  }
  const std::size_t point = mantissa.find('.') == std::string_view::npos ? mantissa.size() : mantissa.find('.');
  long long magnitude = 0;
  for (std::size_t k = 0; k < mantissa.size(); ++k) {
    if (mantissa[k] >= '1' && mantissa[k] <= '9') {
      magnitude = k < point ? static_cast<long long>(point - k) : -static_cast<long long>(k - point) + 1;
      break;
    }
  }
  return magnitude + exp10 > 0;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  double v = 0;
  if (is_word(body, "inf") || is_word(body, "infinity")) {
    v = std::numeric_limits<double>::infinity();
  } else if (is_word(body, "nan")) {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // The shape first: std::from_chars alone would also take "nan(...)" and
    // leave a second sign to fail only by accident.
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      v = beyond_largest(body) ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

}  // namespace base
