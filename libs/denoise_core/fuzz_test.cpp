// The denoised-picture reader's fuzz target as a randomised mutation test
// (label "slow"): mutated files must never crash the readers nor give a
// picture of another size or with values that are not finite. libFuzzer
// runs of the same target: scripts/fuzz.sh zvdn.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/mutate.hpp"
#include "denoise_core/fuzz/target.hpp"

namespace {

using Buf = std::vector<std::uint8_t>;

int rounds() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  if (budget && std::string(budget) == "long") return 200000;
  return 8000;
}

using base::testing::mutate;

TEST(DenoisedPictureFuzz, MutatedFiles) {
  std::mt19937_64 rng(2718);
  std::vector<Buf> seeds;
  for (const auto& s : denoise_core::fuzz::seeds()) seeds.push_back(s.second);
  for (const Buf& s : seeds) denoise_core::fuzz::run(s.data(), s.size());
  // Each input's file in the temporary folder goes with its run.
  const auto scratch = std::filesystem::temp_directory_path() / ("ov-zvdn-fuzz-" + std::to_string(::getpid()) + ".zvdn");
  EXPECT_FALSE(std::filesystem::exists(scratch));
  for (int k = 0; k < rounds(); ++k) {
    const Buf b = mutate(seeds[static_cast<std::size_t>(k) % seeds.size()], rng);
    denoise_core::fuzz::run(b.data(), b.size());
  }
}

}  // namespace
