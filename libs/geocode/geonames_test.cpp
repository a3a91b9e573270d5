// The place-name dataset on synthetic GeoNames files: which lines count,
// the optional files, and reverse lookups with distances checked against a
// Python haversine of the same formula.
#include <gtest/gtest.h>

#include <algorithm>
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

// nearest_by_rule: the answer by the rule itself, city by city: the nine
// cells around the position row by row from the south-west, each cell's
// cities in file order, the first of the nearest within 50 km; the index
// of the city, or none.
std::optional<std::size_t> nearest_by_rule(const std::vector<City>& cities, double lat, double lon) {
  constexpr double k = 0.017453292519943295;
  const auto column = [](double l) {
    auto c = static_cast<std::int64_t>(std::floor(l));
    return c < -180 ? c + 360 : c >= 180 ? c - 360 : c;
  };
  const auto r0 = static_cast<std::int64_t>(std::floor(lat));
  const auto c0 = static_cast<std::int64_t>(std::floor(lon));
  std::optional<std::size_t> best;
  double best_d = INFINITY;
  for (std::int64_t row = r0 - 1; row <= r0 + 1; ++row) {
    for (std::int64_t col = c0 - 1; col <= c0 + 1; ++col) {
      for (std::size_t i = 0; i < cities.size(); ++i) {
        const City& c = cities[i];
        if (static_cast<std::int64_t>(std::floor(c.lat)) != row || column(c.lon) != column(static_cast<double>(col))) continue;
        const double s1 = std::sin((c.lat * k - lat * k) / 2);
        const double s2 = std::sin((c.lon - lon) * k / 2);
        const double a = std::clamp(s1 * s1 + std::cos(lat * k) * std::cos(c.lat * k) * s2 * s2, 0.0, 1.0);
        const double d = 12'742'017.6 * std::asin(std::sqrt(a));
        if (d < best_d) {
          best_d = d;
          best = i;
        }
      }
    }
  }
  if (!(best_d <= kMaxDistance)) return std::nullopt;
  return best;
}

// Cities on a coarse lattice near cell corners and the date line, many at
// equal distances from lattice points and some at the same place: the
// lookup's answers are the rule's, ties included.
TEST(GeoNames, LookupsFollowTheRuleOnRandomLattices) {
  std::uint64_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  for (int round = 0; round < 40; ++round) {
    const double lat0 = round % 2 == 0 ? 44.0 : -1.0;
    const double lon0 = round % 4 < 2 ? 178.0 : 7.0;
    std::string text;
    const int n = 5 + static_cast<int>(next() % 200);
    for (int i = 0; i < n; ++i) {
      const double lat = lat0 + static_cast<double>(next() % 80) * 0.05;
      double lon = lon0 + static_cast<double>(next() % 80) * 0.05;
      if (lon > 180) lon -= 360;
      text += line("C" + std::to_string(i), std::to_string(lat), std::to_string(lon));
    }
    const auto g = GeoNames::parse(text, std::nullopt, std::nullopt);
    for (int q = 0; q < 200; ++q) {
      const double lat = lat0 + static_cast<double>(next() % 90) * 0.05 - 0.25;
      double lon = lon0 + static_cast<double>(next() % 90) * 0.05 - 0.25;
      if (lon > 180) lon -= 360;
      const auto want = nearest_by_rule(g.cities(), lat, lon);
      const auto got = g.reverse(lat, lon);
      ASSERT_EQ(got.has_value(), want.has_value()) << lat << "," << lon;
      if (want) {
        EXPECT_EQ(got->city, g.cities()[*want].name) << lat << "," << lon;
      }
    }
  }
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
