/*
 * Turns develop settings into a Frame and uses that frame to resample a source image to the
 * requested output size. Frame::with_lens settles the oriented size, crop, flips and optional
 * warp; sample_plan then chooses between passing pixels through, one bilinear pass and a warped
 * pass, with or without shrinking the image first. sample carries the plan out after checking its
 * memory needs, and sample_from avoids a copy when the plan changes nothing. The remaining members
 * convert points between output, transformed and corrected positions using the same crop, flip and
 * perspective data, so a change to the order of the maps must be made in the sampling code and in
 * these helpers alike.
 */
#include "pipeline/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geom/homography.hpp"
#include "pipeline/internal/text.hpp"
#include "pipeline/transform.hpp"
#include "pipeline/upright.hpp"
#include "raster/resample.hpp"

namespace pipeline::geometry {

namespace {

using geom::Affine;
using geom::Point;
using geom::homography::Homography;
using raster::Image;
using raster::Rgb;

constexpr double kPi = 3.14159265358979323846;

// then(a, b): the map that applies b first, then a.
Affine then(const Affine& a, const Affine& b) {
  // Coefficients are stored by column: x' = c[0]x + c[2]y + c[4] and y' = c[1]x + c[3]y + c[5].
  // The last two entries send b's translation through a before adding a's own.
  const auto& x = a.c;
  const auto& y = b.c;
  return Affine{{x[0] * y[0] + x[2] * y[1], x[1] * y[0] + x[3] * y[1], x[0] * y[2] + x[2] * y[3],
                 x[1] * y[2] + x[3] * y[3], x[0] * y[4] + x[2] * y[5] + x[4], x[1] * y[4] + x[3] * y[5] + x[5]}};
}

bool is_identity(const Homography& h) { return h == Homography::identity(); }

// round_size: the nearest integer, halves away from zero, negative to 0,
// saturating, then at least 1.
std::uint64_t round_size(double v) {
  // The negated test also catches NaN, which would pass a plain v <= 0 check and reach the cast.
  if (!(v > 0.0)) return 1;
  const double r = std::round(v);
  // The literal rounds to 2^64 as a double, so values from there up must not reach the cast, whose
  // result would be undefined.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(r), 1);
}

// Unlike round_size this truncates and may return 0: 1600.7 gives 1600, and NaN or a negative
// value gives 0.
std::uint64_t saturate_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// A mirrored axis maps x to out_w - x, so pixel centres land on pixel centres: with a width of
// 400, 0.5 goes to 399.5.
Affine flip_map(bool fh, bool fv, double out_w, double out_h) {
  return Affine{{fh ? -1.0 : 1.0, 0.0, 0.0, fv ? -1.0 : 1.0, fh ? out_w : 0.0, fv ? out_h : 0.0}};
}

// NaN counts as nonzero here, while -0.0 counts as zero.
bool nonzero(double v) { return !(v == 0.0); }

}  // namespace

Frame Frame::with_lens(std::uint64_t src_w, std::uint64_t src_h, const develop::settings::DevelopSettings& settings,
                       bool apply_crop, const std::optional<develop::settings::EmbeddedLens>& lens) {
  Frame f;
  f.src_w = src_w;
  f.src_h = src_h;
  f.orient = settings.orientation;
  // A quarter turn exchanges the sides, so a 4000 × 3000 source gives ow = 3000 and oh = 4000. The
  // crop, warp and perspective below work in this oriented size.
  const bool swap = geom::orientation_swaps_dims(f.orient);
  f.ow = static_cast<double>(swap ? src_h : src_w);
  f.oh = static_cast<double>(swap ? src_w : src_h);
  // Without the crop the full default rectangle is used, yet the flips still apply.
  f.crop = apply_crop ? settings.crop.geometry : geom::crop::CropGeometry{};
  f.flip_h = settings.crop.flip_h;
  f.flip_v = settings.crop.flip_v;

  // The lens data arrives in the stored orientation, but the warp runs on the oriented image, so
  // it has to be turned along with the pixels.
  std::optional<develop::settings::EmbeddedLens> oriented;
  if (lens) {
    oriented = optics::reorient_lens(*lens, f.orient, static_cast<double>(src_w), static_cast<double>(src_h));
  }

  optics::Warp wp;
  wp.w = f.ow;
  wp.h = f.oh;
  const auto& o = settings.optics;
  if (settings.section_enabled("optics")) {
    // Slider values become model coefficients: a distortion of 50 gives k1 = -0.1, a vignetting of
    // 40 gives 0.6 stops, and a midpoint of 50 gives a power of 4. Green gets no lateral shift;
    // red and blue move relative to it.
    wp.k1 = o.distortion * -0.2 / 100.0;
    wp.vig_stops = o.vignetting * 1.5 / 100.0;
    wp.vig_power = 1.0 + 6.0 * std::clamp(o.vignetting_midpoint / 100.0, 0.0, 1.0);
    wp.ca = {o.ca_red * 0.003 / 100.0, 0.0, o.ca_blue * 0.003 / 100.0};
    if (oriented && o.lens_profile) {
      wp.lens = oriented;
      wp.lens_dist = std::clamp(o.profile_distortion / 100.0, 0.0, 2.0);
      wp.lens_vig = std::clamp(o.profile_vignetting / 100.0, 0.0, 2.0);
    }
  }
  if (settings.section_enabled("geometry")) {
    const Homography m = transform::manual(settings);
    const Homography u = upright::homography(settings, f.ow, f.oh);
    const Homography h = m.mul(u);
    if (!is_identity(h)) {
      // persp and persp_inv are set together or not at all. A product without an inverse leaves
      // both at their defaults, because sampling runs backwards and needs the inverse.
      if (auto inv = h.inverse()) {
        wp.persp = h;
        wp.persp_inv = *inv;
      }
    }
  }
  // A profile whose strength is 0, or which carries no matching data, must not attach a warp by
  // itself.
  const bool lens_geometry = wp.lens && nonzero(wp.lens_dist) && (wp.lens->warp || wp.lens->has_stages());
  const bool lens_vignette = wp.lens && nonzero(wp.lens_vig) && wp.lens->vignette;
  const bool attach = !is_identity(wp.persp) || nonzero(wp.k1) || nonzero(wp.ca[0]) || nonzero(wp.ca[2]) ||
                      nonzero(wp.vig_stops) || lens_geometry || lens_vignette;
  // Leaving warp empty when nothing has an effect lets sample_plan pick the cheaper Identity or
  // Bilinear mode.
  if (attach) f.warp = wp;
  // This has to come last, since it reads both the crop and the attached warp. A warp that only
  // changes brightness cannot push the border outside, so the crop stays as set.
  if (apply_crop && settings.geometry.constrain_crop && f.warp && f.warp->moves_pixels()) f.constrain_to_image();
  return f;
}

void Frame::constrain_to_image() {
  if (!warp) return;
  // With an output size of 1 × 1 the crop becomes the unit square, so a crop scaled by s about its
  // centre is the square of side s around (0.5, 0.5).
  const Affine a = crop.output_to_source(ow, oh, 1.0, 1.0);
  // Checks 49 points along each of the four edges, using the green channel's path. The tolerance
  // is a millionth of the size, 0.0004 px on a width of 400, so that rounding does not reject a
  // border lying exactly on the edge. A NaN position fails the comparisons and counts as outside.
  auto inside = [&](double s) {
    auto ok = [&](double u, double v) {
      const Point t = a.apply(u, v);
      const Point p = warp->to_source(1, t);
      return p.x >= -0.000001 * ow && p.x <= 1.000001 * ow && p.y >= -0.000001 * oh && p.y <= 1.000001 * oh;
    };
    for (int i = 0; i <= 48; ++i) {
      const double t = i / 48.0 - 0.5;
      if (!ok(0.5 + t * s, 0.5 - 0.5 * s)) return false;
      if (!ok(0.5 + t * s, 0.5 + 0.5 * s)) return false;
      if (!ok(0.5 - 0.5 * s, 0.5 + t * s)) return false;
      if (!ok(0.5 + 0.5 * s, 0.5 + t * s)) return false;
    }
    return true;
  };
  // A crop that already fits is left bit for bit unchanged.
  if (inside(1.0)) return;
  double lo = 0.0;
  double hi = 1.0;
  // Bisection: lo is 0 or a scale that passed, hi one that failed. Thirty halvings narrow the gap
  // to about 1e-9.
  for (int i = 0; i < 30; ++i) {
    const double mid = (lo + hi) * 0.5;
    if (inside(mid)) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // The floor keeps the crop from collapsing to nothing; when it takes effect, the border may
  // still map outside the image.
  const double s = std::max(lo, 0.02);
  geom::Rect& r = crop.rect;
  const double cx = (r.x0 + r.x1) * 0.5;
  const double cy = (r.y0 + r.y1) * 0.5;
  const double hw = s * (r.x1 - r.x0) * 0.5;
  const double hh = s * (r.y1 - r.y0) * 0.5;
  r = geom::Rect{cx - hw, cy - hh, cx + hw, cy + hh};
}

SamplePlan Frame::sample_plan(std::uint64_t sw, std::uint64_t sh, std::uint64_t out_w, std::uint64_t out_h) const {
  const bool swap = geom::orientation_swaps_dims(orient);
  const std::uint64_t w = swap ? sh : sw;
  const std::uint64_t h = swap ? sw : sh;
  SamplePlan plan;
  plan.oriented_w = w;
  plan.oriented_h = h;
  // Source pixels per output pixel, taken from the crop's width alone. For 4000 px, an output of
  // 3200 gives exactly 1.25 and is not reduced, while 3199 gives about 1.2504 and is. The whole
  // oriented image is shrunk, not just the crop, so the later maps only need a scale.
  const double ratio = (crop.rect.x1 * ow - crop.rect.x0 * ow) / static_cast<double>(out_w);
  if (ratio > 1.25) {
    plan.reduce = true;
    plan.work_w = round_size(static_cast<double>(w) / ratio);
    plan.work_h = round_size(static_cast<double>(h) / ratio);
  } else {
    plan.work_w = w;
    plan.work_h = h;
  }
  // The true ratio after rounding, separately for each axis, as work_w and work_h are rounded on
  // their own and need not match 1 / ratio.
  plan.scale = {static_cast<double>(plan.work_w) / static_cast<double>(w),
                static_cast<double>(plan.work_h) / static_cast<double>(h)};
  const Affine F = flip_map(flip_h, flip_v, static_cast<double>(out_w), static_cast<double>(out_h));
  const Affine C = crop.output_to_source(ow, oh, static_cast<double>(out_w), static_cast<double>(out_h));
  if (!warp) {
    const bool whole = crop.angle == 0.0 && crop.rect == geom::Rect{0.0, 0.0, 1.0, 1.0} && !flip_h && !flip_v;
    // Identity also covers a plain downscale: 4000 × 3000 to 2000 × 1500 reduces to the output
    // size, and the reduced image is the result.
    if (whole && plan.work_w == out_w && plan.work_h == out_h) {
      plan.mode = SampleMode::Identity;
    } else {
      plan.mode = SampleMode::Bilinear;
      const Affine S{{plan.scale[0], 0.0, 0.0, plan.scale[1], 0.0, 0.0}};
      // Applied right to left: undo the flip, go through the crop to full-size oriented pixels,
      // then scale down to the working image.
      plan.map = then(S, then(C, F));
    }
  } else {
    plan.mode = SampleMode::Warped;
    // The scale is left out because the warp expects full-size oriented positions; sample applies
    // it after the warp.
    plan.map = then(C, F);
  }
  return plan;
}

std::expected<Image<Rgb>, Error> Frame::sample_from(Image<Rgb>&& source, std::uint64_t out_w,
                                                    std::uint64_t out_h) const {
  const std::uint64_t w = std::max<std::uint64_t>(out_w, 1), h = std::max<std::uint64_t>(out_h, 1);
  // The plan's mode does not reflect a turn, so the orientation is tested here. Empty sources are
  // kept away from sample_plan, which divides by their size.
  if (source.width != 0 && source.height != 0 && orient == geom::Orientation::Normal) {
    const SamplePlan plan = sample_plan(source.width, source.height, w, h);
    if (plan.mode == SampleMode::Identity && !plan.reduce) {
      // The size limit is checked before the move, so a refused call still leaves the source with
      // its pixels.
      if (auto ok = check_buffers(w, h, 0, 0); !ok) return std::unexpected(ok.error());
      return std::move(source);
    }
  }
  return sample(source, out_w, out_h);
}

std::expected<Image<Rgb>, Error> Frame::sample(const Image<Rgb>& source, std::uint64_t out_w,
                                               std::uint64_t out_h) const {
  out_w = std::max<std::uint64_t>(out_w, 1);
  out_h = std::max<std::uint64_t>(out_h, 1);
  if (source.width == 0 || source.height == 0) {
    if (auto ok = check_buffers(out_w, out_h, sizeof(Rgb)); !ok) return std::unexpected(ok.error());
    return Image<Rgb>::filled(out_w, out_h, BLANK);
  }
  const SamplePlan plan = sample_plan(source.width, source.height, out_w, out_h);
  // The most bytes alive at once: the oriented copy, the resize's
  // intermediate pass and the reduced image while reducing; the working
  // image and the output while sampling.
  if (plan.reduce) {
    if (auto ok = raster::check_size(plan.work_w, plan.oriented_h); !ok) {
      return std::unexpected(Error(Error::Kind::TooLarge));
    }
  }
  const std::uint64_t px = sizeof(Rgb);
  const std::uint64_t oriented_px = orient != geom::Orientation::Normal ? plan.oriented_w * plan.oriented_h : 0;
  const std::uint64_t reduced_px = plan.reduce ? plan.work_w * plan.work_h : 0;
  const std::uint64_t between_px = plan.reduce ? plan.work_w * plan.oriented_h : 0;
  const std::uint64_t work_px = plan.reduce ? reduced_px : oriented_px;
  const std::uint64_t out_px = plan.mode == SampleMode::Identity ? 0 : out_w * out_h;
  // Two stages compete for the peak. Reducing an unturned 4000 × 3000 image to 2000 × 1500 holds
  // 6M pixels of intermediate pass and 3M of result, 9M in all, against 3M while returning it. The
  // caller's source is not counted.
  const std::uint64_t peak_px = std::max(oriented_px + between_px + reduced_px, work_px + out_px);
  if (auto ok = check_buffers(out_w, out_h, 0, peak_px * px); !ok) return std::unexpected(ok.error());

  std::optional<Image<Rgb>> oriented_copy;
  if (orient != geom::Orientation::Normal) oriented_copy = source.oriented(orient);
  const Image<Rgb>& oriented = oriented_copy ? *oriented_copy : source;

  std::optional<Image<Rgb>> reduced;
  if (plan.reduce) {
    auto r = raster::resample::resize(oriented, plan.work_w, plan.work_h, raster::resample::Kernel::Mitchell);
    if (!r) return std::unexpected(Error(Error::Kind::TooLarge));
    reduced = std::move(*r);
    // Frees the turned copy before the output is allocated, as the peak estimate assumes. From
    // here on `oriented` may dangle, so only `work` may be read.
    oriented_copy.reset();
  }
  const Image<Rgb>& work = reduced ? *reduced : oriented;

  if (plan.mode == SampleMode::Identity) {
    if (reduced) return std::move(*reduced);
    if (oriented_copy) return std::move(*oriented_copy);
    return source;
  }

  // The pixels start out uninitialised, so both loops below must write every one of them,
  // including blank ones.
  auto out = Image<Rgb>::uninitialized(out_w, out_h);
  const Affine map = plan.map;
  if (plan.mode == SampleMode::Bilinear) {
    raster::par_rows(out.pixels, out_w, [&](std::uint64_t y, std::span<Rgb> row) {
      for (std::uint64_t x = 0; x < row.size(); ++x) {
        const Point p = map.apply(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
        row[x] = work.sample_bilinear(static_cast<float>(p.x), static_cast<float>(p.y));
      }
    });
    return out;
  }

  const optics::Warp& wp = *warp;
  const bool per_channel = wp.per_channel();
  const bool gain_on = wp.gain_varies();
  const double sx = plan.scale[0];
  const double sy = plan.scale[1];
  raster::par_rows(out.pixels, out_w, [&](std::uint64_t y, std::span<Rgb> row) {
    for (std::uint64_t x = 0; x < row.size(); ++x) {
      // The hit pairs the corrected position c with the source position s, both in full-size
      // oriented pixels; sx and sy bring s into the working image.
      const auto hit = wp.frame(map, x, y);
      if (!hit) {
        row[x] = BLANK;
        continue;
      }
      const auto& [c, s] = *hit;
      Rgb v = work.sample_bilinear(static_cast<float>(sx * s.x), static_cast<float>(sy * s.y));
      // Green stays from the first read. Red and blue are read again at their own positions,
      // derived from the shared corrected point.
      if (per_channel) {
        const Point r = wp.corrected_to_source_real(0, c);
        const Point b = wp.corrected_to_source_real(2, c);
        v[0] = work.sample_bilinear(static_cast<float>(sx * r.x), static_cast<float>(sy * r.y))[0];
        v[2] = work.sample_bilinear(static_cast<float>(sx * b.x), static_cast<float>(sy * b.y))[2];
      }
      // The gain comes last and uses one position for all three channels, so it changes brightness
      // without shifting colour.
      if (gain_on) {
        const float g = wp.gain(s);
        v = {v[0] * g, v[1] * g, v[2] * g};
      }
      row[x] = v;
    }
  });
  return out;
}

Affine Frame::out_to_norm(double out_w, double out_h) const {
  const Affine F = flip_map(flip_h, flip_v, out_w, out_h);
  const Affine C = crop.output_to_source(ow, oh, out_w, out_h);
  const Affine N{{1.0 / ow, 0.0, 0.0, 1.0 / oh, 0.0, 0.0}};
  return then(N, then(C, F));
}

Affine Frame::norm_to_out(double out_w, double out_h) const {
  // A crop with no area has no inverse, and the identity is returned instead of an error.
  return out_to_norm(out_w, out_h).inverse().value_or(Affine::identity());
}

std::uint64_t Frame::output_long(std::uint64_t out_w, std::uint64_t out_h) const {
  if (view) {
    const double a = view->full_w, b = view->full_h;
    // With a view, the long side belongs to the full frame, not the rendered window. One NaN side
    // yields to the other; if both are NaN the result is 0.
    const double m = std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b));
    return saturate_u64(m);
  }
  return std::max(out_w, out_h);
}

std::array<Point, 4> Frame::crop_quad_norm() const {
  // The turn is done in pixels, since rotating normalised coordinates would skew the quad whenever
  // ow and oh differ. Flips and warp play no part in it.
  const Affine r = Affine::rotate_about(crop.angle * -kPi / 180.0, ow / 2.0, oh / 2.0);
  const auto& q = crop.rect;
  const Point corners[4] = {{q.x0 * ow, q.y0 * oh}, {q.x1 * ow, q.y0 * oh}, {q.x1 * ow, q.y1 * oh}, {q.x0 * ow, q.y1 * oh}};
  std::array<Point, 4> out;
  for (int i = 0; i < 4; ++i) {
    const Point p = r.apply(corners[i].x, corners[i].y);
    out[static_cast<std::size_t>(i)] = {p.x / ow, p.y / oh};
  }
  return out;
}

Point Frame::corrected_to_transformed(Point uv) const {
  if (!warp) return uv;
  Point p{uv.x * ow, uv.y * oh};
  if (!is_identity(warp->persp)) {
    const double cx = warp->w / 2.0;
    const double cy = warp->h / 2.0;
    // The perspective works on centred coordinates in units of half the longer side: on 4000 ×
    // 3000 the corner (0, 0) becomes (-1, -0.75). The scaling is undone after the homography.
    const double l = (std::isnan(warp->h) ? warp->w : std::max(warp->w, warp->h)) / 2.0;
    const Point q = warp->persp.apply((p.x - cx) / l, (p.y - cy) / l);
    p = {q.x * l + cx, q.y * l + cy};
  }
  return {p.x / ow, p.y / oh};
}

Point Frame::transformed_to_corrected(Point uv) const {
  if (!warp) return uv;
  const Point p = warp->to_corrected({uv.x * ow, uv.y * oh});
  return {p.x / ow, p.y / oh};
}

std::string to_string(const Frame& f) {
  using internal::num;
  std::string s = "Frame { src_w: " + std::to_string(f.src_w) + ", src_h: " + std::to_string(f.src_h) +
                  ", orient: " + std::string(geom::orientation_name(f.orient)) + ", ow: " + num(f.ow) +
                  ", oh: " + num(f.oh) + ", crop: CropGeometry { rect: Rect { x0: " + num(f.crop.rect.x0) +
                  ", y0: " + num(f.crop.rect.y0) + ", x1: " + num(f.crop.rect.x1) + ", y1: " + num(f.crop.rect.y1) +
                  " }, angle: " + num(f.crop.angle) + " }, flip_h: " + (f.flip_h ? "true" : "false") +
                  ", flip_v: " + (f.flip_v ? "true" : "false") + ", warp: ";
  s += f.warp ? "Some(" + optics::to_string(*f.warp) + ")" : std::string("None");
  s += ", view: ";
  if (f.view) {
    s += "Some(ViewWindow { x: " + num(f.view->x) + ", y: " + num(f.view->y) + ", full_w: " + num(f.view->full_w) +
         ", full_h: " + num(f.view->full_h) + " })";
  } else {
    s += "None";
  }
  return s + " }";
}

}  // namespace pipeline::geometry
