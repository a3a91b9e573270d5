/*
 * Draws icons in two stages: shapes are first recorded as offsets from the corner of a square,
 * then placed at a screen position and handed to the painter. Callers enter through paint_with,
 * which finds the square, looks for a kept drawing of that icon, size and colour, and on a miss
 * has draw fill one through a Pen. A Pen turns coordinates of a 20 by 20 grid into scaled offsets
 * and appends them to the Drawing it refers to; replay then adds the origin. Rotated icons skip
 * the kept drawings and go through a scratch Drawing. Kept drawings and arc directions are per
 * thread, so no locks are taken.
 */
#include "ui/widgets/icons.hpp"

#include <bit>
#include <cmath>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "ui/widgets/widgets.hpp"

namespace ui::icons {
namespace {

using gui::Color32;
using gui::Pos2;
using gui::pos2;

constexpr float kDeg = std::numbers::pi_v<float> / 180.0f;

// Multiplies all four channels by the same factor. As the colour is premultiplied, red, green and
// blue must shrink along with alpha for it to fade without changing hue. Results are rounded and
// clamped to 0..255: a channel of 255 at k = 0.78 becomes 199.
Color32 scaled(Color32 c, float k) {
  auto ch = [&](std::uint8_t v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v * k), 0L, 255L)); };
  return Color32::from_rgba_premultiplied(ch(c.r), ch(c.g), ch(c.b), ch(c.a));
}

// Op: the kind of one shape of an icon.
enum class Op : std::uint8_t { Segment, Polyline, Closed, Fill, CircleStroke, CircleFill, RectStroke, RectFill };

// Step: one shape of an icon; its points (`count` from `first` in the
// drawing's list) are screen offsets from the corner of the icon's square.
struct Step {
  // Decides which other fields replay reads: a segment or rectangle needs two points, a circle
  // one, and the path kinds use all `count` points.
  Op op = Op::Segment;
  std::uint32_t first = 0, count = 0;
  // Already multiplied by the drawing's scale, so replay passes it on as it is.
  float radius = 0;  // circles
  gui::Stroke stroke;
  Color32 colour;  // fills
  gui::CornerRadius corner;  // rectangles
};

// Drawing: an icon's shapes at one size in one colour, away from any place.
struct Drawing {
  // Steps refer to `points` by index, not by pointer, because that list may move in memory while
  // it grows. The two lists therefore belong together and must be cleared together.
  std::vector<Step> steps;
  std::vector<Pos2> points;
};

// Pen: one drawing's state; coordinates in grid units.
class Pen {
 public:
  // Keeps a reference to `out`, so the Drawing must outlive the Pen. `rotation` holds the cosine
  // and the sine, in that order.
  Pen(Drawing& out, float side, Color32 colour, std::optional<std::pair<float, float>> rotation);

  float stroke_width() const { return stroke_width_; }
  Color32 colour() const { return colour_; }

  void line(std::initializer_list<Pos2> points) const;
  void line(std::span<const Pos2> points) const;
  void segment_with(Pos2 a, Pos2 b, gui::Stroke stroke) const;
  void closed(std::initializer_list<Pos2> points) const;
  void closed(std::span<const Pos2> points) const;
  void fill(std::initializer_list<Pos2> points, Color32 colour) const;
  void fill(std::span<const Pos2> points, Color32 colour) const;
  void arc(float cx, float cy, float r, float start_deg, float end_deg) const;
  void circle(float cx, float cy, float r) const;
  void circle_with(float cx, float cy, float r, gui::Stroke stroke) const;
  void dot(float cx, float cy, float r) const;
  void rect(float x0, float y0, float x1, float y1, float radius) const;
  void rect_fill(float x0, float y0, float x1, float y1, float radius) const;

 private:
  // at: a grid point's offset from the square's corner (rotated about
  // (10, 10) first).
  Pos2 at(float x, float y) const;
  void add(Op op, std::span<const Pos2> points, gui::Stroke stroke, Color32 colour = {}, float radius = 0,
           gui::CornerRadius corner = {}) const;
  // Outlines with no width or a fully transparent colour are dropped before anything is recorded.
  // Fills don't pass through this test.
  bool outline_visible() const { return stroke_width_ > 0 && colour_.a != 0; }
  gui::Stroke stroke() const { return {stroke_width_, colour_}; }
  gui::CornerRadius radius_of(float r) const;
  // Being a reference, it can be appended to from const methods; that is why helpers such as rays
  // can take the Pen by const reference and still draw.
  Drawing& out_;
  float scale_ = 1, stroke_width_ = 1;
  Color32 colour_;
  std::optional<std::pair<float, float>> rotation_;
};

// Filled half disc (left half), `n` segments on radius r.
void half_disc(const Pen& pen, float r, int n) {
  std::vector<Pos2> pts;
  for (int i = 0; i <= n; ++i) {
    float a = (90.0f + static_cast<float>(i) * 180.0f / static_cast<float>(n)) * kDeg;
    pts.push_back(pos2(10 + r * std::cos(a), 10 + r * std::sin(a)));
  }
  pen.fill(pts, pen.colour());
}

// Eight spokes around the grid's centre, 45 degrees apart, each running from radius r0 out to r1.
void rays(const Pen& pen, float r0, float r1) {
  for (int k = 0; k < 8; ++k) {
    float a = static_cast<float>(k) * 45.0f * kDeg;
    pen.line({pos2(10 + r0 * std::cos(a), 10 + r0 * std::sin(a)), pos2(10 + r1 * std::cos(a), 10 + r1 * std::sin(a))});
  }
}

}  // namespace

Pen::Pen(Drawing& out, float side, Color32 colour, std::optional<std::pair<float, float>> rotation)
    : out_(out), colour_(colour), rotation_(rotation) {
  // A side of 20 maps one grid unit to one screen unit.
  scale_ = side / 20.0f;
  // Lines are 1.5 grid units wide but never thinner than 1 on screen: side 20 gives 1.5, side 16
  // gives 1.2, and side 10 would give 0.75 and is raised to 1.
  stroke_width_ = std::max(1.5f * scale_, 1.0f);
}

Pos2 Pen::at(float x, float y) const {
  float xr = x, yr = y;
  // Rotation happens in grid units, before scaling, so the pivot is (10, 10) at any size. With
  // cosine 0 and sine 1, (16, 10) moves to (10, 16), which is a clockwise quarter turn as y grows
  // downwards.
  if (rotation_) {
    auto [c, s] = *rotation_;
    xr = (x - 10) * c - (y - 10) * s + 10;
    yr = (x - 10) * s + (y - 10) * c + 10;
  }
  return pos2(xr * scale_, yr * scale_);
}

gui::CornerRadius Pen::radius_of(float r) const {
  // Corner radii are stored as whole numbers in one byte, hence the rounding and the clamp before
  // the cast. A grid radius of 1.5 becomes 2 at side 20 and 1 at side 16.
  float v = std::clamp(std::round(r * scale_), 0.0f, 255.0f);
  return gui::CornerRadius::same(static_cast<std::uint8_t>(v));
}

// The one way into the Drawing. `first` has to be read before the points are appended, as it is
// the index the step's own points will start at. Points arrive in grid units and are converted
// here by at; radius and corner must come already scaled.
void Pen::add(Op op, std::span<const Pos2> points, gui::Stroke stroke, Color32 colour, float radius,
              gui::CornerRadius corner) const {
  const auto first = static_cast<std::uint32_t>(out_.points.size());
  for (Pos2 q : points) out_.points.push_back(at(q.x, q.y));
  out_.steps.push_back(Step{op, first, static_cast<std::uint32_t>(points.size()), radius, stroke, colour, corner});
}

void Pen::line(std::initializer_list<Pos2> points) const { line(std::span<const Pos2>(points.begin(), points.size())); }
void Pen::line(std::span<const Pos2> points) const {
  if (!outline_visible()) return;
  // A segment tessellates as the two-point path does, without a list.
  add(points.size() == 2 ? Op::Segment : Op::Polyline, points, stroke());
}

// Records without testing for visibility, unlike line, so a caller with its own stroke does that
// test itself, as LinearGradient does.
void Pen::segment_with(Pos2 a, Pos2 b, gui::Stroke s) const {
  const Pos2 ends[] = {a, b};
  add(Op::Segment, ends, s);
}

void Pen::closed(std::initializer_list<Pos2> points) const {
  closed(std::span<const Pos2>(points.begin(), points.size()));
}
void Pen::closed(std::span<const Pos2> points) const {
  if (!outline_visible()) return;
  add(Op::Closed, points, stroke());
}

void Pen::fill(std::initializer_list<Pos2> points, Color32 colour) const {
  fill(std::span<const Pos2>(points.begin(), points.size()), colour);
}
// The empty stroke matters: replay passes both stroke and colour to the painter, and a fill must
// bring no outline.
void Pen::fill(std::span<const Pos2> points, Color32 colour) const { add(Op::Fill, points, {}, colour); }

namespace {

// unit_arc: the 25 directions of an arc from `start` to `end` degrees, kept
// once worked out: icons draw the same few arcs every frame.
const std::array<std::pair<float, float>, 25>& unit_arc(float start, float end) {
  struct Arc {
    float start, end;
    std::array<std::pair<float, float>, 25> dirs;
  };
  thread_local std::vector<Arc> arcs;
  // Exact float comparison works as a key here because the angles are constants that come back
  // identical on each call.
  for (const Arc& a : arcs)
    if (a.start == start && a.end == end) return a.dirs;
  Arc arc{start, end, {}};
  for (int i = 0; i <= 24; ++i) {
    // 24 equal steps give 25 points with both ends included. The end may pass 360, and it may lie
    // below the start, in which case the arc runs backwards.
    float a = (start + static_cast<float>(i) * (end - start) / 24.0f) * kDeg;
    arc.dirs[static_cast<std::size_t>(i)] = {std::cos(a), std::sin(a)};
  }
  // Holds the list to 64 arcs by dropping the one added first, whether or not it was used lately.
  if (arcs.size() >= 64) arcs.erase(arcs.begin());
  arcs.push_back(arc);
  return arcs.back().dirs;
}

}  // namespace

// Scales the unit directions by r, moves them to the centre and draws one open polyline of 25
// points. Angles grow clockwise on screen: 270 degrees points up.
void Pen::arc(float cx, float cy, float r, float start, float end) const {
  const auto& dirs = unit_arc(start, end);
  std::array<Pos2, 25> pts;
  for (std::size_t i = 0; i < pts.size(); ++i) pts[i] = pos2(cx + r * dirs[i].first, cy + r * dirs[i].second);
  line(pts);
}

void Pen::circle(float cx, float cy, float r) const { circle_with(cx, cy, r, stroke()); }
void Pen::circle_with(float cx, float cy, float r, gui::Stroke s) const {
  // Tests the stroke passed in rather than the Pen's own, since the two can differ, as in
  // RadialGradient.
  if (s.width <= 0 || s.color.a == 0) return;
  const Pos2 centre[] = {pos2(cx, cy)};
  // The centre is scaled by add, but the radius isn't a point and has to be scaled here: r = 7.5
  // at side 16 gives 6.
  add(Op::CircleStroke, centre, s, {}, r * scale_);
}
void Pen::dot(float cx, float cy, float r) const {
  const Pos2 centre[] = {pos2(cx, cy)};
  add(Op::CircleFill, centre, {}, colour_, r * scale_);
}

void Pen::rect(float x0, float y0, float x1, float y1, float radius) const {
  if (!outline_visible()) return;
  // Two opposite corners are enough, because replay rebuilds the rectangle from them.
  const Pos2 corners[] = {pos2(x0, y0), pos2(x1, y1)};
  add(Op::RectStroke, corners, stroke(), {}, 0, radius_of(radius));
}
void Pen::rect_fill(float x0, float y0, float x1, float y1, float radius) const {
  const Pos2 corners[] = {pos2(x0, y0), pos2(x1, y1)};
  add(Op::RectFill, corners, {}, colour_, 0, radius_of(radius));
}

// Outer and inner points alternate every 36 degrees, starting straight up. Even indices lie at
// radius 7.5 and odd ones at 7.5 * 0.45 = 3.375, so point 0 is (10, 3) and point 1 about (11.98,
// 7.77). The centre is at y = 10.5 because a five-pointed star reaches less far down than up: it
// spans y from 3 to about 16.6.
std::array<Pos2, 10> star_pts() {
  std::array<Pos2, 10> pts;
  for (int i = 0; i < 10; ++i) {
    float a = (36.0f * static_cast<float>(i) - 90.0f) * kDeg;
    float r = i % 2 == 0 ? 7.5f : 7.5f * 0.45f;
    pts[static_cast<std::size_t>(i)] = pos2(10 + r * std::cos(a), 10.5f + r * std::sin(a));
  }
  return pts;
}

namespace {

// draw: the icon's shapes at `side` points, as offsets from its square's corner.
void draw(Drawing& d, Icon icon, float side, Color32 colour, std::optional<std::pair<float, float>> rotation) {
  Pen p(d, side, colour, rotation);
  switch (icon) {
    case Icon::Sidebar:
      p.rect(3, 4, 17, 16, 1.5f);
      p.line({pos2(8, 4), pos2(8, 16)});
      return;
    case Icon::Back:
      p.line({pos2(16, 10), pos2(4, 10)});
      p.line({pos2(9, 5), pos2(4, 10), pos2(9, 15)});
      return;
    case Icon::Forward:
      p.line({pos2(4, 10), pos2(16, 10)});
      p.line({pos2(11, 5), pos2(16, 10), pos2(11, 15)});
      return;
    case Icon::Search:
      // The handle below starts just outside the rim: at 45 degrees the circle reaches 8.5 + 5 *
      // 0.707, about 12.04, and the line begins at 12.2.
      p.circle(8.5f, 8.5f, 5);
      p.line({pos2(12.2f, 12.2f), pos2(16.5f, 16.5f)});
      return;
    case Icon::Filter:
      p.closed({pos2(3, 4), pos2(17, 4), pos2(11.5f, 10.5f), pos2(11.5f, 16), pos2(8.5f, 14.5f), pos2(8.5f, 10.5f)});
      return;
    case Icon::Bell:
      p.line({pos2(5, 14), pos2(5, 9)});
      // The upper half circle runs from (5, 9) to (15, 9), exactly where the two side lines end.
      p.arc(10, 9, 5, 180, 360);
      p.line({pos2(15, 9), pos2(15, 14)});
      p.line({pos2(3.5f, 14), pos2(16.5f, 14)});
      p.arc(10, 15.5f, 1.8f, 0, 180);
      return;
    case Icon::Share:
      p.line({pos2(6, 8), pos2(4, 8), pos2(4, 17), pos2(16, 17), pos2(16, 8), pos2(14, 8)});
      p.line({pos2(10, 12), pos2(10, 2.5f)});
      p.line({pos2(6.5f, 6), pos2(10, 2.5f), pos2(13.5f, 6)});
      return;
    case Icon::Help:
      p.circle(10, 10, 7.5f);
      p.arc(10, 8, 2.5f, 180, 400);
      p.line({pos2(10, 10.5f), pos2(10, 11.8f)});
      p.dot(10, 14.2f, 0.9f);
      return;
    case Icon::Cloud:
      // The left arc starts at (7, 15) and the right one ends at (14, 15), so the base line joins
      // them.
      p.arc(7, 11.5f, 3.5f, 90, 270);
      p.arc(10.5f, 8.5f, 4.5f, 190, 340);
      p.arc(14, 11.8f, 3.2f, 270, 450);
      p.line({pos2(7, 15), pos2(14, 15)});
      return;
    case Icon::Sliders:
      // Each row leaves a gap as wide as its circle, so no line crosses it: here x = 12 with
      // radius 2 fills the gap from 10 to 14.
      p.line({pos2(3, 5), pos2(10, 5)});
      p.line({pos2(14, 5), pos2(17, 5)});
      p.circle(12, 5, 2);
      p.line({pos2(3, 10), pos2(5, 10)});
      p.line({pos2(9, 10), pos2(17, 10)});
      p.circle(7, 10, 2);
      p.line({pos2(3, 15), pos2(11, 15)});
      p.line({pos2(15, 15), pos2(17, 15)});
      p.circle(13, 15, 2);
      return;
    case Icon::Crop:
      p.line({pos2(6, 2.5f), pos2(6, 14), pos2(17.5f, 14)});
      p.line({pos2(2.5f, 6), pos2(14, 6), pos2(14, 17.5f)});
      p.line({pos2(15.5f, 2), pos2(17.5f, 4), pos2(15.5f, 6)});
      return;
    case Icon::Eraser:
      p.closed({pos2(3, 12), pos2(10, 5), pos2(16, 11), pos2(11, 16), pos2(7, 16)});
      p.line({pos2(6.5f, 8.5f), pos2(12.5f, 14.5f)});
      p.line({pos2(7, 17.5f), pos2(17, 17.5f)});
      return;
    case Icon::Grain: {
      p.circle(10, 10, 7);
      // A 5 by 5 lattice cut to a disc. Offsets (5, 2.5) lie 5.59 from the centre and pass, while
      // the corners at 7.07 fail, which leaves 21 dots inside the ring.
      const float g[] = {5, 7.5f, 10, 12.5f, 15};
      for (float y : g)
        for (float x : g)
          if (std::hypot(x - 10, y - 10) < 5.8f) p.dot(x, y, 0.6f);
      return;
    }
    case Icon::Eye:
    case Icon::EyeOff:
      // The two lids mirror each other about y = 10: the upper arc peaks at y = 7 and the lower
      // one at 13, so the circle from 7.5 to 12.5 fits between them.
      p.arc(10, 16, 9, 212, 328);
      p.arc(10, 4, 9, 32, 148);
      p.circle(10, 10, 2.5f);
      if (icon == Icon::EyeOff) p.line({pos2(3.5f, 3.5f), pos2(16.5f, 16.5f)});
      return;
    case Icon::Presets:
      p.circle(8, 8, 5);
      p.circle(12, 12, 5);
      return;
    case Icon::Versions:
      p.rect(5, 3, 17, 13, 1.5f);
      p.line({pos2(3, 6), pos2(3, 16), pos2(14, 16)});
      return;
    case Icon::Activity:
      p.circle(10, 10, 7);
      p.line({pos2(10, 6), pos2(10, 10), pos2(13, 12)});
      return;
    case Icon::More:
    case Icon::Ellipsis:
      p.dot(5, 10, 1.3f);
      p.dot(10, 10, 1.3f);
      p.dot(15, 10, 1.3f);
      return;
    case Icon::Keywords:
      p.closed({pos2(3, 3.5f), pos2(10, 3.5f), pos2(17, 10.5f), pos2(10.5f, 17), pos2(3, 10)});
      p.dot(7, 7.5f, 1.2f);
      return;
    case Icon::Info:
      p.circle(10, 10, 7.5f);
      p.line({pos2(10, 9), pos2(10, 14)});
      p.dot(10, 6.3f, 0.9f);
      return;
    case Icon::TilesJustified:
      p.rect_fill(3, 4, 10, 9.5f, 0.5f);
      p.rect_fill(11, 4, 17, 9.5f, 0.5f);
      p.rect_fill(3, 10.5f, 8, 16, 0.5f);
      p.rect_fill(9, 10.5f, 17, 16, 0.5f);
      return;
    case Icon::TilesGrid:
      p.rect_fill(3.5f, 4, 9.5f, 9.5f, 0.5f);
      p.rect_fill(10.5f, 4, 16.5f, 9.5f, 0.5f);
      p.rect_fill(3.5f, 10.5f, 9.5f, 16, 0.5f);
      p.rect_fill(10.5f, 10.5f, 16.5f, 16, 0.5f);
      return;
    case Icon::TileSingle:
      p.rect_fill(3, 5, 17, 15, 0.5f);
      return;
    case Icon::TilesPair:
      p.rect_fill(2, 5, 8.8f, 15, 0.5f);
      p.rect_fill(11.2f, 5, 18, 15, 0.5f);
      return;
    case Icon::SquaresGrid:
      p.rect(2.5f, 3.5f, 9, 9, 1);
      p.rect(11, 3.5f, 17.5f, 9, 1);
      p.rect(2.5f, 11, 9, 16.5f, 1);
      p.rect(11, 11, 17.5f, 16.5f, 1);
      return;
    case Icon::Sort:
      p.line({pos2(3, 5), pos2(17, 5)});
      p.line({pos2(3, 10), pos2(13, 10)});
      p.line({pos2(3, 15), pos2(9, 15)});
      return;
    case Icon::Star: {
      auto pts = star_pts();
      p.closed(pts);
      return;
    }
    case Icon::StarFilled: {
      auto pts = star_pts();
      // The star isn't convex, so it is filled as ten triangles fanned from its centre, each
      // convex by itself. The remainder wraps the last triangle back to point 0.
      for (std::size_t i = 0; i < 10; ++i) p.fill({pos2(10, 10.5f), pts[i], pts[(i + 1) % 10]}, colour);
      return;
    }
    case Icon::Ring:
      p.circle(10, 10, 6);
      return;
    case Icon::Flag:
    case Icon::FlagReject:
      p.line({pos2(5, 17), pos2(5, 3.5f)});
      p.closed({pos2(5, 3.5f), pos2(15, 3.5f), pos2(12.5f, 7), pos2(15, 10.5f), pos2(5, 10.5f)});
      // The cross lies inside the flag's outline, which both variants share.
      if (icon == Icon::FlagReject) {
        p.line({pos2(8, 5), pos2(12, 9)});
        p.line({pos2(12, 5), pos2(8, 9)});
      }
      return;
    case Icon::Gear:
      p.circle(10, 10, 2.5f);
      // The spokes begin on the rim of the circle of radius 5.2 drawn next, so they look like
      // teeth attached to it.
      rays(p, 5.2f, 7.5f);
      p.circle(10, 10, 5.2f);
      return;
    case Icon::Filmstrip:
      p.rect(2.5f, 5, 17.5f, 15, 1);
      p.rect_fill(5, 11, 8.5f, 13.5f, 0.3f);
      p.rect_fill(9.5f, 11, 13, 13.5f, 0.3f);
      p.line({pos2(2.5f, 9.5f), pos2(17.5f, 9.5f)});
      return;
    case Icon::BeforeAfter:
      p.rect(3, 4, 17, 16, 1);
      p.line({pos2(10, 2.5f), pos2(10, 17.5f)});
      p.rect_fill(10, 4, 17, 16, 0.5f);
      return;
    case Icon::ChevronDown:
      p.line({pos2(5, 7.5f), pos2(10, 12.5f), pos2(15, 7.5f)});
      return;
    case Icon::ChevronRight:
      p.line({pos2(7.5f, 5), pos2(12.5f, 10), pos2(7.5f, 15)});
      return;
    case Icon::ChevronLeft:
      p.line({pos2(12.5f, 5), pos2(7.5f, 10), pos2(12.5f, 15)});
      return;
    case Icon::TriangleLeft:
      p.fill({pos2(13, 6), pos2(13, 14), pos2(7, 10)}, colour);
      return;
    case Icon::Plus:
      p.line({pos2(10, 4), pos2(10, 16)});
      p.line({pos2(4, 10), pos2(16, 10)});
      return;
    case Icon::Minus:
      p.line({pos2(4, 10), pos2(16, 10)});
      return;
    case Icon::Album:
    case Icon::SmartAlbum:
      p.rect(3, 5, 15, 17, 1);
      p.line({pos2(6, 2.5f), pos2(17.5f, 2.5f), pos2(17.5f, 14)});
      if (icon == Icon::SmartAlbum)
        p.closed({pos2(5.5f, 8.5f), pos2(12.5f, 8.5f), pos2(10, 11.5f), pos2(10, 14.5f), pos2(8, 13.5f), pos2(8, 11.5f)});
      return;
    case Icon::Stack:
      p.rect(2.5f, 7, 13.5f, 17.5f, 1);
      p.line({pos2(5, 4.5f), pos2(16, 4.5f), pos2(16, 14.5f)});
      p.line({pos2(7.5f, 2), pos2(18.5f, 2), pos2(18.5f, 11.5f)});
      return;
    case Icon::Folder:
      p.closed({pos2(2.5f, 5), pos2(8, 5), pos2(9.5f, 7), pos2(17.5f, 7), pos2(17.5f, 15.5f), pos2(2.5f, 15.5f)});
      return;
    case Icon::Pencil:
      p.closed({pos2(4, 16), pos2(4.5f, 12.5f), pos2(13.5f, 3.5f), pos2(16.5f, 6.5f), pos2(7.5f, 15.5f)});
      p.line({pos2(11.5f, 5.5f), pos2(14.5f, 8.5f)});
      return;
    case Icon::Photo:
      p.rect(2.5f, 4, 17.5f, 16, 1.5f);
      p.line({pos2(2.5f, 13.5f), pos2(7, 9.5f), pos2(11, 13), pos2(13.5f, 11), pos2(17.5f, 14.5f)});
      p.dot(13.5f, 7.5f, 1.3f);
      return;
    case Icon::Clock:
      p.circle(10, 10, 7);
      p.line({pos2(10, 5.5f), pos2(10, 10), pos2(13.5f, 11.5f)});
      return;
    case Icon::Calendar:
      p.rect(3, 4.5f, 17, 17, 1.5f);
      p.line({pos2(3, 8.5f), pos2(17, 8.5f)});
      p.line({pos2(7, 2.5f), pos2(7, 6)});
      p.line({pos2(13, 2.5f), pos2(13, 6)});
      p.rect(11, 11.5f, 14, 14.5f, 0.5f);
      return;
    case Icon::Trash:
      p.line({pos2(3, 5.5f), pos2(17, 5.5f)});
      p.line({pos2(8, 5.5f), pos2(8, 3), pos2(12, 3), pos2(12, 5.5f)});
      p.closed({pos2(5, 5.5f), pos2(15, 5.5f), pos2(14, 17), pos2(6, 17)});
      return;
    case Icon::Curve: {
      p.rect(3, 3, 17, 17, 1.5f);
      std::array<Pos2, 13> pts;
      for (int i = 0; i <= 12; ++i) {
        float t = static_cast<float>(i) / 12.0f;
        // An S-curve from (4.5, 15.5) to (15.5, 4.5) that is flat at both ends, as (3 - 2t) * t *
        // t eases from 0 to 1. At t = 0.5 it yields 0.5, so the middle point is (10, 10).
        // Subtracting makes the curve rise on screen.
        pts[static_cast<std::size_t>(i)] = pos2(4.5f + 11 * t, 15.5f - 11 * (3 - 2 * t) * t * t);
      }
      p.line(pts);
      return;
    }
    case Icon::Browse:
      p.rect_fill(3.5f, 3.5f, 9, 9, 0.5f);
      p.rect_fill(11, 3.5f, 16.5f, 9, 0.5f);
      p.rect_fill(3.5f, 11, 9, 16.5f, 0.5f);
      p.circle(14, 14, 2.5f);
      p.line({pos2(15.8f, 15.8f), pos2(17.5f, 17.5f)});
      return;
    case Icon::Close:
      p.line({pos2(5, 5), pos2(15, 15)});
      p.line({pos2(15, 5), pos2(5, 15)});
      return;
    case Icon::Check:
      p.line({pos2(4, 10.5f), pos2(8.5f, 15), pos2(16, 5.5f)});
      return;
    case Icon::Brush:
      p.line({pos2(16.5f, 3.5f), pos2(9, 11)});
      p.closed({pos2(9, 11), pos2(6, 11.5f), pos2(4, 14.5f), pos2(3.5f, 17), pos2(6, 16.5f), pos2(8.5f, 14)});
      return;
    case Icon::LinearGradient: {
      const float xs[] = {4, 7.5f, 11, 14.5f};
      for (int k = 0; k < 4; ++k) {
        // Four bars fade from left to right with factors 1, 0.78, 0.56 and 0.34; an opaque colour
        // ends at alpha 87.
        gui::Stroke s{p.stroke_width(), scaled(colour, 1.0f - 0.22f * static_cast<float>(k))};
        // A faint colour can round down to alpha 0 in the later bars, and segment_with would
        // record them all the same.
        if (s.color.a == 0) continue;
        p.segment_with(pos2(xs[k], 3), pos2(xs[k], 17), s);
      }
      return;
    }
    case Icon::RadialGradient:
      p.circle(10, 10, 7);
      p.circle_with(10, 10, 3.5f, gui::Stroke{p.stroke_width(), scaled(colour, 0.5f)});
      return;
    case Icon::Sky:
      p.arc(8, 11, 3.2f, 150, 300);
      p.arc(12, 9.5f, 3.8f, 210, 360);
      p.line({pos2(5, 13.5f), pos2(15.5f, 13.5f)});
      p.line({pos2(2.5f, 17), pos2(17.5f, 17)});
      return;
    case Icon::Subject:
      p.circle(10, 7, 3);
      p.arc(10, 18, 6.5f, 200, 340);
      p.rect(2.5f, 2.5f, 17.5f, 17.5f, 2);
      return;
    case Icon::Eyedropper:
      p.line({pos2(4, 16), pos2(11.5f, 8.5f)});
      p.closed({pos2(11, 5), pos2(15, 9), pos2(17, 7), pos2(13, 3)});
      return;
    case Icon::Reset:
      // Sweeps 270 degrees and ends at 470, which is the same direction as 110. That leaves an
      // open quarter from 110 to 200, with the arrowhead near the start.
      p.arc(10, 10, 6.5f, 200, 470);
      p.line({pos2(3, 5.5f), pos2(4, 9), pos2(7.5f, 8)});
      return;
    case Icon::Rotate:
      p.arc(10, 14, 7.5f, 200, 340);
      p.line({pos2(0.8f, 9.6f), pos2(3, 11.9f), pos2(6.1f, 11)});
      p.line({pos2(19.2f, 9.6f), pos2(17, 11.9f), pos2(13.9f, 11)});
      return;
    case Icon::Flip:
      p.line({pos2(10, 2.5f), pos2(10, 17.5f)});
      // The outlined triangle and the filled one mirror each other about x = 10: 8 pairs with 12,
      // and 3 with 17.
      p.closed({pos2(8, 5), pos2(8, 15), pos2(3, 15)});
      p.fill({pos2(12, 5), pos2(12, 15), pos2(17, 15)}, colour);
      return;
    case Icon::HalfDisc:
      p.circle(10, 10, 7);
      // Uses the circle's radius, so the filled half meets the outline.
      half_disc(p, 7, 16);
      return;
    case Icon::HalfDiscSmall:
      p.circle(10, 10, 6);
      half_disc(p, 6, 12);
      return;
    case Icon::Video:
      p.rect(2.5f, 5, 13, 15, 1.5f);
      p.closed({pos2(13, 8.5f), pos2(17.5f, 6), pos2(17.5f, 14), pos2(13, 11.5f)});
      return;
    case Icon::Heart:
      p.closed({pos2(10, 16.5f), pos2(3.5f, 9.5f), pos2(4, 5.5f), pos2(7.5f, 4), pos2(10, 6.5f), pos2(12.5f, 4),
                pos2(16, 5.5f), pos2(16.5f, 9.5f)});
      return;
    case Icon::Blocked:
      p.circle(10, 10, 7);
      p.line({pos2(7, 13), pos2(13, 7)});
      return;
    case Icon::PointColor:
      p.circle(8, 10, 5);
      p.dot(8, 10, 1.3f);
      p.line({pos2(15.5f, 3.5f), pos2(15.5f, 16.5f)});
      p.line({pos2(13.5f, 5.5f), pos2(15.5f, 3.5f), pos2(17.5f, 5.5f)});
      p.line({pos2(13.5f, 14.5f), pos2(15.5f, 16.5f), pos2(17.5f, 14.5f)});
      return;
    case Icon::Comment:
      p.closed({pos2(4.5f, 3.5f), pos2(15.5f, 3.5f), pos2(17, 5), pos2(17, 12), pos2(15.5f, 13.5f), pos2(9, 13.5f),
                pos2(5.5f, 16.8f), pos2(5.5f, 13.5f), pos2(4.5f, 13.5f), pos2(3, 12), pos2(3, 5)});
      p.dot(6.8f, 8.5f, 1.1f);
      p.dot(10, 8.5f, 1.1f);
      p.dot(13.2f, 8.5f, 1.1f);
      return;
    case Icon::FaceBoxes:
      p.line({pos2(2.5f, 7), pos2(2.5f, 2.5f), pos2(7, 2.5f)});
      p.line({pos2(13, 2.5f), pos2(17.5f, 2.5f), pos2(17.5f, 7)});
      p.line({pos2(2.5f, 13), pos2(2.5f, 17.5f), pos2(7, 17.5f)});
      p.line({pos2(13, 17.5f), pos2(17.5f, 17.5f), pos2(17.5f, 13)});
      p.circle(10, 8.5f, 2.4f);
      p.arc(10, 16, 4.5f, 215, 325);
      return;
    case Icon::Channels:
      p.circle(10, 6, 3.2f);
      p.circle(5.5f, 13.5f, 3.2f);
      p.circle(14.5f, 13.5f, 3.2f);
      return;
    case Icon::Dot:
      p.circle(10, 10, 6);
      p.dot(10, 10, 6);
      return;
    case Icon::Sun:
      p.circle(10, 10, 4);
      rays(p, 6, 8);
      return;
    case Icon::SunSmall:
      p.circle(10, 10, 3.2f);
      rays(p, 5.4f, 7.4f);
      return;
    case Icon::Monitor:
      p.rect(2.5f, 3.5f, 17.5f, 13.5f, 1.5f);
      p.line({pos2(10, 13.5f), pos2(10, 16.5f)});
      p.line({pos2(6.5f, 16.5f), pos2(13.5f, 16.5f)});
      return;
    case Icon::Moon:
      p.arc(10, 10, 6.5f, 2.9f, 263.8f);
      // Runs backwards from 214.9 to 51.8 degrees, about -6.8 per step, which takes it through the
      // lower left of its circle and makes the crescent's inner edge. Both arcs meet near (9.30,
      // 3.54) and (16.49, 10.33); changing a centre, radius or angle of one parts the tips.
      p.arc(13.4f, 6.4f, 5, 214.9f, 51.8f);
      return;
  }
}

// replay: the drawing's shapes with their square's corner at `origin`.
void replay(const gui::Painter& painter, Pos2 origin, const Drawing& d) {
  const Pos2* points = d.points.data();
  // Takes an index into the drawing's whole point list, not one counted from the step's first
  // point.
  auto placed = [&](std::uint32_t i) { return pos2(origin.x + points[i].x, origin.y + points[i].y); };
  for (const Step& s : d.steps) {
    switch (s.op) {
      case Op::Segment: painter.add(gui::LineSegmentShape{placed(s.first), placed(s.first + 1), s.stroke}); break;
      // The one place a path is made: a line's step has no fill colour and a
      // fill's step no stroke.
      case Op::Polyline:
      // Closed and Fill both go to the painter as closed paths; only Polyline stays open.
      case Op::Closed:
      case Op::Fill:
        // Into the frame's point store: no list of the path's own.
        painter.add_path(std::span(points + s.first, s.count), origin.to_vec2(), s.op != Op::Polyline, s.colour,
                         s.stroke);
        break;
      case Op::CircleStroke: painter.add(gui::CircleShape{placed(s.first), s.radius, {}, s.stroke}); break;
      case Op::CircleFill: painter.add(gui::CircleShape{placed(s.first), s.radius, s.colour, {}}); break;
      case Op::RectStroke:
        painter.rect_stroke(gui::Rect::from_two_pos(placed(s.first), placed(s.first + 1)), s.corner, s.stroke,
                            gui::StrokeKind::Middle);
        break;
      case Op::RectFill:
        painter.rect_filled(gui::Rect::from_two_pos(placed(s.first), placed(s.first + 1)), s.corner, s.colour);
        break;
    }
  }
}

// Kept: an icon drawn at one size (its bits) in one colour.
struct Kept {
  // The exact bits of the side, so two sizes share a drawing only if they are the same float. Even
  // a NaN side finds its entry again, which a float comparison would never allow.
  std::uint32_t side_bits = 0;
  Color32 colour;
  Drawing drawing;
};

// The icons' shapes are worked out once per size and colour and placed
// again each frame: the same offsets added to another corner give the same
// points as drawing afresh there.
constexpr std::size_t kKeptPerIcon = 16;
// Each icon has its own list indexed by its number, so a search goes through at most 16 entries.
struct KeptIcons {
  std::array<std::vector<Kept>, ICON_COUNT> icons;
  Drawing scratch;  // rotated icons, drawn afresh each time
};

}  // namespace

// Without a rotation, a hit only replays, while a miss draws into a new entry and then replays it.
// With one, the icon is drawn anew on each call, because the kept key is only size and colour and
// a turning icon would keep pushing out useful entries.
void paint_with(const gui::Painter& painter, gui::Rect rect, Icon icon, Color32 colour,
                std::optional<std::pair<float, float>> rotation) {
  const auto index = static_cast<std::size_t>(icon);
  // The number indexes the kept lists below, so a value outside the enum must stop here; it paints
  // nothing.
  if (index >= ICON_COUNT) return;
  // The shorter edge sets the square: a 40 by 20 rect gives side 20, with the origin 10 in from
  // the left. A NaN height falls back to the width.
  const float side = std::isnan(rect.height()) ? rect.width() : std::min(rect.width(), rect.height());
  const Pos2 origin = gui::Rect::from_center_size(rect.center(), gui::Vec2::splat(side)).min;
  // Listed with the widgets for whoever measures the window (as its texts
  // are), so that a text drawn over an icon is seen.
  if (painter.ctx().texts_wanted()) {
    // Only the part inside the clip is registered, so an icon scrolled wholly out of view isn't
    // listed.
    const gui::Rect shown = gui::Rect::from_min_size(origin, gui::Vec2::splat(side)).intersect(painter.clip_rect());
    if (shown.width() > 0 && shown.height() > 0) widgets::register_widget(painter.ctx(), "drawnIcon:", std::to_string(index), shown);
  }
  thread_local KeptIcons kept;
  if (rotation) {
    // Clearing keeps the lists' memory, so repeated rotated draws seldom allocate. Missing this
    // step would replay the previous icon as well.
    kept.scratch.steps.clear();
    kept.scratch.points.clear();
    draw(kept.scratch, icon, side, colour, rotation);
    replay(painter, origin, kept.scratch);
    return;
  }
  const auto bits = std::bit_cast<std::uint32_t>(side);
  std::vector<Kept>& sizes = kept.icons[index];
  for (const Kept& k : sizes)
    if (k.side_bits == bits && k.colour == colour) return replay(painter, origin, k.drawing);
  // Makes room before adding, so a list never exceeds 16. The entry added first goes, even if it
  // was used a moment ago; a size that changes every frame therefore cycles through the list.
  if (sizes.size() >= kKeptPerIcon) sizes.erase(sizes.begin());
  // The reference stays valid through the draw and replay below because nothing else is added to
  // this list in between.
  Kept& k = sizes.emplace_back(Kept{bits, colour, {}});
  draw(k.drawing, icon, side, colour, std::nullopt);
  replay(painter, origin, k.drawing);
}

}  // namespace ui::icons
