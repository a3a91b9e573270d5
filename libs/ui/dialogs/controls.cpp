/*
 * Draws the controls shared by dialog bodies and sizes their lists. Hints and row labels are
 * translated here, while notes and checkboxes take finished text. List heights depend on two
 * values in the context's data: a shrink that is only read here, and a running total of what the
 * lists gave up.
 */
#include "ui/dialogs/controls.hpp"

#include <algorithm>

#include "gui/widgets.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/theme.hpp"

namespace ui::dialogs {

bool dialog_field(gui::Ui& ui, std::string_view id, std::string& text, std::string_view hint) {
  text_field::TextField f(id, text);
  f.hint(std::string(i18n::tr(hint)));
  f.width = ui.available_width();
  auto r = f.show(ui);
  // Suits one field per dialog: two would each ask for the focus in every frame they lacked it.
  if (!r.response.has_focus && !r.engaged) ui.ctx().memory().request_focus(r.response.id);
  return r.outcome == text_field::Outcome::Submitted;
}

void row_label(gui::Ui& ui, std::string_view label) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  auto g = widgets::one_line(ui.ctx(), i18n::tr(label), gui::FontId::proportional(12.5f), t.text, 1e6f);
  // A label wider than 78 points widens its cell and pushes its row's controls right.
  auto [cell, resp] =
      ui.allocate_exact_size(gui::vec2(std::max(kLabelCell, g->size().x), kLabelHeight), gui::Sense::hover());
  (void)resp;
  if (ui.is_visible()) ui.painter().galley(gui::pos2(cell.min.x, cell.center().y - g->size().y * 0.5f), g, t.text);
}

gui::Response note(gui::Ui& ui, std::string text, gui::Color32 colour) {
  gui::widgets::LabelOptions o;
  o.color = colour;
  o.wrap = true;
  return gui::widgets::label(ui, std::move(text), o);
}

gui::Response check(gui::Ui& ui, std::string_view id, bool& value, std::string text) {
  gui::Response r = gui::widgets::checkbox(ui, value, std::move(text));
  widgets::register_widget(ui.ctx(), std::string(id), r.rect);
  return r;
}

gui::Id list_shrink_id() { return gui::Id("dialog-list-shrink"); }
gui::Id list_applied_id() { return gui::Id("dialog-list-applied"); }

float list_height(gui::Context& ctx, float preferred) {
  auto shrink = ctx.data().get<float>(list_shrink_id());
  // The floor limits what a list gives up: 460 with a shrink of 400 stops at 120 and adds 340, not
  // 400, to the total.
  const float result = shrink ? std::max(preferred - *shrink, kListFloor) : preferred;
  ctx.data().get_or_default<float>(list_applied_id()) += preferred - result;
  return result;
}

}  // namespace ui::dialogs
