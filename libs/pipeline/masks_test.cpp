/*
 * Checks the mask shapes, their combination and refinement, and the brush cache, on small
 * synthetic renders whose alphas can be worked out by hand. Each scene bundles a picture with the
 * inputs derived from it, and a test that alters the picture rebuilds those inputs before
 * evaluating. Expected values come from closed formulas, from a second simple implementation, or
 * from the same call made without the cache. Comparisons are bit-exact where two ways of painting
 * must agree, and use a tolerance where float rounding may differ.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "develop/segmask.hpp"
#include "pipeline/colorops.hpp"
#include "pipeline/internal/kernel.hpp"
#include "pipeline/local.hpp"
#include "pipeline/masks.hpp"

namespace {

using develop::settings::BrushStroke;
using develop::settings::DevelopSettings;
using develop::settings::Mask;
using develop::settings::MaskComponent;
using develop::settings::MaskOp;
using develop::settings::MaskShape;
namespace shape = develop::settings::shape;
using pipeline::Plane;
using pipeline::geometry::Frame;
using raster::Image;
using raster::Rgb;
namespace mk = pipeline::masks;

// The mask inputs of a plain w × h render of a grey picture.
struct Scene {
  // The member order matters: log_l is initialised from image, so image must be declared before
  // it. The pointers in `in` refer to this object's own members, so a copied Scene would go on
  // reading the planes of the one it was copied from.
  Frame frame;
  Image<Rgb> image;
  Plane log_l;
  mk::Mattes mattes;
  mk::Inputs in;

  // Default develop settings and no lens profile, so frame and picture share the size w × h. The
  // default fill is a uniform 0.18 grey, which leaves position as the only thing that varies
  // between pixels.
  Scene(std::uint64_t w, std::uint64_t h, Rgb fill = {0.18f, 0.18f, 0.18f})
      : frame(Frame::with_lens(w, h, DevelopSettings{}, true, std::nullopt)),
        image(Image<Rgb>::filled(w, h, fill)),
        log_l(pipeline::local::log_lum_plane(image)) {
    refresh();
  }
  // Must follow any edit of image: log_l is computed from the pixels, and without the call the
  // shapes that read it would see the previous picture. The frame is not rebuilt, so the image has
  // to keep its size.
  void refresh() {
    log_l = pipeline::local::log_lum_plane(image);
    in = mk::Inputs{&frame, image.width, image.height, &image, 0.0f, &log_l, &mattes};
  }
  // Indexes by the image's width, so p must be a plane at the scene's own size.
  float at(const Plane& p, std::uint64_t x, std::uint64_t y) const { return p.pixels[y * image.width + x]; }
};

MaskComponent comp(MaskShape s, MaskOp op = MaskOp::Add, bool invert = false) {
  MaskComponent c;
  c.shape = std::move(s);
  c.op = op;
  c.invert = invert;
  return c;
}

MaskShape linear_x() { return shape::Linear{{0.25, 0.5}, {0.75, 0.5}}; }  // 1 left, 0 right
// Feather 0 gives a hard edge. On a 100 × 100 output, pixel (50, 75) has its centre 0.255 below
// the middle, which is 1.275 radii, so it lies outside.
MaskShape disc() { return shape::Radial{{0.5, 0.5}, 0.2, 0.2, 0.0, 0.0, false}; }

TEST(Masks, LinearAndRadial) {
  Scene s(100, 100);
  const Plane lin = mk::shape_alpha(linear_x(), s.in);
  EXPECT_FLOAT_EQ(s.at(lin, 10, 50), 1.0f);
  EXPECT_FLOAT_EQ(s.at(lin, 90, 50), 0.0f);
  // The centre of pixel 49 is at 0.495, which is (0.495 − 0.25) / 0.5 = 0.49 of the way along the
  // gradient. Smoothstep gives about 0.485 there, so the alpha is about 0.515. Row 3 serves as
  // well as row 50 because the gradient runs along x only.
  EXPECT_NEAR(s.at(lin, 49, 3), 1.0f - (0.49f * 0.49f * (3 - 2 * 0.49f)), 1e-3f);
  // Start and end coincide, so there is no direction to project on; the rule is full coverage
  // everywhere rather than a NaN from dividing by a zero length.
  const Plane same = mk::shape_alpha(shape::Linear{{0.5, 0.5}, {0.5, 0.5}}, s.in);
  for (float v : same.pixels) ASSERT_FLOAT_EQ(v, 1.0f);
  const Plane r = mk::shape_alpha(disc(), s.in);
  EXPECT_FLOAT_EQ(s.at(r, 50, 50), 1.0f);
  EXPECT_FLOAT_EQ(s.at(r, 50, 75), 0.0f);
  EXPECT_FLOAT_EQ(s.at(r, 50, 65), 1.0f);  // r = 0.775 < 0.99 with feather 0
  // With full feather the falloff reaches inwards: pixel (50, 60) is about 0.53 radii from the
  // centre, where the hard disc would give 1.
  const Plane soft = mk::shape_alpha(shape::Radial{{0.5, 0.5}, 0.2, 0.2, 0.0, 100.0, false}, s.in);
  EXPECT_GT(s.at(soft, 50, 60), 0.0f);
  EXPECT_LT(s.at(soft, 50, 60), 1.0f);
  // This is the shape's own invert flag, separate from the invert of a component or of a mask.
  const Plane inv = mk::shape_alpha(shape::Radial{{0.5, 0.5}, 0.2, 0.2, 0.0, 0.0, true}, s.in);
  for (std::size_t i = 0; i < inv.pixels.size(); ++i) ASSERT_FLOAT_EQ(inv.pixels[i], 1.0f - r.pixels[i]);
  // Angle 90 swaps the axes of an ellipse.
  const Plane wide = mk::shape_alpha(shape::Radial{{0.5, 0.5}, 0.4, 0.1, 0.0, 0.0, false}, s.in);
  // Pixel (80, 50) lies 0.305 from the centre along x: 0.76 of the 0.4 radius, but 3.05 times the
  // 0.1 radius. Rotating by 90 must therefore exchange the results of the two probe pixels.
  const Plane tall = mk::shape_alpha(shape::Radial{{0.5, 0.5}, 0.4, 0.1, 90.0, 0.0, false}, s.in);
  EXPECT_FLOAT_EQ(s.at(wide, 80, 50), 1.0f);
  EXPECT_FLOAT_EQ(s.at(wide, 50, 80), 0.0f);
  EXPECT_FLOAT_EQ(s.at(tall, 80, 50), 0.0f);
  EXPECT_FLOAT_EQ(s.at(tall, 50, 80), 1.0f);
}

TEST(Masks, LuminanceAndColourRange) {
  Scene s(4, 1);
  s.image.pixels[1] = Rgb{0.18f / 64, 0.18f / 64, 0.18f / 64};  // 6 EV below grey
  s.refresh();
  const Plane lum = mk::shape_alpha(shape::LuminanceRange{0.5, 0.75, 0.0, 0.0}, s.in);
  EXPECT_FLOAT_EQ(lum.pixels[0], 1.0f);
  EXPECT_FLOAT_EQ(lum.pixels[1], 0.0f);
  // The tolerance runs from 0.015 at refine 0 to 0.075 at refine 100; values outside that range
  // are held at the nearer end.
  EXPECT_FLOAT_EQ(mk::color_range_tolerance(0), 0.015f);
  EXPECT_FLOAT_EQ(mk::color_range_tolerance(-20), 0.015f);
  EXPECT_FLOAT_EQ(mk::color_range_tolerance(100), 0.075f);
  EXPECT_FLOAT_EQ(mk::color_range_tolerance(250), 0.075f);
  // A sample equal to the pixel's compressed OkLab: alpha 1; far away: 0.
  Scene c(2, 1, Rgb{0.3f, 0.1f, 0.05f});
  c.image.pixels[1] = Rgb{0.05f, 0.1f, 0.3f};
  c.refresh();
  // Each channel is compressed as v / (1 + v) before the OkLab conversion, 0.3 becoming about
  // 0.231. A sample built from the uncompressed values would not lie at distance zero from its own
  // pixel.
  const Rgb comp_px{0.3f / 1.3f, 0.1f / 1.1f, 0.05f / 1.05f};
  const Rgb lab = pipeline::colorops::to_oklab(comp_px);
  const Plane cr = mk::shape_alpha(shape::ColorRange{{{lab[0], lab[1], lab[2]}}, 0.0}, c.in);
  EXPECT_NEAR(cr.pixels[0], 1.0f, 1e-5f);
  EXPECT_FLOAT_EQ(cr.pixels[1], 0.0f);
  // With no samples nothing can match, so the plane is 0 and not full coverage.
  const Plane none = mk::shape_alpha(shape::ColorRange{{}, 0.0}, c.in);
  EXPECT_FLOAT_EQ(none.pixels[0], 0.0f);
}

TEST(Masks, EstimatesAndEmptyKinds) {
  Scene dark(40, 40, Rgb{0.18f / 16, 0.18f / 16, 0.18f / 16});  // 4 EV below grey
  for (float v : mk::shape_alpha(shape::Sky{}, dark.in).pixels) ASSERT_NEAR(v, 0.0f, 1e-6f);
  Scene s(40, 40);
  // A default Object has neither segmentation nor hint, and like the other three kinds here it
  // gives exactly zero rather than an error.
  for (const MaskShape& sh : {MaskShape(shape::DepthRange{}), MaskShape(shape::Landscape{}),
                              MaskShape(shape::Object{}), MaskShape(shape::Prompt{})}) {
    for (float v : mk::shape_alpha(sh, s.in).pixels) ASSERT_EQ(v, 0.0f);
  }
  // A hint without a segmentation falls back to the subject estimate, value for value.
  shape::Object hinted;
  hinted.hint = {{0.5, 0.5}};
  EXPECT_EQ(mk::shape_alpha(hinted, s.in), mk::shape_alpha(shape::Subject{}, s.in));
  const Plane subj = mk::shape_alpha(shape::Subject{}, s.in);
  const Plane back = mk::shape_alpha(shape::Background{}, s.in);
  for (std::size_t i = 0; i < subj.pixels.size(); ++i) ASSERT_FLOAT_EQ(back.pixels[i], 1.0f - subj.pixels[i]);
  // The picture is uniform, so the higher value near the middle can only come from the position
  // term of the estimate.
  EXPECT_GT(s.at(subj, 20, 22), s.at(subj, 1, 1));
}

TEST(Masks, MattesAndSegmentations) {
  Scene s(20, 10);
  mk::Mattes m;
  // 99 pixels do not fill 10 × 10, so push drops the plane and the byte count stays 0.
  m.push(mk::MatteKind::Person, Image<std::uint8_t>{raster::Pixels<std::uint8_t>(99, 0), 10, 10});
  EXPECT_EQ(m.bytes(), 0u);
  Image<std::uint8_t> person = Image<std::uint8_t>::from_fn(20, 10, [](std::uint64_t x, std::uint64_t) {
    return static_cast<std::uint8_t>(x < 10 ? 255 : 0);
  });
  m.push(mk::MatteKind::Person, person);
  // A matte may differ in size from the render and from other mattes. The low value 7 also has to
  // leave the 0 expected for the subject at (17, 5) untouched.
  m.push(mk::MatteKind::Hair, Image<std::uint8_t>::filled(10, 10, 7));
  // One byte per pixel: 20 × 10 for the person plus 10 × 10 for the hair.
  EXPECT_EQ(m.bytes(), 300u);
  // in.mattes points at this member, so assigning to it changes what the shapes read. m has been
  // moved from and is not used again.
  s.mattes = std::move(m);
  s.refresh();
  const Plane subj = mk::shape_alpha(shape::Subject{}, s.in);
  EXPECT_FLOAT_EQ(s.at(subj, 2, 5), 1.0f);
  EXPECT_FLOAT_EQ(s.at(subj, 17, 5), 0.0f);
  const Plane back = mk::shape_alpha(shape::Background{}, s.in);
  EXPECT_FLOAT_EQ(s.at(back, 17, 5), 1.0f);
  // A logit of 0 is 0.5; edge −100 steepens the curve.
  const float zero[1] = {0.0f}, half[1] = {0.5f};
  shape::Object obj;
  obj.seg = develop::segmask::SegMask::from_logits(1, zero);
  EXPECT_NEAR(s.at(mk::shape_alpha(obj, s.in), 3, 3), 0.5f, 1e-6f);
  obj.seg = develop::segmask::SegMask::from_logits(1, half);
  obj.edge = -100;
  const float got = s.at(mk::shape_alpha(obj, s.in), 3, 3);
  // The logit is read back through the decoded grid instead of assuming 0.5, so the check does not
  // depend on how exactly the segmentation stores it.
  const auto grid = mk::SegGrid::make(*obj.seg);
  ASSERT_TRUE(grid.has_value());
  // Edge −100 multiplies the logit by 8 before the sigmoid: a logit near 0.5 becomes about 4 and
  // the alpha about 0.98, against 0.62 unscaled.
  EXPECT_NEAR(got, 1.0f / (1.0f + std::exp(-8.0f * grid->logit(0.5, 0.5))), 1e-6f);
  // bilinear at the origin and beyond the right edge.
  const Plane p = Plane::from_fn(3, 2, [](std::uint64_t x, std::uint64_t y) { return float(x + 10 * y); });
  // Centres sit at +0.5, so (0, 0) is half a pixel outside the first centre. Sampling clamps to
  // the border pixel: 0 here, and 2 beyond the right end of the top row.
  EXPECT_FLOAT_EQ(mk::bilinear(p, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(mk::bilinear(p, 3 + 5, 0), 2.0f);
}

TEST(Masks, BrushDabs) {
  std::vector<geom::Point> dabs;
  // Without a previous point there is no segment to fill, so only the point itself is stamped.
  EXPECT_TRUE(mk::push_dabs(dabs, std::nullopt, {5, 5}, 8));
  EXPECT_EQ(dabs.size(), 1u);
  struct Case {
    double radius;
    std::size_t total;
  };
  // The totals include the dab already at the origin. Radius 8 covers the 10 px in 5 steps of 2
  // px, a quarter of the radius; radius 1 takes 20 steps of 0.5 px, so very small brushes are not
  // stepped at a quarter of their radius.
  for (const Case& c : {Case{8, 6}, Case{1, 21}}) {
    std::vector<geom::Point> d{{0, 0}};
    EXPECT_TRUE(mk::push_dabs(d, geom::Point{0, 0}, {10, 0}, c.radius));
    EXPECT_EQ(d.size(), c.total) << c.radius;
  }
  std::vector<geom::Point> d{{0, 0}};
  // A move this small, or one with a NaN coordinate, is refused and adds no dab. The caller then
  // keeps its old last point, so tiny moves add up until one is long enough.
  EXPECT_FALSE(mk::push_dabs(d, geom::Point{0, 0}, {0, 5e-7}, 8));
  EXPECT_FALSE(mk::push_dabs(d, geom::Point{0, 0}, {NAN, 1}, 8));
  EXPECT_EQ(d.size(), 1u);
  // Points far outside the image are clamped; the dab count is bounded.
  BrushStroke wild;
  // Clamped to −1 … 2, the stroke spans 300 px of this 100 px output. The size of 1e-9 is raised
  // to a radius of 0.5 px, which keeps the dab spacing and so the dab count finite.
  wild.points = {{-1e300, 0.5}, {1e300, 0.5}};
  wild.size = 1e-9;
  const Frame f = Frame::with_lens(100, 100, DevelopSettings{}, true, std::nullopt);
  const mk::BrushDabs D = mk::brush_dabs(wild, f, 100, 100);
  EXPECT_LE(D.dabs.size(), mk::MAX_DABS_PER_STROKE);
  EXPECT_DOUBLE_EQ(D.radius, 0.5);
}

TEST(Masks, BrushAlpha) {
  Scene s(60, 40);
  BrushStroke st;
  st.points = {{0.25, 0.5}, {0.75, 0.5}};
  st.size = 0.1;  // 6 px
  st.feather = 0;
  st.flow = 100;
  // Density caps what a stroke can build up. At flow 100 the first dab alone would reach 1, so the
  // highest value is the cap, 0.5.
  st.density = 50;
  const Plane half = mk::shape_alpha(shape::Brush{{st}}, s.in);
  float top = 0.0f;
  for (float v : half.pixels) top = std::max(top, v);
  EXPECT_FLOAT_EQ(top, 0.5f);
  st.density = 100;
  const Plane full = mk::shape_alpha(shape::Brush{{st}}, s.in);
  EXPECT_FLOAT_EQ(s.at(full, 15, 20), 1.0f);
  EXPECT_FLOAT_EQ(s.at(full, 30, 2), 0.0f);
  BrushStroke erase = st;
  erase.erase = true;
  // Erasing multiplies by one minus the stroke's coverage. The eraser follows the same path at
  // full strength, so each painted pixel is multiplied by 0.
  const Plane cleared = mk::shape_alpha(shape::Brush{{st, erase}}, s.in);
  for (float v : cleared.pixels) ASSERT_FLOAT_EQ(v, 0.0f);
  // Feather 100: falls off from the centre.
  BrushStroke soft = st;
  soft.points = {{0.5, 0.5}};
  soft.feather = 100;
  soft.flow = 50;
  const Plane dab = mk::shape_alpha(shape::Brush{{soft}}, s.in);
  // The dab is centred at (30, 20) with a radius of 6 px. The pixel centres compared are about 0.7
  // and 3.5 px away, both inside, so the nearer must be higher and the farther still above 0.
  EXPECT_GT(s.at(dab, 30, 20), s.at(dab, 33, 20));
  EXPECT_GT(s.at(dab, 33, 20), 0.0f);
  // Auto-mask: a dab on a dark pixel does not paint a much brighter one of
  // the same colour.
  EXPECT_FLOAT_EQ(mk::auto_similarity({1, 1, 1}, -3.0f, {1, 1, 1}, -3.2f), 1.0f);
  // The colours are equal, so only the log luminance gap decides: 0.2 above counts as fully
  // similar, 1.1 as not at all.
  EXPECT_FLOAT_EQ(mk::auto_similarity({1, 1, 1}, -1.9f, {1, 1, 1}, -3.0f), 0.0f);
}

// The painting of strokes over rows in parallel against a plain pass: each
// stroke painted dab by dab into a whole plane, then joined.
TEST(Masks, BrushStrokesMatchAPlainPassExactly) {
  Scene s(300, 200);
  std::vector<BrushStroke> strokes;
  BrushStroke a;
  a.points = {{0.1, 0.2}, {0.5, 0.6}, {0.9, 0.3}};
  a.size = 0.05;
  a.feather = 70;
  a.flow = 40;
  strokes.push_back(a);
  BrushStroke b = a;
  b.points = {{0.3, 0.9}, {0.35, 0.1}, {-0.2, 0.5}};  // past the left edge
  b.density = 60;
  b.feather = 0;
  strokes.push_back(b);
  BrushStroke e = a;
  e.points = {{0.4, 0.5}, {0.6, 0.5}};
  // The eraser stands between adding strokes on purpose: it may only reduce what came before it,
  // and the dot after it must be unaffected.
  e.erase = true;
  e.flow = 80;
  strokes.push_back(e);
  BrushStroke dot = a;
  dot.points = {{0.95, 0.95}};
  // A radius of 60 px around (285, 190) runs past the right and bottom edges, so clipping is
  // exercised there too.
  dot.size = 0.2;
  strokes.push_back(dot);

  const std::uint64_t w = 300, h = 200;
  std::vector<float> want(w * h, 0.0f);
  for (const auto& st : strokes) {
    const mk::BrushDabs D = mk::brush_dabs(st, s.frame, w, h);
    // Each stroke builds up in a plane of its own. Painting straight into the result would let
    // flow accumulate across strokes and apply one stroke's density cap to another's paint.
    std::vector<float> S(w * h, 0.0f);
    for (const geom::Point& d : D.dabs) {
      // The bounds are clamped as doubles because converting a negative double to an unsigned
      // integer is undefined.
      const double y0 = std::max(0.0, std::floor(d.y - D.radius)), y1 = std::min(double(h), std::ceil(d.y + D.radius));
      const double x0 = std::max(0.0, std::floor(d.x - D.radius)), x1 = std::min(double(w), std::ceil(d.x + D.radius));
      // The max makes the range empty for a dab wholly outside. A dab at x = −60 with radius 15
      // gives x0 = 0 and x1 = −45, and the loop then ends at 0 without running.
      for (auto y = static_cast<std::uint64_t>(y0); y < static_cast<std::uint64_t>(std::max(y0, y1)); ++y)
        for (auto x = static_cast<std::uint64_t>(x0); x < static_cast<std::uint64_t>(std::max(x0, x1)); ++x) {
          const double dist = std::hypot(x + 0.5 - d.x, y + 0.5 - d.y);
          if (dist > D.radius) continue;
          // When hard equals the radius, the first branch takes each pixel that passed the
          // distance test, so smoothstep is not called with two equal edges.
          const float fall =
              dist <= D.hard ? 1.0f
                             : 1.0f - pipeline::internal::smoothstep(static_cast<float>(D.hard),
                                                                     static_cast<float>(D.radius),
                                                                     static_cast<float>(dist));
          float& v = S[y * w + x];
          // Each dab covers a share of what is still uncovered: at flow 0.4 and full falloff, 0
          // becomes 0.4, then 0.64, which a density of 0.6 holds at 0.6. Keep the order of the
          // operations, since the results are compared exactly.
          v = std::min(D.density, v + fall * D.flow * (1.0f - v));
        }
    }
    // An adding stroke takes the maximum, so overlapping strokes do not sum. An erasing one
    // scales: 0.6 under an eraser coverage of 0.8 becomes 0.12.
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = D.erase ? want[i] * (1.0f - S[i]) : std::max(want[i], S[i]);
  }
  const Plane got = mk::shape_alpha(shape::Brush{strokes}, s.in);
  ASSERT_EQ(got.pixels.size(), want.size());
  std::size_t painted = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Exact equality is intended: painting rows in parallel must apply the dabs to each pixel in
    // stroke order, or rounding would differ.
    ASSERT_EQ(got.pixels[i], want[i]) << "pixel " << i % w << ", " << i / w;
    painted += want[i] > 0;
  }
  // Guards against a pass on two empty planes: more than 6,000 of the 60,000 pixels must be
  // painted.
  EXPECT_GT(painted, w * h / 10);
}

// Painting through the coverage cache, a stroke at a time as a painter
// adds them, against painting every stroke afresh: the same values, each
// new stroke the only one painted; an undone stroke, an edited early
// stroke, another output size and a self-masking stroke after the plain
// ones, and a cache too small to keep the plane.
TEST(Masks, BrushCoverageKeptAcrossRendersMatchesAFullRepaint) {
  Scene s(300, 200);
  // Colour and brightness vary over the picture so that the self-masking stroke later on has
  // differences to react to.
  s.image = Image<Rgb>::from_fn(300, 200, [](std::uint64_t x, std::uint64_t y) {
    return Rgb{0.01f + 0.003f * x, 0.05f + 0.002f * y, 0.1f};
  });
  s.refresh();
  std::vector<BrushStroke> strokes;
  // The strokes differ in path, size, feather and flow, and one has a lower density and one
  // erases, so resuming from a wrong prefix or in a wrong order would show in the pixels.
  for (int k = 0; k < 6; ++k) {
    BrushStroke st;
    st.points = {{0.1 + 0.05 * k, 0.2}, {0.5, 0.3 + 0.1 * k}, {0.9 - 0.1 * k, 0.7}};
    st.size = 0.03 + 0.01 * k;
    st.feather = 20.0 * k;
    st.flow = 30 + 10 * k;
    st.density = k == 2 ? 60 : 100;
    st.erase = k == 3;
    strokes.push_back(st);
  }
  auto brush = [&](std::size_t n) { return shape::Brush{{strokes.begin(), strokes.begin() + static_cast<std::ptrdiff_t>(n)}}; };
  // Compares bit patterns, which is stricter than ==: it tells −0 from 0, and accepts a NaN only
  // against the identical NaN.
  auto same = [](const Plane& a, const Plane& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
      if (std::bit_cast<std::uint32_t>(a.pixels[i]) != std::bit_cast<std::uint32_t>(b.pixels[i])) return false;
    return true;
  };
  mk::BrushCache cache;
  for (std::size_t n = 1; n <= strokes.size(); ++n) {
    const Plane got = mk::brush_coverage(brush(n), s.in, &cache);
    EXPECT_TRUE(same(got, mk::brush_coverage(brush(n), s.in, nullptr))) << n << " strokes";
    // The reference call passes no cache and so does not count here. Step n finds the n − 1
    // earlier strokes kept and paints one more.
    EXPECT_EQ(cache.strokes_painted(), n) << "only the new stroke is painted";
  }
  // Undo: the shorter list is kept; nothing is painted.
  EXPECT_TRUE(same(mk::brush_coverage(brush(4), s.in, &cache), mk::brush_coverage(brush(4), s.in, nullptr)));
  EXPECT_EQ(cache.strokes_painted(), 6u);
  // An edited first stroke: no kept list begins the shape; all six painted.
  std::vector<BrushStroke> edited = strokes;
  // Kept lists are matched from their first stroke by value, so one changed setting there rules
  // out each list kept so far and the count rises from 6 to 12.
  edited[0].flow = 90;
  EXPECT_TRUE(same(mk::brush_coverage(shape::Brush{edited}, s.in, &cache),
                   mk::brush_coverage(shape::Brush{edited}, s.in, nullptr)));
  EXPECT_EQ(cache.strokes_painted(), 12u);
  // Another output size keeps its own coverage.
  Scene small(150, 100);
  // The geometry is part of the key: the same six strokes at 150 × 100 cannot reuse the larger
  // plane, and six more are painted.
  EXPECT_TRUE(same(mk::brush_coverage(brush(6), small.in, &cache), mk::brush_coverage(brush(6), small.in, nullptr)));
  EXPECT_EQ(cache.strokes_painted(), 18u);
  // A self-masking stroke after the plain ones is painted on top of their
  // kept coverage, and not kept itself.
  std::vector<BrushStroke> with_auto = strokes;
  with_auto.push_back(strokes[1]);
  with_auto.back().auto_mask = true;
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_TRUE(same(mk::brush_coverage(shape::Brush{with_auto}, s.in, &cache),
                     mk::brush_coverage(shape::Brush{with_auto}, s.in, nullptr)));
  }
  // The count stays at 18 in both passes: the six plain strokes come from the cache, and the
  // self-masking one is painted outside it. Its result depends on the picture, which the cache key
  // does not include.
  EXPECT_EQ(cache.strokes_painted(), 18u);
  // A cache that cannot hold the plane paints without it.
  mk::BrushCache tiny(4, 1000);
  EXPECT_TRUE(same(mk::brush_coverage(brush(6), s.in, &tiny), mk::brush_coverage(brush(6), s.in, nullptr)));
  // The plane needs 300 × 200 × 4 = 240,000 bytes against a budget of 1,000, so the cache is
  // bypassed and its counter never moves.
  EXPECT_EQ(tiny.strokes_painted(), 0u);
  // A mask of that one brush is its plane, through the shared cache, once
  // and when kept.
  Mask m;
  m.id = 1;
  m.components.push_back(comp(brush(6)));
  // The shared cache outlives this test and serves the whole process, so only the pixels are
  // checked here, not its stroke count.
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_TRUE(same(*mk::evaluate_one(m, s.in).alpha, mk::brush_coverage(brush(6), s.in, nullptr)));
  }
}

TEST(Masks, GuidedCross) {
  const Plane guide = Plane::filled(30, 20, 0.3f);
  // The values lie outside 0 … 1 to show the clamp. A sigma of 0.3 must not mix the two halves, as
  // a blend across the step would give something between 0 and 1.
  const Plane in = Plane::from_fn(30, 20, [](std::uint64_t x, std::uint64_t) { return x < 15 ? 1.5f : -0.5f; });
  for (float v : mk::guided_cross(guide, in, 0.3f, 0.02f).pixels) ASSERT_TRUE(v == 0.0f || v == 1.0f);
  // A constant input must come back unchanged up to the borders, where a window that is cut off
  // but not renormalised would darken the result.
  for (float v : mk::guided_cross(guide, Plane::filled(30, 20, 1.0f), 3.0f, 0.02f).pixels) {
    ASSERT_NEAR(v, 1.0f, 1e-6f);
  }
  for (float v : mk::guided_cross(guide, Plane::filled(30, 20, 0.0f), 3.0f, 0.02f).pixels) {
    ASSERT_NEAR(v, 0.0f, 1e-6f);
  }
}

Mask mask_of(std::vector<MaskComponent> comps) {
  Mask m;
  m.id = 7;
  m.components = std::move(comps);
  return m;
}

TEST(Masks, Combination) {
  Scene s(80, 60);
  const Plane L = mk::shape_alpha(linear_x(), s.in);
  const Plane R = mk::shape_alpha(disc(), s.in);
  struct Case {
    const char* what;
    std::vector<MaskComponent> comps;
    std::function<float(float, float)> want;
  };
  const Case cases[] = {
      {"add then subtract", {comp(linear_x()), comp(disc(), MaskOp::Subtract)},
       [](float l, float r) { return l * (1 - r); }},
      {"first subtract copies", {comp(disc(), MaskOp::Subtract)}, [](float, float r) { return r; }},
      {"first intersect is zero", {comp(disc(), MaskOp::Intersect), comp(linear_x(), MaskOp::Subtract)},
       [](float, float) { return 0.0f; }},
      {"add after intersect", {comp(disc(), MaskOp::Intersect), comp(linear_x())},
       [](float l, float) { return l; }},
      {"intersect", {comp(linear_x()), comp(disc(), MaskOp::Intersect)}, [](float l, float r) { return l * r; }},
      {"add is max", {comp(linear_x()), comp(disc())}, [](float l, float r) { return std::max(l, r); }},
      {"component invert", {comp(disc(), MaskOp::Add, true)}, [](float, float r) { return 1 - r; }},
  };
  // Components apply in list order to a running plane. With l = 0.5 and r = 1, subtract gives 0,
  // intersect 0.5 and add 1. The first component is special: a subtract is taken as it is, while
  // an intersect has nothing to meet and gives 0.
  for (const Case& c : cases) {
    const auto e = mk::evaluate_one(mask_of(c.comps), s.in);
    ASSERT_EQ(e.alpha->pixels.size(), L.pixels.size());
    for (std::size_t i = 0; i < L.pixels.size(); ++i) {
      ASSERT_NEAR(e.alpha->pixels[i], c.want(L.pixels[i], R.pixels[i]), 1e-6f) << c.what;
    }
  }
}

TEST(Masks, InvertAmountAndRefine) {
  Scene s(80, 60);
  const Plane R = mk::shape_alpha(disc(), s.in);
  struct Case {
    bool invert;
    double amount;
    std::function<float(float)> want;
  };
  for (const Case& c : {Case{false, 100, [](float r) { return r; }}, Case{false, 0, [](float) { return 0.0f; }},
                        Case{false, 50, [](float r) { return r * 0.5f; }},
                        Case{true, 50, [](float r) { return (1 - r) * 0.5f; }},
                        Case{true, 100, [](float r) { return 1 - r; }}}) {
    Mask m = mask_of({comp(disc())});
    m.invert = c.invert;
    m.adjust.amount = c.amount;
    const auto e = mk::evaluate_one(m, s.in);
    // Inversion comes before the amount. Where the disc is 1, invert at amount 50 gives (1 − 1) ×
    // 0.5 = 0; the other order would give 0.5.
    for (std::size_t i = 0; i < R.pixels.size(); ++i) ASSERT_NEAR(e.alpha->pixels[i], c.want(R.pixels[i]), 1e-6f);
  }
  // Refinement: 25 moves halfway to the fully refined plane (100 or more).
  Mask m0 = mask_of({comp(disc())});
  Mask m25 = m0, m100 = m0, m300 = m0;
  m25.refine = 25;
  m100.refine = 100;
  m300.refine = 300;
  const auto a0 = mk::evaluate_one(m0, s.in), a25 = mk::evaluate_one(m25, s.in);
  const auto a100 = mk::evaluate_one(m100, s.in), a300 = mk::evaluate_one(m300, s.in);
  EXPECT_EQ(*a100.alpha, *a300.alpha);
  // The guide is uniform grey, so the filter has no image edge to follow and merely smooths the
  // disc's hard rim, which is enough to change the plane.
  EXPECT_NE(*a0.alpha, *a100.alpha);
  // With s = 0.25 the refined plane has its own sigma; check the blend
  // rule on the filter directly.
  const float sigma = std::max(1.0f, 80.0f * 0.04f * 0.25f);
  const Plane q = mk::guided_cross(s.log_l, R, sigma, 0.02f);
  for (std::size_t i = 0; i < R.pixels.size(); ++i) {
    ASSERT_NEAR(a25.alpha->pixels[i], R.pixels[i] + (q.pixels[i] - R.pixels[i]) * 0.5f, 1e-6f);
  }
}

// Which masks need the log luminance (or could give an infinite alpha).
TEST(Masks, ReadsLogLuminance) {
  BrushStroke st;
  st.points = {{0.2, 0.2}};
  BrushStroke self = st;
  self.auto_mask = true;
  const struct {
    const char* what;
    MaskShape shape;
    bool reads;
  } cases[] = {
      {"linear", linear_x(), false},
      {"radial", disc(), false},
      {"colour range", shape::ColorRange{{{0.5, 0.1, 0.1}}, 0.0}, false},
      {"plain brush", shape::Brush{{st, st}}, false},
      {"self-masking brush", shape::Brush{{st, self}}, true},
      {"luminance range", shape::LuminanceRange{0.2, 0.8, 0.1, 0.1}, true},
      {"sky", shape::Sky{}, true},
      {"subject", shape::Subject{}, true},
      {"background", shape::Background{}, true},
      {"object", shape::Object{}, true},
  };
  for (const auto& c : cases) {
    // The disc alone needs no log luminance, so the second component decides the answer, even when
    // it only subtracts.
    Mask m = mask_of({comp(disc()), comp(c.shape, MaskOp::Subtract)});
    EXPECT_EQ(mk::reads_log_l({m}), c.reads) << c.what;
    Mask hidden = m;
    // Hidden masks and masks without components are not evaluated, so whatever they contain must
    // not make the render compute the plane.
    hidden.visible = false;
    EXPECT_FALSE(mk::reads_log_l({hidden, mask_of({})})) << c.what;
  }
  Mask refined = mask_of({comp(disc())});
  // Refinement uses the log luminance as its guide, so it needs the plane even for a shape that
  // does not.
  refined.refine = 20;
  EXPECT_TRUE(mk::reads_log_l({refined}));
  Mask huge = mask_of({comp(disc())});
  // The amount divided by 100 is still far beyond the largest float, so the factor becomes
  // infinite. An amount of 200 is merely a factor of 2, which stays finite.
  huge.adjust.amount = 1e300;  // an infinite factor
  EXPECT_TRUE(mk::reads_log_l({huge}));
  huge.adjust.amount = 200;
  EXPECT_FALSE(mk::reads_log_l({huge}));
}

TEST(Masks, EvaluateSkipsHiddenAndEmpty) {
  Scene s(20, 20);
  Mask hidden = mask_of({comp(disc())});
  hidden.visible = false;
  hidden.id = 1;
  Mask empty = mask_of({});
  empty.id = 2;
  Mask shown = mask_of({comp(disc())});
  shown.id = 3;
  const auto list = mk::evaluate({hidden, empty, shown}, s.in);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, 3u);
  Mask inv_empty = empty;
  inv_empty.invert = true;
  // An empty mask starts at 0, inverts to 1 and is scaled to 0.4. evaluate_one does this for a
  // mask that evaluate would skip, so the filtering belongs to evaluate alone.
  inv_empty.adjust.amount = 40;
  const auto inverted = mk::evaluate_one(inv_empty, s.in), plain = mk::evaluate_one(empty, s.in);
  for (float v : inverted.alpha->pixels) ASSERT_FLOAT_EQ(v, 0.4f);
  for (float v : plain.alpha->pixels) ASSERT_FLOAT_EQ(v, 0.0f);
}

}  // namespace
