/*
 * Draws one filter dropdown and, while its popup is open, the list of choices below it. The
 * picker's id decides the wording: values taken from the library stay as they are, the rest goes
 * through translation. A click inside the popup is only noted by the nested drawing callbacks, and
 * the one library.filter command runs after they have returned.
 */
#include "ui/panels/filterbar/picker.hpp"

#include <algorithm>
#include <optional>

#include "gui/containers.hpp"
#include "gui/widgets.hpp"
#include "ui/app/app.hpp"
#include "ui/i18n/i18n.hpp"
#include "ui/widgets/widgets.hpp"

namespace ui::panels::filterbar {

namespace {

constexpr float kPopupHeight = 320;
constexpr float kPopupMinWidth = 120;

}  // namespace

// Another picker that lists library data has to be added here, or its values would be looked up in
// the translation catalog.
bool value_picker(std::string_view id) { return id == "camera" || id == "lens" || id == "keyword"; }

std::string shown_text(std::string_view id, std::string_view current, bool active) {
  if (active && value_picker(id)) return std::string(current);
  return std::string(i18n::tr(current));
}

std::string option_text(std::string_view id, const PickerOption& option) {
  if (value_picker(id)) return option.text;
  return std::string(i18n::tr(option.text));
}

gui::Color32 outline_colour(const theme::Tokens& tokens) {
  // × 0.7 in whole numbers, rounded half up (255 → 179).
  const auto k = [](std::uint8_t v) { return static_cast<std::uint8_t>(std::min((v * 7 + 5) / 10, 255)); };
  const gui::Color32 a = tokens.accent;
  // The result is premultiplied, so the colour channels have to shrink along with the alpha;
  // fading the alpha alone would make the outline too bright.
  return gui::Color32::from_rgba_premultiplied(k(a.r), k(a.g), k(a.b), k(a.a));
}

void caption(gui::Ui& ui, std::string_view text) {
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ui.ctx());
  (void)widgets::fitted_label(ui, "filterCaption-" + std::string(text), i18n::tr(text), gui::FontId::proportional(12),
                              t.text_muted);
}

void picker(OmbrevalisApp& app, gui::Ui& ui, std::string_view id, std::string_view current, bool active,
            const Options& options, float max_width) {
  gui::Context& ctx = ui.ctx();
  const theme::Tokens t = theme::Tokens::get_or_charcoal(ctx);
  const gui::Color32 colour = active ? t.text_strong : t.text;
  const std::string name = "filter-" + std::string(id);
  const gui::Response r =
      widgets::dropdown(ui, name, shown_text(id, current, active), gui::FontId::proportional(12.5f), colour,
                        max_width);
  if (active)
    ui.painter().rect_stroke(r.rect.expand(2), gui::CornerRadius::same(4), gui::Stroke{1, outline_colour(t)},
                             gui::StrokeKind::Outside);
  const gui::Id popup = gui::Id("filter-picker").with(id);
  // The toggle comes before the open check, so the frame of the opening click already goes on to
  // build the list.
  gui::toggle_on_click(r, popup);
  if (!gui::is_popup_open(ctx, popup)) return;
  // The list exists only while the popup is open.
  const std::vector<PickerOption> list = options();
  std::vector<std::string> shown;
  for (const PickerOption& o : list) shown.push_back(option_text(id, o));
  std::optional<std::size_t> chosen;
  const auto text_of = [&](std::size_t i) -> std::string_view { return shown[i]; };
  gui::popup_below(ui, popup, r, gui::PopupClose::OnClick, [&](gui::Ui& p) {
    // As wide as the widest entry; as tall as the list, at most 320.
    const gui::FontId font = p.style().font(gui::TextStyle::Button);
    const gui::Vec2 pad = p.spacing().button_padding;
    // The widest entry is measured once per opening (and again when the
    // list changes length).
    const gui::Id measured = popup.with("width");
    auto known = ctx.data().get<std::pair<std::size_t, float>>(measured);
    // The width is kept between frames under the popup's id. Texts that change while their number
    // stays the same are measured again at the next click on the dropdown.
    if (r.is_clicked() || !known || known->first != list.size()) {
      float widest = 0;
      for (std::size_t i = 0; i < list.size(); ++i)
        widest = std::max(widest, ctx.fonts().layout_simple(text_of(i), font, {}, 1e9f, 1)->size().x);
      known = std::pair{list.size(), widest};
      ctx.data().insert(measured, *known);
    }
    const float width = std::max({r.rect.width(), kPopupMinWidth, known->second + 2 * pad.x});
    const float row = std::max(p.spacing().interact_size.y, ctx.fonts().row_height(font) + 2 * pad.y);
    const float step = row + p.spacing().item_spacing.y;
    // n rows have n − 1 gaps, so one gap is taken off: three rows of 20 with gaps of 4 give 3 × 24
    // − 4 = 68. The lower bound of 0 is for an empty list, which would come out negative.
    const float height =
        std::min(kPopupHeight, std::max(0.0f, static_cast<float>(list.size()) * step - p.spacing().item_spacing.y));
    const float bar = p.spacing().scroll_bar_width;
    // The scroll bar's width is added on top, so that it takes nothing from the measured text.
    p.allocate_ui_at_rect(gui::Rect::from_min_size(p.cursor(), gui::vec2(width + bar, height)), [&](gui::Ui& box) {
      gui::ScrollArea::vertical().id_salt(name).max_height(height).show_rows(
          box, row, list.size(), [&](gui::Ui& rows, std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i) {
              const gui::Response b = rows.selectable_label(list[i].selected, std::string(text_of(i)));
              widgets::register_widget(ctx, "filterOption:" + std::string(id) + ":" + std::to_string(i), b.rect);
              if (b.is_clicked()) chosen = i;
            }
          });
    });
  });
  // `list` was built outside the popup's callbacks, so the index noted in them still fits it here.
  if (chosen) (void)app.run_typed("library.filter", list[*chosen].args);
}

}  // namespace ui::panels::filterbar
