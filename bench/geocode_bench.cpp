// Place names: reverse lookups against a dataset of 2,000,000 cities (aim:
// at least 1,000,000 lookups a second on one core), and parsing a city
// list of 30,000 lines, about the size of the real one (aim: 50 ms).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "geocode/geonames.hpp"

namespace {

// cities: `n` lines spread over the inhabited latitudes, every column.
std::string cities(std::size_t n) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> lat(-56.0, 70.0), lon(-180.0, 180.0);
  std::string text;
  text.reserve(n * 96);
  for (std::size_t i = 0; i < n; ++i) {
    text += std::to_string(i) + "\tCity " + std::to_string(i) + "\tCity\tAlt\t" + std::to_string(lat(rng)) + "\t" +
            std::to_string(lon(rng)) + "\tP\tPPL\tFR\t\t11\t\t\t\t15000\t\t35\tEurope/Paris\t2024-01-01\n";
  }
  return text;
}

void BM_ReverseLookup2M(benchmark::State& state) {
  static const geocode::GeoNames names = geocode::GeoNames::parse(cities(geocode::kMaxCities), std::nullopt, std::nullopt);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> lat(-56.0, 70.0), lon(-180.0, 180.0);
  std::vector<std::pair<double, double>> at(4096);
  for (auto& p : at) p = {lat(rng), lon(rng)};
  std::size_t i = 0, found = 0;
  for (auto _ : state) {
    const auto& [la, lo] = at[i++ & 4095];
    found += names.reverse(la, lo).has_value();
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReverseLookup2M);

void BM_Parse30kCities(benchmark::State& state) {
  const std::string text = cities(30'000);
  for (auto _ : state) {
    auto names = geocode::GeoNames::parse(text, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(names.cities().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse30kCities)->Unit(benchmark::kMillisecond);

}  // namespace
