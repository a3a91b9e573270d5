// The ZIP reader's fuzz target as a randomised mutation test (label
// "slow"): mutated archives must never crash the reader. libFuzzer runs of
// the same target: scripts/fuzz.sh unzip.
#include <gtest/gtest.h>

#include "base/mutate.hpp"
#include "geocode/fuzz/target.hpp"

namespace {

TEST(UnzipFuzz, MutatedArchives) {
  base::testing::run_mutations(geocode::fuzz::seeds(), geocode::fuzz::run, 1989);
}

}  // namespace
