// The HDR merge's deghosting: where each frame disagrees with what the
// reference predicts, as maps at a reduced size.
#include "merge/hdr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "raster/blur.hpp"
#include "merge/internal/hdr.hpp"

namespace merge::hdr {

using namespace internal;

// Finds, per frame, where its content departs from what the reference predicts, and reads such
// reduced maps back at fractional positions. deghost_maps shrinks the frames by one common factor,
// builds an estimate of the scene from the reference (or a neighbour in exposure order where the
// reference is badly exposed), and scores each other frame against it through ghost_value. The
// scores are then widened, blurred and clamped to 0 … 1. The sampler is bilinear with pixel
// centres at half coordinates: x = 2.25 mixes a quarter of pixel 1 with three quarters of pixel 2.
float sample_plane(const raster::Image<float>& plane, float x, float y) {
  if (plane.width == 0 || plane.height == 0) return 0.0f;
  const float u = x - 0.5f;
  const float v = y - 0.5f;
  const float fu = std::floor(u);
  const float fv = std::floor(v);
  auto to_index = [](float f) -> std::int64_t {
    if (std::isnan(f)) return 0;
    // Casting a float outside the integer's range is undefined, so huge values are pinned first;
    // the upper pin is one below the maximum because x0 + 1 and y0 + 1 must not overflow.
    if (f >= 9.2e18f) return std::numeric_limits<std::int64_t>::max() - 1;
    if (f <= -9.2e18f) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(f);
  };
  const std::int64_t x0 = to_index(fu);
  const std::int64_t y0 = to_index(fv);
  const float fx = u - fu;
  const float fy = v - fv;
  const float p00 = plane.get_clamped(x0, y0);
  const float p10 = plane.get_clamped(x0 + 1, y0);
  const float p01 = plane.get_clamped(x0, y0 + 1);
  const float p11 = plane.get_clamped(x0 + 1, y0 + 1);
  const float top = p00 + (p10 - p00) * fx;
  const float bottom = p01 + (p11 - p01) * fx;
  return top + (bottom - top) * fy;
}

// The pair has the types and order of deghost_maps' radius and threshold: a stronger level spreads
// detections further and accepts a smaller difference as a ghost.
std::optional<std::pair<std::uint32_t, float>> level_params(Deghost level) {
  switch (level) {
    case Deghost::none:
      return std::nullopt;
    case Deghost::low:
      return std::pair{2u, 1.0f};
    case Deghost::medium:
      return std::pair{3u, 0.6f};
    case Deghost::high:
      return std::pair{5u, 0.35f};
  }
  return std::nullopt;
}

// Averages f×f blocks over their valid pixels and returns beside them the share of each block that
// was valid. f must not be 0.
std::pair<raster::Image<raster::Rgb>, std::vector<float>> shrink(const raster::Image<raster::Rgb>& image,
                                                                const Mask& mask, std::uint32_t f) {
  // Rounded up so that leftover pixels get a block of their own: 1025 wide at f = 2 gives 513
  // columns, the last one pixel wide.
  const std::uint64_t w = (image.width + f - 1) / f;
  const std::uint64_t h = (image.height + f - 1) / f;
  auto out = raster::Image<raster::Rgb>::uninitialized(w, h);
  std::vector<float> coverage(w * h, 0.0f);
  raster::par_rows(out.pixels, w, [&](std::uint64_t by, std::span<raster::Rgb> row) {
    const std::uint64_t y1 = std::min<std::uint64_t>((by + 1) * f, image.height);
    for (std::uint64_t bx = 0; bx < w; ++bx) {
      const std::uint64_t x1 = std::min<std::uint64_t>((bx + 1) * f, image.width);
      raster::Rgb sum{0, 0, 0};
      std::uint64_t k = 0;
      std::uint64_t m = 0;
      for (std::uint64_t y = by * f; y < y1; ++y) {
        for (std::uint64_t x = bx * f; x < x1; ++x) {
          ++m;
          const std::size_t i = y * image.width + x;
          // A masked pixel is already counted in m but stays out of the mean, so it lowers the
          // coverage without darkening the block.
          if (!valid_at(mask, i)) continue;
          ++k;
          for (std::size_t c = 0; c < 3; ++c) sum[c] += image.pixels[i][c];
        }
      }
      raster::Rgb p{0, 0, 0};
      if (k > 0) {
        for (std::size_t c = 0; c < 3; ++c) p[c] = sum[c] / static_cast<float>(k);
      }
      row[bx] = p;
      coverage[by * w + bx] = k == 0 ? 0.0f : static_cast<float>(k) / static_cast<float>(m);
    }
  });
  return {std::move(out), std::move(coverage)};
}

// A smooth step from 0 at 0.7 × threshold to 1 at threshold: with threshold 1, d = 0.85 gives 0.5.
// The threshold must be above 0, or the division is by zero.
float ghost_value(float d, float threshold) {
  const float lo = 0.7f * threshold;
  float s = (d - lo) / (threshold - lo);
  s = std::clamp(s, 0.0f, 1.0f);
  return s * s * (3.0f - 2.0f * s);
}

// Needs at least one frame, all of the first one's size, and an order that runs from darkest to
// brightest and contains the reference; the search for its position has no other end.
GhostMaps deghost_maps(const std::vector<frame::Frame>& frames, const std::vector<Mask>& masks,
                       const std::vector<float>& factors, const std::vector<std::size_t>& order,
                       std::size_t reference, std::uint32_t radius, float threshold) {
  const std::size_t n = frames.size();
  GhostMaps out;
  const std::uint64_t big = std::max(frames[0].image.width, frames[0].image.height);
  // Keeps the longer side within 1024: 6000 gives a factor of 6 and a side of 1000. An empty image
  // gives 0, which is raised to 1 before shrink divides by it.
  std::uint64_t f = (big + 1023) / 1024;
  if (f == 0) f = 1;
  out.factor = static_cast<std::uint32_t>(f);
  std::vector<std::pair<raster::Image<raster::Rgb>, std::vector<float>>> copies(n);
  base::parallel_for_each(n, [&](std::size_t j) { copies[j] = shrink(frames[j].image, masks[j], out.factor); });
  const std::uint64_t w = copies[0].first.width;
  const std::uint64_t h = copies[0].first.height;
  const std::size_t count = w * h;
  auto well_exposed = [&](std::size_t j, std::size_t i) {
    // Nearly the whole block must be valid, as a partly masked mean may describe other content
    // than its neighbours'.
    if (!(copies[j].second[i] > 0.99f)) return false;
    const float c = align::channel_max(copies[j].first.pixels[i]);
    const float l = frames[j].clip_level;
    return c < 0.8f * l && c > (frames[j].from_raw ? 0.01f : 0.04f) * l;
  };
  std::size_t p = 0;
  while (order[p] != reference) ++p;
  std::vector<raster::Rgb> estimate(count);
  base::parallel_for(count, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::size_t src = reference;
      if (!well_exposed(reference, i)) {
        const float c = align::channel_max(copies[reference].first.pixels[i]);
        if (c >= 0.8f * frames[reference].clip_level) {
          // Where the reference is near clipping, the nearest darker frame that is well exposed
          // stands in, or the darkest if none is.
          src = order[0];
          for (std::size_t k = p; k-- > 0;) {
            if (well_exposed(order[k], i)) {
              src = order[k];
              break;
            }
          }
        } else {
          // Too dark or poorly covered (an uncovered block reads 0), so the nearest brighter frame
          // is tried; the reference stays if none fits.
          for (std::size_t k = p + 1; k < n; ++k) {
            if (well_exposed(order[k], i)) {
              src = order[k];
              break;
            }
          }
        }
      }
      const raster::Rgb& v = copies[src].first.pixels[i];
      const float k = factors[src];
      // Dividing by the frame's factor brings every source to one common exposure, which kj later
      // turns into frame j's own.
      estimate[i] = {v[0] / k, v[1] / k, v[2] / k};
    }
  });
  out.maps.resize(n);
  base::parallel_for_each(n, [&](std::size_t j) {
    if (j == reference) {
      out.maps[j] = raster::Image<float>::filled(w, h, 0.0f);
      return;
    }
    const float lj = frames[j].clip_level;
    const float eps = (frames[j].from_raw ? 0.01f : 0.03f) * lj;
    const float kj = factors[j];
    auto raw_map = raster::Image<float>::uninitialized(w, h);
    for (std::size_t i = 0; i < count; ++i) {
      // With less than half the block valid there is too little to judge, so no ghost is marked.
      if (copies[j].second[i] < 0.5f) {
        raw_map.pixels[i] = 0.0f;
        continue;
      }
      float d = 0.0f;
      for (std::size_t c = 0; c < 3; ++c) {
        const float fv = std::min(copies[j].first.pixels[i][c], lj);
        // Both sides are capped at the clip level, so a highlight that frame j could not record
        // does not count as motion: a prediction of 2.4 against a clipped 1.0 compares as equal.
        const float pv = std::min(kj * estimate[i][c], lj);
        // eps keeps the logarithm finite at black and damps noise there. With eps 0.03, 0.5
        // against 0.25 gives ln(0.53 / 0.28) ≈ 0.64: a full ghost at threshold 0.6, none at 1.0.
        const float dch = std::fabs(std::log((fv + eps) / (pv + eps)));
        if (!std::isnan(dch) && dch > d) d = dch;
      }
      raw_map.pixels[i] = ghost_value(d, threshold);
    }
    // Signed, so that x - r and y - r can go below zero before they are limited to the edge.
    const auto r = static_cast<std::int64_t>(radius);
    auto rows = raster::Image<float>::uninitialized(w, h);
    for (std::uint64_t y = 0; y < h; ++y) {
      for (std::int64_t x = 0; x < static_cast<std::int64_t>(w); ++x) {
        float m = 0.0f;
        const std::int64_t hi = std::min<std::int64_t>(x + r, static_cast<std::int64_t>(w) - 1);
        for (std::int64_t k = std::max<std::int64_t>(x - r, 0); k <= hi; ++k) {
          const float v = raw_map.pixels[y * w + static_cast<std::uint64_t>(k)];
          if (v > m) m = v;
        }
        rows.pixels[y * w + static_cast<std::uint64_t>(x)] = m;
      }
    }
    // The second half of a square maximum filter: taking column maxima of the row maxima equals a
    // (2r + 1)² window, so it must read rows and not raw_map.
    auto dilated = raster::Image<float>::uninitialized(w, h);
    for (std::int64_t y = 0; y < static_cast<std::int64_t>(h); ++y) {
      const std::int64_t hi = std::min<std::int64_t>(y + r, static_cast<std::int64_t>(h) - 1);
      for (std::uint64_t x = 0; x < w; ++x) {
        float m = 0.0f;
        for (std::int64_t k = std::max<std::int64_t>(y - r, 0); k <= hi; ++k) {
          const float v = rows.pixels[static_cast<std::uint64_t>(k) * w + x];
          if (v > m) m = v;
        }
        dilated.pixels[static_cast<std::uint64_t>(y) * w + x] = m;
      }
    }
    raster::Image<float> blurred = raster::blur::gaussian(dilated, static_cast<float>(radius));
    for (float& v : blurred.pixels) v = std::clamp(v, 0.0f, 1.0f);
    out.maps[j] = std::move(blurred);
  });
  return out;
}

}  // namespace merge::hdr
