/*
 * Finds corner keypoints in a float image, describes them as normalised 64-value patches, and
 * pairs the descriptors of two images. detect() builds a pyramid of up to four levels, and
 * describe_level() runs on each: harris() scores the pixels, corners() picks subpixel maxima, and
 * a grid turned to the local gradient is sampled. The levels' results are joined, ranked by
 * response and thinned by anms() when there are too many. match_features() then works on two such
 * results. Parallel work writes to separate slots that are joined in a fixed order, so thread
 * timing does not change the answer.
 */
#include "merge/features.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <numeric>

#include "base/panic.hpp"
#include "base/parallel.hpp"
#include "base/simd.hpp"
#include "raster/blur.hpp"
#include "raster/resample.hpp"

namespace merge::features {

namespace {

// Pixels closer than this to a border are not tested by corners(), which also keeps its neighbour
// reads in range. It does not ensure that a descriptor fits: a grid corner lies 17.5 pixels out on
// both axes, about 24.7 along the diagonal, so describe_level() still checks its sample points.
constexpr std::int64_t kMargin = 22;

// Maps a float to an integer whose order is a total order of floats. Negative floats have falling
// values as their raw bits rise, so their low 31 bits are flipped: -0.0f becomes -1, just below
// +0.0f at 0. A NaN gets a definite place too, which keeps sorts by these keys well defined.
std::int32_t total_key_f(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

// from_total_key_f: the float of a key (the mapping is its own inverse).
float from_total_key_f(std::int32_t key) {
  return std::bit_cast<float>(key < 0 ? key ^ std::numeric_limits<std::int32_t>::max() : key);
}

// The two vectors run in parallel: entry k of one belongs to entry k of the other, so they must
// grow together.
struct LevelResult {
  std::vector<Keypoint> keypoints;
  std::vector<Descriptor> descriptors;
};

// Describes one pyramid level. A candidate is dropped when its turned grid leaves the level or its
// patch is almost flat, so the result can be shorter than harris()'s list, but it keeps that
// list's order.
LevelResult describe_level(const raster::Image<float>& level, std::uint8_t index) {
  LevelResult out;
  const std::vector<Candidate> cands = harris(level);
  if (cands.empty()) return out;
  // Orientation is read from a wider blur than the samples below, and the gradient is worked out
  // just at the candidates instead of over the whole image.
  const raster::Image<float> o = raster::blur::gaussian(level, 4.5f);
  // The smoothed gradient at a pixel, as gradients() has it there.
  auto gradient = [&](std::uint64_t x, std::uint64_t y) {
    const std::uint64_t w = o.width, h = o.height;
    const float gx = (o.get(std::min(x + 1, w - 1), y) - o.get(x > 0 ? x - 1 : 0, y)) * 0.5f;
    const float gy = (o.get(x, std::min(y + 1, h - 1)) - o.get(x, y > 0 ? y - 1 : 0)) * 0.5f;
    return std::pair{gx, gy};
  };
  const raster::Image<float> d = raster::blur::gaussian(level, 2.5f);
  const float w = static_cast<float>(level.width);
  const float h = static_cast<float>(level.height);
  for (const Candidate& c : cands) {
    // A candidate may sit exactly on the far edge of its pixel, since an offset of 0.5 gives x +
    // 1; the floor then names the next pixel. The min bounds the high side alone. The low side
    // relies on the margin in corners(), as a negative value must not reach the unsigned cast.
    const std::uint64_t xi = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(c.x)), level.width - 1);
    const std::uint64_t yi = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::floor(c.y)), level.height - 1);
    const auto [gx, gy] = gradient(xi, yi);
    const float theta = std::atan2(gy, gx);
    const float ct = std::cos(theta);
    const float st = std::sin(theta);
    Descriptor desc{};
    bool inside = true;
    for (int i = 0; i < 8 && inside; ++i) {
      for (int j = 0; j < 8; ++j) {
        // Centres the 8 by 8 grid on the keypoint with a step of 5 pixels, so u and v run from
        // -17.5 to 17.5.
        const float u = (static_cast<float>(j) - 3.5f) * 5.0f;
        const float v = (static_cast<float>(i) - 3.5f) * 5.0f;
        const float px = c.x + u * ct - v * st;
        const float py = c.y + u * st + v * ct;  // as grid_point
        // Pixel centres lie at half-integers, so these bounds are the centres of the outermost
        // pixels. At px = w - 0.5 the left sample is w - 1 and fx is 0; its right neighbour w is
        // out of range, which is why the reads are clamped.
        if (px < 0.5f || px > w - 0.5f || py < 0.5f || py > h - 0.5f) {
          inside = false;
          // Leaves the inner loop; the outer one stops through its own test of inside.
          break;
        }
        const float sx = px - 0.5f;
        const float sy = py - 0.5f;
        const float fx0 = std::floor(sx);
        const float fy0 = std::floor(sy);
        const float fx = sx - fx0;
        const float fy = sy - fy0;
        const auto x0 = static_cast<std::int64_t>(fx0);
        const auto y0 = static_cast<std::int64_t>(fy0);
        const float p00 = d.get_clamped(x0, y0);
        const float p10 = d.get_clamped(x0 + 1, y0);
        const float p01 = d.get_clamped(x0, y0 + 1);
        const float p11 = d.get_clamped(x0 + 1, y0 + 1);
        const float top = p00 + (p10 - p00) * fx;
        const float bottom = p01 + (p11 - p01) * fx;
        desc[static_cast<std::size_t>(i * 8 + j)] = top + (bottom - top) * fy;
      }
    }
    if (!inside) continue;
    float sum = 0.0f;
    for (float v : desc) sum += v;
    const float m = sum * (1.0f / 64.0f);
    float ss = 0.0f;
    for (float v : desc) ss += (v - m) * (v - m);
    const float s = ss * (1.0f / 64.0f);
    // Written in the negative so that a NaN variance is rejected along with a tiny one. It also
    // keeps the division below away from zero.
    if (!(s >= 1e-10f)) continue;
    const float inv = 1.0f / std::sqrt(s);
    // With the mean removed and the variance scaled to one, a patch whose brightness is shifted or
    // whose contrast is multiplied by a positive factor gives nearly the same descriptor.
    for (float& v : desc) v = (v - m) * inv;
    // The position is converted by to_base(), while theta and the response stay as measured on
    // this level.
    const auto [bx, by] = to_base(c.x, c.y, index);
    out.keypoints.push_back(Keypoint{bx, by, theta, c.response, index});
    out.descriptors.push_back(desc);
  }
  return out;
}

}  // namespace

bool total_less_f(float a, float b) { return total_key_f(a) < total_key_f(b); }

// Gives the sample point for row i and column j of a descriptor's grid. At theta 0, i = 0 and j =
// 7 lie at (cx + 17.5, cy - 17.5). describe_level() repeats this formula with the sine and cosine
// taken once per keypoint, so the two must change together.
std::pair<float, float> grid_point(float cx, float cy, float theta, int i, int j) {
  const float ct = std::cos(theta);
  const float st = std::sin(theta);
  const float u = (static_cast<float>(j) - 3.5f) * 5.0f;
  const float v = (static_cast<float>(i) - 3.5f) * 5.0f;
  return {cx + u * ct - v * st, cy + u * st + v * ct};
}

// Central differences with the neighbour index held at the borders, so a border pixel gets half of
// a one-sided difference. The gradient lambda in describe_level() must follow the same rule.
std::pair<raster::Image<float>, raster::Image<float>> gradients(const raster::Image<float>& image) {
  const std::uint64_t w = image.width, h = image.height;
  auto gx = raster::Image<float>::uninitialized(w, h);
  auto gy = raster::Image<float>::uninitialized(w, h);
  // Without this return, w - 1 or h - 1 would wrap around for an empty image.
  if (w == 0 || h == 0) return {std::move(gx), std::move(gy)};
  raster::par_rows(std::span<float>(gx.pixels), w, [&](std::uint64_t y, std::span<float> dx) {
    const float* row = image.pixels.data() + y * w;
    const float* up = image.pixels.data() + (y > 0 ? y - 1 : 0) * w;
    const float* down = image.pixels.data() + std::min(y + 1, h - 1) * w;
    // The row callback is handed gx's row and finds the matching row of gy itself; as y differs
    // between calls, no two write the same pixels.
    float* dy = gy.pixels.data() + y * w;
    for (std::uint64_t x = 0; x < w; ++x) {
      dx[x] = (row[std::min(x + 1, w - 1)] - row[x > 0 ? x - 1 : 0]) * 0.5f;
      dy[x] = (down[x] - up[x]) * 0.5f;
    }
  });
  return {std::move(gx), std::move(gy)};
}

// Scores each pixel by determinant over trace of its smoothed gradient products, which is large
// only where the gradient varies in two directions. The cut-off adapts to the image: 1% of the
// response found 0.5% of the way down a descending sample.
std::vector<Candidate> harris(const raster::Image<float>& level) {
  if (level.width < 24 || level.height < 24) return {};
  const raster::Image<float> b = raster::blur::gaussian(level, 1.0f);
  const auto [gx, gy] = gradients(b);
  const raster::Image<float> sxx = raster::blur::gaussian(gx.zip_map(gx, [](float a, float c) { return a * c; }), 1.5f);
  const raster::Image<float> syy = raster::blur::gaussian(gy.zip_map(gy, [](float a, float c) { return a * c; }), 1.5f);
  const raster::Image<float> sxy = raster::blur::gaussian(gx.zip_map(gy, [](float a, float c) { return a * c; }), 1.5f);
  raster::Image<float> r = raster::Image<float>::uninitialized(level.width, level.height);
  raster::par_rows(std::span<float>(r.pixels), level.width, [&](std::uint64_t y, std::span<float> row) {
    for (std::size_t x = 0, i = y * level.width; x < row.size(); ++x, ++i) {
      const float tr = sxx.pixels[i] + syy.pixels[i];
      // A flat area has a trace near zero; it scores 0 instead of dividing by it.
      row[x] = tr > 1e-12f ? (sxx.pixels[i] * syy.pixels[i] - sxy.pixels[i] * sxy.pixels[i]) / tr : 0.0f;
    }
  });
  // The samples by their keys in the total order of floats (a key is its
  // float's bits, so the key at that place of the descending order gives
  // back the sample there).
  std::vector<std::int32_t> samples;
  samples.reserve(r.pixels.size() / 7 + 1);
  for (std::size_t i = 0; i < r.pixels.size(); i += 7) samples.push_back(total_key_f(r.pixels[i]));
  // At least 24 × 24 = 576 pixels reach this point, giving 83 samples, so the position is valid;
  // below 200 samples it is 0, the largest one. With 100000 samples it is position 500.
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 200);
  std::nth_element(samples.begin(), at, samples.end(), std::greater<std::int32_t>());
  // The floor of 1e-7 keeps the threshold positive when the sampled response is zero or negative,
  // as in a featureless image.
  const float threshold = std::max(0.01f * from_total_key_f(*at), 1e-7f);

  return corners(r, threshold);
}

// Keeps pixels above the threshold that are maxima among their eight neighbours, with positions
// refined to a fraction of a pixel. A side of 44 or less leaves nothing between the margins and
// gives an empty list.
std::vector<Candidate> corners(const raster::Image<float>& r, float threshold) {
  const auto w = static_cast<std::int64_t>(r.width);
  const auto h = static_cast<std::int64_t>(r.height);
  std::vector<Candidate> out;
  if (w - kMargin <= kMargin || h - kMargin <= kMargin) return out;
  const auto rows = static_cast<std::size_t>(h - 2 * kMargin);
  // One list per row lets threads append without sharing, and joining them by row gives scan
  // order.
  std::vector<std::vector<Candidate>> per_row(rows);
  auto R = [&](std::int64_t x, std::int64_t y) { return r.pixels[static_cast<std::size_t>(y * w + x)]; };
  base::parallel_for(rows, 8, [&](std::size_t begin, std::size_t end) {
    for (std::size_t ri = begin; ri < end; ++ri) {
      const std::int64_t y = static_cast<std::int64_t>(ri) + kMargin;
      for (std::int64_t x = kMargin; x < w - kMargin; ++x) {
        const float g = R(x, y);
        if (!(g > threshold)) continue;
        // Strict against the four neighbours earlier in scan order, but allowing equality with the
        // four later ones. Of two equal adjacent maxima the earlier one is kept and the other
        // dropped; strict tests on both sides would lose both.
        if (!(g > R(x - 1, y - 1) && g > R(x, y - 1) && g > R(x + 1, y - 1) && g > R(x - 1, y))) continue;
        if (!(g >= R(x + 1, y) && g >= R(x - 1, y + 1) && g >= R(x, y + 1) && g >= R(x + 1, y + 1))) continue;
        // Takes the peak of a parabola through three samples. With l = 1, g = 4 and rr = 3, a is
        // -4 and the offset is 0.25, toward the larger neighbour. The clamp keeps the peak within
        // its pixel, and a nearly straight line gives 0.
        auto offset = [g](float l, float rr) {
          const float a = l - 2.0f * g + rr;
          if (std::fabs(a) > 1e-12f) return std::clamp((l - rr) * 0.5f / a, -0.5f, 0.5f);
          return 0.0f;
        };
        const float dx = offset(R(x - 1, y), R(x + 1, y));
        const float dy = offset(R(x, y - 1), R(x, y + 1));
        per_row[ri].push_back(Candidate{static_cast<float>(x) + 0.5f + dx, static_cast<float>(y) + 0.5f + dy, g});
      }
    }
  });
  for (auto& row : per_row) out.insert(out.end(), row.begin(), row.end());
  return out;
}

namespace {

// radii_swept: the suppression radii of keypoints ranked by falling
// response, in one sweep down the ranking. The keypoints that can suppress
// keypoint i are the first ones, up to the first that cannot, and that
// count only grows with i; each joins a grid of cells as it becomes one,
// and i's nearest is searched ring by ring of cells around its own until
// no farther cell can hold a nearer one. The distances are the ones the
// plain search computes, so the radii are its to the bit. False when the
// places do not suit a grid (nothing is written then).
bool radii_swept(const std::vector<Keypoint>& ranked, const std::vector<double>& xs, const std::vector<double>& ys,
                 std::vector<double>& radius) {
  const std::size_t count = ranked.size();
  constexpr double cell = 32.0;
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!std::isfinite(xs[k]) || !std::isfinite(ys[k])) return false;
    x0 = std::min(x0, xs[k]);
    x1 = std::max(x1, xs[k]);
    y0 = std::min(y0, ys[k]);
    y1 = std::max(y1, ys[k]);
  }
  const double gwd = std::floor((x1 - x0) / cell) + 1, ghd = std::floor((y1 - y0) / cell) + 1;
  // Limits the grid to 1048576 cells, so widely scattered places do not cost huge memory. An empty
  // list is refused here as well: its infinite bounds make the product infinite.
  if (!(gwd * ghd <= 1 << 20)) return false;
  const auto gw = static_cast<std::int64_t>(gwd), gh = static_cast<std::int64_t>(ghd);
  auto cell_of = [&](std::size_t k) {
    // The clamp keeps a keypoint on the far edge inside the grid should rounding push it over.
    const auto cx = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((xs[k] - x0) / cell)), 0, gw - 1);
    const auto cy = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor((ys[k] - y0) / cell)), 0, gh - 1);
    return std::pair{cx, cy};
  };
  std::vector<std::vector<std::uint32_t>> cells(static_cast<std::size_t>(gw * gh));
  std::size_t joined = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const float limit = ranked[i].response;
    // Needs falling responses, since the loop stops at the first keypoint that is not clearly
    // stronger. For responses 100, 95 and 80, the second has no suppressor because 95 is not below
    // 90, while the third has both, 80 being below 90 and 85.5.
    while (joined < i && limit < 0.9f * ranked[joined].response) {
      const auto [cx, cy] = cell_of(joined);
      cells[static_cast<std::size_t>(cy * gw + cx)].push_back(static_cast<std::uint32_t>(joined));
      ++joined;
    }
    double best = std::numeric_limits<double>::infinity();
    if (joined > 0) {
      const auto [cx, cy] = cell_of(i);
      auto look = [&](std::int64_t x, std::int64_t y) {
        if (x < 0 || y < 0 || x >= gw || y >= gh) return;
        for (const std::uint32_t k : cells[static_cast<std::size_t>(y * gw + x)]) {
          const double dx = xs[i] - xs[k], dy = ys[i] - ys[k];
          best = std::min(best, dx * dx + dy * dy);
        }
      };
      for (std::int64_t d = 0; d <= std::max(gw, gh); ++d) {
        if (d == 0) {
          look(cx, cy);
        } else {
          for (std::int64_t t = -d; t <= d; ++t) {
            look(cx + t, cy - d);
            look(cx + t, cy + d);
          }
          // The rows above already took the ring's corners, so the sides leave them out.
          for (std::int64_t t = -d + 1; t <= d - 1; ++t) {
            look(cx - d, cy + t);
            look(cx + d, cy + t);
          }
        }
        // Every keypoint not looked at lies in a farther ring, at least
        // d cells away (less a pixel for the cells' rounding).
        const double reach = static_cast<double>(d) * cell - 1.0;
        // Both sides are squared distances. After ring 1 the reach is 31, so the search ends once
        // best is below 961; ring 0 gives a negative reach and can't end it.
        if (reach > 0 && best < reach * reach) break;
      }
    }
    radius[i] = best;
  }
  return true;
}

}  // namespace

// Returns up to n indices into ranked, by falling squared distance to the nearest earlier keypoint
// whose response is clearly higher. Strong but crowded keypoints thus give way to isolated ones. A
// keypoint with no such neighbour has an infinite radius and goes first.
std::vector<std::size_t> anms(const std::vector<Keypoint>& ranked, std::size_t n) {
  const std::size_t count = ranked.size();
  std::vector<double> radius(count, std::numeric_limits<double>::infinity());
  std::vector<double> xs(count), ys(count);
  for (std::size_t k = 0; k < count; ++k) {
    xs[k] = static_cast<double>(ranked[k].x);
    ys[k] = static_cast<double>(ranked[k].y);
  }
  // Ranked by falling response (no NaN among them), the sweep finds the
  // radii; in any other order each keypoint looks at every earlier one.
  bool falling = true;
  for (std::size_t k = 0; k < count && falling; ++k)
    falling = !std::isnan(ranked[k].response) && (k == 0 || !(ranked[k - 1].response < ranked[k].response));
  // When the sweep declines, radius is still untouched, and the loop below fills in every entry.
  if (!falling || !radii_swept(ranked, xs, ys, radius)) {
    base::parallel_for(count, 64, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        double best = std::numeric_limits<double>::infinity();
        const float limit = ranked[i].response;
        for (std::size_t k = 0; k < i; ++k) {
          if (!(limit < 0.9f * ranked[k].response)) continue;
          const double dx = xs[i] - xs[k], dy = ys[i] - ys[k];
          best = std::min(best, dx * dx + dy * dy);
        }
        radius[i] = best;
      }
    });
  }
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability matters because many radii can be infinite: ties keep their order in ranked.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return radius[a] > radius[b]; });
  if (order.size() > n) order.resize(n);
  return order;
}

// Returns at most max_features keypoints with their descriptors at the same positions. They are in
// order of falling response if no thinning was needed, otherwise in the order anms() gives.
Features detect(const raster::Image<float>& image, std::size_t max_features) {
  Features out;
  if (max_features == 0) return out;
  std::vector<raster::Image<float>> levels;
  levels.push_back(image);
  while (levels.size() < 4 && std::min(levels.back().width, levels.back().height) >= 96) {
    levels.push_back(raster::resample::half(levels.back()));
  }
  std::vector<LevelResult> results(levels.size());
  base::parallel_for_each(levels.size(),
                          [&](std::size_t i) { results[i] = describe_level(levels[i], static_cast<std::uint8_t>(i)); });
  std::vector<Keypoint> kps;
  std::vector<Descriptor> descs;
  for (auto& r : results) {
    kps.insert(kps.end(), r.keypoints.begin(), r.keypoints.end());
    descs.insert(descs.end(), r.descriptors.begin(), r.descriptors.end());
  }
  std::vector<std::size_t> order(kps.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::vector<std::int32_t> keys(kps.size());
  for (std::size_t i = 0; i < kps.size(); ++i) keys[i] = total_key_f(kps[i].response);
  // Sorts by falling key. Equal responses keep the joined order, so the finer level comes first.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[b] < keys[a]; });
  // Bounds the work of anms() while leaving it a choice: 500 wanted features allow 4000
  // candidates, and 5 allow 64.
  const std::size_t cap = std::max<std::size_t>(8 * max_features, 64);
  if (order.size() > cap) order.resize(cap);
  std::vector<Keypoint> ranked;
  ranked.reserve(order.size());
  for (std::size_t i : order) ranked.push_back(kps[i]);
  std::vector<std::size_t> chosen;
  if (ranked.size() <= max_features) {
    chosen.resize(ranked.size());
    std::iota(chosen.begin(), chosen.end(), std::size_t{0});
  } else {
    chosen = anms(ranked, max_features);
  }
  out.keypoints.reserve(chosen.size());
  out.descriptors.reserve(chosen.size());
  for (std::size_t c : chosen) {
    out.keypoints.push_back(ranked[c]);
    // c is a place in ranked, while descs still has the joined order, so the index must go through
    // order.
    out.descriptors.push_back(descs[order[c]]);
  }
  return out;
}

// Plain search for the two smallest squared distances. On a tie the earlier candidate stays best
// and the later one can become second.
Nearest nearest(const Descriptor& query, const std::vector<Descriptor>& candidates) {
  Nearest r;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Descriptor& c = candidates[k];
    float d = 0.0f;
    for (std::size_t e = 0; e < 64; ++e) {
      const float t = query[e] - c[e];
      d += t * t;
    }
    if (d < r.best) {
      r.second = r.best;
      r.best = d;
      r.index = k;
    } else if (d < r.second) {
      r.second = d;
    }
  }
  return r;
}

namespace {

// The distance search of a match. One table of squared distances serves
// both passes: (a − b)² and (b − a)² are the same float, and each distance
// is summed over the components 0 … 63 in order, so every lane of the
// vector forms gives the scalar sum's bits. The queries of `a` are taken
// in blocks of a fixed number of rows; each block finds its rows' nearest
// descriptors of `b` and, per descriptor of `b`, the nearest of its own
// rows, and the blocks' partial answers are joined in block order, which
// keeps the earlier index on ties whatever the thread count.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kRows = 4;
// A multiple of kRows, so a short group of rows can occur only at the end of the last block. For
// 70 queries, the third block holds 6 rows, taken as 4 and then 2.
constexpr std::size_t kBlockRows = 32;

using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));

// Near: a nearest-neighbour answer without the optional's space.
struct Near {
  float best = std::numeric_limits<float>::infinity();
  float second = std::numeric_limits<float>::infinity();
  // The largest value means that no candidate was taken; match_features() refuses inputs large
  // enough for a real index to reach it.
  std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
  void take(float d, std::uint32_t k) {
    if (d < best) {
      second = best;
      best = d;
      index = k;
    } else if (d < second) {
      second = d;
    }
  }
  // join: this answer over earlier candidates followed by `later`'s.
  void join(const Near& later) {
    // Joining (best 2, second 5) with a later (1, 3) gives best 1 and second 2. The strict
    // comparison leaves a tie with the earlier side. In the other branch later.second is not
    // needed, as it is never below later.best.
    if (later.best < best) {
      second = std::min(best, later.second);
      best = later.best;
      index = later.index;
    } else {
      second = std::min(second, later.best);
    }
  }
};

// Columns: the descriptors of `b` in groups of kLanes, component-major
// (component e of the group's descriptor l at e × kLanes + l); the last
// group padded with zeros, whose lanes are never read back.
std::vector<float> columns_of(const std::vector<Descriptor>& b) {
  const std::size_t groups = (b.size() + kLanes - 1) / kLanes;
  std::vector<float> out(groups * 64 * kLanes, 0.0f);
  for (std::size_t j = 0; j < b.size(); ++j)
    for (std::size_t e = 0; e < 64; ++e) out[(j / kLanes) * 64 * kLanes + e * kLanes + j % kLanes] = b[j][e];
  return out;
}

// distances_*: the squared distances of `rows` (≤ kRows) descriptors to one
// group of columns, row r's lane l in d[r × kLanes + l].
template <std::size_t R>
__attribute__((always_inline)) inline void distances_lanes(const Descriptor* const* q, const float* group, float* d) {
  // One running sum per query row, with a lane for each descriptor of the group. R is a
  // compile-time constant, so these loops have a fixed size.
  Lanes acc[R];
  for (std::size_t r = 0; r < R; ++r) acc[r] = Lanes{};
  for (std::size_t e = 0; e < 64; ++e) {
    Lanes c;
    // Copied rather than read through a Lanes pointer, because the float storage need not have the
    // alignment a vector type requires.
    __builtin_memcpy(&c, group + e * kLanes, sizeof c);
    for (std::size_t r = 0; r < R; ++r) {
      const Lanes t = (*q[r])[e] - c;
      acc[r] = acc[r] + t * t;
    }
  }
  for (std::size_t r = 0; r < R; ++r) __builtin_memcpy(d + r * kLanes, &acc[r], sizeof acc[r]);
}

// The shared kernel is forced inline here so that it is built with AVX2 instructions. It must be
// called only on a processor that has them, which distances_form() checks.
__attribute__((target("avx2"))) void distances_avx2(const Descriptor* const* q, std::size_t rows, const float* group,
                                                    float* d) {
  if (rows == kRows) return distances_lanes<kRows>(q, group, d);
  // Fewer than kRows rows go through the kernel singly, since its row count is fixed at compile
  // time.
  for (std::size_t r = 0; r < rows; ++r) distances_lanes<1>(q + r, group, d + r * kLanes);
}

void distances_plain(const Descriptor* const* q, std::size_t rows, const float* group, float* d) {
  if (rows == kRows) return distances_lanes<kRows>(q, group, d);
  for (std::size_t r = 0; r < rows; ++r) distances_lanes<1>(q + r, group, d + r * kLanes);
}

// Reads the same column layout and fills d in the same way as the vector forms, so the caller need
// not know which one runs.
void distances_scalar(const Descriptor* const* q, std::size_t rows, const float* group, float* d) {
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t l = 0; l < kLanes; ++l) {
      float s = 0.0f;
      for (std::size_t e = 0; e < 64; ++e) {
        const float t = (*q[r])[e] - group[e * kLanes + l];
        s += t * t;
      }
      d[r * kLanes + l] = s;
    }
}

using Distances = void (*)(const Descriptor* const*, std::size_t, const float*, float*);

Distances distances_form() {
  switch (base::simd::form()) {
    case base::simd::Form::Scalar:
      return distances_scalar;
    default:
      return __builtin_cpu_supports("avx2") ? distances_avx2 : distances_plain;
  }
}

}  // namespace

// Returns pairs (index in a, index in b), rising by the first, for descriptors that are each
// other's nearest and pass the ratio test. Mutual agreement also means that a descriptor of b
// appears in at most one pair.
std::vector<std::pair<std::size_t, std::size_t>> match_features(const Features& a, const Features& b, float ratio) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (a.keypoints.empty() || b.keypoints.empty()) return out;
  const std::size_t na = a.descriptors.size(), nb = b.descriptors.size();
  if (na == 0 || nb == 0) return out;
  if (na >= std::numeric_limits<std::uint32_t>::max() || nb >= std::numeric_limits<std::uint32_t>::max())
    base::panic("match_features: more descriptors than an index holds");
  const std::vector<float> cols = columns_of(b.descriptors);
  const std::size_t groups = cols.size() / (64 * kLanes);
  const Distances distances = distances_form();
  std::vector<Near> forward(na);
  const std::size_t blocks = (na + kBlockRows - 1) / kBlockRows;
  // partial[block × nb + j]: descriptor j's nearest among the block's rows.
  std::vector<Near> partial(blocks * nb);
  // A block writes its own rows of forward and its own stretch of partial, so threads need no
  // locks.
  base::parallel_for(blocks, 1, [&](std::size_t ba, std::size_t bb) {
    std::array<float, kRows * kLanes> d{};
    std::array<const Descriptor*, kRows> q{};
    for (std::size_t blk = ba; blk < bb; ++blk) {
      Near* column = partial.data() + blk * nb;
      const std::size_t i_end = std::min(na, (blk + 1) * kBlockRows);
      for (std::size_t i0 = blk * kBlockRows; i0 < i_end; i0 += kRows) {
        const std::size_t rows = std::min(kRows, i_end - i0);
        for (std::size_t r = 0; r < rows; ++r) q[r] = &a.descriptors[i0 + r];
        for (std::size_t g = 0; g < groups; ++g) {
          distances(q.data(), rows, cols.data() + g * 64 * kLanes, d.data());
          // Leaves out the zero padding, which would otherwise compete as real descriptors: with
          // nb = 10 the second group has 2 usable lanes.
          const std::size_t lanes = std::min(kLanes, nb - g * kLanes);
          for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t l = 0; l < lanes; ++l) {
              const float v = d[r * kLanes + l];
              const std::size_t j = g * kLanes + l;
              // Both indices are offered in rising order within a block, and take() relies on that
              // to keep the lower one on ties.
              forward[i0 + r].take(v, static_cast<std::uint32_t>(j));
              column[j].take(v, static_cast<std::uint32_t>(i0 + r));
            }
        }
      }
    }
  });
  // Starts from block 0, which exists because na is not zero here, and then joins the later blocks
  // in order.
  std::vector<Near> backward(partial.begin(), partial.begin() + static_cast<std::ptrdiff_t>(nb));
  for (std::size_t blk = 1; blk < blocks; ++blk)
    for (std::size_t j = 0; j < nb; ++j) backward[j].join(partial[blk * nb + j]);
  // The distances are squared, so the ratio must be too: 0.8 becomes 0.64, and a best of 50 passes
  // against a second of 100 while 70 does not.
  const float r2 = ratio * ratio;
  for (std::size_t i = 0; i < na; ++i) {
    const Near& f = forward[i];
    // Must come before backward is indexed, as the "none" value is out of its range.
    if (f.index == std::numeric_limits<std::uint32_t>::max()) continue;
    // Two identical nearest descriptors give 0 < 0 and are rejected as ambiguous. If b holds a
    // single descriptor, second stays infinite and a finite best passes for any nonzero ratio.
    if (!(f.best < r2 * f.second)) continue;
    if (backward[f.index].index != i) continue;
    out.emplace_back(i, f.index);
  }
  return out;
}

}  // namespace merge::features
