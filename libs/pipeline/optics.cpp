/*
 * Runs one mapping formula from the internal helpers on doubles for single points and on intervals
 * for blocks, and derives from a Warp's settings which work it calls for. An output pixel goes
 * through the caller's affine map, then to_corrected, then corrected_to_source_real; frame tests
 * the green result against the image, and covers and block_coverage give that same answer for a
 * pixel or a block. gain stands apart and takes a source position. Orientation changes are reduced
 * to one optional mirror followed by quarter turns, which move both centres and tangential terms.
 * The rest packs a warp into GPU words and prints it.
 */
#include "pipeline/optics.hpp"

#include <bit>
#include <cmath>
#include <string>

#include "base/panic.hpp"
#include "geom/real.hpp"
#include "pipeline/internal/text.hpp"
#include "pipeline/internal/warp_math.hpp"

namespace pipeline::optics {

namespace {

using geom::Point;
using geom::real::Interval;
using internal::nonzero;
using internal::P;

void check_channel(int channel) {
  if (channel < 0 || channel > 2) base::panic("warp: channel index out of range: " + std::to_string(channel));
}

// Both ends are inclusive, so for w = 100 an x of -0.5 or 100.5 still counts. A NaN coordinate
// fails its comparisons and is reported as not covered.
bool covered(const Warp& w, Point s) { return s.x >= -0.5 && s.x <= w.w + 0.5 && s.y >= -0.5 && s.y <= w.h + 0.5; }

// Comparing planes 0 and 2 with the green plane 1 is enough to find any difference between the
// three.
template <class A>
bool planes_differ(const A& planes) {
  return planes[0] != planes[1] || planes[2] != planes[1];
}

// Maps of one orientation step on a current size (cw, ch).
struct Orienter {
  // The size must be the one in force before the step: mirror reads only cw and turn reads only
  // ch. A turn takes the top-left corner (0, 0) to (ch, 0), the top-right corner of the turned
  // image.
  double cw, ch;
  Point mirror(Point p) const { return {cw - p.x, p.y}; }
  Point turn(Point p) const { return {ch - p.y, p.x}; }
};

struct Steps {
  bool mirror;
  int turns;
};

// The mirror comes before the turns, and the counts rely on that order. For Transpose on W × H,
// (x, y) is mirrored to (W - x, y), and three turns then give (H - y, W - x), (x, H - y) and (y,
// x).
Steps steps_of(geom::Orientation o) {
  switch (o) {
    case geom::Orientation::Normal:
      return {false, 0};
    case geom::Orientation::FlipH:
      return {true, 0};
    case geom::Orientation::Rotate180:
      return {false, 2};
    case geom::Orientation::FlipV:
      return {true, 2};
    case geom::Orientation::Transpose:
      return {true, 3};
    case geom::Orientation::Rotate90:
      return {false, 1};
    case geom::Orientation::Transverse:
      return {true, 1};
    case geom::Orientation::Rotate270:
      return {false, 3};
  }
  // Reached only for a value outside the enumerators, which is then treated like Normal.
  return {false, 0};
}

// Maps a centre and a tangential vector (kt1, kt0) through the orientation.
struct Reoriented {
  Point centre;    // fractions of the displayed size
  double kt0, kt1;
};

// W and H are the size before any step. Each turn exchanges width and height, so the swap must
// follow the turn for the next one to subtract from the right side.
Point map_point(Steps st, Point p, double W, double H) {
  double cw = W;
  double ch = H;
  if (st.mirror) p = Orienter{cw, ch}.mirror(p);
  for (int i = 0; i < st.turns; ++i) {
    p = Orienter{cw, ch}.turn(p);
    std::swap(cw, ch);
  }
  return p;
}

// The same steps as map_point without the size offsets, since a direction has no position. The two
// functions must stay in step, or tangential terms would point elsewhere than the moved centre
// implies.
Point map_vector(Steps st, Point v) {
  if (st.mirror) v = {-v.x, v.y};
  for (int i = 0; i < st.turns; ++i) v = {-v.y, v.x};
  return v;
}

}  // namespace

// Green stays at 0 as the reference; the untouched defaults leave perspective, distortion,
// vignetting and lens neutral.
Warp Warp::only_ca(double w, double h, double red, double blue) {
  Warp wp;
  wp.w = w;
  wp.h = h;
  wp.ca = {red, 0.0, blue};
  return wp;
}

Point Warp::to_corrected(Point p) const {
  const P<double> r = internal::to_corrected(*this, P<double>{p.x, p.y});
  return {r.x, r.y};
}

Point Warp::corrected_to_source_real(int channel, Point p) const {
  check_channel(channel);
  const P<double> r = internal::corrected_to_source(*this, channel, P<double>{p.x, p.y});
  return {r.x, r.y};
}

Point Warp::to_source(int channel, Point p) const { return corrected_to_source_real(channel, to_corrected(p)); }

std::optional<std::pair<Point, Point>> Warp::frame(const geom::Affine& map, std::uint64_t x, std::uint64_t y) const {
  // The half-pixel offset samples the pixel centre; block_coverage has to use the same offset to
  // agree with this test.
  const Point t = map.apply(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
  const Point c = to_corrected(t);
  // Channel 1 alone decides coverage, so a red or blue position may still fall slightly outside
  // when this returns a value.
  const Point s = corrected_to_source_real(1, c);
  if (!covered(*this, s)) return std::nullopt;
  return std::pair{c, s};
}

bool Warp::covers(const geom::Affine& map, std::uint64_t x, std::uint64_t y) const {
  return frame(map, x, y).has_value();
}

float Warp::gain(Point s) const {
  double g = 1.0;
  // Manual vignetting is a power of two in stops. With vig_stops = -1 and vig_power = 2, a point
  // one half-diagonal from the centre gets 2^(-1 · 1²) = 0.5. Beyond 1.5 half-diagonals the factor
  // stays constant.
  if (nonzero(vig_stops)) {
    const double hd = internal::half_diagonal(*this);
    const double r = std::min(std::hypot(s.x - w / 2.0, s.y - h / 2.0) / hd, 1.5);
    g = std::exp2(vig_stops * std::pow(r, vig_power));
  }
  if (nonzero(lens_vig) && lens && lens->vignette) {
    const auto& v = *lens->vignette;
    // The floor keeps the division below defined when the vignette radius or the image size is
    // zero.
    const double m = std::max(internal::long_side(w, h) * v.radius, 1e-9);
    const double dx = s.x - v.center.x * w;
    const double dy = s.y - v.center.y * h;
    const double r2 = (dx * dx + dy * dy) / (m * m);
    // Horner form of 1 + k0·r² + k1·r⁴ up to k4·r¹⁰. An offset of 1000 px against m = 2000 gives
    // r² = 0.25, so k0 = 0.5 alone yields G = 1.125.
    const double G = 1.0 + r2 * (v.k[0] + r2 * (v.k[1] + r2 * (v.k[2] + r2 * (v.k[3] + r2 * v.k[4]))));
    // lens_vig fades the correction in from 1: at 0.5 a G of 1.125 contributes 1.0625. It
    // multiplies the manual factor rather than replacing it.
    g *= 1.0 + lens_vig * (G - 1.0);
  }
  return static_cast<float>(g);
}

// Repeats the two conditions under which gain leaves its initial 1; a new term in gain needs its
// condition here too.
bool Warp::gain_varies() const { return nonzero(vig_stops) || (nonzero(lens_vig) && lens && lens->vignette); }

bool Warp::per_channel() const {
  // Equal scales in all three channels, even non-zero ones, move the channels together and need no
  // separate positions.
  if (ca[0] != ca[1] || ca[1] != ca[2]) return true;
  // With the lens distortion strength at zero, differing planes have no effect, so they are not
  // compared.
  if (!nonzero(lens_dist) || !lens) return false;
  if (lens->warp && planes_differ(lens->warp->planes)) return true;
  for (const auto& st : lens->stages) {
    if (st && planes_differ(st->planes)) return true;
  }
  return false;
}

bool Warp::needs_f64() const { return nonzero(lens_dist) && lens && lens->has_stages(); }

bool Warp::moves_pixels() const {
  // Here a common non-zero ca scale does count, unlike in per_channel, because it still moves
  // every channel.
  if (!internal::is_identity(persp) || nonzero(k1) || nonzero(ca[0]) || nonzero(ca[1]) || nonzero(ca[2])) return true;
  return nonzero(lens_dist) && lens && (lens->warp || lens->has_stages());
}

std::optional<bool> Warp::block_coverage(const geom::Affine& map, std::uint64_t x0, std::uint64_t x1,
                                         std::uint64_t y0, std::uint64_t y1) const {
  // Besides having no answer for an empty block, this keeps x1 - 1 and y1 - 1 from wrapping around
  // in unsigned arithmetic.
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  // The bounds are the first and last pixel centres: columns [0, 32) become 0.5 to 31.5.
  const Interval X{static_cast<double>(x0) + 0.5, static_cast<double>(x1 - 1) + 0.5};
  const Interval Y{static_cast<double>(y0) + 0.5, static_cast<double>(y1 - 1) + 0.5};
  const auto& c = map.c;
  // Affine coefficients are stored column by column: x' = c0·x + c2·y + c4 and y' = c1·x + c3·y +
  // c5.
  const P<Interval> t{X * c[0] + Y * c[2] + c[4], X * c[1] + Y * c[3] + c[5]};
  const P<Interval> s = internal::corrected_to_source(*this, 1, internal::to_corrected(*this, t));
  const double lo = -0.5;
  // True needs all four bounds inside, while false needs just one axis wholly outside. A block
  // that straddles an edge, or whose NaN bounds fail these comparisons, falls through to
  // undetermined, and its pixels must be tested singly.
  if (s.x.hi <= w + 0.5 && s.y.lo >= lo && s.x.lo >= lo && s.y.hi <= h + 0.5) return true;
  if (s.y.lo > h + 0.5 || s.x.lo > w + 0.5 || s.x.hi < lo || s.y.hi < lo) return false;
  return std::nullopt;
}

Point embedded_stage_real(const EmbeddedWarpStage& st, int channel, Point p, double w, double h) {
  check_channel(channel);
  const P<double> r = internal::stage(st, channel, P<double>{p.x, p.y}, w, h);
  return {r.x, r.y};
}

// W and H are the size before `o` is applied. Centres are fractions, so they are scaled to pixels,
// moved, then divided by the displayed size.
EmbeddedLens reorient_lens(const EmbeddedLens& lens, geom::Orientation o, double W, double H) {
  if (o == geom::Orientation::Normal) return lens;
  const Steps st = steps_of(o);
  const bool swaps = geom::orientation_swaps_dims(o);
  const double dw = swaps ? H : W;
  const double dh = swaps ? W : H;
  auto centre = [&](Point c) {
    const Point m = map_point(st, Point{c.x * W, c.y * H}, W, H);
    return Point{m.x / dw, m.y / dh};
  };
  // The tangential pair is the vector (kt1, kt0), with kt1 along x. One quarter turn takes (b, a)
  // to (-a, b), so kt0 becomes b and kt1 becomes -a.
  auto tangent = [&](double& kt0, double& kt1) {
    const Point v = map_vector(st, Point{kt1, kt0});
    kt1 = v.x;
    kt0 = v.y;
  };
  // Working on a full copy carries radii, radial coefficients and the reciprocal flags over
  // unchanged.
  EmbeddedLens out = lens;
  if (out.warp) {
    out.warp->center = centre(out.warp->center);
    for (auto& plane : out.warp->planes) tangent(plane[4], plane[5]);
  }
  if (out.vignette) out.vignette->center = centre(out.vignette->center);
  for (auto& slot : out.stages) {
    if (!slot) continue;
    slot->center = centre(slot->center);
    for (auto& plane : slot->planes) tangent(plane[15], plane[16]);
  }
  return out;
}

// Word positions are a contract with the kernel. Words 0 to 11 are left as the caller had them,
// and lens stages are not packed, which is why needs_f64 must be checked first.
void write_gpu_words(const Warp& wp, std::array<std::uint32_t, GPU_WORDS>& words) {
  auto f = [&](std::size_t i, double v) { words[i] = std::bit_cast<std::uint32_t>(static_cast<float>(v)); };
  auto flag = [&](std::size_t i, bool v) { words[i] = v ? 1u : 0u; };
  f(12, wp.w);
  f(13, wp.h);
  // The flag is read from persp but the matrix from persp_inv, so the two have to be set together.
  flag(14, !internal::is_identity(wp.persp));
  for (std::size_t i = 0; i < 9; ++i) f(15 + i, wp.persp_inv.m[i]);
  f(24, wp.k1);
  for (std::size_t i = 0; i < 3; ++i) f(25 + i, wp.ca[i]);
  f(28, wp.lens_dist);
  const bool has_warp = wp.lens && wp.lens->warp;
  flag(29, has_warp);
  for (std::size_t p = 0; p < 3; ++p) {
    // Plane p starts at word 30 + 6p, filling 30 to 47. Absent parts are written as zeros, so a
    // reused array keeps no values from an earlier warp.
    for (std::size_t k = 0; k < 6; ++k) f(30 + p * 6 + k, has_warp ? wp.lens->warp->planes[p][k] : 0.0);
  }
  f(48, has_warp ? wp.lens->warp->center.x : 0.0);
  f(49, has_warp ? wp.lens->warp->center.y : 0.0);
  f(50, has_warp ? wp.lens->warp->radius : 0.0);
  f(51, wp.vig_stops);
  f(52, wp.vig_power);
  f(53, wp.lens_vig);
  const bool has_vig = wp.lens && wp.lens->vignette;
  flag(54, has_vig);
  for (std::size_t k = 0; k < 5; ++k) f(55 + k, has_vig ? wp.lens->vignette->k[k] : 0.0);
  f(60, has_vig ? wp.lens->vignette->center.x : 0.0);
  f(61, has_vig ? wp.lens->vignette->center.y : 0.0);
  f(62, has_vig ? wp.lens->vignette->radius : 0.0);
  flag(63, wp.per_channel());
  flag(64, wp.gain_varies());
}

namespace {

using pipeline::internal::num;

template <class A>
std::string nums(const A& a) {
  std::string s = "[";
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i) s += ", ";
    s += num(a[i]);
  }
  return s + "]";
}

std::string point(Point p) { return "Point { x: " + num(p.x) + ", y: " + num(p.y) + " }"; }

}  // namespace

std::string to_string(const EmbeddedLens& lens) {
  std::string s = "EmbeddedLens { warp: ";
  if (lens.warp) {
    s += "Some(EmbeddedWarp { planes: [" + nums(lens.warp->planes[0]) + ", " + nums(lens.warp->planes[1]) + ", " +
         nums(lens.warp->planes[2]) + "], center: " + point(lens.warp->center) + ", radius: " + num(lens.warp->radius) +
         " })";
  } else {
    s += "None";
  }
  s += ", vignette: ";
  if (lens.vignette) {
    s += "Some(EmbeddedVignette { k: " + nums(lens.vignette->k) + ", center: " + point(lens.vignette->center) +
         ", radius: " + num(lens.vignette->radius) + " })";
  } else {
    s += "None";
  }
  s += ", stages: [";
  for (std::size_t i = 0; i < 3; ++i) {
    if (i) s += ", ";
    const auto& st = lens.stages[i];
    if (!st) {
      s += "None";
      continue;
    }
    s += "Some(EmbeddedWarpStage { planes: [" + nums(st->planes[0]) + ", " + nums(st->planes[1]) + ", " +
         nums(st->planes[2]) + "], center: " + point(st->center) + ", radius: " + num(st->radius) +
         ", reciprocal: " + (st->reciprocal ? "true" : "false") + " })";
  }
  return s + "] }";
}

std::string to_string(const Warp& wp) {
  std::string s = "Warp { w: " + num(wp.w) + ", h: " + num(wp.h) + ", persp: " + nums(wp.persp.m) +
                  ", persp_inv: " + nums(wp.persp_inv.m) + ", k1: " + num(wp.k1) + ", vig_stops: " + num(wp.vig_stops) +
                  ", vig_power: " + num(wp.vig_power) + ", ca: " + nums(wp.ca) + ", lens: ";
  s += wp.lens ? "Some(" + to_string(*wp.lens) + ")" : std::string("None");
  s += ", lens_dist: " + num(wp.lens_dist) + ", lens_vig: " + num(wp.lens_vig) + " }";
  return s;
}

}  // namespace pipeline::optics
