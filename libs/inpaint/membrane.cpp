/*
 * Fills the holes of an image with a smooth surface, one channel at a time. membrane_fill copies a
 * channel into a plane with zeros in its holes, solve_rec writes a first guess into those holes,
 * and sor relaxes them until they barely move. The guess comes from solving a half-size plane by
 * recursion, or from the mean of the known values where the plane is too small or has few holes.
 * Known values act as fixed boundary at each step.
 */
#include "inpaint/membrane.hpp"

#include <algorithm>
#include <cmath>

#include "base/parallel.hpp"

namespace inpaint::membrane {

// Updates in place, so a pixel already sees the new values of neighbours earlier in the list. At
// least one sweep runs, even with max_sweeps 0.
void sor(std::uint64_t w, std::uint64_t h, const std::vector<bool>& hole, std::vector<float>& plane, float omega,
         unsigned max_sweeps) {
  // flags tell which neighbours exist: 1 left, 2 right, 4 up, 8 down; 15 marks a pixel off the
  // border, which takes the short path.
  struct Item {
    std::uint64_t i;
    std::uint8_t flags;
  };
  std::vector<Item> list;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      const std::uint64_t i = y * w + x;
      if (!hole[i]) continue;
      std::uint8_t f = 0;
      if (x > 0) f |= 1;
      if (x + 1 < w) f |= 2;
      if (y > 0) f |= 4;
      if (y + 1 < h) f |= 8;
      list.push_back({i, f});
    }
  }
  unsigned sweeps = 0;
  for (;;) {
    float largest = 0.0f;
    for (const Item& it : list) {
      float sum = 0.0f;
      int n = 0;
      if (it.flags == 15) {
        sum = plane[it.i - 1] + plane[it.i + 1] + plane[it.i - w] + plane[it.i + w];
        n = 4;
      } else {
        if (it.flags & 1) sum += plane[it.i - 1], ++n;
        if (it.flags & 2) sum += plane[it.i + 1], ++n;
        if (it.flags & 4) sum += plane[it.i - w], ++n;
        if (it.flags & 8) sum += plane[it.i + w], ++n;
      }
      // Only a 1 x 1 image gets here; its pixel has no neighbour to average.
      if (n == 0) continue;
      const float mean = sum / static_cast<float>(n);
      // With omega above 1 the step overshoots the mean. A lone hole at 0 with mean 5 and omega
      // 1.85 goes to 9.25, then 1.3875: the error shrinks by the factor -0.85 a sweep.
      const float d = (mean - plane[it.i]) * omega;
      plane[it.i] += d;
      if (std::abs(d) > largest) largest = std::abs(d);
    }
    // An absolute step, not scaled to the range of the pixel values.
    if (largest < 2e-5f) break;
    if (++sweeps >= max_sweeps) break;
  }
}

bool coarse_path(std::uint64_t w, std::uint64_t h, std::uint64_t holes, unsigned depth) {
  return depth < 16 && w >= 8 && h >= 8 && holes > 64;
}

void solve_rec(std::uint64_t w, std::uint64_t h, const std::vector<bool>& hole, std::vector<float>& plane,
               unsigned depth) {
  std::uint64_t n = 0;
  double known_sum = 0.0;
  std::uint64_t known = 0;
  for (std::uint64_t i = 0; i < w * h; ++i) {
    if (hole[i]) {
      ++n;
    } else {
      known_sum += plane[i];
      ++known;
    }
  }
  // Without known values there is no mean to start from, so the plane keeps what the caller put
  // there.
  if (n == 0 || known == 0) return;
  if (coarse_path(w, h, n, depth)) {
    // Rounds up, so an odd last column or row gets a coarse cell: 9 becomes 5.
    const std::uint64_t cw = w - w / 2, ch = h - h / 2;
    std::vector<bool> chole(cw * ch, true);
    std::vector<float> cplane(cw * ch, 0.0f);
    for (std::uint64_t Y = 0; Y < ch; ++Y) {
      for (std::uint64_t X = 0; X < cw; ++X) {
        float sum = 0.0f;
        int cnt = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            const std::uint64_t x = 2 * X + dx, y = 2 * Y + dy;
            if (x >= w || y >= h || hole[y * w + x]) continue;
            sum += plane[y * w + x];
            ++cnt;
          }
        }
        if (cnt > 0) {
          // One known pixel out of four makes the cell known, so holes shrink with each halving
          // and the coarse plane has a known cell whenever this one has.
          chole[Y * cw + X] = false;
          cplane[Y * cw + X] = sum / static_cast<float>(cnt);
        }
      }
    }
    solve_rec(cw, ch, chole, cplane, depth + 1);
    for (std::uint64_t y = 0; y < h; ++y) {
      for (std::uint64_t x = 0; x < w; ++x) {
        if (!hole[y * w + x]) continue;
        // Maps pixel centres: x = 3 gives 1.25, three quarters of cell 1 and one quarter of cell
        // 2. The clamp keeps x = 0, which gives -0.25, inside.
        const float fx = std::clamp((static_cast<float>(x) + 0.5f) * 0.5f - 0.5f, 0.0f, static_cast<float>(cw - 1));
        const float fy = std::clamp((static_cast<float>(y) + 0.5f) * 0.5f - 0.5f, 0.0f, static_cast<float>(ch - 1));
        const auto x0 = static_cast<std::uint64_t>(fx), y0 = static_cast<std::uint64_t>(fy);
        const std::uint64_t x1 = std::min(x0 + 1, cw - 1), y1 = std::min(y0 + 1, ch - 1);
        auto C = [&](std::uint64_t a, std::uint64_t b) { return cplane[b * cw + a]; };
        const float tx = fx - static_cast<float>(x0), ty = fy - static_cast<float>(y0);
        const float top = C(x0, y0) + (C(x1, y0) - C(x0, y0)) * tx;
        const float bottom = C(x0, y1) + (C(x1, y1) - C(x0, y1)) * tx;
        plane[y * w + x] = top + (bottom - top) * ty;
      }
    }
    // The interpolated guess already has the broad shape, so a few sweeps suffice; the flat start
    // below gets up to 2000.
    sor(w, h, hole, plane, 1.7f, 30);
    return;
  }
  const float mean = static_cast<float>(known_sum / static_cast<double>(known));
  for (std::uint64_t i = 0; i < w * h; ++i) {
    if (hole[i]) plane[i] = mean;
  }
  sor(w, h, hole, plane, 1.85f, 2000);
}

std::vector<float> membrane_fill(std::uint64_t w, std::uint64_t h, std::uint64_t channels,
                                 const std::vector<float>& pixels, const std::vector<bool>& hole) {
  std::uint64_t n = 0, total = 0;
  // The products are checked for overflow, since a wrapped one could match the vector sizes by
  // chance.
  if (__builtin_mul_overflow(w, h, &n) || n != hole.size() || __builtin_mul_overflow(n, channels, &total) ||
      total != pixels.size()) {
    return pixels;
  }
  std::vector<float> out = pixels;
  if (channels == 0) return out;
  auto solve_channel = [&](std::uint64_t k) {
    std::vector<float> plane(n);
    for (std::uint64_t i = 0; i < n; ++i) plane[i] = hole[i] ? 0.0f : pixels[i * channels + k];
    solve_rec(w, h, hole, plane, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      // Channels write separate elements of out, so they can run in parallel, and known values
      // stay bit for bit.
      if (hole[i]) out[i * channels + k] = plane[i];
    }
  };
  if (n >= 4096) {
    base::parallel_for_each(channels, [&](std::size_t k) { solve_channel(k); });
  } else {
    for (std::uint64_t k = 0; k < channels; ++k) solve_channel(k);
  }
  return out;
}

}  // namespace inpaint::membrane
