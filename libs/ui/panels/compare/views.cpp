// The compare, survey and reference views, and each frame's preparation.
#include <algorithm>
#include <cmath>

#include "gui/containers.hpp"
#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/grid/context_menu.hpp"
#include "ui/panels/bars.hpp"
#include "ui/panels/compare/compare.hpp"
#include "ui/panels/detail/detail.hpp"
#include "ui/panels/views.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/theme.hpp"

namespace ui::panels::compare {
namespace {

using render::Slot;
using state::ViewMode;

// canvas_of: the area above the filmstrip (drawn when shown).
gui::Rect canvas_of(OmbrevalisApp& app, gui::Ui& ui) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::Rect all = ui.max_rect();
  // A hidden filmstrip has height 0, so the canvas then takes the whole rectangle and nothing is
  // drawn below it.
  const float h = app.state.filmstrip ? t.filmstrip_height : 0.0f;
  const gui::Rect canvas(all.min, gui::pos2(all.max.x, all.max.y - h));
  // Kept for code outside the views; it is set before the empty-view returns, so it is fresh even
  // when a view only shows a message.
  app.canvas_rect = canvas;
  if (h > 0) detail::filmstrip(app, ui, gui::Rect(gui::pos2(all.min.x, all.max.y - h), all.max));
  return canvas;
}

// The two photos side by side, or one above the other in a view taller
// than wide (a narrow window), where side by side each would be a sliver.
bool stacked(gui::Rect inner) { return inner.width() < inner.height(); }

// Each tile is measured from its own outer edge, which leaves the 16 point gap in the middle. An
// inner area 1000 wide and 600 high gives w = (1000 - 16) / 2 = 492, so the tiles span 0 to 492
// and 508 to 1000 of it.
std::pair<gui::Rect, gui::Rect> two_tiles(gui::Rect canvas) {
  const gui::Rect inner = canvas.shrink(18);
  if (stacked(inner)) {
    const float h = (inner.height() - 16) / 2;
    return {gui::Rect(inner.min, gui::pos2(inner.max.x, inner.min.y + h)),
            gui::Rect(gui::pos2(inner.min.x, inner.max.y - h), inner.max)};
  }
  const float w = (inner.width() - 16) / 2;
  return {gui::Rect(inner.min, gui::pos2(inner.min.x + w, inner.max.y)),
          gui::Rect(gui::pos2(inner.max.x - w, inner.min.y), inner.max)};
}

// Needs the same inset of 18 and the same stacked() test as two_tiles, or the line leaves the gap.
// With an inner area from 0 to 1000 it falls at 500, midway between the tile edges 492 and 508.
void divider(gui::Ui& ui, gui::Rect canvas) {
  const gui::Rect inner = canvas.shrink(18);
  const gui::Stroke stroke{1, theme::Tokens::get_or_charcoal(ui.ctx()).surface_sunken};
  if (stacked(inner))
    ui.painter().hline(inner.min.x, inner.max.x, (inner.min.y + inner.max.y) / 2, stroke);
  else
    ui.painter().vline((inner.min.x + inner.max.x) / 2, inner.min.y, inner.max.y, stroke);
}

// The entries above the separator act on the compared pair, whichever tile was clicked; photo
// matters only to the grid's entries below it.
void tile_menu(OmbrevalisApp& app, const gui::Response& r, PhotoId photo) {
  gui::context_menu(r, [&](gui::Ui& menu) { detail::menu_column(menu, [&](gui::Ui& m) {
    const gui::Response swap = m.button(std::string(i18n::tr("Swap")));
    widgets::register_widget(m.ctx(), "contextItem:compareSwap", swap.rect);
    if (swap.is_clicked()) {
      // The pair is read again at the click instead of being handed in by the caller. Without a
      // pair the swap is skipped, but the menu still closes.
      if (const auto pair = compare_pair(app)) {
        const auto active = app.session.active();
        // The roles change places while the active photo stays: pair (7, 9) with 7 active becomes
        // select 9, candidate 7, active 7. Without an active photo the new select becomes active.
        select_pair(app, pair->second, pair->first, active.value_or(pair->second));
      }
      gui::close_popup(m.ctx());
    }
    const gui::Response promote = m.button(std::string(i18n::tr("Make Candidate the Select")));
    widgets::register_widget(m.ctx(), "contextItem:compareMakeSelect", promote.rect);
    if (promote.is_clicked()) {
      (void)make_select(app);
      gui::close_popup(m.ctx());
    }
    m.separator();
    grid::context_menu(app, m, photo);
  }); });
}

}  // namespace

void show_compare(OmbrevalisApp& app, gui::Ui& ui) {
  // Comes before the pair test, so the filmstrip stays on screen, and photos can still be picked
  // from it, when there is nothing to compare.
  const gui::Rect canvas = canvas_of(app, ui);
  const auto pair = compare_pair(app);
  if (!pair) {
    empty_message(ui, canvas, "Nothing to compare", "Select two photos, then choose View \u2192 Compare (Shift+C)");
    return;
  }
  // A copy, so a click on the first tile that changes the selection does not change which photo
  // the second tile draws in this frame.
  const auto [S, C] = *pair;
  const auto [left, right] = two_tiles(canvas);
  for (const bool candidate : {false, true}) {
    const PhotoId id = candidate ? C : S;
    const auto [image, r] = photo_tile(app, ui, id, candidate ? 1 : 0, candidate ? right : left,
                                       candidate ? "Candidate" : "Select", true);
    // The candidate's image is the one published to the rest of the application; the select's
    // rectangle is not kept.
    if (candidate) {
      app.detail_image_rect = image;
      app.image_rect = image;
    }
    // Tested before the single click, so a double click changes the zoom without also calling
    // select_pair here. Fit goes to 100 percent, and every other zoom, 50 percent for instance,
    // goes back to fit.
    if (r.is_double_clicked()) {
      app.state.zoom = std::holds_alternative<state::Zoom::Fit>(app.state.zoom.v) ? state::Zoom::percent(100)
                                                                                   : state::Zoom::fit();
    } else if (r.is_clicked()) {
      // Both roles stay as they are; only the active photo moves to the clicked tile.
      select_pair(app, S, C, id);
    }
    tile_menu(app, r, id);
  }
  divider(ui, canvas);
}

void show_survey(OmbrevalisApp& app, gui::Ui& ui) {
  const gui::Rect canvas = canvas_of(app, ui);
  const std::vector<PhotoId> P = survey_photos(app);
  if (P.empty()) {
    empty_message(ui, canvas, "Nothing to survey", "Select photos, then choose View \u2192 Survey (N)");
    return;
  }
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::Rect inner = canvas.shrink(14);
  const std::size_t n = P.size();
  const std::size_t c = survey_columns(n, inner.width(), inner.height());
  // Rounds up so that a partly filled last row counts: 7 photos in 3 columns give (7 + 2) / 3 = 3
  // rows. The column count must be at least 1, as it divides here and in the cell positions.
  const std::size_t rows = (n + c - 1) / c;
  const float cw = inner.width() / static_cast<float>(c), ch = inner.height() / static_cast<float>(rows);
  for (std::size_t i = 0; i < n; ++i) {
    // Cells fill row by row: with 3 columns, i = 5 lands in column 2 of row 1, both counted from
    // 0.
    const gui::Rect cell = gui::Rect::from_min_size(
        inner.min + gui::vec2(cw * static_cast<float>(i % c), ch * static_cast<float>(i / c)), gui::vec2(cw, ch));
    // The index doubles as the tile's number and is narrowed to 8 bits, so the list must not grow
    // beyond 256 photos or two tiles would share a number.
    const auto [image, r] = photo_tile(app, ui, P[i], static_cast<std::uint8_t>(i), cell.shrink(6), "", false);
    if (app.session.selection.active == P[i]) {
      app.detail_image_rect = image;
      app.image_rect = image;
    }
    json::Value ids = json::Value(json::Array{json::Value(P[i].value)});
    if (r.is_double_clicked()) {
      json::Value args = json::Value::object();
      args["ids"] = ids;
      (void)app.run_typed("library.select", std::move(args));
      app.state.view = ViewMode::detail;
    } else if (r.is_clicked()) {
      // Moves the active photo without touching the selected ids, so the survey keeps its photos.
      app.session.selection.active = P[i];
    }
    // With a single photo left the button is not offered, so it cannot empty the survey.
    if (r.hovered && n > 1) {
      const gui::Rect x(gui::pos2(image.max.x - 26, image.min.y + 6), gui::pos2(image.max.x - 6, image.min.y + 26));
      // The id comes from the photo and not from its position, so the button's state stays with
      // its photo when the cells shift.
      const gui::Response b = ui.interact(x, gui::Id("survey-x").with(P[i].value), gui::Sense::click());
      gui::on_hover_text(b, std::string(i18n::tr("Remove from survey")));
      const gui::Painter p = ui.painter();
      p.circle_filled(x.center(), 10, gui::Color32::from_black_alpha(b.hovered ? 230 : 160));
      icons::paint_with(p, x.shrink(4), icons::Icon::Close, t.text_strong);
      widgets::register_widget(ui.ctx(), "surveyRemove:" + std::to_string(P[i].value), x);
      // P was read before the loop, so the remaining cells are still drawn from the old list in
      // this frame.
      if (b.is_clicked()) {
        json::Value args = json::Value::object();
        args["ids"] = ids;
        args["mode"] = json::Value("toggle");
        (void)app.run_typed("library.select", std::move(args));
      }
    }
    gui::context_menu(r, [&](gui::Ui& menu) {
      detail::menu_column(menu, [&](gui::Ui& m) { grid::context_menu(app, m, P[i]); });
    });
  }
  const std::size_t selected = app.session.selection.ids.size();
  if (selected > kSurveyLimit)
    ui.painter().text(gui::pos2(canvas.max.x - 16, canvas.min.y + 10), gui::Align2::right_top(),
                      survey_note(n, selected), gui::FontId::proportional(12), t.text_muted);
}

void show_reference(OmbrevalisApp& app, gui::Ui& ui) {
  const gui::Rect canvas = canvas_of(app, ui);
  const auto ref = app.state.referencePhoto;
  const auto active = app.session.active();
  // The reference is kept by id and may outlast its photo in the catalog, hence the lookup besides
  // the test for a set value.
  if (!ref || !app.session.catalog.photo(*ref) || !active) {
    empty_message(ui, canvas, "No reference photo",
                  "Right-click a photo \u25B8 Set as Reference Photo, then View \u2192 Reference View (Shift+R)");
    return;
  }
  const auto [left, right] = two_tiles(canvas);
  const auto [ref_image, ref_r] = photo_tile(app, ui, *ref, 0, left, "Reference", true);
  const auto [image, r] = photo_tile(app, ui, *active, 1, right, "Active", true);
  // The active photo's image is published, as the reference serves only for looking at beside it.
  app.detail_image_rect = image;
  app.image_rect = image;
  gui::context_menu(ref_r, [&](gui::Ui& m) {
    const gui::Response clear = m.button(std::string(i18n::tr("Clear Reference")));
    widgets::register_widget(m.ctx(), "contextItem:clearReference", clear.rect);
    if (clear.is_clicked()) {
      // The view changes together with the reference; staying here would leave only the empty
      // message.
      app.state.referencePhoto.reset();
      app.state.view = ViewMode::detail;
      gui::close_popup(m.ctx());
    }
  });
  divider(ui, canvas);
}

void prepare(OmbrevalisApp& app) {
  const ViewMode view = app.state.view;
  auto& media = app.session.media;
  // Only the detail view names an on-screen photo; the others clear it.
  media.set_on_screen(view == ViewMode::detail ? app.session.active() : std::nullopt);
  auto& mem = app.loupe;
  // Outside the detail view the zoomed regions go together with their renderer slots, so neither
  // outlives the other.
  if (view != ViewMode::detail) {
    mem.after_region.reset();
    mem.before_region.reset();
    mem.region_views.clear();
    app.renderer.release(Slot::region());
    app.renderer.release(Slot::region_before());
  }
  // Two photos are shown at once, so two full pictures must fit. The early return also spares the
  // tile regions released below.
  if (view == ViewMode::compare || view == ViewMode::reference) {
    media.set_full_capacity(2);
    return;
  }
  media.set_full_capacity(1);
  for (std::uint8_t i = 0; i < 2; ++i) {
    // Read before the reset, which would otherwise hide that a region existed. A texture without a
    // region record is released too.
    const bool had = mem.tile_region[i].has_value();
    mem.tile_region[i].reset();
    if (had || app.renderer.textures.contains(Slot::compare_region(i))) app.renderer.release(Slot::compare_region(i));
  }
  mem.compare_regions.clear();
}

}  // namespace ui::panels::compare
