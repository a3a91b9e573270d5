// The face readers' fuzz target as a randomised mutation test (label
// "slow"): mutated models, manifests and catalogues must never crash the
// probe, the graph reader or the manifest and catalogue readers.
// libFuzzer runs of the same target: scripts/fuzz.sh onnx.
#include <gtest/gtest.h>

#include "base/mutate.hpp"
#include "faces/catalog/catalog.hpp"
#include "faces/fuzz/target.hpp"
#include "faces/manifest/manifest.hpp"

namespace {

// The text seeds are read whole, so that mutations start from valid input.
TEST(OnnxFuzz, TextSeedsAreValid) {
  for (const auto& [name, data] : faces::fuzz::seeds()) {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    if (name == "face-model.json") {
      EXPECT_TRUE(faces::manifest::parse(text)) << text;
    }
    if (name == "catalog.json") {
      const auto c = faces::catalog::parse(text);
      EXPECT_EQ(c.entries.size(), 1u) << text;
      EXPECT_EQ(c.errors.size(), 2u) << text;
    }
  }
}

TEST(OnnxFuzz, MutatedModels) {
  base::testing::run_mutations(faces::fuzz::seeds(), faces::fuzz::run, 2048);
}

}  // namespace
