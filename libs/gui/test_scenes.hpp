// Scenes shared by the toolkit's pixel tests: painted by the software
// painter for the goldens and by the OpenGL renderer against them.
#pragma once

#include "gui/context.hpp"
#include "gui/test_fonts.hpp"
#include "gui/ui.hpp"
#include "gui/widgets.hpp"

namespace gui::test {

// Paints fixed scenes at hard-coded coordinates, so that two runs issue the same drawing calls and
// their pixels can be compared. ShapesScene uploads the small checker image on its first call,
// keeps the handle and passes it to the shape-drawing function on each call. LanguagesScene
// instead exercises text and widgets, and holds the values its checkbox and slider show between
// calls.
inline void shapes_scene(Ui& ui, const TextureHandle& checker) {
  Painter p = ui.painter();
  // Four different radii, one of them zero, so a renderer that swaps corners gives a different
  // picture.
  p.rect_filled(Rect(pos2(10, 10), pos2(70, 50)), CornerRadius(0, 6, 12, 20), Color32::from_rgb(200, 80, 40));
  p.rect_stroke(Rect(pos2(80, 10), pos2(140, 50)), CornerRadius::same(4), Stroke{1, colors::WHITE}, StrokeKind::Inside);
  p.rect_stroke(Rect(pos2(150, 10), pos2(210, 50)), CornerRadius::same(4), Stroke{3, colors::YELLOW}, StrokeKind::Middle);
  p.rect_stroke(Rect(pos2(220, 10), pos2(280, 50)), CornerRadius::same(0), Stroke{2, Color32{0, 128, 255, 255}},
                StrokeKind::Outside);
  p.circle_filled(pos2(30, 80), 15, Color32{0, 180, 90, 255});
  p.circle_stroke(pos2(70, 80), 15, Stroke{1.5f, colors::WHITE});
  p.circle_filled(pos2(100, 80), 2.5f, colors::WHITE);
  p.add(Shape::line({pos2(120, 65), pos2(150, 95), pos2(180, 65), pos2(210, 95)}, Stroke{2, Color32{255, 0, 128, 255}}));
  p.add(Shape::line({pos2(220, 65), pos2(280, 95)}, Stroke{0.5f, colors::WHITE}));
  p.add(Shape::dashed_line({pos2(10, 110), pos2(150, 110), pos2(150, 140)}, Stroke{2, colors::LIGHT_GRAY}, 8, 4));
  p.add(Shape::convex_polygon({pos2(170, 105), pos2(210, 115), pos2(200, 145), pos2(165, 140)}, Color32{90, 40, 160, 255},
                              Stroke{1, colors::WHITE}));
  Rect card(pos2(30, 160), pos2(130, 220));
  // The shadow is added before the card, whose opaque fill then covers the part beneath it.
  p.add(Shape::shadow(card, CornerRadius::same(6), Shadow{vec2(4, 8), 16, 0, Color32::from_black_alpha(160)}));
  p.rect(card, CornerRadius::same(6), Color32::from_gray(60), Stroke{1, Color32::from_gray(90)});
  p.image(checker.id(), Rect(pos2(150, 160), pos2(210, 220)), Rect(pos2(0, 0), pos2(1, 1)), colors::WHITE);
  p.image(checker.id(), Rect(pos2(220, 160), pos2(280, 220)), Rect(pos2(0, 0), pos2(1, 1)), Color32{255, 128, 0, 255});
  // Colors are premultiplied: 64 at alpha 128 is a mid gray at about half opacity.
  p.image(checker.id(), Rect(pos2(220, 230), pos2(280, 290)), Rect(pos2(0, 0), pos2(1, 1)), Color32{64, 64, 64, 128});
  auto mesh = std::make_shared<Mesh>();
  // All three vertices sample the atlas's white spot, so only the interpolated vertex colors show.
  mesh->vertices = {{pos2(20, 240), ui.ctx().fonts().atlas().white_uv(), colors::RED},
                    {pos2(120, 240), ui.ctx().fonts().atlas().white_uv(), colors::GREEN},
                    {pos2(70, 290), ui.ctx().fonts().atlas().white_uv(), colors::BLUE}};
  mesh->indices = {0, 1, 2};
  // Must be the font texture, since the white coordinates above refer to its atlas.
  mesh->texture = ui.ctx().fonts().texture_id();
  p.add(MeshShape{mesh});
}

inline ColorImage checker_image() {
  ColorImage img(4, 4);
  for (std::size_t y = 0; y < 4; ++y) {
    // Odd sums are white: (0, 0) is gray, (1, 0) white, (1, 1) gray again.
    for (std::size_t x = 0; x < 4; ++x) img.at(x, y) = (x + y) % 2 ? colors::WHITE : Color32::from_gray(40);
  }
  return img;
}


// ShapesScene: every kind of shape, with a checker texture loaded once.
struct ShapesScene {
  TextureHandle checker;
  void operator()(Ui& ui) {
    // Nearest sampling keeps the texel edges hard when 4 texels are stretched over 60 points.
    if (!checker.valid()) checker = ui.ctx().load_texture("checker", checker_image(), TextureOptions::nearest());
    shapes_scene(ui, checker);
  }
};

// LanguagesScene: the ten language names, mixed scripts and the widgets.
struct LanguagesScene {
  bool check = true;
  double value = 40;
  void operator()(Ui& ui) {
    for (const char* name : LANGUAGE_NAMES) ui.label(name);
    // Arabic brings in right-to-left ordering; the last two characters lie above U+FFFF, taking
    // four UTF-8 bytes and two UTF-16 units each.
    ui.label("العربية · ภาษาไทย · 𠮷 · 👍");
    ui.horizontal([&](Ui& row) {
      row.button("Button");
      row.checkbox(check, "Check");
      row.radio(true, "Radio");
    });
    widgets::slider(ui, value, 0, 100, {});
    widgets::progress_bar(ui, 0.3f, {});
    ui.separator();
    ui.link("A link");
  }
};

}  // namespace gui::test
