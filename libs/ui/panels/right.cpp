// The right dock: the page the UI state chooses, in a vertical scroll area
// with no item spacing (the pages give every gap themselves).
#include "develop/settings.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/panels/masking/masking.hpp"
#include "ui/panels/profiles/profiles.hpp"
#include "ui/panels/views.hpp"

namespace ui::panels::right {

// Draws one page per frame. With no active photo the page still runs and is given a default
// PhotoId.
void show(OmbrevalisApp& app, gui::Ui& ui) {
  switch (app.state.right) {
    case state::RightPanel::edit: {
      const catalog::model::PhotoId photo = app.session.active().value_or(catalog::model::PhotoId{});
      // The salt differs from page to page, so each scroll area has its own id and one page's
      // scroll position is not taken over by another.
      gui::ScrollArea::vertical().id_salt("right-dock-edit").show(ui, [&](gui::Ui& page) {
        page.style_mut().spacing.item_spacing.y = 0;
        edit::show(app, page, photo);
      });
      break;
    }
    case state::RightPanel::profiles: {
      const catalog::model::PhotoId photo = app.session.active().value_or(catalog::model::PhotoId{});
      gui::ScrollArea::vertical().id_salt("right-dock-profiles").show(ui, [&](gui::Ui& page) {
        // Set on the inner Ui, so the spacing of the dock around the scroll area stays as it was.
        page.style_mut().spacing.item_spacing.y = 0;
        profiles::show(app, page, photo);
      });
      break;
    }
    case state::RightPanel::masking: {
      const catalog::model::PhotoId photo = app.session.active().value_or(catalog::model::PhotoId{});
      gui::ScrollArea::vertical().id_salt("right-dock-masking").show(ui, [&](gui::Ui& page) {
        page.style_mut().spacing.item_spacing.y = 0;
        masking::show(app, page, photo);
      });
      break;
    }
    // Other values of the panel state draw nothing here.
    default: break;
  }
}

}  // namespace ui::panels::right
