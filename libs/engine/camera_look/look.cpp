// The camera look's tone with shadow refinement, its chroma curve, the
// ordered fit attempts and the tone-only look of black-and-white previews.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "engine/camera_look/camera_preview.hpp"
#include "pipeline/timing.hpp"

namespace engine::camera_preview {
namespace {

// Fits a camera look by comparing raw pixels with the preview and keeps a fit only if it beats a
// simpler rendering on held-out pairs. search_ordered tries fit_attempt under one setting after
// another; each attempt picks a matrix and perhaps a hue/saturation table, fits a tone through
// that colour model, then a chroma curve on top of the tone. The order matters, because each stage
// is fitted to the output of the one before. fit_tone_only stops after the tone and scores
// luminance alone. Pairs at indices divisible by three are left out of tone and chroma training
// and used for scoring.
constexpr double kInvGamma = 1.0 / 2.2;

double x_of(const Rgb64& c) {
  return 0.2627 * std::max(c[0], 0.0) + 0.678 * std::max(c[1], 0.0) + 0.0593 * std::max(c[2], 0.0);
}

// Errors taken after this curve give shadows more weight: 0.003 and 0.01 differ by 0.007 in linear
// light, but by about 0.05 here (0.071 against 0.123). Negative input becomes 0, while NaN passes
// through and reaches the finite checks of the callers.
double gpow(double v) { return std::pow(std::max(v, 0.0), kInvGamma); }

// ratio_ok: the 3 × 3 neighbourhood of pixel i is flat enough (a position
// past the end of the pixels counts as luma 0).
bool neighbourhood_ok(const raster::Image<raster::Rgb>& img, std::size_t i) {
  // An empty width would otherwise divide by zero in the row and column below.
  if (img.width == 0) return false;
  const std::int64_t w = static_cast<std::int64_t>(img.width), h = static_cast<std::int64_t>(img.height);
  const std::int64_t c = static_cast<std::int64_t>(i) % w, r = static_cast<std::int64_t>(i) / w;
  float mx = -std::numeric_limits<float>::infinity(), mn = std::numeric_limits<float>::infinity();
  // The window is cut at the image borders, so a corner pixel is judged on 2 × 2 pixels.
  for (std::int64_t rr = std::max<std::int64_t>(r - 1, 0); rr <= std::min(r + 1, h - 1); ++rr)
    for (std::int64_t cc = std::max<std::int64_t>(c - 1, 0); cc <= std::min(c + 1, w - 1); ++cc) {
      const std::size_t k = static_cast<std::size_t>(rr * w + cc);
      const float l = k < img.pixels.size() ? luma(img.pixels[k]) : 0.0f;
      if (std::isnan(l)) continue;
      mx = std::max(mx, l);
      mn = std::min(mn, l);
    }
  // The floor of 1e-4 keeps near-black noise from looking like an edge: 0.0002 beside 0.00001
  // gives 2, not 20. If the window held only NaN, mx is still minus infinity and the pixel is
  // rejected, as it is when mx is plus infinity.
  const float ratio = std::isfinite(mx) ? mx / std::max(mn, 1e-4f) : std::numeric_limits<float>::infinity();
  return ratio <= 3.0f;
}

// Built on the first call and shared afterwards; it is the rendering that a fitted look has to
// beat.
const pipeline::tone::ToneMap& default_map() {
  static const pipeline::tone::ToneMap map = pipeline::tone::ToneMap::make(0, 0, 0);
  return map;
}

}  // namespace

// The matrix runs in double, and only the table step narrows to float.
Rgb64 ColourModel::apply(const Rgb64& a) const {
  const auto m = matrix.apply({a[0], a[1], a[2]});
  if (!hue_sat) return {m[0], m[1], m[2]};
  const Rgb o = hue_sat->apply({static_cast<float>(m[0]), static_cast<float>(m[1]), static_cast<float>(m[2])});
  return {o[0], o[1], o[2]};
}

ColourModel ColourModel::identity() {
  ColourModel m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m.matrix[r][c] = r == c ? 1.0 : 0.0;
  return m;
}

// Fits T0 on the given pairs and T1 on a wider set gathered from the images, which reaches darker
// pixels. T1 replaces T0 only when it lowers the error on held-out dark pixels; if just one of the
// two fits succeeds, that one is returned. The x of both curves is the luminance after the colour
// model, so the tone belongs to that model and must not be reused with another.
std::optional<pipeline::tone::CameraTone> fit_tone_with_shadows(std::span<const SamplePair> pairs,
                                                                const raster::Image<raster::Rgb>& A,
                                                                const raster::Image<raster::Rgb>& B,
                                                                bool away_from_edges, ToneFit method,
                                                                const ColourModel& model) {
  std::vector<std::pair<double, double>> training;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    // The scoring loops step by three from index 0, so this test and those loops must change
    // together; otherwise a curve is scored on its own training pairs.
    if (i % 3 == 0) continue;
    training.emplace_back(x_of(model.apply(pairs[i].raw)), luma(pairs[i].preview));
  }
  const auto T0 = method.fit(std::move(training));

  struct Item {
    double x, y;
    bool held_out;
  };
  std::vector<Item> items;
  // Mid-tone pixels and the rest are counted apart, so each group gives up every third pixel of
  // its own, however the two are mixed in the image.
  std::size_t counter[2] = {0, 0};
  const std::size_t count = std::min(A.pixels.size(), B.pixels.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (away_from_edges && (!neighbourhood_ok(A, i) || !neighbourhood_ok(B, i))) continue;
    const Rgb& a = A.pixels[i];
    const Rgb& b = B.pixels[i];
    // One channel out of range drops the whole pixel. The upper limit lies above 1, so raw values
    // somewhat over white still take part.
    if (!std::all_of(a.begin(), a.end(), [](float v) { return std::isfinite(v) && v > 1e-4f && v < 1.5f; })) continue;
    if (!std::all_of(b.begin(), b.end(), [](float v) { return std::isfinite(v) && v >= 0.0f; })) continue;
    const float l = luma(b);
    if (!(l >= 3e-4f && l < 0.85f)) continue;
    // Pixels that fail this test are not only dark ones: a bright pixel with one preview channel
    // at 0.99 also goes to the second counter.
    const bool mid = std::all_of(a.begin(), a.end(), [](float v) { return v > 0.001f && v < 1.5f; }) &&
                     std::all_of(b.begin(), b.end(), [](float v) { return v > 0.004f && v < 0.98f; }) &&
                     l >= 0.015f;
    std::size_t& n = counter[mid ? 0 : 1];
    const bool held = n % 3 == 0;
    // Counted before x is checked, so a pixel dropped below still uses up its place in the split.
    ++n;
    const double x = x_of(model.apply({a[0], a[1], a[2]}));
    const double y = luma(Rgb64{b[0], b[1], b[2]});
    if (std::isfinite(x) && x > 0) items.push_back({x, y, held});
  }
  std::size_t dark = 0;
  std::vector<SamplePair> held_dark;
  for (const Item& it : items) {
    if (!(it.y < 0.015)) continue;
    ++dark;
    // The scalars are stored as grey triples because rank_correlation_ties takes SamplePair; the
    // error loop reads channel 0 back.
    if (it.held_out) held_dark.push_back({{it.x, it.x, it.x}, {it.y, it.y, it.y}});
  }
  // With too few dark pixels, or dark pixels whose order does not follow the preview, the shadow
  // fit has no support and T0 stands. If 96 dark pixels follow one another in the second counter,
  // a third of them gives exactly the 32 required. The negated comparison also sends a NaN
  // correlation to T0.
  if (dark < 96 || held_dark.size() < 32 || !(rank_correlation_ties(held_dark) >= 0.5)) return T0;
  std::vector<std::pair<double, double>> all;
  for (const Item& it : items)
    if (!it.held_out) all.emplace_back(it.x, it.y);
  const auto T1 = method.fit(std::move(all));
  if (!T1) return T0;
  if (!T0) return T1;
  double e0 = 0, e1 = 0;
  for (const SamplePair& p : held_dark) {
    const float x = static_cast<float>(p.raw[0]);
    const double y = gpow(p.preview[0]);
    const double t0 = gpow(T0->apply(x)), t1 = gpow(T1->apply(x));
    e0 += (t0 - y) * (t0 - y);
    e1 += (t1 - y) * (t1 - y);
  }
  if (pipeline::profiling())
    std::fprintf(stderr, "[profile] camera toe: %zu dark pairs, held-out error %.5f -> %.5f\n", dark, e0, e1);
  // A gain of one percent or less is not enough: with e0 at 0.0200, e1 must be under 0.0198. A NaN
  // on either side makes the comparison false and keeps T0.
  return e1 < 0.99 * e0 && std::isfinite(e1) ? T1 : T0;
}

// Returns a sum over three channels of every third pair, not a mean, so it compares directly only
// with sums over the same pairs. The raw colours go in without a colour model.
double baseline_error(std::span<const SamplePair> pairs, const pipeline::tone::ToneMap& map) {
  double e = 0;
  for (std::size_t i = 0; i < pairs.size(); i += 3) {
    const Rgb64 d = displayed(pairs[i].raw, map);
    for (int c = 0; c < 3; ++c) e += (d[c] - pairs[i].preview[c]) * (d[c] - pairs[i].preview[c]);
  }
  return e;
}

// Compares how far colours stand from grey in the rendering and in the preview, and turns the
// ratio into eight gains along display luminance. An empty result means the caller should keep the
// tone it has.
std::optional<pipeline::tone::CameraTone> fit_chroma(std::span<const SamplePair> pairs, const CameraLook& look) {
  ColourModel model;
  model.matrix = look.matrix;
  if (look.hue_sat) model.hue_sat = HueSat::make(*look.hue_sat);
  const auto map = pipeline::tone::ToneMap::camera(look.tone, 0, 0, 0);
  auto render = [&](const Rgb64& a, const pipeline::tone::ToneMap& tm) { return displayed(model.apply(a), tm); };
  // Relative distance from grey: (0.6, 0.5, 0.4) with l = 0.5 gives sqrt(0.04 + 0 + 0.04), about
  // 0.28, and a grey gives 0. l must be above zero, which the callers check first.
  auto spread = [](const Rgb64& c, double l) {
    double s = 0;
    for (double v : c) s += (v / l - 1.0) * (v / l - 1.0);
    return std::sqrt(s);
  };
  struct Triple {
    double u, s, z;
  };
  std::vector<Triple> triples;
  const double zlo = std::log(0.05), zhi = std::log(2.5);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i % 3 == 0) continue;
    const Rgb64 d = render(pairs[i].raw, map);
    const double u = luma(d);
    if (!(u > 0)) continue;
    const double s = spread(d, u);
    // Near-grey renderings are skipped because s is the divisor of the ratio below, where a tiny
    // value would turn noise into a huge gain.
    if (!(s > 0.05)) continue;
    const double B = luma(pairs[i].preview);
    if (!(B > 0)) continue;
    const double t = spread(pairs[i].preview, B);
    // Works in logs, so doubling and halving weigh the same. A spread of 0.2 against 0.3 in the
    // preview gives log 1.5; a fully grey preview pixel would give 0.001 / 0.2 = 0.005 and is held
    // at log 0.05.
    triples.push_back({u, s, std::clamp(std::log(std::max(t, 0.001) / s), zlo, zhi)});
  }
  if (triples.size() < 64) return std::nullopt;
  std::array<float, pipeline::tone::CHROMA_N> gains{};
  for (std::size_t k = 0; k < 8; ++k) {
    const double p = static_cast<double>(k) / 7.0;
    double sw = 0, swz = 0;
    for (const Triple& t : triples) {
      const double q = (t.u - p) / 0.08;
      // Nearby luminances count most and more colourful pairs count more. Knots are 1/7 apart, so
      // a pair halfway between two still has a factor of about 0.67 at both.
      const double w = std::exp(-0.5 * q * q) * t.s;
      sw += w, swz += w * t.z;
    }
    // The added 2.0 acts as evidence for a gain of 1. A knot without pairs gets exp(0) = 1; one
    // with total weight 2 and mean log 0.4 gets exp(0.8 / 4), about 1.22 instead of 1.49.
    gains[k] = static_cast<float>(std::exp(swz / (sw + 2.0)));
  }
  auto tone = look.tone.with_chroma(gains);
  if (!tone) return std::nullopt;
  const auto new_map = pipeline::tone::ToneMap::camera(*tone, 0, 0, 0);
  double e_old = 0, e_new = 0;
  for (std::size_t i = 0; i < pairs.size(); i += 3) {
    const Rgb64 d0 = render(pairs[i].raw, map), d1 = render(pairs[i].raw, new_map);
    for (int c = 0; c < 3; ++c) {
      e_old += (d0[c] - pairs[i].preview[c]) * (d0[c] - pairs[i].preview[c]);
      e_new += (d1[c] - pairs[i].preview[c]) * (d1[c] - pairs[i].preview[c]);
    }
  }
  if (pipeline::profiling()) {
    std::string g = "[";
    for (std::size_t k = 0; k < 8; ++k) g += (k ? ", " : "") + std::to_string(gains[k]);
    g += "]";
    std::fprintf(stderr, "[profile] ARW chroma curve %s: held-out error %.4f -> %.4f\n", g.c_str(), e_old, e_new);
  }
  // The held-out error must strictly fall, so a curve that changes nothing is refused.
  if (e_new < e_old && std::isfinite(e_new)) return tone;
  return std::nullopt;
}

std::optional<CameraLook> fit_attempt(const raster::Image<raster::Rgb>& raw, const raster::Image<raster::Rgb>& preview,
                                      const std::optional<ProfileSeed>& seed, const FitAttempt& attempt) {
  // An attempt that asks for the profile without a seed falls back to a fitted matrix.
  const bool use_seed = attempt.from_profile && seed.has_value();
  auto pairs = collect_pairs(raw, preview, attempt.away_from_edges, use_seed ? 0.005f : 0.05f, 3.0f);
  if (!pairs) return std::nullopt;
  struct Candidate {
    color::Mat3 matrix;
    std::optional<raw::profile::HsvTable> table;
  };
  std::vector<Candidate> candidates;
  if (use_seed) {
    candidates.push_back({seed->matrix, seed->table});
  } else {
    const auto M = fit_matrix(pairs->mid);
    if (!M) return std::nullopt;
    auto T = fit_hue_sat(pairs->mid, *M);
    // The same matrix is tried with and without its table, since a table can fit the training
    // colours yet do worse on held-out ones.
    candidates.push_back({*M, std::move(T)});
    candidates.push_back({*M, std::nullopt});
  }
  const ToneFit method = attempt.conditional_median ? ToneFit::conditional_median() : ToneFit::quantiles();
  std::optional<CameraLook> best;
  double best_lin = 0, best_gamma = 0;
  std::size_t n = 0;
  for (Candidate& cand : candidates) {
    ColourModel model;
    model.matrix = cand.matrix;
    if (cand.table) model.hue_sat = HueSat::make(*cand.table);
    auto tone = fit_tone_with_shadows(pairs->mid, raw, preview, attempt.away_from_edges, method, model);
    // A candidate without a tone is passed over, and the other may still win.
    if (!tone) continue;
    CameraLook look{cand.table, cand.matrix, *tone};
    if (auto chroma = fit_chroma(pairs->wide, look)) look.tone = *chroma;
    // The look's table must outlive the model that points at it.
    if (look.hue_sat) model.hue_sat = HueSat::make(*look.hue_sat);
    const auto tm = pipeline::tone::ToneMap::camera(look.tone, 0, 0, 0);
    // Two errors with separate jobs: the gamma error ranks the candidates, the linear one decides
    // below whether the winner is accepted.
    double lin = 0, gam = 0;
    n = 0;
    for (std::size_t i = 0; i < pairs->mid.size(); i += 3) {
      const Rgb64 d = displayed(model.apply(pairs->mid[i].raw), tm);
      const Rgb64& p = pairs->mid[i].preview;
      for (int c = 0; c < 3; ++c) {
        lin += (d[c] - p[c]) * (d[c] - p[c]);
        gam += (gpow(d[c]) - gpow(p[c])) * (gpow(d[c]) - gpow(p[c]));
      }
      n += 3;
    }
    if (!std::isfinite(lin) || !std::isfinite(gam)) continue;
    // On a tie the earlier candidate stays, which is the one with the table when both were made.
    if (!best || gam < best_gamma) {
      best = std::move(look);
      best_lin = lin, best_gamma = gam;
    }
  }
  if (!best) return std::nullopt;
  const double def = baseline_error(pairs->mid, default_map());
  if (pipeline::profiling()) {
    const double m = static_cast<double>(std::max<std::size_t>(n, 1));
    std::fprintf(stderr, "[profile] camera look holdout RMS %.5f -> %.5f (%zu channels%s%s)\n", std::sqrt(def / m),
                 std::sqrt(best_lin / m), n, attempt.away_from_edges ? ", away from edges" : "",
                 attempt.conditional_median ? ", conditional-median tone" : "");
  }
  // The winner must remove over 30 percent of the default rendering's squared error and have an
  // RMS of at most 0.1. With def = 3.0 over 300 channels, best_lin must be below 2.1.
  if (n > 0 && best_lin < 0.7 * def && best_lin / static_cast<double>(n) <= 0.1 * 0.1) return best;
  return std::nullopt;
}

// Returns the first attempt that is accepted, not the best of them, so the loop order is the order
// of preference. The attempt comes back with the look so that the caller can repeat the same
// settings on other pixels.
std::optional<std::pair<CameraLook, FitAttempt>> search_ordered(const raster::Image<raster::Rgb>& raw,
                                                                const raster::Image<raster::Rgb>& preview,
                                                                const std::optional<ProfileSeed>& seed) {
  std::vector<bool> sources;
  // Without a seed, profile attempts would only repeat the fitted ones, so the list has four
  // attempts instead of eight.
  if (seed) sources.push_back(true);
  sources.push_back(false);
  for (bool conditional : {false, true})
    for (bool from_profile : sources)
      for (bool away : {false, true}) {
        const FitAttempt attempt{conditional, from_profile, away};
        if (auto look = fit_attempt(raw, preview, seed, attempt)) return std::make_pair(std::move(*look), attempt);
      }
  return std::nullopt;
}

std::optional<CameraLook> fit_tone_only(const raster::Image<raster::Rgb>& A, const raster::Image<raster::Rgb>& B,
                                        const std::optional<ProfileSeed>& seed) {
  for (bool away : {false, true}) {
    auto pairs = collect_pairs(A, B, away, -std::numeric_limits<float>::infinity(),
                               away ? 3.0f : std::numeric_limits<float>::infinity());
    if (!pairs) continue;
    const std::vector<SamplePair> mid = std::move(pairs->mid);
    const double rho = rank_correlation_ties(mid);
    if (rho < 0.5) {
      if (pipeline::profiling())
        std::fprintf(stderr,
                     "[profile] camera look from a black-and-white JPEG: luminance rank correlation %.3f, not the "
                     "same picture\n",
                     rho);
      continue;
    }
    CameraLook look;
    // The matrix comes from the seed or stays the identity and is not fitted, as a preview without
    // colour says nothing about it.
    look.matrix = seed ? seed->matrix : ColourModel::identity().matrix;
    if (seed) look.hue_sat = seed->table;
    ColourModel model;
    model.matrix = look.matrix;
    if (look.hue_sat) model.hue_sat = HueSat::make(*look.hue_sat);
    auto tone = fit_tone_with_shadows(mid, A, B, away, ToneFit::quantiles(), model);
    if (!tone) continue;
    look.tone = *tone;
    const auto tc = pipeline::tone::ToneMap::camera(look.tone, 0, 0, 0);
    double dlin = 0, clin = 0, dpow = 0, cpow = 0;
    std::size_t n = 0;
    // n counts pixels here, not channels, because only luminance is compared.
    for (std::size_t i = 0; i < mid.size(); i += 3, ++n) {
      const double d = luma(displayed(mid[i].raw, default_map()));
      const double c = luma(displayed(model.apply(mid[i].raw), tc));
      const double p = luma(mid[i].preview);
      dlin += (d - p) * (d - p), clin += (c - p) * (c - p);
      dpow += (gpow(d) - gpow(p)) * (gpow(d) - gpow(p)), cpow += (gpow(c) - gpow(p)) * (gpow(c) - gpow(p));
    }
    if (pipeline::profiling()) {
      const double m = static_cast<double>(std::max<std::size_t>(n, 1));
      std::fprintf(stderr,
                   "[profile] camera look from a black-and-white JPEG: holdout luminance RMS %.5f -> %.5f (%zu "
                   "pixels%s)\n",
                   std::sqrt(dlin / m), std::sqrt(clin / m), n, away ? ", away from edges" : "");
    }
    // Both the linear and the gamma error must drop by more than 30 percent, so a gain in the
    // highlights cannot hide worse shadows. On failure the loop goes on to the pass away from
    // edges.
    if (n >= 1 && clin < 0.7 * dlin && cpow < 0.7 * dpow && std::isfinite(clin) && std::isfinite(cpow)) return look;
  }
  return std::nullopt;
}

}  // namespace engine::camera_preview
