// The By Date section: years, the months of an open year and the days of
// an open month. A click filters by that date; the same click clears it.
#include "catalog/query.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/left/left.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::left {
namespace {

// date_row: one row; answers whether it is open after this frame's click.
bool date_row(OmbrevalisApp& app, gui::Ui& ui, const std::string& key, float indent, std::uint64_t count) {
  const gui::Id state = gui::Id("date-open").with(key);
  bool open = open_state(ui.ctx(), state, false);
  const bool selected = app.session.filter.date == key;
  const std::string label = i18n::date_group_label(key, true);
  if (out_of_sight(app, ui, "date:" + key, label, indent, count, false)) return open;
  gui::Response r = row_sensed(ui, app.state.showCounts,
                               Row{.key = "date:" + key, .icon = icons::Icon::Calendar, .indent = indent,
                                   .label = label, .count = count, .selected = selected});
  bool triangle = false;
  if (key.size() < 10) triangle = tree_toggle(ui, r, state, open, "dateToggle:" + key, indent).is_clicked();
  if (r.is_clicked() && !triangle) {
    if (selected) {
      (void)app.run_typed("library.filter", json::Object{{"date", nullptr}});
    } else {
      browse_all_photos(app);
      (void)app.run_typed("library.filter", json::Object{{"date", key}});
    }
  }
  return open;
}

}  // namespace

void date_rows(OmbrevalisApp& app, gui::Ui& ui) {
  const auto groups = app.caches.date_groups(app.session.catalog);
  for (const auto& year : *groups) {
    if (!date_row(app, ui, year.year, 0, year.count)) continue;
    for (const auto& [month, mcount] : year.months) {
      if (!date_row(app, ui, month, 16, mcount)) continue;
      for (const auto& [day, dcount] : year.days)
        if (day.starts_with(month)) (void)date_row(app, ui, day, 32, dcount);
    }
  }
}

}  // namespace ui::panels::left
