// The upright analysis of a source: analysis image, segment detection, the
// analysis cache and the entry points that solve automatic modes.
#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <numeric>

#include "pipeline/internal/kernel.hpp"
#include "pipeline/internal/order.hpp"
#include "pipeline/source.hpp"
#include "pipeline/upright.hpp"
#include "raster/blur.hpp"

namespace pipeline::upright {

namespace {

using develop::settings::DevelopSettings;
using develop::settings::Upright;
using raster::Image;
using raster::Rgb;

constexpr float kPiF = 3.14159265358979323846f;

struct CacheEntry {
  std::uint64_t key;
  Analysis analysis;
};

struct Cache {
  std::mutex mutex;
  std::vector<CacheEntry> entries;
  // Set once when changing entries throws; from then on analyze_source neither reads nor writes
  // the entries and computes on each call.
  bool poisoned = false;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Entries are kept in insertion order and a hit doesn't move them, so with eight held, the next
// new key pushes out the one added first.
constexpr std::size_t kCacheSize = 8;

// The settings the analysis image is rendered with: no perspective and no
// crop, every other group as the photo has it.
DevelopSettings analysis_settings(const DevelopSettings& s) {
  DevelopSettings a = s;
  // A default geometry carries no upright mode or solved transform, so lines are measured in the
  // uncorrected picture and a stored correction can't feed back into the next one.
  a.geometry = develop::settings::Geometry{};
  a.crop = develop::settings::Crop{};
  return a;
}

// The negated test sends NaN as well as zero and negative values to 0. Large values are capped
// first, because casting a double beyond the range of the integer type is undefined.
std::uint64_t round_half_away(double v) {
  if (!(v > 0.0)) return 0;
  const double r = std::round(v);
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

// Samples the uncropped frame at a reduced size, turns it into luminance, evens out its brightness
// and hands it to detect_segments and then analyze. If sampling fails the result is empty, for
// which solve gives the identity.
Analysis compute(const Image<Rgb>& source, const SourceInfo& info, const DevelopSettings& settings) {
  const DevelopSettings as = analysis_settings(settings);
  const geometry::Frame frame = frame_for(source, info, as, false);
  // The floor of 1 on both sides keeps the ratio in analysis_size finite and above zero.
  const double w = std::max(frame.ow * (frame.crop.rect.x1 - frame.crop.rect.x0), 1.0);
  const double h = std::max(frame.oh * (frame.crop.rect.y1 - frame.crop.rect.y0), 1.0);
  const auto [aw, ah] = analysis_size(w, h);
  auto sampled = frame.sample(source, aw, ah);
  if (!sampled) return {};
  Image<float> lum = sampled->luminance();
  sampled->pixels.clear();
  std::vector<float> finite;
  finite.reserve(lum.pixels.size());
  for (float v : lum.pixels) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  float p = 1.0f;
  if (!finite.empty()) {
    // The 99th percentile, so a few bright highlights don't set the scale: 200 finite values give
    // index 198. The index stays below the size, and nth_element places that value without a full
    // sort.
    const std::size_t k = finite.size() * 99 / 100;
    std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(k), finite.end(),
                     [](float a, float b) { return internal::total_less(a, b); });
    // The floor prevents a division by zero when the picture is black.
    p = std::max(finite[k], 1e-4f);
  }
  const float exponent = 5.0f / 12.0f;
  // The percentile maps to 1 and values are clipped at 1.5 before the power curve lifts the
  // shadows, so twice the percentile ends at about 1.18. This makes the fixed limits in
  // detect_segments depend less on exposure.
  lum.map_in_place([&](float y) { return std::pow(std::min(internal::pos(y) / p, 1.5f), exponent); });
  return analyze(detect_segments(lum));
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> analysis_size(double w, double h) {
  const double m = w / h;
  // Ratios from about 0.99902 to 1.00098 become an exact square. Without this, 0.9992 would give
  // 1023 by 1024.
  if (1023.5 / m <= 1024.5 && 1024.5 / m >= 1023.5) return {1024, 1024};
  // The longer side gets 1024 and the other is rounded, but kept at one pixel or more: 10 by 2000
  // gives 5.12, so 5, and 3000 by 2000 gives 682.67, so 683.
  if (m < 1.0) return {std::max<std::uint64_t>(1, round_half_away(1024.0 * m)), 1024};
  return {1024, std::max<std::uint64_t>(1, round_half_away(1024.0 / m))};
}

// Hashes the picture size, the bits of up to 512 sampled pixels, and the optics and orientation
// settings. Other settings, such as exposure or crop, leave the key as it is.
std::uint64_t analysis_key(const Image<Rgb>& source, const DevelopSettings& settings) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ ((source.width << 32) | source.height);
  const std::uint64_t n = source.pixels.size();
  for (std::uint64_t i = 0; i < 512; ++i) {
    // The multiplication scatters the samples over the picture: in 480 by 360 pixels, i = 1 lands
    // on index 54960, which is row 114, column 240. The maximum avoids a modulo by zero, and an
    // empty picture leaves the loop at once.
    const std::uint64_t index = ((i * 2654435761ull) ^ i) % std::max<std::uint64_t>(n, 1);
    if (index >= n) break;
    for (float v : source.pixels[index]) h = (h ^ std::bit_cast<std::uint32_t>(v)) * 0x100000001b3ull;
  }
  DevelopSettings keyed;
  keyed.optics = settings.optics;
  keyed.orientation = settings.orientation;
  return h ^ std::rotl(keyed.hash64(), 17);
}

// Blurs, takes gradients, grows regions of similar edge direction from the strongest pixels
// outwards, and fits a line to each region. Endpoints are returned in centred units, where the
// longer side runs from -1 to 1.
std::vector<Segment> detect_segments(const Image<float>& image) {
  const std::uint64_t W = image.width;
  const std::uint64_t H = image.height;
  if (W < 16 || H < 16) return {};
  const Image<float> p = raster::blur::gaussian(image, 0.8f);
  const std::uint64_t n = W * H;
  std::vector<float> mag(n, 0.0f), ori(n, 0.0f);
  auto at = [&](std::uint64_t x, std::uint64_t y) { return p.pixels[y * W + x]; };
  for (std::uint64_t y = 1; y + 1 < H; ++y) {
    for (std::uint64_t x = 1; x + 1 < W; ++x) {
      const float gx = (2.0f * at(x + 1, y) + at(x + 1, y - 1) + at(x + 1, y + 1)) -
                       (2.0f * at(x - 1, y) + at(x - 1, y - 1) + at(x - 1, y + 1));
      const float gy = (2.0f * at(x, y + 1) + at(x - 1, y + 1) + at(x + 1, y + 1)) -
                       (2.0f * at(x, y - 1) + at(x - 1, y - 1) + at(x + 1, y - 1));
      const std::uint64_t i = y * W + x;
      // The weights add up to 4 on each side, two pixels apart, so a ramp of 1 per pixel sums to
      // 8; the factor brings that back to 1.
      mag[i] = std::hypot(gx, gy) * 0.125f;
      // The edge runs at right angles to the gradient. Folding into half a turn gives
      // dark-to-light and light-to-dark edges the same direction: gradients at 0° and 180° both
      // become 90°.
      float th = std::fmod(std::atan2(gy, gx) + kPiF / 2.0f, kPiF);
      if (th < 0.0f) th += kPiF;
      ori[i] = th;
    }
  }
  std::vector<float> strong;
  for (float m : mag) {
    if (m > 1e-4f) strong.push_back(m);
  }
  if (strong.size() < 32) return {};
  std::sort(strong.begin(), strong.end(), [](float a, float b) { return internal::total_less(a, b); });
  // A 90th percentile of 0.1 gives a threshold of 0.035, while 0.02 would give 0.007 and is raised
  // to 0.008, which keeps faint noise out.
  const float t = std::max(0.35f * strong[9 * strong.size() / 10], 0.008f);

  std::vector<std::uint64_t> seeds;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (mag[i] > t) seeds.push_back(i);
  }
  // The swapped arguments sort strongest first, and stability keeps equal pixels in scan order, so
  // the result is repeatable.
  std::stable_sort(seeds.begin(), seeds.end(),
                   [&](std::uint64_t a, std::uint64_t b) { return internal::total_less(mag[b], mag[a]); });

  std::vector<std::uint8_t> used(n, 0);
  std::vector<Segment> out;
  std::vector<std::uint64_t> region, stack;
  const double L = static_cast<double>(std::max(W, H));
  for (const std::uint64_t seed : seeds) {
    if (used[seed]) continue;
    used[seed] = 1;
    region.assign(1, seed);
    stack.assign(1, seed);
    // Directions are averaged as doubled angles because 0° and 180° are the same line: 179° and 1°
    // average to 0°, not 90°.
    float S = std::sin(2.0f * ori[seed]);
    float C = std::cos(2.0f * ori[seed]);
    while (!stack.empty()) {
      const std::uint64_t cur = stack.back();
      stack.pop_back();
      const float rho = 0.5f * std::atan2(S, C);
      const std::uint64_t cx = cur % W;
      const std::uint64_t cy = cur / W;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const std::uint64_t nx = cx + static_cast<std::uint64_t>(dx);
          const std::uint64_t ny = cy + static_cast<std::uint64_t>(dy);
          if (nx < 1 || nx > W - 2 || ny < 1 || ny > H - 2) continue;
          const std::uint64_t j = ny * W + nx;
          if (used[j] || !(mag[j] > t)) continue;
          // The direction lies in [0, π) and rho in [-π/2, π/2], so the difference is reduced
          // modulo π and then folded: 178° against -5° is 183°, hence 3°. Neighbours more than
          // 22.5° away are left for other regions.
          float d = std::fmod(std::abs(ori[j] - rho), kPiF);
          if (d > kPiF / 2.0f) d = kPiF - d;
          if (!(d <= 0.3926991f)) continue;
          used[j] = 1;
          region.push_back(j);
          stack.push_back(j);
          S += std::sin(2.0f * ori[j]);
          C += std::cos(2.0f * ori[j]);
        }
      }
    }
    if (region.size() < 12) continue;
    double sw = 0.0, sx = 0.0, sy = 0.0;
    for (const std::uint64_t i : region) {
      const double w = mag[i];
      sw += w;
      sx += w * static_cast<double>(i % W);
      sy += w * static_cast<double>(i / W);
    }
    const double mx = sx / sw;
    const double my = sy / sw;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    for (const std::uint64_t i : region) {
      const double w = mag[i];
      const double ddx = static_cast<double>(i % W) - mx;
      const double ddy = static_cast<double>(i / W) - my;
      sxx += w * ddx * ddx;
      syy += w * ddy * ddy;
      sxy += w * ddx * ddy;
    }
    // Angle of the main axis of the region, from its second moments weighted by edge strength.
    const double phi = 0.5 * std::atan2(2.0 * sxy, sxx - syy);
    const double ux = std::cos(phi), uy = std::sin(phi);
    double amin = INFINITY, amax = -INFINITY, cmin = INFINITY, cmax = -INFINITY;
    for (const std::uint64_t i : region) {
      const double ddx = static_cast<double>(i % W) - mx;
      const double ddy = static_cast<double>(i / W) - my;
      const double a = ddx * ux + ddy * uy;
      const double c = ddy * ux - ddx * uy;
      amin = std::min(amin, a);
      amax = std::max(amax, a);
      cmin = std::min(cmin, c);
      cmax = std::max(cmax, c);
    }
    const double len = amax - amin;
    const double width = std::max(cmax - cmin, 1.0);
    // A segment must cover 4% of the longer side, about 41 pixels at 1024, and be at least five
    // times as long as it is wide.
    if (!(len >= 0.04 * L) || !(len / width >= 5.0)) continue;
    auto centred = [&](double x, double y) {
      return geom::Point{(x - static_cast<double>(W) / 2.0) / (L / 2.0), (y - static_cast<double>(H) / 2.0) / (L / 2.0)};
    };
    // The half pixel moves from pixel indices to pixel centres.
    out.push_back({centred(mx + 0.5 + amin * ux, my + 0.5 + amin * uy), centred(mx + 0.5 + amax * ux, my + 0.5 + amax * uy)});
  }
  return out;
}

std::optional<Analysis> cached_analysis(std::uint64_t key) {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  for (const auto& e : c.entries) {
    if (e.key == key) return e.analysis;
  }
  return std::nullopt;
}

Analysis analyze_source(const Image<Rgb>& source, const SourceInfo& info, const DevelopSettings& settings) {
  const std::uint64_t key = analysis_key(source, settings);
  Cache& c = cache();
  bool use_cache = true;
  {
    std::lock_guard lock(c.mutex);
    if (c.poisoned) {
      use_cache = false;
    } else {
      for (const auto& e : c.entries) {
        if (e.key == key) return e.analysis;
      }
    }
  }
  // Computed outside the lock so that a slow analysis doesn't hold up other threads. Threads that
  // miss on the same key at once each compute it.
  Analysis a = compute(source, info, settings);
  if (use_cache) {
    std::lock_guard lock(c.mutex);
    if (!c.poisoned) {
      try {
        if (c.entries.size() >= kCacheSize) c.entries.erase(c.entries.begin());
        c.entries.push_back({key, a});
      } catch (...) {
        c.poisoned = true;
        throw;
      }
    }
  }
  return a;
}

develop::settings::SettingsView resolve(const Image<Rgb>& source, const SourceInfo& info,
                                        const DevelopSettings& settings) {
  const Upright mode = settings.geometry.upright;
  const bool automatic = mode == Upright::Auto || mode == Upright::Level || mode == Upright::Vertical ||
                         mode == Upright::Full;
  // A transform already stored takes precedence, and neither it nor a disabled section starts an
  // analysis.
  if (!automatic || settings.geometry.upright_transform || !settings.section_enabled("geometry")) {
    return develop::settings::SettingsView(settings);
  }
  DevelopSettings copy = settings;
  copy.geometry.upright_transform = solve(mode, analyze_source(source, info, settings));
  return develop::settings::SettingsView(std::move(copy));
}

Homography auto_transform(const Image<Rgb>& source, const SourceInfo& info, const DevelopSettings& settings,
                          Upright mode) {
  if (mode == Upright::Off || mode == Upright::Guided) return Homography::identity();
  return solve(mode, analyze_source(source, info, settings));
}

std::optional<double> level_degrees(const Image<Rgb>& source, const SourceInfo& info,
                                    const DevelopSettings& settings) {
  const Analysis a = analyze_source(source, info, settings);
  return level_angle(a.verticals, a.horizontals);
}

}  // namespace pipeline::upright
