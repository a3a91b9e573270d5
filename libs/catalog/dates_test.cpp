// Capture dates: labels, display, normalisation, civil text and shifting,
// checked against GNU date over a spread of values.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "catalog/dates.hpp"
#include "catalog/stacks.hpp"

namespace catalog {
namespace {

using namespace catalog::dates;

TEST(Dates, GroupByAndLabels) {
  EXPECT_EQ(parse_group_by("MoNtH"), GroupBy::Month);
  EXPECT_EQ(parse_group_by("off"), GroupBy::None);
  // The text is matched whole and untrimmed, so the trailing space makes it unknown.
  EXPECT_EQ(parse_group_by("day "), std::nullopt);
  EXPECT_EQ(group_label("2024-02-05"), "Monday, 5 February 2024");
  EXPECT_EQ(group_label("2024-02"), "February 2024");
  EXPECT_EQ(group_label("2024"), "2024");
  // Seven characters make it a month key, but month 13 has no name and the key comes back
  // unchanged. The next key has five characters and fits no form.
  EXPECT_EQ(group_label("2024-13"), "2024-13");
  EXPECT_EQ(group_label("2024-"), "Unknown Date");
  EXPECT_EQ(group_label(""), "Unknown Date");
  EXPECT_EQ(weekday("1970-01-01"), "Thursday");
}

TEST(Dates, DisplayTime) {
  EXPECT_EQ(display_time("2024-02-05T15:07:09"), "February 5, 2024 at 3:07:09 PM");
  // Covers the hour that turns from 0 into 12, and seconds that are absent.
  EXPECT_EQ(display_time("2024-02-05T00:05"), "February 5, 2024 at 12:05:00 AM");
  EXPECT_EQ(display_time("2024-02-05T12:00:00.250+01:00"), "February 5, 2024 at 12:00:00 PM");
  EXPECT_EQ(display_time("2024-13-01"), "2024-13-01");
  EXPECT_EQ(display_time("2024-02-05"), "February 5, 2024");
  // Nine characters are too few for a date, so the text is returned before any digit is read.
  EXPECT_EQ(display_time("yesterday"), "yesterday");
}

TEST(Dates, NormalizeCivilShift) {
  EXPECT_EQ(normalize_iso("2024-02-29"), "2024-02-29T00:00:00");
  EXPECT_EQ(normalize_iso(" 2024-02-05T10:07 "), "2024-02-05T10:07:00");
  EXPECT_EQ(normalize_iso("2023-02-29"), std::nullopt);
  EXPECT_EQ(normalize_iso("2023-02-30"), std::nullopt);
  // Colons in the date can never equal the "-" that civil() writes.
  EXPECT_EQ(normalize_iso("2024:02:05 10:00:00"), std::nullopt);
  EXPECT_EQ(normalize_iso("2024-02-05T24:00:00"), std::nullopt);
  EXPECT_EQ(normalize_iso("2024-02-05T10:60:00"), std::nullopt);
  EXPECT_EQ(normalize_iso("2024-02-05T10:00:60"), std::nullopt);
  EXPECT_TRUE(is_real_date_time("2024-02-05T23:59:59.999+01:00"));
  EXPECT_FALSE(is_real_date_time("2023-02-30"));
  EXPECT_TRUE(is_real_date_time("2024/02/05"));  // separators are not checked here

  EXPECT_EQ(civil(0), "1970-01-01T00:00:00");
  EXPECT_EQ(civil(-1), "1969-12-31T23:59:59");
  // Year 0 starts 719528 days before 1970, and 719528 * 86400 = 62167219200. One second less
  // crosses into year -1 and tests the separate sign.
  EXPECT_EQ(civil(-62167219200), "0000-01-01T00:00:00");
  EXPECT_EQ(civil(-62167219201), "-0001-12-31T23:59:59");

  EXPECT_EQ(shift_iso("2024-02-05T10:00:00+01:00", 3600), "2024-02-05T11:00:00+01:00");
  EXPECT_EQ(shift_iso("9999-12-31T23:59:59", 1), std::nullopt);
  EXPECT_EQ(shift_iso("0000-01-01T00:00:00", -1), std::nullopt);
  EXPECT_EQ(shift_iso("2024-02-05", 60), "2024-02-05T00:01:00");
  // The addition itself overflows here, whereas the two range cases above have valid sums just
  // outside the limits.
  EXPECT_EQ(shift_iso("2024-02-05T10:00:00", std::numeric_limits<std::int64_t>::max()), std::nullopt);

  EXPECT_EQ(stacks::iso_seconds("1970-01-01"), 0);
  EXPECT_EQ(stacks::iso_seconds("2000-02-29T12:00"), 951825600);
  EXPECT_EQ(stacks::iso_seconds("2024-03-05T14:07:09Z"), 1709647629);
  // An hour without minutes is ignored, which leaves midnight of that date.
  EXPECT_EQ(stacks::iso_seconds("2024-03-05T14"), stacks::iso_seconds("2024-03-05"));
  EXPECT_EQ(stacks::iso_seconds("2024-03-05 xx:yy"), std::nullopt);
  EXPECT_EQ(stacks::iso_seconds("2024-13-01"), std::nullopt);
  EXPECT_EQ(stacks::iso_seconds("  1970-01-02  "), 86400);
}

// Lines GNU date prints for the given seconds and format (C locale, UTC).
std::vector<std::string> gnu_date(const std::vector<std::int64_t>& seconds, const char* format) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes running at the same time from overwriting each other's
  // input.
  const auto input = dir / ("ov-dates-" + std::to_string(::getpid()) + ".txt");
  {
    // The inner block closes the stream, so all lines are on disk before the command reads the
    // file.
    std::ofstream out(input);
    // "@" tells GNU date that the number is a count of seconds since 1970.
    for (auto s : seconds) out << '@' << s << '\n';
  }
  // Error output is discarded; a date program without these options yields too few lines, which
  // the caller notices by counting.
  const std::string command = "LC_ALL=C TZ=UTC date -u -f '" + input.string() + "' '+" + format + "' 2>/dev/null";
  std::vector<std::string> lines;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 256> buf;
    while (std::fgets(buf.data(), buf.size(), pipe)) {
      std::string line(buf.data());
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines.push_back(std::move(line));
    }
    ::pclose(pipe);
  }
  std::filesystem::remove(input);
  return lines;
}

// Compares civil, group_label and display_time with an independent implementation, and checks that
// iso_seconds and normalize_iso agree with civil's output. The fixed values include both ends of a
// day, the leap day 2000-02-29, dates before 1970 and the limits of years 1 and 9999.
TEST(Dates, AgreeWithGnuDate) {
  std::vector<std::int64_t> seconds = {0, 86399, 86400, 951782400, 1709596800, 4102444800, 253402300799, -1,
                                       -86400, -2208988800, -62135596800};
  // The fixed seed repeats the same values on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937_64 rng(12345);
  std::uniform_int_distribution<std::int64_t> any(-62135596800, 253402300799);  // years 1 … 9999
  for (int i = 0; i < 400; ++i) seconds.push_back(any(rng));
  const auto iso = gnu_date(seconds, "%Y-%m-%dT%H:%M:%S");
  // A differing line count means the tool is missing or does not know the options, which says
  // nothing about the code under test.
  if (iso.size() != seconds.size()) GTEST_SKIP() << "GNU date is not available";
  const auto label = gnu_date(seconds, "%A, %-d %B %Y");
  const auto shown = gnu_date(seconds, "%B %-d, %Y at %-I:%M:%S %p");
  // These must stop the test, because the loop indexes all three lists with the same i.
  ASSERT_EQ(label.size(), seconds.size());
  ASSERT_EQ(shown.size(), seconds.size());
  for (std::size_t i = 0; i < seconds.size(); ++i) {
    const std::string text = civil(seconds[i]);
    EXPECT_EQ(text, iso[i]) << seconds[i];
    EXPECT_EQ(stacks::iso_seconds(text), seconds[i]) << text;
    const std::string& want_label = label[i];
    // display_time writes the year as a plain number (GNU date pads it).
    std::string want_shown = shown[i];
    // Years here run from 1 to 9999, so the year is exactly four characters with no sign.
    const std::string year = text.substr(0, 4);
    const std::string plain = std::to_string(std::stoi(year));
    // For year 0987, ", 0987" is found and the four digits after the comma and space are replaced
    // by "987". Searching with the comma keeps other digits from matching.
    if (plain != year) want_shown.replace(want_shown.find(", " + year) + 2, year.size(), plain);
    EXPECT_EQ(group_label(text.substr(0, 10)), want_label) << text;
    EXPECT_EQ(display_time(text), want_shown) << text;
    // Canonical text must come back unchanged.
    EXPECT_EQ(normalize_iso(text), text);
  }
}

}  // namespace
}  // namespace catalog
