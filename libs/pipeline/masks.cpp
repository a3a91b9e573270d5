/*
 * Turns mask settings into planes of coverage, with one float for each output pixel. evaluate
 * passes each visible mask to evaluate_one, which gets a plane per component from shape_alpha,
 * combines them in order, and then refines, inverts and scales the result. Inputs carries the
 * frame, the image and the log_l plane that the shape functions share, indexed by output pixel.
 * Brushes also go through BrushCache, which keeps planes by output geometry and stroke list so
 * that only new strokes need painting.
 */
#include "pipeline/masks.hpp"

#include <algorithm>
#include <cfloat>
#include <bit>
#include <cmath>
#include <span>
#include <vector>

#include "base/panic.hpp"
#include "color/perceptual.hpp"
#include "pipeline/colorops.hpp"
#include "pipeline/internal/kernel.hpp"
#include "pipeline/local.hpp"
#include "raster/blur.hpp"

namespace pipeline::masks {

namespace {

using develop::settings::MaskShape;
using internal::smoothstep;
namespace shape = develop::settings::shape;

Plane zeros(const Inputs& in) { return Plane::filled(in.w, in.h, 0.0f); }

// copy_of: a copy of a plane, written by rows over the cores.
Plane copy_of(const Plane& p) {
  auto out = Plane::uninitialized(p.width, p.height);
  raster::par_rows(out.pixels, p.width, [&](std::uint64_t y, std::span<float> row) {
    std::copy_n(p.pixels.data() + y * p.width, row.size(), row.data());
  });
  return out;
}

// for_each_pos fills a plane by rows with f(normalised x, y, pixel x, y).
template <class F>
Plane for_each_pos(const Inputs& in, F&& f) {
  // The plane starts with no defined values, so the loop must write each pixel. Rows may run at
  // the same time, so f must not change shared state.
  auto out = Plane::uninitialized(in.w, in.h);
  const geom::Affine map = in.frame->out_to_norm(static_cast<double>(in.w), static_cast<double>(in.h));
  raster::par_rows(out.pixels, in.w, [&](std::uint64_t y, std::span<float> row) {
    for (std::uint64_t x = 0; x < row.size(); ++x) {
      // The half pixel samples at pixel centres, which keeps a shape in place when the output size
      // changes.
      const geom::Point n = map.apply(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
      row[x] = f(n.x, n.y, x, y);
    }
  });
  return out;
}

// Shapes measure distance in units of this edge so that both axes have the same scale. In a 6000
// by 4000 source, a normalised y of 0.5 becomes 0.333, and circles stay round.
double long_side(const geometry::Frame& f) { return std::max(f.ow, f.oh); }

// Coverage is 1 at the start point and beyond it, and falls to 0 at the end point. t is the
// pixel's projection on the line from start to end, so lines of equal coverage run at right angles
// to it.
Plane linear(const shape::Linear& s, const Inputs& in) {
  const double W = in.frame->ow, H = in.frame->oh, L = long_side(*in.frame);
  const double ax = s.start.x * W / L, ay = s.start.y * H / L;
  const double dx = (s.end.x - s.start.x) * W / L, dy = (s.end.y - s.start.y) * H / L;
  double dd = dx * dx + dy * dy;
  // Prevents a division by zero when both points coincide; t is then 0 and the whole plane gets 1.
  // The negated test catches NaN too.
  if (!(dd > 1e-12)) dd = 1e-12;
  return for_each_pos(in, [&](double nx, double ny, std::uint64_t, std::uint64_t) {
    const double px = nx * W / L, py = ny * H / L;
    const double t = ((px - ax) * dx + (py - ay) * dy) / dd;
    return 1.0f - smoothstep(0.0f, 1.0f, static_cast<float>(t));
  });
}

Plane radial(const shape::Radial& s, const Inputs& in) {
  const double W = in.frame->ow, H = in.frame->oh, L = long_side(*in.frame);
  const double cx = s.center.x * W / L, cy = s.center.y * H / L;
  // Written as a comparison, rather than with max, so that NaN also ends up at the small radius.
  const double rx = s.rx > 1e-6 ? s.rx : 1e-6, ry = s.ry > 1e-6 ? s.ry : 1e-6;
  // Rotating the pixel's offset by minus the angle brings it into the ellipse's own axes, where r
  // below is exactly 1 on the outline.
  const double th = -s.angle * 0.017453292519943295;
  const double co = std::cos(th), si = std::sin(th);
  const float f = static_cast<float>(std::clamp(s.feather / 100.0, 0.0, 1.0));
  // The fade runs inwards from the outline: feather 50 starts it at r = 0.5. The 0.01 floor keeps
  // the two smoothstep edges apart when the feather is 0.
  const float inner = 1.0f - std::max(f, 0.01f);
  return for_each_pos(in, [&](double nx, double ny, std::uint64_t, std::uint64_t) {
    const double dx = nx * W / L - cx, dy = ny * H / L - cy;
    const double xp = dx * co - dy * si, yp = dx * si + dy * co;
    const double r = std::sqrt((xp / rx) * (xp / rx) + (yp / ry) * (yp / ry));
    const float a = 1.0f - smoothstep(inner, 1.0f, static_cast<float>(r));
    return s.invert ? 1.0f - a : a;
  });
}

Plane luminance_range(const shape::LuminanceRange& s, const Inputs& in) {
  const float lo = static_cast<float>(s.lo), hi = static_cast<float>(s.hi);
  // The floors keep each smoothstep from having equal edges, which would divide by zero.
  const float lf = std::max(static_cast<float>(s.lo_feather), 0.001f);
  const float hf = std::max(static_cast<float>(s.hi_feather), 0.001f);
  return in.log_l->map([&](float l) {
    // Maps the range -8..4 to 0..1, so a value of -2 at ev 0 becomes 0.5. lo and hi are compared
    // on this scale, and the feathers lie outside them: lo 0.4 with feather 0.1 rises from 0.3 to
    // 0.4.
    const float y = std::clamp((l + in.ev + 8.0f) / 12.0f, 0.0f, 1.0f);
    return smoothstep(lo - lf, lo, y) * (1.0f - smoothstep(hi, hi + hf, y));
  });
}

// Coverage depends on the distance to the nearest sample. The samples are compared directly with
// the pixel's OKLab value, so they must be in OKLab after the same exposure gain and compression.
Plane color_range(const shape::ColorRange& s, const Inputs& in) {
  const float tol = color_range_tolerance(s.refine);
  const float g = std::exp2(in.ev);
  std::vector<std::array<float, 3>> samples;
  for (const auto& v : s.samples) samples.push_back({float(v[0]), float(v[1]), float(v[2])});
  return in.image->map([&](const Rgb& c) {
    Rgb cp;
    // Squeezes unbounded linear values below 1 before the conversion; after the gain, 1 becomes
    // 0.5 and 3 becomes 0.75.
    for (std::size_t k = 0; k < 3; ++k) cp[k] = c[k] * g / (c[k] * g + 1.0f);
    const Rgb lab = colorops::to_oklab(cp);
    // With no samples this value stays, and the coverage is 0 everywhere.
    float best = FLT_MAX;
    for (const auto& sm : samples) {
      const float da = lab[1] - sm[1], db = lab[2] - sm[2], dl = lab[0] - sm[0];
      // The factor 0.25 sits inside the root, so a lightness difference counts half as much as one
      // in colour.
      best = std::min(best, std::sqrt(da * da + db * db + 0.25f * dl * dl));
    }
    // With refine at 50 the tolerance is 0.045: full coverage up to 0.0225, and none from 0.045
    // on.
    return 1.0f - smoothstep(0.5f * tol, tol, best);
  });
}

// Guesses the sky without a matte by multiplying three cues: bright or blue, not too dark, and
// high in the picture. The final blur hides the per-pixel noise of the guess.
Plane sky_estimate(const Inputs& in) {
  const float g = std::exp2(in.ev);
  Plane p = for_each_pos(in, [&](double, double ny, std::uint64_t x, std::uint64_t y) {
    const std::size_t i = y * in.w + x;
    const Rgb& c = in.image->pixels[i];
    const float le = in.log_l->pixels[i] + in.ev;
    const float bright = smoothstep(0.0f, 1.5f, le);
    // Blue's lead over red as a share of blue, so the cue doesn't depend on brightness; the small
    // term avoids a division by zero in black pixels.
    const float blue = smoothstep(0.0f, 0.3f, std::max((c[2] - c[0]) * g, 0.0f) / (c[2] * g + 1e-4f));
    const float lit = smoothstep(-3.5f, -1.0f, le);
    const float low = smoothstep(0.25f, 0.7f, static_cast<float>(ny));
    // A lit pixel near the top that is neither bright nor blue still gets 0.4. Below ny = 0.7 the
    // last factor is 0, whatever the colour.
    return (0.4f + 0.6f * std::max(bright, blue)) * lit * (1.0f - low);
  });
  return raster::blur::gaussian(p, static_cast<float>(std::max(0.5, 0.01 * in.lout())));
}

// Guesses a subject from position and local contrast: an ellipse just below the middle, at half
// strength where log_l is flat and up to full strength where it differs from its blurred copy.
Plane subject_estimate(const Inputs& in) {
  const Plane m = raster::blur::gaussian(*in.log_l, static_cast<float>(0.03 * in.lout()));
  Plane p = for_each_pos(in, [&](double nx, double ny, std::uint64_t x, std::uint64_t y) {
    const std::size_t i = y * in.w + x;
    // The ellipse fades out at r = 1. Across, that is nx = 0.15 and 0.85, with the full value
    // between 0.29 and 0.71.
    const double dx = (nx - 0.5) / 0.35, dy = (ny - 0.55) / 0.4;
    const float r = static_cast<float>(std::hypot(dx, dy));
    const float centre = 1.0f - smoothstep(0.6f, 1.0f, r);
    const float detail = smoothstep(0.05f, 0.6f, std::abs(in.log_l->pixels[i] - m.pixels[i]));
    return (0.5f + 0.5f * detail) * centre;
  });
  return raster::blur::gaussian(p, static_cast<float>(std::max(0.5, 0.015 * in.lout())));
}

// Brings 8-bit mattes from source space to the output: each is turned upright, averaged down if it
// is much finer than the output, and sampled at the matching position. Where several planes
// overlap, the highest value wins.
Plane matte_alpha(const std::vector<const raster::Image<std::uint8_t>*>& planes, const Inputs& in) {
  Plane P = zeros(in);
  const geometry::Frame& f = *in.frame;
  const geom::Affine to_norm = f.out_to_norm(static_cast<double>(in.w), static_cast<double>(in.h));
  // Output pixel → transformed source position, flips first (the warped
  // sampler's map).
  const geom::Affine warp_map = [&] {
    const geom::Affine c = f.crop.output_to_source(f.ow, f.oh, double(in.w), double(in.h));
    // A flip sends x to w - x, so in a width of 100 the centre 0.5 goes to 99.5.
    const geom::Affine fl{{f.flip_h ? -1.0 : 1.0, 0.0, 0.0, f.flip_v ? -1.0 : 1.0, f.flip_h ? double(in.w) : 0.0,
                           f.flip_v ? double(in.h) : 0.0}};
    const auto& a = c.c;
    const auto& b = fl.c;
    // The matrix product c * fl, with the coefficients stored by columns and the offset last.
    // Swapping the factors would flip after the crop map, in source coordinates.
    return geom::Affine{{a[0] * b[0] + a[2] * b[1], a[1] * b[0] + a[3] * b[1], a[0] * b[2] + a[2] * b[3],
                         a[1] * b[2] + a[3] * b[3], a[0] * b[4] + a[2] * b[5] + a[4], a[1] * b[4] + a[3] * b[5] + a[5]}};
  }();
  for (const auto* src : planes) {
    const raster::Image<std::uint8_t> turned =
        f.orient == geom::Orientation::Normal ? *src : src->oriented(f.orient);
    const std::uint64_t mw = turned.width, mh = turned.height;
    // Matte pixels per output pixel. A matte 3000 wide for a 6000-wide source, shown with a long
    // edge of 1000, gives 0.5 * 6 = 3, so blocks of 3 by 3 are averaged. Sampling it directly
    // would skip pixels and leave jagged edges.
    const double N = (static_cast<double>(mw) / f.ow) * long_side(f) / in.lout();
    std::uint64_t k = 1;
    if (N >= 2.0) k = static_cast<std::uint64_t>(std::clamp(std::floor(N), 1.0, 64.0));
    // Rounded up so that the last columns and rows are kept. A width of 10 with k = 3 gives four
    // blocks, the last averaging a single column.
    const std::uint64_t bw = std::max<std::uint64_t>((mw + k - 1) / k, 1), bh = std::max<std::uint64_t>((mh + k - 1) / k, 1);
    auto B = Plane::uninitialized(bw, bh);
    raster::par_rows(B.pixels, bw, [&](std::uint64_t j, std::span<float> row) {
      for (std::uint64_t i = 0; i < bw; ++i) {
        double sum = 0.0;
        std::uint64_t n = 0;
        for (std::uint64_t y = k * j; y < std::min(k * (j + 1), mh); ++y) {
          for (std::uint64_t x = k * i; x < std::min(k * (i + 1), mw); ++x) {
            sum += turned.pixels[y * mw + x];
            ++n;
          }
        }
        row[i] = n ? static_cast<float>(sum / static_cast<double>(n)) : 0.0f;
      }
    });
    raster::par_rows(P.pixels, in.w, [&](std::uint64_t y, std::span<float> row) {
      for (std::uint64_t x = 0; x < row.size(); ++x) {
        double sx, sy;
        if (f.warp) {
          const auto hit = f.warp->frame(warp_map, x, y);
          // An output pixel with no source position keeps what it has, which is 0 unless an
          // earlier plane covered it.
          if (!hit) continue;
          sx = hit->second.x;
          sy = hit->second.y;
        } else {
          const geom::Point n = to_norm.apply(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
          sx = n.x * f.ow;
          sy = n.y * f.oh;
        }
        const float v = bilinear(B, sx * static_cast<double>(bw) / f.ow, sy * static_cast<double>(bh) / f.oh) / 255.0f;
        // P starts at zero and only rises here, so the order of the planes doesn't matter.
        if (!(v <= row[x])) row[x] = v;
      }
    });
  }
  return P;
}

// Turns segmentation logits into coverage with a sigmoid. A negative edge steepens the sigmoid for
// a harder outline, while a positive one blurs the result.
Plane seg_alpha(const std::optional<develop::segmask::SegMask>& seg,
                const std::vector<develop::segmask::SegMask>& detail, double edge, const Inputs& in) {
  const double e = std::clamp(edge / 100.0, -1.0, 1.0);
  // An edge of -50 gives a gain of 4.5, and -100 gives 8.
  const float gain = e < 0.0 ? static_cast<float>(1.0 - 7.0 * e) : 1.0f;
  std::optional<SegGrid> main;
  if (seg) main = SegGrid::make(*seg);
  std::vector<SegGrid> details;
  // Only the first four detail masks are looked at; one that yields no grid still uses up its
  // place.
  for (std::size_t i = 0; i < detail.size() && i < 4; ++i) {
    if (auto g = SegGrid::make(detail[i])) details.push_back(std::move(*g));
  }
  if (!main && details.empty()) return zeros(in);
  Plane p = for_each_pos(in, [&](double nx, double ny, std::uint64_t, std::uint64_t) {
    std::optional<float> l;
    // A detail grid that covers the point replaces the main one there, even with a lower value.
    // Where details overlap, the largest logit counts.
    for (const SegGrid& d : details) {
      if (nx >= d.rect[0] && nx <= d.rect[2] && ny >= d.rect[1] && ny <= d.rect[3]) {
        const float v = d.logit(nx, ny);
        l = l ? std::max(*l, v) : v;
      }
    }
    // A point without any grid gets -16, which the sigmoid turns into about 1e-7.
    const float lv = l ? *l : (main ? main->logit(nx, ny) : -16.0f);
    return 1.0f / (1.0f + std::exp(-lv * gain));
  });
  // The blur grows with the picture: an edge of 50 at a long edge of 1000 gives a sigma of 10
  // pixels.
  if (e > 0.0) p = raster::blur::gaussian(p, static_cast<float>(std::max(0.5, e * 0.02 * in.lout())));
  return p;
}

// plain_stroke paints one stroke without auto mask into P: each dab adds
// to the stroke's coverage in the dabs' order, and the stroke then joins P
// (max, or erases by it). Rows are independent, so they run over the
// cores, and only the rows and columns the dabs reach are touched; every
// pixel gets the very same arithmetic as a pass over a whole stroke plane.
void plain_stroke(Plane& P, const BrushDabs& D, std::uint64_t w, std::uint64_t h) {
  // x0 and y0 are the first pixels of the dab's box, x1 and y1 lie one past the last, all already
  // cut to the plane.
  struct Dab {
    double x, y;
    std::uint64_t x0, x1, y0, y1;
  };
  std::vector<Dab> dabs;
  dabs.reserve(D.dabs.size());
  // Limits the summed box area of a stroke to a multiple of the plane's area. The sum runs in dab
  // order before any row is painted, so where a stroke is cut doesn't depend on the threads.
  // paint_stroke applies the same limit.
  const double budget = MAX_STROKE_WORK * static_cast<double>(w) * static_cast<double>(h);
  double work = 0.0;
  std::uint64_t bx0 = w, bx1 = 0, by0 = h, by1 = 0;
  for (const geom::Point& d : D.dabs) {
    const double y0 = std::max(0.0, std::floor(d.y - D.radius)), y1 = std::min(double(h), std::ceil(d.y + D.radius));
    const double x0 = std::max(0.0, std::floor(d.x - D.radius)), x1 = std::min(double(w), std::ceil(d.x + D.radius));
    // Skips dabs wholly outside the plane before the casts to unsigned; the negated tests also
    // drop NaN.
    if (!(y1 > y0) || !(x1 > x0)) continue;
    work += (y1 - y0) * (x1 - x0);
    if (work > budget) break;
    const Dab dab{d.x, d.y, static_cast<std::uint64_t>(x0), static_cast<std::uint64_t>(x1), static_cast<std::uint64_t>(y0),
                  static_cast<std::uint64_t>(y1)};
    bx0 = std::min(bx0, dab.x0);
    bx1 = std::max(bx1, dab.x1);
    by0 = std::min(by0, dab.y0);
    by1 = std::max(by1, dab.y1);
    dabs.push_back(dab);
  }
  if (dabs.empty()) return;
  const float hard = static_cast<float>(D.hard), radius = static_cast<float>(D.radius);
  raster::par_rows(P.pixels, w, [&](std::uint64_t y, std::span<float> row) {
    if (y < by0 || y >= by1) return;
    // Each thread reuses its buffer from row to row, so it must be reset to zero every time. It
    // spans only bx0 to bx1, hence the offset in S[x - bx0].
    thread_local std::vector<float> S;
    S.assign(bx1 - bx0, 0.0f);
    bool touched = false;
    for (const Dab& d : dabs) {
      if (y < d.y0 || y >= d.y1) continue;
      // Only the dab's chord of this row can be reached: its columns, with
      // a pixel to spare on each side, are tested one by one.
      const double dy = y + 0.5 - d.y;
      const double room = D.radius * D.radius - dy * dy;
      if (room < 0.0 && dy * dy > (D.radius + 1.0) * (D.radius + 1.0)) continue;
      const double half = std::sqrt(std::max(room, 0.0));
      const double first = std::floor(d.x - 0.5 - half) - 1.0, last = std::ceil(d.x - 0.5 + half) + 2.0;
      // The comparison comes before the cast because first may be negative, which an unsigned type
      // can't hold.
      const std::uint64_t xa = first <= static_cast<double>(d.x0) ? d.x0 : static_cast<std::uint64_t>(first);
      const std::uint64_t xb = last >= static_cast<double>(d.x1) ? d.x1 : static_cast<std::uint64_t>(std::max(last, 0.0));
      for (std::uint64_t x = xa; x < xb; ++x) {
        const double dx = x + 0.5 - d.x;
        // The distance as the square root of the sum of squares: within an
        // ulp of hypot's, which only the last bit of a double could tell.
        const double dist = std::sqrt(dx * dx + dy * dy);
        if (dist > D.radius) continue;
        const float fall = dist <= D.hard ? 1.0f : 1.0f - smoothstep(hard, radius, static_cast<float>(dist));
        float& s = S[x - bx0];
        // Each dab covers a share of what is still open: a flow of 0.5 gives 0.5, then 0.75, then
        // 0.875, until density caps it.
        s = std::min(D.density, s + fall * D.flow * (1.0f - s));
        touched = true;
      }
    }
    if (!touched) return;
    for (std::uint64_t x = bx0; x < bx1; ++x) {
      float& p = row[x];
      const float s = S[x - bx0];
      // Joining by max means two separate strokes of 0.5 stay at 0.5, while dabs within one stroke
      // build up. Erasing scales what is there: 0.8 under 0.5 leaves 0.4.
      p = D.erase ? p * (1.0f - s) : std::max(p, s);
    }
  });
}

// paint_stroke paints one stroke into P: plain strokes through
// plain_stroke, self-masking ones over the whole plane and refined.
void paint_stroke(Plane& P, const develop::settings::BrushStroke& stroke, const Inputs& in) {
  const std::uint64_t w = in.w, h = in.h;
  const BrushDabs D = brush_dabs(stroke, *in.frame, w, h);
  if (!D.auto_mask) {
    plain_stroke(P, D, w, h);
    return;
  }
  Plane S = zeros(in);
  const double budget = MAX_STROKE_WORK * static_cast<double>(w) * static_cast<double>(h);
  double work = 0.0;
  for (const geom::Point& d : D.dabs) {
    // The pixel under the dab's centre is the reference for the auto mask. A centre outside the
    // picture uses the nearest edge pixel. w and h must be at least 1, or the subtraction wraps
    // round.
    const std::uint64_t rx = std::min<std::uint64_t>(w - 1, d.x > 0.0 ? static_cast<std::uint64_t>(d.x) : 0);
    const std::uint64_t ry = std::min<std::uint64_t>(h - 1, d.y > 0.0 ? static_cast<std::uint64_t>(d.y) : 0);
    const float ref_l = in.log_l->pixels[ry * w + rx];
    const Rgb ref_ch = chromaticity(in.image->pixels[ry * w + rx]);
    const double y0 = std::max(0.0, std::floor(d.y - D.radius)), y1 = std::min(double(h), std::ceil(d.y + D.radius));
    const double x0 = std::max(0.0, std::floor(d.x - D.radius)), x1 = std::min(double(w), std::ceil(d.x + D.radius));
    if (!(y1 > y0) || !(x1 > x0)) continue;
    work += (y1 - y0) * (x1 - x0);
    if (work > budget) break;
    for (auto y = static_cast<std::uint64_t>(y0); y < static_cast<std::uint64_t>(y1); ++y) {
      for (auto x = static_cast<std::uint64_t>(x0); x < static_cast<std::uint64_t>(x1); ++x) {
        const double dist = std::hypot(x + 0.5 - d.x, y + 0.5 - d.y);
        if (dist > D.radius) continue;
        const float fall = dist <= D.hard ? 1.0f
                                          : 1.0f - smoothstep(static_cast<float>(D.hard), static_cast<float>(D.radius),
                                                              static_cast<float>(dist));
        const std::size_t i = y * w + x;
        // Pixels unlike the reference take less paint, so the dab thins out or stops at a change
        // of colour or brightness.
        const float a = fall * auto_similarity(chromaticity(in.image->pixels[i]), in.log_l->pixels[i], ref_ch, ref_l);
        float& s = S.pixels[i];
        s = std::min(D.density, s + a * D.flow * (1.0f - s));
      }
    }
  }
  // Makes the stroke follow edges in log_l, over a width that grows with the brush. Taking the
  // larger value afterwards means refining can add coverage but never removes painted coverage.
  const Plane q = guided_cross(*in.log_l, S, static_cast<float>(std::max(1.0, 0.25 * D.radius)), 0.02f);
  for (std::size_t i = 0; i < S.pixels.size(); ++i) S.pixels[i] = std::max(S.pixels[i], q.pixels[i]);
  for (std::size_t i = 0; i < P.pixels.size(); ++i) {
    P.pixels[i] = D.erase ? P.pixels[i] * (1.0f - S.pixels[i]) : std::max(P.pixels[i], S.pixels[i]);
  }
}

// The geometry brush_dabs reads: the output size, the map from normalised
// positions to output pixels and the long edge in output pixels.
BrushCache::Geometry geometry_of(const Inputs& in) {
  BrushCache::Geometry g;
  const geom::Affine map = in.frame->norm_to_out(static_cast<double>(in.w), static_cast<double>(in.h));
  g.bits[0] = in.w;
  g.bits[1] = in.h;
  // Stored as bit patterns so that two geometries match only when exactly equal; a kept plane is
  // then what repainting would give.
  for (std::size_t k = 0; k < 6; ++k) g.bits[2 + k] = std::bit_cast<std::uint64_t>(map.c[k]);
  g.bits[8] = std::bit_cast<std::uint64_t>(in.lout());
  return g;
}

}  // namespace

// The long edge of the uncropped source in output pixels. If the crop is 3000 of 6000 pixels wide
// and the output is 1000 wide, this is 2000, so sizes based on it stay tied to the picture rather
// than the crop.
double Inputs::lout() const {
  const double cw = (frame->crop.rect.x1 - frame->crop.rect.x0) * frame->ow;
  return std::max(frame->ow, frame->oh) * static_cast<double>(w) / cw;
}

void Mattes::push(MatteKind kind, raster::Image<std::uint8_t> plane) {
  // A plane whose pixel count doesn't match its size is dropped without an error, so later code
  // can index it by width and height.
  if (plane.width == 0 || plane.height == 0 || plane.pixels.size() != plane.width * plane.height) return;
  planes_.emplace_back(kind, std::move(plane));
}

std::uint64_t Mattes::bytes() const {
  std::uint64_t n = 0;
  for (const auto& p : planes_) n += p.second.pixels.size();
  return n;
}

// The pointers lead into planes_, so they are valid only while this object exists and its list is
// unchanged.
std::vector<const raster::Image<std::uint8_t>*> Mattes::of(std::initializer_list<MatteKind> kinds) const {
  std::vector<const raster::Image<std::uint8_t>*> out;
  for (const auto& [k, p] : planes_) {
    if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) out.push_back(&p);
  }
  return out;
}

// Picks the mattes that can stand in for a shape. An empty result makes shape_alpha fall back to
// an estimate, for shapes that have one.
std::vector<const raster::Image<std::uint8_t>*> Mattes::for_shape(const MaskShape& s) const {
  auto subject = [&] {
    auto p = of({MatteKind::Person});
    // Without a whole-person matte, the parts together serve as the subject.
    return p.empty() ? of({MatteKind::Skin, MatteKind::Hair, MatteKind::Teeth, MatteKind::Glasses}) : p;
  };
  if (s.get_if<shape::Subject>()) return subject();
  if (s.get_if<shape::Sky>()) return of({MatteKind::Sky});
  if (const auto* people = s.get_if<shape::People>()) {
    auto lower = [](std::string t) {
      for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      return t;
    };
    if (people->parts.empty()) return subject();
    // A name for the whole person anywhere in the list outweighs the single parts, so this is
    // checked before any part is collected.
    for (const auto& part : people->parts) {
      const std::string p = lower(part);
      if (p == "entire person" || p == "entireperson" || p == "person") return subject();
    }
    std::vector<MatteKind> kinds;
    for (const auto& part : people->parts) {
      const std::string p = lower(part);
      const std::pair<const char*, MatteKind> words[] = {
          {"skin", MatteKind::Skin}, {"hair", MatteKind::Hair}, {"teeth", MatteKind::Teeth}, {"glasses", MatteKind::Glasses}};
      for (const auto& [word, kind] : words) {
        // Looks for the word within the name, so "Face Skin" selects skin. Each name gives at most
        // one kind, and names without a known word give none.
        if (p.find(word) != std::string::npos) {
          kinds.push_back(kind);
          break;
        }
      }
    }
    std::vector<const raster::Image<std::uint8_t>*> out;
    for (const auto& [k, plane] : planes_) {
      if (std::find(kinds.begin(), kinds.end(), k) != kinds.end()) out.push_back(&plane);
    }
    return out;
  }
  return {};
}

std::optional<SegGrid> SegGrid::make(const develop::segmask::SegMask& mask) {
  auto logits = mask.logits();
  auto bounds = mask.bounds();
  if (!logits || !bounds) return std::nullopt;
  return SegGrid{std::move(*logits), mask.side, *bounds};
}

// Reads the grid at a normalised position, blending the four nearest cells. The grid covers rect,
// whose two sides must not have zero length.
float SegGrid::logit(double x, double y) const {
  const float n = static_cast<float>(side);
  // Values sit at cell centres, hence the half. With side 4, the middle of rect gives 1.5, halfway
  // between cells 1 and 2; the clamp repeats the outer cells up to the border.
  const float u = std::clamp(static_cast<float>(n * (x - rect[0]) / (rect[2] - rect[0])) - 0.5f, 0.0f, n - 1.0f);
  const float v = std::clamp(static_cast<float>(n * (y - rect[1]) / (rect[3] - rect[1])) - 0.5f, 0.0f, n - 1.0f);
  const std::size_t i0 = internal::index_of(u, side - 1), j0 = internal::index_of(v, side - 1);
  const std::size_t i1 = std::min<std::size_t>(i0 + 1, side - 1), j1 = std::min<std::size_t>(j0 + 1, side - 1);
  const float fu = u - static_cast<float>(i0), fv = v - static_cast<float>(j0);
  auto l = [&](std::size_t i, std::size_t j) {
    const std::size_t k = j * side + i;
    return k < logits.size() ? logits[k] : -16.0f;
  };
  return (1.0f - fv) * ((1.0f - fu) * l(i0, j0) + fu * l(i1, j0)) + fv * ((1.0f - fu) * l(i0, j1) + fu * l(i1, j1));
}

// Coordinates are in the plane's pixels with centres at .5, so x = 1.0 gives the mean of pixels 0
// and 1. Beyond the border the edge pixel repeats. The plane must hold at least one pixel.
float bilinear(const Plane& p, double x, double y) {
  const double w = static_cast<double>(p.width), h = static_cast<double>(p.height);
  // NaN would pass through clamp and huge values don't fit an integer, so both are dealt with
  // before the casts below.
  x = std::clamp(std::isnan(x) ? 0.0 : x, -1.0, w + 1.0) - 0.5;
  y = std::clamp(std::isnan(y) ? 0.0 : y, -1.0, h + 1.0) - 0.5;
  const double fi = std::floor(x), fj = std::floor(y);
  const auto i = static_cast<std::int64_t>(fi), j = static_cast<std::int64_t>(fj);
  const std::int64_t W = static_cast<std::int64_t>(p.width) - 1, H = static_cast<std::int64_t>(p.height) - 1;
  const std::int64_t i0 = std::clamp<std::int64_t>(i, 0, W), i1 = std::clamp<std::int64_t>(i + 1, 0, W);
  const std::int64_t j0 = std::clamp<std::int64_t>(j, 0, H), j1 = std::clamp<std::int64_t>(j + 1, 0, H);
  const float fx = static_cast<float>(x - fi), fy = static_cast<float>(y - fj);
  auto at = [&](std::int64_t a, std::int64_t b) { return p.pixels[static_cast<std::size_t>(b) * p.width + static_cast<std::size_t>(a)]; };
  const float top = at(i0, j0) + (at(i1, j0) - at(i0, j0)) * fx;
  const float bottom = at(i0, j1) + (at(i1, j1) - at(i0, j1)) * fx;
  return top + (bottom - top) * fy;
}

BrushCache::BrushCache(std::size_t entries, std::uint64_t bytes) : max_entries_(entries), max_bytes_(bytes) {}

BrushCache& BrushCache::shared() {
  static BrushCache cache;
  return cache;
}

std::uint64_t BrushCache::strokes_painted() const {
  std::lock_guard lock(mutex_);
  return painted_;
}

// Takes no lock, so keep can call it with mutex_ held. Callers ask first to avoid building a key
// for a plane too large to store.
bool BrushCache::holds(std::uint64_t bytes) const { return max_entries_ > 0 && bytes <= max_bytes_; }

void BrushCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

// Finds the kept plane with the same geometry whose strokes form the longest beginning of the
// list, and returns how many it covers. If A, B is kept and A, B, C is asked for, the answer is 2
// and the caller paints only C.
std::pair<std::shared_ptr<const Plane>, std::size_t> BrushCache::longest(
    const Geometry& at, std::span<const develop::settings::BrushStroke> strokes) {
  std::lock_guard lock(mutex_);
  Entry* best = nullptr;
  for (Entry& e : entries_) {
    if (!(e.at == at) || e.strokes.size() > strokes.size()) continue;
    if (best && e.strokes.size() <= best->strokes.size()) continue;
    // The order must match too, because an erasing stroke acts on what was painted before it.
    if (std::equal(e.strokes.begin(), e.strokes.end(), strokes.begin())) best = &e;
  }
  if (!best) return {nullptr, 0};
  // The higher clock value marks this entry as used last, which keep relies on when it evicts.
  best->used = ++clock_;
  return {best->plane, best->strokes.size()};
}

void BrushCache::keep(const Geometry& at, std::span<const develop::settings::BrushStroke> strokes,
                      std::shared_ptr<const Plane> plane, std::size_t painted) {
  std::lock_guard lock(mutex_);
  painted_ += painted;
  const std::uint64_t size = plane->pixels.size() * sizeof(float);
  if (!holds(size)) return;
  // Another thread may have painted and stored the same strokes meanwhile; the new entry replaces
  // that one instead of counting twice.
  std::erase_if(entries_, [&](const Entry& e) {
    return e.at == at && std::equal(e.strokes.begin(), e.strokes.end(), strokes.begin(), strokes.end());
  });
  auto bytes = [&] {
    std::uint64_t n = 0;
    for (const Entry& e : entries_) n += e.plane->pixels.size() * sizeof(float);
    return n;
  };
  // Drops the least recently used planes until the new one fits by count and by bytes. As holds
  // has passed, it fits an empty cache at worst. An evicted plane lives on for those who share it.
  while (!entries_.empty() && (entries_.size() >= max_entries_ || bytes() + size > max_bytes_)) {
    entries_.erase(std::min_element(entries_.begin(), entries_.end(),
                                    [](const Entry& a, const Entry& b) { return a.used < b.used; }));
  }
  entries_.push_back(Entry{at, {strokes.begin(), strokes.end()}, std::move(plane), ++clock_});
}

namespace {

// kept_brush: the plane of a brush of plain strokes through the cache,
// shared with it (nullptr when a stroke masks itself or the cache cannot
// hold the plane).
std::shared_ptr<const Plane> kept_brush(const shape::Brush& b, const Inputs& in, BrushCache* cache) {
  const std::span<const develop::settings::BrushStroke> strokes(b.strokes);
  if (!cache || strokes.empty() || !cache->holds(in.w * in.h * sizeof(float))) return nullptr;
  // An auto mask stroke depends on the image and log_l, neither of which is in the key, so a kept
  // plane could be stale.
  if (std::any_of(strokes.begin(), strokes.end(), [](const auto& st) { return st.auto_mask; })) return nullptr;
  const BrushCache::Geometry at = geometry_of(in);
  const auto [kept, n] = cache->longest(at, strokes);
  if (kept && n == strokes.size()) return kept;
  // A kept plane is shared and constant, so new strokes are painted on a copy.
  Plane P = kept ? copy_of(*kept) : zeros(in);
  for (std::size_t i = n; i < strokes.size(); ++i) paint_stroke(P, strokes[i], in);
  auto made = std::make_shared<const Plane>(std::move(P));
  // The shorter list stays as an entry of its own, so taking back the last stroke can be answered
  // without painting.
  cache->keep(at, strokes, made, strokes.size() - n);
  return made;
}

}  // namespace

// Caches only the plain strokes before the first auto mask one. For plain, plain, auto, plain the
// first two come from the cache and the last two are painted on each call, in their original
// order.
Plane brush_coverage(const shape::Brush& b, const Inputs& in, BrushCache* cache) {
  const std::span<const develop::settings::BrushStroke> strokes(b.strokes);
  std::size_t plain = 0;
  while (plain < strokes.size() && !strokes[plain].auto_mask) ++plain;
  Plane P;
  std::size_t from = 0;
  if (cache && plain > 0 && cache->holds(in.w * in.h * sizeof(float))) {
    const BrushCache::Geometry at = geometry_of(in);
    const auto [kept, n] = cache->longest(at, strokes.first(plain));
    P = kept ? copy_of(*kept) : zeros(in);
    for (std::size_t i = n; i < plain; ++i) paint_stroke(P, strokes[i], in);
    // Stores a copy because P is still painted on below. Nothing is stored when the cache already
    // covered all the plain strokes.
    if (n < plain) cache->keep(at, strokes.first(plain), std::make_shared<const Plane>(P), plain - n);
    from = plain;
  } else {
    P = zeros(in);
  }
  for (std::size_t i = from; i < strokes.size(); ++i) paint_stroke(P, strokes[i], in);
  return P;
}

float color_range_tolerance(double refine) {
  // Refine 0 gives 0.015, and 100 gives 0.075.
  return static_cast<float>(0.015 + 0.06 * std::clamp(refine / 100.0, 0.0, 1.0));
}

float auto_similarity(const Rgb& ch, float log_l, const Rgb& ref_ch, float ref_l) {
  const float dc = std::sqrt((ch[0] - ref_ch[0]) * (ch[0] - ref_ch[0]) + (ch[1] - ref_ch[1]) * (ch[1] - ref_ch[1]) +
                             (ch[2] - ref_ch[2]) * (ch[2] - ref_ch[2]));
  // Either difference can stop the paint alone: a colour distance of 0.25 or a log_l step of 0.5
  // gives 0. Up to half of that the similarity stays 1.
  const float a = dc / 0.25f, b = (log_l - ref_l) / 0.5f;
  return 1.0f - smoothstep(0.5f, 1.0f, std::sqrt(a * a + b * b));
}

// A guided filter with Gaussian windows: around each pixel, input is fitted as a * guide + b, so
// the smoothed result keeps the guide's edges. Larger eps values smooth more.
Plane guided_cross(const Plane& guide, const Plane& input, float sigma, float eps) {
  if (guide.width != input.width || guide.height != input.height) base::panic("guided_cross: planes of unequal size");
  Plane mI, mp, cIp, cII;
  // Each pair of blurs writes to separate planes and neither needs the other's result, so they can
  // be split. The coefficients below need all four.
  local::two_way([&] { mI = raster::blur::gaussian(guide, sigma); },
                 [&] { mp = raster::blur::gaussian(input, sigma); });
  local::two_way([&] { cIp = raster::blur::gaussian(guide.zip_map(input, [](float g, float v) { return g * v; }), sigma); },
                 [&] { cII = raster::blur::gaussian(guide.map([](float g) { return g * g; }), sigma); });
  auto a = Plane::uninitialized(guide.width, guide.height);
  auto b = Plane::uninitialized(guide.width, guide.height);
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    // Rounding can push the variance just below zero, hence the floor. Where the guide is flat,
    // eps outweighs the variance, a goes to 0 and the output becomes a local mean.
    const float var = std::max(cII.pixels[i] - mI.pixels[i] * mI.pixels[i], 0.0f);
    a.pixels[i] = (cIp.pixels[i] - mI.pixels[i] * mp.pixels[i]) / (var + eps);
    b.pixels[i] = mp.pixels[i] - a.pixels[i] * mI.pixels[i];
  }
  Plane ma, mb;
  local::two_way([&] { ma = raster::blur::gaussian(a, sigma); }, [&] { mb = raster::blur::gaussian(b, sigma); });
  auto q = Plane::uninitialized(guide.width, guide.height);
  for (std::size_t i = 0; i < q.pixels.size(); ++i) {
    q.pixels[i] = internal::clamp01(ma.pixels[i] * guide.pixels[i] + mb.pixels[i]);
  }
  return q;
}

// Adds a point and the dabs that lead up to it, spaced at most a quarter radius apart. False means
// that the point was dropped, and the caller must then keep its old last point.
bool push_dabs(std::vector<geom::Point>& dabs, const std::optional<geom::Point>& last, geom::Point point,
               double radius) {
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) return false;
  if (last) {
    const double d = last->dist(point);
    // A repeated point would add another dab in the same place and so build up paint.
    if (!(d > 1e-6)) return false;
    // With radius 10 the step is 2.5, so a distance of 10 gives n = 4: three dabs between and the
    // point itself.
    double n = std::ceil(d / std::max(0.25 * radius, 0.5));
    if (std::isfinite(n)) n = std::min(n, 1'000'000.0);
    if (n > 1.0) {
      const auto count = static_cast<std::uint64_t>(n);
      for (std::uint64_t i = 1; i < count; ++i) {
        const double t = static_cast<double>(i) / n;
        dabs.push_back({last->x + (point.x - last->x) * t, last->y + (point.y - last->y) * t});
      }
    }
  }
  dabs.push_back(point);
  return true;
}

BrushDabs brush_dabs(const develop::settings::BrushStroke& s, const geometry::Frame& frame, std::uint64_t w,
                     std::uint64_t h) {
  BrushDabs D;
  const geom::Affine map = frame.norm_to_out(static_cast<double>(w), static_cast<double>(h));
  // Filled in just far enough for lout(), which reads the frame and w.
  Inputs in;
  in.frame = &frame;
  in.w = w;
  in.h = h;
  const double lout = in.lout();
  D.radius = std::max(0.5, lout * s.size);
  if (!std::isfinite(D.radius)) D.radius = 0.5;
  // A brush never reaches beyond twice the output's long side.
  D.radius = std::min(D.radius, 2.0 * static_cast<double>(std::max(w, h)) + 0.5);
  std::optional<geom::Point> last;
  for (const auto& p : s.points) {
    if (D.dabs.size() >= MAX_DABS_PER_STROKE) break;
    // Points are held within one picture size of the frame, which bounds the dabs on the way to a
    // far-off point. Non-finite values go through unchanged for push_dabs to reject.
    const geom::Point n{std::isfinite(p.x) ? std::clamp(p.x, -1.0, 2.0) : p.x,
                        std::isfinite(p.y) ? std::clamp(p.y, -1.0, 2.0) : p.y};
    const geom::Point q = map.apply(n.x, n.y);
    if (push_dabs(D.dabs, last, q, D.radius)) last = q;
  }
  // A single long segment can overshoot the limit after the check in the loop, so the excess is
  // cut here.
  if (D.dabs.size() > MAX_DABS_PER_STROKE) D.dabs.resize(MAX_DABS_PER_STROKE);
  // The radius of the full-strength core: feather 0 makes it the whole dab, and 100 leaves only
  // the centre.
  D.hard = (1.0 - std::clamp(s.feather / 100.0, 0.0, 1.0)) * D.radius;
  D.flow = static_cast<float>(std::clamp(s.flow / 100.0, 0.0, 1.0));
  D.density = static_cast<float>(std::clamp(s.density / 100.0, 0.0, 1.0));
  D.erase = s.erase;
  D.auto_mask = s.auto_mask;
  return D;
}

Plane shape_alpha(const MaskShape& s, const Inputs& in) {
  // Real mattes come before the estimates further down, which are reached only when no matching
  // plane exists.
  if (in.mattes && (s.get_if<shape::Subject>() || s.get_if<shape::Sky>() || s.get_if<shape::People>())) {
    const auto planes = in.mattes->for_shape(s);
    if (!planes.empty()) return matte_alpha(planes, in);
  }
  if (const auto* b = s.get_if<shape::Brush>()) return brush_coverage(*b, in, &BrushCache::shared());
  if (const auto* l = s.get_if<shape::Linear>()) return linear(*l, in);
  if (const auto* r = s.get_if<shape::Radial>()) return radial(*r, in);
  if (const auto* c = s.get_if<shape::ColorRange>()) return color_range(*c, in);
  if (const auto* lr = s.get_if<shape::LuminanceRange>()) return luminance_range(*lr, in);
  if (s.get_if<shape::Subject>() || s.get_if<shape::People>()) return subject_estimate(in);
  if (s.get_if<shape::Sky>()) return sky_estimate(in);
  if (s.get_if<shape::Background>()) {
    // Goes back through this function so that the background is the exact complement of the
    // subject, whether that comes from mattes or the estimate.
    Plane p = shape_alpha(MaskShape(shape::Subject{}), in);
    for (float& v : p.pixels) v = 1.0f - v;
    return p;
  }
  if (const auto* o = s.get_if<shape::Object>()) {
    // Once segmentation data is present it decides alone: if no grid can be made from it the
    // result is zero, not the estimate.
    if (o->seg || !o->detail.empty()) return seg_alpha(o->seg, o->detail, o->edge, in);
    if (!o->hint.empty()) return subject_estimate(in);
    return zeros(in);
  }
  if (const auto* pr = s.get_if<shape::Prompt>()) {
    if (pr->seg || !pr->detail.empty()) return seg_alpha(pr->seg, pr->detail, pr->edge, in);
    return zeros(in);
  }
  return zeros(in);
}

// Produces the final plane of one mask. The order matters: refining works on the combined
// coverage, inverting follows, and the amount scales last, so an inverted mask at amount 50 peaks
// at 0.5.
Evaluated evaluate_one(const develop::settings::Mask& mask, const Inputs& in) {
  using develop::settings::MaskOp;
  const float k = static_cast<float>(mask.adjust.amount / 100.0);
  const bool scaled = std::abs(k - 1.0f) > 1e-6f;
  // A mask of one brush component that nothing refines, inverts or scales
  // is that brush's plane: the kept coverage itself.
  if (mask.components.size() == 1 && !(mask.refine > 0.0) && !mask.invert && !scaled) {
    const auto& comp = mask.components.front();
    const auto* b = comp.shape.get_if<shape::Brush>();
    // Intersect is left out because, as the first operation, it multiplies an empty plane and
    // gives zero rather than the brush.
    if (b && !comp.invert && comp.op != MaskOp::Intersect) {
      if (auto kept = kept_brush(*b, in, &BrushCache::shared())) return Evaluated{mask.id, std::move(kept), mask.adjust};
    }
  }
  // Zeros are needed only when there is nothing to take over: no components, or a first one that
  // intersects. Otherwise the first component's plane is moved in.
  Plane a = mask.components.empty() || mask.components.front().op == MaskOp::Intersect ? zeros(in) : Plane{};
  bool first = true;
  for (const auto& comp : mask.components) {
    Plane c = shape_alpha(comp.shape, in);
    if (comp.invert) {
      for (float& v : c.pixels) v = 1.0f - v;
    }
    const std::size_t n = std::min(a.pixels.size(), c.pixels.size());
    // The first component becomes the base whether it adds or subtracts, since there is nothing
    // before it to act on.
    if (first && comp.op != MaskOp::Intersect) {
      a = std::move(c);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const float cv = c.pixels[i];
        float& av = a.pixels[i];
        switch (comp.op) {
          case MaskOp::Add:
            if (!std::isnan(cv)) av = std::max(av, cv);
            break;
          case MaskOp::Subtract:
            // Subtracting scales instead of taking a difference, so 0.8 minus a coverage of 0.25
            // leaves 0.6 and the result can't drop below 0.
            av = av * (1.0f - cv);
            break;
          case MaskOp::Intersect:
            av = av * cv;
            break;
        }
      }
    }
    first = false;
  }
  if (mask.refine > 0.0) {
    const double s = std::min(1.0, mask.refine / 100.0);
    const double L = static_cast<double>(in.frame->output_long(in.w, in.h));
    // At refine 25 and a long edge of 2000, sigma is 2000 * 0.04 * 0.25 = 20, and the filtered
    // plane is blended in with weight sqrt(0.25) = 0.5.
    const float sigma = static_cast<float>(std::max(1.0, L * 0.04 * s));
    const Plane q = guided_cross(*in.log_l, a, sigma, 0.02f);
    const float k = static_cast<float>(std::sqrt(s));
    for (std::size_t i = 0; i < a.pixels.size(); ++i) a.pixels[i] = a.pixels[i] + (q.pixels[i] - a.pixels[i]) * k;
  }
  if (mask.invert) {
    for (float& v : a.pixels) v = 1.0f - v;
  }
  if (scaled) {
    for (float& v : a.pixels) v *= k;
  }
  return Evaluated{mask.id, std::make_shared<const Plane>(std::move(a)), mask.adjust};
}

// Tells whether evaluating these masks may need log_l. It must agree with the shape functions: an
// unlisted shape counts as a reader, so a new one is covered until it is added here.
bool reads_log_l(const std::vector<develop::settings::Mask>& masks) {
  for (const auto& m : masks) {
    if (!m.visible || m.components.empty()) continue;
    if (m.refine > 0.0 || !std::isfinite(static_cast<float>(m.adjust.amount / 100.0))) return true;
    for (const auto& c : m.components) {
      const MaskShape& s = c.shape;
      if (s.get_if<shape::Linear>() || s.get_if<shape::Radial>() || s.get_if<shape::ColorRange>()) continue;
      const auto* b = s.get_if<shape::Brush>();
      // Plain strokes are painted from geometry alone, while an auto mask stroke compares log_l
      // under each dab.
      if (b && std::none_of(b->strokes.begin(), b->strokes.end(), [](const auto& st) { return st.auto_mask; })) continue;
      return true;
    }
  }
  return false;
}

// Keeps the masks' order but leaves out hidden and empty ones, so positions may differ from the
// input; match results to masks by id.
std::vector<Evaluated> evaluate(const std::vector<develop::settings::Mask>& masks, const Inputs& in) {
  std::vector<Evaluated> out;
  for (const auto& m : masks) {
    if (m.visible && !m.components.empty()) out.push_back(evaluate_one(m, in));
  }
  return out;
}

}  // namespace pipeline::masks
