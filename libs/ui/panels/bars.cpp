#include "ui/panels/bars.hpp"

#include <algorithm>


#include "catalog/catalog.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/chips.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels {
namespace chips {

void show(OmbrevalisApp& app, gui::Ui& ui, const std::vector<engine::view::FilterChip>& chips) {
  row(app, ui, chips);
}

}  // namespace chips

void empty_message(gui::Ui& ui, gui::Rect rect, std::string_view title, std::string_view hint) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::Painter p = ui.painter();
  // Both texts are centred in the rectangle, wrapped to its width less a
  // margin on each side.
  const float room = std::max(rect.width() - 24, 1.0f);
  const auto centred = [&](std::string_view text, const gui::FontId& font, gui::Color32 colour) {
    gui::LayoutJob job = gui::LayoutJob::simple(std::string(i18n::tr(text)), font, colour, room);
    job.halign = gui::Align::Center;
    return ui.ctx().layout_job(std::move(job));
  };
  const auto a = centred(title, theme::Tokens::semibold(18), t.text);
  const auto b = centred(hint, gui::FontId::proportional(13), t.text_muted);
  // One row each: the title's centre 12 points above the rectangle's, the
  // hint's 14 below; more rows grow away from the gap between them.
  const auto row_h = [](const gui::Galley& g) { return g.size().y / static_cast<float>(std::max<std::size_t>(g.rows.size(), 1)); };
  const float a_top = rect.center().y - 12 + row_h(*a) / 2 - a->size().y;
  const float b_top = rect.center().y + 14 - row_h(*b) / 2;
  const gui::Pos2 at_a(rect.center().x - a->rect.center().x, a_top - a->rect.min.y);
  const gui::Pos2 at_b(rect.center().x - b->rect.center().x, b_top - b->rect.min.y);
  p.galley(at_a, a, t.text);
  p.galley(at_b, b, t.text_muted);
  // What the texts cover: their rows (a centred galley spans its wrap
  // width).
  const auto covered = [](const gui::Galley& g, gui::Pos2 at) {
    gui::Rect r = g.rows.empty() ? g.rect : g.rows.front().rect;
    for (const auto& row : g.rows) r = r.union_with(row.rect);
    return r.translate(at.to_vec2());
  };
  widgets::register_widget(ui.ctx(), "grid:empty", covered(*a, at_a).union_with(covered(*b, at_b)));
}

}  // namespace ui::panels
