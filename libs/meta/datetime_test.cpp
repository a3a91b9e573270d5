/*
 * Pins down the date-time value type through tables of input text and expected result. A shared
 * helper turns an optional date into a string, so accepted and refused inputs stand side by side
 * in one table. Further cases check the sub-second and number readers, the writer with its round
 * trip through the ISO reader, and the epoch arithmetic.
 */
#include "meta/datetime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using meta::datetime::DateTime;

// A refusal becomes "none", which no written date can equal, so one string comparison covers both
// outcomes.
std::string iso(const std::optional<DateTime>& d) { return d ? d->to_iso() : std::string("none"); }

TEST(DateTime, ParseExifTable) {
  // The length is given because construction from a plain literal would stop at the first NUL: 19
  // characters of date and 3 NULs make 22.
  const std::string nuls("2024:03:15 14:30:05\0\0\0", 22);
  // The input is a std::string, not a char pointer, so that the row with trailing NULs keeps its
  // full length.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"2024:03:15 14:30:05", "2024-03-15T14:30:05"},
      {"2024-03-15T14:30:05", "2024-03-15T14:30:05"},
      {"2024:03-15 14:30:05", "2024-03-15T14:30:05"},
      {"2024:03:15", "2024-03-15T00:00:00"},
      {"2024:03:15 14:30", "2024-03-15T14:30:00"},
      {"  2024:03:15 14: 30 :05 ", "2024-03-15T14:30:05"},
      {nuls, "2024-03-15T14:30:05"},
      {"2024:03:15 10:20:30:40", "2024-03-15T10:20:30"},
      {"0000:00:00 00:00:00", "none"},
      {"    :  :     :  :  ", "none"},
      {"2024:03:15 14:30:05.25", "none"},
      {"2024:03", "none"},
      {"2024:03:15:01 10:00:00", "none"},
      {"2024::15 10:00:00", "none"},
      {"2024:02:30 10:00:00", "none"},
      {"2024:03:15 24:00:00", "none"},
      {"2024:03:15 10::00", "none"},
      {"65536:01:01", "none"},
      {"", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(DateTime::parse_exif(c.in)), c.out) << c.in;
}

// The row "+18:30" is refused here although the offset reader alone takes it as 1110 minutes,
// because the range of the whole value is checked as well.
TEST(DateTime, ParseIsoTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2024", "2024-01-01T00:00:00"},
      {"2024-03", "2024-03-01T00:00:00"},
      {"2024-03-15", "2024-03-15T00:00:00"},
      {"2024-03-15T", "2024-03-15T00:00:00"},
      {"2024-03-15T14:30", "2024-03-15T14:30:00"},
      {"2024-03-15T14:30:05", "2024-03-15T14:30:05"},
      {"2024-03-15T14:30:05.123", "2024-03-15T14:30:05.123"},
      {"2024-03-15T10:20:30:40", "2024-03-15T10:20:30"},
      {"2024-03-15T14:30:05.5Z", "2024-03-15T14:30:05.500+00:00"},
      {"2024-03-15T14:30:05+05:30", "2024-03-15T14:30:05+05:30"},
      {"2024-03-15T14:30:05-0800", "2024-03-15T14:30:05-08:00"},
      {"2024-03-15T14:30+05", "2024-03-15T14:30:00+05:00"},
      {" 2024-03-15T14:30:05 ", "2024-03-15T14:30:05"},
      {"2024-02-29", "2024-02-29T00:00:00"},
      {"2000-02-29", "2000-02-29T00:00:00"},
      {"2024-12-31T23:59:60", "2024-12-31T23:59:60"},
      // refusals
      {"2024-03-15T14", "none"},
      {"2024-03-15 14:30:00", "none"},
      {"2024-03-15T14:30:00,5", "none"},
      {"2024-03-15T14:30:05+18:30", "none"},
      {"2024-03-15T14:30:05+19:00", "none"},
      {"2024-03-15T14:30:05z", "none"},
      {"2023-02-29", "none"},
      {"1900-02-29", "none"},
      {"0000-01-01", "none"},
      {"2024-03-15-01", "none"},
      {"-2024", "none"},
      {"", "none"},
      {"2024-13", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(DateTime::parse_iso(c.in)), c.out) << c.in;
}

TEST(DateTime, ParseOffsetTable) {
  struct Case {
    const char* in;
    std::optional<int> out;
  } cases[] = {
      {"Z", 0},          {"+00:00", 0},     {"+05:30", 330},   {"-0800", -480},  {"+05", 300},
      {"+5", 300},       {"-12", -720},     {"+18:30", 1110},  {"+18:59", 1139}, {" +01:00 ", 60},
      {"z", std::nullopt}, {"+", std::nullopt}, {"+19:00", std::nullopt}, {"+05:60", std::nullopt},
      {"+05:30:00", std::nullopt}, {"05:00", std::nullopt}, {"", std::nullopt}, {"+0a30", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = DateTime::parse_offset(c.in);
    if (c.out) {
      // The assertion guards the dereference below; a failure ends the test, so later rows are not
      // run.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
}

TEST(DateTime, SubsecondsAndNum) {
  DateTime d;
  // A nonzero start value shows the difference between "left unchanged" (77) and "set to zero" for
  // texts without a leading digit.
  d.millis = 77;
  // Digits count from the decimal point, so "5" is five tenths, or 500 ms, and not 5 ms.
  EXPECT_EQ(d.with_subsec("5").millis, 500);
  EXPECT_EQ(d.with_subsec("12").millis, 120);
  EXPECT_EQ(d.with_subsec("123").millis, 123);
  EXPECT_EQ(d.with_subsec("1234567").millis, 123);
  EXPECT_EQ(d.with_subsec("5x").millis, 500);
  EXPECT_EQ(d.with_subsec(" 25 ").millis, 250);
  EXPECT_EQ(d.with_subsec("x5").millis, 77);
  EXPECT_EQ(d.with_subsec("").millis, 77);

  using meta::datetime::num;
  // This is the largest 32-bit value; one more, below, must be refused and not wrap to 0.
  EXPECT_EQ(num("4294967295"), 4294967295u);
  EXPECT_EQ(num("0004"), 4u);
  EXPECT_FALSE(num("4294967296"));
  EXPECT_FALSE(num("+5"));
  EXPECT_FALSE(num(" 5"));
  EXPECT_FALSE(num(""));
  EXPECT_FALSE(num("1.5"));
}

TEST(DateTime, ToIso) {
  DateTime d{2024, 3, 15, 14, 30, 5, 0, std::nullopt};
  EXPECT_EQ(d.to_iso(), "2024-03-15T14:30:05");
  d.millis = 50;
  // The sign belongs to the whole offset: 330 minutes are 5 hours and 30 minutes, written
  // "-05:30".
  d.offset_minutes = -330;
  EXPECT_EQ(d.to_iso(), "2024-03-15T14:30:05.050-05:30");
  // A zero offset is present and is written "+00:00", unlike the missing offset above.
  DateTime e{5, 1, 2, 3, 4, 5, 7, std::int16_t{0}};
  EXPECT_EQ(e.to_iso(), "0005-01-02T03:04:05.007+00:00");
  e.offset_minutes = -90;
  EXPECT_EQ(e.to_iso().substr(e.to_iso().size() - 6), "-01:30");
  // Every ISO text read back gives the same value.
  for (const char* t : {"2024-03-15T14:30:05.050-05:30", "0005-01-02T03:04:05.007+00:00", "2024-02-29T23:59:60"}) {
    auto p = DateTime::parse_iso(t);
    ASSERT_TRUE(p) << t;
    EXPECT_EQ(p->to_iso(), t);
    // Equality covers the milliseconds and the optional offset too, so a zero offset read back as
    // none would fail.
    EXPECT_EQ(DateTime::parse_iso(p->to_iso()), p);
  }
}

TEST(DateTime, UnixSeconds) {
  // value() throws on a refused text, so a bad literal fails the test and does not yield a number.
  auto s = [](const char* t) { return DateTime::parse_iso(t).value().unix_seconds(); };
  EXPECT_EQ(s("1970-01-01T00:00:00"), 0);
  // Local time one hour east is ahead of UTC, so the offset is subtracted: 86400 - 3600 = 82800.
  EXPECT_EQ(s("1970-01-02T00:00:00+01:00"), 86400 - 3600);
  EXPECT_EQ(s("1969-12-31T23:59:59"), -1);
  EXPECT_EQ(s("2024-03-15T14:30:05"), 1710513005);
  EXPECT_EQ(s("2000-03-01T00:00:00"), 951868800);
  EXPECT_EQ(s("0001-01-01T00:00:00"), -62135596800);
  // The leap second shares its count with the following midnight, so unix_seconds cannot be
  // reversed for it.
  EXPECT_EQ(s("2024-12-31T23:59:60"), s("2025-01-01T00:00:00"));
  EXPECT_EQ(s("2024-03-15T14:30:05"), s("2024-03-15T14:30:05Z"));
  EXPECT_EQ(s("2024-05-01T10:00:00+02:00"), s("2024-05-01T08:00:00Z"));
}

}  // namespace
