// Sensor clip points and the lifting of clipped samples to white.
//
// Many sensors clip below the declared white level, per colour at a slightly
// different level. A clear histogram peak just below white, with nothing
// above it, marks such a clip point; DNG and CFA-TIFF decoding raise every
// sample at or above it to the white level so that clipped highlights
// develop as white.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "base/parallel.hpp"
#include "raw/internal/clip_histogram.hpp"
#include "raw/internal/levels.hpp"
#include "raw/raw.hpp"

namespace raw {

namespace {

// The colour of every phase of a pattern row: 0, 1, or 2 (entries above 2
// count as blue).
std::uint8_t colour_code(std::uint8_t v) { return v > 2 ? 2 : v; }

// reaching: bit j set when samples[j] >= lo, for the eight samples from
// `samples`.
std::uint32_t reaching(const std::uint16_t* samples, std::size_t lo) {
  if (lo == 0) return 0xFFu;
#if defined(__SSE2__)
  // v - (lo - 1), saturated at 0, is 0 exactly when v < lo.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples));
  const __m128i below = _mm_set1_epi16(static_cast<short>(static_cast<std::uint16_t>(lo - 1)));
  const __m128i low = _mm_cmpeq_epi16(_mm_subs_epu16(v, below), _mm_setzero_si128());
  return ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, low))) & 0xFFu;
#else
  std::uint32_t m = 0;
  for (std::uint32_t j = 0; j < 8; ++j) m |= static_cast<std::uint32_t>(samples[j] >= lo) << j;
  return m;
#endif
}

// Bands of rows for the histogram: one per thread, at least 64 rows each.
std::size_t band_count(std::size_t rows) {
  return std::max<std::size_t>(1, std::min(base::thread_count(), rows / 64));
}

}  // namespace

namespace internal {

std::unique_ptr<ClipHistogram> ClipHistogram::of(const RawImage& image) {
  const auto& cfa = image.cfa;
  if (!cfa) return nullptr;
  if (cfa->width < 1 || cfa->width > 16 || cfa->height < 1 || cfa->height > 16 ||
      cfa->pattern.size() != cfa->width * cfa->height || image.samples_per_pixel != 1)
    return nullptr;
  std::size_t pixels = 0;
  if (__builtin_mul_overflow(image.width, image.height, &pixels)) return nullptr;

  const float white = image.white_level.empty() ? 65535.0f : image.white_level[0];
  const float black = Levels::mean_black(image.black_level);
  if (!std::isfinite(white) || white > 65535.0f || !(white > black)) return nullptr;
  if (!std::isfinite(black) || black < 0.0f) return nullptr;
  const Rect& a = image.active_area;
  std::size_t right = 0, bottom = 0;
  if (__builtin_add_overflow(a.x, a.width, &right) || right > image.width ||
      __builtin_add_overflow(a.y, a.height, &bottom) || bottom > image.height)
    return nullptr;

  const float span = white - black;
  const auto mid = static_cast<std::int64_t>(std::max(0.0f, std::ceil(black + 0.5f * span)));
  const auto top = static_cast<std::int64_t>(white);  // white is within 0 .. 65535 here
  const auto band = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(0.01f * span)), 1);
  if (!(mid + 64 < top)) return nullptr;

  std::unique_ptr<ClipHistogram> h(new ClipHistogram());
  h->colour_.resize(cfa->pattern.size());
  for (std::size_t i = 0; i < cfa->pattern.size(); ++i) h->colour_[i] = colour_code(cfa->pattern[i]);
  h->cw_ = cfa->width;
  h->ch_ = cfa->height;
  h->width_ = image.width;
  h->area_ = a;
  h->white_ = white;
  h->span_ = span;
  h->mid_ = mid;
  h->top_ = top;
  h->band_ = band;
  // The bins the analysis reads: from 64 below the half-way level up to
  // white, and one for every sample above white (the analysis only sums
  // those). Samples below only count (per row, from the pattern).
  h->lo_ = static_cast<std::size_t>(std::max<std::int64_t>(mid - 64, 0));
  h->bins_ = static_cast<std::size_t>(top) + 2 - h->lo_;
  return h;
}

std::unique_ptr<std::uint32_t[]> ClipHistogram::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      auto h = std::move(free_.back());
      free_.pop_back();
      return h;
    }
  }
  std::unique_ptr<std::uint32_t[]> h(new std::uint32_t[3 * bins_]);
  std::fill(h.get(), h.get() + 3 * bins_, 0u);
  return h;
}

void ClipHistogram::give(std::unique_ptr<std::uint32_t[]> h) {
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(h));
}

void ClipHistogram::add(const std::uint16_t* samples, std::size_t r0, std::size_t r1, std::size_t c0,
                        std::size_t c1) {
  const Rect& a = area_;
  r0 = std::max(r0, a.y);
  r1 = std::min(r1, a.y + a.height);
  c0 = std::max(c0, a.x);
  c1 = std::min(c1, a.x + a.width);
  if (r0 >= r1 || c0 >= c1) return;
  auto hist = take();
  std::uint32_t* h = hist.get();
  const std::size_t lo = lo_, bins = bins_, cw = cw_, cols = c1 - c0;
  const std::uint16_t over = static_cast<std::uint16_t>(std::min<std::size_t>(lo + bins - 1, 65535));
  // bin: the bin of a sample from lo up (the last one above white); when
  // white is 65535 no sample is above it.
  const auto bin = [&](std::uint16_t v) { return static_cast<std::size_t>(std::min(v, over)) - lo; };
  // Columns come in blocks of 8 from c0; `period` columns (a multiple of 8
  // and of the pattern's width) bring a block back to the same phases, and
  // bins_at[i] is the histogram of column c0 + i (modulo period). Eight
  // samples at a time are passed over when none of them reaches the bins.
  const std::size_t period = std::lcm<std::size_t>(8, cw);
  std::vector<std::uint32_t*> bins_at(period);
  for (std::size_t r = r0; r < r1; ++r) {
    const std::uint8_t* pat = colour_.data() + (r % ch_) * cw;
    for (std::size_t i = 0; i < period; ++i) bins_at[i] = h + pat[(c0 + i) % cw] * bins;
    const std::uint16_t* row = samples + r * width_ + c0;
    std::size_t c = 0, phase = 0;
    for (; c + 8 <= cols; c += 8) {
      const std::uint32_t above = reaching(row + c, lo);
      for (std::uint32_t m = above; m != 0; m &= m - 1) {
        const std::size_t j = static_cast<std::size_t>(std::countr_zero(m));
        ++bins_at[phase + j][bin(row[c + j])];
      }
      phase += 8;
      if (phase == period) phase = 0;
    }
    for (std::size_t j = 0; c + j < cols; ++j)
      if (row[c + j] >= lo) ++bins_at[phase + j][bin(row[c + j])];
  }
  give(std::move(hist));
}

ClipHistogram::Points ClipHistogram::points() {
  Points points{};
  const Rect& a = area_;
  const std::size_t lo = lo_, bins = bins_, cw = cw_, cols = a.width;
  // Every sample of the active area counts in its colour's total.
  std::uint64_t totals[3] = {0, 0, 0};
  for (std::size_t r = a.y; r < a.y + a.height; ++r) {
    const std::uint8_t* pat = colour_.data() + (r % ch_) * cw;
    for (std::size_t k = 0; k < cw; ++k) {
      // Columns a.x + k, a.x + k + cw, ... of this row.
      totals[pat[(a.x + k) % cw]] += k < cols ? (cols - k + cw - 1) / cw : 0;
    }
  }
  std::vector<std::unique_ptr<std::uint32_t[]>> parts;
  {
    std::lock_guard lock(mutex_);
    parts = std::move(free_);
    free_.clear();
  }
  if (parts.empty()) parts.push_back(take());
  std::uint32_t* hist = parts[0].get();
  base::parallel_for(3 * bins, 16384, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = 1; b < parts.size(); ++b) {
      const std::uint32_t* from = parts[b].get();
      for (std::size_t i = begin; i < end; ++i) hist[i] += from[i];
    }
  });
  auto count = [&](std::int64_t bin, std::size_t k) -> std::uint64_t {
    return hist[k * bins + static_cast<std::size_t>(bin) - lo];
  };

  const std::int64_t mid = mid_, top = top_, band = band_;
  const float white = white_, span = span_;
  for (std::size_t k = 0; k < 3; ++k) {
    std::int64_t peak = mid;
    std::uint64_t n = 0;
    for (std::int64_t bin = mid; bin < top; ++bin) {
      if (count(bin, k) >= n) {
        n = count(bin, k);
        peak = bin;
      }
    }
    const double needed = std::max(0.0001 * static_cast<double>(totals[k]), 100.0);
    if (static_cast<double>(n) < needed) continue;
    if (!(static_cast<float>(peak) < white - 0.03f * span)) continue;
    std::uint64_t below = 0;
    for (std::int64_t bin = std::max<std::int64_t>(peak - 64, 0); bin < peak; ++bin) below += count(bin, k);
    const std::uint64_t floor = peak == 0 ? 16 : 16 * std::max<std::uint64_t>(below / 64, 1);
    if (n < floor) continue;
    // Everything above the band over the peak, up to 65535: the bins up to
    // white and the one above it (the band ends below white, as the peak
    // lies more than 3 % of the span below it).
    std::uint64_t above = 0;
    for (std::int64_t bin = peak + band + 1; bin <= top + 1 && bin <= 65535; ++bin) above += count(bin, k);
    if (static_cast<double>(above) > 0.02 * static_cast<double>(n)) continue;
    points[k] = static_cast<std::uint16_t>(peak);
  }
  // Counted again from zero should the histogram be filled once more.
  parts.resize(1);
  std::fill(hist, hist + 3 * bins, 0u);
  give(std::move(parts[0]));
  return points;
}

}  // namespace internal

namespace {
// The 16-bit samples of a mosaic with one sample per pixel, or none.
const Samples<std::uint16_t>* mosaic_samples(const RawImage& image) {
  const auto* samples = std::get_if<Samples<std::uint16_t>>(&image.data);
  std::size_t pixels = 0;
  if (!samples || __builtin_mul_overflow(image.width, image.height, &pixels) || pixels != samples->size()) return nullptr;
  return samples;
}
}  // namespace

std::array<std::optional<std::uint16_t>, 3> RawImage::saturation_points() const {
  const auto* samples = mosaic_samples(*this);
  if (!samples) return {};
  auto h = internal::ClipHistogram::of(*this);
  if (!h) return {};
  // Bands of rows side by side.
  const Rect& a = active_area;
  const std::size_t rows = a.height, bands = band_count(rows);
  base::parallel_for_each(bands, [&](std::size_t b) {
    h->add(samples->data(), a.y + rows * b / bands, a.y + rows * (b + 1) / bands, a.x, a.x + a.width);
  });
  return h->points();
}

std::size_t RawImage::lift_clipped_samples() { return lift_clipped_samples(saturation_points()); }

std::size_t RawImage::lift_clipped_samples(const std::array<std::optional<std::uint16_t>, 3>& points) {
  return internal::lift(*this, points, nullptr);
}

std::size_t internal::lift(RawImage& image, const ClipHistogram::Points& points,
                           const std::function<void(std::size_t row, std::size_t column)>* lifted) {
  const auto& white_level = image.white_level;
  const auto& cfa = image.cfa;
  const std::size_t width = image.width;
  if (!points[0] && !points[1] && !points[2]) return 0;
  std::uint16_t target = 65535;
  if (!white_level.empty()) {
    const float w = std::round(white_level[0]);
    target = !(w > 0.0f) ? 0 : w >= 65535.0f ? 65535 : static_cast<std::uint16_t>(w);
  }
  auto* samples = std::get_if<Samples<std::uint16_t>>(&image.data);
  if (!mosaic_samples(image) || !ClipHistogram::of(image)) return 0;
  // The lowest lifted value per colour; 65536 lifts nothing.
  std::uint32_t from[3];
  for (std::size_t k = 0; k < 3; ++k) from[k] = points[k] ? std::uint32_t{*points[k]} : 65536u;
  const Rect& a = image.active_area;
  std::atomic<std::size_t> changed{0};
  base::parallel_for(a.height, 16, [&](std::size_t begin, std::size_t end) {
    std::size_t n = 0;
    std::uint32_t phase[16];
    for (std::size_t r = a.y + begin; r < a.y + end; ++r) {
      const std::uint8_t* pat = cfa->pattern.data() + (r % cfa->height) * cfa->width;
      for (std::size_t k = 0; k < cfa->width; ++k) phase[k] = from[colour_code(pat[(a.x + k) % cfa->width])];
      std::uint16_t* row = samples->data() + r * width;
      std::size_t p = 0;
      for (std::size_t c = a.x; c < a.x + a.width; ++c) {
        const std::uint32_t f = phase[p];
        if (++p == cfa->width) p = 0;
        const std::uint16_t v = row[c];
        if (v >= f && v < target) {
          row[c] = target;
          ++n;
          if (lifted) (*lifted)(r, c);
        }
      }
    }
    changed.fetch_add(n, std::memory_order_relaxed);
  });
  return changed.load();
}

}  // namespace raw
