#include "ui/panels/bars.hpp"

#include <algorithm>
#include <cmath>
#include <limits>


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
  // A text that fits is laid out on one row as wide as it is, a longer one
  // wrapped to the room with its rows centred.
  const auto centred = [&](std::string_view text, const gui::FontId& font, gui::Color32 colour) {
    const std::string shown(i18n::tr(text));
    auto one = ui.ctx().layout(shown, font, colour, std::numeric_limits<float>::infinity());
    if (one->size().x <= room) return one;
    gui::LayoutJob job = gui::LayoutJob::simple(shown, font, colour, room);
    job.halign = gui::Align::Center;
    return ui.ctx().layout_job(std::move(job));
  };
  auto a = centred(title, theme::Tokens::semibold(18), t.text);
  auto b = centred(hint, gui::FontId::proportional(13), t.text_muted);
  // One row each: the title's centre 12 points above the rectangle's, the
  // hint's 14 below; more rows grow away from the gap between them.
  const auto row_h = [](const gui::Galley& g) { return g.size().y / static_cast<float>(std::max<std::size_t>(g.rows.size(), 1)); };
  constexpr float kMargin = 8;
  // A title taller than the whole rectangle is cut at its last row that fits.
  if (a->size().y > rect.height() - 2 * kMargin + 0.5f && a->rows.size() > 1) {
    gui::LayoutJob job = gui::LayoutJob::simple(std::string(i18n::tr(title)), theme::Tokens::semibold(18), t.text, room);
    job.halign = gui::Align::Center;
    job.wrap.max_rows = static_cast<std::size_t>(std::max((rect.height() - 2 * kMargin) / row_h(*a), 1.0f));
    a = ui.ctx().layout_job(std::move(job));
  }
  float a_top = rect.center().y - 12 + row_h(*a) / 2 - a->size().y;
  float b_top = rect.center().y + 14 - row_h(*b) / 2;
  // Never past the rectangle (a filter bar above a narrow view, the bar
  // under it): a title too tall for the room above the middle moves down
  // with its hint, texts too tall for their places below move up together,
  // and a hint still too long is cut at its last row that fits with "…".
  if (const float above = rect.min.y + kMargin - a_top; above > 0) {
    a_top += above;
    b_top += above;
  }
  const float below = b_top + b->size().y - (rect.max.y - kMargin);
  if (below > 0) {
    const float up = std::clamp(below, 0.0f, std::max(a_top - (rect.min.y + kMargin), 0.0f));
    a_top -= up;
    b_top -= up;
  }
  // A place with no room for a row of the hint below its title shows the
  // title alone.
  const float fit = std::floor((rect.max.y - kMargin + 0.5f - b_top) / row_h(*b));
  const bool hinted = fit >= 1;
  if (hinted && b_top + b->size().y > rect.max.y - kMargin + 0.5f) {
    gui::LayoutJob job = gui::LayoutJob::simple(std::string(i18n::tr(hint)), gui::FontId::proportional(13), t.text_muted, room);
    job.halign = gui::Align::Center;
    job.wrap.max_rows = static_cast<std::size_t>(fit);
    b = ui.ctx().layout_job(std::move(job));
  }
  const gui::Pos2 at_a(rect.center().x - a->rect.center().x, a_top - a->rect.min.y);
  const gui::Pos2 at_b(rect.center().x - b->rect.center().x, b_top - b->rect.min.y);
  p.galley(at_a, a, t.text);
  if (hinted) p.galley(at_b, b, t.text_muted);
  const gui::Rect shown = a->rect.translate(at_a.to_vec2());
  widgets::register_widget(ui.ctx(), "grid:empty",
                           hinted ? shown.union_with(b->rect.translate(at_b.to_vec2())) : shown);
}

}  // namespace ui::panels
