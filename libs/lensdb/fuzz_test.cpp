// The lens database fuzz target as a randomised mutation test (label
// "slow"): mutated database files must never crash the reader, the matcher
// or the fitting. libFuzzer runs of the same target: scripts/fuzz.sh lensdb.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "lensdb/fuzz/target.hpp"

namespace {

using Buf = std::vector<std::uint8_t>;

// Only the exact value "long" selects 100000 rounds; unset or any other value gives 10000.
int rounds() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  if (budget && std::string(budget) == "long") return 100000;
  return 10000;
}

// Applies one to four random edits to a copy of the seed, each seeing the size the previous one
// left. On an empty buffer only the insertion changes anything, so the size guards also keep the
// modulo from dividing by zero.
Buf mutate(const Buf& seed, std::mt19937_64& rng) {
  Buf b = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t n = b.size();
    switch (rng() % 5) {
      case 0:
        if (n) b[rng() % n] = static_cast<std::uint8_t>(rng());
        break;
      case 1: {
        // The n + 1 positions include the end, so text can be appended as well.
        const std::size_t at = n ? rng() % (n + 1) : 0;
        const std::size_t len = 1 + rng() % 12;
        Buf ins(len);
        // The literal holds 16 characters, so an index of 0 to 15 never picks its terminating NUL.
        for (auto& c : ins) c = static_cast<std::uint8_t>("<>&;/=\"'#x0.9e-:"[rng() % 16]);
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
        // The new length is below n, so this cuts at least one byte and may empty the buffer.
        if (n) b.resize(rng() % n);
        break;
      default:
        if (n > 8) {  // copy a run elsewhere: repeated elements and attributes
          const std::size_t from = rng() % (n - 8);
          const std::size_t len = std::min<std::size_t>(1 + rng() % 64, n - from);
          // The run is copied out first because vector::insert must not be given a range of the
          // vector it grows.
          const Buf run(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + len));
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % n), run.begin(), run.end());
        }
        break;
    }
  }
  return b;
}

TEST(LensDbFuzz, MutatedFiles) {
  // The fixed seed makes the sequence of edits repeat from run to run.
  std::mt19937_64 rng(1976);
  std::vector<Buf> seeds;
  for (const auto& s : lensdb::fuzz::seeds()) seeds.push_back(s.second);
  // The unmodified seeds go first, so a failure here does not depend on any mutation.
  for (const Buf& s : seeds) lensdb::fuzz::run(s.data(), s.size());
  for (int k = 0; k < rounds(); ++k) {
    const Buf b = mutate(seeds[static_cast<std::size_t>(k) % seeds.size()], rng);
    lensdb::fuzz::run(b.data(), b.size());
  }
}

}  // namespace
