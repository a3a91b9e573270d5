/*
 * Turns a camera's white-balance multipliers into a colour temperature and tint, and from there
 * into a white point. create accepts five presets only if they form a strictly ordered path, and
 * temp_tint relies on that order when it projects a measurement onto the nearest of the four
 * segments. as_shot_white passes the result on as chromaticity, while the covers functions decide
 * by name which cameras this applies to.
 */
#include "raw/kelvin_presets.hpp"

#include <algorithm>
#include <cmath>

#include "color/cct.hpp"
#include "raw/internal/text.hpp"
#include "raw/raw.hpp"

namespace raw::kelvin_presets {

namespace {

struct P2 {
  double x, y;
};

// Dividing by the middle multiplier makes the point independent of overall scale: {2, 1, 1.5} and
// {4, 2, 3} coincide. All three values must be positive.
P2 log_point(const std::array<float, 3>& m) {
  return {std::log(static_cast<double>(m[0]) / static_cast<double>(m[1])),
          std::log(static_cast<double>(m[2]) / static_cast<double>(m[1]))};
}

// Distance in CIE 1960 uv between two locus points.
double locus_distance(double k0, double k1) {
  auto uv = [](double k) {
    const ::color::Xy xy = ::color::cct::temp_tint_to_xy(k, 0.0);
    const double d = -2.0 * xy.x + 12.0 * xy.y + 3.0;
    return P2{4.0 * xy.x / d, 6.0 * xy.y / d};
  };
  const P2 a = uv(k0), b = uv(k1);
  return std::hypot(b.x - a.x, b.y - a.y);
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<KelvinPresets> KelvinPresets::create(const std::array<std::pair<float, std::array<float, 3>>, 5>& pairs) {
  for (const auto& [k, m] : pairs) {
    // Written as a negated conjunction so that NaN is refused too.
    if (!(std::isfinite(k) && k > 0.0f)) return std::nullopt;
    for (float v : m)
      if (!(std::isfinite(v) && v > 0.0f)) return std::nullopt;
  }
  for (std::size_t i = 1; i < 5; ++i) {
    const P2 a = log_point(pairs[i - 1].second);
    const P2 b = log_point(pairs[i].second);
    // The strict order keeps neighbouring points apart, so temp_tint never divides by a zero
    // segment length.
    if (!(pairs[i].first > pairs[i - 1].first) || !(b.x > a.x) || !(b.y < a.y)) return std::nullopt;
  }
  KelvinPresets t;
  for (std::size_t i = 0; i < 5; ++i) {
    const auto& m = pairs[i].second;
    t.presets[i] = Preset{pairs[i].first, {m[0] / m[1], 1.0f, m[2] / m[1]}};
  }
  return t;
}

std::optional<std::pair<double, double>> KelvinPresets::temp_tint(const std::array<float, 3>& m) const {
  for (float v : m)
    if (!(std::isfinite(v) && v > 0.0f)) return std::nullopt;
  const P2 q = log_point(m);
  double best_distance = 0.0, best_mired = 0.0, best_tint = 0.0;
  bool have = false;
  for (std::size_t i = 0; i < 4; ++i) {
    const P2 p0 = log_point(presets[i].multipliers);
    const P2 p1 = log_point(presets[i + 1].multipliers);
    const double m0 = 1e6 / static_cast<double>(presets[i].kelvin);
    const double m1 = 1e6 / static_cast<double>(presets[i + 1].kelvin);
    const P2 d{p1.x - p0.x, p1.y - p0.y};
    const double len = std::hypot(d.x, d.y);
    const P2 u{d.x / len, d.y / len};
    const P2 rel{q.x - p0.x, q.y - p0.y};
    const double t = (rel.x * u.x + rel.y * u.y) / len;
    double tl = t;
    // The first segment is open towards lower temperatures and the last towards higher ones, so
    // values beyond the presets are extrapolated.
    if (i == 0) tl = std::min(t, 1.0);
    else if (i == 3) tl = std::max(t, 0.0);
    else tl = std::clamp(t, 0.0, 1.0);
    const double distance = std::hypot(rel.x - tl * d.x, rel.y - tl * d.y);
    const P2 n = u.x >= u.y ? P2{-u.y, u.x} : P2{u.y, -u.x};
    const double s = rel.x * n.x + rel.y * n.y;
    const double D = locus_distance(presets[i].kelvin, presets[i + 1].kelvin);
    // Temperature is interpolated in mireds: halfway between 5000 K (200) and 6250 K (160), with s
    // = 0, lies 180, or about 5556 K. The unclamped t is used here; tl serves only to pick the
    // segment.
    const double mired = m0 + t * (m1 - m0) + 0.74 * s * (m1 - m0) / len;
    const double tint = 3000.0 * s * D / len;
    if (!have || distance < best_distance) {
      have = true;
      best_distance = distance;
      best_mired = mired;
      best_tint = tint;
    }
  }
  // 20 to 500 mired is 50000 K down to 2000 K.
  const double mired = std::clamp(best_mired, 20.0, 500.0);
  return std::make_pair(1e6 / mired, std::clamp(best_tint, -150.0, 150.0));
}

std::optional<::color::Xy> as_shot_white(const ColorData& c, const std::optional<std::array<float, 3>>& m) {
  if (!c.kelvin_presets || !m) return std::nullopt;
  const auto tt = c.kelvin_presets->temp_tint(*m);
  if (!tt) return std::nullopt;
  return ::color::cct::temp_tint_to_xy(tt->first, tt->second);
}

bool covers(std::optional<std::string_view> make, std::string_view model) {
  std::string_view m = trim(model);
  if (m.size() >= 5 && (m.starts_with("SONY ") || m.starts_with("Sony "))) m.remove_prefix(5);
  if (make) {
    const auto w = internal::words(*make);
    if (w.empty() || !internal::ascii_iequal(w[0], "sony")) return false;
  }
  static constexpr std::string_view kModels[] = {"DSC-RX10", "ILCA-77M2", "ILCA-99M2", "ILCE-3500", "ILCE-7S", "SLT-A33"};
  // The whole name has to match, so ILCE-7SM2 is not taken for ILCE-7S.
  return std::any_of(std::begin(kModels), std::end(kModels),
                     [&](std::string_view k) { return internal::ascii_iequal(m, k); });
}

bool covers_camera(std::string_view camera) {
  const auto sp = internal::first_space(camera);
  // Without a space there is no make to test, and the model alone decides.
  if (!sp) return covers(std::nullopt, camera);
  return covers(camera.substr(0, sp->first), camera.substr(sp->first + sp->second));
}

}  // namespace raw::kelvin_presets
