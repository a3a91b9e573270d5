/*
 * Checks curve evaluation and matrix building against values worked out by hand or by a second
 * route. Exact comparison is used where both sides run the same arithmetic, and a tolerance where
 * two formulas or matrix paths agree only up to rounding.
 */
#include "codecs/space.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using codecs::space::NamedSpace;
using codecs::space::SourceSpace;
using codecs::space::Trc;

TEST(Trc, TieRulesAndOddExtension) {
  // At the join itself sRGB must take the straight part and Rec709 the power part. The joins are
  // not seamless, so an exact comparison tells the two apart.
  EXPECT_EQ(Trc::srgb().to_linear(0.04045f), 0.04045f / 12.92f);
  EXPECT_EQ(Trc::rec709().to_linear(0.081f), std::pow((0.081f + 0.099f) / 1.099f, 2.2222223f));
  EXPECT_NE(Trc::rec709().to_linear(0.081f), 0.081f / 4.5f);
  const Trc curves[] = {Trc::srgb(), Trc::gamma(2.2f), Trc::rec709(), Trc::parametric({2.4f, 0.9f, 0.1f}),
                        Trc::table({0, 1000, 65535})};
  // Exact equality holds because a negative input is evaluated at its positive mirror and only the
  // sign is changed.
  for (const Trc& c : curves) EXPECT_EQ(c.to_linear(-0.5f), -c.to_linear(0.5f));
  EXPECT_EQ(Trc::linear().to_linear(-3.0f), -3.0f);
}

TEST(Trc, Tables) {
  // An input above 1 extends the last segment: e = 2 in segment 0 gives 0 + 1 * 2 = 2.
  EXPECT_FLOAT_EQ(Trc::table({0, 65535}).to_linear(2.0f), 2.0f);
  EXPECT_EQ(Trc::table({256}).to_linear(0.3f), 0.3f);
  EXPECT_EQ(Trc::table({}).to_linear(0.3f), 0.3f);
  // With three samples, 0.25 falls halfway along the first segment, so the result is half of 32768
  // over 65535.
  EXPECT_FLOAT_EQ(Trc::table({0, 32768, 65535}).to_linear(0.25f), 16384.0f / 65535.0f);
  EXPECT_FLOAT_EQ(Trc::table({512}).to_linear(0.5f), 0.25f);  // exponent 2
}

TEST(Trc, ParametricByCount) {
  using codecs::space::eval_parametric;
  // Two and six are not parameter counts of any form, so the input comes back unchanged.
  EXPECT_EQ(eval_parametric({1, 2}, 0.3f), 0.3f);
  EXPECT_EQ(eval_parametric({1, 2, 3, 4, 5, 6}, 0.3f), 0.3f);
  // A slope of zero would make the threshold -b / a a division by zero; the result is 0 here and
  // the offset 0.25 in the next case.
  EXPECT_EQ(eval_parametric({2.2f, 0.0f, 0.5f}, 0.7f), 0.0f);
  EXPECT_EQ(eval_parametric({2.2f, 0.0f, 0.5f, 0.25f}, 0.7f), 0.25f);
  EXPECT_FLOAT_EQ(eval_parametric({2.0f}, 0.5f), 0.25f);
  EXPECT_EQ(eval_parametric({2.0f}, 0.0f), 0.0f);
  // Type 3 with the sRGB numbers is the sRGB curve.
  const std::vector<float> srgb{2.4f, 1 / 1.055f, 0.055f / 1.055f, 1 / 12.92f, 0.04045f};
  // The two sides round differently, since one multiplies by 1 / 1.055 and the other divides by
  // 1.055, hence the small tolerance.
  for (float x : {0.01f, 0.2f, 0.5f, 1.0f})
    EXPECT_NEAR(eval_parametric(srgb, x), Trc::srgb().to_linear(x), 1e-6f) << x;
  // Type 4 adds e above d and f below.
  EXPECT_FLOAT_EQ(eval_parametric({1, 1, 0, 2, 0.5f, 0.1f, 0.2f}, 0.25f), 0.7f);
  EXPECT_FLOAT_EQ(eval_parametric({1, 1, 0, 2, 0.5f, 0.1f, 0.2f}, 0.75f), 0.85f);
}

TEST(Trc, Lut16IdentityAndEquality) {
  // 1.00005 is within 1e-4 of 1 and takes the identity shortcut; 1.001 below is not and goes
  // through pow.
  const auto exact = Trc::gamma(1.00005f).lut16();
  for (int i : {0, 1, 12345, 65535}) EXPECT_EQ(exact[i], static_cast<float>(i) / 65535.0f);
  const auto evaluated = Trc::gamma(1.001f).lut16();
  EXPECT_EQ(evaluated[12345], std::pow(12345.0f / 65535.0f, 1.001f));
  EXPECT_TRUE(Trc::gamma(2.2f) == Trc::gamma(2.2f));
  EXPECT_FALSE(Trc::gamma(2.2f) == Trc::gamma(2.3f));
  EXPECT_FALSE(Trc::srgb() == Trc::rec709());
  EXPECT_TRUE(Trc::srgb().approx_eq(Trc::parametric({2.4f, 1 / 1.055f, 0.055f / 1.055f, 1 / 12.92f, 0.04045f}),
                                    2e-4f));
  EXPECT_FALSE(Trc::srgb().approx_eq(Trc::gamma(2.2f), 2e-4f));
  // The wide tolerance shows that NaN is refused for being NaN and not for its distance.
  EXPECT_FALSE(Trc::srgb().approx_eq(Trc::gamma(std::nanf("")), 1.0f));
}

TEST(SourceSpace, Cicp) {
  auto s = SourceSpace::from_cicp(1, 13);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->named, NamedSpace::Srgb);
  EXPECT_EQ((*s->trc)[0], Trc::srgb());
  EXPECT_EQ(s->origin, 1);
  auto lin = SourceSpace::from_cicp(9, 8);
  ASSERT_TRUE(lin);
  EXPECT_EQ(lin->named, NamedSpace::Rec2020);
  // The name stays Rec2020 although the curve is linear, since the transfer code replaces only the
  // curve.
  EXPECT_EQ((*lin->trc)[2], Trc::linear());
  EXPECT_EQ(SourceSpace::from_cicp(12, 4)->trc->at(1), Trc::gamma(2.2f));
  // Each of these three pairs has one supported code and one unsupported code; either failing
  // alone must give none.
  EXPECT_FALSE(SourceSpace::from_cicp(12, 16));
  EXPECT_FALSE(SourceSpace::from_cicp(5, 13));
  EXPECT_FALSE(SourceSpace::from_cicp(1, 2));
}

TEST(SourceSpace, RecognizeWithinTolerance) {
  using codecs::space::recognize;
  const color::Mat3 srgb = codecs::space::rgb_to_xyz_d50(color::RgbSpace::SRGB);
  EXPECT_EQ(recognize(srgb), NamedSpace::Srgb);
  color::Mat3 near = srgb;
  near.m[1][1] += 0.0039;
  EXPECT_EQ(recognize(near), NamedSpace::Srgb);
  // A step of the full tolerance must no longer match, as the limit is exclusive; 0.0039 above
  // still does.
  near.m[1][1] = srgb.m[1][1] + 0.004;
  EXPECT_NE(recognize(near), NamedSpace::Srgb);
  for (NamedSpace n : {NamedSpace::DisplayP3, NamedSpace::AdobeRgb, NamedSpace::ProPhoto, NamedSpace::Rec2020})
    EXPECT_EQ(recognize(codecs::space::rgb_to_xyz_d50(codecs::space::record(n))), n);
}

TEST(SourceSpace, ToSpace) {
  const SourceSpace rec = SourceSpace::from_named(NamedSpace::Rec2020, 0);
  // Equal records return the constant itself, so the comparison can be exact.
  EXPECT_EQ(rec.to_space(color::RgbSpace::REC2020), color::Mat3::IDENTITY);
  EXPECT_EQ(rec.to_space(color::RgbSpace::SRGB), color::RgbSpace::REC2020.to_space(color::RgbSpace::SRGB));
  // Without a name the D50 matrix is used; it comes back to the same matrix.
  SourceSpace unnamed = SourceSpace::from_named(NamedSpace::DisplayP3, 2);
  // Dropping the name forces the route through the stored D50 matrix. Adapting to D50 and back
  // cancels out, which leaves only 64-bit rounding within 1e-12.
  unnamed.named.reset();
  const color::Mat3 a = unnamed.to_space(color::RgbSpace::SRGB);
  const color::Mat3 b = color::RgbSpace::DISPLAY_P3.to_space(color::RgbSpace::SRGB);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a.m[i][j], b.m[i][j], 1e-12);
}

}  // namespace
