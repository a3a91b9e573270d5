#include "ui/panels/bars.hpp"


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
  const gui::Pos2 c = rect.center();
  const gui::Rect a = p.text(gui::pos2(c.x, c.y - 12), gui::Align2::center_center(), std::string(i18n::tr(title)),
                             theme::Tokens::semibold(18), t.text);
  const gui::Rect b = p.text(gui::pos2(c.x, c.y + 14), gui::Align2::center_center(), std::string(i18n::tr(hint)),
                             gui::FontId::proportional(13), t.text_muted);
  widgets::register_widget(ui.ctx(), "grid:empty", a.union_with(b));
}

}  // namespace ui::panels
