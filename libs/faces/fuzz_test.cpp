// The ONNX reader's fuzz target as a randomised mutation test (label
// "slow"): mutated models must never crash the probe or the graph reader.
// libFuzzer runs of the same target: scripts/fuzz.sh onnx.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "base/mutate.hpp"
#include "faces/fuzz/target.hpp"

namespace {

using Buf = std::vector<std::uint8_t>;

int rounds() {
  const char* budget = std::getenv("OMBREVALIS_SLOW_BUDGET");
  if (budget && std::string(budget) == "long") return 200000;
  return 20000;
}

using base::testing::mutate;

TEST(OnnxFuzz, MutatedModels) {
  std::mt19937_64 rng(2048);
  std::vector<Buf> seeds;
  for (const auto& s : faces::fuzz::seeds()) seeds.push_back(s.second);
  for (const Buf& s : seeds) faces::fuzz::run(s.data(), s.size());
  for (int k = 0; k < rounds(); ++k) {
    const Buf b = mutate(seeds[static_cast<std::size_t>(k) % seeds.size()], rng);
    faces::fuzz::run(b.data(), b.size());
  }
}

}  // namespace
