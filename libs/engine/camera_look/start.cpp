// The starting colour of a raw: its as-shot white, its camera transform
// and, for raws without colour matrices of their own, the camera look
// fitted to the embedded preview; the Sony DRO-off tone curve.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/camera_look/camera_preview.hpp"
#include "engine/presets/camera_profiles.hpp"
#include "json/json.hpp"
#include "pipeline/timing.hpp"
#include "raw/preview.hpp"
#include "raw/spectral.hpp"

namespace engine::camera_preview {
namespace {

// The camera's tone with DRO off, fitted once from pooled Sony raws and
// their own JPEGs (Standard creative style).
constexpr std::string_view kSonyDroOff = R"({
  "description": "Tone curve of Sony cameras with the Dynamic Range Optimizer off (Standard creative style): scene luminance of white-balanced camera RGB with the baseline exposure, through the colour model, to display-linear luminance of the camera JPEG. A camera look fitted to a DRO-brightened JPEG is lowered to it.",
  "derivation": "Conditional medians of pooled raw/JPEG luminance pairs, 32 knots, given to 5 decimals.",
  "sources": [],
  "knots": [[0.01655, 0.01799], [0.0197, 0.02376], [0.02212, 0.03008], [0.02469, 0.03634],
            [0.02737, 0.0432], [0.03049, 0.05044], [0.03425, 0.05812], [0.03824, 0.06667],
            [0.04232, 0.07817], [0.04658, 0.09059], [0.05095, 0.10268], [0.0555, 0.11731],
            [0.05962, 0.13173], [0.06409, 0.14529], [0.06843, 0.15939], [0.07314, 0.17363],
            [0.078, 0.18897], [0.08298, 0.20502], [0.08909, 0.22159], [0.09693, 0.23964],
            [0.1054, 0.26082], [0.11579, 0.28882], [0.12763, 0.31986], [0.14079, 0.35198],
            [0.15786, 0.39293], [0.17949, 0.44101], [0.2033, 0.49407], [0.23466, 0.54244],
            [0.27207, 0.60078], [0.31673, 0.66533], [0.38682, 0.74143], [0.52622, 0.80307]]
})";

// The knot count is fixed at 32 by the type, and the array is handed to CameraTone::make as it is.
struct DroFile {
  std::array<std::pair<float, float>, 32> knots{};
};

const json::Record<DroFile>& dro_record() {
  static const auto r = json::Record<DroFile>("File").field("knots", &DroFile::knots);
  return r;
}

// Gates both fitting stages of starting_colour_with; other formats can still get their colour from
// the spectral matrices.
bool can_look(raw::RawFormat k) {
  using K = raw::RawFormat;
  return k == K::Cr2 || k == K::Cr3 || k == K::Nef || k == K::Nrw || k == K::Arw || k == K::Raf || k == K::Orf ||
         k == K::Rw2 || k == K::Pef || k == K::Srw;
}

// black_and_white: at least 256 pixels and at most one in a thousand of
// them chromatic.
bool black_and_white(const raster::Image<raster::Rgb>& p) {
  const std::size_t n = p.pixels.size();
  if (n < 256) return false;
  std::size_t chromatic = 0;
  for (const Rgb& c : p.pixels) {
    const bool finite = std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
    // A pixel with a non-finite channel counts as chromatic, so damaged data speaks against black
    // and white.
    if (!finite || std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) > 0.002f) ++chromatic;
  }
  // Multiplying instead of dividing keeps the test exact in integers: 9216 pixels allow 9
  // chromatic ones, and fewer than 1000 pixels allow none.
  return 1000 * chromatic <= n;
}

std::string matrix_text(const color::Mat3& m) {
  std::string s = "[";
  for (int r = 0; r < 3; ++r) {
    s += r ? ", [" : "[";
    for (int c = 0; c < 3; ++c) s += (c ? ", " : "") + std::to_string(m[r][c]);
    s += "]";
  }
  return s + "]";
}

color::Mat3 damped(const color::Mat3& f) {
  color::Mat3 m;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = r == c ? (f[r][c] - 1.0) * 0.5 + 1.0 : f[r][c] * 0.5;
  return m;
}

// Exact comparison is enough, because the identity is built from literal ones and zeros and this
// only chooses the wording of a profile line.
bool is_identity(const color::Mat3& m) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (m[r][c] != (r == c ? 1.0 : 0.0)) return false;
  return true;
}

double gamma_22(double v) { return std::pow(std::max(v, 0.0), 1.0 / 2.2); }

// partial_look: a damped matrix and a tone fitted on mid-tone pairs, taken
// only when it beats the default rendering on held-out pairs.
std::optional<CameraLook> partial_look(const raster::Image<raster::Rgb>& S, const raster::Image<raster::Rgb>& P) {
  // Tries the pixels without the edge filter first; the second pass, away from edges, runs only if
  // the first gives no accepted look.
  for (bool away : {false, true}) {
    auto pairs = collect_pairs(S, P, away, 0.005f, away ? 3.0f : std::numeric_limits<float>::infinity());
    if (!pairs) continue;
    const auto& mid = pairs->mid;
    const double rho = rank_correlation(mid);
    // A weak rank order between raw and preview luminance suggests that the two do not show the
    // same picture, so nothing is fitted to them.
    if (rho < 0.5) {
      if (pipeline::profiling())
        std::fprintf(stderr, "[profile] camera look partial: luminance rank correlation %.3f, not the same picture\n",
                     rho);
      continue;
    }
    std::size_t coloured = 0;
    for (const SamplePair& p : mid)
      if (std::max({p.preview[0], p.preview[1], p.preview[2]}) - std::min({p.preview[0], p.preview[1], p.preview[2]}) >
          0.05)
        ++coloured;
    color::Mat3 M = ColourModel::identity().matrix;
    // The matrix is fitted only when at least a twentieth of the pairs have clear colour, for
    // example 50 of 1000. Otherwise, or when the fit fails, M stays the identity and only the
    // tone, perhaps with chroma, is adapted.
    if (coloured >= mid.size() / 20)
      if (auto F = fit_matrix(mid)) M = damped(*F);
    ColourModel model;
    model.matrix = M;
    // The tone is fitted through the damped matrix, not the full one, so it matches the colours
    // that the returned look will produce.
    auto T = fit_tone_with_shadows(mid, S, P, away, ToneFit::quantiles(), model);
    if (!T) continue;
    CameraLook look{std::nullopt, M, *T};
    if (auto c = fit_chroma(pairs->wide, look)) look.tone = *c;
    const auto def = pipeline::tone::ToneMap::make(0, 0, 0);
    const auto cand = pipeline::tone::ToneMap::camera(look.tone, 0, 0, 0);
    double e0 = 0, e1 = 0, g0 = 0, g1 = 0;
    std::size_t n = 0;
    // Scores the held-out third; the default rendering gets the raw colours without M, as it would
    // without a look.
    for (std::size_t i = 0; i < mid.size(); i += 3) {
      const Rgb64 d0 = displayed(mid[i].raw, def), d1 = displayed(model.apply(mid[i].raw), cand);
      for (int c = 0; c < 3; ++c) {
        const double b = mid[i].preview[c];
        e0 += (d0[c] - b) * (d0[c] - b), e1 += (d1[c] - b) * (d1[c] - b);
        g0 += (gamma_22(d0[c]) - gamma_22(b)) * (gamma_22(d0[c]) - gamma_22(b));
        g1 += (gamma_22(d1[c]) - gamma_22(b)) * (gamma_22(d1[c]) - gamma_22(b));
      }
      n += 3;
    }
    if (pipeline::profiling()) {
      bool chroma = false;
      for (float g : look.tone.chroma()) chroma |= g != 1.0f;
      const double m = static_cast<double>(std::max<std::size_t>(n, 1));
      std::fprintf(stderr, "[profile] camera look partial (tone%s%s) holdout RMS %.5f -> %.5f (%zu channels%s)\n",
                   chroma ? ", chroma" : "", is_identity(M) ? "" : ", damped matrix", std::sqrt(e0 / m),
                   std::sqrt(e1 / m), n, away ? ", away from edges" : "");
    }
    // Both errors must fall by more than 30 percent. Unlike fit_attempt, there is no upper limit
    // on the remaining error, so this look only has to be clearly better than the default.
    if (n > 0 && e1 < 0.7 * e0 && g1 < 0.7 * g0 && std::isfinite(e1) && std::isfinite(g1)) return look;
  }
  return std::nullopt;
}

}  // namespace

// The curve is parsed once, on the first call, and the pointer stays valid because it refers to a
// function-local static. A failed parse is remembered too, and every later call then returns null.
const pipeline::tone::CameraTone* sony_dro_off_tone() {
  static const std::optional<pipeline::tone::CameraTone> tone = []() -> std::optional<pipeline::tone::CameraTone> {
    json::TextReader reader(kSonyDroOff, json::TextReader::RepeatedKeys::refuse);
    DroFile file;
    auto st = dro_record().read(reader, file);
    if (st) st = reader.finish();
    if (!st) return std::nullopt;
    return pipeline::tone::CameraTone::make(file.knots);
  }();
  return tone ? &*tone : nullptr;
}

// Pulls the tone down to the DRO-off curve where it lies above it, and leaves the matrix and table
// alone. Each failure on the way returns the look as it came in, so the caller needs no error
// path.
CameraLook with_dro_off_tone(CameraLook look) {
  const pipeline::tone::CameraTone* D = sony_dro_off_tone();
  if (!D) return look;
  const auto& k = look.tone.knots();
  pipeline::tone::CameraTone::Knots lowered = k;
  for (auto& [x, y] : lowered) {
    const float d = D->apply(x);
    // Takes the lower value at each knot: 0.35 against 0.26 becomes 0.26, while 0.20 stays. A NaN
    // on one side gives way to the other side's number.
    y = std::isnan(y) ? d : std::isnan(d) ? y : std::min(y, d);
  }
  const float dx = k[31].first - k[30].first;
  const float s = (k[31].second - k[30].second) / dx;
  const float y31 = lowered[31].second;
  // Limits the slope of the last segment after lowering, scaling the old slope by the headroom
  // left below 1. With old knots (0.4, 0.7) and (0.5, 0.8) the slope is 1; if the last y drops to
  // 0.6, the headroom doubles from 0.2 to 0.4, the slope may be 2, and c = 0.6 - 0.2 = 0.4. The
  // 0.01 floors keep the headroom positive for values at or above 1.
  const float c = y31 - std::max(1.0f - y31, 0.01f) * std::min(16.0f, std::max(0.1f, s)) /
                            std::max(1.0f - k[31].second, 0.01f) * dx;
  if (!std::isnan(c)) {
    // Raises the second-last knot to c if it fell lower, which would make the segment too steep;
    // the next step keeps it from passing the last knot.
    float y30 = std::max(lowered[30].second, c);
    if (!std::isnan(y31)) y30 = std::min(y30, y31);
    lowered[30].second = y30;
  }
  auto fresh = pipeline::tone::CameraTone::make(lowered);
  if (!fresh) return look;
  // The new tone was made from knots alone, so the chroma gains have to be carried over from the
  // old one.
  fresh = fresh->with_chroma(look.tone.chroma());
  if (!fresh) return look;
  // Lower knots alone do not prove that the curve between and beyond them is lower, so it is
  // sampled from 14 stops below 0.18 to 10 above, about 0.000011 to 184. One sample more than 1e-5
  // above the old tone, or a NaN, discards the change.
  for (int i = 0; i < 4096; ++i) {
    const float x = 0.18f * std::exp2(24.0f * static_cast<float>(i) / 4095.0f - 14.0f);
    const float a = fresh->apply(x), b = look.tone.apply(x);
    if (std::isnan(a) || std::isnan(b) || a > b + 1e-5f) return look;
  }
  look.tone = *fresh;
  return look;
}

// Works in two stages. The first fits a look to the preview in fit_bytes and returns as soon as
// one is found; the second looks for spectral matrices and, for black-and-white previews, fits a
// tone to fallback_bytes. raw is not const because the second stage writes its colour data.
StartingColour starting_colour_with(raw::RawImage& raw, std::span<const std::uint8_t> fit_bytes,
                                    std::span<const std::uint8_t> fallback_bytes) {
  StartingColour out;
  out.white = raw::color::as_shot_white_xy(raw);
  out.transform = raw::color::camera_transform(raw, out.white);
  // A raw with a colour matrix of its own is finished here and gets no look.
  if (!out.transform.no_matrix) return out;
  const char* kind = raw::format_name(raw.format);

  // Declared outside the first stage because the second depends on it; it stays false when no
  // proxies could be made.
  bool bw = false;
  std::optional<Proxies> px;
  if (can_look(raw.format)) px = proxies(raw, fit_bytes, out.transform, 96);
  if (px) {
    bw = black_and_white(px->preview);
    std::optional<ProfileSeed> seed;
    bool profile_found = false;
    if (raw.metadata.model) {
      if (auto profile = camera_profiles::get(*raw.metadata.model)) {
        profile_found = true;
        const color::Mat3& t = out.transform.matrix;
        // A matrix that is practically singular cannot be inverted, so the seed stays empty,
        // although the profile is still logged as available.
        if (std::abs(t.det()) >= 1e-300) {
          color::Mat3 pm;
          for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) pm[r][c] = profile->matrix[r][c];
          // The inverse undoes the transform given to the proxies: applied to t times a camera
          // colour, pm × t⁻¹ leaves pm times that colour. The seed is therefore valid only
          // together with this transform.
          seed = ProfileSeed{pm.mul(t.inverse()), profile->hue_sat};
        }
      }
    }
    const auto W = without_clipped(px->raw, px->clipped);
    std::optional<CameraLook> look;
    // The search runs on all pixels first, then only the accepted settings are repeated without
    // the clipped ones. If that refit fails, the first look stays; the full search on W runs only
    // when the search on all pixels found nothing.
    if (auto found = search_ordered(px->raw, px->preview, seed)) {
      look = std::move(found->first);
      if (W) {
        if (auto refit = fit_attempt(*W, px->preview, seed, found->second)) look = std::move(refit);
        else if (pipeline::profiling())
          std::fputs(
              "[profile] camera look: no fit without the clipped pixels on the accepted attempt, keeping the fit on "
              "all pixels\n",
              stderr);
      }
    } else if (W) {
      if (auto found_w = search_ordered(*W, px->preview, seed)) look = std::move(found_w->first);
    }
    const raster::Image<raster::Rgb>& S = W ? *W : px->raw;
    // From here on each fallback asks less of the data and runs only while no look has been found.
    if (!look) look = partial_look(S, px->preview);
    // Without a seed, a black-and-white preview waits for the second stage, where the spectral
    // matrices may first improve the transform.
    if (!look && bw && seed) look = fit_tone_only(S, px->preview, seed);
    if (look) {
      // An unknown DRO state counts as off, so the tone is then left as fitted.
      const bool dro = raw::preview::embedded_preview_dynamic_range_optimized(fit_bytes).value_or(false);
      if (dro) look = with_dro_off_tone(std::move(*look));
      if (pipeline::profiling())
        std::fprintf(stderr,
                     "[profile] %s camera look: %s, %s, hue/sat table %s, camera profile available %s, DRO tone "
                     "replaced %s\n",
                     kind, matrix_text(look->matrix).c_str(), pipeline::tone::to_string(look->tone).c_str(),
                     look->hue_sat ? "true" : "false", profile_found ? "true" : "false", dro ? "true" : "false");
      out.look = std::move(look);
      // Returns before the spectral matrices are filled in, because the look was fitted on top of
      // the present transform and would not suit another.
      return out;
    }
  }

  // Stage B: the spectral camera matrices, and the look of a black-and-
  // white preview without a profile.
  if (raw.metadata.model) {
    std::optional<std::string_view> make;
    if (raw.metadata.make) make = *raw.metadata.make;
    if (const raw::spectral::Camera* camera = raw::spectral::find(make, *raw.metadata.model)) {
      // Must come before the white and the transform are computed again, since both are read from
      // raw and would otherwise still reflect the old colour data.
      camera->fill(raw.color);
      if (pipeline::profiling())
        std::fprintf(stderr, "[profile] %s camera colour from spectral sensitivities: %s %s\n", kind, camera->make,
                     camera->model);
      out.white = raw::color::as_shot_white_xy(raw);
      out.transform = raw::color::camera_transform(raw, out.white);
    }
  }
  if (!bw || !can_look(raw.format)) return out;
  // The proxies are made anew because the transform may have changed above, and from other preview
  // bytes, which is why the black-and-white test is repeated.
  auto p2 = proxies(raw, fallback_bytes, out.transform, 96);
  if (!p2 || !black_and_white(p2->preview)) return out;
  const auto W2 = without_clipped(p2->raw, p2->clipped);
  // No seed is passed, so the look keeps the identity matrix and the colour comes from
  // out.transform alone.
  auto look = fit_tone_only(W2 ? *W2 : p2->raw, p2->preview, std::nullopt);
  if (!look) return out;
  const bool dro = raw::preview::embedded_preview_dynamic_range_optimized(fallback_bytes).value_or(false);
  if (dro) look = with_dro_off_tone(std::move(*look));
  if (pipeline::profiling())
    std::fprintf(stderr, "[profile] %s camera look from a black-and-white JPEG: tone %s, %s colour, DRO tone replaced %s\n",
                 kind, pipeline::tone::to_string(look->tone).c_str(), out.transform.no_matrix ? "fallback" : "spectral",
                 dro ? "true" : "false");
  out.look = std::move(look);
  return out;
}

}  // namespace engine::camera_preview
