/*
 * Works out which smoothed planes the settings need, builds or reuses them, and reduces noise in
 * the image itself. Most planes come from log2 luminance, smoothed by a Gaussian or by a guided
 * filter that keeps strong edges; the dark plane comes from the colours. plane_sigmas chooses the
 * radii, and join_planes fills the requested planes side by side, keeping them in the caller's
 * Planes under keys made from those radii. denoise takes its strengths from nr_params and treats
 * luminance before colour.
 */
#include "pipeline/local.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <emmintrin.h>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "pipeline/internal/kernel.hpp"
#include "pipeline/internal/order.hpp"
#include "raster/blur.hpp"
#include "raster/resample.hpp"

namespace pipeline {

namespace masks {

// Divides out the luminance, so above the floor the weighted sum of the result is 1 and
// color_nr_row can multiply a luminance back in.
Rgb chromaticity(const Rgb& c) {
  const float y = 0.2627f * c[0] + 0.678f * c[1] + 0.0593f * c[2];
  // Black, negative and NaN luminance all fail the comparison and divide by 1e-6 instead.
  const float d = y > 1e-6f ? y : 1e-6f;
  return {c[0] / d, c[1] / d, c[2] / d};
}

}  // namespace masks

namespace local {

namespace {

using internal::pos;
using internal::total_less;

// guided_apply walks three planes with the same row and column numbers, so a mismatch must stop
// here before it becomes a read outside a plane.
void same_size(const char* what, const Plane& a, std::uint64_t w, std::uint64_t h) {
  if (a.width != w || a.height != h || a.pixels.size() != w * h) {
    base::panic(std::string(what) + ": plane size " + std::to_string(a.width) + " x " + std::to_string(a.height) +
                " differs from " + std::to_string(w) + " x " + std::to_string(h));
  }
}

Plane resized(const Plane& p, std::uint64_t w, std::uint64_t h, raster::resample::Kernel k) {
  auto r = raster::resample::resize(p, w, h, k);
  if (!r) base::panic("guided_fast: resize failed: " + r.error().message());
  return std::move(*r);
}

}  // namespace

// Stops relative to 0.18: 0.18 gives 0 and 0.36 gives 1. The floor of 1e-7, also taken for NaN,
// limits the result to about −20.8.
float log_lum(const Rgb& c) {
  const float y = 0.2627f * c[0] + 0.678f * c[1] + 0.0593f * c[2];
  return std::log2((y > 1e-7f ? y : 1e-7f) / 0.18f);
}

// Smallest channel, passing over NaN: {NaN, 0.4, 0.2} gives 0.2. The result is NaN only if all
// three are.
float dark_of(const Rgb& c) {
  float m = c[0];
  for (std::size_t k = 1; k < 3; ++k) {
    if (std::isnan(m)) {
      m = c[k];
    } else if (!std::isnan(c[k])) {
      m = std::min(m, c[k]);
    }
  }
  return m;
}

Plane log_lum_plane(const raster::Image<Rgb>& img) { return img.map([](const Rgb& c) { return log_lum(c); }); }

// Callers read what both functions wrote as soon as this returns, and the two may run at once, so
// they must not write to the same object. The inner loop covers a range that holds both indices.
void two_way(const std::function<void()>& a, const std::function<void()>& b) {
  base::parallel_for(2, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) (i == 0 ? a : b)();
  });
}

void wb_gain(raster::Image<Rgb>& img, const std::optional<Mat3F>& m, float gain) {
  if (!m && gain == 1.0f) {
    // v * 1 is v itself: only the clamp to 0 is left, four values at a time.
    raster::par_rows(img.pixels, img.width, [&](std::uint64_t, std::span<Rgb> row) {
      // The row is handled as one run of floats, three per pixel, since the clamp is the same for
      // each channel.
      float* v = row.data()->data();
      const std::size_t n = row.size() * 3;
      std::size_t i = 0;
      const __m128 zero = _mm_setzero_ps();
      for (; i + 4 <= n; i += 4) {
        const __m128 x = _mm_loadu_ps(v + i);
        // The comparison gives all ones or all zeros per lane, and the AND keeps x or leaves 0.
        // NaN compares false, so (0.5, −0.1, NaN, 2) becomes (0.5, 0, 0, 2), as pos would give.
        _mm_storeu_ps(v + i, _mm_and_ps(_mm_cmpgt_ps(x, zero), x));
      }
      // The last one to three floats: 5 pixels are 15 floats, 12 done above and 3 here.
      for (; i < n; ++i) v[i] = pos(v[i]);
    });
    return;
  }
  raster::par_rows(img.pixels, img.width, [&](std::uint64_t, std::span<Rgb> row) {
    for (Rgb& c : row) {
      // A separate result is needed because each output row of the matrix reads all three old
      // channels.
      Rgb o;
      if (m) {
        const auto& k = *m;
        o = {(k[0][0] * c[0] + k[0][1] * c[1] + k[0][2] * c[2]) * gain,
             (k[1][0] * c[0] + k[1][1] * c[1] + k[1][2] * c[2]) * gain,
             (k[2][0] * c[0] + k[2][1] * c[1] + k[2][2] * c[2]) * gain};
      } else {
        o = {c[0] * gain, c[1] * gain, c[2] * gain};
      }
      c = {pos(o[0]), pos(o[1]), pos(o[2])};
    }
  });
}

// L and F are in stops, so their difference becomes a factor: F − L = −1 with k = 0.5 gives
// 2^−0.5, about 0.71. All channels share it, which keeps their ratios.
void luminance_nr_row(std::span<Rgb> row, std::span<const float> L, std::span<const float> F, float k) {
  if (L.size() < row.size() || F.size() < row.size()) base::panic("luminance_nr_row: planes shorter than the row");
  for (std::size_t i = 0; i < row.size(); ++i) {
    const float f = std::exp2((F[i] - L[i]) * k);
    for (float& v : row[i]) v *= f;
  }
}

// Keeps the luminance the pixel has now and moves its chromaticity from C towards Cb by t: 0 stays
// at C, 1 reaches Cb.
void color_nr_row(std::span<Rgb> row, std::span<const Rgb> C, std::span<const Rgb> Cb, float t) {
  if (C.size() < row.size() || Cb.size() < row.size()) base::panic("color_nr_row: planes shorter than the row");
  for (std::size_t i = 0; i < row.size(); ++i) {
    Rgb& px = row[i];
    const float y = 0.2627f * px[0] + 0.678f * px[1] + 0.0593f * px[2];
    for (std::size_t c = 0; c < 3; ++c) px[c] = pos(y * (C[i][c] + t * (Cb[i][c] - C[i][c])));
  }
}

// Guided filter with the plane as its own guide. a is near 1 where the local variance is well
// above eps, so edges stay, and near 0 in flat areas, which take the mean; a variance equal to eps
// gives 0.5. eps must be above 0, or a flat area divides 0 by 0.
std::pair<Plane, Plane> guided_coeffs(const Plane& p, float r, float eps) {
  Plane mean, corr;
  two_way([&] { mean = raster::blur::gaussian(p, r); },
          [&] { corr = raster::blur::gaussian(p.map([](float v) { return v * v; }), r); });
  auto a = Plane::uninitialized(p.width, p.height);
  raster::par_rows(a.pixels, p.width, [&](std::uint64_t y, std::span<float> row) {
    const auto m = mean.row(y);
    const auto c = corr.row(y);
    for (std::size_t x = 0; x < row.size(); ++x) {
      // Rounding can push the difference slightly below 0, hence the clamp.
      const float v = pos(c[x] - m[x] * m[x]);
      row[x] = v / (v + eps);
    }
  });
  auto b = Plane::uninitialized(p.width, p.height);
  raster::par_rows(b.pixels, p.width, [&](std::uint64_t y, std::span<float> row) {
    const auto m = mean.row(y);
    const auto ar = a.row(y);
    // Chosen so that a · m + b = m: a value equal to the local mean comes out unchanged before the
    // coefficients are blurred.
    for (std::size_t x = 0; x < row.size(); ++x) row[x] = m[x] - ar[x] * m[x];
  });
  Plane A, B;
  two_way([&] { A = raster::blur::gaussian(a, r); }, [&] { B = raster::blur::gaussian(b, r); });
  return {std::move(A), std::move(B)};
}

Plane guided_apply(const Plane& p, const Plane& A, const Plane& B) {
  same_size("guided_apply", A, p.width, p.height);
  same_size("guided_apply", B, p.width, p.height);
  auto q = Plane::uninitialized(p.width, p.height);
  raster::par_rows(q.pixels, p.width, [&](std::uint64_t y, std::span<float> row) {
    const auto pr = p.row(y), ar = A.row(y), br = B.row(y);
    for (std::size_t x = 0; x < row.size(); ++x) row[x] = ar[x] * pr[x] + br[x];
  });
  return q;
}

Plane guided(const Plane& p, float r, float eps) {
  const auto [A, B] = guided_coeffs(p, r, eps);
  return guided_apply(p, A, B);
}

// A radius below 6, or NaN, gives 1, meaning no reduction; 10 gives 3, and 48 or more gives 16.
std::uint32_t guided_fast_step(float r) {
  const float s = std::floor(r / 3.0f);
  if (!(s > 1.0f)) return 1;
  if (s >= 16.0f) return 16;
  return static_cast<std::uint32_t>(s);
}

// Only the coefficients are computed at reduced size; they are enlarged and applied to the
// full-size p, which keeps its fine edges. With r = 24 the step is 8, so 6000 x 4000 is filtered
// at 750 x 500 with radius 3.
Plane guided_fast(const Plane& p, float r, float eps) {
  const std::uint32_t s = guided_fast_step(r);
  if (s < 2) return guided(p, r, eps);
  // Rounds up, so a partial block at the edge still gets a sample: width 10 with step 3 gives 4.
  const std::uint64_t w = std::max<std::uint64_t>((p.width + s - 1) / s, 1);
  const std::uint64_t h = std::max<std::uint64_t>((p.height + s - 1) / s, 1);
  const Plane small = resized(p, w, h, raster::resample::Kernel::Box);
  const auto [A, B] = guided_coeffs(small, r / static_cast<float>(s), eps);
  Plane Af, Bf;
  two_way([&] { Af = resized(A, p.width, p.height, raster::resample::Kernel::Triangle); },
          [&] { Bf = resized(B, p.width, p.height, raster::resample::Kernel::Triangle); });
  return guided_apply(p, Af, Bf);
}

// Slides a sorted window of 2r + 1 values along the row, repeating the end values beyond the
// edges, so the median is at index r. src and dst must not overlap, because src values are read
// again when they leave the window.
void median_row(std::span<const float> src, std::span<float> dst, std::uint32_t r) {
  const std::size_t n = src.size();
  if (n == 0) return;
  auto at = [&](std::int64_t k) {
    return src[static_cast<std::size_t>(std::clamp<std::int64_t>(k, 0, static_cast<std::int64_t>(n) - 1))];
  };
  // A plain < would not order NaN consistently, and both the sort and the binary searches need a
  // consistent order.
  const auto less = [](float a, float b) { return total_less(a, b); };
  std::vector<float> win;
  win.reserve(2 * static_cast<std::size_t>(r) + 1);
  for (std::int64_t k = -static_cast<std::int64_t>(r); k <= static_cast<std::int64_t>(r); ++k) win.push_back(at(k));
  if (win.size() <= 20) {
    for (std::size_t i = 1; i < win.size(); ++i) {
      const float v = win[i];
      std::size_t j = i;
      while (j > 0 && less(v, win[j - 1])) {
        win[j] = win[j - 1];
        --j;
      }
      win[j] = v;
    }
  } else {
    std::sort(win.begin(), win.end(), less);
  }
  for (std::size_t i = 0; i < dst.size(); ++i) {
    dst[i] = win[r];
    // Prepares the window for i + 1: with r = 2 and i = 5, index 3 leaves and index 8 enters.
    const float out = at(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(r));
    const float in = at(static_cast<std::int64_t>(i) + static_cast<std::int64_t>(r) + 1);
    // Swapping a value for its identical twin changes nothing, as happens in flat stretches.
    if (std::bit_cast<std::uint32_t>(out) == std::bit_cast<std::uint32_t>(in)) continue;
    // Remove one occurrence of the outgoing value (same bits), insert the
    // incoming one at its place.
    auto it = std::lower_bound(win.begin(), win.end(), out, less);
    // The total order tells all bit patterns apart, so the search lands on the outgoing value
    // itself. One out and one in keeps the size at 2r + 1.
    if (it != win.end()) win.erase(it);
    win.insert(std::upper_bound(win.begin(), win.end(), in, less), in);
  }
}

Plane transpose(const Plane& p) {
  auto out = Plane::uninitialized(p.height, p.width);
  raster::par_rows(out.pixels, p.height, [&](std::uint64_t y, std::span<float> row) {
    for (std::uint64_t x = 0; x < row.size(); ++x) row[x] = p.pixels[x * p.width + y];
  });
  return out;
}

// A row median followed by a column median, which is not the same as the median of a square. The
// transposes let median_row do the columns too, as contiguous rows.
Plane median_hv(const Plane& p, std::uint32_t r) {
  if (r == 0 || p.pixels.empty()) return p;
  auto rows = Plane::uninitialized(p.width, p.height);
  raster::par_rows(rows.pixels, p.width, [&](std::uint64_t y, std::span<float> row) { median_row(p.row(y), row, r); });
  const Plane t = transpose(rows);
  auto cols = Plane::uninitialized(t.width, t.height);
  raster::par_rows(cols.pixels, t.width, [&](std::uint64_t y, std::span<float> row) { median_row(t.row(y), row, r); });
  return transpose(cols);
}

Plane tone_base(const Plane& log_l, std::uint32_t median, float radius) {
  if (median != 0) return guided_fast(median_hv(log_l, median), radius, 0.35f);
  return guided_fast(log_l, radius, 0.35f);
}

// Takes the value at 99.5 % of the sorted order, so a few extreme samples don't decide it: 1,000
// samples give index 995, with four above. The vector is taken by value because nth_element
// reorders it. No samples give 1, and a low or NaN result gives 0.05.
float airlight_of(std::vector<float> samples) {
  const std::size_t n = samples.size();
  if (n == 0) return 1.0f;
  const float kf = static_cast<float>(n) * 0.995f;
  const std::size_t k = std::min(internal::index_of(kf, n - 1), n - 1);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end(),
                   [](float a, float b) { return total_less(a, b); });
  const float v = samples[k];
  return v > 0.05f ? v : 0.05f;
}

// Takes every seventh pixel in storage order: 15 pixels give indices 0, 7 and 14.
std::vector<float> airlight_samples(const Plane& dark) {
  std::vector<float> s;
  s.reserve(dark.pixels.size() / 7 + 1);
  for (std::size_t i = 0; i < dark.pixels.size(); i += 7) s.push_back(dark.pixels[i]);
  return s;
}

// Works on a copy, so the base, clarity and dark planes stay available while log_l and the texture
// planes are dropped.
Planes Planes::for_other_nr() const {
  Planes p = *this;
  p.nr_key = 0;
  p.log_l.reset();
  p.tex = {};
  return p;
}

// The four builders may run at once; each touches only its own member of out and planes. log_l
// must be set if base, clarity or texture is requested, while dark reads img instead. Keys use the
// bits of the radius, so only an exactly equal radius finds an existing plane.
Joined join_planes(const PlaneRequests& req, Planes& planes, const std::shared_ptr<const Plane>& log_l,
                   const raster::Image<Rgb>& img, develop::settings::Process process) {
  Joined out;
  auto base = [&] {
    if (!req.base) return;
    // The radius alone is not enough here: the same radius with another median gives a different
    // plane.
    const BaseKey key{std::bit_cast<std::uint32_t>(*req.base), process, req.base_median};
    out.base = plane_at(planes.base, key, "base", [&] { return tone_base(*log_l, req.base_median, *req.base); });
  };
  auto clar = [&] {
    if (!req.clar) return;
    out.clar = plane_at(planes.clar, std::bit_cast<std::uint32_t>(*req.clar), "clarity",
                        [&] { return guided_fast(*log_l, *req.clar, 0.8f); });
  };
  auto tex = [&] {
    if (!req.tex) return;
    out.tex = plane_at(planes.tex, std::bit_cast<std::uint32_t>(*req.tex), "texture",
                       [&] { return raster::blur::gaussian(*log_l, *req.tex); });
  };
  auto dark = [&] {
    if (!req.dark) return;
    const std::uint32_t key = std::bit_cast<std::uint32_t>(*req.dark);
    DarkSlot& slot = planes.dark;
    // The airlight is stored with the plane it was measured on, so a hit returns a matching pair.
    // The key holds only the sigma, so planes must belong to the same picture as img.
    if (slot.plane && slot.key == key) {
      out.dark = std::pair{slot.plane, slot.airlight};
      return;
    }
    auto made = timed("dehaze", [&] {
      return std::make_shared<const Plane>(raster::blur::gaussian(img.map([](const Rgb& c) { return dark_of(c); }), *req.dark));
    });
    const float air = airlight_of(airlight_samples(*made));
    slot = DarkSlot{made, key, air};
    out.dark = std::pair{made, air};
  };
  two_way(base, [&] { two_way(clar, [&] { two_way(tex, dark); }); });
  return out;
}

}  // namespace local

}  // namespace pipeline

namespace pipeline::local {

namespace {

bool nonzero(double v) { return !(v == 0.0); }

}  // namespace

// m is the output's share of the source size, so radii shrink with a smaller rendering. Source
// 6000, output 3000 and luminance 50 give m = 0.5, radius 0.5 · 2.25 = 1.125 and strength 0.71. An
// amount of 0 leaves its pass off.
NrParams nr_params(const develop::settings::DevelopSettings& s, double source_long, double output_long) {
  NrParams p;
  const float m = std::clamp(static_cast<float>(output_long / std::max(source_long, 1.0)), 0.05f, 1.0f);
  const auto& d = s.detail;
  const float L = static_cast<float>(d.nr_luminance / 100.0);
  const float C = static_cast<float>(d.nr_color / 100.0);
  if (L > 0.0f) {
    p.luminance = true;
    p.radius = std::max(m, 0.4f) * (1.0f + 2.5f * L);
    // The added 0.002 keeps eps above 0 even at full detail and a tiny amount, as guided_coeffs
    // needs.
    p.eps = (1.0f - 0.7f * static_cast<float>(d.nr_detail / 100.0)) * 0.25f * L * L + 0.002f;
    p.strength = std::sqrt(L);
  }
  if (C > 0.0f) {
    p.colour = true;
    // Colour 50 with smoothness 50 at m = 0.5 gives 1.5 · 0.5 · 4.5 = 3.375.
    p.sigma = (1.0f + static_cast<float>(d.nr_color_smoothness / 100.0)) * std::max(m, 0.35f) * (1.5f + 6.0f * C);
    p.amount = (1.0f - 0.5f * static_cast<float>(d.nr_color_detail / 100.0)) * C;
  }
  return p;
}

// Changes img in place. The colour pass reads what the luminance pass left, so swapping them
// changes the result.
void denoise(raster::Image<Rgb>& img, const develop::settings::DevelopSettings& s, double source_long,
             double output_long) {
  const NrParams p = nr_params(s, source_long, output_long);
  if (p.luminance) {
    timed("nr luminance", [&] {
      // L is a separate plane, so it still holds the old luminance while the rows of img are
      // rewritten.
      const Plane L = log_lum_plane(img);
      const Plane F = guided(L, p.radius, p.eps);
      raster::par_rows(img.pixels, img.width, [&](std::uint64_t y, std::span<Rgb> row) {
        luminance_nr_row(row, L.row(y), F.row(y), p.strength);
      });
    });
  }
  if (p.colour) {
    timed("nr colour", [&] {
      // The chromaticity is blurred by strips, each row put back as its
      // strip is done: no picture of the chromaticity beside the image.
      raster::blur::StripRows<Rgb> rows;
      // read and take share img: a row must not be read again for the blur once take has written
      // it.
      rows.read = [&](std::uint64_t y, std::span<Rgb> row) {
        const std::span<const Rgb> in = img.row(y);
        for (std::size_t x = 0; x < row.size(); ++x) row[x] = masks::chromaticity(in[x]);
      };
      rows.take = [&](std::uint64_t y, std::span<const Rgb> c, std::span<const Rgb> cb) {
        color_nr_row(std::span<Rgb>(img.pixels.data() + y * img.width, img.width), c, cb, p.amount);
      };
      raster::blur::gaussian_strips(img.width, img.height, p.sigma, rows);
    });
  }
}

// One plane serves the global settings and all masks, so a single mask that needs it is enough to
// request it. The radii grow with scale, each with a lower limit for small renderings.
PlaneSigmas plane_sigmas(const develop::settings::DevelopSettings& s, double scale, bool full_quality) {
  PlaneSigmas out;
  const float S = static_cast<float>(scale);
  bool base = nonzero(s.light.highlights) || nonzero(s.light.shadows);
  bool clar = nonzero(s.effects.clarity);
  bool tex = nonzero(s.effects.texture) || nonzero(s.detail.sharpen_amount);
  bool dark = nonzero(s.effects.dehaze);
  bool chroma = false;
  for (const auto& m : s.masks) {
    const auto& a = m.adjust;
    base = base || nonzero(a.highlights) || nonzero(a.shadows);
    clar = clar || nonzero(a.clarity);
    // Noise of either sign needs the texture plane, but only positive noise asks for the chroma
    // plane below.
    tex = tex || nonzero(a.texture) || nonzero(a.sharpness) || nonzero(a.noise) || a.defringe > 0.0;
    dark = dark || nonzero(a.dehaze);
    chroma = chroma || nonzero(a.moire) || a.noise > 0.0;
  }
  if (base) {
    float r = std::max(0.015f * S, 1.0f);
    // At scale 2000 the radius is 30, cut to 24 unless full quality is asked for.
    if (!full_quality) r = std::min(r, 24.0f);
    out.base = r;
    if (s.process.process() == develop::settings::Process::Current) {
      // Scale 2000 gives a median radius of 3; scale 300 gives 0.45, which rounds to 0 and turns
      // the median off in tone_base.
      const double md = std::round(0.0015 * scale);
      out.base_median = md > 0.0 ? static_cast<std::uint32_t>(std::min(md, 24.0)) : 0;
    }
  }
  if (clar) out.clar = std::max(0.012f * S, 1.0f);
  if (tex) out.tex = std::max(0.0018f * S, 0.6f);
  if (dark) out.dark = std::max(0.02f * S, 1.0f);
  if (chroma) out.chroma = std::max(0.004f * S, 1.0f);
  return out;
}

}  // namespace pipeline::local
