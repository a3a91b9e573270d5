/*
 * Builds the tables that turn scene luminance into display luminance, and evaluates a camera's
 * knot curve. The three table builders walk the same EV steps and clamp each entry to 0 … peak.
 * The camera builder combines the other parts: it samples the knot curve, passes the result
 * through a peak-1 display table for the sliders, then adds the HDR rise. Knot evaluation tests no
 * spacing itself and relies on the checks made when the curve was built.
 */
#include "pipeline/tone.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/internal/finish_ops.hpp"
#include "pipeline/internal/kernel.hpp"
#include "pipeline/internal/text.hpp"

namespace pipeline::tone {

namespace {

// A NaN, infinite or smaller peak becomes 1, so log2(peak) is never negative and the HDR terms
// drop out.
double usable_peak(double peak) { return std::isfinite(peak) && peak > 1.0 ? peak : 1.0; }

double ev_of(std::size_t i) { return static_cast<double>(i) * 24.0 / 4095.0 - 14.0; }

double smooth01(double t) {
  t = std::clamp(t, 0.0, 1.0);
  return t * t * (3.0 - 2.0 * t);
}

// interpolate reads a table over EV −14 … +10 at luminance y as the finish
// does (0 for y ≤ 0, linear below the table).
template <class V>
double table_lookup(const V& table, double y) {
  if (!(y > 0.0)) return 0.0;
  const double ev = std::log2(y / 0.18);
  const double f = std::clamp((ev + 14.0) / 24.0, 0.0, 1.0) * 4095.0;
  const std::size_t j = internal::index_of(f, 4094);
  double v = table[j] + (table[j + 1] - table[j]) * (f - static_cast<double>(j));
  // The divisor is the luminance of entry 0, 0.18 × 2^-14: at −15 EV the clamped position yields
  // table[0] and this line halves it.
  if (ev < -14.0) v = v * y / (0.18 * 6.103515625e-05);
  return v;
}

}  // namespace

std::optional<CameraTone> CameraTone::make(const Knots& knots) {
  // Strictly rising x keeps the divisors in apply above zero, and y below 1 leaves its tail room
  // to rise.
  for (std::size_t i = 0; i < knots.size(); ++i) {
    const auto [x, y] = knots[i];
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    if (!(y < 1.0f)) return std::nullopt;
    if (i == 0) {
      if (!(x > 0.0f) || !(y >= 0.0f)) return std::nullopt;
    } else {
      if (!(x > knots[i - 1].first) || !(y >= knots[i - 1].second)) return std::nullopt;
    }
  }
  CameraTone t;
  t.knots_ = knots;
  return t;
}

std::optional<CameraTone> CameraTone::with_chroma(const std::array<float, CHROMA_N>& chroma) const {
  for (float c : chroma) {
    if (!std::isfinite(c) || c < 0.0f || c > 4.0f) return std::nullopt;
  }
  CameraTone t = *this;
  t.chroma_ = chroma;
  return t;
}

float CameraTone::apply(float x) const {
  if (!(x > 0.0f) || !std::isfinite(x)) return 0.0f;
  const auto& k = knots_;
  if (x <= k[0].first) return k[0].second * (x / k[0].first);
  for (std::size_t i = 1; i < k.size(); ++i) {
    if (x <= k[i].first) {
      const float t = (x - k[i - 1].first) / (k[i].first - k[i - 1].first);
      return k[i - 1].second + (k[i].second - k[i - 1].second) * t;
    }
  }
  const auto [x30, y30] = k[30];
  const auto [x31, y31] = k[31];
  // Past the last knot the curve continues from y31 with the last segment's slope, held within 0.1
  // … 16, and approaches 1 exponentially. The 0.01 floor bounds the exponent's divisor when y31 is
  // almost 1.
  const float s = std::clamp((y31 - y30) / (x31 - x30), 0.1f, 16.0f);
  return 1.0f - (1.0f - y31) * std::exp(-(x - x31) * s / std::max(1.0f - y31, 0.01f));
}

std::string to_string(const CameraTone& t) {
  using internal::num;
  std::string s = "CameraTone { knots: [";
  for (std::size_t i = 0; i < t.knots().size(); ++i) {
    if (i) s += ", ";
    s += "(" + num(t.knots()[i].first) + ", " + num(t.knots()[i].second) + ")";
  }
  s += "], chroma: [";
  for (std::size_t i = 0; i < CHROMA_N; ++i) {
    if (i) s += ", ";
    s += num(t.chroma()[i]);
  }
  return s + "] }";
}

ToneMap ToneMap::hdr(double contrast, double whites, double blacks, double peak) {
  peak = usable_peak(peak);
  const double c = contrast / 100.0, w = whites / 100.0, b = blacks / 100.0;
  const double k = c >= 0.0 ? 1.0 + 0.55 * c : 1.0 + 0.4 * c;
  const double v = 2.9 - 1.6 * w;
  const double W = 0.18 * std::exp2(v);
  const double r = 1.0 + 0.18 / W;
  // The HDR rise is complete at top: peak 4 with neutral whites gives 2 + 2.9 + 1 = 5.9 EV. The
  // floor of 2 keeps the ramp's divisor, top − 1.5, positive.
  const double top = std::max(std::log2(peak) + v + 1.0, 2.0);
  auto S = [](double u) { return (u + std::sqrt(u * u + 1.6e-5)) / 2.0; };
  ToneMap t;
  for (std::size_t i = 0; i < TONE_N; ++i) {
    const double ev = ev_of(i);
    const double x = 0.18 * std::exp2(k * ev) * r;
    // y reaches 1 where x equals W, about 1.34 at neutral whites; beyond that the formula climbs
    // past 1, hence the min.
    double y = x * (1.0 + x / (W * W)) / (1.0 + x);
    y = std::min(y, 1.0);
    if (b < 0.0) {
      const double d = -0.035 * b;
      // S is a smooth max(u, 0), so subtracting d deepens shadows without a hard corner; the
      // rescaling keeps 0 at 0 and 1 at 1.
      y = (S(y - d) - S(-d)) / (S(1.0 - d) - S(-d));
    } else if (b > 0.0) {
      y = (1.0 - 0.03 * b) * y + 0.03 * b;
    }
    if (peak > 1.0) y += (peak - 1.0) * smooth01((k * ev - 1.5) / (top - 1.5));
    t.table[i] = static_cast<float>(std::clamp(y, 0.0, peak));
  }
  return t;
}

ToneMap ToneMap::display_hdr(double contrast, double whites, double blacks, double peak) {
  peak = usable_peak(peak);
  const double c = contrast / 100.0, w = whites / 100.0, b = blacks / 100.0;
  const double p = std::pow(0.18, 1.0 / 2.2);
  ToneMap t;
  for (std::size_t i = 0; i < TONE_N; ++i) {
    const double y = 0.18 * std::exp2(ev_of(i));
    const double a = std::pow(y, 1.0 / 2.2);
    double value;
    if (a <= 1.0) {
      const double s = a + (a - p) * 0.35 * c * (1.0 - (2.0 * a - 1.0) * (2.0 * a - 1.0));
      const double e = std::clamp((s - 0.45) / 0.55, 0.0, 1.0);
      const double u = s + 0.12 * w * e * e * (3.0 - 2.0 * e) * (1.0 - 0.5 * s);
      const double f = std::clamp(u / 0.45, 0.0, 1.0);
      const double lift = std::min(2.0 * u, 1.0) * 0.07 * b * (1.0 - f * f * (3.0 - 2.0 * f));
      value = u + lift;
    } else {
      // At a = 1 the other branch also ends at 1 + 0.06 w, because e is 1 and the lift is 0, so
      // the curve has no step here.
      value = a + 0.06 * w;
    }
    double L = std::pow(std::max(value, 0.0), 2.2);
    if (L > 0.95) {
      if (peak > 1.0) {
        L = 0.95 + (peak - 0.95) * (1.0 - std::exp(-(L - 0.95) / (peak - 0.95)));
      } else {
        // The quadratic leaves 0.95 with slope 1 and is flat by 1: L = 1.05 gives q = 0.1 and 1.05
        // − 0.05 = 1.
        const double q = std::min(L - 0.95, 0.1);
        L = (0.95 + q) - q * q / 0.2;
      }
    }
    t.table[i] = static_cast<float>(std::clamp(L, 0.0, peak));
  }
  return t;
}

ToneMap ToneMap::camera_hdr(const CameraTone& camera, double contrast, double whites, double blacks, double peak) {
  peak = usable_peak(peak);
  const ToneMap adjust = display_hdr(contrast, whites, blacks, 1.0);
  const bool neutral = contrast == 0.0 && whites == 0.0 && blacks == 0.0;
  const double v = 2.9 - 1.6 * whites / 100.0;
  const double top = std::max(std::log2(peak) + v + 1.0, 2.0);
  ToneMap t;
  for (std::size_t i = 0; i < TONE_N; ++i) {
    const double ev = ev_of(i);
    double o = camera.apply(static_cast<float>(0.18 * std::exp2(ev)));
    // Skipped when neutral, because even a neutral display table compresses values above 0.95 and
    // would change the camera's highlights.
    if (!neutral) o = table_lookup(adjust.table, o);
    if (peak > 1.0) o += (peak - 1.0) * smooth01((ev - 1.5) / (top - 1.5));
    t.table[i] = static_cast<float>(std::clamp(o, 0.0, peak));
  }
  t.chroma_curve = camera.chroma();
  return t;
}

float ToneMap::lookup(float y) const { return internal::tone_lookup(table.data(), y); }

float ToneMap::chroma_scale(float o) const { return internal::chroma_scale(chroma_curve.data(), o); }

}  // namespace pipeline::tone
