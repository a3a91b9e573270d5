// Colour temperature and tint, and white-balance matrices.
//
// Temperature (kelvin) runs along an approximation of the Planckian locus;
// tint is 3000 times the signed distance from the locus along its normal in
// the CIE 1960 (u, v) diagram, positive towards larger v.
#pragma once

#include "color/matrix.hpp"
#include "color/space.hpp"

namespace color::cct {

// Uv is a CIE 1960 chromaticity.
struct Uv {
  double u = 0;
  double v = 0;
};

// TempTint is a white given as temperature (kelvin) and tint.
struct TempTint {
  double temp = 0;
  double tint = 0;
};

// xy_to_uv: d = 12y - 2x + 3, u = 4x / d, v = 6y / d.
Uv xy_to_uv(const Xy& xy);
// uv_to_xy: e = 2u - 8v + 4, x = 3u / e, y = 2v / e.
Xy uv_to_xy(const Uv& uv);

// locus_uv returns the (u, v) of the locus at temperature t: the Kim et al.
// cubic spline on 1667..25000 K, extended linearly in mired outside it.
// Temperatures below 1000 K (and NaN) count as 1000 K.
Uv locus_uv(double t);

// temp_tint_to_xy returns the white of temperature t and tint.
Xy temp_tint_to_xy(double t, double tint);

// xy_to_temp_tint returns the temperature and tint of a white; the
// temperature always lies in 1000..50000 K and whites beyond that range put
// the remaining distance into the tint. Never fails.
TempTint xy_to_temp_tint(const Xy& white);

// wb_matrix returns space.from_xyz() * bradford(white, space.white) *
// space.to_xyz(): a colour neutral under `white` becomes R = G = B.
Mat3 wb_matrix(const RgbSpace& space, const Xy& white);

}  // namespace color::cct
