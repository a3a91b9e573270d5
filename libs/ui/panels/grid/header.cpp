#include "ui/panels/grid/header.hpp"

#include <algorithm>
#include <array>

#include "gui/context.hpp"
#include "ui/app/app.hpp"
#include "ui/panels/grid/cell.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/theme.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::grid {
namespace {

// Per language: the template and whether it takes the English plural "s".
struct Plural {
  std::string_view text;
  bool plural_s;
};
constexpr std::array<Plural, 10> kGroupCounts = {{
    {"\u00B7 {} photo{}", true},
    {"\u00B7 {} \u5F20\u7167\u7247", false},
    {"\u00B7 {} \u5F35\u7167\u7247", false},
    {"\u30FB{}\u679A", false},
    {"\u00B7 {} foto{}", true},
    {"\u00B7 {} foto{}", true},
    {"\u00B7 {} Foto{}", true},
    {"\u00B7 \u0444\u043E\u0442\u043E: {}", false},
    {"\u00B7 {} photo{}", true},
    {"\u00B7 \u0444\u043E\u0442\u043E: {}", false},
}};

constexpr std::array<std::string_view, 10> kSelected = {
    "{} selected \u00B7 {}",
    "\u5DF2\u9009 {} \u5F20 \u00B7 {}",
    "\u5DF2\u9078 {} \u5F35 \u00B7 {}",
    "{}\u679A\u9078\u629E\u30FB{}",
    "{} selecionadas \u00B7 {}",
    "{} seleccionadas \u00B7 {}",
    "{} ausgew\u00E4hlt \u00B7 {}",
    "\u0412\u044B\u0431\u0440\u0430\u043D\u043E: {} \u00B7 {}",
    "{} s\u00E9lectionn\u00E9es \u00B7 {}",
    "\u0412\u0438\u0431\u0440\u0430\u043D\u043E: {} \u00B7 {}",
};

}  // namespace

std::string group_count_text(i18n::Locale locale, std::uint64_t count) {
  const Plural& p = kGroupCounts[static_cast<std::size_t>(locale)];
  const std::string n = std::to_string(count);
  return p.plural_s ? i18n::fill(p.text, {n, count == 1 ? "" : "s"}) : i18n::fill(p.text, {n});
}

std::string selected_count_text(i18n::Locale locale, std::size_t selected, const std::string& count) {
  return i18n::fill(kSelected[static_cast<std::size_t>(locale)], {std::to_string(selected), count});
}

void group_header(OmbrevalisApp& app, gui::Ui& ui, const catalog::dates::DateRun& run,
                  const std::vector<catalog::model::PhotoId>& visible, gui::Rect rect, bool pinned) {
  gui::Context& ctx = ui.ctx();
  const gui::Id id = gui::Id("group-header").with(run.start).with(pinned ? 1 : 0);
  const gui::Response r = ui.interact(rect, id, gui::Sense::click());
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const gui::Painter p = ui.painter();
  if (pinned) {
    p.rect_filled(rect, gui::CornerRadius{}, t.surface_sunken);
    p.hline(rect.min.x, rect.max.x, rect.max.y - 0.5f, gui::Stroke{1, t.divider});
  } else {
    widgets::register_widget(ctx, "group:" + (run.key.empty() ? std::string("unknown") : run.key), rect);
  }
  const float y = rect.center().y;
  const gui::Rect label = p.text(gui::pos2(rect.min.x + 8, y), gui::Align2::left_center(),
                                 i18n::date_group_label(run.key, false), theme::Tokens::semibold(15),
                                 r.hovered ? t.text_strong : t.text);
  p.text(gui::pos2(label.max.x + 10, y), gui::Align2::left_center(), group_count_text(i18n::language(), run.count),
         gui::FontId::proportional(12.5f), t.text_muted);
  if (!r.is_clicked()) return;
  const std::size_t end = std::min<std::size_t>(visible.size(), run.start + run.count);
  json::Array ids;
  for (std::size_t i = run.start; i < end; ++i) ids.push_back(json::Value(visible[i].value));
  const gui::Modifiers m = ctx.input().modifiers;
  json::Value args = json::Value::object();
  args["ids"] = json::Value(std::move(ids));
  args["mode"] = json::Value(m.shift || command_held(m) ? "add" : "replace");
  (void)app.run_typed("library.select", std::move(args));
}

}  // namespace ui::panels::grid
