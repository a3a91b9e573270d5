/*
 * Checks the packed parameter block by reading words back by name and table entries by their
 * offsets. One test pins the layout to numbers written out by hand, one packs default parameters
 * to see that unused features stay zero, and one switches most features on with values chosen so
 * that each can be recognised where it lands. No GPU is involved.
 */
#include "gpu/params.hpp"

#include <gtest/gtest.h>

#include "develop/settings.hpp"

namespace {

namespace gp = gpu::params;
namespace fin = pipeline::finish;

TEST(FinishBlock, Layout) {
  std::uint32_t total = 0;
  for (const auto& f : gp::finish_fields()) total += f.width;
  // If the widths added up to more than the block holds, the packer would drop the last fields
  // without a word; this sum catches it.
  EXPECT_EQ(total, gp::FINISH_WORDS);
  // Written out by hand rather than computed. The packer and the prelude share one table and would
  // still agree after a reordering, so only fixed numbers reveal that the layout moved.
  const struct {
    const char* name;
    std::uint32_t offset;
  } offsets[] = {{"W", 0},         {"CURVES", 6},    {"GAIN", 7},       {"HAS_CLAR", 18},  {"OPS_IDENTITY", 22},
                 {"MIX_HUE", 26},  {"MIX_SAT", 34},  {"MIX_LUM", 42},   {"NPC", 50},       {"PC", 51},
                 {"BW", 131},      {"BW_MIX", 132},  {"GRADING", 140},  {"WHEELS", 141},   {"BLENDING", 153},
                 {"SKIN", 155},    {"BANDH", 156},   {"VIG", 164},      {"VIG_STYLE", 171}, {"VIG_VIEW", 172},
                 {"GRAIN", 176},   {"GRAIN_SEED", 180}, {"GRAIN_AFF", 181}, {"REFINE_SAT", 187}, {"CALIB_M", 189},
                 {"SHADOW_TINT", 198}, {"OUT_M", 199}, {"OUT_Y", 208},  {"OUT_TRC", 211},  {"OUT_GAMMA", 212},
                 {"Y0", 213}};
  for (const auto& o : offsets) EXPECT_EQ(gp::offset_of(o.name), o.offset) << o.name;
  EXPECT_EQ(gp::offset_of("NOPE"), std::nullopt);
  const std::string prelude = gp::prelude();
  EXPECT_NE(prelude.find("const uint F_PC = 51u;\n"), std::string::npos);
  EXPECT_NE(prelude.find("const uint F_Y0 = 213u;\n"), std::string::npos);
}

TEST(FinishBlock, PlainRender) {
  fin::FinishParams p;
  p.out_trc = {2, 2.4f};  // Rec.709 curve: the gamma word stays 1
  const auto b = gp::finish_block(p, 640, 480, {}, 0, {});
  EXPECT_EQ(gp::word_u32(b, "W"), 640u);
  EXPECT_EQ(gp::word_u32(b, "H"), 480u);
  for (const char* zero : {"NMASK", "CURVES", "GRAIN", "VIG", "GRADING", "CALIB", "BW", "NPC", "HAS_CLAR"})
    EXPECT_EQ(gp::word_u32(b, zero), 0u) << zero;
  EXPECT_EQ(gp::word_u32(b, "OPS_IDENTITY"), 1u);
  const std::uint32_t srgb = gp::word_u32(b, "SRGB_OFF");
  EXPECT_EQ(srgb, 4096u + 8u);
  // There are no curves, so the curve and mask offsets coincide right after the 4097 sRGB entries,
  // at 4104 + 4097 = 8201.
  EXPECT_EQ(gp::word_u32(b, "CURVE_OFF"), srgb + 4097);
  EXPECT_EQ(gp::word_u32(b, "MASK_OFF"), srgb + 4097);
  EXPECT_EQ(b.aux.size(), 4096u + 8 + 4097);
  EXPECT_EQ(gp::word_u32(b, "OUT_TRC"), 2u);
  EXPECT_EQ(gp::word_f32(b, "OUT_GAMMA"), 1.0f);
  // Words 164 to 175 are the whole vignette group, from VIG to the last of the four VIG_VIEW
  // words; default parameters must leave it untouched.
  for (std::uint32_t i = 164; i < 176; ++i) EXPECT_EQ(b.words[i], 0u) << i;
  EXPECT_EQ(gp::word_f32(b, "BANDH", 5), pipeline::colorops::band_hues()[5]);
  // Index 4 is the centre of the row-major matrix, 1 in an identity.
  EXPECT_EQ(gp::word_f32(b, "OUT_M", 4), 1.0f);
  EXPECT_EQ(gp::word_f32(b, "OUT_Y", 1), 0.7152f);
}

TEST(FinishBlock, EditedRender) {
  develop::settings::DevelopSettings s;
  s.color.vibrance = 20;
  s.grading.shadows.hue = 200;
  s.grading.shadows.sat = 30;
  s.treatment = develop::settings::Treatment::Bw;
  fin::FinishParams p;
  p.ops = pipeline::colorops::ColorOps::make(s);
  for (int i = 0; i < 10; ++i) {
    pipeline::colorops::PointK k;
    // Each point gets its own hue_shift, 1 to 10, so a point packed in the wrong place would be
    // noticed.
    k.hue_shift = static_cast<float>(i + 1);
    p.ops.points.push_back(k);
  }
  p.out_trc = {1, 1.8f};
  p.vig_style = 0;
  p.vig_amount = -0.4f;
  p.vig_view = {10, 20, 300, 200};
  p.grain = true;
  p.grain_ref = 600;
  p.grain_sc = 1.5f;
  p.grain_seed = 77;
  p.grain_norm = {3000, 2000};
  p.grain_aff.c = {1, 2, 3, 4, 5, 6};
  // A different constant per curve shows which one a given table entry came from.
  p.curves = std::array<std::vector<float>, 3>{std::vector<float>(fin::CURVE_N, 0.25f),
                                               std::vector<float>(fin::CURVE_N, 0.5f),
                                               std::vector<float>(fin::CURVE_N, 0.75f)};
  fin::Terms t1{}, t2{};
  t1[0] = 1.5f;
  // Index 20 is the last of a mask's 21 terms, so this value must end up as the very last float of
  // the buffer.
  t2[20] = 2.5f;
  const auto b = gp::finish_block(p, 300, 200, {t1, t2}, 2, {true, false, true, false});
  EXPECT_EQ(gp::word_u32(b, "CURVES"), 1u);
  EXPECT_EQ(gp::word_u32(b, "MASK_OFF"), gp::word_u32(b, "CURVE_OFF") + 3072);
  // Three curves of 1024 entries make 3072, and two masks of 21 terms make 42.
  EXPECT_EQ(b.aux.size(), 4096u + 8 + 4097 + 3072 + 42);
  // 1024 entries past the start is the first entry of the second curve.
  EXPECT_EQ(b.aux[gp::word_u32(b, "CURVE_OFF") + 1024], 0.5f);
  EXPECT_EQ(b.aux[gp::word_u32(b, "MASK_OFF")], 1.5f);
  EXPECT_EQ(b.aux.back(), 2.5f);
  EXPECT_EQ(gp::word_u32(b, "NMASK"), 2u);
  EXPECT_EQ(gp::word_u32(b, "HAS_CLAR"), 1u);
  EXPECT_EQ(gp::word_u32(b, "HAS_TEX"), 0u);
  EXPECT_EQ(gp::word_u32(b, "HAS_DARK"), 1u);
  EXPECT_EQ(gp::word_u32(b, "OPS_IDENTITY"), 0u);
  // Ten point colours: the first eight are sent.
  EXPECT_EQ(gp::word_u32(b, "NPC"), 8u);
  // hue_shift is the fourth of a point's ten values, hence index 3 for point 0 and 7 · 10 + 3 = 73
  // for point 7, the last one sent.
  EXPECT_EQ(gp::word_f32(b, "PC", 3), p.ops.points[0].hue_shift);
  EXPECT_EQ(gp::word_f32(b, "PC", 73), p.ops.points[7].hue_shift);
  EXPECT_EQ(gp::word_u32(b, "BW"), 1u);
  EXPECT_EQ(gp::word_u32(b, "GRADING"), 1u);
  EXPECT_EQ(gp::word_f32(b, "WHEELS", 0), p.ops.grading->wheels[0].a);
  // Highlight priority is the kernel's style 1.
  EXPECT_EQ(gp::word_u32(b, "VIG"), 1u);
  EXPECT_EQ(gp::word_u32(b, "VIG_STYLE"), 1u);
  EXPECT_EQ(gp::word_f32(b, "VIG_AMOUNT"), -0.4f);
  EXPECT_EQ(gp::word_f32(b, "VIG_VIEW", 3), 200.0f);
  EXPECT_EQ(gp::word_f32(b, "OUT_GAMMA"), 1.8f);
  EXPECT_EQ(gp::word_u32(b, "GRAIN"), 1u);
  // grain_ref / grain_sc = 600 / 1.5.
  EXPECT_EQ(gp::word_f32(b, "GRAIN_SC"), 400.0f);
  EXPECT_EQ(gp::word_u32(b, "GRAIN_SEED"), 77u);
  // Columns scaled by (3000, 2000) / 3000.
  const float aff[6] = {1, 2.0f * 2 / 3, 3, 4.0f * 2 / 3, 5, 6.0f * 2 / 3};
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(gp::word_f32(b, "GRAIN_AFF", i), aff[i]) << i;
  // The two remaining styles: 1 is sent as 0, and 2 is unchanged.
  for (const std::uint8_t style : {1, 2}) {
    p.vig_style = style;
    EXPECT_EQ(gp::word_u32(gp::finish_block(p, 1, 1, {}, 0, {}), "VIG_STYLE"), style == 1 ? 0u : 2u);
  }
}

}  // namespace
