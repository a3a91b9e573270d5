#include "geocode/geonames.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include "geocode/text.hpp"

namespace geocode {
namespace {

constexpr double kRadians = 0.017453292519943295;
constexpr double kEarthDiameter = 12'742'017.6;
constexpr double kEarthRadius = kEarthDiameter / 2;
constexpr double kPi = 3.14159265358979323846;

// limit_angle: a central angle a little above the one of `metres`, so that
// bounds compared with it never drop a city the exact distance would keep.
double limit_angle(double metres) { return metres / kEarthRadius * (1 + 1e-9) + 1e-15; }

// longitude_bound: a lower bound of the central angle between two points
// `w` radians of longitude apart (0 ≤ w ≤ π) from the square roots of the
// cosines of their latitudes: sin(θ/2) ≥ √(cos φ1 cos φ2) sin(w/2).
double longitude_bound(double sqrt_cos1, double sqrt_cos2, double w) { return sqrt_cos1 * sqrt_cos2 * w * (1 - w * w / 24); }

// wrapped: the longitude difference of two angles within ±π, taken the
// short way round (0 … π).
double wrapped(double w) {
  w = std::abs(w);
  return w > kPi ? 2 * kPi - w : w;
}

// Line-by-line reading: LF ends a line, one CR before it is dropped with it.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(at);
      at = text.size();
    } else {
      line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      at = end + 1;
    }
    if (!f(line)) return;
  }
}

// split_tabs: up to `keep` fields of a line and the number of fields.
std::size_t split_tabs(std::string_view line, std::string_view* fields, std::size_t keep) {
  std::size_t n = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t tab = line.find('\t', at);
    const std::string_view f = line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at);
    if (n < keep) fields[n] = f;
    ++n;
    if (tab == std::string_view::npos) return n;
    at = tab + 1;
  }
}

std::string field(std::string_view f) { return std::string(text::cut(text::trim(f), kMaxFieldChars)); }

std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::optional<double> number(std::string_view f) {
  f = text::trim(f);
  if (!f.empty() && f.front() == '+') {
    f.remove_prefix(1);
    if (!f.empty() && (f.front() == '+' || f.front() == '-')) return std::nullopt;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  if (ec != std::errc() || end != f.data() + f.size()) return std::nullopt;
  return v;
}

std::int32_t saturate(double v) {
  const double f = std::floor(v);
  if (f <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (f >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(f);
}

std::int32_t wrap(std::int64_t column) {
  if (column < -180) column += 360;
  else if (column >= 180) column -= 360;
  return static_cast<std::int32_t>(column);
}

// The grid's rows and columns.
constexpr std::int64_t kRows = 181;
constexpr std::int64_t kColumns = 360;

// cell_at: the grid index of a row (−90 … 90) and a wrapped column.
std::size_t cell_at(std::int64_t row, std::int32_t column) {
  return static_cast<std::size_t>((row + 90) * kColumns + (column + 180));
}

// band_sqrt_cos: the square root of the smallest cosine of the latitudes of
// a row's band (0 for a band that touches a pole).
double band_sqrt_cos(std::int64_t row) {
  static const std::vector<double> table = [] {
    std::vector<double> t(kRows + 2);
    for (std::int64_t r = -91; r <= 90; ++r) {
      const double south = static_cast<double>(r);
      const double north = south + 1;
      const double band_cos = std::max(std::min(std::cos(south * kRadians), std::cos(north * kRadians)), 0.0);
      t[static_cast<std::size_t>(r + 91)] = std::abs(south) < 90 && std::abs(north) < 90 ? std::sqrt(band_cos) : 0.0;
    }
    return t;
  }();
  return table[static_cast<std::size_t>(row + 91)];
}

std::expected<std::string, std::string> read_whole(const std::filesystem::path& path, std::uint64_t limit) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > limit) return std::unexpected("larger than " + std::to_string(limit) + " bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return bytes;
}

}  // namespace

GeoNames GeoNames::parse(std::string_view cities, std::optional<std::string_view> admin1,
                         std::optional<std::string_view> countries) {
  GeoNames g;
  std::vector<std::uint32_t> cell_of;  // the grid cell of each city
  std::string_view f[11];
  for_each_line(cities, [&](std::string_view line) {
    if (g.cities_.size() >= kMaxCities) return false;
    const std::size_t n = split_tabs(line, f, 11);
    if (n < 9) return true;
    const auto lat = number(f[4]);
    const auto lon = number(f[5]);
    if (!lat || !lon) return true;
    std::string name = field(f[1]);
    if (!std::isfinite(*lat) || !std::isfinite(*lon) || std::abs(*lat) > 90 || std::abs(*lon) > 180 || name.empty()) {
      return true;
    }
    // A city on the 180° meridian goes into the column lookups visit there.
    cell_of.push_back(static_cast<std::uint32_t>(cell_at(saturate(*lat), wrap(saturate(*lon)))));
    g.cities_.push_back(City{std::move(name), upper_ascii(field(f[8])), n >= 11 ? field(f[10]) : std::string(), *lat, *lon});
    return true;
  });
  // The cities of a cell side by side, so that a lookup reads them in a
  // row, by latitude, so that it reads only those near its own.
  g.grid_.assign(static_cast<std::size_t>(kRows * kColumns), Cell{});
  for (const std::uint32_t c : cell_of) ++g.grid_[c].count;
  std::uint32_t next = 0;
  for (Cell& cell : g.grid_) {
    cell.first = next;
    next += cell.count;
  }
  g.geo_.resize(g.cities_.size());
  std::vector<std::uint32_t> filled(g.grid_.size(), 0);
  for (std::uint32_t i = 0; i < cell_of.size(); ++i) {
    const City& c = g.cities_[i];
    const double phi = c.lat * kRadians;
    const double cos_phi = std::cos(phi);
    g.geo_[g.grid_[cell_of[i]].first + filled[cell_of[i]]++] =
        Geo{i, c.lon, phi, c.lon * kRadians, cos_phi, std::sqrt(std::max(cos_phi, 0.0))};
  }
  for (const Cell& cell : g.grid_) {
    if (cell.count < 2) continue;
    const auto first = g.geo_.begin() + cell.first;
    std::sort(first, first + cell.count,
              [](const Geo& a, const Geo& b) { return a.phi < b.phi || (a.phi == b.phi && a.index < b.index); });
  }
  g.phi_.reserve(g.geo_.size());
  for (const Geo& geo : g.geo_) g.phi_.push_back(geo.phi);
  if (admin1) {
    for_each_line(*admin1, [&](std::string_view line) {
      const std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos) return true;
      const std::string_view rest = line.substr(tab + 1);
      g.admin1_.insert_or_assign(field(line.substr(0, tab)), field(rest.substr(0, rest.find('\t'))));
      return true;
    });
  }
  if (countries) {
    std::string_view c[5];
    for_each_line(*countries, [&](std::string_view line) {
      if (!line.empty() && line.front() == '#') return true;
      if (split_tabs(line, c, 5) < 5) return true;
      g.countries_.insert_or_assign(upper_ascii(field(c[0])), field(c[4]));
      return true;
    });
  }
  return g;
}

std::expected<GeoNames, GeocodeError> GeoNames::load(const std::filesystem::path& folder) {
  auto cities = read_whole(folder / kCitiesFile, kMaxCitiesBytes);
  if (!cities) return std::unexpected(GeocodeError::missing(cities.error()));
  auto admin1 = read_whole(folder / kAdmin1File, kMaxCitiesBytes);
  auto countries = read_whole(folder / kCountryFile, kMaxCitiesBytes);
  const std::string c = text::utf8_lossy(*cities);
  std::optional<std::string> a, k;
  if (admin1) a = text::utf8_lossy(*admin1);
  if (countries) k = text::utf8_lossy(*countries);
  GeoNames g = parse(c, a ? std::optional<std::string_view>(*a) : std::nullopt,
                     k ? std::optional<std::string_view>(*k) : std::nullopt);
  if (g.cities_.empty()) return std::unexpected(GeocodeError::invalid("the place names file holds no places"));
  return g;
}

std::optional<Place> GeoNames::reverse(double lat, double lon) const {
  if (!std::isfinite(lat) || !std::isfinite(lon) || std::abs(lat) > 90 || std::abs(lon) > 180) return std::nullopt;
  if (grid_.empty()) return std::nullopt;
  const double phi1 = lat * kRadians;
  const double cos1 = std::cos(phi1);
  const std::int64_t r0 = saturate(lat);
  const std::int64_t c0 = saturate(lon);
  const double sqrt_cos1 = std::sqrt(std::max(cos1, 0.0));
  const double lambda1 = lon * kRadians;
  // The nine cells around the position, row by row from the south-west,
  // make the visiting order that settles ties. The own cell is read first
  // and the others after it: its near cities narrow the search at once.
  // Cities farther than the best so far, or than 50 km, are passed over on
  // cheap lower bounds of their distance; the exact distance decides.
  static constexpr int kReadOrder[9] = {4, 0, 1, 2, 3, 5, 6, 7, 8};
  double limit = limit_angle(kMaxDistance);
  const City* best = nullptr;
  double best_d = std::numeric_limits<double>::infinity();
  int best_rank = 0;
  std::uint32_t best_index = 0;
  for (const int rank : kReadOrder) {
    const std::int64_t row = r0 - 1 + rank / 3;
    const std::int64_t col = c0 - 1 + rank % 3;
    if (row < -90 || row > 90) continue;
    const double south = static_cast<double>(row);
    const double north = south + 1;
    const double dlat = lat < south ? south - lat : lat > north ? lat - north : 0.0;
    if (dlat * kRadians > limit) continue;
    const std::int32_t column = wrap(col);
    const Cell& cell = grid_[cell_at(row, column)];
    if (cell.count == 0) continue;
    const double west = static_cast<double>(column);
    const double dlon = lon >= west && lon <= west + 1 ? 0.0 : std::min(wrapped((west - lon) * kRadians),
                                                                        wrapped((west + 1 - lon) * kRadians));
    if (longitude_bound(sqrt_cos1, band_sqrt_cos(row), dlon) > limit) continue;
    // From the cities nearest in latitude outwards, each way until the
    // latitude alone puts them beyond the limit.
    const Geo* const first = geo_.data() + cell.first;
    const double* const phis = phi_.data() + cell.first;
    const std::size_t count = cell.count;
    std::size_t up = static_cast<std::size_t>(std::lower_bound(phis, phis + count, phi1) - phis);
    std::size_t down = up;
    while (true) {
      const bool can_up = up != count && phis[up] - phi1 <= limit;
      const bool can_down = down != 0 && phi1 - phis[down - 1] <= limit;
      if (!can_up && !can_down) break;
      const Geo* g = nullptr;
      if (can_up && (!can_down || phis[up] - phi1 <= phi1 - phis[down - 1]))
        g = first + up++;
      else
        g = first + --down;
      const double dphi = g->phi - phi1;
      const double dlambda = (g->lon - lon) * kRadians;
      if (longitude_bound(sqrt_cos1, g->sqrt_cos_phi, wrapped(g->lambda - lambda1)) > limit) continue;
      const double s1 = std::sin(dphi / 2);
      const double s2 = std::sin(dlambda / 2);
      double a = s1 * s1 + cos1 * g->cos_phi * s2 * s2;
      a = std::clamp(a, 0.0, 1.0);
      const double d = kEarthDiameter * std::asin(std::sqrt(a));
      const bool visited_before = rank < best_rank || (rank == best_rank && g->index < best_index);
      if (d < best_d || (d == best_d && visited_before)) {
        best_d = d;
        best = &cities_[g->index];
        best_rank = rank;
        best_index = g->index;
        limit = std::min(limit, limit_angle(d));
      }
    }
  }
  if (best == nullptr || !(best_d <= kMaxDistance)) return std::nullopt;
  Place p;
  p.city = best->name;
  if (!admin1_.empty()) {
    if (auto it = admin1_.find(best->country + "." + best->admin1); it != admin1_.end()) p.state = it->second;
  }
  p.country = best->country;
  if (!countries_.empty()) {
    if (auto it = countries_.find(best->country); it != countries_.end()) p.country = it->second;
  }
  p.iso = best->country;
  p.distance = std::round(best_d);
  return p;
}

}  // namespace geocode
