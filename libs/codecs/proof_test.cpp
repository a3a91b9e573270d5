/*
 * Checks the soft-proof tables with profiles that are written by name, built in memory through
 * lcms2 or read from the corpus. Profiles built with lcms2 are first serialised, because the code
 * under test takes profile bytes and not handles. The tests then look up single table entries by
 * grid position and compare colour, gamut distance and paper scaling, mostly within tolerances.
 * Refusals are matched by their exact text.
 */
#include "codecs/proof.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>

#include <cmath>

#include "codecs/icc.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::proof::ProofIntent;

// Takes ownership of the handle: it is closed here, so the caller must not use it afterwards. The
// first save has no buffer and only yields the size, the second fills the buffer.
std::vector<std::uint8_t> proof_saved(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<std::uint8_t> out(n);
  cmsSaveProfileToMem(p, out.data(), &n);
  cmsCloseProfile(p);
  return out;
}

// Flattens a grid position with red slowest and blue fastest: node(0, 32, 0) is 1056 and node(32,
// 32, 32) is 35936, the last entry.
std::size_t node(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return (r * 33 + g) * 33 + b; }

TEST(Proof, IntentNames) {
  struct Case {
    std::string text;
    std::optional<ProofIntent> want;
  } cases[] = {{"perceptual", ProofIntent::Perceptual},   {"PERCEPTUAL", ProofIntent::Perceptual},
               {"Relative", ProofIntent::Relative},        {"relativeColorimetric", ProofIntent::Relative},
               {"relative colorimetric", std::nullopt},    {"absolute", std::nullopt},
               {"saturation", std::nullopt},               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(codecs::proof::parse_intent(c.text), c.want) << c.text;
}

TEST(Proof, Grid) {
  EXPECT_EQ(codecs::proof::grid_value(0), 0.0f);
  EXPECT_EQ(codecs::proof::grid_value(32), 1.0f);
  // Index 16 is encoded 0.5, which the sRGB curve decodes to ((0.5 + 0.055) / 1.055)^2.4, about
  // 0.214.
  EXPECT_NEAR(codecs::proof::grid_value(16), 0.214f, 1e-3f);
}

TEST(Proof, SrgbOutputMarksOutOfGamutColours) {
  auto t = codecs::proof::proof_table(codecs::icc::write_named(codecs::space::NamedSpace::Srgb), ProofIntent::Relative,
                                      false);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->table.size(), 35937u);
  EXPECT_EQ(t->description, "sRGB");
  // Grey and white lie inside sRGB.
  for (std::uint32_t v : {0u, 16u, 32u}) {
    const auto& e = t->table[node(v, v, v)];
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(e[c], codecs::proof::grid_value(v), 2e-3f) << v;
    EXPECT_LT(e[3], 0.01f);
  }
  // Saturated Rec.2020 green is outside.
  EXPECT_GT(t->table[node(0, 32, 0)][3], 0.05f);
}

TEST(Proof, Refusals) {
  EXPECT_EQ(codecs::proof::proof_table(proof_saved(cmsCreateLab4Profile(nullptr)), ProofIntent::Relative, false).error(),
            "only RGB, CMYK and grey output profiles can be proofed");
  auto big = codecs::icc::write_named(codecs::space::NamedSpace::Srgb);
  // The padded profile stays below the size limit met by the last case, so a different check has
  // to refuse it.
  big.resize(20'000'000, 0);
  EXPECT_EQ(codecs::proof::proof_table(big, ProofIntent::Relative, false).error(), "not a valid ICC profile");
  EXPECT_EQ(codecs::proof::proof_table(std::vector<std::uint8_t>(33'554'433, 0), ProofIntent::Relative, false).error(),
            "the profile is too large");
}

TEST(Proof, PaperWhite) {
  // A version 4 profile's white is D50: close to (1, 1, 1).
  const auto srgb = codecs::icc::write_named(codecs::space::NamedSpace::Srgb);
  for (float v : codecs::proof::paper_white(srgb)) EXPECT_NEAR(v, 1.0f, 3e-4f);
  // A media white point too dark in one channel is ignored.
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  const cmsCIEXYZ dark{0.2, 0.2, 0.005};
  cmsWriteTag(p, cmsSigMediaWhitePointTag, &dark);
  const auto b = proof_saved(p);
  EXPECT_EQ(codecs::proof::paper_white(b), (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
  // A tinted paper scales the table when asked.
  cmsHPROFILE q = cmsCreate_sRGBProfile();
  // Z is 0.70 against about 0.825 for D50, a ratio near 0.85, so the tint shows mainly as a lower
  // blue.
  const cmsCIEXYZ cream{0.93, 0.95, 0.70};
  cmsWriteTag(q, cmsSigMediaWhitePointTag, &cream);
  const auto tinted = proof_saved(q);
  const auto pw = codecs::proof::paper_white(tinted);
  EXPECT_LT(pw[2], 0.95f);
  auto with = codecs::proof::proof_table(tinted, ProofIntent::Relative, true);
  auto without = codecs::proof::proof_table(tinted, ProofIntent::Relative, false);
  ASSERT_TRUE(with && without);
  const std::size_t white = node(32, 32, 32);
  // Only the three colour components are compared, since the fourth value is the gamut distance
  // and not a colour.
  for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(with->table[white][c], without->table[white][c] * pw[c]);
}

TEST(Proof, CmykPrinterProfile) {
  for (const auto& f : codecs::testing::corpus_files("icc/lcms2-testbed")) {
    // When the corpus lacks this file, the loop body checks nothing and the test passes.
    if (f.filename() != "test1.icc") continue;
    for (ProofIntent intent : {ProofIntent::Perceptual, ProofIntent::Relative}) {
      auto t = codecs::proof::proof_table(codecs::testing::read(f), intent, true);
      ASSERT_TRUE(t) << t.error();
      // Saturated Rec.2020 blue is far outside a printer's gamut.
      EXPECT_GT(t->table[node(0, 0, 32)][3], 0.1f);
      for (const auto& e : t->table)
        for (float v : e) ASSERT_TRUE(std::isfinite(v));
    }
  }
}

}  // namespace
