// The place-name dataset on synthetic GeoNames files: which lines count,
// the optional files, and reverse lookups with distances checked against a
// Python haversine of the same formula.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "geocode/geonames.hpp"

namespace geocode {
namespace {

// line: a cities line with the given name, coordinates, country and
// admin1 columns (fields 0..10).
std::string line(std::string name, std::string lat, std::string lon, std::string cc = "FR", std::string admin = "11") {
  return "1\t" + name + "\tascii\talt\t" + lat + "\t" + lon + "\tP\tPPL\t" + cc + "\t\t" + admin + "\n";
}

TEST(GeoNames, WhichCityLinesCount) {
  struct Case {
    std::string text;
    bool kept;
  };
  const Case cases[] = {
      {line("Paris", "48.85", "2.35"), true},
      {"1\tNine\ta\tb\t1\t2\tP\tPPL\tfr\n", true},   // 9 fields: no admin1 code
      {"1\tEight\ta\tb\t1\t2\tP\tPPL\n", false},     // 8 fields
      {line("   ", "1", "2"), false},
      {line("Pole", "90", "-180"), true},
      {line("North", "91", "0"), false},
      {line("West", "0", "-180.5"), false},
      {line("Spaced", " 48.85 ", "2.35"), true},
      {line("Comma", "48,85", "2.35"), false},
      {line("Inf", "inf", "2"), false},
      {"\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GeoNames::parse(c.text, std::nullopt, std::nullopt).cities().size(), c.kept ? 1u : 0u) << c.text;
  }
  const auto nine = GeoNames::parse("1\tNine\ta\tb\t1\t2\tP\tPPL\tfr\r\n", std::nullopt, std::nullopt);
  EXPECT_EQ(nine.cities()[0].country, "FR");
  EXPECT_EQ(nine.cities()[0].admin1, "");
  std::string name(250, 'a');
  name.append("é");
  const auto long_name = GeoNames::parse(line(name, "1", "1"), std::nullopt, std::nullopt);
  EXPECT_EQ(long_name.cities()[0].name, std::string(200, 'a'));
}

TEST(GeoNames, TheCityListStopsAtTwoMillion) {
  std::string text;
  text.reserve(kMaxCities * 24);
  for (std::size_t i = 0; i <= kMaxCities; ++i) text += "1\tC\t\t\t1\t1\t\t\tFR\n";
  const auto g = GeoNames::parse(text, std::nullopt, std::nullopt);
  EXPECT_EQ(g.cities().size(), kMaxCities);
}

TEST(GeoNames, ReverseLookups) {
  const std::string cities = line("Paris", "48.85", "2.35", "fr", "11") + line("Dateline", "0", "-179.95", "FJ", "") +
                             line("Edge", "0.44966018186", "10") + line("Beyond", "0.4496637", "20") +
                             line("North", "0.2", "30.5") + line("South", "-0.2", "30.5") +
                             line("First", "5.5", "40.5") + line("Second", "5.5", "40.5") +
                             line("Meridian", "10", "180") + line("Far", "60", "60");
  const std::string admin1 = "FR.11\tOld name\nFR.11\tÎle-de-France\tIle-de-France\t3012874\n";
  const std::string countries = "#ISO\tISO3\tNum\tfips\tCountry\nfr\tFRA\t250\tFR\tFrance\n #X\t\t\t\tHash\n";
  const auto g = GeoNames::parse(cities, admin1, countries);
  struct Case {
    double lat, lon;
    std::optional<std::string> city;
    double distance;  // Python haversine, rounded
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {48.8566, 2.3522, "Paris", 751},
      {0, 179.95, "Dateline", 11120},  // across the 180° meridian
      {0, 10, "Edge", 50000},          // 49,999.99999975 m: inside
      {0, 20, std::nullopt, 0},        // 50,000.39 m
      {0, 30.5, "South", 22239},       // equal distances: the southern row first
      {5.5, 40.5, "First", 0},         // same cell: the earlier line
      {10, -180, "Meridian", 0},       // a city at +180 is found from −180
      {10, 180, "Meridian", 0},
      {nan, 0, std::nullopt, 0},
      {0, INFINITY, std::nullopt, 0},
      {90.5, 0, std::nullopt, 0},
      {0, 180.1, std::nullopt, 0},
      {60.3, 61.2, std::nullopt, 0},   // 74 km away
  };
  for (const auto& c : cases) {
    const auto p = g.reverse(c.lat, c.lon);
    ASSERT_EQ(p.has_value(), c.city.has_value()) << c.lat << "," << c.lon;
    if (!p) continue;
    EXPECT_EQ(p->city, *c.city);
    EXPECT_EQ(p->distance, c.distance) << *c.city;
    EXPECT_EQ(p->sublocation, "");
  }
  const auto paris = g.reverse(48.8566, 2.3522);
  EXPECT_EQ(paris->state, "Île-de-France");  // the later admin1 line wins
  EXPECT_EQ(paris->country, "France");
  EXPECT_EQ(paris->iso, "FR");
  EXPECT_EQ(g.reverse(0, 179.95)->country, "FJ");  // no name in the table
  // Without the optional files: no state, the country is its code.
  const auto bare = GeoNames::parse(cities, std::nullopt, std::nullopt).reverse(48.8566, 2.3522);
  EXPECT_EQ(bare->state, "");
  EXPECT_EQ(bare->country, "FR");
}

TEST(GeoNames, LoadingAFolder) {
  base::testing::TempDir dir;
  auto missing = GeoNames::load(dir.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), GeocodeError::Kind::Missing);
  EXPECT_TRUE(missing.error().message().starts_with("the place names aren't downloaded (")) << missing.error().message();
  std::ofstream(dir.path() / kCitiesFile) << "nothing usable\n";
  EXPECT_EQ(GeoNames::load(dir.path()).error(), GeocodeError::invalid("the place names file holds no places"));
  std::ofstream(dir.path() / kCitiesFile) << line("Caf\xE9", "1", "1");  // Latin-1 byte: replaced
  std::ofstream(dir.path() / kCountryFile) << "FR\t\t\t\tFrance\n";
  auto g = GeoNames::load(dir.path());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->cities()[0].name, "Caf\uFFFD");
  EXPECT_EQ(g->reverse(1, 1)->country, "France");
}

}  // namespace
}  // namespace geocode
