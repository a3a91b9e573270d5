/*
 * Lays out and draws one frame of the merge form, with the preview beside the options or above
 * them when space is short. The preview, its running task and its error are read from the app,
 * which is const here, while the widgets write the user's choices straight into the dialog record.
 * No merge work starts here: a changed record is what leads the poll to begin another preview.
 * Small helpers scale the picture, round slider values and turn photo ids into names for the
 * texts.
 */
#include "ui/dialogs/merge/body.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "develop/controls.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/dialogs/controls.hpp"
#include "ui/dialogs/merge/state.hpp"
#include "ui/dialogs/merge/texts.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::dialogs::merge {
namespace {

const develop::controls::ControlSpec kBoundaryWarp{.id = "merge.boundaryWarp",
                                                   .label = "Boundary Warp",
                                                   .section = develop::controls::Section::Light,
                                                   .min = 0,
                                                   .max = 100,
                                                   .default_value = 0,
                                                   .step = 1,
                                                   .decimals = 0,
                                                   .track = {}};
const develop::controls::ControlSpec kBracket{.id = "merge.bracket",
                                              .label = "Photos per bracket (0 = auto)",
                                              .section = develop::controls::Section::Light,
                                              .min = 0,
                                              .max = 9,
                                              .default_value = 0,
                                              .step = 1,
                                              .decimals = 0,
                                              .track = {}};

void muted_label(gui::Ui& ui, std::string text, gui::Color32 colour) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = true;
  gui::widgets::label(ui, std::move(text), o);
}

// preview_area: the preview, `width` points wide in the proportions of the
// full-size one, and the lines under it.
void preview_area(const OmbrevalisApp& app, gui::Ui& ui, const MergeDialog& dialog, const theme::Tokens& t,
                  float width) {
  const MergeState& st = app.merge;
  // The height follows the width at 520 : 360, so a width of 260 gives 180. The space is taken and
  // registered even when nothing is painted, so the layout below does not depend on visibility.
  auto [frame, response] =
      ui.allocate_exact_size(gui::vec2(width, kPreviewHeight * width / kPreviewWidth), gui::Sense::hover());
  (void)response;
  widgets::register_widget(ui.ctx(), "merge.preview", frame);
  if (ui.is_visible()) {
    gui::Painter p = ui.painter();
    p.rect_filled(frame, gui::CornerRadius::same(4), t.surface_sunken);
    if (st.preview) {
      const gui::Rect r = fitted(frame, st.preview->width, st.preview->height);
      p.image(st.preview->texture.id(), r, gui::Rect(gui::pos2(0, 0), gui::pos2(1, 1)), gui::colors::WHITE);
    }
    // Progress is painted over the picture, not instead of it: an earlier preview stays in view
    // while its successor is computed.
    if (st.preview_task) {
      const auto [f, stage] = st.preview_task->progress->read();
      p.text(gui::pos2(frame.center().x, frame.max.y - 14), gui::Align2::center_center(),
             progress_line(i18n::language(), stage, f), gui::FontId::proportional(12), t.text_strong);
    }
    if (st.error) {
      // The library's refusal, in the user's language where the catalogs know
      // it, wrapped to the frame and centred in it.
      gui::LayoutJob job = gui::LayoutJob::simple(error_text(i18n::language(), *st.error), gui::FontId::proportional(13),
                                                  t.text_strong, std::max(frame.width() - 16, 1.0f));
      job.halign = gui::Align::Center;
      const auto g = ui.ctx().layout_job(std::move(job));
      // Subtracting the centre of the text's own rectangle centres it wherever that rectangle
      // starts. If centred lines span x from -100 to 100, their centre is 0 and no sideways shift
      // is added.
      p.galley(frame.center() - g->rect.center().to_vec2(), g, t.text_strong);
    }
  }
  if (st.preview) {
    muted_label(ui, info_line(i18n::language(), dialog.command, st.preview->info), t.text_muted);
    // Photos the merge cannot use, and EXIF it set aside, are named before
    // anything is filed.
    const std::pair<std::string, std::string_view> warnings[] = {
        {left_out_line(i18n::language(), dialog.command, st.preview->info, file_name_in(app)), "label:mergeLeftOut"},
        {exif_line(i18n::language(), st.preview->info, file_name_in(app)), "label:mergeExifSetAside"},
        {folded_line(i18n::language(), st.preview->info, file_name_in(app)), "label:mergeFolded"}};
    // An empty text means there is nothing to warn of. It takes no space and registers no widget,
    // so the presence of an id tells that its warning is shown.
    for (const auto& [text, id] : warnings) {
      if (text.empty()) continue;
      gui::widgets::LabelOptions o;
      o.color = t.warning;
      o.wrap = true;
      const gui::Response r = gui::widgets::label(ui, text, o);
      widgets::register_widget(ui.ctx(), std::string(id), r.rect);
    }
  }
}

void secondary_label(gui::Ui& ui, std::string_view text, const theme::Tokens& t) {
  gui::widgets::LabelOptions o;
  o.color = t.text;
  gui::widgets::label(ui, std::string(i18n::tr(text)), o);
}

void checkbox(gui::Ui& ui, std::string_view id, bool& value, std::string_view label) {
  (void)check(ui, id, value, std::string(i18n::tr(label)));
}

// The command picks the groups: projection and edges for all but a plain HDR merge, alignment and
// deghosting for all but a plain panorama. An unknown command gets both groups, but neither the
// overlay box nor the bracket slider. Hidden options keep their values in the record.
void controls(const OmbrevalisApp& app, gui::Ui& ui, MergeDialog& d, const theme::Tokens& t) {
  const bool hdr = d.command == "merge.hdr";
  const bool pano = d.command == "merge.panorama";
  const bool hdr_pano = d.command == "merge.hdrPanorama";
  if (!hdr) {
    secondary_label(ui, "Projection", t);
    static const std::pair<std::string_view, std::string_view> kProjections[] = {
        {"auto", "Auto Select"}, {"spherical", "Spherical"}, {"cylindrical", "Cylindrical"},
        {"perspective", "Perspective"}};
    for (const auto& [value, label] : kProjections) {
      const gui::Response r = gui::widgets::radio(ui, d.projection == value, std::string(i18n::tr(label)));
      widgets::register_widget(ui.ctx(), "radio:mergeProjection-" + std::string(value), r.rect);
      if (r.is_clicked()) d.projection = std::string(value);
    }
    ui.add_space(4);
    // The record is written only when the slider hands back a value, so drawing alone never rounds
    // what is stored.
    if (auto v = widgets::slider(ui, kBoundaryWarp, true, std::nullopt, d.boundary_warp).value) {
      d.boundary_warp = whole(*v);
    }
    checkbox(ui, "check:mergeFillEdges", d.fill_edges, "Fill Edges");
    checkbox(ui, "check:mergeAutoCrop", d.auto_crop, "Auto Crop");
    ui.add_space(4);
  }
  if (!pano) {
    checkbox(ui, "check:mergeAlign", d.align, "Auto Align");
    secondary_label(ui, "Deghost Amount", t);
    static const std::pair<std::string_view, std::string_view> kLevels[] = {
        {"none", "None"}, {"low", "Low"}, {"medium", "Med"}, {"high", "High"}};
    // On as many rows as the column needs: each level's name shows whole.
    // The rows are counted out against the column's own edge (a label
    // wider than the column does not widen them).
    constexpr float kGap = 4;
    const float room = ui.max_rect().max.x - ui.cursor().x;
    std::size_t from = 0;
    // Fills rows greedily. With button widths 50, 40, 45 and 50 and a room of 150, the first three
    // use 50 + 4 + 40 + 4 + 45 = 143; the fourth would make 197 and goes to the next row. Each row
    // takes its first button without a check, so the loop advances even when one button is wider
    // than the room.
    while (from < std::size(kLevels)) {
      std::size_t to = from + 1;
      float used = widgets::text_button_width(ui.ctx(), kLevels[from].second);
      while (to < std::size(kLevels) && used + kGap + widgets::text_button_width(ui.ctx(), kLevels[to].second) <= room) {
        used += kGap + widgets::text_button_width(ui.ctx(), kLevels[to].second);
        ++to;
      }
      ui.horizontal([&](gui::Ui& row) {
        // The drawn spacing must equal the gap used in the count above, or a row counted as
        // fitting could run past the edge.
        row.style_mut().spacing.item_spacing.x = kGap;
        for (std::size_t i = from; i < to; ++i) {
          const auto& [value, label] = kLevels[i];
          // The id uses the index in the whole table, not in the row, so it stays the same however
          // the rows break.
          if (widgets::text_button(row, "mergeDeghost-" + std::to_string(i), label, d.deghost == value).is_clicked()) {
            d.deghost = std::string(value);
          }
        }
      });
      from = to;
    }
    if (hdr) {
      // Greyed out without deghosting, but the stored choice is not cleared.
      ui.add_enabled_ui(d.deghost != "none",
                        [&](gui::Ui& u) { checkbox(u, "check:mergeOverlay", d.show_overlay, "Show Deghost Overlay"); });
    }
    if (hdr_pano) {
      if (auto v = widgets::slider(ui, kBracket, true, std::nullopt, static_cast<double>(d.bracket)).value) {
        // The clamp comes before the cast because converting a double outside the target's range
        // is undefined behaviour in C++.
        const double b = std::clamp(whole(*v), 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
        d.bracket = static_cast<std::uint32_t>(b);
      }
    }
    ui.add_space(4);
  }
  checkbox(ui, "check:mergeAutoSettings", d.auto_settings, "Auto Settings");
  checkbox(ui, "check:mergeStack", d.stack, "Create Stack");
  ui.add_space(8);
  // Counts the merge's sources, not the preview's information, so the line is there before a
  // preview exists.
  muted_label(ui, count_line(i18n::language(), sources_now(app).size()), t.text_muted);
}

}  // namespace

double whole(double v) { return std::round(v); }

NameOf file_name_in(const OmbrevalisApp& app) {
  // The returned function keeps a reference to the app and must not outlive it.
  return [&app](std::uint64_t id) {
    const auto* photo = app.session.catalog.photo(catalog::model::PhotoId{id});
    // A photo that is not in the catalog is named by its id, for example "7".
    return photo ? photo->file_name : std::to_string(id);
  };
}

gui::Rect fitted(gui::Rect frame, std::uint32_t w, std::uint32_t h) {
  const float fw = frame.width(), fh = frame.height();
  // Takes the smaller of the two scales. For 1040 × 360 in a frame of 520 × 360 they are 0.5 and
  // 1, so the picture becomes 520 × 180.
  float s = fw / static_cast<float>(w);
  const float sv = fh / static_cast<float>(h);
  // Zero height in a frame of zero height gives 0/0, a NaN; the width's scale is then used alone.
  if (!std::isnan(sv)) s = std::min(s, sv);
  const gui::Vec2 size(static_cast<float>(w) * s, static_cast<float>(h) * s);
  return gui::Rect::from_center_size(frame.center(), size);
}

void body(const OmbrevalisApp& app, gui::Ui& ui, MergeDialog& dialog) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  const gui::Vec2 space = ui.available_size();
  // The options' column beside the preview needs at least this much.
  constexpr float kLeastColumn = 160;
  // The limit is 520 + 12 + 160 = 692 points; anything narrower is stacked.
  if (space.x < kPreviewWidth + kColumnGap + kLeastColumn) {
    // A narrow window: the preview fitted to the dialog's width, the
    // options under it.
    preview_area(app, ui, dialog, t, std::min(kPreviewWidth, std::max(space.x, 1.0f)));
    ui.add_space(kColumnGap);
    controls(app, ui, dialog, t);
    return;
  }
  ui.with_layout(gui::Layout::left_to_right(gui::Align::Min), [&](gui::Ui& row) {
    gui::Ui left = row.child_ui(gui::Rect::from_min_size(row.cursor(), gui::vec2(kPreviewWidth, space.y)),
                                gui::Layout::top_down());
    preview_area(app, left, dialog, t, kPreviewWidth);
    // The row's cursor has to pass the preview before the column's width is measured from it. In a
    // body 744 points wide at most 744 - 532 = 212 remain, less than the full 220.
    row.advance_cursor_after_rect(left.min_rect());
    row.add_space(kColumnGap);
    // The column takes what the dialog leaves beside the preview, so that
    // its rows (the deghost levels) wrap inside the dialog, not past it:
    // counted from where the row's cursor stands, its spacing included.
    const float column = std::min(kColumnWidth, std::max(row.max_rect().max.x - row.cursor().x, 1.0f));
    gui::Ui right = row.child_ui(gui::Rect::from_min_size(row.cursor(), gui::vec2(column, space.y)),
                                 gui::Layout::top_down());
    // The dialog does not widen for it: nothing reaches past the column.
    right.set_slack(0);
    controls(app, right, dialog, t);
    row.advance_cursor_after_rect(right.min_rect());
  });
}

}  // namespace ui::dialogs::merge
