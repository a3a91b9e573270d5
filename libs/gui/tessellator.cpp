#include "gui/tessellator.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/panic.hpp"
#include "gui/text.hpp"

namespace gui {
namespace {

void dedupe(std::vector<Pos2>& pts, bool closed) {
  std::size_t k = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    if (k == 0 || (pts[k - 1] - pts[i]).length_sq() > 1e-10f) pts[k++] = pts[i];
  }
  pts.resize(k);
  if (closed && pts.size() > 1 && (pts.front() - pts.back()).length_sq() <= 1e-10f) pts.pop_back();
}

// normals: unit-ish vertex normals, scaled for mitred joins; outward for a
// polygon that is clockwise on screen.
void normals(const std::vector<Pos2>& pts, bool closed, std::vector<Vec2>& out) {
  std::size_t n = pts.size();
  out.assign(n, Vec2{});
  if (n < 2) return;
  // Edge normals first (edge i runs from point i to point i + 1).
  thread_local std::vector<Vec2> edge;
  std::size_t ne = closed ? n : n - 1;
  edge.resize(ne);
  for (std::size_t i = 0; i < ne; ++i) edge[i] = (pts[(i + 1) % n] - pts[i]).normalized().rot90();
  for (std::size_t i = 0; i < n; ++i) {
    bool has_prev = closed || i > 0, has_next = closed || i + 1 < n;
    Vec2 n1 = has_next ? edge[i] : edge[i - 1];
    Vec2 n0 = has_prev ? edge[(i + ne - 1) % ne] : n1;
    Vec2 m = (n0 + n1) * 0.5f;
    float len_sq = m.length_sq();
    if (len_sq < 1e-6f) {
      out[i] = n1;  // a full turn back: use the next edge's normal
      continue;
    }
    // Mitre: m / |m|² keeps the offset edges parallel; limit spikes.
    Vec2 v = m / len_sq;
    if (v.length_sq() > 16) v = m.normalized() * 4;
    out[i] = v;
  }
}

float signed_area(const std::vector<Pos2>& pts) {
  double a = 0;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const Pos2& p = pts[i];
    const Pos2& q = pts[(i + 1) % pts.size()];
    a += double(p.x) * q.y - double(q.x) * p.y;
  }
  return static_cast<float>(a);
}

// round_half_away: std::round's result without the library call (the
// compiler may not inline it on the baseline target): exact for |v| < 2^23,
// where a float's integer part fits an int; beyond, and for NaN, the call.
inline float round_half_away(float v) {
  if (!(std::fabs(v) < 8388608.0f)) return std::round(v);
  const float t = static_cast<float>(static_cast<std::int32_t>(v));  // towards zero, exact
  const float d = v - t;                                              // exact
  const float up = d >= 0.5f ? 1.0f : 0.0f, down = d <= -0.5f ? 1.0f : 0.0f;
  // -0.4 rounds to -0, as std::round gives it.
  return std::copysign(t + up - down, v);
}

float round_to_pixel(float v, float ppp) { return round_half_away(v * ppp) / ppp; }

// add_offset: out[i] = in[i] + base, eight at a time where SSE2 is there
// (the compiler leaves this loop scalar at -O2).
inline void add_offset(const Index* in, std::size_t n, std::uint32_t base, Index* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i b = _mm_set1_epi16(static_cast<short>(base));
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi16(v, b));
  }
#endif
  for (; i < n; ++i) out[i] = static_cast<Index>(in[i] + base);
}

// expand_quads: the four vertices of each of n kept quads, corners 0 1 2 3
// as (x0, y0), (x1, y0), (x0, y1), (x1, y1), as glyph_quads writes them.
inline void expand_quads(const GlyphQuads::Quad* q, std::size_t n, Vertex* v) {
  static_assert(sizeof(GlyphQuads::Quad) == 36);
  for (std::size_t k = 0; k < n; ++k, ++q, v += 4) {
#if defined(__SSE2__)
    const __m128 p = _mm_loadu_ps(q->pos), uv = _mm_loadu_ps(q->uv);
    std::uint32_t color;
    std::memcpy(&color, &q->color, 4);
    // Written corner by corner, each in registers (a loop over an array of
    // the four went through the stack).
    auto* bytes = reinterpret_cast<unsigned char*>(v);
    _mm_storeu_ps(reinterpret_cast<float*>(bytes), _mm_movelh_ps(p, uv));
    std::memcpy(bytes + 16, &color, 4);
    _mm_storeu_ps(reinterpret_cast<float*>(bytes + 20), _mm_shuffle_ps(p, uv, _MM_SHUFFLE(1, 2, 1, 2)));
    std::memcpy(bytes + 36, &color, 4);
    _mm_storeu_ps(reinterpret_cast<float*>(bytes + 40), _mm_shuffle_ps(p, uv, _MM_SHUFFLE(3, 0, 3, 0)));
    std::memcpy(bytes + 56, &color, 4);
    _mm_storeu_ps(reinterpret_cast<float*>(bytes + 60), _mm_movehl_ps(uv, p));
    std::memcpy(bytes + 76, &color, 4);
#else
    const Color32 c = std::bit_cast<Color32>(q->color);
    v[0] = {pos2(q->pos[0], q->pos[1]), pos2(q->uv[0], q->uv[1]), c};
    v[1] = {pos2(q->pos[2], q->pos[1]), pos2(q->uv[2], q->uv[1]), c};
    v[2] = {pos2(q->pos[0], q->pos[3]), pos2(q->uv[0], q->uv[3]), c};
    v[3] = {pos2(q->pos[2], q->pos[3]), pos2(q->uv[2], q->uv[3]), c};
#endif
  }
}

// WideMesh: a mesh whose indices reach any number of vertices, for the
// rare path too long for one mesh.
struct WideMesh {
  VertexBuffer vertices;
  std::vector<std::uint32_t> indices;
  std::uint32_t next_index() const { return static_cast<std::uint32_t>(vertices.size()); }
  void add_triangle(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    indices.push_back(a);
    indices.push_back(b);
    indices.push_back(c);
  }
  void clear() {
    vertices.clear();
    indices.clear();
  }
};

}  // namespace

// corner_segments: the segments of a quarter circle of `radius` points.
static int corner_segments(float radius, float ppp) {
  return std::clamp(static_cast<int>(std::ceil(std::sqrt(radius * ppp) * 2.0f)), 2, 32);
}

// Quarter-circle points for n segments: cos and sin of i/n · 90°.
const std::vector<Vec2>& quarter(int n) {
  static const std::vector<std::vector<Vec2>> tables = [] {
    std::vector<std::vector<Vec2>> t(33);
    for (int k = 1; k <= 32; ++k) {
      for (int i = 0; i <= k; ++i) {
        float a = (std::numbers::pi_v<float> * 0.5f) * float(i) / float(k);
        t[k].push_back(vec2(std::cos(a), std::sin(a)));
      }
    }
    return t;
  }();
  return tables[static_cast<std::size_t>(std::clamp(n, 1, 32))];
}

void rounded_rect_path(Rect r, float nw, float ne, float sw, float se, float ppp, std::vector<Pos2>& out) {
  out.clear();
  float half = std::max(0.0f, std::min(r.width(), r.height()) * 0.5f);
  float quadrant_cos = 0, quadrant_sin = 0;
  auto corner = [&](Pos2 c, float radius, float cos_a0, float sin_a0) {
    quadrant_cos = cos_a0;
    quadrant_sin = sin_a0;
    radius = std::clamp(radius, 0.0f, half);
    if (radius <= 0) {
      out.push_back(c);
      return;
    }
    // Move from the rectangle corner to the arc's centre; the corner's
    // quadrant turns the table's first quadrant: c0 = cos a0, s0 = sin a0.
    float c0 = quadrant_cos, s0 = quadrant_sin;
    float dx = (c0 - s0) > 0 ? radius : -radius, dy = (s0 + c0) > 0 ? radius : -radius;
    Pos2 center = pos2(c.x - dx, c.y - dy);
    int n = corner_segments(radius, ppp);
    for (const Vec2& q : quarter(n)) {
      float cx = q.x * c0 - q.y * s0, cy = q.x * s0 + q.y * c0;
      out.push_back(pos2(center.x + radius * cx, center.y + radius * cy));
    }
  };
  corner(r.left_top(), nw, -1, 0);     // 180°
  corner(r.right_top(), ne, 0, -1);    // 270°
  corner(r.right_bottom(), se, 1, 0);  // 0°
  corner(r.left_bottom(), sw, 0, 1);   // 90°
}

Tessellator::Tessellator(float ppp, TessellationOptions options, TextureId font_texture, std::array<std::size_t, 2> atlas_size)
    : ppp_(ppp > 0 && std::isfinite(ppp) ? ppp : 1), options_(options), font_texture_(font_texture), atlas_size_(atlas_size) {
  feather_ = options_.feathering ? options_.feathering_size_px / ppp_ : 0;
  float aw = atlas_size_[0] ? float(atlas_size_[0]) : 1, ah = atlas_size_[1] ? float(atlas_size_[1]) : 1;
  white_uv_ = atlas_size_[0] ? pos2(1.5f / aw, 1.5f / ah) : pos2(0, 0);
}

TextureId Tessellator::texture_of(const Shape& shape) const {
  if (auto* r = std::get_if<RectShape>(&shape.v); r && !r->texture.is_none()) return r->texture;
  if (auto* m = std::get_if<MeshShape>(&shape.v); m && m->mesh) return m->mesh->texture;
  return font_texture_;
}

namespace {

// The room a scratch mesh handed over had: the scratch takes as much again
// when the next run starts, not at once. A frame's meshes handed over are
// mostly freed before the next frame, and the next frame's first run then
// gets their memory back, still in cache, instead of other memory last
// written two frames ago.
struct ScratchRoom {
  std::size_t vertices = 0, indices = 0;
};
thread_local ScratchRoom scratch_room;

void take_room(Mesh& scratch) {
  if (scratch_room.vertices > scratch.vertices.capacity()) scratch.vertices.reserve(scratch_room.vertices);
  if (scratch_room.indices > scratch.indices.capacity()) scratch.indices.reserve(scratch_room.indices);
  scratch_room = {};
}

}  // namespace

bool Tessellator::can_split(const Mesh& out) const { return out_ && run_ && &out == run_->scratch; }

void Tessellator::split_run() {
  const Run run = *run_;
  flush_run(*out_);
  run_ = run;
  take_room(*run.scratch);
}

// built_wide: for a path of `vertices` too many for one mesh, builds it into
// this thread's wide mesh and hands that on; false when it fits.
template <class Build, class Put>
bool built_wide(std::size_t vertices, const Build& build, const Put& put) {
  if (vertices <= kMaxMeshVertices) return false;
  thread_local WideMesh wide;
  wide.clear();
  build(wide);
  put(wide);
  return true;
}

void Tessellator::fit(std::size_t n, Mesh& out) {
  if (out.vertices.size() + n <= kMaxMeshVertices) return;
  if (!can_split(out)) throw base::Panic("a mesh is given more vertices than it can index");
  split_run();
}

template <class W>
void Tessellator::put_wide(const W& wide, Mesh& out) {
  // The wide mesh's triangles in order; each mesh takes copies of the
  // vertices its triangles use.
  if (!can_split(out)) throw base::Panic("a mesh is given more vertices than it can index");
  thread_local std::vector<std::uint32_t> slot, stamp;
  slot.resize(wide.vertices.size());
  stamp.assign(wide.vertices.size(), 0);
  std::uint32_t generation = 1;
  for (std::size_t t = 0; t + 2 < wide.indices.size(); t += 3) {
    if (out.vertices.size() + 3 > kMaxMeshVertices) {
      split_run();
      ++generation;
    }
    for (std::size_t k = 0; k < 3; ++k) {
      const std::uint32_t w = wide.indices[t + k];
      if (stamp[w] != generation) {
        stamp[w] = generation;
        slot[w] = out.next_index();
        out.vertices.push_back(wide.vertices[w]);
      }
      out.indices.push_back(static_cast<Index>(slot[w]));
    }
  }
}

template <class M>
void Tessellator::fill_convex(std::span<const Pos2> pts_in, Color32 fill, float feather, M& out) {
  if (fill.is_transparent() || pts_in.size() < 3) return;
  thread_local std::vector<Pos2> pts;
  pts.assign(pts_in.begin(), pts_in.end());
  dedupe(pts, true);
  std::size_t n = pts.size();
  if (n < 3) return;
  if constexpr (std::is_same_v<M, Mesh>) {
    const std::size_t nv = feather <= 0 ? n : 2 * n;
    if (built_wide(
            nv, [&](WideMesh& wide) { fill_convex(pts_in, fill, feather, wide); },
            [&](const WideMesh& wide) { put_wide(wide, out); }))
      return;
    fit(nv, out);
  }
  std::uint32_t base = out.next_index();
  auto N = static_cast<std::uint32_t>(n);
  if (feather <= 0) {
    for (Pos2 p : pts) out.vertices.push_back({p, white_uv_, fill});
    for (std::uint32_t i = 2; i < N; ++i) out.add_triangle(base, base + i - 1, base + i);
    return;
  }
  thread_local std::vector<Vec2> nm;
  normals(pts, true, nm);
  float sign = signed_area(pts) >= 0 ? 1.0f : -1.0f;
  float h = feather * 0.5f;
  std::size_t v0 = out.vertices.size(), i0 = out.indices.size();
  out.vertices.resize(v0 + 2 * n);
  out.indices.resize(i0 + 3 * (N - 2) + 6 * N);
  Vertex* v = out.vertices.data() + v0;
  auto* ix = out.indices.data() + i0;
  const Color32 clear{};
  for (std::size_t i = 0; i < n; ++i) {
    Vec2 d = nm[i] * (h * sign);
    v[2 * i] = {pts[i] - d, white_uv_, fill};
    v[2 * i + 1] = {pts[i] + d, white_uv_, clear};
  }
  for (std::uint32_t i = 2; i < N; ++i) {
    *ix++ = base;
    *ix++ = base + 2 * (i - 1);
    *ix++ = base + 2 * i;
  }
  for (std::uint32_t i = 0; i < N; ++i) {
    std::uint32_t j = i + 1 == N ? 0 : i + 1;
    std::uint32_t ii = base + 2 * i, io = ii + 1, ji = base + 2 * j, jo = ji + 1;
    *ix++ = ii;
    *ix++ = io;
    *ix++ = jo;
    *ix++ = ii;
    *ix++ = jo;
    *ix++ = ji;
  }
}

template <class M>
void Tessellator::stroke_path(std::span<const Pos2> pts_in, bool closed, Stroke stroke, M& out) {
  if (stroke.is_empty() || pts_in.size() < 2) return;
  thread_local std::vector<Pos2> pts;
  pts.assign(pts_in.begin(), pts_in.end());
  dedupe(pts, closed);
  std::size_t n = pts.size();
  if (n < 2) return;
  if constexpr (std::is_same_v<M, Mesh>) {
    // Vertices per point, and the caps' copies of the end points.
    const std::size_t per = feather_ <= 0 ? 2 : stroke.width * ppp_ <= 1.0f ? 3 : 4;
    const std::size_t nv = per * n + (closed || feather_ <= 0 ? 0 : 2 * per);
    if (built_wide(
            nv, [&](WideMesh& wide) { stroke_path(pts_in, closed, stroke, wide); },
            [&](const WideMesh& wide) { put_wide(wide, out); }))
      return;
    fit(nv, out);
  }
  thread_local std::vector<Vec2> nm;
  normals(pts, closed, nm);
  auto N = static_cast<std::uint32_t>(n);
  std::uint32_t base = out.next_index();
  std::uint32_t segs = closed ? N : N - 1;
  float w = stroke.width;
  if (feather_ > 0 && w * ppp_ <= 1.0f) {
    // Thinner than a pixel: a one-pixel feathered line, faded.
    Color32 c = stroke.color.gamma_multiply(w * ppp_);
    for (std::size_t i = 0; i < n; ++i) {
      out.vertices.push_back({pts[i] + nm[i] * feather_, white_uv_, Color32{}});
      out.vertices.push_back({pts[i], white_uv_, c});
      out.vertices.push_back({pts[i] - nm[i] * feather_, white_uv_, Color32{}});
    }
    for (std::uint32_t i = 0; i < segs; ++i) {
      std::uint32_t a = base + 3 * i, b = base + 3 * (i + 1 == N ? 0 : i + 1);
      for (std::uint32_t k = 0; k < 2; ++k) {
        out.add_triangle(a + k, b + k, b + k + 1);
        out.add_triangle(a + k, b + k + 1, a + k + 1);
      }
    }
    if (!closed) add_caps(pts, base, 3, out);
    return;
  }
  if (feather_ <= 0) {
    for (std::size_t i = 0; i < n; ++i) {
      out.vertices.push_back({pts[i] + nm[i] * (w * 0.5f), white_uv_, stroke.color});
      out.vertices.push_back({pts[i] - nm[i] * (w * 0.5f), white_uv_, stroke.color});
    }
    for (std::uint32_t i = 0; i < segs; ++i) {
      std::uint32_t a = base + 2 * i, b = base + 2 * (i + 1 == N ? 0 : i + 1);
      out.add_triangle(a, b, b + 1);
      out.add_triangle(a, b + 1, a + 1);
    }
    return;
  }
  float outer = w * 0.5f + feather_ * 0.5f, inner = w * 0.5f - feather_ * 0.5f;
  std::size_t v0 = out.vertices.size();
  out.vertices.resize(v0 + 4 * n);
  Vertex* v = out.vertices.data() + v0;
  for (std::size_t i = 0; i < n; ++i) {
    *v++ = {pts[i] + nm[i] * outer, white_uv_, Color32{}};
    *v++ = {pts[i] + nm[i] * inner, white_uv_, stroke.color};
    *v++ = {pts[i] - nm[i] * inner, white_uv_, stroke.color};
    *v++ = {pts[i] - nm[i] * outer, white_uv_, Color32{}};
  }
  std::size_t i0 = out.indices.size();
  out.indices.resize(i0 + 18 * std::size_t{segs});
  auto* ix = out.indices.data() + i0;
  for (std::uint32_t i = 0; i < segs; ++i) {
    std::uint32_t a = base + 4 * i, b = base + 4 * (i + 1 == N ? 0 : i + 1);
    for (std::uint32_t k = 0; k < 3; ++k) {
      *ix++ = a + k;
      *ix++ = b + k;
      *ix++ = b + k + 1;
      *ix++ = a + k;
      *ix++ = b + k + 1;
      *ix++ = a + k + 1;
    }
  }
  if (!closed) add_caps(pts, base, 4, out);
}

// add_caps: the ends of an open stroke fade out over the feather width
// instead of stopping at a hard edge: a transparent copy of each end's
// vertices, moved outwards along the path.
template <class M>
void Tessellator::add_caps(std::span<const Pos2> pts, std::uint32_t base, std::uint32_t per_point, M& out) {
  std::size_t n = pts.size();
  if (n < 2 || feather_ <= 0) return;
  const Color32 clear{};
  for (int end = 0; end < 2; ++end) {
    std::size_t i = end == 0 ? 0 : n - 1;
    Vec2 dir = end == 0 ? (pts[0] - pts[1]).normalized() : (pts[n - 1] - pts[n - 2]).normalized();
    std::uint32_t ring = base + static_cast<std::uint32_t>(i) * per_point;
    std::uint32_t cap = out.next_index();
    for (std::uint32_t k = 0; k < per_point; ++k) {
      Vertex v = out.vertices[ring + k];
      v.pos += dir * feather_;
      v.color = clear;
      out.vertices.push_back(v);
    }
    for (std::uint32_t k = 0; k + 1 < per_point; ++k) {
      out.add_triangle(ring + k, cap + k, cap + k + 1);
      out.add_triangle(ring + k, cap + k + 1, ring + k + 1);
    }
  }
}

// fill_rounded_rect: the same triangles as filling rounded_rect_path with
// fill_convex, but with the normals known from the arcs.
// fill_rounded_rect_direct: the points of fill_rounded_rect computed one by
// one (radii already clamped, h half the feather).
void Tessellator::fill_rounded_rect_direct(Rect r, const float (&radii)[4], Color32 fill, float h, Mesh& out) {
  struct Corner {
    Pos2 p;
    float c0, s0;
  };
  const Corner corners[4] = {{r.left_top(), -1, 0}, {r.right_top(), 0, -1}, {r.right_bottom(), 1, 0}, {r.left_bottom(), 0, 1}};
  const Color32 clear{};
  const std::vector<Vec2>* arcs[4] = {};
  std::size_t count = 0;
  for (int k = 0; k < 4; ++k) {
    if (radii[k] > 0) {
      arcs[k] = k > 0 && radii[k] == radii[k - 1] && arcs[k - 1]
                    ? arcs[k - 1]
                    : &quarter(corner_segments(radii[k], ppp_));
      count += 2 * arcs[k]->size();
    } else {
      count += 2;
    }
  }
  fit(count, out);
  const std::uint32_t base = out.next_index();
  std::size_t v0 = out.vertices.size();
  out.vertices.resize(v0 + count);
  Vertex* v = out.vertices.data() + v0;
  for (int k = 0; k < 4; ++k) {
    const Corner& c = corners[k];
    float radius = radii[k];
    float dx = (c.c0 - c.s0) > 0 ? 1.0f : -1.0f, dy = (c.s0 + c.c0) > 0 ? 1.0f : -1.0f;
    if (!arcs[k]) {
      Vec2 d(dx * h, dy * h);  // the mitre of a square corner
      *v++ = {c.p - d, white_uv_, fill};
      *v++ = {c.p + d, white_uv_, clear};
      continue;
    }
    Pos2 center = pos2(c.p.x - dx * radius, c.p.y - dy * radius);
    for (const Vec2& q : *arcs[k]) {
      Vec2 dir(q.x * c.c0 - q.y * c.s0, q.x * c.s0 + q.y * c.c0);
      *v++ = {center + dir * (radius - h), white_uv_, fill};
      *v++ = {center + dir * (radius + h), white_uv_, clear};
    }
  }
  auto N = static_cast<std::uint32_t>(count / 2);
  std::size_t i0 = out.indices.size();
  out.indices.resize(i0 + 3 * (N - 2) + 6 * N);
  Index* ix = out.indices.data() + i0;
  for (std::uint32_t i = 2; i < N; ++i) {
    *ix++ = static_cast<Index>(base);
    *ix++ = static_cast<Index>(base + 2 * (i - 1));
    *ix++ = static_cast<Index>(base + 2 * i);
  }
  for (std::uint32_t i = 0; i < N; ++i) {
    std::uint32_t j = i + 1 == N ? 0 : i + 1;
    std::uint32_t ii = base + 2 * i, io = ii + 1, ji = base + 2 * j, jo = ji + 1;
    for (std::uint32_t x : {ii, io, jo, ii, jo, ji}) *ix++ = static_cast<Index>(x);
  }
}

void Tessellator::fill_rounded_rect(Rect r, float nw, float ne, float sw, float se, Color32 fill, float feather, Mesh& out) {
  float half = std::max(0.0f, std::min(r.width(), r.height()) * 0.5f);
  float h = feather * 0.5f;
  struct Corner {
    Pos2 p;
    float radius, c0, s0;
  };
  const Corner corners[4] = {{r.left_top(), nw, -1, 0}, {r.right_top(), ne, 0, -1}, {r.right_bottom(), se, 1, 0},
                             {r.left_bottom(), sw, 0, 1}};
  const Color32 clear{};
  float radii[4];
  for (int k = 0; k < 4; ++k) radii[k] = std::clamp(corners[k].radius, 0.0f, half);
  // The points' offsets from their corners' arc centres and the triangles
  // depend only on the radii, the feather and the pixels per point: most
  // rectangles of a frame (every button) share them, so they are kept from
  // the last rectangle. The sums below are the same floats as computing
  // each point afresh.
  struct Pattern {
    float radii[4] = {-1, -1, -1, -1};
    float h = -1, ppp = -1;
    std::size_t ends[4] = {};  // each corner's last offset + 1
    std::vector<Vec2> offsets;
    std::vector<Index> indices;
  };
  thread_local Pattern pat;
  // The key of the rectangle before, when it was not the pattern's: a
  // pattern is made for a key seen twice in a row, so that rectangles of
  // ever new radii cost no more than computing their points directly.
  struct Key {
    float radii[4] = {-1, -1, -1, -1};
    float h = -1, ppp = -1;
  };
  thread_local Key last;
  const auto same = [&](const float (&kr)[4], float kh, float kppp) {
    return kr[0] == radii[0] && kr[1] == radii[1] && kr[2] == radii[2] && kr[3] == radii[3] && kh == h && kppp == ppp_;
  };
  if (!same(pat.radii, pat.h, pat.ppp) && !same(last.radii, last.h, last.ppp)) {
    std::copy(radii, radii + 4, last.radii);
    last.h = h;
    last.ppp = ppp_;
    fill_rounded_rect_direct(r, radii, fill, h, out);
    return;
  }
  if (!same(pat.radii, pat.h, pat.ppp)) {
    std::copy(radii, radii + 4, pat.radii);
    pat.h = h;
    pat.ppp = ppp_;
    pat.offsets.clear();
    const std::vector<Vec2>* arc = nullptr;
    for (int k = 0; k < 4; ++k) {
      const Corner& c = corners[k];
      const float radius = radii[k];
      if (radius > 0) {
        // Corners mostly share one radius: its arc is looked up once.
        if (!(k > 0 && radius == radii[k - 1] && arc))
          arc = &quarter(corner_segments(radius, ppp_));
        for (const Vec2& q : *arc) {
          Vec2 dir(q.x * c.c0 - q.y * c.s0, q.x * c.s0 + q.y * c.c0);
          pat.offsets.push_back(dir * (radius - h));
          pat.offsets.push_back(dir * (radius + h));
        }
      } else {
        arc = nullptr;
        float dx = (c.c0 - c.s0) > 0 ? 1.0f : -1.0f, dy = (c.s0 + c.c0) > 0 ? 1.0f : -1.0f;
        Vec2 d(dx * h, dy * h);  // the mitre of a square corner
        pat.offsets.push_back(Vec2(-d.x, -d.y));
        pat.offsets.push_back(d);
      }
      pat.ends[k] = pat.offsets.size();
    }
    auto N = static_cast<std::uint32_t>(pat.offsets.size() / 2);
    pat.indices.clear();
    for (std::uint32_t i = 2; i < N; ++i) {
      pat.indices.push_back(0);
      pat.indices.push_back(2 * (i - 1));
      pat.indices.push_back(2 * i);
    }
    for (std::uint32_t i = 0; i < N; ++i) {
      std::uint32_t j = i + 1 == N ? 0 : i + 1;
      std::uint32_t ii = 2 * i, io = ii + 1, ji = 2 * j, jo = ji + 1;
      for (std::uint32_t x : {ii, io, jo, ii, jo, ji}) pat.indices.push_back(static_cast<Index>(x));
    }
  }
  const std::size_t count = pat.offsets.size();
  fit(count, out);
  const std::uint32_t base = out.next_index();
  std::size_t v0 = out.vertices.size();
  out.vertices.resize(v0 + count);
  Vertex* v = out.vertices.data() + v0;
  const Vec2* off = pat.offsets.data();
  std::size_t at = 0;
  for (int k = 0; k < 4; ++k) {
    const Corner& c = corners[k];
    const float radius = radii[k];
    Pos2 center = c.p;
    if (radius > 0) {
      float dx = (c.c0 - c.s0) > 0 ? 1.0f : -1.0f, dy = (c.s0 + c.c0) > 0 ? 1.0f : -1.0f;
      center = pos2(c.p.x - dx * radius, c.p.y - dy * radius);
    }
#if defined(__SSE2__)
    // Each pair: the inner point (filled) and the outer one (clear), the
    // same sums as below, two points at a time.
    const __m128 c2 = _mm_setr_ps(center.x, center.y, center.x, center.y);
    const __m128 uv2 = _mm_setr_ps(white_uv_.x, white_uv_.y, white_uv_.x, white_uv_.y);
    const std::uint32_t filled = std::bit_cast<std::uint32_t>(fill), none = 0;
    for (; at < pat.ends[k]; at += 2) {
      const __m128 pts = _mm_add_ps(c2, _mm_loadu_ps(reinterpret_cast<const float*>(off + at)));
      auto* bytes = reinterpret_cast<unsigned char*>(v);
      _mm_storeu_ps(reinterpret_cast<float*>(bytes), _mm_movelh_ps(pts, uv2));
      std::memcpy(bytes + 16, &filled, 4);
      _mm_storeu_ps(reinterpret_cast<float*>(bytes + 20), _mm_movehl_ps(uv2, pts));
      std::memcpy(bytes + 36, &none, 4);
      v += 2;
    }
#else
    for (; at < pat.ends[k]; at += 2) {
      *v++ = {center + off[at], white_uv_, fill};
      *v++ = {center + off[at + 1], white_uv_, clear};
    }
#endif
  }
  std::size_t i0 = out.indices.size();
  const std::size_t ni = pat.indices.size();
  out.indices.resize(i0 + ni);
  add_offset(pat.indices.data(), ni, base, out.indices.data() + i0);
}

void Tessellator::rect(const RectShape& r, Mesh& out) {
  Rect rr = r.rect;
  if (!rr.is_finite() || rr.is_negative()) return;
  if (r.blur_width <= 0) {
    rr = Rect(pos2(round_to_pixel(rr.min.x, ppp_), round_to_pixel(rr.min.y, ppp_)),
              pos2(round_to_pixel(rr.max.x, ppp_), round_to_pixel(rr.max.y, ppp_)));
  }
  if (!r.texture.is_none()) {
    fit(4, out);
    out.add_rect_with_uv(rr, r.uv, r.fill);
    return;
  }
  thread_local std::vector<Pos2> path;
  float nw = r.radius.nw, ne = r.radius.ne, sw = r.radius.sw, se = r.radius.se;
  if (!r.fill.is_transparent()) {
    if (r.radius.is_zero() && r.blur_width <= 0 && feather_ <= 0) {
      fit(4, out);
      out.add_colored_rect(rr, r.fill, white_uv_);
    } else {
      fill_rounded_rect(rr, nw, ne, sw, se, r.fill, std::max(feather_, r.blur_width), out);
    }
  }
  if (!r.stroke.is_empty()) {
    float d = 0;
    switch (r.stroke_kind) {
      case StrokeKind::Inside: d = -r.stroke.width * 0.5f; break;
      case StrokeKind::Middle: d = 0; break;
      case StrokeKind::Outside: d = r.stroke.width * 0.5f; break;
    }
    Rect sr = rr.expand(d);
    auto adj = [d](float v) { return v > 0 ? std::max(0.0f, v + d) : 0.0f; };
    rounded_rect_path(sr, adj(nw), adj(ne), adj(sw), adj(se), ppp_, path);
    stroke_path(path, true, r.stroke, out);
  }
}

// glyph_quads: a quad for each of the text's `glyphs` glyphs that shows;
// whether none was left out by the clip.
bool Tessellator::glyph_quads(const TextShape& t, std::size_t glyphs, Mesh& out) {
  float aw = float(std::max<std::size_t>(atlas_size_[0], 1)), ah = float(std::max<std::size_t>(atlas_size_[1], 1));
  float iaw = 1.0f / aw, iah = 1.0f / ah, ippp = 1.0f / ppp_;
  const auto& sections = t.galley->job.sections;
  bool all_shown = true;
  fit(std::min(4 * glyphs, kMaxMeshVertices), out);
  std::size_t v0 = out.vertices.size(), i0 = out.indices.size();
  out.vertices.resize(v0 + 4 * glyphs);
  out.indices.resize(i0 + 6 * glyphs);
  Vertex* v = out.vertices.data() + v0;
  Index* ix = out.indices.data() + i0;
  auto base = static_cast<std::uint32_t>(v0);
  // A mesh filled up mid-text keeps the quads written so far; the rest go
  // to the next mesh.
  const auto next_mesh = [&] {
    out.vertices.resize(static_cast<std::size_t>(v - out.vertices.data()));
    out.indices.resize(static_cast<std::size_t>(ix - out.indices.data()));
    if (!can_split(out)) throw base::Panic("a mesh is given more vertices than it can index");
    split_run();
    out.vertices.resize(4 * glyphs);
    out.indices.resize(6 * glyphs);
    v = out.vertices.data();
    ix = out.indices.data();
    base = 0;
  };
  std::uint32_t last_section = 0xffffffffu;
  Color32 section_color;
#if defined(__SSE2__)
  // A glyph quad's two triangles: 0 1 2, 2 1 3.
  const __m128i quad = _mm_setr_epi16(0, 1, 2, 2, 1, 3, 0, 0);
  const __m128 inv_ppp = _mm_set1_ps(ippp), inv_atlas = _mm_setr_ps(iaw, iah, iaw, iah);
  // Compared with x0 y0 x1 y1: x1 and y1 against the clip's minimum, x0
  // and y0 against its maximum (lanes that cannot fail hold ∓infinity).
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  const __m128 clip_lo = _mm_setr_ps(-kInfinity, -kInfinity, clip_.min.x, clip_.min.y);
  const __m128 clip_hi = _mm_setr_ps(clip_.max.x, clip_.max.y, kInfinity, kInfinity);
  static_assert(offsetof(PlacedGlyph, uv_y) == offsetof(PlacedGlyph, uv_x) + 2 &&
                offsetof(PlacedGlyph, uv_w) == offsetof(PlacedGlyph, uv_x) + 4 &&
                offsetof(PlacedGlyph, uv_h) == offsetof(PlacedGlyph, uv_x) + 6);
  static_assert(sizeof(Vertex) == 20 && offsetof(Vertex, uv) == 8 && offsetof(Vertex, color) == 16);
#endif
  float last_baseline = std::numeric_limits<float>::quiet_NaN(), baseline_px = 0;
  for (const Row& row : t.galley->rows) {
    for (const PlacedGlyph& g : row.glyphs) {
      if (g.section != last_section) {
        last_section = g.section;
        section_color = t.override_color.is_transparent()
                            ? (g.section < sections.size() ? sections[g.section].format.color : colors::GRAY)
                            : t.override_color;
        if (t.opacity < 1) section_color = section_color.gamma_multiply(t.opacity);
      }
      Color32 c = g.color_glyph ? Color32::from_white_alpha(section_color.a) : section_color;
      if (c.is_transparent()) continue;
      float ox = round_half_away((t.pos.x + g.x) * ppp_) + g.left;
      // A row's glyphs share their baseline: its pixel row is found once.
      if (!(g.baseline == last_baseline)) {
        last_baseline = g.baseline;
        baseline_px = round_half_away((t.pos.y + g.baseline) * ppp_);
      }
      float oy = baseline_px - g.top;
#if defined(__SSE2__)
      // The same products as the scalar code below, four at a time: the
      // texel rectangle's corners (x, y, x + w, y + h) as integers, then
      // converted (exactly) and scaled.
      __m128i texel = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&g.uv_x)), _mm_setzero_si128());
      const __m128 size = _mm_cvtepi32_ps(_mm_srli_si128(texel, 8));  // w, h, 0, 0
      texel = _mm_add_epi32(texel, _mm_slli_si128(texel, 8));
      const float w = _mm_cvtss_f32(size), hgt = _mm_cvtss_f32(_mm_shuffle_ps(size, size, 1));
      const __m128 p = _mm_mul_ps(_mm_setr_ps(ox, oy, ox + w, oy + hgt), inv_ppp);  // x0 y0 x1 y1
      // Outside the clip: x1 < min.x, y1 < min.y, x0 > max.x or y0 > max.y.
      if (_mm_movemask_ps(_mm_or_ps(_mm_cmplt_ps(p, clip_lo), _mm_cmpgt_ps(p, clip_hi))) != 0) {
        all_shown = false;
        continue;
      }
      const __m128 uv = _mm_mul_ps(_mm_cvtepi32_ps(texel), inv_atlas);  // u0 v0 u1 v1
      if (base + 4 > kMaxMeshVertices) next_mesh();
      const std::uint32_t packed = std::bit_cast<std::uint32_t>(c);
      const __m128 corners[4] = {_mm_movelh_ps(p, uv), _mm_shuffle_ps(p, uv, _MM_SHUFFLE(1, 2, 1, 2)),
                                 _mm_shuffle_ps(p, uv, _MM_SHUFFLE(3, 0, 3, 0)), _mm_movehl_ps(uv, p)};
      for (int k = 0; k < 4; ++k) {
        auto* bytes = reinterpret_cast<unsigned char*>(v + k);
        _mm_storeu_ps(reinterpret_cast<float*>(bytes), corners[k]);
        std::memcpy(bytes + 16, &packed, 4);
      }
      const __m128i q = _mm_add_epi16(quad, _mm_set1_epi16(static_cast<short>(base)));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(ix), q);
      const auto last_two = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(q, 8)));
      std::memcpy(ix + 4, &last_two, 4);
#else
      float x0 = ox * ippp, y0 = oy * ippp, x1 = (ox + g.uv_w) * ippp, y1 = (oy + g.uv_h) * ippp;
      if (x1 < clip_.min.x || x0 > clip_.max.x || y1 < clip_.min.y || y0 > clip_.max.y) {
        all_shown = false;
        continue;
      }
      if (base + 4 > kMaxMeshVertices) next_mesh();
      float u0 = g.uv_x * iaw, v0f = g.uv_y * iah, u1 = (g.uv_x + g.uv_w) * iaw, v1 = (g.uv_y + g.uv_h) * iah;
      v[0] = {pos2(x0, y0), pos2(u0, v0f), c};
      v[1] = {pos2(x1, y0), pos2(u1, v0f), c};
      v[2] = {pos2(x0, y1), pos2(u0, v1), c};
      v[3] = {pos2(x1, y1), pos2(u1, v1), c};
      const auto b = static_cast<Index>(base);
      ix[0] = b;
      ix[1] = static_cast<Index>(b + 1);
      ix[2] = static_cast<Index>(b + 2);
      ix[3] = static_cast<Index>(b + 2);
      ix[4] = static_cast<Index>(b + 1);
      ix[5] = static_cast<Index>(b + 3);
#endif
      v += 4;
      ix += 6;
      base += 4;
    }
  }
  // Glyphs left out (clipped, transparent) give their room back.
  if (const auto nv = static_cast<std::size_t>(v - out.vertices.data()); nv != out.vertices.size()) {
    out.vertices.resize(nv);
    out.indices.resize(static_cast<std::size_t>(ix - out.indices.data()));
  }
  return all_shown;
}

void Tessellator::text(const TextShape& t, Mesh& out) {
  if (!t.galley) return;
  // A text drawn the same way as last time (place, colours, pixels per
  // point, atlas) inside a clip that leaves none of its glyphs out gets the
  // same quads: they are copied. They are kept the second time a way is
  // drawn, so that a text drawn once costs no copy. Only the kept quads are
  // read (the galley's sections and rows are elsewhere in memory), so only
  // texts without backgrounds and lines take this road.
  const std::uint32_t key[5] = {std::bit_cast<std::uint32_t>(t.pos.x), std::bit_cast<std::uint32_t>(t.pos.y),
                                std::bit_cast<std::uint32_t>(t.override_color), std::bit_cast<std::uint32_t>(t.opacity),
                                std::bit_cast<std::uint32_t>(ppp_)};
  if (GlyphQuads& kept = t.galley->quads;
      kept.kept && kept.plain && std::memcmp(key, kept.key, sizeof key) == 0 && kept.atlas_w == atlas_size_[0] &&
      kept.atlas_h == atlas_size_[1] && !(kept.min_x1 < clip_.min.x) && !(kept.min_y1 < clip_.min.y) &&
      !(kept.max_x0 > clip_.max.x) && !(kept.max_y0 > clip_.max.y) && kept.mine()) {
    const std::size_t n = 4 * kept.count;
    fit(n, out);
    const std::size_t v0 = out.vertices.size(), i0 = out.indices.size();
    out.vertices.resize(v0 + n);
    out.indices.resize(i0 + n / 4 * 6);
    expand_quads(kept.quads(), kept.count, out.vertices.data() + v0);
    Index* ix = out.indices.data() + i0;
    auto base = static_cast<std::uint32_t>(v0);
#if defined(__SSE2__)
    // Two quads' triangles a store: 0 1 2, 2 1 3 and the same four on.
    const __m128i quads = _mm_setr_epi16(0, 1, 2, 2, 1, 3, 4, 5);
    const __m128i tail = _mm_setr_epi16(6, 6, 5, 7, 0, 0, 0, 0);
    for (; base + 8 <= v0 + n; base += 8, ix += 12) {
      const __m128i b = _mm_set1_epi16(static_cast<short>(base));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ix), _mm_add_epi16(quads, b));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(ix + 8), _mm_add_epi16(tail, b));
    }
#endif
    for (; base < v0 + n; base += 4, ix += 6) {
      const auto b = static_cast<Index>(base);
      ix[0] = b;
      ix[1] = static_cast<Index>(b + 1);
      ix[2] = static_cast<Index>(b + 2);
      ix[3] = static_cast<Index>(b + 2);
      ix[4] = static_cast<Index>(b + 1);
      ix[5] = static_cast<Index>(b + 3);
    }
    return;
  }
  const auto& sections = t.galley->job.sections;
  // Section backgrounds first, beneath the glyphs: per row, the span of
  // the section's cursor stops (both ends of a right-to-left run too).
  for (const LayoutSection& sec : sections) {
    Color32 bg = sec.format.background;
    if (bg.is_transparent() || sec.begin >= sec.end) continue;
    if (t.opacity < 1) bg = bg.gamma_multiply(t.opacity);
    for (const Row& row : t.galley->rows) {
      if (sec.end <= row.byte_begin || sec.begin > row.byte_end || row.stops.empty()) continue;
      std::size_t a = std::max(sec.begin, row.byte_begin), b = std::min(sec.end, row.byte_end);
      if (a >= b) continue;
      float lo = std::numeric_limits<float>::infinity(), hi = -lo;
      for (const CursorStop& st : row.stops) {
        if (st.byte < a || st.byte > b) continue;
        lo = std::min(lo, st.x);
        hi = std::max(hi, st.x);
      }
      if (!(hi > lo)) continue;
      Rect r(pos2(t.pos.x + lo, t.pos.y + row.rect.min.y), pos2(t.pos.x + hi, t.pos.y + row.rect.max.y));
      if (!r.intersects(clip_)) continue;
      fit(4, out);
      out.add_colored_rect(r, bg, white_uv_);
    }
  }
  const std::size_t glyphs = t.galley->num_glyphs();
  GlyphQuads& kept = t.galley->quads;
  const bool keepable = 4 * glyphs <= kMaxMeshVertices && std::isfinite(t.pos.x) && std::isfinite(t.pos.y) && kept.mine();
  const bool same = keepable && std::memcmp(key, kept.key, sizeof key) == 0 && kept.atlas_w == atlas_size_[0] &&
                    kept.atlas_h == atlas_size_[1] && kept.seen;
  if (keepable && !same) {
    std::memcpy(kept.key, key, sizeof key);
    kept.atlas_w = atlas_size_[0];
    kept.atlas_h = atlas_size_[1];
    kept.seen = true;
    kept.kept = false;
    kept.count = 0;
    kept.many.clear();
  }
  fit(std::min(4 * glyphs, kMaxMeshVertices), out);
  const std::size_t v0 = out.vertices.size();
  const bool all_shown = glyph_quads(t, glyphs, out);
  if (same && !kept.kept && all_shown) {
    const Vertex* v = out.vertices.data() + v0;
    kept.count = (out.vertices.size() - v0) / 4;
    if (kept.count > GlyphQuads::kFew) kept.many.resize(kept.count);
    auto* q = kept.count > GlyphQuads::kFew ? kept.many.data() : kept.few;
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    kept.min_x1 = kept.min_y1 = kInfinity;
    kept.max_x0 = kept.max_y0 = -kInfinity;
    for (std::size_t k = 0; k < kept.count; ++k, v += 4, ++q) {
      *q = {{v[0].pos.x, v[0].pos.y, v[3].pos.x, v[3].pos.y},
            {v[0].uv.x, v[0].uv.y, v[3].uv.x, v[3].uv.y},
            std::bit_cast<std::uint32_t>(v[0].color)};
      kept.max_x0 = std::max(kept.max_x0, v[0].pos.x);
      kept.max_y0 = std::max(kept.max_y0, v[0].pos.y);
      kept.min_x1 = std::min(kept.min_x1, v[3].pos.x);
      kept.min_y1 = std::min(kept.min_y1, v[3].pos.y);
    }
    kept.kept = true;
    kept.plain = std::all_of(sections.begin(), sections.end(), [](const LayoutSection& sec) {
      return (sec.format.background.is_transparent() || sec.begin >= sec.end) && sec.format.underline.is_empty() &&
             sec.format.strikethrough.is_empty();
    });
  }
  // Underlines and strike-throughs, per row and section.
  bool lines = false;
  for (const LayoutSection& sec : sections) lines = lines || !sec.format.underline.is_empty() || !sec.format.strikethrough.is_empty();
  if (!lines) return;
  for (const Row& row : t.galley->rows) {
    std::size_t i = 0;
    while (i < row.glyphs.size()) {
      std::uint32_t s = row.glyphs[i].section;
      std::size_t j = i;
      while (j < row.glyphs.size() && row.glyphs[j].section == s) ++j;
      if (s < sections.size()) {
        const TextFormat& f = sections[s].format;
        float x0 = t.pos.x + row.glyphs[i].x, x1 = t.pos.x + row.glyphs[j - 1].x + row.glyphs[j - 1].uv_w / ppp_;
        float base = t.pos.y + row.glyphs[i].baseline;
        if (!f.underline.is_empty()) {
          float y = round_to_pixel(base + f.underline.width + 1, ppp_) + f.underline.width * 0.5f;
          const Pos2 line[2] = {pos2(x0, y), pos2(x1, y)};
          stroke_path(line, false, f.underline, out);
        }
        if (!f.strikethrough.is_empty()) {
          float y = base - f.font_id.size * 0.3f;
          const Pos2 line[2] = {pos2(x0, y), pos2(x1, y)};
          stroke_path(line, false, f.strikethrough, out);
        }
      }
      i = j;
    }
  }
}

void Tessellator::tessellate_shape(const Shape& shape, Mesh& out) {
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, RectShape>) {
          rect(s, out);
        } else if constexpr (std::is_same_v<T, CircleShape>) {
          if (!(s.radius > 0)) return;
          int n = std::clamp(static_cast<int>(std::ceil(s.radius * ppp_ * 1.5f)) + 8, 8, 256);
          thread_local std::vector<Pos2> path;
          path.clear();
          for (int i = 0; i < n; ++i) {
            float a = 2 * std::numbers::pi_v<float> * float(i) / float(n);
            path.push_back(pos2(s.center.x + s.radius * std::cos(a), s.center.y + s.radius * std::sin(a)));
          }
          fill_convex(path, s.fill, feather_, out);
          stroke_path(path, true, s.stroke, out);
        } else if constexpr (std::is_same_v<T, PathShape>) {
          if (s.closed) fill_convex(s.points, s.fill, feather_, out);
          stroke_path(s.points, s.closed, s.stroke, out);
        } else if constexpr (std::is_same_v<T, LineSegmentShape>) {
          const Pos2 line[2] = {s.a, s.b};
          stroke_path(line, false, s.stroke, out);
        } else if constexpr (std::is_same_v<T, TextShape>) {
          text(s, out);
        } else if constexpr (std::is_same_v<T, MeshShape>) {
          if (s.mesh) {
            // Only a mesh's first kMaxMeshVertices vertices can be indexed.
            fit(std::min(s.mesh->vertices.size(), kMaxMeshVertices), out);
            out.append(*s.mesh);
          }
        } else if constexpr (std::is_same_v<T, ShapeList>) {
          for (const auto& child : s.shapes) tessellate_shape(child, out);
        }
      },
      shape.v);
}

namespace {

// PathMemo: the meshes of small paths, lines and circles (icons, mostly)
// as tessellated in recent frames, by every byte that makes them (their
// points, colours and widths, the pixels per point, feather and white
// texel), so that one drawn again in the same place copies its triangles.
// A shape is kept the second time it is drawn; entries unused for a few
// frames are dropped.
struct PathMemo {
  struct Entry {
    std::uint64_t used = 0;  // the frame it was last drawn in
    bool seen = false, kept = false;
    std::vector<Vertex> vertices;
    std::vector<Index> indices;  // from 0
  };
  std::unordered_map<std::string, Entry> entries;
  std::uint64_t frame = 0;
  std::string key;  // built for each lookup, its room kept
  static constexpr std::size_t kMaxPoints = 64, kMaxEntries = 2048;
  static constexpr std::uint64_t kKeptFrames = 4;

  template <class T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    key.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  // key_of: the shape's key, or false for a shape not kept here.
  bool key_of(const Shape& shape, float ppp, float feather, Pos2 white_uv) {
    key.clear();
    put(ppp);
    put(feather);
    put(white_uv.x);
    put(white_uv.y);
    if (const auto* p = std::get_if<PathShape>(&shape.v)) {
      if (p->points.size() > kMaxPoints) return false;
      put('p');
      put(p->closed);
      put(p->fill);
      put(p->stroke.width);
      put(p->stroke.color);
      key.append(reinterpret_cast<const char*>(p->points.data()), p->points.size() * sizeof(Pos2));
      return true;
    }
    if (const auto* l = std::get_if<LineSegmentShape>(&shape.v)) {
      put('l');
      put(l->a);
      put(l->b);
      put(l->stroke.width);
      put(l->stroke.color);
      return true;
    }
    if (const auto* c = std::get_if<CircleShape>(&shape.v)) {
      if (!(c->radius * ppp <= float(kMaxPoints))) return false;
      put('c');
      put(c->center);
      put(c->radius);
      put(c->fill);
      put(c->stroke.width);
      put(c->stroke.color);
      return true;
    }
    return false;
  }
  // next_frame: entries unused for kKeptFrames frames go, when there are
  // many or now and then.
  void next_frame() {
    ++frame;
    if (entries.size() < kMaxEntries && frame % 64 != 0) return;
    std::erase_if(entries, [&](const auto& e) { return e.second.used + kKeptFrames < frame; });
  }
};

PathMemo& path_memo() {
  thread_local PathMemo memo;
  return memo;
}

}  // namespace

// Runs of at least this many vertices may be handed over without a copy.
constexpr std::size_t kHandOver = 4096;


void Tessellator::flush_run(std::vector<ClippedPrimitive>& out) {
  if (!run_) return;
  Mesh& scratch = *run_->scratch;
  if (!scratch.indices.empty()) {
    Mesh m;
    m.texture = run_->texture;
    const std::size_t vcap = scratch.vertices.capacity(), icap = scratch.indices.capacity();
    if (scratch.vertices.size() >= kHandOver && 2 * scratch.vertices.size() >= vcap) {
      // A run that fills most of the scratch is handed over whole, and the
      // scratch takes fresh room of the same size (no copy of a big mesh).
      m.indices = std::move(scratch.indices);
      m.vertices = std::move(scratch.vertices);
      scratch.indices = {};
      scratch.vertices = {};
      scratch_room = {vcap, icap};
    } else {
      // One allocation of the exact size per mesh; the scratch keeps its
      // room for the next run and the next frame.
      m.indices.assign(scratch.indices.begin(), scratch.indices.end());
      m.vertices.assign(scratch.vertices.begin(), scratch.vertices.end());
    }
    out.push_back({run_->clip, std::move(m)});
  }
  scratch.clear();
  run_.reset();
}

void Tessellator::add_shape(const Shape& shape, const Rect& clip, std::vector<ClippedPrimitive>& out, Mesh& scratch) {
  // Rectangles and texts (most of a frame) go straight to their kind: the
  // same tests as below, without visiting the variant three times.
  if (const auto* r = std::get_if<RectShape>(&shape.v)) {
    if (options_.coarse_culling && !clip.intersects(r->rect.expand(r->stroke.width + r->blur_width + 1))) return;
    start_run(clip, r->texture.is_none() ? font_texture_ : r->texture, out, scratch);
    rect(*r, scratch);
    return;
  }
  if (const auto* t = std::get_if<TextShape>(&shape.v); t && t->galley) {
    if (options_.coarse_culling &&
        !clip.intersects(t->galley->rect.translate(t->pos.to_vec2()).expand(t->galley->rows.empty() ? 0 : 4)))
      return;
    start_run(clip, font_texture_, out, scratch);
    text(*t, scratch);
    return;
  }
  if (auto* list = std::get_if<ShapeList>(&shape.v)) {
    for (const auto& child : list->shapes) add_shape(child, clip, out, scratch);
    return;
  }
  if (std::holds_alternative<std::monostate>(shape.v)) return;
  if (options_.coarse_culling && !clip.intersects(shape.visual_bounds())) return;
  if (auto* cb = std::get_if<PaintCallback>(&shape.v)) {
    flush_run(out);
    out.push_back({clip, *cb});
    return;
  }
  start_run(clip, texture_of(shape), out, scratch);
  PathMemo& memo = path_memo();
  if (!memo.key_of(shape, ppp_, feather_, white_uv_)) {
    tessellate_shape(shape, scratch);
    return;
  }
  PathMemo::Entry& e = memo.entries[memo.key];
  e.used = memo.frame;
  if (e.kept) {
    fit(e.vertices.size(), scratch);
    const auto base = static_cast<std::uint32_t>(scratch.vertices.size());
    const std::size_t i0 = scratch.indices.size();
    scratch.vertices.insert(scratch.vertices.end(), e.vertices.begin(), e.vertices.end());
    scratch.indices.resize(i0 + e.indices.size());
    add_offset(e.indices.data(), e.indices.size(), base, scratch.indices.data() + i0);
    return;
  }
  const std::size_t meshes = out.size(), v0 = scratch.vertices.size(), i0 = scratch.indices.size();
  tessellate_shape(shape, scratch);
  // Kept the second time it is drawn; not when the run's mesh went out
  // meanwhile (the shape's start is then in another mesh).
  if (out.size() == meshes) {
    if (e.seen) {
      e.vertices.assign(scratch.vertices.begin() + static_cast<std::ptrdiff_t>(v0), scratch.vertices.end());
      e.indices.resize(scratch.indices.size() - i0);
      for (std::size_t k = 0; k < e.indices.size(); ++k) e.indices[k] = static_cast<Index>(scratch.indices[i0 + k] - v0);
      e.kept = true;
    }
    e.seen = true;
  }
}

void Tessellator::start_run(const Rect& clip, TextureId tex, std::vector<ClippedPrimitive>& out, Mesh& scratch) {
  // Consecutive shapes of one clip and texture share a mesh, built in the
  // scratch mesh and copied out whole when the run ends.
  if (!run_ || !(run_->clip == clip) || !(run_->texture == tex)) {
    flush_run(out);
    run_ = Run{clip, tex, &scratch};
    take_room(scratch);
  }
  clip_ = clip;
}

std::vector<ClippedPrimitive> Tessellator::tessellate(const std::vector<ClippedShape>& shapes) {
  std::vector<ClippedPrimitive> out;
  thread_local Mesh scratch;
  scratch.clear();
  run_.reset();
  out_ = &out;
  path_memo().next_frame();
  // A text's galley lies elsewhere in memory, one per text: the galleys a
  // few shapes ahead are fetched while the ones before them are drawn.
  constexpr std::size_t kAhead = 6;
  const auto fetch = [](const ClippedShape& cs) {
    if (const auto* t = std::get_if<TextShape>(&cs.shape.v); t && t->galley) {
      const auto* g = reinterpret_cast<const char*>(t->galley.get());
      __builtin_prefetch(g);
      __builtin_prefetch(reinterpret_cast<const char*>(&t->galley->quads.few[0]));
      __builtin_prefetch(reinterpret_cast<const char*>(&t->galley->quads.few[2]));
    }
  };
  for (std::size_t i = 0; i < std::min(kAhead, shapes.size()); ++i) fetch(shapes[i]);
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (i + kAhead < shapes.size()) fetch(shapes[i + kAhead]);
    const ClippedShape& cs = shapes[i];
    if (!cs.clip_rect.is_positive()) continue;
    add_shape(cs.shape, cs.clip_rect, out, scratch);
  }
  flush_run(out);
  out_ = nullptr;
  return out;
}

// ---------------------------------------------------------------------------
// Shape constructors

Shape Shape::rect_filled(Rect r, CornerRadius radius, Color32 fill) {
  RectShape s;
  s.rect = r;
  s.radius = radius;
  s.fill = fill;
  return s;
}

Shape Shape::rect_stroke(Rect r, CornerRadius radius, Stroke stroke, StrokeKind kind) {
  RectShape s;
  s.rect = r;
  s.radius = radius;
  s.stroke = stroke;
  s.stroke_kind = kind;
  return s;
}

Shape Shape::circle_filled(Pos2 c, float radius, Color32 fill) { return CircleShape{c, radius, fill, {}}; }
Shape Shape::circle_stroke(Pos2 c, float radius, Stroke stroke) { return CircleShape{c, radius, {}, stroke}; }
Shape Shape::line_segment(Pos2 a, Pos2 b, Stroke stroke) { return LineSegmentShape{a, b, stroke}; }
Shape Shape::line(std::vector<Pos2> points, Stroke stroke) { return PathShape{std::move(points), false, {}, stroke}; }
Shape Shape::convex_polygon(std::vector<Pos2> points, Color32 fill, Stroke stroke) {
  return PathShape{std::move(points), true, fill, stroke};
}

Shape Shape::dashed_line(const std::vector<Pos2>& points, Stroke stroke, float dash, float gap) {
  ShapeList list;
  if (!(dash > 0) || !(gap >= 0)) return list;
  bool drawing = true;
  float left = dash;
  std::vector<Pos2> cur;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    Pos2 a = points[i], b = points[i + 1];
    float len = a.distance(b);
    float t = 0;
    if (drawing && cur.empty()) cur.push_back(a);
    while (len - t > left) {
      t += left;
      Pos2 p = lerp(a, b, t / len);
      if (drawing) {
        cur.push_back(p);
        list.shapes.push_back(Shape::line(std::move(cur), stroke));
        cur.clear();
        left = gap;
      } else {
        cur.push_back(p);
        left = dash;
      }
      drawing = !drawing;
    }
    left -= len - t;
    if (drawing) cur.push_back(b);
  }
  if (drawing && cur.size() > 1) list.shapes.push_back(Shape::line(std::move(cur), stroke));
  return list;
}

Shape Shape::image(TextureId texture, Rect r, Rect uv, Color32 tint) {
  RectShape s;
  s.rect = r;
  s.fill = tint;
  s.texture = texture;
  s.uv = uv;
  return s;
}

Shape Shape::shadow(Rect r, CornerRadius radius, const Shadow& shadow) {
  RectShape s;
  s.rect = r.translate(shadow.offset).expand(shadow.spread);
  auto grow = [&](std::uint8_t v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v + shadow.spread), 0L, 255L));
  };
  s.radius = {grow(radius.nw), grow(radius.ne), grow(radius.sw), grow(radius.se)};
  s.fill = shadow.color;
  s.blur_width = shadow.blur;
  return s;
}

Rect Shape::visual_bounds() const {
  return std::visit(
      [](const auto& s) -> Rect {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, RectShape>) {
          return s.rect.expand(s.stroke.width + s.blur_width + 1);
        } else if constexpr (std::is_same_v<T, CircleShape>) {
          return Rect::from_center_size(s.center, Vec2::splat(2 * s.radius + s.stroke.width + 2));
        } else if constexpr (std::is_same_v<T, PathShape>) {
          Rect r = Rect::nothing();
          for (Pos2 p : s.points) r.extend_with(p);
          return r.expand(s.stroke.width * 2 + 1);
        } else if constexpr (std::is_same_v<T, LineSegmentShape>) {
          return Rect::from_two_pos(s.a, s.b).expand(s.stroke.width + 1);
        } else if constexpr (std::is_same_v<T, TextShape>) {
          if (!s.galley) return Rect::nothing();
          return s.galley->rect.translate(s.pos.to_vec2()).expand(s.galley->rows.empty() ? 0 : 4);
        } else if constexpr (std::is_same_v<T, MeshShape>) {
          return s.mesh ? s.mesh->bounds() : Rect::nothing();
        } else if constexpr (std::is_same_v<T, PaintCallback>) {
          return s.rect;
        } else if constexpr (std::is_same_v<T, ShapeList>) {
          Rect r = Rect::nothing();
          for (const auto& c : s.shapes) r = r.union_with(c.visual_bounds());
          return r;
        } else {
          return Rect::nothing();
        }
      },
      v);
}

}  // namespace gui
