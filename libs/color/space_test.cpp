/*
 * Checks the colour matrices against reference numbers and against identities they must satisfy,
 * such as white mapping to white and inverses cancelling. Tolerances are absolute and differ by
 * case, from 1e-15 for a small product to 2e-4 for Lab values. The OkLab reference test builds on
 * the RGB code: it sends colours through the sRGB to Rec.2020 transform before converting them to
 * Lab and back.
 */
#include "color/space.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "color/perceptual.hpp"

namespace {

using color::Mat3;
using color::RgbSpace;
using color::Xy;

constexpr Xy D65{0.3127, 0.329};
constexpr Xy D50{0.3457, 0.3585};

void expect_mat_near(const Mat3& got, const Mat3& want, double tol, const char* what) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(got[r][c], want[r][c], tol) << what << " [" << r << "][" << c << "]";
}

TEST(Mat3, ProductInverseAndFloatForms) {
  const Mat3 a{{{{2, 0, 1}, {1, 3, 0}, {0, 1, 4}}}};
  const Mat3 b{{{{1, 2, 0}, {0, 1, 5}, {3, 0, 1}}}};
  // Element [0][0] is 2*1 + 0*0 + 1*3 = 5; with the operands swapped it would be 4, so the order
  // is really tested.
  EXPECT_EQ(a.mul(b), (Mat3{{{{5, 4, 1}, {1, 5, 15}, {12, 1, 9}}}}));  // b applied first
  // Along the first row: 2 * (3*4 - 0*1) + 1 * (1*1 - 3*0) = 25, exact in floating point.
  EXPECT_EQ(a.det(), 25.0);
  expect_mat_near(a.mul(a.inverse()), Mat3::IDENTITY, 1e-15, "a * a^-1");

  // Near-singular matrices invert to the identity; a NaN determinant propagates.
  EXPECT_EQ((Mat3{{{{1, 2, 3}, {2, 4, 6}, {1, 1, 1}}}}).inverse(), Mat3::IDENTITY);
  // This diagonal matrix is well conditioned, but its determinant of about 1e-303 is under the
  // absolute 1e-300 threshold.
  EXPECT_EQ((Mat3{{{{1e-101, 0, 0}, {0, 1e-101, 0}, {0, 0, 1e-101}}}}).inverse(), Mat3::IDENTITY);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan((Mat3{{{{nan, 0, 0}, {0, 1, 0}, {0, 0, 1}}}}).inverse()[1][1]));

  // 1e300 fits a double but not a float, so both to_f32 and apply_f32 must turn it into infinity.
  const Mat3 third{{{{1.0 / 3, 0, 0}, {0, 1, 0}, {0, 0, 1e300}}}};
  const auto f = third.to_f32();
  EXPECT_EQ(f[0][0], 1.0f / 3.0f);
  EXPECT_TRUE(std::isinf(f[2][2]));
  const auto out = third.apply_f32({3.0f, -2.0f, 1.0f});
  EXPECT_EQ(out[0], 1.0f);  // computed in 64-bit, rounded once
  EXPECT_EQ(out[1], -2.0f);
  EXPECT_EQ(out[2], std::numeric_limits<float>::infinity());
}

TEST(RgbSpace, PublishedMatrices) {
  struct Case {
    const char* what;
    Mat3 got;
    Mat3 want;
  } cases[] = {
      {"sRGB to_xyz", RgbSpace::SRGB.to_xyz(),
       {{{{0.4123908, 0.3575843, 0.1804808},
          {0.2126390, 0.7151687, 0.0721923},
          {0.0193308, 0.1191948, 0.9505322}}}}},
      {"Rec.2020 to_xyz", RgbSpace::REC2020.to_xyz(),
       {{{{0.6369580, 0.1446169, 0.1688810},
          {0.2627002, 0.6779981, 0.0593017},
          {0.0, 0.0280727, 1.0609851}}}}},
      {"ProPhoto to_xyz", RgbSpace::PROPHOTO.to_xyz(),
       {{{{0.7977666, 0.1351813, 0.0313477},
          {0.2880748, 0.7118352, 0.0000899},
          {0.0, 0.0, 0.8251046}}}}},
      {"Bradford D65 to D50", color::bradford(D65, D50),
       {{{{1.0479298, 0.0229469, -0.0501923},
          {0.0296278, 0.9904344, -0.0170738},
          {-0.0092430, 0.0150552, 0.7518743}}}}},
      {"sRGB to Rec.2020", RgbSpace::SRGB.to_space(RgbSpace::REC2020),
       {{{{0.6274039, 0.3292830, 0.0433131},
          {0.0690973, 0.9195404, 0.0113623},
          {0.0163914, 0.0880133, 0.8955953}}}}},
  };
  // The references have seven decimals and can be off by 5e-8 themselves; 6e-8 leaves little room
  // beyond that.
  for (const auto& c : cases) expect_mat_near(c.got, c.want, 6e-8, c.what);

  // ProPhoto's red and green lie on x + y = 1: their z is exactly 0.
  EXPECT_EQ(RgbSpace::PROPHOTO.to_xyz()[2][0], 0.0);
  EXPECT_EQ(RgbSpace::PROPHOTO.to_xyz()[2][1], 0.0);

  const auto luma = RgbSpace::REC2020.luma();
  const double published[] = {0.2627, 0.6780, 0.0593};
  // Green has the widest gap, 0.6779981 against 0.6780, or about 1.9e-6, just inside the
  // tolerance.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(luma[i], published[i], 2e-6);
  // Exact equality holds because luma repeats the same deterministic computation and returns its
  // middle row.
  EXPECT_EQ(RgbSpace::SRGB.luma(), RgbSpace::SRGB.to_xyz()[1]);
  EXPECT_EQ(RgbSpace::ADOBE_RGB.name, "Adobe RGB (1998) compatible");
}

TEST(RgbSpace, WhiteMapsToWhiteAndInversesCancel) {
  for (const RgbSpace* s : {&RgbSpace::SRGB, &RgbSpace::REC2020, &RgbSpace::DISPLAY_P3,
                            &RgbSpace::ADOBE_RGB, &RgbSpace::PROPHOTO}) {
    const auto w = s->to_xyz().apply({1, 1, 1});
    const auto u = s->white.unit();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(w[i], u[i], 1e-12) << s->name;
    // Passing data() as a C string works because these names view whole string literals, which end
    // in a null character.
    expect_mat_near(s->from_xyz().mul(s->to_xyz()), Mat3::IDENTITY, 1e-12, s->name.data());
    // A space shares its own white, so the Bradford factor is exactly the identity and only the
    // inverse contributes error.
    expect_mat_near(s->to_space(*s), Mat3::IDENTITY, 1e-12, s->name.data());
  }
  // Expected values follow from the white alone: 0.3457 / 0.3585 for X and (1 - 0.3457 - 0.3585) /
  // 0.3585 for Z.
  const auto w = RgbSpace::PROPHOTO.to_xyz().apply({1, 1, 1});
  EXPECT_NEAR(w[0], 0.9642957, 1e-7);
  EXPECT_NEAR(w[2], 0.8251046, 1e-7);

  const Mat3 m = RgbSpace::SRGB.to_space(RgbSpace::REC2020);
  // Each row summing to 1 means RGB (1, 1, 1) stays (1, 1, 1), as it must when both spaces have
  // the same white.
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(m[r][0] + m[r][1] + m[r][2], 1.0, 1e-12);
}

TEST(RgbSpace, DegeneratePrimariesGiveUnscaledMatrixAndIdentityInverse) {
  // Three identical primaries give three equal columns and a zero determinant, so no scales can be
  // solved for.
  const RgbSpace flat{"flat", {0.3, 0.4}, {0.3, 0.4}, {0.3, 0.4}, D65};
  const auto u = flat.red.unit();
  const Mat3 p{{{{u[0], u[0], u[0]}, {u[1], u[1], u[1]}, {u[2], u[2], u[2]}}}};
  EXPECT_EQ(flat.to_xyz(), p);
  EXPECT_EQ(flat.from_xyz(), Mat3::IDENTITY);
}

TEST(Bradford, IdentityOnlyForEqualWhitesAndMapsWhiteToWhite) {
  EXPECT_EQ(color::bradford(D65, D65), Mat3::IDENTITY);
  // One representable step in x defeats the equality shortcut, forcing the full matrix product
  // while the result should still be almost the identity.
  const Xy near{std::nextafter(D65.x, 1.0), D65.y};
  const Mat3 b = color::bradford(D65, near);
  EXPECT_NE(b, Mat3::IDENTITY);
  expect_mat_near(b, Mat3::IDENTITY, 1e-14, "last-bit white");

  for (const auto& [from, to] : {std::pair{D65, D50}, std::pair{D50, D65},
                                 std::pair{Xy{0.44757, 0.40745}, Xy{0.2, 0.25}}}) {
    const auto got = color::bradford(from, to).apply(from.unit());
    const auto want = to.unit();
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-13);
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN differs from itself, so two identical NaN whites miss the shortcut and the NaN reaches the
  // matrix.
  EXPECT_TRUE(std::isnan(color::bradford({nan, 0.3}, {nan, 0.3})[0][0]));
}

TEST(OkLab, MatricesAndReferenceColours) {
  const auto& k = color::perceptual::mats();
  EXPECT_EQ(&k, &color::perceptual::mats());
  const float to_lms[3][3] = {{0.6166884f, 0.3601591f, 0.0230433f},
                              {0.2651402f, 0.6358565f, 0.0990302f},
                              {0.1001506f, 0.2040043f, 0.6963247f}};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(k.to_lms[r][c], to_lms[r][c], 1e-7);
  // The Lab constants are copied without arithmetic, so they can be compared exactly, unlike the
  // derived to_lms.
  EXPECT_EQ(k.to_lab[1][1], -2.4285922050f);
  EXPECT_EQ(k.from_lab[2][2], -1.2914855480f);
  const auto copy = color::perceptual::oklab_matrices();
  EXPECT_EQ(copy.from_lms, k.from_lms);

  // to_lms of white is close to, not exactly, one.
  const double white_lms[] = {0.99989, 1.00003, 1.00048};
  for (int r = 0; r < 3; ++r)
    EXPECT_NEAR((k.to_lms[r][0] + k.to_lms[r][1]) + k.to_lms[r][2], white_lms[r], 1e-5);

  // OkLab of the sRGB primaries and white, through the working space.
  const Mat3 srgb_to_2020 = RgbSpace::SRGB.to_space(RgbSpace::REC2020);
  // Works in 32-bit throughout, unlike Mat3::apply_f32, which widens first; the summation order is
  // the same.
  auto mul = [](const color::Mat3F& m, const std::array<float, 3>& v) {
    std::array<float, 3> o;
    for (int r = 0; r < 3; ++r) o[r] = (m[r][0] * v[0] + m[r][1] * v[1]) + m[r][2] * v[2];
    return o;
  };
  struct Case {
    std::array<float, 3> srgb;
    std::array<float, 3> lab;
  } cases[] = {
      {{1, 1, 1}, {1.0f, 0.0f, 0.0f}},
      {{1, 0, 0}, {0.627955f, 0.224863f, 0.125846f}},
      {{0, 1, 0}, {0.866440f, -0.233888f, 0.179498f}},
      {{0, 0, 1}, {0.452014f, -0.032457f, -0.311528f}},
  };
  for (const auto& c : cases) {
    auto lms = mul(k.to_lms, srgb_to_2020.apply_f32(c.srgb));
    // std::cbrt accepts negative input and keeps its sign, where a power function with a
    // fractional exponent would give NaN.
    for (float& v : lms) v = std::cbrt(v);
    const auto lab = mul(k.to_lab, lms);
    // White's third LMS value of about 1.00048 alone moves its b to roughly -1.2e-4, which this
    // tolerance has to allow.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(lab[i], c.lab[i], 2e-4) << i;
    auto back = mul(k.from_lab, lab);
    // Cubing undoes the cube root, sign included, so from_lms receives linear LMS again.
    for (float& v : back) v = v * v * v;
    const auto rgb = mul(k.from_lms, back);
    const auto want = srgb_to_2020.apply_f32(c.srgb);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rgb[i], want[i], 1e-5) << i;
  }
}

TEST(OkLab, BuiltOnceAcrossThreads) {
  std::vector<const color::perceptual::OkMats*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so seen needs no lock. Capturing t by value matters: the
  // loop changes it while threads are starting.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = &color::perceptual::mats(); });
  // Joining before the comparison makes every slot's write visible to this thread.
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0]->to_lms[0][0], 0.0f);
}

}  // namespace
