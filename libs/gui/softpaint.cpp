/*
 * Paints tessellated meshes into an image on the CPU. paint checks the size, turns the primitives
 * into Prepared meshes in pixel units with prepare, and cuts the image into bands of rows shared
 * out among threads. paint_band walks the meshes in their given order for one band, and
 * paint_triangle tests pixel centres, samples the texture and blends. Bands share no pixels, so
 * the threads write without locks and overlaps still come out in order. TextureStore applies
 * texture changes between paints; Prepared keeps pointers to its textures, so they must stay
 * unchanged until painting ends.
 */
#include "gui/softpaint.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

namespace gui::softpaint {
namespace {

// A premultiplied colour as floats, 1 standing for byte 255. The bytes are scaled but not
// linearised, so filtering and blending work on sRGB-encoded values.
struct F4 {
  float r = 0, g = 0, b = 0, a = 0;
};

// Coordinates outside the image take the nearest edge texel. The image must not be empty, since
// the clamp's upper bound would then be below its lower one; sample checks this first.
F4 texel(const ColorImage& img, long long col, long long row) {
  long long w = static_cast<long long>(img.width), h = static_cast<long long>(img.height);
  col = std::clamp(col, 0LL, w - 1);
  row = std::clamp(row, 0LL, h - 1);
  const Color32& c = img.pixels[static_cast<std::size_t>(row * w + col)];
  return {c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f};
}

// floor_index: floor of a coordinate as an integer, NaN as 0 and huge values
// held to a range the clamp then handles.
long long floor_index(float v) {
  // Only NaN differs from itself.
  if (!(v == v)) return 0;
  float f = std::floor(v);
  if (f < -1e9f) return -1000000000LL;
  if (f > 1e9f) return 1000000000LL;
  return static_cast<long long>(f);
}

// No texture gives white, so the mesh shows its own colours; a texture with zero width or height
// gives transparent.
F4 sample(const CpuTexture* tex, bool linear, float u, float v) {
  if (tex == nullptr || !tex->image) return {1, 1, 1, 1};
  const ColorImage& img = *tex->image;
  if (img.width == 0 || img.height == 0) return {0, 0, 0, 0};
  float W = static_cast<float>(img.width), H = static_cast<float>(img.height);
  if (!linear) return texel(img, floor_index(u * W), floor_index(v * H));
  // Texel centres lie at half coordinates, hence the shift. With W = 4 and u = 0.5, x is 1.5, so
  // ix = 1 and fx = 0.5: an equal mix of texels 1 and 2.
  float x = u * W - 0.5f, y = v * H - 0.5f;
  long long ix = floor_index(x), iy = floor_index(y);
  float fx = (x == x) ? x - std::floor(x) : 0.0f;
  float fy = (y == y) ? y - std::floor(y) : 0.0f;
  // An infinite coordinate makes the fraction NaN (infinity minus infinity); weight 0 keeps that
  // out of the colour.
  if (!std::isfinite(fx)) fx = 0;
  if (!std::isfinite(fy)) fy = 0;
  F4 t00 = texel(img, ix, iy), t10 = texel(img, ix + 1, iy);
  F4 t01 = texel(img, ix, iy + 1), t11 = texel(img, ix + 1, iy + 1);
  auto lx = [fx](F4 a, F4 b) {
    return F4{a.r * (1 - fx) + b.r * fx, a.g * (1 - fx) + b.g * fx, a.b * (1 - fx) + b.b * fx, a.a * (1 - fx) + b.a * fx};
  };
  F4 top = lx(t00, t10), bot = lx(t01, t11);
  return {top.r * (1 - fy) + bot.r * fy, top.g * (1 - fy) + bot.g * fy, top.b * (1 - fy) + bot.b * fy,
          top.a * (1 - fy) + bot.a * fy};
}

std::uint8_t to_byte(float v) {
  v = std::clamp(v, 0.0f, 1.0f);
  float s = std::clamp(v * 255.0f + 0.5f, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(s);
}

// Source-over for premultiplied colour: the source is added whole and only the pixel is scaled.
// Half-transparent red (0.5, 0, 0, 0.5) over white gives red 255 and green 128.
void blend(Color32& p, F4 s) {
  float a = std::clamp(s.a, 0.0f, 1.0f);
  float k = 1 - a;
  p.r = to_byte(s.r + k * (p.r / 255.0f));
  p.g = to_byte(s.g + k * (p.g / 255.0f));
  p.b = to_byte(s.b + k * (p.b / 255.0f));
  p.a = to_byte(s.a + k * (p.a / 255.0f));
}

// Converts a clip edge from points to a pixel boundary in 0…limit: 10.3 points at 1.5 pixels per
// point is 15.45, so 15. Clip rectangles that share an edge round it alike and neither overlap nor
// leave a gap.
std::uint32_t round_clip(float v, float ppp, std::uint32_t limit) {
  double s = std::round(static_cast<double>(v) * static_cast<double>(ppp));
  if (!(s > 0)) return 0;  // negative and NaN
  if (s >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint32_t>(s);
}

// The line A·x + B·y + C through one triangle side; owns tells whether pixel centres exactly on it
// belong to this triangle.
struct Edge {
  double A, B, C;
  bool owns;
};

Edge make_edge(const PVert& p, const PVert& q) {
  // E(r) = (ry − py)(qx − px) − (rx − px)(qy − py): positive on the inside
  // of a triangle with positive doubled area.
  double A = p.y - q.y;
  double B = q.x - p.x;
  double C = -p.y * (q.x - p.x) + p.x * (q.y - p.y);
  // With y pointing down, this picks left edges and horizontal top edges. Two triangles on either
  // side of a shared edge walk it in opposite directions, so A and B change sign and just one owns
  // it. Without this, a translucent quad would blend its diagonal twice or miss it.
  return {A, B, C, A > 0 || (A == 0 && B > 0)};
}

void paint_triangle(const Prepared& m, const PVert* a, const PVert* b, const PVert* c, std::span<Color32> pixels,
                    std::uint32_t band_start, std::uint32_t band_end, std::uint32_t width) {
  // Twice the signed area. Its sign gives the winding; swapping two corners makes it positive,
  // which the edge functions need to be positive inside.
  double D = (c->y - a->y) * (b->x - a->x) - (c->x - a->x) * (b->y - a->y);
  if (!std::isfinite(D) || D == 0) return;
  if (D < 0) {
    std::swap(b, c);
    D = -D;
  }
  double minx = std::min({a->x, b->x, c->x}), maxx = std::max({a->x, b->x, c->x});
  double miny = std::min({a->y, b->y, c->y}), maxy = std::max({a->y, b->y, c->y});
  // First pixel whose centre is at or after v: 2.3 gives 2 (centre 2.5), 2.6 gives 3.
  auto lo = [](double v, std::uint32_t bound) -> std::int64_t {
    double s = std::ceil(v - 0.5);
    return std::max<std::int64_t>(s < -1e12 ? -1000000000000LL : static_cast<std::int64_t>(s), bound);
  };
  // One past the last pixel whose centre is at or before v: 5.5 gives 6, so pixel 5 is still
  // tested and edge ownership decides.
  auto hi = [](double v, std::uint32_t bound) -> std::int64_t {
    double s = std::floor(v - 0.5) + 1;
    return std::min<std::int64_t>(s > 1e12 ? 1000000000000LL : static_cast<std::int64_t>(s), bound);
  };
  std::int64_t cx0 = lo(minx, m.x0), cx1 = hi(maxx, m.x1);
  std::int64_t ry0 = lo(miny, std::max(m.y0, band_start)), ry1 = hi(maxy, std::min(m.y1, band_end));
  if (cx0 >= cx1 || ry0 >= ry1) return;

  Edge e_bc = make_edge(*b, *c);  // weight of a
  Edge e_ca = make_edge(*c, *a);  // weight of b
  Edge e_ab = make_edge(*a, *b);  // weight of c
  // The three edge values add up to D at any point, so scaled by this they become corner weights
  // that sum to 1.
  double inv_d = 1.0 / D;

  bool const_color = a->r == b->r && a->r == c->r && a->g == b->g && a->g == c->g && a->b == b->b && a->b == c->b &&
                     a->a == b->a && a->a == c->a;
  bool const_uv = a->u == b->u && a->u == c->u && a->v == b->v && a->v == c->v;

  bool linear = true;
  const CpuTexture* tex = m.texture;
  if (tex != nullptr) {
    // A filter value of 1 means linear. When the two filters differ, the triangle's area in pixels
    // is compared with its area in texels, both doubled: a 10×10 pixel quad showing 5×5 texels has
    // 100 against 25 and uses mag.
    if (tex->mag == tex->min) {
      linear = tex->mag == 1;
    } else {
      float tw = tex->image ? static_cast<float>(tex->image->width) : 0.0f;
      float th = tex->image ? static_cast<float>(tex->image->height) : 0.0f;
      float texel_area = std::fabs((c->u - a->u) * (b->v - a->v) - (b->u - a->u) * (c->v - a->v)) * tw * th;
      linear = (std::fabs(D) >= texel_area ? tex->mag : tex->min) == 1;
    }
  }

  F4 color{a->r, a->g, a->b, a->a};
  F4 tconst{};
  if (const_uv) tconst = sample(tex, linear, a->u, a->v);
  if (const_color && const_uv) {
    F4 s{color.r * tconst.r, color.g * tconst.g, color.b * tconst.b, color.a * tconst.a};
    // All four must be zero: zero alpha with some colour left still adds light to the pixel.
    if (s.r == 0 && s.g == 0 && s.b == 0 && s.a == 0) return;
  }

  for (std::int64_t py = ry0; py < ry1; ++py) {
    double yc = static_cast<double>(py) + 0.5;
    double xc = static_cast<double>(cx0) + 0.5;
    // Computed afresh for each row, so rounding errors from the additions along a row don't carry
    // into the next.
    double w0 = e_bc.A * xc + e_bc.B * yc + e_bc.C;
    double w1 = e_ca.A * xc + e_ca.B * yc + e_ca.C;
    double w2 = e_ab.A * xc + e_ab.B * yc + e_ab.C;
    // pixels begins at the band's first row, not the image's.
    Color32* row = pixels.data() + static_cast<std::size_t>(py - band_start) * width;
    for (std::int64_t px = cx0; px < cx1; ++px, w0 += e_bc.A, w1 += e_ca.A, w2 += e_ab.A) {
      bool in0 = w0 > 0 || (w0 == 0 && e_bc.owns);
      bool in1 = w1 > 0 || (w1 == 0 && e_ca.owns);
      bool in2 = w2 > 0 || (w2 == 0 && e_ab.owns);
      if (!(in0 && in1 && in2)) continue;
      float wa = static_cast<float>(w0 * inv_d);
      float wb = static_cast<float>(w1 * inv_d);
      float wc = static_cast<float>(w2 * inv_d);
      F4 col = color;
      if (!const_color) {
        col = {wa * a->r + wb * b->r + wc * c->r, wa * a->g + wb * b->g + wc * c->g, wa * a->b + wb * b->b + wc * c->b,
               wa * a->a + wb * b->a + wc * c->a};
      }
      F4 t = tconst;
      if (!const_uv) t = sample(tex, linear, wa * a->u + wb * b->u + wc * c->u, wa * a->v + wb * b->v + wc * c->v);
      blend(row[px], F4{col.r * t.r, col.g * t.g, col.b * t.b, col.a * t.a});
    }
  }
}

}  // namespace

// Frees take effect one call late: ids freed by this delta stay until the next apply, so meshes of
// the same frame can still use them. Old frees run before the sets, so an id set again now keeps
// its new image. The delta is left cleared.
void TextureStore::apply(TexturesDelta& delta) {
  for (auto id : deferred_free_) {
    textures_.erase(id.value);
    owned_.erase(id.value);
  }
  deferred_free_.clear();
  for (auto& [id, d] : delta.set) {
    if (!d.image) continue;
    auto mag = static_cast<std::uint8_t>(d.options.magnification);
    auto min = static_cast<std::uint8_t>(d.options.minification);
    if (d.is_whole()) {
      textures_[id.value] = CpuTexture{d.image, mag, min};
      // This image is shared with the delta, so a later patch must copy it first.
      owned_.erase(id.value);
      continue;
    }
    auto it = textures_.find(id.value);
    if (it == textures_.end()) continue;
    CpuTexture& t = it->second;
    // Patch in place only an image this store made itself and nobody else
    // holds; otherwise copy first.
    std::shared_ptr<ColorImage> own;
    if (owned_.count(id.value) && t.image.use_count() == 1) {
      own = std::const_pointer_cast<ColorImage>(t.image);
    } else {
      own = std::make_shared<ColorImage>(t.image ? *t.image : ColorImage());
      owned_.insert(id.value);
    }
    std::size_t x = (*d.pos)[0], y = (*d.pos)[1];
    // The patch is cropped to the image: 8 columns at x = 60 of a 64-wide image copy 4. Source
    // rows still step by the patch's full width.
    std::size_t cw = std::min(d.image->width, own->width > x ? own->width - x : 0);
    std::size_t ch = std::min(d.image->height, own->height > y ? own->height - y : 0);
    for (std::size_t r = 0; r < ch; ++r) {
      std::memcpy(&own->pixels[(y + r) * own->width + x], &d.image->pixels[r * d.image->width], cw * sizeof(Color32));
    }
    t.image = std::move(own);
    t.mag = mag;
    t.min = min;
  }
  deferred_free_ = std::move(delta.free);
  delta.clear();
}

const CpuTexture* TextureStore::texture(TextureId id) const {
  auto it = textures_.find(id.value);
  return it == textures_.end() ? nullptr : &it->second;
}

// An id present in both sources resolves to the first.
const CpuTexture* Layered::texture(TextureId id) const {
  if (auto it = first_.find(id.value); it != first_.end()) return &it->second;
  if (auto it = second_.find(id.value); it != second_.end()) return &it->second;
  return nullptr;
}

// Returns nothing for callbacks, meshes without indices and clips that cover no pixel.
std::optional<Prepared> prepare(const ClippedPrimitive& primitive, const TextureSource& textures, std::uint32_t width,
                                std::uint32_t height, float ppp) {
  const Mesh* mesh = std::get_if<Mesh>(&primitive.primitive);
  if (mesh == nullptr || mesh->indices.empty()) return std::nullopt;
  Prepared p;
  p.x0 = round_clip(primitive.clip_rect.min.x, ppp, width);
  p.y0 = round_clip(primitive.clip_rect.min.y, ppp, height);
  p.x1 = round_clip(primitive.clip_rect.max.x, ppp, width);
  p.y1 = round_clip(primitive.clip_rect.max.y, ppp, height);
  if (p.x0 >= p.x1 || p.y0 >= p.y1) return std::nullopt;
  p.verts.reserve(mesh->vertices.size());
  double s = static_cast<double>(ppp);
  for (const Vertex& v : mesh->vertices) {
    p.verts.push_back(PVert{v.color.r / 255.0f, v.color.g / 255.0f, v.color.b / 255.0f, v.color.a / 255.0f,
                            static_cast<double>(v.pos.x) * s, static_cast<double>(v.pos.y) * s, v.uv.x, v.uv.y});
  }
  p.indices = mesh->indices;
  p.texture = textures.texture(mesh->texture);
  return p;
}

// pixels holds whole rows, starting at image row first_row. Leftover indices that make no full
// triangle are ignored, and a triangle naming a missing vertex is skipped.
void paint_band(std::span<const Prepared> meshes, std::span<Color32> pixels, std::uint32_t first_row, std::uint32_t width) {
  if (width == 0) return;
  auto band_end = static_cast<std::uint32_t>(first_row + pixels.size() / width);
  for (const Prepared& m : meshes) {
    if (std::max(m.y0, first_row) >= std::min(m.y1, band_end)) continue;
    if (m.indices.size() < 3) continue;
    std::size_t nv = m.verts.size();
    for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) {
      std::uint32_t ia = m.indices[i], ib = m.indices[i + 1], ic = m.indices[i + 2];
      if (ia >= nv || ib >= nv || ic >= nv) continue;
      paint_triangle(m, &m.verts[ia], &m.verts[ib], &m.verts[ic], pixels, first_row, band_end, width);
    }
  }
}

// The core count may be reported as 0 and is then taken as 1. There are never more threads than
// bands.
unsigned paint_threads(std::size_t bands) {
  unsigned workers = std::thread::hardware_concurrency();
  if (workers == 0) workers = 1;
  if (bands < workers) workers = static_cast<unsigned>(bands);
  if (workers < 2) return 1;
  return std::min(workers, MAX_THREADS);
}

// A scale, side or pixel count out of range gives an empty image. The product is taken in 64 bits
// so that it can't wrap.
ColorImage paint(std::span<const ClippedPrimitive> primitives, const TextureSource& textures, std::uint32_t width,
                 std::uint32_t height, float ppp, Color32 background) {
  if (!(std::isfinite(ppp) && ppp > 0)) return {};
  if (width < 1 || height < 1 || width > MAX_SIDE || height > MAX_SIDE) return {};
  if (static_cast<std::uint64_t>(width) * height > MAX_PIXELS) return {};

  std::vector<Prepared> meshes;
  meshes.reserve(primitives.size());
  for (const auto& prim : primitives) {
    if (auto p = prepare(prim, textures, width, height, ppp)) meshes.push_back(std::move(*p));
  }
  ColorImage image(width, height, background);
  // Rounded up, so a shorter last band takes the remaining rows.
  std::size_t bands = (height + BAND_ROWS - 1) / BAND_ROWS;
  auto band_span = [&](std::size_t k) {
    std::size_t first = k * BAND_ROWS;
    std::size_t rows = std::min<std::size_t>(BAND_ROWS, height - first);
    return std::span<Color32>(image.pixels.data() + first * width, rows * width);
  };
  auto paint_share = [&](unsigned t, unsigned threads) {
    // Shares are interleaved: with 3 threads and 8 bands, share 1 paints bands 1, 4 and 7. This
    // spreads a crowded part of the image over the threads.
    for (std::size_t k = t; k < bands; k += threads) {
      paint_band(meshes, band_span(k), static_cast<std::uint32_t>(k * BAND_ROWS), width);
    }
  };
  unsigned threads = paint_threads(bands);
  if (threads < 2) {
    paint_share(0, 1);
    return image;
  }
  std::vector<std::thread> pool;
  std::vector<unsigned> left_over;  // shares whose thread could not start
  pool.reserve(threads);
  for (unsigned t = 0; t < threads; ++t) {
    // Letting the exception out would destroy threads still running, which ends the process; the
    // share is painted on the calling thread instead.
    try {
      pool.emplace_back(paint_share, t, threads);
    } catch (const std::system_error&) {
      left_over.push_back(t);
    }
  }
  for (unsigned t : left_over) paint_share(t, threads);
  // The threads write into image and read meshes through references to these locals, so all must
  // finish before the return.
  for (auto& th : pool) th.join();
  return image;
}

}  // namespace gui::softpaint
