// The DNG colour model of a raw: the white a camera-neutral value stands
// for, white-balance multipliers for a white, camera RGB to XYZ (D50) by
// forward matrices or colour matrices interpolated between two calibration
// illuminants, and the transform of white-balanced camera RGB into the linear
// Rec.2020 working space.
//
// All arithmetic is f64. A 3 x 3 matrix counts as singular when its
// determinant's magnitude is below 1e-300; every step has a stated fallback,
// so nothing here fails.
#pragma once

#include <array>
#include <optional>

#include "color/matrix.hpp"
#include "raw/raw.hpp"

namespace raw::color {

// Inside namespace raw, `color::` names this namespace; the directive lets
// `color::RgbSpace`, `color::bradford` and the rest of the colour library
// resolve through it as well, so code in raw is unaffected by its name.
using namespace ::color;
using Mat3 = ::color::Mat3;
using Xy = ::color::Xy;

inline constexpr Xy kD50{0.3457, 0.3585};
inline constexpr Xy kD65{0.3127, 0.3290};

// CameraTransform takes white-balanced camera RGB to linear Rec.2020 (D65)
// for one white; `matrix` is scaled so that its nine entries sum to 3.
struct CameraTransform {
  Mat3 matrix;
  Xy white;
  double baseline_exposure = 0.0;
  std::array<float, 3> wb{1.0f, 1.0f, 1.0f};  // multipliers for `white`, smallest 1
  bool no_matrix = false;                     // no colour matrix: the sRGB fallback
};

// illuminant_kelvin is the temperature of an EXIF light-source code as
// calibration illuminant 1 or 2 (unknown codes: 2856 K and 6504 K).
double illuminant_kelvin(std::uint16_t code, int which);

bool has_matrix(const ColorData& c);
// illuminant_weight is the weight of the illuminant-1 data for a white,
// linear in inverse temperature between the two illuminants, 0 to 1.
double illuminant_weight(const ColorData& c, Xy white);
// ab_cc is AnalogBalance x CameraCalibration (blended with weight w).
Mat3 ab_cc(const ColorData& c, double w);
// xyz_to_camera is the XYZ to camera matrix for a white (XYZ to linear sRGB
// without colour matrices).
Mat3 xyz_to_camera(const ColorData& c, Xy white);
// neutral_to_xy iterates from D50 to the white whose camera neutral is n.
Xy neutral_to_xy(const ColorData& c, const std::array<double, 3>& n);
// wb_multipliers for a white, the smallest exactly 1.
std::array<double, 3> wb_multipliers(const ColorData& c, Xy white);
// camera_to_xyz_d50 maps white-balanced camera RGB to XYZ with a D50 white.
Mat3 camera_to_xyz_d50(const ColorData& c, Xy white);
CameraTransform camera_transform_of(const ColorData& c, Xy white);
CameraTransform camera_transform(const RawImage& image, Xy white);
// as_shot_white_of: AsShotWhiteXY, else AsShotNeutral, else the camera's
// multipliers (finite and above 0), else D65.
Xy as_shot_white_of(const ColorData& c, const std::optional<std::array<float, 3>>& multipliers);
Xy as_shot_white_xy_of(const RawInfo& info);
Xy as_shot_white_xy(const RawImage& image);
// neutral_white is the white that would render a working-space colour as
// neutral under the transform for `reference`; none without a colour matrix.
std::optional<Xy> neutral_white(const ColorData& c, const std::array<double, 3>& rgb, Xy reference);
// rebalance turns colours developed for white a into colours developed for
// white b (a working-space matrix); none without a colour matrix.
std::optional<Mat3> rebalance(const ColorData& c, Xy a, Xy b);

// is_singular: |determinant| below 1e-300 (or not a number).
bool is_singular(const Mat3& m);

}  // namespace raw::color
