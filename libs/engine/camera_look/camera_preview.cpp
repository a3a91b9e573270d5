/*
 * Builds small matched images of a raw and its embedded preview and reduces them to colour pairs
 * that can be compared. The long path runs through proxies: it fits the preview to the raw's
 * framing, develops the raw small, marks clipped pixels while the values are still camera RGB,
 * applies the camera transform and brings all three images to one size. NaN marks pixels without
 * usable data: without_clipped writes it and collect_pairs drops it. The pairs feed the rank
 * correlations, while displayed works on single colours. Data passes between the functions only
 * through arguments and results.
 */
#include "engine/camera_look/camera_preview.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "codecs/decoded.hpp"
#include "engine/media/files.hpp"
#include "pipeline/timing.hpp"
#include "raster/resample.hpp"
#include "raw/binned.hpp"
#include "raw/develop.hpp"

namespace engine::camera_preview {
namespace {

using raster::resample::Kernel;

// Zero, negative and NaN values all fail `v > 0` and give 0, since converting a NaN or a negative
// value such as -3 to an unsigned integer is undefined.
std::uint64_t round_half_away(double v) {
  if (!(v > 0)) return 0;
  return static_cast<std::uint64_t>(std::round(v));
}

bool aspect_matches(double pw, double ph, double w, double h) {
  return std::abs((pw / ph) / (w / h) - 1.0) <= 0.02;
}

// The camera transform as a per-pixel map: exposure gain, white-balance
// multipliers, then the matrix.
void apply_transform(raster::Image<raster::Rgb>& image, const raw::color::CameraTransform& t) {
  const float g = std::exp2(static_cast<float>(t.baseline_exposure));
  const color::Mat3 m = t.matrix;
  const std::array<float, 3> wb = t.wb;
  image.map_in_place([&](const Rgb& p) { return m.apply_f32({g * wb[0] * p[0], g * wb[1] * p[1], g * wb[2] * p[2]}); });
}

// For a negative value the shifts give a mask of 63 ones, so the magnitude bits flip and a larger
// magnitude sorts lower. -0.0 gets key -1, just below +0.0 with key 0. NaN gets a definite place
// too, whereas a plain `<` on NaN would break the strict weak ordering std::stable_sort needs.
std::int64_t total_order_key(double v) {
  auto k = std::bit_cast<std::int64_t>(v);
  k ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(k >> 63) >> 1);
  return k;
}

// sorted_indices: indices ordered stably by value in the IEEE total order.
std::vector<std::size_t> sorted_indices(const std::vector<double>& values) {
  std::vector<std::size_t> idx(values.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
    return total_order_key(values[a]) < total_order_key(values[b]);
  });
  return idx;
}

// Writes each value's zero-based sorted place back at its original index. For {5, 1, 5} the sorted
// indices are 1, 0, 2: the ranks are {1, 0, 2} without ties and {1.5, 0, 1.5} with them.
std::vector<double> ranks(const std::vector<double>& values, bool ties) {
  const auto idx = sorted_indices(values);
  std::vector<double> r(values.size());
  if (!ties) {
    for (std::size_t pos = 0; pos < idx.size(); ++pos) r[idx[pos]] = static_cast<double>(pos);
    return r;
  }
  std::size_t i = 0;
  while (i < idx.size()) {
    std::size_t e = i + 1;
    while (e < idx.size() && values[idx[e]] == values[idx[i]]) ++e;
    // The group fills positions i to e - 1, and this is their mean. The sum of all ranks stays the
    // same, so correlation can use one fixed mean for both modes.
    const double rank = static_cast<double>(i + e - 1) / 2.0;
    for (std::size_t k = i; k < e; ++k) r[idx[k]] = rank;
    i = e;
  }
  return r;
}

double correlation(std::span<const SamplePair> pairs, bool ties) {
  const std::size_t n = pairs.size();
  if (n < 2) return 0.0;
  std::vector<double> a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = luma(pairs[i].raw), b[i] = luma(pairs[i].preview);
  const auto ra = ranks(a, ties), rb = ranks(b, ties);
  const double m = static_cast<double>(n - 1) / 2.0;
  double s = 0, va = 0, vb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s += (ra[i] - m) * (rb[i] - m);
    va += (ra[i] - m) * (ra[i] - m);
    vb += (rb[i] - m) * (rb[i] - m);
  }
  // Without ties both rank lists are permutations of 0 to n - 1, so va equals vb. Averaged ranks
  // can differ in variance, and a side whose values are all equal has none.
  if (!ties) return va > 0 ? s / va : 0.0;
  return va > 0 && vb > 0 ? s / std::sqrt(va * vb) : 0.0;
}

// flat: the 3 × 3 neighbourhood's largest luma is at most `ratio` times its
// smallest (at least 1e-4); NaN pixels are ignored.
bool flat(const raster::Image<raster::Rgb>& image, std::uint64_t x, std::uint64_t y, float ratio) {
  float hi = 0.0f, lo = std::numeric_limits<float>::infinity();
  const std::uint64_t x0 = x == 0 ? 0 : x - 1, y0 = y == 0 ? 0 : y - 1;
  const std::uint64_t x1 = std::min(x + 1, image.width - 1), y1 = std::min(y + 1, image.height - 1);
  for (std::uint64_t yy = y0; yy <= y1; ++yy)
    for (std::uint64_t xx = x0; xx <= x1; ++xx) {
      const float l = luma(image.pixels[yy * image.width + xx]);
      if (std::isnan(l)) continue;
      hi = std::max(hi, l);
      lo = std::min(lo, l);
    }
  if (!std::isfinite(hi) && ratio != std::numeric_limits<float>::infinity()) return false;
  // If every pixel is NaN, hi stays 0 and lo infinite, so the spot counts as flat; collect_pairs
  // then rejects the centre as non-finite.
  return hi / std::max(lo, 1e-4f) <= ratio;
}

}  // namespace

std::optional<Proxies> proxies(const raw::RawImage& raw, std::span<const std::uint8_t> bytes,
                               const raw::color::CameraTransform& transform, std::uint64_t size) {
  codecs::DecodeOptions options;
  options.max_pixels = 128'000'000;
  options.max_size = std::make_pair(384u, 384u);
  auto decoded = files::decode_raw_preview_with(bytes, options, std::nullopt);
  if (!decoded) return std::nullopt;
  raster::Image<raster::Rgb> P = decoded->to_working();

  // Match the preview's framing to the raw's default crop.
  const std::uint64_t aw = raw.active_area.width, ah = raw.active_area.height;
  const raw::Rect C = raw.default_crop.clipped(aw, ah);
  if (P.width == 0 || P.height == 0 || C.width == 0 || C.height == 0) return std::nullopt;
  const double pw = static_cast<double>(P.width), ph = static_cast<double>(P.height);
  if (!aspect_matches(pw, ph, static_cast<double>(C.width), static_cast<double>(C.height))) {
    // The preview may instead show the whole active area; the crop is then scaled into preview
    // pixels. A 6000-wide area and a 384-wide preview give sx = 0.064, so a crop starting at 100
    // starts at preview column 6.
    if (aw == 0 || ah == 0 || !aspect_matches(pw, ph, static_cast<double>(aw), static_cast<double>(ah)))
      return std::nullopt;
    const double sx = pw / static_cast<double>(aw), sy = ph / static_cast<double>(ah);
    const std::uint64_t cw = round_half_away(static_cast<double>(C.width) * sx);
    const std::uint64_t ch = round_half_away(static_cast<double>(C.height) * sy);
    const std::uint64_t cl = round_half_away(static_cast<double>(C.x) * sx);
    const std::uint64_t ct = round_half_away(static_cast<double>(C.y) * sy);
    if (cw < 16 || ch < 16 || cl + cw > P.width || ct + ch > P.height) return std::nullopt;
    P = std::move(P).into_crop(cl, ct, cw, ch);
  }

  // Develop the raw small: CFA blocks binned to a long side of 192 to 384.
  const std::uint64_t m = std::max(C.width, C.height);
  // h is the long side over 384, rounded up, and factor is h rounded up to an even number. 6000
  // gives 16 and 16, hence 375 pixels; 6200 gives 17 and 18, hence about 344.
  std::uint64_t h = (m + 383) / 384;
  if (h < 3) h = 2;
  const std::size_t factor = static_cast<std::size_t>(2 * ((h + 1) / 2));
  auto binned = raw.develop_binned(factor, 0.99f);
  if (!binned) return std::nullopt;
  raster::Image<raster::Rgb> R;
  if (*binned) {
    R = std::move(**binned);
  } else {
    if (raw.samples_per_pixel != 3 || raw.cfa) return std::nullopt;
    auto full = raw.develop(0);
    if (!full) return std::nullopt;
    auto small = raster::resample::fit(*full, 384, 384, Kernel::Box);
    if (!small) return std::nullopt;
    R = std::move(*small);
  }
  if (R.width == 0 || R.height == 0) return std::nullopt;
  // The mask is taken before apply_transform, which changes the channel values that clip_mask
  // compares with 0.99. From here on it must follow every turn, framing and resize of R, or the
  // flags land on the wrong pixels.
  raster::Image<raster::Rgb> clip = R;
  clip.map_in_place(clip_mask);

  const bool cr3 = raw.format == raw::RawFormat::Cr3;
  if (cr3) {
    // The CR3 preview is turned like the raw; its framing is compared in
    // the working space.
    if (raw.orientation != 0 && raw.orientation < 8) {
      const geom::Orientation o = geom::kAllOrientations[raw.orientation];
      R = std::move(R).into_oriented(o);
      clip = std::move(clip).into_oriented(o);
      P = std::move(P).into_oriented(o);
    }
    apply_transform(R, transform);
    if (const auto framing = estimate_cr3_framing(R, P)) {
      R = align_cr3_framing(*framing, R);
      clip = align_cr3_framing(*framing, clip);
    }
  }

  const double rw = static_cast<double>(R.width), rh = static_cast<double>(R.height);
  // The cap of 1.0 keeps R from being enlarged. R at 375 × 250 with size 128 gives s = 0.3413 and
  // a proxy of 128 × 85, and the preview is brought to that same size whatever its own.
  const double s = std::min({static_cast<double>(size) / rw, static_cast<double>(size) / rh, 1.0});
  const std::uint64_t w = std::max<std::uint64_t>(1, round_half_away(rw * s));
  const std::uint64_t hh = std::max<std::uint64_t>(1, round_half_away(rh * s));
  auto raw_small = raster::resample::resize(R, w, hh, Kernel::Box);
  auto preview_small = raster::resample::resize(P, w, hh, Kernel::Box);
  auto clip_small = raster::resample::resize(clip, w, hh, Kernel::Box);
  if (!raw_small || !preview_small || !clip_small) return std::nullopt;
  Proxies out;
  out.raw = std::move(*raw_small);
  out.preview = std::move(*preview_small);
  out.clipped.resize(clip_small->pixels.size());
  // A share of one clipped source pixel lifts the averaged mask above 0 and is enough to set the
  // flag. NaN compares false and leaves it unset.
  for (std::size_t i = 0; i < out.clipped.size(); ++i) out.clipped[i] = clip_small->pixels[i][0] > 0.0f;
  // A CR3 had the transform before its framing was estimated; a second pass would apply gain and
  // matrix twice.
  if (!cr3) apply_transform(out.raw, transform);
  return out;
}

Rgb64 displayed(const Rgb64& colour, const pipeline::tone::ToneMap& map) {
  Rgb64 c = colour;
  for (auto& v : c) v = std::max(v, 0.0);  // NaN stays NaN and gives NaN below
  const double Y = luma(c);
  if (!(Y > 0)) return {0, 0, 0};
  float T = 0.0f;
  // At or below 2^-150 the conversion to float gives 0, whose logarithm is minus infinity, so T
  // simply stays 0.
  if (Y > std::exp2(-150.0)) {
    const float e = std::log2(static_cast<float>(Y) / 0.18f);
    // The table spans 24 stops, from 14 below 0.18 to 10 above. Y = 0.18 gives u = 14 / 24 × 4095
    // = 2388.75, three quarters of the way from entry 2388 to 2389. k stops at 4094 so that t[k +
    // 1] exists.
    const float u = std::clamp((e + 14.0f) / 24.0f, 0.0f, 1.0f) * 4095.0f;
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(std::floor(u)), 4094);
    const auto& t = map.table;
    T = t[k] + (t[k + 1] - t[k]) * (u - static_cast<float>(k));
    // Below the table u is pinned at 0. The divisor is 0.18 × 2^-14, the luminance of the first
    // entry, so the output falls in proportion to Y and joins the table without a jump.
    if (e < -14.0f) T *= static_cast<float>(Y) / 1.0986329e-5f;
  }
  float c_scale = 1.0f;
  if (std::isfinite(T)) {
    // Eight nodes sit at sevenths of the output: T = 0.5 gives v = 3.5, halfway between nodes 3
    // and 4.
    const float v = std::clamp(T, 0.0f, 1.0f) * 7.0f;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::floor(v)), 6);
    const auto& node = map.chroma_curve;
    c_scale = node[n] + (node[n + 1] - node[n]) * (v - static_cast<float>(n));
  }
  const double t = T, cs = c_scale;
  // The luma weights add up to 1, so the result's luminance is t whatever cs is; cs = 0 gives grey
  // and cs = 1 the plainly scaled colour.
  return {t + cs * (c[0] * t / Y - t), t + cs * (c[1] * t / Y - t), t + cs * (c[2] * t / Y - t)};
}

Rgb clip_mask(const Rgb& p) {
  const bool clipped = p[0] >= 0.99f || p[1] >= 0.99f || p[2] >= 0.99f;
  return clipped ? Rgb{1, 1, 1} : Rgb{0, 0, 0};
}

std::optional<raster::Image<raster::Rgb>> without_clipped(const raster::Image<raster::Rgb>& image,
                                                         const std::vector<bool>& mask) {
  if (mask.empty() || mask.size() != image.pixels.size()) return std::nullopt;
  const std::size_t count = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), true));
  if (count == 0) return std::nullopt;
  raster::Image<raster::Rgb> out = image;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) out.pixels[i] = {nan, nan, nan};
  if (pipeline::profiling())
    std::fprintf(stderr, "[profile] camera look: %zu of %zu proxy pixels have a clipped sensor channel\n", count,
                 mask.size());
  return out;
}

std::optional<SamplePairs> collect_pairs(const raster::Image<raster::Rgb>& raw,
                                         const raster::Image<raster::Rgb>& preview, bool away_from_edges,
                                         float chroma_min, float edge_ratio) {
  if (raw.width != preview.width || raw.height != preview.height || raw.pixels.size() != preview.pixels.size())
    return std::nullopt;
  SamplePairs out;
  std::size_t coloured = 0;
  for (std::size_t k = 0; k < raw.pixels.size(); ++k) {
    if (away_from_edges) {
      const std::uint64_t x = k % raw.width, y = k / raw.width;
      if (!flat(raw, x, y, edge_ratio) || !flat(preview, x, y, edge_ratio)) continue;
    }
    const Rgb& a = raw.pixels[k];
    const Rgb& b = preview.pixels[k];
    if (!std::all_of(a.begin(), a.end(), [](float v) { return std::isfinite(v) && v > 0.001f && v < 1.5f; })) continue;
    if (!std::all_of(b.begin(), b.end(), [](float v) { return std::isfinite(v) && v >= 0.0f; })) continue;
    const float E = luma(b);
    if (!(E >= 0.015f && E <= 1.0f)) continue;
    const SamplePair pair{{a[0], a[1], a[2]}, {b[0], b[1], b[2]}};
    out.wide.push_back(pair);
    const bool mid_channels = std::all_of(b.begin(), b.end(), [](float v) { return v > 0.004f && v < 0.98f; });
    if (mid_channels && E < 0.85f) {
      out.mid.push_back(pair);
      const float spread = std::max({b[0], b[1], b[2], 0.0f}) - std::min({b[0], b[1], b[2]});
      if (spread > chroma_min) ++coloured;
    }
  }
  // The twentieth is an integer division: 256 mid pairs need 12 coloured ones, 399 need 19.
  if (out.mid.size() < 256 || coloured < out.mid.size() / 20) return std::nullopt;
  return out;
}

double rank_correlation(std::span<const SamplePair> pairs) { return correlation(pairs, false); }
double rank_correlation_ties(std::span<const SamplePair> pairs) { return correlation(pairs, true); }

}  // namespace engine::camera_preview
