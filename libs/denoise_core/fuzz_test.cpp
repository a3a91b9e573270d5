// The denoised-picture reader's fuzz target as a randomised mutation test
// (label "slow"): mutated files must never crash the readers nor give a
// picture of another size or with values that are not finite. libFuzzer
// runs of the same target: scripts/fuzz.sh zvdn.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "denoise_core/fuzz/target.hpp"

namespace {

using Buf = std::vector<std::uint8_t>;

int rounds() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  if (budget && std::string(budget) == "long") return 200000;
  return 8000;
}

Buf mutate(const Buf& seed, std::mt19937_64& rng) {
  Buf b = seed;
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    const std::size_t n = b.size();
    switch (rng() % 4) {
      case 0:  // one byte: magic, lengths, header text, table, data
        if (n) b[rng() % n] = static_cast<std::uint8_t>(rng());
        break;
      case 1:  // a field set to an extreme
        if (n > 4) {
          const std::size_t at = rng() % (n - 4);
          const std::uint8_t v = (rng() & 1) ? 0xFF : 0x00;
          for (std::size_t k = 0; k < 4; ++k) b[at + k] = v;
        }
        break;
      case 2:  // cut short
        if (n) b.resize(rng() % n);
        break;
      default:  // bytes inserted
        if (n) {
          const std::size_t at = rng() % n;
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % 8, static_cast<std::uint8_t>(rng()));
        }
        break;
    }
  }
  return b;
}

TEST(DenoisedPictureFuzz, MutatedFiles) {
  std::mt19937_64 rng(2718);
  std::vector<Buf> seeds;
  for (const auto& s : denoise_core::fuzz::seeds()) seeds.push_back(s.second);
  for (const Buf& s : seeds) denoise_core::fuzz::run(s.data(), s.size());
  for (int k = 0; k < rounds(); ++k) {
    const Buf b = mutate(seeds[static_cast<std::size_t>(k) % seeds.size()], rng);
    denoise_core::fuzz::run(b.data(), b.size());
  }
}

}  // namespace
