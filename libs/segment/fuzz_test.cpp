// The segmentation model's fuzz target as a randomised mutation test (label
// "slow"): mutated safetensors headers, merge files, vocabularies and
// prompts must never crash the readers. libFuzzer runs of the same target:
// scripts/fuzz.sh sam3.
#include <gtest/gtest.h>

#include "base/mutate.hpp"
#include "segment/fuzz/target.hpp"

namespace {

TEST(SegmentFuzz, MutatedHeadersAndTokenizerFiles) {
  base::testing::run_mutations(segment::fuzz::seeds(), segment::fuzz::run, 5078);
}

}  // namespace
