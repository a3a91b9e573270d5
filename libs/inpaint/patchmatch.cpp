/*
 * Fills holes with content blended from patches elsewhere in the image. complete_with builds a
 * pyramid of halved images and works from the coarsest level to the finest, each level handing its
 * image and its field of matches to the next. Within a level, Solver alternates between improving
 * the match of each patch that meets a hole (pass) and repainting the holes from those matches
 * (vote). Distances are measured on the current image, so they are recomputed after each vote.
 * Random numbers derive from the seed, level, iteration and band, so thread scheduling does not
 * alter the result. A cancel callback is polled throughout and ends the work early.
 */
#include "inpaint/patchmatch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/parallel.hpp"
#include "inpaint/membrane.hpp"

namespace inpaint::patchmatch {

namespace {

constexpr std::uint64_t GOLD = 0x9e3779b97f4a7c15ull;

// Unsigned arithmetic wraps, so the overflow is intended. Both factors are odd and each step can
// be undone, so different states give different results; state 0 gives 0.
std::uint64_t mix(std::uint64_t s) {
  std::uint64_t z = (s ^ (s >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Advances the caller's state before mixing it. The random search in pass writes the same sequence
// out by hand, two draws at a time.
std::uint64_t draw(std::uint64_t& s) {
  s += GOLD;
  return mix(s);
}

struct Level {
  std::vector<float> pixels;
  std::vector<bool> hole;
  std::uint64_t w = 0, h = 0;
};

// The centre of a source patch, in the coordinates of its own level.
struct Match {
  std::int32_t x = 0, y = 0;
};

// The state of one level. img, hole and cancel are borrowed and must outlive the solver. touch
// marks pixels whose patch meets a hole, the ones that need a match; valid marks centres whose
// whole patch lies inside the image and clear of holes. The matches of touched pixels always name
// valid centres, which dist and vote rely on when they read source pixels without a bounds check.
struct Solver {
  std::uint64_t w, h, ch;
  std::int32_t r;
  std::vector<float>* img;
  const std::vector<bool>* hole;
  std::vector<std::uint8_t> valid, touch;
  std::vector<Match> sources;
  const std::function<bool()>* cancel;

  // Mean squared difference per sample between the patches around target t and source s. Target
  // pixels outside the image are skipped and the mean covers the rest. The source centre must be
  // valid.
  float dist(std::int32_t tx, std::int32_t ty, std::int32_t sx, std::int32_t sy, float max) const {
    const std::int32_t P = 2 * r + 1;
    // The largest sum a full patch may reach at mean max. A patch cut by the border has fewer
    // samples, so exceeding this limit proves its mean is above max too, and stopping early loses
    // no better match. Radius 1, 3 channels and max 0.1 give 2.7.
    const float limit = max * static_cast<float>(ch) * static_cast<float>(P * P);
    float sum = 0.0f;
    std::uint64_t n = 0;
    const float* im = img->data();
    for (std::int32_t dy = -r; dy <= r; ++dy) {
      const std::int32_t yy = ty + dy;
      if (yy < 0 || yy >= static_cast<std::int32_t>(h)) continue;
      for (std::int32_t dx = -r; dx <= r; ++dx) {
        const std::int32_t xx = tx + dx;
        if (xx < 0 || xx >= static_cast<std::int32_t>(w)) continue;
        const float* t = im + (static_cast<std::uint64_t>(yy) * w + static_cast<std::uint64_t>(xx)) * ch;
        const float* s = im + (static_cast<std::uint64_t>(sy + dy) * w + static_cast<std::uint64_t>(sx + dx)) * ch;
        for (std::uint64_t k = 0; k < ch; ++k) {
          const float d = s[k] - t[k];
          sum += d * d;
        }
        n += ch;
      }
      if (sum > limit) return std::numeric_limits<float>::infinity();
    }
    if (n == 0) return std::numeric_limits<float>::infinity();
    return sum / static_cast<float>(n);
  }

  bool ok(std::int32_t x, std::int32_t y) const {
    // The range is tested first, as valid may only be indexed inside the image.
    return x >= 0 && y >= 0 && x < static_cast<std::int32_t>(w) && y < static_cast<std::int32_t>(h) &&
           valid[static_cast<std::uint64_t>(y) * w + static_cast<std::uint64_t>(x)];
  }

  // One round of search: each touched pixel tries the shifted matches of two neighbours, then
  // random centres around its best so far. A candidate must be strictly better to replace the
  // match, so distances in dd never grow.
  void pass(std::vector<Match>& nnf, std::vector<float>& dd, std::uint64_t k, std::uint64_t q, std::int64_t R) const {
    const bool parity = (k % 2) == 1;
    // Even rounds run forward and take from the left and upper neighbours, odd rounds run backward
    // and take from the right and lower ones. In both cases the neighbour has just been visited,
    // so a good match can travel far in one round.
    const std::int32_t c = parity ? -1 : 1;
    // Bands of 16 rows, the last one possibly shorter: 40 rows make bands of 16, 16 and 8. A band
    // reads and writes matches only in its own rows, so bands can run in parallel.
    const std::uint64_t bands = (h + 15) / 16;
    auto band = [&](std::uint64_t b) {
      // Leaves the band's matches as they were; the caller polls cancel again before it uses them.
      if ((*cancel)()) return;
      // Each band has its own random sequence, independent of which thread runs it or when.
      std::uint64_t e = (k << 40) ^ (b * 0x2545f4914f6cdd1dull) ^ q ^ GOLD;
      const std::uint64_t y0 = 16 * b, y1 = std::min<std::uint64_t>(16 * b + 16, h);
      for (std::uint64_t yi = 0; yi < y1 - y0; ++yi) {
        const std::uint64_t y = parity ? y1 - 1 - yi : y0 + yi;
        for (std::uint64_t xi = 0; xi < w; ++xi) {
          const std::uint64_t x = parity ? w - 1 - xi : xi;
          const std::uint64_t i = y * w + x;
          if (!touch[i]) continue;
          Match m = nnf[i];
          float F = dd[i];
          auto tryc = [&](std::int32_t cx, std::int32_t cy) {
            if (!ok(cx, cy) || (cx == m.x && cy == m.y)) return;
            const float d = dist(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), cx, cy, F);
            if (d < F) {
              m = {cx, cy};
              F = d;
            }
          };
          const std::int64_t xn = static_cast<std::int64_t>(x) - c;
          if (xn >= 0 && xn < static_cast<std::int64_t>(w)) {
            const Match nm = nnf[y * w + static_cast<std::uint64_t>(xn)];
            // Neighbouring pixels tend to come from neighbouring sources: if the pixel to the left
            // matches column 30, this one tries 31.
            tryc(nm.x + c, nm.y);
          }
          const std::int64_t yn = static_cast<std::int64_t>(y) - c;
          // Stays inside the band; the row beyond may be changing in another thread.
          if (yn >= static_cast<std::int64_t>(y0) && yn < static_cast<std::int64_t>(y1)) {
            const Match nm = nnf[static_cast<std::uint64_t>(yn) * w + x];
            tryc(nm.x, nm.y + c);
          }
          // The search radius halves each time, as in 20, 10, 5, 2, 1, around the best match found
          // up to then.
          for (std::int64_t G = R; G > 0; G /= 2) {
            const std::uint64_t z1 = mix(e + GOLD);
            e += 2 * GOLD;
            const std::uint64_t z2 = mix(e);
            const std::uint64_t span = static_cast<std::uint64_t>(2 * G + 1);
            // The remainder is shifted to -G..G: for G = 2 the span is 5 and 0..4 becomes -2..2.
            const auto dx = static_cast<std::int64_t>(z1 % span) - G;
            const auto dy = static_cast<std::int64_t>(z2 % span) - G;
            if (dx == 0 && dy == 0) continue;
            const std::int64_t cx = m.x + dx, cy = m.y + dy;
            if (cx < 0 || cy < 0 || cx >= static_cast<std::int64_t>(w) || cy >= static_cast<std::int64_t>(h)) continue;
            const auto ix = static_cast<std::int32_t>(cx), iy = static_cast<std::int32_t>(cy);
            if (!valid[static_cast<std::uint64_t>(iy) * w + static_cast<std::uint64_t>(ix)]) continue;
            const float d = dist(static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), ix, iy, F);
            if (d < F) {
              m = {ix, iy};
              F = d;
            }
          }
          nnf[i] = m;
          dd[i] = F;
        }
      }
    };
    if (w * h >= 16384) {
      base::parallel_for_each(bands, [&](std::size_t b) { band(b); });
    } else {
      for (std::uint64_t b = 0; b < bands; ++b) band(b);
    }
  }

  // Repaints each hole pixel as the weighted mean of what the overlapping patches propose for it.
  // Needs dd to hold the distances of the matches in nnf.
  void vote(const std::vector<Match>& nnf, const std::vector<float>& dd) {
    std::vector<float> finite;
    for (std::uint64_t i = 0; i < w * h; ++i) {
      if (touch[i] && std::isfinite(dd[i])) finite.push_back(dd[i]);
    }
    float sigma2 = 1.0f;
    if (!finite.empty()) {
      const std::size_t n = finite.size();
      // The upper quartile of the distances sets the scale of the weights: 8 distances pick index
      // 6, the seventh smallest. The lower bound of 1e-6 avoids a division by zero when the
      // patches match exactly.
      const std::size_t k = std::min(n - 1, 3 * n / 4);
      std::nth_element(finite.begin(), finite.begin() + static_cast<std::ptrdiff_t>(k), finite.end());
      sigma2 = std::max(finite[k], 1e-6f);
    }
    // Rows write to a copy while reading the old image, so the result does not depend on their
    // order.
    std::vector<float> next = *img;
    auto row = [&](std::uint64_t y) {
      if ((*cancel)()) return;
      std::vector<double> acc(ch);
      for (std::uint64_t x = 0; x < w; ++x) {
        const std::uint64_t i = y * w + x;
        if (!(*hole)[i]) continue;
        std::fill(acc.begin(), acc.end(), 0.0);
        double W = 0.0;
        for (std::int32_t dy = -r; dy <= r; ++dy) {
          const std::int64_t qy = static_cast<std::int64_t>(y) + dy;
          if (qy < 0 || qy >= static_cast<std::int64_t>(h)) continue;
          for (std::int32_t dx = -r; dx <= r; ++dx) {
            const std::int64_t qx = static_cast<std::int64_t>(x) + dx;
            if (qx < 0 || qx >= static_cast<std::int64_t>(w)) continue;
            const std::uint64_t qi = static_cast<std::uint64_t>(qy) * w + static_cast<std::uint64_t>(qx);
            if (!touch[qi] || !std::isfinite(dd[qi])) continue;
            // A distance equal to sigma2 weighs exp(-0.5), about 0.61. The floor keeps the weight
            // above zero, so a hole with only poor matches still gets a value.
            const float om = std::max(std::exp(-dd[qi] / (2.0f * sigma2)), 1e-8f);
            const Match m = nnf[qi];
            // Pixel q is the patch centre at offset (dx, dy) from this pixel, so this pixel sits
            // at the opposite offset from q's match. For dx = 1 that is one column left of m. The
            // source pixel is known, because a valid patch contains no hole.
            const std::uint64_t si = static_cast<std::uint64_t>(m.y - dy) * w + static_cast<std::uint64_t>(m.x - dx);
            for (std::uint64_t c = 0; c < ch; ++c) acc[c] += static_cast<double>(om) * (*img)[si * ch + c];
            W += om;
          }
        }
        // With no usable patch the pixel keeps its previous value.
        if (W > 0.0) {
          for (std::uint64_t c = 0; c < ch; ++c) next[i * ch + c] = static_cast<float>(acc[c] / W);
        }
      }
    };
    if (w * h >= 16384) {
      base::parallel_for_each(h, [&](std::size_t y) { row(y); });
    } else {
      for (std::uint64_t y = 0; y < h; ++y) row(y);
    }
    *img = std::move(next);
  }
};

// Halves a level, rounding odd sides up. Known pixels are averaged without the holes, and a cell
// with no known pixel gets 0.
Level half(const Level& f, std::uint64_t ch) {
  Level c;
  c.w = f.w - f.w / 2;
  c.h = f.h - f.h / 2;
  c.pixels.assign(c.w * c.h * ch, 0.0f);
  c.hole.assign(c.w * c.h, false);
  for (std::uint64_t Y = 0; Y < c.h; ++Y) {
    for (std::uint64_t X = 0; X < c.w; ++X) {
      bool is_hole = false;
      int n = 0;
      std::vector<float> sum(ch, 0.0f);
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          const std::uint64_t x = 2 * X + dx, y = 2 * Y + dy;
          if (x >= f.w || y >= f.h) continue;
          const std::uint64_t i = y * f.w + x;
          if (f.hole[i]) {
            is_hole = true;
            continue;
          }
          for (std::uint64_t k = 0; k < ch; ++k) sum[k] += f.pixels[i * ch + k];
          ++n;
        }
      }
      const std::uint64_t o = Y * c.w + X;
      // One hole pixel makes the whole cell a hole, the reverse of the rule in the membrane
      // solver. Source patches on the coarse level thus stand only for fully known pixels.
      c.hole[o] = is_hole;
      if (n > 0) {
        for (std::uint64_t k = 0; k < ch; ++k) c.pixels[o * ch + k] = sum[k] / static_cast<float>(n);
      }
    }
  }
  return c;
}

// levels[0] is the full size. extents holds, per level, the longer side of the box around all
// holes; below full size it is derived by halving, not measured.
struct Pyramid {
  std::vector<Level> levels;
  std::vector<std::uint64_t> extents;
  bool cancelled = false;
};

Pyramid build(std::uint64_t w, std::uint64_t h, std::uint64_t ch, const std::vector<float>& pixels,
              const std::vector<bool>& hole, std::uint32_t P, const std::function<bool()>& cancel) {
  Pyramid p;
  p.levels.push_back({pixels, hole, w, h});
  std::uint64_t minx = w, maxx = 0, miny = h, maxy = 0;
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      if (!hole[y * w + x]) continue;
      minx = std::min(minx, x);
      maxx = std::max(maxx, x);
      miny = std::min(miny, y);
      maxy = std::max(maxy, y);
    }
  }
  p.extents.push_back(std::max(maxx - minx + 1, maxy - miny + 1));
  for (;;) {
    if (cancel()) {
      p.cancelled = true;
      return p;
    }
    const std::uint64_t E = p.extents.back();
    const Level& last = p.levels.back();
    // Stops once the holes span at most two patches, or when the next level would have a side
    // under about three. With P = 5, a hole of 40 in a 200 x 200 image gives extents 40, 20, 10
    // and so three levels.
    if (E <= 2 * P || last.w / 2 < 3 * P || last.h / 2 < 3 * P) break;
    // half finishes before the vector grows; growing it may move the levels, so last must not be
    // used after this line.
    p.levels.push_back(half(last, ch));
    p.extents.push_back((E + 1) / 2);
  }
  return p;
}

}  // namespace

// Returns the filled pixels, Cancelled, or monostate when the sizes do not agree or the full-size
// image has no patch free of holes to copy from.
Outcome complete_with(std::uint64_t w, std::uint64_t h, std::uint64_t ch, const std::vector<float>& pixels,
                      const std::vector<bool>& hole, const Params& params, const std::function<bool()>& cancel) {
  std::uint64_t n = 0, total = 0;
  if (ch == 0 || __builtin_mul_overflow(w, h, &n) || n != hole.size() || __builtin_mul_overflow(n, ch, &total) ||
      total != pixels.size()) {
    return std::monostate{};
  }
  if (w == 0 || h == 0 || std::none_of(hole.begin(), hole.end(), [](bool b) { return b; })) return pixels;
  const std::uint32_t r = std::max<std::uint32_t>(params.patch_radius, 1);
  const std::uint32_t P = 2 * r + 1;
  Pyramid pyr = build(w, h, ch, pixels, hole, P, cancel);
  if (pyr.cancelled) return Cancelled{};
  const std::size_t N = pyr.levels.size();
  std::vector<float> prev;
  std::uint64_t pw = 0, ph = 0;
  std::vector<Match> prev_nnf;
  // Counts from N - 1 down to 0; the decrement sits in the test because an unsigned index cannot
  // go below zero.
  for (std::size_t li = N; li-- > 0;) {
    if (cancel()) return Cancelled{};
    const Level& lv = pyr.levels[li];
    const std::uint64_t lw = lv.w, lh = lv.h;
    std::vector<float> image;
    if (li == N - 1) {
      // No coarser result exists here, so a smooth fill gives the patches something to compare.
      // Later levels start from the result of the level before.
      image = membrane::membrane_fill(lw, lh, ch, lv.pixels, lv.hole);
    } else {
      image = lv.pixels;
      for (std::uint64_t y = 0; y < lh; ++y) {
        for (std::uint64_t x = 0; x < lw; ++x) {
          if (!lv.hole[y * lw + x]) continue;
          const std::uint64_t cx = std::min(x / 2, pw - 1), cy = std::min(y / 2, ph - 1);
          for (std::uint64_t k = 0; k < ch; ++k) image[(y * lw + x) * ch + k] = prev[(cy * pw + cx) * ch + k];
        }
      }
    }
    // The solver works on image through a pointer, so each vote changes it directly.
    Solver s{lw, lh, ch, static_cast<std::int32_t>(r), &image, &lv.hole, {}, {}, {}, &cancel};
    // Summed-area table of the hole mask.
    std::vector<std::uint32_t> sat((lw + 1) * (lh + 1), 0);
    // Entry (x, y) counts the holes above and left of that point; the extra first row and column
    // stay 0, so no border case is needed.
    for (std::uint64_t y = 0; y < lh; ++y) {
      for (std::uint64_t x = 0; x < lw; ++x) {
        sat[(y + 1) * (lw + 1) + x + 1] = (lv.hole[y * lw + x] ? 1u : 0u) + sat[y * (lw + 1) + x + 1] +
                                          sat[(y + 1) * (lw + 1) + x] - sat[y * (lw + 1) + x];
      }
    }
    // Counts the holes in a rectangle, excluding x1 and y1, with four look-ups whatever the patch
    // size. Unsigned wrap-around in the middle of the sum cancels out.
    auto count = [&](std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
      x0 = std::max<std::int64_t>(x0, 0);
      y0 = std::max<std::int64_t>(y0, 0);
      x1 = std::min<std::int64_t>(x1, static_cast<std::int64_t>(lw));
      y1 = std::min<std::int64_t>(y1, static_cast<std::int64_t>(lh));
      if (x1 <= x0 || y1 <= y0) return 0u;
      auto at = [&](std::int64_t x, std::int64_t y) { return sat[static_cast<std::uint64_t>(y) * (lw + 1) + static_cast<std::uint64_t>(x)]; };
      return at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
    };
    s.valid.assign(lw * lh, 0);
    s.touch.assign(lw * lh, 0);
    const std::int64_t ri = r;
    for (std::uint64_t y = 0; y < lh; ++y) {
      if (y % 32 == 0 && cancel()) return Cancelled{};
      for (std::uint64_t x = 0; x < lw; ++x) {
        const auto X = static_cast<std::int64_t>(x), Y = static_cast<std::int64_t>(y);
        const std::uint32_t c = count(X - ri, Y - ri, X + ri + 1, Y + ri + 1);
        s.touch[y * lw + x] = c > 0;
        // Targets may hang over the border, sources may not: with radius 2 and width 100, valid
        // columns are 2 to 97.
        const bool inside = X >= ri && Y >= ri && X + ri < static_cast<std::int64_t>(lw) && Y + ri < static_cast<std::int64_t>(lh);
        if (inside && c == 0) {
          s.valid[y * lw + x] = 1;
          s.sources.push_back({static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
        }
      }
    }
    // Halving widens holes, so a coarse level can lack sources although a finer one has some. Its
    // first guess is then passed on, and the matches are cleared because there are none to
    // inherit.
    if (s.sources.empty()) {
      if (li == 0) return std::monostate{};
      prev = std::move(image);
      pw = lw;
      ph = lh;
      prev_nnf.clear();
      continue;
    }
    std::vector<Match> nnf(lw * lh);
    std::uint64_t gen = (static_cast<std::uint64_t>(li) << 20) ^ params.seed ^ GOLD;
    for (std::uint64_t y = 0; y < lh; ++y) {
      if (y % 32 == 0 && cancel()) return Cancelled{};
      for (std::uint64_t x = 0; x < lw; ++x) {
        const std::uint64_t i = y * lw + x;
        if (!s.touch[i]) continue;
        bool set = false;
        if (!prev_nnf.empty()) {
          const std::uint64_t pi = x / 2 + (y / 2) * pw;
          if (pi < prev_nnf.size()) {
            const Match pm = prev_nnf[pi];
            if (pm.x >= 0 && pm.y >= 0) {
              // Doubles the coarse match and keeps the pixel's place in its 2 x 2 block: pixel
              // (11, 4) with coarse match (7, 3) starts at (15, 6). The result may touch a hole at
              // this size, hence the check.
              const std::int32_t cx = 2 * pm.x + static_cast<std::int32_t>(x % 2);
              const std::int32_t cy = 2 * pm.y + static_cast<std::int32_t>(y % 2);
              if (s.ok(cx, cy)) {
                nnf[i] = {cx, cy};
                set = true;
              }
            }
          }
        }
        if (!set) nnf[i] = s.sources[draw(gen) % s.sources.size()];
      }
    }
    std::uint32_t iters = params.em_iters, passes = params.pm_iters;
    bool large = false;
    if (li != N - 1) {
      // Large holes on finer levels get one short round with radius 2, to bound the cost; the
      // coarse levels have settled the layout.
      if (pyr.extents[li] > params.large_hole) {
        iters = 1;
        passes = 1;
        large = true;
      } else {
        const std::size_t shift = N - 1 - li;
        // Iterations halve with each finer level: 8 on the coarsest gives 4, 2, 1, but not below
        // min_em_iters. A shift of 32 or more would be undefined, so it counts as 0.
        iters = std::max<std::uint32_t>(shift >= 32 ? 0 : params.em_iters >> shift, params.min_em_iters);
      }
    }
    std::vector<float> dd(lw * lh, std::numeric_limits<float>::infinity());
    for (std::uint32_t e = 0; e < iters; ++e) {
      for (std::uint64_t i = 0; i < lw * lh; ++i) {
        if (i % (32 * lw) == 0 && cancel()) return Cancelled{};
        if (!s.touch[i]) continue;
        // The previous vote changed the image, so old distances no longer hold. An infinite limit
        // turns off the early exit.
        dd[i] = s.dist(static_cast<std::int32_t>(i % lw), static_cast<std::int32_t>(i / lw), nnf[i].x, nnf[i].y,
                       std::numeric_limits<float>::infinity());
      }
      std::int64_t R;
      if (large) {
        R = 2;
      } else if (li == N - 1 || e == 0) {
        // The first iteration, and each one on the coarsest level, searches the whole image; later
        // ones stay within four patch sides, 20 pixels for P = 5.
        R = static_cast<std::int64_t>(std::max(lw, lh));
      } else {
        R = std::min<std::int64_t>(static_cast<std::int64_t>(std::max(lw, lh)), 4 * P);
      }
      for (std::uint32_t p = 0; p < passes; ++p) {
        if (cancel()) return Cancelled{};
        // Numbers the rounds across iterations, so the scan direction keeps alternating from one
        // iteration to the next.
        const std::uint64_t k = static_cast<std::uint64_t>(e) * passes + p;
        const std::uint64_t q = static_cast<std::uint64_t>(li) * 1000 + params.seed + e;
        s.pass(nnf, dd, k, q, R);
      }
      // A cancelled pass may have skipped bands, so this must come before vote.
      if (cancel()) return Cancelled{};
      s.vote(nnf, dd);
      if (cancel()) return Cancelled{};
    }
    prev = std::move(image);
    pw = lw;
    ph = lh;
    prev_nnf = std::move(nnf);
  }
  return prev;
}

// Runs without cancellation, so an empty result means that the sizes disagree or no source patch
// exists.
std::optional<std::vector<float>> complete(std::uint64_t w, std::uint64_t h, std::uint64_t ch,
                                           const std::vector<float>& pixels, const std::vector<bool>& hole,
                                           const Params& params) {
  static const std::function<bool()> never = [] { return false; };
  Outcome o = complete_with(w, h, ch, pixels, hole, params, never);
  if (auto* v = std::get_if<std::vector<float>>(&o)) return std::move(*v);
  return std::nullopt;
}

// Uses the same radius rule as complete_with, so both build the same pyramid.
std::size_t levels(std::uint64_t w, std::uint64_t h, std::uint64_t ch, const std::vector<float>& pixels,
                   const std::vector<bool>& hole, const Params& params) {
  static const std::function<bool()> never = [] { return false; };
  const std::uint32_t r = std::max<std::uint32_t>(params.patch_radius, 1);
  return build(w, h, ch, pixels, hole, 2 * r + 1, never).levels.size();
}

}  // namespace inpaint::patchmatch
