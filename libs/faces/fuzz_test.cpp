// The face readers' fuzz target as a randomised mutation test (label
// "slow"): mutated models, manifests and catalogues must never crash the
// probe, the graph reader or the manifest and catalogue readers.
// libFuzzer runs of the same target: scripts/fuzz.sh onnx.
#include <gtest/gtest.h>

#include "base/mutate.hpp"
#include "faces/fuzz/target.hpp"

namespace {

TEST(OnnxFuzz, MutatedModels) {
  base::testing::run_mutations(faces::fuzz::seeds(), faces::fuzz::run, 2048);
}

}  // namespace
