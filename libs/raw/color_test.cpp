/*
 * Checks the raw colour model, the temperature presets and the built-in camera table against
 * values worked out independently or by a second route. The colour model tests share one pair of
 * matrices and build their whites from temperatures, then run neutrals, multipliers and transforms
 * forwards and back. Results that must come from the same code path or from a clamp are compared
 * exactly, the others within a tolerance that fits their rounding. Fallbacks are provoked by
 * spoiling one input at a time.
 */
#include "raw/color.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "color/cct.hpp"
#include "color/space.hpp"
#include "raw/kelvin_presets.hpp"
#include "raw/spectral.hpp"

namespace raw {
namespace {

using color::kD50;
using color::kD65;
using ::color::Xy;

// The colour matrices take XYZ to camera RGB, the first for the warm illuminant and the second for
// the daylight one. They differ clearly, so a wrong weight shows up in the blend.
constexpr Mat3 kCm1{{{{0.798227, -0.156522, -0.024001}, {-0.479014, 1.37953, 0.412187}, {-0.067815, 0.178094, 0.795854}}}};
constexpr Mat3 kCm2{{{{0.536462, -0.020759, -0.074508}, {-0.493492, 1.22724, 0.222071}, {-0.136505, 0.242956, 0.547031}}}};
// The forward matrices take balanced camera RGB to XYZ. Their rows sum to the D50 white, here
// 0.964295, 1 and 0.825105, which is what lets a balanced neutral come out neutral.
constexpr Mat3 kFm1{{{{0.829015, -0.007278, 0.142558}, {0.266702, 0.857593, -0.124295}, {0.048011, -0.488746, 1.26584}}}};
constexpr Mat3 kFm2{{{{0.818929, 0.023372, 0.121994}, {0.319742, 0.879191, -0.198933}, {0.040465, -0.281513, 1.06615}}}};

// Codes 17 and 21 stand for 2856 K and 6504 K, so whites between these temperatures blend the pair
// and whites beyond them use one matrix alone.
ColorData two_illuminants(bool forward) {
  ColorData c;
  c.color_matrix1 = kCm1;
  c.color_matrix2 = kCm2;
  if (forward) {
    c.forward_matrix1 = kFm1;
    c.forward_matrix2 = kFm2;
  }
  c.calibration_illuminant1 = 17;
  c.calibration_illuminant2 = 21;
  return c;
}

// The streamed indices name the entry that is off when a comparison fails.
void expect_mat_near(const Mat3& a, const Mat3& b, double tol) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a[i][j], b[i][j], tol) << i << "," << j;
}

Xy white_at(double kelvin) { return ::color::cct::temp_tint_to_xy(kelvin, 0.0); }

TEST(ColorModel, IlluminantWeightAndTemperatureBlend) {
  const ColorData c = two_illuminants(false);
  // The temperature is measured back from the white instead of taken as 4000, because
  // illuminant_weight does the same and a small round-trip error would exceed the 1e-12 tolerance.
  const double t = ::color::cct::xy_to_temp_tint(white_at(4000)).temp;
  const double w = color::illuminant_weight(c, white_at(4000));
  EXPECT_NEAR(w, (1 / t - 1 / 6504.0) / (1 / 2856.0 - 1 / 6504.0), 1e-12);
  EXPECT_NEAR(w, 0.49, 0.01);
  // Both whites lie outside the pair, so the clamp gives exactly 1 and 0 and equality is the right
  // check.
  EXPECT_EQ(color::illuminant_weight(c, white_at(2000)), 1.0);
  EXPECT_EQ(color::illuminant_weight(c, white_at(9000)), 0.0);
  // The colour matrix follows the weight: light A alone, D65 alone, a blend.
  expect_mat_near(color::xyz_to_camera(c, white_at(2500)), kCm1, 1e-15);
  // 8000 K is above 6504 K, so the weight is 0 and the second matrix remains.
  expect_mat_near(color::xyz_to_camera(c, white_at(8000)), kCm2, 1e-15);
  Mat3 mix;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) mix[i][j] = w * kCm1[i][j] + (1 - w) * kCm2[i][j];
  expect_mat_near(color::xyz_to_camera(c, white_at(4000)), mix, 1e-15);

  // Equal temperatures (D65 and an unassigned code): weight 1.
  ColorData same = c;
  same.calibration_illuminant1 = 21;
  // Code 7 is not in the table, so as illuminant 2 it counts as 6504 K, the same as code 21. The
  // weight formula would then divide by zero, and the fixed weight of 1 takes its place.
  same.calibration_illuminant2 = 7;
  EXPECT_EQ(color::illuminant_weight(same, white_at(4000)), 1.0);
  EXPECT_EQ(color::illuminant_kelvin(0, 1), 2856);
  EXPECT_EQ(color::illuminant_kelvin(255, 2), 6504);
  EXPECT_EQ(color::illuminant_kelvin(23, 1), 5003);

  // One colour matrix: used for every white, but calibration still blends.
  ColorData one;
  one.color_matrix1 = kCm1;
  one.calibration_illuminant1 = 17;
  one.calibration_illuminant2 = 21;
  // The calibrations 2 and 1 blend to 2w + (1 - w) = 1 + w on the diagonal, about 1.49 at 4000 K.
  // The expected product also fixes the order: colour matrix first, then calibration, then analog
  // balance.
  one.camera_calibration1 = Mat3::diag({2, 2, 2});
  one.camera_calibration2 = Mat3::IDENTITY;
  one.analog_balance = std::array<double, 3>{1, 0.5, 1};
  const double w1 = color::illuminant_weight(one, white_at(4000));
  const Mat3 expect = Mat3::diag({1, 0.5, 1}).mul(Mat3::diag({1 + w1, 1 + w1, 1 + w1})).mul(kCm1);
  expect_mat_near(color::xyz_to_camera(one, white_at(4000)), expect, 1e-15);
}

TEST(ColorModel, NoColourMatrixFallsBackToSrgb) {
  ColorData none;
  EXPECT_FALSE(color::has_matrix(none));
  // The fallback matrix is returned as it stands, so it must be equal to the last bit.
  EXPECT_EQ(color::xyz_to_camera(none, kD50), ::color::RgbSpace::SRGB.from_xyz());
  const auto t = color::camera_transform_of(none, kD65);
  EXPECT_TRUE(t.no_matrix);
  EXPECT_FALSE(color::neutral_white(none, {1, 1, 1}, kD65));
  EXPECT_FALSE(color::rebalance(none, kD65, kD50));
  // sRGB neutral under D65 is (1, 1, 1): the multipliers are 1.
  const auto m = color::wb_multipliers(none, kD65);
  for (double v : m) EXPECT_NEAR(v, 1.0, 1e-6);
}

// Goes from a white to its camera neutral and back. The temperatures include 2600 K and 9000 K,
// beyond both illuminants, where the weight is clamped and the matrix no longer changes with the
// white.
TEST(ColorModel, NeutralToWhiteAndBack) {
  for (bool forward : {false, true}) {
    const ColorData c = two_illuminants(forward);
    for (double k : {2600.0, 3500.0, 5000.0, 6500.0, 9000.0}) {
      const Xy white = white_at(k);
      const auto n = color::xyz_to_camera(c, white).apply(white.unit());
      const Xy back = color::neutral_to_xy(c, n);
      EXPECT_NEAR(back.x, white.x, 1e-7) << k;
      EXPECT_NEAR(back.y, white.y, 1e-7) << k;
      // Multipliers: smallest exactly 1, and they balance the neutral.
      const auto m = color::wb_multipliers(c, white);
      EXPECT_EQ(std::min({m[0], m[1], m[2]}), 1.0);
      // Only ratios to green are compared, because the multipliers are rescaled to a smallest
      // value of 1 and n is not normalised.
      EXPECT_NEAR(m[0] * n[0] / (m[1] * n[1]), 1.0, 1e-12);
      EXPECT_NEAR(m[2] * n[2] / (m[1] * n[1]), 1.0, 1e-12);
    }
  }
  const ColorData c = two_illuminants(false);
  // A neutral of zeros: D65 after the first pass, and there it stays.
  const Xy z = color::neutral_to_xy(c, {0, 0, 0});
  // Zeros give an XYZ sum of 0, for which the search substitutes D65. The second pass yields D65
  // again and so counts as settled.
  EXPECT_EQ(z, kD65);
  // A neutral far outside the gamut stays clamped at the edge.
  const Xy edge = color::neutral_to_xy(c, {5.0, 0.01, 0.01});
  EXPECT_GE(edge.x, 0.1);
  EXPECT_LE(edge.x, 0.7);
  // At least one coordinate has to sit exactly on a bound; a value merely inside the range would
  // mean that the clamp was not what stopped it.
  EXPECT_TRUE(edge.x == 0.7 || edge.y == 0.1 || edge.y == 0.7 || edge.x == 0.1);
}

TEST(ColorModel, CameraTransformMapsBalancedNeutralToNeutral) {
  for (bool forward : {false, true}) {
    const ColorData c = two_illuminants(forward);
    for (double k : {2856.0, 4000.0, 5500.0, 7500.0}) {
      const auto t = color::camera_transform_of(c, white_at(k));
      // White-balanced input has equal channels for the neutral, so (1, 1, 1) stands for the white
      // itself.
      const auto out = t.matrix.apply({1, 1, 1});
      // The forward matrices' rows sum to D50 within their six digits.
      for (double v : out) EXPECT_NEAR(v, 1.0, forward ? 1e-5 : 1e-12) << forward << " " << k;
      double sum = 0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) sum += t.matrix[i][j];
      // The sum holds for both routes, since the scaling is applied after they join.
      EXPECT_NEAR(sum, 3.0, 1e-12);
      EXPECT_EQ(std::min({t.wb[0], t.wb[1], t.wb[2]}), 1.0f);
      EXPECT_FALSE(t.no_matrix);
    }
  }
  // Rebalancing a white to itself is the identity.
  const auto r = color::rebalance(two_illuminants(true), white_at(4500), white_at(4500));
  ASSERT_TRUE(r);
  // With equal whites the multiplier ratios are all 1, and what remains is a matrix times its own
  // inverse.
  expect_mat_near(*r, Mat3::IDENTITY, 1e-12);
}

TEST(ColorModel, ForwardRouteFallsBackToColourMatrices) {
  ColorData fm = two_illuminants(true);
  const Xy white = white_at(5000);
  const ColorData cm_only = two_illuminants(false);
  const Mat3 cm_route = color::camera_to_xyz_d50(cm_only, white);
  // The two routes differ when the forward matrices are used ...
  const Mat3 fm_route = color::camera_to_xyz_d50(fm, white);
  // Without this difference the equality checks below would pass even if the fallback were not
  // taken.
  EXPECT_GT(std::fabs(fm_route[0][0] - cm_route[0][0]), 1e-4);
  // ... but a singular AnalogBalance x CameraCalibration, or a reference
  // neutral component at or below 1e-9, takes the colour-matrix route.
  ColorData singular = fm;
  // Both calibrations lose green, so the blend is singular for every weight. If only one did, a
  // weight strictly between 0 and 1 would leave an invertible matrix.
  singular.camera_calibration1 = Mat3::diag({1, 0, 1});
  singular.camera_calibration2 = Mat3::diag({1, 0, 1});
  ColorData singular_cm = cm_only;
  // The colour-matrix data needs the same calibrations, because that route also multiplies them
  // in.
  singular_cm.camera_calibration1 = singular.camera_calibration1;
  singular_cm.camera_calibration2 = singular.camera_calibration2;
  EXPECT_EQ(color::camera_to_xyz_d50(singular, white), color::camera_to_xyz_d50(singular_cm, white));
  // A colour matrix that makes the white's camera value negative in red
  // gives a reference neutral below 1e-9.
  ColorData negative = fm;
  // Both data sets get the same negated red rows, so the forward matrices are the only difference
  // between them. Negating both colour matrices keeps red negative whatever the blend.
  ColorData negative_cm = cm_only;
  for (ColorData* d : {&negative, &negative_cm})
    for (auto* m : {&d->color_matrix1, &d->color_matrix2})
      for (double& v : (**m)[0]) v = -v;
  EXPECT_EQ(color::camera_to_xyz_d50(negative, white), color::camera_to_xyz_d50(negative_cm, white));
  // The colour-matrix route: Bradford to D50 after the inverse matrix.
  expect_mat_near(cm_route, ::color::bradford(white, kD50).mul(color::xyz_to_camera(cm_only, white).inverse()), 1e-15);
}

TEST(ColorModel, AsShotWhite) {
  ColorData c = two_illuminants(true);
  RawImage img;
  img.color = c;
  // No as-shot information is set yet, so the last fallback applies.
  EXPECT_EQ(color::as_shot_white_xy(img), kD65);
  for (float bad : {0.0f, -1.0f, std::nanf("")}) {
    // One bad component rejects the whole set, even though the other two are usable.
    img.as_shot_multipliers = std::array<float, 3>{2.0f, 1.0f, bad};
    EXPECT_EQ(color::as_shot_white_xy(img), kD65);
  }
  const Xy w = white_at(3800);
  const auto n = color::xyz_to_camera(c, w).apply(w.unit());
  // The multipliers are stored as floats, so this path is held to 1e-6, while the neutral in
  // doubles below is held to 1e-7.
  img.as_shot_multipliers = std::array<float, 3>{static_cast<float>(1 / n[0]), static_cast<float>(1 / n[1]),
                                                 static_cast<float>(1 / n[2])};
  EXPECT_NEAR(color::as_shot_white_xy(img).x, w.x, 1e-6);
  img.color.as_shot_neutral = std::array<double, 3>{n[0], n[1], n[2]};
  EXPECT_NEAR(color::as_shot_white_xy_of(img.info()).y, w.y, 1e-7);
  // This white differs from the one behind the neutral and the multipliers, which are both still
  // set, so the result shows which source wins. It is returned without iteration and therefore
  // compared exactly.
  img.color.as_shot_white_xy = std::array<double, 2>{0.4, 0.38};
  EXPECT_EQ(color::as_shot_white_xy(img), (Xy{0.4, 0.38}));
}

TEST(ColorModel, NeutralWhiteFindsTheWhiteOfAColour) {
  const ColorData c = two_illuminants(true);
  const Xy reference = white_at(5500);
  const Xy target = white_at(3300);
  const auto t = color::camera_transform_of(c, reference);
  const auto n = color::xyz_to_camera(c, target).apply(target.unit());
  // Builds the colour forwards: the target white's neutral, balanced for the reference white, then
  // rendered. neutral_white has to undo these steps in reverse order.
  const ::color::Vec3 balanced{n[0] * t.wb[0], n[1] * t.wb[1], n[2] * t.wb[2]};
  const auto rgb = t.matrix.apply(balanced);
  const auto found = color::neutral_white(c, rgb, reference);
  ASSERT_TRUE(found);
  EXPECT_NEAR(found->x, target.x, 1e-6);
  EXPECT_NEAR(found->y, target.y, 1e-6);
  // A red of -1 leads back to a camera value that is not above 0, which no white can explain.
  EXPECT_FALSE(color::neutral_white(c, {-1, 1, 1}, reference));
}

// ---- white-balance presets by temperature

kelvin_presets::KelvinPresets presets() {
  // Temperatures and red multipliers rise while blue multipliers fall, the order that create()
  // insists on. Dereferencing the result relies on this.
  return *kelvin_presets::KelvinPresets::create({{{2500.0f, {1.3f, 1.0f, 3.2f}},
                                                  {3200.0f, {1.6f, 1.0f, 2.6f}},
                                                  {4500.0f, {2.0f, 1.0f, 1.9f}},
                                                  {5500.0f, {2.3f, 1.0f, 1.6f}},
                                                  {7500.0f, {2.7f, 1.0f, 1.3f}}}});
}

TEST(KelvinPresets, Building) {
  const auto p = presets();
  EXPECT_EQ(p.presets[2].multipliers, (std::array<float, 3>{2.0f, 1.0f, 1.9f}));
  using Pairs = std::array<std::pair<float, std::array<float, 3>>, 5>;
  // The first entry has a green of 2, so it is stored as (1.3, 1, 3.2); the others already have a
  // green of 1.
  Pairs good{{{2500.0f, {2.6f, 2.0f, 6.4f}},
              {3200.0f, {1.6f, 1.0f, 2.6f}},
              {4500.0f, {2.0f, 1.0f, 1.9f}},
              {5500.0f, {2.3f, 1.0f, 1.6f}},
              {7500.0f, {2.7f, 1.0f, 1.3f}}}};
  const auto scaled = kelvin_presets::KelvinPresets::create(good);
  ASSERT_TRUE(scaled);
  EXPECT_FLOAT_EQ(scaled->presets[0].multipliers[0], 1.3f);  // divided by green
  Pairs equal_t = good;
  // Two presets at the same temperature would leave a segment of no length between them.
  equal_t[1].first = 2500.0f;
  EXPECT_FALSE(kelvin_presets::KelvinPresets::create(equal_t));
  Pairs red_falls = good;
  // 1.9 is below the 2.0 of the preset before it, so red no longer rises.
  red_falls[3].second[0] = 1.9f;
  EXPECT_FALSE(kelvin_presets::KelvinPresets::create(red_falls));
  Pairs blue_rises = good;
  // 1.7 is above the 1.6 of the preset before it, so blue no longer falls.
  blue_rises[4].second[2] = 1.7f;
  EXPECT_FALSE(kelvin_presets::KelvinPresets::create(blue_rises));
  // Every entry is divided by its green, which a zero or infinite green makes meaningless.
  for (float bad : {0.0f, std::numeric_limits<float>::infinity()}) {
    Pairs p2 = good;
    p2[2].second[1] = bad;
    EXPECT_FALSE(kelvin_presets::KelvinPresets::create(p2));
  }
}

TEST(KelvinPresets, TemperatureAndTint) {
  const auto p = presets();
  // Divided by green this is (2, 1, 1.9), exactly the third preset, so the overall scale of the
  // input must not matter.
  const auto third = p.temp_tint({4.0f, 2.0f, 3.8f});
  ASSERT_TRUE(third);
  EXPECT_NEAR(third->first, 4500.0, 1e-6);
  EXPECT_NEAR(third->second, 0.0, 1e-9);
  // Half way (in log space) between the third and fourth presets.
  const float r = std::sqrt(2.0f * 2.3f), b = std::sqrt(1.9f * 1.6f);
  const auto mid = p.temp_tint({r, 1.0f, b});
  // Temperature is interpolated in inverse kelvin: 222.22 and 181.82 average to 202.02, which is
  // about 4950 K and not 5000 K.
  EXPECT_NEAR(1e6 / mid->first, (1e6 / 4500 + 1e6 / 5500) / 2, 1e-3);
  // Beyond the warmest and coolest presets the end segments extrapolate up
  // to the clamps.
  EXPECT_GT(p.temp_tint({3.0f, 1.0f, 1.1f})->first, 7500.0);
  EXPECT_EQ(p.temp_tint({100.0f, 1.0f, 0.01f})->first, 50000.0);
  EXPECT_EQ(p.temp_tint({0.01f, 1.0f, 100.0f})->first, 2000.0);
  // Far off the line with more red and blue relative to green: magenta,
  // positive tint at the clamp.
  EXPECT_EQ(p.temp_tint({20.0f, 1.0f, 20.0f})->second, 150.0);
  // Less red and blue than the presets lies on the other side of the line, so the tint changes
  // sign.
  EXPECT_LT(p.temp_tint({0.5f, 1.0f, 0.5f})->second, 0.0);
  EXPECT_FALSE(p.temp_tint({2.0f, 0.0f, 1.0f}));
  EXPECT_FALSE(p.temp_tint({-2.0f, 1.0f, 1.0f}));

  ColorData c;
  // A white needs both presets and multipliers; the first check lacks the presets, the second the
  // multipliers, and the third has a zero red.
  EXPECT_FALSE(kelvin_presets::as_shot_white(c, std::array<float, 3>{2, 1, 2}));
  c.kelvin_presets = p;
  EXPECT_FALSE(kelvin_presets::as_shot_white(c, std::nullopt));
  EXPECT_FALSE(kelvin_presets::as_shot_white(c, std::array<float, 3>{0, 1, 2}));
  const auto w = kelvin_presets::as_shot_white(c, std::array<float, 3>{2.0f, 1.0f, 1.9f});
  ASSERT_TRUE(w);
  // The multipliers equal the 4500 K preset, so the white lies at that temperature with no tint.
  const Xy want = ::color::cct::temp_tint_to_xy(4500.0, 0.0);
  EXPECT_NEAR(w->x, want.x, 1e-9);
  EXPECT_NEAR(w->y, want.y, 1e-9);
}

TEST(KelvinPresets, CoveredCameras) {
  using kelvin_presets::covers;
  using kelvin_presets::covers_camera;
  EXPECT_TRUE(covers("SONY", "ILCE-7S"));
  EXPECT_TRUE(covers(std::nullopt, "Sony ILCE-7S"));
  // Surrounding spaces and letter case do not matter for the model itself.
  EXPECT_TRUE(covers(std::nullopt, "  ilce-7s  "));
  EXPECT_TRUE(covers("Sony Corporation", "ILCE-7S"));
  EXPECT_TRUE(covers("sOnY", "SONY SLT-A33"));
  EXPECT_FALSE(covers("Nikon", "SLT-A33"));
  // Without a separate maker, the maker's name inside the model text is recognised only in certain
  // spellings; all lower case is not one of them.
  EXPECT_FALSE(covers(std::nullopt, "sony ILCE-7S"));
  // The model has to match as a whole: a longer name that begins with a covered one is a different
  // camera.
  EXPECT_FALSE(covers("SONY", "ILCE-7SM2"));
  EXPECT_FALSE(covers("SONY", "DSC-RX10M4"));
  EXPECT_FALSE(covers("", "ILCE-7S"));
  EXPECT_TRUE(covers_camera("SONY ILCE-3500"));
  EXPECT_TRUE(covers_camera("ILCA-77M2"));
  EXPECT_TRUE(covers_camera("SONY\u3000ILCA-99M2"));  // ideographic space
  EXPECT_FALSE(covers_camera("NIKON ILCA-99M2"));
}

// ---- built-in camera matrices

TEST(CameraTable, MatchKeys) {
  EXPECT_EQ(spectral::key("NIKON", "NIKON D850"), "D850");
  EXPECT_EQ(spectral::key("CANON", "Canon EOS Kiss X7"), "KISS X7");
  EXPECT_EQ(spectral::key("CANON", "EOS 400D DIGITAL"), "400D");
  EXPECT_EQ(spectral::key("CANON", "EOS 5D Mark III"), "5D MARK III");
  // Runs of spaces shrink to one, and spaces at the ends go.
  EXPECT_EQ(spectral::key("CANON", "  5D   Mark III "), "5D MARK III");
  EXPECT_EQ(spectral::key("CANON", "EOS"), "");
  EXPECT_EQ(spectral::key("CANON", "Canon"), "");
  // The word is dropped after a model number, as in the 400D case above, but kept when nothing
  // else would be left.
  EXPECT_EQ(spectral::key("CANON", "DIGITAL"), "DIGITAL");
  EXPECT_EQ(spectral::key("X", "straße"), "STRASSE");  // full upper-casing
}

TEST(CameraTable, RowsAndAliases) {
  const auto rows = spectral::table();
  // The rows are indexed next, so a wrong size has to stop the test here.
  ASSERT_EQ(rows.size(), 2u);
  const spectral::Camera* canon = &rows[0];
  const spectral::Camera* sony = &rows[1];
  // Results are compared as pointers, so a lookup must return the table's own row and not merely
  // an equal one.
  EXPECT_EQ(spectral::find(std::nullopt, "EOS 5D Mark III"), canon);
  EXPECT_EQ(spectral::find("Canon", "Canon EOS 5D Mark III"), canon);
  EXPECT_EQ(spectral::find("CANON INC.", "EOS 5D MARK III"), canon);
  EXPECT_EQ(spectral::find("SONY", "ILCE-7M3"), sony);
  EXPECT_EQ(spectral::find("Sony Corporation", "ilce-7m3"), sony);
  // A known model under another maker finds nothing.
  EXPECT_EQ(spectral::find("Nikon", "EOS 5D Mark III"), nullptr);
  EXPECT_EQ(spectral::find("Canon", "EOS"), nullptr);
  EXPECT_EQ(spectral::find("Canon", "Canon"), nullptr);
  // Aliases are tested first; one that leads to a row the table does not
  // hold finds nothing.
  EXPECT_EQ(spectral::find("Canon", "Canon EOS Kiss X7"), nullptr);
  EXPECT_EQ(spectral::find("Canon", "EOS 400D DIGITAL"), nullptr);
  EXPECT_EQ(spectral::find("Sony", "ILCE-7RM5"), nullptr);
  EXPECT_EQ(spectral::find_camera("Canon EOS 5D Mark III"), canon);
  EXPECT_EQ(spectral::find_camera("Sony ILCE-7M3"), sony);
  EXPECT_EQ(spectral::find_camera("ILCE-7M3"), sony);
  EXPECT_EQ(spectral::find_camera("Canon EOS R6"), nullptr);
  EXPECT_EQ(spectral::find_camera("   "), nullptr);
  // The given rows: forward matrices' rows sum to D50.
  for (const auto& row : rows) {
    // Applying a matrix to (1, 1, 1) gives its row sums.
    const auto d50 = row.forward_matrix2.apply({1, 1, 1});
    EXPECT_NEAR(d50[0], 0.9642, 2e-4);
    EXPECT_NEAR(d50[1], 1.0, 2e-4);
    EXPECT_NEAR(d50[2], 0.8251, 2e-4);
  }
  // Single off-diagonal and corner entries catch rows and columns that have been swapped.
  EXPECT_EQ(sony->color_matrix1[0][1], -0.22787);
  EXPECT_EQ(canon->forward_matrix2[2][2], 1.06615);
}

TEST(CameraTable, FillAndAsShotWhite) {
  const spectral::Camera& sony = spectral::table()[1];
  ColorData has2;
  has2.color_matrix2 = kCm2;
  const ColorData before = has2;
  // One colour matrix is enough for fill() to refuse, and it must then leave the data wholly
  // untouched.
  EXPECT_FALSE(sony.fill(has2));
  EXPECT_EQ(has2, before);
  ColorData empty;
  // Unit analog balance has no effect on the colours but shows whether fill() keeps a field that
  // it does not supply.
  empty.analog_balance = std::array<double, 3>{1, 1, 1};
  ASSERT_TRUE(sony.fill(empty));
  EXPECT_EQ(empty.calibration_illuminant1, 17);
  EXPECT_EQ(empty.calibration_illuminant2, 21);
  EXPECT_EQ(empty.forward_matrix1, sony.forward_matrix1);
  EXPECT_TRUE(empty.analog_balance);

  ColorData plain;
  EXPECT_FALSE(spectral::as_shot_white_through(sony, plain, std::nullopt));
  EXPECT_FALSE(spectral::as_shot_white_through(sony, plain, std::array<float, 3>{0, 1, 1}));
  const auto w = spectral::as_shot_white_through(sony, plain, std::array<float, 3>{2.0f, 1.0f, 1.5f});
  ASSERT_TRUE(w);
  // The multipliers (2, 1, 1.5) stand for the neutral (0.5, 1, 1/1.5). The filled data from above
  // has the same matrices, so solving it directly must give the identical white.
  EXPECT_EQ(*w, color::neutral_to_xy(empty, {0.5, 1.0, 1.0 / 1.5}));
  EXPECT_FALSE(plain.color_matrix1);  // the caller's data is not changed
  plain.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.8};
  // With no multipliers given, the neutral in the data is enough.
  EXPECT_EQ(*spectral::as_shot_white_through(sony, plain, std::nullopt), color::neutral_to_xy(empty, {0.5, 1, 0.8}));
}

}  // namespace
}  // namespace raw
