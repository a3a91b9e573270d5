// The history page: the photo's edit steps, newest first, the current one
// marked and the undone ones dimmed, with the step menu.
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/icons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::right {


// Restores the step first, then makes a version named after the step's label. The order matters:
// version.create is given just a name, so the restore must already have put the photo at the
// wanted step. If the restore fails, its message is shown and no version is attempted.
void create_version_from_step(OmbrevalisApp& app, gui::Context* ctx, std::size_t index, const std::string& label) {
  auto restored = app.run_typed("history.restore", index_arg(index));
  if (!restored) {
    app.toast_error(ctx, restored.error().message);
    return;
  }
  auto made = app.run_typed("version.create", json::Object{{"name", label}});
  if (!made) app.toast_error(ctx, made.error().message);
}

void activity(const catalog::model::Photo& photo, const theme::Tokens& t, OmbrevalisApp& app, gui::Ui& ui) {
  if (photo.history.empty()) {
    gui::widgets::LabelOptions o;
    o.color = t.text_muted;
    gui::widgets::label(ui, std::string(i18n::tr("No edits yet.")), o);
    return;
  }
  // No cursor means no row is marked or dimmed. With five steps and the cursor at 2, rows 4 and 3
  // are dimmed, row 2 is marked, and rows 1 and 0 look normal.
  const std::optional<std::size_t> cursor = photo.history_index();
  gui::Context& ctx = ui.ctx();
  // Testing before decrementing lets the unsigned index count down through 0 without wrapping:
  // three steps give 2, 1, 0.
  for (std::size_t k = photo.history.size(); k-- > 0;) {
    const catalog::model::HistoryStep& step = photo.history[k];
    const auto [row, r] = ui.allocate_exact_size(gui::vec2(ui.available_width(), 24), gui::Sense::click());
    // The widget name carries the step's index in the history, not its place on screen, so the top
    // row has the highest number. The restore and setBefore commands take the same index.
    widgets::register_widget(ctx, "history:" + std::to_string(k), row);
    const bool is_cursor = cursor && *cursor == k;
    const bool undone = cursor && k > *cursor;
    const gui::Painter p = ui.painter();
    if (is_cursor) p.rect_filled(row, gui::CornerRadius::same(3), t.control_active);
    else if (r.hovered) p.rect_filled(row, gui::CornerRadius::same(3), t.control_hover);
    const gui::Color32 text = undone ? t.text_disabled : t.text;
    const gui::Color32 icon = undone ? t.text_disabled : t.icon;
    // A 16-point square centred in the 24-point row, with 4 points above and below. The text
    // starts 8 points after it and is clipped to the row.
    icons::paint_with(p, gui::Rect(gui::pos2(row.min.x, row.min.y + 4), gui::pos2(row.min.x + 16, row.min.y + 20)),
                      icons::Icon::Clock, icon);
    p.with_clip_rect(row).text(gui::pos2(row.min.x + 24, row.center().y), gui::Align2::left_center(),
                               i18n::history_label(step.label, app.session.presets),
                               gui::FontId::proportional(12.5f), text);
    if (r.is_clicked()) (void)app.run_typed("history.restore", index_arg(k));
    gui::context_menu(r, [&](gui::Ui& menu) {
      if (menu.button(std::string(i18n::tr("Copy History Step Settings to Before"))).is_clicked())
        (void)app.run_typed("beforeAfter.setBefore",
                            json::Object{{"source", "history"}, {"index", static_cast<std::int64_t>(k)}});
      if (menu.button(std::string(i18n::tr("Create Version from Step"))).is_clicked())
        create_version_from_step(app, &ctx, k, step.label);
      menu.separator();
      if (menu.button(std::string(i18n::tr("Clear History"))).is_clicked())
        (void)app.run_typed("history.clear", json::Value::object());
    });
  }
}

}  // namespace ui::panels::right
