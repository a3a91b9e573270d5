// Fujifilm's distortion and vignetting tables as DNG WarpRectilinear and
// FixVignetteRadial opcodes, fitted with a weighted minimax fit.
#include <algorithm>
#include <cmath>
#include <string>

#include "raw/vendor/raf.hpp"

namespace raw::vendor::raf_lens {

namespace {

// The cameras whose tables are used, sorted by byte value.
const char* const kCameras[] = {
    "FinePix F770EXR", "FinePix HS30EXR", "FinePix HS33EXR", "FinePix HS50EXR", "FinePix X100", "GFX 100",
    "GFX 50R",         "GFX 50S",         "GFX100 II",       "GFX100RF",        "GFX100S",      "GFX100S II",
    "GFX50S II",       "X-A1",            "X-A10",           "X-A2",            "X-A3",         "X-A5",
    "X-A7",            "X-E1",            "X-E2",            "X-E2S",           "X-E3",         "X-E4",
    "X-E5",            "X-H1",            "X-H2",            "X-H2S",           "X-M1",         "X-M5",
    "X-Pro1",          "X-Pro2",          "X-Pro3",          "X-S1",            "X-S10",        "X-S20",
    "X-T1",            "X-T10",           "X-T100",          "X-T2",            "X-T20",        "X-T200",
    "X-T3",            "X-T30",           "X-T30 II",        "X-T30 III",       "X-T4",         "X-T5",
    "X-T50",           "X100F",           "X100S",          "X100T",            "X100V",        "X100VI",
    "X20",             "X30",             "X70",             "XF10",            "XQ2"};

// The result is a view into s and lives no longer than the text behind it.
std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// solve eliminates with partial pivoting (the last of equal pivots).
std::optional<std::vector<double>> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  // Both arguments are copies, so the elimination can overwrite them without touching the caller's
  // matrix.
  const std::size_t n = b.size();
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::abs(a[r][c]) >= std::abs(a[pivot][c])) pivot = r;
    std::swap(a[c], a[pivot]);
    std::swap(b[c], b[pivot]);
    // A pivot this small means the columns are dependent, as with a basis function that is zero in
    // all samples; dividing by it would give meaningless coefficients.
    if (!std::isfinite(a[c][c]) || std::abs(a[c][c]) < 1e-12) return std::nullopt;
    for (std::size_t r = c + 1; r < n; ++r) {
      const double m = a[r][c] / a[c][c];
      for (std::size_t k = c; k < n; ++k) a[r][k] -= m * a[c][k];
      b[r] -= m * b[c];
    }
  }
  std::vector<double> x(n);
  // Back substitution from the last row up, where the x[k] to the right are already known. The
  // test decrements after comparing, so the unsigned index stops at 0 without wrapping.
  for (std::size_t r = n; r-- > 0;) {
    double s = b[r];
    for (std::size_t k = r + 1; k < n; ++k) s -= a[r][k] * x[k];
    x[r] = s / a[r][r];
  }
  return x;
}

}  // namespace

// Needs at least one knot and strictly increasing knots, which read() ensures. With knots {0.2,
// 0.6, 1.0}, values {2, 4, 8} and c = 0, radius 0.1 gives 1 and 0.4 gives 3.
double Table::at(bool from_origin, double r, double c) const {
  const auto& x = knots;
  const auto& y = values;
  if (from_origin && x[0] > 0 && r < x[0]) return c + std::max(r / x[0], 0.0) * (y[0] - c);
  if (r <= x[0]) return y[0];
  for (std::size_t i = 1; i < x.size(); ++i)
    if (r <= x[i]) return y[i - 1] + (r - x[i - 1]) / (x[i] - x[i - 1]) * (y[i] - y[i - 1]);
  // Radii past the last knot keep its value; a NaN fails all the comparisons and ends here too.
  return y.back();
}

// The entry is one scale number, then k knots, then k values, so its length is 2k + 1.
std::optional<Table> read(const tiff::Ifd& raw, std::uint16_t tag, double h) {
  auto q = raw.f64s(tag);
  if (!q || !std::all_of(q->begin(), q->end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
  const std::size_t n = q->size();
  // Odd lengths from 7 to 81 pass, which is 3 to 40 knots.
  if (n % 2 == 0 || n < 7 || n >= 83) return std::nullopt;
  const std::size_t k = (n - 1) / 2;
  // The scale times the knot count must equal the half diagonal within 0.5 %, which ties the table
  // to this crop. For 600x400 the half diagonal is about 360.6, so five knots need a scale near
  // 72.1.
  if (!((*q)[0] > 0) || std::abs((*q)[0] * static_cast<double>(k) / h - 1) > 0.005) return std::nullopt;
  Table t;
  t.knots.assign(q->begin() + 1, q->begin() + 1 + static_cast<std::ptrdiff_t>(k));
  t.values.assign(q->begin() + 1 + static_cast<std::ptrdiff_t>(k), q->end());
  if (t.knots[0] < 0) return std::nullopt;
  // Equal knots would make at() divide by zero.
  for (std::size_t i = 1; i < k; ++i)
    if (!(t.knots[i] > t.knots[i - 1])) return std::nullopt;
  if (t.knots.back() < 0.5 || t.knots.back() > 2) return std::nullopt;
  return t;
}

// Repeats a weighted least-squares fit and raises the weight of samples with large errors, which
// pushes the largest error down. All samples must have a basis as long as the first one's.
std::optional<Fit> minimax(const std::vector<Sample>& samples) {
  const std::size_t m = samples.size();
  const std::size_t n = m ? samples[0].basis.size() : 0;
  std::vector<double> w(m, 1.0);
  std::optional<Fit> best;
  for (int it = 0; it < 40; ++it) {
    // Normal equations: the matrix sums w * phi * phi^T and the right side w * phi * target.
    std::vector<std::vector<double>> a(n, std::vector<double>(n, 0.0));
    std::vector<double> b(n, 0.0);
    for (std::size_t i = 0; i < m; ++i) {
      const auto& phi = samples[i].basis;
      for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t l = 0; l < n; ++l) a[j][l] += w[i] * phi[j] * phi[l];
        b[j] += w[i] * phi[j] * samples[i].target;
      }
    }
    auto x = solve(a, b);
    // One failed solve discards the whole fit, even if an earlier round succeeded.
    if (!x || !std::all_of(x->begin(), x->end(), [](double v) { return std::isfinite(v); })) return std::nullopt;
    std::vector<double> e(m);
    double largest = 0;
    for (std::size_t i = 0; i < m; ++i) {
      double p = 0;
      for (std::size_t j = 0; j < n; ++j) p += samples[i].basis[j] * (*x)[j];
      e[i] = std::abs(p - samples[i].target);
      if (e[i] > largest) largest = e[i];
    }
    // The largest error can rise again from one round to the next, so the best round is kept
    // rather than the last.
    if (!best || largest < best->error) best = Fit{*x, largest};
    // The floor avoids 0 / 0 when the fit is exact.
    const double top = std::max(largest, 1e-15);
    double sum = 0;
    for (double v : w) sum += v;
    const double mean = sum / static_cast<double>(m);
    // The worst sample's weight is multiplied by 1.3 and that of an exact one by 0.3, so none
    // drops to zero. Dividing by the mean keeps the weights from shrinking over the rounds.
    for (std::size_t i = 0; i < m; ++i) w[i] = w[i] * (e[i] / top + 0.3) / mean;
  }
  return best;
}

namespace {

// Radii are fractions of the corner radius, and table values are percentages. The result maps an
// output radius to the source radius, after a zoom that keeps the border inside the source frame.
std::optional<opcodes::Opcode> warp(const Table& d, double w, double h) {
  if (!std::all_of(d.values.begin(), d.values.end(), [](double v) { return std::abs(v) <= 30; }) ||
      std::all_of(d.values.begin(), d.values.end(), [](double v) { return v == 0; }))
    return std::nullopt;
  const double last = d.knots.back();
  // A value of -4.8 gives a ratio of 0.952.
  auto ratio_at = [&](double rho) { return 1 + d.at(true, rho * last, 0) / 100; };
  // The ratio depends on the source radius being sought, so rho = u * ratio_at(rho) is solved by
  // repeated substitution.
  auto source = [&](double u) {
    double rho = u;
    for (int i = 0; i < 24; ++i) rho = u * ratio_at(rho);
    return rho;
  };
  auto ratio = [&](double u) { return ratio_at(source(u)); };
  // Radius of the nearest edge midpoint, about 0.554 for 600x400. Border points lie between it and
  // 1, the corner. corrections() has ruled out sides below 2, so the divisor isn't zero.
  const double edge = std::min(w - 1, h - 1) / std::hypot(w - 1, h - 1);
  double s = 1;
  // Scaling by 1 / top brings the farthest border point back to the frame. The ratio itself
  // changes with the scale, hence several rounds.
  for (int it = 0; it < 8; ++it) {
    double top = -INFINITY;
    for (int i = 0; i <= 512; ++i) {
      const double r = ratio((edge + i * (1 - edge) / 512) * s);
      if (!std::isnan(r) && r > top) top = r;
    }
    // The negated test also refuses the -INFINITY left when all the ratios were NaN.
    if (!(top >= 0.5 && top < 2)) return std::nullopt;
    s = 1 / top;
  }
  double previous = -1;
  std::vector<Sample> samples;
  for (int i = 0; i <= 1024; ++i) {
    const double t = i / 1024.0;
    const double rho = source(t * s);
    // A radius that stops increasing would fold the image over itself. Starting from -1 lets the
    // centre's 0 pass.
    if (!std::isfinite(rho) || !(rho > previous)) return std::nullopt;
    previous = rho;
    samples.push_back(Sample{{t, t * t * t, std::pow(t, 5), std::pow(t, 7)}, rho});
  }
  auto fit = minimax(samples);
  if (!fit) return std::nullopt;
  const auto& k = fit->x;
  for (int i = 0; i <= 1024; ++i) {
    const double t = i / 1024.0, t2 = t * t;
    // The samples increase, but the fitted polynomial may still dip between them, so its
    // derivative is checked as well.
    if (!(k[0] + 3 * k[1] * t2 + 5 * k[2] * t2 * t2 + 7 * k[3] * t2 * t2 * t2 > 0)) return std::nullopt;
  }
  // The error is a fraction of the corner radius: 0.0008 is about 0.3 pixels for 600x400.
  if (!(fit->error <= 0.0008)) return std::nullopt;
  opcodes::WarpRectilinear op;
  // The last two coefficients are the tangential terms, which are not used.
  op.planes.push_back({k[0], k[1], k[2], k[3], 0, 0});
  op.cx = op.cy = 0.5;
  return opcodes::Opcode(std::move(op));
}

std::optional<opcodes::Opcode> vignette(const Table& v) {
  // The lower bound also keeps the division in gain away from zero.
  if (!std::all_of(v.values.begin(), v.values.end(), [](double x) { return x >= 10 && x <= 130; })) return std::nullopt;
  const double last = v.knots.back();
  // Turns a brightness percentage into the extra gain that restores it: 70 gives 100 / 70 - 1,
  // about 0.43. The centre counts as 100.
  auto gain = [&](double t) { return 100 / v.at(true, t * last, 100) - 1; };
  bool negligible = true;
  for (int i = 0; i <= 1024 && negligible; ++i) negligible = std::abs(gain(i / 1024.0)) < 0.0001;
  if (negligible) return std::nullopt;
  std::vector<Sample> samples;
  for (int i = 0; i <= 1024; ++i) {
    const double t = i / 1024.0, t2 = t * t;
    // Even powers without a constant term, so the gain at the centre stays exactly 1.
    samples.push_back(Sample{{t2, t2 * t2, t2 * t2 * t2, std::pow(t2, 4), std::pow(t2, 5)}, gain(t)});
  }
  auto fit = minimax(samples);
  if (!fit) return std::nullopt;
  const auto& k = fit->x;
  for (int i = 0; i <= 1024; ++i) {
    const double t2 = (i / 1024.0) * (i / 1024.0);
    const double g = 1 + k[0] * t2 + k[1] * t2 * t2 + k[2] * std::pow(t2, 3) + k[3] * std::pow(t2, 4) + k[4] * std::pow(t2, 5);
    // Tests the whole gain, not the extra part; NaN is refused too.
    if (!(g >= 0.5)) return std::nullopt;
  }
  if (!(fit->error <= 0.025)) return std::nullopt;
  opcodes::FixVignetteRadial op;
  std::copy(k.begin(), k.end(), op.k.begin());
  op.cx = op.cy = 0.5;
  return opcodes::Opcode(op);
}

}  // namespace

// The two tables are handled independently, so a refused warp still leaves the vignetting opcode.
// When both exist, the warp comes first.
std::vector<opcodes::Opcode> corrections(std::string_view camera, const tiff::Ifd& raw, const Rect& crop) {
  std::vector<opcodes::Opcode> out;
  camera = trim(camera);
  // The match is exact and case-sensitive once the outer white space is gone.
  if (std::find(std::begin(kCameras), std::end(kCameras), camera) == std::end(kCameras)) return out;
  if (crop.width < 2 || crop.height < 2) return out;
  const double w = static_cast<double>(crop.width), h = static_cast<double>(crop.height);
  const double half = std::hypot(w, h) / 2;
  if (auto d = read(raw, 0xF00B, half))
    if (auto op = warp(*d, w, h)) out.push_back(std::move(*op));
  if (auto v = read(raw, 0xF010, half))
    if (auto op = vignette(*v)) out.push_back(std::move(*op));
  return out;
}

}  // namespace raw::vendor::raf_lens
