// Panasonic's lens distortion record as one DNG WarpRectilinear opcode: the
// record's model inverted numerically and fitted with the DNG polynomial.
#include <algorithm>
#include <cmath>

#include "raw/vendor/rw2.hpp"
#include "tiff/writer.hpp"

namespace raw::vendor::rw2 {

// Gaussian elimination with row exchanges, then back substitution. Both arguments are overwritten.
// A pivot that is NaN or practically zero means there is no unique solution and gives nullopt.
std::optional<std::array<double, 4>> solve4(std::array<std::array<double, 4>, 4>& a, std::array<double, 4>& b) {
  auto good = [](double p) { return !std::isnan(p) && std::abs(p) > 1e-300; };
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
  // The loop stops before the last column, so its pivot is tested here, ahead of the division in
  // the back substitution.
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

std::optional<opcodes::Opcode> distortion(const tiff::Ifd& ifd0, tiff::ByteOrder order, std::size_t width,
                                          std::size_t height) {
  const tiff::Entry* e = ifd0.get(0x0119);
  if (!e) return std::nullopt;
  // Encoding the value in the file's own byte order gives back the record's bytes; its words are
  // then read as little-endian.
  const auto rec = tiff::writer::encode(order, e->value);
  if (rec.size() < 26) return std::nullopt;
  auto word = [&](std::size_t at) { return static_cast<std::uint16_t>(rec[at] | rec[at + 1] << 8); };
  auto signed_word = [&](std::size_t at) { return static_cast<double>(static_cast<std::int16_t>(word(at))); };
  if ((word(14) & 0xF) != 1) return std::nullopt;
  const double a = signed_word(16) / 32768, b = signed_word(8) / 32768, c = signed_word(22) / 32768;
  const double s = 1 + signed_word(10) / 32768;
  const double n = word(24);
  if (a == 0 && b == 0 && c == 0 && s == 1) return std::nullopt;
  const double u = std::hypot(static_cast<double>(width) - 1, static_cast<double>(height) - 1) * 0.5;
  // Also keeps n away from zero and bounds big_r to between 0.375 and 2.5.
  if (!(u >= 1) || n < 0.5 * u || n > 2 * u || s < 0.75 || s > 1.25) return std::nullopt;
  auto f = [&](double r) {
    const double r2 = r * r;
    return r * (1 + a * r2 + b * r2 * r2 + c * r2 * r2 * r2);
  };
  const double big_r = s * u / n;
  double previous = 0, reach = -1;
  for (int i = 1; i <= 4096; ++i) {
    const double ri = i * 3 * big_r / 4096;
    const double di = f(ri);
    // The model must rise steadily up to the corner radius, or the bisection below could settle on
    // a wrong root. The search gives up at three times that radius.
    if (std::isnan(di) || di <= previous) return std::nullopt;
    previous = di;
    if (di >= big_r) {
      reach = ri;
      break;
    }
  }
  if (reach < 0) return std::nullopt;
  std::array<double, 65> t{}, y{};
  for (int j = 0; j <= 64; ++j) {
    t[j] = j / 64.0;
    double lo = 0, hi = reach;
    // Sixty halvings of [0, reach] find the radius that the model maps to big_r * t[j].
    for (int k = 0; k < 60; ++k) {
      const double mid = (lo + hi) / 2;
      if (big_r * t[j] > f(mid)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // Scaled back to units of the half diagonal. With a, b and c zero, s = 1.25 gives y = 1.25 *
    // t, and the fit returns 1.25, 0, 0, 0.
    y[j] = (lo + hi) / 2 * n / u;
  }
  std::array<std::array<double, 4>, 4> A{};
  std::array<double, 4> rhs{};
  for (int j = 0; j <= 64; ++j)
    for (int p = 0; p < 4; ++p) {
      // Normal equations of a least-squares fit in t, t^3, t^5 and t^7: the product of terms p and
      // q has the power 2p + 2q + 2.
      for (int q = 0; q < 4; ++q) A[p][q] += std::pow(t[j], 2 * p + 2 * q + 2);
      rhs[p] += y[j] * std::pow(t[j], 2 * p + 1);
    }
  auto k = solve4(A, rhs);
  if (!k) return std::nullopt;
  double worst = 0;
  for (int j = 0; j <= 64; ++j) {
    const double x = t[j], x2 = x * x;
    const double d = std::abs((*k)[0] * x + (*k)[1] * x * x2 + (*k)[2] * x * x2 * x2 + (*k)[3] * x * x2 * x2 * x2 - y[j]);
    if (!std::isnan(d)) worst = std::max(worst, d);
  }
  // A fit that is off by more than a thousandth of the half diagonal at some sample is dropped
  // rather than applied inexactly.
  if (worst > 0.001) return std::nullopt;
  opcodes::WarpRectilinear op;
  // One plane with the four radial terms; the two tangential terms are zero and the centre is the
  // middle of the image.
  op.planes.push_back({(*k)[0], (*k)[1], (*k)[2], (*k)[3], 0, 0});
  op.cx = op.cy = 0.5;
  return opcodes::Opcode(std::move(op));
}

}  // namespace raw::vendor::rw2
