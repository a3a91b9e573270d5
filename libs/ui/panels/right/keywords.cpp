// The keywords page body: the keyword entry, the chip views, the keyword
// painter and the suggestions.
#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "json/json.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/keywording/keywording.hpp"
#include "ui/panels/right/right.hpp"
#include "ui/widgets/text_field.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::right {

void keywords(OmbrevalisApp& app, gui::Ui& ui, gui::Color32 text_colour, gui::Color32 muted) {
  gui::Context& ctx = ui.ctx();
  const gui::Id input_id("kw-input");
  std::string input = ctx.data().get<std::string>(input_id).value_or("");
  // 1. The entry.
  {
    text_field::TextField f("field:keyword", input);
    f.hint(std::string(i18n::tr("Add keyword")));
    f.width = ui.available_width();
    const auto r = f.show(ui);
    if (r.outcome == text_field::Outcome::Submitted && !trim(input).empty()) {
      json::Array paths;
      for (std::string& p : typed_keywords(app.session.catalog, input)) paths.emplace_back(std::move(p));
      (void)app.run_typed("photo.setMeta", json::Object{{"addKeywords", json::Value(std::move(paths))}});
      input.clear();
    }
    ctx.data().insert(input_id, input);
  }
  // 2. The chip views.
  ui.add_space(8);
  keywording::view_switch(app, ui);
  ui.add_space(4);
  if (app.state.keywordingView == state::KeywordingView::keywords) keywording::chip_row(app, ui);
  else keywording::names_row(app, ui);
  ui.add_space(10);
  // 4. The painter.
  ui.add_space(8);
  ui.horizontal([&](gui::Ui& row) {
    const bool on = app.state.keywordPainter.has_value();
    const gui::Id painter_id("kw-painter");
    std::string painter = ctx.data().get<std::string>(painter_id).value_or(on ? *app.state.keywordPainter : "");
    bool enter = false;
    row.add_enabled_ui(!on, [&](gui::Ui& u) {
      text_field::TextField f("field:keywordPainter", painter);
      f.hint(std::string(i18n::tr("Keyword to paint")));
      f.width = 130;
      enter = f.show(u).outcome == text_field::Outcome::Submitted;
    });
    ctx.data().insert(painter_id, painter);
    gui::Response b = widgets::text_button(row, "keywordPaint", on ? "Stop" : "Paint", on);
    gui::on_hover_text(b, std::string(i18n::tr("Click photos in the grid to toggle the keyword; Esc stops")));
    if (b.is_clicked() || (!on && enter && !trim(painter).empty()))
      (void)app.run_typed("tool.keywordPainter",
                          json::Object{{"keyword", on ? json::Value() : json::Value(painter)}});
  });
  // 5. Suggestions.
  ui.add_space(10);
  const std::size_t comma = input.rfind(',');
  const std::string query(trim(comma == std::string::npos ? std::string_view(input) : std::string_view(input).substr(comma + 1)));
  std::vector<std::string> held;
  for (const auto& c : *keywording::cached(app.session.catalog, app.session.targets(), 0)) held.push_back(c.keyword);
  const auto suggestions = app.caches.suggestions(app.session.catalog, held, query, 12);
  if (!suggestions || suggestions->empty()) return;
  gui::widgets::LabelOptions o;
  o.color = muted;
  gui::widgets::label(ui, std::string(i18n::tr("Suggestions")), o);
  ui.horizontal_wrapped([&](gui::Ui& row) {
    for (const std::string& s : *suggestions) {
      gui::widgets::ButtonOptions bo;
      const gui::Response r = gui::widgets::button(row, "+ " + keywording::display_text(s), bo);
      (void)text_colour;
      widgets::register_widget(row.ctx(), "kwSuggest:" + s, r.rect);
      if (r.is_clicked()) {
        (void)app.run_typed("photo.setMeta", json::Object{{"addKeywords", json::Array{json::Value(s)}}});
        if (!query.empty()) ctx.data().insert(input_id, std::string());
      }
    }
  });
}

}  // namespace ui::panels::right
