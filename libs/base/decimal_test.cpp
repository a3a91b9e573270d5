/*
 * Runs texts through base::parse_decimal and checks the result in three ways: a table compares
 * values and refusals, a second test reads the sign bit, and a third compares bit patterns. The
 * table alone cannot cover the last two, because == treats -0.0 and 0.0 as equal.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "base/decimal.hpp"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct DecimalCase {
  std::string text;
  std::optional<double> want;  // none: refused; NaN: not-a-number
};

TEST(ParseDecimal, ReadsTheDecimalFormsAndRefusesTheRest) {
  // Pushes a digit 400 places away from the point, so the exponent alone misleads: "1" + zeros +
  // "e-10" is 1e390 and still infinity.
  const std::string zeros(400, '0');
  const DecimalCase cases[] = {
      {"0", 0.0},
      {"42", 42.0},
      {"+1.5", 1.5},
      {"-2.25", -2.25},
      {"5.", 5.0},
      {".5", 0.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1.5E-2", 0.015},
      {"2e+2", 200.0},
      {"007", 7.0},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"INF", kInf},
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      // Beyond a double's range: infinity or zero by the decimal magnitude,
      // whatever the sign of the exponent alone would suggest.
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"0." + zeros + "1", 0.0},
      {"1" + zeros + "e-10", kInf},
      {"0.0001e313", kInf},
      {"0.0001e312", 1e308},
      {"1" + zeros, kInf},
      {"1e99999999999999999999", kInf},
      {"1e-99999999999999999999", 0.0},
      // Refused.
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {".", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {".e5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"in", std::nullopt},
      {"1f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    const auto got = base::parse_decimal(c.text);
    // An ASSERT returns from the test, so the first mismatch ends the table, and the dereferences
    // below run only when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!c.want) continue;
    // NaN compares unequal even to itself, so it needs its own check.
    if (std::isnan(*c.want)) {
      EXPECT_TRUE(std::isnan(*got));
    } else {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

TEST(ParseDecimal, TheSignReachesZeroAndNotANumber) {
  EXPECT_TRUE(std::signbit(*base::parse_decimal("-0")));
  // This takes the out-of-range path, where the magnitude becomes 0.0 before the sign is applied.
  EXPECT_TRUE(std::signbit(*base::parse_decimal("-1e-400")));
  EXPECT_FALSE(std::signbit(*base::parse_decimal("+0")));
  EXPECT_TRUE(std::signbit(*base::parse_decimal("-nan")));
  EXPECT_FALSE(std::signbit(*base::parse_decimal("nan")));
}

TEST(ParseDecimal, ReadsTheNearestDouble) {
  // The usual decimal forms of a few doubles read back exactly.
  for (double v : {0.1, 1.0 / 3.0, 6.02214076e23, 4.9406564584124654e-324, 1.7976931348623157e308}) {
    char buf[64];
    // Seventeen significant digits identify every double uniquely. The list includes the smallest
    // subnormal and the largest finite value, so both ends of the range must read without being
    // taken as out of range.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*base::parse_decimal(buf)), std::bit_cast<std::uint64_t>(v)) << buf;
  }
}

}  // namespace
