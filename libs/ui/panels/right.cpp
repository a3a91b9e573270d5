// The right dock: the page the UI state chooses, in a vertical scroll area
// with no item spacing (the pages give every gap themselves).
#include "develop/settings.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/panels/views.hpp"

namespace ui::panels::right {

void show(OmbrevalisApp& app, gui::Ui& ui) {
  switch (app.state.right) {
    case state::RightPanel::edit: {
      const catalog::model::PhotoId photo = app.session.active().value_or(catalog::model::PhotoId{});
      gui::ScrollArea::vertical().id_salt("right-dock-edit").show(ui, [&](gui::Ui& page) {
        page.style_mut().spacing.item_spacing.y = 0;
        edit::show(app, page, photo);
      });
      break;
    }
    case state::RightPanel::profiles: {
      const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
      edit::row_frame(ui, gui::Margin{24, 22, 14, 14}, [&](gui::Ui& row) {
        gui::widgets::LabelOptions o;
        o.color = t.text_muted;
        gui::widgets::label(row, std::string(i18n::tr("The profile browser is not available yet")), o);
      });
      break;
    }
    default: break;
  }
}

}  // namespace ui::panels::right
