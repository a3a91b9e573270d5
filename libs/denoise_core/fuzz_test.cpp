// The denoised-picture reader's fuzz target as a randomised mutation test
// (label "slow"): mutated files must never crash the readers nor give a
// picture of another size or with values that are not finite. libFuzzer
// runs of the same target: scripts/fuzz.sh zvdn.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/mutate.hpp"
#include "denoise_core/fuzz/target.hpp"

namespace {

TEST(DenoisedPictureFuzz, MutatedFiles) {
  base::testing::run_mutations(denoise_core::fuzz::seeds(), denoise_core::fuzz::run, 2718,
                               base::testing::mutation_rounds(8000));
  // Each input's file in the temporary folder goes with its run.
  const auto scratch = std::filesystem::temp_directory_path() / ("ov-zvdn-fuzz-" + std::to_string(::getpid()) + ".zvdn");
  EXPECT_FALSE(std::filesystem::exists(scratch));
}

}  // namespace
