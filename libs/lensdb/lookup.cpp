// Matching cameras and lenses by name, evaluating the database models and
// fitting them to the program's lens correction.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>

#include "lensdb/internal/text.hpp"
#include "lensdb/lensdb.hpp"

namespace lensdb {

namespace model {

// The constant terms of Poly3 and PtLens make the ratio exactly 1 at x = 1, while Poly5 is 1 at x
// = 0. With Poly3, k1 = 0.02 and x = 0.7 the result is 1 - 0.02 + 0.0098 = 0.9898.
double distortion_ratio(const Distortion& d, double x) {
  if (const auto* p = std::get_if<Poly3>(&d)) return 1.0 - p->k1 + p->k1 * x * x;
  if (const auto* p = std::get_if<Poly5>(&d)) return 1.0 + p->k1 * x * x + p->k2 * x * x * x * x;
  const auto& p = std::get<PtLens>(d);
  return p.a * x * x * x + p.b * x * x + p.c * x + 1.0 - p.a - p.b - p.c;
}

// Channel 1 is the reference that the other two are scaled against, so it stays at 1 in both
// models. A channel other than 0 and 1 is read as blue.
double tca_ratio(const Tca& t, int channel, double x) {
  if (channel == 1) return 1.0;
  const bool red = channel == 0;
  if (const auto* l = std::get_if<TcaLinear>(&t)) return red ? l->kr : l->kb;
  const auto& p = std::get<TcaPoly3>(t);
  return red ? p.vr + p.cr * x + p.br * x * x : p.vb + p.cb * x + p.bb * x * x;
}

namespace {

// solve: Gauss–Jordan with partial pivoting (the later row on equal
// magnitudes); none for a pivot below 1e-14 or a result that is not finite.
template <std::size_t N>
std::optional<std::array<double, N>> solve(std::array<std::array<double, N + 1>, N> a) {
  for (std::size_t j = 0; j < N; ++j) {
    std::size_t piv = j;
    double best = std::abs(a[j][j]);
    for (std::size_t r = j + 1; r < N; ++r) {
      const double m = std::abs(a[r][j]);
      // If the starting value is NaN, no comparison here succeeds, piv stays at j and the
      // finiteness test below rejects the system.
      if (m >= best) {
        best = m;
        piv = r;
      }
    }
    if (!std::isfinite(a[piv][j]) || std::abs(a[piv][j]) < 1e-14) return std::nullopt;
    std::swap(a[piv], a[j]);
    for (std::size_t r = 0; r < N; ++r) {
      if (r == j) continue;
      const double f = a[r][j] / a[j][j];
      // The factor f is taken before this loop because its first step overwrites a[r][j]. Columns
      // left of j are already zero in the pivot row, so the loop can start at j.
      for (std::size_t k = j; k <= N; ++k) a[r][k] -= f * a[j][k];
    }
  }
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // Pivot rows are never scaled to 1 during elimination, so the division by the diagonal happens
    // here.
    out[i] = a[i][N] / a[i][i];
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

// Least squares over the 65 samples r = i / 64 of rows and targets.
template <std::size_t N, class Row>
std::optional<std::array<double, N>> least_squares(Row&& row_target) {
  // Accumulates the normal equations: the left N columns sum row times row, and the last column
  // sums row times target. The samples themselves are not kept.
  std::array<std::array<double, N + 1>, N> a{};
  for (int i = 0; i <= 64; ++i) {
    const double r = i / 64.0;
    const auto [row, target] = row_target(r);
    for (std::size_t p = 0; p < N; ++p) {
      for (std::size_t q = 0; q < N; ++q) a[p][q] += row[p] * row[q];
      a[p][N] += row[p] * target;
    }
  }
  return solve<N>(a);
}

}  // namespace

// Fits r * rho(r) by odd powers of r, so the same coefficients give rho as k0 + k1 r² + k2 r⁴ + k3
// r⁶. Fitting the product weights the error by r: a deviation in rho counts for little near the
// centre, where it moves a point by little.
std::optional<Fit<4>> fit_even4(const std::function<double(double)>& rho) {
  const auto k = least_squares<4>([&](double r) {
    return std::pair{std::array<double, 4>{r, r * r * r, r * r * r * r * r, r * r * r * r * r * r * r}, r * rho(r)};
  });
  if (!k) return std::nullopt;
  auto poly = [&](double r) {
    const double r2 = r * r;
    return (*k)[0] + (*k)[1] * r2 + (*k)[2] * r2 * r2 + (*k)[3] * r2 * r2 * r2;
  };
  double err = 0.0;
  double prev = 0.0;
  for (int i = 0; i <= 64; ++i) {
    const double r = i / 64.0;
    // The error is measured on the mapped radius, the same quantity the least squares minimise,
    // and not on the ratio.
    const double e = std::abs((poly(r) - rho(r)) * r);
    if (!std::isnan(e)) err = std::max(err, e);
    const double mapped = r * poly(r);
    // The mapped radius must grow strictly from sample to sample, or two radii would share one
    // source. For rho = 1 - 0.9 r² the mapping r - 0.9 r³ peaks near r = 0.61 and then falls, so
    // there is no fit. The negated test also refuses NaN.
    if (i > 0 && !(mapped > prev)) return std::nullopt;
    prev = mapped;
  }
  if (!std::isfinite(err)) return std::nullopt;
  return Fit<4>{*k, err};
}

// Fits the brightening factor, which is the reciprocal of the attenuation. The polynomial has no
// constant term, so the gain at the centre is exactly 1 and the target is gain - 1.
std::optional<Fit<5>> fit_gain5(const std::function<std::optional<double>(double)>& attenuation) {
  auto gain = [&](double r) {
    const auto a = attenuation(r);
    // The floor of 0.05 limits the gain to 20 and keeps zero or negative attenuation out of the
    // division. A missing attenuation counts as no correction.
    return a ? 1.0 / std::max(*a, 0.05) : 1.0;
  };
  const auto k = least_squares<5>([&](double r) {
    const double r2 = r * r;
    return std::pair{std::array<double, 5>{r2, r2 * r2, r2 * r2 * r2, r2 * r2 * r2 * r2, r2 * r2 * r2 * r2 * r2},
                     gain(r) - 1.0};
  });
  if (!k) return std::nullopt;
  double err = 0.0;
  for (int i = 0; i <= 64; ++i) {
    const double r = i / 64.0;
    const double r2 = r * r;
    const double fitted =
        1.0 + (*k)[0] * r2 + (*k)[1] * r2 * r2 + (*k)[2] * r2 * r2 * r2 + (*k)[3] * r2 * r2 * r2 * r2 +
        (*k)[4] * r2 * r2 * r2 * r2 * r2;
    const double g = gain(r);
    // Unlike in fit_even4, the error is relative to the gain: being off by 0.02 at a gain of 2
    // counts as 0.01.
    const double e = std::abs(fitted - g) / std::max(g, 1e-9);
    if (!std::isnan(e)) err = std::max(err, e);
  }
  if (!std::isfinite(err)) return std::nullopt;
  return Fit<5>{*k, err};
}

}  // namespace model

namespace {

bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool contains(const std::vector<std::string>& list, const std::string& t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

bool starts_with_digit(const std::string& t) { return !t.empty() && t.front() >= '0' && t.front() <= '9'; }

// An empty list means the maker is unknown and agrees with anything. Otherwise it is enough that
// the first word of one list occurs in the other, so "NIKON CORPORATION" agrees with "Nikon".
bool makers_agree(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return true;
  return contains(a, b.front()) || contains(b, a.front());
}

// The entries to use for a query on an ascending list: one index, or two
// with the weight of the second.
struct Bracket {
  std::size_t p = 0;
  std::size_t c = 0;
  double t = 0.0;  // 0: entry p alone
};

// The list must not be empty, since n - 1 would wrap around. A query outside the range gets the
// nearest end alone, so nothing is extrapolated. For {24, 70} and 35 the result is entries 0 and 1
// with t = 11 / 46, about 0.24.
Bracket bracket(const std::vector<double>& xs, double q) {
  const std::size_t n = xs.size();
  std::size_t c = n - 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (xs[i] >= q) {
      c = i;
      break;
    }
  }
  const std::size_t p = c == 0 ? 0 : c - 1;
  // Besides queries at or below the first entry, this catches two equal neighbours, whose
  // difference would make the division below one by zero.
  if (q <= xs[p] || xs[p] >= xs[c]) return {p, p, 0.0};
  if (q >= xs[c]) return {c, c, 0.0};
  return {p, c, (q - xs[p]) / (xs[c] - xs[p])};
}

template <class F>
double interpolate(const Bracket& b, F&& value) {
  // With a single entry its value is returned untouched, so a query on a listed point gives the
  // model's exact result without rounding from the blend.
  const double vp = value(b.p);
  if (b.p == b.c) return vp;
  return vp + b.t * (value(b.c) - vp);
}

}  // namespace

// Cuts text into lower-case runs of digits and of letters; other characters only separate them.
// Database names and queries both pass through here, so a change affects each comparison of names.
std::vector<std::string> tokens(std::string_view text) {
  const std::string low = internal::lower(internal::utf8_lossy(text));
  enum class Class { None, Digit, Letter };
  std::vector<std::string> out;
  std::string cur;
  Class prev = Class::None;
  const auto* p = reinterpret_cast<const std::uint8_t*>(low.data());
  // U8_NEXT works with 32-bit signed indices, so the length is capped to fit.
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(low.size(), INT32_MAX));
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // This moves i past the whole code point, so start to i spans its bytes for the append below.
    // A malformed sequence gives a negative c, which ends up as a separator.
    U8_NEXT(p, i, n, c);
    Class cls = Class::None;
    if (c >= 0 && ascii_digit(static_cast<char32_t>(c))) {
      cls = Class::Digit;
    } else if (c == '.' && prev == Class::Digit) {
      // A point belongs to a number only directly after a digit or another such point: "2.8" stays
      // whole, while ".5" becomes "5".
      cls = Class::Digit;
    } else if (c >= 0 && (u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0)) {
      // Number characters outside 0 to 9, such as the Roman numeral Ⅻ, are grouped with letters.
      cls = Class::Letter;
    }
    if (cls == Class::None) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before it is used again.
      cur.clear();
      prev = Class::None;
      continue;
    }
    // A change between digits and letters ends a token without any separator: "70mm" gives "70"
    // and "mm".
    if (prev != Class::None && cls != prev && !cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    cur.append(low, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    prev = cls;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  for (std::string& t : out) {
    // Makes spellings of one number equal: "2.80" becomes "2.8" and "50.0" becomes "50". Only
    // tokens with a point are trimmed, otherwise "50" would turn into "5".
    if (t.find('.') != std::string::npos && starts_with_digit(t)) {
      while (!t.empty() && t.back() == '0') t.pop_back();
      while (!t.empty() && t.back() == '.') t.pop_back();
    }
  }
  std::erase_if(out, [](const std::string& t) { return t.empty(); });
  return out;
}

// Maker words are dropped from both sides first, so a query may name the maker or not. A number
// found on only one side then gives 0, which keeps a 50 mm f/1.4 apart from a 50 mm f/1.8.
// Otherwise the score is the share of name tokens found in the query, over the longer list, so
// extra words on either side lower it.
double name_score(const std::vector<std::string>& query, const std::vector<std::string>& name,
                  const std::vector<std::string>& maker) {
  std::vector<std::string> a, b;
  for (const auto& t : name) {
    if (!contains(maker, t)) a.push_back(t);
  }
  for (const auto& t : query) {
    if (!contains(maker, t)) b.push_back(t);
  }
  if (a.empty() || b.empty()) return 0.0;
  for (const auto& t : a) {
    if (starts_with_digit(t) && !contains(b, t)) return 0.0;
  }
  for (const auto& t : b) {
    if (starts_with_digit(t) && !contains(a, t)) return 0.0;
  }
  std::size_t hits = 0;
  for (const auto& t : a) {
    if (contains(b, t)) ++hits;
  }
  return static_cast<double>(hits) / static_cast<double>(std::max(a.size(), b.size()));
}

// The model must match token for token, in order, and the first entry with an agreeing maker wins.
// The maker is not stripped, so "D850" does not find "Nikon D850". The pointer refers into cameras
// and is valid only while that vector is unchanged.
const Camera* LensDb::find_camera(std::string_view maker, std::string_view model) const {
  const auto m = tokens(maker);
  const auto n = tokens(model);
  if (n.empty()) return nullptr;
  for (const Camera& c : cameras) {
    if (tokens(c.model) != n) continue;
    if (makers_agree(m, tokens(c.maker))) return &c;
  }
  return nullptr;
}

// Each profile is scored by the best of its model names, and the highest score of at least 0.6 is
// returned with a pointer into profiles, which lasts only as long as that vector is unchanged.
std::optional<std::pair<const Profile*, double>> LensDb::find_lens(std::optional<std::string_view> maker,
                                                                   std::string_view model,
                                                                   const Camera* camera) const {
  const auto n = tokens(model);
  if (n.empty()) return std::nullopt;
  const auto m = maker ? tokens(*maker) : std::vector<std::string>{};
  std::optional<std::pair<const Profile*, double>> best;
  for (const Profile& pr : profiles) {
    const auto p = tokens(pr.maker);
    if (!makers_agree(m, p)) continue;
    double score = 0.0;
    for (const auto& name : pr.models) score = std::max(score, name_score(n, tokens(name), p));
    if (camera && !pr.mounts.empty()) {
      const bool mount_ok = std::any_of(pr.mounts.begin(), pr.mounts.end(), [&](const std::string& mt) {
        return !camera->mount.empty() && internal::ascii_iequal(mt, camera->mount);
      });
      // A wrong mount lowers the score instead of excluding the profile: a full match still passes
      // with 0.8, but 0.7 falls to 0.56 and is refused. A camera without a mount counts as a
      // mismatch here.
      if (!mount_ok) score *= 0.8;
    }
    if (score >= 0.6 && (!best || score > best->second)) best = std::pair{&pr, score};
  }
  return best;
}

// Blends the ratios of the two neighbouring focal lengths, not their coefficients, so the
// neighbours may use different models. The entries must be in ascending focal order. The early
// return also keeps an empty list away from bracket.
double Profile::distortion_ratio(double focal, double x) const {
  if (!rectilinear || distortion.empty()) return 1.0;
  std::vector<double> xs;
  for (const auto& e : distortion) xs.push_back(e.first);
  return interpolate(bracket(xs, focal), [&](std::size_t i) { return model::distortion_ratio(distortion[i].second, x); });
}

double Profile::tca_ratio(int channel, double focal, double x) const {
  if (tca.empty()) return 1.0;
  std::vector<double> xs;
  for (const auto& e : tca) xs.push_back(e.first);
  return interpolate(bracket(xs, focal), [&](std::size_t i) { return model::tca_ratio(tca[i].second, channel, x); });
}

// Reduces three dimensions in turn: the nearest measured distance is chosen, apertures are
// interpolated within it, and the results are interpolated linearly over focal length. The points
// may be in any order, since the focal lengths and apertures are sorted here.
std::optional<double> Profile::vignetting_attenuation(double focal, std::optional<double> aperture,
                                                      std::optional<double> distance, double x) const {
  if (vignetting.empty()) return std::nullopt;
  std::vector<double> focals;
  for (const auto& v : vignetting) {
    if (std::find(focals.begin(), focals.end(), v.focal) == focals.end()) focals.push_back(v.focal);
  }
  std::sort(focals.begin(), focals.end());
  auto at_focal = [&](double f) -> std::optional<double> {
    std::vector<const VignettingPoint*> pts;
    for (const auto& v : vignetting) {
      if (v.focal == f) pts.push_back(&v);
    }
    if (pts.empty()) return std::nullopt;
    // Distances are compared by their reciprocals, so a missing distance becomes 0 and selects the
    // farthest measurement. The floor of 0.01 bounds the reciprocal at 100.
    const double target = distance ? 1.0 / std::max(*distance, 0.01) : 0.0;
    double chosen = pts.front()->distance;
    double gap = std::abs(1.0 / std::max(chosen, 0.01) - target);
    for (const auto* v : pts) {
      const double g = std::abs(1.0 / std::max(v->distance, 0.01) - target);
      if (g < gap) {
        gap = g;
        chosen = v->distance;
      }
    }
    std::vector<const VignettingPoint*> q;
    for (const auto* v : pts) {
      // Exact comparison works because chosen was copied from one of these points.
      if (v->distance == chosen) q.push_back(v);
    }
    std::stable_sort(q.begin(), q.end(), [](const auto* a, const auto* b) { return a->aperture < b->aperture; });
    std::vector<double> keys;
    // On a log2 scale equal steps are equal numbers of stops. Aperture 4 between 2.8 and 5.6 gets
    // a weight of about 0.51, where a linear scale would give 0.43.
    for (const auto* v : q) keys.push_back(std::log2(v->aperture));
    // Without a usable aperture the smallest f-number is taken.
    const double query = (aperture && *aperture > 0.0) ? std::log2(*aperture) : keys.front();
    const double x2 = x * x;
    return interpolate(bracket(keys, query), [&](std::size_t i) {
      const auto* v = q[i];
      return 1.0 + v->k1 * x2 + v->k2 * x2 * x2 + v->k3 * x2 * x2 * x2;
    });
  };
  const Bracket b = bracket(focals, focal);
  const auto vp = at_focal(focals[b.p]);
  if (!vp) return std::nullopt;
  if (b.p == b.c) return vp;
  const auto vc = at_focal(focals[b.c]);
  if (!vc) return std::nullopt;
  return *vp + b.t * (*vc - *vp);
}

// Turns the profile into radial polynomials for one shot. Warp and vignette are fitted
// independently, so either can be present without the other; with neither the result is none.
std::optional<develop::settings::EmbeddedLens> Profile::correction(const Shot& shot) const {
  if (!(std::isfinite(shot.width) && std::isfinite(shot.height) && shot.width >= 2 && shot.height >= 2)) {
    return std::nullopt;
  }
  if (!(std::isfinite(shot.focal) && shot.focal > 0.0)) return std::nullopt;
  const bool own_crop = shot.crop_factor && std::isfinite(*shot.crop_factor) && *shot.crop_factor > 0.0;
  // Converts a radius in the shot to one in the frame the profile was measured on. A profile with
  // crop factor 1 and a shot with 1.5 give s = 0.67, so only the inner part of the curves is used.
  const double s = own_crop ? crop_factor / *shot.crop_factor : 1.0;
  // The distortion models count radii in half short sides, so r = 1 at the corner becomes x = 1.80
  // for an aspect ratio of 1.5. Vignetting counts in half diagonals and needs s alone.
  const double d = std::sqrt(aspect_ratio * aspect_ratio + 1.0) * s;
  // This is the half diagonal in units of the longer side: 6000 by 4000 gives 3605.6 / 6000 =
  // 0.6009.
  const double R = std::hypot(shot.width, shot.height) * 0.5 / std::max(shot.width, shot.height);

  develop::settings::EmbeddedLens out;
  if ((rectilinear && !distortion.empty()) || !tca.empty()) {
    develop::settings::EmbeddedWarp w;
    bool ok = true;
    for (int c = 0; c < 3 && ok; ++c) {
      const auto fit = model::fit_even4([&](double r) {
        const double delta = distortion_ratio(shot.focal, d * r);
        // The colour ratio is evaluated at the already distorted radius, so the order of the two
        // factors matters.
        return delta * tca_ratio(c, shot.focal, d * r * delta);
      });
      // One channel without a good fit drops the warp for all three, since correcting only some
      // planes would shift them against each other. The negated comparison also refuses NaN.
      if (!fit || !(fit->error <= 0.001)) {
        ok = false;
        break;
      }
      w.planes[static_cast<std::size_t>(c)] = {fit->k[0], fit->k[1], fit->k[2], fit->k[3], 0.0, 0.0};
    }
    if (ok) {
      w.center = {0.5, 0.5};
      w.radius = R;
      out.warp = w;
    }
  }
  if (!vignetting.empty()) {
    const auto fit = model::fit_gain5(
        [&](double r) { return vignetting_attenuation(shot.focal, shot.aperture, shot.distance, s * r); });
    if (fit && fit->error <= 0.01) {
      out.vignette = develop::settings::EmbeddedVignette{fit->k, {0.5, 0.5}, R};
    }
  }
  if (!out.warp && !out.vignette) return std::nullopt;
  return out;
}

}  // namespace lensdb
