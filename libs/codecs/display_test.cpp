/*
 * Tests DisplayProfile on profiles that are built in memory, plus two from the corpus when they
 * are listed there. Each accepted profile goes through from_icc, and the tests then look at the
 * kind of correction chosen, the matrix, the name or the hash. Several also run a shared 256-pixel
 * ramp through the conversions to see what happens to colour and alpha. Refused input is checked
 * by its exact error text, because callers show those messages.
 */
#include "codecs/display.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>

#include "codecs/icc.hpp"
#include "codecs/testing.hpp"

namespace {

using codecs::display::DisplayProfile;
using codecs::space::NamedSpace;
using codecs::space::Trc;

// Takes ownership of p: the handle is closed here, so a caller must not use or close it again. The
// first save has no buffer and only reports the size, the second fills the vector.
std::vector<std::uint8_t> display_saved(cmsHPROFILE p) {
  cmsUInt32Number n = 0;
  cmsSaveProfileToMem(p, nullptr, &n);
  std::vector<std::uint8_t> out(n);
  cmsSaveProfileToMem(p, out.data(), &n);
  cmsCloseProfile(p);
  return out;
}

// A 16 by 16 ramp in which red and alpha both equal the pixel index, so pixel i tests table entry
// i and alpha code i directly. Blue wraps modulo 256: at i = 37, 259 becomes 3.
raster::Image<raster::Rgba8> pixels() {
  raster::Image<raster::Rgba8> img{{}, 16, 16};
  for (int i = 0; i < 256; ++i)
    img.pixels.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                          static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(i)});
  return img;
}

TEST(Display, SrgbCurvesNeedNoCorrection) {
  std::vector<std::uint16_t> table(1024);
  for (std::size_t i = 0; i < table.size(); ++i)
    table[i] = static_cast<std::uint16_t>(Trc::srgb().to_linear(static_cast<float>(i) / 1023.0f) * 65535.0f + 0.5f);
  // The same curve is given once as a formula and once as 1024 samples of 16 bits. Both must be
  // recognised as sRGB, so detection cannot depend on how the profile stores its curve.
  for (const Trc& curve : {Trc::srgb(), Trc::table(table)}) {
    auto p = DisplayProfile::from_icc(codecs::icc::write_matrix_trc(color::RgbSpace::SRGB, curve));
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(std::holds_alternative<codecs::display::Identity>(p->correction()));
    EXPECT_FALSE(p->lut_based());
    EXPECT_EQ(p->name(), "sRGB");
    auto img = pixels();
    ASSERT_TRUE(p->correct(img));
    EXPECT_EQ(img, pixels());
    // sRGB primaries balanced: the display matrix is sRGB to Rec.2020.
    const color::Mat3 m = color::RgbSpace::SRGB.to_space(color::RgbSpace::REC2020);
    // The tolerance leaves room for the rounding of the colorants, which an ICC profile stores as
    // fixed-point numbers.
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(p->display_to_working().m[r][c], m.m[r][c], 2e-4);
  }
}

TEST(Display, GammaProfileGetsTables) {
  auto p = DisplayProfile::from_icc(codecs::icc::write_matrix_trc(color::RgbSpace::DISPLAY_P3, Trc::gamma(2.2f)));
  ASSERT_TRUE(p);
  // c points into the correction held by p, so p has to stay alive while the tables are read.
  const auto* c = std::get_if<codecs::display::Curves>(&p->correction());
  ASSERT_TRUE(c);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(c->tables[256 * k], 0);
    EXPECT_EQ(c->tables[256 * k + 255], 255);
  }
  // Mid grey: the display code whose gamma-2.2 light equals sRGB 128's.
  const float light = Trc::srgb().to_linear(128.0f / 255.0f);
  // Worked through: sRGB 128 is about 0.216 in linear light, its 1/2.2 power is about 0.498, and
  // times 255 that gives about 127.
  EXPECT_NEAR(c->tables[128], std::pow(light, 1 / 2.2f) * 255.0f, 1.0f);
  auto img = pixels();
  ASSERT_TRUE(p->correct(img));
  EXPECT_EQ(img.pixels[128][0], c->tables[128]);
  EXPECT_EQ(img.pixels[128][3], 128);  // alpha untouched
}

TEST(Display, TablesMakeTheTransformPath) {
  // A matrix/curve profile that also carries a device-to-connection table.
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsPipeline* lut = cmsPipelineAlloc(nullptr, 3, 3);
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsPipelineInsertStage(lut, cmsAT_BEGIN, cmsStageAllocToneCurves(nullptr, 3, curves));
  // The stage keeps its own copies of the curves and cmsWriteTag stores a copy of the pipeline, so
  // both originals are freed here.
  cmsFreeToneCurve(linear);
  cmsWriteTag(p, cmsSigAToB0Tag, lut);
  cmsPipelineFree(lut);
  auto with_table = DisplayProfile::from_icc(display_saved(p));
  ASSERT_TRUE(with_table) << with_table.error();
  EXPECT_TRUE(with_table->lut_based());
  EXPECT_TRUE(std::holds_alternative<codecs::display::TransformCorrection>(with_table->correction()));
  auto plain = DisplayProfile::from_icc(display_saved(cmsCreate_sRGBProfile()));
  // The table changes only how pixels are corrected; the matrix must still match that of the same
  // profile without a table.
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(with_table->display_to_working().m[r][c], plain->display_to_working().m[r][c], 1e-9);

  const auto lab = codecs::testing::corpus_files("icc/lcms2-testbed");
  for (const auto& f : lab) {
    if (f.filename() != "test3.icc") continue;
    auto measured = DisplayProfile::from_icc(codecs::testing::read(f));
    ASSERT_TRUE(measured) << measured.error();
    EXPECT_TRUE(measured->lut_based());
    auto img = pixels();
    ASSERT_TRUE(measured->correct(img));
    EXPECT_EQ(img.pixels[200][3], 200);
  }
}

TEST(Display, Refusals) {
  cmsToneCurve* g = cmsBuildGamma(nullptr, 2.2);
  const auto gray = display_saved(cmsCreateGrayProfile(cmsD50_xyY(), g));
  cmsFreeToneCurve(g);
  EXPECT_EQ(DisplayProfile::from_icc(gray).error(), "not an RGB profile (a display profile describes an RGB device)");
  // The reported size counts units of 1,048,576 bytes: 40,000,000 bytes is 38.1 of them, shown as
  // 38.
  EXPECT_EQ(DisplayProfile::from_icc(std::vector<std::uint8_t>(40'000'000, 0)).error(),
            "the profile is too large (38 MB)");
  auto big = codecs::icc::write_named(NamedSpace::Srgb);
  big.resize(20'000'000, 0);
  // An ICC header starts with the profile size in big-endian order, so the padded length is
  // written there: 20,000,000 becomes 01 31 2D 00. The declared and actual sizes then agree, and
  // the refusal must come from another check.
  for (int i = 0; i < 4; ++i) big[i] = static_cast<std::uint8_t>(20'000'000u >> (24 - 8 * i));
  EXPECT_EQ(DisplayProfile::from_icc(big).error(), "not a valid ICC profile");
  EXPECT_EQ(DisplayProfile::from_icc(codecs::testing::bytes("nonsense")).error(), "not a valid ICC profile");
  for (const auto& f : codecs::testing::corpus_files("icc/lcms2-testbed"))
    if (f.filename() == "test1.icc") {
      EXPECT_EQ(DisplayProfile::from_icc(codecs::testing::read(f)).error(),
                "not an RGB profile (a display profile describes an RGB device)");
    }
}

TEST(Display, NameAndHash) {
  color::RgbSpace named = color::RgbSpace::SRGB;
  // A byte order mark followed by two spaces leaves nothing to show, so the fallback name is
  // expected.
  named.name = "\xEF\xBB\xBF  ";
  const auto bytes = codecs::icc::write_matrix_trc(named, Trc::srgb());
  auto p = DisplayProfile::from_icc(bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name(), "Display profile");
  EXPECT_EQ(p->hash(), codecs::display::hash(bytes));
  // The lowest bit is set in each hash, so even empty input cannot give 0. Both fixed values below
  // are odd for the same reason.
  EXPECT_NE(codecs::display::hash({}), 0u);
  EXPECT_NE(codecs::display::hash(bytes), codecs::display::hash(codecs::icc::write_named(NamedSpace::Srgb)));
  // SipHash-1-3 under the zero key of the length bytes, then the bytes.
  EXPECT_EQ(codecs::display::hash({}), 0xbd60acb658c79e45ull);
  EXPECT_EQ(codecs::display::hash(codecs::testing::bytes("hello")), 0x875d2e6a522e4e9dull);
}

TEST(Display, SrgbRoundTrip) {
  auto p = DisplayProfile::from_icc(codecs::icc::write_named(NamedSpace::DisplayP3));
  ASSERT_TRUE(p);
  auto img = pixels();
  ASSERT_TRUE(p->from_srgb(img));
  auto back = p->to_srgb(img);
  ASSERT_TRUE(back);
  // Only alpha is compared after the two conversions, at its extremes 0 and 255.
  EXPECT_EQ(back->pixels[0][3], 0);
  EXPECT_EQ(back->pixels[255][3], 255);
}

}  // namespace
