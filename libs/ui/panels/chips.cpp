/*
 * Draws the active filter as a row of removable chips, followed by a button for those that did not
 * fit and one that clears everything. The translated labels are kept between frames and rebuilt
 * only when something they depend on changes, then measured so that fitted can decide how many
 * chips the row holds. The others go into a popup, which shares the same indices. A click is only
 * remembered while drawing; the filter command runs at the very end, so the list is not changed
 * while it is being walked.
 */
#include "ui/panels/chips.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "gui/containers.hpp"
#include "ui/app/app.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

#include "catalog/catalog.hpp"
#include "catalog/filter.hpp"
#include "engine/session/chips.hpp"
#include "ui/menus/menus.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::chips {
namespace {

using i18n::fill;
using i18n::tr;

// Only the presence of the key matters, not its value, because a chip's patch is used here to tell
// which part of the filter the chip stands for.
bool has(const json::Value& remove, std::string_view key) { return remove.find(key) != nullptr; }

// The text starts 10 points in and must end 22 before the right edge, so a text of 60 makes a chip
// of 94 with 2 points to spare.
constexpr float kChipPadding = 12 + 22;  // text padding and the room for the ×
constexpr float kChipGap = 6;
const gui::Id kLabelsId("filter-chip-labels");  // the kept labels


// remove_chip: the chip's part of the filter removed; a search chip empties
// the search field as well.
void remove_chip(OmbrevalisApp& app, const engine::view::FilterChip& chip) {
  (void)app.run_typed("library.filter", chip.patch);
  if (has(chip.patch, "text")) app.state.search.clear();
}

}  // namespace

// The "of" form needs an active filter, a known total and a difference between the two. It takes
// its plural from the total: 1 shown of 5 reads "1 of 5 photos", while 5 of 5 reads "5 photos".
std::string count_text(std::uint64_t shown, std::optional<std::uint64_t> total, bool chips_active) {
  const std::string s = std::to_string(shown);
  if (chips_active && total && *total != shown)
    return menus::fill(i18n::tr_count(*total, "{shown} of {total} photo", "{shown} of {total} photos"), {},
                       {{"shown", s}, {"total", std::to_string(*total)}});
  return fill(i18n::tr_count(shown, "{} photo", "{} photos"), {s});
}

// In English the chip's label is used as it is. In other languages it is rebuilt, first from the
// keys in the chip's patch, then from the English wording of the label itself, so a change to that
// wording must be matched in the comparisons below.
std::string display_label(const engine::view::FilterChip& chip, const catalog::query::Filter& filter,
                          const catalog::Catalog& catalog) {
  const std::string& label = chip.label;
  if (i18n::language() == i18n::Locale::En) return label;
  const json::Value& remove = chip.patch;
  if (has(remove, "ruleSet") && filter.rule_set)
    return fill("{}: {}", {tr("Rules"), i18n::rules_label::describe(*filter.rule_set, &catalog, 0)});
  if (has(remove, "label")) {
    std::vector<catalog::model::ColorLabel> labels = filter.labels;
    // The filter can hold a single colour label beside its list. It is added only if the list
    // lacks it, so that a colour found in both is named once.
    if (filter.label && std::find(labels.begin(), labels.end(), *filter.label) == labels.end())
      labels.push_back(*filter.label);
    std::string sep = fill(" {} ", {tr("or")});
    std::string list;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i) list += sep;
      list += i18n::color_label(catalog, labels[i]);
    }
    return fill("{}: {}", {tr("Label"), list});
  }
  if (has(remove, "dateFrom") || has(remove, "dateTo")) {
    const auto& f = filter.date_from;
    const auto& t = filter.date_to;
    // The patch may name a date the filter does not hold; with neither end set there is nothing to
    // format, and the English label is returned.
    if (!f && !t) return label;
    if (!f) return fill("{} {}", {tr("Captured until"), i18n::date_group_label(*t, false)});
    if (t)
      return fill("{} {} – {}",
                  {tr("Captured"), i18n::date_group_label(*f, false), i18n::date_group_label(*t, false)});
    return fill("{} {}", {tr("Captured from"), i18n::date_group_label(*f, false)});
  }
  if (has(remove, "only")) return fill("{} {}", {tr("Only"), count_text(filter.only.size(), std::nullopt, false)});
  if (auto colon = label.find(": "); colon != std::string::npos) {
    std::string_view name = std::string_view(label).substr(0, colon);
    std::string value = label.substr(colon + 2);
    if (name == "Flag" || name == "Type") {
      value = std::string(tr(value));
    } else if (name == "Date" && filter.date) {
      value = i18n::date_group_label(*filter.date, false);
    } else if (name == "Imported" && filter.imported) {
      value = i18n::date_group_label(*filter.imported, false);
    }
    return fill("{}: {}", {tr(name), value});
  }
  if (label.size() >= 7 && label.starts_with("Rating ")) return fill("{} {}", {tr("Rating"), label.substr(7)});
  return std::string(tr(label));
}

// Both English forms are the same, but the count is still passed on so that a language whose
// wording depends on it can choose.
std::string more_label(i18n::Locale locale, std::size_t hidden) {
  return fill(i18n::tr_count(locale, hidden, "+{} more", "+{} more"), {std::to_string(hidden)});
}

// Counts how many chips go in the row, from the left, starting 20 points in and stopping 16 before
// the end. The first chip is always counted, cut to the room if need be. Three texts of 100 in a
// row of 500 make chips of 134: the second fits in 324 - 170, but the third needs more than 184 -
// 90, so the result is 2.
std::size_t fitted(const std::vector<float>& widths, float x0, float x1) {
  float x = x0 + 20;
  const float limit = x1 - 16;
  std::size_t drawn = 0;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const float w = widths[i] + kChipPadding;
    const float a = limit - x;
    // If the last chip fits too, nothing is hidden and only Clear all follows it, so less room is
    // held back.
    const float reserve = i + 1 == widths.size() ? 90.0f : 170.0f;
    if (i > 0 && w > a - reserve) break;
    x += (std::isnan(a) ? w : std::min(w, a)) + kChipGap;
    ++drawn;
  }
  return drawn;
}

namespace {

struct KeptLabels {
  i18n::Locale locale = i18n::Locale::En;
  // A starting value that differs from any lower revision, so a fresh entry counts as out of date.
  std::uint64_t revision = std::numeric_limits<std::uint64_t>::max();
  std::vector<engine::view::FilterChip> chips;
  // The caches' list the chips were taken from, when they were: while the
  // row is given that very list (held here, it cannot change or go) its
  // chips need no comparing.
  std::shared_ptr<const std::vector<engine::view::FilterChip>> source;
  catalog::query::Filter filter;
  std::vector<std::string> labels;
  // The frame's layouts and widths, their room kept from frame to frame.
  std::vector<std::shared_ptr<const gui::Galley>> galleys;
  // Shares its indices with chips, labels and galleys.
  std::vector<float> widths;
};

}  // namespace

void row(OmbrevalisApp& app, gui::Ui& ui, const std::vector<engine::view::FilterChip>& chips) {
  if (chips.empty()) return;
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const float band_width = ui.available_width();
  const gui::FontId font = gui::FontId::proportional(12);

  // The chips' labels, made again only when the chips, the filter, the
  // catalog or the language change.
  KeptLabels& kept = ctx.data().get_or_default<KeptLabels>(kLabelsId);
  const i18n::Locale locale = i18n::language();
  // The cheap tests come first, and the chips are compared one by one only if the list is not the
  // very one held in source.
  if (kept.locale != locale || kept.revision != app.session.catalog.revision() ||
      (kept.source.get() != &chips && kept.chips != chips) || kept.filter != app.session.filter) {
    kept.locale = locale;
    kept.revision = app.session.catalog.revision();
    kept.chips = chips;
    kept.source = app.caches.filter_chips(app.session.filter, app.session.catalog);
    // The pointer is kept only if the cache returned the list this row was given. Otherwise
    // holding it would prove nothing, and the next frame compares the chips by value.
    if (kept.source.get() != &chips) kept.source.reset();
    kept.filter = app.session.filter;
    kept.labels.clear();
    for (const auto& chip : chips) kept.labels.push_back(display_label(chip, app.session.filter, app.session.catalog));
  }
  const std::vector<std::string>& labels = kept.labels;
  std::vector<std::shared_ptr<const gui::Galley>>& galleys = kept.galleys;
  std::vector<float>& widths = kept.widths;
  galleys.clear();
  widths.clear();
  static const gui::Id slots("filter-chip-label");
  static const gui::Id crosses("filter-chip-x");
  for (std::size_t i = 0; i < labels.size(); ++i) {
    galleys.push_back(widgets::kept_text(ctx, slots.with(i), labels[i], font, t.text_strong));
    widths.push_back(galleys.back()->size().x);
  }
  // Measured from 0 because only the widths matter. The margins of 20 and 16 inside fitted must
  // agree with those used for drawing below.
  const std::size_t drawn = fitted(widths, 0, band_width);
  const std::size_t hidden = chips.size() - drawn;
  // The more button and Clear all go beside the chips, or on a row of their
  // own below them where the chips leave them too little room (a narrow
  // window), the first chip then as wide as the row.
  const float rest_width = (hidden > 0 ? widgets::text_button_width(ctx, more_label(i18n::language(), hidden)) + 8 : 0) +
                           widgets::text_button_width(ctx, "Clear all");
  float chips_end = 20;
  for (std::size_t i = 0; i < drawn; ++i) chips_end += widths[i] + kChipPadding + kChipGap;
  // In a band of 500, chips ending at 300 leave room beside them for buttons of 170, since 470 is
  // within 484.5; buttons of 190 reach 490 and move to a second row.
  const bool below = chips_end + rest_width > band_width - 16 + 0.5f;
  const gui::Rect band = ui.allocate_space(gui::vec2(band_width, below ? 60 : 32));
  const gui::Painter p = ui.painter();
  p.rect_filled(band, gui::CornerRadius{}, t.surface_sunken);
  widgets::register_widget(ctx, "filterchips", band);
  const float cy = band.min.y + 16;
  const float limit = band.max.x - 16;
  const gui::Color32 outline = widgets::times(t.accent, 0.6f);
  float x = band.min.x + 20;
  // Holds the index of the chip to remove, whether it was clicked in the row or in the popup.
  std::optional<std::size_t> removed;
  for (std::size_t i = 0; i < drawn; ++i) {
    const float w = widths[i] + kChipPadding;
    const float a = limit - x;
    // The same limit as in fitted. Only the first chip can be cut by it, as later ones were
    // counted only if they fit whole.
    const gui::Rect chip(gui::pos2(x, cy - 11), gui::pos2(x + (std::isnan(a) ? w : std::min(w, a)), cy + 11));
    p.rect(chip, gui::CornerRadius::same(11), t.field, gui::Stroke{1.0f, outline});
    const gui::Rect text_room(gui::pos2(x + 10, chip.min.y), gui::pos2(std::max(x + 10, chip.max.x - 22), chip.max.y));
    if (w > chip.width() + 0.5f)  // cut with "…", whole on hover
      (void)widgets::fitted_text(ui, "filterChip" + std::to_string(i), text_room, gui::Align2::left_center(), labels[i],
                                 font, t.text_strong);
    else
      p.galley(gui::pos2(x + 10, cy - galleys[i]->size().y / 2), galleys[i], t.text_strong);
    const gui::Rect cross = gui::Rect::from_center_size(gui::pos2(chip.max.x - 12, cy), gui::vec2(18, 18));
    const gui::Response r = ui.interact(cross, crosses.with(static_cast<std::uint64_t>(i)), gui::Sense::click());
    widgets::register_numbered(ctx, "chip:", i, cross);  // the i-th chip's ×
    const gui::Color32 c = r.hovered ? t.text_strong : t.text_muted;
    const gui::Pos2 m = cross.center();
    p.line_segment(gui::pos2(m.x - 3.5f, m.y - 3.5f), gui::pos2(m.x + 3.5f, m.y + 3.5f), gui::Stroke{1.3f, c});
    p.line_segment(gui::pos2(m.x - 3.5f, m.y + 3.5f), gui::pos2(m.x + 3.5f, m.y - 3.5f), gui::Stroke{1.3f, c});
    if (r.hovered) gui::on_hover_text(r, std::string(tr("Remove this filter")));
    if (r.is_clicked()) removed = i;
    x += chip.width() + kChipGap;
  }
  if (below) x = band.min.x + 20;
  const float rest_top = below ? band.min.y + 30 : band.min.y + 4;
  // The max keeps the rectangle from turning inside out when the chips already reach past the
  // limit.
  gui::Ui rest = ui.child_ui(gui::Rect(gui::pos2(x, rest_top), gui::pos2(std::max(x, limit), band.max.y - 4)),
                             gui::Layout::left_to_right(gui::Align::Center));
  if (rest.spacing().item_spacing.x != 8) rest.style_mut().spacing.item_spacing.x = 8;
  // Where the row is too narrow for both buttons whole, they share it, each
  // cut with "…" (whole on hover).
  const float clear_width = widgets::text_button_width(ctx, "Clear all");
  // Half of the room after the 8-point gap. The more button gets at least this, or more if Clear
  // all needs less than its half: with 200 available and Clear all at 70, it may take 122 instead
  // of 96.
  const float shared = (rest.available_width() - 8) / 2;
  const bool share = hidden > 0 && rest_width > rest.available_width() + 0.5f;
  if (hidden > 0) {
    const gui::Response more = widgets::text_button(rest, "chipsMore", more_label(i18n::language(), hidden), false,
                                                    share ? std::max(shared, rest.available_width() - 8 - clear_width)
                                                          : rest.available_width());
    const gui::Id popup = gui::Id("filter-chips-more");
    gui::toggle_on_click(more, popup);
    (void)gui::popup_below(rest, popup, more, gui::PopupClose::OnClickOutside, [&](gui::Ui& menu) {
      // Starts at the first chip that was not drawn, so each chip appears either in the row or
      // here.
      for (std::size_t i = drawn; i < chips.size(); ++i) {
        const gui::Response b = menu.button(labels[i] + "  \u2715");
        gui::on_hover_text(b, std::string(tr("Remove this filter")));
        if (b.is_clicked()) {
          removed = i;
          gui::close_popup(ctx);
        }
      }
    });
  }
  // Drawn second, so it is limited to whatever the more button left over.
  const bool clear = widgets::text_button(rest, "chipsClearAll", "Clear all", false, rest.available_width()).is_clicked();
  // At most one command runs per frame, and removing a single chip takes precedence over clearing
  // all.
  if (removed) {
    remove_chip(app, chips[*removed]);
  } else if (clear) {
    // The search field keeps its own text apart from the filter, so it has to be emptied here too.
    app.state.search.clear();
    (void)app.run_typed("library.clearFilter", json::Value::object());
  }
}

}  // namespace ui::panels::chips
