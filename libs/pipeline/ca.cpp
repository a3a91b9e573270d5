// Automatic lateral chromatic-aberration estimation.
#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <vector>

#include "pipeline/internal/order.hpp"
#include "pipeline/optics.hpp"

namespace pipeline::optics {

namespace {

using raster::Image;
using raster::Rgb;

// One measured image. The key is a hash of sampled pixels, not the image itself.
struct CacheEntry {
  std::uint64_t key;
  CaEstimate value;
};

// The process-wide cache. A failure while the lock is held marks it
// poisoned: from then on it is neither read nor written.
struct Cache {
  std::mutex mutex;
  std::vector<CacheEntry> entries;
  bool poisoned = false;
};

// A function-local static is built on first use, and the language makes that initialisation
// thread-safe.
Cache& cache() {
  static Cache c;
  return c;
}

// Entries are dropped in the order they were added; a hit does not move an entry back.
constexpr std::size_t kCacheSize = 16;

// Clamped bilinear read in pixel-index coordinates (no half-pixel offset).
double sample(const Image<float>& p, double x, double y) {
  const double w1 = static_cast<double>(p.width - 1);
  const double h1 = static_cast<double>(p.height - 1);
  // NaN is replaced first because std::clamp would let it through and converting it to an integer
  // is undefined. The plane must have at least one pixel, or the width minus one wraps around.
  const double xc = std::clamp(std::isnan(x) ? 0.0 : x, 0.0, w1);
  const double yc = std::clamp(std::isnan(y) ? 0.0 : y, 0.0, h1);
  const auto x0 = static_cast<std::uint64_t>(std::floor(xc));
  const auto y0 = static_cast<std::uint64_t>(std::floor(yc));
  const std::uint64_t x1 = std::min(x0 + 1, p.width - 1);
  const std::uint64_t y1 = std::min(y0 + 1, p.height - 1);
  const double fx = xc - static_cast<double>(x0);
  const double fy = yc - static_cast<double>(y0);
  const double v00 = p.pixels[y0 * p.width + x0], v10 = p.pixels[y0 * p.width + x1];
  const double v01 = p.pixels[y1 * p.width + x0], v11 = p.pixels[y1 * p.width + x1];
  const double top = v00 + (v10 - v00) * fx;
  const double bottom = v01 + (v11 - v01) * fx;
  return top + (bottom - top) * fy;
}

// normalise to zero mean and unit deviation; false when flat.
bool normalise(double (&v)[9]) {
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= 9.0;
  double ss = 0.0;
  for (double x : v) ss += (x - mean) * (x - mean);
  const double sd = std::sqrt(ss / 9.0);
  // A NaN deviation also counts as flat here, and the values are then left unchanged.
  if (!(sd >= 1e-5)) return false;
  for (double& x : v) x = (x - mean) / sd;
  return true;
}

// An edge pixel worth measuring, with its relative contrast as the score.
struct Candidate {
  std::uint64_t x, y;
  float score;
};

// Finds strong edges that face the image centre, measures how far red and blue are displaced from
// green along the radius, and fits one scale per channel. Images under 32 pixels on a side return
// zero for both.
CaEstimate measure(const Image<Rgb>& image) {
  const std::uint64_t W = image.width;
  const std::uint64_t H = image.height;
  if (W < 32 || H < 32) return {};
  std::array<Image<float>, 3> planes;
  for (int c = 0; c < 3; ++c) {
    planes[static_cast<std::size_t>(c)] = image.map([c](const Rgb& p) { return p[static_cast<std::size_t>(c)]; });
  }
  const Image<float>& G = planes[1];
  const double cx = static_cast<double>(W) / 2.0;
  const double cy = static_cast<double>(H) / 2.0;
  // Displacement grows with radius, so edges near the centre say little about the scale. For 640 ×
  // 480 the excluded radius is 80 pixels.
  const double rmin = 0.1 * std::hypot(static_cast<double>(W), static_cast<double>(H));

  std::vector<std::vector<Candidate>> cells(24 * 24);
  auto g = [&](std::uint64_t x, std::uint64_t y) { return G.pixels[y * W + x]; };
  for (std::uint64_t y = 6; y < H - 6; y += 2) {
    for (std::uint64_t x = 6; x < W - 6; x += 2) {
      const float gx = g(x + 1, y) - g(x - 1, y);
      const float gy = g(x, y + 1) - g(x, y - 1);
      const float gm = std::hypot(gx, gy);
      // Dividing by the local brightness makes dark and bright edges comparable; the 0.02 stops
      // noise in near-black areas from scoring high.
      const float score = gm / ((g(x + 1, y) + g(x - 1, y) + g(x, y + 1) + g(x, y - 1)) * 0.25f + 0.02f);
      if (!(score >= 0.2f)) continue;
      const double dx = static_cast<double>(x) - cx;
      const double dy = static_cast<double>(y) - cy;
      const double dn = std::hypot(dx, dy);
      if (dn < rmin) continue;
      // The gradient must lie within about 32° of the radius, since a shift along an edge cannot
      // be seen.
      if (!(std::abs(gx * dx + gy * dy) / (dn * gm) >= 0.85)) continue;
      // A 24 × 24 grid holding at most 12 candidates a cell spreads the measurements over the
      // frame, so one detailed area cannot dominate. Once a cell is full, a stronger edge replaces
      // its weakest.
      auto& cell = cells[(24 * x / W) + 24 * (24 * y / H)];
      if (cell.size() < 12) {
        cell.push_back({x, y, score});
        continue;
      }
      std::size_t low = 0;
      for (std::size_t i = 1; i < cell.size(); ++i) {
        if (cell[i].score < cell[low].score) low = i;
      }
      if (score > cell[low].score) cell[low] = {x, y, score};
    }
  }

  std::vector<CaMeasure> lists[2];
  for (const auto& cell : cells) {
    for (const Candidate& cand : cell) {
      const double dx = static_cast<double>(cand.x) - cx;
      const double dy = static_cast<double>(cand.y) - cy;
      const double r = std::hypot(dx, dy);
      const double ux = dx / r, uy = dy / r;
      const double px = static_cast<double>(cand.x), py = static_cast<double>(cand.y);
      double gp[9];
      // Nine green samples one pixel apart along the outward radius form the reference profile.
      for (int j = -4; j <= 4; ++j) gp[j + 4] = sample(G, px + j * ux, py + j * uy);
      if (!normalise(gp)) continue;
      for (int k = 0; k < 2; ++k) {
        const Image<float>& C = planes[k == 0 ? 0 : 2];
        double fine[281];
        // The channel is sampled once at 1/20 pixel from −7 to 7. Each trial shift then picks from
        // this array: the index 20·j + t + 140 runs from 0 to 280 for j within ±4 and t within
        // ±60.
        for (int i = -140; i <= 140; ++i) fine[i + 140] = sample(C, px + (i / 20.0) * ux, py + (i / 20.0) * uy);
        double best = FLT_MAX;
        int best_t = 0;
        for (int t = -60; t <= 60; ++t) {
          double a[9];
          for (int j = -4; j <= 4; ++j) a[j + 4] = fine[20 * j + t + 140];
          // Normalising both profiles removes differences in brightness and contrast between the
          // channels, leaving the shape.
          if (!normalise(a)) continue;
          double ssd = 0.0;
          for (int j = 0; j < 9; ++j) ssd += (a[j] - gp[j]) * (a[j] - gp[j]);
          if (ssd < best) {
            best = ssd;
            best_t = t;
          }
        }
        // For normalised profiles the sum is 18·(1 − correlation), so 2.7 demands a correlation
        // above 0.85. A best shift at ±3 pixels is rejected because the true minimum may lie
        // beyond the search range.
        if (best < 2.7 && std::abs(best_t) < 60) lists[k].push_back({r, best_t / 20.0, cand.score});
      }
    }
  }
  return {fit_ca_scale(lists[0]), fit_ca_scale(lists[1])};
}

}  // namespace

// Hashes the size and 512 scattered pixels rather than the whole image, which keeps a lookup
// cheap. Images that agree in size and in those pixels share a key.
std::uint64_t ca_cache_key(const Image<Rgb>& image) {
  std::uint64_t h = ((image.width << 32) | image.height) ^ 0xcbf29ce484222325ull;
  const std::uint64_t n = image.pixels.size();
  for (std::uint64_t i = 0; i < 512; ++i) {
    // The maximum avoids a modulo by zero; an empty image then leaves the loop at once with the
    // size part alone.
    const std::uint64_t index = ((i * 0x9E3779B1ull) ^ i) % std::max<std::uint64_t>(n, 1);
    if (index >= n) break;
    for (float v : image.pixels[index]) {
      h = (h ^ std::bit_cast<std::uint32_t>(v)) * 0x100000001b3ull;
    }
  }
  return h;
}

// Fits shift = k · r through the origin by weighted least squares, then refits twice without
// outliers. Fewer than 12 measurements give 0, meaning no correction.
double fit_ca_scale(const std::vector<CaMeasure>& list) {
  const std::size_t n = list.size();
  if (n < 12) return 0.0;
  auto fit = [](const std::vector<const CaMeasure*>& use) {
    double num = 0.0, den = 0.0;
    for (const CaMeasure* m : use) {
      num += m->weight * m->r * m->shift;
      den += m->weight * m->r * m->r;
    }
    return den > 0.0 ? num / den : 0.0;
  };
  std::vector<const CaMeasure*> all;
  for (const auto& m : list) all.push_back(&m);
  double k = fit(all);
  for (int round = 0; round < 2; ++round) {
    std::vector<double> res(n);
    for (std::size_t i = 0; i < n; ++i) res[i] = std::abs(list[i].shift - k * list[i].r);
    std::vector<double> sorted = res;
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return internal::total_less(a, b); });
    // The floor keeps the cutoff at 0.125 pixel or more; with a nearly perfect fit the median
    // would approach 0 and throw out good measurements.
    const double tau = std::max(sorted[n / 2], 0.05);
    std::vector<const CaMeasure*> in;
    for (std::size_t i = 0; i < n; ++i) {
      if (res[i] <= 2.5 * tau) in.push_back(&list[i]);
    }
    // Too few remain for a refit, so the previous k stands.
    if (in.size() < 8) break;
    k = fit(in);
  }
  return k;
}

// Looks up without measuring. An empty result can also mean that the entry has since been pushed
// out.
std::optional<CaEstimate> cached_ca(std::uint64_t key) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  for (const auto& e : c.entries) {
    if (e.key == key) return e.value;
  }
  return std::nullopt;
}

CaEstimate estimate_lateral_ca(const Image<Rgb>& image) {
  const std::uint64_t key = ca_cache_key(image);
  Cache& c = cache();
  bool use_cache = true;
  {
    // The lock is released before measuring, so a long measurement does not block other threads.
    // Two threads may therefore measure the same image and both add it; lookups return the earlier
    // entry.
    std::lock_guard lock(c.mutex);
    if (c.poisoned) {
      use_cache = false;
    } else {
      for (const auto& e : c.entries) {
        if (e.key == key) return e.value;
      }
    }
  }
  const CaEstimate value = measure(image);
  if (use_cache) {
    std::lock_guard lock(c.mutex);
    // Checked again because another thread may have poisoned the cache during the measurement.
    if (!c.poisoned) {
      try {
        c.entries.push_back({key, value});
        if (c.entries.size() > kCacheSize) c.entries.erase(c.entries.begin());
      } catch (...) {
        c.poisoned = true;
        throw;
      }
    }
  }
  return value;
}

}  // namespace pipeline::optics
