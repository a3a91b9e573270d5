// The offline place-name dataset: the GeoNames city list with the names of
// first-level divisions and countries, indexed on a one-degree grid, and
// the reverse lookup of a position's nearest city within 50 km.
//
//   auto names = geocode::GeoNames::load(folder);              // or GeocodeError
//   if (auto place = names->reverse(48.8566, 2.3522)) place->city;  // "Paris"
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "geocode/error.hpp"

namespace geocode {

// The files of a dataset folder; only the first is required.
inline constexpr std::string_view kCitiesFile = "cities15000.txt";
inline constexpr std::string_view kAdmin1File = "admin1CodesASCII.txt";
inline constexpr std::string_view kCountryFile = "countryInfo.txt";
// Limits: cities kept, characters per field, bytes of a cities file read.
inline constexpr std::size_t kMaxCities = 2'000'000;
inline constexpr std::size_t kMaxFieldChars = 200;
inline constexpr std::uint64_t kMaxCitiesBytes = std::uint64_t{256} << 20;
// The largest distance of an answer, in metres.
inline constexpr double kMaxDistance = 50'000.0;

struct City {
  std::string name;
  std::string country;  // upper-case ISO code
  std::string admin1;
  double lat = 0;
  double lon = 0;
};

struct LatLon {
  double lat = 0;
  double lon = 0;
};

// Place: the answer of a lookup; `distance` in whole metres.
struct Place {
  std::string sublocation;  // always empty: the data has nothing below cities
  std::string city;
  std::string state;
  std::string country;
  std::string iso;
  double distance = 0;
  bool operator==(const Place&) const = default;
};

class GeoNames {
 public:
  // load reads the three files of `folder`: a missing cities file is
  // GeocodeError::Missing, one without a usable line Invalid; the other two
  // files are optional.
  static std::expected<GeoNames, GeocodeError> load(const std::filesystem::path& folder);
  // parse never fails: lines that do not qualify are skipped.
  static GeoNames parse(std::string_view cities, std::optional<std::string_view> admin1,
                        std::optional<std::string_view> countries);

  // reverse: the nearest city within 50 km of the position among the nine
  // grid cells around it (first visited wins a tie), or none.
  std::optional<Place> reverse(double lat, double lon) const;

  const std::vector<City>& cities() const { return cities_; }

 private:
  // Geo: what lookups need of a city, kept together cell by cell: its
  // index, longitude in degrees, latitude and longitude in radians, the
  // cosine of the latitude and its square root.
  struct Geo {
    std::uint32_t index;
    double lon;
    double phi;
    double lambda;
    double cos_phi;
    double sqrt_cos_phi;
  };
  // Cell: the cell's cities by latitude (file order among equal ones), as
  // a range of `geo_`.
  struct Cell {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  std::vector<City> cities_;
  std::vector<Geo> geo_;
  // phi_: the latitudes of `geo_` alone, which the search for a cell's
  // nearest latitude reads.
  std::vector<double> phi_;
  // grid_: every one-degree cell, rows of 360 columns from the south pole's
  // row (−90) to the north pole's (90), columns from −180.
  std::vector<Cell> grid_;
  std::unordered_map<std::string, std::string> admin1_;
  std::unordered_map<std::string, std::string> countries_;
};

}  // namespace geocode
