// Sony's radial distortion table as one DNG WarpRectilinear opcode.
#include <algorithm>
#include <cmath>

#include "raw/vendor/arw.hpp"

namespace raw::vendor::arw_lens {

// Gaussian elimination with row swaps, done in place, so a and b are overwritten. A pivot that is
// not finite or is below 1e-12 in size gives nullopt, and so does a solution that is not finite.
std::optional<std::array<double, 4>> solve4(std::array<std::array<double, 4>, 4>& a, std::array<double, 4>& b) {
  auto good = [](double p) { return std::isfinite(p) && std::abs(p) >= 1e-12; };
  for (std::size_t k = 0; k < 3; ++k) {
    std::size_t pivot = k;
    for (std::size_t r = k + 1; r < 4; ++r)
      if (std::abs(a[r][k]) >= std::abs(a[pivot][k])) pivot = r;
    std::swap(a[k], a[pivot]);
    std::swap(b[k], b[pivot]);
    if (!good(a[k][k])) return std::nullopt;
    for (std::size_t r = k + 1; r < 4; ++r) {
      const double m = a[r][k] / a[k][k];
      for (std::size_t c = k; c < 4; ++c) a[r][c] -= m * a[k][c];
      b[r] -= m * b[k];
    }
  }
  if (!good(a[3][3])) return std::nullopt;
  std::array<double, 4> x{};
  for (std::size_t r = 4; r-- > 0;) {
    double s = b[r];
    for (std::size_t c = r + 1; c < 4; ++c) s -= a[r][c] * x[c];
    x[r] = s / a[r][r];
  }
  if (!std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  return x;
}

// Fits an odd polynomial to the table's radial mapping, checks the fit and moves it from crop to
// image scale. A table, crop or fit outside the limits gives nullopt.
std::optional<opcodes::Opcode> distortion(std::string_view model, const tiff::Ifd& raw, const Rect& image,
                                          const Rect& crop) {
  if (model != "ILCE-7RM4A") return std::nullopt;
  const tiff::Value* v = raw.value(0x7037);
  if (!v || v->kind() != tiff::Value::Kind::SShort) return std::nullopt;
  const auto& s = std::get<std::vector<std::int16_t>>(v->data());
  if (s.size() != 17 || s[0] != 16) return std::nullopt;
  std::array<double, 16> t{};
  bool any = false;
  for (std::size_t i = 0; i < 16; ++i) {
    // 4096 / 16384 is 0.25, so the scale stays between 0.75 and 1.25.
    if (s[i + 1] < -4096 || s[i + 1] > 4096) return std::nullopt;
    t[i] = s[i + 1];
    any = any || s[i + 1] != 0;
  }
  if (!any) return std::nullopt;

  const std::size_t W = image.width, H = image.height;
  const std::size_t left = std::min(crop.x, W), top = std::min(crop.y, H);
  const std::size_t w = std::min(W - left, crop.width), h = std::min(H - top, crop.height);
  if (W < 2 || H < 2 || w < 2 || h < 2) return std::nullopt;
  if (std::abs(static_cast<double>(w) / static_cast<double>(h) - 1.5) > 0.005) return std::nullopt;

  auto f = [&](double rho) {
    const double a = std::min(std::max(rho, 0.0), 1.0) * 15;
    // The cap at 14 keeps t[i + 1] inside the 16 entries when rho is 1.
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(std::floor(a)), 14);
    return 1 + (t[i] + (a - static_cast<double>(i)) * (t[i + 1] - t[i])) / 16384;
  };
  const double d = std::hypot(static_cast<double>(w - 1), static_cast<double>(h - 1));
  const double rho_s = static_cast<double>(std::min(w - 1, h - 1)) / d;
  double m = f(rho_s);
  // f is piecewise linear, so its maximum from the short edge to the corner lies at rho_s or at a
  // table point. Dividing by it keeps the factor at or below 1 over that span.
  for (int i = 0; i <= 15; ++i)
    if (i / 15.0 >= rho_s) m = std::max(m, f(i / 15.0));
  const double norm = 1 / m;

  std::array<double, 1025> rho{}, y{};
  for (int j = 0; j <= 1024; ++j) {
    rho[j] = j / 1024.0;
    y[j] = f(rho[j]) * rho[j] * norm;
    if (j > 0 && !(y[j] > y[j - 1])) return std::nullopt;
  }
  std::array<std::array<double, 4>, 4> A{};
  std::array<double, 4> rhs{};
  for (int j = 0; j <= 1024; ++j) {
    for (int a = 0; a < 4; ++a) {
      // Normal equations of a least-squares fit to k0 r + k1 r^3 + k2 r^5 + k3 r^7.
      for (int b = 0; b < 4; ++b) A[a][b] += std::pow(rho[j], 2 * a + 2 * b + 2);
      rhs[a] += y[j] * std::pow(rho[j], 2 * a + 1);
    }
  }
  auto k = solve4(A, rhs);
  if (!k) return std::nullopt;
  for (int j = 0; j <= 1024; ++j) {
    const double r = rho[j], r2 = r * r;
    const double p = (*k)[0] * r + (*k)[1] * r * r2 + (*k)[2] * r * r2 * r2 + (*k)[3] * r * r2 * r2 * r2;
    const double slope = (*k)[0] + 3 * (*k)[1] * r2 + 5 * (*k)[2] * r2 * r2 + 7 * (*k)[3] * r2 * r2 * r2;
    // The conditions are negated so that a NaN fails them too.
    if (!(std::abs(p - y[j]) <= 0.0005) || !(slope > 0)) return std::nullopt;
  }
  const double cx = static_cast<double>(left) + static_cast<double>(w - 1) / 2;
  const double cy = static_cast<double>(top) + static_cast<double>(h - 1) / 2;
  const double fw = static_cast<double>(W - 1), fh = static_cast<double>(H - 1);
  const double D = std::hypot(std::max(cx, fw - cx), std::max(cy, fh - cy));
  // The fit measures the radius in crop half-diagonals, d / 2, while the warp takes it relative to
  // D, the distance from the centre to the farthest image corner. Each further r^2 in a term
  // therefore brings one more factor of q.
  const double q = std::pow(2 * D / d, 2);
  opcodes::WarpRectilinear warp;
  warp.planes.push_back({(*k)[0], (*k)[1] * q, (*k)[2] * q * q, (*k)[3] * q * q * q, 0, 0});
  warp.cx = cx / fw;
  warp.cy = cy / fh;
  return opcodes::Opcode(std::move(warp));
}

}  // namespace raw::vendor::arw_lens
