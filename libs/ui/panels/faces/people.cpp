#include "ui/panels/faces/people.hpp"

#include <algorithm>
#include <cmath>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::people {

Layout layout(float t) {
  const float u = std::clamp((t - 90.0f) / 390.0f, 0.0f, 1.0f);
  if (!std::isfinite(t) || !std::isfinite(u)) return {154.4f, 105.6f};
  return {84.0f + 176.0f * u, 56.0f + 124.0f * u};
}

std::size_t columns(float available, float item) {
  const float n = std::floor((available - 40.0f + 14.0f) / (item + 14.0f));
  return n >= 1.0f ? static_cast<std::size_t>(n) : 1;
}

std::string badge(std::uint64_t count) { return count < 1000 ? std::to_string(count) : std::string("999+"); }

std::string fit(gui::Context& ctx, std::string_view text, float width, float size) {
  return faces::fit(ctx, text, width, size);
}

void show(OmbrevalisApp& app, gui::Ui& ui) {
  if (app.state.personShown) {
    person::show(app, ui, *app.state.personShown);
    return;
  }
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const double now = ui.ctx().input().time;
  const float scale = ui.ctx().pixels_per_point();
  const Layout size = layout(app.state.thumbSize);
  const auto everyone = app.caches.people(app.session.catalog, app.session.filter);
  const auto& people = *everyone;

  auto [strip, _] = ui.allocate_exact_size(gui::vec2(ui.available_width(), 44), gui::Sense::hover());
  ui.painter().text(gui::pos2(strip.min.x + 20, strip.center().y), gui::Align2::left_center(),
                    std::string(i18n::tr("Named People")), theme::Tokens::semibold(15), t.text);
  ui.painter().text(gui::pos2(strip.max.x - 20, strip.center().y), gui::Align2::right_center(),
                    std::to_string(people.size()), gui::FontId::proportional(13), t.text_muted);
  faces::setup_banner(app, ui);
  unnamed::naming_bar(app, ui);
  const auto list = unnamed::faces(app, now);

  std::size_t drawn = 0;
  gui::ScrollArea::vertical().id_salt("people-grid").show(ui, [&](gui::Ui& grid) {
    const float a = grid.available_width();
    const std::size_t cols = columns(a, size.card), face_cols = columns(a, size.face);
    const std::size_t rows = (people.size() + cols - 1) / cols;
    const std::size_t face_rows = (list->faces.size() + face_cols - 1) / face_cols;
    const float named = people.empty() ? 46.0f : static_cast<float>(rows) * (size.card + 40) + 26;
    const float height = named + 70 + static_cast<float>(face_rows) * (size.face + 14) + 20;
    auto [area, _] = grid.allocate_exact_size(gui::vec2(a, height), gui::Sense::hover());
    const float left = area.min.x, top = area.min.y, right = area.max.x;
    const gui::Rect view = grid.clip_rect();
    const gui::Painter p = grid.painter();
    if (people.empty())
      p.text(gui::pos2(left + 20, top + 24), gui::Align2::left_center(),
             "No named people yet. Name the faces below to start.", gui::FontId::proportional(13), t.text_muted);
    for (std::size_t i = 0; i < people.size(); ++i) {
      const std::size_t r = i / cols, c = i % cols;
      const float x0 = left + 20 + static_cast<float>(c) * (size.card + 14);
      const float y0 = top + 20 + static_cast<float>(r) * (size.card + 40);
      const gui::Rect card(gui::pos2(x0, y0), gui::pos2(x0 + size.card, y0 + size.card + 26));
      if (card.max.y < view.min.y || card.min.y > view.max.y) continue;
      const catalog::query::Person& who = people[i];
      gui::Response res = grid.interact(card, gui::Id("person-card").with(std::string_view(who.name)), gui::Sense::click());
      widgets::register_widget(grid.ctx(), "person:" + who.name, card);
      const gui::Rect square(card.min, gui::pos2(x0 + size.card, y0 + size.card));
      p.rect_filled(square, gui::CornerRadius::same(3), t.cell_raised);
      const geom::Rect shown = app.session.face_view(who.cover, who.face);
      if (auto job = app.session.face_job(who.cover, shown, static_cast<std::uint64_t>(std::ceil(scale * size.card))))
        if (const render::Tex* tex = app.renderer.variant(std::move(*job)))
          p.image(tex->handle.id(), square, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)),
                  gui::Color32::from_rgb(255, 255, 255));
      const std::string count = badge(who.count);
      {
        auto g = widgets::one_line(grid.ctx(), count, gui::FontId::proportional(11.5f),
                                   gui::Color32::from_rgb(255, 255, 255), 1e6f);
        const gui::Vec2 ts = g->size();
        const gui::Rect pill = gui::Rect::from_min_size(gui::pos2(x0 + size.card - ts.x - 14, y0 + size.card - ts.y - 11),
                                                        gui::vec2(ts.x + 10, ts.y + 6));
        p.rect_filled(pill, gui::CornerRadius::same(3), gui::Color32::from_rgba_premultiplied(0, 0, 0, 175));
        p.galley(pill.min + gui::vec2(5, 3), g, gui::Color32::from_rgb(255, 255, 255));
      }
      if (res.hovered) p.rect_stroke(square, gui::CornerRadius::same(3), gui::Stroke{1, t.text_muted});
      p.text(gui::pos2(x0 + 2, y0 + size.card + 14), gui::Align2::left_center(),
             fit(grid.ctx(), who.name, size.card, 13), theme::Tokens::semibold(13), t.text);
      p.text(gui::pos2(x0 + 2, y0 + size.card + 32), gui::Align2::left_center(),
             std::to_string(who.count) + (who.count == 1 ? " photo" : " photos"), gui::FontId::proportional(12),
             t.text_muted);
      ++drawn;
      if (res.is_clicked()) (void)app.run_typed("view.person", json::Value(json::Object{{"name", who.name}}));
    }
    p.hline(left + 20, right - 20, top + named, gui::Stroke{1, t.divider});
    unnamed::section_header(app, grid, *list, left + 20, top + named + 14, right - 20);
    for (std::size_t i = 0; i < list->faces.size(); ++i) {
      const std::size_t r = i / face_cols, c = i % face_cols;
      const gui::Rect square = gui::Rect::from_min_size(
          gui::pos2(left + 20 + static_cast<float>(c) * (size.face + 14),
                    top + named + 70 + static_cast<float>(r) * (size.face + 14)),
          gui::vec2(size.face, size.face));
      if (square.max.y < view.min.y || square.min.y > view.max.y) continue;
      unnamed::tile(app, grid, *list, i, square, list->faces[i], scale);
      ++drawn;
    }
  });
  app.renderer.variant_demand = std::max<std::uint64_t>(app.renderer.variant_demand, drawn);
}

}  // namespace ui::panels::people
