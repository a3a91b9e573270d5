// The right dock: its frame, the choice between the page of the active
// photo, the keywords page without a photo and the empty state, and the
// page bodies with the crop, remove and red-eye skeletons.
#include "ui/panels/right/right.hpp"

#include <algorithm>

#include "develop/controls.hpp"
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/panels/keyword_list/keyword_list.hpp"
#include "ui/panels/masking/masking.hpp"
#include "ui/panels/profiles/profiles.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::right {

namespace {
// One scroll offset for every page.
constexpr std::string_view kScroll = "right-dock-page";

// Item spacing is set to zero so that headings, dividers and blocks sit flush; `block` sets its
// own spacing for what is inside it.
void scrolled(gui::Ui& ui, const std::function<void(gui::Ui&)>& fn) {
  gui::ScrollArea::vertical().id_salt(kScroll).min_scrolled_height(64).show(ui, [&](gui::Ui& page) {
    page.style_mut().spacing.item_spacing.y = 0;
    fn(page);
  });
}
}  // namespace

void header(gui::Ui& ui, std::string_view title) {
  // The space is claimed before the visibility test, so a heading scrolled out of view still takes
  // its 46 points and the rest of the page does not jump.
  const auto [rect, response] = ui.allocate_exact_size(gui::vec2(ui.available_width(), 46), gui::Sense::hover());
  if (!ui.is_visible()) return;
  const std::optional<theme::Tokens> stored = theme::Tokens::get(ui.ctx());
  const gui::Color32 colour = stored ? stored->text_strong : gui::Color32::from_rgb(226, 226, 226);
  // A narrow panel cuts the title with "…", whole on hover.
  const gui::Rect room(gui::pos2(rect.min.x + 24, rect.min.y + 2), gui::pos2(std::max(rect.max.x - 8, rect.min.x + 24), rect.max.y + 2));
  (void)widgets::fitted_text(ui, response, room, gui::Align2::left_center(), i18n::tr(title), theme::Tokens::semibold(15),
                             colour);
}

void block(gui::Ui& ui, const std::function<void(gui::Ui&)>& fn) {
  gui::Frame frame;
  frame.inner_margin = gui::Margin{24, 22, 6, 6};
  frame.show(ui, [&](gui::Ui& inner) {
    // Pages run with zero spacing between items, so the 4 points are restored for the contents
    // only, not for the gaps between blocks.
    inner.style_mut().spacing.item_spacing.y = 4;
    fn(inner);
  });
}

void run(OmbrevalisApp& app, std::string_view id, json::Value params) { (void)app.run_typed(id, std::move(params)); }

json::Value index_arg(std::size_t i) { return json::Object{{"index", static_cast<std::int64_t>(i)}}; }

void caption(gui::Ui& ui, std::string_view text) {
  gui::widgets::LabelOptions o;
  o.color = theme::Tokens::get_or_charcoal(ui.ctx()).text_muted;
  o.font = gui::FontId::proportional(11.5f);
  gui::widgets::label(ui, std::string(i18n::tr(text)), o);
}

// An active photo wins over everything else, and `page` then picks the body. Without one only the
// keywords page has something to show, as its keyword list does not depend on a photo; any other
// choice ends in the empty message. The background is painted first because later painting covers
// it.
void show(OmbrevalisApp& app, gui::Ui& ui) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::Rect whole = ui.max_rect();
  ui.painter().rect(whole, gui::CornerRadius{}, t.surface, gui::Stroke{1.0f, t.divider});
  gui::Ui& area = ui;
  const std::optional<PhotoId> active = app.session.active();
  if (active) {
    scrolled(area, [&](gui::Ui& body) { page(app, body, *active); });
  } else if (app.state.right == state::RightPanel::keywords) {
    scrolled(area, [&](gui::Ui& body) {
      header(body, "Keywords");
      block(body, [&](gui::Ui& b) {
        gui::widgets::LabelOptions o;
        o.color = t.text_muted;
        gui::widgets::label(b, std::string(i18n::tr("Select photos to give them keywords.")), o);
      });
      keyword_list::show(app, body);
    });
  } else {
    empty_message(area, whole, "No photo selected", "Select a photo to edit");
  }
}

namespace {

void crop_page(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo, const DevelopSettings& s) { crop(app, ui, photo, s); }

}  // namespace

// Expects to be called with the active photo, inside the scroll area that `show` opens. Every edit
// goes out as a command while the page is being drawn, so the cases below hand out copies instead
// of references into the session.
void page(OmbrevalisApp& app, gui::Ui& ui, PhotoId photo) {
  // `scrolled` has set this already; repeating it keeps the layout the same for a caller that
  // opens its own area.
  ui.style_mut().spacing.item_spacing.y = 0;
  using state::RightPanel;
  const RightPanel which = app.state.right;
  switch (which) {
    // Draws nothing, not even the empty message, although a photo is active.
    case RightPanel::none: return;
    case RightPanel::edit: edit::show(app, ui, photo); return;
    case RightPanel::profiles: profiles::show(app, ui, photo); return;
    case RightPanel::masking: masking::show(app, ui, photo); return;
    case RightPanel::versions:
    case RightPanel::activity:
    case RightPanel::keywords:
    case RightPanel::info: {
      const catalog::model::Photo* record = app.session.catalog.photo(photo);
      // A photo that the catalog does not hold leaves the page blank.
      if (!record) return;
      const catalog::model::Photo copy = *record;  // commands below may change the catalog
      const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
      switch (which) {
        case RightPanel::versions:
          header(ui, "Versions");
          block(ui, [&](gui::Ui& b) { versions(app, b, copy, t, photo); });
          break;
        case RightPanel::activity:
          header(ui, "History");
          block(ui, [&](gui::Ui& b) { activity(copy, t, app, b); });
          break;
        case RightPanel::keywords:
          header(ui, "Keywords");
          block(ui, [&](gui::Ui& b) { keywords(app, b, t.text, t.text_muted); });
          keyword_list::show(app, ui);
          break;
        // Only info can arrive here: the outer cases admit four values, and the other three are
        // handled above.
        default:
          header(ui, "Info");
          info(app, copy, copy.meta, t, ui);
          break;
      }
      return;
    }
    case RightPanel::crop:
    case RightPanel::remove:
    case RightPanel::redEye: {
      const engine::Settings stored = app.session.develop_of(photo);
      // Stands in for a photo without stored develop settings, so the three pages can take a plain
      // reference and need no null check.
      static const DevelopSettings defaults;
      // Copied for the length of the frame. A command sent by a slider or a delete button can
      // change the stored settings, but the counts and item references the page has already taken
      // stay valid.
      const DevelopSettings settings = stored ? *stored : defaults;
      if (which == RightPanel::crop) crop_page(app, ui, photo, settings);
      else if (which == RightPanel::remove) remove(app, ui, photo, settings);
      else red_eye(app, ui, photo, settings);
      return;
    }
  }
}

}  // namespace ui::panels::right
