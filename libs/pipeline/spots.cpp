/*
 * Renders retouching spots into an image in place and works out what they read. apply maps
 * normalised points to output pixels, and render_spot builds a weight mask and a source patch and
 * blends them; the spots share one image, so a later spot sees earlier results. ranked_sources
 * compares rings of samples from ring_stats to find a source, both for spots without a stored
 * offset and for pick_source, which searches a small proxy. window_for_reads_checked repeats the
 * radius and offset arithmetic to grow a region over the footprints and sources it depends on.
 */
#include "pipeline/spots.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "inpaint/membrane.hpp"
#include "inpaint/patchmatch.hpp"
#include "pipeline/error.hpp"
#include "pipeline/internal/order.hpp"
#include "pipeline/masks.hpp"
#include "raster/blur.hpp"

namespace pipeline::spots {

namespace {

using develop::settings::Spot;
using develop::settings::SpotMode;
using raster::Image;
using raster::Rgb;

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// to_index: a saturating conversion of a window bound (NaN and negatives
// give 0).
std::uint64_t to_index(double v) {
  if (!(v > 0.0)) return 0;
  // The limit lies just below 2^64 (about 1.845e19); converting a double beyond the integer's
  // range is undefined behaviour.
  if (v >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// Square roots compress the highlights before colours are compared; the clamp keeps negative
// linear values from turning into NaN.
float sqrt0(float v) { return std::sqrt(std::max(v, 0.0f)); }

// render_spot renders one spot into the image; false when it was skipped.
void render_spot(Image<Rgb>& image, const Spot& spot, const geom::Affine& A, double scale) {
  const std::uint64_t W = image.width, H = image.height;
  if (spot.points.empty() || W == 0 || H == 0) return;
  const float r = static_cast<float>(radius_px(spot.size, scale));
  const std::size_t np = std::min(spot.points.size(), MAX_POINTS);
  std::vector<std::pair<float, float>> p(np);
  for (std::size_t i = 0; i < np; ++i) {
    const geom::Point q = A.apply(spot.points[i].x, spot.points[i].y);
    p[i] = {static_cast<float>(q.x), static_cast<float>(q.y)};
  }
  float dx = 0.0f, dy = 0.0f;
  if (spot.mode != SpotMode::Fill) {
    if (spot.source_offset) {
      const geom::Point a = A.apply(spot.source_offset->x, spot.source_offset->y);
      // The offset is a vector, so the mapped origin is subtracted to drop the translation of A.
      // An offset of 0.4 across an uncropped 100-pixel width becomes 40 pixels.
      const geom::Point o = A.apply(0.0, 0.0);
      dx = static_cast<float>(a.x - o.x);
      dy = static_cast<float>(a.y - o.y);
    } else {
      // The search looks only at the first point, so all points of a brushed spot share one
      // offset. With no candidate the source lies 2.5 r to the right.
      const auto ranked = ranked_sources(image, p[0].first, p[0].second, r);
      if (ranked.empty()) {
        dx = 2.5f * r;
      } else {
        std::tie(dx, dy) = ranked.front();
      }
    }
  }
  // Margin beyond the disc, which supplies known pixels to the blur or the completion. With r = 10
  // the window reaches 20 pixels from the outermost points, or 30 for a fill.
  const float m = spot.mode == SpotMode::Fill ? 2.0f * r : r;
  float minx = INFINITY, maxx = -INFINITY, miny = INFINITY, maxy = -INFINITY;
  for (const auto& [x, y] : p) {
    // The argument order matters: std::min(minx, x) keeps minx when x is NaN. If every point is
    // NaN the bounds stay inverted and the window test below returns early.
    minx = std::min(minx, x);
    maxx = std::max(maxx, x);
    miny = std::min(miny, y);
    maxy = std::max(maxy, y);
  }
  const std::uint64_t x0 = to_index(std::floor(minx - r - m));
  const std::uint64_t x1 = std::min(to_index(std::ceil(maxx + r + m)), W);
  const std::uint64_t y0 = to_index(std::floor(miny - r - m));
  const std::uint64_t y1 = std::min(to_index(std::ceil(maxy + r + m)), H);
  if (x0 >= x1 || y0 >= y1) return;
  const std::uint64_t ww = x1 - x0, wh = y1 - y0;
  // Bounded work: the window's side, the buffers against the work budget,
  // and the painted area of all points.
  if (ww > MAX_WINDOW_SIDE || wh > MAX_WINDOW_SIDE) return;
  // Bytes per window pixel: 4 for a float plane and 12 each for S and O. A fill adds 12 for
  // colours and 1 for the hole flag (41 in all); the other modes add 16 for D and K and 16 for
  // their blurred copies (60 in all).
  if (!check_buffers(ww, wh, 4 + 12 + 12 + (spot.mode == SpotMode::Fill ? 12 + 1 : 16 + 16)).has_value()) return;
  // Each point visits about box × box pixels in the distance loop, 22 × 22 = 484 for r = 10. The
  // total is bounded relative to the image area, with a fixed 1e6 on top so that small images keep
  // some allowance.
  const double box = 2.0 * static_cast<double>(r) + 2.0;
  if (static_cast<double>(np) * box * box > masks::MAX_STROKE_WORK * static_cast<double>(W * H) + 1e6) return;

  const float f = static_cast<float>(std::max(spot.feather / 100.0, 0.0));
  const float o = static_cast<float>(std::min(std::max(spot.opacity / 100.0, 0.0), 1.0));
  // Radius of the full-weight centre. Feather 50 with r = 10 gives 6; feather 100 or more stops at
  // 0.2 r, and feather 0 gives r itself, a hard edge.
  const float core = r * (1.0f - 0.8f * std::min(f, 1.0f));

  // Smallest distance to any point, painted point by point over each
  // point's reach (pixels farther than r from every point get weight 0).
  std::vector<float> dist(ww * wh, INFINITY);
  for (const auto& [px, py] : p) {
    if (!std::isfinite(px) || !std::isfinite(py)) continue;
    const std::uint64_t bx0 = std::max(to_index(std::floor(px - r - 1.0f)), x0);
    const std::uint64_t bx1 = std::min(to_index(std::ceil(px + r + 1.0f)), x1);
    const std::uint64_t by0 = std::max(to_index(std::floor(py - r - 1.0f)), y0);
    const std::uint64_t by1 = std::min(to_index(std::ceil(py + r + 1.0f)), y1);
    for (std::uint64_t y = by0; y < by1; ++y) {
      // Distances are measured from pixel centres, hence the half pixel.
      const float cy = static_cast<float>(y) + 0.5f - py;
      for (std::uint64_t x = bx0; x < bx1; ++x) {
        const float cx = static_cast<float>(x) + 0.5f - px;
        float& d = dist[(y - y0) * ww + (x - x0)];
        d = std::min(d, std::sqrt(cx * cx + cy * cy));
      }
    }
  }
  std::vector<float> w(ww * wh);
  std::vector<Rgb> S(ww * wh), O(ww * wh);
  for (std::uint64_t y = 0; y < wh; ++y) {
    for (std::uint64_t x = 0; x < ww; ++x) {
      const std::size_t i = y * ww + x;
      const float d = dist[i];
      // The hard edge needs its own branch because r - core would be a zero divisor below.
      if (core >= r) {
        w[i] = d < r ? o : 0.0f;
      } else {
        // A smoothstep from full weight at core to zero at r: with core 6 and r 10, d = 8 gives t
        // = 0.5 and half the opacity. Pixels no point reached hold infinity, which clamps to t = 1
        // and weight 0.
        const float t = std::clamp((d - core) / (r - core), 0.0f, 1.0f);
        w[i] = o * (1.0f - t * t * (3.0f - 2.0f * t));
      }
      const float cx = static_cast<float>(x0 + x) + 0.5f, cy = static_cast<float>(y0 + y) + 0.5f;
      // Both patches are read in full before the image is written, so a source area that overlaps
      // the spot never picks up blended pixels.
      S[i] = image.sample_bilinear(cx + dx, cy + dy);
      O[i] = image.pixels[(y0 + y) * W + x0 + x];
    }
  }
  dist = {};
  if (spot.mode == SpotMode::Fill) {
    std::vector<float> colours(ww * wh * 3);
    std::vector<bool> hole(ww * wh);
    for (std::size_t i = 0; i < ww * wh; ++i) {
      for (int k = 0; k < 3; ++k) colours[i * 3 + k] = O[i][k];
      // Any positive weight makes a pixel part of the hole, so the feathered rim is synthesised
      // too and then blended with the original.
      hole[i] = w[i] > 0.0f;
    }
    inpaint::patchmatch::Params params;
    params.patch_radius = 3;
    params.em_iters = 8;
    params.min_em_iters = 2;
    params.pm_iters = 2;
    params.large_hole = 96;
    params.seed = 1;
    // When the patch search returns nothing, the membrane fill completes the same hole. Either
    // result replaces the samples in S, which for a fill were taken at offset zero.
    auto filled = inpaint::patchmatch::complete(ww, wh, 3, colours, hole, params);
    const std::vector<float> out =
        filled ? std::move(*filled) : inpaint::membrane::membrane_fill(ww, wh, 3, colours, hole);
    for (std::size_t i = 0; i < ww * wh; ++i) S[i] = Rgb{out[i * 3], out[i * 3 + 1], out[i * 3 + 2]};
  } else if (spot.mode == SpotMode::Heal || spot.mode == SpotMode::Remove) {
    Image<Rgb> D = Image<Rgb>::uninitialized(ww, wh);
    Image<float> K = Image<float>::uninitialized(ww, wh);
    for (std::size_t i = 0; i < ww * wh; ++i) {
      // K marks the pixels the spot practically leaves alone. Only there does original minus
      // source describe the surroundings; inside, it would bring the blemish back.
      const float k = w[i] < 0.02f ? 1.0f : 0.0f;
      K.pixels[i] = k;
      for (int c = 0; c < 3; ++c) D.pixels[i][c] = (O[i][c] - S[i][c]) * k;
    }
    const float sigma = std::max(0.6f * r, 1.0f);
    const Image<Rgb> Db = raster::blur::gaussian(D, sigma);
    const Image<float> Kb = raster::blur::gaussian(K, sigma);
    for (std::size_t i = 0; i < ww * wh; ++i) {
      // Dividing by the blurred mask turns the blurred difference into an average over the marked
      // pixels only: 0.05 over 0.25 is a correction of 0.2. The floor avoids dividing by almost
      // nothing deep inside a large spot, where the correction fades out instead.
      const float den = std::max(Kb.pixels[i], 1e-4f);
      for (int c = 0; c < 3; ++c) S[i][c] += Db.pixels[i][c] / den;
    }
  }
  for (std::uint64_t y = 0; y < wh; ++y) {
    for (std::uint64_t x = 0; x < ww; ++x) {
      const std::size_t i = y * ww + x;
      // Pixels without weight are not written at all, so the clamp to zero below cannot alter
      // them.
      if (!(w[i] > 0.0f)) continue;
      Rgb& px = image.pixels[(y0 + y) * W + x0 + x];
      for (int c = 0; c < 3; ++c) px[c] = std::max(O[i][c] + w[i] * (S[i][c] - O[i][c]), 0.0f);
    }
  }
}

// A rectangle in output pixels, kept in doubles so that bounds may lie outside the image until
// clamp_to is called.
struct Rect {
  double x0, y0, x1, y1;
  bool finite() const { return std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1); }
  // The comparisons are strict, so rectangles that merely touch do not overlap.
  bool overlaps(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  void cover(const Rect& o) {
    x0 = std::min(x0, o.x0);
    y0 = std::min(y0, o.y0);
    x1 = std::max(x1, o.x1);
    y1 = std::max(y1, o.y1);
  }
  void clamp_to(double w, double h) {
    x0 = std::clamp(x0, 0.0, w);
    x1 = std::clamp(x1, 0.0, w);
    y0 = std::clamp(y0, 0.0, h);
    y1 = std::clamp(y1, 0.0, h);
  }
  bool too_big() const {
    const double side = static_cast<double>(MAX_WINDOW_SIDE);
    return x1 - x0 > side || y1 - y0 > side;
  }
  bool operator==(const Rect&) const = default;
};

}  // namespace

double radius_px(double size, double scale) {
  // The upper limit applies before scaling and the lower one after, so a negative size ends at one
  // pixel. Both render_spot and the read window use this radius and must keep agreeing.
  const double s = std::isnan(size) ? 0.0 : std::min(size, 2.0);
  return std::max(s * scale, 1.0);
}

void apply(Image<Rgb>& image, const std::vector<Spot>& spots, const geometry::Frame& frame, double scale) {
  if (spots.empty()) return;
  const geom::Affine A = frame.norm_to_out(static_cast<double>(image.width), static_cast<double>(image.height));
  // List order is part of the result: each spot may sample pixels that an earlier one has
  // rewritten.
  for (const Spot& s : spots) render_spot(image, s, A, scale);
}

std::optional<std::vector<Rgb>> ring_stats(const Image<Rgb>& image, float cx, float cy, float r_in, float r_out) {
  const float W = static_cast<float>(image.width), H = static_cast<float>(image.height);
  const float radii[3] = {r_in, (r_in + r_out) / 2.0f, r_out};
  std::vector<Rgb> out;
  out.reserve(72);
  // Angles run outside and radii inside, so index j means the same direction and relative radius
  // in every ring. ranked_sources relies on this when it compares two rings entry by entry.
  for (int a = 0; a < 24; ++a) {
    const float th = (static_cast<float>(a) / 24.0f) * kTwoPi;
    const float c = std::cos(th), s = std::sin(th);
    for (float rad : radii) {
      const float x = cx + rad * c, y = cy + rad * s;
      // Written as a negated range test so that NaN coordinates are rejected too. One point
      // outside discards the whole ring, so a returned ring has all 72 samples.
      if (!(x >= 0.0f && x < W && y >= 0.0f && y < H)) return std::nullopt;
      out.push_back(image.sample_bilinear(x, y));
    }
  }
  return out;
}

std::vector<std::pair<float, float>> ranked_sources(const Image<Rgb>& image, float x, float y, float r) {
  struct Cand {
    float score, dx, dy;
  };
  std::vector<Cand> kept;
  // The ring starts just outside the spot, so it describes the surroundings and not the blemish.
  const auto T = ring_stats(image, x, y, 1.05f * r, 1.6f * r);
  if (!T) return {};
  // m is the mean square-rooted green around the spot, the level that a candidate's interior is
  // compared with below.
  float m = 0.0f;
  for (const Rgb& t : *T) m += sqrt0(t[1]);
  m /= static_cast<float>(T->size());
  // Up to 48 candidates: 16 directions at three distances. Even the nearest, at 2.4 r, is more
  // than two radii away, so its disc does not overlap the spot's.
  for (float k : {2.4f, 3.2f, 4.2f}) {
    for (int i = 0; i < 16; ++i) {
      const float th = static_cast<float>(i) * 0.0625f * kTwoPi;
      const float dx = k * r * std::cos(th), dy = k * r * std::sin(th);
      const auto R = ring_stats(image, x + dx, y + dy, 1.05f * r, 1.6f * r);
      if (!R) continue;
      float score = 0.0f;
      for (std::size_t j = 0; j < T->size(); ++j) {
        for (int c = 0; c < 3; ++c) {
          const float d = sqrt0((*T)[j][c]) - sqrt0((*R)[j][c]);
          score += d * d;
        }
      }
      // The candidate's inside is judged as well, so an area with matching surroundings but a
      // blemish of its own ranks lower. The mean squared deviation is weighted by half the ring
      // size: 0.01 adds 0.5 × 72 × 0.01 = 0.36.
      if (const auto I = ring_stats(image, x + dx, y + dy, 0.2f * r, 0.9f * r)) {
        float acc = 0.0f;
        for (const Rgb& v : *I) {
          const float d = sqrt0(v[1]) - m;
          acc += d * d;
        }
        score += 0.5f * static_cast<float>(T->size()) * (acc / static_cast<float>(I->size()));
      }
      // The largest finite float is the limit; NaN and infinite scores fail the test and never
      // reach the sort.
      if (score < 3.4028235e38f) kept.push_back({score, dx, dy});
    }
  }
  // Stable, so equal scores keep the order of generation, with nearer distances first.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Cand& a, const Cand& b) { return internal::total_less(a.score, b.score); });
  std::vector<std::pair<float, float>> out;
  out.reserve(kept.size());
  for (const Cand& c : kept) out.emplace_back(c.dx, c.dy);
  return out;
}

std::optional<geom::Point> pick_source(const Image<Rgb>& source, const SourceInfo& info,
                                       const develop::settings::DevelopSettings& settings, const Spot& spot,
                                       const std::optional<geom::Point>& avoid) {
  if (spot.points.empty()) return std::nullopt;
  // The crop is applied, so the search sees only the cropped picture and cannot choose a source
  // beyond its edges.
  const geometry::Frame frame = frame_for(source, info, settings, true);
  const auto& rc = frame.crop.rect;
  const double cw = (rc.x1 - rc.x0) * frame.ow, ch = (rc.y1 - rc.y0) * frame.oh;
  const double a = std::max(cw, 1.0) / std::max(ch, 1.0);
  std::uint64_t pw = 512, ph = 512;
  // The long edge gets 512 pixels. An aspect within rounding of square keeps 512 × 512; 1.5 gives
  // 512 × 341 and 0.5 gives 256 × 512. A very thin crop still gets one pixel.
  if (!(511.5 / a <= 512.5 && 512.5 / a >= 511.5)) {
    if (a < 1.0) {
      pw = std::max<std::uint64_t>(to_index(std::round(512.0 * a)), 1);
    } else {
      ph = std::max<std::uint64_t>(to_index(std::round(512.0 / a)), 1);
    }
  }
  const auto proxy = frame.sample(source, pw, ph);
  if (!proxy) return std::nullopt;
  const geom::Affine A = frame.norm_to_out(static_cast<double>(pw), static_cast<double>(ph));
  const geom::Affine B = frame.out_to_norm(static_cast<double>(pw), static_cast<double>(ph));
  const geom::Point c = A.apply(spot.points[0].x, spot.points[0].y);
  const double s = std::isnan(spot.size) ? 0.0 : std::min(spot.size, 2.0);
  // The size is relative to the frame's long edge, while the proxy shows only the crop, hence the
  // factor pw / cw. Size 0.02 on an uncropped 3000 × 2000 frame gives 60 × 512 / 3000 = 10.24
  // proxy pixels.
  const double r = std::max(s * std::max(frame.ow, frame.oh) * static_cast<double>(pw) / cw, 1.0);
  const auto list =
      ranked_sources(*proxy, static_cast<float>(c.x), static_cast<float>(c.y), static_cast<float>(r));
  std::optional<std::pair<float, float>> pick;
  if (!avoid) {
    if (!list.empty()) pick = list.front();
  } else {
    const geom::Point av = A.apply(avoid->x, avoid->y);
    const geom::Point o = A.apply(0.0, 0.0);
    const double ax = av.x - o.x, ay = av.y - o.y;
    for (const auto& [dx, dy] : list) {
      // The first match in ranked order wins. If every candidate lies within r of the avoided
      // offset, there is no pick.
      if (std::hypot(dx - ax, dy - ay) > r) {
        pick = std::pair{dx, dy};
        break;
      }
    }
  }
  if (!pick) return std::nullopt;
  // The offset goes back as the difference of two mapped points, which cancels the translation of
  // B.
  const geom::Point b1 = B.apply(c.x + pick->first, c.y + pick->second);
  const geom::Point b0 = B.apply(c.x, c.y);
  return geom::Point{b1.x - b0.x, b1.y - b0.y};
}

std::optional<PixelWindow> window_for_reads_checked(const develop::settings::DevelopSettings& settings,
                                                    const geometry::Frame& frame, std::uint64_t out_w,
                                                    std::uint64_t out_h, const PixelWindow& window, double scale) {
  std::vector<const develop::settings::BrushStroke*> strokes;
  for (const auto& mask : settings.masks) {
    if (!mask.visible) continue;
    for (const auto& comp : mask.components) {
      if (const auto* brush = comp.shape.get_if<develop::settings::shape::Brush>()) {
        for (const auto& s : brush->strokes) {
          if (s.auto_mask) strokes.push_back(&s);
        }
      }
    }
  }
  // With nothing that reads beyond its own pixel, the window is returned exactly as given.
  if (settings.spots.empty() && strokes.empty()) return window;
  const double W = static_cast<double>(out_w), H = static_cast<double>(out_h);
  const geom::Affine A = frame.norm_to_out(W, H);
  const geom::Point origin = A.apply(0.0, 0.0);
  struct Footprint {
    Rect foot, source;
  };
  std::vector<Footprint> feet;
  for (const Spot& s : settings.spots) {
    if (s.points.empty()) continue;
    const double r = radius_px(s.size, scale);
    // Starts inverted at infinity, so the first point covered sets all four sides.
    Rect F{INFINITY, INFINITY, -INFINITY, -INFINITY};
    const std::size_t np = std::min(s.points.size(), MAX_POINTS);
    for (std::size_t i = 0; i < np; ++i) {
      const geom::Point q = A.apply(s.points[i].x, s.points[i].y);
      F.cover({q.x, q.y, q.x, q.y});
    }
    F = {F.x0 - 2 * r, F.y0 - 2 * r, F.x1 + 2 * r, F.y1 + 2 * r};
    Rect src = F;
    if (s.source_offset) {
      const geom::Point a = A.apply(s.source_offset->x, s.source_offset->y);
      const double dx = a.x - origin.x, dy = a.y - origin.y;
      src = {F.x0 + dx, F.y0 + dy, F.x1 + dx, F.y1 + dy};
    } else {
      // The automatic source is not known here, so the area grows on all sides by 4.2 r, the
      // largest distance ranked_sources tries.
      src = {F.x0 - 4.2 * r, F.y0 - 4.2 * r, F.x1 + 4.2 * r, F.y1 + 4.2 * r};
    }
    if (F.finite() && src.finite()) feet.push_back({F, src});
  }
  const Rect req{static_cast<double>(window.left), static_cast<double>(window.top),
                 static_cast<double>(window.left + window.width), static_cast<double>(window.top + window.height)};
  Rect Q = req;
  for (const auto* stroke : strokes) {
    const masks::BrushDabs D = masks::brush_dabs(*stroke, frame, out_w, out_h);
    if (D.dabs.empty() || D.dabs.size() > masks::MAX_DABS_PER_STROKE) continue;
    const double reach = 2.5 * D.radius;
    for (const geom::Point& c : D.dabs) {
      const Rect d{c.x - reach, c.y - reach, c.x + reach, c.y + reach};
      // Dabs are tested against the requested window, not the growing Q, so one dab cannot pull in
      // the next along the stroke.
      if (d.finite() && d.overlaps(req)) Q.cover(d);
    }
  }
  // Clamping comes before the size check, so parts outside the image do not count towards the
  // limit.
  Q.clamp_to(W, H);
  if (Q.too_big()) return std::nullopt;
  // Spots can chain: the window touches B, whose source lies on A, whose own source must then be
  // read as well. Each round tests against the snapshot in start, and a round that changes Q has
  // reached at least one new spot, so one round more than there are spots is enough to settle.
  for (std::size_t round = 0; round < feet.size() + 1; ++round) {
    const Rect start = Q;
    for (const Footprint& f : feet) {
      if (f.foot.overlaps(start)) {
        Q.cover(f.foot);
        Q.cover(f.source);
      }
    }
    Q.clamp_to(W, H);
    if (Q == start) break;
    if (Q.too_big()) return std::nullopt;
  }
  // Bounds round outwards to cover partly touched pixels, and the comparisons below keep the
  // unsigned subtraction from wrapping on an empty window.
  const std::uint64_t l = to_index(std::floor(Q.x0)), t = to_index(std::floor(Q.y0));
  const std::uint64_t r = to_index(std::ceil(Q.x1)), b = to_index(std::ceil(Q.y1));
  return PixelWindow{l, t, r > l ? r - l : 0, b > t ? b - t : 0}.clamped(out_w, out_h);
}

}  // namespace pipeline::spots
