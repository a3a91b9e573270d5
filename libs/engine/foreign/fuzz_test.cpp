// The foreign-settings fuzz targets as randomised mutation tests (label
// "slow"): mutated templates, looks, Camera Raw packets and preset archives
// must never crash the readers or the conversions behind them. libFuzzer
// runs of the same targets: scripts/fuzz.sh lua plist crs_convert preset_zip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "engine/foreign/fuzz/convert.hpp"
#include "engine/foreign/fuzz/target.hpp"

namespace {

using Buf = std::vector<std::uint8_t>;

// Only the exact value "long" selects the larger count; unset or different values keep 10,000.
int rounds() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  if (budget && std::string(budget) == "long") return 100000;
  return 10000;
}

// Applies one to four edits to a copy, so the seed stays intact. The size is read again for each
// edit because the previous one may have changed it, and the result may be empty. The alphabet
// must not be empty, since its size is a divisor.
Buf mutate(const Buf& seed, std::mt19937_64& rng, std::string_view alphabet) {
  Buf b = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t n = b.size();
    switch (rng() % 5) {
      case 0:
        if (n) b[rng() % n] = static_cast<std::uint8_t>(rng());
        break;
      case 1: {
        // The extra one in n + 1 lets the insertion land after the last byte.
        const std::size_t at = n ? rng() % (n + 1) : 0;
        Buf ins(1 + rng() % 12);
        for (auto& c : ins) c = static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()]);
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
        break;
      }
      case 2:
        if (n > 1) {
          const std::size_t at = rng() % n;
          const std::size_t len = std::min<std::size_t>(1 + rng() % 24, n - at);
          b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + len));
        }
        break;
      case 3:
        // The new length is below n, so a one-byte buffer becomes empty.
        if (n) b.resize(rng() % n);
        break;
      default:
        if (n > 8) {  // copy a run elsewhere: repeated tables and elements
          // The guard above keeps this divisor above zero: with n = 9, from is 0 and len is at
          // most 9.
          const std::size_t from = rng() % (n - 8);
          const std::size_t len = std::min<std::size_t>(1 + rng() % 64, n - from);
          // The run is copied out first because vector::insert must not take a range from the
          // vector it changes.
          const Buf run(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % n), run.begin(), run.end());
        }
        break;
    }
  }
  return b;
}

// Runs the untouched seeds first, then mutants taken from the seeds in turn. Mutants do not build
// on each other, and the fixed generator seed makes a failure repeatable. The seed list must not
// be empty.
template <typename Run>
void mutated(const std::vector<engine::fuzz::Seed>& seeds, Run run, std::string_view alphabet, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  for (const auto& s : seeds) run(s.second.data(), s.second.size());
  for (int k = 0; k < rounds(); ++k) {
    const Buf b = mutate(seeds[static_cast<std::size_t>(k) % seeds.size()].second, rng, alphabet);
    run(b.data(), b.size());
  }
}

TEST(PresetFuzz, MutatedLuaTables) {
  mutated(engine::fuzz::lua_seeds(), engine::fuzz::run_lua, "{}[]=,;\"'\\-.0x9e\n", 2026);
}

TEST(PresetFuzz, MutatedPropertyLists) {
  mutated(engine::fuzz::plist_seeds(), engine::fuzz::run_plist, "<>/&;#x9.e-\"", 1217);
}

TEST(PresetFuzz, MutatedCameraRawPackets) {
  mutated(engine::fuzz::crs_convert_seeds(), engine::fuzz::run_crs_convert, "<>/=\"' -+.,0159eEn", 5801);
}

TEST(PresetFuzz, MutatedPresetArchives) {
  // The bytes after "PK" are the pairs that complete zip record signatures. NUL cannot be in this
  // alphabet, as it would end the string_view.
  mutated(engine::fuzz::preset_zip_seeds(), engine::fuzz::run_preset_zip, "PK\x01\x02\x03\x04\x05\x06\xff", 5822);
}

}  // namespace
