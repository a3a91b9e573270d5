// The starting colour of a raw written as DNG colour data: a colour and a
// forward matrix for D65, the as-shot neutral, the baseline exposure, and
// the camera look's table and tone curve as profile tags.
#include <cmath>
#include <limits>

#include "color/space.hpp"
#include "engine/camera_look/camera_preview.hpp"

namespace engine::camera_preview {

// The result is a flat list of input, output pairs: the origin, then 257 samples spaced evenly in
// log2 from 2^-12 up to 1, so 2 + 514 = 516 values. At j = 128 the input is 2^-6 = 0.015625.
std::vector<double> dng_tone_curve(const pipeline::tone::CameraTone& tone) {
  std::vector<double> out{0.0, 0.0};
  out.reserve(516);
  for (int j = 0; j <= 256; ++j) {
    const float x = std::exp2(12.0f * static_cast<float>(j) / 256.0f - 12.0f);
    const float y = tone.apply(x);
    out.push_back(static_cast<double>(x));
    out.push_back(y < 1.0f ? static_cast<double>(y) : 1.0);  // NaN gives 1 too
  }
  return out;
}

std::optional<raw::ColorData> starting_colour_tags(raw::RawImage& raw, std::span<const std::uint8_t> bytes) {
  if (raw::color::has_matrix(raw.color)) return std::nullopt;
  const StartingColour start = starting_colour_with(raw, bytes, bytes);
  const color::Mat3 M = start.look ? start.look->matrix.mul(start.transform.matrix) : start.transform.matrix;
  double sum = 0;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) sum += M[r][c];
  // u is the mean row sum of M. Dividing by it moves the overall gain out of the matrix and into
  // the baseline exposure: with u = 2 the exposure gains log2(2) = 1 stop.
  const double u = sum / 3.0;
  // The negated comparison also turns away NaN.
  if (!(u > 1e-6) || !std::isfinite(u)) return std::nullopt;
  const std::array<float, 3> w = start.transform.wb;
  for (float v : w)
    if (!(v > 0.0f) || !std::isfinite(v)) return std::nullopt;
  color::Mat3 Mn;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) Mn[r][c] = M[r][c] / u;
  const color::Xy d65{0.3127, 0.329}, d50{0.3457, 0.3585};
  // Q ends in XYZ at D50, as a DNG forward matrix does; S carries that on to the transform's own
  // white.
  const color::Mat3 Q = color::bradford(d65, d50).mul(color::RgbSpace::REC2020.to_xyz()).mul(Mn);
  const color::Mat3 S = color::bradford(d50, start.transform.white).mul(Q);
  // Gains are scaled so that the smallest becomes 1: gains of 2, 1, 1.5 give D = diag(2, 1, 1.5)
  // and a neutral of 0.5, 1, 0.667.
  double m = std::numeric_limits<double>::max();
  for (float v : w) m = std::min(m, static_cast<double>(v));
  color::Mat3 D;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) D[r][c] = r == c ? static_cast<double>(w[r]) / m : 0.0;
  const color::Mat3 C = S.mul(D);
  if (!(std::abs(C.det()) >= 1e-300)) return std::nullopt;

  raw::ColorData out;
  // C runs from camera values to XYZ, while a DNG colour matrix runs from XYZ to camera values,
  // hence the inverse and the determinant check before it.
  out.color_matrix1 = C.inverse();
  out.forward_matrix1 = Q;
  out.as_shot_neutral = std::array<double, 3>{m / w[0], m / w[1], m / w[2]};
  out.baseline_sharpness = raw.color.baseline_sharpness;
  out.baseline_exposure = start.transform.baseline_exposure + std::log2(u);
  out.calibration_illuminant1 = 21;
  out.calibration_illuminant2 = 0;
  if (start.look) {
    if (start.look->hue_sat) out.look.hue_sat_maps[0] = start.look->hue_sat;
    const auto curve = dng_tone_curve(start.look->tone);
    out.look.tone_curve = raw::profile::ToneCurve::from_tag(curve);
  }
  return out;
}

}  // namespace engine::camera_preview
