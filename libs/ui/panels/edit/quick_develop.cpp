// Quick Develop: step buttons that nudge basic controls on every selected
// photo at once, each from its own value.
#include <algorithm>
#include <array>
#include <charconv>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/panels/edit/edit.hpp"
#include "ui/widgets/labels.hpp"

namespace ui::panels::edit {
namespace {

// Both steps are stored as positive amounts in the control's own units; the arrows lambda in
// quick_develop adds the sign.
struct QuickRow {
  std::string_view label;
  std::string_view control;
  double small, large;
};
// The control ids must match those known to the develop controls, since they are sent as they are.
// Three small Exposure steps make one large step; for Contrast it takes four (5 to 20), for Temp
// five (100 to 500).
constexpr std::array<QuickRow, 9> kQuickRows = {{{"Exposure", "light.exposure", 1.0 / 3.0, 1},
                                                 {"Contrast", "light.contrast", 5, 20},
                                                 {"Highlights", "light.highlights", 5, 20},
                                                 {"Shadows", "light.shadows", 5, 20},
                                                 {"Whites", "light.whites", 5, 20},
                                                 {"Blacks", "light.blacks", 5, 20},
                                                 {"Clarity", "effects.clarity", 5, 20},
                                                 {"Vibrance", "color.vibrance", 5, 20},
                                                 {"Temp", "wb.temp", 100, 500}}};

std::string quick_title(std::size_t count) {
  return i18n::fill(i18n::tr_count(count, "Quick Develop · {} photos", "Quick Develop · {} photos"), {std::to_string(count)});
}

}  // namespace

// The sign is written apart from the magnitude so that a negative step gets the typographic minus
// instead of a hyphen: -5 becomes "−5" and 20 becomes "+20". Zero counts as positive.
std::string signed_step(double step) {
  // The shortest round-trip form of a double takes at most 24 characters, so 64 are enough and the
  // error code can be ignored. A third of a stop needs 18: "0.3333333333333333".
  char text[64];
  const double magnitude = step < 0 ? -step : step;
  auto [end, ec] = std::to_chars(text, text + sizeof text, magnitude);
  (void)ec;
  // std::to_chars writes no terminating zero, so the string has to be built from the range up to
  // end.
  return std::string(step < 0 ? "−" : "+") + std::string(text, end);
}

// Expects a label that is already translated; the number is put into the local format after its
// sign is added.
std::string quick_tooltip(std::string_view label, double step) {
  return i18n::fill(i18n::tr("{} {} on every selected photo"), {label, i18n::local_number(signed_step(step))});
}

// Chooses between a grid and a stacked layout by measuring the translated labels, so the switch
// point moves with the language. Both layouts draw their buttons through arrow_button and
// therefore behave alike.
void quick_develop(OmbrevalisApp& app, gui::Ui& ui, std::size_t count, const theme::Tokens& t) {
  gui::widgets::LabelOptions title;
  title.color = t.text;
  title.font = gui::FontId::proportional(12.5f);
  gui::widgets::label(ui, quick_title(count), title);
  ui.add_space(4);
  // One arrow button of `row`, `width` points wide.
  const auto arrow_button = [&](gui::Ui& cell, const QuickRow& row, const std::string& label, std::string_view arrow,
                                double step, float width) {
    auto [rect, r] = cell.allocate_exact_size(gui::vec2(width, 18), gui::Sense::click());
    // The control id and the arrow glyph together make the name unique, as in
    // "button:quick-light.exposure-▶".
    widgets::register_widget(cell.ctx(), "button:quick-" + std::string(row.control) + "-" + std::string(arrow), rect);
    r.widget_info(gui::Role::Button, std::string(arrow));
    if (cell.is_visible()) {
      cell.painter().rect(rect, gui::CornerRadius::same(3), r.hovered ? t.control_hover : t.control,
                          gui::Stroke{1, t.border_strong});
      cell.painter().text(rect.center(), gui::Align2::center_center(), std::string(arrow),
                          gui::FontId::proportional(10), t.text_strong);
    }
    gui::on_hover_text(r, quick_tooltip(label, step));
    // Sends the difference, not a target value, because the selected photos may start from
    // different values.
    if (r.is_clicked())
      send(app, "develop.quickAdjust", json::Object{{"control", std::string(row.control)}, {"delta", step}});
  };
  // Ordered as drawn from left to right: for Contrast the steps are -20, -5, 5 and 20.
  const auto arrows = [](const QuickRow& row) {
    return std::array<std::pair<std::string_view, double>, 4>{
        {{"◀◀", -row.large}, {"◀", -row.small}, {"▶", row.small}, {"▶▶", row.large}}};
  };
  gui::widgets::LabelOptions o;
  o.color = t.text_muted;
  o.font = gui::FontId::proportional(11.5f);
  // Measured with a huge wrap width, so each label counts at its full one-line length.
  float widest = 0;
  for (const QuickRow& row : kQuickRows)
    widest = std::max(widest, widgets::one_line(ui.ctx(), i18n::tr(row.label), *o.font, t.text_muted, 1e6f)->size().x);
  constexpr float kButton = 28, kGap = 4;
  // Each of the four buttons needs its width plus one gap, 32 points. With a widest label of 60
  // the grid needs 188 points; anything narrower takes the stacked form.
  if (ui.available_width() < widest + 4 * (kButton + kGap)) {
    // A narrow panel: each control's name over its buttons, which share
    // the width, two to a row where four leave too little for the arrows.
    const float width = std::clamp((ui.available_width() - 3 * 2) / 4, 22.0f, kButton);
    // The button width is what is left after three 2-point gaps, shared by four and held between
    // 22 and 28. At 100 points it is 23.5; below 94 the minimum of 22 no longer lets four fit, and
    // the line wraps.
    for (const QuickRow& row : kQuickRows) {
      const std::string label(i18n::tr(row.label));
      gui::widgets::label(ui, label, o);
      ui.horizontal_wrapped([&](gui::Ui& line) {
        // This spacing must agree with the 3 * 2 subtracted in the width above, or four buttons
        // would wrap too early.
        line.style_mut().spacing.item_spacing = gui::vec2(2, 2);
        for (const auto& [arrow, step] : arrows(row)) arrow_button(line, row, label, arrow, step, width);
      });
      ui.add_space(3);
    }
    return;
  }
  // Each grid row has five cells, the label and four arrows, and end_row closes it. The id is
  // derived from the parent's, which keeps the grid's state apart from that of other grids.
  gui::Grid(ui.id().with("quick-develop")).spacing(gui::vec2(kGap, 3)).show(ui, [&](gui::Grid::Rows& rows) {
    for (const QuickRow& row : kQuickRows) {
      const std::string label(i18n::tr(row.label));
      rows.cell([&](gui::Ui& cell) { gui::widgets::label(cell, label, o); });
      for (const auto& [arrow, step] : arrows(row))
        rows.cell([&](gui::Ui& cell) { arrow_button(cell, row, label, arrow, step, kButton); });
      rows.end_row();
    }
  });
}

}  // namespace ui::panels::edit
