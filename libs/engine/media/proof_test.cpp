/*
 * Exercises soft-proof loading first with files that must be refused and then with a real profile
 * from the test corpus. The refusals need no corpus, so they run before the point where the test
 * may skip itself. The second half loads one copied profile several times and compares the ids.
 */
#include "engine/media/proof.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing.hpp"
#include "pipeline/output.hpp"

namespace {

using codecs::proof::ProofIntent;

// Answers with the first .icc or .icm file that from_bytes accepts, since a corpus profile may
// lack usable output tables. An empty path means no corpus folder or no such file.
std::filesystem::path profile_file() {
  const auto root = base::testing::corpus_dir() / "icc";
  if (!std::filesystem::is_directory(root)) return {};
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    if (e.path().extension() != ".icc" && e.path().extension() != ".icm") continue;
    const std::string bytes = base::testing::read_file(e.path());
    if (engine::proof::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), ProofIntent::Relative, false,
                                  "x"))
      return e.path();
  }
  return {};
}

TEST(SoftProof, LoadsRegistersAndRefuses) {
  base::testing::TempDir dir;
  // Too large, never read; not a profile; missing.
  const auto big = dir / "big.icc";
  { std::ofstream touch(big); }
  // 40,000,000 bytes is above the limit of 33,554,432; resizing reaches that length without
  // writing any content.
  std::filesystem::resize_file(big, 40'000'000);
  EXPECT_EQ(engine::proof::load(big.string(), ProofIntent::Relative, false).error(),
            big.string() + ": too large for an ICC profile");
  const auto junk = dir / "junk.icc";
  std::ofstream(junk) << "not a profile at all";
  auto bad = engine::proof::load(junk.string(), ProofIntent::Relative, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with(junk.string() + ": ")) << bad.error();
  EXPECT_TRUE(engine::proof::load((dir / "none.icc").string(), ProofIntent::Relative, false)
                  .error()
                  .starts_with((dir / "none.icc").string() + ": "));

  const auto real = profile_file();
  if (real.empty()) GTEST_SKIP() << "no usable output profile in the corpus";
  const auto copy = dir / "Printer Matte.icc";
  std::filesystem::copy_file(real, copy);
  // The blanks around the path must be trimmed, or the file would not be found. The load below
  // without them has to give the same id.
  auto a = engine::proof::load("  " + copy.string() + " ", ProofIntent::Relative, false);
  ASSERT_TRUE(a) << a.error();
  EXPECT_NE(a->id, 0u);
  EXPECT_TRUE(pipeline::output::proof_profile(a->id));
  EXPECT_FALSE(a->name.empty());
  EXPECT_EQ(engine::proof::load(copy.string(), ProofIntent::Relative, false)->id, a->id);
  // Changing the intent alone, or the paper flag alone, must change the id, or one table would
  // replace the other.
  EXPECT_NE(engine::proof::load(copy.string(), ProofIntent::Perceptual, false)->id, a->id);
  EXPECT_NE(engine::proof::load(copy.string(), ProofIntent::Relative, true)->id, a->id);
  // Without a description the file's stem names it.
  const std::string bytes = base::testing::read_file(copy);
  auto named = engine::proof::from_bytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), ProofIntent::Relative,
                                         false, "Printer Matte");
  ASSERT_TRUE(named);
  EXPECT_FALSE(named->name.empty());
}

}  // namespace
