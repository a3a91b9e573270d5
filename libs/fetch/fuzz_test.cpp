// The HTTP client's fuzz target as a randomised mutation test (label
// "slow"): mutated addresses and responses must never crash the readers. libFuzzer runs of
// the same target: scripts/fuzz.sh http.
#include <gtest/gtest.h>

#include "base/mutate.hpp"
#include "fetch/fuzz/target.hpp"

namespace {

TEST(HttpFuzz, MutatedAddressesAndResponses) {
  base::testing::run_mutations(fetch::fuzz::seeds(), fetch::fuzz::run, 1989);
}

}  // namespace
