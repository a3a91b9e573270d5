#include "ui/app/brush_live.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/parallel.hpp"
#include "pipeline/masks.hpp"

namespace ui::brush_live {
namespace {

std::uint32_t cells(float v) {
  if (!std::isfinite(v)) return 1;
  return static_cast<std::uint32_t>(std::clamp(std::ceil(v), 1.0f, 4096.0f));
}

std::uint32_t clamp_cell(double v, std::uint32_t size) {
  if (!(v > 0)) return 0;
  return v >= size ? size : static_cast<std::uint32_t>(v);
}

}  // namespace

std::pair<std::array<std::uint32_t, 2>, float> plane_size(gui::Rect image, float scale) {
  float s = std::isfinite(scale) && scale > 0 ? scale : 1.0f;
  const float w = image.width(), h = image.height();
  const float m = std::max(w, h);
  if (std::isfinite(m) && s * m > 4096.0f) s = 4096.0f / m;
  return {{cells(w * s), cells(h * s)}, s};
}

namespace {

// The dab's shape in cells, shared by every dab of one stamping.
struct DabShape {
  double r = 0, r0 = 0, r2 = 0;
  // core: a squared distance below which the distance is surely within the
  // hard radius (no root needed); negative when there is no such core.
  double core = -1;
  // span_core: the same for cells that must also lie within the radius.
  double span_core = -1;
  // bounded: the radius is small enough for the row spans' margins to hold.
  bool bounded = false;
  double flow = 1;
  float density = 1;
};

struct PlacedDab {
  geom::Point c;
  CellRect box;
};

// Cells [lo, hi) of a row that may lie within `half` of the centre column;
// the margin of one cell keeps every rounding on the safe side.
std::pair<std::uint32_t, std::uint32_t> row_span(double cx, double half, const CellRect& box) {
  const double lo = std::floor(cx - 0.5 - half) - 1.0, hi = std::ceil(cx - 0.5 + half) + 2.0;
  const auto x0 = lo <= box.x0 ? box.x0 : lo >= box.x1 ? box.x1 : static_cast<std::uint32_t>(lo);
  const auto x1 = hi >= box.x1 ? box.x1 : hi <= x0 ? x0 : static_cast<std::uint32_t>(hi);
  return {x0, std::max(x0, x1)};
}

void stamp_row(float* row, std::uint32_t j, const PlacedDab& dab, const DabShape& k) {
  const double dy = j + 0.5 - dab.c.y;
  const double dy2 = dy * dy;
  if (dy2 > k.r2) return;  // every cell of the row is farther than the radius
  auto [x0, x1] = k.bounded ? row_span(dab.c.x, std::sqrt(k.r2 - dy2), dab.box)
                            : std::pair{dab.box.x0, dab.box.x1};
  // The hard core of the row: cells that surely take the full flow.
  std::uint32_t h0 = x1, h1 = x1;
  if (k.bounded && k.span_core - dy2 > 4.0) {
    const double half = std::sqrt(k.span_core - dy2) - 2.0;
    const double lo = std::max(std::ceil(dab.c.x - 0.5 - half), static_cast<double>(x0));
    const double hi = std::min(std::floor(dab.c.x - 0.5 + half) + 1.0, static_cast<double>(x1));
    if (lo < hi) {
      h0 = static_cast<std::uint32_t>(lo);
      h1 = static_cast<std::uint32_t>(hi);
    }
  }
  const auto cell = [&](std::uint32_t i) {
    const double dx = i + 0.5 - dab.c.x;
    const double d2 = dx * dx + dy2;
    if (d2 > k.r2) return;
    double s = k.flow;
    if (!(d2 <= k.core)) {
      const double d = std::sqrt(d2);
      if (d > k.r0) {
        const double t = std::clamp((d - k.r0) / (k.r - k.r0), 0.0, 1.0);
        s = k.flow * (1.0 - t * t * (3.0 - 2.0 * t));
      }
    }
    float& cov = row[i];
    cov = std::min(static_cast<float>(cov + s * (1.0 - cov)), k.density);
  };
  const auto full = [&](std::uint32_t i) {
    float& cov = row[i];
    cov = std::min(static_cast<float>(cov + k.flow * (1.0 - cov)), k.density);
  };
#if defined(__SSE2__)
  // The same arithmetic two cells at a time: IEEE operations in the same
  // order round the same, so the coverage is identical to the cell path.
  const __m128d flow2 = _mm_set1_pd(k.flow), one2 = _mm_set1_pd(1.0);
  const __m128 density4 = _mm_set1_ps(k.density);
  // std::min(v, density) lane by lane, with its choice on ties and NaN.
  const auto cap = [&](__m128 v) { return _mm_min_ps(density4, v); };
  const auto edge = [&](std::uint32_t a, std::uint32_t b) {
    const __m128d r2 = _mm_set1_pd(k.r2), r0 = _mm_set1_pd(k.r0), ring = _mm_set1_pd(k.r - k.r0);
    const __m128d dy2v = _mm_set1_pd(dy2), cx = _mm_set1_pd(dab.c.x), zero = _mm_setzero_pd();
    const __m128d two = _mm_set1_pd(2.0), three = _mm_set1_pd(3.0);
    __m128d centre = _mm_set_pd(a + 1.5, a + 0.5);
    std::uint32_t i = a;
    for (; i + 2 <= b; i += 2, centre = _mm_add_pd(centre, two)) {
      const __m128d dx = _mm_sub_pd(centre, cx);
      const __m128d d2 = _mm_add_pd(_mm_mul_pd(dx, dx), dy2v);
      const __m128d outside = _mm_cmpgt_pd(d2, r2);
      if (_mm_movemask_pd(outside) == 3) continue;
      const __m128d d = _mm_sqrt_pd(d2);
      const __m128d soft = _mm_cmpgt_pd(d, r0);
      const __m128d t = _mm_max_pd(zero, _mm_min_pd(one2, _mm_div_pd(_mm_sub_pd(d, r0), ring)));
      const __m128d fall =
          _mm_mul_pd(flow2, _mm_sub_pd(one2, _mm_mul_pd(_mm_mul_pd(t, t), _mm_sub_pd(three, _mm_mul_pd(two, t)))));
      const __m128d s = _mm_or_pd(_mm_and_pd(soft, fall), _mm_andnot_pd(soft, flow2));
      const __m128 old = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(row + i));
      const __m128d c = _mm_cvtps_pd(old);
      const __m128 fresh = cap(_mm_cvtpd_ps(_mm_add_pd(c, _mm_mul_pd(s, _mm_sub_pd(one2, c)))));
      // The two cells' 64-bit masks as the low two 32-bit lanes.
      const __m128 mask = _mm_shuffle_ps(_mm_castpd_ps(outside), _mm_castpd_ps(outside), _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 out = _mm_or_ps(_mm_and_ps(mask, old), _mm_andnot_ps(mask, fresh));
      _mm_storel_pi(reinterpret_cast<__m64*>(row + i), out);
    }
    for (; i < b; ++i) cell(i);
  };
  edge(x0, h0);
  std::uint32_t i = h0;
  for (; i + 4 <= h1; i += 4) {
    const __m128 old = _mm_loadu_ps(row + i);
    const __m128d lo = _mm_cvtps_pd(old), hi = _mm_cvtps_pd(_mm_movehl_ps(old, old));
    const __m128 a = _mm_cvtpd_ps(_mm_add_pd(lo, _mm_mul_pd(flow2, _mm_sub_pd(one2, lo))));
    const __m128 b = _mm_cvtpd_ps(_mm_add_pd(hi, _mm_mul_pd(flow2, _mm_sub_pd(one2, hi))));
    _mm_storeu_ps(row + i, cap(_mm_movelh_ps(a, b)));
  }
  for (; i < h1; ++i) full(i);
  edge(h1, x1);
#else
  for (std::uint32_t i = x0; i < h0; ++i) cell(i);
  for (std::uint32_t i = h0; i < h1; ++i) full(i);
  for (std::uint32_t i = h1; i < x1; ++i) cell(i);
#endif
}

// Rows are stamped in bands on the pool once a stamping covers this many cells.
constexpr std::size_t PARALLEL_CELLS = 1 << 16;

}  // namespace

bool LiveStroke::stamp(std::span<const gui::Pos2> points) {
  if (stamped >= points.size()) return false;
  DabShape k;
  k.r = static_cast<double>(radius) * scale;
  k.r0 = static_cast<double>(hard_radius) * scale;
  k.r2 = k.r * k.r;
  // Below r0² by a wide relative margin the rounded root cannot exceed r0.
  if (k.r0 > 0 && std::isfinite(k.r0)) k.core = k.r0 * k.r0 * (1.0 - 1e-9);
  k.bounded = k.r >= 0 && k.r <= 1e6;
  if (k.bounded) k.span_core = std::min(k.core, k.r2 * (1.0 - 1e-9));
  k.flow = flow;
  k.density = density;
  std::vector<geom::Point> dabs;
  for (std::size_t i = stamped; i < points.size(); ++i) {
    geom::Point p{(static_cast<double>(points[i].x) - origin.x) * scale,
                  (static_cast<double>(points[i].y) - origin.y) * scale};
    if (pipeline::masks::push_dabs(dabs, last_dab, p, k.r)) last_dab = p;
  }
  stamped = points.size();
  std::vector<PlacedDab> placed;
  placed.reserve(dabs.size());
  std::optional<CellRect> touched;
  std::size_t work = 0;
  for (const geom::Point& c : dabs) {
    if (!std::isfinite(c.x) || !std::isfinite(c.y)) continue;
    CellRect box{clamp_cell(std::floor(c.x - k.r), plane_width), clamp_cell(std::floor(c.y - k.r), plane_height),
                 clamp_cell(std::ceil(c.x + k.r), plane_width), clamp_cell(std::ceil(c.y + k.r), plane_height)};
    if (box.x0 >= box.x1 || box.y0 >= box.y1) continue;
    placed.push_back({c, box});
    work += std::size_t{box.x1 - box.x0} * (box.y1 - box.y0);
    touched = touched ? CellRect{std::min(touched->x0, box.x0), std::min(touched->y0, box.y0),
                                 std::max(touched->x1, box.x1), std::max(touched->y1, box.y1)}
                      : box;
  }
  if (!touched) return true;
  // Each cell takes the dabs in stroke order whichever band it falls in, so
  // the bands may run on any threads.
  const auto rows = [&](std::size_t b, std::size_t e) {
    for (std::size_t y = touched->y0 + b; y < touched->y0 + e; ++y) {
      float* row = plane.data() + y * plane_width;
      const auto j = static_cast<std::uint32_t>(y);
      for (const PlacedDab& dab : placed)
        if (j >= dab.box.y0 && j < dab.box.y1) stamp_row(row, j, dab, k);
    }
  };
  const std::size_t height = touched->y1 - touched->y0;
  if (work < PARALLEL_CELLS)
    rows(0, height);
  else
    base::parallel_for(height, 8, rows);
  dirty = dirty ? CellRect{std::min(dirty->x0, touched->x0), std::min(dirty->y0, touched->y0),
                           std::max(dirty->x1, touched->x1), std::max(dirty->y1, touched->y1)}
                : *touched;
  return true;
}

gui::ColorImage LiveStroke::region(CellRect r) const {
  const std::size_t w = r.x1 > r.x0 ? r.x1 - r.x0 : 0, h = r.y1 > r.y0 ? r.y1 - r.y0 : 0;
  gui::ColorImage out(w, h);
  if (w == 0 || h == 0) return out;
  // The overlay colour at each alpha, premultiplied.
  std::array<gui::Color32, 256> shade{};
  for (unsigned alpha = 1; alpha < 256; ++alpha) {
    auto mul = [&](std::uint8_t c) {
      const unsigned v = unsigned{c} * alpha + 128;
      return static_cast<std::uint8_t>((v + (v >> 8)) >> 8);
    };
    shade[alpha] = alpha == 255 ? gui::Color32::from_rgba_premultiplied(overlay_color[0], overlay_color[1],
                                                                        overlay_color[2], 255)
                                : gui::Color32::from_rgba_premultiplied(mul(overlay_color[0]), mul(overlay_color[1]),
                                                                        mul(overlay_color[2]),
                                                                        static_cast<std::uint8_t>(alpha));
  }
  const double op = opacity;
  const auto alpha_of = [op](float cov) -> unsigned {
    const double v = static_cast<double>(cov) * op * 255.0;
    if (!(v >= 0.0)) return 0;  // negative or not a number: nothing
    if (v >= 255.0) return 255;
    // Rounding half away from zero; v minus its whole part is exact.
    const auto whole = static_cast<unsigned>(v);
    return whole + (v - whole >= 0.5 ? 1u : 0u);
  };
  // Cells of the rectangle that lie in the plane; the rest stay empty.
  const std::size_t in_w = r.x0 < plane_width ? std::min<std::size_t>(r.x1, plane_width) - r.x0 : 0;
  const std::size_t in_h = r.y0 < plane_height ? std::min<std::size_t>(r.y1, plane_height) - r.y0 : 0;
  const auto rows = [&](std::size_t b, std::size_t e) {
    for (std::size_t y = b; y < e; ++y) {
      const float* src = plane.data() + (r.y0 + y) * plane_width + r.x0;
      gui::Color32* dst = out.pixels.data() + y * w;
      for (std::size_t x = 0; x < in_w; ++x) dst[x] = shade[alpha_of(src[x])];
    }
  };
  if (in_w * in_h < PARALLEL_CELLS)
    rows(0, in_h);
  else
    base::parallel_for(in_h, 8, rows);
  return out;
}

void paint(std::optional<LiveStroke>& slot, gui::Context& ctx, const gui::Painter& painter, gui::Rect image,
           const Brush& brush, std::span<const gui::Pos2> points) {
  auto [size, scale] = plane_size(image, brush.scale);
  const bool same = slot && slot->origin == image.min && slot->far_corner == image.max && slot->scale == scale &&
                    slot->radius == brush.radius && slot->hard_radius == brush.hard_radius &&
                    slot->flow == brush.flow && slot->density == brush.density && slot->opacity == brush.opacity &&
                    slot->overlay_color == brush.color && points.size() >= slot->stamped;
  if (!same) {
    slot.emplace();
    LiveStroke& s = *slot;
    s.origin = image.min;
    s.far_corner = image.max;
    s.scale = scale;
    s.radius = brush.radius;
    s.hard_radius = brush.hard_radius;
    s.flow = brush.flow;
    s.density = brush.density;
    s.opacity = brush.opacity;
    s.overlay_color = brush.color;
    s.plane_width = size[0];
    s.plane_height = size[1];
    s.plane.assign(std::size_t{size[0]} * size[1], 0.0f);
  }
  LiveStroke& s = *slot;
  s.stamp(points);
  const gui::Rect overlay = gui::Rect::from_min_size(
      s.origin, gui::vec2(static_cast<float>(s.plane_width) / s.scale, static_cast<float>(s.plane_height) / s.scale));
  if (!s.texture) {
    s.texture = ctx.load_texture("brush-live-stroke", s.region({0, 0, s.plane_width, s.plane_height}),
                                 gui::TextureOptions::linear());
  } else if (s.dirty) {
    s.texture->set_partial({s.dirty->x0, s.dirty->y0}, s.region(*s.dirty), gui::TextureOptions::linear());
  }
  s.dirty.reset();
  painter.image(s.texture->id(), overlay, gui::Rect{gui::pos2(0, 0), gui::pos2(1, 1)}, gui::colors::WHITE);
}

}  // namespace ui::brush_live
