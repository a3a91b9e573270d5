/*
 * Turns white-balance settings into a temperature and tint, and those into a matrix that moves the
 * image from its as-shot white to the chosen one. wb_matrix_for gets the pair from effective_wb,
 * tries the camera's own colour data, and otherwise combines two Rec.2020 matrices. Settings on
 * the Legacy scale of a raw source with a fitted look are relative to the shot, and legacy_white
 * converts them to an absolute white. normalize_wb stores that conversion in the settings, after
 * which the Kelvin scale keeps it from being applied twice.
 */
#include "pipeline/wb.hpp"

#include <cmath>

#include "color/cct.hpp"
#include "color/space.hpp"
#include "raw/color.hpp"

namespace pipeline::local {

namespace {

using develop::settings::WbMode;
using develop::settings::WbScale;

bool legacy_fitted(const SourceInfo& s, const develop::settings::DevelopSettings& d) {
  return s.raw && !s.relative_wb && s.fitted_look && d.wb.scale == WbScale::Legacy;
}

// Gives nothing for the remaining modes, so effective_wb falls back to the stored numbers.
std::optional<std::pair<double, double>> preset(WbMode m) {
  switch (m) {
    case WbMode::Daylight:
      return std::pair{5500.0, 10.0};
    case WbMode::Cloudy:
      return std::pair{6500.0, 10.0};
    case WbMode::Shade:
      return std::pair{7500.0, 10.0};
    case WbMode::Tungsten:
      return std::pair{2850.0, 0.0};
    case WbMode::Fluorescent:
      return std::pair{3800.0, 21.0};
    case WbMode::Flash:
      return std::pair{5500.0, 0.0};
    default:
      return std::nullopt;
  }
}

// The absolute white of a legacy fitted-look setting (effective rule 2).
std::pair<double, double> legacy_absolute(const SourceInfo& s, const develop::settings::DevelopSettings& d) {
  const bool finite_shot = std::isfinite(s.as_shot_temp) && std::isfinite(s.as_shot_tint);
  // 6500 with tint 0 is the neutral legacy setting. Returning the as-shot pair directly avoids the
  // rounding of a trip through xy.
  if (finite_shot && d.wb.temp == 6500.0 && d.wb.tint == 0.0) return {s.as_shot_temp, s.as_shot_tint};
  if (auto w = legacy_white(d.wb.temp, d.wb.tint, s.as_shot_temp, s.as_shot_tint)) {
    const color::cct::TempTint tt = color::cct::xy_to_temp_tint(*w);
    if (std::isfinite(tt.temp) && std::isfinite(tt.tint)) return {tt.temp, tt.tint};
  }
  return {d.wb.temp, d.wb.tint};
}

// Takes the white at luminance 1 into Bradford cone responses; w.y must not be 0.
color::Vec3 cones(const color::Xy& w) {
  static const color::Mat3 brad{{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}}};
  return brad.apply({w.x / w.y, 1.0, (1.0 - w.x - w.y) / w.y});
}

}  // namespace

// Scales the as-shot cone responses by the ratio between the setting's white and the 6500 / 0
// white, channel by channel. A setting equal to that neutral has ratios of 1 and gives back the
// as-shot white.
std::optional<color::Xy> legacy_white(double temp, double tint, double as_shot_temp, double as_shot_tint) {
  if (!std::isfinite(temp) || !std::isfinite(tint) || !std::isfinite(as_shot_temp) || !std::isfinite(as_shot_tint)) {
    return std::nullopt;
  }
  const color::Vec3 s = cones(color::cct::temp_tint_to_xy(temp, tint));
  const color::Vec3 z = cones(color::cct::temp_tint_to_xy(6500.0, 0.0));
  const color::Vec3 a = cones(color::cct::temp_tint_to_xy(as_shot_temp, as_shot_tint));
  for (double v : z) {
    // The negated form rejects NaN as well as divisors close to 0.
    if (!(std::abs(v) >= 1e-12)) return std::nullopt;
  }
  const color::Vec3 c{a[0] * s[0] / z[0], a[1] * s[1] / z[1], a[2] * s[2] / z[2]};
  // The inverse of the matrix in cones; the two must change together.
  static const color::Mat3 inv{{{{0.9869929054667123, -0.14705425642099013, 0.15996265166373125},
                                  {0.43230526972339456, 0.5183602715367776, 0.0492912282128556},
                                  {-0.008528664575177328, 0.04004282165408487, 0.9684866957875502}}}};
  const color::Vec3 xyz = inv.apply(c);
  const double sum = xyz[0] + xyz[1] + xyz[2];
  color::Xy w = sum > 0.0 ? color::Xy{xyz[0] / sum, xyz[1] / sum} : color::Xy{0.3127, 0.329};
  if (!std::isfinite(w.x) || !std::isfinite(w.y) || !(w.y > 0.0)) return std::nullopt;
  return w;
}

// The order matters: a legacy fitted setting is resolved before the presets, so its stored numbers
// win even when its mode names a preset.
std::pair<double, double> effective_wb(const SourceInfo& s, const develop::settings::DevelopSettings& d) {
  if (d.wb.mode == WbMode::AsShot) return {s.as_shot_temp, s.as_shot_tint};
  if (legacy_fitted(s, d)) return legacy_absolute(s, d);
  if (s.raw && !s.relative_wb) {
    if (auto p = preset(d.wb.mode)) return *p;
  }
  return {d.wb.temp, d.wb.tint};
}

std::optional<Mat3F> wb_matrix_for(const SourceInfo& s, const develop::settings::DevelopSettings& d) {
  const auto [t, n] = effective_wb(s, d);
  // No matrix means the white is unchanged from the shot.
  if (std::abs(t - s.as_shot_temp) < 1e-6 && std::abs(n - s.as_shot_tint) < 1e-6) return std::nullopt;
  color::Mat3 m;
  bool have = false;
  if (s.raw && !s.relative_wb && s.camera_color) {
    if (auto r = raw::color::rebalance(s.camera_color->data, s.camera_color->developed_white,
                                       color::cct::temp_tint_to_xy(t, n))) {
      m = *r;
      have = true;
    }
  }
  if (!have) {
    std::optional<color::Xy> target;
    if (d.wb.mode != WbMode::AsShot && legacy_fitted(s, d)) {
      // Asks for the white itself again, as t and n have already been through a conversion to
      // temperature and tint.
      target = legacy_white(d.wb.temp, d.wb.tint, s.as_shot_temp, s.as_shot_tint);
    }
    if (!target) target = color::cct::temp_tint_to_xy(t, n);
    const color::Mat3 at = color::cct::wb_matrix(color::RgbSpace::REC2020, *target);
    const color::Mat3 shot =
        color::cct::wb_matrix(color::RgbSpace::REC2020, color::cct::temp_tint_to_xy(s.as_shot_temp, s.as_shot_tint));
    // Undoes the as-shot balance first, then applies the target one.
    m = at.mul(shot.inverse());
  }
  double sums[3];
  // The row sums are what the matrix makes of white (1, 1, 1). Dividing by their Rec.2020
  // luminance keeps white's brightness: sums of 1.2, 1.0 and 0.8 give about 1.041, so k is about
  // 0.961.
  for (int r = 0; r < 3; ++r) sums[r] = m[r][0] + m[r][1] + m[r][2];
  const double k = 1.0 / (0.2627 * sums[0] + 0.6780 * sums[1] + 0.0593 * sums[2]);
  for (auto& row : m.m)
    for (double& v : row) v *= k;
  return m.to_f32();
}

void normalize_wb(develop::settings::DevelopSettings& d, const SourceInfo& s) {
  if (s.raw && !s.relative_wb) {
    if (s.fitted_look && d.wb.scale == WbScale::Legacy && d.wb.mode != WbMode::AsShot) {
      const auto [t, n] = legacy_absolute(s, d);
      d.wb.temp = t;
      d.wb.tint = n;
      // With a preset mode left in place, effective_wb would return the preset's numbers instead
      // of the converted ones.
      d.wb.mode = WbMode::Custom;
    }
    d.wb.scale = WbScale::Kelvin;
  } else {
    d.wb.scale = WbScale::Legacy;
  }
}

}  // namespace pipeline::local
