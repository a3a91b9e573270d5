/*
 * Turns a raw's colour data into matrices that depend on the chosen white. The white gives a
 * weight between two calibration illuminants, the weight blends the matrices, and the blend yields
 * the camera neutral, the multipliers and the Rec.2020 transform. neutral_to_xy runs this
 * backwards by iteration, because the matrix it inverts depends on the white it seeks. Matrix
 * products read right to left: the last operand acts first.
 */
#include "raw/color.hpp"

#include <algorithm>
#include <cmath>

#include "color/cct.hpp"
#include "color/space.hpp"

namespace raw::color {

namespace {

using ::color::RgbSpace;
using ::color::Vec3;

Mat3 blend(const Mat3& a, const Mat3& b, double w) {
  Mat3 r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = w * a[i][j] + (1.0 - w) * b[i][j];
  return r;
}

// The pair blended with w, or the one present, or none.
std::optional<Mat3> pick(const std::optional<Mat3>& first, const std::optional<Mat3>& second, double w) {
  if (first && second) return blend(*first, *second, w);
  if (first) return first;
  return second;
}

// Scaled so that the largest component is 1; with no positive component it falls back to equal
// channels.
Vec3 camera_neutral(const ColorData& c, Xy white) {
  Vec3 n = xyz_to_camera(c, white).apply(white.unit());
  const double m = std::max({n[0], n[1], n[2]});
  if (m > 0.0) {
    for (double& v : n) v /= m;
  } else {
    n = {1.0, 1.0, 1.0};
  }
  return n;
}

Mat3 colour_matrix_route(const ColorData& c, Xy white) {
  const Mat3 m = xyz_to_camera(c, white);
  const Mat3 inv = is_singular(m) ? Mat3::IDENTITY : m.inverse();
  return ::color::bradford(white, kD50).mul(inv);
}

}  // namespace

// Written as a negated >= so that a NaN determinant also counts as singular.
bool is_singular(const Mat3& m) { return !(std::fabs(m.det()) >= 1e-300); }

double illuminant_kelvin(std::uint16_t code, int which) {
  switch (code) {
    case 1: case 4: case 9: return 5500;
    case 2: case 14: return 4150;
    case 3: return 2850;
    case 10: return 6500;
    case 11: return 7500;
    case 12: return 6430;
    case 13: return 5000;
    case 15: return 3450;
    case 16: return 2940;
    case 17: return 2856;
    case 18: return 4874;
    case 19: return 6774;
    case 20: return 5503;
    case 21: return 6504;
    case 22: return 7504;
    case 23: return 5003;
    case 24: return 3200;
    // The slot matters only for codes outside the table: 0 gives 2856 in slot 1 and 6504 in slot
    // 2.
    default: return which == 1 ? 2856 : 6504;
  }
}

bool has_matrix(const ColorData& c) { return c.color_matrix1.has_value() || c.color_matrix2.has_value(); }

double illuminant_weight(const ColorData& c, Xy white) {
  const double t = ::color::cct::xy_to_temp_tint(white).temp;
  const double t1 = illuminant_kelvin(c.calibration_illuminant1, 1);
  const double t2 = illuminant_kelvin(c.calibration_illuminant2, 2);
  // Equal temperatures would make the quotient below divide by zero.
  if (std::fabs(t1 - t2) < 1.0) return 1.0;
  // For 4000 K between 2856 K and 6504 K this is (0.000250 - 0.000154) / (0.000350 - 0.000154),
  // about 0.49. Whites outside the pair clamp to the nearer illuminant.
  const double w = (1.0 / t - 1.0 / t2) / (1.0 / t1 - 1.0 / t2);
  return std::clamp(w, 0.0, 1.0);
}

Mat3 ab_cc(const ColorData& c, double w) {
  const Mat3 ab = c.analog_balance ? Mat3::diag({(*c.analog_balance)[0], (*c.analog_balance)[1], (*c.analog_balance)[2]})
                                   : Mat3::IDENTITY;
  const Mat3 cc = pick(c.camera_calibration1, c.camera_calibration2, w).value_or(Mat3::IDENTITY);
  return ab.mul(cc);
}

Mat3 xyz_to_camera(const ColorData& c, Xy white) {
  const double w = illuminant_weight(c, white);
  const auto cm = pick(c.color_matrix1, c.color_matrix2, w);
  // Analog balance and calibration are left out of this fallback.
  if (!cm) return RgbSpace::SRGB.from_xyz();
  return ab_cc(c, w).mul(*cm);
}

// Fixed-point iteration: the current white picks the matrix, whose inverse turns n into the next
// white. The sum is divided out, so the overall scale of n does not matter. After 50 unsettled
// passes the latest estimate is returned.
Xy neutral_to_xy(const ColorData& c, const std::array<double, 3>& n) {
  Xy xy = kD50;
  for (int pass = 0; pass < 50; ++pass) {
    const Mat3 m = xyz_to_camera(c, xy);
    if (is_singular(m)) return xy;
    const Vec3 xyz = m.inverse().apply(n);
    const double s = xyz[0] + xyz[1] + xyz[2];
    Xy cand = s > 0.0 ? Xy{xyz[0] / s, xyz[1] / s} : kD65;
    if (!std::isfinite(cand.x) || !(std::isfinite(cand.y) && cand.y > 0.0)) return xy;
    // Clamping before the comparison lets a white pinned at an edge count as settled.
    cand.x = std::clamp(cand.x, 0.1, 0.7);
    cand.y = std::clamp(cand.y, 0.1, 0.7);
    const bool settled = std::fabs(cand.x - xy.x) < 1e-9 && std::fabs(cand.y - xy.y) < 1e-9;
    xy = cand;
    if (settled) return xy;
  }
  return xy;
}

std::array<double, 3> wb_multipliers(const ColorData& c, Xy white) {
  const Vec3 n = camera_neutral(c, white);
  std::array<double, 3> m{};
  // A neutral of (0.5, 1, 0.8) gives (2, 1, 1.25). A component near or below zero gets 1 instead
  // of a huge or negative gain.
  for (int i = 0; i < 3; ++i) m[i] = n[i] > 1e-9 ? 1.0 / n[i] : 1.0;
  const double lo = std::min({m[0], m[1], m[2]});
  for (double& v : m) v /= lo;
  return m;
}

// Takes camera values before the multipliers are applied. On the forward route, abcc_inv removes
// balance and calibration, dividing by r makes the white's neutral (1, 1, 1), and the forward
// matrix maps that to D50.
Mat3 camera_to_xyz_d50(const ColorData& c, Xy white) {
  const double w = illuminant_weight(c, white);
  const auto fm = pick(c.forward_matrix1, c.forward_matrix2, w);
  if (has_matrix(c) && fm) {
    const Mat3 abcc = ab_cc(c, w);
    if (!is_singular(abcc)) {
      const Mat3 abcc_inv = abcc.inverse();
      const Vec3 r = abcc_inv.apply(camera_neutral(c, white));
      if (r[0] > 1e-9 && r[1] > 1e-9 && r[2] > 1e-9) {
        return fm->mul(Mat3::diag({1.0 / r[0], 1.0 / r[1], 1.0 / r[2]})).mul(abcc_inv);
      }
    }
  }
  return colour_matrix_route(c, white);
}

CameraTransform camera_transform_of(const ColorData& c, Xy white) {
  const auto wb = wb_multipliers(c, white);
  const Mat3 cam = camera_to_xyz_d50(c, white);
  // Dividing by wb comes first, because cam expects unbalanced camera values.
  Mat3 t = RgbSpace::REC2020.from_xyz()
               .mul(::color::bradford(kD50, kD65))
               .mul(cam)
               .mul(Mat3::diag({1.0 / wb[0], 1.0 / wb[1], 1.0 / wb[2]}));
  double sum = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) sum += t[i][j];
  // The entries' sum is the sum of the outputs for (1, 1, 1), so this scale makes them average 1
  // and keeps the channel ratios.
  const double s = sum / 3.0;
  if (std::fabs(s) > 1e-12)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) t[i][j] /= s;
  CameraTransform out;
  out.matrix = t;
  out.white = white;
  out.baseline_exposure = c.baseline_exposure;
  out.wb = {static_cast<float>(wb[0]), static_cast<float>(wb[1]), static_cast<float>(wb[2])};
  out.no_matrix = !has_matrix(c);
  return out;
}

CameraTransform camera_transform(const RawImage& image, Xy white) { return camera_transform_of(image.color, white); }

Xy as_shot_white_of(const ColorData& c, const std::optional<std::array<float, 3>>& m) {
  if (c.as_shot_white_xy) return Xy{(*c.as_shot_white_xy)[0], (*c.as_shot_white_xy)[1]};
  if (c.as_shot_neutral) return neutral_to_xy(c, *c.as_shot_neutral);
  if (m && std::all_of(m->begin(), m->end(), [](float v) { return std::isfinite(v) && v > 0.0f; })) {
    // Multipliers are reciprocals of a neutral: (2, 1, 1.25) stands for (0.5, 1, 0.8).
    return neutral_to_xy(c, {1.0 / (*m)[0], 1.0 / (*m)[1], 1.0 / (*m)[2]});
  }
  return kD65;
}

Xy as_shot_white_xy_of(const RawInfo& info) { return as_shot_white_of(info.color, info.as_shot_multipliers); }

Xy as_shot_white_xy(const RawImage& image) { return as_shot_white_of(image.color, image.as_shot_multipliers); }

std::optional<Xy> neutral_white(const ColorData& c, const std::array<double, 3>& rgb, Xy reference) {
  if (!has_matrix(c)) return std::nullopt;
  const CameraTransform t = camera_transform_of(c, reference);
  if (is_singular(t.matrix)) return std::nullopt;
  const Vec3 b = t.matrix.inverse().apply(rgb);
  std::array<double, 3> n{};
  for (int i = 0; i < 3; ++i) {
    // The inverse gives balanced camera values; dividing by the multipliers leaves the camera
    // neutral to solve for.
    n[i] = b[i] / static_cast<double>(t.wb[i]);
    if (!(std::isfinite(n[i]) && n[i] > 0.0)) return std::nullopt;
  }
  return neutral_to_xy(c, n);
}

std::optional<Mat3> rebalance(const ColorData& c, Xy a, Xy b) {
  if (!has_matrix(c)) return std::nullopt;
  const CameraTransform ta = camera_transform_of(c, a);
  const CameraTransform tb = camera_transform_of(c, b);
  if (is_singular(ta.matrix)) return std::nullopt;
  // Moves camera values from a's balance to b's: a multiplier of 2.0 under a and 1.5 under b gives
  // a factor of 0.75.
  const Mat3 r = Mat3::diag({static_cast<double>(tb.wb[0] / ta.wb[0]), static_cast<double>(tb.wb[1] / ta.wb[1]),
                             static_cast<double>(tb.wb[2] / ta.wb[2])});
  return tb.matrix.mul(r).mul(ta.matrix.inverse());
}

}  // namespace raw::color
