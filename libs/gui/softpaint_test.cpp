#include "gui/softpaint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "gui/tessellator.hpp"
#include "gui/text.hpp"

namespace gui::softpaint {
namespace {

Vertex vert(float x, float y, Color32 c, float u = 0, float v = 0) { return {pos2(x, y), pos2(u, v), c}; }

ClippedPrimitive tri(Vertex a, Vertex b, Vertex c, TextureId tex = {}, Rect clip = Rect::everything()) {
  Mesh m;
  m.texture = tex;
  m.vertices = {a, b, c};
  m.indices = {0, 1, 2};
  return {clip, m};
}

ClippedPrimitive quad(Rect r, Color32 c, TextureId tex = {}, Rect uv = Rect(pos2(0, 0), pos2(1, 1))) {
  Mesh m;
  m.texture = tex;
  m.add_rect_with_uv(r, uv, c);
  return {Rect::everything(), m};
}

TextureMap none;

TEST(Softpaint, SizeLimitsAndScale) {
  struct Case {
    std::uint32_t w, h;
    float ppp;
    bool painted;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {16384, 3906, 1, true},  {16384, 3907, 1, false}, {0, 10, 1, false},    {10, 0, 1, false},
      {16385, 1, 1, false},    {1, 16385, 1, false},    {10, 10, 0, false},   {10, 10, -1, false},
      {10, 10, inf, false},    {10, 10, std::nanf(""), false}, {1, 1, 0.5f, true},
  };
  TextureStore store;
  for (const auto& c : cases) {
    ColorImage img = paint({}, store, c.w, c.h, c.ppp, colors::WHITE);
    if (c.painted) {
      EXPECT_EQ(img.width, c.w);
      EXPECT_EQ(img.height, c.h);
      EXPECT_EQ(img.pixels.back(), colors::WHITE);
    } else {
      EXPECT_EQ(img.width, 0u) << c.w << "x" << c.h << " @" << c.ppp;
      EXPECT_TRUE(img.pixels.empty());
    }
  }
}

TEST(Softpaint, SharedEdgeThroughPixelCentresIsPaintedOnce) {
  // A square split along a diagonal that passes through pixel centres;
  // half-transparent black painted over transparent: once gives alpha 128,
  // twice would give 192.
  Color32 half{0, 0, 0, 128};
  std::vector<ClippedPrimitive> prims = {
      tri(vert(0.5f, 0.5f, half), vert(4.5f, 0.5f, half), vert(0.5f, 4.5f, half)),
      tri(vert(4.5f, 0.5f, half), vert(4.5f, 4.5f, half), vert(0.5f, 4.5f, half)),
  };
  TextureStore store;
  ColorImage img = paint(prims, store, 6, 6, 1, Color32{});
  for (std::size_t y = 0; y < 6; ++y) {
    for (std::size_t x = 0; x < 6; ++x) {
      EXPECT_NE(img.at(x, y).a, 192) << x << "," << y;
      // Centres strictly inside the square, and those on the diagonal.
      if (x >= 1 && x <= 3 && y >= 1 && y <= 3) {
        EXPECT_EQ(img.at(x, y).a, 128) << x << "," << y;
      }
    }
  }
  for (std::size_t d = 1; d <= 3; ++d) EXPECT_EQ(img.at(d, 4 - d).a, 128) << "diagonal " << d;
}

TEST(Softpaint, WindingDoesNotChangeCoverage) {
  const std::vector<std::array<Pos2, 3>> tris = {
      {pos2(1, 1), pos2(7, 2), pos2(3, 6)},
      {pos2(0.5f, 0.5f), pos2(6.5f, 0.5f), pos2(0.5f, 6.5f)},
      {pos2(2, 0), pos2(8, 8), pos2(0, 5.5f)},
  };
  TextureStore store;
  for (const auto& t : tris) {
    ColorImage a = paint({{tri(vert(t[0].x, t[0].y, colors::RED), vert(t[1].x, t[1].y, colors::RED), vert(t[2].x, t[2].y, colors::RED))}},
                         store, 9, 9, 1, colors::BLACK);
    ColorImage b = paint({{tri(vert(t[0].x, t[0].y, colors::RED), vert(t[2].x, t[2].y, colors::RED), vert(t[1].x, t[1].y, colors::RED))}},
                         store, 9, 9, 1, colors::BLACK);
    EXPECT_EQ(a, b);
  }
}

TEST(Softpaint, ClipRoundsHalvesAwayFromZero) {
  TextureStore store;
  ClippedPrimitive p = quad(Rect(pos2(0, 0), pos2(20, 20)), colors::RED);
  p.clip_rect = Rect(pos2(0.25f, 0.25f), pos2(10.5f, 10.5f));
  auto prep = prepare(p, store, 100, 100, 2);
  ASSERT_TRUE(prep);
  EXPECT_EQ(prep->x0, 1u);
  EXPECT_EQ(prep->y0, 1u);
  EXPECT_EQ(prep->x1, 21u);
  EXPECT_EQ(prep->y1, 21u);
  // Clipped to the image; an empty clip yields nothing.
  p.clip_rect = Rect(pos2(-5, -5), pos2(500, 500));
  prep = prepare(p, store, 30, 40, 2);
  ASSERT_TRUE(prep);
  EXPECT_EQ(prep->x0, 0u);
  EXPECT_EQ(prep->x1, 30u);
  EXPECT_EQ(prep->y1, 40u);
  p.clip_rect = Rect(pos2(3, 3), pos2(3.1f, 9));
  EXPECT_FALSE(prepare(p, store, 30, 40, 2));
}

TEST(Softpaint, BlendsPremultipliedOnEncodedBytes) {
  struct Case {
    Color32 src, bg, expect;
  };
  const Case cases[] = {
      {Color32{}, Color32::from_rgb(10, 20, 30), Color32::from_rgb(10, 20, 30)},
      {Color32::from_rgb(1, 2, 3), colors::WHITE, Color32::from_rgb(1, 2, 3)},
      {Color32{0, 0, 0, 128}, Color32{}, Color32{0, 0, 0, 128}},
  };
  TextureStore store;
  for (const auto& c : cases) {
    ColorImage img = paint({{quad(Rect(pos2(0, 0), pos2(2, 2)), c.src)}}, store, 2, 2, 1, c.bg);
    EXPECT_EQ(img.at(1, 1), c.expect);
  }
  // A source of exactly (0.5, 0, 0, 0.5): red times a texel halfway between
  // white and transparent, over opaque white.
  TexturesDelta d;
  ColorImage half(2, 1);
  half.at(0, 0) = colors::WHITE;
  d.set.emplace_back(TextureId{3}, ImageDelta{std::make_shared<const ColorImage>(half), TextureOptions::linear(), std::nullopt});
  store.apply(d);
  ColorImage img = paint({{quad(Rect(pos2(0, 0), pos2(2, 2)), colors::RED, TextureId{3}, Rect(pos2(0.5f, 0.5f), pos2(0.5f, 0.5f)))}},
                         store, 2, 2, 1, colors::WHITE);
  EXPECT_EQ(img.at(1, 1), (Color32{255, 128, 128, 255}));
}

TEST(Softpaint, SamplesWithClampedAddressing) {
  TextureStore store;
  ColorImage tex(2, 2);
  tex.at(0, 0) = colors::RED;
  tex.at(1, 0) = colors::GREEN;
  tex.at(0, 1) = colors::BLUE;
  tex.at(1, 1) = colors::WHITE;
  TexturesDelta d;
  d.set.emplace_back(TextureId{1}, ImageDelta{std::make_shared<const ColorImage>(tex), TextureOptions::linear(), std::nullopt});
  store.apply(d);
  // Constant (0, 0) with linear filtering reads only the corner texel.
  ColorImage img = paint({{quad(Rect(pos2(0, 0), pos2(3, 3)), colors::WHITE, TextureId{1}, Rect(pos2(0, 0), pos2(0, 0)))}},
                         store, 3, 3, 1, colors::BLACK);
  EXPECT_EQ(img.at(1, 1), colors::RED);
  // Far outside the texture clamps to the edge.
  img = paint({{quad(Rect(pos2(0, 0), pos2(3, 3)), colors::WHITE, TextureId{1}, Rect(pos2(5, 5), pos2(5, 5)))}}, store, 3, 3,
              1, colors::BLACK);
  EXPECT_EQ(img.at(1, 1), colors::WHITE);
  // Nearest sampling across a quad shows the four texels; an unknown id
  // paints white; tint multiplies.
  d.set.emplace_back(TextureId{1}, ImageDelta{std::make_shared<const ColorImage>(tex), TextureOptions::nearest(), std::nullopt});
  store.apply(d);
  img = paint({{quad(Rect(pos2(0, 0), pos2(4, 4)), colors::WHITE, TextureId{1})}}, store, 4, 4, 1, colors::BLACK);
  EXPECT_EQ(img.at(0, 0), colors::RED);
  EXPECT_EQ(img.at(3, 0), colors::GREEN);
  EXPECT_EQ(img.at(0, 3), colors::BLUE);
  EXPECT_EQ(img.at(3, 3), colors::WHITE);
  img = paint({{quad(Rect(pos2(0, 0), pos2(4, 4)), Color32{128, 128, 128, 255}, TextureId{99})}}, store, 4, 4, 1, colors::BLACK);
  EXPECT_EQ(img.at(2, 2), (Color32{128, 128, 128, 255}));
}

TEST(Softpaint, TextureUpdatesAndDeferredFrees) {
  TextureStore store;
  TexturesDelta d;
  d.set.emplace_back(TextureId{5}, ImageDelta{std::make_shared<const ColorImage>(ColorImage(4, 4, colors::BLACK)), {}, std::nullopt});
  // A patch reaching past the right and bottom edges copies what fits; one
  // for an unknown id changes nothing.
  d.set.emplace_back(TextureId{5}, ImageDelta{std::make_shared<const ColorImage>(ColorImage(3, 3, colors::RED)),
                                             TextureOptions::nearest(), std::array<std::size_t, 2>{2, 2}});
  d.set.emplace_back(TextureId{6}, ImageDelta{std::make_shared<const ColorImage>(ColorImage(1, 1, colors::RED)), {},
                                             std::array<std::size_t, 2>{0, 0}});
  store.apply(d);
  EXPECT_TRUE(d.empty());
  const CpuTexture* t = store.texture(TextureId{5});
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->image->width, 4u);
  EXPECT_EQ(t->image->at(1, 1), colors::BLACK);
  EXPECT_EQ(t->image->at(2, 2), colors::RED);
  EXPECT_EQ(t->image->at(3, 3), colors::RED);
  EXPECT_EQ(t->mag, 0);
  EXPECT_EQ(store.texture(TextureId{6}), nullptr);
  // A patch never changes an image someone else still holds.
  auto held = t->image;
  d.set.emplace_back(TextureId{5}, ImageDelta{std::make_shared<const ColorImage>(ColorImage(1, 1, colors::GREEN)), {},
                                             std::array<std::size_t, 2>{0, 0}});
  store.apply(d);
  EXPECT_EQ(held->at(0, 0), colors::BLACK);
  EXPECT_EQ(store.texture(TextureId{5})->image->at(0, 0), colors::GREEN);
  // Freed in this frame: still there for painting it, gone at the next.
  d.free.push_back(TextureId{5});
  store.apply(d);
  EXPECT_NE(store.texture(TextureId{5}), nullptr);
  store.apply(d);
  EXPECT_EQ(store.texture(TextureId{5}), nullptr);
}

TEST(Softpaint, BandsCoverEveryRowAndThreadsDoNotChangeTheResult) {
  TextureStore store;
  // 33 rows: bands of 32 and 1.
  ColorImage img = paint({{quad(Rect(pos2(0, 0), pos2(4, 33)), colors::RED)}}, store, 4, 33, 1, colors::BLACK);
  for (std::size_t y = 0; y < 33; ++y) EXPECT_EQ(img.at(2, y), colors::RED) << y;
  // The same picture painted band by band on one thread.
  std::vector<ClippedPrimitive> prims = {
      tri(vert(3, 2, colors::RED), vert(250, 90, Color32{0, 200, 0, 200}), vert(20, 300, Color32{0, 0, 90, 90})),
      quad(Rect(pos2(40.3f, 50.7f), pos2(180.2f, 240.9f)), Color32{60, 60, 0, 120}),
  };
  ColorImage threaded = paint(prims, store, 256, 320, 1.0f, colors::BLACK);
  std::vector<Prepared> meshes;
  for (const auto& p : prims) meshes.push_back(*prepare(p, store, 256, 320, 1.0f));
  ColorImage serial(256, 320, colors::BLACK);
  for (std::uint32_t b = 0; b < 10; ++b) {
    paint_band(meshes, std::span<Color32>(serial.pixels.data() + b * 32 * 256, 32 * 256), b * 32, 256);
  }
  EXPECT_EQ(threaded, serial);
  EXPECT_EQ(paint_threads(1), 1u);
  EXPECT_LE(paint_threads(1000), MAX_THREADS);
}

TEST(Softpaint, SkipsBadTriangles) {
  TextureStore store;
  Mesh m;
  m.vertices = {vert(0, 0, colors::RED), vert(4, 0, colors::RED), vert(0, 4, colors::RED),
                vert(std::nanf(""), 0, colors::RED)};
  m.indices = {0, 1, 9, 0, 1, 3, 0, 0, 1, 0, 1};  // out of range, undefined, degenerate, incomplete
  ColorImage img = paint({{ClippedPrimitive{Rect::everything(), m}}}, store, 4, 4, 1, colors::BLACK);
  for (auto p : img.pixels) EXPECT_EQ(p, colors::BLACK);
  // A paint callback is skipped.
  ColorImage cb = paint({{ClippedPrimitive{Rect::everything(), PaintCallback{}}}}, store, 2, 2, 1, colors::BLACK);
  EXPECT_EQ(cb.at(0, 0), colors::BLACK);
}

}  // namespace
}  // namespace gui::softpaint

namespace gui {
namespace {

std::vector<Vertex> vertices_of(const std::vector<ClippedPrimitive>& prims) {
  std::vector<Vertex> out;
  for (const auto& p : prims) {
    if (const auto* m = std::get_if<Mesh>(&p.primitive)) out.insert(out.end(), m->vertices.begin(), m->vertices.end());
  }
  return out;
}

bool same_bytes(const Vertex& a, const Vertex& b) { return std::memcmp(&a, &b, sizeof(Vertex)) == 0; }

// A rounded fill is the same triangles whether it follows one of another
// shape (its points computed one by one) or of its own (points kept from
// the rectangle before).
TEST(Tessellator, RoundedFillsAreTheSameAloneAndInARow) {
  struct Case {
    CornerRadius radius;
    float blur, ppp;
    Rect rect;
  };
  const Case cases[] = {
      {CornerRadius::same(4), 0, 1, Rect(pos2(10.3f, 20.7f), pos2(60.1f, 42.2f))},
      {CornerRadius::same(0), 0, 1, Rect(pos2(-5.5f, 3.25f), pos2(40, 9))},
      {CornerRadius{0, 6, 2, 6}, 0, 2, Rect(pos2(1, 1), pos2(33.3f, 21.9f))},
      {CornerRadius::same(200), 0, 1.5f, Rect(pos2(0, 0), pos2(30, 12))},  // clamped to half the height
      {CornerRadius::same(6), 8, 1, Rect(pos2(100, 100), pos2(300, 220))},  // a shadow's soft edge
  };
  for (const Case& c : cases) {
    RectShape s;
    s.rect = c.rect;
    s.radius = c.radius;
    s.fill = Color32::from_rgb(200, 100, 50);
    s.blur_width = c.blur;
    const Shape other = Shape::circle_filled(pos2(5, 5), 3, Color32::from_rgb(1, 2, 3));
    // Alone: after a rectangle of other radii.
    RectShape before = s;
    before.radius = CornerRadius::same(1);
    before.rect = Rect(pos2(0, 0), pos2(7, 7));
    Tessellator alone_t(c.ppp, {}, TextureId{}, {16, 16});
    const auto alone = vertices_of(alone_t.tessellate({{Rect::everything(), other}, {Rect::everything(), before},
                                                       {Rect::everything(), s}}));
    Tessellator row_t(c.ppp, {}, TextureId{}, {16, 16});
    const auto row = vertices_of(
        row_t.tessellate({{Rect::everything(), s}, {Rect::everything(), s}, {Rect::everything(), s}}));
    ASSERT_EQ(row.size() % 3, 0u);
    const std::size_t n = row.size() / 3;
    ASSERT_GT(n, 0u);
    ASSERT_GE(alone.size(), n);
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(same_bytes(row[k * n + i], alone[alone.size() - n + i])) << "copy " << k << " point " << i;
      }
    }
  }
}

// triangles_of: every triangle of every mesh as its three vertices, after
// checking that each mesh's indices reach only its own vertices.
std::vector<Vertex> triangles_of(const std::vector<ClippedPrimitive>& prims) {
  std::vector<Vertex> out;
  for (const auto& p : prims) {
    const auto* m = std::get_if<Mesh>(&p.primitive);
    if (!m) continue;
    EXPECT_LE(m->vertices.size(), kMaxMeshVertices);
    EXPECT_EQ(m->indices.size() % 3, 0u);
    for (const Index i : m->indices) {
      if (i >= m->vertices.size()) {
        ADD_FAILURE() << "index " << i << " of " << m->vertices.size() << " vertices";
        return {};
      }
      out.push_back(m->vertices[i]);
    }
  }
  return out;
}

std::size_t meshes_of(const std::vector<ClippedPrimitive>& prims) {
  return static_cast<std::size_t>(std::count_if(prims.begin(), prims.end(), [](const ClippedPrimitive& p) {
    return std::holds_alternative<Mesh>(p.primitive);
  }));
}

bool same_triangles(const std::vector<Vertex>& a, const std::vector<Vertex>& b, std::size_t n) {
  if (a.size() < n || b.size() < n) return false;
  return std::memcmp(a.data(), b.data(), n * sizeof(Vertex)) == 0;
}

// A mesh holds at most 65,536 vertices: the shapes of one run that do not
// fit go on in new meshes, with the same triangles in the same order, as
// does a text or a path too long for one mesh.
TEST(Tessellator, FullMeshesGoOnInNewMeshes) {
  const Rect all = Rect::everything();
  const auto alone = [&](const std::vector<ClippedShape>& shapes) {
    std::vector<Vertex> out;
    for (const ClippedShape& s : shapes) {
      Tessellator t(1, {}, TextureId{}, {16, 16});
      const auto tri = triangles_of(t.tessellate({s}));
      out.insert(out.end(), tri.begin(), tri.end());
    }
    return out;
  };
  {
    // 2,000 buttons' rounded fills and 2,000 rectangle strokes: 2 meshes.
    std::vector<ClippedShape> shapes;
    for (int i = 0; i < 2000; ++i) {
      const Rect r(pos2(float(i % 40) * 30.3f, float(i / 40) * 15.1f), pos2(float(i % 40) * 30.3f + 25, float(i / 40) * 15.1f + 12));
      shapes.push_back({all, Shape::rect_filled(r, CornerRadius::same(4), Color32::from_rgb(40, 50, 60))});
      shapes.push_back({all, Shape::rect_stroke(r, CornerRadius::same(2), Stroke{1, colors::WHITE}, StrokeKind::Inside)});
    }
    Tessellator t(1, {}, TextureId{}, {16, 16});
    const auto prims = t.tessellate(shapes);
    EXPECT_GE(meshes_of(prims), 2u);
    const auto want = alone(shapes);
    EXPECT_TRUE(same_triangles(triangles_of(prims), want, want.size()));
    EXPECT_EQ(triangles_of(prims).size(), want.size());
  }
  {
    // A text of 20,000 glyphs after 10,000 vertices of rectangles: it
    // starts a mesh of its own and its quads go on in a third.
    Fonts fonts(FontDefinitions::default_fonts());
    const auto galley = fonts.layout_no_wrap(std::string(20000, 'x'), FontId::proportional(14), colors::WHITE);
    const auto atlas = fonts.atlas().size();
    std::vector<ClippedShape> shapes;
    for (int i = 0; i < 1250; ++i) {  // eight vertices and ten triangles each
      shapes.push_back({all, Shape::rect_filled(Rect(pos2(float(i), 0), pos2(float(i) + 0.5f, 3)), CornerRadius{}, colors::WHITE)});
    }
    shapes.push_back({all, TextShape{pos2(3.25f, 7), galley, {}, 1}});
    Tessellator t(1, {}, fonts.texture_id(), atlas);
    const auto prims = t.tessellate(shapes);
    EXPECT_EQ(meshes_of(prims), 3u);
    const auto got = triangles_of(prims);
    std::vector<Vertex> quads;
    for (const auto& p : prims) {
      const auto& m = std::get<Mesh>(p.primitive);
      quads.insert(quads.end(), m.vertices.begin(), m.vertices.end());
    }
    ASSERT_EQ(quads.size(), 10000u + 4 * 20000u);
    // Each glyph's quad: two triangles 0 1 2 and 2 1 3 of its vertices.
    ASSERT_EQ(got.size(), 3 * (10 * 1250u + 2 * 20000u));
    const std::size_t text_at = 3 * 10 * 1250;
    for (std::size_t q = 0; q < 20000; ++q) {
      const std::size_t corner[6] = {0, 1, 2, 2, 1, 3};
      for (std::size_t k = 0; k < 6; ++k) ASSERT_TRUE(same_bytes(got[text_at + 6 * q + k], quads[10000 + 4 * q + corner[k]])) << q;
    }
    // The first 1,000 glyphs are those of a text of 1,000 glyphs alone.
    const auto short_galley = fonts.layout_no_wrap(std::string(1000, 'x'), FontId::proportional(14), colors::WHITE);
    Tessellator short_t(1, {}, fonts.texture_id(), atlas);
    const auto short_tri = triangles_of(short_t.tessellate({{all, TextShape{pos2(3.25f, 7), short_galley, {}, 1}}}));
    ASSERT_EQ(short_tri.size(), 6000u);
    EXPECT_TRUE(std::memcmp(short_tri.data(), got.data() + text_at, short_tri.size() * sizeof(Vertex)) == 0);
  }
  {
    // Paths of more points than one mesh can index: an open line of
    // 20,000 points (its first 98 segments as those of a line of its first
    // 100 points), and a closed polygon of 40,000 points.
    std::vector<Pos2> line;
    for (int i = 0; i < 20000; ++i) line.push_back(pos2(float(i) * 0.37f, 50 + 20 * std::sin(float(i) * 0.05f)));
    Tessellator t(1, {}, TextureId{}, {16, 16});
    const auto prims = t.tessellate({{all, Shape::line(line, Stroke{2, colors::WHITE})}});
    EXPECT_GE(meshes_of(prims), 2u);
    const auto got = triangles_of(prims);
    EXPECT_EQ(got.size(), 3 * (6 * 19999u + 2 * 2 * 3));  // three quads a segment, three at each cap
    const auto want = alone({{all, Shape::line(std::vector<Pos2>(line.begin(), line.begin() + 100), Stroke{2, colors::WHITE})}});
    EXPECT_TRUE(same_triangles(got, want, 3 * 6 * 98));

    std::vector<Pos2> ring;
    for (int i = 0; i < 40000; ++i) {
      const float a = 2 * std::numbers::pi_v<float> * float(i) / 40000;
      ring.push_back(pos2(500 + 400 * std::cos(a), 500 + 400 * std::sin(a)));
    }
    Tessellator rt(1, {}, TextureId{}, {16, 16});
    const auto ring_prims = rt.tessellate({{all, Shape::convex_polygon(ring, colors::WHITE, Stroke{})}});
    EXPECT_GE(meshes_of(ring_prims), 2u);
    EXPECT_EQ(triangles_of(ring_prims).size(), 3 * (39998u + 2 * 40000u));  // the fan and the feathered edge
  }
}

// A text drawn as before copies the glyph quads kept from last time: the
// same triangles as a galley drawn for the first time, also when the place,
// colours, opacity, pixels per point, atlas or clip change in between.
TEST(Tessellator, TextsDrawnAgainHaveTheSameTriangles) {
  Fonts fonts(FontDefinitions::default_fonts());
  const auto galley = fonts.layout_no_wrap("Kept quads", FontId::proportional(14), colors::WHITE);
  const auto atlas = fonts.atlas().size();
  struct Draw {
    Pos2 pos;
    Color32 override_color;
    float opacity, ppp;
    std::array<std::size_t, 2> atlas;
    Rect clip;
  };
  const Rect all = Rect::everything();
  const Draw plain{pos2(10.5f, 20), Color32{}, 1, 1, atlas, all};
  auto with = [&](auto change) {
    Draw d = plain;
    change(d);
    return d;
  };
  const Draw draws[] = {
      plain, plain, plain, plain,
      with([](Draw& d) { d.pos = pos2(11, 20); }), with([](Draw& d) { d.pos = pos2(11, 20); }),
      with([](Draw& d) { d.pos = pos2(11, 20); }), plain, plain, plain,
      with([](Draw& d) { d.override_color = colors::RED; }), plain,
      with([](Draw& d) { d.opacity = 0.5f; }), plain,
      with([](Draw& d) { d.ppp = 2; }), plain,
      with([&](Draw& d) { d.atlas = {atlas[0] * 2, atlas[1]}; }), plain,
      with([](Draw& d) { d.clip = Rect(pos2(0, 0), pos2(30, 100)); }),  // cuts the text
      plain, plain, plain,
      with([](Draw& d) { d.clip = Rect(pos2(0, 0), pos2(500, 100)); }),  // cuts nothing
  };
  int k = 0;
  for (const Draw& d : draws) {
    const auto fresh = std::make_shared<const Galley>(*galley);  // a copy keeps no quads
    Tessellator kept_t(d.ppp, {}, fonts.texture_id(), d.atlas);
    const auto got = triangles_of(kept_t.tessellate({{d.clip, TextShape{d.pos, galley, d.override_color, d.opacity}}}));
    Tessellator fresh_t(d.ppp, {}, fonts.texture_id(), d.atlas);
    const auto want = triangles_of(fresh_t.tessellate({{d.clip, TextShape{d.pos, fresh, d.override_color, d.opacity}}}));
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size()) << "draw " << k;
    EXPECT_TRUE(same_triangles(got, want, want.size())) << "draw " << k;
    ++k;
  }
  EXPECT_TRUE(galley->quads.kept);
}

// Small paths, lines and circles drawn again copy the triangles kept from
// an earlier frame: the same as drawn afresh, wherever they fall in a mesh.
TEST(Tessellator, PathsDrawnAgainHaveTheSameTriangles) {
  const Rect all = Rect::everything();
  const std::vector<Pos2> zigzag = {pos2(1, 1), pos2(5.5f, 9), pos2(9, 2.25f), pos2(14, 8)};
  const std::vector<Pos2> triangle = {pos2(20, 20), pos2(30, 22), pos2(24, 31)};
  const Shape shapes[] = {
      Shape::line(zigzag, Stroke{1.5f, colors::WHITE}),
      Shape::line(zigzag, Stroke{0.5f, colors::RED}),  // thinner than a pixel
      Shape::convex_polygon(triangle, Color32::from_rgb(10, 200, 30), Stroke{1, colors::WHITE}),
      Shape::line_segment(pos2(3, 40), pos2(50, 41.5f), Stroke{2, colors::BLUE}),
      Shape::circle_filled(pos2(60, 60), 6.5f, colors::WHITE),
      Shape::circle_stroke(pos2(60, 60), 6.5f, Stroke{1, colors::WHITE}),
  };
  // Before it in its mesh: nothing, or rectangles of 8 or 16 vertices.
  const std::vector<ClippedShape> before[] = {
      {},
      {{all, Shape::rect_filled(Rect(pos2(0, 0), pos2(5, 5)), CornerRadius{}, colors::WHITE)}},
      {{all, Shape::rect_filled(Rect(pos2(0, 0), pos2(5, 5)), CornerRadius{}, colors::WHITE)},
       {all, Shape::rect_filled(Rect(pos2(9, 0), pos2(15, 5)), CornerRadius{}, colors::GREEN)}},
  };
  for (float ppp : {1.0f, 2.0f}) {
    for (std::size_t k = 0; k < std::size(shapes); ++k) {
      std::vector<Vertex> first;
      for (int frame = 0; frame < 6; ++frame) {
        std::vector<ClippedShape> list = before[frame % 3];
        const std::size_t skip = 3 * 10 * list.size();  // the rectangles' triangles
        list.push_back({all, shapes[k]});
        Tessellator t(ppp, {}, TextureId{}, {16, 16});
        const auto tri = triangles_of(t.tessellate(list));
        ASSERT_GT(tri.size(), skip);
        const std::vector<Vertex> own(tri.begin() + static_cast<std::ptrdiff_t>(skip), tri.end());
        if (frame == 0) first = own;
        ASSERT_EQ(own.size(), first.size()) << "shape " << k << " frame " << frame;
        EXPECT_TRUE(same_triangles(own, first, first.size())) << "shape " << k << " frame " << frame << " at " << ppp;
      }
    }
  }
}

// Rectangles snap to whole pixels with halves away from zero, as
// std::round does, -0 included.
TEST(Tessellator, RectanglesSnapToPixelsAsStdRound) {
  const float xs[] = {0.5f, -0.5f, 1.5f, -1.5f, 2.4999998f, -0.4f, -0.0f, 0.49999997f, 1e7f + 0.5f, 3e9f, -7.25f};
  TessellationOptions o;
  o.feathering = false;
  o.coarse_culling = false;
  for (float ppp : {1.0f, 2.0f, 1.25f}) {
    for (float x : xs) {
      Tessellator t(ppp, o, TextureId{}, {16, 16});
      const auto v = vertices_of(t.tessellate({{Rect::everything(), Shape::rect_filled(Rect(pos2(x, x), pos2(x + 4e9f, x + 4e9f)),
                                                                                       CornerRadius{}, colors::WHITE)}}));
      ASSERT_EQ(v.size(), 4u);
      const float want = std::round(x * ppp) / ppp;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(v[0].pos.x), std::bit_cast<std::uint32_t>(want)) << x << " at " << ppp;
    }
  }
}

}  // namespace
}  // namespace gui
